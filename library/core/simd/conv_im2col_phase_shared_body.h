// The shared phase form of the im2col convolution: each image's phase planes are
// built once, split by input channels, so that no product job builds them again;
// the products then take rectangles of grid positions by output channels.
#pragma once

#include "core/simd/conv_im2col_phase_body.h"

namespace nodra::core::simd {
namespace {

// The phase build (kPhaseBuild): units are input channels, u = image x cg + c, each
// building its channel's phase planes of every row into p.phases.
template <typename Ops>
void im2colPhaseBuildJob2D(const Im2Col2DJob& p, int32_t begin, int32_t end) {
    const uint32_t rowPhases = im2colPhasesUsed(p.kh, p.dh, p.sh);
    const uint32_t colPhases = im2colPhasesUsed(p.kw, p.dw, p.sw);
    im2colPlaneRuns(p, begin, end, [&](int64_t image, const float* in, int32_t c0, int32_t c1) {
        im2colPhaseBuild<Ops>(p, in, 0, p.phaseRows + p.phaseShiftY, p.phaseRows + p.phaseShiftY,
                              rowPhases, colPhases, c0, c1, p.phases + image * p.phaseImageFloats);
    });
}

// The products (kSharedPhase): units are rectangles, u = (image x phaseParts + part) x
// phasePieces + piece: part i of the image's grid (im2colPhasePartStart) by piece j
// of its channels, [j x phasePieceRows, (j + 1) x phasePieceRows), each read from
// the shared planes in chunks of at most phaseChunk grid positions.
template <typename Ops>
void im2colSharedPhaseJob2D(const Im2Col2DJob& p, int32_t begin, int32_t end, void* work) {
    Im2ColPhaseState st = im2colPhaseState(p, static_cast<float*>(work), 0);
    const int64_t slot = static_cast<int64_t>(p.phaseParts) * p.phasePieces;
    for (int64_t u = begin; u < end;) {
        const int64_t image = u / slot;
        const int32_t part = static_cast<int32_t>(u % slot / p.phasePieces);
        const int32_t first = static_cast<int32_t>(u % p.phasePieces);
        const int32_t last =
            end - u < p.phasePieces - first ? first + static_cast<int32_t>(end - u) : p.phasePieces;
        const int32_t g = static_cast<int32_t>(image % p.groups);
        const int64_t n = image / p.groups;
        const int32_t j0 = first * p.phasePieceRows;
        const int32_t j1 =
            p.mg - j0 < (last - first) * p.phasePieceRows ? p.mg : last * p.phasePieceRows;
        const int64_t gridStart = im2colPhasePartStart(p, part);
        const int64_t gridEnd = im2colPhasePartStart(p, part + 1);
        const float* base = p.phases + image * p.phaseImageFloats;
        if (p.phaseByRows) {
            // The grid is one part: its rows one at a time, from grid column 0.
            for (int64_t y = 0; y < p.hout && j0 < j1; ++y) {
                im2colPhaseProduct<Ops>(p, st, n, g, base, 0, y * p.phaseWidth, p.wout, j0, j1);
            }
            u += last - first;
            continue;
        }
        for (int64_t v = gridStart; v < gridEnd && j0 < j1; v += p.phaseChunk) {
            const int64_t count = gridEnd - v < p.phaseChunk ? gridEnd - v : p.phaseChunk;
            im2colPhaseProduct<Ops>(p, st, n, g, base, 0, v, count, j0, j1);
        }
        u += last - first;
    }
}

}  // namespace
}  // namespace nodra::core::simd
