#include "core/simd/kernel_family.h"

namespace nodra::core::simd {

const char* isaLevelName(IsaLevel level) {
    switch (level) {
        case IsaLevel::AVX512: return "AVX512";
        case IsaLevel::AVX2: return "AVX2";
        case IsaLevel::FMA: return "FMA";
        case IsaLevel::SSE2: return "SSE2";
        case IsaLevel::NOSIMD: return "NOSIMD";
    }
    return "unknown";
}

bool isLevelAdmitted(IsaLevel level, const util::CPUInfo& info) {
    switch (level) {
        case IsaLevel::AVX512: return info.hasAvx512Level();
        // The FMA level's code is built with the same flags as the AVX2 level.
        case IsaLevel::AVX2:
        case IsaLevel::FMA: return info.hasAvx2Level();
        case IsaLevel::SSE2: return info.hasSse2Level();
        case IsaLevel::NOSIMD: return true;
    }
    return false;
}

}  // namespace nodra::core::simd
