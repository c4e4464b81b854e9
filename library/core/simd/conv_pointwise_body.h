// The pointwise job body, written once over a core's register tiles: the entry
// that runs a job's units in the form its plan chose (PointwiseJob::body). Each
// instruction-set unit defines struct Ops in its own anonymous namespace, with
// what its forms' bodies ask for (see each conv_pointwise_<form>_body.h):
//   kOwnTiles      true: the own tiles (cores without the sgemm); false: the sgemm
//   kChannelTiles  true: the output-channel tiles and their slices
//   kTailDots      true: dot products for an image's last pixels
// Everything here has internal linkage and uses no library templates.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/simd/conv_pointwise_channel_tiles_body.h"
#include "core/simd/conv_pointwise_own_tiles_body.h"
#include "core/simd/conv_pointwise_sgemm_body.h"
#include "core/simd/conv_pointwise_slice_rounds_body.h"
#include "core/simd/conv_pointwise_transposed_body.h"

namespace nodra::core::simd {
namespace {

template <typename Ops>
void pointwiseRunJob(const PointwiseJob& p, int32_t begin, int32_t end, void* work) {
    if constexpr (Ops::kOwnTiles) {
        for (int32_t b = 0; b < p.blocks; ++b) pointwiseBlock<Ops>(p, b, begin, end, work);
    } else {
        switch (p.body) {
            case PointwiseBody::ChannelTiles:
                if constexpr (Ops::kChannelTiles) {
                    if (p.round == PointwiseRound::SliceProducts) {
                        pointwiseSliceProducts<Ops>(p, begin, end, work);
                    } else if (p.round == PointwiseRound::SliceSums) {
                        pointwiseSliceSums<Ops>(p, begin, end, work);
                    } else {
                        pointwiseChannelJob<Ops>(p, begin, end, work);
                    }
                }
                return;
            case PointwiseBody::Transposed:
                pointwiseTransposedJob<Ops>(p, begin, end, work);
                return;
            default:
                pointwiseSgemmJob<Ops>(p, begin, end, work);
                return;
        }
    }
}

}  // namespace
}  // namespace nodra::core::simd
