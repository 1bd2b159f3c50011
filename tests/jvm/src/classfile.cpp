// The class path: the classes the build compiles from java/ (the contract) and tests/java/
// (fixtures), loaded from their class files on first use, and the small interpreter that runs
// their straight-line methods (constructors that store their arguments, getters).
#include "internal.h"

#include <cstring>

namespace tjvm {
namespace impl {

// Turns class files into classes of the object model and runs their simple methods.
// loadFromClassPath maps a name to a file, parse splits the bytes into a ClassFile, and the loader
// resolves the supertypes before it creates the class and adds fields and methods. The finished
// class shares the constant pool, because interpret looks up constants, types, fields and calls
// through it. Bytecode is checked once, at load, by runnableCode, and interpret depends on that
// check to step from one instruction to the next. The public functions at the end take the lock
// and work on the same VM state.
struct CpEntry {
    uint8_t tag = 0;
    uint16_t a = 0, b = 0;   // indexes into the pool (class name, name and type, ...)
    int32_t i = 0;
    int64_t l = 0;
    float f = 0;
    double d = 0;
    std::string text;        // Utf8 (modified UTF-8, as class files keep it)
};

// The lookups check both index and tag, and a miss comes back as null, false or an empty string,
// so callers must test for that. Index 0 is refused because the class file format leaves that
// entry unused.
struct ConstantPool {
    std::vector<CpEntry> e;
    const CpEntry* at(uint16_t index, uint8_t tag) const
    {
        return index > 0 && index < e.size() && e[index].tag == tag ? &e[index] : nullptr;
    }
    std::string utf8(uint16_t index) const
    {
        const CpEntry* u = at(index, 1);
        return u ? u->text : std::string();
    }
    // Two hops: the Class entry holds the index of a Utf8 entry, which holds the name in its
    // internal form with slashes, such as java/lang/Object.
    std::string className(uint16_t index) const
    {
        const CpEntry* c = at(index, 7);
        return c ? utf8(c->a) : std::string();
    }
    // A Fieldref, Methodref or InterfaceMethodref.
    bool member(uint16_t index, std::string& cls, std::string& name, std::string& desc) const
    {
        if (index == 0 || index >= e.size()) return false;
        const CpEntry& r = e[index];
        if (r.tag != 9 && r.tag != 10 && r.tag != 11) return false;
        // The reference leads to the class through a and to a NameAndType entry through b; that
        // entry's own a and b lead to name and descriptor. The out strings may be partly filled
        // when the result is false, so they count only on true.
        const CpEntry* nt = at(r.b, 12);
        if (!nt) return false;
        cls = className(r.a);
        name = utf8(nt->a);
        desc = utf8(nt->b);
        return !cls.empty() && !name.empty() && !desc.empty();
    }
};

namespace {

enum : uint16_t {
    kAccStatic = 0x0008, kAccFinal = 0x0010, kAccNative = 0x0100, kAccInterface = 0x0200, kAccAbstract = 0x0400,
};

// ---------------------------------------------------------------------------------------
// Reading a class file

struct Reader {
    const uint8_t* p;
    const uint8_t* end;
    bool ok = true;
    bool need(size_t n) { if (static_cast<size_t>(end - p) < n) ok = false; return ok; }
    uint8_t u1() { if (!need(1)) return 0; return *p++; }
    uint16_t u2() { if (!need(2)) return 0; uint16_t v = static_cast<uint16_t>(p[0] << 8 | p[1]); p += 2; return v; }
    uint32_t u4()
    {
        if (!need(4)) return 0;
        uint32_t v = static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 | static_cast<uint32_t>(p[2]) << 8 | p[3];
        p += 4;
        return v;
    }
    void skip(size_t n) { if (need(n)) p += n; }
};

// Serves fields and methods alike: constant is filled only for fields, code and maxLocals only for
// methods. An empty code means there was no usable Code attribute, as with native and abstract
// methods.
struct MemberInfo {
    uint16_t access = 0;
    std::string name, desc;
    const CpEntry* constant = nullptr;   // ConstantValue of a static field
    std::vector<uint8_t> code;
    uint16_t maxLocals = 0;
};

// The pool is held by a shared_ptr because the loaded class keeps it after this structure is gone.
// The constant pointers in fields point into its vector, which must not be resized once they are
// set.
struct ClassFile {
    std::shared_ptr<ConstantPool> pool = std::make_shared<ConstantPool>();
    uint16_t access = 0;
    std::string name, super;
    std::vector<std::string> interfaces;
    std::vector<MemberInfo> fields, methods;
};

// Fields and methods have the same layout in the file, so one reader does both, and the flag
// decides which attribute is looked at. The reader must stand on the member count.
bool readMembers(Reader& r, const ConstantPool& cp, std::vector<MemberInfo>& out, bool methods)
{
    uint16_t count = r.u2();
    for (uint16_t i = 0; i < count && r.ok; ++i) {
        MemberInfo m;
        m.access = r.u2();
        m.name = cp.utf8(r.u2());
        m.desc = cp.utf8(r.u2());
        uint16_t attributes = r.u2();
        for (uint16_t k = 0; k < attributes && r.ok; ++k) {
            std::string an = cp.utf8(r.u2());
            uint32_t len = r.u4();
            // The length is checked before a second reader is built over the attribute, so that
            // reader's end lies inside the file's bytes.
            if (!r.need(len)) break;
            Reader a{r.p, r.p + len};
            if (!methods && an == "ConstantValue") {
                uint16_t index = a.u2();
                if (index > 0 && index < cp.e.size()) m.constant = &cp.e[index];
            } else if (methods && an == "Code") {
                a.u2();   // max_stack
                m.maxLocals = a.u2();
                uint32_t codeLen = a.u4();
                // A code length beyond the attribute leaves the code empty without failing the
                // file; runnableCode then refuses the method. The exception table after the code
                // is not read.
                if (a.need(codeLen)) m.code.assign(a.p, a.p + codeLen);
            }
            // Moves past the whole attribute however much of it the inner reader used, which also
            // steps over attributes of other names.
            r.skip(len);
        }
        if (m.name.empty() || m.desc.empty()) return false;
        out.push_back(std::move(m));
    }
    return r.ok;
}

bool parse(const std::vector<uint8_t>& bytes, ClassFile& cf, std::string& why)
{
    Reader r{bytes.data(), bytes.data() + bytes.size()};
    if (r.u4() != 0xCAFEBABE) { why = "no class file magic"; return false; }
    r.u2();
    r.u2();
    uint16_t count = r.u2();
    ConstantPool& cp = *cf.pool;
    // The stored count is one more than the highest index, so the loop starts at 1 and entry 0
    // keeps tag 0, which no lookup asks for.
    cp.e.assign(count, CpEntry());
    for (uint16_t i = 1; i < count && r.ok; ++i) {
        CpEntry& e = cp.e[i];
        e.tag = r.u1();
        switch (e.tag) {
        case 1: {
            uint16_t len = r.u2();
            if (r.need(len)) e.text.assign(reinterpret_cast<const char*>(r.p), len);
            r.skip(len);
            break;
        }
        case 3: e.i = static_cast<int32_t>(r.u4()); break;
        case 4: { uint32_t bits = r.u4(); std::memcpy(&e.f, &bits, 4); break; }
        case 5:
        case 6: {
            // The high word comes first in the file. Two statements are used since the order of
            // the two reads matters, and within one expression it would not be fixed.
            uint64_t bits = static_cast<uint64_t>(r.u4()) << 32;
            bits |= r.u4();
            if (e.tag == 5) e.l = static_cast<int64_t>(bits);
            else std::memcpy(&e.d, &bits, 8);
            ++i;   // eight-byte constants take two entries
            break;
        }
        case 7: case 8: case 16: case 19: case 20: e.a = r.u2(); break;
        case 9: case 10: case 11: case 12: case 17: case 18: e.a = r.u2(); e.b = r.u2(); break;
        // A method handle begins with a kind byte, which is read only to stay aligned; the index
        // after it is kept.
        case 15: r.u1(); e.a = r.u2(); break;
        default: why = "unknown constant tag " + std::to_string(e.tag); return false;
        }
    }
    cf.access = r.u2();
    cf.name = cp.className(r.u2());
    uint16_t super = r.u2();
    // Index 0 means there is no superclass, as in java/lang/Object itself.
    cf.super = super ? cp.className(super) : "";
    uint16_t ifaces = r.u2();
    for (uint16_t i = 0; i < ifaces && r.ok; ++i) cf.interfaces.push_back(cp.className(r.u2()));
    // Fields come before methods in the file, so the order of these calls is fixed. The attributes
    // of the class itself, which follow the methods, are left unread.
    if (!r.ok || cf.name.empty() || !readMembers(r, cp, cf.fields, false) || !readMembers(r, cp, cf.methods, true)) {
        why = "truncated or malformed";
        return false;
    }
    return true;
}

// ---------------------------------------------------------------------------------------
// The bytecode the interpreter knows: loads, stores, constants, fields, calls, returns, new,
// checkcast. No branches, no arithmetic: anything else needs a body from the test.

int opLength(uint8_t op)
{
    if (op <= 0x0f) return 1;                   // nop, aconst_null, iconst_*, lconst_*, fconst_*, dconst_*
    if (op == 0x10 || op == 0x12) return 2;     // bipush, ldc
    if (op == 0x11 || op == 0x13 || op == 0x14) return 3;   // sipush, ldc_w, ldc2_w
    if (op >= 0x15 && op <= 0x19) return 2;     // iload .. aload
    if (op >= 0x1a && op <= 0x2d) return 1;     // iload_0 .. aload_3
    if (op >= 0x36 && op <= 0x3a) return 2;     // istore .. astore
    if (op >= 0x3b && op <= 0x4e) return 1;     // istore_0 .. astore_3
    if (op == 0x57 || op == 0x59) return 1;     // pop, dup
    if (op >= 0xac && op <= 0xb1) return 1;     // ireturn .. return
    if (op >= 0xb2 && op <= 0xb8) return 3;     // getstatic .. invokestatic
    if (op == 0xb9) return 5;                   // invokeinterface
    if (op == 0xbb || op == 0xc0) return 3;     // new, checkcast
    // Zero marks an opcode outside the supported set, such as a branch, an addition or an array
    // access. It is not a usable step: a loop adding it would stay in place.
    return 0;
}

// Walks the code by instruction length and accepts it only if each opcode is known and its
// operands lie inside the code. For example, 2a b4 00 05 b0 steps 1, 3 and 1 bytes and passes,
// while a final 10 without its operand byte fails. Operand meaning and stack depth are left to
// interpret.
bool runnableCode(const std::vector<uint8_t>& code)
{
    if (code.empty()) return false;
    for (size_t pc = 0; pc < code.size();) {
        int n = opLength(code[pc]);
        if (n == 0 || pc + static_cast<size_t>(n) > code.size()) return false;
        pc += static_cast<size_t>(n);
    }
    return true;
}

// The prefixes end in a slash so that only whole package names match: java/util/List does,
// javaparts/List does not.
bool jdkName(const std::string& n)
{
    for (const char* p : {"java/", "javax/", "sun/", "jdk/"})
        if (n.compare(0, std::strlen(p), p) == 0) return true;
    return false;
}

// A JDK class the test JVM does not model, named as a superclass or interface of a class of
// the class path: an empty boot class, so that the class loads (its own members work).
Class* jdkStandIn(const std::string& name, bool isInterface)
{
    Class* c = newClass(name, vm().object);
    c->isInterface = isInterface;
    // An interface is marked abstract too, which makes the interpreter's new raise
    // InstantiationError for it.
    c->isAbstract = isInterface;
    return c;
}

// The name becomes a path below the class path, so forms that do not name one file there are
// refused: java.lang.String with dots, [I, a drive colon, or an empty path part.
bool usableName(const std::string& n)
{
    if (n.empty() || n[0] == '/' || n.back() == '/') return false;
    for (size_t i = 0; i < n.size(); ++i) {
        char c = n[i];
        // Looking at n[i + 1] stays in range, because a slash in last place was refused above.
        if (c == '.' || c == ';' || c == '[' || c == '\\' || c == ':' || (c == '/' && n[i + 1] == '/')) return false;
    }
    return true;
}

std::wstring fileOf(const std::string& name)
{
    // With the class path out/classes, the name a/B becomes out\\classes\\a\\B.class. The UTF-16
    // units are copied one by one, which fits the 16-bit wchar_t of Windows.
    std::u16string path = fromUtf8(vm().classPath + "/" + name + ".class");
    std::wstring w(path.begin(), path.end());
    for (auto& ch : w)
        if (ch == L'/') ch = L'\\';
    return w;
}

bool readFile(const std::wstring& path, std::vector<uint8_t>& out)
{
    HANDLE h = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
    if (h == INVALID_HANDLE_VALUE) return false;
    DWORD size = GetFileSize(h, nullptr);
    bool ok = size != INVALID_FILE_SIZE;
    if (ok) {
        out.resize(size);
        DWORD got = 0;
        // An empty file counts as read and is turned down later by parse for its missing magic. A
        // short read is a failure, so parse does not see a partly filled buffer.
        ok = size == 0 || (ReadFile(h, out.data(), size, &got, nullptr) && got == size);
    }
    CloseHandle(h);
    return ok;
}

// Makes a runtime value of a pool entry. The type letter matters only for integer entries, because
// the class file stores boolean, byte, char, short and int constants all as tag 3. Entries of an
// unsupported tag give a zero slot.
Slot constantSlot(ThreadState* ts, const CpEntry& e, const ConstantPool& cp, char type)
{
    Slot s = zero();
    switch (e.tag) {
    case 3:
        switch (type) {
        case 'Z': s.z = e.i ? JNI_TRUE : JNI_FALSE; break;
        case 'B': s.b = static_cast<jbyte>(e.i); break;
        case 'C': s.c = static_cast<jchar>(e.i); break;
        case 'S': s.s = static_cast<jshort>(e.i); break;
        default: s.i = e.i; break;
        }
        break;
    case 4: s.f = e.f; break;
    case 5: s.j = e.l; break;
    case 6: s.d = e.d; break;
    case 8: s.l = newString(decodeModifiedUtf8Lenient(cp.utf8(e.a).c_str())); break;
    case 7: {
        Class* c = loadedClass(cp.utf8(e.a));
        // Without a thread there is nowhere to raise the exception, so an unknown class then just
        // leaves the zero slot.
        if (c) s.l = mirror(c);
        else if (ts) raise(ts, "java/lang/NoClassDefFoundError", cp.utf8(e.a));
        break;
    }
    default: break;
    }
    return s;
}

} // namespace

// Null with an empty problem means that there is no such class here; null with a text means that a
// file exists but cannot be used. Callers depend on that difference for their message. Members
// named in without are dropped by name, so all overloads of a method go together.
Class* loadFromClassPath(const std::string& name, std::string& problem, const std::set<std::string>& without)
{
    Vm& v = vm();
    if (!usableName(name) || v.classPath.empty() || v.absent.count(name)) return nullptr;
    std::vector<uint8_t> bytes;
    if (!readFile(fileOf(name), bytes)) {
        // A missing file is remembered, so further lookups of the name return before touching the
        // disk.
        v.absent.insert(name);
        return nullptr;
    }
    ClassFile cf;
    std::string why;
    if (!parse(bytes, cf, why)) { problem = "the class file of " + name + " is unusable: " + why; return nullptr; }
    // The path came from the requested name, so the name inside the file has to agree. This also
    // catches a name differing only in case, which Windows file lookup usually accepts.
    if (cf.name != name) { problem = "the class file of " + name + " holds " + cf.name; return nullptr; }
    bool isInterface = (cf.access & kAccInterface) != 0;
    Class* super = nullptr;
    if (!cf.super.empty()) {
        super = loadedClass(cf.super);
        if (!super && jdkName(cf.super)) super = jdkStandIn(cf.super, false);
        if (!super) { problem = "superclass " + cf.super + " of " + name + " has no class file"; return nullptr; }
    }
    std::vector<Class*> ifaces;
    for (auto& i : cf.interfaces) {
        Class* k = loadedClass(i);
        if (!k && jdkName(i)) k = jdkStandIn(i, true);
        if (!k) { problem = "interface " + i + " of " + name + " has no class file"; return nullptr; }
        ifaces.push_back(k);
    }
    // Interfaces get Object as their superclass here, whatever the file names.
    Class* c = newClass(name, isInterface ? v.object : super);
    c->loader = Loader::App;
    c->fromClassFile = true;
    c->altered = !without.empty();
    c->pool = cf.pool;
    c->interfaces = ifaces;
    c->isInterface = isInterface;
    c->isAbstract = isInterface || (cf.access & kAccAbstract);
    c->isFinal = (cf.access & kAccFinal) != 0;
    for (auto& f : cf.fields) {
        if (without.count(f.name)) continue;
        bool isStatic = (f.access & kAccStatic) != 0;
        Field* field = addField(c, f.name, f.desc, isStatic);
        // Only constants recorded in the file are set here. Statics assigned in a static
        // initializer do not get those values, since <clinit> is skipped below.
        if (isStatic && f.constant) field->value = constantSlot(nullptr, *f.constant, *cf.pool, field->type);
    }
    layout(c);
    for (auto& m : cf.methods) {
        if (m.name == "<clinit>" || without.count(m.name)) continue;
        Method* method = addMethod(c, m.name, m.desc, (m.access & kAccStatic) != 0);
        method->isNative = (m.access & kAccNative) != 0;
        method->code = std::move(m.code);
        method->maxLocals = m.maxLocals;
        // Must follow the move of the code into the method, as it checks the method's copy.
        method->runnable = runnableCode(method->code);
    }
    return c;
}

// ---------------------------------------------------------------------------------------
// The interpreter

namespace {

// Values below int travel as int on the operand stack.
Slot widenToStack(char t, Slot s)
{
    Slot r = s;
    switch (t) {
    case 'Z': r = zero(); r.i = s.z; break;
    case 'B': r = zero(); r.i = s.b; break;
    case 'C': r = zero(); r.i = s.c; break;
    case 'S': r = zero(); r.i = s.s; break;
    default: break;
    }
    return r;
}

// The inverse of widenToStack, applied when a value leaves the stack for a field, an argument or a
// return. It truncates as Java does: int 200 becomes byte -56, and a boolean keeps only the lowest
// bit, so 3 is true and 2 is false.
Slot narrowFromStack(char t, Slot s)
{
    Slot r = s;
    switch (t) {
    case 'Z': r = zero(); r.z = static_cast<jboolean>(s.i & 1); break;
    case 'B': r = zero(); r.b = static_cast<jbyte>(s.i); break;
    case 'C': r = zero(); r.c = static_cast<jchar>(s.i); break;
    case 'S': r = zero(); r.s = static_cast<jshort>(s.i); break;
    default: break;
    }
    return r;
}

// Long and double take two local variable slots but a single entry on this operand stack.
bool wide(const std::string& t) { return t == "J" || t == "D"; }

} // namespace

// Runs one method from start to end; with no branches, each instruction executes at most once.
// Java errors are raised on ts and broken bytecode is reported through fail; both return a zero
// slot, so the caller must check ts->pending before using the result. The code must have passed
// runnableCode, and args must match the parameters in number.
Slot interpret(ThreadState* ts, Method* m, Object* self, const std::vector<Slot>& args)
{
    const ConstantPool& cp = *m->owner->pool;
    const std::vector<uint8_t>& code = m->code;
    std::vector<Slot> locals(m->maxLocals + 1u, zero());
    size_t slot = 0;
    // The receiver takes local 0 and the parameters follow. For an instance method with parameters
    // (J, I) the long sits in 1 and the int in 3, as the bytecode expects.
    if (!m->isStatic) locals[slot++].l = self;
    for (size_t i = 0; i < m->params.size() && slot < locals.size(); ++i) {
        locals[slot] = widenToStack(m->params[i][0], args[i]);
        slot += wide(m->params[i]) ? 2 : 1;
    }
    std::vector<Slot> stack;
    auto fail = [&](const std::string& why) {
        report("bytecode of " + m->label() + ": " + why);
        return zero();
    };
    auto pop = [&](Slot& out) {
        if (stack.empty()) return false;
        out = stack.back();
        stack.pop_back();
        return true;
    };
    auto push = [&](Slot s) { stack.push_back(s); };
    auto intSlot = [](jint v) { Slot s = zero(); s.i = v; return s; };
    // Joins the two operand bytes after the opcode, high byte first. Their presence was
    // established by runnableCode.
    auto u2at = [&](size_t pc) { return static_cast<uint16_t>(code[pc + 1] << 8 | code[pc + 2]); };
    auto local = [&](size_t index) -> Slot* { return index < locals.size() ? &locals[index] : nullptr; };

    for (size_t pc = 0; pc < code.size(); pc += static_cast<size_t>(opLength(code[pc]))) {
        uint8_t op = code[pc];
        Slot a = zero();
        if (op == 0x00) continue;
        if (op == 0x01) { push(zero()); continue; }
        // The opcode encodes the value: 0x02 gives -1, 0x03 gives 0 and 0x08 gives 5.
        if (op >= 0x02 && op <= 0x08) { push(intSlot(op - 0x03)); continue; }
        if (op == 0x09 || op == 0x0a) { a.j = op - 0x09; push(a); continue; }
        if (op >= 0x0b && op <= 0x0d) { a.f = static_cast<jfloat>(op - 0x0b); push(a); continue; }
        if (op == 0x0e || op == 0x0f) { a.d = op - 0x0e; push(a); continue; }
        if (op == 0x10) { push(intSlot(static_cast<int8_t>(code[pc + 1]))); continue; }
        if (op == 0x11) { push(intSlot(static_cast<int16_t>(u2at(pc)))); continue; }
        if (op >= 0x12 && op <= 0x14) {
            uint16_t index = op == 0x12 ? code[pc + 1] : u2at(pc);
            if (index == 0 || index >= cp.e.size()) return fail("bad constant index");
            push(constantSlot(ts, cp.e[index], cp, 'I'));
            if (ts->pending) return zero();
            continue;
        }
        if ((op >= 0x15 && op <= 0x19) || (op >= 0x1a && op <= 0x2d)) {
            // The short forms come in groups of four per type, so the remainder is the index:
            // aload_0 is 0x2a, and (0x2a - 0x1a) % 4 = 0. The type is not needed, because a slot
            // is copied whole.
            size_t index = op <= 0x19 ? code[pc + 1] : static_cast<size_t>((op - 0x1a) % 4);
            Slot* l = local(index);
            if (!l) return fail("bad local variable");
            push(*l);
            continue;
        }
        if ((op >= 0x36 && op <= 0x3a) || (op >= 0x3b && op <= 0x4e)) {
            size_t index = op <= 0x3a ? code[pc + 1] : static_cast<size_t>((op - 0x3b) % 4);
            Slot* l = local(index);
            if (!l || !pop(a)) return fail("bad store");
            *l = a;
            continue;
        }
        if (op == 0x57) { if (!pop(a)) return fail("operand stack underflow"); continue; }
        if (op == 0x59) { if (stack.empty()) return fail("operand stack underflow"); push(stack.back()); continue; }
        if (op >= 0xac && op <= 0xb0) {
            if (!pop(a)) return fail("operand stack underflow");
            return narrowFromStack(m->retType(), a);
        }
        if (op == 0xb1) return zero();
        if (op == 0xbb || op == 0xc0) {
            std::string name = cp.className(u2at(pc));
            Class* k = loadedClass(name);
            if (!k) { raise(ts, "java/lang/NoClassDefFoundError", name); return zero(); }
            if (op == 0xbb) {
                // Abstract classes and interfaces are stopped before allocation. For other classes
                // the object is only allocated; the constructor runs through a later
                // invokespecial.
                if (k->isAbstract) { raise(ts, "java/lang/InstantiationError", k->externalName()); return zero(); }
                a.l = alloc(k);
                push(a);
            } else if (!stack.empty() && stack.back().l && !assignable(stack.back().l->cls, k)) {
                raise(ts, "java/lang/ClassCastException", "class " + stack.back().l->cls->externalName() +
                                                              " cannot be cast to class " + k->externalName());
                return zero();
            }
            // For checkcast the stack is left as it was: null passes any cast, and an accepted
            // object stays on top.
            continue;
        }
        std::string cls, name, desc;
        // What remains here are the field and call instructions, which all start with a two-byte
        // member index. The extra two bytes of invokeinterface are skipped by its length of 5.
        if (!cp.member(u2at(pc), cls, name, desc)) return fail("bad member reference");
        Class* k = loadedClass(cls);
        if (!k) { raise(ts, "java/lang/NoClassDefFoundError", cls); return zero(); }
        if (op >= 0xb2 && op <= 0xb5) {
            // The four field opcodes run getstatic, putstatic, getfield, putfield, so the lower
            // two are the static ones.
            bool isStatic = op <= 0xb3;
            Field* f = findField(k, name, desc, isStatic);
            if (!f) { raise(ts, "java/lang/NoSuchFieldError", name); return zero(); }
            Slot value = zero();
            // The value lies above the object on the stack, so a put takes the value first and the
            // target after it.
            if ((op == 0xb3 || op == 0xb5) && !pop(value)) return fail("operand stack underflow");
            Object* target = nullptr;
            if (!isStatic) {
                if (!pop(a)) return fail("operand stack underflow");
                target = a.l;
                if (!target) { raiseNoMessage(ts, "java/lang/NullPointerException"); return zero(); }
            }
            Slot& cell = isStatic ? f->value : target->fields[f->slot];
            if (op == 0xb2 || op == 0xb4) push(widenToStack(f->type, cell));
            else cell = narrowFromStack(f->type, value);
            continue;
        }
        // invokevirtual, invokespecial, invokestatic, invokeinterface
        bool isStatic = op == 0xb8;
        Method* callee = findMethod(k, name, desc, isStatic);
        if (!callee || callee->isStatic != isStatic) { raise(ts, "java/lang/NoSuchMethodError", name); return zero(); }
        std::vector<Slot> callArgs(callee->params.size(), zero());
        // The last argument is on top of the stack, so the parameters are filled from the end; the
        // receiver lies below them all.
        for (size_t i = callee->params.size(); i-- > 0;) {
            if (!pop(a)) return fail("operand stack underflow");
            callArgs[i] = narrowFromStack(callee->params[i][0], a);
        }
        Object* receiver = nullptr;
        if (!isStatic) {
            if (!pop(a)) return fail("operand stack underflow");
            receiver = a.l;
            if (!receiver) { raiseNoMessage(ts, "java/lang/NullPointerException"); return zero(); }
            // Only invokevirtual and invokeinterface choose the method by the receiver's class.
            // invokespecial keeps the named one, without which a super call would come back to the
            // override.
            if (op == 0xb6 || op == 0xb9) callee = resolveVirtual(receiver->cls, callee);
        }
        Slot r = invoke(ts, callee, isStatic ? mirror(callee->owner) : receiver, callArgs);
        // There are no exception handlers in this interpreter, so a pending exception ends the
        // method at once and passes to the caller.
        if (ts->pending) return zero();
        if (callee->ret != "V") push(widenToStack(callee->retType(), r));
    }
    return zero();
}

} // namespace impl

using namespace impl;

std::string classPath() { Lock l; return impl::vm().classPath; }

void hideClass(const char* name)
{
    Lock l;
    if (!name) return;
    auto it = impl::vm().classes.find(name);
    // Only a loaded class can be recognized as not coming from the class path. A name that is not
    // loaded yet is accepted and hidden as it is.
    if (it != impl::vm().classes.end() && !it->second->fromClassFile) {
        misuse("tjvm::hideClass", std::string(name) + " is not a class of the class path");
        return;
    }
    impl::vm().hidden.insert(name);
}

void unhideClass(const char* name)
{
    Lock l;
    if (name) impl::vm().hidden.erase(name);
}

// Loads a class with some members left out, to act as a different build of it. It must come before
// anything else loads the class, since a loaded class is not altered.
bool loadClassWithout(const char* name, const std::vector<std::string>& members)
{
    Lock l;
    const char* fn = "tjvm::loadClassWithout";
    std::string n = name ? name : "";
    if (impl::vm().classes.count(n)) { misuse(fn, n + " is loaded already: call this before its first use"); return false; }
    std::string problem;
    Class* c = loadFromClassPath(n, problem, std::set<std::string>(members.begin(), members.end()));
    // An empty problem means that no file was found, so the message is made here; otherwise the
    // loader's own text is passed on.
    if (!c) misuse(fn, problem.empty() ? "no class file for " + n + " in " + impl::vm().classPath : problem);
    return c != nullptr;
}

} // namespace tjvm
