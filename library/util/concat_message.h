// Builds a message from any list of parts, written in order with default stream
// formatting and no separators.
#pragma once

#include <sstream>
#include <string>

namespace nodra::util {

template <typename... Parts>
std::string concatMessage(const Parts&... parts) {
    std::ostringstream out;
    (out << ... << parts);
    return out.str();
}

}  // namespace nodra::util
