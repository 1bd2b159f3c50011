// Rows of PermissionsWinNT: the security functions bound to Wine's own (advapi32), files of the
// case's folder. Wine accepts new security descriptors without keeping them.
#include "../Sweep.h"

#include "check.h"

namespace {

using namespace rel;

// The Java class whose natives these rows call. The name is in the slash form JNI uses, and a row
// finds its native by this name together with the method and its signature, so all three must
// match the Java declaration.
const char kClass[] = "com/corvane/hvx6283e/win32/PermissionsWinNT";

// The object with its security functions bound (InitializeNative), as Java uses it.
jobject bound(Case& c)
{
    // The natives that read or write security work on fields of a Java object, so the object is
    // made first and InitializeNative is called on that same object. REQUIRE stops the case when
    // the binding fails, so no row goes on with an unbound object.
    jobject o = tjvm::newObject(kClass, "()V");
    REQUIRE(callNative(kAgent, kClass, "InitializeNative", "()Z", c, {}, o).z());
    return o;
}

// Arrays for `count` entries, as Java makes them after getNumberOfTrusteeNative.
void arraysFor(jobject o, int count)
{
    // The four arrays belong together: index i in each describes the same entry, so they get one
    // length. The count must not be negative, since the cast to size_t would turn -1 into a huge
    // length.
    tjvm::set(o, "trustee", tjvm::L(tjvm::newStringArray(std::vector<std::string>(static_cast<size_t>(count)))));
    tjvm::set(o, "mask", tjvm::L(tjvm::newLongArray(std::vector<jlong>(static_cast<size_t>(count)))));
    tjvm::set(o, "mode", tjvm::L(tjvm::newByteArray(std::vector<jbyte>(static_cast<size_t>(count)))));
    tjvm::set(o, "inherit", tjvm::L(tjvm::newLongArray(std::vector<jlong>(static_cast<size_t>(count)))));
}

// One trustee to write: Everyone with full access, on a file.
void oneEntry(jobject o)
{
    // Everything set here has to be valid by itself. The variants of the setFilePermissionsNative
    // row each spoil one field of this object, and their failure says something only if the other
    // fields are good.
    tjvm::set(o, "owner", "Administrators");
    tjvm::set(o, "group", "Administrators");
    tjvm::set(o, "numberTrustee", tjvm::I(1));
    tjvm::set(o, "trustee", tjvm::L(tjvm::newStringArray({"Everyone"})));
    tjvm::set(o, "mask", tjvm::L(tjvm::newLongArray({static_cast<jlong>(GENERIC_ALL)})));
    // The braces make one element of value 2. Parentheses would make two zero bytes, and mode
    // would no longer have the length that numberTrustee gives.
    tjvm::set(o, "mode", tjvm::L(tjvm::newByteArray(std::vector<jbyte>{2})));
    tjvm::set(o, "inherit", tjvm::L(tjvm::newLongArray({0})));
}

// The count comes from a second object, bound just for this call, so the object the caller is
// preparing is not touched by it.
int trustees(Case& c, const std::string& path)
{
    return callNative(kAgent, kClass, "getNumberOfTrusteeNative", "(Ljava/lang/String;)I", c, {path}, bound(c)).i();
}

// These are the format strings as the library holds them, with %d and %u unfilled. The row copies
// the whole array by its begin and end, so a line added here needs no change there.
const char* const kSetLines[] = {
    "SetNamedSecurityInfo, DACL failed: %d\n", "SetNamedSecurityInfo, owner failed: %d\n",
    "SetNamedSecurityInfo, group failed: %d\n", "OpenProcessToken failed: %u\n",
    "You must be logged on as Administrator.\n", "LookupPrivilegeValue error: %u\n", "AdjustTokenPrivileges error: %u\n",
};

} // namespace

// The first two rows call their native without a prepared object; the other three build one
// through bound(). Reading depends on counting, because the arrays must have room for the DACL's
// entries before getFilePermissionsNative fills them. Writing starts from the single entry of
// oneEntry. The family at the end repeats the main calls together with one failing call.
REL_ROWS(permissions)
{
    row(kAgent, kClass, "InitializeNative", "()Z")
        .failsWithBool(false)
        .base([](Case&) { return Args{}; });

    // The row is kept by reference so that the loop can add its six lengths to it. Each label ends
    // in a space, which closes the number: "259 " cannot be taken for the start of a longer one.
    Row& nt = row(kAgent, kClass, "ntFileSystemNative", "(Ljava/lang/String;)Z")
        .roleList({Role::Name})
        .failsWithBool(false)
        .watching(WatchFiles)
        .base([](Case& c) { return Args{c.folder()}; });
    // Only the first three characters name the volume.
    for (const char* l : {"259 ", "260 ", "261 ", "1023 ", "1024 ", "1025 "})
        nt.whenLabel(std::string("arg 1 (name) ") + l, succeeds("the volume is the path's first three characters"));
    // when() counts the arguments from 0 and the labels count from 1, so 0 here and "arg 1" above
    // both mean the path.
    nt.when(0, Bad::LoneHigh, succeeds("the volume is the path's first three characters"))
        .when(0, Bad::LoneLow, succeeds("the volume is the path's first three characters"))
        .when(0, Bad::NotInCodePage, succeeds("the volume is the path's first three characters"));

    // Here 0 is the failure answer, also for a path that is not there. getFilePermissionsNative
    // treats the same missing file as a success.
    row(kAgent, kClass, "getNumberOfTrusteeNative", "(Ljava/lang/String;)I")
        .roleList({Role::Name})
        .failsWith(0)
        .watching(WatchFiles)
        .on([](Case& c) { return bound(c); })
        .base([](Case& c) { return Args{c.file("f.txt")}; });

    // Shared by the five kinds of bad path that end up naming no file. The lengths 32767 and 70000
    // are listed apart below, since those are expected to fail.
    const Expect noFile = succeeds("no such file: read as a null DACL, numberTrustee 0");
    row(kAgent, kClass, "getFilePermissionsNative", "(Ljava/lang/String;)Z")
        .roleList({Role::Name})
        .failsWithBool(false)
        .watching(WatchFiles)
        .on([](Case& c) {
            jobject o = bound(c);
            // The count is taken from the same f.txt that base passes as the argument, so the
            // arrays fit its DACL exactly. The variant with one entry less then has to fail.
            arraysFor(o, trustees(c, c.path("f.txt")));
            return o;
        })
        .base([](Case& c) { return Args{c.file("f.txt")}; })
        .tolerates(kResultTexts, "an account name that cannot be converted is null")
        // As documented: a descriptor that cannot be read is read as a null DACL.
        .tolerates({"GetFileSecurityA"}, "a descriptor that cannot be read is read as a null DACL (numberTrustee 0)")
        .succeedsWhen([](Case&, const Result&) { return ""; })
        .when(0, Bad::Empty, noFile)
        .when(0, Bad::Length, noFile)
        .when(0, Bad::LoneHigh, noFile)
        .when(0, Bad::LoneLow, noFile)
        .when(0, Bad::NotInCodePage, noFile)
        .whenLabel("arg 1 (name) 32767 ", failure())
        .whenLabel("arg 1 (name) 70000 ", failure())
        .alsoSelf("arrays one entry shorter than the DACL",
                  [](Case& c, jobject o) { arraysFor(o, trustees(c, c.path("f.txt")) - 1); }, failure())
        .alsoSelf("a null mask array", [](Case&, jobject o) { tjvm::set(o, "mask", tjvm::L(nullptr)); }, failure());

    // The variants start from arrays of length 1. A numberTrustee of 2 would read past them and
    // must fail, as must -1, while 0 is a valid request that writes nothing.
    row(kAgent, kClass, "setFilePermissionsNative", "(Ljava/lang/String;)Z")
        .roleList({Role::Name})
        .failsWithBool(false)
        .watching(WatchFiles)
        .prints(std::vector<std::string>(std::begin(kSetLines), std::end(kSetLines)))
        .on([](Case& c) {
            jobject o = bound(c);
            oneEntry(o);
            return o;
        })
        .base([](Case& c) { return Args{c.file("f.txt")}; })
        .tolerates({"GetFileAttributesA", "SetNamedSecurityInfoA", "SetFileAttributesA"},
                   "a path whose attributes cannot be read is no plain folder, and its attributes are not "
                   "restored; a refused part is tried again with the take-ownership privilege")
        .alsoSelf("numberTrustee above the arrays' length", [](Case&, jobject o) { tjvm::set(o, "numberTrustee", tjvm::I(2)); },
                  failure())
        .alsoSelf("a negative numberTrustee", [](Case&, jobject o) { tjvm::set(o, "numberTrustee", tjvm::I(-1)); }, failure())
        .alsoSelf("numberTrustee 0", [](Case&, jobject o) { tjvm::set(o, "numberTrustee", tjvm::I(0)); },
                  succeeds("nothing to write: nothing changes"))
        .alsoSelf("a null owner", [](Case&, jobject o) { tjvm::set(o, "owner", tjvm::L(nullptr)); }, failure())
        .alsoSelf("an owner with U+0000 in it",
                  [](Case&, jobject o) {
                      // The string is joined from parts because a literal would end at its first
                      // U+0000. It has 14 + 1 + 1 = 16 units. Read as a C string it would be the
                      // valid owner "Administrators", so the expected failure shows that the name
                      // is refused and not cut short.
                      tjvm::set(o, "owner", tjvm::L(tjvm::str(u"Administrators" + std::u16string(1, u'\0') + u"x")));
                  },
                  failure())
        .alsoSelf("a null trustee", [](Case&, jobject o) { tjvm::set(o, "trustee", tjvm::L(tjvm::newStringArray({}))); },
                  failure())
        .alsoSelf("a trustee no account has", [](Case&, jobject o) {
                      // The array keeps its length of 1, so numberTrustee still fits and the
                      // unknown name is the only thing wrong.
                      tjvm::set(o, "trustee", tjvm::L(tjvm::newStringArray({"NoSuchAccountRlb"})));
                  },
                  failure());

    // A file's security read and written; a path that is not there.
    family("permissions")
        .main("ntFileSystemNative(")
        .main("getNumberOfTrusteeNative(")
        .main("getFilePermissionsNative(")
        .main("setFilePermissionsNative(")
        .failing("getNumberOfTrusteeNative(", "arg 1 (name) 261 characters");
}
