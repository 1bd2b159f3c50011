// The ActiveX canvas: the canvas's native window from the AWT native interface (JAWT.DLL),
// and ActiveX controls hosted in it by ATL's host window (ATL.DLL), each on a window thread of
// its own that runs the control's messages.
#include "BridgeCommon.h"

#include <com_ozmir_veltaro_ActiveXCanvas.h>
#include <com_ozmir_veltaro_Dispatch.h>

#include <jawt_md.h>

#include <holders/Holders.h>
#include <jni/JniHandles.h>
#include <jni/JniLookup.h>
#include <win32/OptionalFunction.h>
#include <win32/SystemLibrary.h>

#include <process.h>

#include <cstdlib>
#include <cwchar>

using namespace vlt;

namespace {

// ---------------------------------------------------------------------------------------
// The canvas's window

constexpr const char* kNoJawt = "JAWT.DLL not loaded. You must be running Java 1.3 or higher to use ActiveXCanvas";
constexpr const char* kNoGetAwt = "Function JAWT_GetAWT not found";

using GetAwtFn = jboolean(JNICALL*)(JNIEnv*, JAWT*);

// JAWT.DLL from the folder of the AWT library the JVM has loaded (never by bare name, which
// the program's folder and the current directory would answer first).
HMODULE loadJawt()
{
    HMODULE awt = GetModuleHandleW(L"awt.dll");
    WCHAR path[MAX_PATH];
    DWORD n = awt ? GetModuleFileNameW(awt, path, MAX_PATH) : 0;
    if (n == 0 || n >= MAX_PATH)
        return nullptr;
    WCHAR* name = std::wcsrchr(path, L'\\');
    const WCHAR file[] = L"jawt.dll";
    if (!name || static_cast<size_t>(name + 1 - path) + std::wcslen(file) >= MAX_PATH)
        return nullptr;
    std::wcscpy(name + 1, file);
    return LoadLibraryW(path);
}

// The window of the canvas's drawing surface; null with the reason in *why.
HWND surfaceWindow(JNIEnv* env, JAWT& awt, jobject canvas, const char** why)
{
    JAWT_DrawingSurface* ds = awt.GetDrawingSurface(env, canvas);
    if (!ds) {
        *why = "The canvas has no drawing surface";
        return nullptr;
    }
    HWND window = nullptr;
    jint lock = ds->Lock(ds);
    if (lock & JAWT_LOCK_ERROR) {
        *why = "The canvas's drawing surface cannot be locked";
    } else {
        JAWT_DrawingSurfaceInfo* dsi = ds->GetDrawingSurfaceInfo(ds);
        if (dsi && dsi->platformInfo)
            window = static_cast<JAWT_Win32DrawingSurfaceInfo*>(dsi->platformInfo)->hwnd;
        if (!window)
            *why = "The canvas's drawing surface has no window";
        if (dsi)
            ds->FreeDrawingSurfaceInfo(dsi);
        ds->Unlock(ds);
    }
    awt.FreeDrawingSurface(ds);
    return window;
}

// ---------------------------------------------------------------------------------------
// Hosted controls

constexpr const char* kNoAtl = "ATL not installed";
constexpr size_t kMaxCanvases = 100;
constexpr jsize kMaxTextBytes = 1023;   // the creation string, modified UTF-8

using AtlAxWinInitFn = BOOL(WINAPI*)();
using AtlAxGetControlFn = HRESULT(WINAPI*)(HWND, IUnknown**);
using AtlAxCreateControlExFn = HRESULT(WINAPI*)(LPCOLESTR, HWND, IStream*, IUnknown**, IUnknown**, REFIID, IUnknown*);

// ATL.DLL and the functions the host needs. Each window thread holds a load of its own and
// gives it back as it ends.
struct Atl {
    HMODULE module;
    AtlAxWinInitFn winInit;
    AtlAxGetControlFn getControl;
};

volatile LONG g_atlKept = 0;

bool loadAtl(Atl* atl)
{
    atl->module = sys::loadSystemLibrary("atl.dll");
    atl->winInit = sys::procAddress<AtlAxWinInitFn>(atl->module, "AtlAxWinInit");
    atl->getControl = sys::procAddress<AtlAxGetControlFn>(atl->module, "AtlAxGetControl");
    if (!atl->winInit || !atl->getControl || !sys::procAddress<AtlAxCreateControlExFn>(atl->module, "AtlAxCreateControlEx")) {
        if (atl->module)
            FreeLibrary(atl->module);
        return false;
    }
    // The library keeps one load of its own: the window class AtlAxWinInit registers is not
    // unregistered when ATL is unloaded, and its window procedure must not go with the DLL.
    if (InterlockedExchange(&g_atlKept, 1) == 0)
        sys::loadSystemLibrary("atl.dll");
    return true;
}

// The table of hosted controls: {parent, host} of every successful creation, in creation
// order, and the places that creations under way have reserved.
struct Canvas {
    HWND parent, host;
};
hold::CriticalSection g_canvasLock;
Canvas g_canvases[kMaxCanvases];
size_t g_canvasCount = 0;
size_t g_reserved = 0;

bool reservePlace()
{
    hold::Lock l(g_canvasLock);
    if (g_canvasCount + g_reserved >= kMaxCanvases)
        return false;
    ++g_reserved;
    return true;
}

// The creation under way ends: with its entry, or without.
void endCreation(HWND parent, HWND host)
{
    hold::Lock l(g_canvasLock);
    --g_reserved;
    if (host)
        g_canvases[g_canvasCount++] = {parent, host};
}

// One creation: what its window thread is given and hands back. The creator owns it and
// frees it after its wait; the window thread does not touch it after it has set `done`.
struct Request {
    WCHAR text[kMaxTextBytes + 1];   // as many units at most as the text has bytes
    HWND parent;
    Atl atl;
    HANDLE done;
    HRESULT hr;
    HWND host;
    IStream* control;   // the control's IDispatch, marshalled to the creator
};

// The host's window procedure before ours, as a property of the host.
constexpr const WCHAR kHostProcProperty[] = L"veltaro.hostproc";

// The window thread ends with its host: its destruction posts the thread's quit. Taken at
// WM_DESTROY, which reaches the newest subclass first: the host window's own subclass (ATL's
// site) may restore its window procedure then, and ours would see no WM_NCDESTROY.
LRESULT CALLBACK hostProc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam)
{
    auto previous = reinterpret_cast<WNDPROC>(GetPropW(hwnd, kHostProcProperty));
    if (!previous)
        return DefWindowProcW(hwnd, msg, wParam, lParam);
    if (msg == WM_DESTROY) {
        if (GetWindowLongPtrW(hwnd, GWLP_WNDPROC) == reinterpret_cast<LONG_PTR>(&hostProc))
            SetWindowLongPtrW(hwnd, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(previous));
        RemovePropW(hwnd, kHostProcProperty);
        PostQuitMessage(0);
    }
    return CallWindowProcW(previous, hwnd, msg, wParam, lParam);
}

HRESULT lastError()
{
    DWORD e = GetLastError();
    return e ? HRESULT_FROM_WIN32(e) : E_FAIL;
}

// The host window in the parent, the control it made, and the control's IDispatch marshalled
// for the creator. On failure the host is gone again.
HRESULT hostControl(Request* r, HWND* hostOut, IStream** control)
{
    // Its result is no test: a second call may report the class it registered already; a
    // class that is missing fails the host window's creation.
    r->atl.winInit();
    RECT rect = {};
    GetWindowRect(r->parent, &rect);
    HWND host = CreateWindowExW(0, L"AtlAxWin", r->text, WS_CHILD | WS_VISIBLE, 0, 0, rect.right - rect.left,
                                rect.bottom - rect.top, r->parent, nullptr, GetModuleHandleW(nullptr), nullptr);
    if (!host)
        return lastError();
    HRESULT hr = S_OK;
    LONG_PTR previous = GetWindowLongPtrW(host, GWLP_WNDPROC);
    if (!previous || !SetPropW(host, kHostProcProperty, reinterpret_cast<HANDLE>(previous)) ||
        !SetWindowLongPtrW(host, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(&hostProc)))
        hr = lastError();
    hold::Com<IUnknown> unknown;
    if (SUCCEEDED(hr)) {
        hr = r->atl.getControl(host, &unknown);
        if (SUCCEEDED(hr) && !unknown)
            hr = E_FAIL;
    }
    hold::Com<IDispatch> dispatch;
    if (SUCCEEDED(hr)) {
        hr = unknown->QueryInterface(IID_IDispatch, dispatch.putVoid());
        if (SUCCEEDED(hr) && !dispatch)
            hr = E_NOINTERFACE;
    }
    if (SUCCEEDED(hr))
        hr = CoMarshalInterThreadInterfaceInStream(IID_IDispatch, dispatch.get(), control);
    if (FAILED(hr)) {
        DestroyWindow(host);
        return hr;
    }
    *hostOut = host;
    return S_OK;
}

// A window thread: OLE for the thread, the host and its control, then the control's messages
// until the host is destroyed.
unsigned __stdcall windowThread(void* p)
{
    auto* r = static_cast<Request*>(p);
    HMODULE atl = r->atl.module;
    HRESULT init = OleInitialize(nullptr);
    HWND host = nullptr;
    IStream* control = nullptr;
    HRESULT hr = FAILED(init) ? init : hostControl(r, &host, &control);
    r->hr = hr;
    r->host = host;
    r->control = control;
    SetEvent(r->done);   // the request is the creator's again
    if (SUCCEEDED(hr)) {
        MSG msg;
        while (GetMessageW(&msg, nullptr, 0, 0) > 0) {
            TranslateMessage(&msg);
            DispatchMessageW(&msg);
        }
    }
    if (SUCCEEDED(init))
        OleUninitialize();
    FreeLibrary(atl);
    return 0;
}

// Starts the window thread and waits until it has made the control or failed.
HRESULT runCreation(Request* r)
{
    r->done = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    if (!r->done) {
        HRESULT error = lastError();
        FreeLibrary(r->atl.module);   // the window thread's load, which no thread takes now
        return error;
    }
    hold::Handle done(r->done);
    auto thread = reinterpret_cast<HANDLE>(_beginthreadex(nullptr, 0, windowThread, r, 0, nullptr));
    if (!thread) {
        FreeLibrary(r->atl.module);
        return E_FAIL;
    }
    CloseHandle(thread);
    WaitForSingleObject(r->done, INFINITE);
    return r->hr;
}

} // namespace

JNIEXPORT jint JNICALL Java_com_ozmir_veltaro_ActiveXCanvas_GetNativeHwnd(JNIEnv* env, jobject canvas)
{
    hold::Module jawt(loadJawt());
    if (!jawt) {
        ThrowComException(env, 0, kDispatchSource, kNoJawt);
        return 0;
    }
    // JAWT_GetAWT is the library's ordinal 1.
    auto getAwt = sys::procAddress<GetAwtFn>(jawt.get(), MAKEINTRESOURCEA(1));
    if (!getAwt) {
        ThrowComException(env, 0, kDispatchSource, kNoGetAwt);
        return 0;
    }
    JAWT awt = {};
    awt.version = JAWT_VERSION_1_3;
    const char* why = "JAWT_GetAWT failed";
    bool got = getAwt(env, &awt) && awt.GetDrawingSurface && awt.FreeDrawingSurface;
    HWND window = got ? surfaceWindow(env, awt, canvas, &why) : nullptr;
    // AWT's own exception, if it raised one, is what Java sees.
    if (!window && !env->ExceptionCheck())
        ThrowComException(env, E_FAIL, kDispatchSource, why);
    return window ? jni::toJint(window) : 0;
}

JNIEXPORT jint JNICALL Java_com_ozmir_veltaro_Dispatch_CreateObjectCanvas(JNIEnv* env, jobject, jstring progIdOrClsid,
                                                                           jint parentHwnd)
{
    HWND parent = jni::toHandle<HWND>(parentHwnd);
    if (!progIdOrClsid || env->GetStringUTFLength(progIdOrClsid) > kMaxTextBytes || !parent || !IsWindow(parent)) {
        ThrowComException(env, E_INVALIDARG);
        return 0;
    }
    hold::Malloc<Request> request(static_cast<Request*>(std::calloc(1, sizeof(Request))));
    if (!request) {
        ThrowComException(env, E_OUTOFMEMORY);
        return 0;
    }
    // A ProgID with a U+0000 in it would name another control than Java gave: refused.
    if (!JavaStringToWideBuffer(env, progIdOrClsid, request->text, kMaxTextBytes + 1)) {
        ThrowComException(env, E_INVALIDARG);
        return 0;
    }
    request->parent = parent;
    if (!reservePlace()) {
        ThrowComException(env, E_OUTOFMEMORY);
        return 0;
    }
    if (!loadAtl(&request->atl)) {
        endCreation(parent, nullptr);
        ThrowComException(env, 0, kDispatchSource, kNoAtl);
        return 0;
    }
    HRESULT hr = runCreation(request.get());
    IDispatch* control = nullptr;
    if (SUCCEEDED(hr)) {
        // The control lives in its window thread's apartment: Java gets a proxy that calls it
        // there, with one reference of its own.
        hr = CoGetInterfaceAndReleaseStream(request->control, IID_IDispatch, reinterpret_cast<void**>(&control));
        if (FAILED(hr))
            PostMessageW(request->host, WM_CLOSE, 0, 0);   // its own thread destroys it
    }
    endCreation(parent, SUCCEEDED(hr) ? request->host : nullptr);
    if (FAILED(hr)) {
        ThrowComException(env, hr);
        return 0;
    }
    return jni::toJint(control);
}

JNIEXPORT void JNICALL Java_com_ozmir_veltaro_ActiveXCanvas_ResizeCanvas(JNIEnv*, jobject, jint parentHwnd)
{
    HWND parent = jni::toHandle<HWND>(parentHwnd);
    RECT rect;
    if (!parent || !GetWindowRect(parent, &rect))
        return;
    // Resized outside the lock: each host's own thread handles it.
    HWND hosts[kMaxCanvases];
    size_t n = 0;
    {
        hold::Lock l(g_canvasLock);
        for (size_t i = 0; i < g_canvasCount; ++i)
            if (g_canvases[i].parent == parent)
                hosts[n++] = g_canvases[i].host;
    }
    for (size_t i = 0; i < n; ++i)
        if (IsWindow(hosts[i]))
            SetWindowPos(hosts[i], nullptr, 0, 0, rect.right - rect.left, rect.bottom - rect.top, SWP_NOREDRAW);
}

JNIEXPORT void JNICALL Java_com_ozmir_veltaro_ActiveXCanvas_NativeCloseCanvas(JNIEnv*, jobject, jint parentHwnd)
{
    HWND parent = jni::toHandle<HWND>(parentHwnd);
    hold::Lock l(g_canvasLock);
    size_t kept = 0;
    for (size_t i = 0; i < g_canvasCount; ++i)
        if (g_canvases[i].parent != parent)
            g_canvases[kept++] = g_canvases[i];
    g_canvasCount = kept;
}
