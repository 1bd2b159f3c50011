// Events from other threads: new threads (attached as daemons for their events, detached as
// they end), one long-lived thread (many events, no references left behind, a failure left
// pending until its next event), removal while events run, concurrent AddRef and Release,
// and listeners of another class loader.
#include "events.h"

#include "check.h"
#include "thread.h"

#include <functional>
#include <memory>
#include <string>
#include <vector>

using namespace bt;
using namespace et;

namespace {

constexpr const char* kNoArgs = "(Ljava/lang/Object;)V";

jobject countingListener(const std::string& package, volatile LONG* calls, Action extra = nullptr,
                         const std::string& loader = "")
{
    eventClass(package, "Ev_ChangedEvent", "(Ljava/lang/Object;I)V", loader);
    return listener(package, "Listener", {{"id_1", "Ev.Changed.V", true}, {"id_2", "Ev.Broken.V", true},
                                          {"event_package", package, true}},
                    "Changed", "(L" + jniName(package) + "/Ev_ChangedEvent;)V",
                    [calls, extra](JNIEnv* env, jobject event) {
                        InterlockedIncrement(calls);
                        if (extra)
                            extra(env, event);
                    },
                    loader);
}

// Fires DISPID 1 with one VT_I4 argument through the sink.
HRESULT fireOne(IDispatch* sink, LONG value, DISPID dispid = 1)
{
    VARIANT arg = vI4(value);
    DISPPARAMS p = {&arg, nullptr, 1, 0};
    return sink->Invoke(dispid, IID_NULL, 0, DISPATCH_METHOD, &p, nullptr, nullptr, nullptr);
}

// A thread that runs jobs one after the other, for as long as it lives.
class Worker {
public:
    Worker() : thread_([this] { loop(); }) {}
    ~Worker() { run(nullptr); }
    Worker(const Worker&) = delete;
    Worker& operator=(const Worker&) = delete;
    // Runs the job on the worker and waits for it (null: the worker ends).
    void run(std::function<void()> job)
    {
        job_ = std::move(job);
        SetEvent(start_);
        WaitForSingleObject(done_, INFINITE);
    }
    DWORD id()
    {
        DWORD i = 0;
        run([&] { i = GetCurrentThreadId(); });
        return i;
    }

private:
    void loop()
    {
        for (;;) {
            WaitForSingleObject(start_, INFINITE);
            bool end = !job_;
            if (job_)
                job_();
            SetEvent(done_);
            if (end)
                return;
        }
    }
    HANDLE start_ = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    HANDLE done_ = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    std::function<void()> job_;
    tst::Thread thread_;
};

} // namespace

TEST(events_on_new_threads_attach_them_as_daemons_until_they_end)
{
    std::string package = newPackage();
    volatile LONG calls = 0;
    Source s;
    int handle = addListener(s.pointer(), kTestEventsText, countingListener(package, &calls), package.c_str());
    IDispatch* sink = s.sink();
    REQUIRE(sink != nullptr);
    journalClear();
    std::vector<DWORD> ids(3, 0);
    std::vector<HRESULT> results(3, E_FAIL);
    for (size_t i = 0; i < ids.size(); ++i) {
        tst::Thread t([&, i] {
            ids[i] = GetCurrentThreadId();
            results[i] = fireOne(sink, static_cast<LONG>(i));
        });
    }
    for (size_t i = 0; i < ids.size(); ++i) {
        SCOPED_INFO("thread " + std::to_string(i));
        CHECK_EQ(hex(results[i]), hex(S_OK));
        tjvm::AttachInfo a = tjvm::attachInfo(ids[i]);
        CHECK(a.how == tjvm::Attach::AttachCurrentThreadAsDaemon);
        CHECK(a.detached);
        CHECK(a.ended);
    }
    // The event class came through the listener's loader: FindClass on such a thread sees
    // only the system loader's classes.
    CHECK_EQ(journalText(), std::string("new Ev_ChangedEvent(\"\", 0) | Changed | new Ev_ChangedEvent(\"\", 1) | Changed | "
                                        "new Ev_ChangedEvent(\"\", 2) | Changed"));
    sink->Release();
    removeListener(handle);
}

TEST(one_thread_many_events_without_references_left_behind)
{
    std::string package = newPackage();
    volatile LONG calls = 0;
    Source s;
    int handle = addListener(s.pointer(), kTestEventsText, countingListener(package, &calls), package.c_str());
    IDispatch* sink = s.sink();
    REQUIRE(sink != nullptr);
    DWORD id = 0;
    {
        Worker w;
        id = w.id();
        HRESULT first = E_FAIL;
        int localsAfterFirst = -1, localsAfterAll = -1;
        w.run([&] {
            first = fireOne(sink, 0);
            localsAfterFirst = tjvm::localRefCount();
        });
        CHECK_EQ(hex(first), hex(S_OK));
        CHECK(tjvm::attachInfo(id).how == tjvm::Attach::AttachCurrentThreadAsDaemon);
        HRESULT all = S_OK;
        w.run([&] {
            for (int i = 1; i < 300 && SUCCEEDED(all); ++i)
                all = fireOne(sink, i);
            localsAfterAll = tjvm::localRefCount();
        });
        CHECK_EQ(hex(all), hex(S_OK));
        CHECK_EQ(calls, 300);
        CHECK_EQ(localsAfterFirst, 0);
        CHECK_EQ(localsAfterAll, 0);

        // A failing event leaves its ComException on the thread, for whoever looks there...
        HRESULT broken = S_OK;
        ComError left;
        w.run([&] {
            broken = fireOne(sink, 0, 2);
            left = takeComError();
        });
        CHECK_EQ(hex(broken), hex(E_FAIL));
        CHECK(left.thrown);
        CHECK_EQ(left.className, std::string(kComException));
        CHECK_EQ(left.message, std::string("Error in Invoke."));
        CHECK_EQ(left.source, std::string("dispEvents.cpp"));
        // ...until the thread's next event, which clears it first.
        bool pendingBefore = false, pendingAfter = true;
        w.run([&] {
            fireOne(sink, 0, 2);
            pendingBefore = tjvm::exceptionPending();
            fireOne(sink, 1);
            pendingAfter = tjvm::exceptionPending();
        });
        CHECK(pendingBefore);
        CHECK(!pendingAfter);
        CHECK(tjvm::attachInfo(id).how == tjvm::Attach::AttachCurrentThreadAsDaemon);
        CHECK(!tjvm::attachInfo(id).detached);
    }
    // The worker has ended: the library detached it (with the failure it left pending).
    tjvm::AttachInfo a = tjvm::attachInfo(id);
    CHECK(a.detached);
    CHECK(a.ended);
    sink->Release();
    removeListener(handle);
}

TEST(removal_while_events_run)
{
    std::string package = newPackage();
    volatile LONG calls = 0;
    Source s;
    int handle = addListener(s.pointer(), kTestEventsText, countingListener(package, &calls), package.c_str());
    // The racing threads fire through a sink reference of their own, as a source that still
    // holds a connection's sink does.
    IDispatch* sink = s.sink();
    REQUIRE(sink != nullptr);
    volatile LONG stop = 0, failures = 0, fired = 0;
    LONG atRemoval = 0;
    {
        std::vector<std::unique_ptr<tst::Thread>> threads;
        for (int i = 0; i < 4; ++i)
            threads.push_back(std::make_unique<tst::Thread>([&] {
                while (!stop) {
                    if (FAILED(fireOne(sink, 1)))
                        InterlockedIncrement(&failures);
                    InterlockedIncrement(&fired);
                }
            }));
        while (calls < 40)
            SwitchToThread();
        removeListener(handle);
        atRemoval = calls;
        // Events go on after the removal, and reach nobody.
        LONG firedAtRemoval = fired;
        while (fired < firedAtRemoval + 40)
            SwitchToThread();
        InterlockedExchange(&stop, 1);
    }
    // Only events already under way when it was removed reached the listener after that.
    CHECK_LE(calls - atRemoval, 4);
    CHECK_EQ(failures, 0);
    CHECK_EQ(s.sinks(), 0u);
    LONG settled = calls;
    DWORD late = 0;
    HRESULT lateResult = E_FAIL;
    {
        tst::Thread t([&] {
            late = GetCurrentThreadId();
            lateResult = fireOne(sink, 2);
        });
    }
    CHECK_EQ(hex(lateResult), hex(S_OK));
    CHECK_EQ(hex(fireOne(sink, 3)), hex(S_OK));
    CHECK_EQ(calls, settled);
    // An event after the removal attaches no thread.
    CHECK(tjvm::attachInfo(late).how == tjvm::Attach::None);
    // The last reference (ours) takes the connection and its sink.
    CHECK_EQ(sink->Release(), 0u);
}

TEST(concurrent_addref_and_release_keep_the_count)
{
    std::string package = newPackage();
    volatile LONG calls = 0;
    Source s;
    int handle = addListener(s.pointer(), kTestEventsText, countingListener(package, &calls), package.c_str());
    IDispatch* sink = s.sink();
    REQUIRE(sink != nullptr);
    // Java's reference, the connection point's and ours.
    ULONG before = sink->AddRef();
    sink->Release();
    CHECK_EQ(before, 4u);
    {
        std::vector<std::unique_ptr<tst::Thread>> threads;
        for (int i = 0; i < 4; ++i)
            threads.push_back(std::make_unique<tst::Thread>([&] {
                for (int k = 0; k < 20000; ++k) {
                    sink->AddRef();
                    sink->Release();
                }
                fireOne(sink, 1);
            }));
    }
    ULONG after = sink->AddRef();
    sink->Release();
    CHECK_EQ(after, before);
    CHECK_EQ(calls, 4);
    removeListener(handle);
    CHECK_EQ(sink->Release(), 0u);
}

TEST(listeners_of_another_class_loader_get_their_events)
{
    std::string package = newPackage();
    volatile LONG calls = 0;
    Source s;
    // Neither FindClass here nor on a thread native code attached sees the plug-in's classes.
    jobject l = countingListener(package, &calls, nullptr, "plugin");
    CHECK(tjvm::env()->FindClass((jniName(package) + "/Ev_ChangedEvent").c_str()) == nullptr);
    CHECK(tjvm::takeException());
    int handle = addListener(s.pointer(), kTestEventsText, l, package.c_str());
    IDispatch* sink = s.sink();
    REQUIRE(sink != nullptr);
    journalClear();
    CHECK_EQ(hex(fireOne(sink, 1)), hex(S_OK));
    CHECK(!takeComError().thrown);
    HRESULT onThread = E_FAIL;
    {
        tst::Thread t([&] { onThread = fireOne(sink, 2); });
    }
    CHECK_EQ(hex(onThread), hex(S_OK));
    CHECK_EQ(journalText(), std::string("new Ev_ChangedEvent(\"\", 1) | Changed | new Ev_ChangedEvent(\"\", 2) | Changed"));
    sink->Release();
    removeListener(handle);
}
