// Carries an element-wise activation kernel over a whole tensor: the range is
// split over the thread pool, and each range goes through the kernel in blocks,
// in place on dst (a block of another src copied there first); src and dst need
// no alignment and may be the same memory.
#pragma once

#include <cstdint>
#include <memory>

#include "core/simd/activation.h"
#include "util/thread_pool.h"

namespace nodra::core {

struct ActivationBlockLoop {
    static constexpr int32_t kBlockBytes = 4096;
    // Eight blocks per grain of the parallel loop.
    static constexpr int32_t kGrainBytes = 32768;

    const uint8_t* src = nullptr;
    uint8_t* dst = nullptr;  // may equal src; otherwise must not overlap it
    int32_t elementSize = static_cast<int32_t>(sizeof(float));
    std::shared_ptr<simd::ActivationNormal> activation;

    int32_t blockElements() const { return elementSize > 0 ? kBlockBytes / elementSize : 0; }
    int32_t grain() const { return elementSize > 0 ? kGrainBytes / elementSize : 0; }

    // Processes the elements [first, last): the body of parallelFor.
    void operator()(int32_t first, int32_t last) const;

    // Runs the loop over count elements on the pool (parallelFor over [0, count)
    // with grain()). Refuses a count outside 0 .. 2^31 - 1 (NodraInvalidArgument),
    // a missing kernel or data pointer, an element size other than that of float32, and src and
    // dst that overlap without being equal (NodraInternalLogicError).
    void run(util::ThreadPool& pool, int64_t count) const;
};

}  // namespace nodra::core
