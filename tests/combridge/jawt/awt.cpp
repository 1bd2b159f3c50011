// An empty awt.dll: loaded by the canvas tests, its folder is where the bridge finds JAWT.DLL.
#include <windows.h>

extern "C" BOOL WINAPI DllMain(HINSTANCE, DWORD, LPVOID) { return TRUE; }
