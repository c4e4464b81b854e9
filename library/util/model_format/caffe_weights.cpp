/*
 * Reads the weights of a Caffe protobuf model and rewrites them with their float data in another
 * encoding. Reading descends from net to layer to blob to shape, and a blob records where its
 * floats lie in the stream instead of loading them. Rewriting takes the same path with temporary
 * objects and changes the float fields of the blobs, passing other fields to the base class. Both
 * layer formats end up in one list, in stream order.
 */
#include "util/model_format/caffe_weights.h"

#include <algorithm>

#include "util/model_format/compressed_floats.h"
#include "util/shape.h"

namespace nodra::util::protobuf_model {

using nodra::core::checkModelDims;

namespace {

constexpr uint64_t kPlainFloats = 5;
constexpr uint64_t kShape = 7;
constexpr uint64_t kCompressedFloats = 31;
constexpr uint64_t kLayer = 100;
constexpr uint64_t kV1Layer = 2;
constexpr uint64_t kMaxDimsPerOccurrence = 4;

// Call this before anything reads the payload: the offset is the stream's current position, which
// must still be the first payload byte.
WeightDataRegion regionAt(std::istream& stream, uint64_t length) {
    WeightDataRegion region;
    region.offset = static_cast<uint64_t>(static_cast<std::streamoff>(stream.tellg()));
    region.length = length;
    return region;
}

}  // namespace

void CaffeBlobShape::onField(std::istream& stream, uint64_t key, uint64_t length, uint64_t) {
    if (fieldNumberOf(key) != 1) return;
    uint64_t values[kMaxDimsPerOccurrence];
    const uint64_t n = readVarintArray(values, kMaxDimsPerOccurrence, stream, length);
    dims.insert(dims.end(), values, values + n);
    // Repeated occurrences append to dims, so the check runs as soon as the rank passes the limit
    // instead of waiting for getShape.
    if (dims.size() > nodra::core::kMaxShapeRank) checkModelDims(dims, "Blob shape");
}

// The four slots must exist beforehand because fields 1 to 4 write by index. Rank 0 means that no
// dimension counts yet.
CaffeBlob::CaffeBlob() {
    rank = 0;
    dims.assign(4, 0);
}

void CaffeBlob::onField(std::istream& stream, uint64_t key, uint64_t length, uint64_t value) {
    const uint64_t field = fieldNumberOf(key);
    switch (field) {
    case 1:
    case 2:
    case 3:
    case 4: {
        // num, channels, height, width: the shape runs from the first dimension that is
        // not 1. After a shorter shape field the entry may not exist; it is ignored.
        const size_t index = static_cast<size_t>(field - 1);
        if (index >= dims.size()) return;
        dims[index] = value;
        // Height 3 is index 2 and gives rank 2; width 5 gives 1, and max keeps 2, so getShape
        // returns {3, 5}. Because of max, the fields may come in any order.
        if (value != 1) rank = std::max<uint32_t>(rank, static_cast<uint32_t>(4 - index));
        break;
    }
    case kPlainFloats:
        region = regionAt(stream, length);
        compressed = false;
        break;
    case kShape: {
        CaffeBlobShape shape;
        shape.parse(stream, length);
        // A shape field replaces both the entries and the rank set by earlier dimension fields.
        dims = std::move(shape.dims);
        rank = static_cast<uint32_t>(dims.size());
        break;
    }
    case kCompressedFloats:
        region = regionAt(stream, length);
        compressed = true;
        break;
    default:
        break;
    }
}

uint64_t CaffeBlob::rewriteField(std::ostream& out, std::istream& in, uint64_t key, uint64_t length,
                                 RewriteOptions options) {
    const uint64_t field = fieldNumberOf(key);
    if (field != kPlainFloats && field != kCompressedFloats) {
        return ProtoBufSerializable::rewriteField(out, in, key, length, options);
    }
    const bool toCompressed =
        transcodeFloatPayload(out, in, length, field == kCompressedFloats, options);
    // The field number must follow the encoding actually written, which can differ from the one
    // read.
    return makeKey(toCompressed ? kCompressedFloats : kPlainFloats, WireLengthDelimited);
}

nodra::core::Shape CaffeBlob::getShape() {
    // The rank can exceed the entries: a two-entry shape followed by num = 3 leaves rank 4, and
    // the minimum keeps the range inside dims.
    const size_t n = std::min<size_t>(rank, dims.size());
    std::vector<uint64_t> sizes(dims.end() - static_cast<std::ptrdiff_t>(n), dims.end());
    nodra::core::checkModelDims(sizes, "Blob shape");
    return nodra::core::Shape(sizes);
}

// The field numbers are parameters so that one set of handlers serves both layer formats.
CaffeLayer::CaffeLayer(uint64_t nameField, uint64_t blobsField)
    : nameField_(nameField), blobsField_(blobsField) {
    kind = 0;
}

void CaffeLayer::onField(std::istream& stream, uint64_t key, uint64_t length, uint64_t) {
    const uint64_t field = fieldNumberOf(key);
    if (field == nameField_) {
        name = readString(stream, length);
    } else if (field == blobsField_) {
        auto blob = std::make_shared<CaffeBlob>();
        blob->parse(stream, length);
        blobs.push_back(std::move(blob));
    }
}

uint64_t CaffeLayer::rewriteField(std::ostream& out, std::istream& in, uint64_t key,
                                  uint64_t length, RewriteOptions options) {
    if (fieldNumberOf(key) != blobsField_) {
        return ProtoBufSerializable::rewriteField(out, in, key, length, options);
    }
    CaffeBlob blob;
    blob.rewrite(out, in, options);
    // The layer keeps its key, since a new encoding alters field numbers inside the blob, not the
    // blob's own.
    return key;
}

void CaffeNet::onField(std::istream& stream, uint64_t key, uint64_t length, uint64_t) {
    const uint64_t field = fieldNumberOf(key);
    if (field == 1) {
        name = readString(stream, length);
    } else if (field == kLayer || field == kV1Layer) {
        std::shared_ptr<CaffeLayer> layer =
            field == kLayer ? std::make_shared<CaffeLayer>() : std::make_shared<CaffeV1Layer>();
        layer->parse(stream, length);
        layers.push_back(std::move(layer));
    }
}

uint64_t CaffeNet::rewriteField(std::ostream& out, std::istream& in, uint64_t key, uint64_t length,
                                RewriteOptions options) {
    const uint64_t field = fieldNumberOf(key);
    if (field == kLayer) {
        CaffeLayer layer;
        layer.rewrite(out, in, options);
        return key;
    }
    if (field == kV1Layer) {
        CaffeV1Layer layer;
        layer.rewrite(out, in, options);
        return key;
    }
    return ProtoBufSerializable::rewriteField(out, in, key, length, options);
}

}  // namespace nodra::util::protobuf_model
