// What the event tests share: an event source of the test's own (a connection point that
// keeps the sinks advised, fired with any DISPPARAMS from any thread, and an IDispatch whose
// member fires while it runs), the listener natives, and Java listener and event classes
// declared per case that record what reaches them.
#pragma once
#include "bridge.h"

#include <ocidl.h>
#include <olectl.h>

#include <functional>
#include <string>
#include <vector>

namespace et {

// {5C0E7A01-3B2D-4E6F-8A9B-1C2D3E4F5A01}: the source interface of the test's sources.
extern const IID IID_TestEvents;
extern const char* const kTestEventsText;

class Source : public IDispatch {
public:
    explicit Source(const IID& iid = IID_TestEvents, bool connectionPoints = true);
    Source(const Source&) = delete;
    Source& operator=(const Source&) = delete;

    // IUnknown, IDispatch (member 1 fires `during` on the calling thread, writes 42 into its
    // by-reference VT_I4 arguments and returns `callResult`).
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** out) override;
    ULONG STDMETHODCALLTYPE AddRef() override;
    ULONG STDMETHODCALLTYPE Release() override;
    HRESULT STDMETHODCALLTYPE GetTypeInfoCount(UINT* n) override;
    HRESULT STDMETHODCALLTYPE GetTypeInfo(UINT, LCID, ITypeInfo** t) override;
    HRESULT STDMETHODCALLTYPE GetIDsOfNames(REFIID, LPOLESTR*, UINT, LCID, DISPID*) override;
    HRESULT STDMETHODCALLTYPE Invoke(DISPID, REFIID, LCID, WORD, DISPPARAMS*, VARIANT*, EXCEPINFO*, UINT*) override;

    int pointer() { return static_cast<int>(reinterpret_cast<INT_PTR>(static_cast<IDispatch*>(this))); }
    // The sink advised last (null when none), with a reference of the caller's.
    IDispatch* sink();
    int advised() const { return advises_; }
    int unadvised() const { return unadvises_; }
    size_t sinks();
    ULONG refs() const { return static_cast<ULONG>(refs_); }

    // Calls the sink's Invoke on this thread; `after` runs on it right after (null: nothing).
    HRESULT fire(DISPID dispid, DISPPARAMS& params, REFIID riid = IID_NULL, WORD flags = DISPATCH_METHOD);
    std::function<void()> after;
    // What member 1 fires, and what it returns.
    std::function<void(Source&)> during;
    HRESULT callResult = S_OK;

    class Container;
    class Point;

private:
    struct Impl;
    Impl* impl_;
    IID iid_;
    bool connectionPoints_;
    volatile LONG refs_ = 1;
    int advises_ = 0, unadvises_ = 0;
};

// --- The natives
int addListener(int source, const char* iid, jobject listener, const char* package);
void removeListener(int handle);

// --- What the listeners and event constructors saw, in order (from any thread).
void journalClear();
std::vector<std::string> journal();
std::string journalText();   // the entries joined by " | "

// A Java value as the journal writes it: 5, 2.5, true, "text", Integer(5), Date(ms),
// [I{1,2}, [Ljava/lang/String;{"a"}, Dispatch(0x...), null.
std::string describe(char letter, const jvalue& v);

// A package of the case's own ("com.corvane.test.ev.c7"): each case declares new classes.
std::string newPackage();
std::string jniName(const std::string& dotted);   // dots as "/"

// The event class <package>/<name> with one public constructor of `sig`: it records
// "new <name>(<arguments described>)" and keeps its arguments in the Object[] field args
// (boxed where primitive).
void eventClass(const std::string& package, const std::string& name, const std::string& sig,
                const std::string& loader = "");
// Its arguments as the constructor kept them.
std::vector<jobject> eventArgs(jobject event);

// A listener class <package>/<name> with String fields (static where `isStatic`) and the
// method `method` of `sig`, which records "<method>" and then runs `act` with the event.
struct TextField {
    std::string name, value;
    bool isStatic;
};
using Action = std::function<void(JNIEnv*, jobject event)>;
jobject listener(const std::string& package, const std::string& name, const std::vector<TextField>& fields,
                 const std::string& method, const std::string& sig, Action act = nullptr, const std::string& loader = "");

// DISPPARAMS over VARIANTs given in the order of the event method's parameters (rgvarg holds
// them last first).
struct Params {
    std::vector<VARIANT> rgvarg;
    std::vector<DISPID> named;
    DISPPARAMS get();
};
Params params(std::vector<VARIANT> leftToRight);
VARIANT vI4(LONG v);
VARIANT vBstr(const wchar_t* s);
VARIANT vEmpty();

} // namespace et
