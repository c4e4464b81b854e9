// Host-memory planning interface of the engine instance. A user asks the manager for
// a chunk once, then allocates and releases the chunk's memory as it needs it; the
// manager decides where the bytes lie (see DSAMemoryManager).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>

namespace nodra::util {

// One allocation of a chunk: exclusive ownership of the pointer together with the
// release function the chunk handed out with it. An empty handle calls nothing.
template <typename T>
using MemoryHandle = std::unique_ptr<T, std::function<void(T*)>>;

template <typename T>
class MemoryChunk {
public:
    // Memory for `size` bytes. A user holds at most one handle of a chunk at a time
    // and always asks for the same size.
    virtual MemoryHandle<T> allocate(uint64_t size) = 0;
    virtual ~MemoryChunk() = default;
};

template <typename T>
class MemoryManager {
public:
    virtual ~MemoryManager() = default;
    virtual std::shared_ptr<MemoryChunk<T>> createChunk() = 0;
    // Bracket one top-level graph run.
    virtual void beginRun() = 0;
    virtual void endRun() = 0;
    // Bytes of the planned arena.
    virtual uint64_t getArenaSize() = 0;
};

}  // namespace nodra::util
