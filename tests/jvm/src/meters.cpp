// What natives cost: the JNI functions they call, counted by name, and the time spent inside
// them and, of that, inside the VM (tjvm::jniCounts). Each thread keeps its own figures.
#include "internal.h"

#include <x86intrin.h>

#include <algorithm>
#include <vector>

namespace tjvm {
namespace impl {

uint64_t now() { return __rdtsc(); }

void JniMeter::attach(ThreadState* ts)
{
    if (!ts || ts->meters.nativeDepth == 0) return;
    ts_ = ts;
    outer_ = ts->meters.jniDepth++ == 0;
}

JniMeter::~JniMeter()
{
    if (!ts_) return;
    Meters& m = ts_->meters;
    --m.jniDepth;
    if (!outer_) return;   // inside another JNI function (a callback's call): the outer one's time
    ++m.calls[fn_];
    m.jniTicks += now() - start_;
}

NativeMeter::NativeMeter(ThreadState* ts) : ts_(ts), outer_(ts->meters.nativeDepth++ == 0), start_(now()) {}

NativeMeter::~NativeMeter()
{
    uint64_t end = now();
    Meters& m = ts_->meters;
    --m.nativeDepth;
    if (!outer_) return;
    ++m.natives;
    m.nativeTicks += end - start_;
}

HMODULE moduleOf(const void* code)
{
    MEMORY_BASIC_INFORMATION info;
    if (!code || VirtualQuery(code, &info, sizeof info) != sizeof info || info.Type != MEM_IMAGE) return nullptr;
    return static_cast<HMODULE>(info.AllocationBase);
}

} // namespace impl

using namespace impl;

long long JniCounts::callsTo(const char* fn) const
{
    auto it = calls.find(fn);
    return it == calls.end() ? 0 : it->second;
}

long long JniCounts::totalCalls() const
{
    long long n = 0;
    for (auto& c : calls) n += c.second;
    return n;
}

namespace {

// What the metering adds outside its windows, in ticks: the window of a native that does
// nothing, and the part of a JNI call outside its own window.
struct Overhead {
    double window = 0, perCall = 0;
    bool known = false;
};

jint JNICALL calibrationNative(JNIEnv* env, jclass, jint calls)
{
    jint sum = 0;
    for (jint i = 0; i < calls; ++i) sum += env->GetVersion();
    return sum;
}

// Medians of many short runs: an empty native, and one of `kCalls` GetVersion calls. Runs on
// the thread's own meters, which are put back afterwards.
Overhead calibrate(ThreadState* ts)
{
    constexpr int kRuns = 51, kCalls = 200;
    Meters saved = ts->meters;
    auto median = [&](jint calls) {
        std::vector<double> own;
        for (int r = 0; r < kRuns; ++r) {
            ts->meters = Meters();
            callStaticRaw(reinterpret_cast<void*>(&calibrationNative), "java/lang/Object", "(I)I", I(calls));
            own.push_back(static_cast<double>(ts->meters.nativeTicks - ts->meters.jniTicks));
        }
        std::sort(own.begin(), own.end());
        return own[own.size() / 2];
    };
    Overhead o;
    o.window = median(0);
    o.perCall = (median(kCalls) - o.window) / kCalls;
    if (o.perCall < 0) o.perCall = 0;
    o.known = true;
    ts->meters = saved;
    return o;
}

Overhead g_overhead;

} // namespace

void calibrateMeters()
{
    ThreadState* ts = javaThread();
    if (ts->meters.nativeDepth == 0) g_overhead = calibrate(ts);
}

JniCounts jniCounts()
{
    JniCounts out;
    ThreadState* ts = currentThread();
    if (!ts) return out;
    if (!g_overhead.known) calibrateMeters();
    const Overhead& overhead = g_overhead;
    const Meters& m = ts->meters;
    out.natives = m.natives;
    out.nativeTicks = m.nativeTicks;
    out.jniTicks = m.jniTicks;
    for (auto& c : m.calls) out.calls[c.first] += c.second;
    double meter = overhead.window * static_cast<double>(out.natives) + overhead.perCall * static_cast<double>(out.totalCalls());
    unsigned long long own = out.nativeTicks - out.jniTicks;
    out.meterTicks = meter < static_cast<double>(own) ? static_cast<unsigned long long>(meter) : own;
    return out;
}

void resetJniCounts()
{
    ThreadState* ts = currentThread();
    if (!ts) return;
    Meters& m = ts->meters;
    m.natives = 0;
    m.nativeTicks = m.jniTicks = 0;
    m.calls.clear();
}

unsigned long long ticks() { return now(); }

double ticksPerSecond()
{
    static const double rate = [] {
        // Against the performance counter, over a tenth of a second.
        LARGE_INTEGER f, a, b;
        QueryPerformanceFrequency(&f);
        QueryPerformanceCounter(&a);
        uint64_t t0 = now();
        do QueryPerformanceCounter(&b); while (b.QuadPart - a.QuadPart < f.QuadPart / 10);
        uint64_t t1 = now();
        return static_cast<double>(t1 - t0) * static_cast<double>(f.QuadPart) / static_cast<double>(b.QuadPart - a.QuadPart);
    }();
    return rate;
}

} // namespace tjvm
