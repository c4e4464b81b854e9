// The grouped direct convolution's forms table, beside its {level, factory} table
// (GroupedDirect::kernelTable): the schedules its jobs can take, each with its
// name and the problems, levels and thread counts it applies to. The object plans
// the first row that applies; tests and benchmarks force one by name
// (ScopedKernelForm(kGroupedDirectFamily, name)).
#pragma once

#include <cstdint>

#include "core/simd/kernel_forms.h"

namespace nodra::core::simd {

// The family's name for ScopedKernelForm.
inline constexpr const char kGroupedDirectFamily[] = "grouped-direct";

// One compute's shape: the batch, the output extents, the groups, the output and
// input channels of a group, the kernel and strides, and whether the activation is
// a per-position one.
struct GroupedDirectProblem {
    int64_t batch, outH, outW;
    int32_t groups, mg, cg;
    int32_t kh, kw, sh, sw;
    bool positional;
};

enum class GroupedDirectForm : int32_t {
    // Bands of output rows, tiles of a group's output channels in the lanes by
    // positions in the registers (a group of exactly the level's lanes).
    ChannelLanes,
    RowTiles,  // bands of output rows, tiles of a group's channels by row vectors
};

// The most taps of a kernel the row tiles take (their offsets live on the stack
// of the plan).
constexpr int32_t kGroupedDirectMaxTaps = 64;

using GroupedDirectFormTable =
    KernelFormTable<GroupedDirectProblem, GroupedDirectForm, GroupedDirectForm>;

// channel_lanes (groups of as many output channels as the level has lanes: 8 at
// AVX2, 16 at AVX-512, 4 at SSE2 and without SIMD; output rows that are not whole
// vectors), then row_tiles (every level and thread count); neither takes a
// positional activation.
const GroupedDirectFormTable& groupedDirectForms();

}  // namespace nodra::core::simd
