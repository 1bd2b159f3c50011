// COM events for Java listeners: one connection per IDispatch_addListener, its sink on the
// source's connection point, and the delivery of each event to the listener.
#pragma once
#include <jni.h>
#include <windows.h>
#include <ocidl.h>

#include <holders/Holders.h>

#include "VarTypes.h"

namespace vlt {

// Fixed texts, modified UTF-8 with their NUL: package and class names; the descriptors of the
// event constructor and the listener method.
constexpr size_t kPackageBytes = 264;
constexpr size_t kSignatureBytes = 1024;
// More arguments than any event constructor's descriptor could name.
constexpr UINT kMaxEventArguments = 0x10000;

class EventConnection;

// The sink that the source calls. Its count is its own and, through the owner, the
// connection's: it lives and dies with the connection.
class CImpIDispatchEvents : public IDispatch {
public:
    explicit CImpIDispatchEvents(EventConnection* owner) : owner_(owner) {}
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** out) override;
    ULONG STDMETHODCALLTYPE AddRef() override;
    ULONG STDMETHODCALLTYPE Release() override;
    HRESULT STDMETHODCALLTYPE GetTypeInfoCount(UINT* count) override;
    HRESULT STDMETHODCALLTYPE GetTypeInfo(UINT, LCID, ITypeInfo** info) override;
    HRESULT STDMETHODCALLTYPE GetIDsOfNames(REFIID, LPOLESTR*, UINT names, LCID, DISPID* ids) override;
    HRESULT STDMETHODCALLTYPE Invoke(DISPID dispid, REFIID riid, LCID, WORD flags, DISPPARAMS* params,
                                     VARIANT* result, EXCEPINFO*, UINT*) override;

private:
    volatile LONG refs_ = 0;
    EventConnection* owner_;
};

// One listener on one source interface of one object.
class EventConnection : public IUnknown {
public:
    // The connection with its first reference (Java's); the listener is a global reference
    // made by the caller, which the connection owns from now on.
    EventConnection(IUnknown* source, const IID& iid, jobject listenerGlobal, const char* defaultPackage);
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** out) override;
    ULONG STDMETHODCALLTYPE AddRef() override;
    ULONG STDMETHODCALLTYPE Release() override;

    const IID& sourceIid() const { return iid_; }
    const char* defaultPackage() const { return package_; }
    // Connects the sink to the source's connection point; disconnects it again.
    void advise();
    void unadvise();
    // The listener as a new local reference of env; null once it was removed.
    jobject listener(JNIEnv* env);
    bool removed();
    // Deletes the listener's global reference (removeListener, on a Java thread).
    void dropListener(JNIEnv* env);

private:
    virtual ~EventConnection() = default;
    volatile LONG refs_ = 1;
    CImpIDispatchEvents sink_;
    IUnknown* source_;   // Java's: it keeps the object alive until it removes the listener
    IID iid_;
    hold::CriticalSection lock_;   // the listener reference: taken, or deleted, under it
    jobject listener_;
    char package_[kPackageBytes];
    DWORD cookie_ = 0;
};

// One event (a method call of the source interface) to the listener, a local reference of
// env: the event object made from the arguments, the listener method called with it, the
// by-reference arguments written back. A failure is raised as ComException on env's thread
// and returned.
HRESULT deliverEvent(JNIEnv* env, const EventConnection& connection, jobject listener, DISPID dispid,
                     const DISPPARAMS& params);

// --- Event arguments

// One argument as the event constructor receives it.
struct EventArgument {
    jvalue value;      // the first-try constructor's value
    char letter;       // its JNI letter ('L' objects); 0: none (VT_EMPTY, VT_NULL), left out
    jobject object;    // the value as an object for the all-object constructor (boxed); may be null
};

// A bounded text: appending what does not fit marks it overflowed.
template <size_t N>
struct FixedText {
    char text[N] = {};
    size_t length = 0;
    bool overflowed = false;
    void append(const char* s, size_t n)
    {
        if (overflowed || n >= N - length) {
            overflowed = true;
            return;
        }
        for (size_t i = 0; i < n; ++i)
            text[length++] = s[i];
        text[length] = '\0';
    }
    void append(const char* s)
    {
        size_t n = 0;
        while (s[n])
            ++n;
        append(s, n);
    }
};
using Signature = FixedText<kSignatureBytes>;

// The argument's VARIANT into Java (plain, by reference in a one-element array, or the object
// itself for an IDispatch, made as `declared` wants it: null means java/lang/Object); its
// signature piece is appended to `signature`.
HRESULT OleVariant2JValue(Conversion& cx, const VARIANT* v, jclass declared, EventArgument* out, Signature& signature);
// After the listener: a by-reference argument's value copied back from its Java array into
// what the VARIANT points at (what it held before is released).
HRESULT Ole2JavaCleanup(Conversion& cx, VARIANT* v, const EventArgument& argument);

} // namespace vlt
