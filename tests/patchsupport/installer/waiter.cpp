// Fixture program: optionally loads a DLL, signals that it is ready, then waits to be released.
//   patch_waiter <ready event> <release event> [dll path]
// Exit code 0 when released, 3 when the DLL did not load, 4 when an event is missing, 5 after
// waiting a minute.
#include <windows.h>

int main(int argc, char** argv)
{
    if (argc < 3) return 87;
    if (argc > 3 && !LoadLibraryA(argv[3])) return 3;
    HANDLE ready = OpenEventA(EVENT_MODIFY_STATE, FALSE, argv[1]);
    HANDLE release = OpenEventA(SYNCHRONIZE, FALSE, argv[2]);
    if (!ready || !release) return 4;
    SetEvent(ready);
    return WaitForSingleObject(release, 60000) == WAIT_OBJECT_0 ? 0 : 5;
}
