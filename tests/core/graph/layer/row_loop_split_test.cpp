// Layers that loop over rows, lines or regions weigh the whole work before they
// use the pool: a small input runs on the calling thread even when it has many
// rows, and a large one splits.

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "runtime/nodra_instance.h"
#include "support/layer_harness.h"
#include "support/split_probe.h"

namespace row_loop_split_test {
namespace {

using nodra::NodraInstance;
using nodra::test::HarnessTensor;
using nodra::test::LayerHarness;
using nodra::test::LayerOp;
using nodra::test::makeTensor;
using nodra::test::randomTensor;
using nodra::test::SplitProbe;

std::string intAttribute(const std::string& name, int64_t value) {
    return "attribute { name: \"" + name + "\" i: " + std::to_string(value) + " type: INT } ";
}

HarnessTensor constantInt64(const std::string& name, std::vector<int64_t> dims,
                            std::vector<double> values) {
    HarnessTensor t = makeTensor(name, std::move(dims), std::move(values), 7);
    t.constant = true;
    return t;
}

HarnessTensor zerosInt64(const std::string& name, std::vector<int64_t> dims) {
    int64_t count = 1;
    for (int64_t d : dims) count *= d;
    return makeTensor(name, std::move(dims), std::vector<double>(static_cast<size_t>(count), 0.0),
                      7);
}

// Each harness below is given a rows x columns input: many short rows (which a
// one-row grain split) or fewer long ones, 256 Ki values (four minimum tasks).
struct Case {
    const char* name;
    LayerHarness (*make)(int64_t rows, int64_t columns);
};

LayerHarness topk(int64_t rows, int64_t columns) {
    return LayerHarness(LayerOp::onnx("TopK", 11, intAttribute("axis", -1)),
                        {randomTensor("x", {rows, columns}, -4, 4), constantInt64("k", {1}, {2})},
                        {"values", "indices"});
}

LayerHarness hardmax(int64_t rows, int64_t columns) {
    return LayerHarness(LayerOp::onnx("Hardmax", 13, intAttribute("axis", -1)),
                        {randomTensor("x", {rows, columns}, -4, 4)});
}

LayerHarness cumsum(int64_t rows, int64_t columns) {
    return LayerHarness(LayerOp::onnx("CumSum", 14), {randomTensor("x", {rows, columns}, -4, 4),
                                                      constantInt64("axis", {}, {1})});
}

LayerHarness trilu(int64_t rows, int64_t columns) {
    return LayerHarness(LayerOp::onnx("Trilu", 14), {randomTensor("x", {rows, columns}, -4, 4)});
}

LayerHarness where(int64_t rows, int64_t columns) {
    std::vector<double> picks(static_cast<size_t>(rows * columns));
    for (size_t i = 0; i < picks.size(); ++i) picks[i] = i % 3 == 0 ? 1.0 : 0.0;
    const HarnessTensor condition = makeTensor("c", {rows, columns}, picks, 9);
    return LayerHarness(LayerOp::onnx("Where", 16),
                        {condition, randomTensor("x", {rows, columns}, -4, 4, 1),
                         randomTensor("z", {rows, columns}, -4, 4, 2)});
}

LayerHarness scatterElements(int64_t rows, int64_t columns) {
    return LayerHarness(
        LayerOp::onnx("ScatterElements", 18, intAttribute("axis", 1)),
        {randomTensor("data", {rows, columns}, -4, 4), zerosInt64("i", {rows, columns}),
         randomTensor("u", {rows, columns}, -4, 4, 2)});
}

// rows regions over `columns` channels of a 16 x 16 image, 4 x 4 bins of 2 x 2
// samples: 256 values read per region and channel.
LayerHarness roiAlign(int64_t rows, int64_t columns) {
    std::vector<double> boxes;
    for (int64_t r = 0; r < rows; ++r) boxes.insert(boxes.end(), {1.0, 1.0, 12.0, 12.0});
    return LayerHarness(
        LayerOp::onnx("RoiAlign", 16,
                      intAttribute("output_height", 4) + intAttribute("output_width", 4) +
                          intAttribute("sampling_ratio", 2)),
        {randomTensor("x", {1, columns, 16, 16}, -4, 4), makeTensor("rois", {rows, 4}, boxes),
         zerosInt64("b", {rows})});
}

TEST(RowLoopSplit, SmallInputsStayOnTheCallerLargeOnesSplit) {
    const Case cases[] = {
        {"TopK", topk},   {"Hardmax", hardmax}, {"CumSum", cumsum},
        {"Trilu", trilu}, {"Where", where},     {"ScatterElements", scatterElements},
    };
    struct Size {
        int64_t rows, columns;
        bool splits;
    };
    // 4096 rows of 8: 32 Ki values, below two tasks of 64 Ki.
    const Size sizes[] = {{4096, 8, false}, {64, 4096, true}};
    for (const Case& c : cases) {
        for (const Size& s : sizes) {
            SCOPED_TRACE(testing::Message() << c.name << " " << s.rows << " x " << s.columns);
            auto instance = std::make_shared<NodraInstance>(2);
            auto pool = instance->getThreadPool().lock();
            ASSERT_NE(pool, nullptr);
            const LayerHarness h = c.make(s.rows, s.columns);
            auto graph = h.build(instance);
            h.setInputs(*graph);
            SplitProbe probe(*pool);
            EXPECT_EQ(probe.splits([&] { graph->predict(); }), s.splits);
        }
    }
}

// Max pooling with indices (the layer's own loops) over 8 channels of a side^3
// volume with a 3x3x3 window: each plane reads (side - 2)^3 * 27 values.
LayerHarness maxPool3d(int64_t side) {
    return LayerHarness(
        LayerOp::onnx("MaxPool", 12,
                      "attribute { name: \"kernel_shape\" ints: 3 ints: 3 ints: 3 type: INTS }"),
        {randomTensor("x", {1, 8, side, side, side}, -4, 4)}, {"y", "indices"});
}

// A one-dimensional max pooling, window 4 and stride 4, over channels x length:
// each output reads 4 values.
LayerHarness maxPool1d(int64_t channels, int64_t length) {
    return LayerHarness(LayerOp::onnx("MaxPool", 12,
                                      "attribute { name: \"kernel_shape\" ints: 4 type: INTS } "
                                      "attribute { name: \"strides\" ints: 4 type: INTS }"),
                        {randomTensor("x", {1, channels, length}, -4, 4)});
}

// The mean of every channel's plane: each output reads side x side values.
LayerHarness reduceMeanPlanes(int64_t channels, int64_t side) {
    return LayerHarness(
        LayerOp::onnx("ReduceMean", 13, "attribute { name: \"axes\" ints: 2 ints: 3 type: INTS }"),
        {randomTensor("x", {1, channels, side, side}, -4, 4)});
}

// Layers weighed by their own measure. RoiAlign: samples in every channel, 64
// regions of 4 channels are 64 Ki reads, 16 regions of 64 channels 1 Mi. N-D
// pooling: window reads, 8 planes of a 4^3 volume are 1728, of a 16^3 volume 593 Ki.
// 1-D pooling: 32 Ki or 256 Ki window reads. ReduceMean over a map's planes goes by
// thread shares of its planes, as a global pooling does: 16 planes of 7 x 7 are
// below one share, 1024 of them (a network's global mean) and 64 of 64 x 64 split.
TEST(RowLoopSplit, RegionsAndPlanesWeighTheirReads) {
    struct Row {
        const char* name;
        LayerHarness harness;
        bool splits;
    };
    const Row rows[] = {
        {"RoiAlign 64 x 4", roiAlign(64, 4), false},
        {"RoiAlign 16 x 64", roiAlign(16, 64), true},
        {"MaxPool 4^3", maxPool3d(4), false},
        {"MaxPool 16^3", maxPool3d(16), true},
        {"MaxPool 1-D 32 x 1000", maxPool1d(32, 1000), false},
        {"MaxPool 1-D 64 x 4096", maxPool1d(64, 4096), true},
        {"ReduceMean 16 x 7 x 7", reduceMeanPlanes(16, 7), false},
        {"ReduceMean 1024 x 7 x 7", reduceMeanPlanes(1024, 7), true},
        {"ReduceMean 64 x 64 x 64", reduceMeanPlanes(64, 64), true},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        auto instance = std::make_shared<NodraInstance>(2);
        auto pool = instance->getThreadPool().lock();
        ASSERT_NE(pool, nullptr);
        auto graph = r.harness.build(instance);
        r.harness.setInputs(*graph);
        SplitProbe probe(*pool);
        EXPECT_EQ(probe.splits([&] { graph->predict(); }), r.splits);
    }
}

}  // namespace
}  // namespace row_loop_split_test
