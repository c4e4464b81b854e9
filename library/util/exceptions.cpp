/*
 * Builds the text of an engine error, composing the layer prefix only when the text is asked for.
 */
#include "util/exceptions.h"

#include <utility>

namespace nodra::util::exceptions {

NodraException::NodraException(std::string message, int32_t status)
    : message_(std::move(message)), status_(status) {}

NodraException::~NodraException() = default;

const char* NodraException::text() const noexcept {
    if (layer_.empty()) return message_.c_str();
    try {
        // Storing the result in a member keeps the returned pointer valid after the return.
        composed_ = "Layer:" + layer_ + " Error:" + message_;
    } catch (...) {
        // Out of memory while composing: the plain message is still meaningful.
        return message_.c_str();
    }
    return composed_.c_str();
}

void NodraException::setLayer(const std::string& name, const std::string& type) {
    // Even two empty strings store "()", which blocks later calls.
    if (!layer_.empty()) return;
    layer_ = name + "(" + type + ")";
}

}  // namespace nodra::util::exceptions
