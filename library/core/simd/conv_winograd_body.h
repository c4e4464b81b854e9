// The Winograd job body over a core's product routine: the entry that runs a
// job's units in the form its plan chose. Each instruction-set unit defines
// struct Ops in its own anonymous namespace with what the forms' bodies ask for
// (see conv_winograd_body_common.h). Everything here has internal linkage and
// uses no library templates.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/simd/conv_winograd_elements_body.h"
#include "core/simd/conv_winograd_shared_body.h"
#include "core/simd/conv_winograd_step_runs_body.h"
#include "core/simd/conv_winograd_steps_body.h"

namespace nodra::core::simd {
namespace {

// A job of the form its plan chose, on tiles of side K (4 only with lane products
// and vector transforms, group 1).
template <typename Ops, int32_t K>
void winogradRunTiles(const WinogradJob& p, int32_t begin, int32_t end, void* work) {
    if (p.sharedV != nullptr) {
        if (p.fillShared) {
            winogradFillShared<Ops, K>(p, begin, end);
        } else if (p.sharedAcc == nullptr) {
            winogradRunSharedProducts<Ops, K>(p, begin, end, work);
        } else if constexpr (Ops::kLaneProducts && Ops::kVectorTransforms) {
            // The planner gives the schedule by elements to lane-product cores only.
            if (p.storeShared) {
                winogradStoreShared<Ops, K>(p, begin, end, work);
            } else {
                winogradRunElementProducts<Ops, K>(p, begin, end);
            }
        }
        return;
    }
    if constexpr (Ops::kLaneProducts && Ops::kVectorTransforms) {
        if (p.stepGroup > 1 && !p.depthwise && p.laneWeights != nullptr && p.ocBlocks == 1) {
            winogradRunStepRuns<Ops, K>(p, begin, end, work);
            return;
        }
    }
    winogradRunSteps<Ops, K>(p, begin, end, work);
}

template <typename Ops>
void winogradRunJob(const WinogradJob& p, int32_t begin, int32_t end, void* work) {
    if constexpr (Ops::kLaneProducts && Ops::kVectorTransforms) {
        if (p.tile == 4) {
            winogradRunTiles<Ops, 4>(p, begin, end, work);
            return;
        }
    }
    winogradRunTiles<Ops, 2>(p, begin, end, work);
}

}  // namespace
}  // namespace nodra::core::simd
