package com.corvane.hvx6283e.win32;

/** Shared-file installation: the native step has nothing to do on Windows and reports success. */
public class SharedFileWin32 {
    /** Always true; the argument is not used. */
    public native boolean installShared(int unused);
}
