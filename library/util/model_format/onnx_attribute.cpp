/*
 * Decodes one ONNX attribute message and answers typed lookups on it by field name. Each onField
 * call stores one field in the matching member and records its key with addKey; the getters later
 * read those members and fall back to the caller's default, while a missing child is a failure.
 * 64-bit integers are narrowed in three different ways depending on the getter, so the helpers
 * below are not interchangeable.
 */
#include "util/model_format/onnx_attribute.h"

#include <limits>

#include "util/model_format/onnx_model.h"
#include "util/model_format/onnx_tensor.h"

namespace nodra::util::protobuf_model {

using ptree::IPTree;

namespace {

int32_t saturateToInt32(int64_t v) {
    if (v < std::numeric_limits<int32_t>::min()) return std::numeric_limits<int32_t>::min();
    if (v > std::numeric_limits<int32_t>::max()) return std::numeric_limits<int32_t>::max();
    return static_cast<int32_t>(v);
}

// Negative values turn into huge unsigned ones first, so -1 gives 4294967295, as does 5000000000.
uint32_t capToUInt32(int64_t v) {
    const auto u = static_cast<uint64_t>(v);
    return u > std::numeric_limits<uint32_t>::max() ? std::numeric_limits<uint32_t>::max()
                                                     : static_cast<uint32_t>(u);
}

// Wraps instead of clamping: 4294967297 gives 1, and the int64 maximum gives -1.
int32_t low32(int64_t v) { return static_cast<int32_t>(static_cast<uint32_t>(v)); }

}  // namespace

void OnnxAttribute::onField(std::istream& stream, uint64_t key, uint64_t length, uint64_t value) {
    const bool packed = wireTypeOf(key) == WireLengthDelimited;
    switch (fieldNumberOf(key)) {
    case 1:
        name = readString(stream, length);
        addKey("name");
        break;
    case 2:
        readFixed32Array(&f, 1, stream, length);  // a payload under 4 bytes leaves f unchanged
        addKey("f");
        break;
    case 3:
        i = static_cast<int64_t>(value);
        addKey("i");
        break;
    case 4:
        s = readString(stream, length);
        addKey("s");
        break;
    case 5:
        // The object is fresh each time, so a repeated field replaces the earlier tensor and does
        // not merge with it.
        t = std::make_shared<OnnxTensor>();
        t->parse(stream, length);
        addKey("t");
        break;
    case 6:
        // The subgraph is listed in the node's graph under the name read so far.
        if (node) {
            // The name is handed over now because the subgraph may be listed in the enclosing
            // graph before its own fields are parsed.
            g = node->createSubgraph(name);
        } else {
            g = std::make_shared<OnnxGraph>();
            g->attributeName = name;
        }
        g->parse(stream, length);
        addKey("g");
        break;
    case 7: {
        // One value per occurrence as the schema declares; a packed run is taken whole.
        // An occurrence shorter than 4 bytes carries no value.
        const uint64_t n = packed ? length / 4 : std::min<uint64_t>(length / 4, 1);
        // A packed run of 12 bytes gives 3 values, and a single unpacked float of 4 bytes gives 1.
        for (uint64_t k = 0; k < n; ++k) {
            float v = 0.0f;
            if (readFixed32Array(&v, 1, stream, 4) != 1) break;
            floats.push_back(v);
            addKey("floats");
        }
        break;
    }
    case 8:
        if (packed) {
            // The key is added per value, so an empty packed run leaves "ints" unrecorded.
            for (uint64_t v : readPackedVarints(stream, length)) {
                ints.push_back(static_cast<int64_t>(v));
                addKey("ints");
            }
        } else {
            ints.push_back(static_cast<int64_t>(value));
            addKey("ints");
        }
        break;
    case 9:
        strings.push_back(readString(stream, length));
        addKey("strings");
        break;
    case 20:
        type = low32(static_cast<int64_t>(value));
        addKey("type");
        break;
    case 22:
        sparseTensor = std::make_shared<OnnxSparseTensor>();
        sparseTensor->parse(stream, length);
        addKey("sparse_tensor");
        break;
    default:
        break;
    }
}

uint64_t OnnxAttribute::rewriteField(std::ostream& out, std::istream& in, uint64_t key,
                                     uint64_t length, RewriteOptions options) {
    switch (fieldNumberOf(key)) {
    case 5: {
        // The payload passes through a temporary tensor, which receives the options. Returning the
        // key unchanged keeps the field's number and wire type.
        OnnxTensor tensor;
        tensor.rewrite(out, in, options);
        return key;
    }
    case 22: {
        OnnxSparseTensor tensor;
        tensor.rewrite(out, in, options);
        return key;
    }
    default:
        return ProtoBufSerializable::rewriteField(out, in, key, length, options);
    }
}

void OnnxAttribute::forEach(const std::string& key, const Callback&) {
    // An attribute holding a subgraph can be asked for opset imports as a model can, and it
    // reports none.
    if (key == "opset_import" && g) return;
    failParse();
}

IPTree& OnnxAttribute::getChild(const std::string& key) {
    if (key == "t" && t) return *t;
    if (key == "sparse_tensor" && sparseTensor) return *sparseTensor;
    if (key == "g" && g) return *g;
    // failUnknownKey does not return, so a child that was not parsed yields no reference.
    failUnknownKey(key);
}

std::string OnnxAttribute::getString(const std::string& key, const std::string& defaultValue) {
    if (key == "name" && !name.empty()) return name;
    // Unlike name, an empty s is returned as it is and does not give way to the default.
    if (key == "s") return s;
    if (key == "strings" && !strings.empty()) return strings.front();
    return defaultValue;
}

bool OnnxAttribute::getBool(const std::string& key, bool defaultValue) {
    if (key == "i") return i != 0;
    return defaultValue;
}

float OnnxAttribute::getFloat(const std::string& key, float defaultValue) {
    if (key == "f") return f;
    if (key == "floats" && !floats.empty()) return floats.front();
    return defaultValue;
}

int32_t OnnxAttribute::getInt(const std::string& key, int32_t defaultValue) {
    // Keeps the low 32 bits, while getIntList saturates: the int64 maximum reads as -1 here and as
    // 2147483647 there.
    if (key == "i") return low32(i);
    if (key == "ints" && !ints.empty()) return low32(ints.front());
    return defaultValue;
}

uint32_t OnnxAttribute::getUInt(const std::string& key, uint32_t defaultValue) {
    // The default survives the trip through int32_t bit for bit: 4294967295 becomes -1 and comes
    // back unchanged. A stored -1 likewise reads as 4294967295.
    return static_cast<uint32_t>(getInt(key, static_cast<int32_t>(defaultValue)));
}

int64_t OnnxAttribute::getInt64(const std::string& key, int64_t defaultValue) {
    if (key == "i") return i;
    if (key == "ints" && !ints.empty()) return ints.front();
    return defaultValue;
}

uint64_t OnnxAttribute::getUInt64(const std::string& key, uint64_t defaultValue) {
    // A stored negative value comes back as its two's complement, so -1 reads as
    // 18446744073709551615.
    return static_cast<uint64_t>(getInt64(key, static_cast<int64_t>(defaultValue)));
}

std::vector<int32_t> OnnxAttribute::getIntList(const std::string& key) {
    std::vector<int32_t> out;
    if (key != "ints") return out;
    out.reserve(ints.size());
    for (int64_t v : ints) out.push_back(saturateToInt32(v));
    return out;
}

std::vector<uint32_t> OnnxAttribute::getUIntList(const std::string& key) {
    std::vector<uint32_t> out;
    if (key != "ints") return out;
    out.reserve(ints.size());
    for (int64_t v : ints) out.push_back(capToUInt32(v));
    return out;
}

std::vector<float> OnnxAttribute::getFloatList(const std::string& key) {
    if (key == "floats") return floats;
    return {};
}

std::vector<std::string> OnnxAttribute::getStringList(const std::string& key) {
    if (key == "strings") return strings;
    return {};
}

}  // namespace nodra::util::protobuf_model
