// Calling COM objects by name through IDispatch: name look-up and invocation.
#include "BridgeCommon.h"
#include "Conversions.h"

#include <com_ozmir_veltaro_Dispatch.h>

#include <holders/Holders.h>
#include <holders/JniHolders.h>
#include <jni/JniHandles.h>
#include <win32/InterfacePointer.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

using namespace vlt;

namespace {

constexpr HRESULT kInterfaceErrorBase = 0x80040200;   // FACILITY_ITF, code 0x200 + wCode
// Method-table slots: IUnknown's three, then IDispatch's four (Invoke is the 7th).
constexpr unsigned kUnknownSlots = 3;
constexpr unsigned kDispatchSlots = 7;

// EXCEPINFO strings (a server's exception has them), freed when the call's frame goes.
struct ExcepInfo {
    EXCEPINFO info = {};
    ~ExcepInfo()
    {
        for (BSTR s : {info.bstrSource, info.bstrDescription, info.bstrHelpFile})
            if (s)
                SysFreeString(s);
    }
};

// Raises the ComException for a call that did not return S_OK.
void throwInvokeFailure(JNIEnv* env, HRESULT hr, ExcepInfo& excep, UINT argErr)
{
    if (hr == DISP_E_EXCEPTION) {
        EXCEPINFO& e = excep.info;
        if (e.pfnDeferredFillIn)
            e.pfnDeferredFillIn(&e);
        HRESULT code = e.scode ? e.scode : static_cast<HRESULT>(kInterfaceErrorBase + e.wCode);
        if (e.bstrDescription && SysStringLen(e.bstrDescription) > 0)
            ThrowComException(env, code, kDispatchSource, e.bstrDescription, SysStringLen(e.bstrDescription));
        else
            ThrowComException(env, code, kDispatchSource, "Bad return code from Invoke().");
        return;
    }
    if (hr == DISP_E_TYPEMISMATCH) {
        char text[256];
        std::snprintf(text, sizeof text, "Type Mismatch on parameter %d (Starting from right).", static_cast<int>(argErr));
        ThrowComException(env, hr, kDispatchSource, text);
        return;
    }
    ThrowComException(env, hr, kDispatchSource, "Bad return code from Invoke().");
}

// After the call: a failure raised, or the result converted; by-reference values written back
// and what the arguments took released in either case. The result is cleared once, on each path.
void settle(JNIEnv* env, HRESULT hr, CallRecord& record, hold::Malloc<VARIANT>& block, VARIANT& value,
            ExcepInfo& excep, UINT argErr, jobject result, int n)
{
    if (hr != S_OK) {
        if (n > 0)
            Java2OleCleanup(record);
        block.reset();
        VariantClear(&value);
        throwInvokeFailure(env, hr, excep, argErr);
        return;
    }
    if (result) {
        hr = ConvertOleReturnValue(&value, result, env);   // clears the result
        if (FAILED(hr)) {
            if (n > 0)
                Java2OleCleanup(record);
            block.reset();
            ThrowComException(env, hr, kDispatchSource, "Bad return code from ConvertOleReturnValue().");
            return;
        }
    } else {
        VariantClear(&value);   // a result nobody asked for is not kept
    }
    if (n > 0) {
        hr = Java2OleCleanup(record);
        block.reset();
        if (FAILED(hr))
            ThrowComException(env, hr, kDispatchSource, "Bad return code from Java2OleCleanup().");
    }
}

// The call itself, on an interface Java lent for its duration.
void invoke(JNIEnv* env, jobject self, IDispatch* dispatch, jobjectArray args, jint dispid, jint flags, jobject result)
{
    // A number Java passes that can be no object is not called through.
    if (!sys::isInterfacePointer(dispatch, kDispatchSlots)) {
        ThrowComException(env, E_POINTER, kDispatchSource, "Bad return code from Invoke().");
        return;
    }
    int n = args ? env->GetArrayLength(args) : 0;
    // Up to eight arguments on the stack, more on the heap.
    VARIANT onStack[CallRecord::kInline];
    hold::Malloc<VARIANT> block;
    VARIANT* arguments = nullptr;
    CallRecord record(env);
    if (n > 0) {
        if (static_cast<size_t>(n) <= CallRecord::kInline) {
            std::memset(onStack, 0, static_cast<size_t>(n) * sizeof(VARIANT));
            arguments = onStack;
        } else {
            block.reset(static_cast<VARIANT*>(std::calloc(n, sizeof(VARIANT))));
            if (!block) {
                ThrowComException(env, E_OUTOFMEMORY, kDispatchSource, "Unable to allocate storage.");
                return;
            }
            arguments = block.get();
        }
        HRESULT hr = JVariant2OleVariant(args, arguments, n, env, self, record);
        if (FAILED(hr)) {
            block.reset();
            ThrowComException(env, hr, kDispatchSource, "Bad return code from JVariant2OleVariant().");
            return;
        }
    }

    DISPID named = DISPID_PROPERTYPUT;
    DISPPARAMS params = {arguments, nullptr, static_cast<UINT>(n), 0};
    // A property assignment names its value; with no value there is nothing to name.
    WORD kind = static_cast<WORD>(flags & 0xFFFF);
    if ((kind == DISPATCH_PROPERTYPUT || kind == DISPATCH_PROPERTYPUTREF) && n > 0) {
        params.rgdispidNamedArgs = &named;
        params.cNamedArgs = 1;
    }
    VARIANT value;
    VariantInit(&value);
    ExcepInfo excep;
    UINT argErr = 0;
    HRESULT hr = dispatch->Invoke(dispid, IID_NULL, LOCALE_USER_DEFAULT, static_cast<WORD>(flags), &params,
                                  &value, &excep.info, &argErr);
    // An event the object fired on this thread during the call may have left its failure
    // pending: set aside while the call is settled, and raised again unless the call raises
    // one of its own.
    hold::LocalRef<jthrowable> aside(env, env->ExceptionOccurred());
    if (aside)
        env->ExceptionClear();
    settle(env, hr, record, block, value, excep, argErr, result, n);
    if (aside && !env->ExceptionCheck())
        env->Throw(aside);
}

} // namespace

JNIEXPORT jint JNICALL Java_com_ozmir_veltaro_Dispatch_IDispatch_1GetIDsOfNames(JNIEnv* env, jobject, jint pDispatch,
                                                                                 jstring name)
{
    // Preset: a server that fails without writing the identifier must not yield 0, the
    // default member.
    DISPID id = DISPID_UNKNOWN;
    IDispatch* dispatch = jni::toHandle<IDispatch*>(pDispatch);
    WCHAR buffer[kNameUnits] = {};
    if (!sys::isInterfacePointer(dispatch, kDispatchSlots) || !JavaStringToWideBuffer(env, name, buffer, kNameUnits))
        return DISPID_UNKNOWN;
    LPOLESTR names[1] = {buffer};
    dispatch->GetIDsOfNames(IID_NULL, names, 1, LOCALE_USER_DEFAULT, &id);
    return id;
}

JNIEXPORT void JNICALL Java_com_ozmir_veltaro_Dispatch_IDispatch_1Invoke(JNIEnv* env, jobject self, jint pDispatch,
                                                                          jobjectArray args, jint dispid, jint wFlags,
                                                                          jobject result)
{
    invoke(env, self, jni::toHandle<IDispatch*>(pDispatch), args, dispid, wFlags, result);
}

JNIEXPORT void JNICALL Java_com_ozmir_veltaro_Dispatch_IDispatch_1Invoke_1CLSID(JNIEnv* env, jobject self, jint pUnknown,
                                                                                 jstring iid, jobjectArray args,
                                                                                 jint dispid, jint wFlags,
                                                                                 jobject result)
{
    WCHAR buffer[kIdUnits] = {};
    if (!JavaStringToWideBuffer(env, iid, buffer, kIdUnits)) {
        ThrowComException(env, E_INVALIDARG, kDispatchSource, "Bad return code from CLSIDFromString().");
        return;
    }
    IID interfaceId;
    HRESULT hr = CLSIDFromString(buffer, &interfaceId);
    if (FAILED(hr)) {
        ThrowComException(env, hr, kDispatchSource, "Bad return code from CLSIDFromString().");
        return;
    }
    IUnknown* unknown = jni::toHandle<IUnknown*>(pUnknown);
    if (!sys::isInterfacePointer(unknown, kUnknownSlots)) {
        ThrowComException(env, E_POINTER, kDispatchSource, "Bad return code from QueryInterface().");
        return;
    }
    // The interface is called through its IDispatch slots, so it must derive from IDispatch.
    hold::Com<IDispatch> dispatch;
    hr = unknown->QueryInterface(interfaceId, dispatch.putVoid());
    if (FAILED(hr) || !dispatch) {
        ThrowComException(env, FAILED(hr) ? hr : E_NOINTERFACE, kDispatchSource, "Bad return code from QueryInterface().");
        return;
    }
    invoke(env, self, dispatch.get(), args, dispid, wFlags, result);
}
