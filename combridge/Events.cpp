// Event listeners: IDispatch_addListener connects a sink to a source interface of an object,
// IDispatch_removeListener disconnects it; the sink hands each event on to the listener.
#include "Events.h"

#include "BridgeCommon.h"
#include "EventThreads.h"
#include "OwnedList.h"

#include <com_ozmir_veltaro_Dispatch.h>

#include <holders/Holders.h>
#include <holders/JniHolders.h>
#include <jni/JniHandles.h>
#include <jni/JniLookup.h>
#include <win32/InterfacePointer.h>

#include <cstring>
#include <new>

using namespace vlt;

namespace {

// The connections Java holds (added by addListener, taken out by removeListener): a handle
// that is none of them (removed already, or never made here) is ignored.
hold::CriticalSection g_connectionsLock;
OwnedList<EventConnection*> g_connections;

bool remember(EventConnection* c)
{
    hold::Lock l(g_connectionsLock);
    return g_connections.add(c);
}

// True when the connection was one of them (it is not any more).
bool forget(EventConnection* c)
{
    hold::Lock l(g_connectionsLock);
    for (size_t i = 0; i < g_connections.size(); ++i) {
        if (g_connections[i] == c) {
            g_connections.take(i);
            return true;
        }
    }
    return false;
}

// The source's connection point for the interface (null when it has none).
hold::Com<IConnectionPoint> connectionPoint(IUnknown* source, const IID& iid)
{
    hold::Com<IConnectionPointContainer> container;
    hold::Com<IConnectionPoint> point;
    if (SUCCEEDED(source->QueryInterface(IID_IConnectionPointContainer, container.putVoid())) && container)
        if (FAILED(container->FindConnectionPoint(iid, &point)))
            point.reset();
    return point;
}

} // namespace

// ---------------------------------------------------------------------------------------
// The sink

HRESULT CImpIDispatchEvents::QueryInterface(REFIID riid, void** out)
{
    if (!out)
        return E_POINTER;
    if (riid == IID_IUnknown || riid == IID_IDispatch || riid == owner_->sourceIid()) {
        *out = static_cast<IDispatch*>(this);
        AddRef();
        return S_OK;
    }
    *out = nullptr;
    return E_NOINTERFACE;
}

ULONG CImpIDispatchEvents::AddRef()
{
    InterlockedIncrement(&refs_);
    return owner_->AddRef();
}

ULONG CImpIDispatchEvents::Release()
{
    InterlockedDecrement(&refs_);
    // The last reference takes the sink with the connection: nothing of it is used after.
    return owner_->Release();
}

HRESULT CImpIDispatchEvents::GetTypeInfoCount(UINT* count)
{
    if (count)
        *count = 0;
    return E_NOTIMPL;
}

HRESULT CImpIDispatchEvents::GetTypeInfo(UINT, LCID, ITypeInfo** info)
{
    if (info)
        *info = nullptr;
    return E_NOTIMPL;
}

HRESULT CImpIDispatchEvents::GetIDsOfNames(REFIID, LPOLESTR*, UINT names, LCID, DISPID* ids)
{
    if (ids && names > 0)
        ids[0] = 0;
    return E_NOTIMPL;
}

HRESULT CImpIDispatchEvents::Invoke(DISPID dispid, REFIID riid, LCID, WORD flags, DISPPARAMS* params,
                                    VARIANT* result, EXCEPINFO*, UINT*)
{
    if (riid != IID_NULL)
        return E_INVALIDARG;
    // Events return no value.
    if (result)
        VariantInit(result);
    if (!(flags & DISPATCH_METHOD))
        return DISP_E_MEMBERNOTFOUND;
    // Arguments that cannot be read are refused before anything reaches Java.
    if (!params || params->cArgs > kMaxEventArguments || params->cNamedArgs > params->cArgs ||
        (params->cArgs && !params->rgvarg) || (params->cNamedArgs && !params->rgdispidNamedArgs))
        return E_INVALIDARG;
    // The connection lives while the event runs, whatever removeListener and the source do.
    owner_->AddRef();
    hold::Com<EventConnection> held(owner_);
    // After removeListener an event has nobody to go to: no thread is attached for it.
    if (owner_->removed())
        return S_OK;
    JNIEnv* env = eventThreadEnv();
    if (!env)
        return E_UNEXPECTED;
    // What an earlier event on this thread left pending is nobody's any more.
    jni::clearPending(env);
    // Every local reference of the event goes with its frame: a thread that stays attached
    // keeps none of them.
    hold::LocalFrame frame(env, static_cast<jint>(32 + 2 * params->cArgs));
    if (!frame)
        return E_OUTOFMEMORY;   // the JVM's OutOfMemoryError stays pending
    hold::LocalRef<jobject> listener(env, owner_->listener(env));
    if (!listener)
        return S_OK;   // removed meanwhile
    return deliverEvent(env, *owner_, listener, dispid, *params);
}

// ---------------------------------------------------------------------------------------
// The connection

EventConnection::EventConnection(IUnknown* source, const IID& iid, jobject listenerGlobal, const char* defaultPackage)
    : sink_(this), source_(source), iid_(iid), listener_(listenerGlobal)
{
    std::strcpy(package_, defaultPackage);
}

HRESULT EventConnection::QueryInterface(REFIID riid, void** out)
{
    if (!out)
        return E_POINTER;
    if (riid == IID_IUnknown) {
        *out = static_cast<IUnknown*>(this);
        AddRef();
        return S_OK;
    }
    *out = nullptr;
    return E_NOINTERFACE;
}

ULONG EventConnection::AddRef()
{
    return static_cast<ULONG>(InterlockedIncrement(&refs_));
}

ULONG EventConnection::Release()
{
    LONG n = InterlockedDecrement(&refs_);
    if (n == 0)
        delete this;
    return static_cast<ULONG>(n);
}

void EventConnection::advise()
{
    hold::Com<IConnectionPoint> point = connectionPoint(source_, iid_);
    DWORD cookie = 0;
    // A source that refuses leaves the connection without events; it is not reported.
    if (point && SUCCEEDED(point->Advise(static_cast<IDispatch*>(&sink_), &cookie)))
        cookie_ = cookie;
}

void EventConnection::unadvise()
{
    if (!cookie_)
        return;
    hold::Com<IConnectionPoint> point = connectionPoint(source_, iid_);
    if (point && SUCCEEDED(point->Unadvise(cookie_)))
        cookie_ = 0;
}

jobject EventConnection::listener(JNIEnv* env)
{
    hold::Lock l(lock_);
    return listener_ ? env->NewLocalRef(listener_) : nullptr;
}

bool EventConnection::removed()
{
    hold::Lock l(lock_);
    return listener_ == nullptr;
}

void EventConnection::dropListener(JNIEnv* env)
{
    hold::Lock l(lock_);
    if (listener_)
        env->DeleteGlobalRef(listener_);
    listener_ = nullptr;
}

// ---------------------------------------------------------------------------------------
// The exports

JNIEXPORT jint JNICALL Java_com_ozmir_veltaro_Dispatch_IDispatch_1addListener(JNIEnv* env, jobject, jint pSource,
                                                                               jstring sourceIid, jobject listener,
                                                                               jstring eventPackage)
{
    IUnknown* source = jni::toHandle<IUnknown*>(pSource);
    char package[kPackageBytes];
    // A number that can be no object (its memory not the process's) is not called through.
    constexpr unsigned kUnknownSlots = 3;
    if (!sys::isInterfacePointer(source, kUnknownSlots) || !listener || !sourceIid || !javaStringToUtf8Buffer(env, eventPackage, package, sizeof package)) {
        ThrowComException(env, E_INVALIDARG);
        return 0;
    }
    // An identifier that does not parse is one that no connection point knows.
    IID iid = {};
    WCHAR buffer[kIdUnits] = {};
    if (!JavaStringToWideBuffer(env, sourceIid, buffer, kIdUnits) || FAILED(CLSIDFromString(buffer, &iid)))
        iid = IID{};
    hold::GlobalRef kept(env, listener);
    if (!kept) {
        jni::clearPending(env);
        ThrowComException(env, E_OUTOFMEMORY);
        return 0;
    }
    auto* connection = new (std::nothrow) EventConnection(source, iid, kept.get(), package);
    if (!connection || !remember(connection)) {
        if (connection)
            connection->Release();   // the listener reference goes with `kept`
        ThrowComException(env, E_OUTOFMEMORY);
        return 0;
    }
    kept.release();
    connection->advise();
    return jni::toJint(connection);
}

JNIEXPORT void JNICALL Java_com_ozmir_veltaro_Dispatch_IDispatch_1removeListener(JNIEnv* env, jobject,
                                                                                  jint listenerHandle)
{
    auto* connection = jni::toHandle<EventConnection*>(listenerHandle);
    if (!connection || !forget(connection))
        return;
    connection->unadvise();
    connection->dropListener(env);
    // Java's reference; the connection point may still hold the sink for a while.
    connection->Release();
}
