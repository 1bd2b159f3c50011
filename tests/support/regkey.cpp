/*
 * Keeps a registry key for one test: deletes any leftover subtree, creates the key, and closes it
 * before deleting it again.
 */
#include "regkey.h"

#include "check.h"

namespace tst {

TestKey::TestKey(const char* prefix) : path_("Software\\CorvaneTest\\" + uniqueName(prefix))
{
    RegDeleteTreeA(HKEY_CURRENT_USER, path_.c_str());
    RegCreateKeyExA(HKEY_CURRENT_USER, path_.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key_, nullptr);
}

TestKey::~TestKey()
{
    key_.reset();
    RegDeleteTreeA(HKEY_CURRENT_USER, path_.c_str());
}

} // namespace tst
