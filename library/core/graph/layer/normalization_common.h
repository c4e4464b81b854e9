// Blob checks shared by the normalization layers (GroupNorm, InstanceNormalization,
// LayerNormalization, ...), each raising NodraInvalidLayer with the layer's name and
// display type, and the loop that normalizes groups of elements taken over a set of
// axes (LpNormalization, MeanVarianceNormalization, root-mean-square normalization).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/graph/layer_base.h"

namespace nodra::core::normalization {

// "input blob type should not be Sequence" for any present input that is a sequence.
void checkNoSequence(const BlobList& inputs, const std::string& name, const std::string& type);

// Every present input from 1 on must share input 0's element type: "Unexpected
// input[i] datatype. Expected is <X type> but actual is <type> .".
void checkSameDatatype(const BlobList& inputs, const std::string& name, const std::string& type);

// Input 0, when connected, must hold a floating-point type: "Unexpected input[0]
// datatype. Expected is float32|float64|float16|bfloat16, but actual is <type> .".
void checkFloatInput(const BlobList& inputs, const std::string& name, const std::string& type);

// A contiguous tensor seen as groups: the elements that differ only along the
// marked axes form one group. Runs of neighbouring axes with the same mark are
// merged, so `reduced` and `kept` hold (extent, element stride) of the merged axes,
// outermost first. Without a kept axis, kept is {(1, element count)}.
struct AxisGroups {
    std::vector<std::pair<uint64_t, uint64_t>> reduced;
    std::vector<std::pair<uint64_t, uint64_t>> kept;
    uint64_t groups = 0;     // product of the kept extents
    uint64_t groupSize = 0;  // product of the reduced extents
};

// `marked[a]` tells whether axis a is reduced; dims and marked have the same size.
// Element counts were checked when the shape was made, so the products fit.
AxisGroups mergeAxisGroups(const std::vector<uint64_t>& dims, const std::vector<bool>& marked);

enum class GroupStatistic : int32_t {
    L1 = 0,              // y = x / sum|x|
    L2 = 1,              // y = x / sqrt(sum x*x)
    MeanVariance = 2,    // y = (x - mean) / sqrt(variance)
    RootMeanSquare = 3,  // y = x / sqrt(mean(x*x) + epsilon)
};

// Normalizes every group of x into y (same layout). Sums are taken in double (the
// squares of a contiguous run in float32 lanes, added in double); a group whose
// divisor is not positive (a zero row, equal values under MeanVariance, a zero root
// with epsilon 0) gives zeros, never NaN. The variance is taken about the mean in a
// second pass, so equal values give exactly 0. Groups are spread over the
// instance's pool when there are more than 4096 elements.
void normalizeGroups(const std::weak_ptr<NodraInstance>& instance, float* y, const float* x,
                     const AxisGroups& groups, GroupStatistic statistic, float epsilon);

}  // namespace nodra::core::normalization
