/*
 * Gives the event tests a COM event source and Java classes declared at run time that write down
 * what reaches them. A test passes the source's pointer to addListener, the bridge advises its
 * sink through Source::Point, and Source::fire calls that sink back, either directly or from the
 * during hook inside Source::Invoke. The generated event constructor and listener method then
 * record entries, which the test reads with journalText. The journal is one global list shared by
 * the cases, so a case calls journalClear before the events it wants to check. The sink list and
 * the journal each have their own critical section, because events may arrive on any thread.
 */
#include "events.h"

#include "check.h"

#include <cstdio>
#include <utility>

namespace et {

const IID IID_TestEvents = {0x5C0E7A01, 0x3B2D, 0x4E6F, {0x8A, 0x9B, 0x1C, 0x2D, 0x3E, 0x4F, 0x5A, 0x01}};
const char* const kTestEventsText = "{5C0E7A01-3B2D-4E6F-8A9B-1C2D3E4F5A01}";

// ---------------------------------------------------------------------------------------
// The source

class Source::Container : public IConnectionPointContainer {
public:
    explicit Container(Source* owner) : owner_(owner) {}
    // The container and the connection point hand IUnknown to the owning Source, so they share its
    // reference count and its QueryInterface answers; they live as long as Impl does.
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** out) override { return owner_->QueryInterface(riid, out); }
    ULONG STDMETHODCALLTYPE AddRef() override { return owner_->AddRef(); }
    ULONG STDMETHODCALLTYPE Release() override { return owner_->Release(); }
    HRESULT STDMETHODCALLTYPE EnumConnectionPoints(IEnumConnectionPoints** e) override { *e = nullptr; return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE FindConnectionPoint(REFIID riid, IConnectionPoint** out) override;
private:
    Source* owner_;
};

class Source::Point : public IConnectionPoint {
public:
    explicit Point(Source* owner) : owner_(owner) {}
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** out) override { return owner_->QueryInterface(riid, out); }
    ULONG STDMETHODCALLTYPE AddRef() override { return owner_->AddRef(); }
    ULONG STDMETHODCALLTYPE Release() override { return owner_->Release(); }
    HRESULT STDMETHODCALLTYPE GetConnectionInterface(IID* iid) override { *iid = owner_->iid_; return S_OK; }
    HRESULT STDMETHODCALLTYPE GetConnectionPointContainer(IConnectionPointContainer** c) override { *c = nullptr; return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE Advise(IUnknown* sink, DWORD* cookie) override;
    HRESULT STDMETHODCALLTYPE Unadvise(DWORD cookie) override;
    HRESULT STDMETHODCALLTYPE EnumConnections(IEnumConnections** e) override { *e = nullptr; return E_NOTIMPL; }
private:
    Source* owner_;
};

// The source's parts: its connection point container, its one connection point, its sinks.
struct Source::Impl {
    // Container and Point just store the owner pointer here. The Source is still being constructed
    // at this moment, so its iid_ must not be read yet.
    explicit Impl(Source* owner) : container(owner), point(owner) { InitializeCriticalSection(&lock); }
    Container container;
    Point point;
    CRITICAL_SECTION lock;
    // One counted reference per entry: it comes from QueryInterface in Advise and goes with the
    // Release in Unadvise.
    std::vector<std::pair<DWORD, IDispatch*>> sinks;
    // Unadvise does not give numbers back, so the cookie of a removed sink does not match a later
    // one.
    DWORD nextCookie = 1;
};

// Sources are the test's: never freed (a sink may still hold one after its case).
Source::Source(const IID& iid, bool connectionPoints)
    : impl_(new Impl(this)), iid_(iid), connectionPoints_(connectionPoints)
{
}

HRESULT Source::QueryInterface(REFIID riid, void** out)
{
    if (riid == IID_IUnknown || riid == IID_IDispatch) {
        *out = static_cast<IDispatch*>(this);
    } else if (connectionPoints_ && riid == IID_IConnectionPointContainer) {
        *out = static_cast<IConnectionPointContainer*>(&impl_->container);
    } else {
        *out = nullptr;
        return E_NOINTERFACE;
    }
    AddRef();
    return S_OK;
}

ULONG Source::AddRef() { return static_cast<ULONG>(InterlockedIncrement(&refs_)); }
// The test owns its sources: the count is only kept.
ULONG Source::Release() { return static_cast<ULONG>(InterlockedDecrement(&refs_)); }
HRESULT Source::GetTypeInfoCount(UINT* n) { *n = 0; return S_OK; }
HRESULT Source::GetTypeInfo(UINT, LCID, ITypeInfo** t) { *t = nullptr; return E_NOTIMPL; }
// Any name resolves to 1, the member Invoke accepts; just the first slot is filled.
HRESULT Source::GetIDsOfNames(REFIID, LPOLESTR*, UINT, LCID, DISPID* ids) { ids[0] = 1; return S_OK; }

HRESULT Source::Invoke(DISPID id, REFIID, LCID, WORD, DISPPARAMS* p, VARIANT*, EXCEPINFO*, UINT*)
{
    if (id != 1)
        return DISP_E_MEMBERNOTFOUND;
    // Runs before the arguments are written, so an event fired here reaches the listener while the
    // caller's call is still open.
    if (during)
        during(*this);
    // Tests p first, as a call may come without DISPPARAMS; arguments of other types stay
    // untouched.
    for (UINT i = 0; p && i < p->cArgs; ++i)
        if (V_VT(&p->rgvarg[i]) == (VT_I4 | VT_BYREF))
            *V_I4REF(&p->rgvarg[i]) = 42;
    return callResult;
}

HRESULT Source::Container::FindConnectionPoint(REFIID riid, IConnectionPoint** out)
{
    if (riid != owner_->iid_) {
        *out = nullptr;
        return CONNECT_E_NOCONNECTION;
    }
    *out = &owner_->impl_->point;
    // The point has no count of its own, so the reference returned to the caller is one on the
    // source.
    owner_->AddRef();
    return S_OK;
}

HRESULT Source::Point::Advise(IUnknown* sink, DWORD* cookie)
{
    // As real sources do: the sink is asked for the source interface.
    IDispatch* d = nullptr;
    // Called before the lock is taken, so the sink's code does not run under it. The reference it
    // returns is the one kept in the list.
    if (FAILED(sink->QueryInterface(owner_->iid_, reinterpret_cast<void**>(&d))) || !d)
        return CONNECT_E_CANNOTCONNECT;
    EnterCriticalSection(&owner_->impl_->lock);
    *cookie = owner_->impl_->nextCookie++;
    owner_->impl_->sinks.push_back({*cookie, d});
    ++owner_->advises_;
    LeaveCriticalSection(&owner_->impl_->lock);
    return S_OK;
}

HRESULT Source::Point::Unadvise(DWORD cookie)
{
    IDispatch* d = nullptr;
    EnterCriticalSection(&owner_->impl_->lock);
    auto& sinks = owner_->impl_->sinks;
    for (auto it = sinks.begin(); it != sinks.end(); ++it) {
        if (it->first == cookie) {
            d = it->second;
            sinks.erase(it);
            ++owner_->unadvises_;
            break;
        }
    }
    LeaveCriticalSection(&owner_->impl_->lock);
    if (!d)
        return CONNECT_E_NOCONNECTION;
    // Released after the lock is left: this may be the last reference, and the sink's teardown
    // then runs without blocking other threads on the list.
    d->Release();
    return S_OK;
}

IDispatch* Source::sink()
{
    EnterCriticalSection(&impl_->lock);
    IDispatch* d = impl_->sinks.empty() ? nullptr : impl_->sinks.back().second;
    // Counted under the lock, so that an Unadvise on another thread cannot release the sink
    // between reading the pointer and adding the reference.
    if (d)
        d->AddRef();
    LeaveCriticalSection(&impl_->lock);
    return d;
}

size_t Source::sinks()
{
    EnterCriticalSection(&impl_->lock);
    size_t n = impl_->sinks.size();
    LeaveCriticalSection(&impl_->lock);
    return n;
}

HRESULT Source::fire(DISPID dispid, DISPPARAMS& p, REFIID riid, WORD flags)
{
    // The reference held here keeps the sink alive through Invoke even if the listener is removed
    // meanwhile. The list's lock is not held during the call.
    IDispatch* d = sink();
    if (!d)
        return CONNECT_E_NOCONNECTION;
    VARIANT result;
    VariantInit(&result);
    HRESULT hr = d->Invoke(dispid, riid, LOCALE_USER_DEFAULT, flags, &p, &result, nullptr, nullptr);
    d->Release();
    // Runs after a failed Invoke too, but not when there was no sink.
    if (after)
        after();
    return hr;
}

// ---------------------------------------------------------------------------------------
// Natives

int addListener(int source, const char* iid, jobject l, const char* package)
{
    return bt::bridge()
        .call(bt::self(), "IDispatch_addListener", "(ILjava/lang/String;Ljava/lang/Object;Ljava/lang/String;)I",
              tjvm::I(source), iid, tjvm::L(l), package)
        .i;
}

void removeListener(int handle)
{
    bt::bridge().call(bt::self(), "IDispatch_removeListener", "(I)V", tjvm::I(handle));
}

// ---------------------------------------------------------------------------------------
// The journal

namespace {
CRITICAL_SECTION* journalLock()
{
    // A local static is initialised once even when threads race to it, and the section is never
    // deleted, so late threads can still use it.
    static CRITICAL_SECTION* cs = [] {
        auto* c = new CRITICAL_SECTION;
        InitializeCriticalSection(c);
        return c;
    }();
    return cs;
}
std::vector<std::string> g_journal;

void record(const std::string& entry)
{
    EnterCriticalSection(journalLock());
    g_journal.push_back(entry);
    LeaveCriticalSection(journalLock());
}
} // namespace

void journalClear()
{
    EnterCriticalSection(journalLock());
    g_journal.clear();
    LeaveCriticalSection(journalLock());
}

std::vector<std::string> journal()
{
    EnterCriticalSection(journalLock());
    std::vector<std::string> copy = g_journal;
    LeaveCriticalSection(journalLock());
    return copy;
}

std::string journalText()
{
    std::string out;
    // journal() returns a copy, so the lock is not held while joining; entries a and b give "a |
    // b".
    for (const std::string& e : journal())
        out += (out.empty() ? "" : " | ") + e;
    return out;
}

// ---------------------------------------------------------------------------------------
// Describing Java values

namespace {

std::string number(double d)
{
    char text[32];
    std::snprintf(text, sizeof text, "%g", d);
    return text;
}

std::string describeObject(jobject o)
{
    if (!o)
        return "null";
    std::string cls = tjvm::className(o);
    if (cls == "java/lang/String")
        return "\"" + tjvm::utf8(o) + "\"";
    if (cls == "java/util/Date")
        return "Date(" + std::to_string(bt::dateMillis(o)) + ")";
    if (cls == bt::kDispatch) {
        char text[24];
        std::snprintf(text, sizeof text, "Dispatch(0x%08x)", static_cast<unsigned>(tjvm::get(o, "IDispatch").i));
        return text;
    }
    if (cls[0] != '[') {
        // For a class without a package rfind gives npos, and npos + 1 is 0, so the whole name is
        // kept.
        std::string simple = cls.substr(cls.rfind('/') + 1);
        return simple + "(" + tjvm::toString(o) + ")";
    }
    std::string out = cls + "{";
    // The second character is the element type. Objects and nested arrays fall to the default
    // case, which describes each element by its own class: an int[] {1,2} inside an int[][] gives
    // [[I{[I{1,2}}.
    char element = cls[1];
    jsize n = tjvm::arrayLength(o);
    for (jsize i = 0; i < n; ++i) {
        out += i ? "," : "";
        switch (element) {
        case 'S': out += std::to_string(tjvm::elements<jshort>(o)[i]); break;
        case 'I': out += std::to_string(tjvm::elements<jint>(o)[i]); break;
        case 'J': out += std::to_string(tjvm::elements<jlong>(o)[i]); break;
        case 'F': out += number(tjvm::elements<jfloat>(o)[i]); break;
        case 'D': out += number(tjvm::elements<jdouble>(o)[i]); break;
        case 'Z': out += tjvm::elements<jboolean>(o)[i] ? "true" : "false"; break;
        case 'B': out += std::to_string(tjvm::elements<jbyte>(o)[i]); break;
        default: out += describeObject(tjvm::elements<jobject>(o)[i]); break;
        }
    }
    return out + "}";
}

// The parameter descriptors of a method descriptor.
std::vector<std::string> parameters(const std::string& sig)
{
    std::vector<std::string> out;
    // Starts past the opening bracket and expects a well-formed descriptor.
    // (Ljava/lang/Object;[I)V gives Ljava/lang/Object; and [I: array marks stay with their type,
    // and a class name runs to its semicolon.
    size_t i = 1;
    while (i < sig.size() && sig[i] != ')') {
        size_t start = i;
        while (sig[i] == '[')
            ++i;
        if (sig[i] == 'L')
            i = sig.find(';', i);
        ++i;
        out.push_back(sig.substr(start, i - start));
    }
    return out;
}

int g_packages = 0;

} // namespace

std::string describe(char letter, const jvalue& v)
{
    switch (letter) {
    case 'S': return std::to_string(v.s);
    case 'I': return std::to_string(v.i);
    case 'J': return std::to_string(v.j);
    case 'F': return number(v.f);
    case 'D': return number(v.d);
    case 'Z': return v.z ? "true" : "false";
    case 'B': return std::to_string(v.b);
    case 'C': return std::to_string(v.c);
    default: return describeObject(v.l);
    }
}

std::string newPackage()
{
    return "com.corvane.test.ev.c" + std::to_string(++g_packages);
}

std::string jniName(const std::string& dotted)
{
    std::string out = dotted;
    for (char& c : out)
        if (c == '.')
            c = '/';
    return out;
}

void eventClass(const std::string& package, const std::string& name, const std::string& sig, const std::string& loader)
{
    std::vector<std::string> params = parameters(sig);
    tjvm::ClassDef def(jniName(package) + (package.empty() ? "" : "/") + name);
    def.field("args", "[Ljava/lang/Object;");
    def.constructor(sig, [name, params](JNIEnv*, jobject self, const jvalue* a) {
        std::string text = "new " + name + "(";
        std::vector<jobject> kept;
        for (size_t i = 0; i < params.size(); ++i) {
            // An array is a reference, so it is read from the object member of jvalue like a
            // class; a[i] and params[i] run in step.
            char letter = params[i][0] == '[' ? 'L' : params[i][0];
            text += (i ? ", " : "") + describe(letter, a[i]);
            kept.push_back(letter == 'L' ? a[i].l : tjvm::box(tjvm::typed(letter, a[i])));
        }
        record(text + ")");
        tjvm::set(self, "args", tjvm::L(tjvm::newObjectArray("java/lang/Object", kept)));
        return tjvm::V();
    });
    if (!loader.empty())
        def.loader(loader);
    REQUIRE(def.define() != nullptr);
}

std::vector<jobject> eventArgs(jobject event)
{
    return tjvm::elements<jobject>(tjvm::get(event, "args").l);
}

jobject listener(const std::string& package, const std::string& name, const std::vector<TextField>& fields,
                 const std::string& method, const std::string& sig, Action act, const std::string& loader)
{
    tjvm::ClassDef def(jniName(package) + "/" + name);
    for (const TextField& f : fields) {
        if (f.isStatic)
            def.staticField(f.name, "Ljava/lang/String;", f.value.c_str());
        else
            def.field(f.name, "Ljava/lang/String;");
    }
    char returns = sig[sig.find(')') + 1];
    def.method(method, sig, [method, act, returns](JNIEnv* env, jobject, const jvalue* a) {
        // Recorded before act, so a listener that throws still leaves its entry.
        record(method);
        if (act)
            act(env, a[0].l);
        // Zeroed first: a return type other than Z gives zero or null.
        jvalue r{};
        if (returns == 'Z')
            r.z = JNI_TRUE;
        return r;
    });
    if (!loader.empty())
        def.loader(loader);
    jclass cls = def.define();
    REQUIRE(cls != nullptr);
    // Creates the object without running a constructor; the class declares none.
    jobject l = tjvm::env()->AllocObject(cls);
    REQUIRE(l != nullptr);
    for (const TextField& f : fields)
        if (!f.isStatic)
            tjvm::set(l, f.name.c_str(), f.value.c_str());
    return l;
}

DISPPARAMS Params::get()
{
    // Points into this object's vectors, so the result is valid just while the Params lives and
    // they are not resized.
    DISPPARAMS p = {rgvarg.empty() ? nullptr : rgvarg.data(), named.empty() ? nullptr : named.data(),
                    static_cast<UINT>(rgvarg.size()), static_cast<UINT>(named.size())};
    return p;
}

Params params(std::vector<VARIANT> leftToRight)
{
    Params p;
    // Given 1 and "b", rgvarg[0] is "b" and rgvarg[1] is 1. The VARIANTs are copied bit for bit,
    // so a BSTR or array is shared with the caller's VARIANT and must be cleared through just one
    // of them.
    p.rgvarg.assign(leftToRight.rbegin(), leftToRight.rend());
    return p;
}

VARIANT vI4(LONG v)
{
    VARIANT x;
    VariantInit(&x);
    V_VT(&x) = VT_I4;
    V_I4(&x) = v;
    return x;
}

VARIANT vBstr(const wchar_t* s)
{
    VARIANT x;
    VariantInit(&x);
    V_VT(&x) = VT_BSTR;
    // The string belongs to whoever holds the VARIANT; VariantClear frees it.
    V_BSTR(&x) = SysAllocString(s);
    return x;
}

VARIANT vEmpty()
{
    VARIANT x;
    VariantInit(&x);
    return x;
}

} // namespace et
