// Host memory for blob data, work tensors and planner arenas: 64-byte aligned
// blocks under shared ownership.
#pragma once

#include <cstddef>
#include <memory>

namespace nodra::util {

constexpr size_t kHostBufferAlignment = 64;

// A block of exactly `size` usable bytes (uninitialised) whose address is a multiple
// of 64; a size of 0 still gives a distinct block. The last owner releases it with
// the aligned free. Throws std::bad_alloc when memory is exhausted; nothing leaks.
std::shared_ptr<void> allocateAlignedBuffer(size_t size);

// The same for weight data: converted, reordered and packed copies of a layer's
// weights, and the one-off copies made while packing them. A large block gets a
// mapping of its own and gives it back when freed: from the heap, the packed copies
// kept end up above the freed temporaries, whose pages the heap then keeps resident
// (and freeing the first temporaries raises glibc's mapping threshold, which sends
// the later ones to the heap too; bert_base, bench/notes/memory.md). Small blocks
// come from the heap.
std::shared_ptr<void> allocateWeightBuffer(size_t size);

// The same for the packed weights a layer keeps for its whole life and reads at
// every run: a large block comes from the process's WeightPool (weight_pool.h), on
// huge pages beside the other layers' weights; small blocks come from the heap.
std::shared_ptr<void> allocateKeptWeightBuffer(size_t size);

// The same for blob data and other buffers a run frees and the next run allocates
// again: a large block comes from the process's RunArena (run_arena.h), which keeps
// the pages of freed blocks resident (within its high water) for the next; small
// blocks come from the heap.
std::shared_ptr<void> allocateRunBuffer(size_t size);

// Gives the pages of the heap's free blocks back to the system (glibc's malloc_trim;
// nothing elsewhere). Every block stays valid; a freed page is faulted in again, as
// zeros, when a later allocation writes it.
void releaseFreeHeapPages();

}  // namespace nodra::util
