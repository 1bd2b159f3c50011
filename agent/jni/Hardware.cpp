// Hardware facts for the agent's inventory: processor class, physical memory, screen size.
#include <climits>
#include <cstring>

#include <windows.h>
#include <cpuid.h>

#include "ProcessorClass.h"
#include "holders/Holders.h"
#include "win32/OptionalFunction.h"
#include "com_corvane_hvx6283e_win32_RegistryControlWin32.h"

namespace {

constexpr unsigned kIdFlag = 0x200000;            // EFLAGS.ID: CPUID exists
constexpr unsigned kAlignmentCheckFlag = 0x40000; // EFLAGS.AC: a 486 or later

// Whether `bit` of EFLAGS can be changed; EFLAGS is put back as it was.
bool eflagsBitToggles(unsigned bit)
{
    unsigned original, changed;
    __asm__ volatile(
        "pushfl\n\t"
        "popl %0\n\t"
        "movl %0, %1\n\t"
        "xorl %2, %1\n\t"
        "pushl %1\n\t"
        "popfl\n\t"
        "pushfl\n\t"
        "popl %1\n\t"
        "pushl %0\n\t"
        "popfl\n\t"
        : "=&r"(original), "=&r"(changed)
        : "r"(bit)
        : "cc", "memory");
    return ((original ^ changed) & bit) != 0;
}

// Intel processors change the flags in a division; others may leave the zero flag that the
// XOR set.
bool divisionKeepsZeroFlag()
{
    unsigned char zero;
    __asm__ volatile(
        "xorw %%dx, %%dx\n\t"
        "movw $0x5555, %%ax\n\t"
        "movw $2, %%cx\n\t"
        "divw %%cx\n\t"
        "setz %0\n\t"
        : "=q"(zero)
        :
        : "eax", "ecx", "edx", "cc");
    return zero != 0;
}

ProcessorFacts readProcessorFacts()
{
    ProcessorFacts f;
    f.hasCpuid = eflagsBitToggles(kIdFlag);
    if (f.hasCpuid) {
        unsigned a, b, c, d;
        __cpuid(0, a, b, c, d);
        f.maxLeaf = a;
        std::memcpy(f.vendor, &b, 4);
        std::memcpy(f.vendor + 4, &d, 4);
        std::memcpy(f.vendor + 8, &c, 4);
        if (f.maxLeaf >= 1) {
            __cpuid(1, a, b, c, d);
            f.leaf1Eax = a;
        }
    } else {
        f.divisionKeepsZeroFlag = divisionKeepsZeroFlag();
        f.alignmentCheckToggles = eflagsBitToggles(kAlignmentCheckFlag);
    }
    return f;
}

jint kilobytes(ULONGLONG bytes)
{
    ULONGLONG kb = bytes >> 10;
    return kb > static_cast<ULONGLONG>(INT_MAX) ? INT_MAX : static_cast<jint>(kb);
}

} // namespace

JNIEXPORT jint JNICALL Java_com_corvane_hvx6283e_win32_RegistryControlWin32_getCPU(JNIEnv*, jobject)
{
    return processorClassCode(readProcessorFacts());
}

JNIEXPORT jint JNICALL Java_com_corvane_hvx6283e_win32_RegistryControlWin32_getRAM(JNIEnv*, jobject)
{
    // GlobalMemoryStatus stops at 2 GB for a 32-bit process; the Ex form (not on every system)
    // gives the real size.
    using GlobalMemoryStatusExFn = BOOL(WINAPI*)(LPMEMORYSTATUSEX);
    if (auto statusEx = sys::optionalFunction<GlobalMemoryStatusExFn>("kernel32.dll", "GlobalMemoryStatusEx")) {
        MEMORYSTATUSEX status;
        std::memset(&status, 0, sizeof status);
        status.dwLength = sizeof status;
        if (statusEx(&status)) return kilobytes(status.ullTotalPhys);
    }
    MEMORYSTATUS status;
    std::memset(&status, 0, sizeof status);
    status.dwLength = 32;
    GlobalMemoryStatus(&status);
    return kilobytes(status.dwTotalPhys);
}

JNIEXPORT jint JNICALL Java_com_corvane_hvx6283e_win32_RegistryControlWin32_getVideoRes(JNIEnv*, jobject)
{
    hold::WindowDC screen(nullptr);
    if (!screen) return -1;
    DWORD width = static_cast<DWORD>(GetDeviceCaps(screen.get(), HORZRES));
    DWORD height = static_cast<DWORD>(GetDeviceCaps(screen.get(), VERTRES));
    return static_cast<jint>(width * 65536 + height);
}
