// The arena for large run buffers (run_arena.h).
#include "util/run_arena.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <limits>
#include <new>

namespace nodra::util {

namespace {

bool testBit(const std::vector<uint64_t>& bits, size_t i) { return (bits[i / 64] >> (i % 64)) & 1; }
void setBit(std::vector<uint64_t>& bits, size_t i) { bits[i / 64] |= uint64_t{1} << (i % 64); }
void clearBit(std::vector<uint64_t>& bits, size_t i) { bits[i / 64] &= ~(uint64_t{1} << (i % 64)); }

// Free pages kept beyond the high water, in quarters of it: resident memory traded
// for the faults of blocks placed above a run's holes (run_models resnet50's faults;
// bench/notes/models.md).
constexpr size_t kSlackQuarters = 2;

}  // namespace

size_t RunArena::residentBudget() const {
    if (coldRuns_ > 0) return inUse_;
    return highWater_ + highWater_ / 4 * kSlackQuarters;
}

RunArena::RunArena(size_t regionBytes)
    : page_(static_cast<size_t>(::sysconf(_SC_PAGESIZE))),
      regionPages_(std::max<size_t>(regionBytes / page_, 1)) {}

RunArena::~RunArena() {
    for (const Region& region : regions_) ::munmap(region.base, region.ranges.units() * page_);
}

std::shared_ptr<void> RunArena::allocate(size_t size) {
    if (size > std::numeric_limits<size_t>::max() - page_) throw std::bad_alloc();
    const size_t pages = (std::max<size_t>(size, 1) + page_ - 1) / page_;
    unsigned char* address = nullptr;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Best fit over the free ranges, the lowest address of equal ones; then the
        // first region with room above its top; then a new region.
        Region* where = nullptr;
        FreeRanges::Ranges::const_iterator fit;
        for (Region& region : regions_) {
            auto range = region.ranges.find(pages, FreeRanges::Fit::Best);
            if (range != region.ranges.ranges().end() &&
                (where == nullptr || range->second < fit->second)) {
                where = &region;
                fit = range;
            }
        }
        size_t first = 0;
        if (where != nullptr) {
            first = where->ranges.take(fit, pages);
        } else {
            for (Region& region : regions_) {
                if (region.ranges.roomAtTop(pages)) {
                    where = &region;
                    break;
                }
            }
            if (where == nullptr) {
                const size_t regionPages = std::max(regionPages_, pages);
                Region region;
                region.ranges = FreeRanges(regionPages);
                region.resident.assign((regionPages + 63) / 64, 0);
                const size_t bytes = regionPages * page_;
                void* base = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE,
                                    MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
                if (base == MAP_FAILED) throw std::bad_alloc();
                // Pages of the system's size: the resident count is exact and a
                // page given back is one page.
                ::madvise(base, bytes, MADV_NOHUGEPAGE);
                region.base = static_cast<unsigned char*>(base);
                try {
                    regions_.push_back(std::move(region));
                } catch (...) {
                    ::munmap(base, bytes);
                    throw;
                }
                where = &regions_.back();
            }
            first = where->ranges.takeTop(pages);
        }
        // The writer makes every page of the block resident.
        for (size_t i = first; i < first + pages; ++i) {
            if (!testBit(where->resident, i)) {
                setBit(where->resident, i);
                ++resident_;
                ++faulted_;
            }
        }
        where->residentTop = std::max(where->residentTop, first + pages);
        inUse_ += pages;
        highWater_ = std::max(highWater_, inUse_);
        const size_t budget = residentBudget();
        if (resident_ > budget) trim(resident_ - budget);
        address = where->base + first * page_;
    }
    // When the control block cannot be made, the deleter gives the block back first.
    return std::shared_ptr<void>(address, GiveBack{this, address, pages});
}

void RunArena::giveBack(unsigned char* address, size_t pages) noexcept {
    std::lock_guard<std::mutex> lock(mutex_);
    inUse_ -= pages;
    for (Region& region : regions_) {
        if (address < region.base || address >= region.base + region.ranges.units() * page_)
            continue;
        // A range that cannot be recorded stays out of use; its pages still count
        // as resident and are never given back.
        region.ranges.give(static_cast<size_t>(address - region.base) / page_, pages);
        break;
    }
    const size_t budget = residentBudget();
    if (resident_ > budget) trim(resident_ - budget);
}

size_t RunArena::trimSpan(Region& region, size_t first, size_t end, size_t pages) noexcept {
    size_t found = 0;
    size_t from = end;
    while (from > first && found < pages) {
        --from;
        if (testBit(region.resident, from)) ++found;
    }
    if (found == 0) return 0;
    if (::madvise(region.base + from * page_, (end - from) * page_, MADV_DONTNEED) != 0) return 0;
    for (size_t i = from; i < end; ++i) clearBit(region.resident, i);
    if (end == region.residentTop) {
        while (from > 0 && !testBit(region.resident, from - 1)) --from;
        region.residentTop = from;
    }
    return found;
}

void RunArena::trim(size_t pages) noexcept {
    for (auto region = regions_.rbegin(); region != regions_.rend() && pages > 0; ++region) {
        const size_t top = region->ranges.top();
        if (region->residentTop > top) {
            const size_t given = trimSpan(*region, top, region->residentTop, pages);
            resident_ -= given;
            pages -= given;
        }
        const FreeRanges::Ranges& free = region->ranges.ranges();
        for (auto range = free.rbegin(); range != free.rend() && pages > 0; ++range) {
            const size_t end = std::min(range->first + range->second, region->residentTop);
            if (end <= range->first) continue;
            const size_t given = trimSpan(*region, range->first, end, pages);
            resident_ -= given;
            pages -= given;
        }
    }
}

void RunArena::beginColdRun() {
    std::lock_guard<std::mutex> lock(mutex_);
    ++coldRuns_;
    trim(resident_ - inUse_);
}

void RunArena::endColdRun() {
    std::lock_guard<std::mutex> lock(mutex_);
    --coldRuns_;
}

RunArena::Stats RunArena::stats() const {
    std::lock_guard<std::mutex> lock(mutex_);
    Stats s;
    s.inUseBytes = inUse_ * page_;
    s.residentBytes = resident_ * page_;
    s.highWaterBytes = highWater_ * page_;
    s.faultedBytes = faulted_ * page_;
    return s;
}

RunArena& processRunArena() {
    static RunArena* arena = new RunArena();
    return *arena;
}

}  // namespace nodra::util
