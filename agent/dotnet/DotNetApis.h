// The .NET runtime's functions, bound at run time into two process-wide tables (the library
// never links against the runtime, so it loads on machines without .NET): mscoree's hosting
// and strong-name functions, and the cache functions of the runtime's fusion.dll.
// Loading, unloading and use happen from one Java thread at a time.
#pragma once
#include <windows.h>
#include <cor.h>
#include <fusion.h>

#include "holders/Holders.h"

namespace dotnet {

using GetAssemblyMDImportFn = HRESULT (WINAPI*)(LPCWSTR, REFIID, IUnknown**);
using StrongNameTokenFromPublicKeyFn = BOOLEAN (WINAPI*)(BYTE*, ULONG, BYTE**, ULONG*);
using GetCORSystemDirectoryFn = HRESULT (WINAPI*)(LPWSTR, DWORD, DWORD*);
using StrongNameFreeBufferFn = VOID (WINAPI*)(BYTE*);
using CreateAssemblyCacheFn = HRESULT (WINAPI*)(IAssemblyCache**, DWORD);
using CreateAssemblyNameObjectFn = HRESULT (WINAPI*)(IAssemblyName**, LPCWSTR, DWORD, LPVOID);

struct MscoreeApis {
    HMODULE module;
    GetAssemblyMDImportFn getAssemblyMDImport;
    StrongNameTokenFromPublicKeyFn strongNameTokenFromPublicKey;
    GetCORSystemDirectoryFn getCORSystemDirectory;
    StrongNameFreeBufferFn strongNameFreeBuffer;
};

struct FusionApis {
    HMODULE module;
    CreateAssemblyCacheFn createAssemblyCache;
    CreateAssemblyNameObjectFn createAssemblyNameObject;   // required at load, never called
};

// True when mscoree loads from the system directory and exports the four functions. While the
// tables are loaded it answers at once; otherwise it frees what it loaded before returning.
bool mscoreeAvailable();

// Loads what is missing of the two tables: mscoree first (kept even when fusion then fails),
// then fusion.dll from the runtime's system directory. True when both are loaded.
bool loadApis();

// Frees fusion, then mscoree; each table counts as unloaded whatever FreeLibrary says.
// False when a FreeLibrary failed.
bool unloadApis();

// The loaded tables, or null.
const MscoreeApis* mscoree();
const FusionApis* fusion();

// The runtime's system directory (NUL-terminated, as the runtime reports it, with its trailing
// backslash), or an empty block when the runtime gives none.
hold::Malloc<WCHAR> corSystemDirectory(const MscoreeApis& apis);

// Table calls that hand out an object count as failed unless they return S_OK with the object:
// they give S_OK and the object, or the failure's HRESULT (E_POINTER for S_OK without one).
HRESULT createAssemblyCache(const FusionApis& apis, hold::Com<IAssemblyCache>& cache);
HRESULT openAssemblyMetadata(const MscoreeApis& apis, const WCHAR* path, hold::Com<IMetaDataAssemblyImport>& import);

} // namespace dotnet
