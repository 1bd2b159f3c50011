// What natives cost: the JNI functions they call, counted by name, and the time spent inside
// them and, of that, inside the VM (tjvm::jniCounts). Each thread keeps its own figures.
#include "internal.h"

#include <x86intrin.h>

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

JniCounts jniCounts()
{
    JniCounts out;
    ThreadState* ts = currentThread();
    if (!ts) return out;
    const Meters& m = ts->meters;
    out.natives = m.natives;
    out.nativeTicks = m.nativeTicks;
    out.jniTicks = m.jniTicks;
    for (auto& c : m.calls) out.calls[c.first] += c.second;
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
