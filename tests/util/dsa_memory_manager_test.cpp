#include "util/dsa_memory_manager.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "util/exceptions.h"

namespace dsa_memory_manager_test {

using nodra::util::MemoryHandle;
using nodra::util::exceptions::NodraInternalLogicError;
using nodra::util::memory_manager::DSAChunk;
using nodra::util::memory_manager::DSAMemoryManager;

namespace {

constexpr uint64_t kRank = uint64_t{1} << 32;

struct Planned {
    std::shared_ptr<DSAChunk> chunk;
    MemoryHandle<unsigned char> handle;
};

class DsaPlanner : public ::testing::Test {
protected:
    std::shared_ptr<DSAChunk> newChunk() {
        return std::static_pointer_cast<DSAChunk>(planner.createChunk());
    }
    // Offset of a pointer inside the current arena, or -1 when it lies outside.
    int64_t arenaOffset(const unsigned char* p) {
        const unsigned char* base = planner.arenaData();
        if (base == nullptr || p < base || p >= base + planner.getArenaSize()) return -1;
        return p - base;
    }

    // The worked example: A 100, B 200, release A, C 50, release B, D 300, release C,
    // release D. Returns the arena offsets seen for A, B, C, D (-1: not in the arena).
    std::vector<int64_t> runExample() {
        std::vector<int64_t> seen;
        planner.beginRun();
        MemoryHandle<unsigned char> a = A->allocate(100);
        MemoryHandle<unsigned char> b = B->allocate(200);
        seen.push_back(arenaOffset(a.get()));
        seen.push_back(arenaOffset(b.get()));
        std::memset(a.get(), 1, 100);
        std::memset(b.get(), 2, 200);
        a.reset();
        MemoryHandle<unsigned char> c = C->allocate(50);
        seen.push_back(arenaOffset(c.get()));
        std::memset(c.get(), 3, 50);
        b.reset();
        MemoryHandle<unsigned char> d = D->allocate(300);
        seen.push_back(arenaOffset(d.get()));
        std::memset(d.get(), 4, 300);
        c.reset();
        d.reset();
        planner.endRun();
        return seen;
    }

    DSAMemoryManager planner;
    std::shared_ptr<DSAChunk> A = newChunk();
    std::shared_ptr<DSAChunk> B = newChunk();
    std::shared_ptr<DSAChunk> C = newChunk();
    std::shared_ptr<DSAChunk> D = newChunk();
};

TEST_F(DsaPlanner, WorkedExampleRecordsThenPlansThenServesFromArena) {
    // First run: nothing planned, everything recorded with its own block.
    EXPECT_EQ(runExample(), (std::vector<int64_t>{-1, -1, -1, -1}));
    ASSERT_TRUE(A->record() && B->record() && C->record() && D->record());
    EXPECT_EQ(A->record()->allocTime, 0u);
    EXPECT_EQ(A->record()->releaseTime, 1u);
    EXPECT_EQ(B->record()->allocTime, 0u);
    EXPECT_EQ(B->record()->releaseTime, 3u);
    EXPECT_EQ(C->record()->allocTime, 2u);
    EXPECT_EQ(C->record()->releaseTime, 5u);
    EXPECT_EQ(D->record()->allocTime, 4u);
    EXPECT_EQ(D->record()->releaseTime, 5u);
    EXPECT_TRUE(planner.isDirty());

    planner.beginRun();
    EXPECT_EQ(planner.getArenaSize(), 448u);
    ASSERT_TRUE(A->placement() && B->placement() && C->placement() && D->placement());
    EXPECT_EQ(A->placement()->offset, 0u);
    EXPECT_EQ(D->placement()->offset, 0u);
    EXPECT_EQ(B->placement()->offset, 128u);
    EXPECT_EQ(C->placement()->offset, 384u);
    EXPECT_EQ(C->placement()->allocTime, 2 * kRank);
    EXPECT_EQ(C->placement()->releaseTime, 5 * kRank);
    EXPECT_FALSE(A->record());
    planner.endRun();

    // Second run (the plan was made at the beginRun above): served from the arena,
    // nothing recorded, so no new block and no re-plan.
    const unsigned char* arena = planner.arenaData();
    EXPECT_EQ(runExample(), (std::vector<int64_t>{0, 128, 384, 0}));
    EXPECT_FALSE(planner.isDirty());
    EXPECT_FALSE(A->record() || B->record() || C->record() || D->record());
    EXPECT_EQ(runExample(), (std::vector<int64_t>{0, 128, 384, 0}));
    EXPECT_EQ(planner.arenaData(), arena);
}

TEST_F(DsaPlanner, RunInAnotherOrderRecordsAndReplans) {
    runExample();
    runExample();
    ASSERT_FALSE(planner.isDirty());
    const uint64_t firstArena = planner.getArenaSize();

    // D and A alive together: A's planned release lies before D's allocation, so A
    // cannot take the arena once D runs past it.
    auto otherOrder = [this] {
        std::vector<int64_t> seen;
        planner.beginRun();
        auto d = D->allocate(300);
        auto a = A->allocate(100);
        seen.push_back(arenaOffset(d.get()));
        seen.push_back(arenaOffset(a.get()));
        std::memset(d.get(), 4, 300);
        std::memset(a.get(), 1, 100);
        d.reset();
        a.reset();
        planner.endRun();
        return seen;
    };
    std::vector<int64_t> seen = otherOrder();
    EXPECT_EQ(seen[0], 0);   // D still fits its plan
    EXPECT_EQ(seen[1], -1);  // A is recorded
    EXPECT_TRUE(planner.isDirty());
    EXPECT_TRUE(A->record());

    planner.beginRun();  // re-plans with every chunk
    planner.endRun();
    EXPECT_FALSE(planner.isDirty());
    ASSERT_TRUE(A->placement() && D->placement());
    EXPECT_NE(A->placement()->offset, D->placement()->offset);
    EXPECT_GE(planner.getArenaSize(), firstArena);

    // The new plan covers the new order.
    seen = otherOrder();
    EXPECT_NE(seen[0], -1);
    EXPECT_NE(seen[1], -1);
    EXPECT_FALSE(planner.isDirty());
}

TEST_F(DsaPlanner, ChunkAllocatedOutsideRunIsDedicated) {
    auto h = A->allocate(256);
    EXPECT_TRUE(A->isDedicated());
    unsigned char* first = h.get();
    std::memset(first, 7, 256);
    h.reset();  // the block stays with the chunk
    h = A->allocate(128);
    EXPECT_EQ(h.get(), first);
    h.reset();

    runExample();
    planner.beginRun();
    h = A->allocate(256);
    EXPECT_EQ(h.get(), first);  // never planned again
    EXPECT_EQ(arenaOffset(h.get()), -1);
    h.reset();
    h = A->allocate(512);       // grows its own block
    std::memset(h.get(), 1, 512);
    h.reset();
    planner.endRun();
    EXPECT_FALSE(A->placement());
}

TEST_F(DsaPlanner, BlockHeldAcrossReplanStaysValid) {
    runExample();
    planner.beginRun();
    auto held = A->allocate(100);
    ASSERT_EQ(arenaOffset(held.get()), 0);
    std::memset(held.get(), 0x5A, 100);
    planner.endRun();  // still held: the next run plans a fresh arena
    EXPECT_TRUE(planner.isDirty());

    planner.beginRun();
    EXPECT_EQ(arenaOffset(held.get()), -1);  // the old arena, kept alive by the handle
    auto d = D->allocate(300);
    std::memset(d.get(), 0x11, 300);
    for (int i = 0; i < 100; ++i) ASSERT_EQ(held.get()[i], 0x5A);
    d.reset();
    held.reset();
    planner.endRun();
}

TEST_F(DsaPlanner, HandlesOutliveChunkAndPlanner) {
    auto planner2 = std::make_unique<DSAMemoryManager>();
    auto chunk = std::static_pointer_cast<DSAChunk>(planner2->createChunk());
    planner2->beginRun();
    auto recorded = chunk->allocate(64);
    auto other = std::static_pointer_cast<DSAChunk>(planner2->createChunk());
    auto dedicated = other->allocate(32);
    chunk.reset();
    other.reset();
    planner2.reset();
    std::memset(recorded.get(), 1, 64);
    std::memset(dedicated.get(), 2, 32);
    recorded.reset();
    dedicated.reset();
}

TEST_F(DsaPlanner, ChunkServesItselfOnceItsPlannerIsGone) {
    auto planner2 = std::make_unique<DSAMemoryManager>();
    auto chunk = std::static_pointer_cast<DSAChunk>(planner2->createChunk());
    planner2.reset();
    auto h = chunk->allocate(80);
    std::memset(h.get(), 3, 80);
    EXPECT_TRUE(chunk->isDedicated());
}

TEST_F(DsaPlanner, ClockAdvancesOnlyAtPhaseChanges) {
    planner.beginRun();
    auto a = A->allocate(8);
    auto b = B->allocate(8);
    EXPECT_EQ(A->record()->allocTime, B->record()->allocTime);
    a.reset();
    EXPECT_EQ(planner.clock(), 1u);
    b.reset();
    EXPECT_EQ(planner.clock(), 1u);
    EXPECT_EQ(B->record()->releaseTime, 1u);
    auto c = C->allocate(8);
    EXPECT_EQ(C->record()->allocTime, 2u);
    // A null pointer releases nothing.
    planner.releaseChunk(*C, nullptr);
    EXPECT_EQ(planner.clock(), 2u);
    c.reset();
    planner.endRun();
}

TEST_F(DsaPlanner, EmptyRegistryPlansNothing) {
    DSAMemoryManager empty;
    auto chunk = std::static_pointer_cast<DSAChunk>(empty.createChunk());
    empty.beginRun();
    auto h = chunk->allocate(10);
    h.reset();
    empty.endRun();
    chunk.reset();
    empty.beginRun();  // the registry only holds an expired entry: N = 0
    EXPECT_EQ(empty.getArenaSize(), 0u);
    EXPECT_NE(empty.arenaData(), nullptr);  // an arena of 0 bytes was requested
    empty.endRun();

    runExample();
    planner.beginRun();
    planner.endRun();
    ASSERT_EQ(planner.getArenaSize(), 448u);
    const unsigned char* arena = planner.arenaData();
    A.reset();
    B.reset();
    C.reset();
    D.reset();
    auto fresh = newChunk();
    planner.beginRun();
    fresh->allocate(16).reset();  // recorded: the next plan sees it
    planner.endRun();
    fresh.reset();
    planner.beginRun();  // nothing alive to place: the old arena stays, size reads 0
    EXPECT_EQ(planner.getArenaSize(), 0u);
    EXPECT_EQ(planner.arenaData(), arena);
    planner.endRun();
}

TEST_F(DsaPlanner, OverdueChunkIsRecordedAndReplanned) {
    runExample();
    planner.beginRun();
    planner.endRun();
    planner.beginRun();
    // Run past C's planned release before C is allocated.
    auto b = B->allocate(200);
    b.reset();
    auto d = D->allocate(300);
    d.reset();
    EXPECT_GE(planner.clock(), 5 * kRank);
    auto c = C->allocate(50);
    EXPECT_EQ(arenaOffset(c.get()), -1);
    EXPECT_TRUE(C->record());
    c.reset();
    planner.endRun();
    EXPECT_TRUE(planner.isDirty());
}

TEST_F(DsaPlanner, LargerThanPlannedIsRecorded) {
    runExample();
    planner.beginRun();
    planner.endRun();
    planner.beginRun();
    auto a = A->allocate(101);
    EXPECT_EQ(arenaOffset(a.get()), -1);
    std::memset(a.get(), 0, 101);
    a.reset();
    planner.endRun();
    planner.beginRun();
    EXPECT_EQ(A->placement()->size, 101u);
    planner.endRun();
}

TEST_F(DsaPlanner, SecondBeginRunDoesNotPlan) {
    runExample();
    planner.beginRun();
    EXPECT_EQ(planner.getArenaSize(), 448u);
    auto x = newChunk();
    x->allocate(4096).reset();  // recorded, dirty
    planner.beginRun();         // in a run already: only resets clock and live set
    EXPECT_EQ(planner.getArenaSize(), 448u);
    EXPECT_EQ(planner.clock(), 0u);
    EXPECT_TRUE(planner.isDirty());
    planner.endRun();
    planner.beginRun();
    EXPECT_GE(planner.getArenaSize(), 448u + 4096u - 128u);
    planner.endRun();
}

TEST_F(DsaPlanner, UnreleasedChunkBecomesDedicatedAtEndRun) {
    B.reset();  // a registered chunk never allocated would stop the plan
    C.reset();
    D.reset();
    planner.beginRun();
    auto held = A->allocate(100);
    planner.endRun();
    EXPECT_TRUE(A->isDedicated());
    EXPECT_FALSE(A->record());
    unsigned char* p = held.get();
    held.reset();
    planner.beginRun();
    held = A->allocate(100);
    EXPECT_EQ(held.get(), p);
    held.reset();
    planner.endRun();
}

// Released and allocated again within one run: the recorded lifetime spans both uses,
// so a chunk alive in between never shares its bytes.
TEST_F(DsaPlanner, ReallocationInOneRunExtendsTheRecord) {
    C.reset();
    D.reset();
    auto oneRun = [this] {
        planner.beginRun();
        auto a = A->allocate(64);
        std::memset(a.get(), 1, 64);
        a.reset();
        auto b = B->allocate(64);
        std::memset(b.get(), 2, 64);
        a = A->allocate(64);
        std::memset(a.get(), 1, 64);
        EXPECT_EQ(b.get()[0], 2);
        EXPECT_NE(a.get(), b.get());
        b.reset();
        a.reset();
        planner.endRun();
    };
    oneRun();
    EXPECT_EQ(A->record()->allocTime, 0u);
    oneRun();
    ASSERT_TRUE(A->placement() && B->placement());
    EXPECT_NE(A->placement()->offset, B->placement()->offset);
    oneRun();
}

TEST_F(DsaPlanner, Failures) {
    planner.beginRun();
    auto a = A->allocate(8);
    EXPECT_THROW(
        {
            try {
                auto again = A->allocate(8);
            } catch (const NodraInternalLogicError& e) {
                EXPECT_STREQ(e.what(), "Chunk already allocated.");
                EXPECT_EQ(e.status(), -128);
                throw;
            }
        },
        NodraInternalLogicError);
    unsigned char stray = 0;
    try {
        planner.releaseChunk(*B, &stray);
        ADD_FAILURE();
    } catch (const NodraInternalLogicError& e) {
        EXPECT_STREQ(e.what(), "Chunk free failed. Unexpected allocation status.");
    }
    a.reset();
    planner.endRun();

    // B was registered but never allocated: the plan refuses, stays dirty and idle.
    for (int attempt = 0; attempt < 2; ++attempt) {
        try {
            planner.beginRun();
            ADD_FAILURE();
        } catch (const NodraInternalLogicError& e) {
            EXPECT_STREQ(e.what(), "DSA allocation failed. Invalid state.");
        }
        EXPECT_TRUE(planner.isDirty());
        EXPECT_FALSE(planner.isInRun());
    }
    B.reset();
    C.reset();
    D.reset();
    planner.beginRun();
    planner.endRun();
}

}  // namespace
}  // namespace dsa_memory_manager_test
