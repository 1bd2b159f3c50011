// Starting processes with redirected standard streams: what the agent's own start and the
// start in the interactive user's session share.
#pragma once
#include <jni.h>
#include <windows.h>

#include "holders/Holders.h"
#include "jni/JniValues.h"

namespace proc {

// One process-wide lock for everything that decides what a child inherits: pipe creation,
// process creation, closing the child's pipe ends, and the short switch of the process
// window station during impersonation (a child started meanwhile would land on "winsta0").
hold::CriticalSection& sessionLock();

// A Java string that may be null -> `text` (null for null). False when a non-null string
// cannot be converted, or is a name that cannot name anything (getNativeName): callers fail
// instead of passing on a null that means something else.
bool convertOptional(JNIEnv* env, jstring s, hold::Malloc<char>& text, TextKind kind);

// Java String[] of NAME=value entries -> ANSI environment block (each entry with its NUL,
// then a final NUL). False, with nothing made, for a null or unconvertible element, one with a
// U+0000 in it (it would split into two entries), or when memory or the JVM fails.
bool buildEnvironmentBlock(JNIEnv* env, jobjectArray entries, hold::Malloc<char>& block);

// What the start asks for, converted.
struct Request {
    char* commandLine;
    const char* directory;      // null: the agent's working directory
    void* environment;          // ANSI block from Java, or null: the agent's environment
    bool redirect;
    DWORD creationFlags;        // from Java, unchanged
};

// STARTUPINFOA for the child, extended (where Windows has it) with the list of the only handles
// the child may inherit.
class StartupInfo {
public:
    StartupInfo();
    ~StartupInfo();
    StartupInfo(const StartupInfo&) = delete;
    StartupInfo& operator=(const StartupInfo&) = delete;
    STARTUPINFOA& info() { return ex_.StartupInfo; }
    // Restricts inheritance to these three handles; false (start goes on without the list)
    // where Windows lacks attribute lists or refuses them.
    bool inheritOnly(HANDLE in, HANDLE out, HANDLE err);
    // Flags the start adds to Java's creation flags (EXTENDED_STARTUPINFO_PRESENT with a list).
    DWORD extraFlags() const { return list_ ? EXTENDED_STARTUPINFO_PRESENT : 0; }
private:
    STARTUPINFOEXA ex_;
    HANDLE handles_[3];
    LPPROC_THREAD_ATTRIBUTE_LIST list_ = nullptr;
    void (WINAPI* deleteList_)(LPPROC_THREAD_ATTRIBUTE_LIST) = nullptr;
};

enum class Outcome {
    Created,     // the process runs
    Failed,      // the creation call failed: "process creation error" follows
    Abandoned,   // gave up before the creation call, having printed why
};

// Creates the process: CreateProcessA or CreateProcessAsUserA with what it needs first.
// On Failed it stores the creation call's GetLastError() in *error.
using CreateFn = Outcome (*)(void* context, const Request& request, StartupInfo& startup,
                             PROCESS_INFORMATION& created, DWORD* error);

// The whole start: converts the Java arguments, makes the pipes, lets `create` start the
// process, closes what the agent must not keep and builds the Java result ({process, pid} or
// {process, pid, 0, stdout read end, stderr read end}). Null on any failure, with every
// handle closed.
jintArray startProcess(JNIEnv* env, jstring commandLine, jobjectArray environment,
                       jstring directory, jboolean redirect, jint creationFlags,
                       CreateFn create, void* context);

} // namespace proc
