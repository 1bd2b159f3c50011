// MSIControlWin32: the Java receiver of installer messages, the installer's own user-interface
// level, user-interface flag names and logging.
#include <com_corvane_hvx6283e_win32_MSIControlWin32.h>

#include <cstdio>
#include <cstring>

#include "holders/JniHolders.h"
#include "installer/MsiFunctionTable.h"
#include "jni/JniCache.h"
#include "jni/JniLookup.h"
#include "jni/JniValues.h"

using namespace installer;

namespace {

// Both msiNotifyInfo and msiNotifyError take one String and return nothing. Java's declarations
// have to match this, or initCallback finds neither.
constexpr char kNotifySignature[] = "(Ljava/lang/String;)V";
// setUILevelNative's result when there is no table: no level known.
constexpr jint kNoLevel = INSTALLUILEVEL_NOCHANGE;
// Flags that installers before version 2 do not know.
constexpr DWORD kVersion2Flags = INSTALLUILEVEL_HIDECANCEL | INSTALLUILEVEL_SOURCERESONLY;

// Java numbers the levels in its own way, so its values must not go to the installer directly:
// Java's 1 is FULL, which the installer numbers 5. An unknown number gives the default level.
DWORD installerLevel(jint javaLevel)
{
    switch (javaLevel) {
    case 1: return INSTALLUILEVEL_FULL;
    case 2: return INSTALLUILEVEL_REDUCED;
    case 3: return INSTALLUILEVEL_BASIC;
    case 4: return INSTALLUILEVEL_DEFAULT;
    case 5: return INSTALLUILEVEL_NONE;
    // PROGRESSONLY is a modifier and needs the basic level beneath it: 3 | 0x40 gives 0x43.
    case 6: return INSTALLUILEVEL_BASIC | INSTALLUILEVEL_PROGRESSONLY;
    default: return INSTALLUILEVEL_DEFAULT;
    }
}

struct FlagName {
    const char* name;
    jint value;
};
// The values are the installer's own, not Java's levels 1 to 6. The modifier bits suit
// setUILevelNative's extraFlags, which are or'ed in unchanged.
const FlagName kFlagNames[] = {
    {"INSTALLUILEVEL_NOCHANGE", INSTALLUILEVEL_NOCHANGE},
    {"INSTALLUILEVEL_DEFAULT", INSTALLUILEVEL_DEFAULT},
    {"INSTALLUILEVEL_NONE", INSTALLUILEVEL_NONE},
    {"INSTALLUILEVEL_BASIC", INSTALLUILEVEL_BASIC},
    {"INSTALLUILEVEL_REDUCED", INSTALLUILEVEL_REDUCED},
    {"INSTALLUILEVEL_FULL", INSTALLUILEVEL_FULL},
    {"INSTALLUILEVEL_ENDDIALOG", INSTALLUILEVEL_ENDDIALOG},
    {"INSTALLUILEVEL_PROGRESSONLY", INSTALLUILEVEL_PROGRESSONLY},
    {"INSTALLUILEVEL_HIDECANCEL", INSTALLUILEVEL_HIDECANCEL},
    {"INSTALLUILEVEL_SOURCERESONLY", INSTALLUILEVEL_SOURCERESONLY},
};

struct VersionMethod {
    jmethodID getVersionMajor;
};
// The "()S" signature has to agree with CallStaticShortMethod in setUILevelNative; another return
// type would need both changed.
bool resolveVersionMethod(JNIEnv* env, jclass cls, VersionMethod& m)
{
    m.getVersionMajor = jni::staticMethodID(env, cls, "getVersionMajor", "()S");
    return m.getVersionMajor != nullptr;
}
// Looked up once per class of the objects Java hands in.
jni::ClassCache<VersionMethod> g_versionMethod(resolveVersionMethod);

} // namespace

extern "C" {

JNIEXPORT void JNICALL Java_com_corvane_hvx6283e_win32_MSIControlWin32_initCallback(
    JNIEnv* env, jobject self, jint table)
{
    MsiFunctionTable* t = tableFrom(table);
    if (!t || !self) return;
    hold::LocalRef<jclass> cls(env, env->GetObjectClass(self));
    // Each step runs only if the one before succeeded, because JNI lookups must not be made with
    // an exception pending.
    jmethodID info = jni::methodID(env, cls.get(), "msiNotifyInfo", kNotifySignature);
    jmethodID error = info ? jni::methodID(env, cls.get(), "msiNotifyError", kNotifySignature) : nullptr;
    // The global reference outlives this call and keeps the class loaded, without which the stored
    // method IDs would become invalid.
    jclass global = error ? static_cast<jclass>(env->NewGlobalRef(cls.get())) : nullptr;
    jclass previous = t->callbackClass;
    // Both or neither: a class without one of them receives nothing (its lookup error pending).
    t->notifyInfo = global ? info : nullptr;
    t->notifyError = global ? error : nullptr;
    t->callbackClass = global;
    // Deleted last, once the table no longer names the old class. A failed lookup also gets here,
    // so it removes the earlier receiver instead of keeping it.
    if (previous) env->DeleteGlobalRef(previous);
}

JNIEXPORT jint JNICALL Java_com_corvane_hvx6283e_win32_MSIControlWin32_setUILevelNative(
    JNIEnv* env, jobject self, jint table, jint level, jint extraFlags)
{
    MsiFunctionTable* t = tableFrom(table);
    if (!t || !self) return kNoLevel;
    // For level 3 with INSTALLUILEVEL_HIDECANCEL this gives 3 | 0x20 = 0x23.
    DWORD uiLevel = installerLevel(level) | static_cast<DWORD>(extraFlags);
    hold::LocalRef<jclass> cls(env, env->GetObjectClass(self));
    VersionMethod m;
    jmethodID versionMajor = g_versionMethod.get(env, cls.get(), m) ? m.getVersionMajor : nullptr;
    if (!versionMajor) {
        // The lookup's exception must be gone before the native call returns, or Java would
        // receive it. The level is still set, with the version 2 flags left in.
        jni::clearPending(env);
        std::printf("couldn't get the MSI major version\n");
    } else {
        jshort major = env->CallStaticShortMethod(cls.get(), versionMajor);
        // The level stays as it is; Java gets what the method threw.
        if (env->ExceptionCheck()) return kNoLevel;
        // With major 1, 0x23 loses the 0x20 bit and becomes 3, plain basic; the level itself is
        // untouched.
        if (major < 2) uiLevel &= ~kVersion2Flags;
    }
    // Returns the level that was in force before, so Java can restore it. The null window pointer
    // leaves the owner window unchanged.
    return static_cast<jint>(t->setInternalUI(static_cast<INSTALLUILEVEL>(uiLevel), nullptr));
}

JNIEXPORT jint JNICALL Java_com_corvane_hvx6283e_win32_MSIControlWin32_resolveInternalUIFlagNative(
    JNIEnv* env, jclass, jstring name)
{
    RequiredText flag(env, name);
    // 0 is also the value of INSTALLUILEVEL_NOCHANGE, so a null or unknown name gives the same
    // result as that flag. Names are compared with case.
    if (!flag.ok()) return 0;
    for (const FlagName& f : kFlagNames)
        if (std::strcmp(flag.get(), f.name) == 0) return f.value;
    return 0;
}

JNIEXPORT jint JNICALL Java_com_corvane_hvx6283e_win32_MSIControlWin32_enableLog(
    JNIEnv* env, jobject, jint table, jint logMode, jstring logFile, jint attributes)
{
    MsiFunctionTable* t = tableFrom(table);
    if (!t) return static_cast<jint>(kBadTable);
    // Since null is allowed here, a failed ok() means that the text could not be converted, not
    // that it was absent.
    OptionalText path(env, logFile);   // null stops logging
    if (!path.ok()) return static_cast<jint>(kBadArgument);
    return static_cast<jint>(t->enableLog(static_cast<DWORD>(logMode), path.get(), static_cast<DWORD>(attributes)));
}

} // extern "C"
