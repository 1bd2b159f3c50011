// The JNIEnv function table: every slot, each with the entry checks of Ctx and its own
// argument checks, behaving like HotSpot where a native could tell.
#include "checks.h"

#include "check.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <new>
#include <type_traits>

namespace tjvm {
namespace impl {
namespace {

// A REQUIRE that failed in a callback ends the case once control is back in the test's own
// code; inside a native it waits until the native has returned.
void abortInTestCode(Ctx& c)
{
    // The flag stays set while a native is still running, so unwinding does not cut through its
    // frames. A later check made with the test's code on top picks it up.
    if (c.ts->abortRequested && c.ts->inTestCode()) {
        // Cleared before the throw, so one failed REQUIRE ends the case once.
        c.ts->abortRequested = false;
        throw tst::Abort{};
    }
}

// Runs a JNI function body under the entry checks; no C++ exception leaves it for a native.
template <class R, class F>
R guarded(JNIEnv* env, const char* fn, unsigned flags, F&& body)
{
    // Locals are destroyed in reverse order, so the meter, built first, also stops last, after Ctx
    // has ended its work.
    JniMeter meter(fn);   // first: the VM's time includes its lock and entry checks
    Ctx c(env, fn, flags);
    meter.attach(c.ts);
    // A call that fails the entry checks never reaches its body; the native gets the zero value of
    // R, such as a null reference or JNI_FALSE.
    if (!c.ok) return R();
    try {
        // A void body has no result to hold, hence the two branches. In both, the abort check
        // comes after the body, because a callback run by the body may have set abortRequested.
        if constexpr (std::is_void<R>::value) {
            body(c);
            abortInTestCode(c);
        } else {
            R r = body(c);
            abortInTestCode(c);
            return r;
        }
    } catch (const tst::Abort&) {
        // Listed ahead of catch (...), which would otherwise take the abort for an internal error.
        // abortInTestCode raises it only when the test's own code is the caller, so it does not
        // have to cross a native's frames.
        throw;
    } catch (const std::bad_alloc&) {
        // What a JVM does when the heap cannot hold an object (an array of 2^31 - 1 elements).
        raise(c.ts, "java/lang/OutOfMemoryError", std::string(fn) + ": out of memory");
    } catch (...) {
        // Nothing is rethrown here: the caller may be a native built without C++ unwinding, so the
        // failure becomes a report and a zero result.
        c.bad("internal error of the test JVM (C++ exception)");
    }
    // Reached after a caught exception and at the end of a void body; returning void() is legal in
    // a function that returns void.
    return R();
}

// Messages about objects show the class as Java prints it, with dots, while field and method ID
// messages use the JNI name with slashes.
std::string who(Class* c) { return c->externalName(); }

// The largest capacity PushLocalFrame and EnsureLocalCapacity accept. Both test with >, so 65536
// passes and 65537 raises OutOfMemoryError.
constexpr jint kMaxLocalCapacity = 65536;

// ---------------------------------------------------------------------------------------
// Version, classes

jint JNICALL GetVersion(JNIEnv* env)
{
    // The answer is the same for every thread; the version a thread asked for when it attached
    // plays no part.
    return guarded<jint>(env, "GetVersion", 0, [&](Ctx&) { return JNI_VERSION_1_8; });
}

// Defining a class from bytes is reported as misuse, and the null result comes with no Java
// exception pending.
jclass JNICALL DefineClass(JNIEnv* env, const char*, jobject, const jbyte*, jsize)
{
    return guarded<jclass>(env, "DefineClass", 0, [&](Ctx& c) -> jclass {
        c.bad("not supported by the test JVM (declare classes with tjvm::ClassDef)");
        return nullptr;
    });
}

// The name is checked as text, then looked up with loadedClass, then tested for visibility from
// the calling thread. Bad text is reported as misuse and gives null without an exception; an
// unknown or invisible class raises NoClassDefFoundError, as a native would see it.
jclass JNICALL FindClass(JNIEnv* env, const char* name)
{
    return guarded<jclass>(env, "FindClass", 0, [&](Ctx& c) -> jclass {
        if (!name) { c.bad("null class name"); return nullptr; }
        std::string n(name);
        // -Xcheck:jni aborts on such a name (a path or ANSI text passed on as it is).
        std::u16string decoded;
        // Only the verdict and the reason are used; the decoded text is dropped and the look-up
        // goes on with the original bytes in n.
        std::string why;
        if (!decodeModifiedUtf8(name, decoded, &why)) { c.bad("class name is not valid modified UTF-8: " + why); return nullptr; }
        // A descriptor is recorded as misuse, but the look-up still runs with the name as given.
        // For "Ljava/lang/String;", 18 characters long, substr(1, 16) yields the suggestion
        // "java/lang/String". The size test leaves out "L;", which has no name inside.
        if (n.size() > 2 && n[0] == 'L' && n.back() == ';') {
            misuse(c.fn, "class descriptor \"" + n + "\" given where a class name is needed (\"" +
                         n.substr(1, n.size() - 2) + "\")");
        }
        Class* k = loadedClass(n);
        // A thread that native code attached has no Java caller: the system class loader
        // looks, and it does not see the agent's classes. The test's own loaders are no
        // native's: only Class.forName through them finds their classes.
        if (!k || k->isPrimitive || k->loader == Loader::Test || (k->loader == Loader::App && !c.ts->seesAgentClasses())) {
            raise(c.ts, "java/lang/NoClassDefFoundError", n);
            return nullptr;
        }
        // Natives hold a class as a local reference to its java/lang/Class object. Two calls with
        // the same name give references to the same object, not necessarily equal handles.
        return static_cast<jclass>(c.local(mirror(k)));
    });
}

jmethodID JNICALL FromReflectedMethod(JNIEnv* env, jobject method)
{
    return guarded<jmethodID>(env, "FromReflectedMethod", 0, [&](Ctx& c) -> jmethodID {
        // An ID is simply the address of the Method, so the conversion is to find the Method
        // behind the reflection object and cast it. When there is none the misuse is reported and
        // the ID is null.
        Object* o = c.obj(method, "method");
        if (!c.ok) return nullptr;
        Method* m = reflectedMethod(o);
        if (!m) c.bad("not a java.lang.reflect.Method or Constructor but a " + who(o->cls));
        return reinterpret_cast<jmethodID>(m);
    });
}

jfieldID JNICALL FromReflectedField(JNIEnv* env, jobject field)
{
    return guarded<jfieldID>(env, "FromReflectedField", 0, [&](Ctx& c) -> jfieldID {
        Object* o = c.obj(field, "field");
        if (!c.ok) return nullptr;
        // Fields work like methods here: the ID is the address of the Field that the reflection
        // object stands for.
        Field* f = reflectedField(o);
        if (!f) c.bad("not a java.lang.reflect.Field but a " + who(o->cls));
        return reinterpret_cast<jfieldID>(f);
    });
}

jobject JNICALL ToReflectedMethod(JNIEnv* env, jclass cls, jmethodID mid, jboolean isStatic)
{
    return guarded<jobject>(env, "ToReflectedMethod", 0, [&](Ctx& c) -> jobject {
        // Called for its check alone: a bad class handle clears c.ok, which is tested below
        // together with the result of c.method.
        c.cls(cls);
        Method* m = c.method(mid);
        if (!c.ok) return nullptr;
        // Comparing with JNI_FALSE turns isStatic into a bool first, so a nonzero value other than
        // 1 still counts as true.
        if (m->isStatic != (isStatic != JNI_FALSE)) {
            c.bad("isStatic does not match the method " + m->label());
            return nullptr;
        }
        // Asked after the argument checks and right before the allocation, so that a call rejected
        // earlier is not taken for one of the allocating calls that tjvm::failAllocation picks
        // from. The other creating functions keep the same order.
        if (outOfMemory(c)) return nullptr;
        return c.local(reflect(m));
    });
}

jclass JNICALL GetSuperclass(JNIEnv* env, jclass sub)
{
    return guarded<jclass>(env, "GetSuperclass", 0, [&](Ctx& c) -> jclass {
        Class* k = c.cls(sub);
        // JNI defines the result as null for an interface, even where the model gives the
        // interface a superclass. A class without a superclass, such as java/lang/Object, gives
        // null as well.
        if (!c.ok || k->isInterface || k->isPrimitive || !k->super) return nullptr;
        return static_cast<jclass>(c.local(mirror(k->super)));
    });
}

jboolean JNICALL IsAssignableFrom(JNIEnv* env, jclass sub, jclass sup)
{
    return guarded<jboolean>(env, "IsAssignableFrom", 0, [&](Ctx& c) -> jboolean {
        Class* a = c.cls(sub, "first class");
        Class* b = c.cls(sup, "second class");
        if (!c.ok) return JNI_FALSE;
        // The first class is the source and the second the target: String to Object is true,
        // Object to String false.
        return assignable(a, b) ? JNI_TRUE : JNI_FALSE;
    });
}

jobject JNICALL ToReflectedField(JNIEnv* env, jclass cls, jfieldID fid, jboolean isStatic)
{
    return guarded<jobject>(env, "ToReflectedField", 0, [&](Ctx& c) -> jobject {
        c.cls(cls);
        if (!c.ok) return nullptr;
        auto* f = reinterpret_cast<Field*>(fid);
        // The pointer comes from a native and may be garbage, so it must be found in the set of
        // known IDs before f is dereferenced on the next line.
        if (!vm().fieldIds.count(f)) { c.bad("invalid field ID"); return nullptr; }
        if (f->isStatic != (isStatic != JNI_FALSE)) { c.bad("isStatic does not match the field " + f->name); return nullptr; }
        if (outOfMemory(c)) return nullptr;
        return c.local(reflect(f));
    });
}

// ---------------------------------------------------------------------------------------
// Exceptions

jint JNICALL Throw(JNIEnv* env, jthrowable obj)
{
    return guarded<jint>(env, "Throw", 0, [&](Ctx& c) -> jint {
        // The thread keeps the Object itself as its pending exception, not the handle, so the
        // exception outlives the local reference it was thrown through.
        Object* o = c.obj(obj, "throwable");
        if (!c.ok) return JNI_ERR;
        // A wrong class is the native's mistake, reported as misuse with JNI_ERR, and leaves no
        // Java exception behind.
        if (!isThrowable(o->cls)) { c.bad("not a java.lang.Throwable but a " + who(o->cls)); return JNI_ERR; }
        c.ts->pending = o;
        return JNI_OK;
    });
}

jint JNICALL ThrowNew(JNIEnv* env, jclass clazz, const char* msg)
{
    return guarded<jint>(env, "ThrowNew", 0, [&](Ctx& c) -> jint {
        Class* k = c.cls(clazz);
        if (!c.ok) return JNI_ERR;
        if (!isThrowable(k)) { c.bad(who(k) + " is not a subclass of java.lang.Throwable"); return JNI_ERR; }
        // An abstract exception class cannot be made, so InstantiationException becomes the
        // pending exception in its place. The result is still JNI_OK, since an exception is now
        // pending.
        if (k->isAbstract) {
            raise(c.ts, "java/lang/InstantiationException", who(k));
            return JNI_OK;
        }
        // throwNew runs a Java constructor, so code of the test may run inside this call.
        throwNew(c.ts, k, msg);
        return JNI_OK;
    });
}

jthrowable JNICALL ExceptionOccurred(JNIEnv* env)
{
    // Looking does not clear: the exception stays pending until ExceptionClear or
    // ExceptionDescribe. With nothing pending, c.local is handed null and is relied on to give a
    // null reference. kClearsCheck makes this count as the check that ThreadState::mustCheck asks
    // for after a Call*Method.
    return guarded<jthrowable>(env, "ExceptionOccurred", kExceptionOk | kClearsCheck, [&](Ctx& c) {
        return static_cast<jthrowable>(c.local(c.ts->pending));
    });
}

void JNICALL ExceptionDescribe(JNIEnv* env)
{
    // Not a check for exceptions: -Xcheck:jni still reports the next call after a Call*Method.
    guarded<void>(env, "ExceptionDescribe", kExceptionOk, [&](Ctx& c) {
        // With nothing pending, neither stderr nor the described list is touched.
        if (!c.ts->pending) return;
        // What printStackTrace shows first; the exception is cleared, as HotSpot does.
        std::string text = throwableText(c.ts->pending);
        std::fprintf(stderr, "%s\n", text.c_str());
        // Kept as well as printed, so that the text can be looked at after the native has
        // returned.
        vm().described.push_back(text);
        c.ts->pending = nullptr;
    });
}

void JNICALL ExceptionClear(JNIEnv* env)
{
    guarded<void>(env, "ExceptionClear", kExceptionOk | kClearsCheck, [&](Ctx& c) { c.ts->pending = nullptr; });
}

void JNICALL FatalError(JNIEnv* env, const char* msg)
{
    // Control comes back to the native after the report, which a real JVM does not do; code behind
    // a FatalError call therefore still runs here.
    guarded<void>(env, "FatalError", kExceptionOk, [&](Ctx& c) {
        c.bad(std::string("called: \"") + (msg ? msg : "") + "\" (the JVM would abort the process here)");
    });
}

// ---------------------------------------------------------------------------------------
// References

jint JNICALL PushLocalFrame(JNIEnv* env, jint capacity)
{
    // Allowed with an exception pending, as JNI has it, so a native can open and close frames
    // while cleaning up. A negative capacity is misuse; one above kMaxLocalCapacity is a Java
    // error. In both cases no frame is pushed, so the native must not pop one.
    return guarded<jint>(env, "PushLocalFrame", kExceptionOk, [&](Ctx& c) -> jint {
        if (capacity < 0) { c.bad("negative capacity " + std::to_string(capacity)); return JNI_ERR; }
        if (capacity > kMaxLocalCapacity) {
            raise(c.ts, "java/lang/OutOfMemoryError", "PushLocalFrame: capacity " + std::to_string(capacity));
            return JNI_ERR;
        }
        if (outOfMemory(c)) return JNI_ENOMEM;
        // 16 more references than asked for are allowed before the frame counts as over capacity:
        // PushLocalFrame(10) gives a frame of capacity 26. The label names the frame in messages.
        pushFrame(c.ts, FrameKind::Pushed, capacity + 16, "a PushLocalFrame(" + std::to_string(capacity) + ") frame");
        return JNI_OK;
    });
}

jobject JNICALL PopLocalFrame(JNIEnv* env, jobject result)
{
    return guarded<jobject>(env, "PopLocalFrame", kExceptionOk, [&](Ctx& c) -> jobject {
        // The frame on top must come from PushLocalFrame. Without this test a surplus pop would
        // end the frame of the native itself and make its arguments stale.
        if (c.ts->top().kind != FrameKind::Pushed) { c.bad("no PushLocalFrame frame to pop"); return nullptr; }
        // The order matters: result is usually a local reference of the frame about to end, so the
        // object is fetched while the handle is live. After the pop, c.local makes a new reference
        // in the frame below. A null result just pops.
        Object* o = c.objOrNull(result, "result");
        popPushedFrame(c.ts);
        return c.local(o);
    });
}

jobject JNICALL NewGlobalRef(JNIEnv* env, jobject obj)
{
    // Read here, in the function the native calls, because inside the lambda the return address
    // would lie in this module. newGlobal uses it to tell which module keeps a reference to a
    // class (see Vm::keptClasses).
    const void* caller = __builtin_return_address(0);
    return guarded<jobject>(env, "NewGlobalRef", 0, [&](Ctx& c) -> jobject {
        Object* o = c.objOrNull(obj, "reference");
        if (!c.ok || outOfMemory(c, false)) return nullptr;   // HotSpot raises nothing here
        // A new table entry is made on each successful call, so two global references to one
        // object have to be deleted separately.
        return newGlobal(c.ts, o, RefKind::Global, caller);
    });
}

// The common part of DeleteGlobalRef and DeleteWeakGlobalRef; kind is what the calling function
// may delete. Null is ignored. The tests go from the handle, to its kind, to its state, so the
// message names the first thing that is wrong.
void deleteGlobal(Ctx& c, jobject ref, RefKind kind)
{
    if (!ref) return;
    Ref* r = refOf(ref);
    if (!r) { c.bad(refProblem(c.ts, ref)); return; }
    // The kind is tested before the state, so a handle of the wrong kind is described as such even
    // if it is stale too. The message names the function that fits the kind found.
    if (r->kind != kind) {
        c.bad(r->kind == RefKind::Local ? "a local reference given (use DeleteLocalRef)"
              : r->kind == RefKind::Global ? "a global reference given (use DeleteGlobalRef)"
                                           : "a weak global reference given (use DeleteWeakGlobalRef)");
        return;
    }
    // Table entries are not reused, so the entry of a reference deleted earlier is still there
    // with its state, and a second delete is recognised instead of hitting a newer reference.
    if (r->state != RefState::Live) { c.bad(refProblem(c.ts, ref) + " (deleted twice?)"); return; }
    forgetGlobal(*r);
}

void JNICALL DeleteGlobalRef(JNIEnv* env, jobject ref)
{
    guarded<void>(env, "DeleteGlobalRef", kExceptionOk, [&](Ctx& c) { deleteGlobal(c, ref, RefKind::Global); });
}

void JNICALL DeleteLocalRef(JNIEnv* env, jobject ref)
{
    guarded<void>(env, "DeleteLocalRef", kExceptionOk, [&](Ctx& c) {
        if (!ref) return;
        Ref* r = refOf(ref);
        // This has to come before refProblem, which finds nothing wrong with a live global
        // reference; forgetLocal would then be run on an entry that is not a local.
        if (r && r->kind != RefKind::Local) {
            c.bad(r->kind == RefKind::Global ? "a global reference given (use DeleteGlobalRef)"
                                             : "a weak global reference given (use DeleteWeakGlobalRef)");
            return;
        }
        // refProblem also covers a handle that is not in the table, so an empty answer means that
        // r is not null and can be dereferenced below.
        std::string p = refProblem(c.ts, ref);
        if (!p.empty()) { c.bad(p); return; }
        forgetLocal(c.ts, *r);
    });
}

jboolean JNICALL IsSameObject(JNIEnv* env, jobject a, jobject b)
{
    return guarded<jboolean>(env, "IsSameObject", 0, [&](Ctx& c) -> jboolean {
        // Both handles are resolved to objects and the objects compared, since different handles
        // may stand for one object. Two nulls are the same; a null and an object are not. If
        // either handle is bad the answer is JNI_FALSE, even when both resolve alike.
        Object* x = c.objOrNull(a, "first reference");
        Object* y = c.objOrNull(b, "second reference");
        return c.ok && x == y ? JNI_TRUE : JNI_FALSE;
    });
}

jobject JNICALL NewLocalRef(JNIEnv* env, jobject ref)
{
    return guarded<jobject>(env, "NewLocalRef", 0, [&](Ctx& c) -> jobject {
        // The source may be a local, global or weak reference; the new local belongs to the frame
        // now on top. A null source gives null. As in NewGlobalRef, an allocation made to fail
        // returns null without raising an exception.
        Object* o = c.objOrNull(ref, "reference");
        if (!c.ok || outOfMemory(c, false)) return nullptr;
        return c.local(o);
    });
}

jint JNICALL EnsureLocalCapacity(JNIEnv* env, jint capacity)
{
    return guarded<jint>(env, "EnsureLocalCapacity", 0, [&](Ctx& c) -> jint {
        if (capacity < 0) { c.bad("negative capacity " + std::to_string(capacity)); return JNI_ERR; }
        if (capacity > kMaxLocalCapacity) {
            raise(c.ts, "java/lang/OutOfMemoryError", "EnsureLocalCapacity: capacity " + std::to_string(capacity));
            return JNI_ERR;
        }
        if (outOfMemory(c)) return JNI_ENOMEM;
        // As -Xcheck:jni plans it: what is live now, the reserve asked for, and 16 more.
        Frame& f = c.ts->top();
        // With 5 live references and 20 asked for, the capacity becomes 5 + 20 + 16 = 41. It is
        // set, not raised, so a later call with a small number can lower it. Frames of the test's
        // own code, Java and Callback, keep the capacity they have.
        if (f.kind != FrameKind::Java && f.kind != FrameKind::Callback) f.capacity = f.live + capacity + 16;
        return JNI_OK;
    });
}

// ---------------------------------------------------------------------------------------
// Objects and calls

struct ArgSource {
    // The ... and V functions set ap and leave a null; the A functions do the opposite. ap is a
    // pointer, so that readArgs advances the caller's own list instead of a copy. Both are null
    // when a native passes a null jvalue array.
    va_list* ap;
    const jvalue* a;
};

// Reads one value per declared parameter, in order, and turns handles into objects, as Slot holds
// Object pointers. The types come from the method's signature, since a va_list carries none. False
// means that the problem was reported and that out must not be used.
bool readArgs(Ctx& c, Method* m, ArgSource src, std::vector<Slot>& out)
{
    // Slots start as zero because writing a small member such as z or s leaves the other bytes of
    // the union as they were.
    out.assign(m->params.size(), zero());
    // A null array is fine for a method without parameters. Every other call needs one, or
    // src.a[i] below would read through null.
    if (!src.ap && !src.a && !m->params.empty()) return c.bad("null jvalue array for the arguments of " + m->label());
    for (size_t i = 0; i < m->params.size(); ++i) {
        // The first character of a descriptor is enough to choose the member: "I" gives 'I',
        // "Ljava/lang/String;" gives 'L' and "[J" gives '['.
        char t = m->params[i][0];
        Slot& s = out[i];
        jobject ref = nullptr;
        if (src.ap) {
            switch (t) {
            // C passes boolean, byte, char and short through ... as int, and float as double.
            // va_arg must name the promoted type, and the cast then narrows the value again.
            case 'Z': s.z = static_cast<jboolean>(va_arg(*src.ap, int)); break;
            case 'B': s.b = static_cast<jbyte>(va_arg(*src.ap, int)); break;
            case 'C': s.c = static_cast<jchar>(va_arg(*src.ap, int)); break;
            case 'S': s.s = static_cast<jshort>(va_arg(*src.ap, int)); break;
            case 'I': s.i = va_arg(*src.ap, jint); break;
            case 'J': s.j = va_arg(*src.ap, jlong); break;
            case 'F': s.f = static_cast<jfloat>(va_arg(*src.ap, double)); break;
            case 'D': s.d = va_arg(*src.ap, double); break;
            // Covers 'L' and '[' alike. The handle is read now and checked after the switch, so
            // that both argument sources share one check.
            default: ref = va_arg(*src.ap, jobject); break;
            }
        } else {
            // A jvalue array has no promotions: the member named by the type holds the value as it
            // is.
            const jvalue& v = src.a[i];
            switch (t) {
            case 'Z': s.z = v.z; break;
            case 'B': s.b = v.b; break;
            case 'C': s.c = v.c; break;
            case 'S': s.s = v.s; break;
            case 'I': s.i = v.i; break;
            case 'J': s.j = v.j; break;
            case 'F': s.f = v.f; break;
            case 'D': s.d = v.d; break;
            default: ref = v.l; break;
            }
        }
        if (isRefType(t)) {
            // Messages count arguments from 1, while i counts from 0: a wrong first argument is
            // reported as "argument 1".
            std::string what = "argument " + std::to_string(i + 1);
            Object* o = c.objOrNull(ref, what.c_str());
            if (!c.ok) return false;
            // Null fits every reference type, so o is not null where the message reads o->cls.
            if (!fits(o, m->params[i]))
                return c.bad(what + " of " + m->label() + " is a " + who(o->cls) + ", not a " + m->params[i]);
            s.l = o;
        }
    }
    return true;
}

// Virtual picks the method by the class of the object. Nonvirtual and Static run the very method
// the ID names.
enum class CallKind { Virtual, Nonvirtual, Static };

// Behind all the Call functions: checks the handles, then that ID, kind of call, return type and
// class agree, reads the arguments, runs the method and converts the result. rt is the letter of
// the function called, with 'L' for references and 'V' for void. A failed check gives a zero
// jvalue, and the method does not run.
jvalue doCall(Ctx& c, CallKind kind, jobject obj, jclass clazz, jmethodID mid, char rt, ArgSource src)
{
    jvalue r{};
    // Static calls have no receiver and virtual calls no class, so self or k is null for those
    // kinds; the tests below look at the kind before using either.
    Object* self = kind == CallKind::Static ? nullptr : c.obj(obj, "object");
    Class* k = kind == CallKind::Virtual ? nullptr : c.cls(clazz);
    Method* m = c.method(mid);
    if (!c.ok) return r;
    std::string which = m->label();
    // Both mismatches are caught before the arguments are read, as the receiver and the class are
    // interpreted according to the kind of call.
    if (kind == CallKind::Static && !m->isStatic) { c.bad("instance method ID (" + which + ") used for a static call"); return r; }
    if (kind != CallKind::Static && m->isStatic) { c.bad("static method ID (" + which + ") used for an instance call"); return r; }
    // Arrays are returned through CallObjectMethod too, so '[' is folded into 'L': a method
    // returning "[I" matches rt 'L', while one returning "I" does not.
    char mr = isRefType(m->retType()) ? 'L' : m->retType();
    if (mr != rt) {
        c.bad("method " + which + " returns " + (m->ret == "V" ? std::string("void") : m->ret) + ", not " +
              (rt == 'V' ? std::string("void") : typeName(rt)));
        return r;
    }
    // The class given may be a subclass of the one that declares the method, since methods are
    // inherited; an unrelated class is refused.
    if (kind != CallKind::Virtual && !assignable(k, m->owner)) {
        c.bad("method ID of class " + m->owner->name + " used with class " + k->name);
        return r;
    }
    // For a virtual call the object must be an instance of the declaring class. For a nonvirtual
    // one it must be an instance of the class given, which the test above has already tied to the
    // declaring class.
    if (kind != CallKind::Static && !assignable(self->cls, kind == CallKind::Virtual ? m->owner : k)) {
        c.bad("method ID of class " + (kind == CallKind::Virtual ? m->owner->name : k->name) +
              " used on an object of class " + self->cls->name);
        return r;
    }
    std::vector<Slot> args;
    // Read once the ID is known to suit the call: with the wrong method, the parameter types would
    // make va_arg walk the list wrongly.
    if (!readArgs(c, m, src, args)) return r;
    // An override in the class of the object, or in a class between, takes the place of m. The
    // arguments were read by m's signature and are passed on unchanged.
    Method* target = kind == CallKind::Virtual ? resolveVirtual(self->cls, m) : m;
    // A static method gets a class object in place of a receiver, that of the declaring class and
    // not of the subclass the native may have named.
    Slot s = invoke(c.ts, target, kind == CallKind::Static ? mirror(m->owner) : self, args);
    // Set whether or not an exception was thrown, because the native cannot know without looking.
    // It is set after invoke, so that calls made by the method itself do not overwrite it. The
    // test's own code is not held to this rule.
    if (c.ts->inNativeCode()) c.ts->mustCheck = c.fn;
    // With an exception pending the native gets zero or null, and no local reference is made for a
    // result it must not use.
    if (c.ts->pending) return r;
    return toJvalue(c.ts, m->retType(), s);
}

// Shared by NewObject, NewObjectV and NewObjectA: the checks come first, then the arguments, then
// the allocation, then the constructor on the new object.
jobject newObject(Ctx& c, jclass clazz, jmethodID mid, ArgSource src)
{
    Class* k = c.cls(clazz);
    Method* m = c.method(mid);
    if (!c.ok) return nullptr;
    if (!m->isCtor) { c.bad("method ID " + m->label() + " is not a constructor"); return nullptr; }
    // Constructors are not inherited, so the owner must be exactly this class; a subclass is not
    // enough here, unlike in doCall.
    if (m->owner != k) { c.bad("constructor of " + m->owner->name + " used to make a " + k->name); return nullptr; }
    std::vector<Slot> args;
    if (!readArgs(c, m, src, args)) return nullptr;
    // Only the VM makes java/lang/Class objects, as their mirrorOf must point to a class; a native
    // asking for one gets the same exception as for an abstract class.
    if (k->isAbstract || k == vm().klass) {
        raise(c.ts, "java/lang/InstantiationException", who(k));
        return nullptr;
    }
    if (outOfMemory(c)) return nullptr;
    Object* o = alloc(k);
    // The constructor runs as named, with no virtual look-up. It fills in o, so its own result is
    // ignored.
    invoke(c.ts, m, o, args);
    if (c.ts->inNativeCode()) c.ts->mustCheck = c.fn;
    // When the constructor throws, the half-made object is given up and the exception stays
    // pending for the native.
    return c.ts->pending ? nullptr : c.local(o);
}

jobject JNICALL AllocObject(JNIEnv* env, jclass clazz)
{
    return guarded<jobject>(env, "AllocObject", 0, [&](Ctx& c) -> jobject {
        Class* k = c.cls(clazz);
        if (!c.ok) return nullptr;
        // Primitive classes are refused here explicitly, since no constructor ID stands between
        // the caller and alloc.
        if (k->isAbstract || k->isPrimitive || k == vm().klass) {
            raise(c.ts, "java/lang/InstantiationException", who(k));
            return nullptr;
        }
        if (outOfMemory(c)) return nullptr;
        // No constructor runs, so the object reaches the native as alloc leaves it.
        return c.local(alloc(k));
    });
}

jobject JNICALL NewObject(JNIEnv* env, jclass clazz, jmethodID mid, ...)
{
    // A lambda cannot be variadic, so the list is opened here and captured by reference. The
    // result is kept in r so that va_end comes after the body has read the arguments.
    va_list ap;
    va_start(ap, mid);
    jobject r = guarded<jobject>(env, "NewObject", 0, [&](Ctx& c) { return newObject(c, clazz, mid, ArgSource{&ap, nullptr}); });
    va_end(ap);
    return r;
}

jobject JNICALL NewObjectV(JNIEnv* env, jclass clazz, jmethodID mid, va_list ap)
{
    // The caller owns this list and ends it. The function merely passes on the address of its own
    // parameter.
    return guarded<jobject>(env, "NewObjectV", 0, [&](Ctx& c) { return newObject(c, clazz, mid, ArgSource{&ap, nullptr}); });
}

jobject JNICALL NewObjectA(JNIEnv* env, jclass clazz, jmethodID mid, const jvalue* args)
{
    // A null args is accepted when the constructor takes no parameters; readArgs reports it
    // otherwise.
    return guarded<jobject>(env, "NewObjectA", 0, [&](Ctx& c) { return newObject(c, clazz, mid, ArgSource{nullptr, args}); });
}

jclass JNICALL GetObjectClass(JNIEnv* env, jobject obj)
{
    return guarded<jclass>(env, "GetObjectClass", 0, [&](Ctx& c) -> jclass {
        Object* o = c.obj(obj, "object");
        // This is the class the object was made with, whatever type the native or a field declares
        // for it.
        return c.ok ? static_cast<jclass>(c.local(mirror(o->cls))) : nullptr;
    });
}

jboolean JNICALL IsInstanceOf(JNIEnv* env, jobject obj, jclass clazz)
{
    return guarded<jboolean>(env, "IsInstanceOf", 0, [&](Ctx& c) -> jboolean {
        Class* k = c.cls(clazz);
        Object* o = c.objOrNull(obj, "object");
        if (!c.ok) return JNI_FALSE;
        // JNI lets null be cast to any class, so a null object gives JNI_TRUE, unlike instanceof
        // in Java. The test of o also keeps o->cls from being read through null.
        return !o || assignable(o->cls, k) ? JNI_TRUE : JNI_FALSE;
    });
}

// A look-up that fails on a class of the class path: the native and its Java class disagree.
// (Test-only classes and classes a test loaded without members may lack what is looked up.)
void notDeclared(Ctx& c, Class* k, const char* what, const char* name, const char* sig)
{
    if (k->fromClassFile && !k->altered)
        misuse(c.fn, "the Java class " + k->externalName() + " declares no " + what + " " + name + " " + sig +
                     " (the native and java/ disagree)");
}

// Both method look-ups end here. A null name or signature is misuse. A method that is missing, or
// whose static flag differs from the one asked for, raises NoSuchMethodError with the bare name as
// its message. Constructors are found under the name "<init>".
jmethodID lookupMethod(Ctx& c, jclass clazz, const char* name, const char* sig, bool isStatic)
{
    Class* k = c.cls(clazz);
    if (!c.ok) return nullptr;
    if (!name || !sig) { c.bad(name ? "null signature" : "null method name"); return nullptr; }
    Method* m = findMethod(k, name, sig, isStatic);
    if (!m || m->isStatic != isStatic) {
        // The record in the misuse list comes on top of the Java exception, so a mismatch with the
        // class files shows even if the native swallows the error. The nested choice only selects
        // the wording.
        notDeclared(c, k, isStatic ? "static method" : std::strcmp(name, "<init>") == 0 ? "constructor" : "method", name, sig);
        raise(c.ts, "java/lang/NoSuchMethodError", name);
        return nullptr;
    }
    // The ID is the Method's address and holds no reference to the class, so it is not tied to a
    // frame or a thread.
    return reinterpret_cast<jmethodID>(m);
}

jmethodID JNICALL GetMethodID(JNIEnv* env, jclass clazz, const char* name, const char* sig)
{
    return guarded<jmethodID>(env, "GetMethodID", 0, [&](Ctx& c) { return lookupMethod(c, clazz, name, sig, false); });
}

jmethodID JNICALL GetStaticMethodID(JNIEnv* env, jclass clazz, const char* name, const char* sig)
{
    return guarded<jmethodID>(env, "GetStaticMethodID", 0, [&](Ctx& c) { return lookupMethod(c, clazz, name, sig, true); });
}

// The counterpart of lookupMethod for fields, with the same order of checks, and NoSuchFieldError
// when nothing is found.
jfieldID lookupField(Ctx& c, jclass clazz, const char* name, const char* sig, bool isStatic)
{
    Class* k = c.cls(clazz);
    if (!c.ok) return nullptr;
    if (!name || !sig) { c.bad(name ? "null signature" : "null field name"); return nullptr; }
    Field* f = findField(k, name, sig, isStatic);
    if (!f) {
        notDeclared(c, k, isStatic ? "static field" : "field", name, sig);
        raise(c.ts, "java/lang/NoSuchFieldError", name);
        return nullptr;
    }
    return reinterpret_cast<jfieldID>(f);
}

jfieldID JNICALL GetFieldID(JNIEnv* env, jclass clazz, const char* name, const char* sig)
{
    return guarded<jfieldID>(env, "GetFieldID", 0, [&](Ctx& c) { return lookupField(c, clazz, name, sig, false); });
}

jfieldID JNICALL GetStaticFieldID(JNIEnv* env, jclass clazz, const char* name, const char* sig)
{
    return guarded<jfieldID>(env, "GetStaticFieldID", 0, [&](Ctx& c) { return lookupField(c, clazz, name, sig, true); });
}

// Call<Type>Method, CallNonvirtual<Type>Method, CallStatic<Type>Method in their ..., V and A forms.
#define TJVM_CALLS(Name, CType, Letter, Member)                                                                  \
    CType JNICALL Call##Name##Method(JNIEnv* env, jobject obj, jmethodID mid, ...)                              \
    {                                                                                                         \
        va_list ap;                                                                                           \
        va_start(ap, mid);                                                                                    \
        CType r = guarded<CType>(env, "Call" #Name "Method", 0, [&](Ctx& c) {                                  \
            return static_cast<CType>(doCall(c, CallKind::Virtual, obj, nullptr, mid, Letter, {&ap, nullptr}).Member); }); \
        va_end(ap);                                                                                           \
        return r;                                                                                             \
    }                                                                                                         \
    CType JNICALL Call##Name##MethodV(JNIEnv* env, jobject obj, jmethodID mid, va_list ap)                     \
    {                                                                                                         \
        return guarded<CType>(env, "Call" #Name "MethodV", 0, [&](Ctx& c) {                                    \
            return static_cast<CType>(doCall(c, CallKind::Virtual, obj, nullptr, mid, Letter, {&ap, nullptr}).Member); }); \
    }                                                                                                         \
    CType JNICALL Call##Name##MethodA(JNIEnv* env, jobject obj, jmethodID mid, const jvalue* a)                \
    {                                                                                                         \
        return guarded<CType>(env, "Call" #Name "MethodA", 0, [&](Ctx& c) {                                    \
            return static_cast<CType>(doCall(c, CallKind::Virtual, obj, nullptr, mid, Letter, {nullptr, a}).Member); }); \
    }                                                                                                         \
    CType JNICALL CallNonvirtual##Name##Method(JNIEnv* env, jobject obj, jclass cls, jmethodID mid, ...)       \
    {                                                                                                         \
        va_list ap;                                                                                           \
        va_start(ap, mid);                                                                                    \
        CType r = guarded<CType>(env, "CallNonvirtual" #Name "Method", 0, [&](Ctx& c) {                        \
            return static_cast<CType>(doCall(c, CallKind::Nonvirtual, obj, cls, mid, Letter, {&ap, nullptr}).Member); }); \
        va_end(ap);                                                                                           \
        return r;                                                                                             \
    }                                                                                                         \
    CType JNICALL CallNonvirtual##Name##MethodV(JNIEnv* env, jobject obj, jclass cls, jmethodID mid, va_list ap) \
    {                                                                                                         \
        return guarded<CType>(env, "CallNonvirtual" #Name "MethodV", 0, [&](Ctx& c) {                          \
            return static_cast<CType>(doCall(c, CallKind::Nonvirtual, obj, cls, mid, Letter, {&ap, nullptr}).Member); }); \
    }                                                                                                         \
    CType JNICALL CallNonvirtual##Name##MethodA(JNIEnv* env, jobject obj, jclass cls, jmethodID mid, const jvalue* a) \
    {                                                                                                         \
        return guarded<CType>(env, "CallNonvirtual" #Name "MethodA", 0, [&](Ctx& c) {                          \
            return static_cast<CType>(doCall(c, CallKind::Nonvirtual, obj, cls, mid, Letter, {nullptr, a}).Member); }); \
    }                                                                                                         \
    CType JNICALL CallStatic##Name##Method(JNIEnv* env, jclass cls, jmethodID mid, ...)                        \
    {                                                                                                         \
        va_list ap;                                                                                           \
        va_start(ap, mid);                                                                                    \
        CType r = guarded<CType>(env, "CallStatic" #Name "Method", 0, [&](Ctx& c) {                            \
            return static_cast<CType>(doCall(c, CallKind::Static, nullptr, cls, mid, Letter, {&ap, nullptr}).Member); }); \
        va_end(ap);                                                                                           \
        return r;                                                                                             \
    }                                                                                                         \
    CType JNICALL CallStatic##Name##MethodV(JNIEnv* env, jclass cls, jmethodID mid, va_list ap)                \
    {                                                                                                         \
        return guarded<CType>(env, "CallStatic" #Name "MethodV", 0, [&](Ctx& c) {                              \
            return static_cast<CType>(doCall(c, CallKind::Static, nullptr, cls, mid, Letter, {&ap, nullptr}).Member); }); \
    }                                                                                                         \
    CType JNICALL CallStatic##Name##MethodA(JNIEnv* env, jclass cls, jmethodID mid, const jvalue* a)           \
    {                                                                                                         \
        return guarded<CType>(env, "CallStatic" #Name "MethodA", 0, [&](Ctx& c) {                              \
            return static_cast<CType>(doCall(c, CallKind::Static, nullptr, cls, mid, Letter, {nullptr, a}).Member); }); \
    }

// The void functions need their own macro, since a void result can be neither kept in r nor cast
// from a jvalue member. The nine forms match those of TJVM_CALLS, and the jvalue from doCall is
// dropped.
#define TJVM_VOID_CALLS()                                                                                     \
    void JNICALL CallVoidMethod(JNIEnv* env, jobject obj, jmethodID mid, ...)                                 \
    {                                                                                                         \
        va_list ap;                                                                                           \
        va_start(ap, mid);                                                                                    \
        guarded<void>(env, "CallVoidMethod", 0, [&](Ctx& c) { doCall(c, CallKind::Virtual, obj, nullptr, mid, 'V', {&ap, nullptr}); }); \
        va_end(ap);                                                                                           \
    }                                                                                                         \
    void JNICALL CallVoidMethodV(JNIEnv* env, jobject obj, jmethodID mid, va_list ap)                        \
    {                                                                                                         \
        guarded<void>(env, "CallVoidMethodV", 0, [&](Ctx& c) { doCall(c, CallKind::Virtual, obj, nullptr, mid, 'V', {&ap, nullptr}); }); \
    }                                                                                                         \
    void JNICALL CallVoidMethodA(JNIEnv* env, jobject obj, jmethodID mid, const jvalue* a)                   \
    {                                                                                                         \
        guarded<void>(env, "CallVoidMethodA", 0, [&](Ctx& c) { doCall(c, CallKind::Virtual, obj, nullptr, mid, 'V', {nullptr, a}); }); \
    }                                                                                                         \
    void JNICALL CallNonvirtualVoidMethod(JNIEnv* env, jobject obj, jclass cls, jmethodID mid, ...)          \
    {                                                                                                         \
        va_list ap;                                                                                           \
        va_start(ap, mid);                                                                                    \
        guarded<void>(env, "CallNonvirtualVoidMethod", 0, [&](Ctx& c) { doCall(c, CallKind::Nonvirtual, obj, cls, mid, 'V', {&ap, nullptr}); }); \
        va_end(ap);                                                                                           \
    }                                                                                                         \
    void JNICALL CallNonvirtualVoidMethodV(JNIEnv* env, jobject obj, jclass cls, jmethodID mid, va_list ap)  \
    {                                                                                                         \
        guarded<void>(env, "CallNonvirtualVoidMethodV", 0, [&](Ctx& c) { doCall(c, CallKind::Nonvirtual, obj, cls, mid, 'V', {&ap, nullptr}); }); \
    }                                                                                                         \
    void JNICALL CallNonvirtualVoidMethodA(JNIEnv* env, jobject obj, jclass cls, jmethodID mid, const jvalue* a) \
    {                                                                                                         \
        guarded<void>(env, "CallNonvirtualVoidMethodA", 0, [&](Ctx& c) { doCall(c, CallKind::Nonvirtual, obj, cls, mid, 'V', {nullptr, a}); }); \
    }                                                                                                         \
    void JNICALL CallStaticVoidMethod(JNIEnv* env, jclass cls, jmethodID mid, ...)                            \
    {                                                                                                         \
        va_list ap;                                                                                           \
        va_start(ap, mid);                                                                                    \
        guarded<void>(env, "CallStaticVoidMethod", 0, [&](Ctx& c) { doCall(c, CallKind::Static, nullptr, cls, mid, 'V', {&ap, nullptr}); }); \
        va_end(ap);                                                                                           \
    }                                                                                                         \
    void JNICALL CallStaticVoidMethodV(JNIEnv* env, jclass cls, jmethodID mid, va_list ap)                   \
    {                                                                                                         \
        guarded<void>(env, "CallStaticVoidMethodV", 0, [&](Ctx& c) { doCall(c, CallKind::Static, nullptr, cls, mid, 'V', {&ap, nullptr}); }); \
    }                                                                                                         \
    void JNICALL CallStaticVoidMethodA(JNIEnv* env, jclass cls, jmethodID mid, const jvalue* a)              \
    {                                                                                                         \
        guarded<void>(env, "CallStaticVoidMethodA", 0, [&](Ctx& c) { doCall(c, CallKind::Static, nullptr, cls, mid, 'V', {nullptr, a}); }); \
    }

// One row per primitive type: the word in the JNI function names, the C type, the descriptor
// letter, and the member that jvalue and Slot share. X(Int, jint, 'I', i) thus drives
// CallIntMethod, GetIntField and NewIntArray. The letter and member must agree, or values would be
// read from the wrong part of the union.
#define TJVM_PRIMITIVES(X)                  \
    X(Boolean, jboolean, 'Z', z)            \
    X(Byte, jbyte, 'B', b)                  \
    X(Char, jchar, 'C', c)                  \
    X(Short, jshort, 'S', s)                \
    X(Int, jint, 'I', i)                    \
    X(Long, jlong, 'J', j)                  \
    X(Float, jfloat, 'F', f)                \
    X(Double, jdouble, 'D', d)

// Nine functions come from each of the eight primitive rows, 72 in all; Object and void add nine
// each, which makes 90.
TJVM_PRIMITIVES(TJVM_CALLS)
TJVM_CALLS(Object, jobject, 'L', l)
TJVM_VOID_CALLS()

// ---------------------------------------------------------------------------------------
// Fields

Field* instanceField(Ctx& c, Object*& o, jobject obj, jfieldID fid, char accessor)
{
    // o is handed back through the reference because the caller needs both the object and the
    // field. The field's check covers its ID, that it is not static, and that its type suits the
    // accessor's letter.
    o = c.obj(obj, "object");
    Field* f = c.field(fid, false, accessor);
    if (!c.ok) return nullptr;
    // The slot is an index into the fields of the owner's layout. On an object of an unrelated
    // class it could name another field or lie past the end of Object::fields.
    if (!assignable(o->cls, f->owner)) {
        c.bad("field ID of class " + f->owner->name + " used on an object of class " + o->cls->name);
        return nullptr;
    }
    return f;
}

// Null means that the problem was already reported, so callers just skip the access.
Field* staticField(Ctx& c, jclass cls, jfieldID fid, char accessor)
{
    Class* k = c.cls(cls);
    Field* f = c.field(fid, true, accessor);
    if (!c.ok) return nullptr;
    // A static field may be named through a subclass of its owner, so k need not be the owner
    // itself.
    if (!assignable(k, f->owner)) {
        c.bad("static field ID of class " + f->owner->name + " used with class " + k->name);
        return nullptr;
    }
    return f;
}

Slot getField(Ctx& c, jobject obj, jfieldID fid, char t)
{
    Object* o = nullptr;
    Field* f = instanceField(c, o, obj, fid, t);
    // Slots are numbered over the whole chain of superclasses, so an inherited field is reached
    // with the same index in a subclass object. On failure the zero Slot reads as 0, false or null
    // through the member chosen.
    return f ? o->fields[f->slot] : zero();
}

void setField(Ctx& c, jobject obj, jfieldID fid, char t, Slot v)
{
    Object* o = nullptr;
    // The whole Slot is stored, which is why callers build it from zero() and then set a single
    // member.
    if (Field* f = instanceField(c, o, obj, fid, t)) o->fields[f->slot] = v;
}

Slot getStatic(Ctx& c, jclass cls, jfieldID fid, char t)
{
    Field* f = staticField(c, cls, fid, t);
    // The value of a static field lives in the Field itself, so access through a subclass and
    // through the owner reach the same value.
    return f ? f->value : zero();
}

void setStatic(Ctx& c, jclass cls, jfieldID fid, char t, Slot v)
{
    if (Field* f = staticField(c, cls, fid, t)) f->value = v;
}

// The four accessors of one primitive type. The letter passed down lets c.field reject, for
// example, GetIntField on a long field, whose value would otherwise be read through the wrong
// member.
#define TJVM_FIELDS(Name, CType, Letter, Member)                                                              \
    CType JNICALL Get##Name##Field(JNIEnv* env, jobject obj, jfieldID fid)                                    \
    {                                                                                                         \
        return guarded<CType>(env, "Get" #Name "Field", 0, [&](Ctx& c) { return getField(c, obj, fid, Letter).Member; }); \
    }                                                                                                         \
    void JNICALL Set##Name##Field(JNIEnv* env, jobject obj, jfieldID fid, CType v)                            \
    {                                                                                                         \
        guarded<void>(env, "Set" #Name "Field", 0, [&](Ctx& c) { Slot s = zero(); s.Member = v; setField(c, obj, fid, Letter, s); }); \
    }                                                                                                         \
    CType JNICALL GetStatic##Name##Field(JNIEnv* env, jclass cls, jfieldID fid)                               \
    {                                                                                                         \
        return guarded<CType>(env, "GetStatic" #Name "Field", 0, [&](Ctx& c) { return getStatic(c, cls, fid, Letter).Member; }); \
    }                                                                                                         \
    void JNICALL SetStatic##Name##Field(JNIEnv* env, jclass cls, jfieldID fid, CType v)                       \
    {                                                                                                         \
        guarded<void>(env, "SetStatic" #Name "Field", 0, [&](Ctx& c) { Slot s = zero(); s.Member = v; setStatic(c, cls, fid, Letter, s); }); \
    }

// This makes 32 functions, four for each type. The object accessors are written out below, as they
// must turn handles into objects and back.
TJVM_PRIMITIVES(TJVM_FIELDS)

jobject JNICALL GetObjectField(JNIEnv* env, jobject obj, jfieldID fid)
{
    // The field holds an Object pointer, which c.local turns into a new local reference. Null,
    // from the field or from a failed check, comes back as null.
    return guarded<jobject>(env, "GetObjectField", 0, [&](Ctx& c) { return c.local(getField(c, obj, fid, 'L').l); });
}

// A reference stored into a field must be of the field's type.
bool storable(Ctx& c, Field* f, jobject value, Slot& s)
{
    // A null value is allowed and clears the field. On success s holds the object and not the
    // handle, so the stored value stays good when the native's reference ends.
    Object* v = c.objOrNull(value, "value");
    if (!c.ok) return false;
    if (!fits(v, f->sig)) return c.bad("a " + who(v->cls) + " stored into field " + f->owner->name + "." + f->name + " of type " + f->sig);
    s.l = v;
    return true;
}

void JNICALL SetObjectField(JNIEnv* env, jobject obj, jfieldID fid, jobject value)
{
    guarded<void>(env, "SetObjectField", 0, [&](Ctx& c) {
        Object* o = nullptr;
        Field* f = instanceField(c, o, obj, fid, 'L');
        Slot s = zero();
        // f is tested first because storable reads the type from it. On failure the old value of
        // the field is kept.
        if (f && storable(c, f, value, s)) o->fields[f->slot] = s;
    });
}

jobject JNICALL GetStaticObjectField(JNIEnv* env, jclass cls, jfieldID fid)
{
    return guarded<jobject>(env, "GetStaticObjectField", 0, [&](Ctx& c) { return c.local(getStatic(c, cls, fid, 'L').l); });
}

void JNICALL SetStaticObjectField(JNIEnv* env, jclass cls, jfieldID fid, jobject value)
{
    guarded<void>(env, "SetStaticObjectField", 0, [&](Ctx& c) {
        Field* f = staticField(c, cls, fid, 'L');
        Slot s = zero();
        // As for instance fields, the old value stays unless both the field and the value pass.
        if (f && storable(c, f, value, s)) f->value = s;
    });
}

// ---------------------------------------------------------------------------------------
// Strings

jstring JNICALL NewString(JNIEnv* env, const jchar* unicode, jsize len)
{
    return guarded<jstring>(env, "NewString", 0, [&](Ctx& c) -> jstring {
        if (len < 0) { c.bad("negative length " + std::to_string(len)); return nullptr; }
        // Null characters with length 0 are accepted and make an empty string.
        if (!unicode && len > 0) { c.bad("null characters"); return nullptr; }
        if (outOfMemory(c)) return nullptr;
        // The text is copied by length, so NUL units inside it are kept. The u"" is there because
        // a string must not be built from a null pointer, even for zero units.
        std::u16string s(unicode ? reinterpret_cast<const char16_t*>(unicode) : u"", static_cast<size_t>(len));
        return static_cast<jstring>(c.local(newString(s)));
    });
}

jsize JNICALL GetStringLength(JNIEnv* env, jstring str)
{
    return guarded<jsize>(env, "GetStringLength", 0, [&](Ctx& c) -> jsize {
        Object* s = c.string(str);
        // Counted in UTF-16 units: a character outside the basic plane, stored as a surrogate
        // pair, counts as 2.
        return c.ok ? static_cast<jsize>(s->chars.size()) : 0;
    });
}

// Shared by GetStringChars and GetStringCritical, which differ in the kind recorded for the pin
// and in the getter named in messages. Null means a failed check or an allocation made to fail,
// and then isCopy is left untouched.
const jchar* pinChars(Ctx& c, jstring str, jboolean* isCopy, PinKind kind, const char* getter)
{
    Object* s = c.string(str);
    if (!c.ok || outOfMemory(c)) return nullptr;
    // The native gets a copy of its own from pin, so the answer is JNI_TRUE.
    if (isCopy) *isCopy = JNI_TRUE;
    // No NUL unit after the characters: a JVM need not give one, and reading one faults here.
    return static_cast<const jchar*>(pin(c.ts, kind, getter, s, s->chars.data(), s->chars.size() * 2, 'C'));
}

const jchar* JNICALL GetStringChars(JNIEnv* env, jstring str, jboolean* isCopy)
{
    return guarded<const jchar*>(env, "GetStringChars", 0, [&](Ctx& c) {
        return pinChars(c, str, isCopy, PinKind::StringChars, "GetStringChars");
    });
}

void JNICALL ReleaseStringChars(JNIEnv* env, jstring str, const jchar* chars)
{
    guarded<void>(env, "ReleaseStringChars", kExceptionOk, [&](Ctx& c) {
        Object* s = c.string(str);
        // The kind has to match the getter: characters from GetStringChars go back here, those
        // from GetStringCritical through ReleaseStringCritical. Strings have no release mode, so 0
        // is passed.
        if (c.ok) unpin(c, PinKind::StringChars, s, chars, 0);
    });
}

jstring JNICALL NewStringUTF(JNIEnv* env, const char* utf)
{
    return guarded<jstring>(env, "NewStringUTF", 0, [&](Ctx& c) -> jstring {
        if (!utf) return nullptr;   // HotSpot: no string, no exception
        std::u16string s;
        std::string why;
        // Natives often pass ANSI text or standard UTF-8 here. Modified UTF-8 differs for two
        // things: U+0000 is the two bytes C0 80, and a character outside the basic plane is two
        // encoded surrogates of three bytes each.
        if (!decodeModifiedUtf8(utf, s, &why)) { c.bad("invalid modified UTF-8 at " + why); return nullptr; }
        if (outOfMemory(c)) return nullptr;
        return static_cast<jstring>(c.local(newString(s)));
    });
}

jsize JNICALL GetStringUTFLength(JNIEnv* env, jstring str)
{
    return guarded<jsize>(env, "GetStringUTFLength", 0, [&](Ctx& c) -> jsize {
        Object* s = c.string(str);
        // Bytes of modified UTF-8 without the terminator. One U+00E9 gives 2, and one U+1F600
        // gives 6, not the 4 of standard UTF-8.
        return c.ok ? static_cast<jsize>(toModifiedUtf8(s->chars).size()) : 0;
    });
}

const char* JNICALL GetStringUTFChars(JNIEnv* env, jstring str, jboolean* isCopy)
{
    return guarded<const char*>(env, "GetStringUTFChars", 0, [&](Ctx& c) -> const char* {
        Object* s = c.string(str);
        if (!c.ok || outOfMemory(c)) return nullptr;
        if (isCopy) *isCopy = JNI_TRUE;
        std::string m = toModifiedUtf8(s->chars);
        // The terminator is part of the pinned bytes: three ASCII letters pin 4. m is a local, so
        // the pin must hold its own copy by the time this returns. The element type is 0 because
        // this is not an array.
        return static_cast<const char*>(pin(c.ts, PinKind::StringUTF, "GetStringUTFChars", s, m.c_str(), m.size() + 1, 0));
    });
}

void JNICALL ReleaseStringUTFChars(JNIEnv* env, jstring str, const char* chars)
{
    guarded<void>(env, "ReleaseStringUTFChars", kExceptionOk, [&](Ctx& c) {
        Object* s = c.string(str);
        // Freed under the kind StringUTF, so a pointer from GetStringChars does not belong here.
        if (c.ok) unpin(c, PinKind::StringUTF, s, chars, 0);
    });
}

// Used by both region functions; false means that the exception is pending.
bool stringRange(Ctx& c, Object* s, jsize start, jsize len)
{
    jsize n = static_cast<jsize>(s->chars.size());
    // Written as a subtraction because start + len could overflow a jsize, while n - len cannot
    // once len is known not to be negative. With 10 characters, start 4 and length 7, 4 > 3 raises
    // "begin 4, end 11, length 10". Start 10 with length 0 passes: an empty range at the end is
    // valid.
    if (start < 0 || len < 0 || start > n - len) {
        raise(c.ts, "java/lang/StringIndexOutOfBoundsException",
              "begin " + std::to_string(start) + ", end " + std::to_string(static_cast<long long>(start) + len) +
              ", length " + std::to_string(n));
        return false;
    }
    return true;
}

void JNICALL GetStringRegion(JNIEnv* env, jstring str, jsize start, jsize len, jchar* buf)
{
    guarded<void>(env, "GetStringRegion", 0, [&](Ctx& c) {
        Object* s = c.string(str);
        if (!c.ok || !stringRange(c, s, start, len)) return;
        // The range is judged before the buffer, so a bad range raises its exception even with a
        // null buffer. An empty range needs no buffer.
        if (!buf && len > 0) { c.bad("null buffer"); return; }
        if (len > 0) std::memcpy(buf, s->chars.data() + start, static_cast<size_t>(len) * 2);
    });
}

void JNICALL GetStringUTFRegion(JNIEnv* env, jstring str, jsize start, jsize len, char* buf)
{
    guarded<void>(env, "GetStringUTFRegion", 0, [&](Ctx& c) {
        Object* s = c.string(str);
        if (!c.ok || !stringRange(c, s, start, len)) return;
        // Returns here in both null cases, because even an empty range would write its terminator
        // below.
        if (!buf) {
            if (len > 0) c.bad("null buffer");
            return;
        }
        // The bytes of the units [start, start+len) and a terminating NUL, as HotSpot writes them.
        std::string m = toModifiedUtf8(reinterpret_cast<const jchar*>(s->chars.data()) + start, static_cast<size_t>(len));
        // Up to 3 bytes per unit plus the terminator are written, so for a length of 10 the
        // native's buffer may need 31 bytes. For length 0 a single NUL is written. The size of the
        // buffer is not known here.
        std::memcpy(buf, m.c_str(), m.size() + 1);
    });
}

const jchar* JNICALL GetStringCritical(JNIEnv* env, jstring str, jboolean* isCopy)
{
    // kCriticalOk lets the call through while the thread holds other critical pins, since JNI
    // allows critical sections to be nested.
    return guarded<const jchar*>(env, "GetStringCritical", kCriticalOk, [&](Ctx& c) {
        return pinChars(c, str, isCopy, PinKind::StringCritical, "GetStringCritical");
    });
}

void JNICALL ReleaseStringCritical(JNIEnv* env, jstring str, const jchar* chars)
{
    // Needs both flags: it ends a critical section, and it belongs to the clean-up a native may do
    // with an exception pending.
    guarded<void>(env, "ReleaseStringCritical", kExceptionOk | kCriticalOk, [&](Ctx& c) {
        Object* s = c.string(str);
        if (c.ok) unpin(c, PinKind::StringCritical, s, chars, 0);
    });
}

// ---------------------------------------------------------------------------------------
// Arrays

jsize JNICALL GetArrayLength(JNIEnv* env, jarray array)
{
    return guarded<jsize>(env, "GetArrayLength", 0, [&](Ctx& c) -> jsize {
        // The second argument tells c.array what to accept: 0 for an array of whatever type, a
        // primitive letter for that element type, 'L' for object arrays and 'P' for primitive
        // arrays of whichever type.
        Object* a = c.array(array, 0);
        return c.ok ? a->length : 0;
    });
}

// True means that the exception was raised and the caller must stop, the opposite sense of
// inBounds and region. The message is the bare number, such as "-1".
bool negativeSize(Ctx& c, jsize len)
{
    if (len >= 0) return false;
    raise(c.ts, "java/lang/NegativeArraySizeException", std::to_string(len));
    return true;
}

jobjectArray JNICALL NewObjectArray(JNIEnv* env, jsize len, jclass elementClass, jobject init)
{
    return guarded<jobjectArray>(env, "NewObjectArray", 0, [&](Ctx& c) -> jobjectArray {
        Class* k = c.cls(elementClass, "element class");
        Object* v = c.objOrNull(init, "initial element");
        if (!c.ok) return nullptr;
        // An array of a primitive keeps its data in Object::prim and not in elems, and has
        // New<Type>Array functions of its own.
        if (k->isPrimitive) { c.bad("element class is the primitive " + k->name); return nullptr; }
        // An initial element of the wrong class is reported as misuse and makes no array, whereas
        // SetObjectArrayElement raises ArrayStoreException.
        if (v && !assignable(v->cls, k)) { c.bad("initial element is a " + who(v->cls) + ", not a " + who(k)); return nullptr; }
        // The size is judged first, so a negative one does not reach the simulated allocation.
        if (negativeSize(c, len) || outOfMemory(c)) return nullptr;
        Object* a = newArray(arrayOf(k), len);
        // The elements share the one object; nothing is copied. A null v leaves an array of nulls.
        for (auto& e : a->elems) e = v;
        return static_cast<jobjectArray>(c.local(a));
    });
}

// False leaves ArrayIndexOutOfBoundsException pending. Callers may cast i to size_t after a true
// result, because negative values have been ruled out.
bool inBounds(Ctx& c, Object* a, jsize i)
{
    if (i >= 0 && i < a->length) return true;
    raise(c.ts, "java/lang/ArrayIndexOutOfBoundsException",
          "Index " + std::to_string(i) + " out of bounds for length " + std::to_string(a->length));
    return false;
}

jobject JNICALL GetObjectArrayElement(JNIEnv* env, jobjectArray array, jsize i)
{
    return guarded<jobject>(env, "GetObjectArrayElement", 0, [&](Ctx& c) -> jobject {
        Object* a = c.array(array, 'L');
        if (!c.ok || !inBounds(c, a, i)) return nullptr;
        // A null element comes back as null with no exception, so only a look at the pending
        // exception tells it from a bad index.
        return c.local(a->elems[static_cast<size_t>(i)]);
    });
}

void JNICALL SetObjectArrayElement(JNIEnv* env, jobjectArray array, jsize i, jobject value)
{
    guarded<void>(env, "SetObjectArrayElement", 0, [&](Ctx& c) {
        Object* a = c.array(array, 'L');
        Object* v = c.objOrNull(value, "value");
        if (!c.ok || !inBounds(c, a, i)) return;
        // The test uses the element class of the array as it was made, as Java's own store check
        // does: a String[] seen as Object[] still refuses an Integer. Null may be stored in every
        // object array.
        if (v && !assignable(v->cls, a->cls->component)) {
            raise(c.ts, "java/lang/ArrayStoreException", "type mismatch: can not store " + who(v->cls) + " to " +
                  who(a->cls->component) + "[" + std::to_string(i) + "]");
            return;
        }
        a->elems[static_cast<size_t>(i)] = v;
    });
}

// True only if there is something to copy. An empty but valid region returns false with no
// exception and no report, which suits the callers, as they merely skip the memcpy.
bool region(Ctx& c, Object* a, jsize start, jsize len, const void* buf)
{
    if (len < 0) {
        raise(c.ts, "java/lang/ArrayIndexOutOfBoundsException", "Length " + std::to_string(len) + " is negative");
        return false;
    }
    // The subtraction avoids overflow in start + len; len is not negative by now. For length 8,
    // start 6 and len 2 pass, as 6 > 6 is false, while len 3 gives 6 > 5 and the message "6..9 out
    // of bounds for length 8".
    if (start < 0 || start > a->length - len) {
        raise(c.ts, "java/lang/ArrayIndexOutOfBoundsException",
              "Array region " + std::to_string(start) + ".." + std::to_string(static_cast<long long>(start) + len) +
              " out of bounds for length " + std::to_string(a->length));
        return false;
    }
    // Comes last, so a range error is raised even when the buffer is null too.
    if (!buf && len > 0) return c.bad("null buffer");
    return len > 0;
}

// The five functions of one primitive array type. Elements are kept as raw bytes in prim, so
// regions are scaled by sizeof(CType): for jint, start 3 and length 2 copy 8 bytes from offset 12.
// Get...ArrayElements gives a copy, so writes reach the array through the release, whose mode goes
// to unpin: in JNI, 0 copies back and frees, JNI_COMMIT copies back and keeps, JNI_ABORT frees
// without copying.
#define TJVM_ARRAYS(Name, CType, Letter, Member)                                                              \
    CType##Array JNICALL New##Name##Array(JNIEnv* env, jsize len)                                             \
    {                                                                                                         \
        return guarded<CType##Array>(env, "New" #Name "Array", 0, [&](Ctx& c) -> CType##Array {               \
            if (negativeSize(c, len) || outOfMemory(c)) return nullptr;                                       \
            return static_cast<CType##Array>(c.local(newArray(arrayOf(vm().primitives[Letter]), len)));     \
        });                                                                                                   \
    }                                                                                                         \
    CType* JNICALL Get##Name##ArrayElements(JNIEnv* env, CType##Array array, jboolean* isCopy)               \
    {                                                                                                         \
        return guarded<CType*>(env, "Get" #Name "ArrayElements", 0, [&](Ctx& c) -> CType* {                   \
            Object* a = c.array(array, Letter);                                                               \
            if (!c.ok || outOfMemory(c)) return nullptr;                                                      \
            if (isCopy) *isCopy = JNI_TRUE;                                                                   \
            return static_cast<CType*>(pin(c.ts, PinKind::ArrayElements, "Get" #Name "ArrayElements", a,      \
                                           a->prim.data(), a->prim.size(), Letter));                          \
        });                                                                                                   \
    }                                                                                                         \
    void JNICALL Release##Name##ArrayElements(JNIEnv* env, CType##Array array, CType* elems, jint mode)      \
    {                                                                                                         \
        guarded<void>(env, "Release" #Name "ArrayElements", kExceptionOk, [&](Ctx& c) {                       \
            Object* a = c.array(array, Letter);                                                               \
            if (c.ok) unpin(c, PinKind::ArrayElements, a, elems, mode);                                       \
        });                                                                                                   \
    }                                                                                                         \
    void JNICALL Get##Name##ArrayRegion(JNIEnv* env, CType##Array array, jsize start, jsize len, CType* buf) \
    {                                                                                                         \
        guarded<void>(env, "Get" #Name "ArrayRegion", 0, [&](Ctx& c) {                                        \
            Object* a = c.array(array, Letter);                                                               \
            if (c.ok && region(c, a, start, len, buf))                                                        \
                std::memcpy(buf, a->prim.data() + static_cast<size_t>(start) * sizeof(CType),                \
                            static_cast<size_t>(len) * sizeof(CType));                                       \
        });                                                                                                   \
    }                                                                                                         \
    void JNICALL Set##Name##ArrayRegion(JNIEnv* env, CType##Array array, jsize start, jsize len, const CType* buf) \
    {                                                                                                         \
        guarded<void>(env, "Set" #Name "ArrayRegion", 0, [&](Ctx& c) {                                        \
            Object* a = c.array(array, Letter);                                                               \
            if (c.ok && region(c, a, start, len, buf))                                                        \
                std::memcpy(a->prim.data() + static_cast<size_t>(start) * sizeof(CType), buf,                \
                            static_cast<size_t>(len) * sizeof(CType));                                       \
        });                                                                                                   \
    }

// Five functions for each of eight types, 40 in all.
TJVM_PRIMITIVES(TJVM_ARRAYS)

void* JNICALL GetPrimitiveArrayCritical(JNIEnv* env, jarray array, jboolean* isCopy)
{
    return guarded<void*>(env, "GetPrimitiveArrayCritical", kCriticalOk, [&](Ctx& c) -> void* {
        Object* a = c.array(array, 'P');
        if (!c.ok || outOfMemory(c)) return nullptr;
        if (isCopy) *isCopy = JNI_TRUE;
        // The function has no type in its name, so the element letter recorded with the pin comes
        // from the array's own class.
        return pin(c.ts, PinKind::ArrayCritical, "GetPrimitiveArrayCritical", a, a->prim.data(), a->prim.size(),
                   a->cls->component->primType);
    });
}

void JNICALL ReleasePrimitiveArrayCritical(JNIEnv* env, jarray array, void* carray, jint mode)
{
    guarded<void>(env, "ReleasePrimitiveArrayCritical", kExceptionOk | kCriticalOk, [&](Ctx& c) {
        Object* a = c.array(array, 'P');
        // The mode has the same meaning as for Release<Type>ArrayElements, but the pointer must
        // come from GetPrimitiveArrayCritical.
        if (c.ok) unpin(c, PinKind::ArrayCritical, a, carray, mode);
    });
}

// ---------------------------------------------------------------------------------------
// Natives, monitors, the VM

jint JNICALL RegisterNatives(JNIEnv* env, jclass clazz, const JNINativeMethod* methods, jint n)
{
    return guarded<jint>(env, "RegisterNatives", 0, [&](Ctx& c) -> jint {
        Class* k = c.cls(clazz);
        if (!c.ok) return JNI_ERR;
        // A null table is accepted when n is 0, and the call then does nothing.
        if (n < 0 || (!methods && n > 0)) { c.bad("bad method table"); return JNI_ERR; }
        for (jint i = 0; i < n; ++i) {
            const JNINativeMethod& e = methods[i];
            // Tested before the strings are used, as the look-up builds std::string values from
            // them. Entries bound before a failing one stay bound.
            if (!e.name || !e.signature || !e.fnPtr) { c.bad("entry " + std::to_string(i) + " has a null member"); return JNI_ERR; }
            std::vector<std::string> params;
            std::string ret;
            Method* m = declaredMethod(k, e.name, e.signature);
            // The signature is parsed just to see that it is well formed; params and ret are not
            // used afterwards. For a class from a class file nothing is added, so there a missing
            // method raises NoSuchMethodError. A constructor cannot be native, hence the test for
            // "<init>".
            if (!m && !k->fromClassFile && parseMethodSig(e.signature, params, ret) && std::string(e.name) != "<init>") {
                // A test-only class has the natives a test declares; take this one as declared.
                m = addMethod(k, e.name, e.signature, false);
                // The table does not say whether the method is static, so it is added as an
                // instance method, and declaredByBinding records that the test did not declare it.
                m->isNative = true;
                m->declaredByBinding = true;
            }
            // A method that exists but is not native is refused in the same way as a missing one.
            if (!m || !m->isNative) {
                raise(c.ts, "java/lang/NoSuchMethodError", e.name);
                return JNI_ERR;
            }
            // Registering again replaces the earlier function. bindNative prefers this pointer to
            // an entry point exported by a library.
            m->registered = e.fnPtr;
        }
        return JNI_OK;
    });
}

jint JNICALL UnregisterNatives(JNIEnv* env, jclass clazz)
{
    return guarded<jint>(env, "UnregisterNatives", 0, [&](Ctx& c) -> jint {
        Class* k = c.cls(clazz);
        if (!c.ok) return JNI_ERR;
        // Clearing the pointer on a method that had none changes nothing, so natives need not be
        // picked out. Later calls look for an entry point in the loaded libraries again.
        for (auto& m : k->methods) m->registered = nullptr;
        return JNI_OK;
    });
}

// The critical section does the blocking, while owner and count repeat its state in a form that
// can be read for checks. Both are changed under the VM lock.
jint JNICALL MonitorEnter(JNIEnv* env, jobject obj)
{
    return guarded<jint>(env, "MonitorEnter", 0, [&](Ctx& c) -> jint {
        Object* o = c.obj(obj, "object");
        if (!c.ok) return JNI_ERR;
        // Monitors are made when first needed, so MonitorExit can take a null o->monitor to mean
        // that the object was never entered.
        Monitor* m = monitorOf(o);
        {
            Unlock u;   // another thread may hold it; it needs the VM to let go
            EnterCriticalSection(&m->cs);
        }
        // Written after Unlock has gone out of scope, thus with the VM lock taken again and the
        // monitor held.
        m->owner = c.ts->tid;
        ++m->count;
        // One entry per enter: an object entered twice is listed twice. Frame::monitorMark refers
        // to this list, so that monitors a native leaves behind can be found when its frame ends.
        c.ts->monitors.push_back(o);
        return JNI_OK;
    });
}

jint JNICALL MonitorExit(JNIEnv* env, jobject obj)
{
    return guarded<jint>(env, "MonitorExit", kExceptionOk, [&](Ctx& c) -> jint {
        Object* o = c.obj(obj, "object");
        if (!c.ok) return JNI_ERR;
        Monitor* m = o->monitor;
        // The critical section must be left by the thread that holds it, so a stranger gets
        // IllegalMonitorStateException before anything is changed. A free monitor has owner 0,
        // which matches no thread.
        if (!m || m->owner != c.ts->tid) {
            raiseNoMessage(c.ts, "java/lang/IllegalMonitorStateException");
            return JNI_ERR;
        }
        // After two enters the first exit leaves count at 1 and the owner unchanged; the second
        // brings it to 0 and clears the owner.
        if (--m->count == 0) m->owner = 0;
        auto& held = c.ts->monitors;
        // Removes the most recent entry for the object: from A, B, A an exit of A leaves A, B. A
        // reverse iterator's base() points one element further on, so next(it).base() is the
        // forward iterator to the very element that it names.
        for (auto it = held.rbegin(); it != held.rend(); ++it)
            if (*it == o) { held.erase(std::next(it).base()); break; }
        // Leaving does not block, so unlike the enter it needs no release of the VM lock.
        LeaveCriticalSection(&m->cs);
        return JNI_OK;
    });
}

jint JNICALL GetJavaVM(JNIEnv* env, JavaVM** out)
{
    return guarded<jint>(env, "GetJavaVM", 0, [&](Ctx& c) -> jint {
        if (!out) { c.bad("null JavaVM** argument"); return JNI_ERR; }
        *out = &vm().javaVm;
        return JNI_OK;
    });
}

jweak JNICALL NewWeakGlobalRef(JNIEnv* env, jobject obj)
{
    return guarded<jweak>(env, "NewWeakGlobalRef", 0, [&](Ctx& c) -> jweak {
        Object* o = c.objOrNull(obj, "reference");
        if (!c.ok || outOfMemory(c, false)) return nullptr;
        // No caller is passed: the module is recorded for global references that keep a class, not
        // for weak ones.
        return newGlobal(c.ts, o, RefKind::Weak);
    });
}

void JNICALL DeleteWeakGlobalRef(JNIEnv* env, jweak ref)
{
    // The kind passed makes deleteGlobal refuse an ordinary global reference, which counts
    // separately in the VM.
    guarded<void>(env, "DeleteWeakGlobalRef", kExceptionOk, [&](Ctx& c) { deleteGlobal(c, ref, RefKind::Weak); });
}

jboolean JNICALL ExceptionCheck(JNIEnv* env)
{
    // Like ExceptionOccurred this satisfies the check due after a Call*Method, but it makes no
    // local reference.
    return guarded<jboolean>(env, "ExceptionCheck", kExceptionOk | kClearsCheck, [&](Ctx& c) -> jboolean {
        return c.ts->pending ? JNI_TRUE : JNI_FALSE;
    });
}

jobject JNICALL NewDirectByteBuffer(JNIEnv* env, void*, jlong)
{
    return guarded<jobject>(env, "NewDirectByteBuffer", 0, [&](Ctx& c) -> jobject {
        c.bad("not supported by the test JVM (direct buffers are not modelled)");
        return nullptr;
    });
}

void* JNICALL GetDirectBufferAddress(JNIEnv* env, jobject)
{
    return guarded<void*>(env, "GetDirectBufferAddress", 0, [&](Ctx& c) -> void* {
        c.bad("not supported by the test JVM (direct buffers are not modelled)");
        return nullptr;
    });
}

jlong JNICALL GetDirectBufferCapacity(JNIEnv* env, jobject)
{
    return guarded<jlong>(env, "GetDirectBufferCapacity", 0, [&](Ctx& c) -> jlong {
        c.bad("not supported by the test JVM (direct buffers are not modelled)");
        // JNI uses -1 for a buffer whose capacity cannot be had, so natives that test for it take
        // their usual path.
        return -1;
    });
}

jobjectRefType JNICALL GetObjectRefType(JNIEnv* env, jobject obj)
{
    return guarded<jobjectRefType>(env, "GetObjectRefType", 0, [&](Ctx& c) -> jobjectRefType {
        // Null is an ordinary question here, answered without a report; a stale or foreign handle
        // is reported too, though the result is the same.
        if (!obj) return JNIInvalidRefType;
        std::string p = refProblem(c.ts, obj);
        if (!p.empty()) { c.bad("object: " + p); return JNIInvalidRefType; }
        // refOf cannot give null at this point, as refProblem has just accepted the handle.
        switch (refOf(obj)->kind) {
        case RefKind::Local: return JNILocalRefType;
        case RefKind::Global: return JNIGlobalRefType;
        case RefKind::Weak: return JNIWeakGlobalRefType;
        }
        return JNIInvalidRefType;
    });
}

jobject JNICALL GetModule(JNIEnv* env, jclass)
{
    return guarded<jobject>(env, "GetModule", 0, [&](Ctx& c) -> jobject {
        c.bad("not supported by the test JVM (modules are not modelled)");
        return nullptr;
    });
}

// Fills the table by member name, so the order of the lines below does not matter, and a function
// whose signature differs from the one in jni.h does not compile.
JNINativeInterface_ makeTable()
{
    // Starting from zero keeps the reserved slots null. A function written above but left out of
    // the list below would be null too, and a native calling it would crash.
    JNINativeInterface_ t{};
#define TJVM_SET(name) t.name = name;
// The TJVM_SET_ macros take the same four columns as a row of TJVM_PRIMITIVES, so that the rows
// can drive them, though only Name is used.
#define TJVM_SET_CALLS(Name, CType, Letter, Member)                                                           \
    TJVM_SET(Call##Name##Method) TJVM_SET(Call##Name##MethodV) TJVM_SET(Call##Name##MethodA)                  \
    TJVM_SET(CallNonvirtual##Name##Method) TJVM_SET(CallNonvirtual##Name##MethodV)                            \
    TJVM_SET(CallNonvirtual##Name##MethodA) TJVM_SET(CallStatic##Name##Method)                                \
    TJVM_SET(CallStatic##Name##MethodV) TJVM_SET(CallStatic##Name##MethodA)
#define TJVM_SET_FIELDS(Name, CType, Letter, Member)                                                          \
    TJVM_SET(Get##Name##Field) TJVM_SET(Set##Name##Field) TJVM_SET(GetStatic##Name##Field)                   \
    TJVM_SET(SetStatic##Name##Field)
#define TJVM_SET_ARRAYS(Name, CType, Letter, Member)                                                          \
    TJVM_SET(New##Name##Array) TJVM_SET(Get##Name##ArrayElements) TJVM_SET(Release##Name##ArrayElements)      \
    TJVM_SET(Get##Name##ArrayRegion) TJVM_SET(Set##Name##ArrayRegion)

    // Void has no row in TJVM_PRIMITIVES, so its nine functions are set by a separate line, like
    // those of Object; the type, letter and member given there are not used.
    TJVM_SET(GetVersion) TJVM_SET(DefineClass) TJVM_SET(FindClass)
    TJVM_SET(FromReflectedMethod) TJVM_SET(FromReflectedField) TJVM_SET(ToReflectedMethod)
    TJVM_SET(GetSuperclass) TJVM_SET(IsAssignableFrom) TJVM_SET(ToReflectedField)
    TJVM_SET(Throw) TJVM_SET(ThrowNew) TJVM_SET(ExceptionOccurred) TJVM_SET(ExceptionDescribe)
    TJVM_SET(ExceptionClear) TJVM_SET(FatalError) TJVM_SET(PushLocalFrame) TJVM_SET(PopLocalFrame)
    TJVM_SET(NewGlobalRef) TJVM_SET(DeleteGlobalRef) TJVM_SET(DeleteLocalRef) TJVM_SET(IsSameObject)
    TJVM_SET(NewLocalRef) TJVM_SET(EnsureLocalCapacity) TJVM_SET(AllocObject)
    TJVM_SET(NewObject) TJVM_SET(NewObjectV) TJVM_SET(NewObjectA)
    TJVM_SET(GetObjectClass) TJVM_SET(IsInstanceOf) TJVM_SET(GetMethodID)
    TJVM_PRIMITIVES(TJVM_SET_CALLS)
    TJVM_SET_CALLS(Object, jobject, 'L', l)
    TJVM_SET_CALLS(Void, void, 'V', v)
    TJVM_SET(GetFieldID)
    TJVM_PRIMITIVES(TJVM_SET_FIELDS)
    TJVM_SET(GetObjectField) TJVM_SET(SetObjectField) TJVM_SET(GetStaticObjectField) TJVM_SET(SetStaticObjectField)
    TJVM_SET(GetStaticMethodID) TJVM_SET(GetStaticFieldID)
    TJVM_SET(NewString) TJVM_SET(GetStringLength) TJVM_SET(GetStringChars) TJVM_SET(ReleaseStringChars)
    TJVM_SET(NewStringUTF) TJVM_SET(GetStringUTFLength) TJVM_SET(GetStringUTFChars) TJVM_SET(ReleaseStringUTFChars)
    TJVM_SET(GetArrayLength) TJVM_SET(NewObjectArray) TJVM_SET(GetObjectArrayElement) TJVM_SET(SetObjectArrayElement)
    TJVM_PRIMITIVES(TJVM_SET_ARRAYS)
    TJVM_SET(RegisterNatives) TJVM_SET(UnregisterNatives) TJVM_SET(MonitorEnter) TJVM_SET(MonitorExit)
    TJVM_SET(GetJavaVM) TJVM_SET(GetStringRegion) TJVM_SET(GetStringUTFRegion)
    TJVM_SET(GetPrimitiveArrayCritical) TJVM_SET(ReleasePrimitiveArrayCritical)
    TJVM_SET(GetStringCritical) TJVM_SET(ReleaseStringCritical)
    TJVM_SET(NewWeakGlobalRef) TJVM_SET(DeleteWeakGlobalRef) TJVM_SET(ExceptionCheck)
    TJVM_SET(NewDirectByteBuffer) TJVM_SET(GetDirectBufferAddress) TJVM_SET(GetDirectBufferCapacity)
    TJVM_SET(GetObjectRefType) TJVM_SET(GetModule)
    return t;
}

} // namespace

const JNINativeInterface_* jniTable()
{
    // Built on the first call; C++ guarantees that this happens once even if threads race. The
    // table has static storage because a JNIEnv holds a pointer to it for as long as its thread
    // runs.
    static const JNINativeInterface_ table = makeTable();
    return &table;
}

} // namespace impl
} // namespace tjvm
