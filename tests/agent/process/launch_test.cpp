// Starting processes with and without pipes, reading, waiting, closing and ending them: real
// child processes under Wine, called through the test JVM as Java calls the natives.
#include <windows.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "capture.h"
#include "check.h"
#include "intercept.h"
#include "process_support.h"
#include "programs.h"
#include "tempdir.h"

using namespace pt;

namespace {

// Names that Wine adds to every child's environment, whatever block it was given.
bool addedByWine(const std::string& name)
{
    // Any name beginning with WINE matches, while the other two must match exactly, including
    // case.
    return name.compare(0, 4, "WINE") == 0 || name == "SystemDrive" || name == "SystemRoot";
}

// Reduces the console child's "names=" line to the names a test supplied, in their order. For
// example, "names=WINEX,PCT_A,SystemRoot,PCT_B" gives "PCT_A,PCT_B".
std::string namesWithoutWine(const std::string& report)
{
    // report: "names=A,B,...\n"
    std::string list = report.substr(report.find('=') + 1);
    // Reports of later arguments may follow on further lines, so the list is cut at the first line
    // end.
    list = list.substr(0, list.find('\n'));
    std::string kept;
    size_t from = 0;
    // With <= an empty list still gets one pass, which finds an empty name and skips it. The loop
    // normally leaves at the break, after the last name.
    while (from <= list.size()) {
        size_t comma = list.find(',', from);
        std::string name = list.substr(from, comma == std::string::npos ? std::string::npos : comma - from);
        if (!name.empty() && !addedByWine(name)) kept += (kept.empty() ? "" : ",") + name;
        if (comma == std::string::npos) break;
        from = comma + 1;
    }
    return kept;
}

} // namespace

TEST(redirected_start_gives_handles_and_streams)
{
    // The error text holds a zero byte, so it needs the explicit length 3: built from the literal
    // alone, the string would end after "E".
    Started s = start(consoleChild("out:" + hex("A\xff\n") + " err:" + hex(std::string("E\0\xff", 3)) + " exit:7"));
    REQUIRE(s.ok());
    REQUIRE_EQ(s.size(), 5u);
    CHECK_EQ(s.at(2), 0);
    // The native hands handles over as 32-bit ints. Going through intptr_t widens the value to
    // pointer size before the cast, and Windows then confirms that the pid belongs to that
    // process.
    CHECK_EQ(static_cast<DWORD>(s.pid()), GetProcessId(reinterpret_cast<HANDLE>(static_cast<intptr_t>(s.process()))));
    // One-byte form: 0xFF arrives as 255, the end as -1.
    CHECK_EQ(readByte(s.out()), 'A');
    CHECK_EQ(readByte(s.out()), 255);
    CHECK_EQ(readByte(s.out()), '\n');
    CHECK_EQ(readByte(s.out()), -1);
    jint last = 0;
    CHECK_EQ(readToEnd(s.err(), &last), std::string("E\0\xff", 3));
    // The last read result tells a clean end (-1) from a read error (-2), which the collected
    // bytes alone would not show.
    CHECK_EQ(last, -1);
    CHECK_EQ(waitFor(s.process()), 7);
    CHECK_EQ(exitCode(s.process()), 7);
    // Drained and ended: every read form says end, and so does the peek.
    CHECK_EQ(readByte(s.out()), -1);
    // The ended pipe is now asked through the array read and the peek too: the end must be
    // reported again on repeated calls and not just once.
    jbyteArray buffer = tjvm::newByteArray(std::vector<jbyte>(4));
    CHECK_EQ(readInto(s.err(), buffer, 0, 4), -1);
    CHECK_EQ(available(s.out()), -1);
    CHECK_EQ(available(s.err()), -1);
    CHECK(s.close(0));
    CHECK(s.close(3));
    CHECK(s.close(4));
}

TEST(child_reads_end_of_file_on_its_input_at_once)
{
    // Without an end on its input the child would stay in its read loop and never reach "flags".
    // The flags are hexadecimal: 100 is STARTF_USESTDHANDLES.
    Started s = start(consoleChild("stdin flags"));
    REQUIRE(s.ok());
    // ERROR_BROKEN_PIPE (109): the agent's write end was closed before the start returned.
    CHECK_EQ(readToEnd(s.out()), std::string("stdin=0 end=109\nflags=100 show=0\n"));
    CHECK_EQ(waitFor(s.process()), 0);
}

TEST(batch_rule_hides_the_window_of_batch_files)
{
    std::string folder = tempFolder();
    // The folder name carries the ".bat" text in mixed case while the program and its argument do
    // not, so the third row tests a match in the path alone.
    std::string batFolder = folder + "Tools.Bat\\";
    CreateDirectoryA(batFolder.c_str(), nullptr);
    REQUIRE(CopyFileA(tst::binPath("proc_console_child.exe").c_str(), (batFolder + "child.exe").c_str(), FALSE));
    struct Row { std::string command; const char* flags; };
    // 101 adds STARTF_USESHOWWINDOW (1) to the handle flag, and show=0 is then SW_HIDE. In the
    // rows with 100 that bit is absent, so show=0 has no effect there. "setup.ba" falls one letter
    // short of the rule.
    const Row rows[] = {
        {consoleChild("flags SETUP.BAT"), "flags=101 show=0\n"},        // batch file named in capitals
        {consoleChild("flags x.bat.txt"), "flags=101 show=0\n"},        // ".bat" anywhere
        {quoted(batFolder + "child.exe") + " flags", "flags=101 show=0\n"},   // in a folder name
        {consoleChild("flags setup.ba"), "flags=100 show=0\n"},
        {consoleChild("flags"), "flags=100 show=0\n"},
    };
    for (const Row& row : rows) {
        SCOPED_INFO(row.command);
        Started s = start(row.command);
        REQUIRE(s.ok());
        CHECK_EQ(readToEnd(s.out()), std::string(row.flags));
        CHECK_EQ(waitFor(s.process()), 0);
    }
    // Without redirection no startup flags at all, batch or not.
    std::string report = folder + "flags.txt";
    // A plain start has no pipe to read from, so the child is told to write its report to a file.
    Started s = start(consoleChild("to:" + quoted(report) + " flags SETUP.BAT"), nullptr, nullptr, false);
    REQUIRE(s.ok());
    REQUIRE_EQ(s.size(), 2u);
    // The file may be read only after the child has ended, otherwise the report could still be
    // missing.
    CHECK_EQ(waitFor(s.process()), 0);
    CHECK_EQ(tst::readFile(report), std::string("flags=0 show=0\n"));
}

TEST(batch_file_runs_with_its_output_in_the_pipes)
{
    std::string folder = tempFolder();
    std::string bat = folder + "SETUP.BAT";
    // The batch file prints one line itself and runs the console child for the error text, so the
    // pipes must reach both the command interpreter and the process it starts.
    std::string text = "@echo off\r\necho from batch\r\n" + consoleChild("err:" + hex("warn")) + "\r\n";
    REQUIRE(tst::writeFile(bat, text));
    Started s = start(quoted(bat));
    REQUIRE(s.ok());
    // Reading all output before any error text works because "warn" is just four bytes and fits in
    // its pipe. A child that overfilled the error pipe here would block and never end its output.
    std::string out = readToEnd(s.out());
    CHECK(out.find("from batch") != std::string::npos);
    CHECK_EQ(readToEnd(s.err()), std::string("warn"));
    CHECK_EQ(waitFor(s.process()), 0);
}

TEST(environment_array_becomes_the_child_environment)
{
    // Set in the agent's own environment, so the child's report shows whether it inherited that
    // environment or got a separate block.
    SetEnvironmentVariableA("PCT_AGENT", "agent");
    // An empty vector means an empty Java array, so passing no array at all needs the separate
    // nullArray flag. A null in names leaves out the check of the name list.
    struct Row { const char* what; std::vector<std::string> entries; bool nullArray; const char* names; const char* said; };
    const Row rows[] = {
        {"null array: the agent's environment", {}, true, nullptr, "PCT_AGENT=agent\nPCT_B unset\n"},
        {"empty array: an empty block", {}, false, "", "PCT_AGENT unset\nPCT_B unset\n"},
        {"two entries", {"PCT_A=1", "PCT_B=two words"}, false, "PCT_A,PCT_B", "PCT_AGENT unset\nPCT_B=two words\n"},
        {"an empty entry ends the block", {"PCT_A=1", "", "PCT_B=2"}, false, "PCT_A", "PCT_AGENT unset\nPCT_B unset\n"},
    };
    for (const Row& row : rows) {
        SCOPED_INFO(row.what);
        jobject env = row.nullArray ? nullptr : tjvm::newStringArray(row.entries);
        Started s = start(consoleChild("envnames env:PCT_AGENT env:PCT_B"), env);
        REQUIRE(s.ok());
        std::string out = readToEnd(s.out());
        CHECK_EQ(waitFor(s.process()), 0);
        // The first line is the list of names and the rest are the two env: reports. They are
        // checked separately because Wine adds names to the first.
        size_t cut = out.find('\n');
        REQUIRE(cut != std::string::npos);
        // Skipped for the null array, where the list is the agent's whole environment and differs
        // between machines.
        if (row.names) CHECK_EQ(namesWithoutWine(out), std::string(row.names));
        CHECK_EQ(out.substr(cut + 1), std::string(row.said));
    }
    SetEnvironmentVariableA("PCT_AGENT", nullptr);
}

TEST(working_directory_is_given_or_the_agent_s)
{
    std::string folder = tempFolder();
    // The folder path ends in a backslash, but the child reports its directory without one, so the
    // last character is dropped before comparing.
    std::string dir = folder.substr(0, folder.size() - 1);
    Started s = start(consoleChild("cwd"), nullptr, dir.c_str());
    REQUIRE(s.ok());
    CHECK_EQ(readToEnd(s.out()), "cwd=" + dir + "\n");
    char own[MAX_PATH];
    GetCurrentDirectoryA(MAX_PATH, own);
    // With no directory given, the child must start in the directory the agent is in at that
    // moment.
    Started t = start(consoleChild("cwd"));
    REQUIRE(t.ok());
    CHECK_EQ(readToEnd(t.out()), std::string("cwd=") + own + "\n");
}


TEST(unusable_arguments_fail_the_start)
{
    std::string folder = tempFolder();
    // If a child ran in spite of a failed start, its "to:" argument would create this file.
    std::string marker = folder + "ran.txt";
    std::string command = consoleChild("to:" + quoted(marker) + " cwd");
    const std::string unconvertible = kUnconvertible;
    UnconvertibleText marked;
    REQUIRE(marked.active());

    // Each row wraps its start in a function, so the same bad argument can be tried redirected and
    // plain while the printed text is captured.
    struct Row { const char* what; std::function<Started(bool redirect)> call; const char* printed; };
    const Row rows[] = {
        {"null command line", [](bool redirect) {
             // Calls the native directly so that the command line itself can be a Java null.
             jvalue r = library().callStatic(kClass, "startProcessNative",
                 "(Ljava/lang/String;[Ljava/lang/String;Ljava/lang/String;ZI)[I",
                 nullptr, nullptr, nullptr, tjvm::Z(redirect), tjvm::I(0));
             return Started(static_cast<jintArray>(r.l)); }, ""},
        {"null element", [&](bool redirect) {
             // The array is built by hand so that its second element can be a Java null after a
             // usable first one.
             return start(command, tjvm::newObjectArray("java/lang/String", {tjvm::str("A=1"), nullptr}), nullptr, redirect); }, ""},
        {"unconvertible element", [&](bool redirect) {
             return start(command, tjvm::newStringArray({"A=1", unconvertible}), nullptr, redirect); },
         "getNativeString GetLastError: 1113\n"},
        {"unconvertible directory", [&](bool redirect) { return start(command, nullptr, unconvertible.c_str(), redirect); },
         "getNativeString GetLastError: 1113\n"},
        {"unconvertible command line", [&](bool redirect) { return start(unconvertible, nullptr, nullptr, redirect); },
         "getNativeString GetLastError: 1113\n"},
        {"missing program", [&](bool redirect) { return start(quoted(folder + "none.exe"), nullptr, nullptr, redirect); },
         "process creation error: 2\n"},
        {"missing directory", [&](bool redirect) { return start(command, nullptr, (folder + "none").c_str(), redirect); },
         "process creation error: 267\n"},
    };
    for (const Row& row : rows) {
        for (bool redirect : {true, false}) {
            SCOPED_INFO(std::string(row.what) + (redirect ? ", redirected" : ""));
            Started s;
            // The start must run inside the capture, because the message is printed during the
            // call. s is declared outside so that it can be checked afterwards.
            std::string printed = tst::captureStdout([&] { s = row.call(redirect); });
            CHECK(!s.ok());
            CHECK_EQ(printed, std::string(row.printed));
        }
    }
    // A start that wrongly reported failure could have left a child running, so it gets a moment
    // to create the marker before the check.
    Sleep(100);
    CHECK_EQ(tst::readFile(marker), std::string("<absent>"));   // no child ever ran
}

namespace {
// What the last CreateProcessA call of the library was given, and the process it produced. Tests
// clear it before each start, so calls counts that start alone.
struct CreateRecord {
    int calls;
    HANDLE process;
    BOOL inherit;
    DWORD flags;
    DWORD cb;
    bool attributeList;
    void* environment;
};
CreateRecord g_create;
// Handle values the library has closed, in order. recordCreateProcess empties the list when a
// process is created, so after a successful creation it holds just the closes that came later.
std::vector<HANDLE> g_closed;

BOOL WINAPI recordCreateProcess(LPCSTR app, LPSTR cmd, LPSECURITY_ATTRIBUTES pa, LPSECURITY_ATTRIBUTES ta, BOOL inherit,
                                DWORD flags, LPVOID env, LPCSTR dir, LPSTARTUPINFOA si, LPPROCESS_INFORMATION pi)
{
    ++g_create.calls;
    g_create.inherit = inherit;
    g_create.flags = flags;
    g_create.cb = si->cb;
    // The structure may be read as STARTUPINFOEXA only when the flag is present. The && tests the
    // flag first, so a plain STARTUPINFOA is not read past its end.
    g_create.attributeList = (flags & EXTENDED_STARTUPINFO_PRESENT) &&
                             reinterpret_cast<STARTUPINFOEXA*>(si)->lpAttributeList != nullptr;
    g_create.environment = env;
    // The real call still runs, so the tests get a live child along with the record.
    BOOL ok = CreateProcessA(app, cmd, pa, ta, inherit, flags, env, dir, si, pi);
    g_create.process = ok ? pi->hProcess : nullptr;
    // Closes before this one are not of its handles, though Wine may give them the same values.
    if (ok) g_closed.clear();
    return ok;
}

BOOL WINAPI recordCloseHandle(HANDLE h)
{
    // Recorded before the real close, so a handle counts as closed as soon as the library asks for
    // it.
    g_closed.push_back(h);
    return CloseHandle(h);
}
bool closedByAgent(HANDLE h)
{
    for (HANDLE c : g_closed) if (c == h) return true;
    return false;
}
} // namespace

TEST(creation_flags_and_inheritance_reach_windows)
{
    tst::ImportHook hook(agent(), "kernel32.dll", "CreateProcessA", reinterpret_cast<void*>(recordCreateProcess));
    REQUIRE(hook.active());
    struct Row { bool redirect; DWORD flags; };
    // Redirection is combined with and without a creation flag, to show that the caller's flags
    // survive and that the extended flag is added just for redirected starts.
    const Row rows[] = {{true, 0}, {true, CREATE_NEW_PROCESS_GROUP}, {false, 0}, {false, CREATE_NEW_PROCESS_GROUP}};
    std::string report = tempFolder() + "r.txt";
    for (const Row& row : rows) {
        SCOPED_INFO(std::string(row.redirect ? "redirected" : "plain") + " flags " + std::to_string(row.flags));
        g_create = {};
        Started s = start(consoleChild("to:" + quoted(report) + " flags"), nullptr, nullptr, row.redirect,
                          static_cast<int>(row.flags));
        REQUIRE(s.ok());
        CHECK_EQ(g_create.calls, 1);
        CHECK_EQ(g_create.inherit, row.redirect ? TRUE : FALSE);
        // Redirected starts hand over the list of the child's three ends, the only handles it inherits.
        CHECK_EQ(g_create.flags, row.flags | (row.redirect ? EXTENDED_STARTUPINFO_PRESENT : 0u));
        // 68 is the size of a plain STARTUPINFOA in a 32-bit process: 17 fields of 4 bytes.
        // Windows uses cb to tell the two structures apart.
        CHECK_EQ(g_create.cb, row.redirect ? static_cast<DWORD>(sizeof(STARTUPINFOEXA)) : 68u);
        CHECK_EQ(g_create.attributeList, row.redirect);
        // No environment array was given, so a null pointer must reach Windows, which makes the
        // child inherit the agent's environment.
        CHECK(g_create.environment == nullptr);
        // The child must end before the next row, since the rows write to the same report file.
        CHECK_EQ(waitFor(s.process()), 0);
    }
}

TEST(no_result_array_after_the_start_closes_every_handle)
{
    tst::ImportHook create(agent(), "kernel32.dll", "CreateProcessA", reinterpret_cast<void*>(recordCreateProcess));
    tst::ImportHook close(agent(), "kernel32.dll", "CloseHandle", reinterpret_cast<void*>(recordCloseHandle));
    REQUIRE(create.active());
    REQUIRE(close.active());
    // Holds the child back until the test has checked the closed handles. Without it the child
    // could write while the agent still held the reading end, and report success.
    Event go;
    std::string report = tempFolder() + "r.txt";
    g_create = {};
    g_closed.clear();
    Started s;
    {
        // The failure covers this one start and ends with the scope, so the checks that follow can
        // create arrays again.
        OutOfMemory noArrays(OutOfMemory::Function::NewIntArray);
        s = start(consoleChild("to:" + quoted(report) + " wait:" + go.name() + ":10000 probeout"));
    }
    CHECK(!s.ok());
    tjvm::Thrown thrown = tjvm::takeException();
    // The caller gets no array, so it has no way to close the handles itself. The Java exception
    // tells it why the start failed.
    CHECK(thrown.is("java/lang/OutOfMemoryError"));
    REQUIRE_EQ(g_create.calls, 1);
    // The process handle is the one whose value the record knows. The pipe ends are checked
    // through what the child sees when it writes.
    CHECK(closedByAgent(g_create.process));
    // The child runs on, but its output pipe has no reader left: ERROR_NO_DATA.
    go.set();
    CHECK(waitForFile(report, "write=232\n", 5000));
}

namespace {
// Replaces the library's malloc, so its next allocation fails.
void* __cdecl noMemory(size_t) { return nullptr; }
}

TEST(failed_read_buffer_gives_minus_2_and_reads_nothing)
{
    Started s = start(consoleChild("out:" + hex("ab")));
    REQUIRE(s.ok());
    // Once the child has ended, both bytes are waiting in the pipe, so a read that went ahead
    // would have consumed them.
    CHECK_EQ(waitFor(s.process()), 0);
    jbyteArray buffer = tjvm::newByteArray(std::vector<jbyte>(4, 0x55));
    jint result = 0;
    {
        // The hook lives just for the one read, so the later readByte runs with the normal malloc.
        tst::ImportHook noMalloc(agent(), "msvcrt.dll", "malloc", reinterpret_cast<void*>(noMemory));
        REQUIRE(noMalloc.active());
        result = readInto(s.out(), buffer, 0, 4);
    }
    CHECK_EQ(result, -2);
    CHECK(!tjvm::exceptionPending());
    CHECK(tjvm::elements<jbyte>(buffer) == std::vector<jbyte>(4, 0x55));
    // The first byte is still in the pipe, so the failed call took nothing from it, and the caller
    // can try again without losing data.
    CHECK_EQ(readByte(s.out()), 'a');
}

TEST(suspended_child_runs_only_when_told_and_kill_gives_exit_code_0)
{
    // 41 is the hexadecimal code of "A": a child that ran would leave one byte in the pipe, and
    // the check after the sleep would see 1 instead of 0.
    Started s = start(consoleChild("out:41"), nullptr, nullptr, true, CREATE_SUSPENDED);
    REQUIRE(s.ok());
    Sleep(200);
    // 0 means that the pipe is open but empty. The end would be -1, as in the read after the kill.
    CHECK_EQ(available(s.out()), 0);
    CHECK_EQ(exitCode(s.process()), -1);
    // The child is killed before its first instruction, so the 0 reported afterwards is the code
    // given by the kill, not one the child chose.
    CHECK(kill(s.process()));
    CHECK_EQ(waitFor(s.process()), 0);
    CHECK_EQ(exitCode(s.process()), 0);   // the handle stays open after the kill
    CHECK_EQ(readByte(s.out()), -1);
    CHECK(!kill(0));
}

namespace {
// Fails each handle duplication with ERROR_NOT_ENOUGH_MEMORY, whose code 8 then appears in the
// printed lines.
BOOL WINAPI failDuplicate(HANDLE, HANDLE, HANDLE, LPHANDLE, DWORD, BOOL, DWORD)
{
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return FALSE;
}
} // namespace

TEST(failed_duplicates_print_and_child_still_sees_end_of_input)
{
    tst::ImportHook hook(agent(), "kernel32.dll", "DuplicateHandle", reinterpret_cast<void*>(failDuplicate));
    REQUIRE(hook.active());
    for (bool attributeLists : {true, false}) {
        SCOPED_INFO(attributeLists ? "with handle list" : "without attribute lists (older Windows)");
        std::unique_ptr<tst::ProcStandIn> noLists;
        if (!attributeLists) noLists.reset(new tst::ProcStandIn(agent(), "InitializeProcThreadAttributeList", nullptr));
        Started s;
        // Failed duplicates are reported, one line for each stream, but do not fail the start.
        std::string printed = tst::captureStdout([&] { s = start(consoleChild("stdin out:41")); });
        REQUIRE(s.ok());
        CHECK_EQ(printed, std::string("duplicate stdin error: 8\nduplicate stdout error: 8\nduplicate stderr error: 8\n"));
        // The agent's ends were kept, but no child may inherit them.
        DWORD info = 1;
        // info begins as 1, the value of HANDLE_FLAG_INHERIT, so a query that left it untouched
        // would also fail the next check.
        CHECK(GetHandleInformation(reinterpret_cast<HANDLE>(static_cast<intptr_t>(s.out())), &info));
        CHECK_EQ(info & HANDLE_FLAG_INHERIT, 0u);
        // The child ends by itself only if nobody holds its input's write end.
        HANDLE process = reinterpret_cast<HANDLE>(static_cast<intptr_t>(s.process()));
        bool ended = WaitForSingleObject(process, 5000) == WAIT_OBJECT_0;
        CHECK(ended);
        // A child still waiting for its input would keep its output open, and readToEnd below
        // would then hang. Ending it keeps the failure to this row.
        if (!ended) TerminateProcess(process, 1);
        CHECK_EQ(readToEnd(s.out()), std::string(ended ? "stdin=0 end=109\nA" : ""));
    }
}

namespace {
// Counts the CreatePipe calls from 1 and names the one to fail. The ends of the pipes that were
// made are kept so that the test can look for their closes.
int g_pipeCalls = 0, g_failPipeCall = 0;
std::vector<HANDLE> g_pipeEnds;
BOOL WINAPI failNthPipe(PHANDLE read, PHANDLE write, LPSECURITY_ATTRIBUTES sa, DWORD size)
{
    if (++g_pipeCalls == g_failPipeCall) {
        SetLastError(ERROR_NO_SYSTEM_RESOURCES);
        return FALSE;
    }
    BOOL ok = CreatePipe(read, write, sa, size);
    if (ok) {
        g_pipeEnds.push_back(*read);
        g_pipeEnds.push_back(*write);
    }
    return ok;
}
} // namespace

TEST(failed_pipe_creation_releases_the_pipes_made_so_far)
{
    tst::ImportHook pipe(agent(), "kernel32.dll", "CreatePipe", reinterpret_cast<void*>(failNthPipe));
    tst::ImportHook create(agent(), "kernel32.dll", "CreateProcessA", reinterpret_cast<void*>(recordCreateProcess));
    tst::ImportHook close(agent(), "kernel32.dll", "CloseHandle", reinterpret_cast<void*>(recordCloseHandle));
    REQUIRE(pipe.active());
    REQUIRE(create.active());
    REQUIRE(close.active());
    // When pipe 3 fails, two pipes exist and 2 * (3 - 1) = 4 ends must be closed. When pipe 1
    // fails, there are none.
    for (int failing : {1, 2, 3}) {   // input, output, error pipe
        SCOPED_INFO("pipe " + std::to_string(failing));
        g_pipeCalls = 0;
        g_failPipeCall = failing;
        g_pipeEnds.clear();
        g_closed.clear();
        g_create = {};
        Started s;
        CHECK_EQ(tst::captureStdout([&] { s = start(consoleChild(""), tjvm::newStringArray({"A=1"})); }), std::string());
        CHECK(!s.ok());
        // The start must give up before creating a process. For that reason too, g_closed is not
        // emptied midway and covers the whole start.
        CHECK_EQ(g_create.calls, 0);
        CHECK_EQ(g_pipeEnds.size(), static_cast<size_t>(2 * (failing - 1)));
        for (HANDLE h : g_pipeEnds) CHECK(closedByAgent(h));
    }
}

namespace {
// The error both fakes below report. The test sets it for each row before calling the natives.
DWORD g_readError = 0;
BOOL WINAPI failRead(HANDLE, LPVOID, DWORD, LPDWORD read, LPOVERLAPPED)
{
    // A failed read must leave a count of 0, so the library cannot take an old value for bytes
    // received.
    if (read) *read = 0;
    SetLastError(g_readError);
    return FALSE;
}
BOOL WINAPI failPeek(HANDLE, LPVOID, DWORD, LPDWORD, LPDWORD, LPDWORD)
{
    SetLastError(g_readError);
    return FALSE;
}
} // namespace

TEST(read_errors_map_to_end_or_error)
{
    tst::ImportHook read(agent(), "kernel32.dll", "ReadFile", reinterpret_cast<void*>(failRead));
    tst::ImportHook peek(agent(), "kernel32.dll", "PeekNamedPipe", reinterpret_cast<void*>(failPeek));
    REQUIRE(read.active());
    REQUIRE(peek.active());
    jbyteArray buffer = tjvm::newByteArray(std::vector<jbyte>(4));
    struct Row { DWORD error; jint result; bool printed; };
    // The writer has gone (broken pipe, closing, not connected): the end, silently.
    const Row rows[] = {{ERROR_BROKEN_PIPE, -1, false}, {ERROR_NO_DATA, -1, false}, {ERROR_PIPE_NOT_CONNECTED, -1, false},
                        {ERROR_ACCESS_DENIED, -2, true}};
    for (const Row& row : rows) {
        SCOPED_INFO(std::to_string(row.error));
        g_readError = row.error;
        std::string code = std::to_string(row.error);
        jint one = 0, many = 0, peeked = 0;
        // 1234 is just a placeholder handle: both Windows calls are replaced, so nothing looks at
        // its value.
        CHECK_EQ(tst::captureStdout([&] { one = readByte(1234); }), row.printed ? "read error: " + code + "\n" : "");
        CHECK_EQ(tst::captureStdout([&] { many = readInto(1234, buffer, 0, 4); }), row.printed ? "read error: " + code + "\n" : "");
        // The peek follows the same mapping as the reads but prints its own text.
        CHECK_EQ(tst::captureStdout([&] { peeked = available(1234); }),
                 row.printed ? "bytes available error: " + code + "\n" : "");
        CHECK_EQ(one, row.result);
        CHECK_EQ(many, row.result);
        CHECK_EQ(peeked, row.result);
    }
}

TEST(array_read_checks_its_range_before_reading)
{
    Started s = start(consoleChild("out:" + hex("abcdef")));
    REQUIRE(s.ok());
    CHECK_EQ(waitFor(s.process()), 0);
    jbyteArray buffer = tjvm::newByteArray(std::vector<jbyte>(8, 0x55));
    struct Row { jint offset, length, result; };
    // The array has 8 bytes. Offset 7 with length 2 would end at 9, and offset 9 is outside even
    // with length 0. The two 0x7fffffff values add up to -2 in 32 bits, so a simple check of the
    // sum would accept them. Offset 8 with length 0 is the last valid position.
    const Row rows[] = {
        {-1, 2, -2}, {0, -1, -2}, {7, 2, -2}, {9, 0, -2}, {0, 9, -2}, {0x7fffffff, 0x7fffffff, -2},
        {8, 0, 0}, {3, 0, 0},   // a zero-length read reads nothing and is no end
    };
    for (const Row& row : rows) {
        SCOPED_INFO(std::to_string(row.offset) + "," + std::to_string(row.length));
        CHECK_EQ(readInto(s.out(), buffer, row.offset, row.length), row.result);
    }
    // A null array gives the same -2 as a bad range.
    CHECK_EQ(library().callStatic(kClass, "readFromHandle", "(I[BII)I", tjvm::I(s.out()), nullptr, tjvm::I(0), tjvm::I(1)).i, -2);
    CHECK(tjvm::elements<jbyte>(buffer) == std::vector<jbyte>(8, 0x55));
    // The three bytes are the first ones the child wrote, so none of the refused calls above
    // consumed anything. Just elements 2 to 4 change.
    CHECK_EQ(readInto(s.out(), buffer, 2, 3), 3);
    CHECK(tjvm::elements<jbyte>(buffer) == (std::vector<jbyte>{0x55, 0x55, 'a', 'b', 'c', 0x55, 0x55, 0x55}));
    CHECK_EQ(readByte(s.out()), 'd');
    CHECK_EQ(readInto(s.out(), buffer, 6, 2), 2);
    // All six bytes have now been read (three, one and two), so the same pipe gives its end.
    CHECK_EQ(readInto(s.out(), buffer, 0, 8), -1);
}

TEST(reads_of_an_invalid_handle_print_and_give_minus_2)
{
    jbyteArray buffer = tjvm::newByteArray(std::vector<jbyte>(4));
    struct Row { const char* what; std::function<jint()> call; const char* printed; };
    // Handle 0 makes the real Windows calls fail with error 6, ERROR_INVALID_HANDLE. Unlike a
    // writer that has gone, this is printed and gives -2.
    const Row rows[] = {
        {"one byte", [] { return readByte(0); }, "read error: 6\n"},
        {"array", [&] { return readInto(0, buffer, 0, 4); }, "read error: 6\n"},
        {"peek", [] { return available(0); }, "bytes available error: 6\n"},
    };
    for (const Row& row : rows) {
        SCOPED_INFO(row.what);
        jint result = 0;
        CHECK_EQ(tst::captureStdout([&] { result = row.call(); }), std::string(row.printed));
        CHECK_EQ(result, -2);
    }
    // A child that wrote nothing: the end at once, silently.
    Started s = start(consoleChild(""));
    REQUIRE(s.ok());
    // The child must have ended, and its writing ends with it, before the peek: on a pipe that is
    // empty but still open, the peek gives 0 instead of -1.
    CHECK_EQ(waitFor(s.process()), 0);
    std::string printed = tst::captureStdout([&] {
        CHECK_EQ(readByte(s.out()), -1);
        CHECK_EQ(readInto(s.err(), buffer, 0, 4), -1);
        CHECK_EQ(available(s.out()), -1);
    });
    CHECK_EQ(printed, std::string());
}

TEST(exit_codes_and_sentinels)
{
    struct Row { const char* code; jint result; };
    // 259 is STILL_ACTIVE; codes that equal a sentinel cannot be told apart from it.
    const Row rows[] = {{"0", 0}, {"300", 300}, {"259", -1}, {"0xFFFFFFFF", -1}, {"0xFFFFFFFE", -2}, {"0x7FFFFFFF", 0x7fffffff}};
    // The code comes back as a signed 32-bit int, so 0xFFFFFFFE reads as -2, the error result, and
    // 0x7FFFFFFF stays the largest positive value. Both natives must give the same answer.
    for (const Row& row : rows) {
        SCOPED_INFO(row.code);
        Started s = start(consoleChild(std::string("exit:") + row.code), nullptr, nullptr, false);
        REQUIRE(s.ok());
        CHECK_EQ(waitFor(s.process()), row.result);
        CHECK_EQ(exitCode(s.process()), row.result);
    }
    // Keeps the second child running until the event is set, so the results for a live process can
    // be checked without depending on timing.
    Event go;
    Started s = start(consoleChild("wait:" + go.name() + ":10000 exit:4"));
    REQUIRE(s.ok());
    CHECK_EQ(exitCode(s.process()), -1);
    CHECK_EQ(available(s.out()), 0);   // running, nothing written yet
    go.set();
    CHECK_EQ(waitFor(s.process()), 4);
    // For a handle of 0 both calls give the error result -2, which keeps it apart from the -1 of a
    // running process.
    CHECK_EQ(exitCode(0), -2);
    CHECK_EQ(waitFor(0), -2);
    CHECK(!closeHandle(0));
}

TEST(shell_start_is_a_stub)
{
    // The cast gives both list elements the type const char*, which the loop needs to deduce one
    // type. Null and a real command are both tried.
    for (const char* arg : {static_cast<const char*>(nullptr), "cmd.exe"}) {
        jvalue r = library().callStatic(kClass, "startShellProcessNative", "(Ljava/lang/String;)[I",
                                        arg ? tjvm::Arg(arg) : tjvm::Arg(nullptr));
        // The result is a null array for either argument, so a caller gets no handles to wait for
        // or close.
        CHECK(r.l == nullptr);
    }
}
