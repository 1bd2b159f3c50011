package com.corvane.hvx6283e.win32.ad;

/**
 * Binds to directory objects (ADSI) by their ADsPath. A bound object comes back as an
 * IADsContainer or IADs wrapper, which the caller releases on the thread that bound it.
 * The natives live in hvx6283e.dll (agent/directory).
 */
public class ADControlWin32 {

    /** Kinds of wrapper asked for. */
    public static final int KIND_CONTAINER = 0;
    public static final int KIND_OBJECT = 1;
    /** The object's IDirectoryObject interface: no wrapper exists for it, the result is null. */
    public static final int KIND_DIRECTORY_OBJECT = 2;

    /** A new IADsContainer (kind 0) or IADs (kind 1) wrapper of the object, or null. */
    public static native Object getObjectNative(String adsPath, int kind);
}
