package com.corvane.hvx6283e.win32;

/**
 * Starts programs for the agent (also in the interactive user's session), follows them through
 * their handles and pipes, impersonates the interactive user, and reads or changes the agent's
 * own environment. Handles travel as int values that Java owns and closes with closeHandle.
 */
public class ProcessControlWin32 {

    // Start results: {process, pid} or, redirected, {process, pid, 0, stdout read end, stderr read end}.
    public static native int[] startProcessNative(String commandLine, String[] environment,
            String workingDirectory, boolean redirect, int creationFlags);

    public static native int[] startShellProcessNative(String commandLine);

    public static native int[] startUserProcessNative(String commandLine, String[] environment,
            String workingDirectory, boolean redirect, int creationFlags, boolean useUserEnvironment);

    public static native boolean stopProcessNative(int processId);

    public static native boolean destroyProcessNative(int processId);

    public static native boolean killProcessNative(int processHandle);

    public static native boolean closeHandle(int handle);

    // Byte 0..255, -1 at end of stream, -2 on error.
    public static native int readFromHandle(int pipeHandle);

    // Bytes read, -1 at end of stream, -2 on error.
    public static native int readFromHandle(int pipeHandle, byte[] buffer, int offset, int length);

    public static native int availableFromPipeHandle(int pipeHandle);

    // Exit code, -1 while running, -2 on error.
    public static native int getExitCodeNative(int processHandle);

    public static native int waitProcessFinishedNative(int processHandle);

    public static native boolean startImpersonationNative();

    public static native boolean stopImpersonationNative();

    public static native String[] getEnvironmentNative();

    public static native String getEnvironmentVariableNative(String name);

    public static native boolean setEnvironmentVariableNative(String name, String value);

    public static native boolean rebootNative(boolean force, boolean useShutdownService);
}
