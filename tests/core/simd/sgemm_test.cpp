// The sgemm families (every row of the family table: AVX-512, AVX2, SSE2 and the
// scalar reference) through their driver, against a double-precision reference.
// Runs once per instruction-set level; each run checks the row that level selects
// (the ThreadSanitizer run every row the processor admits). Built with
// NODRA_SGEMM_AVX512_EMULATED (sgemm_avx512_emulated.cmake) it checks the AVX-512
// family on emulated instructions instead.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <functional>
#include <iterator>
#include <limits>
#include <memory>
#include <random>
#include <string>
#include <tuple>
#include <vector>

#include "core/simd/activation_kernels.h"
#include "core/simd/aligned_alloc.h"
#include "core/simd/kernel_forms.h"
#include "core/simd/sgemm_drivers.h"
#include "core/simd/simd_blas_module.h"
#include "support/kernel_table.h"
#include "support/sgemm_check.h"
#include "support/split_probe.h"
#include "util/cpu_info.h"
#include "util/exceptions.h"
#include "util/thread_pool.h"
#include "util/weight_pool.h"

namespace nodra::blas {
namespace sgemm_test {
namespace {

using test::GemmCase;
using test::GemmOperands;
using test::makeGemmCase;
using test::sameBits;
using test::SplitProbe;

using Shape3 = std::tuple<int32_t, int32_t, int32_t>;  // M, N, K

using core::simd::IsaLevel;

struct Family {
    std::string name;
    const SgemmFamily* family;
};

// The table's row of a level.
const SgemmFamily* familyOfLevel(IsaLevel level) {
    const auto* row = core::simd::findKernelLevel(sgemmKernelTable(), level);
    return row != nullptr ? row->create() : nullptr;
}

#ifdef NODRA_SGEMM_AVX512_EMULATED
constexpr bool kAvx512Emulated = true;
#else
constexpr bool kAvx512Emulated = false;
#endif

// The AVX-512 family runs here: on a processor with the AVX-512 level, or on the
// emulated kernels.
bool avx512Runs() { return kAvx512Emulated || util::CPUInfo::getInstance().hasAvx512Level(); }

// Every row of the table the processor admits, the portable one first (or the
// emulated AVX-512 family alone; the other families are checked by the regular runs).
std::vector<Family> everyAdmittedFamily() {
    if (kAvx512Emulated) return {{"AVX512 (emulated)", familyOfLevel(IsaLevel::AVX512)}};
    std::vector<Family> out{{"NOSIMD", familyOfLevel(IsaLevel::NOSIMD)}};
    for (const auto& row : sgemmKernelTable()) {
        if (row.level != IsaLevel::NOSIMD && core::simd::isLevelAdmitted(row.level)) {
            out.push_back({core::simd::isaLevelName(row.level), row.create()});
        }
    }
    return out;
}

// The families this process checks, so that a new family is checked by adding its
// row: the row the selection takes here (each row in the entry of its level, not
// again in every entry above it: support/kernel_table.h), or the emulated AVX-512
// family. The ThreadSanitizer run (one entry, no levels) checks every admitted
// family's threading, each splitting its products by its own tiles.
std::vector<Family> admittedFamilies() {
#if defined(__SANITIZE_THREAD__)
    return everyAdmittedFamily();
#else
    if (kAvx512Emulated) return everyAdmittedFamily();
    const IsaLevel level = test::firstAdmittedLevel(sgemmKernelTable());
    return {{core::simd::isaLevelName(level), familyOfLevel(level)}};
#endif
}

// The vector families of a list.
std::vector<Family> simdFamiliesOf(std::vector<Family> families) {
    families.erase(
        std::remove_if(families.begin(), families.end(),
                       [](const Family& f) { return f.family->level == IsaLevel::NOSIMD; }),
        families.end());
    return families;
}

std::vector<Family> admittedSimdFamilies() { return simdFamiliesOf(admittedFamilies()); }

// Those whose layouts one family's packed operands are checked against.
std::vector<Family> everyAdmittedSimdFamily() { return simdFamiliesOf(everyAdmittedFamily()); }

// Runs the product of `ops` on the family's driver.
void runFamily(const Family& family, GemmOperands& ops, std::shared_ptr<util::ThreadPool> pool,
               std::shared_ptr<util::TaskSet> taskSet, int32_t taskCount) {
    const GemmCase& c = ops.gemmCase();
    const SgemmArgs args{ops.A(), ops.B(), ops.C(), c.M,    c.N,  c.K,
                         c.alpha, c.lda,   c.ldb,   c.beta, c.ldc};
    sgemmRun(*family.family, c.transA, c.transB, args, std::move(pool), std::move(taskSet),
             taskCount);
}

void runInline(const Family& family, GemmOperands& ops) {
    runFamily(family, ops, nullptr, nullptr, 1);
}

std::vector<Shape3> sweepShapes() {
    std::vector<Shape3> shapes;
    for (int32_t m = 1; m <= 9; ++m)
        for (int32_t n = 1; n <= 9; ++n)
            for (int32_t k = 1; k <= 9; ++k) shapes.emplace_back(m, n, k);
    for (int32_t base : {15, 63}) {
        for (int32_t m = base; m <= base + 2; ++m)
            for (int32_t n = base; n <= base + 2; ++n)
                for (int32_t k = base; k <= base + 2; ++k) shapes.emplace_back(m, n, k);
    }
    const std::vector<Shape3> more = {{127, 128, 129},
                                      {128, 129, 127},
                                      {129, 127, 128},
                                      {128, 128, 128},
                                      {129, 129, 129},
                                      {70, 70, 300},
                                      // several tiles and K blocks with ragged register
                                      // tiles: rows not a multiple of 6, columns not
                                      // of 16 (below and above 8), odd depth
                                      {97, 129, 257},
                                      {193, 263, 513},
                                      {13, 23, 31},
                                      {11, 40, 521},
                                      // the AVX-512 blocking: register tiles of 12 x 32,
                                      // tiles of 96 x 256, K blocks of 128; rows, columns
                                      // and depth one past and one short of them
                                      {97, 257, 129},
                                      {95, 255, 127},
                                      {25, 33, 255},
                                      {11, 31, 257},
                                      {193, 289, 385},
                                      // rows of A 2 KiB apart, which the AVX-512 kernels
                                      // pack rather than read in place
                                      {25, 70, 512},
                                      // one row of C, long rows and long depth
                                      {1, 100, 300},
                                      {1, 33, 1000},
                                      {1, 200, 5},
                                      // thin: few rows with N >= 4, or depth below 8
                                      {2, 100, 50},
                                      {3, 37, 300},
                                      {4, 100, 7},
                                      {70, 37, 5},
                                      {2, 300, 129},
                                      {4, 77, 260},
                                      // narrow C with depth >= 8 or many rows
                                      {3, 2, 300},
                                      {70, 1, 7},
                                      {5, 2, 6},
                                      {100, 3, 200},
                                      {2, 1, 1000},
                                      // tiled NT just above the thin bound
                                      {5, 77, 260},
                                      // K = 0 on every path
                                      {1, 9, 0},
                                      {3, 5, 0},
                                      {5, 4, 0},
                                      {2, 2, 0},
                                      {70, 33, 0},
                                      {4, 3, 0},
                                      // nothing to write
                                      {0, 5, 5},
                                      {5, 0, 5},
                                      {0, 0, 0}};
    shapes.insert(shapes.end(), more.begin(), more.end());
    return shapes;
}

struct StrideMode {
    const char* name;
    int32_t padA;
    int32_t padB;
    int32_t padC;
};

TEST(Sgemm, EveryFamilyMatchesTheDoubleReferenceOnEveryPath) {
    const std::vector<Family> families = admittedFamilies();
    const std::vector<Shape3> shapes = sweepShapes();
    const StrideMode modes[] = {{"dense", 0, 0, 0}, {"padded", 3, 5, 7}};
    uint32_t seed = 1;
    for (const StrideMode& mode : modes) {
        for (int t = 0; t < 4; ++t) {
            for (size_t s = 0; s < shapes.size(); ++s) {
                const auto [m, n, k] = shapes[s];
                const float alpha = s % 2 == 0 ? 1.0f : -0.75f;
                GemmOperands ops(makeGemmCase(t >= 2, t % 2 == 1, m, n, k, alpha, 0.0f, mode.padA,
                                              mode.padB, mode.padC),
                                 seed++);
                for (const Family& family : families) {
                    ops.resetC();
                    runInline(family, ops);
                    ASSERT_TRUE(ops.check()) << family.name << " " << mode.name;
                }
            }
        }
    }
}

// beta != 0 reads C: beta = 1 accumulates, other betas scale; the row gaps of a
// strided C stay untouched on every path.
TEST(Sgemm, BetaAndLeadingDimensionOfC) {
    const std::vector<Shape3> shapes = {{1, 50, 40},  {3, 37, 20},   {4, 100, 7}, {3, 2, 11},
                                        {2, 40, 300}, {70, 70, 300}, {5, 4, 0},   {9, 9, 9}};
    const struct {
        float alpha;
        float beta;
    } scales[] = {{1.0f, 1.0f}, {0.5f, 1.0f}, {1.0f, -0.5f}, {-2.0f, 3.0f}};
    uint32_t seed = 100;
    for (const Family& family : admittedFamilies()) {
        for (int t = 0; t < 4; ++t) {
            for (const auto& [m, n, k] : shapes) {
                for (const auto& sc : scales) {
                    for (int32_t padC : {0, 5}) {
                        GemmOperands ops(makeGemmCase(t >= 2, t % 2 == 1, m, n, k, sc.alpha,
                                                      sc.beta, 0, 0, padC),
                                         seed++);
                        runInline(family, ops);
                        ASSERT_TRUE(ops.check()) << family.name;
                    }
                }
            }
        }
    }
}

// The narrow path takes dense operands only; with padded strides the same
// shapes go to the tiled path, and both are right.
TEST(Sgemm, NarrowShapesWithDenseAndPaddedStrides) {
    uint32_t seed = 500;
    for (const Family& family : admittedSimdFamilies()) {
        for (int32_t n = 1; n <= 3; ++n) {
            for (const auto& [m, k] : std::vector<std::pair<int32_t, int32_t>>{
                     {2, 1}, {2, 6}, {3, 7}, {3, 300}, {5, 5}, {70, 3}, {17, 4}}) {
                for (int32_t padA : {0, 2}) {
                    for (int32_t padB : {0, 1}) {
                        GemmOperands ops(
                            makeGemmCase(false, false, m, n, k, 0.5f, 0.0f, padA, padB), seed++);
                        runInline(family, ops);
                        ASSERT_TRUE(ops.check()) << family.name;
                    }
                }
            }
        }
    }
}

// A pool of several threads, a pool of one thread, attached task sets of various
// counts and the calling thread alone give the same bits on every path.
TEST(Sgemm, ThreadingDoesNotChangeTheBits) {
    auto pool4 = std::make_shared<util::ThreadPool>(false);
    pool4->setThreadNum(4);
    auto pool7 = std::make_shared<util::ThreadPool>(false);
    pool7->setThreadNum(7);
    auto pool1 = std::make_shared<util::ThreadPool>(false);
    pool1->setThreadNum(1);
    const std::vector<Shape3> shapes = {
        {1, 1000, 70},
        {1, 37, 513},
        {2, 2000, 30},
        {3, 100, 20},
        {4, 300, 7},
        {3, 130, 300},
        {4, 70, 129},
        {130, 3, 6},
        {3, 2, 6},
        {70, 70, 300},
        {200, 150, 140},
        {5, 4, 0},
        {197, 261, 520},
        {389, 140, 260},
        // Wider than tall: a pool cuts column strips of whole register panels,
        // strips starting and ending inside tile columns (tile rows of 96 and 32 on
        // AVX2); six tile columns of 96 + 96 + 5 rows for 4 and 7 threads (8 and 7
        // strips of 768 columns).
        {128, 300, 20},
        {250, 700, 9},
        {197, 768, 40},
        // AVX-512: several 256-column tiles and 256-deep K blocks, ragged
        // everywhere; tile rows past one group sharing a packed B block and packed
        // A rows (768 rows).
        {289, 530, 131},
        {200, 600, 300},
        {780, 300, 270},
        // Few tiles for the threads: cut into column strips of whole register
        // tiles (ragged last strip), row bands where the columns are too few.
        {128, 770, 40},
        {8, 520, 520},
        {300, 40, 300},
        {61, 100, 700},
        // One row against a transposed B worth several jobs per thread (12 on 4
        // threads, 14 on 7): jobs of whole groups of the row kernel's four
        // columns, a short last one.
        {1, 1003, 1030}};
    // Every family on the same operands of a case (one reference).
    const std::vector<Family> families = admittedSimdFamilies();
    uint32_t seed = 900;
    for (int t = 0; t < 4; ++t) {
        for (const auto& [m, n, k] : shapes) {
            GemmOperands ops(makeGemmCase(t >= 2, t % 2 == 1, m, n, k, 1.5f, 0.0f, 1, 2, 3),
                             seed++);
            for (const Family& family : families) {
                ops.resetC();
                runInline(family, ops);
                ASSERT_TRUE(ops.check()) << family.name;
                const std::vector<float> inlineResult = ops.cBuffer();

                for (const auto& pool : {pool4, pool7}) {
                    ops.resetC();
                    runFamily(family, ops, pool, nullptr, 1);
                    EXPECT_TRUE(sameBits(ops.cBuffer(), inlineResult))
                        << family.name << " pool of " << pool->getThreadNum() << " "
                        << ops.gemmCase().describe();
                }

                ops.resetC();
                runFamily(family, ops, pool1, nullptr, 1);
                EXPECT_TRUE(sameBits(ops.cBuffer(), inlineResult))
                    << family.name << " one-thread pool " << ops.gemmCase().describe();

                // Two chunks of 197 x 261 start and end inside a tile row; 780 rows
                // give tile rows beyond one group that shares a packed B block (576
                // rows on AVX2, 768 on AVX-512), the chunks starting inside groups.
                for (int32_t count : {1, 2, 3, 8}) {
                    ops.resetC();
                    auto set = pool4->createTaskSet(false);
                    runFamily(family, ops, nullptr, set, count);
                    set->wait();
                    EXPECT_TRUE(sameBits(ops.cBuffer(), inlineResult))
                        << family.name << " task set of " << count << " "
                        << ops.gemmCase().describe();
                }
            }
        }
    }
}

// The epilogue of one element as the separate passes after the product give it:
// each addition rounded, the clamp as the packed maximum and minimum (second
// operand for NaN), LeakyRelu keeping NaN and zeros, HardSwish's gate one fused
// multiply-add (as the activation's own pass rounds it).
float separatePasses(const SgemmEpilogue& e, float v, int32_t i, int32_t j) {
    if (e.rowBias != nullptr) v = v + e.rowBias[i];
    if (e.colBias != nullptr) v = v + e.colBias[j];
    if (e.addend != nullptr) v = v + e.addend[i * e.ldAddend + j];
    if (e.activation == SgemmActivation::Clamp) {
        v = v > e.lo ? v : e.lo;
        v = v < e.hi ? v : e.hi;
    } else if (e.activation == SgemmActivation::LeakyRelu) {
        v = v < 0.0f ? v * e.slope : v;
    } else if (e.activation == SgemmActivation::HardSwish) {
        float gate = std::fma(v, 0.16666667f, 0.5f);
        gate = gate < 1.0f ? gate : 1.0f;
        v = (gate > 0.0f ? gate : 0.0f) * v;
    } else if (e.activation == SgemmActivation::Gelu) {
        // The AVX2 Gelu pass's steps one value at a time: the clamped error function
        // as u P(u^2) / Q(u^2), each multiply-add one rounding.
        float u = v * 0.70710677f;
        u = 4.0f < u ? 4.0f : u;
        u = -4.0f > u ? -4.0f : u;
        const float z = u * u;
        float p = core::simd::kGeluErfP[0];
        for (size_t i = 1; i < std::size(core::simd::kGeluErfP); ++i)
            p = std::fma(p, z, core::simd::kGeluErfP[i]);
        float q = core::simd::kGeluErfQ[0];
        for (size_t i = 1; i < std::size(core::simd::kGeluErfQ); ++i)
            q = std::fma(q, z, core::simd::kGeluErfQ[i]);
        const float h = 0.5f * v;
        v = std::fma((p * u) / q, h, h);
    }
    return v;
}

void runWithEpilogue(const Family& family, GemmOperands& ops, const SgemmEpilogue& epilogue,
                     std::shared_ptr<util::ThreadPool> pool, std::shared_ptr<util::TaskSet> set,
                     int32_t taskCount) {
    const GemmCase& c = ops.gemmCase();
    SgemmArgs args{ops.A(), ops.B(), ops.C(), c.M, c.N, c.K, c.alpha, c.lda, c.ldb, c.beta, c.ldc};
    args.epilogue = &epilogue;
    sgemmRun(*family.family, c.transA, c.transB, args, std::move(pool), set, taskCount);
    if (set) set->wait();
}

// The epilogue applied as each element's last K block is stored gives the bits of
// the product (taken with an empty epilogue, which sends every shape to the
// tiled path) followed by the separate passes: bias per row or column, addend
// (row stride 0 too), then Clamp, LeakyRelu, HardSwish or Gelu, after alpha and beta. Shapes: K
// below one block and across two and three blocks of every family (AVX2 256,
// SSE2 64, AVX-512 128), rows and columns past whole tiles and register tiles,
// one row and one column. NaN and infinities in the addend check what the
// activations give them. Every family, inline, on a pool and as a task set.
TEST(Sgemm, EpilogueFollowsTheLastKBlockOnly) {
    auto pool = std::make_shared<util::ThreadPool>(false);
    pool->setThreadNum(4);
    // 590 rows: tile rows past one group that shares a packed B block (576 rows on
    // AVX2), over two K blocks.
    const std::vector<Shape3> shapes = {
        {13, 23, 5},    {101, 135, 300}, {7, 41, 513},  {1, 37, 20},    {3, 2, 9},
        {70, 1, 300},   {33, 70, 64},    {6, 16, 257},  {200, 520, 30}, {130, 390, 7},
        {25, 289, 257}, {97, 33, 129},   {590, 37, 300}};
    const float inf = std::numeric_limits<float>::infinity();
    struct Variant {
        const char* name;
        bool rowBias;
        bool colBias;
        int32_t addendPad;  // -1: no addend; otherwise ldAddend = N + pad, or 0 (-2)
        SgemmActivation activation;
        float lo, hi, slope;
    };
    const Variant variants[] = {
        {"row bias", true, false, -1, SgemmActivation::None, 0, 0, 0},
        {"column bias, Relu", false, true, -1, SgemmActivation::Clamp, 0.0f, inf, 0},
        {"row bias, addend, Clip", true, false, 3, SgemmActivation::Clamp, -0.5f, 0.7f, 0},
        {"one addend row, LeakyRelu", false, false, -2, SgemmActivation::LeakyRelu, 0, 0, 0.25f},
        {"both biases, addend, LeakyRelu", true, true, 0, SgemmActivation::LeakyRelu, 0, 0, 0.1f},
        {"row bias, HardSwish", true, false, -1, SgemmActivation::HardSwish, 0, 0, 0},
        {"row bias, addend, HardSwish", true, false, 1, SgemmActivation::HardSwish, 0, 0, 0},
        {"column bias, HardSwish", false, true, -1, SgemmActivation::HardSwish, 0, 0, 0},
        {"Gelu", false, false, -1, SgemmActivation::Gelu, 0, 0, 0},
        {"column bias, Gelu", false, true, -1, SgemmActivation::Gelu, 0, 0, 0},
        {"column bias, addend, Gelu", false, true, 2, SgemmActivation::Gelu, 0, 0, 0},
    };
    const struct {
        float alpha;
        float beta;
    } scales[] = {{1.0f, 0.0f}, {-0.75f, 0.5f}};
    // Every family on the same operands of a case (one reference); the variants
    // go round over the cases of each family in turn.
    const std::vector<Family> families = admittedFamilies();
    const size_t casesPerFamily = 4 * shapes.size() * std::size(scales);
    uint32_t seed = 7000;
    size_t caseIndex = 0;
    for (int t = 0; t < 4; ++t) {
        for (const auto& [m, n, k] : shapes) {
            for (const auto& sc : scales) {
                GemmOperands ops(
                    makeGemmCase(t >= 2, t % 2 == 1, m, n, k, sc.alpha, sc.beta, 1, 2, 3), seed);
                const uint32_t caseSeed = seed++;
                const size_t thisCase = caseIndex++;
                for (size_t f = 0; f < families.size(); ++f) {
                    const Family& family = families[f];
                    const Variant& v =
                        variants[(f * casesPerFamily + thisCase) % std::size(variants)];
                    std::mt19937 rng(caseSeed);
                    std::uniform_real_distribution<float> dist(-1.0f, 1.0f);
                    std::vector<float> rowBias(m), colBias(n);
                    for (float& x : rowBias) x = dist(rng);
                    for (float& x : colBias) x = dist(rng);
                    const int32_t ld = v.addendPad == -2 ? 0 : n + std::max(v.addendPad, 0);
                    std::vector<float> addend(static_cast<size_t>(ld == 0 ? 1 : m) * (ld + n));
                    for (float& x : addend) x = dist(rng);
                    addend[0] = std::numeric_limits<float>::quiet_NaN();
                    addend[addend.size() / 2] = inf;
                    addend[addend.size() - 1] = -inf;
                    SgemmEpilogue e;
                    e.rowBias = v.rowBias ? rowBias.data() : nullptr;
                    e.colBias = v.colBias ? colBias.data() : nullptr;
                    e.addend = v.addendPad != -1 ? addend.data() : nullptr;
                    e.ldAddend = ld;
                    e.activation = v.activation;
                    e.lo = v.lo;
                    e.hi = v.hi;
                    e.slope = v.slope;

                    ops.resetC();
                    runWithEpilogue(family, ops, SgemmEpilogue{}, nullptr, nullptr, 1);
                    ASSERT_TRUE(ops.check()) << family.name << " empty epilogue";
                    std::vector<float> expected = ops.cBuffer();
                    for (int32_t i = 0; i < m; ++i) {
                        for (int32_t j = 0; j < n; ++j) {
                            float& x = expected[GemmOperands::kGuard +
                                                static_cast<size_t>(i) * ops.gemmCase().ldc + j];
                            x = separatePasses(e, x, i, j);
                        }
                    }
                    const std::string what =
                        family.name + " " + v.name + " " + ops.gemmCase().describe();
                    ops.resetC();
                    runWithEpilogue(family, ops, e, nullptr, nullptr, 1);
                    EXPECT_TRUE(sameBits(ops.cBuffer(), expected)) << what;
                    ops.resetC();
                    runWithEpilogue(family, ops, e, pool, nullptr, 1);
                    EXPECT_TRUE(sameBits(ops.cBuffer(), expected)) << what << " on a pool";
                    ops.resetC();
                    runWithEpilogue(family, ops, e, nullptr, pool->createTaskSet(false), 3);
                    EXPECT_TRUE(sameBits(ops.cBuffer(), expected)) << what << " as 3 tasks";
                }
            }
        }
    }
}

// A product splits over the pool when its work is worth two tasks: its
// multiply-adds, or eight per operand element read for a skinny product that
// streams its operands (a network's last fully connected layer on one image). A
// product of few tiles (under four per thread) takes tasks of a quarter of the
// usual work.
TEST(Sgemm, SkinnyProductsWeighTheirReads) {
    auto pool = std::make_shared<util::ThreadPool>(false);
    pool->setThreadNum(2);
    const struct {
        Shape3 shape;
        bool splits;
    } cases[] = {
        {{1, 1000, 1024}, true},  // 1.0 M multiply-adds, 1.0 M reads
        {{1, 256, 256}, false},   // 64 Ki reads
        {{32, 64, 64}, false},    // few tiles, 128 Ki multiply-adds: one quarter task
        {{64, 64, 64}, true},     // few tiles, 256 Ki multiply-adds: two quarter tasks
        {{128, 128, 128}, true},  // 2 Mi multiply-adds
    };
    uint32_t seed = 1200;
    for (const Family& family : admittedSimdFamilies()) {
        for (const auto& c : cases) {
            const auto& [m, n, k] = c.shape;
            GemmOperands ops(makeGemmCase(false, false, m, n, k, 1.0f, 0.0f, 0, 0, 0), seed++);
            SplitProbe probe(*pool);
            EXPECT_EQ(probe.splits([&] { runFamily(family, ops, pool, nullptr, 1); }), c.splits)
                << family.name << " " << ops.gemmCase().describe();
            EXPECT_TRUE(ops.check()) << family.name << " " << ops.gemmCase().describe();
        }
    }
}

// The calling-thread entry: same results as the family's driver run inline,
// including the transpose normalisation and tiny products.
TEST(Sgemm, CallingThreadEntriesMatchTheirFamilies) {
    const std::vector<Shape3> shapes = {{1, 100, 30}, {3, 3, 3}, {2, 2, 9}, {9, 3, 2},
                                        {40, 33, 70}, {4, 5, 0}, {0, 4, 4}};
    uint32_t seed = 1300;
    for (const Family& family : admittedFamilies()) {
        for (int t = 0; t < 4; ++t) {
            for (const auto& [m, n, k] : shapes) {
                for (float beta : {0.0f, 0.5f}) {
                    GemmOperands ops(
                        makeGemmCase(t >= 2, t % 2 == 1, m, n, k, 0.75f, beta, 1, 0, 2), seed++);
                    const GemmCase& c = ops.gemmCase();
                    sgemmOnCallingThread(*family.family, c.transA, c.transB, c.M, c.N, c.K, c.alpha,
                                         ops.A(), c.lda, ops.B(), c.ldb, c.beta, ops.C(), c.ldc);
                    ASSERT_TRUE(ops.check()) << family.name;
                    const bool tiny = c.N < 4 && c.K < 4;
                    if (!tiny) {
                        const std::vector<float> viaEntry = ops.cBuffer();
                        ops.resetC();
                        runInline(family, ops);
                        EXPECT_TRUE(sameBits(ops.cBuffer(), viaEntry))
                            << family.name << " " << c.describe();
                    }
                }
            }
        }
    }
}

// ---------------------------------------------------------------------------
// Tile sizes, the AVX-512 family's choice, and the tile kernels run directly.

// The side of the tile the driver picks for a family of square tiles of sides 32,
// 64 and 128 (the rule for several choices; the built-in families have one).
int32_t threeSidesTileSide(int32_t M, int32_t N, int32_t K, int64_t parallelism) {
    SgemmKernels k{};
    k.tileChoices = 3;
    for (int32_t i = 0; i < 3; ++i) k.tileRows[i] = k.tileCols[i] = 32 << i;
    return k.tileRows[sgemmTileChoice(k, M, N, K, parallelism)];
}

TEST(Sgemm, TileSizeRule) {
    const struct {
        int32_t M, N, K;
        int64_t parallelism;
        int32_t side;
    } cases[] = {
        // The largest tile that still leaves about one tile per worker.
        {200, 200, 200, 1, 128},
        {200, 200, 200, 4, 64},
        {200, 200, 200, 16, 32},
        // 128 needs all three sizes above 64.
        {100, 100, 40, 1, 64},
        {100, 100, 40, 2, 64},
        {100, 100, 40, 3, 32},
        {70, 70, 50, 1, 64},
        {70, 70, 100, 1, 128},
        {70, 70, 50, 2, 32},
        {65, 65, 65, 1, 128},
        {64, 1000, 1000, 1, 64},
        {33, 33, 33, 1, 64},
        // Any size of 32 or less gives 32.
        {32, 1000, 1000, 1, 32},
        {1000, 32, 1000, 1, 32},
        {1000, 1000, 32, 1, 32},
        {1000, 1, 1000, 1, 32},
        {2, 2, 2, 1, 32},
        // The area is not cut to 32 bits (65536^2 would wrap to 0).
        {65536, 65536, 100, 1, 128},
        {65536, 65536, 100, 1 << 20, 64},
        // A parallelism below 1 counts as 1.
        {200, 200, 200, 0, 128},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(threeSidesTileSide(c.M, c.N, c.K, c.parallelism), c.side)
            << c.M << "x" << c.N << "x" << c.K << " P=" << c.parallelism;
    }
    // Families of one tile size always take it.
    for (const SgemmKernels* k :
         {&sgemm_avx512::kKernels, &sgemm_avx512::kWeightKernels,
          &sgemm_avx512::kShallowWeightKernels, &sgemm_avx2::kKernels, &sgemm_sse2::kKernels}) {
        EXPECT_EQ(k->tileChoices, 1);
        EXPECT_EQ(sgemmTileChoice(*k, 200, 200, 200, 1), 0);
        EXPECT_EQ(sgemmTileChoice(*k, 2, 2, 2, 16), 0);
    }
}

// A processor record with chosen flags.
class FakeCpu : public util::CPUInfo {
public:
    FakeCpu(bool avx512f, bool vl, bool dq, bool bw, bool avx2, bool sse2) : CPUInfo(CpuidWords{}) {
        AVX512 = avx512f;
        AVX512VL = vl;
        AVX512DQ = dq;
        AVX512BW = bw;
        AVX2 = FMA = AVX = avx2;
        SSE2 = sse2;
    }
};

// AVX-512 only with F, VL, DQ and BW (and the AVX2 level beneath), then AVX2,
// then SSE2, then the portable row (the scalar reference).
TEST(SgemmAvx512, FamilySelection) {
    const struct {
        FakeCpu cpu;
        IsaLevel level;
    } cases[] = {
        {FakeCpu(true, true, true, true, true, true), IsaLevel::AVX512},
        {FakeCpu(true, false, true, true, true, true), IsaLevel::AVX2},
        {FakeCpu(true, true, false, true, true, true), IsaLevel::AVX2},
        {FakeCpu(true, true, true, false, true, true), IsaLevel::AVX2},
        {FakeCpu(false, true, true, true, true, true), IsaLevel::AVX2},
        {FakeCpu(false, false, false, false, false, true), IsaLevel::SSE2},
        {FakeCpu(false, false, false, false, false, false), IsaLevel::NOSIMD},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(&selectSgemmFamily(c.cpu), familyOfLevel(c.level))
            << core::simd::isaLevelName(c.level);
    }
    EXPECT_EQ(familyOfLevel(IsaLevel::NOSIMD)->kernels, nullptr);

    // This run's record: with NODRA_DISABLE_AVX512=1 (every level run but the first)
    // an AVX2 processor runs the AVX2 family.
    const auto& cpu = util::CPUInfo::getInstance();
    const SgemmFamily* chosen = &selectSgemmFamily(cpu);
    const SgemmFamily* avx512 = familyOfLevel(IsaLevel::AVX512);
    const char* disabled = std::getenv("NODRA_DISABLE_AVX512");
    if (disabled != nullptr && std::string(disabled) == "1") {
        EXPECT_NE(chosen, avx512);
        if (cpu.hasAvx2Level()) {
            EXPECT_EQ(chosen, familyOfLevel(IsaLevel::AVX2));
        }
    }
    EXPECT_EQ(chosen == avx512, cpu.hasAvx512Level());
}

// The families whose tile kernels the processor runs (AVX-512 also emulated), with
// the AVX-512 kernels on the layers' weights' deeper K blocks and on the shallow
// weights' K blocks.
std::vector<std::pair<std::string, const SgemmKernels*>> tileFamilies() {
    std::vector<std::pair<std::string, const SgemmKernels*>> out;
    if (avx512Runs()) {
        out.emplace_back("AVX512", &sgemm_avx512::kKernels);
        out.emplace_back("AVX512 weights", &sgemm_avx512::kWeightKernels);
        out.emplace_back("AVX512 shallow weights", &sgemm_avx512::kShallowWeightKernels);
    }
    if (!kAvx512Emulated && core::simd::isLevelAdmitted(IsaLevel::AVX2)) {
        out.emplace_back("AVX2", &sgemm_avx2::kKernels);
    }
    return out;
}

// The tile kernels called on runs of tiles, as the tasks of a split call them
// (runs starting and ending inside tile rows, inside a group of tile rows that
// share a packed B block, and across groups), give the bits of one run over all
// the tiles, and that is the product.
TEST(Sgemm, TileRunsGiveTheBitsOfOneRun) {
    // {300, 140, 256} and {300, 140, 768}: one K block exactly the block depth (of
    // the family and of the weights' kernels) over four tile rows and two tile
    // columns (with one K block all of a run's tile rows share each packed B
    // block); {500, 300, 800}: rows past the weights' kernels' rows per B block
    // with two of their K blocks.
    const std::vector<Shape3> shapes = {{289, 530, 131}, {97, 257, 129},  {200, 300, 40},
                                        {13, 600, 260},  {400, 33, 7},    {780, 300, 270},
                                        {300, 140, 256}, {300, 140, 768}, {500, 300, 800}};
    uint32_t seed = 2000;
    for (const auto& [name, kernels] : tileFamilies()) {
        for (int t = 0; t < 4; ++t) {
            for (const auto& [m, n, k] : shapes) {
                GemmOperands ops(makeGemmCase(t >= 2, t % 2 == 1, m, n, k, -1.25f, 0.5f, 3, 1, 2),
                                 seed++);
                const GemmCase& c = ops.gemmCase();
                const SgemmArgs args{ops.A(), ops.B(), ops.C(), c.M,    c.N,  c.K,
                                     c.alpha, c.lda,   c.ldb,   c.beta, c.ldc};
                const int32_t cols = (n + kernels->tileCols[0] - 1) / kernels->tileCols[0];
                const int32_t tiles =
                    ((m + kernels->tileRows[0] - 1) / kernels->tileRows[0]) * cols;
                kernels->tile[t][0](args, 0, tiles);
                ASSERT_TRUE(ops.check()) << name << " " << c.describe();
                const std::vector<float> whole = ops.cBuffer();
                ops.resetC();
                int32_t done = 0;
                for (int32_t cut : {1, cols + 1, 2 * cols + 2, tiles - 1, tiles}) {
                    const int32_t to = std::max(done, std::min(cut, tiles));
                    if (done < to) kernels->tile[t][0](args, done, to);
                    done = to;
                }
                EXPECT_TRUE(sameBits(ops.cBuffer(), whole)) << name << " " << c.describe();
            }
        }
    }
}

// An epilogue of a row bias, an addend (null: none) and Clip to [lo, hi].
SgemmEpilogue clipEpilogue(const float* rowBias, const float* addend, int64_t ldAddend, float lo,
                           float hi) {
    SgemmEpilogue e;
    e.rowBias = rowBias;
    e.addend = addend;
    e.ldAddend = ldAddend;
    e.activation = SgemmActivation::Clamp;
    e.lo = lo;
    e.hi = hi;
    return e;
}

// The tile kernels on a B packed once beforehand (packBTransposedAll, as a
// convolution packs its weights) give the bits of the same kernels packing B per
// block: plain and transposed A, tails of the register tiles' rows and panels
// (on AVX2 a plain A's rows that are no multiple of 6 go as groups of balanced
// heights: 11, 25 and 49 rows in groups of 6 and 5; 9 and 19 of 5 and 4; 7 and
// 8 of 4 and 3, 4 and 4; 13 of 5 and 4), N past one
// tile, several K blocks and a last block of one k, alpha 1 with beta 0 (the
// merges that store or add straight) and not; on AVX-512, whose tiles over a
// streamed B go panel by panel with the next panel's requests spread, a plain A
// of one tile column read in place on a whole tile of rows and a shorter last
// one (136 rows), and packed per block where its rows are 2 KiB apart (K 509,
// lda 512); and a product over
// some of the packed columns (packedN, packedCol0: inside one tile column, and
// from a tile column's start to the end) gives those columns of the whole one.
// The SSE2 family has no such form.
TEST(Sgemm, PrepackedBGivesTheBitsOfTheUnpackedB) {
    EXPECT_EQ(sgemm_sse2::kKernels.packBTransposedAll, nullptr);
    EXPECT_EQ(sgemm_sse2::kKernels.tilePackedB[0][0], nullptr);
    EXPECT_EQ(sgemm_sse2::kKernels.tilePackedB[1][0], nullptr);
    const std::vector<Shape3> shapes = {
        {49, 40, 27},   {1, 33, 9},     {7, 130, 270},   {64, 16, 513},  {13, 1, 5},
        {100, 17, 256}, {6, 144, 257},  {97, 129, 300},  {25, 300, 129}, {97, 600, 131},
        {11, 520, 33},  {49, 130, 600}, {136, 70, 300},  {49, 200, 509}, {8, 200, 300},
        {9, 140, 257},  {19, 40, 33},   {128, 400, 385}, {40, 70, 769}};
    const std::pair<float, float> scales[] = {{-1.25f, 0.0f}, {-1.25f, 0.5f}, {1.0f, 0.0f}};
    uint32_t seed = 4000;
    for (const auto& [name, kp] : tileFamilies()) {
        const SgemmKernels& kernels = *kp;
        ASSERT_NE(kernels.packBTransposedAll, nullptr) << name;
        const int32_t tileCols = kernels.tileCols[0];
        const int32_t panel = kernels.packedBPanelCols;
        for (bool transA : {false, true}) {
            for (const auto& [m, n, k] : shapes) {
                for (const auto& [alpha, beta] : scales) {
                    GemmOperands ops(makeGemmCase(transA, true, m, n, k, alpha, beta, 3, 2, 1),
                                     seed++);
                    const GemmCase& c = ops.gemmCase();
                    const int32_t rowTiles = (m + kernels.tileRows[0] - 1) / kernels.tileRows[0];
                    const int32_t tiles = rowTiles * ((n + tileCols - 1) / tileCols);
                    const SgemmArgs args{ops.A(), ops.B(), ops.C(), c.M,    c.N,  c.K,
                                         c.alpha, c.lda,   c.ldb,   c.beta, c.ldc};
                    kernels.tile[transA ? 3 : 1][0](args, 0, tiles);
                    ASSERT_TRUE(ops.check()) << name << " " << c.describe();
                    const std::vector<float> unpacked = ops.cBuffer();

                    std::shared_ptr<float> packed;
                    core::simd::allocateAlignedFloats(packed, kernels.packedBFloats(n, k));
                    kernels.packBTransposedAll(packed.get(), ops.B(), n, k, c.ldb);
                    SgemmArgs prepacked = args;
                    prepacked.B = packed.get();
                    prepacked.ldb = 0;  // unused
                    ops.resetC();
                    kernels.tilePackedB[transA ? 1 : 0][0](prepacked, 0, tiles);
                    EXPECT_TRUE(sameBits(ops.cBuffer(), unpacked)) << name << " " << c.describe();
                    // Read as a pack in cache (packedBInCache): the same bits.
                    SgemmArgs inCache = prepacked;
                    inCache.packedBInCache = true;
                    ops.resetC();
                    kernels.tilePackedB[transA ? 1 : 0][0](inCache, 0, tiles);
                    EXPECT_TRUE(sameBits(ops.cBuffer(), unpacked))
                        << name << " " << c.describe() << " in cache";

                    // Columns [col0, col0 + width) of the pack alone: from the second
                    // panel to the end of the first tile column, and from the second
                    // tile column to the end.
                    const std::pair<int32_t, int32_t> ranges[] = {
                        {panel, std::min(n, tileCols) - panel}, {tileCols, n - tileCols}};
                    for (const auto& [col0, width] : ranges) {
                        for (bool cached : {false, true}) {
                            if (width <= 0) continue;
                            ops.resetC();
                            std::vector<float> expected = ops.cBuffer();
                            for (int32_t i = 0; i < m; ++i) {
                                const size_t row =
                                    GemmOperands::kGuard + static_cast<size_t>(i) * c.ldc;
                                for (int32_t j = col0; j < col0 + width; ++j) {
                                    expected[row + j] = unpacked[row + j];
                                }
                            }
                            SgemmArgs part = prepacked;
                            part.C = ops.C() + col0;
                            part.N = width;
                            part.packedN = n;
                            part.packedCol0 = col0;
                            part.packedBInCache = cached;
                            const int32_t partTiles =
                                rowTiles * ((width + tileCols - 1) / tileCols);
                            kernels.tilePackedB[transA ? 1 : 0][0](part, 0, partTiles);
                            EXPECT_TRUE(sameBits(ops.cBuffer(), expected))
                                << name << " " << c.describe() << " columns from " << col0
                                << (cached ? " in cache" : "");
                        }
                    }

                    // With an epilogue (bias per row, then Clip) too.
                    std::vector<float> bias(static_cast<size_t>(m));
                    for (int32_t i = 0; i < m; ++i)
                        bias[i] = 0.125f * static_cast<float>(i % 7) - 0.25f;
                    const SgemmEpilogue e = clipEpilogue(bias.data(), nullptr, 0, -0.5f, 0.5f);
                    SgemmArgs finished = args;
                    finished.epilogue = &e;
                    ops.resetC();
                    kernels.tile[transA ? 3 : 1][0](finished, 0, tiles);
                    const std::vector<float> unpackedFinished = ops.cBuffer();
                    SgemmArgs prepackedFinished = prepacked;
                    prepackedFinished.epilogue = &e;
                    ops.resetC();
                    kernels.tilePackedB[transA ? 1 : 0][0](prepackedFinished, 0, tiles);
                    EXPECT_TRUE(sameBits(ops.cBuffer(), unpackedFinished))
                        << name << " " << c.describe() << " epilogue";
                    prepackedFinished.packedBInCache = true;
                    ops.resetC();
                    kernels.tilePackedB[transA ? 1 : 0][0](prepackedFinished, 0, tiles);
                    EXPECT_TRUE(sameBits(ops.cBuffer(), unpackedFinished))
                        << name << " " << c.describe() << " epilogue in cache";
                }
            }
        }
    }
}

// The families with a pre-packed A (packAAll) that run here, with shapes around
// their tiles' bounds: for AVX-512 12-row groups and their 4/8-row tails,
// 32-column panels, K blocks of 128; for AVX2 6-row groups (rows not a multiple
// of 6 nor of the 96-row tile), 16-column panels with tails below and above 8,
// K blocks of 256 with odd depths and a last block of one k, tile rows in groups
// of up to 128 rows of C that share each B block.
struct PrepackedAFamily {
    std::string name;
    const SgemmKernels* kernels;
    std::vector<Shape3> shapes;
};

std::vector<PrepackedAFamily> prepackedAFamilies() {
    EXPECT_EQ(sgemm_sse2::kKernels.packAAll, nullptr);
    EXPECT_EQ(sgemm_sse2::kKernels.tilePackedARowsB[0], nullptr);
    std::vector<PrepackedAFamily> out;
    if (avx512Runs()) {
        out.push_back({"AVX512",
                       &sgemm_avx512::kKernels,
                       {{64, 256, 64},
                        {13, 40, 27},
                        {128, 300, 128},
                        {200, 49, 513},
                        {101, 323, 257},
                        {1, 33, 9},
                        {256, 520, 20},
                        {97, 96, 300}}});
        out.push_back({"AVX512 weights",
                       &sgemm_avx512::kWeightKernels,
                       {{64, 256, 64},
                        {13, 40, 27},
                        {128, 300, 768},
                        {200, 49, 769},
                        {101, 323, 385},
                        {500, 96, 800}}});
        out.push_back(
            {"AVX512 shallow weights",
             &sgemm_avx512::kShallowWeightKernels,
             {{64, 256, 64}, {13, 40, 27}, {128, 1536, 384}, {200, 49, 385}, {101, 323, 769}}});
    }
    if (!kAvx512Emulated && core::simd::isLevelAdmitted(IsaLevel::AVX2)) {
        out.push_back({"AVX2",
                       &sgemm_avx2::kKernels,
                       {{96, 128, 256},
                        {13, 40, 27},
                        {101, 323, 257},
                        {200, 49, 513},
                        {1, 33, 9},
                        {250, 135, 771},
                        {97, 16, 300},
                        {128, 300, 20},
                        {7, 9, 1}}});
    }
    return out;
}

// The tile kernel on an A packed once beforehand (packAAll, as a convolution packs
// its weights) gives the product within the reference and the bits of the same
// kernel reading or packing A per block: row tails of the register tiles and of a
// 96-row tile, one tile column (A otherwise read in place) and several, one K
// block, several with a last block of one k, alpha and beta; with an epilogue (row
// bias, addend, Clip) too; and a product over the packed rows from a row group or
// a tile row on (packedM, packedRow0) gives those rows of the whole one.
TEST(Sgemm, PrepackedAGivesTheBitsOfTheUnpackedA) {
    const std::vector<PrepackedAFamily> families = prepackedAFamilies();
    if (families.empty()) GTEST_SKIP() << "no family with a pre-packed A here";
    uint32_t seed = 4500;
    for (const PrepackedAFamily& family : families) {
        const SgemmKernels& kernels = *family.kernels;
        ASSERT_NE(kernels.packAAll, nullptr) << family.name;
        ASSERT_NE(kernels.tilePackedA[0], nullptr) << family.name;
        const int32_t tileRows = kernels.tileRows[0];
        ASSERT_EQ(tileRows % kernels.packedARowMultiple, 0) << family.name;
        for (const auto& [m, n, k] : family.shapes) {
            for (float beta : {0.0f, 0.5f}) {
                GemmOperands ops(makeGemmCase(false, false, m, n, k, beta == 0.0f ? 1.0f : -1.25f,
                                              beta, 3, 2, 1),
                                 seed++);
                const GemmCase& c = ops.gemmCase();
                const std::string what = family.name + " " + c.describe();
                const int32_t colTiles = (n + kernels.tileCols[0] - 1) / kernels.tileCols[0];
                const int32_t tiles = (m + tileRows - 1) / tileRows * colTiles;
                const SgemmArgs args{ops.A(), ops.B(), ops.C(), c.M,    c.N,  c.K,
                                     c.alpha, c.lda,   c.ldb,   c.beta, c.ldc};
                kernels.tile[0][0](args, 0, tiles);
                const std::vector<float> unpacked = ops.cBuffer();

                std::shared_ptr<float> packed;
                core::simd::allocateAlignedFloats(packed, kernels.packedAFloats(m, k));
                kernels.packAAll(packed.get(), ops.A(), m, k, c.lda);
                SgemmArgs prepacked = args;
                prepacked.A = packed.get();
                prepacked.lda = 0;  // unused
                ops.resetC();
                kernels.tilePackedA[0](prepacked, 0, tiles);
                ASSERT_TRUE(ops.check()) << what;
                EXPECT_TRUE(sameBits(ops.cBuffer(), unpacked)) << what;

                // Rows [row0, m) of the pack alone.
                for (const int32_t row0 : {kernels.packedARowMultiple, tileRows}) {
                    if (m <= row0) continue;
                    ops.resetC();
                    std::vector<float> expected = ops.cBuffer();
                    for (int32_t i = row0; i < m; ++i) {
                        const size_t row = GemmOperands::kGuard + static_cast<size_t>(i) * c.ldc;
                        for (int32_t j = 0; j < n; ++j) expected[row + j] = unpacked[row + j];
                    }
                    SgemmArgs part = prepacked;
                    part.C = ops.C() + static_cast<size_t>(row0) * c.ldc;
                    part.M = m - row0;
                    part.packedM = m;
                    part.packedRow0 = row0;
                    kernels.tilePackedA[0](part, 0, (part.M + tileRows - 1) / tileRows * colTiles);
                    EXPECT_TRUE(sameBits(ops.cBuffer(), expected)) << what << " rows from " << row0;
                }

                // With an epilogue: a bias per row, an addend shaped as C, then Clip.
                std::vector<float> bias(static_cast<size_t>(m));
                for (int32_t i = 0; i < m; ++i)
                    bias[i] = 0.125f * static_cast<float>(i % 7) - 0.25f;
                std::vector<float> addend(static_cast<size_t>(m) * n);
                for (size_t i = 0; i < addend.size(); ++i) {
                    addend[i] = 0.0625f * static_cast<float>(static_cast<int32_t>(i % 13) - 6);
                }
                const SgemmEpilogue e = clipEpilogue(bias.data(), addend.data(), n, -0.5f, 0.5f);
                SgemmArgs finished = args;
                finished.epilogue = &e;
                ops.resetC();
                kernels.tile[0][0](finished, 0, tiles);
                const std::vector<float> unpackedFinished = ops.cBuffer();
                SgemmArgs prepackedFinished = prepacked;
                prepackedFinished.epilogue = &e;
                ops.resetC();
                kernels.tilePackedA[0](prepackedFinished, 0, tiles);
                EXPECT_TRUE(sameBits(ops.cBuffer(), unpackedFinished)) << what << " epilogue";
            }
        }
    }
}

// ---------------------------------------------------------------------------
// The forms table: every form forced by name on its own cases, at the levels its
// row names, against the double reference and with the same bits on 1 and N
// threads; the cases of a form apply at exactly those levels.

struct FormCase {
    bool transA;
    bool transB;
    int32_t M;
    int32_t N;
    int32_t K;
    int32_t pad;    // added to every leading dimension (0: dense operands)
    bool epilogue;  // also run with an epilogue (row bias, addend, Clip)
};

struct FormCases {
    const char* form;
    std::vector<IsaLevel> levels;
    std::vector<FormCase> cases;
};

// The tiled walks' cases: every transpose case, ragged tiles and register tiles,
// one and several K blocks of every level (SSE2 64, AVX2 and AVX-512 256), shapes
// the other forms would take (one row, few rows, narrow C), few tiles for the
// threads, tile rows past one group of rows sharing a packed B block.
std::vector<FormCase> tiledFormCases() {
    std::vector<FormCase> cases;
    for (int t = 0; t < 4; ++t) {
        const bool transA = t >= 2;
        const bool transB = t % 2 == 1;
        for (const FormCase& c : std::vector<FormCase>{{false, false, 97, 129, 257, 3, true},
                                                       {false, false, 193, 263, 513, 0, false},
                                                       {false, false, 13, 23, 31, 1, true},
                                                       {false, false, 128, 770, 40, 0, true},
                                                       {false, false, 780, 300, 270, 2, false},
                                                       {false, false, 1, 100, 30, 0, true},
                                                       {false, false, 3, 2, 11, 0, false}}) {
            cases.push_back({transA, transB, c.M, c.N, c.K, c.pad, c.epilogue});
        }
    }
    return cases;
}

std::vector<FormCases> formCases() {
    const std::vector<IsaLevel> vectorLevels = {IsaLevel::AVX512, IsaLevel::AVX2, IsaLevel::SSE2};
    return {
        // Row groups of 6, 4 and 2 rows, last panels of 1 to 15 columns, K up to a
        // block; the epilogue's row bias starts the sums.
        {"small_k",
         {IsaLevel::AVX2},
         {{false, false, 16, 272, 32, 3, true},
          {false, false, 13, 270, 200, 0, true},
          {false, false, 1, 37, 16, 0, true},
          {false, false, 101, 99, 7, 2, false},
          {false, false, 32, 323, 256, 0, true}}},
        {"row",
         vectorLevels,
         {{false, false, 1, 100, 300, 0, false},
          {false, false, 1, 33, 1000, 3, false},
          {false, false, 1, 200, 5, 0, false},
          {false, false, 1, 1000, 70, 1, false}}},
        // Groups of four columns and a short last one, K with and without a tail;
        // whole vectors in lines of 16 floats with and without vectors after the
        // last line (8 at AVX2, 4 to 12 at SSE2), fewer than a line, padded rows; B
        // below the size that requests lines ahead (a recurrent layer's 96 -> 384),
        // above it, and above the largest B that AVX-512 requests lines of.
        {"dot",
         vectorLevels,
         {{false, true, 1, 37, 513, 0, false},
          {false, true, 1, 384, 96, 0, false},
          {false, true, 1, 1003, 1030, 2, false},
          {false, true, 1, 700, 500, 0, false},
          {false, true, 1, 5, 3, 0, false},
          {false, true, 1, 64, 64, 0, false},
          {false, true, 1, 1000, 1000, 1, false},
          {false, true, 1, 38, 24, 0, false},
          {false, true, 1, 9, 12, 3, false},
          {false, true, 1, 13, 45, 5, false}}},
        {"thin",
         vectorLevels,
         {{false, false, 2, 100, 50, 0, false},
          {false, false, 3, 37, 300, 1, false},
          {false, false, 4, 100, 7, 0, false},
          {false, false, 70, 37, 5, 2, false},
          {false, false, 2, 2000, 30, 0, false}}},
        // Dense operands only: N of 1, 2 and 3, K with and without a tail of four.
        {"narrow",
         {IsaLevel::AVX2, IsaLevel::SSE2},
         {{false, false, 3, 2, 300, 0, false},
          {false, false, 70, 1, 7, 0, false},
          {false, false, 5, 2, 6, 0, false},
          {false, false, 2, 1, 1000, 0, false},
          {false, false, 130, 3, 6, 0, false}}},
        {"thin_nt",
         {IsaLevel::AVX2},
         {{false, true, 2, 300, 129, 0, false},
          {false, true, 4, 77, 260, 1, false},
          {false, true, 3, 130, 300, 0, false},
          {false, true, 2, 2000, 30, 2, false}}},
        {"tiles_by_block", {IsaLevel::AVX512}, tiledFormCases()},
        {"tiles_by_column", {IsaLevel::AVX2}, tiledFormCases()},
        {"tiles_buffered", {IsaLevel::SSE2}, tiledFormCases()},
        {"reference",
         {IsaLevel::NOSIMD},
         {{false, false, 1, 100, 30, 0, true},
          {true, true, 13, 23, 31, 2, true},
          {false, true, 40, 33, 70, 1, false}}},
    };
}

// The form's run of one case on the family, forced by name.
void runForm(const Family& family, const std::string& form, GemmOperands& ops,
             const SgemmEpilogue* epilogue, std::shared_ptr<util::ThreadPool> pool,
             std::shared_ptr<util::TaskSet> set, int32_t taskCount) {
    const GemmCase& c = ops.gemmCase();
    SgemmArgs args{ops.A(), ops.B(), ops.C(), c.M, c.N, c.K, c.alpha, c.lda, c.ldb, c.beta, c.ldc};
    args.epilogue = epilogue;
    args.rowBiasStartsSums = form == "small_k";
    const core::simd::ScopedKernelForm forced(kSgemmFormFamily, form);
    sgemmRun(*family.family, c.transA, c.transB, args, std::move(pool), set, taskCount);
    if (set) set->wait();
}

TEST(Sgemm, EveryFormHasItsCases) {
    std::vector<std::string> named;
    for (const FormCases& f : formCases()) named.emplace_back(f.form);
    EXPECT_EQ(core::simd::kernelFormNames(sgemmFormTable()), named);
}

TEST(Sgemm, EveryFormMatchesTheDoubleReferenceOnItsCases) {
    auto pool4 = std::make_shared<util::ThreadPool>(false);
    pool4->setThreadNum(4);
    uint32_t seed = 12000;
    for (const Family& family : admittedFamilies()) {
        const IsaLevel level = family.family->level;
        for (const FormCases& f : formCases()) {
            const SgemmForm* row = core::simd::findKernelForm(sgemmFormTable(), f.form);
            ASSERT_NE(row, nullptr) << f.form;
            const bool here = std::find(f.levels.begin(), f.levels.end(), level) != f.levels.end();
            for (const FormCase& fc : f.cases) {
                // alpha 1 and -0.75 in turn (the small-K tiles take alpha 1 only).
                const float alpha =
                    seed % 2 == 0 || f.form == std::string("small_k") ? 1.0f : -0.75f;
                GemmOperands ops(makeGemmCase(fc.transA, fc.transB, fc.M, fc.N, fc.K, alpha, 0.0f,
                                              fc.pad, fc.pad, fc.pad),
                                 seed++);
                const GemmCase& c = ops.gemmCase();
                const std::string what = family.name + " " + f.form + " " + c.describe();
                SgemmArgs args{ops.A(), ops.B(), ops.C(), c.M,    c.N,  c.K,
                               c.alpha, c.lda,   c.ldb,   c.beta, c.ldc};
                args.rowBiasStartsSums = f.form == std::string("small_k");
                // The row says where the form applies: at its levels only.
                ASSERT_EQ(row->applies(sgemmProblemOf(c.transA, c.transB, args), level, 1), here)
                    << what;
                if (!here) continue;
                runForm(family, f.form, ops, nullptr, nullptr, nullptr, 1);
                // Every case is checked (a fault shows on all the cases it spoils).
                const ::testing::AssertionResult right = ops.check();
                EXPECT_TRUE(right) << what;
                if (!right) continue;
                const std::vector<float> plain = ops.cBuffer();
                ops.resetC();
                runForm(family, f.form, ops, nullptr, pool4, nullptr, 1);
                EXPECT_TRUE(sameBits(ops.cBuffer(), plain)) << what << " on 4 threads";
                ops.resetC();
                runForm(family, f.form, ops, nullptr, nullptr, pool4->createTaskSet(false), 3);
                EXPECT_TRUE(sameBits(ops.cBuffer(), plain)) << what << " as 3 tasks";
                if (!fc.epilogue) continue;

                // With an epilogue: each element within the bound of the product's
                // own result finished in separate passes, the same bits on 4 threads.
                std::vector<float> bias(static_cast<size_t>(c.M));
                for (int32_t i = 0; i < c.M; ++i) bias[i] = 0.125f * (i % 7) - 0.25f;
                std::vector<float> addend(static_cast<size_t>(c.M) * c.N);
                for (size_t i = 0; i < addend.size(); ++i) {
                    addend[i] = 0.0625f * static_cast<float>(static_cast<int32_t>(i % 13) - 6);
                }
                const SgemmEpilogue e = clipEpilogue(bias.data(), addend.data(), c.N, -0.5f, 0.5f);
                args.epilogue = &e;
                ASSERT_TRUE(row->applies(sgemmProblemOf(c.transA, c.transB, args), level, 1))
                    << what << " with an epilogue";
                ops.resetC();
                runForm(family, f.form, ops, &e, nullptr, nullptr, 1);
                const std::vector<float> finished = ops.cBuffer();
                const double tol = (2.0 * c.K + 8.0) * FLT_EPSILON * (c.K + 2.0);
                for (int32_t i = 0; i < c.M; ++i) {
                    for (int32_t j = 0; j < c.N; ++j) {
                        const size_t at = GemmOperands::kGuard + static_cast<size_t>(i) * c.ldc + j;
                        ASSERT_NEAR(finished[at], separatePasses(e, plain[at], i, j), tol)
                            << what << " epilogue at " << i << ", " << j;
                    }
                }
                ops.resetC();
                runForm(family, f.form, ops, &e, pool4, nullptr, 1);
                EXPECT_TRUE(sameBits(ops.cBuffer(), finished)) << what << " epilogue on 4 threads";
            }
        }
    }
}

// The dot form keeps every column's sum that of the column alone however it walks
// the columns: groups of eight on a B read again (where the family has storeDot8),
// their chunks of B in alternate orders from call to call, groups of four and
// single columns. Each element of C, on each of three calls in a row and on four
// threads (jobs from any group of four), has the bits of a one-column product of
// its row of B with the same C, alpha and beta (beta 0, 1 as the recurrent steps
// add, and 0.3, whose products with C round: a fused multiply-add would show).
// Shapes: 384 x 96 (several chunks, a short last one), groups of eight with and
// without groups of four and single columns after them, K with and without a tail
// vector, a B just under the size that requests lines ahead, a padded B, a B whose
// lines are requested ahead and one above the largest such B at AVX-512.
TEST(Sgemm, DotFormColumnsKeepTheBitsOfEachColumnAlone) {
    auto pool4 = std::make_shared<util::ThreadPool>(false);
    pool4->setThreadNum(4);
    const core::simd::ScopedKernelForm forced(kSgemmFormFamily, "dot");
    const std::vector<std::pair<int32_t, int32_t>> shapes = {
        {384, 96}, {200, 64}, {13, 45}, {1030, 60}, {45, 300},
        {8, 8},    {31, 7},   {52, 17}, {300, 260}, {1030, 520}};
    const std::vector<std::pair<float, float>> scales = {
        {1.0f, 0.0f}, {1.0f, 1.0f}, {-0.75f, 0.3f}};
    uint32_t seed = 13000;
    for (const Family& family : admittedSimdFamilies()) {
        for (const auto& [n, k] : shapes) {
            for (const auto& [alpha, beta] : scales) {
                GemmOperands ops(makeGemmCase(false, true, 1, n, k, alpha, beta, 0,
                                              static_cast<int32_t>(seed % 3), 0),
                                 seed);
                ++seed;
                const GemmCase& c = ops.gemmCase();
                const std::string what = family.name + " " + c.describe();
                const std::vector<float> start = ops.cBuffer();
                std::vector<float> alone(static_cast<size_t>(n));
                for (int32_t j = 0; j < n; ++j) {
                    float one = start[GemmOperands::kGuard + static_cast<size_t>(j)];
                    const SgemmArgs column{ops.A(), ops.B() + static_cast<size_t>(j) * c.ldb,
                                           &one,    1,
                                           1,       c.K,
                                           c.alpha, c.lda,
                                           c.ldb,   c.beta,
                                           1};
                    sgemmRun(*family.family, false, true, column, nullptr, nullptr, 1);
                    alone[static_cast<size_t>(j)] = one;
                }
                const auto columnsAlone = [&](const char* run) {
                    const std::vector<float>& out = ops.cBuffer();
                    for (int32_t j = 0; j < n; ++j) {
                        const float got = out[GemmOperands::kGuard + static_cast<size_t>(j)];
                        if (test::floatBits(got) !=
                            test::floatBits(alone[static_cast<size_t>(j)])) {
                            ADD_FAILURE() << what << " " << run << ": column " << j << " is " << got
                                          << ", alone " << alone[static_cast<size_t>(j)];
                            return;
                        }
                    }
                };
                for (const char* run : {"first call", "second call", "third call"}) {
                    ops.resetC();
                    runInline(family, ops);
                    EXPECT_TRUE(ops.check()) << what << " " << run;
                    columnsAlone(run);
                }
                ops.resetC();
                runFamily(family, ops, pool4, nullptr, 1);
                columnsAlone("on 4 threads");
            }
        }
    }
}

// The dot form over B in the one-stream layout (sgemmPackDotStream,
// sgemmRunDotStream) gives every column the bits of the plain dot form over B as
// stored, at every level, on the calling thread and on four threads: groups of
// four columns and a last group of one to three, K below, at and past the 16-float
// blocks with every tail (a tail vector, or SSE2's last k one by one), a padded B,
// alpha and beta. A product the layout cannot take (other sizes, more rows, an
// epilogue, another level's copy) is refused with nothing written.
TEST(Sgemm, DotStreamGivesTheBitsOfThePlainDotForm) {
    auto pool4 = std::make_shared<util::ThreadPool>(false);
    pool4->setThreadNum(4);
    const std::vector<std::pair<int32_t, int32_t>> shapes = {
        {1, 1},   {3, 5},   {4, 16},   {5, 17},   {6, 31},    {7, 33},     {8, 8},
        {13, 45}, {64, 64}, {130, 90}, {45, 300}, {300, 260}, {1001, 960}, {1030, 520}};
    const std::vector<std::pair<float, float>> scales = {
        {1.0f, 0.0f}, {1.0f, 1.0f}, {-0.75f, 0.3f}};
    const std::vector<Family> families = admittedSimdFamilies();
    uint32_t seed = 17000;
    for (const Family& family : families) {
        for (const auto& [n, k] : shapes) {
            for (const auto& [alpha, beta] : scales) {
                GemmOperands ops(makeGemmCase(false, true, 1, n, k, alpha, beta, 0,
                                              static_cast<int32_t>(seed % 3), 0),
                                 seed);
                ++seed;
                const GemmCase& c = ops.gemmCase();
                const std::string what = family.name + " " + c.describe();
                const SgemmArgs args{ops.A(), ops.B(), ops.C(), c.M,    c.N,  c.K,
                                     c.alpha, c.lda,   c.ldb,   c.beta, c.ldc};
                {
                    const core::simd::ScopedKernelForm forced(kSgemmFormFamily, "dot");
                    sgemmRun(*family.family, false, true, args, nullptr, nullptr, 1);
                }
                ASSERT_TRUE(ops.check()) << what;
                const std::vector<float> plain = ops.cBuffer();
                const std::shared_ptr<const SgemmDotStreamB> stream =
                    sgemmPackDotStream(*family.family, ops.B(), n, k, c.ldb);
                ASSERT_NE(stream, nullptr) << what;
                for (const bool threads : {false, true}) {
                    ops.resetC();
                    EXPECT_TRUE(
                        sgemmRunDotStream(*family.family, args, *stream, threads ? pool4 : nullptr))
                        << what;
                    EXPECT_TRUE(sameBits(ops.cBuffer(), plain))
                        << what << (threads ? " on 4 threads" : " inline");
                }
                // Refused: another N, K or M, an epilogue, another level's copy.
                ops.resetC();
                const std::vector<float> untouched = ops.cBuffer();
                SgemmArgs other = args;
                other.N = n + 1;
                EXPECT_FALSE(sgemmRunDotStream(*family.family, other, *stream, nullptr));
                other = args;
                other.K = k + 1;
                EXPECT_FALSE(sgemmRunDotStream(*family.family, other, *stream, nullptr));
                other = args;
                other.M = 2;
                EXPECT_FALSE(sgemmRunDotStream(*family.family, other, *stream, nullptr));
                const SgemmEpilogue epilogue;
                other = args;
                other.epilogue = &epilogue;
                EXPECT_FALSE(sgemmRunDotStream(*family.family, other, *stream, nullptr));
                for (const Family& another : families) {
                    if (another.family->kernels != family.family->kernels) {
                        EXPECT_FALSE(sgemmRunDotStream(*another.family, args, *stream, nullptr));
                    }
                }
                EXPECT_TRUE(sameBits(ops.cBuffer(), untouched)) << what << " refused";
            }
        }
    }
    // The layout itself: element (n, k) at its group's block, zeros around it. The
    // portable level has no such form.
    const int32_t n = 6, k = 20;
    std::vector<float> b(static_cast<size_t>(n) * 23);
    for (size_t i = 0; i < b.size(); ++i) b[i] = static_cast<float>(i + 1);
    for (const auto& row : sgemmKernelTable()) {
        if (row.level == core::simd::IsaLevel::NOSIMD) {
            EXPECT_EQ(sgemmPackDotStream(*row.create(), b.data(), n, k, 23), nullptr);
        }
    }
    if (families.empty()) return;
    const SgemmFamily& family = *families.front().family;
    const std::shared_ptr<const SgemmDotStreamB> stream =
        sgemmPackDotStream(family, b.data(), n, k, 23);
    ASSERT_NE(stream, nullptr);
    ASSERT_EQ(sgemmDotStreamFloats(n, k), size_t{8} * 32);
    std::vector<float> expected(sgemmDotStreamFloats(n, k), 0.0f);
    for (int32_t r = 0; r < n; ++r) {
        for (int32_t kk = 0; kk < k; ++kk) {
            const int32_t g = r / kSgemmDotStreamRows,
                          kb = kk / kSgemmDotStreamBlock * kSgemmDotStreamBlock;
            expected[static_cast<size_t>(g) * kSgemmDotStreamRows * 32 +
                     static_cast<size_t>(kb) * kSgemmDotStreamRows +
                     static_cast<size_t>(r % kSgemmDotStreamRows) * kSgemmDotStreamBlock + kk -
                     kb] = b[static_cast<size_t>(r) * 23 + kk];
        }
    }
    EXPECT_TRUE(sameBits(
        std::vector<float>(stream->data.get(), stream->data.get() + expected.size()), expected));
    EXPECT_EQ(sgemmPackDotStream(family, b.data(), n, k, k - 1), nullptr);
    EXPECT_EQ(sgemmPackDotStream(family, b.data(), 0, k, k), nullptr);
}

// A form forced where it does not apply, or that does not exist, is refused and
// nothing is run; unforced, the table's first row that applies runs the product.
TEST(Sgemm, ForcedFormThatDoesNotApplyIsRefused) {
    uint32_t seed = 13000;
    for (const Family& family : admittedFamilies()) {
        const IsaLevel level = family.family->level;
        const bool vector = level != IsaLevel::NOSIMD;
        GemmOperands square(makeGemmCase(false, false, 5, 6, 9, 1.0f, 0.0f, 0, 0, 0), seed++);
        EXPECT_THROW(runForm(family, "row", square, nullptr, nullptr, nullptr, 1),
                     util::exceptions::NodraInvalidArgument)
            << family.name;
        EXPECT_THROW(runForm(family, "no_such_form", square, nullptr, nullptr, nullptr, 1),
                     util::exceptions::NodraInvalidArgument)
            << family.name;
        // Another level's walk.
        const char* otherWalk = level == IsaLevel::AVX2 ? "tiles_by_block" : "tiles_by_column";
        EXPECT_THROW(runForm(family, otherWalk, square, nullptr, nullptr, nullptr, 1),
                     util::exceptions::NodraInvalidArgument)
            << family.name;
        // An epilogue sends a row to the tiles: the row form refuses it.
        GemmOperands row(makeGemmCase(false, false, 1, 40, 9, 1.0f, 0.0f, 0, 0, 0), seed++);
        const std::vector<float> untouched = row.cBuffer();
        SgemmEpilogue relu;
        relu.activation = SgemmActivation::Clamp;
        relu.hi = std::numeric_limits<float>::infinity();
        if (vector) {
            EXPECT_THROW(runForm(family, "row", row, &relu, nullptr, nullptr, 1),
                         util::exceptions::NodraInvalidArgument)
                << family.name;
            EXPECT_TRUE(sameBits(row.cBuffer(), untouched)) << family.name << " wrote C";
        }
        const GemmCase& c = row.gemmCase();
        const SgemmArgs args{row.A(), row.B(), row.C(), c.M,    c.N,  c.K,
                             c.alpha, c.lda,   c.ldb,   c.beta, c.ldc};
        EXPECT_STREQ(sgemmFormOf(*family.family, false, false, args), vector ? "row" : "reference");
        const SgemmArgs wide{square.A(), square.B(), square.C(), 5, 6, 9, 1.0f, 9, 6, 0.0f, 6};
        EXPECT_STREQ(sgemmFormOf(*family.family, false, false, wide),
                     level == IsaLevel::AVX512 ? "tiles_by_block"
                     : level == IsaLevel::AVX2 ? "tiles_by_column"
                     : level == IsaLevel::SSE2 ? "tiles_buffered"
                                               : "reference");
    }
}

// B's k rows of n floats (stride ldb) copied in reverse order into one buffer with
// gaps of 0 to 15 floats between them (no common stride), for the kernels that
// read B through row pointers (SgemmArgs::bRows).
struct ScatteredRowsOfB {
    std::vector<float> floats;
    std::vector<const float*> rows;
};
ScatteredRowsOfB scatterRowsOfB(const float* b, int32_t k, int32_t n, int32_t ldb) {
    ScatteredRowsOfB s;
    std::vector<size_t> offsets(static_cast<size_t>(k));
    for (int32_t r = k - 1; r >= 0; --r) {
        s.floats.resize(s.floats.size() + static_cast<size_t>(r % 16));
        offsets[static_cast<size_t>(r)] = s.floats.size();
        const float* row = b + static_cast<size_t>(r) * static_cast<size_t>(ldb);
        s.floats.insert(s.floats.end(), row, row + n);
    }
    for (int32_t r = 0; r < k; ++r) s.rows.push_back(s.floats.data() + offsets[r]);
    return s;
}

// The small-K tiles of each level that has them (AVX2 and AVX-512; none at SSE2)
// against the double reference: row counts giving every row group (1, 2, 8 = 4 +
// 4, 13 = 12 + 1 on a 2-row tile, 15 = 12 + 3 on a 4-row one, 16 = 12 + 4, 17 = 12 +
// 5 on a 6-row one, 32 = 24 + 4 + 4, 101), columns in whole panels and with
// partial last panels (of at most 16 columns, which AVX-512 multiplies as one
// vector, and of 17 to 31: 59, 113, 125, on B in place and packed; small_conv1d's
// 64 x 100 x 192 product), K from 1 to the block (strips of 16 panels down to 4 at K
// = 256 on AVX2), padded strides; the rows on either side of the products that
// read B's whole panels in place (32, 33), and K on either side of the in-place
// products' requests of the next strip (40, 48, and 64 to 256 on several strips
// with a partial last panel). With an epilogue (a row bias, an addend and Clip)
// each element is within the bound of the product's own result finished in
// separate passes, and the units split in two runs give the bits of one run. Where
// the row bias follows the sums (AVX-512) the finished product has the bits of the
// level's tiled path. The pool's instance (tileSmallKForWrite, C's lines requested
// for write), where the level has one, gives the bits of the plain one in every case.
// So does the instance reading B through row pointers (tileSmallKRowsB), on B's
// rows copied in reverse order into one buffer with gaps of 0 to 15 floats
// between them (no common stride), in one run and two, with and without the
// epilogue.
TEST(Sgemm, SmallKTilesMatchTheDoubleReference) {
    EXPECT_EQ(sgemm_sse2::kKernels.tileSmallK, nullptr);
    EXPECT_EQ(sgemm_sse2::kKernels.tileSmallKForWrite, nullptr);
    EXPECT_EQ(sgemm_sse2::kKernels.tileSmallKRowsB, nullptr);
    struct Level {
        const char* name;
        const SgemmKernels* kernels;
        bool runs;
        bool tiledBits;  // the row bias follows the sums: the tiled path's bits
        bool forWrite;   // tileSmallKForWrite set
    };
    const Level levels[] = {
        {"AVX2", &sgemm_avx2::kKernels,
         !kAvx512Emulated && core::simd::isLevelAdmitted(IsaLevel::AVX2), false, true},
        {"AVX512", &sgemm_avx512::kKernels, avx512Runs(), true, false},
    };
    const std::vector<Shape3> shapes = {
        {1, 37, 16},   {2, 256, 256}, {8, 300, 64},   {13, 270, 200}, {15, 260, 24}, {16, 272, 32},
        {17, 257, 40}, {32, 323, 16}, {101, 99, 7},   {6, 16, 1},     {20, 1, 3},    {96, 513, 24},
        {32, 263, 48}, {33, 70, 24},  {64, 608, 16},  {16, 640, 16},  {24, 97, 27},  {12, 59, 40},
        {24, 113, 96}, {64, 125, 64}, {64, 100, 192}, {40, 117, 33}};
    bool ran = false;
    for (const Level& level : levels) {
        const SgemmKernels& kernels = *level.kernels;
        ASSERT_NE(kernels.tileSmallK, nullptr) << level.name;
        ASSERT_NE(kernels.tileSmallKRowsB, nullptr) << level.name;
        EXPECT_EQ(kernels.tileSmallKForWrite != nullptr, level.forWrite) << level.name;
        if (!level.runs) continue;
        ran = true;
        uint32_t seed = 9100;
        for (const auto& [m, n, k] : shapes) {
            ASSERT_LE(k, kernels.smallKMaxK);
            GemmOperands ops(makeGemmCase(false, false, m, n, k, 1.0f, 0.0f, 3, 5, 2), seed++);
            const GemmCase& c = ops.gemmCase();
            const std::string what = std::string(level.name) + " " + c.describe();
            const int32_t panels = (n + kernels.packedBPanelCols - 1) / kernels.packedBPanelCols;
            const SgemmArgs args{ops.A(), ops.B(), ops.C(), c.M,    c.N,  c.K,
                                 c.alpha, c.lda,   c.ldb,   c.beta, c.ldc};
            kernels.tileSmallK(args, 0, panels);
            ASSERT_TRUE(ops.check()) << what << " small-K tiles";
            const std::vector<float> plain = ops.cBuffer();

            std::mt19937 rng(seed);
            std::uniform_real_distribution<float> dist(-1.0f, 1.0f);
            std::vector<float> bias(static_cast<size_t>(m));
            for (float& x : bias) x = dist(rng);
            std::vector<float> addend(static_cast<size_t>(m) * (n + 1));
            for (float& x : addend) x = dist(rng);
            const SgemmEpilogue e = clipEpilogue(bias.data(), addend.data(), n + 1, -0.5f, 0.75f);
            SgemmArgs finished = args;
            finished.epilogue = &e;
            ops.resetC();
            kernels.tileSmallK(finished, 0, panels);
            const std::vector<float> whole = ops.cBuffer();
            const double tol = (2.0 * k + 8.0) * FLT_EPSILON * (k + 2.0);
            for (int32_t i = 0; i < m; ++i) {
                for (int32_t j = 0; j < n; ++j) {
                    const size_t at = GemmOperands::kGuard + static_cast<size_t>(i) * c.ldc + j;
                    const double want = std::min(
                        0.75, std::max(-0.5, static_cast<double>(plain[at]) + bias[i] +
                                                 addend[static_cast<size_t>(i) * (n + 1) + j]));
                    ASSERT_NEAR(whole[at], want, tol) << what << " at " << i << ", " << j;
                }
            }
            ops.resetC();
            const int32_t half = panels / 2;
            kernels.tileSmallK(finished, 0, half);
            kernels.tileSmallK(finished, half, panels);
            EXPECT_TRUE(sameBits(ops.cBuffer(), whole)) << what << " in two runs";

            if (level.tiledBits) {
                const int32_t tiles = (m + kernels.tileRows[0] - 1) / kernels.tileRows[0] *
                                      ((n + kernels.tileCols[0] - 1) / kernels.tileCols[0]);
                ops.resetC();
                kernels.tile[0][0](args, 0, tiles);
                EXPECT_TRUE(sameBits(ops.cBuffer(), plain)) << what << " against the tiles";
                ops.resetC();
                kernels.tile[0][0](finished, 0, tiles);
                EXPECT_TRUE(sameBits(ops.cBuffer(), whole))
                    << what << " against the tiles, with the epilogue";
            }
            if (level.forWrite) {
                ops.resetC();
                kernels.tileSmallKForWrite(args, 0, panels);
                EXPECT_TRUE(sameBits(ops.cBuffer(), plain)) << what << " for write";
                ops.resetC();
                kernels.tileSmallKForWrite(finished, 0, half);
                kernels.tileSmallKForWrite(finished, half, panels);
                EXPECT_TRUE(sameBits(ops.cBuffer(), whole)) << what << " for write, two runs";
            }

            const ScatteredRowsOfB scattered = scatterRowsOfB(ops.B(), k, n, c.ldb);
            SgemmArgs viaRows = args;
            viaRows.B = nullptr;
            viaRows.ldb = 0;
            viaRows.bRows = scattered.rows.data();
            ops.resetC();
            kernels.tileSmallKRowsB(viaRows, 0, panels);
            EXPECT_TRUE(sameBits(ops.cBuffer(), plain)) << what << " on rows of B";
            viaRows.epilogue = &e;
            ops.resetC();
            kernels.tileSmallKRowsB(viaRows, 0, panels);
            EXPECT_TRUE(sameBits(ops.cBuffer(), whole))
                << what << " on rows of B, with the epilogue";
            ops.resetC();
            kernels.tileSmallKRowsB(viaRows, 0, half);
            kernels.tileSmallKRowsB(viaRows, half, panels);
            EXPECT_TRUE(sameBits(ops.cBuffer(), whole)) << what << " on rows of B, two runs";
        }
    }
    if (!ran) GTEST_SKIP() << "no level with small-K tiles is admitted here";
}

// The pre-packed-A tile kernel reading B through row pointers (bRows) gives the
// bits of the same kernel on the plain B: the rows copied in reverse order into
// one buffer with gaps of 0 to 15 floats between them (no common stride), for
// the pre-packed-A shapes (column tails, one and several tile columns and K
// blocks), alpha and beta, and with an epilogue.
TEST(Sgemm, RowsOfBGiveTheBitsOfThePlainB) {
    const std::vector<PrepackedAFamily> families = prepackedAFamilies();
    if (families.empty()) GTEST_SKIP() << "no family with a pre-packed A here";
    uint32_t seed = 4700;
    for (const PrepackedAFamily& family : families) {
        const SgemmKernels& kernels = *family.kernels;
        ASSERT_NE(kernels.tilePackedARowsB[0], nullptr) << family.name;
        const int32_t tileRows = kernels.tileRows[0];
        for (const auto& [m, n, k] : family.shapes) {
            for (float beta : {0.0f, 0.5f}) {
                GemmOperands ops(makeGemmCase(false, false, m, n, k, beta == 0.0f ? 1.0f : -1.25f,
                                              beta, 3, 2, 1),
                                 seed++);
                const GemmCase& c = ops.gemmCase();
                const std::string what = family.name + " " + c.describe();
                const int32_t colTiles = (n + kernels.tileCols[0] - 1) / kernels.tileCols[0];
                const int32_t tiles = (m + tileRows - 1) / tileRows * colTiles;
                std::shared_ptr<float> packed;
                core::simd::allocateAlignedFloats(packed, kernels.packedAFloats(m, k));
                kernels.packAAll(packed.get(), ops.A(), m, k, c.lda);
                SgemmArgs plain{packed.get(), ops.B(), ops.C(), c.M,    c.N,  c.K,
                                c.alpha,      0,       c.ldb,   c.beta, c.ldc};

                const ScatteredRowsOfB scattered = scatterRowsOfB(ops.B(), k, n, c.ldb);
                SgemmArgs viaRows = plain;
                viaRows.B = nullptr;
                viaRows.ldb = 0;
                viaRows.bRows = scattered.rows.data();

                std::vector<float> bias(static_cast<size_t>(m));
                for (int32_t i = 0; i < m; ++i)
                    bias[i] = 0.125f * static_cast<float>(i % 5) - 0.25f;
                const SgemmEpilogue e = clipEpilogue(bias.data(), nullptr, 0, -0.5f, 0.5f);
                for (const SgemmEpilogue* epilogue : {static_cast<const SgemmEpilogue*>(nullptr),
                                                      static_cast<const SgemmEpilogue*>(&e)}) {
                    plain.epilogue = epilogue;
                    viaRows.epilogue = epilogue;
                    ops.resetC();
                    kernels.tilePackedA[0](plain, 0, tiles);
                    const std::vector<float> expected = ops.cBuffer();
                    ops.resetC();
                    kernels.tilePackedARowsB[0](viaRows, 0, tiles);
                    if (epilogue == nullptr) {
                        ASSERT_TRUE(ops.check()) << what;
                    }
                    EXPECT_TRUE(sameBits(ops.cBuffer(), expected))
                        << what << (epilogue != nullptr ? " epilogue" : "");
                }
            }
        }
    }
}

// Writes op(B) (K x N, row stride ldb) into the packed layout through the
// family's panel offsets, one element at a time; the rest of the pack (columns
// past N in the last panel, records past K in a block) stays NaN, which no stored
// element may read.
std::shared_ptr<float> packThroughPanelOffsets(const SgemmKernels& kernels, const float* b,
                                               int32_t ldb, int32_t n, int32_t k) {
    std::shared_ptr<float> packed;
    const size_t floats = kernels.packedBFloats(n, k);
    core::simd::allocateAlignedFloats(packed, floats);
    std::fill(packed.get(), packed.get() + floats, std::numeric_limits<float>::quiet_NaN());
    const int32_t width = kernels.packedBPanelCols;
    for (int32_t kk = 0; kk < k; ++kk) {
        const int32_t kb = kk / kernels.blockK * kernels.blockK;
        for (int32_t j = 0; j < n; ++j) {
            const size_t at = kernels.packedBPanelOffset(n, k, j / width * width, kb) +
                              static_cast<size_t>(kk - kb) * width + j % width;
            EXPECT_LT(at, floats);
            packed.get()[at] = b[static_cast<size_t>(kk) * ldb + j];
        }
    }
    return packed;
}

// The tile kernel of a pre-packed A and a pre-packed B gives the bits of the
// pre-packed-A kernel on the plain B, B written through the panel offsets (the
// pack's padding NaN), for the pre-packed-A shapes (column tails, one and several
// tile columns and K blocks), without and with an epilogue; columns from the
// second tile column of the pack alone; and K block by K block, each block's
// columns packed alone and multiplied against the block of the pre-packed A
// (sgemmPackedABlockFloats apart), the first stored and the others added
// with alpha and beta 1, the epilogue on the last: the bits of the whole product.
TEST(Sgemm, PrepackedABGivesTheBitsOfThePlainB) {
    EXPECT_EQ(sgemm_sse2::kKernels.tilePackedAB[0], nullptr);
    EXPECT_EQ(sgemm_sse2::kKernels.packedBPanelOffset, nullptr);
    const std::vector<PrepackedAFamily> families = prepackedAFamilies();
    if (families.empty()) GTEST_SKIP() << "no family with a pre-packed A here";
    uint32_t seed = 4900;
    for (const PrepackedAFamily& family : families) {
        const SgemmKernels& kernels = *family.kernels;
        ASSERT_NE(kernels.tilePackedAB[0], nullptr) << family.name;
        ASSERT_NE(kernels.packedBPanelOffset, nullptr) << family.name;
        const int32_t tileRows = kernels.tileRows[0];
        const int32_t tileCols = kernels.tileCols[0];
        for (const auto& [m, n, k] : family.shapes) {
            GemmOperands ops(makeGemmCase(false, false, m, n, k, 1.0f, 0.0f, 3, 2, 1), seed++);
            const GemmCase& c = ops.gemmCase();
            const std::string what = family.name + " " + c.describe();
            const int32_t colTiles = (n + tileCols - 1) / tileCols;
            const int32_t tiles = (m + tileRows - 1) / tileRows * colTiles;
            std::shared_ptr<float> packedA;
            core::simd::allocateAlignedFloats(packedA, kernels.packedAFloats(m, k));
            kernels.packAAll(packedA.get(), ops.A(), m, k, c.lda);
            const SgemmArgs plain{packedA.get(), ops.B(), ops.C(), c.M,    c.N,  c.K,
                                  c.alpha,       0,       c.ldb,   c.beta, c.ldc};
            const std::shared_ptr<float> packedB =
                packThroughPanelOffsets(kernels, ops.B(), c.ldb, n, k);
            SgemmArgs prepacked = plain;
            prepacked.B = packedB.get();
            prepacked.ldb = 0;

            std::vector<float> bias(static_cast<size_t>(m));
            for (int32_t i = 0; i < m; ++i) bias[i] = 0.125f * static_cast<float>(i % 5) - 0.25f;
            std::vector<float> addend(static_cast<size_t>(m) * n);
            for (size_t i = 0; i < addend.size(); ++i) {
                addend[i] = 0.0625f * static_cast<float>(static_cast<int32_t>(i % 11) - 5);
            }
            const SgemmEpilogue e = clipEpilogue(bias.data(), addend.data(), n, -0.5f, 0.5f);
            for (const SgemmEpilogue* epilogue : {static_cast<const SgemmEpilogue*>(nullptr),
                                                  static_cast<const SgemmEpilogue*>(&e)}) {
                const std::string which = what + (epilogue != nullptr ? " epilogue" : "");
                SgemmArgs expectedArgs = plain;
                expectedArgs.epilogue = epilogue;
                ops.resetC();
                kernels.tilePackedA[0](expectedArgs, 0, tiles);
                if (epilogue == nullptr) {
                    ASSERT_TRUE(ops.check()) << what;
                }
                const std::vector<float> expected = ops.cBuffer();

                SgemmArgs whole = prepacked;
                whole.epilogue = epilogue;
                ops.resetC();
                kernels.tilePackedAB[0](whole, 0, tiles);
                EXPECT_TRUE(sameBits(ops.cBuffer(), expected)) << which;

                if (n > tileCols) {
                    // Columns [tileCols, n) of the pack: C, and the addend, from there.
                    ops.resetC();
                    std::vector<float> part = ops.cBuffer();
                    for (int32_t i = 0; i < m; ++i) {
                        const size_t row = GemmOperands::kGuard + static_cast<size_t>(i) * c.ldc;
                        for (int32_t j = tileCols; j < n; ++j) part[row + j] = expected[row + j];
                    }
                    SgemmEpilogue shifted = e;
                    shifted.addend = addend.data() + tileCols;
                    SgemmArgs right = whole;
                    right.C = ops.C() + tileCols;
                    right.N = n - tileCols;
                    right.packedN = n;
                    right.packedCol0 = tileCols;
                    right.epilogue = epilogue != nullptr ? &shifted : nullptr;
                    const int32_t rightTiles =
                        (m + tileRows - 1) / tileRows * ((right.N + tileCols - 1) / tileCols);
                    kernels.tilePackedAB[0](right, 0, rightTiles);
                    EXPECT_TRUE(sameBits(ops.cBuffer(), part))
                        << which << " from column " << tileCols;
                }

                ops.resetC();
                const int64_t blockFloats = sgemmPackedABlockFloats(kernels, m);
                for (int32_t kb = 0, block = 0; kb < k; kb += kernels.blockK, ++block) {
                    const int32_t kc = std::min(kernels.blockK, k - kb);
                    const std::shared_ptr<float> blockB = packThroughPanelOffsets(
                        kernels, ops.B() + static_cast<size_t>(kb) * c.ldb, c.ldb, n, kc);
                    SgemmArgs slice = prepacked;
                    slice.A = packedA.get() + block * blockFloats;
                    slice.B = blockB.get();
                    slice.K = kc;
                    slice.beta = kb == 0 ? 0.0f : 1.0f;
                    slice.epilogue = kb + kc == k ? epilogue : nullptr;
                    kernels.tilePackedAB[0](slice, 0, tiles);
                }
                EXPECT_TRUE(sameBits(ops.cBuffer(), expected)) << which << " by K blocks";
            }
        }
    }
}

// Where a packed B lies: on the kept weights' huge pages (the process's weight pool)
// when at most an eighth of the pack is unused panel depth, else on pages of its own
// (as does a size below the matrix's, which no pack has). Per family, the
// packs of a layer's weights go where the rule says, the pool holding such a pack
// while it lives; at AVX-512 K = 520 leaves nearly a third of every panel unused
// (K blocks of 768), 384 (on the shallow weights' blocks of 384), 768 and 1536 none.
TEST(Sgemm, PackedBLiesOnHugePagesWhenItsPanelsAreNearlyFull) {
    struct Case {
        size_t packedFloats;
        int32_t N, K;
        bool onHugePages;
    };
    const Case cases[] = {
        {384 * 1536, 384, 1536, true},        // no unused depth
        {384 * 768 * 8 / 7, 384, 768, true},  // an eighth unused
        {384 * 768 * 8 / 7 + 1, 384, 768, false},
        {384 * 768, 384, 384, false},  // half unused
        {100, 10, 20, false},          // smaller than the matrix
    };
    for (const Case& c : cases) {
        EXPECT_EQ(sgemmPackedBOnHugePages(c.packedFloats, c.N, c.K), c.onHugePages)
            << c.packedFloats << " floats for " << c.N << " x " << c.K;
    }
    const std::vector<std::pair<int32_t, int32_t>> packs = {
        {384, 1536}, {384, 384}, {768, 768}, {300, 520}};
    uint32_t seed = 6900;
    for (const Family& family : admittedSimdFamilies()) {
        for (const auto& [n, depth] : packs) {
            const SgemmKernels* k = sgemmWeightFamily(*family.family, depth).kernels;
            if (k == nullptr || k->packBTransposedAll == nullptr) continue;
            GemmOperands ops(makeGemmCase(false, true, 4, n, depth, 1.0f, 0.0f, 0, 0, 0), seed++);
            const size_t floats = k->packedBFloats(n, depth);
            const bool expected = sgemmPackedBOnHugePages(floats, n, depth);
            if (family.family->level == IsaLevel::AVX512) {
                EXPECT_EQ(expected, depth != 520) << n << " x " << depth;
            }
            const size_t before = util::processWeightPool().stats().inUseBytes;
            auto packed = sgemmPackBTransposed(*family.family, ops.B(), n, depth, depth);
            ASSERT_NE(packed, nullptr) << family.name;
            const size_t during = util::processWeightPool().stats().inUseBytes;
            if (expected) {
                EXPECT_GE(during, before + floats * sizeof(float))
                    << family.name << " " << n << " x " << depth;
            } else {
                EXPECT_EQ(during, before) << family.name << " " << n << " x " << depth;
            }
            packed.reset();
            EXPECT_EQ(util::processWeightPool().stats().inUseBytes, before) << family.name;
        }
    }
}

// The driver over a B packed once: the bits of sgemmRun on the weights' family
// (at AVX-512 the level's kernels on deeper K blocks, elsewhere the family itself)
// with the unpacked B inline, on pools of 4, 7 and 1 thread, for products the driver tiles (B
// transposed, A plain or transposed, tails of tiles and K blocks; on one thread a plain A of a tile
// of rows or more goes packed where the family packs it); products sent to another path (one row;
// few rows where the family has a thin path, with an epilogue too), other sizes or another family
// are declined with C untouched; the portable family packs nothing. A bias per column in the
// epilogue, and an addend and a clamp beside it, give the bits of that sgemmRun with the same
// epilogue.
TEST(Sgemm, PackedBDriverGivesTheBitsOfSgemmRun) {
    EXPECT_EQ(sgemmPackBTransposed(*familyOfLevel(IsaLevel::NOSIMD), nullptr, 4, 4, 4), nullptr);
    auto pool4 = std::make_shared<util::ThreadPool>(false);
    pool4->setThreadNum(4);
    auto pool1 = std::make_shared<util::ThreadPool>(false);
    pool1->setThreadNum(1);
    auto pool7 = std::make_shared<util::ThreadPool>(false);
    pool7->setThreadNum(7);
    // 100 x 300 x 512 on a pool: few tiles whose pieces pack A at AVX-512 (the row
    // stride 512 plain, or A transposed), cut into row bands and column strips by
    // their weighed traffic (5 bands of 2 strips on 4 threads, the strips then cut to
    // at most 128 columns: 3), a strip crossing a tile column. 197 x 1536 x 100: enough tiles for
    // the column strips of N > M, at most 64 columns wide on the pre-packed B (AVX-512: 24 strips
    // on 4 threads, not 8).
    const std::vector<Shape3> tiled = {
        {8, 512, 256},   {5, 33, 9},      {7, 130, 270},    {64, 16, 513},
        {100, 17, 256},  {197, 261, 520}, {128, 700, 30},   {250, 400, 300},
        {128, 770, 64},  {40, 300, 300},  {197, 768, 40},   {101, 800, 530},
        {128, 400, 770}, {100, 300, 512}, {197, 1536, 100}, {128, 1536, 384}};
    const std::vector<Shape3> declined = {{1, 40, 30}, {4, 40, 30}};
    uint32_t seed = 7000;
    for (const Family& family : admittedSimdFamilies()) {
        // The weights' family: at AVX-512 the level's kernels on deeper K blocks, for
        // a K up to the shallow weights' block on that block (one block either way).
        for (const int32_t depth : {1, 384, 385, 768, 3072}) {
            const SgemmFamily& weightFamily = sgemmWeightFamily(*family.family, depth);
            EXPECT_EQ(weightFamily.level, family.family->level) << family.name;
            for (const int32_t other : {1, 384, 385, 3072}) {
                EXPECT_EQ(&sgemmWeightFamily(weightFamily, other),
                          &sgemmWeightFamily(*family.family, other))
                    << family.name << " " << depth << " " << other;
            }
            if (family.family->level != IsaLevel::AVX512) {
                EXPECT_EQ(&weightFamily, family.family) << family.name;
            } else if (depth <= 384) {
                EXPECT_EQ(weightFamily.kernels, &sgemm_avx512::kShallowWeightKernels);
                EXPECT_EQ(weightFamily.kernels->blockK, 384);
            } else {
                EXPECT_EQ(weightFamily.kernels, &sgemm_avx512::kWeightKernels);
                EXPECT_GT(weightFamily.kernels->blockK, family.family->kernels->blockK);
            }
        }
        for (const bool transA : {false, true}) {
            for (const auto& [m, n, k] : tiled) {
                const SgemmFamily& weightFamily = sgemmWeightFamily(*family.family, k);
                const Family weights{family.name, &weightFamily};
                GemmOperands ops(makeGemmCase(transA, true, m, n, k, 1.5f, 0.5f, 0, 3, 1), seed++);
                runInline(weights, ops);
                const std::vector<float> unpacked = ops.cBuffer();
                const GemmCase& c = ops.gemmCase();
                const auto packed = sgemmPackBTransposed(*family.family, ops.B(), n, k, c.ldb);
                if (!packed) {
                    EXPECT_EQ(weightFamily.kernels->packBTransposedAll, nullptr) << family.name;
                    continue;
                }
                EXPECT_EQ(packed->kernels, weightFamily.kernels) << family.name;
                const SgemmArgs args{ops.A(), nullptr, ops.C(), c.M,    c.N,  c.K,
                                     c.alpha, c.lda,   0,       c.beta, c.ldc};
                for (const auto& pool :
                     {std::shared_ptr<util::ThreadPool>(), pool4, pool7, pool1}) {
                    ops.resetC();
                    EXPECT_TRUE(sgemmRunPackedB(*family.family, transA, args, *packed, pool));
                    EXPECT_TRUE(sameBits(ops.cBuffer(), unpacked))
                        << family.name << " " << c.describe() << " pool threads "
                        << (pool ? pool->getThreadNum() : 0);
                }
                // Inside a loop of the same pool, which the pieces then cannot take by
                // thread: they go as a task set, with the same bits.
                ops.resetC();
                struct Nested {
                    const SgemmFamily* family;
                    bool transA;
                    const SgemmArgs* args;
                    const SgemmPackedB* packed;
                    std::shared_ptr<util::ThreadPool> pool;
                    bool* ran;
                    static void run(const void* self, uint32_t) {
                        const auto& n = *static_cast<const Nested*>(self);
                        *n.ran = sgemmRunPackedB(*n.family, n.transA, *n.args, *n.packed, n.pool);
                    }
                };
                bool ran = false;
                const Nested nested{family.family, transA, &args, packed.get(), pool4, &ran};
                ASSERT_TRUE(pool4->runIndexed(1, &Nested::run, &nested));
                EXPECT_TRUE(ran);
                EXPECT_TRUE(sameBits(ops.cBuffer(), unpacked))
                    << family.name << " " << c.describe() << " inside a loop of the pool";
                // Sizes other than the packed ones, and another family's layout.
                ops.resetC();
                const std::vector<float> untouched = ops.cBuffer();
                SgemmArgs narrower = args;
                narrower.N = n - 1;
                EXPECT_FALSE(sgemmRunPackedB(*family.family, transA, narrower, *packed, pool4));
                for (const Family& other : everyAdmittedSimdFamily()) {
                    if (sgemmWeightFamily(*other.family, k).kernels != weightFamily.kernels) {
                        EXPECT_FALSE(sgemmRunPackedB(*other.family, transA, args, *packed, pool4));
                    }
                }
                EXPECT_TRUE(sameBits(ops.cBuffer(), untouched)) << c.describe();
                // With a bias per column, and with an addend per element and a clamp
                // beside it (each row's own addend: a tile's rows merged at other
                // rows show): the bits of sgemmRun with the same epilogue.
                std::vector<float> colBias(static_cast<size_t>(n));
                for (int32_t j = 0; j < n; ++j)
                    colBias[j] = 0.25f * static_cast<float>(j % 5) - 0.5f;
                std::vector<float> addend(static_cast<size_t>(m) * n);
                for (size_t i = 0; i < addend.size(); ++i)
                    addend[i] = 0.125f * static_cast<float>(i % 13) - 0.75f;
                SgemmEpilogue biased;
                biased.colBias = colBias.data();
                SgemmEpilogue added = biased;
                added.addend = addend.data();
                added.ldAddend = n;
                added.activation = SgemmActivation::Clamp;
                added.lo = -1.0f;
                added.hi = 2.0f;
                for (const SgemmEpilogue* e : {&biased, &added}) {
                    SgemmArgs plainFinished{ops.A(), ops.B(), ops.C(), c.M,    c.N,  c.K,
                                            c.alpha, c.lda,   c.ldb,   c.beta, c.ldc};
                    plainFinished.epilogue = e;
                    ops.resetC();
                    sgemmRun(weightFamily, transA, true, plainFinished, nullptr, nullptr, 1);
                    const std::vector<float> finishedBits = ops.cBuffer();
                    SgemmArgs finished = args;
                    finished.epilogue = e;
                    for (const auto& pool :
                         {std::shared_ptr<util::ThreadPool>(), pool4, pool7, pool1}) {
                        ops.resetC();
                        EXPECT_TRUE(
                            sgemmRunPackedB(*family.family, transA, finished, *packed, pool));
                        EXPECT_TRUE(sameBits(ops.cBuffer(), finishedBits))
                            << family.name << " " << c.describe() << " epilogue"
                            << (e == &added ? " with the addend" : "");
                    }
                }
            }
        }
        for (const auto& [m, n, k] : declined) {
            // Few rows take the thin path only in the families that have one.
            const SgemmKernels* kernels = family.family->kernels;
            if (m > 1 && (kernels->thinNT == nullptr || m > kernels->thinNTRows)) continue;
            GemmOperands ops(makeGemmCase(false, true, m, n, k, 1.0f, 0.0f, 0, 0, 0), seed++);
            const GemmCase& c = ops.gemmCase();
            const auto packed = sgemmPackBTransposed(*family.family, ops.B(), n, k, c.ldb);
            if (!packed) continue;
            const std::vector<float> untouched = ops.cBuffer();
            const SgemmArgs args{ops.A(), nullptr, ops.C(), c.M,    c.N,  c.K,
                                 c.alpha, c.lda,   0,       c.beta, c.ldc};
            EXPECT_FALSE(sgemmRunPackedB(*family.family, false, args, *packed, pool4))
                << family.name << " " << c.describe();
            // An epilogue does not send them to the tiles either.
            const std::vector<float> colBias(static_cast<size_t>(n), 0.5f);
            SgemmEpilogue e;
            e.colBias = colBias.data();
            SgemmArgs finished = args;
            finished.epilogue = &e;
            EXPECT_FALSE(sgemmRunPackedB(*family.family, false, finished, *packed, pool4))
                << family.name << " " << c.describe() << " epilogue";
            EXPECT_TRUE(sameBits(ops.cBuffer(), untouched)) << c.describe();
        }
    }
}

// The driver's sizes around the tile-size bounds, K not a multiple of the tile,
// one column (a matrix-vector product on the tiled path) and one row (the
// row-vector paths), on one thread, a pool and attached task sets.
TEST(SgemmAvx512, DriverShapesAroundTheTileBounds) {
    if (!avx512Runs()) GTEST_SKIP() << "the AVX-512 level is not admitted on this processor";
    auto pool = std::make_shared<util::ThreadPool>(false);
    pool->setThreadNum(4);
    const Family family{"AVX512", familyOfLevel(IsaLevel::AVX512)};
    const std::vector<Shape3> shapes = {
        {200, 200, 200}, {100, 100, 40}, {70, 70, 50}, {70, 70, 100}, {65, 64, 65},
        {1000, 1, 1000}, {1, 100, 77},   {1, 100, 20}, {1, 1000, 16}, {31, 300, 129},
        {96, 256, 128},  {97, 257, 129}, {2, 300, 40}, {3, 17, 100},  {385, 520, 260}};
    uint32_t seed = 3000;
    for (int t = 0; t < 4; ++t) {
        for (const auto& [m, n, k] : shapes) {
            GemmOperands ops(makeGemmCase(t >= 2, t % 2 == 1, m, n, k, 0.75f, 0.0f, 0, 3, 1),
                             seed++);
            runInline(family, ops);
            ASSERT_TRUE(ops.check());
            const std::vector<float> inlineResult = ops.cBuffer();
            ops.resetC();
            runFamily(family, ops, pool, nullptr, 1);
            EXPECT_TRUE(sameBits(ops.cBuffer(), inlineResult)) << "pool";
            for (int32_t count : {2, 3, 16}) {
                ops.resetC();
                auto set = pool->createTaskSet(false);
                runFamily(family, ops, nullptr, set, count);
                set->wait();
                EXPECT_TRUE(sameBits(ops.cBuffer(), inlineResult)) << "task set of " << count;
            }
        }
    }
}

}  // namespace
}  // namespace sgemm_test
}  // namespace nodra::blas
