// The ActiveX canvas: the canvas's window from a stand-in JAWT.DLL (each of its modes), and
// controls hosted by Wine's ATL in parents that a pumping thread of the test owns (as AWT's
// toolkit thread owns a canvas's window): the fixture's controls and ScriptControl, creations
// that overlap, resizing and closing, the full table, and window threads that end with their
// host.
#include "bridge.h"

#include "check.h"
#include "intercept.h"
#include "thread.h"

#include "../fixtures/vltserver/vltserver.h"
#include "jawt/jawt_standin.h"

#include <tlhelp32.h>

#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>
#include "win32/OptionalFunction.h"

using namespace bt;

namespace {

// JNI name of the Java class whose object canvasObject allocates, for the natives that are called
// on a canvas instance rather than on self().
constexpr const char* kCanvas = "com/ozmir/veltaro/ActiveXCanvas";

// ---------------------------------------------------------------------------------------
// Parent windows, owned by a thread that pumps their messages

class ParentThread {
public:
    // Blocks until loop() has set ready_, so a constructed object already has a control window to
    // send to and a valid id().
    ParentThread() : thread_([this] { loop(); }) { WaitForSingleObject(ready_, INFINITE); }
    ~ParentThread()
    {
        PostMessageW(control_, WM_CLOSE, 0, 0);
    }
    ParentThread(const ParentThread&) = delete;
    ParentThread& operator=(const ParentThread&) = delete;

    // Runs fn on the parents' thread and waits for it.
    void run(std::function<void()> fn) { SendMessageW(control_, WM_APP, 0, reinterpret_cast<LPARAM>(&fn)); }
    // A window belongs to the thread that creates it and gets its messages there. Going through
    // run() puts every parent on the pumping thread, not on the test's thread, which does not
    // pump.
    HWND newParent(int width, int height)
    {
        HWND h = nullptr;
        run([&] {
            h = CreateWindowExW(0, L"CanvasTestParent", L"parent", WS_OVERLAPPEDWINDOW | WS_CLIPCHILDREN, 0, 0, width,
                                height, nullptr, nullptr, GetModuleHandleW(nullptr), nullptr);
        });
        return h;
    }
    // DestroyWindow works only on the thread that owns the window, hence the detour through run().
    void destroy(HWND h) { run([h] { DestroyWindow(h); }); }
    // Sizes are outer sizes, frame included, the same that sizeOf measures. Moving the parent does
    // not by itself resize the hosts; that takes a ResizeCanvas call.
    void resize(HWND h, int width, int height) { run([=] { MoveWindow(h, 0, 0, width, height, FALSE); }); }
    DWORD id() const { return id_; }

private:
    static LRESULT CALLBACK proc(HWND h, UINT msg, WPARAM w, LPARAM l)
    {
        // The message carries the address of a function object on the sender's stack. It stays
        // valid because SendMessageW in run() does not return before this call does; a posted
        // message would leave it dangling.
        if (msg == WM_APP) {
            (*reinterpret_cast<std::function<void()>*>(l))();
            return 0;
        }
        // Parents and the control window share this procedure. The property tells them apart, so
        // closing a parent falls through to DefWindowProcW and only the control window ends the
        // message loop.
        if (msg == WM_CLOSE && GetPropW(h, L"control")) {
            DestroyWindow(h);
            PostQuitMessage(0);
            return 0;
        }
        return DefWindowProcW(h, msg, w, l);
    }
    void loop()
    {
        WNDCLASSW wc = {};
        wc.lpfnWndProc = proc;
        wc.hInstance = GetModuleHandleW(nullptr);
        wc.lpszClassName = L"CanvasTestParent";
        RegisterClassW(&wc);
        // Stored before SetEvent, as control_ is, because the constructing thread may read both as
        // soon as its wait ends.
        id_ = GetCurrentThreadId();
        // A message-only window: it is never shown and is nobody's child, so destroying test
        // parents cannot take it along.
        control_ = CreateWindowExW(0, L"CanvasTestParent", L"control", 0, 0, 0, 1, 1, HWND_MESSAGE, nullptr,
                                   GetModuleHandleW(nullptr), nullptr);
        // The value only has to be non-null, since GetPropW returns null for a property that is
        // not there.
        SetPropW(control_, L"control", reinterpret_cast<HANDLE>(1));
        SetEvent(ready_);
        MSG msg;
        // GetMessageW gives 0 for WM_QUIT and -1 for an error; comparing with > 0 ends the loop
        // for both.
        while (GetMessageW(&msg, nullptr, 0, 0) > 0) {
            TranslateMessage(&msg);
            DispatchMessageW(&msg);
        }
    }
    // Manual-reset, so it stays set once the control window exists.
    HANDLE ready_ = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    HWND control_ = nullptr;
    DWORD id_ = 0;
    // Must stay the last member. Members are initialised in order of declaration, so the thread
    // starts after ready_ exists; declared earlier, the initialisers of control_ and id_ could
    // overwrite what loop() had stored.
    tst::Thread thread_;
};

// The first call starts the thread. The object is never deleted, so its window and loop serve all
// tests and no destructor runs at exit.
ParentThread& parents()
{
    static ParentThread* p = new ParentThread();   // for the whole program
    return *p;
}

// ---------------------------------------------------------------------------------------
// The natives

jobject canvasObject() { bridge(); return tjvm::allocObject(kCanvas); }

// The parent travels as a Java int: window handles have 32 significant bits, even in a 64-bit
// process. The result is the control's pointer as an int, or 0 with an error that takeComError
// collects.
int createCanvas(const char* text, HWND parent)
{
    return bridge().call(self(), "CreateObjectCanvas", "(Ljava/lang/String;I)I", text,
                         tjvm::I(static_cast<jint>(reinterpret_cast<INT_PTR>(parent)))).i;
}

// For text that is not plain ASCII: the Java string is built from UTF-16 units here, not from a
// char string.
int createCanvas(const std::u16string& text, HWND parent)
{
    return bridge().call(self(), "CreateObjectCanvas", "(Ljava/lang/String;I)I", tjvm::L(tjvm::str(text)),
                         tjvm::I(static_cast<jint>(reinterpret_cast<INT_PTR>(parent)))).i;
}

void resizeCanvas(HWND parent)
{
    bridge().call(canvasObject(), "ResizeCanvas", "(I)V", tjvm::I(static_cast<jint>(reinterpret_cast<INT_PTR>(parent))));
}

// Makes the bridge forget its entries for this parent; the host windows themselves stay. An entry
// outlives its window, so tests call this even after destroying the parent, or they would use up
// places in the table.
void closeCanvas(HWND parent)
{
    bridge().call(canvasObject(), "NativeCloseCanvas", "(I)V", tjvm::I(static_cast<jint>(reinterpret_cast<INT_PTR>(parent))));
}

int nativeHwnd(jobject canvas) { return bridge().call(canvas, "GetNativeHwnd", "()I").i; }

// Creates a control that must succeed; its pointer.
int control(const char* text, HWND parent)
{
    // The error is taken before anything is checked, so a failure is reported with its class, code
    // and message and not just as a zero pointer.
    int p = createCanvas(text, parent);
    ComError e = takeComError();
    if (e.thrown)
        tst::fail(__FILE__, __LINE__, std::string(text) + ": " + e.className + " " + hex(e.hr) + " " + e.message);
    REQUIRE(p != 0);
    return p;
}

std::string className(int p) { return resultText(call(p, "Class", {}, DISPATCH_PROPERTYGET)); }
// The control itself answers with the id of the thread it runs on, which the tests compare with
// the owner of its host window.
DWORD threadOf(int p) { return static_cast<DWORD>(tjvm::get(call(p, "Thread", {}, DISPATCH_PROPERTYGET), "intVal").i); }

// Callback for EnumChildWindows; l is the vector that hosts() passes. It returns TRUE whatever the
// class, since FALSE would stop the enumeration at the first window that is no host.
BOOL CALLBACK addHost(HWND h, LPARAM l)
{
    // A class name longer than 31 characters is cut to fit, which cannot turn it into the eight
    // characters of AtlAxWin.
    wchar_t cls[32] = {};
    GetClassNameW(h, cls, 32);
    if (std::wstring(cls) == L"AtlAxWin")
        reinterpret_cast<std::vector<HWND>*>(l)->push_back(h);
    return TRUE;
}

// The host windows (class AtlAxWin) in a parent.
std::vector<HWND> hosts(HWND parent)
{
    std::vector<HWND> out;
    EnumChildWindows(parent, addHost, reinterpret_cast<LPARAM>(&out));
    return out;
}

// Outer width and height as text, so a failed check prints both: a window from (10, 20) to (310,
// 220) gives "300x200". The zeroed RECT makes a window that is gone read as "0x0".
std::string sizeOf(HWND h)
{
    RECT r = {};
    GetWindowRect(h, &r);
    return std::to_string(r.right - r.left) + "x" + std::to_string(r.bottom - r.top);
}

// The threads of this process now (Toolhelp).
std::set<DWORD> processThreads()
{
    // A thread snapshot covers the whole system whatever process id is passed, so the loop filters
    // by owner.
    std::set<DWORD> out;
    HANDLE snap = CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
    THREADENTRY32 t = {};
    // Thread32First fails unless the structure's size is filled in first.
    t.dwSize = sizeof t;
    for (BOOL ok = Thread32First(snap, &t); ok; ok = Thread32Next(snap, &t))
        if (t.th32OwnerProcessID == GetCurrentProcessId())
            out.insert(t.th32ThreadID);
    CloseHandle(snap);
    return out;
}

// Waits until the thread has ended (a thread that never ends fails the run by its timeout).
void waitForEnd(DWORD id)
{
    // Opening fails once the thread object is gone, and that counts as ended. SYNCHRONIZE is the
    // only right a wait needs.
    HANDLE h = OpenThread(SYNCHRONIZE, FALSE, id);
    if (!h)
        return;   // gone already
    WaitForSingleObject(h, INFINITE);
    CloseHandle(h);
}

// Looks up an export of the fixture DLL as type F. The module handle is kept per instantiation and
// never freed, so the fixture's code and its counters stay loaded between calls.
template <class F>
F fixtureFn(const char* name)
{
    static HMODULE m = LoadLibraryA("vltserver.dll");
    return sys::procAddress<F>(m, name);
}

// The number of sites that fixture controls hold, counted for the whole process; tests therefore
// compare it with a value read beforehand.
LONG controlSites() { return fixtureFn<FixtureControlSitesFn>("FixtureControlSites")(); }
// Sets the two events that a SlowControl creation uses: it signals entered and then waits for
// proceed. Two nulls take the gate away.
void slowGate(HANDLE entered, HANDLE proceed) { fixtureFn<FixtureSetSlowGateFn>("FixtureSetSlowGate")(entered, proceed); }

// Counts the window threads the bridge starts (its _beginthreadex).
struct ThreadStarts {
    // Static, because the replacement is called through a plain function pointer and has no object
    // to reach. Only one ThreadStarts may therefore be in use at a time.
    static LONG count;
    static uintptr_t (__cdecl* real)(void*, unsigned, unsigned (__stdcall*)(void*), void*, unsigned, unsigned*);
    static uintptr_t __cdecl counted(void* security, unsigned stack, unsigned (__stdcall* fn)(void*), void* arg,
                                     unsigned flags, unsigned* id)
    {
        // Interlocked, since creations may run on several Java threads at once.
        InterlockedIncrement(&count);
        return real(security, stack, fn, arg, flags, id);
    }
    // Replaces the import in the bridge's module only; threads started by the test or by other
    // DLLs are not counted. The hook is in place before the constructor's body sets real, so no
    // creation may be running meanwhile.
    tst::ImportHook hook{bridge().module(), "msvcrt.dll", "_beginthreadex", reinterpret_cast<void*>(&counted)};
    ThreadStarts()
    {
        count = 0;
        real = hook.original<decltype(real)>();
    }
};
LONG ThreadStarts::count = 0;
uintptr_t (__cdecl* ThreadStarts::real)(void*, unsigned, unsigned (__stdcall*)(void*), void*, unsigned, unsigned*) = nullptr;

} // namespace

// Two controls in one parent, one named by ProgID and one by CLSID text, followed from creation
// through proxy calls to the end of their threads.
TEST(fixture_controls_by_progid_and_clsid_live_on_their_own_threads)
{
    registerFixture();
    HWND parent = parents().newParent(300, 200);
    REQUIRE(parent != nullptr);
    // The baseline for the two comparisons below: two more while both controls live, and the same
    // again once both threads have ended.
    LONG sites = controlSites();
    int a = control("VltFixture.ControlA", parent);
    int b = control(VLT_CONTROL_B_CLSID_TEXT, parent);
    CHECK_EQ(className(a), std::string("ControlA"));
    CHECK_EQ(className(b), std::string("ControlB"));
    // Each is called on its own window thread only, through a proxy; the host keeps its site.
    DWORD ta = threadOf(a), tb = threadOf(b);
    // Three different threads are wanted: neither the caller's nor the parent's, and not one
    // shared by both controls.
    CHECK(ta != GetCurrentThreadId());
    CHECK(ta != parents().id());
    CHECK(ta != tb);
    CHECK(tjvm::get(call(a, "HasSite", {}, DISPATCH_PROPERTYGET), "booleanVal").z);
    CHECK_EQ(controlSites(), sites + 2);
    // The hosts fill the parent's size, each made by its control's thread.
    std::vector<HWND> h = hosts(parent);
    REQUIRE_EQ(h.size(), 2u);
    std::set<DWORD> owners;
    for (HWND host : h) {
        CHECK_EQ(sizeOf(host), std::string("300x200"));
        owners.insert(GetWindowThreadProcessId(host, nullptr));
    }
    // The owners of the host windows are exactly the threads the controls report, so host and
    // control live together.
    CHECK(owners == std::set<DWORD>({ta, tb}));
    // Java owns one reference to what it received.
    CHECK_EQ(releaseObject(a), 0);
    CHECK_EQ(releaseObject(b), 0);
    parents().destroy(parent);
    // The sites are given up on the window threads, after destroy() may have returned, so both
    // threads must have ended before the count is read.
    waitForEnd(ta);
    waitForEnd(tb);
    CHECK_EQ(controlSites(), sites);
    closeCanvas(parent);
}

TEST(scriptcontrol_hosted_in_a_canvas)
{
    HWND parent = parents().newParent(200, 100);
    int script = control("MSScriptControl.ScriptControl", parent);
    // The engine has to be chosen before Eval, which has no language to run in otherwise.
    call(script, "Language", {jvBstr("VBScript")}, DISPATCH_PROPERTYPUT);
    jobject sum = call(script, "Eval", {jvBstr("40 + 2")});
    // The result 42 fits 16 bits, but engines may return it as VT_I2 or VT_I4. Either is accepted,
    // and the value is then read from the field that belongs to the type.
    long long vt = vtOf(sum);
    CHECK(vt == VT_I2 || vt == VT_I4);
    CHECK_EQ(vt == VT_I2 ? tjvm::get(sum, "shortVal").s : tjvm::get(sum, "intVal").i, 42);
    CHECK_EQ(resultText(call(script, "Language", {}, DISPATCH_PROPERTYGET)), std::string("VBScript"));
    CHECK_EQ(releaseObject(script), 0);
    parents().destroy(parent);
    closeCanvas(parent);
}

TEST(failures_throw_the_code_and_leave_no_host)
{
    registerFixture();
    HWND parent = parents().newParent(100, 100);
    // This success comes first on purpose: its pointer is what a failing creation might wrongly
    // return, and its host is the single one counted after each row.
    int first = control("VltFixture.ControlA", parent);
    struct Row { const char* text; HRESULT hr; };
    const Row rows[] = {
        {"No.Such.Control", E_FAIL},           // a host appears, but no control in it
        {"", E_FAIL},
        {"VltFixture.Probe", E_FAIL},          // no IOleObject: nothing ATL can host
        {"VltFixture.OleOnly", E_NOINTERFACE},
    };
    for (const Row& r : rows) {
        SCOPED_INFO(r.text);
        // A failure after a success: never the earlier pointer.
        CHECK_EQ(createCanvas(r.text, parent), 0);
        ComError e = takeComError();
        CHECK(e.thrown);
        CHECK_EQ(hex(e.hr), hex(r.hr));
        // Form 1 is the exception made from the code alone, without a message or source of its
        // own.
        CHECK_EQ(e.form, 1);
        // Counted right after the call, so the host of the failed creation must be gone by the
        // time the error is thrown.
        CHECK_EQ(hosts(parent).size(), 1u);
    }
    CHECK_EQ(className(first), std::string("ControlA"));
    CHECK_EQ(releaseObject(first), 0);
    parents().destroy(parent);
    closeCanvas(parent);
}

// Every refused row must fail before a window thread is started; the thread counter is what proves
// it.
TEST(bad_input_starts_no_thread)
{
    registerFixture();
    HWND parent = parents().newParent(100, 100);
    ThreadStarts starts;
    REQUIRE(starts.hook.active());
    // U+00E9 takes two bytes, so 512 of them make 1024 and 511 with one ASCII letter make 1023.
    // The limit is thus tested in bytes: both texts have 512 characters, and only one is refused.
    const std::u16string tooLong(512, u'\u00e9');        // 1024 bytes of modified UTF-8
    const std::u16string longest = std::u16string(511, u'\u00e9') + u"x";   // 1023
    // Each row holds a call rather than its arguments, because the rows need different overloads
    // of createCanvas.
    struct Row { const char* name; std::function<int()> create; HRESULT hr; };
    const Row rows[] = {
        {"no text", [&] { return createCanvas(static_cast<const char*>(nullptr), parent); }, E_INVALIDARG},
        {"1024 bytes of text", [&] { return createCanvas(tooLong, parent); }, E_INVALIDARG},
        {"no parent", [] { return createCanvas("VltFixture.ControlA", nullptr); }, E_INVALIDARG},
        {"a parent that is no window", [] { return createCanvas("VltFixture.ControlA", reinterpret_cast<HWND>(0x1234)); },
         E_INVALIDARG},
    };
    for (const Row& r : rows) {
        SCOPED_INFO(r.name);
        CHECK_EQ(r.create(), 0);
        ComError e = takeComError();
        CHECK_EQ(hex(e.hr), hex(r.hr));
        CHECK_EQ(e.form, 1);
    }
    CHECK_EQ(starts.count, 0);
    // 1023 bytes are taken (and then name no control).
    CHECK_EQ(createCanvas(longest, parent), 0);
    CHECK_EQ(hex(takeComError().hr), hex(E_FAIL));
    // The first text that passes the checks starts exactly one thread, which also shows that the
    // hook does count.
    CHECK_EQ(starts.count, 1);
    // Unknown parents change nothing.
    resizeCanvas(nullptr);
    resizeCanvas(reinterpret_cast<HWND>(0x1234));
    closeCanvas(nullptr);
    closeCanvas(parent);
    parents().destroy(parent);
}

namespace {
// Zero is how _beginthreadex reports failure.
uintptr_t __cdecl noThread(void*, unsigned, unsigned (__stdcall*)(void*), void*, unsigned, unsigned*)
{
    return 0;
}
// Releases the stream even though it fails, as the real function does, so the bridge meets the
// ownership it expects and the marshalled reference is not held on to by this replacement.
HRESULT WINAPI noUnmarshal(IStream* stream, REFIID, void** out)
{
    stream->Release();
    *out = nullptr;
    return E_ACCESSDENIED;
}
} // namespace

// Breaks a creation at two points, the start of the thread and the hand-over of the finished
// control, and then checks that a normal creation still works in the same parent.
TEST(a_creation_that_fails_in_its_last_steps_leaves_nothing)
{
    registerFixture();
    HWND parent = parents().newParent(60, 60);
    {
        // No window thread: the code-only E_FAIL, and no place used up.
        tst::ImportHook hook(bridge().module(), "msvcrt.dll", "_beginthreadex", reinterpret_cast<void*>(&noThread));
        REQUIRE(hook.active());
        CHECK_EQ(createCanvas("VltFixture.ControlA", parent), 0);
        ComError e = takeComError();
        CHECK_EQ(hex(e.hr), hex(E_FAIL));
        CHECK_EQ(e.form, 1);
        CHECK_EQ(hosts(parent).size(), 0u);
    }
    {
        // The control cannot reach the caller: its host goes, and its thread with it.
        tst::ImportHook hook(bridge().module(), "ole32.dll", "CoGetInterfaceAndReleaseStream",
                             reinterpret_cast<void*>(&noUnmarshal));
        REQUIRE(hook.active());
        CHECK_EQ(createCanvas("VltFixture.ControlA", parent), 0);
        ComError e = takeComError();
        CHECK_EQ(hex(e.hr), hex(E_ACCESSDENIED));
        CHECK_EQ(e.form, 1);
        // The host's thread may still be winding down when the error arrives. If the host
        // disappears between the listing and the query, the thread id is 0, OpenThread fails and
        // waitForEnd returns at once.
        std::vector<HWND> h = hosts(parent);
        if (!h.empty())
            waitForEnd(GetWindowThreadProcessId(h[0], nullptr));
        CHECK_EQ(hosts(parent).size(), 0u);
    }
    // Neither took a place in the table: ResizeCanvas finds only what comes now.
    int p = control("VltFixture.ControlB", parent);
    parents().resize(parent, 140, 70);
    resizeCanvas(parent);
    // Compared with the parent's measured size, not with 140x70, because the system may enforce a
    // minimum size for an overlapped window.
    CHECK_EQ(sizeOf(hosts(parent).at(0)), sizeOf(parent));
    CHECK_EQ(releaseObject(p), 0);
    parents().destroy(parent);
    closeCanvas(parent);
}

TEST(text_beyond_ascii_reaches_the_host_as_utf16)
{
    registerFixture();
    // A ProgID of ControlA's that only its UTF-16 form names.
    const wchar_t* progId = L"VltFixture.Contr\u00f4le\u2713";
    HKEY key;
    // A ProgID is a key whose CLSID subkey names the class in its default value; the null value
    // name below writes that default.
    REQUIRE_EQ(RegCreateKeyExW(HKEY_CLASSES_ROOT, (std::wstring(progId) + L"\\CLSID").c_str(), 0, nullptr, 0, KEY_WRITE,
                               nullptr, &key, nullptr), ERROR_SUCCESS);
    const wchar_t clsid[] = L"{6A1F2C01-5B7E-4C3D-9A8B-0F1E2D3C4B05}";
    // The size is in bytes and includes the terminating zero, as REG_SZ data should.
    RegSetValueExW(key, nullptr, 0, REG_SZ, reinterpret_cast<const BYTE*>(clsid), sizeof clsid);
    RegCloseKey(key);
    HWND parent = parents().newParent(100, 100);
    int p = createCanvas(u"VltFixture.Contr\u00f4le\u2713", parent);
    CHECK(!takeComError().thrown);
    REQUIRE(p != 0);
    CHECK_EQ(className(p), std::string("ControlA"));
    CHECK_EQ(releaseObject(p), 0);
    // The key has a subkey, so the whole tree is deleted; left behind, the name would stay
    // registered for later runs.
    RegDeleteTreeW(HKEY_CLASSES_ROOT, progId);
    parents().destroy(parent);
    closeCanvas(parent);
}

namespace {
// Holds a SlowControl creation at a known point for as long as the test wants. Both events are
// manual-reset, so it does not matter whether a side waits before or after the other has
// signalled.
struct Gate {
    HANDLE entered = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    HANDLE proceed = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    Gate() { slowGate(entered, proceed); }
    ~Gate()
    {
        // The gate is opened first, so that a creation still held there can go on when a test
        // leaves early; then the fixture drops the handles, and only after that are they closed.
        SetEvent(proceed);
        slowGate(nullptr, nullptr);
        CloseHandle(entered);
        CloseHandle(proceed);
    }
};

// A slow creation on a Java thread of its own (in the multithreaded apartment, as Java's).
struct SlowCreation {
    // This and the next two fields are written by the creating thread and may be read only after
    // thread_ has been joined.
    int pointer = 0;
    std::string cls;
    ComError error;
    explicit SlowCreation(HWND parent)
        : thread_([this, parent] {
              // COM is initialised per thread, so the thread does it for itself and undoes it at
              // its end, after its last use of the control.
              bridge().callStatic(kOleEnvironment, "DoOleInitialize", "()V");
              pointer = createCanvas("VltFixture.SlowControl", parent);
              // Taken straight after the creation, before the calls below can bring an error of
              // their own.
              error = takeComError();
              if (pointer) {
                  // The class is asked and the reference released here, while COM is still
                  // initialised on this thread. What remains in pointer is only a number that
                  // tells whether the creation succeeded.
                  cls = className(pointer);
                  releaseObject(pointer);
              }
              bridge().callStatic(kOleEnvironment, "DoOleUninitialize", "()V");
          })
    {
    }
    // Last member for the same reason as in ParentThread: the lambda writes to the fields above,
    // which must be initialised before it runs.
    tst::Thread thread_;
};
} // namespace

TEST(overlapping_creations_each_get_their_own_control)
{
    registerFixture();
    HWND parent = parents().newParent(100, 100);
    {
        Gate gate;
        auto slow = std::make_unique<SlowCreation>(parent);
        // From here the slow creation is certain to be under way and cannot finish until proceed
        // is set.
        WaitForSingleObject(gate.entered, INFINITE);
        // While the slow one is being made, another creation completes.
        int quick = control("VltFixture.ControlA", parent);
        CHECK_EQ(className(quick), std::string("ControlA"));
        CHECK_EQ(releaseObject(quick), 0);
        SetEvent(gate.proceed);
        slow->thread_.join(INFINITE);
        CHECK(!slow->error.thrown);
        // The slow creation must get its own SlowControl and not the ControlA that was finished in
        // the meantime.
        CHECK_EQ(slow->cls, std::string("SlowControl"));
    }
    parents().destroy(parent);
    closeCanvas(parent);
}

TEST(a_waitevent_set_elsewhere_ends_no_creation)
{
    registerFixture();
    HWND parent = parents().newParent(100, 100);
    // Declared before slow, so it is destroyed after it and its handles outlive the creation that
    // uses them.
    Gate gate;
    std::unique_ptr<SlowCreation> slow(new SlowCreation(parent));
    WaitForSingleObject(gate.entered, INFINITE);
    // A named event is shared by everyone who opens that name. It is set while the creation is
    // still held at the gate, so a creation waiting on this name would end early, without its
    // control.
    HANDLE waitEvent = CreateEventA(nullptr, TRUE, FALSE, "WaitEvent");
    SetEvent(waitEvent);
    SetEvent(gate.proceed);
    slow->thread_.join(INFINITE);
    CHECK(!slow->error.thrown);
    CHECK(slow->pointer != 0);
    CHECK_EQ(slow->cls, std::string("SlowControl"));
    CloseHandle(waitEvent);
    slow.reset();
    parents().destroy(parent);
    closeCanvas(parent);
}

TEST(resizing_reaches_every_host_of_a_parent_and_closing_forgets_one_parent)
{
    registerFixture();
    // Two hosts in one parent: both follow it.
    HWND both = parents().newParent(100, 100);
    std::vector<int> controls = {control("VltFixture.ControlA", both), control("VltFixture.ControlB", both)};
    parents().resize(both, 320, 240);
    resizeCanvas(both);
    for (HWND h : hosts(both))
        CHECK_EQ(sizeOf(h), std::string("320x240"));
    // Three parents, one closed: the other two are still resized.
    std::vector<HWND> three = {parents().newParent(100, 100), parents().newParent(100, 100), parents().newParent(100, 100)};
    // Measured and not taken as 100x100, since the system may enlarge a small overlapped window.
    const std::string unresized = sizeOf(three[1]);
    for (HWND p : three)
        controls.push_back(control("VltFixture.ControlA", p));
    // Closing removes the table's entry but not the host window, which is still there to be
    // measured below at its old size.
    closeCanvas(three[1]);
    closeCanvas(three[1]);   // no entries left: nothing changes
    // All three parents are resized and reported alike, so any difference between their hosts
    // comes from the close alone.
    for (HWND p : three) {
        parents().resize(p, 150, 90);
        resizeCanvas(p);
    }
    CHECK_EQ(sizeOf(hosts(three[0]).at(0)), std::string("150x90"));
    CHECK_EQ(sizeOf(hosts(three[1]).at(0)), unresized);
    CHECK_EQ(sizeOf(hosts(three[2]).at(0)), std::string("150x90"));
    CHECK_EQ(sizeOf(hosts(both).at(0)), std::string("320x240"));
    // A host that is gone (its parent destroyed) is skipped.
    parents().destroy(three[0]);
    resizeCanvas(three[0]);
    // The thread of the control in three[0] may have ended already, so the results of these
    // releases are not checked.
    for (int c : controls)
        releaseObject(c);
    for (HWND p : {both, three[1], three[2]}) {
        parents().destroy(p);
        closeCanvas(p);
    }
    closeCanvas(three[0]);
}

namespace {
// Wine serves the marshalled interfaces of at most 64 apartments in a process (the next
// marshal waits for ever, and apartments that have ended still count): for the full table
// the control's IDispatch is handed to the creator as it is, through a stand-in "stream".
struct DirectHandOver {
    // What goes out as a stream is the control's own interface pointer with one reference. It may
    // only be passed on to unmarshal; calling it as an IStream would run the wrong methods.
    static HRESULT WINAPI marshal(REFIID iid, IUnknown* p, IStream** out)
    {
        return p->QueryInterface(iid, reinterpret_cast<void**>(out));
    }
    // Takes a reference for the caller and then gives up the one marshal had put into the
    // "stream", even if the query fails, so the count balances as with the real pair.
    static HRESULT WINAPI unmarshal(IStream* stream, REFIID iid, void** out)
    {
        auto* p = reinterpret_cast<IUnknown*>(stream);
        HRESULT hr = p->QueryInterface(iid, out);
        p->Release();
        return hr;
    }
    // The two hooks belong together: the real function cannot read a disguised pointer, nor can
    // the replacement make a control of a real stream. The test therefore requires both to be
    // active.
    tst::ImportHook marshalHook{bridge().module(), "ole32.dll", "CoMarshalInterThreadInterfaceInStream",
                                reinterpret_cast<void*>(&marshal)};
    tst::ImportHook unmarshalHook{bridge().module(), "ole32.dll", "CoGetInterfaceAndReleaseStream",
                                  reinterpret_cast<void*>(&unmarshal)};
};
} // namespace

TEST(the_table_holds_100_canvases)
{
    registerFixture();
    DirectHandOver handOver;
    REQUIRE(handOver.marshalHook.active());
    REQUIRE(handOver.unmarshalHook.active());
    // Each canvas in a parent of its own, gone again once made: the table keeps its entry
    // until NativeCloseCanvas.
    std::vector<HWND> made;
    // Fills all places one at a time. Waiting for each window thread before the next round keeps a
    // hundred of them from running at once.
    for (int i = 0; i < 100; ++i) {
        HWND parent = parents().newParent(50, 50);
        int p = createCanvas("VltFixture.ControlA", parent);
        std::vector<HWND> host = hosts(parent);
        // Leaves the loop instead of failing on the spot; the checks after it then show the error
        // and how many canvases were made.
        if (!p || host.size() != 1)
            break;
        DWORD thread = GetWindowThreadProcessId(host[0], nullptr);
        // The pointer is the control itself and no proxy here, so it is released before the thread
        // it lives on goes away.
        releaseObject(p);
        parents().destroy(parent);
        waitForEnd(thread);
        // The handle no longer names a window, but it is still the key by which closeCanvas finds
        // the entry.
        made.push_back(parent);
    }
    CHECK(!takeComError().thrown);
    CHECK_EQ(made.size(), 100u);
    HWND parent = parents().newParent(50, 50);
    {
        ThreadStarts starts;
        CHECK_EQ(createCanvas("VltFixture.ControlB", parent), 0);
        ComError e = takeComError();
        CHECK_EQ(hex(e.hr), hex(E_OUTOFMEMORY));
        CHECK_EQ(e.form, 1);
        // A full table is noticed before a thread is started.
        CHECK_EQ(starts.count, 0);
    }
    // Closing one parent makes room for one more.
    closeCanvas(made[50]);
    int again = control("VltFixture.ControlB", parent);
    CHECK_EQ(className(again), std::string("ControlB"));
    // 99 old entries and the new one make 100 again, so closing one parent freed exactly one
    // place.
    CHECK_EQ(createCanvas("VltFixture.ControlB", parent), 0);
    CHECK_EQ(hex(takeComError().hr), hex(E_OUTOFMEMORY));
    releaseObject(again);
    parents().destroy(parent);
    closeCanvas(parent);
    // This includes made[50], which was closed above; closing a parent without entries changes
    // nothing.
    for (HWND p : made)
        closeCanvas(p);
}

TEST(window_threads_end_when_their_parent_is_destroyed)
{
    registerFixture();
    HWND parent = parents().newParent(80, 80);
    int a = control("VltFixture.ControlA", parent);
    int b = control("VltFixture.ControlB", parent);
    DWORD ta = threadOf(a), tb = threadOf(b);
    // Shows that both ids do turn up in a snapshot while the threads run; without that, their
    // absence later would prove nothing.
    std::set<DWORD> running = processThreads();
    CHECK_EQ(running.count(ta), 1u);
    CHECK_EQ(running.count(tb), 1u);
    // One proxy released before, one after its thread has gone.
    CHECK_EQ(releaseObject(a), 0);
    parents().destroy(parent);
    waitForEnd(ta);
    waitForEnd(tb);
    std::set<DWORD> after = processThreads();
    CHECK_EQ(after.count(ta), 0u);
    CHECK_EQ(after.count(tb), 0u);
    // Each thread gave back its load of ATL; the library's own keeps it (and its window
    // class's procedure) loaded.
    CHECK(GetModuleHandleA("atl.dll") != nullptr);
    // The apartment behind this proxy has ended, so neither the count nor an error is checked;
    // takeComError only clears what the release may have left.
    releaseObject(b);
    takeComError();
    closeCanvas(parent);
}

namespace {

// Folders next to the test program.
std::wstring binFolder(const wchar_t* sub)
{
    // Keeps the program's path up to and including the last backslash: C:\t\bin\x.exe with sub "a"
    // gives C:\t\bin\a. Without a backslash, npos + 1 is 0 and sub alone is returned.
    wchar_t path[MAX_PATH];
    DWORD n = GetModuleFileNameW(nullptr, path, MAX_PATH);
    std::wstring p(path, n);
    return p.substr(0, p.rfind(L'\\') + 1) + sub;
}

// The stand-in's awt.dll and jawt.dll of one folder, loaded for the scope.
struct Awt {
    // Initialised in this order, awt.dll before jawt.dll, and freed in reverse. A load that fails
    // leaves null, so tests must check the handles before calling set or counts.
    HMODULE awt, jawt;
    explicit Awt(const wchar_t* folder)
        : awt(LoadLibraryW((binFolder(folder) + L"\\awt.dll").c_str())),
          jawt(LoadLibraryW((binFolder(folder) + L"\\jawt.dll").c_str()))
    {
    }
    ~Awt()
    {
        FreeLibrary(jawt);
        FreeLibrary(awt);
    }
    // Counting starts anew with each call: the rows of the test expect the numbers of one
    // GetNativeHwnd call, not a running total.
    void set(int mode, HWND window) { sys::procAddress<JawtStandInSetFn>(jawt, "JawtStandInSet")(mode, window); }
    JawtCounts counts()
    {
        JawtCounts c = {};
        sys::procAddress<JawtStandInCountsFn>(jawt, "JawtStandInCounts")(&c);
        return c;
    }
};

// The paths the bridge loads, as UTF-8. The replacement below is a plain function, so the list and
// the real function's address have to be globals.
std::vector<std::string> g_loads;
HMODULE (WINAPI* g_realLoadW)(LPCWSTR) = nullptr;
HMODULE WINAPI recordLoadW(LPCWSTR path)
{
    // One UTF-16 unit needs at most three bytes in UTF-8, so any path within MAX_PATH fits with
    // its terminator.
    char text[MAX_PATH * 3] = {};
    WideCharToMultiByte(CP_UTF8, 0, path, -1, text, sizeof text, nullptr, nullptr);
    g_loads.push_back(text);
    return g_realLoadW(path);
}

} // namespace

TEST(the_canvas_window_comes_from_jawt_in_each_of_its_modes)
{
    HWND window = parents().newParent(10, 10);
    jobject canvas = canvasObject();
    {
        Awt awt(L"jawt_standin");
        REQUIRE(awt.awt != nullptr);
        REQUIRE(awt.jawt != nullptr);
        // Only the bridge's own import is replaced, so the two loads made by Awt are not recorded.
        tst::ImportHook hook(bridge().module(), "kernel32.dll", "LoadLibraryW", reinterpret_cast<void*>(recordLoadW));
        REQUIRE(hook.active());
        // Must be set before the bridge loads anything, because recordLoadW calls through it.
        g_realLoadW = hook.original<decltype(g_realLoadW)>();
        g_loads.clear();
        awt.set(kJawtWorks, window);
        CHECK_EQ(nativeHwnd(canvas), static_cast<int>(reinterpret_cast<INT_PTR>(window)));
        CHECK(!takeComError().thrown);
        JawtCounts c = awt.counts();
        CHECK_EQ(c.version, 0x00010003);   // JAWT_VERSION_1_3
        CHECK_EQ(c.canvasTargets, 1);
        // One lock and one unlock, and as many surfaces and surface infos freed as were handed
        // out: the call leaves nothing held in JAWT.
        CHECK_EQ(c.locks, 1);
        CHECK_EQ(c.unlocks, 1);
        CHECK_EQ(c.freedInfos, c.infos);
        CHECK_EQ(c.freedSurfaces, c.surfaces);
        // JAWT.DLL by the full path of the loaded awt.dll's folder.
        REQUIRE_EQ(g_loads.size(), 1u);
        std::wstring expected = binFolder(L"jawt_standin\\jawt.dll");
        char text[MAX_PATH * 3] = {};
        WideCharToMultiByte(CP_UTF8, 0, expected.c_str(), -1, text, sizeof text, nullptr, nullptr);
        CHECK_EQ(g_loads[0], std::string(text));

        // The locks column counts attempts, so a lock that fails is still 1, while the modes that
        // stop before the surface is locked have 0.
        struct Row { int mode; const char* message; int locks; };
        const Row rows[] = {
            {kJawtNoAwt, "JAWT_GetAWT failed", 0},
            {kJawtNoSurface, "The canvas has no drawing surface", 0},
            {kJawtLockError, "The canvas's drawing surface cannot be locked", 1},
            {kJawtNoSurfaceInfo, "The canvas's drawing surface has no window", 1},
        };
        for (const Row& r : rows) {
            SCOPED_INFO(r.message);
            awt.set(r.mode, window);
            CHECK_EQ(nativeHwnd(canvas), 0);
            ComError e = takeComError();
            CHECK_EQ(hex(e.hr), hex(E_FAIL));
            CHECK_EQ(e.source, std::string("dispatch.cpp"));
            CHECK_EQ(e.message, std::string(r.message));
            c = awt.counts();
            CHECK_EQ(c.locks, r.locks);
            // An unlock is due only after a lock that succeeded: the failing lock gives 1 and 0,
            // the missing surface info 1 and 1.
            CHECK_EQ(c.unlocks, r.mode == kJawtNoSurfaceInfo ? 1 : 0);
            CHECK_EQ(c.freedInfos, c.infos);
            CHECK_EQ(c.freedSurfaces, c.surfaces);
        }
    }
    {
        Awt awt(L"jawt_noordinal");
        REQUIRE(awt.awt != nullptr);
        CHECK_EQ(nativeHwnd(canvas), 0);
        ComError e = takeComError();
        // This error has a message but no HRESULT, unlike the JAWT failures above, which carry
        // E_FAIL.
        CHECK_EQ(e.hr, 0);
        CHECK_EQ(e.message, std::string("Function JAWT_GetAWT not found"));
    }
    // No awt.dll loaded: no JAWT.DLL is looked for.
    REQUIRE(GetModuleHandleW(L"awt.dll") == nullptr);
    CHECK_EQ(nativeHwnd(canvas), 0);
    ComError e = takeComError();
    CHECK_EQ(e.hr, 0);
    CHECK_EQ(e.source, std::string("dispatch.cpp"));
    CHECK_EQ(e.message, std::string("JAWT.DLL not loaded. You must be running Java 1.3 or higher to use ActiveXCanvas"));
    parents().destroy(window);
}

namespace {
std::vector<std::string> g_loadsA;
HMODULE (WINAPI* g_realLoadA)(LPCSTR) = nullptr;
HMODULE WINAPI recordLoadA(LPCSTR path)
{
    // A null path is recorded as an empty text, since a std::string cannot be made from a null
    // pointer.
    g_loadsA.push_back(path ? path : "");
    return g_realLoadA(path);
}
} // namespace

TEST(atl_comes_from_the_system_directory_or_is_not_installed)
{
    registerFixture();
    HWND parent = parents().newParent(50, 50);
    {
        tst::ImportHook hook(bridge().module(), "kernel32.dll", "LoadLibraryA", reinterpret_cast<void*>(recordLoadA));
        REQUIRE(hook.active());
        g_realLoadA = hook.original<decltype(g_realLoadA)>();
        g_loadsA.clear();
        int p = control("VltFixture.ControlA", parent);
        char system[MAX_PATH];
        GetSystemDirectoryA(system, MAX_PATH);
        // One load, by full path: the DLL search order has no say in which atl.dll is taken.
        REQUIRE_EQ(g_loadsA.size(), 1u);
        CHECK_EQ(g_loadsA[0], std::string(system) + "\\atl.dll");
        CHECK_EQ(releaseObject(p), 0);
    }
    // Started after the successful creation, so the count covers just the failures that follow.
    ThreadStarts starts;
    {
        tst::LibraryStandIn noAtl(bridge().module(), "atl.dll", nullptr);
        CHECK_EQ(createCanvas("VltFixture.ControlA", parent), 0);
        ComError e = takeComError();
        CHECK_EQ(e.hr, 0);
        CHECK_EQ(e.source, std::string("dispatch.cpp"));
        CHECK_EQ(e.message, std::string("ATL not installed"));
    }
    // Each function is missing on its own in one round, and any one of them is enough for the same
    // message.
    for (const char* missing : {"AtlAxWinInit", "AtlAxGetControl", "AtlAxCreateControlEx"}) {
        SCOPED_INFO(missing);
        tst::ProcStandIn none(bridge().module(), missing, nullptr);
        CHECK_EQ(createCanvas("VltFixture.ControlA", parent), 0);
        CHECK_EQ(takeComError().message, std::string("ATL not installed"));
    }
    CHECK_EQ(starts.count, 0);
    // The one host is that of the first control, which stays until its parent goes although its
    // reference was released.
    CHECK_EQ(hosts(parent).size(), 1u);
    parents().destroy(parent);
    closeCanvas(parent);
}
