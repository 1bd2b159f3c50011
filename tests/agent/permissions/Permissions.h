// The natives of com.corvane.hvx6283e.win32.PermissionsWinNT as Java calls them, and the
// forwarders that stand between them and advapi32.
//
// The library binds its eleven security functions once per process, so the first Permissions
// made in a test program binds them to forwarders of this file: each calls the real function
// unless the case's plan (security()) asks for something else, and records what it was given.
#pragma once
#include <jni.h>
#include <windows.h>
#include <aclapi.h>

#include <deque>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "testjvm.h"

namespace ptest {

extern const char* const kClass;   // com/corvane/hvx6283e/win32/PermissionsWinNT

// Declares the class as java/ declares it (once per program is enough, again is harmless).
void declareClass();

// The agent library next to the test program.
tjvm::Library& library();

// An ACE as the tests describe and decode them. `sid` is the string form; `raw`, when not
// empty, replaces the SID bytes (the rest of an object ACE, say).
struct Ace {
    BYTE type = ACCESS_ALLOWED_ACE_TYPE;
    BYTE flags = 0;
    DWORD mask = 0;
    std::string sid;
    std::string raw;
};
bool operator==(const Ace& a, const Ace& b);

// A self-relative security descriptor, byte by byte.
enum class Dacl { Present, Null, Absent };
std::string descriptor(const std::string& ownerSid, const std::string& groupSid, Dacl kind,
                       const std::vector<Ace>& aces = {});
// The bytes of a SID given in string form.
std::string sidBytes(const std::string& sid);
// The string form of a SID ("" when it is not one).
std::string sidString(PSID sid);
// The ACEs of an ACL, with their SIDs in string form.
std::vector<Ace> decodeAcl(const ACL* acl);
// A file's owner, group and DACL as the test reads them with the real functions.
struct FileSecurity {
    bool read = false;
    std::string owner, group;   // SID strings
    std::vector<Ace> dacl;
};
FileSecurity fileSecurity(const std::string& path);
// The account name of a SID as the library composes it: "DOMAIN\name", or the bare name for
// an empty domain and for NT AUTHORITY ("" when the SID has no account).
std::string accountName(const std::string& sid);


// What the forwarders do and saw during one case; reset with security() = Security().
struct Security {
    int calls = 0;                         // of any of the eleven functions

    // GetFileSecurityA
    std::optional<std::string> served;     // this descriptor instead of the file's own
    DWORD failFilling = 0;                 // the call with a buffer fails with this error
    int fileSecurityCalls = 0;
    // GetSecurityDescriptorDacl/Owner/Group fail
    bool failDacl = false, failOwner = false, failGroup = false;

    // LookupAccountSidA: accounts served by SID string instead of the real look-up
    struct Account { std::string name, domain; };
    std::map<std::string, Account> accounts;
    std::vector<std::string> sidsLookedUp;
    std::vector<std::pair<DWORD, DWORD>> sidCapacities;      // name, domain

    // LookupAccountNameA
    std::vector<std::string> namesLookedUp;
    std::vector<std::pair<DWORD, DWORD>> nameCapacities;     // SID, domain

    // BuildExplicitAccessWithNameA
    struct Built {
        std::string name;
        DWORD mask;
        int mode;
        DWORD inherit;
        bool operator==(const Built& o) const
        { return name == o.name && mask == o.mask && mode == o.mode && inherit == o.inherit; }
    };
    std::vector<Built> built;

    // SetEntriesInAclA
    std::vector<ULONG> aclCounts;          // the number of records of each call
    std::vector<DWORD> aclResults;

    // SetNamedSecurityInfoA: each call, and the answers to give (front first; when a list is
    // empty, the real function answers)
    struct Applied {
        SECURITY_INFORMATION what;
        std::string path;
        std::string owner, group;          // SID strings
        std::vector<Ace> dacl;
        DWORD result;
        bool privilegeEnabled;             // the take-ownership privilege at the time of the call
    };
    std::vector<Applied> applied;
    std::deque<DWORD> daclAnswers, ownerAnswers, groupAnswers;
};
Security& security();

// Whether the process token has SeTakeOwnershipPrivilege enabled; sets it.
bool takeOwnershipEnabled();
void setTakeOwnership(bool enabled);

// A call's result and what it printed.
struct Call {
    jvalue result{};
    std::string out;
};

// A PermissionsWinNT object and its natives. The first one of a program binds the library's
// security functions to the forwarders (its InitializeNative must succeed).
class Permissions {
public:
    Permissions();
    jobject object() const { return self_; }

    Call initialize();
    Call ntFileSystem(const char* path);
    Call numberOfTrustees(const char* path);
    Call getPermissions(const char* path);
    Call setPermissions(const char* path);

    // Fields.
    void setArrays(const std::vector<std::string>& trustees, const std::vector<jlong>& masks,
                   const std::vector<jbyte>& modes, const std::vector<jlong>& inherits);
    std::vector<std::string> trustees() const;   // "<null>" for a null element
    std::vector<jlong> masks() const;
    std::vector<jbyte> modes() const;
    std::vector<jlong> inherits() const;

private:
    Call call(const char* method, const char* sig, const std::vector<tjvm::Arg>& args);
    jobject self_;
};

// A folder of the case's own (an ftest::TempFolder) named after the case.
std::string folderName();
// Writes a small file at `path`; the path.
std::string newFile(const std::string& path);

} // namespace ptest
