// Element ranges on the owner's pool: ranges tile [0, n) once, and a loop that
// states its work per unit splits only into tasks of the minimum element count.
#include "core/tensor_op/parallel_elements.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "runtime/nodra_instance.h"
#include "util/thread_pool.h"

namespace nodra::core::tensor_op {
namespace parallel_elements_test {
namespace {

struct Range {
    uint64_t first, last;
    std::thread::id thread;
};

// The ranges `loop` hands its body (loop(body) runs a parallel loop over it), in order.
template <typename Loop>
std::vector<Range> recorded(const Loop& loop) {
    std::mutex m;
    std::vector<Range> seen;
    loop([&](uint64_t first, uint64_t last) {
        std::lock_guard<std::mutex> lock(m);
        seen.push_back({first, last, std::this_thread::get_id()});
    });
    std::sort(seen.begin(), seen.end(),
              [](const Range& a, const Range& b) { return a.first < b.first; });
    return seen;
}

std::vector<Range> ranges(const std::shared_ptr<NodraInstance>& instance, uint64_t n,
                          uint64_t grain, uint64_t unitWork) {
    return recorded([&](const auto& body) {
        parallelForElements(KernelContext(instance), n, grain, body, unitWork);
    });
}

// The ranges tile [0, n) in `count` pieces, the whole range on the caller when
// count is 1; with `even` their lengths differ by at most one.
void expectTiling(const std::vector<Range>& seen, uint64_t n, size_t count, bool even) {
    ASSERT_EQ(seen.size(), count);
    if (count == 1) {
        EXPECT_EQ(seen[0].thread, std::this_thread::get_id());
    }
    uint64_t next = 0;
    for (const Range& r : seen) {
        EXPECT_EQ(r.first, next);
        EXPECT_GT(r.last, r.first);
        if (even) {
            EXPECT_GE(r.last - r.first, n / count);
            EXPECT_LE(r.last - r.first, n / count + 1);
        }
        next = r.last;
    }
    EXPECT_EQ(next, n);
}

TEST(ParallelElements, WorkPerUnitDecidesTheTaskCount) {
    constexpr uint64_t kMin = util::kMinTaskElements;
    struct Case {
        const char* name;
        uint64_t n, grain, unitWork;
        uint32_t threads;
        size_t expectRanges;  // 1: the whole range on the caller
    };
    const Case cases[] = {
        {"below two tasks of elements", 2 * kMin - 1, 64, 1, 4, 1},
        {"two tasks of elements", 2 * kMin, 64, 1, 4, 2},
        {"rows weigh their length", 100, 1, kMin / 10, 8, 8},
        {"few long rows", 3, 1, 4 * kMin, 8, 3},
        {"short rows stay together", 1000, 1, 16, 8, 1},
        {"capped by the threads", 1000 * kMin, 64, 1, 3, 3},
        {"grain only", 1000, 1, 0, 4, 4},
        {"one thread", 1000 * kMin, 1, 1, 1, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto instance = std::make_shared<NodraInstance>(c.threads);
        expectTiling(ranges(instance, c.n, c.grain, c.unitWork), c.n, c.expectRanges, false);
    }
}

// One run per thread, at least minPerTask elements each, near-equal and in order;
// fewer than two runs' worth stays on the caller.
TEST(ParallelElements, ByThreadSharesTileTheRange) {
    struct Case {
        const char* name;
        uint64_t n, minPerTask;
        uint32_t threads;
        size_t expectRanges;
    };
    const Case cases[] = {
        {"below two runs", 2 * 8192 - 1, 8192, 4, 1},
        {"two runs", 2 * 8192, 8192, 4, 2},
        {"one per thread", 94080, 8192, 4, 4},
        {"uneven lengths", 4 * 8192 + 3, 8192, 4, 4},
        {"more threads than runs", 5 * 100, 100, 8, 5},
        {"one thread", 1 << 20, 1, 1, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto instance = std::make_shared<NodraInstance>(c.threads);
        const std::vector<Range> seen = recorded([&](const auto& body) {
            parallelForElementsByThread(KernelContext(instance), c.n, c.minPerTask, body);
        });
        expectTiling(seen, c.n, c.expectRanges, true);
    }
}

}  // namespace
}  // namespace parallel_elements_test
}  // namespace nodra::core::tensor_op
