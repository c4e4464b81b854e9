// The AVX2 level's write request for a line that stores take next: PREFETCHW where
// the processor reports it (CPUInfo::PRFCHW), a read request elsewhere. Shared by
// the AVX2 and AVX-512 kernel files whose first rounds store into lines other cores
// read last. Include only from *_avx2.cpp and *_avx512.cpp files: it lives in an
// anonymous namespace, so each unit keeps its own flag, read without the shared
// library's indirection.
#pragma once

#include <immintrin.h>

#include "util/cpu_info.h"

namespace nodra::core::simd {
namespace {

// Read once when the library loads: whether PREFETCHW may run. The level's flags
// leave the instruction out, so it is issued as inline assembly behind this flag.
const bool kHasPrefetchWriteAvx2 = util::CPUInfo::getInstance().PRFCHW;

// The line holding p requested with the right to write: a line that other cores
// read last otherwise arrives shared, and the store waits to take it from them.
inline void prefetchForWriteAvx2(const void* p) {
    if (kHasPrefetchWriteAvx2) {
        __asm__ volatile("prefetchw %0" ::"m"(*static_cast<const char*>(p)));
    } else {
        _mm_prefetch(static_cast<const char*>(p), _MM_HINT_T0);
    }
}

}  // namespace
}  // namespace nodra::core::simd
