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
// ThreadBlockLease is the lending itself, also used for the jobs' leased scratch
// (core/simd/job.h), from a block of the thread's own.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <optional>

namespace nodra::core::simd {

// A thread's block, lent to one holder at a time (a thread_local of its user).
struct ThreadBlock {
    std::shared_ptr<unsigned char> block;
    uint64_t bytes = 0;
    bool open = false;
};

// Lends `thread` (grown to `bytes` first, the old block freed before the new one is
// allocated), or, while it is lent already, a block of its own; 64-byte aligned,
// contents undefined. std::bad_alloc when the memory cannot be had.
class ThreadBlockLease {
public:
    ThreadBlockLease(ThreadBlock& thread, uint64_t bytes);
    ~ThreadBlockLease();
    ThreadBlockLease(const ThreadBlockLease&) = delete;
    ThreadBlockLease& operator=(const ThreadBlockLease&) = delete;

    unsigned char* data() const { return data_; }

private:
    ThreadBlock* lent_ = nullptr;  // the thread's block, when that is the one lent
    std::shared_ptr<unsigned char> own_;
    unsigned char* data_ = nullptr;
};

class ComputeScratch {
public:
    static constexpr size_t kMaxAreas = 4;

    // Areas of the given float counts (at most kMaxAreas), each 64-byte aligned, with
    // undefined contents; std::bad_alloc when the memory cannot be had.
    explicit ComputeScratch(std::initializer_list<uint64_t> floats);
    ComputeScratch(const ComputeScratch&) = delete;
    ComputeScratch& operator=(const ComputeScratch&) = delete;

    // Area i; null for an area of 0 floats.
    float* area(size_t i) const { return areas_[i]; }

private:
    std::optional<ThreadBlockLease> lease_;  // none when every area is empty
    float* areas_[kMaxAreas] = {};
};

}  // namespace nodra::core::simd
