/*
 * Keeps the list of benchmark cases and turns their passes into figures per item. Cases register
 * themselves during static initialisation, and cases() hands them out by rank. measure() drives
 * one case through exportRun and rawRun, which return ticks with the shares of the JVM and, on
 * request, of the COM server removed. countCalls() uses the same hooks but keeps the JNI call
 * counts instead of times. Both expect prepare() to come first and call finish() even when a pass
 * throws.
 */
#include "Bench.h"

#include <windows.h>

#include <algorithm>
#include <cstdio>

#include "server/benchserver.h"
#include "win32/OptionalFunction.h"

namespace bench {

void expect(bool ok, const std::string& what)
{
    if (!ok) throw Wrong(what);
}

// Two significant digits: a goal of 1.5 gives "<= 1.5x", and a goal of 0 gives "-".
std::string Case::goalText() const
{
    if (goal() <= 0) return "-";
    char text[32];
    std::snprintf(text, sizeof text, "<= %.2gx", goal());
    return text;
}

namespace {
// A function-local static, so the list exists when a Registration in another source file runs,
// whatever the order of static initialisation.
std::vector<std::pair<int, Case*>>& registered()
{
    static std::vector<std::pair<int, Case*>> all;
    return all;
}
} // namespace

Registration::Registration(int rank, Case* c) { registered().push_back({rank, c}); }

std::vector<Case*> cases()
{
    std::vector<std::pair<int, Case*>> all = registered();
    // Stable, so cases of equal rank stay in the order they registered.
    std::stable_sort(all.begin(), all.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    std::vector<Case*> out;
    for (auto& c : all) out.push_back(c.second);
    return out;
}

unsigned long long serverTicks()
{
    // Finds the server only if it is already loaded. The count runs on from call to call, so
    // callers subtract two readings.
    HMODULE server = GetModuleHandleA("benchserver.dll");
    auto ticks = sys::procAddress<BenchServerTicksFn>(server, "BenchServerTicks");
    return ticks ? ticks() : 0;
}

double nanoseconds(unsigned long long ticks)
{
    return static_cast<double>(ticks) * 1e9 / tjvm::ticksPerSecond();
}

namespace {

// Takes a copy because it sorts. Five values give the one at index 2, four give the mean of
// indexes 1 and 2, none gives 0.
double median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    size_t n = v.size();
    return n == 0 ? 0 : n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

struct ExportRun {
    unsigned long long own = 0, vm = 0;
    tjvm::JniCounts counts;
};

ExportRun exportRun(Case& c)
{
    c.beforePass();
    tjvm::calibrateMeters();   // at the machine's speed of the moment
    unsigned long long server = serverTicks();
    tjvm::resetJniCounts();
    c.exportPass();
    ExportRun r;
    r.counts = tjvm::jniCounts();
    server = serverTicks() - server;
    c.afterPass();
    r.vm = r.counts.jniTicks + r.counts.meterTicks;
    // With 1000 native ticks, 300 in JNI and 100 of metering, own is 600; 200 server ticks would
    // leave 400. The clamp below keeps the unsigned subtraction from wrapping.
    unsigned long long own = r.counts.nativeTicks - r.counts.jniTicks - r.counts.meterTicks;
    if (c.withoutServer()) own = own > server ? own - server : 0;
    r.own = own;
    return r;
}

unsigned long long rawRun(Case& c)
{
    c.beforePass();
    unsigned long long server = serverTicks();
    unsigned long long start = tjvm::ticks();
    c.rawPass();
    unsigned long long t = tjvm::ticks() - start;
    server = serverTicks() - server;
    c.afterPass();
    if (c.withoutServer()) t = t > server ? t - server : 0;
    return t;
}

} // namespace

std::string Figures::perCall() const
{
    if (exportCalls == 0) return "-";
    std::vector<std::pair<long long, std::string>> order;
    // Negated counts sort the most frequent function first, with ties by name. A count of 2000
    // over 1000 native calls prints as 2.
    for (auto& f : jniCalls) order.push_back({-f.second, f.first});
    std::sort(order.begin(), order.end());
    std::string out;
    for (auto& o : order) {
        char n[32];
        double per = static_cast<double>(-o.first) / static_cast<double>(exportCalls);
        if (per == static_cast<double>(static_cast<long long>(per)))
            std::snprintf(n, sizeof n, "%lld", static_cast<long long>(per));
        else
            std::snprintf(n, sizeof n, "%.3g", per);
        out += (out.empty() ? "" : ", ") + o.second + " " + n;
    }
    return out.empty() ? "none" : out;
}

Figures measure(Case& c, long n, int repetitions)
{
    Figures f;
    f.items = n;
    f.repetitions = repetitions;
    c.prepare(n);
    try {
        // Results of the warm-up passes are dropped.
        exportRun(c);
        rawRun(c);
        std::vector<double> own, vm, raw;
        for (int r = 0; r < repetitions; ++r) {
            ExportRun e;
            unsigned long long w;
            // Alternating the order keeps a drift in machine speed from favouring one side.
            if (r % 2 == 0) {
                e = exportRun(c);
                w = rawRun(c);
            } else {
                w = rawRun(c);
                e = exportRun(c);
            }
            own.push_back(nanoseconds(e.own) / static_cast<double>(n));
            vm.push_back(nanoseconds(e.vm) / static_cast<double>(n));
            raw.push_back(nanoseconds(w) / static_cast<double>(n));
            f.exportCalls = e.counts.natives;
            f.jniCalls = e.counts.calls;
        }
        f.exportNs = median(own);
        f.vmNs = median(vm);
        f.rawNs = median(raw);
        f.ratio = f.rawNs > 0 ? f.exportNs / f.rawNs : 0;
        f.note = c.note();
    } catch (...) {
        c.finish();
        throw;
    }
    c.finish();
    return f;
}

tjvm::JniCounts countCalls(Case& c, long n)
{
    c.prepare(n);
    tjvm::JniCounts counts;
    try {
        c.beforePass();
        c.exportPass();
        c.afterPass();
        c.beforePass();
        // Reset after beforePass, so that its JNI calls are not counted.
        tjvm::resetJniCounts();
        c.exportPass();
        counts = tjvm::jniCounts();
        c.afterPass();
    } catch (...) {
        c.finish();
        throw;
    }
    c.finish();
    return counts;
}

} // namespace bench
