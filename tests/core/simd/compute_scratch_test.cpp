// The scratch of one compute: aligned areas carved from the computing thread's
// block, the block shared by the leases that follow one another, and a block of its
// own for a lease asked while another of the thread is open, or on another thread.
// nodra:any-level ComputeScratch
#include "core/simd/compute_scratch.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <initializer_list>
#include <thread>

namespace compute_scratch_test {
namespace {

using nodra::core::simd::ComputeScratch;

uintptr_t address(const float* p) { return reinterpret_cast<uintptr_t>(p); }

// Every area aligned, in order and apart by its rounded size; [begin, end) bounds.
void expectAreas(const ComputeScratch& s, std::initializer_list<uint64_t> floats, uintptr_t* begin,
                 uintptr_t* end) {
    const float* previous = nullptr;
    uint64_t previousFloats = 0;
    size_t i = 0;
    *begin = UINTPTR_MAX;
    *end = 0;
    for (uint64_t count : floats) {
        const float* p = s.area(i++);
        if (count == 0) {
            EXPECT_EQ(p, nullptr);
            continue;
        }
        ASSERT_NE(p, nullptr);
        EXPECT_EQ(address(p) % 64, 0u);
        if (previous) EXPECT_GE(address(p), address(previous) + previousFloats * sizeof(float));
        previous = p;
        previousFloats = count;
        *begin = std::min(*begin, address(p));
        *end = std::max(*end, address(p) + count * sizeof(float));
    }
}

bool overlap(uintptr_t b1, uintptr_t e1, uintptr_t b2, uintptr_t e2) { return b1 < e2 && b2 < e1; }

TEST(ComputeScratch, AreasSharedBlockAndOwnBlocks) {
    uintptr_t b1 = 0, e1 = 0;
    const float* first = nullptr;
    {
        const ComputeScratch outer({100, 0, 17});
        expectAreas(outer, {100, 0, 17}, &b1, &e1);
        first = outer.area(0);
        for (int i = 0; i < 100; ++i) outer.area(0)[i] = 1.0f;
        {
            // A compute inside another's: a block of its own, apart from the outer areas.
            uintptr_t b2 = 0, e2 = 0;
            const ComputeScratch inner({300});
            expectAreas(inner, {300}, &b2, &e2);
            EXPECT_FALSE(overlap(b1, e1, b2, e2));
            for (int i = 0; i < 300; ++i) inner.area(0)[i] = 2.0f;
        }
        // Another thread's lease, while this one is open, is apart too.
        uintptr_t b3 = 0, e3 = 0;
        std::thread other([&] {
            const ComputeScratch theirs({64, 64});
            expectAreas(theirs, {64, 64}, &b3, &e3);
        });
        other.join();
        EXPECT_FALSE(overlap(b1, e1, b3, e3));
        for (int i = 0; i < 100; ++i) ASSERT_EQ(outer.area(0)[i], 1.0f) << i;
    }
    // The next compute of the thread takes the same block when it fits.
    {
        uintptr_t b = 0, e = 0;
        const ComputeScratch next({50, 50});
        expectAreas(next, {50, 50}, &b, &e);
        EXPECT_EQ(next.area(0), first);
    }
    // A larger one gets a larger block, the thread's from then on.
    const float* grown = nullptr;
    {
        uintptr_t b = 0, e = 0;
        const ComputeScratch larger({1 << 16});
        expectAreas(larger, {1 << 16}, &b, &e);
        grown = larger.area(0);
        larger.area(0)[(1 << 16) - 1] = 3.0f;
    }
    const ComputeScratch again({1 << 15, 1 << 15});
    EXPECT_EQ(again.area(0), grown);
    const ComputeScratch none({0});
    EXPECT_EQ(none.area(0), nullptr);
}

}  // namespace
}  // namespace compute_scratch_test
