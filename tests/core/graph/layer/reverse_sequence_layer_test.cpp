// nodra:isa-test
// nodra:any-level ReverseSequenceLayer
// ReverseSequence through the graph builder against a double-precision reference on
// one and several threads: both axis orders, lengths of 0, within, above the steps
// and negative, inner blocks of several elements, batches over the threads, empty
// inputs, and the refusals with their texts.
#include "core/graph/layer/reverse_sequence_layer.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/layer_harness.h"

namespace reverse_sequence_layer_test {
namespace {

using nodra::test::expectRefused;
using nodra::test::HarnessOptions;
using nodra::test::HarnessOutput;
using nodra::test::HarnessOutputs;
using nodra::test::HarnessTensor;
using nodra::test::LayerHarness;
using nodra::test::LayerOp;
using nodra::test::makeTensor;
using nodra::test::randomTensor;

// Computes the expected output by treating x as a d0 by d1 grid of blocks, where every axis after
// the second is folded into one block that moves as a unit. Needs a rank of at least 2 and one
// length per batch entry, since neither is checked here. The output starts as a copy of x, so the
// shape and datatype carry over.
HarnessOutput reverseReference(const HarnessTensor& x, const std::vector<int64_t>& lengths,
                               int64_t batchAxis) {
    const int64_t d0 = x.dims[0], d1 = x.dims[1];
    // Stays 1 for a rank 2 input, where each grid cell is a single element.
    int64_t block = 1;
    for (size_t a = 2; a < x.dims.size(); ++a) block *= x.dims[a];
    const int64_t steps = batchAxis == 0 ? d1 : d0;
    HarnessOutput out{x.dims, x.values, x.datatype};
    for (int64_t i0 = 0; i0 < d0; ++i0) {
        for (int64_t i1 = 0; i1 < d1; ++i1) {
            const int64_t b = batchAxis == 0 ? i0 : i1;
            const int64_t t = batchAxis == 0 ? i1 : i0;
            // Negative lengths and lengths above the steps both mean the whole sequence: with 5
            // steps, 7 and -1 each give 5. A length of 0 is kept, so no step satisfies t < n and
            // the entry is copied unchanged.
            const int64_t n = lengths[b] < 0 || lengths[b] > steps ? steps : lengths[b];
            // The first n steps are mirrored and the rest stay in place. With 4 steps and n = 3,
            // times 0, 1, 2, 3 read from 2, 1, 0, 3.
            const int64_t from = t < n ? n - 1 - t : t;
            // Only the time coordinate is replaced, so data never crosses from one batch entry to
            // another.
            const int64_t s0 = batchAxis == 0 ? i0 : from, s1 = batchAxis == 0 ? from : i1;
            for (int64_t k = 0; k < block; ++k) {
                // Reads from x and not from out, because a mirrored step may already have been
                // overwritten there.
                out.values[(i0 * d1 + i1) * block + k] = x.values[(s0 * d1 + s1) * block + k];
            }
        }
    }
    return out;
}

// Writes both axes as given, without a range check, so that the refusal cases can pass invalid
// ones such as 2 or -1.
std::string attributes(int64_t batchAxis, int64_t timeAxis) {
    return "attribute { name: \"batch_axis\" i: " + std::to_string(batchAxis) +
           " type: INT } attribute { name: \"time_axis\" i: " + std::to_string(timeAxis) +
           " type: INT }";
}

// Type 7 is the ONNX code for int64, the type the layer expects. The refusal test passes 6, int32,
// to get the datatype error.
HarnessTensor lengthsTensor(const std::vector<int64_t>& lengths, int32_t type = 7) {
    return makeTensor("lens", {static_cast<int64_t>(lengths.size())},
                      std::vector<double>(lengths.begin(), lengths.end()), type);
}

LayerHarness reverseHarness(const HarnessTensor& x, const std::vector<int64_t>& lengths,
                            int64_t batchAxis, int64_t timeAxis, int32_t lengthType = 7) {
    return LayerHarness(LayerOp::onnx("ReverseSequence", 10, attributes(batchAxis, timeAxis)),
                        {x, lengthsTensor(lengths, lengthType)});
}

TEST(ReverseSequenceLayer, LengthsOfEveryKindOnBothAxisOrders) {
    HarnessOptions options;
    options.onAccelerator = false;
    // The layer only moves elements and computes nothing, so the result has to match exactly.
    options.tolerance = {0, 0};
    // An empty lengths list asks the loop to generate one entry per batch element. Otherwise the
    // list must hold dims[1] values.
    struct Case {
        std::vector<int64_t> dims;  // (time, batch, ...) for batch_axis 1
        std::vector<int64_t> lengths;
    } cases[] = {
        {{4, 2, 1}, {3, 1}},
        {{4, 3}, {0, 4, 2}},
        {{5, 4, 3, 5}, {7, -1, 5, 1}},  // above the steps and negative: all steps
        {{3, 40, 2}, {}},               // 40 batch entries over the threads
    };
    // Taken by value because the loop may fill in c.lengths.
    for (Case c : cases) {
        if (c.lengths.empty()) {
            // Cycles through -1, 0, 1, 2, 3. With the 3 steps of that case this gives all steps by
            // a negative length, none, one, part of the sequence and exactly all of it.
            for (int64_t b = 0; b < c.dims[1]; ++b) c.lengths.push_back(b % 5 - 1);
        }
        const HarnessTensor x = randomTensor("x", c.dims, -9, 9, 17);
        SCOPED_TRACE(testing::PrintToString(c.dims));
        const HarnessOutput timeMajor = reverseReference(x, c.lengths, 1);
        reverseHarness(x, c.lengths, 1, 0)
            .check([&](const std::vector<HarnessTensor>&) { return HarnessOutputs{timeMajor}; },
                   options);
        // The same data read batch-major: the first axis is the batch.
        std::vector<int64_t> swapped = c.dims;
        // Only the dims change places and the values are not transposed, so y holds other
        // sequences than x. (5, 4, 3, 5) becomes (4, 5, 3, 5): still 4 batch entries of 5 steps,
        // now with the batch in front.
        std::swap(swapped[0], swapped[1]);
        HarnessTensor y = x;
        y.dims = swapped;
        std::vector<int64_t> lengths(c.lengths);
        lengths.resize(swapped[0], 2);
        const HarnessOutput batchMajor = reverseReference(y, lengths, 0);
        reverseHarness(y, lengths, 0, 1)
            .check([&](const std::vector<HarnessTensor>&) { return HarnessOutputs{batchMajor}; },
                   options);
    }
    // Entry 0 of the (4, 2, 1) case takes times 2, 1, 0, 3; entry 1 stays.
    const HarnessTensor x = makeTensor("x", {4, 2, 1}, {0, 10, 1, 11, 2, 12, 3, 13});
    // Checks the reference itself against a result written by hand, since the loop above only
    // compares the layer with it. Entry 1 holds 10 plus the time, so a mix-up of entries would
    // show.
    EXPECT_EQ(reverseReference(x, {3, 1}, 1).values,
              (std::vector<double>{2, 10, 1, 11, 0, 12, 3, 13}));
}

TEST(ReverseSequenceLayer, EmptyInputGivesAnEmptyOutput) {
    HarnessOptions options;
    options.onAccelerator = false;
    const HarnessTensor x = makeTensor("x", {0, 2, 3}, {});
    // The time axis is the empty one, so the batch still has 2 entries and needs 2 lengths.
    reverseHarness(x, {1, 1}, 1, 0)
        .check(
            [&](const std::vector<HarnessTensor>&) {
                // The fields are dims, values and datatype. The shape must survive with its zero,
                // and the type stays 1, the ONNX code for float.
                return HarnessOutputs{{{0, 2, 3}, {}, 1}};
            },
            options);
}

TEST(ReverseSequenceLayer, Refusals) {
    const HarnessTensor x = randomTensor("x", {4, 2, 3}, -1, 1);
    // x is (4, 2, 3), so with batch axis 1 a valid call has 2 lengths. The cases depart from that
    // valid call to reach one message each, and the name identifies the case when it fails.
    struct Case {
        const char* name;
        LayerHarness harness;
        std::string message;
    } cases[] = {
        {"batch axis 2", reverseHarness(x, {1, 1}, 2, 0), "Invalid batch_axis value."},
        {"batch axis -1", reverseHarness(x, {1, 1}, -1, 0), "Invalid batch_axis value."},
        {"time axis 2", reverseHarness(x, {1, 1}, 1, 2), "Invalid time_axis value."},
        {"same axes", reverseHarness(x, {1, 1}, 1, 1), "Invalid batch_axis/time_axis pair."},
        {"rank 1", reverseHarness(randomTensor("x", {4}, 0, 1), {1, 1, 1, 1}, 1, 0),
         "Invalid input dim."},
        {"lengths fewer than the batch", reverseHarness(x, {1}, 1, 0),
         "Invalid sequence_lens size."},
        {"lengths more than the batch", reverseHarness(x, {1, 2, 3}, 1, 0),
         "Invalid sequence_lens size."},
        {"int32 lengths", reverseHarness(x, {1, 1}, 1, 0, 6),
         "Unexpected input[1] datatype. Expected is int64 but actual is int32 ."},
        {"lengths missing",
         LayerHarness(LayerOp::onnx("ReverseSequence", 10, attributes(1, 0)), {x}),
         "Expected 2 input and 1output blobs, but 1 input and 1 output blobs specified."},
        {"opset 9", LayerHarness(LayerOp::onnx("ReverseSequence", 9), {x, lengthsTensor({1, 1})}),
         "Supported opset is 10-24"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        expectRefused(c.harness, c.message);
    }
}

}  // namespace
}  // namespace reverse_sequence_layer_test
