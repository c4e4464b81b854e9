// Builds a message from any list of parts, written in order with default stream
// formatting and no separators.
#pragma once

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

// An address in hexadecimal, for messages.
inline std::string hexAddress(const void* p) {
    std::ostringstream out;
    out << std::hex << reinterpret_cast<uintptr_t>(p);
    return out.str();
}

}  // namespace nodra::util
