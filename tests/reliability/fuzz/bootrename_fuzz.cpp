// Fuzzes bootrename's script reader in-process: each input is a script, run by the script
// runner with the file calls that act on the script's paths intercepted (nothing outside the
// case folder is opened, moved or deleted) and every block it allocates placed at the end of a
// page of its own, so that a read past a copy faults at once. The calls it makes, its exit code
// and the log are compared with what the script format says the script does.
#include <windows.h>

#include <cstring>
#include <string>
#include <vector>

#include "Fuzz.h"
#include "RenameScript.h"
#include "check.h"
#include "intercept.h"
#include "tempdir.h"

namespace {

constexpr size_t kMaxLineText = 2046;   // a line from its first double quote, as the runner keeps it

std::string g_script;                   // the script's full path
std::string g_present;                  // a file that stands in for every rename source found
std::vector<std::string> g_calls;       // the intercepted calls, in order
std::vector<tst::ImportHook*> g_hooks;  // [0] CreateFileA, [1] DeleteFileA, [2] HeapAlloc, [3] HeapFree

// Whether a rename source is there: a property of its name, so the model knows it too.
bool sourcePresent(const std::string& path)
{
    unsigned h = 0;
    for (unsigned char c : path) h = h * 31 + c;
    return h % 3 != 0;
}

template <class F> F original(size_t i) { return g_hooks[i]->original<F>(); }

HANDLE WINAPI hookCreateFileA(LPCSTR path, DWORD access, DWORD share, LPSECURITY_ATTRIBUTES sa, DWORD disposition,
                              DWORD flags, HANDLE templ)
{
    auto real = original<decltype(&CreateFileA)>(0);
    std::string p = path ? path : "(null)";
    if (p == g_script || p == "rename.log") return real(path, access, share, sa, disposition, flags, templ);
    g_calls.push_back("open " + p);
    if (!sourcePresent(p)) {
        SetLastError(ERROR_FILE_NOT_FOUND);
        return INVALID_HANDLE_VALUE;
    }
    return real(g_present.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                FILE_ATTRIBUTE_NORMAL, nullptr);
}

BOOL WINAPI hookDeleteFileA(LPCSTR path)
{
    std::string p = path ? path : "(null)";
    g_calls.push_back("delete " + p);
    if (p == g_script) return original<decltype(&DeleteFileA)>(1)(path);
    return TRUE;
}

BOOL WINAPI hookMoveFileExA(LPCSTR from, LPCSTR to, DWORD flags)
{
    g_calls.push_back("move " + std::string(from ? from : "(null)") + " -> " + (to ? to : "(null)") + " " +
                      std::to_string(flags));
    return TRUE;
}

BOOL WINAPI hookMoveFileA(LPCSTR from, LPCSTR to)
{
    g_calls.push_back("move9x " + std::string(from ? from : "(null)") + " -> " + (to ? to : "(null)"));
    return TRUE;
}

// Blocks of the runner at the end of committed pages, a no-access page after them.
struct GuardBlock { BYTE* base; void* user; };
std::vector<GuardBlock> g_blocks;

LPVOID WINAPI hookHeapAlloc(HANDLE, DWORD flags, SIZE_T bytes)
{
    SYSTEM_INFO si;
    GetSystemInfo(&si);
    SIZE_T page = si.dwPageSize;
    SIZE_T dataPages = (bytes + page - 1) / page;
    if (dataPages == 0) dataPages = 1;
    BYTE* base = static_cast<BYTE*>(VirtualAlloc(nullptr, (dataPages + 1) * page, MEM_RESERVE, PAGE_NOACCESS));
    if (!base || !VirtualAlloc(base, dataPages * page, MEM_COMMIT, PAGE_READWRITE)) return nullptr;
    BYTE* user = base + dataPages * page - bytes;
    if (!(flags & HEAP_ZERO_MEMORY)) std::memset(user, 0xCD, bytes);
    g_blocks.push_back({base, user});
    return user;
}

BOOL WINAPI hookHeapFree(HANDLE heap, DWORD flags, LPVOID p)
{
    for (size_t i = 0; i < g_blocks.size(); ++i) {
        if (g_blocks[i].user == p) {
            VirtualFree(g_blocks[i].base, 0, MEM_RELEASE);
            g_blocks.erase(g_blocks.begin() + static_cast<std::ptrdiff_t>(i));
            return TRUE;
        }
    }
    return original<decltype(&HeapFree)>(3)(heap, flags, p);
}

// What the format says a script does: the calls, the log after the command line, the exit code.
struct Expected {
    std::vector<std::string> calls;
    std::string log;
    int exitCode = 0;
};

// The text between the `opening`-th double quote and the next one; false without them.
bool quoted(const std::string& line, int opening, std::string& out)
{
    size_t at = std::string::npos;
    size_t from = 0;
    for (int i = 0; i < opening; ++i) {
        at = line.find('"', from);
        if (at == std::string::npos) return false;
        from = at + 1;
    }
    size_t end = line.find('"', from);
    if (end == std::string::npos) return false;
    out = line.substr(from, end - from);
    return true;
}

Expected model(const std::string& script)
{
    Expected e;
    size_t pos = 0;
    for (;;) {
        size_t quote = script.find('"', pos);
        if (quote == std::string::npos) break;
        size_t end = script.find('\n', quote);
        std::string text = script.substr(quote, end == std::string::npos ? std::string::npos : end - quote);
        pos = end == std::string::npos ? script.size() : end + 1;
        if (text.size() > kMaxLineText) {
            e.log += "\nSkipping a line longer than 2046 bytes\n";
            continue;
        }
        // The runner works on the line as C text: a NUL in it ends it.
        std::string line = (text + "\n").c_str();
        std::string first, second;
        if (!quoted(line, 1, first)) {
            e.exitCode = -1;
            return e;
        }
        if (quoted(line, 3, second) && !second.empty()) {
            e.calls.push_back("open " + first);
            if (sourcePresent(first)) {
                e.log += "\nRenaming " + first + " to " + second + "\n";
                e.calls.push_back("move " + first + " -> " + second + " " +
                                  std::to_string(MOVEFILE_REPLACE_EXISTING | MOVEFILE_COPY_ALLOWED));
            } else {
                e.log += first + "Could not be found, cancelling rename\n";
            }
        } else {
            e.log += "\nDeleting " + first + "\n";
            e.calls.push_back("delete " + first);
        }
    }
    e.calls.push_back("delete " + g_script);
    return e;
}

std::string joined(const std::vector<std::string>& lines)
{
    std::string s;
    for (const std::string& l : lines) s += fz::escape(l, 120) + "\n";
    return s;
}

std::string checkScript(const fz::Bytes& script)
{
    if (!tst::writeFile(g_script, script)) return "the script could not be written";
    DeleteFileA("rename.log");
    g_calls.clear();
    std::string args = "\"" + g_script + "\"";
    HMODULE self = GetModuleHandleW(nullptr);
    int result;
    {
        tst::ImportHook create(self, "kernel32.dll", "CreateFileA", reinterpret_cast<void*>(&hookCreateFileA));
        tst::ImportHook del(self, "kernel32.dll", "DeleteFileA", reinterpret_cast<void*>(&hookDeleteFileA));
        tst::ImportHook alloc(self, "kernel32.dll", "HeapAlloc", reinterpret_cast<void*>(&hookHeapAlloc));
        tst::ImportHook free(self, "kernel32.dll", "HeapFree", reinterpret_cast<void*>(&hookHeapFree));
        tst::ImportHook move(self, "kernel32.dll", "MoveFileExA", reinterpret_cast<void*>(&hookMoveFileExA));
        tst::ImportHook move9x(self, "kernel32.dll", "MoveFileA", reinterpret_cast<void*>(&hookMoveFileA));
        if (!create.active() || !del.active() || !alloc.active() || !free.active() || !move.active())
            return "the file calls could not be intercepted";
        g_hooks = {&create, &del, &alloc, &free};
        result = runRenameScript(args.c_str());
        g_hooks.clear();
    }
    std::string problem;
    if (!g_blocks.empty()) problem += std::to_string(g_blocks.size()) + " heap blocks not freed; ";
    Expected e = model(script);
    if (result != e.exitCode)
        problem += "exit code " + std::to_string(result) + ", expected " + std::to_string(e.exitCode) + "; ";
    if (g_calls != e.calls) problem += "calls:\n" + joined(g_calls) + "expected:\n" + joined(e.calls);
    std::string log = tst::readFile(std::string("rename.log"));
    if (log != args + "\n" + e.log)
        problem += "log " + fz::escape(log, 600) + ", expected " + fz::escape(args + "\n" + e.log, 600) + "; ";
    if (tst::exists(g_script) != (e.exitCode != 0)) problem += "the script is left when it should not be, or gone; ";
    return problem;
}

} // namespace

TEST(rename_scripts)
{
    std::string dir = tst::tempFolderA() + tst::uniqueName("fuzz");
    REQUIRE(tst::freshFolder(dir));
    char saved[MAX_PATH];
    GetCurrentDirectoryA(MAX_PATH, saved);
    REQUIRE(SetCurrentDirectoryA(dir.c_str()));
    g_script = dir + "\\script.txt";
    g_present = dir + "\\present.bin";
    REQUIRE(tst::writeFile(g_present, "x"));

    fz::Target target;
    target.name = "bootrename";
    target.maxLength = 7000;
    target.lengths = {2044, 2045, 2046, 2047, 2048, 259, 260};
    target.dictionary = {"\"", "\"\"", "\" \"", "\n", "\r\n", std::string(1, '\0'), "C:\\dir\\a.txt", "\"a\" \"b\"\n",
                         "MOVE ", "\t", "\xff", "\\\\?\\"};
    target.iterations = 3000;
    target.inputTimeoutMs = 10000;
    target.check = checkScript;
    fz::run(target);

    SetCurrentDirectoryA(saved);
    tst::removeTree(dir);
}
