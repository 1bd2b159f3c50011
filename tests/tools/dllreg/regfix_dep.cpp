// A DLL that needs regdep.dll to load; its DllRegisterServer returns what regdep gives.
#include <windows.h>

extern "C" HRESULT regdepResult();

extern "C" HRESULT STDAPICALLTYPE DllRegisterServer() { return regdepResult(); }
