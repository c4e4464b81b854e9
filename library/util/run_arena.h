// An arena for large host blocks that a run frees and the next run allocates
// again (blob data given up after its last reader). The heap or a mapping of its
// own gives such a block's pages back to the system when it is freed, and every
// run faults them in anew; the arena keeps freed pages resident for the next block
// placed over them. Blocks are placed best fit in large reserved regions and freed
// neighbours merge. The pages kept never make the arena's resident memory exceed
// the most its blocks ever needed at once (its high water) by more than a half:
// the free pages of the highest addresses are given back first when it would.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "util/free_ranges.h"

namespace nodra::util {

class RunArena {
public:
    struct Stats {
        size_t inUseBytes = 0;     // pages of the blocks handed out
        size_t residentBytes = 0;  // pages that may hold memory: in use and kept
        size_t highWaterBytes = 0;
        size_t faultedBytes = 0;  // pages made resident by placing blocks, ever
    };

    // Regions are reserved (address space without memory) `regionBytes` at a time,
    // or the size of a larger block.
    explicit RunArena(size_t regionBytes = size_t{1} << 30);
    RunArena(const RunArena&) = delete;
    RunArena& operator=(const RunArena&) = delete;
    // Unmaps the regions. Every block handed out must be gone by then.
    ~RunArena();

    // `size` usable bytes (uninitialised; 0 counts as 1) on a page boundary, given
    // back to the arena by the last owner from any thread. Throws std::bad_alloc
    // when no region can be reserved.
    std::shared_ptr<void> allocate(size_t size);
    // While a cold run is open the arena keeps no free page (opening it and freeing
    // a block give the pages back at once), and the high water still grows. A
    // graph's first run packs its weights between its blobs; pages kept would add
    // to that run's peak. Runs of other graphs meanwhile fault their blocks in.
    void beginColdRun();
    void endColdRun();
    Stats stats() const;

private:
    struct Region {
        unsigned char* base = nullptr;
        // In pages. Blocks lie below its top: the pages above it are free (blocks
        // freed at the top lower it), and none from `residentTop` on is resident.
        FreeRanges ranges;
        size_t residentTop = 0;
        std::vector<uint64_t> resident;  // a bit per page
    };
    struct GiveBack {
        RunArena* arena;
        unsigned char* address;
        size_t pages;
        void operator()(void*) const noexcept { arena->giveBack(address, pages); }
    };

    void giveBack(unsigned char* address, size_t pages) noexcept;
    // The most pages kept resident (mutex held).
    size_t residentBudget() const;
    // Gives back up to `pages` resident free pages, the highest first (mutex held).
    void trim(size_t pages) noexcept;
    // Trims resident pages of [first, end) of the region from the end down; returns
    // how many it gave back.
    size_t trimSpan(Region& region, size_t first, size_t end, size_t pages) noexcept;

    mutable std::mutex mutex_;
    std::vector<Region> regions_;
    size_t page_;
    size_t regionPages_;
    size_t inUse_ = 0;  // in pages, as the three below
    size_t resident_ = 0;
    size_t highWater_ = 0;
    size_t faulted_ = 0;
    size_t coldRuns_ = 0;
};

// The process's arena for run buffers (util::allocateRunBuffer). Never destroyed:
// blocks may be released by static objects at exit.
RunArena& processRunArena();

// A cold run of the process's arena for the scope's lifetime.
class ColdRunScope {
public:
    ColdRunScope() { processRunArena().beginColdRun(); }
    ~ColdRunScope() { processRunArena().endColdRun(); }
    ColdRunScope(const ColdRunScope&) = delete;
    ColdRunScope& operator=(const ColdRunScope&) = delete;
};

}  // namespace nodra::util
