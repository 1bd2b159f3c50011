// Rows of FileControlWin32: attributes and times, moves and deferred ones, paths, version
// resources, drives and free space. Paths lie in the case's folder; the version resources are
// the file tests' fixture DLLs.
#include "../Sweep.h"

#include "check.h"
#include "com_corvane_hvx6283e_win32_FileControlWin32.h"
#include "programs.h"

namespace {

using namespace rel;

const char kClass[] = "com/corvane/hvx6283e/win32/FileControlWin32";

// A path text of the lengths that still fit the 260-byte buffers is a path like any other.
Row& fitsAsPath(Row& r, int param, Expect e)
{
    std::string label = "arg " + std::to_string(param + 1) + " (name) 259 ";
    return r.whenLabel(label, e);
}

jlong fileTime(const std::string& path, int which)
{
    HANDLE f = CreateFileA(path.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                           FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    FILETIME t[3] = {};
    GetFileTime(f, &t[0], &t[1], &t[2]);
    CloseHandle(f);
    return static_cast<jlong>((static_cast<ULONGLONG>(t[which].dwHighDateTime) << 32) | t[which].dwLowDateTime);
}

std::string fixture(const char* name) { return tst::binPath(name); }

} // namespace

REL_ROWS(files)
{
    row(kAgent, kClass, "getFlagsNative", "(Ljava/lang/String;)I")
        .roleList({Role::Name})
        .failsWith(-1)
        .watching(WatchFiles)
        .base([](Case& c) { return Args{c.file("f.txt")}; });

    row(kAgent, kClass, "setFlagsNative", "(Ljava/lang/String;I)Z")
        .roleList({Role::Name, Role::Value})
        .failsWithBool(false)
        .watching(WatchFiles)
        .prints({"compress %s %s failed with error: %d\n", "decompress %s %s failed with error: %d\n",
                 "compress file %s failed, can't get handle, error: %d\n",
                 "decompress file %s failed, can't get handle, error: %d\n"})
        .base([](Case& c) { return Args{c.file("f.txt"), tjvm::I(FILE_ATTRIBUTE_HIDDEN)}; })
        .succeedsWhen([](Case& c, const Result&) {
            return GetFileAttributesA(c.path("f.txt").c_str()) & FILE_ATTRIBUTE_HIDDEN ? "" : "not hidden";
        });

    const char* const getters[] = {"getCreatedNative", "getLastAccessedNative", "getLastModifiedNative"};
    const char* const setters[] = {"setCreatedNative", "setLastAccessedNative", "setLastModifiedNative"};
    for (int which = 0; which < 3; ++which) {
        row(kAgent, kClass, getters[which], "(Ljava/lang/String;)J")
            .roleList({Role::Name})
            .failsWithLong(-1)
            .watching(WatchFiles)
            .base([](Case& c) { return Args{c.file("f.txt")}; })
            .succeedsWhen([which](Case& c, const Result& r) {
                return r.j() == fileTime(c.path("f.txt"), which) ? "" : "not the file's time";
            });
        row(kAgent, kClass, setters[which], "(Ljava/lang/String;J)Z")
            .roleList({Role::Name, Role::Value})
            .failsWithBool(false)
            .watching(WatchFiles)
            .base([](Case& c) { return Args{c.file("f.txt"), tjvm::J(0x01D0000000000000LL)}; });
    }

    row(kAgent, kClass, "deleteFileNative", "(Ljava/lang/String;I)I")
        .roleList({Role::Name, Role::Value})
        .failsWith(com_corvane_hvx6283e_win32_FileControlWin32_NOT_DONE)
        .watching(WatchFiles)
        .base([](Case& c) { return Args{c.file("f.txt"), tjvm::I(0)}; })
        .succeedsWhen([](Case&, const Result& r) { return r.i() == 2 ? "" : "not scheduled"; });

    Row& move = row(kAgent, kClass, "moveFileNative", "(Ljava/lang/String;Ljava/lang/String;I)I")
        .roleList({Role::Name, Role::Name, Role::Value})
        .failsWith(1)
        .watching(WatchFiles)
        .tolerates({"MoveFileExA"}, "a move refused as for a file in use is scheduled (the result says so)")
        .base([](Case& c) { return Args{c.file("a.txt"), c.path("b.txt"), tjvm::I(0)}; })
        .succeedsWhen([](Case& c, const Result& r) {
            return r.i() == 0 && GetFileAttributesA(c.path("b.txt").c_str()) != INVALID_FILE_ATTRIBUTES ? "" : "not moved";
        })
        .also("a source held open without sharing, deferred through MoveFileExA",
              [](Case& c, Args&) {
                  HANDLE h = CreateFileA(c.path("a.txt").c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
                  c.atEnd([h] { CloseHandle(h); });
              },
              result(2))
        .also("a source held open without sharing, deferred through WININIT.INI",
              [](Case& c, Args& a) {
                  HANDLE h = CreateFileA(c.path("a.txt").c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
                  c.atEnd([h] { CloseHandle(h); });
                  a[2] = tjvm::I(1);
              },
              result(2))
        .also("a source held open, a target with \"=\" for WININIT.INI",
              [](Case& c, Args& a) {
                  HANDLE h = CreateFileA(c.path("a.txt").c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
                  c.atEnd([h] { CloseHandle(h); });
                  a[1] = c.path("b=c.txt");
                  a[2] = tjvm::I(1);
              },
              failure());
    // No buffer of the library holds a target: the system takes what it takes (Wine moves to
    // paths beyond MAX_PATH as long as each name fits).
    fitsAsPath(move, 1, succeeds("a target path that fits the buffer"))
        .whenLabel("arg 2 (name) 260 ", succeeds("a target beyond MAX_PATH that the system takes"))
        .whenLabel("arg 2 (name) 261 ", succeeds("a target beyond MAX_PATH that the system takes"));

    row(kAgent, kClass, "getFullPathNameNative", "(Ljava/lang/String;)Ljava/lang/String;")
        .roleList({Role::Name})
        .failsWithNull()
        .watching(WatchFiles)
        .base([](Case& c) {
            c.file("long name.txt");
            char shortPath[MAX_PATH];
            REQUIRE(GetShortPathNameA(c.path("long name.txt").c_str(), shortPath, MAX_PATH) > 0);
            return Args{std::string(shortPath)};
        })
        .succeedsWhen([](Case&, const Result& r) {
            std::string got = tjvm::utf8(r.l());
            return got.size() > 13 && got.compare(got.size() - 13, 13, "long name.txt") == 0 ? "" : "not the long name: " + got;
        })
        .tolerates({"FindFirstFileA"}, "a component that cannot be found goes through as written, with the rest")
        // A component without "~" goes through as it is.
        .when(0, Bad::LoneHigh, succeeds("copied as it is"))
        .when(0, Bad::LoneLow, succeeds("copied as it is"))
        .when(0, Bad::NotInCodePage, succeeds("copied as it is"));

    row(kAgent, kClass, "getShortPathNameNative", "(Ljava/lang/String;)Ljava/lang/String;")
        .roleList({Role::Name})
        .failsWithNull()
        .watching(WatchFiles)
        .base([](Case& c) { return Args{c.file("long name.txt")}; });

    for (const char* method : {"getWindowsDirectoryNative", "getSystemDirectoryNative", "getUserNameNative",
                               "getComputerNameNative"}) {
        row(kAgent, kClass, method, "()Ljava/lang/String;")
            .failsWithNull()
            // What Windows does not fill is the empty text (as the Java side expects).
            .givesUpToo([](const Result& r) { return r.l() && tjvm::utf8(r.l()).empty(); })
            .tolerates({"GetModuleHandleA", "GetProcAddress", "GetSystemWindowsDirectoryA"},
                       "without the system-wide directory the per-user one is given")
            .base([](Case&) { return Args{}; })
            .succeedsWhen([](Case&, const Result& r) { return tjvm::utf8(r.l()).empty() ? "empty" : ""; });
    }

    row(kAgent, kClass, "getVersionNative", "(Ljava/lang/String;)J")
        .roleList({Role::Name})
        .failsWithLong(-1)
        .watching(WatchFiles)
        .base([](Case&) { return Args{fixture("files_version_one.dll")}; })
        .succeedsWhen([](Case&, const Result& r) { return r.j() == 0x00050001'0A280884LL ? "" : "not 5.1.2600.2180"; })
        .also("a file without a version resource", [](Case&, Args& a) { a[0] = fixture("files_version_none.dll"); }, failure());

    row(kAgent, kClass, "getFilePropertyNative", "(Ljava/lang/String;Ljava/lang/String;)Ljava/lang/String;")
        .roleList({Role::Name, Role::Name})
        .failsWithNull()
        .watching(WatchFiles)
        .lengthsToo({230, 231, 232})
        .base([](Case&) { return Args{fixture("files_version_one.dll"), "FileVersion"}; })
        .succeedsWhen([](Case&, const Result& r) { return tjvm::utf8(r.l()) == "5.1.2600.2180" ? "" : "not its file version"; })
        .whenLabel("arg 2 (name) \"\"", succeeds("the empty name reads the translation's block itself"))
        // Entry names around the 256-byte sub-block buffer (25 bytes are the prefix).
        .also("the fixture's entry of a 230-character name", [](Case&, Args& a) { a[1] = std::string(230, 'M'); },
              succeeds("the longest name the sub-block buffer takes"))
        .also("a 231-character name, which cut to 230 would name that entry", [](Case&, Args& a) { a[1] = std::string(231, 'M'); },
              failure());

    Row& space = row(kAgent, kClass, "getFreeSpaceNative", "(Ljava/lang/String;)J")
        .roleList({Role::Name})
        .failsWithLong(-1)
        .watching(WatchFiles)
        .base([](Case& c) { return Args{c.folder()}; })
        .tolerates({"GetVersionExA"}, "a system whose version cannot be read is not the first Windows 95")
        .succeedsWhen([](Case&, const Result& r) { return r.j() > 0 ? "" : "no free space"; });
    // Only the first three characters name the volume.
    for (const char* l : {"259 ", "260 ", "261 ", "1023 ", "1024 ", "1025 "})
        space.whenLabel(std::string("arg 1 (name) ") + l, succeeds("the volume is the path's first three characters"));
    space.when(0, Bad::LoneHigh, succeeds("the volume is the path's first three characters"))
        .when(0, Bad::LoneLow, succeeds("the volume is the path's first three characters"))
        .when(0, Bad::NotInCodePage, succeeds("the volume is the path's first three characters"));

    row(kAgent, kClass, "isLockedNative", "(Ljava/lang/String;)Z")
        .roleList({Role::Name})
        .failsWithBool(true)
        .watching(WatchFiles)
        .base([](Case& c) { return Args{c.file("f.txt")}; });

    row(kAgent, kClass, "getNumberOfDrives", "()I")
        .failsWith(0)
        .base([](Case&) { return Args{}; });

    row(kAgent, kClass, "getDriveAt", "(I)Ljava/lang/String;")
        .roleList({Role::Choice})
        .failsWithNull()
        .base([](Case& c) {
            Result n = callNative(kAgent, kClass, "getNumberOfDrives", "()I", c, {});
            REQUIRE(n.i() >= 2);   // C: and Z: on Wine
            return Args{tjvm::I(0)};
        })
        .choice(0, 0, 1);

    row(kAgent, kClass, "getDriveTypeNative", "(Ljava/lang/String;)I")
        .roleList({Role::Name})
        .failsWith(com_corvane_hvx6283e_win32_FileControlWin32_DRIVE_OTHER)
        .base([](Case&) { return Args{"C:\\"}; });

    row(kAgent, kClass, "supportsFileCompressionNative", "(Ljava/lang/String;)Z")
        .roleList({Role::Name})
        .failsWithBool(false)
        .base([](Case&) { return Args{"C:\\"}; })
        .baselineGives(resultBool(false));   // Wine's C: reports no compression

    // Attributes, names, versions and space of the case's files, and a move; a file that is
    // not there.
    family("files")
        .main("getFlagsNative(")
        .main("setFlagsNative(")
        .main("getFullPathNameNative(")
        .main("getShortPathNameNative(")
        .main("getVersionNative(")
        .main("getFilePropertyNative(")
        .main("getFreeSpaceNative(")
        .main("isLockedNative(")
        .main("moveFileNative(")
        .failing("getFlagsNative(", "arg 1 (name) 261 characters");
}
