// The object model: descriptors, classes and their members, objects, strings and arrays,
// method invocation, exceptions and text conversions.
#include "internal.h"

#include "check.h"

#include <algorithm>
#include <climits>
#include <new>

namespace tjvm {
namespace impl {

// ---------------------------------------------------------------------------------------
// Descriptors

bool skipFieldType(const char*& p)
{
    // On success p stands just past one field type: for "[[I" that is three characters on. On
    // failure p may already have moved past some brackets, so a caller has to give up on the
    // string, not resume from p.
    int dims = 0;
    while (*p == '[') {
        ++p;
        // A JVM array type has at most 255 dimensions, so the 256th bracket is refused.
        if (++dims > 255) return false;
    }
    switch (*p) {
    case 'Z': case 'B': case 'C': case 'S': case 'I': case 'J': case 'F': case 'D':
        ++p;
        return true;
    case 'L': {
        // The class name is scanned with q, and p moves only once the closing ';' has been found.
        // Reading q[1] below is within the string, because *q is not the terminator there.
        const char* q = p + 1;
        if (*q == ';' || *q == '/') return false;
        while (*q && *q != ';') {
            // Names use the slash form with no empty parts, so "La.B;", "La//B;" and "La/;" all
            // fail.
            if (*q == '.' || *q == '[' || (*q == '/' && (q[1] == '/' || q[1] == ';'))) return false;
            ++q;
        }
        if (*q != ';') return false;
        p = q + 1;
        return true;
    }
    default:
        return false;
    }
}

// Exactly one type must fill the string. "II" fails because p stops at the second letter, and "V"
// fails because void is no field type.
bool validFieldSig(const std::string& sig)
{
    const char* p = sig.c_str();
    return skipFieldType(p) && *p == 0;
}

// Splits "(I[JLa/B;)V" into the parameters "I", "[J" and "La/B;" and the return type "V". After a
// false return, params can hold the types read before the error, so neither output is to be used
// then.
bool parseMethodSig(const std::string& sig, std::vector<std::string>& params, std::string& ret)
{
    params.clear();
    const char* p = sig.c_str();
    if (*p++ != '(') return false;
    while (*p && *p != ')') {
        const char* start = p;
        if (!skipFieldType(p)) return false;
        params.emplace_back(start, p);
    }
    // The loop above also ends at the end of the string, so a descriptor without its ')' is turned
    // down here.
    if (*p++ != ')') return false;
    if (*p == 'V') {
        ret = "V";
        return p[1] == 0;
    }
    const char* start = p;
    if (!skipFieldType(p) || *p) return false;
    ret.assign(start, p);
    return true;
}

// The size in bytes of one array element as the VM stores it. A type that is not a primitive takes
// one Object pointer, which is not a size Java code can see.
int elementSize(char t)
{
    switch (t) {
    case 'Z': case 'B': return 1;
    case 'C': case 'S': return 2;
    case 'I': case 'F': return 4;
    case 'J': case 'D': return 8;
    default: return static_cast<int>(sizeof(Object*));
    }
}

const char* primitiveName(char t)
{
    switch (t) {
    case 'Z': return "boolean";
    case 'B': return "byte";
    case 'C': return "char";
    case 'S': return "short";
    case 'I': return "int";
    case 'J': return "long";
    case 'F': return "float";
    case 'D': return "double";
    case 'V': return "void";
    default: return "?";
    }
}

// Gives text such as "a/B.run()V", with the class name left in its slash form.
std::string Method::label() const { return owner->name + "." + name + sig; }

std::string Class::externalName() const
{
    std::string n = name;
    std::replace(n.begin(), n.end(), '/', '.');
    return n;
}

// An array class is already named by its descriptor, such as "[I", so wrapping it in L and ; would
// make it malformed. arrayOf relies on this to name nested arrays.
std::string Class::descriptor() const
{
    if (isPrimitive) return std::string(1, primType);
    if (isArray()) return name;
    return "L" + name + ";";
}

// ---------------------------------------------------------------------------------------
// Classes

Class* newClass(const std::string& name, Class* super)
{
    // The class goes into the table before layout runs. While vm().klass is still unset no mirror
    // can be allocated, so classes made that early get theirs from a later call of mirror().
    Vm& v = vm();
    auto* c = new Class();
    c->name = name;
    c->super = super;
    v.classes[name] = c;
    if (v.klass) mirror(c);
    layout(c);
    return c;
}

// Inherited slots come first and a class's own instance fields follow, so a field has the same
// slot in objects of every subclass. With two inherited slots, two new fields get 2 and 3 and
// slotCount becomes 4. Static fields take no slot.
void layout(Class* c)
{
    c->slotCount = c->super ? c->super->slotCount : 0;
    for (auto& f : c->fields)
        if (!f->isStatic) f->slot = c->slotCount++;
    // A changed slot count shifts the fields of the subclasses, so they are numbered again, down
    // the whole tree. Objects that already exist are not resized; applyMember refuses a new
    // instance field once there are some.
    for (auto& kv : vm().classes)
        if (kv.second->super == c) layout(kv.second);
}

// Makes the java.lang.Class object on first request and keeps it, so a class has one mirror for
// good. The result is null while vm().klass is unset.
Object* mirror(Class* c)
{
    if (!c->mirror && vm().klass) {
        c->mirror = alloc(vm().klass);
        c->mirror->mirrorOf = c;
    }
    return c->mirror;
}

// The way back from mirror(): null for a null object and for an object that is not a Class
// instance.
Class* mirrored(Object* o)
{
    return o && o->cls == vm().klass ? o->mirrorOf : nullptr;
}

// The array class is kept in its component, so there is one per component type and assignable can
// compare pointers. It takes its component's loader, and calling this on the class "[I" gives
// "[[I".
Class* arrayOf(Class* component)
{
    if (component->arrayClass) return component->arrayClass;
    Vm& v = vm();
    auto* a = new Class();
    a->name = "[" + component->descriptor();
    a->super = v.object;
    a->interfaces = {v.cloneable, v.serializable};
    a->component = component;
    a->loader = component->loader;
    a->loaderName = component->loaderName;
    a->isFinal = true;
    a->isAbstract = true;   // arrays are made with New*Array, never AllocObject
    // This class does not go through newClass and layout, so its slot count is copied from Object
    // by hand.
    a->slotCount = v.object->slotCount;
    v.classes[a->name] = a;
    mirror(a);
    component->arrayClass = a;
    return a;
}

// Each '[' costs one recursion: "[[I" reaches the primitive int, then arrayOf runs twice on the
// way back. The result is null for a malformed descriptor or a class that cannot be found. A
// lookup can load a class from the class path.
Class* classForDescriptor(const std::string& desc)
{
    if (!validFieldSig(desc)) return nullptr;
    if (desc[0] == '[') {
        Class* comp = classForDescriptor(desc.substr(1));
        return comp ? arrayOf(comp) : nullptr;
    }
    // Drops the leading 'L' and the trailing ';': "La/B;" has five characters, and the three from
    // index 1 are "a/B".
    if (desc[0] == 'L') return loadedClass(desc.substr(1, desc.size() - 2));
    return vm().primitives[static_cast<unsigned char>(desc[0])];
}

Class* loadedClass(const std::string& name)
{
    if (name.empty()) return nullptr;
    if (name[0] == '[') return classForDescriptor(name);
    Vm& v = vm();
    // Hidden names are tested before the table, so a class that was loaded before it was hidden is
    // not found either.
    if (v.hidden.count(name)) return nullptr;
    auto it = v.classes.find(name);
    if (it != v.classes.end()) return it->second;
    std::string problem;
    Class* c = loadFromClassPath(name, problem);
    if (!problem.empty()) misuse("class path", problem);
    return c;
}

// Looks through the superclasses and, for each interface met on the way, through the interfaces it
// extends in turn.
static bool implementsInterface(Class* c, Class* iface)
{
    for (Class* k = c; k; k = k->super)
        for (Class* i : k->interfaces)
            if (i == iface || implementsInterface(i, iface)) return true;
    return false;
}

// Whether a value of class from may be stored where class to is expected. Identity is tested
// first, which is how int matches int and int[] matches int[]. Primitives are ruled out before the
// test for Object, since an int is not an Object.
bool assignable(Class* from, Class* to)
{
    if (!from || !to) return false;
    if (from == to) return true;
    if (from->isPrimitive || to->isPrimitive) return false;
    if (to == vm().object) return true;
    if (from->isArray()) {
        if (to->isArray()) {
            Class* fc = from->component;
            Class* tc = to->component;
            // Reference arrays are covariant, primitive ones are not: String[] goes into Object[],
            // int[] does not. int[][] does go into Object[], because its component int[] is itself
            // an object.
            if (fc->isPrimitive || tc->isPrimitive) return false;
            return assignable(fc, tc);
        }
        return to == vm().cloneable || to == vm().serializable;
    }
    if (to->isArray()) return false;
    if (to->isInterface) return implementsInterface(from, to);
    for (Class* k = from->super; k; k = k->super)
        if (k == to) return true;
    return false;
}

// Null fits any type, even one whose class cannot be found; for an object, an unknown class means
// no.
bool fits(Object* o, const std::string& desc)
{
    if (!o) return true;
    Class* t = classForDescriptor(desc);
    return t && assignable(o->cls, t);
}

bool isThrowable(Class* c) { return assignable(c, vm().throwable); }

// Searches the class itself, then its interfaces, then its superclass, which is the order in which
// the JVM resolves fields. A null sig accepts a field of any type.
static Field* staticFieldIn(Class* c, const std::string& name, const std::string* sig)
{
    for (auto& f : c->fields)
        if (f->isStatic && f->name == name && (!sig || f->sig == *sig)) return f.get();
    for (Class* i : c->interfaces)
        if (Field* f = staticFieldIn(i, name, sig)) return f;
    return c->super ? staticFieldIn(c->super, name, sig) : nullptr;
}

// Instance fields are sought in the superclass chain only, since fields of interfaces are static.
// The nearest class wins, so a field hides one of the same name and type further up.
Field* findField(Class* c, const std::string& name, const std::string& sig, bool isStatic)
{
    if (isStatic) return staticFieldIn(c, name, &sig);
    for (Class* k = c; k; k = k->super)
        for (auto& f : k->fields)
            if (!f->isStatic && f->name == name && f->sig == sig) return f.get();
    return nullptr;
}

Field* fieldByName(Class* c, const std::string& name, bool isStatic)
{
    if (isStatic) return staticFieldIn(c, name, nullptr);
    for (Class* k = c; k; k = k->super)
        for (auto& f : k->fields)
            if (!f->isStatic && f->name == name) return f.get();
    return nullptr;
}

Method* declaredMethod(Class* c, const std::string& name, const std::string& sig)
{
    for (auto& m : c->methods)
        if (m->name == name && m->sig == sig) return m.get();
    return nullptr;
}

// Searches depth first and returns the first match, which may be abstract. Static interface
// methods are passed over because they are not inherited.
static Method* interfaceMethod(Class* c, const std::string& name, const std::string& sig)
{
    for (Class* k = c; k; k = k->super)
        for (Class* i : k->interfaces) {
            if (Method* m = declaredMethod(i, name, sig)) if (!m->isStatic) return m;
            if (Method* m = interfaceMethod(i, name, sig)) return m;
        }
    return nullptr;
}

Method* findMethod(Class* c, const std::string& name, const std::string& sig, bool isStatic)
{
    // Constructors are not inherited, so only the class's own are considered, and a class
    // initializer cannot be looked up at all.
    if (name == "<init>") {
        Method* m = declaredMethod(c, name, sig);
        return m && m->isCtor && !isStatic ? m : nullptr;
    }
    if (name == "<clinit>") return nullptr;
    // The first declaration up the chain is returned whether it is static or not. The isStatic
    // argument only decides whether interfaces are searched afterwards, so the result can be of
    // the other kind.
    for (Class* k = c; k; k = k->super)
        if (Method* m = declaredMethod(k, name, sig)) return m;
    if (isStatic) return nullptr;
    return interfaceMethod(c, name, sig);
}

// Picks the method that a virtual call of m runs on an object of class actual. Constructors and
// static methods are not overridden and come back unchanged. With nothing better found, m itself
// is returned, and invoke deals with a method that has no code.
Method* resolveVirtual(Class* actual, Method* m)
{
    if (m->isCtor || m->isStatic) return m;
    for (Class* k = actual; k; k = k->super)
        if (Method* o = declaredMethod(k, m->name, m->sig))
            if (!o->isStatic) {
                // A declaration in a class wins over an interface's default method, even when it
                // is abstract. Only a codeless declaration owned by an interface ends this loop
                // and sends the search on to the defaults.
                if (o->hasCode() || !o->owner->isInterface) return o;
                break;
            }
    // A default method of an interface.
    if (Method* d = interfaceMethod(actual, m->name, m->sig))
        if (d->hasCode()) return d;
    return m;
}

// The descriptor must already be valid, as its first letter becomes the type. An instance field
// has no proper slot until the caller runs layout on the class.
Field* addField(Class* c, const std::string& name, const std::string& sig, bool isStatic)
{
    auto f = std::make_unique<Field>();
    f->owner = c;
    f->name = name;
    f->sig = sig;
    f->type = sig[0];
    f->isStatic = isStatic;
    // The field is held through a unique_ptr, so its address stays the same when the vector grows,
    // and the pointer entered in fieldIds remains usable.
    Field* p = f.get();
    c->fields.push_back(std::move(f));
    vm().fieldIds.insert(p);
    return p;
}

Method* addMethod(Class* c, const std::string& name, const std::string& sig, bool isStatic)
{
    auto m = std::make_unique<Method>();
    m->owner = c;
    m->name = name;
    m->sig = sig;
    // The result of the parse is not looked at, so the descriptor has to be checked beforehand, as
    // applyMember does.
    parseMethodSig(sig, m->params, m->ret);
    m->isStatic = isStatic;
    m->isCtor = name == "<init>";
    Method* p = m.get();
    c->methods.push_back(std::move(m));
    vm().methodIds.insert(p);
    return p;
}

// ---------------------------------------------------------------------------------------
// Objects

static jint nextHash()
{
    // A xorshift generator: state 1 becomes 270369. From a nonzero state it never reaches zero,
    // but a zero state would stay zero and give every object the same hash. The mask clears the
    // top bit so that hashes are not negative.
    uint32_t& x = vm().hashState;
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    return static_cast<jint>(x & 0x7FFFFFFF);
}

Object* alloc(Class* c)
{
    auto* o = new Object();
    o->cls = c;
    o->fields.assign(c->slotCount, zero());
    o->hash = nextHash();
    // An object counts as an instance of each of its superclasses too. This lets applyMember
    // refuse a new field in a class of which only subclass objects exist, since their slots would
    // shift as well.
    for (Class* k = c; k; k = k->super) ++k->instances;
    return o;
}

Object* newString(const std::u16string& s)
{
    Object* o = alloc(vm().string);
    o->chars = s;
    return o;
}

Object* newString(const char* ascii) { return newString(fromUtf8(ascii)); }

Object* newArray(Class* arrayClass, jsize length)
{
    // The heap's limit: a larger array is an OutOfMemoryError, as in a JVM of a 32-bit process.
    constexpr unsigned long long kMaxArrayBytes = 512ull << 20;
    // The size check comes before anything is allocated or counted. 512 << 20 is 536870912 bytes,
    // so a long[] of 67108864 elements just passes and one more element throws.
    size_t element = arrayClass->component->isPrimitive ? elementSize(arrayClass->component->primType) : sizeof(Object*);
    if (static_cast<unsigned long long>(length) * element > kMaxArrayBytes) throw std::bad_alloc();
    Object* o = alloc(arrayClass);
    o->length = length;
    // Primitive elements live as raw zeroed bytes in prim, references as null pointers in elems;
    // an array uses one of the two.
    if (arrayClass->component->isPrimitive)
        o->prim.assign(static_cast<size_t>(length) * elementSize(arrayClass->component->primType), 0);
    else
        o->elems.assign(static_cast<size_t>(length), nullptr);
    return o;
}

// The monitor is made at first use. The test and the creation are not atomic, so two threads must
// not come here for the same object at once.
Monitor* monitorOf(Object* o)
{
    if (!o->monitor) {
        o->monitor = new Monitor();
        InitializeCriticalSection(&o->monitor->cs);
    }
    return o->monitor;
}

// One LoaderInfo is kept per name, so asking again gives the same loader object. The empty name
// stands for the application's loader, any other for a test's own.
LoaderInfo* loaderNamed(const std::string& name)
{
    Vm& v = vm();
    LoaderInfo*& info = v.loaders[name];
    if (!info) {
        info = new LoaderInfo{name.empty() ? Loader::App : Loader::Test, name, nullptr};
        info->object = alloc(loadedClass(name.empty() ? "jdk/internal/loader/ClassLoaders$AppClassLoader"
                                                       : "java/net/URLClassLoader"));
        info->object->loaderOf = info;
    }
    return info;
}

Object* classLoaderOf(Class* c)
{
    switch (c->loader) {
    case Loader::App: return loaderNamed("")->object;
    case Loader::Test: return loaderNamed(c->loaderName)->object;
    // Boot classes have no loader object, which Java shows as null.
    default: return nullptr;
    }
}

// A null loader, or an object that is no loader, sees boot classes only. A class of a test loader
// is seen only through the loader of that same name.
bool visibleThrough(Class* c, Object* loader)
{
    const LoaderInfo* l = loader ? loader->loaderOf : nullptr;
    switch (c->loader) {
    case Loader::Boot: return true;
    case Loader::App: return l != nullptr;   // every loader delegates to the application's
    default: return l && l->kind == Loader::Test && l->name == c->loaderName;
    }
}

// ---------------------------------------------------------------------------------------
// Values between the VM, JNI and the tests

static Slot fromJvalue(char t, const jvalue& v)
{
    // A reference type falls to the default case and gives a zero slot; callers resolve the
    // references themselves.
    Slot s = zero();
    switch (t) {
    case 'Z': s.z = v.z; break;
    case 'B': s.b = v.b; break;
    case 'C': s.c = v.c; break;
    case 'S': s.s = v.s; break;
    case 'I': s.i = v.i; break;
    case 'J': s.j = v.j; break;
    case 'F': s.f = v.f; break;
    case 'D': s.d = v.d; break;
    default: break;
    }
    return s;
}

// A reference becomes a new local reference of ts, so each call for an 'L' or '[' type adds one.
// For 'V' the value stays zero.
jvalue toJvalue(ThreadState* ts, char t, const Slot& s)
{
    jvalue v{};
    switch (t) {
    case 'Z': v.z = s.z; break;
    case 'B': v.b = s.b; break;
    case 'C': v.c = s.c; break;
    case 'S': v.s = s.s; break;
    case 'I': v.i = s.i; break;
    case 'J': v.j = s.j; break;
    case 'F': v.f = s.f; break;
    case 'D': v.d = s.d; break;
    case 'L': case '[': v.l = newLocal(ts, s.l); break;
    default: break;
    }
    return v;
}

// Returns an empty string on success and otherwise the reason, worded to follow the argument's
// position. Typed values must match exactly, so a jint is refused for a long parameter, while
// plain numbers and text adapt to the parameter type.
std::string convertArg(ThreadState* ts, const std::string& type, const Arg& a, Slot& out)
{
    out = zero();
    char t = type[0];
    switch (a.kind) {
    case Arg::Kind::None:
        return "no value";
    case Arg::Kind::Typed:
        if (isRefType(t)) {
            // A typed reference is marked 'L' whatever its class, arrays included. Its real class
            // is compared only after refProblem has accepted the reference, since deref needs a
            // usable one.
            if (a.type != 'L') return std::string("a ") + primitiveName(a.type) + " for the parameter type " + type;
            if (!a.value.l) return "";
            std::string p = refProblem(ts, a.value.l);
            if (!p.empty()) return p;
            Object* o = deref(a.value.l);
            if (!fits(o, type)) return "a " + o->cls->externalName() + " for the parameter type " + type;
            out.l = o;
            return "";
        }
        if (a.type != t)
            return std::string(a.type == 'L' ? "a reference" : std::string("a ") + primitiveName(a.type)) +
                   " for the parameter type " + primitiveName(t);
        out = fromJvalue(t, a.value);
        return "";
    case Arg::Kind::Integer:
        // A plain integer is cast to the parameter's type without a range check: 300 for a byte
        // becomes 44, and any nonzero number is true for a boolean.
        switch (t) {
        case 'Z': out.z = a.integer != 0; return "";
        case 'B': out.b = static_cast<jbyte>(a.integer); return "";
        case 'C': out.c = static_cast<jchar>(a.integer); return "";
        case 'S': out.s = static_cast<jshort>(a.integer); return "";
        case 'I': out.i = static_cast<jint>(a.integer); return "";
        case 'J': out.j = a.integer; return "";
        case 'F': out.f = static_cast<jfloat>(a.integer); return "";
        case 'D': out.d = static_cast<jdouble>(a.integer); return "";
        default: return "a number for the parameter type " + type;
        }
    case Arg::Kind::Real:
        if (t == 'F') { out.f = static_cast<jfloat>(a.real); return ""; }
        if (t == 'D') { out.d = a.real; return ""; }
        return "a floating-point number for the parameter type " + type;
    case Arg::Kind::Text:
        // Text suits each type a String can be assigned to, so Object works as well as String. A
        // null text passes a null reference.
        if (!isRefType(t) || !assignable(vm().string, classForDescriptor(type)))
            return "text for the parameter type " + type;
        out.l = a.nullText ? nullptr : newString(fromUtf8(a.text));
        return "";
    }
    return "no value";
}

// Stops at the first argument that does not convert and names it counting from 1. On success out
// has one slot per parameter, which is what invoke expects.
std::string convertArgs(ThreadState* ts, const std::vector<std::string>& params, const std::vector<Arg>& args,
                        std::vector<Slot>& out)
{
    out.assign(params.size(), zero());
    if (args.size() != params.size())
        return std::to_string(args.size()) + " arguments for " + std::to_string(params.size()) + " parameters";
    for (size_t i = 0; i < params.size(); ++i) {
        std::string p = convertArg(ts, params[i], args[i], out[i]);
        if (!p.empty()) return "argument " + std::to_string(i + 1) + ": " + p;
    }
    return "";
}

// ---------------------------------------------------------------------------------------
// Invocation

static Slot callBack(ThreadState* ts, Method* m, Object* self, const std::vector<Slot>& args)
{
    // Runs a C++ body as if it were the Java method: it opens a frame, hands the arguments over as
    // local references and jvalues, runs the body, turns the returned reference back into an
    // object and closes the frame.
    std::string who = "callback " + m->label();
    // The depth before the push is where this call's frame will sit, and endFrame is given it to
    // close that frame.
    size_t index = ts->frames.size();
    pushFrame(ts, FrameKind::Callback, INT_MAX, who);
    jobject selfRef = newLocal(ts, self, true);
    // One spare element keeps jargs.data() pointing at real storage when the method takes no
    // parameters.
    std::vector<jvalue> jargs(m->params.size() + 1);
    for (size_t i = 0; i < m->params.size(); ++i) {
        char t = m->params[i][0];
        if (isRefType(t)) jargs[i].l = newLocal(ts, args[i].l, true);
        else jargs[i] = toJvalue(ts, t, args[i]);
    }
    jvalue r{};
    bool ended = false;
    const char* savedFn = ts->fn;
    ts->fn = nullptr;
    {
        // The body may call back into the VM, so it runs with the lock released. The enclosing
        // braces end that before the result is examined, because what follows works on VM state
        // again.
        Unlock u;
        try {
            // Everything the body throws is caught here, so no C++ exception crosses the native
            // code that may lie between this call and the test. After one, the result stays zero
            // and the frame is still closed.
            r = m->body(ts->env(), selfRef, jargs.data());
        } catch (const tst::Abort&) {
            ts->abortRequested = true;   // REQUIRE failed inside: the test's call ends the case
            ended = true;
        } catch (const std::exception& e) {
            report(who + ": threw a C++ exception: " + e.what());
            ended = true;
        } catch (...) {
            report(who + ": threw a C++ exception");
            ended = true;
        }
    }
    ts->fn = savedFn;
    Slot result = zero();
    char rt = m->retType();
    if (!ended && rt != 'V') {
        if (isRefType(rt)) {
            // The returned reference is resolved before endFrame, as it may be a local one that
            // belongs to the frame about to close. An unusable or ill-typed reference is reported
            // and null is returned in its place.
            if (r.l) {
                std::string p = refProblem(ts, r.l);
                Object* o = p.empty() ? deref(r.l) : nullptr;
                if (!p.empty()) report(who + ": returned an unusable reference: " + p);
                else if (!fits(o, m->ret)) report(who + ": returned a " + o->cls->externalName() + " for the return type " + m->ret);
                else result.l = o;
            }
        } else {
            result = fromJvalue(rt, r);
        }
    }
    endFrame(ts, index, who);
    // With an exception pending, a Java call has no result, so whatever the body returned is
    // dropped.
    return ts->pending ? zero() : result;
}

// Runs exactly the method given: a virtual call has to go through resolveVirtual first. The order
// of the tests is the order of precedence, so a body given by a test is used ahead of the method's
// own Java code. Every path that cannot run returns a zero slot.
Slot invoke(ThreadState* ts, Method* m, Object* self, const std::vector<Slot>& args)
{
    if (m->isNative) {
        std::string problem;
        void* fn = bindNative(m, &problem);
        if (!fn) {
            report("native " + m->label() + ": " + problem);
            return zero();
        }
        // A static native receives its class object where an instance native receives the object.
        return callNative(ts, fn, "native " + m->label(), m->params, m->ret, m->isStatic ? mirror(m->owner) : self, args);
    }
    if (m->intrinsic) return m->intrinsic(ts, self, args.data());
    if (m->body) return callBack(ts, m, self, args);
    if (m->runnable) return interpret(ts, m, self, args);
    if (!m->code.empty()) {
        report(m->label() + ": its Java code is more than the test JVM runs (straight-line field stores, loads and "
               "calls): give the test a body for it with tjvm::ClassDef(\"" + m->owner->name + "\")." +
               (m->isCtor ? "constructor" : m->isStatic ? "staticMethod" : "method") + "(...)");
        return zero();
    }
    // Nothing to run is left, so the method is abstract, and the caller finds a pending exception
    // as it would in Java.
    raise(ts, "java/lang/AbstractMethodError", m->owner->externalName() + "." + m->name + m->sig);
    return zero();
}

Intrinsic superConstructor(Method* ctor)
{
    // Without a body, a constructor hands its arguments to the superclass constructor of the
    // same descriptor, or calls its "()V" one.
    return [ctor](ThreadState* t, Object* self, const Slot* args) {
        // The superclass constructor is looked up at each call, not when the class is declared, so
        // one added or replaced later is used. The lambda holds the Method pointer, so the method
        // must outlive it.
        Class* sup = ctor->owner->super;
        if (!sup) return zero();
        if (Method* s = declaredMethod(sup, "<init>", ctor->sig))
            return invoke(t, s, self, std::vector<Slot>(args, args + ctor->params.size()));
        if (Method* s = declaredMethod(sup, "<init>", "()V")) return invoke(t, s, self, {});
        return zero();
    };
}

// ---------------------------------------------------------------------------------------
// Exceptions

void raise(ThreadState* ts, Class* c, const std::string& message)
{
    // No constructor runs here; the message is written straight into Throwable's field. The class
    // must therefore be a Throwable, whose slot numbers layout keeps the same in subclasses. An
    // exception already pending is replaced.
    Object* e = alloc(c);
    e->fields[vm().detailMessage->slot].l = newString(fromUtf8(message));
    ts->pending = e;
}

void raise(ThreadState* ts, const char* cls, const std::string& message)
{
    // The name must be one that loadedClass finds, as the class is used without a check.
    raise(ts, loadedClass(cls), message);
}

void raiseNoMessage(ThreadState* ts, const char* cls)
{
    // The message field stays null, so throwableText gives the class name alone.
    ts->pending = alloc(loadedClass(cls));
}

// Unlike raise, this runs the Java constructor, with the message or with no arguments when message
// is null. A class lacking the matching constructor leaves a NoSuchMethodError pending.
void throwNew(ThreadState* ts, Class* c, const char* message)
{
    const char* sig = message ? "(Ljava/lang/String;)V" : "()V";
    Method* ctor = declaredMethod(c, "<init>", sig);
    if (!ctor || !ctor->isCtor) {
        raise(ts, "java/lang/NoSuchMethodError", c->descriptor() + ".<init>" + sig);
        return;
    }
    Object* e = alloc(c);
    std::vector<Slot> args;
    if (message) {
        Slot s;
        s.l = newString(decodeModifiedUtf8Lenient(message));
        args.push_back(s);
    }
    invoke(ts, ctor, e, args);
    // If the constructor itself threw, its exception stays the pending one and the new object is
    // dropped.
    if (!ts->pending) ts->pending = e;
}

// A missing message and an empty one both give an empty string; throwableText tells them apart,
// writing ": " after the class name for the empty one.
std::string messageOf(Object* t)
{
    Object* m = t->fields[vm().detailMessage->slot].l;
    return m ? toUtf8(m->chars) : "";
}

std::string throwableText(Object* t)
{
    Object* m = t->fields[vm().detailMessage->slot].l;
    return t->cls->externalName() + (m ? ": " + toUtf8(m->chars) : "");
}

// ---------------------------------------------------------------------------------------
// Text

static bool cont(unsigned char b) { return (b & 0xC0) == 0x80; }

std::u16string fromUtf8(const std::string& s)
{
    std::u16string out;
    const auto* p = reinterpret_cast<const unsigned char*>(s.data());
    size_t n = s.size(), i = 0;
    while (i < n) {
        unsigned b = p[i];
        // The replacement character and a length of 1 are preset. A malformed or overlong sequence
        // thus costs one U+FFFD for its first byte, and decoding resumes at the next: C0 80 gives
        // two of them.
        uint32_t cp = 0xFFFD;
        size_t len = 1;
        if (b < 0x80) {
            cp = b;
        } else if ((b & 0xE0) == 0xC0 && i + 1 < n && cont(p[i + 1])) {
            // C3 A9 gives (3 << 6) | 0x29 = 0xE9. Comparing with the smallest value that needs
            // this length is what rejects overlong forms.
            uint32_t c = ((b & 0x1F) << 6) | (p[i + 1] & 0x3F);
            if (c >= 0x80) { cp = c; len = 2; }
        } else if ((b & 0xF0) == 0xE0 && i + 2 < n && cont(p[i + 1]) && cont(p[i + 2])) {
            uint32_t c = ((b & 0x0F) << 12) | ((p[i + 1] & 0x3F) << 6) | (p[i + 2] & 0x3F);
            // Surrogate values are not excluded here, so ED A0 80 comes out as the single unit
            // D800.
            if (c >= 0x800) { cp = c; len = 3; }
        } else if ((b & 0xF8) == 0xF0 && i + 3 < n && cont(p[i + 1]) && cont(p[i + 2]) && cont(p[i + 3])) {
            uint32_t c = ((b & 0x07) << 18) | ((p[i + 1] & 0x3F) << 12) | ((p[i + 2] & 0x3F) << 6) | (p[i + 3] & 0x3F);
            if (c >= 0x10000 && c <= 0x10FFFF) { cp = c; len = 4; }
        }
        if (cp >= 0x10000) {
            // Characters above U+FFFF become a surrogate pair: 1F600 less 10000 is F600, whose
            // upper bits give D83D and whose lower ten bits give DE00.
            cp -= 0x10000;
            out.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
            out.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
        } else {
            out.push_back(static_cast<char16_t>(cp));
        }
        i += len;
    }
    return out;
}

// Appends the UTF-8 bytes of cp, such as E2 82 AC for U+20AC. A surrogate is encoded like any
// other value below 0x10000; toModifiedUtf8 needs that, and toUtf8 filters lone ones out
// beforehand.
static void put(std::string& out, uint32_t cp)
{
    if (cp < 0x80) {
        out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
}

std::string toUtf8(const std::u16string& s)
{
    std::string out;
    for (size_t i = 0; i < s.size(); ++i) {
        uint32_t u = s[i];
        if (u >= 0xD800 && u < 0xDC00 && i + 1 < s.size() && s[i + 1] >= 0xDC00 && s[i + 1] < 0xE000) {
            // Joins a pair: D83D DE00 gives 10000 + F400 + 200 = 1F600. The extra step of i skips
            // the second half.
            put(out, 0x10000 + ((u - 0xD800) << 10) + (s[i + 1] - 0xDC00));
            ++i;
        } else if (u >= 0xD800 && u < 0xE000) {
            // A surrogate without its partner has no UTF-8 form, so it becomes U+FFFD and the
            // original unit is lost.
            put(out, 0xFFFD);
        } else {
            put(out, u);
        }
    }
    return out;
}

// Works on single UTF-16 units and never joins pairs, so put's 4-byte form is not reached: D83D
// DE00 becomes ED A0 BD ED B8 80. The result holds no zero byte and can be passed as a C string.
std::string toModifiedUtf8(const jchar* s, size_t n)
{
    std::string out;
    for (size_t i = 0; i < n; ++i) {
        uint32_t u = s[i];
        if (u == 0) out += "\xC0\x80";   // NUL is never a single zero byte
        else put(out, u);                // surrogates: 3 bytes each
    }
    return out;
}

std::string toModifiedUtf8(const std::u16string& s)
{
    return toModifiedUtf8(reinterpret_cast<const jchar*>(s.data()), s.size());
}

// The strict decoder: it stops at the zero byte and fails on the first malformed sequence, leaving
// in out what was decoded before it. The reason, if why is given, names the offset of the
// sequence's first byte, since i moves only after a sequence is accepted.
bool decodeModifiedUtf8(const char* s, std::u16string& out, std::string* why)
{
    out.clear();
    const auto* p = reinterpret_cast<const unsigned char*>(s);
    size_t i = 0;
    auto fail = [&](const char* text) {
        if (why) *why = "byte " + std::to_string(i) + " (" + hex(p[i]).substr(8) + "): " + text;
        return false;
    };
    while (p[i]) {
        unsigned b = p[i];
        if (b < 0x80) {
            out.push_back(static_cast<char16_t>(b));
            i += 1;
        } else if ((b & 0xE0) == 0xC0) {
            // Looking ahead cannot run past the end: the terminator is no continuation byte, and a
            // later byte is read only if the one before it was one.
            if (!cont(p[i + 1])) return fail("truncated 2-byte sequence");
            uint32_t c = ((b & 0x1F) << 6) | (p[i + 1] & 0x3F);
            // C0 80 is the one overlong form allowed, being how modified UTF-8 writes U+0000.
            if (c != 0 && c < 0x80) return fail("overlong 2-byte sequence");
            out.push_back(static_cast<char16_t>(c));
            i += 2;
        } else if ((b & 0xF0) == 0xE0) {
            if (!cont(p[i + 1]) || !cont(p[i + 2])) return fail("truncated 3-byte sequence");
            uint32_t c = ((b & 0x0F) << 12) | ((p[i + 1] & 0x3F) << 6) | (p[i + 2] & 0x3F);
            if (c < 0x800) return fail("overlong 3-byte sequence");
            out.push_back(static_cast<char16_t>(c));
            i += 3;
        } else if (b >= 0xF0) {
            return fail("4-byte sequence (modified UTF-8 encodes supplementary characters as two 3-byte surrogates)");
        } else {
            return fail("continuation byte without a lead byte");
        }
    }
    return true;
}

// Never fails: a byte that does not start a complete 2-byte or 3-byte sequence is taken as a
// character of its own value. A lone E9 becomes U+00E9, where fromUtf8 would give U+FFFD. Plain
// ASCII takes that same last branch.
std::u16string decodeModifiedUtf8Lenient(const char* s)
{
    std::u16string out;
    const auto* p = reinterpret_cast<const unsigned char*>(s);
    size_t i = 0;
    while (p[i]) {
        unsigned b = p[i];
        if ((b & 0xE0) == 0xC0 && cont(p[i + 1])) {
            out.push_back(static_cast<char16_t>(((b & 0x1F) << 6) | (p[i + 1] & 0x3F)));
            i += 2;
        } else if ((b & 0xF0) == 0xE0 && cont(p[i + 1]) && cont(p[i + 2])) {
            out.push_back(static_cast<char16_t>(((b & 0x0F) << 12) | ((p[i + 1] & 0x3F) << 6) | (p[i + 2] & 0x3F)));
            i += 3;
        } else {
            out.push_back(static_cast<char16_t>(b));
            i += 1;
        }
    }
    return out;
}

// ---------------------------------------------------------------------------------------
// Declaring classes

static bool validClassName(const std::string& n)
{
    // Only the JNI form a/b/C passes. Array names are refused because arrayOf is what makes array
    // classes.
    if (n.empty() || n[0] == '/' || n.back() == '/' || n[0] == '[') return false;
    for (size_t i = 0; i < n.size(); ++i) {
        char c = n[i];
        if (c == '.' || c == ';' || c == '[' || (c == '/' && n[i + 1] == '/')) return false;
    }
    return true;
}

using Member = ClassDef::Member;
using MK = ClassDef::Member::Kind;

// A text that is equal for two declarations of the same class. Members are sorted, so their order
// does not matter, while the order of the interfaces does. Bodies and initial values are left out,
// so a later declaration may change them.
static std::string shapeOf(const std::string& super, const std::vector<std::string>& ifaces, bool isInterface,
                           bool isAbstract, const std::vector<Member>& members)
{
    std::vector<std::string> parts;
    for (auto& m : members) parts.push_back(std::to_string(static_cast<int>(m.kind)) + " " + m.name + " " + m.sig);
    std::sort(parts.begin(), parts.end());
    std::string s = super + (isInterface ? " interface" : "") + (isAbstract ? " abstract" : "");
    for (auto& i : ifaces) s += " implements " + i;
    for (auto& p : parts) s += "\n" + p;
    return s;
}

static std::map<const Class*, std::string>& shapes()
{
    // Only defineClass adds entries, so a class without one was not made by a test's define().
    static std::map<const Class*, std::string> s;
    return s;
}

// Bodies and constructors of one member on class c (new or replaced).
static std::string applyMember(ThreadState* ts, Class* c, const Member& m, bool initStatics)
{
    // Adds the member, or updates the one that is there, and returns an empty string or the reason
    // for refusing it.
    bool isStatic = m.kind == MK::StaticField || m.kind == MK::StaticMethod || m.kind == MK::StaticNative;
    if (m.kind == MK::Field || m.kind == MK::StaticField) {
        if (!validFieldSig(m.sig)) return "field " + m.name + ": malformed type " + m.sig;
        Field* f = nullptr;
        // Fields are matched by name alone, so a second field of the same name and another type is
        // refused, although class files allow it.
        for (auto& e : c->fields)
            if (e->name == m.name) f = e.get();
        if (f && (f->sig != m.sig || f->isStatic != isStatic)) return "field " + m.name + " exists with another type";
        if (!f) {
            // Objects get their field slots when they are allocated, so a later field would have
            // no storage in them. The count includes objects of subclasses.
            if (!isStatic && c->instances > 0) return "instance field " + m.name + " added after objects were made";
            f = addField(c, m.name, m.sig, isStatic);
            if (!isStatic) layout(c);
        }
        // When a class is declared again, initStatics is false and the static field keeps its
        // current value.
        if (isStatic && initStatics && m.initial.kind != Arg::Kind::None) {
            std::string p = convertArg(ts, m.sig, m.initial, f->value);
            if (!p.empty()) return "static field " + m.name + ": " + p;
        }
        return "";
    }
    std::string name = m.kind == MK::Constructor ? "<init>" : m.name;
    std::vector<std::string> params;
    std::string ret;
    if (!parseMethodSig(m.sig, params, ret)) return "method " + name + ": malformed descriptor " + m.sig;
    if (m.kind == MK::Constructor && ret != "V") return "constructor " + m.sig + ": must return V";
    if (m.kind == MK::StaticMethod && !m.body) return "static method " + name + ": needs a body";
    Method* x = declaredMethod(c, name, m.sig);
    if (x && x->isStatic != isStatic) return "method " + name + m.sig + " exists as a " + (x->isStatic ? "static" : "instance") + " method";
    if (!x) x = addMethod(c, name, m.sig, isStatic);
    bool native = m.kind == MK::Native || m.kind == MK::StaticNative;
    x->isNative = native;
    x->declaredByBinding = false;
    // A plain method declared without a body is left with nothing to run, so calling it raises
    // AbstractMethodError in invoke.
    x->body = native ? nullptr : m.body;
    // invoke tries the intrinsic before the body, so an old one left in place would keep the new
    // body from ever running. The constructor's default is set only after this.
    x->intrinsic = nullptr;
    if (m.kind == MK::Constructor && !m.body) x->intrinsic = superConstructor(x);
    return "";
}

static const char* kindName(MK k)
{
    switch (k) {
    case MK::Field: return "field";
    case MK::StaticField: return "static field";
    case MK::Constructor: return "constructor";
    case MK::Method: return "method";
    case MK::StaticMethod: return "static method";
    case MK::Native: return "native";
    case MK::StaticNative: return "static native";
    }
    return "member";
}

// A class of the class path keeps the shape of its class file: a test gives bodies only, to
// methods and constructors the class declares.
static std::string giveBodies(Class* c, const std::string& superName, const std::vector<std::string>& ifaceNames,
                              bool isInterface, bool isAbstract, const std::vector<Member>& members)
{
    // Works in two passes: all members are checked and their methods collected, and only then are
    // bodies assigned. One refused member therefore leaves the class as it was.
    std::string from = c->name + " comes from the class path (" + vm().classPath + "): ";
    // A superclass given as java/lang/Object is accepted for any class, and leaving out the
    // abstract mark is fine too; only a declaration that contradicts the class file is refused.
    if ((superName != "java/lang/Object" && (!c->super || superName != c->super->name)) || !ifaceNames.empty() ||
        isInterface != c->isInterface || (isAbstract && !c->isAbstract))
        return from + "its class file gives its superclass, interfaces and kind";
    std::vector<Method*> targets;
    for (auto& m : members) {
        bool callable = m.kind == MK::Method || m.kind == MK::StaticMethod || m.kind == MK::Constructor;
        std::string what = std::string(kindName(m.kind)) + " " + m.name + " " + m.sig;
        if (!callable || !m.body)
            return from + "a test gives bodies to its methods, never " + what + " (its class file declares its fields and natives)";
        Method* x = declaredMethod(c, m.kind == MK::Constructor ? "<init>" : m.name, m.sig);
        bool isStatic = m.kind == MK::StaticMethod;
        if (!x || x->isStatic != isStatic) return from + "its class file declares no " + what;
        // Natives are tested ahead of the check for missing code so that they get a message of
        // their own.
        if (x->isNative) return from + m.name + m.sig + " is a native";
        if (x->code.empty()) return from + m.name + m.sig + " is abstract";
        targets.push_back(x);
    }
    for (size_t i = 0; i < members.size(); ++i) targets[i]->body = members[i].body;
    return "";
}

static Class* defineClass(const std::string& name, const std::string& superName, const std::vector<std::string>& ifaceNames,
                          bool isInterface, bool isAbstract, const std::string& loaderName, std::vector<Member> members,
                          bool extend, std::string& problem)
{
    Vm& v = vm();
    ThreadState* ts = javaThread();
    // This lookup can itself load the class from the class path, in which case the declaration
    // only supplies bodies.
    Class* existing = loadedClass(name);
    if (existing && existing->fromClassFile) {
        if (!loaderName.empty()) {
            problem = name + " comes from the class path: its loader is the agent's";
            return nullptr;
        }
        // For extend, Object is passed as the superclass so that the comparison in giveBodies
        // cannot fail on it.
        problem = giveBodies(existing, extend ? "java/lang/Object" : superName, ifaceNames, isInterface, isAbstract, members);
        return problem.empty() ? existing : nullptr;
    }
    // loadedClass gives null for a hidden name as for an unknown one; without this test a hidden
    // class would be taken for a new one.
    if (!existing && v.hidden.count(name)) {
        problem = name + " is a class of the class path, hidden by the test (tjvm::hideClass)";
        return nullptr;
    }
    if (extend) {
        if (!existing || existing->isArray()) { problem = "no class " + name + " to extend"; return nullptr; }
        // Members are applied one by one, so those ahead of a refused member stay in the class.
        for (auto& m : members) {
            problem = applyMember(ts, existing, m, true);
            if (!problem.empty()) return nullptr;
        }
        return existing;
    }
    if (!validClassName(name)) { problem = "malformed class name \"" + name + "\" (use the JNI form a/b/C)"; return nullptr; }
    Class* super = nullptr;
    if (!isInterface) {
        super = loadedClass(superName);
        if (!super) { problem = "superclass " + superName + " is not defined"; return nullptr; }
        if (super->isInterface || super->isFinal || super->isArray() || super->isPrimitive) {
            problem = "cannot extend " + superName;
            return nullptr;
        }
    }
    std::vector<Class*> ifaces;
    for (auto& i : ifaceNames) {
        Class* c = loadedClass(i);
        if (!c || !c->isInterface) { problem = i + " is not a defined interface"; return nullptr; }
        ifaces.push_back(c);
    }
    bool hasCtor = false;
    for (auto& m : members) hasCtor |= m.kind == MK::Constructor;
    // A class without a constructor gets "()V", as in Java. It is added before the shape is
    // computed, so a class declared once with nothing and once with an explicit "()V" constructor
    // counts as the same.
    if (!hasCtor && !isInterface) members.push_back(Member{MK::Constructor, "<init>", "()V", nullptr, Arg()});
    std::string shape = shapeOf(isInterface ? "" : superName, ifaceNames, isInterface, isAbstract, members) +
                        " loader " + loaderName;

    Class* c = existing;
    bool fresh = true;
    // Declaring the same class again is allowed while its shape and loader are unchanged. The
    // existing Class is kept, with its mirror and static values, and only the bodies are replaced.
    if (c) {
        fresh = false;
        auto it = shapes().find(c);
        if (it == shapes().end()) { problem = name + " is a built-in class: add members with extend()"; return nullptr; }
        if (it->second != shape) { problem = name + " is already defined with other members"; return nullptr; }
    } else {
        c = newClass(name, super);
        c->loader = loaderName.empty() ? Loader::App : Loader::Test;
        c->loaderName = loaderName;
    }
    c->interfaces = ifaces;
    c->isInterface = isInterface;
    c->isAbstract = isAbstract || isInterface;
    if (isInterface) c->super = v.object;   // lookups reach Object's methods; GetSuperclass says null
    for (auto& m : members) {
        problem = applyMember(ts, c, m, fresh);
        if (!problem.empty()) return nullptr;
    }
    shapes()[c] = shape;
    return c;
}

} // namespace impl

using namespace impl;

// The builder only collects the declaration, and each step returns the same object for chaining.
// Nothing reaches the VM, and no name or descriptor is checked, until define() or extend() is
// called.
ClassDef::ClassDef(std::string name, std::string super) : name_(std::move(name)), super_(std::move(super)) {}
ClassDef& ClassDef::asInterface() { interface_ = true; return *this; }
ClassDef& ClassDef::asAbstract() { abstract_ = true; return *this; }
ClassDef& ClassDef::implements(std::string i) { interfaces_.push_back(std::move(i)); return *this; }
ClassDef& ClassDef::loader(std::string l) { loader_ = std::move(l); return *this; }
ClassDef& ClassDef::field(std::string n, std::string s)
{ members_.push_back({Member::Kind::Field, std::move(n), std::move(s), nullptr, Arg()}); return *this; }
ClassDef& ClassDef::staticField(std::string n, std::string s, Arg init)
{ members_.push_back({Member::Kind::StaticField, std::move(n), std::move(s), nullptr, std::move(init)}); return *this; }
ClassDef& ClassDef::constructor(std::string s, Body b)
{ members_.push_back({Member::Kind::Constructor, "<init>", std::move(s), std::move(b), Arg()}); return *this; }
ClassDef& ClassDef::method(std::string n, std::string s, Body b)
{ members_.push_back({Member::Kind::Method, std::move(n), std::move(s), std::move(b), Arg()}); return *this; }
ClassDef& ClassDef::staticMethod(std::string n, std::string s, Body b)
{ members_.push_back({Member::Kind::StaticMethod, std::move(n), std::move(s), std::move(b), Arg()}); return *this; }
ClassDef& ClassDef::nativeMethod(std::string n, std::string s)
{ members_.push_back({Member::Kind::Native, std::move(n), std::move(s), nullptr, Arg()}); return *this; }
ClassDef& ClassDef::staticNativeMethod(std::string n, std::string s)
{ members_.push_back({Member::Kind::StaticNative, std::move(n), std::move(s), nullptr, Arg()}); return *this; }

// The lock covers both the change to the class table and the making of the reference, and its
// block ends before finishApi runs. The class comes back as a local reference of the calling
// thread, and r stays null when the declaration was refused.
static jclass defineOrExtend(const std::string& name, const std::string& super, const std::vector<std::string>& ifaces,
                             bool isInterface, bool isAbstract, const std::string& loaderName,
                             const std::vector<ClassDef::Member>& members, bool extend)
{
    ThreadState* ts = javaThread();
    jclass r = nullptr;
    {
        Lock l;
        std::string problem;
        Class* c = defineClass(name, super, ifaces, isInterface, isAbstract, loaderName, members, extend, problem);
        if (!c) misuse(extend ? "tjvm::ClassDef::extend" : "tjvm::ClassDef::define", problem);
        else r = static_cast<jclass>(newLocal(ts, mirror(c)));
    }
    finishApi(ts);
    return r;
}

jclass ClassDef::define() { return defineOrExtend(name_, super_, interfaces_, interface_, abstract_, loader_, members_, false); }
jclass ClassDef::extend() { return defineOrExtend(name_, super_, interfaces_, interface_, abstract_, loader_, members_, true); }

} // namespace tjvm
