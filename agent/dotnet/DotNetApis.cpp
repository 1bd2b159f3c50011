#include "dotnet/DotNetApis.h"

#include <cstdlib>
#include <cwchar>
#include <new>

#include "win32/OptionalFunction.h"
#include "win32/SystemLibrary.h"

namespace dotnet {
namespace {

// {EE62470B-E94B-424E-9B7C-2F00C9249F93}
const GUID kIidMetaDataAssemblyImport = {0xEE62470B, 0xE94B, 0x424E, {0x9B, 0x7C, 0x2F, 0x00, 0xC9, 0x24, 0x9F, 0x93}};

constexpr DWORD kDirectoryCapacity = MAX_PATH;
const WCHAR kFusionFile[] = L"fusion.dll";
constexpr size_t kFusionFileLength = sizeof kFusionFile / sizeof kFusionFile[0] - 1;

MscoreeApis* g_mscoree = nullptr;
FusionApis* g_fusion = nullptr;

// mscoree from the system directory, with its four functions bound into `apis`; on failure the
// holder is left empty.
bool bindMscoree(hold::Module& module, MscoreeApis& apis)
{
    module.reset(sys::loadSystemLibrary(L"mscoree.dll", LOAD_WITH_ALTERED_SEARCH_PATH));
    if (!module) return false;
    apis.module = module.get();
    apis.getAssemblyMDImport = sys::procAddress<GetAssemblyMDImportFn>(module.get(), "GetAssemblyMDImport");
    apis.strongNameTokenFromPublicKey =
        sys::procAddress<StrongNameTokenFromPublicKeyFn>(module.get(), "StrongNameTokenFromPublicKey");
    apis.getCORSystemDirectory = sys::procAddress<GetCORSystemDirectoryFn>(module.get(), "GetCORSystemDirectory");
    apis.strongNameFreeBuffer = sys::procAddress<StrongNameFreeBufferFn>(module.get(), "StrongNameFreeBuffer");
    if (apis.getAssemblyMDImport && apis.strongNameTokenFromPublicKey && apis.getCORSystemDirectory &&
        apis.strongNameFreeBuffer)
        return true;
    module.reset();
    return false;
}

// "X:\..." or "\\server\...": fusion.dll is never searched for by a bare or relative name.
bool isFullPath(const WCHAR* path)
{
    bool drive = ((path[0] >= L'A' && path[0] <= L'Z') || (path[0] >= L'a' && path[0] <= L'z')) &&
                 path[1] == L':' && path[2] == L'\\';
    bool unc = path[0] == L'\\' && path[1] == L'\\';
    return drive || unc;
}

bool loadFusion(const MscoreeApis& core)
{
    hold::Malloc<WCHAR> directory = corSystemDirectory(core);
    if (!directory || !isFullPath(directory.get())) return false;
    size_t length = std::wcslen(directory.get());
    hold::Malloc<WCHAR> path = hold::Malloc<WCHAR>::alloc((length + kFusionFileLength + 1) * sizeof(WCHAR));
    if (!path) return false;
    std::wmemcpy(path.get(), directory.get(), length);
    std::wmemcpy(path.get() + length, kFusionFile, kFusionFileLength + 1);
    hold::Module module(LoadLibraryExW(path.get(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH));
    path.reset();
    if (!module) return false;

    FusionApis bound{module.get(), sys::procAddress<CreateAssemblyCacheFn>(module.get(), "CreateAssemblyCache"),
                     sys::procAddress<CreateAssemblyNameObjectFn>(module.get(), "CreateAssemblyNameObject")};
    if (!bound.createAssemblyCache || !bound.createAssemblyNameObject) return false;
    auto* apis = new (std::nothrow) FusionApis(bound);
    if (!apis) return false;
    module.release();
    g_fusion = apis;
    return true;
}

// Frees a table's library and the table; false when FreeLibrary failed.
template <class Apis>
bool discard(Apis*& table)
{
    if (!table) return true;
    bool freed = FreeLibrary(table->module) != FALSE;
    delete table;
    table = nullptr;
    return freed;
}

// The result of a call that hands out an object through `object` (preset to null by put()):
// anything but S_OK with an object is a failure. A success code other than S_OK still hands
// over the reference that came with it, so that one is released; after a failing code the
// value is not the caller's to release.
template <class T>
HRESULT checkedObject(HRESULT hr, hold::Com<T>& object)
{
    if (hr == S_OK) return object ? S_OK : E_POINTER;
    if (FAILED(hr))
        object.release();
    else
        object.reset();
    return hr;
}

} // namespace

const MscoreeApis* mscoree() { return g_mscoree; }
const FusionApis* fusion() { return g_fusion; }

bool mscoreeAvailable()
{
    if (g_mscoree) return true;
    hold::Module module;    // the probe leaves nothing loaded
    MscoreeApis probe{};
    return bindMscoree(module, probe);
}

bool loadApis()
{
    if (!g_mscoree) {
        hold::Module module;
        MscoreeApis bound{};
        if (!bindMscoree(module, bound)) return false;
        auto* apis = new (std::nothrow) MscoreeApis(bound);
        if (!apis) return false;
        module.release();
        g_mscoree = apis;
    }
    if (g_fusion) return true;
    return loadFusion(*g_mscoree);
}

bool unloadApis()
{
    bool fusionFreed = discard(g_fusion);
    bool mscoreeFreed = discard(g_mscoree);
    return fusionFreed && mscoreeFreed;
}

hold::Malloc<WCHAR> corSystemDirectory(const MscoreeApis& apis)
{
    hold::Malloc<WCHAR> directory(static_cast<WCHAR*>(std::calloc(kDirectoryCapacity, sizeof(WCHAR))));
    if (!directory) return directory;
    DWORD length = 0;
    if (apis.getCORSystemDirectory(directory.get(), kDirectoryCapacity, &length) != S_OK ||
        std::wmemchr(directory.get(), L'\0', kDirectoryCapacity) == nullptr)   // never read past the buffer
        directory.reset();
    return directory;
}

HRESULT createAssemblyCache(const FusionApis& apis, hold::Com<IAssemblyCache>& cache)
{
    return checkedObject(apis.createAssemblyCache(cache.put(), 0), cache);
}

HRESULT openAssemblyMetadata(const MscoreeApis& apis, const WCHAR* path, hold::Com<IMetaDataAssemblyImport>& import)
{
    return checkedObject(
        apis.getAssemblyMDImport(path, kIidMetaDataAssemblyImport, reinterpret_cast<IUnknown**>(import.put())), import);
}

} // namespace dotnet
