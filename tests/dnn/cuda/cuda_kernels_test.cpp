// The CUDA kernels' items through the host launchers: launch geometry, Memcpy and
// Half2Float on special values against the bit patterns and a double reference,
// the block sum on the block emulator, the emulator's report of barriers and
// shuffles in divergent code, and the transposing copy (gather and tile kernels) on
// every permutation of ranks 1 to 4 against a plain reference, bit for bit.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#ifdef NODRA_WITH_CUDA
#include "dnn/cuda/kernel_cases.h"
#include "dnn/cuda/kernels/block_sum.h"
#include "dnn/cuda/kernels/block_sum_items.h"
#include "dnn/cuda/kernels/copy.h"
#include "dnn/cuda/kernels/host/block_emulator.h"
#include "dnn/cuda/runtime/transpose.h"
#endif

namespace cuda_kernels_test {
namespace {

#ifdef NODRA_WITH_CUDA
using namespace nodra::dnn::cuda::kernels;
using namespace nodra::test::cuda_kernel_cases;

TEST(CudaKernels, LaunchGeometry) {
    const struct {
        uint64_t n;
        uint64_t blocks;
    } cases[] = {{0, 0},
                 {1, 1},
                 {512, 1},
                 {513, 2},
                 {uint64_t{1} << 31, uint64_t{1} << 22},
                 {(uint64_t{1} << 32) + 1, (uint64_t{1} << 23) + 1},
                 {uint64_t{1} << 42, kMaxGridBlocks}};
    for (const auto& c : cases) EXPECT_EQ(elementBlocks(c.n), c.blocks) << c.n;
}

template <typename E, typename Bits, size_t N>
void checkMemcpy(const Bits (&patterns)[N]) {
    for (const uint64_t n : {uint64_t{0}, uint64_t{1}, uint64_t{512}, uint64_t{513}}) {
        SCOPED_TRACE(n);
        std::vector<Bits> source(n + 1), destination(n + 1, Bits(0x5a5a));
        for (uint64_t i = 0; i < n + 1; ++i) source[i] = patterns[i % N];
        ASSERT_EQ(launchMemcpy(n, reinterpret_cast<const E*>(source.data()),
                               reinterpret_cast<E*>(destination.data())),
                  cudaSuccess);
        for (uint64_t i = 0; i < n; ++i) ASSERT_EQ(destination[i], source[i]) << i;
        EXPECT_EQ(destination[n], Bits(0x5a5a)) << "written past n";
    }
}

TEST(CudaKernels, MemcpyKeepsEveryBit) {
    checkMemcpy<float>(kFloatPatterns);
    checkMemcpy<__half>(kHalfPatterns);
}

TEST(CudaKernels, Half2FloatIsExactForEveryPattern) {
    std::vector<uint16_t> source(65536);
    for (uint32_t i = 0; i < 65536; ++i) source[i] = static_cast<uint16_t>(i);
    std::vector<float> destination(65537, 7.0f);
    ASSERT_EQ(
        launchHalf2Float(65536, reinterpret_cast<const __half*>(source.data()), destination.data()),
        cudaSuccess);
    for (uint32_t i = 0; i < 65536; ++i) {
        const double want = halfValue(static_cast<uint16_t>(i));
        if (std::isnan(want)) {
            ASSERT_TRUE(std::isnan(destination[i])) << std::hex << i;
        } else {
            ASSERT_EQ(static_cast<double>(destination[i]), want) << std::hex << i;
            ASSERT_EQ(std::signbit(destination[i]), std::signbit(want)) << std::hex << i;
        }
    }
    EXPECT_EQ(destination[65536], 7.0f);
    const struct {
        uint16_t half;
        float value;
    } specials[] = {{0x7bff, 65504.0f},
                    {0x0001, std::ldexp(1.0f, -24)},
                    {0x03ff, std::ldexp(1.0f, -14) - std::ldexp(1.0f, -24)},
                    {0xfc00, -INFINITY},
                    {0x8000, -0.0f}};
    for (const auto& s : specials)
        EXPECT_EQ(bits<uint32_t>(destination[s.half]), bits<uint32_t>(s.value)) << s.half;
}

// Integer values keep every partial sum exact, so any order gives the reference.
TEST(CudaKernels, RowSumIsExactOnTheBlockEmulator) {
    std::mt19937 random(129);
    std::uniform_int_distribution<int> value(-1000, 1000);
    for (const uint32_t cols : {1u, 31u, 511u, 512u, 513u, 5000u}) {
        SCOPED_TRACE(cols);
        const uint64_t rows = 3;
        std::vector<float> source(rows * cols);
        for (float& v : source) v = static_cast<float>(value(random));
        std::vector<float> destination(rows + 1, -1.0f);
        ASSERT_EQ(launchRowSum(rows, cols, source.data(), destination.data()), cudaSuccess);
        for (uint64_t r = 0; r < rows; ++r) {
            double want = 0;
            for (uint32_t c = 0; c < cols; ++c) want += source[r * cols + c];
            EXPECT_EQ(destination[r], want) << r;
        }
        EXPECT_EQ(destination[rows], -1.0f);
    }
    EXPECT_EQ(launchRowSum(0, 5, nullptr, nullptr), cudaSuccess);
}

// The emulator sums in the device's order: warps by shuffle-down, then warp 0 over
// the warps' sums. With 1 at thread 0 and 2^-24 at threads 1 and 3, the device order
// adds the two small values first (thread 1 takes thread 3's at offset 2) and keeps
// them; a left-to-right sum would lose both.
TEST(CudaKernels, BlockSumKeepsTheDeviceOrder) {
    std::vector<float> totals(64);
    const std::string fault = host::emulateGrid(
        1, 64, kBlockSumSlots * sizeof(float), [&](const host::EmulatedBlock& block) {
            const unsigned t = block.thread();
            const float v = t == 0 ? 1.0f : (t == 1 || t == 3) ? std::ldexp(1.0f, -24) : 0.0f;
            totals[t] = blockSum(block, static_cast<float*>(block.shared()), v);
        });
    ASSERT_EQ(fault, "");
    for (const float total : totals) EXPECT_EQ(total, 1.0f + std::ldexp(1.0f, -23));
}

TEST(CudaKernels, EmulatorReportsDivergentBarriersAndShuffles) {
    using host::EmulatedBlock;
    const struct {
        const char* what;
        void (*body)(const EmulatedBlock&);
        const char* fault;  // the start of the report, "" for none
    } cases[] = {
        {"barrier in a loop of every thread",
         [](const EmulatedBlock& b) {
             for (int i = 0; i < 3; ++i) b.sync();
         },
         ""},
        {"barrier of some threads",
         [](const EmulatedBlock& b) {
             if (b.thread() < 7) b.sync();
         },
         "barrier in divergent code"},
        {"two barriers on two branches",
         [](const EmulatedBlock& b) {
             if (b.thread() % 2 == 0)
                 b.sync();
             else
                 b.sync();
         },
         "barrier in divergent code"},
        {"shuffle of half a warp",
         [](const EmulatedBlock& b) {
             if (b.thread() % 32 < 16) b.shuffleDown(1.0f, 1);
         },
         "shuffle in divergent code"},
        {"shuffle of whole warps",
         [](const EmulatedBlock& b) {
             if (b.thread() < 32) b.shuffleDown(1.0f, 1);
         },
         ""},
    };
    for (const auto& c : cases) {
        const std::string fault = host::emulateGrid(2, 64, 0, c.body);
        EXPECT_EQ(fault.substr(0, std::strlen(c.fault)), c.fault) << c.what << ": " << fault;
        if (*c.fault == '\0') {
            EXPECT_EQ(fault, "") << c.what;
        }
    }
}
#else
TEST(CudaKernels, NotBuilt) { GTEST_SKIP() << "the CUDA plug-in is not built"; }

// Runs the transposing copy of `extents` by `perm` on bits of the element type E.
template <typename E, typename Bits>
std::vector<Bits> transposeBits(const std::vector<Bits>& input,
                                const std::array<uint32_t, 4>& extents,
                                const std::array<uint32_t, 4>& perm) {
    std::vector<Bits> output(input.size(), Bits(0x5a5a));
    const nodra::dnn::cuda::TransposePlan plan = nodra::dnn::cuda::planTranspose(extents, perm);
    EXPECT_EQ(plan.tiled, perm[0] != 0);
    EXPECT_EQ(nodra::dnn::cuda::runTranspose(plan, reinterpret_cast<const E*>(input.data()),
                                             reinterpret_cast<E*>(output.data())),
              cudaSuccess);
    return output;
}

TEST(CudaKernels, TransposeEveryPermutationBitForBit) {
    for (const auto& extents : kTransposeExtents) {
        const uint64_t count = uint64_t{extents[0]} * extents[1] * extents[2] * extents[3];
        const auto floats = randomBits<uint32_t>(count, extents[0]);
        const auto halves = randomBits<uint16_t>(count, extents[1]);
        for (const auto& perm : permutationsOfRank(rankOf(extents))) {
            SCOPED_TRACE(::testing::Message()
                         << extents[0] << "x" << extents[1] << "x" << extents[2] << "x"
                         << extents[3] << " perm " << perm[0] << perm[1] << perm[2] << perm[3]);
            ASSERT_EQ((transposeBits<float>(floats, extents, perm)),
                      referenceTranspose(floats, extents, perm));
            ASSERT_EQ((transposeBits<__half>(halves, extents, perm)),
                      referenceTranspose(halves, extents, perm));
        }
    }
}

TEST(CudaKernels, TransposeTilesAndLayoutRoundTrip) {
    using nodra::dnn::cuda::planTranspose;
    // A 40 x 40 plane: 3 x 3 tiles, the last ones partial; U = 17 gives two along u.
    const auto plane = planTranspose({40, 40, 1, 1}, {1, 0, 2, 3});
    EXPECT_EQ(plane.tiles.tilesPerSlice, 9u);
    EXPECT_EQ(plane.tiles.blocks, 9u);
    const auto narrow = planTranspose({17, 3, 2, 1}, {1, 0, 2, 3});
    EXPECT_EQ(narrow.tiles.tilesPerSlice, 2u);
    EXPECT_EQ(narrow.tiles.blocks, 4u);
    EXPECT_EQ(transposeBlockWidth(narrow.tiles), 16u);
    EXPECT_EQ(transposeBlockHeight(narrow.tiles), 3u);
    // NCHW (W, H, C, N stored) to NHWC and back restores every bit.
    const std::array<uint32_t, 4> nchw = {5, 7, 3, 2};
    const auto values = randomBits<uint32_t>(5 * 7 * 3 * 2, 7);
    const auto nhwc = transposeBits<float>(values, nchw, {2, 0, 1, 3});
    EXPECT_EQ((transposeBits<float>(nhwc, {3, 5, 7, 2}, {1, 2, 0, 3})), values);
}
#endif

}  // namespace
}  // namespace cuda_kernels_test
