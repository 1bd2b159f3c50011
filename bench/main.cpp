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

// Runs the registered benchmark cases and reports them as a Markdown table. main measures each
// chosen case at each of its sizes, row formats the figures, and emit both prints a line and keeps
// it for the output file. Notes are collected along the way and printed after the table, since a
// line between rows would break it. A wrong result becomes a FAILED row and the run goes on; the
// exit code tells whether anything failed.
std::string fixed(int decimals, double v)
{
    char text[64];
    std::snprintf(text, sizeof text, "%.*f", decimals, v);
    return text;
}

// Keeps about three significant digits: 123.4 gives "123", 12.34 gives "12.3" and 1.234 gives
// "1.23".
std::string ns(double v) { return fixed(v >= 100 ? 0 : v >= 10 ? 1 : 2, v); }

// Text for a table cell: its own "|" would end the cell.
std::string cell(const std::string& text)
{
    std::string out;
    for (char ch : text) out += ch == '|' ? std::string("\\|") : std::string(1, ch);
    return out;
}

// Builds the nine cells in the order of the header that main prints, so a column added to one must
// be added to the other. A goal of zero or less gets no verdict. The verdict uses the unrounded
// ratio, so 1.204 against a goal of 1.2 reads "1.20x (OVER)".
std::string row(const bench::Case& c, const bench::Figures& f)
{
    std::string ratio = fixed(2, f.ratio) + "x";
    if (c.goal() > 0) ratio += f.ratio <= c.goal() ? " (within)" : " (OVER)";
    return "| " + cell(c.name()) + " | " + cell(c.raw()) + " | " + std::to_string(f.items) + " | " + ns(f.exportNs) + " | " +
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
        // An option takes the argument after it as its value. Of several plain arguments, the last
        // one becomes the filter.
        if (!std::strcmp(argv[i], "--repetitions") && i + 1 < argc) repetitions = std::atoi(argv[++i]);
        else if (!std::strcmp(argv[i], "--out") && i + 1 < argc) out = argv[++i];
        else filter = argv[i];
    }
    // Also catches text that is no number, for which atoi returns 0.
    if (repetitions < 5) repetitions = 5;

    std::string table;
    // Flushed line by line, so the rows already done stay visible if a later case ends the
    // process.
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
    emit("The export's time is what the test JVM measures inside the native, less the test JVM's own time: inside the");
    emit("JNI functions the native called, and the metering's own cost outside those (calibrated once); that time is");
    emit("shown apart and taken out. For the array cases the COM server's own time inside Invoke is taken out of both");
    emit("sides. Ticks: the " + fixed(0, tjvm::ticksPerSecond() / 1e6) + " MHz time-stamp counter.");
    emit("");
    emit("| case | raw counterpart | items | export ns/item | raw ns/item | ratio | goal | test JVM ns/item (taken out) | JNI calls per export call |");
    emit("|---|---|---|---|---|---|---|---|---|");

    std::string notes;
    int failed = 0;
    for (bench::Case* c : bench::cases()) {
        // The filter is a case-sensitive part of the case's name; an empty one lets every timed
        // case through.
        if (c->countsOnly() || (!filter.empty() && c->name().find(filter) == std::string::npos)) continue;
        std::vector<bench::Figures> sized;
        for (long n : c->sizes()) {
            try {
                bench::Figures f = bench::measure(*c, n, repetitions);
                emit(row(*c, f));
                sized.push_back(f);
                if (!f.note.empty()) notes += "- " + c->name() + ": " + f.note + "\n";
            } catch (const bench::Wrong& w) {
                ++failed;
                // Four filled cells and five empty ones keep the row as wide as the header.
                emit("| " + cell(c->name()) + " | " + cell(c->raw()) + " | " + std::to_string(n) + " | FAILED: " + cell(w.what()) +
                     " | | | | | |");
            }
            // Asked after a failed size too. A report counts as a failure of its own, so one size
            // can add two to failed.
            std::string misuse = tjvm::endOfCaseReport();
            if (!misuse.empty()) {
                ++failed;
                notes += "- " + c->name() + ": " + misuse + "\n";
            }
        }
        // Growth needs both sizes to have succeeded, and the tests against zero protect the
        // divisions. An export cost of 200 ns per item at the small size and 300 at the large one
        // gives 1.50.
        if (sized.size() == 2 && sized[0].exportNs > 0 && sized[0].rawNs > 0)
            notes += "- " + c->name() + ": cost per " + c->item() + " at " + std::to_string(sized[1].items) + " items over " +
                     std::to_string(sized[0].items) + ": export " + fixed(2, sized[1].exportNs / sized[0].exportNs) +
                     ", raw " + fixed(2, sized[1].rawNs / sized[0].rawNs) + "\n";
    }
    emit("");
    emit("Notes (growth: the cost per item at the larger size over the smaller one, ten times apart):");
    emit("");
    // Each note ends in a newline and emit adds one, so the last is cut off.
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
