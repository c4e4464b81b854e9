// Gather, GatherElements and GatherND through the graph builder against a plain
// reference on one and several threads, the fake accelerator and the CUDA
// host-emulation records; the single-index
// view, scalar indices, empty inputs, refused out-of-range indices and the builders.
#include "core/graph/layer/gather_layer.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "runtime/nodra_instance.h"
#include "core/graph/blob.h"
#include "core/graph/layer/gather_elements_layer.h"
#include "core/graph/layer/gather_nd_layer.h"
#include "core/base/tensor.h"
#include "support/fake_accelerator_module.h"
#include "support/layer_harness.h"
#include "support/test_graph_builder.h"
#include "support/test_layers.h"
#include "util/exceptions.h"

namespace gather_layer_test {
namespace {

using nodra::NodraInstance;
using nodra::core::Blob;
using nodra::core::Graph;
using nodra::test::FakeAcceleratorModule;
using nodra::test::FakeOp;
using nodra::test::HarnessOptions;
using nodra::test::HarnessOutput;
using nodra::test::HarnessOutputs;
using nodra::test::HarnessPath;
using nodra::test::HarnessTensor;
using nodra::test::LayerHarness;
using nodra::test::LayerOp;
using nodra::test::makeInstanceWithAccelerator;
using nodra::test::makeTensor;
using nodra::test::randomTensor;
using nodra::test::TestGraphBuilder;
using nodra::util::exceptions::NodraException;
using nodra::util::exceptions::NodraInvalidLayer;
using nodra::util::exceptions::NodraLayerInitializeFailed;

constexpr int32_t kInt64 = 7;

// Writes one integer attribute in protobuf text form, for example attribute { name: "axis" type:
// INT i: 1 }. The name is a parameter so that the tests can also write batch_dims and names a
// builder must refuse.
std::string axisAttribute(const char* name, int64_t value) {
    return std::string("attribute { name: \"") + name + "\" type: INT i: " +
           std::to_string(value) + " }";
}

// With `constant` the indices become part of the model instead of an input set at run time. Values
// are doubles, so a test can pass 1e30, which no int64 holds.
HarnessTensor indexTensor(const std::string& name, const std::vector<int64_t>& dims,
                          const std::vector<double>& values, bool constant = false) {
    HarnessTensor t = makeTensor(name, dims, values, kInt64);
    t.constant = constant;
    return t;
}

// Elements to step over per axis in row-major order: {2, 3, 4} gives {12, 4, 1}. The loop does not
// run for rank 0 or 1, so rank 0 gives an empty list.
std::vector<int64_t> strides(const std::vector<int64_t>& dims) {
    std::vector<int64_t> s(dims.size(), 1);
    for (size_t i = dims.size(); i-- > 1;) s[i - 1] = s[i] * dims[i];
    return s;
}

// No dimensions give 1, the count of a scalar, and an extent of 0 makes the whole product 0.
int64_t count(const std::vector<int64_t>& dims) {
    int64_t c = 1;
    for (int64_t d : dims) c *= d;
    return c;
}

// ---- Gather reference

nodra::test::Reference gatherReference(int64_t axis) {
    // Sees the data as outer x d x inner, with the gathered axis in the middle, and copies one run
    // of `inner` values for each outer position and index. Indices must be in -d..d-1: nothing is
    // checked here, so refused inputs must not be passed to it.
    return [axis](const std::vector<HarnessTensor>& in) {
        const HarnessTensor& data = in[0];
        const HarnessTensor& idx = in[1];
        const auto r = static_cast<int64_t>(data.dims.size());
        // Counts a negative axis from the end: -1 on rank 3 is axis 2.
        const int64_t a = axis < 0 ? axis + r : axis;
        int64_t outer = 1, inner = 1;
        for (int64_t i = 0; i < a; ++i) outer *= data.dims[i];
        for (int64_t i = a + 1; i < r; ++i) inner *= data.dims[i];
        const int64_t d = data.dims[a];
        HarnessOutput out;
        // The index dimensions take the place of the gathered axis. Data {5, 4, 3, 2} with three
        // indices on axis 1 gives {5, 3, 3, 2}; a scalar index adds no dimension, so the axis
        // disappears.
        out.dims.assign(data.dims.begin(), data.dims.begin() + a);
        out.dims.insert(out.dims.end(), idx.dims.begin(), idx.dims.end());
        out.dims.insert(out.dims.end(), data.dims.begin() + a + 1, data.dims.end());
        for (int64_t o = 0; o < outer; ++o) {
            for (double v : idx.values) {
                auto s = static_cast<int64_t>(v);
                // Negative indices count from the end of the axis: -2 with d = 5 reads slice 3.
                if (s < 0) s += d;
                for (int64_t i = 0; i < inner; ++i) {
                    // For data {5, 4, 3} on axis 0, inner is 12, so index 4 copies the values from
                    // offset 48 on.
                    out.values.push_back(data.values[(o * d + s) * inner + i]);
                }
            }
        }
        return HarnessOutputs{out};
    };
}

// One input set for Gather, and for GatherElements too, where indexDims must have the rank of the
// data.
struct GatherCase {
    const char* name;
    std::vector<int64_t> data;
    int64_t axis;
    std::vector<int64_t> indexDims;
    std::vector<double> indices;
};

// Indices set by the host live on the host only, and the layer does not offer such
// a gather to the module (it falls back to the CPU).
HarnessOptions hostIndices() {
    HarnessOptions options;
    options.onAccelerator = false;
    return options;
}

TEST(GatherLayer, MatchesReferenceOnEveryPath) {
    // The negative entries include the lowest allowed value, -7 on an extent of 7 and -6 on an
    // extent of 6; both read slice 0.
    const GatherCase cases[] = {
        {"axis 0", {5, 4, 3}, 0, {3}, {0, 4, -2}},
        {"axis 1", {5, 4, 3, 2}, 1, {3}, {3, 0, -1}},
        {"last axis", {2, 3, 7}, -1, {2, 2}, {6, 0, -7, 3}},
        {"2-d indices", {3, 3}, 1, {1, 2}, {0, 2}},
        {"scalar index drops the axis", {3, 4}, 1, {}, {2}},
        {"repeated indices", {6}, 0, {5}, {1, 1, 5, -6, 0}},
    };
    for (const GatherCase& c : cases) {
        SCOPED_TRACE(c.name);
        LayerHarness h(LayerOp::onnx("Gather", 13, axisAttribute("axis", c.axis)),
                       {randomTensor("data", c.data, -5, 5),
                        indexTensor("indices", c.indexDims, c.indices)});
        h.check(gatherReference(c.axis), hostIndices());
        // Constant indices on the CUDA records, the data set on the module.
        LayerHarness constant(LayerOp::onnx("Gather", 13, axisAttribute("axis", c.axis)),
                              {randomTensor("data", c.data, -5, 5),
                               indexTensor("indices", c.indexDims, c.indices, true)});
        HarnessOptions options;
        // With the default paths cleared, this harness runs on the paths withCudaHost adds. The
        // default ones were covered above with host indices.
        options.paths.clear();
        constant.check(gatherReference(c.axis), nodra::test::withCudaHost(options, true));
    }
}

TEST(GatherLayer, LargeInputSameOnOneAndManyThreads) {
    // 64 x 300 x 40 with 200 indices along axis 1: 512000 output elements in rows of 40.
    std::vector<double> indices;
    // Every third index is written as its negative form: i = 3 gives 111 - 300 = -189, which reads
    // slice 111. 37 and 300 share no factor, so the 200 indices name 200 different slices, and the
    // values stay within -300..299.
    for (int i = 0; i < 200; ++i) indices.push_back((i * 37) % 300 - (i % 3 == 0 ? 300 : 0));
    LayerHarness h(LayerOp::onnx("Gather", 13, axisAttribute("axis", 1)),
                   {randomTensor("data", {64, 300, 40}, -1, 1), indexTensor("i", {200}, indices)});
    HarnessOptions options = hostIndices();
    options.runs = 1;
    options.threads = 5;
    h.check(gatherReference(1), options);
}

TEST(GatherLayer, SingleIndexOnAxisZeroIsAViewOfTheData) {
    // A scalar index gives an output of shape {4} and a one-element list gives {1, 4}. Both select
    // one contiguous row, so no copy is needed.
    for (const std::vector<int64_t>& indexDims :
         {std::vector<int64_t>{}, std::vector<int64_t>{1}}) {
        // No axis attribute is given, so this also covers the default axis 0.
        LayerHarness h(LayerOp::onnx("Gather", 13),
                       {randomTensor("data", {3, 4}, -1, 1), indexTensor("i", indexDims, {2})});
        h.check(gatherReference(0), hostIndices());
        // The harness check above compares results, so a separate graph is built here to look at
        // the output blob itself.
        auto instance = std::make_shared<NodraInstance>(1);
        std::unique_ptr<Graph> graph = h.build(instance);
        const HarnessOutputs out = h.run(*graph);
        std::vector<int64_t> expected = indexDims;
        expected.push_back(4);
        EXPECT_EQ(out[0].dims, expected);
        std::shared_ptr<Blob> y = graph->getBlobManager().getOutput(0);
        EXPECT_EQ(y->getAliasSource(), "data");
        // The view shares memory with the input, so it has to be read-only: a write through it
        // would change the data.
        EXPECT_EQ(y->getCpuView().state(), nodra::core::blob::VIEW_READONLY);
    }
}

TEST(GatherLayer, EmptyDataOrIndicesGiveAnEmptyOutput) {
    // Empty indices: nothing is read.
    LayerHarness h(LayerOp::onnx("Gather", 13, axisAttribute("axis", 1)),
                   {randomTensor("data", {2, 3}, -1, 1), indexTensor("i", {0}, {})});
    // The gathered axis of 3 is replaced by the index dimension 0, giving {2, 0}. The expected
    // output is written out instead of being computed by the reference.
    h.check([](const std::vector<HarnessTensor>&) {
        return HarnessOutputs{HarnessOutput{{2, 0}, {}, 1}};
    }, hostIndices());
    // Empty data along another axis.
    LayerHarness e(LayerOp::onnx("Gather", 13, axisAttribute("axis", 1)),
                   {makeTensor("data", {0, 3}, {}), indexTensor("i", {2}, {0, 2})});
    // The indices 0 and 2 are valid for the axis of extent 3. The output is empty because the
    // other axis is.
    e.check([](const std::vector<HarnessTensor>&) {
        return HarnessOutputs{HarnessOutput{{0, 2}, {}, 1}};
    }, hostIndices());
}

// Building and running are both inside the try, since some refusals come while the graph is built
// and others when the indices are read. The text needs to be just a part of the message.
void expectRefused(const LayerHarness& h, const std::string& text,
                   const std::shared_ptr<NodraInstance>& instance) {
    try {
        std::unique_ptr<Graph> graph = h.build(instance);
        h.run(*graph);
        FAIL() << "no error; expected " << text;
    } catch (const NodraException& e) {
        EXPECT_EQ(e.status(), -10) << e.text();
        EXPECT_NE(std::string(e.text()).find(text), std::string::npos) << e.text();
    }
}

// The error must be the same with and without the accelerator, and the module's Gather must not
// have been called when it is raised.
void expectRefusedEverywhere(const LayerHarness& h, const std::string& text) {
    expectRefused(h, text, std::make_shared<NodraInstance>(1));
    auto module = FakeAcceleratorModule::create();
    expectRefused(h, text, makeInstanceWithAccelerator(module));
    EXPECT_EQ(module->calls(FakeOp::runGather), 0);
}

TEST(GatherLayer, OutOfRangeIndicesAreRefused) {
    struct Case {
        // The message names the position in the flattened index list, not the value: {0, 3} on an
        // extent of 3 reports indices[1].
        std::vector<double> indices;
        const char* text;
    } cases[] = {
        {{0, 3}, "indices[1] is invalid"},    // d = 3
        {{-4}, "indices[0] is invalid"},      // below -d
        {{1e30}, "indices[0] is invalid"},    // saturates
        {{-1e30, 0}, "indices[0] is invalid"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        // Both axes of the data have extent 3, so the same index lists are out of range on either
        // one.
        for (int64_t axis : {0, 1}) {
            LayerHarness h(LayerOp::onnx("Gather", 13, axisAttribute("axis", axis)),
                           {randomTensor("data", {3, 3}, -1, 1),
                            indexTensor("i", {static_cast<int64_t>(c.indices.size())}, c.indices)});
            expectRefusedEverywhere(h, c.text);
        }
    }
    // Indices into an axis of extent 0.
    LayerHarness z(LayerOp::onnx("Gather", 13),
                   {makeTensor("data", {0}, {}), indexTensor("i", {1}, {0})});
    // An axis of extent 0 has no valid index, so even 0 is refused. In the empty-data test the
    // empty axis is not the indexed one, and the gather is accepted.
    expectRefused(z, "indices[0] is invalid", std::make_shared<NodraInstance>(1));
}

TEST(GatherLayer, BuilderAndBlobChecks) {
    // The attribute is named axes instead of axis. The builder refuses the unknown name, so the
    // exception comes from build and no run is needed.
    EXPECT_THROW(LayerHarness(LayerOp::onnx("Gather", 13, axisAttribute("axes", 0)),
                              {randomTensor("d", {2}, 0, 1), indexTensor("i", {1}, {0})})
                     .build(std::make_shared<NodraInstance>(1)),
                 NodraLayerInitializeFailed);
    // Rank 2 allows the axes -2 to 1. Gather refuses axis 2 here, while GatherElements accepts the
    // same value.
    expectRefused(LayerHarness(LayerOp::onnx("Gather", 13, axisAttribute("axis", 2)),
                               {randomTensor("d", {2, 2}, 0, 1), indexTensor("i", {1}, {0})}),
                  "axis 2 is not in range(-2..1).", std::make_shared<NodraInstance>(1));
    // randomTensor makes float32 values unless told otherwise. Gather takes int32 and int64
    // indices; GatherND takes int64 alone.
    expectRefused(LayerHarness(LayerOp::onnx("Gather", 13),
                               {randomTensor("d", {2, 2}, 0, 1), randomTensor("i", {1}, 0, 1)}),
                  "Unexpected input[1] datatype. Expected is int32|int64, but actual is float32 .",
                  std::make_shared<NodraInstance>(1));
}

// Data uploaded when it is set (preload) and constant indices: the gather runs on
// the module.
struct DnnGather {
    // The indices go in as a weight, which makes them constant; a list set by the host would keep
    // the gather on the CPU.
    DnnGather(const HarnessTensor& data, const std::vector<float>& indices, int32_t axis,
              FakeAcceleratorModule::Options options = {})
        : module(FakeAcceleratorModule::create(options)),
          instance(makeInstanceWithAccelerator(module)),
          builder(instance),
          values(data.values.begin(), data.values.end()),
          shape(data.shape()) {
        // Has to be set before run() sets the input, so that the data is on the module by the time
        // the layer chooses where to run.
        instance->setDnnPreloadFlag(1);
        builder.input("data", shape);
        builder.weight("i", nodra::core::Shape(static_cast<uint32_t>(indices.size())), indices)
            ->setDatatype(kInt64);
        layer = builder.add("g", std::make_shared<nodra::core::GatherLayer>(axis), {"data", "i"},
                            {"y"});
        builder.output("y");
        graph = builder.build();
    }
    // The tensor is built over `values`, which is a member and so outlives the call. Each call
    // sets the input again, so a second run also covers new input with an existing handle.
    std::vector<float> run() {
        nodra::core::ConstTensor tensor(values.data(), shape, 1, {});
        graph->setInputTensor(0, tensor);
        graph->predict();
        return nodra::test::readFloats(*graph->getBlobManager().getOutput(0));
    }
    // Members are initialised in this order, whatever the order in the constructor's list: the
    // instance needs the module and the builder needs the instance.
    std::shared_ptr<FakeAcceleratorModule> module;
    std::shared_ptr<NodraInstance> instance;
    TestGraphBuilder builder;
    std::vector<float> values;
    nodra::core::Shape shape;
    std::shared_ptr<nodra::core::GatherLayer> layer;
    std::unique_ptr<Graph> graph;
};

TEST(GatherLayer, AcceleratorReceivesAxisBitAndKeepsItsHandle) {
    const HarnessTensor data = randomTensor("data", {2, 5, 3}, -1, 1);
    DnnGather g(data, {4, -4}, 1);
    // The same indices as the layer gets, in the form the reference takes. On the extent of 5, -4
    // reads slice 1.
    const HarnessTensor indices = makeTensor("i", {2}, {4, -4}, kInt64);
    const HarnessOutputs expected = gatherReference(1)({data, indices});
    // Two runs, so that the checks below can tell one handle creation from two executions.
    for (int run = 0; run < 2; ++run) {
        const std::vector<float> y = g.run();
        ASSERT_EQ(y.size(), expected[0].values.size());
        for (size_t i = 0; i < y.size(); ++i) EXPECT_FLOAT_EQ(y[i], expected[0].values[i]);
    }
    // The display type ends in _DNN when the layer ran on the module and is the plain name when it
    // ran on the CPU.
    EXPECT_EQ(g.layer->getDisplayType(), "Gather_DNN");
    ASSERT_EQ(g.module->dataMovementCreations().size(), 1u);
    EXPECT_EQ(g.module->dataMovementCreations()[0].kind, "Gather");
    EXPECT_EQ(g.module->dataMovementCreations()[0].axis, 2);  // axis 1 of rank 3
    EXPECT_EQ(g.module->calls(FakeOp::runGather), 2);

    // A half-precision device refuses an axis of more than 2048 slices (half
    // precision holds the integers up to 2048 exactly).
    for (int64_t d : {2048, 2049}) {
        FakeAcceleratorModule::Options options;
        options.fp16 = true;
        // The indices 0 and 5 are small for both extents, so the change from 2048 to 2049 shows
        // that the extent of the axis decides, not the indices in use.
        DnnGather w(randomTensor("data", {d, 2}, -1, 1), {0, 5}, 0, options);
        w.run();
        EXPECT_EQ(w.layer->getDisplayType(), d == 2048 ? "Gather_DNN" : "Gather") << d;
    }
}

TEST(GatherLayer, OutOfRangeConstantIndicesNeverReachTheModule) {
    // The valid indices for an extent of 5 end at 4, so the 5 at position 1 is refused. The
    // indices are constant and the data is on the module, as in the served case above; the range
    // check alone stops the call.
    DnnGather g(randomTensor("data", {2, 5, 3}, -1, 1), {1, 5}, 1);
    try {
        g.run();
        FAIL() << "no error";
    } catch (const NodraInvalidLayer& e) {
        EXPECT_NE(std::string(e.text()).find("indices[1] is invalid"), std::string::npos);
    }
    EXPECT_EQ(g.module->calls(FakeOp::runGather), 0);
}

// ---- GatherElements

nodra::test::Reference gatherElementsReference(int64_t axis) {
    // Takes every position of the index tensor as a position in the data, replaces its coordinate
    // on the gathered axis with the index value, and reads one element there. It needs equal ranks
    // and indices in range, neither of which it checks.
    return [axis](const std::vector<HarnessTensor>& in) {
        const HarnessTensor& data = in[0];
        const HarnessTensor& idx = in[1];
        const auto r = static_cast<int64_t>(data.dims.size());
        // Wraps the axis into 0..r-1 from both sides: -1 on rank 3 is 2, and 2 on rank 2 is 0. It
        // would also wrap -3 on rank 2, which the layer refuses, so that value appears in the
        // refusal test instead.
        const int64_t a = ((axis % r) + r) % r;
        const std::vector<int64_t> ds = strides(data.dims);
        HarnessOutput out;
        out.dims = idx.dims;
        for (int64_t e = 0; e < count(idx.dims); ++e) {
            int64_t rest = e;
            int64_t offset = 0;
            // Splits e into coordinates from the last axis to the first, using the index
            // dimensions, and adds them up with the strides of the data, as the indices may be the
            // smaller tensor. With data {2, 2}, axis 0 and indices {{1, 0}}, e = 0 reads offset 2
            // and e = 1 reads offset 1.
            for (int64_t k = r; k-- > 0;) {
                int64_t c = rest % idx.dims[k];
                rest /= idx.dims[k];
                if (k == a) {
                    c = static_cast<int64_t>(idx.values[e]);
                    // A negative index counts from the end of the data's axis, not from the end of
                    // the index tensor.
                    if (c < 0) c += data.dims[k];
                }
                offset += c * ds[k];
            }
            out.values.push_back(data.values[offset]);
        }
        return HarnessOutputs{out};
    };
}

TEST(GatherElementsLayer, MatchesReferenceOnEveryPath) {
    const GatherCase cases[] = {
        {"axis 1", {2, 2}, 1, {2, 2}, {0, 0, 1, 0}},
        {"axis 0 smaller indices", {2, 2}, 0, {1, 2}, {1, 0}},
        {"negative indices", {3, 3}, 0, {2, 3}, {-1, -2, 0, -3, 2, 1}},
        {"axis -1 rank 3", {2, 3, 4}, -1, {2, 2, 3}, {0, 3, -1, 2, 1, 0, 3, 3, -4, 1, 2, 0}},
        {"axis 2 on rank 2 acts as 0", {3, 2}, 2, {2, 2}, {2, 0, 1, -3}},
    };
    for (const GatherCase& c : cases) {
        SCOPED_TRACE(c.name);
        LayerHarness h(LayerOp::onnx("GatherElements", 13, axisAttribute("axis", c.axis)),
                       {randomTensor("data", c.data, -5, 5),
                        indexTensor("indices", c.indexDims, c.indices)});
        // The indices are host inputs here as well, but unlike Gather this layer is expected on
        // the accelerator with them.
        HarnessOptions options;
        // Axis bit 0 (axis 2 on rank 2) is not offered to the module.
        options.onAccelerator = c.axis != 2;
        // The second argument follows onAccelerator, so the CUDA records expect the same choice
        // between module and CPU as the other paths.
        h.check(gatherElementsReference(c.axis),
                nodra::test::withCudaHost(options, options.onAccelerator));
    }
}

TEST(GatherElementsLayer, RefusesIndicesItWouldReadOutsideTheData) {
    struct Case {
        std::vector<int64_t> data, indexDims;
        int64_t axis;
        std::vector<double> indices;
        const char* text;
    } cases[] = {
        {{2, 2}, {1, 2}, 1, {0, 2}, "indices[1] is invalid"},
        {{2, 2}, {1, 2}, 1, {-3, 0}, "indices[0] is invalid"},
        {{2, 2}, {2, 3}, 0, {0, 0, 0, 0, 0, 0}, "dimension 1 of indices exceeds that of data"},
        {{2, 2}, {4}, 0, {0, 0, 0, 0}, "rank of data and indices is not equal"},
        {{2, 2}, {1, 1}, -3, {0}, "axis -3 is not in range(-2..1)."},
    };
    // In the {2, 3} case each index is a valid 0, yet the third column would read column 2 of data
    // that has two. Dimensions off the gathered axis must therefore not exceed those of the data.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        LayerHarness h(LayerOp::onnx("GatherElements", 13, axisAttribute("axis", c.axis)),
                       {randomTensor("data", c.data, -1, 1),
                        indexTensor("i", c.indexDims, c.indices)});
        expectRefusedEverywhere(h, c.text);
    }
    // A scalar has no axis to gather along and is refused before the ranks are compared.
    expectRefused(LayerHarness(LayerOp::onnx("GatherElements", 13),
                               {randomTensor("data", {}, -1, 1), indexTensor("i", {1}, {0})}),
                  "rank of data or indices is 0", std::make_shared<NodraInstance>(1));
    // GatherElements came into ONNX with opset 11, so the builder refuses it in an opset 10 model.
    EXPECT_THROW(LayerHarness(LayerOp::onnx("GatherElements", 10),
                              {randomTensor("d", {2}, 0, 1), indexTensor("i", {1}, {0})})
                     .build(std::make_shared<NodraInstance>(1)),
                 NodraLayerInitializeFailed);
}

TEST(GatherElementsLayer, EmptyIndicesGiveAnEmptyOutput) {
    LayerHarness h(LayerOp::onnx("GatherElements", 13, axisAttribute("axis", 1)),
                   {randomTensor("data", {2, 3}, -1, 1), indexTensor("i", {2, 0}, {})});
    // The output takes the shape of the indices, so {2, 0} stays {2, 0} although the data has
    // three columns.
    h.check([](const std::vector<HarnessTensor>&) {
        return HarnessOutputs{HarnessOutput{{2, 0}, {}, 1}};
    });
}

// ---- GatherND

nodra::test::Reference gatherNDReference(int64_t b) {
    // Each tuple in the last index dimension selects a slice of the data, after the first b axes
    // have been fixed by the tuple's batch. Shapes and ranges must be valid: k is a divisor below,
    // so it must not be 0.
    return [b](const std::vector<HarnessTensor>& in) {
        const HarnessTensor& data = in[0];
        const HarnessTensor& idx = in[1];
        const auto rd = static_cast<int64_t>(data.dims.size());
        const auto ri = static_cast<int64_t>(idx.dims.size());
        const int64_t k = idx.dims.back();
        const std::vector<int64_t> ds = strides(data.dims);
        HarnessOutput out;
        // The output has the index dimensions without the tuple axis, then the data axes that
        // neither the batch nor the tuple uses. Data {2, 3, 4, 5} with b = 2 and indices {2, 3, 2,
        // 2} gives {2, 3, 2}.
        out.dims.assign(idx.dims.begin(), idx.dims.end() - 1);
        out.dims.insert(out.dims.end(), data.dims.begin() + b + k, data.dims.end());
        int64_t slice = 1;
        for (int64_t j = b + k; j < rd; ++j) slice *= data.dims[j];
        // Product of the index dimensions between the batch axes and the tuple axis. It stays 1
        // when there are none, so each batch then has one tuple. In the {2, 3, 2, 2} example it is
        // 2.
        int64_t tuplesPerBatch = 1;
        for (int64_t j = b; j < ri - 1; ++j) tuplesPerBatch *= idx.dims[j];
        const int64_t tuples = count(idx.dims) / k;
        for (int64_t t = 0; t < tuples; ++t) {
            const int64_t batch = t / tuplesPerBatch;
            int64_t offset = 0;
            int64_t rest = batch;
            // Turns the batch number into coordinates on the leading data axes, last one first. In
            // that example tuple 5 belongs to batch 2, which is (0, 2) and starts at offset 40
            // with strides {60, 20, 5, 1}.
            for (int64_t j = b; j-- > 0;) {
                offset += (rest % data.dims[j]) * ds[j];
                rest /= data.dims[j];
            }
            // Tuple entry j addresses data axis b + j, also for the wrap of negative values. Tuple
            // 5 is (2, 3) and adds 2 * 5 + 3, so it reads offset 53.
            for (int64_t j = 0; j < k; ++j) {
                auto v = static_cast<int64_t>(idx.values[t * k + j]);
                if (v < 0) v += data.dims[b + j];
                offset += v * ds[b + j];
            }
            // The unused axes are the trailing ones, so a slice is contiguous. When the tuple
            // reaches the last axis the slice is a single element.
            for (int64_t i = 0; i < slice; ++i) out.values.push_back(data.values[offset + i]);
        }
        return HarnessOutputs{out};
    };
}

struct GatherNDCase {
    const char* name;
    std::vector<int64_t> data;
    int64_t batchDims;
    std::vector<int64_t> indexDims;
    std::vector<double> indices;
};

TEST(GatherNDLayer, MatchesReferenceOnEveryPath) {
    // The cases range from single elements to whole slices: four tuples of length 1 into {3, 4, 5}
    // copy 20 values each and give {2, 2, 4, 5}.
    const GatherNDCase cases[] = {
        {"element tuples", {2, 2}, 0, {2, 2}, {0, 0, 1, 1}},
        {"row tuples", {2, 2}, 0, {2, 1}, {1, 0}},
        {"batch dims 1", {2, 2, 2}, 1, {2, 1}, {1, 0}},
        {"negative and slices", {3, 4, 5}, 0, {2, 2, 1}, {-1, 0, 2, -3}},
        {"batch 2 tuples of 2", {2, 3, 4, 5}, 2, {2, 3, 2, 2},
         {0, 1, 3, 0, 3, 2, 1, 1, 0, 0, 2, 3, -1, -1, 0, 4, 1, 2, 3, 0, 2, 2, 1, 3}},
        {"rank 5 data folded for the module", {2, 2, 3, 2, 2}, 1, {2, 2, 2},
         {0, 1, 1, 2, 1, 0, 0, 0}},
    };
    for (const GatherNDCase& c : cases) {
        SCOPED_TRACE(c.name);
        LayerHarness h(LayerOp::onnx("GatherND", 13, axisAttribute("batch_dims", c.batchDims)),
                       {randomTensor("data", c.data, -5, 5),
                        indexTensor("indices", c.indexDims, c.indices)});
        h.check(gatherNDReference(c.batchDims), nodra::test::withCudaHost({}, true));
    }
}

// A half-precision device takes indexed axes of up to 2048 (exact in half precision);
// a larger one, also behind a batch axis, keeps the layer on the CPU.
TEST(GatherNDLayer, HalfPrecisionDeviceTakesIndexedAxesUpTo2048) {
    for (const int64_t d : {2048, 2049}) {
        for (const int64_t batchDims : {0, 1}) {
            SCOPED_TRACE(std::to_string(d) + ", batch_dims " + std::to_string(batchDims));
            // Puts the large extent on the indexed axis in both variants: axis 0 without batch
            // dims, and axis 1 behind a batch axis of 2. That 2 matches the first dimension of the
            // indices, as batch dims require.
            const std::vector<int64_t> dims =
                batchDims ? std::vector<int64_t>{2, d} : std::vector<int64_t>{d, 2};
            LayerHarness h(
                LayerOp::onnx("GatherND", 13, axisAttribute("batch_dims", batchDims)),
                {randomTensor("data", dims, -1, 1), indexTensor("indices", {2, 1}, {5, -1})});
            FakeAcceleratorModule::Options options;
            options.fp16 = true;
            auto instance = makeInstanceWithAccelerator(FakeAcceleratorModule::create(options));
            // Places the data on the module when it is set, so that the precision limit is what
            // decides between module and CPU.
            instance->setDnnPreloadFlag(1);
            std::unique_ptr<Graph> graph = h.build(instance);
            h.run(*graph);
            // The graph has one layer, so the front one is the GatherND under test.
            EXPECT_EQ(graph->getLayerManager().layers().front()->getDisplayType(),
                      d == 2048 ? "GatherND_DNN" : "GatherND");
        }
    }
}

TEST(GatherNDLayer, RankFiveDataIsFoldedForTheModuleAndRestored) {
    // The last two axes are not indexed and can be joined into one slice axis of 4, which brings
    // rank 5 down to 4 without moving a value.
    const HarnessTensor data = randomTensor("data", {2, 2, 3, 2, 2}, -1, 1);
    const HarnessTensor indices = indexTensor("i", {2, 2, 2}, {0, 1, 1, 2, 1, 0, 0, 0});
    LayerHarness h(LayerOp::onnx("GatherND", 13, axisAttribute("batch_dims", 1)),
                   {data, indices});
    auto module = FakeAcceleratorModule::create();
    auto instance = makeInstanceWithAccelerator(module);
    std::unique_ptr<Graph> graph = h.build(instance);
    // The values are compared before the folded shapes, so the test also proves that the output is
    // correct after its shape is restored.
    LayerHarness::expectNear(gatherNDReference(1)({data, indices}), h.run(*graph), {});
    // The cast gives access to the folded shapes, which the base layer type of the list is not
    // used for here.
    auto layer = std::dynamic_pointer_cast<nodra::core::GatherNDLayer>(
        graph->getLayerManager().layers().front());
    ASSERT_TRUE(layer);
    EXPECT_EQ(layer->getDisplayType(), "GatherND_DNN");
    // Data [2 | 2, 3 | 4], indices [2 | 2 | 2], output [2 | 2 | 4].
    EXPECT_EQ(layer->foldedData(), (std::vector<uint64_t>{2, 2, 3, 4}));
    // The index shape has nothing to join: batch, tuple count and tuple length stay apart.
    EXPECT_EQ(layer->foldedIndices(), (std::vector<uint64_t>{2, 2, 2}));
    // The full output is {2, 2, 2, 2}; its last two axes are joined like those of the data.
    EXPECT_EQ(layer->foldedOutput(), (std::vector<uint64_t>{2, 2, 4}));
    ASSERT_EQ(module->dataMovementCreations().size(), 1u);
    EXPECT_EQ(module->dataMovementCreations()[0].axis, 4);  // (1 batch axis) - 4 folded axes
    // Three memories folded before the run and given back their own shapes after it.
    EXPECT_EQ(module->calls(FakeOp::reshapeMemory), 6);
}

TEST(GatherNDLayer, RefusesOutOfRangeTuplesAndBadShapes) {
    struct Case {
        std::vector<int64_t> data;
        int64_t b;
        std::vector<int64_t> indexDims;
        std::vector<double> indices;
        const char* text;
    } cases[] = {
        {{2, 3}, 0, {2, 2}, {1, 2, 0, 3}, "indices[3] is invalid"},
        {{2, 3}, 0, {1, 2}, {-3, 0}, "indices[0] is invalid"},
        {{2, 3}, 0, {1, 3}, {0, 0, 0}, "indices_shape[-1] is invalid"},
        {{2, 3}, 2, {2, 1}, {0, 0}, "batch_dims is not less than rank of data or indices"},
        {{2, 3}, 1, {3, 1}, {0, 0, 0}, "dimension 0 of shape of data and indices is not equal"},
        {{2, 3}, 0, {}, {0}, "rank of data or indices is 0"},
    };
    // Positions count through all tuples: in {1, 2, 0, 3} the bad value is the second entry of the
    // second tuple, reported as indices[3]. The shape cases hold zeros throughout, so the shape
    // alone causes the refusal.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        LayerHarness h(LayerOp::onnx("GatherND", 13, axisAttribute("batch_dims", c.b)),
                       {randomTensor("data", c.data, -1, 1),
                        indexTensor("i", c.indexDims, c.indices)});
        expectRefusedEverywhere(h, c.text);
    }
    // int32 indices are refused.
    HarnessTensor i32 = makeTensor("i", {1, 1}, {0}, 6);
    expectRefused(LayerHarness(LayerOp::onnx("GatherND", 13), {randomTensor("d", {2}, 0, 1), i32}),
                  "Expected is int64 but actual is int32 .", std::make_shared<NodraInstance>(1));
}

TEST(GatherNDLayer, BuilderWindows) {
    // The inputs are valid for each call, so the opset and the attributes decide the outcome.
    // Nothing is run, as these refusals belong to the builder.
    auto build = [](int32_t opset, const std::string& attributes) {
        LayerHarness(LayerOp::onnx("GatherND", opset, attributes),
                     {randomTensor("d", {2, 2}, 0, 1), indexTensor("i", {1, 1}, {0})})
            .build(std::make_shared<NodraInstance>(1));
    };
    // batch_dims came into ONNX with opset 12, so the same attribute is refused in 11 and accepted
    // in 12.
    EXPECT_THROW(build(11, axisAttribute("batch_dims", 0)), NodraLayerInitializeFailed);
    EXPECT_NO_THROW(build(12, axisAttribute("batch_dims", 0)));
    EXPECT_THROW(build(12, axisAttribute("batch_dims", -1)), NodraLayerInitializeFailed);
    EXPECT_THROW(build(13, axisAttribute("axis", 0)), NodraLayerInitializeFailed);
    EXPECT_THROW(build(25, ""), NodraLayerInitializeFailed);
}

TEST(GatherNDLayer, ConstantIndicesAreCheckedOnceUntilTheCacheIsCleared) {
    TestGraphBuilder builder;
    builder.input("data", nodra::core::Shape(3, 2));
    // Tuples of length 1 that select row 2 and then row 0, so the data 0..5 gives 4, 5, 0, 1.
    builder.weight("i", nodra::core::Shape(2, 1), {2, 0})->setDatatype(kInt64);
    auto layer = builder.add("g", std::make_shared<nodra::core::GatherNDLayer>(0), {"data", "i"},
                             {"y"});
    builder.output("y");
    std::unique_ptr<Graph> graph = builder.build();
    const std::vector<float> data = {0, 1, 2, 3, 4, 5};
    // Sets the data again before each prediction. The indices are a weight and do not change
    // between the runs.
    auto run = [&] {
        graph->setInputBlobData(0, data.data(), data.size() * 4);
        graph->predict();
        return nodra::test::readFloats(*graph->getBlobManager().getOutput(0));
    };
    EXPECT_EQ(run(), (std::vector<float>{4, 5, 0, 1}));
    EXPECT_TRUE(layer->isIndicesValidated());
    // Clearing the cache drops the validated mark but not the indices: the next run checks them
    // again, gives the same values and sets the mark once more.
    layer->clearCache();
    EXPECT_FALSE(layer->isIndicesValidated());
    EXPECT_EQ(run(), (std::vector<float>{4, 5, 0, 1}));
    EXPECT_TRUE(layer->isIndicesValidated());
}

TEST(GatherNDLayer, EmptyOutputComputesNothing) {
    // Zero tuples of length 1 are a valid request. The output keeps the slice axis of the data and
    // has the shape {0, 2}.
    LayerHarness h(LayerOp::onnx("GatherND", 13),
                   {randomTensor("data", {3, 2}, -1, 1), indexTensor("i", {0, 1}, {})});
    h.check([](const std::vector<HarnessTensor>&) {
        return HarnessOutputs{HarnessOutput{{0, 2}, {}, 1}};
    });
}

}  // namespace
}  // namespace gather_layer_test
