// Eight Java threads calling registry, process, file and COM bridge exports at once for a few
// seconds: each thread works on its own key, file, environment variable and object, and all
// of them also on shared ones (a parent key, a file only read, an object of the fixture
// server). Every result is checked against what a single caller gets; the test JVM reports
// any misuse (an environment used on another thread, references or pins left).
#include <windows.h>

#include <memory>
#include <string>
#include <vector>

#include "bridge.h"
#include "check.h"
#include "programs.h"
#include "regkey.h"
#include "tempdir.h"
#include "testjvm.h"
#include "thread.h"

namespace {

constexpr int kThreads = 8;
// Measured by each thread from its own start and checked between rounds, so a last round may run
// past it.
constexpr DWORD kRunMs = 3000;

const char kRegistry[] = "com/corvane/hvx6283e/win32/RegistryControlWin32";
const char kFiles[] = "com/corvane/hvx6283e/win32/FileControlWin32";
const char kProcess[] = "com/corvane/hvx6283e/win32/ProcessControlWin32";

// Never deleted, so the library object is not destroyed at exit.
tjvm::Library& agent()
{
    static tjvm::Library* lib = new tjvm::Library("hvx6283e.dll");
    return *lib;
}

// The natives take a key as a Java int, so only the low 32 bits of the handle are passed.
jint asJint(HKEY key) { return static_cast<jint>(reinterpret_cast<ULONG_PTR>(key)); }

// What one thread saw go wrong; read by the main thread after the join.
struct Worker {
    int index = 0;
    std::vector<std::string> problems;
    unsigned rounds = 0;
    // Keeps the first 20 problems only: after one failure each later round may fail the same way.
    // Nothing is reported from here; the main thread does that.
    void expect(bool held, const std::string& what)
    {
        if (!held && problems.size() < 20) problems.push_back(what);
    }
};

// Filled by the main thread before the workers start and only read by them, so it needs no lock.
struct Shared {
    jint parentKey = 0;          // HKCU\Software\CorvaneTest\<case>
    std::string folder;          // the case folder
    std::string readOnlyFile;    // read by every thread
    jlong readOnlyTime = 0;
    int probe = 0;               // a fixture object every thread calls
    HANDLE start = nullptr;
};

// One full life of a value: create the key, set, list, read back, remove, release. Each thread
// goes round four subkeys, so round 5 of thread 2 uses t2\k1 and value v5. The value is removed
// each time because the listing must show exactly one name; a leftover would turn up when the
// subkey's turn comes again, four rounds later.
void registryRound(Worker& w, const Shared& s, jobject reg)
{
    std::string path = "t" + std::to_string(w.index) + "\\k" + std::to_string(w.rounds % 4);
    jint key = agent().call(reg, "createRegistryKeyNative", "(ILjava/lang/String;II)I", tjvm::I(s.parentKey), path,
                            tjvm::I(REG_OPTION_NON_VOLATILE), tjvm::I(KEY_ALL_ACCESS)).i;
    w.expect(key != 0, "createRegistryKeyNative " + path + " gave 0");
    if (!key) return;
    std::string name = "v" + std::to_string(w.rounds);
    // The index stays below 31, so no two threads or rounds share a number: round 5 gives 157 in
    // thread 2 and 158 in thread 3. Data mixed up between threads therefore can't pass.
    jint value = static_cast<jint>(w.rounds * 31 + w.index);
    jbyteArray data = tjvm::newByteArray(std::string(reinterpret_cast<const char*>(&value), 4));
    bool set = agent().call(reg, "setRegistryValueNative", "(ILjava/lang/String;[BI)Z", tjvm::I(key), name,
                            tjvm::L(data), tjvm::I(REG_DWORD)).z != JNI_FALSE;
    w.expect(set, "setRegistryValueNative " + name + " failed");
    jobject names = agent().call(reg, "getRegistryValuesNative", "(I)[Ljava/lang/String;", tjvm::I(key)).l;
    // A null array becomes one made-up name, so the comparison fails with a readable message.
    std::vector<std::string> got = names ? tjvm::strings(names) : std::vector<std::string>{"<null>"};
    w.expect(got == std::vector<std::string>{name}, "getRegistryValuesNative of " + path + " gave " +
             std::to_string(got.size()) + " names, the first " + (got.empty() ? "" : got[0]));
    DWORD stored = 0, size = sizeof stored;
    // Going through unsigned keeps a handle with its top bit set from being sign-extended where
    // pointers have 64 bits.
    HKEY raw = reinterpret_cast<HKEY>(static_cast<ULONG_PTR>(static_cast<unsigned>(key)));
    // Read with the Windows API itself, so that a mistake the library makes both in writing and in
    // reading would still show. This must come before the key is released below.
    w.expect(RegQueryValueExA(raw, name.c_str(), nullptr, nullptr, reinterpret_cast<BYTE*>(&stored), &size) == 0 &&
             stored == static_cast<DWORD>(value), "the value written is not " + std::to_string(value));
    w.expect(agent().call(reg, "removeRegistryValueNative", "(ILjava/lang/String;)Z", tjvm::I(key), name).z != JNI_FALSE,
             "removeRegistryValueNative failed");
    w.expect(agent().call(reg, "releaseRegistryKeyNative", "(I)I", tjvm::I(key)).i == 0, "releaseRegistryKeyNative failed");
    // The shared parent, read by all: its subkeys are the threads' own (some may not exist yet).
    jobject subkeys = agent().call(reg, "getRegSubkeysNative", "(I)[Ljava/lang/String;", tjvm::I(s.parentKey)).l;
    // Other threads add subkeys while this list is made, so its length can't be predicted; only
    // the form of each name is checked. An empty list passes, a null one doesn't.
    bool plausible = subkeys != nullptr;
    if (subkeys)
        for (const std::string& k : tjvm::strings(subkeys)) plausible = plausible && k.size() >= 2 && k[0] == 't';
    w.expect(plausible, "getRegSubkeysNative of the shared key gave a name no thread made");
}

// The thread's file swaps between two names: even rounds move "t3.txt" to "t3 moved.txt", odd
// rounds move it back. This relies on the test creating "t3.txt" beforehand and on `rounds`
// growing by one each time. After a failed move, the next round looks for a name that isn't there.
void fileRound(Worker& w, const Shared& s, jobject files)
{
    std::string mine = s.folder + "\\t" + std::to_string(w.index) + ".txt";
    std::string moved = s.folder + "\\t" + std::to_string(w.index) + " moved.txt";
    bool even = w.rounds % 2 == 0;
    const std::string& from = even ? mine : moved;
    const std::string& to = even ? moved : mine;
    // File times count 100 ns steps, so each round adds one second and each thread its index:
    // round 3 of thread 2 adds 30000002. The exact comparison below needs a file system that keeps
    // the full resolution.
    jlong when = 0x01D2000022222222LL + static_cast<jlong>(w.rounds) * 10000000LL + w.index;
    w.expect(agent().call(files, "setLastModifiedNative", "(Ljava/lang/String;J)Z", from, tjvm::J(when)).z != JNI_FALSE,
             "setLastModifiedNative failed");
    w.expect(agent().call(files, "getLastModifiedNative", "(Ljava/lang/String;)J", from).j == when,
             "getLastModifiedNative is not the time set");
    // The hidden bit changes with every round, so flags left from the round before can't pass for
    // the new ones.
    jint flags = FILE_ATTRIBUTE_ARCHIVE | (even ? FILE_ATTRIBUTE_HIDDEN : 0);
    w.expect(agent().call(files, "setFlagsNative", "(Ljava/lang/String;I)Z", from, tjvm::I(flags)).z != JNI_FALSE,
             "setFlagsNative failed");
    w.expect(agent().call(files, "getFlagsNative", "(Ljava/lang/String;)I", from).i == flags, "getFlagsNative is not the flags set");
    w.expect(agent().call(files, "moveFileNative", "(Ljava/lang/String;Ljava/lang/String;I)I", from, to, tjvm::I(0)).i == 0,
             "moveFileNative failed");
    // The shared file, only read.
    w.expect(agent().call(files, "getLastModifiedNative", "(Ljava/lang/String;)J", s.readOnlyFile).j == s.readOnlyTime,
             "getLastModifiedNative of the shared file changed");
    // The path is absolute already, so it must come back unchanged.
    jobject full = agent().call(files, "getFullPathNameNative", "(Ljava/lang/String;)Ljava/lang/String;", s.readOnlyFile).l;
    w.expect(tjvm::utf8(full) == s.readOnlyFile, "getFullPathNameNative of the shared file gave " + tjvm::utf8(full));
}

// The environment belongs to the whole process, so each thread writes a name of its own while the
// others change the same block.
void processRound(Worker& w)
{
    std::string name = "CONCURRENT_T" + std::to_string(w.index);
    std::string value = "round " + std::to_string(w.rounds);
    w.expect(agent().callStatic(kProcess, "setEnvironmentVariableNative", "(Ljava/lang/String;Ljava/lang/String;)Z", name,
                                value).z != JNI_FALSE, "setEnvironmentVariableNative failed");
    jobject got = agent().callStatic(kProcess, "getEnvironmentVariableNative", "(Ljava/lang/String;)Ljava/lang/String;", name).l;
    w.expect(tjvm::utf8(got) == value, "getEnvironmentVariableNative gave " + tjvm::utf8(got));
    // One that every thread reads and none writes.
    jobject shared = agent().callStatic(kProcess, "getEnvironmentVariableNative", "(Ljava/lang/String;)Ljava/lang/String;",
                                        "CONCURRENT_SHARED").l;
    w.expect(tjvm::utf8(shared) == "read by all", "the shared variable read as " + tjvm::utf8(shared));
    // Only rounds 0, 8, 16 and so on start a process, which takes far longer than the other calls.
    if (w.rounds % 8 != 0) return;
    // Now and then a child: dllreg.exe with a DLL that is not there ends with 1.
    std::string line = "\"" + tst::binPath("dllreg.exe") + "\" none_" + std::to_string(w.index) + ".dll";
    jobject started = agent().callStatic(kProcess, "startProcessNative",
                                         "(Ljava/lang/String;[Ljava/lang/String;Ljava/lang/String;ZI)[I", line, nullptr,
                                         nullptr, tjvm::Z(false), tjvm::I(0)).l;
    std::vector<jint> handles = started ? tjvm::elements<jint>(started) : std::vector<jint>{};
    w.expect(handles.size() == 2 && handles[0] != 0 && handles[1] != 0, "startProcessNative gave no process");
    // Without a process handle the calls below would have nothing to work on.
    if (handles.size() != 2 || !handles[0]) return;
    // Element 0 is waited on first, then asked for its exit code, and closed last, because both
    // calls need the handle open.
    w.expect(agent().callStatic(kProcess, "waitProcessFinishedNative", "(I)I", tjvm::I(handles[0])).i == 1,
             "waitProcessFinishedNative is not the exit code 1");
    w.expect(agent().callStatic(kProcess, "getExitCodeNative", "(I)I", tjvm::I(handles[0])).i == 1, "getExitCodeNative is not 1");
    w.expect(agent().callStatic(kProcess, "closeHandle", "(I)Z", tjvm::I(handles[0])).z != JNI_FALSE, "closeHandle failed");
}

void comRound(Worker& w, const Shared& s, int own)
{
    // Each thread's own object and the shared one: a value made, and one sent and reported back.
    jobject made = bt::call(own, "Make", {bt::jvBstr("I4")});
    w.expect(bt::vtOf(made) == VT_I4 && tjvm::get(made, "intVal").i == 123456, "Make(I4) of the own object");
    jobject text = bt::call(s.probe, "Make", {bt::jvBstr("BSTR")});
    w.expect(bt::resultText(text) == "abc", "Make(BSTR) of the shared object gave " + bt::resultText(text));
    int n = static_cast<int>(w.rounds);
    std::string report = bt::report(s.probe, {bt::jvI4(n)});
    w.expect(report.find(std::to_string(n)) != std::string::npos, "Report of the shared object lost " + std::to_string(n));
    // Releasing must bring the count to 0, which shows that nothing else still holds the child. A
    // child left alive would also upset the live count at the end of the test.
    int child = tjvm::get(bt::call(own, "Child", {}), "intVal").i;
    w.expect(child != 0 && bt::releaseObject(child) == 0, "a child object is not released to 0");
}

// A worker's whole life. COM is initialised before the thread creates its object and uninitialised
// only after that object is released. If the object can't be made, the thread still waits for the
// start but runs no round, and the test then fails on the round count too.
void work(Worker& w, const Shared& s)
{
    JNIEnv* env = tjvm::env();
    bt::bridge().callStatic(bt::kOleEnvironment, "DoOleInitialize", "()V");
    jobject reg = env->NewGlobalRef(tjvm::allocObject(kRegistry));
    jobject files = env->NewGlobalRef(tjvm::allocObject(kFiles));
    int own = bt::createObject("VltFixture.Probe");
    w.expect(own != 0, "CreateObjectVLT gave 0");
    WaitForSingleObject(s.start, INFINITE);
    DWORD began = GetTickCount();
    // The unsigned difference stays right when the tick count wraps: from 0xFFFFFF00 to 0x100 is
    // 0x200, or 512 ms.
    while (own && GetTickCount() - began < kRunMs) {
        // The frame frees the round's local references together; without it they would pile up
        // over the whole run. The global references above are not touched by it.
        if (env->PushLocalFrame(64) != 0) break;
        registryRound(w, s, reg);
        fileRound(w, s, files);
        processRound(w);
        comRound(w, s, own);
        env->PopLocalFrame(nullptr);
        // Exceptions are looked for once per round, after all four steps, so the message does not
        // say which call threw.
        bt::ComError e = bt::takeComError();
        w.expect(!e.thrown, "a call threw " + e.className + " " + bt::hex(e.hr));
        // Counted last, so all the steps of a round see the same number.
        ++w.rounds;
    }
    if (own) w.expect(bt::releaseObject(own) == 0, "ReleaseObject of the own object is not 0");
    env->DeleteGlobalRef(reg);
    env->DeleteGlobalRef(files);
    bt::bridge().callStatic(bt::kOleEnvironment, "DoOleUninitialize", "()V");
}

} // namespace

TEST(eight_threads_at_once)
{
    tst::TestKey parent("concurrent");
    REQUIRE(parent.get() != nullptr);
    Shared s;
    s.parentKey = asJint(parent.get());
    s.folder = tst::tempFolderA() + tst::uniqueName("concurrent");
    REQUIRE(tst::freshFolder(s.folder));
    s.readOnlyFile = s.folder + "\\shared.txt";
    REQUIRE(tst::writeFile(s.readOnlyFile, "shared"));
    // These are the names fileRound expects in round 0.
    for (int i = 0; i < kThreads; ++i) REQUIRE(tst::writeFile(s.folder + "\\t" + std::to_string(i) + ".txt", "own"));
    {
        WIN32_FILE_ATTRIBUTE_DATA data;
        REQUIRE(GetFileAttributesExA(s.readOnlyFile.c_str(), GetFileExInfoStandard, &data));
        // The high half is widened before the shift, since shifting a 32-bit value by 32 is
        // undefined.
        s.readOnlyTime = static_cast<jlong>((static_cast<ULONGLONG>(data.ftLastWriteTime.dwHighDateTime) << 32) |
                                            data.ftLastWriteTime.dwLowDateTime);
    }
    // Loads the library on this thread, before the workers need it.
    agent();
    REQUIRE(SetEnvironmentVariableA("CONCURRENT_SHARED", "read by all"));
    s.probe = bt::newProbe();
    // Taken after the shared probe is made, so the count includes it. That is why live - 1 is
    // expected once the probe is released: the workers' own objects and children must all be gone
    // by then.
    LONG live = bt::fixtureLive();
    // Manual-reset and not yet signalled: a single SetEvent lets all the threads go, where an
    // auto-reset event would release just one.
    s.start = CreateEventA(nullptr, TRUE, FALSE, nullptr);

    // Sized before any thread starts, so the references the threads hold stay valid.
    std::vector<Worker> workers(kThreads);
    {
        std::vector<std::unique_ptr<tst::Thread>> threads;
        for (int i = 0; i < kThreads; ++i) {
            workers[i].index = i;
            // i is copied because the loop changes it while the thread may not have started yet.
            // The rest is captured by reference and must outlive the threads.
            threads.push_back(std::make_unique<tst::Thread>([&, i] { work(workers[i], s); }));
        }
        // Gives the workers time to finish their set-up and reach the wait. One that comes later
        // still gets through, as the event stays signalled.
        Sleep(200);
        SetEvent(s.start);
        for (auto& t : threads) CHECK(t->join(60000));
    }
    CloseHandle(s.start);
    unsigned rounds = 0;
    for (const Worker& w : workers) {
        SCOPED_INFO("thread " + std::to_string(w.index));
        // A thread that did no round has little to report, so an empty problem list alone would
        // prove nothing.
        CHECK_GT(w.rounds, 0u);
        for (const std::string& p : w.problems) tst::fail(__FILE__, __LINE__, p);
        rounds += w.rounds;
    }
    std::printf("concurrent: %d threads, %u rounds in %lu ms\n", kThreads, rounds, static_cast<unsigned long>(kRunMs));
    CHECK_EQ(bt::releaseObject(s.probe), 0);
    CHECK_EQ(bt::fixtureLive(), live - 1);
    tst::removeTree(s.folder);
    SetEnvironmentVariableA("CONCURRENT_SHARED", nullptr);
    // A null value deletes the variable, so nothing stays behind in the process for later tests.
    for (int i = 0; i < kThreads; ++i) SetEnvironmentVariableA(("CONCURRENT_T" + std::to_string(i)).c_str(), nullptr);
}
