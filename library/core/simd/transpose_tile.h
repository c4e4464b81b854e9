// The strip movers of the transpose tile path, one per instruction set (the
// vector ones over transpose_body.h, the portable one in transpose_nosimd.cpp).
// Each transposes a pCount x qCount block: source row q (q < qCount) starts at
// src + q * srcStep and holds pCount consecutive elements; they land in
// destination rows p (p < pCount), which start at dst + p * dstStep and receive
// qCount consecutive elements. Nothing outside those elements is read or
// written, and the 32-bit words are moved unchanged.
#pragma once

#include <cstddef>
#include <cstdint>

namespace nodra::core::simd {

namespace transpose_nosimd {
void transposeTile(uint32_t* dst, const uint32_t* src, size_t pCount, size_t qCount,
                   size_t srcStep, size_t dstStep);
}
namespace transpose_sse2 {
void transposeTile(uint32_t* dst, const uint32_t* src, size_t pCount, size_t qCount,
                   size_t srcStep, size_t dstStep);
}
namespace transpose_avx2 {
void transposeTile(uint32_t* dst, const uint32_t* src, size_t pCount, size_t qCount,
                   size_t srcStep, size_t dstStep);
}

}  // namespace nodra::core::simd
