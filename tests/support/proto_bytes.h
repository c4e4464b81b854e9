// Builds protobuf wire-format bytes for tests, field by field.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace nodra::test {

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
        std::memcpy(&bits, &value, 4);
        return fixed32(field, bits);
    }
    ProtoBytes& fixed64(uint64_t field, uint64_t bits) {
        key(field, 1);
        appendLE(bits, 8);
        return *this;
    }
    ProtoBytes& bytes(uint64_t field, const std::string& payload) {
        key(field, 2);
        bytes_ += varintBytes(payload.size());
        bytes_ += payload;
        return *this;
    }
    ProtoBytes& message(uint64_t field, const ProtoBytes& inner) { return bytes(field, inner.str()); }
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

}  // namespace nodra::test
