// The fixture service itself, under Wine's service control manager: the service-control
// tests rely on its stop-pending phase and on its refusal of stop.
#include <windows.h>

#include "ServiceSupport.h"
#include "check.h"

namespace {

// Sends the stop with a handle that has only SERVICE_STOP access. A failed open skips the control,
// and err then holds the error of the open.
SERVICE_STATUS sendStop(const std::string& name, BOOL* ok, DWORD* err)
{
    svc::Scm scm;
    SERVICE_STATUS status = {};
    SC_HANDLE s = scm.open(name, SERVICE_STOP);
    *ok = s && ControlService(s, SERVICE_CONTROL_STOP, &status);
    *err = *ok ? 0 : GetLastError();
    // Closed only after GetLastError was read, since closing may change the last error.
    if (s) CloseServiceHandle(s);
    return status;
}

} // namespace

TEST(fixture_stops_after_its_stop_pending_phase)
{
    svc::TestService service(tst::uniqueName("svcfix"));
    REQUIRE(service.create(svc::fixtureCommand("--stop-pending 700")));
    REQUIRE(service.start());
    DWORD start = GetTickCount();
    BOOL ok;
    DWORD err;
    SERVICE_STATUS status = sendStop(service.name(), &ok, &err);
    REQUIRE(ok);
    // The fixture's handler reports stop pending before it returns, so the status from
    // ControlService already shows it.
    CHECK_EQ(status.dwCurrentState, static_cast<DWORD>(SERVICE_STOP_PENDING));
    CHECK_EQ(svc::stateOf(service.name()), static_cast<DWORD>(SERVICE_STOP_PENDING));
    REQUIRE(svc::waitForState(service.name(), SERVICE_STOPPED, 5000));
    // The clock started before the stop was sent, so the 700 ms phase lies inside it; 600 leaves
    // room for coarse ticks.
    CHECK_GE(GetTickCount() - start, 600u);
}

TEST(fixture_without_pending_phase_stops_at_once)
{
    svc::TestService service(tst::uniqueName("svcfix"));
    REQUIRE(service.create(svc::fixtureCommand()));
    REQUIRE(service.start());
    BOOL ok;
    DWORD err;
    sendStop(service.name(), &ok, &err);
    REQUIRE(ok);
    // Polled because the handler only signals an event; serviceMain reports the stopped state
    // afterwards.
    CHECK(svc::waitForState(service.name(), SERVICE_STOPPED, 2000));
}

TEST(fixture_refusing_stop_keeps_running_until_quit)
{
    svc::TestService service(tst::uniqueName("svcfix"));
    REQUIRE(service.create(svc::fixtureCommand("--refuse-stop")));
    REQUIRE(service.start());
    BOOL ok;
    DWORD err;
    sendStop(service.name(), &ok, &err);
    CHECK(!ok);
    // The service manager answers this itself, as the fixture reports no accepted controls; the
    // handler's own ERROR_CALL_NOT_IMPLEMENTED is not what arrives.
    CHECK_EQ(err, static_cast<DWORD>(ERROR_INVALID_SERVICE_CONTROL));
    CHECK_EQ(svc::stateOf(service.name()), static_cast<DWORD>(SERVICE_RUNNING));
    service.remove();
    CHECK(!svc::exists(service.name()));
}
