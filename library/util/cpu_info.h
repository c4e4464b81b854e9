// The process-wide record of processor features. Built once on first use from
// CPUID/XGETBV, then weakened by the NODRA_DISABLE_<FEATURE>=1 switches.
#pragma once

namespace nodra::Util {

class CPUInfo {
public:
    static const CPUInfo& getInstance();
    virtual ~CPUInfo();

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
    bool AVX512VL = false;
    bool AVX512DQ = false;
    bool AVX512BW = false;

    // Kernel levels: a level is admitted only when every instruction its code
    // uses is reported (AVX2 level: AVX2 and FMA; AVX-512 level: F, VL, DQ, BW).
    bool hasAvx512Level() const { return AVX512 && AVX512VL && AVX512DQ && AVX512BW && hasAvx2Level(); }
    bool hasAvx2Level() const { return AVX2 && FMA && AVX; }
    bool hasSse2Level() const { return SSE2; }

protected:
    CPUInfo();
};

}  // namespace nodra::Util
