// PermissionsWinNT: owner, primary group and DACL of a file or folder, read into and written
// from the fields of the Java object as account names with a mask, mode and inheritance each.
#include <com_corvane_hvx6283e_win32_PermissionsWinNT.h>

#include <windows.h>
#include <aclapi.h>

#include <cstdint>
#include <cstdio>
#include <memory>
#include <new>

#include "holders/Holders.h"
#include "holders/JniHolders.h"
#include "jni/JniCache.h"
#include "jni/JniLookup.h"
#include "jni/JniValues.h"
#include "permissions/SecurityFunctions.h"
#include "win32/FailureLine.h"
#include "win32/OptionalFunction.h"

namespace {

using perm::SecurityFunctions;
using Text = hold::Malloc<char>;

constexpr SECURITY_INFORMATION kOwnerGroupDacl =
    OWNER_SECURITY_INFORMATION | GROUP_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION;   // 7
// LookupAccountSidA gets this capacity for the name and for the domain (terminator included).
constexpr DWORD kNameCapacity = 42;
// "domain\name" of two such names and its terminator.
constexpr size_t kAccountNameSize = 2 * kNameCapacity;
constexpr DWORD kSidBufferSize = 84;
// TOKEN_QUERY as well: AdjustTokenPrivileges gives the earlier state back only with it.
constexpr DWORD kTokenAccess = TOKEN_ADJUST_PRIVILEGES | TOKEN_QUERY;   // 0x28
constexpr char kTakeOwnership[] = "SeTakeOwnershipPrivilege";
// Inheritance values of EXPLICIT_ACCESS.
constexpr DWORD kInheritBoth = OBJECT_INHERIT_ACE | CONTAINER_INHERIT_ACE;   // 3
// An ACE: its header (4 bytes) and access mask (4), then the SID of the common ACE types.
constexpr WORD kSidOffset = 8;

sys::OptionalFunction<decltype(&::IsValidSid)> isValidSid("advapi32.dll", "IsValidSid");
sys::OptionalFunction<decltype(&::GetLengthSid)> getLengthSid("advapi32.dll", "GetLengthSid");

const char* const kString = "Ljava/lang/String;";

// The fields of PermissionsWinNT that the natives use.
struct Fields {
    jfieldID owner, group, numberTrustee, trustee, mask, mode, inherit;
};

bool resolveFields(JNIEnv* env, jclass cls, Fields& f)
{
    return jni::fieldIDs(env, cls, {
        {&f.owner, "owner", kString},
        {&f.group, "group", kString},
        {&f.numberTrustee, "numberTrustee", "I"},
        {&f.trustee, "trustee", "[Ljava/lang/String;"},
        {&f.mask, "mask", "[J"},
        {&f.mode, "mode", "[B"},
        {&f.inherit, "inherit", "[J"},
    });
}

// Looked up once per class of the objects Java hands in.
jni::ClassCache<Fields> g_fields(resolveFields);

bool lookUpFields(JNIEnv* env, jobject self, Fields& f) { return g_fields.getFor(env, self, f); }

// The four arrays of the object, read by readArrays.
struct Arrays {
    hold::LocalRef<jobjectArray> trustee;
    hold::LocalRef<jlongArray> mask;
    hold::LocalRef<jbyteArray> mode;
    hold::LocalRef<jlongArray> inherit;
    explicit Arrays(JNIEnv* env) : trustee(env), mask(env), mode(env), inherit(env) {}
};

bool holds(JNIEnv* env, jarray array, jint count)
{
    return array && env->GetArrayLength(array) >= count;
}

// True when each array is there with at least `count` entries.
bool readArrays(JNIEnv* env, jobject self, const Fields& f, jint count, Arrays& a)
{
    a.trustee.reset(static_cast<jobjectArray>(env->GetObjectField(self, f.trustee)));
    a.mask.reset(static_cast<jlongArray>(env->GetObjectField(self, f.mask)));
    a.mode.reset(static_cast<jbyteArray>(env->GetObjectField(self, f.mode)));
    a.inherit.reset(static_cast<jlongArray>(env->GetObjectField(self, f.inherit)));
    return holds(env, a.trustee, count) && holds(env, a.mask, count) && holds(env, a.mode, count) &&
           holds(env, a.inherit, count);
}

// The path as native text; null for a null Java string (or a failed conversion).
Text pathText(JNIEnv* env, jstring path)
{
    return Text(path ? getNativeName(env, path) : nullptr);
}

// ---- reading ------------------------------------------------------------------------------

enum class Descriptor { Read, None, NoMemory };

// Owner, group and DACL of `path` into a zeroed heap block. None when GetFileSecurityA does
// not ask for a block (no such file, say) or fails to fill it.
Descriptor readDescriptor(const SecurityFunctions& api, char* path, hold::Heap<void>& block)
{
    DWORD needed = 0;
    if (api.getFileSecurity(path, kOwnerGroupDacl, nullptr, 0, &needed) ||
        GetLastError() != ERROR_INSUFFICIENT_BUFFER || needed == 0)
        return Descriptor::None;
    block = hold::Heap<void>::alloc(needed, HEAP_ZERO_MEMORY);
    if (!block) return Descriptor::NoMemory;
    if (!api.getFileSecurity(path, kOwnerGroupDacl, block.get(), needed, &needed)) return Descriptor::None;
    return Descriptor::Read;
}

// "DOMAIN\name"; the bare name for an empty domain and for NT AUTHORITY.
void composeAccountName(const char* name, const char* domain, char (&out)[kAccountNameSize])
{
    if (domain[0] == '\0' || lstrcmpiA(domain, "NT AUTHORITY") == 0)
        std::snprintf(out, sizeof out, "%s", name);
    else
        std::snprintf(out, sizeof out, "%s\\%s", domain, name);
}

// The account name of `sid`; false when the SID has none that fits the buffers.
bool accountName(const SecurityFunctions& api, PSID sid, char (&out)[kAccountNameSize])
{
    char name[kNameCapacity] = {};
    char domain[kNameCapacity] = {};
    DWORD nameSize = kNameCapacity, domainSize = kNameCapacity;
    SID_NAME_USE use;
    if (!api.lookupAccountSid(nullptr, sid, name, &nameSize, domain, &domainSize, &use)) return false;
    name[kNameCapacity - 1] = '\0';
    domain[kNameCapacity - 1] = '\0';
    composeAccountName(name, domain, out);
    return true;
}

// The SID 8 bytes into the ACE, when a whole valid SID is there: other ACE types (object ACEs)
// hold GUIDs at that place.
PSID aceSid(const ACE_HEADER* ace)
{
    auto isValid = isValidSid.get();
    auto length = getLengthSid.get();
    // The SID's fixed part (revision, count, authority: 8 bytes) must lie inside the ACE.
    if (!isValid || !length || ace->AceSize < kSidOffset + 8) return nullptr;
    PSID sid = const_cast<BYTE*>(reinterpret_cast<const BYTE*>(ace) + kSidOffset);
    if (!isValid(sid) || length(sid) > static_cast<DWORD>(ace->AceSize - kSidOffset)) return nullptr;
    return sid;
}

bool storeAccountName(JNIEnv* env, jobject self, jfieldID field, const char* name)
{
    hold::LocalRef<jstring> value(env, newJavaString(env, name));
    if (env->ExceptionCheck()) return false;
    env->SetObjectField(self, field, value.get());
    return true;
}

// Reads the DACL's entries into the arrays; false at the first that cannot be read (what was
// written before it stays written).
bool readEntries(JNIEnv* env, const SecurityFunctions& api, PACL dacl, const Arrays& a)
{
    hold::LongElements mask(env, a.mask.get());
    hold::ByteElements mode(env, a.mode.get());
    hold::LongElements inherit(env, a.inherit.get());
    if (!mask || !mode || !inherit) return false;
    for (jint i = 0; i < dacl->AceCount; ++i) {
        void* entry = nullptr;
        if (!api.getAce(dacl, static_cast<DWORD>(i), &entry) || !entry) return false;
        const auto* header = static_cast<const ACE_HEADER*>(entry);
        inherit[i] = header->AceFlags;
        if ((header->AceType == ACCESS_ALLOWED_ACE_TYPE || header->AceType == ACCESS_DENIED_ACE_TYPE) &&
            header->AceSize >= kSidOffset) {
            mask[i] = static_cast<jlong>(static_cast<const ACCESS_ALLOWED_ACE*>(entry)->Mask);
            if (header->AceType == ACCESS_ALLOWED_ACE_TYPE) {
                mode[i] = com_corvane_hvx6283e_win32_PermissionsWinNT_SET_ACCESS;
            } else {
                mode[i] = com_corvane_hvx6283e_win32_PermissionsWinNT_DENY_ACCESS;
                inherit[i] = kInheritBoth;
            }
        }
        PSID sid = aceSid(header);
        char name[kAccountNameSize];
        if (!sid || !accountName(api, sid, name)) return false;
        if (!setStringElement(env, a.trustee.get(), i, name)) return false;
    }
    return true;
}

// ---- writing ------------------------------------------------------------------------------

// The SID of an account name into `sid` (kSidBufferSize bytes).
bool accountSid(const SecurityFunctions& api, const char* name, BYTE (&sid)[kSidBufferSize])
{
    char domain[kNameCapacity] = {};
    DWORD sidSize = kSidBufferSize, domainSize = kNameCapacity;
    SID_NAME_USE use;
    return api.lookupAccountName(nullptr, name, sid, &sidSize, domain, &domainSize, &use) != FALSE;
}

// A String field as native text: false for null or a failed conversion.
bool stringField(JNIEnv* env, jobject self, jfieldID field, Text& out)
{
    hold::LocalRef<jstring> value(env, static_cast<jstring>(env->GetObjectField(self, field)));
    if (!value) return false;
    out.reset(getNativeName(env, value.get()));
    return static_cast<bool>(out);
}

// Enables the privilege; its earlier state goes to `previous`, to be given back with
// restorePrivileges. 1 on success, 0 (after its line) on failure.
int setPrivilege(HANDLE token, const char* privilege, TOKEN_PRIVILEGES& previous)
{
    LUID luid;
    if (!LookupPrivilegeValueA(nullptr, privilege, &luid)) {
        sys::printLastError("LookupPrivilegeValue error: %u\n");
        return 0;
    }
    TOKEN_PRIVILEGES wanted = {};
    wanted.PrivilegeCount = 1;
    wanted.Privileges[0].Luid = luid;
    wanted.Privileges[0].Attributes = SE_PRIVILEGE_ENABLED;
    DWORD length = 0;
    if (!AdjustTokenPrivileges(token, FALSE, &wanted, sizeof previous, &previous, &length)) {
        sys::printLastError("AdjustTokenPrivileges error: %u\n");
        return 0;
    }
    return 1;
}

int restorePrivileges(HANDLE token, TOKEN_PRIVILEGES& previous)
{
    if (!AdjustTokenPrivileges(token, FALSE, &previous, sizeof previous, nullptr, nullptr)) {
        sys::printLastError("AdjustTokenPrivileges error: %u\n");
        return 0;
    }
    return 1;
}

// The new DACL, the owner and the group of one write, each applied by its own call.
struct SecurityWrite {
    char* path;
    PACL dacl;
    PSID owner;
    PSID group;
};

enum Part { DaclPart, OwnerPart, GroupPart, PartCount };

DWORD applyPart(const SecurityFunctions& api, const SecurityWrite& w, Part part)
{
    switch (part) {
    case DaclPart:
        return api.setNamedSecurityInfo(w.path, SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, w.dacl, nullptr);
    case OwnerPart:
        return api.setNamedSecurityInfo(w.path, SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION, w.owner, nullptr, nullptr, nullptr);
    default:
        return api.setNamedSecurityInfo(w.path, SE_FILE_OBJECT, GROUP_SECURITY_INFORMATION, nullptr, w.group, nullptr, nullptr);
    }
}

// The three calls, and once more those that were refused, with the take-ownership privilege
// enabled for the retry and its earlier state given back afterwards. True when the DACL was
// applied; owner and group failures show only in their lines.
bool applySecurity(const SecurityFunctions& api, const SecurityWrite& w)
{
    static const char* const kRetryFailed[PartCount] = {
        "SetNamedSecurityInfo, DACL failed: %d\n",
        "SetNamedSecurityInfo, owner failed: %d\n",
        "SetNamedSecurityInfo, group failed: %d\n",
    };
    bool applied[PartCount];
    bool allApplied = true;
    for (int p = 0; p < PartCount; ++p) {
        applied[p] = applyPart(api, w, static_cast<Part>(p)) == ERROR_SUCCESS;
        allApplied = allApplied && applied[p];
    }
    if (allApplied) return true;

    hold::Handle token;
    if (!OpenProcessToken(GetCurrentProcess(), kTokenAccess, &token)) {
        sys::printLastError("OpenProcessToken failed: %u\n");
        return applied[DaclPart];
    }
    TOKEN_PRIVILEGES previous = {};
    if (!setPrivilege(token.get(), kTakeOwnership, previous)) {
        std::printf("You must be logged on as Administrator.\n");
        return applied[DaclPart];
    }
    for (int p = 0; p < PartCount; ++p) {
        if (applied[p]) continue;
        // The call answers with its error; it need not set the thread's last error.
        DWORD error = applyPart(api, w, static_cast<Part>(p));
        applied[p] = error == ERROR_SUCCESS;
        if (!applied[p]) sys::printError(kRetryFailed[p], error);
    }
    if (!restorePrivileges(token.get(), previous)) std::printf("You must be logged on as Administrator.\n");
    return applied[DaclPart];
}

// What one entry of the Java arrays becomes: skipped, or a record with these values.
struct Entry {
    bool skipped;
    DWORD inherit;
};

// The adjustments of one entry: `name` is its trustee, `previous` the trustee of the last
// entry that was kept ("" before the first).
Entry adjustEntry(const char* path, const char* name, const char* previous, DWORD mask, jbyte mode, DWORD inherit)
{
    if (inherit == 0) {
        // A plain folder (no other attribute) gets no entry without inheritance.
        if (GetFileAttributesA(path) == FILE_ATTRIBUTE_DIRECTORY) return {true, inherit};
        inherit = kInheritBoth;
    }
    inherit &= ~static_cast<DWORD>(INHERIT_ONLY_ACE);
    bool fullAccessBits = (mask & 3) == 3;
    if (inherit == CONTAINER_INHERIT_ACE && fullAccessBits) inherit = kInheritBoth;
    if (lstrcmpiA(name, previous) == 0) {
        if (mode == com_corvane_hvx6283e_win32_PermissionsWinNT_DENY_ACCESS) return {true, inherit};
        if (!fullAccessBits) inherit = kInheritBoth;
    }
    return {false, inherit};
}

} // namespace

extern "C" {

JNIEXPORT jboolean JNICALL Java_com_corvane_hvx6283e_win32_PermissionsWinNT_InitializeNative(JNIEnv*, jobject)
{
    return perm::bindSecurityFunctions() ? JNI_TRUE : JNI_FALSE;
}

JNIEXPORT jboolean JNICALL Java_com_corvane_hvx6283e_win32_PermissionsWinNT_ntFileSystemNative(JNIEnv* env, jobject,
                                                                                             jstring path)
{
    Text text = pathText(env, path);
    if (!text) return JNI_FALSE;
    // The root of a path that begins with a drive letter, a colon and a backslash.
    char root[16] = {};
    for (int i = 0; i < 3 && text[i] != '\0'; ++i) root[i] = text[i];
    char volumeName[256];
    char fileSystem[64] = {};
    DWORD serial = 0, maximumComponent = 0, flags = 0;
    if (!GetVolumeInformationA(root, volumeName, sizeof volumeName, &serial, &maximumComponent, &flags,
                               fileSystem, sizeof fileSystem))
        return JNI_FALSE;
    fileSystem[sizeof fileSystem - 1] = '\0';
    return lstrcmpiA(fileSystem, "NTFS") == 0 ? JNI_TRUE : JNI_FALSE;
}

JNIEXPORT jint JNICALL Java_com_corvane_hvx6283e_win32_PermissionsWinNT_getNumberOfTrusteeNative(JNIEnv* env, jobject,
                                                                                                jstring path)
{
    const SecurityFunctions* api = perm::securityFunctions();
    Text text = pathText(env, path);
    if (!api || !text) return 0;
    hold::Heap<void> block;
    if (readDescriptor(*api, text.get(), block) != Descriptor::Read) return 0;
    BOOL present = FALSE, defaulted = FALSE;
    PACL dacl = nullptr;
    if (!api->getSecurityDescriptorDacl(block.get(), &present, &dacl, &defaulted) || !present || !dacl) return 0;
    return dacl->AceCount;
}

JNIEXPORT jboolean JNICALL Java_com_corvane_hvx6283e_win32_PermissionsWinNT_getFilePermissionsNative(JNIEnv* env,
                                                                                                   jobject self,
                                                                                                   jstring path)
{
    const SecurityFunctions* api = perm::securityFunctions();
    Fields f;
    if (!api || !lookUpFields(env, self, f)) return JNI_FALSE;
    Text text = pathText(env, path);
    if (!text) return JNI_FALSE;

    hold::Heap<void> block;
    PACL dacl = nullptr;
    PSID owner = nullptr, group = nullptr;
    switch (readDescriptor(*api, text.get(), block)) {
    case Descriptor::NoMemory:
        return JNI_FALSE;
    case Descriptor::None:
        break;   // as for a null DACL
    case Descriptor::Read: {
        BOOL present = FALSE, defaulted = FALSE;
        if (!api->getSecurityDescriptorDacl(block.get(), &present, &dacl, &defaulted) ||
            !api->getSecurityDescriptorOwner(block.get(), &owner, &defaulted) ||
            !api->getSecurityDescriptorGroup(block.get(), &group, &defaulted) || !present)
            return JNI_FALSE;
        break;
    }
    }
    if (!dacl) {
        env->SetIntField(self, f.numberTrustee, 0);
        return JNI_TRUE;
    }

    // Everything is checked before anything is written.
    jint count = dacl->AceCount;
    Arrays arrays(env);
    if (!readArrays(env, self, f, count, arrays)) return JNI_FALSE;

    char name[kAccountNameSize];
    if (!owner || !accountName(*api, owner, name) || !storeAccountName(env, self, f.owner, name)) return JNI_FALSE;
    if (!group || !accountName(*api, group, name) || !storeAccountName(env, self, f.group, name)) return JNI_FALSE;
    if (!readEntries(env, *api, dacl, arrays)) return JNI_FALSE;
    env->SetIntField(self, f.numberTrustee, count);
    return JNI_TRUE;
}

JNIEXPORT jboolean JNICALL Java_com_corvane_hvx6283e_win32_PermissionsWinNT_setFilePermissionsNative(JNIEnv* env,
                                                                                                   jobject self,
                                                                                                   jstring path)
{
    const SecurityFunctions* api = perm::securityFunctions();
    Fields f;
    if (!api || !lookUpFields(env, self, f)) return JNI_FALSE;
    jint count = env->GetIntField(self, f.numberTrustee);
    if (count == 0) return JNI_TRUE;   // nothing to write, not even owner or group
    if (count < 0 || static_cast<size_t>(count) > SIZE_MAX / sizeof(EXPLICIT_ACCESS_A)) return JNI_FALSE;

    // Every input is read and converted before the first security call.
    Text text = pathText(env, path);
    Text ownerName, groupName;
    Arrays arrays(env);
    if (!text || !stringField(env, self, f.owner, ownerName) || !stringField(env, self, f.group, groupName) ||
        !readArrays(env, self, f, count, arrays))
        return JNI_FALSE;
    // The records point at the names until the ACL is built.
    std::unique_ptr<Text[]> names(new (std::nothrow) Text[static_cast<size_t>(count)]);
    if (!names) return JNI_FALSE;
    for (jint i = 0; i < count; ++i) {
        hold::LocalRef<jstring> trustee(env, static_cast<jstring>(env->GetObjectArrayElement(arrays.trustee.get(), i)));
        if (!trustee) return JNI_FALSE;
        names[i].reset(getNativeName(env, trustee.get()));
        if (!names[i]) return JNI_FALSE;
    }
    // Read only: the adjustments below must never reach the Java arrays.
    hold::LongElements mask(env, arrays.mask.get());
    hold::ByteElements mode(env, arrays.mode.get());
    hold::LongElements inherit(env, arrays.inherit.get());
    if (!mask || !mode || !inherit) return JNI_FALSE;
    mask.setMode(JNI_ABORT);
    mode.setMode(JNI_ABORT);
    inherit.setMode(JNI_ABORT);

    BYTE ownerSid[kSidBufferSize], groupSid[kSidBufferSize];
    if (!accountSid(*api, ownerName.get(), ownerSid) || !accountSid(*api, groupName.get(), groupSid)) return JNI_FALSE;

    hold::Heap<EXPLICIT_ACCESS_A> records =
        hold::Heap<EXPLICIT_ACCESS_A>::alloc(static_cast<size_t>(count) * sizeof(EXPLICIT_ACCESS_A), HEAP_ZERO_MEMORY);
    if (!records) return JNI_FALSE;
    ULONG built = 0;
    const char* previous = "";
    for (jint i = 0; i < count; ++i) {
        DWORD entryMask = static_cast<DWORD>(mask[i]);
        Entry e = adjustEntry(text.get(), names[i].get(), previous, entryMask, mode[i], static_cast<DWORD>(inherit[i]));
        if (e.skipped) continue;
        previous = names[i].get();
        api->buildExplicitAccessWithName(&records.get()[built++], names[i].get(), entryMask, mode[i], e.inherit);
    }
    // No records would make a null DACL, which opens the file to everyone.
    if (built == 0) return JNI_FALSE;
    PACL newAcl = nullptr;
    if (api->setEntriesInAcl(built, records.get(), nullptr, &newAcl) != ERROR_SUCCESS) return JNI_FALSE;
    hold::Local aclBlock(newAcl);

    DWORD attributes = GetFileAttributesA(text.get());
    bool daclApplied = applySecurity(*api, {text.get(), newAcl, ownerSid, groupSid});
    if (attributes != INVALID_FILE_ATTRIBUTES) SetFileAttributesA(text.get(), attributes);
    return daclApplied ? JNI_TRUE : JNI_FALSE;
}

} // extern "C"
