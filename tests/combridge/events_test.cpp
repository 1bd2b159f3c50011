// Events to Java listeners, fired by an event source of the test's own (on the calling thread)
// and by StdFont: how the listener's fields name the event class and method, the arguments
// the event constructor gets, by-reference values written back, and every failure as the
// ComException left pending on the firing thread. Runs with TZ=Europe/Berlin (dates).
#include "events.h"

#include "berlin.h"
#include "check.h"

#include <functional>
#include <string>
#include <vector>

using namespace bt;
using namespace et;

namespace {

// An event without arguments still has one constructor parameter: a leading Object, which comes
// before the event's own arguments in every descriptor the tests use for an event class.
constexpr const char* kNoArgs = "(Ljava/lang/Object;)V";
// This is 11:00 UTC, as Berlin is one hour ahead in January. It is the same moment as the DATE
// 36526.5 used below: day 36526 is 2000-01-01 and .5 is noon, local time.
constexpr long long kServerDateMillis = 946724400000LL;   // 2000-01-01 12:00 in Berlin

// The listener method's descriptor for an event class of the package.
std::string methodSig(const std::string& package, const std::string& cls, const char* returns = "V")
{
    // For package a.b and class Ev_ChangedEvent this gives (La/b/Ev_ChangedEvent;)V. The return
    // type is appended as it is, so "Z" makes a method that returns boolean.
    return "(L" + jniName(package) + "/" + cls + ";)" + returns;
}

// A listener with a static id_<hex> field naming `prefix.method.V` in its own package, and
// the event class with a constructor of `ctorSig`. Returns the listener.
jobject simpleListener(const std::string& package, DISPID dispid, const std::string& ctorSig, Action act = nullptr)
{
    char key[16];
    // The cast to ULONG makes a negative DISPID print as its 32-bit pattern: -1 gives id_ffffffff
    // and -609 gives id_fffffd9f. The longest key is 11 characters and a terminator, which fits in
    // 16.
    std::snprintf(key, sizeof key, "id_%lx", static_cast<unsigned long>(static_cast<ULONG>(dispid)));
    eventClass(package, "Ev_ChangedEvent", ctorSig);
    // The descriptor Ev.Changed.V and the class declared above belong together: prefix,
    // underscore, method and "Event" make Ev_ChangedEvent. Changing one without the other leaves
    // the bridge without a class to build.
    return listener(package, "Listener", {{key, "Ev.Changed.V", true}, {"event_package", package, true}}, "Changed",
                    methodSig(package, "Ev_ChangedEvent"), std::move(act));
}

// Fires one event on this thread; its HRESULT, and the ComException it left (taken).
struct Fired {
    HRESULT hr;
    ComError error;
};
Fired fireOn(Source& s, DISPID dispid, Params& p)
{
    // dp points into p's vectors, so p has to stay alive and unchanged until fire returns.
    DISPPARAMS dp = p.get();
    Fired f;
    f.hr = s.fire(dispid, dp);
    // Taken right after the event, on the thread that fired it, because a pending Java exception
    // belongs to its thread and would otherwise disturb the JNI calls that follow.
    f.error = takeComError();
    return f;
}

} // namespace

// Each row declares its classes in a fresh package, connects a new source, fires one event and
// compares the journal. A row passes when the bridge finds both the event class and the listener
// method from the fields alone.
TEST(the_listeners_fields_name_the_event_class_and_method)
{
    requireBerlin();
    struct Row {
        const char* name;
        DISPID dispid;
        std::function<jobject(const std::string& package)> make;   // the listener, its classes declared
        const char* defaultPackage;                                   // "": the case's own
        std::string expected;
    };
    // The constructor's entry comes first, because the event object is built before the listener
    // method is called with it.
    const std::string changed = "new Ev_ChangedEvent(\"\") | Changed";
    const Row rows[] = {
        {"static id_1 and event_package", 1, [](const std::string& p) { return simpleListener(p, 1, kNoArgs); },
         "other.pkg", changed},
        {"the default package without event_package", 1,
         [](const std::string& p) {
             // With no event_package field, the class can be found just through the package given
             // to addListener, which is the case's own in this row.
             eventClass(p, "Ev_ChangedEvent", kNoArgs);
             return listener(p, "Listener", {{"id_1", "Ev.Changed.V", true}}, "Changed", methodSig(p, "Ev_ChangedEvent"));
         },
         "", changed},
        {"instance fields", 1,
         [](const std::string& p) {
             // The same two fields as in the first row, but held by the object: listener()
             // declares them without a value and sets them after allocating the instance.
             eventClass(p, "Ev_ChangedEvent", kNoArgs);
             return listener(p, "Listener", {{"id_1", "Ev.Changed.V", false}, {"event_package", p, false}}, "Changed",
                             methodSig(p, "Ev_ChangedEvent"));
         },
         "other.pkg", changed},
        {"a null event_package means the default one", 1,
         [](const std::string& p) {
             eventClass(p, "Ev_ChangedEvent", kNoArgs);
             // Declared by hand, because listener() gives each static field a value and
             // event_package has to stay null here. The method records nothing, so this row
             // expects the constructor's entry alone.
             tjvm::ClassDef(jniName(p) + "/Listener")
                 .staticField("id_1", "Ljava/lang/String;", "Ev.Changed.V")
                 .staticField("event_package", "Ljava/lang/String;")
                 .method("Changed", methodSig(p, "Ev_ChangedEvent"),
                         [](JNIEnv*, jobject, const jvalue*) { return tjvm::V(); })
                 .define();
             return tjvm::allocObject((jniName(p) + "/Listener").c_str());
         },
         "", "new Ev_ChangedEvent(\"\")"},
        {"DISPID 255 is id_ff", 255, [](const std::string& p) { return simpleListener(p, 255, kNoArgs); }, "", changed},
        {"DISPID -1 is id_ffffffff", -1, [](const std::string& p) { return simpleListener(p, -1, kNoArgs); }, "", changed},
        {"DISPID -609 is id_fffffd9f", -609, [](const std::string& p) { return simpleListener(p, -609, kNoArgs); }, "",
         changed},
        {"the rest of the descriptor is the method's return type", 1,
         [](const std::string& p) {
             eventClass(p, "Ev_ChangedEvent", kNoArgs);
             // The Z of the field and the return type of the declared method must agree, as the
             // method is looked up by its full descriptor. The listener returns true.
             return listener(p, "Listener", {{"id_1", "Ev.Changed.Z", true}, {"event_package", p, true}}, "Changed",
                             methodSig(p, "Ev_ChangedEvent", "Z"));
         },
         "", changed},
        {"a prefix and method of their own", 7,
         [](const std::string& p) {
             // The field splits at its dots: BrowserEvents and NavigateComplete name the class
             // BrowserEvents_NavigateCompleteEvent and the method NavigateComplete, and V is the
             // return type.
             eventClass(p, "BrowserEvents_NavigateCompleteEvent", kNoArgs);
             return listener(p, "Listener", {{"id_7", "BrowserEvents.NavigateComplete.V", true}, {"event_package", p, true}},
                             "NavigateComplete", methodSig(p, "BrowserEvents_NavigateCompleteEvent"));
         },
         "", "new BrowserEvents_NavigateCompleteEvent(\"\") | NavigateComplete"},
        {"the empty package is the default package", 1,
         [](const std::string& p) {
             // A class without a package, named after the case's package.
             std::string prefix = "CorvaneTest" + p.substr(p.rfind('.') + 1);
             // A class without a package cannot rely on a fresh package to be new, so the last
             // part of the case's package, such as c7, goes into its name:
             // CorvaneTestc7_ChangedEvent.
             eventClass("", prefix + "_ChangedEvent", kNoArgs);
             return listener(p, "Listener", {{"id_1", prefix + ".Changed.V", true}, {"event_package", "", true}},
                             "Changed", "(L" + prefix + "_ChangedEvent;)V");
         },
         "", "new CorvaneTest"},
    };
    for (const Row& r : rows) {
        SCOPED_INFO(r.name);
        std::string package = newPackage();
        journalClear();
        Source s;
        jobject l = r.make(package);
        // Rows with other.pkg show that event_package wins over this argument, since no event
        // class is declared in other.pkg.
        int handle = addListener(s.pointer(), kTestEventsText, l, *r.defaultPackage ? r.defaultPackage : package.c_str());
        REQUIRE(!takeComError().thrown);
        REQUIRE(handle != 0);
        CHECK_EQ(s.advised(), 1);
        Params p = params({});
        Fired f = fireOn(s, r.dispid, p);
        CHECK_EQ(hex(f.hr), hex(S_OK));
        CHECK(!f.error.thrown);
        std::string text = journalText();
        // Compares just the beginning of the journal, since the class name in the last row holds a
        // counter. Entries after the expected part are not checked here.
        CHECK_EQ(text.substr(0, r.expected.size()), r.expected);
        removeListener(handle);
        // Removing the listener has to disconnect the sink from the source, not merely stop calls
        // to Java.
        CHECK_EQ(s.unadvised(), 1);
    }
}

// Each row breaks one step between the sink's Invoke and the listener's return. The HRESULT and
// message tell which step failed, and the journal tells how far the event got: empty, constructor
// run, or method run as well.
TEST(failures_leave_their_ComException_pending_on_the_firing_thread)
{
    requireBerlin();
    // The rows keep pointers and references to these strings instead of copies, so they have to
    // outlive the loop below.
    const std::string longText(1100, 'x');
    const std::string longPackage = "com.corvane.test." + std::string(250, 'p');
    struct Row {
        const char* name;
        std::function<jobject(const std::string& package)> make;
        std::vector<VARIANT> args;
        HRESULT hr;
        const char* message;
        const char* journal;   // what ran
    };
    // Returns a maker that runs later, once the row's package is known. The descriptor is captured
    // as a pointer, so the text behind it must live until then; longText does.
    auto plain = [](const char* descriptor, const char* sig = kNoArgs) {
        return [descriptor, sig](const std::string& p) {
            eventClass(p, "Ev_ChangedEvent", sig);
            return listener(p, "Listener", {{"id_1", descriptor, true}, {"event_package", p, true}}, "Changed",
                            methodSig(p, "Ev_ChangedEvent"));
        };
    };
    VARIANT unknown = vEmpty();
    V_VT(&unknown) = VT_UNKNOWN;
    VARIANT i8 = vEmpty();
    V_VT(&i8) = VT_I8;
    VARIANT i8Array = vEmpty();
    V_VT(&i8Array) = VT_ARRAY | VT_I8;
    VARIANT pointsNowhere = vEmpty();
    V_VT(&pointsNowhere) = VT_I4 | VT_BYREF;
    VARIANT dispatch = vEmpty();
    V_VT(&dispatch) = VT_DISPATCH;
    // 56 strings: "(Ljava/lang/Object;" and 56 times "Ljava/lang/String;" do not fit.
    std::vector<VARIANT> manyStrings(56, vEmpty());
    // The opening part takes 19 bytes and each string 18, so 56 strings make 19 + 56 * 18 = 1027
    // bytes, past the limit of 1023 even before the closing )V. With 55 strings it would be 1009.
    for (VARIANT& v : manyStrings)
        V_VT(&v) = VT_BSTR;
    const Row rows[] = {
        {"no id_ field for the DISPID",
         [](const std::string& p) {
             // The listener has a field for DISPID 2, while the event fired below is 1.
             eventClass(p, "Ev_ChangedEvent", kNoArgs);
             return listener(p, "Listener", {{"id_2", "Ev.Changed.V", true}}, "Changed", methodSig(p, "Ev_ChangedEvent"));
         },
         {}, E_FAIL, "Error in Invoke.", ""},
        {"a descriptor without two dots", plain("Ev.Changed"), {}, E_FAIL, "Error in Invoke.", ""},
        {"a descriptor without a dot", plain("EvChanged"), {}, E_FAIL, "Error in Invoke.", ""},
        {"a descriptor of more than 1023 bytes", plain(longText.c_str()), {}, E_FAIL, "Error in Invoke.", ""},
        {"an event_package of 264 bytes",
         [&](const std::string& p) {
             eventClass(p, "Ev_ChangedEvent", kNoArgs);
             return listener(p, "Listener", {{"id_1", "Ev.Changed.V", true}, {"event_package", longPackage, true}},
                             "Changed", methodSig(p, "Ev_ChangedEvent"));
         },
         {}, E_FAIL, "Error in Invoke.", ""},
        {"a class name of more than 263 bytes",
         [](const std::string& p) {
             // The prefix with _ChangedEvent is 240 + 13 = 253 characters, and the package with
             // its slash adds at least 23 more, so the full name has 276 or more.
             std::string prefix(240, 'E');
             return listener(p, "Listener", {{"id_1", prefix + ".Changed.V", true}, {"event_package", p, true}},
                             "Changed", "(Ljava/lang/Object;)V");
         },
         {}, E_FAIL, "Error in Invoke.", ""},
        {"no event class",
         [](const std::string& p) {
             // The event class is left undeclared on purpose; the listener's method may still name
             // it, as its descriptor is just text here.
             return listener(p, "Listener", {{"id_1", "Ev.Changed.V", true}, {"event_package", p, true}}, "Changed",
                             methodSig(p, "Ev_ChangedEvent"));
         },
         {}, E_FAIL, "Error in Invoke.", ""},
        {"two constructors",
         [](const std::string& p) {
             // Declared directly, because eventClass makes exactly one constructor. Having two
             // gives an HRESULT and a message of their own, even though the first one would fit an
             // event without arguments.
             tjvm::ClassDef(jniName(p) + "/Ev_ChangedEvent").constructor(kNoArgs).constructor("(Ljava/lang/Object;I)V").define();
             return listener(p, "Listener", {{"id_1", "Ev.Changed.V", true}, {"event_package", p, true}}, "Changed",
                             methodSig(p, "Ev_ChangedEvent"));
         },
         {}, E_NOTIMPL, "More than one prototype constructor.", ""},
        {"no constructor for the arguments, either way", plain("Ev.Changed.V", "(Ljava/lang/Object;Ljava/lang/String;)V"),
         {vI4(5)}, E_FAIL, "Error in Invoke.", ""},
        {"a parameter type without a blank is taken whole (int: no such class)",
         plain("Ev.Changed.V", "(Ljava/lang/Object;I)V"), {dispatch}, E_FAIL, "Error in OleVariant2JValue.", ""},
        {"an interface argument past the constructor's parameters", plain("Ev.Changed.V"), {dispatch}, E_FAIL,
         "Error in Invoke.", ""},
        {"the constructor throws",
         [](const std::string& p) {
             tjvm::ClassDef(jniName(p) + "/Ev_ChangedEvent")
                 .constructor(kNoArgs, [](JNIEnv* env, jobject, const jvalue*) {
                     // This exception does not reach Java as it is: the checks below find a
                     // ComException with E_FAIL in its place. This constructor records nothing,
                     // hence the empty journal.
                     env->ThrowNew(env->FindClass("java/lang/IllegalStateException"), "no");
                     return tjvm::V();
                 })
                 .define();
             return listener(p, "Listener", {{"id_1", "Ev.Changed.V", true}, {"event_package", p, true}}, "Changed",
                             methodSig(p, "Ev_ChangedEvent"));
         },
         {}, E_FAIL, "Error in Invoke.", ""},
        {"no listener method of that descriptor",
         [](const std::string& p) {
             // The constructor's entry is expected although the method cannot be found, so the
             // event object already exists when the method lookup fails.
             eventClass(p, "Ev_ChangedEvent", kNoArgs);
             return listener(p, "Listener", {{"id_1", "Ev.Changed.V", true}, {"event_package", p, true}}, "Changed",
                             "(Ljava/lang/Object;)V");
         },
         {}, E_FAIL, "Error in Invoke.", "new Ev_ChangedEvent(\"\")"},
        {"the listener throws",
         [](const std::string& p) {
             eventClass(p, "Ev_ChangedEvent", kNoArgs);
             return listener(p, "Listener", {{"id_1", "Ev.Changed.V", true}, {"event_package", p, true}}, "Changed",
                             methodSig(p, "Ev_ChangedEvent"), [](JNIEnv* env, jobject) {
                                 // Thrown after the method's entry was recorded, so the journal
                                 // holds the full pair and the failure shows just in the HRESULT
                                 // and the exception.
                                 env->ThrowNew(env->FindClass("java/lang/RuntimeException"), "listener failed");
                             });
         },
         {}, E_FAIL, "Error in Invoke.", "new Ev_ChangedEvent(\"\") | Changed"},
        {"a constructor descriptor of more than 1023 bytes", plain("Ev.Changed.V"), manyStrings, E_FAIL,
         "Error in Invoke.", ""},
        {"VT_UNKNOWN", plain("Ev.Changed.V"), {unknown}, DISP_E_BADVARTYPE, "Error in OleVariant2JValue.", ""},
        {"VT_I8", plain("Ev.Changed.V"), {vI4(1), i8}, DISP_E_BADVARTYPE, "Error in OleVariant2JValue.", ""},
        {"an array of VT_I8", plain("Ev.Changed.V"), {i8Array}, E_UNEXPECTED, "Error in OleVariant2JValue.", ""},
        {"a by-reference value pointing at nothing", plain("Ev.Changed.V"), {pointsNowhere}, E_INVALIDARG,
         "Error in OleVariant2JValue.", ""},
    };
    for (const Row& r : rows) {
        SCOPED_INFO(r.name);
        std::string package = newPackage();
        journalClear();
        Source s;
        jobject l = r.make(package);
        int handle = addListener(s.pointer(), kTestEventsText, l, package.c_str());
        REQUIRE(handle != 0);
        Params p = params(r.args);
        Fired f = fireOn(s, 1, p);
        CHECK_EQ(hex(f.hr), hex(r.hr));
        CHECK(f.error.thrown);
        CHECK_EQ(f.error.className, std::string(kComException));
        // The same code goes two ways: back to the source as the result of Invoke, and to Java
        // inside the exception. A change to one path has to keep the other in step.
        CHECK_EQ(hex(f.error.hr), hex(r.hr));
        // Failures of an event carry form 3 and the source dispEvents.cpp; errors raised by the
        // listener natives for bad arguments carry form 1, as bad_input_to_the_listener_natives
        // checks.
        CHECK_EQ(f.error.form, 3);
        CHECK_EQ(f.error.source, std::string("dispEvents.cpp"));
        CHECK_EQ(f.error.message, std::string(r.message));
        CHECK_EQ(journalText(), std::string(r.journal));
        removeListener(handle);
    }
}

// Calls the sink directly instead of going through fire, because fire takes its DISPPARAMS by
// reference and so could not pass a null pointer. The refusals come back as plain HRESULTs, with
// no Java exception and no journal entry.
TEST(calls_that_are_no_events_reach_nobody)
{
    std::string package = newPackage();
    Source s;
    // The constructor takes one int, which matches the argument in good. The rows using good are
    // therefore refused for their riid or flags and not for a missing constructor.
    int handle = addListener(s.pointer(), kTestEventsText, simpleListener(package, 1, "(Ljava/lang/Object;I)V"),
                             package.c_str());
    IDispatch* sink = s.sink();
    REQUIRE(sink != nullptr);
    VARIANT arg = vI4(1);
    DISPID named = 0;
    DISPPARAMS good = {&arg, nullptr, 1, 0};
    // The initialisers are the array, the named identifiers, the argument count and the named
    // count. Here the counts are 0 and 1, and named arguments are part of the total, so this
    // cannot be valid.
    DISPPARAMS tooManyNamed = {&arg, &named, 0, 1};
    DISPPARAMS noArguments = {nullptr, nullptr, 1, 0};
    DISPPARAMS noNames = {&arg, nullptr, 1, 1};
    struct Row { const char* name; REFIID riid; WORD flags; DISPPARAMS* params; HRESULT hr; };
    const Row rows[] = {
        {"an interface identifier", IID_TestEvents, DISPATCH_METHOD, &good, E_INVALIDARG},
        {"a property get", IID_NULL, DISPATCH_PROPERTYGET, &good, DISP_E_MEMBERNOTFOUND},
        {"a property put", IID_NULL, DISPATCH_PROPERTYPUT, &good, DISP_E_MEMBERNOTFOUND},
        {"more named arguments than arguments", IID_NULL, DISPATCH_METHOD, &tooManyNamed, E_INVALIDARG},
        {"arguments without their array", IID_NULL, DISPATCH_METHOD, &noArguments, E_INVALIDARG},
        {"named arguments without their identifiers", IID_NULL, DISPATCH_METHOD, &noNames, E_INVALIDARG},
        {"no DISPPARAMS", IID_NULL, DISPATCH_METHOD, nullptr, E_INVALIDARG},
    };
    journalClear();
    for (const Row& r : rows) {
        SCOPED_INFO(r.name);
        VARIANT result;
        // Starts as something other than VT_EMPTY, so that the check below can tell a slot the
        // sink has reset from one it left alone.
        V_VT(&result) = VT_I4;
        CHECK_EQ(hex(sink->Invoke(1, r.riid, 0, r.flags, r.params, &result, nullptr, nullptr)), hex(r.hr));
        CHECK(!takeComError().thrown);
        // The row with a foreign riid is left out, so the test makes no demand on the result slot
        // in that case.
        if (r.riid == IID_NULL)
            CHECK_EQ(V_VT(&result), VT_EMPTY);   // events return nothing
    }
    CHECK_EQ(journalText(), std::string());
    // A method call with a result slot or without one goes through.
    CHECK_EQ(hex(sink->Invoke(1, IID_NULL, 0, DISPATCH_METHOD | DISPATCH_PROPERTYGET, &good, nullptr, nullptr, nullptr)),
             hex(S_OK));
    CHECK_EQ(journalText(), std::string("new Ev_ChangedEvent(\"\", 1) | Changed"));
    // Gives back the reference that sink() added. Without this the sink would outlive its removal.
    sink->Release();
    removeListener(handle);
}

TEST(the_sink_answers_for_its_interfaces_only)
{
    std::string package = newPackage();
    Source s;
    int handle = addListener(s.pointer(), kTestEventsText, simpleListener(package, 1, kNoArgs), package.c_str());
    IDispatch* sink = s.sink();
    REQUIRE(sink != nullptr);
    // COM asks that an object answer IUnknown with one fixed pointer. The sink uses that same
    // pointer for IDispatch and for the source interface, which is what lets the source store the
    // result of its QueryInterface as an IDispatch.
    for (const IID* iid : {&IID_IUnknown, &IID_IDispatch, &IID_TestEvents}) {
        void* p = nullptr;
        CHECK_EQ(sink->QueryInterface(*iid, &p), S_OK);
        CHECK(p == static_cast<void*>(sink));
        if (p)
            static_cast<IUnknown*>(p)->Release();
    }
    // A junk value that is not null: a refusing QueryInterface has to clear the pointer, and a
    // null start could not show that. The outputs below start as 7, 1 and 5 for the same reason.
    void* other = reinterpret_cast<void*>(1);
    CHECK_EQ(hex(sink->QueryInterface(IID_IConnectionPoint, &other)), hex(E_NOINTERFACE));
    CHECK(other == nullptr);
    UINT count = 7;
    CHECK_EQ(hex(sink->GetTypeInfoCount(&count)), hex(E_NOTIMPL));
    CHECK_EQ(count, 0u);
    ITypeInfo* info = reinterpret_cast<ITypeInfo*>(1);
    CHECK_EQ(hex(sink->GetTypeInfo(0, 0, &info)), hex(E_NOTIMPL));
    CHECK(info == nullptr);
    wchar_t name[] = L"Changed";
    LPOLESTR names[] = {name};
    DISPID id = 5;
    CHECK_EQ(hex(sink->GetIDsOfNames(IID_NULL, names, 1, 0, &id)), hex(E_NOTIMPL));
    CHECK_EQ(id, 0);
    sink->Release();
    removeListener(handle);
    // The source's list is empty again, so the removal has reached Unadvise with the right cookie.
    CHECK_EQ(s.sinks(), 0u);
}

namespace {

VARIANT typed(VARTYPE vt, std::function<void(VARIANT&)> fill)
{
    VARIANT v = vEmpty();
    // The type is set before fill runs. A DECIMAL covers the whole VARIANT including its type
    // field, so a fill that stores one has to set VT_DECIMAL again afterwards.
    V_VT(&v) = vt;
    fill(v);
    return v;
}

// A one-dimensional SAFEARRAY of VT_I4 or VT_BSTR values (bounds from 0).
SAFEARRAY* i4Array(std::vector<LONG> values)
{
    // The bound is the element count first and the lower bound second. An empty vector gives an
    // array of no elements, and the loop then does nothing.
    SAFEARRAYBOUND b = {static_cast<ULONG>(values.size()), 0};
    SAFEARRAY* a = SafeArrayCreate(VT_I4, 1, &b);
    for (LONG i = 0; i < static_cast<LONG>(values.size()); ++i)
        SafeArrayPutElement(a, &i, &values[static_cast<size_t>(i)]);
    return a;
}

SAFEARRAY* bstrArray(std::vector<const wchar_t*> values)
{
    SAFEARRAYBOUND b = {static_cast<ULONG>(values.size()), 0};
    SAFEARRAY* a = SafeArrayCreate(VT_BSTR, 1, &b);
    for (LONG i = 0; i < static_cast<LONG>(values.size()); ++i) {
        BSTR s = SysAllocString(values[static_cast<size_t>(i)]);
        // The array stores a copy of the string, so the local one is freed right after. A BSTR is
        // passed as the pointer itself, while the LONG values above are passed by address.
        SafeArrayPutElement(a, &i, s);
        SysFreeString(s);
    }
    return a;
}

// "vt=3 7, vt=8 "x"" for a SAFEARRAY's elements (VT_I4, VT_BSTR, VT_VARIANT, VT_DATE).
std::string arrayText(SAFEARRAY* a)
{
    if (!a)
        return "null";
    VARTYPE vt = VT_EMPTY;
    SafeArrayGetVartype(a, &vt);
    // The text gives the element type, the number of dimensions, and then type and value per
    // element: an int array of 7, 8 and 9 reads vt=3 dims=1: 3:7 3:8 3:9.
    std::string out = "vt=" + std::to_string(vt) + " dims=" + std::to_string(SafeArrayGetDim(a)) + ":";
    // These starting bounds make the loop run zero times if the calls below leave them unset. Just
    // the first dimension is walked.
    LONG lower = 0, upper = -1;
    SafeArrayGetLBound(a, 1, &lower);
    SafeArrayGetUBound(a, 1, &upper);
    for (LONG i = lower; i <= upper; ++i) {
        VARIANT e = vEmpty();
        if (vt == VT_VARIANT)
            SafeArrayGetElement(a, &i, &e);
        else {
            V_VT(&e) = vt;
            // The members of the VARIANT's union share one address, so the element is written to
            // the right place even when it is a DATE or a BSTR and not a LONG.
            SafeArrayGetElement(a, &i, &V_I4(&e));
        }
        VARIANT text = vEmpty();
        out += " " + std::to_string(V_VT(&e));
        // An element that cannot be turned into text shows just its type number, without the colon
        // and value.
        if (SUCCEEDED(VariantChangeType(&text, &e, 0, VT_BSTR)))
            out += ":" + tjvm::utf8(tjvm::str(std::u16string(reinterpret_cast<const char16_t*>(V_BSTR(&text)))));
        VariantClear(&text);
        // SafeArrayGetElement hands out copies of strings and VARIANTs, so the element has to be
        // cleared as well as its text.
        VariantClear(&e);
    }
    return out;
}

} // namespace

// The rows show two accepted constructor shapes: one typed after the arguments, with empty and
// null values left out, and one that takes Object throughout, with boxed values and null for the
// empty ones.
TEST(plain_arguments_reach_the_constructor_in_order)
{
    requireBerlin();
    Source child;
    IDispatch* pointer = &child;
    char pointerText[24];
    std::snprintf(pointerText, sizeof pointerText, "0x%08x", static_cast<unsigned>(reinterpret_cast<INT_PTR>(pointer)));
    DECIMAL dec;
    VarDecFromR8(12.5, &dec);
    // Two dimensions, two elements by one. In Java this becomes an array of two inner arrays with
    // one date each.
    SAFEARRAYBOUND dateBounds[2] = {{2, 0}, {1, 0}};
    SAFEARRAY* dates = SafeArrayCreate(VT_DATE, 2, dateBounds);
    for (LONG i = 0; i < 2; ++i) {
        LONG index[2] = {i, 0};
        // A DATE counts in days, so the second element is one day later, which is the 86400000
        // milliseconds added in the expected text.
        DATE d = 36526.5 + i;
        SafeArrayPutElement(dates, index, &d);
    }
    SAFEARRAYBOUND two = {2, 0};
    SAFEARRAY* variants = SafeArrayCreate(VT_VARIANT, 1, &two);
    {
        LONG i = 0;
        VARIANT e = vI4(3);
        SafeArrayPutElement(variants, &i, &e);
        i = 1;
        e = vBstr(L"s");
        SafeArrayPutElement(variants, &i, &e);
        // The array holds its own copy of the string, so this one is freed. The integer that e
        // held before needed no clearing.
        VariantClear(&e);
    }
    struct Row {
        const char* name;
        std::vector<VARIANT> args;
        std::vector<DISPID> named;
        const char* ctorSig;
        std::string expected;
    };
    // In the row with every plain type, VT_CY arrives as its raw 64-bit number: 50000 stands for
    // 5.0000 but is not scaled. VT_UI1 200 becomes the signed byte -56, and the error 0x80020004
    // becomes the int -2147352572, both with unchanged bits.
    const Row rows[] = {
        {"none", {}, {}, kNoArgs, "new Ev_ChangedEvent(\"\")"},
        {"VT_I4 and VT_BSTR", {vI4(5), vBstr(L"abc")}, {}, "(Ljava/lang/Object;ILjava/lang/String;)V",
         "new Ev_ChangedEvent(\"\", 5, \"abc\")"},
        {"every plain type",
         {typed(VT_I2, [](VARIANT& v) { V_I2(&v) = -7; }), vI4(123456), typed(VT_INT, [](VARIANT& v) { V_INT(&v) = 77; }),
          typed(VT_R4, [](VARIANT& v) { V_R4(&v) = 1.5f; }), typed(VT_R8, [](VARIANT& v) { V_R8(&v) = -2.25; }),
          typed(VT_CY, [](VARIANT& v) { V_CY(&v).int64 = 50000; }),
          typed(VT_DATE, [](VARIANT& v) { V_DATE(&v) = 36526.5; }), vBstr(L"\u00e9t\u00e9"),
          typed(VT_ERROR, [](VARIANT& v) { V_ERROR(&v) = static_cast<SCODE>(0x80020004); }),
          typed(VT_BOOL, [](VARIANT& v) { V_BOOL(&v) = VARIANT_TRUE; }),
          typed(VT_DECIMAL, [&](VARIANT& v) { V_DECIMAL(&v) = dec; V_VT(&v) = VT_DECIMAL; }),
          typed(VT_UI1, [](VARIANT& v) { V_UI1(&v) = 200; })},
         {},
         "(Ljava/lang/Object;SIIFDJLjava/util/Date;Ljava/lang/String;IZDB)V",
         "new Ev_ChangedEvent(\"\", -7, 123456, 77, 1.5, -2.25, 50000, Date(" + std::to_string(kServerDateMillis) +
             "), \"\u00e9t\u00e9\", -2147352572, true, 12.5, -56)"},
        {"empty and null values are left out of the first try",
         {vI4(1), vEmpty(), typed(VT_NULL, [](VARIANT&) {}), vBstr(L"x")}, {}, "(Ljava/lang/Object;ILjava/lang/String;)V",
         "new Ev_ChangedEvent(\"\", 1, \"x\")"},
        {"the all-object constructor gets boxes, and null for empty values",
         {vI4(1), vEmpty(), vBstr(L"x")}, {},
         "(Ljava/lang/Object;Ljava/lang/Object;Ljava/lang/Object;Ljava/lang/Object;)V",
         "new Ev_ChangedEvent(\"\", Integer(1), null, \"x\")"},
        {"an interface for an Object parameter is an Integer",
         {typed(VT_DISPATCH, [&](VARIANT& v) { V_DISPATCH(&v) = pointer; })}, {},
         "(Ljava/lang/Object;Ljava/lang/Object;)V",
         "new Ev_ChangedEvent(\"\", Integer(" + std::to_string(reinterpret_cast<INT_PTR>(pointer)) + "))"},
        {"an interface for a Dispatch parameter is a Dispatch",
         {typed(VT_DISPATCH, [&](VARIANT& v) { V_DISPATCH(&v) = pointer; })}, {},
         "(Ljava/lang/Object;Lcom/ozmir/veltaro/Dispatch;)V",
         std::string("new Ev_ChangedEvent(\"\", Dispatch(") + pointerText + "))"},
        {"arrays as the core converts them",
         {typed(VT_ARRAY | VT_I4, [](VARIANT& v) { V_ARRAY(&v) = i4Array({1, 2}); }),
          typed(VT_ARRAY | VT_BSTR, [](VARIANT& v) { V_ARRAY(&v) = bstrArray({L"a"}); }),
          typed(VT_ARRAY | VT_DATE, [&](VARIANT& v) { V_ARRAY(&v) = dates; }),
          typed(VT_ARRAY | VT_VARIANT, [&](VARIANT& v) { V_ARRAY(&v) = variants; }),
          typed(VT_ARRAY | VT_I4, [](VARIANT& v) { V_ARRAY(&v) = nullptr; })},
         {},
         "(Ljava/lang/Object;[I[Ljava/lang/String;[[Ljava/util/Date;[Ljava/lang/Object;[I)V",
         "new Ev_ChangedEvent(\"\", [I{1,2}, [Ljava/lang/String;{\"a\"}, [[Ljava/util/Date;{[Ljava/util/Date;{Date(" +
             std::to_string(kServerDateMillis) + ")},[Ljava/util/Date;{Date(" + std::to_string(kServerDateMillis + 86400000) +
             ")}}, [Ljava/lang/Object;{Integer(3),\"s\"}, null)"},
        {"a named argument by its index", {vI4(1), vBstr(L"b")}, {0},
         "(Ljava/lang/Object;Ljava/lang/String;Ljava/lang/String;)V", "new Ev_ChangedEvent(\"\", \"b\", \"b\")"},
        {"a named argument outside rgvarg is the positional one", {vI4(1), vBstr(L"b")}, {7},
         "(Ljava/lang/Object;ILjava/lang/String;)V", "new Ev_ChangedEvent(\"\", 1, \"b\")"},
    };
    for (const Row& r : rows) {
        SCOPED_INFO(r.name);
        std::string package = newPackage();
        journalClear();
        Source s;
        int handle = addListener(s.pointer(), kTestEventsText, simpleListener(package, 1, r.ctorSig), package.c_str());
        Params p = params(r.args);
        // The identifiers are looked up against the reversed array, here {"b", 1}. Identifier 0
        // makes the first parameter read rgvarg[0], so both parameters are "b"; 7 lies past the
        // end, and the first parameter keeps its positional value 1.
        p.named = r.named;
        // Taken before the event, so that the check after it sees a reference left behind or one
        // released too many.
        ULONG childRefs = child.refs();
        Fired f = fireOn(s, 1, p);
        CHECK_EQ(hex(f.hr), hex(S_OK));
        if (f.error.thrown)
            tst::fail(__FILE__, __LINE__, "threw " + f.error.message);
        CHECK_EQ(journalText(), r.expected + " | Changed");
        // An interface argument goes to Java without a reference of its own.
        CHECK_EQ(child.refs(), childRefs);
        removeListener(handle);
    }
    // The rows share their strings and arrays with the copies made for each event, so they are
    // freed once, here, after the last use. VT_DISPATCH is skipped: no reference was added for
    // child, and VariantClear would release one.
    for (const Row& r : rows)
        for (VARIANT v : r.args)
            if (V_VT(&v) != VT_DISPATCH)
                VariantClear(&v);
}

namespace {

// What by-reference arguments point at: the event source's own storage.
struct Storage {
    SHORT i2 = 4;
    LONG i4 = 41;
    LONG integer = 43;
    FLOAT r4 = 0.5f;
    DOUBLE r8 = 0.25;
    CY cy = {};
    DATE date = 36526.5;
    BSTR bstr = nullptr;
    SCODE error = 0;
    VARIANT_BOOL flag = VARIANT_FALSE;
    DECIMAL dec = {};
    BYTE ui1 = 1;
    // Borrowed from the test without a reference, so the cleanup after a row does not touch it,
    // while bstr, inner and array are owned by the Storage and freed there.
    IDispatch* dispatch = nullptr;
    VARIANT inner = {};
    SAFEARRAY* array = nullptr;
};

VARIANT byRef(VARTYPE vt, void* p)
{
    // The argument holds an address and not a value, so p must point to storage of exactly the
    // type vt names and must stay valid until the event has returned.
    VARIANT v = vEmpty();
    V_VT(&v) = static_cast<VARTYPE>(vt | VT_BYREF);
    V_BYREF(&v) = p;
    return v;
}

// Element 0 of the event's argument i (from 1) := value, as the listener does it.
void setFirst(JNIEnv* env, jobject event, size_t i, std::function<void(JNIEnv*, jobject carrier)> set)
{
    // Index 0 is the leading Object of the constructor, so the event's first argument is at 1.
    // What is found there is the Java array that carries the by-reference value in its element 0;
    // at() throws if the index is too large.
    jobject carrier = eventArgs(event).at(i);
    set(env, carrier);
}

std::string bstrText(BSTR b)
{
    // Uses the stored length, so a null character inside the string does not cut it short. A null
    // BSTR gives the word null without quotes.
    return b ? tjvm::utf8(tjvm::str(std::u16string(reinterpret_cast<const char16_t*>(b), SysStringLen(b)))) : "null";
}

} // namespace

// Follows a value there and back: from the source's storage into a Java array, through the
// listener that changes element 0, and into the storage again before Invoke returns to the source.
TEST(by_reference_arguments_are_written_back_into_the_sources_storage)
{
    requireBerlin();
    Source child;
    struct Row {
        const char* name;
        std::function<VARIANT(Storage&)> arg;
        const char* piece;                 // its part of the constructor's descriptor
        std::string received;              // as the constructor saw it
        Action listen;                     // what the listener changes (null: nothing)
        std::function<void(Storage&)> check;
    };
    // The value is captured by copy at both levels, because the action runs when the event fires,
    // long after setInt has returned.
    auto setInt = [](jint v) {
        return [v](JNIEnv* env, jobject event) {
            setFirst(env, event, 1, [v](JNIEnv* e, jobject c) { e->SetIntArrayRegion(static_cast<jintArray>(c), 0, 1, &v); });
        };
    };
    // make runs inside the listener and not while the table is built, so the Java object is
    // created at the moment it is stored.
    auto setObject = [](std::function<jobject()> make) {
        return [make](JNIEnv* env, jobject event) {
            setFirst(env, event, 1, [&](JNIEnv* e, jobject c) { e->SetObjectArrayElement(static_cast<jobjectArray>(c), 0, make()); });
        };
    };
    // The received texts show the carriers. A plain type comes as a one-element array of that
    // type; a by-reference VARIANT is declared as Object, but the array has the type of the value
    // it holds, such as Integer[]. Interfaces come without an array, and so have nothing to write
    // back through.
    const Row rows[] = {
        {"VT_I4", [](Storage& s) { return byRef(VT_I4, &s.i4); }, "[I", "[I{41}", setInt(42),
         [](Storage& s) { CHECK_EQ(s.i4, 42); }},
        {"VT_I4 left as it was", [](Storage& s) { return byRef(VT_I4, &s.i4); }, "[I", "[I{41}", nullptr,
         [](Storage& s) { CHECK_EQ(s.i4, 41); }},
        {"VT_INT", [](Storage& s) { return byRef(VT_INT, &s.integer); }, "[I", "[I{43}", setInt(-1),
         [](Storage& s) { CHECK_EQ(s.integer, -1); }},
        {"VT_ERROR", [](Storage& s) { return byRef(VT_ERROR, &s.error); }, "[I", "[I{0}", setInt(5),
         [](Storage& s) { CHECK_EQ(s.error, 5); }},
        {"VT_I2", [](Storage& s) { return byRef(VT_I2, &s.i2); }, "[S", "[S{4}",
         [](JNIEnv* env, jobject event) {
             setFirst(env, event, 1, [](JNIEnv* e, jobject c) { jshort v = -3; e->SetShortArrayRegion(static_cast<jshortArray>(c), 0, 1, &v); });
         },
         [](Storage& s) { CHECK_EQ(s.i2, -3); }},
        {"VT_R4", [](Storage& s) { return byRef(VT_R4, &s.r4); }, "[F", "[F{0.5}",
         [](JNIEnv* env, jobject event) {
             setFirst(env, event, 1, [](JNIEnv* e, jobject c) { jfloat v = 2.5f; e->SetFloatArrayRegion(static_cast<jfloatArray>(c), 0, 1, &v); });
         },
         [](Storage& s) { CHECK_EQ(s.r4, 2.5f); }},
        {"VT_R8", [](Storage& s) { return byRef(VT_R8, &s.r8); }, "[D", "[D{0.25}",
         [](JNIEnv* env, jobject event) {
             setFirst(env, event, 1, [](JNIEnv* e, jobject c) { jdouble v = 6.25; e->SetDoubleArrayRegion(static_cast<jdoubleArray>(c), 0, 1, &v); });
         },
         [](Storage& s) { CHECK_EQ(s.r8, 6.25); }},
        {"VT_CY", [](Storage& s) { s.cy.int64 = 7; return byRef(VT_CY, &s.cy); }, "[J", "[J{7}",
         [](JNIEnv* env, jobject event) {
             setFirst(env, event, 1, [](JNIEnv* e, jobject c) { jlong v = 123456; e->SetLongArrayRegion(static_cast<jlongArray>(c), 0, 1, &v); });
         },
         [](Storage& s) { CHECK_EQ(s.cy.int64, 123456); }},
        {"VT_UI1", [](Storage& s) { return byRef(VT_UI1, &s.ui1); }, "[B", "[B{1}",
         [](JNIEnv* env, jobject event) {
             // Java's byte is signed: -56 has the same eight bits as 200, which is what the
             // unsigned storage is expected to hold.
             setFirst(env, event, 1, [](JNIEnv* e, jobject c) { jbyte v = -56; e->SetByteArrayRegion(static_cast<jbyteArray>(c), 0, 1, &v); });
         },
         [](Storage& s) { CHECK_EQ(s.ui1, 200); }},
        {"VT_BOOL set true is -1", [](Storage& s) { return byRef(VT_BOOL, &s.flag); }, "[Z", "[Z{false}",
         [](JNIEnv* env, jobject event) {
             // Java's true is 1 but VARIANT_TRUE is -1, so the write-back has to translate the
             // value; copying the byte would give neither VARIANT_TRUE nor VARIANT_FALSE.
             setFirst(env, event, 1, [](JNIEnv* e, jobject c) { jboolean v = JNI_TRUE; e->SetBooleanArrayRegion(static_cast<jbooleanArray>(c), 0, 1, &v); });
         },
         [](Storage& s) { CHECK_EQ(s.flag, VARIANT_TRUE); }},
        {"VT_DECIMAL as a double", [](Storage& s) { VarDecFromR8(1.5, &s.dec); return byRef(VT_DECIMAL, &s.dec); }, "[D",
         "[D{1.5}",
         [](JNIEnv* env, jobject event) {
             setFirst(env, event, 1, [](JNIEnv* e, jobject c) { jdouble v = 12.25; e->SetDoubleArrayRegion(static_cast<jdoubleArray>(c), 0, 1, &v); });
         },
         [](Storage& s) { double d = 0; VarR8FromDec(&s.dec, &d); CHECK_EQ(d, 12.25); }},
        {"VT_DATE", [](Storage& s) { return byRef(VT_DATE, &s.date); }, "[Ljava/util/Date;",
         "[Ljava/util/Date;{Date(" + std::to_string(kServerDateMillis) + ")}",
         setObject([] { return newDate(kServerDateMillis + 86400000); }),
         [](Storage& s) { CHECK_EQ(s.date, 36527.5); }},
        {"VT_BSTR gets a new string", [](Storage& s) { s.bstr = SysAllocString(L"in"); return byRef(VT_BSTR, &s.bstr); },
         "[Ljava/lang/String;", "[Ljava/lang/String;{\"in\"}", setObject([] { return tjvm::str("out \u00e9"); }),
         [](Storage& s) { CHECK_EQ(bstrText(s.bstr), std::string("out \u00e9")); }},
        {"VT_DISPATCH is the object itself, not written back",
         [&](Storage& s) { s.dispatch = &child; return byRef(VT_DISPATCH, &s.dispatch); }, "Ljava/lang/Object;",
         "Integer(" + std::to_string(reinterpret_cast<INT_PTR>(static_cast<IDispatch*>(&child))) + ")", nullptr,
         [&](Storage& s) { CHECK(s.dispatch == &child); }},
        {"a VARIANT holding VT_I4", [](Storage& s) { s.inner = vI4(7); return byRef(VT_VARIANT, &s.inner); },
         "Ljava/lang/Object;", "[Ljava/lang/Integer;{Integer(7)}", setObject([] { return tjvm::box(tjvm::I(9)); }),
         [](Storage& s) { CHECK_EQ(V_VT(&s.inner), VT_I4); CHECK_EQ(V_I4(&s.inner), 9); }},
        {"a VARIANT holding VT_BSTR", [](Storage& s) { s.inner = vBstr(L"v"); return byRef(VT_VARIANT, &s.inner); },
         "Ljava/lang/Object;", "[Ljava/lang/String;{\"v\"}", setObject([] { return tjvm::str("w"); }),
         [](Storage& s) { CHECK_EQ(V_VT(&s.inner), VT_BSTR); CHECK_EQ(bstrText(V_BSTR(&s.inner)), std::string("w")); }},
        {"a VARIANT holding VT_DECIMAL keeps its type",
         [](Storage& s) { VarDecFromR8(2.5, &V_DECIMAL(&s.inner)); V_VT(&s.inner) = VT_DECIMAL; return byRef(VT_VARIANT, &s.inner); },
         "Ljava/lang/Object;", "[Ljava/lang/Double;{Double(2.5)}", setObject([] { return tjvm::box(tjvm::D(3.75)); }),
         [](Storage& s) {
             // The listener stored a Double, yet the VARIANT has to stay a VT_DECIMAL: the type
             // that was there decides the conversion, not the type of the Java object.
             CHECK_EQ(V_VT(&s.inner), VT_DECIMAL);
             double d = 0;
             VarR8FromDec(&V_DECIMAL(&s.inner), &d);
             CHECK_EQ(d, 3.75);
         }},
        {"a VARIANT holding VT_DATE", [](Storage& s) { V_VT(&s.inner) = VT_DATE; V_DATE(&s.inner) = 36526.5; return byRef(VT_VARIANT, &s.inner); },
         "Ljava/lang/Object;", "[Ljava/util/Date;{Date(" + std::to_string(kServerDateMillis) + ")}",
         setObject([] { return newDate(kServerDateMillis - 86400000); }),
         [](Storage& s) { CHECK_EQ(V_VT(&s.inner), VT_DATE); CHECK_EQ(V_DATE(&s.inner), 36525.5); }},
        {"a VARIANT holding VT_ERROR is an int[], not written back",
         [](Storage& s) { V_VT(&s.inner) = VT_ERROR; V_ERROR(&s.inner) = 3; return byRef(VT_VARIANT, &s.inner); },
         "Ljava/lang/Object;", "[I{3}", setInt(4),
         [](Storage& s) { CHECK_EQ(V_VT(&s.inner), VT_ERROR); CHECK_EQ(V_ERROR(&s.inner), 3); }},
        {"an empty VARIANT is null", [](Storage& s) { return byRef(VT_VARIANT, &s.inner); }, "Ljava/lang/Object;", "null",
         nullptr, [](Storage& s) { CHECK_EQ(V_VT(&s.inner), VT_EMPTY); }},
        {"a VARIANT holding an interface is the object",
         [&](Storage& s) { V_VT(&s.inner) = VT_DISPATCH; V_DISPATCH(&s.inner) = &child; return byRef(VT_VARIANT, &s.inner); },
         "Ljava/lang/Object;", "Integer(" + std::to_string(reinterpret_cast<INT_PTR>(static_cast<IDispatch*>(&child))) + ")",
         nullptr, [&](Storage& s) { CHECK(V_DISPATCH(&s.inner) == &child); V_VT(&s.inner) = VT_EMPTY; }},
        {"a VARIANT holding an array gets a new one",
         [](Storage& s) { V_VT(&s.inner) = VT_ARRAY | VT_I4; V_ARRAY(&s.inner) = i4Array({1, 2}); return byRef(VT_VARIANT, &s.inner); },
         "Ljava/lang/Object;", "[[I{[I{1,2}}", setObject([] { return tjvm::newIntArray({7, 8, 9}); }),
         [](Storage& s) {
             // Two elements went out and three come back, so the old array cannot be filled in
             // place; the VARIANT has to receive another one of the same element type.
             CHECK_EQ(V_VT(&s.inner), VT_ARRAY | VT_I4);
             CHECK_EQ(arrayText(V_ARRAY(&s.inner)), std::string("vt=3 dims=1: 3:7 3:8 3:9"));
         }},
        {"an array of VT_I4", [](Storage& s) { s.array = i4Array({1}); return byRef(VT_ARRAY | VT_I4, &s.array); },
         "[Ljava/lang/Object;", "[[I{[I{1}}", setObject([] { return tjvm::newIntArray({5, 6}); }),
         [](Storage& s) { CHECK_EQ(arrayText(s.array), std::string("vt=3 dims=1: 3:5 3:6")); }},
        {"an array of VT_BSTR", [](Storage& s) { s.array = bstrArray({L"a", L"b"}); return byRef(VT_ARRAY | VT_BSTR, &s.array); },
         "[Ljava/lang/Object;", "[[Ljava/lang/String;{[Ljava/lang/String;{\"a\",\"b\"}}",
         setObject([] { return tjvm::newStringArray({"c"}); }),
         [](Storage& s) { CHECK_EQ(arrayText(s.array), std::string("vt=8 dims=1: 8:c")); }},
        {"an array of VARIANTs holds its values itself",
         [](Storage& s) {
             // A new VT_VARIANT array starts with empty elements, hence the null in the received
             // text. The array written back has two elements, and each takes its type from its
             // Java object: 3 for the Integer, 8 for the String.
             SAFEARRAYBOUND b = {1, 0};
             s.array = SafeArrayCreate(VT_VARIANT, 1, &b);
             return byRef(VT_ARRAY | VT_VARIANT, &s.array);
         },
         "[Ljava/lang/Object;", "[[Ljava/lang/Object;{[Ljava/lang/Object;{null}}",
         setObject([] { return tjvm::newObjectArray("java/lang/Object", {tjvm::box(tjvm::I(4)), tjvm::str("z")}); }),
         [](Storage& s) { CHECK_EQ(arrayText(s.array), std::string("vt=12 dims=1: 3:4 8:z")); }},
    };
    for (const Row& r : rows) {
        SCOPED_INFO(r.name);
        std::string package = newPackage();
        journalClear();
        Source s;
        // New for each row, so a value written back by one row cannot be taken for the result of
        // the next.
        Storage storage;
        std::string sig = std::string("(Ljava/lang/Object;") + r.piece + ")V";
        int handle = addListener(s.pointer(), kTestEventsText, simpleListener(package, 1, sig, r.listen), package.c_str());
        Params p = params({r.arg(storage)});
        Fired f = fireOn(s, 1, p);
        CHECK_EQ(hex(f.hr), hex(S_OK));
        CHECK_EQ(f.error.message, std::string());
        CHECK_EQ(journalText(), "new Ev_ChangedEvent(\"\", " + r.received + ") | Changed");
        // Looks at the storage before the listener is removed: the values have to be back by the
        // time Invoke returns, as a source reads them right after the call.
        r.check(storage);
        removeListener(handle);
        // Frees what the storage holds now, which may be a string or array put there by the
        // write-back. Members a row did not use are null or empty, and for those these calls do
        // nothing.
        SysFreeString(storage.bstr);
        // The row whose VARIANT holds child sets the type to VT_EMPTY in its own check, since this
        // call would otherwise release a reference that was not added.
        VariantClear(&storage.inner);
        SafeArrayDestroy(storage.array);
    }
}

// The event itself succeeds here and the failure comes afterwards, while the changed values are
// copied back. It is still returned to the source and left pending for Java, with a message that
// differs from that of a failed event.
TEST(a_write_back_that_fails_is_reported)
{
    std::string package = newPackage();
    journalClear();
    Source s;
    BSTR text = SysAllocString(L"kept");
    Action clear = [](JNIEnv* env, jobject event) {
        // Puts null where the carrier held the string. There is no text to make a BSTR from, so
        // the write-back refuses it with E_INVALIDARG.
        env->SetObjectArrayElement(static_cast<jobjectArray>(eventArgs(event).at(1)), 0, nullptr);
    };
    int handle = addListener(s.pointer(), kTestEventsText,
                             simpleListener(package, 1, "(Ljava/lang/Object;[Ljava/lang/String;)V", clear), package.c_str());
    Params p = params({byRef(VT_BSTR, &text)});
    Fired f = fireOn(s, 1, p);
    CHECK_EQ(hex(f.hr), hex(E_INVALIDARG));
    CHECK_EQ(f.error.message, std::string("Error in Ole2JavaCleanup."));
    CHECK_EQ(f.error.source, std::string("dispEvents.cpp"));
    // The source's string must survive the failure: freeing it before the new value is known to be
    // good would leave the source with a dangling pointer.
    CHECK_EQ(bstrText(text), std::string("kept"));
    SysFreeString(text);
    removeListener(handle);
}

// A call through the bridge during which the object fires an event on the same thread (as
// StdFont does during a put): the call is settled first, then the event's failure is raised,
// unless the call has a failure of its own.
TEST(an_event_failing_during_a_call_is_raised_after_the_call)
{
    std::string package = newPackage();
    Source s;
    Action fail = [](JNIEnv* env, jobject) { env->ThrowNew(env->FindClass("java/lang/RuntimeException"), "no"); };
    int handle = addListener(s.pointer(), kTestEventsText, simpleListener(package, 3, kNoArgs, fail), package.c_str());
    // Member 1 runs this inside Source::Invoke, before it writes 42 into the argument. The order
    // is thus: call begins, event fails, argument is written, call returns.
    s.during = [](Source& source) {
        Params p = params({});
        DISPPARAMS dp = p.get();
        // The event's HRESULT is dropped and the source returns callResult whatever happened, so
        // the bridge has to remember the event's failure by itself.
        source.fire(3, dp);
    };
    for (HRESULT callResult : {S_OK, E_ACCESSDENIED}) {
        SCOPED_INFO(hex(callResult));
        s.callResult = callResult;
        jobject counter = tjvm::newIntArray({41});
        jobject result = jv(VT_EMPTY);
        invoke(s.pointer(), args({jvObject(VT_I4 | VT_BYREF, counter)}), 1, DISPATCH_METHOD, result);
        ComError e = takeComError();
        // The by-reference array must no longer be pinned, both when the call succeeded and when
        // it failed.
        CHECK_EQ(tjvm::pinCount(), 0);
        CHECK(e.thrown);
        if (callResult == S_OK) {
            // The call was settled: its by-reference value is back.
            CHECK_EQ(element<jint>(counter, 0), 42);
            CHECK_EQ(hex(e.hr), hex(E_FAIL));
            CHECK_EQ(e.source, std::string("dispEvents.cpp"));
            CHECK_EQ(e.message, std::string("Error in Invoke."));
        } else {
            // The call's own error replaces that of the event: code, source and message are those
            // of the call.
            CHECK_EQ(hex(e.hr), hex(E_ACCESSDENIED));
            CHECK_EQ(e.source, std::string("dispatch.cpp"));
            CHECK_EQ(e.message, std::string("Bad return code from Invoke()."));
        }
    }
    removeListener(handle);
}

TEST(stdfont_fires_its_events_to_the_listener)
{
    std::string package = newPackage();
    journalClear();
    int font = createObject("StdFont");
    REQUIRE(!takeComError().thrown);
    REQUIRE(font != 0);
    // The listener captures this by reference, so the test can switch it from silent to throwing
    // without connecting a second one. It must outlive the listener's registration.
    bool failing = false;
    eventClass(package, "FontEvents_FontChangedEvent", "(Ljava/lang/Object;Ljava/lang/String;)V");
    // There is no event_package here, so the class is found through the package given to
    // addListener. The key id_9 stands for the DISPID under which StdFont reports FontChanged.
    jobject l = listener(package, "FontListener", {{"id_9", "FontEvents.FontChanged.V", true}}, "FontChanged",
                         methodSig(package, "FontEvents_FontChangedEvent"), [&](JNIEnv* env, jobject) {
                             if (failing)
                                 env->ThrowNew(env->FindClass("java/lang/RuntimeException"), "no");
                         });
    // The source interface of the standard font object. Its event passes the name of the changed
    // property, which becomes the constructor's String argument.
    int handle = addListener(font, "{4EF6100A-AF88-11D0-9846-00C04FC29993}", l, package.c_str());
    REQUIRE(!takeComError().thrown);
    // The put fires FontChanged("Size") on this thread, inside the call.
    invoke(font, args({jvI4(12)}), dispid(font, "Size"), DISPATCH_PROPERTYPUT, nullptr);
    CHECK(!takeComError().thrown);
    CHECK_EQ(journalText(), std::string("new FontEvents_FontChangedEvent(\"\", \"Size\") | FontChanged"));
    // A listener that throws: the put is done, its event's failure reaches Java after it.
    failing = true;
    invoke(font, args({jvBool(true)}), dispid(font, "Bold"), DISPATCH_PROPERTYPUT, nullptr);
    ComError e = takeComError();
    CHECK(e.thrown);
    CHECK_EQ(hex(e.hr), hex(E_FAIL));
    CHECK_EQ(e.message, std::string("Error in Invoke."));
    jobject bold = jv(VT_EMPTY);
    // Reads the property back to show that the put took effect although its event failed. A caller
    // that sees the exception must not assume that the value is unchanged.
    invoke(font, args({}), dispid(font, "Bold"), DISPATCH_PROPERTYGET, bold);
    CHECK(!takeComError().thrown);
    CHECK(tjvm::get(bold, "booleanVal").z);
    removeListener(handle);
    // No events after the removal.
    journalClear();
    invoke(font, args({jvI4(14)}), dispid(font, "Size"), DISPATCH_PROPERTYPUT, nullptr);
    CHECK(!takeComError().thrown);
    CHECK_EQ(journalText(), std::string());
    // A count of 0 means that the font is gone: neither the removed listener nor the events that
    // failed have kept a reference to it.
    CHECK_EQ(releaseObject(font), 0);
}

// Bad arguments are reported at once, as a return value of 0 and a ComException. This differs from
// a source that cannot connect, which gives a usable handle and no exception.
TEST(bad_input_to_the_listener_natives)
{
    std::string package = newPackage();
    jobject l = simpleListener(package, 1, kNoArgs);
    Source s;
    // One length on each side of the limit: 264 has to fail and 263 has to work.
    const std::string package264(264, 'p'), package263(263, 'p');
    struct Row { const char* name; int source; const char* iid; jobject listener; const char* package; };
    const Row rows[] = {
        {"no source", 0, kTestEventsText, l, "a.b"},
        {"no listener", s.pointer(), kTestEventsText, nullptr, "a.b"},
        {"a package of 264 bytes", s.pointer(), kTestEventsText, l, package264.c_str()},
        {"no package", s.pointer(), kTestEventsText, l, nullptr},
        {"no interface identifier", s.pointer(), nullptr, l, "a.b"},
    };
    // Counted before the loop, and each refused call has to leave it unchanged; a listener
    // reference kept by mistake would show here.
    int before = tjvm::globalRefCount();
    for (const Row& r : rows) {
        SCOPED_INFO(r.name);
        CHECK_EQ(addListener(r.source, r.iid, r.listener, r.package), 0);
        ComError e = takeComError();
        CHECK(e.thrown);
        CHECK_EQ(hex(e.hr), hex(E_INVALIDARG));
        CHECK_EQ(e.form, 1);
        CHECK_EQ(tjvm::globalRefCount(), before);
        CHECK_EQ(s.advised(), 0);
    }
    // 263 bytes fit; the listener is held by one global reference until it is removed.
    int handle = addListener(s.pointer(), kTestEventsText, l, package263.c_str());
    CHECK(!takeComError().thrown);
    CHECK(handle != 0);
    // This reference keeps the listener alive for events after the native has returned, when the
    // caller's local reference may be gone.
    CHECK_EQ(tjvm::globalRefsTo(l), 1);
    removeListener(handle);
    CHECK_EQ(tjvm::globalRefsTo(l), 0);
    CHECK_EQ(s.unadvised(), 1);
    // Handles that are none (any more): nothing happens.
    removeListener(handle);
    // Zero is what a failed addListener returns, so passing it on has to be harmless. The last
    // handle is a made-up number, which must be looked up and not used as an address.
    removeListener(0);
    removeListener(0x12345678);
    CHECK(!takeComError().thrown);
    CHECK_EQ(s.unadvised(), 1);
}

// A failed connection is not an error for the caller: the handle is nonzero, no exception is
// pending, and the listener simply gets no events.
TEST(a_source_that_cannot_connect_gives_a_listener_without_events)
{
    std::string package = newPackage();
    jobject l = simpleListener(package, 1, kNoArgs);
    // With false, this source answers E_NOINTERFACE when asked for its connection point container.
    Source noPoints(IID_TestEvents, false);
    // This one has a connection point, but for IID_TestEvents alone, so FindConnectionPoint
    // refuses the other interface. The two malformed identifiers do not lead to a connection
    // either.
    Source other(IID_TestEvents);
    struct Row { const char* name; Source* source; const char* iid; };
    const Row rows[] = {
        {"no connection points", &noPoints, kTestEventsText},
        {"another interface", &other, "{00000000-0000-0000-C000-000000000046}"},
        {"an identifier that does not parse", &other, "no identifier"},
        {"an identifier that is too long", &other, "{5C0E7A01-3B2D-4E6F-8A9B-1C2D3E4F5A01}{5C0E7A01}"},
    };
    for (const Row& r : rows) {
        SCOPED_INFO(r.name);
        int handle = addListener(r.source->pointer(), r.iid, l, package.c_str());
        CHECK(!takeComError().thrown);
        CHECK(handle != 0);
        CHECK_EQ(r.source->advised(), 0);
        // The handle still has to be removed, because it holds a global reference to the listener
        // even though nothing is connected.
        removeListener(handle);
        // No Unadvise may be attempted, as there was no Advise and therefore no cookie.
        CHECK_EQ(r.source->unadvised(), 0);
        CHECK_EQ(tjvm::globalRefsTo(l), 0);
    }
}
