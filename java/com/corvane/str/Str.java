package com.corvane.str;

/** The agent's string wrapper; the registry natives build it through its String constructor. */
public class Str {
    private final String text;

    public Str(String text) {
        this.text = text;
    }

    @Override
    public String toString() {
        return text;
    }
}
