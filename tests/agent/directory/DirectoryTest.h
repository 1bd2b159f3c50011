// What the directory tests share: the ad package's natives called as Java calls them, the
// fixture provider (tests/fixtures/adsprovider) bound through ADsGetObject, wrappers released
// at the end of a scope, and the COM initialisation probe.
//
// The library keeps activeds.dll once it is bound, so each test program chooses it once, at
// load: Wine's (agent.directory), the stand-in adsstandin.dll (agent.directory.standin,
// ACTIVEDS_STANDIN) or none (agent.directory.noads, ACTIVEDS_NONE).
#pragma once
#include <windows.h>
#include <oleauto.h>

#include <functional>
#include <optional>
#include <string>

#include "testjvm.h"
#include "thread.h"
#include "../../fixtures/adsprovider/adsprovider.h"

namespace dt {

constexpr const char* kControl = "com/corvane/hvx6283e/win32/ad/ADControlWin32";
constexpr const char* kContainer = "com/corvane/hvx6283e/win32/ad/IADsContainer";
constexpr const char* kObject = "com/corvane/hvx6283e/win32/ad/IADs";
constexpr int KIND_CONTAINER = 0, KIND_OBJECT = 1, KIND_DIRECTORY_OBJECT = 2;

// Declares the classes, registers the fixture provider, loads hvx6283e.dll and gives it the
// program's activeds.dll (first use).
tjvm::Library& library();
HMODULE standIn();   // adsstandin.dll (ACTIVEDS_STANDIN), else null
// The paths the library asked LoadLibrary for when it loaded "activeds.dll", and the one it
// must ask for: the system directory's copy.
std::vector<std::string> activedsRequests();
std::string systemActiveds();

struct Fixture {
    AdsResetFn reset;
    AdsPlantFn plant;
    AdsHasNodeFn hasNode;
    AdsSetPropertyFn setProperty;
    AdsGetPropertyFn getProperty;
    AdsSetEnumModeFn setEnumMode;
    AdsFailCallFn failCall;
    AdsJournalFn journalFn;
    AdsLiveObjectsFn liveObjects;
    AdsBindFn bind;
    std::string journal() const;
};
const Fixture& fixture();
// Emptied, with the tree "root" (container) / "ou" (organizationalUnit) / "alice" (user).
const Fixture& freshFixture();

// A Java wrapper, released (releaseNative) at the end of the scope unless it is null.
class Wrapper {
public:
    explicit Wrapper(jobject obj = nullptr) : obj_(obj) {}
    ~Wrapper() { release(); }
    Wrapper(Wrapper&& o) noexcept : obj_(o.obj_) { o.obj_ = nullptr; }
    Wrapper& operator=(Wrapper&& o) noexcept
    {
        if (this != &o) {
            release();
            obj_ = o.obj_;
            o.obj_ = nullptr;
        }
        return *this;
    }
    Wrapper(const Wrapper&) = delete;
    Wrapper& operator=(const Wrapper&) = delete;
    jobject get() const { return obj_; }
    explicit operator bool() const { return obj_ != nullptr; }
    std::string className() const { return tjvm::className(obj_); }
    jlong pointer() const;
    void release();
private:
    jobject obj_;
};

// A wrapper object of that class for a pointer of the test's choice (0, one made elsewhere).
jobject wrapperFor(const char* cls, jlong pointer);

// --- The natives, called on their Java objects (text UTF-8, null for a null string).
Wrapper bind(const char* adsPath, int kind);
bool isEmpty(const Wrapper& container);
Wrapper child(const Wrapper& container, const char* className, const char* name, int kind);
Wrapper create(const Wrapper& container, const char* className, const char* name, int kind);
bool deleteChild(const Wrapper& container, const char* className, const char* name);
bool childExists(const Wrapper& container, const char* className, const char* name);
long long getLong(const Wrapper& object, const char* name);
std::optional<std::string> getString(const Wrapper& object, const char* name);
bool getBoolean(const Wrapper& object, const char* name);
bool setLong(const Wrapper& object, const char* name, long long value);
bool setString(const Wrapper& object, const char* name, const char* value);
bool removeProperty(const Wrapper& object, const char* name);
bool propertyExists(const Wrapper& object, const char* name);
bool setInfo(const Wrapper& object);
// releaseNative of either class, on a wrapper of `cls`.
void releaseNative(const char* cls, jlong pointer);

// Runs fn and gives what it printed.
std::string printed(const std::function<void()>& fn);


// Committed properties of the fixture's nodes.
void setProperty(const wchar_t* path, const wchar_t* name, const VARIANT& value);
std::string committed(const wchar_t* path, const wchar_t* name);   // "vt=3 42", "vt=8 \"x\"", "absent"

// A one-element VT_ARRAY | VT_VARIANT and VT_BSTR values for planting.
VARIANT i4(LONG v);
VARIANT i2(SHORT v);
VARIANT vbool(bool v);
VARIANT bstr(const wchar_t* text);   // null: a VT_BSTR holding a null BSTR (the caller clears it)
VARIANT array(const std::vector<LONG>& values);

// While it lives, this thread's FindClass of `missingClass` and GetMethodID of `missingInit`
// ("<init>" with that signature) fail as a JVM without them fails.
class MissingMembers {
public:
    MissingMembers(const char* missingClass, const char* missingInit);
    ~MissingMembers();
    MissingMembers(const MissingMembers&) = delete;
    MissingMembers& operator=(const MissingMembers&) = delete;
private:
    JNIEnv* env_;
    const JNINativeInterface_* saved_;
    JNINativeInterface_ table_;
};

} // namespace dt
