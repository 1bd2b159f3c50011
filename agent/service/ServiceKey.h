// Forced removal of a service's registry key, for a service that the service manager
// refuses to delete.
#pragma once
#include <windows.h>

// Deletes HKEY_LOCAL_MACHINE "System\CurrentControlSet\Services\<serviceName>" with all its
// subkeys, printing what fails. Names that are empty or hold a path separator are refused:
// they would reach outside that one service's key.
void deleteServiceKey(const char* serviceName);

// Deletes `name` under `parent`, its subkeys first. One attempt per subkey: a subkey that
// cannot be deleted ends the walk (the key's own deletion then fails). True when deleted.
bool deleteKeyTree(HKEY parent, const char* name);
