// The installing operations and their message handler, through table stand-ins: a stand-in
// MsiSetExternalUIA captures the handler the operation registers, and stand-in installer calls
// drive it with every kind of message, on the calling thread and on a thread of the test's own
// (Wine delivers custom-action messages on another thread). Also the user-interface level and
// flag names, the arguments of the installing calls, source lists with the token's user, the
// product and patch queries, and the serialisation of operations across threads and processes.
#include <windows.h>
#include <msi.h>

#include <functional>
#include <string>
#include <vector>

#include "InstallerTest.h"
#include "capture.h"
#include "check.h"
#include "programs.h"

using namespace mt;

namespace {

// The letters in this code matter: products_are_found_in_any_case passes it in lower case as well.
const char kCode[] = "{C0A7E5E1-5E55-4A11-9B00-0000000000C1}";

// ---- The stand-in installer

struct UICall {
    INSTALLUI_HANDLERA handler;
    DWORD filter;
    void* context;
};
std::vector<UICall> g_uiCalls;
INSTALLUI_HANDLERA g_current = nullptr;
void* g_context = nullptr;
// Changed with interlocked calls, as a handler may be run on a thread other than the test's main
// one.
volatile LONG g_foreignCalls = 0;

// Plays a handler that someone registered before the operation. Its count shows whether a message
// went astray to it, and its address shows whether it was put back.
int WINAPI foreignHandler(LPVOID, UINT, LPCSTR)
{
    InterlockedIncrement(&g_foreignCalls);
    return 0;
}

// Keeps the contract of the real function: the new handler takes effect at once and the previous
// one is returned. The previous context is not handed back, so whoever restores a handler has no
// context to restore with it.
INSTALLUI_HANDLERA WINAPI fakeSetExternalUI(INSTALLUI_HANDLERA handler, DWORD filter, LPVOID context)
{
    g_uiCalls.push_back({handler, filter, context});
    INSTALLUI_HANDLERA previous = g_current;
    g_current = handler;
    g_context = context;
    return previous;
}

// What the installing call does while it runs (send messages, check the table, wait).
std::function<UINT()> g_during;
std::vector<std::string> g_calls;   // each installing call and its arguments

// Quotes make a null pointer (null), an empty string ("") and the text "null" look different in
// the recorded calls.
std::string shown(const char* s) { return s ? "\"" + std::string(s) + "\"" : "null"; }
UINT during() { return g_during ? g_during() : ERROR_SUCCESS; }

UINT WINAPI fakeInstall(LPCSTR path, LPCSTR commandLine)
{
    g_calls.push_back("install " + shown(path) + " " + shown(commandLine));
    return during();
}
UINT WINAPI fakeConfigure(LPCSTR code, int level, INSTALLSTATE state, LPCSTR commandLine)
{
    g_calls.push_back("configure " + shown(code) + " " + std::to_string(level) + " " + std::to_string(state) + " " +
                      shown(commandLine));
    return during();
}
UINT WINAPI fakeApplyPatch(LPCSTR patch, LPCSTR package, INSTALLTYPE type, LPCSTR commandLine)
{
    g_calls.push_back("patch " + shown(patch) + " " + shown(package) + " " + std::to_string(type) + " " + shown(commandLine));
    return during();
}
UINT WINAPI fakeReinstall(LPCSTR code, DWORD mode)
{
    g_calls.push_back("reinstall " + shown(code) + " " + std::to_string(mode));
    return during();
}
std::vector<int> g_levels;
INSTALLUILEVEL WINAPI fakeSetInternalUI(INSTALLUILEVEL level, HWND* window)
{
    g_levels.push_back(level);
    // A window pointer leaves an extra -1 in the list, so a test that expects exactly one entry
    // also proves that the agent passed no window.
    if (window) g_levels.push_back(-1);
    // A recognisable answer: the tests expect 0x17 back in Java, which shows that the agent
    // returns the installer's previous level and not the level it was asked to set.
    return static_cast<INSTALLUILEVEL>(0x17);
}

// A table whose installing calls, handler registration and user-interface level are stand-ins.
class StandInTable {
public:
    StandInTable()
    {
        REQUIRE(table_);
        table_.set(kSetExternalUI, fakeSetExternalUI);
        table_.set(kInstallProduct, fakeInstall);
        table_.set(kConfigureProductEx, fakeConfigure);
        table_.set(kApplyPatch, fakeApplyPatch);
        table_.set(kReinstallProduct, fakeReinstall);
        table_.set(kSetInternalUI, fakeSetInternalUI);
        g_uiCalls.clear();
        g_calls.clear();
        g_levels.clear();
        // Starts with a handler in place, so that each operation has something to restore.
        g_current = foreignHandler;
        g_context = nullptr;
        g_foreignCalls = 0;
        g_during = nullptr;
        takeNotices();
        throwFromCall(0);
    }
    // g_during usually holds a lambda that refers to the case's locals; dropping it keeps a later
    // call from running it after they are gone.
    ~StandInTable() { g_during = nullptr; }
    jint get() const { return table_.get(); }
private:
    Table table_;
};

// Delivers a message on whatever thread calls it, to the handler now registered. It has to be
// called while an installing call runs, from g_during: outside an operation the message would go
// to foreignHandler.
int send(UINT type, const char* text) { return g_current(g_context, type, text); }

// ---- Message rows

struct Route {
    UINT type;
    const char* text;
    const char* printed;
    char java;   // 'I' msiNotifyInfo, 'E' msiNotifyError, '-' none
    int answer;
};

// An unknown kind is printed as a signed number: 0x0F000000 gives 251658240, but 0xFF000000 has
// the top bit set and gives -16777216. The answer depends on the kind and not on whether Java was
// called: a warning goes to Java and is answered with 0, an information message with IDOK.
const Route kRoutes[] = {
    {INSTALLMESSAGE_FATALEXIT, "fatal exit", "", '-', 0},
    {INSTALLMESSAGE_ERROR, "disk broke", "", 'E', IDABORT},
    {INSTALLMESSAGE_WARNING, "low on space", "WARNING: low on space\n", 'I', 0},
    {INSTALLMESSAGE_USER, "user text", "", 'I', 0},
    {INSTALLMESSAGE_INFO, "information", "", 'I', IDOK},
    {INSTALLMESSAGE_FILESINUSE, "app.exe", "FILESINUSE: app.exe\n", '-', 0},
    {INSTALLMESSAGE_RESOLVESOURCE, "source", "RESOLVESOURCE\n", '-', 0},
    {INSTALLMESSAGE_OUTOFDISKSPACE, "disk", "OUTOFDISKSPACE\n", '-', 0},
    {INSTALLMESSAGE_ACTIONSTART, "Action 12:00:00: InstallFiles.", "", 'I', 0},
    {INSTALLMESSAGE_ACTIONDATA, "File: payload.txt", "", 'I', 0},
    {INSTALLMESSAGE_PROGRESS, "1: 2 2: 3", "", '-', 0},
    {INSTALLMESSAGE_COMMONDATA, "1: 0 2: 1033", "", '-', 0},
    {INSTALLMESSAGE_INITIALIZE, "", "", '-', 1},
    {INSTALLMESSAGE_TERMINATE, "", "", '-', 1},
    {INSTALLMESSAGE_SHOWDIALOG, "dialog", "", '-', 0},
    {0x0F000000, "what", "UNKNOWN: 251658240\n", '-', 0},
    {0xFF000000, "what", "UNKNOWN: -16777216\n", '-', 0},
    // The kind is the top byte: icon and button bits below it do not change the route.
    {INSTALLMESSAGE_INFO | 0x10, "Property(S): A = 1", "", 'I', IDOK},
    {INSTALLMESSAGE_ERROR | MB_ICONERROR | MB_OKCANCEL, "error with buttons", "", 'E', IDABORT},
    // Text in the system code page; a null text is "".
    {INSTALLMESSAGE_INFO, "caf\xe9", "", 'I', IDOK},
    {INSTALLMESSAGE_WARNING, nullptr, "WARNING: \n", 'I', 0},
    {INSTALLMESSAGE_ERROR, nullptr, "", 'E', IDABORT},
    {INSTALLMESSAGE_FILESINUSE, nullptr, "FILESINUSE: \n", '-', 0},
};

// What Java receives for a row's text, in UTF-8 (the rows' bytes above 0x7F are code page 1252
// letters that Latin-1 shares).
std::string javaText(const char* ansi)
{
    if (!ansi) return "";
    std::string out;
    for (const char* p = ansi; *p; ++p) {
        // char is signed here, so without the cast a byte such as 0xE9 would be negative, pass the
        // test below and be copied as it is.
        unsigned char c = static_cast<unsigned char>(*p);
        if (c < 0x80) {
            out += static_cast<char>(c);
        } else {
            // Two UTF-8 bytes for a letter from 0x80 to 0xFF. For 0xE9: 0xE9 >> 6 is 3, giving
            // 0xC3, and 0xE9 & 0x3F is 0x29, giving 0xA9.
            out += static_cast<char>(0xC0 | (c >> 6));
            out += static_cast<char>(0x80 | (c & 0x3F));
        }
    }
    return out;
}

// Sends every row and checks its line, its Java call and its answer, on a thread of the test's
// own when `onOwnThread`.
void checkRoutes(bool onOwnThread)
{
    // The agent converts from the system code page, while javaText() assumes 1252; under another
    // one the row with 0xE9 would expect the wrong letter.
    REQUIRE_EQ(GetACP(), 1252u);
    StandInTable table;
    initCallback(table.get());
    DWORD caller = GetCurrentThreadId();
    DWORD sender = 0;
    // Runs inside installProduct() below, on the calling thread, while the agent's handler is
    // registered. The locals it refers to live until that call returns.
    g_during = [&] {
        auto run = [&] {
            sender = GetCurrentThreadId();
            for (const Route& r : kRoutes) {
                SCOPED_INFO("type " + std::to_string(r.type) + " " + shown(r.text));
                int answer = -99;
                // Captured row by row, so that a line can be laid to the message that printed it.
                // The -99 set before is no row's answer, so a call that did not happen cannot
                // pass.
                std::string out = tst::captureStdout([&] { answer = send(r.type, r.text); });
                CHECK_EQ(out, std::string(r.printed));
                CHECK_EQ(answer, r.answer);
                // Taking the notices also empties the record, so the next row starts with none.
                std::vector<Notice> n = takeNotices();
                if (r.java == '-') {
                    CHECK(n.empty());
                    continue;
                }
                CHECK_EQ(n.size(), 1u);   // CHECK only: this may run on a thread of the test's own
                if (n.size() != 1) continue;
                CHECK_EQ(n[0].error, r.java == 'E');
                CHECK_EQ(n[0].text, javaText(r.text));
                CHECK_EQ(n[0].thread, sender);
                CHECK_EQ(n[0].receiverClass, std::string(kClass));
                // On the calling thread the handler must use the environment it already has. Any
                // other thread is unknown to Java and has to be attached first.
                CHECK(n[0].how == (onOwnThread ? tjvm::Attach::AttachCurrentThread : tjvm::Attach::JavaThread));
            }
        };
        if (!onOwnThread) {
            run();
        } else {
            Thread other(run);
            // The installing thread waits here, as the installer does while a custom action runs.
            // The handler stays registered and the captured locals stay alive until the other
            // thread is done.
            CHECK(other.join(20000));
            // Attached for each message and detached again.
            tjvm::AttachInfo info = tjvm::attachInfo(other.id());
            CHECK(info.how == tjvm::Attach::AttachCurrentThread);
            CHECK(info.detached);
        }
        // A failure code instead of 0, so the check on the result shows that the installer's
        // answer passes through to Java unaltered.
        return static_cast<UINT>(1603);
    };
    CHECK_EQ(installProduct(table.get(), "C:\\p.msi", nullptr), 1603);
    CHECK_EQ(thrown(), std::string("<none>"));
    CHECK(onOwnThread ? sender != caller : sender == caller);
    CHECK_EQ(g_foreignCalls, 0);
}

} // namespace

TEST(message_routes_on_the_calling_thread) { checkRoutes(false); }

TEST(message_routes_on_another_thread) { checkRoutes(true); }

// The handler is registered for the operation only, with the table as its context and the
// operation's environment and object stored there; the previous handler comes back.
TEST(the_handler_is_registered_for_the_operation_only)
{
    StandInTable table;
    initCallback(table.get());
    // The environment and the object are looked at while the installer runs and again after it has
    // returned: set in between, null afterwards.
    g_during = [&] {
        CHECK(field(table.get(), kEnv) == tjvm::env());
        CHECK(field(table.get(), kListener) != nullptr);
        return static_cast<UINT>(ERROR_SUCCESS);
    };
    CHECK_EQ(installProduct(table.get(), "C:\\p.msi", "A=1"), 0);
    REQUIRE_EQ(g_uiCalls.size(), 2u);
    CHECK(g_uiCalls[0].handler != nullptr && g_uiCalls[0].handler != foreignHandler);
    CHECK_EQ(g_uiCalls[0].filter, 0x3BDFul);
    // The table travels as a signed jint. Going through uint32_t keeps an address from 0x80000000
    // up from being sign-extended in the comparison.
    CHECK(reinterpret_cast<uintptr_t>(g_uiCalls[0].context) == static_cast<uint32_t>(table.get()));
    CHECK(g_uiCalls[1].handler == foreignHandler);
    CHECK_EQ(g_uiCalls[1].filter, 0ul);
    // The second registration puts the old handler back. Its filter and context are 0 and null, as
    // the installer returned just the handler itself.
    CHECK(g_uiCalls[1].context == nullptr);
    CHECK(field(table.get(), kEnv) == nullptr);
    CHECK(field(table.get(), kListener) == nullptr);
    CHECK(g_current == foreignHandler);
    CHECK_EQ(g_calls.size(), 1u);
    if (!g_calls.empty()) CHECK_EQ(g_calls[0], std::string("install \"C:\\p.msi\" \"A=1\""));
}

// Kinds that neither print nor pass their text never read it: Wine hands other pointers with some.
TEST(kinds_without_text_never_read_it)
{
    StandInTable table;
    initCallback(table.get());
    // A page without access rights: a single read through the pointer would raise an access
    // violation, so getting through all rows proves that the text was left alone.
    void* page = VirtualAlloc(nullptr, 4096, MEM_COMMIT | MEM_RESERVE, PAGE_NOACCESS);
    REQUIRE(page != nullptr);
    auto unreadable = static_cast<const char*>(page);
    struct Row { UINT type; int answer; const char* printed; };
    const Row rows[] = {
        {INSTALLMESSAGE_FATALEXIT, 0, ""}, {INSTALLMESSAGE_RESOLVESOURCE, 0, "RESOLVESOURCE\n"},
        {INSTALLMESSAGE_OUTOFDISKSPACE, 0, "OUTOFDISKSPACE\n"}, {INSTALLMESSAGE_PROGRESS, 0, ""},
        {INSTALLMESSAGE_COMMONDATA, 0, ""}, {INSTALLMESSAGE_INITIALIZE, 1, ""}, {INSTALLMESSAGE_TERMINATE, 1, ""},
        {INSTALLMESSAGE_SHOWDIALOG, 0, ""}, {0x10000000, 0, "UNKNOWN: 268435456\n"},
    };
    g_during = [&] {
        for (const Row& r : rows) {
            SCOPED_INFO("type " + std::to_string(r.type));
            int answer = -99;
            std::string out = tst::captureStdout([&] { answer = send(r.type, unreadable); });
            CHECK_EQ(answer, r.answer);
            CHECK_EQ(out, std::string(r.printed));
        }
        return static_cast<UINT>(ERROR_SUCCESS);
    };
    CHECK_EQ(installProduct(table.get(), "C:\\p.msi", nullptr), 0);
    CHECK(takeNotices().empty());
    VirtualFree(page, 0, MEM_RELEASE);
}

// Each message's string goes when its call is done: hundreds of messages in one operation leave
// the thread's local references where they were.
TEST(many_messages_keep_no_local_references)
{
    StandInTable table;
    initCallback(table.get());
    g_during = [&] {
        // Each notice records how many local references the thread held during the callback. A
        // string that was not deleted would raise that number with each message, so the last would
        // stand 299 above the first.
        for (int i = 0; i < 300; ++i) send(INSTALLMESSAGE_ACTIONDATA, "File: payload.txt");
        return static_cast<UINT>(ERROR_SUCCESS);
    };
    CHECK_EQ(installProduct(table.get(), "C:\\p.msi", nullptr), 0);
    std::vector<Notice> n = takeNotices();
    REQUIRE_EQ(n.size(), 300u);
    for (const Notice& each : n) CHECK_EQ(each.localRefs, n[0].localRefs);
}

namespace {

// One message that is printed and passed, and one that is passed but not printed. The line
// "WARNING: careful" thus appears whether or not Java is reached, and the callback counts tell the
// two situations apart.
void sendWarningAndError()
{
    g_during = [] {
        send(INSTALLMESSAGE_WARNING, "careful");
        send(INSTALLMESSAGE_ERROR, "broken");
        return static_cast<UINT>(ERROR_SUCCESS);
    };
}

volatile LONG g_otherCalls = 0;

} // namespace

TEST(messages_reach_java_only_through_initCallbacks_class)
{
    {
        SCOPED_INFO("before initCallback: printed, not passed");
        // A fresh table without initCallback, so it holds no method for the handler to call.
        StandInTable table;
        sendWarningAndError();
        std::string out = tst::captureStdout([&] { CHECK_EQ(installProduct(table.get(), "C:\\p.msi", nullptr), 0); });
        CHECK_EQ(out, std::string("WARNING: careful\n"));
        CHECK(takeNotices().empty());
    }
    {
        SCOPED_INFO("a class without msiNotifyError: neither method is kept");
        // Has one of the two callbacks. The method lookup in initCallback finds msiNotifyInfo and
        // then fails on msiNotifyError.
        jclass cls = tjvm::ClassDef("com/corvane/test/InfoOnlyAgent")
                         .method("msiNotifyInfo", "(Ljava/lang/String;)V", [](JNIEnv*, jobject, const jvalue*) {
                             InterlockedIncrement(&g_otherCalls);
                             return tjvm::V();
                         })
                         .define();
        REQUIRE(cls != nullptr);
        jobject infoOnly = tjvm::allocObject("com/corvane/test/InfoOnlyAgent");
        StandInTable table;
        callWith(infoOnly, "initCallback", "(I)V", {tjvm::I(table.get())});
        // The exception has to be taken before the next native call, and it is the one JNI raises
        // for a missing method.
        tjvm::Thrown t = tjvm::takeException();
        CHECK(t.is("java/lang/NoSuchMethodError"));
        // Keeping the one method that was found would let warnings through while errors had
        // nowhere to go, so both fields must be empty.
        CHECK(field(table.get(), kNotifyInfo) == nullptr);
        CHECK(field(table.get(), kNotifyError) == nullptr);
        sendWarningAndError();
        g_otherCalls = 0;
        std::string out = tst::captureStdout([&] {
            CHECK_EQ(callWith(infoOnly, "installProduct", "(ILjava/lang/String;Ljava/lang/String;)I",
                              {tjvm::I(table.get()), "C:\\p.msi", nullptr}).i, 0);
        });
        CHECK_EQ(out, std::string("WARNING: careful\n"));
        CHECK_EQ(g_otherCalls, 0);
    }
    {
        SCOPED_INFO("an operation's object of another class than initCallback's: printed, not passed");
        // This class has both callbacks, so initCallback succeeds and keeps its method ids. They
        // are valid for objects of this class and its subclasses; used on another object, JNI
        // gives no guarantee of what happens.
        jclass cls = tjvm::ClassDef("com/corvane/test/OtherReceiver")
                         .method("msiNotifyInfo", "(Ljava/lang/String;)V", [](JNIEnv*, jobject, const jvalue*) {
                             InterlockedIncrement(&g_otherCalls);
                             return tjvm::V();
                         })
                         .method("msiNotifyError", "(Ljava/lang/String;)V", [](JNIEnv*, jobject, const jvalue*) {
                             InterlockedIncrement(&g_otherCalls);
                             return tjvm::V();
                         })
                         .define();
        REQUIRE(cls != nullptr);
        jobject other = tjvm::allocObject("com/corvane/test/OtherReceiver");
        StandInTable table;
        callWith(other, "initCallback", "(I)V", {tjvm::I(table.get())});
        CHECK_EQ(thrown(), std::string("<none>"));
        CHECK(field(table.get(), kNotifyInfo) != nullptr);
        sendWarningAndError();
        g_otherCalls = 0;
        // installProduct() uses the tests' usual object, which is not an OtherReceiver, so the
        // kept method ids do not fit it. The install itself must still succeed.
        std::string out = tst::captureStdout([&] { CHECK_EQ(installProduct(table.get(), "C:\\p.msi", nullptr), 0); });
        CHECK_EQ(out, std::string("WARNING: careful\n"));
        CHECK_EQ(g_otherCalls, 0);
        CHECK(takeNotices().empty());
        // Its own objects get the messages.
        sendWarningAndError();
        tst::captureStdout([&] {
            callWith(other, "installProduct", "(ILjava/lang/String;Ljava/lang/String;)I",
                     {tjvm::I(table.get()), "C:\\p.msi", nullptr});
        });
        // One for the warning and one for the error; the count stood at 0 before this operation.
        CHECK_EQ(g_otherCalls, 2);
    }
}

TEST(a_callback_that_throws_ends_java_calls_on_the_calling_thread)
{
    StandInTable table;
    initCallback(table.get());
    std::vector<int> answers;
    // Call 1 passes "one", call 2 throws on "two". From there on no message reaches Java, but
    // lines and answers go on as usual: "four" is still answered with IDABORT and "five" still
    // prints its line.
    g_during = [&] {
        answers.push_back(send(INSTALLMESSAGE_INFO, "one"));
        answers.push_back(send(INSTALLMESSAGE_WARNING, "two"));   // throws
        answers.push_back(send(INSTALLMESSAGE_INFO, "three"));
        answers.push_back(send(INSTALLMESSAGE_ERROR, "four"));
        answers.push_back(send(INSTALLMESSAGE_RESOLVESOURCE, "five"));
        return static_cast<UINT>(1603);
    };
    throwFromCall(2);
    jint result = 0;
    std::string out = tst::captureStdout([&] { result = installProduct(table.get(), "C:\\p.msi", nullptr); });
    // The installer's result is returned even though an exception is pending; Java sees the
    // exception when the native method returns.
    CHECK_EQ(result, 1603);
    CHECK_EQ(thrown(), std::string("java/lang/IllegalStateException: callback 2"));
    CHECK_EQ(out, std::string("WARNING: two\nRESOLVESOURCE\n"));
    std::vector<Notice> n = takeNotices();
    REQUIRE_EQ(n.size(), 2u);
    CHECK_EQ(n[0].text, std::string("one"));
    CHECK_EQ(n[1].text, std::string("two"));
    CHECK(answers == std::vector<int>({IDOK, 0, IDOK, IDABORT, 0}));
    // The next operation calls Java again.
    g_during = [] { send(INSTALLMESSAGE_INFO, "again"); return static_cast<UINT>(0); };
    CHECK_EQ(installProduct(table.get(), "C:\\p.msi", nullptr), 0);
    // One notice shows that the silence after the throw belonged to that operation and did not
    // stay with the table.
    CHECK_EQ(takeNotices().size(), 1u);
}

TEST(a_callback_that_throws_on_another_thread_reaches_java_at_the_end)
{
    StandInTable table;
    initCallback(table.get());
    DWORD otherId = 0;
    g_during = [&] {
        // A pending exception belongs to one thread. The one thrown here has to be cleared before
        // this thread detaches, kept, and raised again on the calling thread once the installer
        // has returned.
        Thread other([&] {
            send(INSTALLMESSAGE_INFO, "one");       // throws, cleared on this thread
            send(INSTALLMESSAGE_WARNING, "two");
            send(INSTALLMESSAGE_ERROR, "three");
        });
        CHECK(other.join(20000));
        otherId = other.id();
        // Nothing pending on the calling thread while the installer still runs.
        CHECK(!tjvm::exceptionPending());
        return static_cast<UINT>(ERROR_INSTALL_USEREXIT);
    };
    throwFromCall(1);
    jint result = 0;
    std::string out = tst::captureStdout([&] { result = installProduct(table.get(), "C:\\p.msi", nullptr); });
    CHECK_EQ(result, 1602);
    CHECK_EQ(thrown(), std::string("java/lang/IllegalStateException: callback 1"));
    CHECK_EQ(out, std::string("WARNING: two\n"));
    std::vector<Notice> n = takeNotices();
    // Just the throwing call is on record. The messages after it were handled without Java,
    // although they came after the exception had been cleared.
    REQUIRE_EQ(n.size(), 1u);
    CHECK_EQ(n[0].thread, otherId);
    tjvm::AttachInfo info = tjvm::attachInfo(otherId);
    CHECK(info.detached);
}

// A Java callback that starts another installing operation on the installing thread: the
// installer is busy with the outer one, so the inner one is refused at once with 1618 (no
// installer call, no retry), and the outer operation keeps its context and its messages.
TEST(an_operation_started_inside_another_on_its_thread_is_refused)
{
    StandInTable table;
    initCallback(table.get());
    int depth = 0, installerCalls = 0;
    jint inner = -1;
    g_during = [&] {
        ++installerCalls;
        // Without this exit an inner call that did get through would start a further one, and so
        // on without end. Here it merely raises installerCalls to 2, and the checks below report
        // it.
        if (depth > 0) return static_cast<UINT>(0);   // the inner call reached the installer
        ++depth;
        send(INSTALLMESSAGE_INFO, "before");
        inner = installProduct(table.get(), "C:\\q.msi", nullptr);
        // Sent after the refusal: it reaches Java only if the inner attempt left the outer
        // operation's environment, object and handler as they were.
        send(INSTALLMESSAGE_INFO, "after");
        --depth;
        return static_cast<UINT>(0);
    };
    CHECK_EQ(installProduct(table.get(), "C:\\p.msi", nullptr), 0);
    CHECK_EQ(inner, static_cast<jint>(ERROR_INSTALL_ALREADY_RUNNING));
    CHECK_EQ(installerCalls, 1);
    std::vector<Notice> n = takeNotices();
    REQUIRE_EQ(n.size(), 2u);
    CHECK_EQ(n[0].text, std::string("before"));
    CHECK_EQ(n[1].text, std::string("after"));
    // The next operation on the thread runs as usual.
    g_during = [] { return static_cast<UINT>(0); };
    // Shows that the refused attempt left no lock or marker behind on this thread.
    CHECK_EQ(installProduct(table.get(), "C:\\p.msi", nullptr), 0);
}

// ---- User-interface level and flag names

TEST(ui_level_rows)
{
    struct Row { jint level; jint flags; jshort version; int expected; };
    // The level is mapped first and the flags are then added. Level 5 is none (2), so with 0x20 it
    // becomes 0x22 under version 2 but stays 2 under version 1. Level 6 is basic with progress
    // only, 3 | 0x40 = 0x43. Levels outside 1 to 6 become the default. Versions 0 and -1 count as
    // older than 2.
    const Row rows[] = {
        {1, 0, 2, INSTALLUILEVEL_FULL}, {2, 0, 2, INSTALLUILEVEL_REDUCED}, {3, 0, 2, INSTALLUILEVEL_BASIC},
        {4, 0, 2, INSTALLUILEVEL_DEFAULT}, {5, 0, 2, INSTALLUILEVEL_NONE}, {6, 0, 2, 0x43},
        {0, 0, 2, INSTALLUILEVEL_DEFAULT}, {7, 0, 2, INSTALLUILEVEL_DEFAULT}, {-1, 0, 2, INSTALLUILEVEL_DEFAULT},
        // Flags before version 2: HIDECANCEL and SOURCERESONLY go, the others stay.
        {5, 0x20, 1, 0x02}, {5, 0x20, 2, 0x22}, {5, 0x120, 1, 0x02}, {5, 0x100, 3, 0x102},
        {1, 0x80, 1, 0x85}, {5, 0x60, 0, 0x42}, {3, 0x20, -1, 0x03},
    };
    StandInTable table;
    for (const Row& row : rows) {
        SCOPED_INFO("level " + std::to_string(row.level) + " flags " + std::to_string(row.flags) + " version " +
                    std::to_string(row.version));
        g_levels.clear();
        setVersionMajor(row.version);
        jint previous = call("setUILevelNative", "(III)I", {tjvm::I(table.get()), tjvm::I(row.level), tjvm::I(row.flags)}).i;
        CHECK_EQ(previous, 0x17);
        // Exactly one entry: the level was set once, and with no window.
        CHECK(g_levels == std::vector<int>({row.expected}));
        CHECK_EQ(versionMajorCalls(), 1);
    }
}

TEST(ui_level_without_or_with_a_failing_getVersionMajor)
{
    StandInTable table;
    {
        SCOPED_INFO("a class without getVersionMajor: the message, the level as it is");
        jclass cls = tjvm::ClassDef("com/corvane/test/AgentWithoutVersion").define();
        REQUIRE(cls != nullptr);
        jobject old = tjvm::allocObject("com/corvane/test/AgentWithoutVersion");
        g_levels.clear();
        jint previous = 0;
        std::string out = tst::captureStdout([&] {
            // Without a version the flags are not filtered: level 5 with 0x20 gives 2 | 0x20 =
            // 0x22. The failed method lookup must leave no exception behind.
            previous = callWith(old, "setUILevelNative", "(III)I", {tjvm::I(table.get()), tjvm::I(5), tjvm::I(0x20)}).i;
        });
        CHECK_EQ(out, std::string("couldn't get the MSI major version\n"));
        CHECK_EQ(previous, 0x17);
        CHECK(g_levels == std::vector<int>({0x22}));
        CHECK_EQ(thrown(), std::string("<none>"));
    }
    {
        SCOPED_INFO("getVersionMajor throws: the level unchanged, its exception for Java");
        // The second argument makes getVersionMajor throw. The agent then returns 0 without
        // calling the installer, so g_levels stays empty.
        setVersionMajor(2, true);
        g_levels.clear();
        std::string out = tst::captureStdout([&] {
            CHECK_EQ(call("setUILevelNative", "(III)I", {tjvm::I(table.get()), tjvm::I(1), tjvm::I(0)}).i, 0);
        });
        CHECK_EQ(thrown(), std::string("java/lang/IllegalStateException: no version"));
        CHECK(g_levels.empty());
        CHECK_EQ(out, std::string());
        // The version is shared by the cases, so the throwing one is replaced before the next case
        // runs.
        setVersionMajor(3);
    }
}

TEST(flag_names_are_matched_exactly)
{
    struct Row { const char* name; jint value; };
    // A name that is not known gives 0, the same value as INSTALLUILEVEL_NOCHANGE. The last rows
    // try near misses: lower case, a trailing space, a bare prefix, an extra letter and a missing
    // prefix.
    const Row rows[] = {
        {"INSTALLUILEVEL_NOCHANGE", 0}, {"INSTALLUILEVEL_DEFAULT", 1}, {"INSTALLUILEVEL_NONE", 2},
        {"INSTALLUILEVEL_BASIC", 3}, {"INSTALLUILEVEL_REDUCED", 4}, {"INSTALLUILEVEL_FULL", 5},
        {"INSTALLUILEVEL_ENDDIALOG", 0x80}, {"INSTALLUILEVEL_PROGRESSONLY", 0x40},
        {"INSTALLUILEVEL_HIDECANCEL", 32}, {"INSTALLUILEVEL_SOURCERESONLY", 0x100},
        {"installuilevel_hidecancel", 0}, {"INSTALLUILEVEL_HIDECANCEL ", 0}, {"INSTALLUILEVEL_", 0},
        {"INSTALLUILEVEL_FULLX", 0}, {"", 0}, {"FULL", 0},
    };
    for (const Row& row : rows) {
        SCOPED_INFO(row.name);
        CHECK_EQ(call("resolveInternalUIFlagNative", "(Ljava/lang/String;)I", {row.name}).i, row.value);
    }
}

// ---- The installing calls' arguments

TEST(installing_calls_get_javas_arguments)
{
    StandInTable table;
    jint t = table.get();
    const char* configure = "(ILjava/lang/String;IILjava/lang/String;)I";
    CHECK_EQ(call("configureProductEx", configure, {tjvm::I(t), kCode, tjvm::I(3), tjvm::I(5), "ADDLOCAL=ALL"}).i, 0);
    CHECK_EQ(call("configureProductEx", configure, {tjvm::I(t), kCode, tjvm::I(0), tjvm::I(2), nullptr}).i, 0);
    // The removal never restarts the machine by itself.
    CHECK_EQ(call("uninstallProduct", "(ILjava/lang/String;)I", {tjvm::I(t), kCode}).i, 0);
    CHECK_EQ(installProduct(t, "C:\\p.msi", nullptr), 0);
    const std::string code = std::string("\"") + kCode + "\"";
    const std::vector<std::string> expected = {
        "configure " + code + " 3 5 \"ADDLOCAL=ALL\"",
        "configure " + code + " 0 2 null",
        "configure " + code + " 0 2 \"REBOOT=ReallySuppress\"",
        "install \"C:\\p.msi\" null",
    };
    CHECK_EQ(g_calls.size(), expected.size());
    // Bounded by both lists, so that a missing or extra call is reported by the size check above
    // instead of being read past the end.
    for (size_t i = 0; i < g_calls.size() && i < expected.size(); ++i) CHECK_EQ(g_calls[i], expected[i]);
}

TEST(patch_install_types)
{
    struct Row { jint code; const char* admin; const char* expected; };
    // Code 2 alone selects install type 1 and passes the administrative package on. With the other
    // codes, negative and too large ones included, the type is 0 and the package null even though
    // Java gave a path.
    const Row rows[] = {
        {0, "C:\\admin\\p.msi", "patch \"C:\\p.msp\" null 0 \"A=1\""},
        {1, "C:\\admin\\p.msi", "patch \"C:\\p.msp\" null 0 \"A=1\""},
        {2, "C:\\admin\\p.msi", "patch \"C:\\p.msp\" \"C:\\admin\\p.msi\" 1 \"A=1\""},
        {2, nullptr, "patch \"C:\\p.msp\" null 1 \"A=1\""},
        {3, "C:\\admin\\p.msi", "patch \"C:\\p.msp\" null 0 \"A=1\""},
        {-1, "C:\\admin\\p.msi", "patch \"C:\\p.msp\" null 0 \"A=1\""},
    };
    StandInTable table;
    for (const Row& row : rows) {
        SCOPED_INFO("install type code " + std::to_string(row.code));
        g_calls.clear();
        CHECK_EQ(call("applyPatch", "(ILjava/lang/String;Ljava/lang/String;Ljava/lang/String;I)I",
                      {tjvm::I(table.get()), "C:\\p.msp", row.admin, "A=1", tjvm::I(row.code)}).i, 0);
        REQUIRE_EQ(g_calls.size(), 1u);
        CHECK_EQ(g_calls[0], std::string(row.expected));
    }
    // An administrative path is converted only for code 2: one that cannot be, elsewhere, is no matter.
    UnconvertibleText marked;
    g_calls.clear();
    CHECK_EQ(call("applyPatch", "(ILjava/lang/String;Ljava/lang/String;Ljava/lang/String;I)I",
                  {tjvm::I(table.get()), "C:\\p.msp", kUnconvertible, nullptr, tjvm::I(0)}).i, 0);
    // The result 0 together with one recorded call shows that the patch was applied and not turned
    // down over the path.
    CHECK_EQ(g_calls.size(), 1u);
}

TEST(repair_modes)
{
    struct Row { jint mode; jint used; };
    // Negative modes are replaced by 914, whatever their size: -914 does not become 914 by a
    // change of sign, as -1 gives the same. From 0 up the mode goes through unchanged, 0 included;
    // 0x392 is 914 in hexadecimal.
    const Row rows[] = {{-1, 914}, {-914, 914}, {0, 0}, {0x392, 0x392}, {7, 7}, {0x7FFFFFFF, 0x7FFFFFFF}};
    StandInTable table;
    for (const Row& row : rows) {
        SCOPED_INFO("mode " + std::to_string(row.mode));
        g_calls.clear();
        g_levels.clear();
        std::string out = tst::captureStdout([&] {
            CHECK_EQ(call("repair", "(ILjava/lang/String;I)I", {tjvm::I(table.get()), kCode, tjvm::I(row.mode)}).i, 0);
        });
        CHECK_EQ(out, "repair mode: " + std::to_string(row.used) + "\n");
        REQUIRE_EQ(g_calls.size(), 1u);
        CHECK_EQ(g_calls[0], std::string("reinstall \"") + kCode + "\" " + std::to_string(static_cast<DWORD>(row.used)));
        // The internal user interface is left at none.
        CHECK(g_levels == std::vector<int>({INSTALLUILEVEL_NONE}));
    }
}

// ---- Products and patches

namespace {

// Takes the place of Sleep in the agent, so the retries of a busy installer cost the test no time.
void WINAPI noSleep(DWORD) {}

std::vector<std::string> g_products;
std::vector<UINT> g_enumAnswers;   // before the list: answers given first, in turn
std::vector<DWORD> g_enumIndexes;
// Records the index, hands out the scripted answers while there are some, and then serves the
// list. A scripted answer uses up a call but not a product, which lets a test see whether the
// caller repeats the index or moves on.
UINT WINAPI fakeEnumProducts(DWORD index, LPSTR buffer)
{
    g_enumIndexes.push_back(index);
    if (!g_enumAnswers.empty()) {
        UINT a = g_enumAnswers.front();
        g_enumAnswers.erase(g_enumAnswers.begin());
        return a;
    }
    if (index >= g_products.size()) return ERROR_NO_MORE_ITEMS;
    // A product code has 38 characters with its braces; the count of 39 includes the terminating
    // null.
    lstrcpynA(buffer, g_products[index].c_str(), 39);
    return ERROR_SUCCESS;
}

struct PatchScript {
    UINT first;              // what the call with the 256-character buffer answers
    DWORD reported;          // the size reported with ERROR_MORE_DATA
    UINT second;             // what the call with the larger buffer answers
};
PatchScript g_patch;
std::vector<std::string> g_patchCalls;
UINT WINAPI fakeEnumPatches(LPCSTR product, DWORD index, LPSTR patch, LPSTR transforms, DWORD* size)
{
    // Notes the size as it came in, before the answer may overwrite it.
    g_patchCalls.push_back(std::string(product) + " " + std::to_string(index) + " " + std::to_string(*size));
    // The first call is told by the length of the log, so the log has to be cleared before each
    // row.
    bool first = g_patchCalls.size() == 1;
    UINT answer = first ? g_patch.first : g_patch.second;
    if (answer == ERROR_MORE_DATA) {
        *size = g_patch.reported;
        return answer;
    }
    if (answer == ERROR_SUCCESS) {
        lstrcpyA(patch, "{C0A7E5E1-5E55-4A11-9B00-0000000000D1}");
        // Fills the buffer to its last byte: size - 1 letters and the terminating null. A caller
        // that announces more room than it has would be overrun.
        std::string list(*size - 1, 't');
        lstrcpynA(transforms, list.c_str(), static_cast<int>(*size));
    }
    return answer;
}

} // namespace

TEST(products_are_found_in_any_case)
{
    Table table;
    REQUIRE(table);
    table.set(kEnumProducts, fakeEnumProducts);
    // Hooks the import of the agent alone; Sleep in the test program stays as it is.
    tst::ImportHook sleep(agent(), "kernel32.dll", "Sleep", reinterpret_cast<void*>(noSleep));
    g_products = {"{11111111-1111-1111-1111-111111111111}", "{C0A7E5E1-5E55-4A11-9B00-0000000000C1}"};
    struct Row { const char* code; std::vector<UINT> busy; bool found; std::vector<DWORD> indexes; };
    // The wanted code is at index 1, so a search that succeeds asks for 0 and 1 and stops. One
    // that fails goes on to 2, where the list ends. Two busy answers (1618) come first at index 0,
    // which gives 0, 0, 0, 1. Any other error ends the search at once. The code without its
    // closing brace must not match as a prefix.
    const Row rows[] = {
        {"{c0a7e5e1-5e55-4a11-9b00-0000000000c1}", {}, true, {0, 1}},
        {kCode, {}, true, {0, 1}},
        {"{C0A7E5E1-5E55-4A11-9B00-0000000000C2}", {}, false, {0, 1, 2}},
        {"{C0A7E5E1-5E55-4A11-9B00-0000000000C1", {}, false, {0, 1, 2}},
        // A busy installer: the same index again.
        {kCode, {1618, 1618}, true, {0, 0, 0, 1}},
        {kCode, {ERROR_BAD_CONFIGURATION}, false, {0}},
    };
    for (const Row& row : rows) {
        SCOPED_INFO(row.code);
        g_enumAnswers = row.busy;
        g_enumIndexes.clear();
        CHECK_EQ(call("isProductInstalled", "(ILjava/lang/String;)Z", {tjvm::I(table.get()), row.code}).z == JNI_TRUE, row.found);
        CHECK(g_enumIndexes == row.indexes);
    }
}

TEST(patches_and_long_transform_lists)
{
    Table table;
    REQUIRE(table);
    table.set(kEnumPatches, fakeEnumPatches);
    struct Row { const char* what; PatchScript script; const char* patch; std::vector<std::string> calls; };
    const std::string c = kCode;
    // Traced for the long list: the first call offers 256 characters and is told 300, which does
    // not count the terminating null, so the second offers 301. A second ERROR_MORE_DATA ends the
    // attempt with a null instead of a third call.
    const Row rows[] = {
        {"a patch", {ERROR_SUCCESS, 0, 0}, "{C0A7E5E1-5E55-4A11-9B00-0000000000D1}", {c + " 4 256"}},
        {"past the last", {ERROR_NO_MORE_ITEMS, 0, 0}, "<null>", {c + " 4 256"}},
        {"unknown product", {ERROR_UNKNOWN_PRODUCT, 0, 0}, "<null>", {c + " 4 256"}},
        // A transform list over 256 characters: read again with the reported size.
        {"a long transform list", {ERROR_MORE_DATA, 300, ERROR_SUCCESS}, "{C0A7E5E1-5E55-4A11-9B00-0000000000D1}",
         {c + " 4 256", c + " 4 301"}},
        {"longer still the second time", {ERROR_MORE_DATA, 300, ERROR_MORE_DATA}, "<null>", {c + " 4 256", c + " 4 301"}},
    };
    for (const Row& row : rows) {
        SCOPED_INFO(row.what);
        g_patch = row.script;
        g_patchCalls.clear();
        CHECK_EQ(text(call("enumPatches", "(ILjava/lang/String;I)Ljava/lang/String;", {tjvm::I(table.get()), kCode, tjvm::I(4)})),
                 std::string(row.patch));
        CHECK(g_patchCalls == row.calls);
    }
}

// ---- Source lists and the token's user

namespace {

std::vector<std::string> g_sourceCalls;
UINT WINAPI fakeAddSource(LPCSTR product, LPCSTR user, DWORD reserved, LPCSTR source)
{
    g_sourceCalls.push_back("add " + shown(product) + " " + shown(user) + " " + std::to_string(reserved) + " " + shown(source));
    return ERROR_SUCCESS;
}
UINT WINAPI fakeForceResolution(LPCSTR product, LPCSTR user, DWORD reserved)
{
    g_sourceCalls.push_back("force " + shown(product) + " " + shown(user) + " " + std::to_string(reserved));
    return ERROR_SUCCESS;
}

// The name of the process token's account, as the test finds it.
std::string processUser()
{
    HANDLE token;
    // Reads the account independently of the agent, from the process token, as the tests do not
    // impersonate anyone.
    REQUIRE(OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token));
    char buffer[512];
    DWORD size = sizeof buffer;
    REQUIRE(GetTokenInformation(token, TokenUser, buffer, size, &size));
    CloseHandle(token);
    char name[256], domain[256];
    DWORD nameSize = sizeof name, domainSize = sizeof domain;
    SID_NAME_USE use;
    // The SID lies inside buffer, so the buffer has to outlive this call, while the token could be
    // closed before it.
    REQUIRE(LookupAccountSidA(nullptr, reinterpret_cast<TOKEN_USER*>(buffer)->User.Sid, name, &nameSize, domain,
                              &domainSize, &use));
    return std::string(domain) + "\\" + name;
}

// Which call fails, and how: the n-th call (from 1) of one function answers FALSE with `error`.
struct Failure {
    // The import to make fail, spelled as in the hooks below.
    const char* function = "";
    int call = 0;
    DWORD error = 0;
};
Failure g_failure;
// Counts the calls of the function named in g_failure. It must go back to 0 for each attempt, or
// the count runs past the chosen call and nothing fails.
int g_seen = 0;
// Calls of other functions are not counted. With call 2 of GetTokenInformation chosen, the first
// goes through to the real function, the second fails, and a third would go through again.
bool failsNow(const char* function)
{
    if (std::string(g_failure.function) != function) return false;
    return ++g_seen == g_failure.call;
}
BOOL WINAPI hookOpenThreadToken(HANDLE thread, DWORD access, BOOL self, PHANDLE token)
{
    // The error is set right before returning, as the agent learns the reason through
    // GetLastError.
    if (failsNow("OpenThreadToken")) { SetLastError(g_failure.error); return FALSE; }
    return OpenThreadToken(thread, access, self, token);
}
BOOL WINAPI hookOpenProcessToken(HANDLE process, DWORD access, PHANDLE token)
{
    if (failsNow("OpenProcessToken")) { SetLastError(g_failure.error); return FALSE; }
    return OpenProcessToken(process, access, token);
}
BOOL WINAPI hookGetTokenInformation(HANDLE token, TOKEN_INFORMATION_CLASS cls, LPVOID info, DWORD size, PDWORD needed)
{
    if (failsNow("GetTokenInformation")) { SetLastError(g_failure.error); return FALSE; }
    return GetTokenInformation(token, cls, info, size, needed);
}
BOOL WINAPI hookLookupAccountSidA(LPCSTR system, PSID sid, LPSTR name, LPDWORD nameSize, LPSTR domain, LPDWORD domainSize,
                                  PSID_NAME_USE use)
{
    if (failsNow("LookupAccountSidA")) { SetLastError(g_failure.error); return FALSE; }
    return LookupAccountSidA(system, sid, name, nameSize, domain, domainSize, use);
}
HGLOBAL WINAPI hookGlobalAlloc(UINT flags, SIZE_T bytes)
{
    // The error is fixed here, which is why the rows for GlobalAlloc give 0 as theirs.
    if (failsNow("GlobalAlloc")) { SetLastError(ERROR_NOT_ENOUGH_MEMORY); return nullptr; }
    return GlobalAlloc(flags, bytes);
}
BOOL WINAPI hookGetUserNameA(LPSTR buffer, LPDWORD size)
{
    if (failsNow("GetUserNameA")) { SetLastError(g_failure.error); return FALSE; }
    return GetUserNameA(buffer, size);
}

// Replaces six imports of the agent for as long as the object lives. The hooks call the real
// functions through the test program's own imports, which are not replaced, so they do not run
// into themselves.
class TokenHooks {
public:
    TokenHooks()
        : openThread_(agent(), "advapi32.dll", "OpenThreadToken", reinterpret_cast<void*>(hookOpenThreadToken)),
          openProcess_(agent(), "advapi32.dll", "OpenProcessToken", reinterpret_cast<void*>(hookOpenProcessToken)),
          information_(agent(), "advapi32.dll", "GetTokenInformation", reinterpret_cast<void*>(hookGetTokenInformation)),
          lookup_(agent(), "advapi32.dll", "LookupAccountSidA", reinterpret_cast<void*>(hookLookupAccountSidA)),
          alloc_(agent(), "kernel32.dll", "GlobalAlloc", reinterpret_cast<void*>(hookGlobalAlloc)),
          userName_(agent(), "advapi32.dll", "GetUserNameA", reinterpret_cast<void*>(hookGetUserNameA))
    {
    }
    // A hook that did not take hold would let the real function succeed where a failure was
    // planned, so the case checks this before it starts.
    bool active() const
    {
        return openThread_.active() && openProcess_.active() && information_.active() && lookup_.active() &&
               alloc_.active() && userName_.active();
    }
private:
    tst::ImportHook openThread_, openProcess_, information_, lookup_, alloc_, userName_;
};

} // namespace

TEST(source_lists_for_the_machine_or_the_tokens_user)
{
    Table table;
    REQUIRE(table);
    table.set(kSourceListAddSource, fakeAddSource);
    table.set(kSourceListForceResolution, fakeForceResolution);
    const std::string user = processUser();
    char win9xUser[64];
    DWORD win9xSize = sizeof win9xUser;
    // The Win9x methods name the user as GetUserNameA gives it, without the domain that
    // processUser() puts in front.
    REQUIRE(GetUserNameA(win9xUser, &win9xSize));
    const std::string code = shown(kCode);
    struct Row { const char* method; bool forUser; const char* printed; std::string call; };
    const Row rows[] = {
        {"addSource", false, "", "add " + code + " null 0 \"C:\\src\\\""},
        {"addSource", true, "", "add " + code + " \"" + user + "\" 0 \"C:\\src\\\""},
        {"addSourceWin9x", false, "", "add " + code + " null 0 \"C:\\src\\\""},
        {"addSourceWin9x", true, "", "add " + code + " \"" + win9xUser + "\" 0 \"C:\\src\\\""},
        {"sourceListForceResolution", false, "", "force " + code + " null 0"},
        {"sourceListForceResolution", true, "", "force " + code + " \"" + user + "\" 0"},
        {"sourceListForceResolutionWin9x", false, "", "force " + code + " null 0"},
        {"sourceListForceResolutionWin9x", true, "", "force " + code + " \"" + win9xUser + "\" 0"},
    };
    for (const Row& row : rows) {
        SCOPED_INFO(std::string(row.method) + (row.forUser ? " for the user" : " for the machine"));
        g_sourceCalls.clear();
        // True for addSourceWin9x too: it decides between the signature with a source and the one
        // without.
        bool add = std::string(row.method).rfind("addSource", 0) == 0;
        // The arguments are put together in the order of the signature: table, product, the source
        // where there is one, and the flag last.
        std::vector<tjvm::Arg> args = {tjvm::I(table.get()), kCode};
        if (add) args.push_back("C:\\src\\");
        args.push_back(tjvm::Z(row.forUser));
        jint result = 0;
        std::string out = tst::captureStdout([&] {
            result = call(row.method, add ? "(ILjava/lang/String;Ljava/lang/String;Z)I" : "(ILjava/lang/String;Z)I", args).i;
        });
        CHECK_EQ(result, 0);
        // Only addSource names the token's user.
        std::string printed = row.forUser && std::string(row.method) == "addSource" ? "native user: " + user + "\n" : "";
        CHECK_EQ(out, printed);
        // A single call: the agent must not add the source both for the machine and for the user.
        REQUIRE_EQ(g_sourceCalls.size(), 1u);
        CHECK_EQ(g_sourceCalls[0], row.call);
    }
}

// Without a user name a per-user call fails with the step's error and never falls back on the
// machine-wide list.
TEST(no_user_name_no_source_list_call)
{
    Table table;
    REQUIRE(table);
    table.set(kSourceListAddSource, fakeAddSource);
    table.set(kSourceListForceResolution, fakeForceResolution);
    TokenHooks hooks;
    REQUIRE(hooks.active());
    struct Row { Failure failure; const char* line; jint result; };
    // OpenThreadToken fails on its own here (no impersonation: 1008), so the process token counts.
    const Row rows[] = {
        {{"OpenProcessToken", 1, ERROR_ACCESS_DENIED}, "OpenThreadToken Error 5\n", 5},
        {{"GetTokenInformation", 1, ERROR_INVALID_HANDLE}, "GetTokenInformation Error 6\n", 6},
        {{"GetTokenInformation", 2, ERROR_NOACCESS}, "GetTokenInformation Error 998\n", 998},
        {{"LookupAccountSidA", 1, ERROR_NONE_MAPPED}, "LookupAccountSid Error 1332\n", 1332},
        {{"LookupAccountSidA", 2, ERROR_TRUSTED_RELATIONSHIP_FAILURE}, "LookupAccountSid Error 1789\n", 1789},
        {{"GlobalAlloc", 1, 0}, "", ERROR_NOT_ENOUGH_MEMORY},
        {{"GlobalAlloc", 2, 0}, "", ERROR_NOT_ENOUGH_MEMORY},
        {{"GlobalAlloc", 4, 0}, "", ERROR_NOT_ENOUGH_MEMORY},
    };
    for (const Row& row : rows) {
        for (bool add : {true, false}) {
            SCOPED_INFO(std::string(row.failure.function) + " call " + std::to_string(row.failure.call) +
                        (add ? " addSource" : " sourceListForceResolution"));
            g_failure = row.failure;
            g_seen = 0;
            g_sourceCalls.clear();
            jint result = 0;
            std::string out = tst::captureStdout([&] {
                result = add ? call("addSource", "(ILjava/lang/String;Ljava/lang/String;Z)I",
                                    {tjvm::I(table.get()), kCode, "C:\\src\\", tjvm::Z(true)}).i
                             : call("sourceListForceResolution", "(ILjava/lang/String;Z)I",
                                    {tjvm::I(table.get()), kCode, tjvm::Z(true)}).i;
            });
            CHECK_EQ(result, row.result);
            // addSource prints its user line even when there is no name, with "(null)" in its
            // place; sourceListForceResolution prints the failed step at most.
            CHECK_EQ(out, std::string(row.line) + (add ? "native user: (null)\n" : ""));
            CHECK(g_sourceCalls.empty());
        }
    }
    {
        SCOPED_INFO("GetUserNameA fails");
        g_failure = {"GetUserNameA", 1, ERROR_INSUFFICIENT_BUFFER};
        g_seen = 0;
        g_sourceCalls.clear();
        CHECK_EQ(call("addSourceWin9x", "(ILjava/lang/String;Ljava/lang/String;Z)I",
                      {tjvm::I(table.get()), kCode, "C:\\src\\", tjvm::Z(true)}).i, 122);
        // The call above has already used up the count. Without this the planned failure would not
        // come round again and the second method would succeed.
        g_seen = 0;
        CHECK_EQ(call("sourceListForceResolutionWin9x", "(ILjava/lang/String;Z)I", {tjvm::I(table.get()), kCode, tjvm::Z(true)}).i,
                 122);
        CHECK(g_sourceCalls.empty());
    }
    // Later cases must not find a planned failure here.
    g_failure = Failure();
}

// ---- One operation at a time

namespace {

// An installing call that says when it is entered and waits to be let go.
struct Gate {
    // Set by the installing call once it is inside, and waited for by the test.
    Event entered{"entered"};
    Event letGo{"letgo"};
    volatile LONG inside = 0;
    // The largest number of calls seen inside at one time; 1 means that the operations did not
    // overlap.
    volatile LONG most = 0;
    std::vector<DWORD> order;
    // Guards order, which two installing threads would otherwise change together if the
    // serialisation under test failed.
    CRITICAL_SECTION cs;
    Gate() { InitializeCriticalSection(&cs); }
    ~Gate() { DeleteCriticalSection(&cs); }
    // Stands for a long-running install. It counts itself in, records its thread, reports its
    // arrival and then waits for letGo, so the test decides how long the operation holds its
    // locks. The wait is limited to 20 seconds, so a failed test cannot hang here for good.
    UINT pass()
    {
        LONG now = InterlockedIncrement(&inside);
        if (now > most) most = now;
        EnterCriticalSection(&cs);
        order.push_back(GetCurrentThreadId());
        LeaveCriticalSection(&cs);
        // Set after the thread has been recorded, so whoever waits for it finds the entry in
        // order.
        entered.set();
        letGo.wait(20000);
        InterlockedDecrement(&inside);
        return ERROR_SUCCESS;
    }
};

// Makes the named mutex unavailable, which leaves the agent with its lock inside the process.
HANDLE WINAPI failCreateMutexA(LPSECURITY_ATTRIBUTES, BOOL, LPCSTR)
{
    SetLastError(ERROR_ACCESS_DENIED);
    return nullptr;
}

void twoThreadsOneAfterTheOther()
{
    StandInTable table;
    Gate gate;
    g_during = [&] { return gate.pass(); };
    jint first = -1, second = -1;
    Thread a([&] { first = installProduct(table.get(), "C:\\a.msi", nullptr); });
    // The second thread is started after the first is known to be inside. This fixes the order
    // that is checked at the end.
    REQUIRE(gate.entered.wait(20000));
    // Cleared, so that the next signal can only come from the second operation.
    gate.entered.reset();
    Thread b([&] { second = installProduct(table.get(), "C:\\b.msi", nullptr); });
    // The second waits while the first runs.
    CHECK(!gate.entered.wait(300));
    // Set once for both: the second operation relies on it still being set when it gets inside.
    gate.letGo.set();
    CHECK(a.join(20000));
    CHECK(b.join(20000));
    CHECK_EQ(first, 0);
    CHECK_EQ(second, 0);
    CHECK_EQ(gate.most, 1);
    CHECK(gate.order == std::vector<DWORD>({a.id(), b.id()}));
    // The second operation must have found foreignHandler in place again. Had the two overlapped,
    // one could have saved the other's handler and restored that instead.
    CHECK(g_current == foreignHandler);
}

} // namespace

TEST(two_java_threads_install_one_after_the_other)
{
    twoThreadsOneAfterTheOther();
}

TEST(without_the_named_mutex_the_process_lock_still_serialises)
{
    // Without the hook in place the real mutex would do the work, and the case would prove nothing
    // about the lock inside the process.
    tst::ImportHook noMutex(agent(), "kernel32.dll", "CreateMutexA", reinterpret_cast<void*>(failCreateMutexA));
    REQUIRE(noMutex.active());
    twoThreadsOneAfterTheOther();
}

TEST(an_operation_waits_while_another_process_holds_the_mutex)
{
    // The holder either releases the mutex or ends while owning it. In the second case the waiting
    // thread gets WAIT_ABANDONED, which also makes it the owner, so the agent has to go on and
    // later release it as usual.
    for (const char* how : {"release", "abandon"}) {
        SCOPED_INFO(how);
        StandInTable table;
        Gate gate;
        // Opened in advance: here the gate just reports when the installer is reached and holds
        // nobody up.
        gate.letGo.set();
        g_during = [&] { return gate.pass(); };
        // Named events, because the holder is another process and opens them by the names on its
        // command line.
        Event held("held"), go("go");
        Program holder(quoted(tst::binPath("installer_mutex_holder.exe")) + " _CRVNMSIMUTEX " + held.name() + " " +
                       go.name() + " " + how);
        REQUIRE(holder.started());
        // The holder must own the mutex before the operation starts, or the operation could get it
        // first and the wait below would show nothing.
        REQUIRE(held.wait(20000));
        // Kept open by the test, so the mutex outlives the others' handles.
        HANDLE mutex = OpenMutexA(SYNCHRONIZE | MUTEX_MODIFY_STATE, FALSE, "_CRVNMSIMUTEX");
        REQUIRE(mutex != nullptr);
        jint result = -1;
        Thread op([&] { result = installProduct(table.get(), "C:\\p.msi", nullptr); });
        // After 300 ms the installer has still not been called, so the operation is waiting for
        // the mutex and not failing or going ahead.
        CHECK(!gate.entered.wait(300));
        go.set();
        CHECK(gate.entered.wait(20000));
        CHECK(op.join(20000));
        CHECK_EQ(result, 0);
        CHECK_EQ(holder.exitCode(20000), 0ul);
        // The operation gave the mutex back (an abandoned one too, which it owned): had its
        // thread ended owning it, this wait would find it abandoned. (Other test programs may
        // hold it for a moment meanwhile.)
        CHECK_EQ(WaitForSingleObject(mutex, 20000), static_cast<DWORD>(WAIT_OBJECT_0));
        // The successful wait above made this thread the owner; the next round, and other test
        // programs, need the mutex free.
        ReleaseMutex(mutex);
        CloseHandle(mutex);
    }
}
