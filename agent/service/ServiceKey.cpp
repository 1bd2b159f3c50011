/*
 * Removes a registry key depth first, since RegDeleteKeyA refuses a key that still has subkeys.
 * deleteServiceKey checks the name and opens the parent key, then deleteKeyTree calls itself for
 * each subkey it finds. The final result is not passed on to the caller.
 */
#include "ServiceKey.h"

#include <cstdio>
#include <cstring>

#include "holders/Holders.h"
#include "service/Trace.h"

namespace {

constexpr char kServicesKey[] = "System\\CurrentControlSet\\Services";
constexpr REGSAM kTreeAccess = KEY_WRITE | KEY_ENUMERATE_SUB_KEYS;   // 0x2000E
constexpr DWORD kSubkeyNameChars = 260;

} // namespace

bool deleteKeyTree(HKEY parent, const char* name)
{
    trace("deleteKey: deleting key: %s\n", name);
    // Each pass reopens the key and asks for index 0 again, because a deletion shifts the
    // remaining subkeys down. With subkeys A and B, pass one removes A, pass two finds B at index
    // 0, and pass three gets ERROR_NO_MORE_ITEMS.
    for (;;) {
        hold::Key key;
        if (RegOpenKeyExA(parent, name, 0, kTreeAccess, key.put()) != ERROR_SUCCESS) return false;
        char subkey[kSubkeyNameChars];
        DWORD length = kSubkeyNameChars;
        LONG rc = RegEnumKeyExA(key.get(), 0, subkey, &length, nullptr, nullptr, nullptr, nullptr);
        if (rc == ERROR_SUCCESS || rc == ERROR_MORE_DATA) {
            // A name cut short by ERROR_MORE_DATA still gets its terminator (its open then fails).
            subkey[length < kSubkeyNameChars ? length : kSubkeyNameChars - 1] = '\0';
            if (!deleteKeyTree(key.get(), subkey)) break;   // never meet the same subkey twice
        } else if (rc == ERROR_NO_MORE_ITEMS) {
            break;
        } else {
            trace("deleteKey: failed to enum key %s, err=%d\n", name, static_cast<int>(rc));
            break;
        }
    }
    // Also reached after a failed enumeration or subkey deletion; a childless key can still go.
    LONG rc = RegDeleteKeyA(parent, name);
    if (rc != ERROR_SUCCESS) {
        trace("deleteKey: failed to delete key %s, err=%d\n", name, static_cast<int>(rc));
        return false;
    }
    return true;
}

void deleteServiceKey(const char* serviceName)
{
    if (!serviceName || !*serviceName || std::strpbrk(serviceName, "\\/")) return;
    hold::Key services;
    LONG rc = RegOpenKeyExA(HKEY_LOCAL_MACHINE, kServicesKey, 0, kTreeAccess, services.put());
    if (rc != ERROR_SUCCESS) {
        trace("deleteKey: failed to open key, err=%d\n", static_cast<int>(rc));
        return;
    }
    deleteKeyTree(services.get(), serviceName);
}
