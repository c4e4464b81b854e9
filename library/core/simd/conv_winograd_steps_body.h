// The Winograd forms of the step schedule ("steps", "whole-steps", "depthwise"):
// a unit is one step of one output-channel block of one batch item (the
// depthwise form walks one channel plane after the other), every input channel
// in the unit, so partial sums never leave the job.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/simd/conv_winograd_body_common.h"

namespace nodra::core::simd {
namespace {

// A job of the step schedule on tiles of side K (4 only with lane products and
// vector transforms, group 1).
template <typename Ops, int32_t K>
void winogradRunSteps(const WinogradJob& p, int32_t begin, int32_t end, void* work) {
    constexpr int32_t kElements = WinogradTile<K>::kElements;
    const int32_t lanes = p.lanes;
    const size_t laneCount = static_cast<size_t>(lanes);
    float* v = static_cast<float*>(work);
    float* prod = v + static_cast<size_t>(p.vChannels) * p.vStride;
    float* stage = prod + static_cast<size_t>(p.ocBlock) * kElements * lanes;
    WinogradStepPlan<Ops::kLanes> plan;
    (void)plan;
    // Group 1 with room for V of every input channel: consecutive units of one
    // step (its output-channel blocks) transform the input once.
    const bool keepV = !p.depthwise && p.vChannels >= p.cg;
    int64_t heldN = -1, heldS = -1;
    // The next unit's batch item, channel block and step, and the step's first
    // tile, advanced from unit to unit without divisions.
    const int64_t units0 = static_cast<int64_t>(begin);
    int32_t nextJ =
        static_cast<int32_t>(p.depthwise ? (units0 / p.steps) % p.ocBlocks : units0 % p.ocBlocks);
    int64_t nextS = p.depthwise ? units0 % p.steps : (units0 / p.ocBlocks) % p.steps;
    int64_t nextN = units0 / (static_cast<int64_t>(p.ocBlocks) * p.steps);
    int64_t nextY = nextS * lanes / p.tilesW;
    int64_t nextX = nextS * lanes % p.tilesW;
    // Moves to the next step; true when it wrapped to step 0.
    auto advanceStep = [&]() {
        if (++nextS == p.steps) {
            nextS = 0;
            nextY = 0;
            nextX = 0;
            return true;
        }
        nextX += lanes;
        while (nextX >= p.tilesW) {
            nextX -= p.tilesW;
            ++nextY;
        }
        return false;
    };
    for (int64_t u = begin; u < end; ++u) {
        // Depthwise units walk one channel plane after the other, the others one
        // step of tiles after the other (every output-channel block of a step in
        // turn, sharing the input windows in cache).
        const int32_t j = nextJ;
        const int64_t s = nextS;
        const int64_t n = nextN;
        const int64_t stepY = nextY, stepX = nextX;
        if (p.depthwise) {
            if (advanceStep() && ++nextJ == p.ocBlocks) {
                nextJ = 0;
                ++nextN;
            }
        } else if (++nextJ == p.ocBlocks) {
            nextJ = 0;
            if (advanceStep()) ++nextN;
        }
        const int32_t oc0 = j * p.ocBlock;
        const int32_t ocCount = p.m - oc0 < p.ocBlock ? p.m - oc0 : p.ocBlock;
        const int64_t t0 = s * lanes;
        if constexpr (Ops::kVectorTransforms) {
            winogradPlanStep<Ops::kLanes, K>(p, t0, stepY, stepX, plan);
            if constexpr (K == 2) {
                const int64_t ty = stepY;
                const int64_t tx = stepX;
                if (p.depthwise && p.positional == nullptr) {
                    const bool wholeRows = plan.runCount == 1 &&
                                           plan.runs[0].count == Ops::kLanes &&
                                           2 * ty + 2 <= p.outH && 2 * (tx + Ops::kLanes) <= p.outW;
                    typename Ops::Vec u[16];
                    const float* uc = p.weights + static_cast<size_t>(oc0) * 16;
                    for (int32_t e = 0; e < 16; ++e) u[e] = Ops::set1(uc[e]);
                    winogradDepthwiseRowVec<Ops>(p, n, oc0, plan, u, wholeRows, 2 * ty, 2 * tx, v,
                                                 v + 8 * lanes, stage);
                    continue;
                }
            }
        }
        // Products by lanes overwrite the channels' products whole; the others add to them.
        bool byLanes = false;
        if constexpr (Ops::kLaneProducts) byLanes = !p.depthwise && p.laneWeights != nullptr;
        // The V area of `count` input channels from `channel`: transformed into
        // the block area, or (V of every input channel kept) found in place when
        // this step's V is already held.
        auto transform = [&](int32_t channel, int32_t count) -> const float* {
            float* dst = keepV ? v + static_cast<size_t>(channel) * p.vStride : v;
            if (keepV && heldN == n && heldS == s) return dst;
            if constexpr (Ops::kVectorTransforms) {
                winogradTransformInputsVec<Ops, K>(p, n, channel, count, plan, dst);
            } else {
                winogradTransformInputs(p, n, channel, count, t0, dst);
            }
            return dst;
        };
        if constexpr (K == 2) {
            if (p.depthwise) {
                for (size_t i = 0; i < static_cast<size_t>(ocCount) * 16 * lanes; ++i) {
                    prod[i] = 0.0f;
                }
                transform(oc0, 1);
                Ops::products(prod, p.weights + static_cast<size_t>(oc0) * 16, v, 1);
            }
        }
        if (!p.depthwise) {
            if (byLanes) {
                // Output channels in lanes: the sums gathered per lane group, then
                // put back per channel.
                if constexpr (Ops::kLaneProducts) {
                    constexpr int32_t G = Ops::kLaneGroup;
                    const int32_t groups = (ocCount + G - 1) / G;
                    float* acc = stage + static_cast<size_t>(p.ocBlock) * K * K * laneCount;
                    const size_t groupStride = static_cast<size_t>(p.cg) * kElements * G;
                    const int32_t stepTiles =
                        static_cast<int32_t>(p.tiles - t0 < lanes ? p.tiles - t0 : lanes);
                    for (int32_t ic0 = 0; ic0 < p.cg; ic0 += p.icBlock) {
                        const int32_t icCount = p.cg - ic0 < p.icBlock ? p.cg - ic0 : p.icBlock;
                        const float* vb = transform(ic0, icCount);
                        Ops::laneProducts(
                            acc,
                            p.laneWeights + static_cast<size_t>(oc0 / G) * groupStride +
                                static_cast<size_t>(ic0) * G,
                            vb, icCount, static_cast<size_t>(p.vStride), groups, groupStride,
                            static_cast<size_t>(p.cg) * G, ic0 == 0, 1, 0, 0,
                            winogradGroupAccFloats<Ops, K>(), stepTiles, kElements, 0);
                    }
                    Ops::unpackProducts(prod, acc, ocCount, kElements);
                }
            }
            if constexpr (K == 2) {
                if (!byLanes) winogradChannelProducts<Ops>(p, oc0, ocCount, prod, transform);
            }
        }
        if (keepV) {
            heldN = n;
            heldS = s;
        }
        winogradStoreStep<Ops, K>(p, n, oc0, ocCount, prod, t0, stepY, stepX, plan, stage);
    }
}

}  // namespace
}  // namespace nodra::core::simd
