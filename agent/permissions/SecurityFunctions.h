// The security functions of advapi32 that the permission exports call, bound at run time:
// Windows 9x lacks them, and the library must load there all the same.
#pragma once
#include <windows.h>
#include <aclapi.h>

namespace perm {

// BuildExplicitAccessWithNameA with its access mode as the int it is passed as: Java may hand
// in any byte, which is no value of the ACCESS_MODE enumeration.
using BuildExplicitAccessWithNameFn = VOID(WINAPI*)(PEXPLICIT_ACCESS_A, LPSTR, DWORD, int, DWORD);

struct SecurityFunctions {
    decltype(&::GetNamedSecurityInfoA) getNamedSecurityInfo;   // required, not called
    decltype(&::SetNamedSecurityInfoA) setNamedSecurityInfo;
    decltype(&::LookupAccountSidA) lookupAccountSid;
    decltype(&::LookupAccountNameA) lookupAccountName;
    BuildExplicitAccessWithNameFn buildExplicitAccessWithName;
    decltype(&::SetEntriesInAclA) setEntriesInAcl;
    decltype(&::GetAce) getAce;
    decltype(&::GetFileSecurityA) getFileSecurity;
    decltype(&::GetSecurityDescriptorDacl) getSecurityDescriptorDacl;
    decltype(&::GetSecurityDescriptorOwner) getSecurityDescriptorOwner;
    decltype(&::GetSecurityDescriptorGroup) getSecurityDescriptorGroup;
};

// Loads advapi32 from the system directory and binds all eleven functions, once per process;
// a binding that fails leaves nothing behind, so a later call tries again. True when bound.
bool bindSecurityFunctions();

// The bound functions; null until bindSecurityFunctions succeeded.
const SecurityFunctions* securityFunctions();

} // namespace perm
