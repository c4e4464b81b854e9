// Builds a message from any list of parts, written in order with default stream
// formatting and no separators.
#pragma once

#include <charconv>
#include <cstdint>
#include <sstream>
#include <string>

namespace nodra::util {

template <typename... Parts>
std::string concatMessage(const Parts&... parts) {
    std::ostringstream out;
    (out << ... << parts);
    return out.str();
}

// An address in lowercase hexadecimal without a prefix, as a stream writes it with
// std::hex. Without a stream: each buffer a run allocates takes one as its id, and
// a stream (its locale) costs more than the allocation it names (nodra_run --profile
// of resnet50 at 8 threads).
inline std::string hexAddress(const void* p) {
    char text[2 * sizeof(uintptr_t)];
    const std::to_chars_result end =
        std::to_chars(text, text + sizeof(text), reinterpret_cast<uintptr_t>(p), 16);
    return std::string(text, end.ptr);
}

}  // namespace nodra::util
