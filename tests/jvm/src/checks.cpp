// Entry checks of the JNI functions, argument checks, and the guard-banded pins.
#include "checks.h"

#include <cstdlib>
#include <cstring>

namespace tjvm {
namespace impl {

// Screens a JNI call's environment, thread state and arguments before VM objects are used, and
// hands native code its string and array contents as guarded copies. A Ctx is built first; a
// failed check goes through bad, which clears ok, and later lookups on that Ctx then return null.
// pin places a copy in its own reservation and records it in vm().pins under the pointer given
// out; unpin looks that pointer up, checks the copy, writes array contents back and frees it.
// Accesses that hit the inaccessible pages around a copy are reported by an exception handler as
// they happen.
std::string typeName(char t)
{
    return isRefType(t) ? "Object" : primitiveName(t);
}

// The order matters: ts and owned are set only once the environment is known to belong to the
// running thread, so an earlier failure leaves ts null and the destructor has nothing to restore.
// The later failures clear ok but keep ts->fn set until the destructor runs.
Ctx::Ctx(JNIEnv* env, const char* f, unsigned flags) : fn(f)
{
    ThreadState* t = fromEnv(env);
    if (!t) { bad("not a JNIEnv of this VM"); return; }
    if (t->detached) { bad("JNIEnv of a thread that has detached (DetachCurrentThread)"); return; }
    ThreadState* here = currentThread();
    if (!here) {
        bad("called on thread " + std::to_string(GetCurrentThreadId()) + ", which is not attached to the VM (with the JNIEnv of thread " +
            std::to_string(t->tid) + "; attach it with AttachCurrentThread first)");
        return;
    }
    if (here != t) {   // not by thread id: Windows reuses those
        bad("JNIEnv of thread " + std::to_string(t->tid) + " used on thread " + std::to_string(GetCurrentThreadId()) +
            " (each thread has its own; use GetEnv/AttachCurrentThread)");
        return;
    }
    ts = t;
    owned = true;
    // The previous name is kept so that a JNI function entered while another is running on this
    // thread gives the outer name back when it ends.
    savedFn = ts->fn;
    ts->fn = fn;
    if (ts->criticals > 0 && !(flags & kCriticalOk)) {
        bad("called inside a critical region (between Get*Critical and Release*Critical)");
        return;
    }
    if (ts->pending && !(flags & kExceptionOk)) {
        bad("called with an exception pending (" + throwableText(ts->pending) + ")");
        return;
    }
    if (flags & kClearsCheck) {
        // A call flagged only kExceptionOk takes neither branch, so the demand for a check stays
        // in force after it.
        ts->mustCheck = nullptr;
    } else if (!(flags & kExceptionOk) && ts->mustCheck && vm().options.uncheckedExceptionCheck && ts->inNativeCode()) {
        // This goes to misuse rather than bad, so ok stays true and the call proceeds. Resetting
        // mustCheck afterwards keeps one forgotten check from being reported again by the next
        // call.
        misuse(fn, std::string("JNI call made without checking exceptions when required to, after ") + ts->mustCheck +
                   " (call ExceptionCheck/ExceptionOccurred first)");
        ts->mustCheck = nullptr;
    }
}

Ctx::~Ctx()
{
    if (owned) ts->fn = savedFn;
}

// Nothing sets ok back to true, so the first failure makes the later lookups return null without
// piling up further reports.
bool Ctx::bad(const std::string& what)
{
    misuse(fn, what);
    ok = false;
    return false;
}

// Null comes back both for a null handle and for a failed check; only ok tells the two apart.
Object* Ctx::objOrNull(jobject h, const char* what)
{
    if (!ok || !h) return nullptr;
    std::string p = refProblem(ts, h);
    if (!p.empty()) { bad(std::string(what) + ": " + p); return nullptr; }
    return deref(h);
}

Object* Ctx::obj(jobject h, const char* what)
{
    // Tested before the handle, so an earlier failure is not followed by a misleading "null ..."
    // report.
    if (!ok) return nullptr;
    if (!h) { bad(std::string("null ") + what); return nullptr; }
    return objOrNull(h, what);
}

Class* Ctx::cls(jclass h, const char* what)
{
    Object* o = obj(h, what);
    if (!o) return nullptr;
    Class* c = mirrored(o);
    if (!c) bad(std::string(what) + " is not a java.lang.Class but a " + o->cls->externalName());
    return c;
}

Object* Ctx::string(jstring h)
{
    Object* o = obj(h, "string");
    // Comparing the class for equality is enough, because java.lang.String is final and has no
    // subclasses.
    if (o && o->cls != vm().string) { bad("not a java.lang.String but a " + o->cls->externalName()); return nullptr; }
    return o;
}

Object* Ctx::array(jobject h, char elem)
{
    Object* o = obj(h, "array");
    if (!o) return nullptr;
    Class* c = o->cls;
    if (!c->isArray()) { bad("not an array but a " + c->externalName()); return nullptr; }
    bool prim = c->component->isPrimitive;
    if (elem == 'P' && !prim) { bad("a primitive array is needed, not a " + c->externalName()); return nullptr; }
    if (elem == 'L' && prim) { bad("an object array is needed, not a " + c->externalName()); return nullptr; }
    // With elem 'I', an Object[] fails on !prim and a long[] fails because its component type is
    // 'J'. An elem of 0 skips all three element tests.
    if (elem && elem != 'P' && elem != 'L' && (!prim || c->component->primType != elem)) {
        bad(std::string("an ") + "array of " + primitiveName(elem) + " is needed, not a " + c->externalName());
        return nullptr;
    }
    return o;
}

Field* Ctx::field(jfieldID id, bool isStatic, char accessor)
{
    if (!ok) return nullptr;
    auto* f = reinterpret_cast<Field*>(id);
    if (!f) { bad("null field ID"); return nullptr; }
    // The ID is only a pointer cast from native code, so it must be found among the known fields
    // before anything dereferences it.
    if (!vm().fieldIds.count(f)) { bad("invalid field ID " + hex(static_cast<uint32_t>(reinterpret_cast<uintptr_t>(id)))); return nullptr; }
    // The field's name for a message only (no allocation on the way through).
    auto which = [f] { return f->owner->name + "." + f->name; };
    if (f->isStatic != isStatic) {
        bad(std::string(f->isStatic ? "static" : "instance") + " field ID (" + which() + ") used with " +
            (isStatic ? "a static" : "an instance") + " accessor");
        return nullptr;
    }
    // Reference types fold to 'L' to match the single Object accessor; primitives must match
    // exactly, so an 'I' field read through a 'J' accessor is refused.
    char ft = isRefType(f->type) ? 'L' : f->type;
    if (ft != accessor) {
        bad("field " + which() + " has type " + f->sig + ", not " + typeName(accessor));
        return nullptr;
    }
    return f;
}

Method* Ctx::method(jmethodID id)
{
    if (!ok) return nullptr;
    auto* m = reinterpret_cast<Method*>(id);
    if (!m) { bad("null method ID"); return nullptr; }
    if (!vm().methodIds.count(m)) { bad("invalid method ID " + hex(static_cast<uint32_t>(reinterpret_cast<uintptr_t>(id)))); return nullptr; }
    return m;
}

// ---------------------------------------------------------------------------------------
// Pins: each copy at the end of committed pages of its own, with an inaccessible page after
// it (so an overrun faults at once, and is reported then) and a guard band before it.

static bool critical(PinKind k) { return k == PinKind::StringCritical || k == PinKind::ArrayCritical; }

// Maps the address of a freed pin to the getter that produced it, which lets unpin tell a double
// release from a foreign pointer. Only the char pointer is stored, so getter names must outlive
// their pins.
static std::map<const void*, const char*>& released()
{
    static std::map<const void*, const char*> r;
    return r;
}

static std::string releaserOf(const Pin& p)
{
    std::string g = p.getter;
    if (p.kind == PinKind::StringUTF) return "ReleaseStringUTFChars";
    if (p.kind == PinKind::StringChars) return "ReleaseStringChars";
    // Dropping the three letters of "Get" turns GetStringCritical into ReleaseStringCritical;
    // getter names must therefore start with that prefix.
    return "Release" + g.substr(3);
}

static size_t pageSize()
{
    static size_t page = [] {
        SYSTEM_INFO si;
        GetSystemInfo(&si);
        return static_cast<size_t>(si.dwPageSize);
    }();
    return page;
}

// The reservations of live pins, for the fault handler's first look: every access violation
// of the process passes it (other code catches its own), and it must not wait for the VM lock
// for those; this lock is never held while waiting for anything else.
struct Regions {
    CRITICAL_SECTION cs;
    std::map<const uint8_t*, const uint8_t*> spans;   // start -> end
};

static Regions& regions()
{
    // Allocated once and never deleted, so the fault handler can still use it while static objects
    // are being destroyed.
    static Regions* r = [] {
        auto* x = new Regions();
        InitializeCriticalSection(&x->cs);
        return x;
    }();
    return *r;
}

// A null end removes the span that begins at start.
static void setRegion(const uint8_t* start, const uint8_t* end)
{
    Regions& r = regions();
    EnterCriticalSection(&r.cs);
    if (end) r.spans[start] = end;
    else r.spans.erase(start);
    LeaveCriticalSection(&r.cs);
}

static bool inRegion(const uint8_t* addr)
{
    Regions& r = regions();
    EnterCriticalSection(&r.cs);
    // Spans do not overlap, so only the last one starting at or before addr can contain it. For a
    // span 0x10000 to 0x20000, address 0x1FFFF is found and 0x20000 is not, as the end is
    // exclusive.
    auto it = r.spans.upper_bound(addr);
    bool found = it != r.spans.begin() && addr < std::prev(it)->second;
    LeaveCriticalSection(&r.cs);
    return found;
}

void* pin(ThreadState* ts, PinKind kind, const char* getter, Object* target, const void* data, size_t bytes, char elem)
{
    // [no access][front band | copy][no access ... to the end of the reservation]
    const size_t page = pageSize();
    // Rounds up to whole pages: with 4096-byte pages, a bytes + kGuard of 5000 gives (5000 + 4095)
    // / 4096 = 2.
    const size_t dataPages = (bytes + kGuard + page - 1) / page;
    const size_t granule = 65536;
    size_t total = (dataPages + 2) * page;
    // Windows starts reservations on 64 KB boundaries, so the rounded-up remainder serves as extra
    // inaccessible space. Two data pages of 4096 bytes need 16384 in total, which becomes 65536
    // and leaves 13 inaccessible pages behind the copy.
    total = (total + granule - 1) / granule * granule;
    auto* region = static_cast<uint8_t*>(VirtualAlloc(nullptr, total, MEM_RESERVE, PAGE_NOACCESS));
    if (!region) return nullptr;
    uint8_t* committed = region + page;
    if (!VirtualAlloc(committed, dataPages * page, MEM_COMMIT, PAGE_READWRITE)) {
        VirtualFree(region, 0, MEM_RELEASE);
        return nullptr;
    }
    // The copy ends exactly at the page boundary, so even the first byte past it faults. For 10
    // bytes in two 4096-byte pages, user lies at offset 8182. With zero bytes, user is itself the
    // start of the inaccessible page, yet still a distinct key.
    uint8_t* user = committed + dataPages * page - bytes;
    std::memset(committed, kGuardByte, static_cast<size_t>(user - committed));
    if (bytes) std::memcpy(user, data, bytes);
    // The current frame count is stored as the pin's depth, which releaseAllPins compares later.
    vm().pins[user] = Pin{kind, getter, target, region, region + total, committed, user, bytes, ts, ts->frames.size(), elem, false};
    setRegion(region, region + total);
    // The system may hand out an address again after it was freed; a live pin must not also be
    // listed as released.
    released().erase(user);
    if (critical(kind)) ++ts->criticals;
    return user;
}

// The critical count drops on the thread that took the pin, whichever thread releases it. The span
// goes before the memory, since the address range may be reused at once and the handler would
// claim foreign faults. The map entry goes last because p refers into it.
static void freePin(std::map<const void*, Pin>::iterator it)
{
    Pin& p = it->second;
    if (critical(p.kind) && p.ts->criticals > 0) --p.ts->criticals;
    released()[it->first] = p.getter;
    setRegion(p.region, nullptr);
    VirtualFree(p.region, 0, MEM_RELEASE);
    vm().pins.erase(it);
}

static bool frontBandIntact(const Pin& p)
{
    // These bytes are on writable pages, so a small underrun raises no fault and shows up only
    // here, at release. Writes reaching below committed hit the leading page and fault at once.
    for (const uint8_t* b = p.committed; b < p.data; ++b)
        if (*b != kGuardByte) return false;
    return true;
}

static std::string pinnedWhat(const Pin& p)
{
    return std::string(p.getter) + " of a " + p.target->cls->externalName();
}

// An access violation inside a pin's reservation but outside its copy: reported at once as
// misuse of the code running, then the page is made accessible (zero-filled, so a string read
// finds a terminator there) and the code goes on.
static LONG CALLBACK pinFault(EXCEPTION_POINTERS* info)
{
    const EXCEPTION_RECORD* e = info->ExceptionRecord;
    if (e->ExceptionCode != EXCEPTION_ACCESS_VIOLATION || e->NumberParameters < 2) return EXCEPTION_CONTINUE_SEARCH;
    auto* addr = reinterpret_cast<uint8_t*>(e->ExceptionInformation[1]);
    // Every access kind other than 1, a write, is worded as a read.
    bool write = e->ExceptionInformation[0] == 1;
    if (!inRegion(addr)) return EXCEPTION_CONTINUE_SEARCH;
    Lock l;
    for (auto& kv : vm().pins) {
        Pin& p = kv.second;
        const size_t page = pageSize();
        uint8_t* end = p.data + p.bytes;
        if (addr < p.region || addr >= p.regionEnd) continue;
        std::string what;
        // GetStringUTFChars is left out because its copy does include a terminator.
        bool strings = p.kind == PinKind::StringChars || p.kind == PinKind::StringCritical;
        if (addr >= end) {
            what = std::string(write ? "wrote" : "read") + " byte +" + std::to_string(addr - end) + " past the end of the " +
                   std::to_string(p.bytes) + " bytes from " + pinnedWhat(p) +
                   (strings && !write ? " (the characters have no terminator: take the length from GetStringLength)"
                                      : " (buffer overrun)");
        } else {
            what = std::string(write ? "wrote" : "read") + " " + std::to_string(p.data - addr) + " bytes before the start of the " +
                   std::to_string(p.bytes) + " bytes from " + pinnedWhat(p) + " (buffer underrun)";
        }
        // One report per pin: a loop running on into further pages faults again on each, but
        // quietly.
        if (!p.faulted) {
            ThreadState* ts = currentThread();
            std::string who = ts ? ts->nativeLabel() : "";
            if (ts && ts->fn) who = std::string(ts->fn) + (who.empty() ? "" : " (in " + who + ")");
            report((who.empty() ? std::string("a thread not attached to the VM") : who) + ": " + what);
        }
        p.faulted = true;
        // Rounds the offset down to its page: 9000 with 4096-byte pages gives 2 * 4096 = 8192.
        // Only that page is opened, and the faulting instruction is then run again.
        uint8_t* pageStart = p.region + static_cast<size_t>(addr - p.region) / page * page;
        if (!VirtualAlloc(pageStart, page, MEM_COMMIT, PAGE_READWRITE)) return EXCEPTION_CONTINUE_SEARCH;
        return EXCEPTION_CONTINUE_EXECUTION;
    }
    // Reached when the pin was freed between the span test and taking the VM lock.
    return EXCEPTION_CONTINUE_SEARCH;
}

void watchPinFaults()
{
    // The non-zero first argument puts the handler at the front of the list, ahead of vectored
    // handlers registered before it.
    AddVectoredExceptionHandler(1, pinFault);
}

static const char* pinNoun(PinKind k)
{
    switch (k) {
    case PinKind::StringChars: return "GetStringChars";
    case PinKind::StringUTF: return "GetStringUTFChars";
    case PinKind::StringCritical: return "GetStringCritical";
    case PinKind::ArrayElements: return "Get<Type>ArrayElements";
    case PinKind::ArrayCritical: return "GetPrimitiveArrayCritical";
    }
    return "?";
}

// Counts only calls made from native code. The failure is recorded in allocationFailedIn even when
// no exception is raised.
bool outOfMemory(Ctx& c, bool raises)
{
    if (!c.ts->inNativeCode()) return false;
    Vm& v = vm();
    // The old count is compared and then passed by, so a single call fails: with allocations at 0
    // and failAllocationAt at 2, it is the third.
    if (v.allocations++ != v.failAllocationAt) return false;
    v.allocationFailedIn = c.fn;
    if (raises) raise(c.ts, "java/lang/OutOfMemoryError", std::string(c.fn) + ": Java heap space (tjvm::failAllocation)");
    return true;
}

void unpin(Ctx& c, PinKind kind, Object* target, const void* ptr, jint mode)
{
    Vm& v = vm();
    // Only the exact pointer handed out matches; one advanced into the buffer counts as unknown.
    auto it = v.pins.find(ptr);
    if (it == v.pins.end()) {
        auto r = released().find(ptr);
        if (ptr && r != released().end())
            c.bad("pointer " + hex(static_cast<uint32_t>(reinterpret_cast<uintptr_t>(ptr))) + " from " + r->second + " was released already");
        else
            c.bad("pointer " + hex(static_cast<uint32_t>(reinterpret_cast<uintptr_t>(ptr))) + " was not handed out by " + pinNoun(kind));
        return;
    }
    Pin& p = it->second;
    bool sameKind = p.kind == kind;
    if (sameKind && kind == PinKind::ArrayElements) {
        // Release<Type>ArrayElements must match the Get of the same element type.
        std::string expected = "Release" + std::string(p.getter).substr(3);
        // A pin from GetIntArrayElements expects ReleaseIntArrayElements, so
        // ReleaseLongArrayElements is a mismatch although the PinKind is the same.
        if (expected != c.fn) sameKind = false;
    }
    // Mismatches are reported but do not stop the release. What follows relies on the pin's own
    // kind and target, so the data returns to the array it came from, not to the one passed in.
    if (!sameKind) misuse(c.fn, std::string("pointer was handed out by ") + p.getter + ", release it with " + releaserOf(p));
    else if (p.target != target) misuse(c.fn, std::string("pointer from ") + p.getter + " released with another " +
                                              (target && target->cls == v.string ? "string" : "array"));
    if (!frontBandIntact(p))
        misuse(c.fn, std::string("the guard bytes before the buffer from ") + p.getter + " were overwritten (buffer underrun)");
    uint8_t* data = p.data;
    if (p.kind == PinKind::ArrayElements || p.kind == PinKind::ArrayCritical) {
        if (mode != 0 && mode != JNI_COMMIT && mode != JNI_ABORT) {
            misuse(c.fn, "invalid mode " + std::to_string(mode) + " (0, JNI_COMMIT or JNI_ABORT)");
            // An unknown mode frees the buffer without copying back, leaving the array as it was.
            mode = JNI_ABORT;
        }
        if (mode != JNI_ABORT && p.bytes) std::memcpy(p.target->prim.data(), data, p.bytes);
        // JNI_COMMIT keeps the pin alive, along with any critical region it opened, so another
        // release must follow.
        if (mode == JNI_COMMIT) return;
    } else {
        // The characters are read-only.
        std::string now;
        if (p.kind == PinKind::StringUTF) now = toModifiedUtf8(p.target->chars) + '\0';
        else now.assign(reinterpret_cast<const char*>(p.target->chars.data()), p.target->chars.size() * 2);
        // Java strings are immutable, so bytes rebuilt from the string must equal the copy unless
        // native code wrote to it. The size test comes first because memcmp reads p.bytes from
        // both sides.
        if (now.size() != p.bytes || std::memcmp(now.data(), data, p.bytes) != 0)
            misuse(c.fn, std::string("the characters from ") + p.getter + " were modified (they are read-only)");
    }
    freePin(it);
}

// Frees the thread's pins taken deeper than depth: with depth 2, a pin recorded at 3 is reported
// and freed while one at 2 stays. Array changes are not copied back.
void releaseAllPins(ThreadState* ts, size_t depth, const std::string& who)
{
    Vm& v = vm();
    for (auto it = v.pins.begin(); it != v.pins.end();) {
        // Taken before freePin erases the current entry, which invalidates it.
        auto next = std::next(it);
        Pin& p = it->second;
        if (p.ts == ts && p.depth > depth) {
            report(who + ": " + p.getter + " of a " + p.target->cls->externalName() + " still held (missing " +
                   releaserOf(p) + ")");
            freePin(it);
        }
        it = next;
    }
}

// Pins are counted for the thread that took them, including those kept by JNI_COMMIT.
int pinsOf(ThreadState* ts)
{
    int n = 0;
    for (auto& kv : vm().pins)
        if (kv.second.ts == ts) ++n;
    return n;
}

} // namespace impl
} // namespace tjvm
