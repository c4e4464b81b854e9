/*
 * Checks reading and rewriting of Caffe weight files, using protobuf messages assembled field by
 * field in memory. Parsing gives layers whose blobs record a shape, an encoding and the region of
 * the file that holds their data; the values are loaded afterwards from the same bytes. The tests
 * cover both layer forms, the rules that turn dimension fields into a shape, and the choice among
 * several data fields. Rewriting is checked by converting between plain and compressed floats and
 * comparing values or whole files.
 */
#include "util/model_format/caffe_weights.h"

#include <gtest/gtest.h>

#include <sstream>

#include "support/proto_bytes.h"
#include "util/exceptions.h"
#include "util/model_format/compressed_floats.h"
#include "util/model_format/model_reader.h"
#include "util/model_format/model_stream.h"
#include "util/model_format/weight_readers.h"
#include "util/shape.h"

namespace caffe_weights_test {

using namespace nodra::util::protobuf_model;
using nodra::core::Shape;
using nodra::test::ProtoBytes;
namespace ex = nodra::util::exceptions;

namespace {

// Puts the four dimensions directly in fields 1 to 4, with the values as packed floats in field 5.
ProtoBytes legacyBlob(uint64_t num, uint64_t channels, uint64_t height, uint64_t width,
                      const std::vector<float>& data) {
    return ProtoBytes().varint(1, num).varint(2, channels).varint(3, height).varint(4, width).packedFloats(5, data);
}

// Puts the dimensions in a nested message, field 7, as one packed run. The values stay in field 5
// as in the legacy form.
ProtoBytes shapedBlob(const std::vector<uint64_t>& dims, const std::vector<float>& data) {
    return ProtoBytes().message(7, ProtoBytes().packedVarints(1, dims)).packedFloats(5, data);
}

// Returns the encoded values as raw bytes, which the tests place in field 31 of a blob.
std::string compressed(const std::vector<float>& values, int32_t bits) {
    std::ostringstream out;
    encodeCompressedFloats(out, values.data(), values.size(), bits, 0.0f);
    return out.str();
}

// A weight file with a current layer, an old-form layer and a second current layer,
// with fields the reader skips in between.
std::string sampleNet() {
    // The current form has its name in field 1 and its blobs in field 7. Field 106 is among those
    // the reader skips.
    const auto conv = ProtoBytes()
                          .bytes(1, "conv1")
                          .bytes(2, "Convolution")
                          .bytes(3, "data")
                          .bytes(4, "conv1")
                          .message(7, shapedBlob({2, 5}, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9}))
                          .message(7, legacyBlob(1, 1, 1, 2, {0.5f, -0.5f}))
                          .message(106, ProtoBytes().varint(1, 2));
    // The old form has its name in field 4 and its blobs in field 6. Its second blob sets only the
    // first dimension, to 1, so its shape says nothing about the four values packed in field 31.
    const auto old = ProtoBytes()
                         .bytes(2, "bottom")
                         .bytes(4, "fc_old")
                         .varint(5, 14)
                         .message(6, legacyBlob(64, 3, 3, 3, {}))
                         .message(6, ProtoBytes().varint(1, 1).bytes(31, compressed({1, 0, 0, 2}, 8)));
    const auto last = ProtoBytes().bytes(1, "prob").bytes(2, "Softmax");
    // The old-form layer, field 2, stands between two current ones, field 100, so a reader that
    // gathered each form separately would get the order wrong.
    return ProtoBytes().bytes(1, "net").message(100, conv).message(2, old).varint(5, 1).message(100, last).str();
}

// A blob knows only where its data lies, so file must be the very bytes it was parsed from.
// Compressed data brings its own count, which is used in place of the shape: a blob with a scalar
// shape can still decode to four values. For other encodings the element count from the shape
// sizes the buffer.
std::vector<float> readFloats(const std::string& file, WeightBlob& blob) {
    auto source = makeMemoryDataSource(file.data(), file.size());
    const WeightDataRegion region = blob.getDataRegion();
    auto view = source->createView(region.offset, region.length);
    if (blob.getEncoding() == WeightEncoding::Compressed) {
        const DecodedFloats decoded = readCompressedFloats(view);
        return std::vector<float>(decoded.values.get(), decoded.values.get() + decoded.count);
    }
    std::vector<float> out(static_cast<size_t>(blob.getElementCount()));
    readAllElements(out.data(), out.size(), view, blob.getEncoding(), blob.getDataType());
    return out;
}

TEST(CaffeWeights, LayersOfBothFormsInFileOrder) {
    const std::string file = sampleNet();
    std::istringstream stream(file);
    const auto net = readCaffeWeights(stream);
    EXPECT_EQ(net->getName(), "net");
    const auto& layers = net->getLayers();
    ASSERT_EQ(layers.size(), 3u);
    EXPECT_EQ(layers[0]->name, "conv1");
    EXPECT_EQ(layers[1]->name, "fc_old");
    // The concrete type is what shows that this layer was read in the old form.
    EXPECT_NE(dynamic_cast<CaffeV1Layer*>(layers[1].get()), nullptr);
    EXPECT_EQ(layers[2]->name, "prob");
    for (const auto& layer : layers) EXPECT_EQ(layer->kind, 0);
    // These counts must stop the test on failure, because the blobs are indexed below.
    ASSERT_EQ(layers[0]->blobs.size(), 2u);
    ASSERT_EQ(layers[1]->blobs.size(), 2u);
    EXPECT_TRUE(layers[2]->blobs.empty());

    auto& shaped = *layers[0]->blobs[0];
    EXPECT_EQ(shaped.getShape(), Shape(std::vector<uint32_t>{2, 5}));
    EXPECT_EQ(shaped.getElementCount(), 10u);
    EXPECT_EQ(shaped.getDataType(), 1);
    EXPECT_FALSE(shaped.isSparse());
    EXPECT_EQ(readFloats(file, shaped), (std::vector<float>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9}));

    auto& legacy = *layers[0]->blobs[1];
    // The legacy dimensions were (1, 1, 1, 2); the leading ones are dropped.
    EXPECT_EQ(legacy.getShape(), Shape(std::vector<uint32_t>{2}));
    EXPECT_EQ(readFloats(file, legacy), (std::vector<float>{0.5f, -0.5f}));

    // Nothing is dropped here, as the first dimension is not 1. The shape comes from the dimension
    // fields alone, since this blob was given no values.
    EXPECT_EQ(layers[1]->blobs[0]->getShape(), Shape(std::vector<uint32_t>{64, 3, 3, 3}));
    auto& packed = *layers[1]->blobs[1];
    EXPECT_EQ(packed.getEncoding(), WeightEncoding::Compressed);
    EXPECT_EQ(packed.getDataType(), 1);
    EXPECT_TRUE(packed.getShape().isScalar());
    EXPECT_EQ(readFloats(file, packed), (std::vector<float>{1, 0, 0, 2}));
    // Reading leaves the stream at its start and without error flags, so the caller can use it
    // again.
    EXPECT_EQ(stream.tellg(), 0);
    EXPECT_TRUE(stream.good());
}

// Parses the bytes as a blob on its own, without a layer or net around it.
Shape shapeOf(const ProtoBytes& blobBytes) {
    CaffeBlob blob;
    std::istringstream stream(blobBytes.str());
    blob.parseAll(stream);
    return blob.getShape();
}

TEST(CaffeWeights, BlobShapes) {
    struct Case {
        const char* name;
        ProtoBytes bytes;
        Shape expected;
    };
    // Legacy dimensions lose their leading ones but keep later ones: (1, 3, 1, 1) becomes {3, 1,
    // 1}, and all ones become a scalar. One packed run contributes at most four dimensions, while
    // separate runs append. A legacy field after a shape overwrites the entry at its own position
    // if there is one, so num turns {2, 5} into {3, 5}, but width has no fourth entry to change in
    // {5}.
    const std::vector<Case> cases = {
        {"legacy (1,1,1,10)", legacyBlob(1, 1, 1, 10, {}), Shape(std::vector<uint32_t>{10})},
        {"legacy (1,3,1,1)", legacyBlob(1, 3, 1, 1, {}), Shape(std::vector<uint32_t>{3, 1, 1})},
        {"legacy all ones", legacyBlob(1, 1, 1, 1, {}), Shape::makeScalar()},
        {"no dimension", ProtoBytes(), Shape::makeScalar()},
        {"six packed dims keep four", ProtoBytes().message(7, ProtoBytes().packedVarints(1, {2, 3, 4, 5, 6, 7})),
         Shape(std::vector<uint32_t>{2, 3, 4, 5})},
        {"two dim runs append",
         ProtoBytes().message(7, ProtoBytes().packedVarints(1, {2, 3}).packedVarints(1, {4, 5, 6})),
         Shape(std::vector<uint32_t>{2, 3, 4, 5, 6})},
        {"unpacked dim is not taken", ProtoBytes().message(7, ProtoBytes().varint(1, 9)), Shape::makeScalar()},
        {"a later shape replaces the legacy dims",
         legacyBlob(8, 8, 8, 8, {}).message(7, ProtoBytes().packedVarints(1, {3})), Shape(std::vector<uint32_t>{3})},
        // Legacy fields after a shape of fewer dims: entries that do not exist are not written.
        {"width after a one-dim shape",
         ProtoBytes().message(7, ProtoBytes().packedVarints(1, {5})).varint(4, 7).varint(3, 9),
         Shape(std::vector<uint32_t>{5})},
        {"num after a two-dim shape",
         ProtoBytes().message(7, ProtoBytes().packedVarints(1, {2, 5})).varint(1, 3),
         Shape(std::vector<uint32_t>{3, 5})},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(shapeOf(c.bytes), c.expected);
    }
    // Dimensions are 32-bit, so 2^33 has to raise an error rather than be cut down to 0.
    EXPECT_THROW(shapeOf(ProtoBytes().message(7, ProtoBytes().packedVarints(1, {uint64_t{1} << 33}))),
                 ex::NodraBroken);
    // Up to four dims per occurrence: nine occurrences give 36, above the largest rank.
    ProtoBytes deep;
    for (int i = 0; i < 9; ++i) deep.packedVarints(1, {1, 1, 1, 1});
    EXPECT_THROW(shapeOf(ProtoBytes().message(7, deep)), ex::NodraBroken);
    // A zero dimension passes the parser; the error comes when the element count is asked for.
    CaffeBlob zero;
    std::istringstream stream(legacyBlob(0, 3, 1, 1, {}).str());
    zero.parseAll(stream);
    EXPECT_THROW(zero.getElementCount(), ex::NodraUnsettledShape);
}

TEST(CaffeWeights, DataRegions) {
    // The same blob carries plain floats in field 5 and then compressed ones in field 31. The
    // values differ, so the result shows which field was taken.
    const std::string file = legacyBlob(1, 1, 1, 2, {1, 2}).bytes(31, compressed({3, 4}, 8)).str();
    CaffeBlob blob;
    std::istringstream stream(file);
    blob.parseAll(stream);
    EXPECT_EQ(blob.getEncoding(), WeightEncoding::Compressed);  // the later data field wins
    EXPECT_EQ(readFloats(file, blob), (std::vector<float>{3, 4}));

    CaffeBlob doubles;
    // Field 8 is not taken as data, so the region stays empty and the encoding keeps its raw
    // default.
    std::istringstream stream2(ProtoBytes().bytes(8, std::string(16, '\0')).str());
    doubles.parseAll(stream2);
    EXPECT_EQ(doubles.getDataRegion().length, 0u);
    EXPECT_EQ(doubles.getEncoding(), WeightEncoding::Raw);
}

// Reads with a new net and returns the rewritten file. In these tests 32 bits means plain floats
// and a smaller number compresses.
std::string rewrite(const std::string& file, int32_t bits) {
    CaffeNet net;
    std::istringstream in(file);
    std::ostringstream out;
    RewriteOptions options;
    options.bits = bits;
    net.rewrite(out, in, options);
    return out.str();
}

// Uses a layer of each form and a blob of each kind, so neither the layout nor the order of fields
// may be normalised on the way through.
TEST(CaffeWeights, RewriteKeepsAPlainFileByteForByte) {
    const std::string plain = ProtoBytes()
                                  .bytes(1, "net")
                                  .message(100, ProtoBytes().bytes(1, "a").message(7, shapedBlob({2}, {1.5f, -2.0f})))
                                  .message(2, ProtoBytes().bytes(4, "b").message(6, legacyBlob(1, 1, 1, 3, {1, 2, 3})))
                                  .str();
    EXPECT_EQ(rewrite(plain, 32), plain);
}

TEST(CaffeWeights, RewriteCompressesAndExpands) {
    // There are four distinct non-zero values, as many as two bits can number, and the comparisons
    // below need every value back exactly.
    const std::vector<float> values = {0.0f, 1.0f, 2.0f, 3.0f, 4.0f, 0.0f, 0.0f, 0.0f};
    const std::string plain =
        ProtoBytes().message(100, ProtoBytes().bytes(1, "a").message(7, legacyBlob(1, 1, 1, 8, values))).str();
    // Compressing changes the length of the blob, and with it the length prefix of the layer
    // around it. The file can be parsed again only if both are written to match.
    const std::string small = rewrite(plain, 2);
    std::istringstream stream(small);
    const auto net = readCaffeWeights(stream);
    auto& blob = *net->getLayers()[0]->blobs[0];
    EXPECT_EQ(blob.getEncoding(), WeightEncoding::Compressed);
    EXPECT_EQ(readFloats(small, blob), values);
    // Back to plain floats: the original file again.
    EXPECT_EQ(rewrite(small, 32), plain);
}

TEST(CaffeWeights, EmptyStreams) {
    std::istringstream empty("");
    // Caught by hand because the message text is part of the check.
    try {
        readCaffeWeights(empty);
        FAIL();
    } catch (const ex::NodraBroken& e) {
        EXPECT_EQ(e.message(), "Weight file is empty.");
    }
    // The failed read must also restore the stream. Reaching the end sets its flags, and tellg()
    // returns -1 while a failure flag is set.
    EXPECT_TRUE(empty.good());
    EXPECT_EQ(empty.tellg(), 0);
}

}  // namespace
}  // namespace caffe_weights_test
