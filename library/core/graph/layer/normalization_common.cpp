/*
 * Checks the input blobs of normalization layers and rescales groups of elements in a float32
 * buffer. mergeAxisGroups turns the dims and axis marks into two lists of (extent, stride):
 * stepping through the kept list gives the start of a group, stepping through the reduced list
 * gives its elements. normalizeGroups hands out group numbers, on the pool for larger work, and
 * normalizeGroup reads a group once or twice to get its divisor before a last pass writes it. No
 * two groups share an output element, so they can run in parallel without locks.
 */
#include "core/graph/layer/normalization_common.h"

#include <cmath>

#include "core/graph/blob.h"
#include "runtime/nodra_instance.h"
#include "util/concat_message.h"
#include "util/datatype.h"
#include "util/exceptions.h"
#include "util/thread_pool.h"

namespace nodra::core::normalization {

using util::concatMessage;
using util::exceptions::NodraInvalidLayer;

// Null entries are skipped, so an input that is not connected passes the check.
void checkNoSequence(const BlobList& inputs, const std::string& name, const std::string& type) {
    for (const std::shared_ptr<Blob>& input : inputs) {
        if (input && input->isSequence()) {
            throw NodraInvalidLayer(name, type, "input blob type should not be Sequence");
        }
    }
}

// Stops at the first mismatch, so the message names the lowest offending index. With input 0 alone
// the loop does not run and the check passes.
void checkSameDatatype(const BlobList& inputs, const std::string& name, const std::string& type) {
    std::shared_ptr<Blob> x = lockBlob(inputs, 0);
    for (size_t i = 1; i < inputs.size(); ++i) {
        std::shared_ptr<Blob> input = getBlobAt(inputs, i);
        if (input && input->getDatatype() != x->getDatatype()) {
            throw NodraInvalidLayer(
                name, type,
                concatMessage("Unexpected input[", i, "] datatype. Expected is ",
                              util::datatypeName(x->getDatatype()), " but actual is ",
                              util::datatypeName(input->getDatatype()), " ."));
        }
    }
}

void checkFloatInput(const BlobList& inputs, const std::string& name, const std::string& type) {
    std::shared_ptr<Blob> input = getBlobAt(inputs, 0);
    if (input && !input->isFloatingPoint()) {
        throw NodraInvalidLayer(
            name, type,
            concatMessage(
                "Unexpected input[", 0,
                "] datatype. Expected is float32|float64|float16|bfloat16, but actual is ",
                util::datatypeName(input->getDatatype()), " ."));
    }
}

// Example: dims {2, 3, 4, 5} with axes 0, 2 and 3 marked give the runs (20, marked), (3, kept),
// (2, marked) from the inside out, with strides 1, 20 and 60. The result is reduced = {(2, 60),
// (20, 1)}, kept = {(3, 20)}, so 3 groups of 40 elements.
AxisGroups mergeAxisGroups(const std::vector<uint64_t>& dims, const std::vector<bool>& marked) {
    // Merged runs from the innermost axis out, so that each stride is the product of
    // the extents inside it.
    std::vector<std::pair<uint64_t, bool>> runs;  // (extent, marked), innermost first
    for (size_t i = dims.size(); i-- > 0;) {
        if (!runs.empty() && runs.back().second == marked[i]) {
            runs.back().first *= dims[i];
        } else {
            runs.emplace_back(dims[i], marked[i]);
        }
    }
    AxisGroups result;
    uint64_t stride = 1;
    for (const auto& run : runs) {
        auto& list = run.second ? result.reduced : result.kept;
        // Runs arrive innermost first, so inserting at the front leaves each list outermost first.
        // GroupRuns and groupOffset depend on that order: they take the last entry as the
        // innermost axis.
        list.insert(list.begin(), {run.first, stride});
        stride *= run.first;
    }
    // After the loop, stride is the product of all extents. The extent of 1 makes a single group
    // that starts at offset 0.
    if (result.kept.empty()) result.kept.emplace_back(1, stride);
    // Without a reduced axis every element is a group of its own.
    if (result.reduced.empty()) result.reduced.emplace_back(1, 1);
    result.groups = 1;
    // A zero extent makes one of these products 0, which normalizeGroups takes as nothing to do.
    for (const auto& axis : result.kept) result.groups *= axis.first;
    result.groupSize = 1;
    for (const auto& axis : result.reduced) result.groupSize *= axis.first;
    return result;
}

namespace {

// Offset of index `i` decomposed over axes [first, last) of the list, innermost last.
uint64_t groupOffset(const std::vector<std::pair<uint64_t, uint64_t>>& axes, size_t count,
                     uint64_t i) {
    // Reads i as a mixed-radix number whose lowest digit belongs to the innermost axis. With axes
    // {(2, 60), (20, 1)} and i = 23 the digits are 3 and 1, giving 3 * 1 + 1 * 60 = 63. A smaller
    // count leaves out the outer digits beyond it or, as in GroupRuns, the innermost axis.
    uint64_t offset = 0;
    for (size_t a = count; a-- > 0;) {
        offset += (i % axes[a].first) * axes[a].second;
        i /= axes[a].first;
    }
    return offset;
}

// Calls f(run start offset) for every run of the group; a run is the innermost
// reduced axis (length and step of GroupRuns).
struct GroupRuns {
    // Held by reference, so the AxisGroups must outlive this object.
    const AxisGroups& groups;
    uint64_t length = 0, step = 1, count = 0;

    explicit GroupRuns(const AxisGroups& g) : groups(g) {
        if (!g.reduced.empty()) {
            length = g.reduced.back().first;
            step = g.reduced.back().second;
            // The test for 0 avoids a division by zero on an empty axis. For reduced = {(2, 60),
            // (20, 1)} and 40 elements a group has 2 runs of length 20, starting at base and base
            // + 60.
            count = length == 0 ? 0 : g.groupSize / length;
        }
    }
    template <typename F>
    void forEach(uint64_t base, const F& f) const {
        for (uint64_t r = 0; r < count; ++r) {
            // The innermost axis is left out because f walks it itself. An empty list leaves count
            // at 0, so size() - 1 is not evaluated for one.
            f(base + groupOffset(groups.reduced, groups.reduced.size() - 1, r));
        }
    }
};

// Sum of f(x) over one run, in eight double lanes so the compiler may keep them
// in vector registers; the lanes are added in a fixed order.
template <typename F>
double runSum(const float* x, uint64_t length, uint64_t step, const F& f) {
    double lanes[8] = {0, 0, 0, 0, 0, 0, 0, 0};
    uint64_t i = 0;
    if (step == 1) {
        for (; i + 8 <= length; i += 8) {
            for (int k = 0; k < 8; ++k) lanes[k] += f(static_cast<double>(x[i + k]));
        }
    }
    // Takes the tail of a contiguous run, at most 7 elements, or the whole of a strided one, all
    // in lane 0.
    for (; i < length; ++i) lanes[0] += f(static_cast<double>(x[i * step]));
    return ((lanes[0] + lanes[1]) + (lanes[2] + lanes[3])) +
           ((lanes[4] + lanes[5]) + (lanes[6] + lanes[7]));
}

// Sum of squares of one contiguous run: sixteen float32 lanes (each holds at most
// length / 16 terms, so its rounding stays near float32 precision) that the compiler
// keeps in vector registers, added together in double.
double runSumOfSquares(const float* x, uint64_t length) {
    float lanes[16] = {};
    uint64_t i = 0;
    for (; i + 16 <= length; i += 16) {
        for (int k = 0; k < 16; ++k) lanes[k] += x[i + k] * x[i + k];
    }
    double total = 0.0;
    // The last elements, at most 15, are squared in double and skip the float32 lanes.
    for (; i < length; ++i) total += static_cast<double>(x[i]) * x[i];
    for (int k = 0; k < 16; ++k) total += static_cast<double>(lanes[k]);
    return total;
}

// Reduces each statistic to a divisor and a shift, then applies both in one linear pass. The
// statistics are complete before the first write to y. The epsilon counts for RootMeanSquare only.
void normalizeGroup(float* y, const float* x, const GroupRuns& runs, uint64_t base,
                    GroupStatistic statistic, float epsilon) {
    const uint64_t length = runs.length, step = runs.step;
    // At least 1 here, since normalizeGroups returns early on empty groups; the divisions by count
    // rely on it.
    const auto count = static_cast<double>(runs.groups.groupSize);
    double scale = 0.0;
    double shift = 0.0;  // y = x * scale + shift
    double divisor = 0.0;
    switch (statistic) {
        case GroupStatistic::L1: {
            runs.forEach(base, [&](uint64_t at) {
                divisor += runSum(x + at, length, step, [](double v) { return std::fabs(v); });
            });
            break;
        }
        case GroupStatistic::L2:
        case GroupStatistic::RootMeanSquare: {
            double squares = 0.0;
            runs.forEach(base, [&](uint64_t at) {
                squares += step == 1 ? runSumOfSquares(x + at, length)
                                     : runSum(x + at, length, step, [](double v) { return v * v; });
            });
            // For the group {3, 4} the squares sum to 25: L2 divides by 5, RootMeanSquare with
            // epsilon 0 by sqrt(12.5), about 3.54.
            divisor = statistic == GroupStatistic::L2
                          ? std::sqrt(squares)
                          : std::sqrt(squares / count + static_cast<double>(epsilon));
            break;
        }
        case GroupStatistic::MeanVariance: {
            double total = 0.0;
            runs.forEach(base, [&](uint64_t at) {
                total += runSum(x + at, length, step, [](double v) { return v; });
            });
            const double mean = total / count;
            double deviations = 0.0;
            runs.forEach(base, [&](uint64_t at) {
                deviations += runSum(x + at, length, step,
                                     [mean](double v) { return (v - mean) * (v - mean); });
            });
            // Population variance, divided by count and not count - 1. The group {1, 3} has mean
            // 2, deviations 2 and divisor 1, which gives {-1, 1}.
            divisor = std::sqrt(deviations / count);
            shift = -mean;
            break;
        }
    }
    // Not positive (or NaN): the group has nothing to normalize by.
    if (divisor > 0.0 && std::isfinite(1.0 / divisor)) scale = 1.0 / divisor;
    const auto k = static_cast<float>(scale);
    // shift is still in units of x, so it is scaled here: (x - mean) / divisor = x * scale - mean
    // * scale. A scale of 0 clears both terms, which turns finite inputs into zeros.
    const auto b = static_cast<float>(shift * scale);
    runs.forEach(base, [&](uint64_t at) {
        const float* in = x + at;
        float* out = y + at;
        if (step == 1) {
            for (uint64_t i = 0; i < length; ++i) out[i] = in[i] * k + b;
        } else {
            for (uint64_t i = 0; i < length; ++i) out[i * step] = in[i * step] * k + b;
        }
    });
}

}  // namespace

void normalizeGroups(const std::weak_ptr<NodraInstance>& instance, float* y, const float* x,
                     const AxisGroups& groups, GroupStatistic statistic, float epsilon) {
    if (groups.groups == 0 || groups.groupSize == 0) return;
    const GroupRuns runs(groups);
    const auto body = [&](int64_t first, int64_t last) {
        for (auto g = static_cast<uint64_t>(first); g < static_cast<uint64_t>(last); ++g) {
            normalizeGroup(y, x, runs, groupOffset(groups.kept, groups.kept.size(), g), statistic,
                           epsilon);
        }
    };
    std::shared_ptr<util::ThreadPool> pool = lockThreadPool(instance);
    const auto total = static_cast<int64_t>(groups.groups);
    // Work is divided by whole groups, so a single group stays on the calling thread however large
    // it is.
    if (!pool || total == 1 || groups.groups * groups.groupSize <= 4096) {
        body(0, total);
        return;
    }
    util::parallelFor(*pool, int64_t{0}, total, int64_t{1}, body);
}

}  // namespace nodra::core::normalization
