// Rows of MSIControlWin32, against Wine's real msi with the installer tests' package (read, never
// installed here) and a patch and a product code of the sweep's own that the installer does not
// have: nothing is installed, so the installing operations run to the installer's refusal of
// the package or product. Each case loads a function table of its own and unloads it at its end.
#include "../Sweep.h"

#include <msi.h>
#include <msiquery.h>
#include <objbase.h>

#include "check.h"
#include "InstallerTest.h"
#include "programs.h"
#include "tempdir.h"

namespace {

using namespace rel;

const char kClass[] = "com/corvane/hvx6283e/win32/MSIControlWin32";
// A product no package of the tests has.
constexpr jint kSubject = 3;   // the summary information's PID_SUBJECT
const char kNoProduct[] = "{C0A7E5E1-5E55-4A11-9B00-0000000000AF}";

std::string package() { return tst::binPath("sessions_registry.msi"); }

// The installer's own user interface stays off: a dialog would wait for ever headless.
void quietInstaller()
{
    static bool done = (MsiSetInternalUI(INSTALLUILEVEL_NONE, nullptr), true);
    (void)done;
}

jint table(Case& c)
{
    mt::library();
    quietInstaller();
    jint t = mt::loadAPIs();
    REQUIRE(t != 0);
    c.atEnd([t] { mt::unloadAPIs(t); });
    return t;
}

// An installer handle of the case, closed at its end.
MSIHANDLE held(Case& c, MSIHANDLE h)
{
    REQUIRE(h != 0);
    c.atEnd([h] { MsiCloseHandle(h); });
    return h;
}
MSIHANDLE database(Case& c)
{
    MSIHANDLE h = 0;
    REQUIRE(MsiOpenDatabaseA(package().c_str(), MSIDBOPEN_READONLY, &h) == ERROR_SUCCESS);
    return held(c, h);
}
MSIHANDLE session(Case& c)
{
    MSIHANDLE h = 0;
    REQUIRE(MsiOpenPackageExA(package().c_str(), MSIOPENPACKAGEFLAGS_IGNOREMACHINESTATE, &h) == ERROR_SUCCESS);
    return held(c, h);
}
// A view on the package's Property table, executed when `run`.
MSIHANDLE view(Case& c, bool run)
{
    MSIHANDLE v = 0;
    REQUIRE(MsiDatabaseOpenViewA(database(c), "SELECT `Property`, `Value` FROM `Property`", &v) == ERROR_SUCCESS);
    held(c, v);
    if (run) REQUIRE(MsiViewExecute(v, 0) == ERROR_SUCCESS);
    return v;
}
MSIHANDLE record(Case& c)
{
    MSIHANDLE r = MsiCreateRecord(2);
    REQUIRE(MsiRecordSetStringA(r, 1, "text") == ERROR_SUCCESS);
    REQUIRE(MsiRecordSetInteger(r, 2, 42) == ERROR_SUCCESS);
    return held(c, r);
}
jint asJava(MSIHANDLE h) { return static_cast<jint>(h); }

// A patch database of the case (the patch storage class on a database of one table).
std::string patch(Case& c)
{
    std::string path = c.path("fixture.msp");
    {
        MSIHANDLE db = 0;
        REQUIRE(MsiOpenDatabaseA(path.c_str(), MSIDBOPEN_CREATE, &db) == ERROR_SUCCESS);
        MSIHANDLE v = 0;
        REQUIRE(MsiDatabaseOpenViewA(db, "CREATE TABLE `Patch` (`File_` CHAR(72) NOT NULL PRIMARY KEY `File_`)", &v) ==
                ERROR_SUCCESS);
        REQUIRE(MsiViewExecute(v, 0) == ERROR_SUCCESS);
        MsiCloseHandle(v);
        REQUIRE(MsiDatabaseCommit(db) == ERROR_SUCCESS);
        MsiCloseHandle(db);
    }
    std::wstring wide(path.begin(), path.end());
    IStorage* storage = nullptr;
    REQUIRE(SUCCEEDED(StgOpenStorage(wide.c_str(), nullptr, STGM_READWRITE | STGM_SHARE_EXCLUSIVE, nullptr, 0, &storage)));
    const CLSID patchClass = {0x000C1086, 0x0000, 0x0000, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};
    HRESULT hr = WriteClassStg(storage, patchClass);
    storage->Release();
    REQUIRE(SUCCEEDED(hr));
    return path;
}

// A table that was live and is no more; an installer handle that was open and is closed.
jint closedHandle(Case&, int param)
{
    if (param == 0) {
        jint t = mt::loadAPIs();
        mt::unloadAPIs(t);
        return t;
    }
    MSIHANDLE h = MsiCreateRecord(1);
    MsiCloseHandle(h);
    return asJava(h);
}
jint closedTable(Case& c, int) { return closedHandle(c, 0); }

void closeReturned(Case&, const Result& r) { MsiCloseHandle(static_cast<MSIHANDLE>(r.i())); }

const std::vector<Role> kTableOnly = {Role::Handle};

// Any text as a property name: the installer answers "" or nothing for a name it does not know,
// as it does for these; names too long for an ANSI call are refused.
Row& unknownNames(Row& r, int param, Expect e)
{
    return r.whenLabel("32767 characters", failure()).whenLabel("70000 characters", failure())
        .when(param, Bad::Empty, e).when(param, Bad::Length, e).when(param, Bad::LoneHigh, e)
        .when(param, Bad::LoneLow, e).when(param, Bad::NotInCodePage, e);
}

const std::vector<std::string> kOperationLines = {"%s: %s\n", "%s\n", "%s: %d\n"};

} // namespace

REL_ROWS(installer)
{
    // ---- The table
    for (const char* probe : {"hasWindowsInstaller", "hasWinInet"})
        row(kAgent, kClass, probe, "()Z").failsWithBool(false).base([](Case&) { mt::library(); return Args{}; });

    row(kAgent, kClass, "loadAPIs", "()I")
        .failsWith(0)
        .tolerates({"GetSystemDirectoryA", "LoadLibraryA"}, "WinINet may be absent: the table is made without it")
        .base([](Case&) { mt::library(); return Args{}; })
        .releases([](Case&, const Result& r) { mt::unloadAPIs(r.i()); });

    row(kAgent, kClass, "unloadAPIs", "(I)V")
        .roleList(kTableOnly)
        .failsSilently()
        .closedBy(closedTable)
        .base([](Case&) {
            mt::library();
            jint t = mt::loadAPIs();
            REQUIRE(t != 0);
            return Args{tjvm::I(t)};
        });

    // ---- Handles
    const Expect noProduct = throws("java/io/IOException", "the sweep's product is not installed");
    struct Open { const char* method; std::function<std::string(Case&)> what; };
    const Open opens[] = {
        {"openPackage", [](Case&) { return package(); }},
        {"openDatabase", [](Case&) { return package(); }},
        {"openPatch", [](Case& c) { return patch(c); }},
        {"openProduct", [](Case&) { return std::string(kNoProduct); }},
    };
    for (const Open& o : opens) {
        Row& r = row(kAgent, kClass, o.method, "(ILjava/lang/String;)I")
            .roleList({Role::Handle, Role::Name})
            .failsThrowing("java/io/IOException")
            .closedBy(closedTable)
            .base([what = o.what](Case& c) { return Args{tjvm::I(table(c)), what(c)}; })
            .releases(closeReturned);
        if (std::string(o.method) == "openProduct") r.baselineGives(noProduct);
    }

    row(kAgent, kClass, "close", "(II)I")
        .roleList({Role::Handle, Role::Handle})
        .failsUnless(0)
        .closedBy(closedHandle)
        .base([](Case& c) {
            jint t = table(c);
            MSIHANDLE h = MsiCreateRecord(1);
            REQUIRE(h != 0);
            return Args{tjvm::I(t), tjvm::I(asJava(h))};
        })
        .when(1, Bad::Zero, result(0));   // the installer closes no handle 0, with success

    row(kAgent, kClass, "closeAll", "(I)I")
        .roleList(kTableOnly)
        .failsWith(0)
        .closedBy(closedTable)
        .base([](Case& c) {
            jint t = table(c);
            MsiCreateRecord(1);   // closed by the call
            return Args{tjvm::I(t)};
        })
        .succeedsWhen([](Case&, const Result& r) { return r.i() >= 1 ? "" : "no handle closed"; });

    // ---- Properties
    const Expect undefined = succeeds("a property the package does not define is empty");
    unknownNames(row(kAgent, kClass, "getProperty", "(IILjava/lang/String;)Ljava/lang/String;")
        .roleList({Role::Handle, Role::Handle, Role::Name})
        .failsWithNull()
        .closedBy(closedHandle)
        .base([](Case& c) { return Args{tjvm::I(table(c)), tjvm::I(asJava(database(c))), "CORVANEVALUE"}; })
        .succeedsWhen([](Case&, const Result& r) { return tjvm::utf8(r.l()) == "yes" ? "" : "not the package's value"; }),
        2, failure());   // no row of the Property table matches: null

    unknownNames(row(kAgent, kClass, "getPackageProperty", "(IILjava/lang/String;)Ljava/lang/String;")
        .roleList({Role::Handle, Role::Handle, Role::Name})
        .failsWithNull()
        .closedBy(closedHandle)
        .base([](Case& c) { return Args{tjvm::I(table(c)), tjvm::I(asJava(session(c))), "CORVANEVALUE"}; })
        .succeedsWhen([](Case&, const Result& r) { return tjvm::utf8(r.l()) == "yes" ? "" : "not the package's value"; }),
        2, undefined);

    // A session handle stands for a product's here: no product is installed. A name the
    // product does not have gives null.
    row(kAgent, kClass, "getProductProperty", "(IILjava/lang/String;)Ljava/lang/String;")
        .roleList({Role::Handle, Role::Handle, Role::Name})
        .failsWithNull()
        .closedBy(closedHandle)
        .base([](Case& c) { return Args{tjvm::I(table(c)), tjvm::I(asJava(session(c))), "ProductName"}; });

    row(kAgent, kClass, "getProductInfo", "(ILjava/lang/String;Ljava/lang/String;)Ljava/lang/String;")
        .roleList({Role::Handle, Role::Name, Role::Name})
        .failsWithNull()
        .closedBy(closedTable)
        .base([](Case& c) { return Args{tjvm::I(table(c)), kNoProduct, "ProductName"}; })
        .baselineGives(failure());   // the installer has no such product

    row(kAgent, kClass, "queryProductState", "(ILjava/lang/String;)I")
        .roleList({Role::Handle, Role::Name})
        .failsWith(INSTALLSTATE_INVALIDARG)
        .closedBy(closedTable)
        .base([](Case& c) { return Args{tjvm::I(table(c)), kNoProduct}; })
        .baselineGives(result(INSTALLSTATE_UNKNOWN))
        // A text that is no product code is one the installer does not have.
        .when(1, Bad::Length, result(INSTALLSTATE_INVALIDARG));

    row(kAgent, kClass, "getSummaryInfoProperty", "(III)Ljava/lang/String;")
        .roleList({Role::Handle, Role::Handle, Role::Value})
        .failsWithNull()
        .closedBy(closedHandle)
        .base([](Case& c) { return Args{tjvm::I(table(c)), tjvm::I(asJava(database(c))), tjvm::I(kSubject)}; });

    // ---- Views and records
    row(kAgent, kClass, "openDatabaseView", "(IILjava/lang/String;)I")
        .roleList({Role::Handle, Role::Handle, Role::Name})
        .failsThrowing("java/io/IOException")
        .closedBy(closedHandle)
        .base([](Case& c) {
            return Args{tjvm::I(table(c)), tjvm::I(asJava(database(c))), "SELECT `Property` FROM `Property`"};
        })
        .releases(closeReturned);

    row(kAgent, kClass, "executeView", "(II)Z")
        .roleList({Role::Handle, Role::Handle})
        .failsWithBool(false)
        .closedBy(closedHandle)
        .base([](Case& c) { return Args{tjvm::I(table(c)), tjvm::I(asJava(view(c, false)))}; });

    row(kAgent, kClass, "fetchRecord", "(II)I")
        .roleList({Role::Handle, Role::Handle})
        .failsWith(0)
        .closedBy(closedHandle)
        .base([](Case& c) { return Args{tjvm::I(table(c)), tjvm::I(asJava(view(c, true)))}; })
        .releases(closeReturned);

    row(kAgent, kClass, "closeView", "(II)I")
        .roleList({Role::Handle, Role::Handle})
        .failsUnless(0)
        .closedBy(closedHandle)
        .base([](Case& c) { return Args{tjvm::I(table(c)), tjvm::I(asJava(view(c, true)))}; });

    row(kAgent, kClass, "databaseApplyTransform", "(IILjava/lang/String;I)I")
        .roleList({Role::Handle, Role::Handle, Role::Name, Role::Value})
        .failsUnless(0)
        .closedBy(closedHandle)
        // Wine makes no transforms: a file that is none is refused, as the sweep's bad ones are.
        .base([](Case& c) { return Args{tjvm::I(table(c)), tjvm::I(asJava(database(c))), c.file("none.mst"), tjvm::I(0)}; })
        .baselineGives(failure());

    row(kAgent, kClass, "getRecordFieldCount", "(II)I")
        .roleList({Role::Handle, Role::Handle})
        .failsWith(-1)
        .closedBy(closedHandle)
        .base([](Case& c) { return Args{tjvm::I(table(c)), tjvm::I(asJava(record(c)))}; })
        .succeedsWhen([](Case&, const Result& r) { return r.i() == 2 ? "" : "not 2 fields"; });

    row(kAgent, kClass, "getRecordString", "(III)Ljava/lang/String;")
        .roleList({Role::Handle, Role::Handle, Role::Offset})
        .failsWithNull()
        .closedBy(closedHandle)
        .base([](Case& c) { return Args{tjvm::I(table(c)), tjvm::I(asJava(record(c))), tjvm::I(1)}; })
        .succeedsWhen([](Case&, const Result& r) { return tjvm::utf8(r.l()) == "text" ? "" : "not the field"; });

    row(kAgent, kClass, "getRecordInteger", "(III)I")
        .roleList({Role::Handle, Role::Handle, Role::Offset})
        .failsThrowing("java/io/IOException")
        .closedBy(closedHandle)
        .base([](Case& c) { return Args{tjvm::I(table(c)), tjvm::I(asJava(record(c))), tjvm::I(2)}; })
        .succeedsWhen([](Case&, const Result& r) { return r.i() == 42 ? "" : "not the field"; });

    // ---- Packages and the URL cache
    row(kAgent, kClass, "isValidPackage", "(ILjava/lang/String;)Z")
        .roleList({Role::Handle, Role::Name})
        .failsWithBool(false)
        .closedBy(closedTable)
        .base([](Case& c) { return Args{tjvm::I(table(c)), package()}; });

    row(kAgent, kClass, "commitToInetCache", "(ILjava/lang/String;Ljava/lang/String;)V")
        .roleList({Role::Handle, Role::Name, Role::Name})
        .failsThrowing("java/io/IOException")
        .closedBy(closedTable)
        .base([](Case& c) {
            return Args{tjvm::I(table(c)), "http://corvane.test/" + c.name() + "/package.msi", c.file("package.msi")};
        })
        // The cache takes any URL text; its entries stay the cache's.
        .when(1, Bad::Empty, skip("the cache refuses or keeps any text as a URL: its answer is the cache's"))
        .when(1, Bad::Length, skip("the cache refuses or keeps any text as a URL: its answer is the cache's"))
        .when(1, Bad::LoneHigh, skip("the cache refuses or keeps any text as a URL: its answer is the cache's"))
        .when(1, Bad::LoneLow, skip("the cache refuses or keeps any text as a URL: its answer is the cache's"))
        .when(1, Bad::NotInCodePage, skip("the cache refuses or keeps any text as a URL: its answer is the cache's"));

    // ---- Messages and settings
    row(kAgent, kClass, "initCallback", "(I)V")
        .roleList(kTableOnly)
        .failsSilently()
        .closedBy(closedTable)
        .base([](Case& c) { return Args{tjvm::I(table(c))}; });

    row(kAgent, kClass, "setUILevelNative", "(III)I")
        .roleList({Role::Handle, Role::Value, Role::Value})
        .failsWith(INSTALLUILEVEL_NOCHANGE)
        .closedBy(closedTable)
        .prints({"couldn't get the MSI major version\n"})
        .base([](Case& c) { return Args{tjvm::I(table(c)), tjvm::I(5), tjvm::I(0)}; });

    row(kAgent, kClass, "resolveInternalUIFlagNative", "(Ljava/lang/String;)I")
        .roleList({Role::Name})
        .failsWith(0)
        .base([](Case&) { mt::library(); return Args{"INSTALLUILEVEL_HIDECANCEL"}; })
        .baselineGives(result(0x20));

    row(kAgent, kClass, "enableLog", "(IILjava/lang/String;I)I")
        .roleList({Role::Handle, Role::Value, Role::Name, Role::Value})
        .failsUnless(0)
        .closedBy(closedTable)
        .base([](Case& c) {
            c.atEnd([] { MsiEnableLogA(0, nullptr, 0); });
            return Args{tjvm::I(table(c)), tjvm::I(INSTALLLOGMODE_ERROR), c.path("install.log"), tjvm::I(0)};
        })
        // No file stops the logging; the log goes to any file the name gives when an install
        // runs, and none runs here.
        .when(2, Bad::Null, result(0))
        .when(2, Bad::Length, skip("the installer opens the log only when an install runs"))
        .when(2, Bad::LoneHigh, skip("the installer opens the log only when an install runs"))
        .when(2, Bad::LoneLow, skip("the installer opens the log only when an install runs"))
        .when(2, Bad::NotInCodePage, skip("the installer opens the log only when an install runs"))
        .when(2, Bad::Empty, skip("the installer opens the log only when an install runs"));

    // ---- Installing operations: refused by the installer (no package, no such product)
    auto operation = [](const char* method, const char* sig, std::vector<Role> roles,
                        std::function<Args(Case&, jint)> args) -> Row& {
        return row(kAgent, kClass, method, sig)
            .roleList(std::move(roles))
            .failsUnless(0)
            .closedBy(closedTable)
            .prints(kOperationLines)
            .base([args](Case& c) { return args(c, table(c)); })
            .baselineGives(failure());
    };
    operation("installProduct", "(ILjava/lang/String;Ljava/lang/String;)I", {Role::Handle, Role::Name, Role::Name},
              [](Case& c, jint t) { return Args{tjvm::I(t), c.file("none.msi"), "REBOOT=ReallySuppress"}; });
    operation("configureProductEx", "(ILjava/lang/String;IILjava/lang/String;)I",
              {Role::Handle, Role::Name, Role::Value, Role::Value, Role::Name},
              [](Case&, jint t) { return Args{tjvm::I(t), kNoProduct, tjvm::I(0), tjvm::I(INSTALLSTATE_LOCAL), ""}; });
    operation("uninstallProduct", "(ILjava/lang/String;)I", {Role::Handle, Role::Name},
              [](Case&, jint t) { return Args{tjvm::I(t), kNoProduct}; });
    operation("applyPatch", "(ILjava/lang/String;Ljava/lang/String;Ljava/lang/String;I)I",
              {Role::Handle, Role::Name, Role::Name, Role::Name, Role::Value},
              [](Case& c, jint t) { return Args{tjvm::I(t), patch(c), c.file("admin.msi"), "", tjvm::I(2)}; });
    operation("repair", "(ILjava/lang/String;I)I", {Role::Handle, Role::Name, Role::Value},
              [](Case&, jint t) { return Args{tjvm::I(t), kNoProduct, tjvm::I(-1)}; })
        .prints({"repair mode: %d\n"});

    // ---- Source lists and queries
    for (const char* method : {"addSource", "addSourceWin9x"})
        row(kAgent, kClass, method, "(ILjava/lang/String;Ljava/lang/String;Z)I")
            .roleList({Role::Handle, Role::Name, Role::Name, Role::Value})
            .failsUnless(0)
            .closedBy(closedTable)
            .prints({"native user: %s\n", "OpenThreadToken Error %u\n", "GetTokenInformation Error %u\n",
                     "LookupAccountSid Error %u\n"})
            .base([](Case& c) { return Args{tjvm::I(table(c)), kNoProduct, c.folder(), tjvm::Z(true)}; })
            .baselineGives(failure());   // the installer has no such product
    for (const char* method : {"sourceListForceResolution", "sourceListForceResolutionWin9x"})
        row(kAgent, kClass, method, "(ILjava/lang/String;Z)I")
            .roleList({Role::Handle, Role::Name, Role::Value})
            .failsUnless(0)
            .closedBy(closedTable)
            .prints({"OpenThreadToken Error %u\n", "GetTokenInformation Error %u\n", "LookupAccountSid Error %u\n"})
            .base([](Case& c) { return Args{tjvm::I(table(c)), kNoProduct, tjvm::Z(true)}; })
            .tolerates({"OpenThreadToken"}, "without a thread token the process's token names the user")
            // Wine's MsiSourceListForceResolutionA does nothing and answers success, for any
            // product: only what the export refuses itself fails.
            .baselineGives(result(0))
            .when(1, Bad::Empty, result(0)).when(1, Bad::Length, result(0)).when(1, Bad::LoneHigh, result(0))
            .when(1, Bad::LoneLow, result(0)).when(1, Bad::NotInCodePage, result(0))
            .whenLabel("32767 characters", failure()).whenLabel("70000 characters", failure());

    row(kAgent, kClass, "isProductInstalled", "(ILjava/lang/String;)Z")
        .roleList({Role::Handle, Role::Name})
        .failsWithBool(false)
        .closedBy(closedTable)
        .base([](Case& c) { return Args{tjvm::I(table(c)), kNoProduct}; })
        .baselineGives(failure());

    row(kAgent, kClass, "enumPatches", "(ILjava/lang/String;I)Ljava/lang/String;")
        .roleList({Role::Handle, Role::Name, Role::Offset})
        .failsWithNull()
        .closedBy(closedTable)
        .base([](Case& c) { return Args{tjvm::I(table(c)), kNoProduct, tjvm::I(0)}; })
        .baselineGives(failure());

    // A package's database read: its property, a view's records, a record's fields; a
    // property read through a table that is not live.
    family("installer sessions")
        .main("MSIControlWin32.getProperty(")
        .main("MSIControlWin32.openDatabaseView(")
        .main("MSIControlWin32.fetchRecord(")
        .main("MSIControlWin32.getRecordString(")
        .main("MSIControlWin32.getRecordInteger(")
        .main("MSIControlWin32.getSummaryInfoProperty(")
        .failing("MSIControlWin32.getProperty(", "arg 1 (handle) closed");
    // An install refused, a product that is not there, the user interface level; an install
    // of a package named by a null.
    family("installer operations")
        .main("MSIControlWin32.installProduct(")
        .main("MSIControlWin32.queryProductState(")
        .main("MSIControlWin32.isProductInstalled(")
        .main("MSIControlWin32.setUILevelNative(")
        .main("MSIControlWin32.addSource(")
        .failing("MSIControlWin32.installProduct(", "arg 2 (name) null");
}
