/*
 * Turns an element count into a padded byte size, gets a block from one of three util allocators
 * and hands it out as a typed shared_ptr. The public functions differ only in element type and
 * Use, and share allocateAligned.
 */
#include "core/simd/aligned_alloc.h"

#include <limits>
#include <new>

#include "util/aligned_buffer.h"

namespace nodra::core::simd {

namespace {

// count x elementSize rounded up to a multiple of 64; sizes that do not fit
// cannot be allocated.
uint64_t paddedBytes(uint64_t count, uint64_t elementSize) {
    // Leaves room for the 63 added in the rounding below, so neither the product nor that sum can
    // wrap.
    constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max() - (kWorkAlignment - 1);
    if (count > kMax / elementSize) {
        throw std::bad_alloc();
    }
    const uint64_t bytes = count * elementSize;
    // Five floats are 20 bytes, and (20 + 63) / 64 * 64 gives 64; a count of 0 stays 0.
    return (bytes + kWorkAlignment - 1) / kWorkAlignment * kWorkAlignment;
}

enum class Use { Run, Weights, KeptWeights };

template <typename T>
void allocateAligned(std::shared_ptr<T>& out, uint64_t count, Use use = Use::Run) {
    const uint64_t bytes = paddedBytes(count, sizeof(T));
    std::shared_ptr<void> block = use == Use::Weights       ? util::allocateWeightBuffer(bytes)
                                  : use == Use::KeptWeights ? util::allocateKeptWeightBuffer(bytes)
                                                            : util::allocateRunBuffer(bytes);
    T* address = static_cast<T*>(block.get());
    // The aliasing constructor shares the block's ownership, so its own deleter still runs after
    // the last typed pointer goes. The address is taken beforehand because the move empties block.
    out = std::shared_ptr<T>(std::move(block), address);
}

}  // namespace

void allocateAlignedBytes(std::shared_ptr<unsigned char>& out, uint64_t bytes) {
    allocateAligned(out, bytes);
}

void allocateAlignedInts(std::shared_ptr<int32_t>& out, uint64_t count) {
    allocateAligned(out, count);
}

void allocateAlignedFloats(std::shared_ptr<float>& out, uint64_t count) {
    allocateAligned(out, count);
}

void allocateAlignedUInt64s(std::shared_ptr<uint64_t>& out, uint64_t count) {
    allocateAligned(out, count);
}

void allocateWeightFloats(std::shared_ptr<float>& out, uint64_t count) {
    allocateAligned(out, count, Use::Weights);
}

void allocateKeptWeightFloats(std::shared_ptr<float>& out, uint64_t count) {
    allocateAligned(out, count, Use::KeptWeights);
}

}  // namespace nodra::core::simd
