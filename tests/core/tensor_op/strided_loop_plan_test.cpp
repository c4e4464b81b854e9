// The broadcast loop plan and its strided walk: the documented examples, and a
// comparison with an index-by-index reference over random broadcast shapes,
// transposed output and input layouts and random ranges.
#include "core/tensor_op/strided_loop_plan.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <numeric>
#include <random>
#include <utility>
#include <vector>

namespace strided_loop_plan_test {

using nodra::core::Shape;
namespace top = nodra::core::tensor_op;
using top::StridedLayout;
using top::StridedLoopPlan;

namespace {

// Checks which input offsets a loop plan yields for each output memory position. The tests build a
// plan with buildStridedLoopPlan, from shapes or from explicit layouts, then let walk expand the
// runs reported by walkStridedPlan into one Offsets entry per position. Small cases compare the
// plan's lists and runs with literal numbers. The random test compares the walk with reference,
// which computes the same offsets directly from the strides without any merging of axes, so the
// two share no loop logic.
Shape dimsOf(const std::vector<int32_t>& dims) { return Shape(dims); }

using U64s = std::vector<uint64_t>;

U64s asVector(const std::deque<uint64_t>& q) { return U64s(q.begin(), q.end()); }

// The elements of A and B that one output position reads.
struct Offsets {
    uint64_t a, b;
    bool operator==(const Offsets& o) const { return a == o.a && b == o.b; }
};

// Input offsets for output positions [start, end) as the walk produces them;
// positions must arrive in order without gaps.
std::vector<Offsets> walk(const StridedLoopPlan& plan, uint64_t start, uint64_t end) {
    std::vector<Offsets> result;
    uint64_t expectedPos = start;
    top::walkStridedPlan(plan, start, end,
                         [&](uint64_t pos, uint64_t offA, uint64_t offB, uint64_t n, uint64_t sa,
                             uint64_t sb) {
                             // These checks do not stop the walk. They cover order and gaps
                             // between runs, while a walk that ends too early shows up only in the
                             // result's size, which callers compare.
                             EXPECT_EQ(pos, expectedPos);
                             EXPECT_GT(n, 0u);
                             for (uint64_t j = 0; j < n; ++j) {
                                 // Within a run each input advances by its own fixed step; a step
                                 // of 0 repeats one element, which is how a broadcast axis reads.
                                 result.push_back({offA + j * sa, offB + j * sb});
                             }
                             expectedPos = pos + n;
                         });
    return result;
}

TEST(StridedLoopPlan, DocumentedExamples) {
    struct Case {
        const char* name;
        std::vector<int32_t> out, a, b;
        U64s outCounts, aStrides, bStrides;
    };
    // Groups are listed outermost first. In the first case A steps 3 per row and 1 per column,
    // while B, having no row axis, steps 0 and 1. In the second, 4 * 1 * 5 collapses into one
    // group of 20.
    const Case cases[] = {
        {"B lacks axis 0", {2, 3}, {2, 3}, {3}, {2, 3}, {3, 1}, {0, 1}},
        {"size-1 axis joins", {4, 1, 5}, {4, 1, 5}, {4, 1, 5}, {20}, {1}, {1}},
        {"crossed broadcast", {2, 3}, {2, 1}, {1, 3}, {2, 3}, {1, 0}, {0, 1}},
        {"dense and scalar", {2, 3, 4}, {2, 3, 4}, {}, {24}, {1}, {0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const StridedLoopPlan plan =
            top::buildStridedLoopPlan(true, true, Shape(c.out), Shape(c.a), Shape(c.b));
        EXPECT_EQ(asVector(plan.outCounts), c.outCounts);
        EXPECT_EQ(asVector(plan.aStrides), c.aStrides);
        EXPECT_EQ(asVector(plan.bStrides), c.bStrides);
        // The lists run in parallel, one entry per group.
        EXPECT_EQ(plan.outStrides.size(), plan.groups());
        EXPECT_EQ(plan.aCounts.size(), plan.groups());
        EXPECT_EQ(plan.bCounts.size(), plan.groups());
    }
}

TEST(StridedLoopPlan, UnusedInputReadsItsFirstElement) {
    const StridedLoopPlan plan =
        top::buildStridedLoopPlan(true, false, dimsOf({3, 4}), dimsOf({3, 4}), Shape::makeEmpty());
    for (uint64_t s : plan.bStrides) EXPECT_EQ(s, 0u);
    // Zero strides alone would not do: the starting offset must be 0 as well, also for an input
    // that has no shape.
    for (const Offsets& o : walk(plan, 0, 12)) EXPECT_EQ(o.b, 0u);
}

TEST(StridedLoopPlan, WalkFinishesTheRowThenStopsAtEnd) {
    // Rows of 3 (B broadcast along axis 0): start in the middle of row 1.
    const StridedLoopPlan plan =
        top::buildStridedLoopPlan(true, true, dimsOf({4, 3}), dimsOf({4, 3}), dimsOf({3}));
    std::vector<std::pair<uint64_t, uint64_t>> rows;
    top::walkStridedPlan(plan, 4, 10, [&](uint64_t pos, uint64_t, uint64_t, uint64_t n, uint64_t,
                                          uint64_t) { rows.emplace_back(pos, n); });
    // Position 4 is row 1, column 1, so two elements finish that row. Row 2 gives a full run from
    // 6, and the end at 10 leaves one element of row 3.
    const std::vector<std::pair<uint64_t, uint64_t>> expected = {{4, 2}, {6, 3}, {9, 1}};
    EXPECT_EQ(rows, expected);
    const std::vector<Offsets> offsets = walk(plan, 4, 10);
    // Stops here on a short result, since the lines below index up to element 5.
    ASSERT_EQ(offsets.size(), 6u);
    EXPECT_EQ(offsets[0], (Offsets{4, 1}));
    // Position 9 is row 3, column 0: A is dense and reads 9, B reads its column 0.
    EXPECT_EQ(offsets[5], (Offsets{9, 0}));
}

TEST(StridedLoopPlan, EmptyOutputWritesNothing) {
    for (const std::vector<int32_t>& dims :
         std::vector<std::vector<int32_t>>{{0}, {3, 0}, {0, 4}, {2, 0, 5}}) {
        const Shape out(dims);
        const StridedLoopPlan plan = top::buildStridedLoopPlan(true, true, out, out, dimsOf({1}));
        EXPECT_EQ(top::stridedPlanElementCount(plan), 0u);
        // The requested end lies far past the count of 0, so the walk has to clamp it and make no
        // callback.
        EXPECT_TRUE(walk(plan, 0, 100).empty());
    }
}

TEST(StridedLoopPlan, RankZeroOutputIsOneElement) {
    const StridedLoopPlan plan = top::buildStridedLoopPlan(
        true, true, Shape::makeScalar(), Shape::makeScalar(), Shape::makeScalar());
    // No groups does not mean no elements: the empty product of counts is 1, unlike the zero-sized
    // shapes above.
    EXPECT_EQ(plan.groups(), 0u);
    const std::vector<Offsets> offsets = walk(plan, 0, 5);  // clamped to one element
    ASSERT_EQ(offsets.size(), 1u);
    EXPECT_EQ(offsets[0], (Offsets{0, 0}));
}

// Dense row-major layout of `dims` stored in the axis order `perm` (perm[0]
// outermost in memory); the logical axes keep their order.
StridedLayout permutedLayout(const std::vector<uint32_t>& dims, const std::vector<size_t>& perm) {
    StridedLayout layout;
    layout.dims = dims;
    layout.strides.assign(dims.size(), 0);
    uint64_t stride = 1;
    // Goes from the innermost stored axis outwards. For dims {2, 3} and perm {1, 0}, axis 0 gets
    // stride 1, axis 1 gets stride 2, and the count ends at 6. An empty perm skips the loop and
    // leaves a count of 1.
    for (size_t k = perm.size(); k-- > 0;) {
        layout.strides[perm[k]] = stride;
        stride *= dims[perm[k]];
    }
    layout.elementCount = stride;
    return layout;
}

// Input offsets by output memory position, computed index by index.
std::vector<Offsets> reference(const StridedLayout& out, bool useA, const StridedLayout& a,
                               bool useB, const StridedLayout& b) {
    uint64_t total = 1;
    for (uint32_t d : out.dims) total *= d;
    // No real offset equals ~0, so a position the loop below fails to fill cannot match the walk.
    std::vector<Offsets> ref(total, Offsets{~0ull, ~0ull});
    auto inputOffset = [&out](bool used, const StridedLayout& x,
                              const std::vector<uint32_t>& idx) -> uint64_t {
        if (!used) return 0;
        // Right alignment: axis j of the input pairs with output axis shift + j. The input's rank
        // must not exceed the output's, or this unsigned difference wraps.
        const size_t shift = out.dims.size() - x.dims.size();
        uint64_t off = 0;
        for (size_t j = 0; j < x.dims.size(); ++j) {
            // A size-1 axis stays at its single element whatever the output index is.
            if (x.dims[j] > 1) off += idx[shift + j] * x.strides[j];
        }
        return off;
    };
    Shape::forEachIndex(out.dims, [&](const std::vector<uint32_t>& idx) {
        uint64_t pos = 0;
        // The memory position comes from the output's strides, not from the visiting order; for a
        // transposed output the two differ.
        for (size_t h = 0; h < idx.size(); ++h) pos += idx[h] * out.strides[h];
        ref[pos] = {inputOffset(useA, a, idx), inputOffset(useB, b, idx)};
    });
    return ref;
}

TEST(StridedLoopPlan, WalkMatchesIndexByIndexReference) {
    // The fixed seed repeats the same cases on each run, so a reported iteration can be
    // reproduced.
    std::mt19937 rng(12345);
    auto uniform = [&rng](int lo, int hi) {
        return std::uniform_int_distribution<int>(lo, hi)(rng);
    };
    for (int iteration = 0; iteration < 3000; ++iteration) {
        const size_t rank = static_cast<size_t>(uniform(1, 5));
        std::vector<uint32_t> dims(rank);
        for (uint32_t& d : dims) d = static_cast<uint32_t>(uniform(1, 4));

        // Inputs: right-aligned, possibly shorter, each axis the output's size or 1;
        // sometimes stored transposed as well.
        auto makeInput = [&]() {
            const size_t r = static_cast<size_t>(uniform(0, static_cast<int>(rank)));
            std::vector<uint32_t> in(r);
            for (size_t j = 0; j < r; ++j) {
                // Each axis is broadcast with a chance of one in three, otherwise it takes the
                // size of the output axis it aligns with.
                in[j] = uniform(0, 2) == 0 ? 1 : dims[rank - r + j];
            }
            std::vector<size_t> identity(r);
            std::iota(identity.begin(), identity.end(), size_t{0});
            if (uniform(0, 3) == 0) std::shuffle(identity.begin(), identity.end(), rng);
            return permutedLayout(in, identity);
        };
        const bool useA = uniform(0, 5) != 0;
        const bool useB = uniform(0, 3) != 0;
        // An unused input gets a default layout, which neither side should need to look at.
        const StridedLayout a = useA ? makeInput() : StridedLayout{};
        const StridedLayout b = useB ? makeInput() : StridedLayout{};

        std::vector<size_t> perm(rank);
        std::iota(perm.begin(), perm.end(), size_t{0});
        if (uniform(0, 1) == 1) std::shuffle(perm.begin(), perm.end(), rng);
        const StridedLayout out = permutedLayout(dims, perm);

        const StridedLoopPlan plan = top::buildStridedLoopPlan(useA, useB, out, a, b);
        const std::vector<Offsets> ref = reference(out, useA, a, useB, b);
        const uint64_t total = ref.size();
        ASSERT_EQ(top::stridedPlanElementCount(plan), total);

        // Both bounds may be 0 or total, so empty ranges and ranges up to the last element occur.
        // At most 4^5 = 1024 elements exist, so the casts to int cannot overflow.
        uint64_t start = static_cast<uint64_t>(uniform(0, static_cast<int>(total)));
        uint64_t end = static_cast<uint64_t>(uniform(0, static_cast<int>(total)));
        if (start > end) std::swap(start, end);
        // One iteration in four covers the whole output, which random bounds would seldom do.
        if (iteration % 4 == 0) {
            start = 0;
            end = total;
        }
        const std::vector<Offsets> got = walk(plan, start, end);
        // Must pass before the loop, which indexes got up to end - start - 1.
        ASSERT_EQ(got.size(), end - start);
        for (uint64_t p = start; p < end; ++p) {
            ASSERT_EQ(got[p - start], ref[p])
                << "iteration " << iteration << " position " << p << " rank " << rank;
        }
    }
}

}  // namespace
}  // namespace strided_loop_plan_test
