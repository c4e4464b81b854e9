// The pointwise planner's tuned constants and the sizes that both the planner
// (conv_pointwise.cpp) and the forms' rules (conv_pointwise_forms.cpp) derive from
// a problem. The figures behind the constants: bench/notes/conv_pointwise.md.
#pragma once

#include <algorithm>
#include <cstdint>

#include "core/simd/conv_family_common.h"
#include "core/simd/conv_pointwise.h"
#include "core/simd/conv_pointwise_kernels.h"
#include "util/thread_pool.h"

namespace nodra::core::simd {

// The pixel units (16 pixels each, all images) per job below which a job gets whole
// output-channel blocks rather than a short run of pixels (see plan()).
inline constexpr int64_t kPointwiseMinJobUnits = 32;
// A job carries at least this many multiply-adds, a quarter of a compute task's: a
// job of a small layer still takes several times what handing it to a polling worker
// costs (conv_bench wakeword_1x1_25x5x64_to_64; figures in bench/notes/conv_pointwise.md).
inline constexpr uint64_t kPointwiseMinJobWork = util::kMinTaskMultiplyAdds / 4;
// The jobs of a layer on the sgemm are pieces of an image's pixels of at most
// kPointwisePieceUnits units (one 256-pixel sgemm chunk) and at least
// kPointwiseMinPieceUnits (for layers that reduce the channels, shorter ones down to
// the core's kLeastPieceUnits where they cut the image evenly), up to
// kPointwiseJobsPerThread jobs per thread (see plan()): the threads that come free
// take the work of a slow one (conv_bench 56x56 64->256 and 14x14 256->1024 on 8
// threads; figures in bench/notes/conv_pointwise.md).
inline constexpr int64_t kPointwisePieceUnits = 16;
inline constexpr int64_t kPointwiseMinPieceUnits = 8;
inline constexpr int64_t kPointwiseJobsPerThread = 4;
// The most the busiest piece of an image may carry against the mean when pieces
// go below kPointwiseMinPieceUnits.
inline constexpr double kPointwiseEvenPieces = 1.2;
// The shortest piece (in units) that rounding a layer's pieces to whole rounds
// of the threads may cut (see roundedPieces()).
inline constexpr int64_t kPointwiseMinRoundPieceUnits = 4;
// Layers that add channels on cores with kExpansionsByBlock go by output-channel
// block while a thread's share of their output is at most this many floats (1 MiB,
// twice a core's L2 on the benchmark host): a larger share leaves the thread's caches
// before the depthwise layer after it reads it, so pieces of pixels, whose input the
// layer before wrote on the same thread, go instead (MobileNet-v2's 112x112 16->96 on
// 4 threads by pixels, on 8 by block).
inline constexpr uint64_t kExpansionsByBlockMostThreadFloats = uint64_t{1} << 18;
// Layers that add channels on cores with kExpansionsByBlock whose output-channel
// blocks give fewer items than the jobs they are worth take more, smaller blocks
// (see expansionRows()) of at least this many rows, four of the AVX2 sgemm's 6-row
// register groups, so that the threads that come free first take the blocks of a
// slow or preempted one. Layers that reduce the channels keep their split
// (MobileNet-v2's 14x14 64->384 and 7x7 160->960 on 8 threads; figures in
// bench/notes/conv_pointwise.md).
inline constexpr int64_t kPointwiseMinExpansionRows = 24;
// Layers on output-channel tiles (the channel forms, at AVX2): fewer output than
// input channels, at most kChannelTilesMostCout of them, images of
// kChannelTilesMinPixels to kChannelTilesMostPixels pixels, and none that the
// small-K tiles take. 7x7 images lose to the sgemm's panels, and 56x56 ones wait on
// the output's misses, a stripe's rows 3 lines each (MobileNet-v2's 14x14 384->64 and
// ResNet-50's 56x56 256->128 in conv_pointwise_bench; figures in bench/notes/conv_pointwise.md).
inline constexpr int32_t kChannelTilesMostCout = 512;
inline constexpr int64_t kChannelTilesMinPixels = 64;
inline constexpr int64_t kChannelTilesMostPixels = 1024;
// On several threads the output-channel tiles' pieces of an image keep at least
// this many units (48 pixels): a job reads all its block's weights once per piece,
// and shorter pieces spent more time bringing them in than in the products
// (ResNet-50's 14x14 1024->512 on 8 threads; figures in bench/notes/conv_pointwise.md).
inline constexpr int64_t kChannelTilesMinPieceUnits = 3;

// The most weights of a layer on the sgemm whose pieces of pixels take all its
// output channels in one block (piecesOfAllRows() in conv_pointwise.cpp): 128 Ki
// floats, 512 KiB, a core's L2 on the benchmark host, which every piece reads
// (ResNet-50's 28x28 256->512 skip products on 4 threads).
inline constexpr int64_t kPiecesOfAllRowsMostWeights = int64_t{128} << 10;

// The pixels of a unit of the output-channel tiles' jobs: the plan counts runs of
// 16 pixels, the jobs halves of them, so that the pieces of an image end on any
// multiple of 8 pixels and the busiest thread carries less above the mean
// (ResNet-50's 28x28 512->128 on 8 threads; figures in bench/notes/conv_pointwise.md).
inline constexpr int64_t kChannelTilesUnitPixels = 8;

// Channel-reducing layers on output-channel tiles, small images (kLocalPiecesMostPixels)
// and small weights (kLocalPiecesMostWeights) take all output channels in one block
// split into pieces of pixels (localPieces()): each job reads its pixels' channels
// once and only the small weights are read by every job (conv_pointwise_bench
// mv2_stage_14x14_*).
inline constexpr int64_t kLocalPiecesMostPixels = 256;
inline constexpr int64_t kLocalPiecesMostWeights = int64_t{64} << 10;
// At most this many pieces a thread: each piece reads all the block's weights again.
// Case: conv_pointwise_bench mv2_14x14x576_to_96 on 4 threads.
inline constexpr int64_t kLocalPiecesRounds = 2;

// Layers on output-channel tiles of at most kSlicedMostPixels pixels with more
// than kLocalPiecesMostWeights weights and a multiple of kSlicedChannelMultiple x
// kPointwiseSlices input channels sum their input channels in kPointwiseSlices slices
// on every thread count (see pointwiseChannelJob()), so the sums are the same on any
// pool. On kSlicedSplitMinThreads threads or more the slices' products run as jobs of
// their own, one slice an item, into partial sums that a second round adds: each
// thread then reads the channels the layer before left in its own cache (ResNet-50's
// 14x14 1024->256 on 8 threads; figures in bench/notes/conv_pointwise.md).
// Slices of whole groups of 4 channels rather than octets: DenseNet-121's 14x14
// reducers of 544, 608, ..., 992 channels take the rounds as their neighbours of a
// multiple of 64 do, and read their input from the threads' own caches instead of
// pieces of pixels of every channel (densenet121 on 4 threads; figures in
// bench/notes/models.md).
// An input written by a depthwise layer (PointwiseProblem::inputFromDepthwise) lowers
// the least weights to kSlicedFromDepthwiseMostLocalWeights: each thread's slice then
// reads the channels its share of the depthwise layer wrote. Other inputs keep the
// local pieces. Case: conv_pointwise_bench mv2_stage_14x14_* against
// densenet_14x14x256_to_128, 4 threads.
inline constexpr int32_t kPointwiseSlices = 8;
inline constexpr int32_t kSlicedChannelMultiple = 4;
inline constexpr int64_t kSlicedFromDepthwiseMostLocalWeights = int64_t{16} << 10;
inline constexpr int64_t kSlicedMostPixels = 256;
inline constexpr int32_t kSlicedSplitMinThreads = 4;
// The most floats of the partial sums: 64 MiB.
inline constexpr uint64_t kSlicedMaxPartialFloats = uint64_t{1} << 24;

// Layers that add channels on cores with kExpansionsByBlock, from at most
// kThreadBlocksMostCin input channels on images of at least kThreadBlocksMinPixels
// pixels, whose blocks are fewer than the threads, take one output-channel block per
// thread instead, its rows the output channels over the threads rounded up to
// whole register columns of 4 (the busiest block within kPointwiseEvenPieces of the
// mean), each block in pieces of twice the jobs over the blocks (see
// threadBlockPieces()): thread t writes the channels that the depthwise layer after
// it takes on thread t (MobileNet-v2's 112x112 16->96 on 8 threads). With more input
// channels each block would read the whole input for few output channels, so pieces
// of all the channels go instead (conv_pointwise_bench regnet_112x112x32_to_48, 4
// threads).
inline constexpr int32_t kThreadBlocksMostCin = 16;
inline constexpr int64_t kThreadBlocksMinPixels = 12544;

// Where the shared input packing ("sgemm-tail-dots-shared") pays for its extra pass.
// At least this many output-channel blocks: fewer save too few packings
// (conv_pointwise_bench densenet_7x7x768_to_128, 4 threads).
inline constexpr int32_t kPointwiseSharedInputMinBlocks = 8;
// At most this many input channels: a deeper pack is read by every job from other
// cores' caches (rn50_7x7x2048_to_512, 8 threads).
inline constexpr int32_t kPointwiseSharedInputMostCin = 512;
// At least this many input floats per image: a smaller layer saves less than the pass
// costs. The bound lies between regnet_7x7x440_to_440 on 4 threads (smaller, loses)
// and ResNet-50's 7x7 512->2048 on 4 and 8 threads (larger, gains; nodra_run --profile).
inline constexpr int64_t kPointwiseSharedInputMinFloats = 24576;

// A layer that runs as one job packs its input once for its blocks of sgemm tile
// rows (each followed by its rows' dot products while their weights are in cache)
// when the pack holds at most this many floats (256 KiB, half the L2 it is read
// from; regnet_14x14x208_to_208 and regnet_7x7x440_to_440 on 1 thread).
inline constexpr int64_t kPointwiseSharedInputOneJobMostFloats = 65536;

// The most jobs a layer's work is worth on `threads` threads (1: it runs alone).
inline int64_t pointwiseMaxJobs(const PointwiseProblem& problem, int32_t threads) {
    const int64_t work =
        static_cast<int64_t>(problem.cout) * problem.cin * ((problem.pixels + 3) / 4 * 4);
    if (conv_common::runsAlone(static_cast<uint64_t>(work), kPointwiseMinJobWork)) return 1;
    return util::tasksForWork(threads, static_cast<uint64_t>(work), kPointwiseMinJobWork);
}

// The sizes of the slices' rounds (kSlicedSplitMinThreads): the floats of the partial
// sums, the items of the products' round, the pieces of pixels per block of octets
// and the items of the sums' round.
struct PointwiseSliceRounds {
    uint64_t floats;
    int64_t sliceItems, sumPieces, sumItems;
};

inline PointwiseSliceRounds pointwiseSliceRounds(const PointwiseProblem& problem, int32_t threads) {
    const int64_t blocks = pointwiseOctetBlocks((problem.cout + 7) / 8);
    PointwiseSliceRounds r{};
    r.floats = static_cast<uint64_t>(kPointwiseSlices) * static_cast<uint64_t>(problem.batch) *
               static_cast<uint64_t>(blocks) *
               static_cast<uint64_t>(pointwisePartialRows(problem.pixels)) * kPointwiseChannelLd;
    r.sliceItems = static_cast<int64_t>(problem.batch) * kPointwiseSlices;
    // Pieces of whole groups of 8 pixels, enough for an item a thread and as many
    // items for every thread where the image's groups allow it: a thread with one
    // item more holds the round up for all (conv_pointwise_bench
    // mv2_stage_14x14_96_576 on 4 threads). The pieces only cut the pixels: every
    // sum adds the same slices in the same order.
    const int64_t groups = (problem.pixels + 7) / 8;
    const int64_t perBlock = static_cast<int64_t>(problem.batch) * blocks;
    r.sumPieces =
        std::min<int64_t>(groups, std::max<int64_t>(1, (threads + perBlock - 1) / perBlock));
    for (int64_t pieces = r.sumPieces; pieces <= groups; ++pieces) {
        if (perBlock * pieces % threads == 0) {
            r.sumPieces = pieces;
            break;
        }
    }
    r.sumItems = perBlock * r.sumPieces;
    return r;
}

}  // namespace nodra::core::simd
