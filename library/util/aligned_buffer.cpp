#include "util/aligned_buffer.h"

#include <sys/mman.h>

#include <cstdlib>
#include <new>

#include "util/run_arena.h"
#include "util/weight_pool.h"

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace nodra::util {

namespace {

struct AlignedFree {
    void operator()(void* p) const noexcept { std::free(p); }
};

// Blocks from this size on get their own mapping: it trades a few pages of rounding
// for holes the heap would keep (bert_base's packed weights; bench/notes/memory.md).
constexpr size_t kOwnMappingBytes = size_t{1} << 20;

// Run buffers from glibc's first mapping threshold on come from the run arena: the
// heap would map and unmap those itself, or trim them off its top, every run.
constexpr size_t kRunArenaBytes = size_t{128} << 10;

struct Unmap {
    size_t size;
    void operator()(void* p) const noexcept { ::munmap(p, size); }
};

}  // namespace

std::shared_ptr<void> allocateWeightBuffer(size_t size) {
    if (size < kOwnMappingBytes) return allocateAlignedBuffer(size);
    // A mapping starts on a page, which is a multiple of kHostBufferAlignment.
    void* block = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (block == MAP_FAILED) throw std::bad_alloc();
    return std::shared_ptr<void>(block, Unmap{size});
}

std::shared_ptr<void> allocateAlignedBuffer(size_t size) {
    void* block = nullptr;
    // posix_memalign may answer a size of 0 with a null pointer; ask for one byte then.
    if (posix_memalign(&block, kHostBufferAlignment, size == 0 ? 1 : size) != 0 ||
        block == nullptr) {
        throw std::bad_alloc();
    }
    // When the control block cannot be allocated, shared_ptr calls the deleter on
    // the block before the exception propagates.
    return std::shared_ptr<void>(block, AlignedFree());
}

std::shared_ptr<void> allocateKeptWeightBuffer(size_t size) {
    // From the same size as the run arena's blocks: below it the heap's rounding is
    // smaller than a pool range's and such weights are read from the caches.
    if (size < kRunArenaBytes) return allocateAlignedBuffer(size);
    try {
        return processWeightPool().allocate(size);
    } catch (const std::bad_alloc&) {
        // No address space to reserve (strict overcommit): a mapping of its own may do.
        return allocateWeightBuffer(size);
    }
}

std::shared_ptr<void> allocateRunBuffer(size_t size) {
    if (size < kRunArenaBytes) return allocateAlignedBuffer(size);
    try {
        return processRunArena().allocate(size);
    } catch (const std::bad_alloc&) {
        // No address space to reserve (strict overcommit): the heap may still do.
        return allocateAlignedBuffer(size);
    }
}

void releaseFreeHeapPages() {
#if defined(__GLIBC__)
    malloc_trim(0);
#endif
}

}  // namespace nodra::util
