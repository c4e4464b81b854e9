// nodra:isa-test
// ConvertValueLayer on the CPU and with an accelerator module: every mode against a
// double-precision reference on one and several threads, the blob checks with their
// messages, output types, sharing instead of copying, empty inputs and sequences,
// and which modes the module is offered.
#include "core/graph/layer/convert_value_layer.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <limits>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "runtime/nodra_instance.h"
#include "core/graph/blob.h"
#include "support/fake_accelerator_module.h"
#include "util/datatype.h"
#include "util/exceptions.h"

namespace convert_value_layer_test {
namespace {

using nodra::NodraInstance;
using nodra::core::Blob;
using nodra::core::ConvertValueLayer;
using nodra::core::Shape;
using nodra::test::FakeAcceleratorModule;
using nodra::test::FakeOp;
using nodra::test::makeInstanceWithAccelerator;
using nodra::util::exceptions::NodraException;
namespace dt = nodra::util;

const float kInf = std::numeric_limits<float>::infinity();
// NaN compares unequal to everything, itself included, so results that may hold it are checked
// with std::isnan or by bit pattern, not with ==.
const float kNaN = std::numeric_limits<float>::quiet_NaN();

// Compares floats by representation. With == the values 0.0f and -0.0f are equal, while their bits
// are 0x00000000 and 0x80000000, and the tables below rely on telling them apart. memcpy reads the
// bits without breaking the aliasing rules.
uint32_t bitsOf(float x) {
    uint32_t b;
    std::memcpy(&b, &x, 4);
    return b;
}

// A blob of that type and shape holding the values (float carriers), finished.
std::shared_ptr<Blob> makeBlob(const std::string& name,
                               const std::shared_ptr<NodraInstance>& instance, int32_t type,
                               const Shape& shape, const std::vector<float>& values) {
    auto blob = std::make_shared<Blob>(name, instance);
    // Type and shape have to be set before the tensor is fetched, because getTensorForWrite is
    // given only the element type and has to take the size from the blob.
    blob->setDatatype(type);
    blob->setShape(shape);
    // An empty shape gets no tensor at all, so such a blob is finished without data ever being
    // written. Otherwise the copy below is bounded by the number of values alone, so a caller must
    // not pass more values than the shape has elements.
    if (!shape.isEmpty()) {
        float* data = blob->getTensorForWrite(dt::kDatatypeFloat32)->getMutableDataAs<float>();
        std::copy(values.begin(), values.end(), data);
    }
    blob->finishUpdate();
    return blob;
}

// Reads any result as float32, whatever type the blob declares, and copies it so that it outlives
// the tensor. Large integers are therefore seen rounded to the nearest float: uint32 4294967295
// comes back as 4294967296.0f, and expected values must be written in that rounded form.
std::vector<float> readValues(Blob& blob) {
    auto tensor = blob.getTensorForRead(dt::kDatatypeFloat32);
    const float* data = tensor->getDataAs<float>();
    return std::vector<float>(data, data + tensor->getShape().elementCount());
}

// One layer wired to its inputs and an output blob of the type it declares.
struct Rig {
    Rig(int32_t mode, int32_t target, std::shared_ptr<NodraInstance> inst,
        std::vector<std::shared_ptr<Blob>> inputs)
        : instance(std::move(inst)), layer(std::make_shared<ConvertValueLayer>(mode, target)) {
        // Works with the member, since the parameter inst has been moved from. The inputs must be
        // in place before the output type is asked for: Abs keeps the type of its input and
        // CastLike takes that of its second one.
        layer->setup("layer", 1, instance);
        layer->getInputs() = std::move(inputs);
        output = std::make_shared<Blob>("y", instance);
        output->setDatatype(layer->inferOutputDatatypes().front());
        layer->getOutputs() = {output};
    }
    // Uses EXPECT and not ASSERT because a gtest ASSERT can only return from a void function.
    // After a run that returns false the output is therefore still read. Tests whose run throws or
    // whose output is not a single tensor call layer->run() directly.
    std::vector<float> run() {
        EXPECT_TRUE(layer->run());
        return readValues(*output);
    }

    // Members are destroyed in reverse order, so the rig lets go of the instance last, after the
    // output and the layer that were set up with it.
    std::shared_ptr<NodraInstance> instance;
    std::shared_ptr<ConvertValueLayer> layer;
    std::shared_ptr<Blob> output;
};

// Builds a new instance, layer and blobs for each call, so no result depends on an earlier one and
// calls that differ only in threads can be compared directly.
std::vector<float> runMode(int32_t mode, int32_t target, int32_t type, const Shape& shape,
                           const std::vector<float>& values, uint32_t threads = 1) {
    auto instance = std::make_shared<NodraInstance>(threads);
    Rig rig(mode, target, instance, {makeBlob("x", instance, type, shape, values)});
    return rig.run();
}

// Passes only if the call throws a NodraException with status -10 and exactly this message. An
// exception of another type is not caught here and fails the test through gtest.
void expectLayerError(const std::function<void()>& call, const std::string& message) {
    try {
        call();
        ADD_FAILURE() << "no exception, expected: " << message;
    } catch (const NodraException& error) {
        EXPECT_EQ(error.status(), -10) << error.text();
        EXPECT_EQ(error.message(), message);
    }
}

// ---- values

struct ModeCase {
    const char* name;
    int32_t mode;
    // A plain function pointer, which the table can fill with lambdas only as long as they capture
    // nothing.
    double (*reference)(double);
    float lo, hi;
    // The limit for one element is relative * |reference| + absolute. Where both are 0 the result
    // has to be exact. The absolute part is needed where the reference can come close to 0, as for
    // Sin, since a relative limit shrinks to nothing there.
    double relative, absolute;  // allowed error
};

// The ranges keep each function inside its domain and away from its poles: Log starts at 0.001,
// Reciprocal at 0.5, Acosh at 1, Tan stops short of pi/2 and Atanh short of 1. Modes whose result
// is a bool, a shared input or a bit pattern are not listed here and have tests of their own
// below.
const ModeCase kModeCases[] = {
    {"Round", 1, [](double x) { return std::nearbyint(x); }, -1000.0f, 1000.0f, 0, 0},
    {"Floor", 2, [](double x) { return std::floor(x); }, -1000.0f, 1000.0f, 0, 0},
    {"Ceil", 3, [](double x) { return std::ceil(x); }, -1000.0f, 1000.0f, 0, 0},
    {"Exp", 5, [](double x) { return std::exp(x); }, -20.0f, 20.0f, 1e-5, 0},
    {"Log", 6, [](double x) { return std::log(x); }, 0.001f, 100.0f, 1.2e-7, 1e-9},
    {"Sqrt", 7, [](double x) { return std::sqrt(x); }, 0.0f, 100.0f, 1e-6, 0},
    {"Reciprocal", 8, [](double x) { return 1.0 / x; }, 0.5f, 100.0f, 1.2e-7, 0},
    {"Abs", 9, [](double x) { return std::fabs(x); }, -100.0f, 100.0f, 0, 0},
    {"Neg", 10, [](double x) { return -x; }, -100.0f, 100.0f, 0, 0},
    {"Sign", 11, [](double x) { return x > 0 ? 1.0 : (x < 0 ? -1.0 : 0.0); }, -2.0f, 2.0f, 0, 0},
    {"Cos", 12, [](double x) { return std::cos(x); }, -10.0f, 10.0f, 0, 1.1e-4},
    {"Sin", 13, [](double x) { return std::sin(x); }, -10.0f, 10.0f, 0, 1.1e-4},
    {"Tan", 14, [](double x) { return std::tan(x); }, -1.5f, 1.5f, 4e-7, 1e-7},
    {"Cosh", 15, [](double x) { return std::cosh(x); }, -10.0f, 10.0f, 4e-7, 0},
    {"Sinh", 16, [](double x) { return std::sinh(x); }, -10.0f, 10.0f, 4e-7, 1e-7},
    {"Acos", 17, [](double x) { return std::acos(x); }, -1.0f, 1.0f, 4e-7, 1e-7},
    {"Asin", 18, [](double x) { return std::asin(x); }, -1.0f, 1.0f, 4e-7, 1e-7},
    {"Atan", 19, [](double x) { return std::atan(x); }, -50.0f, 50.0f, 4e-7, 1e-7},
    {"Acosh", 20, [](double x) { return std::acosh(x); }, 1.0f, 100.0f, 4e-7, 1e-7},
    {"Asinh", 21, [](double x) { return std::asinh(x); }, -100.0f, 100.0f, 4e-7, 1e-7},
    {"Atanh", 22, [](double x) { return std::atanh(x); }, -0.99f, 0.99f, 4e-7, 1e-7},
    {"Cast int16", 26, [](double x) {
         // Wraps the truncated value modulo 2^16. For x = 40000.7, t is 40000, m and u are 40000,
         // and since that is at least 32768 the result is -25536. For x = -100000, m is -34464
         // because fmod keeps the sign of its first argument, so 65536 is added and the result is
         // 31072.
         const double t = std::trunc(x);
         const double m = std::fmod(t, 65536.0);
         const double u = m < 0 ? m + 65536.0 : m;
         return u >= 32768.0 ? u - 65536.0 : u;
     }, -1e5f, 1e5f, 0, 0},
};

TEST(ConvertValueLayer, EveryModeMatchesTheReferenceOnOneAndManyThreads) {
    // The fixed seed repeats the same inputs on every run of a build, so a failure can be
    // reproduced.
    std::mt19937 random(11);
    for (const ModeCase& c : kModeCases) {
        std::uniform_real_distribution<float> value(c.lo, c.hi);
        // Below and above the parallel threshold; the shapes differ in rank.
        for (const Shape& shape : {Shape(7, 13), Shape(2, 3, 20000)}) {
            std::vector<float> in(shape.elementCount());
            for (float& v : in) v = value(random);
            // Random draws practically never land on a halfway value, so three are planted.
            // Rounding to even gives 2, -2 and 0, whereas rounding away from zero would give 3, -3
            // and 1.
            if (c.mode == 1 && in.size() > 4) {
                in[0] = 2.5f;
                in[1] = -2.5f;
                in[2] = 0.5f;
            }
            const int32_t target = c.mode == 26 ? dt::kDatatypeInt16 : 0;
            // Filled by the pass with one thread and read by the pass with four, so 1 has to stay
            // first in the list of thread counts.
            std::vector<float> single;
            for (uint32_t threads : {1u, 4u}) {
                SCOPED_TRACE(testing::Message() << c.name << " " << shape << " on " << threads);
                const std::vector<float> out =
                    runMode(c.mode, target, dt::kDatatypeFloat32, shape, in, threads);
                ASSERT_EQ(out.size(), in.size());
                for (size_t i = 0; i < in.size(); ++i) {
                    // The input is already a float and is only widened here, so the difference
                    // measures the layer's own error and not a rounding of x.
                    const double want = c.reference(in[i]);
                    const double bound = c.relative * std::fabs(want) + c.absolute;
                    // A NaN result fails too, because the comparison is then false. ASSERT stops
                    // at the first bad element, which matters with 120000 of them.
                    ASSERT_LE(std::fabs(out[i] - want), bound) << "x = " << in[i];
                }
                // Bit-identical whatever the thread count.
                if (threads == 1) {
                    single = out;
                } else {
                    for (size_t i = 0; i < out.size(); ++i) {
                        // Elements are compared by bits, so a zero that changes its sign with the
                        // thread count is a failure.
                        ASSERT_EQ(bitsOf(out[i]), bitsOf(single[i]));
                    }
                }
            }
        }
    }
}

TEST(ConvertValueLayer, ElementTablesAreExact) {
    struct Case {
        const char* what;
        // The types are given as their numeric codes; the labels of the cast rows show which is
        // which, for example 2 for uint8, 6 for int32 and 9 for bool. A target of 0 is used for
        // the modes that do not cast.
        int32_t mode, target, type;
        std::vector<float> in, expected;
    };
    // Float to uint8: 300.7 truncates to 300 and wraps to 300 - 256 = 44, -1.5 gives -1 and then
    // 255, and NaN becomes -2^31, whose low eight bits are 0. The source type matters: 3e9 as
    // float32 is outside int32 and gives -2147483648, while 3e9 as uint32 wraps to 3000000000 -
    // 4294967296 = -1294967296. The BitwiseNot rows also show the inputs being converted to the
    // integer type first: 200 is stored in int8 as -56, whose complement is 55.
    const std::vector<Case> cases = {
        {"Round halves to even", 1, 0, 1, {2.5f, -2.5f, 3.5f, -0.5f, 1.5f}, {2, -2, 4, -0.0f, 2}},
        {"Sign of zeros and NaN", 11, 0, 1, {-0.0f, kNaN, -3.0f, 0.0f}, {0, 0, -1, 0}},
        {"Reciprocal of -0", 8, 0, 1, {-0.0f}, {-kInf}},
        {"Neg of 0", 10, 0, 1, {0.0f}, {-0.0f}},
        {"Abs of -0", 9, 0, 1, {-0.0f}, {0.0f}},
        {"Not", 23, 0, 9, {-0.0f, 1.0f, 0.0f}, {1, 0, 1}},
        {"IsInf both signs", 24, 0, 1, {1.0f, kInf, -kInf, kNaN}, {0, 1, 1, 0}},
        {"IsNaN", 25, 0, 1, {kInf, kNaN, 0.0f}, {0, 1, 0}},
        {"Log of 1 is 0", 6, 0, 1, {1.0f, 0.0f, -1.0f}, {0.0f, -kInf, kNaN}},
        {"Cast to uint8 wraps", 26, 2, 1, {300.7f, -1.5f, kNaN}, {44, 255, 0}},
        {"Cast to int8", 26, 3, 1, {200.0f}, {-56}},
        {"Cast to int16", 26, 5, 1, {40000.0f}, {-25536}},
        {"Cast to uint16", 26, 4, 1, {-1.0f}, {65535}},
        {"Cast to int32", 26, 6, 1, {kNaN, 3e9f}, {-2147483648.0f, -2147483648.0f}},
        {"Cast to uint32", 26, 12, 1, {5e9f, -1.0f, kNaN}, {705032704.0f, 4294967296.0f, 0}},
        {"Cast to int64", 26, 7, 1, {kNaN, -7.9f}, {-9223372036854775808.0f, -7}},
        {"Cast to uint64", 26, 13, 1, {-1.0f, kNaN, 2e19f},
         {18446744073709551616.0f, 9223372036854775808.0f, 9223372036854775808.0f}},
        {"Cast to bool", 26, 9, 1, {kNaN, -0.0f, 0.5f}, {1, 0, 1}},
        {"Cast float16 to int32", 26, 6, 10, {-2.5f, 7.0f}, {-2, 7}},
        // Integer tensors run in their own type: int64 5e9 wraps to int32.
        {"Cast int64 to int32", 26, 6, 7, {5e9f, -1.0f}, {705032704.0f, -1}},
        {"Cast uint32 to int32", 26, 6, 12, {3e9f}, {-1294967296.0f}},
        {"Cast int32 to bool", 26, 9, 6, {0.0f, -5.0f}, {0, 1}},
        {"Cast bool to int8", 26, 3, 9, {1.0f, 0.0f}, {1, 0}},
        {"Abs int32 above 2^24", 9, 0, 6, {-1073741824.0f, -2147483648.0f},
         {1073741824.0f, -2147483648.0f}},
        {"Neg int64 above 2^24", 10, 0, 7, {1099511627776.0f, 0.0f}, {-1099511627776.0f, 0.0f}},
        {"Neg uint8 wraps", 10, 0, 2, {5.0f}, {251}},
        {"Sign of int32", 11, 0, 6, {-7.0f, 0.0f, 9.0f}, {-1, 0, 1}},
        {"Cosh of int32", 15, 0, 6, {0.0f}, {1}},
        {"BitwiseNot int32", 28, 0, 6, {5.0f, kNaN}, {-6, 2147483648.0f}},
        {"BitwiseNot uint8", 28, 0, 2, {5.0f, 256.9f}, {250, 255}},
        {"BitwiseNot int8", 28, 0, 3, {200.0f}, {55}},
        {"BitwiseNot uint16", 28, 0, 4, {0.0f}, {65535}},
        {"BitwiseNot int16", 28, 0, 5, {-1.0f}, {0}},
        {"BitwiseNot int64", 28, 0, 7, {0.0f}, {-1}},
        {"BitwiseNot uint32", 28, 0, 12, {0.0f}, {4294967296.0f}},
        {"BitwiseNot uint64", 28, 0, 13, {0.0f}, {18446744073709551616.0f}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::vector<float> out =
            runMode(c.mode, c.target, c.type, Shape(static_cast<uint32_t>(c.in.size())), c.in);
        ASSERT_EQ(out.size(), c.expected.size());
        for (size_t i = 0; i < out.size(); ++i) {
            // Only being NaN is required, since the sign and payload of a computed NaN, such as
            // the logarithm of -1, may differ between implementations.
            if (std::isnan(c.expected[i])) {
                EXPECT_TRUE(std::isnan(out[i])) << i << ": " << out[i];
            } else {
                // The bit comparison gives the zero rows their meaning: rounding -0.5 must yield
                // -0.0f and the absolute value of -0.0f must yield 0.0f. Negating int64 0 must
                // read back as +0.0f, which a negation done in float would miss.
                EXPECT_EQ(bitsOf(out[i]), bitsOf(c.expected[i])) << i << ": " << out[i];
            }
        }
    }
}

// ---- every cast pair

// An integer type: its code, width (1 for bool) and signedness.
struct IntegerType {
    const char* name;
    int32_t code;
    int bits;
    bool isSigned;
};

const IntegerType kIntegerTypes[] = {
    {"uint8", dt::kDatatypeUint8, 8, false},    {"int8", dt::kDatatypeInt8, 8, true},
    {"uint16", dt::kDatatypeUint16, 16, false}, {"int16", dt::kDatatypeInt16, 16, true},
    {"int32", dt::kDatatypeInt32, 32, true},    {"int64", dt::kDatatypeInt64, 64, true},
    {"uint32", dt::kDatatypeUint32, 32, false}, {"uint64", dt::kDatatypeUint64, 64, false},
    {"bool", dt::kDatatypeBool, 1, false},
};

// The integer v (exact in a long double's 64-bit significand) as a value of type t:
// two's complement wrapping, bool is v != 0.
long double wrapToType(long double v, const IntegerType& t) {
    // Bool has to be handled before the modulus: wrapping at 2^1 would turn 2 into 0, though any
    // nonzero value must become 1.
    if (t.bits == 1) return v != 0 ? 1 : 0;
    // For v = 200 and int8 the modulus is 256, and 200 is at least 128, so the result is 200 - 256
    // = -56. For v = -1 and uint8, fmod returns -1 and adding 256 gives 255. A value already in
    // the type's range comes back unchanged, which the test below uses to pick its inputs.
    const long double modulus = std::ldexp(1.0L, t.bits);
    long double m = std::fmod(v, modulus);
    if (m < 0) m += modulus;
    if (t.isSigned && m >= modulus / 2) m -= modulus;
    return m;
}

// A floating-point value cast to t: truncation; the 8-, 16- and int32 targets wrap
// the 32-bit truncation, uint32 and int64 the 64-bit one, a value outside that
// range (or NaN) truncates to its minimum; uint64 is exact in [2^63, 2^64) and 2^63
// from 2^64 on; bool is x != 0.
long double castFloatReference(float x, const IntegerType& t) {
    // Tested on x before truncation, so 0.5 counts as true. NaN is also true, because it differs
    // from 0, and -0.0f is false.
    if (t.bits == 1) return x != 0.0f ? 1 : 0;
    const long double value = std::trunc(static_cast<long double>(x));
    // Only values from 2^63 up need this branch. NaN fails both comparisons and falls through with
    // negative and smaller values to the 64-bit path, where -1 wraps to 2^64 - 1 and NaN becomes
    // -2^63, which wraps to 2^63.
    if (t.code == dt::kDatatypeUint64) {
        if (value >= std::ldexp(1.0L, 64)) return std::ldexp(1.0L, 63);
        if (value >= std::ldexp(1.0L, 63)) return value;
    }
    // The intermediate width decides what a large value turns into. 5e9 does not fit 32 bits, so
    // for uint8 it becomes -2^31 and wraps to 0, but it fits 64 bits, so for uint32 it wraps to
    // 5000000000 - 4294967296 = 705032704.
    const int width = t.bits <= 16 || t.code == dt::kDatatypeInt32 ? 32 : 64;
    const long double limit = std::ldexp(1.0L, width - 1);
    // NaN needs its own test, as both comparisons are false for it. The upper bound is exclusive
    // because 2^31 itself no longer fits a signed 32-bit integer, while -2^31 does. Infinities are
    // caught by the two comparisons.
    const long double truncated =
        std::isnan(x) || value < -limit || value >= limit ? -limit : value;
    return wrapToType(truncated, t);
}

// Every source type (the integer types, bool and float32/float16/float64) cast to
// every integer and bool target, against the reference above: a floating-point
// source over magnitudes from 1 to past 2^64 with NaN and infinities, an integer
// source over integers of its own range.
TEST(ConvertValueLayer, EveryCastPairMatchesTheReference) {
    std::mt19937 random(5);
    // Drawing the exponent evenly spreads the values over all magnitudes. Drawing the values
    // themselves evenly up to 2^66 would leave hardly any that fit the narrow types.
    std::uniform_real_distribution<float> exponent(0.0f, 66.0f);
    std::uniform_real_distribution<float> unit(-1.0f, 1.0f);
    const uint32_t count = 300;
    struct Source {
        const char* name;
        int32_t code;
        const IntegerType* integer;  // nullptr: floating point
    };
    std::vector<Source> sources = {{"float32", dt::kDatatypeFloat32, nullptr},
                                   {"float16", dt::kDatatypeFloat16, nullptr},
                                   {"float64", dt::kDatatypeFloat64, nullptr}};
    // The address of t is kept, so the loop has to bind by reference to the static table. A copy
    // of each entry would leave dangling pointers in sources.
    for (const IntegerType& t : kIntegerTypes) sources.push_back({t.name, t.code, &t});
    for (const Source& source : sources) {
        std::vector<float> in;
        // Draws until enough values are accepted, because for a narrow source type most of them
        // are rejected below.
        while (in.size() < count) {
            const float sign = unit(random) < 0 ? -1.0f : 1.0f;
            const float magnitude = std::trunc(std::exp2(exponent(random)) * (1.0f + unit(random)));
            // Floating-point sources get a fraction added so that truncation is exercised. From
            // 2^24 on, a float has no room for it and the sum is a whole number again.
            const float x =
                source.integer == nullptr ? sign * magnitude + unit(random) : sign * magnitude;
            // Keeps x only if it is in the source type's range, that is, if wrapping leaves it
            // unchanged. For uint8, 300 would become 44 and -5 would become 251, so both are
            // dropped, and for bool only 0 and 1 remain.
            if (source.integer != nullptr && wrapToType(x, *source.integer) != x) continue;
            in.push_back(x);
        }
        // The special values replace drawn ones after the loop, so the number of inputs stays at
        // count.
        if (source.integer == nullptr) {
            in[0] = kNaN;
            in[1] = kInf;
            in[2] = -kInf;
            in[3] = -0.0f;
        }
        for (const IntegerType& target : kIntegerTypes) {
            SCOPED_TRACE(testing::Message() << source.name << " to " << target.name);
            const std::vector<float> out = runMode(26, target.code, source.code, Shape(count), in);
            ASSERT_EQ(out.size(), in.size());
            for (size_t i = 0; i < in.size(); ++i) {
                // An integer source wraps straight from its own value, without the detour through
                // a 32- or 64-bit truncation that a floating-point source takes. The reference
                // uses in[i] as it is for float16 as well, so the test expects makeBlob's values
                // to reach the layer without being rounded to half precision.
                const long double want = source.integer == nullptr
                                             ? castFloatReference(in[i], target)
                                             : wrapToType(in[i], target);
                // The reference is narrowed to float because readValues returns floats: for
                // uint64, 2^64 - 1 has to compare as 2^64. Plain equality is right here, since
                // truncating -0.5 leaves the reference at -0.0 while an integer result reads as 0.
                ASSERT_EQ(out[i], static_cast<float>(want)) << "x = " << in[i];
            }
        }
    }
}

TEST(ConvertValueLayer, IsInfDetectsTheChosenSigns) {
    const std::vector<float> in = {1.0f, kInf, -kInf, kNaN};
    struct Case {
        // A bit mask of the signs to report. With 0 nothing is reported, and NaN is never an
        // infinity under any mask.
        uint32_t infinities;
        std::vector<float> expected;
    };
    const std::vector<Case> cases = {
        {ConvertValueLayer::kDetectPositive | ConvertValueLayer::kDetectNegative, {0, 1, 1, 0}},
        {ConvertValueLayer::kDetectPositive, {0, 1, 0, 0}},
        {ConvertValueLayer::kDetectNegative, {0, 0, 1, 0}},
        {0, {0, 0, 0, 0}},
    };
    for (const Case& c : cases) {
        auto instance = std::make_shared<NodraInstance>(1);
        auto x = makeBlob("x", instance, 1, Shape(4), in);
        Rig rig(24, 0, instance, {x});
        // The rig's constructor builds the layer without the third argument, so the layer is
        // replaced and wired again in the same order. The output blob can be kept, because the
        // mode and with it the declared bool type are unchanged.
        rig.layer = std::make_shared<ConvertValueLayer>(24, 0, c.infinities);
        rig.layer->setup("layer", 1, instance);
        rig.layer->getInputs() = {x};
        rig.layer->getOutputs() = {rig.output};
        EXPECT_EQ(rig.run(), c.expected) << c.infinities;
    }
}

TEST(ConvertValueLayer, ScalarInputGivesAScalar) {
    auto instance = std::make_shared<NodraInstance>(1);
    Rig rig(14, 0, instance, {makeBlob("x", instance, 1, Shape::makeScalar(), {0.5f})});
    // Demands exactly the value of the float overload of std::tan, which is stricter than the
    // tolerance in the mode table.
    EXPECT_EQ(rig.run(), std::vector<float>{std::tan(0.5f)});
    // The shape has to stay a true scalar and not become a one-element vector, which the values
    // alone would not show.
    EXPECT_TRUE(rig.output->getShape().isScalar());
}

// ---- types and sharing

TEST(ConvertValueLayer, OutputTypes) {
    auto instance = std::make_shared<NodraInstance>(1);
    auto f32 = makeBlob("f", instance, dt::kDatatypeFloat32, Shape(2), {1, 2});
    auto i32 = makeBlob("i", instance, dt::kDatatypeInt32, Shape(2), {1, 2});
    auto i8 = makeBlob("b", instance, dt::kDatatypeInt8, Shape(1), {1});
    // These rigs are only constructed and never run, so the types must be known from the mode, the
    // target and the inputs. The tests for infinity and NaN declare bool, a cast its target, and
    // Abs and Identity the type of their input.
    EXPECT_EQ(Rig(24, 0, instance, {f32}).layer->inferOutputDatatypes(), std::vector<int32_t>{9});
    EXPECT_EQ(Rig(25, 0, instance, {f32}).layer->inferOutputDatatypes(), std::vector<int32_t>{9});
    EXPECT_EQ(Rig(26, 7, instance, {f32}).layer->inferOutputDatatypes(), std::vector<int32_t>{7});
    // The second input has another shape than the first on purpose: only its type, int8, counts.
    EXPECT_EQ(Rig(27, 0, instance, {f32, i8}).layer->inferOutputDatatypes(),
              std::vector<int32_t>{3});
    EXPECT_EQ(Rig(9, 0, instance, {i32}).layer->inferOutputDatatypes(), std::vector<int32_t>{6});
    EXPECT_EQ(Rig(0, 0, instance, {i32}).layer->inferOutputDatatypes(), std::vector<int32_t>{6});
}

TEST(ConvertValueLayer, IdentityAndFloatCastsShowTheInput) {
    struct Case {
        const char* what;
        int32_t mode, target, type;
    };
    const std::vector<Case> cases = {
        {"Identity", 0, 0, dt::kDatatypeInt64},
        {"Cast int32 to float32", 26, dt::kDatatypeFloat32, dt::kDatatypeInt32},
        {"Cast float32 to float64", 26, dt::kDatatypeFloat64, dt::kDatatypeFloat32},
        {"Cast float16 to float32", 26, dt::kDatatypeFloat32, dt::kDatatypeFloat16},
        {"CastLike to float32", 27, 0, dt::kDatatypeInt32},
    };
    // The fractions are there for the integer sources as well. Since the buffer is shown as it is,
    // -3.25 and 0.1 must come back unchanged, whereas a conversion through int32 would return -3
    // and 0. The first literal already rounds to 16777216 when stored as a float.
    const std::vector<float> values = {16777217.0f, -3.25f, 0.1f};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto instance = std::make_shared<NodraInstance>(1);
        auto x = makeBlob("x", instance, c.type, Shape(3), values);
        std::vector<std::shared_ptr<Blob>> inputs = {x};
        if (c.mode == 27) inputs.push_back(makeBlob("like", instance, 1, Shape(1), {0}));
        Rig rig(c.mode, c.target, instance, inputs);
        EXPECT_EQ(rig.run(), values);
        // Equal values alone would also result from a copy. The alias name and the identical
        // buffer pointer prove the sharing, and the view has to be read-only because a write
        // through the output would change x.
        EXPECT_EQ(rig.output->getAliasSource(), "x");
        EXPECT_EQ(rig.output->getCpuView().state(), nodra::core::blob::VIEW_READONLY);
        EXPECT_EQ(rig.output->getCpuView().getBuffer(), x->getCpuView().getBuffer());
    }
}

TEST(ConvertValueLayer, CastToFloat16RoundsToHalfPrecision) {
    for (int32_t source : {dt::kDatatypeFloat32, dt::kDatatypeFloat64, dt::kDatatypeInt32}) {
        SCOPED_TRACE(source);
        const std::vector<float> out =
            runMode(26, dt::kDatatypeFloat16, source, Shape(4), {0.1f, 4097.0f, 70000.0f, -1.5f});
        // Half precision has ten fraction bits, so between 4096 and 8192 neighbours are 4 apart
        // and 4097 goes to 4096. 70000 is beyond the largest finite value, 65504, and becomes
        // infinity, while -1.5 is exact.
        EXPECT_EQ(out, (std::vector<float>{0.0999755859375f, 4096.0f, kInf, -1.5f}));
    }
    // float16 data cast to float16 is shown, not converted again.
    auto instance = std::make_shared<NodraInstance>(1);
    auto x = makeBlob("x", instance, dt::kDatatypeFloat16, Shape(1), {0.5f});
    Rig rig(26, dt::kDatatypeFloat16, instance, {x});
    EXPECT_EQ(rig.run(), std::vector<float>{0.5f});
    EXPECT_EQ(rig.output->getAliasSource(), "x");
}

// Cast and CastLike to bfloat16 round to the nearest bfloat16 (ties to even) from
// every source type, as the float16 target rounds to half precision; NaN stays NaN.
TEST(ConvertValueLayer, CastToBfloat16RoundsToNearestEven) {
    // With seven fraction bits the bfloat16 neighbours of 1 are 1/128 apart. 1 + 1/256 lies midway
    // between 1 and 1.0078125 and goes down to the even 1, while 1 + 3/256 lies midway between
    // 1.0078125 and 1.015625 and goes up to the even 1.015625.
    const float tieDown = 1.0f + 1.0f / 256;      // halfway, even neighbour below
    const float tieUp = 1.0f + 3.0f / 256;        // halfway, even neighbour above
    // Just past the halfway point, so it must go up to 1.0078125. Merely dropping the low 16 bits
    // of the float would give 1.
    const float aboveHalf = 1.0f + 1.0f / 256 + 1.0f / 65536;
    // The largest finite float lies above the largest finite bfloat16 and nearer to the next step,
    // so rounding carries into the exponent and gives infinity.
    const std::vector<float> in = {0.1f, tieDown, tieUp, aboveHalf, 16777217.0f,
                                   -3.25f, std::numeric_limits<float>::max(), kNaN};
    const std::vector<float> want = {0.10009765625f, 1.0f, 1.015625f, 1.0078125f, 16777216.0f,
                                     -3.25f, kInf, kNaN};
    // Returns void, so the ASSERT inside may be used. It leaves only the lambda, and the test goes
    // on with the next source.
    auto expectRounded = [&](const std::vector<float>& out) {
        ASSERT_EQ(out.size(), want.size());
        for (size_t i = 0; i < want.size(); ++i) {
            if (std::isnan(want[i])) {
                EXPECT_TRUE(std::isnan(out[i])) << i;
            } else {
                EXPECT_EQ(bitsOf(out[i]), bitsOf(want[i])) << i << ": " << out[i];
            }
        }
    };
    for (int32_t source : {dt::kDatatypeFloat32, dt::kDatatypeFloat64, dt::kDatatypeFloat16}) {
        SCOPED_TRACE(source);
        expectRounded(runMode(26, dt::kDatatypeBfloat16, source, Shape(8), in));
    }
    // Integer sources: the values they hold, rounded.
    EXPECT_EQ(runMode(26, dt::kDatatypeBfloat16, dt::kDatatypeInt32, Shape(2), {16777217.0f, 257.0f}),
              (std::vector<float>{16777216.0f, 256.0f}));
    // CastLike with a bfloat16 second input.
    auto instance = std::make_shared<NodraInstance>(2);
    auto x = makeBlob("x", instance, dt::kDatatypeFloat32, Shape(8), in);
    auto like = makeBlob("like", instance, dt::kDatatypeBfloat16, Shape(1), {0});
    Rig rig(27, 0, instance, {x, like});
    expectRounded(rig.run());
    // bfloat16 data cast to bfloat16 is shown, not converted again.
    auto y = makeBlob("y", instance, dt::kDatatypeBfloat16, Shape(1), {0.5f});
    Rig same(26, dt::kDatatypeBfloat16, instance, {y});
    EXPECT_EQ(same.run(), std::vector<float>{0.5f});
    EXPECT_EQ(same.output->getAliasSource(), "y");
}

TEST(ConvertValueLayer, CastLikeTakesTheTypeOfItsSecondInput) {
    auto instance = std::make_shared<NodraInstance>(2);
    auto x = makeBlob("x", instance, 1, Shape(3), {300.7f, -1.5f, 2.0f});
    auto like = makeBlob("like", instance, dt::kDatatypeUint8, Shape(2), {0, 0});
    Rig rig(27, 0, instance, {x, like});
    // Building the rig has already asked for the output type, so this also shows that the
    // inference leaves the target unset. It is run that stores the type of the second input, as
    // the last check confirms.
    EXPECT_EQ(rig.layer->getTargetDatatype(), 0);
    EXPECT_EQ(rig.run(), (std::vector<float>{44, 255, 2}));
    EXPECT_EQ(rig.layer->getTargetDatatype(), dt::kDatatypeUint8);
}

// ---- failures

TEST(ConvertValueLayer, CheckBlobsMessages) {
    auto instance = std::make_shared<NodraInstance>(1);
    auto f32 = makeBlob("f", instance, dt::kDatatypeFloat32, Shape(2), {1, 2});
    auto i32 = makeBlob("i", instance, dt::kDatatypeInt32, Shape(2), {1, 2});
    auto boolean = makeBlob("b", instance, dt::kDatatypeBool, Shape(2), {1, 0});
    auto sequence = std::make_shared<Blob>("s", instance);
    sequence->setDatatype(1);
    // An empty sequence is enough, because the check looks at the kind of blob and not at its
    // elements.
    sequence->makeSequenceWithShapes({});

    struct Case {
        const char* what;
        int32_t mode;
        std::vector<std::shared_ptr<Blob>> inputs;
        std::string message;
    };
    // Messages are compared whole, so the spacing and the order of the type names count. An empty
    // slot is counted as a missing input: two slots with one nullptr are reported as 1 input.
    const std::vector<Case> cases = {
        {"CastLike with three inputs", 27, {f32, f32, f32},
         "Expected 2 input and 1output blobs, but 3 input and 1 output blobs specified."},
        {"CastLike with one input", 27, {f32},
         "Expected 2 input and 1output blobs, but 1 input and 1 output blobs specified."},
        {"CastLike with an empty slot", 27, {f32, nullptr},
         "Expected 2 input and 1output blobs, but 1 input and 1 output blobs specified."},
        {"Abs with two inputs", 9, {f32, f32},
         "Expected 1 input and 1 output blobs, but 2 input and 1 output blobs specified."},
        {"Not over float32", 23, {f32},
         "Unexpected input[0] datatype. Expected is bool but actual is float32 ."},
        {"IsNaN over int32", 25, {i32},
         "Unexpected input[0] datatype. Expected is float32|float64|float16|bfloat16, but actual "
         "is int32 ."},
        {"Round over bool", 1, {boolean},
         "Unexpected input[0] datatype. Expected is float32|float64|float16|bfloat16, but actual "
         "is bool ."},
        {"BitwiseNot over float32", 28, {f32},
         "Unexpected input[0] datatype. Expected is uint8|int8|uint16|int16|int32|int64|uint32|"
         "uint64, but actual is float32 ."},
        {"Abs over a sequence", 9, {sequence}, "input blob type should not be Sequence"},
        {"Cast over a sequence", 26, {sequence}, "input blob type should not be Sequence"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Rig rig(c.mode, 0, instance, c.inputs);
        // Calls checkBlobs on its own, so the error has to come from the check and not from a
        // computation.
        expectLayerError([&] { rig.layer->checkBlobs(); }, c.message);
    }

    // Integer inputs are fine where the table says so.
    for (int32_t mode : {0, 9, 10, 11, 15, 16, 26, 28}) {
        // The target 6 matters only to the cast among these modes.
        Rig rig(mode, 6, instance, {i32});
        EXPECT_NO_THROW(rig.layer->checkBlobs()) << mode;
    }
    // The message travels with the layer's name and display type.
    Rig rig(23, 0, instance, {f32});
    // expectLayerError compares message(), which is the bare text. The layer name given to setup
    // and the display type appear in text(), so that is searched here.
    try {
        rig.layer->checkBlobs();
        ADD_FAILURE();
    } catch (const NodraException& error) {
        EXPECT_NE(std::string(error.text()).find("layer"), std::string::npos) << error.text();
        EXPECT_NE(std::string(error.text()).find("Not"), std::string::npos) << error.text();
    }
}

TEST(ConvertValueLayer, UnservedCastTargetsFailAtCompute) {
    for (int32_t target : {8, 0, 14}) {
        SCOPED_TRACE(target);
        auto instance = std::make_shared<NodraInstance>(1);
        Rig rig(26, target, instance, {makeBlob("x", instance, 1, Shape(2), {1, 2})});
        // The rig is built outside the checked call, so an unserved target must be accepted by
        // setup and type inference and be rejected only by run, with the number in the message.
        expectLayerError([&] { rig.layer->run(); },
                         "Unsupported cast datatype(" + std::to_string(target) + ")");
        // With an empty input nothing is computed, so nothing fails.
        Rig empty(26, target, instance, {makeBlob("e", instance, 1, Shape(0, 3), {})});
        EXPECT_TRUE(empty.layer->run());
        EXPECT_TRUE(empty.output->getShape().isEmpty());
    }
}

// ---- empty inputs and sequences

TEST(ConvertValueLayer, EmptyInputGivesTheSameEmptyShapeForEveryMode) {
    auto instance = std::make_shared<NodraInstance>(1);
    for (int32_t mode = 0; mode <= 28; ++mode) {
        if (mode == 4) continue;
        SCOPED_TRACE(mode);
        // Not accepts only bool and BitwiseNot only integers, as the messages checked above show.
        // The remaining modes all take float32.
        const int32_t type = mode == 23 ? dt::kDatatypeBool
                             : mode == 28 ? dt::kDatatypeInt32
                                          : dt::kDatatypeFloat32;
        std::vector<std::shared_ptr<Blob>> inputs = {
            makeBlob("x", instance, type, Shape(2, 0, 3), {})};
        if (mode == 27) inputs.push_back(makeBlob("like", instance, 6, Shape(1), {0}));
        Rig rig(mode, mode == 26 ? 7 : 0, instance, inputs);
        ASSERT_TRUE(rig.layer->run());
        EXPECT_EQ(rig.output->getShape(), Shape(2, 0, 3));
        // The shape is passed on but no CPU data may be created for an output with zero elements.
        EXPECT_FALSE(rig.output->hasCpuData());
    }
}

TEST(ConvertValueLayer, IdentityPassesASequenceThrough) {
    auto instance = std::make_shared<NodraInstance>(1);
    for (size_t elements : {2u, 0u}) {
        SCOPED_TRACE(elements);
        auto sequence = std::make_shared<Blob>("s", instance);
        sequence->setDatatype(1);
        // The sequence has to be declared with the shapes of its elements before blobs are
        // appended. With 0 elements the list is empty and the append loop does not run.
        sequence->makeSequenceWithShapes(std::vector<Shape>(elements, Shape(2)));
        for (size_t i = 0; i < elements; ++i) {
            sequence->appendSequenceBlob(
                makeBlob("f" + std::to_string(i), instance, 1, Shape(2), {1.0f, 2.0f}));
        }
        sequence->finishUpdate();
        Rig rig(0, 0, instance, {sequence});
        // Calls the layer directly, since the rig's own run would go on to read the output as a
        // single float tensor.
        ASSERT_TRUE(rig.layer->run());
        ASSERT_TRUE(rig.output->isSequence());
        EXPECT_EQ(rig.output->getSequenceBlobs().size(), elements);
        EXPECT_EQ(rig.output->getAliasSource(), "s");
    }
}

// ---- accelerator

// Writes the values as if a previous layer had computed them on the module.
std::shared_ptr<Blob> makeDeviceBlob(const std::string& name,
                                     const std::shared_ptr<NodraInstance>& instance,
                                     FakeAcceleratorModule& module, int32_t type,
                                     const Shape& shape, const std::vector<float>& values) {
    auto blob = std::make_shared<Blob>(name, instance);
    blob->setDatatype(type);
    blob->setShape(shape);
    // The values go only into the module's memory and no CPU tensor is written. A test that falls
    // back to the CPU with such a blob therefore also depends on the data being brought back. Type
    // and shape are set first, because the memory is requested without naming either.
    module.uploadMemory(blob->getDnnMemoryForWrite(), values.data(), values.size());
    blob->finishUpdate();
    return blob;
}

TEST(ConvertValueLayer, AcceleratorRunsOnlyTheListedModes) {
    struct Case {
        const char* what;
        int32_t mode, target, type;
        bool offered;   // asked of the module
        // Element-wise codes are not the layer's mode numbers: Exp is mode 5 but is asked for as
        // 6. For casts the code is the target type. The -1 in rows that are not offered is never
        // compared.
        int32_t code;   // element-wise code or cast target asked
    };
    const std::vector<Case> cases = {
        {"Exp", 5, 0, 1, true, 6},          {"Log", 6, 0, 1, true, 7},
        {"Sqrt", 7, 0, 1, true, 8},         {"Cos", 12, 0, 1, true, 9},
        {"Sin", 13, 0, 1, true, 10},        {"Abs", 9, 0, 1, true, 11},
        {"Neg", 10, 0, 1, true, 13},        {"Round", 1, 0, 1, false, -1},
        {"Sign", 11, 0, 1, false, -1},      {"Not", 23, 0, 9, false, -1},
        {"IsNaN", 25, 0, 1, false, -1},     {"Identity", 0, 0, 1, false, -1},
        {"Tan", 14, 0, 1, false, -1},       {"BitwiseNot", 28, 0, 6, false, -1},
        {"Cast to float32", 26, 1, 6, false, -1},
        {"Cast to float16", 26, 10, 1, false, -1},
        {"Cast to int32", 26, 6, 1, true, 6},
        {"Cast to bool", 26, 9, 1, true, 9},
        {"Cast to uint64", 26, 13, 1, true, 13},
        {"CastLike to int8", 27, 0, 1, true, 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A new module for each case starts its call counters at zero, which the exact counts
        // below require.
        auto module = FakeAcceleratorModule::create();
        auto instance = makeInstanceWithAccelerator(module);
        std::vector<std::shared_ptr<Blob>> inputs = {
            makeDeviceBlob("x", instance, *module, c.type, Shape(2, 2), {0.5f, 1.0f, 2.0f, 3.0f})};
        // The int8 type of this blob is what the CastLike row expects as its code, 3, although its
        // own target is 0.
        if (c.mode == 27) inputs.push_back(makeBlob("like", instance, 3, Shape(1), {0}));
        Rig rig(c.mode, c.target, instance, inputs);
        ASSERT_TRUE(rig.layer->run());
        const int eltwiseQueries = module->calls(FakeOp::isEltwiseSupported);
        const int castQueries = module->calls(FakeOp::isCastSupported);
        // The sum covers both kinds of query, so a mode that is offered is asked about exactly
        // once and one that is not offered never reaches the module.
        EXPECT_EQ(eltwiseQueries + castQueries, c.offered ? 1 : 0);
        EXPECT_EQ(rig.layer->isDnnEnabled(), c.offered);
        if (c.offered) {
            const bool cast = c.mode == 26 || c.mode == 27;
            EXPECT_EQ(cast ? module->castQueries().back()
                           : module->eltwiseQueries().back().operation,
                      c.code);
            EXPECT_EQ(module->calls(cast ? FakeOp::runCast : FakeOp::runEltwise), 1);
            EXPECT_EQ(rig.layer->getDisplayType(), rig.layer->getTypeName() + "_DNN");
        } else {
            // Modes that are not offered still succeed, on the CPU, and leave the reason in the
            // log text.
            EXPECT_EQ(rig.layer->getLogText(),
                      "cpu fallback:current dnn module is not supported this layer.");
            EXPECT_EQ(module->calls(FakeOp::runCast) + module->calls(FakeOp::runEltwise), 0);
        }
    }
}

TEST(ConvertValueLayer, AcceleratorResultsAndHandleReuse) {
    auto module = FakeAcceleratorModule::create();
    auto instance = makeInstanceWithAccelerator(module);
    auto x = makeDeviceBlob("x", instance, *module, 1, Shape(3), {-1.0f, 2.0f, -3.0f});
    Rig rig(10, 0, instance, {x});
    EXPECT_EQ(rig.run(), (std::vector<float>{1.0f, -2.0f, 3.0f}));
    EXPECT_EQ(module->calls(FakeOp::createEltwiseHandle), 1);
    EXPECT_TRUE(rig.layer->isDnnEnabled());
    // The second run updates the handle it holds.
    EXPECT_EQ(rig.run(), (std::vector<float>{1.0f, -2.0f, 3.0f}));
    EXPECT_EQ(module->calls(FakeOp::createEltwiseHandle), 1);
    // Two updates for two runs against a single creation: the handle is made once and then kept by
    // the layer.
    EXPECT_EQ(module->calls(FakeOp::updateEltwiseHandle), 2);
    EXPECT_EQ(module->liveHandles(), 1u);

    // A cast handle the module cannot reuse is replaced, the old one released.
    Rig cast(26, dt::kDatatypeInt32, instance, {x});
    // Also shows that the first layer wrote its negated values to its own output, since x still
    // holds the original ones.
    EXPECT_EQ(cast.run(), (std::vector<float>{-1.0f, 2.0f, -3.0f}));
    EXPECT_EQ(module->liveHandles(), 2u);
    // Changed on the live module after the first cast, so the next run finds its handle refused
    // and has to create another.
    module->options().updateCastHandles = false;
    cast.run();
    EXPECT_EQ(module->calls(FakeOp::createCastHandle), 2);
    // Still one handle for each of the two layers. Had the replaced one not been released, this
    // would be 3.
    EXPECT_EQ(module->liveHandles(), 2u);
    // The layers own the handles: dropping them is enough to release both, while the output blobs
    // and the module are still alive.
    rig.layer.reset();
    cast.layer.reset();
    EXPECT_EQ(module->liveHandles(), 0u);
}

TEST(ConvertValueLayer, AcceleratorDeclinesOrFailsAndTheCpuComputes) {
    {
        FakeAcceleratorModule::Options options;
        options.eltwiseSupported = false;
        auto module = FakeAcceleratorModule::create(options);
        auto instance = makeInstanceWithAccelerator(module);
        Rig rig(5, 0, instance,
                {makeDeviceBlob("x", instance, *module, 1, Shape(2), {0.0f, 1.0f})});
        // The module refuses the operation while the input exists only in its memory, so the CPU
        // has to work on data read back from there.
        const std::vector<float> out = rig.run();
        EXPECT_FALSE(rig.layer->isDnnEnabled());
        EXPECT_EQ(out[0], 1.0f);
        EXPECT_NEAR(out[1], std::exp(1.0f), 1e-5f);
    }
    {
        auto module = FakeAcceleratorModule::create();
        auto instance = makeInstanceWithAccelerator(module);
        // Makes the next cast throw after the module has already agreed to it. Nothing in the test
        // catches the error, so the layer must do so itself, compute on the CPU and switch the
        // module off.
        module->failNext(FakeOp::runCast,
                         [] { throw nodra::util::exceptions::NodraDnnError("device lost"); });
        Rig rig(26, dt::kDatatypeUint8, instance,
                {makeDeviceBlob("x", instance, *module, 1, Shape(2), {300.7f, -1.5f})});
        EXPECT_EQ(rig.run(), (std::vector<float>{44.0f, 255.0f}));
        EXPECT_FALSE(rig.layer->isDnnEnabled());
        // The text of the error follows the fixed prefix, so the log tells a failed run from a
        // mode that was never offered.
        EXPECT_EQ(rig.layer->getLogText(), "cpu fallback:device lost");
    }
}

TEST(ConvertValueLayer, ConstantInputsStayOnTheCpu) {
    auto module = FakeAcceleratorModule::create();
    auto instance = makeInstanceWithAccelerator(module);
    auto x = makeBlob("x", instance, 1, Shape(2), {0.0f, 1.0f});
    // Has to be marked before the run, because the expectation is that the module is not even
    // asked about an operation it would otherwise be offered.
    x->setConstant(true);
    Rig rig(5, 0, instance, {x});
    rig.run();
    EXPECT_FALSE(rig.layer->isDnnEnabled());
    EXPECT_EQ(module->calls(FakeOp::isEltwiseSupported), 0);
    EXPECT_EQ(module->calls(FakeOp::runEltwise), 0);
}

TEST(ConvertValueLayer, CastToFloatWithDeviceDataShowsTheInput) {
    auto module = FakeAcceleratorModule::create();
    auto instance = makeInstanceWithAccelerator(module);
    auto x = makeDeviceBlob("x", instance, *module, dt::kDatatypeFloat32, Shape(2), {0.1f, 2.0f});
    Rig rig(26, dt::kDatatypeFloat16, instance, {x});
    // The result is 0.1f itself and not the half-precision 0.0999755859375f that the same cast
    // gives on the CPU: with the data on the device the output shares the input and nothing is
    // rounded.
    EXPECT_EQ(rig.run(), (std::vector<float>{0.1f, 2.0f}));
    EXPECT_EQ(rig.output->getAliasSource(), "x");
}

}  // namespace
}  // namespace convert_value_layer_test
