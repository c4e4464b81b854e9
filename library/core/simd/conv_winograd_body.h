// The Winograd job body over a core's product routine. Ops provides
//   kLanes                 tiles per step
//   products(P, U, V, n)   P[e x kLanes + l] += sum over c < n (ascending) of
//                          U[c x 16 + e] x V[(c x 16 + e) x kLanes + l]
// Everything here has internal linkage and uses no library templates.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/simd/activation.h"
#include "core/simd/activation_prelu.h"
#include "core/simd/conv_winograd_kernels.h"

namespace nodra::core::simd {
namespace {

// V = B^T d B of the window at (iy0, ix0) of one input plane, written to lane l of
// the channel's 16 rows; values outside the plane count as 0 and are not read.
inline void winogradInputTile(const WinogradJob& p, const float* plane, int64_t iy0,
                              int64_t ix0, float* v, int32_t lanes, int32_t l) {
    float d[4][4];
    if (iy0 >= 0 && iy0 + 4 <= p.h && ix0 >= 0 && ix0 + 4 <= p.w) {
        const float* src = plane + iy0 * p.w + ix0;
        for (int32_t r = 0; r < 4; ++r) {
            for (int32_t c = 0; c < 4; ++c) d[r][c] = src[r * p.w + c];
        }
    } else {
        for (int32_t r = 0; r < 4; ++r) {
            const int64_t iy = iy0 + r;
            for (int32_t c = 0; c < 4; ++c) {
                const int64_t ix = ix0 + c;
                d[r][c] = (iy >= 0 && iy < p.h && ix >= 0 && ix < p.w) ? plane[iy * p.w + ix]
                                                                       : 0.0f;
            }
        }
    }
    float t[4][4];
    for (int32_t c = 0; c < 4; ++c) {
        t[0][c] = d[0][c] - d[2][c];
        t[1][c] = d[1][c] + d[2][c];
        t[2][c] = d[2][c] - d[1][c];
        t[3][c] = d[3][c] - d[1][c];
    }
    for (int32_t r = 0; r < 4; ++r) {
        v[(r * 4 + 0) * lanes + l] = t[r][0] - t[r][2];
        v[(r * 4 + 1) * lanes + l] = t[r][1] + t[r][2];
        v[(r * 4 + 2) * lanes + l] = t[r][2] - t[r][1];
        v[(r * 4 + 3) * lanes + l] = t[r][3] - t[r][1];
    }
}

// The V area of `count` channels starting at `channel` for the step's tiles.
inline void winogradTransformInputs(const WinogradJob& p, int64_t n, int32_t channel,
                                    int32_t count, int64_t t0, float* v) {
    const int32_t lanes = p.lanes;
    for (int32_t c = 0; c < count; ++c) {
        const float* plane = p.input + n * p.inBatch + static_cast<int64_t>(channel + c) * p.inChannel;
        float* vc = v + static_cast<size_t>(c) * 16 * lanes;
        // Tile coordinates advance along the row (no division per tile).
        int64_t ty = t0 / p.tilesW;
        int64_t tx = t0 % p.tilesW;
        for (int32_t l = 0; l < lanes; ++l) {
            if (t0 + l >= p.tiles) {
                for (int32_t e = 0; e < 16; ++e) vc[e * lanes + l] = 0.0f;
                continue;
            }
            winogradInputTile(p, plane, 2 * ty - p.padTop, 2 * tx - p.padLeft, vc, lanes, l);
            if (++tx == p.tilesW) {
                tx = 0;
                ++ty;
            }
        }
    }
}

// Y = A^T P A of lane l.
inline void winogradOutputTile(const float* prod, int32_t lanes, int32_t l, float y[4]) {
    float q[16];
    for (int32_t e = 0; e < 16; ++e) q[e] = prod[e * lanes + l];
    float t0[4], t1[4];
    for (int32_t c = 0; c < 4; ++c) {
        t0[c] = q[c] + q[4 + c] + q[8 + c];
        t1[c] = q[4 + c] - q[8 + c] + q[12 + c];
    }
    y[0] = t0[0] + t0[1] + t0[2];
    y[1] = t0[1] - t0[2] + t0[3];
    y[2] = t1[0] + t1[1] + t1[2];
    y[3] = t1[1] - t1[2] + t1[3];
}

template <typename Ops>
void winogradRunJob(const WinogradJob& p, int32_t begin, int32_t end, void* work) {
    const int32_t lanes = p.lanes;
    float* v = static_cast<float*>(work);
    float* prod = v + static_cast<size_t>(p.icBlock) * 16 * lanes;
    float* stage = prod + static_cast<size_t>(p.ocBlock) * 16 * lanes;
    for (int64_t u = begin; u < end; ++u) {
        // Depthwise units walk one channel plane after the other, the others one
        // step of tiles after the other (every output-channel block of a step in
        // turn, sharing the input windows in cache).
        const int32_t j = static_cast<int32_t>(p.depthwise ? (u / p.steps) % p.ocBlocks
                                                           : u % p.ocBlocks);
        const int64_t s = p.depthwise ? u % p.steps : (u / p.ocBlocks) % p.steps;
        const int64_t n = u / (static_cast<int64_t>(p.ocBlocks) * p.steps);
        const int32_t oc0 = j * p.ocBlock;
        const int32_t ocCount = p.m - oc0 < p.ocBlock ? p.m - oc0 : p.ocBlock;
        const int64_t t0 = s * lanes;
        for (size_t i = 0; i < static_cast<size_t>(ocCount) * 16 * lanes; ++i) prod[i] = 0.0f;
        if (p.depthwise) {
            winogradTransformInputs(p, n, oc0, 1, t0, v);
            Ops::products(prod, p.weights + static_cast<size_t>(oc0) * 16, v, 1);
        } else {
            for (int32_t ic0 = 0; ic0 < p.cg; ic0 += p.icBlock) {
                const int32_t icCount = p.cg - ic0 < p.icBlock ? p.cg - ic0 : p.icBlock;
                winogradTransformInputs(p, n, ic0, icCount, t0, v);
                for (int32_t o = 0; o < ocCount; ++o) {
                    Ops::products(prod + static_cast<size_t>(o) * 16 * lanes,
                                  p.weights + (static_cast<size_t>(oc0 + o) * p.cg + ic0) * 16, v,
                                  icCount);
                }
            }
        }
        // Output stage, one pair of tiles (A, B) at a time in the staging layout of
        // two rows of four floats: A's two columns, then B's.
        int64_t ty = t0 / p.tilesW;
        int64_t tx = t0 % p.tilesW;
        for (int32_t l = 0; l < lanes && t0 + l < p.tiles; l += 2) {
            const int64_t tB = t0 + l + 1;
            const int64_t yA = 2 * ty, xA = 2 * tx;
            if (++tx == p.tilesW) {
                tx = 0;
                ++ty;
            }
            const int64_t yB = 2 * ty, xB = 2 * tx;
            if (++tx == p.tilesW) {
                tx = 0;
                ++ty;
            }
            for (int32_t o = 0; o < ocCount; ++o) {
                const int32_t oc = oc0 + o;
                float ya[4], yb[4];
                winogradOutputTile(prod + static_cast<size_t>(o) * 16 * lanes, lanes, l, ya);
                winogradOutputTile(prod + static_cast<size_t>(o) * 16 * lanes, lanes, l + 1, yb);
                float* st = stage + static_cast<size_t>(o) * 8;
                const float b = p.bias[oc];
                st[0] = b + ya[0];
                st[1] = b + ya[1];
                st[4] = b + ya[2];
                st[5] = b + ya[3];
                st[2] = b + yb[0];
                st[3] = b + yb[1];
                st[6] = b + yb[2];
                st[7] = b + yb[3];
                if (p.addend != nullptr) {
                    const float* add = p.addend + n * p.addBatch + oc * p.addChannel;
                    for (int32_t r = 0; r < 2; ++r) {
                        for (int32_t c = 0; c < 2; ++c) {
                            if (yA + r < p.outH && xA + c < p.outW) {
                                st[r * 4 + c] += add[(yA + r) * p.addRow + xA + c];
                            }
                            if (tB < p.tiles && yB + r < p.outH && xB + c < p.outW) {
                                st[r * 4 + 2 + c] += add[(yB + r) * p.addRow + xB + c];
                            }
                        }
                    }
                }
            }
            if (p.positional != nullptr) {
                p.positional->applyTwoTiles2x2(stage, ocCount, static_cast<int32_t>(n), oc0,
                                               static_cast<int32_t>(yA), static_cast<int32_t>(xA),
                                               static_cast<int32_t>(yB), static_cast<int32_t>(xB));
            } else if (p.normal != nullptr) {
                p.normal->apply(stage, ocCount * 8);
            }
            for (int32_t o = 0; o < ocCount; ++o) {
                float* out = p.output + n * p.outBatch + static_cast<int64_t>(oc0 + o) * p.outChannel;
                const float* st = stage + static_cast<size_t>(o) * 8;
                for (int32_t r = 0; r < 2; ++r) {
                    for (int32_t c = 0; c < 2; ++c) {
                        if (yA + r < p.outH && xA + c < p.outW) {
                            out[(yA + r) * p.outW + xA + c] = st[r * 4 + c];
                        }
                        if (tB < p.tiles && yB + r < p.outH && xB + c < p.outW) {
                            out[(yB + r) * p.outW + xB + c] = st[r * 4 + 2 + c];
                        }
                    }
                }
            }
        }
    }
}

}  // namespace
}  // namespace nodra::core::simd
