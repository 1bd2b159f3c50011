package com.ozmir.veltaro;

/** COM initialisation of the calling Java thread (multithreaded apartment). */
public class OleEnvironment {
    public static native void DoOleInitialize();
    public static native void DoOleDCOMInitialize();
    public static native void DoOleUninitialize();
    public static native void DoOleDCOMUninitialize();
}
