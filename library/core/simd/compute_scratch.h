// Scratch that a kernel object needs only while one compute runs (the gathered
// columns of im2col, the transformed input of Winograd's shared forms): carved
// from one block of the computing thread that the computes of every layer reuse,
// instead of a block per layer kept from one run to the next. The block grows to
// the largest request it has served and stays with its thread (freed when the
// thread ends). A lease asked while another of the same thread is open (a kernel
// object computing inside another's compute) gets a block of its own.
//
// The areas are written and read by the compute's jobs on the pool while the lease
// lives on the thread that runs the compute; nothing in them outlasts the lease.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <memory>

namespace nodra::core::simd {

class ComputeScratch {
public:
    static constexpr size_t kMaxAreas = 4;

    // Areas of the given float counts (at most kMaxAreas), each 64-byte aligned, with
    // undefined contents; std::bad_alloc when the memory cannot be had.
    explicit ComputeScratch(std::initializer_list<uint64_t> floats);
    ~ComputeScratch();
    ComputeScratch(const ComputeScratch&) = delete;
    ComputeScratch& operator=(const ComputeScratch&) = delete;

    // Area i; null for an area of 0 floats.
    float* area(size_t i) const { return areas_[i]; }

private:
    std::shared_ptr<float> own_;  // a nested lease's block
    bool shared_ = false;         // the thread's block is taken
    float* areas_[kMaxAreas] = {};
};

}  // namespace nodra::core::simd
