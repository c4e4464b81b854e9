// The Winograd form "shared" (group 1, small maps of many channels): fill units
// transform every step's input once into the shared V area, then product units
// own ranges of output-channel blocks over all steps. The fill units serve the
// form "shared-by-elements" too.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/simd/conv_winograd_body_common.h"

namespace nodra::core::simd {
namespace {

// Fill units of the shared V area (see WinogradJob): one step's V of one chunk of
// input channels of batch item sharedItem each, the same transforms a job of
// its own would run.
template <typename Ops, int32_t K>
void winogradFillShared(const WinogradJob& p, int32_t begin, int32_t end) {
    const int64_t chunks = (p.cg + p.icBlock - 1) / p.icBlock;
    WinogradStepPlan<Ops::kLanes> plan;
    (void)plan;
    for (int64_t u = begin; u < end; ++u) {
        const int32_t c0 = static_cast<int32_t>(u % chunks) * p.icBlock;
        const int32_t count = p.cg - c0 < p.icBlock ? p.cg - c0 : p.icBlock;
        const int64_t s = u / chunks;
        const int64_t t0 = s * p.lanes;
        float* dst = p.sharedV + (s * p.cg + c0) * (p.vPairStride > 0 ? 2 * p.lanes : p.vStride);
        const int64_t n = p.sharedItem;
        if constexpr (Ops::kVectorTransforms) {
            winogradPlanStep<Ops::kLanes, K>(p, t0, t0 / p.tilesW, t0 % p.tilesW, plan);
            winogradTransformInputsVec<Ops, K>(p, n, c0, count, plan, dst,
                                               static_cast<size_t>(p.vPairStride));
        } else {
            winogradTransformInputs(p, n, c0, count, t0, dst);
        }
    }
}

// Product units of the shared schedule (see WinogradJob): u = (n x ocBlocks + j) x
// stepRuns + r, the steps r x stepGroup onwards (up to stepGroup of them) of
// output-channel block j of batch item n (the shared area's sharedItem), V read
// from the shared area. With lane
// products one pass over the block's weights serves all steps of the unit; each
// step then has its own output stage.
template <typename Ops, int32_t K>
void winogradRunSharedProducts(const WinogradJob& p, int32_t begin, int32_t end, void* work) {
    constexpr int32_t kElements = WinogradTile<K>::kElements;
    const int32_t lanes = p.lanes;
    const size_t laneCount = static_cast<size_t>(lanes);
    float* prod = static_cast<float*>(work);
    float* stage = prod + static_cast<size_t>(p.ocBlock) * kElements * laneCount;
    const int64_t stepRuns = (p.steps + p.stepGroup - 1) / p.stepGroup;
    const size_t vChannel = static_cast<size_t>(p.vStride);
    const size_t vStep = static_cast<size_t>(p.cg) * vChannel;
    WinogradStepPlan<Ops::kLanes> plan;
    (void)plan;
    for (int64_t u = begin; u < end; ++u) {
        const int64_t s0 = u % stepRuns * p.stepGroup;
        const int32_t j = static_cast<int32_t>(u / stepRuns % p.ocBlocks);
        const int64_t n = u / stepRuns / p.ocBlocks;
        const int32_t oc0 = j * p.ocBlock;
        const int32_t ocCount = p.m - oc0 < p.ocBlock ? p.m - oc0 : p.ocBlock;
        const int32_t count =
            static_cast<int32_t>(p.steps - s0 < p.stepGroup ? p.steps - s0 : p.stepGroup);
        const float* v = p.sharedV + static_cast<size_t>(s0) * vStep;
        bool byLanes = false;
        size_t accStep = 0;
        float* acc = stage + static_cast<size_t>(p.ocBlock) * K * K * laneCount;
        (void)acc;
        if constexpr (Ops::kLaneProducts) {
            byLanes = p.laneWeights != nullptr;
            if (byLanes) {
                constexpr int32_t G = Ops::kLaneGroup;
                const int32_t groups = (ocCount + G - 1) / G;
                const size_t groupStride = static_cast<size_t>(p.cg) * kElements * G;
                accStep = static_cast<size_t>(groups) * winogradGroupAccFloats<Ops, K>();
                const int64_t lastLeft = p.tiles - (s0 + count - 1) * lanes;
                const int32_t lastTiles = static_cast<int32_t>(lastLeft < lanes ? lastLeft : lanes);
                for (int32_t ic0 = 0; ic0 < p.cg; ic0 += p.icBlock) {
                    const int32_t icCount = p.cg - ic0 < p.icBlock ? p.cg - ic0 : p.icBlock;
                    Ops::laneProducts(acc,
                                      p.laneWeights + static_cast<size_t>(oc0 / G) * groupStride +
                                          static_cast<size_t>(ic0) * G,
                                      v + static_cast<size_t>(ic0) * vChannel, icCount, vChannel,
                                      groups, groupStride, static_cast<size_t>(p.cg) * G, ic0 == 0,
                                      count, vStep, accStep, winogradGroupAccFloats<Ops, K>(),
                                      lastTiles, kElements, p.fetchSharedV ? 2 * laneCount : 0);
                }
            }
        }
        for (int32_t k = 0; k < count; ++k) {
            const float* vk = v + static_cast<size_t>(k) * vStep;
            if constexpr (Ops::kLaneProducts) {
                if (byLanes) {
                    Ops::unpackProducts(prod, acc + static_cast<size_t>(k) * accStep, ocCount,
                                        kElements);
                }
            }
            if constexpr (K == 2) {
                if (!byLanes) {
                    winogradChannelProducts<Ops>(
                        p, oc0, ocCount, prod, [vk, vChannel](int32_t ic0, int32_t) {
                            return vk + static_cast<size_t>(ic0) * vChannel;
                        });
                }
            }
            const int64_t t0 = (s0 + k) * lanes;
            const int64_t ty = t0 / p.tilesW;
            const int64_t tx = t0 % p.tilesW;
            if constexpr (Ops::kVectorTransforms)
                winogradPlanStep<Ops::kLanes, K>(p, t0, ty, tx, plan);
            winogradStoreStep<Ops, K>(p, n, oc0, ocCount, prod, t0, ty, tx, plan, stage);
        }
    }
}

}  // namespace
}  // namespace nodra::core::simd
