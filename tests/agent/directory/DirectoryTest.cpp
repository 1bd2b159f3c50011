/*
 * Calls the directory natives of hvx6283e.dll through a test JVM and gives tests access to the
 * fixture provider behind them. The first use of library() registers the provider, loads the
 * library and sets which module answers its load of activeds.dll; helpers that call natives or the
 * fixture go through it, so a test may start with either. A native gets a Java object plus its
 * pointer as a separate jlong, and a returned object is owned by a Wrapper. Modules and function
 * pointers stay in function-local statics, while MissingMembers shares globals with two
 * replacement JNI functions, so only one instance may live at a time.
 */
#include "DirectoryTest.h"

#include <adserr.h>

#include <cstdio>
#include <cstring>
#include <memory>

#include "capture.h"
#include "check.h"
#include "intercept.h"
#include "programs.h"

namespace dt {

namespace {

// The contract classes (their constants, the (J)V constructors and getPointer) come from their
// class files: nothing to declare.
void declareClasses() {}

HMODULE fixtureModule()
{
    // Loaded once and not freed, because the function pointers kept by fixture() point into this
    // module.
    static HMODULE m = LoadLibraryW(tst::binPath(L"adsprovider.dll").c_str());
    return m;
}

template <class F>
F fixtureFn(HMODULE module, const char* name)
{
    // The step through void* avoids the compiler's warning about casting between unrelated
    // function types. A missing export stops the test at the REQUIRE instead of crashing at the
    // first call.
    F f = reinterpret_cast<F>(reinterpret_cast<void*>(GetProcAddress(module, name)));
    REQUIRE(f != nullptr);
    return f;
}

// Returns a reference so that library() can store the holder and activedsRequests() can read it
// later.
tst::LibraryStandIn*& activedsHolder()
{
    static tst::LibraryStandIn* holder = nullptr;
    return holder;
}

// A null pointer becomes a Java null, which the bad-input cases need; std::string must not be
// built from null.
tjvm::Arg text(const char* s) { return s ? tjvm::Arg(std::string(s)) : tjvm::Arg(nullptr); }

const char kObjectResult[] = "Ljava/lang/Object;";

// Builds a JNI signature: sig("J", "Z") gives "(J)Z".
std::string sig(const char* params, const char* result) { return std::string("(") + params + ")" + result; }

Wrapper childCall(const char* method, const Wrapper& c, const char* className, const char* name, int kind)
{
    // An instance native needs an object even when the wrapper is empty, so a new container with
    // pointer 0 is used and the native receives 0.
    jobject self = c ? c.get() : wrapperFor(kContainer, 0);
    jlong p = c ? c.pointer() : 0;
    return Wrapper(library().call(self, method, sig("JLjava/lang/String;Ljava/lang/String;I", kObjectResult).c_str(),
                                  tjvm::J(p), text(className), text(name), tjvm::I(kind)).l);
}

jvalue objectCall(const Wrapper& o, const char* method, const char* params, const char* result, std::vector<tjvm::Arg> args)
{
    jobject self = o ? o.get() : wrapperFor(kObject, 0);
    // The pointer goes in front because each signature passed here starts with J; callers list
    // only the arguments after it.
    args.insert(args.begin(), tjvm::J(o ? o.pointer() : 0));
    return library().callArgs(nullptr, self, method, sig(params, result).c_str(), args);
}

// The FindClass and GetMethodID that MissingMembers replaces, and what they refuse.
const JNINativeInterface_* g_realJni = nullptr;
const char* g_missingClass = nullptr;
const char* g_missingInit = nullptr;

// Throws through the saved table, so the refusing functions cannot be entered again from here. If
// the class is not found, FindClass has already left its own exception pending.
void raise(JNIEnv* env, const char* cls, const char* message)
{
    jclass c = g_realJni->FindClass(env, cls);
    if (!c) return;
    g_realJni->ThrowNew(env, c, message);
    g_realJni->DeleteLocalRef(env, c);
}

jclass JNICALL refusingFindClass(JNIEnv* env, const char* name)
{
    // A null g_missingClass refuses nothing. A refusal returns null with an exception pending,
    // which is how JNI reports a failed look-up.
    if (g_missingClass && std::strcmp(name, g_missingClass) == 0) {
        raise(env, "java/lang/NoClassDefFoundError", name);
        return nullptr;
    }
    return g_realJni->FindClass(env, name);
}

jmethodID JNICALL refusingGetMethodID(JNIEnv* env, jclass cls, const char* name, const char* signature)
{
    // The class is not compared, so a constructor with this signature is refused in whichever
    // class it is asked for.
    if (g_missingInit && std::strcmp(name, "<init>") == 0 && std::strcmp(signature, g_missingInit) == 0) {
        raise(env, "java/lang/NoSuchMethodError", "<init>");
        return nullptr;
    }
    return g_realJni->GetMethodID(env, cls, name, signature);
}

// Gives the type number and, for the simple types, the value: a VT_I4 of 42 becomes "vt=3 42" and
// VARIANT_TRUE "vt=11 -1". Other types give the number alone.
std::string describe(const VARIANT& v)
{
    char b[64];
    std::snprintf(b, sizeof b, "vt=%u", V_VT(&v));
    std::string out = b;
    switch (V_VT(&v)) {
    case VT_I4: return out + " " + std::to_string(V_I4(&v));
    case VT_I2: return out + " " + std::to_string(V_I2(&v));
    case VT_BOOL: return out + " " + std::to_string(V_BOOL(&v));
    case VT_BSTR: {
        if (!V_BSTR(&v)) return out + " null";
        std::string utf8;
        for (const wchar_t* p = V_BSTR(&v); *p; ++p) utf8 += static_cast<char>(*p);
        return out + " \"" + utf8 + "\"";
    }
    default: return out;
    }
}

} // namespace

tjvm::Library& library()
{
    // The lambda runs once, on first use. Nothing in it may call library() again, as that would
    // re-enter the initialisation of this static.
    static tjvm::Library* lib = [] {
        declareClasses();
        // ADsGetObject finds providers through their registration, so this must succeed before a
        // test binds a fixture path.
        REQUIRE_EQ(fixtureFn<HRESULT(WINAPI*)()>(fixtureModule(), "DllRegisterServer")(), S_OK);
        auto* l = new tjvm::Library("hvx6283e.dll");
        // The stand-in also records the paths asked for; in the program of Wine's activeds.dll it
        // is that very module.
#if defined(ACTIVEDS_STANDIN)
        HMODULE activeds = standIn();
#elif defined(ACTIVEDS_NONE)
        HMODULE activeds = nullptr;
#else
        HMODULE activeds = LoadLibraryA(systemActiveds().c_str());
        REQUIRE(activeds != nullptr);
#endif
        // Stored before library() returns, so whoever calls library() first can rely on the holder
        // being set.
        activedsHolder() = new tst::LibraryStandIn(l->module(), "activeds.dll", activeds);
        return l;
    }();
    return *lib;
}

HMODULE standIn()
{
#if defined(ACTIVEDS_STANDIN)
    static HMODULE m = LoadLibraryW(tst::binPath(L"adsstandin.dll").c_str());
    return m;
#else
    return nullptr;
#endif
}

std::string systemActiveds()
{
    char dir[MAX_PATH];
    UINT n = GetSystemDirectoryA(dir, MAX_PATH);
    // The returned length leaves out the NUL, so a directory of 19 characters gives exactly those
    // 19 and then the file name.
    return std::string(dir, n) + "\\activeds.dll";
}

std::vector<std::string> activedsRequests()
{
    // On first use this call creates the holder that the next line dereferences.
    library();
    return activedsHolder()->requested();
}

std::string Fixture::journal() const
{
    // The first call only asks for the length. For 5 characters the buffer gets 6 bytes to hold
    // the NUL, and resize() then drops it.
    DWORD n = journalFn(nullptr, 0);
    std::string out(n + 1, '\0');
    journalFn(&out[0], n + 1);
    out.resize(n);
    return out;
}

const Fixture& fixture()
{
    static Fixture f = [] {
        library();
        HMODULE m = fixtureModule();
        Fixture x{};
        x.reset = fixtureFn<AdsResetFn>(m, "AdsReset");
        x.plant = fixtureFn<AdsPlantFn>(m, "AdsPlant");
        x.hasNode = fixtureFn<AdsHasNodeFn>(m, "AdsHasNode");
        x.setProperty = fixtureFn<AdsSetPropertyFn>(m, "AdsSetProperty");
        x.getProperty = fixtureFn<AdsGetPropertyFn>(m, "AdsGetProperty");
        x.setEnumMode = fixtureFn<AdsSetEnumModeFn>(m, "AdsSetEnumMode");
        x.failCall = fixtureFn<AdsFailCallFn>(m, "AdsFailCall");
        x.journalFn = fixtureFn<AdsJournalFn>(m, "AdsJournal");
        x.liveObjects = fixtureFn<AdsLiveObjectsFn>(m, "AdsLiveObjects");
        x.bind = fixtureFn<AdsBindFn>(m, "AdsBind");
        return x;
    }();
    return f;
}

// Each call empties the same shared fixture, so nodes planted earlier are gone. The parent is
// planted before its child.
const Fixture& freshFixture()
{
    const Fixture& f = fixture();
    f.reset();
    REQUIRE(f.plant(L"root/ou", L"organizationalUnit"));
    REQUIRE(f.plant(L"root/ou/alice", L"user"));
    return f;
}

// Reads the Java object's own field; an empty wrapper gives 0, which the natives receive as a null
// pointer.
jlong Wrapper::pointer() const { return obj_ ? tjvm::get(obj_, "ptr").j : 0; }

void Wrapper::release()
{
    // Makes a second release, or the destructor after a move, do nothing. The class name and
    // pointer are read below while obj_ is still set.
    if (!obj_) return;
    releaseNative(className().c_str(), pointer());
    obj_ = nullptr;
}

// The result is a plain reference that nobody releases, so a pointer can be put in a second Java
// object without being released twice.
jobject wrapperFor(const char* cls, jlong pointer)
{
    library();
    return tjvm::newObject(cls, "(J)V", tjvm::J(pointer));
}

Wrapper bind(const char* adsPath, int kind)
{
    // The native is static and needs no object. A null result gives an empty Wrapper, which
    // releases nothing.
    return Wrapper(library().callStatic(kControl, "getObjectNative", sig("Ljava/lang/String;I", kObjectResult).c_str(),
                                        text(adsPath), tjvm::I(kind)).l);
}

bool isEmpty(const Wrapper& c)
{
    jobject self = c ? c.get() : wrapperFor(kContainer, 0);
    return library().call(self, "isEmptyNative", "(J)Z", tjvm::J(c.pointer())).z;
}

Wrapper child(const Wrapper& c, const char* className, const char* name, int kind)
{
    return childCall("getObjectNative", c, className, name, kind);
}

Wrapper create(const Wrapper& c, const char* className, const char* name, int kind)
{
    return childCall("createNative", c, className, name, kind);
}

bool deleteChild(const Wrapper& c, const char* className, const char* name)
{
    jobject self = c ? c.get() : wrapperFor(kContainer, 0);
    return library().call(self, "deleteNative", "(JLjava/lang/String;Ljava/lang/String;)Z", tjvm::J(c.pointer()),
                          text(className), text(name)).z;
}

bool childExists(const Wrapper& c, const char* className, const char* name)
{
    jobject self = c ? c.get() : wrapperFor(kContainer, 0);
    return library().call(self, "existsNative", "(JLjava/lang/String;Ljava/lang/String;)Z", tjvm::J(c.pointer()),
                          text(className), text(name)).z;
}

long long getLong(const Wrapper& o, const char* name)
{
    // A failed read and a stored zero both give 0; the printed line tells them apart.
    return objectCall(o, "getPropertyAsLongNative", "JLjava/lang/String;", "J", {text(name)}).j;
}

std::optional<std::string> getString(const Wrapper& o, const char* name)
{
    jobject s = objectCall(o, "getPropertyAsStringNative", "JLjava/lang/String;", "Ljava/lang/String;", {text(name)}).l;
    // A Java null becomes nullopt, which keeps a failed read distinct from an empty string.
    if (!s) return std::nullopt;
    return tjvm::utf8(s);
}

bool getBoolean(const Wrapper& o, const char* name)
{
    return objectCall(o, "getPropertyAsBooleanNative", "JLjava/lang/String;", "Z", {text(name)}).z;
}

bool setLong(const Wrapper& o, const char* name, long long value)
{
    return objectCall(o, "setPropertyAsLongNative", "JLjava/lang/String;J", "Z", {text(name), tjvm::J(value)}).z;
}

bool setString(const Wrapper& o, const char* name, const char* value)
{
    return objectCall(o, "setPropertyAsStringNative", "JLjava/lang/String;Ljava/lang/String;", "Z", {text(name), text(value)}).z;
}

bool removeProperty(const Wrapper& o, const char* name)
{
    return objectCall(o, "removePropertyNative", "JLjava/lang/String;", "Z", {text(name)}).z;
}

bool propertyExists(const Wrapper& o, const char* name)
{
    return objectCall(o, "existsNative", "JLjava/lang/String;", "Z", {text(name)}).z;
}

bool setInfo(const Wrapper& o) { return objectCall(o, "setInfoNative", "J", "Z", {}).z; }

void releaseNative(const char* cls, jlong pointer)
{
    // Builds a new object around the pointer, so a test can also pass 0 or release through either
    // class.
    library().call(wrapperFor(cls, pointer), "releaseNative", "(J)V", tjvm::J(pointer));
}

std::string printed(const std::function<void()>& fn) { return tst::captureStdout(fn); }

void setProperty(const wchar_t* path, const wchar_t* name, const VARIANT& value)
{
    REQUIRE(fixture().setProperty(path, name, &value));
}

std::string committed(const wchar_t* path, const wchar_t* name)
{
    VARIANT v;
    HRESULT hr = fixture().getProperty(path, name, &v);
    // The variant is not initialised here, so it is cleared only after a call that succeeded in
    // filling it.
    if (hr == E_ADS_PROPERTY_NOT_FOUND) return "absent";
    if (FAILED(hr)) return "failed";
    std::string out = describe(v);
    VariantClear(&v);
    return out;
}

VARIANT i4(LONG v)
{
    VARIANT x;
    VariantInit(&x);
    V_VT(&x) = VT_I4;
    V_I4(&x) = v;
    return x;
}

VARIANT i2(SHORT v)
{
    VARIANT x;
    VariantInit(&x);
    V_VT(&x) = VT_I2;
    V_I2(&x) = v;
    return x;
}

VARIANT vbool(bool v)
{
    VARIANT x;
    VariantInit(&x);
    V_VT(&x) = VT_BOOL;
    // VARIANT_TRUE is -1; storing the bool itself would give 1.
    V_BOOL(&x) = v ? VARIANT_TRUE : VARIANT_FALSE;
    return x;
}

VARIANT bstr(const wchar_t* text)
{
    VARIANT x;
    VariantInit(&x);
    V_VT(&x) = VT_BSTR;
    V_BSTR(&x) = text ? SysAllocString(text) : nullptr;
    return x;
}

VARIANT array(const std::vector<LONG>& values)
{
    VARIANT x;
    VariantInit(&x);
    SAFEARRAY* sa = SafeArrayCreateVector(VT_VARIANT, 0, static_cast<ULONG>(values.size()));
    for (LONG i = 0; i < static_cast<LONG>(values.size()); ++i) {
        VARIANT e = i4(values[static_cast<size_t>(i)]);
        // SafeArrayPutElement copies the element, and a VT_I4 owns no memory, so e needs no
        // clearing. The caller clears the whole array through the returned VARIANT.
        SafeArrayPutElement(sa, &i, &e);
    }
    V_VT(&x) = VT_ARRAY | VT_VARIANT;
    V_ARRAY(&x) = sa;
    return x;
}

// Copies the thread's JNI table, replaces two entries in the copy and points the environment at
// it.
MissingMembers::MissingMembers(const char* missingClass, const char* missingInit)
    : env_(tjvm::env()), saved_(env_->functions), table_(*env_->functions)
{
    g_realJni = saved_;
    g_missingClass = missingClass;
    g_missingInit = missingInit;
    table_.FindClass = refusingFindClass;
    table_.GetMethodID = refusingGetMethodID;
    // Switched last, once the globals that the replacements read are set. From here the
    // environment points into this object, which is why it cannot be copied.
    env_->functions = &table_;
}

MissingMembers::~MissingMembers()
{
    // Must happen before table_ goes away, or the environment would point at dead memory.
    env_->functions = saved_;
    g_missingClass = g_missingInit = nullptr;
}

} // namespace dt
