package com.corvane.hvx6283e.win32;

/**
 * The IIS metabase through its admin base object: keys and values (data records) under paths
 * relative to the metabase root. One connection per process: initMetabaseNative opens it for
 * the calling thread (other threads wait there until it is released), and every other native
 * works only on the thread that holds it, until that thread calls releaseMetabaseNative.
 * The natives live in hvx6283e.dll (agent/metabase).
 */
public class MetabaseControlWin32 {

    /** Data types of a value (element 3 of a value array, dataType of setValueNative). */
    public static final int DWORD_METADATA = 1;
    public static final int STRING_METADATA = 2;
    public static final int BINARY_METADATA = 3;
    public static final int EXPANDSZ_METADATA = 4;
    public static final int MULTISZ_METADATA = 5;

    /** Attribute of a value that must not stay in memory: a password, say. */
    public static final int METADATA_SECURE = 4;

    public static native boolean initMetabaseNative();

    public static native boolean releaseMetabaseNative();

    /** Name of the child key at that index, or null past the last one. */
    public static native String getKeyNative(String path, int index);

    public static native boolean keyExistsNative(String path);

    /** True when the key exists afterwards (also when it existed before). */
    public static native boolean createKeyNative(String path);

    public static native boolean deleteKeyNative(String path);

    public static native boolean valueExistsNative(String path, int identifier);

    public static native boolean deleteValueNative(String path, int identifier);

    /**
     * A value as {identifier, user type, attributes, data type, data}: four Integers, then an
     * Integer (DWORD), String (string, expandable string), byte[] (binary), String[]
     * (multi-string), null (no data) or a plain Object (another data type). Null when there is
     * no value at that enumeration index.
     */
    public static native Object[] getValueNative(String path, int index);

    /** The value of that identifier, as getValueNative gives it; null when there is none. */
    public static native Object[] getExactValueNative(String path, int identifier);

    /**
     * Writes a value: an Integer (or any object with intValue()) for DWORD_METADATA, a String
     * for the two string types, a byte[] for binary, an Object[] of Strings for multi-strings;
     * null writes an empty value. False when the value does not fit its type or 131072 bytes.
     */
    public static native boolean setValueNative(String path, int identifier, int userType, int attributes,
            int dataType, Object value);
}
