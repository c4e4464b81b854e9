// The messages of a Caffe weight file (NetParameter with its layers and blobs). Only
// layer names, blob shapes and where each blob's float data lies are kept; the data
// is read later through a data source over the same bytes.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "util/model_format/protobuf_wire.h"
#include "util/weight_blob.h"

namespace nodra::util::protobuf_model {

// BlobShape: up to four packed dims per occurrence of field 1.
class CaffeBlobShape : public ProtoBufSerializable {
public:
    void onField(std::istream& stream, uint64_t key, uint64_t length, uint64_t value) override;

    std::vector<uint64_t> dims;
};

// BlobProto: the legacy dims num, channels, height, width (fields 1 to 4), a shape
// (field 7) and the float data, packed (field 5) or compressed (field 31).
class CaffeBlob : public ProtoBufSerializable, public WeightBlob {
public:
    CaffeBlob();

    void onField(std::istream& stream, uint64_t key, uint64_t length, uint64_t value) override;
    uint64_t rewriteField(std::ostream& out, std::istream& in, uint64_t key, uint64_t length,
                          RewriteOptions options) override;

    nodra::core::Shape getShape() override;
    int32_t getDataType() override { return 1; }
    WeightEncoding getEncoding() override {
        return compressed ? WeightEncoding::Compressed : WeightEncoding::Raw;
    }
    WeightDataRegion getDataRegion() override { return region; }

    WeightDataRegion region;
    bool compressed = false;
};

// LayerParameter: the name (field 1) and the blobs (field 7).
class CaffeLayer : public ProtoBufSerializable, public LayerWeights {
public:
    CaffeLayer() : CaffeLayer(1, 7) {}

    void onField(std::istream& stream, uint64_t key, uint64_t length, uint64_t value) override;
    uint64_t rewriteField(std::ostream& out, std::istream& in, uint64_t key, uint64_t length,
                          RewriteOptions options) override;

protected:
    CaffeLayer(uint64_t nameField, uint64_t blobsField);

private:
    uint64_t nameField_;
    uint64_t blobsField_;
};

// V1LayerParameter: the name in field 4 and the blobs in field 6.
class CaffeV1Layer : public CaffeLayer {
public:
    CaffeV1Layer() : CaffeLayer(4, 6) {}
};

// NetParameter: the name (field 1) and the layers of both generations (fields 100 and
// 2) in one list in file order.
class CaffeNet : public ProtoBufSerializable {
public:
    void onField(std::istream& stream, uint64_t key, uint64_t length, uint64_t value) override;
    uint64_t rewriteField(std::ostream& out, std::istream& in, uint64_t key, uint64_t length,
                          RewriteOptions options) override;

    const std::string& getName() const { return name; }
    const std::vector<std::shared_ptr<LayerWeights>>& getLayers() const { return layers; }

    std::string name;
    std::vector<std::shared_ptr<LayerWeights>> layers;
};

}  // namespace nodra::util::protobuf_model
