#include "core/simd/compute_scratch.h"

#include <new>

#include "core/simd/aligned_alloc.h"

namespace nodra::core::simd {

namespace {

constexpr uint64_t kAreaFloats = kWorkAlignment / sizeof(float);

struct ThreadBlock {
    std::shared_ptr<float> block;
    uint64_t floats = 0;
    bool open = false;
};

ThreadBlock& threadBlock() {
    thread_local ThreadBlock block;
    return block;
}

uint64_t roundedUp(uint64_t floats) {
    if (floats > UINT64_MAX - kAreaFloats) throw std::bad_alloc();
    return (floats + kAreaFloats - 1) / kAreaFloats * kAreaFloats;
}

}  // namespace

ComputeScratch::ComputeScratch(std::initializer_list<uint64_t> floats) {
    if (floats.size() > kMaxAreas) throw std::bad_alloc();
    uint64_t total = 0;
    for (uint64_t count : floats) {
        const uint64_t rounded = roundedUp(count);
        if (rounded > UINT64_MAX - total) throw std::bad_alloc();
        total += rounded;
    }
    float* base = nullptr;
    ThreadBlock& thread = threadBlock();
    if (total == 0) {
        // Nothing to lend.
    } else if (thread.open) {
        allocateAlignedFloats(own_, total);
        base = own_.get();
    } else {
        if (thread.floats < total) {
            // The old block goes first: both are never held at once.
            thread.block.reset();
            thread.floats = 0;
            allocateAlignedFloats(thread.block, total);
            thread.floats = total;
        }
        thread.open = true;
        shared_ = true;
        base = thread.block.get();
    }
    size_t i = 0;
    for (uint64_t count : floats) {
        areas_[i++] = count != 0 ? base : nullptr;
        base += roundedUp(count);
    }
}

ComputeScratch::~ComputeScratch() {
    if (shared_) threadBlock().open = false;
}

}  // namespace nodra::core::simd
