// nodra:own-process
// The CUDA kernels on a device: the same cases as the host launchers' tests, through
// the device builds' launchers. Without a device every case is skipped with
// "no CUDA device: " and the runtime's text (ctest label cuda_device).
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#ifdef NODRA_WITH_CUDA
#include <cuda_runtime.h>

#include "dnn/cuda/kernel_cases.h"
#include "dnn/cuda/kernels/block_sum.h"
#include "dnn/cuda/kernels/channel.h"
#include "dnn/cuda/kernels/copy.h"
#include "dnn/cuda/runtime/transpose.h"
#endif

namespace cuda_device_kernels_test {
namespace {

#ifdef NODRA_WITH_CUDA
using namespace nodra::dnn::cuda::kernels;
using namespace nodra::test::cuda_kernel_cases;

// Runs the kernels on real hardware and compares what comes back with values computed on the host.
// Each test builds host vectors, sends them through upload, calls a launcher on the raw device
// pointers and reads the result back through download. The fixture keeps each pointer that upload
// returns and frees them all in TearDown, so test bodies release nothing themselves. Comparisons
// are made on integer bit patterns or on inputs chosen to give exact results, except in the
// channel test, which passes a tolerance.
class CudaDeviceKernels : public ::testing::Test {
protected:
    // GTEST_SKIP returns from SetUp and keeps the test body from running. TearDown still runs
    // afterwards, with an empty allocations_ list.
    void SetUp() override {
        int count = 0;
        const cudaError_t status = cudaGetDeviceCount(&count);
        if (status != cudaSuccess) GTEST_SKIP() << "no CUDA device: " << cudaGetErrorString(status);
        if (count == 0) GTEST_SKIP() << "no CUDA device: the runtime lists none";
    }
    void TearDown() override {
        for (void* p : allocations_) cudaFree(p);
    }

public:
    // Device storage holding `values`.
    template <typename V>
    V* upload(const std::vector<V>& values) {
        // The checks here are EXPECT and not ASSERT because a fatal assertion needs a function
        // returning void, and this one returns the pointer.
        void* p = nullptr;
        EXPECT_EQ(cudaMalloc(&p, values.size() * sizeof(V)), cudaSuccess);
        // Recorded before the copy, so the storage is released in TearDown even when the copy
        // fails.
        allocations_.push_back(p);
        EXPECT_EQ(cudaMemcpy(p, values.data(), values.size() * sizeof(V), cudaMemcpyHostToDevice),
                  cudaSuccess);
        return static_cast<V*>(p);
    }
    template <typename V>
    std::vector<V> download(const V* p, size_t count) {
        // The vector is sized first because cudaMemcpy writes into existing storage. A
        // device-to-host copy has finished when the call returns, so the values can be read at
        // once.
        std::vector<V> values(count);
        EXPECT_EQ(cudaMemcpy(values.data(), p, count * sizeof(V), cudaMemcpyDeviceToHost),
                  cudaSuccess);
        return values;
    }

protected:
    std::vector<void*> allocations_;
};

// Device storage for checkChannelKernels (kernel_cases.h).
struct DeviceIo {
    // A reference to the running fixture: storage made by put lives until that fixture's TearDown.
    // This struct is no subclass, so upload and download must stay public.
    CudaDeviceKernels& test;
    template <typename E>
    E* put(const std::vector<E>& values) {
        return test.upload(values);
    }
    template <typename E>
    std::vector<E> get(const E* data, size_t count) {
        return test.download(data, count);
    }
};

TEST_F(CudaDeviceKernels, MemcpyKeepsEveryBit) {
    for (const uint64_t n : {uint64_t{0}, uint64_t{1}, uint64_t{512}, uint64_t{513}}) {
        SCOPED_TRACE(n);
        // One element more than n everywhere: element n is a guard that the launch must leave
        // alone, and with n = 0 the buffers still hold one element.
        std::vector<uint32_t> source(n + 1);
        std::vector<uint16_t> halfSource(n + 1);
        for (uint64_t i = 0; i <= n; ++i) {
            // The pattern tables are cycled; dividing sizeof by the element width gives the number
            // of patterns.
            source[i] = kFloatPatterns[i % (sizeof kFloatPatterns / 4)];
            halfSource[i] = kHalfPatterns[i % (sizeof kHalfPatterns / 2)];
        }
        uint32_t* from = upload(source);
        uint32_t* to = upload(std::vector<uint32_t>(n + 1, 0x5a5a5a5a));
        ASSERT_EQ(
            launchMemcpy(n, reinterpret_cast<const float*>(from), reinterpret_cast<float*>(to)),
            cudaSuccess);
        std::vector<uint32_t> copied = download(to, n + 1);
        uint16_t* halfFrom = upload(halfSource);
        uint16_t* halfTo = upload(std::vector<uint16_t>(n + 1, 0x5a5a));
        ASSERT_EQ(launchMemcpy(n, reinterpret_cast<const __half*>(halfFrom),
                               reinterpret_cast<__half*>(halfTo)),
                  cudaSuccess);
        std::vector<uint16_t> halfCopied = download(halfTo, n + 1);
        // Compared as integers, since as floats a NaN would differ from itself and -0 would equal
        // 0. The loop stops before n, where the fill value is expected instead of the source's.
        for (uint64_t i = 0; i < n; ++i) {
            ASSERT_EQ(copied[i], source[i]) << i;
            ASSERT_EQ(halfCopied[i], halfSource[i]) << i;
        }
        EXPECT_EQ(copied[n], 0x5a5a5a5au);
        EXPECT_EQ(halfCopied[n], 0x5a5a);
    }
}

TEST_F(CudaDeviceKernels, Half2FloatIsExactForEveryPattern) {
    std::vector<uint16_t> source(65536);
    // The counter is 32 bits wide; a uint16_t would wrap from 65535 to 0 and the loop would never
    // end.
    for (uint32_t i = 0; i < 65536; ++i) source[i] = static_cast<uint16_t>(i);
    const uint16_t* from = upload(source);
    float* to = upload(std::vector<float>(65536));
    ASSERT_EQ(launchHalf2Float(65536, reinterpret_cast<const __half*>(from), to), cudaSuccess);
    const std::vector<float> widened = download(to, 65536);
    for (uint32_t i = 0; i < 65536; ++i) {
        const double want = halfValue(static_cast<uint16_t>(i));
        // For a NaN only NaN-ness is checked, not the payload.
        if (std::isnan(want)) {
            ASSERT_TRUE(std::isnan(widened[i])) << std::hex << i;
        } else {
            ASSERT_EQ(static_cast<double>(widened[i]), want) << std::hex << i;
            // The equality above accepts 0 for -0, so the sign is checked separately; pattern
            // 0x8000 is the case that needs it.
            ASSERT_EQ(std::signbit(widened[i]), std::signbit(want)) << std::hex << i;
        }
    }
}

TEST_F(CudaDeviceKernels, RowSumIsExact) {
    std::mt19937 random(129);
    // Whole numbers up to 1000 keep the sums exact: 5000 columns reach at most 5,000,000, below
    // 2^24 = 16,777,216, so float addition gives the same result in whatever order the kernel
    // adds. Larger values or more columns could break the equality below.
    std::uniform_int_distribution<int> value(-1000, 1000);
    for (const uint32_t cols : {1u, 31u, 511u, 512u, 513u, 5000u}) {
        SCOPED_TRACE(cols);
        const uint64_t rows = 3;
        std::vector<float> source(rows * cols);
        for (float& v : source) v = static_cast<float>(value(random));
        const float* from = upload(source);
        float* to = upload(std::vector<float>(rows));
        ASSERT_EQ(launchRowSum(rows, cols, from, to), cudaSuccess);
        const std::vector<float> sums = download(to, rows);
        for (uint64_t r = 0; r < rows; ++r) {
            double want = 0;
            for (uint32_t c = 0; c < cols; ++c) want += source[r * cols + c];
            EXPECT_EQ(sums[r], want) << r;
        }
    }
}

TEST_F(CudaDeviceKernels, TransposeEveryPermutationBitForBit) {
    for (const auto& extents : kTransposeExtents) {
        // The first factor is widened so that the whole product is computed in 64 bits.
        const uint64_t count = uint64_t{extents[0]} * extents[1] * extents[2] * extents[3];
        const auto floats = randomBits<uint32_t>(count, extents[0]);
        const auto halves = randomBits<uint16_t>(count, extents[1]);
        const uint32_t* floatsIn = upload(floats);
        const uint16_t* halvesIn = upload(halves);
        // The buffers serve all permutations of these extents, because reordering axes keeps the
        // element count.
        uint32_t* floatsOut = upload(std::vector<uint32_t>(count));
        uint16_t* halvesOut = upload(std::vector<uint16_t>(count));
        for (const auto& perm : permutationsOfRank(rankOf(extents))) {
            SCOPED_TRACE(::testing::Message()
                         << extents[0] << "x" << extents[1] << "x" << extents[2] << "x"
                         << extents[3] << " perm " << perm[0] << perm[1] << perm[2] << perm[3]);
            // A plan depends on the extents and the permutation but not on the element type, so
            // the same one drives the 4-byte and the 2-byte run.
            const auto plan = nodra::dnn::cuda::planTranspose(extents, perm);
            ASSERT_EQ(nodra::dnn::cuda::runTranspose(plan, reinterpret_cast<const float*>(floatsIn),
                                                     reinterpret_cast<float*>(floatsOut)),
                      cudaSuccess);
            ASSERT_EQ(
                nodra::dnn::cuda::runTranspose(plan, reinterpret_cast<const __half*>(halvesIn),
                                               reinterpret_cast<__half*>(halvesOut)),
                cudaSuccess);
            ASSERT_EQ(download(floatsOut, count), referenceTranspose(floats, extents, perm));
            ASSERT_EQ(download(halvesOut, count), referenceTranspose(halves, extents, perm));
        }
    }
}
TEST_F(CudaDeviceKernels, ChannelKernelsMatchTheReference) {
    DeviceIo io{*this};
    // The tolerances follow the precision of each type: near 1, float steps by about 1.2e-7 and
    // half by about 9.8e-4, so 2e-3 is roughly two half steps.
    checkChannelKernels<float>(io, 1e-6);
    checkChannelKernels<__half>(io, 2e-3);
}
#else
TEST(CudaDeviceKernels, NotBuilt) { GTEST_SKIP() << "the CUDA plug-in is not built"; }
#endif

}  // namespace
}  // namespace cuda_device_kernels_test
