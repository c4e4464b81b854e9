// The recurrent layers' name tables: every activation and direction name with its
// code, and the lookups' case rules (activations ASCII case-blind, directions exact).
#include "core/graph/layer/rnn_names.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <string>

namespace rnn_names_test {
namespace {

TEST(RnnNames, ActivationMap) {
    // Comparing the whole map catches an added, missing or renumbered entry alike.
    const std::map<std::string, int32_t> expected = {
        {"relu", 0},       {"tanh", 1},        {"sigmoid", 2},
        {"affine", 3},     {"leakyrelu", 4},   {"thresholdedrelu", 5},
        {"scaledtanh", 6}, {"hardsigmoid", 7}, {"elu", 8},
        {"softsign", 9},   {"softplus", 10}};
    EXPECT_EQ(nodra::core::rnnActivationNames, expected);
    // The table holds lower-case keys only, so the case-blind match has to come from the lookup
    // function and not from extra spellings in the table.
    EXPECT_EQ(nodra::core::rnnActivationNames.count("Relu"), 0u);
}

TEST(RnnNames, DirectionMap) {
    const std::map<std::string, int32_t> expected = {
        {"forward", 0}, {"reverse", 1}, {"bidirectional", 2}};
    EXPECT_EQ(nodra::core::rnnDirectionNames, expected);
}

TEST(RnnNames, Lookups) {
    // Unknown names give -1, which no entry uses as its code. The trailing space in the last name
    // shows that the lookup does not trim its input.
    const std::pair<const char*, int32_t> activations[] = {
        {"Relu", 0},        {"relu", 0},      {"TANH", 1},  {"Sigmoid", 2}, {"LeakyRelu", 4},
        {"HardSigmoid", 7}, {"Softplus", 10}, {"gelu", -1}, {"", -1},       {"relu ", -1},
    };
    for (const auto& [name, code] : activations) {
        EXPECT_EQ(nodra::core::rnnActivationCode(name), code) << name;
    }
    // The capitalised spellings are refused here, although the same change of case is accepted for
    // activations.
    const std::pair<const char*, int32_t> directions[] = {
        {"forward", 0},  {"reverse", 1},  {"bidirectional", 2},
        {"Forward", -1}, {"FORWARD", -1}, {"", -1},
    };
    for (const auto& [name, code] : directions) {
        EXPECT_EQ(nodra::core::rnnDirectionCode(name), code) << name;
    }
}

}  // namespace
}  // namespace rnn_names_test
