// Tests of bootrename.exe, run with a command line in a folder of the case's own: the exit code,
// the exact bytes of "rename.log", the files moved or deleted and whether the script is left.
// A few cases run the script runner in-process instead, to make system calls fail.
#include <string>
#include <vector>

#include "RenameScript.h"
#include "ToolTest.h"
#include "intercept.h"

using namespace tooltest;

namespace {

const DWORD kStopped = 0xFFFFFFFF;   // exit code -1
const char kDir[] = "<dir>";         // a folder instead of file content

// A file of the case folder: its content, a folder (kDir), or absent (nullptr).
struct FileSpec {
    const char* name;
    const char* content;
};

struct Row {
    const char* name;
    std::vector<FileSpec> before;
    std::string script;       // %D% stands for the case folder
    std::string args;         // the command line after the program name; %S% is the script's path
    DWORD exitCode;
    std::string log;          // what follows the command line in the log
    std::vector<FileSpec> after;
    bool scriptKept;
    const char* scriptName = "script.txt";
};

class Case {
public:
    explicit Case(const char* scriptName = "script.txt")
        : dirA_(narrow(dir_.path())), script_(dirA_ + "\\" + scriptName) {}

    std::string sub(std::string s) const
    {
        s = replaceAll<std::string>(s, "%S%", script_);
        return replaceAll<std::string>(s, "%D%", dirA_);
    }
    std::wstring path(const char* name) const { return dir_ / widen(name); }
    const std::wstring& dir() const { return dir_.path(); }
    std::wstring script() const { return widen(script_); }

    void make(const std::vector<FileSpec>& files) const
    {
        for (const FileSpec& f : files) {
            if (f.content == kDir) REQUIRE(CreateDirectoryW(path(f.name).c_str(), nullptr));
            else if (f.content) REQUIRE(tst::writeFile(path(f.name), f.content));
        }
    }
    void check(const std::vector<FileSpec>& files) const
    {
        for (const FileSpec& f : files) {
            SCOPED_INFO(f.name);
            if (f.content == kDir) {
                DWORD attributes = GetFileAttributesW(path(f.name).c_str());
                CHECK(attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY));
            } else {
                CHECK_EQ(tst::readFile(path(f.name)), std::string(f.content ? f.content : "<absent>"));
            }
        }
    }
    // Runs bootrename.exe with `args` (already substituted) in the case folder.
    DWORD run(const std::string& args) const
    {
        std::wstring line = L"\"" + tst::binPath(L"bootrename.exe") + L"\"";
        if (!args.empty()) line += L" " + widen(args);
        return tst::runProgram(line, dir_.path());
    }
    std::string log() const { return tst::readFile(path("rename.log")); }

private:
    TempDir dir_;
    std::string dirA_;
    std::string script_;
};

void runRows(const std::vector<Row>& rows)
{
    for (const Row& row : rows) {
        SCOPED_INFO(row.name);
        Case c(row.scriptName);
        c.make(row.before);
        REQUIRE(tst::writeFile(c.script(), c.sub(row.script)));
        std::string args = c.sub(row.args);
        CHECK_EQ(c.run(args), row.exitCode);
        CHECK_EQ(c.log(), args + "\n" + c.sub(row.log));
        c.check(row.after);
        CHECK_EQ(tst::exists(c.script()), row.scriptKept);
    }
}

const std::string kArgs = R"("%S%")";

} // namespace

// The script format: which lines rename, which delete, which are skipped, and what is logged.
TEST(script_lines)
{
    runRows({
        {"lines without double quotes do nothing", {{"a.txt", "A"}},
         "MOVE a.txt b.txt\r\n\r\n; C:\\a.txt\r\n", kArgs, 0, "", {{"a.txt", "A"}}, false},
        {"one quoted path deletes", {{"a.txt", "A"}},
         R"("%D%\a.txt")" "\r\n", kArgs, 0, R"(
Deleting %D%\a.txt
)", {{"a.txt", nullptr}}, false},
        {"an empty second path deletes", {{"a.txt", "A"}},
         R"("%D%\a.txt" "")" "\r\n", kArgs, 0, R"(
Deleting %D%\a.txt
)", {{"a.txt", nullptr}}, false},
        {"a second path never closed deletes the first", {{"a.txt", "A"}, {"b.txt", "B"}},
         R"("%D%\a.txt" "%D%\b.txt)" "\r\n", kArgs, 0, R"(
Deleting %D%\a.txt
)", {{"a.txt", nullptr}, {"b.txt", "B"}}, false},
        {"two paths move the first onto the second", {{"a.txt", "new"}, {"b.txt", "old"}},
         R"("%D%\a.txt" "%D%\b.txt")" "\r\n", kArgs, 0, R"(
Renaming %D%\a.txt to %D%\b.txt
)", {{"a.txt", nullptr}, {"b.txt", "new"}}, false},
        {"a move to a new name", {{"a.txt", "new"}},
         R"("%D%\a.txt" "%D%\b.txt")" "\n", kArgs, 0, R"(
Renaming %D%\a.txt to %D%\b.txt
)", {{"a.txt", nullptr}, {"b.txt", "new"}}, false},
        {"a missing source leaves the destination", {{"b.txt", "old"}},
         R"("%D%\none.txt" "%D%\b.txt")" "\r\n", kArgs, 0,
         R"(%D%\none.txtCould not be found, cancelling rename
)", {{"b.txt", "old"}}, false},
        {"a folder is not a source", {{"d", kDir}, {"b.txt", "old"}},
         R"("%D%\d" "%D%\b.txt")" "\r\n", kArgs, 0,
         R"(%D%\dCould not be found, cancelling rename
)", {{"d", kDir}, {"b.txt", "old"}}, false},
        {"words around the paths change nothing", {{"a.txt", "new"}, {"b.txt", "old"}, {"c.txt", "C"}},
         R"(MOVE "%D%\a.txt" TO "%D%\b.txt" now)" "\r\n" R"(  DELETE "%D%\c.txt" please)" "\r\n", kArgs, 0, R"(
Renaming %D%\a.txt to %D%\b.txt

Deleting %D%\c.txt
)", {{"a.txt", nullptr}, {"b.txt", "new"}, {"c.txt", nullptr}}, false},
        {"a last line without a line feed is carried out", {{"a.txt", "A"}},
         R"("%D%\a.txt")", kArgs, 0, R"(
Deleting %D%\a.txt
)", {{"a.txt", nullptr}}, false},
        {"lines run in file order", {{"a.txt", "A"}, {"b.txt", "B"}},
         R"("%D%\a.txt" "%D%\b.txt")" "\n" R"("%D%\b.txt" "%D%\c.txt")" "\n", kArgs, 0, R"(
Renaming %D%\a.txt to %D%\b.txt

Renaming %D%\b.txt to %D%\c.txt
)", {{"a.txt", nullptr}, {"b.txt", nullptr}, {"c.txt", "A"}}, false},
        {"failed moves and deletions go unlogged, the run goes on", {{"a.txt", "A"}, {"d", kDir}},
         R"("%D%\none.txt")" "\r\n" R"("%D%\a.txt" "%D%\d")" "\r\n", kArgs, 0, R"(
Deleting %D%\none.txt

Renaming %D%\a.txt to %D%\d
)", {{"a.txt", "A"}, {"d", kDir}}, false},
        {"a first path never closed stops the run", {{"a.txt", "A"}, {"b.txt", "B"}, {"c.txt", "C"}},
         R"("%D%\a.txt")" "\n" R"("%D%\b.txt)" "\n" R"("%D%\c.txt")" "\n", kArgs, kStopped, R"(
Deleting %D%\a.txt
)", {{"a.txt", nullptr}, {"b.txt", "B"}, {"c.txt", "C"}}, true},
        {"an empty script", {}, "", kArgs, 0, "", {}, false},
    });
}

// The command line names the script: between its first two double quotes, or all of it.
TEST(command_lines)
{
    const std::string script = R"("%D%\a.txt")" "\r\n";
    const std::string deleted = "\nDeleting %D%\\a.txt\n";
    const char kBlank[] = "my script.txt";
    runRows({
        {"quoted, with blanks", {{"a.txt", "A"}}, script, R"("%S%")", 0, deleted, {{"a.txt", nullptr}}, false, kBlank},
        {"unquoted, with blanks, taken whole", {{"a.txt", "A"}}, script, "%S%", 0, deleted, {{"a.txt", nullptr}}, false, kBlank},
        {"words around the quotes", {{"a.txt", "A"}}, script, R"(run "%S%" now "x")", 0, deleted, {{"a.txt", nullptr}}, false, kBlank},
        {"no closing quote", {{"a.txt", "A"}}, script, R"("%S%)", kStopped, "Could not find script file\n",
         {{"a.txt", "A"}}, true, kBlank},
        {"no command line", {{"a.txt", "A"}}, script, "", kStopped, "Could not find script file\n", {{"a.txt", "A"}}, true},
        {"a missing script", {{"a.txt", "A"}}, script, R"("%D%\none.txt")", kStopped, "Could not find script file\n",
         {{"a.txt", "A"}}, true},
    });
}

// Lines longer than the 2048-byte line buffer (which also holds the appended line feed and NUL,
// so 2046 bytes from the first double quote) are skipped with a log entry, never cut: a cut
// path names another file.
TEST(long_lines)
{
    struct Row {
        const char* name;
        std::string head;     // the line's start (substituted), padded with `pad` to `length`
        char pad;
        std::string tail;
        size_t length;        // bytes from the first quote up to the line feed
        bool carriedOut;
    };
    const std::vector<Row> rows = {
        {"exactly the buffer", R"("%D%\a.txt")", ' ', "", 2046, true},
        {"exactly the buffer, with its carriage return", R"("%D%\a.txt")", ' ', "\r", 2046, true},
        {"one byte more", R"("%D%\a.txt")", ' ', "", 2047, false},
        {"the cut would fall in the second path", R"("%D%\a.txt" "%D%\)", 'x', "\"", 3000, false},
        {"the cut would fall in the first path", R"("%D%\)", 'x', R"(" "%D%\b.txt")", 2100, false},
    };
    for (bool lineFeed : {true, false}) {
        for (const Row& row : rows) {
            SCOPED_INFO(std::string(row.name) + (lineFeed ? "" : ", at the end of the file"));
            Case c;
            c.make({{"a.txt", "A"}, {"c.txt", "C"}});
            std::string line = c.sub(row.head);
            REQUIRE(line.size() + row.tail.size() <= row.length);
            line += std::string(row.length - line.size() - row.tail.size(), row.pad) + row.tail;
            // Bytes before the first quote do not count.
            std::string script = "    " + line;
            std::string log = "\"%S%\"\n";
            if (lineFeed) {
                script += "\n" + c.sub(R"("%D%\c.txt")") + "\n";
                log += row.carriedOut ? "\nDeleting %D%\\a.txt\n" : "\nSkipping a line longer than 2046 bytes\n";
                log += "\nDeleting %D%\\c.txt\n";
            } else {
                log += row.carriedOut ? "\nDeleting %D%\\a.txt\n" : "\nSkipping a line longer than 2046 bytes\n";
            }
            REQUIRE(tst::writeFile(c.script(), script));
            std::string args = c.sub(kArgs);
            CHECK_EQ(c.run(args), 0u);
            CHECK_EQ(c.log(), c.sub(log));
            c.check({{"a.txt", row.carriedOut ? nullptr : "A"}, {"c.txt", lineFeed ? nullptr : "C"}});
            CHECK(!tst::exists(c.script()));
        }
    }
}

// The log is written from its first byte without truncation: an older, longer log keeps its tail.
TEST(log_keeps_the_tail_of_an_older_log)
{
    Case c;
    std::string old(300, 'x');
    REQUIRE(tst::writeFile(c.path("rename.log"), old));
    REQUIRE(tst::writeFile(c.script(), "no paths\n"));
    std::string args = c.sub(kArgs);
    CHECK_EQ(c.run(args), 0u);
    std::string head = args + "\n";
    CHECK_EQ(c.log(), head + old.substr(head.size()));
}

// A log that cannot be opened (here a folder of that name) does not stop the run.
TEST(run_goes_on_without_log)
{
    Case c;
    c.make({{"rename.log", kDir}, {"a.txt", "A"}});
    REQUIRE(tst::writeFile(c.script(), c.sub(R"("%D%\a.txt")")));
    CHECK_EQ(c.run(c.sub(kArgs)), 0u);
    c.check({{"a.txt", nullptr}, {"rename.log", kDir}});
    CHECK(!tst::exists(c.script()));
}

namespace {
// A handle another program holds on a file while bootrename runs.
struct Held {
    HANDLE h;
    Held(const std::wstring& path, DWORD access, DWORD share)
        : h(CreateFileW(path.c_str(), access, share, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr))
    {
        REQUIRE(h != INVALID_HANDLE_VALUE);
    }
    ~Held() { CloseHandle(h); }
};
} // namespace

// Files that another program holds open while bootrename runs:
// - the script, for reading: it is opened without read sharing, so it counts as not found;
// - a rename source, for reading: that rename is cancelled, the destination stays;
// - a rename source, for writing without delete sharing: it is found, but the move fails, and
//   the old destination stays in place (replaced in one step, not deleted first).
TEST(files_held_open_elsewhere)
{
    struct Row {
        const char* name;
        const char* held;     // the file held open; nullptr: the script
        DWORD access;
        DWORD exitCode;
        const char* log;
        bool scriptKept;
    };
    const Row rows[] = {
        {"script read elsewhere", nullptr, GENERIC_READ, kStopped, "Could not find script file\n", true},
        {"source read elsewhere", "a.txt", GENERIC_READ, 0, "%D%\\a.txtCould not be found, cancelling rename\n", false},
        {"source written elsewhere", "a.txt", GENERIC_WRITE, 0, "\nRenaming %D%\\a.txt to %D%\\b.txt\n", false},
    };
    for (const Row& row : rows) {
        SCOPED_INFO(row.name);
        Case c;
        c.make({{"a.txt", "new"}, {"b.txt", "old"}});
        REQUIRE(tst::writeFile(c.script(), c.sub(R"("%D%\a.txt" "%D%\b.txt")")));
        Held other(row.held ? c.path(row.held) : c.script(), row.access, FILE_SHARE_READ | FILE_SHARE_WRITE);
        std::string args = c.sub(kArgs);
        CHECK_EQ(c.run(args), row.exitCode);
        CHECK_EQ(c.log(), args + "\n" + c.sub(row.log));
        c.check({{"a.txt", "new"}, {"b.txt", "old"}});
        CHECK_EQ(tst::exists(c.script()), row.scriptKept);
    }
}

// In-process runs of the script runner, in the case folder as working directory.
namespace {

class InProcess {
public:
    InProcess() : c_()
    {
        GetCurrentDirectoryW(MAX_PATH, saved_);
        REQUIRE(SetCurrentDirectoryW(c_.dir().c_str()));
    }
    ~InProcess() { SetCurrentDirectoryW(saved_); }
    Case& c() { return c_; }
private:
    Case c_;
    wchar_t saved_[MAX_PATH];
};

int g_allocations;
int g_failAt;
tst::ImportHook* g_heapHook;
LPVOID WINAPI countedHeapAlloc(HANDLE heap, DWORD flags, SIZE_T bytes)
{
    if (++g_allocations == g_failAt) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    return g_heapHook->original<decltype(&HeapAlloc)>()(heap, flags, bytes);
}

DWORD g_moveError;
BOOL WINAPI failingMoveFileExA(LPCSTR, LPCSTR, DWORD)
{
    SetLastError(g_moveError);
    return FALSE;
}

} // namespace

TEST(no_command_line)
{
    InProcess run;
    CHECK_EQ(runRenameScript(nullptr), -1);
    CHECK(!tst::exists(run.c().path("rename.log")));
}

// Every piece cut out of the command line or a line is a heap copy. When one cannot be had,
// the run stops (-1, script kept) without touching the files: a second path lost to a failed
// allocation must not turn a rename into a deletion. The copies: 2 for the script path, 2 for
// the first path, 4 for the second.
TEST(allocation_failures_stop_the_run)
{
    for (int failAt = 1; failAt <= 9; ++failAt) {
        SCOPED_INFO("allocation " + std::to_string(failAt));
        InProcess run;
        Case& c = run.c();
        c.make({{"a.txt", "new"}, {"b.txt", "old"}});
        REQUIRE(tst::writeFile(c.script(), c.sub(R"("%D%\a.txt" "%D%\b.txt")")));
        std::string args = c.sub(kArgs);
        int result;
        {
            g_allocations = 0;
            g_failAt = failAt;
            tst::ImportHook hook(GetModuleHandleW(nullptr), "kernel32.dll", "HeapAlloc", reinterpret_cast<void*>(&countedHeapAlloc));
            REQUIRE(hook.active());
            g_heapHook = &hook;
            result = runRenameScript(args.c_str());
        }
        if (failAt <= 8) {
            CHECK_EQ(result, -1);
            CHECK_EQ(c.log(), args + "\n" + (failAt <= 2 ? "Could not find script file\n" : ""));
            c.check({{"a.txt", "new"}, {"b.txt", "old"}});
            CHECK(tst::exists(c.script()));
        } else {
            CHECK_EQ(g_allocations, 8);
            CHECK_EQ(result, 0);
            c.check({{"a.txt", nullptr}, {"b.txt", "new"}});
            CHECK(!tst::exists(c.script()));
        }
    }
}

// Where the one-step replace does not exist (Windows 9x: ERROR_CALL_NOT_IMPLEMENTED), the old
// destination is deleted and the source moved; any other failure of it leaves both files.
TEST(replace_falls_back_only_where_missing)
{
    struct Row { DWORD error; const char* a; const char* b; };
    const Row rows[] = {
        {ERROR_CALL_NOT_IMPLEMENTED, nullptr, "new"},
        {ERROR_ACCESS_DENIED, "new", "old"},
    };
    for (const Row& row : rows) {
        SCOPED_INFO(std::to_string(row.error));
        InProcess run;
        Case& c = run.c();
        c.make({{"a.txt", "new"}, {"b.txt", "old"}});
        REQUIRE(tst::writeFile(c.script(), c.sub(R"("%D%\a.txt" "%D%\b.txt")")));
        std::string args = c.sub(kArgs);
        g_moveError = row.error;
        tst::ImportHook hook(GetModuleHandleW(nullptr), "kernel32.dll", "MoveFileExA", reinterpret_cast<void*>(&failingMoveFileExA));
        REQUIRE(hook.active());
        CHECK_EQ(runRenameScript(args.c_str()), 0);
        c.check({{"a.txt", row.a}, {"b.txt", row.b}});
    }
}
