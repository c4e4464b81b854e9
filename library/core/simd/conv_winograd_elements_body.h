// The Winograd form "shared-by-elements" (lane-product cores, several threads):
// after the shared fill, product units run pairs of elements of ranges of lane
// groups over every step into shared sums, and store units put them back per
// output channel through the output transform.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/simd/conv_winograd_body_common.h"

namespace nodra::core::simd {
namespace {

// Product units of the shared schedule by elements (see WinogradJob): each runs its
// pair of elements of its lane groups over every input channel and step of batch
// item sharedItem, V read from the shared area and the sums written to sharedAcc,
// so that a unit reads the lines of V of its elements only (one line per channel
// and step on 8 lanes, two on 16) and each weight is read by one unit. The weights
// come from the unit layout, in the order they are multiplied. From the lane
// layout a unit would read 2 x groups runs of one block's channels (2 KiB for 32
// channels on 16-channel groups), each a group's 36 elements apart, the prefetch
// of the next group's weights landing on another unit's and every block starting
// with weights not requested, so that weights from memory were waited for
// (conv_bench 14x14x256; bench/notes/conv_winograd.md). With
// fetchSharedV the first two lane groups request V of the channel
// kWinogradVAheadChannels on, as they go: the lines come from the caches of the
// threads that filled them. V is held by pairs of elements (vPairStride), so
// that a unit's lines of a step follow one another.
constexpr size_t kWinogradVAheadChannels = 8;

template <typename Ops, int32_t K>
void winogradRunElementProducts(const WinogradJob& p, int32_t begin, int32_t end) {
    constexpr int32_t kElements = WinogradTile<K>::kElements;
    constexpr int32_t G = Ops::kLaneGroup;
    constexpr int32_t L = Ops::kLanes;
    constexpr int32_t E = kWinogradUnitElements;
    static_assert(kElements % E == 0, "whole pairs of elements per unit");
    const int32_t groups = (p.m + G - 1) / G;
    const int32_t parts = (groups + p.unitGroups - 1) / p.unitGroups;
    const size_t pairFloats = static_cast<size_t>(E) * p.cg * G;
    constexpr size_t groupAcc = winogradGroupAccFloats<Ops, K>();
    const size_t accStep = static_cast<size_t>(groups) * groupAcc;
    const size_t vChannel = static_cast<size_t>(2 * L);
    const size_t vStep = static_cast<size_t>(p.cg) * vChannel;
    const int32_t steps = static_cast<int32_t>(p.steps);
    const int32_t lastTiles = static_cast<int32_t>(p.tiles - (p.steps - 1) * L);
    const size_t vAhead = p.fetchSharedV ? kWinogradVAheadChannels * vChannel : 0;
    for (int32_t u = begin; u < end; ++u) {
        const int32_t e0 = u / parts * E;
        const int32_t g0 = u % parts * p.unitGroups;
        const int32_t count = groups - g0 < p.unitGroups ? groups - g0 : p.unitGroups;
        const int32_t lead = count < 2 ? count : 2;
        const float* w = p.unitWeights + (static_cast<size_t>(e0 / E) * groups + g0) * pairFloats;
        const float* v = p.sharedV + static_cast<size_t>(e0 / E) * p.vPairStride;
        float* acc =
            p.sharedAcc + static_cast<size_t>(g0) * groupAcc + static_cast<size_t>(e0) * L * G;
        for (int32_t ic0 = 0; ic0 < p.cg; ic0 += p.icBlock) {
            const int32_t icCount = p.cg - ic0 < p.icBlock ? p.cg - ic0 : p.icBlock;
            const float* wc = w + static_cast<size_t>(ic0) * count * E * G;
            const float* vc = v + static_cast<size_t>(ic0) * vChannel;
            const size_t elementStride = static_cast<size_t>(icCount) * G;
            const size_t groupStride = elementStride * E;
            Ops::laneProducts(acc, wc, vc, icCount, vChannel, lead, groupStride, elementStride,
                              ic0 == 0, steps, vStep, accStep, groupAcc, lastTiles, E, vAhead);
            if (count > lead) {
                Ops::laneProducts(acc + lead * groupAcc, wc + lead * groupStride, vc, icCount,
                                  vChannel, count - lead, groupStride, elementStride, ic0 == 0,
                                  steps, vStep, accStep, groupAcc, lastTiles, E, 0);
            }
        }
    }
}

// Store units of the shared schedule by elements (see WinogradJob).
template <typename Ops, int32_t K>
void winogradStoreShared(const WinogradJob& p, int32_t begin, int32_t end, void* work) {
    constexpr int32_t kElements = WinogradTile<K>::kElements;
    constexpr int32_t G = Ops::kLaneGroup;
    constexpr int32_t L = Ops::kLanes;
    const int32_t groups = (p.m + G - 1) / G;
    constexpr size_t groupAcc = winogradGroupAccFloats<Ops, K>();
    const size_t accStep = static_cast<size_t>(groups) * groupAcc;
    float* prod = static_cast<float*>(work);
    float* stage = prod + static_cast<size_t>(p.ocBlock) * kElements * L;
    WinogradStepPlan<L> plan;
    for (int64_t u = begin; u < end; ++u) {
        const int64_t s = u % p.steps;
        const int32_t oc0 = static_cast<int32_t>(u / p.steps % p.ocBlocks) * p.ocBlock;
        const int32_t ocCount = p.m - oc0 < p.ocBlock ? p.m - oc0 : p.ocBlock;
        Ops::unpackProducts(prod,
                            p.sharedAcc + static_cast<size_t>(s) * accStep +
                                static_cast<size_t>(oc0 / G) * groupAcc,
                            ocCount, kElements);
        const int64_t t0 = s * L;
        const int64_t ty = t0 / p.tilesW;
        const int64_t tx = t0 % p.tilesW;
        winogradPlanStep<L, K>(p, t0, ty, tx, plan);
        winogradStoreStep<Ops, K>(p, p.sharedItem, oc0, ocCount, prod, t0, ty, tx, plan, stage);
    }
}

}  // namespace
}  // namespace nodra::core::simd
