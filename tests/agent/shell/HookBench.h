// A case folder with copies of the dllreg tests' fixture DLL (regfixture.cpp): each copy takes
// its settings from REGFIX_<name> and appends what happens to it (load, call with the COM state,
// release of what it left in the apartment, unload) to the folder's event record. callHook calls
// their DllRegisterServer.
#pragma once
#include <windows.h>

#include <algorithm>
#include <cctype>
#include <string>
#include <vector>

#include "FilesTest.h"
#include "check.h"
#include "programs.h"
#include "tempdir.h"

namespace stest {

class HookBench {
public:
    HookBench() : dir_(tst::uniqueName("hooks"))
    {
        SetEnvironmentVariableA("REGFIX_LOG", (dir_ / "events.txt").c_str());
    }
    ~HookBench()
    {
        SetEnvironmentVariableA("REGFIX_LOG", nullptr);
        for (const std::string& var : vars_) SetEnvironmentVariableA(var.c_str(), nullptr);
    }
    HookBench(const HookBench&) = delete;
    HookBench& operator=(const HookBench&) = delete;

    // Copies `fixture` (a file of the build) to `name` in the folder (or in `subfolder` of it)
    // with these settings; its full path.
    std::string add(const std::string& name, const std::string& settings,
                    const std::string& fixture = "regfix_full.dll", const std::string& subfolder = "")
    {
        std::string folder = subfolder.empty() ? dir_.path() : dir_ / (subfolder + "\\");
        if (!subfolder.empty()) CreateDirectoryA(folder.c_str(), nullptr);
        std::string target = folder + name;
        REQUIRE(CopyFileA(tst::binPath(fixture).c_str(), target.c_str(), FALSE));
        std::string var = "REGFIX_" + name.substr(0, name.rfind('.'));
        vars_.push_back(var);
        SetEnvironmentVariableA(var.c_str(), settings.c_str());
        return target;
    }
    const ftest::TempFolder& dir() const { return dir_; }
    // The recorded events, lower case; cleared.
    std::string takeEvents()
    {
        std::string path = dir_ / "events.txt";
        std::string e = tst::readFile(path);
        DeleteFileA(path.c_str());
        if (e == "<absent>") return "";
        std::transform(e.begin(), e.end(), e.begin(), [](unsigned char c) { return char(std::tolower(c)); });
        return e;
    }

private:
    ftest::TempFolder dir_;
    std::vector<std::string> vars_;
};

} // namespace stest
