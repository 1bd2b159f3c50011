package com.corvane.hvx6283e.win32.ad;

/**
 * A directory container: one COM reference (and one COM initialisation of the thread that made
 * it), given back by releaseNative, exactly once, on that thread.
 */
public class IADsContainer {

    /** The interface pointer, its 32 bits sign-extended. */
    private final long ptr;

    public IADsContainer(long ptr) {
        this.ptr = ptr;
    }

    public long getPointer() {
        return ptr;
    }

    /** True when the container has no child; false also when its children cannot be listed. */
    public native boolean isEmptyNative(long ptr);

    /** A new wrapper (kind as ADControlWin32 takes it) of the child, or null. */
    public native Object getObjectNative(long ptr, String className, String relativeName, int kind);

    /** A new wrapper of a new child, which exists in the directory after its setInfoNative. */
    public native Object createNative(long ptr, String className, String relativeName, int kind);

    public native boolean deleteNative(long ptr, String className, String relativeName);

    public native boolean existsNative(long ptr, String className, String relativeName);

    public native void releaseNative(long ptr);
}
