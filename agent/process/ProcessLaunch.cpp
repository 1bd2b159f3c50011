// ProcessControlWin32: starting processes in the agent's own context, and following them
// through their process and pipe handles.
#include "process/ProcessLaunch.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "com_corvane_hvx6283e_win32_ProcessControlWin32.h"
#include "holders/JniHolders.h"
#include "jni/JniHandles.h"
#include "jni/JniValues.h"
#include "win32/FailureLine.h"
#include "win32/OptionalFunction.h"

namespace proc {

namespace {

hold::CriticalSection g_sessionLock;

// Results of the read, peek and exit-code exports.
constexpr jint kEndOfStream = -1;
constexpr jint kStillRunning = -1;
constexpr jint kError = -2;

// The pseudo-handles of the current process (-1) and thread (-2): no handle a start gave Java,
// and the agent's own: ending or waiting for one would end or stop the agent itself.
bool isPseudoHandle(jint handle) { return handle == -1 || handle == -2; }

// The most one array read takes at once (a pipe hands over what it holds; Java reads again).
constexpr jint kReadChunk = 65536;

// The writer of the pipe has gone: end of stream, not an error.
bool isPipeGone(DWORD error)
{
    return error == ERROR_BROKEN_PIPE || error == ERROR_NO_DATA || error == ERROR_PIPE_NOT_CONNECTED;
}

jint readFailure(DWORD error)
{
    if (isPipeGone(error)) return kEndOfStream;
    sys::printError("read error: %d\n", error);
    return kError;
}

// The three pipes of a redirected start: the child's ends (inheritable) and the agent's.
struct Pipes {
    hold::Handle childIn, agentIn;     // child's standard input: it reads, the agent writes
    hold::Handle agentOut, childOut;   // child's standard output
    hold::Handle agentErr, childErr;   // child's standard error

    bool create()
    {
        SECURITY_ATTRIBUTES inheritable = {sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
        return CreatePipe(childIn.put(), agentIn.put(), &inheritable, 512)
            && CreatePipe(agentOut.put(), childOut.put(), &inheritable, 512)
            && CreatePipe(agentErr.put(), childErr.put(), &inheritable, 512);
    }

    void closeChildEnds() { childIn.reset(); childOut.reset(); childErr.reset(); }
    void closeAgentEnds() { agentIn.reset(); agentOut.reset(); agentErr.reset(); }
};

// Replaces an agent end by a non-inheritable duplicate. When that fails the end is kept, but
// its inherit flag is cleared, so that no child holds it: a child holding the write end of
// its own input would never see end of file there.
void makePrivate(hold::Handle& end, const char* failureLine)
{
    HANDLE self = GetCurrentProcess();
    HANDLE duplicate = nullptr;
    if (DuplicateHandle(self, end.get(), self, &duplicate, 0, FALSE, DUPLICATE_SAME_ACCESS)) {
        end.reset(duplicate);
        return;
    }
    sys::printLastError(failureLine);
    // Bound at run time: Windows 9x's kernel32 lacks it, and the library must load there.
    using SetInfo = BOOL (WINAPI*)(HANDLE, DWORD, DWORD);
    if (auto setInfo = sys::optionalFunction<SetInfo>("kernel32.dll", "SetHandleInformation"))
        setInfo(end.get(), HANDLE_FLAG_INHERIT, 0);
}

// A batch file's console window stays hidden: ".bat" anywhere in the command line, in any case.
bool namesBatchFile(const char* commandLine)
{
    for (const char* p = commandLine; *p; ++p) {
        const char* tail = ".bat";
        const char* q = p;
        while (*tail && *q && (*q >= 'A' && *q <= 'Z' ? *q - 'A' + 'a' : *q) == *tail) { ++q; ++tail; }
        if (!*tail) return true;
    }
    return false;
}

jintArray newStartResult(JNIEnv* env, HANDLE process, DWORD pid, bool redirect, HANDLE out, HANDLE err)
{
    jsize count = redirect ? 5 : 2;
    jintArray result = env->NewIntArray(count);
    if (!result) return nullptr;
    jint values[5] = {jni::toJint(process), static_cast<jint>(pid), 0, jni::toJint(out), jni::toJint(err)};
    env->SetIntArrayRegion(result, 0, count, values);
    if (env->ExceptionCheck()) {
        env->DeleteLocalRef(result);
        return nullptr;
    }
    return result;
}

// Calls visit(window) for each top-level window of the process, in EnumWindows order, until
// it returns false. False when the windows could not be listed (a stop by `visit` is none).
template <class Visit>
struct WindowsOf {
    DWORD pid;
    Visit& visit;
    bool stopped;
    static BOOL CALLBACK next(HWND window, LPARAM param)
    {
        auto* self = reinterpret_cast<WindowsOf*>(param);
        DWORD owner = 0;
        if (!GetWindowThreadProcessId(window, &owner) || owner != self->pid) return TRUE;
        if (self->visit(window)) return TRUE;
        self->stopped = true;
        return FALSE;
    }
};
template <class Visit>
bool forEachWindowOf(DWORD pid, Visit visit)
{
    WindowsOf<Visit> windows = {pid, visit, false};
    return EnumWindows(&WindowsOf<Visit>::next, reinterpret_cast<LPARAM>(&windows)) || windows.stopped;
}

Outcome createInAgentContext(void*, const Request& request, StartupInfo& startup,
                             PROCESS_INFORMATION& created, DWORD* error)
{
    if (CreateProcessA(nullptr, request.commandLine, nullptr, nullptr, request.redirect,
                       request.creationFlags | startup.extraFlags(), request.environment,
                       request.directory, &startup.info(), &created))
        return Outcome::Created;
    *error = GetLastError();
    return Outcome::Failed;
}

} // namespace

hold::CriticalSection& sessionLock() { return g_sessionLock; }

bool convertOptional(JNIEnv* env, jstring s, hold::Malloc<char>& text, TextKind kind)
{
    text.reset();
    if (!s) return true;
    text.reset(kind == TextKind::Name ? getNativeName(env, s) : getNativeString(env, s));
    return text.get() != nullptr;
}

bool buildEnvironmentBlock(JNIEnv* env, jobjectArray entries, hold::Malloc<char>& block)
{
    jsize count = env->GetArrayLength(entries);
    size_t capacity = 256, used = 0;
    hold::Malloc<char> out = hold::Malloc<char>::alloc(capacity);
    if (!out) return false;
    for (jsize i = 0; i < count; ++i) {
        hold::LocalRef<jstring> entry(env, static_cast<jstring>(env->GetObjectArrayElement(entries, i)));
        if (env->ExceptionCheck() || !entry) return false;
        hold::Malloc<char> text(getNativeName(env, entry.get()));
        if (!text) return false;
        size_t length = std::strlen(text.get()) + 1;
        // Room for this entry, the final NUL and the spare NUL that keeps an empty block double.
        if (used + length + 2 > capacity) {
            size_t wanted = (used + length + 2) * 2;
            char* grown = static_cast<char*>(std::realloc(out.get(), wanted));
            if (!grown) return false;
            out.release();
            out.reset(grown);
            capacity = wanted;
        }
        std::memcpy(out.get() + used, text.get(), length);
        used += length;
    }
    out[used] = '\0';
    out[used + 1] = '\0';
    block = std::move(out);
    return true;
}

StartupInfo::StartupInfo() : handles_{}
{
    std::memset(&ex_, 0, sizeof ex_);
    ex_.StartupInfo.cb = sizeof(STARTUPINFOA);
}

StartupInfo::~StartupInfo()
{
    if (list_) {
        deleteList_(list_);
        std::free(list_);
    }
}

bool StartupInfo::inheritOnly(HANDLE in, HANDLE out, HANDLE err)
{
    // Bound at run time: older Windows has no attribute lists (the lock alone protects there).
    using Initialize = BOOL (WINAPI*)(LPPROC_THREAD_ATTRIBUTE_LIST, DWORD, DWORD, PSIZE_T);
    using Update = BOOL (WINAPI*)(LPPROC_THREAD_ATTRIBUTE_LIST, DWORD, DWORD_PTR, PVOID, SIZE_T, PVOID, PSIZE_T);
    using Delete = void (WINAPI*)(LPPROC_THREAD_ATTRIBUTE_LIST);
    auto initialize = sys::optionalFunction<Initialize>("kernel32.dll", "InitializeProcThreadAttributeList");
    auto update = sys::optionalFunction<Update>("kernel32.dll", "UpdateProcThreadAttribute");
    auto remove = sys::optionalFunction<Delete>("kernel32.dll", "DeleteProcThreadAttributeList");
    if (!initialize || !update || !remove) return false;

    SIZE_T size = 0;
    initialize(nullptr, 1, 0, &size);
    if (size == 0) return false;
    auto list = static_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(std::malloc(size));
    if (!list) return false;
    if (!initialize(list, 1, 0, &size)) {
        std::free(list);
        return false;
    }
    handles_[0] = in;
    handles_[1] = out;
    handles_[2] = err;
    if (!update(list, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, handles_, sizeof handles_, nullptr, nullptr)) {
        remove(list);
        std::free(list);
        return false;
    }
    list_ = list;
    deleteList_ = remove;
    ex_.lpAttributeList = list;
    ex_.StartupInfo.cb = sizeof(STARTUPINFOEXA);
    return true;
}

jintArray startProcess(JNIEnv* env, jstring commandLine, jobjectArray environment,
                       jstring directory, jboolean redirect, jint creationFlags,
                       CreateFn create, void* context)
{
    if (!commandLine) return nullptr;
    hold::Malloc<char> command(getNativeName(env, commandLine));
    if (!command) return nullptr;
    // An unconvertible directory fails the start rather than running in the agent's.
    hold::Malloc<char> workingDirectory;
    if (!convertOptional(env, directory, workingDirectory, TextKind::Name)) return nullptr;
    hold::Malloc<char> block;
    if (environment && !buildEnvironmentBlock(env, environment, block)) return nullptr;

    Request request = {command.get(), workingDirectory.get(), block.get(), redirect != JNI_FALSE,
                       static_cast<DWORD>(creationFlags)};
    hold::Handle process, outRead, errRead;
    DWORD pid = 0;
    {
        // Another start between our CreatePipe and the closing of the child's ends would hand
        // our inheritable ends to its child: its reader would never see end of file.
        hold::Lock lock(sessionLock());
        Pipes pipes;
        StartupInfo startup;
        if (request.redirect) {
            if (!pipes.create()) return nullptr;
            STARTUPINFOA& si = startup.info();
            si.hStdInput = pipes.childIn.get();
            si.hStdOutput = pipes.childOut.get();
            si.hStdError = pipes.childErr.get();
            if (namesBatchFile(command.get())) {
                si.dwFlags = STARTF_USESTDHANDLES | STARTF_USESHOWWINDOW;
                si.wShowWindow = SW_HIDE;
            } else {
                si.dwFlags = STARTF_USESTDHANDLES;
            }
            makePrivate(pipes.agentIn, "duplicate stdin error: %d\n");
            makePrivate(pipes.agentOut, "duplicate stdout error: %d\n");
            makePrivate(pipes.agentErr, "duplicate stderr error: %d\n");
            startup.inheritOnly(pipes.childIn.get(), pipes.childOut.get(), pipes.childErr.get());
        }
        PROCESS_INFORMATION created = {};
        DWORD error = 0;
        Outcome outcome = create(context, request, startup, created, &error);
        pipes.closeChildEnds();
        if (outcome != Outcome::Created) {
            pipes.closeAgentEnds();
            if (outcome == Outcome::Failed) sys::printError("process creation error: %d\n", error);
            return nullptr;
        }
        CloseHandle(created.hThread);
        process.reset(created.hProcess);
        pid = created.dwProcessId;
        // The library offers no way to write to the child: it reads end of file at once.
        pipes.agentIn.reset();
        outRead.reset(pipes.agentOut.release());
        errRead.reset(pipes.agentErr.release());
    }
    jintArray result = newStartResult(env, process.get(), pid, request.redirect, outRead.get(), errRead.get());
    if (!result) return nullptr;   // the holders close the process and pipe handles
    process.release();
    outRead.release();
    errRead.release();
    return result;
}

} // namespace proc

using jni::toHandle;

extern "C" {

JNIEXPORT jintArray JNICALL Java_com_corvane_hvx6283e_win32_ProcessControlWin32_startProcessNative(
    JNIEnv* env, jclass, jstring commandLine, jobjectArray environment, jstring directory,
    jboolean redirect, jint creationFlags)
{
    return proc::startProcess(env, commandLine, environment, directory, redirect, creationFlags,
                              proc::createInAgentContext, nullptr);
}

JNIEXPORT jintArray JNICALL Java_com_corvane_hvx6283e_win32_ProcessControlWin32_startShellProcessNative(
    JNIEnv*, jclass, jstring)
{
    return nullptr;
}

JNIEXPORT jboolean JNICALL Java_com_corvane_hvx6283e_win32_ProcessControlWin32_stopProcessNative(
    JNIEnv*, jclass, jint processId)
{
    bool allClosed = true;
    // Windows that could not be listed are not "no windows": none of them was asked to close.
    bool listed = proc::forEachWindowOf(static_cast<DWORD>(processId), [&](HWND window) {
        // Owned windows (dialogs, tool windows) close with their owner.
        if (GetWindow(window, GW_OWNER) == nullptr) {
            DWORD_PTR answer = 0;
            if (!SendMessageTimeoutA(window, WM_CLOSE, 0, 0, SMTO_ABORTIFHUNG, 5000, &answer) || answer != 0)
                allClosed = false;
        }
        return true;
    });
    return listed && allClosed ? JNI_TRUE : JNI_FALSE;
}

JNIEXPORT jboolean JNICALL Java_com_corvane_hvx6283e_win32_ProcessControlWin32_destroyProcessNative(
    JNIEnv*, jclass, jint processId)
{
    HWND first = nullptr;
    proc::forEachWindowOf(static_cast<DWORD>(processId), [&](HWND window) {
        first = window;
        return false;
    });
    if (!first) return JNI_FALSE;
    // DestroyWindow works only for the calling thread's windows; for another process the
    // posted WM_DESTROY is what takes effect.
    PostMessageA(first, WM_DESTROY, 0, 0);
    if (DestroyWindow(first)) return JNI_TRUE;
    sys::printLastError(" last error is: %d\n");
    return JNI_FALSE;
}

JNIEXPORT jboolean JNICALL Java_com_corvane_hvx6283e_win32_ProcessControlWin32_killProcessNative(
    JNIEnv*, jclass, jint processHandle)
{
    if (proc::isPseudoHandle(processHandle)) return JNI_FALSE;
    return TerminateProcess(toHandle<HANDLE>(processHandle), 0) ? JNI_TRUE : JNI_FALSE;
}

JNIEXPORT jboolean JNICALL Java_com_corvane_hvx6283e_win32_ProcessControlWin32_closeHandle(
    JNIEnv*, jclass, jint handle)
{
    if (proc::isPseudoHandle(handle)) return JNI_FALSE;
    return CloseHandle(toHandle<HANDLE>(handle)) ? JNI_TRUE : JNI_FALSE;
}

JNIEXPORT jint JNICALL Java_com_corvane_hvx6283e_win32_ProcessControlWin32_readFromHandle__I(
    JNIEnv*, jclass, jint pipeHandle)
{
    if (proc::isPseudoHandle(pipeHandle)) return proc::kError;
    unsigned char value = 0;
    DWORD count = 0;
    if (!ReadFile(toHandle<HANDLE>(pipeHandle), &value, 1, &count, nullptr)) return proc::readFailure(GetLastError());
    return count == 0 ? proc::kEndOfStream : static_cast<jint>(value);
}

JNIEXPORT jint JNICALL Java_com_corvane_hvx6283e_win32_ProcessControlWin32_readFromHandle__I_3BII(
    JNIEnv* env, jclass, jint pipeHandle, jbyteArray buffer, jint offset, jint length)
{
    if (!buffer || proc::isPseudoHandle(pipeHandle)) return proc::kError;
    jsize size = env->GetArrayLength(buffer);
    if (offset < 0 || length < 0 || offset > size || length > size - offset) return proc::kError;
    if (length == 0) return 0;   // a zero-length read reads nothing and is not the end
    // Into a buffer of ours, and only the bytes read go into the array: the array is not held
    // while ReadFile waits, so what Java writes meanwhile to the rest of it stays.
    const jint wanted = length < proc::kReadChunk ? length : proc::kReadChunk;
    hold::Malloc<jbyte> bytes = hold::Malloc<jbyte>::alloc(static_cast<size_t>(wanted));
    if (!bytes) return proc::kError;
    DWORD count = 0;
    if (!ReadFile(toHandle<HANDLE>(pipeHandle), bytes.get(), static_cast<DWORD>(wanted), &count, nullptr))
        return proc::readFailure(GetLastError());
    if (count == 0) return proc::kEndOfStream;
    env->SetByteArrayRegion(buffer, offset, static_cast<jsize>(count), bytes.get());
    return env->ExceptionCheck() ? proc::kError : static_cast<jint>(count);
}

JNIEXPORT jint JNICALL Java_com_corvane_hvx6283e_win32_ProcessControlWin32_availableFromPipeHandle(
    JNIEnv*, jclass, jint pipeHandle)
{
    if (proc::isPseudoHandle(pipeHandle)) return proc::kError;
    DWORD available = 0;
    if (PeekNamedPipe(toHandle<HANDLE>(pipeHandle), nullptr, 0, nullptr, &available, nullptr))
        return static_cast<jint>(available);
    DWORD error = GetLastError();
    if (proc::isPipeGone(error)) return proc::kEndOfStream;
    sys::printError("bytes available error: %d\n", error);
    return proc::kError;
}

JNIEXPORT jint JNICALL Java_com_corvane_hvx6283e_win32_ProcessControlWin32_getExitCodeNative(
    JNIEnv*, jclass, jint processHandle)
{
    if (proc::isPseudoHandle(processHandle)) return proc::kError;
    DWORD code = 0;
    if (!GetExitCodeProcess(toHandle<HANDLE>(processHandle), &code)) return proc::kError;
    return code == STILL_ACTIVE ? proc::kStillRunning : static_cast<jint>(code);
}

JNIEXPORT jint JNICALL Java_com_corvane_hvx6283e_win32_ProcessControlWin32_waitProcessFinishedNative(
    JNIEnv* env, jclass cls, jint processHandle)
{
    if (proc::isPseudoHandle(processHandle) ||
        WaitForSingleObject(toHandle<HANDLE>(processHandle), INFINITE) == WAIT_FAILED)
        return proc::kError;
    return Java_com_corvane_hvx6283e_win32_ProcessControlWin32_getExitCodeNative(env, cls, processHandle);
}

} // extern "C"
