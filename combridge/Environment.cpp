// Library load, COM initialisation of Java threads, and the library's other entry points.
#include "BridgeCommon.h"

#include <com_ozmir_veltaro_OleEnvironment.h>

#include <holders/JniHolders.h>

using namespace vlt;

namespace {
jclass g_jvariantClass = nullptr;   // held for good: the cached field identifiers live as long as it
}

// The library loads whatever this finds: conversions check `ready` before using the fields.
JNIEXPORT jint JNICALL JNI_OnLoad(JavaVM* vm, void*)
{
    g_javaVM = vm;
    JNIEnv* env = nullptr;
    if (vm->GetEnv(reinterpret_cast<void**>(&env), JNI_VERSION_1_2) != JNI_OK || !env)
        return JNI_VERSION_1_2;
    hold::LocalRef<jclass> cls(env, env->FindClass(kJvariantClass));
    if (!cls) {
        env->ExceptionClear();
        return JNI_VERSION_1_2;
    }
    struct Field { jfieldID* id; const char* name; const char* sig; };
    JvariantFields f = {};
    const Field fields[] = {
        {&f.vt, "vt", "J"}, {&f.shortVal, "shortVal", "S"}, {&f.intVal, "intVal", "I"},
        {&f.floatVal, "floatVal", "F"}, {&f.doubleVal, "doubleVal", "D"}, {&f.longVal, "longVal", "J"},
        {&f.booleanVal, "booleanVal", "Z"}, {&f.byteVal, "byteVal", "B"},
        {&f.ObjectVal, "ObjectVal", "Ljava/lang/Object;"},
    };
    for (const Field& field : fields) {
        *field.id = env->GetFieldID(cls, field.name, field.sig);
        if (!*field.id) {
            env->ExceptionClear();
            return JNI_VERSION_1_2;
        }
    }
    g_jvariantClass = static_cast<jclass>(env->NewGlobalRef(cls));
    if (!g_jvariantClass) {
        env->ExceptionClear();
        return JNI_VERSION_1_2;
    }
    f.ready = true;
    g_jvariant = f;
    return JNI_VERSION_1_2;
}

namespace {

void initialize(JNIEnv* env, const char* trace)
{
    DebugTrace("%s", trace);
    HRESULT hr = CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    if (FAILED(hr))
        ThrowComException(env, hr, "DoOleInitialize failed");
}

} // namespace

JNIEXPORT void JNICALL Java_com_ozmir_veltaro_OleEnvironment_DoOleInitialize(JNIEnv* env, jclass)
{
    initialize(env, "Doing COINIT_MULTITHREADED\n");
}

JNIEXPORT void JNICALL Java_com_ozmir_veltaro_OleEnvironment_DoOleDCOMInitialize(JNIEnv* env, jclass)
{
    initialize(env, "Doing DCOM COINIT_MULTITHREADED\n");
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
