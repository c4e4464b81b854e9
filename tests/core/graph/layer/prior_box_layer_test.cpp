// PriorBox through the Caffe graph builder against a double-precision reference of
// the box layout: aspect-ratio expansion with flip and de-duplication, the
// sqrt(min * max) box, whole-pixel sizes, clipping, a fixed step against the cell
// size from the shapes, one and four variances; and the refusals with their texts.
#include "core/graph/layer/prior_box_layer.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "support/layer_harness.h"

namespace prior_box_layer_test {
namespace {

using nodra::test::cpuOnlyOptions;
using nodra::test::expectRefused;
using nodra::test::HarnessOptions;
using nodra::test::HarnessOutput;
using nodra::test::HarnessOutputs;
using nodra::test::HarnessTensor;
using nodra::test::LayerHarness;
using nodra::test::LayerOp;
using nodra::test::makeTensor;

// One set of values feeds both the layer, through text(), and priorReference, so the two cannot
// drift apart. maxSizes must be empty or as long as minSizes, and variances must hold one or four
// entries, because the reference indexes them that way.
struct PriorParams {
    std::vector<double> minSizes;
    std::vector<double> maxSizes;
    std::vector<double> ratios;
    bool flip = true;
    bool clip = false;
    // Zero means not given and is left out of the text. A negative step is written out, but the
    // reference treats it like a missing one.
    double step = 0;
    double offset = 0.5;
    std::vector<double> variances{0.1, 0.1, 0.2, 0.2};

    // Writes the parameters as protobuf text, where a list is the same key repeated and an empty
    // list writes nothing.
    std::string text() const {
        std::string s = "prior_box_param {";
        const auto list = [&s](const char* key, const std::vector<double>& values) {
            // std::to_string keeps six decimals, so 30.7 becomes 30.700000. A test value with more
            // decimals would reach the layer rounded but the reference unrounded.
            for (double v : values) s += std::string(" ") + key + ": " + std::to_string(v);
        };
        list("min_size", minSizes);
        list("max_size", maxSizes);
        list("aspect_ratio", ratios);
        s += flip ? " flip: true" : " flip: false";
        s += clip ? " clip: true" : " clip: false";
        if (step != 0) s += " step: " + std::to_string(step);
        s += " offset: " + std::to_string(offset);
        list("variance", variances);
        return s + " }";
    }
};

// The expanded ratio list: 1, then each new ratio followed by its reciprocal.
std::vector<double> expandRatios(const PriorParams& p) {
    // With ratios {2, 0.5, 1, 3} and flip the list grows to 1, 2, 1/2, 3, 1/3, and 0.5 and 1 are
    // skipped. Without flip, 0.5 is new when its turn comes, which gives 1, 2, 0.5, 3.
    std::vector<double> out{1.0};
    for (double r : p.ratios) {
        bool listed = false;
        for (double e : out) listed = listed || std::fabs(r - e) < 1e-6;
        if (listed) continue;
        out.push_back(r);
        // The reciprocal needs no check of its own: with flip on, the list already holds the
        // reciprocal of each entry, so a new ratio has a new reciprocal.
        if (p.flip) out.push_back(1.0 / r);
    }
    return out;
}

// Builds the expected output from the shapes alone; the values of the two inputs are not read. The
// map is the first input and the image the second, both with height and width as dimensions 2 and
// 3.
HarnessOutputs priorReference(const PriorParams& p, const std::vector<HarnessTensor>& in) {
    // Kept as doubles so that the cell size below is not cut to a whole number: an image 70 wide
    // over 3 columns gives cells of 23.33.
    const double h = in[0].dims[2], w = in[0].dims[3];
    const double imgH = in[1].dims[2], imgW = in[1].dims[3];
    const double cellW = p.step > 0 ? p.step : imgW / w;
    const double cellH = p.step > 0 ? p.step : imgH / h;
    const std::vector<double> ratios = expandRatios(p);
    std::vector<double> boxes;
    // Turns a centre and a size in pixels into left, top, right and bottom as fractions of the
    // image. Clipping comes after the division, so its bounds are 0 and 1.
    const auto add = [&](double cx, double cy, double bw, double bh) {
        double v[4] = {(cx - bw / 2) / imgW, (cy - bh / 2) / imgH, (cx + bw / 2) / imgW,
                       (cy + bh / 2) / imgH};
        for (double x : v) boxes.push_back(p.clip ? std::min(1.0, std::max(0.0, x)) : x);
    };
    // The nesting is the output order: rows, columns, min sizes, and within a min size the square
    // box, the max box and then the ratios. The comparison is by position, so swapping any of
    // these would fail.
    for (int y = 0; y < h; ++y) {
        for (int x = 0; x < w; ++x) {
            const double cx = (x + p.offset) * cellW, cy = (y + p.offset) * cellH;
            for (size_t s = 0; s < p.minSizes.size(); ++s) {
                const double m = std::trunc(p.minSizes[s]);
                add(cx, cy, m, m);
                if (!p.maxSizes.empty()) {
                    // Both sizes are cut to whole pixels before the product: 50 and 90.9 give
                    // sqrt(50 * 90), about 67.08.
                    const double side = std::sqrt(m * std::trunc(p.maxSizes[s]));
                    add(cx, cy, side, side);
                }
                // Starts at 1 because entry 0 is the ratio 1, whose box is the square already
                // added.
                for (size_t r = 1; r < ratios.size(); ++r) {
                    // Width times height stays m * m, and width over height is the ratio.
                    add(cx, cy, m * std::sqrt(ratios[r]), m / std::sqrt(ratios[r]));
                }
            }
        }
    }
    HarnessOutput out;
    // The second dimension separates the boxes from their variances. The last counts coordinates,
    // four to a box, and is 0 when there are no min sizes.
    out.dims = {1, 2, static_cast<int64_t>(boxes.size())};
    out.values = boxes;
    for (size_t i = 0; i < boxes.size(); ++i) {
        // The values start as a copy of the boxes and the variances are appended behind them, one
        // for each coordinate. The loop is bounded by boxes, which does not grow. Four variances
        // go round in coordinate order, while a single one is repeated.
        out.values.push_back(p.variances.size() == 1 ? p.variances[0] : p.variances[i % 4]);
    }
    return {out};
}

// Makes the map and the image. Their zeros are filler; a case differs from another only in heights
// and widths.
std::vector<HarnessTensor> shapes(int64_t h, int64_t w, int64_t imgH, int64_t imgW) {
    return {makeTensor("map", {1, 2, h, w}, std::vector<double>(2 * h * w, 0.0)),
            makeTensor("image", {1, 3, imgH, imgW}, std::vector<double>(3 * imgH * imgW, 0.0))};
}

TEST(PriorBoxLayer, BoxesAgainstTheReference) {
    struct Case {
        const char* name;
        PriorParams params;
        int64_t h, w, imgH, imgW;
        // Counted by hand, as a check on the reference as well. maxBox has two min sizes with a
        // square, a max box and ratios 2 and 1/2 each, hence 8.
        size_t boxesPerCell;
    };
    PriorParams flipDedupe;
    flipDedupe.minSizes = {30};
    flipDedupe.ratios = {2, 0.5, 1, 3};
    // A copy of the finished set, so the ratios must be assigned before this line. The later
    // variants depend on the order in the same way.
    PriorParams noFlip = flipDedupe;
    noFlip.flip = false;
    PriorParams maxBox;
    maxBox.minSizes = {30.7, 50};
    maxBox.maxSizes = {60, 90.9};
    maxBox.ratios = {2};
    PriorParams clipped = maxBox;
    clipped.clip = true;
    PriorParams stepped = flipDedupe;
    // With step 16 and offset 0.25 the centres fall at 4, 20 and 36 in both directions, whatever
    // the image size.
    stepped.step = 16;
    stepped.offset = 0.25;
    PriorParams oneVariance = maxBox;
    oneVariance.variances = {0.3};
    PriorParams noSizes;
    noSizes.ratios = {2};
    PriorParams negativeStep = flipDedupe;
    negativeStep.step = -4;
    const std::vector<Case> cases = {
        // 1, 2, 1/2, 3, 1/3: 0.5 and 1 are already listed.
        {"flip and de-duplication", flipDedupe, 3, 4, 30, 40, 5},
        {"no flip", noFlip, 3, 4, 30, 40, 4},
        {"sqrt(min x max) box, whole-pixel sizes", maxBox, 2, 3, 100, 120, 8},
        {"clip", clipped, 2, 3, 100, 120, 8},
        {"fixed step from the parameters", stepped, 3, 3, 50, 70, 5},
        {"negative step: cells from the shapes", negativeStep, 3, 3, 50, 70, 5},
        {"one variance", oneVariance, 2, 2, 64, 64, 8},
        {"no sizes: no boxes", noSizes, 2, 2, 64, 64, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LayerHarness h(LayerOp::caffe("PriorBox", c.params.text()),
                       shapes(c.h, c.w, c.imgH, c.imgW));
        const HarnessOutputs expected = priorReference(c.params, h.inputs);
        // Ties the reference to the hand count before it is used to judge the layer: 3 * 4 cells
        // with 5 boxes of 4 coordinates make 240.
        EXPECT_EQ(expected[0].dims[2], static_cast<int64_t>(c.h * c.w * c.boxesPerCell * 4));
        h.check([&c](const std::vector<HarnessTensor>& in) { return priorReference(c.params, in); },
                cpuOnlyOptions(1e-6, 1e-5));
    }
}

// The expected values are written out here without priorReference, so a mistake shared by the
// layer and the reference would still show up.
TEST(PriorBoxLayer, KnownBoxes) {
    // One cell of a 300 x 300 image: centre (150, 150); the max box of sizes 30 and 60
    // has side sqrt(1800); ratio 2 gives 30 sqrt(2) x 30 / sqrt(2).
    PriorParams p;
    // The fraction is dropped, so the square box has side 30 and reaches from 135 to 165.
    p.minSizes = {30.7};
    p.maxSizes = {60};
    p.ratios = {2};
    p.flip = false;
    p.variances = {0.5};
    LayerHarness h(LayerOp::caffe("PriorBox", p.text()), shapes(1, 1, 300, 300));
    // Half sizes: s for the max box, a and b for half the width and half the height of the ratio 2
    // box.
    const double s = std::sqrt(1800.0) / 2, a = 15 * std::sqrt(2.0), b = 15 / std::sqrt(2.0);
    HarnessOutput out;
    out.dims = {1, 2, 12};
    out.values = {135 / 300.0,     135 / 300.0,     165 / 300.0,     165 / 300.0,
                  (150 - s) / 300, (150 - s) / 300, (150 + s) / 300, (150 + s) / 300,
                  (150 - a) / 300, (150 - b) / 300, (150 + a) / 300, (150 + b) / 300};
    // Three boxes have 12 coordinates, and the single variance is repeated for each of them.
    out.values.insert(out.values.end(), 12, 0.5);
    h.check([out](const std::vector<HarnessTensor>&) { return HarnessOutputs{out}; },
            cpuOnlyOptions(1e-6, 1e-5));
}

TEST(PriorBoxLayer, Refusals) {
    struct Case {
        const char* name;
        std::string params;
        std::string message;
        int32_t status;
    };
    // The parameters are raw text because some cases hold what PriorParams::text() cannot write,
    // such as the unsupported key. Apart from the broken rule the text is kept valid, so that no
    // other refusal comes first.
    const std::vector<Case> cases = {
        {"min_size 0", "prior_box_param { min_size: 0 variance: 0.1 }",
         "min_size must be greater than 0", -10},
        {"negative min_size", "prior_box_param { min_size: -3 variance: 0.1 }",
         "min_size must be greater than 0", -10},
        {"max_size equal to min_size",
         "prior_box_param { min_size: 30 max_size: 30 variance: 0.1 }",
         "min_size must be less than max_size", -10},
        {"max_size below min_size", "prior_box_param { min_size: 30 max_size: 20 variance: 0.1 }",
         "min_size must be less than max_size", -10},
        {"more max sizes than min sizes",
         "prior_box_param { min_size: 30 max_size: 40 max_size: 50 variance: 0.1 }",
         "min_size and max_size must be same number of elements", -10},
        {"no variance", "prior_box_param { min_size: 30 }", "variance must be 1 or 4 elements",
         -10},
        {"two variances", "prior_box_param { min_size: 30 variance: 0.1 variance: 0.2 }",
         "variance must be 1 or 4 elements", -10},
        {"aspect ratio 0", "prior_box_param { min_size: 30 aspect_ratio: 0 variance: 0.1 }",
         "aspect_ratio must be greater than 0", -10},
        {"an image-size key", "prior_box_param { min_size: 30 img_size: 300 variance: 0.1 }",
         "An unsupported keyword is present in the subtree: img_size", -4},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        expectRefused(LayerHarness(LayerOp::caffe("PriorBox", c.params), shapes(2, 2, 8, 8)),
                      c.message, c.status);
    }
    // This trace holds to the end of the test. The parameters below are valid and only the image
    // input is left out, so the input count is the one thing to refuse.
    SCOPED_TRACE("one input");
    expectRefused(LayerHarness(LayerOp::caffe("PriorBox",
                                              "prior_box_param { min_size: 3 "
                                              "variance: 0.1 }"),
                               {shapes(2, 2, 8, 8)[0]}),
                  "Expected 2 input blobs, but 1 blobs specified.");
}

}  // namespace
}  // namespace prior_box_layer_test
