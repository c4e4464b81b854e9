// What the one- and two-dimensional Pack8 kernels share around their block loops:
// the levels, the block geometry and tables of one pair of shapes, and the run
// over the thread pool. Both pool a plan of (n, c) planes; the one-dimensional
// kernel's plan has planes one row high.
#pragma once

#include <cstdint>
#include <limits>
#include <memory>

#include "core/base/parallel_for.h"
#include "core/base/tensor.h"
#include "core/simd/aligned_alloc.h"
#include "core/simd/kernel_family.h"
#include "core/simd/pooling.h"
#include "core/simd/pooling_2d_pack8_kernels.h"
#include "core/simd/pooling_common.h"
#include "util/exceptions.h"
#include "util/thread_pool.h"

namespace nodra::core::simd {

// Inputs read per task: a quarter of util::kMinTaskElements. The maps pooled
// between convolutions are in the caches the convolution's threads left them in,
// and a pooling read at its full rate takes a few microseconds per task: with the
// common minimum VGG's 2x2 maxima ran on the caller alone or in a few tasks.
// Case: bench/models vgg_block on 8 threads (bench/notes/kernel_tasks.md).
constexpr uint64_t kPack8MinTaskElements = util::kMinTaskElements / 4;

// A level: the form of its column validity table, its block width and its block
// loops.
template <typename Entry, Entry kValidEntry, int32_t kWidth,
          void (*kRunRange)(const Pool2DPack8Plan&, int32_t, int32_t)>
struct Pack8Level {
    using ValidEntry = Entry;
    static constexpr ValidEntry kValid = kValidEntry;
    static constexpr int32_t kBlockWidth = kWidth;
    static void computeRange(const Pool2DPack8Plan& plan, int32_t begin, int32_t end) {
        kRunRange(plan, begin, end);
    }
};

// The Pack8Level of one instruction-set namespace of pooling_2d_pack8_kernels.h.
#define NODRA_PACK8_LEVEL(ns) Pack8Level<ns::ValidEntry, ns::kValid, ns::kBlockWidth, &ns::runRange>

// The tables of one pair of shapes.
template <typename Tag>
struct Pack8Tables {
    // Entry i stands for input column i - padLeft.
    std::shared_ptr<typename Tag::ValidEntry> columnValid;
    // Kind 1 only: one row of factorRowLength factors per output row of a plane.
    std::shared_ptr<float> averageFactors;
    int32_t blockCount = 0;  // the work count: every block of every plane
};

// Completes the block geometry of g (kernel geometry and extents set, pointers
// unset) for `planes` planes and builds its tables. padBottom and padRight enter
// the average divisor only. Raises NodraInvalidArgument for more than 2^31 - 1
// blocks, std::bad_alloc when a table cannot be allocated.
template <typename Tag>
Pack8Tables<Tag> buildPack8Tables(Pool2DPack8Plan& g, uint64_t planes, int64_t padBottom,
                                  int64_t padRight, bool countIncludePad) {
    using Entry = typename Tag::ValidEntry;
    constexpr int64_t W = Tag::kBlockWidth;
    g.blockWidth = Tag::kBlockWidth;
    g.fullBlockEnd = g.outputWidth / W * W;
    g.blocksPerRow = (g.outputWidth + W - 1) / W;
    g.blocksPerPlane = g.blocksPerRow * g.outputHeight;
    g.factorRowLength = g.blocksPerRow * W;
    const uint64_t maxBlocks = static_cast<uint64_t>(std::numeric_limits<int32_t>::max());
    if (g.blocksPerPlane != 0 && planes > maxBlocks / static_cast<uint64_t>(g.blocksPerPlane)) {
        throw util::exceptions::NodraInvalidArgument("Pooling output has too many blocks.");
    }
    Pack8Tables<Tag> t;
    t.blockCount = static_cast<int32_t>(planes * static_cast<uint64_t>(g.blocksPerPlane));
    if (t.blockCount == 0) {
        return t;
    }
    const int64_t entries = (g.factorRowLength - 1) * g.strideW + g.kernelW;
    std::shared_ptr<unsigned char> bytes;
    allocateAlignedBytes(bytes, static_cast<uint64_t>(entries) * sizeof(Entry));
    t.columnValid = std::shared_ptr<Entry>(bytes, reinterpret_cast<Entry*>(bytes.get()));
    fillColumnValidity(t.columnValid.get(), entries, g.padLeft, g.inputWidth, Tag::kValid);
    if (g.kind == kPoolingAverage) {
        allocateAlignedFloats(t.averageFactors,
                              static_cast<uint64_t>(g.outputHeight * g.factorRowLength));
        fillAverageFactorRows(t.averageFactors.get(), g.factorRowLength, g, padBottom, padRight,
                              countIncludePad);
    }
    return t;
}

// Computes every block of geometry g with the tables t on the instance's thread
// pool (on the calling thread when the instance is gone), tasks weighed by the
// blockWork inputs a block reads.
template <typename Tag>
void runPack8Plan(const KernelContext& instance, Pool2DPack8Plan plan, const Pack8Tables<Tag>& t,
                  uint64_t blockWork, core::Tensor* output, const core::ConstTensor* input) {
    if (t.blockCount == 0) {
        return;
    }
    plan.input = input->getDataAs<float>();
    plan.output = output->getMutableDataAs<float>();
    plan.columnValid = t.columnValid.get();
    plan.averageFactors = t.averageFactors.get();
    if (plan.output == nullptr || (plan.input == nullptr && plan.inputPlaneSize != 0)) {
        throw util::exceptions::NodraInvalidArgument("Pooling tensor has no data.");
    }
    const auto run = [&plan](int64_t begin, int64_t end) {
        Tag::computeRange(plan, static_cast<int32_t>(begin), static_cast<int32_t>(end));
    };
    std::shared_ptr<util::ThreadPool> pool = lockThreadPool(instance);
    if (!pool) {
        run(0, t.blockCount);
        return;
    }
    util::parallelForWork(*pool, 0, t.blockCount, 1, blockWork, kPack8MinTaskElements, run);
}

}  // namespace nodra::core::simd
