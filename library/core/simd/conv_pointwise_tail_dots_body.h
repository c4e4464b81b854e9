// The dot products of the pointwise "sgemm-tail-dots" form: the last few pixels
// of an image past the sgemm's whole column panels. Ops provides kTailDots, Vec,
// kLanes, zero(), load(p), madd(a, b, acc) (acc + a x b), sum(v) (the lanes
// added), kTailAccumulators (the vectors of sums one pass holds), sums(v, out)
// (out[i] = sum(v[i]) for the kTailAccumulators vectors of v at once) and
// tailStoreRow(sums, m, bias, addend, out, act) (m <= kLanes sums plus *bias and
// the addend where non-null, through *act where non-null, into out[0, m), with
// the bits of the scalar steps).
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/simd/conv_pointwise_body_common.h"

namespace nodra::core::simd {
namespace {

// The columns [x, x + t) of image n, t <= kPointwiseTailCols, transposed into
// `packed` (column j at j x cin): the dot products then read both operands in
// rows. Only the input channels [k0, k1) when given (a K block of the shared
// input's packing round).
inline void pointwisePackColumns(const PointwiseJob& p, int64_t n, int64_t x, int32_t t,
                                 float* packed, int64_t k0 = 0, int64_t k1 = -1) {
    if (k1 < 0) k1 = p.cin;
    const float* src = p.input + n * p.inBatch + k0 * p.inChannel + x;
    for (int64_t k = k0; k < k1; ++k) {
        for (int32_t j = 0; j < t; ++j) packed[j * static_cast<int64_t>(p.cin) + k] = src[j];
        src += p.inChannel;
    }
}

// Output rows [c0, c0 + rows) at T packed columns (column j at j x cin) from
// pixel x of image n, the sums plus the bias, then the addend (as the sgemm's
// epilogue adds them), then the inline activation of `act` where it is non-null
// (otherwise the activation is left for a pass afterwards, which called it once
// per output row for a few pixels; conv_pointwise_bench 7x7 160->960 +Clip):
// R rows at a time share each load of a packed column (R x T independent chains;
// a last short group repeats its last row but stores only its own). kLanes k per
// vector, the k past the last whole vector one by one after the sum of the lanes.
// Each element reads its addend just before it is stored, so the output may be
// the addend.
template <typename Ops, int32_t T>
void pointwiseTailDotsOf(const PointwiseJob& p, int64_t n, int32_t c0, int32_t rows, int64_t x,
                         const float* packed, const blas::SgemmEpilogue* act) {
    using Vec = typename Ops::Vec;
    constexpr int32_t R = Ops::kTailAccumulators / T;
    constexpr int32_t L = Ops::kLanes;
    const int64_t K = p.cin;
    const int64_t kFull = K / L * L;
    for (int32_t r0 = 0; r0 < rows; r0 += R) {
        const float* w[R];
        float* out[R];
        const float* add[R];
        float bias[R];
        for (int32_t r = 0; r < R; ++r) {
            const int64_t c = c0 + (r0 + r < rows ? r0 + r : rows - 1);
            w[r] = p.weights + c * K;
            out[r] = p.output + n * p.outBatch + c * p.outChannel + x;
            add[r] =
                p.addend != nullptr ? p.addend + n * p.addBatch + c * p.addChannel + x : nullptr;
            bias[r] = p.bias != nullptr ? p.bias[c] : 0.0f;
        }
        Vec acc[R][T];
        for (int32_t r = 0; r < R; ++r) {
            for (int32_t j = 0; j < T; ++j) acc[r][j] = Ops::zero();
        }
        for (int64_t k = 0; k < kFull; k += L) {
            Vec col[T];
            for (int32_t j = 0; j < T; ++j) col[j] = Ops::load(packed + j * K + k);
            for (int32_t r = 0; r < R; ++r) {
                const Vec wv = Ops::load(w[r] + k);
                for (int32_t j = 0; j < T; ++j) acc[r][j] = Ops::madd(wv, col[j], acc[r][j]);
            }
        }
        const int32_t stored = rows - r0 < R ? rows - r0 : R;
        if constexpr (T >= 2) {
            if (kFull == K) {
                // Several columns: the lanes of all the pass's vectors added in one
                // reduction (padded with zeros), then a row's T sums through the
                // bias, addend and activation in one vector and one store, in place
                // of the scalar steps' reduction and store per element
                // (conv_pointwise_bench mv2_14x14x64_to_384, 4 columns). One column
                // keeps the scalar steps: each of its sums is a row of its own
                // (nodra_run --profile of mobilenet_v2's 7x7 960->320 and 320->1280).
                Vec all[Ops::kTailAccumulators];
                for (int32_t i = 0; i < Ops::kTailAccumulators; ++i) {
                    all[i] = i < R * T ? acc[i / T][i % T] : Ops::zero();
                }
                // kLanes floats of slack (zeros): a row's store reads a whole vector.
                alignas(64) float sums[Ops::kTailAccumulators + L] = {};
                Ops::sums(all, sums);
                for (int32_t r = 0; r < stored; ++r) {
                    Ops::tailStoreRow(sums + r * T, T, p.bias != nullptr ? &bias[r] : nullptr,
                                      add[r], out[r], act);
                }
                continue;
            }
        }
        for (int32_t r = 0; r < stored; ++r) {
            for (int32_t j = 0; j < T; ++j) {
                float sum = Ops::sum(acc[r][j]);
                for (int64_t k = kFull; k < K; ++k) sum += w[r][k] * packed[j * K + k];
                if (p.bias != nullptr) sum += bias[r];
                if (add[r] != nullptr) sum += add[r][j];
                out[r][j] = act != nullptr ? blas::sgemmActivateScalar(*act, sum) : sum;
            }
        }
    }
}

// The job's tailCols packed columns from pixel x, in passes of up to
// kPointwiseTailPass columns, through the inline activation of `act` if non-null.
template <typename Ops>
void pointwiseTailDots(const PointwiseJob& p, int64_t n, int32_t c0, int32_t rows, int64_t x,
                       const float* packed, const blas::SgemmEpilogue* act) {
    using Dots = void (*)(const PointwiseJob&, int64_t, int32_t, int32_t, int64_t, const float*,
                          const blas::SgemmEpilogue*);
    static_assert(kPointwiseTailPass == 8, "one entry per pass width");
    static constexpr Dots kDots[kPointwiseTailPass] = {
        &pointwiseTailDotsOf<Ops, 1>, &pointwiseTailDotsOf<Ops, 2>, &pointwiseTailDotsOf<Ops, 3>,
        &pointwiseTailDotsOf<Ops, 4>, &pointwiseTailDotsOf<Ops, 5>, &pointwiseTailDotsOf<Ops, 6>,
        &pointwiseTailDotsOf<Ops, 7>, &pointwiseTailDotsOf<Ops, 8>};
    for (int32_t j = 0; j < p.tailCols; j += kPointwiseTailPass) {
        const int32_t t = p.tailCols - j < kPointwiseTailPass ? p.tailCols - j : kPointwiseTailPass;
        const float* cols = packed + static_cast<int64_t>(j) * p.cin;
        kDots[t - 1](p, n, c0, rows, x + j, cols, act);
    }
}

}  // namespace
}  // namespace nodra::core::simd
