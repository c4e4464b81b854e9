// The sequence layers run directly on blobs: SequenceConstruct wraps its inputs in
// read-only "_sqe" aliases; SequenceAt, SequenceErase, SequenceInsert and
// SequenceLength over a three-element and an empty sequence at positions -1, 0, n and
// beyond, checking that elements are the input's own blob objects (shared, never
// copied) and that positions outside the sequence are refused before any element is
// touched; the blob checks and the builders.
#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/graph/blob.h"
#include "core/graph/layer/sequence_layers.h"
#include "runtime/nodra_instance.h"
#include "support/node_tree.h"
#include "support/sequence_blobs.h"
#include "util/datatype.h"
#include "util/exceptions.h"

namespace sequence_layers_test {
namespace {

using nodra::NodraInstance;
using nodra::core::Blob;
using nodra::core::LayerBase;
using nodra::core::Shape;
using nodra::test::expectNodraError;
using nodra::test::NodeTree;
using BlobPtr = std::shared_ptr<Blob>;

// Hands its arguments to the shared helper; `datatype` falls back to 1, the float type most cases
// use, and only the mixed-type test passes int64.
BlobPtr tensorBlob(const std::shared_ptr<NodraInstance>& instance, const std::string& name,
                   const Shape& shape, float first, int32_t datatype = 1) {
    return nodra::test::makeCountingBlob(instance, name, shape, first, datatype);
}

BlobPtr sequenceBlob(const std::shared_ptr<NodraInstance>& instance, const std::string& name,
                     const std::vector<BlobPtr>& elements) {
    return nodra::test::makeSequenceBlob(instance, name, elements);
}

// The blob gets a datatype but no shape, so a shape the tests read from it afterwards was set by
// the layer. Its name "out" matters too: the mixed-type test expects it inside the error text.
BlobPtr outputBlob(const std::shared_ptr<NodraInstance>& instance, int32_t datatype = 1) {
    auto blob = std::make_shared<Blob>("out", instance);
    blob->setDatatype(datatype);
    return blob;
}

// The returned flag is asserted by the tests that expect success. A refusal arrives as a
// NodraException instead, so those tests ignore the flag.
bool runLayer(LayerBase& layer, const std::shared_ptr<NodraInstance>& instance,
              const std::vector<BlobPtr>& inputs, const BlobPtr& output) {
    return nodra::test::runConnectedLayer(layer, instance, inputs, output);
}

// Gives an address to compare, not values: two blobs with equal addresses share storage, while a
// copy with equal contents would not pass. Both sides of a comparison must go through here, so
// that both are read as float32.
const void* dataOf(Blob& blob) {
    return blob.getTensorForRead(nodra::util::kDatatypeFloat32)->getData();
}

// The two inputs differ in rank and extent, which shows that a sequence does not need elements of
// one shape. Name, view state, data address and datatype are then checked per element against the
// input at the same index.
TEST(SequenceConstruct, WrapsEachInputInAReadonlyAlias) {
    auto instance = std::make_shared<NodraInstance>(1);
    BlobPtr a = tensorBlob(instance, "A", Shape(2, 3), 1);
    BlobPtr b = tensorBlob(instance, "B", Shape(4u), 10);
    BlobPtr out = outputBlob(instance);
    nodra::core::SequenceConstructLayer layer;
    ASSERT_TRUE(runLayer(layer, instance, {a, b}, out));

    ASSERT_TRUE(out->isSequence());
    const std::vector<BlobPtr> elements = out->getSequenceBlobs();
    ASSERT_EQ(elements.size(), 2u);
    // The sequence reports its shapes through a separate call from its blobs, so the list is
    // checked on its own, in input order.
    EXPECT_EQ(out->getSequenceShapes(), (std::vector<Shape>{Shape(2, 3), Shape(4u)}));
    const BlobPtr sources[] = {a, b};
    for (size_t i = 0; i < 2; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(elements[i]->getName(), sources[i]->getName() + "_sqe");
        // An element points at its source's storage, so a writable view would let a user of the
        // sequence change the layer's input.
        EXPECT_EQ(elements[i]->getCpuView().state(), nodra::core::blob::VIEW_READONLY);
        EXPECT_EQ(dataOf(*elements[i]), dataOf(*sources[i]));
        EXPECT_EQ(elements[i]->getDatatype(), sources[i]->getDatatype());
    }
}

// The first input is float and the second int64, so the clash only shows once the second element
// is considered. The status here is -128, unlike the -10 that position, count and attribute errors
// carry.
TEST(SequenceConstruct, RefusesElementsOfAnotherType) {
    auto instance = std::make_shared<NodraInstance>(1);
    BlobPtr a = tensorBlob(instance, "A", Shape(2, 3), 1);
    BlobPtr k = tensorBlob(instance, "K", Shape(2u), 1, nodra::util::kDatatypeInt64);
    nodra::core::SequenceConstructLayer layer;
    expectNodraError(
        [&] {
            runLayer(layer, instance, {a, k}, outputBlob(instance));
        },
        -128, "Blob(out): Blobs in sequence must have same datatype.");
}

// Selects both the layer a case runs and the way its output is turned into labels.
enum class Op { At, Erase, Insert, Length };

struct PositionCase {
    const char* label;
    Op op;
    bool empty;                     // the input sequence has no element (else E0, E1, E2)
    std::optional<float> position;  // absent: the optional position is left out
    // The output: element labels in order ("D" the inserted tensor), for At the one
    // element it aliases, for Length the count; empty when refused.
    std::vector<std::string> expected;
    // Null when the layer must succeed. Otherwise a piece of the error text, looked up with find,
    // which lets "at huge" leave out the number its position was turned into.
    const char* refusal;
};

// Each case builds its own blobs, runs one layer and reduces the result to a list of labels, so
// one comparison covers content, order and count. Negative positions count from the end: with
// three elements, -1 means index 2, so At gives E2, Erase drops E2 and Insert puts D in front of
// E2.
TEST(SequencePositions, TakeMoveAndCountTheInputsOwnElements) {
    // At and Erase accept -n to n-1, while Insert also accepts n, which appends. An empty sequence
    // therefore has the range 0..-1 for At, which no position meets, and 0..0 for Insert. The
    // value 3e19 lies above the int64 maximum of about 9.2e18, where a plain C++ cast from float
    // is undefined; the case requires a range error for it, and NaN must act as 0.
    const PositionCase cases[] = {
        {"at -1", Op::At, false, -1.0f, {"E2"}, nullptr},
        {"at 0", Op::At, false, 0.0f, {"E0"}, nullptr},
        {"at 1.9 truncates", Op::At, false, 1.9f, {"E1"}, nullptr},
        {"at n", Op::At, false, 3.0f, {}, "position 3 is not in range(-3..2)."},
        {"at -n-1", Op::At, false, -4.0f, {}, "position -4 is not in range(-3..2)."},
        {"at in empty", Op::At, true, 0.0f, {}, "position 0 is not in range(0..-1)."},
        {"at NaN is 0", Op::At, false, std::nanf(""), {"E0"}, nullptr},
        {"at huge", Op::At, false, 3e19f, {}, "is not in range(-3..2)."},
        {"erase -1", Op::Erase, false, -1.0f, {"E0", "E1"}, nullptr},
        {"erase 0", Op::Erase, false, 0.0f, {"E1", "E2"}, nullptr},
        {"erase default", Op::Erase, false, std::nullopt, {"E0", "E1"}, nullptr},
        {"erase n", Op::Erase, false, 3.0f, {}, "position 3 is not in range(-3..2)."},
        {"erase in empty",
         Op::Erase,
         true,
         std::nullopt,
         {},
         "cannot erase from an empty sequence."},
        {"insert -1", Op::Insert, false, -1.0f, {"E0", "E1", "D", "E2"}, nullptr},
        {"insert 0", Op::Insert, false, 0.0f, {"D", "E0", "E1", "E2"}, nullptr},
        {"insert n", Op::Insert, false, 3.0f, {"E0", "E1", "E2", "D"}, nullptr},
        {"insert default", Op::Insert, false, std::nullopt, {"E0", "E1", "E2", "D"}, nullptr},
        {"insert n+1", Op::Insert, false, 4.0f, {}, "position 4 is not in range(-3..3)."},
        {"insert -n-1", Op::Insert, false, -4.0f, {}, "position -4 is not in range(-3..3)."},
        {"insert in empty", Op::Insert, true, 0.0f, {"D"}, nullptr},
        {"insert 1 in empty", Op::Insert, true, 1.0f, {}, "position 1 is not in range(0..0)."},
        {"length", Op::Length, false, std::nullopt, {"3"}, nullptr},
        {"length of empty", Op::Length, true, std::nullopt, {"0"}, nullptr},
    };
    for (const PositionCase& c : cases) {
        SCOPED_TRACE(c.label);
        auto instance = std::make_shared<NodraInstance>(1);
        std::vector<BlobPtr> items;
        if (!c.empty) {
            for (int i = 0; i < 3; ++i) {
                // The shapes come out as (2,1), (2,2) and (2,3), so picking the wrong element also
                // shows as a wrong shape. The names double as the labels in `expected`.
                items.push_back(
                    tensorBlob(instance, "E" + std::to_string(i), Shape(2u, 1u + i), 10.0f * i));
            }
        }
        // `items` keeps the same shared pointers that go into the sequence, which lets the checks
        // below test for identity.
        BlobPtr sequence = sequenceBlob(instance, "S", items);
        BlobPtr d = tensorBlob(instance, "D", Shape(5u), 100);
        // Inputs are positional: the sequence, then D for Insert, then the position if there is
        // one. A case without a position passes a shorter list, not an empty slot.
        std::vector<BlobPtr> inputs{sequence};
        if (c.op == Op::Insert) inputs.push_back(d);
        if (c.position) {
            auto position = std::make_shared<Blob>("P", instance);
            // The blob is declared int64, yet its value is written as float below. That is how
            // fractions, NaN and huge values can reach the layers at all.
            position->setDatatype(nodra::util::kDatatypeInt64);
            position->setShape(Shape::makeScalar());
            position->getTensorForWrite(1)->getMutableDataAs<float>()[0] = *c.position;
            // Ends the write before the layer reads the position.
            position->finishUpdate();
            inputs.push_back(position);
        }
        std::unique_ptr<LayerBase> layer;
        // There is no default branch, so a new `Op` value needs its own case here; otherwise
        // `layer` stays null and is dereferenced below.
        switch (c.op) {
            case Op::At:
                layer = std::make_unique<nodra::core::SequenceAtLayer>();
                break;
            case Op::Erase:
                layer = std::make_unique<nodra::core::SequenceEraseLayer>();
                break;
            case Op::Insert:
                layer = std::make_unique<nodra::core::SequenceInsertLayer>();
                break;
            case Op::Length:
                layer = std::make_unique<nodra::core::SequenceLengthLayer>();
                break;
        }
        // Length yields an int64 count; the other operations pass on float elements, so their
        // output is declared with type 1.
        BlobPtr out = outputBlob(instance, c.op == Op::Length ? nodra::util::kDatatypeInt64 : 1);
        // Only NodraException is caught, so any other exception type fails the test. Comparing the
        // sequence with `items` afterwards compares pointers and order, so it would notice a
        // replaced, dropped or moved element.
        if (c.refusal != nullptr) {
            try {
                runLayer(*layer, instance, inputs, out);
                ADD_FAILURE() << "no error";
            } catch (const nodra::util::exceptions::NodraException& e) {
                EXPECT_EQ(e.status(), -10) << e.text();
                EXPECT_NE(std::string(e.text()).find(c.refusal), std::string::npos) << e.text();
            }
            // The input sequence is left as it was.
            EXPECT_EQ(sequence->getSequenceBlobs(), items);
            // A refused run has no output worth checking.
            continue;
        }
        ASSERT_TRUE(runLayer(*layer, instance, inputs, out));
        std::vector<std::string> actual;
        if (c.op == Op::At) {
            // The output of At is a plain tensor, not a sequence, and names the blob it aliases.
            actual.push_back(out->getAliasSource());
            // Takes the digit after the "E": "E2" gives '2' - '0' = 2. This holds only while
            // element labels have a single digit.
            const size_t index = static_cast<size_t>(actual[0][1] - '0');
            EXPECT_EQ(out->getShape(), items[index]->getShape());
            EXPECT_EQ(dataOf(*out), dataOf(*items[index]));
        } else if (c.op == Op::Length) {
            EXPECT_EQ(out->getShape(), Shape::makeScalar());
            // The int64 count is read through a float tensor, then written as text, 3 becoming
            // "3", so that it fits the same label list as the other operations.
            const float n = out->getTensorForRead(1)->getDataAs<float>()[0];
            actual.push_back(std::to_string(static_cast<int>(n)));
        } else {
            const std::vector<BlobPtr> elements = out->getSequenceBlobs();
            std::vector<Shape> shapes;
            for (const BlobPtr& element : elements) {
                shapes.push_back(element->getShape());
                bool shared = false;
                // Compares blob pointers, not names. A copy that kept the name E1 would not count
                // as shared and would then fail the "D_sqe" check below.
                for (const BlobPtr& item : items) shared = shared || item == element;
                if (shared) {
                    actual.push_back(element->getName());
                } else {
                    // The inserted tensor: a new read-only alias of it.
                    EXPECT_EQ(element->getName(), "D_sqe");
                    // D is wrapped in a new blob object, so pointer identity cannot be used for
                    // it; the data address shows that its values were not copied.
                    EXPECT_EQ(dataOf(*element), dataOf(*d));
                    actual.push_back("D");
                }
            }
            // The shape list must follow the change too: after erasing position 0 it has to read
            // (2,2), (2,3).
            EXPECT_EQ(out->getSequenceShapes(), shapes);
        }
        EXPECT_EQ(actual, c.expected);
    }
}

TEST(SequenceEmpty, MakesAnEmptySequenceOfItsType) {
    auto instance = std::make_shared<NodraInstance>(1);
    struct Case {
        const char* attributes;
        int32_t dtype;
    };
    // Without the attribute the element type is 1; a given `dtype` of 7 is carried through to the
    // layer.
    for (const Case& c : {Case{"", 1}, Case{R"(attribute { name: "dtype" i: 7 })", 7}}) {
        SCOPED_TRACE(c.attributes);
        NodeTree node(std::string(R"(output: "e" op_type: "SequenceEmpty" )") + c.attributes);
        nodra::core::SequenceEmptyLayer::OnnxBuilder builder(*node, 13);
        auto layer = builder.build(instance);
        // An empty sequence has no element to take a type from, so the layer itself must report
        // it.
        EXPECT_EQ(layer->inferOutputDatatypes(), nodra::core::DatatypeList{c.dtype});
        BlobPtr out = outputBlob(instance, c.dtype);
        ASSERT_TRUE(runLayer(*layer, instance, {}, out));
        ASSERT_TRUE(out->isSequence());
        EXPECT_TRUE(out->getSequenceBlobs().empty());
        // Blobs and shapes are checked separately, since both lists must be empty.
        EXPECT_TRUE(out->getSequenceShapes().empty());
    }
}

// Opsets 10 and 25 lie just outside the supported range of 11 to 24 on either side. The remaining
// cases use a valid opset, so that the attribute checks are reached.
TEST(SequenceBuilders, RefuseOpsetsUnknownAttributesAndTypesWithoutSize) {
    struct Case {
        const char* node;
        int32_t opset;
        const char* message;
    };
    const Case cases[] = {
        {R"(output: "e" op_type: "SequenceEmpty")", 10, "Supported opset is 11-24"},
        {R"(output: "e" op_type: "SequenceEmpty")", 25, "Supported opset is 11-24"},
        {R"(output: "e" op_type: "SequenceEmpty" attribute { name: "shape" i: 1 })", 13,
         "Unknown attribute 'shape' is found."},
        {R"(output: "e" op_type: "SequenceEmpty" attribute { name: "dtype" i: 8 })", 13,
         "Unexpected attribute(dtype) value [ 8 ], opset=13"},
        {R"(output: "e" op_type: "SequenceEmpty" attribute { name: "dtype" i: -3 })", 13,
         "Unexpected attribute(dtype) value [ -3 ], opset=13"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.node);
        NodeTree node(c.node);
        // The lambda only constructs the builder and never calls build, so the refusal has to come
        // from the constructor.
        expectNodraError(
            [&] { nodra::core::SequenceEmptyLayer::OnnxBuilder builder(*node, c.opset); }, -10,
            c.message);
    }
    NodeTree at(R"(input: "s" input: "p" output: "y" op_type: "SequenceAt")");
    expectNodraError([&] { nodra::core::SequenceAtLayer::OnnxBuilder builder(*at, 10); }, -10,
                     "Supported opset is 11-24");
    // The other builders take no attribute and ignore any that is given.
    NodeTree length(R"(input: "s" output: "n" op_type: "SequenceLength"
                       attribute { name: "whatever" i: 1 })");
    // 24 is the highest supported opset and must still be accepted.
    nodra::core::SequenceLengthLayer::OnnxBuilder builder(*length, 24);
    // No instance is needed to build this layer and ask for its display type.
    EXPECT_EQ(builder.build(nullptr)->getDisplayType(), "SequenceLength");
}

// Calls checkBlobs directly and never runs a layer, so count and kind errors are tested apart from
// any work on elements.
TEST(SequenceBlobChecks, RefuseWrongCountsAndKinds) {
    auto instance = std::make_shared<NodraInstance>(1);
    BlobPtr t = tensorBlob(instance, "T", Shape(2u), 1);
    // One tensor and one single-element sequence serve every case, since only the number and kind
    // of blobs matter here.
    BlobPtr s = sequenceBlob(instance, "S", {tensorBlob(instance, "E", Shape(2u), 1)});
    struct Case {
        const char* label;
        // Shared ownership lets the cases be copied out of the initializer list that fills the
        // vector; a unique_ptr member would not compile there.
        std::shared_ptr<LayerBase> layer;
        std::vector<BlobPtr> inputs;
        size_t outputs;
        const char* message;
    };
    using namespace nodra::core;
    // Each case breaks one rule and keeps the others. For example, "at of a tensor" passes the
    // right number of inputs, so the kind check is what refuses it, and "construct of a sequence"
    // starts with a valid tensor, so inputs after the first must be checked too.
    const std::vector<Case> cases = {
        {"at with three inputs",
         std::make_shared<SequenceAtLayer>(),
         {s, t, t},
         1,
         "Expected 2 input and 1output blobs, but 3 input and 1 output blobs specified."},
        {"at of a tensor",
         std::make_shared<SequenceAtLayer>(),
         {t, t},
         1,
         "input blob0 is should be Sequence"},
        {"at with a sequence position",
         std::make_shared<SequenceAtLayer>(),
         {s, s},
         1,
         "input blob1 is should not be Sequence"},
        {"construct of a sequence",
         std::make_shared<SequenceConstructLayer>(),
         {t, s},
         1,
         "input blob type should not be Sequence"},
        {"construct with two outputs",
         std::make_shared<SequenceConstructLayer>(),
         {t},
         2,
         "Expected 1 output blob, but 2 blobs specified."},
        {"construct of nothing",
         std::make_shared<SequenceConstructLayer>(),
         {},
         1,
         "Expected 1 output blob, but 1 blobs specified."},
        {"empty with an input",
         std::make_shared<SequenceEmptyLayer>(1),
         {t},
         1,
         "Expected 0 input and 1output blobs, but 1 input and 1 output blobs specified."},
        {"erase with three inputs",
         std::make_shared<SequenceEraseLayer>(),
         {s, t, t},
         1,
         "Expected 1-2 input blobs, but 3 blobs specified."},
        {"erase of a tensor",
         std::make_shared<SequenceEraseLayer>(),
         {t},
         1,
         "input blob0 is should be Sequence"},
        {"erase with two outputs",
         std::make_shared<SequenceEraseLayer>(),
         {s},
         2,
         "Expected 1 output blobs, but 2 blobs specified."},
        {"insert with one input",
         std::make_shared<SequenceInsertLayer>(),
         {s},
         1,
         "Expected 2-3 input blobs, but 1 blobs specified."},
        {"insert into a tensor",
         std::make_shared<SequenceInsertLayer>(),
         {t, t},
         1,
         "input blob0 is should be Sequence or None"},
        {"insert of a sequence",
         std::make_shared<SequenceInsertLayer>(),
         {s, s},
         1,
         "input blob1 is should not be Sequence"},
        {"length of a tensor",
         std::make_shared<SequenceLengthLayer>(),
         {t},
         1,
         "input blob type shoud be sequence"},
        {"length of two",
         std::make_shared<SequenceLengthLayer>(),
         {s, s},
         1,
         "Expected 1 input and 1 output blobs, but 2 input and 1 output blobs specified."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        c.layer->setup("layer", 1, instance);
        // The counts come first because the two loops below fill the input and output slots by
        // index.
        c.layer->setBlobCounts(c.inputs.size(), c.outputs);
        for (size_t i = 0; i < c.inputs.size(); ++i) c.layer->getInputs()[i] = c.inputs[i];
        for (size_t i = 0; i < c.outputs; ++i) c.layer->getOutputs()[i] = outputBlob(instance);
        expectNodraError([&] { c.layer->checkBlobs(); }, -10, c.message);
    }
}

}  // namespace
}  // namespace sequence_layers_test
