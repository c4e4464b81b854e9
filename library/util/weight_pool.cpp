// The pool for layers' kept packed weights on huge pages (weight_pool.h).
#include "util/weight_pool.h"

#include <sys/mman.h>

#include <algorithm>
#include <limits>
#include <new>

namespace nodra::util {

// Rounds up to whole huge pages with one as the minimum: 0 gives 2 MiB, 3 MiB gives 4 MiB.
WeightPool::WeightPool(size_t regionBytes)
    : regionBytes_(std::max(kHugePage, (regionBytes + kHugePage - 1) / kHugePage * kHugePage)) {}

WeightPool::~WeightPool() {
    for (const Region& region : regions_) ::munmap(region.base, region.ranges.units());
}

// Rounds inwards, the start up and the end down, so a huge page shared with a neighbouring block
// is kept: [1 MiB, 5 MiB) releases [2 MiB, 4 MiB), and [1 MiB, 3 MiB) releases nothing. The pages
// stay mapped and read as zeros when next touched.
void WeightPool::release(const Region& region, size_t from, size_t to) noexcept {
    const size_t first = (from + kHugePage - 1) / kHugePage * kHugePage;
    const size_t end = to / kHugePage * kHugePage;
    if (end > first) ::madvise(region.base + first, end - first, MADV_DONTNEED);
}

std::shared_ptr<void> WeightPool::allocate(size_t size) {
    // Leaves headroom for rounding this size up and for the extra huge page added below, so those
    // sums cannot wrap around.
    if (size > std::numeric_limits<size_t>::max() - 2 * kHugePage) throw std::bad_alloc();
    // A size of 1 becomes 64 and 65 becomes 128.
    const size_t bytes = (std::max<size_t>(size, 1) + kAlignment - 1) / kAlignment * kAlignment;
    unsigned char* address = nullptr;
    {
        // The lock must end with this scope. If the control block cannot be allocated, the deleter
        // calls giveBack, which takes the same mutex.
        std::lock_guard<std::mutex> lock(mutex_);
        // First fit over the free ranges, then above a region's top, then a new
        // region: the blocks stay packed low, the huge pages above them untouched.
        Region* where = nullptr;
        size_t offset = 0;
        for (Region& region : regions_) {
            auto range = region.ranges.find(bytes, FreeRanges::Fit::First);
            if (range == region.ranges.ranges().end()) continue;
            where = &region;
            offset = region.ranges.take(range, bytes);
            break;
        }
        if (where == nullptr) {
            for (Region& region : regions_) {
                // Only picks the region; takeTop below does the taking, for an old region and a
                // new one alike.
                if (region.ranges.roomAtTop(bytes)) {
                    where = &region;
                    break;
                }
            }
            if (where == nullptr) {
                // A block above the default size sets the region's size: with 64 MiB regions, a 65
                // MiB block gets 66 MiB.
                const size_t regionBytes =
                    std::max(regionBytes_, (bytes + kHugePage - 1) / kHugePage * kHugePage);
                // A huge page more is reserved, then cut to huge page boundaries.
                const size_t reserved = regionBytes + kHugePage;
                void* raw = ::mmap(nullptr, reserved, PROT_READ | PROT_WRITE,
                                   MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
                if (raw == MAP_FAILED) throw std::bad_alloc();
                auto* start = static_cast<unsigned char*>(raw);
                // mmap aligns only to the system's page size. With a start 0.5 MiB past a huge
                // page boundary, head is 1.5 MiB and 0.5 MiB is cut at the tail; with an aligned
                // start the whole spare huge page goes from the tail.
                const size_t head =
                    (kHugePage - reinterpret_cast<uintptr_t>(start) % kHugePage) % kHugePage;
                if (head > 0) ::munmap(start, head);
                if (head < kHugePage) ::munmap(start + head + regionBytes, kHugePage - head);
                Region region;
                region.base = start + head;
                region.ranges = FreeRanges(regionBytes);
                ::madvise(region.base, regionBytes, MADV_HUGEPAGE);
                // Until the vector owns the region, nothing else would unmap it.
                try {
                    regions_.push_back(std::move(region));
                } catch (...) {
                    ::munmap(start + head, regionBytes);
                    throw;
                }
                where = &regions_.back();
            }
            offset = where->ranges.takeTop(bytes);
        }
        ++where->blocks;
        inUse_ += bytes;
        // Computed from the mapping and not from the Region object, so it stays valid when the
        // vector moves its elements.
        address = where->base + offset;
    }
    // When the control block cannot be made, the deleter gives the block back first.
    return std::shared_ptr<void>(address, GiveBack{this, address, bytes});
}

// Called by the deleter of the last owner. The region is searched by address, because erasing and
// growing the vector shift its elements; bytes is the rounded size that allocate counted.
void WeightPool::giveBack(unsigned char* address, size_t bytes) noexcept {
    std::lock_guard<std::mutex> lock(mutex_);
    inUse_ -= bytes;
    for (auto region = regions_.begin(); region != regions_.end(); ++region) {
        if (address < region->base || address >= region->base + region->ranges.units()) continue;
        // An emptied region is unmapped whole, so its free ranges need no update.
        if (--region->blocks == 0) {
            // The region's last block: its memory and address space go back.
            ::munmap(region->base, region->ranges.units());
            regions_.erase(region);
            return;
        }
        const FreeRanges::Freed freed =
            region->ranges.give(static_cast<size_t>(address - region->base), bytes);
        // Works on the range that give reports, not on the block's own bounds.
        release(*region, freed.first, freed.first + freed.count);
        return;
    }
}

WeightPool::Stats WeightPool::stats() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return Stats{inUse_, regions_.size()};
}

WeightPool& processWeightPool() {
    // Initialisation of a local static is thread-safe, so concurrent first callers share one pool.
    // GiveBack keeps a raw pointer to it.
    static WeightPool* pool = new WeightPool();
    return *pool;
}

}  // namespace nodra::util
