// The conformance runner's own parts: TensorProto reading, model inputs and outputs,
// comparison, the expectations file and running a case through the C interface.
#include "conformance/conformance.h"

#include <cmath>
#include <cstring>
#include <limits>
#include <sstream>

#include <gtest/gtest.h>

#include "nodra/nodra.h"
#include "support/proto_bytes.h"
#include "support/temp_dir.h"

namespace nodra::conformance {

// GoogleTest finds this overload by argument-dependent lookup, so it has to sit in the namespace
// that declares Outcome, outside the unnamed one below. With it a failed EXPECT_EQ on two outcomes
// prints their names.
void PrintTo(Outcome outcome, std::ostream* out) { *out << outcomeName(outcome); }

namespace conformance_test {
namespace {

using nodra::test::ProtoBytes;
using nodra::test::TempDir;

// TensorProto fields.
constexpr int kDims = 1, kDataType = 2, kFloatData = 4, kInt32Data = 5, kInt64Data = 7,
              kName = 8, kRawData = 9, kDoubleData = 10;

// Copies the floats in the host's byte order. ONNX defines raw tensor data as little-endian, so
// the bytes are right on a little-endian host.
std::string rawFloats(const std::vector<float>& values) {
    std::string out(values.size() * 4, '\0');
    std::memcpy(out.data(), values.data(), out.size());
    return out;
}

// Builds a TensorProto of element type 1, which is float, with its data in the raw field. Nothing
// here checks that the product of dims matches the number of values, so a caller has to keep the
// two in step.
ProtoBytes floatTensor(const std::string& name, const std::vector<uint64_t>& dims,
                       const std::vector<float>& values) {
    ProtoBytes t;
    t.packedVarints(kDims, dims).varint(kDataType, 1).bytes(kName, name);
    t.bytes(kRawData, rawFloats(values));
    return t;
}

// ---- TensorProto reading

TEST(ConformanceTensor, ReadsEveryNumericStorageAsFloat) {
    // One encoded tensor with the shape and values the reader must give back. All numbers in the
    // table have an exact float form, so the vectors can be compared without a tolerance.
    struct Case {
        const char* what;
        ProtoBytes bytes;
        std::vector<int64_t> dims;
        std::vector<float> values;
    };
    // Both numbers survive the narrowing to float unchanged: 1e10 is 9765625 * 2^10, and 9765625
    // fits in the 24 significant bits of a float. It also lies far outside the int32 range, so a
    // detour through int would show.
    double doubles[2] = {0.5, -1e10};
    std::string doubleRaw(16, '\0');
    std::memcpy(doubleRaw.data(), doubles, 16);
    // Protobuf writes a negative int64 as the varint of its 64-bit two's complement, here
    // 0xFFFFFFFFFFFFFFFE. The reader has to turn that back into -2 and not into a huge positive
    // number.
    const uint64_t minusTwo = static_cast<uint64_t>(int64_t{-2});
    // The rows mix packed dims with dims written as single varints, since protobuf readers must
    // take both forms. Without dims the tensor is a scalar and holds one element, while dims {3,
    // 0} hold none, so that row may leave out its data altogether. The double field gets its
    // packed content through bytes(), because a packed field is just a length followed by the
    // 8-byte values.
    std::vector<Case> cases = {
        {"float raw", floatTensor("x", {2, 2}, {1, -2, 3.5f, 4}), {2, 2}, {1, -2, 3.5f, 4}},
        {"float field", ProtoBytes().varint(kDims, 3).varint(kDataType, 1)
                            .packedFloats(kFloatData, {0.25f, 1, 2}), {3}, {0.25f, 1, 2}},
        {"int64 varints", ProtoBytes().varint(kDims, 2).varint(kDataType, 7)
                              .packedVarints(kInt64Data, {minusTwo, 5}), {2}, {-2, 5}},
        {"int32 varints", ProtoBytes().varint(kDims, 2).varint(kDataType, 6)
                              .packedVarints(kInt32Data, {7, 9}), {2}, {7, 9}},
        {"bool raw", ProtoBytes().varint(kDims, 3).varint(kDataType, 9)
                         .bytes(kRawData, std::string("\1\0\1", 3)), {3}, {1, 0, 1}},
        {"double raw", ProtoBytes().varint(kDims, 2).varint(kDataType, 11)
                           .bytes(kRawData, doubleRaw), {2}, {0.5f, -1e10f}},
        {"double field", ProtoBytes().varint(kDims, 1).varint(kDataType, 11)
                             .bytes(kDoubleData, doubleRaw.substr(0, 8)), {1}, {0.5f}},
        {"scalar", ProtoBytes().varint(kDataType, 1).bytes(kRawData, rawFloats({9})), {}, {9}},
        {"no elements", ProtoBytes().packedVarints(kDims, {3, 0}).varint(kDataType, 1), {3, 0}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const TensorFile t = readTensorBytes(c.bytes.str());
        EXPECT_EQ(t.dims, c.dims);
        EXPECT_EQ(t.values, c.values);
    }
    // The name has no column in the table, so it is checked once here. The runner needs it to
    // match tensors with model inputs and outputs.
    EXPECT_EQ(readTensorBytes(floatTensor("named", {1}, {1}).str()).name, "named");
}

// The 16-bit counterpart of rawFloats, also in host byte order. It serves both for bfloat16
// tensors and for uint16 tensors that merely carry such patterns.
std::string rawPatterns16(const std::vector<uint16_t>& patterns) {
    std::string out(patterns.size() * 2, '\0');
    std::memcpy(out.data(), patterns.data(), out.size());
    return out;
}

// bfloat16 and float8 data are bit patterns, never the integers' values: stored under
// their own type (raw or in the int32 field) or in an integer tensor of a value the
// model declares bfloat16 or float8.
TEST(ConformanceTensor, ReadsBfloat16AndFloat8AsTheirBitPatterns) {
    const float inf = std::numeric_limits<float>::infinity();
    struct Case {
        const char* what;
        ProtoBytes bytes;
        // The element type the model gives this value, handed to the reader beside the bytes. The
        // rows with 0 leave the decision to the tensor's own type.
        int32_t declared;
        // The type the reader must report. It differs from the stored one when an integer tensor
        // carries a declared small float: stored as 4 and declared as 16, the tensor reads as 16.
        int32_t elementType;
        std::vector<float> values;
    };
    // In bfloat16, 0x3EF5 has exponent 125 and mantissa 117, so it is 2^-2 * (1 + 117/128) =
    // 0.478515625. The same pattern is 16117 as an integer, which is what the row declared as type
    // 1 must return. In float8 e4m3fn, 0x7E has exponent 15 with bias 7 and mantissa 6, giving 2^8
    // * 1.75 = 448, and 0x01 is the smallest subnormal, 2^-9. The fnuz formats use a bias one
    // higher, so 1.0 moves from 0x38 to 0x40. The byte strings state their length because one of
    // them contains a zero byte.
    std::vector<Case> cases = {
        {"bfloat16 raw", ProtoBytes().varint(kDims, 3).varint(kDataType, 16)
                             .bytes(kRawData, rawPatterns16({0x3EF5, 0xC040, 0x7F80})),
         0, 16, {0.478515625f, -3.0f, inf}},
        {"bfloat16 in the int32 field", ProtoBytes().varint(kDims, 2).varint(kDataType, 16)
                                            .packedVarints(kInt32Data, {0x3F80, 0x0001}),
         0, 16, {1.0f, 9.18354962e-41f}},
        {"uint16 carrying bfloat16", ProtoBytes().varint(kDims, 2).varint(kDataType, 4)
                                         .bytes(kRawData, rawPatterns16({16117, 0xBF80})),
         16, 16, {0.478515625f, -1.0f}},
        {"uint16 not declared bfloat16", ProtoBytes().varint(kDims, 1).varint(kDataType, 4)
                                             .bytes(kRawData, rawPatterns16({16117})),
         1, 4, {16117.0f}},
        {"float8 e4m3fn", ProtoBytes().varint(kDims, 5).varint(kDataType, kFloat8E4M3FN)
                              .bytes(kRawData, std::string("\x38\xC0\x7E\x01\x00", 5)),
         0, kFloat8E4M3FN, {1.0f, -2.0f, 448.0f, 0.001953125f, 0.0f}},
        {"float8 e4m3fnuz", ProtoBytes().varint(kDims, 2).varint(kDataType, kFloat8E4M3FNUZ)
                                .packedVarints(kInt32Data, {0x40, 0x7F}),
         0, kFloat8E4M3FNUZ, {1.0f, 240.0f}},
        {"float8 e5m2", ProtoBytes().varint(kDims, 3).varint(kDataType, kFloat8E5M2)
                            .bytes(kRawData, std::string("\x3C\xFC\x7B", 3)),
         0, kFloat8E5M2, {1.0f, -inf, 57344.0f}},
        {"uint8 carrying float8 e5m2fnuz", ProtoBytes().varint(kDims, 2).varint(kDataType, 2)
                                               .bytes(kRawData, std::string("\x40\x7F", 2)),
         kFloat8E5M2FNUZ, kFloat8E5M2FNUZ, {1.0f, 57344.0f}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const TensorFile t = readTensorBytes(c.bytes.str(), c.declared);
        EXPECT_EQ(t.elementType, c.elementType);
        EXPECT_EQ(t.values, c.values);
    }
    // The NaN patterns of each format.
    EXPECT_TRUE(std::isnan(decodeSmallFloat(0x7FC0, 16)));
    // This format has no infinity and keeps a single magnitude, 0x7F, for NaN. Its neighbour 0x7E
    // is an ordinary 448 in the table above, so a test for an all-ones exponent alone would be
    // wrong here.
    EXPECT_TRUE(std::isnan(decodeSmallFloat(0x7F, kFloat8E4M3FN)));
    EXPECT_TRUE(std::isnan(decodeSmallFloat(0xFF, kFloat8E4M3FN)));
    // The fnuz formats have no negative zero and use its pattern, 0x80, as their one NaN. In
    // e4m3fn the same byte is a plain -0.
    EXPECT_TRUE(std::isnan(decodeSmallFloat(0x80, kFloat8E4M3FNUZ)));
    // This format follows the IEEE layout: an all-ones exponent with a zero mantissa is infinity,
    // as 0xFC showed above, and with a nonzero mantissa it is NaN.
    EXPECT_TRUE(std::isnan(decodeSmallFloat(0x7D, kFloat8E5M2)));
    EXPECT_TRUE(std::isnan(decodeSmallFloat(0x80, kFloat8E5M2FNUZ)));
    // -0.0f == 0.0f holds, so this comparison cannot see the sign. The signbit check after it
    // does.
    EXPECT_EQ(decodeSmallFloat(0x80, kFloat8E4M3FN), 0.0f);
    EXPECT_TRUE(std::signbit(decodeSmallFloat(0x80, kFloat8E4M3FN)));
}

// All of these must end in std::runtime_error rather than in made-up or partial values. When a
// case is run, an input tensor of this kind leads to a skipped case, as the string data scope near
// the end shows.
TEST(ConformanceTensor, RefusesWhatHasNoFloatForm) {
    // The short tensor promises 4 floats but brings 12 bytes instead of 16. The element counts of
    // the last two shapes, 2^80 and 2^128, both become 0 when multiplied in 64 bits; the second
    // has no data either, so an unchecked product would pass it off as a valid empty tensor. The
    // broken wire row announces 127 bytes and delivers two. Its literal is split because "\x7fab"
    // would be read as one long hex escape.
    const std::vector<std::pair<const char*, ProtoBytes>> cases = {
        {"string", ProtoBytes().varint(kDims, 1).varint(kDataType, 8).bytes(6, "abc")},
        {"no type", ProtoBytes().varint(kDims, 1)},
        {"short data", ProtoBytes().varint(kDims, 4).varint(kDataType, 1)
                           .bytes(kRawData, rawFloats({1, 2, 3}))},
        {"huge shape", ProtoBytes().packedVarints(kDims, {1ull << 40, 1ull << 40})
                           .varint(kDataType, 1).bytes(kRawData, rawFloats({1}))},
        {"overflowing shape", ProtoBytes().packedVarints(kDims, {1ull << 62, 1ull << 62, 16})
                                  .varint(kDataType, 1)},
        {"broken wire", ProtoBytes().key(kRawData, 2).raw("\x7f" "ab")},
    };
    for (const auto& [what, bytes] : cases) {
        SCOPED_TRACE(what);
        EXPECT_THROW(readTensorBytes(bytes.str()), std::runtime_error);
    }
}

// ---- model inputs and outputs

ProtoBytes tensorValueInfo(const std::string& name, int elemType,
                           const std::vector<uint64_t>& dims = {}) {
    // Nested messages are built from the inside out, since each must be finished before its parent
    // can hold it. The result is a ValueInfoProto: the name in field 1 and the type in field 2,
    // which wraps the tensor type in its own field 1.
    ProtoBytes tensorType;
    tensorType.varint(1, static_cast<uint64_t>(elemType));
    ProtoBytes shape;
    for (uint64_t d : dims) shape.message(1, ProtoBytes().varint(1, d));
    // The shape is attached even when dims is empty. That describes a tensor of rank 0, whereas a
    // type without a shape would leave the rank unknown. The scalar run further down depends on
    // it.
    tensorType.message(2, shape);
    return ProtoBytes().bytes(1, name).message(2, ProtoBytes().message(1, tensorType));
}

// The graph mixes a plain input, an input that also has an initializer, a sequence, an optional
// and an output, so the reader must tell field numbers and type kinds apart.
TEST(ConformanceModel, ListsInputsOutputsAndInitializers) {
    // A sequence type wraps a full type message for its elements, here a float tensor. Its inner
    // tensor type must not make the reader take "seq" for a tensor.
    ProtoBytes sequenceType;
    sequenceType.message(1, ProtoBytes().message(1, ProtoBytes().varint(1, 1)));
    ProtoBytes graph;
    // "w" is both an initializer and a listed input, which ONNX permits: the initializer is then
    // the input's default value. The reader keeps it in both lists, so it is left to the caller to
    // see that "w" needs no data file.
    graph.message(5, floatTensor("w", {1}, {2}))
        .message(11, tensorValueInfo("x", 1))
        .message(11, tensorValueInfo("w", 1))
        .message(11, ProtoBytes().bytes(1, "seq").message(2, ProtoBytes().message(4, sequenceType)))
        .message(11, ProtoBytes().bytes(1, "opt").message(2, ProtoBytes().message(9, ProtoBytes())))
        .message(12, tensorValueInfo("y", 7));
    TempDir dir;
    const auto path = dir.write("model.onnx", ProtoBytes().varint(1, 8).message(7, graph).str());
    const ModelValues values = readModelValues(path);
    // ASSERT instead of EXPECT, because the lines below index the vector and would run past its
    // end if an entry were missing.
    ASSERT_EQ(values.inputs.size(), 4u);
    EXPECT_EQ(values.inputs[0].name, "x");
    EXPECT_EQ(values.inputs[0].nonTensorKind, "");
    EXPECT_EQ(values.inputs[1].name, "w");
    EXPECT_EQ(values.inputs[2].nonTensorKind, "sequence");
    // An optional, type field 9, has no name of its own and gets the general word. An empty
    // nonTensorKind is what marks a real tensor.
    EXPECT_EQ(values.inputs[3].nonTensorKind, "non-tensor");
    ASSERT_EQ(values.outputs.size(), 1u);
    EXPECT_EQ(values.outputs[0].elemType, 7);
    EXPECT_EQ(values.initializers, std::set<std::string>{"w"});

    // A file that parses but has no graph is as unusable as a missing one, and both raise the same
    // exception type.
    EXPECT_THROW(readModelValues(dir.write("empty.onnx", ProtoBytes().varint(1, 8).str())),
                 std::runtime_error);
    EXPECT_THROW(readModelValues(dir.path() / "missing.onnx"), std::runtime_error);
}

// ---- comparison

TEST(ConformanceCompare, ToleranceIsRelativePlusAbsolute) {
    const float inf = std::numeric_limits<float>::infinity();
    const float nan = std::numeric_limits<float>::quiet_NaN();
    // The limit is the sum of the two parts: around 1000 it is 1e-3 * 1000 + 1e-7, just over 1, so
    // 1000.99 is accepted and 1001.01 is not. At an expected 0 only the absolute 1e-7 is left.
    const Tolerance tol;  // rtol 1e-3, atol 1e-7
    struct Case {
        float expected, actual;
        bool close;
    } cases[] = {
        {1000.0f, 1000.99f, true},  {1000.0f, 1001.01f, false}, {0.0f, 0.9e-7f, true},
        {0.0f, 3e-7f, false},       {-2.0f, -2.0019f, true},    {-2.0f, 2.0f, false},
        {nan, nan, true},           {nan, 0.0f, false},         {0.0f, nan, false},
        {inf, inf, true},           {inf, -inf, false},         {inf, 3e38f, false},
    };
    // The infinity rows need handling apart from the formula: with an infinite expected value the
    // relative limit is infinite too, so 3e38 would slip through. NaN matches NaN on purpose,
    // though NaN == NaN is false, and a NaN on one side alone is a mismatch.
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.expected) + " vs " + std::to_string(c.actual));
        EXPECT_EQ(closeEnough(c.expected, c.actual, tol), c.close);
    }
}

// An empty string means agreement, and any other text goes into the reason of a failed case.
// Indices count from 0, so the 5 at position 1 is the first difference and the 7 at position 3
// adds to the count.
TEST(ConformanceCompare, ReportsFirstMismatchAndCount) {
    const std::vector<float> expected = {1, 2, 3, 4};
    const float same[] = {1, 2, 3, 4};
    const float off[] = {1, 5, 3, 7};
    EXPECT_EQ(compareValues(expected, same, Tolerance{}), "");
    EXPECT_EQ(compareValues(expected, off, Tolerance{}),
              "2 of 4 elements differ, first at 1: got 5 expected 2");
}

// Several pairs hold the same number of elements, such as [2,3] and [1,1,2,3] or [] and [1], so a
// comparison of counts would accept them. Axes of size 1 are dropped neither at the front nor at
// the end. The expected shape is the first argument but stands last in the message.
TEST(ConformanceCompare, ShapesCompareWithTheirFullRank) {
    EXPECT_EQ(compareDims({2, 3}, {2, 3}), "");
    EXPECT_EQ(compareDims({}, {}), "");
    EXPECT_EQ(compareDims({2, 3}, {1, 1, 2, 3}), "shape [1,1,2,3] expected [2,3]");
    EXPECT_EQ(compareDims({1, 2, 3}, {2, 3}), "shape [2,3] expected [1,2,3]");
    EXPECT_EQ(compareDims({}, {1}), "shape [1] expected []");
    EXPECT_EQ(compareDims({2, 3}, {3, 2}), "shape [3,2] expected [2,3]");
    EXPECT_EQ(compareDims({2, 1}, {2}), "shape [2] expected [2,1]");
}

TEST(ConformanceCompare, ValueSetsAndSummaryTypes) {
    const std::vector<float> bits = {0, 1, 1, 0};
    EXPECT_EQ(compareToValueSet(bits.data(), bits.size(), {0, 1}), "");
    const std::vector<float> other = {0, 0.5f, 1, 2};
    EXPECT_EQ(compareToValueSet(other.data(), other.size(), {0, 1}),
              "2 of 4 elements outside the allowed values, first at 1: 0.5");
    // No elements means nothing can be outside the set. The null pointer goes with a count of 0
    // and must not be read.
    EXPECT_EQ(compareToValueSet(nullptr, 0, {0, 1}), "");

    // Columns are separated by tabs, so "x y" is one name with a space in it. The other rows are
    // traps: "y" is also a layer name in an earlier section, "Name" stands in the header, "z"
    // follows in a later section, and "seq" has fewer columns than its neighbours.
    const std::string summary =
        "====LayerInfo====\n"
        "000\ty\tBernoulli\n"
        "====BlobInfo====\n"
        "Index\tName\tDatatype\tDim\tShape(1)\tHasData\tOptimizeStatus\n"
        "000\tx\tfloat32\t1\t10\t1\tNORMAL\n"
        "001\tx y\tfloat64\t1\t10\t1\tNORMAL\n"
        "002\tseq\t> SEQUENCE <\n"
        "====Memory(Blob only)====\n"
        "000\tz\tint32\n";
    struct Case {
        const char* blob;
        const char* type;
    };
    for (const Case& c : {Case{"x", "float32"}, Case{"x y", "float64"}, Case{"y", ""},
                          Case{"Name", ""}, Case{"z", ""}, Case{"seq", "> SEQUENCE <"}}) {
        SCOPED_TRACE(c.blob);
        EXPECT_EQ(summaryDatatype(summary, c.blob), c.type);
    }
    // The name must be spelled as the summary spells it, because the two meet in messages such as
    // "output 'x' is float32, expected float64".
    EXPECT_EQ(elementTypeName(11), "float64");
}

// ---- expectations

Expectations parse(const std::string& text) {
    // Parses in the strict mode, where a malformed line throws. The lenient mode needs a second
    // argument and is called directly by its own test.
    std::istringstream in(text);
    return parseExpectations(in);
}

TEST(ConformanceExpectations, ParsesLinesAndRefusesMalformedOnes) {
    // Comment and blank lines leave no entry, so six lines give four. One line ends in a carriage
    // return and one in spaces; both are trimmed from the stored line, otherwise the comparisons
    // below would fail on a file saved with Windows line ends.
    const Expectations e = parse(
        "# comment\n"
        "\n"
        "node/a pass\n"
        "node/b refused -9 Unsupported layer: Add\r\n"
        "node/c fail output 'y' differs  \n"
        "node/d skipped too large\n");
    ASSERT_EQ(e.entries.size(), 4u);
    EXPECT_EQ(e.entries.at("node/a").outcome, Outcome::Pass);
    EXPECT_EQ(e.entries.at("node/b").outcome, Outcome::Refused);
    EXPECT_EQ(e.entries.at("node/b").line, "node/b refused -9 Unsupported layer: Add");
    EXPECT_EQ(e.entries.at("node/c").line, "node/c fail output 'y' differs");
    EXPECT_EQ(e.entries.at("node/d").outcome, Outcome::Skipped);

    // In order: an unknown category, no category, a refusal without its status number, and a case
    // listed twice. The last must be refused because either line could be the intended one.
    for (const char* bad : {"node/a passed\n", "node/a\n", "node/a refused Unsupported\n",
                            "node/a pass\nnode/a fail x\n"}) {
        SCOPED_TRACE(bad);
        EXPECT_THROW(parse(bad), std::runtime_error);
    }
}

TEST(ConformanceExpectations, ValueRulesParseAndStayWithTheirCase) {
    // A value rule stands between the case name and the category. It replaces the comparison with
    // exact values for cases whose output is random, and it may precede any outcome, here a pass
    // and a refusal.
    const Expectations e = parse(
        "node/r values=0,1 pass\n"
        "node/s values=-1.5,2 refused -9 Unsupported layer: Bernoulli\n"
        "node/t pass\n");
    EXPECT_EQ(e.entries.at("node/r").outcome, Outcome::Pass);
    EXPECT_EQ(e.entries.at("node/r").allowedValues, (std::vector<float>{0, 1}));
    EXPECT_EQ(e.entries.at("node/s").outcome, Outcome::Refused);
    EXPECT_EQ(e.entries.at("node/s").rule, "values=-1.5,2");
    EXPECT_EQ(e.entries.at("node/s").allowedValues, (std::vector<float>{-1.5f, 2}));
    EXPECT_TRUE(e.entries.at("node/t").allowedValues.empty());
    // A rule needs at least one number, no item may be empty or non-numeric, and a category must
    // still follow it.
    for (const char* bad : {"node/a values= pass\n", "node/a values=0,x pass\n",
                            "node/a values=0,,1 pass\n", "node/a values=0,1\n"}) {
        SCOPED_TRACE(bad);
        EXPECT_THROW(parse(bad), std::runtime_error);
    }
    // A new category, or every line rewritten: the rule stays in front of it.
    for (bool refresh : {false, true}) {
        SCOPED_TRACE(refresh);
        // node/r goes from pass to fail and node/s from refused to pass, so both lines are
        // rewritten in either mode. The rule comes from the old entry, as a CaseResult does not
        // carry one here.
        const Expectations u = updateExpectations(
            e,
            {{"node/r", CaseResult::fail("output 'y' is float32, expected float64")},
             {"node/s", CaseResult::pass()},
             {"node/t", CaseResult::pass()}},
            true, refresh);
        EXPECT_EQ(u.entries.at("node/r").line,
                  "node/r values=0,1 fail output 'y' is float32, expected float64");
        EXPECT_EQ(u.entries.at("node/s").line, "node/s values=-1.5,2 pass");
        EXPECT_EQ(u.entries.at("node/t").line, "node/t pass");
        // Writing and parsing again proves that the rule is still part of the file's syntax and
        // not just text in the stored line.
        std::stringstream file;
        writeExpectations(file, u);
        EXPECT_EQ(parseExpectations(file).entries.at("node/s").allowedValues,
                  (std::vector<float>{-1.5f, 2}));
    }
}

TEST(ConformanceExpectations, LenientParsePassesOverMergeConflicts) {
    // Both sides of the conflict list node/b and node/c, with opposite outcomes. Together with the
    // three marker lines and the unknown word at the end, this gives the strict parser several
    // reasons to throw.
    const std::string text =
        "node/a pass\n"
        "<<<<<<< HEAD\n"
        "node/b pass\n"
        "node/c refused -9 Unsupported layer: Mul\n"
        "=======\n"
        "node/b refused -9 Unsupported layer: Add\n"
        "node/c pass\n"
        ">>>>>>> layers\n"
        "node/d nonsense\n";
    EXPECT_THROW(parse(text), std::runtime_error);
    std::istringstream in(text);
    const Expectations e = parseExpectations(in, true);
    // The first line for a name wins: node/b keeps "pass" and node/c keeps its refusal, while the
    // later duplicates are dropped. The marker lines and node/d leave no entry, which makes three.
    ASSERT_EQ(e.entries.size(), 3u);
    EXPECT_EQ(e.entries.at("node/b").line, "node/b pass");
    EXPECT_EQ(e.entries.at("node/c").outcome, Outcome::Refused);
    // The update then takes every category from the run.
    const Expectations u = updateExpectations(
        e, {{"node/a", CaseResult::pass()}, {"node/b", CaseResult::pass()},
            {"node/c", CaseResult::pass()}, {"node/d", CaseResult::refused(-9, "x")}},
        true, false);
    // The lenient parse had kept the refusal, but the run passed. Whichever side of a conflict was
    // kept, an outcome that changed is corrected by the update, and node/d comes back as a new
    // line.
    EXPECT_EQ(u.entries.at("node/c").line, "node/c pass");
    EXPECT_EQ(u.entries.at("node/d").line, "node/d refused -9 x");
}

TEST(ConformanceExpectations, LinesRoundTrip) {
    // The refusal text spans two lines on purpose. The file holds one case per line, so the break
    // and the indent after it must shrink to a single space or the second half would be parsed as
    // a case of its own.
    std::map<std::string, CaseResult> results = {
        {"node/a", CaseResult::pass()},
        {"node/b",
         CaseResult::refused(-9, "nodraOpenWeightFileA: -9(x)\n  Unsupported layer: Add")},
        {"node/c", CaseResult::fail("output 'y' differs")},
        {"node/d", CaseResult::skipped("too large")},
    };
    EXPECT_EQ(formatLine("node/b", results["node/b"]),
              "node/b refused -9 nodraOpenWeightFileA: -9(x) Unsupported layer: Add");
    // Starting from an empty set, every result of the run becomes a new entry.
    const Expectations written = updateExpectations({}, results, true, false);
    std::stringstream file;
    writeExpectations(file, written);
    const Expectations read = parseExpectations(file);
    ASSERT_EQ(read.entries.size(), 4u);
    for (const auto& [name, result] : results) {
        EXPECT_EQ(read.entries.at(name).outcome, result.outcome) << name;
        EXPECT_EQ(read.entries.at(name).line, formatLine(name, result));
    }
    // A file written from a run must agree with that same run, even when it is checked as a
    // complete one.
    EXPECT_TRUE(checkResults(read, results, true).empty());
}

// Runs of white space become one space and the ends are trimmed. A control character such as NUL
// becomes '?'; the test string states its length because a plain literal would end at that byte.
TEST(ConformanceExpectations, ShortReasonIsOneBoundedLine) {
    EXPECT_EQ(shortReason("  a\n\tb  c \n"), "a b c");
    EXPECT_EQ(shortReason(std::string("x\0y", 3)), "x?y");
    const std::string longText(500, 'z');
    // The limit of 160 includes the dots: 157 characters of the text and then "...".
    EXPECT_EQ(shortReason(longText).size(), 160u);
    EXPECT_EQ(shortReason(longText).substr(157), "...");
}

TEST(ConformanceExpectations, OnlyPassAgainstNotPassIsChecked) {
    const Expectations e = parse(
        "node/pass pass\n"
        "node/refused refused -9 Unsupported layer: Add\n"
        "node/fail fail mismatch\n"
        "node/gone pass\n");
    struct Case {
        const char* what;
        std::map<std::string, CaseResult> results;
        // Whether the run covered the whole suite. Only then does the absence of a listed case
        // mean something.
        bool complete;
        size_t problems;
    } cases[] = {
        {"as listed, reasons changed",
         {{"node/pass", CaseResult::pass()},
          {"node/refused", CaseResult::refused(-10, "Another reason")},
          {"node/fail", CaseResult::refused(-9, "now refused")}},
         false, 0},
        {"listed pass now refused", {{"node/pass", CaseResult::refused(-9, "x")}}, false, 1},
        {"listed pass now fails", {{"node/pass", CaseResult::fail("x")}}, false, 1},
        {"refused now passes", {{"node/refused", CaseResult::pass()}}, false, 1},
        {"unlisted passes", {{"node/new", CaseResult::pass()}}, false, 1},
        {"unlisted refused", {{"node/new", CaseResult::refused(-9, "x")}}, false, 0},
        {"listed pass missing from a complete run", {{"node/pass", CaseResult::pass()}}, true, 1},
    };
    // A problem is a switch between pass and not pass, so a refusal with another code, or a
    // failure that turns into a refusal, is none. An unlisted case counts as not passing: it may
    // be refused silently, but a pass has to be recorded. In the last row three listed cases are
    // missing, yet only node/gone was listed as a pass, hence one problem. The other rows lack it
    // too but are not complete runs.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(checkResults(e, c.results, c.complete).size(), c.problems);
    }
}

TEST(ConformanceExpectations, UpdateKeepsLinesWhoseCategoryHolds) {
    const Expectations e = parse(
        "node/a refused -9 Unsupported layer: Add\n"
        "node/b refused -9 Unsupported layer: Mul\n"
        "node/c pass\n"
        "node/d skipped too large\n"
        "node/e fail mismatch\n");
    // node/a is refused again but with another code and reason. That is the same category, so its
    // line stays as it was and the file does not change with each reworded message.
    const std::map<std::string, CaseResult> results = {
        {"node/a", CaseResult::refused(-10, "Unsupported layer: Conv")},
        {"node/b", CaseResult::pass()},
        {"node/c", CaseResult::fail("output 'y': 1 of 1 elements differ")},
        {"node/new", CaseResult::refused(-9, "Unsupported layer: Foo")},
    };
    // A filtered run: cases not run keep their lines.
    Expectations u = updateExpectations(e, results, false, false);
    EXPECT_EQ(u.entries.at("node/a").line, "node/a refused -9 Unsupported layer: Add");
    EXPECT_EQ(u.entries.at("node/b").line, "node/b pass");
    EXPECT_EQ(u.entries.at("node/c").line, "node/c fail output 'y': 1 of 1 elements differ");
    EXPECT_EQ(u.entries.at("node/d").line, "node/d skipped too large");
    EXPECT_EQ(u.entries.at("node/e").line, "node/e fail mismatch");
    EXPECT_EQ(u.entries.at("node/new").line, "node/new refused -9 Unsupported layer: Foo");
    // After the update the same run finds nothing to report. It is checked as incomplete because
    // node/d and node/e did not run.
    EXPECT_TRUE(checkResults(u, results, false).empty());

    // A complete run drops cases that are gone, except those listed as skipped.
    u = updateExpectations(e, results, true, false);
    // Each update starts again from e and not from the previous u. node/e, listed as a failure but
    // absent from the run, goes away.
    EXPECT_EQ(u.entries.count("node/e"), 0u);
    EXPECT_EQ(u.entries.count("node/d"), 1u);

    // Refreshing rewrites unchanged categories too.
    u = updateExpectations(e, results, true, true);
    // With refresh set, even a line whose category holds takes the code and reason of the new run.
    EXPECT_EQ(u.entries.at("node/a").line, "node/a refused -10 Unsupported layer: Conv");
}

// A pass whose placement was checked: `run` layers ran, `cpu` of them on the CPU.
CaseResult placedPass(size_t run, std::vector<std::string> cpu) {
    // CaseResult::pass() alone means that the placement was not looked at. Setting placed gives
    // the other two fields a meaning, so that layersRun of 0 can be told from "not checked".
    CaseResult result = CaseResult::pass();
    result.placed = true;
    result.layersRun = run;
    result.cpuLayers = std::move(cpu);
    return result;
}

TEST(ConformancePlacement, SummaryNamesTheLayersThatRanAndWhere) {
    // A layer counts as run when it has a time, even a time of 0, while N/A marks the folded one.
    // The device is recognised by the _DNN ending of the type column. The rows under LayerLog and
    // BlobInfo must not be taken for layers, although one of them ends in _DNN as well.
    const std::string summary =
        "====LayerInfo====\n"
        "Index\tLayerName\tLayerType\tInferTime(Average)[us]\tVariance[us^2]\t[In]\t[Out]\n"
        "000\tshape\tShape\tN/A\tN/A\t[0]\t[1]\n"
        "001\tadd 1\tEltwise_DNN\t12\t0\t[0 1]\t[2]\n"
        "002\tcast\tCast\t3\t0\t[2]\t[3]\n"
        "003\tx_DNN\tReshape\t0\t0\t[3]\t[4]\n"
        "====LayerLog====\n"
        "001\tlog\tForce_DNN\n"
        "====BlobInfo====\n"
        "000\tx\tfloat32\t1\t10\t1\tNORMAL\n";
    const std::vector<LayerPlacement> placements = summaryPlacements(summary);
    ASSERT_EQ(placements.size(), 3u);  // the folded Shape layer is not counted
    EXPECT_EQ(placements[0].name, "add 1");
    EXPECT_TRUE(placements[0].onDevice);
    EXPECT_EQ(placements[1].name, "cast");
    EXPECT_EQ(placements[1].type, "Cast");
    EXPECT_FALSE(placements[1].onDevice);
    EXPECT_EQ(placements[2].name, "x_DNN");  // the type decides, not the name
    EXPECT_FALSE(placements[2].onDevice);
    // Without profile columns nothing is known to have run.
    EXPECT_TRUE(summaryPlacements("====LayerInfo====\nIndex\tLayerName\tLayerType\t[In]\t[Out]"
                                  "\n000\ta\tEltwise_DNN\t[0]\t[1]\n")
                    .empty());
}

TEST(ConformancePlacement, TheDnnWordIsCheckedAndWritten) {
    // The word dnn after pass claims that the case ran wholly on the device. It can follow a value
    // rule, and any other word after pass, such as cpu, is an error.
    const Expectations e = parse(
        "node/dnn pass dnn\n"
        "node/plain pass\n"
        "node/rule values=0,1 pass dnn\n"
        "node/refused refused -9 Unsupported layer: dnn\n");
    EXPECT_TRUE(e.entries.at("node/dnn").dnn);
    EXPECT_FALSE(e.entries.at("node/plain").dnn);
    EXPECT_TRUE(e.entries.at("node/rule").dnn);
    EXPECT_EQ(e.entries.at("node/rule").allowedValues, (std::vector<float>{0, 1}));
    EXPECT_FALSE(e.entries.at("node/refused").dnn);  // a reason's word, not a placement
    EXPECT_THROW(parse("node/a pass cpu\n"), std::runtime_error);

    // Each row pairs one listed line with one result. To earn the word, at least one layer must
    // have run and none on the CPU: placedPass(3, {"cast", "where"}) loses it, and so does
    // placedPass(0, {}), where everything was folded. A result without a placement check neither
    // reports a problem nor removes the word. When the outcome itself changes, that is the single
    // problem reported, and a new pass takes the word at once if it qualifies.
    struct Case {
        const char* what;
        const char* name;
        CaseResult result;
        std::string problem;  // empty: agrees with the file
        std::string updated;  // the line the update mode writes
    } cases[] = {
        {"dnn on the device", "node/dnn", placedPass(2, {}), "", "node/dnn pass dnn"},
        {"dnn with a layer on the CPU", "node/dnn", placedPass(3, {"cast", "where"}),
         "node/dnn: listed as pass dnn, but layers ran on the CPU: cast, where", "node/dnn pass"},
        {"dnn with every layer folded", "node/dnn", placedPass(0, {}),
         "node/dnn: listed as pass dnn, but no layer ran at prediction time", "node/dnn pass"},
        {"plain now wholly on the device", "node/plain", placedPass(1, {}),
         "node/plain: ran wholly on the device, listed without dnn", "node/plain pass dnn"},
        {"plain with a layer on the CPU", "node/plain", placedPass(2, {"cast"}), "",
         "node/plain pass"},
        {"plain, placement not checked", "node/plain", CaseResult::pass(), "", "node/plain pass"},
        {"dnn, placement not checked", "node/dnn", CaseResult::pass(), "", "node/dnn pass dnn"},
        {"dnn now fails", "node/dnn", CaseResult::fail("output 'y' differs"),
         "node/dnn: listed as pass, now fail output 'y' differs",
         "node/dnn fail output 'y' differs"},
        {"rule kept with the word", "node/rule", placedPass(1, {"bernoulli"}),
         "node/rule: listed as pass dnn, but layers ran on the CPU: bernoulli",
         "node/rule values=0,1 pass"},
        {"refused now passes on the device", "node/refused", placedPass(1, {}),
         "node/refused: passes but is listed as refused", "node/refused pass dnn"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::map<std::string, CaseResult> results = {{c.name, c.result}};
        const std::vector<std::string> problems = checkResults(e, results, false);
        if (c.problem.empty()) {
            // GoogleTest evaluates the streamed part only when the expectation fails, so front()
            // is not called on an empty vector.
            EXPECT_TRUE(problems.empty()) << problems.front();
        } else {
            ASSERT_EQ(problems.size(), 1u);
            EXPECT_EQ(problems[0], c.problem);
        }
        // This update is not a refresh, yet lines that stay a pass are rewritten when the word no
        // longer fits: a change of placement is treated like a change of category.
        const Expectations u = updateExpectations(e, results, false, false);
        EXPECT_EQ(u.entries.at(c.name).line, c.updated);
        std::stringstream file;
        writeExpectations(file, u);
        const Expectations read = parseExpectations(file);
        // Whatever the row started with, the updated file must agree with the result that produced
        // it, after a round trip through text.
        EXPECT_TRUE(checkResults(read, results, false).empty());
    }
}

TEST(ConformancePlacement, DeviceDnnHoldsOnADeviceButNotOnItsEmulation) {
    // device-dnn makes the same claim as dnn, but holds it only against a real device. On an
    // emulated one, layers may fall back to the CPU without breaking it. The two words set
    // separate flags, and this one must not set dnn, or the stricter check would apply under
    // emulation too.
    const Expectations e = parse("node/rnn pass device-dnn\n");
    EXPECT_TRUE(e.entries.at("node/rnn").deviceDnn);
    EXPECT_FALSE(e.entries.at("node/rnn").dnn);
    struct Case {
        const char* what;
        // Says that the run used an emulated device. The check and both updates must receive the
        // same value, since otherwise an update could write a line that the check then rejects.
        bool emulated;
        CaseResult result;
        std::string problem;  // empty: agrees with the file
        std::string updated;  // the line the update mode writes (refreshing every line)
    } cases[] = {
        {"device, wholly on it", false, placedPass(1, {}), "", "node/rnn pass device-dnn"},
        {"device, a layer on the CPU", false, placedPass(1, {"lstm"}),
         "node/rnn: listed as pass device-dnn, but layers ran on the CPU: lstm", "node/rnn pass"},
        {"emulation, a layer on the CPU", true, placedPass(1, {"lstm"}), "",
         "node/rnn pass device-dnn"},
        {"emulation, wholly on it", true, placedPass(1, {}), "", "node/rnn pass device-dnn"},
        {"emulation, now failing", true, CaseResult::fail("output 'y' differs"),
         "node/rnn: listed as pass, now fail output 'y' differs",
         "node/rnn fail output 'y' differs"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::map<std::string, CaseResult> results = {{"node/rnn", c.result}};
        const std::vector<std::string> problems = checkResults(e, results, false, c.emulated);
        if (c.problem.empty()) {
            EXPECT_TRUE(problems.empty()) << problems.front();
        } else {
            ASSERT_EQ(problems.size(), 1u);
            EXPECT_EQ(problems[0], c.problem);
        }
        // A plain update keeps the line wherever the placement holds.
        const Expectations kept = updateExpectations(e, results, false, false, c.emulated);
        // Rows with a problem are left out, because there even a plain update has to change the
        // line.
        if (c.problem.empty()) {
            EXPECT_EQ(kept.entries.at("node/rnn").line, "node/rnn pass device-dnn");
        }
        // The refresh is the harder test: it rewrites each line, yet under emulation it must still
        // write device-dnn. Such a run says nothing about the real device and may neither drop the
        // claim nor turn it into dnn.
        const Expectations u = updateExpectations(e, results, false, true, c.emulated);
        EXPECT_EQ(u.entries.at("node/rnn").line, c.updated);
        std::stringstream file;
        writeExpectations(file, u);
        EXPECT_TRUE(checkResults(parseExpectations(file), results, false, c.emulated).empty());
    }
}

TEST(ConformanceExpectations, SummaryCountsEachCategory) {
    const std::map<std::string, CaseResult> results = {
        {"a", CaseResult::pass()},          {"b", CaseResult::refused(-9, "")},
        {"c", CaseResult::refused(-9, "")}, {"d", CaseResult::fail("")},
        {"e", CaseResult::skipped("")},
    };
    // The total is the number of results, 1 + 2 + 1 + 1 = 5, and skipped cases are part of it.
    EXPECT_EQ(summaryLine(results),
              "conformance: 1 passed, 2 refused, 1 failed, 1 skipped of 5 cases");
}

// ---- environments

TEST(ConformanceEnvironment, NamesAndRecordsPickTheEnvironment) {
    // The engine's list: the CPU, a BLAS record, another plug-in's records, then the
    // Vulkan plug-in's FP16 record before its FP32 one.
    const std::vector<EnvironmentRecord> list = {
        {0, NODRA_ENVIRONMENT_CPU, NODRA_BACKEND_CPU, 0},
        {1, NODRA_ENVIRONMENT_CPU_BLAS, NODRA_BACKEND_BLAS, 0},
        {2, NODRA_ENVIRONMENT_ACCELERATOR, kVulkanBackend + 1, 0},
        {3, NODRA_ENVIRONMENT_ACCELERATOR, kVulkanBackend + 1, NODRA_ENVIRONMENT_PROPERTY_FP16},
        {4, NODRA_ENVIRONMENT_ACCELERATOR, kVulkanBackend, NODRA_ENVIRONMENT_PROPERTY_FP16},
        {5, NODRA_ENVIRONMENT_ACCELERATOR, kVulkanBackend, 0},
        {6, NODRA_ENVIRONMENT_ACCELERATOR, kCudaBackend, 0},
        {7, NODRA_ENVIRONMENT_ACCELERATOR, kCudaBackend, NODRA_ENVIRONMENT_PROPERTY_FP16},
    };
    // The first two records, standing for a machine without an accelerator.
    const std::vector<EnvironmentRecord> cpuOnly(list.begin(), list.begin() + 2);
    struct Case {
        const char* name;
        // Held by reference, which works because both lists are locals that outlive the table.
        const std::vector<EnvironmentRecord>& records;
        // Empty when the name is known but no record fits, as for "vulkan" in the CPU list. "cpu"
        // gives -1 with either list, not the 0 of the CPU record. "vulkan" must pick 5 although
        // the half precision record 4 comes first, so taking the first record of the right backend
        // is not enough; for "cuda" the order is reversed.
        std::optional<int32_t> id;
    };
    const Case cases[] = {
        {"cpu", list, -1},        {"cpu", cpuOnly, -1},    {"vulkan", list, 5},
        {"vulkan-fp16", list, 4}, {"vulkan", cpuOnly, {}}, {"vulkan-fp16", cpuOnly, {}},
        {"cuda", list, 6},        {"cuda-fp16", list, 7},  {"cuda", cpuOnly, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::optional<EnvironmentChoice> choice = environmentChoice(c.name);
        // ASSERT, since the next line dereferences the optional.
        ASSERT_TRUE(choice);
        EXPECT_EQ(pickEnvironment(*choice, c.records), c.id);
    }
    // Names must match exactly, including case. An unknown name already fails here, which keeps it
    // apart from a known environment that is absent from the machine.
    for (const char* unknown : {"", "CPU", "vulkan16", "cuda16", "CUDA"}) {
        EXPECT_FALSE(environmentChoice(unknown)) << unknown;
    }
    // Half precision is compared more loosely than single precision, which keeps the
    // CPU's tolerance.
    const Tolerance cpu = environmentChoice("cpu")->tolerance;
    const Tolerance fp32 = environmentChoice("vulkan")->tolerance;
    const Tolerance fp16 = environmentChoice("vulkan-fp16")->tolerance;
    EXPECT_EQ(environmentChoice("cuda-fp16")->tolerance.rtol, fp16.rtol);
    EXPECT_EQ(fp32.rtol, cpu.rtol);
    EXPECT_EQ(fp32.atol, cpu.atol);
    EXPECT_GT(fp16.rtol, cpu.rtol);
    EXPECT_GT(fp16.atol, cpu.atol);
    // The difference is 3 at a size of 1000. The single precision limit there is about 1 and must
    // reject it, so the half precision limit has to be at least three times as wide at this point.
    EXPECT_TRUE(closeEnough(1000.0f, 1003.0f, fp16));
    EXPECT_FALSE(closeEnough(1000.0f, 1003.0f, fp32));
}

// A case is a directory that holds model.onnx, and its name includes the group, as in the
// expectations file. test_b is written before test_a to show that the order comes from sorting.
// The group "absent" has no directory and is passed over without an error.
TEST(ConformanceCases, FindsCaseDirectoriesSorted) {
    TempDir dir;
    dir.write("node/test_b/model.onnx", "");
    dir.write("node/test_a/model.onnx", "");
    dir.write("node/not_a_case/readme", "");
    dir.write("simple/test_c/model.onnx", "");
    EXPECT_EQ(discoverCases(dir.path(), {"node", "simple", "absent"}),
              (std::vector<std::string>{"node/test_a", "node/test_b", "simple/test_c"}));
}

// ---- running a case through the C interface

// A model whose graph has the given nodes (op type, input, output) and values.
std::string modelBytes(const std::vector<std::string>& inputs,
                       const std::vector<std::string>& outputs,
                       const std::vector<std::vector<std::string>>& nodes = {},
                       const std::vector<uint64_t>& dims = {2, 3}, int elemType = 1) {
    ProtoBytes graph;
    for (const auto& node : nodes) {
        // Each node needs exactly the three strings in the order operator, input, output.
        // NodeProto keeps the operator in field 4 and the names in fields 1 and 2, so the indices
        // look shuffled.
        graph.message(1, ProtoBytes().bytes(1, node[1]).bytes(2, node[2]).bytes(4, node[0]));
    }
    graph.bytes(2, "g");
    // All inputs and outputs share one shape and one element type, which is enough for the small
    // graphs below.
    for (const auto& name : inputs) graph.message(11, tensorValueInfo(name, elemType, dims));
    for (const auto& name : outputs) graph.message(12, tensorValueInfo(name, elemType, dims));
    // Besides the graph the model carries IR version 8 and an operator set import of version 13.
    // The import has no domain, which in ONNX means the default operator set.
    return ProtoBytes().varint(1, 8).message(8, ProtoBytes().varint(2, 13)).message(7, graph).str();
}

// Lays out one case on disk as the runner expects it: case/model.onnx and the tensors under
// case/test_data_set_0. The directory belongs to the struct, so each scope below works on files of
// its own.
struct CaseDir {
    TempDir dir{"nodra_conformance"};
    void model(const std::string& bytes) const { dir.write("case/model.onnx", bytes); }
    // Writing a file name again must replace its content; the value rule scope swaps its input and
    // output this way between runs.
    void data(const std::string& file, const ProtoBytes& tensor) const {
        dir.write("case/test_data_set_0/" + file, tensor.str());
    }
    CaseResult run(const RunOptions& options = {}) const {
        return runCase(dir.path() / "case", options);
    }
};

// Most scopes use a graph without nodes whose input "x" is also its output. The engine then
// returns what it was fed, so the output file alone decides the result and no operator has to work
// for the runner to be tested.
TEST(ConformanceRun, PassesFailsRefusesAndSkips) {
    const std::vector<float> values = {1, -2, 3, 0.5f, 0, 7};
    {
        SCOPED_TRACE("graph input handed out as output");
        CaseDir c;
        c.model(modelBytes({"x"}, {"x"}));
        c.data("input_0.pb", floatTensor("x", {2, 3}, values));
        c.data("output_0.pb", floatTensor("x", {2, 3}, values));
        const CaseResult r = c.run();
        EXPECT_EQ(r.outcome, Outcome::Pass) << r.reason;
    }
    {
        SCOPED_TRACE("unnamed tensors go to the graph's entries in order");
        CaseDir c;
        c.model(modelBytes({"x"}, {"x"}, {}, {6}));
        // Empty names force the match by position: the first input file goes to the first graph
        // input and the first output file to the first output.
        c.data("input_0.pb", floatTensor("", {6}, values));
        c.data("output_0.pb", floatTensor("", {6}, values));
        const CaseResult r = c.run();
        EXPECT_EQ(r.outcome, Outcome::Pass) << r.reason;
    }
    {
        SCOPED_TRACE("scalar");
        CaseDir c;
        // The two empty braces are the nodes and the dims; without the second, the default shape
        // {2, 3} would apply. The tensors have no dims either, so the shapes agree at rank 0.
        c.model(modelBytes({"x"}, {"x"}, {}, {}));
        c.data("input_0.pb", ProtoBytes().varint(kDataType, 1).bytes(kRawData, rawFloats({2.5f})));
        c.data("output_0.pb", ProtoBytes().varint(kDataType, 1).bytes(kRawData, rawFloats({2.5f})));
        const CaseResult r = c.run();
        EXPECT_EQ(r.outcome, Outcome::Pass) << r.reason;
    }
    {
        SCOPED_TRACE("int64 values pass through float");
        CaseDir c;
        c.model(modelBytes({"x"}, {"x"}, {}, {3}, 7));
        const uint64_t minusOne = static_cast<uint64_t>(int64_t{-1});
        const ProtoBytes ints = ProtoBytes().varint(kDims, 3).varint(kDataType, 7).packedVarints(
            kInt64Data, {minusOne, 0, 40});
        c.data("input_0.pb", ints);
        c.data("output_0.pb", ints);
        const CaseResult r = c.run();
        EXPECT_EQ(r.outcome, Outcome::Pass) << r.reason;
    }
    {
        SCOPED_TRACE("integers are compared exactly");
        CaseDir c;
        c.model(modelBytes({"x"}, {"x"}, {}, {2}, 7));
        // 4000 against 4001 would pass the float tolerance, whose limit here is about 4. The
        // failure shows that the integer element type switches the tolerance off.
        c.data("input_0.pb", ProtoBytes().varint(kDims, 2).varint(kDataType, 7)
                                 .packedVarints(kInt64Data, {4000, 7}));
        c.data("output_0.pb", ProtoBytes().varint(kDims, 2).varint(kDataType, 7)
                                  .packedVarints(kInt64Data, {4001, 7}));
        const CaseResult r = c.run();
        EXPECT_EQ(r.outcome, Outcome::Fail);
        EXPECT_EQ(r.reason,
                  "output 'x': 1 of 2 elements differ, first at 0: got 4000 expected 4001");
    }
    {
        SCOPED_TRACE("leading axes of size 1 count");
        CaseDir c;
        c.model(modelBytes({"x"}, {"x"}));
        c.data("input_0.pb", floatTensor("x", {2, 3}, values));
        // The same six values with an extra axis in front. Only a comparison of the full shape can
        // tell them apart.
        c.data("output_0.pb", floatTensor("x", {1, 2, 3}, values));
        const CaseResult r = c.run();
        EXPECT_EQ(r.outcome, Outcome::Fail);
        EXPECT_EQ(r.reason, "output 'x' shape [2,3] expected [1,2,3]");
    }
    {
        SCOPED_TRACE("values differ");
        CaseDir c;
        c.model(modelBytes({"x"}, {"x"}));
        c.data("input_0.pb", floatTensor("x", {2, 3}, values));
        // The last value is off by 0.1, while the limit around 7 is about 0.007. The message shows
        // 7.0999999 because 7.1 has no exact float form and the number is printed with enough
        // digits to reveal it.
        c.data("output_0.pb", floatTensor("x", {2, 3}, {1, -2, 3, 0.5f, 0, 7.1f}));
        const CaseResult r = c.run();
        EXPECT_EQ(r.outcome, Outcome::Fail);
        EXPECT_EQ(r.reason,
                  "output 'x': 1 of 6 elements differ, first at 5: got 7 expected 7.0999999");
    }
    {
        SCOPED_TRACE("shape differs");
        CaseDir c;
        c.model(modelBytes({"x"}, {"x"}));
        c.data("input_0.pb", floatTensor("x", {2, 3}, values));
        // Same values and same element count, so nothing but the shape is reported.
        c.data("output_0.pb", floatTensor("x", {3, 2}, values));
        const CaseResult r = c.run();
        EXPECT_EQ(r.outcome, Outcome::Fail);
        EXPECT_EQ(r.reason, "output 'x' shape [2,3] expected [3,2]");
    }
    {
        SCOPED_TRACE("operator the engine does not have");
        CaseDir c;
        c.model(modelBytes({"x"}, {"y"}, {{"NoSuchOperator", "x", "y"}}));
        c.data("input_0.pb", floatTensor("x", {2, 3}, values));
        c.data("output_0.pb", floatTensor("y", {2, 3}, values));
        const CaseResult r = c.run();
        EXPECT_EQ(r.outcome, Outcome::Refused);
        EXPECT_LT(r.status, 0);
        // The reason must name the operator, as that is what makes a refusal line in the
        // expectations file useful.
        EXPECT_NE(r.reason.find("NoSuchOperator"), std::string::npos) << r.reason;
        // The temporary directory is stripped from the reason. Its path would otherwise end up in
        // the expectations file and tie the line to one machine.
        EXPECT_EQ(r.reason.find(c.dir.path().string()), std::string::npos) << r.reason;
    }
    {
        SCOPED_TRACE("input without a blob of that name");
        CaseDir c;
        c.model(modelBytes({"x"}, {"x"}));
        // A tensor with a name is matched by that name and not by position, unlike the unnamed
        // ones above. The failed match counts as a refusal with a status, not as a failed
        // comparison.
        c.data("input_0.pb", floatTensor("other", {2, 3}, values));
        c.data("output_0.pb", floatTensor("x", {2, 3}, values));
        const CaseResult r = c.run();
        EXPECT_EQ(r.outcome, Outcome::Refused);
        EXPECT_EQ(r.status, -12);
    }
    {
        SCOPED_TRACE("string data");
        CaseDir c;
        c.model(modelBytes({"x"}, {"x"}));
        // No output file is written, because the case ends as soon as the input turns out to have
        // no float form. The reason starts with the file name, so it is clear which tensor was at
        // fault.
        c.data("input_0.pb", ProtoBytes().varint(kDims, 1).varint(kDataType, 8).bytes(6, "a"));
        const CaseResult r = c.run();
        EXPECT_EQ(r.outcome, Outcome::Skipped);
        EXPECT_EQ(r.reason, "input_0.pb: element type string has no float form");
    }
    {
        SCOPED_TRACE("a value rule checks shape, element type and range, not values");
        RunOptions bits;
        bits.allowedValues = {0, 1};
        const std::vector<float> drawn = {1, 0, 0, 1, 1, 1};
        CaseDir c;
        c.model(modelBytes({"x"}, {"x"}));
        c.data("input_0.pb", floatTensor("x", {2, 3}, drawn));
        // The expected values differ from the fed ones on purpose. With the rule the case passes
        // since all outputs are 0 or 1; the run without options compares values and fails.
        c.data("output_0.pb", floatTensor("x", {2, 3}, {0, 1, 1, 0, 0, 0}));
        CaseResult r = c.run(bits);
        EXPECT_EQ(r.outcome, Outcome::Pass) << r.reason;
        EXPECT_EQ(c.run().outcome, Outcome::Fail);
        // The 2 at index 2 is outside {0, 1}, so the rule still catches a wrong range.
        c.data("input_0.pb", floatTensor("x", {2, 3}, {1, 0, 2, 1, 1, 1}));
        r = c.run(bits);
        EXPECT_EQ(r.outcome, Outcome::Fail);
        EXPECT_EQ(r.reason,
                  "output 'x': 1 of 6 elements outside the allowed values, first at 2: 2");
        c.data("input_0.pb", floatTensor("x", {2, 3}, drawn));
        // The values are all allowed, but the shape is wrong, and the rule does not excuse that.
        c.data("output_0.pb", floatTensor("x", {3, 2}, drawn));
        EXPECT_EQ(c.run(bits).reason, "output 'x' shape [2,3] expected [3,2]");
        // Now shape and values fit and only the element type is wrong: the expected tensor is
        // double while the model's output is float. The two dims are written as separate varints,
        // which adds up to the shape {2, 3}.
        const double wide[6] = {0, 1, 1, 0, 0, 0};
        std::string wideRaw(sizeof wide, '\0');
        std::memcpy(wideRaw.data(), wide, sizeof wide);
        c.data("output_0.pb", ProtoBytes()
                                  .varint(kDims, 2)
                                  .varint(kDims, 3)
                                  .varint(kDataType, 11)
                                  .bytes(kRawData, wideRaw));
        r = c.run(bits);
        EXPECT_EQ(r.outcome, Outcome::Fail);
        EXPECT_EQ(r.reason, "output 'x' is float32, expected float64");
    }
    {
        SCOPED_TRACE("no data set");
        CaseDir c;
        c.model(modelBytes({"x"}, {"x"}));
        // With nothing to compare there is no evidence for a pass or a failure, so the case counts
        // as skipped.
        EXPECT_EQ(c.run().outcome, Outcome::Skipped);
    }
}

}  // namespace
}  // namespace conformance_test
}  // namespace nodra::conformance
