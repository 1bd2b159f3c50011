// Attributes, compression and times against Wine's real file system. Wine has no NTFS
// compression (FSCTL_SET_COMPRESSION fails with 50): its real failure lines are tested for
// real, the successful changes through an intercepted DeviceIoControl.
#include <windows.h>
#include <winioctl.h>
#include <cstring>
#include <string>
#include <vector>

#include "FileControlCalls.h"
#include "FilesTest.h"
#include "capture.h"
#include "check.h"
#include "intercept.h"

namespace {

// Kept as int like the values getFlags returns, so that comparisons do not mix signed and
// unsigned; the recorded calls hold DWORD and need a cast.
constexpr int kReadOnly = FILE_ATTRIBUTE_READONLY;
constexpr int kHidden = FILE_ATTRIBUTE_HIDDEN;
constexpr int kSystem = FILE_ATTRIBUTE_SYSTEM;
constexpr int kDirectory = FILE_ATTRIBUTE_DIRECTORY;
constexpr int kArchive = FILE_ATTRIBUTE_ARCHIVE;
constexpr int kCompressed = FILE_ATTRIBUTE_COMPRESSED;

// --- Intercepted calls of the library.

struct IoctlCall {
    DWORD code = 0;
    // Stays 0xFFFF when fewer than two input bytes are passed. That is neither
    // COMPRESSION_FORMAT_NONE (0) nor COMPRESSION_FORMAT_DEFAULT (1), so an absent state cannot
    // pass for a real one.
    USHORT state = 0xFFFF;
    DWORD inSize = 0;
    bool noOutput = false;
    BY_HANDLE_FILE_INFORMATION entry = {};
    DWORD attributesDuring = 0;   // of `watched`, while the call runs
};
// Settings and recordings of fakeDeviceIoControl. They are global because a Windows callback
// signature has no room for a context; each Interception resets them.
struct IoctlFake {
    BOOL result = TRUE;
    DWORD error = 0;
    std::string watched;
    std::vector<IoctlCall> calls;
} g_ioctl;

BOOL WINAPI fakeDeviceIoControl(HANDLE device, DWORD code, LPVOID in, DWORD inSize, LPVOID out, DWORD outSize,
                                LPDWORD returned, LPOVERLAPPED)
{
    IoctlCall call;
    call.code = code;
    call.inSize = inSize;
    if (in && inSize >= sizeof(USHORT)) std::memcpy(&call.state, in, sizeof(USHORT));
    call.noOutput = out == nullptr && outSize == 0;
    // The handle carries no path, so the entry behind it is identified by volume and file index,
    // and that has to happen while the library still has it open.
    GetFileInformationByHandle(device, &call.entry);
    call.attributesDuring = GetFileAttributesA(g_ioctl.watched.c_str());
    g_ioctl.calls.push_back(call);
    if (returned) *returned = 0;
    // Set last, because the two queries above can change the thread's last error, and the library
    // prints this value in its failure line.
    SetLastError(g_ioctl.error);
    return g_ioctl.result;
}

struct SetAttributesCall { std::string path; DWORD attributes; };
struct SetAttributesFake {
    int failFirst = 0;            // how many of the next calls fail (with 5)
    std::vector<SetAttributesCall> calls;
    // Points at a member of the current Interception, so it is valid only as long as that object
    // lives.
    tst::ImportHook* hook = nullptr;
} g_setAttributes;

BOOL WINAPI recordSetFileAttributesA(LPCSTR path, DWORD attributes)
{
    // Recorded before the choice to fail, so refused calls count in the totals as well.
    g_setAttributes.calls.push_back({path ? path : "(null)", attributes});
    // Counts down: with failFirst at 1 the next call fails with 5 and changes nothing on disk, and
    // the one after it reaches Windows.
    if (g_setAttributes.failFirst > 0) {
        --g_setAttributes.failFirst;
        SetLastError(ERROR_ACCESS_DENIED);
        return FALSE;
    }
    return g_setAttributes.hook->original<BOOL(WINAPI*)(LPCSTR, DWORD)>()(path, attributes);
}

tst::ImportHook* g_getAttributesHook = nullptr;
DWORD WINAPI compressedGetFileAttributesA(LPCSTR path)
{
    DWORD real = g_getAttributesHook->original<DWORD(WINAPI*)(LPCSTR)>()(path);
    // Adds the bit to real answers only; the failure value passes through as it is, so a missing
    // path still reads as missing.
    return real == INVALID_FILE_ATTRIBUTES ? real : real | FILE_ATTRIBUTE_COMPRESSED;
}

// Intercepts DeviceIoControl (and records SetFileAttributesA) for one case.
class Interception {
public:
    // The hooks are installed by the member initialisers and the globals are reset in the body, so
    // the library must not be called in between. Settings such as failFirst have to be made after
    // construction, or the reset wipes them. As the state is global, only one Interception should
    // exist at a time.
    explicit Interception(HMODULE module, const std::string& watched, BOOL result = TRUE, DWORD error = 0)
        : ioctl_(module, "kernel32.dll", "DeviceIoControl", reinterpret_cast<void*>(fakeDeviceIoControl)),
          setAttributes_(module, "kernel32.dll", "SetFileAttributesA", reinterpret_cast<void*>(recordSetFileAttributesA))
    {
        g_ioctl = IoctlFake();
        g_ioctl.result = result;
        g_ioctl.error = error;
        g_ioctl.watched = watched;
        g_setAttributes = SetAttributesFake();
        g_setAttributes.hook = &setAttributes_;
    }
    bool active() const { return ioctl_.active() && setAttributes_.active(); }
private:
    tst::ImportHook ioctl_;
    tst::ImportHook setAttributes_;
};

// Access 0 is enough to query the identity, full sharing keeps the open from clashing with other
// handles, and backup semantics allows directories. A path that cannot be opened gives all zeros,
// which sameEntry refuses.
BY_HANDLE_FILE_INFORMATION identity(const std::string& path)
{
    BY_HANDLE_FILE_INFORMATION info = {};
    HANDLE h = CreateFileA(path.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                           OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (h != INVALID_HANDLE_VALUE) {
        GetFileInformationByHandle(h, &info);
        CloseHandle(h);
    }
    return info;
}

// The last condition rejects a zero file index: two failed look-ups would both be all zeros and
// otherwise compare as equal.
bool sameEntry(const BY_HANDLE_FILE_INFORMATION& a, const BY_HANDLE_FILE_INFORMATION& b)
{
    return a.dwVolumeSerialNumber == b.dwVolumeSerialNumber && a.nFileIndexHigh == b.nFileIndexHigh &&
           a.nFileIndexLow == b.nFileIndexLow && (a.nFileIndexHigh | a.nFileIndexLow) != 0;
}

// The three times as Windows reports them (creation, last access, last write).
struct Times { jlong created = -1, accessed = -1, written = -1; };

// The high half is widened before the shift, since shifting a 32-bit value by 32 is undefined.
// High 0x01D20000 and low 0x22222222 give 0x01D2000022222222.
jlong toLong(const FILETIME& t)
{
    return static_cast<jlong>((static_cast<unsigned long long>(t.dwHighDateTime) << 32) | t.dwLowDateTime);
}

// Asks Windows directly, so that the library's getters are compared with an independent reading.
// All three times stay -1 when the path cannot be opened or queried.
Times timesOf(const std::string& path)
{
    Times out;
    HANDLE h = CreateFileA(path.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                           FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (h == INVALID_HANDLE_VALUE) return out;
    FILETIME c, a, w;
    if (GetFileTime(h, &c, &a, &w)) out = {toLong(c), toLong(a), toLong(w)};
    CloseHandle(h);
    return out;
}

// Prepares known times without going through the library's setters, for directories too. The last
// access time gets the same value, and the null pointer leaves the creation time alone.
bool setWriteTime(const std::string& path, jlong value)
{
    HANDLE h = CreateFileA(path.c_str(), FILE_WRITE_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                           OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (h == INVALID_HANDLE_VALUE) return false;
    // The first cast keeps the low 32 bits: 0x01C9ABCDF0000000 splits into low 0xF0000000 and high
    // 0x01C9ABCD.
    FILETIME t = {static_cast<DWORD>(value), static_cast<DWORD>(static_cast<unsigned long long>(value) >> 32)};
    BOOL ok = SetFileTime(h, nullptr, &t, &t);
    CloseHandle(h);
    return ok != FALSE;
}

// Reports a chosen platform from GetVersionExA (a failure for platform 0); counts the calls.
struct VersionFake { DWORD platform = VER_PLATFORM_WIN32_WINDOWS; DWORD build = 950; int calls = 0; } g_version;

BOOL WINAPI fakeGetVersionExA(LPOSVERSIONINFOA info)
{
    // Counted before the failure branch, so that the tests can tell a repeated query from a cached
    // answer even when the query fails.
    ++g_version.calls;
    if (g_version.platform == 0) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    // The size is saved first because ZeroMemory wipes that field too. Using the caller's size
    // clears the whole structure, whether it is the plain or the extended one.
    DWORD size = info->dwOSVersionInfoSize;
    ZeroMemory(info, size);
    info->dwOSVersionInfoSize = size;
    info->dwMajorVersion = g_version.platform == VER_PLATFORM_WIN32_WINDOWS ? 4 : 6;
    info->dwBuildNumber = g_version.build;
    info->dwPlatformId = g_version.platform;
    return TRUE;
}

// A folder of the case's own with one small file in it, and the library.
struct OneFile {
    // Members are initialised in this order: file needs dir, and written needs file. Destruction
    // runs the other way round, so the folder is removed last, after the library object is gone.
    ftest::TempFolder dir{tst::uniqueName("files_attributes")};
    std::string file = dir / "file.txt";
    bool written = tst::writeFile(file, "x");
    ftest::FileControl files;
};
// The same, with DeviceIoControl intercepted and SetFileAttributesA recorded.
struct InterceptedFile : OneFile {
    // Built after the base part, whose module and path it needs, and destroyed before it, so the
    // hooks go while the library object still exists.
    Interception fake{files.module(), file};
    bool ready() const { return written && fake.active(); }
};

// FILETIME values in ticks of 100 ns. The second one catches a low half treated as signed:
// 0xF0000000 would widen to 0xFFFFFFFFF0000000 and swamp the high half. The third catches rounding
// to coarser units.
const jlong kSomeTimes[] = {
    0x01D2000022222222LL,   // 2016
    0x01C9ABCDF0000000LL,   // 2009, low half above 2^31
    0x01D5A1B2C3D4E5F7LL,   // 2019, to the 100 ns
};

} // namespace

// --- Attributes

TEST(flags_are_read_and_set_as_windows_has_them)
{
    OneFile one;
    REQUIRE(one.written);
    const std::string& file = one.file;
    ftest::FileControl& files = one.files;
    CHECK_EQ(files.getFlags(file), static_cast<int>(GetFileAttributesA(file.c_str())));

    // All rows use the same file, so each also shows that the bits of the row before are gone.
    // Read-only (1) is expected back as 0x21, with the archive bit 0x20 added. The final 0 leaves
    // the file without read-only.
    const int rows[] = {kReadOnly, kHidden, kSystem, kArchive, kReadOnly | kHidden | kSystem | kArchive, 0};
    for (int flags : rows) {
        SCOPED_INFO("flags " + std::to_string(flags));
        CHECK(files.setFlags(file, flags));
        // Wine reports every file as archived.
        CHECK_EQ(files.getFlags(file), flags | kArchive);
    }
    // The directory bit is passed in as getFlags would report it, and a directory gets no archive
    // bit added. The second call, without hidden, has to take that bit off again.
    CHECK(files.setFlags(one.dir.path(), kDirectory | kHidden));
    CHECK_EQ(files.getFlags(one.dir.path()), kDirectory | kHidden);
    CHECK(files.setFlags(one.dir.path(), kDirectory));
    // INVALID_FILE_ATTRIBUTES is 0xFFFFFFFF, which is -1 as an int.
    CHECK_EQ(files.getFlags(one.dir / "missing.txt"), -1);
}

TEST(flags_keeping_the_compression_state_make_one_attribute_call)
{
    InterceptedFile one;
    REQUIRE(one.ready());
    const std::string& file = one.file;
    ftest::FileControl& files = one.files;

    // The file does not read as compressed and the flags do not ask for compression, so no device
    // call and no output are expected.
    std::string out = tst::captureStdout([&] { CHECK(files.setFlags(file, kHidden)); });
    CHECK_EQ(out, std::string());
    REQUIRE_EQ(g_setAttributes.calls.size(), 1u);
    CHECK_EQ(g_setAttributes.calls[0].path, file);
    CHECK_EQ(g_setAttributes.calls[0].attributes, static_cast<DWORD>(kHidden));
    CHECK_EQ(g_ioctl.calls.size(), 0u);

    // Its failure is the result.
    g_setAttributes.failFirst = 1;
    CHECK(!files.setFlags(file, kSystem));
    CHECK_EQ(g_setAttributes.calls.size(), 2u);
    CHECK_EQ(g_ioctl.calls.size(), 0u);
    // The refused call never reached Windows, so hidden is still there from the first call and
    // system was not added.
    CHECK_EQ(files.getFlags(file), kHidden | kArchive);
}

TEST(compression_fails_on_wine_with_its_own_error)
{
    ftest::TempFolder dir(tst::uniqueName("files_compress_real"));
    std::string file = dir / "file.txt";
    std::string folder = dir / "folder";
    REQUIRE(tst::writeFile(file, "x"));
    REQUIRE(CreateDirectoryA(folder.c_str(), nullptr));
    ftest::FileControl files;
    // Wine's volumes have no compression: FSCTL_SET_COMPRESSION gives ERROR_NOT_SUPPORTED (50).
    struct Row { std::string path; int flags; const char* kind; int after; };
    // The last column is what must be read back: the compressed bit is missing because the change
    // failed, and only the file gains the archive bit.
    const Row rows[] = {
        {file, kHidden | kCompressed, "file", kHidden | kArchive},
        {folder, kDirectory | kHidden | kCompressed, "directory", kDirectory | kHidden},
    };
    for (const Row& row : rows) {
        SCOPED_INFO(row.path);
        // Starts as the opposite of the expected result, so a call that never assigned it could
        // not pass.
        bool result = true;
        std::string out = tst::captureStdout([&] { result = files.setFlags(row.path, row.flags); });
        CHECK(!result);
        CHECK_EQ(out, "compress " + std::string(row.kind) + " " + row.path + " failed with error: 50\n");
        // The other bits are set all the same.
        CHECK_EQ(files.getFlags(row.path), row.after);
    }
    SetFileAttributesA(folder.c_str(), FILE_ATTRIBUTE_NORMAL);
}

TEST(compressing_a_read_only_file_clears_and_restores_read_only)
{
    InterceptedFile one;
    REQUIRE(one.ready());
    const std::string& file = one.file;
    ftest::FileControl& files = one.files;

    std::string out = tst::captureStdout([&] { CHECK(files.setFlags(file, kReadOnly | kCompressed)); });
    CHECK_EQ(out, std::string());
    REQUIRE_EQ(g_ioctl.calls.size(), 1u);
    const IoctlCall& call = g_ioctl.calls[0];
    CHECK_EQ(call.code, static_cast<DWORD>(FSCTL_SET_COMPRESSION));
    CHECK_EQ(call.state, static_cast<USHORT>(COMPRESSION_FORMAT_DEFAULT));
    // The input is a single USHORT, the compression format.
    CHECK_EQ(call.inSize, 2u);
    CHECK(call.noOutput);
    CHECK(sameEntry(call.entry, identity(file)));
    // This is the state while the device call ran. The end state alone could not show it, since
    // read-only is set again by then; compressing needs a handle with write access, which a
    // read-only file refuses.
    CHECK_EQ(call.attributesDuring & kReadOnly, 0u);
    // The compressed bit is absent although the call succeeded, because the fake only reports
    // success and compresses nothing.
    CHECK_EQ(files.getFlags(file), kReadOnly | kArchive);
    // Windows refuses to delete a read-only file, so the bit comes off before the folder is
    // removed.
    SetFileAttributesA(file.c_str(), FILE_ATTRIBUTE_NORMAL);
}

TEST(decompressing_files_and_directories)
{
    ftest::TempFolder dir(tst::uniqueName("files_decompress"));
    std::string file = dir / "file.txt";
    std::string folder = dir / "folder";
    REQUIRE(tst::writeFile(file, "x"));
    REQUIRE(CreateDirectoryA(folder.c_str(), nullptr));
    ftest::FileControl files;
    struct Row { std::string path; int flags; const char* kind; BOOL result; DWORD error; };
    // The folder is decompressed twice, once with success and once with a failure. That works
    // because the device call is faked and the compressed bit comes from the hook, so no row
    // changes what the next one reads as compressed.
    const Row rows[] = {
        {file, kHidden, "file", TRUE, 0},
        {folder, kDirectory, "directory", TRUE, 0},
        {folder, kDirectory, "directory", FALSE, ERROR_ACCESS_DENIED},
        {file, 0, "file", FALSE, ERROR_INVALID_FUNCTION},
    };
    for (const Row& row : rows) {
        SCOPED_INFO(row.path + " " + std::to_string(row.result));
        // Made anew for each row, which empties the recordings; the check for exactly one device
        // call relies on that.
        Interception fake(files.module(), row.path, row.result, row.error);
        // Entries that read as compressed.
        tst::ImportHook attributes(files.module(), "kernel32.dll", "GetFileAttributesA",
                                   reinterpret_cast<void*>(compressedGetFileAttributesA));
        // The fake calls the real function through this pointer, so it has to be set before the
        // library reads any attributes. Each row sets it again, as the hook lives for one pass
        // only.
        g_getAttributesHook = &attributes;
        REQUIRE(fake.active());
        REQUIRE(attributes.active());
        // Starts as the opposite of what the row expects, for the success rows as well as the
        // failing ones.
        bool result = !row.result;
        std::string out = tst::captureStdout([&] { result = files.setFlags(row.path, row.flags); });
        CHECK_EQ(result, row.result != FALSE);
        REQUIRE_EQ(g_ioctl.calls.size(), 1u);
        CHECK_EQ(g_ioctl.calls[0].state, static_cast<USHORT>(COMPRESSION_FORMAT_NONE));
        // Directories are opened with backup semantics: the handle is the folder's.
        CHECK(sameEntry(g_ioctl.calls[0].entry, identity(row.path)));
        // Success prints nothing. For the failing folder row the line is "decompress directory",
        // the path, and "failed with error: 5".
        std::string expected = row.result ? std::string()
                                          : "decompress " + std::string(row.kind) + " " + row.path +
                                                " failed with error: " + std::to_string(row.error) + "\n";
        CHECK_EQ(out, expected);
    }
}

TEST(compression_without_a_handle_says_why)
{
    ftest::TempFolder dir(tst::uniqueName("files_compress_nohandle"));
    std::string held = dir / "held.txt";
    std::string missing = dir / "missing.txt";
    REQUIRE(tst::writeFile(held, "x"));
    ftest::FileControl files;
    // Declared after dir, so its destructor runs first: the process has ended and let go of the
    // file before the folder is removed.
    ftest::Holder holder(held);
    REQUIRE(holder.held());
    // INVALID_FILE_ATTRIBUTES has all bits set, so a test of the compressed bit (0x800) on it
    // comes out true. This is why the missing path, with flags 0, is expected to ask for
    // decompression.
    struct Row { std::string path; int flags; std::string line; size_t attributeCalls; };
    const Row rows[] = {
        // Held without sharing: the attributes change, the open for compression cannot.
        {held, kHidden | kCompressed, "compress file " + held + " failed, can't get handle, error: 32\n", 1},
        // A path that cannot be read counts as compressed, so this asks to decompress; the
        // unreadable attributes are not "restored" afterwards.
        {missing, 0, "decompress file " + missing + " failed, can't get handle, error: 2\n", 1},
    };
    for (const Row& row : rows) {
        SCOPED_INFO(row.path);
        Interception fake(files.module(), row.path);
        REQUIRE(fake.active());
        bool result = true;
        std::string out = tst::captureStdout([&] { result = files.setFlags(row.path, row.flags); });
        CHECK(!result);
        CHECK_EQ(out, row.line);
        // Without a handle there is nothing to send the request to, so the device call must not be
        // made at all.
        CHECK_EQ(g_ioctl.calls.size(), 0u);
        CHECK_EQ(g_setAttributes.calls.size(), row.attributeCalls);
        // Writing 0xFFFFFFFF back would ask for every attribute at once, so the failure value of a
        // read must never appear among the writes.
        for (auto& call : g_setAttributes.calls) CHECK_NE(call.attributes, INVALID_FILE_ATTRIBUTES);
    }
    CHECK_EQ(files.getFlags(held), kHidden | kArchive);
}

TEST(a_failed_attribute_change_is_no_success)
{
    InterceptedFile one;
    REQUIRE(one.ready());
    const std::string& file = one.file;
    ftest::FileControl& files = one.files;
    // Set after InterceptedFile is built, because its Interception resets the counter to 0.
    g_setAttributes.failFirst = 1;
    // The output stays empty because the device call worked: a refused attribute change shows in
    // the result alone.
    std::string out = tst::captureStdout([&] { CHECK(!files.setFlags(file, kHidden | kCompressed)); });
    CHECK_EQ(out, std::string());
    CHECK_EQ(g_ioctl.calls.size(), 1u);   // the compression itself succeeded
    CHECK_EQ(files.getFlags(file), kArchive);
}

// --- Times

TEST(times_written_read_back_the_same)
{
    OneFile one;
    REQUIRE(one.written);
    const std::string& file = one.file;
    ftest::FileControl& files = one.files;
    for (jlong value : kSomeTimes) {
        SCOPED_INFO("time " + std::to_string(value));
        CHECK(files.setLastModified(file, value));
        CHECK_EQ(files.getLastModified(file), value);
        // Ten ticks (1 microsecond) more than the write time, so that a mix-up of the two times
        // would show in either check.
        CHECK(files.setLastAccessed(file, value + 10));
        CHECK_EQ(files.getLastAccessed(file), value + 10);
        CHECK_EQ(files.getLastModified(file), value);        // the other times stay
    }
    // Wine cannot set creation times: the call succeeds and the others stay; the getter gives
    // what Windows reports.
    Times before = timesOf(file);
    // Only success and the two untouched times are checked here; the creation time is compared
    // below with what Windows reports, not with the value passed in.
    CHECK(files.setCreated(file, kSomeTimes[0]));
    Times after = timesOf(file);
    CHECK_EQ(after.accessed, before.accessed);
    CHECK_EQ(after.written, before.written);
    CHECK_EQ(files.getCreated(file), after.created);
}

TEST(times_of_missing_entries_and_directories)
{
    ftest::TempFolder dir(tst::uniqueName("files_times_edges"));
    std::string missing = dir / "missing.txt";
    std::string folder = dir / "folder";
    REQUIRE(CreateDirectoryA(folder.c_str(), nullptr));
    // Goes through the test's own helper, because the library refuses to give times to
    // directories, as checked below.
    REQUIRE(setWriteTime(folder, kSomeTimes[1]));
    ftest::FileControl files;

    CHECK_EQ(files.getCreated(missing), -1);
    CHECK_EQ(files.getLastAccessed(missing), -1);
    CHECK_EQ(files.getLastModified(missing), -1);
    CHECK(!files.setCreated(missing, kSomeTimes[0]));
    CHECK(!files.setLastAccessed(missing, kSomeTimes[0]));
    CHECK(!files.setLastModified(missing, kSomeTimes[0]));
    // Directories are read (opened with backup semantics) but cannot be given times.
    Times real = timesOf(folder);
    CHECK_EQ(files.getCreated(folder), real.created);
    CHECK_EQ(files.getLastAccessed(folder), real.accessed);
    CHECK_EQ(files.getLastModified(folder), kSomeTimes[1]);
    CHECK(!files.setCreated(folder, kSomeTimes[0]));
    CHECK(!files.setLastAccessed(folder, kSomeTimes[0]));
    CHECK(!files.setLastModified(folder, kSomeTimes[0]));
    // The three refused calls must also have left the write time as it was.
    CHECK_EQ(files.getLastModified(folder), kSomeTimes[1]);
    // The NT route opens the path itself: a wildcard names nothing.
    CHECK_EQ(files.getLastModified(dir / "*"), -1);
}

TEST(times_on_the_windows_9x_route_come_from_the_search)
{
    ftest::TempFolder dir(tst::uniqueName("files_times_9x"));
    REQUIRE(tst::writeFile(dir / "b.txt", "b"));
    REQUIRE(tst::writeFile(dir / "a.txt", "a"));
    REQUIRE(setWriteTime(dir / "a.txt", kSomeTimes[0]));
    // The two files get different write times, so the wildcard checks can tell which match was
    // used.
    REQUIRE(setWriteTime(dir / "b.txt", kSomeTimes[1]));
    std::string folder = dir / "folder";
    REQUIRE(CreateDirectoryA(folder.c_str(), nullptr));
    REQUIRE(setWriteTime(folder, kSomeTimes[2]));
    // A library of its own: the platform test is cached for the life of the module.
    ftest::FileControl files(ftest::FileControl::freshCopy().c_str());
    REQUIRE(files.loaded());
    // Has to be in place before the first time is read, because that read fixes the platform for
    // the life of the module.
    tst::ImportHook version(files.module(), "kernel32.dll", "GetVersionExA", reinterpret_cast<void*>(fakeGetVersionExA));
    REQUIRE(version.active());
    g_version = VersionFake();

    // A wildcard gives the times of the first match.
    WIN32_FIND_DATAA first;
    // The order of matches is up to the file system, so the expected first match is asked of
    // Windows and not assumed to be a.txt.
    HANDLE search = FindFirstFileA((dir / "*.txt").c_str(), &first);
    REQUIRE(search != INVALID_HANDLE_VALUE);
    FindClose(search);
    CHECK_EQ(files.getLastModified(dir / "*.txt"), toLong(first.ftLastWriteTime));
    CHECK_EQ(files.getLastAccessed(dir / "*.txt"), toLong(first.ftLastAccessTime));
    CHECK_EQ(files.getCreated(dir / "*.txt"), toLong(first.ftCreationTime));
    CHECK_EQ(files.getLastModified(dir / "b.txt"), kSomeTimes[1]);
    CHECK_EQ(files.getLastModified(folder), kSomeTimes[2]);
    CHECK_EQ(files.getLastModified(dir / "missing.txt"), -1);
    // Six reads have run by now, and only the first may have asked for the platform.
    CHECK_EQ(g_version.calls, 1);   // asked once, then cached
    // Setting times does not depend on the platform.
    CHECK(files.setLastModified(dir / "a.txt", kSomeTimes[2]));
    CHECK_EQ(files.getLastModified(dir / "a.txt"), kSomeTimes[2]);
}

namespace {

// The library's GetFileAttributesExA (found by name): Windows' own answer, or a failure, or the
// answer marked as a reparse point's with its times cleared; the paths it was asked about.
struct AttributesExFake {
    enum Mode { Real, Fail, ReparsePoint } mode = Real;
    std::vector<std::string> asked;
} g_attributesEx;

BOOL WINAPI fakeGetFileAttributesExA(LPCSTR path, GET_FILEEX_INFO_LEVELS level, LPVOID out)
{
    // Noted before the mode is looked at, so failing queries are listed too and an empty list
    // proves that none was made.
    g_attributesEx.asked.push_back(path);
    if (g_attributesEx.mode == AttributesExFake::Fail) {
        SetLastError(ERROR_ACCESS_DENIED);
        return FALSE;
    }
    BOOL ok = GetFileAttributesExA(path, level, out);
    if (ok && g_attributesEx.mode == AttributesExFake::ReparsePoint) {
        auto* data = static_cast<WIN32_FILE_ATTRIBUTE_DATA*>(out);
        data->dwFileAttributes |= FILE_ATTRIBUTE_REPARSE_POINT;
        // One tick in place of each real time: if the library used the answer for the link, the
        // result would be 1 and the comparison would fail.
        data->ftCreationTime = data->ftLastAccessTime = data->ftLastWriteTime = FILETIME{1, 0};
    }
    return ok;
}

// The library's opens: how it opened each path.
struct OpenCall { std::string path; DWORD access, share, disposition, flags; };
// Grows with each open of the library until it is cleared, so it has to be cleared before every
// step that checks it.
std::vector<OpenCall> g_opens;

HANDLE WINAPI recordCreateFileA(LPCSTR path, DWORD access, DWORD share, LPSECURITY_ATTRIBUTES sa, DWORD disposition,
                                DWORD flags, HANDLE templ)
{
    g_opens.push_back({path, access, share, disposition, flags});
    return CreateFileA(path, access, share, sa, disposition, flags, templ);
}

} // namespace

// On the NT line one attribute query gives the three times; only where it is missing or fails,
// for a reparse point (the query describes the link, the open its target) and for devices does
// the library open the path for attributes only and ask the handle.
TEST(times_on_the_nt_line_come_from_one_attribute_query)
{
    ftest::TempFolder dir(tst::uniqueName("files_times_query"));
    std::string file = dir / "a.txt";
    REQUIRE(tst::writeFile(file, "a"));
    REQUIRE(setWriteTime(file, kSomeTimes[0]));
    std::string folder = dir / "folder";
    REQUIRE(CreateDirectoryA(folder.c_str(), nullptr));
    REQUIRE(setWriteTime(folder, kSomeTimes[1]));
    // A library of its own: the function found by name is kept for the life of the module.
    ftest::FileControl files(ftest::FileControl::freshCopy().c_str());
    REQUIRE(files.loaded());
    tst::ImportHook open(files.module(), "kernel32.dll", "CreateFileA", reinterpret_cast<void*>(recordCreateFileA));
    REQUIRE(open.active());
    // Demands exactly one open, of this very path. Access 0 is enough to read times, and backup
    // semantics is what lets a directory be opened.
    auto openedForTimes = [](const std::string& path) {
        return g_opens.size() == 1 && g_opens[0].path == path && g_opens[0].access == 0 && g_opens[0].share == 0 &&
               g_opens[0].disposition == OPEN_EXISTING && g_opens[0].flags == FILE_FLAG_BACKUP_SEMANTICS;
    };
    // The opens made here are not recorded, since the hook covers the imports of the library's
    // module and not those of the test.
    Times fileTimes = timesOf(file), folderTimes = timesOf(folder);

    {   // A system without GetFileAttributesExA: the handle route.
        tst::ProcStandIn missing(files.module(), "GetFileAttributesExA", nullptr);
        g_opens.clear();
        CHECK_EQ(files.getLastModified(file), kSomeTimes[0]);
        CHECK(openedForTimes(file));
        CHECK_EQ(missing.lookups(), 1);
    }
    // Stays until the end of the test, because the library keeps the function it finds here and
    // does not look it up again.
    tst::ProcStandIn query(files.module(), "GetFileAttributesExA", reinterpret_cast<void*>(fakeGetFileAttributesExA));
    g_attributesEx = AttributesExFake();

    struct Row { std::string path; Times expected; };
    const Row rows[] = {{file, fileTimes}, {folder, folderTimes}, {"C:\\", timesOf("C:\\")}};
    for (const Row& r : rows) {
        SCOPED_INFO(r.path);
        g_opens.clear();
        g_attributesEx.asked.clear();
        CHECK_EQ(files.getCreated(r.path), r.expected.created);
        CHECK_EQ(files.getLastAccessed(r.path), r.expected.accessed);
        CHECK_EQ(files.getLastModified(r.path), r.expected.written);
        // One query for each of the three getters: the times are not cached between calls, and
        // none of them opened the path.
        CHECK_EQ(g_attributesEx.asked.size(), 3u);
        CHECK(g_opens.empty());
    }
    // Nine reads have been answered by now, three for each of three paths, from this single
    // look-up.
    CHECK_EQ(query.lookups(), 1);   // found once, kept

    const AttributesExFake::Mode handleRoutes[] = {AttributesExFake::Fail, AttributesExFake::ReparsePoint};
    for (AttributesExFake::Mode mode : handleRoutes) {
        SCOPED_INFO(mode == AttributesExFake::Fail ? "the query fails" : "a reparse point");
        g_attributesEx.mode = mode;
        g_opens.clear();
        // In the reparse point mode the query succeeds, so the right time here proves that its
        // answer was dropped in favour of the handle's.
        CHECK_EQ(files.getLastModified(file), kSomeTimes[0]);
        CHECK(openedForTimes(file));
        g_opens.clear();
        CHECK_EQ(files.getCreated(folder), folderTimes.created);
        CHECK(openedForTimes(folder));
    }
    // Back to real answers, which the look-alike file at the end needs: with a failing query it
    // would be opened.
    g_attributesEx.mode = AttributesExFake::Real;

    // Devices are opened as the handle route opens them, never queried; Wine's give no times.
    const char* const devices[] = {"NUL", "nul.txt", "C:\\any\\Com1", "CON", "CONOUT$", "lpt9.log", "\\\\.\\C:",
                                   "\\\\?\\GLOBALROOT\\Device\\Null"};
    // The list has reserved names in mixed case, with an extension and below a folder, and paths
    // in the device forms. Each must reach CreateFileA unchanged and only once, even though no
    // times come back.
    for (const char* device : devices) {
        SCOPED_INFO(device);
        g_opens.clear();
        g_attributesEx.asked.clear();
        CHECK_EQ(files.getLastModified(device), -1);
        CHECK(openedForTimes(device));
        CHECK(g_attributesEx.asked.empty());
    }
    // Names that only look like one are files.
    std::string lookalike = dir / "console.txt";
    REQUIRE(tst::writeFile(lookalike, "c"));
    REQUIRE(setWriteTime(lookalike, kSomeTimes[2]));
    g_opens.clear();
    CHECK_EQ(files.getLastModified(lookalike), kSomeTimes[2]);
    CHECK(g_opens.empty());
    // Here the query fails for real and the open after it fails as well, which leaves -1.
    CHECK_EQ(files.getLastModified(dir / "missing.txt"), -1);
}

TEST(a_failed_platform_query_is_asked_again)
{
    ftest::TempFolder dir(tst::uniqueName("files_times_platform"));
    REQUIRE(tst::writeFile(dir / "a.txt", "a"));
    REQUIRE(setWriteTime(dir / "a.txt", kSomeTimes[0]));
    ftest::FileControl files(ftest::FileControl::freshCopy().c_str());
    REQUIRE(files.loaded());
    tst::ImportHook version(files.module(), "kernel32.dll", "GetVersionExA", reinterpret_cast<void*>(fakeGetVersionExA));
    REQUIRE(version.active());
    g_version = VersionFake();
    // The wildcard tells the two routes apart: the search gives the time of a.txt, while a direct
    // open finds nothing and gives -1.
    std::string wildcard = dir / "*.txt";

    g_version.platform = 0;                       // fails: not Windows 9x, not cached
    CHECK_EQ(files.getLastModified(wildcard), -1);
    CHECK_EQ(files.getLastModified(wildcard), -1);
    // One query for each read: a failure is not kept.
    CHECK_EQ(g_version.calls, 2);
    g_version.platform = VER_PLATFORM_WIN32_WINDOWS;
    CHECK_EQ(files.getLastModified(wildcard), kSomeTimes[0]);
    g_version.platform = VER_PLATFORM_WIN32_NT;   // the first answer stays
    CHECK_EQ(files.getLastModified(wildcard), kSomeTimes[0]);
    // Two failed queries and the one that succeeded. The last read added none, so its result came
    // from the kept Windows 9x answer although the fake by then reports NT.
    CHECK_EQ(g_version.calls, 3);
}
