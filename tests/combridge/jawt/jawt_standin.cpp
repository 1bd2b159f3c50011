/*
 * Plays the AWT side of the JAWT protocol with one static surface and one static info record. A
 * test sets mode and window through JawtStandInSet; JAWT_GetAWT then hands out drawingSurface,
 * which fills in the surface's functions, and these lead to the window handle. Each step counts
 * its calls, so a test can compare acquisitions with releases. The state is global and
 * unsynchronised, so calls must not overlap.
 */
#include "jawt_standin.h"

#include <jawt_md.h>

namespace {

int g_mode = kJawtWorks;
HWND g_window = nullptr;
JawtCounts g_counts = {};
JAWT_Win32DrawingSurfaceInfo g_platform = {};
JAWT_DrawingSurfaceInfo g_info = {};
JAWT_DrawingSurface g_surface = {};

jint JNICALL lockSurface(JAWT_DrawingSurface*)
{
    ++g_counts.locks;
    return g_mode == kJawtLockError ? JAWT_LOCK_ERROR : 0;
}

void JNICALL unlockSurface(JAWT_DrawingSurface*) { ++g_counts.unlocks; }

JAWT_DrawingSurfaceInfo* JNICALL surfaceInfo(JAWT_DrawingSurface* ds)
{
    if (g_mode == kJawtNoSurfaceInfo)
        return nullptr;
    ++g_counts.infos;
    g_platform.hwnd = g_window;
    g_info.platformInfo = &g_platform;
    g_info.ds = ds;
    return &g_info;
}

void JNICALL freeSurfaceInfo(JAWT_DrawingSurfaceInfo*) { ++g_counts.freedInfos; }

JAWT_DrawingSurface* JNICALL drawingSurface(JNIEnv* env, jobject target)
{
    if (g_mode == kJawtNoSurface)
        return nullptr;
    ++g_counts.surfaces;
    jclass canvas = env->FindClass("com/ozmir/veltaro/ActiveXCanvas");
    if (canvas && env->IsInstanceOf(target, canvas))
        ++g_counts.canvasTargets;
    if (canvas)
        env->DeleteLocalRef(canvas);
    // A failed FindClass leaves an exception pending, which would otherwise reach the caller
    // although a surface is returned.
    env->ExceptionClear();
    g_surface.env = env;
    g_surface.target = target;
    g_surface.Lock = lockSurface;
    g_surface.GetDrawingSurfaceInfo = surfaceInfo;
    g_surface.FreeDrawingSurfaceInfo = freeSurfaceInfo;
    g_surface.Unlock = unlockSurface;
    return &g_surface;
}

void JNICALL freeSurface(JAWT_DrawingSurface*) { ++g_counts.freedSurfaces; }

} // namespace

extern "C" jboolean JNICALL JAWT_GetAWT(JNIEnv*, JAWT* awt)
{
    ++g_counts.getAwt;
    // Recorded before the mode is looked at, so a refused request still shows its version.
    g_counts.version = awt->version;
    if (g_mode == kJawtNoAwt)
        return JNI_FALSE;
    awt->GetDrawingSurface = drawingSurface;
    awt->FreeDrawingSurface = freeSurface;
    return JNI_TRUE;
}

extern "C" void WINAPI JawtStandInSet(int mode, HWND window)
{
    g_mode = mode;
    g_window = window;
    g_counts = JawtCounts{};
}

extern "C" void WINAPI JawtStandInCounts(JawtCounts* out) { *out = g_counts; }
