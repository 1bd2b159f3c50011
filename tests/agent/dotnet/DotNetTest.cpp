#include "DotNetTest.h"

#include <wincrypt.h>
#include <malloc.h>

#include <algorithm>
#include <cstring>

#include "capture.h"
#include "check.h"
#include "programs.h"
#include "tempdir.h"

namespace dntest {

const char kControlClass[] = "com/corvane/hvx6283e/win32/dotnet/DotNETControlWin32";
const char kPropsClass[] = "com/corvane/hvx6283e/win32/dotnet/AssemblyProps";
const char kAssemblyName[] = "CorvaneDotnetCacheProbe";
const char kAssemblyVersion[] = "1.2.3.40000";

// The contract classes come from their class files: nothing to declare.
void declareControlClass() {}
void declareAssemblyPropsClass() {}

tjvm::Library& library()
{
    static tjvm::Library lib("hvx6283e.dll");
    return lib;
}

HMODULE agent() { return library().module(); }

// ---- the natives ------------------------------------------------------------------------------

namespace {
const char kPropsSig[] = "(Ljava/lang/String;)Lcom/corvane/hvx6283e/win32/dotnet/AssemblyProps;";
bool flag(jvalue v) { return v.z != JNI_FALSE; }
}

DotNet::DotNet(bool declareAssemblyProps)
{
    declareControlClass();
    if (declareAssemblyProps) declareAssemblyPropsClass();
}

// Goes through call() like the other natives, so output printed while unloading also counts as a
// failure. The returned flag is ignored.
DotNet::~DotNet() { unload(); }

// Runs one static native with stdout captured. The natives are expected to print nothing on these
// paths, so a single printed character fails the test, with the native's name and the text in the
// message.
jvalue DotNet::call(const char* name, const char* sig, std::vector<tjvm::Arg> args)
{
    jvalue result{};
    std::string printed = tst::captureStdout([&] { result = library().callStaticArgs(kControlClass, name, sig, args); });
    if (!printed.empty()) tst::fail(__FILE__, __LINE__, std::string(name) + " printed " + tst::show(printed));
    return result;
}

bool DotNet::installed() { return flag(call("isDotNETInstalledNative", "()Z", {})); }
bool DotNet::load() { return flag(call("loadDotNETAPIsNative", "()Z", {})); }
bool DotNet::unload() { return flag(call("unloadDotNETAPIsNative", "()Z", {})); }

jstring DotNet::directory()
{
    return static_cast<jstring>(call("getCORSystemDirectoryNative", "()Ljava/lang/String;", {}).l);
}

bool DotNet::inCache(const tjvm::Arg& name)
{
    return flag(call("isAssemblyInstalledInGACNative", "(Ljava/lang/String;)Z", {name}));
}

bool DotNet::install(const tjvm::Arg& path)
{
    return flag(call("installAssemblyNative", "(Ljava/lang/String;I)Z", {path, tjvm::I(0x5A5A)}));
}

bool DotNet::uninstall(const tjvm::Arg& name)
{
    return flag(call("uninstallAssemblyNative", "(Ljava/lang/String;)Z", {name}));
}

jobject DotNet::metadata(const tjvm::Arg& file) { return call("queryAssemblyMetaDataNative", kPropsSig, {file}).l; }

jbyteArray DotNet::token(jbyteArray key)
{
    return static_cast<jbyteArray>(call("getStrongNameTokenFromPublicKeyNative", "([B)[B", {tjvm::L(key)}).l);
}

// The natives' last HRESULT is read from a static Java field. Since setLastCode can plant a value
// there before a call, a test can tell a code that was written from one that was left alone.
jint DotNet::lastCode() { return tjvm::getStatic(kControlClass, "lastHRESULTCode").i; }
void DotNet::setLastCode(jint code) { tjvm::setStatic(kControlClass, "lastHRESULTCode", tjvm::I(code)); }

// GetModuleHandleW neither loads the module nor adds a reference, so asking does not change the
// answer.
bool loaded(const wchar_t* file) { return GetModuleHandleW(file) != nullptr; }

// ---- folders and files ----------------------------------------------------------------------

RuntimeFolder::RuntimeFolder(bool withFusion)
{
    // Keeps the folders of one process apart, even when several exist at the same time.
    static int serial = 0;
    path_ = tst::tempFolder() + wide(tst::uniqueName("dotnet_runtime")) + L"_" + std::to_wstring(++serial);
    tst::freshFolder(path_);
    // File names are appended to path_ directly, so it has to end in a backslash.
    path_ += L"\\";
    if (withFusion) CopyFileW(tst::binPath(L"dotnet\\fusion.dll").c_str(), (path_ + L"fusion.dll").c_str(), FALSE);
}

RuntimeFolder::~RuntimeFolder() { tst::removeTree(path_); }

std::string assemblyPath() { return tst::binPath(std::string("dotnet\\") + kAssemblyName + ".dll"); }

// Builds the public key blob in the form that strong names use: two algorithm ids, the byte count
// of what follows, then a CryptoAPI PUBLICKEYBLOB. Returns an empty string when the key file is
// too short or lacks the RSA2 mark. A 1024-bit key has a 128-byte modulus, so the inner blob is 8
// + 4 + 8 + 128 = 148 bytes and the result 160.
std::string testPublicKey()
{
    // The .snk is a CryptoAPI PRIVATEKEYBLOB: BLOBHEADER (8 bytes), RSAPUBKEY ("RSA2", bit
    // length, exponent), then the modulus and the private parts.
    std::string snk = tst::readFile(tst::binPath("dotnet\\test_key.snk"));
    // The size is tested first because compare() throws when its start lies past the end. 20 bytes
    // cover both headers, up to the start of the modulus.
    if (snk.size() < 20 || snk.compare(8, 4, "RSA2") != 0) return "";
    DWORD bits;
    std::memcpy(&bits, snk.data() + 12, 4);
    size_t modulus = bits / 8;
    if (snk.size() < 20 + modulus) return "";
    std::string capi;                                       // PUBLICKEYBLOB, RSA signature key
    // The length is passed explicitly because the literal contains zero bytes, at which a plain C
    // string would end.
    capi += std::string("\x06\x02\x00\x00\x00\x24\x00\x00", 8);
    capi += "RSA1";
    capi += snk.substr(12, 8);                              // bit length, exponent
    capi += snk.substr(20, modulus);
    DWORD size = static_cast<DWORD>(capi.size());
    std::string blob = std::string("\x00\x24\x00\x00\x04\x80\x00\x00", 8);   // CALG_RSA_SIGN, CALG_SHA1
    blob.append(reinterpret_cast<const char*>(&size), 4);
    return blob + capi;
}

// The loop variable is unsigned so that bytes from 0x80 up do not become negative indexes: 0xB7
// gives 11 and 7, written as "b7".
std::string hex(const std::string& bytes)
{
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (unsigned char c : bytes) {
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

// The separator depends on whether anything has been collected yet, so {"a", "b"} gives "a; b" and
// empty lines at the front leave no trace.
std::string joined(const std::vector<std::string>& lines)
{
    std::string out;
    for (const std::string& line : lines) out += (out.empty() ? "" : "; ") + line;
    return out;
}

// Converts in two passes, first for the size and then for the bytes. The explicit length keeps
// embedded zeros and leaves out the terminator. Empty text returns early because the API treats a
// length of 0 as an error.
std::string utf8(const std::wstring& text)
{
    if (text.empty()) return "";
    int n = WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0, nullptr, nullptr);
    std::string out(static_cast<size_t>(n), '\0');
    WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), &out[0], n, nullptr, nullptr);
    return out;
}

// The reverse of utf8(), with the same two passes and the same early return for empty text.
std::wstring wide(const std::string& utf8Text)
{
    if (utf8Text.empty()) return L"";
    int n = MultiByteToWideChar(CP_UTF8, 0, utf8Text.data(), static_cast<int>(utf8Text.size()), nullptr, 0);
    std::wstring out(static_cast<size_t>(n), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, utf8Text.data(), static_cast<int>(utf8Text.size()), &out[0], n);
    return out;
}

// Where the .NET 4 cache keeps processor-neutral assemblies. The trailing backslash is needed by
// subfolders(), which appends its wildcard directly.
std::wstring cacheFolder(const std::string& simpleName)
{
    wchar_t windows[MAX_PATH];
    GetWindowsDirectoryW(windows, MAX_PATH);
    return std::wstring(windows) + L"\\Microsoft.NET\\assembly\\GAC_MSIL\\" + wide(simpleName) + L"\\";
}

// Returns bare names, not paths. A folder that does not exist gives an empty list, the same as one
// without subfolders.
std::vector<std::wstring> subfolders(const std::wstring& folder)
{
    std::vector<std::wstring> names;
    WIN32_FIND_DATAW found;
    HANDLE search = FindFirstFileW((folder + L"*").c_str(), &found);
    if (search == INVALID_HANDLE_VALUE) return names;
    do {
        std::wstring name = found.cFileName;
        if ((found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) && name != L"." && name != L"..") names.push_back(name);
    } while (FindNextFileW(search, &found));
    FindClose(search);
    // The search order depends on the file system; sorting lets results be compared directly.
    std::sort(names.begin(), names.end());
    return names;
}

// ---- mscoree stand-ins ----------------------------------------------------------------------

DirectoryScript g_directory;
TokenScript g_token;

// Records the call before anything else, so that scripted failures are counted too. A failing
// result returns without touching the buffer or the length.
HRESULT WINAPI standInGetCORSystemDirectory(LPWSTR buffer, DWORD capacity, DWORD* length)
{
    ++g_directory.calls;
    g_directory.capacity = capacity;
    g_directory.lengthAsked = length != nullptr;
    if (FAILED(g_directory.result)) return g_directory.result;
    if (!g_directory.terminated) {
        // Fills the buffer to its last character without a terminator and reports the full
        // capacity, so a caller that trusts the text to be terminated would read past the end.
        for (DWORD i = 0; i < capacity; ++i) buffer[i] = L'A';
        if (length) *length = capacity;
        return g_directory.result;
    }
    // The length includes the terminator and is reported even when the text does not fit. A
    // 10-character folder needs 11: with a capacity of 10 the caller gets
    // ERROR_INSUFFICIENT_BUFFER and a length of 11.
    DWORD needed = static_cast<DWORD>(g_directory.text.size() + 1);
    if (length) *length = needed;
    if (needed > capacity) return HRESULT_FROM_WIN32(ERROR_INSUFFICIENT_BUFFER);
    std::memcpy(buffer, g_directory.text.c_str(), needed * sizeof(WCHAR));
    return g_directory.result;
}

// Computes the expected token independently of the runtime: the last eight bytes of the key's
// SHA-1 digest in reverse order. Returns an empty string if CryptoAPI fails at some step.
std::string realToken(const std::string& publicKey)
{
    HCRYPTPROV provider = 0;
    // CRYPT_VERIFYCONTEXT is enough for hashing and needs no stored key container.
    if (!CryptAcquireContextW(&provider, nullptr, nullptr, PROV_RSA_FULL, CRYPT_VERIFYCONTEXT)) return "";
    std::string token;
    HCRYPTHASH hash = 0;
    if (CryptCreateHash(provider, CALG_SHA1, 0, 0, &hash)) {
        BYTE digest[20];
        DWORD size = sizeof digest;
        if (CryptHashData(hash, reinterpret_cast<const BYTE*>(publicKey.data()), static_cast<DWORD>(publicKey.size()), 0) &&
            CryptGetHashParam(hash, HP_HASHVAL, digest, &size, 0) && size == sizeof digest) {
            // Digest bytes 19 down to 12, which makes eight.
            for (int i = 19; i >= 12; --i) token += static_cast<char>(digest[i]);
        }
        CryptDestroyHash(hash);
    }
    CryptReleaseContext(provider, 0);
    return token;
}

BOOLEAN WINAPI standInStrongNameTokenFromPublicKey(BYTE* key, ULONG size, BYTE** token, ULONG* tokenSize)
{
    ++g_token.calls;
    // Counts calls that arrive with a token pointer or size not set to zero beforehand.
    if (*token || *tokenSize) ++g_token.unpreset;
    // The copy must be taken before the scribble below, since the Real mode hashes the key as it
    // was received.
    g_token.key.assign(reinterpret_cast<const char*>(key), size);
    // A nonzero scribble overwrites the first byte of the caller's own buffer, as a function
    // taking a non-const key is free to do.
    if (g_token.scribble) key[0] = g_token.scribble;
    switch (g_token.mode) {
    case TokenScript::Mode::Fails:
        return FALSE;
    case TokenScript::Mode::NoToken:   // nothing written but the size
        *tokenSize = 8;
        return TRUE;
    // Success with a valid block but a size of 0. The block still has to be given back, and stays
    // in outstanding until it is.
    case TokenScript::Mode::EmptyToken: {
        BYTE* block = new BYTE[1];
        g_token.outstanding.insert(block);
        *token = block;
        *tokenSize = 0;
        return TRUE;
    }
    case TokenScript::Mode::Real:
        break;
    }
    std::string value = realToken(g_token.key);
    if (value.empty()) return FALSE;
    BYTE* block = new BYTE[value.size()];
    std::memcpy(block, value.data(), value.size());
    g_token.outstanding.insert(block);
    *token = block;
    *tokenSize = static_cast<ULONG>(value.size());
    return TRUE;
}

// Only blocks found in outstanding are deleted. Null, a pointer from elsewhere or a block already
// returned is counted as foreign and left alone, so a wrong free shows up in the counters instead
// of damaging the heap.
VOID WINAPI standInStrongNameFreeBuffer(BYTE* block)
{
    ++g_token.frees;
    if (g_token.outstanding.erase(block) == 0) {
        ++g_token.foreignFrees;
        return;
    }
    delete[] block;
}

namespace {
template <class F> void* fn(F f) { return reinterpret_cast<void*>(f); }
}

Runtime::Runtime(const std::wstring& folder)
    : directory_(agent(), "GetCORSystemDirectory", fn(standInGetCORSystemDirectory)),
      token_(agent(), "StrongNameTokenFromPublicKey", fn(standInStrongNameTokenFromPublicKey)),
      free_(agent(), "StrongNameFreeBuffer", fn(standInStrongNameFreeBuffer))
{
    g_directory = DirectoryScript();
    g_directory.text = folder;
    // Blocks an earlier test left behind are deleted here, before the assignment below discards
    // the set that holds their addresses.
    for (BYTE* block : g_token.outstanding) delete[] block;
    g_token = TokenScript();
}

// ---- the scripted cache ---------------------------------------------------------------------

FakeCache g_cache;

HRESULT STDMETHODCALLTYPE FakeCache::QueryInterface(REFIID, void** out)
{
    calls.problems.push_back("QueryInterface");
    *out = nullptr;
    return E_NOINTERFACE;
}

// The object is a global and is never deleted; the count only shows whether references are
// balanced. A release too many is recorded and does not take the count below zero.
ULONG STDMETHODCALLTYPE FakeCache::Release()
{
    if (refs <= 0) {
        calls.problems.push_back("Release of a cache without references");
        return 0;
    }
    return static_cast<ULONG>(--refs);
}

HRESULT STDMETHODCALLTYPE FakeCache::UninstallAssembly(DWORD flags, LPCWSTR name, LPCFUSION_INSTALL_REFERENCE reference,
                                                       ULONG* disposition)
{
    calls.uninstallFlags.push_back(flags);
    // A null name is recorded as the text (null), because a wstring cannot be built from a null
    // pointer.
    calls.uninstalled.push_back(name ? name : L"(null)");
    if (reference) calls.problems.push_back("UninstallAssembly: an install reference");
    if (!disposition) {
        calls.problems.push_back("UninstallAssembly: no disposition");
        return E_POINTER;
    }
    *disposition = script.disposition;
    return script.uninstallResult;
}

// Expects two calls: the first asks for the size and gets the scripted one, and later ones fill
// the path buffer. What the caller passed is recorded before the structure is changed.
HRESULT STDMETHODCALLTYPE FakeCache::QueryAssemblyInfo(DWORD flags, LPCWSTR name, ASSEMBLY_INFO* info)
{
    if (!info) {
        calls.problems.push_back("QueryAssemblyInfo: no ASSEMBLY_INFO");
        return E_POINTER;
    }
    // _msize reports the real size of the heap block, to be compared with the capacity claimed in
    // cchBuf. It works only on the start of a block from the CRT heap.
    QueryCall call{flags, name ? name : L"(null)", info->cbAssemblyInfo, info->dwAssemblyFlags,
                   info->pszCurrentAssemblyPathBuf != nullptr,
                   info->cchBuf, info->pszCurrentAssemblyPathBuf ? _msize(info->pszCurrentAssemblyPathBuf) : 0};
    calls.queries.push_back(call);
    if (calls.queries.size() == 1) {
        info->cchBuf = script.sizeNeeded;
        info->dwAssemblyFlags = script.sizeFlags;
        return script.sizeResult;
    }
    if (info->pszCurrentAssemblyPathBuf) {
        // The whole buffer, as far as it was said to go: an overrun shows as heap damage.
        for (ULONG i = 0; i + 1 < info->cchBuf; ++i) info->pszCurrentAssemblyPathBuf[i] = L'p';
        // A cchBuf of 5 gives four letters and the terminator. At 0 nothing is written, since
        // cchBuf - 1 would wrap around.
        if (info->cchBuf) info->pszCurrentAssemblyPathBuf[info->cchBuf - 1] = 0;
    }
    info->dwAssemblyFlags = script.queryFlags;
    return script.queryResult;
}

HRESULT STDMETHODCALLTYPE FakeCache::CreateAssemblyCacheItem(DWORD, PVOID, IAssemblyCacheItem**, LPCWSTR)
{
    calls.problems.push_back("CreateAssemblyCacheItem");
    return E_NOTIMPL;
}

HRESULT STDMETHODCALLTYPE FakeCache::CreateAssemblyScavenger(IUnknown**)
{
    calls.problems.push_back("CreateAssemblyScavenger");
    return E_NOTIMPL;
}

HRESULT STDMETHODCALLTYPE FakeCache::InstallAssembly(DWORD flags, LPCWSTR path, LPCFUSION_INSTALL_REFERENCE reference)
{
    calls.installFlags.push_back(flags);
    calls.installed.push_back(path ? path : L"(null)");
    if (reference) calls.problems.push_back("InstallAssembly: an install reference");
    return script.installResult;
}

// The object and the result are scripted separately, so success without a cache and failure with
// one can both be played.
HRESULT WINAPI standInCreateAssemblyCache(IAssemblyCache** cache, DWORD reserved)
{
    ++g_cache.calls.creates;
    g_cache.calls.createReserved = reserved;
    if (!cache) return E_POINTER;
    if (*cache) g_cache.calls.problems.push_back("CreateAssemblyCache: out pointer not preset to null");
    if (g_cache.script.createGivesObject) {
        // The caller receives a reference of its own and owes one Release, whatever the result
        // says.
        g_cache.AddRef();
        *cache = &g_cache;
    }
    return g_cache.script.createResult;
}

ScriptedCache::ScriptedCache() : create_(agent(), "CreateAssemblyCache", fn(standInCreateAssemblyCache))
{
    // Clears scripts and records left by an earlier test, so the script has to be filled in after
    // construction.
    g_cache.reset();
}

// ---- the scripted metadata ------------------------------------------------------------------

FakeImport g_import;

namespace {
const GUID kIidImport = {0xEE62470B, 0xE94B, 0x424E, {0x9B, 0x7C, 0x2F, 0x00, 0xC9, 0x24, 0x9F, 0x93}};
size_t blockSize(const void* p) { return p ? _msize(const_cast<void*>(p)) : 0; }
// Checks field by field rather than comparing bytes, so padding in the structure does not matter.
bool allZero(const ASSEMBLYMETADATA& m)
{
    return !m.usMajorVersion && !m.usMinorVersion && !m.usBuildNumber && !m.usRevisionNumber && !m.szLocale &&
           !m.cbLocale && !m.rProcessor && !m.ulProcessor && !m.rOS && !m.ulOS;
}
}

HRESULT STDMETHODCALLTYPE FakeImport::QueryInterface(REFIID, void** out)
{
    calls.problems.push_back("QueryInterface");
    *out = nullptr;
    return E_NOINTERFACE;
}

ULONG STDMETHODCALLTYPE FakeImport::Release()
{
    if (refs <= 0) {
        calls.problems.push_back("Release of an import without references");
        return 0;
    }
    return static_cast<ULONG>(--refs);
}

// The token is written even when the scripted result is a failure. GetAssemblyProps checks that
// the same value comes back.
HRESULT STDMETHODCALLTYPE FakeImport::GetAssemblyFromScope(mdAssembly* token)
{
    ++calls.scopes;
    if (!token) {
        calls.problems.push_back("GetAssemblyFromScope: no token");
        return E_POINTER;
    }
    *token = 0x20000001;   // mdtAssembly, row 1
    return identity.scopeResult;
}

// Plays a two-step protocol driven by calls.props: the first call reports the sizes of the locale,
// processor and system arrays, and the second fills the buffers allocated from them. A third call
// is recorded as a problem but still answered.
HRESULT STDMETHODCALLTYPE FakeImport::GetAssemblyProps(mdAssembly token, const void** key, ULONG* keySize, ULONG* hash,
                                                       LPWSTR name, ULONG capacity, ULONG* nameLength,
                                                       ASSEMBLYMETADATA* metadata, DWORD* flags)
{
    ++calls.props;
    if (token != 0x20000001) calls.problems.push_back("GetAssemblyProps: not the scope's token");
    if (!metadata) {
        calls.problems.push_back("GetAssemblyProps: no ASSEMBLYMETADATA");
        return E_POINTER;
    }
    if (calls.props == 1) {
        // The size query may pass only the token and a zeroed ASSEMBLYMETADATA; everything else
        // has to be null or 0.
        if (key || keySize || hash || name || capacity || nameLength || flags)
            calls.problems.push_back("GetAssemblyProps (sizes): an out pointer or a capacity");
        if (!allZero(*metadata)) calls.problems.push_back("GetAssemblyProps (sizes): ASSEMBLYMETADATA not zeroed");
        metadata->cbLocale = identity.localeSize;
        metadata->ulProcessor = identity.processors;
        metadata->ulOS = identity.systems;
        return identity.sizesResult;
    }
    if (calls.props > 2) calls.problems.push_back("GetAssemblyProps: a third call");
    if (!key || !keySize || !hash || !name || !nameLength || !flags) {
        calls.problems.push_back("GetAssemblyProps: an out pointer missing");
        return E_POINTER;
    }
    // Both the claimed counts and the real block sizes are kept, so a test can check that each
    // allocation matches its count. This comes before the failure return, so it is available for
    // failing calls as well.
    calls.nameCapacity = capacity;
    calls.localeCapacity = metadata->cbLocale;
    calls.processorCount = metadata->ulProcessor;
    calls.systemCount = metadata->ulOS;
    calls.localeBytes = blockSize(metadata->szLocale);
    calls.processorBytes = blockSize(metadata->rProcessor);
    calls.systemBytes = blockSize(metadata->rOS);
    if (FAILED(identity.propsResult)) return identity.propsResult;

    *key = identity.hasKey ? identity.key.data() : nullptr;
    *keySize = identity.hasKey ? static_cast<ULONG>(identity.key.size()) : 0;
    *hash = identity.hashAlgorithm;
    *flags = 0x0001;   // afPublicKey
    // The name as far as the buffer goes, terminated; the reported length is the script's.
    ULONG n = static_cast<ULONG>(identity.name.size());
    // The guard keeps capacity - 1 from wrapping at 0. A 5-character name with a capacity of 4 is
    // cut to 3 characters and a terminator.
    if (capacity > 0) {
        ULONG copied = n < capacity ? n : capacity - 1;
        std::memcpy(name, identity.name.data(), copied * sizeof(WCHAR));
        name[copied] = 0;
    }
    *nameLength = identity.nameLength == 0xFFFFFFFF ? n + 1 : identity.nameLength;
    metadata->usMajorVersion = identity.version[0];
    metadata->usMinorVersion = identity.version[1];
    metadata->usBuildNumber = identity.version[2];
    metadata->usRevisionNumber = identity.version[3];
    if (metadata->szLocale) {
        // cbLocale is the caller's capacity at this point. It has to be read before it is
        // overwritten with the reported size further down.
        ULONG room = metadata->cbLocale;
        ULONG l = static_cast<ULONG>(identity.locale.size());
        ULONG copied = l < room ? l : (room ? room - 1 : 0);
        std::memcpy(metadata->szLocale, identity.locale.data(), copied * sizeof(WCHAR));
        if (room) metadata->szLocale[copied] = 0;
    }
    // 0xFFFFFFFF in the script means no override, so the size from the first call is reported
    // again; another value lets the second call disagree with the first.
    metadata->cbLocale = identity.localeSizeAfter == 0xFFFFFFFF ? identity.localeSize : identity.localeSizeAfter;
    // Bounded by the counts the caller passed, not by those in the script, and skipped when the
    // array is null.
    for (ULONG i = 0; metadata->rProcessor && i < calls.processorCount; ++i) metadata->rProcessor[i] = 0x14C;
    for (ULONG i = 0; metadata->rOS && i < calls.systemCount; ++i) metadata->rOS[i] = OSINFO{2, 6, 1};
    return identity.propsResult;
}

// The body of the methods the natives are not expected to call. It contains the return itself, so
// it fits only functions that return an HRESULT.
#define DNTEST_UNEXPECTED(what)                    \
    do {                                           \
        calls.problems.push_back(what);            \
        return E_NOTIMPL;                          \
    } while (0)

HRESULT STDMETHODCALLTYPE FakeImport::GetAssemblyRefProps(mdAssemblyRef, const void**, ULONG*, LPWSTR, ULONG, ULONG*,
                                                          ASSEMBLYMETADATA*, const void**, ULONG*, DWORD*)
{ DNTEST_UNEXPECTED("GetAssemblyRefProps"); }
HRESULT STDMETHODCALLTYPE FakeImport::GetFileProps(mdFile, LPWSTR, ULONG, ULONG*, const void**, ULONG*, DWORD*)
{ DNTEST_UNEXPECTED("GetFileProps"); }
HRESULT STDMETHODCALLTYPE FakeImport::GetExportedTypeProps(mdExportedType, LPWSTR, ULONG, ULONG*, mdToken*, mdTypeDef*,
                                                           DWORD*)
{ DNTEST_UNEXPECTED("GetExportedTypeProps"); }
HRESULT STDMETHODCALLTYPE FakeImport::GetManifestResourceProps(mdManifestResource, LPWSTR, ULONG, ULONG*, mdToken*,
                                                               DWORD*, DWORD*)
{ DNTEST_UNEXPECTED("GetManifestResourceProps"); }
HRESULT STDMETHODCALLTYPE FakeImport::EnumAssemblyRefs(HCORENUM*, mdAssemblyRef[], ULONG, ULONG*)
{ DNTEST_UNEXPECTED("EnumAssemblyRefs"); }
HRESULT STDMETHODCALLTYPE FakeImport::EnumFiles(HCORENUM*, mdFile[], ULONG, ULONG*)
{ DNTEST_UNEXPECTED("EnumFiles"); }
HRESULT STDMETHODCALLTYPE FakeImport::EnumExportedTypes(HCORENUM*, mdExportedType[], ULONG, ULONG*)
{ DNTEST_UNEXPECTED("EnumExportedTypes"); }
HRESULT STDMETHODCALLTYPE FakeImport::EnumManifestResources(HCORENUM*, mdManifestResource[], ULONG, ULONG*)
{ DNTEST_UNEXPECTED("EnumManifestResources"); }
HRESULT STDMETHODCALLTYPE FakeImport::FindExportedTypeByName(LPCWSTR, mdToken, mdExportedType*)
{ DNTEST_UNEXPECTED("FindExportedTypeByName"); }
HRESULT STDMETHODCALLTYPE FakeImport::FindManifestResourceByName(LPCWSTR, mdManifestResource*)
{ DNTEST_UNEXPECTED("FindManifestResourceByName"); }
HRESULT STDMETHODCALLTYPE FakeImport::FindAssembliesByName(LPCWSTR, LPCWSTR, LPCWSTR, IUnknown*[], ULONG, ULONG*)
{ DNTEST_UNEXPECTED("FindAssembliesByName"); }
// Returns nothing, so it records the call without the macro.
void STDMETHODCALLTYPE FakeImport::CloseEnum(HCORENUM) { calls.problems.push_back("CloseEnum"); }

#undef DNTEST_UNEXPECTED

// Notes the path and whether the expected interface was asked for. A different interface id does
// not change the answer; it only leaves iidAsked false.
HRESULT WINAPI standInGetAssemblyMDImport(LPCWSTR path, REFIID riid, IUnknown** out)
{
    ++g_import.calls.opens;
    g_import.calls.path = path ? path : L"(null)";
    g_import.calls.iidAsked = IsEqualGUID(riid, kIidImport) != FALSE;
    if (!out) return E_POINTER;
    if (*out) g_import.calls.problems.push_back("GetAssemblyMDImport: out pointer not preset to null");
    // As with the cache, object and result are independent, and a handed-out object carries one
    // reference for the caller to release.
    if (g_import.open.givesObject) {
        g_import.AddRef();
        *out = &g_import;
    }
    return g_import.open.result;
}

ScriptedMetadata::ScriptedMetadata() : open_(agent(), "GetAssemblyMDImport", fn(standInGetAssemblyMDImport))
{
    g_import.reset();
}

} // namespace dntest
