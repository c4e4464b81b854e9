// The chunked parallel loop as the tensor operations use it: how a range is cut
// into tasks, and when it runs inline.
#include "core/base/parallel_for.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "runtime/nodra_instance.h"

namespace parallel_for_test {

using nodra::NodraInstance;

namespace {

// Collects the calls of the loop body, which may come from several threads at once, hence the
// mutex. Range and thread id are pushed under one lock, so the same index in both vectors
// describes one call until sorted() is used.
struct Calls {
    std::mutex mutex;
    std::vector<std::pair<int32_t, int32_t>> ranges;
    std::vector<std::thread::id> threads;
    void operator()(int32_t first, int32_t last) {
        std::lock_guard<std::mutex> lock(mutex);
        ranges.emplace_back(first, last);
        threads.push_back(std::this_thread::get_id());
    }
    // Sorts in place and without the lock, so it may run only after the loop has returned. It
    // reorders ranges alone: afterwards threads[i] no longer belongs to ranges[i], which matters
    // only when there is more than one call.
    std::vector<std::pair<int32_t, int32_t>> sorted() {
        std::sort(ranges.begin(), ranges.end());
        return ranges;
    }
};

void run(const nodra::core::TensorOwner& owner, int32_t begin, int32_t end, int32_t grain, Calls& calls) {
    // The lambda takes the recorder by reference because a struct with a mutex can't be copied;
    // calls therefore has to outlive the loop.
    nodra::core::parallelForOwner(owner, begin, end, grain,
                          [&calls](int32_t first, int32_t last) { calls(first, last); });
}

// 1000000 elements at a grain of 65536 make 16 grains, the last one partial. Eight threads get two
// grains each, so task i starts at i * 131072 and the last one holds 1000000 - 7 * 131072 = 82496
// elements.
TEST(ParallelForOwner, MillionElementsOnEightThreads) {
    auto instance = std::make_shared<NodraInstance>(8);
    Calls calls;
    run(instance, 0, 1000000, 65536, calls);
    const auto ranges = calls.sorted();
    // An assertion that stops the test, since back() below needs at least one range.
    ASSERT_EQ(ranges.size(), 8u);
    for (size_t i = 0; i < ranges.size(); ++i) {
        EXPECT_EQ(ranges[i].first, static_cast<int32_t>(i) * 131072);
    }
    EXPECT_EQ(ranges.back().second - ranges.back().first, 82496);
    EXPECT_EQ(ranges.back().second, 1000000);
}

TEST(ParallelForOwner, InlineCases) {
    struct Case {
        const char* name;
        uint32_t threads;
        int32_t begin, end, grain;
    };
    // Two ways to end up with a single call: one thread, however long the range, or a range of no
    // more than one grain, however many threads. The last case starts at 10 to show that begin
    // reaches the body unchanged.
    const Case cases[] = {
        {"one thread", 1, 0, 1000000, 65536},
        {"one chunk", 8, 0, 65536, 65536},
        {"one small chunk", 8, 10, 20, 65536},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto instance = std::make_shared<NodraInstance>(c.threads);
        Calls calls;
        run(instance, c.begin, c.end, c.grain, calls);
        ASSERT_EQ(calls.ranges.size(), 1u);
        EXPECT_EQ(calls.ranges[0], std::make_pair(c.begin, c.end));
        // A single call has to run on the calling thread and not be handed to a worker.
        EXPECT_EQ(calls.threads[0], std::this_thread::get_id());
    }
}

TEST(ParallelForOwner, CoversTheRangeExactlyOnce) {
    auto instance = std::make_shared<NodraInstance>(3);
    for (int32_t n : {0, 1, 7, 100, 1001}) {
        for (int32_t grain : {1, 3, 64}) {
            SCOPED_TRACE(testing::Message() << n << "/" << grain);
            Calls calls;
            // The range starts at 5, so a split that forgot to add begin would fail at the first
            // comparison.
            run(instance, 5, 5 + n, grain, calls);
            int32_t next = 5;
            // Each chunk must start where the one before it ended and must not be empty. For n = 0
            // the body is never called and next stays 5, which is also the expected end.
            for (const auto& [first, last] : calls.sorted()) {
                EXPECT_EQ(first, next);
                EXPECT_LT(first, last);
                next = last;
            }
            EXPECT_EQ(next, 5 + n);
            // With a grain of 1 a range of 1001 could be cut into 1001 tasks; the thread count
            // still limits it to three.
            EXPECT_LE(calls.ranges.size(), 3u);
        }
    }
}

TEST(ParallelForOwner, WithoutOwnerRunsOnTheCaller) {
    nodra::core::TensorOwner gone;
    {
        auto instance = std::make_shared<NodraInstance>(4);
        // The instance dies with this block, which leaves an owner that was set once but has
        // expired.
        gone = instance;
    }
    for (const nodra::core::TensorOwner& owner : {nodra::core::TensorOwner(), gone}) {
        Calls calls;
        // 300000 elements are far more than one grain of 1024, so it is the absent instance and
        // not the size that keeps this to one call.
        run(owner, 0, 300000, 1024, calls);
        ASSERT_EQ(calls.ranges.size(), 1u);
        EXPECT_EQ(calls.ranges[0], std::make_pair(0, 300000));
        EXPECT_EQ(calls.threads[0], std::this_thread::get_id());
        Calls none;
        // An empty range makes no call at all, not even an inline one with first equal to last.
        run(owner, 9, 9, 1024, none);
        EXPECT_TRUE(none.ranges.empty());
    }
}

// The planes of a map go by thread shares on several threads while the map holds at
// most 131072 elements a thread (kByThreadShareMostElements), a share at least 8192
// (kByThreadShareElements: below two shares the caller runs them all); otherwise
// nothing is called and the caller keeps its own split.
TEST(ParallelForPlanesByThread, BoundsDecideTheShares) {
    struct Case {
        const char* name;
        uint32_t threads;
        uint64_t planes, plane;
        bool byShare;
        size_t ranges;
    };
    // The bound is judged on whole planes. 4 * 2674 planes of 49 give shares of 2674 * 49 = 131026
    // elements; one plane more makes the largest share 2675 planes, or 131075, above 131072
    // although the total is still below four times the bound. The lower limit rounds up too: 8192
    // elements need 42 planes of 196, so 41 planes stay on the caller and 84 make two shares.
    const Case cases[] = {
        {"one thread", 1, 672, 196, false, 0},
        {"a squeeze-excite map of 672 x 14 x 14", 4, 672, 196, true, 4},
        {"32 planes of 112 x 112", 4, 32, 12544, true, 4},
        {"the same on two threads: above the bound", 2, 32, 12544, false, 0},
        {"the most planes of 7 x 7 on four threads", 4, 4 * 2674, 49, true, 4},
        {"one plane of 7 x 7 more", 4, 4 * 2674 + 1, 49, false, 0},
        {"below two shares: on the caller", 4, 41, 196, true, 1},
        {"two shares", 4, 42 * 2, 196, true, 2},
        {"a plane above the bound", 4, 3, 131073, false, 0},
        {"no planes", 4, 0, 49, false, 0},
        {"empty planes", 4, 10, 0, false, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto instance = std::make_shared<NodraInstance>(c.threads);
        Calls calls;
        const bool byShare = nodra::core::parallelForPlanesByThread(
            instance, c.planes, c.plane, [&calls](uint64_t first, uint64_t last) {
                calls(static_cast<int32_t>(first), static_cast<int32_t>(last));
            });
        EXPECT_EQ(byShare, c.byShare);
        const auto ranges = calls.sorted();
        ASSERT_EQ(ranges.size(), c.ranges);
        if (c.ranges == 1) {
            EXPECT_EQ(calls.threads[0], std::this_thread::get_id());
        }
        int32_t next = 0;
        for (const auto& [first, last] : ranges) {
            EXPECT_EQ(first, next);
            EXPECT_LT(first, last);
            next = last;
        }
        // When the function declines, nothing was called and next is still 0 although there may be
        // planes left for the caller to run.
        if (c.ranges != 0) {
            EXPECT_EQ(next, static_cast<int32_t>(c.planes));
        }
    }
}

}  // namespace
}  // namespace parallel_for_test
