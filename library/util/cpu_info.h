// The process-wide record of processor features. Built once on first use from
// CPUID/XGETBV, then weakened by the NODRA_DISABLE_<FEATURE>=1 switches.
#pragma once

#include <cstdint>

namespace nodra::util {

class CPUInfo {
public:
    static const CPUInfo& getInstance();
    virtual ~CPUInfo();

    // How many times getInstance() has answered in this process. Everything that
    // depends on the kernel level asks getInstance() when it decides, so a stretch of
    // code that leaves the count unchanged ran nothing chosen by level: the kernel
    // tests check with it that the cases they run at one level only select nothing.
    static uint64_t consultations();

    bool NEON = false;
    bool SVE = false;
    bool NEON_FP16 = false;
    bool SSE2 = false;
    bool AVX = false;
    bool AVX2 = false;
    bool FMA = false;
    bool F16C = false;
    bool AVX512 = false;
    bool AES = false;

    // Subsets the AVX-512 kernel level needs besides F (the record's AVX512 flag).
    // NODRA_DISABLE_AVX512 clears them together with AVX512.
    bool AVX512VL = false;
    bool AVX512DQ = false;
    bool AVX512BW = false;

    // PREFETCHW (a request of a line with the right to write). No level needs it:
    // code of a level that has it asks this flag before it runs the instruction.
    bool PRFCHW = false;

    // Kernel levels: a level is admitted only when every instruction its code
    // uses is reported (AVX2 level: AVX2 and FMA; AVX-512 level: F, VL, DQ, BW).
    bool hasAvx512Level() const { return AVX512 && AVX512VL && AVX512DQ && AVX512BW && hasAvx2Level(); }
    bool hasAvx2Level() const { return AVX2 && FMA && AVX; }
    bool hasSse2Level() const { return SSE2; }

    // The identification words the x86 flags derive from: CPUID leaf 1 ECX,
    // CPUID leaf 7 (sub-leaf 0) EBX, XCR0 (meaningful only when leaf 1 ECX bit 27,
    // OSXSAVE, is set) and CPUID leaf 0x80000001 ECX.
    struct CpuidWords {
        uint32_t leaf1Ecx = 0;
        uint32_t leaf7Ebx = 0;
        uint64_t xcr0 = 0;
        uint32_t extLeaf1Ecx = 0;
    };

protected:
    // Reads the processor, then applies the NODRA_DISABLE_* switches.
    CPUInfo();
    // Derives the flags from the given words alone: no switches are read.
    explicit CPUInfo(const CpuidWords& words);

private:
    void deriveFlags(const CpuidWords& words);
    void applySwitches();
};

}  // namespace nodra::util
