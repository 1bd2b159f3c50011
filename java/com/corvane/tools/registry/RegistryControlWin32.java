package com.corvane.tools.registry;

/**
 * Registry access. Key handles travel as int (a root key's own handle value, or a handle that
 * getRegistryKeyNative or createRegistryKeyNative returned; those are closed with
 * releaseRegistryKeyNative). The class table holds, by slot: 0 REG_DWORD and REG_DWORD_BIG_ENDIAN
 * (field value, I), 1 REG_EXPAND_SZ and 2 REG_SZ (value, Lcom/corvane/str/Str;), 3 REG_MULTI_SZ,
 * 4 REG_BINARY and 5 REG_NONE (value, [B), 6 key information (numSubkeys, maxSubkeyLen,
 * numValues, maxValueNameLen, maxValueDataLen, I), 7 com.corvane.str.Str.
 */
public class RegistryControlWin32 {
    native Object getRegistryInfoNative(int key, Class[] classTable);
    native int getRegistryKeyNative(int parentKey, String subkeyPath, int samDesired);
    native int releaseRegistryKeyNative(int key);
    native Object getRegistryValueNative(int key, String valueName, Class[] classTable);
    native String[] getRegSubkeysNative(int key);
    native String[] getRegistryValuesNative(int key);
    native int createRegistryKeyNative(int parentKey, String subkeyPath, int options, int samDesired);
    native boolean removeRegistryKeyNative(int parentKey, String subkeyPath);
    native boolean setRegistryValueNative(int key, String valueName, byte[] data, int type);
    native boolean setRegistryValueNativeWin9x(int key, String valueName, byte[] data, int type);
    native boolean removeRegistryValueNative(int key, String valueName);
}
