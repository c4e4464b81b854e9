// Resampling of stacks of float planes by separable cubic convolution: Catmull-Rom
// weights, corner-aligned positions (the first and last destination samples fall on
// the first and last source samples), clamped borders. Each plane is resampled
// vertically into a row buffer, then horizontally from it. The planes are spread
// over threads started for the call, by whole planes, and joined before it returns.
#pragma once

#include <cstdint>
#include <vector>

#include "nodra/nodra.h"

namespace nodra::pose {

// Four weights and the clamped source indices they apply to, for one destination
// position of one axis.
struct CubicTap {
    float w[4];
    int32_t i[4];
};
static_assert(sizeof(CubicTap) == 32, "a tap is four weights and four indices");

// The taps of dst positions over a src-long axis, in single precision:
// p = i x (src - 1) / (dst - 1) (0 for a destination of length 1), g = floor(p),
// t = p - g, indices g - 1 .. g + 2 clamped to [0, src - 1].
std::vector<CubicTap> buildCubicTaps(uint32_t dst, uint32_t src);

// Every destination value is the resampled one x 1/256 - 0.5 (8-bit colour values
// become network input values). The source shape gives srcW (x), srcH (y) and
// z x w planes; the destination holds as many planes of dstW x dstH.
void resizeInputPlanes(const NODRAShape& srcShape, const float* src, float* dst, uint32_t dstW,
                       uint32_t dstH);
// Every destination value is the resampled one.
void resizeMapPlanes(const NODRAShape& srcShape, const float* src, float* dst, uint32_t dstW,
                     uint32_t dstH);

// The planes [first, first + count) of one thread.
struct PlaneRun {
    uint32_t first;
    uint32_t count;
};
// How `planes` planes are spread over `hardwareThreads` (the platform's count): runs
// of ceil(planes / threads) planes, one thread each, the calling thread's run last
// (the remainder). No thread count (0) or no planes: the caller's run alone.
std::vector<PlaneRun> planPlaneRuns(uint32_t planes, uint32_t hardwareThreads);

// The hardware thread count the resampler spreads over: the platform's, or the count
// a test set (0 restores the platform's).
uint32_t resamplerThreadCount();
void setResamplerThreadCountForTesting(uint32_t count);

}  // namespace nodra::pose
