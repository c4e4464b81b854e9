// The Winograd form "step-runs" (lane-product cores, one output-channel block):
// runs of consecutive steps transformed one after the other, then multiplied in
// one pass over the weights.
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
// a run of any length and in input-channel blocks of any size. Work buffer:
// stepGroup V areas of vChannels x vStride floats, the products and the staging
// of one step, then stepGroup lane accumulator areas of ceil(ocBlock / laneGroup)
// x (K + 2)^2 x lanes x laneGroup floats each.
template <typename Ops, int32_t K>
void winogradRunStepRuns(const WinogradJob& p, int32_t begin, int32_t end, void* work) {
    constexpr int32_t kElements = WinogradTile<K>::kElements;
    constexpr int32_t G = Ops::kLaneGroup;
    constexpr int32_t L = Ops::kLanes;
    const size_t vArea = static_cast<size_t>(p.vChannels) * p.vStride;
    float* v = static_cast<float*>(work);
    float* prod = v + static_cast<size_t>(p.stepGroup) * vArea;
    float* stage = prod + static_cast<size_t>(p.ocBlock) * kElements * L;
    float* acc = stage + static_cast<size_t>(p.ocBlock) * K * K * L;
    const int32_t groups = (p.m + G - 1) / G;
    const size_t groupStride = static_cast<size_t>(p.cg) * kElements * G;
    const size_t accStep = static_cast<size_t>(groups) * winogradGroupAccFloats<Ops, K>();
    const bool keepV = p.vChannels >= p.cg;
    WinogradStepPlan<L> plans[kWinogradMaxStepRun];
    for (int64_t u = begin; u < end;) {
        const int64_t n = u / p.steps;
        const int64_t s0 = u % p.steps;
        int64_t count = end - u < p.steps - s0 ? end - u : p.steps - s0;
        count = count < p.stepGroup ? count : p.stepGroup;
        const int32_t runSteps = static_cast<int32_t>(count);
        for (int32_t k = 0; k < runSteps; ++k) {
            const int64_t t0 = (s0 + k) * L;
            winogradPlanStep<L, K>(p, t0, t0 / p.tilesW, t0 % p.tilesW, plans[k]);
        }
        const int64_t lastLeft = p.tiles - (s0 + count - 1) * L;
        const int32_t lastTiles = static_cast<int32_t>(lastLeft < L ? lastLeft : L);
        for (int32_t ic0 = 0; ic0 < p.cg; ic0 += p.icBlock) {
            const int32_t icCount = p.cg - ic0 < p.icBlock ? p.cg - ic0 : p.icBlock;
            float* vb = v + (keepV ? static_cast<size_t>(ic0) * p.vStride : 0);
            for (int32_t k = 0; k < runSteps; ++k) {
                winogradTransformInputsVec<Ops, K>(p, n, ic0, icCount, plans[k], vb + k * vArea);
            }
            Ops::laneProducts(acc, p.laneWeights + static_cast<size_t>(ic0) * G, vb, icCount,
                              static_cast<size_t>(p.vStride), groups, groupStride,
                              static_cast<size_t>(p.cg) * G, ic0 == 0, runSteps, vArea, accStep,
                              winogradGroupAccFloats<Ops, K>(), lastTiles, kElements, 0);
        }
        for (int32_t k = 0; k < runSteps; ++k) {
            const int64_t t0 = (s0 + k) * L;
            Ops::unpackProducts(prod, acc + static_cast<size_t>(k) * accStep, p.m, kElements);
            winogradStoreStep<Ops, K>(p, n, 0, p.m, prod, t0, t0 / p.tilesW, t0 % p.tilesW,
                                      plans[k], stage);
        }
        u += count;
    }
}

}  // namespace
}  // namespace nodra::core::simd
