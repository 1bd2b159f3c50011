// What the .NET cache tests share: the natives called as Java calls them, a runtime folder of
// the case's own (with or without a copy of Wine's fusion.dll), the test key and assembly built
// by mono's C# compiler, and stand-ins for mscoree's four functions and for the cache and
// metadata objects that Wine cannot give.
//
// Wine has no .NET runtime: its mscoree loads, but GetCORSystemDirectory fails,
// GetAssemblyMDImport gives no object and StrongNameTokenFromPublicKey aborts the process. Its
// fusion.dll works for real. So a case reports a folder with fusion.dll through a stand-in
// GetCORSystemDirectory, computes tokens in a stand-in, and scripts the cache and metadata
// answers that Wine's real objects do not give through stand-in factories.
#pragma once
#include <windows.h>
#include <cor.h>
#include <fusion.h>

#include <set>
#include <string>
#include <vector>

#include "intercept.h"
#include "testjvm.h"

namespace dntest {

extern const char kControlClass[];   // com/corvane/hvx6283e/win32/dotnet/DotNETControlWin32
extern const char kPropsClass[];     // com/corvane/hvx6283e/win32/dotnet/AssemblyProps

// Declares the two Java classes as java/ declares them (the shapes test declares AssemblyProps
// itself, in the forms it needs).
void declareControlClass();
void declareAssemblyPropsClass();

tjvm::Library& library();
HMODULE agent();   // the loaded hvx6283e.dll

// The natives of DotNETControlWin32, each call checked to print nothing. Making one declares
// the classes (AssemblyProps too unless told not to); going out of scope unloads what the case
// left loaded.
class DotNet {
public:
    explicit DotNet(bool declareAssemblyProps = true);
    ~DotNet();
    DotNet(const DotNet&) = delete;
    DotNet& operator=(const DotNet&) = delete;

    bool installed();
    bool load();
    bool unload();
    jstring directory();
    bool inCache(const tjvm::Arg& name);
    bool install(const tjvm::Arg& path);
    bool uninstall(const tjvm::Arg& name);
    jobject metadata(const tjvm::Arg& file);
    jbyteArray token(jbyteArray key);

    static jint lastCode();
    static void setLastCode(jint code);

private:
    jvalue call(const char* name, const char* sig, std::vector<tjvm::Arg> args);
};

// Is the module loaded in this process (GetModuleHandle finds it)?
bool loaded(const wchar_t* file);

// A folder of this case under %TEMP% (trailing backslash), removed when it goes; with a copy of
// Wine's fusion.dll when asked. Declared before the case's DotNet, so that it goes after the unload.
class RuntimeFolder {
public:
    explicit RuntimeFolder(bool withFusion = true);
    ~RuntimeFolder();
    RuntimeFolder(const RuntimeFolder&) = delete;
    RuntimeFolder& operator=(const RuntimeFolder&) = delete;
    const std::wstring& path() const { return path_; }
private:
    std::wstring path_;
};

// ---- the test key and assembly (built by the tests' CMakeLists) ----------------------------

extern const char kAssemblyName[];      // the simple name of the built assembly
extern const char kAssemblyVersion[];   // "1.2.3.40000"
std::string assemblyPath();             // the built, signed library
// The public key blob of the test key, as an assembly carries it: signature and hash algorithm,
// size, then the CryptoAPI public key (read from the .snk that signed the assembly).
std::string testPublicKey();
std::string hex(const std::string& bytes);   // lower-case, two digits a byte
std::string joined(const std::vector<std::string>& lines);   // "a; b"
std::string utf8(const std::wstring& text);
std::wstring wide(const std::string& utf8Text);
// %windir%\Microsoft.NET\assembly\GAC_MSIL\<simple name>\ (the .NET 4 cache).
std::wstring cacheFolder(const std::string& simpleName);
// The names of the folders in `folder`.
std::vector<std::wstring> subfolders(const std::wstring& folder);

// ---- stand-ins for mscoree ----------------------------------------------------------------

// GetCORSystemDirectory: what it reports, and how it was called.
struct DirectoryScript {
    HRESULT result = S_OK;
    std::wstring text;
    bool terminated = true;    // false: fills the whole buffer without a NUL
    int calls = 0;
    DWORD capacity = 0;
    bool lengthAsked = false;
};
extern DirectoryScript g_directory;
HRESULT WINAPI standInGetCORSystemDirectory(LPWSTR buffer, DWORD capacity, DWORD* length);

// StrongNameTokenFromPublicKey computes the real token (SHA-1 of the key blob through CryptoAPI,
// its last 8 bytes reversed) into a block it hands out; StrongNameFreeBuffer takes it back.
struct TokenScript {
    enum class Mode { Real, Fails, NoToken, EmptyToken };
    Mode mode = Mode::Real;
    int calls = 0;
    std::string key;                  // the bytes of the last call
    std::set<BYTE*> outstanding;      // handed out, not freed yet
    int frees = 0;
    int foreignFrees = 0;             // frees of anything not handed out
    int unpreset = 0;                 // calls whose out values were not preset to null and 0
    BYTE scribble = 0;                // written to the key's first byte when not 0
};
extern TokenScript g_token;
BOOLEAN WINAPI standInStrongNameTokenFromPublicKey(BYTE* key, ULONG size, BYTE** token, ULONG* tokenSize);
VOID WINAPI standInStrongNameFreeBuffer(BYTE* block);
std::string realToken(const std::string& publicKey);   // the same computation, for expectations

// The stand-ins that (almost) every case with loaded tables needs: the runtime directory
// reports `folder`, tokens come from the stand-in. Scripts are reset when it is made.
class Runtime {
public:
    explicit Runtime(const std::wstring& folder);
    int directoryLookups() const { return directory_.lookups(); }
private:
    tst::ProcStandIn directory_;
    tst::ProcStandIn token_;
    tst::ProcStandIn free_;
};

// ---- a scripted assembly cache --------------------------------------------------------------

struct QueryCall {
    DWORD flags;
    std::wstring name;
    ULONG cbAssemblyInfo;
    DWORD flagsIn;             // dwAssemblyFlags as handed in
    bool hasBuffer;
    ULONG cchBuf;
    size_t bufferBytes;        // _msize of the buffer handed in (0 without one)
};
struct CacheScript {
    HRESULT createResult = S_OK;
    bool createGivesObject = true;
    // First query (the size): result, reported size, flags written.
    HRESULT sizeResult = HRESULT_FROM_WIN32(ERROR_INSUFFICIENT_BUFFER);
    ULONG sizeNeeded = 64;
    DWORD sizeFlags = ASSEMBLYINFO_FLAG_INSTALLED;
    // Second query: result and flags written (the path buffer is filled to its end).
    HRESULT queryResult = S_OK;
    DWORD queryFlags = ASSEMBLYINFO_FLAG_INSTALLED;
    HRESULT installResult = S_OK;
    HRESULT uninstallResult = S_OK;
    ULONG disposition = IASSEMBLYCACHE_UNINSTALL_DISPOSITION_UNINSTALLED;
};
struct CacheCalls {
    int creates = 0;
    DWORD createReserved = 0xFFFFFFFF;
    std::vector<QueryCall> queries;
    std::vector<DWORD> installFlags;
    std::vector<std::wstring> installed;
    std::vector<DWORD> uninstallFlags;
    std::vector<std::wstring> uninstalled;
    std::vector<std::string> problems;    // unexpected calls and arguments
};
class FakeCache : public IAssemblyCache {
public:
    CacheScript script;
    CacheCalls calls;
    LONG refs = 0;
    void reset() { script = CacheScript(); calls = CacheCalls(); refs = 0; }

    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** out) override;
    ULONG STDMETHODCALLTYPE AddRef() override { return static_cast<ULONG>(++refs); }
    ULONG STDMETHODCALLTYPE Release() override;
    HRESULT STDMETHODCALLTYPE UninstallAssembly(DWORD flags, LPCWSTR name, LPCFUSION_INSTALL_REFERENCE reference,
                                                ULONG* disposition) override;
    HRESULT STDMETHODCALLTYPE QueryAssemblyInfo(DWORD flags, LPCWSTR name, ASSEMBLY_INFO* info) override;
    HRESULT STDMETHODCALLTYPE CreateAssemblyCacheItem(DWORD, PVOID, IAssemblyCacheItem**, LPCWSTR) override;
    HRESULT STDMETHODCALLTYPE CreateAssemblyScavenger(IUnknown**) override;
    HRESULT STDMETHODCALLTYPE InstallAssembly(DWORD flags, LPCWSTR path, LPCFUSION_INSTALL_REFERENCE reference) override;
};
extern FakeCache g_cache;
HRESULT WINAPI standInCreateAssemblyCache(IAssemblyCache** cache, DWORD reserved);

// The library's CreateAssemblyCache gives g_cache (reset) while it lives. Install it before
// loading: the table binds the function at load.
class ScriptedCache {
public:
    ScriptedCache();
private:
    tst::ProcStandIn create_;
};

// ---- scripted metadata ----------------------------------------------------------------------

struct Identity {
    std::u16string name = u"Corvane.Sample";
    ULONG nameLength = 0xFFFFFFFF;        // reported length; all 1s: the name's length + 1
    bool hasKey = true;
    std::string key = std::string("\x00\x24\x00\x00\x04\x80\x00\x00", 8);
    ULONG hashAlgorithm = 0x8004;
    USHORT version[4] = {1, 2, 3, 4};
    ULONG localeSize = 0;                 // cbLocale of the first call
    ULONG localeSizeAfter = 0xFFFFFFFF;   // cbLocale of the second call; all 1s: the same
    std::u16string locale;                // written into the buffer, as far as it goes
    ULONG processors = 0;
    ULONG systems = 0;
    // Results: of GetAssemblyFromScope and of the two GetAssemblyProps calls.
    HRESULT scopeResult = S_OK;
    HRESULT sizesResult = S_OK;
    HRESULT propsResult = S_OK;
};
struct MetadataCalls {
    int opens = 0;
    std::wstring path;
    bool iidAsked = false;               // IID_IMetaDataAssemblyImport asked for
    int scopes = 0;
    int props = 0;
    // What the second GetAssemblyProps got: capacities of the buffers handed in.
    ULONG nameCapacity = 0;
    size_t localeBytes = 0, processorBytes = 0, systemBytes = 0;
    ULONG localeCapacity = 0, processorCount = 0, systemCount = 0;
    std::vector<std::string> problems;
};
struct OpenScript {
    HRESULT result = S_OK;
    bool givesObject = true;
};
class FakeImport : public IMetaDataAssemblyImport {
public:
    Identity identity;
    OpenScript open;
    MetadataCalls calls;
    LONG refs = 0;
    void reset() { identity = Identity(); open = OpenScript(); calls = MetadataCalls(); refs = 0; }

    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** out) override;
    ULONG STDMETHODCALLTYPE AddRef() override { return static_cast<ULONG>(++refs); }
    ULONG STDMETHODCALLTYPE Release() override;
    HRESULT STDMETHODCALLTYPE GetAssemblyProps(mdAssembly token, const void** key, ULONG* keySize, ULONG* hash,
                                               LPWSTR name, ULONG capacity, ULONG* nameLength,
                                               ASSEMBLYMETADATA* metadata, DWORD* flags) override;
    HRESULT STDMETHODCALLTYPE GetAssemblyRefProps(mdAssemblyRef, const void**, ULONG*, LPWSTR, ULONG, ULONG*,
                                                  ASSEMBLYMETADATA*, const void**, ULONG*, DWORD*) override;
    HRESULT STDMETHODCALLTYPE GetFileProps(mdFile, LPWSTR, ULONG, ULONG*, const void**, ULONG*, DWORD*) override;
    HRESULT STDMETHODCALLTYPE GetExportedTypeProps(mdExportedType, LPWSTR, ULONG, ULONG*, mdToken*, mdTypeDef*,
                                                   DWORD*) override;
    HRESULT STDMETHODCALLTYPE GetManifestResourceProps(mdManifestResource, LPWSTR, ULONG, ULONG*, mdToken*, DWORD*,
                                                       DWORD*) override;
    HRESULT STDMETHODCALLTYPE EnumAssemblyRefs(HCORENUM*, mdAssemblyRef[], ULONG, ULONG*) override;
    HRESULT STDMETHODCALLTYPE EnumFiles(HCORENUM*, mdFile[], ULONG, ULONG*) override;
    HRESULT STDMETHODCALLTYPE EnumExportedTypes(HCORENUM*, mdExportedType[], ULONG, ULONG*) override;
    HRESULT STDMETHODCALLTYPE EnumManifestResources(HCORENUM*, mdManifestResource[], ULONG, ULONG*) override;
    HRESULT STDMETHODCALLTYPE GetAssemblyFromScope(mdAssembly* token) override;
    HRESULT STDMETHODCALLTYPE FindExportedTypeByName(LPCWSTR, mdToken, mdExportedType*) override;
    HRESULT STDMETHODCALLTYPE FindManifestResourceByName(LPCWSTR, mdManifestResource*) override;
    void STDMETHODCALLTYPE CloseEnum(HCORENUM) override;
    HRESULT STDMETHODCALLTYPE FindAssembliesByName(LPCWSTR, LPCWSTR, LPCWSTR, IUnknown*[], ULONG, ULONG*) override;
};
extern FakeImport g_import;
HRESULT WINAPI standInGetAssemblyMDImport(LPCWSTR path, REFIID riid, IUnknown** out);

// The library's GetAssemblyMDImport gives g_import (reset) while it lives; install before loading.
class ScriptedMetadata {
public:
    ScriptedMetadata();
private:
    tst::ProcStandIn open_;
};

} // namespace dntest
