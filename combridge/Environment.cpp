// Library load, COM initialisation of Java threads, and the library's other entry points.
#include "BridgeCommon.h"
#include "EventThreads.h"

#include <com_ozmir_veltaro_OleEnvironment.h>

#include <holders/JniHolders.h>
#include <jni/JniLookup.h>

using namespace vlt;

namespace {
jclass g_jvariantClass = nullptr;   // held for good: the cached field identifiers live as long as it
}

// Threads that events attached are detached as they end.
extern "C" BOOL WINAPI DllMain(HINSTANCE, DWORD reason, LPVOID reserved)
{
    switch (reason) {
    case DLL_PROCESS_ATTACH:
        eventThreadsStart();
        break;
    case DLL_THREAD_DETACH:
        eventThreadEnds();
        break;
    case DLL_PROCESS_DETACH:
        // `reserved` is set when the process is ending: nothing is given back then.
        if (!reserved)
            eventThreadsStop();
        break;
    default:
        break;
    }
    return TRUE;
}

// The library loads whatever this finds: conversions check `ready` before using the fields.
JNIEXPORT jint JNICALL JNI_OnLoad(JavaVM* vm, void*)
{
    g_javaVM = vm;
    JNIEnv* env = nullptr;
    if (vm->GetEnv(reinterpret_cast<void**>(&env), JNI_VERSION_1_2) != JNI_OK || !env)
        return JNI_VERSION_1_2;
    hold::LocalRef<jclass> exception(env, jni::findClass(env, kComExceptionClass));
    g_comExceptionClass = exception ? static_cast<jclass>(env->NewGlobalRef(exception)) : nullptr;
    jni::clearPending(env);   // without it, each failure looks the class up itself
    keepBridgeClasses(env);
    hold::LocalRef<jclass> cls(env, jni::findClass(env, kJvariantClass));
    JvariantFields f = {};
    // In this order; the first that is missing ends the look-up, and its error is cleared.
    if (!cls || !jni::fieldIDs(env, cls, {
                    {&f.vt, "vt", "J"}, {&f.shortVal, "shortVal", "S"}, {&f.intVal, "intVal", "I"},
                    {&f.floatVal, "floatVal", "F"}, {&f.doubleVal, "doubleVal", "D"}, {&f.longVal, "longVal", "J"},
                    {&f.booleanVal, "booleanVal", "Z"}, {&f.byteVal, "byteVal", "B"},
                    {&f.ObjectVal, "ObjectVal", "Ljava/lang/Object;"},
                })) {
        jni::clearPending(env);
        return JNI_VERSION_1_2;
    }
    g_jvariantClass = static_cast<jclass>(env->NewGlobalRef(cls));
    if (!g_jvariantClass) {
        jni::clearPending(env);
        return JNI_VERSION_1_2;
    }
    f.ready = true;
    g_jvariant = f;
    return JNI_VERSION_1_2;
}

namespace {

void initialize(JNIEnv* env)
{
    HRESULT hr = CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    if (FAILED(hr))
        ThrowComException(env, hr, "DoOleInitialize failed");
}

} // namespace

JNIEXPORT void JNICALL Java_com_ozmir_veltaro_OleEnvironment_DoOleInitialize(JNIEnv* env, jclass)
{
    initialize(env);
}

JNIEXPORT void JNICALL Java_com_ozmir_veltaro_OleEnvironment_DoOleDCOMInitialize(JNIEnv* env, jclass)
{
    initialize(env);
}

JNIEXPORT void JNICALL Java_com_ozmir_veltaro_OleEnvironment_DoOleUninitialize(JNIEnv*, jclass)
{
    CoUninitialize();
}

// The same function under its second name.
JNIEXPORT void JNICALL Java_com_ozmir_veltaro_OleEnvironment_DoOleDCOMUninitialize(JNIEnv*, jclass)
    __attribute__((alias("Java_com_ozmir_veltaro_OleEnvironment_DoOleUninitialize@8")));

// A class without data whose copy assignment the library has always exported; nothing calls it.
class CJava2x {
public:
    CJava2x& operator=(const CJava2x&);
};

CJava2x& CJava2x::operator=(const CJava2x&)
{
    return *this;
}
