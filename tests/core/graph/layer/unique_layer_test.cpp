// nodra:isa-test
// nodra:any-level UniqueLayer
// Unique through the graph builder against a double-precision reference on one and
// several threads: with and without an axis, sorted and unsorted, all four outputs;
// outputs left out by empty names; -0 and NaN; and the refusals with their texts.
#include "core/graph/layer/unique_layer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "support/layer_harness.h"

namespace unique_layer_test {
namespace {

using nodra::test::expectRefused;
using nodra::test::HarnessOptions;
using nodra::test::HarnessOutput;
using nodra::test::HarnessOutputs;
using nodra::test::HarnessTensor;
using nodra::test::LayerHarness;
using nodra::test::LayerOp;
using nodra::test::makeTensor;
using nodra::test::randomTensor;

// NaN compares unequal even to itself, so the reference never compares raw values but goes through
// key().
const double kNan = std::numeric_limits<double>::quiet_NaN();

// A slice as a key: every NaN one value above all numbers, -0 as 0.
using Key = std::vector<std::pair<int, double>>;
// Pairs compare by their first member, so (1, 0) lies after every (0, v) and equals itself, which
// a raw NaN does not. Whole keys compare element by element from the front, and that is also the
// order of sorted slices.
Key key(const std::vector<double>& values) {
    Key k;
    for (double v : values)
        k.push_back(std::isnan(v) ? std::make_pair(1, 0.0) : std::make_pair(0, v == 0 ? 0.0 : v));
    return k;
}

// axis < -rank: no axis (flattened). Outputs Y, indices, inverse, counts.
HarnessOutputs uniqueReference(const HarnessTensor& x, int64_t axis, bool sorted) {
    // Must be decided before a negative axis is turned into a positive one, as it rests on the
    // value the caller passed.
    const bool flatten = axis < -static_cast<int64_t>(x.dims.size());
    const auto rank = static_cast<int64_t>(x.dims.size());
    if (!flatten && axis < 0) axis += rank;
    // Without an axis each element is a slice of its own. With one, outer and inner are the
    // element counts before and after it: (4,3,5) on axis 1 gives 3 slices with outer 4 and inner
    // 5.
    int64_t slices = static_cast<int64_t>(x.values.size()), outer = 1, inner = 1;
    if (!flatten) {
        slices = x.dims[axis];
        for (int64_t a = 0; a < axis; ++a) outer *= x.dims[a];
        for (int64_t a = axis + 1; a < rank; ++a) inner *= x.dims[a];
    }
    std::vector<std::vector<double>> values(slices);
    for (int64_t i = 0; i < slices; ++i) {
        for (int64_t j = 0; j < outer; ++j) {
            for (int64_t k = 0; k < inner; ++k) {
                // Collects slice i in row-major order, so its element (j, k) lands at j * inner +
                // k. With the sizes above, j = 2, i = 1, k = 3 reads element (2 * 3 + 1) * 5 + 3 =
                // 38.
                values[i].push_back(x.values[(j * slices + i) * inner + k]);
            }
        }
    }
    // Distinct keys with their first index and count, in first-occurrence order.
    std::vector<Key> keys;
    std::vector<int64_t> first, counts, inverse(slices);
    for (int64_t i = 0; i < slices; ++i) {
        const auto found = std::find(keys.begin(), keys.end(), key(values[i]));
        if (found == keys.end()) {
            keys.push_back(key(values[i]));
            first.push_back(i);
            counts.push_back(0);
        }
        // Searches again so that new and known keys take the same path; after the insertion above
        // the key is always found. The numbers stored in inverse still follow first occurrence and
        // are mapped to output positions at the end.
        const size_t u = std::find(keys.begin(), keys.end(), key(values[i])) - keys.begin();
        ++counts[u];
        inverse[i] = static_cast<int64_t>(u);
    }
    // order[p] is the number of the key that goes to output position p. Unsorted output keeps the
    // order of first occurrence.
    std::vector<size_t> order(keys.size());
    for (size_t u = 0; u < order.size(); ++u) order[u] = u;
    if (sorted) {
        // The keys are all different, so there are no ties and the result does not depend on the
        // sort being stable.
        std::sort(order.begin(), order.end(),
                  [&](size_t a, size_t b) { return keys[a] < keys[b]; });
    }
    // The reverse mapping of order, needed for the inverse output. For 2 1 1 3 4 3 the keys are
    // found as 2, 1, 3, 4, so key 0 moves to position 1 and key 1 to position 0, and the inverse 0
    // 1 1 2 3 2 becomes 1 0 0 2 3 2.
    std::vector<int64_t> position(keys.size());
    for (size_t p = 0; p < order.size(); ++p) position[order[p]] = static_cast<int64_t>(p);
    const auto unique = static_cast<int64_t>(keys.size());
    HarnessOutput y{{unique}, {}, x.datatype}, indices{{unique}, {}, 7}, inv{{slices}, {}, 7},
        cnt{{unique}, {}, 7};
    if (!flatten) {
        y.dims = x.dims;
        y.dims[axis] = unique;
    }
    y.values.assign(outer * unique * inner, 0);
    for (int64_t p = 0; p < unique; ++p) {
        const size_t u = order[p];
        for (int64_t j = 0; j < outer; ++j) {
            for (int64_t k = 0; k < inner; ++k) {
                // Copies the slice as it first occurred and not its key, in which -0 and NaN have
                // been replaced.
                y.values[(j * unique + p) * inner + k] = values[first[u]][j * inner + k];
            }
        }
        indices.values.push_back(static_cast<double>(first[u]));
        cnt.values.push_back(static_cast<double>(counts[u]));
    }
    for (int64_t i = 0; i < slices; ++i)
        inv.values.push_back(static_cast<double>(position[inverse[i]]));
    return {y, indices, inv, cnt};
}

// The axis attribute is left out when the axis lies below -rank, the same test that makes the
// reference flatten. rank is a separate argument so that a caller can have an axis written that
// its tensor does not have.
std::string attributes(int64_t axis, bool sorted, int64_t rank) {
    std::string text = "attribute { name: \"sorted\" i: " + std::to_string(sorted) + " type: INT }";
    if (axis >= -rank)
        text += " attribute { name: \"axis\" i: " + std::to_string(axis) + " type: INT }";
    return text;
}

// Unique copies values and counts them, so nothing may differ from the reference.
HarnessOptions cpuOnly() {
    HarnessOptions options;
    options.onAccelerator = false;
    options.tolerance = {0, 0};
    return options;
}

// Compares all four outputs with the reference, with axis and sorted given to both sides in the
// same way.
void checkUnique(const HarnessTensor& x, int64_t axis, bool sorted) {
    const auto rank = static_cast<int64_t>(x.dims.size());
    const HarnessOutputs expected = uniqueReference(x, axis, sorted);
    LayerHarness(LayerOp::onnx("Unique", 11, attributes(axis, sorted, rank)), {x},
                 {"y", "indices", "inverse", "counts"})
        .check([&](const std::vector<HarnessTensor>&) { return expected; }, cpuOnly());
}

// Lies below -rank for each tensor used here, which both the reference and attributes() take as no
// axis.
constexpr int64_t kNoAxis = -100;

TEST(UniqueLayer, ExamplesOfEveryForm) {
    const HarnessTensor flat = makeTensor("x", {6}, {2, 1, 1, 3, 4, 3});
    // The reference is first held against results worked out by hand, since the other tests trust
    // it.
    HarnessOutputs sorted = uniqueReference(flat, kNoAxis, true);
    EXPECT_EQ(sorted[0].values, (std::vector<double>{1, 2, 3, 4}));
    EXPECT_EQ(sorted[1].values, (std::vector<double>{1, 0, 3, 4}));
    EXPECT_EQ(sorted[2].values, (std::vector<double>{1, 0, 0, 2, 3, 2}));
    EXPECT_EQ(sorted[3].values, (std::vector<double>{2, 1, 2, 1}));
    HarnessOutputs unsorted = uniqueReference(flat, kNoAxis, false);
    EXPECT_EQ(unsorted[0].values, (std::vector<double>{2, 1, 3, 4}));
    EXPECT_EQ(unsorted[2].values, (std::vector<double>{0, 1, 1, 2, 3, 2}));
    EXPECT_EQ(unsorted[3].values, (std::vector<double>{1, 2, 2, 1}));
    const HarnessTensor rows = makeTensor("x", {3, 2}, {1, 2, 1, 2, 0, 3});
    // Rows (1,2), (1,2), (0,3): sorted, (0,3) comes first with first index 2, and (1,2) follows
    // with first index 0.
    HarnessOutputs byRow = uniqueReference(rows, 0, true);
    EXPECT_EQ(byRow[0].values, (std::vector<double>{0, 3, 1, 2}));
    EXPECT_EQ(byRow[1].values, (std::vector<double>{2, 0}));
    EXPECT_EQ(byRow[2].values, (std::vector<double>{1, 1, 0}));
    for (bool s : {true, false}) {
        checkUnique(flat, kNoAxis, s);
        checkUnique(rows, 0, s);
        checkUnique(rows, -1, s);
    }
}

TEST(UniqueLayer, RandomTensorsWithAndWithoutAxis) {
    HarnessTensor x = randomTensor("x", {4, 3, 5}, 0, 2, 13);
    for (double& v : x.values) v = std::floor(v);  // 0 or 1: many equal slices
    // -1 and -3 name the same axes as 2 and 0, so the negative forms are covered as well as the
    // positive ones.
    for (int64_t axis : {kNoAxis, int64_t{0}, int64_t{1}, int64_t{2}, int64_t{-1}, int64_t{-3}}) {
        for (bool sorted : {true, false}) {
            SCOPED_TRACE(attributes(axis, sorted, 3));
            checkUnique(x, axis, sorted);
        }
    }
    // 2000 elements with at most 300 different values must contain repeats, on an input much
    // longer than the others.
    HarnessTensor wide = randomTensor("x", {2000}, 0, 300, 4);
    for (double& v : wide.values) v = std::floor(v);
    checkUnique(wide, kNoAxis, true);
    checkUnique(wide, kNoAxis, false);
}

TEST(UniqueLayer, NegativeZeroAndNanFindTheirEntries) {
    const HarnessTensor x = makeTensor("x", {7}, {0, kNan, -0.0, 2, kNan, 1, 0});
    for (bool sorted : {true, false}) checkUnique(x, kNoAxis, sorted);
    const HarnessOutputs r = uniqueReference(x, kNoAxis, true);
    // 0, -0 and 0 count as one value, and so do the two NaN, which sort last.
    EXPECT_EQ(r[3].values, (std::vector<double>{3, 1, 1, 2}));  // 0, 1, 2, NaN
    EXPECT_EQ(r[2].values, (std::vector<double>{0, 3, 0, 2, 3, 1, 0}));
    // Rows 0 and 2 are equal only if NaN matches NaN inside a slice too.
    const HarnessTensor rows = makeTensor("x", {3, 2}, {kNan, 1, 0, 1, kNan, 1});
    for (bool sorted : {true, false}) checkUnique(rows, 0, sorted);
}

TEST(UniqueLayer, OutputsLeftOutByEmptyNames) {
    const HarnessTensor x = makeTensor("x", {6}, {2, 1, 1, 3, 4, 3});
    // The nodes below carry no sorted attribute, so comparing with the sorted reference also
    // checks that sorting is the default.
    const HarnessOutputs all = uniqueReference(x, kNoAxis, true);
    LayerHarness(LayerOp::onnx("Unique", 11), {x}, {"y", "", "", "counts"})
        .check(
            [&](const std::vector<HarnessTensor>&) {
                // The expected list holds just the named outputs, so counts moves up to second
                // place.
                return HarnessOutputs{all[0], all[3]};
            },
            cpuOnly());
    LayerHarness(LayerOp::onnx("Unique", 11), {x}, {"y"})
        .check([&](const std::vector<HarnessTensor>&) { return HarnessOutputs{all[0]}; },
               cpuOnly());
    // Here a gap in the middle is combined with a last output that is not listed at all.
    LayerHarness(LayerOp::onnx("Unique", 11), {x}, {"y", "", "inverse"})
        .check(
            [&](const std::vector<HarnessTensor>&) {
                return HarnessOutputs{all[0], all[2]};
            },
            cpuOnly());
}

TEST(UniqueLayer, Refusals) {
    const HarnessTensor x = randomTensor("x", {2, 3}, -1, 1);
    // For "axis before the rank" a rank of 3 is passed to attributes() although x has rank 2. With
    // the true rank, -3 would mean no axis, the attribute would be dropped and nothing would be
    // refused.
    struct Case {
        const char* name;
        LayerHarness harness;
        std::string message;
    } cases[] = {
        {"axis past the rank",
         LayerHarness(LayerOp::onnx("Unique", 11, attributes(2, true, 2)), {x}),
         "axis 2 is not in range(-2..1)."},
        {"axis before the rank",
         LayerHarness(LayerOp::onnx("Unique", 11, attributes(-3, true, 3)), {x}),
         "axis -3 is not in range(-2..1)."},
        {"five outputs", LayerHarness(LayerOp::onnx("Unique", 11), {x}, {"a", "b", "c", "d", "e"}),
         "Expected 1-4 output blobs, but 5 blobs specified."},
        {"opset 10", LayerHarness(LayerOp::onnx("Unique", 10), {x}), "Supported opset is 11-24"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        expectRefused(c.harness, c.message);
    }
}

}  // namespace
}  // namespace unique_layer_test
