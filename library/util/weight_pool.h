// A pool for the packed weights a layer keeps for as long as it lives: the blocks lie
// side by side in large regions on transparent huge pages (madvise). A layer whose
// weights come cold from memory then misses on fewer TLB entries, and the hardware
// prefetchers, which stop at every 4 KiB page, run on through its weights. Freed
// blocks leave ranges that later blocks reuse (first fit, the lowest address); the
// whole huge pages of a free range are given back at once, so the pool's resident
// memory stays within its blocks plus the parts of huge pages at their edges.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "util/free_ranges.h"

namespace nodra::util {

class WeightPool {
public:
    struct Stats {
        size_t inUseBytes = 0;  // the blocks handed out, rounded to their alignment
        size_t regions = 0;     // regions reserved now
    };

    static constexpr size_t kHugePage = size_t{2} << 20;
    static constexpr size_t kAlignment = 64;

    // Regions are reserved (address space without memory) `regionBytes` at a time
    // (a multiple of the huge page), or the size of a larger block. The default costs
    // address space only and keeps a model's packs in few regions for the first-fit
    // walk (not tuned).
    explicit WeightPool(size_t regionBytes = size_t{64} << 20);
    WeightPool(const WeightPool&) = delete;
    WeightPool& operator=(const WeightPool&) = delete;
    // Unmaps the regions. Every block handed out must be gone by then.
    ~WeightPool();

    // `size` usable bytes (uninitialised; 0 counts as 1) on a 64-byte boundary,
    // given back to the pool by the last owner from any thread. Throws
    // std::bad_alloc when no region can be reserved.
    std::shared_ptr<void> allocate(size_t size);
    Stats stats() const;

private:
    struct Region {
        unsigned char* base = nullptr;
        FreeRanges ranges;  // in bytes
        size_t blocks = 0;
    };
    struct GiveBack {
        WeightPool* pool;
        unsigned char* address;
        size_t bytes;
        void operator()(void*) const noexcept { pool->giveBack(address, bytes); }
    };

    void giveBack(unsigned char* address, size_t bytes) noexcept;
    // Gives the whole huge pages within [from, to) of the region back to the system.
    static void release(const Region& region, size_t from, size_t to) noexcept;

    const size_t regionBytes_;
    mutable std::mutex mutex_;
    std::vector<Region> regions_;
    size_t inUse_ = 0;
};

// The process's pool for layers' kept packed weights (never destroyed: blocks may
// outlive static destruction).
WeightPool& processWeightPool();

}  // namespace nodra::util
