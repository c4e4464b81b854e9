// What the one- and two-dimensional Large kernels share around their element
// loops: the per-shape tables and the run over the thread pool. Both pool a plan
// of (n, c) planes; the one-dimensional kernel's plan has planes one row high.
#pragma once

#include <cstdint>
#include <limits>
#include <memory>
#include <new>

#include "core/base/parallel_for.h"
#include "core/base/tensor.h"
#include "core/simd/aligned_alloc.h"
#include "core/simd/kernel_family.h"
#include "core/simd/pooling.h"
#include "core/simd/pooling_2d_large_kernels.h"
#include "core/simd/pooling_common.h"
#include "util/exceptions.h"
#include "util/shape.h"

namespace nodra::core::simd {

// The tables of one pair of shapes.
template <typename ValidEntry>
struct LargeTables {
    // Entry i stands for input column i - padLeft; empty for the portable loops.
    std::shared_ptr<ValidEntry> columnValid;
    int64_t columnValidEntries = 0;
    // Kind 1 only: one factor per output element of a plane, row-major.
    std::shared_ptr<float> averageFactors;
    int32_t outputCount = 0;  // the work count: every output element
};

// A level of the Large families: the form of its column validity table and its
// element loops.
template <typename Entry, Entry kValidEntry, bool kReadsValidity,
          void (*kRunRange)(const Pool2DLargePlan&, int32_t, int32_t)>
struct LargeLevel {
    using ValidEntry = Entry;
    static constexpr ValidEntry kValid = kValidEntry;
    static constexpr bool kUsesValidity = kReadsValidity;
    static void computeRange(const Pool2DLargePlan& plan, int32_t begin, int32_t end) {
        kRunRange(plan, begin, end);
    }
};

namespace large_levels {
namespace avx512 = pooling_2d_large_avx512;
namespace avx2 = pooling_2d_large_avx2;
namespace sse2 = pooling_2d_large_sse2;
namespace nosimd = pooling_2d_large_nosimd;
using AVX512 =
    LargeLevel<avx512::ValidEntry, avx512::kValid, avx512::kUsesValidity, &avx512::runRange>;
using AVX2 = LargeLevel<avx2::ValidEntry, avx2::kValid, avx2::kUsesValidity, &avx2::runRange>;
using SSE2 = LargeLevel<sse2::ValidEntry, sse2::kValid, sse2::kUsesValidity, &sse2::runRange>;
using NOSIMD =
    LargeLevel<nosimd::ValidEntry, nosimd::kValid, nosimd::kUsesValidity, &nosimd::runRange>;
}  // namespace large_levels

// Builds the tables for geometry g (pointers unset) and an output of `count`
// elements. padBottom and padRight enter the average divisor only. Raises
// NodraInvalidArgument for more than 2^31 - 1 output elements, std::bad_alloc when
// a table cannot be allocated.
template <typename Tag>
LargeTables<typename Tag::ValidEntry> buildLargeTables(const Pool2DLargePlan& g, uint64_t count,
                                                       int64_t padBottom, int64_t padRight,
                                                       bool countIncludePad) {
    using Entry = typename Tag::ValidEntry;
    if (count > static_cast<uint64_t>(std::numeric_limits<int32_t>::max())) {
        throw util::exceptions::NodraInvalidArgument("Pooling output has too many elements.");
    }
    LargeTables<Entry> t;
    t.outputCount = static_cast<int32_t>(count);
    if (t.outputCount == 0) {
        return t;
    }
    if (Tag::kUsesValidity) {
        // The smallest multiple of 8 above the last window's end. With at most
        // 2^31 - 1 output columns and strides below 2^32 this stays below 2^63.
        const int64_t entries = ((g.outputWidth - 1) * g.strideW + g.kernelW + 8) & ~int64_t(7);
        if (static_cast<uint64_t>(entries) > (uint64_t(1) << 56)) {
            throw std::bad_alloc();  // the byte count would not even be representable
        }
        std::shared_ptr<unsigned char> bytes;
        allocateAlignedBytes(bytes, static_cast<uint64_t>(entries) * sizeof(Entry));
        t.columnValid = std::shared_ptr<Entry>(bytes, reinterpret_cast<Entry*>(bytes.get()));
        t.columnValidEntries = entries;
        fillColumnValidity(t.columnValid.get(), entries, g.padLeft, g.inputWidth, Tag::kValid);
    }
    if (g.kind == kPoolingAverage) {
        allocateAlignedFloats(t.averageFactors, static_cast<uint64_t>(g.outputPlaneSize));
        fillAverageFactorRows(t.averageFactors.get(), g.outputWidth, g, padBottom, padRight,
                              countIncludePad);
    }
    return t;
}

// A global pooling (each output one whole plane) within the by-thread bounds
// (kByThreadShareElements a share, kByThreadShareMostElements a thread;
// core/base/parallel_for.h) goes to every thread by share of its planes
// (parallelForPlanesByThread): the layer before wrote the map by the same shares
// (a depthwise layer's planes by thread), so each thread reads its planes from its
// own caches, where grains by work read half of them from the other cores, or all
// of them on the caller alone. The squeeze-excite scale after it reads the same map
// within the same bounds. Case: mobilenet_v3_large's squeeze-excite averages on 4
// threads (bench/models; bench/notes/models.md).

// Computes every output element of geometry g with the tables t on the
// instance's thread pool, weighed by the window's size (on the calling thread when
// the instance is gone or the work is small).
template <typename Tag>
void runLargePlan(const KernelContext& instance, Pool2DLargePlan plan,
                  const LargeTables<typename Tag::ValidEntry>& t, core::Tensor* output,
                  const core::ConstTensor* input) {
    if (t.outputCount == 0) {
        return;
    }
    plan.input = input->getDataAs<float>();
    plan.output = output->getMutableDataAs<float>();
    plan.columnValid = t.columnValid.get();
    plan.averageFactors = t.averageFactors.get();
    if (plan.output == nullptr || (plan.input == nullptr && plan.inputPlaneSize != 0)) {
        throw util::exceptions::NodraInvalidArgument("Pooling tensor has no data.");
    }
    // Each output reads its window: small poolings stay on the calling thread. A
    // window value costs this family about three elements of a copy, and counted as
    // one, ResNet-50's and MobileNet-v2's global averages stayed on the caller and
    // ran slower than split. Case: pooling_2d_large_bench BM_GlobalAvgPool7x7x2048
    // (bench/notes/kernel_tasks.md). (Window sides are int32: the product stays
    // below 2^64.)
    constexpr uint64_t kLargeWindowValueWork = 3;
    const uint64_t window = static_cast<uint64_t>(plan.kernelH) *
                            static_cast<uint64_t>(plan.kernelW) * kLargeWindowValueWork;
    const auto compute = [&plan](uint64_t begin, uint64_t end) {
        Tag::computeRange(plan, static_cast<int32_t>(begin), static_cast<int32_t>(end));
    };
    if (largeIsGlobal(plan) && plan.inputPlaneSize > 0 &&
        parallelForPlanesByThread(instance, static_cast<uint64_t>(t.outputCount),
                                  static_cast<uint64_t>(plan.inputPlaneSize), compute)) {
        return;
    }
    core::parallelForOwnerWork(instance, 0, t.outputCount, 1, window, util::kMinTaskElements,
                               [&compute](int64_t begin, int64_t end) {
                                   compute(static_cast<uint64_t>(begin),
                                           static_cast<uint64_t>(end));
                               });
}

}  // namespace nodra::core::simd
