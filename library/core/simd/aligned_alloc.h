// Scratch memory for kernels: 64-byte aligned blocks whose size is padded up to a
// multiple of 64 bytes, so that any vector access at a multiple of its own size
// from the start stays inside the block (util::allocateRunBuffer: large blocks
// keep their pages for the next run's). Contents are not initialised.
#pragma once

#include <cstdint>
#include <memory>

namespace nodra::core::simd {

constexpr uint64_t kWorkAlignment = 64;

// Each replaces `out` by a fresh block (releasing what it held) or throws
// std::bad_alloc, in which case `out` keeps its old block.
void allocateAlignedBytes(std::shared_ptr<unsigned char>& out, uint64_t bytes);
void allocateAlignedInts(std::shared_ptr<int32_t>& out, uint64_t count);
void allocateAlignedFloats(std::shared_ptr<float>& out, uint64_t count);
void allocateAlignedUInt64s(std::shared_ptr<uint64_t>& out, uint64_t count);
// For weight data such as packed weights (util::allocateWeightBuffer).
void allocateWeightFloats(std::shared_ptr<float>& out, uint64_t count);
// For the packed weights a layer keeps and reads at every run, on huge pages beside
// the other layers' (util::allocateKeptWeightBuffer).
void allocateKeptWeightFloats(std::shared_ptr<float>& out, uint64_t count);

}  // namespace nodra::core::simd
