// Captures the exact bytes that code writes to standard output (C runtime fd 1, which the
// libraries' printf shares with the test program) while a function runs.
#pragma once
#include <functional>
#include <string>

namespace tst {
std::string captureStdout(const std::function<void()>& fn);
}
