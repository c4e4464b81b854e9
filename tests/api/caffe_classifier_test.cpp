// The small Caffe classification network of support/caffe_classifier_model.h run end
// to end through the network interface and compared with its double-precision
// reference.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <iterator>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "nodra/nodra.h"
#include "support/caffe_classifier_model.h"
#include "support/temp_dir.h"

namespace caffe_classifier_test {
namespace {

using namespace nodra::test::caffe_classifier;

TEST(CaffeClassifier, RunsEndToEndThroughTheNetworkInterface) {
    // The same weights object feeds both the file and the reference below, so the two cannot drift
    // apart.
    const Weights weights;
    const std::string file = weights.file();
    // Memory-mode bit 16 runs the weights from a cache file in a directory of its own.
    const nodra::test::TempDir cache("nodra_caffe_classifier");
    // The call takes no network: the path holds for the whole process, which is why the test
    // resets it at the end.
    ASSERT_EQ(nodraSetTemporaryCachePathA(cache.path().c_str()), 0);
    // The runs without a cache come first, because they expect an empty directory. The file left
    // by the third run is still there in the fourth, which must not add a second one.
    for (const auto& [threads, mode] : {std::pair{1, 0u}, {4, 0u}, {1, 16u}, {4, 16u}}) {
        SCOPED_TRACE(std::to_string(threads) + " threads, memory mode " + std::to_string(mode));
        NODRANetwork* net = nullptr;
        ASSERT_EQ(nodraCreate(&net, -1, threads), 0);
        if (mode != 0) {
            ASSERT_EQ(nodraSetMemoryMode(net, mode), 0);
        }
        // The size leaves out the literal's terminating zero. The description is opened before the
        // weights that fill its layers.
        ASSERT_EQ(nodraOpenStreamMem(net, kDescription, sizeof kDescription - 1), 0)
            << nodraGetErrorDetail(net);
        ASSERT_EQ(nodraOpenWeightMem(net, file.data(), file.size()), 0) << nodraGetErrorDetail(net);
        unsigned dims[4] = {};
        ASSERT_EQ(nodraGetOutputShapeND(net, dims, 4), 0) << nodraGetErrorDetail(net);
        EXPECT_EQ(dims[0], static_cast<unsigned>(kN));
        EXPECT_EQ(dims[1], static_cast<unsigned>(kClasses));
        // The second input runs on the same network and would show state left over from the first.
        for (uint32_t seed : {11u, 12u}) {
            const std::vector<float> x = randomFloats(kN * kC * kH * kW, seed, -1.0f, 1.0f);
            std::vector<float> y(kN * kClasses);
            ASSERT_EQ(nodraPredict(net, y.data(), static_cast<unsigned>(y.size()), x.data(),
                                   static_cast<unsigned>(x.size())),
                      0)
                << nodraGetErrorDetail(net);
            const std::vector<double> expected = reference(weights, x);
            for (size_t i = 0; i < y.size(); ++i) {
                // Absolute plus relative tolerance: an expected 0.5 may be off by 1.5e-4.
                EXPECT_NEAR(y[i], expected[i], 1e-4 + 1e-4 * std::fabs(expected[i])) << "at " << i;
            }
        }
        nodraDestroy(net);
        size_t files = 0;
        // Counted after the network is destroyed, so the cache file has to outlive it.
        for (const auto& entry : std::filesystem::directory_iterator(cache.path())) {
            if (entry.path().extension() == ".wcache") ++files;
        }
        EXPECT_EQ(files, mode == 16 ? 1u : 0u);
    }
    ASSERT_EQ(nodraSetTemporaryCachePathA(nullptr), 0);
}

}  // namespace
}  // namespace caffe_classifier_test
