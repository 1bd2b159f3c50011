// Several Java threads at once: output and error read on two threads while a third waits, and
// starts from several threads whose children must not inherit each other's pipe ends.
#include <windows.h>

#include <memory>
#include <string>
#include <vector>

#include "check.h"
#include "intercept.h"
#include "process_support.h"

using namespace pt;

namespace {

// What the console child's bulk:N writes: 256-byte chunks, even ones to output, odd ones to error.
void expectedBulk(unsigned long total, std::string* out, std::string* err)
{
    for (unsigned long done = 0; done < total; done += 256) {
        bool toErr = (done / 256) % 2 == 1;
        for (unsigned long k = 0; k < 256 && done + k < total; ++k)
            (toErr ? err : out)->push_back(static_cast<char>((done + k) * 7 + (toErr ? 1 : 0)));
    }
}

} // namespace

TEST(output_and_error_read_on_two_threads_while_a_third_waits)
{
    const unsigned long total = 16384;   // far beyond the pipes' 512 bytes: neither side may stall
    Started s = start(consoleChild("bulk:" + std::to_string(total) + " exit:5"));
    REQUIRE(s.ok());
    std::string out, err;
    jint outEnd = 0, errEnd = 0, waited = 0;
    {
        Thread outReader([&] { out = readToEnd(s.out(), &outEnd); });
        Thread errReader([&] {
            for (;;) {   // the one-byte form on this one
                jint b = readByte(s.err());
                if (b < 0) { errEnd = b; break; }
                err += static_cast<char>(b);
            }
        });
        Thread waiter([&] { waited = waitFor(s.process()); });
        CHECK(outReader.join(20000));
        CHECK(errReader.join(20000));
        CHECK(waiter.join(20000));
    }
    std::string wantOut, wantErr;
    expectedBulk(total, &wantOut, &wantErr);
    CHECK(out == wantOut);
    CHECK(err == wantErr);
    CHECK_EQ(out.size(), wantOut.size());
    CHECK_EQ(err.size(), wantErr.size());
    CHECK_EQ(outEnd, -1);
    CHECK_EQ(errEnd, -1);
    CHECK_EQ(waited, 5);
}

namespace {

HANDLE g_inRead = nullptr;
HANDLE g_javaWrote = nullptr;

// The library's ReadFile: waits, once inside, until the other Java thread has written.
BOOL WINAPI readAfterJavaWrote(HANDLE file, LPVOID buffer, DWORD bytes, LPDWORD read, LPOVERLAPPED overlapped)
{
    SetEvent(g_inRead);
    WaitForSingleObject(g_javaWrote, INFINITE);
    return ReadFile(file, buffer, bytes, read, overlapped);
}

} // namespace

// While one Java thread waits in a read into part of an array, another writes to the rest of
// it: the read fills only the bytes that came and leaves the other writes in place.
TEST(java_writes_to_the_array_while_a_read_waits_survive_the_read)
{
    Started s = start(consoleChild("out:" + hex("abc")));
    REQUIRE(s.ok());
    CHECK_EQ(waitFor(s.process()), 0);
    JNIEnv* env = tjvm::env();
    jbyteArray local = tjvm::newByteArray(std::vector<jbyte>(8, 0x55));
    auto shared = static_cast<jbyteArray>(env->NewGlobalRef(local));
    g_inRead = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    g_javaWrote = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    jint n = 0;
    {
        tst::ImportHook hook(agent(), "kernel32.dll", "ReadFile", reinterpret_cast<void*>(readAfterJavaWrote));
        REQUIRE(hook.active());
        Thread reader([&] { n = readInto(s.out(), shared, 2, 4); });
        CHECK_EQ(WaitForSingleObject(g_inRead, 20000), static_cast<DWORD>(WAIT_OBJECT_0));
        const jbyte before[2] = {1, 2}, unread = 9, after = 7;   // [2, 6) is the read's range
        env->SetByteArrayRegion(local, 0, 2, before);
        env->SetByteArrayRegion(local, 5, 1, &unread);
        env->SetByteArrayRegion(local, 7, 1, &after);
        SetEvent(g_javaWrote);
        CHECK(reader.join(20000));
    }
    CHECK_EQ(n, 3);
    CHECK(tjvm::elements<jbyte>(local) == (std::vector<jbyte>{1, 2, 'a', 'b', 'c', 9, 0x55, 7}));
    env->DeleteGlobalRef(shared);
    CloseHandle(g_inRead);
    CloseHandle(g_javaWrote);
}

namespace {

struct Worker {
    std::string token;
    Started started;
    std::string out, err;
    bool done = false;
};

// Each thread starts a child that writes its token, closes its output and error and then stays
// until `release` is set. A reader sees the end of its pipes only if no other child got a copy
// of their write ends.
void simultaneousStarts(int threads, int rounds)
{
    for (int round = 0; round < rounds; ++round) {
        Event release;
        std::vector<std::unique_ptr<Worker>> workers;
        for (int i = 0; i < threads; ++i) {
            workers.emplace_back(new Worker);
            workers.back()->token = "r" + std::to_string(round) + "t" + std::to_string(i);
        }
        HANDLE gate = CreateEventA(nullptr, TRUE, FALSE, nullptr);
        {
            std::vector<std::unique_ptr<Thread>> running;
            for (auto& w : workers) {
                Worker* worker = w.get();
                running.emplace_back(new Thread([worker, gate, &release] {
                    WaitForSingleObject(gate, INFINITE);
                    worker->started = start(consoleChild("out:" + hex(worker->token) + " err:" + hex(worker->token) +
                                                         " closeout wait:" + release.name() + ":15000"));
                    if (!worker->started.ok()) return;
                    worker->out = readToEnd(worker->started.out());
                    worker->err = readToEnd(worker->started.err());
                    worker->done = true;
                }));
            }
            SetEvent(gate);
            bool allEnded = true;
            for (auto& t : running) allEnded = t->join(10000) && allEnded;
            CHECK(allEnded);   // a reader still waiting: some other child holds its pipe
            release.set();     // lets every child end, so the threads end too
        }
        CloseHandle(gate);
        for (auto& w : workers) {
            SCOPED_INFO(w->token);
            REQUIRE(w->started.ok());
            CHECK(w->done);
            CHECK_EQ(w->out, w->token);
            CHECK_EQ(w->err, w->token);
            CHECK_EQ(waitFor(w->started.process()), 0);
        }
    }
}

} // namespace

TEST(simultaneous_starts_keep_their_pipes_apart)
{
    simultaneousStarts(6, 3);
}

TEST(simultaneous_starts_keep_their_pipes_apart_without_handle_lists)
{
    // As on Windows before Vista: only the lock keeps one start's ends out of another's child.
    tst::ProcStandIn noLists(agent(), "InitializeProcThreadAttributeList", nullptr);
    simultaneousStarts(6, 3);
    CHECK_GE(noLists.lookups(), 18);
}
