#include "core/graph/layer/activation_block_loop.h"

#include <algorithm>
#include <cstring>
#include <limits>

#include "util/concat_message.h"
#include "util/exceptions.h"

namespace nodra::core {

namespace {

void checkKernel(const ActivationBlockLoop& loop) {
    // The kernels work on float32 only; any other size would make the block
    // count disagree with the bytes in the buffer.
    if (loop.elementSize != static_cast<int32_t>(sizeof(float))) {
        throw util::exceptions::NodraInternalLogicError(util::concatMessage(
            "Activation block loop: unsupported element size ", loop.elementSize, "."));
    }
    if (!loop.activation) {
        throw util::exceptions::NodraInternalLogicError("Activation block loop: no kernel.");
    }
}

}  // namespace

void ActivationBlockLoop::operator()(int32_t first, int32_t last) const {
    if (first >= last) return;
    checkKernel(*this);
    // The kernels take any alignment and work in place: a block of another source
    // is copied to its destination first, and an in-place run copies nothing (the
    // round trip through a stack buffer took a third of a Gelu layer's time).
    const int64_t step = blockElements();
    const size_t size = static_cast<size_t>(elementSize);
    for (int64_t i = first; i < last; i += step) {
        const int64_t n = std::min<int64_t>(last - i, step);
        const size_t offset = static_cast<size_t>(i) * size;
        if (src != dst) std::memcpy(dst + offset, src + offset, static_cast<size_t>(n) * size);
        activation->apply(reinterpret_cast<float*>(dst + offset), static_cast<int32_t>(n));
    }
}

void ActivationBlockLoop::run(util::ThreadPool& pool, int64_t count) const {
    if (count < 0 || count > std::numeric_limits<int32_t>::max()) {
        throw util::exceptions::NodraInvalidArgument(util::concatMessage(
            "Activation over ", count, " elements: one loop covers at most ",
            std::numeric_limits<int32_t>::max(), " elements."));
    }
    checkKernel(*this);
    if (count == 0) return;
    if (src == nullptr || dst == nullptr) {
        throw util::exceptions::NodraInternalLogicError("Activation block loop: no data.");
    }
    const auto s = reinterpret_cast<uintptr_t>(src);
    const auto d = reinterpret_cast<uintptr_t>(dst);
    const uintptr_t bytes = static_cast<uintptr_t>(count) * static_cast<uintptr_t>(elementSize);
    if (s != d && s < d + bytes && d < s + bytes) {
        // Partly overlapping ranges would have tasks read what others write.
        throw util::exceptions::NodraInternalLogicError(
            "Activation block loop: input and output overlap.");
    }
    util::parallelFor(pool, 0, static_cast<int32_t>(count), grain(), *this);
}

}  // namespace nodra::core
