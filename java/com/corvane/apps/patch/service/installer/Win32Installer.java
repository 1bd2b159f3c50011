package com.corvane.apps.patch.service.installer;

/**
 * What the patch installer needs from Windows: learning that Windows is shutting down (a hidden
 * window, created by nativeInit on the calling thread, which must keep retrieving messages or
 * call nativeShuttingDown now and then), restarting the machine, raising an administrative
 * alert, the system's uptime and the start time of the process that has a module loaded.
 * The shutdown and restart natives report their progress through logMessage.
 */
public class Win32Installer {

    /** The hidden window's handle, 0 on failure. A second call replaces the window. */
    static native int nativeInit();

    /** True once Windows announced its end for a shutdown or restart (stays true). */
    static native boolean nativeShuttingDown();

    /** Destroys the window and unregisters its class; false when there was no class. */
    static native boolean nativeCleanup();

    /** 0 when a restart was started, else the Windows error code of the last attempt. */
    static native int nativeReboot(boolean force);

    /** Raises an administrative alert with this text; the outcome is printed. */
    static native void nativeSendMessage(String message);

    /** Milliseconds since Windows started. */
    static native long getSystemUptime();

    /**
     * The UTC start time {year, month, day, hour, minute, second, milliseconds} of the first
     * process that has the module of this full path loaded (its program or a library), or null.
     */
    static native int[] getProcessCreationTime(String modulePath);

    /** Progress and errors of nativeInit and nativeReboot. */
    static void logMessage(String message) {
        System.out.println(message);
    }
}
