// Slice (input and attribute forms) and Caffe Crop through the graph builder against
// a reference of the ONNX clamping rules, on one and several threads, the fake
// accelerator and the CUDA host-emulation records: INT64 sentinels, negative steps, starts past the
// extent, the refused parameters, parameters computed at run time, and the views of contiguous
// slices.
#include "core/graph/layer/slice_layer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "runtime/nodra_instance.h"
#include "core/graph/blob.h"
#include "support/fake_accelerator_module.h"
#include "support/layer_harness.h"
#include "util/exceptions.h"

namespace slice_layer_test {
namespace {

using nodra::NodraInstance;
using nodra::core::Blob;
using nodra::core::Graph;
using nodra::test::FakeAcceleratorModule;
using nodra::test::FakeOp;
using nodra::test::HarnessOptions;
using nodra::test::HarnessOutput;
using nodra::test::HarnessOutputs;
using nodra::test::HarnessTensor;
using nodra::test::LayerHarness;
using nodra::test::LayerOp;
using nodra::test::makeInstanceWithAccelerator;
using nodra::test::makeTensor;
using nodra::test::randomTensor;
using nodra::util::exceptions::NodraException;

// Ends written with these values mean "as far as the axis goes": kMax for a positive step, kMin
// for a negative one. They also probe the arithmetic for overflow when used as starts or steps.
constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
constexpr int64_t kMin = std::numeric_limits<int64_t>::min();

// Entry i of every non-empty list describes the same axis: axes[i], or axis i when axes is empty.
// With steps empty, each step is 1. starts and ends must have equal length.
struct Params {
    std::vector<int64_t> starts, ends, axes, steps;  // axes, steps may be empty (absent)
};

// Per-axis (start, end, step) by the ONNX rules, then the selected elements.
HarnessOutput sliceReference(const HarnessTensor& x, const Params& p) {
    const auto r = static_cast<int64_t>(x.dims.size());
    // Axes that no entry names keep these defaults and are taken whole: start 0, end at the
    // extent, step 1.
    std::vector<int64_t> start(r, 0), end(x.dims), step(r, 1);
    // Entries are applied in order and overwrite what an earlier one set for the same axis. With
    // axes {0, 0}, starts {0, 2} and ends {6, 4}, the result is rows 2 and 3.
    for (size_t i = 0; i < p.starts.size(); ++i) {
        int64_t a = p.axes.empty() ? static_cast<int64_t>(i) : p.axes[i];
        if (a < 0) a += r;
        const int64_t d = x.dims[a];
        const int64_t s = p.steps.empty() ? 1 : p.steps[i];
        int64_t b = p.starts[i], e = p.ends[i];
        // The extent is added once, and only to negative values, so neither sentinel can overflow:
        // kMax is left alone and kMin + d moves towards zero. Whatever is still out of range is
        // handled by the clamps.
        if (b < 0) b += d;
        if (e < 0) e += d;
        if (s > 0) {
            // Going forward, both bounds may equal the extent, so a start past the end gives an
            // empty range: start 10 and end 20 on extent 5 both become 5.
            b = std::clamp<int64_t>(b, 0, d);
            e = std::clamp<int64_t>(e, 0, d);
        } else {
            // Going backward, the start must be a real index, and the exclusive end may be -1, or
            // index 0 could never be selected. On extent 5, start 10, end 0 and step -2 become 4,
            // 0 and -2, which picks 4 and 2.
            b = std::clamp<int64_t>(b, 0, d - 1);
            e = std::clamp<int64_t>(e, -1, d - 1);
        }
        start[a] = b;
        end[a] = e;
        step[a] = s;
    }
    HarnessOutput out;
    std::vector<std::vector<int64_t>> picks(r);
    for (int64_t a = 0; a < r; ++a) {
        // The loop has no increment clause because the body decides whether another step fits. In
        // the backward test, i - end <= -step is rewritten with step + 1, since kMin itself cannot
        // be negated. With i = 4, end = 0 and step = -2, 3 <= 1 fails and i becomes 2; then 1 <= 1
        // holds and the loop stops.
        for (int64_t i = start[a]; step[a] > 0 ? i < end[a] : i > end[a];) {
            picks[a].push_back(i);
            // Steps may be huge: stop before an addition could overflow.
            if (step[a] > 0 ? end[a] - i <= step[a] : i - end[a] - 1 <= -(step[a] + 1)) break;
            i += step[a];
        }
        out.dims.push_back(static_cast<int64_t>(picks[a].size()));
    }
    // An axis with no picks makes total 0, so the loop below is skipped and its modulo never
    // divides by zero.
    int64_t total = 1;
    for (int64_t d : out.dims) total *= d;
    // Splits the output position e into one index per axis, last axis first, and maps each through
    // picks to an offset in x. For x of {6, 5} cut to rows 2 and 3, e = 7 gives column 2 and row
    // pick 3, so the offset is 2 + 3 * 5 = 17.
    for (int64_t e = 0; e < total; ++e) {
        int64_t rest = e, offset = 0, stride = 1;
        for (int64_t a = r; a-- > 0;) {
            offset += picks[a][rest % out.dims[a]] * stride;
            rest /= out.dims[a];
            stride *= x.dims[a];
        }
        out.values.push_back(x.values[offset]);
    }
    return out;
}

// An input-form Slice whose parameters are int64 graph inputs.
LayerHarness sliceHarness(const HarnessTensor& x, const Params& p, int32_t opset = 13) {
    auto param = [](const char* name, const std::vector<int64_t>& v) {
        return makeTensor(name, {static_cast<int64_t>(v.size())},
                          std::vector<double>(v.begin(), v.end()), 7);
    };
    // The order is the operator's input order: data, starts, ends, axes, steps.
    // ParametersFromGraphInputsResolveAtEveryRun overwrites entries 1 and 2 by position.
    std::vector<HarnessTensor> inputs = {x, param("starts", p.starts), param("ends", p.ends)};
    if (!p.axes.empty()) {
        inputs.push_back(param("axes", p.axes));
    } else if (!p.steps.empty()) {
        // Steps must stay the fifth input, so an empty tensor holds the place of axes when only
        // steps are given. Without it, the steps would be read as axes.
        inputs.push_back(HarnessTensor{});  // omitted
    }
    if (!p.steps.empty()) inputs.push_back(param("steps", p.steps));
    return LayerHarness(LayerOp::onnx("Slice", opset), inputs);
}

// Data set by the host lives on the host only; such a slice is not offered to the
// module (the accelerator tests below upload the data when it is set).
// The CUDA records hold the data already (set on the module): a slice with elements
// runs there.
void checkSlice(const HarnessTensor& x, const Params& p) {
    // Needed here only to learn whether the slice selects anything; the values compared below are
    // computed again inside the callback.
    const HarnessOutput expected = sliceReference(x, p);
    HarnessOptions options;
    options.onAccelerator = false;
    options = nodra::test::withCudaHost(options, !expected.values.empty());
    // From the inputs the configuration holds (the FP16 record's are rounded to half).
    sliceHarness(x, p).check(
        [&p](const std::vector<HarnessTensor>& in) {
            return HarnessOutputs{sliceReference(in[0], p)};
        },
        options);
}

struct SliceCase {
    const char* name;
    std::vector<int64_t> dims;
    Params p;
};

// Each case goes through checkSlice and then through a graph on the fake accelerator. As an
// example, "steps 3 and -3" on {7, 9} picks rows 0, 3, 6 and, with start -1 becoming 8 and end -10
// becoming -1, columns 8, 5, 2.
TEST(SliceLayer, ClampingTableMatchesReference) {
    const SliceCase cases[] = {
        {"rows of axis 0", {6, 5, 4}, {{1}, {4}, {0}, {}}},
        {"last axis", {6, 5, 4}, {{1}, {-1}, {-1}, {}}},
        {"default axes", {6, 5, 4}, {{0, 1, 2}, {3, -1, 2}, {}, {}}},
        {"INT64_MAX end", {6, 5, 4}, {{2}, {kMax}, {1}, {1}}},
        {"INT64_MIN end, step -1", {6, 5, 4}, {{-1}, {kMin}, {2}, {-1}}},
        {"negative step 2, start past extent", {6, 5, 4}, {{10}, {0}, {1}, {-2}}},
        {"start past extent, positive step", {6, 5, 4}, {{2, 10}, {5, 20}, {0, 1}, {1, 1}}},
        {"INT64_MAX start", {6, 5, 4}, {{kMax}, {kMax}, {2}, {1}}},
        {"INT64_MIN start", {6, 5, 4}, {{kMin}, {3}, {2}, {1}}},
        {"huge step picks one", {6, 5, 4}, {{1}, {5}, {1}, {kMax}}},
        {"INT64_MIN step", {6, 5, 4}, {{4}, {kMin}, {0}, {kMin}}},
        {"steps 3 and -3", {7, 9}, {{0, -1}, {7, -10}, {0, 1}, {3, -3}}},
        {"axis listed twice, later wins", {6, 5}, {{0, 2}, {6, 4}, {0, 0}, {1, 1}}},
        {"rank 5 cut on the last axes", {2, 2, 3, 4, 5}, {{1, 3}, {3, 0}, {3, 4}, {1, -1}}},
        // Copies whose axes merge into long rows, and copies large enough to be
        // split over threads at element ranges that cut rows in the middle.
        {"channels of whole planes", {1, 6, 3, 5}, {{2}, {5}, {1}, {}}},
        {"channels of two images", {2, 6, 3, 5}, {{1}, {4}, {1}, {}}},
        {"one element of every axis", {3, 4, 5}, {{2, 1, 3}, {3, 2, 4}, {}, {}}},
        {"channels, rows cut between tasks", {3, 6, 97, 129}, {{1}, {6}, {1}, {}}},
        {"every second column, split", {2, 300, 501}, {{1}, {kMax}, {2}, {2}}},
        {"reversed planes, split", {3, 5, 90, 101}, {{-1}, {kMin}, {1}, {-1}}},
    };
    for (const SliceCase& c : cases) {
        SCOPED_TRACE(c.name);
        const HarnessTensor x = randomTensor("x", c.dims, -5, 5);
        checkSlice(x, c.p);
        // The same with the data uploaded when it is set: on the module where it can.
        const HarnessOutput expected = sliceReference(x, c.p);
        // A new module and instance for each case, so no state carries over from the previous one.
        auto module = FakeAcceleratorModule::create();
        auto instance = makeInstanceWithAccelerator(module);
        instance->setDnnPreloadFlag(1);
        LayerHarness h = sliceHarness(x, c.p);
        std::unique_ptr<Graph> graph = h.build(instance);
        // The second run uses the same graph, so it also covers parameters being resolved again
        // after a finished run.
        for (int run = 0; run < 2; ++run) LayerHarness::expectNear({expected}, h.run(*graph), {});
        if (!expected.values.empty()) {
            // The _DNN suffix shows that the accelerator path was taken; a layer that stays on the
            // CPU reports plain "Slice". Cases that select nothing, such as "INT64_MAX start", are
            // left out of this check.
            EXPECT_EQ(graph->getLayerManager().layers().front()->getDisplayType(), "Slice_DNN");
        }
    }
}

// A slice is one contiguous run when the axes before the cut have one index selected, the cut axis
// has step 1, and the axes after it are whole. On {6, 5, 4}, the slice from {4, 2, 1} to {5, 3, 3}
// starts at 4 * 20 + 2 * 4 + 1 = 89 and covers elements 89 and 90, so it can be a view.
TEST(SliceLayer, ContiguousSlicesAreViewsOthersCopies) {
    const HarnessTensor x = randomTensor("x", {6, 5, 4}, -1, 1);
    // Named "x" like the other tensor, so the alias check at the end of the loop works for both.
    const HarnessTensor image = randomTensor("x", {1, 6, 5, 4}, -1, 1);
    struct Case {
        // A reference, so the table does not copy the tensors; both are declared before it and
        // outlive it.
        const HarnessTensor& x;
        Params p;
        bool view;
    } cases[] = {
        {x, {{2}, {5}, {0}, {}}, true},     // rows 2 to 5 of the first axis
        {x, {{0}, {kMax}, {0}, {}}, true},  // the whole input
        {x, {{1}, {3}, {2}, {}}, false},    // last axis: a copy
        // One image's channels: a single run wherever it starts.
        {image, {{3}, {6}, {1}, {}}, true},
        {image, {{0}, {3}, {1}, {}}, true},
        // One index of the first axis, then a run of the second.
        {x, {{4, 1}, {5, 4}, {0, 1}, {}}, true},
        {x, {{4, 2, 1}, {5, 3, 3}, {0, 1, 2}, {}}, true},  // down to part of one row
        // Two indices before the cut axis, a cut before a partial axis, a step:
        // several runs, copied.
        {x, {{3, 1}, {5, 4}, {0, 1}, {}}, false},
        {image, {{1, 1}, {4, 4}, {1, 2}, {}}, false},
        {image, {{0}, {6}, {1}, {2}}, false},
        // An empty run after a single index: copied (nothing to read).
        {x, {{4, 3}, {5, 3}, {0, 1}, {}}, false},
    };
    for (const Case& c : cases) {
        auto instance = std::make_shared<NodraInstance>(1);
        LayerHarness h = sliceHarness(c.x, c.p);
        std::unique_ptr<Graph> graph = h.build(instance);
        for (int run = 0; run < 2; ++run) {
            LayerHarness::expectNear({sliceReference(c.x, c.p)}, h.run(*graph), {});
        }
        // Fetched after the runs because the slice parameters are graph inputs, and the output is
        // settled only once their values are known.
        std::shared_ptr<Blob> y = graph->getBlobManager().getOutput(0);
        // Comparing with c.view checks both directions: a contiguous slice must be a read-only
        // view of x, and any other slice must be neither read-only nor an alias of x.
        EXPECT_EQ(y->getCpuView().state() == nodra::core::blob::VIEW_READONLY, c.view);
        EXPECT_EQ(y->getAliasSource() == "x", c.view);
    }
}

// Passes when building or running the graph throws a NodraException with status -10 whose text
// contains message. A fragment of the full text is enough.
void expectRefused(const HarnessTensor& x, const Params& p, const std::string& message) {
    try {
        auto instance = std::make_shared<NodraInstance>(1);
        // Build and run are both inside the try, so the caller need not know at which of the two
        // stages a parameter is refused.
        LayerHarness h = sliceHarness(x, p);
        std::unique_ptr<Graph> graph = h.build(instance);
        h.run(*graph);
        // FAIL() records the failure and returns, which is why this helper must return void.
        FAIL() << "no error; expected " << message;
    } catch (const NodraException& e) {
        EXPECT_EQ(e.status(), -10) << e.text();
        EXPECT_NE(std::string(e.text()).find(message), std::string::npos) << e.text();
    }
}

TEST(SliceLayer, RefusedParameters) {
    const HarnessTensor x = randomTensor("x", {4, 5, 6}, -1, 1);
    // For this rank 3 input, the refusals are in turn: a zero step; axis -4, one below the lowest
    // valid -3; four entries with only three axes to apply to; and two starts against a single
    // axis.
    expectRefused(x, {{0}, {3}, {1}, {0}}, "Value of steps cannot be zero.");
    expectRefused(x, {{0}, {3}, {-4}, {}}, "axis -4 is not in range(-3..2).");
    expectRefused(x, {{0, 0, 0, 0}, {1, 1, 1, 1}, {}, {}},
                  "Unacceptable input shape. [ inputs:1 ] ");
    expectRefused(x, {{0, 0}, {1, 1}, {0}, {}},
                  "Unacceptable input shape. [ shape mismatch [1:3] ] ");
}

// Before opset 10, Slice took its parameters as attributes, so this test uses opset 9 and x is the
// only input. Each Params entry must repeat its attribute text. The first case on {5, 4, 6} takes
// 1..5 of axis 0 and 3..5 of axis 2, giving {4, 4, 2}.
TEST(SliceLayer, AttributeForm) {
    const HarnessTensor x = randomTensor("x", {5, 4, 6}, -1, 1);
    struct Case {
        std::string attributes;
        Params p;
    } cases[] = {
        {"attribute { name: \"starts\" type: INTS ints: 1 ints: -3 } "
         "attribute { name: \"ends\" type: INTS ints: 1000 ints: -1 } "
         "attribute { name: \"axes\" type: INTS ints: 0 ints: 2 }",
         {{1, -3}, {1000, -1}, {0, 2}, {}}},
        // A start at or past the extent selects nothing.
        {"attribute { name: \"starts\" type: INTS ints: 10 } "
         "attribute { name: \"ends\" type: INTS ints: 20 }",
         {{10}, {20}, {}, {}}},
        {"attribute { name: \"starts\" type: INTS ints: 0 ints: 1 } "
         "attribute { name: \"ends\" type: INTS ints: 9223372036854775807 ints: 3 }",
         {{0, 1}, {kMax, 3}, {}, {}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.attributes);
        LayerHarness h(LayerOp::onnx("Slice", 9, c.attributes), {x});
        const HarnessOutput expected = sliceReference(x, c.p);
        HarnessOptions options;
        // As in checkSlice, the data is set by the host, so the slice is not offered to the
        // module.
        options.onAccelerator = false;
        h.check([expected](const std::vector<HarnessTensor>&) { return HarnessOutputs{expected}; },
                options);
    }
}

// The end of 1 is clamped to the extent 0, so axis 0 stays empty while axis 1, which no entry
// names, keeps its 3. The expected shape is written out by hand instead of coming from
// sliceReference.
TEST(SliceLayer, AttributeFormOnAnEmptyAxisGivesAnEmptyOutput) {
    LayerHarness h(LayerOp::onnx("Slice", 9,
                                 "attribute { name: \"starts\" type: INTS ints: 0 } "
                                 "attribute { name: \"ends\" type: INTS ints: 1 }"),
                   {makeTensor("x", {0, 3}, {})});
    HarnessOptions options;
    options.paths = {nodra::test::HarnessPath::CpuOneThread,
                     nodra::test::HarnessPath::CpuThreads};
    h.check([](const std::vector<HarnessTensor>&) {
        return HarnessOutputs{HarnessOutput{{0, 3}, {}, 1}};
    }, options);
}

TEST(SliceLayer, ParametersFromGraphInputsResolveAtEveryRun) {
    const HarnessTensor x = makeTensor("x", {8}, {0, 1, 2, 3, 4, 5, 6, 7});
    // These first values only give the parameter tensors their shape of one element; the loop
    // below replaces them before the first run.
    LayerHarness h = sliceHarness(x, {{0}, {1}, {}, {}});
    auto instance = std::make_shared<NodraInstance>(1);
    std::unique_ptr<Graph> graph = h.build(instance);
    // The output's size depends on the parameters' values.
    EXPECT_TRUE(graph->getBlobManager().getOutput(0)->isUnsettled());
    // One graph serves all four rounds, and the output length changes between them: {1, 4} gives 3
    // elements, {-3, 100} gives the last 3, {5, 2} gives none and {0, 8} gives all 8. The output
    // must grow again after being empty.
    for (auto [s, e] : {std::pair<int64_t, int64_t>{1, 4}, {-3, 100}, {5, 2}, {0, 8}}) {
        // Only the values change. Each list keeps its single element, so the parameter's shape
        // still matches the one the graph was built with.
        h.inputs[1].values = {static_cast<double>(s)};
        h.inputs[2].values = {static_cast<double>(e)};
        LayerHarness::expectNear({sliceReference(x, {{s}, {e}, {}, {}})}, h.run(*graph), {});
    }
}

// Rank alone does not force the fallback: the clamping table has a rank 5 slice cut on axes 3 and
// 4 that is expected to run as Slice_DNN. Here the cut is on axis 1.
TEST(SliceLayer, RankFiveCutOnAxisOneFallsBackToTheCpu) {
    const HarnessTensor x = randomTensor("x", {2, 3, 2, 2, 2}, -1, 1);
    const Params p{{1}, {3}, {1}, {}};
    auto module = FakeAcceleratorModule::create();
    auto instance = makeInstanceWithAccelerator(module);
    instance->setDnnPreloadFlag(1);
    LayerHarness h = sliceHarness(x, p);
    std::unique_ptr<Graph> graph = h.build(instance);
    // The fallback must not change the result, so the values are compared before looking at where
    // the layer ran.
    LayerHarness::expectNear({sliceReference(x, p)}, h.run(*graph), {});
    const auto& layer = graph->getLayerManager().layers().front();
    EXPECT_EQ(layer->getDisplayType(), "Slice");
    EXPECT_NE(layer->getLogText().find("Force execution on cpu due to unsupported tensor shape."),
              std::string::npos)
        << layer->getLogText();
    // Confirms from the module's side that no slice reached it, in addition to the layer's own
    // name and log.
    EXPECT_EQ(module->calls(FakeOp::runSlice), 0);
}

TEST(SliceLayer, AcceleratorReadsStartsAndStepsOfTheLastAxes) {
    const HarnessTensor x = randomTensor("x", {3, 4, 5}, -1, 1);
    // Axis 1 takes indices 1 and 2; axis 2 starts at 4 and steps by -2 towards the exclusive 0,
    // which picks 4 and 2. Axis 0 is not listed.
    const Params p{{1, 4}, {3, 0}, {1, 2}, {1, -2}};
    auto module = FakeAcceleratorModule::create();
    auto instance = makeInstanceWithAccelerator(module);
    instance->setDnnPreloadFlag(1);
    LayerHarness h = sliceHarness(x, p);
    std::unique_ptr<Graph> graph = h.build(instance);
    h.run(*graph);
    h.run(*graph);
    // Parameters from graph inputs are resolved again at every run, and every
    // resolution makes a new handle.
    ASSERT_EQ(module->dataMovementCreations().size(), 2u);
    // Two handles were created but one is alive, so the second resolution must have released the
    // first.
    EXPECT_EQ(module->liveHandles(), 1u);
    // The module receives one entry for each axis of x: the unlisted axis 0 is filled in with
    // start 0 and step 1 ahead of the given 1, 4 and 1, -2.
    EXPECT_EQ(module->dataMovementCreations()[0].starts, (std::vector<int32_t>{0, 1, 4}));
    EXPECT_EQ(module->dataMovementCreations()[0].steps, (std::vector<int32_t>{1, 1, -2}));
    EXPECT_EQ(module->calls(FakeOp::runSlice), 2);
}

// ---- Caffe Crop

HarnessOutput cropReference(const HarnessTensor& a, const std::vector<int64_t>& ref, int64_t axis,
                            const std::vector<int64_t>& offsets) {
    // Expresses the crop as a slice with an entry for each axis in order, so axes and steps can
    // stay empty.
    Params p;
    for (int64_t i = 0; i < static_cast<int64_t>(ref.size()); ++i) {
        int64_t start = 0;
        // Axes before axis keep the extent of a; from axis onwards the length comes from the
        // reference blob.
        int64_t length = i < axis ? a.dims[i] : ref[i];
        if (i >= axis) {
            // A single offset applies to each cropped axis, several are matched one by one
            // starting at axis, and none leaves the start at 0. With axis 2, offsets {1, 2}, a of
            // {2, 3, 5, 6} and ref {2, 2, 3, 4}, the starts are 0, 0, 1, 2 and the ends 2, 3, 4,
            // 6.
            if (offsets.size() == 1) start = offsets[0];
            if (offsets.size() > 1 && i - axis < static_cast<int64_t>(offsets.size())) {
                start = offsets[i - axis];
            }
        }
        p.starts.push_back(start);
        // sliceReference would quietly clamp an end beyond a, whereas the layer refuses such a
        // crop. This reference therefore suits only crops that fit inside a.
        p.ends.push_back(start + length);
    }
    return sliceReference(a, p);
}

// The case with empty params pins the defaults: cropping starts at axis 2 with offset 0, so the
// channel count of a is kept even though b has fewer.
TEST(CropLayer, CaffeCropMatchesReference) {
    struct Case {
        std::string params;
        int64_t axis;
        std::vector<int64_t> offsets;
    } cases[] = {
        {"crop_param { axis: 1 offset: 1 }", 1, {1}},
        {"crop_param { axis: 2 offset: 1 offset: 2 }", 2, {1, 2}},
        {"", 2, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.params);
        const HarnessTensor a = randomTensor("a", {2, 3, 5, 6}, -1, 1);
        // Only the dims of b enter the expected result; its values are irrelevant.
        const HarnessTensor b = randomTensor("b", {2, 2, 3, 4}, -1, 1);
        LayerHarness h(LayerOp::caffe("Crop", c.params), {a, b});
        const HarnessOutput expected = cropReference(a, b.dims, c.axis, c.offsets);
        HarnessOptions options;
        options.onAccelerator = false;  // data set by the host
        h.check([expected](const std::vector<HarnessTensor>&) { return HarnessOutputs{expected}; },
                options);
    }
}

// In order, against a of {2, 3, 5, 6}: offset 3 plus length 2 passes the 3 channels; axis 0 is not
// cropped, but the reference has 3 there against 2; axis 4 does not exist in rank 4; and two
// offsets from axis 3 would need 3 + 2 = 5 axes.
TEST(CropLayer, RefusesCropsOutsideTheData) {
    struct Case {
        std::string params;
        std::vector<int64_t> ref;
        const char* text;
    } cases[] = {
        {"crop_param { axis: 1 offset: 3 }", {2, 2, 3, 4}, "Unacceptable range"},
        {"crop_param { axis: 1 }", {3, 2, 3, 4}, "Unacceptable range"},
        {"crop_param { axis: 4 }", {2, 2, 3, 4}, "axis must be smaller than dim"},
        {"crop_param { axis: 3 offset: 0 offset: 0 }", {2, 2, 3, 4},
         "offset.size() + axis must be less than or equal to dim"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.params);
        LayerHarness h(LayerOp::caffe("Crop", c.params),
                       {randomTensor("a", {2, 3, 5, 6}, -1, 1), randomTensor("b", c.ref, -1, 1)});
        // Covers build and run together, as in expectRefused, so the refusal may come from either
        // stage.
        try {
            auto instance = std::make_shared<NodraInstance>(1);
            std::unique_ptr<Graph> graph = h.build(instance);
            h.run(*graph);
            FAIL() << "no error";
        } catch (const NodraException& e) {
            EXPECT_EQ(e.status(), -10);
            EXPECT_NE(std::string(e.text()).find(c.text), std::string::npos) << e.text();
        }
    }
}

}  // namespace
}  // namespace slice_layer_test
