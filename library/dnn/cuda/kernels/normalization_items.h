// The items of the normalization family: batch normalization in inference form,
// layer normalization over contiguous rows and root-mean-square normalization over
// merged axis slots. Every item loads its elements as float, computes in float and
// rounds each stored result once to the element type.
//
// Batch normalization: output[i] = multiplier[c] * (input[i] - mean[c]) (+ bias[c]),
// c = (i / inner) % channels; the multiplier comes ready from the layer.
//
// Layer normalization: one block per row of rowLength elements (a whole number of
// warps). Each thread sums
// x - K and (x - K)^2 over its elements in one pass, K being the row's first element
// (the shift keeps the one-pass variance accurate for rows far from 0); the block
// sums give the mean and the variance, clamped at 0 so that rounding never makes it
// negative. rstd = 1 / sqrt(variance + epsilon) correctly rounded (reciprocalSqrtRn);
// output = rstd * (scale[j] * (x - mean)) (+ bias[j], fused). Thread 0 writes the
// row's mean and rstd where those outputs are given.
//
// Root-mean-square normalization: the tensor as four slots, innermost first, each
// kept or normalized (the records kept, strides and norm of rmsSlots); for every kept
// position the group of all normalized offsets is reduced to rstd = 1 / sqrt(mean of
// x^2 + epsilon) and every element of the group is written as rstd * x. rmsItem walks
// a group on one thread; rmsBlockItem shares it among the threads of a block (the
// innermost slot is normalized).
//
// Channel-last instance normalization (rank 3 or 4): the stored extents S, innermost
// first, give inner = S.x, rows = S.y (rank 3) or S.y * S.z (rank 4) and outer = S.z
// or S.w; element (o, r, i) lies at (o * rows + r) * inner + i. Every pair p =
// o * inner + i (an image and a channel) is reduced by one block, a shifted one-pass
// variance clamped at 0, into factor = gamma[channel] / sqrt(variance + epsilon) and
// shift = beta[channel] - mean * factor, stored under the pair's record index image *
// C + channel; the body writes input * factor + shift (fused). Rank 4 stores (C, W,
// H, N), rank 3 (N, L, C).
//
// Normalize (L1, L2, mean-variance) over groups given by two runs of reduced axes and
// two runs of kept axes (NormalizeRecord): one block of a warp per group forms the
// group's factor and mean (L1: 1 / sum|x|; L2: 1 / sqrt(sum x^2), both with mean 0;
// mean-variance: 1 / sqrt(variance) from a second pass over x - mean); a sum that is
// not positive gives factor 0, so a constant group gives 0 as the CPU layer does. The
// body writes (x - mean) * factor, exact in the difference for groups whose spread is
// small against their mean.
#pragma once

#include <cmath>

#include "dnn/cuda/kernels/block_sum_items.h"
#include "dnn/cuda/kernels/launch.h"

namespace nodra::dnn::cuda::kernels {

// 1 / sqrt(x) rounded to nearest: __frsqrt_rn on the device; on the host the double
// quotient rounded to float, then moved to the neighbour that an exact comparison of
// the midpoint with 1 / sqrt(x) (the sign of m * m * x - 1, formed with one rounding)
// says is nearer. Zero gives +inf (with its sign), a negative value NaN, +inf 0.
NODRA_HD inline float reciprocalSqrtRn(float x) {
#if defined(__CUDA_ARCH__)
    return __frsqrt_rn(x);
#else
    if (!(x > 0.0f) || std::isinf(x)) return 1.0f / std::sqrt(x);
    float y = static_cast<float>(1.0 / std::sqrt(static_cast<double>(x)));
    const double dx = x;
    // Above: the midpoint to the next float up is below 1 / sqrt(x) when m^2 x < 1.
    const float up = std::nextafter(y, INFINITY), down = std::nextafter(y, 0.0f);
    const double mUp = (double(y) + double(up)) / 2, mDown = (double(y) + double(down)) / 2;
    if (std::fma(mUp * mUp, dx, -1.0) < 0) return up;
    if (std::fma(mDown * mDown, dx, -1.0) > 0) return down;
    return y;
#endif
}

template <typename E>
NODRA_HD inline void batchNormItem(uint64_t i, const E* input, const E* mean, const E* multiplier,
                                   const E* bias, uint32_t inner, uint32_t channels, E* output) {
    const uint32_t c = uint32_t(i / inner % channels);
    float y = toFloat(multiplier[c]) * (toFloat(input[i]) - toFloat(mean[c]));
    if (bias != nullptr) y += toFloat(bias[c]);
    output[i] = fromFloat<E>(y);
}

// Row `row` on the whole block (every thread calls it; `slots` is block-shared storage
// of kBlockSumSlots floats).
template <class Block, typename E>
NODRA_HD inline void layerNormRowItem(const Block& block, float* slots, uint64_t row,
                                      uint32_t rowLength, float epsilon, E* output, E* mean,
                                      E* rstdOutput, const E* input, const E* scale,
                                      const E* bias) {
    const E* x = input + row * rowLength;
    E* y = output + row * rowLength;
    const float shift = toFloat(x[0]);
    float s = 0.0f, q = 0.0f;
    for (uint32_t j = block.thread(); j < rowLength; j += block.size()) {
        const float d = toFloat(x[j]) - shift;
        s += d;
        q = fmaf(d, d, q);
    }
    const float length = float(rowLength);
    const float meanShift = blockSum(block, slots, s) / length;
    const float variance = fmaxf(blockSum(block, slots, q) / length - meanShift * meanShift, 0.0f);
    const float m = shift + meanShift;
    const float rstd = reciprocalSqrtRn(variance + epsilon);
    if (block.thread() == 0) {
        if (mean != nullptr) mean[row] = fromFloat<E>(m);
        if (rstdOutput != nullptr) rstdOutput[row] = fromFloat<E>(rstd);
    }
    for (uint32_t j = block.thread(); j < rowLength; j += block.size()) {
        const float d = toFloat(scale[j]) * (toFloat(x[j]) - m);
        y[j] = fromFloat<E>(bias != nullptr ? fmaf(rstd, d, toFloat(bias[j])) : rstd * d);
    }
}

// The element of kept position p (coordinates of the kept slots) and normalized offset
// a (of the normalized slots): each slot adds its coordinate (kept or normalized) times
// its stride.
NODRA_HD inline uint64_t rmsOffset(const uint4& kept, const uint4& strides, const uint4& norm,
                                   uint64_t p, uint64_t a) {
    const uint32_t k0 = uint32_t(p % kept.x), n0 = uint32_t(a % norm.x);
    p /= kept.x, a /= norm.x;
    const uint32_t k1 = uint32_t(p % kept.y), n1 = uint32_t(a % norm.y);
    p /= kept.y, a /= norm.y;
    const uint32_t k2 = uint32_t(p % kept.z), n2 = uint32_t(a % norm.z);
    p /= kept.z, a /= norm.z;
    return uint64_t(k0 + n0) + uint64_t(k1 + n1) * strides.y + uint64_t(k2 + n2) * strides.z +
           (p + a) * strides.w;
}
NODRA_HD inline uint64_t rmsGroupSize(const uint4& norm) {
    return uint64_t(norm.x) * norm.y * norm.z * norm.w;
}

// Kept position p on one thread.
template <typename E>
NODRA_HD inline void rmsItem(uint64_t p, E* output, const E* input, const uint4& kept,
                             const uint4& strides, const uint4& norm, float epsilon) {
    const uint64_t group = rmsGroupSize(norm);
    float sum = 0.0f;
    for (uint64_t a = 0; a < group; ++a) {
        const float v = toFloat(input[rmsOffset(kept, strides, norm, p, a)]);
        sum = fmaf(v, v, sum);
    }
    const float rstd = reciprocalSqrtRn(sum / float(group) + epsilon);
    for (uint64_t a = 0; a < group; ++a) {
        const uint64_t i = rmsOffset(kept, strides, norm, p, a);
        output[i] = fromFloat<E>(rstd * toFloat(input[i]));
    }
}

// Kept position p on the whole block (every thread calls it).
template <class Block, typename E>
NODRA_HD inline void rmsBlockItem(const Block& block, float* slots, uint64_t p, E* output,
                                  const E* input, const uint4& kept, const uint4& strides,
                                  const uint4& norm, float epsilon) {
    const uint64_t group = rmsGroupSize(norm);
    float sum = 0.0f;
    for (uint64_t a = block.thread(); a < group; a += block.size()) {
        const float v = toFloat(input[rmsOffset(kept, strides, norm, p, a)]);
        sum = fmaf(v, v, sum);
    }
    const float rstd = reciprocalSqrtRn(blockSum(block, slots, sum) / float(group) + epsilon);
    for (uint64_t a = block.thread(); a < group; a += block.size()) {
        const uint64_t i = rmsOffset(kept, strides, norm, p, a);
        output[i] = fromFloat<E>(rstd * toFloat(input[i]));
    }
}

// The rows, outer count and record index of pair p of channel-last instance
// normalization, and the record index of element i.
struct InstanceNormGeometry {
    uint32_t inner, rows, outer;
};
NODRA_HD inline InstanceNormGeometry instanceNormGeometry(const uint4& S, int rank) {
    return rank == 3 ? InstanceNormGeometry{S.x, S.y, S.z}
                     : InstanceNormGeometry{S.x, S.y * S.z, S.w};
}
NODRA_HD inline uint32_t instanceNormPairRecord(uint32_t p, const uint4& S, int rank) {
    return rank == 3 ? (p % S.x) * S.z + p / S.x : p;
}
NODRA_HD inline uint32_t instanceNormElementRecord(uint64_t i, const uint4& S, int rank) {
    return rank == 3 ? uint32_t((i % S.x) * S.z + i / (uint64_t(S.x) * S.y))
                     : uint32_t(i / (uint64_t(S.x) * S.y * S.z) * S.x + i % S.x);
}

// Pair p on the whole block (every thread calls it).
template <class Block, typename E>
NODRA_HD inline void instanceNormPairItem(const Block& block, float* slots, uint32_t p,
                                          const uint4& S, int rank, const E* input, const E* gamma,
                                          const E* beta, float epsilon, float* factors,
                                          float* shifts) {
    const InstanceNormGeometry g = instanceNormGeometry(S, rank);
    const uint32_t o = p / g.inner, i = p % g.inner;
    const E* x = input + uint64_t(o) * g.rows * g.inner + i;
    const float shift = toFloat(x[0]);
    float s = 0.0f, q = 0.0f;
    for (uint32_t r = block.thread(); r < g.rows; r += block.size()) {
        const float d = toFloat(x[uint64_t(r) * g.inner]) - shift;
        s += d;
        q = fmaf(d, d, q);
    }
    const float rows = float(g.rows);
    const float meanShift = blockSum(block, slots, s) / rows;
    const float variance = fmaxf(blockSum(block, slots, q) / rows - meanShift * meanShift, 0.0f);
    if (block.thread() == 0) {
        const uint32_t record = instanceNormPairRecord(p, S, rank);
        const uint32_t channel = rank == 3 ? p / S.x : p % S.x;
        const float factor = toFloat(gamma[channel]) / sqrtf(variance + epsilon);
        factors[record] = factor;
        shifts[record] = toFloat(beta[channel]) - (shift + meanShift) * factor;
    }
}

template <typename E>
NODRA_HD inline void instanceNormBodyItem(uint64_t i, E* output, const uint4& S, int rank,
                                          const float* shifts, const float* factors,
                                          const E* input) {
    const uint32_t record = instanceNormElementRecord(i, S, rank);
    output[i] = fromFloat<E>(fmaf(toFloat(input[i]), factors[record], shifts[record]));
}

// Mode 0 L1, 1 L2, anything else mean-variance; runs of the reduced and the kept axes.
struct NormalizeRecord {
    uint32_t mode;
    uint32_t reduceExtent[2], reduceStride[2];
    uint32_t keptExtent[2], keptStride[2];
};
NODRA_HD inline uint64_t normalizeOffset(const NormalizeRecord& r, uint64_t g, uint64_t j) {
    return (g % r.keptExtent[0]) * r.keptStride[0] + (g / r.keptExtent[0]) * r.keptStride[1] +
           (j % r.reduceExtent[0]) * r.reduceStride[0] +
           (j / r.reduceExtent[0]) * r.reduceStride[1];
}

// Group g on the whole block (every thread calls it); stats[2g] the factor, stats[2g +
// 1] the mean.
template <class Block, typename E>
NODRA_HD inline void normalizeGroupItem(const Block& block, float* slots, uint64_t g, uint64_t size,
                                        const NormalizeRecord& r, const E* input, float* stats) {
    float s = 0.0f;
    for (uint64_t j = block.thread(); j < size; j += block.size()) {
        const float x = toFloat(input[normalizeOffset(r, g, j)]);
        s = r.mode == 0 ? s + fabsf(x) : r.mode == 1 ? fmaf(x, x, s) : s + x;
    }
    const float total = blockSum(block, slots, s);
    float factor = 0.0f, mean = 0.0f;
    if (r.mode == 0) {
        if (total > 0.0f) factor = 1.0f / total;
    } else if (r.mode == 1) {
        if (total > 0.0f) factor = 1.0f / sqrtf(total);
    } else {
        mean = total / float(size);
        float q = 0.0f;
        for (uint64_t j = block.thread(); j < size; j += block.size()) {
            const float d = toFloat(input[normalizeOffset(r, g, j)]) - mean;
            q = fmaf(d, d, q);
        }
        const float variance = blockSum(block, slots, q) / float(size);
        if (variance > 0.0f) factor = 1.0f / sqrtf(variance);
    }
    if (block.thread() == 0) {
        stats[2 * g] = factor;
        stats[2 * g + 1] = mean;
    }
}

template <typename E>
NODRA_HD inline void normalizeBodyItem(uint64_t i, uint64_t size, const NormalizeRecord& r,
                                       const E* input, const float* stats, E* output) {
    const uint64_t g = i / size, e = normalizeOffset(r, g, i % size);
    output[e] = fromFloat<E>((toFloat(input[e]) - stats[2 * g + 1]) * stats[2 * g]);
}

}  // namespace nodra::dnn::cuda::kernels
