// The grouped direct convolution's forms table (conv_grouped_direct_forms.h).
#include "core/simd/conv_grouped_direct_forms.h"

#include "core/simd/conv_grouped_direct_kernels.h"

namespace nodra::core::simd {
namespace {

// Row tiles take any kernel of up to kGroupedDirectMaxTaps taps; a positional
// activation (PRelu) is left to the families that address positions.
bool rowTilesApply(const GroupedDirectProblem& p, IsaLevel /*level*/, int /*threads*/) {
    return !p.positional && p.kh * p.kw <= kGroupedDirectMaxTaps;
}

// The lanes of a level's vectors (conv_grouped_direct_kernels.h).
int32_t lanesOf(IsaLevel level) {
    switch (level) {
        case IsaLevel::AVX512:
            return grouped_direct_avx512::kLanes;
        case IsaLevel::AVX2:
            return grouped_direct_avx2::kLanes;
        case IsaLevel::SSE2:
            return grouped_direct_sse2::kLanes;
        default:
            return grouped_direct_nosimd::kLanes;
    }
}

// Channel-lane tiles fill every lane whatever the row's width, for a group of
// exactly one vector of output channels; they take the rows that leave lanes of
// the row tiles' vectors empty (RegNet's 7-, 14- and 28-wide rows fill 7 of 8 at
// AVX2). Rows of whole vectors stay with the row tiles, whose stores are whole
// vectors (conv_bench regnet_g8_3x3s2_112x112x48, 56-wide rows).
bool channelLanesApply(const GroupedDirectProblem& p, IsaLevel level, int threads) {
    const int32_t lanes = lanesOf(level);
    return rowTilesApply(p, level, threads) && p.mg == lanes && p.outW % lanes != 0;
}

}  // namespace

const GroupedDirectFormTable& groupedDirectForms() {
    static const GroupedDirectFormTable table = {
        {"channel_lanes", channelLanesApply, GroupedDirectForm::ChannelLanes,
         GroupedDirectForm::ChannelLanes},
        {"row_tiles", rowTilesApply, GroupedDirectForm::RowTiles, GroupedDirectForm::RowTiles},
    };
    return table;
}

}  // namespace nodra::core::simd
