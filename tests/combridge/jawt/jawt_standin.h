// A stand-in JAWT.DLL for the canvas tests (Wine has no Java AWT): JAWT_GetAWT as ordinal 1,
// a drawing surface whose window is the one the test sets, failure modes, and counts.
#pragma once
#include <windows.h>

enum JawtMode {
    kJawtWorks,
    kJawtNoAwt,          // JAWT_GetAWT answers false
    kJawtNoSurface,      // GetDrawingSurface answers null
    kJawtLockError,      // Lock answers JAWT_LOCK_ERROR
    kJawtNoSurfaceInfo,  // GetDrawingSurfaceInfo answers null
};

struct JawtCounts {
    int getAwt, version;               // calls of JAWT_GetAWT, the version last asked for
    int surfaces, freedSurfaces;       // GetDrawingSurface (non-null), FreeDrawingSurface
    int locks, unlocks;
    int infos, freedInfos;             // GetDrawingSurfaceInfo (non-null), FreeDrawingSurfaceInfo
    int canvasTargets;                 // surfaces asked for an ActiveXCanvas
};

extern "C" {
// Sets the mode and the window of the surface; the counts start again from 0.
typedef void (WINAPI* JawtStandInSetFn)(int mode, HWND window);
typedef void (WINAPI* JawtStandInCountsFn)(JawtCounts* out);
}
