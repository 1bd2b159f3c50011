// A registry key of the case's own, so that tests running in parallel never share one.
#pragma once
#include <windows.h>
#include <string>

#include "holders/Holders.h"

namespace tst {

// HKEY_CURRENT_USER\Software\CorvaneTest\<prefix>_<pid>_<case>, made empty and held open with
// all access; removed with everything below it at the end of the scope.
class TestKey {
public:
    explicit TestKey(const char* prefix);
    ~TestKey();
    TestKey(const TestKey&) = delete;
    TestKey& operator=(const TestKey&) = delete;
    // Below HKEY_CURRENT_USER.
    const std::string& path() const { return path_; }
    // Null when the key could not be made.
    HKEY get() const { return key_.get(); }

private:
    std::string path_;
    hold::Key key_;
};

} // namespace tst
