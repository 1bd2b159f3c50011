// The dependency of regfix_dep.dll; kept out of the programs' folder, so it is found only
// where a test puts it.
#include <windows.h>

extern "C" HRESULT regdepResult() { return 0x00000203; }
