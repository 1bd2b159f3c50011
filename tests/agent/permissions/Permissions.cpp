#include "Permissions.h"

#include <sddl.h>

#include <cstring>
#include <memory>

#include "capture.h"
#include "check.h"
#include "intercept.h"
#include "tempdir.h"
#include "win32/OptionalFunction.h"

namespace ptest {

const char* const kClass = "com/corvane/hvx6283e/win32/PermissionsWinNT";

// The contract class (its constants and fields) comes from its class file: nothing to declare.
void declareClass() {}

tjvm::Library& library()
{
    static tjvm::Library lib("hvx6283e.dll");
    return lib;
}

// ---- descriptors and ACLs -----------------------------------------------------------------

bool operator==(const Ace& a, const Ace& b)
{
    // `raw` takes part as well. decodeAcl leaves it empty, so an Ace built from raw bytes never
    // equals a decoded one.
    return a.type == b.type && a.flags == b.flags && a.mask == b.mask && a.sid == b.sid && a.raw == b.raw;
}

std::string sidBytes(const std::string& sid)
{
    PSID p = nullptr;
    // Text that is no SID gives an empty string. S-1-5-18 gives 12 bytes: 8 of header and 4 for
    // its one subauthority.
    if (!ConvertStringSidToSidA(sid.c_str(), &p)) return "";
    std::string bytes(static_cast<const char*>(p), GetLengthSid(p));
    LocalFree(p);
    return bytes;
}

std::string sidString(PSID sid)
{
    char* text = nullptr;
    // The validity check comes first because the conversion follows the lengths inside the SID.
    // Null and malformed SIDs both become "".
    if (!sid || !IsValidSid(sid) || !ConvertSidToStringSidA(sid, &text)) return "";
    std::string s = text;
    LocalFree(text);
    return s;
}

namespace {

// memcpy, since the offsets in a string need not be aligned for the type. The bytes must already
// exist: these overwrite and do not extend.
void put16(std::string& s, size_t at, WORD v) { std::memcpy(&s[at], &v, 2); }
void put32(std::string& s, size_t at, DWORD v) { std::memcpy(&s[at], &v, 4); }

std::string aclBytes(const std::vector<Ace>& aces)
{
    std::string acl(8, '\0');
    for (const Ace& a : aces) {
        // Raw bytes take the place of the SID, which lets a test build an entry whose SID is
        // malformed.
        std::string body = a.raw.empty() ? sidBytes(a.sid) : a.raw;
        std::string ace(8, '\0');
        ace[0] = static_cast<char>(a.type);
        ace[1] = static_cast<char>(a.flags);
        // The size covers the header, the mask and what follows them: with S-1-5-18 it is 8 + 12 =
        // 20.
        put16(ace, 2, static_cast<WORD>(8 + body.size()));
        put32(ace, 4, a.mask);
        acl += ace + body;
    }
    // The header is filled last, when size and count are known. One entry of 20 bytes gives an ACL
    // of 28 with a count of 1.
    acl[0] = ACL_REVISION;
    put16(acl, 2, static_cast<WORD>(acl.size()));
    put16(acl, 4, static_cast<WORD>(aces.size()));
    return acl;
}

} // namespace

std::string descriptor(const std::string& ownerSid, const std::string& groupSid, Dacl kind, const std::vector<Ace>& aces)
{
    std::string sd(sizeof(SECURITY_DESCRIPTOR_RELATIVE), '\0');
    // Three cases: Absent leaves the present flag off; Present sets it and adds an ACL; any other
    // kind sets it but leaves the offset at 0, which Windows reads as a null DACL, not an empty
    // one.
    WORD control = SE_SELF_RELATIVE | (kind == Dacl::Absent ? 0 : SE_DACL_PRESENT);
    sd[0] = SECURITY_DESCRIPTOR_REVISION;
    put16(sd, 2, control);
    // Each offset is the length so far, so it has to be stored before the part is appended. With a
    // 20-byte header and a 12-byte owner, the owner starts at 20 and the group at 32.
    put32(sd, 4, static_cast<DWORD>(sd.size()));                 // owner
    sd += sidBytes(ownerSid);
    put32(sd, 8, static_cast<DWORD>(sd.size()));                 // group
    sd += sidBytes(groupSid);
    if (kind == Dacl::Present) {
        put32(sd, 16, static_cast<DWORD>(sd.size()));
        sd += aclBytes(aces);
    }
    return sd;
}

std::vector<Ace> decodeAcl(const ACL* acl)
{
    std::vector<Ace> out;
    // A null DACL and an empty one both give no entries, so the result alone cannot tell them
    // apart.
    if (!acl) return out;
    for (DWORD i = 0; i < acl->AceCount; ++i) {
        void* entry = nullptr;
        if (!GetAce(const_cast<ACL*>(acl), i, &entry)) break;
        // Allowed, denied and audit entries share this layout, with the mask and then the SID. The
        // type is kept so that they can still be told apart.
        auto* ace = static_cast<ACCESS_ALLOWED_ACE*>(entry);
        out.push_back({ace->Header.AceType, ace->Header.AceFlags, ace->Mask, sidString(&ace->SidStart), ""});
    }
    return out;
}

FileSecurity fileSecurity(const std::string& path)
{
    FileSecurity out;
    DWORD needed = 0;
    // 7 asks for owner, group and DACL (1 + 2 + 4). This first call is expected to fail and only
    // report the size; if that stays 0, for instance for a missing file, the result keeps `read`
    // unset.
    GetFileSecurityA(path.c_str(), 7, nullptr, 0, &needed);
    if (needed == 0) return out;
    std::vector<BYTE> block(needed);
    if (!GetFileSecurityA(path.c_str(), 7, block.data(), needed, &needed)) return out;
    BOOL present = FALSE, defaulted = FALSE;
    PACL dacl = nullptr;
    PSID owner = nullptr, group = nullptr;
    if (!GetSecurityDescriptorDacl(block.data(), &present, &dacl, &defaulted) ||
        !GetSecurityDescriptorOwner(block.data(), &owner, &defaulted) ||
        !GetSecurityDescriptorGroup(block.data(), &group, &defaulted))
        return out;
    // Set only after all three parts were found. The pointers lead into `block`, so everything is
    // turned into strings and entries before it goes.
    out.read = true;
    out.owner = sidString(owner);
    out.group = sidString(group);
    out.dacl = decodeAcl(dacl);
    return out;
}

std::string accountName(const std::string& sid)
{
    PSID p = nullptr;
    if (!ConvertStringSidToSidA(sid.c_str(), &p)) return "";
    char name[256], domain[256];
    DWORD nameSize = sizeof name, domainSize = sizeof domain;
    SID_NAME_USE use;
    BOOL ok = LookupAccountSidA(nullptr, p, name, &nameSize, domain, &domainSize, &use);
    LocalFree(p);
    if (!ok) return "";
    // Well-known accounts get their bare name, while others keep their domain, as in
    // BUILTIN\Administrators. Case is ignored when the domain is compared.
    if (domain[0] == '\0' || lstrcmpiA(domain, "NT AUTHORITY") == 0) return name;
    return std::string(domain) + "\\" + name;
}

// ---- the privilege --------------------------------------------------------------------------

namespace {

LUID takeOwnershipLuid()
{
    // Windows assigns this number at run time, so it is looked up by name. A failed lookup leaves
    // it zero.
    LUID luid = {};
    LookupPrivilegeValueA(nullptr, SE_TAKE_OWNERSHIP_NAME, &luid);
    return luid;
}

} // namespace

bool takeOwnershipEnabled()
{
    HANDLE token = nullptr;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return false;
    // Aligned because it is read as a structure. A token without the privilege, or one whose list
    // does not fit, counts as not enabled.
    alignas(8) BYTE buffer[4096];
    DWORD size = 0;
    bool enabled = false;
    LUID luid = takeOwnershipLuid();
    if (GetTokenInformation(token, TokenPrivileges, buffer, sizeof buffer, &size)) {
        auto* all = reinterpret_cast<TOKEN_PRIVILEGES*>(buffer);
        for (DWORD i = 0; i < all->PrivilegeCount; ++i) {
            const LUID_AND_ATTRIBUTES& p = all->Privileges[i];
            if (p.Luid.LowPart == luid.LowPart && p.Luid.HighPart == luid.HighPart)
                enabled = (p.Attributes & SE_PRIVILEGE_ENABLED) != 0;
        }
    }
    CloseHandle(token);
    return enabled;
}

void setTakeOwnership(bool enabled)
{
    HANDLE token = nullptr;
    REQUIRE(OpenProcessToken(GetCurrentProcess(), TOKEN_ADJUST_PRIVILEGES, &token));
    TOKEN_PRIVILEGES wanted = {};
    wanted.PrivilegeCount = 1;
    wanted.Privileges[0].Luid = takeOwnershipLuid();
    // 0 switches the privilege off but leaves it in the token, so it can be switched on again.
    wanted.Privileges[0].Attributes = enabled ? SE_PRIVILEGE_ENABLED : 0;
    BOOL ok = AdjustTokenPrivileges(token, FALSE, &wanted, 0, nullptr, nullptr);
    CloseHandle(token);
    REQUIRE(ok);
    // AdjustTokenPrivileges reports success even when the token does not hold the privilege, so
    // the state is read back to be sure.
    REQUIRE_EQ(takeOwnershipEnabled(), enabled);
}

// ---- the forwarders ---------------------------------------------------------------------------

Security& security()
{
    static Security s;
    return s;
}

namespace {

using BuildExplicitAccessFn = VOID(WINAPI*)(PEXPLICIT_ACCESS_A, LPSTR, DWORD, int, DWORD);

DWORD WINAPI fwdGetNamedSecurityInfoA(LPCSTR path, SE_OBJECT_TYPE type, SECURITY_INFORMATION info, PSID* owner,
                                      PSID* group, PACL* dacl, PACL* sacl, PSECURITY_DESCRIPTOR* sd)
{
    ++security().calls;
    return GetNamedSecurityInfoA(path, type, info, owner, group, dacl, sacl, sd);
}

DWORD WINAPI fwdSetNamedSecurityInfoA(LPSTR path, SE_OBJECT_TYPE type, SECURITY_INFORMATION info, PSID owner,
                                      PSID group, PACL dacl, PACL sacl)
{
    Security& s = security();
    ++s.calls;
    // Taken before the call and as copies, since the library may free its SIDs and ACL afterwards.
    // The privilege is noted as it is at this moment, which shows whether it was on when the
    // change was made.
    Security::Applied a{info, path ? path : "", sidString(owner), sidString(group), decodeAcl(dacl), 0,
                        takeOwnershipEnabled()};
    // Matched on the exact value: a request that combines owner and DACL has no queue and goes to
    // Windows.
    std::deque<DWORD>* answers = info == DACL_SECURITY_INFORMATION    ? &s.daclAnswers
                                 : info == OWNER_SECURITY_INFORMATION ? &s.ownerAnswers
                                 : info == GROUP_SECURITY_INFORMATION ? &s.groupAnswers
                                                                      : nullptr;
    if (answers && !answers->empty()) {
        // Answers are used up in order, one a call. {5, 0} makes the first call fail and the
        // second succeed without touching the file; after that Windows is asked again.
        a.result = answers->front();
        answers->pop_front();
        // As the real call: the answer is the error; the thread's last error is not set.
    } else {
        a.result = SetNamedSecurityInfoA(path, type, info, owner, group, dacl, sacl);
    }
    s.applied.push_back(a);
    return a.result;
}

BOOL WINAPI fwdLookupAccountSidA(LPCSTR system, PSID sid, LPSTR name, LPDWORD nameSize, LPSTR domain,
                                 LPDWORD domainSize, PSID_NAME_USE use)
{
    Security& s = security();
    ++s.calls;
    std::string text = sidString(sid);
    s.sidsLookedUp.push_back(text);
    // Noted first, because the call below overwrites both sizes with its own results.
    s.sidCapacities.emplace_back(*nameSize, *domainSize);
    auto served = s.accounts.find(text);
    if (served == s.accounts.end())
        return LookupAccountSidA(system, sid, name, nameSize, domain, domainSize, use);
    const Security::Account& a = served->second;
    // As Windows does: both must fit with their terminators, or nothing is written.
    if (a.name.size() >= *nameSize || a.domain.size() >= *domainSize) {
        *nameSize = static_cast<DWORD>(a.name.size() + 1);
        *domainSize = static_cast<DWORD>(a.domain.size() + 1);
        // A five-letter name needs a capacity of 6: with 5 it is refused and 6 is reported. On
        // success the reported size is 5, without the terminator.
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return FALSE;
    }
    std::memcpy(name, a.name.c_str(), a.name.size() + 1);
    std::memcpy(domain, a.domain.c_str(), a.domain.size() + 1);
    *nameSize = static_cast<DWORD>(a.name.size());
    *domainSize = static_cast<DWORD>(a.domain.size());
    *use = SidTypeUser;
    return TRUE;
}

BOOL WINAPI fwdLookupAccountNameA(LPCSTR system, LPCSTR account, PSID sid, LPDWORD sidSize, LPSTR domain,
                                  LPDWORD domainSize, PSID_NAME_USE use)
{
    Security& s = security();
    ++s.calls;
    s.namesLookedUp.push_back(account ? account : "<null>");
    // The offered capacities, kept before Windows replaces them with the sizes it needs or used.
    s.nameCapacities.emplace_back(*sidSize, *domainSize);
    return LookupAccountNameA(system, account, sid, sidSize, domain, domainSize, use);
}

VOID WINAPI fwdBuildExplicitAccessWithNameA(PEXPLICIT_ACCESS_A record, LPSTR name, DWORD mask, int mode, DWORD inherit)
{
    Security& s = security();
    ++s.calls;
    s.built.push_back({name ? name : "<null>", mask, mode, inherit});
    // Found by name once and kept, with the signature declared above.
    static auto realBuild = sys::optionalFunction<BuildExplicitAccessFn>("advapi32.dll", "BuildExplicitAccessWithNameA");
    realBuild(record, name, mask, mode, inherit);
}

DWORD WINAPI fwdSetEntriesInAclA(ULONG count, PEXPLICIT_ACCESS_A records, PACL old, PACL* acl)
{
    Security& s = security();
    ++s.calls;
    s.aclCounts.push_back(count);
    DWORD result = SetEntriesInAclA(count, records, old, acl);
    s.aclResults.push_back(result);
    return result;
}

BOOL WINAPI fwdGetAce(PACL acl, DWORD index, LPVOID* ace)
{
    ++security().calls;
    return GetAce(acl, index, ace);
}

BOOL WINAPI fwdGetFileSecurityA(LPCSTR path, SECURITY_INFORMATION info, PSECURITY_DESCRIPTOR sd, DWORD length,
                                LPDWORD needed)
{
    Security& s = security();
    ++s.calls;
    ++s.fileSecurityCalls;
    // Only a call with a buffer fails, so the library gets past asking for the size and meets the
    // error on its second call.
    if (sd && s.failFilling) {
        SetLastError(s.failFilling);
        return FALSE;
    }
    if (!s.served) return GetFileSecurityA(path, info, sd, length, needed);
    DWORD size = static_cast<DWORD>(s.served->size());
    *needed = size;
    // Asking with length 0 lands here and gets the size with the error Windows gives, so the usual
    // two-step reading works on a served descriptor too.
    if (length < size) {
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return FALSE;
    }
    std::memcpy(sd, s.served->data(), size);
    return TRUE;
}

BOOL WINAPI fwdGetSecurityDescriptorDacl(PSECURITY_DESCRIPTOR sd, LPBOOL present, PACL* dacl, LPBOOL defaulted)
{
    ++security().calls;
    // Fails before Windows sees the descriptor, so a well-formed one can be used to reach the
    // library's error path. The owner and group forwarders do the same with flags of their own.
    if (security().failDacl) {
        SetLastError(ERROR_INVALID_SECURITY_DESCR);
        return FALSE;
    }
    return GetSecurityDescriptorDacl(sd, present, dacl, defaulted);
}

BOOL WINAPI fwdGetSecurityDescriptorOwner(PSECURITY_DESCRIPTOR sd, PSID* owner, LPBOOL defaulted)
{
    ++security().calls;
    if (security().failOwner) {
        SetLastError(ERROR_INVALID_SECURITY_DESCR);
        return FALSE;
    }
    return GetSecurityDescriptorOwner(sd, owner, defaulted);
}

BOOL WINAPI fwdGetSecurityDescriptorGroup(PSECURITY_DESCRIPTOR sd, PSID* group, LPBOOL defaulted)
{
    ++security().calls;
    if (security().failGroup) {
        SetLastError(ERROR_INVALID_SECURITY_DESCR);
        return FALSE;
    }
    return GetSecurityDescriptorGroup(sd, group, defaulted);
}

void bindToForwarders(Permissions& p)
{
    const struct { const char* name; void* forwarder; } table[] = {
        {"GetNamedSecurityInfoA", reinterpret_cast<void*>(fwdGetNamedSecurityInfoA)},
        {"SetNamedSecurityInfoA", reinterpret_cast<void*>(fwdSetNamedSecurityInfoA)},
        {"LookupAccountSidA", reinterpret_cast<void*>(fwdLookupAccountSidA)},
        {"LookupAccountNameA", reinterpret_cast<void*>(fwdLookupAccountNameA)},
        {"BuildExplicitAccessWithNameA", reinterpret_cast<void*>(fwdBuildExplicitAccessWithNameA)},
        {"SetEntriesInAclA", reinterpret_cast<void*>(fwdSetEntriesInAclA)},
        {"GetAce", reinterpret_cast<void*>(fwdGetAce)},
        {"GetFileSecurityA", reinterpret_cast<void*>(fwdGetFileSecurityA)},
        {"GetSecurityDescriptorDacl", reinterpret_cast<void*>(fwdGetSecurityDescriptorDacl)},
        {"GetSecurityDescriptorOwner", reinterpret_cast<void*>(fwdGetSecurityDescriptorOwner)},
        {"GetSecurityDescriptorGroup", reinterpret_cast<void*>(fwdGetSecurityDescriptorGroup)},
    };
    // They last until this function returns, so InitializeNative has to run within it.
    std::vector<std::unique_ptr<tst::ProcStandIn>> standIns;
    for (const auto& t : table)
        standIns.push_back(std::make_unique<tst::ProcStandIn>(library().module(), t.name, t.forwarder));
    REQUIRE_EQ(p.initialize().result.z, JNI_TRUE);
    // Exactly one lookup each: 0 would mean that the library does not ask for the function by that
    // name, and its calls would go unseen.
    for (const auto& s : standIns) REQUIRE_EQ(s->lookups(), 1);
}

} // namespace

// ---- the object -------------------------------------------------------------------------------

Permissions::Permissions()
{
    declareClass();
    self_ = tjvm::newObject(kClass, "()V");
    REQUIRE(library().loaded());
    // Runs once in the process, for the first object. It calls a native on this object, so self_
    // and the library must be ready before it.
    static bool bound = (bindToForwarders(*this), true);
    (void)bound;
    // Comes after the binding, and for each object, so counts and answers of an earlier case do
    // not carry over.
    security() = Security();
}

Call Permissions::call(const char* method, const char* sig, const std::vector<tjvm::Arg>& args)
{
    Call c;
    // Only the native call is captured, so `out` holds what it printed and nothing of the test's
    // own.
    c.out = tst::captureStdout([&] { c.result = library().callArgs(nullptr, self_, method, sig, args); });
    return c;
}

namespace {
const char kPathToBoolean[] = "(Ljava/lang/String;)Z";
// A null path becomes a null Java string, not an empty one, so both can be tested.
tjvm::Arg pathArg(const char* path) { return path ? tjvm::Arg(std::string(path)) : tjvm::Arg(nullptr); }
} // namespace

Call Permissions::initialize() { return call("InitializeNative", "()Z", {}); }
Call Permissions::ntFileSystem(const char* path) { return call("ntFileSystemNative", kPathToBoolean, {pathArg(path)}); }
Call Permissions::numberOfTrustees(const char* path)
{
    return call("getNumberOfTrusteeNative", "(Ljava/lang/String;)I", {pathArg(path)});
}
Call Permissions::getPermissions(const char* path) { return call("getFilePermissionsNative", kPathToBoolean, {pathArg(path)}); }
Call Permissions::setPermissions(const char* path) { return call("setFilePermissionsNative", kPathToBoolean, {pathArg(path)}); }

void Permissions::setArrays(const std::vector<std::string>& trustees, const std::vector<jlong>& masks,
                            const std::vector<jbyte>& modes, const std::vector<jlong>& inherits)
{
    // The four arrays are parallel: index i in each describes one entry. Their lengths are not
    // compared here, so a test can also pass arrays that do not match. The longs hold any DWORD
    // mask without a sign.
    tjvm::set(self_, "trustee", tjvm::L(tjvm::newStringArray(trustees)));
    tjvm::set(self_, "mask", tjvm::L(tjvm::newLongArray(masks)));
    tjvm::set(self_, "mode", tjvm::L(tjvm::newByteArray(modes)));
    tjvm::set(self_, "inherit", tjvm::L(tjvm::newLongArray(inherits)));
}

std::vector<std::string> Permissions::trustees() const
{
    std::vector<std::string> out;
    jobject array = tjvm::get(self_, "trustee").l;
    // A null field and an empty array both come back as no elements, here and in the three getters
    // below. A null element shows as "<null>".
    if (!array) return out;
    for (jobject e : tjvm::elements<jobject>(array)) out.push_back(e ? tjvm::utf8(e) : "<null>");
    return out;
}

std::vector<jlong> Permissions::masks() const
{
    jobject a = tjvm::get(self_, "mask").l;
    return a ? tjvm::elements<jlong>(a) : std::vector<jlong>{};
}

std::vector<jbyte> Permissions::modes() const
{
    jobject a = tjvm::get(self_, "mode").l;
    return a ? tjvm::elements<jbyte>(a) : std::vector<jbyte>{};
}

std::vector<jlong> Permissions::inherits() const
{
    jobject a = tjvm::get(self_, "inherit").l;
    return a ? tjvm::elements<jlong>(a) : std::vector<jlong>{};
}

// ---- files --------------------------------------------------------------------------------

std::string folderName() { return tst::uniqueName("perm"); }

std::string newFile(const std::string& path)
{
    // A file that cannot be written ends the test here, before any permission is looked at.
    REQUIRE(tst::writeFile(path, "permissions"));
    return path;
}

} // namespace ptest
