// The masked load and the partial store of the 128-bit pooling loops touch only
// the lanes they take: sources and destinations sit against protected pages.
#include "core/simd/pooling_partial.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <vector>

#include "support/fenced_floats.h"

namespace pooling_partial_test {

using nodra::test::FencedFloats;

namespace {

TEST(PoolingPartial, StorePartialFloat8WritesTheFirstLanesOnly) {
    const __m128 low = _mm_setr_ps(1, 2, 3, 4);
    const __m128 high = _mm_setr_ps(5, 6, 7, 8);
    for (int32_t count : {-3, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 100}) {
        SCOPED_TRACE(count);
        const int32_t written = std::clamp(count, 0, 8);
        // Flush against the end: a lane past `written` would fault; canaries before.
        FencedFloats end(static_cast<size_t>(written) + 4, FencedFloats::Flush::End);
        std::fill(end.data(), end.data() + end.size(), -1.0f);
        float* dst = end.data() + 4;
        nodra::core::simd::storePartialFloat8(dst, low, high, count);
        for (int32_t i = -4; i < written; ++i) {
            EXPECT_EQ(dst[i], i < 0 ? -1.0f : static_cast<float>(i + 1)) << i;
        }
    }
}

TEST(PoolingPartial, LoadMaskedFloat4ReadsOnlyTheMaskedLanes) {
    const float fill = -3.5f;
    // Every mask of four lanes; the source is placed so that the lanes not taken lie
    // on protected pages on either side.
    for (int32_t bits = 0; bits < 16; ++bits) {
        SCOPED_TRACE(bits);
        const uint8_t mask[4] = {uint8_t(bits & 1), uint8_t((bits >> 1) & 1),
                                 uint8_t((bits >> 2) & 1), uint8_t((bits >> 3) & 1)};
        int32_t first = 0;
        while (first < 4 && mask[first] == 0) ++first;
        int32_t last = 3;
        while (last >= 0 && mask[last] == 0) --last;
        const size_t taken = first <= last ? static_cast<size_t>(last - first + 1) : 1;
        FencedFloats atEnd(taken, FencedFloats::Flush::End);
        FencedFloats atStart(taken, FencedFloats::Flush::Start);
        for (size_t i = 0; i < taken; ++i) {
            atEnd.data()[i] = atStart.data()[i] = 10.0f + static_cast<float>(first + int32_t(i));
        }
        for (FencedFloats* buffer : {&atEnd, &atStart}) {
            const float* src = buffer->data() - (first <= last ? first : 0);
            float lanes[4];
            _mm_storeu_ps(lanes, nodra::core::simd::loadMaskedFloat4(src, mask, fill));
            for (int32_t j = 0; j < 4; ++j) {
                EXPECT_EQ(lanes[j], mask[j] != 0 ? 10.0f + static_cast<float>(j) : fill) << j;
            }
        }
    }
}

}  // namespace
}  // namespace pooling_partial_test
