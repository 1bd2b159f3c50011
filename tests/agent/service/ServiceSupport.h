// Services of a test's own, made from the fixture service program and removed at the end of
// the test whatever state the test left them in.
#pragma once
#include <windows.h>
#include <string>

namespace svc {

// The fixture's user control that stops it at once (see fixture_service.cpp).
const DWORD QUIT_CONTROL = 200;

// The fixture service's command line: its full path, quoted, then `options`.
std::string fixtureCommand(const char* options = "");

// The service's current state (SERVICE_RUNNING...), 0 when it cannot be queried.
DWORD stateOf(const std::string& name);
bool exists(const std::string& name);
// Waits up to `timeoutMs` for the state; true when reached.
bool waitForState(const std::string& name, DWORD state, DWORD timeoutMs);

class TestService {
public:
    explicit TestService(std::string name) : name_(std::move(name)) {}
    ~TestService() { remove(); }
    TestService(const TestService&) = delete;
    TestService& operator=(const TestService&) = delete;

    const std::string& name() const { return name_; }
    const char* c_str() const { return name_.c_str(); }
    // Creates it (demand start, error control normal, LocalSystem); false with the error shown.
    bool create(const std::string& binaryPath, DWORD type = SERVICE_WIN32_OWN_PROCESS);
    // Starts it and waits until it runs.
    bool start();
    // Stops it (quit control) if it runs and deletes it; also a service that tests made
    // by other means under this name.
    void remove();

private:
    std::string name_;
};

// SCM handles of the test itself (not through the library under test).
class Scm {
public:
    Scm();
    ~Scm();
    Scm(const Scm&) = delete;
    Scm& operator=(const Scm&) = delete;
    SC_HANDLE get() const { return h_; }
    SC_HANDLE open(const std::string& name, DWORD access) const;
private:
    SC_HANDLE h_;
};

} // namespace svc
