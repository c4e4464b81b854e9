// Checks shared by the layer builders: the opset window that every ONNX builder
// tests before it reads its node, and the refusal of attribute names a layer does
// not know.
#pragma once

#include <cstdint>
#include <string>

namespace nodra::core {

// The newest opset that the layer builders accept.
constexpr int32_t kMaxOpset = 24;

// NodraLayerInitializeFailed "Supported opset is <minimum>-<maximum>" when opset lies
// outside [minimum, maximum].
void checkOpsetWindow(int32_t opset, int32_t minimum, int32_t maximum = kMaxOpset);

// Raises NodraLayerInitializeFailed "Unknown attribute '<name>' is found.".
[[noreturn]] void failUnknownAttribute(const std::string& name);

// Raises NodraLayerInitializeFailed "Unexpected attribute(<name>) value [ <value> ],
// opset=<opset>" for an attribute value outside the set the layer accepts.
[[noreturn]] void throwUnexpectedAttributeValue(const int32_t& opset, const std::string& name,
                                                const std::string& value);

}  // namespace nodra::core
