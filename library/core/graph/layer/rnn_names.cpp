/*
 * Holds the name-to-code tables and the two lookups over them. Both lookups go through one helper
 * that gives -1 for a missing key; no table entry uses that value.
 */
#include "core/graph/layer/rnn_names.h"

namespace nodra::core {

const std::map<std::string, int32_t> rnnActivationNames = {
    {"relu", 0},       {"tanh", 1},        {"sigmoid", 2},      {"affine", 3},
    {"leakyrelu", 4},  {"thresholdedrelu", 5}, {"scaledtanh", 6}, {"hardsigmoid", 7},
    {"elu", 8},        {"softsign", 9},    {"softplus", 10},
};

const std::map<std::string, int32_t> rnnDirectionNames = {
    {"forward", 0},
    {"reverse", 1},
    {"bidirectional", 2},
};

namespace {

int32_t lookup(const std::map<std::string, int32_t>& map, const std::string& key) {
    const auto it = map.find(key);
    return it == map.end() ? -1 : it->second;
}

}  // namespace

// Works on a copy: "Tanh" becomes "tanh" and gives 1.
int32_t rnnActivationCode(const std::string& name) {
    std::string lower = name;
    for (char& c : lower) {
        // Shifts only A to Z, so the locale plays no part.
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return lookup(rnnActivationNames, lower);
}

int32_t rnnDirectionCode(const std::string& name) { return lookup(rnnDirectionNames, name); }

}  // namespace nodra::core
