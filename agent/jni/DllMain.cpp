// The library's attach and detach, for the subsystems that keep process-wide state.
#include <windows.h>

#include "metabase/MetabaseConnection.h"

extern "C" BOOL WINAPI DllMain(HINSTANCE, DWORD reason, LPVOID reserved)
{
    switch (reason) {
    case DLL_PROCESS_ATTACH:
        metabase::libraryLoaded();
        break;
    case DLL_PROCESS_DETACH:
        // `reserved` is null for FreeLibrary and set when the process is ending.
        metabase::libraryUnloading(reserved != nullptr);
        break;
    default:
        break;
    }
    return TRUE;
}
