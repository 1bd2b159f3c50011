// Rows of the bridge's event listeners and ActiveX canvas: the event tests' source and listener
// classes, the canvas tests' JAWT stand-in and the fixture server's control, hosted in parent
// windows that a thread of the sweep's own owns and pumps (as AWT's toolkit thread owns a
// canvas's window).
#include "../Sweep.h"

#include "bridge.h"
#include "check.h"
#include "events.h"
#include "jawt/jawt_standin.h"
#include "programs.h"
#include "thread.h"
#include "win32/OptionalFunction.h"

#include <functional>

namespace {

using namespace rel;

const char kDispatch[] = "com/ozmir/veltaro/Dispatch";
const char kCanvas[] = "com/ozmir/veltaro/ActiveXCanvas";
const char kComException[] = "com/ozmir/veltaro/ComException";

// ---- Events

// An event source of the case, released at its end.
jint source(Case& c)
{
    bt::bridge();
    auto* s = new et::Source();
    c.atEnd([s] { s->Release(); });
    return s->pointer();
}

// A listener of a package of the case's own, whose id_1 names Changed of its event class.
jobject newListener(const std::string& package)
{
    et::eventClass(package, "Ev_ChangedEvent", "(Ljava/lang/Object;)V");
    return et::listener(package, "Listener", {{"id_1", "Ev.Changed.V", true}, {"event_package", package, true}},
                        "Changed", "(L" + et::jniName(package) + "/Ev_ChangedEvent;)V");
}

void removeListener(Case&, const Result& r) { et::removeListener(r.i()); }

std::string noComException(const Result& r) { return r.thrown ? "threw " + r.text() : ""; }

// ---- Parent windows on a thread that pumps their messages

class Parents {
public:
    Parents() : thread_([this] { loop(); }) { WaitForSingleObject(ready_, INFINITE); }
    HWND make()
    {
        HWND h = nullptr;
        run([&] {
            h = CreateWindowExW(0, L"RelCanvasParent", L"parent", WS_OVERLAPPEDWINDOW | WS_CLIPCHILDREN, 0, 0, 200, 100,
                                nullptr, nullptr, GetModuleHandleW(nullptr), nullptr);
        });
        return h;
    }
    void destroy(HWND h) { run([h] { DestroyWindow(h); }); }

private:
    void run(std::function<void()> fn) { SendMessageW(control_, WM_APP, 0, reinterpret_cast<LPARAM>(&fn)); }
    static LRESULT CALLBACK proc(HWND h, UINT msg, WPARAM w, LPARAM l)
    {
        if (msg == WM_APP) {
            (*reinterpret_cast<std::function<void()>*>(l))();
            return 0;
        }
        return DefWindowProcW(h, msg, w, l);
    }
    void loop()
    {
        WNDCLASSW wc = {};
        wc.lpfnWndProc = proc;
        wc.hInstance = GetModuleHandleW(nullptr);
        wc.lpszClassName = L"RelCanvasParent";
        RegisterClassW(&wc);
        control_ = CreateWindowExW(0, L"RelCanvasParent", L"control", 0, 0, 0, 1, 1, HWND_MESSAGE, nullptr,
                                   GetModuleHandleW(nullptr), nullptr);
        SetEvent(ready_);
        MSG msg;
        while (GetMessageW(&msg, nullptr, 0, 0) > 0) {
            TranslateMessage(&msg);
            DispatchMessageW(&msg);
        }
    }
    HANDLE ready_ = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    HWND control_ = nullptr;
    tst::Thread thread_;
};

Parents& parents()
{
    static Parents* p = new Parents();   // for the whole program
    return *p;
}

// A parent window of the case: its controls forgotten and the window destroyed at the end.
jint parent(Case& c)
{
    bt::bridge();
    HWND h = parents().make();
    REQUIRE(h != nullptr);
    c.atEnd([h] {
        bt::bridge().call(tjvm::allocObject(kCanvas), "NativeCloseCanvas", "(I)V", tjvm::I(static_cast<jint>(reinterpret_cast<INT_PTR>(h))));
        parents().destroy(h);
    });
    return static_cast<jint>(reinterpret_cast<INT_PTR>(h));
}

jint closedWindow(Case&, int)
{
    HWND h = parents().make();
    parents().destroy(h);
    return static_cast<jint>(reinterpret_cast<INT_PTR>(h));
}

// The JAWT stand-in loaded for the program, its surface the case's parent window.
void jawtFor(HWND window)
{
    static HMODULE jawt = [] {
        std::wstring folder = tst::binPath(L"jawt_standin\\");
        LoadLibraryW((folder + L"awt.dll").c_str());
        return LoadLibraryW((folder + L"jawt.dll").c_str());
    }();
    REQUIRE(jawt != nullptr);
    sys::procAddress<JawtStandInSetFn>(jawt, "JawtStandInSet")(kJawtWorks, window);
}

} // namespace

REL_ROWS(events)
{
    // ---- Listeners
    row(kBridge, kDispatch, "IDispatch_addListener", "(ILjava/lang/String;Ljava/lang/Object;Ljava/lang/String;)I")
        .roleList({Role::Pointer, Role::Name, Role::Object, Role::Name})
        .failsThrowing(kComException)
        .base([](Case& c) {
            std::string package = et::newPackage();
            return Args{tjvm::I(source(c)), et::kTestEventsText, tjvm::L(newListener(package)), package};
        })
        .succeedsWhen([](Case&, const Result& r) { return r.i() != 0 ? "" : "no handle"; })
        .releases(removeListener)
        .tolerates({"CLSIDFromString"}, "an identifier that does not parse names no interface of the source: the "
                                        "listener is registered for events that never come")
        // An identifier that names no interface of the source is one whose events never come.
        .when(1, Bad::Empty, succeeds("no events come", noComException))
        .when(1, Bad::Length, succeeds("no events come", noComException))
        .when(1, Bad::LoneHigh, succeeds("no events come", noComException))
        .when(1, Bad::LoneLow, succeeds("no events come", noComException))
        .when(1, Bad::NotInCodePage, succeeds("no events come", noComException))
        .when(1, Bad::EmbeddedNul, succeeds("no events come", noComException))
        // Any object listens: its fields are looked up when an event comes.
        .when(2, Bad::WrongClass, succeeds("the fields are looked up when an event comes", noComException))
        // The listener's own event_package field names the package.
        .when(3, Bad::Empty, succeeds("the listener's event_package names the package", noComException))
        // A package name within the buffer that names no event classes: no events come (a U+0000
        // stays in the class names, which the modified UTF-8 of JNI keeps whole).
        .whenLabel("arg 4 (name) 259 characters", succeeds("no events come", noComException))
        .whenLabel("arg 4 (name) 260 characters", succeeds("no events come", noComException))
        .whenLabel("arg 4 (name) 261 characters", succeeds("no events come", noComException))
        .when(3, Bad::LoneHigh, succeeds("no events come", noComException))
        .when(3, Bad::LoneLow, succeeds("no events come", noComException))
        .when(3, Bad::NotInCodePage, succeeds("no events come", noComException))
        .when(3, Bad::EmbeddedNul, succeeds("no events come", noComException));

    row(kBridge, kDispatch, "IDispatch_removeListener", "(I)V")
        .roleList({Role::Handle})
        .failsSilently()
        .base([](Case& c) {
            std::string package = et::newPackage();
            jint h = et::addListener(source(c), et::kTestEventsText, newListener(package), package.c_str());
            REQUIRE(h != 0);
            c.atEnd([h] { et::removeListener(h); });   // nothing when the call removed it
            return Args{tjvm::I(h)};
        })
        .closedBy([](Case& c, int) {
            std::string package = et::newPackage();
            jint h = et::addListener(source(c), et::kTestEventsText, newListener(package), package.c_str());
            et::removeListener(h);
            return h;
        });

    // ---- The canvas
    row(kBridge, kCanvas, "GetNativeHwnd", "()I")
        .failsThrowing(kComException)
        .base([](Case& c) {
            jint h = parent(c);
            jawtFor(reinterpret_cast<HWND>(static_cast<INT_PTR>(h)));
            return Args{};
        })
        .succeedsWhen([](Case&, const Result& r) { return IsWindow(reinterpret_cast<HWND>(static_cast<INT_PTR>(r.i()))) ? "" : "no window"; });

    for (const char* method : {"ResizeCanvas", "NativeCloseCanvas"})
        row(kBridge, kCanvas, method, "(I)V")
            .roleList({Role::Handle})
            .failsSilently()
            .closedBy(closedWindow)
            .base([](Case& c) { return Args{tjvm::I(parent(c))}; });

    row(kBridge, kDispatch, "CreateObjectCanvas", "(Ljava/lang/String;I)I")
        .roleList({Role::Name, Role::Handle})
        .failsThrowing(kComException)
        .closedBy(closedWindow)
        .base([](Case& c) {
            bt::registerFixture();
            return Args{"VltFixture.ControlA", tjvm::I(parent(c))};
        })
        .releases([](Case&, const Result& r) { bt::releaseObject(r.i()); });

    // Listeners added to a source and removed; a listener without a source.
    family("COM events", kBridge)
        .main("IDispatch_addListener(")
        .main("IDispatch_removeListener(")
        .failing("IDispatch_addListener(", "arg 1 (interface pointer) 0");
    // A canvas's window from JAWT, resized and closed; a control for a window that is gone.
    family("ActiveX canvas", kBridge)
        .main("GetNativeHwnd(")
        .main("ResizeCanvas(")
        .main("NativeCloseCanvas(")
        .fewer(2000, "each step makes and destroys a parent window on the pumping thread")
        .failing("CreateObjectCanvas(", "arg 2 (handle) closed")
        .fewerFailures(2000, "each step makes and destroys a parent window on the pumping thread");
    // Controls hosted and released with their parent windows; a control of a null ProgID.
    family("ActiveX controls", kBridge)
        .main("CreateObjectCanvas(")
        .fewer(50, "each control lives in a window thread's apartment of its own, and Wine serves the interfaces "
                   "of few apartments of a process: a loop of a hundred stops in the window threads")
        .failing("CreateObjectCanvas(", "arg 1 (name) null")
        .fewerFailures(2000, "each step makes and destroys a parent window on the pumping thread");
}
