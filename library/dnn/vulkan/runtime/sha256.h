// SHA-256 of a byte string (OpenSSL's digest): the digest in the shader cache keys.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

namespace nodra::dnn::vulkan {

std::array<uint8_t, 32> sha256(const void* data, size_t size);
// The digest as 64 lower-case hexadecimal digits.
std::string sha256Hex(const void* data, size_t size);

}  // namespace nodra::dnn::vulkan
