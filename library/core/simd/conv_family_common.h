// Small pieces the convolution family objects share: the
// per-compute round of the fused activation, the thread count of the pool and the
// building of a family table.
#pragma once

#include <cstdint>
#include <limits>
#include <memory>

#include "core/base/kernel_context.h"
#include "core/simd/activation.h"
#include "core/simd/activation_prelu.h"
#include "core/simd/kernel_family.h"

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

// The thread count of the instance's pool; 1 without a pool.
inline int32_t poolThreads(const KernelContext& context) {
    std::shared_ptr<util::ThreadPool> pool = lockThreadPool(context);
    const int32_t threads = pool ? static_cast<int32_t>(pool->getThreadNum()) : 1;
    return threads < 1 ? 1 : threads;
}

// The job count of a layer whose work is worth fewer than kSmallLayerMinJobs of
// its family's least jobs (10-30 us on one core), from the count its family's
// rule gives: on fewer than kSmallLayerMinThreads threads it runs alone, else in
// at most kSmallLayerMaxJobs jobs. The wake-word model (4 depthwise 3x3 layers of
// 12 us and 4 1x1 layers of 28 us on 25 x 5 x 64) gained nothing from 2 jobs on 2
// threads under load (0.96-1.02 of its 1-thread time) and lost to 1 thread in a
// quiet minute (0.83), while on 4 threads its 4 jobs a layer ran 0.77-0.98 of the
// 1-thread time loaded and 0.98-1.02 quiet; on 8 threads the depthwise layers'
// 7 jobs took 0.83 quiet, and 4 of them 0.80-0.97 loaded (nodra_run medians of
// 200 predictions, 10-14 interleaved runs, paired; load 8-16 and 0.3-5).
// With its ReduceMean and Gemm below their own least tasks as well, the model
// makes no call into the pool at all on 2 threads, and ran there in 1.02 of the
// time of 1 thread on the same two cores (8 interleaved runs of 2000 predictions,
// paired; load 6-7), while one vCPU's own speed swung between 0.12 and 0.21 ms a
// prediction from one run to the next, seconds apart, at every thread count.
constexpr int32_t kSmallLayerMinJobs = 8;
constexpr int32_t kSmallLayerMinThreads = 4;
constexpr int32_t kSmallLayerMaxJobs = 4;
inline int32_t smallLayerJobs(int32_t threads, int32_t jobs) {
    if (threads < kSmallLayerMinThreads) return 1;
    return jobs < kSmallLayerMaxJobs ? jobs : kSmallLayerMaxJobs;
}

// A convolution family's table: one row per level core (best first, each naming
// its level in kLevel), whose factory builds the family's logic over that core for
// float32 and nothing for any other element type.
template <class Family, template <typename, int> class Logic, class... Cores>
KernelTable<typename Family::Factory> familyKernelTable() {
    return {{Cores::kLevel, &createFloatCore<Family, Logic<Cores, 1>>}...};
}

}  // namespace nodra::core::simd::conv_common
