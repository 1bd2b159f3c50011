// After a call: what its arguments took, written back into Java and released, from the record
// made when they were converted.
#include "Conversions.h"

#include "JavaKinds.h"

#include <holders/JniHolders.h>
#include <jni/JniLookup.h>

#include <cstdlib>

namespace vlt {

namespace {

// One argument: written back (while writeBack) and released, all but its array (`later`).
HRESULT settleOne(JNIEnv* env, Taken& t, bool writeBack)
{
    Handoff handoff;
    Conversion cx = {env, nullptr, &handoff, 0};
    const VarType& type = *t.type;
    HRESULT hr = S_OK;
    if (t.array) {
        if (t.byRef) {
            // The array the server left in the holder: its own or the one it put there.
            SAFEARRAY** holder = static_cast<SAFEARRAY**>(V_BYREF(&t.sent));
            SAFEARRAY* psa = *holder;
            if (writeBack) {
                jobject converted = nullptr;
                if (psa)
                    hr = safeArrayToJavaArray(cx, psa, type.vt, &converted);
                hold::LocalRef<jobject> array(env, converted);
                if (SUCCEEDED(hr))
                    hr = storeFirst(env, t.carrier, array);
            }
            t.later = psa;
            std::free(holder);
        } else {
            t.later = V_ARRAY(&t.sent);
        }
    } else if (!t.byRef) {
        if (type.release)
            type.release(valueOf(type, &t.sent));
    } else {
        switch (type.byRef) {
        case ByRef::Pinned:
            // The server's value lands in the array when the pin goes with mode 0.
            unpinElements(env, static_cast<jarray>(t.carrier), type.fromType, V_BYREF(&t.sent),
                          writeBack ? 0 : JNI_ABORT);
            break;
        case ByRef::Holder: {
            void* holder = V_BYREF(&t.sent);
            if (writeBack && type.writeBack)
                hr = type.writeBack(cx, t.carrier, holder);
            if (type.release)
                type.release(holder);
            std::free(holder);
            break;
        }
        case ByRef::InPlace: {
            void* value = valueOf(type, &t.sent);
            if (writeBack && type.writeBack)
                hr = type.writeBack(cx, t.carrier, value);
            if (type.release)
                type.release(value);
            break;
        }
        case ByRef::Plain:
            break;
        }
    }
    if (SUCCEEDED(hr))
        handoff.forget();   // the objects that carry them reached Java
    // Only a value written back (or unpinned) made JNI calls.
    if (t.byRef)
        jni::clearPending(env);
    if (t.carrier)
        env->DeleteGlobalRef(t.carrier);
    t.carrier = nullptr;
    return hr;
}

} // namespace

void CallRecord::add(const Taken& t)
{
    if (taken_.add(t))
        return;
    // Only without the room reserved: given back at once, arrays last.
    Taken lost = t;
    settleOne(env_, lost, false);
    if (lost.later)
        SafeArrayDestroy(lost.later);
}

HRESULT CallRecord::settle(bool writeBack)
{
    HRESULT first = S_OK;
    for (size_t i = 0; i < taken_.size(); ++i) {
        HRESULT hr = settleOne(env_, taken_[i], writeBack && SUCCEEDED(first));
        if (FAILED(hr) && SUCCEEDED(first))
            first = hr;
    }
    // The arrays' elements may point at the heap VARIANTs: those go first.
    heap_.releaseAll();
    for (size_t i = 0; i < taken_.size(); ++i)
        if (taken_[i].later)
            SafeArrayDestroy(taken_[i].later);
    taken_.forget();
    return first;
}

HRESULT Java2OleCleanup(CallRecord& record)
{
    return record.settle(true);
}

} // namespace vlt
