// AttributeProto: the message through which layer builders read a node's attributes,
// by the ONNX field names ("f", "i", "s", "t", "g", "floats", "ints", "strings",
// "sparse_tensor").
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "util/model_format/onnx_ptree_adapter.h"
#include "util/model_format/protobuf_wire.h"

namespace nodra::util::protobuf_model {

class OnnxGraph;
class OnnxNode;
class OnnxSparseTensor;
class OnnxTensor;

class OnnxAttribute : public ProtoBufSerializable, public ptree::OnnxPTreeAdapterBase {
public:
    explicit OnnxAttribute(OnnxNode* owner) : node(owner) {}

    void onField(std::istream& stream, uint64_t key, uint64_t length, uint64_t value) override;
    uint64_t rewriteField(std::ostream& out, std::istream& in, uint64_t key, uint64_t length,
                          RewriteOptions options) override;

    void forEach(const std::string& key, const Callback& callback) override;
    IPTree& getChild(const std::string& key) override;
    std::string getString(const std::string& key, const std::string& defaultValue) override;
    bool getBool(const std::string& key, bool defaultValue) override;
    float getFloat(const std::string& key, float defaultValue) override;
    int32_t getInt(const std::string& key, int32_t defaultValue) override;
    uint32_t getUInt(const std::string& key, uint32_t defaultValue) override;
    int64_t getInt64(const std::string& key, int64_t defaultValue) override;
    uint64_t getUInt64(const std::string& key, uint64_t defaultValue) override;
    // "ints", saturated to the int32 range.
    std::vector<int32_t> getIntList(const std::string& key) override;
    // "ints" as unsigned 64-bit values, capped at 4294967295.
    std::vector<uint32_t> getUIntList(const std::string& key) override;
    std::vector<float> getFloatList(const std::string& key) override;
    std::vector<std::string> getStringList(const std::string& key) override;

    std::string name;
    float f = 0.0f;
    int64_t i = 0;
    std::string s;
    std::shared_ptr<OnnxTensor> t;
    std::shared_ptr<OnnxGraph> g;
    std::vector<float> floats;
    std::vector<int64_t> ints;
    std::vector<std::string> strings;
    int32_t type = 0;
    std::shared_ptr<OnnxSparseTensor> sparseTensor;
    OnnxNode* node;  // not owned: the node outlives its attributes
};

}  // namespace nodra::util::protobuf_model
