// The flash attention item, shared by the device kernel (attention.cu) and the host
// launcher (host/attention.cpp, on the block emulator): out = softmax(scale * Q.K +
// mask).V for one band of R query rows of one (batch, head), walking the keys in
// tiles of C with a running row maximum and row sum (online softmax), so that no
// score matrix larger than R x C is ever stored. The output band is renormalised
// after every tile: O_j = (O_j-1 * l_j-1 * alpha + beta * P_j.V_j) / l_j.
//
// Shapes are uint4 records innermost first: out (dv, M, heads, batch), Q (d, M, .,
// .), K (N, d, ., .) (the key already transposed), V (dv, N, ., .), mask (N or 1, M
// or 1, heads or 1, batch or 1). Q, K and V of one head or one batch item (z or w of
// 1) are shared by all heads or batch items. Slab offsets and in-slab indices are
// 32-bit, added in 64; the mask index is a signed 32-bit value.
//
// Block-shared floats, in order: scores S and probabilities P (R x C each), then R
// each of the tile maximum, the tile sum, the second maximum and sum buffers, the
// first sum and maximum buffers, the old-state factor alpha and the tile factor
// beta; with the shared accumulator R x dv more (flashAttnSharedMemSize). Both
// builds compute in float; the half build rounds each stored output (once at the
// end with the shared accumulator, after every tile without it).
#pragma once

#include <cmath>

#include "dnn/cuda/kernels/block_sum_items.h"
#include "dnn/cuda/kernels/launch.h"

namespace nodra::dnn::cuda::kernels {

// The dynamic shared memory of a block of `rows` query rows and `keys` keys per tile,
// with or without the shared accumulator of rows x `width` floats.
constexpr unsigned flashAttnSharedMemSize(unsigned rows, unsigned keys, bool sharedAccumulator,
                                          unsigned width) {
    return 4u * (2u * rows * (keys + 4u) + (sharedAccumulator ? rows * width : 0u));
}

// The lowest start of a tile maximum (a fully masked row keeps it, finite) and the
// floor of a tile sum (so that such a row divides 0 by it instead of by 0).
constexpr float kFlashMaximumStart = -1.0e38f;
constexpr float kFlashSumFloor = 1.2e-38f;

// What one launch passes to every block.
template <typename E>
struct FlashAttentionArgs {
    E* out;
    const E* q;
    const E* k;
    const E* v;
    float scale;
    uint4 outShape, qShape, kShape, vShape;
    const E* mask;
    uint4 maskShape;
    unsigned rows;  // R
    unsigned keys;  // C
};

// A read of Q or K: through the read-only data cache on the device.
template <typename E>
NODRA_HD inline float readOnlyLoad(const E* p) {
#if defined(__CUDA_ARCH__)
    return toFloat(__ldg(p));
#else
    return toFloat(*p);
#endif
}

// The slab of (batch b, head h) in an operand of that shape: slab 0 along an axis of 1.
NODRA_HD inline uint32_t attentionSlab(const uint4& shape, uint32_t b, uint32_t h) {
    return ((shape.w == 1 ? 0u : b) * shape.z + (shape.z == 1 ? 0u : h)) * (shape.y * shape.x);
}

// The band (blockIndex.x) of head blockIndex.y of batch item blockIndex.z. The mask
// flags read the mask's batch, head, row and key index as 0 (extent 1);
// SharedAccumulator keeps the running output in shared memory. Every thread of the
// block calls it (it holds the barriers).
template <bool MaskBatch, bool MaskHead, bool MaskRow, bool MaskKey, bool SharedAccumulator,
          class Block, typename E>
NODRA_HD inline void flashAttentionItem(const Block& block, float* shared, uint3 blockIndex,
                                        const FlashAttentionArgs<E>& a) {
    const unsigned R = a.rows, C = a.keys;
    const unsigned thread = block.thread(), threads = block.size();
    const uint32_t b = blockIndex.z, h = blockIndex.y, q0 = blockIndex.x * R;
    const uint32_t M = a.qShape.y, N = a.vShape.y, d = a.qShape.x, dv = a.outShape.x;
    const uint32_t m = M - q0 < R ? M - q0 : R;
    const uint32_t tiles = (N + C - 1) / C;

    float* const S = shared;
    float* const P = S + R * C;
    float* const tileMax = P + R * C;
    float* const tileSum = tileMax + R;
    float* maxSpare = tileSum + R;
    float* sumSpare = maxSpare + R;
    float* sumCurrent = sumSpare + R;
    float* maxCurrent = sumCurrent + R;
    float* const alphas = maxCurrent + R;
    float* const betas = alphas + R;
    float* const accumulator = betas + R;

    const E* const Q = a.q + attentionSlab(a.qShape, b, h);
    const E* const K = a.k + attentionSlab(a.kShape, b, h);
    const E* const V = a.v + attentionSlab(a.vShape, b, h);
    E* const out = a.out + (uint64_t((b * a.outShape.z + h) * (dv * M)) + q0 * dv);
    const int32_t maskHeads = MaskHead ? 1 : int32_t(a.maskShape.z);
    const int32_t maskRows = MaskRow ? 1 : int32_t(a.maskShape.y);
    const int32_t maskKeys = MaskKey ? 1 : int32_t(a.maskShape.x);
    const int32_t maskSlab =
        ((MaskBatch ? 0 : int32_t(b)) * maskHeads + (MaskHead ? 0 : int32_t(h))) * maskRows;

    for (unsigned r = thread; r < R; r += threads) {
        sumCurrent[r] = 0.0f;
        maxCurrent[r] = -INFINITY;
    }
    if (SharedAccumulator)
        for (unsigned i = thread; i < R * dv; i += threads) accumulator[i] = 0.0f;

    const unsigned warp = thread / kWarpThreads, lane = thread % kWarpThreads;
    const unsigned warps = (threads + kWarpThreads - 1) / kWarpThreads;
    for (uint32_t j = 0; j < tiles; ++j) {
        const uint32_t first = j * C;
        const uint32_t width = N - first < C ? N - first : C;
        // Scores of the tile; -inf outside the band and past the last key.
        for (unsigned i = thread; i < R * C; i += threads) {
            const uint32_t r = i / C, c = i % C, q = q0 + r, n = first + c;
            if (q < M && n < a.kShape.x) {
                float sum = 0.0f;
                for (uint32_t k = 0; k < d; ++k)
                    sum = fmaf(readOnlyLoad(Q + (q * d + k)), readOnlyLoad(K + (k * N + n)), sum);
                S[i] = sum * a.scale;
            } else {
                S[i] = -INFINITY;
            }
        }
        block.sync();
        if (a.mask != nullptr) {
            for (unsigned i = thread; i < R * C; i += threads) {
                const uint32_t r = i / C, c = i % C;
                if (r >= m || c >= width) {
                    S[i] = -INFINITY;
                } else {
                    const int32_t index = (maskSlab + (MaskRow ? 0 : int32_t(q0 + r))) * maskKeys +
                                          (MaskKey ? 0 : int32_t(first + c));
                    S[i] = toFloat(a.mask[index]) + S[i];
                }
            }
            block.sync();
        }
        // Tile maxima, one warp per row.
        for (unsigned r = warp; r < R; r += warps) {
            float value = kFlashMaximumStart;
            for (uint32_t c = lane; c < width; c += kWarpThreads)
                value = fmaxf(value, S[r * C + c]);
            value = warpReduce(block, value, BlockMaxOp{});
            if (lane == 0) tileMax[r] = value;
        }
        block.sync();
        for (unsigned i = thread; i < R * C; i += threads) P[i] = expf(S[i] - tileMax[i / C]);
        block.sync();
        // Tile sums over all C columns (those past the last key hold 0).
        for (unsigned r = warp; r < R; r += warps) {
            float value = 0.0f;
            for (uint32_t c = lane; c < C; c += kWarpThreads) value += P[r * C + c];
            value = warpReduce(block, value, BlockSumOp{});
            if (lane == 0) tileSum[r] = value < kFlashSumFloor ? kFlashSumFloor : value;
        }
        block.sync();
        // The running statistics: new maximum and sum into the spare buffers.
        for (unsigned r = thread; r < R; r += threads) {
            const float mo = maxCurrent[r], lo = sumCurrent[r];
            const float mt = tileMax[r], lt = tileSum[r];
            const float mn = fmaxf(mo, mt);
            const float alpha = expf(mo - mn), beta = expf(mt - mn);
            alphas[r] = alpha;
            betas[r] = beta;
            maxSpare[r] = mn;
            sumSpare[r] = fmaf(alpha, lo, beta * lt);
        }
        block.sync();
        // The output band, renormalised by the new sum.
        for (unsigned i = thread; i < m * dv; i += threads) {
            const uint32_t r = i / dv, c = i % dv;
            float acc = 0.0f;
            for (uint32_t k = 0; k < width; ++k)
                acc = fmaf(P[r * C + k], toFloat(V[(first + k) * dv + c]), acc);
            float old = 0.0f;
            if (j != 0) old = SharedAccumulator ? accumulator[i] : toFloat(out[i]);
            const float kept = sumCurrent[r] * alphas[r], added = acc * betas[r];
            const float value = fmaf(old, kept, added) / sumSpare[r];
            if (SharedAccumulator)
                accumulator[i] = value;
            else
                out[i] = fromFloat<E>(value);
        }
        block.sync();
        float* const maxNext = maxSpare;
        maxSpare = maxCurrent;
        maxCurrent = maxNext;
        float* const sumNext = sumSpare;
        sumSpare = sumCurrent;
        sumCurrent = sumNext;
    }
    if (SharedAccumulator)
        for (unsigned i = thread; i < m * dv; i += threads) out[i] = fromFloat<E>(accumulator[i]);
}

}  // namespace nodra::dnn::cuda::kernels
