// Handles, properties, summary information, views and records, packages and the URL cache,
// against Wine's real msi and WinINet: a package wixl built (one registry value, one file; not
// installed here), databases and a patch this test makes with the installer's own API.
// Wine cannot make transforms: databaseApplyTransform succeeds only through a table stand-in.
#include <windows.h>
#include <msi.h>
#include <msiquery.h>
#include <wininet.h>

#include <string>
#include <vector>

#include "InstallerTest.h"
#include "capture.h"
#include "check.h"
#include "programs.h"
#include "tempdir.h"

using namespace mt;

namespace {

// The same macro value is compared with the ProductCode read from the database and with the one
// read from an install session, so both tests expect the identical string.
const char kProductCode[] = REGISTRY_PRODUCT;

std::string package() { return tst::binPath("sessions_registry.msi"); }

// A folder of this case, removed when the test program ends.
struct Folders {
    std::vector<std::string> made;
    // This runs at static destruction, after the tests have returned, so a case may still have a
    // file of its folder open while it finishes. Cases therefore do no removal of their own.
    ~Folders() { for (auto& f : made) tst::removeTree(f); }
} g_folders;

// The returned path ends in a backslash, so callers append a bare file name. The unique name keeps
// two cases from sharing files, and the path is recorded for removal at the end of the program.
std::string caseFolder()
{
    std::string path = tst::tempFolderA() + tst::uniqueName("msi") + "\\";
    tst::freshFolder(path);
    g_folders.made.push_back(path);
    return path;
}

// A database made with the installer's API: statements run in turn, each with its parameters
// ("\x02" for a null field, "#n" for the integer n).
struct Statement {
    std::string sql;
    std::vector<std::string> parameters;
};
// Stops at the first statement that fails and returns false. The PMSIHANDLE destructors close
// every handle on each way out, so after a return the file can be opened again, even exclusively
// as the patch test does.
bool makeDatabase(const std::string& path, const std::vector<Statement>& statements)
{
    PMSIHANDLE db;
    if (MsiOpenDatabaseA(path.c_str(), MSIDBOPEN_CREATE, &db) != ERROR_SUCCESS) return false;
    for (const Statement& s : statements) {
        // Declared inside the loop, so both handles are closed before the next statement and
        // before the commit. Without parameters the record stays 0, which MsiViewExecute takes as
        // a statement that has none.
        PMSIHANDLE view, record;
        if (MsiDatabaseOpenViewA(db, s.sql.c_str(), &view) != ERROR_SUCCESS) return false;
        if (!s.parameters.empty()) {
            record = MsiCreateRecord(static_cast<UINT>(s.parameters.size()));
            for (size_t i = 0; i < s.parameters.size(); ++i) {
                const std::string& p = s.parameters[i];
                // Record fields count from 1, so parameter 0 goes to field 1 and fills the first
                // question mark of the statement.
                UINT fieldNumber = static_cast<UINT>(i + 1);
                // Fields of a new record are null, so leaving this one unset is enough to insert a
                // null.
                if (p == "\x02") continue;
                // "#-5" passes "-5" to stoi and stores the integer -5. A lone "#" is stored as
                // text because of the size check, but longer text that begins with "#" cannot be
                // passed: stoi throws when no number follows.
                if (p.size() > 1 && p[0] == '#') MsiRecordSetInteger(record, fieldNumber, std::stoi(p.substr(1)));
                else MsiRecordSetStringA(record, fieldNumber, p.c_str());
            }
        }
        if (MsiViewExecute(view, record) != ERROR_SUCCESS) return false;
        MsiViewClose(view);
    }
    // The database was opened for transacted writing, so nothing of the statements reaches the
    // file until this commit succeeds.
    return MsiDatabaseCommit(db) == ERROR_SUCCESS;
}

// Two lengths on either side of a buffer boundary: 255 characters and their terminator fill 256
// bytes exactly, while 256 characters need one byte more.
const std::string k255(255, 'a');
const std::string k256(256, 'b');
// 10,000 times U+00E9: one byte each in code page 1252 (in the database), two in UTF-8 (Java's).
const std::string k10000Ansi(10000, '\xe9');
// The expected Java side of k10000Ansi: 10,000 characters but 20,000 bytes. A loop is needed
// because the counted string constructor repeats a single char, not a two-byte sequence.
std::string k10000()
{
    std::string s;
    for (int i = 0; i < 10000; ++i) s += "\xc3\xa9";
    return s;
}

// Fields of every kind a record can hold.
std::string makeFieldsDatabase()
{
    std::string path = caseFolder() + "fields.msi";
    // Rows 3 and 4 each leave out one column, which makes that field null: the number in row 3,
    // the text in row 4. Ids rise in insertion order, so a query ordered by Id returns the rows as
    // written here. The records test relies on that order and on these values.
    REQUIRE(makeDatabase(path, {
        {"CREATE TABLE `Fields` (`Id` SHORT NOT NULL, `Text` LONGCHAR, `Number` LONG PRIMARY KEY `Id`)", {}},
        {"INSERT INTO `Fields` (`Id`, `Text`, `Number`) VALUES (?, ?, ?)", {"#1", k255, "#7"}},
        {"INSERT INTO `Fields` (`Id`, `Text`, `Number`) VALUES (?, ?, ?)", {"#2", k256, "#-5"}},
        {"INSERT INTO `Fields` (`Id`, `Text`) VALUES (?, ?)", {"#3", k10000Ansi}},
        {"INSERT INTO `Fields` (`Id`, `Number`) VALUES (?, ?)", {"#4", "#2147483647"}},
    }));
    return path;
}

// A failed open gives 0 and leaves a Java exception, so callers look at thrown() as well as at the
// handle.
jint openDatabase(jint table, const tjvm::Arg& path)
{
    return call("openDatabase", "(ILjava/lang/String;)I", {tjvm::I(table), path}).i;
}
jint close(jint table, jint handle) { return call("close", "(II)I", {tjvm::I(table), tjvm::I(handle)}).i; }
// A Java null comes out as the text "<null>", which lets a table of expected strings tell it from
// an empty string.
std::string getProperty(jint table, jint db, const tjvm::Arg& name)
{
    return text(call("getProperty", "(IILjava/lang/String;)Ljava/lang/String;", {tjvm::I(table), tjvm::I(db), name}));
}
std::string recordString(jint table, jint record, jint fieldNumber)
{
    return text(call("getRecordString", "(III)Ljava/lang/String;", {tjvm::I(table), tjvm::I(record), tjvm::I(fieldNumber)}));
}
// The returned number alone cannot show a null or a failed read, as 0 is also a valid value.
// Callers must check thrown() after each call, before the next call that may throw.
jint recordInteger(jint table, jint record, jint fieldNumber)
{
    return call("getRecordInteger", "(III)I", {tjvm::I(table), tjvm::I(record), tjvm::I(fieldNumber)}).i;
}

} // namespace

TEST(package_properties_come_from_its_property_table)
{
    Table table;
    REQUIRE(table);
    jint db = openDatabase(table.get(), package());
    // Checked before the handle, so a failed open reports the exception text and not just a zero
    // handle.
    REQUIRE_EQ(thrown(), std::string("<none>"));
    REQUIRE(db != 0);
    struct Row { const char* name; const char* value; };
    // The first four rows exist in the package. The others must give a Java null without an
    // exception, and that includes the empty name, for which the table has no row.
    const Row rows[] = {
        {"ProductCode", kProductCode},
        {"Manufacturer", "Corvane Test"},
        {"ProductVersion", "1.2.3"},
        {"CORVANEVALUE", "yes"},
        {"NoSuchProperty", "<null>"},
        {"", "<null>"},
        // A name is a name, never part of the query.
        {"x' OR 'a'='a", "<null>"},
        {"ProductCode` OR `Property` <> '", "<null>"},
    };
    for (const Row& row : rows) {
        SCOPED_INFO(row.name);
        CHECK_EQ(getProperty(table.get(), db, row.name), std::string(row.value));
    }
    CHECK_EQ(close(table.get(), db), 0);
    // The second close must answer ERROR_INVALID_HANDLE, which proves that the first one really
    // released the handle. The property read after it then gives null instead of raising an error.
    CHECK_EQ(close(table.get(), db), static_cast<jint>(ERROR_INVALID_HANDLE));
    CHECK_EQ(getProperty(table.get(), db, "ProductCode"), std::string("<null>"));
}

TEST(property_names_with_quotes_and_long_values)
{
    std::string path = caseFolder() + "quoted.msi";
    std::string longValue(10000, 'v');
    REQUIRE(makeDatabase(path, {
        {"CREATE TABLE `Property` (`Property` CHAR(72) NOT NULL, `Value` LONGCHAR NOT NULL LOCALIZABLE "
         "PRIMARY KEY `Property`)", {}},
        {"INSERT INTO `Property` (`Property`, `Value`) VALUES (?, ?)", {"It's", "quoted"}},
        {"INSERT INTO `Property` (`Property`, `Value`) VALUES (?, ?)", {"Plain", "plain"}},
        {"INSERT INTO `Property` (`Property`, `Value`) VALUES (?, ?)", {"Long", longValue}},
    }));
    Table table;
    REQUIRE(table);
    jint db = openDatabase(table.get(), path);
    REQUIRE(db != 0);
    // Pasted into a quoted literal, this name would end the literal after "It" and break the
    // query, so finding its value shows that the quote is handled as data.
    CHECK_EQ(getProperty(table.get(), db, "It's"), std::string("quoted"));
    CHECK_EQ(getProperty(table.get(), db, "Plain"), std::string("plain"));
    // The value must come back whole; a fixed buffer smaller than 10,001 bytes would cut it or
    // fail.
    CHECK_EQ(getProperty(table.get(), db, "Long"), longValue);
    CHECK_EQ(getProperty(table.get(), db, "Plain' OR '1'='1"), std::string("<null>"));
    // Differs from the stored "It's" only in the case of its first letter, so a null here shows
    // that the lookup is case-sensitive.
    CHECK_EQ(getProperty(table.get(), db, "it's"), std::string("<null>"));
    CHECK_EQ(close(table.get(), db), 0);
}

TEST(summary_information_gives_text_properties_only)
{
    Table table;
    REQUIRE(table);
    jint db = openDatabase(table.get(), package());
    REQUIRE(db != 0);
    struct Row { jint id; const char* value; };
    // The table mixes properties stored as text, properties the package stores as another type,
    // and ids that give nothing. The last two groups look the same to the caller: null, with no
    // number or date turned into text.
    const Row rows[] = {
        {2, "Installation Database"}, {3, "Corvane test package"}, {4, "Corvane Test"}, {5, "corvane,test"},
        {6, "One value, one file"}, {7, "Intel;1033"},
        // Numbers and dates are not text.
        {1, "<null>"}, {12, "<null>"}, {13, "<null>"}, {14, "<null>"}, {15, "<null>"}, {19, "<null>"},
        {99, "<null>"}, {-1, "<null>"},
    };
    for (const Row& row : rows) {
        SCOPED_INFO("property " + std::to_string(row.id));
        CHECK_EQ(text(call("getSummaryInfoProperty", "(III)Ljava/lang/String;",
                           {tjvm::I(table.get()), tjvm::I(db), tjvm::I(row.id)})),
                 std::string(row.value));
    }
    // The revision number: the package code, a GUID.
    std::string revision = text(call("getSummaryInfoProperty", "(III)Ljava/lang/String;",
                                     {tjvm::I(table.get()), tjvm::I(db), tjvm::I(9)}));
    // A GUID in braces is 32 hexadecimal digits, 4 hyphens and 2 braces: 38 characters. Its digits
    // are not compared, only its shape.
    CHECK_EQ(revision.size(), 38u);
    CHECK_EQ(revision.substr(0, 1), std::string("{"));
    CHECK_EQ(close(table.get(), db), 0);
    // The database handle stayed open until now; a closed one has no summary.
    CHECK_EQ(text(call("getSummaryInfoProperty", "(III)Ljava/lang/String;", {tjvm::I(table.get()), tjvm::I(db), tjvm::I(3)})),
             std::string("<null>"));
}

TEST(install_sessions_of_a_package)
{
    Table table;
    REQUIRE(table);
    jint install = call("openPackage", "(ILjava/lang/String;)I", {tjvm::I(table.get()), package()}).i;
    REQUIRE_EQ(thrown(), std::string("<none>"));
    REQUIRE(install != 0);
    struct Row { const char* name; const char* value; };
    // Unlike the database lookup, which gives null for a name it does not find, a live session
    // gives an empty string for an undefined property.
    const Row rows[] = {
        {"ProductName", "Corvane Test Registry"},
        {"ProductCode", kProductCode},
        {"CORVANEVALUE", "yes"},
        {"NoSuchProperty", ""},   // undefined: empty, as the installer has it
    };
    for (const Row& row : rows) {
        SCOPED_INFO(row.name);
        CHECK_EQ(text(call("getPackageProperty", "(IILjava/lang/String;)Ljava/lang/String;",
                           {tjvm::I(table.get()), tjvm::I(install), row.name})),
                 std::string(row.value));
    }
    CHECK_EQ(close(table.get(), install), 0);
    // Null now means that the session is gone. Together with the empty string above, this keeps an
    // undefined property apart from a dead handle.
    CHECK_EQ(text(call("getPackageProperty", "(IILjava/lang/String;)Ljava/lang/String;",
                       {tjvm::I(table.get()), tjvm::I(install), "ProductName"})),
             std::string("<null>"));
}

TEST(opening_what_is_not_there_raises_the_installers_code)
{
    Table table;
    REQUIRE(table);
    std::string folder = caseFolder();
    // This local string hides the helper function text() for the rest of the case, so results that
    // need the helper cannot be converted here without renaming it.
    std::string text = folder + "not-a-package.msi";
    REQUIRE(tst::writeFile(text, "plain text, no storage\r\n"));
    std::string missing = folder + "missing.msi";
    struct Row { const char* method; std::string arg; const char* message; };
    // The number at the end of each message is the installer's return code in decimal. A braced
    // code in the right form that is not installed gives 1605, an unknown product, while a
    // malformed one gives 87, an invalid parameter. Patches are opened through the database call,
    // so their message names MsiOpenDatabase.
    const Row rows[] = {
        // Wine's codes (Windows answers 1619 for the packages, 110 for the databases).
        {"openPackage", missing, "MsiOpenPackage error: 2"},
        {"openPackage", text, "MsiOpenPackage error: 1627"},
        {"openDatabase", missing, "MsiOpenDatabase error: 1627"},
        {"openDatabase", text, "MsiOpenDatabase error: 1627"},
        {"openPatch", missing, "MsiOpenDatabase error: 1627"},
        {"openProduct", "{C0A7E5E1-5E55-4A11-9B00-00000000DEAD}", "MsiOpenProduct error: 1605"},
        {"openProduct", "not a code", "MsiOpenProduct error: 87"},
    };
    for (const Row& row : rows) {
        SCOPED_INFO(std::string(row.method) + " " + row.arg);
        // Both halves of the contract are checked: the method returns 0 and it also raises the
        // exception, whose text carries the code.
        CHECK_EQ(call(row.method, "(ILjava/lang/String;)I", {tjvm::I(table.get()), row.arg}).i, 0);
        CHECK_EQ(thrown(), std::string("java/io/IOException: ") + row.message);
    }
}

TEST(records_of_every_length_and_kind)
{
    std::string path = makeFieldsDatabase();
    Table table;
    REQUIRE(table);
    jint t = table.get();
    jint db = openDatabase(t, path);
    REQUIRE(db != 0);
    jint view = call("openDatabaseView", "(IILjava/lang/String;)I",
                     {tjvm::I(t), tjvm::I(db), "SELECT `Id`, `Text`, `Number` FROM `Fields` ORDER BY `Id`"}).i;
    REQUIRE_EQ(thrown(), std::string("<none>"));
    REQUIRE(view != 0);
    // A view yields rows only after it has been executed, so this has to come before the first
    // fetch.
    REQUIRE(call("executeView", "(II)Z", {tjvm::I(t), tjvm::I(view)}).z == JNI_TRUE);
    struct Row { const char* what; std::string text; const char* number; bool numberIsNull; jint value; };
    // One entry for each row of the Fields table, in Id order, since each pass fetches the next
    // record. The texts are in UTF-8, as Java hands them back, so row 3 is compared with k10000()
    // and not with the single-byte form that was stored.
    const Row rows[] = {
        {"255 characters", k255, "7", false, 7},
        {"256 characters", k256, "-5", false, -5},
        {"10,000 characters", k10000(), "<null>", true, 0},
        {"a null text", "<null>", "2147483647", false, 2147483647},
    };
    for (const Row& row : rows) {
        SCOPED_INFO(row.what);
        jint record = call("fetchRecord", "(II)I", {tjvm::I(t), tjvm::I(view)}).i;
        REQUIRE(record != 0);
        // The count is that of the selected columns, so it stays 3 in the rows where one of them
        // is null.
        CHECK_EQ(call("getRecordFieldCount", "(II)I", {tjvm::I(t), tjvm::I(record)}).i, 3);
        CHECK_EQ(recordString(t, record, 2), row.text);
        CHECK_EQ(recordString(t, record, 3), std::string(row.number));
        jint value = recordInteger(t, record, 3);
        // A null number has no int to stand for it, so the integer read raises an exception naming
        // the field, while the string read of the same field simply gives "<null>".
        if (row.numberIsNull) {
            CHECK_EQ(thrown(), std::string("java/io/IOException: MsiRecordGetInteger failed, field=3"));
        } else {
            CHECK_EQ(thrown(), std::string("<none>"));
            // 2147483647, the largest int, is a real value and must pass through without being
            // taken for a null.
            CHECK_EQ(value, row.value);
        }
        // Text is not an integer (nor is a null text); a field past the last is null.
        recordInteger(t, record, 2);
        CHECK_EQ(thrown(), std::string("java/io/IOException: MsiRecordGetInteger failed, field=2"));
        CHECK_EQ(recordString(t, record, 9), std::string("<null>"));
        CHECK_EQ(close(t, record), 0);
    }
    // After the last row (Wine starts over at the call after that).
    CHECK_EQ(call("fetchRecord", "(II)I", {tjvm::I(t), tjvm::I(view)}).i, 0);
    // closeView ends the execution of the query but leaves its handle open, which is why the
    // handle still needs a close of its own. That one must also return 0.
    CHECK_EQ(call("closeView", "(II)I", {tjvm::I(t), tjvm::I(view)}).i, 0);
    CHECK_EQ(close(t, view), 0);
    CHECK_EQ(close(t, db), 0);
}

TEST(closed_and_foreign_handles_fail_quietly)
{
    Table table;
    REQUIRE(table);
    jint t = table.get();
    // No handle at all, a number this case was never given, and -1, which becomes 0xFFFFFFFF as an
    // unsigned handle. Each method has its own way to report them: false, 0, -1, null, an error
    // code or an exception.
    for (jint bad : {0, 77777, -1}) {
        SCOPED_INFO("handle " + std::to_string(bad));
        CHECK(call("executeView", "(II)Z", {tjvm::I(t), tjvm::I(bad)}).z == JNI_FALSE);
        CHECK_EQ(call("fetchRecord", "(II)I", {tjvm::I(t), tjvm::I(bad)}).i, 0);
        CHECK_EQ(call("closeView", "(II)I", {tjvm::I(t), tjvm::I(bad)}).i, static_cast<jint>(ERROR_INVALID_HANDLE));
        CHECK_EQ(call("getRecordFieldCount", "(II)I", {tjvm::I(t), tjvm::I(bad)}).i, -1);
        CHECK_EQ(recordString(t, bad, 1), std::string("<null>"));
        recordInteger(t, bad, 1);
        CHECK_EQ(thrown(), std::string("java/io/IOException: MsiRecordGetInteger failed, field=1"));
        CHECK_EQ(getProperty(t, bad, "ProductCode"), std::string("<null>"));
        CHECK_EQ(text(call("getPackageProperty", "(IILjava/lang/String;)Ljava/lang/String;", {tjvm::I(t), tjvm::I(bad), "P"})),
                 std::string("<null>"));
        CHECK_EQ(text(call("getSummaryInfoProperty", "(III)Ljava/lang/String;", {tjvm::I(t), tjvm::I(bad), tjvm::I(3)})),
                 std::string("<null>"));
        call("openDatabaseView", "(IILjava/lang/String;)I", {tjvm::I(t), tjvm::I(bad), "SELECT * FROM `Property`"});
        // 6 is ERROR_INVALID_HANDLE. Opening a view raises it as an exception, unlike fetchRecord,
        // which returns 0 for the same handle without a code.
        CHECK_EQ(thrown(), std::string("java/io/IOException: MsiDatabaseOpenView error: 6"));
        // Closing no handle (0) is no failure.
        CHECK_EQ(close(t, bad), bad == 0 ? 0 : static_cast<jint>(ERROR_INVALID_HANDLE));
    }
}

TEST(a_query_the_installer_cannot_read_raises_its_code)
{
    Table table;
    REQUIRE(table);
    jint db = openDatabase(table.get(), package());
    REQUIRE(db != 0);
    struct Row { const char* query; const char* message; };
    // The first query is malformed; the second is well formed but names a table the package lacks.
    // Both give 1615, bad query syntax, and both fail when the view is opened, before anything is
    // executed.
    for (const Row& row : {Row{"SELECT FROM WHERE", "MsiDatabaseOpenView error: 1615"},
                           Row{"SELECT * FROM `NoSuchTable`", "MsiDatabaseOpenView error: 1615"}}) {
        SCOPED_INFO(row.query);
        CHECK_EQ(call("openDatabaseView", "(IILjava/lang/String;)I", {tjvm::I(table.get()), tjvm::I(db), row.query}).i, 0);
        CHECK_EQ(thrown(), std::string("java/io/IOException: ") + row.message);
    }
    CHECK_EQ(close(table.get(), db), 0);
}

TEST(close_all_reports_the_handles_that_were_open)
{
    Table table;
    REQUIRE(table);
    // Opening one package twice gives two separate handles, and each counts.
    jint first = openDatabase(table.get(), package());
    jint second = openDatabase(table.get(), package());
    REQUIRE(first != 0 && second != 0);
    // The exact 2 holds only if no counted handle is left from an earlier case, so cases that open
    // handles have to close them.
    CHECK_EQ(call("closeAll", "(I)I", {tjvm::I(table.get())}).i, 2);
    CHECK_EQ(close(table.get(), first), static_cast<jint>(ERROR_INVALID_HANDLE));
    // A second call finds nothing open and reports 0, so it can be repeated.
    CHECK_EQ(call("closeAll", "(I)I", {tjvm::I(table.get())}).i, 0);
}

namespace {

struct TransformCall {
    MSIHANDLE db;
    std::string path;
    int conditions;
};
std::vector<TransformCall> g_transforms;
// The signature and WINAPI convention must match the real function, since it is called through the
// table's pointer. It receives no context argument, so what it saw goes into the global list. A
// null path is recorded as "(null)" because building a string from a null pointer is undefined.
UINT WINAPI fakeApplyTransform(MSIHANDLE db, LPCSTR path, int conditions)
{
    g_transforms.push_back({db, path ? path : "(null)", conditions});
    return ERROR_SUCCESS;
}

} // namespace

TEST(transforms_are_applied_with_javas_error_conditions)
{
    Table table;
    REQUIRE(table);
    jint db = openDatabase(table.get(), package());
    REQUIRE(db != 0);
    std::string missing = caseFolder() + "missing.mst";
    const char* sig = "(IILjava/lang/String;I)I";
    // Wine's answers: a missing file and a database that is no transform.
    CHECK_EQ(call("databaseApplyTransform", sig, {tjvm::I(table.get()), tjvm::I(db), missing, tjvm::I(0)}).i, 1627);
    // The package exists and is a valid database, so this reaches a different failure from the
    // missing file, though the code is the same.
    CHECK_EQ(call("databaseApplyTransform", sig, {tjvm::I(table.get()), tjvm::I(db), package(), tjvm::I(0)}).i, 1627);
    // Wine cannot make a transform: what the installer gets, through a stand-in.
    table.set(kDatabaseApplyTransform, fakeApplyTransform);
    g_transforms.clear();
    CHECK_EQ(call("databaseApplyTransform", sig, {tjvm::I(table.get()), tjvm::I(db), "C:\\t\\lang.mst", tjvm::I(0x3F)}).i, 0);
    REQUIRE_EQ(g_transforms.size(), 1u);
    CHECK_EQ(g_transforms[0].db, static_cast<MSIHANDLE>(db));
    CHECK_EQ(g_transforms[0].path, std::string("C:\\t\\lang.mst"));
    CHECK_EQ(g_transforms[0].conditions, 0x3F);
    CHECK_EQ(close(table.get(), db), 0);
}

TEST(patches_open_as_patch_files)
{
    std::string path = caseFolder() + "fixture.msp";
    // makeDatabase has closed its handles when it returns, which the exclusive open below depends
    // on.
    REQUIRE(makeDatabase(path, {{"CREATE TABLE `Patch` (`File_` CHAR(72) NOT NULL PRIMARY KEY `File_`)", {}}}));
    {
        // A patch is a complete database with the patch storage class (a bare storage crashes Wine).
        std::wstring wide(path.begin(), path.end());
        IStorage* storage = nullptr;
        // Opened in direct mode, without STGM_TRANSACTED, so the class written below needs no
        // commit on the storage.
        REQUIRE(SUCCEEDED(StgOpenStorage(wide.c_str(), nullptr, STGM_READWRITE | STGM_SHARE_EXCLUSIVE, nullptr, 0, &storage)));
        const CLSID patchClass = {0x000C1086, 0x0000, 0x0000, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};
        HRESULT hr = WriteClassStg(storage, patchClass);
        // Released before the result is checked, so a failed check cannot leave the storage open.
        // The exclusive lock also has to be gone before openPatch reads the file.
        storage->Release();
        REQUIRE(SUCCEEDED(hr));
    }
    Table table;
    REQUIRE(table);
    jint patch = call("openPatch", "(ILjava/lang/String;)I", {tjvm::I(table.get()), path}).i;
    CHECK_EQ(thrown(), std::string("<none>"));
    CHECK(patch != 0);
    CHECK_EQ(close(table.get(), patch), 0);
}

TEST(package_verification)
{
    Table table;
    REQUIRE(table);
    std::string folder = caseFolder();
    std::string plain = folder + "plain.msi";
    REQUIRE(tst::writeFile(plain, "not a package"));
    struct Row { std::string path; bool valid; };
    // One good package and three ways to fail: a file with other content, a file that does not
    // exist and an empty path. All three give plain false.
    const Row rows[] = {{package(), true}, {plain, false}, {folder + "missing.msi", false}, {"", false}};
    for (const Row& row : rows) {
        SCOPED_INFO(row.path);
        CHECK_EQ(call("isValidPackage", "(ILjava/lang/String;)Z", {tjvm::I(table.get()), row.path}).z == JNI_TRUE, row.valid);
    }
}

namespace {

// ---- The URL cache

std::string cachedFile(const std::string& url)
{
    DWORD size = 0;
    GetUrlCacheEntryInfoA(url.c_str(), nullptr, &size);
    if (size == 0) return "<none>";
    std::vector<char> buffer(size);
    auto* info = reinterpret_cast<INTERNET_CACHE_ENTRY_INFOA*>(buffer.data());
    if (!GetUrlCacheEntryInfoA(url.c_str(), info, &size)) return "<none>";
    return info->lpszLocalFileName ? info->lpszLocalFileName : "<none>";
}

// The cache entry of a case, removed when it goes.
struct CacheEntry {
    std::string url = "http://corvane.test/" + tst::uniqueName("cache") + "/package.msi";
    ~CacheEntry() { DeleteUrlCacheEntryA(url.c_str()); }
};

using CreateUrlCacheEntryFn = BOOL (WINAPI*)(LPCSTR, DWORD, LPCSTR, LPSTR, DWORD);
// Must be set before recordingCreate is put into the table, because recordingCreate calls through
// it without a check.
CreateUrlCacheEntryFn g_realCreate = nullptr;
std::vector<std::string> g_reserved;
BOOL WINAPI recordingCreate(LPCSTR url, DWORD size, LPCSTR extension, LPSTR file, DWORD reserved)
{
    BOOL ok = g_realCreate(url, size, extension, file, reserved);
    // The real function writes the reserved file's name into this buffer, so it can be read only
    // after the call, and only when the call succeeded.
    if (ok) g_reserved.push_back(file);
    return ok;
}
DWORD g_commitError = 0;
BOOL WINAPI failingCommit(LPCSTR, LPCSTR, FILETIME, FILETIME, DWORD, LPBYTE, DWORD, LPCSTR, LPCSTR)
{
    // Set just before returning, so the caller finds exactly this code in GetLastError. A value of
    // 0 plays a failure that gives no reason.
    SetLastError(g_commitError);
    return FALSE;
}
DWORD g_createError = 0;
BOOL WINAPI failingCreate(LPCSTR, DWORD, LPCSTR, LPSTR, DWORD)
{
    SetLastError(g_createError);
    return FALSE;
}
// A clean-up that succeeds and clears the thread's last error, as a system may.
BOOL WINAPI deleteAndClear(LPCSTR path)
{
    // Only the agent's import is redirected, so this call reaches the real DeleteFileA and does
    // not come back here. Code that read the last error after this clean-up would get 0 in place
    // of the reason for its failure.
    BOOL ok = DeleteFileA(path);
    SetLastError(ERROR_SUCCESS);
    return ok;
}

// The method returns nothing, so its outcome shows only in thrown() and in the cache itself.
void commit(jint table, const tjvm::Arg& url, const tjvm::Arg& local)
{
    call("commitToInetCache", "(ILjava/lang/String;Ljava/lang/String;)V", {tjvm::I(table), url, local});
}

} // namespace

TEST(a_package_is_committed_to_the_url_cache)
{
    Table table;
    REQUIRE(table);
    std::string local = caseFolder() + "package.msi";
    REQUIRE(tst::writeFile(local, "cached package bytes"));
    CacheEntry entry;
    commit(table.get(), entry.url, local);
    CHECK_EQ(thrown(), std::string("<none>"));
    std::string file = cachedFile(entry.url);
    REQUIRE(file != "<none>");
    // Compares the content found through the cache entry, not through the local file, so it shows
    // that the bytes were really copied.
    CHECK_EQ(tst::readFile(file), std::string("cached package bytes"));
    // The cached file must keep the extension. The length check comes first because substr with a
    // start beyond the end of a shorter name would throw.
    CHECK(file.size() > 4 && lstrcmpiA(file.substr(file.size() - 4).c_str(), ".msi") == 0);
}

TEST(a_failed_step_of_the_commit_is_reported_with_its_own_error)
{
    Table table;
    REQUIRE(table);
    std::string local = caseFolder() + "package.msi";
    REQUIRE(tst::writeFile(local, "bytes"));
    // Read before the next line replaces the pointer; afterwards the table would give back
    // recordingCreate, which would then call itself without end.
    g_realCreate = reinterpret_cast<CreateUrlCacheEntryFn>(field(table.get(), kCreateUrlCacheEntry));
    table.set(kCreateUrlCacheEntry, recordingCreate);
    tst::ImportHook cleanup(agent(), "kernel32.dll", "DeleteFileA", reinterpret_cast<void*>(deleteAndClear));
    REQUIRE(cleanup.active());
    {
        SCOPED_INFO("the local file is missing: the copy's error, the reserved file removed");
        CacheEntry entry;
        g_reserved.clear();
        // The create step succeeds and reserves a file, then copying the missing source fails with
        // 2, file not found. The one name in g_reserved is that reserved file, and it must be gone
        // from the disk afterwards.
        commit(table.get(), entry.url, local + ".missing");
        CHECK_EQ(thrown(), std::string("java/io/IOException: commit to cache error: 2"));
        REQUIRE_EQ(g_reserved.size(), 1u);
        CHECK(!tst::exists(g_reserved[0]));
        CHECK_EQ(cachedFile(entry.url), std::string("<none>"));
    }
    void* realCommit = field(table.get(), kCommitUrlCacheEntry);
    table.set(kCommitUrlCacheEntry, failingCommit);
    struct Row { DWORD error; const char* message; };
    // ERROR_DISK_FULL is 112 and must be reported as it is. With an error of 0 the message says
    // 31, ERROR_GEN_FAILURE, so it never reads as an error of 0.
    for (const Row& row : {Row{ERROR_DISK_FULL, "commit to cache error: 112"}, Row{0, "commit to cache error: 31"}}) {
        SCOPED_INFO(row.message);
        CacheEntry entry;
        g_reserved.clear();
        g_commitError = row.error;
        commit(table.get(), entry.url, local);
        // The commit's own error, taken before the clean-up; a failure without one still fails.
        CHECK_EQ(thrown(), std::string("java/io/IOException: ") + row.message);
        // Exactly one name proves that this pass got beyond the create step; without it, the check
        // that the file is gone would have nothing to look at.
        REQUIRE_EQ(g_reserved.size(), 1u);
        CHECK(!tst::exists(g_reserved[0]));
    }
    // The real commit goes back first, so in the remaining rows only the create step fails.
    setField(table.get(), kCommitUrlCacheEntry, realCommit);
    // This also takes recordingCreate out of the table. Nothing is reserved from here on, so these
    // rows check only the message: 87 is passed on, and 0 again becomes 31.
    table.set(kCreateUrlCacheEntry, failingCreate);
    for (const Row& row : {Row{ERROR_INVALID_PARAMETER, "commit to cache error: 87"}, Row{0, "commit to cache error: 31"}}) {
        SCOPED_INFO(row.message);
        g_createError = row.error;
        CacheEntry entry;
        commit(table.get(), entry.url, local);
        CHECK_EQ(thrown(), std::string("java/io/IOException: ") + row.message);
    }
}
