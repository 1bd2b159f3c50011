// The test-facing helpers: objects, strings, arrays, boxes, fields and Java calls, used from
// the test's own code (they work directly on the object model, without the JNI checks, but
// report a wrong use of themselves as misuse).
#include "internal.h"

#include <cstring>

namespace tjvm {

using namespace impl;

namespace {

// The object behind a reference the test hands in; null (and a misuse) when it is unusable.
Object* use(ThreadState* ts, const char* fn, jobject h, bool allowNull = false)
{
    if (!h) {
        if (!allowNull) misuse(fn, "null reference");
        return nullptr;
    }
    // The reference is checked before deref, so a bad one ends as a misuse report and is not
    // followed.
    std::string p = refProblem(ts, h);
    if (!p.empty()) { misuse(fn, p); return nullptr; }
    return deref(h);
}

// Shared lookup that has already reported the misuse when it returns null, so callers just leave.
Class* known(const char* fn, const char* name)
{
    Class* k = name ? loadedClass(name) : nullptr;
    if (!k) misuse(fn, std::string("no class ") + (name ? name : "(null)") + " (declare it with tjvm::ClassDef)");
    return k;
}

// Maps a JNI C++ type to its descriptor letter at compile time. The general template has no body,
// so using it with an unsupported type fails to compile.
template <class T> struct Letter;
template <> struct Letter<jboolean> { static constexpr char value = 'Z'; };
template <> struct Letter<jbyte> { static constexpr char value = 'B'; };
template <> struct Letter<jchar> { static constexpr char value = 'C'; };
template <> struct Letter<jshort> { static constexpr char value = 'S'; };
template <> struct Letter<jint> { static constexpr char value = 'I'; };
template <> struct Letter<jlong> { static constexpr char value = 'J'; };
template <> struct Letter<jfloat> { static constexpr char value = 'F'; };
template <> struct Letter<jdouble> { static constexpr char value = 'D'; };

// The letter of T picks the element class, and A is the matching JNI array type, needed only for
// the cast. The two must be named as a pair, because nothing here checks that they fit.
template <class T, class A> A primitiveArray(const std::vector<T>& v)
{
    ThreadState* ts = javaThread();
    Lock l;
    Object* a = newArray(arrayOf(impl::vm().primitives[static_cast<unsigned char>(Letter<T>::value)]), static_cast<jsize>(v.size()));
    // The elements are copied as raw bytes, so three jint values copy 12. An empty vector is
    // skipped, as its data pointer may be null.
    if (!v.empty()) std::memcpy(a->prim.data(), v.data(), v.size() * sizeof(T));
    return static_cast<A>(newLocal(ts, a));
}

// Runs Java code for the test and hands the result over as a local reference.
jvalue runJava(ThreadState* ts, const char* fn, Method* m, Object* self, const std::vector<Arg>& args)
{
    // A pending exception would be mixed up with one thrown by this call, so the test has to take
    // it first with takeException.
    if (ts->pending) {
        misuse(fn, "called with an exception pending (" + throwableText(ts->pending) + ")");
        return jvalue{};
    }
    std::vector<Slot> slots;
    std::string p = convertArgs(ts, m->params, args, slots);
    if (!p.empty()) { misuse(fn, m->label() + ": " + p); return jvalue{}; }
    // A call on an object runs the override of its actual class, as in Java. Static methods get
    // the class mirror in place of the object.
    Method* target = self && !m->isStatic ? resolveVirtual(self->cls, m) : m;
    Slot r = invoke(ts, target, m->isStatic ? mirror(m->owner) : self, slots);
    // After an exception the slot holds no result, so it is not converted; the exception stays
    // pending for the test.
    return ts->pending ? jvalue{} : toJvalue(ts, m->retType(), r);
}

} // namespace

jclass findClass(const char* name)
{
    ThreadState* ts = javaThread();
    Lock l;
    Class* k = known("tjvm::findClass", name);
    return k ? static_cast<jclass>(newLocal(ts, mirror(k))) : nullptr;
}

// Lists the natives that the class itself declares, leaving out inherited ones and those whose
// declaration came from a binding. An unknown class is a misuse and gives an empty list.
std::vector<NativeMethod> nativeMethods(const char* name)
{
    Lock l;
    std::vector<NativeMethod> natives;
    if (Class* k = known("tjvm::nativeMethods", name)) {
        for (const auto& m : k->methods)
            if (m->isNative && !m->declaredByBinding) natives.push_back({m->name, m->sig, m->isStatic});
    }
    return natives;
}

std::string className(jobject obj)
{
    ThreadState* ts = javaThread();
    Lock l;
    Object* o = use(ts, "tjvm::className", obj, true);
    // Gives the internal name with slashes. A null object is allowed and gives an empty string.
    return o ? o->cls->name : "";
}

bool isInstance(jobject obj, const char* cls)
{
    ThreadState* ts = javaThread();
    Lock l;
    Object* o = use(ts, "tjvm::isInstance", obj, true);
    Class* k = known("tjvm::isInstance", cls);
    // Null is an instance of nothing, as with Java's instanceof, but the class name is still
    // checked, so a misspelled one is reported even then.
    return o && k && assignable(o->cls, k);
}

jobject newObjectArgs(const char* cls, const char* ctorSig, const std::vector<Arg>& args)
{
    ThreadState* ts = javaThread();
    jobject r = nullptr;
    {
        Lock l;
        const char* fn = "tjvm::newObject";
        Class* k = known(fn, cls);
        // Constructors are not inherited, so only those declared in the class itself are
        // considered.
        Method* m = k && ctorSig ? declaredMethod(k, "<init>", ctorSig) : nullptr;
        if (k && (!m || !m->isCtor)) misuse(fn, std::string("no constructor ") + (ctorSig ? ctorSig : "(null)") + " in " + k->name);
        else if (k && k->isAbstract) misuse(fn, k->name + " is abstract");
        else if (k) {
            // Allocation and construction are separate steps, and the reference is made only when
            // no exception is pending. A constructor that throws therefore gives null.
            Object* o = alloc(k);
            runJava(ts, fn, m, o, args);
            if (!ts->pending) r = newLocal(ts, o);
        }
    }
    // Called after the block above has released the lock.
    finishApi(ts);
    return r;
}

// Gives an instance without running a constructor, so fields that a constructor would set are not
// set.
jobject allocObject(const char* cls)
{
    ThreadState* ts = javaThread();
    Lock l;
    Class* k = known("tjvm::allocObject", cls);
    if (!k) return nullptr;
    if (k->isAbstract || k->isPrimitive) { misuse("tjvm::allocObject", k->name + " cannot be instantiated"); return nullptr; }
    return newLocal(ts, alloc(k));
}

// A null pointer gives a null reference, which keeps it distinct from an empty string.
jstring str(const char* utf8) { return utf8 ? str(std::string(utf8)) : nullptr; }
jstring str(const std::string& utf8) { return str(fromUtf8(utf8)); }

jstring str(const std::u16string& utf16)
{
    ThreadState* ts = javaThread();
    Lock l;
    return static_cast<jstring>(newLocal(ts, newString(utf16)));
}

// Null is accepted and gives the same result as an empty Java string; test the reference itself
// where the difference matters.
std::u16string utf16(jobject s)
{
    ThreadState* ts = javaThread();
    Lock l;
    Object* o = use(ts, "tjvm::utf16", s, true);
    if (!o) return u"";
    if (o->cls != impl::vm().string) { misuse("tjvm::utf16", "not a java.lang.String but a " + o->cls->externalName()); return u""; }
    return o->chars;
}

std::string utf8(jobject s) { return toUtf8(utf16(s)); }

jbooleanArray newBooleanArray(const std::vector<jboolean>& v) { return primitiveArray<jboolean, jbooleanArray>(v); }
jbyteArray newByteArray(const std::vector<jbyte>& v) { return primitiveArray<jbyte, jbyteArray>(v); }
// Takes the string's bytes by length, so zero bytes in the middle are kept, and bytes above 0x7f
// become negative jbyte values.
jbyteArray newByteArray(const std::string& bytes) { return newByteArray(std::vector<jbyte>(bytes.begin(), bytes.end())); }
jcharArray newCharArray(const std::vector<jchar>& v) { return primitiveArray<jchar, jcharArray>(v); }
jshortArray newShortArray(const std::vector<jshort>& v) { return primitiveArray<jshort, jshortArray>(v); }
jintArray newIntArray(const std::vector<jint>& v) { return primitiveArray<jint, jintArray>(v); }
jlongArray newLongArray(const std::vector<jlong>& v) { return primitiveArray<jlong, jlongArray>(v); }
jfloatArray newFloatArray(const std::vector<jfloat>& v) { return primitiveArray<jfloat, jfloatArray>(v); }
jdoubleArray newDoubleArray(const std::vector<jdouble>& v) { return primitiveArray<jdouble, jdoubleArray>(v); }

jobjectArray newObjectArray(const char* elementClass, const std::vector<jobject>& elements)
{
    ThreadState* ts = javaThread();
    Lock l;
    const char* fn = "tjvm::newObjectArray";
    Class* k = known(fn, elementClass);
    if (!k) return nullptr;
    if (k->isPrimitive) { misuse(fn, "primitive element class"); return nullptr; }
    // The array is filled in directly, without the check a Java store would make, so the loop
    // tests each element against the element class. Null elements are allowed.
    Object* a = newArray(arrayOf(k), static_cast<jsize>(elements.size()));
    for (size_t i = 0; i < elements.size(); ++i) {
        Object* e = use(ts, fn, elements[i], true);
        // One unsuitable element abandons the whole array: no reference to the partly filled one
        // is handed out.
        if (e && !assignable(e->cls, k)) { misuse(fn, "element " + std::to_string(i) + " is a " + e->cls->externalName()); return nullptr; }
        a->elems[i] = e;
    }
    return static_cast<jobjectArray>(newLocal(ts, a));
}

jobjectArray newStringArray(const std::vector<std::string>& utf8)
{
    std::vector<jobject> e;
    for (auto& s : utf8) e.push_back(str(s));
    return newObjectArray("java/lang/String", e);
}

// The element type has to match exactly: asking a short array for jint is a misuse, not a
// conversion. The result is a copy, so changing it leaves the Java array as it was.
template <class T> std::vector<T> elements(jobject array)
{
    ThreadState* ts = javaThread();
    Lock l;
    Object* a = use(ts, "tjvm::elements", array);
    if (!a) return {};
    Class* c = a->cls;
    if (!c->isArray() || !c->component->isPrimitive || c->component->primType != Letter<T>::value) {
        misuse("tjvm::elements", std::string("a ") + c->externalName() + " is not an array of " + primitiveName(Letter<T>::value));
        return {};
    }
    std::vector<T> out(static_cast<size_t>(a->length));
    if (!out.empty()) std::memcpy(out.data(), a->prim.data(), out.size() * sizeof(T));
    return out;
}

// References have to be made one by one, so objects need their own version in place of the byte
// copy. It must be declared before strings uses it, or the general template would be instantiated
// first.
template <> std::vector<jobject> elements<jobject>(jobject array)
{
    ThreadState* ts = javaThread();
    Lock l;
    Object* a = use(ts, "tjvm::elements", array);
    if (!a) return {};
    if (!a->cls->isArray() || a->cls->component->isPrimitive) {
        misuse("tjvm::elements", "a " + a->cls->externalName() + " is not an object array");
        return {};
    }
    std::vector<jobject> out;
    for (Object* e : a->elems) out.push_back(newLocal(ts, e));
    return out;
}

// The template body is visible only here, so the element types that other sources may link against
// are instantiated explicitly.
template std::vector<jboolean> elements<jboolean>(jobject);
template std::vector<jbyte> elements<jbyte>(jobject);
template std::vector<jchar> elements<jchar>(jobject);
template std::vector<jshort> elements<jshort>(jobject);
template std::vector<jint> elements<jint>(jobject);
template std::vector<jlong> elements<jlong>(jobject);
template std::vector<jfloat> elements<jfloat>(jobject);
template std::vector<jdouble> elements<jdouble>(jobject);

std::vector<std::string> strings(jobject array)
{
    // Null elements come out as empty strings, because utf8 accepts null.
    std::vector<std::string> out;
    for (jobject e : elements<jobject>(array)) out.push_back(utf8(e));
    return out;
}

jsize arrayLength(jobject array)
{
    ThreadState* ts = javaThread();
    Lock l;
    Object* a = use(ts, "tjvm::arrayLength", array);
    if (!a) return 0;
    if (!a->cls->isArray()) { misuse("tjvm::arrayLength", "not an array but a " + a->cls->externalName()); return 0; }
    return a->length;
}

jobject box(const Arg& v)
{
    ThreadState* ts = javaThread();
    Lock l;
    // The type letter selects the box class, so an untyped value is refused: a bare 5 could be
    // meant for an Integer, a Long or a Short.
    if (v.kind != Arg::Kind::Typed || v.type == 'L') {
        misuse("tjvm::box", "needs a typed primitive value (tjvm::I(5), tjvm::Z(true), ...)");
        return nullptr;
    }
    Slot s;
    convertArg(ts, std::string(1, v.type), v, s);
    return newLocal(ts, boxed(v.type, s));
}

jvalue unbox(jobject b)
{
    ThreadState* ts = javaThread();
    Lock l;
    Object* o = use(ts, "tjvm::unbox", b);
    if (!o) return jvalue{};
    // The letter comes from the object's class and also tells which member of the returned jvalue
    // to read; for an Integer that is i.
    char t = boxTypeOf(o);
    if (!t) { misuse("tjvm::unbox", "not a box but a " + o->cls->externalName()); return jvalue{}; }
    return toJvalue(ts, t, boxValue(o));
}

namespace {
// Finds a field for the four accessors below. Static access goes by class name and leaves o alone;
// instance access sets o and starts from the object's actual class. When null is returned, the
// misuse has been reported.
Field* namedField(ThreadState* ts, const char* fn, jobject obj, const char* cls, const char* field, bool isStatic, Object*& o)
{
    Class* k = nullptr;
    if (isStatic) {
        k = known(fn, cls);
    } else if ((o = use(ts, fn, obj))) {
        k = o->cls;
    }
    if (!k) return nullptr;
    Field* f = field ? fieldByName(k, field, isStatic) : nullptr;
    if (!f) misuse(fn, std::string("no ") + (isStatic ? "static" : "instance") + " field " + (field ? field : "(null)") + " in " + k->name);
    return f;
}
} // namespace

jvalue get(jobject obj, const char* field)
{
    ThreadState* ts = javaThread();
    Lock l;
    Object* o = nullptr;
    Field* f = namedField(ts, "tjvm::get", obj, nullptr, field, false, o);
    return f ? toJvalue(ts, f->type, o->fields[f->slot]) : jvalue{};
}

void set(jobject obj, const char* field, const Arg& value)
{
    ThreadState* ts = javaThread();
    Lock l;
    Object* o = nullptr;
    Field* f = namedField(ts, "tjvm::set", obj, nullptr, field, false, o);
    if (!f) return;
    Slot s;
    std::string p = convertArg(ts, f->sig, value, s);
    // The field is written only after a successful conversion, so a value of the wrong type leaves
    // its old content.
    if (!p.empty()) misuse("tjvm::set", f->name + ": " + p);
    else o->fields[f->slot] = s;
}

jvalue getStatic(const char* cls, const char* field)
{
    ThreadState* ts = javaThread();
    Lock l;
    Object* o = nullptr;
    Field* f = namedField(ts, "tjvm::getStatic", nullptr, cls, field, true, o);
    return f ? toJvalue(ts, f->type, f->value) : jvalue{};
}

void setStatic(const char* cls, const char* field, const Arg& value)
{
    ThreadState* ts = javaThread();
    Lock l;
    Object* o = nullptr;
    Field* f = namedField(ts, "tjvm::setStatic", nullptr, cls, field, true, o);
    if (!f) return;
    Slot s;
    std::string p = convertArg(ts, f->sig, value, s);
    if (!p.empty()) misuse("tjvm::setStatic", f->name + ": " + p);
    else f->value = s;
}

std::string getString(jobject obj, const char* field)
{
    // A null field reads as an empty string. The field must hold a String; utf16 reports other
    // objects as misuse.
    return utf8(get(obj, field).l);
}

jvalue callJavaArgs(jobject obj, const char* name, const char* sig, const std::vector<Arg>& args)
{
    ThreadState* ts = javaThread();
    jvalue r{};
    {
        Lock l;
        const char* fn = "tjvm::callJava";
        Object* o = use(ts, fn, obj);
        // The lookup starts at the object's actual class, and the signature must be the full
        // descriptor, such as (I)V, since overloads differ only there.
        Method* m = o && name && sig ? findMethod(o->cls, name, sig, false) : nullptr;
        if (o && (!m || m->isStatic)) misuse(fn, std::string("no instance method ") + (name ? name : "?") + (sig ? sig : "?") + " in " + o->cls->name);
        else if (o) r = runJava(ts, fn, m, o, args);
    }
    // Runs once the lock is released, and after a misuse as well as after a completed call.
    finishApi(ts);
    return r;
}

jvalue callJavaStaticArgs(const char* cls, const char* name, const char* sig, const std::vector<Arg>& args)
{
    ThreadState* ts = javaThread();
    jvalue r{};
    {
        Lock l;
        const char* fn = "tjvm::callJavaStatic";
        Class* k = known(fn, cls);
        Method* m = k && name && sig ? findMethod(k, name, sig, true) : nullptr;
        if (k && (!m || !m->isStatic)) misuse(fn, std::string("no static method ") + (name ? name : "?") + (sig ? sig : "?") + " in " + k->name);
        else if (k) r = runJava(ts, fn, m, nullptr, args);
    }
    finishApi(ts);
    return r;
}

std::string toString(jobject obj)
{
    // Matches what Java prints for a null reference, and avoids the misuse report callJava would
    // make.
    if (!obj) return "null";
    return utf8(callJava(obj, "toString", "()Ljava/lang/String;").l);
}

bool Thrown::is(const char* cls) const
{
    return isInstance(object, cls);
}

// Takes the pending exception off the thread and describes it. With nothing pending it returns a
// default Thrown, and a second call in a row finds nothing.
Thrown takeException()
{
    ThreadState* ts = javaThread();
    Lock l;
    Thrown t;
    Object* e = ts->pending;
    if (!e) return t;
    // Cleared before getMessage runs, so that anything pending afterwards was thrown by getMessage
    // itself.
    ts->pending = nullptr;
    t.object = static_cast<jthrowable>(newLocal(ts, e));
    t.className = e->cls->name;
    // getMessage() as Java sees it (a subclass may override it).
    Slot m = zero();
    if (Method* gm = findMethod(e->cls, "getMessage", "()Ljava/lang/String;", false)) m = invoke(ts, resolveVirtual(e->cls, gm), e, {});
    if (ts->pending) {
        ts->pending = nullptr;
        // If getMessage throws, its exception is dropped and the stored message field is read
        // directly, so the test still sees the exception it asked about.
        m.l = e->fields[impl::vm().detailMessage->slot].l;
    }
    // Keeps a null message apart from an empty one, since both give an empty text.
    t.hasMessage = m.l != nullptr;
    t.message = m.l ? toUtf8(m.l->chars) : "";
    return t;
}

bool exceptionPending()
{
    Lock l;
    // Only looks: a thread without a state has nothing pending and gets false.
    ThreadState* ts = currentThread();
    return ts && ts->pending;
}

std::vector<std::string> takeDescribed()
{
    Lock l;
    std::vector<std::string> r;
    // The swap hands over the collected texts and leaves the VM's list empty, so each text is
    // returned once.
    r.swap(impl::vm().described);
    return r;
}

} // namespace tjvm
