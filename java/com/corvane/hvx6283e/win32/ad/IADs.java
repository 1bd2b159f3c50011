package com.corvane.hvx6283e.win32.ad;

/**
 * A directory object and its property cache: one COM reference (and one COM initialisation of
 * the thread that made it), given back by releaseNative, exactly once, on that thread.
 * The setters and removePropertyNative change the cache only; setInfoNative writes it.
 */
public class IADs {

    /** The interface pointer, its 32 bits sign-extended. */
    private final long ptr;

    public IADs(long ptr) {
        this.ptr = ptr;
    }

    public long getPointer() {
        return ptr;
    }

    /** The property as a 32-bit integer, sign-extended; 0 when it cannot be read as one. */
    public native long getPropertyAsLongNative(long ptr, String name);

    /** The property as text; null when it cannot be read as text. */
    public native String getPropertyAsStringNative(long ptr, String name);

    /** The property as a boolean; false when it cannot be read as one. */
    public native boolean getPropertyAsBooleanNative(long ptr, String name);

    /** Stores the low 32 bits of value. */
    public native boolean setPropertyAsLongNative(long ptr, String name, long value);

    public native boolean setPropertyAsStringNative(long ptr, String name, String value);

    public native boolean removePropertyNative(long ptr, String name);

    /** True when the property can be read. */
    public native boolean existsNative(long ptr, String name);

    /** Writes the property cache to the directory. */
    public native boolean setInfoNative(long ptr);

    public native void releaseNative(long ptr);
}
