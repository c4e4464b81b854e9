// The 128-bit tail load reads exactly the floats it is asked for: the source
// ends right before a protected page, so any read past it faults.
#include "core/simd/load_partial.h"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>

namespace load_partial_test {
namespace {

// Maps two adjacent pages and makes the second inaccessible, so data placed at the end of the
// first has no readable byte after it.
class GuardedPage {
public:
    GuardedPage() {
        page_ = static_cast<size_t>(sysconf(_SC_PAGESIZE));
        void* p = mmap(nullptr, 2 * page_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS,
                       -1, 0);
        // On failure base_ stays null, which ok() reports; tail() may be used only after that
        // check.
        if (p == MAP_FAILED) return;
        base_ = static_cast<unsigned char*>(p);
        // Without the protection an overlong read would go unnoticed, so a failure here gives up
        // the mapping and counts as no guard at all.
        if (mprotect(base_ + page_, page_, PROT_NONE) != 0) {
            munmap(base_, 2 * page_);
            base_ = nullptr;
        }
    }
    ~GuardedPage() {
        if (base_ != nullptr) munmap(base_, 2 * page_);
    }
    bool ok() const { return base_ != nullptr; }
    // The last `count` floats before the protected page.
    float* tail(size_t count) { return reinterpret_cast<float*>(base_ + page_) - count; }

private:
    size_t page_ = 0;
    unsigned char* base_ = nullptr;
};

TEST(LoadPartialFloat4, ReadsExactlyTheRequestedFloats) {
    GuardedPage guard;
    ASSERT_TRUE(guard.ok());
    const float fill = -7.5f;
    // Counts outside 0 to 4 are included to check the clamping. For -1 and 0 the source is the
    // protected page's first address, so even a single read faults; for 5 only four floats are
    // readable.
    for (int32_t n = -1; n <= 5; ++n) {
        SCOPED_TRACE(n);
        const int32_t readable = std::clamp(n, 0, 4);
        float* src = guard.tail(static_cast<size_t>(readable));
        for (int32_t i = 0; i < readable; ++i) src[i] = 10.0f + static_cast<float>(i);
        float lanes[4];
        _mm_storeu_ps(lanes, nodra::core::simd::loadPartialFloat4(src, n, fill));
        for (int32_t i = 0; i < 4; ++i) {
            // With n = 2 the lanes are 10, 11, -7.5, -7.5.
            EXPECT_EQ(lanes[i], i < readable ? 10.0f + static_cast<float>(i) : fill) << i;
        }
    }
}

TEST(LoadPartialFloat4, UnalignedSourceAndLargeCounts) {
    alignas(16) float data[9] = {1, 2, 3, 4, 5, 6, 7, 8, 9};
    float lanes[4];
    // The source lies 4 bytes past a 16-byte boundary, so an aligned load would fault. The count
    // of 1000 is cut to four lanes, 2 to 5.
    _mm_storeu_ps(lanes, nodra::core::simd::loadPartialFloat4(data + 1, 1000, 0.0f));
    EXPECT_EQ(lanes[0], 2.0f);
    EXPECT_EQ(lanes[3], 5.0f);
    // The 7 after the third float is readable memory, yet the last lane must hold the fill value.
    _mm_storeu_ps(lanes, nodra::core::simd::loadPartialFloat4(data + 3, 3, 0.0f));
    EXPECT_EQ(lanes[0], 4.0f);
    EXPECT_EQ(lanes[1], 5.0f);
    EXPECT_EQ(lanes[2], 6.0f);
    EXPECT_EQ(lanes[3], 0.0f);
    // The most negative count also means no floats, which a load that negated it would get wrong
    // through overflow.
    _mm_storeu_ps(lanes, nodra::core::simd::loadPartialFloat4(data, INT32_MIN, 1.5f));
    for (float lane : lanes) EXPECT_EQ(lane, 1.5f);
}

}  // namespace
}  // namespace load_partial_test
