// The Winograd form "step-runs" (lane-product cores, one output-channel block):
// runs of consecutive steps transformed one after the other, then multiplied in
// one pass over the weights; on several threads the last steps in parts of their
// lane groups where whole steps spread unevenly.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/simd/conv_winograd_body_common.h"

namespace nodra::core::simd {
namespace {

// Jobs of the step schedule with one output-channel block (units are steps) and
// lane products, in runs of up to p.stepGroup consecutive steps of one batch item:
// each input-channel block is transformed for every step of the run, then one
// pass over its weights serves them all. Each step's sums run over the input
// channels in the order of a step taken alone, so a step gives the same bits in
// a run of any length. Work buffer: stepGroup V areas of vChannels x vStride
// floats, the products and the staging of one step, then stepGroup lane
// accumulator areas of ceil(ocBlock / laneGroup) x (K + 2)^2 x lanes x laneGroup
// floats each.
// One run of `count` steps from step s0 of batch item n (count above 1 only for
// all lane groups), its products and stores for the lane groups [g0, g1).
template <typename Ops, int32_t K>
void winogradStepRun(const WinogradJob& p, int64_t n, int64_t s0, int32_t count, int32_t g0,
                     int32_t g1, void* work) {
    constexpr int32_t kElements = WinogradTile<K>::kElements;
    constexpr int32_t G = Ops::kLaneGroup;
    constexpr int32_t L = Ops::kLanes;
    const size_t vArea = static_cast<size_t>(p.vChannels) * p.vStride;
    float* v = static_cast<float*>(work);
    float* prod = v + static_cast<size_t>(p.stepGroup) * vArea;
    float* stage = prod + static_cast<size_t>(p.ocBlock) * kElements * L;
    float* acc = stage + static_cast<size_t>(p.ocBlock) * K * K * L;
    const int32_t groups = g1 - g0;
    const int32_t oc0 = g0 * G;
    const int32_t ocCount = (p.m < g1 * G ? p.m : g1 * G) - oc0;
    const size_t groupStride = static_cast<size_t>(p.cg) * kElements * G;
    const size_t accStep = static_cast<size_t>(groups) * winogradGroupAccFloats<Ops, K>();
    const float* weights = p.laneWeights + static_cast<size_t>(g0) * groupStride;
    const bool keepV = p.vChannels >= p.cg;
    WinogradStepPlan<L> plans[kWinogradMaxStepRun];
    for (int32_t k = 0; k < count; ++k) {
        const int64_t t0 = (s0 + k) * L;
        winogradPlanStep<L, K>(p, t0, t0 / p.tilesW, t0 % p.tilesW, plans[k]);
    }
    const int64_t lastLeft = p.tiles - (s0 + count - 1) * L;
    const int32_t lastTiles = static_cast<int32_t>(lastLeft < L ? lastLeft : L);
    for (int32_t ic0 = 0; ic0 < p.cg; ic0 += p.icBlock) {
        const int32_t icCount = p.cg - ic0 < p.icBlock ? p.cg - ic0 : p.icBlock;
        float* vb = v + (keepV ? static_cast<size_t>(ic0) * p.vStride : 0);
        for (int32_t k = 0; k < count; ++k) {
            winogradTransformInputsVec<Ops, K>(p, n, ic0, icCount, plans[k], vb + k * vArea);
        }
        Ops::laneProducts(acc, weights + static_cast<size_t>(ic0) * G, vb, icCount,
                          static_cast<size_t>(p.vStride), groups, groupStride,
                          static_cast<size_t>(p.cg) * G, ic0 == 0, count, vArea, accStep,
                          winogradGroupAccFloats<Ops, K>(), lastTiles, kElements, 0);
    }
    for (int32_t k = 0; k < count; ++k) {
        const int64_t t0 = (s0 + k) * L;
        Ops::unpackProducts(prod, acc + static_cast<size_t>(k) * accStep, ocCount, kElements);
        winogradStoreStep<Ops, K>(p, n, oc0, ocCount, prod, t0, t0 / p.tilesW, t0 % p.tilesW,
                                  plans[k], stage);
    }
}

// Jobs of the step schedule with one output-channel block (units are steps) and
// lane products, in runs of up to p.stepGroup consecutive steps of one batch item:
// each input-channel block is transformed for every step of the run, then one
// pass over its weights serves them all. Each step's sums run over the input
// channels in the order of a step taken alone, and each lane group's apart from
// the others', so a step gives the same bits in a run of any length and in parts
// of its lane groups. With p.runParts the units are the shares' slots (see
// WinogradJob): runs within a share's whole steps, a part alone. Work buffer:
// stepGroup V areas of vChannels x vStride floats, the products and the staging of
// one step, then stepGroup lane accumulator areas of ceil(ocBlock / laneGroup) x
// (K + 2)^2 x lanes x laneGroup floats each.
template <typename Ops, int32_t K>
void winogradRunStepRuns(const WinogradJob& p, int32_t begin, int32_t end, void* work) {
    constexpr int32_t G = Ops::kLaneGroup;
    const int32_t groups = (p.m + G - 1) / G;
    for (int64_t u = begin; u < end;) {
        int64_t step = u;
        int64_t last = end;  // the end of this run's whole steps in the list
        if (p.runParts > 0) {
            const int64_t share = u / (p.shareSteps + 1);
            const int64_t slot = u % (p.shareSteps + 1);
            if (slot == p.shareSteps) {
                if (share < p.tailParts) {
                    const int64_t part = share % p.runParts;
                    const int64_t tailStep = p.tailStart + share / p.runParts;
                    winogradStepRun<Ops, K>(p, tailStep / p.steps, tailStep % p.steps, 1,
                                            static_cast<int32_t>(part * groups / p.runParts),
                                            static_cast<int32_t>((part + 1) * groups / p.runParts),
                                            work);
                }
                ++u;
                continue;
            }
            step = share * p.shareSteps + slot;
            const int64_t shareEnd = u - slot + p.shareSteps;
            last = end < shareEnd ? end : shareEnd;
        }
        const int64_t n = step / p.steps;
        const int64_t s0 = step % p.steps;
        int64_t count = last - u < p.steps - s0 ? last - u : p.steps - s0;
        count = count < p.stepGroup ? count : p.stepGroup;
        winogradStepRun<Ops, K>(p, n, s0, static_cast<int32_t>(count), 0, groups, work);
        u += count;
    }
}

}  // namespace
}  // namespace nodra::core::simd
