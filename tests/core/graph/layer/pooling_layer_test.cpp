// nodra:isa-test
// Pooling layer on the CPU: the SIMD kernel where one fits and the layer's own loops
// elsewhere, both against a double-precision reference on random data, on one and
// on several threads; the indices output of max pooling; the kernel cache.
#include "core/graph/layer/pooling_layer.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "core/base/tensor.h"
#include "core/graph/blob.h"
#include "core/simd/pooling.h"
#include "core/simd/pooling_1d_large.h"
#include "core/simd/pooling_2d_large.h"
#include "core/simd/pooling_2d_pack8.h"
#include "core/simd/pooling_nd.h"
#include "runtime/nodra_instance.h"
#include "support/layer_harness.h"
#include "support/pooling_layer_reference.h"
#include "support/test_graph_builder.h"
#include "support/test_layers.h"

namespace pooling_layer_test {
namespace {

using nodra::NodraInstance;
using nodra::core::Blob;
using nodra::core::Graph;
using nodra::core::PoolingLayer;
using nodra::core::Shape;
using nodra::test::HarnessOptions;
using nodra::test::HarnessOutput;
using nodra::test::HarnessOutputs;
using nodra::test::HarnessTensor;
using nodra::test::LayerHarness;
using nodra::test::LayerOp;
using nodra::test::pooling::poolReference;
using nodra::test::pooling::PoolSpec;
using nodra::test::randomTensor;
using nodra::test::readFloats;
using nodra::test::TestGraphBuilder;

constexpr float kLowest = -3.40282347e38f;
const float kInf = std::numeric_limits<float>::infinity();

struct Geometry {
    std::vector<int32_t> kernel;
    std::vector<int32_t> strides;
    std::vector<int32_t> padsBegin;
    std::vector<int32_t> padsEnd;
    bool ceil = false;
    bool countIncludePad = false;
};

// A window case of the tests that compare a kernel with the layer's own loops: the
// geometry, or a global window, on an input shape.
struct PoolWindow {
    const char* what;
    Geometry g;
    bool global;
    std::vector<uint32_t> input;
};

std::shared_ptr<PoolingLayer> makeLayer(const Geometry& g, int32_t mode, bool global = false,
                                        bool storageOrder = false) {
    const auto r = static_cast<uint32_t>(g.kernel.size());
    auto ptr = [](const std::vector<int32_t>& v) { return v.empty() ? nullptr : v.data(); };
    return std::make_shared<PoolingLayer>(r, ptr(g.kernel), ptr(g.strides), ptr(g.padsBegin),
                                          ptr(g.padsEnd), mode, global, 0, g.ceil,
                                          g.countIncludePad, storageOrder);
}

std::vector<float> randomValues(size_t count, uint32_t seed) {
    std::mt19937 engine(seed);
    std::uniform_real_distribution<float> dist(-2.0f, 2.0f);
    std::vector<float> values(count);
    for (float& v : values) v = dist(engine);
    return values;
}

// A graph x -> pool -> outputs on an instance with `threads` threads.
struct PoolGraph {
    PoolGraph(std::shared_ptr<PoolingLayer> pooling, const Shape& inputShape, uint32_t threads,
              size_t outputs = 1)
        : builder(std::make_shared<NodraInstance>(threads)), layer(std::move(pooling)) {
        builder.input("x", inputShape);
        std::vector<std::string> names = {"y"};
        if (outputs == 2) names.push_back("indices");
        builder.add("pool", layer, {"x"}, names);
        for (const std::string& name : names) builder.output(name);
        graph = builder.build();
    }
    std::vector<float> run(const std::vector<float>& values) {
        graph->setInputBlobData(0, values.data(), values.size() * sizeof(float));
        graph->predict();
        return output(0);
    }
    std::vector<float> output(uint32_t i) {
        return readFloats(*graph->getBlobManager().getOutput(i));
    }
    Shape outputShape() { return graph->getOutputShape(0); }

    TestGraphBuilder builder;
    std::shared_ptr<PoolingLayer> layer;
    std::unique_ptr<Graph> graph;
};

// Double-precision pooling of an (N, C, spatial...) tensor into the given output dims.
std::vector<double> reference(const Geometry& g, int32_t mode, const std::vector<uint32_t>& in,
                              const std::vector<uint32_t>& out, const std::vector<float>& x) {
    const size_t r = g.kernel.size();
    std::vector<uint64_t> inStride(r + 2, 1);
    for (size_t a = r + 1; a-- > 0;) inStride[a] = a == r + 1 ? 1 : inStride[a + 1] * in[a + 1];
    uint64_t positions = 1;
    for (size_t j = 0; j < r; ++j) positions *= out[j + 2];
    uint64_t window = 1;
    for (size_t j = 0; j < r; ++j) window *= static_cast<uint64_t>(g.kernel[j]);
    std::vector<double> result;
    for (uint32_t n = 0; n < in[0]; ++n) {
        for (uint32_t c = 0; c < in[1]; ++c) {
            for (uint64_t f = 0; f < positions; ++f) {
                std::vector<int64_t> start(r);
                uint64_t rest = f;
                for (size_t j = r; j-- > 0;) {
                    start[j] =
                        static_cast<int64_t>(rest % out[j + 2]) * g.strides[j] - g.padsBegin[j];
                    rest /= out[j + 2];
                }
                double acc = mode == 0 ? -INFINITY : 0.0;
                uint64_t count = 0;
                for (uint64_t w = 0; w < window; ++w) {
                    uint64_t wr = w;
                    bool inside = true;
                    bool padded = true;
                    uint64_t offset = n * inStride[0] + c * inStride[1];
                    for (size_t j = r; j-- > 0;) {
                        const int64_t p = start[j] + static_cast<int64_t>(wr % g.kernel[j]);
                        wr /= static_cast<uint64_t>(g.kernel[j]);
                        const int64_t d = in[j + 2];
                        if (p < 0 || p >= d) {
                            inside = false;
                            if (p < -g.padsBegin[j] || p >= d + g.padsEnd[j]) padded = false;
                        } else {
                            offset += static_cast<uint64_t>(p) * inStride[j + 2];
                        }
                    }
                    if (!inside) {
                        if (padded && g.countIncludePad) ++count;
                        continue;
                    }
                    const double v = x[offset];
                    ++count;
                    if (mode == 0) acc = std::max(acc, v);
                    if (mode == 1) acc += v;
                    if (mode == 2) acc += std::fabs(v);
                    if (mode == 3) acc += v * v;
                }
                if (mode == 1) acc = count > 0 ? acc / static_cast<double>(count) : 0.0;
                if (mode == 3) acc = std::sqrt(acc);
                result.push_back(acc);
            }
        }
    }
    return result;
}

void expectNear(const std::vector<float>& actual, const std::vector<double>& expected,
                double tolerance) {
    ASSERT_EQ(actual.size(), expected.size());
    for (size_t i = 0; i < actual.size(); ++i) {
        if (static_cast<double>(actual[i]) == expected[i]) continue;  // infinities included
        const double bound = tolerance * std::max(1.0, std::fabs(expected[i]));
        ASSERT_NEAR(actual[i], expected[i], bound) << "element " << i;
    }
}

// The layer's own loops on the blobs of the last run, into a fresh tensor.
std::vector<float> ownLoops(PoolingLayer& layer, Blob& input, const Shape& outputShape) {
    auto in = input.getTensorForRead(1);
    auto out = nodra::core::makeWorkTensor(outputShape, 1, {});
    layer.poolWithOwnLoops(*out, nullptr, *in);
    const float* data = out->getDataAs<float>();
    return std::vector<float>(data, data + outputShape.elementCount());
}

bool isPack8(const nodra::core::simd::Pooling* kernel) {
    return dynamic_cast<const nodra::core::simd::pooling_2d::Pack8*>(kernel) != nullptr;
}

// Either Large family: two-dimensional, or one-dimensional for one pooled axis.
bool isLarge(const nodra::core::simd::Pooling* kernel) {
    return dynamic_cast<const nodra::core::simd::pooling_2d::Large*>(kernel) != nullptr ||
           dynamic_cast<const nodra::core::simd::pooling_1d::Large*>(kernel) != nullptr;
}

// The kernel's output y equals what the layer's own loops compute: the maximum
// exactly, the other modes up to the order of the additions.
void expectOwnLoops(PoolGraph& pg, int32_t mode, const std::vector<float>& y,
                    const Shape& outShape) {
    const std::vector<float> own = ownLoops(*pg.layer, *pg.builder.blob("x"), outShape);
    if (mode == 0) {
        EXPECT_EQ(y, own);
    } else {
        expectNear(y, std::vector<double>(own.begin(), own.end()), 1e-5);
    }
}

// Either N-dimensional family.
bool isND(const nodra::core::simd::Pooling* kernel) {
    return dynamic_cast<const nodra::core::simd::pooling_nd::Kernel*>(kernel) != nullptr;
}

// ---- every op form through the graph builder, on every path (layer harness)

std::string ints(const std::string& name, const std::vector<int64_t>& values) {
    std::string text = "attribute { name: \"" + name + "\"";
    for (int64_t v : values) text += " ints: " + std::to_string(v);
    return text + " } ";
}

std::string integer(const std::string& name, int64_t value) {
    return "attribute { name: \"" + name + "\" i: " + std::to_string(value) + " } ";
}

// The indices output is checked by the tests further down, which read it as float32:
// the blob views convert between float types only, so it cannot be read back as the
// int64 it is declared as.
TEST(PoolingLayer, MatchesReferenceOnEveryPath) {
    struct Case {
        const char* what;
        LayerOp op;
        std::vector<int64_t> input;
        PoolSpec spec;
        std::vector<int64_t> output;  // spatial extents
        bool onAccelerator;
    };
    const std::string same = "attribute { name: \"auto_pad\" s: \"SAME_UPPER\" } ";
    const Case cases[] = {
        {"MaxPool 3x3 stride 2 pads 1 ceil",
         LayerOp::onnx("MaxPool", 13,
                       ints("kernel_shape", {3, 3}) + ints("strides", {2, 2}) +
                           ints("pads", {1, 1, 1, 1}) + integer("ceil_mode", 1)),
         {2, 3, 9, 10},
         {0, {3, 3}, {2, 2}, {1, 1}, {1, 1}},
         {5, 6},
         true},
        {"AveragePool 2x2 stride 2 SAME_UPPER counting pads",
         LayerOp::onnx("AveragePool", 19,
                       ints("kernel_shape", {2, 2}) + ints("strides", {2, 2}) + same +
                           integer("count_include_pad", 1)),
         {1, 4, 7, 9},
         {1, {2, 2}, {2, 2}, {0, 0}, {1, 1}, true},
         {4, 5},
         true},
        {"AveragePool stride 3 (own loops)",
         LayerOp::onnx(
             "AveragePool", 11,
             ints("kernel_shape", {3, 3}) + ints("strides", {3, 3}) + ints("pads", {0, 1, 2, 1})),
         {2, 2, 8, 9},
         {1, {3, 3}, {3, 3}, {0, 1}, {2, 1}},
         {3, 3},
         true},
        {"MaxPool 1-D",
         LayerOp::onnx("MaxPool", 12,
                       ints("kernel_shape", {3}) + ints("strides", {2}) + ints("pads", {1, 1})),
         {2, 3, 11},
         {0, {3}, {2}, {1}, {1}},
         {6},
         true},
        {"AveragePool 1-D kernel 4",
         LayerOp::onnx("AveragePool", 7, ints("kernel_shape", {4})),
         {1, 2, 12},
         {1, {4}, {1}, {0}, {0}},
         {9},
         true},
        {"LpPool p = 1",
         LayerOp::onnx("LpPool", 18,
                       ints("kernel_shape", {2, 3}) + ints("strides", {1, 2}) +
                           ints("pads", {1, 0, 0, 1}) + integer("p", 1)),
         {1, 3, 6, 7},
         {2, {2, 3}, {1, 2}, {1, 0}, {0, 1}},
         {6, 3},
         false},
        {"LpPool p = 2 (kernel)",
         LayerOp::onnx("LpPool", 11, ints("kernel_shape", {3, 3}) + ints("pads", {1, 1, 1, 1})),
         {1, 2, 5, 6},
         {3, {3, 3}, {1, 1}, {1, 1}, {1, 1}},
         {5, 6},
         false},
        {"MaxPool 3-D",
         LayerOp::onnx("MaxPool", 13,
                       ints("kernel_shape", {2, 3, 2}) + ints("strides", {2, 1, 2}) +
                           ints("pads", {1, 1, 0, 0, 1, 1})),
         {1, 2, 4, 5, 6},
         {0, {2, 3, 2}, {2, 1, 2}, {1, 1, 0}, {0, 1, 1}},
         {2, 5, 3},
         false},
        {"AveragePool 3-D counting pads",
         LayerOp::onnx("AveragePool", 13,
                       ints("kernel_shape", {2, 3, 2}) + ints("strides", {2, 1, 2}) +
                           ints("pads", {1, 1, 0, 0, 1, 1}) + integer("count_include_pad", 1)),
         {1, 2, 4, 5, 6},
         {1, {2, 3, 2}, {2, 1, 2}, {1, 1, 0}, {0, 1, 1}, true},
         {2, 5, 3},
         false},
        {"GlobalMaxPool", LayerOp::onnx("GlobalMaxPool", 1), {2, 3, 5, 7}, {0}, {1, 1}, true},
        {"GlobalAveragePool",
         LayerOp::onnx("GlobalAveragePool", 1),
         {1, 4, 6, 5},
         {1},
         {1, 1},
         true},
        {"GlobalLpPool p = 1",
         LayerOp::onnx("GlobalLpPool", 2, integer("p", 1)),
         {1, 2, 4, 3},
         {2},
         {1, 1},
         false},
        {"Caffe MAX, ceil rounding",
         LayerOp::caffe("Pooling", "pooling_param { pool: MAX kernel_size: 3 stride: 2 }"),
         {1, 3, 8, 8},
         {0, {3, 3}, {2, 2}, {0, 0}, {0, 0}},
         {4, 4},
         true},
        {"Caffe AVE with pad, a window dropped",
         LayerOp::caffe("Pooling", "pooling_param { pool: AVE kernel_size: 2 stride: 2 pad: 1 }"),
         {1, 2, 5, 6},
         {1, {2, 2}, {2, 2}, {1, 1}, {1, 1}, true},
         {3, 4},
         true},
    };
    uint32_t seed = 1;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        LayerHarness harness(c.op, {randomTensor("x", c.input, -2.0, 2.0, seed++)});
        HarnessOptions options;
        options.tolerance = {1e-5, 1e-5};
        options.onAccelerator = c.onAccelerator;
        harness.check(poolReference(c.spec, c.output), options);
    }
}

// Output extent of one axis as the ONNX reference defines it: floor or ceil of
// (input + pads - kernel) / stride, plus one; in ceil mode a last window that would
// start past the input and the begin padding is dropped.
int64_t onnxPooledExtent(int64_t input, int64_t kernel, int64_t stride, int64_t padBegin,
                         int64_t padEnd, bool ceil) {
    const int64_t x = input + padBegin + padEnd - kernel;
    int64_t size = (ceil ? (x + stride - 1) / stride : x / stride) + 1;
    if (ceil && (size - 1) * stride >= input + padBegin) --size;
    return size;
}

// Windows in ceil mode, with and without padding and with one-sided pads, for max and
// average pooling (with and without counting the pads): the output extents follow
// the ONNX rule and the values the double-precision reference, on every path.
TEST(PoolingLayer, CeilModeWindowsFollowTheOnnxRule) {
    struct Case {
        int64_t input, kernel, stride, padBegin, padEnd;
        bool ceil;
    };
    const Case cases[] = {
        {4, 3, 2, 0, 0, true},  // 2: the plain case
        {4, 1, 2, 0, 0, true},  // 2, not 3: the third window would start at 4
        {5, 1, 5, 0, 0, true},  // 1, not 2
        {6, 3, 2, 0, 0, true},  {7, 2, 3, 0, 0, true}, {5, 2, 2, 1, 1, true},
        {6, 3, 2, 1, 1, true},  {4, 3, 2, 2, 0, true},  // 3: the first starts in the begin pads
        {4, 3, 2, 0, 2, true},                          // 2: the third would be all padding
        {5, 3, 3, 2, 1, true},  {8, 3, 3, 0, 2, true}, {9, 2, 4, 1, 0, true},
        {5, 3, 2, 2, 0, false}, {5, 3, 2, 0, 2, false},
    };
    uint32_t seed = 40;
    for (const Case& c : cases) {
        const int64_t out =
            onnxPooledExtent(c.input, c.kernel, c.stride, c.padBegin, c.padEnd, c.ceil);
        const int64_t outW = onnxPooledExtent(5, 2, 2, 0, 0, c.ceil);  // second axis: fixed
        for (int32_t mode : {0, 1}) {
            for (bool include : {false, true}) {
                if (mode == 0 && include) continue;
                SCOPED_TRACE(::testing::Message()
                             << "input " << c.input << " kernel " << c.kernel << " stride "
                             << c.stride << " pads " << c.padBegin << "," << c.padEnd << " ceil "
                             << c.ceil << " mode " << mode << " count pads " << include);
                const std::string attributes =
                    ints("kernel_shape", {c.kernel, 2}) + ints("strides", {c.stride, 2}) +
                    ints("pads", {c.padBegin, 0, c.padEnd, 0}) +
                    integer("ceil_mode", c.ceil ? 1 : 0) +
                    (mode == 1 ? integer("count_include_pad", include ? 1 : 0) : std::string());
                const LayerOp op =
                    LayerOp::onnx(mode == 0 ? "MaxPool" : "AveragePool", 19, attributes);
                LayerHarness harness(op, {randomTensor("x", {1, 2, c.input, 5}, -2.0, 2.0, seed++)});
                HarnessOptions options;
                options.tolerance = {1e-5, 1e-5};
                const PoolSpec spec{mode, {c.kernel, 2}, {c.stride, 2}, {c.padBegin, 0},
                                    {c.padEnd, 0}, include};
                harness.check(poolReference(spec, {out, outW}), options);
            }
        }
    }
    // Both axes at once: 4 x 4, kernel 3, stride 2, ceil mode, no pads gives 2 x 2.
    LayerHarness square(LayerOp::onnx("MaxPool", 19,
                                      ints("kernel_shape", {3, 3}) + ints("strides", {2, 2}) +
                                          integer("ceil_mode", 1)),
                        {randomTensor("x", {1, 1, 4, 4}, -2.0, 2.0, 77)});
    HarnessOptions options;
    options.tolerance = {1e-6, 1e-6};
    square.check(poolReference(PoolSpec{0, {3, 3}, {2, 2}, {0, 0}, {0, 0}, false}, {2, 2}), options);
}

class PoolingLayerThreads : public ::testing::TestWithParam<uint32_t> {};

// The two-dimensional Pack8 window cases, every kind, output widths 1, 7, 8 and 13:
// the kernel runs, and its results equal the layer's own loops (up to the order of
// the additions) and the reference.
TEST_P(PoolingLayerThreads, Pack8KernelMatchesTheOwnLoops) {
    struct Window {
        const char* what;
        Geometry g;
        // Input width for an output width.
        uint32_t (*inputWidth)(uint32_t);
    };
    const Window windows[] = {
        {"3x3 stride 1 pads 1",
         {{3, 3}, {1, 1}, {1, 1}, {1, 1}, false, false},
         [](uint32_t w) { return w; }},
        {"2x3 stride 1 count pads",
         {{2, 3}, {1, 1}, {1, 0}, {0, 2}, false, true},
         [](uint32_t w) { return w; }},
        {"4x3 stride 1",
         {{4, 3}, {1, 1}, {0, 0}, {0, 0}, false, false},
         [](uint32_t w) { return w + 2; }},
        {"1x1 stride 1",
         {{1, 1}, {1, 1}, {0, 0}, {0, 0}, false, false},
         [](uint32_t w) { return w; }},
        {"2x2 stride 2",
         {{2, 2}, {2, 2}, {0, 0}, {0, 0}, false, false},
         [](uint32_t w) { return 2 * w; }},
        {"2x2 stride 2 ceil, odd width",
         {{2, 2}, {2, 2}, {0, 0}, {0, 0}, true, true},
         [](uint32_t w) { return w == 1 ? 2 : 2 * w - 1; }},
        {"3x3 stride 2 pads 1",
         {{3, 3}, {2, 2}, {1, 1}, {1, 1}, false, true},
         [](uint32_t w) { return 2 * w - 1; }},
        {"3x3 stride 2",
         {{3, 3}, {2, 2}, {0, 0}, {0, 0}, false, false},
         [](uint32_t w) { return 2 * w + 1; }},
    };
    uint32_t seed = 1;
    for (const Window& window : windows) {
        for (int32_t mode = 0; mode < 4; ++mode) {
            for (uint32_t width : {1u, 7u, 8u, 13u}) {
                SCOPED_TRACE(::testing::Message()
                             << window.what << " mode " << mode << " width " << width);
                const std::vector<uint32_t> in = {2, 3, 5, window.inputWidth(width)};
                PoolGraph pg(makeLayer(window.g, mode), Shape(in), GetParam());
                const std::vector<float> x = randomValues(Shape(in).elementCount(), seed++);
                const std::vector<float> y = pg.run(x);
                ASSERT_TRUE(isPack8(pg.layer->getKernelCache().get()));
                const Shape outShape = pg.outputShape();
                ASSERT_EQ(outShape.dim(3), width);
                expectOwnLoops(pg, mode, y, outShape);
                expectNear(y, reference(window.g, mode, in, outShape.dims(), x), 2e-5);
            }
        }
    }
}

TEST_P(PoolingLayerThreads, IndicesInRowAndColumnMajorOrder) {
    // 1 x 2 x 2 x 2, kernel 2, stride 2: one window per channel.
    const Geometry g{{2, 2}, {2, 2}, {0, 0}, {0, 0}, false, false};
    const std::vector<float> x = {1, 5, 3, 2, /* channel 1 */ 0, 1, 9, 4};
    for (bool columnMajor : {false, true}) {
        SCOPED_TRACE(columnMajor);
        PoolGraph pg(makeLayer(g, 0, false, columnMajor), Shape(1, 2, 2, 2), GetParam(), 2);
        EXPECT_EQ(pg.run(x), (std::vector<float>{5, 9}));
        EXPECT_EQ(pg.layer->getKernelCache(), nullptr);  // two outputs never get a kernel
        // Channel 0: position (0, 1); channel 1: position (1, 0), after the 4 of channel 0.
        const std::vector<float> expected =
            columnMajor ? std::vector<float>{2, 4 + 1} : std::vector<float>{1, 4 + 2};
        EXPECT_EQ(pg.output(1), expected);
    }
}

TEST_P(PoolingLayerThreads, IndicesAgreeWithTheValuesOnRandomData) {
    const Geometry g{{3, 2}, {2, 1}, {1, 0}, {1, 1}, false, false};
    const std::vector<uint32_t> in = {2, 3, 6, 5};
    const std::vector<float> x = randomValues(Shape(in).elementCount(), 7);
    PoolGraph pg(makeLayer(g, 0), Shape(in), GetParam(), 2);
    const std::vector<float> y = pg.run(x);
    const std::vector<float> indices = pg.output(1);
    expectNear(y, reference(g, 0, in, pg.outputShape().dims(), x), 0.0);
    for (size_t i = 0; i < y.size(); ++i) {
        ASSERT_EQ(x.at(static_cast<size_t>(indices[i])), y[i]) << i;
    }
}

INSTANTIATE_TEST_SUITE_P(Threads, PoolingLayerThreads, ::testing::Values(1u, 4u),
                         [](const ::testing::TestParamInfo<uint32_t>& info) {
                             return "threads" + std::to_string(info.param);
                         });

TEST(PoolingLayer, TiesAndNaNInTheMaximum) {
    const Geometry g{{2}, {2}, {0}, {0}, false, false};
    const std::vector<float> x = {NAN, 1, 1, NAN, 2, 2, -1, -3};
    // With indices a NaN never wins and ties keep the first.
    PoolGraph indexed(makeLayer(g, 0), Shape(1, 1, 8), 1, 2);
    EXPECT_EQ(indexed.run(x), (std::vector<float>{1, 1, 2, -1}));
    EXPECT_EQ(indexed.output(1), (std::vector<float>{1, 2, 4, 6}));
    // Without, a NaN replaces the running value and the next element replaces it.
    PoolGraph plain(makeLayer(g, 0), Shape(1, 1, 8), 1);
    const std::vector<float> y = plain.run(x);
    EXPECT_EQ(y[0], 1.0f);
    EXPECT_TRUE(std::isnan(y[1]));
    EXPECT_EQ(y[2], 2.0f);
    EXPECT_EQ(y[3], -1.0f);
}

// NaN and infinities in the maximum: whichever kernel serves the geometry gives what
// the layer's own loops give (a NaN replaces the running value and the next element
// replaces the NaN), on one and on four threads. The values are whole halves
// without 0, so windows hold ties and no signed zeros; about one value in eight is
// NaN and one in thirty +infinity, at every position of the windows.
TEST(PoolingLayer, MaximumWithNaNAgreesWithTheOwnLoops) {
    const PoolWindow windows[] = {
        {"1-D 2 stride 2", {{2}, {2}, {0}, {0}}, false, {1, 3, 61}},
        {"1-D 2 stride 1 pad 1", {{2}, {1}, {1}, {0}}, false, {1, 3, 61}},
        {"1-D 3 stride 2 pads 1", {{3}, {2}, {1}, {1}}, false, {1, 3, 61}},
        {"1-D 3 stride 1", {{3}, {1}, {0}, {0}}, false, {2, 2, 40}},
        {"1-D 4 stride 4", {{4}, {4}, {0}, {0}}, false, {1, 3, 160}},
        {"1-D 4 stride 1 pads 1", {{4}, {1}, {1}, {2}}, false, {1, 3, 45}},
        {"1-D 9 stride 2", {{9}, {2}, {4}, {4}}, false, {1, 2, 50}},
        {"2x2 stride 2", {{2, 2}, {2, 2}, {0, 0}, {0, 0}}, false, {1, 3, 8, 40}},
        {"2x2 stride 2 pads 1", {{2, 2}, {2, 2}, {1, 1}, {1, 1}}, false, {1, 3, 8, 40}},
        {"3x3 stride 2 pads 1", {{3, 3}, {2, 2}, {1, 1}, {1, 1}}, false, {1, 3, 11, 45}},
        {"3x3 stride 1 pads 1", {{3, 3}, {1, 1}, {1, 1}, {1, 1}}, false, {1, 2, 6, 21}},
        {"2x3 stride 1", {{2, 3}, {1, 1}, {0, 0}, {0, 0}}, false, {1, 2, 5, 19}},
        {"4x4 stride 4", {{4, 4}, {4, 4}, {0, 0}, {0, 0}}, false, {1, 2, 8, 72}},
        {"4x4 stride 1 pads 1", {{4, 4}, {1, 1}, {1, 1}, {1, 1}}, false, {1, 2, 6, 14}},
        {"5x5 stride 2 pads 2", {{5, 5}, {2, 2}, {2, 2}, {2, 2}}, false, {1, 2, 9, 23}},
        {"global 7x7", {{}, {}, {}, {}}, true, {1, 20, 7, 7}},
        {"global 3x17", {{}, {}, {}, {}}, true, {1, 11, 3, 17}},
        // Two-column windows (their width a constant in the Pack8 loops); after the
        // rows above, whose random data stays as it is.
        {"2x2 stride 1", {{2, 2}, {1, 1}, {0, 0}, {0, 0}}, false, {1, 2, 5, 19}},
        {"2x2 strides 2x1 column pads 1", {{2, 2}, {2, 1}, {0, 1}, {0, 1}}, false, {1, 5, 4, 40}},
    };
    uint32_t seed = 900;
    for (const PoolWindow& window : windows) {
        for (uint32_t threads : {1u, 4u}) {
            SCOPED_TRACE(::testing::Message() << window.what << " threads " << threads);
            const std::vector<uint32_t>& in = window.input;
            std::shared_ptr<PoolingLayer> layer =
                window.global ? makeLayer(Geometry{std::vector<int32_t>(in.size() - 2, 0)}, 0, true)
                              : makeLayer(window.g, 0);
            PoolGraph pg(layer, Shape(in), threads);
            std::mt19937 engine(seed++);
            std::uniform_int_distribution<int32_t> half(1, 8);
            std::uniform_int_distribution<int32_t> special(0, 239);
            std::vector<float> x(Shape(in).elementCount());
            for (float& v : x) {
                const int32_t s = special(engine);
                const int32_t h = half(engine);
                v = s < 30 ? NAN : s < 38 ? kInf : (h <= 4 ? -0.5f * h : 0.5f * (h - 4));
            }
            const std::vector<float> y = pg.run(x);
            ASSERT_NE(pg.layer->getKernelCache(), nullptr);
            const std::vector<float> own =
                ownLoops(*pg.layer, *pg.builder.blob("x"), pg.outputShape());
            ASSERT_EQ(y.size(), own.size());
            size_t nans = 0;
            for (size_t i = 0; i < y.size(); ++i) {
                if (std::isnan(own[i])) {
                    ++nans;
                    EXPECT_TRUE(std::isnan(y[i])) << "element " << i;
                } else {
                    EXPECT_EQ(y[i], own[i]) << "element " << i;
                }
            }
            // The windows do end on a NaN here and there.
            EXPECT_GT(nans, 0u);
        }
    }
}

TEST(PoolingLayer, LpAndAverageDivisors) {
    const Geometry pair{{2}, {2}, {0}, {0}, false, false};
    EXPECT_EQ(PoolGraph(makeLayer(pair, 3), Shape(1, 1, 2), 1).run({0, 0}), std::vector<float>{0});
    EXPECT_EQ(PoolGraph(makeLayer(pair, 2), Shape(1, 1, 2), 1).run({-1, 2}), std::vector<float>{3});

    // Kernel 3, pad 1, at the corner of a 3 x 3 plane of ones x position: 4 elements
    // counted without the padding, 9 with it; the kernel and the own loops agree.
    const std::vector<float> x = {1, 2, 3, 4, 5, 6, 7, 8, 9};
    for (bool include : {false, true}) {
        const Geometry g{{3, 3}, {1, 1}, {1, 1}, {1, 1}, false, include};
        PoolGraph pg(makeLayer(g, 1), Shape(1, 1, 3, 3), 1);
        const std::vector<float> y = pg.run(x);
        ASSERT_TRUE(isPack8(pg.layer->getKernelCache().get()));
        EXPECT_FLOAT_EQ(y[0], (1 + 2 + 4 + 5) / (include ? 9.0f : 4.0f));
        EXPECT_FLOAT_EQ(y[4], 45 / 9.0f);
        EXPECT_EQ(ownLoops(*pg.layer, *pg.builder.blob("x"), pg.outputShape()), y);
    }
}

// Pads as large as the window (refused by the builders, possible for a layer made
// directly): windows wholly in the padding give the lowest float for the maximum on
// the kernel, minus infinity on the own loops, and 0 for the sums.
TEST(PoolingLayer, WindowsWhollyInThePadding) {
    const Geometry g{{2, 2}, {1, 1}, {2, 2}, {2, 2}, false, true};
    const std::vector<float> x = {-5, -6, -7, -8};
    for (int32_t mode = 0; mode < 4; ++mode) {
        SCOPED_TRACE(mode);
        PoolGraph pg(makeLayer(g, mode), Shape(1, 1, 2, 2), 1);
        const std::vector<float> y = pg.run(x);
        // The last window would start past the end padding and is dropped.
        ASSERT_EQ(pg.outputShape(), Shape(1, 1, 4, 4));
        ASSERT_TRUE(isPack8(pg.layer->getKernelCache().get()));
        EXPECT_EQ(y[0], mode == 0 ? kLowest : 0.0f);
        EXPECT_EQ(y[3], mode == 0 ? kLowest : 0.0f);
        EXPECT_EQ(y[5], mode == 0 ? -5.0f : mode == 1 ? -5.0f / 4 : 5.0f);
        const std::vector<float> own = ownLoops(*pg.layer, *pg.builder.blob("x"), pg.outputShape());
        EXPECT_EQ(own[0], mode == 0 ? -kInf : 0.0f);
    }
}

// Windows at least four columns wide, global ones included, and one-dimensional
// windows of four or more: a Large kernel runs, and its results equal the layer's
// own loops (up to the order of the additions) and the reference.
TEST_P(PoolingLayerThreads, LargeKernelMatchesTheOwnLoops) {
    const PoolWindow windows[] = {
        {"4x4 stride 1 pads 1",
         {{4, 4}, {1, 1}, {1, 1}, {1, 1}, false, false},
         false,
         {2, 3, 6, 9}},
        {"1x4 stride 2 count pads",
         {{1, 4}, {2, 2}, {0, 2}, {0, 1}, true, true},
         false,
         {1, 2, 7, 11}},
        {"5x5 stride 1 pads 2",
         {{5, 5}, {1, 1}, {2, 2}, {2, 2}, false, false},
         false,
         {1, 3, 8, 13}},
        {"3x11 stride 2x3", {{3, 11}, {2, 3}, {1, 4}, {1, 4}, false, true}, false, {2, 2, 9, 25}},
        {"global 7x7", {{}, {}, {}, {}, false, false}, true, {2, 5, 7, 7}},
        {"global 3x17", {{}, {}, {}, {}, false, false}, true, {1, 4, 3, 17}},
        {"1-D 5 stride 2", {{5}, {2}, {2}, {1}, false, true}, false, {2, 3, 17}},
        {"1-D 6 with a trailing unit axis",
         {{6, 1}, {1, 1}, {2, 0}, {1, 0}, false, false},
         false,
         {1, 2, 12, 1}},
    };
    uint32_t seed = 300;
    for (const PoolWindow& window : windows) {
        for (int32_t mode = 0; mode < 4; ++mode) {
            SCOPED_TRACE(::testing::Message() << window.what << " mode " << mode);
            Geometry g = window.g;
            if (window.global) {
                g.kernel = {int32_t(window.input[2]), int32_t(window.input[3])};
                g.strides = {1, 1};
                g.padsBegin = {0, 0};
                g.padsEnd = {0, 0};
            }
            const std::vector<uint32_t>& in = window.input;
            PoolGraph pg(window.global ? makeLayer(Geometry{{0, 0}}, mode, true)
                                       : makeLayer(g, mode),
                         Shape(in), GetParam());
            const std::vector<float> x = randomValues(Shape(in).elementCount(), seed++);
            const std::vector<float> y = pg.run(x);
            ASSERT_TRUE(isLarge(pg.layer->getKernelCache().get()));
            const Shape outShape = pg.outputShape();
            expectOwnLoops(pg, mode, y, outShape);
            expectNear(y, reference(g, mode, in, outShape.dims(), x), 2e-5);
        }
    }
}

TEST(PoolingLayer, KernelChoiceAndCache) {
    struct Case {
        const char* what;
        Geometry g;
        Shape input;
        size_t outputs;
        bool kernel;
    };
    const Case cases[] = {
        {"2x2 stride 2", {{2, 2}, {2, 2}, {0, 0}, {0, 0}}, Shape(1, 1, 4, 4), 1, true},
        {"with indices", {{2, 2}, {2, 2}, {0, 0}, {0, 0}}, Shape(1, 1, 4, 4), 2, false},
        {"stride 3", {{3, 3}, {3, 3}, {0, 0}, {0, 0}}, Shape(1, 1, 6, 6), 1, false},
        {"5x5 stride 3", {{5, 5}, {3, 3}, {0, 0}, {0, 0}}, Shape(1, 1, 8, 8), 1, true},
        {"5x5 with indices", {{5, 5}, {3, 3}, {0, 0}, {0, 0}}, Shape(1, 1, 8, 8), 2, false},
        // A trailing axis of 1 is tried as 1-D first.
        {"trailing unit axis", {{3, 1}, {1, 1}, {1, 0}, {1, 0}}, Shape(1, 1, 6, 1), 1, true},
        {"1-D", {{3}, {1}, {0}, {0}}, Shape(1, 1, 6), 1, true},
        {"1-D kernel 1", {{1}, {2}, {0}, {0}}, Shape(1, 1, 6), 1, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        PoolGraph pg(makeLayer(c.g, 0), c.input, 1, c.outputs);
        std::vector<float> x = randomValues(c.input.elementCount(), 3);
        pg.run(x);
        const std::shared_ptr<nodra::core::simd::Pooling> first = pg.layer->getKernelCache();
        EXPECT_EQ(first != nullptr, c.kernel);
        pg.run(x);
        EXPECT_EQ(pg.layer->getKernelCache(), first);  // kept between runs
        pg.layer->clearCache();
        EXPECT_EQ(pg.layer->getKernelCache(), nullptr);
        pg.run(x);
        EXPECT_EQ(pg.layer->getKernelCache() != nullptr, c.kernel);
    }
}

// The one- and three-dimensional geometries of the conformance models hold a
// kernel, which computes what the layer's own loops compute.
TEST(PoolingLayer, ConformanceGeometriesHoldAKernel) {
    struct Case {
        const char* what;
        Geometry g;
        std::vector<uint32_t> input;
        bool (*family)(const nodra::core::simd::Pooling*);
    };
    const Case cases[] = {
        {"1-D kernel 2", {{2}, {1}, {0}, {0}}, {1, 3, 32}, &isPack8},
        {"1-D kernel 4 stride 4", {{4}, {4}, {0}, {0}}, {2, 10, 4}, &isLarge},
        {"3-D 2x2x2", {{2, 2, 2}, {1, 1, 1}, {0, 0, 0}, {0, 0, 0}}, {1, 3, 8, 8, 8}, &isND},
        {"3-D 2x2x2 stride 2",
         {{2, 2, 2}, {2, 2, 2}, {0, 0, 0}, {0, 0, 0}},
         {2, 3, 5, 5, 5},
         &isND},
        {"3-D 2x2x2 stride 2 pads 1",
         {{2, 2, 2}, {2, 2, 2}, {1, 1, 1}, {1, 1, 1}},
         {2, 3, 5, 5, 5},
         &isND},
        {"3-D 3x3x3", {{3, 3, 3}, {1, 1, 1}, {0, 0, 0}, {0, 0, 0}}, {2, 3, 4, 4, 4}, &isND},
        // Leading axes that pool nothing join the channels: a 2-D or 1-D kernel.
        {"3-D 1x2x2 stride 1x2x2",
         {{1, 2, 2}, {1, 2, 2}, {0, 0, 0}, {0, 0, 0}},
         {2, 3, 5, 8, 9},
         &isPack8},
        {"3-D 1x3x3 pads 0,1,1",
         {{1, 3, 3}, {1, 1, 1}, {0, 1, 1}, {0, 1, 1}},
         {1, 2, 3, 6, 7},
         &isPack8},
        {"4-D 1x1x1x3",
         {{1, 1, 1, 3}, {1, 1, 1, 1}, {0, 0, 0, 0}, {0, 0, 0, 0}},
         {1, 2, 3, 2, 4, 9},
         &isPack8},
        {"3-D 1x4x4 stride 1x4x4",
         {{1, 4, 4}, {1, 4, 4}, {0, 0, 0}, {0, 0, 0}},
         {1, 2, 3, 8, 8},
         &isLarge},
    };
    uint32_t seed = 900;
    for (const Case& c : cases) {
        for (int32_t mode : {0, 1}) {
            SCOPED_TRACE(::testing::Message() << c.what << " mode " << mode);
            PoolGraph pg(makeLayer(c.g, mode), Shape(c.input), 2);
            const std::vector<float> x = randomValues(Shape(c.input).elementCount(), seed++);
            const std::vector<float> y = pg.run(x);
            ASSERT_TRUE(c.family(pg.layer->getKernelCache().get()));
            const Shape outShape = pg.outputShape();
            expectOwnLoops(pg, mode, y, outShape);
        }
    }
}

// SAME pads follow the input size: after a new input shape the graph clears the
// cache and the next run builds a kernel for the new pads.
TEST(PoolingLayer, NewInputShapeRebuildsTheKernel) {
    const Geometry g{{3, 3}, {2, 2}, {0, 0}, {0, 0}, false, false};
    auto layer =
        std::make_shared<PoolingLayer>(2, g.kernel.data(), g.strides.data(), nullptr, nullptr, 1,
                                       false, PoolingLayer::kAutoPadSameUpper, false, false, false);
    PoolGraph pg(layer, Shape(1, 2, 5, 5), 1);
    std::vector<float> x = randomValues(50, 11);
    std::vector<float> y = pg.run(x);
    ASSERT_TRUE(isPack8(layer->getKernelCache().get()));
    Geometry same = g;
    same.padsBegin = {1, 1};
    same.padsEnd = {1, 1};
    expectNear(y, reference(same, 1, {1, 2, 5, 5}, {1, 2, 3, 3}, x), 2e-5);

    pg.graph->setInputShape(0, Shape(1, 2, 6, 6));
    x = randomValues(72, 12);
    y = pg.run(x);
    EXPECT_EQ(pg.outputShape(), Shape(1, 2, 3, 3));
    EXPECT_EQ(layer->getPadsBegin(), (std::vector<int32_t>{0, 0}));
    EXPECT_EQ(layer->getPadsEnd(), (std::vector<int32_t>{1, 1}));
    same.padsBegin = {0, 0};
    expectNear(y, reference(same, 1, {1, 2, 6, 6}, {1, 2, 3, 3}, x), 2e-5);
    EXPECT_NE(layer->getKernelCache(), nullptr);
}

}  // namespace
}  // namespace pooling_layer_test
