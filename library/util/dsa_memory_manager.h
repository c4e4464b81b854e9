// Dynamic storage allocation over time for the host conversion buffers of the blob
// views. During a run the planner records when each chunk is allocated and released
// (logical times); before the next run it packs every recorded chunk into one arena
// so that two chunks share bytes only when their lifetimes do not overlap. Runs that
// follow the recorded order are then served from the arena without heap allocation;
// a chunk that strays from the plan is recorded again and the next run re-plans.
//
// Outside a run every allocation makes its chunk dedicated: it serves from a block of
// its own from then on.
//
// Lifetimes: every allocation keeps the block it points into alive (the arena or the
// chunk's own block), so a re-plan, the destruction of a chunk or of the planner never
// frees memory still held. A handle that outlives its chunk or its planner releases
// nothing but its block.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <unordered_map>
#include <unordered_set>

#include "util/memory_manager.h"

namespace nodra::util::memory_manager {

class DSAMemoryManager;

class DSAChunk : public MemoryChunk<unsigned char>,
                 public std::enable_shared_from_this<DSAChunk> {
public:
    struct Record {
        uint64_t size;
        uint64_t allocTime;
        uint64_t releaseTime;  // 0 while not released
    };
    struct Placement {
        uint64_t size;
        uint64_t offset;
        uint64_t allocTime;
        uint64_t releaseTime;
    };

    MemoryHandle<unsigned char> allocate(uint64_t size) override;
    ~DSAChunk() override;

    uint64_t id() const { return id_; }
    const std::optional<Record>& record() const { return record_; }
    const std::optional<Placement>& placement() const { return placement_; }
    bool isDedicated() const { return dedicatedSize_.has_value(); }

    DSAChunk(DSAMemoryManager* owner, std::weak_ptr<void> ownerAlive, uint64_t id);

private:
    friend class DSAMemoryManager;

    // Serves from the chunk's own block, growing it when it is too small.
    MemoryHandle<unsigned char> allocateDedicated(uint64_t size);

    DSAMemoryManager* owner_;
    std::weak_ptr<void> ownerAlive_;  // expires with the planner
    std::shared_ptr<void> ownBuffer_;
    uint64_t ownSize_ = 0;  // bytes of the own block
    std::optional<Record> record_;
    std::optional<Placement> placement_;
    std::optional<uint64_t> dedicatedSize_;
    uint64_t id_;
};

// Release function of every handle the planner gives out. Holds the block the handle
// points into, so the memory stays valid until the handle is gone.
class DSAMemoryDeleter {
public:
    DSAMemoryDeleter(DSAMemoryManager* manager, std::weak_ptr<void> managerAlive,
                     std::weak_ptr<DSAChunk> chunk, std::shared_ptr<void> block);
    // Never throws: a bookkeeping failure of the planner is dropped here (the memory
    // is safe either way); call DSAMemoryManager::releaseChunk to see it.
    void operator()(unsigned char* pointer) const noexcept;

private:
    DSAMemoryManager* manager_;
    std::weak_ptr<void> managerAlive_;
    std::weak_ptr<DSAChunk> chunk_;
    std::shared_ptr<void> block_;
};

class DSAMemoryManager : public MemoryManager<unsigned char> {
public:
    DSAMemoryManager();
    ~DSAMemoryManager() override;
    DSAMemoryManager(const DSAMemoryManager&) = delete;
    DSAMemoryManager& operator=(const DSAMemoryManager&) = delete;

    std::shared_ptr<MemoryChunk<unsigned char>> createChunk() override;
    void beginRun() override;
    void endRun() override;
    uint64_t getArenaSize() override { return arenaSize_; }

    MemoryHandle<unsigned char> allocateChunk(DSAChunk& chunk, uint64_t size);
    // Bookkeeping of a released allocation; raises NodraInternalLogicError when the
    // chunk's state does not match the pointer.
    void releaseChunk(DSAChunk& chunk, unsigned char* pointer);

    // Inspection (tests, summary).
    const unsigned char* arenaData() const {
        return static_cast<const unsigned char*>(arena_.get());
    }
    uint64_t clock() const { return clock_; }
    bool isInRun() const { return plannedRun_; }
    bool isDirty() const { return dirty_; }

private:
    struct Segment {
        uint64_t start;
        uint64_t end;
        uint64_t height;
    };

    void plan();
    MemoryHandle<unsigned char> recordAllocation(DSAChunk& chunk, uint64_t size);
    MemoryHandle<unsigned char> makeHandle(DSAChunk& chunk, unsigned char* pointer,
                                           std::shared_ptr<void> block);
    bool canUseArena(const DSAChunk& chunk, uint64_t size) const;

    std::shared_ptr<void> arena_;
    uint64_t arenaSize_ = 0;
    std::unordered_map<uint64_t, std::weak_ptr<DSAChunk>> registry_;
    std::unordered_set<uint64_t> live_;
    uint64_t clock_ = 0;
    int32_t lastEventWasRelease_ = 0;
    uint64_t nextChunkId_ = 0;
    bool dirty_ = false;
    bool plannedRun_ = false;
    // Bytes the arena block really holds (the arena size may read 0 over an old arena).
    uint64_t arenaCapacity_ = 0;
    // Expires with the planner; chunks and handles check it before calling back.
    std::shared_ptr<int> alive_;
};

}  // namespace nodra::util::memory_manager
