// Inside the test JVM: object model, threads, references and pins. Tests use testjvm.h.
#pragma once
#include "testjvm.h"

#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace tjvm {
namespace impl {

struct Class;
struct Object;
struct Field;
struct Method;
struct ThreadState;

// A value inside the VM: references are objects, not handles.
union Slot {
    jboolean z; jbyte b; jchar c; jshort s; jint i; jlong j; jfloat f; jdouble d;
    Object* l;
};
inline Slot zero() { Slot s; s.j = 0; return s; }

// ---- descriptors
inline bool isRefType(char t) { return t == 'L' || t == '['; }
// Advances over one field descriptor; false when malformed.
bool skipFieldType(const char*& p);
bool validFieldSig(const std::string& sig);
// "(I[JLjava/lang/String;)V" -> {"I", "[J", "Ljava/lang/String;"}, "V"
bool parseMethodSig(const std::string& sig, std::vector<std::string>& params, std::string& ret);
int elementSize(char t);
const char* primitiveName(char t);   // 'I' -> "int"

// ---- classes
using Intrinsic = std::function<Slot(ThreadState* ts, Object* self, const Slot* args)>;

struct Field {
    Class* owner = nullptr;
    std::string name, sig;
    char type = 0;
    bool isStatic = false;
    size_t slot = 0;          // instance fields: index in Object::fields
    Slot value = zero();      // static fields
};

struct ConstantPool;

struct Method {
    Class* owner = nullptr;
    std::string name, sig;
    std::vector<std::string> params;
    std::string ret;
    bool isStatic = false, isCtor = false, isNative = false;
    bool declaredByBinding = false;   // a native of a test-only class the test did not declare
    Body body;                        // test callback
    Intrinsic intrinsic;              // built-in method
    void* registered = nullptr;       // RegisterNatives
    std::vector<uint8_t> code;        // bytecode from the class file (empty: none)
    uint16_t maxLocals = 0;
    bool runnable = false;            // straight-line bytecode the test JVM runs itself
    char retType() const { return ret[0]; }
    std::string label() const;        // "com/x/Y.m(I)V"
    bool hasCode() const { return body || intrinsic || isNative || !code.empty(); }
};

// Who defined a class: the boot loader (java/..., built in), the agent's loader (the class
// path and the test's own ClassDef classes), or a class loader of the test's own (a child of
// the agent's, by name: ClassDef::loader). Threads attached by native code see boot classes
// only; FindClass never sees those of the test's loaders.
enum class Loader : uint8_t { Boot, App, Test };

struct Class {
    std::string name;                 // "java/lang/String", "[I", "int"
    Class* super = nullptr;
    std::vector<Class*> interfaces;
    bool isInterface = false, isAbstract = false, isFinal = false;
    bool isPrimitive = false;
    Loader loader = Loader::Boot;
    std::string loaderName;           // Loader::Test: which of the test's loaders
    bool fromClassFile = false;       // its shape comes from the class path
    bool altered = false;             // loaded without some members (tjvm::loadClassWithout)
    std::shared_ptr<const ConstantPool> pool;   // for the bytecode of its methods
    char primType = 0;                // primitive classes
    Class* component = nullptr;       // array classes
    Class* arrayClass = nullptr;      // the class of arrays of this class, once made
    std::vector<std::unique_ptr<Field>> fields;
    std::vector<std::unique_ptr<Method>> methods;
    size_t slotCount = 0;             // instance fields including the superclasses'
    Object* mirror = nullptr;         // the java/lang/Class object
    int instances = 0;                // objects of this class or a subclass
    bool isArray() const { return component != nullptr; }
    std::string externalName() const; // "java.lang.String", "[Ljava.lang.String;", "int"
    std::string descriptor() const;   // "Ljava/lang/String;", "[I", "I"
};

// A class loader as Java sees it: the agent's (application) loader, or one of the test's.
struct LoaderInfo {
    Loader kind;
    std::string name;
    Object* object;                   // its java/lang/ClassLoader object
};

struct Monitor {
    CRITICAL_SECTION cs;
    DWORD owner = 0;
    int count = 0;
};

struct Object {
    Class* cls = nullptr;
    std::vector<Slot> fields;
    std::u16string chars;             // java/lang/String
    std::vector<uint8_t> prim;        // primitive arrays
    std::vector<Object*> elems;       // object arrays
    jsize length = 0;                 // arrays
    Class* mirrorOf = nullptr;        // java/lang/Class objects
    const struct LoaderInfo* loaderOf = nullptr;   // java/lang/ClassLoader objects
    void* member = nullptr;           // reflection objects: Method* or Field*
    Monitor* monitor = nullptr;
    jint hash = 0;
};

// ---- references: handles into a table whose entries are never reused, so that a deleted
// or out-of-scope reference is still recognised when a native uses it.
enum class RefKind : uint8_t { Local = 1, Global = 2, Weak = 3 };
enum class RefState : uint8_t { Live, Deleted, FrameEnded, Detached, CaseEnded };
struct Ref {
    Object* obj = nullptr;
    ThreadState* owner = nullptr;     // locals
    uint32_t frame = 0;               // locals: id of the frame
    RefKind kind = RefKind::Local;
    RefState state = RefState::Live;
    bool arg = false;                 // an argument of a native (not counted against capacity)
    bool library = false;             // globals made by JNI_OnLoad: the library's for good
    uint32_t caseNo = 0;              // globals: the case that made it
    HMODULE classOf = nullptr;        // a class that module's code keeps (Vm::keptClasses)
};

enum class FrameKind {
    Java,       // base of a Java thread (the test's code)
    Attach,     // base of a thread attached by native code
    Native,     // a native method's frame
    Callback,   // a Java method implemented by a test callback
    Pushed      // PushLocalFrame
};
struct Frame {
    FrameKind kind = FrameKind::Java;
    uint32_t id = 0;
    std::vector<uint32_t> refs;
    int live = 0;
    int capacity = 0;
    bool warned = false;
    std::string label;                // the native or callback, for messages
    size_t monitorMark = 0;
    const char* savedCheck = nullptr;
};

enum class PinKind { StringChars, StringUTF, StringCritical, ArrayElements, ArrayCritical };
// A pinned copy sits at the very end of committed pages of its own: an inaccessible page comes
// right after it and one before the pages, and the bytes between the first committed byte and
// the copy are a guard band checked on release.
struct Pin {
    PinKind kind;
    const char* getter;               // "GetIntArrayElements"
    Object* target;
    uint8_t* region;                  // the whole reservation
    uint8_t* regionEnd;
    uint8_t* committed;               // first committed byte: the front guard band starts here
    uint8_t* data;                    // the copy the native gets; it ends with the committed pages
    size_t bytes;                     // data bytes (UTF-8 chars: including their terminator)
    ThreadState* ts;
    size_t depth;                     // frames of the thread when pinned
    char elem;                        // array element type
    bool faulted;                     // an access outside the copy was reported already
};
constexpr size_t kGuard = 32;         // the least front guard band
constexpr uint8_t kGuardByte = 0xAB;

struct EnvBlock {
    JNIEnv env;
    uint32_t magic;
    ThreadState* ts;
};
constexpr uint32_t kEnvMagic = 0x4A564D54;

// What the natives called on a thread cost (tjvm::jniCounts); kept by the thread itself.
struct Meters {
    int nativeDepth = 0;              // natives running on the thread (nested ones too)
    int jniDepth = 0;                 // JNI functions running for them
    long long natives = 0;            // outermost natives called
    uint64_t nativeTicks = 0;         // inside them
    uint64_t jniTicks = 0;            // of that, inside the JNI functions they called
    std::unordered_map<const char*, long long> calls;   // by function name (literals)
};

struct ThreadState {
    EnvBlock block;
    DWORD tid = 0;
    HANDLE handle = nullptr;          // SYNCHRONIZE access: signalled once the thread has ended
    bool javaThread = false;          // a test thread, not attached by native code
    bool daemon = false;              // attached with AttachCurrentThreadAsDaemon
    jint version = 0;                 // asked for at the attach (0: none given)
    bool detached = false;
    volatile LONG ended = 0;          // the Windows thread is ending (its fiber-local storage goes)
    bool endHandled = false;          // ... it has ended (DLL_THREAD_DETACH done) and the VM has seen it
    bool endedAttached = false;       // ... without DetachCurrentThread
    bool inOnLoad = false;            // a library's JNI_OnLoad runs on this thread
    std::string name;
    std::vector<Frame> frames;
    Object* pending = nullptr;
    const char* mustCheck = nullptr;  // a Call*Method whose exception was not checked yet
    const char* fn = nullptr;         // the JNI function running
    int criticals = 0;
    std::vector<Object*> monitors;    // entered with MonitorEnter
    bool abortRequested = false;      // a callback ended with REQUIRE
    Meters meters;
    JNIEnv* env() { return &block.env; }
    Frame& top() { return frames.back(); }
    bool inNativeCode() const;
    bool inTestCode() const;          // the test's own code runs (a Java thread's base, a callback)
    // FindClass sees the agent's classes: in a native method (its class's loader), in the
    // test's code; not on a thread that native code attached, outside any native method.
    bool seesAgentClasses() const;
    std::string nativeLabel() const;  // the innermost native or callback running ("" when none)
};

struct LibraryInfo {
    std::string file;
    HMODULE module;
    bool hasOnLoad;
    jint version;
};

struct Vm {
    CRITICAL_SECTION cs;
    DWORD lockOwner = 0;
    int lockDepth = 0;
    JavaVM javaVm;
    DWORD tls = TLS_OUT_OF_INDEXES;   // the thread's ThreadState, until the thread has ended
    DWORD fls = FLS_OUT_OF_INDEXES;   // the same; its callback sees threads end

    std::map<std::string, Class*> classes;
    Class* primitives[128] = {};
    std::set<const Field*> fieldIds;
    std::set<const Method*> methodIds;

    std::vector<Ref*> refChunks;
    uint32_t refTotal = 1;            // index 0 is never handed out
    int globals = 0, weaks = 0;
    int libraryGlobals = 0, libraryWeaks = 0;   // of those, made by JNI_OnLoad
    uint32_t caseNo = 1;              // counts the cases (the end-of-case report)
    int caseGlobals = 0, caseWeaks = 0;         // non-library ones when the case began
    int keptGlobals = 0, keptWeaks = 0;         // tjvm::keepRefs of this case
    // Global references to classes that code of a module (a library, the test program) made and
    // keeps, by module and class (indexes of the live ones): the first of each is that module's
    // own (a look-up cache).
    std::map<std::pair<HMODULE, Object*>, std::vector<uint32_t>> keptClasses;

    // The class path (classfile.cpp)
    std::string classPath;            // directory of the compiled classes
    std::set<std::string> absent;     // names without a class file
    std::set<std::string> hidden;     // tjvm::hideClass

    std::map<std::string, LoaderInfo*> loaders;   // by name; "" is the application loader
    std::map<const void*, Pin> pins;  // by the pointer handed out
    std::vector<std::string> misuse;
    std::vector<std::string> described;
    std::vector<ThreadState*> threads;
    volatile LONG threadsEnded = 0;   // threads that ended since the VM last looked
    std::vector<LibraryInfo> libraries;
    uint32_t nextFrame = 1;
    uint32_t hashState = 0x2545F491;
    Options options;
    // Out of memory on demand (tjvm::failAllocation): allocating JNI calls of natives this
    // case, and the one that fails (-1: none).
    int allocations = 0;
    int failAllocationAt = -1;
    const char* allocationFailedIn = nullptr;   // the JNI function that failed

    // well-known classes and fields
    Class *object = nullptr, *klass = nullptr, *string = nullptr, *throwable = nullptr;
    Class *cloneable = nullptr, *serializable = nullptr, *charSequence = nullptr;
    Field *detailMessage = nullptr, *cause = nullptr;
};
Vm& vm();

// ---- the VM lock: one recursive lock; released around test callbacks, natives and monitor waits
struct Lock { Lock(); ~Lock(); Lock(const Lock&) = delete; Lock& operator=(const Lock&) = delete; };
struct Unlock { int depth; Unlock(); ~Unlock(); Unlock(const Unlock&) = delete; Unlock& operator=(const Unlock&) = delete; };

// ---- meters (meters.cpp): the time-stamp counter, and the two scopes that count
uint64_t now();
// A JNI function: timed and counted when it is the outermost one a running native called.
class JniMeter {
public:
    explicit JniMeter(const char* fn) : fn_(fn), start_(now()) {}
    ~JniMeter();
    JniMeter(const JniMeter&) = delete;
    JniMeter& operator=(const JniMeter&) = delete;
    void attach(ThreadState* ts);     // the calling thread, once the entry checks found it
private:
    const char* fn_;
    uint64_t start_;
    ThreadState* ts_ = nullptr;
    bool outer_ = false;
};
// A native's entry point running (outermost natives are timed).
class NativeMeter {
public:
    explicit NativeMeter(ThreadState* ts);
    ~NativeMeter();
    NativeMeter(const NativeMeter&) = delete;
    NativeMeter& operator=(const NativeMeter&) = delete;
private:
    ThreadState* ts_;
    bool outer_;
    uint64_t start_;
};
HMODULE moduleOf(const void* code);   // the module an address lies in (no loader lock)

// ---- misuse records
void report(const std::string& text);
void misuse(const char* fn, const std::string& what);

// ---- threads
ThreadState* currentThread();            // null when not attached
ThreadState* javaThread();               // attaches the current thread as a Java thread
ThreadState* fromEnv(JNIEnv* env);       // null when not one of ours
void finishApi(ThreadState* ts);         // rethrows a callback's REQUIRE at the test's call
const JNINativeInterface_* jniTable();
const JNIInvokeInterface_* invokeTable();

// ---- frames and references
Frame& pushFrame(ThreadState* ts, FrameKind kind, int capacity, const std::string& label);
// Ends frame `index` (and frames pushed above it): their references become stale; for native
// and callback frames, leftover pushed frames, pins and monitors are reported under `who`.
void endFrame(ThreadState* ts, size_t index, const std::string& who);
jobject newLocal(ThreadState* ts, Object* o, bool arg = false);
// `caller`: the code that asked for a global reference (NewGlobalRef's return address).
jobject newGlobal(ThreadState* ts, Object* o, RefKind kind, const void* caller = nullptr);
Ref* refOf(jobject h);                   // null when h is not a handle of ours
std::string refProblem(ThreadState* ts, jobject h);   // "" when h is usable by ts
Object* deref(jobject h);                // no checks (h must be usable)
void forgetLocal(ThreadState* ts, Ref& r);   // DeleteLocalRef
void forgetGlobal(Ref& r);               // DeleteGlobalRef, DeleteWeakGlobalRef
int liveLocals(ThreadState* ts);
void endCaseLocals(ThreadState* ts);
void popPushedFrame(ThreadState* ts);   // PopLocalFrame

// ---- classes and objects
// By JNI name: arrays made on demand, other classes loaded from the class path on first use;
// null if unknown (or hidden).
Class* loadedClass(const std::string& name);
// The class path (classfile.cpp): the class from its class file; null (problem set when there
// is a file that cannot be used) when there is none.
Class* loadFromClassPath(const std::string& name, std::string& problem, const std::set<std::string>& without = {});
// Runs a method's straight-line bytecode; an exception is left pending on ts.
Slot interpret(ThreadState* ts, Method* m, Object* self, const std::vector<Slot>& args);
Class* classForDescriptor(const std::string& desc);
Class* arrayOf(Class* component);
Class* newClass(const std::string& name, Class* super);
void layout(Class* c);
bool assignable(Class* from, Class* to);
bool fits(Object* o, const std::string& desc);  // null fits every reference type
Field* findField(Class* c, const std::string& name, const std::string& sig, bool isStatic);
Field* fieldByName(Class* c, const std::string& name, bool isStatic);
Method* findMethod(Class* c, const std::string& name, const std::string& sig, bool isStatic);
Method* declaredMethod(Class* c, const std::string& name, const std::string& sig);
Method* resolveVirtual(Class* actual, Method* m);
Field* addField(Class* c, const std::string& name, const std::string& sig, bool isStatic);
Method* addMethod(Class* c, const std::string& name, const std::string& sig, bool isStatic);
bool isThrowable(Class* c);

Object* alloc(Class* c);
Object* newString(const std::u16string& s);
Object* newString(const char* ascii);
Object* newArray(Class* arrayClass, jsize length);
Object* mirror(Class* c);
Class* mirrored(Object* o);               // the class a java/lang/Class object stands for
Monitor* monitorOf(Object* o);
// The loader object of a class (null for boot classes), and one by name ("": the application's).
Object* classLoaderOf(Class* c);
LoaderInfo* loaderNamed(const std::string& name);
// What Class.forName(name, false, loader) finds: boot classes for a null loader, the agent's
// through the application loader, a test loader's own through that loader.
bool visibleThrough(Class* c, Object* loader);

// ---- calls
// Runs a method (callback, built-in, or native through its binding) on `self` (the receiver,
// or the class object for static methods). An exception is left pending on ts.
Slot invoke(ThreadState* ts, Method* m, Object* self, const std::vector<Slot>& args);
Intrinsic superConstructor(Method* ctor);   // a constructor without a body of its own
// Calls a native entry point with a stdcall frame and the native-frame checks.
Slot callNative(ThreadState* ts, void* fn, const std::string& label, const std::vector<std::string>& params,
                const std::string& ret, Object* receiver, const std::vector<Slot>& args);
// Finds the entry point of a native method (registered, then the loaded libraries).
void* bindNative(Method* m, std::string* problem);
// Converts test arguments to values for `params`; "" or the problem.
std::string convertArgs(ThreadState* ts, const std::vector<std::string>& params, const std::vector<Arg>& args,
                        std::vector<Slot>& out);
std::string convertArg(ThreadState* ts, const std::string& type, const Arg& a, Slot& out);
jvalue toJvalue(ThreadState* ts, char type, const Slot& s);   // references become locals of ts

// ---- exceptions
void raise(ThreadState* ts, Class* c, const std::string& message);   // no constructor runs
void raise(ThreadState* ts, const char* cls, const std::string& message);
void raiseNoMessage(ThreadState* ts, const char* cls);
// ThrowNew semantics: runs the class's (Ljava/lang/String;)V or ()V constructor.
void throwNew(ThreadState* ts, Class* c, const char* modifiedUtf8Message);
std::string throwableText(Object* t);    // toString() without running Java code
std::string messageOf(Object* t);

// ---- text
std::u16string fromUtf8(const std::string& s);            // standard UTF-8
std::string toUtf8(const std::u16string& s);
std::string toModifiedUtf8(const std::u16string& s);
std::string toModifiedUtf8(const jchar* s, size_t n);
// Strict decoding; false with the reason and byte offset of the first invalid sequence.
bool decodeModifiedUtf8(const char* s, std::u16string& out, std::string* why);
std::u16string decodeModifiedUtf8Lenient(const char* s);   // bad bytes become U+00xx, as HotSpot
std::string hex(uint32_t v);

// ---- pins (checks.cpp)
void* pin(ThreadState* ts, PinKind kind, const char* getter, Object* target, const void* data, size_t bytes, char elem);
void releaseAllPins(ThreadState* ts, size_t depth, const std::string& who);
int pinsOf(ThreadState* ts);
void watchPinFaults();                   // reports accesses outside a pinned copy as they happen

// ---- the built-in classes (builtins.cpp)
void defineBuiltins();
Object* reflect(Method* m);              // a java/lang/reflect/Method or Constructor
Object* reflect(Field* f);               // a java/lang/reflect/Field
Method* reflectedMethod(Object* o);      // null when o is neither
Field* reflectedField(Object* o);
Object* boxed(char t, const Slot& v);    // Integer for 'I', ...
char boxTypeOf(Object* o);               // 'I' for an Integer, ...; 0 for others
Slot& boxValue(Object* box);             // its `value` field

} // namespace impl
} // namespace tjvm
