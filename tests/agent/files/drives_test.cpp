// Free space, the exclusive-write test, the drive table, drive kinds and compression support.
// Wine's drives are C: and Z:, both fixed, neither compressing: the other answers of Windows
// come from intercepted calls.
#include <windows.h>
#include <string>
#include <vector>

#include "FileControlCalls.h"
#include "FilesTest.h"
#include "check.h"
#include "intercept.h"

namespace {

// A drive letter that names no drive here.
std::string absentRoot()
{
    DWORD drives = GetLogicalDrives();
    // Bit 0 stands for A, so the search runs from bit 16 (Q) to bit 25 (Z) and gives the first
    // letter whose bit is clear: with bits 2 and 25 set, the answer names Q. If all ten are taken
    // the result is empty, so a caller that appends to it has to check for that first.
    for (int bit = 16; bit < 26; ++bit)
        if (!(drives & (1u << bit))) return std::string(1, static_cast<char>('A' + bit)) + ":\\";
    return "";
}

// Bytes available to the calling user, which quotas can make smaller than the free space of the
// volume; 0 stands for a failed query.
unsigned long long freeHere(const char* root)
{
    ULARGE_INTEGER available, total;
    return GetDiskFreeSpaceExA(root, &available, &total, nullptr) ? available.QuadPart : 0;
}

struct VersionFake { BOOL ok = TRUE; DWORD platform = VER_PLATFORM_WIN32_NT; DWORD build = 7601; } g_version;
BOOL WINAPI fakeGetVersionExA(LPOSVERSIONINFOA info)
{
    if (!g_version.ok) return FALSE;
    // The size is read first because ZeroMemory clears that field too. The caller's own size
    // bounds the clearing, so a caller that passes the shorter OSVERSIONINFOA is not written past
    // its end.
    DWORD size = info->dwOSVersionInfoSize;
    ZeroMemory(info, size);
    info->dwOSVersionInfoSize = size;
    info->dwPlatformId = g_version.platform;
    info->dwBuildNumber = g_version.build;
    return TRUE;
}

struct SpaceFake {
    BOOL ok = TRUE;
    int oldCalls = 0, newCalls = 0;
    std::string root;
    // Each flag starts at the value its check rejects, so the checks pass because the fake has run
    // and seen a total pointer but no total-free pointer, not by default.
    bool totalAsked = false, totalFreeAsked = true;
} g_space;

BOOL WINAPI fakeGetDiskFreeSpaceA(LPCSTR root, LPDWORD sectorsPerCluster, LPDWORD bytesPerSector,
                                  LPDWORD freeClusters, LPDWORD totalClusters)
{
    ++g_space.oldCalls;
    g_space.root = root ? root : "(null)";
    if (!g_space.ok) return FALSE;
    *sectorsPerCluster = 64;       // 32 KB clusters, 131072 free: 4 GB
    *bytesPerSector = 512;
    *freeClusters = 0x20000;
    *totalClusters = 0x40000;
    return TRUE;
}

BOOL WINAPI fakeGetDiskFreeSpaceExA(LPCSTR root, PULARGE_INTEGER available, PULARGE_INTEGER total,
                                    PULARGE_INTEGER totalFree)
{
    ++g_space.newCalls;
    g_space.root = root ? root : "(null)";
    g_space.totalAsked = total != nullptr;
    g_space.totalFreeAsked = totalFree != nullptr;
    if (!g_space.ok) return FALSE;
    // Three different amounts, all wider than 32 bits: a library that took the wrong one, or
    // dropped the high half, would not give 0x123456789AB.
    available->QuadPart = 0x123456789ABULL;   // what quotas leave to the caller
    if (total) total->QuadPart = 0x2000000000ULL;
    if (totalFree) totalFree->QuadPart = 0x1FFFFFFFFFULL;
    return TRUE;
}

DWORD g_drives = 0;
DWORD WINAPI fakeGetLogicalDrives() { return g_drives; }

UINT g_driveType = 0;
std::string g_driveRoot;
UINT WINAPI fakeGetDriveTypeA(LPCSTR root)
{
    g_driveRoot = root ? root : "(null)";
    return g_driveType;
}

struct VolumeFake { BOOL ok = TRUE; DWORD flags = 0; std::string root; bool argumentsAsExpected = false; } g_volume;
BOOL WINAPI fakeGetVolumeInformationA(LPCSTR root, LPSTR name, DWORD nameSize, LPDWORD serial, LPDWORD maxComponent,
                                      LPDWORD flags, LPSTR fsName, DWORD fsNameSize)
{
    g_volume.root = root ? root : "(null)";
    // The library is expected to ask for the flags, with no buffers for the volume or file system
    // name and no serial number. It has to pass maxComponent as well, though the fake writes
    // nothing to it.
    g_volume.argumentsAsExpected = !name && nameSize == 0 && !serial && maxComponent && flags && !fsName && fsNameSize == 0;
    *flags = g_volume.flags;   // written even when failing: only a success counts
    return g_volume.ok;
}

// Case is folded for ASCII letters and a substring is enough, so "KERNEL32", "kernel32.dll" and a
// full path all count. A null name, by which GetModuleHandleA means the program itself, becomes an
// empty string and does not.
bool namesKernel(LPCSTR name)
{
    std::string n = name ? name : "";
    for (char& c : n) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    return n.find("kernel32") != std::string::npos;
}

struct KernelLookups { int loaded = 0, handles = 0; } g_kernel;
// The counters below are plain callbacks without a context argument, so they reach their hook, and
// through it the real function, by these pointers. The test sets them before it calls the library,
// and they are valid while its local hooks live.
tst::ImportHook* g_loadLibraryHook = nullptr;
tst::ImportHook* g_loadLibraryExHook = nullptr;
tst::ImportHook* g_moduleHandleHook = nullptr;
HMODULE WINAPI countLoadLibraryA(LPCSTR name)
{
    if (namesKernel(name)) ++g_kernel.loaded;
    return g_loadLibraryHook->original<HMODULE(WINAPI*)(LPCSTR)>()(name);
}
HMODULE WINAPI countLoadLibraryExA(LPCSTR name, HANDLE file, DWORD flags)
{
    if (namesKernel(name)) ++g_kernel.loaded;
    return g_loadLibraryExHook->original<HMODULE(WINAPI*)(LPCSTR, HANDLE, DWORD)>()(name, file, flags);
}
HMODULE WINAPI countGetModuleHandleA(LPCSTR name)
{
    if (namesKernel(name)) ++g_kernel.handles;
    return g_moduleHandleHook->original<HMODULE(WINAPI*)(LPCSTR)>()(name);
}

} // namespace

TEST(free_space_as_windows_reports_it)
{
    ftest::FileControl files;
    // Other tests write meanwhile: the answer lies between two readings, give or take.
    const unsigned long long slack = 256ULL << 20;
    for (const char* path : {"C:\\", "C:\\windows\\system32", "c:\\"}) {
        SCOPED_INFO(path);
        unsigned long long before = freeHere("C:\\");
        jlong space = files.getFreeSpace(path);
        unsigned long long after = freeHere("C:\\");
        REQUIRE(space > 0);
        // The slack is added to the answer and not subtracted from the reading, since an unsigned
        // subtraction would wrap on a volume with less than 256 MB free.
        CHECK_GE(static_cast<unsigned long long>(space) + slack, before < after ? before : after);
        CHECK_LE(static_cast<unsigned long long>(space), (before > after ? before : after) + slack);
    }
    std::string absent = absentRoot();
    REQUIRE(!absent.empty());
    CHECK_EQ(files.getFreeSpace(absent + "some\\path"), -1);
}

TEST(free_space_takes_the_route_of_the_platform)
{
    // Its own library: the bound GetDiskFreeSpaceExA stays for the life of a module.
    ftest::FileControl files(ftest::FileControl::freshCopy().c_str());
    REQUIRE(files.loaded());
    HMODULE m = files.module();
    tst::ImportHook version(m, "kernel32.dll", "GetVersionExA", reinterpret_cast<void*>(fakeGetVersionExA));
    tst::ImportHook old(m, "kernel32.dll", "GetDiskFreeSpaceA", reinterpret_cast<void*>(fakeGetDiskFreeSpaceA));
    tst::ProcStandIn extended(m, "GetDiskFreeSpaceExA", reinterpret_cast<void*>(fakeGetDiskFreeSpaceExA));
    REQUIRE(version.active());
    REQUIRE(old.active());

    struct Row { BOOL versionOk; DWORD platform; DWORD build; bool oldRoute; const char* what; };
    // On Windows 9x the high word of the build number holds the version and the low word the
    // build: 0x040A07CE is 4.10, build 1998. The rows place the boundary between the low words
    // 1000 (old function) and 1001 (new one). NT takes the new one even with build 950, and so
    // does a failed version query.
    const Row rows[] = {
        {TRUE, VER_PLATFORM_WIN32_WINDOWS, 950, true, "Windows 95"},
        {TRUE, VER_PLATFORM_WIN32_WINDOWS, 1000, true, "Windows 95, build 1000"},
        {TRUE, VER_PLATFORM_WIN32_WINDOWS, 0x04000000 | 1001, false, "Windows 95 OSR2"},
        {TRUE, VER_PLATFORM_WIN32_WINDOWS, 0x040A07CE, false, "Windows 98"},
        {TRUE, VER_PLATFORM_WIN32_NT, 7601, false, "NT"},
        {TRUE, VER_PLATFORM_WIN32_NT, 950, false, "NT, low build"},
        {FALSE, 0, 0, false, "no version"},
    };
    for (const Row& row : rows) {
        SCOPED_INFO(row.what);
        g_version = {row.versionOk, row.platform, row.build};
        g_space = SpaceFake();
        // 4 GB in the old route: the product no longer wraps in 32 bits.
        CHECK_EQ(files.getFreeSpace("D:\\data\\file.txt"), row.oldRoute ? 0x100000000LL : 0x123456789ABLL);
        CHECK_EQ(g_space.oldCalls, row.oldRoute ? 1 : 0);
        CHECK_EQ(g_space.newCalls, row.oldRoute ? 0 : 1);
        CHECK_EQ(g_space.root, std::string("D:\\"));
        if (!row.oldRoute) {
            CHECK(g_space.totalAsked);
            CHECK(!g_space.totalFreeAsked);
        }
        // The same row again with the chosen function failing: both routes have to turn that into
        // -1. The version fake is untouched, so the route stays the same.
        g_space.ok = FALSE;
        CHECK_EQ(files.getFreeSpace("D:\\"), -1);
    }
    // Only the first three characters are the root.
    g_version = VersionFake();
    g_space = SpaceFake();
    CHECK_EQ(files.getFreeSpace("E:"), 0x123456789ABLL);
    CHECK_EQ(g_space.root, std::string("E:"));
}

TEST(free_space_function_is_looked_up_until_found)
{
    ftest::FileControl files(ftest::FileControl::freshCopy().c_str());
    REQUIRE(files.loaded());
    HMODULE m = files.module();
    g_version = VersionFake();
    tst::ImportHook version(m, "kernel32.dll", "GetVersionExA", reinterpret_cast<void*>(fakeGetVersionExA));
    {
        tst::ProcStandIn missing(m, "GetDiskFreeSpaceExA", nullptr);
        CHECK_EQ(files.getFreeSpace("C:\\"), -1);
        CHECK_EQ(files.getFreeSpace("C:\\"), -1);
        // Two calls make two lookups: a failed lookup is not remembered, so the function can still
        // be found later.
        CHECK_EQ(missing.lookups(), 2);
    }
    {
        tst::ProcStandIn present(m, "GetDiskFreeSpaceExA", reinterpret_cast<void*>(fakeGetDiskFreeSpaceExA));
        g_space = SpaceFake();
        CHECK_EQ(files.getFreeSpace("C:\\"), 0x123456789ABLL);
        CHECK_EQ(present.lookups(), 1);
    }
    {
        // Bound now: not looked up again.
        tst::ProcStandIn later(m, "GetDiskFreeSpaceExA", nullptr);
        // `present` is gone, yet its function still answers: the library calls the address it
        // kept, and the null offered by `later` is not asked for.
        CHECK_EQ(files.getFreeSpace("C:\\"), 0x123456789ABLL);
        CHECK_EQ(later.lookups(), 0);
    }
}

TEST(free_space_function_comes_from_the_loaded_kernel32)
{
    ftest::FileControl files(ftest::FileControl::freshCopy().c_str());
    REQUIRE(files.loaded());
    HMODULE m = files.module();
    tst::ImportHook loadLibrary(m, "kernel32.dll", "LoadLibraryA", reinterpret_cast<void*>(countLoadLibraryA));
    tst::ImportHook loadLibraryEx(m, "kernel32.dll", "LoadLibraryExA", reinterpret_cast<void*>(countLoadLibraryExA));
    tst::ImportHook moduleHandle(m, "kernel32.dll", "GetModuleHandleA", reinterpret_cast<void*>(countGetModuleHandleA));
    g_loadLibraryHook = &loadLibrary;
    g_loadLibraryExHook = &loadLibraryEx;
    g_moduleHandleHook = &moduleHandle;
    REQUIRE(moduleHandle.active());
    g_kernel = KernelLookups();
    CHECK_GT(files.getFreeSpace("C:\\"), 0);
    CHECK_EQ(g_kernel.handles, 1);
    CHECK_EQ(g_kernel.loaded, 0);   // never loaded (nor freed) by name
}

TEST(locked_means_not_openable_alone_for_writing)
{
    ftest::TempFolder dir(tst::uniqueName("files_locked"));
    REQUIRE(tst::writeFile(dir / "free.txt", "x"));
    REQUIRE(tst::writeFile(dir / "held.txt", "x"));
    ftest::FileControl files;
    ftest::Holder holder(dir / "held.txt");
    REQUIRE(holder.held());
    struct Row { std::string path; bool locked; };
    // A missing file and a folder give true like the held one: the answer tells whether the open
    // worked, not why it failed.
    const Row rows[] = {
        {dir / "free.txt", false},
        {dir / "held.txt", true},
        {dir / "missing.txt", true},
        {dir.path(), true},          // a folder cannot be opened as a file
    };
    for (const Row& row : rows) {
        SCOPED_INFO(row.path);
        CHECK_EQ(files.isLocked(row.path), row.locked);
    }
    // The test opened nothing it left open: the free file can be opened alone again.
    HANDLE again = CreateFileA((dir / "free.txt").c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    CHECK(again != INVALID_HANDLE_VALUE);
    if (again != INVALID_HANDLE_VALUE) CloseHandle(again);
}

TEST(drive_table_of_this_machine)
{
    ftest::FileControl files;
    DWORD drives = GetLogicalDrives();
    std::vector<std::string> expected;
    for (int bit = 0; bit < 26; ++bit)
        if (drives & (1u << bit)) expected.push_back(std::string(1, static_cast<char>('A' + bit)) + ":\\");
    REQUIRE(!expected.empty());
    // getNumberOfDrives fills the table that getDriveAt reads, so it has to come first. The table
    // follows the bits upwards: with C: and Z: present, they get the indexes 0 and 1.
    CHECK_EQ(files.getNumberOfDrives(), static_cast<int>(expected.size()));
    for (size_t i = 0; i < expected.size(); ++i) CHECK_EQ(files.getDriveAt(static_cast<int>(i)), ftest::JStr(expected[i]));
    CHECK(files.getDriveAt(static_cast<int>(expected.size())) == std::nullopt);
    CHECK(files.getDriveAt(-1) == std::nullopt);
}

TEST(drive_table_of_a_given_drive_mask)
{
    // The table belongs to the loaded library, so its empty state can be seen just in a copy that
    // has enumerated nothing yet.
    ftest::FileControl files(ftest::FileControl::freshCopy().c_str());
    REQUIRE(files.loaded());
    // Before any enumeration the table is empty.
    CHECK(files.getDriveAt(0) == std::nullopt);
    tst::ImportHook logical(files.module(), "kernel32.dll", "GetLogicalDrives", reinterpret_cast<void*>(fakeGetLogicalDrives));
    REQUIRE(logical.active());

    // The low digit D is binary 1101: bits 0, 2 and 3, so A, C and D. The leading FC sets bits 26
    // to 31, which have no letter and must not be counted.
    g_drives = 0xFC00000D;   // A, C, D, and bits past Z
    CHECK_EQ(files.getNumberOfDrives(), 3);
    CHECK_EQ(files.getDriveAt(0), ftest::JStr("A:\\"));
    CHECK_EQ(files.getDriveAt(1), ftest::JStr("C:\\"));
    CHECK_EQ(files.getDriveAt(2), ftest::JStr("D:\\"));
    CHECK(files.getDriveAt(3) == std::nullopt);
    CHECK(files.getDriveAt(-1) == std::nullopt);
    CHECK(files.getDriveAt(0x7FFFFFFF) == std::nullopt);

    g_drives = 0x03FFFFFF;   // A to Z
    CHECK_EQ(files.getNumberOfDrives(), 26);
    CHECK_EQ(files.getDriveAt(25), ftest::JStr("Z:\\"));
    g_drives = 0;            // rebuilt whole
    CHECK_EQ(files.getNumberOfDrives(), 0);
    CHECK(files.getDriveAt(0) == std::nullopt);
}

TEST(drive_kinds)
{
    ftest::FileControl files;
    CHECK_EQ(files.getDriveType("C:\\"), 1);
    CHECK_EQ(files.getDriveType("not a root"), 5);
    CHECK_EQ(files.getDriveType(absentRoot()), 5);

    tst::ImportHook type(files.module(), "kernel32.dll", "GetDriveTypeA", reinterpret_cast<void*>(fakeGetDriveTypeA));
    REQUIRE(type.active());
    struct Row { UINT windows; int kind; };
    // Fixed, removable, remote and CD-ROM drives map to 1, 2, 3 and 4. The other rows give 5,
    // including a RAM disk and the value 99, which Windows does not define.
    const Row rows[] = {
        {DRIVE_UNKNOWN, 5}, {DRIVE_NO_ROOT_DIR, 5}, {DRIVE_REMOVABLE, 2}, {DRIVE_FIXED, 1},
        {DRIVE_REMOTE, 3}, {DRIVE_CDROM, 4}, {DRIVE_RAMDISK, 5}, {99, 5},
    };
    for (const Row& row : rows) {
        SCOPED_INFO("GetDriveTypeA " + std::to_string(row.windows));
        g_driveType = row.windows;
        CHECK_EQ(files.getDriveType("X:\\"), row.kind);
        CHECK_EQ(g_driveRoot, std::string("X:\\"));
    }
}

TEST(compression_support_of_a_volume)
{
    ftest::FileControl files;
    // Wine's C: reports NTFS, but without FILE_FILE_COMPRESSION.
    CHECK(!files.supportsFileCompression("C:\\"));
    CHECK(!files.supportsFileCompression(absentRoot()));

    tst::ImportHook volume(files.module(), "kernel32.dll", "GetVolumeInformationA",
                           reinterpret_cast<void*>(fakeGetVolumeInformationA));
    REQUIRE(volume.active());
    struct Row { BOOL ok; DWORD flags; bool supported; };
    // FILE_FILE_COMPRESSION is the bit that decides. The second row sets its neighbour
    // FILE_VOLUME_QUOTAS (0x20 beside 0x10), and the third sets the right bit in a call that
    // fails.
    const Row rows[] = {
        {TRUE, FILE_FILE_COMPRESSION | FILE_CASE_PRESERVED_NAMES, true},
        {TRUE, FILE_CASE_PRESERVED_NAMES | FILE_VOLUME_QUOTAS, false},
        {FALSE, FILE_FILE_COMPRESSION, false},
    };
    for (const Row& row : rows) {
        SCOPED_INFO("flags " + std::to_string(row.flags) + " ok " + std::to_string(row.ok));
        // A new object puts argumentsAsExpected back to false, so each row has to prove its own
        // call.
        g_volume = VolumeFake();
        g_volume.ok = row.ok;
        g_volume.flags = row.flags;
        CHECK_EQ(files.supportsFileCompression("N:\\"), row.supported);
        CHECK_EQ(g_volume.root, std::string("N:\\"));
        CHECK(g_volume.argumentsAsExpected);
    }
}
