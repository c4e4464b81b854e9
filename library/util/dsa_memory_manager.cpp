/*
 * Lets chunks whose lifetimes do not overlap share bytes of one arena, planned from the
 * allocations and releases of earlier runs. During a run, an allocation the plan covers gets an
 * address in the arena; another gets its own block, is recorded with logical times and marks the
 * plan dirty. endRun makes chunks still holding a recorded block dedicated, and the next beginRun
 * turns the remaining records into placements. Each handle's deleter holds the memory it points
 * into and reports the release, which moves the clock. The clock, live set and registry are
 * changed without a lock here.
 */
#include "util/dsa_memory_manager.h"

#include <algorithm>
#include <map>
#include <set>
#include <vector>

#include "util/aligned_buffer.h"
#include "util/exceptions.h"

namespace nodra::util::memory_manager {

using exceptions::NodraInternalLogicError;

namespace {

constexpr uint64_t kAlign = 64;

// Rounds up to a multiple of 64: 100 becomes 128 and 0 stays 0. A size within 63 of 2^64 wraps to
// a smaller number, which the check catches.
uint64_t roundUp64(uint64_t size) {
    uint64_t rounded = (size + (kAlign - 1)) & ~(kAlign - 1);
    if (rounded < size) throw std::bad_alloc();  // no block of that size can exist
    return rounded;
}

unsigned char* bytesOf(const std::shared_ptr<void>& block) {
    return static_cast<unsigned char*>(block.get());
}

}  // namespace

// ---------------------------------------------------------------------------------
// DSAChunk

DSAChunk::DSAChunk(DSAMemoryManager* owner, std::weak_ptr<void> ownerAlive, uint64_t id)
    : owner_(owner), ownerAlive_(std::move(ownerAlive)), id_(id) {}

DSAChunk::~DSAChunk() = default;

MemoryHandle<unsigned char> DSAChunk::allocate(uint64_t size) {
    // owner_ is a plain pointer, so this check must come before any use of it.
    if (ownerAlive_.expired()) {
        // The planner is gone: the chunk serves from its own block for good.
        record_.reset();
        placement_.reset();
        return allocateDedicated(size);
    }
    return owner_->allocateChunk(*this, size);
}

MemoryHandle<unsigned char> DSAChunk::allocateDedicated(uint64_t size) {
    // A block that is large enough is reused. Otherwise the old one is let go before the new one
    // is requested, with ownSize_ zeroed so that a throwing allocation leaves no size without a
    // block. Handles still out keep the old block through their deleters.
    if (!ownBuffer_ || ownSize_ < size) {
        ownBuffer_.reset();
        ownSize_ = 0;
        ownBuffer_ = allocateAlignedBuffer(size);
        ownSize_ = size;
    }
    // A nonzero dedicatedSize_ keeps the chunk out of the arena: allocateChunk comes straight here
    // and plan skips it.
    dedicatedSize_ = ownSize_;
    DSAMemoryDeleter deleter(owner_, ownerAlive_, weak_from_this(), ownBuffer_);
    return MemoryHandle<unsigned char>(bytesOf(ownBuffer_), std::move(deleter));
}

// ---------------------------------------------------------------------------------
// DSAMemoryDeleter

DSAMemoryDeleter::DSAMemoryDeleter(DSAMemoryManager* manager, std::weak_ptr<void> managerAlive,
                                   std::weak_ptr<DSAChunk> chunk, std::shared_ptr<void> block)
    : manager_(manager),
      managerAlive_(std::move(managerAlive)),
      chunk_(std::move(chunk)),
      block_(std::move(block)) {}

void DSAMemoryDeleter::operator()(unsigned char* pointer) const noexcept {
    if (pointer == nullptr) return;
    std::shared_ptr<DSAChunk> chunk = chunk_.lock();
    // With the chunk or the manager gone there is nothing to account for, and manager_ must not be
    // touched.
    if (!chunk || managerAlive_.expired()) return;
    try {
        manager_->releaseChunk(*chunk, pointer);
    } catch (...) {
        // A release must not throw out of a destructor; the block itself is held by
        // this deleter and goes with it.
    }
}

// ---------------------------------------------------------------------------------
// DSAMemoryManager

DSAMemoryManager::DSAMemoryManager() : alive_(std::make_shared<int>(0)) {
    registry_.max_load_factor(1.0f);
    registry_.rehash(8);
    live_.max_load_factor(1.0f);
    live_.rehash(8);
}

DSAMemoryManager::~DSAMemoryManager() = default;

std::shared_ptr<MemoryChunk<unsigned char>> DSAMemoryManager::createChunk() {
    auto chunk = std::make_shared<DSAChunk>(this, std::weak_ptr<void>(alive_), nextChunkId_);
    registry_[nextChunkId_] = chunk;
    ++nextChunkId_;
    return chunk;
}

void DSAMemoryManager::beginRun() {
    if (!plannedRun_) {
        // dirty_ is cleared only after plan returns, so if it throws, the next beginRun plans
        // again.
        if (dirty_) plan();
        dirty_ = false;
    }
    clock_ = 0;
    lastEventWasRelease_ = 0;
    live_.clear();
    plannedRun_ = true;
}

void DSAMemoryManager::endRun() {
    if (!plannedRun_) return;
    // A chunk still holding arena bytes at the end of a run would share them with
    // chunks planned for the same addresses in the next run: plan anew so that the
    // next run gets a fresh arena (the held block keeps the old one alive).
    if (!live_.empty()) dirty_ = true;
    live_.clear();
    if (dirty_) {
        for (auto it = registry_.begin(); it != registry_.end();) {
            std::shared_ptr<DSAChunk> chunk = it->second.lock();
            if (!chunk) {
                it = registry_.erase(it);
                continue;
            }
            // Release time 0 means still held, since a recorded release ticks the clock to at
            // least 1. Such a chunk has no finished lifetime to plan, so it becomes dedicated and
            // leaves the registry.
            if (chunk->record_ && chunk->record_->releaseTime == 0) {
                chunk->dedicatedSize_ = chunk->record_->size;
                chunk->record_.reset();
                it = registry_.erase(it);
                continue;
            }
            ++it;
        }
    }
    plannedRun_ = false;
}

bool DSAMemoryManager::canUseArena(const DSAChunk& chunk, uint64_t size) const {
    if (!arena_ || !chunk.placement_) return false;
    const DSAChunk::Placement& p = *chunk.placement_;
    // Refused when the request outgrew the plan or the clock has reached the planned release,
    // after which the bytes may belong to another chunk.
    if (p.size < size || p.releaseTime <= clock_) return false;
    // Never hand out bytes past the block really held.
    if (p.offset > arenaCapacity_ || size > arenaCapacity_ - p.offset) return false;
    for (uint64_t liveId : live_) {
        auto found = registry_.find(liveId);
        if (found == registry_.end()) continue;
        std::shared_ptr<DSAChunk> other = found->second.lock();
        if (!other || !other->placement_) continue;
        // A chunk still held past its planned release may occupy the same bytes. With A planned
        // for times 0 to 1 and C for 2 to 3 at one offset, C is refused while A is held and gets a
        // recorded block instead.
        if (other->placement_->releaseTime < p.allocTime) return false;
    }
    return true;
}

MemoryHandle<unsigned char> DSAMemoryManager::allocateChunk(DSAChunk& chunk, uint64_t size) {
    // Outside a run the plan does not apply. A chunk that already holds a block becomes dedicated;
    // one without falls through to recordAllocation.
    if (!plannedRun_) {
        if (!chunk.dedicatedSize_) chunk.dedicatedSize_ = chunk.ownBuffer_ ? chunk.ownSize_ : 0;
        chunk.placement_.reset();
        chunk.record_.reset();
    }
    if (chunk.dedicatedSize_) return chunk.allocateDedicated(size);

    if (canUseArena(chunk, size)) {
        const DSAChunk::Placement& p = *chunk.placement_;
        // The clock jumps forward to the planned time, never back, so allocations recorded next
        // are timed relative to the plan.
        clock_ = std::max(clock_, p.allocTime);
        lastEventWasRelease_ = 0;
        live_.insert(chunk.id_);
        return makeHandle(chunk, bytesOf(arena_) + p.offset, arena_);
    }
    return recordAllocation(chunk, size);
}

MemoryHandle<unsigned char> DSAMemoryManager::recordAllocation(DSAChunk& chunk, uint64_t size) {
    // A record already released in this run (the user allocates again after releasing)
    // is reopened: the chunk's recorded lifetime then spans both uses, which keeps the
    // plan sound. A record still held means two allocations at once.
    if (chunk.record_ && chunk.record_->releaseTime == 0) {
        throw NodraInternalLogicError("Chunk already allocated.");
    }
    // The clock ticks only when allocations turn into releases or the reverse. Allocating A and B,
    // releasing both and allocating C gives times 0, 0, 1, 1, 2, so C can share bytes with either.
    if (lastEventWasRelease_ == 1) ++clock_;
    lastEventWasRelease_ = 0;
    // Allocated before the record changes, so a throw leaves the record as it was.
    std::shared_ptr<void> block = allocateAlignedBuffer(size);
    if (chunk.record_) {
        chunk.record_->size = std::max(chunk.record_->size, size);
        chunk.record_->releaseTime = 0;
    } else {
        chunk.record_ = DSAChunk::Record{size, clock_, 0};
    }
    chunk.ownBuffer_ = std::move(block);
    chunk.ownSize_ = size;
    dirty_ = true;
    return makeHandle(chunk, bytesOf(chunk.ownBuffer_), chunk.ownBuffer_);
}

MemoryHandle<unsigned char> DSAMemoryManager::makeHandle(DSAChunk& chunk, unsigned char* pointer,
                                                         std::shared_ptr<void> block) {
    DSAMemoryDeleter deleter(this, alive_, chunk.weak_from_this(), std::move(block));
    return MemoryHandle<unsigned char>(pointer, std::move(deleter));
}

void DSAMemoryManager::releaseChunk(DSAChunk& chunk, unsigned char* pointer) {
    if (pointer == nullptr) return;
    // The address tells which allocation is being released, as a chunk can have both a placement
    // and a record once the arena was refused. A dedicated chunk keeps its block for reuse.
    if (chunk.ownBuffer_ && pointer == bytesOf(chunk.ownBuffer_)) {
        if (chunk.dedicatedSize_) return;
        if (chunk.record_) {
            if (lastEventWasRelease_ == 0) ++clock_;
            lastEventWasRelease_ = 1;
            chunk.record_->releaseTime = clock_;
            chunk.ownBuffer_.reset();
            chunk.ownSize_ = 0;
            return;
        }
        throw NodraInternalLogicError("Chunk free failed. Allocation info is not initialized.");
    }
    if (chunk.placement_) {
        live_.erase(chunk.id_);
        clock_ = std::max(clock_, chunk.placement_->releaseTime);
        lastEventWasRelease_ = 1;
        return;
    }
    throw NodraInternalLogicError("Chunk free failed. Unexpected allocation status.");
}

void DSAMemoryManager::plan() {
    // 1. Every time a live chunk saw; a record wins over a placement.
    std::set<uint64_t> times;
    for (const auto& entry : registry_) {
        std::shared_ptr<DSAChunk> chunk = entry.second.lock();
        if (!chunk) continue;
        if (chunk->record_) {
            times.insert(chunk->record_->allocTime);
            times.insert(chunk->record_->releaseTime);
        } else if (chunk->placement_) {
            times.insert(chunk->placement_->allocTime);
            times.insert(chunk->placement_->releaseTime);
        }
    }

    // 2. Ranks shifted left by 32 bits.
    std::map<uint64_t, uint64_t> rankOf;
    uint64_t rank = 0;
    // The gaps between ranks leave room for events of a later run: an allocation recorded right
    // after a planned release at 1 << 32 gets (1 << 32) + 1, still before the next planned time, 2
    // << 32.
    for (uint64_t t : times) rankOf[t] = (rank++) << 32;
    const uint64_t count = rank;
    auto mapped = [&rankOf](uint64_t t) -> uint64_t {
        auto found = rankOf.find(t);
        return found == rankOf.end() ? 0 : found->second;
    };

    // 3. The work list.
    std::vector<std::shared_ptr<DSAChunk>> work;
    work.reserve(registry_.size());
    for (const auto& entry : registry_) {
        std::shared_ptr<DSAChunk> chunk = entry.second.lock();
        if (!chunk || chunk->dedicatedSize_) continue;
        if (chunk->record_) {
            chunk->placement_ =
                DSAChunk::Placement{chunk->record_->size, 0, mapped(chunk->record_->allocTime),
                                    mapped(chunk->record_->releaseTime)};
            chunk->record_.reset();
        } else if (chunk->placement_) {
            chunk->placement_->allocTime = mapped(chunk->placement_->allocTime);
            chunk->placement_->releaseTime = mapped(chunk->placement_->releaseTime);
            chunk->placement_->offset = 0;
        } else {
            throw NodraInternalLogicError("DSA allocation failed. Invalid state.");
        }
        // Time 0 sorts first and keeps rank 0, so a chunk that is still held is caught here.
        if (chunk->placement_->releaseTime == 0) {
            throw NodraInternalLogicError("DSA allocation failed. Invalid free timestamp.");
        }
        work.push_back(std::move(chunk));
    }

    // 4. Shortest lifetimes first, ties in registry order.
    registry_.clear();
    std::stable_sort(work.begin(), work.end(),
                     [](const std::shared_ptr<DSAChunk>& a, const std::shared_ptr<DSAChunk>& b) {
                         return a->placement_->releaseTime - a->placement_->allocTime <
                                b->placement_->releaseTime - b->placement_->allocTime;
                     });

    // 5. Lay out over the time line.
    std::vector<Segment> segments{Segment{0, count << 32, 0}};
    try {
        while (!work.empty()) {
            size_t lowest = 0;
            for (size_t i = 1; i < segments.size(); ++i) {
                if (segments[i].height < segments[lowest].height) lowest = i;
            }
            Segment seg = segments[lowest];
            // Take A of 100 bytes over ranks 0 to 1, C of 200 over 2 to 3 and B of 64 over 0 to 3.
            // A and C are shortest and both get offset 0, raising their spans to 128 and 256. B
            // fits only after merging to full width, at offset 256, so the arena takes 320 bytes.
            auto fits = std::find_if(work.begin(), work.end(),
                                     [&seg](const std::shared_ptr<DSAChunk>& c) {
                                         return seg.start <= c->placement_->allocTime &&
                                                c->placement_->releaseTime < seg.end;
                                     });
            if (fits != work.end()) {
                std::shared_ptr<DSAChunk> chunk = *fits;
                work.erase(fits);
                DSAChunk::Placement& p = *chunk->placement_;
                p.offset = seg.height;
                registry_[chunk->id_] = chunk;
                size_t at = lowest;
                if (seg.start != p.allocTime) {
                    segments.insert(segments.begin() + at, Segment{seg.start, p.allocTime,
                                                                   seg.height});
                    ++at;
                }
                if (seg.end != p.releaseTime) {
                    segments.insert(segments.begin() + at + 1,
                                    Segment{p.releaseTime, seg.end, seg.height});
                }
                // Heights grow in steps of 64, which keeps every offset a multiple of 64.
                uint64_t raised = seg.height + roundUp64(p.size);
                if (raised < seg.height) throw std::bad_alloc();
                segments[at] = Segment{p.allocTime, p.releaseTime, raised};
                continue;
            }
            bool hasEarlier = lowest > 0;
            bool hasLater = lowest + 1 < segments.size();
            if (!hasEarlier && !hasLater) {
                throw NodraInternalLogicError("DSA lift up failed.");
            }
            // This wraps when lowest is 0, but then a later neighbour exists and replaces it
            // below. The lower neighbour is preferred because the merged segment takes the greater
            // height and loses the space beneath.
            size_t neighbour = lowest - 1;
            if (hasLater &&
                (!hasEarlier || segments[lowest + 1].height < segments[lowest - 1].height)) {
                neighbour = lowest + 1;
            }
            Segment merged{std::min(seg.start, segments[neighbour].start),
                           std::max(seg.end, segments[neighbour].end),
                           std::max(seg.height, segments[neighbour].height)};
            segments[lowest] = merged;
            segments.erase(segments.begin() + neighbour);
        }
    } catch (...) {
        // Chunks not placed yet stay known, so the next plan sees them again.
        for (const auto& chunk : work) registry_[chunk->id_] = chunk;
        throw;
    }

    // 6. The arena.
    arenaSize_ = 0;
    uint64_t height = 0;
    for (const Segment& seg : segments) height = std::max(height, seg.height);
    // A plan of height 0 keeps an existing arena. Otherwise a new one is made even if the old
    // would be large enough, so handles still out cannot overlap the new layout.
    if (!arena_ || height != 0) {
        arena_.reset();  // blocks still held keep the old arena alive
        arenaCapacity_ = 0;
        arena_ = allocateAlignedBuffer(height);
        arenaCapacity_ = height;
        arenaSize_ = height;
    }
}

}  // namespace nodra::util::memory_manager
