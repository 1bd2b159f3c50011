// bench.exe [--repetitions N] [--out results.md] [name filter]: every case of the table, each
// size interleaved with its raw counterpart; prints the table and writes it as Markdown.
#include "Bench.h"
#include "Support.h"

#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

std::string fixed(int decimals, double v)
{
    char text[64];
    std::snprintf(text, sizeof text, "%.*f", decimals, v);
    return text;
}

std::string ns(double v) { return fixed(v >= 100 ? 0 : v >= 10 ? 1 : 2, v); }

std::string row(const bench::Case& c, const bench::Figures& f)
{
    std::string ratio = fixed(2, f.ratio) + "x";
    if (c.goal() > 0) ratio += f.ratio <= c.goal() ? " (within)" : " (OVER)";
    return "| " + c.name() + " | " + c.raw() + " | " + std::to_string(f.items) + " | " + ns(f.exportNs) + " | " +
           ns(f.rawNs) + " | " + ratio + " | " + c.goalText() + " | " + ns(f.vmNs) + " | " + f.perCall() + " |";
}

} // namespace

int main(int argc, char** argv)
{
    // A crash must end the program, not wait for a dialog.
    SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOGPFAULTERRORBOX);
    int repetitions = 7;
    std::string out, filter;
    for (int i = 1; i < argc; ++i) {
        if (!std::strcmp(argv[i], "--repetitions") && i + 1 < argc) repetitions = std::atoi(argv[++i]);
        else if (!std::strcmp(argv[i], "--out") && i + 1 < argc) out = argv[++i];
        else filter = argv[i];
    }
    if (repetitions < 5) repetitions = 5;

    std::string table;
    auto emit = [&](const std::string& line) {
        std::printf("%s\n", line.c_str());
        std::fflush(stdout);
        table += line + "\n";
    };
    emit("# Benchmarks");
    emit("");
    emit("Each case runs interleaved with its raw counterpart (the Win32 calls a C program would make for the same");
    emit("result): a warm-up pass of each, then " + std::to_string(repetitions) +
         " pairs of passes in alternating order; figures are medians per item.");
    emit("The export's time is measured by the test JVM inside the native, less the test JVM's own time inside the");
    emit("JNI functions it called (shown apart, taken out). Where marked, the COM server's own time inside Invoke is");
    emit("taken out of both sides. Ticks: " + fixed(0, tjvm::ticksPerSecond() / 1e6) + " MHz time-stamp counter.");
    emit("");
    emit("| case | raw counterpart | items | export ns/item | raw ns/item | ratio | goal | test JVM ns/item (taken out) | JNI calls per export call |");
    emit("|---|---|---|---|---|---|---|---|---|");

    std::string notes;
    int failed = 0;
    for (bench::Case* c : bench::cases()) {
        if (c->countsOnly() || (!filter.empty() && c->name().find(filter) == std::string::npos)) continue;
        std::vector<double> perItem;
        for (long n : c->sizes()) {
            try {
                bench::Figures f = bench::measure(*c, n, repetitions);
                emit(row(*c, f));
                perItem.push_back(f.exportNs);
                if (!f.note.empty()) notes += "- " + c->name() + ": " + f.note + "\n";
            } catch (const bench::Wrong& w) {
                ++failed;
                emit("| " + c->name() + " | " + c->raw() + " | " + std::to_string(n) + " | FAILED: " + w.what() + " | | | | | |");
            }
            std::string misuse = tjvm::endOfCaseReport();
            if (!misuse.empty()) {
                ++failed;
                notes += "- " + c->name() + ": " + misuse + "\n";
            }
        }
        if (perItem.size() == 2 && perItem[0] > 0)
            notes += "- " + c->name() + ": cost per " + c->item() + " at " + std::to_string(c->sizes()[1]) + " items / at " +
                     std::to_string(c->sizes()[0]) + ": " + fixed(2, perItem[1] / perItem[0]) + "\n";
    }
    emit("");
    emit("Notes (growth: the cost per item at the larger size over the smaller one, ten times apart):");
    emit("");
    if (!notes.empty()) emit(notes.substr(0, notes.size() - 1));
    bench::unregisterServer();

    if (!out.empty()) {
        if (FILE* f = std::fopen(out.c_str(), "w")) {
            std::fputs(table.c_str(), f);
            std::fclose(f);
        } else {
            std::printf("cannot write %s\n", out.c_str());
            ++failed;
        }
    }
    return failed ? 1 : 0;
}
