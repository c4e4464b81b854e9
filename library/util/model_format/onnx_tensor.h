// The tensor messages of an ONNX model (TensorProto, SparseTensorProto and the
// external-data entries). A tensor records where its payload lies and how it is
// encoded; after parsing it is bound to a data source and reads its bytes on demand.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "util/blob_data_source.h"
#include "util/model_format/onnx_ptree_adapter.h"
#include "util/model_format/protobuf_wire.h"
#include "util/weight_blob.h"

namespace nodra::util::protobuf_model {

// StringStringEntryProto: one key/value pair.
class StringStringEntryProto : public ProtoBufSerializable {
public:
    void onField(std::istream& stream, uint64_t key, uint64_t length, uint64_t value) override;

    int32_t keyField = 1;
    int32_t valueField = 2;
    std::string key;
    std::string value;
};

class OnnxTensor : public ProtoBufSerializable, public WeightBlob, public ptree::OnnxPTreeAdapterBase {
public:
    OnnxTensor();

    void onField(std::istream& stream, uint64_t key, uint64_t length, uint64_t value) override;
    uint64_t rewriteField(std::ostream& out, std::istream& in, uint64_t key, uint64_t length,
                          RewriteOptions options) override;
    // The wire loop, then the external-data entries and the typed data key.
    void parse(std::istream& stream, uint64_t length) override;

    // Binds the tensor to its bytes: a window of the source, or of the external file
    // the source opens for the tensor's location. A tensor without data stays unbound.
    void setDataSource(const std::shared_ptr<BlobDataSource>& source);

    nodra::core::Shape getShape() override;
    int32_t getDataType() override { return dataType; }
    WeightEncoding getEncoding() override;
    WeightDataRegion getDataRegion() override { return dataRegion; }

    std::string getString(const std::string& key, const std::string& defaultValue) override;
    uint32_t getUInt(const std::string& key, uint32_t defaultValue) override;
    // The data getters read getElementCount() elements through the bound view; a
    // tensor without a view, or whose data is shorter than its shape, raises NodraBroken.
    std::vector<int32_t> getIntList(const std::string& key) override;
    std::vector<float> getFloatList(const std::string& key) override;
    std::vector<int64_t> getInt64List(const std::string& key) override;
    std::vector<uint64_t> getUInt64List(const std::string& key) override;
    std::vector<double> getDoubleList(const std::string& key) override;

    int32_t dataType = 0;
    std::string name;
    WeightDataRegion dataRegion;
    // The field that carried the data (4, 5, 7, 9, 10, 11 or 31), 0 when none did.
    int32_t dataField = 0;
    // 0: data in the model; 1: external.
    uint8_t dataLocation = 0;
    std::unordered_map<std::string, std::string> externalData;
    std::shared_ptr<BlobDataSourceView> dataView;

private:
    void addDim(uint64_t dim);
    void resolveExternalData();
    void replaceRawDataKey();
    // The bound view, once it is known to hold `count` elements of the stored type in
    // the encoding, so that nothing is allocated for data that is not there.
    const std::shared_ptr<BlobDataSourceView>& viewFor(uint64_t count, WeightEncoding encoding,
                                                       int32_t storedType) const;
};

class OnnxSparseTensor : public ProtoBufSerializable,
                         public WeightBlob,
                         public ptree::OnnxPTreeAdapterBase {
public:
    void onField(std::istream& stream, uint64_t key, uint64_t length, uint64_t value) override;
    uint64_t rewriteField(std::ostream& out, std::istream& in, uint64_t key, uint64_t length,
                          RewriteOptions options) override;

    // The dense shape.
    nodra::core::Shape getShape() override;
    // Count and type of the stored values.
    uint64_t getElementCount() override;
    int32_t getDataType() override;
    WeightEncoding getEncoding() override { return WeightEncoding::Raw; }
    // A sparse tensor has no single region: NodraUnimplemented.
    WeightDataRegion getDataRegion() override;
    bool isSparse() override { return true; }

    IPTree& getChild(const std::string& key) override;
    std::vector<int64_t> getInt64List(const std::string& key) override;

    // The indices as int32, from whichever of int32_data, int64_data and uint64_data
    // the indices tensor has (64-bit values cut to their low 32 bits).
    std::vector<int32_t> readIndices();

    // The dense shape (hides the unused dims of WeightBlob).
    std::vector<int64_t> dims;
    std::shared_ptr<OnnxTensor> values;
    std::shared_ptr<OnnxTensor> indices;

private:
    void addDim(uint64_t dim);
};

}  // namespace nodra::util::protobuf_model
