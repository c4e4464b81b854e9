// nodra:isa-test
// nodra:any-level CenterCropPad PadLayer
// Pad and CenterCropPad through the graph builder against a plain double-precision
// reference of the three fills, on one and several threads and the fake accelerator:
// ranks 1 to 5, pads on every axis, crops mixed with pads, pads longer than the axis
// in reflect mode, the alias of all-zero pads, empty inputs, and every refusal of pads
// that do not fit (the kernels must never read or write outside a tensor).
#include "core/graph/layer/pad_layer.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/graph/blob.h"
#include "core/tensor_op/pad.h"
#include "runtime/nodra_instance.h"
#include "support/fake_accelerator_module.h"
#include "support/layer_harness.h"
#include "util/exceptions.h"

namespace pad_layer_test {
namespace {

using nodra::NodraInstance;
using nodra::core::Blob;
using nodra::core::Graph;
using nodra::core::PadLayer;
using nodra::core::Shape;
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

// The ONNX element type number for int64, as used for the pads and target shape inputs.
constexpr int32_t kInt64 = 7;

// The order is relied on further down: the numeric value picks the expected type name in
// AttributeFormAndTypeNames and is compared with the axis field that the fake module records.
// Constant must stay 0, Reflect 1 and Edge 2.
enum class Fill { Constant, Reflect, Edge };

const char* modeName(Fill fill) {
    switch (fill) {
        case Fill::Reflect:
            return "reflect";
        case Fill::Edge:
            return "edge";
        default:
            return "constant";
    }
}

// The input position (within the kept run [lo, hi]) that output position c of an axis
// shows; -1 for the constant fill. Reflection folds onto the run with period 2(hi - lo).
int64_t referenceIndex(int64_t c, int64_t begin, int64_t lo, int64_t hi, Fill fill) {
    // Output position as an input coordinate, before any folding. A crop has a negative begin, so
    // with begin -2 the first output position maps to input position 2.
    const int64_t t = c - begin;
    // A run emptied by a crop has lo above hi, so no position passes this test and the constant
    // fill covers the whole axis.
    if (t >= lo && t <= hi) return t;
    if (fill == Fill::Constant) return -1;
    if (fill == Fill::Edge) return t < lo ? lo : hi;
    // Zero when the run holds one element, and the remainder below would then divide by zero.
    // Reflect cases must keep at least two elements on each axis that is padded.
    const int64_t period = 2 * (hi - lo);
    // The remainder keeps the sign of its left side in C++, so the period is added before the
    // second remainder. For run [0, 2], begin 5 and c = 0: t = -5, -5 % 4 = -1, and u becomes 3.
    int64_t u = ((t - lo) % period + period) % period;
    // The second half of the period walks back: u = 3 exceeds 2, so the result is 4 - 3 = 1.
    return lo + (u <= hi - lo ? u : period - u);
}

// Builds the expected output one element at a time from its linear index, slowly but without any
// of the layer's shortcuts. Pads are given per axis, and a negative value crops. An output with a
// zero extent has a total of 0, so the loop does not run and no remainder by zero is taken.
HarnessOutput padReference(const HarnessTensor& x, const std::vector<int64_t>& begins,
                           const std::vector<int64_t>& ends, Fill fill, double value) {
    const size_t r = x.dims.size();
    HarnessOutput out;
    out.datatype = x.datatype;
    int64_t total = 1;
    for (size_t a = 0; a < r; ++a) {
        out.dims.push_back(x.dims[a] + begins[a] + ends[a]);
        total *= out.dims.back();
    }
    for (int64_t e = 0; e < total; ++e) {
        int64_t rest = e, offset = 0, stride = 1;
        bool constant = false;
        // Peels the coordinates off from the last axis to the first, since the last one varies
        // fastest in row-major order. The test-then-decrement form ends cleanly at 0 with an
        // unsigned index.
        for (size_t a = r; a-- > 0;) {
            const int64_t c = rest % out.dims[a];
            rest /= out.dims[a];
            // A negative pad moves the bounds of the kept run inwards, while a positive one leaves
            // them alone. Extent 7 with begin -2 and end 3 keeps positions 2 to 6 and gives 8
            // outputs, the last three of them filled.
            const int64_t lo = std::max<int64_t>(-begins[a], 0);
            const int64_t hi = x.dims[a] - 1 - std::max<int64_t>(-ends[a], 0);
            const int64_t s = referenceIndex(c, begins[a], lo, hi, fill);
            // One axis outside the run is enough to make the element a fill value. The offset has
            // then been built with -1 and means nothing, so it must not be used as an index; the
            // line that stores the value tests this flag first.
            if (s < 0) constant = true;
            offset += s * stride;
            stride *= x.dims[a];
        }
        out.values.push_back(constant ? value : x.values[static_cast<size_t>(offset)]);
    }
    return out;
}

// Writes the mode in protobuf text format, using the spelling that the ONNX operator expects.
std::string modeAttribute(Fill fill) {
    return std::string("attribute { name: \"mode\" type: STRING s: \"") + modeName(fill) + "\" }";
}

// The Pad operator wants all begins first and then all ends, not pairs per axis: begins {1, 2} and
// ends {3, 4} become {1, 2, 3, 4}. The length is therefore twice the rank.
HarnessTensor padsTensor(const std::vector<int64_t>& begins, const std::vector<int64_t>& ends) {
    std::vector<double> values(begins.begin(), begins.end());
    values.insert(values.end(), ends.begin(), ends.end());
    HarnessTensor t = makeTensor("pads", {static_cast<int64_t>(values.size())}, values, kInt64);
    t.constant = true;
    return t;
}

// An opset-13 Pad with constant pads (and value for the constant fill).
LayerHarness padHarness(const HarnessTensor& x, const std::vector<int64_t>& begins,
                        const std::vector<int64_t>& ends, Fill fill, double value = 0.0) {
    std::vector<HarnessTensor> inputs = {x, padsTensor(begins, ends)};
    // Only the constant fill gets a third input. The value is a scalar of the same type as x, so
    // int64 data is padded with an int64 value.
    if (fill == Fill::Constant) {
        HarnessTensor v = makeTensor("value", {}, {value}, x.datatype);
        v.constant = true;
        inputs.push_back(v);
    }
    return LayerHarness(LayerOp::onnx("Pad", 13, modeAttribute(fill)), inputs);
}

// A zero extent gives 0 and an empty list, a scalar, gives 1.
int64_t count(const std::vector<int64_t>& dims) {
    int64_t n = 1;
    for (int64_t d : dims) n *= d;
    return n;
}

// Every configuration against the reference; the module takes the layer when the
// data is large enough to be worth it (16 elements), of rank 4 at most and the
// output is not empty.
void checkPad(const HarnessTensor& x, const std::vector<int64_t>& begins,
              const std::vector<int64_t>& ends, Fill fill, double value = 0.0) {
    const HarnessOutput expected = padReference(x, begins, ends, fill, value);
    HarnessOptions options;
    // The expected path follows from the shapes: {4, 5} has 20 elements and goes to the module,
    // {3, 4} has 12 and stays on the CPU. If the layer's own limits change, this line must change
    // with them.
    options.onAccelerator = count(x.dims) >= 16 && x.dims.size() <= 4 && !expected.values.empty();
    // The expected output is captured by value, so the callback does not depend on this function's
    // local variable.
    padHarness(x, begins, ends, fill, value)
        .check([expected](const std::vector<HarnessTensor>&) { return HarnessOutputs{expected}; },
               options);
}

// Begins and ends hold one entry per axis, and negative entries crop.
struct PadCase {
    const char* name;
    std::vector<int64_t> dims;
    std::vector<int64_t> begins;
    std::vector<int64_t> ends;
};

// Shapes and pads every fill takes: ranks 1 to 5, every axis padded, crops mixed with
// pads, and outputs above the 8192 elements of one task (split over the threads).
const std::vector<PadCase>& commonCases() {
    // Because reflect runs over this table too, each axis must keep at least two elements after
    // its crop. The last two rows pass 8192 outputs: 2 * 3 * 43 * 53 = 13674 and 6 * 65 * 64 =
    // 24960. The table is built once and shared, so the tests copy it before adding cases of their
    // own.
    static const std::vector<PadCase> cases = {
        {"rank 1", {7}, {2}, {3}},
        {"rank 1 crop and pad", {7}, {-2}, {3}},
        {"rank 2 every axis", {4, 5}, {1, 2}, {2, 1}},
        {"rank 2 last axis only", {6, 5}, {0, 2}, {0, 3}},
        {"rank 2 first axis only", {5, 6}, {2, 0}, {3, 0}},
        {"rank 3 every axis", {3, 4, 5}, {1, 2, 3}, {3, 2, 1}},
        {"rank 3 crops on two axes", {5, 6, 7}, {-1, 2, -2}, {1, -2, 2}},
        {"rank 4 spatial", {2, 3, 6, 7}, {0, 0, 2, 1}, {0, 0, 1, 2}},
        {"rank 4 every axis", {2, 3, 4, 5}, {1, 1, 2, 1}, {1, 2, 1, 3}},
        {"rank 4 middle axis only", {2, 5, 3, 4}, {0, 2, 0, 0}, {0, 1, 0, 0}},
        {"rank 5 every axis", {2, 2, 3, 3, 4}, {1, 1, 1, 2, 2}, {1, 2, 1, 2, 1}},
        {"rank 5 crop and pad", {3, 2, 4, 3, 5}, {-1, 0, 2, -1, 1}, {1, 1, -2, 1, -1}},
        {"above one task", {2, 3, 40, 50}, {0, 0, 1, 2}, {0, 0, 2, 1}},
        {"above one task, rows", {3, 60, 64}, {2, 3, 0}, {1, 2, 0}},
    };
    return cases;
}

TEST(PadLayer, ConstantTableMatchesReference) {
    std::vector<PadCase> cases = commonCases();
    // The crops take 2 + 2 of 4 columns, so the output is {3, 0} and holds nothing.
    cases.push_back({"crop all of an axis, then pad", {3, 4}, {0, -2}, {0, -2}});
    // All 4 columns are cropped and 2 new ones added, so the {4, 2} output is made of the fill
    // value alone. This works for the constant fill; edge would have no element left to repeat.
    cases.push_back({"crop all of an axis and pad it", {3, 4}, {1, -4}, {0, 2}});
    for (const PadCase& c : cases) {
        SCOPED_TRACE(c.name);
        checkPad(randomTensor("x", c.dims, -5, 5), c.begins, c.ends, Fill::Constant, 2.5);
    }
}

TEST(PadLayer, EdgeTableMatchesReference) {
    std::vector<PadCase> cases = commonCases();
    // The pads exceed the extents 3 and 2, so the border rows and columns repeat several times and
    // the output is {12, 11}.
    cases.push_back({"pads longer than the axis", {3, 2}, {4, 5}, {5, 4}});
    // A single element is enough to repeat, while reflect refuses an axis of this size.
    cases.push_back({"extent 1", {1, 1}, {2, 3}, {3, 2}});
    for (const PadCase& c : cases) {
        SCOPED_TRACE(c.name);
        checkPad(randomTensor("x", c.dims, -5, 5), c.begins, c.ends, Fill::Edge);
    }
}

TEST(PadLayer, ReflectTableMatchesReference) {
    std::vector<PadCase> cases = commonCases();
    // The mirror periods are 4 for extent 3 and 6 for extent 4. Pads of up to 9 are longer than a
    // period, so the mirror turns around more than once.
    cases.push_back({"pads longer than the axis", {3, 4}, {5, 7}, {6, 9}});
    // Rows 3 and 4 are kept and then padded by 3. The mirror stays within the kept rows, giving 3,
    // 4, 3, 4, 3, and the cropped rows do not come back.
    cases.push_back({"crop leaves two", {5, 4}, {-3, 2}, {3, 0}});
    for (const PadCase& c : cases) {
        SCOPED_TRACE(c.name);
        checkPad(randomTensor("x", c.dims, -5, 5), c.begins, c.ends, Fill::Reflect);
    }
}

// [a, b, c] padded by 5 at the begin: the mirror bounces between the two ends.
TEST(PadLayer, ReflectBouncesPastTheEnds) {
    const HarnessTensor x = makeTensor("x", {3}, {1, 2, 3});
    // Written out by hand rather than taken from padReference, so that the reference's own folding
    // is not what confirms the result.
    const HarnessOutput expected{{8}, {2, 1, 2, 3, 2, 1, 2, 3}, 1};
    LayerHarness h = padHarness(x, {5}, {0}, Fill::Reflect);
    HarnessOptions options;
    options.onAccelerator = false;  // three host elements stay on the CPU
    h.check([&](const std::vector<HarnessTensor>&) { return HarnessOutputs{expected}; }, options);
    // Three elements have a period of 4, so 0, 1, 2, 1 repeats; twelve indexes cover three full
    // periods.
    for (int64_t i = 0; i < 12; ++i) {
        EXPECT_EQ(nodra::core::tensor_op::reflectIndex(i, 3),
                  std::vector<int64_t>({0, 1, 2, 1, 0, 1, 2, 1, 0, 1, 2, 1})[i])
            << i;
    }
    // With one element the period would be 0. The kernel function still answers, with the only
    // index there is.
    EXPECT_EQ(nodra::core::tensor_op::reflectIndex(4, 1), 0);
}

TEST(PadLayer, Int64DataIsPaddedLikeFloat) {
    // 24 elements of rank 3 are enough to expect the accelerator as well. The values differ in
    // sign and size, so a misplaced element is easy to notice.
    const HarnessTensor x = makeTensor(
        "x", {2, 3, 4},
        {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, -1, -2, -3, -4, -5, -6, -7, -8, 90, 91, 92, 93},
        kInt64);
    for (Fill fill : {Fill::Constant, Fill::Edge, Fill::Reflect}) {
        SCOPED_TRACE(modeName(fill));
        checkPad(x, {0, 1, 2}, {1, 1, 1}, fill, 7);
    }
}

TEST(PadLayer, AllZeroPadsShareTheInput) {
    const HarnessTensor x = randomTensor("x", {2, 3, 4}, -1, 1);
    for (Fill fill : {Fill::Constant, Fill::Edge, Fill::Reflect}) {
        SCOPED_TRACE(modeName(fill));
        // The values are compared first; the second graph below then shows that the right result
        // came from sharing and not from a copy.
        checkPad(x, {0, 0, 0}, {0, 0, 0}, fill, 3);
        auto instance = std::make_shared<NodraInstance>(1);
        LayerHarness h = padHarness(x, {0, 0, 0}, {0, 0, 0}, fill, 3);
        std::unique_ptr<Graph> graph = h.build(instance);
        h.run(*graph);
        std::shared_ptr<Blob> in = graph->getBlobManager().getInput(0);
        std::shared_ptr<Blob> out = graph->getBlobManager().getOutput(0);
        EXPECT_EQ(out->getAliasSource(), "x");
        // Equal pointers mean that input and output use one buffer, so the data is not duplicated.
        EXPECT_EQ(in->getTensorForRead(1)->getData(), out->getTensorForRead(1)->getData());
    }
}

TEST(PadLayer, EmptyInputIsFilledWithTheValue) {
    const HarnessTensor x = makeTensor("x", {0, 3}, {});
    // No rows plus one before and one after gives {2, 3}; no input element exists, so all six
    // values are the fill.
    const HarnessOutput expected{{2, 3}, std::vector<double>(6, 4.5), 1};
    HarnessOptions options;
    // The paths are limited to the two CPU ones, for the empty output below as well.
    options.paths = {HarnessPath::CpuOneThread, HarnessPath::CpuThreads};
    padHarness(x, {1, 0}, {1, 0}, Fill::Constant, 4.5)
        .check([&](const std::vector<HarnessTensor>&) { return HarnessOutputs{expected}; },
               options);
    // Cropped to nothing: an empty output.
    const HarnessOutput none{{2, 0}, {}, 1};
    // Three columns less 1 and 2 leave none, while the two rows remain, so the output shape is {2,
    // 0} with no data.
    padHarness(randomTensor("x", {2, 3}, -1, 1), {0, -1}, {0, -2}, Fill::Constant)
        .check([&](const std::vector<HarnessTensor>&) { return HarnessOutputs{none}; }, options);
}

TEST(PadLayer, AttributeFormAndTypeNames) {
    // Opset 2: pads and value as attributes; the first and last column removed.
    const HarnessTensor x = randomTensor("x", {2, 5}, -1, 1);
    // The attribute uses the same order as the input form: begins 0 and -1, then ends 0 and -1.
    // Five columns become three.
    LayerHarness h(LayerOp::onnx("Pad", 2,
                                 "attribute { name: \"pads\" type: INTS ints: 0 ints: -1 ints: 0 "
                                 "ints: -1 }"),
                   {x});
    const HarnessOutput expected = padReference(x, {0, -1}, {0, -1}, Fill::Constant, 0);
    HarnessOptions options;
    // Ten elements are below the 16 that make the module worthwhile.
    options.onAccelerator = false;
    h.check([&](const std::vector<HarnessTensor>&) { return HarnessOutputs{expected}; }, options);

    // Opset 11 without a value input: the border is 0; the type names by mode.
    const HarnessTensor small = randomTensor("x", {2, 3}, -1, 1);
    // Both the pads and the data are inputs here, but no value is passed even for the constant
    // fill, which is why the reference uses 0.
    for (Fill fill : {Fill::Constant, Fill::Reflect, Fill::Edge}) {
        LayerHarness p(LayerOp::onnx("Pad", 11, modeAttribute(fill)),
                       {small, padsTensor({1, 1}, {1, 1})});
        auto instance = std::make_shared<NodraInstance>(1);
        std::unique_ptr<Graph> graph = p.build(instance);
        LayerHarness::expectNear({padReference(small, {1, 1}, {1, 1}, fill, 0)}, p.run(*graph), {});
        // Indexed by the numeric value of Fill, so the names must follow the order of the enum.
        const char* names[] = {"PadFixed", "PadReflect", "PadEdge"};
        EXPECT_EQ(graph->getLayerManager().layers().front()->getDisplayType(),
                  names[static_cast<int>(fill)]);
    }
}

// ---- refusals

struct Refusal {
    const char* name;
    LayerOp op;
    std::vector<HarnessTensor> inputs;
    // The numeric status is compared exactly, while the message is only searched for, so it may be
    // a fragment of the full text.
    int32_t status;
    std::string message;
};

// Builds and runs the node inside one try block, since a refusal may come at either stage. Another
// exception type is not caught here and reaches gtest as a failure.
void expectRefused(const Refusal& r) {
    SCOPED_TRACE(r.name);
    try {
        auto instance = std::make_shared<NodraInstance>(2);
        LayerHarness h(r.op, r.inputs);
        std::unique_ptr<Graph> graph = h.build(instance);
        h.run(*graph);
        // Reached only when both build and run succeed, which means that the refusal did not
        // happen.
        ADD_FAILURE() << "no error; expected " << r.message;
    } catch (const NodraException& e) {
        EXPECT_EQ(e.status(), r.status) << e.text();
        EXPECT_NE(std::string(e.text()).find(r.message), std::string::npos) << e.text();
    }
}

TEST(PadLayer, RefusedNodesAndPads) {
    const HarnessTensor x = randomTensor("x", {2, 3}, -1, 1);
    const HarnessTensor one = randomTensor("x", {4, 1}, -1, 1);
    // Takes raw text because the refused modes have no member in Fill.
    auto mode = [](const char* m) {
        return std::string("attribute { name: \"mode\" type: STRING s: \"") + m + "\" }";
    };
    auto constant = [](HarnessTensor t) {
        t.constant = true;
        return t;
    };
    const HarnessTensor pairValue = constant(makeTensor("value", {2}, {1, 2}));
    const HarnessTensor axes = constant(makeTensor("axes", {1}, {0}, kInt64));
    // Most refusals carry status -10; the wrap mode gives -9 and the missing CenterCropPad target
    // gives -7. In the case with begin 5 and end -4, the final size 3 + 5 - 4 = 4 looks valid, yet
    // 4 elements cannot be cropped from 3, so the crop has to be judged before the pad is added.
    // For reflect, the extent left after the crop counts: 3 - 2 = 1 is refused like a real extent
    // of 1.
    const Refusal refusals[] = {
        {"wrap",
         LayerOp::onnx("Pad", 13, mode("wrap")),
         {x, padsTensor({0, 0}, {0, 0})},
         -9,
         "wrap mode is not supported."},
        {"unknown mode",
         LayerOp::onnx("Pad", 13, mode("circular")),
         {x, padsTensor({0, 0}, {0, 0})},
         -10,
         "Unexpected attribute(mode). value:circular"},
        {"3 attribute pads",
         LayerOp::onnx("Pad", 2, "attribute { name: \"pads\" type: INTS ints: 1 ints: 1 ints: 1 }"),
         {x},
         -10,
         "Unexpected attribute(pad) count."},
        {"12 attribute pads",
         LayerOp::onnx("Pad", 2,
                       "attribute { name: \"pads\" type: INTS ints: 1 ints: 1 ints: 1 ints: 1 "
                       "ints: 1 ints: 1 ints: 1 ints: 1 ints: 1 ints: 1 ints: 1 ints: 1 }"),
         {x},
         -10,
         "Unexpected attribute(pad) count."},
        {"opset 18 axes input",
         LayerOp::onnx("Pad", 18),
         {x, padsTensor({0}, {1}), constant(makeTensor("value", {}, {0})), axes},
         -10,
         "axes input is not supported"},
        {"opset 25",
         LayerOp::onnx("Pad", 25),
         {x, padsTensor({0, 0}, {0, 0})},
         -10,
         "Supported opset is 2-24"},
        {"pads of another rank",
         LayerOp::onnx("Pad", 13),
         {x, padsTensor({0, 1, 1}, {0, 1, 1})},
         -10,
         "pads hold 6 values, but the input of rank 2 needs 4."},
        {"crop larger than the axis",
         LayerOp::onnx("Pad", 13),
         {x, padsTensor({-2, 0}, {-1, 0})},
         -10,
         "crop of 3 elements is larger than axis 0 of size 2."},
        {"crop larger than the axis, with a pad",
         LayerOp::onnx("Pad", 13),
         {x, padsTensor({0, 5}, {0, -4})},
         -10,
         "crop of 4 elements is larger than axis 1"},
        {"pad beyond the int32 range",
         LayerOp::onnx("Pad", 13),
         {x, padsTensor({0, 1000000000000}, {0, 0})},
         -10,
         "padded axis 1 is too large"},
        {"crop beyond the int32 range",
         LayerOp::onnx("Pad", 13),
         {x, padsTensor({-1000000000000, 0}, {0, 0})},
         -10,
         "is larger than axis 0 of size 2."},
        {"two fill values",
         LayerOp::onnx("Pad", 13),
         {x, padsTensor({0, 1}, {0, 1}), pairValue},
         -10,
         "constant value holds 2 elements, but one is expected."},
        {"reflect of extent 1",
         LayerOp::onnx("Pad", 13, mode("reflect")),
         {one, padsTensor({0, 1}, {0, 0})},
         -10,
         "Cannot execute reflect mode pad for axis 1 with size 1."},
        {"reflect of a crop to extent 1",
         LayerOp::onnx("Pad", 13, mode("reflect")),
         {x, padsTensor({0, -2}, {0, 1})},
         -10,
         "Cannot execute reflect mode pad for axis 1 with size 1."},
        {"reflect of extent 0",
         LayerOp::onnx("Pad", 13, mode("reflect")),
         {makeTensor("x", {0, 3}, {}), padsTensor({1, 0}, {0, 0})},
         -10,
         "Cannot execute reflect mode pad for axis with size 0."},
        {"edge of a crop to nothing",
         LayerOp::onnx("Pad", 13, mode("edge")),
         {x, padsTensor({0, -3}, {0, 2})},
         -10,
         "Cannot execute edge mode pad for axis with size 0."},
        {"pads of int32",
         LayerOp::onnx("Pad", 13),
         {x, constant(makeTensor("pads", {4}, {0, 0, 0, 0}, 6))},
         -10,
         "Unexpected input[1] datatype. Expected is int64 but actual is"},
        {"attribute form with two inputs",
         LayerOp::onnx("Pad", 2),
         {x, padsTensor({0, 0}, {0, 0})},
         -10,
         "Expected 1 input and 1 output blobs, but 2 input and 1 output blobs specified."},
        {"CenterCropPad without a target",
         LayerOp::onnx("CenterCropPad", 18),
         {x},
         -7,
         "Blob lock failed/out of index."},
        {"CenterCropPad of opset 17",
         LayerOp::onnx("CenterCropPad", 17),
         {x, constant(makeTensor("shape", {2}, {1, 1}, kInt64))},
         -10,
         "Supported opset is 18-24"},
        {"CenterCropPad of a float target",
         LayerOp::onnx("CenterCropPad", 18),
         {x, constant(makeTensor("shape", {2}, {1, 1}))},
         -10,
         "Expected is int32|int64, but actual is"},
        {"CenterCropPad target of another length",
         LayerOp::onnx("CenterCropPad", 18),
         {x, constant(makeTensor("shape", {3}, {1, 1, 1}, kInt64))},
         -10,
         "target shape holds 3 values, but 2 axes are set."},
    };
    for (const Refusal& r : refusals) expectRefused(r);
}

TEST(PadLayer, SequenceInputIsRefused) {
    // The layer is set up by hand, without a graph, so that one of its inputs can be turned into a
    // sequence before the check.
    auto layer = std::make_shared<PadLayer>(PadLayer::kModeConstant, 13, 0.0f,
                                            std::vector<int32_t>{}, std::vector<int32_t>{});
    layer->setup("pad", 1, std::make_shared<NodraInstance>(1));
    // The blobs get an empty weak pointer as their instance; the check is expected to refuse the
    // sequence from the blob's kind alone.
    auto x = std::make_shared<Blob>("x", std::weak_ptr<NodraInstance>());
    auto pads = std::make_shared<Blob>("pads", std::weak_ptr<NodraInstance>());
    x->makeSequence();
    layer->getInputs() = {x, pads};
    layer->getOutputs() = {std::make_shared<Blob>("y", std::weak_ptr<NodraInstance>())};
    try {
        layer->checkBlobs();
        ADD_FAILURE() << "no exception";
    } catch (const NodraException& e) {
        EXPECT_EQ(e.status(), -10);
        // The whole message is compared here, not just a fragment as in the table above.
        EXPECT_EQ(e.message(), "input blob type should not be Sequence");
    }
}

// Pads that do not fit never reach memory: the kernels refuse them too.
TEST(PadKernels, RefuseGeometryThatDoesNotFit) {
    using nodra::core::tensor_op::padGeometryError;
    using nodra::core::tensor_op::PadMode;
    std::vector<uint32_t> dims;
    // An empty string means that the geometry fits, and the output extents are then written to
    // dims: 2 + 1 + 0 = 3 and 3 - 1 + 2 = 4.
    EXPECT_EQ(padGeometryError({2, 3}, {1, -1}, {0, 2}, PadMode::kEdge, &dims), "");
    EXPECT_EQ(dims, (std::vector<uint32_t>{3, 4}));
    // One pad per side for a rank 2 input: the list lengths must match the rank.
    EXPECT_NE(padGeometryError({2, 3}, {1}, {0}, PadMode::kConstant, &dims), "");
    EXPECT_NE(padGeometryError({2, 3}, {0, -4}, {0, 0}, PadMode::kConstant, &dims), "");
    // 3 + 2 * 2147483647 is 4294967297, which wraps to 1 in 32 bits. A sum kept in 32 bits would
    // therefore look like a small, valid extent.
    EXPECT_NE(padGeometryError({2, 3}, {0, 2147483647}, {0, 2147483647}, PadMode::kConstant, &dims),
              "");
    // Extent 1 leaves reflect nothing to mirror, while the same geometry is fine for edge on the
    // next line.
    EXPECT_NE(padGeometryError({2, 1}, {0, 0}, {0, 1}, PadMode::kReflect, &dims), "");
    EXPECT_EQ(padGeometryError({2, 1}, {0, 0}, {0, 1}, PadMode::kEdge, &dims), "");
    // An empty output reads nothing, whatever the mode.
    EXPECT_EQ(padGeometryError({0, 1}, {0, 0}, {0, 1}, PadMode::kReflect, &dims), "");
}

// ---- CenterCropPad

TEST(CenterCropPad, CropsAndPadsAroundTheCentre) {
    struct Case {
        const char* name;
        std::vector<int64_t> dims;
        std::vector<int64_t> target;
        std::vector<int64_t> axes;  // empty: no attribute
        // The expected split per axis, with crops negative. When the difference is odd, the extra
        // element goes to the end: 5 to 2 removes 1 and then 2, and 2 to 5 adds 1 and then 2. Axes
        // that are not named keep 0 on both sides.
        std::vector<int64_t> begins, ends;
    } cases[] = {
        {"[5,4] to [2,6]", {5, 4}, {2, 6}, {}, {-1, 1}, {-2, 1}},
        {"crop 5 to 2, odd element at the end", {5, 3}, {2, 3}, {}, {-1, 0}, {-2, 0}},
        {"pad 2 to 5, odd element at the end", {2, 3}, {5, 3}, {}, {1, 0}, {2, 0}},
        {"crop 6 to 3", {6, 2}, {3, 2}, {}, {-1, 0}, {-2, 0}},
        {"pad 3 to 6", {3, 2}, {6, 2}, {}, {1, 0}, {2, 0}},
        {"axes [-1]", {5, 4}, {6}, {-1}, {0, 1}, {0, 1}},
        {"axes [0, 2] of rank 3", {4, 3, 7}, {2, 4}, {0, 2}, {-1, 0, -1}, {-1, 0, -2}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const HarnessTensor x = randomTensor("x", c.dims, -3, 3);
        // The target holds one extent per chosen axis, so it is shorter than the rank when the
        // axes attribute is given.
        HarnessTensor target =
            makeTensor("shape", {static_cast<int64_t>(c.target.size())},
                       std::vector<double>(c.target.begin(), c.target.end()), kInt64);
        target.constant = true;
        std::string attributes;
        // Without the attribute the target covers all axes of the input.
        if (!c.axes.empty()) {
            attributes = "attribute { name: \"axes\" type: INTS";
            for (int64_t a : c.axes) attributes += " ints: " + std::to_string(a);
            attributes += " }";
        }
        const HarnessOutput expected = padReference(x, c.begins, c.ends, Fill::Constant, 0.0);
        HarnessOptions options;
        // The element count decides alone here, since these cases have rank 3 at most and no empty
        // output.
        options.onAccelerator = count(c.dims) >= 16;
        LayerHarness h(LayerOp::onnx("CenterCropPad", 18, attributes), {x, target});
        h.check([&](const std::vector<HarnessTensor>&) { return HarnessOutputs{expected}; },
                options);
        auto instance = std::make_shared<NodraInstance>(1);
        std::unique_ptr<Graph> graph = h.build(instance);
        h.run(*graph);
        // CenterCropPad has no layer class of its own in the graph: the node becomes a PadLayer,
        // told apart by its type name.
        auto layer = std::dynamic_pointer_cast<PadLayer>(graph->getLayerManager().layers().front());
        ASSERT_NE(layer, nullptr);
        EXPECT_EQ(layer->getDisplayType(), "PadCenterCrop");
        // Axis -1 of a rank 2 input is reported in resolved form, as 1.
        if (c.axes == std::vector<int64_t>{-1}) {
            EXPECT_EQ(layer->getAxes(), (std::vector<int32_t>{1}));
        }
    }
}

// ---- the accelerator path

struct ModuleRun {
    // Members are destroyed in reverse order, so the graph goes first, then the instance, and the
    // module last. Keep this order, as each later member was built from the one before it.
    std::shared_ptr<FakeAcceleratorModule> module;
    std::shared_ptr<NodraInstance> instance;
    std::unique_ptr<Graph> graph;
};

// Prepares the module, the instance and the graph but does not run anything; the caller does that
// with h.run(*r.graph). A failure can thus be planted between building and running.
ModuleRun runOnModule(const LayerHarness& h, FakeAcceleratorModule::Options options = {}) {
    ModuleRun r;
    r.module = FakeAcceleratorModule::create(options);
    r.instance = makeInstanceWithAccelerator(r.module);
    r.graph = h.build(r.instance);
    return r;
}

TEST(PadAccelerator, ModuleReceivesTheModeAndTheParameterMemories) {
    // 24 elements, enough for the layer to use the module.
    const HarnessTensor x = randomTensor("x", {2, 3, 4}, -2, 2);
    for (Fill fill : {Fill::Constant, Fill::Reflect, Fill::Edge}) {
        SCOPED_TRACE(modeName(fill));
        LayerHarness h = padHarness(x, {0, 1, 2}, {1, 2, 1}, fill, 1.5);
        ModuleRun r = runOnModule(h);
        const HarnessOutput expected = padReference(x, {0, 1, 2}, {1, 2, 1}, fill, 1.5);
        // The second run shows whether the created operator is used again: one creation is
        // expected against two runs.
        for (int run = 0; run < 2; ++run) LayerHarness::expectNear({expected}, h.run(*r.graph), {});
        // Compares the first three letters only, as the rest of the name depends on the mode and
        // the path.
        EXPECT_EQ(r.graph->getLayerManager().layers().front()->getDisplayType().substr(0, 3),
                  "Pad");
        ASSERT_EQ(r.module->dataMovementCreations().size(), 1u);  // the second run updates
        const auto& created = r.module->dataMovementCreations().front();
        EXPECT_EQ(created.kind, "Pad");
        // The module gets the mode through its axis field, numbered like Fill.
        EXPECT_EQ(created.axis, static_cast<int32_t>(fill));
        // Four shapes are described in each mode, including reflect and edge, which have no value
        // input.
        EXPECT_EQ(created.shapes.size(), 4u);
        EXPECT_EQ(r.module->calls(FakeOp::runPad), 2);
    }
}

TEST(PadAccelerator, CenterCropPadRunsAsAConstantPad) {
    const HarnessTensor x = randomTensor("x", {5, 4}, -2, 2);
    // From {5, 4} to {2, 6}: the rows lose 1 at the begin and 2 at the end, and the columns gain 1
    // on each side.
    HarnessTensor target = makeTensor("shape", {2}, {2, 6}, kInt64);
    target.constant = true;
    LayerHarness h(LayerOp::onnx("CenterCropPad", 18), {x, target});
    ModuleRun r = runOnModule(h);
    LayerHarness::expectNear({padReference(x, {-1, 1}, {-2, 1}, Fill::Constant, 0)},
                             h.run(*r.graph), {});
    EXPECT_EQ(r.graph->getLayerManager().layers().front()->getDisplayType(), "PadCenterCrop_DNN");
    // back() on an empty list is undefined, so the list is checked first and the test stops if
    // nothing was asked.
    ASSERT_FALSE(r.module->dataMovementQueries().empty());
    EXPECT_EQ(r.module->dataMovementQueries().back().kind, "Pad");
    // 0 is the constant fill, with which the operator pads.
    EXPECT_EQ(r.module->dataMovementQueries().back().axis, 0);
}

TEST(PadAccelerator, RefusalOrFailureFallsBackToTheCpu) {
    const HarnessTensor x = randomTensor("x", {3, 4, 5}, -2, 2);
    const HarnessOutput expected = padReference(x, {1, 0, 2}, {0, 1, 1}, Fill::Edge, 0);

    // The first half covers a module that says no when asked: the layer runs on the CPU, keeps its
    // plain type name and makes no pad call.
    FakeAcceleratorModule::Options declining;
    declining.dataMovementSupported = false;
    LayerHarness h = padHarness(x, {1, 0, 2}, {0, 1, 1}, Fill::Edge);
    ModuleRun declined = runOnModule(h, declining);
    LayerHarness::expectNear({expected}, h.run(*declined.graph), {});
    EXPECT_EQ(declined.graph->getLayerManager().layers().front()->getDisplayType(), "PadEdge");
    EXPECT_EQ(declined.module->calls(FakeOp::runPad), 0);

    ModuleRun failing = runOnModule(h);
    // The module accepts the layer but its next pad call throws. The result below must still be
    // right, so the CPU has to redo the work within that same run.
    failing.module->failNext(FakeOp::runPad, [] { throw NodraDnnError("device lost"); });
    LayerHarness::expectNear({expected}, h.run(*failing.graph), {});
    const auto& layer = failing.graph->getLayerManager().layers().front();
    EXPECT_EQ(layer->getDisplayType(), "PadEdge");
    EXPECT_EQ(layer->getLogText(), "cpu fallback:device lost");
    // After one failure the layer stays on the CPU. The second run gives the same result, and the
    // call count remains at the single failed attempt.
    LayerHarness::expectNear({expected}, h.run(*failing.graph), {});
    EXPECT_EQ(failing.module->calls(FakeOp::runPad), 1);
}

TEST(PadAccelerator, SmallConstantsAndFp16IntegersStayOnTheCpu) {
    // Fewer than 16 host elements: not worth the module.
    const HarnessTensor small = randomTensor("x", {3, 5}, -1, 1);
    LayerHarness h = padHarness(small, {1, 1}, {1, 1}, Fill::Constant);
    ModuleRun r = runOnModule(h);
    LayerHarness::expectNear({padReference(small, {1, 1}, {1, 1}, Fill::Constant, 0)},
                             h.run(*r.graph), {});
    EXPECT_EQ(r.graph->getLayerManager().layers().front()->getDisplayType(), "PadFixed");

    // An integer input on a module computing in float16.
    const HarnessTensor ints = randomTensor("x", {4, 5}, -9, 9, 3, kInt64);
    // 20 elements would be enough by size, so what keeps this one on the CPU is the integer type
    // together with float16.
    LayerHarness hi = padHarness(ints, {1, 1}, {1, 1}, Fill::Constant);
    FakeAcceleratorModule::Options fp16;
    fp16.fp16 = true;
    ModuleRun f = runOnModule(hi, fp16);
    hi.run(*f.graph);
    EXPECT_EQ(f.graph->getLayerManager().layers().front()->getDisplayType(), "PadFixed");
    // The module is not even asked, so the decision is made before any query.
    EXPECT_EQ(f.module->dataMovementQueries().size(), 0u);
}

}  // namespace
}  // namespace pad_layer_test
