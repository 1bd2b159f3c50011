// The VM itself: its lock, misuse records, threads and their frames, references, the
// invocation interface and the end-of-case checks.
#include "internal.h"

#include "check.h"

#include <climits>
#include <cstdio>

namespace tjvm {
namespace impl {

// Holds the one VM object of the process and the code that reaches its shared state under a
// recursive lock. Each attached thread has a stack of frames, a frame lists the local references
// made in it, and a handle is an index into one table whose entries keep their state after
// deletion, so that stale use can be named. Misuse is collected as text while calls run;
// endOfCaseReport adds its own checks, returns the text and resets the per-case counters. A thread
// that ends only raises a flag without the lock, and the next outermost Lock does the real work.
static Vm* g_vm = nullptr;

static void WINAPI threadEnds(void* state);
static void handleEndedThreads();

#ifndef TJVM_CLASS_PATH
#define TJVM_CLASS_PATH ""
#endif

Vm& vm()
{
    if (!g_vm) {
        // First use happens during static initialisation (see the hook below), before any
        // second thread exists.
        g_vm = new Vm();
        InitializeCriticalSection(&g_vm->cs);
        g_vm->tls = TlsAlloc();
        // The callback runs with the slot's value when a thread exits, which is how the VM learns
        // that a thread is ending. The plain TLS slot above has no such callback.
        g_vm->fls = FlsAlloc(threadEnds);
        g_vm->javaVm.functions = invokeTable();
        char path[MAX_PATH];
        DWORD n = GetEnvironmentVariableA("TJVM_CLASS_PATH", path, sizeof path);
        // The call gives 0 for an unset variable and the size it needs, terminator included, when
        // the buffer is too small. A value of 300 characters gives 301, which is not below
        // MAX_PATH (260), so the compiled-in path is used instead of an unfilled buffer.
        g_vm->classPath = n > 0 && n < sizeof path ? path : TJVM_CLASS_PATH;
        watchPinFaults();
        // Lock calls vm() again. That nested call returns at once only because g_vm is already set
        // and its critical section initialised, so both must stay above this line.
        Lock l;
        defineBuiltins();
    }
    return *g_vm;
}

Lock::Lock()
{
    Vm& v = vm();
    EnterCriticalSection(&v.cs);
    v.lockOwner = GetCurrentThreadId();
    // Only the outermost acquisition looks at ended threads. Handling them calls report(), which
    // takes a Lock of its own; that one reaches depth 2 and so does not start the handling again.
    if (++v.lockDepth == 1 && v.threadsEnded) handleEndedThreads();
}

Lock::~Lock()
{
    Vm& v = *g_vm;
    // The bookkeeping changes while the section is still held. After the last LeaveCriticalSection
    // another thread may own both fields.
    if (--v.lockDepth == 0) v.lockOwner = 0;
    LeaveCriticalSection(&v.cs);
}

// Gives up every level of the lock that this thread holds, for the lifetime of the object, so that
// other threads can enter the VM meanwhile. On a thread that does not hold the lock it does
// nothing, and neither does its destructor.
Unlock::Unlock()
{
    Vm& v = *g_vm;
    // This is read without knowing whether the lock is held. It can equal this thread's id only if
    // this thread stored it, so a change made by another thread at the same moment does not alter
    // the answer.
    depth = v.lockOwner == GetCurrentThreadId() ? v.lockDepth : 0;
    if (!depth) return;
    v.lockDepth = 0;
    v.lockOwner = 0;
    // A critical section counts its entries: at depth 3 it takes three leaves before another
    // thread can get in, and the destructor enters three times again.
    for (int i = 0; i < depth; ++i) LeaveCriticalSection(&v.cs);
}

Unlock::~Unlock()
{
    if (!depth) return;
    Vm& v = *g_vm;
    for (int i = 0; i < depth; ++i) EnterCriticalSection(&v.cs);
    v.lockOwner = GetCurrentThreadId();
    // The depth is back before ended threads are handled, so that the Locks taken in there count
    // on from it and do not pass for outermost ones.
    v.lockDepth = depth;
    if (v.threadsEnded) handleEndedThreads();   // a native may have waited for a thread it started
}

void report(const std::string& text)
{
    Lock l;
    vm().misuse.push_back(text);
}

void misuse(const char* fn, const std::string& what)
{
    // misuse("GetEnv", "null JNIEnv** argument") is recorded as "GetEnv: null JNIEnv** argument".
    // Without a function name the text starts with "JNI".
    report(std::string(fn ? fn : "JNI") + ": " + what);
}

std::string hex(uint32_t v)
{
    char b[16];
    std::snprintf(b, sizeof b, "0x%08lx", static_cast<unsigned long>(v));
    return b;
}

// ---------------------------------------------------------------------------------------
// Threads

bool ThreadState::inNativeCode() const
{
    // The innermost frame that is not a pushed one decides, because PushLocalFrame does not change
    // whose code runs. Java, Native, Pushed from the bottom up gives true; Java, Native, Callback
    // gives false.
    for (auto it = frames.rbegin(); it != frames.rend(); ++it) {
        if (it->kind == FrameKind::Pushed) continue;
        return it->kind == FrameKind::Native || it->kind == FrameKind::Attach;
    }
    return false;
}

bool ThreadState::inTestCode() const
{
    for (auto it = frames.rbegin(); it != frames.rend(); ++it) {
        if (it->kind == FrameKind::Pushed) continue;
        return it->kind == FrameKind::Java || it->kind == FrameKind::Callback;
    }
    return false;
}

bool ThreadState::seesAgentClasses() const
{
    // Only a thread whose innermost real frame is the attach frame gets false. Once a native or a
    // callback runs on that same thread, its frame is on top and the answer is true.
    for (auto it = frames.rbegin(); it != frames.rend(); ++it)
        if (it->kind != FrameKind::Pushed) return it->kind != FrameKind::Attach;
    return false;
}

std::string ThreadState::nativeLabel() const
{
    // Unlike the questions above, this one also passes over Java and Attach frames, so it names
    // the innermost native or callback even below them. With neither on the stack, an attached
    // thread gets an empty label.
    for (auto it = frames.rbegin(); it != frames.rend(); ++it)
        if (it->kind == FrameKind::Native || it->kind == FrameKind::Callback) return it->label;
    return javaThread ? "the test's code" : "";
}

// Makes the state for the calling thread and no other: the id, the handle and both storage slots
// are taken from the thread that runs this. The caller holds the lock, since the VM's thread list
// grows here.
static ThreadState* createThread(bool java, const std::string& name)
{
    Vm& v = vm();
    auto* ts = new ThreadState();
    ts->block.env.functions = jniTable();
    ts->block.magic = kEnvMagic;
    ts->block.ts = ts;
    ts->tid = GetCurrentThreadId();
    // An open handle keeps the thread object waitable after the thread has gone, which hasEnded()
    // depends on. SYNCHRONIZE is the right that waiting needs.
    ts->handle = OpenThread(SYNCHRONIZE, FALSE, ts->tid);
    ts->javaThread = java;
    ts->name = name;
    pushFrame(ts, java ? FrameKind::Java : FrameKind::Attach, java ? INT_MAX : 16,
              java ? "the test's Java code" : "a thread attached by native code (" + name + ")");
    TlsSetValue(v.tls, ts);
    FlsSetValue(v.fls, ts);
    // States stay in the list after a detach. A thread that attaches again gets a second entry
    // behind its first, which is why attachInfo searches from the back.
    v.threads.push_back(ts);
    return ts;
}

// The thread's latest state, also after it detached (null when it was never attached). From
// thread-local storage, as HotSpot keeps it: it outlives the fiber-local one while the thread
// ends, so that a library may still detach the thread in its DLL_THREAD_DETACH.
static ThreadState* lastState()
{
    return static_cast<ThreadState*>(TlsGetValue(vm().tls));
}

ThreadState* currentThread()
{
    ThreadState* ts = lastState();
    // The slot still holds the state after a detach, so the flag has to be tested. Callers that
    // want the last state all the same use lastState().
    return ts && !ts->detached ? ts : nullptr;
}

ThreadState* javaThread()
{
    Lock l;
    ThreadState* ts = currentThread();
    if (!ts) ts = createThread(true, "Thread-" + std::to_string(GetCurrentThreadId()));
    return ts;
}

ThreadState* fromEnv(JNIEnv* env)
{
    if (!env) return nullptr;
    // The cast relies on env lying at the start of EnvBlock. The magic value then tells our
    // environments from other pointers before ts is read.
    auto* b = reinterpret_cast<EnvBlock*>(env);
    if (b->magic != kEnvMagic) return nullptr;
    return b->ts;
}

void finishApi(ThreadState* ts)
{
    if (ts && ts->abortRequested) {
        // Cleared before the throw, so that one request ends the test's code once and not again at
        // the next API call.
        ts->abortRequested = false;
        throw tst::Abort{};
    }
}

// ---------------------------------------------------------------------------------------
// Frames and references

constexpr uintptr_t kHandleBase = 0x10000005;
// References live in blocks of this many, so that growing the table moves only block pointers and
// a Ref& stays valid. Index 5000 is slot 904 of block 1.
constexpr uint32_t kChunk = 4096;

static Ref& refAt(uint32_t index)
{
    return vm().refChunks[index / kChunk][index % kChunk];
}

static uint32_t allocRef()
{
    Vm& v = vm();
    // The index only counts up and a deleted entry is not handed out again. An old handle
    // therefore still finds its own entry, and refProblem can say what became of it.
    uint32_t idx = v.refTotal++;
    if (idx / kChunk >= v.refChunks.size()) v.refChunks.push_back(new Ref[kChunk]);
    return idx;
}

static jobject handleOf(uint32_t idx)
{
    // Index 3 becomes 0x10000005 + 24 = 0x1000001d. Every handle leaves 5 when divided by 8, so an
    // aligned pointer passed by mistake does not look like one.
    return reinterpret_cast<jobject>(kHandleBase + static_cast<uintptr_t>(idx) * 8);
}

// Reverses handleOf and gives null for a value that no handle can have: below the base (null
// included), off the step of 8, index 0, or beyond the entries made so far. The state is not
// checked, so a deleted or stale reference is still returned.
Ref* refOf(jobject h)
{
    uintptr_t v = reinterpret_cast<uintptr_t>(h);
    if (v < kHandleBase || (v - kHandleBase) % 8) return nullptr;
    uintptr_t idx = (v - kHandleBase) / 8;
    if (idx == 0 || idx >= vm().refTotal) return nullptr;
    return &refAt(static_cast<uint32_t>(idx));
}

Frame& pushFrame(ThreadState* ts, FrameKind kind, int capacity, const std::string& label)
{
    Frame f;
    f.kind = kind;
    // References remember this id and not the frame's position, because a position is taken again
    // by a later frame.
    f.id = vm().nextFrame++;
    f.capacity = capacity;
    f.label = label;
    // Monitors above this mark were entered while the frame was active; endFrame reports just
    // those.
    f.monitorMark = ts->monitors.size();
    // A native or callback starts with no exception check owed. What the caller owed is put aside
    // here and restored by endFrame, so it survives the nested call.
    if (kind == FrameKind::Native || kind == FrameKind::Callback) {
        f.savedCheck = ts->mustCheck;
        ts->mustCheck = nullptr;
    }
    ts->frames.push_back(std::move(f));
    return ts->frames.back();
}

static bool capacityChecked(const Frame& f)
{
    return f.kind == FrameKind::Native || f.kind == FrameKind::Attach || f.kind == FrameKind::Pushed;
}

// Enters the object in the thread's top frame, so the thread must have a frame. A null object
// gives a null handle and uses no entry. References passed as arguments are listed in the frame,
// and so end with it, but do not count against its capacity.
jobject newLocal(ThreadState* ts, Object* o, bool arg)
{
    if (!o) return nullptr;
    uint32_t idx = allocRef();
    Frame& f = ts->top();
    Ref& r = refAt(idx);
    r.obj = o;
    r.owner = ts;
    r.frame = f.id;
    r.kind = RefKind::Local;
    r.state = RefState::Live;
    r.arg = arg;
    f.refs.push_back(idx);
    if (!arg) {
        ++f.live;
        // With a capacity of 16 the 17th live reference is reported. The warned flag keeps the
        // 18th and later ones in the same frame quiet.
        if (vm().options.localCapacityCheck && capacityChecked(f) && !f.warned && f.live > f.capacity) {
            f.warned = true;
            misuse(ts->fn ? ts->fn : "local references",
                   std::to_string(f.live) + " local references live in the frame of " + f.label +
                   ", more than the " + std::to_string(f.capacity) +
                   " reserved (16 + EnsureLocalCapacity/PushLocalFrame): delete them with DeleteLocalRef");
        }
    }
    return handleOf(idx);
}

jobject newGlobal(ThreadState* ts, Object* o, RefKind kind, const void* caller)
{
    if (!o) return nullptr;
    Vm& v = vm();
    uint32_t idx = allocRef();
    Ref& r = refAt(idx);
    r.obj = o;
    r.owner = nullptr;
    r.kind = kind;
    r.state = RefState::Live;
    r.library = ts && ts->inOnLoad;
    r.classOf = nullptr;
    // Of the references to one class that one module's code keeps, one is its look-up cache,
    // the module's own as what JNI_OnLoad keeps.
    if (kind == RefKind::Global && mirrored(o))
        if (HMODULE m = moduleOf(caller)) {
            std::vector<uint32_t>& kept = v.keptClasses[{m, o}];
            // If one module makes three global references to one class outside JNI_OnLoad, the
            // first is marked as the library's and the other two count towards the case's leak
            // check.
            if (kept.empty()) r.library = true;
            kept.push_back(idx);
            r.classOf = m;
        }
    r.caseNo = v.caseNo;
    (kind == RefKind::Weak ? v.weaks : v.globals)++;
    if (r.library) (kind == RefKind::Weak ? v.libraryWeaks : v.libraryGlobals)++;
    return handleOf(idx);
}

// Marks the entry deleted and takes it out of the counts; the entry itself stays for refProblem.
// The state must still be Live on entry, or the counts would go down twice.
void forgetGlobal(Ref& r)
{
    Vm& v = vm();
    r.state = RefState::Deleted;
    (r.kind == RefKind::Weak ? v.weaks : v.globals)--;
    if (r.library) (r.kind == RefKind::Weak ? v.libraryWeaks : v.libraryGlobals)--;
    if (!r.classOf) return;
    // The library's own reference to the class goes to another it still keeps.
    auto it = v.keptClasses.find({r.classOf, r.obj});
    if (it == v.keptClasses.end()) return;
    std::vector<uint32_t>& kept = it->second;
    for (size_t i = 0; i < kept.size(); ++i)
        if (&refAt(kept[i]) == &r) {
            kept.erase(kept.begin() + static_cast<std::ptrdiff_t>(i));
            break;
        }
    if (kept.empty()) {
        v.keptClasses.erase(it);
    } else if (r.library) {
        // Say references 5 (the library's) and 9 are kept and 5 is deleted. Globals go from 2 to 1
        // and library globals from 1 to 0; then 9 takes the mark and they return to 1, leaving
        // none to count as a leak. If another kept reference has the mark already, nothing moves.
        bool held = false;
        for (uint32_t i : kept) held = held || refAt(i).library;
        Ref& next = refAt(kept.front());
        if (!held && !next.library) {
            next.library = true;
            v.libraryGlobals++;
        }
    }
}

// Globals of this case still live, as "a java.lang.Class (com.x.Y)" (at most a few).
static std::string liveGlobalsOfCase(RefKind kind)
{
    Vm& v = vm();
    std::string out;
    int shown = 0;
    for (uint32_t i = 1; i < v.refTotal && shown < 4; ++i) {
        Ref& r = refAt(i);
        if (r.kind != kind || r.state != RefState::Live || r.library || r.caseNo != v.caseNo) continue;
        std::string what = "a " + r.obj->cls->externalName();
        if (Class* c = mirrored(r.obj)) what += " (" + c->externalName() + ")";
        out += (shown++ ? ", " : "") + what;
    }
    return out;
}

// An empty text means that this thread may use the handle. A null handle counts as no reference,
// so callers that allow null must test for it first. Only locals are tied to a thread; global and
// weak references pass on any.
std::string refProblem(ThreadState* ts, jobject h)
{
    Ref* r = refOf(h);
    if (!r) return "not a JNI reference (" + hex(static_cast<uint32_t>(reinterpret_cast<uintptr_t>(h))) + ")";
    switch (r->state) {
    case RefState::Live: break;
    case RefState::Deleted:
        return r->kind == RefKind::Local ? "deleted local reference"
             : r->kind == RefKind::Global ? "deleted global reference" : "deleted weak global reference";
    case RefState::FrameEnded:
        return "stale local reference: the frame it was made in has ended (native returned or frame popped)";
    case RefState::Detached:
        return "stale local reference of a thread that has detached";
    case RefState::CaseEnded:
        return "stale local reference from an earlier test case";
    }
    if (r->kind == RefKind::Local && r->owner != ts) return "local reference of another thread";
    return "";
}

// Gives the object even for a deleted or stale reference, so refProblem has to be asked first
// where that matters, as globalRefsTo does.
Object* deref(jobject h)
{
    Ref* r = refOf(h);
    return r ? r->obj : nullptr;
}

int liveLocals(ThreadState* ts)
{
    int n = 0;
    for (auto& f : ts->frames)
        for (uint32_t idx : f.refs)
            if (refAt(idx).state == RefState::Live) ++n;
    return n;
}

static void killRefs(Frame& f, RefState why)
{
    for (uint32_t idx : f.refs) {
        Ref& r = refAt(idx);
        // An entry deleted earlier keeps that state, so later use is reported as a deleted
        // reference and not as a stale one.
        if (r.state == RefState::Live) r.state = why;
    }
    f.refs.clear();
    f.live = 0;
}

// Deleting a local: the frame's count goes down, so that the capacity check sees live ones only.
void forgetLocal(ThreadState* ts, Ref& r)
{
    // The index stays in the frame's list. That does no harm, as liveLocals and killRefs look at
    // the state of each entry.
    r.state = RefState::Deleted;
    if (r.arg) return;
    // The reference may belong to an outer frame, for example when a native deletes one after
    // PushLocalFrame, so its frame is looked up by id from the top down.
    for (auto it = ts->frames.rbegin(); it != ts->frames.rend(); ++it)
        if (it->id == r.frame) { --it->live; return; }
}

static void reportMonitors(ThreadState* ts, size_t mark, const std::string& who, const char* what)
{
    while (ts->monitors.size() > mark) {
        Object* o = ts->monitors.back();
        ts->monitors.pop_back();
        report(who + ": " + what + " a monitor of a " + o->cls->externalName() +
               " entered with MonitorEnter and not exited");
    }
}

// Ends the frame at index together with whatever is still above it. For a native or callback,
// frames left pushed, pins and monitors are dealt with first, each reported under the name in who,
// and only then do the frame's own references go stale.
void endFrame(ThreadState* ts, size_t index, const std::string& who)
{
    bool checked = ts->frames[index].kind == FrameKind::Native || ts->frames[index].kind == FrameKind::Callback;
    while (ts->frames.size() > index + 1) {
        if (checked) report(who + ": returned with a PushLocalFrame frame still pushed");
        killRefs(ts->top(), RefState::FrameEnded);
        ts->frames.pop_back();
    }
    Frame& f = ts->frames[index];
    if (checked) {
        releaseAllPins(ts, index, who);
        reportMonitors(ts, f.monitorMark, who, "returned holding");
        ts->mustCheck = f.savedCheck;
    }
    killRefs(f, RefState::FrameEnded);
    ts->frames.pop_back();
}

void popPushedFrame(ThreadState* ts)
{
    killRefs(ts->top(), RefState::FrameEnded);
    ts->frames.pop_back();
}

void endCaseLocals(ThreadState* ts)
{
    // Only the frames of the test's own code end here (never a native's frame).
    size_t base = ts->frames.size();
    while (base > 0 && ts->frames[base - 1].kind == FrameKind::Pushed) --base;
    // base is now the number of frames below the trailing pushed ones. Java, Pushed, Pushed gives
    // 1 and goes on; Java, Native gives 2 and is left alone.
    if (base != 1) return;
    while (ts->frames.size() > 1) {
        report("end of case: a PushLocalFrame frame is still pushed");
        killRefs(ts->top(), RefState::FrameEnded);
        ts->frames.pop_back();
    }
    releaseAllPins(ts, 0, "end of case");
    reportMonitors(ts, 0, "end of case", "still holding");
    // The bottom frame itself stays for the next case. A thread attached by native code keeps its
    // references here, since they live until it detaches.
    if (ts->javaThread) killRefs(ts->frames[0], RefState::CaseEnded);
}

// ---------------------------------------------------------------------------------------
// The invocation interface

static bool ourVm(JavaVM* jvm, const char* fn)
{
    if (jvm == &vm().javaVm) return true;
    misuse(fn, "not the JavaVM of this process (" + hex(static_cast<uint32_t>(reinterpret_cast<uintptr_t>(jvm))) + ")");
    return false;
}

// Versions a thread may attach with (as HotSpot: 1.1 is refused there, accepted by GetEnv).
static bool attachVersion(jint v)
{
    return v == JNI_VERSION_1_2 || v == JNI_VERSION_1_4 || v == JNI_VERSION_1_6 || v == JNI_VERSION_1_8;
}

static jint attach(JavaVM* jvm, void** penv, void* args, const char* fn, bool daemon)
{
    Lock l;
    if (!ourVm(jvm, fn)) return JNI_ERR;
    if (!penv) { misuse(fn, "null JNIEnv** argument"); return JNI_ERR; }
    std::string name = "Thread-" + std::to_string(GetCurrentThreadId());
    jint version = 0;
    if (args) {
        auto* a = static_cast<JavaVMAttachArgs*>(args);
        // The version is checked even when the thread is attached already, so a bad one fails in
        // both cases.
        if (!attachVersion(a->version)) { *penv = nullptr; return JNI_EVERSION; }
        version = a->version;
        if (a->name) name = a->name;
    }
    ThreadState* ts = currentThread();
    // Attaching again gives the environment the thread has and changes nothing: the name, version
    // and daemon flag of the first attach stay.
    if (!ts) {
        ts = createThread(false, name);
        ts->daemon = daemon;
        ts->version = version;
    }
    *penv = ts->env();
    return JNI_OK;
}

static jint JNICALL DestroyJavaVM(JavaVM* jvm)
{
    Lock l;
    if (!ourVm(jvm, "DestroyJavaVM")) return JNI_ERR;
    misuse("DestroyJavaVM", "not supported: the test JVM lives as long as the test program");
    return JNI_ERR;
}

static jint JNICALL AttachCurrentThread(JavaVM* jvm, void** penv, void* args)
{
    return attach(jvm, penv, args, "AttachCurrentThread", false);
}

static jint JNICALL AttachCurrentThreadAsDaemon(JavaVM* jvm, void** penv, void* args)
{
    return attach(jvm, penv, args, "AttachCurrentThreadAsDaemon", true);
}

// What DetachCurrentThread (and a thread that ends attached) leaves behind: frames, pins,
// a pending exception, monitors; the thread's references become stale.
static void detachState(ThreadState* ts, const char* fn)
{
    while (ts->frames.size() > 1) {
        misuse(fn, "a PushLocalFrame frame is still pushed");
        killRefs(ts->top(), RefState::Detached);
        ts->frames.pop_back();
    }
    releaseAllPins(ts, 0, fn);
    if (ts->pending) {
        misuse(fn, "an exception is pending and gets lost: " + throwableText(ts->pending));
        ts->pending = nullptr;
    }
    while (!ts->monitors.empty()) {
        // HotSpot releases the thread's JNI monitors at detach; we do too, and report it.
        Object* o = ts->monitors.back();
        ts->monitors.pop_back();
        misuse(fn, "still holding a monitor of a " + o->cls->externalName() + " (entered with MonitorEnter)");
        Monitor* m = o->monitor;
        if (m && m->owner == ts->tid) {
            if (--m->count == 0) m->owner = 0;
            LeaveCriticalSection(&m->cs);
        }
    }
    if (!ts->frames.empty()) killRefs(ts->frames[0], RefState::Detached);
    ts->frames.clear();
    // The state object is kept, as the thread's storage slot and the VM's list still point to it.
    // A second detach can therefore name the thread.
    ts->detached = true;
}

static jint JNICALL DetachCurrentThread(JavaVM* jvm)
{
    Lock l;
    const char* fn = "DetachCurrentThread";
    if (!ourVm(jvm, fn)) return JNI_ERR;
    ThreadState* ts = currentThread();
    if (!ts) {
        // HotSpot answers JNI_OK; the native's bookkeeping of its threads is wrong all the same.
        ThreadState* last = lastState();
        misuse(fn, last ? "the thread has detached already (" + last->name + ")"
                        : "thread " + std::to_string(GetCurrentThreadId()) + " was never attached");
        return JNI_OK;
    }
    // A Java thread always counts as active. An attached one does only while a native or callback
    // frame is on its stack; then the call fails and leaves the state untouched.
    bool active = ts->javaThread;
    for (auto& f : ts->frames)
        if (f.kind == FrameKind::Native || f.kind == FrameKind::Callback) active = true;
    if (active) {
        misuse(fn, ts->javaThread ? "the thread is a Java thread (it has Java frames)"
                                  : "called with frames active (a native method is running on this thread)");
        return JNI_ERR;
    }
    detachState(ts, fn);
    return JNI_OK;
}

// Runs as a Windows thread begins to end, before the DLL_THREAD_DETACH notifications (in
// which a library may still detach it): it only marks the thread, and the VM looks at it once
// the thread has ended, the next time its lock is taken.
static void WINAPI threadEnds(void* state)
{
    auto* ts = static_cast<ThreadState*>(state);
    if (!ts || !g_vm) return;
    // This runs without the VM lock, hence the interlocked writes. The flag is set before the
    // counter, so whoever sees the counter raised also finds the thread marked.
    InterlockedExchange(&ts->ended, 1);
    InterlockedIncrement(&g_vm->threadsEnded);
}

// The thread has run its DLL_THREAD_DETACH notifications and is gone.
static bool hasEnded(const ThreadState* ts)
{
    // The zero timeout only asks and does not block, because this runs with the VM lock held and
    // the ending thread may need that lock.
    return !ts->handle || WaitForSingleObject(ts->handle, 0) != WAIT_TIMEOUT;
}

static void handleEndedThreads()
{
    Vm& v = vm();
    // Reset before the scan. A thread that begins to end during the loop raises the counter again
    // and is found at the next Lock; a reset after the loop would lose it.
    InterlockedExchange(&v.threadsEnded, 0);
    for (ThreadState* ts : v.threads) {
        if (!ts->ended || ts->endHandled) continue;
        if (!hasEnded(ts)) {
            InterlockedIncrement(&v.threadsEnded);   // still ending: looked at again later
            continue;
        }
        // Set before anything is reported, so that each ended state is handled once. Detached and
        // Java threads get this far too, which closes their handles.
        ts->endHandled = true;
        CloseHandle(ts->handle);
        ts->handle = nullptr;
        if (ts->detached || ts->javaThread) continue;   // the test's own threads may simply end
        std::string who = "thread \"" + ts->name + "\" (" + std::to_string(ts->tid) + ")";
        report(who + ": ended while still attached (" +
               (ts->daemon ? "AttachCurrentThreadAsDaemon" : "AttachCurrentThread") + " without DetachCurrentThread)");
        detachState(ts, ("the end of " + who).c_str());
        // detachState has just set detached. This flag lets attachInfo still answer that the
        // thread never detached by itself.
        ts->endedAttached = true;
    }
}

static jint JNICALL GetEnv(JavaVM* jvm, void** penv, jint version)
{
    Lock l;
    if (!ourVm(jvm, "GetEnv")) return JNI_ERR;
    if (!penv) { misuse("GetEnv", "null JNIEnv** argument"); return JNI_ERR; }
    ThreadState* ts = currentThread();
    // Being attached is checked before the version, so a detached thread gets JNI_EDETACHED
    // whatever version it asks for.
    if (!ts) { *penv = nullptr; return JNI_EDETACHED; }
    if (version != JNI_VERSION_1_1 && !attachVersion(version)) { *penv = nullptr; return JNI_EVERSION; }
    *penv = ts->env();
    return JNI_OK;
}

const JNIInvokeInterface_* invokeTable()
{
    // The order of the entries is fixed by the JNI specification: three reserved slots, then the
    // five functions. The table is static because every JavaVM user keeps reading through this
    // pointer.
    static JNIInvokeInterface_ t = {
        nullptr, nullptr, nullptr,
        DestroyJavaVM, AttachCurrentThread, DetachCurrentThread, GetEnv, AttachCurrentThreadAsDaemon,
    };
    return &t;
}

} // namespace impl

// ---------------------------------------------------------------------------------------
// Public API

using namespace impl;

JavaVM* vm() { return &impl::vm().javaVm; }

JNIEnv* env() { return javaThread()->env(); }

bool isAttached() { Lock l; return currentThread() != nullptr; }

std::vector<std::string> misuses() { Lock l; return impl::vm().misuse; }

std::vector<std::string> takeMisuses()
{
    Lock l;
    std::vector<std::string> r;
    r.swap(impl::vm().misuse);
    return r;
}

bool takeMisuse(const std::string& fragment)
{
    Lock l;
    auto& m = impl::vm().misuse;
    for (auto it = m.begin(); it != m.end(); ++it)
        if (it->find(fragment) != std::string::npos) { m.erase(it); return true; }
    return false;
}

void clearMisuses() { Lock l; impl::vm().misuse.clear(); }

// Threads that are ending run their DLL_THREAD_DETACH notifications to the end first (a
// library may detach them there), so that the case sees how they ended. Waited for outside
// the VM lock, which such a notification may take.
static void waitForEndingThreads()
{
    std::vector<HANDLE> ending;
    {
        Lock l;
        for (ThreadState* ts : impl::vm().threads) {
            HANDLE copy = nullptr;
            // The calling thread is left out, as waiting for itself would never return. The
            // handles are duplicated because handleEndedThreads may close the original while this
            // thread waits without the lock.
            if (ts->ended && !ts->endHandled && ts->handle && ts->tid != GetCurrentThreadId() &&
                DuplicateHandle(GetCurrentProcess(), ts->handle, GetCurrentProcess(), &copy, SYNCHRONIZE, FALSE, 0))
                ending.push_back(copy);
        }
    }
    for (HANDLE h : ending) {
        WaitForSingleObject(h, INFINITE);
        CloseHandle(h);
    }
}

std::string endOfCaseReport()
{
    waitForEndingThreads();
    // Taken after the wait on purpose: as the outermost Lock it handles the threads that have just
    // ended, and their reports are then in the text built below.
    Lock l;
    Vm& v = impl::vm();
    if (ThreadState* ts = currentThread()) {
        if (ts->pending) {
            report("exception left pending: " + throwableText(ts->pending) + " (take it with tjvm::takeException())");
            ts->pending = nullptr;
        }
        endCaseLocals(ts);
        ts->mustCheck = nullptr;
        ts->abortRequested = false;
    }
    // Global and weak global references: a case ends with no more than it began with (those a
    // library's JNI_OnLoad made are the library's, and stay).
    int globals = v.globals - v.libraryGlobals, weaks = v.weaks - v.libraryWeaks;
    // With 5 globals, 2 of them the library's, 3 count. If the case began with 1 and keeps 1, then
    // 3 - 1 = 2 is more than 1 and is reported.
    if (globals - v.caseGlobals > v.keptGlobals)
        report("end of case: " + std::to_string(globals - v.caseGlobals) + " global reference(s) more than at its start (" +
               liveGlobalsOfCase(RefKind::Global) + "): a leak; DeleteGlobalRef them, or say the case keeps them with tjvm::keepRefs");
    if (weaks - v.caseWeaks > v.keptWeaks)
        report("end of case: " + std::to_string(weaks - v.caseWeaks) + " weak global reference(s) more than at its start (" +
               liveGlobalsOfCase(RefKind::Weak) + "): a leak; DeleteWeakGlobalRef them, or say the case keeps them with tjvm::keepRefs");
    // The present count becomes the next case's starting point, so a leaked reference is reported
    // in one case and not in all that follow.
    v.caseGlobals = globals;
    v.caseWeaks = weaks;
    v.keptGlobals = v.keptWeaks = 0;
    // Moved on only after the leak texts are made, since liveGlobalsOfCase picks references by the
    // current number.
    ++v.caseNo;
    v.options = Options();
    v.allocations = 0;
    v.failAllocationAt = -1;
    v.allocationFailedIn = nullptr;
    std::string text;
    for (auto& m : v.misuse) text += (text.empty() ? "JNI misuse: " : "\n      JNI misuse: ") + m;
    v.misuse.clear();
    return text;
}

int allocationCount()
{
    Lock l;
    return impl::vm().allocations;
}

void failAllocation(int n)
{
    Lock l;
    Vm& v = impl::vm();
    // The plan is stored as an absolute count. With 7 allocations so far, n = 0 stores 7 and n = 2
    // stores 9; a negative n cancels the plan.
    v.failAllocationAt = n < 0 ? -1 : v.allocations + n;
    v.allocationFailedIn = nullptr;
}

bool allocationFailed()
{
    Lock l;
    return impl::vm().allocationFailedIn != nullptr;
}

std::string failedAllocation()
{
    Lock l;
    const char* fn = impl::vm().allocationFailedIn;
    return fn ? fn : "";
}

void keepRefs(int globals, int weaks)
{
    Lock l;
    // Calls add up within a case: keepRefs(1) made twice allows two more. endOfCaseReport sets
    // both back to 0.
    impl::vm().keptGlobals += globals;
    impl::vm().keptWeaks += weaks;
}

int globalRefsTo(jobject obj)
{
    // Attaches the thread if need be, because refProblem compares a local reference's owner with
    // the calling thread's state.
    ThreadState* ts = javaThread();
    Lock l;
    Vm& v = impl::vm();
    std::string p = obj ? refProblem(ts, obj) : "null reference";
    if (!p.empty()) { misuse("tjvm::globalRefsTo", p); return 0; }
    Object* o = deref(obj);
    int n = 0;
    for (uint32_t i = 1; i < v.refTotal; ++i) {
        Ref& r = refAt(i);
        if (r.kind == RefKind::Global && r.state == RefState::Live && r.obj == o) ++n;
    }
    return n;
}

AttachInfo attachInfo(DWORD threadId)
{
    Lock l;
    AttachInfo info;
    auto& threads = impl::vm().threads;
    // Newest first, so that a thread that attached again, or a reused id, gives its latest state.
    // An unknown id leaves the defaults, with how as None.
    for (auto it = threads.rbegin(); it != threads.rend(); ++it) {
        ThreadState* ts = *it;
        if (ts->tid != threadId) continue;
        info.how = ts->javaThread ? Attach::JavaThread : ts->daemon ? Attach::AttachCurrentThreadAsDaemon : Attach::AttachCurrentThread;
        info.name = ts->name;
        info.version = ts->version;
        info.detached = ts->detached && !ts->endedAttached;
        info.ended = ts->ended != 0;
        break;
    }
    return info;
}

int localRefCount() { Lock l; ThreadState* ts = currentThread(); return ts ? liveLocals(ts) : 0; }
int globalRefCount() { Lock l; return impl::vm().globals; }
int weakRefCount() { Lock l; return impl::vm().weaks; }
int pinCount() { Lock l; ThreadState* ts = currentThread(); return ts ? pinsOf(ts) : 0; }
Options& options() { return impl::vm().options; }

// Every case of a test program that links the test JVM fails on the misuse it caused.
static const bool g_hooked = [] {
    // Creates the VM during static initialisation. The unguarded null test in vm() relies on that
    // having happened before other threads call it.
    impl::vm();
    tst::addAfterEach([] { return endOfCaseReport(); });
    return true;
}();

} // namespace tjvm
