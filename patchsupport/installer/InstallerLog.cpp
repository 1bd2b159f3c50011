#include "installer/InstallerLog.h"

#include <cstdio>

#include "holders/JniHolders.h"
#include "jni/JniCache.h"
#include "jni/JniLookup.h"

namespace installer {

namespace {

struct LogMethod {
    jmethodID logMessage;
};
bool resolveLogMethod(JNIEnv* env, jclass cls, LogMethod& m)
{
    m.logMessage = jni::staticMethodID(env, cls, "logMessage", "(Ljava/lang/String;)V");
    return m.logMessage != nullptr;
}
// Looked up once per class the natives receive.
jni::ClassCache<LogMethod> g_logMethod(resolveLogMethod);

} // namespace

void callLogMessage(JNIEnv* env, jclass cls, const char* text)
{
    if (env->ExceptionCheck()) return;
    LogMethod m;
    jmethodID logMessage = g_logMethod.get(env, cls, m) ? m.logMessage : nullptr;
    if (!logMessage) {
        jni::clearPending(env);
        return;
    }
    hold::LocalRef<jstring> line(env, env->NewStringUTF(text));
    if (!line) return;
    // What logMessage throws stays pending; the next line sees it and is not passed on.
    env->CallStaticVoidMethod(cls, logMessage, line.get());
}

void callLogMessageFormatted(JNIEnv* env, jclass cls, const char* format, int number)
{
    char text[128];
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
    std::snprintf(text, sizeof text, format, number);
#pragma GCC diagnostic pop
    callLogMessage(env, cls, text);
}

} // namespace installer
