// The test JVM: a small Java virtual machine stand-in that our Windows test programs link, so
// that the JNI libraries can be loaded and called the way a 32-bit HotSpot would do it.
//
//  - Every JNIEnv function and the invocation interface (JavaVM) work over a small object
//    model: the built-in java.lang classes, the classes of the class path (the contract classes
//    of java/ and the fixtures of tests/java/, read from the class files the build compiles, on
//    first use), and test-only classes declared with ClassDef.
//  - References are handles checked on every use; pins are copies at the end of pages of their
//    own (a read or write past the end faults and is reported at once; a guard band before the
//    copy is checked on release); string characters have no terminator after them. Every
//    misuse (what HotSpot's -Xcheck:jni would reject or warn about, and a few things more) is
//    recorded as "Function: what went wrong", the function returns 0/null, and the case fails
//    in the after-each hook unless the test takes the text with takeMisuse().
//  - At the end of each case: no exception pending, no pins, frames or monitors left, and no
//    more global or weak global references than at its start (keepRefs for those kept on
//    purpose; those JNI_OnLoad makes belong to the library).
//  - Library loads a DLL like System.loadLibrary (JNI_OnLoad included) and calls natives by
//    Java class, method name and descriptor through their stdcall-decorated exports.
//
// Threads: the test's threads are "Java threads" (attached on first use, their local
// references live until the end of the case); threads that native code attaches with
// AttachCurrentThread(AsDaemon) keep their local references until DetachCurrentThread, see
// only the boot classes (java/...) through FindClass, and must detach before they end (a
// library's DLL_THREAD_DETACH is still in time). A JNIEnv works on its own thread only, and
// only while that thread is attached.
//
// Class loaders: boot classes have none (getClassLoader() is null), the agent's classes have
// the application loader (ClassLoader.getSystemClassLoader()), ClassDef::loader classes a
// loader of the test's own; Class.forName(name, init, loader) and loader.loadClass(name) find
// what that loader sees (a null loader: boot classes only).
#pragma once
#include <jni.h>
#include <windows.h>

#include <cstddef>
#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace tjvm {

// ---------------------------------------------------------------------------------------
// Values

// An argument for a Java call or a field store. Typed values (made with Z/B/C/S/I/J/F/D/L)
// must match the descriptor exactly; plain C++ numbers take the descriptor's type, and text
// (const char* / std::string, UTF-8) becomes a new java.lang.String for a reference parameter.
struct Arg {
    enum class Kind : char { None, Typed, Integer, Real, Text };
    Kind kind = Kind::None;
    char type = 0;          // JNI letter of a typed value ('L' for references)
    jvalue value{};
    long long integer = 0;
    double real = 0;
    std::string text;
    bool nullText = false;

    Arg() = default;
    Arg(int v) : kind(Kind::Integer), integer(v) {}
    Arg(long v) : kind(Kind::Integer), integer(v) {}
    Arg(long long v) : kind(Kind::Integer), integer(v) {}
    Arg(unsigned v) : kind(Kind::Integer), integer(v) {}
    Arg(unsigned long v) : kind(Kind::Integer), integer(v) {}
    Arg(unsigned long long v) : kind(Kind::Integer), integer(static_cast<long long>(v)) {}
    Arg(float v) : kind(Kind::Real), real(v) {}
    Arg(double v) : kind(Kind::Real), real(v) {}
    Arg(bool v) : kind(Kind::Typed), type('Z') { value.z = v ? JNI_TRUE : JNI_FALSE; }
    Arg(jobject v) : kind(Kind::Typed), type('L') { value.l = v; }
    Arg(std::nullptr_t) : kind(Kind::Typed), type('L') { value.l = nullptr; }
    Arg(const char* utf8) : kind(Kind::Text), text(utf8 ? utf8 : ""), nullText(utf8 == nullptr) {}
    Arg(const std::string& utf8) : kind(Kind::Text), text(utf8) {}
    Arg(const void*) = delete;   // a stray pointer would otherwise become a boolean

    // The raw value (meaningful for typed values: callbacks return tjvm::I(5) and so on).
    operator jvalue() const { return value; }
};

inline Arg typed(char t, jvalue v) { Arg a; a.kind = Arg::Kind::Typed; a.type = t; a.value = v; return a; }
inline Arg Z(bool v) { jvalue j{}; j.z = v ? JNI_TRUE : JNI_FALSE; return typed('Z', j); }
inline Arg B(jbyte v) { jvalue j{}; j.b = v; return typed('B', j); }
inline Arg C(jchar v) { jvalue j{}; j.c = v; return typed('C', j); }
inline Arg S(jshort v) { jvalue j{}; j.s = v; return typed('S', j); }
inline Arg I(jint v) { jvalue j{}; j.i = v; return typed('I', j); }
inline Arg J(jlong v) { jvalue j{}; j.j = v; return typed('J', j); }
inline Arg F(jfloat v) { jvalue j{}; j.f = v; return typed('F', j); }
inline Arg D(jdouble v) { jvalue j{}; j.d = v; return typed('D', j); }
inline Arg L(jobject v) { jvalue j{}; j.l = v; return typed('L', j); }
inline jvalue V() { return jvalue{}; }   // the result of a void method

// ---------------------------------------------------------------------------------------
// The virtual machine and the current thread

JavaVM* vm();
// The current thread's environment; a thread not yet attached is attached as a Java thread.
JNIEnv* env();
bool isAttached();   // the current thread has an environment (without attaching it)

// ---------------------------------------------------------------------------------------
// Classes

// A Java method implemented in C++. `self` is the object (instance methods, constructors) or
// the class (static methods); `args` holds the arguments as the descriptor lists them. The
// references are local references valid during the call. A callback throws a Java exception
// with env->Throw/ThrowNew and returns; it returns objects as local or global references.
using Body = std::function<jvalue(JNIEnv* env, jobject self, const jvalue* args)>;

// ---- The class path
// Classes of java/ (the contract) and tests/java/ (fixtures) load from the class files the
// build compiles, by name, on first use: FindClass, tjvm::findClass, a descriptor, a native's
// call. Their fields, natives, methods and static final constants are the class file's; a
// native that looks up a member its Java class does not declare is misuse, and so is a call of
// a native the class does not declare. Straight-line Java code (constructors that store their
// arguments, getters) runs as compiled; static initialisers do not run (static fields other
// than constants start as 0 or null); other methods need a body from the test:
//   tjvm::ClassDef("com/corvane/apps/patch/service/installer/Win32Installer")
//       .staticMethod("logMessage", "(Ljava/lang/String;)V", [](JNIEnv*, jobject, const jvalue* a) {
//           g_log.push_back(tjvm::utf8(a[0].l)); return tjvm::V(); })
//       .define();
std::string classPath();   // the directory of the class files
// For tests of an agent whose classes differ from the class path (what a library does when
// its Java class is missing or older), before the class's first use: hideClass makes the class
// unknown (FindClass raises NoClassDefFoundError) until unhideClass; loadClassWithout loads it
// without the named fields and methods. Look-ups that fail on such a class are no misuse.
void hideClass(const char* name);
void unhideClass(const char* name);
bool loadClassWithout(const char* name, const std::vector<std::string>& memberNames);

// Declares a test-only class (name in JNI form: "com/corvane/test/Foo", nested classes
// "Outer$Inner"), one that no Java class of the agent has: a fixture of the test's own,
// under a test package. For a class of the class path ClassDef gives bodies only: to methods
// and constructors that its class file declares (a static logMessage the native calls back).
//   tjvm::ClassDef("com/corvane/test/Probe")
//       .field("count", "I").staticField("LIMIT", "I", 10)
//       .constructor("(I)V", [](JNIEnv* e, jobject self, const jvalue* a) {
//           tjvm::set(self, "count", tjvm::I(a[0].i)); return tjvm::V(); })
//       .method("twice", "()I", [](JNIEnv*, jobject self, const jvalue*) {
//           return tjvm::I(2 * tjvm::get(self, "count").i); })
//       .define();
// A class without constructors gets the default "()V". A constructor without a body calls
// the superclass constructor of the same descriptor (or "()V"), as exception classes need.
// Defining the same class again with the same members reuses it (new bodies replace the old
// ones, static values stay); other members are a misuse. Natives of a test-only class need
// no declaration: the binding declares them on first call.
class ClassDef {
public:
    explicit ClassDef(std::string name, std::string super = "java/lang/Object");
    ClassDef& asInterface();                 // an interface (its methods: abstract or default)
    ClassDef& asAbstract();                  // AllocObject/NewObject give InstantiationException
    ClassDef& implements(std::string interfaceName);
    ClassDef& field(std::string name, std::string sig);
    ClassDef& staticField(std::string name, std::string sig, Arg initial = Arg());
    ClassDef& constructor(std::string sig, Body body = nullptr);
    ClassDef& method(std::string name, std::string sig, Body body);   // null body: abstract
    ClassDef& staticMethod(std::string name, std::string sig, Body body);
    ClassDef& nativeMethod(std::string name, std::string sig);        // bound like the JVM binds
    ClassDef& staticNativeMethod(std::string name, std::string sig);
    // Defined by a class loader of the test's own of that name (a child of the agent's
    // loader), as a plug-in's classes are: FindClass never finds the class, Class.forName
    // with that loader (its getClassLoader()) does.
    ClassDef& loader(std::string loaderName);
    jclass define();   // declares the class; a local reference to it (null on misuse)
    jclass extend();   // adds the members to an existing class (built-in ones too)

    struct Member {
        enum class Kind { Field, StaticField, Constructor, Method, StaticMethod, Native, StaticNative };
        Kind kind;
        std::string name, sig;
        Body body;
        Arg initial;
    };
private:
    std::string name_, super_, loader_;
    std::vector<std::string> interfaces_;
    bool interface_ = false, abstract_ = false;
    std::vector<Member> members_;
};

jclass findClass(const char* name);          // local reference; null (and a misuse) if unknown (loads from the class path)
// The native methods a class declares (for a class of the class path: its class file's), in
// the order of declaration; empty (and a misuse) for an unknown class.
struct NativeMethod {
    std::string name, sig;
    bool isStatic;
};
std::vector<NativeMethod> nativeMethods(const char* cls);
std::string className(jobject obj);          // "java/lang/String", "[I"; "" for null
bool isInstance(jobject obj, const char* cls);

// ---------------------------------------------------------------------------------------
// Objects, strings, arrays (references returned are local references of the current frame)

template <class... A> jobject newObject(const char* cls, const char* ctorSig, A&&... args);
jobject newObjectArgs(const char* cls, const char* ctorSig, const std::vector<Arg>& args);
jobject allocObject(const char* cls);        // no constructor runs (AllocObject)

jstring str(const char* utf8);               // standard UTF-8 (4-byte forms become surrogates)
jstring str(const std::string& utf8);
jstring str(const std::u16string& utf16);
std::string utf8(jobject s);                 // standard UTF-8; "" for null
std::u16string utf16(jobject s);

jbooleanArray newBooleanArray(const std::vector<jboolean>& v);
jbyteArray newByteArray(const std::vector<jbyte>& v);
jbyteArray newByteArray(const std::string& bytes);
jcharArray newCharArray(const std::vector<jchar>& v);
jshortArray newShortArray(const std::vector<jshort>& v);
jintArray newIntArray(const std::vector<jint>& v);
jlongArray newLongArray(const std::vector<jlong>& v);
jfloatArray newFloatArray(const std::vector<jfloat>& v);
jdoubleArray newDoubleArray(const std::vector<jdouble>& v);
// elementClass: "java/lang/String", "[I" (gives int[][]) ...
jobjectArray newObjectArray(const char* elementClass, const std::vector<jobject>& elements);
jobjectArray newStringArray(const std::vector<std::string>& utf8);
// Contents of an array; T is the element type (jint for int[], jobject for object arrays).
template <class T> std::vector<T> elements(jobject array);
template <> std::vector<jobject> elements<jobject>(jobject array);
std::vector<std::string> strings(jobject array);   // String[] as UTF-8 ("" for null elements)
jsize arrayLength(jobject array);

// Boxed values: box(tjvm::I(5)) is an Integer, box(tjvm::Z(true)) a Boolean, ...
jobject box(const Arg& typedValue);
jvalue unbox(jobject boxed);                 // the `value` field of a box

// Fields by name (the first one found from the object's class upwards). Setting converts the
// value to the field's type as for call arguments.
jvalue get(jobject obj, const char* field);
void set(jobject obj, const char* field, const Arg& value);
jvalue getStatic(const char* cls, const char* field);
void setStatic(const char* cls, const char* field, const Arg& value);
std::string getString(jobject obj, const char* field);   // a String field as UTF-8

// Java methods (callbacks, built-in methods, natives) called from the test as Java would.
template <class... A> jvalue callJava(jobject obj, const char* name, const char* sig, A&&... args);
template <class... A> jvalue callJavaStatic(const char* cls, const char* name, const char* sig, A&&... args);
jvalue callJavaArgs(jobject obj, const char* name, const char* sig, const std::vector<Arg>& args);
jvalue callJavaStaticArgs(const char* cls, const char* name, const char* sig, const std::vector<Arg>& args);
std::string toString(jobject obj);           // obj.toString() as UTF-8; "null" for null

// ---------------------------------------------------------------------------------------
// Exceptions (of the current thread)

struct Thrown {
    jthrowable object = nullptr;   // local reference; null when nothing was pending
    std::string className;         // "java/io/IOException"
    std::string message;           // getMessage() as UTF-8 ("" when null)
    bool hasMessage = false;
    explicit operator bool() const { return object != nullptr; }
    bool is(const char* cls) const;   // instance of cls (subclasses count)
};
// Takes the pending exception (then it is no misuse that a native left it).
Thrown takeException();
bool exceptionPending();
// Texts that ExceptionDescribe printed (to stderr as well); taken and cleared.
std::vector<std::string> takeDescribed();

// ---------------------------------------------------------------------------------------
// Misuse and bookkeeping

std::vector<std::string> misuses();          // recorded and not yet taken
std::vector<std::string> takeMisuses();      // all of them, cleared
// Removes the first recorded misuse that contains `fragment`; false when there is none.
bool takeMisuse(const std::string& fragment);
void clearMisuses();
// The end-of-case checks now (what the after-each hook does): exception still pending, pins
// and critical sections still held, local frames still pushed, monitors still entered on the
// current thread, plus all misuses recorded; returns the report ("" when clean) and clears it.
// The thread's local references of the case become stale.
std::string endOfCaseReport();

int localRefCount();     // live local references of the current thread (all its frames)
int globalRefCount();    // live global references of the VM
int weakRefCount();      // live weak global references of the VM
int pinCount();          // pins (Get*Chars, Get*ArrayElements, *Critical) the current thread holds
int globalRefsTo(jobject obj);   // live global references to that object (a class a library keeps)

// This case means to end with that many more global (weak global) references than it began
// with: a cache a library fills on first use, a reference kept for a later case. Without it
// the end-of-case check reports them as a leak.
void keepRefs(int globals, int weaks = 0);

// How a thread is, or last was, attached: the test's own threads are Java threads; native
// code attaches with AttachCurrentThread or AttachCurrentThreadAsDaemon.
enum class Attach { None, JavaThread, AttachCurrentThread, AttachCurrentThreadAsDaemon };
struct AttachInfo {
    Attach how = Attach::None;   // None: never attached
    std::string name;            // JavaVMAttachArgs.name, or "Thread-<id>"
    jint version = 0;            // JavaVMAttachArgs.version (0: no arguments given)
    bool detached = false;
    bool ended = false;          // the Windows thread has ended
};
// The latest attach of the thread with that id (Windows reuses ids: ask while the case
// knows which thread it means, e.g. from a callback on it).
AttachInfo attachInfo(DWORD threadId = GetCurrentThreadId());

// Out of memory on demand. The JNI calls of natives that allocate in the VM (NewString,
// NewStringUTF, New<Type>Array, NewObjectArray, NewObject*, AllocObject, Get<Type>ArrayElements,
// GetStringChars, GetStringUTFChars, the two Get*Critical, NewGlobalRef, NewWeakGlobalRef,
// NewLocalRef, PushLocalFrame, EnsureLocalCapacity, ToReflectedMethod, ToReflectedField) are
// counted, on every thread, from the start of the case. failAllocation(n) makes the n-th of them
// from now (0: the next) fail as HotSpot fails them when the heap is exhausted: null (JNI_ENOMEM
// for the frame calls) with an OutOfMemoryError pending, except NewGlobalRef, NewWeakGlobalRef
// and NewLocalRef, which give null and raise nothing. -1 plans no failure; each case ends
// with none planned.
int allocationCount();
void failAllocation(int n);
bool allocationFailed();   // the planned failure has happened
std::string failedAllocation();   // the JNI function it happened in ("NewStringUTF"), "" before

// ---------------------------------------------------------------------------------------
// Counting, for benchmarks and call-count checks: what the natives called on this thread ask
// of the VM, and the time they take. Always on, per thread; reset it, make the calls, read it.
// Only natives the VM calls (Library::call..., callRaw..., Call*Method of a native) and the
// JNI functions they call themselves count: the outermost ones (a native or JNI function run
// from a callback inside another counts as part of that one). Times are in ticks of the
// processor's time-stamp counter.
// The metering costs a little itself, partly outside the windows it measures (the call into an
// empty native, each JNI call's entry and return): calibrated on the first jniCounts() outside a
// native, or again with calibrateMeters() (the machine's speed may change), and estimated in
// meterTicks, which belongs to the VM too.
struct JniCounts {
    long long natives = 0;                    // natives called
    unsigned long long nativeTicks = 0;       // inside them, entry to return
    unsigned long long jniTicks = 0;          // of that, inside the JNI functions they called
    unsigned long long meterTicks = 0;        // of the rest, the metering's own (an estimate)
    std::map<std::string, long long> calls;   // JNI function ("GetFieldID") -> calls
    long long callsTo(const char* fn) const;  // 0 when never called
    long long totalCalls() const;
};
JniCounts jniCounts();
void resetJniCounts();
void calibrateMeters();   // outside natives; a few milliseconds
unsigned long long ticks();   // the time-stamp counter now
double ticksPerSecond();      // measured once, against the performance counter

// Of the global references to one class that the code of one module makes and keeps (a
// library's, or the test program's own, such as a library's helpers compiled into a test), one
// is that module's (a look-up cache filled on first use), as those that JNI_OnLoad makes: no
// leak. Any more to the same class count as usual.

// Checks that can be relaxed for one case (they return to true after each case).
struct Options {
    // -Xcheck:jni's "JNI call made without checking exceptions when required to".
    bool uncheckedExceptionCheck = true;
    // More than 16 (+ reserved) live local references in a native frame.
    bool localCapacityCheck = true;
};
Options& options();

// ---------------------------------------------------------------------------------------
// Binding natives

// JNI name mangling: '_' -> "_1", ';' -> "_2", '[' -> "_3", '/' -> "_", other non-alphanumeric
// or non-ASCII characters -> "_0xxxx" (UTF-16 unit, lower-case hex). Input: modified UTF-8.
std::string mangle(const std::string& name);
std::string jniShortName(const std::string& cls, const std::string& method);
std::string jniLongName(const std::string& cls, const std::string& method, const std::string& sig);
int jniArgBytes(const std::string& sig);   // the @N of a native: 8 + 4 or 8 per argument

// Where a native would be bound, found like the 32-bit JVM looks it up: "_Short@N", then
// "_Long@N". Exports found only undecorated ("Short", "Long") or without the underscore
// ("Short@N") are a binding failure here: our libraries must export the decorated name.
struct Binding {
    void* fn = nullptr;
    std::string exportName;   // the export used
    std::string problem;      // why nothing was bound
};

class Library {
public:
    // LoadLibraryA, then JNI_OnLoad ("_JNI_OnLoad@8" or "JNI_OnLoad") if exported, once per
    // module; a load failure or an unsupported version is a misuse. Never unloaded.
    explicit Library(const char* file);
    bool loaded() const { return module_ != nullptr; }
    HMODULE module() const { return module_; }
    const std::string& file() const { return file_; }
    bool hasOnLoad() const { return hasOnLoad_; }
    jint onLoadVersion() const { return onLoadVersion_; }   // 0 without JNI_OnLoad

    Binding bind(const char* cls, const char* name, const char* sig) const;

    // Calls a native: static (the class is declared on demand) or instance (the class of
    // `self` gives the JNI name; callAs names the declaring class, a superclass of self's).
    // Arguments follow the descriptor; an object result is a local reference of the caller's
    // frame. A Java exception the native raises stays pending: take it with takeException();
    // the result is still what the native returned (its failure sentinel), which Java ignores.
    template <class... A> jvalue callStatic(const char* cls, const char* name, const char* sig, A&&... args)
    { return callStaticArgs(cls, name, sig, {Arg(std::forward<A>(args))...}); }
    template <class... A> jvalue call(jobject self, const char* name, const char* sig, A&&... args)
    { return callArgs(nullptr, self, name, sig, {Arg(std::forward<A>(args))...}); }
    template <class... A> jvalue callAs(const char* cls, jobject self, const char* name, const char* sig, A&&... args)
    { return callArgs(cls, self, name, sig, {Arg(std::forward<A>(args))...}); }

    jvalue callStaticArgs(const char* cls, const char* name, const char* sig, const std::vector<Arg>& args);
    jvalue callArgs(const char* cls, jobject self, const char* name, const char* sig, const std::vector<Arg>& args);

private:
    std::string file_;
    HMODULE module_ = nullptr;
    bool hasOnLoad_ = false;
    jint onLoadVersion_ = 0;
};

// Calls a native entry point given by address (a fixture loaded some other way), with the same
// frame, stack and result checks. `cls` is the declaring class of a static native.
template <class... A> jvalue callStaticRaw(void* fn, const char* cls, const char* sig, A&&... args);
template <class... A> jvalue callRaw(void* fn, jobject self, const char* sig, A&&... args);
jvalue callRawArgs(void* fn, const char* cls, jobject self, const char* sig, const std::vector<Arg>& args);

// ---------------------------------------------------------------------------------------
// Template definitions

template <class... A> jobject newObject(const char* cls, const char* ctorSig, A&&... args)
{ return newObjectArgs(cls, ctorSig, {Arg(std::forward<A>(args))...}); }
template <class... A> jvalue callJava(jobject obj, const char* name, const char* sig, A&&... args)
{ return callJavaArgs(obj, name, sig, {Arg(std::forward<A>(args))...}); }
template <class... A> jvalue callJavaStatic(const char* cls, const char* name, const char* sig, A&&... args)
{ return callJavaStaticArgs(cls, name, sig, {Arg(std::forward<A>(args))...}); }
template <class... A> jvalue callStaticRaw(void* fn, const char* cls, const char* sig, A&&... args)
{ return callRawArgs(fn, cls, nullptr, sig, {Arg(std::forward<A>(args))...}); }
template <class... A> jvalue callRaw(void* fn, jobject self, const char* sig, A&&... args)
{ return callRawArgs(fn, nullptr, self, sig, {Arg(std::forward<A>(args))...}); }

} // namespace tjvm
