// Helpers of the file-control tests: a folder of the test's own under %TEMP% (small files in it
// and the built fixtures through tempdir.h and programs.h) and a fixture process that holds an
// entry open without sharing.
#pragma once
#include <windows.h>
#include <string>

#include "programs.h"
#include "tempdir.h"

namespace ftest {

// %TEMP%\<name>\ made empty (created, or emptied when it is left over), trailing backslash.
inline std::string freshFolder(const std::string& name)
{
    std::string path = tst::tempFolderA() + name;
    tst::freshFolder(path);
    return path + "\\";
}

// A fresh folder under %TEMP% for one test, removed with everything in it at the end.
class TempFolder {
public:
    explicit TempFolder(const std::string& name) : path_(freshFolder(name)) {}
    ~TempFolder() { tst::removeTree(path_); }
    TempFolder(const TempFolder&) = delete;
    TempFolder& operator=(const TempFolder&) = delete;
    const std::string& path() const { return path_; }
    std::string operator/(const std::string& entry) const { return path_ + entry; }
private:
    std::string path_;
};

// Runs files_holder.exe on `path` for its own lifetime; held() is false when the holder
// could not open the entry.
class Holder {
public:
    explicit Holder(const std::string& path);
    ~Holder();
    Holder(const Holder&) = delete;
    Holder& operator=(const Holder&) = delete;
    bool held() const { return held_; }
private:
    HANDLE process_ = nullptr;
    HANDLE ready_ = nullptr;
    HANDLE quit_ = nullptr;
    bool held_ = false;
};

} // namespace ftest
