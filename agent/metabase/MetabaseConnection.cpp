// First: the admin base's class and interface identifiers are defined here, from mingw's header.
#include <initguid.h>

#include "metabase/MetabaseConnection.h"

#include <cstdio>

#include "holders/Holders.h"

namespace metabase {

WCHAR nameBuffer[METADATA_MAX_NAME_LEN];
alignas(8) BYTE dataBuffer[DATA_OFFERED + 4];

namespace {

constexpr DWORD ROOT_PERMISSIONS = METADATA_PERMISSION_READ | METADATA_PERMISSION_WRITE;
constexpr DWORD ROOT_OPEN_TIMEOUT_MS = 20;

HANDLE g_mutex = nullptr;
// Written only by the thread that owns the mutex. Other threads read g_owner alone: they see
// their own id there only if they hold the connection.
IMSAdminBaseW* g_admin = nullptr;
METADATA_HANDLE g_root = 0;
DWORD g_owner = 0;

DWORD owner() { return __atomic_load_n(&g_owner, __ATOMIC_ACQUIRE); }
void setOwner(DWORD thread) { __atomic_store_n(&g_owner, thread, __ATOMIC_RELEASE); }

// Closes the root (when asked) and releases the object; the COM initialisation that went with
// them is left to its thread.
void dropConnection(bool closeRoot = true)
{
    if (g_admin) {
        if (closeRoot && g_root) g_admin->CloseKey(g_root);
        g_admin->Release();
    }
    g_admin = nullptr;
    g_root = 0;
    setOwner(0);
}

} // namespace

IMSAdminBaseW* adminOfThisThread()
{
    return owner() == GetCurrentThreadId() ? g_admin : nullptr;
}

METADATA_HANDLE rootHandle() { return g_root; }

bool openConnection()
{
    DWORD wait = WaitForSingleObject(g_mutex, INFINITE);
    if (wait == WAIT_ABANDONED) {
        // The thread that held the connection ended without closing it.
        dropConnection();
    } else if (wait != WAIT_OBJECT_0) {
        return false;
    }
    if (g_admin) {
        // This thread holds the connection already: it keeps owning the mutex once.
        ReleaseMutex(g_mutex);
        return true;
    }
    HRESULT hr = CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    if (FAILED(hr)) {
        std::printf("ERROR: CoInitialize Failed! Error: %d (%#x)\n", static_cast<int>(hr), static_cast<unsigned>(hr));
        ReleaseMutex(g_mutex);
        return false;
    }
    hold::Com<IMSAdminBaseW> admin;
    METADATA_HANDLE root = 0;
    hr = CoCreateInstance(CLSID_MSAdminBase_W, nullptr, CLSCTX_ALL, IID_IMSAdminBase_W, admin.putVoid());
    if (SUCCEEDED(hr) && !admin) hr = E_POINTER;
    if (SUCCEEDED(hr))
        hr = admin->OpenKey(METADATA_MASTER_ROOT_HANDLE, nullptr, ROOT_PERMISSIONS, ROOT_OPEN_TIMEOUT_MS, &root);
    if (FAILED(hr)) {
        admin.reset();
        CoUninitialize();
        ReleaseMutex(g_mutex);
        return false;
    }
    g_admin = admin.release();
    g_root = root;
    setOwner(GetCurrentThreadId());
    return true;
}

bool closeConnection()
{
    if (!adminOfThisThread()) return false;
    dropConnection();
    CoUninitialize();
    ReleaseMutex(g_mutex);
    return true;
}

void libraryLoaded()
{
    g_mutex = CreateMutexW(nullptr, FALSE, nullptr);
}

void libraryUnloading(bool processExit)
{
    if (!processExit) dropConnection(false);
}

} // namespace metabase
