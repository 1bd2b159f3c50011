// Binding natives the way the 32-bit JVM does (JNI names, stdcall decoration, JNI_OnLoad) and
// calling them through a stdcall frame whose stack balance is checked.
#include "internal.h"

#include <cstdio>
#include <cstring>

// tjvm_call_stdcall(fn, words, count, regs, st0, fpret): pushes `count` 32-bit words right to
// left (so words[0] is the first argument), calls fn, stores EAX/EDX in regs[0..1] and, when
// fpret, ST(0) in *st0. Returns ESP after the call minus ESP before the pushes: 0 when the
// callee removed exactly its arguments. ESP is restored from EBP, so a callee that removed
// too much or too little does not unbalance the caller; 64 spare bytes keep the saved
// registers above the stack top even when a callee removes more than was pushed.
extern "C" int tjvm_call_stdcall(void* fn, const uint32_t* words, uint32_t count, uint32_t* regs, double* st0, int fpret);
// EDX becomes the padding that leaves ESP on a 16-byte boundary once the arguments are pushed:
// with ESP ending in C0 and 3 words, C0 - 12 = B4, so 4 bytes are dropped and the pushes end at
// B0. EBX keeps ESP from before the pushes and relies on the callee preserving it. The difference
// is worked out in ECX because EAX and EDX still hold the result. A cdecl callee with 3 words
// gives -12. ST(0) is popped only for fpret, since other natives leave nothing there.
asm(R"(
    .text
    .globl _tjvm_call_stdcall
    .def _tjvm_call_stdcall; .scl 2; .type 32; .endef
_tjvm_call_stdcall:
    pushl %ebp
    movl %esp, %ebp
    pushl %ebx
    pushl %esi
    pushl %edi
    subl $64, %esp
    movl 12(%ebp), %esi
    movl 16(%ebp), %ecx
    movl %ecx, %eax
    shll $2, %eax
    movl %esp, %edx
    subl %eax, %edx
    andl $15, %edx
    subl %edx, %esp
    movl %esp, %ebx
1:  testl %ecx, %ecx
    jz 2f
    decl %ecx
    pushl (%esi,%ecx,4)
    jmp 1b
2:  call *8(%ebp)
    movl %esp, %ecx
    subl %ebx, %ecx
    leal -12(%ebp), %esp
    movl 20(%ebp), %esi
    movl %eax, (%esi)
    movl %edx, 4(%esi)
    cmpl $0, 28(%ebp)
    je 3f
    movl 24(%ebp), %esi
    fstpl (%esi)
3:  movl %ecx, %eax
    popl %edi
    popl %esi
    popl %ebx
    popl %ebp
    ret
)");

namespace tjvm {
namespace impl {

// Loses nothing only because pointers are 32 bits wide here; each one fills exactly one argument
// word.
static uint32_t word(const void* p) { return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(p)); }

// Reports a stack that the callee left unbalanced; `removed` and `expected` in bytes.
static void checkStack(const std::string& who, int delta, int expected)
{
    if (delta == 0) return;
    // A negative delta means too little was removed: expected 16 and delta -16 give 0, the mark of
    // a cdecl function, while delta 4 gives 20.
    int removed = expected + delta;
    report(who + ": the native removed " + std::to_string(removed) + " bytes of arguments from the stack, the descriptor gives " +
           std::to_string(expected) + (removed == 0 ? " (a cdecl function, not __stdcall)" : " (wrong @N in the export)"));
}

// Runs with the VM lock held and gives it up only around the native itself. args must hold one
// converted slot for each entry of params, as it is indexed without a check. For a static native
// the receiver is the class object. Whatever goes wrong is reported, and the result then stays
// zero.
Slot callNative(ThreadState* ts, void* fn, const std::string& label, const std::vector<std::string>& params,
                const std::string& ret, Object* receiver, const std::vector<Slot>& args)
{
    Slot result = zero();
    // The native is not run at all in this case.
    if (ts->pending) {
        report(label + ": called with an exception pending");
        return result;
    }
    // The depth before the push is the index of the new frame, which endFrame is given after the
    // call.
    size_t index = ts->frames.size();
    pushFrame(ts, FrameKind::Native, 16, label);
    std::vector<uint32_t> words;
    // JNIEnv* and the receiver or class come first. They are the 8 bytes that jniArgBytes starts
    // from.
    words.push_back(word(ts->env()));
    words.push_back(word(newLocal(ts, receiver, true)));
    for (size_t i = 0; i < params.size(); ++i) {
        const Slot& s = args[i];
        // The first letter of a descriptor is enough: L and [ both fall to the default, where a
        // reference is passed.
        switch (params[i][0]) {
        case 'Z': words.push_back(s.z); break;
        // Signed types are sign-extended to a full word, boolean and char are zero-extended: byte
        // -1 is pushed as 0xFFFFFFFF, char 0xFFFF as 0x0000FFFF.
        case 'B': words.push_back(static_cast<uint32_t>(static_cast<int32_t>(s.b))); break;
        case 'C': words.push_back(s.c); break;
        case 'S': words.push_back(static_cast<uint32_t>(static_cast<int32_t>(s.s))); break;
        case 'I': words.push_back(static_cast<uint32_t>(s.i)); break;
        // Copies the bits, as a cast would convert the value: 1.0f must be pushed as 0x3F800000.
        case 'F': { uint32_t w; std::memcpy(&w, &s.f, 4); words.push_back(w); break; }
        case 'J':
        case 'D': {
            // Two words, the low one first in memory.
            uint32_t w[2];
            // Serves D as well, so j and d of a slot must share their bytes.
            std::memcpy(w, &s.j, 8);
            words.push_back(w[0]);
            words.push_back(w[1]);
            break;
        }
        // The native gets a local reference made in its own frame, never the Object pointer.
        default: words.push_back(word(newLocal(ts, s.l, true))); break;
        }
    }
    uint32_t regs[2] = {0, 0};
    double st0 = 0;
    char rt = ret[0];
    int delta;
    // Set aside so that the native starts with no function name, and put back once it has
    // returned.
    const char* savedFn = ts->fn;
    ts->fn = nullptr;
    {
        // The native calls back into JNI and may wait for other threads, so it must not run under
        // the VM lock. The meter is declared after the Unlock and therefore ends first, before the
        // lock is taken again.
        Unlock u;
        NativeMeter meter(ts);
        delta = tjvm_call_stdcall(fn, words.data(), static_cast<uint32_t>(words.size()), regs, &st0, rt == 'F' || rt == 'D');
    }
    ts->fn = savedFn;
    // For a static native (IJ)V the words are env, class, one for the int and two for the long: 5
    // words, 20 bytes.
    checkStack(label, delta, static_cast<int>(words.size() * 4));
    switch (rt) {
    // Only the low byte of EAX counts for a jboolean, the rest may be left over from other work:
    // 0x100 is false, 0x02 is true.
    case 'Z': result.z = (regs[0] & 0xFF) ? JNI_TRUE : JNI_FALSE; break;
    case 'B': result.b = static_cast<jbyte>(regs[0]); break;
    case 'C': result.c = static_cast<jchar>(regs[0]); break;
    case 'S': result.s = static_cast<jshort>(regs[0]); break;
    case 'I': result.i = static_cast<jint>(regs[0]); break;
    // A long comes back in EDX:EAX: EDX 1 and EAX 2 give 4294967298.
    case 'J': result.j = static_cast<jlong>((static_cast<uint64_t>(regs[1]) << 32) | regs[0]); break;
    // Floating-point results come back in ST(0), stored as a double, so a float is narrowed again
    // here.
    case 'F': result.f = static_cast<jfloat>(st0); break;
    case 'D': result.d = st0; break;
    case 'L':
    case '[': {
        auto h = reinterpret_cast<jobject>(static_cast<uintptr_t>(regs[0]));
        if (!h) break;
        // The reference is tested before deref, which is reached only for a usable one. A null
        // return was left above as a plain null result.
        std::string p = refProblem(ts, h);
        Object* o = p.empty() ? deref(h) : nullptr;
        if (!p.empty()) report(label + ": returned an unusable reference: " + p);
        else if (!fits(o, ret)) report(label + ": returned a " + o->cls->externalName() + " for the return type " + ret);
        else result.l = o;
        break;
    }
    default: break;
    }
    // Ends the frame only now, because a returned local reference belongs to it. That is also why
    // the result carries the Object and not the handle.
    endFrame(ts, index, label);
    // Even with an exception pending: Java would not see it, but a test may check the sentinel.
    return result;
}

// ---------------------------------------------------------------------------------------
// Names and look-up

static std::vector<std::string> exportNames(HMODULE m)
{
    std::vector<std::string> names;
    // The handle of a loaded module is its base address, so the relative addresses in its headers
    // can be added to it directly.
    auto* base = reinterpret_cast<const uint8_t*>(m);
    auto* dos = reinterpret_cast<const IMAGE_DOS_HEADER*>(base);
    auto* nt = reinterpret_cast<const IMAGE_NT_HEADERS*>(base + dos->e_lfanew);
    const IMAGE_DATA_DIRECTORY& dir = nt->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_EXPORT];
    // A module without an export directory gives an empty list.
    if (!dir.VirtualAddress) return names;
    auto* exp = reinterpret_cast<const IMAGE_EXPORT_DIRECTORY*>(base + dir.VirtualAddress);
    // An array of relative addresses, one for each name. Functions exported by ordinal alone do
    // not appear in it.
    auto* rvas = reinterpret_cast<const DWORD*>(base + exp->AddressOfNames);
    for (DWORD i = 0; i < exp->NumberOfNames; ++i) names.emplace_back(reinterpret_cast<const char*>(base + rvas[i]));
    return names;
}

// GetProcAddress takes the loader lock, which a thread ending in a library's DLL_THREAD_DETACH
// holds while it may wait for the VM lock (to detach): the VM lock is not held meanwhile.
static void* lookUp(HMODULE m, const char* name)
{
    Unlock u;
    return reinterpret_cast<void*>(GetProcAddress(m, name));
}

// Either fn and exportName are set and problem is empty, or fn is null and problem says why. For
// a/B, f, (I)V the byte count is 12, so _Java_a_B_f@12 is tried first and then the long form
// _Java_a_B_f__I@12. Each look-up leaves the VM lock for a moment, so state guarded by it may
// change during this call.
static Binding bindIn(HMODULE m, const std::string& cls, const std::string& name, const std::string& sig)
{
    Binding b;
    int n = jniArgBytes(sig);
    if (n < 0) { b.problem = "malformed descriptor " + sig; return b; }
    std::string at = "@" + std::to_string(n);
    const std::string names[2] = {jniShortName(cls, name), jniLongName(cls, name, sig)};
    for (auto& base : names) {
        std::string dec = "_" + base + at;
        if (void* p = lookUp(m, dec.c_str())) {
            b.fn = p;
            b.exportName = dec;
            return b;
        }
    }
    // What the JVM might still have found, and what would not work at all.
    for (auto& base : names)
        for (const std::string& cand : {base, base + at})
            if (lookUp(m, cand.c_str())) {
                // A match here only explains the failure: fn stays null, so the function is not
                // called under this name.
                b.problem = "exported as \"" + cand + "\" only: the export must be the stdcall-decorated \"_" + base + at + "\"";
                return b;
            }
    for (auto& e : exportNames(m))
        for (auto& base : names)
            if (e.compare(0, base.size() + 2, "_" + base + "@") == 0) {
                // The compared part runs up to and including the @, so an export for a method fg
                // is not mistaken for one of f. What differs is the byte count after it.
                b.problem = "exported as \"" + e + "\", but the descriptor " + sig + " gives " + at;
                return b;
            }
    // bindNative recognises this case by the opening words "no export ", so the two must change
    // together.
    b.problem = "no export \"_" + names[0] + at + "\" (nor \"_" + names[1] + at + "\")";
    return b;
}

// A function set on the method itself wins over exports. After that the libraries are searched in
// the order they were loaded, and the first hit is returned without being stored in m. problem may
// be null.
void* bindNative(Method* m, std::string* problem)
{
    if (m->registered) return m->registered;
    std::string first;
    // A copy, because another thread may load a library during a look-up, and the push_back would
    // invalidate the iteration.
    const std::vector<LibraryInfo> libraries = vm().libraries;   // the look-ups leave the VM lock
    for (auto& lib : libraries) {
        Binding b = bindIn(lib.module, m->owner->name, m->name, m->sig);
        if (b.fn) return b.fn;
        // The first failure is kept until a more telling one comes: a plain "no export " (10
        // characters) never replaces an earlier message, a wrong decoration does.
        if (first.empty() || b.problem.compare(0, 10, "no export ") != 0) first = b.problem + " in " + lib.file;
    }
    if (problem) *problem = first.empty() ? "no library is loaded (tjvm::Library)" : first;
    return nullptr;
}

// The class of a native: from the class path (or a test-only class the test declared).
static Class* nativeClass(const std::string& name, std::string& problem)
{
    Class* k = loadedClass(name);
    if (k) {
        // problem must be empty on entry, as the return below takes any text in it for a failure.
        if (k->isArray() || k->isPrimitive || k->isInterface) problem = name + " cannot declare natives";
        return problem.empty() ? k : nullptr;
    }
    if (name.empty() || name.find_first_of(".;[") != std::string::npos)
        problem = "malformed class name \"" + name + "\" (use the JNI form a/b/C)";
    else
        problem = "no class " + name + ": no class file in " + vm().classPath +
                  " (the Java class belongs under java/, a fixture's under tests/java/)";
    return nullptr;
}

// For a class read from a class file, its declaration decides and a mismatch is a problem. For a
// class declared by a test, a native it does not have yet is added on first use. As in
// nativeClass, problem must be empty on entry.
static Method* nativeMethod(Class* k, const std::string& name, const std::string& sig, bool isStatic, std::string& problem)
{
    std::vector<std::string> params;
    std::string ret;
    if (!parseMethodSig(sig, params, ret)) { problem = "malformed descriptor " + sig; return nullptr; }
    Method* m = declaredMethod(k, name, sig);
    if (k->fromClassFile) {
        std::string kind = isStatic ? "static native " : "native ";
        if (!m) problem = "the Java class declares no " + kind + name + sig;
        else if (!m->isNative) problem = "the Java class declares " + name + sig + " as a Java method, not a native";
        else if (m->isStatic != isStatic) problem = std::string("the Java class declares ") + name + sig + " as " +
                                                    (m->isStatic ? "a static" : "an instance") + " native";
        return problem.empty() ? m : nullptr;
    }
    if (!m) {
        m = addMethod(k, name, sig, isStatic);
        m->isNative = true;
        // Marks a native that exists only because it was called, so its static or instance kind is
        // not binding.
        m->declaredByBinding = true;
    }
    if (!m->isNative) { problem = "declared as a Java method in the test, not as a native"; return nullptr; }
    if (m->isStatic != isStatic) {
        if (!m->declaredByBinding) {
            problem = std::string("declared as ") + (m->isStatic ? "a static" : "an instance") + " native";
            return nullptr;
        }
        // The latest call decides here, whereas a native that the test declared itself keeps its
        // kind.
        m->isStatic = isStatic;
    }
    return m;
}

// One call from the test: the class, method, receiver and arguments prepared, then the native.
static jvalue callFromTest(HMODULE module, void* rawFn, const char* clsName, jobject self, const char* name,
                           const char* sig, const std::vector<Arg>& args)
{
    ThreadState* ts = javaThread();
    jvalue r{};
    {
        Lock l;
        // A null receiver is the sign of a static call, which is why callArgs turns away a null
        // self before coming here.
        bool isStatic = self == nullptr;
        std::string problem;
        Object* receiver = nullptr;
        std::string cname = clsName ? clsName : "";
        if (!isStatic) {
            problem = refProblem(ts, self);
            if (problem.empty()) {
                receiver = deref(self);
                // Without a class name the receiver's own class is used.
                if (cname.empty()) cname = receiver->cls->name;
            } else {
                problem = "receiver: " + problem;
            }
        }
        // Built before the checks, with ? for null parts, so that each failure below can be
        // reported under a name.
        std::string label = "native " + cname + "." + (name ? name : "?") + (sig ? sig : "?");
        Class* k = nullptr;
        Method* m = nullptr;
        std::vector<Slot> slots;
        void* fn = rawFn;
        // From here on each step runs only while problem is empty. The first failure is the one
        // reported, and later steps can rely on earlier checks, such as sig not being null when it
        // is parsed.
        if (problem.empty() && (!name || !sig)) problem = "null method name or descriptor";
        if (problem.empty() && !rawFn && !module) problem = "the library is not loaded";
        if (problem.empty() && ts->pending)
            problem = "called with an exception pending (" + throwableText(ts->pending) + "): take it with tjvm::takeException()";
        if (problem.empty()) k = nativeClass(cname, problem);
        if (problem.empty() && receiver && !assignable(receiver->cls, k))
            problem = "the receiver is a " + receiver->cls->externalName() + ", not a " + k->externalName();
        std::vector<std::string> params;
        std::string ret;
        // A raw function has no Method, so its types come from the descriptor alone and no
        // declaration is compared.
        if (problem.empty() && rawFn && !parseMethodSig(sig, params, ret)) problem = std::string("malformed descriptor ") + sig;
        if (problem.empty() && !rawFn) {
            m = nativeMethod(k, name, sig, isStatic, problem);
            if (m) { params = m->params; ret = m->ret; }
        }
        // Must leave one slot for each parameter, which callNative relies on.
        if (problem.empty()) problem = convertArgs(ts, params, args, slots);
        if (problem.empty() && !fn) {
            // A registered function goes before the exports here too, but otherwise only this
            // library's module is searched, not all loaded ones as in bindNative.
            if (m->registered) {
                fn = m->registered;
            } else {
                Binding b = bindIn(module, k->name, name, sig);
                fn = b.fn;
                problem = b.problem;
            }
        }
        if (!problem.empty()) {
            report(label + ": " + problem);
        } else {
            Slot s = callNative(ts, fn, label, params, ret, isStatic ? mirror(k) : receiver, slots);
            // The native's frame has ended, so the object in the slot needs to be turned into a
            // value that the test can hold.
            r = toJvalue(ts, ret[0], s);
        }
    }
    // Reached after failures as well as after calls, and only once the lock's block has ended.
    finishApi(ts);
    return r;
}

} // namespace impl

using namespace impl;

// Works on UTF-16 units, not bytes, as the JNI escapes are defined for those: my_pkg/Cls gives
// my_1pkg_Cls.
std::string mangle(const std::string& name)
{
    static const char* const digits = "0123456789abcdef";
    std::string out;
    for (char16_t ch : decodeModifiedUtf8Lenient(name.c_str())) {
        // The ranges are written out because isalnum would depend on the locale.
        if (ch < 0x80 && ((ch >= '0' && ch <= '9') || (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z'))) out += static_cast<char>(ch);
        else if (ch == '/') out += "_";
        else if (ch == '_') out += "_1";
        else if (ch == ';') out += "_2";
        else if (ch == '[') out += "_3";
        else {
            out += "_0";
            // Four lower-case hex digits, highest first: $ is U+0024 and gives _00024. A character
            // beyond U+FFFF is two units and gives two escapes.
            for (int shift = 12; shift >= 0; shift -= 4) out += digits[(ch >> shift) & 0xF];
        }
    }
    return out;
}

std::string jniShortName(const std::string& cls, const std::string& method)
{
    return "Java_" + mangle(cls) + "_" + mangle(method);
}

std::string jniLongName(const std::string& cls, const std::string& method, const std::string& sig)
{
    size_t close = sig.find(')');
    // Only the part between the parentheses counts, not the return type: (ILjava/lang/String;)V is
    // mangled to ILjava_lang_String_2. That is what tells overloads apart.
    std::string args = sig.size() > 1 && close != std::string::npos ? sig.substr(1, close - 1) : "";
    return jniShortName(cls, method) + "__" + mangle(args);
}

// The N of the @N decoration, or -1 for a malformed descriptor. (IJ)V gives 8 + 4 + 8 = 20, with
// the 8 for env and the receiver or class. It must agree with the words that callNative pushes.
int jniArgBytes(const std::string& sig)
{
    std::vector<std::string> params;
    std::string ret;
    if (!parseMethodSig(sig, params, ret)) return -1;
    int n = 8;
    for (auto& p : params) n += p == "J" || p == "D" ? 8 : 4;
    return n;
}

Library::Library(const char* file) : file_(file ? file : "")
{
    ThreadState* ts = javaThread();
    {
        Lock l;
        HMODULE m;
        DWORD error;
        {
            // LoadLibraryA runs the library's DllMain under the loader lock, so the VM lock is
            // given up for it as in lookUp.
            Unlock u;
            m = LoadLibraryA(file_.c_str());
            // Read inside the block, because taking the VM lock again at its end could change the
            // last error.
            error = GetLastError();
        }
        if (!m) {
            misuse("tjvm::Library", "LoadLibraryA(\"" + file_ + "\") failed with error " + std::to_string(error));
            // module_ is left unset, so later binds and calls report that the library is not
            // loaded.
            return;
        }
        module_ = m;
        // Loading the same library again gives the same module. Its JNI_OnLoad is not run a second
        // time, and the remembered outcome is copied.
        for (auto& lib : impl::vm().libraries)
            if (lib.module == m) {
                hasOnLoad_ = lib.hasOnLoad;
                onLoadVersion_ = lib.version;
                return;
            }
        // As System.loadLibrary: "_JNI_OnLoad@8", then "JNI_OnLoad", once per library.
        void* onLoad = lookUp(m, "_JNI_OnLoad@8");
        if (!onLoad) onLoad = lookUp(m, "JNI_OnLoad");
        if (!onLoad && lookUp(m, "JNI_OnLoad@8"))
            misuse("tjvm::Library", file_ + " exports \"JNI_OnLoad@8\", which the JVM does not look for (\"_JNI_OnLoad@8\")");
        if (onLoad) {
            hasOnLoad_ = true;
            std::string label = "JNI_OnLoad of " + file_;
            size_t index = ts->frames.size();
            pushFrame(ts, FrameKind::Native, 16, label);
            // The JavaVM pointer and the reserved argument, which is null: 8 bytes, hence the @8
            // in the name.
            uint32_t words[2] = {word(&impl::vm().javaVm), 0};
            uint32_t regs[2] = {0, 0};
            double st0 = 0;
            int delta;
            ts->inOnLoad = true;   // the global references it makes are the library's
            {
                Unlock u;
                delta = tjvm_call_stdcall(onLoad, words, 2, regs, &st0, 0);
            }
            ts->inOnLoad = false;
            // An undecorated JNI_OnLoad is called as stdcall too, so a cdecl one is reported here.
            checkStack(label, delta, 8);
            onLoadVersion_ = static_cast<jint>(regs[0]);
            endFrame(ts, index, label);
            jint v = onLoadVersion_;
            // An unsupported version is only reported; the library is still added below.
            if (v != JNI_VERSION_1_1 && v != JNI_VERSION_1_2 && v != JNI_VERSION_1_4 && v != JNI_VERSION_1_6 && v != JNI_VERSION_1_8)
                report(label + ": returned the unsupported JNI version " + hex(static_cast<uint32_t>(v)) +
                       " (the JVM fails the load with UnsatisfiedLinkError)");
        }
        // Added after JNI_OnLoad has returned, so bindNative does not search this library while it
        // is still running.
        impl::vm().libraries.push_back(LibraryInfo{file_, m, hasOnLoad_, onLoadVersion_});
    }
    finishApi(ts);
}

Binding Library::bind(const char* cls, const char* name, const char* sig) const
{
    Lock l;
    if (!module_) { Binding b; b.problem = "the library is not loaded"; return b; }
    // Null becomes an empty string, since a std::string cannot be built from null.
    return bindIn(module_, cls ? cls : "", name ? name : "", sig ? sig : "");
}

jvalue Library::callStaticArgs(const char* cls, const char* name, const char* sig, const std::vector<Arg>& args)
{
    return callFromTest(module_, nullptr, cls ? cls : "", nullptr, name, sig, args);
}

jvalue Library::callArgs(const char* cls, jobject self, const char* name, const char* sig, const std::vector<Arg>& args)
{
    // Passed on, a null self would be taken for a static call. A null cls is allowed and means the
    // receiver's class.
    if (!self) {
        Lock l;
        report(std::string("native ") + (cls ? cls : "?") + "." + (name ? name : "?") + (sig ? sig : "?") +
               ": null receiver for an instance native");
        return jvalue{};
    }
    return callFromTest(module_, nullptr, cls, self, name, sig, args);
}

// A null self makes this a static call, so cls must then name the class.
jvalue callRawArgs(void* fn, const char* cls, jobject self, const char* sig, const std::vector<Arg>& args)
{
    if (!fn) {
        Lock l;
        report("tjvm::callRaw: null function pointer");
        return jvalue{};
    }
    // Used for the label, and to satisfy the check for a null name. With a raw function it is not
    // looked up.
    char name[24];
    std::snprintf(name, sizeof name, "<native at %p>", fn);
    return callFromTest(nullptr, fn, cls, self, name, sig, args);
}

} // namespace tjvm
