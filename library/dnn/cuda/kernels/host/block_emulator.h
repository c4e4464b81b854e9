// Runs a kernel's block-level code on the host: each thread of a block is a fiber
// (ucontext), run one at a time until it reaches a barrier, a shuffle or its end, so
// that __syncthreads is a barrier and __shfl_down_sync an exchange through a
// per-warp table, and reductions keep the device's order. Works under AddressSanitizer
// (the fiber switches are announced to it).
//
// Faults the device would not report but that are wrong there: a barrier that not
// every live thread of the block reaches, or reaches at another call site (a barrier
// in divergent code), and a shuffle that not every lane of the warp takes part in.
// The block is then abandoned and the grid run returns the fault's text.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

namespace nodra::dnn::cuda::kernels::host {

class BlockRun;

// What block-level items see of the block (the host counterpart of DeviceBlock).
class EmulatedBlock {
public:
    explicit EmulatedBlock(BlockRun& run) : run_(run) {}
    unsigned thread() const;
    unsigned size() const;
    // blockIdx.x.
    unsigned block() const;
    // The block's shared storage (the size given to emulateGrid), filled with 0xff
    // bytes at the start of each block.
    void* shared() const;
    // __syncthreads.
    void sync() const;
    // __shfl_down_sync over the full warp.
    float shuffleDown(float value, unsigned delta) const;

private:
    BlockRun& run_;
};

// Runs `body` on every thread of `blocks` blocks of `threads` threads (a multiple of
// 32, at most 1024), block after block. Empty on success, else the first fault.
std::string emulateGrid(unsigned blocks, unsigned threads, size_t sharedBytes,
                        const std::function<void(const EmulatedBlock&)>& body);

}  // namespace nodra::dnn::cuda::kernels::host
