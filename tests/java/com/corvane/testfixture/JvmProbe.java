package com.corvane.testfixture;

/** Natives of the test JVM's own fixture DLL. */
public class JvmProbe {
    public static native int add(int a, int b);
}
