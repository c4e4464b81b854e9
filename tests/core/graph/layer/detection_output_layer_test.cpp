// DetectionOutput through the Caffe graph builder: hand-made priors, offsets and
// confidences whose decoded boxes are known, random inputs against a double-precision
// reference (decoding, per-class suppression, the row capacity of keep_top_k and
// top_k) with shared and per-class locations, the empty result, and the refusals with
// their texts (parameters, and inputs that do not agree with each other).
#include "core/graph/layer/detection_output_layer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "core/graph/blob.h"
#include "runtime/nodra_instance.h"
#include "support/layer_harness.h"

namespace detection_output_layer_test {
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

// One set of parameters feeds both the layer, through text(), and detectionReference, so the two
// cannot drift apart within a case.
struct Params {
    int64_t classes = 3;
    int64_t background = 0;
    std::vector<int64_t> keepTopK;
    bool share = true;
    double confidence = 0.0;
    double nms = 0.45;
    int64_t topK = 0;
    std::string codeType = "CENTER_SIZE";

    std::string text() const {
        std::string s = "detection_output_param { num_classes: " + std::to_string(classes) +
                        " background_label_id: " + std::to_string(background);
        // keep_top_k is a repeated field, so an empty vector writes nothing and leaves the layer
        // to its default. The reference reads the first entry.
        for (int64_t k : keepTopK) s += " keep_top_k: " + std::to_string(k);
        s += share ? " share_location: true" : " share_location: false";
        s += " confidence_threshold: " + std::to_string(confidence);
        // The value is written without quotes, as an enum name or number, so "1" reaches the
        // parser as code_type: 1.
        s += " code_type: " + codeType;
        // std::to_string writes six decimals, so a threshold with more digits would differ between
        // the layer and the reference.
        s += " nms_param { nms_threshold: " + std::to_string(nms);
        // Zero stands for a top_k that is not given; it is left out of the text.
        if (topK != 0) s += " top_k: " + std::to_string(topK);
        return s + " } }";
    }
};

struct Box {
    double x1, y1, x2, y2;
};

// Intersection over union: two unit squares shifted by half a side share 0.5 of a union of 1.5,
// which gives 1 / 3. Boxes that just touch and boxes without area count as 0, which also avoids
// dividing by zero.
double overlap(const Box& a, const Box& b) {
    const double w = std::min(a.x2, b.x2) - std::max(a.x1, b.x1);
    const double h = std::min(a.y2, b.y2) - std::max(a.y1, b.y1);
    const double areaA = (a.x2 - a.x1) * (a.y2 - a.y1), areaB = (b.x2 - b.x1) * (b.y2 - b.y1);
    if (w <= 0 || h <= 0 || areaA <= 0 || areaB <= 0) return 0;
    return w * h / (areaA + areaB - w * h);
}

// Inputs: loc [N, P * L * 4], conf [N, P * C], priors [1, 2, 4P].
HarnessOutputs detectionReference(const Params& p, const std::vector<HarnessTensor>& in) {
    const int64_t n = in[0].dims[0], priors = in[2].dims[2] / 4, c = p.classes;
    // Number of location sets per prior: one for all classes, or one for each class, background
    // included.
    const int64_t l = p.share ? 1 : c;
    const std::vector<double>& loc = in[0].values;
    const std::vector<double>& conf = in[1].values;
    const std::vector<double>& pr = in[2].values;
    const int64_t all = n * priors * c;
    int64_t capacity = all;
    const int64_t keep = p.keepTopK.empty() ? 0 : p.keepTopK[0];
    // The row capacity covers the whole batch, not one image: keep_top_k 5 with 2 images allows 10
    // rows. With keep_top_k -1 and top_k 4, 2 images and 3 classes allow 2 * 4 * 3 = 24.
    if (keep > 0) capacity = std::min(all, n * keep);
    if (keep == -1 && p.topK > 0) capacity = std::min(all, n * p.topK * c);
    // The most boxes one class of one image may keep. The prior count is no real restriction,
    // since there cannot be more candidates than priors.
    size_t limit = priors;
    if (keep == -1) limit = p.topK >= 1 ? p.topK : priors;
    std::vector<double> rows;
    int64_t written = 0;
    // Rows are written image by image, then class by class, then by falling score. Once the
    // capacity is used up, later classes and images lose their rows whatever their scores are.
    for (int64_t img = 0; img < n; ++img) {
        for (int64_t cls = 0; cls < c; ++cls) {
            // A background of -1 matches no class, so each class is then evaluated.
            if (cls == p.background) continue;
            const int64_t label = p.share ? 0 : cls;
            std::vector<Box> boxes;
            for (int64_t q = 0; q < priors; ++q) {
                const double* pb = &pr[4 * q];
                // The variances form the second row of the prior tensor and start after the 4 * P
                // box coordinates.
                const double* v = &pr[4 * priors + 4 * q];
                const double* d = &loc[((img * priors + q) * l + label) * 4];
                const double pw = pb[2] - pb[0], ph = pb[3] - pb[1];
                // The centre moves by a fraction of the prior's size, while the size is scaled by
                // an exponential. Zero offsets therefore give back the prior itself, as exp(0) =
                // 1.
                const double cx = pw * v[0] * d[0] + (pb[0] + pb[2]) / 2;
                const double cy = ph * v[1] * d[1] + (pb[1] + pb[3]) / 2;
                const double hw = std::exp(v[2] * d[2]) * pw / 2,
                             hh = std::exp(v[3] * d[3]) * ph / 2;
                boxes.push_back({cx - hw, cy - hh, cx + hw, cy + hh});
            }
            std::vector<int64_t> order;
            for (int64_t q = 0; q < priors; ++q) {
                // The comparison is strict, so a score equal to the threshold is left out. This
                // does matter here: the random scores are multiples of 0.02, and 0.3 is one of
                // them.
                if (conf[(img * priors + q) * c + cls] > p.confidence) order.push_back(q);
            }
            const auto score = [&](int64_t q) { return conf[(img * priors + q) * c + cls]; };
            // Equal scores have to stay in prior order, because the order decides which box
            // suppresses the other. An unstable sort could give another result on the frequent
            // ties.
            std::stable_sort(order.begin(), order.end(),
                             [&](int64_t a, int64_t b) { return score(a) > score(b); });
            // top_k cuts the candidates before suppression, so a box beyond the cut does not move
            // up when a better one is suppressed.
            if (p.topK > 0 && order.size() >= static_cast<size_t>(p.topK)) order.resize(p.topK);
            std::vector<bool> dropped(order.size(), false);
            size_t kept = 0;
            // Greedy suppression: the best remaining box is kept and removes the later ones that
            // overlap it too much. A dropped box is skipped and so suppresses nothing itself.
            for (size_t i = 0; i < order.size() && kept < limit; ++i) {
                if (dropped[i]) continue;
                ++kept;
                for (size_t j = i + 1; j < order.size(); ++j) {
                    // With a threshold of 0 the smallest real overlap drops a box, while boxes
                    // that only touch have overlap 0 and stay.
                    if (overlap(boxes[order[i]], boxes[order[j]]) > p.nms) dropped[j] = true;
                }
                // A full output stops the writing but not the counting, so kept still follows
                // limit.
                if (written < capacity) {
                    const Box& b = boxes[order[i]];
                    rows.insert(rows.end(), {double(img), double(cls), score(order[i]), b.x1, b.y1,
                                             b.x2, b.y2});
                    ++written;
                }
            }
        }
    }
    HarnessOutput out;
    out.dims = {1, 1, written, 7};
    out.values = rows;
    return {out};
}

// Priors on a grid of the unit square with variances (0.1, 0.1, 0.2, 0.2).
HarnessTensor gridPriors(int64_t count, uint32_t seed) {
    std::mt19937 random(seed);
    // The first corner lies in [0, 0.8) and the sides are at least 0.05, so the boxes have
    // positive area. The far corner can reach almost 1.1, beyond the unit square.
    std::uniform_real_distribution<double> pos(0.0, 0.8), size(0.05, 0.3);
    std::vector<double> values;
    for (int64_t q = 0; q < count; ++q) {
        const double x = pos(random), y = pos(random);
        values.insert(values.end(), {x, y, x + size(random), y + size(random)});
    }
    // The variances are appended after the last box, which is the layout that the shape {1, 2, 4 *
    // count} describes.
    for (int64_t q = 0; q < count; ++q) values.insert(values.end(), {0.1, 0.1, 0.2, 0.2});
    return makeTensor("priors", {1, 2, 4 * count}, values);
}

std::vector<HarnessTensor> randomInputs(const Params& p, int64_t n, int64_t priors, uint32_t seed) {
    std::mt19937 random(seed);
    std::uniform_real_distribution<double> offset(-1.0, 1.0), unit(0.0, 1.0);
    const int64_t l = p.share ? 1 : p.classes;
    std::vector<double> loc(n * priors * l * 4), conf(n * priors * p.classes);
    for (double& v : loc) v = offset(random);
    // Rounding to steps of 0.02 leaves 51 possible scores.
    for (double& v : conf) v = std::round(unit(random) * 50) / 50;  // ties are common
    // The priors use seed + 1, so they do not repeat the random sequence behind the offsets and
    // scores.
    return {makeTensor("loc", {n, priors * l * 4}, loc),
            makeTensor("conf", {n, priors * p.classes}, conf), gridPriors(priors, seed + 1)};
}

TEST(DetectionOutputLayer, RandomInputsAgainstTheReference) {
    struct Case {
        const char* name;
        Params params;
        int64_t n;
        int64_t priors;
    };
    // The other parameter sets are copies of this one with a few settings changed, so a failing
    // case points to those settings.
    Params base;
    base.confidence = 0.3;
    Params perClass = base;
    perClass.share = false;
    perClass.background = 1;
    Params keepTop = base;
    keepTop.keepTopK = {5};
    Params keepAll = base;
    keepAll.keepTopK = {-1};
    keepAll.topK = 4;
    Params preselect = base;
    // 100 is above the 1 * 30 * 3 = 90 possible rows, so keep_top_k has no effect and top_k alone
    // shapes the result.
    preselect.keepTopK = {100};
    preselect.topK = 6;
    Params noBackground = perClass;
    noBackground.background = -1;
    Params zeroNms = base;
    zeroNms.nms = 0.0;
    const std::vector<Case> cases = {
        {"shared locations", base, 2, 24},
        {"per-class locations, background 1", perClass, 2, 24},
        {"keep_top_k caps the rows of all images", keepTop, 2, 24},
        {"keep_top_k -1: top_k per class and output", keepAll, 2, 24},
        {"top_k pre-selection", preselect, 1, 30},
        {"no background class with per-class locations", noBackground, 1, 16},
        {"nms threshold 0", zeroNms, 1, 24},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LayerHarness h(LayerOp::caffe("DetectionOutput", c.params.text()),
                       randomInputs(c.params, c.n, c.priors, 3));
        const HarnessOutputs expected = detectionReference(c.params, h.inputs);
        // Makes sure that the reference yields rows, since comparing two empty outputs would prove
        // little.
        EXPECT_GT(expected[0].dims[2], 0);
        h.check(
            [&c](const std::vector<HarnessTensor>& in) { return detectionReference(c.params, in); },
            cpuOnlyOptions(1e-5, 1e-5));
    }
}

TEST(DetectionOutputLayer, KnownDecodedBoxes) {
    // Prior 0: (0.2, 0.2, 0.4, 0.4) with offsets (0.5, 0, -0.2, 0): centre x moves by
    // 0.2 * 0.1 * 0.5 = 0.01, half width 0.1 * exp(-0.04). Prior 1 overlaps prior 0
    // exactly with zero offsets and a lower score: suppressed. Prior 2 lies apart.
    const double hw = 0.1 * std::exp(-0.04);
    Params p;
    // With class 0 as background, only the second score of each prior counts: 0.9, 0.8 and 0.7.
    p.classes = 2;
    const std::vector<HarnessTensor> in = {
        makeTensor("loc", {1, 12}, {0.5, 0, -0.2, 0, 0, 0, 0, 0, 0, 0, 0, 0}),
        makeTensor("conf", {1, 6}, {0.1, 0.9, 0.2, 0.8, 0.3, 0.7}),
        makeTensor("priors", {1, 2, 12},
                   {0.2, 0.2, 0.4, 0.4, 0.2, 0.2, 0.4, 0.4, 0.6, 0.5, 0.9, 0.7,
                    0.1, 0.1, 0.2, 0.2, 0.1, 0.1, 0.2, 0.2, 0.1, 0.1, 0.2, 0.2})};
    HarnessOutput out;
    out.dims = {1, 1, 2, 7};
    // Two rows remain. Decoded prior 0 and prior 1 overlap by about 0.90, well above the threshold
    // of 0.45, and prior 2 has zero offsets and keeps its own corners.
    out.values = {0, 1, 0.9, 0.31 - hw, 0.2, 0.31 + hw, 0.4, 0, 1, 0.7, 0.6, 0.5, 0.9, 0.7};
    // Fixes the decoded corners as plain numbers, so a slip in the formula for hw would be
    // noticed.
    EXPECT_NEAR(out.values[3], 0.21392, 1e-5);
    EXPECT_NEAR(out.values[5], 0.40608, 1e-5);
    LayerHarness h(LayerOp::caffe("DetectionOutput", p.text()), in);
    // Ties the reference to the hand-made case: it too has to end with two rows of seven values.
    EXPECT_EQ(detectionReference(p, in)[0].values.size(), out.values.size());
    h.check([out](const std::vector<HarnessTensor>&) { return HarnessOutputs{out}; },
            cpuOnlyOptions(1e-6, 1e-5));
}

TEST(DetectionOutputLayer, NothingKeptGivesNoRows) {
    Params p;
    // Scores are multiples of 0.02, so only a score of exactly 1 could pass. Another seed might
    // draw one and break the expectation of an empty output.
    p.confidence = 0.99;
    LayerHarness h(LayerOp::caffe("DetectionOutput", p.text()), randomInputs(p, 1, 8, 5));
    h.check(
        [](const std::vector<HarnessTensor>&) {
            HarnessOutput out;
            // The output keeps its four dimensions and the row width of 7; the row count alone is
            // 0.
            out.dims = {1, 1, 0, 7};
            return HarnessOutputs{out};
        },
        cpuOnlyOptions());
}

TEST(DetectionOutputLayer, PriorCountFollowsTheCurrentPriors) {
    // One graph run with 8 priors, then 20, then 8 again: the output is sized from the
    // priors of each run, including the first (nothing is kept from a previous run).
    Params p;
    p.confidence = 0.3;
    const LayerOp op = LayerOp::caffe("DetectionOutput", p.text());
    const LayerHarness few(op, randomInputs(p, 1, 8, 3));
    const LayerHarness many(op, randomInputs(p, 1, 20, 4));
    auto instance = std::make_shared<nodra::NodraInstance>(1);
    std::unique_ptr<nodra::core::Graph> graph = few.build(instance);
    // Going up and back down catches both a buffer that is too small for 20 priors and rows or
    // sizes left over when 8 follow.
    for (const LayerHarness* h : {&few, &many, &few}) {
        SCOPED_TRACE(h->inputs[2].dims[2] / 4);
        for (uint32_t i = 0; i < graph->inputCount(); ++i) {
            // Shapes are matched by blob name, so the test does not rely on the graph listing its
            // inputs in the harness's order.
            const std::string name = graph->getBlobManager().getInput(i)->getName();
            for (const HarnessTensor& t : h->inputs) {
                if (t.name == name) graph->setInputShape(i, t.shape());
            }
        }
        LayerHarness::expectNear(detectionReference(p, h->inputs), h->run(*graph), {1e-5, 1e-5});
    }
}

TEST(DetectionOutputLayer, Refusals) {
    Params p;
    const std::vector<HarnessTensor> good = randomInputs(p, 1, 4, 9);
    // Copies the valid inputs and replaces one tensor, so a case differs from an accepted set in a
    // single place.
    const auto with = [&good](size_t index, HarnessTensor t) {
        std::vector<HarnessTensor> in = good;
        in[index] = std::move(t);
        return in;
    };
    struct Case {
        const char* name;
        std::string params;
        std::vector<HarnessTensor> inputs;
        std::string message;
        int32_t status;
    };
    Params code = p;
    code.codeType = "1";
    Params negative = p;
    negative.nms = -0.1;
    Params noBackground = p;
    noBackground.background = -1;
    const std::string extraKey = "detection_output_param { num_classes: 3 save_output_param { } }";
    const std::string variance =
        "detection_output_param { num_classes: 3 variance_encoded_in_target: true }";
    // The valid set has 1 image, 4 priors and 3 classes: loc {1, 16}, conf {1, 12}, priors {1, 2,
    // 16}. The conf of shape {2, 6} still holds 12 values, so the total alone would not reveal the
    // wrong batch size. A background of -1 is refused here with shared locations, while the random
    // test runs it with per-class ones.
    const std::vector<Case> cases = {
        {"code_type other than CENTER_SIZE", code.text(), good,
         "Currently support CodeType CENTER_SIZE only", -10},
        {"variance encoded in the target", variance, good,
         "Currently variance_encoded_in_target is not supported", -10},
        {"negative NMS threshold", negative.text(), good, "NMS Threshold must be non negative",
         -10},
        {"unknown parameter", extraKey, good,
         "An unsupported keyword is present in the subtree: save_output_param", -4},
        {"location count", p.text(), with(0, makeTensor("loc", {1, 12}, std::vector<double>(12))),
         "The location input", -10},
        {"confidence count", p.text(), with(1, makeTensor("conf", {1, 8}, std::vector<double>(8))),
         "The confidence input", -10},
        {"priors without the variance row", p.text(),
         with(2, makeTensor("priors", {1, 1, 16}, std::vector<double>(16))), "The prior input",
         -10},
        {"prior values not a multiple of 4", p.text(),
         with(2, makeTensor("priors", {1, 2, 15}, std::vector<double>(30))), "The prior input",
         -10},
        {"batch sizes differ", p.text(),
         with(1, makeTensor("conf", {2, 6}, std::vector<double>(12))), "same batch size", -10},
        {"a layer of the training phase", p.text() + " include { phase: TRAIN }", good,
         "DetectionOutput can only be included in the TEST phase.", -4},
        {"no background with shared locations", noBackground.text(), good,
         "There are no inferences for current label.", -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        expectRefused(LayerHarness(LayerOp::caffe("DetectionOutput", c.params), c.inputs),
                      c.message, c.status);
    }
}

}  // namespace
}  // namespace detection_output_layer_test
