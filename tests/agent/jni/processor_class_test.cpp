// getCPU's decision, row by row of the class-code table, from given vendor strings and
// processor signatures (leaf 1's EAX: stepping bits 0-3, model 4-7, family 8-11).
#include <cstring>
#include <string>

#include "ProcessorClass.h"
#include "check.h"

namespace {

ProcessorFacts withCpuid(const char* vendor, unsigned signature, unsigned maxLeaf = 1)
{
    ProcessorFacts f;
    f.hasCpuid = true;
    std::memcpy(f.vendor, vendor, sizeof f.vendor);
    f.maxLeaf = maxLeaf;
    f.leaf1Eax = maxLeaf >= 1 ? signature : 0;
    return f;
}

ProcessorFacts withoutCpuid(bool alignmentCheckToggles, bool divisionKeepsZeroFlag)
{
    ProcessorFacts f;
    f.alignmentCheckToggles = alignmentCheckToggles;
    f.divisionKeepsZeroFlag = divisionKeepsZeroFlag;
    return f;
}

unsigned signature(unsigned family, unsigned model, unsigned stepping = 3)
{
    return (family << 8) | (model << 4) | stepping;
}

} // namespace

TEST(processors_without_cpuid)
{
    const struct { bool ac, keepsZero; int code; unsigned id; } rows[] = {
        {false, false, 3, 3},        // 386: AC cannot be toggled
        {true, false, 4, 4},         // 486 without CPUID
        {false, true, -1, 0x8003},   // the division left ZF set: not Intel
        {true, true, -1, 0x8004},
    };
    for (const auto& r : rows) {
        SCOPED_INFO("ac=" + std::to_string(r.ac) + " keepsZero=" + std::to_string(r.keepsZero));
        ProcessorFacts f = withoutCpuid(r.ac, r.keepsZero);
        CHECK_EQ(processorClassCode(f), r.code);
        CHECK_EQ(identifyProcessor(f), r.id);
        CHECK_EQ(processorSignature(f), r.id << 8);
    }
}

TEST(genuine_intel_families)
{
    const struct { unsigned family, model; int code; } rows[] = {
        {5, 2, 5}, {5, 8, 5},
        {6, 1, 6},
        {6, 7, 10}, {6, 8, 10}, {6, 10, 10},
        {15, 2, 15}, {15, 6, 15},
        {7, 0, 7}, {8, 1, 8}, {9, 0, 9}, {10, 0, 10}, {11, 1, 11}, {12, 0, 12}, {13, 0, 13}, {14, 0, 14},
        {4, 8, 4},   // a 486 with CPUID
    };
    for (const auto& r : rows) {
        SCOPED_INFO("family " + std::to_string(r.family) + " model " + std::to_string(r.model));
        ProcessorFacts f = withCpuid("GenuineIntel", signature(r.family, r.model));
        CHECK_EQ(processorClassCode(f), r.code);
        CHECK_EQ(identifyProcessor(f), r.family);
        CHECK_EQ(processorSignature(f), signature(r.family, r.model));
    }
}

TEST(family_6_every_other_model_is_7)
{
    for (unsigned model = 0; model < 16; ++model) {
        if (model == 1 || model == 7 || model == 8 || model == 10) continue;
        SCOPED_INFO("model " + std::to_string(model));
        CHECK_EQ(processorClassCode(withCpuid("GenuineIntel", signature(6, model))), 7);
    }
    // Only bits 4-7 are the model: a Core i7 signature (extended model 9, model 14) is a 7,
    // and extended model bits never make a 10 out of model 14.
    CHECK_EQ(processorClassCode(withCpuid("GenuineIntel", 0x000906EA)), 7);
    CHECK_EQ(processorClassCode(withCpuid("GenuineIntel", 0x00010676)), 10);
}

TEST(any_other_vendor_gives_minus_1)
{
    const char* vendors[] = {"AuthenticAMD", "CyrixInstead", "CentaurHauls", "GenuineTMx86", "            "};
    for (const char* v : vendors)
        for (unsigned family : {4u, 5u, 6u, 15u}) {
            SCOPED_INFO(std::string(v) + " family " + std::to_string(family));
            CHECK_EQ(processorClassCode(withCpuid(v, signature(family, 8))), -1);
            CHECK_EQ(identifyProcessor(withCpuid(v, signature(family, 8))), 0x8000u | family);
        }
    // One byte different anywhere in the twelve.
    for (int i = 0; i < 12; ++i) {
        char vendor[13] = "GenuineIntel";
        vendor[i] ^= 0x20;
        SCOPED_INFO(vendor);
        CHECK_EQ(processorClassCode(withCpuid(vendor, signature(6, 8))), -1);
    }
}

TEST(cpuid_without_leaf_1_gives_minus_1)
{
    ProcessorFacts f = withCpuid("GenuineIntel", 0, 0);
    CHECK_EQ(identifyProcessor(f), 0xFFFFu);
    CHECK_EQ(processorClassCode(f), -1);
    CHECK_EQ(processorSignature(f), 0u);
}
