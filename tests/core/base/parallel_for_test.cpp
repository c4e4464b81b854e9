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

struct Calls {
    std::mutex mutex;
    std::vector<std::pair<int32_t, int32_t>> ranges;
    std::vector<std::thread::id> threads;
    void operator()(int32_t first, int32_t last) {
        std::lock_guard<std::mutex> lock(mutex);
        ranges.emplace_back(first, last);
        threads.push_back(std::this_thread::get_id());
    }
    std::vector<std::pair<int32_t, int32_t>> sorted() {
        std::sort(ranges.begin(), ranges.end());
        return ranges;
    }
};

void run(const nodra::core::TensorOwner& owner, int32_t begin, int32_t end, int32_t grain, Calls& calls) {
    nodra::core::parallelForOwner(owner, begin, end, grain,
                          [&calls](int32_t first, int32_t last) { calls(first, last); });
}

TEST(ParallelForOwner, MillionElementsOnEightThreads) {
    auto instance = std::make_shared<NodraInstance>(8);
    Calls calls;
    run(instance, 0, 1000000, 65536, calls);
    const auto ranges = calls.sorted();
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
        EXPECT_EQ(calls.threads[0], std::this_thread::get_id());
    }
}

TEST(ParallelForOwner, CoversTheRangeExactlyOnce) {
    auto instance = std::make_shared<NodraInstance>(3);
    for (int32_t n : {0, 1, 7, 100, 1001}) {
        for (int32_t grain : {1, 3, 64}) {
            SCOPED_TRACE(testing::Message() << n << "/" << grain);
            Calls calls;
            run(instance, 5, 5 + n, grain, calls);
            int32_t next = 5;
            for (const auto& [first, last] : calls.sorted()) {
                EXPECT_EQ(first, next);
                EXPECT_LT(first, last);
                next = last;
            }
            EXPECT_EQ(next, 5 + n);
            EXPECT_LE(calls.ranges.size(), 3u);
        }
    }
}

TEST(ParallelForOwner, WithoutOwnerRunsOnTheCaller) {
    nodra::core::TensorOwner gone;
    {
        auto instance = std::make_shared<NodraInstance>(4);
        gone = instance;
    }
    for (const nodra::core::TensorOwner& owner : {nodra::core::TensorOwner(), gone}) {
        Calls calls;
        run(owner, 0, 300000, 1024, calls);
        ASSERT_EQ(calls.ranges.size(), 1u);
        EXPECT_EQ(calls.ranges[0], std::make_pair(0, 300000));
        EXPECT_EQ(calls.threads[0], std::this_thread::get_id());
        Calls none;
        run(owner, 9, 9, 1024, none);
        EXPECT_TRUE(none.ranges.empty());
    }
}

}  // namespace
}  // namespace parallel_for_test
