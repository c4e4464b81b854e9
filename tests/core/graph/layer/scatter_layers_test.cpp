// nodra:isa-test
// nodra:any-level ScatterLayersHostile
// nodra:any-level ScatterElementsLayer.EveryRankAxisAndReductionMatchesReference
// nodra:any-level ScatterNDLayer.EveryRankAndReductionMatchesReference
// nodra:any-level ScatterNDLayer.RepeatedTuplesApplyInTupleOrderOnManyThreads
// ScatterElements (and Scatter) and ScatterND through the graph builder against a
// double-precision reference on one and several threads and the fake accelerator:
// ranks 1-4, every axis, negative indices, the reductions, int64
// and float16 data, indices as graph inputs and as constants; the builders'
// refusals; hostile indices and extents, which refuse the run before the output is
// touched; ScatterElements' accelerator rules (rank at most 4, no half-precision
// module, fallback on refusal and failure).
#include "core/graph/layer/scatter_layers.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "core/graph/graph.h"
#include "core/graph/layer_base.h"
#include "runtime/nodra_instance.h"
#include "support/fake_accelerator_module.h"
#include "support/layer_harness.h"
#include "util/exceptions.h"

namespace scatter_layers_test {
namespace {

using nodra::NodraInstance;
using nodra::core::Graph;
using nodra::test::expectRefused;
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
using nodra::util::exceptions::NodraDnnError;
using nodra::util::exceptions::NodraException;

// Element type codes as ONNX numbers them in TensorProto; the datatype 1 used elsewhere in these
// tests is float32.
constexpr int32_t kInt64 = 7;
constexpr int32_t kFloat16 = 10;

// Builds the node attributes in protobuf text form. The axis is written unconditionally, but an
// empty reduction leaves that attribute out altogether, which the older opsets need.
std::string attributes(int64_t axis, const std::string& reduction) {
    std::string text = "attribute { name: \"axis\" type: INT i: " + std::to_string(axis) + " }";
    if (!reduction.empty()) {
        text += " attribute { name: \"reduction\" type: STRING s: \"" + reduction + "\" }";
    }
    return text;
}

// The ScatterND counterpart: this operator has no axis attribute, so an empty reduction yields a
// node with no attributes.
std::string reductionAttribute(const std::string& reduction) {
    if (reduction.empty()) return "";
    return "attribute { name: \"reduction\" type: STRING s: \"" + reduction + "\" }";
}

// Row-major strides, filled from the last axis backwards: {3, 5, 4} gives {20, 4, 1}. The loop
// stops after writing s[0], and for empty dims it does not run.
std::vector<int64_t> stridesOf(const std::vector<int64_t>& dims) {
    std::vector<int64_t> s(dims.size(), 1);
    for (size_t i = dims.size(); i-- > 1;) s[i - 1] = s[i] * dims[i];
    return s;
}

// Number of elements in a shape; empty dims give 1, the count of a scalar.
int64_t countOf(const std::vector<int64_t>& dims) {
    int64_t c = 1;
    for (int64_t d : dims) c *= d;
    return c;
}

// Applies one update to an output element in place. Whatever is neither add nor mul overwrites, so
// "none" and the empty string behave alike, and callers may pass either.
void combine(double& o, double u, const std::string& reduction) {
    if (reduction == "add") {
        o += u;
    } else if (reduction == "mul") {
        o *= u;
    } else {
        o = u;
    }
}

// Walks the positions of the indices one after another. Each position supplies all coordinates of
// the target except the one on the axis, which comes from the index value. The single sequential
// loop defines the order in which repeated targets combine.
HarnessOutputs scatterElementsReference(const std::vector<HarnessTensor>& in, int64_t axis,
                                        const std::string& reduction) {
    const HarnessTensor& data = in[0];
    const HarnessTensor& idx = in[1];
    const HarnessTensor& upd = in[2];
    const auto r = static_cast<int64_t>(data.dims.size());
    const int64_t a = axis < 0 ? axis + r : axis;
    // The output begins as a copy of the data, so elements that no index names keep their data
    // value.
    HarnessOutput out{data.dims, data.values, data.datatype};
    const std::vector<int64_t> ds = stridesOf(data.dims);
    // Two sets of strides are needed: the index shape's to split p into coordinates, and the data
    // shape's to build the target offset. The two shapes may differ, so swapping them would
    // address the wrong elements.
    const std::vector<int64_t> is = stridesOf(idx.dims);
    // Positions in row-major order: along one line the later position comes later.
    for (int64_t p = 0; p < countOf(idx.dims); ++p) {
        int64_t offset = 0;
        for (int64_t k = 0; k < r; ++k) {
            // Coordinate of p on axis k within the index shape. For indices {3, 2} the strides are
            // {2, 1}, so p = 5 gives 5 / 2 % 3 = 2 and 5 % 2 = 1.
            int64_t c = (p / is[k]) % idx.dims[k];
            if (k == a) {
                // On the scatter axis the stored index replaces the position's own coordinate. A
                // negative value counts from the end of the data's extent, so -1 on extent 5
                // becomes 4.
                c = static_cast<int64_t>(idx.values[p]);
                if (c < 0) c += data.dims[k];
            }
            // With data {3, 5}, axis 1 and index value 2 at row 2, the offset is 2 * 5 + 2 = 12.
            offset += c * ds[k];
        }
        // Combines into out and not into the original data, so a second update of the same element
        // builds on the first.
        combine(out.values[offset], upd.values[p], reduction);
    }
    return {out};
}

// The last extent of the indices is the tuple length k. Each tuple picks a starting point through
// the first k data axes, and the update covers the whole slice spanned by the remaining axes.
HarnessOutputs scatterNDReference(const std::vector<HarnessTensor>& in,
                                  const std::string& reduction) {
    const HarnessTensor& data = in[0];
    const HarnessTensor& idx = in[1];
    const HarnessTensor& upd = in[2];
    HarnessOutput out{data.dims, data.values, data.datatype};
    // Must be at least 1, because the tuple count is found by dividing by it, and at most the
    // data's rank, because the tuple indexes the leading axes.
    const auto k = static_cast<size_t>(idx.dims.back());
    const std::vector<int64_t> ds = stridesOf(data.dims);
    // Elements per update. Data {3, 4, 5} with k = 2 gives 5, and when k equals the rank the loop
    // does not run, leaving single elements.
    int64_t slice = 1;
    for (size_t i = k; i < data.dims.size(); ++i) slice *= data.dims[i];
    // Indices {2, 2, 2} hold 8 values in tuples of 2, hence 4 tuples.
    const int64_t tuples = countOf(idx.dims) / static_cast<int64_t>(k);
    for (int64_t t = 0; t < tuples; ++t) {
        int64_t offset = 0;
        for (size_t i = 0; i < k; ++i) {
            auto c = static_cast<int64_t>(idx.values[t * k + i]);
            if (c < 0) c += data.dims[i];
            // The leading strides already step over whole slices. In data {3, 4, 5} the tuple (1,
            // 2) gives 1 * 20 + 2 * 5 = 30, and the update fills elements 30 to 34.
            offset += c * ds[i];
        }
        for (int64_t j = 0; j < slice; ++j) {
            // Updates lie one slice after another in tuple order, so tuple t starts at t * slice.
            combine(out.values[offset + j], upd.values[t * slice + j], reduction);
        }
    }
    return {out};
}

// Indices are int64 in all of these tests. The constant flag selects whether they are part of the
// model or arrive as a graph input, two ways the layer can receive them.
HarnessTensor indexTensor(const std::string& name, const std::vector<int64_t>& dims,
                          const std::vector<double>& values, bool constant) {
    HarnessTensor t = makeTensor(name, dims, values, kInt64);
    t.constant = constant;
    return t;
}

// Index values in [-d, d) from a fixed pattern.
std::vector<double> indexValues(int64_t count, int64_t d, int64_t seed) {
    // The remainder lies in [0, 2d) and subtracting d moves it into [-d, d), so both signs occur
    // within the valid range. With d = 3 and seed 1 the values begin -2, -1, 0. The seed must not
    // be negative, because % keeps the sign in C++ and the result could fall below -d.
    std::vector<double> v;
    for (int64_t i = 0; i < count; ++i)
        v.push_back(static_cast<double>((i * 7 + seed) % (2 * d) - d));
    return v;
}

// ScatterElements runs on the fake module as on the CPU. Sums and products of
// repeated updates round in float32.
HarnessOptions elementsOptions() {
    HarnessOptions options;
    options.tolerance = {1e-5, 1e-5};
    return options;
}

// The CPU paths only (element types the accelerator does not hold).
HarnessOptions hostPaths() {
    HarnessOptions options;
    // One run on a single thread and one on several; the accelerator path is left out by naming
    // just these two.
    options.paths = {HarnessPath::CpuOneThread, HarnessPath::CpuThreads};
    return options;
}

// Data and index shapes of one case. They have equal rank, and no index extent exceeds the data's,
// so the same row is valid for whichever axis the test picks.
struct ElementsCase {
    const char* name;
    std::vector<int64_t> data;
    std::vector<int64_t> indices;  // also the updates' shape
};

TEST(ScatterElementsLayer, EveryRankAxisAndReductionMatchesReference) {
    // Apart from a few extents the index shapes are smaller than the data, which leaves elements
    // that no update may touch. The comparison therefore also checks that they keep their data
    // value.
    const ElementsCase cases[] = {
        {"rank 1", {9}, {5}},
        {"rank 2", {4, 6}, {3, 4}},
        {"rank 3", {3, 5, 4}, {2, 3, 4}},
        {"rank 4", {2, 3, 4, 5}, {2, 2, 3, 5}},
    };
    for (const ElementsCase& c : cases) {
        const auto r = static_cast<int64_t>(c.data.size());
        // Covers both spellings of each axis: for rank 3, axis -1 and axis 2 must give the same
        // layout.
        for (int64_t axis = -r; axis < r; ++axis) {
            for (const char* reduction : {"none", "add", "mul"}) {
                for (bool constant : {false, true}) {
                    SCOPED_TRACE(std::string(c.name) + " axis " + std::to_string(axis) + " " +
                                 reduction + (constant ? " constant" : " input"));
                    // The index values depend on the data's extent along the chosen axis, so they
                    // are generated anew for each axis.
                    const int64_t d = c.data[axis < 0 ? axis + r : axis];
                    // Indices extent along the axis may exceed d (repeats).
                    std::vector<int64_t> idims = c.indices;
                    // Axis is at least -4 here, so the seed axis + 5 stays positive as indexValues
                    // needs, and it changes the pattern from axis to axis.
                    const std::vector<double> idx = indexValues(countOf(idims), d, axis + 5);
                    LayerHarness h(
                        LayerOp::onnx("ScatterElements", 18, attributes(axis, reduction)),
                        {randomTensor("data", c.data, -2, 2, 3),
                         indexTensor("indices", idims, idx, constant),
                         randomTensor("updates", idims, -2, 2, 4)});
                    const std::string red = reduction;
                    h.check(
                        [axis, red](const std::vector<HarnessTensor>& in) {
                            return scatterElementsReference(in, axis, red);
                        },
                        elementsOptions());
                }
            }
        }
    }
}

TEST(ScatterElementsLayer, ScatterAndOldOpsetsAndElementTypes) {
    // The old name at opset 9 and ScatterElements at 11 without reduction.
    for (const char* op : {"Scatter", "ScatterElements"}) {
        SCOPED_TRACE(op);
        // Character 7 tells the names apart: "Scatter" has seven letters, so op[7] is its
        // terminating zero, while in "ScatterElements" it is the E. The indices include -5 and 4,
        // the two ends of the valid range for extent 5.
        LayerHarness h(LayerOp::onnx(op, op[7] == 'E' ? 11 : 9, attributes(1, "")),
                       {randomTensor("data", {3, 5}, -1, 1),
                        indexTensor("indices", {3, 2}, {1, -1, 0, 4, -5, 2}, false),
                        randomTensor("updates", {3, 2}, -1, 1, 2)});
        h.check(
            [](const std::vector<HarnessTensor>& in) {
                return scatterElementsReference(in, 1, "none");
            },
            elementsOptions());
    }
    // int64 and float16 data with values exact in both types.
    for (int32_t type : {kInt64, kFloat16}) {
        SCOPED_TRACE(type);
        // With add along axis 0, index -1 means row 2. The updates 10 and 40 go to row 0, and 20
        // and 30 go to row 2, so the data becomes {11, 38, 3, 4, 35, 14}. The middle row is not
        // named and stays 3, 4.
        LayerHarness h(LayerOp::onnx("ScatterElements", 18, attributes(0, "add")),
                       {makeTensor("data", {3, 2}, {1, -2, 3, 4, 5, -6}, type),
                        indexTensor("indices", {2, 2}, {0, 2, -1, 0}, false),
                        makeTensor("updates", {2, 2}, {10, 20, 30, 40}, type)});
        h.check(
            [](const std::vector<HarnessTensor>& in) {
                return scatterElementsReference(in, 0, "add");
            },
            elementsOptions());
    }
}

TEST(ScatterElementsLayer, DuplicatesAlongALineKeepTheLastOnManyThreads) {
    // 64 lines of 50 positions each naming one of 3 targets: the last one wins.
    std::vector<double> idx;
    for (int64_t i = 0; i < 64 * 50; ++i) idx.push_back(static_cast<double>(i % 3));
    LayerHarness h(
        LayerOp::onnx("ScatterElements", 18, attributes(1, "none")),
        {randomTensor("data", {64, 4}, -1, 1), indexTensor("indices", {64, 50}, idx, false),
         randomTensor("updates", {64, 50}, -1, 1, 9)});
    HarnessOptions options = elementsOptions();
    // Splitting the work must keep the updates of one line in order. 64 lines do not divide evenly
    // by seven, so the threads cannot all get equal shares.
    options.threads = 7;
    h.check(
        [](const std::vector<HarnessTensor>& in) {
            return scatterElementsReference(in, 1, "none");
        },
        options);
}

// The shape of the updates is not stored, since ndUpdatesShape derives it from these two.
struct NDCase {
    const char* name;
    std::vector<int64_t> data;
    std::vector<int64_t> indices;  // last extent k
};

// Updates have the index shape without its last extent, followed by the data axes that the tuple
// does not cover. Data {3, 4, 5} with indices {2, 2} gives {2, 5}. If k equals the rank, the
// second part is empty and each tuple has one value.
std::vector<int64_t> ndUpdatesShape(const NDCase& c) {
    std::vector<int64_t> u(c.indices.begin(), c.indices.end() - 1);
    u.insert(u.end(), c.data.begin() + c.indices.back(), c.data.end());
    return u;
}

TEST(ScatterNDLayer, EveryRankAndReductionMatchesReference) {
    // The rows vary how much of the data one tuple addresses: single elements, rows, planes and a
    // slice of 16. Each has no more tuples than the leading k extents have combinations, which the
    // generator below needs for distinct tuples.
    const NDCase cases[] = {
        {"rank 1 elements", {8}, {4, 1}},           {"rank 2 rows", {5, 6}, {3, 1}},
        {"rank 2 elements", {5, 6}, {2, 2, 2}},     {"rank 3 slices of 16", {4, 4, 4}, {2, 1}},
        {"rank 3 rows", {3, 4, 5}, {2, 2}},         {"rank 4 elements", {2, 3, 2, 3}, {5, 4}},
        {"rank 4 planes", {3, 2, 3, 4}, {2, 2, 2}},
    };
    for (const NDCase& c : cases) {
        // The empty string stands for a node without the attribute, which both the text builder
        // and the reference treat as plain overwriting.
        for (const char* reduction : {"", "add", "mul"}) {
            for (bool constant : {false, true}) {
                SCOPED_TRACE(std::string(c.name) + " " + reduction +
                             (constant ? " constant" : " input"));
                const int64_t k = c.indices.back();
                std::vector<double> idx;
                const int64_t tuples = countOf(c.indices) / k;
                // Distinct tuples (reduction none lets the last of repeats win, tested
                // separately), negative for odd tuples.
                for (int64_t t = 0; t < tuples; ++t) {
                    // Writes t as a number whose digits run over the extents, the last coordinate
                    // changing fastest, so different t give different tuples.
                    int64_t rest = t;
                    for (int64_t i = k; i-- > 0;) {
                        const int64_t d = c.data[i];
                        const int64_t v = rest % d;
                        rest /= d;
                        // Subtracting the extent names the same coordinate from the end. For data
                        // {5, 6} and t = 3 this stores -3 and then -5; reversed, the tuple (-5,
                        // -3) means row 0, column 3.
                        idx.push_back(static_cast<double>(t % 2 ? v - d : v));
                    }
                }
                // The loop above wrote coordinates last-first per tuple: reverse each.
                for (int64_t t = 0; t < tuples; ++t) {
                    std::reverse(idx.begin() + t * k, idx.begin() + (t + 1) * k);
                }
                // Tests the first character, so the empty string selects opset 11. The reductions
                // need a later opset: the builders refuse add at 13, as the refusal test expects.
                const int32_t opset = *reduction ? 18 : 11;
                LayerHarness h(LayerOp::onnx("ScatterND", opset, reductionAttribute(reduction)),
                               {randomTensor("data", c.data, -2, 2, 3),
                                indexTensor("indices", c.indices, idx, constant),
                                randomTensor("updates", ndUpdatesShape(c), -2, 2, 4)});
                // An owning copy for the lambda, which captures it by value.
                const std::string red = reduction;
                h.check([red](const std::vector<HarnessTensor>& in) {
                    return scatterNDReference(in, red);
                });
            }
        }
    }
}

TEST(ScatterNDLayer, RepeatedTuplesApplyInTupleOrderOnManyThreads) {
    // Reduction none with repeated tuples: the last update wins; add and mul combine
    // in tuple order. 40 tuples over 4 rows.
    std::vector<double> idx;
    // Rows 0 to 3 are named in turn, four times from the front and then four times from the end.
    // For i = 5 the value is 1 - 4 = -3, which is row 1 again. Each row gets ten updates, and work
    // split by row must treat both spellings as the same target.
    for (int i = 0; i < 40; ++i) idx.push_back(static_cast<double>(i % 4 - (i % 8 < 4 ? 0 : 4)));
    for (const char* reduction : {"none", "add", "mul"}) {
        SCOPED_TRACE(reduction);
        LayerHarness h(
            LayerOp::onnx("ScatterND", 18, reductionAttribute(reduction)),
            {randomTensor("data", {4, 33}, -1, 1), indexTensor("indices", {40, 1}, idx, false),
             randomTensor("updates", {40, 33}, -1.5, 1.5, 7)});
        HarnessOptions options;
        // More threads than the four target rows, so the updates cannot be handed out one row per
        // thread without leaving some idle.
        options.threads = 6;
        // Ten sums or products per element round at each step in float32, while the reference
        // accumulates in double.
        options.tolerance = {1e-5, 1e-5};
        const std::string red = reduction;
        h.check([red](const std::vector<HarnessTensor>& in) { return scatterNDReference(in, red); },
                options);
    }
}

TEST(ScatterNDLayer, ElementTypesAndWorkedExamples) {
    for (int32_t type : {kInt64, kFloat16}) {
        SCOPED_TRACE(type);
        // Both tuples name element 0, so the product must include both updates: 1 * 5 * 6 = 30.
        // All numbers here are exact in int64 and float16.
        LayerHarness h(LayerOp::onnx("ScatterND", 18, reductionAttribute("mul")),
                       {makeTensor("data", {8}, {1, 2, 3, 4, 5, 6, 7, 8}, type),
                        indexTensor("indices", {2, 1}, {0, 0}, false),
                        makeTensor("updates", {2}, {5, 6}, type)});
        h.check(
            [type](const std::vector<HarnessTensor>&) {
                // The expected values are written out and not computed, which checks the layer
                // independently of scatterNDReference.
                return HarnessOutputs{HarnessOutput{{8}, {30, 2, 3, 4, 5, 6, 7, 8}, type}};
            },
            hostPaths());
    }
    // Elements 4, 3, 1 and 7 are overwritten with 9, 10, 11 and 12 in that order, so the updates
    // land out of order in the output.
    LayerHarness h(LayerOp::onnx("ScatterND", 11),
                   {makeTensor("data", {8}, {1, 2, 3, 4, 5, 6, 7, 8}),
                    indexTensor("indices", {4, 1}, {4, 3, 1, 7}, false),
                    makeTensor("updates", {4}, {9, 10, 11, 12})});
    h.check([](const std::vector<HarnessTensor>&) {
        return HarnessOutputs{HarnessOutput{{8}, {1, 11, 3, 10, 9, 6, 7, 12}, 1}};
    });
}

// A complete node, including its opset, and the refusal text it must lead to.
struct BuilderRefusal {
    const char* name;
    LayerOp op;
    const char* message;
};

TEST(ScatterLayersBuilders, RefuseOpsetsReductionsAndUnknownAttributes) {
    // Two kinds of reduction refusal are told apart: "Unsupported" for add, which opset 18 takes
    // but 13 does not, and "Unexpected" for max and min, which are refused at opset 18 itself.
    const BuilderRefusal cases[] = {
        {"elements opset 8", LayerOp::onnx("ScatterElements", 8), "Supported opset is 9-24"},
        {"nd opset 10", LayerOp::onnx("ScatterND", 10), "Supported opset is 11-24"},
        {"elements add at 13", LayerOp::onnx("ScatterElements", 13, reductionAttribute("add")),
         "Unsupported attribute(reduction) value [ add ], opset=13"},
        {"nd add at 13", LayerOp::onnx("ScatterND", 13, reductionAttribute("add")),
         "Unsupported attribute(reduction) value [ add ], opset=13"},
        {"elements max at 18", LayerOp::onnx("ScatterElements", 18, reductionAttribute("max")),
         "Unexpected attribute(reduction) value [ max ], opset=18"},
        {"nd min at 18", LayerOp::onnx("ScatterND", 18, reductionAttribute("min")),
         "Unexpected attribute(reduction) value [ min ], opset=18"},
        {"unknown attribute",
         LayerOp::onnx("ScatterND", 18, "attribute { name: \"foo\" type: INT i: 1 }"),
         "Unknown attribute 'foo' is found."},
    };
    for (const BuilderRefusal& c : cases) {
        SCOPED_TRACE(c.name);
        // The same three small tensors go with each node, so the rows differ in the node alone.
        LayerHarness h(
            c.op, {randomTensor("data", {4}, -1, 1), indexTensor("indices", {1, 1}, {0}, false),
                   randomTensor("updates", {1}, -1, 1)});
        expectRefused(h, c.message);
    }
}

// The op name is kept as text because both layers share this table. The message is searched for
// inside the error text, so it may be just a part of it.
struct HostileCase {
    const char* name;
    const char* op;
    std::vector<int64_t> indexDims;
    std::vector<double> indices;
    std::vector<int64_t> updateDims;
    const char* message;
};

// Data {3, 4}; ScatterElements along axis 1 (d = 4), ScatterND on rows (d = 3).
TEST(ScatterLayersHostile, OutOfRangeIndicesAndOversizedUpdatesAreRefused) {
    const double big = static_cast<double>(std::numeric_limits<int64_t>::max());
    // The number in the message is the flat position within the indices, not the value: in {0, -5}
    // the bad entry is indices[1]. Several rows put a valid index before the bad one, so a layer
    // that wrote while it checked would already have changed the output. The remaining rows have
    // wrong shapes instead of wrong values.
    const HostileCase cases[] = {
        {"elements index d",
         "ScatterElements",
         {1, 2},
         {0, 4},
         {1, 2},
         "indices[1] is out of range"},
        {"elements index -d-1",
         "ScatterElements",
         {2, 1},
         {0, -5},
         {2, 1},
         "indices[1] is out of range"},
        {"elements INT64_MAX",
         "ScatterElements",
         {1, 1},
         {big},
         {1, 1},
         "indices[0] is out of range"},
        {"elements updates larger than indices",
         "ScatterElements",
         {1, 2},
         {0, 1},
         {3, 5},
         "Shape mismatch between input[1].shape"},
        {"elements indices wider than data",
         "ScatterElements",
         {4, 2},
         {0, 1, 0, 1, 0, 1, 0, 1},
         {4, 2},
         "exceeds that of input[0]"},
        {"nd index d", "ScatterND", {2, 1}, {0, 3}, {2, 4}, "indices[1] is out of range"},
        {"nd index -d-1", "ScatterND", {2, 1}, {-4, 0}, {2, 4}, "indices[0] is out of range"},
        {"nd INT64_MAX", "ScatterND", {1, 2}, {0, big}, {1}, "indices[1] is out of range"},
        {"nd updates larger than data",
         "ScatterND",
         {1, 1},
         {0},
         {1, 9},
         "Mismatch shape of input[0] and input[2]."},
    };
    for (const HostileCase& c : cases) {
        SCOPED_TRACE(c.name);
        // Converted to std::string so that the comparison below looks at the characters and not at
        // pointers.
        const std::string op = c.op;
        const std::string attrs = op == "ScatterND" ? "" : attributes(1, "");
        const int32_t opset = 13;
        // A good run first, then the hostile one on the same graph: refused with -10,
        // and the output still holds the good run's values.
        std::vector<double> goodIndex(c.indices.size(), 0.0);
        // Index 0 is valid on any non-empty axis, so this harness fails only where the shapes
        // themselves do not fit.
        LayerHarness good(LayerOp::onnx(op, opset, attrs),
                          {randomTensor("data", {3, 4}, -1, 1),
                           indexTensor("indices", c.indexDims, goodIndex, false),
                           randomTensor("updates", c.updateDims, -1, 1, 2)});
        // A copy that differs in its index values alone, so it can be run on the graph built from
        // good.
        LayerHarness bad = good;
        bad.inputs[1].values = c.indices;
        // First the hostile inputs are refused on their own; the steps below then repeat them on a
        // graph that has already run.
        expectRefused(bad, c.message);
        auto instance = std::make_shared<NodraInstance>(2);
        std::unique_ptr<Graph> graph;
        HarnessOutputs before;
        // Rows with wrong shapes throw here even with zero indices. They have no earlier output to
        // compare, and expectRefused has already covered their message.
        try {
            graph = good.build(instance);
            before = good.run(*graph);
        } catch (const NodraException&) {
            // The shapes alone are refused: nothing ran before.
            continue;
        }
        try {
            bad.run(*graph);
            // Records the failure without leaving the test, so the output is still compared
            // afterwards.
            ADD_FAILURE() << "hostile run not refused";
        } catch (const NodraException& e) {
            EXPECT_EQ(e.status(), -10) << e.text();
            // Looks for the text anywhere in the error, since the table holds fragments for some
            // rows.
            EXPECT_NE(std::string(e.text()).find(c.message), std::string::npos) << e.text();
        }
        // Reads the output without running again. The zero tolerance makes even one element
        // written by the refused run show up.
        LayerHarness::expectNear(before, LayerHarness::readOutputs(*graph), {0, 0});
        // The refusal must not leave the graph in a bad state: the good inputs give the identical
        // result once more.
        LayerHarness::expectNear(before, good.run(*graph), {0, 0});
    }
}

// Index -4 on extent 4 is slice 0, so the updates go to elements 32 to 47 and then 0 to 15. Slices
// 1 and 3 keep their data.
LayerHarness slicesOfSixteen(const char* reduction) {
    // Data {4, 4, 4}, indices {2, 1}: two whole 4x4 slices.
    return LayerHarness(
        LayerOp::onnx("ScatterND", 18, reductionAttribute(reduction)),
        {randomTensor("data", {4, 4, 4}, -1, 1), indexTensor("indices", {2, 1}, {2, -4}, false),
         randomTensor("updates", {2, 4, 4}, -1, 1, 5)});
}

// Runs the same graph twice on the fake module, then compares what the module recorded with the
// shapes of slicesOfSixteen.
TEST(ScatterNDAccelerator, QueryAndHandleGetTheirRecords) {
    LayerHarness h = slicesOfSixteen("mul");
    auto module = FakeAcceleratorModule::create();
    auto instance = makeInstanceWithAccelerator(module);
    std::unique_ptr<Graph> graph = h.build(instance);
    LayerHarness::expectNear(scatterNDReference(h.inputs, "mul"), h.run(*graph), {});
    LayerHarness::expectNear(scatterNDReference(h.inputs, "mul"), h.run(*graph), {});
    // The _DNN ending shows that the layer ran on the module; after a fallback the tests below
    // expect the plain name.
    EXPECT_EQ(graph->getLayerManager().layers().front()->getDisplayType(), "ScatterND_DNN");
    ASSERT_FALSE(module->dataMovementQueries().empty());
    const nodra::test::FakeDataMovementCall& query = module->dataMovementQueries().back();
    EXPECT_EQ(query.kind, "ScatterND");
    EXPECT_EQ(query.axis, 2);  // reduction mul
    EXPECT_EQ(query.starts, (std::vector<int32_t>{1, 2, 16}));
    ASSERT_EQ(query.shapes.size(), 4u);  // output, data, updates, indices
    // The extents are read from the last axis backwards as x, y, z. Updates {2, 4, 4} therefore
    // have z = 2, and indices {2, 1} have y = 2.
    EXPECT_EQ(query.shapes[2].z, 2);
    EXPECT_EQ(query.shapes[3].y, 2);
    // One handle, made at the first run and re-bound at the second.
    ASSERT_EQ(module->dataMovementCreations().size(), 1u);
    EXPECT_EQ(module->dataMovementCreations()[0].starts, (std::vector<int32_t>{1, 2, 16}));
    // The memory is bound on both runs, the first included, so the count equals the number of runs
    // while creation stays at one.
    EXPECT_EQ(module->calls(FakeOp::updateScatterNDHandle), 2);
    EXPECT_EQ(module->calls(FakeOp::runScatterND), 2);
}

// A module whose creation or run (`create`, `run`) fails once leaves the layer of `h`
// on the CPU as `type`, with the CPU's result `expected` on both runs.
void expectFailureFallsBack(const LayerHarness& h, const HarnessOutputs& expected, FakeOp create,
                            FakeOp run, const char* type) {
    // A fresh module for each operation keeps the two failures apart: one happens before a handle
    // exists, the other after.
    for (FakeOp op : {create, run}) {
        auto module = FakeAcceleratorModule::create();
        // Set before the graph is built, so that the first call of this operation is the one that
        // throws.
        module->failNext(op, [] { throw NodraDnnError("lost"); });
        auto instance = makeInstanceWithAccelerator(module);
        std::unique_ptr<Graph> graph = h.build(instance);
        // Zero tolerance asks for the CPU's exact result, which is why callers take the expected
        // values from a CPU run when arithmetic is involved.
        LayerHarness::expectNear(expected, h.run(*graph), {0, 0});
        // The module would succeed by now, as it fails just once. Together with the type below,
        // this run shows that the layer stays on the CPU and does not go back.
        LayerHarness::expectNear(expected, h.run(*graph), {0, 0});
        EXPECT_EQ(graph->getLayerManager().layers().front()->getDisplayType(), type);
    }
}

TEST(ScatterNDAccelerator, ModuleFailureFallsBackToTheSameResult) {
    LayerHarness h = slicesOfSixteen("add");
    // An instance without the module supplies the expected values. The double reference would not
    // do, because its sums round differently from float32.
    auto cpu = std::make_shared<NodraInstance>(1);
    std::unique_ptr<Graph> cpuGraph = h.build(cpu);
    const HarnessOutputs expected = h.run(*cpuGraph);
    expectFailureFallsBack(h, expected, FakeOp::createScatterNDHandle, FakeOp::runScatterND,
                           "ScatterND");
}

// In each of the five columns both index rows name the same target. In column 1, for instance, -1
// on extent 3 is row 2, and the second index is 2 as well. A lost or misordered update therefore
// changes the result.
LayerHarness elementsWithDuplicates(const char* reduction) {
    // Data {3, 5}, indices and updates {2, 5} along axis 0 with a repeated row.
    return LayerHarness(LayerOp::onnx("ScatterElements", 18, attributes(0, reduction)),
                        {randomTensor("data", {3, 5}, -1, 1),
                         indexTensor("indices", {2, 5}, {1, -1, 0, 2, 1, 1, 2, 0, -1, 1}, false),
                         randomTensor("updates", {2, 5}, -1, 1, 5)});
}

// Mirrors the ScatterND record test, with add so that repeated targets have to accumulate on the
// module too.
TEST(ScatterElementsAccelerator, QueryAndHandleGetTheirRecords) {
    LayerHarness h = elementsWithDuplicates("add");
    auto module = FakeAcceleratorModule::create();
    auto instance = makeInstanceWithAccelerator(module);
    std::unique_ptr<Graph> graph = h.build(instance);
    const HarnessOutputs want = scatterElementsReference(h.inputs, 0, "add");
    LayerHarness::expectNear(want, h.run(*graph), {1e-6, 1e-6});
    LayerHarness::expectNear(want, h.run(*graph), {1e-6, 1e-6});
    EXPECT_EQ(graph->getLayerManager().layers().front()->getDisplayType(), "ScatterElements_DNN");
    ASSERT_FALSE(module->dataMovementQueries().empty());
    const nodra::test::FakeDataMovementCall& query = module->dataMovementQueries().back();
    EXPECT_EQ(query.kind, "ScatterElements");
    // The meaning of this field depends on the kind: here it describes the scatter axis, whereas
    // the ScatterND record keeps its reduction in it.
    EXPECT_EQ(query.axis, 2);                            // axis 0 of rank 2
    EXPECT_EQ(query.starts, (std::vector<int32_t>{1}));  // reduction add
    ASSERT_EQ(query.shapes.size(), 4u);                  // output, data, updates, indices
    // Data {3, 5} has y = 3, while updates and indices {2, 5} have y = 2 and x = 5, so mixed-up
    // records would be noticed.
    EXPECT_EQ(query.shapes[1].y, 3);
    EXPECT_EQ(query.shapes[2].y, 2);
    EXPECT_EQ(query.shapes[3].x, 5);
    // One handle, made at the first run and re-bound at the second.
    ASSERT_EQ(module->dataMovementCreations().size(), 1u);
    EXPECT_EQ(module->dataMovementCreations()[0].axis, 2);
    // As with ScatterND, binding happens on each run, even right after the handle is made.
    EXPECT_EQ(module->calls(FakeOp::updateScatterElementsHandle), 2);
    EXPECT_EQ(module->calls(FakeOp::runScatterElements), 2);
}

// A refusing module, a failing creation or run, rank 5 data and a half-precision
// module all leave the layer on the CPU with the CPU's result.
TEST(ScatterElementsAccelerator, RefusalFailureRankFiveAndHalfPrecisionStayOnTheCpu) {
    // None depends on the order of repeated updates, and mul on each of them being applied, so the
    // two cover different ways a fallback could go wrong.
    for (const char* reduction : {"none", "mul"}) {
        SCOPED_TRACE(reduction);
        LayerHarness h = elementsWithDuplicates(reduction);
        auto cpu = std::make_shared<NodraInstance>(1);
        std::unique_ptr<Graph> cpuGraph = h.build(cpu);
        const HarnessOutputs expected = h.run(*cpuGraph);
        // Covers a module that accepts the layer and then fails; the modules below turn it down
        // before any handle is made.
        expectFailureFallsBack(h, expected, FakeOp::createScatterElementsHandle,
                               FakeOp::runScatterElements, "ScatterElements");
        FakeAcceleratorModule::Options refusing;
        refusing.dataMovementSupported = false;
        FakeAcceleratorModule::Options half;
        half.fp16 = true;
        // One module reports data movement as unsupported, the other works in half precision. They
        // are separate so that each reason alone has to keep the layer on the CPU.
        for (const FakeAcceleratorModule::Options& options : {refusing, half}) {
            auto module = FakeAcceleratorModule::create(options);
            auto instance = makeInstanceWithAccelerator(module);
            std::unique_ptr<Graph> graph = h.build(instance);
            LayerHarness::expectNear(expected, h.run(*graph), {0, 0});
            EXPECT_EQ(graph->getLayerManager().layers().front()->getDisplayType(),
                      "ScatterElements");
            // No handle may be created. This sets the case apart from a failed creation, which
            // ends on the CPU with the same result.
            EXPECT_EQ(module->calls(FakeOp::createScatterElementsHandle), 0);
        }
    }
    // The indices have 2 * 1 * 2 * 2 * 2 = 16 entries, and axis 2 has extent 3, so indexValues(16,
    // 3, 1) yields valid values in [-3, 3).
    LayerHarness five(LayerOp::onnx("ScatterElements", 18, attributes(2, "none")),
                      {randomTensor("data", {2, 1, 3, 2, 2}, -1, 1),
                       indexTensor("indices", {2, 1, 2, 2, 2}, indexValues(16, 3, 1), false),
                       randomTensor("updates", {2, 1, 2, 2, 2}, -1, 1, 5)});
    auto module = FakeAcceleratorModule::create();
    auto instance = makeInstanceWithAccelerator(module);
    std::unique_ptr<Graph> graph = five.build(instance);
    // The reference can be compared exactly here, because reduction none copies values and does no
    // arithmetic that could round.
    LayerHarness::expectNear(scatterElementsReference(five.inputs, 2, "none"), five.run(*graph),
                             {0, 0});
    EXPECT_EQ(graph->getLayerManager().layers().front()->getDisplayType(), "ScatterElements");
    // Rank 5 is ruled out before the module is consulted, so not even the support query may be
    // counted.
    EXPECT_EQ(module->calls(FakeOp::isScatterElementsSupported), 0);
}

}  // namespace
}  // namespace scatter_layers_test
