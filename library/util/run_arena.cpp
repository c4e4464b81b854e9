// The arena for large run buffers (run_arena.h).
#include "util/run_arena.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <iterator>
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
    for (const Region& region : regions_) ::munmap(region.base, region.pages * page_);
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
        std::map<size_t, size_t>::iterator fit;
        for (Region& region : regions_) {
            for (auto it = region.free.begin(); it != region.free.end(); ++it) {
                if (it->second >= pages && (where == nullptr || it->second < fit->second)) {
                    where = &region;
                    fit = it;
                }
            }
        }
        size_t first = 0;
        if (where != nullptr) {
            first = fit->first;
            const size_t rest = fit->second - pages;
            // The range's node moves to the rest: nothing is allocated.
            auto node = where->free.extract(fit);
            if (rest > 0) {
                node.key() = first + pages;
                node.mapped() = rest;
                where->free.insert(std::move(node));
            }
        } else {
            for (Region& region : regions_) {
                if (region.pages - region.top >= pages) {
                    where = &region;
                    break;
                }
            }
            if (where == nullptr) {
                Region region;
                region.pages = std::max(regionPages_, pages);
                region.resident.assign((region.pages + 63) / 64, 0);
                const size_t bytes = region.pages * page_;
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
            first = where->top;
            where->top += pages;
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
        if (address < region.base || address >= region.base + region.pages * page_) continue;
        size_t first = static_cast<size_t>(address - region.base) / page_;
        // A merged neighbour's node records the merged range: nothing is allocated
        // then.
        std::map<size_t, size_t>::node_type node;
        auto next = region.free.lower_bound(first);
        if (next != region.free.end() && next->first == first + pages) {
            pages += next->second;
            auto following = std::next(next);
            node = region.free.extract(next);
            next = following;
        }
        if (next != region.free.begin()) {
            auto previous = std::prev(next);
            if (previous->first + previous->second == first) {
                first = previous->first;
                pages += previous->second;
                node = region.free.extract(previous);
            }
        }
        if (first + pages == region.top) {
            region.top = first;
        } else if (!node.empty()) {
            node.key() = first;
            node.mapped() = pages;
            region.free.insert(std::move(node));
        } else {
            try {
                region.free.emplace(first, pages);
            } catch (...) {
                // Without a node to record it the range stays out of use; its pages
                // still count as resident and are never given back.
            }
        }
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
        if (region->residentTop > region->top) {
            const size_t given = trimSpan(*region, region->top, region->residentTop, pages);
            resident_ -= given;
            pages -= given;
        }
        for (auto range = region->free.rbegin(); range != region->free.rend() && pages > 0;
             ++range) {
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
