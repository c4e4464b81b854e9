// SplitToSequence run directly on blobs: a chunk size, a split list, single slices kept
// or removed, negative axes; element names seq0, seq1, ...; pieces along axis 0 are
// views into the input's buffer, pieces along other axes copies; split values that do
// not tile the axis and axes outside the rank are refused.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "core/graph/blob.h"
#include "core/graph/layer/split_to_sequence_layer.h"
#include "runtime/nodra_instance.h"
#include "support/node_tree.h"
#include "support/sequence_blobs.h"
#include "util/datatype.h"
#include "util/exceptions.h"

namespace split_to_sequence_layer_test {
namespace {

using nodra::NodraInstance;
using nodra::core::Blob;
using nodra::core::Shape;
using nodra::core::SplitToSequenceLayer;
using BlobPtr = std::shared_ptr<Blob>;

// Sizes of 0 kept as sizes (the uint32 list would read them as not known yet).
Shape settledShape(const std::vector<uint32_t>& dims) {
    return Shape(std::vector<int32_t>(dims.begin(), dims.end()));
}

// x[i] = i over the shape, row-major.
std::vector<float> pieceOf(const std::vector<uint32_t>& dims, size_t axis, uint32_t begin,
                           uint32_t count) {
    // With dims {2, 3, 4} and axis 1, outer is 2 and inner is 4: the piece is built from two runs,
    // each made of rows of four neighbouring values. With axis 0 the first loop does not run and
    // outer stays 1.
    uint64_t outer = 1, inner = 1;
    for (size_t d = 0; d < axis; ++d) outer *= dims[d];
    for (size_t d = axis + 1; d < dims.size(); ++d) inner *= dims[d];
    std::vector<float> values;
    for (uint64_t o = 0; o < outer; ++o) {
        for (uint64_t m = begin; m < begin + count; ++m) {
            for (uint64_t i = 0; i < inner; ++i) {
                // The value is the element's flat position in the whole input, not in the piece.
                // For dims {2, 6}, axis 1, begin 4 and count 2, inner is 1 and the result is 4, 5,
                // 10, 11; the 10 comes from o = 1, m = 4 as (1 * 6 + 4) * 1 + 0.
                values.push_back(static_cast<float>((o * dims[axis] + m) * inner + i));
            }
        }
    }
    return values;
}

// The blob is marked int64 while its elements are written as floats. A scalar split must come with
// exactly one value, because the loop writes split.size() elements whatever the shape says.
BlobPtr splitBlob(const std::shared_ptr<NodraInstance>& instance, const std::vector<int64_t>& split,
                  bool scalar) {
    auto blob = std::make_shared<Blob>("split", instance);
    blob->setDatatype(nodra::util::kDatatypeInt64);
    blob->setShape(scalar ? Shape::makeScalar() : Shape(static_cast<uint32_t>(split.size())));
    float* data = blob->getTensorForWrite(1)->getMutableDataAs<float>();
    for (size_t i = 0; i < split.size(); ++i) data[i] = static_cast<float>(split[i]);
    blob->finishUpdate();
    return blob;
}

// Each case runs the layer once on a counting input and compares the pieces with pieceOf, which
// works out the same cut from positions alone. The storage of each piece is checked as well as its
// values.
TEST(SplitToSequence, CutsThePiecesAndNamesThemAfterTheOutput) {
    struct Case {
        const char* label;
        std::vector<uint32_t> dims;
        int32_t axis;
        bool keepdims;
        std::vector<int64_t> split;  // empty: no split input
        bool scalarSplit;
        // A shape with one dimension fewer than dims means the split axis was removed. The loop
        // below tells the two forms apart by this rank.
        std::vector<std::vector<uint32_t>> shapes;
        std::vector<uint32_t> begins;  // each piece's first index along the axis
    };
    // A chunk of 4 on an extent of 6 leaves a last piece of 2, and a chunk of 5 on an extent of 3
    // gives one piece of 3. Without a split input the pieces are single slices. Each begin is the
    // sum of the sizes before it, so {0, 6, 0} starts at 0, 0 and 6. With a split list the axis
    // stays even when keepdims is false.
    const Case cases[] = {
        {"chunk size 4", {2, 6}, 1, true, {4}, true, {{2, 4}, {2, 2}}, {0, 4}},
        {"chunk size in a one-element list", {2, 6}, 1, true, {4}, false, {{2, 4}, {2, 2}}, {0, 4}},
        {"chunk size past the extent", {2, 3}, 0, true, {5}, true, {{2, 3}}, {0}},
        {"split list", {2, 6}, 1, true, {1, 5}, false, {{2, 1}, {2, 5}}, {0, 1}},
        {"split list, keepdims ignored",
         {2, 6},
         -1,
         false,
         {3, 3},
         false,
         {{2, 3}, {2, 3}},
         {0, 3}},
        {"axis 0, keepdims", {3, 4}, 0, true, {}, false, {{1, 4}, {1, 4}, {1, 4}}, {0, 1, 2}},
        {"axis 0, no keepdims", {3, 4}, 0, false, {}, false, {{4}, {4}, {4}}, {0, 1, 2}},
        {"middle axis, no keepdims",
         {2, 3, 4},
         1,
         false,
         {},
         false,
         {{2, 4}, {2, 4}, {2, 4}},
         {0, 1, 2}},
        {"axis -1", {2, 3}, -1, true, {}, false, {{2, 1}, {2, 1}, {2, 1}}, {0, 1, 2}},
        {"axis 0 of a vector, no keepdims", {2}, 0, false, {}, false, {{}, {}}, {0, 1}},
        {"pieces of extent 0",
         {2, 6},
         1,
         true,
         {0, 6, 0},
         false,
         {{2, 0}, {2, 6}, {2, 0}},
         {0, 0, 6}},
        {"slices of an input without elements",
         {3, 0},
         0,
         true,
         {},
         false,
         {{1, 0}, {1, 0}, {1, 0}},
         {0, 1, 2}},
        {"axis 0, a piece of extent 0", {3, 2}, 0, true, {3, 0}, false, {{3, 2}, {0, 2}}, {0, 3}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        auto instance = std::make_shared<NodraInstance>(1);
        BlobPtr x = nodra::test::makeCountingBlob(instance, "x", settledShape(c.dims), 0);
        std::vector<BlobPtr> inputs{x};
        // Leaving the second input out altogether is what selects single slices; an empty split
        // blob is not passed for it.
        if (!c.split.empty()) inputs.push_back(splitBlob(instance, c.split, c.scalarSplit));
        auto out = std::make_shared<Blob>("seq", instance);
        out->setDatatype(1);
        SplitToSequenceLayer layer(c.axis, c.keepdims);
        ASSERT_TRUE(nodra::test::runConnectedLayer(layer, instance, inputs, out));

        const std::vector<BlobPtr> elements = out->getSequenceBlobs();
        // This has to stop the case on a mismatch, since the loop below uses the element index to
        // read c.shapes and c.begins.
        ASSERT_EQ(elements.size(), c.shapes.size());
        // The vectors hold shared pointers, so this asks for the very same Blob objects from the
        // layer and from the output, not for blobs of equal content.
        EXPECT_EQ(layer.getElements(), elements);
        // The sum is unsigned and wraps round to the right index: -1 with two dimensions becomes
        // 1. It relies on the axis being at least -rank, which holds for the cases above.
        const size_t axis = static_cast<size_t>(c.axis < 0 ? c.axis + c.dims.size() : c.axis);
        // An input without elements is not read here. The null pointer is not used later, because
        // the address comparison is reached only for a piece with elements, which such an input
        // cannot give.
        const float* base =
            x->getShape().isEmpty() ? nullptr : x->getTensorForRead(1)->getDataAs<float>();
        for (size_t i = 0; i < elements.size(); ++i) {
            SCOPED_TRACE(i);
            Blob& element = *elements[i];
            EXPECT_EQ(element.getName(), "seq" + std::to_string(i));
            EXPECT_EQ(element.getShape(),
                      Shape(std::vector<int32_t>(c.shapes[i].begin(), c.shapes[i].end())));
            // When the axis was removed, c.shapes[i][axis] would be another dimension or lie past
            // the end. For {2, 3, 4} cut on axis 1 the shape is {2, 4} and index 1 would read 4,
            // while the slice covers just one index of the axis.
            const uint32_t rows = c.shapes[i].size() == c.dims.size() ? c.shapes[i][axis] : 1;
            EXPECT_EQ(nodra::test::floatValuesOf(element),
                      pieceOf(c.dims, axis, c.begins[i], rows));
            // This test comes before the one for axis 0, because a piece such as {0, 2} is cut
            // along axis 0 and still must not be a view.
            if (element.getShape().isEmpty()) {
                // Nothing to hold: no data of its own, no view.
                EXPECT_FALSE(element.getCpuView().isInUse());
            } else if (axis == 0) {
                // A view into the input at the piece's first element.
                EXPECT_EQ(element.getCpuView().state(), nodra::core::blob::VIEW_READONLY);
                // As x[i] = i, the first value of a piece is also its offset in elements. For {3,
                // 4} and begin 2 that value is 8, so the piece must point at base + 8. Comparing
                // addresses proves that nothing was copied, which equal values could not.
                EXPECT_EQ(element.getTensorForRead(1)->getDataAs<float>(),
                          base + static_cast<size_t>(pieceOf(c.dims, 0, c.begins[i], 1).front()));
            } else {
                EXPECT_EQ(element.getCpuView().state(), nodra::core::blob::VIEW_MAIN);
            }
        }
    }
}

// The split values are checked against the axis extent, and the axis against the rank. For rank 2
// the accepted axes are -2 to 1, so the last two cases sit just outside each end.
TEST(SplitToSequence, RefusesSplitsThatDoNotTileTheAxisAndAxesOutsideTheRank) {
    struct Case {
        const char* label;
        std::vector<uint32_t> dims;
        int32_t axis;
        std::vector<int64_t> split;
        bool scalarSplit;
        const char* message;
    };
    // {7, -1} adds up to 6, so only the sign check can refuse it. The two huge entries are 2^62
    // each, which a float holds exactly; their sum, 2^63, is one more than int64 can hold and must
    // still be reported as a wrong sum. The inputs of 3000000 by 0 hold no data, yet would need an
    // element blob for each piece.
    const Case cases[] = {
        {"sum below the extent",
         {2, 6},
         1,
         {1, 2},
         false,
         "split sizes do not add up to the axis extent 6."},
        {"sum above the extent",
         {2, 6},
         1,
         {4, 4},
         false,
         "split sizes do not add up to the axis extent 6."},
        {"zero chunk", {2, 6}, 1, {0}, true, "split chunk size is 0."},
        {"negative chunk", {2, 6}, 1, {-2}, true, "split[0] is -2, negative."},
        {"negative entry", {2, 6}, 1, {7, -1}, false, "split[1] is -1, negative."},
        {"huge entries",
         {2, 6},
         1,
         {4611686018427387904, 4611686018427387904},
         false,
         "split sizes do not add up to the axis extent 6."},
        {"millions of slices of nothing",
         {3000000, 0},
         0,
         {},
         false,
         "split into 3000000 pieces of an input of 0 elements."},
        {"millions of chunks of nothing",
         {3000000, 0},
         0,
         {1},
         true,
         "split into 3000000 pieces of an input of 0 elements."},
        {"axis = rank", {2, 3}, 2, {}, false, "axis 2 is not in range(-2..1)."},
        {"axis below -rank", {2, 3}, -3, {}, false, "axis -3 is not in range(-2..1)."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        auto instance = std::make_shared<NodraInstance>(1);
        std::vector<BlobPtr> inputs{
            nodra::test::makeCountingBlob(instance, "x", settledShape(c.dims), 0)};
        if (!c.split.empty()) inputs.push_back(splitBlob(instance, c.split, c.scalarSplit));
        auto out = std::make_shared<Blob>("seq", instance);
        out->setDatatype(1);
        SplitToSequenceLayer layer(c.axis, true);
        // The expected code is -10 for all the cases, so it is the message that tells one refusal
        // from another.
        nodra::test::expectNodraError(
            [&] { nodra::test::runConnectedLayer(layer, instance, inputs, out); }, -10, c.message);
    }
}

TEST(SplitToSequence, BuilderReadsAxisAndKeepdimsAndIgnoresOtherAttributes) {
    nodra::test::NodeTree node(R"(input: "x" output: "s" op_type: "SplitToSequence"
        attribute { name: "axis" i: -2 } attribute { name: "keepdims" i: 0 }
        attribute { name: "other" i: 3 })");
    SplitToSequenceLayer::OnnxBuilder builder(*node, 11);
    // The builder keeps the negative axis as written, since the node alone gives no rank to count
    // it from.
    EXPECT_EQ(builder.axis, -2);
    EXPECT_FALSE(builder.keepdims);
    EXPECT_EQ(builder.build(nullptr)->getDisplayType(), "SplitToSequence");
    // The constructor itself must throw, so it runs inside the lambda. Opset 10 is the nearest
    // value below the supported range, and 11 above is its lowest accepted one.
    nodra::test::expectNodraError([&] { SplitToSequenceLayer::OnnxBuilder refused(*node, 10); },
                                  -10, "Supported opset is 11-24");
}

}  // namespace
}  // namespace split_to_sequence_layer_test
