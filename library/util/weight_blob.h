// A weight tensor as read from a model file: its shape, element type, how the
// elements are encoded and where their bytes lie. The bytes themselves stay in the
// file until a reader (util/model_format/weight_readers.h) fetches them through a data source.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "util/shape.h"

namespace nodra::util::protobuf_model {

enum class WeightEncoding : int32_t {
    Raw = 0,         // fixed-width little-endian values of the stored type
    VarInt = 1,      // one base-128 varint per element
    Compressed = 2,  // one stream of the compressed float codec; the stored type is float32
};

// Where the elements lie: a byte range of the parsed stream, or of an external data
// file when location is not empty.
struct WeightDataRegion {
    uint64_t offset = 0;
    uint64_t length = 0;
    std::string location;
};

class WeightBlob {
public:
    virtual ~WeightBlob();
    virtual nodra::core::Shape getShape() = 0;
    // Element count of getShape (the sparse tensor answers for its stored values).
    virtual uint64_t getElementCount();
    // Element type code of the stored elements.
    virtual int32_t getDataType() = 0;
    virtual WeightEncoding getEncoding() = 0;
    virtual WeightDataRegion getDataRegion() = 0;
    virtual bool isSparse() { return false; }

    // The last `rank` entries of dims form the shape.
    uint32_t rank = 1;
    // Stored dimensions, outermost first.
    std::vector<uint64_t> dims{0};

protected:
    WeightBlob() = default;
    WeightBlob(const WeightBlob&) = default;
    WeightBlob& operator=(const WeightBlob&) = default;
};

// The weights of one layer as the model readers hand them to the graph builder.
struct LayerWeights {
    virtual ~LayerWeights();

    // Layer name (Caffe) or tensor or node name (ONNX).
    std::string name;
    // 0: a layer of a Caffe weight file; 1: an entry made from an ONNX graph.
    int32_t kind = 0;
    // The weight tensors, in file order.
    std::vector<std::shared_ptr<WeightBlob>> blobs;
};

}  // namespace nodra::util::protobuf_model
