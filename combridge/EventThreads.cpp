#include "EventThreads.h"

#include "BridgeCommon.h"

#include <windows.h>

namespace vlt {

namespace {

// Set (to the environment) on the threads this library attached.
DWORD g_attachedSlot = TLS_OUT_OF_INDEXES;

} // namespace

JNIEnv* eventThreadEnv()
{
    JavaVM* vm = g_javaVM;
    if (!vm)
        return nullptr;
    JNIEnv* env = nullptr;
    jint got = vm->GetEnv(reinterpret_cast<void**>(&env), JNI_VERSION_1_2);
    if (got == JNI_OK)
        return env;
    if (got != JNI_EDETACHED || g_attachedSlot == TLS_OUT_OF_INDEXES)
        return nullptr;
    // As a daemon: a thread of the event source never keeps the JVM from ending. It stays
    // attached for its later events and is detached as it ends.
    JavaVMAttachArgs args = {JNI_VERSION_1_2, const_cast<char*>("COM events"), nullptr};
    if (vm->AttachCurrentThreadAsDaemon(reinterpret_cast<void**>(&env), &args) != JNI_OK || !env)
        return nullptr;
    TlsSetValue(g_attachedSlot, env);
    return env;
}

void eventThreadsStart()
{
    g_attachedSlot = TlsAlloc();
}

void eventThreadEnds()
{
    if (g_attachedSlot == TLS_OUT_OF_INDEXES)
        return;
    auto* env = static_cast<JNIEnv*>(TlsGetValue(g_attachedSlot));
    if (!env || !g_javaVM)
        return;
    TlsSetValue(g_attachedSlot, nullptr);
    // The failure of the thread's last event has nobody left to see it.
    if (env->ExceptionCheck())
        env->ExceptionClear();
    g_javaVM->DetachCurrentThread();
}

void eventThreadsStop()
{
    if (g_attachedSlot != TLS_OUT_OF_INDEXES)
        TlsFree(g_attachedSlot);
    g_attachedSlot = TLS_OUT_OF_INDEXES;
}

} // namespace vlt
