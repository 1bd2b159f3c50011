// File times and attributes of FileControlWin32 against GetFileAttributesExA and
// GetFileAttributesA, over the files of one folder.
#include "Bench.h"
#include "Support.h"

#include <memory>

namespace bench {
namespace {

// Times two native file queries, last-write time and attributes, against the Win32 calls that give
// the same facts. prepare builds a FileSet of n files and keeps what Windows reported for each;
// both passes then walk the set by index and compare every answer with that record, so a wrong
// result stops the pass. The passes need prepare first, and finish drops the set.
const char* const kFiles = "com/corvane/hvx6283e/win32/FileControlWin32";

// n files of a folder of the run's own, their Java and ANSI paths, and what Windows says of them.
class FileSet {
public:
    // CREATE_NEW fails when the name exists, so each file is sure to be a new one. Expected values
    // are read back from Windows instead of being assumed from the flags given at creation.
    explicit FileSet(long n) : folder_("files")
    {
        for (long i = 0; i < n; ++i) {
            std::string path = folder_.path() + "file" + std::to_string(i) + ".txt";
            HANDLE h = CreateFileA(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
            expect(h != INVALID_HANDLE_VALUE, "cannot make " + path);
            DWORD written = 0;
            WriteFile(h, path.c_str(), static_cast<DWORD>(path.size()), &written, nullptr);
            // Closed before the attributes are read: the last-write time is only settled once the
            // writing handle is gone, and an earlier reading could differ from what the passes
            // see.
            CloseHandle(h);
            WIN32_FILE_ATTRIBUTE_DATA data;
            expect(GetFileAttributesExA(path.c_str(), GetFileExInfoStandard, &data) != FALSE, "cannot read " + path);
            paths.push_back(path);
            javaPaths.push_back(tjvm::str(path));
            info.push_back(data);
        }
    }
    // The three vectors run in step: index i means the same file in each of them.
    std::vector<std::string> paths;
    std::vector<jstring> javaPaths;
    std::vector<WIN32_FILE_ATTRIBUTE_DATA> info;
private:
    BenchFolder folder_;
};

// Joins the two halves of a FILETIME without changing unit or epoch, so the native is held to the
// plain count of 100 ns steps since 1601. High 1 and low 5 give 4294967301. The widening must come
// before the shift, as a 32-bit value can't be shifted by 32.
jlong javaTime(const FILETIME& t)
{
    return static_cast<jlong>((static_cast<unsigned long long>(t.dwHighDateTime) << 32) | t.dwLowDateTime);
}

// getLastModifiedNative (the NT line) against one GetFileAttributesExA per file.
class LastModified : public Case {
public:
    std::string name() const override { return "getLastModifiedNative, a file's last-write time"; }
    std::string raw() const override { return "GetFileAttributesExA"; }
    std::string item() const override { return "file"; }
    std::vector<long> sizes() const override { return {1000, 10000}; }
    long smokeSize() const override { return 20; }
    double goal() const override { return 1.2; }
    void prepare(long n) override
    {
        files_.reset(new FileSet(n));
        self_ = receiver(kFiles);
    }
    void exportPass() override
    {
        // The Java strings were made in prepare, so the loop creates none of its own.
        for (size_t i = 0; i < files_->paths.size(); ++i) {
            jlong t = agent().call(self_, "getLastModifiedNative", "(Ljava/lang/String;)J", tjvm::L(files_->javaPaths[i])).j;
            expect(t == javaTime(files_->info[i].ftLastWriteTime), "wrong time of " + files_->paths[i]);
        }
    }
    void rawPass() override
    {
        for (size_t i = 0; i < files_->paths.size(); ++i) {
            WIN32_FILE_ATTRIBUTE_DATA data;
            BOOL ok = GetFileAttributesExA(files_->paths[i].c_str(), GetFileExInfoStandard, &data);
            // ok is tested first because data is left unset when the call fails.
            expect(ok && javaTime(data.ftLastWriteTime) == javaTime(files_->info[i].ftLastWriteTime), "raw time");
        }
    }
    void finish() override { files_.reset(); }
private:
    std::unique_ptr<FileSet> files_;
    jobject self_ = nullptr;
};

// getFlagsNative against GetFileAttributesA.
class Flags : public Case {
public:
    std::string name() const override { return "getFlagsNative, a file's attributes"; }
    std::string raw() const override { return "GetFileAttributesA"; }
    std::string item() const override { return "file"; }
    std::vector<long> sizes() const override { return {1000, 10000}; }
    long smokeSize() const override { return 20; }
    double goal() const override { return 1.2; }
    void prepare(long n) override
    {
        files_.reset(new FileSet(n));
        self_ = receiver(kFiles);
    }
    void exportPass() override
    {
        for (size_t i = 0; i < files_->paths.size(); ++i) {
            jint a = agent().call(self_, "getFlagsNative", "(Ljava/lang/String;)I", tjvm::L(files_->javaPaths[i])).i;
            // Compared as unsigned bits. A returned -1 becomes 0xFFFFFFFF, which is
            // INVALID_FILE_ATTRIBUTES and matches no recorded file.
            expect(static_cast<DWORD>(a) == files_->info[i].dwFileAttributes, "wrong attributes of " + files_->paths[i]);
        }
    }
    void rawPass() override
    {
        // A failed call returns INVALID_FILE_ATTRIBUTES, so the one comparison catches failures as
        // well as wrong flags.
        for (size_t i = 0; i < files_->paths.size(); ++i)
            expect(GetFileAttributesA(files_->paths[i].c_str()) == files_->info[i].dwFileAttributes, "raw attributes");
    }
    void finish() override { files_.reset(); }
private:
    std::unique_ptr<FileSet> files_;
    jobject self_ = nullptr;
};

BENCH_CASE(40, LastModified);
BENCH_CASE(70, Flags);

} // namespace
} // namespace bench
