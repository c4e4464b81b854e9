// Random generation: the launchers' grid, the uniform values bit for bit those of
// cuRAND's generator compiled for the host (curand_init(seed, thread, 0), then one
// draw per element of the thread) and inside [low, high) in both element types, the
// normal values within a few ulp of the same draws, and the Random group of the
// module on the fake (the running seed, the support table, a failing launch).
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <vector>

#ifdef NODRA_WITH_CUDA
#include "dnn/cuda/cuda_module_fixture.h"
#include "dnn/cuda/kernel_cases.h"
#include "dnn/cuda/kernels/random.h"
#include "dnn/cuda/ops/random.h"
#include "util/exceptions.h"
#endif

namespace cuda_random_test {
namespace {

#ifdef NODRA_WITH_CUDA
using namespace nodra::dnn;
using namespace nodra::dnn::cuda;
using namespace nodra::dnn::cuda::kernels;
using namespace nodra::test::cuda_kernel_cases;
using nodra::test::FakeCudaModule;
using nodra::test::recordOf;

TEST(CudaRandomKernels, Grid) {
    EXPECT_EQ(randomBlocks(0), 0u);
    EXPECT_EQ(randomBlocks(1), 1u);
    EXPECT_EQ(randomBlocks(131072), 1u);
    EXPECT_EQ(randomBlocks(131073), 2u);
    EXPECT_EQ(randomBlocks(300000), 3u);
    float x = 0;
    EXPECT_NE(launchRandomUniformForward(&x, 0, 0.0f, 1.0f, 1), cudaSuccess);
}

// Draw d of thread g's generator (uniform or normal), as cuRAND gives it.
std::vector<float> draws(uint32_t seed, uint32_t g, uint32_t count, bool normal) {
    curandState state;
    curand_init(uint64_t(seed), g, 0, &state);
    std::vector<float> out(count);
    for (float& v : out) v = normal ? curand_normal(&state) : curand_uniform(&state);
    return out;
}

template <typename E>
void checkUniform(uint32_t n, float low, float high, uint32_t seed) {
    SCOPED_TRACE(::testing::Message() << "n " << n << " [" << low << ", " << high << ")");
    std::vector<E> y(n);
    ASSERT_EQ(launchRandomUniformForward(y.data(), n, low, high, seed), cudaSuccess);
    const uint32_t threads = randomBlocks(n) * kBlockThreads;
    for (const uint32_t g : {0u, 1u, 511u, threads - 1}) {
        if (g >= n) continue;
        const std::vector<float> u = draws(seed, g, (n - g + threads - 1) / threads, false);
        for (uint32_t d = 0; d < u.size(); ++d) {
            const float v = u[d] == 1.0f ? 0.0f : u[d];
            const float want = std::fma(high - low, v, low);
            const double got = toDouble(y[g + d * threads]);
            if (toDouble(fromDouble<E>(want)) < high)
                ASSERT_EQ(got, toDouble(fromDouble<E>(want))) << g << " " << d;
            else
                ASSERT_LT(got, high);
        }
    }
    for (const E& v : y) {
        ASSERT_GE(toDouble(v), low);
        ASSERT_LT(toDouble(v), high);
    }
}

TEST(CudaRandomKernels, UniformIsTheGeneratorsAndStaysInside) {
    checkUniform<float>(1000, 2.0f, 5.0f, 7);
    checkUniform<float>(300000, -1.0f, 1.0f, 1007);
    checkUniform<__half>(1000, 2.0f, 5.0f, 7);
    checkUniform<__half>(5000, 0.0f, 1.0f, 3);
    // low = high writes low.
    std::vector<float> y(10);
    ASSERT_EQ(launchRandomUniformForward(y.data(), 10, 3.0f, 3.0f, 1), cudaSuccess);
    for (const float v : y) EXPECT_EQ(v, 3.0f);
}

TEST(CudaRandomKernels, NormalIsTheGeneratorsWithinAFewUlp) {
    const uint32_t n = 2000, seed = 7;
    std::vector<float> y(n);
    std::vector<__half> h(n);
    ASSERT_EQ(launchRandomNormalForward(y.data(), n, 1.5f, 2.0f, seed), cudaSuccess);
    ASSERT_EQ(launchRandomNormalForward(h.data(), n, 1.5f, 2.0f, seed), cudaSuccess);
    const uint32_t threads = kBlockThreads;
    for (uint32_t g = 0; g < threads; g += 37) {
        const std::vector<float> z = draws(seed, g, (n - g + threads - 1) / threads, true);
        for (uint32_t d = 0; d < z.size(); ++d) {
            const double want = double(z[d]) * 2.0 + 1.5;
            ASSERT_NEAR(y[g + d * threads], want, 4 * ulpAt<float>(want)) << g << " " << d;
            ASSERT_NEAR(toDouble(h[g + d * threads]), want, 2 * ulpAt<__half>(want));
        }
    }
}

template <typename T>
class CudaRandomTypes : public ::testing::Test {};
using ElementTypes = ::testing::Types<float, CudaHalf>;
TYPED_TEST_SUITE(CudaRandomTypes, ElementTypes);

// Seed 7, then 7 + 1000 for the next run over 1000 elements; the values of each run
// are the launcher's for that seed.
TYPED_TEST(CudaRandomTypes, RunningSeedAndSupport) {
    FakeCudaModule<TypeParam> device;
    CudaModule<TypeParam>& module = *device.module;
    const DimXYZW shape = recordOf({10, 25, 4, 1}, 3);
    const DnnShapeDescriptor record{0, shape};
    EXPECT_TRUE(module.isRandomSupported(&record, 0));
    EXPECT_TRUE(module.isRandomSupported(&record, 1));
    EXPECT_FALSE(module.isRandomSupported(&record, 2));
    const DnnMemoryRef out = device.memory(shape);
    for (const int distribution : {0, 1}) {
        const DnnHandleRef handle = distribution == 0
                                        ? module.createRandomUniformHandle(out, 2.0f, 5.0f, 7)
                                        : module.createRandomNormalHandle(out, 0.5f, 3.0f, 7);
        const auto held = CudaModuleBase::lockHandle<RandomHandle>(handle);
        EXPECT_EQ(held->elementCount, 1000u);
        EXPECT_TRUE(module.updateRandomHandle(handle, out));
        for (const int32_t seed : {7, 1007}) {
            EXPECT_EQ(held->seed, seed);
            module.runRandom(handle);
            std::vector<float> got(1000);
            module.downloadMemory(got.data(), out, got.size());
            std::vector<KernelElement<TypeParam>> want(1000);
            if (distribution == 0)
                ASSERT_EQ(launchRandomUniformForward(want.data(), 1000, 2.0f, 5.0f, seed),
                          cudaSuccess);
            else
                ASSERT_EQ(launchRandomNormalForward(want.data(), 1000, 0.5f, 3.0f, seed),
                          cudaSuccess);
            for (size_t i = 0; i < got.size(); ++i) ASSERT_EQ(got[i], toDouble(want[i])) << i;
        }
        EXPECT_EQ(held->seed, 2007);
        module.destroyHandle(handle);
    }
    // A failing launch (a grid of no block for an empty output) leaves the seed as it
    // was.
    const DnnMemoryRef empty = device.memory({0, 1, 1, 1, 0, 4});
    const DnnHandleRef handle = module.createRandomUniformHandle(empty, 0.0f, 1.0f, 42);
    EXPECT_THROW(module.runRandom(handle), nodra::util::exceptions::NodraDnnError);
    EXPECT_EQ(CudaModuleBase::lockHandle<RandomHandle>(handle)->seed, 42);
}
#endif

}  // namespace
}  // namespace cuda_random_test
