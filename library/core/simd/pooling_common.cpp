#include "core/simd/pooling_common.h"

#include <algorithm>

namespace nodra::core::simd {

int64_t poolingAxisCount(int64_t start, int64_t kernel, int64_t inputLength, int64_t padAfter,
                         bool countIncludePad) {
    if (kernel < 1) {
        return 0;
    }
    if (countIncludePad) {
        return std::max<int64_t>(0, std::min(inputLength + padAfter - start, kernel));
    }
    const int64_t first = std::max<int64_t>(start, 0);
    const int64_t last = std::min(start + kernel, inputLength);
    return std::max<int64_t>(0, last - first);
}

float poolingAverageFactor(uint64_t count) {
    return count == 0 ? 0.0f : 1.0f / static_cast<float>(count);
}

namespace {

template <typename Entry>
void fillValidity(Entry* table, int64_t entries, int64_t padBefore, int64_t inputLength,
                  Entry valid) {
    for (int64_t i = 0; i < entries; ++i) {
        const int64_t position = i - padBefore;
        table[i] = position >= 0 && position < inputLength ? valid : Entry(0);
    }
}

}  // namespace

void fillColumnValidity(int32_t* table, int64_t entries, int64_t padBefore,
                        int64_t inputLength, int32_t valid) {
    fillValidity(table, entries, padBefore, inputLength, valid);
}

void fillColumnValidity(uint8_t* table, int64_t entries, int64_t padBefore,
                        int64_t inputLength, uint8_t valid) {
    fillValidity(table, entries, padBefore, inputLength, valid);
}

}  // namespace nodra::core::simd
