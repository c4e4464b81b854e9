// The im2col job bodies: one entry per dimension form, which runs the schedule the
// job record names (Im2Col2DSchedule: a form's products or a step that prepares
// their operands) from the form bodies conv_im2col_<form>_body.h. The per-level units
// (conv_im2col_<level>.cpp) define their block routines as a struct Ops (see
// conv_im2col_columns_body.h) and instantiate these entries with it. A level
// without an sgemm (Ops::kOnSgemm false) runs the blocks form whatever the job.
#pragma once

#include "core/simd/conv_im2col_blocks_body.h"
#include "core/simd/conv_im2col_columns_body.h"
#include "core/simd/conv_im2col_compact_body.h"
#include "core/simd/conv_im2col_direct_body.h"
#include "core/simd/conv_im2col_flipped_body.h"
#include "core/simd/conv_im2col_flipped_panels_body.h"
#include "core/simd/conv_im2col_phase_body.h"
#include "core/simd/conv_im2col_phase_shared_body.h"
#include "core/simd/conv_im2col_plain_body.h"
#include "core/simd/conv_im2col_row_panels_body.h"

namespace nodra::core::simd {
namespace {

template <typename Ops>
void im2colRunJob2D(const Im2Col2DJob& p, int32_t begin, int32_t end, void* work) {
    if constexpr (Ops::kOnSgemm) {
        using S = Im2Col2DSchedule;
        switch (p.schedule) {
            case S::kCompact:
                im2colCompactJob2D<Ops>(p, begin, end);
                return;
            case S::kGatherPositions:
                im2colGatherPositionsJob2D<Ops>(p, begin, end);
                return;
            case S::kGatherPlanes:
                im2colGatherPlanesJob2D<Ops>(p, begin, end);
                return;
            case S::kFlippedPanels:
                im2colFlippedPanelsJob2D<Ops>(p, begin, end, work);
                return;
            case S::kFlipped:
                im2colFlippedJob2D<Ops>(p, begin, end, work);
                return;
            case S::kRowPanels:
                im2colRowPanelsJob2D<Ops>(p, begin, end, work);
                return;
            case S::kPhaseBuild:
            case S::kSharedPhase:
            case S::kPhase:
                if constexpr (Ops::kPhaseRows) {
                    if (p.schedule == S::kPhaseBuild) {
                        im2colPhaseBuildJob2D<Ops>(p, begin, end);
                    } else if (p.schedule == S::kSharedPhase) {
                        im2colSharedPhaseJob2D<Ops>(p, begin, end, work);
                    } else {
                        im2colPhaseJob2D<Ops>(p, begin, end, work);
                    }
                    return;
                }
                break;
            case S::kDirect:
                if constexpr (Ops::kDirectLanes > 0) {
                    im2colDirectJob2D<Ops>(p, begin, end, work);
                    return;
                }
                break;
            case S::kPlain:
            case S::kBlocks:
                break;
        }
        if (p.sgemm != nullptr) {
            im2colPlainJob2D<Ops>(p, begin, end, work);
            return;
        }
    }
    im2colBlocksJob2D<Ops>(p, begin, end, work);
}

}  // namespace
}  // namespace nodra::core::simd
