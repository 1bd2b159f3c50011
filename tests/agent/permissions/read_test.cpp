// PermissionsWinNT reading: the volume test, the number of entries and the owner, group and
// DACL of real files and folders (Wine builds them from the Unix mode) and of prepared
// descriptors that Wine never shows (deny and other ACE types, object ACEs, unmapped SIDs,
// null, empty and absent DACLs).
#include <windows.h>

#include <string>
#include <vector>

#include "FilesTest.h"
#include "Permissions.h"
#include "check.h"
#include "intercept.h"

namespace {

using ptest::Ace;
using ptest::Dacl;

// The first four are well-known SIDs that the real look-up resolves. kUnmapped stands for a SID
// without an account, unless a case puts one for it into security().accounts.
const char kAdmins[] = "S-1-5-32-544";
const char kSystem[] = "S-1-5-18";
const char kEveryone[] = "S-1-1-0";
const char kUsers[] = "S-1-5-32-545";
const char kUnmapped[] = "S-1-5-21-1-2-3-4321";

// Values the fields hold before a call, to show what it wrote.
const char kPresetOwner[] = "preset owner";
const char kPresetGroup[] = "preset group";
// A value that differs from the counts a successful reading of the prepared descriptors writes (0
// and 3), so finding 77 afterwards means that the field was left alone.
const jint kPresetCount = 77;
// One more than the longest DACL in prepared_descriptors, so the last slot shows whether anything
// is written past the final entry.
const size_t kSlots = 4;

// The values carry their index, so an element written to the wrong slot shows up: four slots hold
// p0, p1, p2 and p3.
std::vector<std::string> presetTrustees(size_t n)
{
    std::vector<std::string> v;
    for (size_t i = 0; i < n; ++i) v.push_back("p" + std::to_string(i));
    return v;
}
// Starts at 1000 to stay apart from the masks the cases serve. An expected 1002 in a row therefore
// means that slot 2 was not written.
std::vector<jlong> presetMasks(size_t n)
{
    std::vector<jlong> v;
    for (size_t i = 0; i < n; ++i) v.push_back(1000 + static_cast<jlong>(i));
    return v;
}
// 9 is neither of the modes a reading writes here, 2 (SET_ACCESS) for an allowing entry and 3
// (DENY_ACCESS) for a denying one.
std::vector<jbyte> presetModes(size_t n) { return std::vector<jbyte>(n, 9); }
// Starts at 100, above the inheritance values the rows expect to be written, the largest of which
// is SUCCESSFUL_ACCESS_ACE_FLAG (0x40, 64).
std::vector<jlong> presetInherits(size_t n)
{
    std::vector<jlong> v;
    for (size_t i = 0; i < n; ++i) v.push_back(100 + static_cast<jlong>(i));
    return v;
}

// Run this before each reading whose writes are checked, because the object keeps its fields from
// one call to the next. `slots` must be at least the number of entries in the DACL when the
// reading is meant to succeed: shorter arrays make it return false.
void preset(ptest::Permissions& p, size_t slots)
{
    tjvm::set(p.object(), "owner", kPresetOwner);
    tjvm::set(p.object(), "group", kPresetGroup);
    tjvm::set(p.object(), "numberTrustee", kPresetCount);
    p.setArrays(presetTrustees(slots), presetMasks(slots), presetModes(slots), presetInherits(slots));
}

// Needs the same `slots` as the preset() before it. numberTrustee is left to the caller, because a
// null DACL sets it to 0 while all the fields compared here keep their presets.
void checkUntouched(ptest::Permissions& p, size_t slots)
{
    CHECK_EQ(tjvm::getString(p.object(), "owner"), std::string(kPresetOwner));
    CHECK_EQ(tjvm::getString(p.object(), "group"), std::string(kPresetGroup));
    CHECK(p.trustees() == presetTrustees(slots));
    CHECK(p.masks() == presetMasks(slots));
    CHECK(p.modes() == presetModes(slots));
    CHECK(p.inherits() == presetInherits(slots));
}

// The brackets keep the length and empty elements visible: no elements give "", one empty string
// gives "[]", and two names give "[a][b]".
std::string show(const std::vector<std::string>& v)
{
    std::string s;
    for (const std::string& e : v) s += "[" + e + "]";
    return s;
}
// std::to_string promotes a jbyte to int, so mode 2 shows as "[2]" and not as a control character.
// Lists of strings take the overload above.
template <class T>
std::string show(const std::vector<T>& v)
{
    std::string s;
    for (T e : v) s += "[" + std::to_string(e) + "]";
    return s;
}

// ---- GetVolumeInformationA, intercepted where Wine has no such volume ----------------------

struct Volume {
    // Every root the library asked for, in order, with "<null>" for a null pointer. It is recorded
    // before the outcome is chosen, so failing calls count too.
    std::vector<std::string> roots;
    const char* fileSystem = nullptr;   // served; null: the real call
    // Tested before fileSystem, so a failure wins even when a name is set.
    bool fail = false;
} g_volume;

// The hook is placed in the library's import table only, so the call to GetVolumeInformationA in
// here still reaches the real function and does not come back to this one.
BOOL WINAPI fakeGetVolumeInformationA(LPCSTR root, LPSTR name, DWORD nameSize, LPDWORD serial, LPDWORD component,
                                      LPDWORD flags, LPSTR fileSystem, DWORD fileSystemSize)
{
    g_volume.roots.push_back(root ? root : "<null>");
    if (g_volume.fail) {
        SetLastError(ERROR_NOT_READY);
        return FALSE;
    }
    if (!g_volume.fileSystem)
        return GetVolumeInformationA(root, name, nameSize, serial, component, flags, fileSystem, fileSystemSize);
    lstrcpynA(name, "VOLUME", static_cast<int>(nameSize));
    *serial = 1;
    *component = 255;
    *flags = 0;
    // lstrcpynA copies at most the given size less one and adds the terminator, so the served name
    // cannot run past the caller's buffer.
    lstrcpynA(fileSystem, g_volume.fileSystem, static_cast<int>(fileSystemSize));
    return TRUE;
}

} // namespace

// The volume of the path's first three characters: NTFS or not. Wine reports NTFS for C: and
// Z:; FAT comes from the intercepted call.
TEST(volume_of_the_path)
{
    ptest::Permissions p;
    tst::ImportHook volume(ptest::library().module(), "kernel32.dll", "GetVolumeInformationA",
                           reinterpret_cast<void*>(fakeGetVolumeInformationA));
    // Without the hook the roots would stay empty and the served file systems would never reach
    // the library, so the rows would fail for the wrong reason.
    REQUIRE(volume.active());
    struct Row { const char* path; const char* fileSystem; bool fail; bool ntfs; const char* root; };
    // The root is the first three characters whatever they are: "relative\path" asks for "rel",
    // which the real call refuses, so the answer is false. "C:" has only two characters and is
    // passed whole.
    const Row rows[] = {
        {"C:\\windows\\system32", nullptr, false, true, "C:\\"},
        {"Z:\\", nullptr, false, true, "Z:\\"},
        {"C:\\anything", "ntfs", false, true, "C:\\"},       // compared without case
        {"C:\\anything", "FAT32", false, false, "C:\\"},
        {"A:\\floppy", "FAT", false, false, "A:\\"},
        {"C:\\anything", nullptr, true, false, "C:\\"},      // the volume cannot be read
        {"relative\\path", nullptr, false, false, "rel"},
        {"\\\\server\\share\\file", nullptr, false, false, "\\\\s"},
        {"C:", nullptr, false, true, "C:"},                  // the current folder of drive C:
    };
    for (const Row& row : rows) {
        SCOPED_INFO(std::string(row.path) + " " + (row.fileSystem ? row.fileSystem : "real"));
        // Also drops the roots of the row before, so the size of 1 checked below counts this row's
        // call alone.
        g_volume = Volume();
        g_volume.fileSystem = row.fileSystem;
        g_volume.fail = row.fail;
        ptest::Call c = p.ntFileSystem(row.path);
        CHECK_EQ(c.result.z, row.ntfs ? JNI_TRUE : JNI_FALSE);
        REQUIRE_EQ(g_volume.roots.size(), 1u);
        CHECK_EQ(g_volume.roots[0], std::string(row.root));
        CHECK_EQ(c.out, std::string());
    }
    // A null path has no root to ask for, so the answer must be false without any volume call.
    g_volume = Volume();
    CHECK_EQ(p.ntFileSystem(nullptr).result.z, JNI_FALSE);
    CHECK(g_volume.roots.empty());
}

// Real files and folders: the names, masks and flags are those of the descriptor the test
// reads itself; every entry allows.
TEST(real_file_and_folder)
{
    ptest::Permissions p;
    ftest::TempFolder folder(ptest::folderName());
    std::string file = ptest::newFile(folder / "a.txt");
    std::string sub = folder / "sub";
    REQUIRE(CreateDirectoryA(sub.c_str(), nullptr));
    for (const std::string& path : {file, sub}) {
        SCOPED_INFO(path);
        ptest::FileSecurity own = ptest::fileSecurity(path);
        REQUIRE(own.read);
        // With no entries the lists compared below would all be empty and would agree without
        // showing anything.
        REQUIRE(!own.dacl.empty());
        size_t n = own.dacl.size();
        CHECK_EQ(p.numberOfTrustees(path.c_str()).result.i, static_cast<jint>(n));
        // Exactly as many slots as entries, so the arrays can be compared whole, with no presets
        // left over at the end.
        preset(p, n);
        ptest::Call c = p.getPermissions(path.c_str());
        CHECK_EQ(c.result.z, JNI_TRUE);
        CHECK_EQ(c.out, std::string());
        CHECK_EQ(tjvm::get(p.object(), "numberTrustee").i, static_cast<jint>(n));
        CHECK_EQ(tjvm::getString(p.object(), "owner"), ptest::accountName(own.owner));
        CHECK_EQ(tjvm::getString(p.object(), "group"), ptest::accountName(own.group));
        std::vector<std::string> names;
        std::vector<jlong> masks, inherits;
        for (const Ace& a : own.dacl) {
            // The expectations below hold for allowing entries only: a denying one would read as
            // mode 3 and inheritance 3 instead of mode 2 and its own flags.
            REQUIRE_EQ(a.type, ACCESS_ALLOWED_ACE_TYPE);
            names.push_back(ptest::accountName(a.sid));
            // The mask is unsigned and widens without a sign: 0x80000000 is expected as
            // 2147483648, not as a negative number.
            masks.push_back(a.mask);
            inherits.push_back(a.flags);
        }
        CHECK_EQ(show(p.trustees()), show(names));
        CHECK_EQ(show(p.masks()), show(masks));
        CHECK_EQ(show(p.modes()), show(std::vector<jbyte>(n, 2)));
        CHECK_EQ(show(p.inherits()), show(inherits));
    }
    // Accounts of NT AUTHORITY and of no domain by their bare names, others with their domain.
    CHECK_EQ(ptest::accountName(kSystem), std::string("SYSTEM"));
    CHECK_EQ(ptest::accountName(kEveryone), std::string("Everyone"));
    CHECK_EQ(ptest::accountName(kAdmins), std::string("BUILTIN\\Administrators"));
}

// A path that does not exist reads as a null DACL: true, no entries, nothing else written.
TEST(missing_and_null_paths)
{
    ptest::Permissions p;
    ftest::TempFolder folder(ptest::folderName());
    std::string missing = folder / "missing.txt";
    CHECK_EQ(p.numberOfTrustees(missing.c_str()).result.i, 0);
    CHECK_EQ(p.numberOfTrustees(nullptr).result.i, 0);
    preset(p, kSlots);
    CHECK_EQ(p.getPermissions(missing.c_str()).result.z, JNI_TRUE);
    CHECK_EQ(tjvm::get(p.object(), "numberTrustee").i, 0);
    checkUntouched(p, kSlots);
    // The reading of the missing path has just set numberTrustee to 0, so the preset count has to
    // be put back before the null path can be shown to leave it alone.
    preset(p, kSlots);
    // Clears the calls made for the missing path; the zero checked at the end then speaks for the
    // null path alone.
    ptest::security() = ptest::Security();
    CHECK_EQ(p.getPermissions(nullptr).result.z, JNI_FALSE);
    CHECK_EQ(tjvm::get(p.object(), "numberTrustee").i, kPresetCount);
    checkUntouched(p, kSlots);
    CHECK_EQ(ptest::security().calls, 0);
}

// Prepared descriptors: what each kind of entry becomes, and where reading stops.
TEST(prepared_descriptors)
{
    ptest::Permissions p;
    ftest::TempFolder folder(ptest::folderName());
    std::string file = ptest::newFile(folder / "a.txt");
    // S-1-5-32-545 has two subauthorities and takes 16 bytes: 8 of header and 4 for each. The row
    // that cuts it to 12 bytes leaves a SID that announces two subauthorities but has room for
    // one.
    const std::string users = ptest::sidBytes(kUsers);
    struct Row {
        const char* what;
        std::string descriptor;
        // Independent of `result`: counting looks at the DACL only, so an unmapped or cut-off SID
        // does not lower the number.
        jint number;                          // getNumberOfTrusteeNative
        bool result;
        // Written only by a reading that ends with true; each row that expects false expects the
        // preset count here as well.
        jint numberTrustee;
        std::string owner, group;
        std::vector<std::string> trustees;    // kSlots each
        std::vector<jlong> masks;
        std::vector<jbyte> modes;
        std::vector<jlong> inherits;
        // In the order of the reading: owner, group, then the entries from the first on. The list
        // ends where the reading stops.
        std::vector<std::string> looked;      // SIDs given to LookupAccountSidA
    };
    const std::vector<jbyte> untouchedModes = presetModes(kSlots);
    // The rows also fix the order of writing. Owner and group come first, each written once its
    // name is found, so an unmapped group leaves the owner already replaced. Within an entry,
    // mask, mode and inheritance are written before the name: the unmapped SID in slot 1 leaves
    // mask 2, mode 2 and inheritance 1 beside the untouched "p1". Entries whose bytes do not form
    // a SID stop the reading without a look-up. The object entry is of another type, so its slot
    // keeps mask 1001 and mode 9, but its inheritance becomes 0.
    const Row rows[] = {
        {"allowing, denying and another type of entry",
         ptest::descriptor(kAdmins, kSystem, Dacl::Present,
                           {{ACCESS_ALLOWED_ACE_TYPE, 0x13, 0x1200a9, kEveryone, ""},
                            {ACCESS_DENIED_ACE_TYPE, INHERITED_ACE, WRITE_DAC, kSystem, ""},
                            {SYSTEM_AUDIT_ACE_TYPE, SUCCESSFUL_ACCESS_ACE_FLAG, 0x1f01ff, kUsers, ""}}),
         3, true, 3, "BUILTIN\\Administrators", "SYSTEM",
         {"Everyone", "SYSTEM", "BUILTIN\\Users", "p3"},
         {0x1200a9, WRITE_DAC, 1002, 1003},            // the other type keeps the array's mask and mode
         {2, 3, 9, 9},
         {0x13, 3, SUCCESSFUL_ACCESS_ACE_FLAG, 103},   // a denying entry reads as inheritance 3
         {kAdmins, kSystem, kEveryone, kSystem, kUsers}},
        {"an object entry: GUIDs where other entries have the SID",
         ptest::descriptor(kAdmins, kSystem, Dacl::Present,
                           {{ACCESS_ALLOWED_ACE_TYPE, 0, 1, kEveryone, ""},
                            {ACCESS_ALLOWED_OBJECT_ACE_TYPE, 0, 0x100,
                             "", std::string("\x03\0\0\0", 4) + std::string(32, '\x5a') + users}}),
         2, false, kPresetCount, "BUILTIN\\Administrators", "SYSTEM",
         {"Everyone", "p1", "p2", "p3"}, {1, 1001, 1002, 1003}, {2, 9, 9, 9}, {0, 0, 102, 103},
         {kAdmins, kSystem, kEveryone}},
        {"an entry too short for its SID",
         ptest::descriptor(kAdmins, kSystem, Dacl::Present,
                           {{ACCESS_ALLOWED_ACE_TYPE, 0, 1, kEveryone, ""},
                            {ACCESS_DENIED_ACE_TYPE, 2, 0x100, "", users.substr(0, 12)},
                            {ACCESS_ALLOWED_ACE_TYPE, 0, 1, kEveryone, ""}}),
         3, false, kPresetCount, "BUILTIN\\Administrators", "SYSTEM",
         {"Everyone", "p1", "p2", "p3"}, {1, 0x100, 1002, 1003}, {2, 3, 9, 9}, {0, 3, 102, 103},
         {kAdmins, kSystem, kEveryone}},
        {"an unmapped SID ends the reading",
         ptest::descriptor(kAdmins, kSystem, Dacl::Present,
                           {{ACCESS_ALLOWED_ACE_TYPE, 0, 1, kEveryone, ""},
                            {ACCESS_ALLOWED_ACE_TYPE, 1, 2, kUnmapped, ""},
                            {ACCESS_ALLOWED_ACE_TYPE, 0, 4, kSystem, ""}}),
         3, false, kPresetCount, "BUILTIN\\Administrators", "SYSTEM",
         {"Everyone", "p1", "p2", "p3"}, {1, 2, 1002, 1003}, {2, 2, 9, 9}, {0, 1, 102, 103},
         {kAdmins, kSystem, kEveryone, kUnmapped}},
        {"an unmapped owner",
         ptest::descriptor(kUnmapped, kSystem, Dacl::Present, {{ACCESS_ALLOWED_ACE_TYPE, 0, 1, kEveryone, ""}}),
         1, false, kPresetCount, kPresetOwner, kPresetGroup,
         presetTrustees(kSlots), presetMasks(kSlots), untouchedModes, presetInherits(kSlots), {kUnmapped}},
        {"an unmapped group",
         ptest::descriptor(kAdmins, kUnmapped, Dacl::Present, {{ACCESS_ALLOWED_ACE_TYPE, 0, 1, kEveryone, ""}}),
         1, false, kPresetCount, "BUILTIN\\Administrators", kPresetGroup,
         presetTrustees(kSlots), presetMasks(kSlots), untouchedModes, presetInherits(kSlots), {kAdmins, kUnmapped}},
        {"a null DACL: no entries, nothing else read",
         ptest::descriptor(kAdmins, kSystem, Dacl::Null),
         0, true, 0, kPresetOwner, kPresetGroup,
         presetTrustees(kSlots), presetMasks(kSlots), untouchedModes, presetInherits(kSlots), {}},
        {"no DACL",
         ptest::descriptor(kAdmins, kSystem, Dacl::Absent),
         0, false, kPresetCount, kPresetOwner, kPresetGroup,
         presetTrustees(kSlots), presetMasks(kSlots), untouchedModes, presetInherits(kSlots), {}},
        {"an empty DACL",
         ptest::descriptor(kAdmins, kSystem, Dacl::Present, {}),
         0, true, 0, "BUILTIN\\Administrators", "SYSTEM",
         presetTrustees(kSlots), presetMasks(kSlots), untouchedModes, presetInherits(kSlots), {kAdmins, kSystem}},
    };
    for (const Row& row : rows) {
        SCOPED_INFO(row.what);
        ptest::security() = ptest::Security();
        ptest::security().served = row.descriptor;
        CHECK_EQ(p.numberOfTrustees(file.c_str()).result.i, row.number);
        // Counting must not look up any account. It runs before the reading so that the list
        // compared with row.looked holds the reading's look-ups alone.
        CHECK(ptest::security().sidsLookedUp.empty());
        preset(p, kSlots);
        ptest::Call c = p.getPermissions(file.c_str());
        CHECK_EQ(c.result.z, row.result ? JNI_TRUE : JNI_FALSE);
        CHECK_EQ(c.out, std::string());
        CHECK_EQ(tjvm::get(p.object(), "numberTrustee").i, row.numberTrustee);
        CHECK_EQ(tjvm::getString(p.object(), "owner"), row.owner);
        CHECK_EQ(tjvm::getString(p.object(), "group"), row.group);
        CHECK_EQ(show(p.trustees()), show(row.trustees));
        CHECK_EQ(show(p.masks()), show(row.masks));
        CHECK_EQ(show(p.modes()), show(row.modes));
        CHECK_EQ(show(p.inherits()), show(row.inherits));
        // Repeats count as well: in the first row kSystem is both the group and the second entry,
        // and it is looked up twice.
        CHECK_EQ(show(ptest::security().sidsLookedUp), show(row.looked));
    }
}

// Each entry's name is a new local reference; with many entries they must not pile up in the
// native frame (the test JVM counts them as a JVM with -Xcheck:jni does).
TEST(many_entries)
{
    ptest::Permissions p;
    ftest::TempFolder folder(ptest::folderName());
    std::string file = ptest::newFile(folder / "a.txt");
    // Well above the 16 local references that JNI guarantees a native method, so one kept for each
    // entry would exceed them.
    const size_t n = 60;
    std::vector<Ace> aces;
    // Even entries are Users and odd ones Everyone, and the mask is the index. Entry 0 must
    // therefore read as Users, and entry 59 as Everyone with mask 59.
    for (size_t i = 0; i < n; ++i)
        aces.push_back({ACCESS_ALLOWED_ACE_TYPE, 0, static_cast<DWORD>(i), i % 2 ? kEveryone : kUsers, ""});
    ptest::security().served = ptest::descriptor(kAdmins, kSystem, Dacl::Present, aces);
    CHECK_EQ(p.numberOfTrustees(file.c_str()).result.i, static_cast<jint>(n));
    preset(p, n);
    CHECK_EQ(p.getPermissions(file.c_str()).result.z, JNI_TRUE);
    CHECK_EQ(tjvm::get(p.object(), "numberTrustee").i, static_cast<jint>(n));
    std::vector<std::string> names = p.trustees();
    REQUIRE_EQ(names.size(), n);
    CHECK_EQ(names[0], std::string("BUILTIN\\Users"));
    CHECK_EQ(names[n - 1], std::string("Everyone"));
    std::vector<jlong> masks = p.masks();
    CHECK_EQ(masks[n - 1], static_cast<jlong>(n - 1));
}

// Names and domains get 42 bytes each: 41 characters fit, 42 do not, and the reading fails.
TEST(names_of_41_and_42_characters)
{
    ptest::Permissions p;
    ftest::TempFolder folder(ptest::folderName());
    std::string file = ptest::newFile(folder / "a.txt");
    struct Row { size_t nameLength, domainLength; bool result; };
    // The terminator takes one of the 42 bytes. The limit holds for each part and not for the
    // composed name: 41 and 41 give 83 characters with the backslash and still succeed.
    const Row rows[] = {{41, 0, true}, {41, 41, true}, {42, 0, false}, {1, 42, false}};
    for (const Row& row : rows) {
        SCOPED_INFO(std::to_string(row.nameLength) + "/" + std::to_string(row.domainLength));
        ptest::security() = ptest::Security();
        ptest::security().served = ptest::descriptor(kAdmins, kSystem, Dacl::Present,
                                                     {{ACCESS_ALLOWED_ACE_TYPE, 0, 1, kUnmapped, ""}});
        std::string name(row.nameLength, 'n'), domain(row.domainLength, 'd');
        // Gives the otherwise unmapped SID an account of the wanted lengths. Owner and group are
        // not in the map and go through the real look-up.
        ptest::security().accounts[kUnmapped] = {name, domain};
        preset(p, kSlots);
        CHECK_EQ(p.getPermissions(file.c_str()).result.z, row.result ? JNI_TRUE : JNI_FALSE);
        std::string first = p.trustees()[0];
        // A name that does not fit leaves the slot as it was, "p0", rather than a shortened name.
        CHECK_EQ(first, row.result ? (domain.empty() ? name : domain + "\\" + name) : std::string("p0"));
        for (const auto& capacity : ptest::security().sidCapacities) {
            CHECK_EQ(capacity.first, 42u);
            CHECK_EQ(capacity.second, 42u);
        }
    }
}

// Arrays that are missing or shorter than the DACL: false before anything is written.
TEST(arrays_null_or_short)
{
    ptest::Permissions p;
    ftest::TempFolder folder(ptest::folderName());
    std::string file = ptest::newFile(folder / "a.txt");
    // As many slots as the DACL has entries, so the one array replaced below is the only reason to
    // fail.
    const size_t n = 3;
    const char* const fields[] = {"trustee", "mask", "mode", "inherit"};
    for (const char* field : fields) {
        for (bool null : {true, false}) {
            SCOPED_INFO(std::string(field) + (null ? " null" : " short"));
            ptest::security() = ptest::Security();
            ptest::security().served = ptest::descriptor(
                kAdmins, kSystem, Dacl::Present,
                {{ACCESS_ALLOWED_ACE_TYPE, 0, 1, kEveryone, ""}, {ACCESS_ALLOWED_ACE_TYPE, 0, 2, kSystem, ""},
                 {ACCESS_ALLOWED_ACE_TYPE, 0, 4, kUsers, ""}});
            // Also restores the array that the pass before replaced.
            preset(p, n);
            jobject replacement = nullptr;
            // A std::string, so that the comparisons below go by content; `field` itself is a
            // pointer.
            std::string f = field;
            if (!null) {
                // "mask" and "inherit" are both long arrays, so one replacement serves for either.
                // Only its length, 2 for three entries, matters, since the replaced field is not
                // compared afterwards.
                replacement = f == "trustee" ? static_cast<jobject>(tjvm::newStringArray(presetTrustees(n - 1)))
                              : f == "mode"  ? static_cast<jobject>(tjvm::newByteArray(presetModes(n - 1)))
                                             : static_cast<jobject>(tjvm::newLongArray(presetMasks(n - 1)));
            }
            tjvm::set(p.object(), field, tjvm::L(replacement));
            CHECK_EQ(p.getPermissions(file.c_str()).result.z, JNI_FALSE);
            CHECK_EQ(tjvm::get(p.object(), "numberTrustee").i, kPresetCount);
            CHECK_EQ(tjvm::getString(p.object(), "owner"), std::string(kPresetOwner));
            CHECK_EQ(tjvm::getString(p.object(), "group"), std::string(kPresetGroup));
            if (f != "trustee") CHECK(p.trustees() == presetTrustees(n));
            if (f != "mask") CHECK(p.masks() == presetMasks(n));
            if (f != "mode") CHECK(p.modes() == presetModes(n));
            if (f != "inherit") CHECK(p.inherits() == presetInherits(n));
            // The arrays are checked before even the owner is looked up, which is why owner and
            // group keep their presets above.
            CHECK(ptest::security().sidsLookedUp.empty());
        }
    }
}

// A descriptor that cannot be filled in reads as a null DACL; one whose parts cannot be taken
// apart fails.
TEST(descriptor_calls_that_fail)
{
    ptest::Permissions p;
    ftest::TempFolder folder(ptest::folderName());
    std::string file = ptest::newFile(folder / "a.txt");
    // Read with the real functions, as the count that the owner and group rows must still report.
    const jint own = static_cast<jint>(ptest::fileSecurity(file).dacl.size());
    // With no entries, a count that survives a failing owner or group could not be told from the 0
    // of a failure.
    REQUIRE(own > 0);
    struct Row { const char* what; DWORD failFilling; bool dacl, owner, group; jint number; bool result; jint numberTrustee; };
    // Counting needs only the DACL, so a failing owner or group leaves its number intact while the
    // full reading returns false.
    const Row rows[] = {
        {"filling the block", ERROR_ACCESS_DENIED, false, false, false, 0, true, 0},
        {"the DACL", 0, true, false, false, 0, false, kPresetCount},
        {"the owner", 0, false, true, false, own, false, kPresetCount},
        {"the group", 0, false, false, true, own, false, kPresetCount},
    };
    for (const Row& row : rows) {
        SCOPED_INFO(row.what);
        ptest::security() = ptest::Security();
        // A reference to the plan itself, so the calls that the forwarders count later can be read
        // through it.
        ptest::Security& s = ptest::security();
        s.failFilling = row.failFilling;
        s.failDacl = row.dacl;
        s.failOwner = row.owner;
        s.failGroup = row.group;
        CHECK_EQ(p.numberOfTrustees(file.c_str()).result.i, row.number);
        preset(p, kSlots);
        CHECK_EQ(p.getPermissions(file.c_str()).result.z, row.result ? JNI_TRUE : JNI_FALSE);
        CHECK_EQ(tjvm::get(p.object(), "numberTrustee").i, row.numberTrustee);
        // This holds for a failing group too: the owner is not written yet, so all parts are taken
        // from the descriptor before the first field is set. An unmapped group in
        // prepared_descriptors fails later, with the owner already written.
        checkUntouched(p, kSlots);
        // Each native calls once without a buffer for the size and once to fill it. The total is
        // the same when the filling fails, so there is no retry.
        CHECK_EQ(s.fileSecurityCalls, 4);   // two per native
    }
}
