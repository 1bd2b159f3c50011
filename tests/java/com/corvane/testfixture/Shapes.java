package com.corvane.testfixture;

/** What a class file gives the test JVM: fields, constants, constructors, methods, natives. */
public class Shapes implements Runnable {
    public static final int COUNT = 3;
    public static final long BIG = 1L << 40;
    public static final double RATIO = 0.5;
    public static final boolean ON = true;
    public static final char LETTER = 'x';
    public static final String NAME = "shapes";

    public int count;
    public String name;
    private byte small;

    public Shapes() {
    }

    public Shapes(int count, String name, byte small) {
        this.count = count;
        this.name = name;
        this.small = small;
    }

    public String getName() {
        return name;
    }

    public byte getSmall() {
        return small;
    }

    // Arithmetic: more than the test JVM runs, so a test gives it a body.
    public int twice() {
        return count * 2;
    }

    public void run() {
    }

    public static native int add(int a, int b);

    /** A class whose superclass the test JVM does not model. */
    public static class OnCanvas extends java.awt.Canvas {
        public int hwnd;
    }
}
