package com.corvane.testfixture;

/** Natives of the test JVM's own fixture DLL (jvmfixture.dll). */
public class JvmProbe {
    public int base;

    // Arguments and results of every type.
    public static native int add(int a, int b);
    public static native long addLong(long a, long b);
    public static native double mulDouble(double a, float b);
    public static native float half(float v);
    public static native boolean negate(boolean v);
    public static native byte nextByte(byte b);
    public static native char upper(char c);
    public static native short negShort(short s);
    public static native long mix(int a, long b, double c, boolean d, String e, byte f);
    public static native String greet(String name);
    public static native int[] reverse(int[] values);
    public native int plusBase(int a);
    public native JvmProbe self();

    // Names: overloads (long names), '_' and a non-ASCII letter in the name, a nested class.
    public static native int over(int a);
    public static native int over(String s);
    public static native int under_score(int a);
    public static native int café(int a);
    public static class Inner {
        public static native int twice(int a);
    }

    // The JVM around the native: JNI_OnLoad, exceptions, calls back into Java, threads.
    public static native boolean sameVm();
    public static native void fail(String message);
    public static native int callBack(Object target, int v);
    public static native String describe(Object o);
    public static native int sumLocals(int count);
    public static native int onThread(int which);
    public static native int registerNatives();
    public static native int registered(int a);

    // Exports that are wrong on purpose.
    public static native int wrongSize(int a, int b, int c);
    public static native int tooMuch(int a, int b);
    public static native int cdeclStyle(int a);
    public static native int undecorated(int a);
    public static native int noUnderscore(int a);
    public static native int missing(int a);
    // An overload without an export: the short name found is greet(String)'s, of another size.
    public static native String greet(String name, int times);

    // Deliberate misuse of JNI, one way per case number; legal() does the same job right.
    public static native int misuse(int which, Object arg);
    public static native int legal(int which, Object arg);
    public static native String badReturn(int which);
    // Which classes FindClass finds on a thread that native code attached (bits).
    public static native int classesOnThread();
}
