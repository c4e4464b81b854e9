// The pool for layers' kept packed weights on huge pages (weight_pool.h).
#include "util/weight_pool.h"

#include <sys/mman.h>

#include <algorithm>
#include <iterator>
#include <limits>
#include <new>

namespace nodra::util {

WeightPool::WeightPool(size_t regionBytes)
    : regionBytes_(std::max(kHugePage, (regionBytes + kHugePage - 1) / kHugePage * kHugePage)) {}

WeightPool::~WeightPool() {
    for (const Region& region : regions_) ::munmap(region.base, region.bytes);
}

void WeightPool::release(const Region& region, size_t from, size_t to) noexcept {
    const size_t first = (from + kHugePage - 1) / kHugePage * kHugePage;
    const size_t end = to / kHugePage * kHugePage;
    if (end > first) ::madvise(region.base + first, end - first, MADV_DONTNEED);
}

std::shared_ptr<void> WeightPool::allocate(size_t size) {
    if (size > std::numeric_limits<size_t>::max() - 2 * kHugePage) throw std::bad_alloc();
    const size_t bytes = (std::max<size_t>(size, 1) + kAlignment - 1) / kAlignment * kAlignment;
    unsigned char* address = nullptr;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // First fit over the free ranges, then above a region's top, then a new
        // region: the blocks stay packed low, the huge pages above them untouched.
        Region* where = nullptr;
        size_t offset = 0;
        for (Region& region : regions_) {
            auto it = std::find_if(region.free.begin(), region.free.end(),
                                   [bytes](const auto& range) { return range.second >= bytes; });
            if (it == region.free.end()) continue;
            where = &region;
            offset = it->first;
            const size_t rest = it->second - bytes;
            // The range's node moves to the rest: nothing is allocated.
            auto node = region.free.extract(it);
            if (rest > 0) {
                node.key() = offset + bytes;
                node.mapped() = rest;
                region.free.insert(std::move(node));
            }
            break;
        }
        if (where == nullptr) {
            for (Region& region : regions_) {
                if (region.bytes - region.top >= bytes) {
                    where = &region;
                    break;
                }
            }
            if (where == nullptr) {
                Region region;
                region.bytes =
                    std::max(regionBytes_, (bytes + kHugePage - 1) / kHugePage * kHugePage);
                // A huge page more is reserved, then cut to huge page boundaries.
                const size_t reserved = region.bytes + kHugePage;
                void* raw = ::mmap(nullptr, reserved, PROT_READ | PROT_WRITE,
                                   MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
                if (raw == MAP_FAILED) throw std::bad_alloc();
                auto* start = static_cast<unsigned char*>(raw);
                const size_t head =
                    (kHugePage - reinterpret_cast<uintptr_t>(start) % kHugePage) % kHugePage;
                if (head > 0) ::munmap(start, head);
                if (head < kHugePage) ::munmap(start + head + region.bytes, kHugePage - head);
                region.base = start + head;
                ::madvise(region.base, region.bytes, MADV_HUGEPAGE);
                try {
                    regions_.push_back(region);
                } catch (...) {
                    ::munmap(region.base, region.bytes);
                    throw;
                }
                where = &regions_.back();
            }
            offset = where->top;
            where->top += bytes;
        }
        ++where->blocks;
        inUse_ += bytes;
        address = where->base + offset;
    }
    // When the control block cannot be made, the deleter gives the block back first.
    return std::shared_ptr<void>(address, GiveBack{this, address, bytes});
}

void WeightPool::giveBack(unsigned char* address, size_t bytes) noexcept {
    std::lock_guard<std::mutex> lock(mutex_);
    inUse_ -= bytes;
    for (auto region = regions_.begin(); region != regions_.end(); ++region) {
        if (address < region->base || address >= region->base + region->bytes) continue;
        size_t first = static_cast<size_t>(address - region->base);
        size_t count = bytes;
        if (--region->blocks == 0) {
            // The region's last block: its memory and address space go back.
            ::munmap(region->base, region->bytes);
            regions_.erase(region);
            return;
        }
        // Merged with its free neighbours; a merged neighbour's node records the
        // merged range, so nothing is allocated then.
        std::map<size_t, size_t>::node_type node;
        auto next = region->free.lower_bound(first);
        if (next != region->free.end() && next->first == first + count) {
            count += next->second;
            auto following = std::next(next);
            node = region->free.extract(next);
            next = following;
        }
        if (next != region->free.begin()) {
            auto previous = std::prev(next);
            if (previous->first + previous->second == first) {
                first = previous->first;
                count += previous->second;
                node = region->free.extract(previous);
            }
        }
        if (first + count == region->top) {
            release(*region, first, region->top);
            region->top = first;
        } else {
            release(*region, first, first + count);
            if (!node.empty()) {
                node.key() = first;
                node.mapped() = count;
                region->free.insert(std::move(node));
            } else {
                try {
                    region->free.emplace(first, count);
                } catch (...) {
                    // Without a node to record it the range stays out of use.
                }
            }
        }
        return;
    }
}

WeightPool::Stats WeightPool::stats() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return Stats{inUse_, regions_.size()};
}

WeightPool& processWeightPool() {
    static WeightPool* pool = new WeightPool();
    return *pool;
}

}  // namespace nodra::util
