// Small pieces the convolution family objects share, so each family states them
// once: the fused activation's rounding, the checks at the start of a compute, the
// pool's thread count and the building of a family table.
#pragma once

#include <cstdint>
#include <limits>
#include <memory>

#include "core/base/kernel_context.h"
#include "core/base/tensor.h"
#include "core/simd/activation.h"
#include "core/simd/activation_prelu.h"
#include "core/simd/kernel_family.h"
#include "util/datatype.h"
#include "util/exceptions.h"

namespace nodra::core::simd::conv_common {

// The largest int32 as int64: the bound of the sizes and counts the kernels index
// with int32.
constexpr int64_t kInt32Max = std::numeric_limits<int32_t>::max();

// Runs the activation's per-compute preparation (the positional one first) and its
// finish once every job has ended.
class ActivationRound {
public:
    ActivationRound(ActivationNormal* normal, ActivationWithPos* positional)
        : normal_(normal), positional_(positional) {
        if (positional_ != nullptr) positional_->prepare();
        if (normal_ != nullptr) normal_->prepare();
    }
    ~ActivationRound() {
        if (positional_ != nullptr) positional_->finish();
        if (normal_ != nullptr) normal_->finish();
    }
    ActivationRound(const ActivationRound&) = delete;
    ActivationRound& operator=(const ActivationRound&) = delete;

private:
    ActivationNormal* normal_;
    ActivationWithPos* positional_;
};

// True when every one of the count values equals expected (a geometry array such
// as strides or pads that must be all ones or all zeros).
inline bool allEqual(const int32_t* values, int32_t count, int32_t expected) {
    for (int32_t i = 0; i < count; ++i) {
        if (values[i] != expected) return false;
    }
    return true;
}

// What every family's compute checks first: the weights are set (`weightsSet`) and
// both tensors hold float32.
inline void checkComputeTensors(bool weightsSet, const Tensor& output, const ConstTensor& input) {
    if (!weightsSet) {
        throw util::exceptions::NodraInternalLogicError("Convolution: the weights are not set.");
    }
    if (output.getDatatype() != util::kDatatypeFloat32 ||
        input.getDatatype() != util::kDatatypeFloat32) {
        throw util::exceptions::NodraInternalLogicError("Unsupported data type");
    }
}

// The thread count of the instance's pool; 1 without a pool.
inline int32_t poolThreads(const KernelContext& context) {
    std::shared_ptr<util::ThreadPool> pool = lockThreadPool(context);
    const int32_t threads = pool ? static_cast<int32_t>(pool->getThreadNum()) : 1;
    return threads < 1 ? 1 : threads;
}

// A layer whose work is worth fewer than kSmallLayerMinJobs of its family's least
// jobs runs as one job on the calling thread, whatever the thread count. Split,
// such a layer gains less than its data costs to move: a job reads its input from
// the cache of the core that wrote it and leaves its output in its own, where the
// next layer on the caller fetches it again. Case: bench/models wake_word on 4 and
// 8 threads (bench/notes/kernel_tasks.md).
constexpr uint64_t kSmallLayerMinJobs = 8;
inline bool runsAlone(uint64_t work, uint64_t minJobWork) {
    return work < minJobWork * kSmallLayerMinJobs;
}

// A convolution family's table: one row per level core (best first, each naming
// its level in kLevel), whose factory builds the family's logic over that core for
// float32 and nothing for any other element type.
template <class Family, template <typename, int> class Logic, class... Cores>
KernelTable<typename Family::Factory> familyKernelTable() {
    return {{Cores::kLevel, &createFloatCore<Family, Logic<Cores, 1>>}...};
}

}  // namespace nodra::core::simd::conv_common
