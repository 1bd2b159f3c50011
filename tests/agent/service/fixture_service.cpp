// A real Windows service for the service-control tests, configured by its command line
// (the service's binary path):
//   agent.service.fixture.exe [--stop-pending MS] [--refuse-stop]
//   --stop-pending MS  answer SERVICE_CONTROL_STOP with SERVICE_STOP_PENDING and report
//                      SERVICE_STOPPED MS milliseconds later (default 0: at once)
//   --refuse-stop      do not accept SERVICE_CONTROL_STOP
// The user control QUIT_CONTROL stops the service at once whatever the options, so that a
// test can remove a service that refuses stop.
#include <windows.h>
#include <cstdlib>
#include <cstring>

namespace {

const DWORD QUIT_CONTROL = 200;   // also in ServiceSupport.h

DWORD g_stopPendingMs = 0;
bool g_refuseStop = false;
SERVICE_STATUS_HANDLE g_status = nullptr;
HANDLE g_stopEvent = nullptr;
HANDLE g_quitEvent = nullptr;
CRITICAL_SECTION g_lock;
SERVICE_STATUS g_current;

void report(DWORD state, DWORD checkPoint, DWORD waitHint)
{
    EnterCriticalSection(&g_lock);
    g_current.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
    g_current.dwCurrentState = state;
    g_current.dwControlsAccepted =
        (state == SERVICE_RUNNING && !g_refuseStop) ? SERVICE_ACCEPT_STOP : 0;
    g_current.dwWin32ExitCode = NO_ERROR;
    g_current.dwServiceSpecificExitCode = 0;
    g_current.dwCheckPoint = checkPoint;
    g_current.dwWaitHint = waitHint;
    SetServiceStatus(g_status, &g_current);
    LeaveCriticalSection(&g_lock);
}

DWORD WINAPI handler(DWORD control, DWORD, void*, void*)
{
    switch (control) {
    case SERVICE_CONTROL_STOP:
        if (g_refuseStop) return ERROR_CALL_NOT_IMPLEMENTED;
        if (g_stopPendingMs) report(SERVICE_STOP_PENDING, 1, g_stopPendingMs + 2000);
        SetEvent(g_stopEvent);
        return NO_ERROR;
    case QUIT_CONTROL:
        SetEvent(g_quitEvent);
        return NO_ERROR;
    case SERVICE_CONTROL_INTERROGATE:
        return NO_ERROR;
    default:
        return ERROR_CALL_NOT_IMPLEMENTED;
    }
}

void WINAPI serviceMain(DWORD argc, char** argv)
{
    g_status = RegisterServiceCtrlHandlerExA(argc > 0 ? argv[0] : "", handler, nullptr);
    if (!g_status) return;
    report(SERVICE_RUNNING, 0, 0);
    HANDLE events[2] = {g_stopEvent, g_quitEvent};
    DWORD which = WaitForMultipleObjects(2, events, FALSE, INFINITE);
    if (which == WAIT_OBJECT_0 && g_stopPendingMs) {
        // Stop pending for the chosen time (a quit control cuts it short).
        DWORD start = GetTickCount(), checkPoint = 1;
        while (GetTickCount() - start < g_stopPendingMs) {
            DWORD left = g_stopPendingMs - (GetTickCount() - start);
            if (WaitForSingleObject(g_quitEvent, left < 250 ? left : 250) == WAIT_OBJECT_0) break;
            report(SERVICE_STOP_PENDING, ++checkPoint, g_stopPendingMs + 2000);
        }
    }
    report(SERVICE_STOPPED, 0, 0);
}

} // namespace

int main(int argc, char** argv)
{
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--stop-pending") == 0 && i + 1 < argc)
            g_stopPendingMs = static_cast<DWORD>(std::strtoul(argv[++i], nullptr, 10));
        else if (std::strcmp(argv[i], "--refuse-stop") == 0)
            g_refuseStop = true;
    }
    InitializeCriticalSection(&g_lock);
    g_stopEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    g_quitEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    char name[] = "fixture";
    SERVICE_TABLE_ENTRYA table[] = {{name, serviceMain}, {nullptr, nullptr}};
    return StartServiceCtrlDispatcherA(table) ? 0 : 1;
}
