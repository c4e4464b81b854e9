// RoiAlign against a double-precision pooling on one and several threads: both
// coordinate transforms (the opset-10 and opset-16 defaults), average and maximum
// modes, adaptive and fixed sampling, regions partly outside the image, no regions,
// and the refusals of the builder and of the batch indices.
#include "core/graph/layer/roi_align_layer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "support/layer_harness.h"

namespace roi_align_layer_test {
namespace {

using nodra::test::expectRefused;
using nodra::test::HarnessOptions;
using nodra::test::HarnessOutputs;
using nodra::test::HarnessPath;
using nodra::test::HarnessTensor;
using nodra::test::LayerHarness;
using nodra::test::LayerOp;
using nodra::test::makeTensor;
using nodra::test::randomTensor;

// The cases fill this by position, so {true, false, 2, 3, 0, 1.0} means average, no half pixel,
// height 2, width 3, ratio 0 and scale 1. Reordering the fields would silently change those cases.
struct RoiSettings {
    bool average = true;
    bool halfPixel = false;  // offset 0.5, no widening, maximum from 0
    int64_t height = 1;
    int64_t width = 1;
    // Samples per bin along each axis. 0 derives the number from the bin size, separately for x
    // and y.
    int64_t ratio = 0;
    double scale = 1.0;
};

// One sampling position along one axis: the two neighbouring pixels and their weights. The default
// has zero weights, so such a sample adds nothing to the sum but still counts in the average.
struct RoiSample {
    int64_t low = 0, high = 0;
    double lw = 0, hw = 0;
};

// Builds the sample table of one axis, bin after bin, so sample k of bin p is found at p * n + k.
// The caller needs n, returned through perBin, to index the table.
std::vector<RoiSample> roiAxis(double start, double end, int64_t pooled, int64_t size,
                               const RoiSettings& s, int64_t* perBin) {
    double extent = end - start;
    // Widens a region below one pixel by moving its far end only. The region from 2.2 to 2.4 is
    // sampled as 2.2 to 3.2, while with half_pixel it keeps its extent of 0.2.
    if (!s.halfPixel) extent = std::max(extent, 1.0);
    const double bin = extent / static_cast<double>(pooled);
    // A zero extent, possible only with half_pixel, gives n = 0 here and so an empty table.
    const int64_t n = s.ratio != 0 ? s.ratio : static_cast<int64_t>(std::ceil(bin));
    *perBin = n;
    std::vector<RoiSample> table;
    for (int64_t p = 0; p < pooled; ++p) {
        for (int64_t k = 0; k < n; ++k) {
            // Samples sit in the middle of n equal slices of the bin. With start 0.5, a bin of 3.5
            // and n = 4, the first one is at 0.5 + 0.5 * 3.5 / 4 = 0.9375.
            double f = start + p * bin + (k + 0.5) * bin / static_cast<double>(n);
            RoiSample e;
            // More than one pixel before the image: the entry keeps its zero weights and index 0.
            if (f < -1.0) {
            } else if (f > static_cast<double>(size)) {
                // Past the far edge the weights stay zero as well. The index is set to the last
                // pixel, which is still a valid one to read.
                e.low = e.high = size - 1;
            } else {
                // Positions from -1 up to 0 are pulled onto the first pixel, so -0.7 reads pixel 0
                // with full weight.
                f = std::max(f, 0.0);
                const auto l = static_cast<int64_t>(std::floor(f));
                if (l < size - 1) {
                    // The nearer pixel gets the larger weight: 2.3 takes 0.7 of pixel 2 and 0.3 of
                    // pixel 3.
                    e = {l, l + 1, 1.0 - (f - l), f - l};
                } else {
                    // There is no right neighbour from the last pixel up to and including size.
                    // Both indices name the last pixel, and the zero high weight keeps it from
                    // being counted twice.
                    e = {size - 1, size - 1, 1.0, 0.0};
                }
            }
            table.push_back(e);
        }
    }
    return table;
}

// Returns a function that takes the inputs in layer order: the image as (N, C, H, W), the boxes
// and the batch indices. The settings are captured by value, so the function does not depend on
// the lifetime of the argument.
nodra::test::Reference roiReference(const RoiSettings& s) {
    return [s](const std::vector<HarnessTensor>& in) {
        const HarnessTensor& x = in[0];
        const int64_t C = x.dims[1], H = x.dims[2], W = x.dims[3];
        const int64_t regions = in[2].dims[0];
        HarnessOutputs out(1);
        out[0].dims = {regions, C, s.height, s.width};
        const double o = s.halfPixel ? 0.5 : 0.0;
        for (int64_t i = 0; i < regions; ++i) {
            const double* r = in[1].values.data() + i * 4;
            const auto b = static_cast<int64_t>(in[2].values[static_cast<size_t>(i)]);
            int64_t nx = 0, ny = 0;
            // A box is x1, y1, x2, y2, so elements 0 and 2 go to the x axis and 1 and 3 to the y
            // axis. The offset is subtracted after scaling: 6 at scale 0.5 becomes 3, then 2.5
            // with half_pixel. The tables depend only on the region and are reused for all
            // channels.
            const auto tx = roiAxis(s.scale * r[0] - o, s.scale * r[2] - o, s.width, W, s, &nx);
            const auto ty = roiAxis(s.scale * r[1] - o, s.scale * r[3] - o, s.height, H, s, &ny);
            for (int64_t c = 0; c < C; ++c) {
                // Start of channel c in the image that this region's batch index selects.
                const double* X = x.values.data() + (b * C + c) * H * W;
                for (int64_t ph = 0; ph < s.height; ++ph) {
                    for (int64_t pw = 0; pw < s.width; ++pw) {
                        double sum = 0.0;
                        // The low start is never the final answer, because without half_pixel the
                        // widening leaves at least one sample per bin.
                        double best = s.halfPixel ? 0.0 : std::numeric_limits<float>::lowest();
                        for (int64_t iy = 0; iy < ny; ++iy) {
                            const RoiSample& y = ty[static_cast<size_t>(ph * ny + iy)];
                            for (int64_t ix = 0; ix < nx; ++ix) {
                                const RoiSample& xs = tx[static_cast<size_t>(pw * nx + ix)];
                                // The four corners of the bilinear interpolation, each already
                                // multiplied by its weight. Average mode adds them up, whereas
                                // maximum mode takes the largest single term and not the largest
                                // interpolated value.
                                const double terms[4] = {y.hw * xs.hw * X[y.high * W + xs.high],
                                                         y.hw * xs.lw * X[y.high * W + xs.low],
                                                         y.lw * xs.hw * X[y.low * W + xs.high],
                                                         y.lw * xs.lw * X[y.low * W + xs.low]};
                                sum += terms[0] + terms[1] + terms[2] + terms[3];
                                best = std::max(best, *std::max_element(terms, terms + 4));
                            }
                        }
                        const double count = static_cast<double>(nx * ny);
                        // Divides by all samples, including those outside the image, so a region
                        // partly outside gets a lower average. The test on count avoids 0 / 0 for
                        // a region without samples.
                        out[0].values.push_back(s.average ? (count > 0 ? sum / count : 0.0) : best);
                    }
                }
            }
        }
        return out;
    };
}

// An empty ctMode leaves the attribute out, so the opset's default applies. halfPixel is not
// written at all: the caller has to keep it in step with the opset and ctMode, or the reference
// computes another transform than the layer.
std::string roiAttributes(const RoiSettings& s, const std::string& ctMode) {
    std::string t = "attribute { name: \"mode\" s: \"" + std::string(s.average ? "avg" : "max") +
                    "\" type: STRING } ";
    if (!ctMode.empty()) {
        t += "attribute { name: \"coordinate_transformation_mode\" s: \"" + ctMode +
             "\" type: STRING } ";
    }
    t += "attribute { name: \"output_height\" i: " + std::to_string(s.height) + " type: INT } ";
    t += "attribute { name: \"output_width\" i: " + std::to_string(s.width) + " type: INT } ";
    t += "attribute { name: \"sampling_ratio\" i: " + std::to_string(s.ratio) + " type: INT } ";
    // std::to_string writes six decimals, so a scale that needs more would reach the layer rounded
    // while the reference uses the full value. 1.0 and 0.5 are exact.
    t += "attribute { name: \"spatial_scale\" f: " + std::to_string(s.scale) + " type: FLOAT }";
    return t;
}

HarnessTensor batchIndices(std::vector<double> values) {
    // Has to be read before the vector is moved from in the next statement.
    const auto count = static_cast<int64_t>(values.size());
    HarnessTensor t = makeTensor("batch_indices", {count}, std::move(values), 7);
    t.constant = true;
    return t;
}

// Regions inside, partly outside on every side, narrower than a pixel, and one
// entirely beyond the image.
HarnessTensor regions() {
    // Each row is x1, y1, x2, y2, laid out for a map 8 wide and 7 high. The six rows need six
    // batch indices beside them.
    return makeTensor("rois", {6, 4}, {0.5,  0.5,  6.0,  5.0,  //
                                       -3.0, -2.0, 3.0,  4.0,  //
                                       4.0,  3.0,  12.0, 9.0,  //
                                       2.2,  1.1,  2.4,  1.3,  //
                                       -0.9, 0.0,  7.5,  6.5,  //
                                       9.0,  9.0,  14.0, 15.0});
}

HarnessOptions cpuPaths() {
    HarnessOptions options;
    // Interpolation rounds, so unlike a layer that only moves values this one is not held to exact
    // equality with the double-precision reference.
    options.tolerance = {2e-5, 2e-5};
    options.paths = {HarnessPath::CpuOneThread, HarnessPath::CpuThreads};
    return options;
}
// Built once before the tests run and shared unchanged by the comparisons in this file.
const HarnessOptions kCpuPaths = cpuPaths();

TEST(RoiAlignLayer, MatchesTheReference) {
    struct Case {
        const char* what;
        int opset;
        std::string ctMode;  // empty: the opset's default
        RoiSettings settings;
    };
    // halfPixel in the settings follows the transform in use: false for opset 10 and for
    // output_half_pixel, true for the default from opset 16 and for half_pixel. Height and width
    // differ in several cases, so swapped axes would show.
    const Case cases[] = {
        {"opset 10 default output_half_pixel, avg", 10, "", {true, false, 2, 3, 0, 1.0}},
        {"opset 10 max", 10, "", {false, false, 3, 2, 0, 1.0}},
        {"opset 16 default half_pixel, avg", 16, "", {true, true, 2, 3, 0, 1.0}},
        {"opset 16 half_pixel max", 16, "", {false, true, 3, 2, 0, 1.0}},
        {"output_half_pixel at opset 16, ratio 2, scale",
         16,
         "output_half_pixel",
         {true, false, 2, 2, 2, 0.5}},
        {"half_pixel max, ratio 1", 22, "half_pixel", {false, true, 4, 4, 1, 1.0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The batch indices alternate between the two images, so a layer that ignored them or took
        // regions in image order would fail.
        LayerHarness h(LayerOp::onnx("RoiAlign", c.opset, roiAttributes(c.settings, c.ctMode)),
                       {randomTensor("x", {2, 3, 7, 8}, -4, 4, 5), regions(),
                        batchIndices({0, 1, 1, 0, 1, 0})});
        h.check(roiReference(c.settings), kCpuPaths);
    }
}

TEST(RoiAlignLayer, EdgeValues) {
    // Adaptive sampling: a region 7 wide pooled to 2 bins takes ceil(3.5) = 4 samples per
    // bin along x; a zero-width half_pixel region has no samples and gives 0 in both modes;
    // in maximum mode with half_pixel an all-negative map gives 0, with
    // output_half_pixel the largest weighted corner term.
    const HarnessTensor negative = makeTensor("x", {1, 1, 2, 2}, {-1, -2, -3, -4});
    // With ratio 2 and output_half_pixel the samples lie at 0.25 and 0.75 on both axes. The
    // largest term is then 0.25 * 0.25 * -1 = -0.0625, from the sample at (0.75, 0.75).
    const HarnessTensor box = makeTensor("rois", {1, 4}, {0, 0, 1, 1});
    // There is no transform field, so halfPixel must match the default of the opset: false at 10,
    // true at 16.
    struct Case {
        const char* what;
        int opset;
        RoiSettings settings;
        std::vector<HarnessTensor> inputs;
    };
    const Case cases[] = {
        {"adaptive",
         16,
         {true, true, 1, 2, 0, 1.0},
         {randomTensor("x", {1, 1, 3, 9}, -2, 2), makeTensor("rois", {1, 4}, {1, 0, 8, 2}),
          batchIndices({0})}},
        {"zero width avg",
         16,
         {true, true, 1, 1, 0, 1.0},
         {randomTensor("x", {1, 1, 3, 3}, 1, 2), makeTensor("rois", {1, 4}, {1, 1, 1, 2}),
          batchIndices({0})}},
        {"zero width max",
         16,
         {false, true, 1, 1, 0, 1.0},
         {randomTensor("x", {1, 1, 3, 3}, 1, 2), makeTensor("rois", {1, 4}, {1, 1, 1, 2}),
          batchIndices({0})}},
        {"negative max half_pixel",
         16,
         {false, true, 1, 1, 2, 1.0},
         {negative, box, batchIndices({0})}},
        {"negative max output_half_pixel",
         10,
         {false, false, 1, 1, 2, 1.0},
         {negative, box, batchIndices({0})}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        LayerHarness h(LayerOp::onnx("RoiAlign", c.opset, roiAttributes(c.settings, "")), c.inputs);
        h.check(roiReference(c.settings), kCpuPaths);
    }
    // Zero-width region: exactly 0 in both modes.
    for (bool average : {true, false}) {
        // Uses a literal 0 in place of the reference, so an error shared by the layer and the
        // reference would still be found.
        RoiSettings s{average, true, 1, 1, 0, 1.0};
        LayerHarness h(LayerOp::onnx("RoiAlign", 16, roiAttributes(s, "")),
                       {randomTensor("x", {1, 1, 3, 3}, 1, 2),
                        makeTensor("rois", {1, 4}, {1, 1, 1, 2}), batchIndices({0})});
        h.check(
            [](const std::vector<HarnessTensor>&) {
                return HarnessOutputs{{{1, 1, 1, 1}, {0.0}}};
            },
            kCpuPaths);
    }
}

TEST(RoiAlignLayer, NoRegionsGiveAnEmptyOutput) {
    // The boxes keep their 4 columns with 0 rows. The output has no elements, yet its other dims
    // still follow the 4 channels and the 2 by 3 bins.
    RoiSettings s{true, true, 2, 3, 0, 1.0};
    LayerHarness h(
        LayerOp::onnx("RoiAlign", 16, roiAttributes(s, "")),
        {randomTensor("x", {1, 4, 3, 3}, -1, 1), makeTensor("rois", {0, 4}, {}), batchIndices({})});
    h.check(
        [](const std::vector<HarnessTensor>&) {
            return HarnessOutputs{{{0, 4, 2, 3}, {}}};
        },
        kCpuPaths);
}

TEST(RoiAlignLayer, Refusals) {
    struct Case {
        const char* what;
        int opset;
        std::string attributes;
        std::vector<double> batch;
        std::string message;
    };
    // The defaults describe a valid call, and the two variants below change one field each, so the
    // refusal can be traced to that field.
    const RoiSettings plain;
    RoiSettings negativeRatio;
    negativeRatio.ratio = -1;
    RoiSettings noHeight;
    noHeight.height = 0;
    // Written out by hand because roiAttributes can only produce the lower-case avg and max.
    const std::string upper = "attribute { name: \"mode\" s: \"MAX\" type: STRING }";
    const Case cases[] = {
        {"opset", 9, "", {0}, "Supported opset is 10-24"},
        {"ct mode at opset 10",
         10,
         roiAttributes(plain, "half_pixel"),
         {0},
         "coordinate_transformation_mode is not supported on opset 10"},
        {"upper-case mode", 16, upper, {0}, "Unknown mode:MAX"},
        {"unknown ct mode",
         16,
         roiAttributes(plain, "align_corners"),
         {0},
         "Unknown coordinate_transformation_mode:align_corners"},
        {"negative ratio", 16, roiAttributes(negativeRatio, ""), {0}, "sampling_ratio"},
        {"no bins", 16, roiAttributes(noHeight, ""), {0}, "output_height and output_width"},
        {"unknown attribute",
         16,
         "attribute { name: \"pooled\" i: 1 type: INT }",
         {0},
         "Unknown attribute 'pooled' is found."},
        {"batch index too large", 16, "", {2}, "batch_indices[0] = 2 is outside [0, 2)."},
        {"negative batch index", 16, "", {-1}, "batch_indices[0] = -1 is outside [0, 2)."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The image batch has 2 entries, so 0 and 1 are valid indices, and the cases try the
        // nearest value on either side, 2 and -1. There is one region, hence one index in every
        // case.
        LayerHarness h(LayerOp::onnx("RoiAlign", c.opset, c.attributes),
                       {randomTensor("x", {2, 1, 3, 3}, -1, 1),
                        makeTensor("rois", {1, 4}, {0, 0, 2, 2}), batchIndices(c.batch)});
        expectRefused(h, c.message, -10);
    }
    // Shape refusals.
    LayerHarness columns(LayerOp::onnx("RoiAlign", 16, ""),
                         {randomTensor("x", {1, 1, 3, 3}, -1, 1),
                          makeTensor("rois", {1, 3}, {0, 0, 2}), batchIndices({0})});
    // The boxes have 3 columns where x1, y1, x2, y2 need 4.
    expectRefused(columns, "Unexpected RoI(input[1]) columns.", -10);
    LayerHarness mismatch(LayerOp::onnx("RoiAlign", 16, ""),
                          {randomTensor("x", {1, 1, 3, 3}, -1, 1),
                           makeTensor("rois", {1, 4}, {0, 0, 2, 2}), batchIndices({0, 0})});
    // One box comes with two batch indices, and the counts have to agree.
    expectRefused(mismatch, "num_rois are mismatch.", -10);
    // Coordinates so far out that their sample tables would be unbounded.
    LayerHarness far(LayerOp::onnx("RoiAlign", 16, ""),
                     {randomTensor("x", {1, 1, 3, 3}, -1, 1),
                      makeTensor("rois", {1, 4}, {0, 0, 1e30, 1e30}), batchIndices({0})});
    // When the sample count follows the bin size, a box 1e30 wide asks for about 1e30 samples, far
    // beyond what int64_t can hold. The layer has to refuse it before building any table.
    expectRefused(far, "needs too many samples", -10);
}

}  // namespace
}  // namespace roi_align_layer_test
