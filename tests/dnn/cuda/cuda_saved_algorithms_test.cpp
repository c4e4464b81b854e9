// The CUDA plug-in's saved convolution algorithms (runtime/saved_algorithms.h): the
// key text, lookups that never insert, replacement, the two tables apart, and four
// threads looking up and storing at once (also run under ThreadSanitizer,
// cuda_saved_algorithms_tsan.cmake).
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#ifdef NODRA_WITH_CUDA
#include "dnn/cuda/runtime/saved_algorithms.h"
#endif

namespace cuda_saved_algorithms_test {
namespace {

#ifdef NODRA_WITH_CUDA
using namespace nodra::dnn::cuda;

TEST(CudaSavedAlgorithms, KeyText) {
    // A 1x3x224x224 input by 64x3x7x7 weights, pads 3, strides 2.
    const AlgorithmKeyShape input{224, 224, 3, 1, 4}, weights{7, 7, 3, 64, 4};
    EXPECT_EQ(makeConvolutionAlgorithmKey(input, weights, {3, 3, 2, 2, 1, 1, 0, 1}),
              "0:s:4:224:224:3:1:w:4:7:7:3:64:3:3:2:2:1:1:1");
    EXPECT_EQ(makeConvolutionAlgorithmKey(input, weights, {3, 3, 2, 2, 1, 1, 2, 1}).substr(0, 10),
              "2:s:4:224:");
    // The second dilation alone makes another key; lower ranks write fewer dims (the
    // first even for rank 0).
    EXPECT_NE(makeConvolutionAlgorithmKey(input, weights, {3, 3, 2, 2, 1, 2, 0, 1}),
              makeConvolutionAlgorithmKey(input, weights, {3, 3, 2, 2, 1, 1, 0, 1}));
    EXPECT_EQ(makeConvolutionAlgorithmKey({100, 16, 1, 1, 3}, {3, 16, 32, 1, 3},
                                          {1, 0, 1, 1, 1, 1, 0, 4}),
              "0:s:3:100:16:1:w:3:3:16:32:1:0:1:1:1:1:4");
    EXPECT_EQ(makeConvolutionAlgorithmKey({5, 6, 7, 8, 0}, {2, 3, 4, 5, 1}, {}),
              "0:s:0:5:w:1:2:0:0:1:1:1:1:1");
}

TEST(CudaSavedAlgorithms, LookupStoreAndReplace) {
    SavedConvolutionAlgorithms saved;
    EXPECT_FALSE(saved.findForward("k"));
    EXPECT_EQ(saved.forwardCount(), 0u);  // a lookup never inserts
    saved.saveForward("k", {6, 2, 1});
    ASSERT_TRUE(saved.findForward("k"));
    EXPECT_EQ(saved.findForward("k")->algorithm, 6);
    EXPECT_EQ(saved.findForward("k")->tensorFormat, 1);
    saved.saveForward("k", {1, 0, 0});
    EXPECT_EQ(saved.findForward("k")->algorithm, 1);
    EXPECT_EQ(saved.forwardCount(), 1u);
    // The deconvolutions' table is apart.
    EXPECT_FALSE(saved.findBackwardData("k"));
    saved.saveBackwardData("k", {3, 1});
    EXPECT_EQ(saved.findBackwardData("k")->algorithm, 3);
    EXPECT_EQ(saved.findForward("k")->algorithm, 1);
}

// Each thread looks up, and stores when absent, the same four keys and keys of its
// own, as concurrent creates do.
TEST(CudaSavedAlgorithms, FourThreadsAtOnce) {
    SavedConvolutionAlgorithms saved;
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&saved, t] {
            for (int i = 0; i < 200; ++i) {
                const std::string shared = "shared:" + std::to_string(i % 4);
                if (!saved.findForward(shared)) saved.saveForward(shared, {i % 4, 1, 0});
                const std::string own = std::to_string(t) + ":" + std::to_string(i);
                saved.saveBackwardData(own, {t, i});
                EXPECT_EQ(saved.findBackwardData(own)->mathType, i);
            }
        });
    }
    for (std::thread& thread : threads) thread.join();
    EXPECT_EQ(saved.forwardCount(), 4u);
    EXPECT_EQ(saved.backwardDataCount(), 800u);
    for (int k = 0; k < 4; ++k)
        EXPECT_EQ(saved.findForward("shared:" + std::to_string(k))->algorithm, k);
}
#endif

}  // namespace
}  // namespace cuda_saved_algorithms_test
