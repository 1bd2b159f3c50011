// A small mutation fuzzer shared by the fuzz targets: a seeded generator, byte mutations
// (bit flips, inserts, deletes, duplicated runs, splices of corpus entries, interesting values
// and lengths around a target's buffer sizes), a seed corpus read from files, and the run loop.
//
// Settings, from the environment:
//   FUZZ_SEED        the generator's seed (default: fixed; with FUZZ_SECONDS: from the clock)
//   FUZZ_ITERATIONS  inputs to try (default: the target's count for `make test`)
//   FUZZ_SECONDS     try inputs for this long instead (`make fuzz`)
//   FUZZ_FAILURES    the folder failing inputs are saved to (default: fuzz-failures\<target>
//                    next to the test program)
//   FUZZ_REPLAY      a saved input (or a folder of them) to run instead of fuzzing
// A failing input is printed (escaped) and saved; a crash or a hang (an input that takes longer
// than the target's time limit) saves the input before the program ends.
#pragma once
#include <windows.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace fz {

using Bytes = std::string;

// xorshift64*: the same seed gives the same inputs on every machine.
class Rng {
public:
    explicit Rng(uint64_t seed) : state_(seed ? seed : 0x9E3779B97F4A7C15ull) {}
    uint32_t next()
    {
        state_ ^= state_ >> 12;
        state_ ^= state_ << 25;
        state_ ^= state_ >> 27;
        return static_cast<uint32_t>((state_ * 0x2545F4914F6CDD1Dull) >> 32);
    }
    uint32_t below(uint32_t n) { return n ? next() % n : 0; }
    bool chance(uint32_t oneIn) { return below(oneIn) == 0; }

private:
    uint64_t state_;
};

// Reads the input as a stream of numbers (a generator built on fuzz data: what is missing at
// the end reads as 0).
class Reader {
public:
    explicit Reader(const Bytes& data) : data_(data) {}
    uint8_t byte() { return pos_ < data_.size() ? static_cast<uint8_t>(data_[pos_++]) : 0; }
    uint16_t u16() { uint16_t v = byte(); return static_cast<uint16_t>(v | byte() << 8); }
    uint32_t u32() { uint32_t v = u16(); return v | static_cast<uint32_t>(u16()) << 16; }
    uint64_t u64() { uint64_t v = u32(); return v | static_cast<uint64_t>(u32()) << 32; }
    bool done() const { return pos_ >= data_.size(); }

private:
    const Bytes& data_;
    size_t pos_ = 0;
};

struct Target {
    const char* name;                     // also the corpus folder's name
    size_t maxLength = 4096;              // mutants are cut to this length
    std::vector<size_t> lengths;          // interesting lengths (buffer sizes of the target)
    std::vector<Bytes> dictionary;        // tokens the format gives meaning to
    unsigned iterations = 1000;           // for `make test`
    DWORD inputTimeoutMs = 10000;         // a hang
    // Runs one input; "" when it held, else what went wrong.
    std::function<std::string(const Bytes&)> check;
};

// Mutates `input` (1 to 4 stacked mutations); `corpus` gives splice partners.
Bytes mutate(Rng& rng, const Bytes& input, const std::vector<Bytes>& corpus, const Target& target);

// The seed corpus of a target (every file of its corpus folder); empty when there is none.
std::vector<Bytes> loadCorpus(const char* name);

// Runs the target as its settings say and reports each failing input as a failure of the
// current case. The corpus entries themselves run first.
void run(const Target& target);

// Text for a failure line: printable ASCII as is, the rest as \xNN, cut after `limit` bytes.
std::string escape(const Bytes& bytes, size_t limit = 300);

} // namespace fz
