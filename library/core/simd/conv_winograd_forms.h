// The Winograd convolution's forms table, beside its {level, factory} table
// (Winograd::kernelTable): the schedules a layer's jobs can take, each with its
// name, the problems, levels and thread counts it applies to, and the schedule
// the object plans and runs for it. The object walks the rows in order and plans
// the first that applies, so the order is the preference; tests and benchmarks
// force a form by name (ScopedKernelForm(kWinogradFamily, name)). Every decision
// of the planner lives in winogradSizes(), a pure function of the problem, the
// level and the thread count that the rows' rules and the object's plan share.
#pragma once

#include <cstdint>

#include "core/simd/conv_winograd_kernels.h"
#include "core/simd/kernel_forms.h"

namespace nodra::core::simd {

// The family's name for ScopedKernelForm.
inline constexpr const char kWinogradFamily[] = "winograd";

// One compute's shape: the batch, the output extents, the output channels M and
// the input channels per group Cg, whether the layer is depthwise (group M, Cg 1)
// and whether its activation is a per-position one.
struct WinogradProblem {
    int64_t batch, outH, outW;
    int32_t m, cg;
    bool depthwise, positional;
};

// The schedules, one per row of winogradForms() (the bodies they run are named
// after them: conv_winograd_<form>_body.h).
enum class WinogradForm : int32_t {
    Depthwise,         // the step schedule, one channel plane after the other
    WholeSteps,        // the step schedule in jobs of whole steps (all blocks of a step)
    SharedByElements,  // the shared fill, products by pairs of elements, then a store pass
    Shared,            // the shared fill, then products by output-channel block
    StepRuns,          // the step schedule in runs of steps per pass over the weights
    Steps,             // the step schedule in jobs of units
};

// The tiles per step and the lane group of a level's core (0: no lane products).
constexpr int32_t winogradLanes(IsaLevel level) {
    return level == IsaLevel::AVX512 ? winograd_avx512::kLanes
           : level == IsaLevel::AVX2 ? winograd_avx2::kLanes
           : level == IsaLevel::SSE2 ? winograd_sse2::kLanes
                                     : winograd_nosimd::kLanes;
}
constexpr int32_t winogradLaneGroup(IsaLevel level) {
    return level == IsaLevel::AVX512 ? winograd_avx512::kLaneGroup
           : level == IsaLevel::AVX2 ? winograd_avx2::kLaneGroup
           : level == IsaLevel::SSE2 ? winograd_sse2::kLaneGroup
                                     : winograd_nosimd::kLaneGroup;
}

// What a problem gets at a level on a number of threads: the tile, the blocks and
// areas of WinogradJob, and the sizes and job counts of every form (each plan
// reads its own). The flags are the forms' rules.
struct WinogradSizes {
    bool tooLarge = false;  // more units than int32 counts: no form applies
    int32_t lanes = 0, laneGroup = 0;
    int32_t tile = 2, elements = 16;
    int32_t ocBlock = 1, ocBlocks = 1, icBlock = 1, vChannels = 1, vStride = 16;
    int64_t tiles = 0, steps = 0, units = 0, maxJobs = 1;
    // The step schedule: the step-runs form's steps per run (1: the steps one at a
    // time) and its jobs, the floats of a job's work area for steps one at a time
    // and for the runs, the jobs of the other step forms.
    int32_t runSteps = 1;
    int64_t runJobs = 1;
    uint64_t stepFloats = 0, runFloats = 0;
    int64_t batchSteps = 0, stepJobs = 1, wholeStepJobs = 1;
    bool wholeSteps = false;
    // The shared schedule: the product pass's block and steps per pass over a
    // block's weights, whether product jobs fetch V ahead, the shared V area, the
    // fill and product units and jobs, a product job's work area.
    bool shared = false;
    int32_t sharedBlock = 1, sharedStepGroup = 1;
    bool sharedFetch = false;
    uint64_t sharedVFloats = 0;
    int64_t fillUnits = 0, fillJobs = 0, productUnits = 0, productJobs = 0;
    uint64_t productFloats = 0;
    // Its products by elements: the lane groups of a product unit, the output
    // channels of a store unit, their units and jobs, a store job's work area and
    // the sums.
    bool byElements = false;
    int32_t unitGroups = 1, storeBlock = 1;
    int64_t elementUnits = 0, elementJobs = 0, storeUnits = 0, storeJobs = 0;
    uint64_t storeFloats = 0, accFloats = 0;
};

WinogradSizes winogradSizes(const WinogradProblem& problem, IsaLevel level, int threads);

using WinogradFormTable = KernelFormTable<WinogradProblem, WinogradForm, WinogradForm>;

// Depthwise, whole-steps, shared-by-elements, shared, step-runs, steps (the last
// applies to every problem of group 1 at every level).
const WinogradFormTable& winogradForms();

}  // namespace nodra::core::simd
