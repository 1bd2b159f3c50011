// The benchmark framework: a case pairs an export's path with the raw Win32 calls a C program
// would make for the same result, and is measured interleaved with it. The export's own time
// is what the test JVM measures inside the native, less the time spent inside the JNI
// functions it called (the test JVM's own); the raw side is timed around its loop.
#pragma once
#include "testjvm.h"

#include <map>
#include <stdexcept>
#include <string>
#include <vector>

namespace bench {

// A wrong result of either side: the case fails. A benchmark never fails on a time.
struct Wrong : std::runtime_error {
    using std::runtime_error::runtime_error;
};
void expect(bool ok, const std::string& what);

class Case {
public:
    virtual ~Case() = default;
    virtual std::string name() const = 0;   // the export and what it does
    virtual std::string raw() const = 0;    // the raw counterpart
    virtual std::string item() const = 0;   // what one item is ("read", "element", "byte" ...)
    // One size, or two ten times apart (growth: the cost per item must not grow with it).
    virtual std::vector<long> sizes() const = 0;
    virtual long smokeSize() const = 0;     // for the call-count checks
    virtual double goal() const { return 0; }   // the ratio to stay within; 0: none
    virtual std::string goalText() const;
    // Taken out of both sides: the COM server's own time inside Invoke (where the case is
    // about what happens around the call, not in the server).
    virtual bool withoutServer() const { return false; }
    // Only in the call-count checks (variants of a timed case), not in the table.
    virtual bool countsOnly() const { return false; }
    virtual void prepare(long n) = 0;       // the fixtures for n items
    virtual void beforePass() {}            // untimed, before each pass of either side
    virtual void exportPass() = 0;          // the export over the n items, results checked
    virtual void rawPass() = 0;             // the raw calls for the same results, checked
    virtual void afterPass() {}             // untimed, after each pass
    virtual void finish() = 0;              // removes the fixtures
    // Figures of the case's own for the notes (after its measurement).
    virtual std::string note() { return ""; }
};

// The cases in the order of the table (by rank).
std::vector<Case*> cases();
struct Registration {
    Registration(int rank, Case* c);
};
#define BENCH_CAT2(a, b) a##b
#define BENCH_CAT(a, b) BENCH_CAT2(a, b)
#define BENCH_CASE(rank, made) static ::bench::Registration BENCH_CAT(bench_case_, __LINE__)(rank, new made)

// Medians over the repetitions, per item.
struct Figures {
    long items = 0;
    int repetitions = 0;
    double exportNs = 0;   // the export's own time
    double rawNs = 0;
    double vmNs = 0;       // the test JVM's time inside JNI functions, taken out of exportNs
    double ratio = 0;      // exportNs / rawNs
    long long exportCalls = 0;   // native calls in one pass
    std::map<std::string, long long> jniCalls;   // JNI function -> calls in one pass
    std::string note;
    std::string perCall() const;   // "GetObjectArrayElement 2, AllocObject 1" per native call
};

// prepare(n); a warm-up pass of each side (first-use caches, page faults); then `repetitions`
// pairs of passes, the order alternating; finish().
Figures measure(Case& c, long n, int repetitions);

// The exact JNI calls of one export pass over n items, after a warm-up pass.
tjvm::JniCounts countCalls(Case& c, long n);

// The COM server's time inside Invoke so far (0 without the server loaded).
unsigned long long serverTicks();
double nanoseconds(unsigned long long ticks);

} // namespace bench
