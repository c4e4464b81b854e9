// The items of the resize family, shared by the device kernels (resize.cu) and the
// host launchers (host/resize.cpp): nearest and linear Resize of an NCHW tensor of up
// to four axes, with the CPU layer's rules. An axis whose factor is 1 is copied;
// otherwise its source coordinate follows the coordinate mode from the output
// position, formed in double and rounded to float once as the CPU layer does;
// nearest rounds it by the Upsample rule (floor-like when the axis grows, ceil when it
// shrinks) and clamps the index into the axis; linear blends the floor index with the
// next one when the coordinate lies strictly inside the axis. The blend is summed in
// float and rounded once to the element type.
//
// Factor S - k belongs to the k-th axis from the innermost (S factors, axes past S
// not resized). The factors are S elements, or (bytes form) 4 S elements holding the
// bytes of each factor's 32-bit float from the lowest, exact in half precision too.
#pragma once

#include <cmath>
#include <cstdint>
#include <cstring>

#include "dnn/cuda/kernels/launch.h"

namespace nodra::dnn::cuda::kernels {

enum ResizeMode : int32_t { kResizeNearest = 0, kResizeLinear = 1 };
enum ResizeCoordinate : int32_t {
    kResizeHalfPixel = 0,
    kResizePytorchHalfPixel = 1,
    kResizeAlignCorners = 2,
    kResizeAsymmetric = 3,
    kResizeTfHalfPixelForNn = 4,
};

struct ResizeRecords {
    uint4 in;   // input extents, innermost first
    uint4 out;  // output extents, innermost first
    uint32_t scaleCount;
    uint32_t scaleBytes;  // non-zero: the bytes form
};

template <typename E>
NODRA_HD inline float resizeFactor(const E* scales, const ResizeRecords& r, uint32_t k) {
    if (k > r.scaleCount) return 1.0f;
    if (!r.scaleBytes) return float(scales[r.scaleCount - k]);
    const uint32_t b = (r.scaleCount - k) * 4;
    const uint32_t bits = uint32_t(float(scales[b])) | (uint32_t(float(scales[b + 1])) << 8) |
                          (uint32_t(float(scales[b + 2])) << 16) |
                          (uint32_t(float(scales[b + 3])) << 24);
#if defined(__CUDA_ARCH__)
    return __uint_as_float(bits);
#else
    float f;
    std::memcpy(&f, &bits, sizeof f);
    return f;
#endif
}

template <int32_t C>
NODRA_HD inline float resizeCoordinate(uint32_t o, float scale, uint32_t nOut, uint32_t nIn) {
    const double inv = 1.0 / double(scale), index = o;
    if (C == kResizeHalfPixel) return float((index + 0.5) * inv - 0.5);
    if (C == kResizePytorchHalfPixel) return nOut > 1 ? float((index + 0.5) * inv - 0.5) : 0.0f;
    if (C == kResizeAlignCorners) {
        const float f = nOut == 1 ? 1.0f : 1.0f / float(nOut - 1);
        return float(uint64_t(o) * (nIn > 0 ? nIn - 1 : 0)) * f;
    }
    if (C == kResizeAsymmetric) return float(index * inv);
    return float((index + 0.5) * inv);
}

// The taps of output position o of an axis: index i0 with weight w0 and, when w0 < 1,
// index i1 with weight 1 - w0.
template <int32_t M, int32_t C>
NODRA_HD inline void resizeTaps(uint32_t o, float scale, uint32_t nOut, uint32_t nIn, uint32_t* i0,
                                uint32_t* i1, float* w0) {
    *i0 = *i1 = o < nIn - 1 ? o : nIn - 1;
    *w0 = 1.0f;
    if (scale == 1.0f) return;
    const float x = resizeCoordinate<C>(o, scale, nOut, nIn);
    const float last = float(nIn - 1);
    if (M == kResizeNearest) {
        const float r = !(scale >= 1.0f) ? ceilf(x) : truncf(x);
        const float clamped = r > 0.0f ? (r < last ? r : last) : 0.0f;
        *i0 = *i1 = uint32_t(clamped);
        return;
    }
    const float f = floorf(x);
    *i0 = uint32_t(f > 0.0f ? (f < last ? f : last) : 0.0f);
    if (x >= 0.0f && x < last) {
        *w0 = 1.0f - (x - float(*i0));
        *i1 = *i0 + 1;
    }
}

template <int32_t M, int32_t C, typename E>
NODRA_HD inline void resizeElement(uint32_t i, const E* input, const E* scales, E* output,
                                   const ResizeRecords& r) {
    const uint32_t qx = i / r.out.x, qy = qx / r.out.y, qz = qy / r.out.z;
    uint32_t x[2], y[2], z[2], w[2];
    float fx, fy, fz, fw;
    resizeTaps<M, C>(i - qx * r.out.x, resizeFactor(scales, r, 1), r.out.x, r.in.x, &x[0], &x[1],
                     &fx);
    resizeTaps<M, C>(qx - qy * r.out.y, resizeFactor(scales, r, 2), r.out.y, r.in.y, &y[0], &y[1],
                     &fy);
    resizeTaps<M, C>(qy - qz * r.out.z, resizeFactor(scales, r, 3), r.out.z, r.in.z, &z[0], &z[1],
                     &fz);
    resizeTaps<M, C>(qz, resizeFactor(scales, r, 4), r.out.w, r.in.w, &w[0], &w[1], &fw);
    if (M == kResizeNearest) {
        output[i] = input[((w[0] * r.in.z + z[0]) * r.in.y + y[0]) * r.in.x + x[0]];
        return;
    }
    const float gx[2] = {fx, 1.0f - fx}, gy[2] = {fy, 1.0f - fy};
    const float gz[2] = {fz, 1.0f - fz}, gw[2] = {fw, 1.0f - fw};
    float sum = 0.0f;
    for (int a = 0; a < (fw < 1.0f ? 2 : 1); ++a)
        for (int b = 0; b < (fz < 1.0f ? 2 : 1); ++b)
            for (int c = 0; c < (fy < 1.0f ? 2 : 1); ++c) {
                const uint32_t row = ((w[a] * r.in.z + z[b]) * r.in.y + y[c]) * r.in.x;
                const float weight = gw[a] * gz[b] * gy[c];
                float v = gx[0] * float(input[row + x[0]]);
                if (fx < 1.0f) v += gx[1] * float(input[row + x[1]]);
                sum += weight * v;
            }
    output[i] = E(sum);
}

// Calls f.template run<M, C>() for the codes; false (nothing called) for others.
template <typename F>
bool dispatchResize(int32_t mode, int32_t coordinate, F&& f) {
#define NODRA_CUDA_RESIZE_CASE(M, C)    \
    if (mode == M && coordinate == C) { \
        f.template run<M, C>();         \
        return true;                    \
    }
#define NODRA_CUDA_RESIZE_MODE(M) \
    NODRA_CUDA_RESIZE_CASE(M, 0)  \
    NODRA_CUDA_RESIZE_CASE(M, 1)  \
    NODRA_CUDA_RESIZE_CASE(M, 2)  \
    NODRA_CUDA_RESIZE_CASE(M, 3)  \
    NODRA_CUDA_RESIZE_CASE(M, 4)
    NODRA_CUDA_RESIZE_MODE(0)
    NODRA_CUDA_RESIZE_MODE(1)
#undef NODRA_CUDA_RESIZE_MODE
#undef NODRA_CUDA_RESIZE_CASE
    return false;
}

}  // namespace nodra::dnn::cuda::kernels
