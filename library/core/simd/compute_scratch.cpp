/*
 * Carves the float areas that a compute asks for out of one aligned block, which the thread keeps
 * between computes. The counts are rounded up, summed and taken as a single lease, and the areas
 * are then laid end to end in it. The lease's destructor hands the block back.
 */
#include "core/simd/compute_scratch.h"

#include <new>

#include "core/simd/aligned_alloc.h"

namespace nodra::core::simd {

namespace {

constexpr uint64_t kAreaFloats = kWorkAlignment / sizeof(float);

ThreadBlock& computeBlock() {
    thread_local ThreadBlock block;
    return block;
}

uint64_t roundedUp(uint64_t floats) {
    if (floats > UINT64_MAX - kAreaFloats) throw std::bad_alloc();
    return (floats + kAreaFloats - 1) / kAreaFloats * kAreaFloats;
}

}  // namespace

ThreadBlockLease::ThreadBlockLease(ThreadBlock& thread, uint64_t bytes) {
    if (thread.open) {
        allocateAlignedBytes(own_, bytes);
        data_ = own_.get();
        return;
    }
    if (thread.bytes < bytes) {
        // The old block goes first: both are never held at once.
        thread.block.reset();
        // If the allocation below throws, size 0 matches the emptied block, so a later lease
        // allocates again instead of lending null.
        thread.bytes = 0;
        allocateAlignedBytes(thread.block, bytes);
        thread.bytes = bytes;
    }
    // Marked only after the allocation: a constructor that throws runs no destructor, so an
    // earlier mark would stay set.
    thread.open = true;
    lent_ = &thread;
    data_ = thread.block.get();
}

ThreadBlockLease::~ThreadBlockLease() {
    if (lent_ != nullptr) lent_->open = false;
}

ComputeScratch::ComputeScratch(std::initializer_list<uint64_t> floats) {
    if (floats.size() > kMaxAreas) throw std::bad_alloc();
    uint64_t total = 0;
    for (uint64_t count : floats) {
        const uint64_t rounded = roundedUp(count);
        if (rounded > UINT64_MAX - total) throw std::bad_alloc();
        total += rounded;
    }
    if (total == 0) return;  // nothing to lend
    if (total > UINT64_MAX / sizeof(float)) throw std::bad_alloc();
    lease_.emplace(computeBlock(), total * sizeof(float));
    float* base = reinterpret_cast<float*>(lease_->data());
    size_t i = 0;
    for (uint64_t count : floats) {
        areas_[i++] = count != 0 ? base : nullptr;
        base += roundedUp(count);
    }
}

}  // namespace nodra::core::simd
