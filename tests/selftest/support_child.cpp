// Child program of the support tests: writes its working directory and its first argument to
// standard error (nothing when that is "-"), then ends with the exit code given (hex) as its
// second argument.
#include <windows.h>
#include <cstdio>
#include <cstdlib>
#include <cstring>

int main(int argc, char** argv)
{
    char cwd[MAX_PATH];
    DWORD n = GetCurrentDirectoryA(MAX_PATH, cwd);
    const char* text = argc > 1 ? argv[1] : "";
    if (std::strcmp(text, "-") != 0) {
        std::fprintf(stderr, "%.*s|%s", static_cast<int>(n), cwd, text);
        std::fflush(stderr);
    }
    ExitProcess(argc > 2 ? static_cast<UINT>(std::strtoul(argv[2], nullptr, 16)) : 0);
}
