// Name-to-number maps of the recurrent layers' string attributes: the activation
// functions of the ONNX recurrent operators and the direction of the recurrence.
// Read-only after load; do not read them from another file's static initialiser.
#pragma once

#include <cstdint>
#include <map>
#include <string>

namespace nodra::core {

// "relu" 0, "tanh" 1, "sigmoid" 2, "affine" 3, "leakyrelu" 4, "thresholdedrelu" 5,
// "scaledtanh" 6, "hardsigmoid" 7, "elu" 8, "softsign" 9, "softplus" 10 (lower-case keys).
extern const std::map<std::string, int32_t> rnnActivationNames;
// "forward" 0, "reverse" 1, "bidirectional" 2.
extern const std::map<std::string, int32_t> rnnDirectionNames;

// Code of an activation name after ASCII lower-casing; -1 when it is not in the map.
int32_t rnnActivationCode(const std::string& name);
// Code of a direction name, compared exactly; -1 when it is not in the map.
int32_t rnnDirectionCode(const std::string& name);

}  // namespace nodra::core
