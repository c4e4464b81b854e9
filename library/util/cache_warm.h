// Prefetch hints for bookkeeping data a thread is about to read: issued while it
// would otherwise wait, they bring the lines back into its caches without
// blocking on them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace nodra::util {

// Hints every 64-byte line of [data, data + bytes) into the caches.
inline void prefetchBytes(const void* data, size_t bytes) noexcept {
    if (data == nullptr || bytes == 0) return;
    const auto first = reinterpret_cast<uintptr_t>(data) & ~uintptr_t{63};
    const auto end = reinterpret_cast<uintptr_t>(data) + bytes;
    for (uintptr_t line = first; line < end; line += 64) {
        __builtin_prefetch(reinterpret_cast<const void*>(line));
    }
}

// A span of bytes a thread reads soon (nothing when data is null or bytes 0).
struct ByteRange {
    const void* data = nullptr;
    size_t bytes = 0;
};

template <typename T>
void prefetchObject(const T* object) noexcept {
    prefetchBytes(object, sizeof(T));
}

// The vector's element storage (its object is the caller's to hint).
template <typename T>
void prefetchElements(const std::vector<T>& values) noexcept {
    prefetchBytes(values.data(), values.size() * sizeof(T));
}

}  // namespace nodra::util
