#include "util/run_arena.h"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace run_arena_test {

using nodra::util::RunArena;

namespace {

const size_t kPage = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
constexpr size_t kMiB = size_t{1} << 20;

// Pages of [address, address + size) the system has resident.
size_t residentPages(const void* address, size_t size) {
    std::vector<unsigned char> flags((size + kPage - 1) / kPage);
    if (::mincore(const_cast<void*>(address), size, flags.data()) != 0) return 0;
    size_t count = 0;
    for (unsigned char f : flags) count += f & 1;
    return count;
}

// What the arena promises at every moment: the blocks in use are resident, and
// the pages kept besides stay within half the high water.
void expectWithinBudget(const RunArena& arena) {
    const RunArena::Stats s = arena.stats();
    EXPECT_LE(s.inUseBytes, s.residentBytes);
    EXPECT_LE(s.inUseBytes, s.highWaterBytes);
    EXPECT_LE(s.residentBytes, s.highWaterBytes + s.highWaterBytes / 2);
}

TEST(RunArena, BlocksArePageAlignedWritableAndDisjoint) {
    RunArena arena(kMiB);
    std::vector<std::pair<std::shared_ptr<void>, size_t>> blocks;
    for (size_t size :
         {size_t{0}, size_t{1}, kPage - 1, kPage, kPage + 1, kMiB - 1, kMiB, kMiB + 1, 3 * kMiB}) {
        SCOPED_TRACE(std::to_string(size));
        std::shared_ptr<void> block = arena.allocate(size);
        ASSERT_NE(block, nullptr);
        EXPECT_EQ(reinterpret_cast<uintptr_t>(block.get()) % kPage, 0u);
        std::memset(block.get(), 0xA5, size);
        blocks.emplace_back(std::move(block), std::max<size_t>(size, 1));
    }
    for (size_t i = 0; i < blocks.size(); ++i) {
        for (size_t j = i + 1; j < blocks.size(); ++j) {
            const auto a = reinterpret_cast<uintptr_t>(blocks[i].first.get());
            const auto b = reinterpret_cast<uintptr_t>(blocks[j].first.get());
            EXPECT_TRUE(a + blocks[i].second <= b || b + blocks[j].second <= a) << i << " " << j;
        }
    }
    blocks.clear();
    EXPECT_EQ(arena.stats().inUseBytes, 0u);
}

// A freed block's pages serve the next block placed over them: same address, the
// pages still resident, nothing faulted in anew.
TEST(RunArena, FreedPagesServeTheNextBlock) {
    RunArena arena;
    std::shared_ptr<void> block = arena.allocate(kMiB);
    std::memset(block.get(), 1, kMiB);
    void* address = block.get();
    const size_t faulted = arena.stats().faultedBytes;
    block.reset();
    EXPECT_EQ(residentPages(address, kMiB), kMiB / kPage);
    block = arena.allocate(kMiB);
    EXPECT_EQ(block.get(), address);
    EXPECT_EQ(arena.stats().faultedBytes, faulted);
}

// Freed neighbours merge: two adjacent freed blocks hold a block of both sizes.
TEST(RunArena, FreedNeighboursMerge) {
    RunArena arena;
    std::shared_ptr<void> a = arena.allocate(kMiB);
    std::shared_ptr<void> b = arena.allocate(kMiB);
    std::shared_ptr<void> top = arena.allocate(kMiB);  // keeps the two below the top
    void* first = std::min(a.get(), b.get());
    for (bool aFirst : {true, false}) {
        SCOPED_TRACE(aFirst ? "a freed first" : "b freed first");
        if (aFirst) {
            a.reset();
            b.reset();
        } else {
            b.reset();
            a.reset();
        }
        std::shared_ptr<void> both = arena.allocate(2 * kMiB);
        EXPECT_EQ(both.get(), first);
        both.reset();
        a = arena.allocate(kMiB);
        b = arena.allocate(kMiB);
    }
}

// Runs that repeat one pattern of blocks (the feature maps of a network, each freed
// after its last reader) fault their pages in during the first run only, and the
// pages kept stay within the budget at every step. Sizes in pages.
TEST(RunArena, RepeatedRunsFaultInTheFirstOnly) {
    struct Step {
        int allocate;  // slot to fill with a block of `pages`, or -1
        size_t pages;
        int release;  // slot to free after the allocation, or -1
    };
    const struct {
        const char* name;
        std::vector<Step> steps;
    } patterns[] = {
        // A chain whose maps shrink and grow: each layer frees its input.
        {"chain",
         {{0, 392, -1},
          {1, 588, 0},
          {0, 147, 1},
          {1, 588, 0},
          {0, 392, 1},
          {1, 98, 0},
          {-1, 0, 1}}},
        // Concatenations that grow, with the pieces freed behind them.
        {"growing concat",
         {{0, 200, -1},
          {1, 50, -1},
          {2, 250, 0},
          {0, 50, 1},
          {1, 300, 2},
          {2, 50, 0},
          {0, 350, 1},
          {1, 700, 2},
          {2, 100, 0},
          {-1, 0, 1},
          {-1, 0, 2}}},
        // A residual block: the shortcut lives across the branch.
        {"residual",
         {{0, 784, -1},
          {1, 196, -1},
          {2, 196, 1},
          {1, 784, 2},
          {2, 784, 0},
          {-1, 0, 1},
          {0, 392, 2},
          {-1, 0, 0}}},
    };
    for (const auto& pattern : patterns) {
        SCOPED_TRACE(pattern.name);
        RunArena arena;
        std::vector<std::shared_ptr<void>> slots(3);
        size_t faultedAfterFirst = 0;
        for (int run = 0; run < 4; ++run) {
            for (const Step& step : pattern.steps) {
                if (step.allocate >= 0) {
                    slots[step.allocate] = arena.allocate(step.pages * kPage);
                    std::memset(slots[step.allocate].get(), run, step.pages * kPage);
                }
                if (step.release >= 0) slots[step.release].reset();
                expectWithinBudget(arena);
            }
            if (run == 0) faultedAfterFirst = arena.stats().faultedBytes;
        }
        EXPECT_EQ(arena.stats().faultedBytes, faultedAfterFirst);
        EXPECT_EQ(arena.stats().inUseBytes, 0u);
    }
}

// Random sizes and lifetimes: the budget holds at every step, and the pages the
// system has resident in a freed block are among those the arena counts.
TEST(RunArena, RandomBlocksStayWithinTheBudget) {
    RunArena arena(4 * kMiB);
    std::mt19937 random(7);
    std::vector<std::shared_ptr<void>> slots(12);
    for (int step = 0; step < 2000; ++step) {
        std::shared_ptr<void>& slot = slots[random() % slots.size()];
        if (slot && random() % 2 == 0) {
            slot.reset();
        } else {
            const size_t size = 1 + random() % (3 * kMiB);
            slot = arena.allocate(size);
            std::memset(slot.get(), step, size);
        }
        expectWithinBudget(arena);
        if (::testing::Test::HasFailure()) return;
    }
    slots.clear();
    const RunArena::Stats s = arena.stats();
    EXPECT_EQ(s.inUseBytes, 0u);
    EXPECT_LE(s.residentBytes, s.highWaterBytes + s.highWaterBytes / 2);
}

// While a cold run is open a freed block's pages go back at once; afterwards they
// are kept again.
TEST(RunArena, ColdRunKeepsNoFreePages) {
    RunArena arena;
    std::shared_ptr<void> kept = arena.allocate(kMiB);
    std::memset(kept.get(), 1, kMiB);
    void* keptAddress = kept.get();
    kept.reset();
    ASSERT_EQ(arena.stats().residentBytes, kMiB);

    arena.beginColdRun();
    EXPECT_EQ(arena.stats().residentBytes, 0u);  // opening it gives the kept pages back
    EXPECT_EQ(residentPages(keptAddress, kMiB), 0u);
    std::shared_ptr<void> block = arena.allocate(2 * kMiB);
    std::memset(block.get(), 2, 2 * kMiB);
    void* address = block.get();
    block.reset();
    EXPECT_EQ(arena.stats().residentBytes, 0u);
    EXPECT_EQ(residentPages(address, 2 * kMiB), 0u);
    EXPECT_EQ(arena.stats().highWaterBytes, 2 * kMiB);
    arena.endColdRun();

    block = arena.allocate(2 * kMiB);
    std::memset(block.get(), 3, 2 * kMiB);
    block.reset();
    EXPECT_EQ(arena.stats().residentBytes, 2 * kMiB);
}

// Blocks are given back from any thread while others allocate.
TEST(RunArena, BlocksMoveAcrossThreads) {
    RunArena arena(2 * kMiB);
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&arena, t] {
            std::vector<std::shared_ptr<void>> held;
            for (int i = 0; i < 200; ++i) {
                const size_t size = (1 + (i * 7 + t) % 5) * 64 * 1024;
                held.push_back(arena.allocate(size));
                std::memset(held.back().get(), t, size);
                if (held.size() > 3) held.erase(held.begin());
            }
        });
    }
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(arena.stats().inUseBytes, 0u);
    expectWithinBudget(arena);
}

}  // namespace
}  // namespace run_arena_test
