// What the bridge tests share: veltaro.dll loaded into the test JVM (its Java classes come
// from the class path), calls of its natives as Java makes them, Jvariant values, the fixture
// server, and a tracker of what the bridge allocates.
#pragma once
#include "testjvm.h"

#include <windows.h>
#include <oleauto.h>

#include <set>
#include <string>
#include <vector>

namespace bt {

constexpr const char* kJvariant = "com/ozmir/veltaro/Jvariant";
constexpr const char* kDispatch = "com/ozmir/veltaro/Dispatch";
constexpr const char* kComException = "com/ozmir/veltaro/ComException";
constexpr const char* kOleEnvironment = "com/ozmir/veltaro/OleEnvironment";

// Loads veltaro.dll (first use) and joins this thread to the MTA. The bridge's Java classes
// come from the class path.
tjvm::Library& bridge();
// The Dispatch object the instance natives are called on.
jobject self();

// --- The natives, called as Java calls them.
int createObject(const char* progIdOrClsid);
int createObjectDCOM(const char* progIdOrClsid, const char* server);
int isServerRunning(const char* progIdOrClsid);
int releaseObject(int pointer);
int dispid(int pointer, const char* name);
void invoke(int pointer, jobjectArray args, int dispid, int flags, jobject result);
void invokeClsid(int pointer, const char* iid, jobjectArray args, int dispid, int flags, jobject result);

// --- Jvariant values
jobject jv(long long vt);                          // the value fields all zero
jobject jvObject(long long vt, jobject value);     // ObjectVal = value
jobject jvI2(short v);
jobject jvI4(int v);
jobject jvR4(float v);
jobject jvR8(double v);
jobject jvCy(long long v);
jobject jvBool(bool v);
jobject jvUi1(signed char v);
jobject jvBstr(const char* utf8);
jobjectArray args(const std::vector<jobject>& values);
jobject one(const char* elementClass, jobject value);   // a one-element array of elementClass
long long vtOf(jobject jvariant);
jobject objectVal(jobject jvariant);
jobject newDate(long long millis);
long long dateMillis(jobject date);
jobject dispatchObject(int pointer);                // new Dispatch(pointer)
// Element i of an array, by value (safe inside CHECK_EQ, which keeps references to its operands).
template <class T> T element(jobject array, size_t i) { return tjvm::elements<T>(array).at(i); }

// --- Failures
struct ComError {
    bool thrown = false;
    std::string className;   // of whatever was thrown
    int hr = 0;
    int form = 0;            // the constructor as Java sees it: 3 with a source file, 2 with a message only, 1 with neither
    std::string source, message;
};
// Takes the pending exception of this thread; thrown == false when there was none.
ComError takeComError();
std::string hex(int hr);

// Calls member `name` of the object with the arguments and returns the result Jvariant;
// fails the case (REQUIRE) when the call throws.
jobject call(int pointer, const char* name, const std::vector<jobject>& values, int flags = DISPATCH_METHOD);
// The same, expecting a ComException.
ComError callFails(int pointer, const char* name, const std::vector<jobject>& values, int flags = DISPATCH_METHOD);
// The fixture's Report of the arguments as they arrived.
std::string report(int pointer, const std::vector<jobject>& values, int flags = DISPATCH_METHOD);
// A result's string (ObjectVal) as UTF-8.
std::string resultText(jobject result);

// --- The fixture server (vltserver.dll)
void registerFixture();
LONG fixtureLive();
void fixtureReset();
LONG fixtureCreateCalls();
// What the fixture's member Hooked runs on the calling thread before it writes the by-reference
// arguments (null: nothing).
void fixtureSetHook(void (WINAPI* hook)(void* context), void* context);
int newProbe();                                     // CreateObjectVLT("VltFixture.Probe")
ULONG refCount(int pointer);                        // the object's current count (AddRef, Release)

// What veltaro.dll allocates and frees (heap blocks, BSTRs, SAFEARRAY descriptors), while
// the tracker lives. Frees of the fixture server's count too (in/out arguments). An array of
// VARIANTs that veltaro.dll destroys while an element still points at one of its blocks is
// reported as outstanding too.
class AllocTracker {
public:
    AllocTracker();
    ~AllocTracker();
    AllocTracker(const AllocTracker&) = delete;
    AllocTracker& operator=(const AllocTracker&) = delete;
    // Blocks still held, as "calloc 24, bstr 3" ("" when none).
    std::string outstanding() const;
    int allocations() const;
    int made(const std::string& what) const;   // allocations of that kind ("calloc 16")
};

} // namespace bt
