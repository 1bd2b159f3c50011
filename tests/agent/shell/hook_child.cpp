// The child of the hooks test whose hook raises an exception: calls DLLObject.callHook with the
// library named by HOOK_CHILD_LIBRARY, in the agent library named by HOOK_CHILD_AGENT. The
// process is meant to end inside the call, with the exception's code.
#include <windows.h>

#include "Shell.h"
#include "check.h"

namespace {

std::string variable(const char* name)
{
    char value[MAX_PATH];
    DWORD n = GetEnvironmentVariableA(name, value, MAX_PATH);
    return n > 0 && n < MAX_PATH ? std::string(value, n) : std::string();
}

} // namespace

TEST(hook_raises)
{
    std::string agent = variable("HOOK_CHILD_AGENT"), library = variable("HOOK_CHILD_LIBRARY");
    REQUIRE(!agent.empty());
    REQUIRE(!library.empty());
    REQUIRE(stest::library(agent.c_str()).loaded());
    stest::call(stest::newObject(stest::kDllObject), "callHook", "(Ljava/lang/String;Ljava/lang/String;)I",
                {library.c_str(), "DllRegisterServer"});
    tst::fail(__FILE__, __LINE__, "callHook returned from a hook that raised an exception");
}
