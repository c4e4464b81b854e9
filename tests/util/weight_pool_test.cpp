// WeightPool: the kept packed weights' blocks on huge-page regions; placement, reuse
// of freed ranges, the memory given back, and blocks freed from other threads.
#include "util/weight_pool.h"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace weight_pool_test {

using nodra::util::WeightPool;

namespace {

constexpr size_t kHuge = WeightPool::kHugePage;
const size_t kPage = static_cast<size_t>(::sysconf(_SC_PAGESIZE));

// Pages of [address, address + size) the system has resident (mincore takes a page
// boundary: the count is of the pages that range touches).
size_t residentPages(const void* address, size_t size) {
    const uintptr_t first = reinterpret_cast<uintptr_t>(address) / kPage * kPage;
    const uintptr_t end = reinterpret_cast<uintptr_t>(address) + size;
    std::vector<unsigned char> flags((end - first + kPage - 1) / kPage);
    if (::mincore(reinterpret_cast<void*>(first), end - first, flags.data()) != 0) {
        ADD_FAILURE() << "mincore";
        return 0;
    }
    size_t count = 0;
    for (unsigned char f : flags) count += f & 1;
    return count;
}

uintptr_t at(const std::shared_ptr<void>& block) {
    return reinterpret_cast<uintptr_t>(block.get());
}

}  // namespace

TEST(WeightPool, BlocksAreAlignedWritableDisjointAndSideBySide) {
    WeightPool pool(4 * kHuge);
    std::vector<std::pair<std::shared_ptr<void>, size_t>> blocks;
    for (size_t size : {size_t{0}, size_t{1}, size_t{63}, size_t{64}, size_t{65}, kPage + 1,
                        size_t{774400}, kHuge - 1, kHuge, kHuge + 1, 9 * kHuge}) {
        SCOPED_TRACE(std::to_string(size));
        std::shared_ptr<void> block = pool.allocate(size);
        ASSERT_NE(block, nullptr);
        EXPECT_EQ(at(block) % WeightPool::kAlignment, 0u);
        std::memset(block.get(), 0xA5, size);
        blocks.emplace_back(std::move(block), std::max<size_t>(size, 1));
    }
    for (size_t i = 0; i < blocks.size(); ++i) {
        for (size_t j = i + 1; j < blocks.size(); ++j) {
            const uintptr_t a = at(blocks[i].first);
            const uintptr_t b = at(blocks[j].first);
            EXPECT_TRUE(a + blocks[i].second <= b || b + blocks[j].second <= a) << i << " " << j;
        }
    }
    // The first blocks follow each other at their rounded sizes from a huge page on.
    EXPECT_EQ(at(blocks[0].first) % kHuge, 0u);
    EXPECT_EQ(at(blocks[1].first), at(blocks[0].first) + 64);
    EXPECT_EQ(at(blocks[4].first), at(blocks[3].first) + 64);
    EXPECT_EQ(at(blocks[5].first), at(blocks[4].first) + 128);
    // The block larger than a region has one of its own.
    EXPECT_EQ(at(blocks.back().first) % kHuge, 0u);
    EXPECT_GE(pool.stats().regions, 2u);
    blocks.clear();
    EXPECT_EQ(pool.stats().inUseBytes, 0u);
    EXPECT_EQ(pool.stats().regions, 0u);
}

TEST(WeightPool, FreedRangesServeLaterBlocksAndMerge) {
    WeightPool pool(4 * kHuge);
    std::shared_ptr<void> a = pool.allocate(1000);
    std::shared_ptr<void> b = pool.allocate(3000);
    std::shared_ptr<void> c = pool.allocate(500);
    std::shared_ptr<void> keep = pool.allocate(64);
    const uintptr_t first = at(a);
    b.reset();
    // A block that fits the freed range takes its start; a larger one goes above.
    std::shared_ptr<void> small = pool.allocate(2000);
    EXPECT_EQ(at(small), first + 1024);
    std::shared_ptr<void> large = pool.allocate(4000);
    EXPECT_GT(at(large), at(keep));
    // Freed neighbours merge into one range that a block of their sum fits.
    small.reset();
    a.reset();
    c.reset();
    std::shared_ptr<void> merged = pool.allocate(1024 + 3008 + 512);
    EXPECT_EQ(at(merged), first);
}

TEST(WeightPool, WholeFreeHugePagesGoBack) {
    WeightPool pool(8 * kHuge);
    std::shared_ptr<void> low = pool.allocate(64);
    std::shared_ptr<void> middle = pool.allocate(3 * kHuge);
    std::shared_ptr<void> high = pool.allocate(64);
    std::memset(middle.get(), 1, 3 * kHuge);
    auto* start = static_cast<unsigned char*>(middle.get());
    // start is 64 bytes past a page: the block touches one page more than it holds.
    ASSERT_EQ(residentPages(start, 3 * kHuge), 3 * kHuge / kPage + 1);
    middle.reset();
    // Of the hole [64, 3 huge pages + 64) the two whole huge pages inside it go back;
    // the partial ones at its edges hold the neighbours.
    EXPECT_EQ(residentPages(start + kHuge - 64, 2 * kHuge), 0u);
    EXPECT_EQ(pool.stats().inUseBytes, 128u);
    // A block freed at the top lowers it: the next block starts there.
    high.reset();
    std::shared_ptr<void> next = pool.allocate(5 * kHuge);
    EXPECT_EQ(static_cast<unsigned char*>(next.get()), start);
}

TEST(WeightPool, BlocksFromManyThreads) {
    WeightPool pool(4 * kHuge);
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&pool, t] {
            std::mt19937 rng(static_cast<uint32_t>(t));
            std::vector<std::shared_ptr<void>> held;
            for (int i = 0; i < 300; ++i) {
                const size_t size = 1 + rng() % (kHuge / 2);
                std::shared_ptr<void> block = pool.allocate(size);
                std::memset(block.get(), t, size);
                held.push_back(std::move(block));
                if (rng() % 3 == 0) held.erase(held.begin() + rng() % held.size());
            }
        });
    }
    for (std::thread& thread : threads) thread.join();
    EXPECT_EQ(pool.stats().inUseBytes, 0u);
    EXPECT_EQ(pool.stats().regions, 0u);
}

}  // namespace weight_pool_test
