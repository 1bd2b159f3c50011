// The built-in classes: java.lang's core, the exceptions the VM and the libraries raise,
// boxes, java.util.Date and enough of java.lang.reflect for constructors and methods.
#include "internal.h"

#include <cmath>
#include <cstdio>
#include <cstring>

namespace tjvm {
namespace impl {
namespace {

// Gives the class a native method body. An existing declaration with the same name and signature
// keeps its Method and gets a new intrinsic; otherwise the method is added first. defineThrowables
// relies on the first case to replace a constructor that its table loop has already made. isStatic
// counts just when the method is added here.
Method* def(Class* c, const char* name, const char* sig, Intrinsic fn, bool isStatic = false)
{
    Method* m = declaredMethod(c, name, sig);
    if (!m) m = addMethod(c, name, sig, isStatic);
    m->intrinsic = std::move(fn);
    return m;
}

// Declares a method and leaves its intrinsic unset, so a call has to be resolved to an
// implementation in a subclass before it can run.
Method* abstractMethod(Class* c, const char* name, const char* sig) { return addMethod(c, name, sig, false); }

Class* cls(const char* name, Class* super, bool isFinal = false)
{
    Class* c = newClass(name, super);
    c->isFinal = isFinal;
    return c;
}

// An interface gets Object as its super, so lookups that walk the super chain also find Object's
// methods; Class.getSuperclass hides this by returning null for interfaces.
Class* iface(const char* name)
{
    Class* c = newClass(name, vm().object);
    c->isInterface = c->isAbstract = true;
    return c;
}

// These helpers start from zero() and then set one member, so the rest of the slot holds zero bits
// rather than leftovers when it is copied or read as another type.
Slot Z(bool v) { Slot s = zero(); s.z = v ? JNI_TRUE : JNI_FALSE; return s; }
Slot I(jint v) { Slot s = zero(); s.i = v; return s; }
Slot Jv(jlong v) { Slot s = zero(); s.j = v; return s; }
Slot Lv(Object* o) { Slot s = zero(); s.l = o; return s; }
Slot str(const std::string& utf8) { return Lv(newString(fromUtf8(utf8))); }

// Calls a method from native code the way Java code would: the lookup starts at the object's own
// class and resolveVirtual then picks the override. ToString and hashCode of user classes are
// reached this way. On failure the exception is left in ts->pending, so a caller that goes on to
// use the result has to check that first.
Slot call(ThreadState* ts, Object* self, const char* name, const char* sig, std::vector<Slot> args = {})
{
    Method* m = findMethod(self->cls, name, sig, false);
    if (!m) { raise(ts, "java/lang/NoSuchMethodError", name); return zero(); }
    return invoke(ts, resolveVirtual(self->cls, m), self, args);
}

// Returns null so that an intrinsic can raise and leave in one expression, as in return
// Lv(npe(ts)). The exception itself travels in the thread state, not in the returned slot.
Object* npe(ThreadState* ts) { raiseNoMessage(ts, "java/lang/NullPointerException"); return nullptr; }

// ---- Java's number conversions and formatting
jint d2i(double d)
{
    // NaN and out-of-range values must be handled before the cast, because converting them to an
    // integer is undefined in C++. Java defines the results: NaN gives 0 and the rest clamp, so
    // 1e10 becomes 2147483647.
    if (std::isnan(d)) return 0;
    if (d >= 2147483647.0) return 0x7FFFFFFF;
    if (d <= -2147483648.0) return static_cast<jint>(0x80000000UL);
    return static_cast<jint>(d);
}

jlong d2l(double d)
{
    if (std::isnan(d)) return 0;
    // The literal is not representable as a double and rounds up to 2^63, so the test catches 2^63
    // and above. The largest double below it still fits a jlong and goes through the plain cast.
    if (d >= 9223372036854775807.0) return 0x7FFFFFFFFFFFFFFFLL;
    if (d <= -9223372036854775808.0) return static_cast<jlong>(0x8000000000000000ULL);
    return static_cast<jlong>(d);
}

// Float.toString/Double.toString for the usual values: shortest digits that read back the same.
std::string javaReal(double v, bool isFloat)
{
    if (std::isnan(v)) return "NaN";
    if (std::isinf(v)) return v > 0 ? "Infinity" : "-Infinity";
    // Zero compares equal to negative zero, so the sign bit has to be read to keep the two apart
    // in the text.
    if (v == 0) return std::signbit(v) ? "-0.0" : "0.0";
    char buf[64];
    int digits = 1;
    // Tries one more significant digit each round. Seventeen digits identify any double, so the
    // loop ends through the break with a fitting text in buf.
    for (; digits <= 17; ++digits) {
        std::snprintf(buf, sizeof buf, "%.*e", digits - 1, v);
        double back = std::strtod(buf, nullptr);
        // A float is compared after narrowing both sides. Its value widened to double would
        // otherwise need many more digits: 0.1f stops at one digit here, though it is not equal to
        // the double 0.1.
        if (isFloat ? static_cast<float>(back) == static_cast<float>(v) : back == v) break;
    }
    // buf: [-]d.ddde[+-]xx
    std::string s = buf;
    bool neg = s[0] == '-';
    if (neg) s.erase(0, 1);
    size_t e = s.find('e');
    // atoi accepts the explicit sign that %e writes, so "+02" gives 2 and "-03" gives -3.
    int exp = std::atoi(s.c_str() + e + 1);
    std::string mant;
    // Collects the digits without the point, which one-digit output lacks altogether. From here on
    // the value is mant with the point after its first digit, times ten to the power exp.
    for (char ch : s.substr(0, e))
        if (ch != '.') mant += ch;
    std::string out;
    // Plain notation covers magnitudes from 0.001 up to but not including 10000000, as Java does;
    // other values take the E form.
    if (exp >= -3 && exp < 7) {
        // The point goes after exp + 1 digits, and zeros are appended until at least one digit
        // follows it. For 1234.5 mant is 12345 and exp is 3, which needs no padding; for 100.0
        // mant grows from 1 to 1000 before the split.
        if (exp >= 0) {
            while (static_cast<int>(mant.size()) < exp + 2) mant += '0';
            out = mant.substr(0, exp + 1) + "." + mant.substr(exp + 1);
        } else {
            // The leading digit stands at decimal place -exp, so -exp - 1 zeros go before it:
            // 0.001 has exp -3 and gets two zeros.
            out = "0." + std::string(static_cast<size_t>(-exp - 1), '0') + mant;
        }
    } else {
        // Java writes at least one digit after the point, so a lone digit gets a zero: 1e10
        // becomes 1.0E10.
        if (mant.size() < 2) mant += '0';
        out = mant.substr(0, 1) + "." + mant.substr(1) + "E" + std::to_string(exp);
    }
    return (neg ? "-" : "") + out;
}

// ---- boxes
struct BoxKind { char t; const char* cls; const char* getter; };
// Ties each primitive's descriptor letter to its box class and getter. box and boxType search it
// in opposite directions, and defineBoxes creates the classes from it, so a new entry takes effect
// in all three.
const BoxKind kBoxes[] = {
    {'Z', "java/lang/Boolean", "booleanValue"}, {'B', "java/lang/Byte", "byteValue"},
    {'C', "java/lang/Character", "charValue"},  {'S', "java/lang/Short", "shortValue"},
    {'I', "java/lang/Integer", "intValue"},     {'J', "java/lang/Long", "longValue"},
    {'F', "java/lang/Float", "floatValue"},     {'D', "java/lang/Double", "doubleValue"},
};

// Returns the field itself, not a copy, so callers can also write through it. The object must be
// non-null and of a class with an instance field named value; boxType is the check to make first.
Slot& valueOf(Object* box) { return box->fields[fieldByName(box->cls, "value", false)->slot]; }

// Reads the slot member that belongs to t. A long beyond 2^53 may be rounded here, which is why
// asLong does not send type J this way. The default case serves booleans as 0 or 1.
double asDouble(char t, const Slot& s)
{
    switch (t) {
    case 'B': return s.b;
    case 'C': return s.c;
    case 'S': return s.s;
    case 'I': return s.i;
    case 'J': return static_cast<double>(s.j);
    case 'F': return s.f;
    case 'D': return s.d;
    default: return s.z;
    }
}

jlong asLong(char t, const Slot& s)
{
    // Floating values go through d2l for Java's clamping. Longs are returned untouched to keep all
    // 64 bits, and the remaining types are small enough to pass through double exactly.
    if (t == 'F' || t == 'D') return d2l(asDouble(t, s));
    if (t == 'J') return s.j;
    return static_cast<jlong>(asDouble(t, s));
}

std::string boxText(char t, const Slot& s)
{
    switch (t) {
    case 'Z': return s.z ? "true" : "false";
    case 'C': return toUtf8(std::u16string(1, static_cast<char16_t>(s.c)));
    case 'F': return javaReal(s.f, true);
    case 'D': return javaReal(s.d, false);
    default: return std::to_string(asLong(t, s));
    }
}

// Follows the hash values Java specifies for the box classes, so that hashes computed here agree
// with those a Java program expects.
jint boxHash(char t, const Slot& s)
{
    switch (t) {
    case 'Z': return s.z ? 1231 : 1237;
    // Folds the upper half onto the lower by exclusive or and keeps the low 32 bits. For 1L << 32
    // the halves are 1 and 0, giving 1; for -1L they cancel and give 0.
    case 'J': return static_cast<jint>(s.j ^ static_cast<jlong>(static_cast<unsigned long long>(s.j) >> 32));
    case 'F': {
        // Every NaN is replaced by one bit pattern first, so NaNs with different payloads hash
        // alike, which boxEquals needs since it treats them as equal.
        float f = std::isnan(s.f) ? NAN : s.f;
        jint bits;
        std::memcpy(&bits, &f, 4);
        return bits;
    }
    case 'D': {
        double d = std::isnan(s.d) ? NAN : s.d;
        jlong bits;
        std::memcpy(&bits, &d, 8);
        return static_cast<jint>(bits ^ static_cast<jlong>(static_cast<unsigned long long>(bits) >> 32));
    }
    default: return static_cast<jint>(asLong(t, s));
    }
}

// Floating values are compared by bits after NaNs are unified. Unlike the == operator this makes
// NaN equal to NaN, and 0.0 different from -0.0.
bool boxEquals(char t, const Slot& a, const Slot& b)
{
    switch (t) {
    case 'F': return boxHash(t, a) == boxHash(t, b);       // by bits, as Float.equals
    // The hash cannot stand in for equality here as it does for float: it folds 64 bits into 32,
    // so different doubles can share one.
    case 'D': {
        double x = std::isnan(a.d) ? NAN : a.d, y = std::isnan(b.d) ? NAN : b.d;
        return std::memcmp(&x, &y, 8) == 0;
    }
    default: return asLong(t, a) == asLong(t, b);
    }
}

// A value of primitive type `from` widened to `to`, as reflection's argument conversion allows.
bool widen(char from, char to, const Slot& in, Slot& out)
{
    // The first letter of an entry is the source type and the rest are the types it may become,
    // itself included. A byte may become a long since BBSIJFD contains J, but a long may not
    // become an int since JJFD has no I, and nothing but a char becomes a char.
    static const char* const kWidens[] = {"ZZ", "BBSIJFD", "CCIJFD", "SSIJFD", "IIJFD", "JJFD", "FFD", "DD"};
    bool ok = false;
    for (const char* w : kWidens)
        if (w[0] == from)
            for (const char* p = w + 1; *p; ++p) ok |= *p == to;
    if (!ok) return false;
    // out is written only after the conversion is known to be allowed, so a refused call leaves it
    // as it was.
    out = zero();
    double d = asDouble(from, in);
    switch (to) {
    case 'Z': out.z = in.z; break;
    case 'B': out.b = in.b; break;
    case 'C': out.c = in.c; break;
    // The table lets just bytes and shorts reach this case, so the narrowing cast loses nothing.
    // The same holds for the int case, whose sources are byte, char, short and int.
    case 'S': out.s = static_cast<jshort>(asLong(from, in)); break;
    case 'I': out.i = static_cast<jint>(asLong(from, in)); break;
    case 'J': out.j = asLong(from, in); break;
    case 'F': out.f = static_cast<jfloat>(d); break;
    case 'D': out.d = d; break;
    }
    return true;
}

// Returns 0 both for null and for an object that is not a box, so one test of the result covers
// the two. The match is on the exact class name, and the box classes are final.
char boxType(Object* o)
{
    if (!o) return 0;
    for (auto& b : kBoxes)
        if (o->cls->name == b.cls) return b.t;
    return 0;
}

// ---- reflection
Class* g_constructor = nullptr;
// Constructor, Method and Field classes are filled in by defineReflection. The intrinsics read
// these globals when they run, so getMethods may be defined before they are set, but reflect must
// not be called before then.
Class* g_method = nullptr;
Class* g_field = nullptr;

std::string typeName(const std::string& desc)
{
    Class* c = classForDescriptor(desc);
    if (!c) return desc;
    std::string suffix;
    while (c->isArray()) { suffix += "[]"; c = c->component; }
    return c->externalName() + suffix;
}

// Builds a Class[] from descriptors, for parameter types and interfaces alike. A descriptor that
// has no class leaves a null at its index, so positions still match the input.
Object* classArray(const std::vector<std::string>& descs)
{
    Object* a = newArray(arrayOf(vm().klass), static_cast<jsize>(descs.size()));
    for (size_t i = 0; i < descs.size(); ++i) {
        Class* c = classForDescriptor(descs[i]);
        a->elems[i] = c ? mirror(c) : nullptr;
    }
    return a;
}

// Arguments of a reflective call: unboxed and widened for primitive parameters.
bool reflectArgs(ThreadState* ts, Method* m, Object* array, std::vector<Slot>& out)
{
    // A null argument array counts as an empty one, so it suits a method without parameters.
    size_t n = array ? array->elems.size() : 0;
    if (n != m->params.size()) {
        raise(ts, "java/lang/IllegalArgumentException", "wrong number of arguments");
        return false;
    }
    out.assign(n, zero());
    for (size_t i = 0; i < n; ++i) {
        Object* a = array->elems[i];
        const std::string& p = m->params[i];
        if (isRefType(p[0])) {
            if (!fits(a, p)) { raise(ts, "java/lang/IllegalArgumentException", "argument type mismatch"); return false; }
            out[i].l = a;
        } else {
            // A null argument has box type 0 and is refused here. The test of t must come first,
            // because valueOf needs a real box.
            char t = boxType(a);
            if (!t || !widen(t, p[0], valueOf(a), out[i])) {
                raise(ts, "java/lang/IllegalArgumentException", "argument type mismatch");
                return false;
            }
        }
    }
    return true;
}

Object* box(char t, const Slot& v)
{
    for (auto& b : kBoxes)
        if (b.t == t) {
            // The box is filled directly instead of through its constructor, so boxing runs no
            // Java-level call. An unknown letter, such as V, ends in the null below.
            Object* o = alloc(loadedClass(b.cls));
            valueOf(o) = v;
            return o;
        }
    return nullptr;
}

// An exception of a reflective call becomes the target of an InvocationTargetException.
void wrapTarget(ThreadState* ts)
{
    if (!ts->pending) return;
    Object* target = ts->pending;
    Object* ite = alloc(loadedClass("java/lang/reflect/InvocationTargetException"));
    // The wrapper is built without running a constructor, so the field is set by hand. getCause
    // and getTargetException both read this field, and so both find the original exception.
    ite->fields[fieldByName(ite->cls, "target", false)->slot].l = target;
    ts->pending = ite;
}

// ---- the classes

void defineLang()
{
    Vm& v = vm();
    // Object and Class come first because everything after them depends on them: other classes
    // name Object as super, and a mirror is an instance of Class. Their own mirrors are therefore
    // requested once both exist.
    v.object = cls("java/lang/Object", nullptr);
    v.klass = cls("java/lang/Class", v.object, true);
    mirror(v.object);
    mirror(v.klass);
    v.serializable = iface("java/io/Serializable");
    v.cloneable = iface("java/lang/Cloneable");
    v.charSequence = iface("java/lang/CharSequence");
    // These signatures must stay identical to the ones defined on String below, as name and
    // signature are what ties an interface method to its implementation.
    abstractMethod(v.charSequence, "length", "()I");
    abstractMethod(v.charSequence, "charAt", "(I)C");
    abstractMethod(v.charSequence, "toString", "()Ljava/lang/String;");
    abstractMethod(iface("java/lang/Runnable"), "run", "()V");
    v.klass->interfaces = {v.serializable};

    // Primitive classes are built by hand, without a superclass, and are found through
    // v.primitives by descriptor letter. V is included so that a void return type has a Class as
    // well. defineBoxes takes the TYPE fields from this table.
    for (char t : std::string("ZBCSIJFDV")) {
        auto* p = new Class();
        p->name = primitiveName(t);
        p->isPrimitive = p->isFinal = p->isAbstract = true;
        p->primType = t;
        mirror(p);
        v.primitives[static_cast<unsigned char>(t)] = p;
    }

    Class* o = v.object;
    def(o, "<init>", "()V", [](ThreadState*, Object*, const Slot*) { return zero(); });
    def(o, "getClass", "()Ljava/lang/Class;", [](ThreadState*, Object* self, const Slot*) { return Lv(mirror(self->cls)); });
    def(o, "hashCode", "()I", [](ThreadState*, Object* self, const Slot*) { return I(self->hash); });
    def(o, "equals", "(Ljava/lang/Object;)Z", [](ThreadState*, Object* self, const Slot* a) { return Z(self == a[0].l); });
    def(o, "toString", "()Ljava/lang/String;", [](ThreadState* ts, Object* self, const Slot*) {
        // hashCode is called virtually, so an override shows up in the text as it does in Java. If
        // that override throws, its exception stays pending and no string is made. A hash of 255
        // gives java.lang.Object@ff.
        Slot h = call(ts, self, "hashCode", "()I");
        if (ts->pending) return zero();
        char buf[16];
        std::snprintf(buf, sizeof buf, "%lx", static_cast<unsigned long>(h.i));
        return str(self->cls->externalName() + "@" + buf);
    });

    Class* k = v.klass;
    def(k, "getName", "()Ljava/lang/String;", [](ThreadState*, Object* self, const Slot*) {
        return str(self->mirrorOf->externalName());
    });
    def(k, "toString", "()Ljava/lang/String;", [](ThreadState*, Object* self, const Slot*) {
        Class* c = self->mirrorOf;
        return str((c->isPrimitive ? "" : c->isInterface ? "interface " : "class ") + c->externalName());
    });
    // Strips array layers, then keeps what follows the last slash or dollar sign:
    // java/util/Map$Entry gives Entry, and an array of String gives String[]. A name with neither
    // character, such as int, is used whole.
    def(k, "getSimpleName", "()Ljava/lang/String;", [](ThreadState*, Object* self, const Slot*) {
        Class* c = self->mirrorOf;
        std::string suffix;
        while (c->isArray()) { suffix += "[]"; c = c->component; }
        std::string n = c->name;
        size_t cut = n.find_last_of("/$");
        return str((cut == std::string::npos ? n : n.substr(cut + 1)) + suffix);
    });
    def(k, "isArray", "()Z", [](ThreadState*, Object* self, const Slot*) { return Z(self->mirrorOf->isArray()); });
    def(k, "isInterface", "()Z", [](ThreadState*, Object* self, const Slot*) { return Z(self->mirrorOf->isInterface); });
    def(k, "isPrimitive", "()Z", [](ThreadState*, Object* self, const Slot*) { return Z(self->mirrorOf->isPrimitive); });
    def(k, "getComponentType", "()Ljava/lang/Class;", [](ThreadState*, Object* self, const Slot*) {
        Class* c = self->mirrorOf->component;
        return Lv(c ? mirror(c) : nullptr);
    });
    def(k, "getSuperclass", "()Ljava/lang/Class;", [](ThreadState*, Object* self, const Slot*) {
        Class* c = self->mirrorOf;
        // Interfaces and primitives have no superclass in Java's view, whatever super holds, and
        // Object has none at all.
        return Lv(c->isInterface || c->isPrimitive || !c->super ? nullptr : mirror(c->super));
    });
    def(k, "getInterfaces", "()[Ljava/lang/Class;", [](ThreadState*, Object* self, const Slot*) {
        std::vector<std::string> d;
        for (Class* i : self->mirrorOf->interfaces) d.push_back(i->descriptor());
        return Lv(classArray(d));
    });
    def(k, "isInstance", "(Ljava/lang/Object;)Z", [](ThreadState*, Object* self, const Slot* a) {
        // The null test comes first because the class is read from the object; null is an instance
        // of nothing.
        return Z(a[0].l && assignable(a[0].l->cls, self->mirrorOf));
    });
    def(k, "isAssignableFrom", "(Ljava/lang/Class;)Z", [](ThreadState* ts, Object* self, const Slot* a) {
        if (!a[0].l) { npe(ts); return zero(); }
        // The argument order matters: the first is the class assigned from, the second the one
        // assigned to, which is the receiver.
        return Z(assignable(a[0].l->mirrorOf, self->mirrorOf));
    });
    // Interfaces, arrays and primitives give an empty array rather than null. Each call makes new
    // Constructor objects.
    def(k, "getConstructors", "()[Ljava/lang/reflect/Constructor;", [](ThreadState*, Object* self, const Slot*) {
        std::vector<Object*> ctors;
        Class* c = self->mirrorOf;
        if (!c->isInterface && !c->isArray() && !c->isPrimitive)
            for (auto& m : c->methods)
                if (m->isCtor) ctors.push_back(reflect(m.get()));
        Object* a = newArray(arrayOf(g_constructor), static_cast<jsize>(ctors.size()));
        a->elems = ctors;
        return Lv(a);
    });
    // Walks from the class up its superclasses and then through the interfaces. A method is
    // skipped if one of the same name and signature has been found already, so an override hides
    // what it overrides and an interface reached by two paths adds nothing twice.
    def(k, "getMethods", "()[Ljava/lang/reflect/Method;", [](ThreadState*, Object* self, const Slot*) {
        std::vector<Method*> found;
        auto add = [&](Class* c) {
            for (auto& m : c->methods) {
                if (m->isCtor) continue;
                bool hidden = false;
                for (Method* f : found) hidden |= f->name == m->name && f->sig == m->sig;
                if (!hidden) found.push_back(m.get());
            }
        };
        std::vector<Class*> ifaces;
        for (Class* c = self->mirrorOf; c && !c->isPrimitive; c = c->super) {
            add(c);
            // Interfaces are only collected during this walk, so that the methods of all
            // superclasses are added before them and a class's implementation wins over the
            // interface's declaration.
            for (Class* i : c->interfaces) ifaces.push_back(i);
        }
        // The list grows while it is being walked, which makes the search cover superinterfaces at
        // any depth. It has to be indexed for that, since push_back may move the storage and
        // invalidate iterators.
        for (size_t i = 0; i < ifaces.size(); ++i) {
            add(ifaces[i]);
            for (Class* j : ifaces[i]->interfaces) ifaces.push_back(j);
        }
        Object* a = newArray(arrayOf(g_method), static_cast<jsize>(found.size()));
        for (size_t i = 0; i < found.size(); ++i) a->elems[i] = reflect(found[i]);
        return Lv(a);
    });
    def(k, "forName", "(Ljava/lang/String;)Ljava/lang/Class;", [](ThreadState* ts, Object*, const Slot* a) {
        if (!a[0].l) return Lv(npe(ts));
        std::string n = toUtf8(a[0].l->chars);
        std::string jni = n;
        for (auto& ch : jni) if (ch == '.') ch = '/';
        // Binary names use dots, so a name that already contains a slash is refused rather than
        // accepted by accident: java.lang.String is found, java/lang/String is not. The exception
        // carries the name as the caller wrote it.
        Class* c = n.find('/') == std::string::npos ? loadedClass(jni) : nullptr;
        if (!c) { raise(ts, "java/lang/ClassNotFoundException", n); return zero(); }
        return Lv(mirror(c));
    }, true);

    // Class loaders: what each one finds (visibleThrough), by binary name ("a.b.C", "[I").
    Class* loader = cls("java/lang/ClassLoader", o);
    loader->isAbstract = true;
    cls("jdk/internal/loader/ClassLoaders$AppClassLoader", loader, true);
    cls("java/net/URLClassLoader", loader);
    // Shared by the three-argument forName and loadClass. Besides being loaded, the class must be
    // visible through the given loader, and primitives are refused; all these cases raise the same
    // ClassNotFoundException. The intrinsics copy this lambda, as they outlive this function.
    auto find = [](ThreadState* ts, Object* name, Object* through) -> Slot {
        if (!name) return Lv(npe(ts));
        std::string n = toUtf8(name->chars);
        std::string jni = n;
        for (auto& ch : jni) if (ch == '.') ch = '/';
        Class* c = n.find('/') == std::string::npos ? loadedClass(jni) : nullptr;
        if (!c || c->isPrimitive || !visibleThrough(c, through)) {
            raise(ts, "java/lang/ClassNotFoundException", n);
            return zero();
        }
        return Lv(mirror(c));
    };
    // The flag in a[1] is not read; only the name and the loader decide the result.
    def(k, "forName", "(Ljava/lang/String;ZLjava/lang/ClassLoader;)Ljava/lang/Class;", [find](ThreadState* ts, Object*, const Slot* a) {
        return find(ts, a[0].l, a[2].l);
    }, true);
    // An array class has no loader of its own in Java; it reports that of its innermost element
    // type, so the layers are peeled off first.
    def(k, "getClassLoader", "()Ljava/lang/ClassLoader;", [](ThreadState*, Object* self, const Slot*) {
        Class* c = self->mirrorOf;
        while (c->isArray()) c = c->component;
        return Lv(classLoaderOf(c));
    });
    def(loader, "loadClass", "(Ljava/lang/String;)Ljava/lang/Class;", [find](ThreadState* ts, Object* self, const Slot* a) {
        return find(ts, a[0].l, self);
    });
    def(loader, "getParent", "()Ljava/lang/ClassLoader;", [](ThreadState*, Object* self, const Slot*) {
        // Loaders of kind Test have the system class loader as parent, the same object that
        // getSystemClassLoader returns. Other loaders report null, which ends a walk up the
        // parents.
        return Lv(self->loaderOf && self->loaderOf->kind == Loader::Test ? loaderNamed("")->object : nullptr);
    });
    def(loader, "getSystemClassLoader", "()Ljava/lang/ClassLoader;", [](ThreadState*, Object*, const Slot*) {
        return Lv(loaderNamed("")->object);
    }, true);

    Class* s = v.string = cls("java/lang/String", o, true);
    s->interfaces = {v.serializable, v.charSequence};
    // The constructors work on an object that has already been allocated, and so they fill its
    // chars in place instead of creating a new string.
    def(s, "<init>", "()V", [](ThreadState*, Object* self, const Slot*) { self->chars.clear(); return zero(); });
    def(s, "<init>", "(Ljava/lang/String;)V", [](ThreadState* ts, Object* self, const Slot* a) {
        if (!a[0].l) return Lv(npe(ts));
        self->chars = a[0].l->chars;
        return zero();
    });
    def(s, "<init>", "([C)V", [](ThreadState* ts, Object* self, const Slot* a) {
        if (!a[0].l) return Lv(npe(ts));
        // The array stores its characters as raw bytes in prim, hence the cast; length counts
        // elements, so it is the right size for char16_t units.
        self->chars.assign(reinterpret_cast<const char16_t*>(a[0].l->prim.data()), static_cast<size_t>(a[0].l->length));
        return zero();
    });
    // Counts UTF-16 units as Java does, so a character outside the basic plane counts as two.
    def(s, "length", "()I", [](ThreadState*, Object* self, const Slot*) { return I(static_cast<jint>(self->chars.size())); });
    def(s, "isEmpty", "()Z", [](ThreadState*, Object* self, const Slot*) { return Z(self->chars.empty()); });
    def(s, "charAt", "(I)C", [](ThreadState* ts, Object* self, const Slot* a) {
        jint i = a[0].i;
        // The sign is tested first, because a negative index cast to size_t would become a huge
        // number; the same order keeps the message showing the index as given.
        if (i < 0 || static_cast<size_t>(i) >= self->chars.size()) {
            raise(ts, "java/lang/StringIndexOutOfBoundsException",
                  "index " + std::to_string(i) + ", length " + std::to_string(self->chars.size()));
            return zero();
        }
        Slot r = zero();
        r.c = self->chars[static_cast<size_t>(i)];
        return r;
    });
    def(s, "equals", "(Ljava/lang/Object;)Z", [](ThreadState*, Object* self, const Slot* a) {
        return Z(a[0].l && a[0].l->cls == vm().string && a[0].l->chars == self->chars);
    });
    def(s, "hashCode", "()I", [](ThreadState*, Object* self, const Slot*) {
        // Unsigned arithmetic makes the overflow wrap, which Java requires and signed C++
        // arithmetic does not define. For "ab" the steps are 97 and then 31 * 97 + 98 = 3105.
        uint32_t h = 0;
        for (char16_t ch : self->chars) h = 31 * h + ch;
        return I(static_cast<jint>(h));
    });
    def(s, "toString", "()Ljava/lang/String;", [](ThreadState*, Object* self, const Slot*) { return Lv(self); });
    def(s, "concat", "(Ljava/lang/String;)Ljava/lang/String;", [](ThreadState* ts, Object* self, const Slot* a) {
        if (!a[0].l) return Lv(npe(ts));
        return Lv(newString(self->chars + a[0].l->chars));
    });
}

void defineThrowables()
{
    Vm& v = vm();
    Class* t = v.throwable = cls("java/lang/Throwable", v.object);
    t->interfaces = {v.serializable};
    // Both fields are kept in the Vm so that code without a class lookup can reach them. layout
    // has to follow the last addField, since the slot numbers are used by the accessors below.
    v.detailMessage = addField(t, "detailMessage", "Ljava/lang/String;", false);
    v.cause = addField(t, "cause", "Ljava/lang/Throwable;", false);
    layout(t);
    // The explicit reference return type lets the intrinsics assign through these accessors; a
    // deduced type would return a copy and the writes would be lost. The slot is looked up at each
    // call, not captured.
    auto msg = [](Object* self) -> Slot& { return self->fields[vm().detailMessage->slot]; };
    auto cause = [](Object* self) -> Slot& { return self->fields[vm().cause->slot]; };
    def(t, "<init>", "()V", [](ThreadState*, Object*, const Slot*) { return zero(); });
    def(t, "<init>", "(Ljava/lang/String;)V", [msg](ThreadState*, Object* self, const Slot* a) { msg(self) = a[0]; return zero(); });
    def(t, "<init>", "(Ljava/lang/String;Ljava/lang/Throwable;)V", [msg, cause](ThreadState*, Object* self, const Slot* a) {
        msg(self) = a[0];
        cause(self) = a[1];
        return zero();
    });
    def(t, "<init>", "(Ljava/lang/Throwable;)V", [msg, cause](ThreadState* ts, Object* self, const Slot* a) {
        cause(self) = a[0];
        // The message is the cause's own toString, as in Java, which may run user code. A null
        // cause leaves the message null.
        if (a[0].l) msg(self) = call(ts, a[0].l, "toString", "()Ljava/lang/String;");
        return zero();
    });
    def(t, "getMessage", "()Ljava/lang/String;", [msg](ThreadState*, Object* self, const Slot*) { return msg(self); });
    def(t, "getLocalizedMessage", "()Ljava/lang/String;", [](ThreadState* ts, Object* self, const Slot*) {
        // Goes through the virtual call so that a class overriding getMessage also changes
        // getLocalizedMessage, and through it toString.
        return call(ts, self, "getMessage", "()Ljava/lang/String;");
    });
    def(t, "getCause", "()Ljava/lang/Throwable;", [cause](ThreadState*, Object* self, const Slot*) { return cause(self); });
    def(t, "initCause", "(Ljava/lang/Throwable;)Ljava/lang/Throwable;", [cause](ThreadState*, Object* self, const Slot* a) {
        cause(self) = a[0];
        return Lv(self);
    });
    def(t, "toString", "()Ljava/lang/String;", [](ThreadState* ts, Object* self, const Slot*) {
        Slot m = call(ts, self, "getLocalizedMessage", "()Ljava/lang/String;");
        if (ts->pending) return zero();
        // Without a message the text is the class name alone; with one it reads like
        // java.io.IOException: disk full.
        return str(self->cls->externalName() + (m.l ? ": " + toUtf8(m.l->chars) : ""));
    });
    // Writes the toString line to stderr and no frames. If toString is null or throws, nothing is
    // written.
    def(t, "printStackTrace", "()V", [](ThreadState* ts, Object* self, const Slot*) {
        Slot s = call(ts, self, "toString", "()Ljava/lang/String;");
        if (s.l) std::fprintf(stderr, "%s\n", toUtf8(s.l->chars).c_str());
        return zero();
    });

    // Each with the four constructors of Throwable, handed on to the superclass.
    static const char* const kThrowables[][2] = {
        {"java/lang/Exception", "java/lang/Throwable"},
        {"java/lang/Error", "java/lang/Throwable"},
        {"java/lang/RuntimeException", "java/lang/Exception"},
        {"java/io/IOException", "java/lang/Exception"},
        {"java/lang/ReflectiveOperationException", "java/lang/Exception"},
        {"java/lang/ClassNotFoundException", "java/lang/ReflectiveOperationException"},
        {"java/lang/InstantiationException", "java/lang/ReflectiveOperationException"},
        {"java/lang/IllegalAccessException", "java/lang/ReflectiveOperationException"},
        {"java/lang/NoSuchFieldException", "java/lang/ReflectiveOperationException"},
        {"java/lang/NoSuchMethodException", "java/lang/ReflectiveOperationException"},
        {"java/lang/reflect/InvocationTargetException", "java/lang/ReflectiveOperationException"},
        {"java/lang/LinkageError", "java/lang/Error"},
        {"java/lang/NoClassDefFoundError", "java/lang/LinkageError"},
        {"java/lang/UnsatisfiedLinkError", "java/lang/LinkageError"},
        {"java/lang/IncompatibleClassChangeError", "java/lang/LinkageError"},
        {"java/lang/NoSuchFieldError", "java/lang/IncompatibleClassChangeError"},
        {"java/lang/NoSuchMethodError", "java/lang/IncompatibleClassChangeError"},
        {"java/lang/AbstractMethodError", "java/lang/IncompatibleClassChangeError"},
        {"java/lang/InstantiationError", "java/lang/IncompatibleClassChangeError"},
        {"java/lang/VirtualMachineError", "java/lang/Error"},
        {"java/lang/OutOfMemoryError", "java/lang/VirtualMachineError"},
        {"java/lang/InternalError", "java/lang/VirtualMachineError"},
        {"java/lang/IllegalArgumentException", "java/lang/RuntimeException"},
        {"java/lang/IllegalStateException", "java/lang/RuntimeException"},
        {"java/lang/IllegalMonitorStateException", "java/lang/RuntimeException"},
        {"java/lang/IndexOutOfBoundsException", "java/lang/RuntimeException"},
        {"java/lang/ArrayIndexOutOfBoundsException", "java/lang/IndexOutOfBoundsException"},
        {"java/lang/StringIndexOutOfBoundsException", "java/lang/IndexOutOfBoundsException"},
        {"java/lang/ArrayStoreException", "java/lang/RuntimeException"},
        {"java/lang/NullPointerException", "java/lang/RuntimeException"},
        {"java/lang/ClassCastException", "java/lang/RuntimeException"},
        {"java/lang/NegativeArraySizeException", "java/lang/RuntimeException"},
        {"java/lang/ArithmeticException", "java/lang/RuntimeException"},
        {"java/lang/UnsupportedOperationException", "java/lang/RuntimeException"},
        {"java/lang/SecurityException", "java/lang/RuntimeException"},
        {"java/lang/InterruptedException", "java/lang/Exception"},
    };
    // A row's superclass is looked up among the loaded classes, so it must stand in an earlier row
    // or be Throwable. New exceptions have to be added after their parent.
    for (auto& e : kThrowables) {
        Class* c = cls(e[0], loadedClass(e[1]));
        for (const char* sig : {"()V", "(Ljava/lang/String;)V", "(Ljava/lang/String;Ljava/lang/Throwable;)V", "(Ljava/lang/Throwable;)V"}) {
            Method* m = addMethod(c, "<init>", sig, false);
            m->intrinsic = superConstructor(m);
        }
    }
    // Set after the loop because the class still needs its constructors, which its subclasses
    // call. Constructor.newInstance refuses abstract classes.
    loadedClass("java/lang/VirtualMachineError")->isAbstract = true;

    // InvocationTargetException keeps the exception as its target (and cause).
    Class* ite = loadedClass("java/lang/reflect/InvocationTargetException");
    // The field is added after the class was made, so the layout is computed again. This must
    // happen before any instance is allocated, as an object needs room for the extra slot; no row
    // of the table derives from this class.
    Field* target = addField(ite, "target", "Ljava/lang/Throwable;", false);
    layout(ite);
    // Replaces the body that the loop installed. The exception goes to target and not to cause,
    // and the message stays null, unlike in Throwable's own constructor of this signature.
    def(ite, "<init>", "(Ljava/lang/Throwable;)V", [target](ThreadState*, Object* self, const Slot* a) {
        self->fields[target->slot] = a[0];
        return zero();
    });
    def(ite, "<init>", "(Ljava/lang/Throwable;Ljava/lang/String;)V", [target](ThreadState*, Object* self, const Slot* a) {
        self->fields[target->slot] = a[0];
        self->fields[vm().detailMessage->slot] = a[1];
        return zero();
    });
    // Overrides the inherited getCause, which would read the cause field and find nothing there.
    for (const char* name : {"getTargetException", "getCause"})
        def(ite, name, "()Ljava/lang/Throwable;", [target](ThreadState*, Object* self, const Slot*) { return self->fields[target->slot]; });
}

void defineBoxes()
{
    Vm& v = vm();
    Class* number = cls("java/lang/Number", v.object);
    number->isAbstract = true;
    number->interfaces = {v.serializable};
    def(number, "<init>", "()V", [](ThreadState*, Object*, const Slot*) { return zero(); });
    abstractMethod(number, "intValue", "()I");
    abstractMethod(number, "longValue", "()J");
    abstractMethod(number, "floatValue", "()F");
    abstractMethod(number, "doubleValue", "()D");
    // Number's default narrows the virtual intValue, so a user subclass that implements the four
    // abstract methods gets byteValue and shortValue with it. The box classes override both.
    def(number, "byteValue", "()B", [](ThreadState* ts, Object* self, const Slot*) {
        Slot r = zero();
        r.b = static_cast<jbyte>(call(ts, self, "intValue", "()I").i);
        return r;
    });
    def(number, "shortValue", "()S", [](ThreadState* ts, Object* self, const Slot*) {
        Slot r = zero();
        r.s = static_cast<jshort>(call(ts, self, "intValue", "()I").i);
        return r;
    });

    for (const BoxKind& b : kBoxes) {
        char t = b.t;
        bool numeric = t != 'Z' && t != 'C';
        // Boolean and Character are not Numbers in Java, so they extend Object directly and skip
        // the conversion methods below.
        Class* c = cls(b.cls, numeric ? number : v.object, true);
        c->interfaces = {v.serializable};
        std::string sig(1, t);
        addField(c, "value", sig, false);
        // Fixes the slot of value. TYPE comes afterwards, as a static field keeps its value in the
        // Field itself and takes no room in instances.
        layout(c);
        Field* type = addField(c, "TYPE", "Ljava/lang/Class;", true);
        type->value.l = mirror(v.primitives[static_cast<unsigned char>(t)]);
        def(c, "<init>", ("(" + sig + ")V").c_str(), [](ThreadState*, Object* self, const Slot* a) { valueOf(self) = a[0]; return zero(); });
        // The signature is assembled from the table, giving (I)Ljava/lang/Integer; for the int
        // box. The letter is captured because a static method has no receiver to take it from.
        def(c, "valueOf", ("(" + sig + ")L" + b.cls + ";").c_str(), [t](ThreadState*, Object*, const Slot* a) { return Lv(box(t, a[0])); }, true);
        def(c, b.getter, ("()" + sig).c_str(), [](ThreadState*, Object* self, const Slot*) { return valueOf(self); });
        if (numeric) {
            def(c, "intValue", "()I", [t](ThreadState*, Object* self, const Slot*) {
                Slot s = valueOf(self);
                // Floating values clamp to the int range, while a long keeps its low 32 bits: 1e10
                // gives 2147483647, but the long 4294967297 gives 1. Taking a double through long
                // instead would give 1410065408 for 1e10.
                return I(t == 'F' || t == 'D' ? d2i(asDouble(t, s)) : static_cast<jint>(asLong(t, s)));
            });
            def(c, "longValue", "()J", [t](ThreadState*, Object* self, const Slot*) { return Jv(asLong(t, valueOf(self))); });
            def(c, "floatValue", "()F", [t](ThreadState*, Object* self, const Slot*) {
                Slot r = zero();
                // A long is converted straight to float, because going through double first could
                // round twice and end on a neighbouring value.
                r.f = t == 'J' ? static_cast<jfloat>(valueOf(self).j) : static_cast<jfloat>(asDouble(t, valueOf(self)));
                return r;
            });
            def(c, "doubleValue", "()D", [t](ThreadState*, Object* self, const Slot*) {
                Slot r = zero();
                r.d = asDouble(t, valueOf(self));
                return r;
            });
            def(c, "byteValue", "()B", [t](ThreadState*, Object* self, const Slot*) {
                Slot r = zero();
                Slot s = valueOf(self);
                // Java narrows floating values in two steps, first to int with clamping and then
                // by dropping the upper bits, so 300.0 gives 44. shortValue below does the same,
                // turning 70000.0 into 4464.
                r.b = static_cast<jbyte>(t == 'F' || t == 'D' ? d2i(asDouble(t, s)) : asLong(t, s));
                return r;
            });
            def(c, "shortValue", "()S", [t](ThreadState*, Object* self, const Slot*) {
                Slot r = zero();
                Slot s = valueOf(self);
                r.s = static_cast<jshort>(t == 'F' || t == 'D' ? d2i(asDouble(t, s)) : asLong(t, s));
                return r;
            });
        }
        def(c, "toString", "()Ljava/lang/String;", [t](ThreadState*, Object* self, const Slot*) { return str(boxText(t, valueOf(self))); });
        def(c, "hashCode", "()I", [t](ThreadState*, Object* self, const Slot*) { return I(boxHash(t, valueOf(self))); });
        def(c, "equals", "(Ljava/lang/Object;)Z", [](ThreadState*, Object* self, const Slot* a) {
            Object* o = a[0].l;
            // The classes must be the same, so an Integer 1 does not equal a Long 1. Once they
            // are, one type letter serves both values.
            return Z(o && o->cls == self->cls && boxEquals(boxType(self), valueOf(self), valueOf(o)));
        });
    }
    Class* boolean = loadedClass("java/lang/Boolean");
    // Runs after the loop, since box allocates a Boolean and needs the finished class with its
    // value field.
    for (bool val : {true, false}) {
        Field* f = addField(boolean, val ? "TRUE" : "FALSE", "Ljava/lang/Boolean;", true);
        f->value.l = box('Z', Z(val));
    }
}

void defineDate()
{
    Vm& v = vm();
    Class* d = cls("java/util/Date", v.object);
    d->interfaces = {v.serializable, v.cloneable};
    Field* fast = addField(d, "fastTime", "J", false);
    layout(d);
    def(d, "<init>", "()V", [fast](ThreadState*, Object* self, const Slot*) {
        // FILETIME counts 100-nanosecond ticks from 1601 in two 32-bit halves. They are joined,
        // moved to the 1970 origin that Java uses, and divided by 10000 to give milliseconds.
        FILETIME ft;
        GetSystemTimeAsFileTime(&ft);
        unsigned long long t = (static_cast<unsigned long long>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime;
        self->fields[fast->slot].j = static_cast<jlong>((t - 116444736000000000ULL) / 10000);
        return zero();
    });
    def(d, "<init>", "(J)V", [fast](ThreadState*, Object* self, const Slot* a) { self->fields[fast->slot] = a[0]; return zero(); });
    def(d, "getTime", "()J", [fast](ThreadState*, Object* self, const Slot*) { return self->fields[fast->slot]; });
    def(d, "setTime", "(J)V", [fast](ThreadState*, Object* self, const Slot* a) { self->fields[fast->slot] = a[0]; return zero(); });
    def(d, "equals", "(Ljava/lang/Object;)Z", [d](ThreadState* ts, Object* self, const Slot* a) {
        Object* o = a[0].l;
        // Subclasses of Date are accepted as well, so the comparison is by time and not by exact
        // class. getTime is called virtually on both sides, which honours an override.
        if (!o || !assignable(o->cls, d)) return Z(false);
        Slot x = call(ts, self, "getTime", "()J"), y = call(ts, o, "getTime", "()J");
        return Z(x.j == y.j);
    });
    def(d, "hashCode", "()I", [](ThreadState* ts, Object* self, const Slot*) {
        jlong t = call(ts, self, "getTime", "()J").j;
        // The same folding as for a Long box, so a Date hashes like its time value.
        return I(static_cast<jint>(t ^ static_cast<jlong>(static_cast<unsigned long long>(t) >> 32)));
    });
}

void defineReflection()
{
    Vm& v = vm();
    // The member pointer is untyped, and the cast trusts that self was made by reflect(Method*).
    // That holds for Constructor and Method objects, whose shared methods sit on Executable; Field
    // has its own accessor below.
    auto member = [](Object* self) { return static_cast<Method*>(self->member); };
    Class* exec = cls("java/lang/reflect/Executable", v.object);
    exec->isAbstract = true;
    def(exec, "getName", "()Ljava/lang/String;", [member](ThreadState*, Object* self, const Slot*) {
        Method* m = member(self);
        // A constructor reports its class's name, as in Java, not the internal <init>.
        return str(m->isCtor ? m->owner->externalName() : m->name);
    });
    def(exec, "getParameterTypes", "()[Ljava/lang/Class;", [member](ThreadState*, Object* self, const Slot*) {
        return Lv(classArray(member(self)->params));
    });
    def(exec, "getParameterCount", "()I", [member](ThreadState*, Object* self, const Slot*) {
        return I(static_cast<jint>(member(self)->params.size()));
    });
    def(exec, "getDeclaringClass", "()Ljava/lang/Class;", [member](ThreadState*, Object* self, const Slot*) {
        return Lv(mirror(member(self)->owner));
    });
    // Joins the parameter types with commas and no spaces, as Java's own toString does:
    // int,java.lang.String.
    auto paramList = [](Method* m) {
        std::string s;
        for (auto& p : m->params) s += (s.empty() ? "" : ",") + typeName(p);
        return s;
    };

    g_constructor = cls("java/lang/reflect/Constructor", exec, true);
    def(g_constructor, "newInstance", "([Ljava/lang/Object;)Ljava/lang/Object;", [member](ThreadState* ts, Object* self, const Slot* a) {
        Method* m = member(self);
        std::vector<Slot> args;
        // Checked before the arguments and the allocation, so no instance of an abstract class
        // comes into being, whatever was passed.
        if (m->owner->isAbstract) { raise(ts, "java/lang/InstantiationException", m->owner->externalName()); return zero(); }
        if (!reflectArgs(ts, m, a[0].l, args)) return zero();
        Object* o = alloc(m->owner);
        // The constructor is invoked directly without virtual lookup, since it belongs to exactly
        // this class. Its return slot is ignored; the new object is the result, unless the
        // constructor threw.
        invoke(ts, m, o, args);
        wrapTarget(ts);
        return ts->pending ? zero() : Lv(o);
    });
    def(g_constructor, "toString", "()Ljava/lang/String;", [member, paramList](ThreadState*, Object* self, const Slot*) {
        Method* m = member(self);
        return str("public " + m->owner->externalName() + "(" + paramList(m) + ")");
    });

    g_method = cls("java/lang/reflect/Method", exec, true);
    def(g_method, "getReturnType", "()Ljava/lang/Class;", [member](ThreadState*, Object* self, const Slot*) {
        return Lv(mirror(classForDescriptor(member(self)->ret)));
    });
    def(g_method, "invoke", "(Ljava/lang/Object;[Ljava/lang/Object;)Ljava/lang/Object;", [member](ThreadState* ts, Object* self, const Slot* a) {
        Method* m = member(self);
        Object* target = a[0].l;
        // An instance method needs a target whose class fits the declaring class. For a static
        // method the target is ignored, so null or any object may be passed.
        if (!m->isStatic) {
            if (!target) return Lv(npe(ts));
            if (!assignable(target->cls, m->owner)) {
                raise(ts, "java/lang/IllegalArgumentException", "object is not an instance of declaring class");
                return zero();
            }
        }
        std::vector<Slot> args;
        if (!reflectArgs(ts, m, a[1].l, args)) return zero();
        // Instance calls are resolved against the target's class, so a Method taken from a
        // superclass or interface runs the override. A static call passes the class mirror as
        // receiver, as JNI does.
        Slot r = invoke(ts, m->isStatic ? m : resolveVirtual(target->cls, m), m->isStatic ? mirror(m->owner) : target, args);
        wrapTarget(ts);
        // A void method yields null, and so does one that threw, whose wrapped exception is
        // pending. Primitive results are boxed, so an int return arrives as an Integer.
        if (ts->pending || m->ret == "V") return zero();
        return isRefType(m->retType()) ? r : Lv(box(m->retType(), r));
    });
    def(g_method, "toString", "()Ljava/lang/String;", [member, paramList](ThreadState*, Object* self, const Slot*) {
        Method* m = member(self);
        return str(std::string("public ") + (m->isStatic ? "static " : "") + typeName(m->ret == "V" ? "V" : m->ret) + " " +
                   m->owner->externalName() + "." + m->name + "(" + paramList(m) + ")");
    });

    g_field = cls("java/lang/reflect/Field", v.object, true);
    auto field = [](Object* self) { return static_cast<Field*>(self->member); };
    def(g_field, "getName", "()Ljava/lang/String;", [field](ThreadState*, Object* self, const Slot*) { return str(field(self)->name); });
    def(g_field, "getType", "()Ljava/lang/Class;", [field](ThreadState*, Object* self, const Slot*) {
        return Lv(mirror(classForDescriptor(field(self)->sig)));
    });
    def(g_field, "getDeclaringClass", "()Ljava/lang/Class;", [field](ThreadState*, Object* self, const Slot*) {
        return Lv(mirror(field(self)->owner));
    });
}

} // namespace

// Makes a fresh wrapper for each call, so two lookups of one method give different objects that
// share the same member. It needs the classes from defineReflection to exist.
Object* reflect(Method* m)
{
    Object* o = alloc(m->isCtor ? g_constructor : g_method);
    o->member = m;
    return o;
}

Object* reflect(Field* f)
{
    Object* o = alloc(g_field);
    o->member = f;
    return o;
}

Object* boxed(char t, const Slot& v) { return box(t, v); }
char boxTypeOf(Object* o) { return boxType(o); }
Slot& boxValue(Object* b) { return valueOf(b); }

// Recovers the Method behind a Java object, or null for null and for objects of other classes.
// Comparing the class first is what makes the cast of the untyped member valid, since Field
// objects use the same pointer for a Field.
Method* reflectedMethod(Object* o)
{
    return o && (o->cls == g_constructor || o->cls == g_method) ? static_cast<Method*>(o->member) : nullptr;
}

Field* reflectedField(Object* o)
{
    return o && o->cls == g_field ? static_cast<Field*>(o->member) : nullptr;
}

// The order matters. defineLang provides Object, Serializable and the primitive classes that the
// others build on: throwables and boxes list Serializable, and the TYPE fields need the
// primitives. Java code should run after the last call, when exceptions, boxes and the reflection
// classes are all in place.
void defineBuiltins()
{
    defineLang();
    defineThrowables();
    defineBoxes();
    defineDate();
    defineReflection();
}

} // namespace impl
} // namespace tjvm
