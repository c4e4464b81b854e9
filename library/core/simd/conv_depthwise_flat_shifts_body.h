// The flat form with its taps cut in registers (DepthwiseForm::kFlatShifts).
#pragma once

#include "core/simd/conv_depthwise_flat_body.h"
#include "core/simd/conv_depthwise_shared.h"

namespace nodra::core::simd {
namespace {

// Flat form of a 3x3 kernel at stride 1, dilation 1, pads of one on every side,
// rows of 2 to 15 columns (flat_shifts): as the flat form, vector k of a plane
// holds the outputs at flat positions [k L, k L + L), tap (ky, kx) the input at
// offset d = (ky - 1) W + kx - 1 from them. Where the flat form loads each tap
// from memory (nine loads across cache lines and their masks a vector), this
// form loads each input vector of the plane once (the last one's lanes past the
// plane cleared, the vectors before the first and past the last zero) and cuts
// every tap's vector from the vector before and this one (d < 0) or this one
// and the one after (d > 0) with one permute: |d| <= W + 1 <= 16. The taps of
// the left and right kernel columns clear the lanes whose column lies outside the
// row with the middle row's masks (masks[9 k + 3], masks[9 k + 5]); a row outside
// the plane reads the zeros around it. Each output is its 9 taps in the tile
// order from zero, each product of a cleared lane adding zero times the weight
// as the flat form's masked loads do, then bias, then the activation in
// registers where it has an inline form (else over each chunk of
// kDepthwiseFlatChunk vectors while it is in the first-level cache), then the
// addend row by row: the flat form's bits.
//
// Ops gives, beyond the flat form's operations, Index, windowIndex(d),
// window(a, b, index) (lanes t + d of a then b) and windowMasked(a, b, index,
// mask) (the same, zero outside the mask).

template <typename Ops, DepthwiseInline kAct>
void depthwiseFlatShiftsPlanes(const DepthwiseJob& j, int32_t begin, int32_t end, float lowValue,
                               float highValue) {
    using Vec = typename Ops::Vec;
    using Index = typename Ops::Index;
    constexpr int32_t L = Ops::kLanes;
    const int64_t W = j.wout;
    const int64_t outputs = j.hout * W;
    const int64_t vectors = j.flat.vectors;
    const uint16_t* masks = j.flat.masks;
    // The taps' windows; taps 0 to 3 read before the output position (W >= 2),
    // 5 to 8 after it, 4 at it.
    Index index[9];
    for (int32_t t = 0; t < 9; ++t) {
        index[t] = Ops::windowIndex(static_cast<int32_t>((t / 3 - 1) * W + t % 3 - 1));
    }
    const Vec lo = Ops::set1(lowValue), hi = Ops::set1(highValue);
    const bool chunked = kAct == DepthwiseInline::None && j.normal != nullptr;
    // Input vector k of the plane at in, zero past the plane.
    auto inputVector = [outputs](const float* in, int64_t k) {
        const int64_t at = k * L;
        if (at + L <= outputs) return Ops::load(in + at);
        if (at < outputs) return Ops::loadTail(in + at, static_cast<int32_t>(outputs - at));
        return Ops::zero();
    };
    int64_t n = begin / j.channels, c = begin % j.channels;
    for (int32_t p = begin; p < end; ++p, ++c) {
        if (c == j.channels) {
            c = 0;
            ++n;
        }
        const float* in = j.input + n * j.inBatch + c * j.inChannel;
        float* out = j.output + n * j.outBatch + c * j.outChannel;
        const float* taps = j.weights + c * j.slot;
        Vec w[9];
        for (int32_t t = 0; t < 9; ++t) w[t] = Ops::set1(taps[t]);
        const Vec biasValue = Ops::set1(j.bias != nullptr ? j.bias[c] : 0.0f);
        const Vec* bias = j.bias != nullptr ? &biasValue : nullptr;
        Vec before = Ops::zero(), here = inputVector(in, 0);
        int64_t chunkStart = 0;
        for (int64_t k = 0; k < vectors; ++k) {
            const Vec after = inputVector(in, k + 1);
            const typename Ops::Mask left = Ops::bitsMask(masks[9 * k + 3]);
            const typename Ops::Mask right = Ops::bitsMask(masks[9 * k + 5]);
            Vec acc = Ops::zero();
            acc = Ops::madd(Ops::windowMasked(before, here, index[0], left), w[0], acc);
            acc = Ops::madd(Ops::window(before, here, index[1]), w[1], acc);
            acc = Ops::madd(Ops::windowMasked(before, here, index[2], right), w[2], acc);
            acc = Ops::madd(Ops::windowMasked(before, here, index[3], left), w[3], acc);
            acc = Ops::madd(here, w[4], acc);
            acc = Ops::madd(Ops::windowMasked(here, after, index[5], right), w[5], acc);
            acc = Ops::madd(Ops::windowMasked(here, after, index[6], left), w[6], acc);
            acc = Ops::madd(Ops::window(here, after, index[7]), w[7], acc);
            acc = Ops::madd(Ops::windowMasked(here, after, index[8], right), w[8], acc);
            const Vec value = depthwiseFinish<Ops, kAct>(acc, bias, lo, hi);
            const int64_t at = k * L;
            if (at + L <= outputs) {
                Ops::store(out + at, value);
            } else {
                Ops::storeTail(out + at, value, static_cast<int32_t>(outputs - at));
            }
            before = here;
            here = after;
            if (chunked && (k + 1 - chunkStart == kDepthwiseFlatChunk || k + 1 == vectors)) {
                const int64_t stop = (k + 1) * L < outputs ? (k + 1) * L : outputs;
                j.normal->apply(out + chunkStart * L, static_cast<int32_t>(stop - chunkStart * L));
                chunkStart = k + 1;
            }
        }
        if (j.addend != nullptr) depthwisePlaneEpilogue<Ops>(j, n, c, out);
    }
}

template <typename Ops>
void depthwiseFlatShifts(const DepthwiseJob& j, int32_t begin, int32_t end, float*) {
    depthwiseByInlineForm<false>(j, [&](auto act, float a, float b) {
        depthwiseFlatShiftsPlanes<Ops, decltype(act)::value>(j, begin, end, a, b);
    });
}

}  // namespace
}  // namespace nodra::core::simd
