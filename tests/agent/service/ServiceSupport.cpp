/*
 * Creates, starts, watches and removes real services through the service control manager, without
 * going through the library under test. Each helper opens its own short-lived Scm and closes its
 * service handle before returning, since an open handle would keep a deleted entry alive.
 * TestService::start relies on waitForState, which polls stateOf.
 */
#include "ServiceSupport.h"

#include <cstdio>

#include "programs.h"

namespace svc {

std::string fixtureCommand(const char* options)
{
    std::string command = "\"" + tst::binPath("agent.service.fixture.exe") + "\"";
    if (options && *options) command += std::string(" ") + options;
    return command;
}

// A refused manager leaves h_ null; open then returns null, and the destructor has nothing to
// close.
Scm::Scm() : h_(OpenSCManagerA(nullptr, nullptr, SC_MANAGER_ALL_ACCESS)) {}
Scm::~Scm() { if (h_) CloseServiceHandle(h_); }
SC_HANDLE Scm::open(const std::string& name, DWORD access) const
{
    return h_ ? OpenServiceA(h_, name.c_str(), access) : nullptr;
}

DWORD stateOf(const std::string& name)
{
    Scm scm;
    SC_HANDLE s = scm.open(name, SERVICE_QUERY_STATUS);
    if (!s) return 0;
    SERVICE_STATUS status = {};
    BOOL ok = QueryServiceStatus(s, &status);
    CloseServiceHandle(s);
    return ok ? status.dwCurrentState : 0;
}

bool exists(const std::string& name)
{
    Scm scm;
    SC_HANDLE s = scm.open(name, SERVICE_QUERY_STATUS);
    if (s) CloseServiceHandle(s);
    return s != nullptr;
}

bool waitForState(const std::string& name, DWORD state, DWORD timeoutMs)
{
    DWORD start = GetTickCount();
    for (;;) {
        if (stateOf(name) == state) return true;
        // The unsigned difference stays right when the tick count wraps. The state is tested
        // first, so a timeout of 0 still looks once.
        if (GetTickCount() - start >= timeoutMs) return false;
        Sleep(20);
    }
}

bool TestService::create(const std::string& binaryPath, DWORD type)
{
    Scm scm;
    SC_HANDLE s = CreateServiceA(scm.get(), name_.c_str(), nullptr, SERVICE_ALL_ACCESS, type,
                                 SERVICE_DEMAND_START, SERVICE_ERROR_NORMAL, binaryPath.c_str(),
                                 nullptr, nullptr, nullptr, nullptr, nullptr);
    if (!s) {
        std::printf("  (CreateServiceA %s: %lu)\n", name_.c_str(), GetLastError());
        return false;
    }
    CloseServiceHandle(s);
    return true;
}

bool TestService::start()
{
    Scm scm;
    SC_HANDLE s = scm.open(name_, SERVICE_START);
    if (!s) return false;
    BOOL ok = StartServiceA(s, 0, nullptr);
    // Read before CloseServiceHandle, which may change the last error.
    DWORD err = GetLastError();
    CloseServiceHandle(s);
    if (!ok) {
        std::printf("  (StartServiceA %s: %lu)\n", name_.c_str(), err);
        return false;
    }
    return waitForState(name_, SERVICE_RUNNING, 10000);
}

void TestService::remove()
{
    Scm scm;
    SC_HANDLE s = scm.open(name_, SERVICE_ALL_ACCESS);
    if (!s) return;
    SERVICE_STATUS status = {};
    // Stopping comes first because DeleteService only marks a running service; its entry stays
    // until it has stopped and all handles are closed. After 15 seconds the deletion is requested
    // anyway.
    if (QueryServiceStatus(s, &status) && status.dwCurrentState != SERVICE_STOPPED) {
        ControlService(s, QUIT_CONTROL, &status);
        DWORD start = GetTickCount();
        while (QueryServiceStatus(s, &status) && status.dwCurrentState != SERVICE_STOPPED &&
               GetTickCount() - start < 15000)
            Sleep(20);
    }
    DeleteService(s);
    CloseServiceHandle(s);
}

} // namespace svc
