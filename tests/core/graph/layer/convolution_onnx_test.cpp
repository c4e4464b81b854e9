// The ONNX "Conv" backend cases with the weight as an initializer (written by
// tools/make_conv_initializer_cases.py): each case runs two data sets one after the
// other on the same network, so the second run computes with the algorithm and the
// packed weights kept from the first.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "conformance/conformance.h"

namespace convolution_onnx_test {
namespace {

namespace fs = std::filesystem;
using nodra::conformance::CaseResult;
using nodra::conformance::Outcome;
using nodra::conformance::RunOptions;

TEST(ConvolutionOnnxCases, WeightAsInitializerMatchesOnConsecutiveRuns) {
    const fs::path root = fs::path(NODRA_TEST_DATA_DIR) / "onnx" / "conv_initializer";
    int cases = 0;
    for (const fs::directory_entry& entry : fs::directory_iterator(root)) {
        if (!entry.is_directory()) continue;
        ++cases;
        for (unsigned threads : {1u, 4u}) {
            SCOPED_TRACE(entry.path().filename().string() + ", threads " + std::to_string(threads));
            RunOptions options;
            options.threads = threads;
            const CaseResult result = nodra::conformance::runCase(entry.path(), options);
            EXPECT_EQ(result.outcome, Outcome::Pass)
                << nodra::conformance::outcomeName(result.outcome) << ": " << result.reason;
        }
    }
    EXPECT_EQ(cases, 6);
}

}  // namespace
}  // namespace convolution_onnx_test
