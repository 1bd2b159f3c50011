// MSIControlWin32: the installing operations (install, reconfigure, remove, patch, repair) and
// the message handler that prints the installer's messages or passes them to Java.
//
// An operation runs under the named mutex "_CRVNMSIMUTEX" (all threads and processes of the
// agent) and a process-wide lock (which also holds when the mutex cannot be had), from storing
// its context in the table until the installer's previous handler is back: the handler is
// process-wide in the installer and its context lives in the table.
#include <com_corvane_hvx6283e_win32_MSIControlWin32.h>

#include <cstdio>

#include "holders/JniHolders.h"
#include "installer/MsiFunctionTable.h"
#include "jni/JniValues.h"

using namespace installer;

namespace {

constexpr char kOperationMutex[] = "_CRVNMSIMUTEX";
// Fatal exit, error, warning, user, info, resolve source, out of disk space, action start,
// action data, common data, initialize, terminate.
constexpr DWORD kMessageFilter = 0x3BDF;
constexpr char kRemoveCommandLine[] = "REBOOT=ReallySuppress";
constexpr jint kNetworkImageCode = 2;   // applyPatch's code for an administrative image
constexpr jint kDefaultRepairMode = REINSTALLMODE_FILEMISSING | REINSTALLMODE_FILEEXACT | REINSTALLMODE_MACHINEDATA |
                                    REINSTALLMODE_USERDATA | REINSTALLMODE_SHORTCUT;   // 914
static_assert(kDefaultRepairMode == 914, "the default repair mode");
// The name a thread attached only for an installer message gets.
char g_messageThreadName[] = "Windows Installer message";

hold::CriticalSection g_operationLock;

// ---- The message handler

const char* shown(const char* text) { return text ? text : ""; }

void printLine(const char* word, const char* text)
{
    std::printf("%s: %s\n", word, shown(text));
    std::fflush(stdout);
}

void printWord(const char* word)
{
    std::printf("%s\n", word);
    std::fflush(stdout);
}

// What a callback threw on a thread other than the operation's: cleared there, kept for the
// operation to raise when it ends (the first one only).
void keepException(JNIEnv* env, MsiFunctionTable* t)
{
    jthrowable thrown = env->ExceptionOccurred();
    env->ExceptionClear();
    auto global = static_cast<jthrowable>(env->NewGlobalRef(thrown));
    env->DeleteLocalRef(thrown);
    if (global && InterlockedCompareExchangePointer(reinterpret_cast<PVOID volatile*>(&t->kept), global, nullptr))
        env->DeleteGlobalRef(global);
}

// Calls the Java method with the message text, on whatever thread the installer uses: its own
// environment (attached for the call when it has none), never the one stored in the table.
void notifyJava(MsiFunctionTable* t, jmethodID method, const char* text)
{
    jobject listener = t->listener;
    JavaVM* vm = t->vm;
    if (!method || !listener || !vm || InterlockedCompareExchange(&t->javaEnded, 0, 0)) return;
    JNIEnv* env = nullptr;
    bool attached = false;
    jint got = vm->GetEnv(reinterpret_cast<void**>(&env), JNI_VERSION_1_2);
    if (got == JNI_EDETACHED) {
        JavaVMAttachArgs args = {JNI_VERSION_1_2, g_messageThreadName, nullptr};
        if (vm->AttachCurrentThread(reinterpret_cast<void**>(&env), &args) != JNI_OK) return;
        attached = true;
    } else if (got != JNI_OK) {
        return;
    }
    if (!env->ExceptionCheck()) {
        {
            hold::LocalRef<jstring> message(env, newJavaString(env, shown(text)));
            if (message) env->CallVoidMethod(listener, method, message.get());
        }
        if (env->ExceptionCheck()) {
            // No more Java calls in this operation. On its own thread the exception stays pending
            // and reaches Java when the export returns.
            InterlockedExchange(&t->javaEnded, 1);
            if (GetCurrentThreadId() != t->operationThread) keepException(env, t);
        }
    }
    if (attached) vm->DetachCurrentThread();
}

int WINAPI messageHandler(LPVOID context, UINT type, LPCSTR text)
{
    auto* t = static_cast<MsiFunctionTable*>(context);
    const UINT kind = type & 0xFF000000;
    // Kinds that neither print nor pass the text never read it: Wine passes other pointers with
    // some of them.
    switch (kind) {
    case INSTALLMESSAGE_FATALEXIT:
        return 0;
    case INSTALLMESSAGE_ERROR:
        if (t) notifyJava(t, t->notifyError, text);
        return IDABORT;
    case INSTALLMESSAGE_WARNING:
        printLine("WARNING", text);
        if (t) notifyJava(t, t->notifyInfo, text);
        return 0;
    case INSTALLMESSAGE_USER:
    case INSTALLMESSAGE_ACTIONSTART:
    case INSTALLMESSAGE_ACTIONDATA:
        if (t) notifyJava(t, t->notifyInfo, text);
        return 0;
    case INSTALLMESSAGE_INFO:
        if (t) notifyJava(t, t->notifyInfo, text);
        return IDOK;
    case INSTALLMESSAGE_FILESINUSE:
        printLine("FILESINUSE", text);
        return 0;
    case INSTALLMESSAGE_RESOLVESOURCE:
        printWord("RESOLVESOURCE");
        return 0;
    case INSTALLMESSAGE_OUTOFDISKSPACE:
        printWord("OUTOFDISKSPACE");
        return 0;
    case INSTALLMESSAGE_PROGRESS:
    case INSTALLMESSAGE_COMMONDATA:
    case INSTALLMESSAGE_SHOWDIALOG:
        return 0;
    case INSTALLMESSAGE_INITIALIZE:
    case INSTALLMESSAGE_TERMINATE:
        return 1;
    default:
        std::printf("%s: %d\n", "UNKNOWN", static_cast<int>(kind));
        std::fflush(stdout);
        return 0;
    }
}

// ---- One installing operation

// Owns "_CRVNMSIMUTEX" (when it can be had: an abandoned mutex is owned too) and the process
// The thread running an installing operation, 0 for none; read and written under the lock.
DWORD g_operationThread = 0;

// lock for its life.
class Serialised {
public:
    Serialised() : mutex_(CreateMutexA(nullptr, FALSE, kOperationMutex))
    {
        if (mutex_) {
            DWORD waited = WaitForSingleObject(mutex_.get(), INFINITE);
            owned_ = waited == WAIT_OBJECT_0 || waited == WAIT_ABANDONED;
        }
        g_operationLock.enter();
    }
    ~Serialised()
    {
        g_operationLock.leave();
        if (owned_) ReleaseMutex(mutex_.get());
    }
    Serialised(const Serialised&) = delete;
    Serialised& operator=(const Serialised&) = delete;
private:
    hold::Handle mutex_;
    bool owned_ = false;
};

// The operation's context in the table, for the handler: stored at the start, cleared at the
// end. The object receives messages only when it is of the class initCallback looked at.
class Context {
public:
    Context(JNIEnv* env, jobject self, MsiFunctionTable& t) : env_(env), t_(t)
    {
        JavaVM* vm = nullptr;
        if (env->GetJavaVM(&vm) != JNI_OK) vm = nullptr;
        jobject listener = nullptr;
        if (self && (!t.callbackClass || env->IsInstanceOf(self, t.callbackClass)))
            listener = env->NewGlobalRef(self);
        t.env = env;
        t.vm = vm;
        t.listener = listener;
        t.operationThread = GetCurrentThreadId();
        t.javaEnded = 0;
        t.kept = nullptr;
    }
    // Clears the context and raises what a callback on another thread threw.
    ~Context()
    {
        jobject listener = t_.listener;
        auto kept = static_cast<jthrowable>(
            InterlockedExchangePointer(reinterpret_cast<PVOID volatile*>(&t_.kept), nullptr));
        t_.listener = nullptr;
        t_.env = nullptr;
        t_.vm = nullptr;
        t_.operationThread = 0;
        if (listener) env_->DeleteGlobalRef(listener);
        if (kept) {
            if (!env_->ExceptionCheck()) env_->Throw(kept);
            env_->DeleteGlobalRef(kept);
        }
    }
    Context(const Context&) = delete;
    Context& operator=(const Context&) = delete;
private:
    JNIEnv* env_;
    MsiFunctionTable& t_;
};

// Runs one installing call (with the busy-installer retry) with the agent's handler registered.
// `prepare` runs once the operation owns the mutex and the table.
template <class Prepare, class Call>
jint runOperation(JNIEnv* env, jobject self, MsiFunctionTable& t, Prepare prepare, Call call)
{
    Serialised serialised;
    // An operation started inside another on the same thread (by a Java callback) would take
    // over the outer one's context, and the installer, busy with the outer installation, would
    // keep its retry waiting for ever: it is refused, as the installer refuses a second one.
    if (g_operationThread == GetCurrentThreadId()) return static_cast<jint>(ERROR_INSTALL_ALREADY_RUNNING);
    g_operationThread = GetCurrentThreadId();
    auto done = hold::finally([] { g_operationThread = 0; });
    Context context(env, self, t);   // cleared before the lock and the mutex go
    prepare();
    INSTALLUI_HANDLERA previous = t.setExternalUI(messageHandler, kMessageFilter, &t);
    UINT result = withRetry(call);
    t.setExternalUI(previous, 0, nullptr);
    return static_cast<jint>(result);
}

template <class Call>
jint runOperation(JNIEnv* env, jobject self, MsiFunctionTable& t, Call call)
{
    return runOperation(env, self, t, [] {}, call);
}

} // namespace

extern "C" {

JNIEXPORT jint JNICALL Java_com_corvane_hvx6283e_win32_MSIControlWin32_installProduct(
    JNIEnv* env, jobject self, jint table, jstring path, jstring commandLine)
{
    MsiFunctionTable* t = tableFrom(table);
    if (!t) return static_cast<jint>(kBadTable);
    RequiredText package(env, path);
    OptionalText properties(env, commandLine);
    if (!package.ok() || !properties.ok()) return static_cast<jint>(kBadArgument);
    return runOperation(env, self, *t, [&] { return t->installProduct(package.get(), properties.get()); });
}

JNIEXPORT jint JNICALL Java_com_corvane_hvx6283e_win32_MSIControlWin32_configureProductEx(
    JNIEnv* env, jobject self, jint table, jstring code, jint installLevel, jint installState, jstring commandLine)
{
    MsiFunctionTable* t = tableFrom(table);
    if (!t) return static_cast<jint>(kBadTable);
    RequiredText product(env, code);
    OptionalText properties(env, commandLine);
    if (!product.ok() || !properties.ok()) return static_cast<jint>(kBadArgument);
    return runOperation(env, self, *t, [&] {
        return t->configureProductEx(product.get(), installLevel, static_cast<INSTALLSTATE>(installState),
                                     properties.get());
    });
}

JNIEXPORT jint JNICALL Java_com_corvane_hvx6283e_win32_MSIControlWin32_uninstallProduct(
    JNIEnv* env, jobject self, jint table, jstring code)
{
    MsiFunctionTable* t = tableFrom(table);
    if (!t) return static_cast<jint>(kBadTable);
    RequiredText product(env, code);
    if (!product.ok()) return static_cast<jint>(kBadArgument);
    return runOperation(env, self, *t, [&] {
        return t->configureProductEx(product.get(), 0, INSTALLSTATE_ABSENT, kRemoveCommandLine);
    });
}

JNIEXPORT jint JNICALL Java_com_corvane_hvx6283e_win32_MSIControlWin32_applyPatch(
    JNIEnv* env, jobject self, jint table, jstring patchPath, jstring adminPackagePath, jstring commandLine,
    jint installType)
{
    MsiFunctionTable* t = tableFrom(table);
    if (!t) return static_cast<jint>(kBadTable);
    const bool networkImage = installType == kNetworkImageCode;
    RequiredText patch(env, patchPath);
    OptionalText package(env, networkImage ? adminPackagePath : nullptr);
    OptionalText properties(env, commandLine);
    if (!patch.ok() || !package.ok() || !properties.ok()) return static_cast<jint>(kBadArgument);
    const INSTALLTYPE type = networkImage ? INSTALLTYPE_NETWORK_IMAGE : INSTALLTYPE_DEFAULT;
    return runOperation(env, self, *t, [&] {
        return t->applyPatch(patch.get(), package.get(), type, properties.get());
    });
}

JNIEXPORT jint JNICALL Java_com_corvane_hvx6283e_win32_MSIControlWin32_repair(
    JNIEnv* env, jobject self, jint table, jstring code, jint repairMode)
{
    MsiFunctionTable* t = tableFrom(table);
    if (!t) return static_cast<jint>(kBadTable);
    RequiredText product(env, code);
    if (!product.ok()) return static_cast<jint>(kBadArgument);
    const jint mode = repairMode < 0 ? kDefaultRepairMode : repairMode;
    return runOperation(env, self, *t,
        [&] {
            std::printf("repair mode: %d\n", static_cast<int>(mode));
            // Left at this level afterwards.
            t->setInternalUI(INSTALLUILEVEL_NONE, nullptr);
        },
        [&] { return t->reinstallProduct(product.get(), static_cast<DWORD>(mode)); });
}

} // extern "C"
