#include "core/simd/transpose.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <numeric>
#include <random>
#include <string>
#include <vector>

#include "core/base/tensor.h"
#include "core/simd/transpose_tile.h"
#include "runtime/nodra_instance.h"
#include "support/transpose_reference.h"
#include "util/cpu_info.h"
#include "util/exceptions.h"

namespace nodra::core::simd {
namespace transpose_test {
namespace {

using core::ConstTensor;
using core::Tensor;
using nodra::test::naiveTranspose;
using util::exceptions::NodraInternalLogicError;

constexpr uint32_t kGuard = 0xA5A5A5A5u;
constexpr size_t kGuardWords = 16;

// Output buffer with guard words on both sides.
struct GuardedBuffer {
    explicit GuardedBuffer(size_t n) : words(n + 2 * kGuardWords, kGuard), size(n) {}
    uint32_t* data() { return words.data() + kGuardWords; }
    bool guardsIntact() const {
        for (size_t i = 0; i < kGuardWords; ++i) {
            if (words[i] != kGuard || words[kGuardWords + size + i] != kGuard) return false;
        }
        return true;
    }
    std::vector<uint32_t> payload() const {
        return {words.begin() + kGuardWords, words.begin() + kGuardWords + size};
    }
    std::vector<uint32_t> words;
    size_t size;
};

std::vector<uint32_t> randomWords(size_t n, std::mt19937& rng) {
    std::vector<uint32_t> v(n);
    for (auto& w : v) w = rng();
    // Quiet and signalling NaNs with payloads must arrive unchanged.
    if (n > 0) v[0] = 0x7FA00001u;
    if (n > 1) v[n - 1] = 0xFFC12345u;
    return v;
}

std::vector<int32_t> toInt(const std::vector<uint32_t>& v) { return {v.begin(), v.end()}; }

// The kernel of a level's row, configured.
std::shared_ptr<Transpose> makeKernel(IsaLevel level, const KernelContext& context,
                                      const Shape& out, const Shape& in,
                                      const std::vector<int32_t>& perm) {
    const KernelLevel<Transpose::Factory>* row = findKernelLevel(Transpose::kernelTable(), level);
    std::shared_ptr<Transpose> kernel = row->create(1);
    if (kernel) kernel->configure(context, out, in, perm);
    return kernel;
}

// Runs the kernel the way the tensor operation does: simplify, create, run.
std::vector<uint32_t> runSimplified(IsaLevel level, const KernelContext& context,
                                    const std::vector<uint32_t>& src,
                                    const std::vector<uint32_t>& inDims,
                                    const std::vector<int32_t>& perm, bool* guardsOk) {
    std::vector<int32_t> outExt, inExt, reduced;
    Transpose::simplifyPermutation(outExt, inExt, reduced, inDims.data(), perm.data(),
                                   static_cast<int32_t>(perm.size()));
    GuardedBuffer dst(src.size());
    if (reduced.empty()) {
        std::copy(src.begin(), src.end(), dst.data());
    } else {
        auto kernel = makeKernel(level, context, Shape(outExt), Shape(inExt), reduced);
        EXPECT_NE(kernel, nullptr);
        Tensor out(dst.data(), Shape(outExt), 1, context);
        ConstTensor in(src.data(), Shape(inExt), 1, context);
        kernel->run(out, in);
    }
    *guardsOk = dst.guardsIntact();
    return dst.payload();
}

// Runs the kernel on the full, unsimplified permutation.
std::vector<uint32_t> runDirect(IsaLevel level, const KernelContext& context,
                                const std::vector<uint32_t>& src,
                                const std::vector<uint32_t>& inDims,
                                const std::vector<int32_t>& perm, bool* guardsOk) {
    std::vector<uint32_t> outDims(perm.size());
    for (size_t k = 0; k < perm.size(); ++k) outDims[k] = inDims[perm[k]];
    auto kernel = makeKernel(level, context, Shape(toInt(outDims)), Shape(toInt(inDims)), perm);
    EXPECT_NE(kernel, nullptr);
    GuardedBuffer dst(src.size());
    kernel->runData(dst.data(), src.data());
    *guardsOk = dst.guardsIntact();
    return dst.payload();
}

struct SimplifyCase {
    std::vector<uint32_t> extents;
    std::vector<int32_t> perm;
    std::vector<int32_t> outExtents;
    std::vector<int32_t> inExtents;
    std::vector<int32_t> reducedPerm;
};

TEST(TransposeSimplify, Table) {
    const std::vector<SimplifyCase> cases = {
        {{2, 1, 3}, {2, 1, 0}, {3, 2}, {2, 3}, {1, 0}},
        {{2, 3, 4, 5}, {2, 3, 0, 1}, {20, 6}, {6, 20}, {1, 0}},
        {{1, 3, 4}, {0, 2, 1}, {4, 3}, {3, 4}, {1, 0}},
        {{2, 3, 4}, {0, 1, 2}, {24}, {24}, {0}},          // identity
        {{3, 1, 4}, {1, 0, 2}, {12}, {12}, {0}},          // only a unit axis moves
        {{1, 1}, {1, 0}, {}, {}, {}},                     // all extents 1
        {{0, 3}, {1, 0}, {3, 0}, {0, 3}, {1, 0}},         // extent 0 is a real extent
        {{2, 3, 4, 5, 6}, {0, 3, 4, 1, 2}, {2, 30, 12}, {2, 12, 30}, {0, 2, 1}},
        {{5, 7}, {1, 0}, {7, 5}, {5, 7}, {1, 0}},
        {{2, 3, 4}, {2, 0, 1}, {4, 6}, {6, 4}, {1, 0}},
        {{2, 3, 4}, {1, 2, 0}, {12, 2}, {2, 12}, {1, 0}},
        {{2, 3, 4}, {2, 1, 0}, {4, 3, 2}, {2, 3, 4}, {2, 1, 0}},
        {{7}, {0}, {7}, {7}, {0}},
        {{}, {}, {}, {}, {}},
    };
    for (const auto& c : cases) {
        std::vector<int32_t> outExt{99}, inExt{99}, reduced{99};
        Transpose::simplifyPermutation(outExt, inExt, reduced, c.extents.data(), c.perm.data(),
                                       static_cast<int32_t>(c.perm.size()));
        const std::string label = ::testing::PrintToString(c.extents) + " perm " +
                                  ::testing::PrintToString(c.perm);
        EXPECT_EQ(outExt, c.outExtents) << label;
        EXPECT_EQ(inExt, c.inExtents) << label;
        EXPECT_EQ(reduced, c.reducedPerm) << label;
    }
}

TEST(TransposeSimplify, RejectsNonPermutations) {
    const std::vector<uint32_t> extents = {2, 3, 4};
    const std::vector<std::vector<int32_t>> bad = {{0, 0, 1}, {0, 1, 3}, {-1, 0, 1}, {2, 2, 2}};
    for (const auto& perm : bad) {
        std::vector<int32_t> a, b, c;
        EXPECT_THROW(Transpose::simplifyPermutation(a, b, c, extents.data(), perm.data(), 3),
                     NodraInternalLogicError)
            << ::testing::PrintToString(perm);
    }
}

TEST(TransposeSimplify, MergedExtentAbove2Pow31Raises) {
    const std::vector<uint32_t> extents = {65536, 65536, 2};
    const std::vector<int32_t> perm = {2, 0, 1};
    std::vector<int32_t> a, b, c;
    EXPECT_THROW(Transpose::simplifyPermutation(a, b, c, extents.data(), perm.data(), 3),
                 NodraInternalLogicError);
    // One extent alone at 2^32 - 1, then merged with another.
    const std::vector<uint32_t> huge = {2, 0xFFFFFFFFu, 0xFFFFFFFFu};
    EXPECT_THROW(Transpose::simplifyPermutation(a, b, c, huge.data(), perm.data(), 3),
                 NodraInternalLogicError);
}

struct PlanCase {
    int64_t p, q, outer, threads;
    TransposeTilePlan expected;
};

TEST(TransposeTilePlan, Table) {
    const std::vector<PlanCase> cases = {
        // 512 blocks: grain 1; 256 blocks: grain 2 (about 512 blocks per task).
        {64, 128, 8, 4, {16, 32, 1, 1, 8, 1}},
        {64, 64, 8, 4, {16, 16, 1, 1, 8, 2}},
        {5, 7, 3, 2, {2, 2, 1, 1, 3, 128}},
        // 25 x 41 blocks on four threads: halved once along Q into two jobs.
        {100, 164, 1, 4, {25, 21, 1, 2, 2, 1}},
        // Halved alternately until 16 jobs (outer 1 is not a multiple of 4).
        {1024, 1024, 1, 4, {64, 64, 4, 4, 16, 1}},
        // Outer count a multiple of the threads: enough jobs at once.
        {1024, 1024, 4, 4, {256, 256, 1, 1, 4, 1}},
        // One thread: target 1, the large plane stays whole.
        {1024, 1024, 1, 1, {256, 256, 1, 1, 1, 1}},
    };
    for (const auto& c : cases) {
        const TransposeTilePlan plan = planTransposeTiles(c.p, c.q, c.outer, c.threads);
        const std::string label = std::to_string(c.p) + "x" + std::to_string(c.q) + " outer " +
                                  std::to_string(c.outer) + " threads " +
                                  std::to_string(c.threads);
        EXPECT_EQ(plan.chunkP, c.expected.chunkP) << label;
        EXPECT_EQ(plan.chunkQ, c.expected.chunkQ) << label;
        EXPECT_EQ(plan.countP, c.expected.countP) << label;
        EXPECT_EQ(plan.countQ, c.expected.countQ) << label;
        EXPECT_EQ(plan.jobs, c.expected.jobs) << label;
        EXPECT_EQ(plan.grain, c.expected.grain) << label;
    }
}

// Every row of the family's table, on one thread and on four.
struct KernelCase {
    IsaLevel level;
    uint32_t threads;
};

std::vector<KernelCase> kernelCases() {
    std::vector<KernelCase> cases;
    for (const KernelLevel<Transpose::Factory>& row : Transpose::kernelTable()) {
        for (uint32_t threads : {1u, 4u}) cases.push_back({row.level, threads});
    }
    return cases;
}

class TransposeKernel : public ::testing::TestWithParam<KernelCase> {
protected:
    void SetUp() override {
        if (!isLevelAdmitted(level)) GTEST_SKIP() << isaLevelName(level) << " is not admitted here";
    }

    const IsaLevel level = GetParam().level;
    std::shared_ptr<NodraInstance> instance = std::make_shared<NodraInstance>(GetParam().threads);
};

struct FixedCase {
    std::vector<uint32_t> dims;
    std::vector<int32_t> perm;
};

// Both paths, odd extents, planes large enough for the pool to split them.
TEST_P(TransposeKernel, FixedShapesMatchNaive) {
    const std::vector<FixedCase> cases = {
        {{5, 7}, {1, 0}},        // tile path, partial blocks on both sides
        {{100, 164}, {1, 0}},    // tile path, split along Q
        {{3, 5, 7}, {0, 2, 1}},  // tile path with an outer axis
        {{3, 5, 7}, {2, 0, 1}},
        {{3, 5, 7}, {1, 2, 0}},
        {{5, 7, 9}, {1, 0, 2}},           // row path
        {{64, 40, 16}, {1, 0, 2}},        // row path, 40960 elements: parallel
        {{37, 3, 6, 64}, {1, 2, 0, 3}},   // row path, three outer axes: jobs start inside them
        {{1, 64, 28, 28}, {0, 2, 3, 1}},  // NCHW -> NHWC
        {{1, 13, 9, 11}, {0, 2, 3, 1}},
        {{2, 3, 4, 5, 6}, {4, 3, 2, 1, 0}},
        {{1}, {0}},
        {{9}, {0}},  // rank 1: row path copy
        {{1, 4097}, {1, 0}},
        {{4097, 3}, {1, 0}},
    };
    std::mt19937 rng(17);
    for (const auto& c : cases) {
        const Shape in(c.dims);
        const auto src = randomWords(in.elementCount(), rng);
        const auto expected = naiveTranspose(src, c.dims, c.perm);
        const std::string label = ::testing::PrintToString(c.dims) + " perm " +
                                  ::testing::PrintToString(c.perm);
        bool guardsOk = false;
        EXPECT_EQ(runDirect(level, kernelContextOf(instance), src, c.dims, c.perm, &guardsOk),
                  expected)
            << label;
        EXPECT_TRUE(guardsOk) << label;
        EXPECT_EQ(runSimplified(level, kernelContextOf(instance), src, c.dims, c.perm, &guardsOk),
                  expected)
            << label;
        EXPECT_TRUE(guardsOk) << label;
    }
}

TEST_P(TransposeKernel, RandomPermutationsUpToRank6MatchNaive) {
    std::mt19937 rng(1234 + GetParam().threads);
    const uint32_t extentsPool[] = {1, 2, 3, 4, 5, 7, 9, 13};
    for (int trial = 0; trial < 300; ++trial) {
        const size_t rank = 1 + trial % 6;
        std::vector<uint32_t> dims(rank);
        for (auto& d : dims) d = extentsPool[rng() % 8];
        std::vector<int32_t> perm(rank);
        std::iota(perm.begin(), perm.end(), 0);
        std::shuffle(perm.begin(), perm.end(), rng);
        const auto src = randomWords(Shape(dims).elementCount(), rng);
        const auto expected = naiveTranspose(src, dims, perm);
        const std::string label = ::testing::PrintToString(dims) + " perm " +
                                  ::testing::PrintToString(perm);
        bool guardsOk = false;
        ASSERT_EQ(runDirect(level, kernelContextOf(instance), src, dims, perm, &guardsOk), expected)
            << label;
        ASSERT_TRUE(guardsOk) << label;
        ASSERT_EQ(runSimplified(level, kernelContextOf(instance), src, dims, perm, &guardsOk),
                  expected)
            << label;
        ASSERT_TRUE(guardsOk) << label;
    }
}

TEST_P(TransposeKernel, SameKernelRunTwiceGivesSameOutput) {
    std::mt19937 rng(5);
    const std::vector<uint32_t> dims = {3, 37, 41};
    const std::vector<int32_t> perm = {2, 0, 1};
    const auto src = randomWords(Shape(dims).elementCount(), rng);
    auto kernel =
        makeKernel(level, kernelContextOf(instance), Shape(41u, 3u, 37u), Shape(dims), perm);
    ASSERT_NE(kernel, nullptr);
    std::vector<uint32_t> first(src.size()), second(src.size(), 0);
    kernel->runData(first.data(), src.data());
    kernel->runData(second.data(), src.data());
    EXPECT_EQ(first, second);
    EXPECT_EQ(first, naiveTranspose(src, dims, perm));
}

TEST_P(TransposeKernel, EmptyTensorWritesNothing) {
    auto kernel = makeKernel(level, kernelContextOf(instance), Shape(std::vector<int32_t>{3, 0}),
                             Shape(std::vector<int32_t>{0, 3}), {1, 0});
    ASSERT_NE(kernel, nullptr);
    GuardedBuffer dst(0);
    const uint32_t src = 0;
    kernel->runData(dst.data(), &src);
    EXPECT_TRUE(dst.guardsIntact());
}

INSTANTIATE_TEST_SUITE_P(Cores, TransposeKernel, ::testing::ValuesIn(kernelCases()),
                         [](const testing::TestParamInfo<KernelCase>& info) {
                             return std::string(isaLevelName(info.param.level)) + "_t" +
                                    std::to_string(info.param.threads);
                         });

TEST(TransposeKernelCreate, OnlyFloat32BuildsAKernel) {
    auto instance = std::make_shared<NodraInstance>(1);
    EXPECT_TRUE(Transpose::isSupported(kernelContextOf(instance), 1));
    EXPECT_FALSE(Transpose::isSupported(kernelContextOf(instance), 10));
    EXPECT_FALSE(Transpose::isSupported(kernelContextOf(instance), 7));
    EXPECT_EQ(
        Transpose::create(kernelContextOf(instance), Shape(3u, 2u), Shape(2u, 3u), 10, {1, 0}),
        nullptr);
    EXPECT_EQ(Transpose::createBestCore(kernelContextOf(instance), 10), nullptr);
    auto kernel =
        Transpose::create(kernelContextOf(instance), Shape(3u, 2u), Shape(2u, 3u), 1, {1, 0});
    ASSERT_NE(kernel, nullptr);
    EXPECT_TRUE(kernel->isAvailable());
    EXPECT_FALSE(kernel->isTrivial());
    EXPECT_TRUE(
        Transpose::create(kernelContextOf(instance), Shape(6u), Shape(6u), 1, {0})->isTrivial());
}

TEST(TransposeKernelCreate, ConfigureRejectsInconsistentLayouts) {
    auto instance = std::make_shared<NodraInstance>(1);
    auto kernel = Transpose::createBestCore(kernelContextOf(instance), 1);
    ASSERT_NE(kernel, nullptr);
    // Not a permutation.
    EXPECT_THROW(kernel->configure(kernelContextOf(instance), Shape(2u, 3u), Shape(2u, 3u), {0, 0}),
                 NodraInternalLogicError);
    EXPECT_THROW(kernel->configure(kernelContextOf(instance), Shape(2u, 3u), Shape(2u, 3u), {0, 2}),
                 NodraInternalLogicError);
    // Wrong rank of the permutation or the shapes.
    EXPECT_THROW(kernel->configure(kernelContextOf(instance), Shape(2u, 3u), Shape(2u, 3u), {0}),
                 NodraInternalLogicError);
    EXPECT_THROW(kernel->configure(kernelContextOf(instance), Shape(6u), Shape(2u, 3u), {1, 0}),
                 NodraInternalLogicError);
    // The output is not the permuted input.
    EXPECT_THROW(kernel->configure(kernelContextOf(instance), Shape(2u, 3u), Shape(2u, 3u), {1, 0}),
                 NodraInternalLogicError);
    // A failed configure leaves nothing to run.
    EXPECT_TRUE(kernel->isTrivial());
}

TEST(TransposeKernelCreate, RunRefusesTensorsSmallerThanConfigured) {
    auto instance = std::make_shared<NodraInstance>(1);
    auto kernel =
        Transpose::create(kernelContextOf(instance), Shape(3u, 2u), Shape(2u, 3u), 1, {1, 0});
    ASSERT_NE(kernel, nullptr);
    std::vector<float> src(6, 1.0f), dst(6, 0.0f);
    Tensor smallDst(dst.data(), Shape(5u), 1, kernelContextOf(instance));
    ConstTensor goodSrc(src.data(), Shape(2u, 3u), 1, kernelContextOf(instance));
    EXPECT_THROW(kernel->run(smallDst, goodSrc), NodraInternalLogicError);
    Tensor goodDst(dst.data(), Shape(3u, 2u), 1, kernelContextOf(instance));
    ConstTensor smallSrc(src.data(), Shape(2u, 2u), 1, kernelContextOf(instance));
    EXPECT_THROW(kernel->run(goodDst, smallSrc), NodraInternalLogicError);
}

// The strip movers of every core, whatever level this run admits otherwise:
// every block size up to 9 x 9 with rows and columns further apart than the
// block, no word outside the block read as output or written.
TEST(TransposeTileCores, EveryBlockSizeOnEveryCore) {
    using TileFn = void (*)(uint32_t*, const uint32_t*, size_t, size_t, size_t, size_t);
    struct CoreCase {
        const char* name;
        TileFn fn;
        bool available;
    };
    const auto& cpu = util::CPUInfo::getInstance();
    const CoreCase cores[] = {
        {"nosimd", &transpose_nosimd::transposeTile, true},
        {"sse2", &transpose_sse2::transposeTile, cpu.hasSse2Level()},
        {"avx2", &transpose_avx2::transposeTile, cpu.hasAvx2Level()},
    };
    std::mt19937 rng(3);
    for (const auto& core : cores) {
        if (!core.available) continue;
        for (size_t p = 1; p <= 9; ++p) {
            for (size_t q = 1; q <= 9; ++q) {
                const size_t srcStep = p + 3;
                const size_t dstStep = q + 2;
                // Source: q rows of srcStep, only the first p of each row belong to
                // the block; the array ends right after the last block element.
                const auto src = randomWords((q - 1) * srcStep + p, rng);
                GuardedBuffer dst((p - 1) * dstStep + q);
                std::vector<uint32_t> before = dst.payload();
                core.fn(dst.data(), src.data(), p, q, srcStep, dstStep);
                const auto after = dst.payload();
                for (size_t i = 0; i < p; ++i) {
                    for (size_t j = 0; j < dstStep && i * dstStep + j < after.size(); ++j) {
                        const uint32_t want =
                            j < q ? src[j * srcStep + i] : before[i * dstStep + j];
                        ASSERT_EQ(after[i * dstStep + j], want)
                            << core.name << " " << p << "x" << q << " at " << i << "," << j;
                    }
                }
                ASSERT_TRUE(dst.guardsIntact()) << core.name << " " << p << "x" << q;
            }
        }
    }
}

}  // namespace
}  // namespace transpose_test
}  // namespace nodra::core::simd
