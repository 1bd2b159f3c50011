// PermissionsWinNT writing: the records built from the Java arrays (inheritance adjusted,
// repeated trustees dropped), the new DACL, owner and group handed to Windows, the retry with
// the take-ownership privilege and what it prints, the file's attributes, and refused input.
// Wine accepts every write and keeps none, so refusals come from the forwarders.
#include <windows.h>

#include <string>
#include <vector>

#include "FilesTest.h"
#include "Permissions.h"
#include "check.h"
#include "intercept.h"

namespace {

using Built = ptest::Security::Built;

// The names are what the Java object carries; the two SIDs below are their well-known forms, which
// the owner and group calls are expected to receive. Changing a name here means changing its SID
// too.
const char kOwner[] = "Administrators";
const char kGroup[] = "Users";
const char kAdminsSid[] = "S-1-5-32-544";
const char kUsersSid[] = "S-1-5-32-545";

// One index of the four parallel Java arrays. Member order matters, because the tables fill it by
// position: {"Everyone", 0x1200a9, SET_ACCESS, 3} is trustee, mask, mode, inheritance. In the
// inheritance value 1 is objects, 2 is containers, 3 is both and 8 is inherit-only.
struct Entry {
    std::string trustee;
    jlong mask;
    jbyte mode;
    jlong inherit;
};

// The four helpers each pull out one column and keep the order of the entries, so index i means
// the same entry in all four arrays.
std::vector<std::string> trusteesOf(const std::vector<Entry>& e)
{
    std::vector<std::string> v;
    for (const Entry& x : e) v.push_back(x.trustee);
    return v;
}
std::vector<jlong> masksOf(const std::vector<Entry>& e)
{
    std::vector<jlong> v;
    for (const Entry& x : e) v.push_back(x.mask);
    return v;
}
std::vector<jbyte> modesOf(const std::vector<Entry>& e)
{
    std::vector<jbyte> v;
    for (const Entry& x : e) v.push_back(x.mode);
    return v;
}
std::vector<jlong> inheritsOf(const std::vector<Entry>& e)
{
    std::vector<jlong> v;
    for (const Entry& x : e) v.push_back(x.inherit);
    return v;
}

// Sets all the fields a write reads here, with numberTrustee equal to the length of the arrays.
// Cases that need a mismatch or a null overwrite one field afterwards, and the next call of
// request on the same object undoes that.
void request(ptest::Permissions& p, const std::vector<Entry>& entries, const char* owner = kOwner,
             const char* group = kGroup)
{
    tjvm::set(p.object(), "owner", owner);
    tjvm::set(p.object(), "group", group);
    tjvm::set(p.object(), "numberTrustee", static_cast<jint>(entries.size()));
    p.setArrays(trusteesOf(entries), masksOf(entries), modesOf(entries), inheritsOf(entries));
}

// The Java side sees its arrays as it gave them, whatever was adjusted for the records.
void checkArraysUnchanged(ptest::Permissions& p, const std::vector<Entry>& entries)
{
    CHECK(p.trustees() == trusteesOf(entries));
    CHECK(p.masks() == masksOf(entries));
    CHECK(p.modes() == modesOf(entries));
    CHECK(p.inherits() == inheritsOf(entries));
}

// Records are compared as text, so a failed check can show every field of every record, for
// example "[Everyone 1 2 3]" for mask 1, SET_ACCESS and both kinds of inheritance.
std::string show(const std::vector<Built>& v)
{
    std::string s;
    for (const Built& b : v)
        s += "[" + b.name + " " + std::to_string(b.mask) + " " + std::to_string(b.mode) + " " + std::to_string(b.inherit) + "]";
    return s;
}

// ---- intercepted attribute and token calls ------------------------------------------------

struct Attributes {
    // While this is false the real attributes are read and served is ignored.
    bool serve = false;
    DWORD served = 0;
    // Path and attributes of each write, in call order, kept until the whole structure is
    // replaced.
    std::vector<std::pair<std::string, DWORD>> set;
} g_attributes;

// Stands in for the library's import only. The tests' own calls of GetFileAttributesA still reach
// Windows, which the last check of attributes_are_restored depends on.
DWORD WINAPI fakeGetFileAttributesA(LPCSTR path)
{
    if (!g_attributes.serve) return GetFileAttributesA(path);
    // The real function reports a failure through the thread's last error, so the served failure
    // sets one as well.
    if (g_attributes.served == INVALID_FILE_ATTRIBUTES) SetLastError(ERROR_ACCESS_DENIED);
    return g_attributes.served;
}

// Records first and then really writes, so a test can check both the request and what the file
// ends up with.
BOOL WINAPI recordSetFileAttributesA(LPCSTR path, DWORD attributes)
{
    g_attributes.set.emplace_back(path, attributes);
    return SetFileAttributesA(path, attributes);
}

// Settings and records of the three token calls. A fresh Token makes none of them fail and has
// empty records.
struct Token {
    std::vector<DWORD> opened;             // access asked for
    // 0 passes the call on to Windows; any other value is the error code the call fails with.
    DWORD failOpen = 0, failLookup = 0;
    // Indexed by call, and calls past the end are real: {0, 6} lets the first adjustment through
    // and fails the second with error 6.
    std::vector<DWORD> adjustFailures;     // per AdjustTokenPrivileges call, 0: the real one
    struct Adjust { DWORD attributes; bool previousAsked; DWORD previousCount; };
    std::vector<Adjust> adjusted;
} g_token;

BOOL WINAPI fakeOpenProcessToken(HANDLE process, DWORD access, PHANDLE token)
{
    // Recorded before the failure is decided, so a refused attempt to open the token is seen too.
    g_token.opened.push_back(access);
    if (g_token.failOpen) {
        SetLastError(g_token.failOpen);
        return FALSE;
    }
    return OpenProcessToken(process, access, token);
}

BOOL WINAPI fakeLookupPrivilegeValueA(LPCSTR system, LPCSTR name, PLUID luid)
{
    if (g_token.failLookup) {
        SetLastError(g_token.failLookup);
        return FALSE;
    }
    return LookupPrivilegeValueA(system, name, luid);
}

BOOL WINAPI fakeAdjustTokenPrivileges(HANDLE token, BOOL disableAll, PTOKEN_PRIVILEGES state, DWORD length,
                                      PTOKEN_PRIVILEGES previous, PDWORD returned)
{
    // Taken before the record is added, so the first call has index 0 and matches the first
    // element of adjustFailures.
    size_t call = g_token.adjusted.size();
    // Privileges[0] is read only when the count is not zero. 0xFFFFFFFF marks a call with no state
    // or an empty one, which happens when an earlier state is given back that had nothing to
    // change.
    g_token.adjusted.push_back({state && state->PrivilegeCount ? state->Privileges[0].Attributes : 0xFFFFFFFF,
                                previous != nullptr, state ? state->PrivilegeCount : 0});
    // A failure set here returns without touching the token, so the privilege keeps the state it
    // had before the call.
    if (call < g_token.adjustFailures.size() && g_token.adjustFailures[call]) {
        SetLastError(g_token.adjustFailures[call]);
        return FALSE;
    }
    return AdjustTokenPrivileges(token, disableAll, state, length, previous, returned);
}

// The intercepted imports of one case.
class Intercepts {
public:
    // The members are initialized in the order they are declared, and the recorders are cleared
    // last. Anything a test sets in g_attributes or g_token must therefore come after its
    // Intercepts object is constructed, or it is lost.
    Intercepts()
        : getAttributes_(m(), "kernel32.dll", "GetFileAttributesA", reinterpret_cast<void*>(fakeGetFileAttributesA)),
          setAttributes_(m(), "kernel32.dll", "SetFileAttributesA", reinterpret_cast<void*>(recordSetFileAttributesA)),
          open_(m(), "advapi32.dll", "OpenProcessToken", reinterpret_cast<void*>(fakeOpenProcessToken)),
          lookup_(m(), "advapi32.dll", "LookupPrivilegeValueA", reinterpret_cast<void*>(fakeLookupPrivilegeValueA)),
          adjust_(m(), "advapi32.dll", "AdjustTokenPrivileges", reinterpret_cast<void*>(fakeAdjustTokenPrivileges))
    {
        // A hook that did not take effect would leave the recorders empty, and checks such as "no
        // attributes were set" would then pass without proving anything. The case stops here
        // instead.
        REQUIRE(getAttributes_.active());
        REQUIRE(setAttributes_.active());
        REQUIRE(open_.active());
        REQUIRE(lookup_.active());
        REQUIRE(adjust_.active());
        g_attributes = Attributes();
        g_token = Token();
    }
private:
    // The hooks go to the imports of the library under test. The function is static because it is
    // called while the members are still being initialized.
    static HMODULE m() { return ptest::library().module(); }
    tst::ImportHook getAttributes_, setAttributes_, open_, lookup_, adjust_;
};

} // namespace

// Nothing to write: true, and nothing is changed, not even owner or group.
TEST(zero_entries_change_nothing)
{
    ptest::Permissions p;
    Intercepts intercepts;
    ftest::TempFolder folder(ptest::folderName());
    std::string file = ptest::newFile(folder / "a.txt");
    // An empty list gives a count of 0 and four empty arrays, while path, owner and group stay
    // valid, so only the count can be the reason that nothing happens.
    request(p, {});
    ptest::Call c = p.setPermissions(file.c_str());
    CHECK_EQ(c.result.z, JNI_TRUE);
    CHECK_EQ(c.out, std::string());
    CHECK_EQ(ptest::security().calls, 0);
    CHECK(g_attributes.set.empty());
}

// Input that cannot be written is refused before the first security call.
TEST(bad_input_is_refused_before_any_security_call)
{
    ptest::Permissions p;
    Intercepts intercepts;
    ftest::TempFolder folder(ptest::folderName());
    std::string file = ptest::newFile(folder / "a.txt");
    // Both entries are valid as they stand, so each row below has exactly one thing wrong with it.
    const std::vector<Entry> two = {{"Everyone", GENERIC_READ, SET_ACCESS, 3}, {"SYSTEM", GENERIC_ALL, SET_ACCESS, 3}};
    // The array keeps its length of 2, which agrees with the count; only the second element is
    // null. This tells a null element apart from a short array.
    jobjectArray withNull = tjvm::newStringArray({"Everyone", "SYSTEM"});
    tjvm::env()->SetObjectArrayElement(withNull, 1, nullptr);
    // A null field means that only the count or the path is changed. A null value with a field
    // named stores a Java null there.
    struct Row { const char* what; const char* field; jobject value; jint count; const char* path; };
    // The short arrays hold one element against a count of 2, so reading by the count would go
    // past their end. The other arrays keep both elements in each case.
    const Row rows[] = {
        {"negative count", nullptr, nullptr, -1, file.c_str()},
        {"null path", nullptr, nullptr, 2, nullptr},
        {"null owner", "owner", nullptr, 2, file.c_str()},
        {"null group", "group", nullptr, 2, file.c_str()},
        {"null trustee array", "trustee", nullptr, 2, file.c_str()},
        {"null mask array", "mask", nullptr, 2, file.c_str()},
        {"null mode array", "mode", nullptr, 2, file.c_str()},
        {"null inherit array", "inherit", nullptr, 2, file.c_str()},
        {"null trustee", "trustee", withNull, 2, file.c_str()},
        {"short trustee array", "trustee", tjvm::newStringArray({"Everyone"}), 2, file.c_str()},
        {"short mask array", "mask", tjvm::newLongArray({1}), 2, file.c_str()},
        {"short mode array", "mode", tjvm::newByteArray(std::vector<jbyte>{2}), 2, file.c_str()},
        {"short inherit array", "inherit", tjvm::newLongArray({3}), 2, file.c_str()},
    };
    for (const Row& row : rows) {
        SCOPED_INFO(row.what);
        // Puts every field back first, because the object is shared and the row before may have
        // left a null in one of them.
        request(p, two);
        // Has to follow request, which sets the count to 2.
        tjvm::set(p.object(), "numberTrustee", row.count);
        if (row.field) tjvm::set(p.object(), row.field, tjvm::L(row.value));
        ptest::security() = ptest::Security();
        ptest::Call c = p.setPermissions(row.path);
        CHECK_EQ(c.result.z, JNI_FALSE);
        CHECK_EQ(c.out, std::string());
        CHECK_EQ(ptest::security().calls, 0);
        // The attribute and token records are not cleared between rows, so they must stay empty
        // through the whole table.
        CHECK(g_attributes.set.empty());
        CHECK(g_token.opened.empty());
    }
}

// The records as built from the arrays: inheritance adjusted for files and plain folders,
// inherit-only cleared, repeated trustees dropped or widened. Only the records built reach
// SetEntriesInAclA, and the DACL it makes is what the first SetNamedSecurityInfoA call gets.
TEST(records_built_from_the_entries)
{
    ptest::Permissions p;
    Intercepts intercepts;
    ftest::TempFolder folder(ptest::folderName());
    std::string file = ptest::newFile(folder / "a.txt");
    // Writing gives a folder its attributes back: the one whose attributes are served has its own.
    std::string sub = folder / "sub", more = folder / "more";
    // Two folders are needed because the attributes read are written back for real. Serving
    // "hidden" for sub would leave it hidden, and the plain folder rows would no longer meet a
    // plain folder.
    REQUIRE(CreateDirectoryA(sub.c_str(), nullptr));
    REQUIRE(CreateDirectoryA(more.c_str(), nullptr));
    enum Target { File, PlainFolder, FolderWithMore };
    struct Row {
        const char* what;
        Target target;
        std::vector<Entry> entries;
        std::vector<Built> built;
        bool result;
    };
    // An inheritance of 0 is tested before inherit-only is cleared: 0 becomes 3 for a file, but 8
    // becomes 0 and stays so. 9 loses the 8 and gives 1. 10 gives 2, and then 3 because mask 3 has
    // both low bits; with mask 1 a value of 2 stays 2.
    const Row rows[] = {
        {"a file: no inheritance becomes both", File,
         {{"Everyone", 0x1200a9, SET_ACCESS, 0}},
         {{"Everyone", 0x1200a9, SET_ACCESS, 3}}, true},
        {"a plain folder: an entry without inheritance is not written", PlainFolder,
         {{"Everyone", 0x1200a9, SET_ACCESS, 0}, {"SYSTEM", 0x1f01ff, SET_ACCESS, 3}},
         {{"SYSTEM", 0x1f01ff, SET_ACCESS, 3}}, true},
        {"a folder with more attributes than that: as a file", FolderWithMore,
         {{"Everyone", 0x1200a9, SET_ACCESS, 0}},
         {{"Everyone", 0x1200a9, SET_ACCESS, 3}}, true},
        {"inherit-only is cleared", File,
         {{"Everyone", 1, SET_ACCESS, 9}, {"SYSTEM", 1, SET_ACCESS, 8}, {"Users", 3, SET_ACCESS, 10}},
         {{"Everyone", 1, SET_ACCESS, 1}, {"SYSTEM", 1, SET_ACCESS, 0}, {"Users", 3, SET_ACCESS, 3}}, true},
        {"containers only, with both low mask bits: both", File,
         {{"Everyone", 0x1f01ff, SET_ACCESS, 2}, {"SYSTEM", 1, SET_ACCESS, 2}},
         {{"Everyone", 0x1f01ff, SET_ACCESS, 3}, {"SYSTEM", 1, SET_ACCESS, 2}}, true},
        {"a repeated trustee", File,
         {{"Everyone", 0x1200a9, SET_ACCESS, 1},
          {"everyone", 0x1200a9, DENY_ACCESS, 1},      // dropped
          {"EVERYONE", 1, SET_ACCESS, 1},              // widened: not both low mask bits
          {"Everyone", 3, SET_ACCESS, 1},              // kept as it is
          {"SYSTEM", 2, DENY_ACCESS, 4}},              // not repeated: denies
         {{"Everyone", 0x1200a9, SET_ACCESS, 1}, {"EVERYONE", 1, SET_ACCESS, 3}, {"Everyone", 3, SET_ACCESS, 1},
          {"SYSTEM", 2, DENY_ACCESS, 4}}, true},
        {"the previous trustee is the last one written", PlainFolder,
         {{"Everyone", 1, SET_ACCESS, 0}, {"Everyone", 1, DENY_ACCESS, 1}},
         {{"Everyone", 1, DENY_ACCESS, 1}}, true},
        {"other access modes are passed on", File,
         {{"Everyone", 1, GRANT_ACCESS, 1}},
         {{"Everyone", 1, GRANT_ACCESS, 1}}, true},
        {"every entry dropped: nothing is written", PlainFolder,
         {{"Everyone", 0x1200a9, SET_ACCESS, 0}},
         {}, false},
    };
    for (const Row& row : rows) {
        SCOPED_INFO(row.what);
        std::string path = row.target == File ? file : row.target == PlainFolder ? sub : more;
        g_attributes = Attributes();
        // Only the FolderWithMore rows get served attributes, a directory that is also hidden. The
        // other rows read the real ones, so the plain folder and the file are judged by what they
        // are on disk.
        g_attributes.serve = row.target == FolderWithMore;
        g_attributes.served = FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_HIDDEN;
        request(p, row.entries);
        // Starts the records afresh, so the counts and indexes below belong to this row alone.
        ptest::security() = ptest::Security();
        ptest::Call c = p.setPermissions(path.c_str());
        const ptest::Security& s = ptest::security();
        CHECK_EQ(c.result.z, row.result ? JNI_TRUE : JNI_FALSE);
        CHECK_EQ(c.out, std::string());
        // Trustees are compared without regard to case, so "everyone" repeats "Everyone". A
        // repeated deny is dropped; a repeated set entry is kept, with inheritance 3 unless its
        // mask has both low bits. The comparison is with the last record written: in the plain
        // folder the first Everyone is skipped for its 0, so the deny after it repeats nothing and
        // stays.
        CHECK_EQ(show(s.built), show(row.built));
        checkArraysUnchanged(p, row.entries);
        // Owner and group are looked up once each, in this order, even when no record is left to
        // write.
        CHECK(s.namesLookedUp == (std::vector<std::string>{kOwner, kGroup}));
        // With no records there is no ACL call to index, so the row ends here. The write answers
        // false, unlike a request with a count of 0, which answers true.
        if (row.built.empty()) {
            CHECK(s.aclCounts.empty());
            CHECK(s.applied.empty());
            continue;
        }
        REQUIRE_EQ(s.aclCounts.size(), 1u);
        // The count passed on is that of the records kept, not numberTrustee: the repeated trustee
        // row gives 5 entries and passes 4.
        CHECK_EQ(s.aclCounts[0], static_cast<ULONG>(row.built.size()));
        CHECK_EQ(s.aclResults[0], static_cast<DWORD>(ERROR_SUCCESS));
        // DACL, owner, group, each once.
        REQUIRE_EQ(s.applied.size(), 3u);
        CHECK_EQ(s.applied[0].what, static_cast<SECURITY_INFORMATION>(DACL_SECURITY_INFORMATION));
        CHECK_EQ(s.applied[0].path, path);
        CHECK_EQ(s.applied[0].dacl.size(), row.built.size());
        CHECK_EQ(s.applied[1].what, static_cast<SECURITY_INFORMATION>(OWNER_SECURITY_INFORMATION));
        CHECK_EQ(s.applied[1].owner, std::string(kAdminsSid));
        CHECK_EQ(s.applied[2].what, static_cast<SECURITY_INFORMATION>(GROUP_SECURITY_INFORMATION));
        CHECK_EQ(s.applied[2].group, std::string(kUsersSid));
    }
}

// The DACL that Wine's SetEntriesInAclA builds from the records: one entry each, allowing or
// denying, with the record's mask and inheritance as its flags.
TEST(dacl_given_to_windows)
{
    ptest::Permissions p;
    Intercepts intercepts;
    ftest::TempFolder folder(ptest::folderName());
    std::string file = ptest::newFile(folder / "a.txt");
    // The inheritance values 1 and 3 are ones that a file leaves alone, and the trustees differ,
    // so both entries should arrive with the numbers given here.
    request(p, {{"Everyone", 0x1200a9, SET_ACCESS, 1}, {"SYSTEM", WRITE_DAC, DENY_ACCESS, 3}});
    CHECK_EQ(p.setPermissions(file.c_str()).result.z, JNI_TRUE);
    const ptest::Security& s = ptest::security();
    REQUIRE_EQ(s.applied.size(), 3u);
    std::vector<ptest::Ace> dacl = s.applied[0].dacl;
    REQUIRE_EQ(dacl.size(), 2u);
    // S-1-1-0 is Everyone and S-1-5-18 is SYSTEM. The flags 1 and 3 are the inheritance values of
    // the two records, and the mode has decided the type of each entry.
    ptest::Ace allow{ACCESS_ALLOWED_ACE_TYPE, 1, 0x1200a9, "S-1-1-0", ""};
    ptest::Ace deny{ACCESS_DENIED_ACE_TYPE, 3, WRITE_DAC, "S-1-5-18", ""};
    // The order is chosen by SetEntriesInAclA, so either one is accepted.
    CHECK((dacl[0] == allow && dacl[1] == deny) || (dacl[0] == deny && dacl[1] == allow));
}

// Owner and group are looked up into an 84-byte SID and a 42-byte domain buffer; an account
// that does not exist ends the write before anything is built.
TEST(owner_and_group_lookups)
{
    ptest::Permissions p;
    Intercepts intercepts;
    ftest::TempFolder folder(ptest::folderName());
    std::string file = ptest::newFile(folder / "a.txt");
    const std::vector<Entry> one = {{"Everyone", 1, SET_ACCESS, 1}};
    request(p, one);
    CHECK_EQ(p.setPermissions(file.c_str()).result.z, JNI_TRUE);
    // Each pair is the SID buffer size and then the domain buffer size, as offered to the lookup.
    for (const auto& capacity : ptest::security().nameCapacities) {
        CHECK_EQ(capacity.first, 84u);
        CHECK_EQ(capacity.second, 42u);
    }
    struct Row { const char* owner; const char* group; std::vector<std::string> looked; };
    // The owner comes first, so when it is unknown the group is not looked up at all. An unknown
    // group is found out only after the owner was looked up.
    const Row rows[] = {
        {"no such owner", kGroup, {"no such owner"}},
        {kOwner, "no such group", {kOwner, "no such group"}},
    };
    for (const Row& row : rows) {
        SCOPED_INFO(std::string(row.owner) + " / " + row.group);
        request(p, one, row.owner, row.group);
        ptest::security() = ptest::Security();
        CHECK_EQ(p.setPermissions(file.c_str()).result.z, JNI_FALSE);
        CHECK(ptest::security().namesLookedUp == row.looked);
        CHECK(ptest::security().built.empty());
        CHECK(ptest::security().applied.empty());
    }
    // A trustee with no account: SetEntriesInAclA refuses the records, nothing is applied.
    request(p, {{"no such trustee", 1, SET_ACCESS, 1}});
    ptest::security() = ptest::Security();
    CHECK_EQ(p.setPermissions(file.c_str()).result.z, JNI_FALSE);
    // Unlike an unknown owner, an unknown trustee gets as far as the one SetEntriesInAclA call,
    // because the records carry names and that function resolves them.
    CHECK_EQ(ptest::security().aclCounts.size(), 1u);
    CHECK(ptest::security().applied.empty());
}

// Refused calls are made once more with the take-ownership privilege enabled, in the order
// DACL, owner, group; a second refusal is printed with the code the call answered. The write
// succeeded when the DACL was applied.
TEST(refusals_and_retries)
{
    ptest::Permissions p;
    Intercepts intercepts;
    ftest::TempFolder folder(ptest::folderName());
    std::string file = ptest::newFile(folder / "a.txt");
    const std::vector<Entry> one = {{"Everyone", 1, SET_ACCESS, 1}};
    const DWORD D = DACL_SECURITY_INFORMATION, O = OWNER_SECURITY_INFORMATION, G = GROUP_SECURITY_INFORMATION;
    struct Row {
        const char* what;
        // The first answer belongs to the first call of that part and the second to its retry. A
        // list that runs out refuses no more, so {5} is one refusal followed by a retry that
        // succeeds.
        std::vector<DWORD> dacl, owner, group;   // answers of the calls of each part, in turn
        bool result;
        std::string out;
        std::vector<DWORD> order;                // the calls made
    };
    // The first round makes all three calls even if the DACL is refused, and only the refused
    // parts are called again. In the last row the answers {5, 1307} for the owner print 1307, the
    // code of the retry; the first 5 is not printed. Owner and group refusals are printed but
    // leave the result true.
    const Row rows[] = {
        {"nothing refused", {}, {}, {}, true, "", {D, O, G}},
        {"the owner, once", {}, {5}, {}, true, "", {D, O, G, O}},
        {"the owner, twice", {}, {5, 5}, {}, true, "SetNamedSecurityInfo, owner failed: 5\n", {D, O, G, O}},
        {"the group, twice, with another code", {}, {}, {1307, 1307}, true,
         "SetNamedSecurityInfo, group failed: 1307\n", {D, O, G, G}},
        {"the DACL, once", {5}, {}, {}, true, "", {D, O, G, D}},
        {"the DACL, twice", {5, 5}, {}, {}, false, "SetNamedSecurityInfo, DACL failed: 5\n", {D, O, G, D}},
        {"everything, twice", {5, 5}, {5, 1307}, {5, 2}, false,
         "SetNamedSecurityInfo, DACL failed: 5\nSetNamedSecurityInfo, owner failed: 1307\n"
         "SetNamedSecurityInfo, group failed: 2\n",
         {D, O, G, D, O, G}},
    };
    for (const Row& row : rows) {
        SCOPED_INFO(row.what);
        request(p, one);
        ptest::security() = ptest::Security();
        g_token = Token();
        ptest::Security& s = ptest::security();
        s.daclAnswers.assign(row.dacl.begin(), row.dacl.end());
        s.ownerAnswers.assign(row.owner.begin(), row.owner.end());
        s.groupAnswers.assign(row.group.begin(), row.group.end());
        // The thread's last error says nothing about these refusals.
        SetLastError(ERROR_SUCCESS);
        ptest::Call c = p.setPermissions(file.c_str());
        CHECK_EQ(c.result.z, row.result ? JNI_TRUE : JNI_FALSE);
        CHECK_EQ(c.out, row.out);
        std::vector<DWORD> order;
        for (const auto& a : s.applied) order.push_back(a.what);
        CHECK(order == row.order);
        // Three calls are the first round; anything beyond them is a retry.
        bool retried = row.order.size() > 3;
        // The token is opened for adjusting and for the earlier state of the privilege; the
        // privilege is enabled for the retries and its earlier state given back after them.
        CHECK(g_token.opened == (retried ? std::vector<DWORD>{TOKEN_ADJUST_PRIVILEGES | TOKEN_QUERY} : std::vector<DWORD>{}));
        // One pair of adjustments serves all the retries of a write, however many parts were
        // refused. Without a refusal the token is not touched.
        REQUIRE_EQ(g_token.adjusted.size(), retried ? 2u : 0u);
        if (!retried) continue;
        // The first adjustment enables the privilege and asks for the earlier state. The second
        // gives that state back and asks for nothing.
        CHECK_EQ(g_token.adjusted[0].attributes, static_cast<DWORD>(SE_PRIVILEGE_ENABLED));
        CHECK(g_token.adjusted[0].previousAsked);
        CHECK(!g_token.adjusted[1].previousAsked);
        // Calls from index 3 on are the retries, and each has to run between the two adjustments.
        for (size_t i = 3; i < s.applied.size(); ++i) CHECK(s.applied[i].privilegeEnabled);
    }
}

// The take-ownership privilege ends as it was before the write, enabled or not.
TEST(privilege_state_is_given_back)
{
    // No Intercepts here: the token calls are the real ones, so the state read back is the
    // process's own.
    ptest::Permissions p;
    ftest::TempFolder folder(ptest::folderName());
    std::string file = ptest::newFile(folder / "a.txt");
    // The privilege belongs to the process and outlives this case, so its state is kept and put
    // back at the end.
    const bool original = ptest::takeOwnershipEnabled();
    for (bool before : {false, true}) {
        SCOPED_INFO(before ? "enabled before" : "disabled before");
        ptest::setTakeOwnership(before);
        request(p, {{"Everyone", 1, SET_ACCESS, 1}});
        ptest::security() = ptest::Security();
        // One refusal of the owner is enough to bring on the retry. The calls are then DACL,
        // owner, group, owner, so index 1 ran with the state set above and index 3 with the
        // privilege enabled.
        ptest::security().ownerAnswers = {ERROR_ACCESS_DENIED};
        ptest::Call c = p.setPermissions(file.c_str());
        CHECK_EQ(c.result.z, JNI_TRUE);
        CHECK_EQ(c.out, std::string());
        const auto& applied = ptest::security().applied;
        REQUIRE_EQ(applied.size(), 4u);
        CHECK_EQ(applied[1].privilegeEnabled, before);
        CHECK(applied[3].privilegeEnabled);     // the retry
        CHECK_EQ(ptest::takeOwnershipEnabled(), before);
    }
    ptest::setTakeOwnership(original);
}

// Token and privilege calls that fail: their lines, no retry without the privilege, and the
// result of the first round.
TEST(token_and_privilege_failures)
{
    ptest::Permissions p;
    Intercepts intercepts;
    ftest::TempFolder folder(ptest::folderName());
    std::string file = ptest::newFile(folder / "a.txt");
    // Follows a failed lookup or adjustment, but not a failed OpenProcessToken, which prints only
    // its own line.
    const char kAdministrator[] = "You must be logged on as Administrator.\n";
    struct Row {
        const char* what;
        DWORD failOpen, failLookup;
        std::vector<DWORD> adjustFailures;
        bool daclRefused;
        bool result;
        std::string out;
        size_t calls;   // SetNamedSecurityInfoA calls
    };
    // 3 calls mean that the retry was given up. In the last row {0, 6} lets the privilege be
    // enabled, so the retry is made as the fourth call, and only giving the state back fails. That
    // prints its lines but does not change the result.
    const Row rows[] = {
        {"the token cannot be opened", 5, 0, {}, false, true, "OpenProcessToken failed: 5\n", 3},
        {"the token cannot be opened, DACL refused", 5, 0, {}, true, false, "OpenProcessToken failed: 5\n", 3},
        {"the privilege has no value", 0, 1313, {}, false, true,
         std::string("LookupPrivilegeValue error: 1313\n") + kAdministrator, 3},
        {"the privilege cannot be enabled", 0, 0, {5}, true, false,
         std::string("AdjustTokenPrivileges error: 5\n") + kAdministrator, 3},
        {"its earlier state cannot be given back", 0, 0, {0, 6}, false, true,
         std::string("AdjustTokenPrivileges error: 6\n") + kAdministrator, 4},
    };
    // The failed adjustment of the last row never reaches Windows, so the privilege may still be
    // enabled after the table. The state kept here undoes that.
    const bool original = ptest::takeOwnershipEnabled();
    for (const Row& row : rows) {
        SCOPED_INFO(row.what);
        request(p, {{"Everyone", 1, SET_ACCESS, 1}});
        ptest::security() = ptest::Security();
        // Each row needs a refused part, since otherwise the token would not be opened. Refusing
        // the DACL makes the first round a failure, while refusing the owner leaves it a success,
        // so both results are covered.
        if (row.daclRefused) ptest::security().daclAnswers = {ERROR_ACCESS_DENIED, ERROR_ACCESS_DENIED};
        else ptest::security().ownerAnswers = {ERROR_ACCESS_DENIED};
        g_token = Token();
        g_token.failOpen = row.failOpen;
        g_token.failLookup = row.failLookup;
        g_token.adjustFailures = row.adjustFailures;
        ptest::Call c = p.setPermissions(file.c_str());
        CHECK_EQ(c.result.z, row.result ? JNI_TRUE : JNI_FALSE);
        // The refused part itself prints no line here, because a refusal is reported only when its
        // retry is refused too.
        CHECK_EQ(c.out, row.out);
        CHECK_EQ(ptest::security().applied.size(), row.calls);
    }
    ptest::setTakeOwnership(original);
}

// The attributes read after the ACL was built are written back at the end; a failed read is
// never written back as 0xFFFFFFFF.
TEST(attributes_are_restored)
{
    ptest::Permissions p;
    Intercepts intercepts;
    ftest::TempFolder folder(ptest::folderName());
    std::string file = ptest::newFile(folder / "a.txt");
    REQUIRE(SetFileAttributesA(file.c_str(), FILE_ATTRIBUTE_ARCHIVE));
    // Read back from the file system instead of assumed, so the comparison holds whatever it made
    // of the value just set.
    const DWORD attributes = GetFileAttributesA(file.c_str());
    request(p, {{"Everyone", 1, SET_ACCESS, 1}});
    CHECK_EQ(p.setPermissions(file.c_str()).result.z, JNI_TRUE);
    REQUIRE_EQ(g_attributes.set.size(), 1u);
    CHECK_EQ(g_attributes.set[0].first, file);
    CHECK_EQ(g_attributes.set[0].second, attributes);

    // Drops the record of the first write. The second one needs no new request, because the fields
    // of p are still set.
    g_attributes = Attributes();
    g_attributes.serve = true;
    // Makes the library's read fail with ERROR_ACCESS_DENIED; the write must still succeed and
    // just leave the attributes alone.
    g_attributes.served = INVALID_FILE_ATTRIBUTES;
    CHECK_EQ(p.setPermissions(file.c_str()).result.z, JNI_TRUE);
    CHECK(g_attributes.set.empty());
    // This call is not intercepted, so it shows the file's real attributes and not the served
    // failure.
    CHECK_EQ(GetFileAttributesA(file.c_str()), attributes);
}
