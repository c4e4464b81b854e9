// nodra:isa-test
// The Eltwise layer in a graph: every mode on the CPU against a double-precision
// reference with broadcasting (inline and split sizes, one and four threads), n-ary
// folding, the checkBlobs messages, output types and shapes, empty inputs, and the
// accelerator path through the fake module.
#include "core/graph/layer/eltwise_layer.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "runtime/nodra_instance.h"
#include "core/graph/blob.h"
#include "core/graph/graph.h"
#include "support/fake_accelerator_module.h"
#include "support/test_graph_builder.h"
#include "support/test_layers.h"
#include "util/exceptions.h"

namespace eltwise_layer_test {
namespace {

using nodra::NodraInstance;
using nodra::core::Blob;
using nodra::core::EltwiseLayer;
using nodra::core::Graph;
using nodra::core::Shape;
using nodra::test::DnnAddLayer;
using nodra::test::FakeAcceleratorModule;
using nodra::test::FakeOp;
using nodra::test::makeInstanceWithAccelerator;
using nodra::test::readFloats;
using nodra::test::TestGraphBuilder;
using nodra::util::exceptions::NodraException;

using Floats = std::vector<float>;

// Values are kept as floats whatever the datatype, and are handed to the graph in that form. The
// datatype is thus a tag that selects checks and arithmetic rules, not a storage format. Among the
// codes used here, 1 is float32, 2 uint8, 3 int8, 6 int32, 7 int64 and 9 bool.
struct Operand {
    Shape shape;
    int32_t datatype;
    Floats values;
};

// A graph of one Eltwise layer over graph inputs x0, x1, ... writing "out".
struct Net {
    // Format 1 selects the ONNX rules and 0 the Caffe rules. Invalid operands, counts or shapes
    // throw from this constructor, so the check tests only need to construct a Net and never run
    // it.
    Net(int32_t mode, const std::vector<Operand>& operands, std::shared_ptr<NodraInstance> instance,
        int32_t format = 1, std::vector<float> coefficients = {}, size_t outputs = 1)
        : b(std::move(instance)) {
        std::vector<std::string> names;
        for (size_t i = 0; i < operands.size(); ++i) {
            names.push_back("x" + std::to_string(i));
            // The input types must be in place before inferOutputDatatypes is called below,
            // because the output type can follow them: two int64 inputs to Add give int64.
            b.input(names.back(), operands[i].shape)->setDatatype(operands[i].datatype);
        }
        std::vector<std::string> outs = {"out"};
        if (outputs == 2) outs.push_back("out2");
        layer = b.add("e", std::make_shared<EltwiseLayer>(mode), names, outs);
        // The format has to reach the layer before types are inferred and the graph is built,
        // since input counts and type checks depend on it.
        layer->setup("e", format, b.instance);
        layer->setCoefficients(std::move(coefficients));
        // The inferred type is written to the output blob by hand, before the graph is built.
        b.blob("out")->setDatatype(layer->inferOutputDatatypes()[0]);
        b.output("out");
        graph = b.build();
        // Data goes in through the graph, so it can only be set once the graph exists. If
        // construction throws earlier, the values are never looked at.
        for (size_t i = 0; i < operands.size(); ++i) set(i, operands[i].values);
    }
    // The byte size comes from the number of values, so after a shape change the caller passes as
    // many values as the new shape holds.
    void set(size_t i, const Floats& values) {
        graph->setInputBlobData(static_cast<uint32_t>(i), values.data(),
                                values.size() * sizeof(float));
    }
    // Results are read as floats for every output type; a comparison therefore shows up as 0 or 1.
    Floats run() {
        graph->predict();
        return readFloats(*b.blob("out"));
    }

    // Members are destroyed in reverse order, so the graph goes first and the builder last.
    TestGraphBuilder b;
    std::shared_ptr<EltwiseLayer> layer;
    std::unique_ptr<Graph> graph;
};

// Matches the full message, so a change of wording in the layer shows up here. Exceptions other
// than NodraException are not caught.
void expectFailure(const std::function<void()>& make, int32_t status, const std::string& text) {
    try {
        make();
        ADD_FAILURE() << "no exception, expected: " << text;
    } catch (const NodraException& error) {
        EXPECT_EQ(error.status(), status) << error.text();
        EXPECT_EQ(error.message(), text);
    }
}

// Spells out shapes of higher rank, such as the five-axis ones in the accelerator tests.
Shape dims(std::vector<uint32_t> sizes) { return Shape(sizes); }

// A scalar has rank 0 but holds one element, so it is answered here without asking elementCount.
uint64_t count(const Shape& s) { return s.rank() == 0 ? 1 : s.elementCount(); }

// ---- the double-precision reference

bool truth(double x) { return std::fabs(x) > 1.1920929e-7; }

// Computes in the width of the operand type, so that wrapping matches. With uint8_t, -9 becomes
// 247, and 247 | 1 stays 247, where plain int arithmetic would give a negative number.
template <typename T>
double bitwise(int32_t mode, double a, double b) {
    // The step through int64_t is needed because converting a negative double straight to an
    // unsigned type is undefined in C++.
    const T x = static_cast<T>(static_cast<int64_t>(a));
    const T y = static_cast<T>(static_cast<int64_t>(b));
    switch (mode) {
        case 20: return static_cast<T>(x & y);
        case 21: return static_cast<T>(x | y);
        default: return static_cast<T>(x ^ y);
    }
}

// Combines one pair of elements. Comparisons and logical modes give 0 or 1. The type matters only
// for division and the bitwise modes. Mean shares the addition here; its division happens once, in
// reference, after all operands are folded.
double referenceElement(int32_t mode, int32_t type, double a, double b) {
    switch (mode) {
        case 0: return a * b;
        case 1: case 19: return a + b;
        case 2: return std::max(a, b);
        case 3:
            // Any type other than float32 divides as an integer: the quotient is cut toward zero,
            // so -7 / 2 gives -3, and a zero divisor gives 0.
            if (type != 1) return b == 0 ? 0 : std::trunc(a / b);
            // Dividing in float reproduces the layer's rounding. A double quotient of 1 / 3 would
            // differ from the float one and fail the comparison, which has zero tolerance.
            return static_cast<float>(a) / static_cast<float>(b);
        case 4: return a - b;
        case 5: return std::min(a, b);
        case 6: return a == b;
        case 7: return a < b;
        case 8: return a > b;
        case 9: return truth(a) && truth(b);
        case 10: return truth(a) || truth(b);
        case 11: return truth(a) != truth(b);
        case 12: return std::pow(a, b);
        case 13: {
            if (b == 0) return 0;
            const double r = std::fmod(a, b);
            // The remainder takes the divisor's sign. For -7 and 3, fmod gives -1, the signs
            // differ, and adding 3 gives 2. For 7 and -3 it gives 1, then -2. A remainder of 0 is
            // left alone, otherwise 6 and -3 would yield -3.
            return r != 0 && ((r < 0) != (b < 0)) ? r + b : r;
        }
        // There is no guard for a zero divisor, which would give NaN here. valuesFor replaces zero
        // divisors for this mode, and the zero case is tested against literal values instead.
        case 14: return std::fmod(a, b);
        // The mask keeps the low 8 bits, so this reference holds for uint8 operands only, which is
        // what typeFor selects. For 200 shifted by 1, 400 & 0xFF gives 144. Counts of 8 or more
        // leave nothing.
        case 15: return b >= 8 ? 0 : static_cast<double>((static_cast<uint32_t>(a) << static_cast<int>(b)) & 0xFFu);
        // Shifting a 64-bit value by 64 or more is undefined in C++, hence the explicit 0.
        case 16: return b >= 64 ? 0 : static_cast<double>(static_cast<uint64_t>(a) >> static_cast<int>(b));
        case 17: return a >= b;
        case 18: return a <= b;
        // Modes 20 to 22 arrive here, and the operand type picks the width; a type not listed is
        // treated as int64.
        default:
            switch (type) {
                case 2: return bitwise<uint8_t>(mode, a, b);
                case 3: return bitwise<int8_t>(mode, a, b);
                case 6: return bitwise<int32_t>(mode, a, b);
                default: return bitwise<int64_t>(mode, a, b);
            }
    }
}

// Offset in `in` (right-aligned, size-1 axes broadcast) of the element at `flat` in
// `out`. Peels the coordinates off from the last axis, so it needs no index buffer:
// the reference calls it for every element and operand.
uint64_t operandOffset(const Shape& out, const Shape& in, uint64_t flat) {
    // The number of leading output axes the operand lacks. For an output of (2, 256, 129) and an
    // operand of (256, 1) it is 1. Element 652 then has coordinate 7 on the last axis, which is
    // broadcast and adds nothing, and 5 on the middle axis, so the offset is 5. The leading axis
    // is never visited.
    const size_t shift = out.rank() - in.rank();
    uint64_t off = 0;
    uint64_t stride = 1;
    // The comparison happens before the decrement, so the unsigned k is valid inside the body. A
    // scalar operand has shift equal to the output rank, skips the loop and returns offset 0.
    for (size_t k = out.rank(); k-- > shift;) {
        const uint32_t coordinate = static_cast<uint32_t>(flat % out.dims()[k]);
        flat /= out.dims()[k];
        const uint32_t extent = in.dims()[k - shift];
        if (extent != 1) off += coordinate * stride;
        // The stride grows by the operand's own extent, not the output's, since it counts elements
        // inside the operand.
        stride *= extent;
    }
    return off;
}

// Folds the operands left to right (Mean divides by the count at the end).
std::vector<double> reference(int32_t mode, const std::vector<Operand>& operands) {
    std::vector<Shape> shapes;
    for (const Operand& o : operands) shapes.push_back(o.shape);
    // The output shape comes from all operands at once, so each one is indexed directly against
    // the final shape and no intermediate results are needed.
    const Shape out = Shape::broadcastAll(shapes);
    std::vector<double> result(count(out));
    for (uint64_t i = 0; i < result.size(); ++i) {
        // Folding starts from the first operand itself, so a single operand comes back unchanged,
        // and Mean divides it by 1.
        double acc = operands[0].values[operandOffset(out, operands[0].shape, i)];
        for (size_t k = 1; k < operands.size(); ++k) {
            const double v = operands[k].values[operandOffset(out, operands[k].shape, i)];
            // The first operand's type stands for all of them, in line with the ONNX check that
            // later inputs match input 0.
            acc = referenceElement(mode, operands[0].datatype, acc, v);
        }
        if (mode == 19) acc /= static_cast<double>(operands.size());
        result[i] = acc;
    }
    return result;
}

// A relative value of 0 demands exact equality. The function returns void because the ASSERT
// macros need that; the first mismatch ends the comparison, which avoids thousands of messages for
// the large shapes.
void expectNear(const Floats& got, const std::vector<double>& want, double relative) {
    ASSERT_EQ(got.size(), want.size());
    for (size_t i = 0; i < got.size(); ++i) {
        // NaN differs from everything, itself included, so it needs its own test before the
        // tolerance check.
        if (std::isnan(want[i])) {
            EXPECT_TRUE(std::isnan(got[i])) << "at " << i;
            continue;
        }
        // Below a magnitude of 1 the tolerance becomes absolute. With 1e-6, a wanted 0.01 may be
        // off by 1e-6 and a wanted 9 by 9e-6.
        const double tolerance = relative * std::max(1.0, std::fabs(want[i]));
        ASSERT_NEAR(got[i], want[i], tolerance) << "at " << i;
    }
}

// Values for a mode: small integers (non-zero where they divide), 0/1 for the logical
// modes, shift counts 0-9, positive bases for Pow.
Floats valuesFor(int32_t mode, bool second, uint64_t n, uint32_t seed) {
    // The seed comes from the caller, so the values repeat from run to run and a failure can be
    // reproduced.
    std::mt19937 rng(seed);
    std::uniform_int_distribution<int> small(-9, 9);
    std::uniform_int_distribution<int> bit(0, 1);
    std::uniform_int_distribution<int> count(0, 9);
    std::uniform_int_distribution<int> byte(0, 255);
    Floats values(n);
    for (float& v : values) {
        // This draw happens for every mode, even where a later line replaces x. Skipping it would
        // shift the random sequence and change the values of those modes.
        int x = small(rng);
        if (mode >= 9 && mode <= 11) x = bit(rng);
        // Zero divisors become 7, because a float division by zero would give infinity or NaN.
        // Division by zero has its own tests with chosen numbers.
        if ((mode == 3 || mode == 13 || mode == 14) && second && x == 0) x = 7;
        // Bases are 1 to 3 and exponents -2 to 2, since % keeps the sign of x. With no zero base,
        // the negative exponents stay finite.
        if (mode == 12) x = second ? x % 3 : 1 + count(rng) % 3;
        // Counts run up to 9 so that 8 and 9 go past the width of a uint8, where a left shift must
        // give 0.
        if ((mode == 15 || mode == 16)) x = second ? count(rng) : byte(rng);
        v = static_cast<float>(x);
        // The added half makes the dividends fractional, so fmod is not tested on whole numbers
        // alone. Halves are exact in float, which keeps the zero tolerance valid.
        if (mode == 14 && !second) v += 0.5f;
    }
    return values;
}

// Logical modes need bool. Mod gets int32 because on floats the layer turns it into fmod. Shifts
// get uint8 to fit the reference's mask, and the three bitwise modes are spread over int8, uint8
// and int32 to cover different widths.
int32_t typeFor(int32_t mode) {
    switch (mode) {
        case 9: case 10: case 11: return 9;
        case 13: return 6;
        case 15: case 16: return 2;
        case 20: return 3;
        case 21: return 2;
        case 22: return 6;
        default: return 1;
    }
}

TEST(EltwiseLayerCpu, EveryModeMatchesReference) {
    struct Shapes {
        const char* what;
        Shape a;
        Shape b;
    };
    // The small shapes are for inline work; the large ones have 2 * 256 * 129 = 66048 elements, to
    // be split among threads. Shapes (3, 1, 5) and (4, 1) broadcast each other to (3, 4, 5). The
    // last row repeats the strided case with the operands swapped, which matters for modes such as
    // Sub where order counts.
    const Shapes shapes[] = {
        {"same shape", Shape(4, 5), Shape(4, 5)},
        {"broadcast both", Shape(3, 1, 5), Shape(4, 1)},
        {"scalar second", Shape(2, 3), Shape::makeScalar()},
        {"split, flat", Shape(2, 256, 129), Shape(2, 256, 129)},
        {"split, strided", Shape(2, 256, 129), Shape(256, 1)},
        {"split, strided, first broadcast", Shape(256, 1), Shape(2, 256, 129)},
    };
    for (uint32_t threads : {1u, 4u}) {
        auto instance = std::make_shared<NodraInstance>(threads);
        for (int32_t mode = 0; mode <= 22; ++mode) {
            for (const Shapes& s : shapes) {
                SCOPED_TRACE(testing::Message() << "mode " << mode << ", " << s.what << ", "
                                                << threads << " threads");
                const int32_t type = typeFor(mode);
                // The two operands use different seeds; with a shared seed, equal shapes would
                // often hold equal values and hide errors in Sub or the comparisons.
                std::vector<Operand> operands = {
                    {s.a, type, valuesFor(mode, false, count(s.a), mode * 7 + 1)},
                    {s.b, type, valuesFor(mode, true, count(s.b), mode * 7 + 2)}};
                Net net(mode, operands, instance);
                // Only Pow is allowed a tolerance. All other modes must match exactly, float
                // division included.
                expectNear(net.run(), reference(mode == 13 ? 13 : mode, operands),
                           mode == 12 ? 1e-6 : 0.0);
            }
        }
    }
}

TEST(EltwiseLayerCpu, IntegerAndFloatDivision) {
    auto instance = std::make_shared<NodraInstance>(1);
    Net ints(3, {{Shape(3), 7, {7, -7, 7}}, {Shape(3), 7, {-2, 2, 0}}}, instance);
    // -3.5 is cut toward zero to -3 for both sign arrangements, and 7 / 0 gives 0.
    EXPECT_EQ(ints.run(), (Floats{-3, -3, 0}));
    Net floats(3, {{Shape(1), 1, {7}}, {Shape(1), 1, {-2}}}, instance);
    // The same mode keeps the fraction when the operands are float32.
    EXPECT_EQ(floats.run(), (Floats{-3.5f}));
}

TEST(EltwiseLayerCpu, ModOnFloatsIsFmod) {
    auto instance = std::make_shared<NodraInstance>(1);
    Net net(13, {{Shape(3), 1, {7.5f, -7.5f, 7.5f}}, {Shape(3), 1, {2, 2, -2}}}, instance);
    // The result has the dividend's sign: 7.5 and -2 give 1.5, where the integer rule would give
    // -0.5.
    EXPECT_EQ(net.run(), (Floats{1.5f, -1.5f, 1.5f}));
    // The layer has changed its own mode from 13 to 14 because the inputs are floats. The type
    // name does not show this, as both modes report "Mod".
    EXPECT_EQ(net.layer->getMode(), 14);
    EXPECT_EQ(net.layer->getTypeName(), "Mod");
    // Integer Mod keeps its mode and takes the divisor's sign; a zero divisor gives 0.
    Net ints(13, {{Shape(4), 6, {-7, 7, 6, 5}}, {Shape(4), 6, {3, -3, -3, 0}}}, instance);
    EXPECT_EQ(ints.run(), (Floats{2, -2, 0, 0}));
    EXPECT_EQ(ints.layer->getMode(), 13);
    // Fmod asked for on integers gives 0 for a zero divisor, not NaN.
    Net fmod(14, {{Shape(2), 6, {-7, 7}}, {Shape(2), 6, {3, 0}}}, instance);
    // For -7 and 3 the result is -1, the dividend's sign, where mode 13 gives 2 for the same pair.
    EXPECT_EQ(fmod.run(), (Floats{-1, 0}));
}

TEST(EltwiseLayerCpu, ShiftMaskFollowsType) {
    auto instance = std::make_shared<NodraInstance>(1);
    Net u8(15, {{Shape(3), 2, {200, 1, 1}}, {Shape(3), 2, {1, 8, 64}}}, instance);
    // 200 << 1 is 400, of which the low 8 bits are 144. Shifts by 8 and by 64 push every bit out
    // and must give 0.
    EXPECT_EQ(u8.run(), (Floats{144, 0, 0}));
    Net i32(15, {{Shape(2), 6, {1, 3}}, {Shape(2), 6, {1, 2}}}, instance);
    EXPECT_EQ(i32.run(), (Floats{0, 0}));
    Net right(16, {{Shape(2), 2, {200, 5}}, {Shape(2), 2, {3, 64}}}, instance);
    // 200 >> 3 is 25, and a count of 64, beyond the width of any integer type here, gives 0.
    EXPECT_EQ(right.run(), (Floats{25, 0}));
}

TEST(EltwiseLayerCpu, NaryFolding) {
    struct Case {
        const char* what;
        int32_t mode;
        int32_t format;
        std::vector<float> coefficients;
        std::vector<Operand> operands;
        Floats expected;
    };
    // In the sum of five, the operand of size 1 is added to both elements: 2 + 20 + 100 + 2000 + 5
    // = 2127. The product of (2, 1), (3) and a scalar grows to (2, 3). With coefficients, the
    // first element is 2 * 1 - 1 * 3 + 0.5 * 8 = 3 and the second 2 * 2 - 1 * 4 + 0.5 * 6 = 3.
    // Single operands must pass through unchanged.
    const Case cases[] = {
        {"ONNX Sum of five", 1, 1, {},
         {{Shape(2), 1, {1, 2}}, {Shape(2), 1, {10, 20}}, {Shape(1), 1, {100}},
          {Shape(2), 1, {1000, 2000}}, {Shape(2), 1, {5, 5}}},
         {1116, 2127}},
        {"ONNX Max of three", 2, 1, {},
         {{Shape(3), 1, {1, 5, 3}}, {Shape(3), 1, {4, 2, 3}}, {Shape(3), 1, {0, 0, 9}}}, {4, 5, 9}},
        {"ONNX Min of three", 5, 1, {},
         {{Shape(3), 1, {1, 5, 3}}, {Shape(3), 1, {4, 2, 3}}, {Shape(3), 1, {0, 9, 9}}}, {0, 2, 3}},
        {"Mul of three, broadcast", 0, 1, {},
         {{Shape(2, 1), 1, {1, 2}}, {Shape(3), 1, {1, 2, 3}}, {Shape::makeScalar(), 1, {10}}},
         {10, 20, 30, 20, 40, 60}},
        {"Sum of one", 1, 1, {}, {{Shape(2), 1, {1, 2}}}, {1, 2}},
        {"Mean of one", 19, 1, {}, {{Shape(2), 1, {1, 2}}}, {1, 2}},
        {"Max of one", 2, 1, {}, {{Shape(2), 1, {1, 2}}}, {1, 2}},
        {"Mean of 1, 2, 3", 19, 1, {},
         {{Shape(1), 1, {1}}, {Shape(1), 1, {2}}, {Shape(1), 1, {3}}}, {2}},
        {"Caffe SUM of four", 1, 0, {},
         {{Shape(2), 1, {1, 2}}, {Shape(2), 1, {3, 4}}, {Shape(2), 1, {5, 6}}, {Shape(2), 1, {7, 8}}},
         {16, 20}},
        {"Caffe MAX of three", 2, 0, {},
         {{Shape(3), 1, {1, 5, 3}}, {Shape(3), 1, {4, 2, 3}}, {Shape(3), 1, {0, 0, 9}}}, {4, 5, 9}},
        {"Caffe SUM with coefficients", 1, 0, {2, -1, 0.5f},
         {{Shape(2), 1, {1, 2}}, {Shape(2), 1, {3, 4}}, {Shape(2), 1, {8, 6}}}, {3, 3}},
    };
    for (uint32_t threads : {1u, 3u}) {
        auto instance = std::make_shared<NodraInstance>(threads);
        for (const Case& c : cases) {
            SCOPED_TRACE(c.what);
            Net net(c.mode, c.operands, instance, c.format, c.coefficients);
            EXPECT_EQ(net.run(), c.expected);
        }
    }
}

// ---- blobs, types, shapes

TEST(EltwiseLayerChecks, Messages) {
    auto instance = std::make_shared<NodraInstance>(1);
    // Each row breaks one rule, and message is the full text expected for it.
    struct Case {
        const char* what;
        int32_t mode;
        int32_t format;
        std::vector<Operand> operands;
        size_t outputs;
        std::vector<float> coefficients;
        std::string message;
    };
    // These operands differ only in their datatype tag, so a failure in a type row cannot come
    // from shapes or values.
    const Operand f{Shape(2), 1, {0, 0}};
    const Operand i64{Shape(2), 7, {0, 0}};
    const Operand b{Shape(2), 9, {0, 0}};
    // ONNX Sum takes one input or more, Caffe needs at least two, and Div, Pow and Sub need
    // exactly two. Types are checked in two ways: input 0 against what the mode allows, and each
    // later input against input 0, which is why a mismatch is reported for input 1 or 2. The
    // number of coefficients must equal the number of inputs.
    const Case cases[] = {
        {"Sum of none", 1, 1, {}, 1, {}, "Expected 1 or more input blobs."},
        {"Caffe of one", 0, 0, {f}, 1, {}, "Expected 2 or more input blobs."},
        {"Div of three", 3, 1, {f, f, f}, 1, {}, "Expected 2 input blobs, but 3 blobs specified."},
        {"Pow of three", 12, 1, {f, f, f}, 1, {}, "Expected 2 input blobs, but 3 blobs specified."},
        {"Sub of one", 4, 1, {f}, 1, {}, "Expected 2 input blobs, but 1 blobs specified."},
        {"two outputs", 1, 1, {f, f}, 2, {}, "Expected 1 output blobs, but 2 blobs specified."},
        {"And of float", 9, 1, {f, f}, 1, {},
         "Unexpected input[0] datatype. Expected is bool but actual is float32 ."},
        {"Add float and int64", 1, 1, {f, i64}, 1, {},
         "Unexpected input[1] datatype. Expected is float32 but actual is int64 ."},
        {"Max third input differs", 2, 1, {f, f, b}, 1, {},
         "Unexpected input[2] datatype. Expected is float32 but actual is bool ."},
        {"BitwiseAnd of float", 20, 1, {f, f}, 1, {},
         "Unexpected input[0] datatype. Expected is integer but actual is float32 ."},
        {"BitShift of bool", 15, 1, {b, b}, 1, {},
         "Unexpected input[0] datatype. Expected is integer but actual is bool ."},
        {"Caffe coefficients for three of two", 1, 0, {f, f}, 1, {1, 2, 3},
         "Expected 2 coefficients, but 3 coefficients specified."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Constructing the temporary is enough, because the checks fire before any prediction.
        expectFailure([&] { Net(c.mode, c.operands, instance, c.format, c.coefficients, c.outputs); },
                      -10, c.message);
    }
    // Caffe layers are not checked for types; Max and Min of three are fine in ONNX.
    Net(1, {f, i64}, instance, 0);
    Net(2, {f, f, f}, instance);
    Net(5, {f, f, f}, instance);
    // Shapes that do not broadcast are refused at inference.
    try {
        // Sizes 2 and 4 on the first axis differ and neither is 1. The values can stay empty,
        // since construction ends before data is set.
        Net(1, {{Shape(2, 3), 1, {}}, {Shape(4, 3), 1, {}}}, instance);
        ADD_FAILURE() << "no exception";
    } catch (const NodraException& error) {
        // rfind with position 0 tests for a prefix, so the rest of the message is left open.
        EXPECT_EQ(error.message().rfind("Unacceptable broadcast size pair", 0), 0u) << error.message();
    }
}

TEST(EltwiseLayerChecks, OutputTypesShapesAndEmptyInputs) {
    auto instance = std::make_shared<NodraInstance>(1);
    // Comparisons produce bool, code 9, whatever the inputs are; here they are floats.
    for (int32_t mode : {6, 7, 8, 17, 18}) {
        Net net(mode, {{Shape(2), 1, {1, 2}}, {Shape(2), 1, {2, 2}}}, instance);
        EXPECT_EQ(net.layer->inferOutputDatatypes(), (std::vector<int32_t>{9})) << mode;
    }
    Net ints(1, {{Shape(2), 7, {1, 2}}, {Shape(2), 7, {3, 4}}}, instance);
    // Arithmetic modes pass the input type on to the output.
    EXPECT_EQ(ints.layer->inferOutputDatatypes(), (std::vector<int32_t>{7}));
    EXPECT_EQ(ints.run(), (Floats{4, 6}));

    // The output shape follows a changed input shape.
    Net net(1, {{Shape(2, 3), 1, Floats(6, 1)}, {Shape(3), 1, {1, 2, 3}}}, instance);
    EXPECT_EQ(net.run(), (Floats{2, 3, 4, 2, 3, 4}));
    EXPECT_EQ(net.graph->getOutputShape(0), Shape(2, 3));
    // The shape is changed first, then three values are supplied instead of six. The second input
    // is not set again and keeps 1, 2, 3, which gives 6, 7, 8.
    net.graph->setInputShape(0, Shape(1, 3));
    net.set(0, {5, 5, 5});
    EXPECT_EQ(net.run(), (Floats{6, 7, 8}));
    EXPECT_EQ(net.graph->getOutputShape(0), Shape(1, 3));

    // An empty input: the broadcast empty shape, nothing computed.
    Net empty(1, {{Shape(2, 0, 3), 1, {}}, {Shape(1, 3), 1, {1, 2, 3}}}, instance);
    // predict is called directly instead of run, because run would read floats from an output that
    // has no CPU data.
    empty.graph->predict();
    EXPECT_EQ(empty.b.blob("out")->getShape(), Shape(std::vector<int32_t>{2, 0, 3}));
    // Shapes (2, 0, 3) and (1, 3) broadcast to zero elements, so the output gets its shape but no
    // CPU buffer.
    EXPECT_FALSE(empty.b.blob("out")->hasCpuData());
}

// ---- accelerator

// x0, x1 pass a DnnAddLayer each (adding 0 on the device), then the Eltwise layer.
struct DeviceNet {
    // The leading add layers leave their results on the device. Without them, all inputs of the
    // Eltwise layer would be CPU memory and it would fall back, as the first FallbackMessages case
    // shows.
    DeviceNet(int32_t mode, const std::vector<Operand>& operands,
              std::shared_ptr<FakeAcceleratorModule> fake, bool fp16 = false)
        : module(std::move(fake)) {
        module->setFp16(fp16);
        // The builder is created in the body and not in the initialiser list, so that the fp16
        // option is already set when the instance is made from the module.
        b = std::make_unique<TestGraphBuilder>(makeInstanceWithAccelerator(module));
        std::vector<std::string> names;
        for (size_t i = 0; i < operands.size(); ++i) {
            const std::string x = "x" + std::to_string(i);
            b->input(x, operands[i].shape)->setDatatype(operands[i].datatype);
            names.push_back("d" + std::to_string(i));
            // Adding 0 keeps the values, so results can be compared directly with the operands.
            b->add(names.back(), std::make_shared<DnnAddLayer>(0.0f), {x}, {names.back()});
            // The intermediate blob is given the operand's type by hand, because the Eltwise layer
            // infers its output type from this blob and not from the graph input.
            b->blob(names.back())->setDatatype(operands[i].datatype);
        }
        layer = b->add("e", std::make_shared<EltwiseLayer>(mode), names, {"out"});
        b->blob("out")->setDatatype(layer->inferOutputDatatypes()[0]);
        b->output("out");
        graph = b->build();
        for (size_t i = 0; i < operands.size(); ++i) {
            graph->setInputBlobData(static_cast<uint32_t>(i), operands[i].values.data(),
                                    operands[i].values.size() * sizeof(float));
        }
    }
    void set(size_t i, const Floats& values) {
        graph->setInputBlobData(static_cast<uint32_t>(i), values.data(),
                                values.size() * sizeof(float));
    }
    Floats run() {
        graph->predict();
        return readFloats(*b->blob("out"));
    }

    // Declared first and so destroyed last: the graph, layer and builder are gone before this
    // reference to the module is released.
    std::shared_ptr<FakeAcceleratorModule> module;
    std::unique_ptr<TestGraphBuilder> b;
    std::shared_ptr<EltwiseLayer> layer;
    std::unique_ptr<Graph> graph;
};

TEST(EltwiseLayerDnn, RunsAndReusesItsHandle) {
    auto module = FakeAcceleratorModule::create();
    DeviceNet net(4, {{Shape(2, 3), 1, {1, 2, 3, 4, 5, 6}}, {Shape(3), 1, {1, 1, 1}}}, module);
    EXPECT_EQ(net.run(), (Floats{0, 1, 2, 3, 4, 5}));
    EXPECT_TRUE(net.layer->isDnnEnabled());
    EXPECT_EQ(net.layer->getDisplayType(), "Sub_DNN");
    EXPECT_EQ(module->calls(FakeOp::createEltwiseHandle), 1);
    EXPECT_EQ(module->calls(FakeOp::runEltwise), 1);
    ASSERT_FALSE(module->eltwiseQueries().empty());
    const auto& query = module->eltwiseQueries().back();
    EXPECT_EQ(query.operation, 4);
    EXPECT_EQ(query.inputs.size(), 2u);
    // x is the last axis and y the one before it, so (2, 3) arrives as x = 3 and y = 2.
    EXPECT_EQ(query.output.dims.x, 3);
    EXPECT_EQ(query.output.dims.y, 2);
    EXPECT_EQ(module->handleOperation(net.layer->getDnnHandle()), 4);

    // Same memories: the handle stays.
    const auto handle = net.layer->getDnnHandle();
    net.set(0, {1, 2, 3, 4, 5, 6});
    net.set(1, {1, 1, 1});
    EXPECT_EQ(net.run(), (Floats{0, 1, 2, 3, 4, 5}));
    // The handle obtained above only observes. It expires once its owner lets go, which tells a
    // reused handle from a replaced one.
    EXPECT_FALSE(handle.expired());
    // The second prediction adds a run but no creation, so the cost of creating a handle is paid
    // once as long as the memories stay the same.
    EXPECT_EQ(module->calls(FakeOp::createEltwiseHandle), 1);
    EXPECT_EQ(module->calls(FakeOp::runEltwise), 2);

    // New shapes, new memories: the module refuses the update and a new handle is made.
    net.graph->setInputShape(0, Shape(4, 3));
    // Row n holds the value n, so subtracting 1 gives rows of 0, 1, 2 and 3, and a misplaced row
    // would be visible.
    const Floats more = {1, 1, 1, 2, 2, 2, 3, 3, 3, 4, 4, 4};
    net.set(0, more);
    net.set(1, {1, 1, 1});
    EXPECT_EQ(net.run(), (Floats{0, 0, 0, 1, 1, 1, 2, 2, 2, 3, 3, 3}));
    EXPECT_EQ(module->calls(FakeOp::createEltwiseHandle), 2);
    // The old handle must be released, not merely left behind; otherwise each change of shape
    // would add another one.
    EXPECT_TRUE(handle.expired());
    EXPECT_EQ(module->handleOperation(net.layer->getDnnHandle()), 4);
}

TEST(EltwiseLayerDnn, CodesSentToTheModule) {
    // These are the twelve modes that have an accelerator code. Each gets a fresh module, so its
    // call counts start from zero.
    for (int32_t mode : {0, 1, 2, 3, 4, 5, 12, 6, 7, 8, 17, 18}) {
        auto module = FakeAcceleratorModule::create();
        DeviceNet net(mode, {{Shape(2), 1, {1, 2}}, {Shape(2), 1, {2, 2}}}, module);
        net.run();
        ASSERT_FALSE(module->eltwiseQueries().empty()) << mode;
        EXPECT_EQ(module->eltwiseQueries().back().operation,
                  nodra::core::toAcceleratorEltwiseOp(mode));
        // One device run proves that the layer did not fall back, which the values alone could not
        // show.
        EXPECT_EQ(module->calls(FakeOp::runEltwise), 1) << mode;
    }
}

TEST(EltwiseLayerDnn, ModesAndShapesTheModuleNeverSees) {
    struct Case {
        const char* what;
        int32_t mode;
        std::vector<Operand> operands;
        bool fp16;
        // Whether the layer should query the module at all. When false, the layer has to rule the
        // case out by itself.
        bool asked;
    };
    // 1 and 0 are valid as bool, integer and float alike, so one list serves all rows.
    const Floats two = {1, 0};
    // Some modes have no accelerator code. Div has one, but is withheld for integers. Integer Add
    // is withheld only when the device runs in fp16, while float Add still goes there. In the
    // five-axis rows the leading two axes multiply to an outer count: 6 against 1 is accepted, 6
    // against 2 is not, although both pairs broadcast on the CPU.
    const Case cases[] = {
        {"And", 9, {{Shape(2), 9, two}, {Shape(2), 9, two}}, false, false},
        {"Mean", 19, {{Shape(2), 1, two}, {Shape(2), 1, two}}, false, false},
        {"BitwiseAnd", 20, {{Shape(2), 6, two}, {Shape(2), 6, two}}, false, false},
        {"Mod", 13, {{Shape(2), 6, two}, {Shape(2), 6, {3, 3}}}, false, false},
        {"BitShift", 15, {{Shape(2), 2, two}, {Shape(2), 2, two}}, false, false},
        {"integer Div", 3, {{Shape(2), 6, two}, {Shape(2), 6, {3, 3}}}, false, false},
        {"int32 Add on fp16", 1, {{Shape(2), 6, two}, {Shape(2), 6, two}}, true, false},
        {"int64 Add on fp16", 1, {{Shape(2), 7, two}, {Shape(2), 7, two}}, true, false},
        {"int32 Add on fp32", 1, {{Shape(2), 6, two}, {Shape(2), 6, two}}, false, true},
        {"float Add on fp16", 1, {{Shape(2), 1, two}, {Shape(2), 1, two}}, true, true},
        {"outer counts 6 and 1", 1,
         {{dims({2, 3, 4, 5, 6}), 1, Floats(720, 1)}, {dims({1, 1, 4, 5, 6}), 1, Floats(120, 1)}},
         false, true},
        {"outer counts 6 and 2", 1,
         {{dims({2, 3, 4, 5, 6}), 1, Floats(720, 1)}, {dims({2, 1, 4, 5, 6}), 1, Floats(240, 1)}},
         false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto module = FakeAcceleratorModule::create();
        DeviceNet net(c.mode, c.operands, module, c.fp16);
        const Floats values = net.run();
        // The query list, the number of handles created and the layer's own flag must all agree on
        // which side did the work.
        EXPECT_EQ(module->eltwiseQueries().empty(), !c.asked);
        EXPECT_EQ(module->calls(FakeOp::createEltwiseHandle), c.asked ? 1 : 0);
        EXPECT_EQ(net.layer->isDnnEnabled(), c.asked);
        if (!c.asked) {
            // The text is the same as when the module itself refuses, so the log alone does not
            // reveal whether the module was asked.
            EXPECT_EQ(net.layer->getLogText(),
                      "cpu fallback:current dnn module is not supported this layer.");
        }
        // Same values whichever side computed them.
        expectNear(values, reference(c.mode == 13 ? 13 : c.mode, c.operands), 0.0);
    }
}

TEST(EltwiseLayerDnn, FallbackMessages) {
    const std::vector<Operand> operands = {{Shape(2), 1, {1, 2}}, {Shape(2), 1, {3, 4}}};
    {
        // Inputs straight from the host: no input holds device data.
        auto module = FakeAcceleratorModule::create();
        // Net is used here rather than DeviceNet, as it has no add layers and its inputs stay in
        // host memory.
        Net net(1, operands, makeInstanceWithAccelerator(module));
        EXPECT_EQ(net.run(), (Floats{4, 6}));
        EXPECT_EQ(net.layer->getLogText(),
                  "cpu fallback:Force execution on cpu due to all input blob is cpu memory. DNN "
                  "Layer:Eltwise");
        EXPECT_FALSE(net.layer->isDnnEnabled());
        // The fallback is decided before any handle is requested.
        EXPECT_EQ(module->calls(FakeOp::createEltwiseHandle), 0);
    }
    {
        auto module = FakeAcceleratorModule::create();
        // The option is changed before the net is built, so the module already answers no on the
        // first query.
        module->options().eltwiseSupported = false;
        DeviceNet net(1, operands, module);
        EXPECT_EQ(net.run(), (Floats{4, 6}));
        EXPECT_EQ(net.layer->getLogText(),
                  "cpu fallback:current dnn module is not supported this layer.");
    }
    {
        // A module that declines at creation: the layer computes on the CPU.
        auto module = FakeAcceleratorModule::create();
        module->options().declineHandles = true;
        DeviceNet net(1, operands, module);
        EXPECT_EQ(net.run(), (Floats{4, 6}));
        // This text differs from the unsupported case: it names the missing handle as the reason,
        // so the two kinds of refusal can be told apart in a log.
        EXPECT_EQ(net.layer->getLogText(),
                  "cpu fallback:Force execution on cpu due to no operator handle. DNN "
                  "Layer:Eltwise");
        EXPECT_FALSE(net.layer->isDnnEnabled());
    }
}

}  // namespace
}  // namespace eltwise_layer_test
