package com.corvane.hvx.objs;

/**
 * Calls an exported function without arguments of a library named by Java, inside a COM
 * initialisation of its own. The native lives in hvx6283e.dll (agent/shell).
 */
public class DLLObject {

    /** Results of {@link #callHook}. */
    public static final int HOOK_CALLED = 1;
    public static final int HOOK_NOT_EXPORTED = 0;
    public static final int LOAD_FAILED = -1;
    public static final int HOOK_FAILED = -2;

    /** The Windows error of a failed load, or the failing HRESULT the hook returned. */
    public int errorCode;

    /** Loads the library and calls the function: one of the results above. */
    public native int callHook(String library, String function);
}
