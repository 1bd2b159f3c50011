package com.corvane.hvx6283e.win32;

/** Terminal services of the machine. The native lives in hvx6283e.dll (agent/shell). */
public class WTS {
    /** The machine runs terminal services (never on Windows 9x). */
    public static native boolean hasTerminalServicesNative();
}
