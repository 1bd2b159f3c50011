/*
 * Runs a target's check over its seed corpus and then over mutants of it, or over saved inputs
 * when a replay is asked for. Control goes from run through mutate to runOne, which publishes the
 * current input in globals before it calls the check. Two observers read those globals: the
 * unhandled exception filter on a crash, and a watchdog thread on an input that takes too long.
 * Both save the input through the same routine that ordinary failures use. The globals hold one
 * input at a time, so inputs have to run one after another.
 */
#include "Fuzz.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <ctime>

#include "check.h"
#include "tempdir.h"

namespace fz {

namespace {

// Values that sit on the edges of the integer types.
const uint32_t kInteresting[] = {0, 1, 2, 0x7F, 0x80, 0xFF, 0x100, 0x7FFF, 0x8000, 0xFFFF, 0x10000,
                                 0x7FFFFFFF, 0x80000000u, 0xFFFFFFFFu, 0xFFFFFFFEu, 16, 64, 255, 256};

// The input being run, for the crash filter and the watchdog.
const Target* g_target = nullptr;
// Borrowed from the caller of runOne, not copied; it is meant to be read from outside only while
// g_running is 1.
const Bytes* g_input = nullptr;
uint32_t g_seed = 0;
unsigned g_iteration = 0;
volatile LONG g_running = 0;
// Counts the inputs begun; the watchdog times an input from when it first sees its number, so
// that it never compares its clock with a start time written by the other thread meanwhile.
volatile LONG g_inputNumber = 0;

// An unset, empty or too long value comes back as "". For a value that does not fit, the call
// returns the size it needs, which is at least sizeof value, so the second test rejects it.
std::string settingA(const char* name)
{
    char value[1024];
    DWORD n = GetEnvironmentVariableA(name, value, sizeof value);
    return n && n < sizeof value ? std::string(value, n) : std::string();
}

// Creates one folder level at a time, so the parent of FUZZ_FAILURES has to exist already. A
// folder that is there makes CreateDirectoryA fail, which is harmless. If the program's path is
// cut off at MAX_PATH, the folder becomes relative to the current directory.
std::string failureFolder(const Target& target)
{
    std::string folder = settingA("FUZZ_FAILURES");
    if (folder.empty()) {
        char exe[MAX_PATH];
        DWORD n = GetModuleFileNameA(nullptr, exe, MAX_PATH);
        std::string path(exe, n < MAX_PATH ? n : 0);
        folder = path.substr(0, path.rfind('\\') + 1) + "fuzz-failures";
    }
    CreateDirectoryA(folder.c_str(), nullptr);
    folder += std::string("\\") + target.name;
    CreateDirectoryA(folder.c_str(), nullptr);
    return folder;
}

// Saves the input and prints where; the path.
std::string saveInput(const Target& target, const Bytes& input, const char* why)
{
    // Counts over the whole process, so two saves for the same seed and input number get different
    // names: the first save, a failure on input 7 with seed 19, is failure-seed19-input7-1.bin.
    static unsigned saved = 0;
    char name[96];
    std::snprintf(name, sizeof name, "\\%s-seed%u-input%u-%u.bin", why, g_seed, g_iteration, ++saved);
    std::string path = failureFolder(target) + name;
    tst::writeFile(path, input);
    std::printf("fuzz %s: %s on input %u (seed %u), saved as %s: %s\n", target.name, why, g_iteration, g_seed,
                path.c_str(), escape(input).c_str());
    std::fflush(stdout);
    return path;
}

LONG WINAPI onCrash(EXCEPTION_POINTERS* info)
{
    // A crash outside a check has no input to blame, so nothing is saved for it.
    if (g_running && g_target && g_input) {
        char why[32];
        std::snprintf(why, sizeof why, "crash-%08lx", info->ExceptionRecord->ExceptionCode);
        saveInput(*g_target, *g_input, why);
    }
    // Lets the system's normal crash handling go on, so the process still ends as crashed.
    return EXCEPTION_CONTINUE_SEARCH;
}

DWORD WINAPI watchdog(void*)
{
    LONG seen = 0;
    DWORD since = 0;
    for (;;) {
        Sleep(100);
        // Exchanging 0 for 0 changes nothing; it is an atomic read.
        LONG number = InterlockedCompareExchange(&g_inputNumber, 0, 0);
        // The clock restarts whenever no input runs or a new one has begun. With a poll every 100
        // ms, a hang is noticed a little after the limit, never before it.
        if (!InterlockedCompareExchange(&g_running, 0, 0) || number != seen) {
            seen = number;
            since = GetTickCount();
            continue;
        }
        // The unsigned difference stays right when the tick count wraps: from 0xFFFFFFF0 to 0x10
        // is 32 ms.
        if (g_target && GetTickCount() - since > g_target->inputTimeoutMs) {
            saveInput(*g_target, *g_input, "hang");
            std::printf("0 passed, 1 failed\n");
            // TerminateProcess does not flush stdio buffers, so the line would be lost without
            // this.
            std::fflush(stdout);
            TerminateProcess(GetCurrentProcess(), 99);
        }
    }
}

// Writes the low byte first and drops what would pass the end, so the length never changes:
// 0x10000 at width 4 gives 00 00 01 00, but at the last byte only the first 00 is written.
void overwrite(Bytes& b, size_t at, uint32_t value, size_t width)
{
    for (size_t i = 0; i < width && at + i < b.size(); ++i) b[at + i] = static_cast<char>(value >> (8 * i));
}

// Applies one of ten mutations in place. Those that need an existing byte, a dictionary or lengths
// do nothing when there is none. Insert positions are drawn from size + 1 values so that appending
// is possible too.
void mutateOnce(Rng& rng, Bytes& b, const std::vector<Bytes>& corpus, const Target& target)
{
    size_t size = b.size();
    switch (rng.below(10)) {
    case 0:   // a bit
        if (size) b[rng.below(static_cast<uint32_t>(size))] ^= static_cast<char>(1u << rng.below(8));
        break;
    case 1:   // a byte
        if (size) b[rng.below(static_cast<uint32_t>(size))] = static_cast<char>(rng.next());
        break;
    case 2: {   // bytes inserted
        size_t n = 1 + rng.below(rng.chance(4) ? 64 : 4);
        Bytes add;
        for (size_t i = 0; i < n; ++i) add += static_cast<char>(rng.next());
        b.insert(rng.below(static_cast<uint32_t>(size + 1)), add);
        break;
    }
    case 3:   // a run deleted
        if (size) {
            size_t at = rng.below(static_cast<uint32_t>(size));
            // The length is at least 1 and stays inside the input: with size 10 and at 7, it is 1
            // to 3.
            b.erase(at, 1 + rng.below(static_cast<uint32_t>(std::min<size_t>(size - at, 32))));
        }
        break;
    case 4:   // a run duplicated
        if (size) {
            size_t at = rng.below(static_cast<uint32_t>(size));
            size_t n = 1 + rng.below(static_cast<uint32_t>(std::min<size_t>(size - at, 64)));
            Bytes run = b.substr(at, n);
            size_t times = 1 + rng.below(rng.chance(8) ? 64 : 3);
            Bytes repeated;
            for (size_t i = 0; i < times; ++i) repeated += run;
            b.insert(rng.below(static_cast<uint32_t>(size + 1)), repeated);
        }
        break;
    case 5:   // spliced with another corpus entry
        if (!corpus.empty()) {
            const Bytes& other = corpus[rng.below(static_cast<uint32_t>(corpus.size()))];
            size_t cut = rng.below(static_cast<uint32_t>(size + 1));
            size_t from = rng.below(static_cast<uint32_t>(other.size() + 1));
            b = b.substr(0, cut) + other.substr(from);
        }
        break;
    case 6:   // a token of the format
        if (!target.dictionary.empty()) {
            const Bytes& token = target.dictionary[rng.below(static_cast<uint32_t>(target.dictionary.size()))];
            if (size && rng.chance(2)) {
                size_t at = rng.below(static_cast<uint32_t>(size));
                // The whole token is written even when less than its length is left, so the input
                // can grow: a 3-byte token at position 4 of 5 bytes gives 7 bytes.
                b.replace(at, std::min(token.size(), size - at), token);
            } else {
                b.insert(rng.below(static_cast<uint32_t>(size + 1)), token);
            }
        }
        break;
    case 7:   // an interesting value, 1, 2 or 4 bytes wide
        if (size) {
            uint32_t value = kInteresting[rng.below(sizeof kInteresting / sizeof kInteresting[0])];
            if (!target.lengths.empty() && rng.chance(3))
                value = static_cast<uint32_t>(target.lengths[rng.below(static_cast<uint32_t>(target.lengths.size()))]);
            // Adds -1, 0 or 1 in unsigned arithmetic, so 0 can become 0xFFFFFFFF and the other way
            // round.
            if (rng.chance(4)) value += rng.below(3) - 1;
            overwrite(b, rng.below(static_cast<uint32_t>(size)), value, size_t(1) << rng.below(3));
        }
        break;
    case 8:   // a run of one byte that makes a piece as long as a buffer size, give or take one
        if (!target.lengths.empty()) {
            // Adding 0 to 2 and then taking 1 away gives the neighbours without going below zero:
            // 2046 becomes 2045, 2046 or 2047.
            size_t want = target.lengths[rng.below(static_cast<uint32_t>(target.lengths.size()))] + rng.below(3);
            if (want) --want;
            char fill = size ? b[rng.below(static_cast<uint32_t>(size))] : 'a';
            // These bytes could act as separators and split the run into short pieces.
            if (fill == '"' || fill == '\n' || fill == ' ') fill = 'a';
            b.insert(rng.below(static_cast<uint32_t>(size + 1)), Bytes(want, fill));
        }
        break;
    default:   // cut short
        if (size) b.resize(rng.below(static_cast<uint32_t>(size)));
        break;
    }
    // Cutting after each mutation keeps stacked ones from building on an oversized input.
    if (b.size() > target.maxLength) b.resize(target.maxLength);
}

// One input: run, time, and a failure reported with the input it came from.
bool runOne(const Target& target, const Bytes& input, const char* origin)
{
    g_input = &input;
    // The input and its number are set before g_running, so the watchdog sees a new number and
    // restarts its clock instead of charging this input for the previous one's time.
    InterlockedIncrement(&g_inputNumber);
    InterlockedExchange(&g_running, 1);
    std::string problem;
    try {
        problem = target.check(input);
    } catch (const tst::Abort&) {
        problem = "the check was ended by the failure above";   // e.g. a program that did not end
    }
    // Cleared before the failure is saved, so that slow file writing is not taken for a hang.
    InterlockedExchange(&g_running, 0);
    if (problem.empty()) return true;
    std::string path = saveInput(target, input, "failure");
    tst::fail(__FILE__, __LINE__, std::string(target.name) + " " + origin + ": " + problem + " (input " + path + ")");
    return false;
}

std::vector<std::string> filesIn(const std::string& pattern, const std::string& folder)
{
    std::vector<std::string> files;
    WIN32_FIND_DATAA found;
    HANDLE search = FindFirstFileA(pattern.c_str(), &found);
    if (search == INVALID_HANDLE_VALUE) return files;
    do {
        if (!(found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)) files.push_back(folder + found.cFileName);
    } while (FindNextFileA(search, &found));
    FindClose(search);
    // The order of the search depends on the file system; sorting keeps corpus indexes stable,
    // which a repeatable seed relies on.
    std::sort(files.begin(), files.end());
    return files;
}

} // namespace

Bytes mutate(Rng& rng, const Bytes& input, const std::vector<Bytes>& corpus, const Target& target)
{
    Bytes b = input;
    unsigned times = 1 + rng.below(4);
    for (unsigned i = 0; i < times; ++i) mutateOnce(rng, b, corpus, target);
    return b;
}

std::vector<Bytes> loadCorpus(const char* name)
{
    std::string folder = std::string(FUZZ_CORPUS_DIR) + "\\" + name + "\\";
    std::vector<Bytes> corpus;
    for (const std::string& file : filesIn(folder + "*", folder)) corpus.push_back(tst::readFile(file));
    return corpus;
}

// Backslashes are escaped as well, so a literal \x41 in the input cannot be confused with an
// escaped byte. The limit counts input bytes, each of which can take four characters.
std::string escape(const Bytes& bytes, size_t limit)
{
    std::string out;
    for (size_t i = 0; i < bytes.size() && i < limit; ++i) {
        unsigned char c = static_cast<unsigned char>(bytes[i]);
        if (c >= 0x20 && c < 0x7F && c != '\\') {
            out += static_cast<char>(c);
        } else {
            char hex[8];
            std::snprintf(hex, sizeof hex, "\\x%02x", c);
            out += hex;
        }
    }
    if (bytes.size() > limit) out += "... (" + std::to_string(bytes.size()) + " bytes)";
    return out;
}

void run(const Target& target)
{
    g_target = &target;
    SetUnhandledExceptionFilter(onCrash);
    // A static, so one watchdog serves every target run in the process.
    static HANDLE dog = CreateThread(nullptr, 0, watchdog, nullptr, 0, nullptr);
    (void)dog;

    std::string replay = settingA("FUZZ_REPLAY");
    if (!replay.empty()) {
        DWORD attributes = GetFileAttributesA(replay.c_str());
        std::vector<std::string> files = attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY)
            ? filesIn(replay + "\\*", replay + "\\") : std::vector<std::string>{replay};
        for (const std::string& file : files) {
            Bytes input = tst::readFile(file);
            bool held = runOne(target, input, file.c_str());
            std::printf("fuzz %s: replayed %s: %s\n", target.name, file.c_str(), held ? "held" : "FAILED");
        }
        return;
    }

    std::string seconds = settingA("FUZZ_SECONDS");
    std::string seedText = settingA("FUZZ_SEED");
    std::string iterations = settingA("FUZZ_ITERATIONS");
    DWORD limitMs = seconds.empty() ? 0 : static_cast<DWORD>(std::strtoul(seconds.c_str(), nullptr, 10) * 1000);
    g_seed = !seedText.empty() ? static_cast<uint32_t>(std::strtoul(seedText.c_str(), nullptr, 10))
             : limitMs ? static_cast<uint32_t>(std::time(nullptr) ^ GetTickCount()) : 19u;
    // An explicit count wins; with only a time limit the count is practically unbounded and the
    // clock ends the loop.
    unsigned count = !iterations.empty() ? static_cast<unsigned>(std::strtoul(iterations.c_str(), nullptr, 10))
                     : limitMs ? ~0u : target.iterations;

    std::vector<Bytes> corpus = loadCorpus(target.name);
    // The mutation loop indexes the pool without a check, so it needs at least one entry.
    if (corpus.empty()) {
        tst::fail(__FILE__, __LINE__, std::string("no seed corpus for ") + target.name);
        return;
    }
    int failures = 0;
    for (size_t i = 0; i < corpus.size(); ++i)
        if (!runOne(target, corpus[i], "seed corpus")) ++failures;

    // A pool that starts as the corpus and takes in mutants now and then, so that mutations
    // pile up over a run.
    Rng rng(g_seed);
    // The corpus itself stays unchanged as the source of splice partners.
    std::vector<Bytes> pool = corpus;
    DWORD start = GetTickCount();
    g_iteration = 0;
    // Corpus failures count towards the five as well, so a badly broken target may run no mutants.
    while (g_iteration < count && failures < 5 && (!limitMs || GetTickCount() - start < limitMs)) {
        ++g_iteration;
        Bytes input = mutate(rng, pool[rng.below(static_cast<uint32_t>(pool.size()))], corpus, target);
        if (!runOne(target, input, "mutant")) ++failures;
        // About one mutant in four is kept, whether it held or not. Once the pool has 64 entries a
        // random one is replaced, which may be an original seed.
        if (rng.chance(4)) {
            if (pool.size() < 64) pool.push_back(input);
            else pool[rng.below(static_cast<uint32_t>(pool.size()))] = input;
        }
    }
    std::printf("fuzz %s: %u inputs (and %u of the seed corpus), seed %u, %lu ms, %d failing\n", target.name,
                g_iteration, static_cast<unsigned>(corpus.size()), g_seed,
                static_cast<unsigned long>(GetTickCount() - start), failures);
    g_target = nullptr;
}

} // namespace fz
