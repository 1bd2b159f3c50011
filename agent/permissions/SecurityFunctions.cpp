#include "permissions/SecurityFunctions.h"

#include "holders/Holders.h"
#include "win32/OptionalFunction.h"
#include "win32/SystemLibrary.h"

namespace perm {

namespace {

hold::CriticalSection g_bindLock;
SecurityFunctions g_functions;
// Set, after g_functions, by the binding that succeeded; never cleared (the library stays).
const SecurityFunctions* g_bound = nullptr;

template <class Fn>
bool bind(HMODULE module, const char* name, Fn& slot)
{
    slot = sys::procAddress<Fn>(module, name);
    return slot != nullptr;
}

} // namespace

bool bindSecurityFunctions()
{
    if (securityFunctions()) return true;
    hold::Lock lock(g_bindLock);
    if (g_bound) return true;
    hold::Module advapi(sys::loadSystemLibrary("advapi32.dll"));
    if (!advapi) return false;
    HMODULE m = advapi.get();
    SecurityFunctions f{};
    // In this order; the first one missing ends the binding.
    bool complete = bind(m, "GetNamedSecurityInfoA", f.getNamedSecurityInfo) &&
                    bind(m, "SetNamedSecurityInfoA", f.setNamedSecurityInfo) &&
                    bind(m, "LookupAccountSidA", f.lookupAccountSid) &&
                    bind(m, "LookupAccountNameA", f.lookupAccountName) &&
                    bind(m, "BuildExplicitAccessWithNameA", f.buildExplicitAccessWithName) &&
                    bind(m, "SetEntriesInAclA", f.setEntriesInAcl) &&
                    bind(m, "GetAce", f.getAce) &&
                    bind(m, "GetFileSecurityA", f.getFileSecurity) &&
                    bind(m, "GetSecurityDescriptorDacl", f.getSecurityDescriptorDacl) &&
                    bind(m, "GetSecurityDescriptorOwner", f.getSecurityDescriptorOwner) &&
                    bind(m, "GetSecurityDescriptorGroup", f.getSecurityDescriptorGroup);
    if (!complete) return false;   // the holder frees the library
    g_functions = f;
    advapi.release();              // loaded for the life of the process
    __atomic_store_n(&g_bound, &g_functions, __ATOMIC_RELEASE);
    return true;
}

const SecurityFunctions* securityFunctions()
{
    return __atomic_load_n(&g_bound, __ATOMIC_ACQUIRE);
}

} // namespace perm
