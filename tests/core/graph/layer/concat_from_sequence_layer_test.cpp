// ConcatFromSequence run directly on sequence blobs: along an existing axis, along a
// new axis at the front, in the middle and at the end, with elements without values
// skipped (also as the first element, which still fixes the extents), int64 elements
// through float32; mismatched elements, axes outside the range and an empty sequence
// are refused.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "core/graph/blob.h"
#include "core/graph/layer/concat_from_sequence_layer.h"
#include "runtime/nodra_instance.h"
#include "support/node_tree.h"
#include "support/sequence_blobs.h"
#include "util/datatype.h"
#include "util/exceptions.h"

namespace concat_from_sequence_layer_test {
namespace {

using nodra::NodraInstance;
using nodra::core::Blob;
using nodra::core::ConcatFromSequenceLayer;
using nodra::core::Shape;
using BlobPtr = std::shared_ptr<Blob>;

// Element k holds 100 k, 100 k + 1, ... over its shape.
std::vector<BlobPtr> elementsOf(const std::shared_ptr<NodraInstance>& instance,
                                const std::vector<std::vector<uint32_t>>& shapes,
                                int32_t datatype) {
    // An empty shape list gives an empty vector, which is how the "no element" cases below get
    // their sequence.
    std::vector<BlobPtr> elements;
    for (size_t k = 0; k < shapes.size(); ++k) {
        // The start value 100 k shows which element a number came from: element 1 of shape {4, 3}
        // holds 100 to 111. This stays unambiguous while an element has at most 100 values, so
        // keep the test shapes small.
        elements.push_back(nodra::test::makeCountingBlob(
            instance, "e" + std::to_string(k),
            Shape(std::vector<int32_t>(shapes[k].begin(), shapes[k].end())), 100.0f * k, datatype));
    }
    return elements;
}

// The plain reference: the output's index along the joining axis walks the elements.
std::vector<float> reference(const std::vector<std::vector<uint32_t>>& shapes, size_t axis,
                             bool newAxis) {
    // Collects the indices of the elements that have values, in sequence order. {0, 3} multiplies
    // to 0 and is left out, while a scalar's empty product is 1 and would stay.
    std::vector<size_t> used;
    for (size_t k = 0; k < shapes.size(); ++k) {
        uint64_t count = 1;
        for (uint32_t d : shapes[k]) count *= d;
        if (count != 0) used.push_back(k);
    }
    // The first element with values supplies the extents. At least one must exist, since front()
    // on an empty list is undefined; the cases without elements never call this function.
    const std::vector<uint32_t>& dims = shapes[used.front()];
    // outer counts the blocks before the joining axis and inner the values after it. A new axis
    // uses up no extent of the element, so inner then starts at axis itself: for {2, 3} and axis
    // 1, inner is 3 with a new axis and 1 without.
    uint64_t outer = 1, inner = 1;
    for (size_t d = 0; d < axis; ++d) outer *= dims[d];
    for (size_t d = newAxis ? axis : axis + 1; d < dims.size(); ++d) inner *= dims[d];
    std::vector<float> values;
    for (uint64_t o = 0; o < outer; ++o) {
        for (size_t k : used) {
            // Along a new axis each element takes up exactly one step; along an existing one it
            // takes its own extent.
            const uint64_t width = newAxis ? 1 : shapes[k][axis];
            for (uint64_t w = 0; w < width; ++w) {
                for (uint64_t i = 0; i < inner; ++i) {
                    // (o * width + w) * inner + i is the flat position inside element k. Joining
                    // {2, 3} and {4, 3} on axis 0 gives outer 1 and inner 3, so k = 1, w = 2, i =
                    // 1 reads position 7, value 107. k is the index in the full sequence, so
                    // skipped elements do not shift the values.
                    values.push_back(100.0f * k + static_cast<float>((o * width + w) * inner + i));
                }
            }
        }
    }
    return values;
}

TEST(ConcatFromSequence, JoinsTheElementsInOrder) {
    struct Case {
        const char* label;
        std::vector<std::vector<uint32_t>> shapes;
        int32_t axis;
        bool newAxis;
        std::vector<int32_t> expected;
        int32_t datatype;
    };
    // Empty elements add nothing to either kind of join: {2, 3}, {0, 3}, {1, 3} give 2 + 0 + 1 = 3
    // rows, and with a new axis only the two filled elements count, giving {2, 2, 3}.
    const Case cases[] = {
        {"axis 0", {{2, 3}, {4, 3}}, 0, false, {6, 3}, 1},
        {"axis -1", {{2, 3}, {2, 1}, {2, 2}}, -1, false, {2, 6}, 1},
        {"new axis 0", {{2, 3}, {2, 3}, {2, 3}}, 0, true, {3, 2, 3}, 1},
        {"new axis 1", {{2, 3}, {2, 3}, {2, 3}}, 1, true, {2, 3, 3}, 1},
        {"new axis 2", {{2, 3}, {2, 3}, {2, 3}}, 2, true, {2, 3, 3}, 1},
        {"new axis -1", {{2, 3}, {2, 3}, {2, 3}}, -1, true, {2, 3, 3}, 1},
        {"new axis -3", {{2, 3}, {2, 3}}, -3, true, {2, 2, 3}, 1},
        {"an empty element in the middle", {{2, 3}, {0, 3}, {1, 3}}, 0, false, {3, 3}, 1},
        {"an empty first element", {{0, 3}, {2, 3}, {1, 3}}, 0, false, {3, 3}, 1},
        {"empty elements with a new axis", {{2, 3}, {0, 3}, {2, 3}}, 0, true, {2, 2, 3}, 1},
        {"int64 elements", {{1, 2}, {1, 2}}, 1, false, {1, 4}, nodra::util::kDatatypeInt64},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        auto instance = std::make_shared<NodraInstance>(1);
        BlobPtr sequence = nodra::test::makeSequenceBlob(
            instance, "s", elementsOf(instance, c.shapes, c.datatype), c.datatype);
        auto out = std::make_shared<Blob>("y", instance);
        out->setDatatype(c.datatype);
        ConcatFromSequenceLayer layer(c.axis, c.newAxis);
        EXPECT_EQ(layer.getDisplayType(), "ConcatFromSequence");
        // ASSERT ends the whole test here, because the shape and values of a layer that did not
        // run mean nothing.
        ASSERT_TRUE(nodra::test::runConnectedLayer(layer, instance, {sequence}, out));
        EXPECT_EQ(out->getShape(), Shape(c.expected));
        // A negative axis counts from the rank of the output, which includes the new axis. For
        // elements {2, 3}, new axis -1 becomes 3 - 1 = 2; using the element rank would give 1.
        const size_t rank = c.expected.size();
        const size_t axis =
            static_cast<size_t>(c.axis < 0 ? c.axis + static_cast<int32_t>(rank) : c.axis);
        // Exact comparison works because all values are small whole numbers, which float32 holds
        // without rounding.
        EXPECT_EQ(nodra::test::floatValuesOf(*out), reference(c.shapes, axis, c.newAxis));
    }
}

TEST(ConcatFromSequence, RefusesMismatchedElementsAxesOutsideAndEmptySequences) {
    struct Case {
        const char* label;
        std::vector<std::vector<uint32_t>> shapes;
        int32_t axis;
        bool newAxis;
        const char* message;
    };
    // For element rank r an existing axis runs from -r to r - 1 and a new one from -(r + 1) to r.
    // Rank 3 thus allows -4..3 for a new axis, and 4 and -5 are the nearest refused values. A
    // scalar has r = 0, so its range 0..-1 contains nothing.
    const Case cases[] = {
        {"other extent off the axis", {{2, 3}, {4, 3}}, -1, false, " invalid input shape ["},
        {"other rank", {{2, 3}, {2, 3, 1}}, 0, false, " invalid input dim "},
        {"other extent with a new axis", {{2, 3}, {2, 4}}, 0, true, " invalid input shape ["},
        {"axis = rank", {{2, 3}}, 2, false, "axis 2 is not in range(-2..1)."},
        {"new axis past rank", {{2, 3, 1}}, 4, true, "axis 4 is not in range(-4..3)."},
        {"new axis below", {{2, 3, 1}}, -5, true, "axis -5 is not in range(-4..3)."},
        {"a scalar element", {{}}, 0, false, "axis 0 is not in range(0..-1)."},
        {"no element", {}, 0, false, "Sequence has no element to concatenate."},
        {"no element, new axis", {}, 0, true, "Sequence has no element to concatenate."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        auto instance = std::make_shared<NodraInstance>(1);
        BlobPtr sequence =
            nodra::test::makeSequenceBlob(instance, "s", elementsOf(instance, c.shapes, 1));
        auto out = std::make_shared<Blob>("y", instance);
        out->setDatatype(1);
        ConcatFromSequenceLayer layer(c.axis, c.newAxis);
        // The layer is made outside the try block: its constructor has to take any axis, and the
        // refusal may come only once the layer is run on its elements.
        try {
            nodra::test::runConnectedLayer(layer, instance, {sequence}, out);
            ADD_FAILURE() << "no error";
        } catch (const nodra::util::exceptions::NodraException& e) {
            EXPECT_EQ(e.status(), -10) << e.text();
            EXPECT_NE(std::string(e.text()).find(c.message), std::string::npos) << e.text();
        }
    }
}

TEST(ConcatFromSequence, RefusesATensorInputAndWrongCounts) {
    auto instance = std::make_shared<NodraInstance>(1);
    BlobPtr tensor = nodra::test::makeCountingBlob(instance, "t", Shape(2u), 0);
    auto out = std::make_shared<Blob>("y", instance);
    out->setDatatype(1);
    ConcatFromSequenceLayer layer(0, false);
    nodra::test::expectNodraError(
        [&] { nodra::test::runConnectedLayer(layer, instance, {tensor}, out); }, -128,
        "Blob(t): Blob is not sequence");
    // A second layer keeps the failed run above from influencing the count check.
    ConcatFromSequenceLayer two(0, false);
    // Both inputs are plain tensors, yet the count error is expected. The number of blobs must
    // therefore be checked before their kind.
    nodra::test::expectNodraError(
        [&] {
            nodra::test::runConnectedLayer(two, instance, {tensor, tensor}, out);
        },
        -10, "Expected 1 input and 1 output blobs, but 2 input and 1 output blobs specified.");
}

TEST(ConcatFromSequence, BuilderReadsAxisAndNewAxis) {
    nodra::test::NodeTree node(R"(input: "s" output: "y" op_type: "ConcatFromSequence"
        attribute { name: "axis" i: -1 } attribute { name: "new_axis" i: 1 }
        attribute { name: "other" i: 3 })");
    // The attribute named "other" has to pass without an error. 24 is the last accepted opset, and
    // 25 just below is refused.
    ConcatFromSequenceLayer::OnnxBuilder builder(*node, 24);
    EXPECT_EQ(builder.axis, -1);
    EXPECT_TRUE(builder.newAxis);
    nodra::test::expectNodraError([&] { ConcatFromSequenceLayer::OnnxBuilder refused(*node, 25); },
                                  -10, "Supported opset is 11-24");
}

}  // namespace
}  // namespace concat_from_sequence_layer_test
