// The metabase connection: what opening and closing call, the mutex between threads, the COM
// initialisation of the holding thread, failed opens, a holder that ended without closing, and
// the natives without a connection of the calling thread.
#include <windows.h>

#include <string>

#include "Metabase.h"
#include "capture.h"
#include "check.h"

using namespace mb;
using tst::Event;
using tst::Thread;
using tst::apartmentProbe;

namespace {

const std::string OPENED = "CreateInstance\nOpenKey(0,null,3,20)\n";

// Another thread opens and closes a connection; true when both succeeded within `ms`.
bool otherThreadConnects(DWORD ms)
{
    bool opened = false, closed = false;
    Thread t([&] {
        opened = init();
        closed = opened && release();
    });
    return t.join(ms) && opened && closed;
}

} // namespace

TEST(open_and_close_call_the_admin_base_and_leave_nothing)
{
    const Fixture& f = freshFixture();
    REQUIRE(init());
    // The root, for reading and writing, waiting at most 20 ms for it.
    CHECK_EQ(f.journal(), OPENED);
    CHECK_EQ(f.liveObjects(), 1L);
    // The multithreaded apartment for the life of the connection.
    CHECK_EQ(apartmentProbe(), CHANGED_MODE);
    CHECK(release());
    CHECK_EQ(f.journal(), OPENED + "CloseKey(1001)\nRelease\n");
    CHECK_EQ(f.liveObjects(), 0L);
    CHECK_EQ(apartmentProbe(), S_OK);
    CHECK(!release());
}

TEST(the_same_thread_opens_twice_and_one_release_frees_the_mutex)
{
    const Fixture& f = freshFixture();
    REQUIRE(init());
    CHECK(init());
    CHECK_EQ(f.journal(), OPENED);
    CHECK(release());
    CHECK_EQ(apartmentProbe(), S_OK);
    CHECK(otherThreadConnects(10000));
    CHECK(!release());
}

TEST(a_second_thread_waits_until_the_holder_releases)
{
    freshFixture();
    REQUIRE(init());
    Event started, returned;
    bool opened = false;
    {
        Thread waiter([&] {
            started.set();
            opened = init();
            returned.set();
            if (opened) release();
        });
        REQUIRE(started.wait(10000));
        // Still waiting while this thread holds the connection.
        CHECK(!returned.wait(300));
        CHECK(release());
        CHECK(returned.wait(10000));
    }
    CHECK(opened);
}

TEST(another_thread_cannot_use_or_release_the_connection)
{
    const Fixture& f = freshFixture();
    f.plantKey(L"/LM/W3SVC");
    plant("/LM/W3SVC", 1002, DWORD_METADATA, std::string("\x07\0\0\0", 4));
    REQUIRE(init());
    bool released = true, used = true;
    std::string printed;
    Thread other([&] {
        printed = tst::captureStdout([&] {
            released = release();
            used = keyExists("/LM/W3SVC") || createKey("/LM/other") || getKey("/LM", 0) || valueExists("/LM/W3SVC", 1002) ||
                   getExactValue("/LM/W3SVC", 1002) || getValue("/LM/W3SVC", 0) || deleteValue("/LM/W3SVC", 1002) ||
                   deleteKey("/LM/W3SVC") || setValue("/LM/W3SVC", 1003, 1, 0, DWORD_METADATA, nullptr);
        });
    });
    REQUIRE(other.join(10000));
    CHECK(!released);
    CHECK(!used);
    CHECK_EQ(printed, std::string());
    CHECK_EQ(f.journal(), OPENED);
    // The holder's connection is whole.
    CHECK(keyExists("/LM/W3SVC"));
    CHECK(release());
    CHECK_EQ(f.liveObjects(), 0L);
}

TEST(a_failed_open_prints_nothing_and_leaves_nothing)
{
    struct Row { const char* method; HRESULT hr; const char* journal; };
    const Row rows[] = {
        {"CreateInstance", REGDB_E_CLASSNOTREG, "CreateInstance\n"},
        {"OpenKey", HRESULT_FROM_WIN32(ERROR_PATH_BUSY), "CreateInstance\nOpenKey(0,null,3,20)\nRelease\n"},
    };
    for (const Row& r : rows) {
        SCOPED_INFO(r.method);
        const Fixture& f = freshFixture();
        f.failCall(r.method, r.hr);
        std::string printed = tst::captureStdout([] { CHECK(!init()); });
        CHECK_EQ(printed, std::string());
        CHECK_EQ(f.journal(), std::string(r.journal));
        CHECK_EQ(f.liveObjects(), 0L);
        CHECK_EQ(apartmentProbe(), S_OK);
        CHECK(!release());
        // The mutex is free for other threads, and this one may try again.
        f.reset();
        CHECK(otherThreadConnects(10000));
        CHECK(init());
        CHECK(release());
    }
}

TEST(a_thread_in_a_single_threaded_apartment_gets_the_initialisation_line)
{
    const Fixture& f = freshFixture();
    std::string printed;
    bool opened = true;
    Thread sta([&] {
        REQUIRE_EQ(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED), S_OK);
        printed = tst::captureStdout([&] { opened = init(); });
        CoUninitialize();
    });
    REQUIRE(sta.join(10000));
    CHECK(!opened);
    CHECK_EQ(printed, std::string("ERROR: CoInitialize Failed! Error: -2147417850 (0x80010106)\n"));
    CHECK_EQ(f.journal(), std::string());
    CHECK(otherThreadConnects(10000));
}

TEST(a_holder_that_ended_without_releasing_is_replaced_by_the_next_thread)
{
    const Fixture& f = freshFixture();
    bool first = false;
    {
        // The thread ends with the connection open: the mutex is abandoned, the object stays.
        Thread holder([&] { first = init(); });
        REQUIRE(holder.join(10000));
    }
    REQUIRE(first);
    CHECK_EQ(f.liveObjects(), 1L);
    bool opened = false, closed = false;
    HRESULT afterwards = E_FAIL;
    Thread next([&] {
        opened = init();
        closed = release();
        afterwards = apartmentProbe();
    });
    REQUIRE(next.join(10000));
    CHECK(opened);
    CHECK(closed);
    // The stale root closed and its object released, then a connection of this thread's own.
    CHECK_EQ(f.journal(), OPENED + "CloseKey(1001)\nRelease\n" + OPENED + "CloseKey(1002)\nRelease\n");
    CHECK_EQ(f.liveObjects(), 0L);
    CHECK_EQ(afterwards, S_OK);
}

TEST(without_a_connection_or_a_path_nothing_is_called)
{
    const Fixture& f = freshFixture();
    f.plantKey(L"/LM/W3SVC");
    plant("/LM/W3SVC", 1002, STRING_METADATA, units(u"x") + std::string(2, '\0'));
    jobject value = tjvm::newObject("java/lang/Integer", "(I)V", tjvm::I(5));
    auto everything = [&](const char* path) {
        std::string printed = tst::captureStdout([&] {
            CHECK(!getKey(path, 0));
            CHECK(!keyExists(path));
            CHECK(!createKey(path));
            CHECK(!deleteKey(path));
            CHECK(!valueExists(path, 1002));
            CHECK(!deleteValue(path, 1002));
            CHECK(!getValue(path, 0));
            CHECK(!getExactValue(path, 1002));
            CHECK(!setValue(path, 1002, 1, 0, DWORD_METADATA, value));
        });
        CHECK_EQ(printed, std::string());
    };
    {
        SCOPED_INFO("no connection");
        everything("/LM/W3SVC");
        CHECK(!release());
        CHECK_EQ(f.journal(), std::string());
    }
    {
        SCOPED_INFO("null path");
        Connection c;
        REQUIRE(c.opened());
        everything(nullptr);
        CHECK_EQ(f.journal(), OPENED);
    }
    CHECK(f.hasKey(L"/LM/W3SVC"));
    CHECK_EQ(f.storedRecord(L"/LM/W3SVC", 1002, nullptr, nullptr, 0), 4L);
}
