// dllreg: registers or unregisters the COM server DLLs named on its command line.
// Its behaviour is not written yet: for now it is an empty GUI program.
#include <windows.h>

int WINAPI WinMain(HINSTANCE, HINSTANCE, LPSTR, int)
{
    return 0;
}
