// The depthwise convolution's forms table, beside its {level, factory} table
// (Depthwise::kernelTable): the schedules a plane can be computed in, each with
// its name, the problems and levels it applies to, its planner and the body it
// runs (DepthwiseForm, conv_depthwise_body.h). The object walks the rows in
// order and plans the first that applies, so the order is the preference; tests
// and benchmarks force a form by name (ScopedKernelForm(kDepthwiseFamily, name)).
#pragma once

#include <cstdint>
#include <vector>

#include "core/simd/conv_depthwise_kernels.h"
#include "core/simd/kernel_forms.h"

namespace nodra::core::simd {

// The family's name for ScopedKernelForm.
inline constexpr const char kDepthwiseFamily[] = "depthwise";

// One compute's geometry: kernel, strides, pads above and left, dilations, input
// and output extents, the input tensor's floats from its first to its last
// plane's last (inExtent), and whether the activation is a per-position one
// (which only the tile walk applies).
struct DepthwiseProblem {
    int32_t kh, kw, sh, sw, pt, pl, dh, dw;
    int64_t hin, win, hout, wout;
    int64_t inExtent;
    bool positional;
};

// What a form's planner fills: its own record of the job (the others stay
// empty), the flat form's masks (the job points at them), the planes per unit
// of the job split and the floats of each job's scratch.
struct DepthwisePlan {
    DepthwiseBands bands{};
    DepthwiseLanes lanes{};
    DepthwiseFlat flat{};
    DepthwiseStrided strided{};
    DepthwiseRows rows{};
    DepthwisePadded padded{};
    std::vector<uint16_t> flatMasks;
    int64_t planesPerUnit = 1;
    uint64_t workFloats = 0;
};

using DepthwisePlanner = void (*)(const DepthwiseProblem& problem, IsaLevel level,
                                  DepthwisePlan& plan);
using DepthwiseFormTable = KernelFormTable<DepthwiseProblem, DepthwisePlanner, DepthwiseForm>;

// Flat with its taps in registers, flat, strided with two sums, register rows, narrow, narrow
// stride 2, strided, channel lanes, channel lanes of 5x5 kernels, bands, padded planes, tile walk
// (the last applies to every problem at every level).
const DepthwiseFormTable& depthwiseForms();

}  // namespace nodra::core::simd
