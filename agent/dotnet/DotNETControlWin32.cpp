// DotNETControlWin32: the .NET runtime's presence and system directory, the global assembly
// cache (query, install, uninstall), an assembly file's identity and strong-name tokens.
// Failing cache and metadata calls leave the low 16 bits of their HRESULT in the static field
// lastHRESULTCode; nothing here prints or raises an exception of its own.
#include <windows.h>

#include <cstdint>
#include <cstdlib>
#include <cwchar>

#include "com_corvane_hvx6283e_win32_dotnet_DotNETControlWin32.h"
#include "dotnet/DotNetApis.h"
#include "holders/Holders.h"
#include "holders/JniHolders.h"
#include "jni/JniCache.h"
#include "jni/JniLookup.h"
#include "jni/JniValues.h"

namespace {

const char kAssemblyPropsClass[] = "com/corvane/hvx6283e/win32/dotnet/AssemblyProps";

// Query flags: validate the cached files and report the path buffer's size.
constexpr DWORD kQueryFlags = QUERYASMINFO_FLAG_VALIDATE | QUERYASMINFO_FLAG_GETSIZE;
constexpr DWORD kInstallFlags = IASSEMBLYCACHE_INSTALL_FLAG_FORCE_REFRESH;
constexpr ULONG kNameCapacity = 1024;   // wide characters, the terminator included

// A block the library could not allocate counts as the operation's failure with this code.
constexpr HRESULT kNoMemory = E_OUTOFMEMORY;

struct FailureField {
    jfieldID lastHRESULTCode;
};
bool resolveFailureField(JNIEnv* env, jclass cls, FailureField& f)
{
    f.lastHRESULTCode = jni::staticFieldID(env, cls, "lastHRESULTCode", "I");
    return f.lastHRESULTCode != nullptr;
}
// Looked up once per class the natives receive.
jni::ClassCache<FailureField> g_failureField(resolveFailureField);

void storeFailure(JNIEnv* env, jclass cls, HRESULT hr)
{
    FailureField f;
    if (g_failureField.get(env, cls, f)) env->SetStaticIntField(cls, f.lastHRESULTCode, static_cast<jint>(HRESULT_CODE(hr)));
}

// `count` elements of T, zero-filled; null when count is 0 or the block cannot be had (its
// size in bytes is checked here: counts come from the runtime).
template <class T>
hold::Malloc<T> zeroed(size_t count)
{
    if (count == 0 || count > SIZE_MAX / sizeof(T)) return hold::Malloc<T>();
    return hold::Malloc<T>(static_cast<T*>(std::calloc(count, sizeof(T))));
}

// A count of wide characters that includes a terminator, as a string length within the
// `allocated` units that were handed out: 0 ... allocated - 1.
jsize textLength(ULONG reported, ULONG allocated)
{
    if (reported == 0 || allocated == 0) return 0;
    ULONG length = reported - 1;
    return static_cast<jsize>(length < allocated - 1 ? length : allocated - 1);
}

// The cache object of the loaded fusion table; false (the code stored) when it cannot be had.
bool openCache(JNIEnv* env, jclass cls, hold::Com<IAssemblyCache>& cache)
{
    HRESULT hr = dotnet::createAssemblyCache(*dotnet::fusion(), cache);
    if (hr == S_OK) return true;
    storeFailure(env, cls, hr);
    return false;
}

// The assembly's identity as the metadata reports it. The buffers live as long as the record.
struct AssemblyIdentity {
    const void* publicKey = nullptr;
    ULONG publicKeySize = 0;
    ULONG hashAlgorithm = 0;
    WCHAR name[kNameCapacity] = {};
    ULONG nameLength = 0;
    ASSEMBLYMETADATA metadata = {};
    DWORD flags = 0;
    hold::Malloc<WCHAR> locale;
    ULONG localeAllocated = 0;
    hold::Malloc<DWORD> processors;
    hold::Malloc<OSINFO> systems;
};

// Both GetAssemblyProps calls: the first reports the sizes of the locale, processor and OS
// lists, the second fills buffers of those sizes. S_OK or the failing HRESULT.
HRESULT readIdentity(IMetaDataAssemblyImport* import, AssemblyIdentity& id)
{
    mdAssembly token = 0;
    HRESULT hr = import->GetAssemblyFromScope(&token);
    if (FAILED(hr)) return hr;

    ASSEMBLYMETADATA sizes = {};
    hr = import->GetAssemblyProps(token, nullptr, nullptr, nullptr, nullptr, 0, nullptr, &sizes, nullptr);
    if (FAILED(hr)) return hr;

    id.locale = zeroed<WCHAR>(sizes.cbLocale);
    id.processors = zeroed<DWORD>(sizes.ulProcessor);
    id.systems = zeroed<OSINFO>(sizes.ulOS);
    if ((sizes.cbLocale && !id.locale) || (sizes.ulProcessor && !id.processors) || (sizes.ulOS && !id.systems))
        return kNoMemory;
    id.localeAllocated = sizes.cbLocale;
    id.metadata.szLocale = id.locale.get();
    id.metadata.cbLocale = sizes.cbLocale;
    id.metadata.rProcessor = id.processors.get();
    id.metadata.ulProcessor = sizes.ulProcessor;
    id.metadata.rOS = id.systems.get();
    id.metadata.ulOS = sizes.ulOS;

    hr = import->GetAssemblyProps(token, &id.publicKey, &id.publicKeySize, &id.hashAlgorithm, id.name,
                                  kNameCapacity, &id.nameLength, &id.metadata, &id.flags);
    return FAILED(hr) ? hr : S_OK;
}

struct AssemblyPropsMembers {
    jmethodID constructor;
    jfieldID publicKeyBlob, name, locale, hashAlgorithm, major, minor, build, revision;
};
bool resolveAssemblyProps(JNIEnv* env, jclass cls, AssemblyPropsMembers& f)
{
    f.constructor = jni::methodID(env, cls, "<init>", "()V");
    return f.constructor && jni::fieldIDs(env, cls, {{&f.publicKeyBlob, "publicKeyBlob", "[B"},
                                                     {&f.name, "name", "Ljava/lang/String;"},
                                                     {&f.locale, "locale", "Ljava/lang/String;"},
                                                     {&f.hashAlgorithm, "hashAlgorithm", "J"},
                                                     {&f.major, "major", "S"},
                                                     {&f.minor, "minor", "S"},
                                                     {&f.build, "build", "S"},
                                                     {&f.revision, "revision", "S"}});
}
jni::NamedClassCache<AssemblyPropsMembers> g_assemblyProps(kAssemblyPropsClass, resolveAssemblyProps);

// A new AssemblyProps filled from `id`; null with the JVM's error pending when the class, its
// constructor or a field is missing or Java runs out of memory.
jobject newAssemblyProps(JNIEnv* env, const AssemblyIdentity& id)
{
    const jni::Resolved<AssemblyPropsMembers>* found = g_assemblyProps.get(env);
    if (!found) return nullptr;
    const AssemblyPropsMembers& f = found->members;
    hold::LocalRef<jobject> props(env, env->NewObject(found->cls, f.constructor));
    if (!props || env->ExceptionCheck()) return nullptr;

    if (id.publicKey && id.publicKeySize > 0) {
        if (id.publicKeySize > static_cast<ULONG>(INT32_MAX)) return nullptr;   // no Java array holds it
        jsize size = static_cast<jsize>(id.publicKeySize);
        hold::LocalRef<jbyteArray> key(env, env->NewByteArray(size));
        if (!key) return nullptr;
        env->SetByteArrayRegion(key.get(), 0, size, static_cast<const jbyte*>(id.publicKey));
        env->SetObjectField(props.get(), f.publicKeyBlob, key.get());
    }
    hold::LocalRef<jstring> name(env, env->NewString(reinterpret_cast<const jchar*>(id.name),
                                                     textLength(id.nameLength, kNameCapacity)));
    if (!name) return nullptr;
    env->SetObjectField(props.get(), f.name, name.get());
    if (id.locale) {
        hold::LocalRef<jstring> locale(env, env->NewString(reinterpret_cast<const jchar*>(id.locale.get()),
                                                           textLength(id.metadata.cbLocale, id.localeAllocated)));
        if (!locale) return nullptr;
        env->SetObjectField(props.get(), f.locale, locale.get());
    }
    env->SetLongField(props.get(), f.hashAlgorithm, static_cast<jlong>(id.hashAlgorithm));   // unsigned
    env->SetShortField(props.get(), f.major, static_cast<jshort>(id.metadata.usMajorVersion));
    env->SetShortField(props.get(), f.minor, static_cast<jshort>(id.metadata.usMinorVersion));
    env->SetShortField(props.get(), f.build, static_cast<jshort>(id.metadata.usBuildNumber));
    env->SetShortField(props.get(), f.revision, static_cast<jshort>(id.metadata.usRevisionNumber));
    return props.release();
}

// The strong-name token that StrongNameTokenFromPublicKey hands out, freed when it goes.
class StrongNameToken {
public:
    explicit StrongNameToken(const dotnet::MscoreeApis& apis) : apis_(apis) {}
    ~StrongNameToken() { if (bytes_) apis_.strongNameFreeBuffer(bytes_); }
    StrongNameToken(const StrongNameToken&) = delete;
    StrongNameToken& operator=(const StrongNameToken&) = delete;
    // False when the runtime gives no token.
    bool compute(jbyte* key, jsize keySize)
    {
        BYTE* bytes = nullptr;
        ULONG size = 0;
        if (!apis_.strongNameTokenFromPublicKey(reinterpret_cast<BYTE*>(key), static_cast<ULONG>(keySize), &bytes, &size))
            return false;
        bytes_ = bytes;
        size_ = size;
        return bytes_ != nullptr && size_ > 0 && size_ <= static_cast<ULONG>(INT32_MAX);
    }
    const jbyte* bytes() const { return reinterpret_cast<const jbyte*>(bytes_); }
    jsize size() const { return static_cast<jsize>(size_); }
private:
    const dotnet::MscoreeApis& apis_;
    BYTE* bytes_ = nullptr;
    ULONG size_ = 0;
};

} // namespace

JNIEXPORT jboolean JNICALL Java_com_corvane_hvx6283e_win32_dotnet_DotNETControlWin32_isDotNETInstalledNative(
    JNIEnv*, jclass)
{
    return dotnet::mscoreeAvailable() ? JNI_TRUE : JNI_FALSE;
}

JNIEXPORT jboolean JNICALL Java_com_corvane_hvx6283e_win32_dotnet_DotNETControlWin32_loadDotNETAPIsNative(
    JNIEnv*, jclass)
{
    return dotnet::loadApis() ? JNI_TRUE : JNI_FALSE;
}

JNIEXPORT jboolean JNICALL Java_com_corvane_hvx6283e_win32_dotnet_DotNETControlWin32_unloadDotNETAPIsNative(
    JNIEnv*, jclass)
{
    return dotnet::unloadApis() ? JNI_TRUE : JNI_FALSE;
}

JNIEXPORT jstring JNICALL Java_com_corvane_hvx6283e_win32_dotnet_DotNETControlWin32_getCORSystemDirectoryNative(
    JNIEnv* env, jclass)
{
    const dotnet::MscoreeApis* apis = dotnet::mscoree();
    if (!apis) return nullptr;
    hold::Malloc<WCHAR> directory = dotnet::corSystemDirectory(*apis);
    if (!directory) return nullptr;
    return env->NewString(reinterpret_cast<const jchar*>(directory.get()),
                          static_cast<jsize>(std::wcslen(directory.get())));
}

JNIEXPORT jboolean JNICALL Java_com_corvane_hvx6283e_win32_dotnet_DotNETControlWin32_isAssemblyInstalledInGACNative(
    JNIEnv* env, jclass cls, jstring jname)
{
    if (!dotnet::fusion() || !jname) return JNI_FALSE;
    WideJavaString name(env, jname);
    if (!name) return JNI_FALSE;
    hold::Com<IAssemblyCache> cache;
    if (!openCache(env, cls, cache)) return JNI_FALSE;

    ASSEMBLY_INFO info = {};
    info.cbAssemblyInfo = sizeof info;
    cache->QueryAssemblyInfo(kQueryFlags, name.get(), &info);   // only the size is wanted
    // Not in the cache, the size stays 0: the second query still runs, with a one-unit buffer,
    // so that its failure code is what Java reads.
    ULONG capacity = info.cchBuf > 0 ? info.cchBuf : 1;
    hold::Malloc<WCHAR> path = zeroed<WCHAR>(capacity);
    if (!path) {
        storeFailure(env, cls, kNoMemory);
        return JNI_FALSE;
    }
    info = {};
    info.cbAssemblyInfo = sizeof info;
    info.pszCurrentAssemblyPathBuf = path.get();
    info.cchBuf = capacity;
    HRESULT hr = cache->QueryAssemblyInfo(kQueryFlags, name.get(), &info);
    if (FAILED(hr)) {
        storeFailure(env, cls, hr);
        return JNI_FALSE;
    }
    return (info.dwAssemblyFlags & ASSEMBLYINFO_FLAG_INSTALLED) ? JNI_TRUE : JNI_FALSE;
}

JNIEXPORT jboolean JNICALL Java_com_corvane_hvx6283e_win32_dotnet_DotNETControlWin32_installAssemblyNative(
    JNIEnv* env, jclass cls, jstring jpath, jint)
{
    if (!dotnet::fusion() || !jpath) return JNI_FALSE;
    WideJavaString path(env, jpath);
    if (!path) return JNI_FALSE;
    hold::Com<IAssemblyCache> cache;
    if (!openCache(env, cls, cache)) return JNI_FALSE;
    HRESULT hr = cache->InstallAssembly(kInstallFlags, path.get(), nullptr);
    if (FAILED(hr)) {
        storeFailure(env, cls, hr);
        return JNI_FALSE;
    }
    return JNI_TRUE;
}

JNIEXPORT jboolean JNICALL Java_com_corvane_hvx6283e_win32_dotnet_DotNETControlWin32_uninstallAssemblyNative(
    JNIEnv* env, jclass cls, jstring jname)
{
    if (!dotnet::fusion() || !jname) return JNI_FALSE;
    WideJavaString name(env, jname);
    if (!name) return JNI_FALSE;
    hold::Com<IAssemblyCache> cache;
    if (!openCache(env, cls, cache)) return JNI_FALSE;
    ULONG disposition = 0;
    HRESULT hr = cache->UninstallAssembly(0, name.get(), nullptr, &disposition);
    if (FAILED(hr)) {
        storeFailure(env, cls, hr);
        return JNI_FALSE;
    }
    // A removal that the cache declines with a success code did not happen.
    switch (disposition) {
    case IASSEMBLYCACHE_UNINSTALL_DISPOSITION_STILL_IN_USE:
    case IASSEMBLYCACHE_UNINSTALL_DISPOSITION_HAS_INSTALL_REFERENCES:
    case IASSEMBLYCACHE_UNINSTALL_DISPOSITION_REFERENCE_NOT_FOUND:
        return JNI_FALSE;
    default:                     // removed, already gone, removal pending at next start
        return JNI_TRUE;
    }
}

JNIEXPORT jobject JNICALL Java_com_corvane_hvx6283e_win32_dotnet_DotNETControlWin32_queryAssemblyMetaDataNative(
    JNIEnv* env, jclass cls, jstring jfile)
{
    const dotnet::MscoreeApis* apis = dotnet::mscoree();
    if (!apis || !jfile) return nullptr;
    WideJavaString file(env, jfile);
    if (!file) return nullptr;
    hold::Com<IMetaDataAssemblyImport> import;
    HRESULT hr = dotnet::openAssemblyMetadata(*apis, file.get(), import);
    if (hr != S_OK) {
        storeFailure(env, cls, hr);
        return nullptr;
    }
    AssemblyIdentity id;
    hr = readIdentity(import.get(), id);
    if (hr != S_OK) {
        storeFailure(env, cls, hr);
        return nullptr;
    }
    // The public key lives in the metadata object: copied out before the object goes.
    return newAssemblyProps(env, id);
}

JNIEXPORT jbyteArray JNICALL Java_com_corvane_hvx6283e_win32_dotnet_DotNETControlWin32_getStrongNameTokenFromPublicKeyNative(
    JNIEnv* env, jclass, jbyteArray jkey)
{
    const dotnet::MscoreeApis* apis = dotnet::mscoree();
    if (!apis || !jkey) return nullptr;
    jsize keySize = env->GetArrayLength(jkey);
    if (keySize <= 0) return nullptr;
    hold::ByteElements key(env, jkey);   // released with mode 0 on every path
    if (!key) return nullptr;
    StrongNameToken token(*apis);
    if (!token.compute(key.get(), keySize)) return nullptr;
    jbyteArray result = env->NewByteArray(token.size());
    if (!result) return nullptr;
    env->SetByteArrayRegion(result, 0, token.size(), token.bytes());
    return result;
}
