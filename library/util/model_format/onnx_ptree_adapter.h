// The attribute-tree side of every ONNX message class: the keys that parsing produced
// and the default answer of every tree operation, which the message classes override
// where they have something to say.
#pragma once

#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "util/ptree.h"

namespace nodra::util::ptree {

class OnnxPTreeAdapterBase : public IPTree {
public:
    ~OnnxPTreeAdapterBase() override;

    // Fails with NodraUnimplemented "Failed parse onnx file.".
    void forEach(const std::string& key, const Callback& callback) override;
    std::multiset<std::string> keys() override;
    // Fails with NodraUnimplemented "Unknown key \"<key>\" in onnx file.".
    IPTree& getChild(const std::string& key) override;
    int32_t count(const std::string& key) override;

    // Every getter fails with NodraUnimplemented "Failed parse onnx file.".
    std::string getString(const std::string& key, const std::string& defaultValue) override;
    bool getBool(const std::string& key, bool defaultValue) override;
    float getFloat(const std::string& key, float defaultValue) override;
    int32_t getInt(const std::string& key, int32_t defaultValue) override;
    uint32_t getUInt(const std::string& key, uint32_t defaultValue) override;
    int64_t getInt64(const std::string& key, int64_t defaultValue) override;
    uint64_t getUInt64(const std::string& key, uint64_t defaultValue) override;
    std::vector<int32_t> getIntList(const std::string& key) override;
    std::vector<uint32_t> getUIntList(const std::string& key) override;
    std::vector<float> getFloatList(const std::string& key) override;
    std::vector<std::string> getStringList(const std::string& key) override;
    std::vector<int64_t> getInt64List(const std::string& key) override;
    std::vector<uint64_t> getUInt64List(const std::string& key) override;
    std::vector<double> getDoubleList(const std::string& key) override;

    // The failures of the tree operations: NodraUnimplemented "Unknown key \"<key>\" in
    // onnx file." and NodraUnimplemented "Failed parse onnx file.".
    [[noreturn]] static void failUnknownKey(const std::string& key);
    [[noreturn]] static void failParse();

    // Records one parsed occurrence of a field by its ONNX name. The name must be a
    // string of static storage (a literal): a model holds one record per message, so
    // the record keeps a pointer and a count per distinct key, not a string per
    // occurrence.
    void addKey(const char* key);
    // Forgets every occurrence of the key.
    void removeKey(const char* key);

protected:
    OnnxPTreeAdapterBase() = default;

private:
    struct KeyCount {
        const char* key;
        uint32_t count;
    };
    std::vector<KeyCount> keyCounts_;
};

}  // namespace nodra::util::ptree
