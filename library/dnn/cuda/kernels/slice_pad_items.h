// The items of the slice and pad family, shared by the device kernels (slice_pad.cu)
// and the host launchers (host/slice_pad.cpp): each output element of a tensor of up
// to four axes taken from one input position. Records are innermost first (x, y, z,
// w); elements move unchanged (the half build copies 16-bit patterns, the pad
// constant included). Index arithmetic is 32-bit and signed.
#pragma once

#include <cmath>
#include <cstdint>

#include "dnn/cuda/kernels/launch.h"

namespace nodra::dnn::cuda::kernels {

// Slice: input coordinate = start + output coordinate * step on each axis; strides
// {1, x, x * y, x * y * z} of the input and of the output.
template <typename E>
NODRA_HD inline void sliceElement(uint32_t i, const E* input, E* output, const uint4& inStrides,
                                  const uint4& outStrides, const int4& starts, const int4& steps) {
    const int32_t a = int32_t(i / outStrides.w), b = int32_t(i % outStrides.w / outStrides.z);
    const int32_t c = int32_t(i % outStrides.z / outStrides.y), e = int32_t(i % outStrides.y);
    const int32_t s = (starts.x + e * steps.x) + (starts.y + c * steps.y) * int32_t(inStrides.y) +
                      (starts.z + b * steps.z) * int32_t(inStrides.z) +
                      (starts.w + a * steps.w) * int32_t(inStrides.w);
    output[i] = input[s];
}

enum PadMode : int32_t { kPadConstant = 0, kPadReflect = 1, kPadEdge = 2 };

// The begin pads of the storage axes x, y, z, w from the pads array (rank entries of
// begin pads, outermost first, then the end pads), each rounded to nearest even;
// axes past the rank get 0.
template <typename E>
NODRA_HD inline int4 beginPads(const E* pads, int32_t rank) {
    int32_t p[4] = {0, 0, 0, 0};
    for (int32_t k = 0; k < rank && k < 4; ++k) p[k] = int32_t(rintf(float(pads[rank - 1 - k])));
    return {p[0], p[1], p[2], p[3]};
}

// A source coordinate v outside the kept run [lo, hi] of its axis (the input less
// what negative pads crop) brought inside: clamped (edge), or mirrored about the
// run's ends without repeating them, with period 2 * (hi - lo) (reflect; a run of one
// element always gives lo).
NODRA_HD inline int32_t edgeCoordinate(int32_t v, int32_t lo, int32_t hi) {
    return v < lo ? lo : v > hi ? hi : v;
}
NODRA_HD inline int32_t reflectCoordinate(int32_t v, int32_t lo, int32_t hi) {
    if (v >= lo && v <= hi) return v;
    const int32_t m = hi - lo;
    if (m <= 0) return lo;
    const int64_t d = int64_t(v) - lo;
    const uint32_t t = uint32_t(d < 0 ? -d : d);
    const int32_t q = int32_t(t / uint32_t(m)), r = int32_t(t % uint32_t(m));
    return lo + (q % 2 == 0 ? r : m - r);
}

// Output element i of the pad in `Mode`: the input at its coordinates less the begin
// pads, or (constant mode, outside the input) the fill value.
template <int32_t Mode, typename E>
NODRA_HD inline void padElement(uint32_t i, const E* input, E* output, const int4& begin,
                                const E* constant, const int4& in, const int4& out) {
    const uint32_t ox = uint32_t(out.x), oy = uint32_t(out.y), oz = uint32_t(out.z);
    const int32_t b[4] = {begin.x, begin.y, begin.z, begin.w};
    int32_t c[4] = {int32_t(i % ox) - b[0], int32_t(i / ox % oy) - b[1],
                    int32_t(i / (ox * oy) % oz) - b[2], int32_t(i / (ox * oy * oz)) - b[3]};
    const int32_t e[4] = {in.x, in.y, in.z, in.w}, o[4] = {out.x, out.y, out.z, out.w};
    for (int k = 0; k < 4; ++k) {
        if (Mode == kPadConstant) {
            if (c[k] < 0 || c[k] >= e[k]) {
                output[i] = constant[0];
                return;
            }
            continue;
        }
        // The kept run: from the begin crop to the end crop (o - b - e is the end pad).
        const int32_t lo = b[k] < 0 ? -b[k] : 0;
        const int32_t hi = o[k] - b[k] - 1 < e[k] - 1 ? o[k] - b[k] - 1 : e[k] - 1;
        c[k] = Mode == kPadEdge ? edgeCoordinate(c[k], lo, hi) : reflectCoordinate(c[k], lo, hi);
    }
    output[i] = input[((c[3] * in.z + c[2]) * in.y + c[1]) * in.x + c[0]];
}

}  // namespace nodra::dnn::cuda::kernels
