// The compact planes of the im2col convolution's pointwise form (1x1 kernels of one
// group on AVX2): the pixels the outputs read as dense planes of the output's
// grid, which the pointwise convolution then multiplies.
#pragma once

#include "core/simd/conv_im2col_columns_body.h"

namespace nodra::core::simd {
namespace {

// The compact planes of a 1x1 kernel (p.compact): planes [begin, end), each
// the whole output grid of one input channel of one image, gathered row after row
// as the column matrix's rows are.
template <typename Ops>
void im2colCompactJob2D(const Im2Col2DJob& p, int32_t begin, int32_t end) {
    const int64_t plane = p.hout * p.wout;
    const Im2ColRowSpan span = im2colRowSpan(p, 0, 0, static_cast<int32_t>(p.wout));
    for (int64_t u = begin; u < end; ++u) {
        const int64_t n = u / p.cg;
        const int64_t c = u % p.cg;
        im2colGatherChunkRow<Ops>(p, p.input + n * p.inBatch + c * p.inChannel, 0, 0, 0,
                                  static_cast<int32_t>(plane), span, span, p.compact + u * plane);
    }
}

}  // namespace
}  // namespace nodra::core::simd
