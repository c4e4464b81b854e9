// Attention kernels (the processor's best admitted level; the folder runs once per
// level) against a double-precision reference, on one and four threads: key
// lengths on both sides of the single-pass limit and of the key block, query
// lengths on both sides of the query block, head sizes with vector tails, masks of
// every accepted form, broadcasting operands of rank 2 to 4, -inf masked rows,
// the permuted operands and output of the transpose kernel, its operands as slices
// of one stacked tensor, the plan, the split's bits on
// 1, 3 and 8 threads, and refusals.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "core/base/tensor.h"
#include "core/simd/attention.h"
#include "runtime/nodra_instance.h"
#include "support/attention_reference.h"
#include "support/guarded_floats.h"
#include "support/kernel_table.h"
#include "util/exceptions.h"

namespace nodra::core::simd {
namespace attention_kernel_test {
namespace {

using core::ConstTensor;
using core::Tensor;
using test::GuardedFloats;
using test::HostTensor;
using test::permuted;
using util::exceptions::NodraInternalLogicError;

const float kInf = std::numeric_limits<float>::infinity();

struct AttentionRun {
    std::shared_ptr<NodraInstance> instance;
    explicit AttentionRun(uint32_t threads) : instance(std::make_shared<NodraInstance>(threads)) {}

    ConstTensor view(const HostTensor& t) const {
        return ConstTensor(t.data.data(), Shape(t.dims), 1, kernelContextOf(instance));
    }
    // Runs the kernel into a guarded output first filled with -7.
    std::vector<float> compute(Attention& kernel, const HostTensor& q, const HostTensor& k,
                               const HostTensor& v, const HostTensor* mask,
                               const std::vector<uint32_t>& outDims) const {
        GuardedFloats out(test::attentionCount(outDims));
        std::fill(out.data(), out.data() + out.size(), -7.0f);
        Tensor y(out.data(), Shape(outDims), 1, kernelContextOf(instance));
        const ConstTensor m = mask ? view(*mask) : view(q);
        kernel.setMask(mask ? &m : nullptr);
        kernel.compute(y, view(q), view(k), view(v));
        return {out.data(), out.data() + out.size()};
    }
};

void expectNear(const std::vector<float>& got, const std::vector<double>& want,
                const std::string& what, double tolerance = 2e-5) {
    ASSERT_EQ(got.size(), want.size()) << what;
    size_t bad = 0;
    for (size_t i = 0; i < got.size() && bad < 5; ++i) {
        if (!(std::abs(got[i] - want[i]) <= tolerance * (1.0 + std::abs(want[i])))) {
            ADD_FAILURE() << what << " element " << i << ": " << got[i] << " vs " << want[i];
            ++bad;
        }
    }
}

// Every key length, query length and head size of the table, Q (1, 2, Sq, D), Kt
// (1, 2, D, Sk), V (1, 2, Sk, D), on one and four threads.
TEST(AttentionKernelSizes, MatchesReferenceOverTheTable) {
    const uint32_t keyLengths[] = {1, 2, 3, 17, 128, 129, 256, 257, 600};
    const uint32_t queryLengths[] = {1, 5, 64};
    const uint32_t headSizes[] = {1, 8, 64, 80};
    uint32_t seed = 1;
    for (uint32_t threads : {1u, 4u}) {
        AttentionRun run(threads);
        auto kernel = Attention::create(kernelContextOf(run.instance), 1, 0.25f);
        ASSERT_TRUE(kernel);
        for (uint32_t sk : keyLengths) {
            for (uint32_t sq : queryLengths) {
                for (uint32_t d : headSizes) {
                    // Every head size with every key length, queries and threads
                    // crossed only on the smaller heads to keep the run short.
                    if (d >= 64 && sq == 64 && threads == 4 && sk != 257) continue;
                    const HostTensor q = HostTensor::random({1, 2, sq, d}, seed++);
                    const HostTensor k = HostTensor::random({1, 2, d, sk}, seed++);
                    const HostTensor v = HostTensor::random({1, 2, sk, d}, seed++);
                    const std::vector<uint32_t> outDims{1, 2, sq, d};
                    expectNear(run.compute(*kernel, q, k, v, nullptr, outDims),
                               test::attentionReference(q, k, v, nullptr, outDims, 0.25f),
                               "Sk " + std::to_string(sk) + " Sq " + std::to_string(sq) + " D " +
                                   std::to_string(d) + " threads " + std::to_string(threads));
                }
            }
        }
    }
}

TEST(AttentionKernelSizes, LongQueryAndValueDepthOtherThanHeadSize) {
    struct Case {
        uint32_t sq, sk, d, dv;
    };
    const Case cases[] = {{5000, 64, 8, 8}, {7, 300, 16, 5}, {9, 40, 3, 33}};
    for (uint32_t threads : {1u, 4u}) {
        AttentionRun run(threads);
        for (const Case& c : cases) {
            auto kernel = Attention::create(kernelContextOf(run.instance), 1, 1.0f);
            const HostTensor q = HostTensor::random({2, c.sq, c.d}, 11);
            const HostTensor k = HostTensor::random({2, c.d, c.sk}, 12);
            const HostTensor v = HostTensor::random({2, c.sk, c.dv}, 13);
            const std::vector<uint32_t> outDims{2, c.sq, c.dv};
            expectNear(run.compute(*kernel, q, k, v, nullptr, outDims),
                       test::attentionReference(q, k, v, nullptr, outDims, 1.0f),
                       "Sq " + std::to_string(c.sq) + " Sk " + std::to_string(c.sk));
        }
    }
}

// The (item, query block) units shared out over 1, 3 and 8 threads give the same
// bits: heads of 128 queries in two blocks (more units than threads on 3, fewer
// than four per thread on 8), heads of 197 queries (on 1 and 3 threads in the
// larger blocks of the sgemm's levels, on 8 in blocks of 48 rows), a streamed key
// length with a mask of one row per query, and a single head of many query blocks.
TEST(AttentionKernelSplit, ThreadCountDoesNotChangeTheBits) {
    struct Case {
        std::vector<uint32_t> q, k, v, mask;  // empty mask: none
    };
    const Case cases[] = {
        {{1, 12, 128, 16}, {1, 12, 16, 128}, {1, 12, 128, 16}, {}},
        {{1, 12, 197, 16}, {1, 12, 16, 197}, {1, 12, 197, 16}, {}},
        {{3, 200, 8}, {3, 8, 600}, {3, 600, 5}, {3, 200, 600}},
        {{1, 1000, 4}, {1, 4, 64}, {1, 64, 4}, {64}},
    };
    uint32_t seed = 300;
    for (const Case& c : cases) {
        const HostTensor q = HostTensor::random(c.q, seed++);
        const HostTensor k = HostTensor::random(c.k, seed++);
        const HostTensor v = HostTensor::random(c.v, seed++);
        const HostTensor mask = HostTensor::random(c.mask.empty() ? c.q : c.mask, seed++, 3.0f);
        const HostTensor* m = c.mask.empty() ? nullptr : &mask;
        std::vector<uint32_t> outDims = c.q;
        outDims.back() = c.v.back();
        std::vector<float> first;
        for (uint32_t threads : {1u, 3u, 8u}) {
            AttentionRun run(threads);
            auto kernel = Attention::create(kernelContextOf(run.instance), 1, 0.3f);
            const std::vector<float> got = run.compute(*kernel, q, k, v, m, outDims);
            if (first.empty()) {
                expectNear(got, test::attentionReference(q, k, v, m, outDims, 0.3f),
                           "Sq " + std::to_string(c.q[c.q.size() - 2]));
                first = got;
                continue;
            }
            ASSERT_EQ(got.size(), first.size());
            EXPECT_EQ(std::memcmp(got.data(), first.data(), got.size() * sizeof(float)), 0)
                << "Sq " << c.q[c.q.size() - 2] << " threads " << threads;
        }
    }
}

// Operands of rank 2 to 4 broadcast over batch and head; masks of every accepted
// form, on the single-pass and the streaming path.
TEST(AttentionKernelBroadcast, OperandsAndMasks) {
    const uint32_t b = 2, h = 3, d = 8;
    struct Case {
        const char* name;
        std::vector<uint32_t> q, k, v, mask;  // empty mask: none
    };
    for (uint32_t sk : {17u, 300u}) {
        const uint32_t sq = 5;
        const Case cases[] = {
            {"full rank", {b, h, sq, d}, {b, h, d, sk}, {b, h, sk, d}, {}},
            {"mask (Sq,Sk)", {b, h, sq, d}, {b, h, d, sk}, {b, h, sk, d}, {sq, sk}},
            {"mask (1,1,Sq,Sk)", {b, h, sq, d}, {b, h, d, sk}, {b, h, sk, d}, {1, 1, sq, sk}},
            {"mask (B,1,1,Sk)", {b, h, sq, d}, {b, h, d, sk}, {b, h, sk, d}, {b, 1, 1, sk}},
            {"mask (Sk)", {b, h, sq, d}, {b, h, d, sk}, {b, h, sk, d}, {sk}},
            {"mask (B,H,Sq,Sk)", {b, h, sq, d}, {b, h, d, sk}, {b, h, sk, d}, {b, h, sq, sk}},
            {"rank-2 query", {sq, d}, {b, h, d, sk}, {b, h, sk, d}, {1, sk}},
            {"rank-2 value", {b, h, sq, d}, {b, h, d, sk}, {sk, d}, {}},
            {"shared keys over heads", {b, h, sq, d}, {b, 1, d, sk}, {1, h, sk, d}, {}},
            {"rank-3 key", {b, h, sq, d}, {h, d, sk}, {b, 1, sk, d}, {h, 1, sk}},
        };
        for (uint32_t threads : {1u, 4u}) {
            AttentionRun run(threads);
            auto kernel = Attention::create(kernelContextOf(run.instance), 1, 0.5f);
            for (const Case& c : cases) {
                const HostTensor q = HostTensor::random(c.q, 21);
                const HostTensor k = HostTensor::random(c.k, 22);
                const HostTensor v = HostTensor::random(c.v, 23);
                const HostTensor mask = HostTensor::random(c.mask.empty() ? c.q : c.mask, 24, 3.0f);
                const HostTensor* m = c.mask.empty() ? nullptr : &mask;
                const std::vector<uint32_t> outDims{b, h, sq, d};
                expectNear(run.compute(*kernel, q, k, v, m, outDims),
                           test::attentionReference(q, k, v, m, outDims, 0.5f),
                           std::string(c.name) + " Sk " + std::to_string(sk));
            }
        }
    }
}

// A rank-3 output (H, Sq, dv) and a rank-2 output (one item).
TEST(AttentionKernelBroadcast, LowRankOutputs) {
    AttentionRun run(4);
    auto kernel = Attention::create(kernelContextOf(run.instance), 1, 1.0f);
    for (std::vector<uint32_t> lead : {std::vector<uint32_t>{3}, std::vector<uint32_t>{}}) {
        auto with = [&](uint32_t r, uint32_t c) {
            std::vector<uint32_t> dims = lead;
            dims.push_back(r);
            dims.push_back(c);
            return dims;
        };
        const HostTensor q = HostTensor::random(with(6, 4), 31);
        const HostTensor k = HostTensor::random(with(4, 9), 32);
        const HostTensor v = HostTensor::random(with(9, 4), 33);
        expectNear(run.compute(*kernel, q, k, v, nullptr, with(6, 4)),
                   test::attentionReference(q, k, v, nullptr, with(6, 4), 1.0f),
                   "rank " + std::to_string(lead.size() + 2));
    }
}

// Masked keys: rows with some -inf scores ignore those keys; rows whose scores are
// all -inf weigh every key equally, on every core and in both paths.
TEST(AttentionKernelMask, InfiniteScores) {
    for (uint32_t sk : {17u, 600u}) {
        const uint32_t sq = 6, d = 8;
        HostTensor mask = HostTensor::random({sq, sk}, 41);
        for (uint32_t j = 0; j < sk; ++j) {
            if (j % 3 == 1) mask.data[1 * sk + j] = -kInf;  // row 1: partly masked
            mask.data[2 * sk + j] = -kInf;                  // row 2: fully masked
            if (j >= 256) mask.data[3 * sk + j] = -kInf;    // row 3: a whole key block
            if (j < 256) mask.data[4 * sk + j] = -kInf;     // row 4: the first key block
        }
        const HostTensor q = HostTensor::random({2, sq, d}, 42);
        const HostTensor k = HostTensor::random({2, d, sk}, 43);
        const HostTensor v = HostTensor::random({2, sk, d}, 44);
        for (uint32_t threads : {1u, 4u}) {
            AttentionRun run(threads);
            auto kernel = Attention::create(kernelContextOf(run.instance), 1, 1.0f);
            const std::vector<float> got = run.compute(*kernel, q, k, v, &mask, {2, sq, d});
            for (float x : got) ASSERT_TRUE(std::isfinite(x)) << "Sk " << sk;
            expectNear(got, test::attentionReference(q, k, v, &mask, {2, sq, d}, 1.0f),
                       "Sk " + std::to_string(sk));
        }
    }
}

// The Part's permutations: Q and V stored as (B, S, H, D) with (0,2,1,3); the key
// stored as (B, H, Sk, D) with (0,1,3,2) or as (B, Sk, H, D) with (0,2,3,1); V
// stored as (B, H, D, Sk) with (0,1,3,2). Each equals the plain kernel on the
// materialised transposes.
TEST(TransposeAttentionKernel, MatchesPlainKernelOnMaterialisedTransposes) {
    const uint32_t b = 2, h = 3, d = 8, dv = 6;
    using Perm = std::vector<int32_t>;
    struct Case {
        const char* name;
        AttentionPermutation qp, kp, vp;
        std::vector<uint32_t> q, k, v;  // stored, for Sq and Sk in place of 0 and 1
    };
    for (uint32_t sk : {20u, 270u}) {
        const uint32_t sq = 7;
        const Case cases[] = {
            {"none",
             std::nullopt,
             std::nullopt,
             std::nullopt,
             {b, h, sq, d},
             {b, h, d, sk},
             {b, h, sk, dv}},
            {"query (0,2,1,3)",
             Perm{0, 2, 1, 3},
             std::nullopt,
             std::nullopt,
             {b, sq, h, d},
             {b, h, d, sk},
             {b, h, sk, dv}},
            {"key (0,1,3,2)",
             std::nullopt,
             Perm{0, 1, 3, 2},
             std::nullopt,
             {b, h, sq, d},
             {b, h, sk, d},
             {b, h, sk, dv}},
            {"key (0,2,3,1)",
             std::nullopt,
             Perm{0, 2, 3, 1},
             std::nullopt,
             {b, h, sq, d},
             {b, sk, h, d},
             {b, h, sk, dv}},
            {"value (0,2,1,3)",
             std::nullopt,
             std::nullopt,
             Perm{0, 2, 1, 3},
             {b, h, sq, d},
             {b, h, d, sk},
             {b, sk, h, dv}},
            {"value (0,1,3,2)",
             std::nullopt,
             std::nullopt,
             Perm{0, 1, 3, 2},
             {b, h, sq, d},
             {b, h, d, sk},
             {b, h, dv, sk}},
            {"all",
             Perm{0, 2, 1, 3},
             Perm{0, 2, 3, 1},
             Perm{0, 2, 1, 3},
             {b, sq, h, d},
             {b, sk, h, d},
             {b, sk, h, dv}},
        };
        for (uint32_t threads : {1u, 4u}) {
            AttentionRun run(threads);
            for (const Case& c : cases) {
                const HostTensor q = HostTensor::random(c.q, 51);
                const HostTensor k = HostTensor::random(c.k, 52);
                const HostTensor v = HostTensor::random(c.v, 53);
                const HostTensor mask = HostTensor::random({1, 1, sq, sk}, 54);
                const std::vector<uint32_t> outDims{b, h, sq, dv};
                auto transposed = TransposeAttention::create(kernelContextOf(run.instance), 1, 0.3f,
                                                             c.qp, c.kp, c.vp);
                auto plain = Attention::create(kernelContextOf(run.instance), 1, 0.3f);
                ASSERT_TRUE(transposed && plain);
                const HostTensor q2 = c.qp ? permuted(q, *c.qp) : q;
                const HostTensor k2 = c.kp ? permuted(k, *c.kp) : k;
                const HostTensor v2 = c.vp ? permuted(v, *c.vp) : v;
                const std::vector<float> want = run.compute(*plain, q2, k2, v2, &mask, outDims);
                const std::vector<float> got = run.compute(*transposed, q, k, v, &mask, outDims);
                expectNear(got, std::vector<double>(want.begin(), want.end()),
                           std::string(c.name) + " Sk " + std::to_string(sk), 1e-5);
                expectNear(got, test::attentionReference(q2, k2, v2, &mask, outDims, 0.3f), c.name);
            }
        }
    }
}

// The output written through a permutation that keeps its last axis (logical axis
// i is stored axis op[i]): the plain kernel's bits in the permuted layout, on the
// single-pass and the streaming path, on one and four threads, against the double
// reference; the split counts the (batch, head) items, not the stored leading
// axes. A permutation that moves the last axis is refused, the output untouched.
TEST(TransposeAttentionKernel, WritesThePermutedOutput) {
    const uint32_t b = 2, h = 3, sq = 7, d = 8, dv = 6;
    using Perm = std::vector<int32_t>;
    struct Case {
        const char* name;
        Perm op;
        AttentionPermutation qp;
        std::vector<uint32_t> q;  // stored
    };
    const Case cases[] = {
        {"heads merged (0,2,1,3)", Perm{0, 2, 1, 3}, std::nullopt, {b, h, sq, d}},
        {"queries outermost (1,2,0,3)", Perm{1, 2, 0, 3}, std::nullopt, {b, h, sq, d}},
        {"query and output (0,2,1,3)", Perm{0, 2, 1, 3}, Perm{0, 2, 1, 3}, {b, sq, h, d}},
    };
    const std::vector<uint32_t> logical{b, h, sq, dv};
    for (uint32_t sk : {20u, 270u}) {
        const HostTensor k = HostTensor::random({b, h, d, sk}, 55);
        const HostTensor v = HostTensor::random({b, h, sk, dv}, 56);
        const HostTensor mask = HostTensor::random({1, 1, sq, sk}, 57);
        for (uint32_t threads : {1u, 4u}) {
            AttentionRun run(threads);
            auto plain = Attention::create(kernelContextOf(run.instance), 1, 0.3f);
            for (const Case& c : cases) {
                const std::string what = std::string(c.name) + " Sk " + std::to_string(sk) +
                                         " threads " + std::to_string(threads);
                const HostTensor q = HostTensor::random(c.q, 58);
                const HostTensor q2 = c.qp ? permuted(q, *c.qp) : q;
                HostTensor want;
                want.dims = logical;
                want.data = run.compute(*plain, q2, k, v, &mask, logical);
                // Stored axis op[i] holds logical axis i: the ONNX Transpose by the inverse.
                Perm inverse(c.op.size());
                for (size_t i = 0; i < c.op.size(); ++i) {
                    inverse[static_cast<size_t>(c.op[i])] = static_cast<int32_t>(i);
                }
                const HostTensor stored = permuted(want, inverse);
                auto kernel = TransposeAttention::create(kernelContextOf(run.instance), 1, 0.3f,
                                                         c.qp, std::nullopt, std::nullopt, c.op);
                HostTensor got;
                got.dims = stored.dims;
                got.data = run.compute(*kernel, q, k, v, &mask, stored.dims);
                ASSERT_EQ(got.data.size(), stored.data.size()) << what;
                EXPECT_EQ(std::memcmp(got.data.data(), stored.data.data(),
                                      got.data.size() * sizeof(float)),
                          0)
                    << what;
                expectNear(permuted(got, c.op).data,
                           test::attentionReference(q2, k, v, &mask, logical, 0.3f), what);
                EXPECT_EQ(kernel->plan().items, static_cast<int32_t>(b * h)) << what;
            }
        }
    }
    AttentionRun run(1);
    auto kernel = TransposeAttention::create(kernelContextOf(run.instance), 1, 1.0f, std::nullopt,
                                             std::nullopt, std::nullopt, Perm{0, 1, 3, 2});
    const HostTensor q = HostTensor::random({b, h, sq, d}, 59);
    const HostTensor k = HostTensor::random({b, h, d, 20}, 60);
    const HostTensor v = HostTensor::random({b, h, 20, dv}, 61);
    GuardedFloats out(test::attentionCount({b, h, dv, sq}));
    std::fill(out.data(), out.data() + out.size(), -7.0f);
    Tensor y(out.data(), Shape(std::vector<uint32_t>{b, h, dv, sq}), 1,
             kernelContextOf(run.instance));
    kernel->setMask(nullptr);
    EXPECT_THROW(kernel->compute(y, run.view(q), run.view(k), run.view(v)),
                 NodraInternalLogicError);
    EXPECT_TRUE(
        std::all_of(out.data(), out.data() + out.size(), [](float x) { return x == -7.0f; }));
}

// The layer's example: Q, K and V stored as (1,128,8,64), without a mask and with a
// mask row for every query.
TEST(TransposeAttentionKernel, HeadSplitExample) {
    AttentionRun run(4);
    const AttentionPermutation qp = std::vector<int32_t>{0, 2, 1, 3};
    const AttentionPermutation kp = std::vector<int32_t>{0, 2, 3, 1};
    auto kernel = TransposeAttention::create(kernelContextOf(run.instance), 1, 0.125f, qp, kp, qp);
    const HostTensor q = HostTensor::random({1, 128, 8, 64}, 61);
    const HostTensor k = HostTensor::random({1, 128, 8, 64}, 62);
    const HostTensor v = HostTensor::random({1, 128, 8, 64}, 63);
    HostTensor mask = HostTensor::random({1, 1, 1, 128}, 64);
    mask.data[5] = -kInf;
    const HostTensor q2 = permuted(q, *qp), k2 = permuted(k, *kp), v2 = permuted(v, *qp);
    for (const HostTensor* m : std::vector<const HostTensor*>{nullptr, &mask}) {
        expectNear(run.compute(*kernel, q, k, v, m, {1, 8, 128, 64}),
                   test::attentionReference(q2, k2, v2, m, {1, 8, 128, 64}, 0.125f),
                   m ? "mask" : "no mask");
    }
}

// The query, key and value as slices of one stacked projection X (B, S, 3, H, D),
// read in place: each operand's permutation over X starts with the stacked axis and
// its leading index picks the slice, as Gather(Transpose(X, (2, 0, 3, 1, 4)), i)
// would. The bits equal those of the slices copied out (the Gathers' views of the
// Transpose's result) with the key read through (0, 1, 3, 2) but for heads of one
// column; key lengths
// within and past the single-pass limit, head sizes with vector tails, rows far
// apart (the next item's rows requested ahead) and near, one and four threads.
TEST(TransposeAttentionKernel, LeadingSlicesOfAStackedProjection) {
    struct Case {
        uint32_t b, s, h, d;
    };
    const Case cases[] = {{1, 10, 3, 8}, {2, 197, 4, 64}, {1, 300, 2, 20}, {1, 7, 1, 1}};
    using Perm = std::vector<int32_t>;
    const Perm stack{2, 0, 3, 1, 4};
    const AttentionPermutation qp = stack;
    const AttentionPermutation kp = Perm{2, 0, 3, 4, 1};
    uint32_t seed = 90;
    for (uint32_t threads : {1u, 4u}) {
        AttentionRun run(threads);
        auto copied = TransposeAttention::create(kernelContextOf(run.instance), 1, 0.3f,
                                                 std::nullopt, Perm{0, 1, 3, 2}, std::nullopt);
        auto kernel =
            TransposeAttention::create(kernelContextOf(run.instance), 1, 0.3f, qp, kp, qp);
        ASSERT_TRUE(copied && kernel);
        kernel->selectLeading(0u, 1u, 2u);
        for (const Case& c : cases) {
            const std::string what = "B " + std::to_string(c.b) + " S " + std::to_string(c.s) +
                                     " H " + std::to_string(c.h) + " D " + std::to_string(c.d) +
                                     " threads " + std::to_string(threads);
            const HostTensor x = HostTensor::random({c.b, c.s, 3, c.h, c.d}, seed++);
            const HostTensor t = permuted(x, stack);
            const auto slice = [&t](uint32_t i) {
                HostTensor out;
                out.dims.assign(t.dims.begin() + 1, t.dims.end());
                const size_t n = test::attentionCount(out.dims);
                out.data.assign(t.data.begin() + i * n, t.data.begin() + (i + 1) * n);
                return out;
            };
            const HostTensor q = slice(0), k = slice(1), v = slice(2);
            const std::vector<uint32_t> outDims{c.b, c.h, c.s, c.d};
            const std::vector<float> want = run.compute(*copied, q, k, v, nullptr, outDims);
            const std::vector<float> got = run.compute(*kernel, x, x, x, nullptr, outDims);
            ASSERT_EQ(got.size(), want.size()) << what;
            // One column: the sgemm levels take another form for a matrix of one
            // column stored apart than for a dense one (the reference alone then).
            if (c.d > 1) {
                EXPECT_EQ(std::memcmp(got.data(), want.data(), got.size() * sizeof(float)), 0)
                    << what;
            }
            expectNear(
                got,
                test::attentionReference(q, permuted(k, {0, 1, 3, 2}), v, nullptr, outDims, 0.3f),
                what);
        }
    }
    // An index past the stacked axis, and a leading index on an operand of rank 2.
    AttentionRun run(1);
    auto kernel = TransposeAttention::create(kernelContextOf(run.instance), 1, 0.3f, qp, kp, qp);
    const HostTensor x = HostTensor::random({1, 5, 3, 2, 4}, 97);
    kernel->selectLeading(0u, 3u, 2u);
    EXPECT_THROW(run.compute(*kernel, x, x, x, nullptr, {1, 2, 5, 4}), NodraInternalLogicError);
    auto flat = TransposeAttention::create(kernelContextOf(run.instance), 1, 0.3f, std::nullopt,
                                           std::nullopt, std::nullopt);
    flat->selectLeading(0u, std::nullopt, std::nullopt);
    const HostTensor m = HostTensor::random({5, 4}, 98);
    EXPECT_THROW(run.compute(*flat, m, HostTensor::random({4, 5}, 99), m, nullptr, {5, 4}),
                 NodraInternalLogicError);
}

// Calling configure on the transpose kernel changes nothing.
TEST(TransposeAttentionKernel, ConfigureKeepsScaleAndPermutations) {
    AttentionRun run(1);
    const AttentionPermutation kp = std::vector<int32_t>{1, 0};
    auto kernel = TransposeAttention::create(kernelContextOf(run.instance), 1, 2.0f, std::nullopt,
                                             kp, std::nullopt);
    kernel->configure(kernelContextOf(run.instance), 1, 5.0f);
    const HostTensor q = HostTensor::random({3, 4}, 71);
    const HostTensor k = HostTensor::random({5, 4}, 72);
    const HostTensor v = HostTensor::random({5, 2}, 73);
    expectNear(run.compute(*kernel, q, k, v, nullptr, {3, 2}),
               test::attentionReference(q, permuted(k, {1, 0}), v, nullptr, {3, 2}, 2.0f),
               "configure");
}

// Block sizes and job counts of the plan.
TEST(AttentionKernelPlan, BlocksAndJobs) {
    struct Case {
        uint32_t items, sq, sk, threads;
        uint64_t qb, kb, queryBlocks, keyBlocks;
        int32_t jobs;
    };
    // qb: at most the rows of 12288 / P floats (P the power of two not below the key
    // block; 32768 where the products run on the sgemm, every level but AVX-512's, on
    // one thread or while those blocks give at least four units per thread) rounded
    // down to a multiple of 6, the fewest such blocks of about equal rows (a multiple
    // of 6), at most Sq. Jobs: (item, query block) units, two jobs per thread, one per
    // unit when there are fewer than four units per thread.
    const bool ownProducts = test::firstAdmittedLevel(Attention::kernelTable()) == IsaLevel::AVX512;
    const Case cases[] = {
        {1, 64, 1, 4, 64, 1, 1, 1, 1},     // one item: one job on the calling thread
        {3, 64, 2, 4, 64, 2, 1, 1, 3},     // 3 units on 4 threads: 3 jobs
        {16, 64, 3, 4, 64, 3, 1, 1, 8},    // two jobs per thread
        {16, 64, 17, 1, 64, 17, 1, 1, 1},  // a single-threaded pool: one job
        // Sq 5000, Sk 64: 27 blocks, the last of 164; on the sgemm 10 blocks of up to
        // 510 rows (9 x 504 + 464), 20 units for 2 threads.
        {2, 5000, 64, 2, ownProducts ? 186u : 504u, 64, ownProducts ? 27u : 10u, 1, 4},
        {2, 200, 128, 2, 72, 128, 3, 1, 6},  // P = 128: up to 96 rows, 72 + 72 + 56
        {2, 64, 129, 2, 36, 129, 2, 1, 4},   // P = 256: up to 48 rows, 36 + 28
        {2, 5, 257, 2, 5, 256, 1, 2, 2},     // 257 keys: two key blocks
        {2, 64, 600, 2, 36, 256, 2, 3, 4},
        {12, 128, 128, 8, 66, 128, 2, 1, 24},  // 12 heads of 128 queries on 8 threads
        // One thread: P = 256, up to 126 rows on the sgemm, 102 + 95 (else 48: 4 x 42 + 29).
        {12, 197, 197, 1, ownProducts ? 42u : 102u, 197, ownProducts ? 5u : 2u, 1, 1},
        // The same heads on four and six threads: 24 units of 102 + 95 rows on the
        // sgemm, four a thread; on seven and eight threads fewer, so blocks of 48 rows.
        {12, 197, 197, 4, ownProducts ? 42u : 102u, 197, ownProducts ? 5u : 2u, 1, 8},
        {12, 197, 197, 6, ownProducts ? 42u : 102u, 197, ownProducts ? 5u : 2u, 1, 12},
        {12, 197, 197, 7, 42, 197, 5, 1, 14},
        {12, 197, 197, 8, 42, 197, 5, 1, 16},
        // One thread, Sq 5000, Sk 64: up to 510 rows on the sgemm, 9 x 504 + 464.
        {2, 5000, 64, 1, ownProducts ? 186u : 504u, 64, ownProducts ? 27u : 10u, 1, 1},
    };
    for (const Case& c : cases) {
        AttentionRun run(c.threads);
        auto kernel = Attention::create(kernelContextOf(run.instance), 1, 1.0f);
        const HostTensor q = HostTensor::random({c.items, c.sq, 2}, 81);
        const HostTensor k = HostTensor::random({c.items, 2, c.sk}, 82);
        const HostTensor v = HostTensor::random({c.items, c.sk, 2}, 83);
        run.compute(*kernel, q, k, v, nullptr, {c.items, c.sq, 2});
        const AttentionPlan plan = kernel->plan();
        EXPECT_EQ(plan.queryBlock, c.qb) << c.sk;
        EXPECT_EQ(plan.keyBlock, c.kb) << c.sk;
        EXPECT_EQ(plan.queryBlockCount, c.queryBlocks) << c.sk;
        EXPECT_EQ(plan.keyBlockCount, c.keyBlocks) << c.sk;
        EXPECT_EQ(plan.jobs, c.jobs) << c.items << " items";
    }
}

TEST(AttentionKernelRefusal, TypesShapesAndPermutations) {
    AttentionRun run(1);
    EXPECT_FALSE(Attention::create(kernelContextOf(run.instance), 10, 1.0f));
    EXPECT_FALSE(TransposeAttention::create(kernelContextOf(run.instance), 6, 1.0f, std::nullopt,
                                            std::nullopt, std::nullopt));
    EXPECT_EQ(Attention::create(kernelContextOf(run.instance), 1, 1.0f)->getDatatype(), 1);
    using Perm = std::vector<int32_t>;
    struct Case {
        const char* name;
        std::vector<uint32_t> q, k, v, mask, out;
        AttentionPermutation kp;
    };
    const Case cases[] = {
        {"key depth", {2, 3, 4}, {2, 5, 6}, {2, 6, 4}, {}, {2, 3, 4}, std::nullopt},
        {"key length", {2, 3, 4}, {2, 4, 7}, {2, 6, 4}, {}, {2, 3, 4}, std::nullopt},
        {"output depth", {2, 3, 4}, {2, 4, 6}, {2, 6, 5}, {}, {2, 3, 4}, std::nullopt},
        {"batch", {2, 3, 4}, {3, 4, 6}, {2, 6, 4}, {}, {2, 3, 4}, std::nullopt},
        {"mask keys", {2, 3, 4}, {2, 4, 6}, {2, 6, 4}, {3, 5}, {2, 3, 4}, std::nullopt},
        {"mask rows", {2, 3, 4}, {2, 4, 6}, {2, 6, 4}, {2, 6}, {2, 3, 4}, std::nullopt},
        {"rank-1 query", {4}, {4, 6}, {6, 4}, {}, {1, 4}, std::nullopt},
        {"not a permutation", {2, 3, 4}, {2, 6, 4}, {2, 6, 4}, {}, {2, 3, 4}, Perm{0, 2, 2}},
        {"last axis moved", {2, 3, 4}, {4, 2, 6}, {2, 6, 4}, {}, {2, 3, 4}, Perm{2, 0, 1}},
    };
    for (const Case& c : cases) {
        auto kernel = TransposeAttention::create(kernelContextOf(run.instance), 1, 1.0f,
                                                 std::nullopt, c.kp, std::nullopt);
        const HostTensor q = HostTensor::random(c.q, 1), k = HostTensor::random(c.k, 2),
                         v = HostTensor::random(c.v, 3);
        const HostTensor mask = HostTensor::random(c.mask.empty() ? c.q : c.mask, 4);
        GuardedFloats out(test::attentionCount(c.out));
        std::fill(out.data(), out.data() + out.size(), -7.0f);
        Tensor y(out.data(), Shape(c.out), 1, kernelContextOf(run.instance));
        const ConstTensor m = run.view(mask);
        kernel->setMask(c.mask.empty() ? nullptr : &m);
        EXPECT_THROW(kernel->compute(y, run.view(q), run.view(k), run.view(v)),
                     NodraInternalLogicError)
            << c.name;
        EXPECT_TRUE(std::all_of(out.data(), out.data() + out.size(), [](float x) {
            return x == -7.0f;
        })) << c.name;
    }
}

}  // namespace
}  // namespace attention_kernel_test
}  // namespace nodra::core::simd
