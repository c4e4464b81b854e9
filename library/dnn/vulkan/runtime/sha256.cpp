/*
 * Computes SHA-256 digests through OpenSSL's one-shot EVP call and renders them as text.
 */
#include "dnn/vulkan/runtime/sha256.h"

#include <openssl/evp.h>

#include "util/exceptions.h"

namespace nodra::dnn::vulkan {

std::array<uint8_t, 32> sha256(const void* data, size_t size) {
    std::array<uint8_t, 32> digest{};
    unsigned length = 0;
    if (EVP_Digest(data, size, digest.data(), &length, EVP_sha256(), nullptr) != 1 ||
        length != digest.size()) {
        throw util::exceptions::NodraInternalLogicError("SHA-256 digest failed.");
    }
    return digest;
}

std::string sha256Hex(const void* data, size_t size) {
    static const char kDigits[] = "0123456789abcdef";
    std::string text;
    for (uint8_t byte : sha256(data, size)) {
        // The high half of the byte comes first and zeros are kept: 0x0a gives "0a", so the text
        // has a fixed length.
        text += kDigits[byte >> 4];
        text += kDigits[byte & 15];
    }
    return text;
}

}  // namespace nodra::dnn::vulkan
