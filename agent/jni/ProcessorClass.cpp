/*
 * Reduces ready-made processor facts to a family number with a not-Intel bit, then to the class
 * code, without asking the hardware anything.
 */
#include "ProcessorClass.h"

#include <cstring>

namespace {
constexpr unsigned kNotIntel = 0x8000;
// Contains the kNotIntel bit, so a missing leaf 1 ends as -1 in processorClassCode even for an
// Intel vendor.
constexpr unsigned kNoFamily = 0xFFFF;

bool notGenuineIntel(const ProcessorFacts& f)
{
    // The vendor's 12 bytes have no terminating NUL, hence memcmp.
    return f.hasCpuid ? std::memcmp(f.vendor, "GenuineIntel", sizeof f.vendor) != 0
                      : f.divisionKeepsZeroFlag;
}
} // namespace

unsigned identifyProcessor(const ProcessorFacts& f)
{
    unsigned family;
    if (f.hasCpuid)
        family = f.maxLeaf >= 1 ? (f.leaf1Eax >> 8) & 0xF : kNoFamily;
    else
        family = f.alignmentCheckToggles ? 4 : 3;
    if (notGenuineIntel(f)) family |= kNotIntel;
    return family & 0xFFFF;
}

unsigned processorSignature(const ProcessorFacts& f)
{
    if (!f.hasCpuid) return identifyProcessor(f) << 8;
    return f.maxLeaf >= 1 ? f.leaf1Eax : 0;
}

int processorClassCode(const ProcessorFacts& f)
{
    unsigned id = identifyProcessor(f);
    if (id & kNotIntel) return -1;
    if (id == 6) {
        // Family 6 implies leaf 1 was read: 0x673 gives model 7, so code 10.
        unsigned model = (processorSignature(f) >> 4) & 0xF;
        if (model == 1) return 6;
        if (model == 7 || model == 8 || model == 10) return 10;
        return 7;
    }
    return static_cast<int>(id);   // 3, 4, 5, 15 and the families 7 to 14 as they are
}
