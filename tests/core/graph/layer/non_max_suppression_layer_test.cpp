// NonMaxSuppression through the graph builder and the shared box routines directly:
// small fixtures for each boundary of the selection (threshold equalities, ties,
// zero-area and NaN boxes, the two box formats, absent and oversized limits), random
// batches against a double-precision greedy reference, 10 000 random boxes through
// selectCandidates, and the refusals with their texts.
#include "core/graph/layer/non_max_suppression_layer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <numeric>
#include <random>
#include <string>
#include <vector>

#include "support/layer_harness.h"

namespace non_max_suppression_layer_test {
namespace {

using nodra::core::makeBoxFromCenter;
using nodra::core::makeBoxFromCorners;
using nodra::core::NmsBox;
using nodra::core::nmsOverlap;
using nodra::core::selectCandidates;
using nodra::test::cpuOnlyOptions;
using nodra::test::expectRefused;
using nodra::test::HarnessOptions;
using nodra::test::HarnessOutput;
using nodra::test::HarnessOutputs;
using nodra::test::HarnessTensor;
using nodra::test::LayerHarness;
using nodra::test::LayerOp;
using nodra::test::makeTensor;

// Used for one score and one coordinate in the fixtures, where the box concerned must be left out
// whatever the thresholds are.
const double kNan = std::numeric_limits<double>::quiet_NaN();

// A box as four corner values in double precision.
struct RefBox {
    // x2 may be below x1, and y2 below y1: a centre-form box with a negative size keeps its
    // reversed edges.
    double x1, y1, x2, y2;
};

double refOverlap(const RefBox& a, const RefBox& b) {
    const double areaA = (a.x2 - a.x1) * (a.y2 - a.y1);
    const double areaB = (b.x2 - b.x1) * (b.y2 - b.y1);
    const double w = std::min(a.x2, b.x2) - std::max(a.x1, b.x1);
    const double h = std::min(a.y2, b.y2) - std::max(a.y1, b.y1);
    // Boxes that merely touch, and boxes with a zero or negative area, count as not overlapping.
    // The early return also keeps the divisor below positive.
    if (w <= 0 || h <= 0 || areaA <= 0 || areaB <= 0) return 0.0;
    // Intersection over union. For [0,2]x[0,1] and [1,2]x[0,1] the areas are 2 and 1 and the
    // intersection is 1, giving 1 / (2 + 1 - 1) = 0.5.
    return w * h / (areaA + areaB - w * h);
}

// Plain O(n^2) greedy suppression: the best remaining box is kept, every remaining
// box overlapping it by more than the threshold is dropped; NaN never selected.
std::vector<uint32_t> refSelect(const std::vector<RefBox>& boxes, const std::vector<double>& scores,
                                double scoreThreshold, double iouThreshold, size_t limit) {
    std::vector<uint32_t> order;
    for (uint32_t i = 0; i < boxes.size(); ++i) {
        const RefBox& b = boxes[i];
        if (std::isnan(b.x1) || std::isnan(b.y1) || std::isnan(b.x2) || std::isnan(b.y2)) continue;
        // The comparison is strict, so a score equal to the threshold is left out. It is also
        // false for a NaN score, which keeps NaN away from the sort, whose comparator needs a
        // consistent order.
        if (scores[i] > scoreThreshold) order.push_back(i);
    }
    // Stability settles ties: indices enter in ascending order, so equal scores stay in index
    // order.
    std::stable_sort(order.begin(), order.end(),
                     [&](uint32_t a, uint32_t b) { return scores[a] > scores[b]; });
    std::vector<uint32_t> kept;
    std::vector<bool> dropped(order.size(), false);
    // A limit of 0 returns nothing here, whereas selectCandidates still yields the best box for a
    // keep limit of 0.
    for (size_t i = 0; i < order.size() && kept.size() < limit; ++i) {
        // A dropped box must not suppress others. If A drops B, a box that overlaps B but not A is
        // still kept.
        if (dropped[i]) continue;
        kept.push_back(order[i]);
        for (size_t j = i + 1; j < order.size(); ++j) {
            // Strictly greater, so an overlap equal to the threshold leaves both boxes in.
            if (refOverlap(boxes[order[i]], boxes[order[j]]) > iouThreshold) dropped[j] = true;
        }
    }
    return kept;
}

// Corner-form ONNX boxes [y1, x1, y2, x2] (or centre form [y, x, h, w]) as RefBoxes.
std::vector<RefBox> refBoxes(const double* d, size_t count, bool center) {
    std::vector<RefBox> out;
    for (size_t i = 0; i < count; ++i, d += 4) {
        if (center) {
            // The input lists y before x, and RefBox lists x before y. The values {0.6, 0.5, 1, 1}
            // become x from 0 to 1 and y from 0.1 to 1.1. A width of -1 around x = 0.5 gives x1 =
            // 1 and x2 = 0, which refOverlap treats as overlapping nothing.
            out.push_back({d[1] - d[3] / 2, d[0] - d[2] / 2, d[1] + d[3] / 2, d[0] + d[2] / 2});
        } else {
            // Opposite corners may come in either order, so they are sorted per axis. std::min and
            // std::max return their first argument when the comparison is false, so the fixture's
            // NaN in d[1] reaches both x1 and x2 and refSelect skips the box.
            out.push_back({std::min(d[1], d[3]), std::min(d[0], d[2]), std::max(d[1], d[3]),
                           std::max(d[0], d[2])});
        }
    }
    return out;
}

// Inputs: boxes [B, N, 4], scores [B, C, N], then the optional limit, IoU and score
// threshold (absent when the tensor has no name).
HarnessOutputs nmsReference(const std::vector<HarnessTensor>& in, bool center) {
    // The shapes are taken as valid. There must also be at least one box, since the address of an
    // element of the box values is taken below.
    const size_t batches = in[0].dims[0], boxes = in[0].dims[1], classes = in[1].dims[1];
    const size_t limit =
        in.size() > 2 && !in[2].name.empty() ? static_cast<size_t>(in[2].values[0]) : 0;
    const double iou = in.size() > 3 && !in[3].name.empty() ? in[3].values[0] : 0.0;
    // Without a score threshold the bar is the lowest finite float, so ordinary negative scores
    // pass as well.
    const double score = in.size() > 4 && !in[4].name.empty()
                             ? in[4].values[0]
                             : std::numeric_limits<float>::lowest();
    HarnessOutput out;
    out.datatype = 7;
    for (size_t b = 0; b < batches; ++b) {
        const std::vector<RefBox> ref = refBoxes(&in[0].values[b * boxes * 4], boxes, center);
        for (size_t c = 0; c < classes; ++c) {
            // Scores are laid out by batch, then class, then box. With 3 classes and 60 boxes,
            // batch 1 and class 2 start at (1 * 3 + 2) * 60 = 300. The classes of a batch share
            // its boxes but are suppressed separately.
            const auto first = in[1].values.begin() + (b * classes + c) * boxes;
            const std::vector<double> s(first, first + boxes);
            if (limit == 0) continue;
            for (uint32_t k : refSelect(ref, s, score, iou, limit)) {
                // A row is batch, class and box index. Rows follow the order of selection, best
                // score first, and are not sorted by box index.
                out.values.insert(out.values.end(), {double(b), double(c), double(k)});
            }
        }
    }
    // With nothing selected the shape is {0, 3}, so the column count survives an empty result.
    out.dims = {static_cast<int64_t>(out.values.size() / 3), 3};
    return {out};
}

LayerOp nmsOp(bool center = false) {
    // For corner boxes the attribute is left out instead of being set to 0, so those tests also
    // cover its default.
    return LayerOp::onnx("NonMaxSuppression", 11,
                         center ? "attribute { name: \"center_point_box\" i: 1 type: INT }" : "");
}

HarnessTensor limitInput(int64_t value) {
    HarnessTensor t = makeTensor("max", {1}, {double(value)}, 7);
    // The limit is an int64 tensor of one element marked constant, unlike the two thresholds,
    // which are passed as ordinary tensors.
    t.constant = true;
    return t;
}
HarnessTensor iouInput(double value) { return makeTensor("iou", {1}, {value}); }
HarnessTensor scoreInput(double value) { return makeTensor("score", {1}, {value}); }

// Runs the harness and also checks the expected rows written out by hand.
void checkRows(const std::vector<HarnessTensor>& inputs, bool center,
               const std::vector<double>& rows) {
    LayerHarness h(nmsOp(center), inputs);
    const HarnessOutputs expected = nmsReference(inputs, center);
    // Two comparisons separate the causes of a failure: this one holds the reference to the
    // handwritten rows, and the harness check below holds the layer to the reference.
    EXPECT_EQ(expected[0].values, rows) << "the reference disagrees with the fixture";
    h.check([center](const std::vector<HarnessTensor>& in) { return nmsReference(in, center); },
            cpuOnlyOptions());
}

struct FixtureCase {
    const char* name;
    bool center;
    // Four values per score, as y1, x1, y2, x2 or, when center is set, y, x, h, w. The box count
    // is taken from scores, so the two lengths must agree.
    std::vector<double> boxes;   // one batch
    std::vector<double> scores;  // one class
    int64_t limit;
    double iou;
    double score;
    // Expected output flattened into triplets of batch, class and box. As there is one batch and
    // one class, the first two numbers are 0.
    std::vector<double> rows;
};

TEST(NonMaxSuppressionLayer, SmallFixtures) {
    // Rows are listed in selection order. With scores 0.9, 0.8, 0.95 and a limit of 2, box 2 comes
    // first, then box 0, and box 1 is cut, giving {0, 0, 2, 0, 0, 0}. In the centre case the IoU
    // of 0.9 / 1.1, about 0.82, exceeds 0.5, so box 1 goes and the distant box 2 stays.
    const std::vector<FixtureCase> cases = {
        // Three disjoint boxes: only the score above 0.5 passes.
        {"score equal to the threshold is dropped",
         false,
         {0, 0, 1, 1, 0, 2, 1, 3, 0, 4, 1, 5},
         {0.5, 0.4, 0.6},
         5,
         0.5,
         0.5,
         {0, 0, 2}},
        {"IoU equal to the threshold keeps the box",
         false,
         // [0,2]x[0,1] and [1,2]x[0,1]: intersection 1, union 2, IoU 0.5.
         {0, 0, 1, 2, 0, 1, 1, 2},
         {0.9, 0.8},
         5,
         0.5,
         0.0,
         {0, 0, 0, 0, 0, 1}},
        {"IoU above the threshold suppresses",
         false,
         {0, 0, 1, 2, 0, 1, 1, 2},
         {0.9, 0.8},
         5,
         0.49,
         0.0,
         {0, 0, 0}},
        {"equal scores go to the lower index",
         false,
         {0, 0, 1, 1, 0, 0, 1, 1, 0, 0, 1, 1},
         {0.7, 0.7, 0.7},
         5,
         0.5,
         0.0,
         {0, 0, 0}},
        {"equal scores elsewhere keep index order",
         false,
         {0, 0, 1, 1, 0, 5, 1, 6, 0, 9, 1, 10},
         {0.7, 0.9, 0.7},
         5,
         0.5,
         0.0,
         {0, 0, 1, 0, 0, 0, 0, 0, 2}},
        {"zero-area boxes never suppress and are kept",
         false,
         {0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 1, 1},
         {0.9, 0.8, 0.7},
         5,
         0.0,
         0.0,
         {0, 0, 0, 0, 0, 1, 0, 0, 2}},
        {"flipped corners are put in order",
         false,
         {1, 1, 0, 0, 0, 0, 1, 1},
         {0.9, 0.8},
         5,
         0.5,
         0.0,
         {0, 0, 0}},
        {"centre format",
         true,
         // centres (0.5, 0.5) and (0.5, 0.6) of size 1: IoU 0.9/1.1.
         {0.5, 0.5, 1, 1, 0.6, 0.5, 1, 1, 5, 5, 1, 1},
         {0.9, 0.8, 0.7},
         5,
         0.5,
         0.0,
         {0, 0, 0, 0, 0, 2}},
        {"centre format, negative width overlaps nothing",
         true,
         {0.5, 0.5, 1, -1, 0.5, 0.5, 1, 1},
         {0.9, 0.8},
         5,
         0.0,
         0.0,
         {0, 0, 0, 0, 0, 1}},
        {"limit above the box count is cut to it",
         false,
         {0, 0, 1, 1, 0, 2, 1, 3},
         {0.9, 0.8},
         100,
         0.5,
         0.0,
         {0, 0, 0, 0, 0, 1}},
        {"limit stops the selection",
         false,
         {0, 0, 1, 1, 0, 2, 1, 3, 0, 4, 1, 5},
         {0.9, 0.8, 0.95},
         2,
         0.5,
         0.0,
         {0, 0, 2, 0, 0, 0}},
        {"a NaN score is never selected",
         false,
         {0, 0, 1, 1, 0, 2, 1, 3},
         {kNan, 0.8},
         5,
         0.5,
         -1.0,
         {0, 0, 1}},
        {"a NaN coordinate is never selected",
         false,
         {0, kNan, 1, 1, 0, 2, 1, 3},
         {0.9, 0.8},
         5,
         0.5,
         -1.0,
         {0, 0, 1}},
        {"nothing above the score threshold", false, {0, 0, 1, 1}, {0.1}, 5, 0.5, 0.2, {}},
    };
    for (const FixtureCase& c : cases) {
        SCOPED_TRACE(c.name);
        const auto n = static_cast<int64_t>(c.scores.size());
        checkRows(
            {makeTensor("boxes", {1, n, 4}, c.boxes), makeTensor("scores", {1, 1, n}, c.scores),
             limitInput(c.limit), iouInput(c.iou), scoreInput(c.score)},
            c.center, c.rows);
    }
}

TEST(NonMaxSuppressionLayer, AbsentOptionalInputs) {
    // The boxes share x from 0.5 to 1 over the full height, so their IoU is 0.5 / 1.5, about 0.33.
    // That is enough to drop box 1 under the default threshold of 0.
    const HarnessTensor boxes = makeTensor("boxes", {1, 2, 4}, {0, 0, 1, 1, 0, 0.5, 1, 1.5});
    const HarnessTensor scores = makeTensor("scores", {1, 1, 2}, {0.9, 0.8});
    {
        // A missing limit counts as 0, so even valid, high-scoring boxes give no rows.
        SCOPED_TRACE("no limit input: nothing is selected");
        checkRows({boxes, scores}, false, {});
    }
    {
        SCOPED_TRACE("no IoU input: any overlap suppresses");
        checkRows({boxes, scores, limitInput(5)}, false, {0, 0, 0});
    }
    SCOPED_TRACE("an omitted IoU with a score threshold");
    // A tensor without a name stands for an omitted input. It must hold the fourth place so that
    // the score threshold stays fifth. Box 1, at 0.8, is then below 0.85 and doesn't enter the
    // selection.
    HarnessTensor omitted;
    checkRows({boxes, scores, limitInput(5), omitted, scoreInput(0.85)}, false, {0, 0, 0});
}

TEST(NonMaxSuppressionLayer, EmptyBoxesGiveNoRows) {
    LayerHarness h(nmsOp(), {makeTensor("boxes", {1, 0, 4}, {}),
                             makeTensor("scores", {1, 1, 0}, {}), limitInput(3)});
    // The expected output is spelled out because nmsReference needs at least one box. Even without
    // rows, the output keeps three columns and the int64 type.
    h.check(
        [](const std::vector<HarnessTensor>&) {
            HarnessOutput out;
            out.dims = {0, 3};
            out.datatype = 7;
            return HarnessOutputs{out};
        },
        cpuOnlyOptions());
}

TEST(NonMaxSuppressionLayer, RandomBatchesAgainstTheReference) {
    // A fixed seed makes a failure repeatable.
    std::mt19937 random(7);
    std::uniform_real_distribution<double> pos(0.0, 10.0), size(0.5, 4.0), unit(0.0, 1.0);
    for (bool center : {false, true}) {
        SCOPED_TRACE(center ? "centre" : "corners");
        const int64_t batches = 2, classes = 3, count = 60;
        std::vector<double> boxes, scores;
        for (int64_t i = 0; i < batches * count; ++i) {
            // Declarators in one declaration are evaluated from left to right, so the draws reach
            // y, x, h and w in a fixed order. As arguments of a single call their order would be
            // unspecified.
            const double y = pos(random), x = pos(random), h = size(random), w = size(random);
            if (center) {
                boxes.insert(boxes.end(), {y, x, h, w});
            } else if (unit(random) < 0.5) {
                boxes.insert(boxes.end(), {y, x, y + h, x + w});
            } else {
                boxes.insert(boxes.end(), {y + h, x + w, y, x});
            }
        }
        // Scores on a coarse grid, so ties are common.
        for (int64_t i = 0; i < batches * classes * count; ++i) {
            // The grid has 20 levels from 0 to 0.95, so the 60 boxes of a class must share scores.
            // The score threshold of 0.2 lies on the grid, which also exercises the strict
            // comparison.
            scores.push_back(std::floor(unit(random) * 20) / 20);
        }
        LayerHarness h(nmsOp(center), {makeTensor("boxes", {batches, count, 4}, boxes),
                                       makeTensor("scores", {batches, classes, count}, scores),
                                       limitInput(15), iouInput(0.3), scoreInput(0.2)});
        h.check([center](const std::vector<HarnessTensor>& in) { return nmsReference(in, center); },
                cpuOnlyOptions());
    }
}

TEST(NonMaxSuppressionBoxes, HelpersOrderAndMeasure) {
    // The helpers take x before y, the reverse of the ONNX tensor layout. These corners are sorted
    // to x from 1 to 3 and y from 2 to 4, so the area is 2 * 2 = 4.
    const NmsBox corners = makeBoxFromCorners(3, 4, 1, 2);
    EXPECT_EQ(corners.x1, 1);
    EXPECT_EQ(corners.x2, 3);
    EXPECT_EQ(corners.y1, 2);
    EXPECT_EQ(corners.y2, 4);
    EXPECT_EQ(corners.area, 4);
    // Half the height is -2, so y1 = 3 + 2 = 5 and y2 = 3 - 2 = 1. The area keeps the sign: 2 * -4
    // = -8.
    const NmsBox center = makeBoxFromCenter(2, 3, 2, -4);
    EXPECT_EQ(center.x1, 1);
    EXPECT_EQ(center.x2, 3);
    EXPECT_EQ(center.y1, 5);  // a negative height stays reversed
    EXPECT_EQ(center.y2, 1);
    EXPECT_EQ(center.area, -8);
}

TEST(NonMaxSuppressionBoxes, TopKCutsBeforeSuppression) {
    // Boxes 0 and 1 are identical, so their overlap is 1, and box 2 is disjoint from both.
    const std::vector<NmsBox> boxes = {makeBoxFromCorners(0, 0, 1, 1),
                                       makeBoxFromCorners(0, 0, 1, 1),
                                       makeBoxFromCorners(5, 5, 6, 6)};
    const float scores[3] = {0.9f, 0.8f, 0.7f};
    // The two best overlap; with top 2 only one of them survives and box 2 is cut.
    EXPECT_EQ(selectCandidates(boxes, scores, 3, 0.0f, 0.5f, 10, 2), std::vector<uint32_t>{0});
    // A top count of 0 means no cut, so box 2 takes part and is kept after box 0 has suppressed
    // box 1.
    EXPECT_EQ(selectCandidates(boxes, scores, 3, 0.0f, 0.5f, 10, 0), (std::vector<uint32_t>{0, 2}));
    // A keep limit of 0 still yields the best box.
    EXPECT_EQ(selectCandidates(boxes, scores, 3, 0.0f, 0.5f, 0, 0), std::vector<uint32_t>{0});
}

TEST(NonMaxSuppressionBoxes, TenThousandRandomBoxesAgainstTheReference) {
    std::mt19937 random(11);
    std::uniform_real_distribution<float> pos(0.0f, 1000.0f), size(5.0f, 60.0f), unit(0.0f, 1.0f);
    const uint32_t count = 10000;
    std::vector<NmsBox> boxes;
    std::vector<RefBox> ref;
    std::vector<float> scores;
    std::vector<double> refScores;
    for (uint32_t i = 0; i < count; ++i) {
        const float x = pos(random), y = pos(random), w = size(random), h = size(random);
        // The far corners are rounded to float once and given to both sides. Adding the sizes in
        // double for the reference would compare slightly different boxes.
        const float x2 = x + w, y2 = y + h;
        boxes.push_back(makeBoxFromCorners(x, y, x2, y2));
        ref.push_back({x, y, x2, y2});
        scores.push_back(unit(random));
        // Widening a float to double is exact, so both sides rank the boxes by identical scores
        // and see the same ties.
        refScores.push_back(scores.back());
    }
    for (float iou : {0.0f, 0.5f}) {
        SCOPED_TRACE(iou);
        const std::vector<uint32_t> got =
            selectCandidates(boxes, scores.data(), count, 0.1f, iou, count, 0);
        EXPECT_EQ(got, refSelect(ref, refScores, 0.1f, iou, count));
        // Guards against a match that proves little, such as two nearly empty selections.
        EXPECT_GT(got.size(), 100u);
    }
}

// The selection with every later candidate compared, in the routine's own float
// arithmetic: the answer the routine's pruned search must reproduce exactly.
std::vector<uint32_t> fullSweep(const std::vector<NmsBox>& boxes, const std::vector<float>& scores,
                                float iouThreshold) {
    // There is no score filter or limit here, so callers must give selectCandidates a score
    // threshold below the lowest score and a limit of at least the box count.
    std::vector<uint32_t> order(boxes.size());
    std::iota(order.begin(), order.end(), 0u);
    std::stable_sort(order.begin(), order.end(),
                     [&](uint32_t a, uint32_t b) { return scores[a] > scores[b]; });
    std::vector<uint32_t> kept;
    std::vector<bool> dropped(order.size(), false);
    for (size_t i = 0; i < order.size(); ++i) {
        if (dropped[i]) continue;
        kept.push_back(order[i]);
        for (size_t j = i + 1; j < order.size(); ++j) {
            // Uses nmsOverlap and not refOverlap, because an exact match needs the same float
            // rounding. A double result could fall on the other side of the threshold.
            const float overlap = nmsOverlap(boxes[order[i]], boxes[order[j]]);
            // A NaN overlap drops the candidate. The comparison alone would be false and keep it.
            // Infinite coordinates can produce one, for example from infinity divided by infinity.
            if (overlap > iouThreshold || std::isnan(overlap)) dropped[j] = true;
        }
    }
    return kept;
}

TEST(NonMaxSuppressionBoxes, SearchByPositionMatchesTheFullSweep) {
    // Widths from 1e-3 to 100 (so the widest bounds the search loosely), far
    // coordinates where float spacing is coarse, reversed centre boxes, boxes sharing
    // an edge; then the cases that must fall back to comparing every candidate: an
    // infinite coordinate and a negative threshold.
    std::mt19937 random(23);
    std::uniform_real_distribution<float> unit(0.0f, 1.0f);
    // Near 1e6 neighbouring floats are 0.0625 apart, so the narrowest widths can vanish when added
    // to a coordinate.
    for (float origin : {0.0f, 1e6f}) {
        SCOPED_TRACE(origin);
        std::vector<NmsBox> boxes;
        std::vector<float> scores;
        for (int i = 0; i < 400; ++i) {
            const float cx = origin + unit(random) * 200, cy = unit(random) * 200;
            // The exponent runs from -3 to 2, spreading widths evenly by magnitude: a draw of 0
            // gives 0.001, 0.6 gives 1 and 1 gives 100.
            const float w = std::pow(10.0f, unit(random) * 5 - 3), h = unit(random) * 30;
            // This test comes first, so an index divisible by both 17 and 11, such as 187, becomes
            // a reversed box.
            if (i % 17 == 0) {
                boxes.push_back(makeBoxFromCenter(cx, cy, -w, h));
            } else if (i % 11 == 0 && !boxes.empty()) {
                const NmsBox& left = boxes.back();  // shares the previous box's right edge
                // The new box is computed from left before push_back may reallocate the vector.
                // The reference must not be used after this call.
                boxes.push_back(makeBoxFromCorners(left.x2, cy, left.x2 + w, cy + h));
            } else {
                boxes.push_back(makeBoxFromCenter(cx, cy, w, h));
            }
            // 400 scores on 40 levels produce many ties, so the order among equal scores is
            // compared as well.
            scores.push_back(std::floor(unit(random) * 40) / 40);
        }
        // With -0.5 even an overlap of 0 exceeds the threshold, so boxes far apart can suppress
        // one another and no candidate may be skipped because of its position.
        for (float iou : {0.0f, 0.2f, 0.6f, -0.5f}) {
            SCOPED_TRACE(iou);
            // Scores start at 0, so the threshold of -1 lets them all through, as fullSweep does.
            EXPECT_EQ(selectCandidates(boxes, scores.data(), 400, -1.0f, iou, 400, 0),
                      fullSweep(boxes, scores, iou));
        }
        // Changed after the loop so that the runs above see finite boxes. The stored area keeps
        // its earlier finite value, since x2 alone is overwritten.
        boxes[5].x2 = std::numeric_limits<float>::infinity();
        EXPECT_EQ(selectCandidates(boxes, scores.data(), 400, -1.0f, 0.2f, 400, 0),
                  fullSweep(boxes, scores, 0.2f));
    }
}

TEST(NonMaxSuppressionLayer, Refusals) {
    const HarnessTensor boxes = makeTensor("boxes", {1, 2, 4}, {0, 0, 1, 1, 0, 0, 1, 1});
    const HarnessTensor scores = makeTensor("scores", {1, 1, 2}, {0.9, 0.8});
    struct Case {
        const char* name;
        std::vector<HarnessTensor> inputs;
        std::string attributes;
        int32_t opset;
        std::string message;
    };
    // Starts from a valid limit and changes the shape and values together, so that the tensor is
    // consistent and its two-element shape is what gets refused.
    HarnessTensor wideLimit = limitInput(1);
    wideLimit.dims = {2};
    wideLimit.values = {1, 1};
    // The limit is optional, so the last two cases leave it out and are refused for the attribute
    // and the opset alone. Opset 9 lies just below the supported range.
    const std::vector<Case> cases = {
        {"negative limit",
         {boxes, scores, limitInput(-1)},
         "",
         11,
         "max_output_boxes_per_class must not be negative"},
        {"two-element limit",
         {boxes, scores, wideLimit},
         "",
         11,
         "Unexpected 3rd input(max_output_boxes_per_class) shape."},
        {"boxes of 3 values",
         {makeTensor("boxes", {1, 2, 3}, std::vector<double>(6, 0.0)), scores, limitInput(1)},
         "",
         11,
         "Unexpected 1st input(boxes) shape."},
        {"scores for another box count",
         {boxes, makeTensor("scores", {1, 1, 3}, {1, 1, 1}), limitInput(1)},
         "",
         11,
         "Unexpected 2nd input(scores) shape."},
        {"IoU of two values",
         {boxes, scores, limitInput(1), makeTensor("iou", {2}, {0, 0})},
         "",
         11,
         "Unexpected 4th input(iou_threshold) shape."},
        {"int64 scores",
         {boxes, makeTensor("scores", {1, 1, 2}, {1, 1}, 7), limitInput(1)},
         "",
         11,
         "Unexpected input[1] datatype. Expected is float32 but actual is int64 ."},
        {"unknown attribute",
         {boxes, scores},
         "attribute { name: \"sorted\" i: 1 type: INT }",
         11,
         "Unknown attribute 'sorted' is found."},
        {"opset 9", {boxes, scores}, "", 9, "Supported opset is 10-24"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        expectRefused(
            LayerHarness(LayerOp::onnx("NonMaxSuppression", c.opset, c.attributes), c.inputs),
            c.message);
    }
}

}  // namespace
}  // namespace non_max_suppression_layer_test
