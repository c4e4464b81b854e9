// The items of the channel family, shared by the device kernels (channel.cu) and the
// host launchers (host/channel.cpp): Concat's and Split's index maps (elements move
// unchanged), the per-channel Scale and the direct inner product.
//
// Tensors are seen along one axis as outer blocks, positions along the axis and the
// inner run (the stride of the axis); index arithmetic is 32-bit (every tensor holds
// fewer than 2^31 elements). Scale and the inner product compute in float, the half
// build widening its operands and narrowing the result once; the inner product adds
// its products in ascending k, one fused multiply-add each.
#pragma once

#include <cmath>

#include "dnn/cuda/kernels/activation_items.h"
#include "dnn/cuda/kernels/launch.h"

namespace nodra::dnn::cuda::kernels {

NODRA_HD inline float widen(float x) { return x; }
template <typename E>
NODRA_HD inline E narrowTo(float x);
template <>
NODRA_HD inline float narrowTo<float>(float x) {
    return x;
}
template <>
NODRA_HD inline __half narrowTo<__half>(float x) {
    return narrow(x);
}

// The output position of Concat's input element i: its block, the input's offset
// along the axis, its place inside the block.
NODRA_HD inline uint32_t concatIndex(uint32_t i, uint32_t innerSize, uint32_t inputBlock,
                                     uint32_t outputBlock, uint32_t axisOffset) {
    return i / inputBlock * outputBlock + axisOffset * innerSize + i % inputBlock;
}

// The input position of Split's output element i.
NODRA_HD inline uint32_t splitIndex(uint32_t i, uint32_t slabOffset, uint32_t inputBlock,
                                    uint32_t outputBlock) {
    return i / outputBlock * inputBlock + slabOffset + i % outputBlock;
}

// The three-way Split of input element i into parts of e positions of s elements:
// the part (0, 1 or 2) and the index inside it.
NODRA_HD inline uint32_t splitThreePart(uint32_t i, uint32_t e, uint32_t s) {
    return i / (e * s) % 3;
}
NODRA_HD inline uint32_t splitThreeIndex(uint32_t i, uint32_t inputBlock, uint32_t e, uint32_t s) {
    return (i / inputBlock * e + i / s % e) * s + i % s;
}

// Scale's channel of element i.
NODRA_HD inline uint32_t scaleChannel(uint32_t i, uint32_t inner, uint32_t channels) {
    return i / inner % channels;
}

template <typename E>
NODRA_HD inline void scaleItem(uint32_t i, const E* input, const E* factors, const E* bias,
                               uint32_t channels, uint32_t inner, E* output) {
    const uint32_t c = scaleChannel(i, inner, channels);
    const float x = widen(input[i]), f = widen(factors[c]);
    output[i] = narrowTo<E>(bias != nullptr ? fmaf(x, f, widen(bias[c])) : x * f);
}

// Output element i = m * N + f of the inner product: the dot product of input row m
// and weight row f (+ bias[f]).
template <typename E>
NODRA_HD inline void innerProductItem(uint32_t i, uint32_t n, uint32_t k, const E* input,
                                      const E* weights, const E* bias, E* output) {
    const uint32_t m = i / n, f = i % n;
    const E* row = input + uint64_t(m) * k;
    const E* weight = weights + uint64_t(f) * k;
    float acc = bias != nullptr ? widen(bias[f]) : 0.0f;
    for (uint32_t j = 0; j < k; ++j) acc = fmaf(widen(row[j]), widen(weight[j]), acc);
    output[i] = narrowTo<E>(acc);
}

}  // namespace nodra::dnn::cuda::kernels
