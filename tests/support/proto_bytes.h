// Builds protobuf wire-format bytes for tests, field by field.
#pragma once

#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <string>
#include <vector>

namespace nodra::test {

// Encodes seven bits per byte, lowest group first, with the high bit set on every byte but the
// last. 300 leaves 0x2C in the low group, so it gives 0xAC 0x02. Zero skips the loop and still
// yields one byte, 0x00.
inline std::string varintBytes(uint64_t value) {
    std::string out;
    while (value >= 0x80) {
        out.push_back(static_cast<char>((value & 0x7F) | 0x80));
        value >>= 7;
    }
    out.push_back(static_cast<char>(value));
    return out;
}

class ProtoBytes {
public:
    ProtoBytes& key(uint64_t field, uint32_t wireType) {
        // The wire type fills the low three bits, so it must stay below 8 or it would alter the
        // field number. Field 1 with wire type 2 gives 0x0A.
        bytes_ += varintBytes((field << 3) | wireType);
        return *this;
    }
    ProtoBytes& varint(uint64_t field, uint64_t value) {
        key(field, 0);
        bytes_ += varintBytes(value);
        return *this;
    }
    ProtoBytes& fixed32(uint64_t field, uint32_t bits) {
        key(field, 5);
        appendLE(bits, 4);
        return *this;
    }
    ProtoBytes& float32(uint64_t field, float value) {
        uint32_t bits;
        // Copies the bit pattern instead of converting the number: 1.0f becomes 0x3F800000 and is
        // stored as 00 00 80 3F.
        std::memcpy(&bits, &value, 4);
        return fixed32(field, bits);
    }
    ProtoBytes& fixed64(uint64_t field, uint64_t bits) {
        key(field, 1);
        appendLE(bits, 8);
        return *this;
    }
    // The length prefix counts payload bytes. An empty payload still writes the key and a zero
    // length, so the field is present but empty.
    ProtoBytes& bytes(uint64_t field, const std::string& payload) {
        key(field, 2);
        bytes_ += varintBytes(payload.size());
        bytes_ += payload;
        return *this;
    }
    ProtoBytes& message(uint64_t field, const ProtoBytes& inner) { return bytes(field, inner.str()); }
    // One key and one length cover all the values: two floats give a length of 8, with no key
    // between them.
    ProtoBytes& packedFloats(uint64_t field, const std::vector<float>& values) {
        std::string payload;
        for (float v : values) {
            uint32_t bits;
            std::memcpy(&bits, &v, 4);
            for (int i = 0; i < 4; ++i) payload.push_back(static_cast<char>((bits >> (8 * i)) & 0xFF));
        }
        return bytes(field, payload);
    }
    ProtoBytes& packedVarints(uint64_t field, const std::vector<uint64_t>& values) {
        std::string payload;
        for (uint64_t v : values) payload += varintBytes(v);
        return bytes(field, payload);
    }
    // Adds no key or length, so the caller answers for the framing.
    ProtoBytes& raw(const std::string& text) {
        bytes_ += text;
        return *this;
    }

    const std::string& str() const { return bytes_; }
    size_t size() const { return bytes_.size(); }

private:
    void appendLE(uint64_t value, int n) {
        for (int i = 0; i < n; ++i) bytes_.push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
    }

    std::string bytes_;
};

// ONNX messages for small models built in memory.
// A float tensor's ValueInfoProto: its name and dimensions.
inline ProtoBytes onnxFloatTensorInfo(const std::string& name,
                                      std::initializer_list<uint64_t> dims) {
    ProtoBytes shape;
    // Each dimension is a message of its own under a repeated field 1: dims {2, 3} give 0A 02 08
    // 02 0A 02 08 03.
    for (uint64_t d : dims) shape.message(1, ProtoBytes().varint(1, d));
    ProtoBytes tensorType = ProtoBytes().varint(1, 1).message(2, shape);
    return ProtoBytes().bytes(1, name).message(2, ProtoBytes().message(1, tensorType));
}

// A NodeProto named after its single output.
inline ProtoBytes onnxNode(const std::string& op, std::initializer_list<std::string> inputs,
                           const std::string& output) {
    ProtoBytes node;
    for (const std::string& input : inputs) node.bytes(1, input);
    return node.bytes(2, output).bytes(3, output).bytes(4, op);
}

// A ModelProto of IR version 7 holding the graph, importing the default domain at
// that opset.
inline std::string onnxModelBytes(const ProtoBytes& graph, uint64_t opset) {
    // str() refers into the temporary builder; returning by value copies the bytes before that
    // builder is destroyed.
    return ProtoBytes()
        .varint(1, 7)
        .message(8, ProtoBytes().bytes(1, "").varint(2, opset))
        .message(7, graph)
        .str();
}

}  // namespace nodra::test
