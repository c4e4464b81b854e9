// The grouped direct convolution's forms table (conv_grouped_direct_forms.h).
#include "core/simd/conv_grouped_direct_forms.h"

namespace nodra::core::simd {
namespace {

// Row tiles take any kernel of up to kGroupedDirectMaxTaps taps; a positional
// activation (PRelu) is left to the families that address positions.
bool rowTilesApply(const GroupedDirectProblem& p, IsaLevel /*level*/, int /*threads*/) {
    return !p.positional && p.kh * p.kw <= kGroupedDirectMaxTaps;
}

}  // namespace

const GroupedDirectFormTable& groupedDirectForms() {
    static const GroupedDirectFormTable table = {
        {"row_tiles", rowTilesApply, GroupedDirectForm::RowTiles, GroupedDirectForm::RowTiles},
    };
    return table;
}

}  // namespace nodra::core::simd
