// The large-kernel convolution's forms table, beside its {level, factory} table
// (LargeKernel::kernelTable): the job schedules a layer can take, each with its
// name, the problems, levels and thread counts it applies to, and what the object
// plans for it. The object plans the first row that applies; tests and benchmarks
// force a form by name (ScopedKernelForm(kLargeKernelFamily, name)). Every sizing
// decision lives in largeKernelSizes(), a pure function of the problem, the level
// and the thread count that the rows' rules and the object's plan share. Both
// forms run the same job body (conv_large_kernel_tiles_body.h) and give the same
// bits: a unit is a tile of some channel groups, and every output value is summed
// by its own group alone.
#pragma once

#include <cstdint>

#include "core/simd/conv_large_kernel_kernels.h"
#include "core/simd/kernel_forms.h"

namespace nodra::core::simd {

// The family's name for ScopedKernelForm.
inline constexpr const char kLargeKernelFamily[] = "large_kernel";

// One compute's shape: batch, output extents, channels and kernel.
struct LargeKernelProblem {
    int64_t batch, outH, outW;
    int32_t cout, cin, kh, kw;
};

enum class LargeKernelForm : int32_t {
    ChannelLanes,   // units of an output row and 32 channels, channels in the lanes
    ChannelBlocks,  // units of a tile and a block of channel groups
    Tiles,          // units of a tile and every channel group
};

// The widest output rows the channel lanes take (conv_bench large_5x5_28x28*).
inline constexpr int64_t kLanesMaxWidth = 28;

// The output channels a level's core sums per pass over the patch.
constexpr int32_t largeKernelGroup(IsaLevel level) {
    return level == IsaLevel::AVX512 ? large_kernel_avx512::kGroup
           : level == IsaLevel::AVX2 ? large_kernel_avx2::kGroup
           : level == IsaLevel::SSE2 ? large_kernel_sse2::kGroup
                                     : large_kernel_nosimd::kGroup;
}

struct LargeKernelSizes {
    bool tooLarge = false;  // counts past int32 or a work area past the bound: no form
    int32_t group = 1, groups = 1;
    int64_t tileRows = 0, tilesW = 0, tiles = 0;
    int64_t maxJobs = 1;
    // The channel blocks: groups per block and blocks per tile (0 where the form
    // does not apply).
    int32_t blockGroups = 0, blocks = 0;
    int32_t rowWidth = 0, channelFloats = 0;
    int64_t patchFloats = 0;
    // The channel lanes (0 where the form does not apply): 32-channel blocks, the
    // floats of a padded image's row, plane and whole, units and jobs.
    int32_t laneBlocks = 0, laneRowWidth = 0;
    int64_t lanePlaneFloats = 0, lanePatchFloats = 0, laneUnits = 0, laneMaxJobs = 1;
    // The shares of their computed values the tiles and the channel lanes store.
    double tileShare = 0.0, laneShare = 0.0;
};

LargeKernelSizes largeKernelSizes(const LargeKernelProblem& problem, IsaLevel level, int threads);

// A job's work area in floats for `blockGroups` channel groups per unit.
uint64_t largeKernelWorkFloats(const LargeKernelSizes& s, int32_t blockGroups);
// A channel-lanes job's work area in floats.
uint64_t largeKernelLaneWorkFloats(const LargeKernelSizes& s);

using LargeKernelFormTable = KernelFormTable<LargeKernelProblem, LargeKernelForm, LargeKernelForm>;

// Channel-lanes (AVX-512, output rows of at most kLanesMaxWidth columns where
// they store at least the tiles' share of their values), channel-blocks (too few tiles for the
// pool's jobs), tiles (every problem).
const LargeKernelFormTable& largeKernelForms();

}  // namespace nodra::core::simd
