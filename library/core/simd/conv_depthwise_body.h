// The depthwise convolution's job body, shared by its cores. Include only from a
// core's translation unit, inside that core's namespace-private code: each core
// instantiates depthwiseRunJob with its own Ops (an unnamed-namespace type), so
// every instantiation stays local to its unit.
//
// The job runs the form the object chose from the form table
// (conv_depthwise_forms.h), one body file each, every one entered as
// depthwise<Form><Ops>(job, begin, end, work). Ops says which forms the core
// builds (kFlat3x3, kFlatShifts, kStride2Rows, kRows3x3, kChannelLanes, kBands3x3,
// kPaddedPlanes) and gives the operations each form's body lists; the form
// table's rows plan a form only at the levels whose cores build it. The tile walk serves every
// core.
#pragma once

#include <type_traits>

#include "core/simd/conv_depthwise_bands_body.h"
#include "core/simd/conv_depthwise_channel_lanes_body.h"
#include "core/simd/conv_depthwise_flat_body.h"
#include "core/simd/conv_depthwise_flat_shifts_body.h"
#include "core/simd/conv_depthwise_narrow_body.h"
#include "core/simd/conv_depthwise_narrow_stride2_body.h"
#include "core/simd/conv_depthwise_padded_planes_body.h"
#include "core/simd/conv_depthwise_register_rows_body.h"
#include "core/simd/conv_depthwise_strided_body.h"
#include "core/simd/conv_depthwise_tile_walk_body.h"

namespace nodra::core::simd {
namespace {

// The job's form on planes [begin, end); a form the core does not build (never
// planned for it) runs as the tile walk.
template <typename Ops>
void depthwiseRunJob(const DepthwiseJob& j, int32_t begin, int32_t end, float* work) {
    switch (j.form) {
        case DepthwiseForm::kFlat:
            if constexpr (Ops::kFlat3x3) return depthwiseFlat<Ops>(j, begin, end, work);
            break;
        case DepthwiseForm::kFlatShifts:
            if constexpr (Ops::kFlatShifts) return depthwiseFlatShifts<Ops>(j, begin, end, work);
            break;
        case DepthwiseForm::kStrided:
            if constexpr (Ops::kStride2Rows) return depthwiseStrided<Ops>(j, begin, end, work);
            break;
        case DepthwiseForm::kNarrow:
            // On Ops::NarrowOps, or on the narrower Ops::RowOps where the object
            // planned those lanes (DepthwiseRows::lanes).
            // The narrower lanes are planned only for rows of one of their
            // vectors (narrowLanes, conv_depthwise_forms.cpp).
            if constexpr (Ops::kRows3x3) {
                using N = typename Ops::NarrowOps;
                using R = typename Ops::RowOps;
                if constexpr (std::is_same_v<N, R>) {
                    return depthwiseNarrow<N, DepthwiseRows::kMaxNarrowVectors>(j, begin, end,
                                                                                work);
                } else {
                    if (j.rows.lanes == N::kLanes) {
                        return depthwiseNarrow<N, DepthwiseRows::kMaxNarrowVectors>(j, begin, end,
                                                                                    work);
                    }
                    return depthwiseNarrow<R, 1>(j, begin, end, work);
                }
            }
            break;
        case DepthwiseForm::kNarrowStride2:
            if constexpr (Ops::kRows3x3) {
                return depthwiseNarrowStride2<typename Ops::RowOps>(j, begin, end, work);
            }
            break;
        case DepthwiseForm::kStridedTwoSums:
            // Planned only where the columns are split by permutes.
            if constexpr (Ops::kStride2Rows) {
                if constexpr (!Ops::kStride2InLane) {
                    return depthwiseStrided<Ops, true>(j, begin, end, work);
                }
            }
            break;
        case DepthwiseForm::kRegisterRows:
            if constexpr (Ops::kRows3x3) {
                return depthwiseRegisterRows<typename Ops::RowOps>(j, begin, end, work);
            }
            break;
        case DepthwiseForm::kChannelLanes:
            if constexpr (Ops::kChannelLanes) {
                return depthwiseChannelLanes<Ops>(j, begin, end, work);
            }
            break;
        case DepthwiseForm::kChannelLanes5x5:
            if constexpr (Ops::kChannelLanes) {
                return depthwiseChannelLanes<Ops, 5>(j, begin, end, work);
            }
            break;
        case DepthwiseForm::kBands:
            if constexpr (Ops::kBands3x3) return depthwiseBands<Ops>(j, begin, end, work);
            break;
        case DepthwiseForm::kPaddedPlanes:
            if constexpr (Ops::kPaddedPlanes) {
                return depthwisePaddedPlanes<Ops>(j, begin, end, work);
            }
            break;
        case DepthwiseForm::kTileWalk:
            break;
    }
    depthwiseTileWalk<Ops>(j, begin, end, work);
}

}  // namespace
}  // namespace nodra::core::simd
