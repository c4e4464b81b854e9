// The large-kernel convolution's forms table and the sizes behind its rows
// (conv_large_kernel_forms.h). The figures behind the limits are in
// bench/notes/conv_large_kernel.md.
#include "core/simd/conv_large_kernel_forms.h"

#include <algorithm>

#include "core/simd/conv_family_common.h"
#include "util/thread_pool.h"

namespace nodra::core::simd {
namespace {

using conv_common::kInt32Max;

bool fits(const LargeKernelProblem& p, IsaLevel level, int threads, LargeKernelSizes& s) {
    s = largeKernelSizes(p, level, threads);
    return !s.tooLarge;
}

bool channelLanesApplies(const LargeKernelProblem& p, IsaLevel level, int threads) {
    LargeKernelSizes s;
    return fits(p, level, threads, s) && s.laneBlocks > 0;
}

bool channelBlocksApplies(const LargeKernelProblem& p, IsaLevel level, int threads) {
    LargeKernelSizes s;
    return fits(p, level, threads, s) && s.blocks > 1;
}

bool tilesApplies(const LargeKernelProblem& p, IsaLevel level, int threads) {
    LargeKernelSizes s;
    return fits(p, level, threads, s);
}

}  // namespace

LargeKernelSizes largeKernelSizes(const LargeKernelProblem& p, IsaLevel level, int threadCount) {
    const int32_t threads = threadCount < 1 ? 1 : threadCount;
    LargeKernelSizes s;
    s.group = largeKernelGroup(level);
    s.groups = (p.cout + s.group - 1) / s.group;
    s.tileRows = (p.outH + 3) / 4;
    s.tilesW = (p.outW + 7) / 8;
    s.rowWidth = (p.kw + 10) / 4 * 4;
    const int64_t channel = static_cast<int64_t>(p.kh + 3) * s.rowWidth;
    const int64_t patch = channel * p.cin;
    // A work area of up to 2^28 floats (1 GiB), and int32 unit counts.
    constexpr int64_t kMaxFloats = int64_t{1} << 28;
    const int64_t tilesPerImage = s.tileRows * s.tilesW;
    if (p.batch < 1 || tilesPerImage > kInt32Max / p.batch || patch > kMaxFloats ||
        static_cast<int64_t>(s.groups) * s.group * 32 > kMaxFloats) {
        s.tooLarge = true;
        return s;
    }
    s.channelFloats = static_cast<int32_t>(channel);
    s.patchFloats = patch;
    s.tiles = tilesPerImage * p.batch;
    // Up to 4 jobs per thread in whole rounds of the threads, each of at least
    // util::kMinTaskMultiplyAdds multiply-adds; one job on one thread.
    const uint64_t work = static_cast<uint64_t>(s.tiles) * 32 * static_cast<uint64_t>(s.groups) *
                          s.group * static_cast<uint64_t>(p.cin) * p.kh * p.kw;
    s.maxJobs = threads > 1 ? util::jobsForWork(threads, work, util::kMinTaskMultiplyAdds, 4) : 1;
    // Fewer tiles than jobs: each tile's channel groups in as many blocks as the
    // jobs want of it, so that every thread gets units (a 14 x 14 map has 8 tiles).
    if (s.tiles < s.maxJobs && s.groups > 1) {
        const int64_t want = std::min<int64_t>(s.groups, (s.maxJobs + s.tiles - 1) / s.tiles);
        const int64_t blockGroups = (s.groups + want - 1) / want;
        const int64_t blocks = (s.groups + blockGroups - 1) / blockGroups;
        if (blocks > 1 && s.tiles <= kInt32Max / blocks) {
            s.blockGroups = static_cast<int32_t>(blockGroups);
            s.blocks = static_cast<int32_t>(blocks);
        }
    }
    // The share of the computed values the tiles store: positions of whole tiles,
    // channels of whole groups.
    s.tileShare = static_cast<double>(p.outH) * p.outW * p.cout /
                  (static_cast<double>(s.tileRows) * 4 * s.tilesW * 8 * s.groups * s.group);
    // The channel lanes, on the AVX-512 core, for rows of at most kLanesMaxWidth
    // columns where they leave no more lanes unused than the tiles (channels of
    // whole blocks of 32); units of an output row and a block of 32 channels.
    const int64_t laneBlocks = (p.cout + kLaneBlock - 1) / kLaneBlock;
    const double laneShare = static_cast<double>(p.cout) / (laneBlocks * kLaneBlock);
    if (level == IsaLevel::AVX512 && p.outW <= kLanesMaxWidth && laneShare >= s.tileShare) {
        const int64_t laneRow = p.outW + p.kw - 1;
        const int64_t lanePlane = laneRow * (p.outH + p.kh - 1);
        const int64_t lanePatch = lanePlane * p.cin;
        const int64_t blocks = laneBlocks;
        const int64_t rows = p.batch * p.outH;
        if (lanePlane <= kMaxFloats / p.cin && rows <= kInt32Max / blocks) {
            s.laneBlocks = static_cast<int32_t>(blocks);
            s.laneRowWidth = static_cast<int32_t>(laneRow);
            s.lanePlaneFloats = lanePlane;
            s.lanePatchFloats = lanePatch;
            s.laneUnits = rows * blocks;
            s.laneShare = laneShare;
            const uint64_t laneWork = static_cast<uint64_t>(rows) * p.outW * blocks * kLaneBlock *
                                      static_cast<uint64_t>(p.cin) * p.kh * p.kw;
            s.laneMaxJobs =
                threads > 1 ? util::jobsForWork(threads, laneWork, util::kMinTaskMultiplyAdds, 4)
                            : 1;
        }
    }
    return s;
}

uint64_t largeKernelLaneWorkFloats(const LargeKernelSizes& s) {
    return static_cast<uint64_t>(kLaneBlock) * 16;
}

uint64_t largeKernelWorkFloats(const LargeKernelSizes& s, int32_t blockGroups) {
    return static_cast<uint64_t>(s.patchFloats) +
           static_cast<uint64_t>(blockGroups) * static_cast<uint64_t>(s.group) * 32;
}

const LargeKernelFormTable& largeKernelForms() {
    static const LargeKernelFormTable table = {
        {"channel-lanes", channelLanesApplies, LargeKernelForm::ChannelLanes,
         LargeKernelForm::ChannelLanes},
        {"channel-blocks", channelBlocksApplies, LargeKernelForm::ChannelBlocks,
         LargeKernelForm::ChannelBlocks},
        {"tiles", tilesApplies, LargeKernelForm::Tiles, LargeKernelForm::Tiles},
    };
    return table;
}

}  // namespace nodra::core::simd
