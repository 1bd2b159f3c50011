// The processor class code of getCPU, decided from what the processor says about itself. The
// decision is kept apart from the instructions that ask the processor (Hardware.cpp), so that
// every kind of processor can be exercised with given facts.
#pragma once

struct ProcessorFacts {
    bool hasCpuid = false;               // the ID flag (EFLAGS bit 21) can be toggled
    // With CPUID:
    char vendor[12] = {};                // leaf 0: EBX, EDX, ECX
    unsigned maxLeaf = 0;                // leaf 0: EAX
    unsigned leaf1Eax = 0;               // leaf 1: EAX (stepping, model, family), when maxLeaf >= 1
    // Without CPUID:
    bool divisionKeepsZeroFlag = false;  // a 16-bit DIV left the zero flag set: not an Intel part
    bool alignmentCheckToggles = false;  // the AC flag (EFLAGS bit 18) can be toggled: a 486
};

// Low bits: the family (3, 4, CPUID's family, or 0xFFFF when CPUID has no leaf 1);
// bit 15: not a genuine Intel processor.
unsigned identifyProcessor(const ProcessorFacts& facts);
// With CPUID: leaf 1's EAX (0 without leaf 1); without: identifyProcessor() << 8.
unsigned processorSignature(const ProcessorFacts& facts);
// getCPU's result: 3, 4, 5, 6, 7, 10, 15, the family for 7 to 14, or -1 when the processor is
// not a "GenuineIntel" one or reports no family.
int processorClassCode(const ProcessorFacts& facts);
