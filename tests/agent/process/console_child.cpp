// Console child for the process tests. Carries out its arguments in order:
//   out:HEX err:HEX          write these bytes to standard output / error
//   bulk:N                   write N pattern bytes, 256 at a time, alternately to output and error
//   stdin                    read standard input to its end; report "stdin=<bytes> end=<error or 0>"
//   flags                    report "flags=<dwFlags hex> show=<wShowWindow>" (GetStartupInfoA)
//   env:NAME                 report "NAME=value" or "NAME unset"
//   envnames                 report "names=<NAME>,<NAME>,..." of every entry, in block order
//   cwd                      report "cwd=<directory>"
//   to:PATH                  send further reports to the file PATH instead of standard output
//   probeout                 write one byte to standard output; report "write=<error or 0>"
//   closeout                 close standard output and error
//   wait:EVENT:MS            wait up to MS ms for the named event
//   sleep:MS                 sleep
//   exit:N                   exit with code N (also 0xFFFFFFFF)
// Without exit: it ends with code 0.
#include <windows.h>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

static HANDLE g_report = nullptr;

static void writeAll(HANDLE h, const char* data, DWORD size)
{
    while (size > 0) {
        DWORD written = 0;
        if (!WriteFile(h, data, size, &written, nullptr) || written == 0) return;
        data += written;
        size -= written;
    }
}

static void report(const std::string& line)
{
    std::string text = line + "\n";
    writeAll(g_report ? g_report : GetStdHandle(STD_OUTPUT_HANDLE), text.data(), static_cast<DWORD>(text.size()));
}

static std::string fromHex(const char* hex)
{
    std::string bytes;
    for (size_t i = 0; hex[i] && hex[i + 1]; i += 2) {
        char pair[3] = {hex[i], hex[i + 1], 0};
        bytes.push_back(static_cast<char>(std::strtoul(pair, nullptr, 16)));
    }
    return bytes;
}

static bool starts(const char* arg, const char* prefix, const char** rest)
{
    size_t n = std::strlen(prefix);
    if (std::strncmp(arg, prefix, n) != 0) return false;
    *rest = arg + n;
    return true;
}

int main(int argc, char** argv)
{
    for (int i = 1; i < argc; ++i) {
        const char* a = argv[i];
        const char* rest = nullptr;
        if (starts(a, "out:", &rest) || starts(a, "err:", &rest)) {
            std::string bytes = fromHex(rest);
            writeAll(GetStdHandle(a[0] == 'o' ? STD_OUTPUT_HANDLE : STD_ERROR_HANDLE), bytes.data(),
                     static_cast<DWORD>(bytes.size()));
        } else if (starts(a, "bulk:", &rest)) {
            unsigned long total = std::strtoul(rest, nullptr, 10);
            char chunk[256];
            for (unsigned long done = 0, n = 0; done < total; done += n) {
                n = total - done < sizeof chunk ? total - done : sizeof chunk;
                bool toErr = (done / sizeof chunk) % 2 == 1;
                for (unsigned long k = 0; k < n; ++k) chunk[k] = static_cast<char>((done + k) * 7 + (toErr ? 1 : 0));
                writeAll(GetStdHandle(toErr ? STD_ERROR_HANDLE : STD_OUTPUT_HANDLE), chunk, n);
            }
        } else if (std::strcmp(a, "stdin") == 0) {
            char buf[256];
            DWORD got = 0, total = 0, end = 0;
            for (;;) {
                if (!ReadFile(GetStdHandle(STD_INPUT_HANDLE), buf, sizeof buf, &got, nullptr)) { end = GetLastError(); break; }
                if (got == 0) break;
                total += got;
            }
            report("stdin=" + std::to_string(total) + " end=" + std::to_string(end));
        } else if (std::strcmp(a, "flags") == 0) {
            STARTUPINFOA si = {};
            si.cb = sizeof si;
            GetStartupInfoA(&si);
            char line[64];
            std::snprintf(line, sizeof line, "flags=%lx show=%u", si.dwFlags, si.wShowWindow);
            report(line);
        } else if (starts(a, "env:", &rest)) {
            char value[4096];
            DWORD n = GetEnvironmentVariableA(rest, value, sizeof value);
            report(n == 0 && GetLastError() == ERROR_ENVVAR_NOT_FOUND ? std::string(rest) + " unset"
                                                                    : std::string(rest) + "=" + (n < sizeof value ? value : "(long)"));
        } else if (std::strcmp(a, "envnames") == 0) {
            char* block = GetEnvironmentStringsA();
            std::string names;
            for (char* p = block; p && *p; p += std::strlen(p) + 1) {
                const char* eq = std::strchr(p + 1, '=');
                if (!names.empty()) names += ",";
                names.append(p, eq ? static_cast<size_t>(eq - p) : std::strlen(p));
            }
            if (block) FreeEnvironmentStringsA(block);
            report("names=" + names);
        } else if (std::strcmp(a, "cwd") == 0) {
            char dir[MAX_PATH];
            GetCurrentDirectoryA(sizeof dir, dir);
            report(std::string("cwd=") + dir);
        } else if (starts(a, "to:", &rest)) {
            g_report = CreateFileA(rest, FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                   OPEN_ALWAYS, 0, nullptr);
        } else if (std::strcmp(a, "probeout") == 0) {
            DWORD written = 0;
            BOOL ok = WriteFile(GetStdHandle(STD_OUTPUT_HANDLE), "p", 1, &written, nullptr);
            report("write=" + std::to_string(ok ? 0 : GetLastError()));
        } else if (std::strcmp(a, "closeout") == 0) {
            CloseHandle(GetStdHandle(STD_OUTPUT_HANDLE));
            CloseHandle(GetStdHandle(STD_ERROR_HANDLE));
        } else if (starts(a, "wait:", &rest)) {
            std::string waitArg = rest;
            size_t colon = waitArg.rfind(':');
            HANDLE event = OpenEventA(SYNCHRONIZE, FALSE, waitArg.substr(0, colon).c_str());
            if (event) {
                WaitForSingleObject(event, std::strtoul(waitArg.c_str() + colon + 1, nullptr, 10));
                CloseHandle(event);
            }
        } else if (starts(a, "sleep:", &rest)) {
            Sleep(std::strtoul(rest, nullptr, 10));
        } else if (starts(a, "exit:", &rest)) {
            ExitProcess(static_cast<UINT>(std::strtoul(rest, nullptr, 0)));
        }
    }
    return 0;
}
