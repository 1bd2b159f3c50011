// Pipe reads of ProcessControlWin32 (readFromHandle into a Java byte[]) against ReadFile, the
// same 64 KB asked for each time, while a thread of the benchmark writes the other end.
#include "Bench.h"
#include "Support.h"

#include <cstring>

namespace bench {
namespace {

// Compares the speed of reading a pipe through the native with plain ReadFile. Each pass has its
// own pipe and writer thread: beforePass starts them, the pass reads until the writer closes its
// end, and afterPass joins the thread and closes what remains. The writer sends one fixed pattern
// over and over, so a reader can tell from its byte count alone which byte comes next.
const char* const kProcess = "com/corvane/hvx6283e/win32/ProcessControlWin32";
// One size for four things that must agree: the pipe's buffer, each write, each read request and
// the length of the pattern.
constexpr DWORD kChunk = 65536;

class PipeRead : public Case {
public:
    std::string name() const override { return "readFromHandle(int, byte[], int, int), 64 KB asked"; }
    std::string raw() const override { return "ReadFile, 64 KB asked"; }
    std::string item() const override { return "64 KB"; }
    std::vector<long> sizes() const override { return {64, 640}; }   // 4 MB and 40 MB
    long smokeSize() const override { return 4; }
    double goal() const override { return 1.0 / 0.9; }
    std::string goalText() const override { return "<= 1.11x (>= 0.9x raw throughput)"; }

    void prepare(long n) override
    {
        chunks_ = n;
        // Neighbouring bytes differ by 7 modulo 256 (3, 10, 17 and so on), so data shifted by a
        // few bytes shows up in the check.
        for (DWORD i = 0; i < kChunk; ++i) pattern_[i] = static_cast<char>(i * 7 + 3);
        buffer_ = tjvm::env()->NewByteArray(static_cast<jsize>(kChunk));
    }
    void beforePass() override
    {
        expect(CreatePipe(&read_, &write_, nullptr, kChunk) != FALSE, "no pipe");
        writer_ = CreateThread(nullptr, 0, writeAll, this, 0, nullptr);
        expect(writer_ != nullptr, "no writer thread");
    }
    void exportPass() override
    {
        // Windows handles carry no more than 32 significant bits, so one fits a Java int even in a
        // 64-bit process.
        jint handle = static_cast<jint>(reinterpret_cast<ULONG_PTR>(read_));
        long long total = 0;
        JNIEnv* env = tjvm::env();
        for (long reads = 0;; ++reads) {
            jint got = agent().callStatic(kProcess, "readFromHandle", "(I[BII)I", tjvm::I(handle), tjvm::L(buffer_),
                                          tjvm::I(0), tjvm::I(static_cast<jint>(kChunk))).i;
            // -1 marks the end of the stream; zero or another negative number counts as an error.
            if (got == -1) break;
            expect(got > 0, "read failed: " + std::to_string(got));
            if (reads % 16 == 0) {
                jbyte first = 0;
                env->GetByteArrayRegion(buffer_, 0, 1, &first);
                // A read may return less than was asked, so the place in the pattern comes from
                // the bytes read so far: after 70000 bytes the next one is pattern_[4464].
                expect(first == pattern_[total % kChunk], "wrong bytes");
            }
            total += got;
        }
        expect(total == chunks_ * static_cast<long long>(kChunk), "wrong byte count");
    }
    void rawPass() override
    {
        long long total = 0;
        for (;;) {
            DWORD got = 0;
            // ReadFile fails once the write end is closed and the pipe is empty, which is the
            // normal way out. Other failures leave here too, and the byte count below exposes
            // them.
            if (!ReadFile(read_, bytes_, kChunk, &got, nullptr) || got == 0) break;
            total += got;
        }
        expect(total == chunks_ * static_cast<long long>(kChunk), "wrong raw byte count");
    }
    void afterPass() override
    {
        // The thread uses this object's fields, write_ among them, so it must be over before the
        // next beforePass overwrites them.
        WaitForSingleObject(writer_, INFINITE);
        CloseHandle(writer_);
        CloseHandle(read_);
    }
    void finish() override {}

private:
    // Runs on the writer thread, with the PipeRead object as its argument. WriteFile blocks while
    // the pipe is full, so the reader sets the pace.
    static DWORD WINAPI writeAll(void* p)
    {
        auto* self = static_cast<PipeRead*>(p);
        for (long i = 0; i < self->chunks_; ++i) {
            DWORD done = 0;
            if (!WriteFile(self->write_, self->pattern_, kChunk, &done, nullptr) || done != kChunk) break;
        }
        // This close is the reader's end-of-data signal, so it is also reached after a failed
        // write; without it the read loop would wait for ever.
        CloseHandle(self->write_);
        return 0;
    }
    long chunks_ = 0;
    HANDLE read_ = nullptr, write_ = nullptr, writer_ = nullptr;
    jbyteArray buffer_ = nullptr;
    char pattern_[kChunk];
    char bytes_[kChunk];
};

BENCH_CASE(60, PipeRead);

} // namespace
} // namespace bench
