/*
 * Points both the C runtime's descriptor 1 and the Win32 standard output handle at a temporary
 * file while a function runs, then puts them back and returns what the file holds.
 */
#include "capture.h"

#include <windows.h>
#include <fcntl.h>
#include <io.h>
#include <cstdio>
#include <sys/stat.h>

namespace tst {

std::string captureStdout(const std::function<void()>& fn)
{
    char dir[MAX_PATH], path[MAX_PATH];
    GetTempPathA(MAX_PATH, dir);
    GetTempFileNameA(dir, "cap", 0, path);
    std::fflush(stdout);
    int file = _open(path, _O_RDWR | _O_BINARY | _O_TRUNC | _O_CREAT, _S_IREAD | _S_IWRITE);
    int saved = _dup(1);
    HANDLE savedHandle = GetStdHandle(STD_OUTPUT_HANDLE);
    _dup2(file, 1);
    SetStdHandle(STD_OUTPUT_HANDLE, reinterpret_cast<HANDLE>(_get_osfhandle(1)));
    struct Restore {
        int saved; HANDLE h;
        ~Restore() { std::fflush(stdout); _dup2(saved, 1); _close(saved); SetStdHandle(STD_OUTPUT_HANDLE, h); }
    };
    {
        // Its destructor flushes before it puts descriptor 1 back, also when fn throws, so
        // buffered text still lands in the file.
        Restore restore{saved, savedHandle};
        fn();
    }
    std::string out;
    _lseek(file, 0, SEEK_SET);
    char buf[4096];
    int n;
    while ((n = _read(file, buf, sizeof buf)) > 0) out.append(buf, n);
    _close(file);
    DeleteFileA(path);
    return out;
}

} // namespace tst
