// The bad values of the bad-input sweep, made from a row's roles (and its own cases), and one
// call of a row in a case: its baseline or one of its bad cases, judged. The leak loops and
// the concurrency sweep make their paths of the same steps.
#pragma once
#include "Sweep.h"

#include <string>
#include <vector>

namespace rel {

// One bad value for one parameter.
struct BadCase {
    Bad kind;
    int param;                 // -1: a custom case of the row
    std::string label;
    std::function<void(Case&, Args&)> apply;        // before the call
    std::function<void(Case&, Args&)> lastMinute;   // right before it
    const Custom* custom = nullptr;
};

std::vector<BadCase> badCases(const Row& row);
// The expectation of a bad case: the row's own for it, else the role's default.
Expect expectationOf(const Row& row, const BadCase& b);
bool takesStrings(const Row& row);

// One call of the row in the case: its baseline (bad null) or that bad case, with the
// expectation, the baseline's own check, the printed lines (unless made quietly) and the
// release of what a success hands over. Returns the problems; `gave`, what the call gave.
std::vector<std::string> runStep(const Row& row, Case& c, const BadCase* bad, How how = How::Judged,
                                 Result* gave = nullptr);

// A step of a family: the row of the library whose label holds `row` (exactly one), with its
// baseline when `bad` is empty, else its bad case whose label is (or else holds) `bad`.
struct Step {
    const Row* row = nullptr;
    BadCase bad;
    bool baseline = true;
    std::string label() const;
};
// The step, or a REQUIRE failure naming what matched not exactly once.
Step resolveStep(const std::string& library, const std::string& row, const std::string& bad);

} // namespace rel
