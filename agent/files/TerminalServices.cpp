// Terminal-services detection: the product suite in the registry on NT 4, the version
// check of the suite mask from Windows 2000 on (bound at run time: NT 4 lacks it).
#include "files/TerminalServices.h"

#include <windows.h>

#include "holders/Holders.h"
#include "win32/OptionalFunction.h"

namespace {

using VerSetConditionMaskFn = ULONGLONG(WINAPI*)(ULONGLONG, DWORD, BYTE);
using VerifyVersionInfoFn = BOOL(WINAPI*)(OSVERSIONINFOEXA*, DWORD, DWORDLONG);

// 1 when the REG_MULTI_SZ "ProductSuite" of the product options names `suite`.
int productSuiteContains(const char* suite)
{
    hold::Key options;
    if (RegOpenKeyA(HKEY_LOCAL_MACHINE, "System\\CurrentControlSet\\Control\\ProductOptions",
                    &options) != ERROR_SUCCESS)
        return 0;
    DWORD type = 0, size = 0;
    if (RegQueryValueExA(options.get(), "ProductSuite", nullptr, &type, nullptr, &size) != ERROR_SUCCESS ||
        size == 0 || size > 0x10000000)          // (size + 2 must not wrap)
        return 0;
    // Two zero bytes more than the value: a list stored without its final terminators
    // still ends inside the block.
    hold::Local block(LocalAlloc(LMEM_ZEROINIT, size + 2));
    if (!block) return 0;
    DWORD got = size;
    const char* list = static_cast<const char*>(block.get());
    if (RegQueryValueExA(options.get(), "ProductSuite", nullptr, &type,
                         static_cast<BYTE*>(block.get()), &got) != ERROR_SUCCESS ||
        type != REG_MULTI_SZ)
        return 0;
    for (const char* entry = list; entry < list + got && *entry; entry += lstrlenA(entry) + 1) {
        if (lstrcmpA(entry, suite) == 0) return 1;
    }
    return 0;
}

} // namespace

int detectTerminalServices()
{
    DWORD version = GetVersion();
    if (version & 0x80000000) return 0;                       // Windows 9x
    if (LOBYTE(LOWORD(version)) <= 4) return productSuiteContains("Terminal Server");

    ULONGLONG mask = 0;
    if (auto setMask = sys::optionalFunction<VerSetConditionMaskFn>("ntdll.dll", "VerSetConditionMask"))
        mask = setMask(0, VER_SUITENAME, VER_AND);
    auto verify = sys::optionalFunction<VerifyVersionInfoFn>("kernel32.dll", "VerifyVersionInfoA");
    if (!verify) return 0;

    OSVERSIONINFOEXA wanted;
    ZeroMemory(&wanted, sizeof wanted);
    wanted.dwOSVersionInfoSize = sizeof wanted;
    wanted.wSuiteMask = VER_SUITE_TERMINAL;
    return verify(&wanted, VER_SUITENAME, mask) ? 1 : 0;
}
