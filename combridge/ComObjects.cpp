// Creating, finding and releasing COM objects for Java.
#include "BridgeCommon.h"
#include "FaultGuard.h"

#include <com_ozmir_veltaro_Dispatch.h>

#include <holders/Holders.h>
#include <holders/JniHolders.h>
#include <jni/JniHandles.h>
#include <jni/JniLookup.h>

using namespace vlt;

namespace {

// The class identifier of a ProgID or braced CLSID string; E_INVALIDARG for a null string or
// one longer than an identifier buffer holds.
HRESULT classIdOf(JNIEnv* env, jstring progIdOrClsid, CLSID* clsid)
{
    WCHAR buffer[kIdUnits] = {};
    if (!JavaStringToWideBuffer(env, progIdOrClsid, buffer, kIdUnits))
        return E_INVALIDARG;
    return CLSIDFromString(buffer, clsid);
}

// CoCreateInstanceEx for IUnknown. The outcome is the call's own result when it fails (the
// entry keeps E_NOINTERFACE when the class factory refuses), else the entry's.
HRESULT createInstance(const CLSID& clsid, COSERVERINFO* server, IUnknown** out)
{
    MULTI_QI qi = {&IID_IUnknown, nullptr, S_OK};
    HRESULT hr = CoCreateInstanceEx(clsid, nullptr, CLSCTX_SERVER, server, 1, &qi);
    if (SUCCEEDED(hr))
        hr = qi.hr;
    if (FAILED(hr)) {
        if (qi.pItf)
            qi.pItf->Release();
        return hr;
    }
    *out = qi.pItf;
    return S_OK;
}

// The object's IDispatch, or 0 after throwing.
jint dispatchOf(JNIEnv* env, HRESULT hr, IUnknown* unknown)
{
    if (FAILED(hr)) {
        ThrowComException(env, hr);
        return 0;
    }
    if (!unknown) {
        ThrowComException(env, E_UNEXPECTED);
        return 0;
    }
    IDispatch* dispatch = nullptr;
    hr = unknown->QueryInterface(IID_IDispatch, reinterpret_cast<void**>(&dispatch));
    unknown->Release();
    if (FAILED(hr) || !dispatch) {
        ThrowComException(env, FAILED(hr) ? hr : E_NOINTERFACE);
        return 0;
    }
    return jni::toJint(dispatch);
}

} // namespace

JNIEXPORT jint JNICALL Java_com_ozmir_veltaro_Dispatch_CreateObjectVLT(JNIEnv* env, jobject, jstring progIdOrClsid)
{
    CLSID clsid;
    HRESULT hr = classIdOf(env, progIdOrClsid, &clsid);
    if (FAILED(hr)) {
        ThrowComException(env, hr);
        return 0;
    }
    IUnknown* unknown = nullptr;
    hr = createInstance(clsid, nullptr, &unknown);
    if (hr == RPC_E_SERVERCALL_RETRYLATER) {
        // A busy server gets one more chance.
        Sleep(1000);
        hr = createInstance(clsid, nullptr, &unknown);
    }
    return dispatchOf(env, hr, unknown);
}

JNIEXPORT jint JNICALL Java_com_ozmir_veltaro_Dispatch_CreateObjectDCOM(JNIEnv* env, jobject, jstring progIdOrClsid,
                                                                         jstring serverName)
{
    CLSID clsid;
    HRESULT hr = classIdOf(env, progIdOrClsid, &clsid);
    if (FAILED(hr)) {
        ThrowComException(env, hr);
        return 0;
    }
    // The name as a NUL-terminated copy (the JVM's characters need not be terminated).
    hold::Bstr name;
    hr = JavaStringToBstr(env, serverName, name.put(), TextKind::Name);
    if (FAILED(hr)) {
        ThrowComException(env, hr);
        return 0;
    }
    COSERVERINFO server = {};
    server.pwszName = name.get();
    IUnknown* unknown = nullptr;
    hr = createInstance(clsid, &server, &unknown);
    name.reset();
    return dispatchOf(env, hr, unknown);
}

JNIEXPORT jint JNICALL Java_com_ozmir_veltaro_Dispatch_IsServerRunning(JNIEnv* env, jobject, jstring progIdOrClsid)
{
    // A string that is no identifier finds nothing, and the answer is 0, never an exception:
    // one that does not fit the buffer (or null) is not looked up, an unparsable one leaves
    // the zeroed identifier, which no running object has.
    WCHAR buffer[kIdUnits] = {};
    if (!JavaStringToWideBuffer(env, progIdOrClsid, buffer, kIdUnits)) {
        jni::clearPending(env);   // the characters could not be had
        return 0;
    }
    CLSID clsid = {};
    if (FAILED(CLSIDFromString(buffer, &clsid)))
        clsid = CLSID{};
    IUnknown* unknown = nullptr;
    if (FAILED(GetActiveObject(clsid, nullptr, &unknown)) || !unknown)
        return 0;
    IDispatch* dispatch = nullptr;
    HRESULT hr = unknown->QueryInterface(IID_IDispatch, reinterpret_cast<void**>(&dispatch));
    unknown->Release();
    return SUCCEEDED(hr) ? jni::toJint(dispatch) : 0;
}

JNIEXPORT jint JNICALL Java_com_ozmir_veltaro_Dispatch_ReleaseObject(JNIEnv* env, jobject, jint pointer)
{
    ULONG count = 0;
    IUnknown* p = jni::toHandle<IUnknown*>(pointer);
    if (!p || !guardedRelease(p, &count)) {
        ThrowComException(env, 0, kDispatchSource, "Release() failed.");
        return 0;
    }
    return static_cast<jint>(count);
}
