#include "core/simd/conv_pointwise.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <utility>
#include <vector>

#include "core/base/tensor.h"
#include "core/simd/aligned_alloc.h"
#include "core/simd/conv_addend.h"
#include "core/simd/conv_family_common.h"
#include "core/simd/conv_pointwise_kernels.h"
#include "core/simd/job.h"
#include "core/simd/sgemm_drivers.h"
#include "core/simd/sgemm_kernels.h"
#include "util/concat_message.h"
#include "util/datatype.h"
#include "util/exceptions.h"

namespace nodra::core::simd {

namespace {

// The pixel units (16 pixels each, all images) per job below which a job gets whole
// output-channel blocks rather than a short run of pixels (see plan()).
constexpr int64_t kPointwiseMinJobUnits = 32;
// A job carries at least this many multiply-adds: a quarter of a compute task's.
// The sgemm-based core runs a small layer at 20-25 G multiply-adds/s on one core, so
// a job still takes 5-7 us, against 0.2-3 us for handing 2-8 jobs to polling
// workers (bench/thread_pool_bench, BM_PoolEmptyJobSet). The wake-word model's
// 1x1 layers (25 x 5 positions, 64 -> 64, 512 K multiply-adds, 20-26 us) ran as
// one job on any thread count; in 4 jobs they take 15-19 us on 4 and 8 threads
// (bench/conv_bench wakeword_1x1_25x5x64_to_64, AVX-512). Layers that small now
// run alone (conv_common::runsAlone).
constexpr uint64_t kPointwiseMinJobWork = util::kMinTaskMultiplyAdds / 4;
// The jobs of a layer on the sgemm are pieces of an image's pixels of at most
// kPointwisePieceUnits units (one 256-pixel sgemm chunk) and at least
// kPointwiseMinPieceUnits (for layers that reduce the channels, shorter ones
// down to the core's kLeastPieceUnits where they cut the image evenly), up to
// kPointwiseJobsPerThread jobs per thread (see plan()). 8 threads, AVX-512,
// paired against one job per thread (bench/conv_bench, a loaded machine): 56x56
// 64->256 0.89, 256->64 0.84, 28x28 128->512 0.75, 14x14 256->1024 0.62;
// ResNet-50 median 0.92.
// Layers of whole small images in several output-channel blocks have each
// block's job pack its image's columns for the sgemm again. Measured on 8
// threads of cores 0-7 and dropped: the columns packed once per compute, in a
// round of their own (slices of 32 input channels in the sgemm's pre-packed B
// layout), read by every block's products (pre-packed B, the same sums):
// ResNet-50's 7 x 7 512->2048 (32 blocks, 4 packs a thread) 0.92-0.99 in three
// model runs and 1.01-1.06 in the next three (nodra_run --profile, medians of
// 6-16 interleaved rounds, load 9-16), conv_bench best-model 0.97-0.99;
// 2048->512 (8 blocks, one pack a thread either way) 0.89-1.05 in the model,
// 1.09 in best-model and 1.14-1.25 warm (conv_pointwise_bench, where every core
// keeps the input in its cache); MobileNet-v2's 7 x 7 160->960 (24 blocks)
// 1.21-1.29 in the model (the pack's round costs more than the small packs it
// saves), 960->160 and 576->160 (8 blocks) 0.97-1.0. Nor did more blocks with their own packs:
// 2048->512 in 16 blocks of 32 rows 1.15 (1.05 in 2 pieces of 32 and 17 pixels
// each), in 32 of 16 rows 1.055, 22 of 24 rows 0.99, 8 blocks in 2 pieces 1.08
// (conv_pointwise_bench, medians of 8 interleaved rounds, load 16).
constexpr int64_t kPointwisePieceUnits = 16;
constexpr int64_t kPointwiseMinPieceUnits = 8;
constexpr int64_t kPointwiseJobsPerThread = 4;
// The most the busiest piece of an image may carry against the mean when pieces
// go below kPointwiseMinPieceUnits.
constexpr double kPointwiseEvenPieces = 1.2;
// The shortest piece (in units) that rounding a layer's pieces to whole rounds
// of the threads may cut (see roundedPieces()).
constexpr int64_t kPointwiseMinRoundPieceUnits = 4;
// Layers that add channels on cores with kExpansionsByBlock whose output-channel
// blocks give fewer items than the jobs they are worth take more, smaller blocks
// (see expansionRows()) of at least this many rows, four of the AVX2 sgemm's
// 6-row register groups, so that the threads that come free first take the
// blocks of a slow or preempted one, as the depthwise layers after them do with
// their planes. MobileNet-v2 on 8 threads of cores 0-7, per layer against the
// blocks of one or two items per thread (nodra_run --profile, medians of 8-12
// interleaved rounds, six sessions, load 5-18): 14 x 14 64->384 (16 blocks of
// 24 rows, 32 items, where 4 of 96 gave 8) 0.86-1.01, 96->576 (16 of 36, 32
// items, against 16) 0.86-0.99, 28 x 28 32->192 (4 of 48, 32 items, against 16)
// 0.87-1.01, 7 x 7 160->960 (24 of 40 against 8 of 120) 0.88-1.035 and
// 320->1280 (32 of 40 against 16 of 80) 0.89-0.97, the most gained on the
// busiest machine. Blocks of whole register groups (rows a multiple of 12:
// 160->960 in 16 blocks of 60) gained less, 0.93-0.94 where those of 40 rows
// took 0.88-0.91. Layers that reduce the channels keep their split: 7 x 7
// 576->160, 960->160 and 960->320 in 3 pieces of 16-17 pixels (24 items where
// whole images gave 8) took 1.03-1.085, each piece packing its block's weights
// again, and 14 x 14 384->64 on channel tiles of 16 rows (32 items against 16)
// 1.005-1.04. 7 x 7 960->160 and 576->160 in 4 blocks of 40 rows, each in
// pieces of 32 and 17 pixels, against 8 blocks of 20 rows of the whole image
// (each job reading half the image's input and twice the weights; nodra_run
// --profile, medians of 4-8 interleaved rounds, six runs) took 0.89-0.96 at load
// 11-15, 0.96-1.02 at load 8-9 and 1.03-1.11 at load 5, and were dropped.
constexpr int64_t kPointwiseMinExpansionRows = 24;
// Layers on output-channel tiles (cores with kChannelTiles): fewer output than
// input channels, at most kChannelTilesMostCout of them, images of
// kChannelTilesMinPixels to kChannelTilesMostPixels pixels, and none that the
// small-K tiles take. 1 thread, AVX2, per layer in the models against the sgemm
// (nodra_run --profile, medians of 5 interleaved rounds): MobileNet-v2 14 x 14
// 192->64 0.91, 384->64 with the Add 0.87-0.88, 384->96 0.91, 576->96 with the
// Add 0.94; ResNet-50 28 x 28 512->128 0.94-0.97, 14 x 14 1024->256 0.94-0.97.
// Lost: 7 x 7 images (576->160 and 960->160 1.15-1.20 in conv_pointwise_bench;
// 1.06-1.09 with stripes of 56 pixels, the whole image in one),
// 56 x 56 (MobileNet-v2 96->24 and 144->24 with the Add 1.15-1.17 in the model,
// against 0.9 in the benchmark, whose output stays in cache between runs; 1.08-1.13
// again in the model, and in conv_pointwise_bench's evicted rows 0.96-1.0 at 56 x
// 56 and 1.2 at 112 x 112 32->16, where warm it is 1.0: the tiles store a
// stripe's rows 3 lines each, too few for the requests ahead of the products to
// hide an output's misses) and the small-K tiles' 28 x 28 layers (192->32 with
// the Add 1.0-1.06; 0.93-1.03 in the model, 144->32 0.94-1.03).
// ResNet-50's 14 x 14 1024->512 (512 output channels, 16 blocks of 4 octets)
// against the sgemm: in one process alternating both layers (paired medians of
// 30-200 runs, the input written by the pool's threads before each) 1 thread
// 0.90-0.92, 8 threads 0.96-0.98 (cores 0-7, load 4-7); in the model (nodra_run
// --profile, medians of 5-10 interleaved rounds) 1 thread 0.95, 8 threads 1.01.
// 56 x 56 256->128 lost (1.14 on 1 thread, 1.05 on 8): the pixel limit stays.
constexpr int32_t kChannelTilesMostCout = 512;
constexpr int64_t kChannelTilesMinPixels = 64;
constexpr int64_t kChannelTilesMostPixels = 1024;
// On several threads the output-channel tiles' pieces of an image keep at least
// this many units (48 pixels): a job reads all its block's weights once per piece
// (ResNet-50's 14 x 14 1024->512: 256 KiB a block, from L3), and pieces of 2 units
// spent more time bringing them in than in the products. ResNet-50's 14 x 14
// 1024->256 and 1024->512 in 4 pieces of 3-4 units (16 and 32 items) against 8
// and 7 pieces (32 items in 32 jobs, 56 in 32) on 8 threads of cores 0-7 (nodra_run,
// per-layer time from inside, medians of 3-5 interleaved rounds): 0.85-0.90 and
// 0.86-0.88 at load 7, 0.87-1.02 and 0.87-0.94 at load 11-12. 28 x 28 layers
// keep their pieces of 4 units: 196 or 98 pixels a piece took 0.92-1.04.
// Nor did smaller blocks pay: 14 x 14 1024->256 in 8 blocks of 4 octets over the
// 4 pieces (32 items, where 4 blocks of 8 octets give 16; a thread's items the
// blocks of one piece) against 4 blocks on 8 threads of cores 0-7 took 0.81-0.94
// in conv_pointwise_bench (warm, medians of 8-12 interleaved rounds, load 7-18),
// 1.03 and 1.13 in conv_bench best-model, and in the model (nodra_run --profile,
// medians of 6-16 interleaved rounds, load 9-16) 0.96-1.02, 0.90-0.93 and
// 0.87-0.88 in three runs and 1.05-1.10 in the next three; 1024->512 in 16
// blocks of 4 octets (64 items against 32) 1.04-1.06, 1024->256 in 8 pieces 1.03
// (conv_pointwise_bench).
constexpr int64_t kChannelTilesMinPieceUnits = 3;

// The pixels of a unit of the output-channel tiles' jobs: the plan counts runs
// of 16 pixels, the jobs halves of them, so that the pieces of an image end on
// any multiple of 8 pixels (the tiles take any run of pixels). ResNet-50's 28 x
// 28 reducers (49 runs of 16 in 16 pieces, two a thread on 8 threads) gave the
// thread of the last piece 7 runs against 6; in runs of 8 its busiest thread
// worked 8% above the mean instead of 16%, and the four layers with three
// unchanged 56 x 56 ones took 0.90-1.01 of the time, median 0.94 (8 threads of
// cores 0-7, load 3.5-4.3, the pool's per-loop wall times, medians of 100
// predictions, 8 paired runs). MobileNet-v2 on 8 threads 0.95 (8 interleaved
// runs); one thread runs each image as one run either way.
constexpr int64_t kChannelTilesUnitPixels = 8;

// Layers that reduce the channels on output-channel tiles (cores with
// kChannelTiles), on images of at most kLocalPiecesMostPixels pixels with at
// most kLocalPiecesMostWeights weights, take, on at least as many pixel units as
// threads, one block of all output channels in pieces of 1-2 units, as many as
// whole rounds of the threads allow (see localPieces()). Their input was just
// written by a depthwise layer split by channel planes, a share of every
// pixel's channels in each core's cache: a job reads its pixels' channels from
// the others' caches, across two L3s on 8 threads, where blocks of output
// channels over pieces of 3-4 units had every piece's input read by all its
// blocks' jobs. The weights, read-only and small, are read by every job instead.
// MobileNet-v2 on 8 threads of cores 0-7 (AVX2), 8 pieces of one block against
// 2-4 blocks of 4 pieces (nodra_run --profile, medians of 5-8 interleaved
// rounds, three runs, load 12-15): 14 x 14 384->64 with the Add 0.81-1.01
// (median 0.87), 384->96 0.79-0.92, 576->96 with the Add 0.78-0.90, 192->64
// 0.84-0.94; bench/conv_pointwise_bench mv2_stage_14x14_* (the layers after
// their depthwise layers, 4 interleaved rounds) 0.75 (576->96) and 0.75
// (384->64); 13 pieces of one unit took much the same, 4 pieces of one block
// 1.1. ResNet-50's 14 x 14 layers (1024 input channels) have 4-8 times the
// weights and keep their blocks.
constexpr int64_t kLocalPiecesMostPixels = 256;
constexpr int64_t kLocalPiecesMostWeights = int64_t{64} << 10;

// Layers on output-channel tiles of at most kSlicedMostPixels pixels with more
// than kLocalPiecesMostWeights weights and a multiple of 8 x kPointwiseSlices
// input channels (ResNet-50's 14 x 14 1024->256 and 1024->512) sum their input
// channels in kPointwiseSlices slices on every thread count (see
// pointwiseChannelJob()). On kSlicedSplitMinThreads threads or more the slices'
// products run as jobs of their own, one slice an item, into partial sums that a
// second round adds: the layer before them (an expansion, by output-channel
// blocks) left each thread a share of the channels, which its slice then reads
// from its own cache, where pieces of pixels read every channel from every core.
// ResNet-50 against the pieces (nodra_run --profile, per-layer medians of 30-60
// runs, 2-5 interleaved rounds, load 1-5): 1024->256 0.81-0.89 and 1024->512
// 0.83-0.96 on 8 threads of cores 0-7, 0.85-0.93 and 0.89-0.90 on 4 (cores
// 0-3); the model on 8 threads 0.95-1.01 (median 0.986, 8 paired rounds). On 2
// threads 0.96 and 1.00-1.01: they keep the pieces. The 28 x 28 reducers (512->128,
// 512->256: partial sums of 400-800 KiB a slice) took 1.2-1.35 split. On one
// thread the slices' sums cost these layers 1.02-1.04 of the time of one chain.
constexpr int32_t kPointwiseSlices = 8;
constexpr int64_t kSlicedMostPixels = 256;
constexpr int32_t kSlicedSplitMinThreads = 4;
// The most floats of the partial sums: 64 MiB.
constexpr uint64_t kSlicedMaxPartialFloats = uint64_t{1} << 24;

// Layers that add channels on cores with kExpansionsByBlock, from at most
// kThreadBlocksMostCin input channels on images of at least
// kThreadBlocksMinPixels pixels, whose blocks are fewer than the threads (a split
// by pixels), take one output-channel block per thread instead, its rows the
// output channels over the threads rounded up to whole register columns of 4
// (the busiest block within kPointwiseEvenPieces of the mean), each block in
// pieces of twice the jobs over the blocks (see threadBlockPieces()): thread t
// writes the channels that the depthwise layer after it takes on thread t, its
// planes by thread, where it wrote a share of every channel's pixels. Every
// thread reads all the (few) input channels instead, and the layer before
// then writes over lines that every thread read. MobileNet-v2 on 8 threads of
// cores 0-7 (AVX2), 8 blocks against 1-2 (nodra_run --profile, medians of 4-8
// interleaved rounds, seven runs, load 6-15): 112 x 112 16->96 1.09-1.29, the
// depthwise layer after it 0.52-0.80 and the 32->16 projection before it
// 1.04-1.26, the three 0.94-1.08 (median 0.975; 0.985-1.005 in the two runs
// at load 6-9). 56 x 56 24->144 (8 blocks of 20 rows against 2 of 72) and its
// depthwise layers gained on the busiest machine (the pairs 0.89-0.99 at load
// 10-15) and lost on a quieter one (1.02-1.08 at load 8-9); 4 blocks of 24 and
// 36 rows gained less (the 112 x 112 three 0.95), and 28 x 28 32->192 in 8
// blocks of 24 rows against 4 of 48 nothing (0.92-1.06).
constexpr int32_t kThreadBlocksMostCin = 32;
constexpr int64_t kThreadBlocksMinPixels = 12544;

using core::ConstTensor;
using core::Tensor;

using conv_common::kInt32Max;

struct PointwiseNOSIMDFloatCore {
    static constexpr IsaLevel kLevel = IsaLevel::NOSIMD;
    static const blas::SgemmKernels* sgemm() { return nullptr; }
    static constexpr int64_t kPanelUnits = 1;
    static constexpr int64_t kLeastSgemmBlockRows = 0;
    static constexpr int64_t kLeastPieceUnits = 8;
    static constexpr bool kExpansionsByBlock = false;
    static constexpr int32_t kMostTailCols = 0;
    static constexpr int64_t kTransposedPixels = 0;
    static constexpr int32_t kTransposedMinCin = 0;
    static constexpr bool kChannelTiles = false;
    static void runJob(const PointwiseJob& j, int32_t b, int32_t e, void* w) {
        pointwise_nosimd::runJob(j, b, e, w);
    }
};
struct PointwiseSSE2FloatCore {
    static constexpr IsaLevel kLevel = IsaLevel::SSE2;
    static const blas::SgemmKernels* sgemm() { return nullptr; }
    static constexpr int64_t kPanelUnits = 1;
    static constexpr int64_t kLeastSgemmBlockRows = 0;
    static constexpr int64_t kLeastPieceUnits = 8;
    static constexpr bool kExpansionsByBlock = false;
    static constexpr int32_t kMostTailCols = 0;
    static constexpr int64_t kTransposedPixels = 0;
    static constexpr int32_t kTransposedMinCin = 0;
    static constexpr bool kChannelTiles = false;
    static void runJob(const PointwiseJob& j, int32_t b, int32_t e, void* w) {
        pointwise_sse2::runJob(j, b, e, w);
    }
};
struct PointwiseAVX2FloatCore {
    static constexpr IsaLevel kLevel = IsaLevel::AVX2;
    static const blas::SgemmKernels* sgemm() { return &blas::sgemm_avx2::kKernels; }
    // Units (16 pixels) of a register tile's columns.
    static constexpr int64_t kPanelUnits = 1;
    static constexpr int64_t kLeastSgemmBlockRows = 0;
    // The shortest piece of pixels (in units) of the jobs on the sgemm of a
    // layer that reduces the channels, where the pieces cut the image evenly
    // (see plan()): pieces of 32 pixels give MobileNet-v2's 14 x 14 projections
    // (576->96, 384->96) 28 jobs where pieces of 128 gave 8, and its 28 x 28
    // ones (192->32) 25 jobs by thread where they fell back to 8 runs of units,
    // so that the threads that come free first take the work of a slow or
    // preempted one. On 8 threads of cores 0-7 against the pieces of 128 pixels
    // (nodra_run --profile, medians of 5 interleaved rounds, load 4-10): 14 x 14
    // 0.93-0.96 on a quiet machine and 0.78-0.79 on a busy one, 28 x 28 0.86
    // and 0.73. The expansions lost on a quiet machine (14 x 14 96->576 and
    // 64->384: 1.2-1.35), as did pieces of 64 pixels for all layers on a busy
    // one (MobileNet-v2 0.96 against 0.94 with pieces of 32).
    static constexpr int64_t kLeastPieceUnits = 2;
    // Layers that add output channels give each thread whole output-channel
    // blocks of every pixel (see runOfItem()): the channels a depthwise layer
    // after them takes on that thread, its planes by thread. MobileNet-v2 on 8
    // threads of cores 0-7, per layer against the blocks of every thread's
    // pixels (nodra_run --profile, medians of 5-6 interleaved rounds in either
    // order, load 6-8): its depthwise layers after the 14 x 14 and 7 x 7
    // expansions 0.80-0.85 (14 x 14 x 576 at stride 2: 0.7-0.75), the 28 x 28 and
    // 14 x 14 expansions themselves 0.87-0.92, the model 0.92-0.94; ResNet-50's
    // expansions, followed by layers split by pixels, 0.95-0.98. Nor did a chain
    // of pixel bands pay: ResNet-50's expansions with the residual Add in one band
    // of pixels per thread (32 pieces of all output channels on 56 x 56, by
    // thread), so that the next block's reducer and Add read on thread t what
    // thread t wrote, took 1.04-1.23 of the time in the model on 8 threads of
    // cores 0-7 (nodra_run --profile, medians of 10 interleaved rounds, load 5-6)
    // while the reducers after them took 0.93-0.96, the stage 1.006; on 28 x 28
    // and 14 x 14 images (49 and 13 units) a thread's band of whole units carries
    // up to 1.14 and 1.23 of the mean, and the expansions in bands took 1.0-1.15
    // (bench/conv_pointwise_bench rn50_stage_*, both forms alternated in one
    // process). Splitting the reducers by output-channel blocks as well, the
    // other way to one split for both, took them 1.5-1.7 (28 x 28 and 14 x 14).
    static constexpr bool kExpansionsByBlock = true;
    // The dot products take the last pixels past the whole sgemm panels when
    // they are this many or fewer (half a 16-column panel).
    static constexpr int32_t kMostTailCols = 8;
    static constexpr int64_t kTransposedPixels = 0;
    static constexpr int32_t kTransposedMinCin = 0;
    // Layers that reduce the channels to at most kChannelTilesMostCout take the
    // output-channel tiles (pointwiseChannelJob).
    static constexpr bool kChannelTiles = true;
    static void runJob(const PointwiseJob& j, int32_t b, int32_t e, void* w) {
        pointwise_avx2::runJob(j, b, e, w);
    }
};
struct PointwiseAVX512FloatCore {
    static constexpr IsaLevel kLevel = IsaLevel::AVX512;
    static const blas::SgemmKernels* sgemm() { return &blas::sgemm_avx512::kKernels; }
    // Units (16 pixels) of a register tile's columns: 32 pixels.
    static constexpr int64_t kPanelUnits = 2;
    // The output-channel blocks of a layer's jobs on the sgemm keep at least this
    // many rows, its pieces shrinking to one register panel instead (see plan()):
    // blocks of 64 rows end on a 4-row register group and pack each piece's
    // pixels once per block.
    static constexpr int64_t kLeastSgemmBlockRows = 128;
    // The shortest piece of pixels (in units) of a layer's jobs on the sgemm
    // where the pieces cut the image evenly (see plan()): 14 x 14 images in
    // pieces of 4 units lost 15-18 % on 8 threads (256->1024, 1024->256).
    static constexpr int64_t kLeastPieceUnits = kPointwiseMinPieceUnits;
    static constexpr bool kExpansionsByBlock = false;
    // None: the sgemm takes a last panel of up to 16 columns on a narrow register
    // tile, and the whole image then reads the weights pre-packed.
    static constexpr int32_t kMostTailCols = 0;
    // Images of at most this many pixels with at least this many input channels
    // take the transposed products (pointwiseTransposedJob), the pixels in rows of
    // the register tiles. 7 x 7 images, 1 thread: 1x1 2048->512 4.10 ->
    // 3.06 ms, 512->2048 with the residual Add 3.74 -> 3.30, 960->160 0.44 ->
    // 0.37; fewer input channels lost (160->960 0.45 -> 0.48: the sums' transposition
    // and a separate epilogue pass outweigh the products' gain), and so did 14 x 14
    // (256->1024 with the Add 2.53 -> 3.09 ms, 64->384 0.21 -> 0.35).
    static constexpr int64_t kTransposedPixels = 64;
    static constexpr int32_t kTransposedMinCin = 512;
    static constexpr bool kChannelTiles = false;
    static void runJob(const PointwiseJob& j, int32_t b, int32_t e, void* w) {
        pointwise_avx512::runJob(j, b, e, w);
    }
};

template <typename Core, int kVersion>
class PointwiseNDLogic final : public ConvolutionImpl<PointwiseND, kVersion> {
public:
    void init(KernelContext context, int32_t rank, int32_t cout, int32_t cin) override {
        if (rank < 0 || cout < 1 || cin < 1) {
            throw util::exceptions::NodraInvalidLayer("Invalid group size.");
        }
        context_ = std::move(context);
        rank_ = rank;
        cout_ = cout;
        cin_ = cin;
        weights_.reset();
        bias_.reset();
        planned_ = false;
    }

    void setWeights(const ConstTensor& weights) override {
        const Shape& shape = weights.getShape();
        std::vector<uint32_t> dims = {static_cast<uint32_t>(cout_), static_cast<uint32_t>(cin_)};
        for (int32_t d = 0; d < rank_; ++d) dims.push_back(1);
        if (weights.getDatatype() != util::kDatatypeFloat32 || shape.isUnsettled() ||
            shape.dims() != dims) {
            throw util::exceptions::NodraInvalidLayer("Invalid weight shape.");
        }
        const float* src = weights.getDataAs<float>();
        if (Core::sgemm() != nullptr) {
            // The sgemm packs its own panels: the matrix as it is.
            const uint64_t count = static_cast<uint64_t>(cout_) * static_cast<uint64_t>(cin_);
            std::shared_ptr<float> matrix;
            allocateAlignedFloats(matrix, count);
            for (uint64_t i = 0; i < count; ++i) matrix.get()[i] = src[i];
            weights_ = std::move(matrix);
            packedWeights_.reset();
            packedA_.reset();
            channelWeights_.reset();
            blocks_ = 1;
            blockSize_ = cin_;
            groups_ = 0;
            planned_ = false;
            return;
        }
        const int32_t blocks = (cin_ + 255) / 256;
        int32_t size = (cin_ + blocks - 1) / blocks;
        size += size & 1;
        const int32_t groups = (cout_ + 3) / 4;
        std::shared_ptr<float> packed;
        allocateAlignedFloats(packed, static_cast<uint64_t>(size) * blocks * groups * 4);
        float* dst = packed.get();
        for (uint64_t i = 0; i < static_cast<uint64_t>(size) * blocks * groups * 4; ++i) dst[i] = 0.0f;
        for (int32_t b = 0; b < blocks; ++b) {
            const int32_t count = cin_ - b * size < size ? cin_ - b * size : size;
            float* block = dst + static_cast<uint64_t>(b) * size * groups * 4;
            for (int32_t c = 0; c < cout_; ++c) {
                for (int32_t k = 0; k < count; ++k) {
                    block[static_cast<uint64_t>(c / 4) * count * 4 + static_cast<uint64_t>(k) * 4 +
                          c % 4] = src[static_cast<uint64_t>(c) * cin_ + b * size + k];
                }
            }
        }
        weights_ = std::move(packed);
        blocks_ = blocks;
        blockSize_ = size;
        groups_ = groups;
        planned_ = false;
    }

    void setBias(const ConstTensor& bias) override {
        const Shape& shape = bias.getShape();
        if (bias.getDatatype() != util::kDatatypeFloat32 || shape.isUnsettled() ||
            shape.elementCount() != static_cast<uint64_t>(cout_)) {
            throw util::exceptions::NodraInvalidLayer("Invalid bias shape.");
        }
        std::shared_ptr<float> packed;
        const int32_t padded = (cout_ + 3) / 4 * 4;
        allocateAlignedFloats(packed, static_cast<uint64_t>(padded));
        const float* src = bias.getDataAs<float>();
        for (int32_t c = 0; c < padded; ++c) packed.get()[c] = c < cout_ ? src[c] : 0.0f;
        bias_ = std::move(packed);
    }

    // Every spatial extent of the addend must equal the output's; batch and channel
    // may be broadcast from an extent of 1.
    bool addsAddendBeforeActivation() const override { return true; }

    // Own tiles: a step adds the addend of its pixels to the sums at the first
    // input-channel block, before its first store there. On the sgemm: one K block
    // (each element stored once, through the epilogue, which reads its addend
    // first; the dot products read it as they store), not the transposed products
    // (they store plain sums and add the addend after them). A job's addend is its
    // own output block.
    bool mayWriteOverAddend(const Shape& outputShape, const Shape& inputShape) override {
        plan(outputShape, inputShape);
        if (Core::sgemm() == nullptr || channel_) return true;
        return !transposed_ && cin_ <= Core::sgemm()->blockK;
    }

    bool prepare(const ConstTensor& addend, const Shape& outputShape) override {
        const Shape& shape = addend.getShape();
        bool spatialEqual = shape.rank() == outputShape.rank() && !shape.isUnsettled();
        for (uint32_t d = 2; spatialEqual && d < shape.rank(); ++d) {
            spatialEqual = shape.dims()[d] == outputShape.dims()[d];
        }
        if (!spatialEqual) {
            addend_.detach();
            return false;
        }
        return addend_.attach(addend, outputShape);
    }

    void compute(const Tensor& output, const ConstTensor& input) override {
        if (this->posActivation && rank_ > 2) {
            throw util::exceptions::NodraUnsupportLayer("ConvolutionND isn't support PRelu fusion");
        }
        if (!weights_) {
            throw util::exceptions::NodraInternalLogicError("Convolution: the weights are not set.");
        }
        if (output.getDatatype() != util::kDatatypeFloat32 ||
            input.getDatatype() != util::kDatatypeFloat32) {
            throw util::exceptions::NodraInternalLogicError("Unsupported data type");
        }
        const Shape& outShape = output.getShape();
        const Shape& inShape = input.getShape();
        plan(outShape, inShape);

        PointwiseJob job{};
        job.cin = cin_;
        job.cout = cout_;
        job.blocks = blocks_;
        job.blockSize = blockSize_;
        job.groups = groups_;
        job.units = jobUnits();
        job.unitPixels = unitPixels();
        job.batch = batch_;
        job.q = q_;
        job.width = width_;
        job.rank = rank_;
        job.tile64 = tile64_;
        job.pixels = pixels_;
        job.inBatch = static_cast<int64_t>(inShape.strides()[0]);
        job.inChannel = static_cast<int64_t>(inShape.strides()[1]);
        job.outBatch = static_cast<int64_t>(outShape.strides()[0]);
        job.outChannel = static_cast<int64_t>(outShape.strides()[1]);
        job.input = input.getDataAs<float>();
        job.output = output.getMutableDataAs<float>();
        job.weights = weights_.get();
        job.bias = bias_.get();
        job.normal = this->normalActivation.get();
        job.positional = this->posActivation.get();
        job.inputTileFloats = static_cast<int64_t>(blockSize_) * (tile64_ ? 64 : 16);
        job.sgemm = Core::sgemm();
        job.sgemmTile = sgemmTile_;
        job.tailCols = tailCols_;
        job.packedWeights = transposed_ ? packedWeights_.get() : nullptr;
        job.packedA = transposed_ ? nullptr : packedA_.get();
        job.packedABlockFloats = packedABlockFloats_;
        job.channelWeights = channel_ ? channelWeights_.get() : nullptr;
        job.slices = slices_;
        job.round = PointwiseRound::Jobs;
        job.partials = nullptr;
        job.sumPieces = sumPieces_;
        if (addend_.isAttached()) {
            const std::vector<int64_t> strides = addend_.stridesFor(outShape);
            job.addend = addend_.data();
            job.addBatch = strides[0];
            job.addChannel = strides[1];
        }
        if (jobs_.count() == 0) return;
        conv_common::ActivationRound activation(this->normalActivation.get(),
                                                this->posActivation.get());
        if (partials_) {
            job.partials = partials_.get();
            job.round = PointwiseRound::SliceProducts;
            const auto run = [&job](const Job& list) {
                return [&job, &list](int32_t i) {
                    Core::runJob(job, list[i].begin, list[i].end, list[i].work.get());
                };
            };
            runJobs(sliceJobs_, context_, run(sliceJobs_));
            job.round = PointwiseRound::SliceSums;
            runJobs(sumJobs_, context_, run(sumJobs_));
            return;
        }
        runJobs(jobs_, context_, [this, &job](int32_t i) {
            const JobRecord& record = jobs_[i];
            if (!blocksInner_) {
                Core::runJob(job, pieceStart(record.begin), pieceStart(record.end),
                             record.work.get());
                return;
            }
            for (int32_t item = record.begin; item < record.end; ++item) {
                const int32_t run = runOfItem(item);
                Core::runJob(job, pieceStart(run), pieceStart(run + 1), record.work.get());
            }
        });
    }

    const char* getAlgorithmName() const override { return "PointwiseND"; }
    IsaLevel getIsaLevel() const override { return Core::kLevel; }
    uint64_t getPlanCount() const override { return planCount_; }

private:
    // The first unit of piece i (pieces_ per image and output-channel block, of
    // near-equal length), or the end of all units at i = the number of pieces.
    // Pieces of whole sgemm pieces (see plan()) end on the register tiles' column
    // panels (pieceAlign_ = Core::kPanelUnits units) within the image, so that only
    // the image's last piece ends in a partial panel.
    int32_t pieceStart(int32_t i) const {
        const int64_t run = i / pieces_;
        const int64_t piece = i % pieces_;
        const int64_t units = jobUnits();
        const int64_t panels = (units + pieceAlign_ - 1) / pieceAlign_;
        const int64_t start = piece * panels / pieces_ * pieceAlign_;
        return static_cast<int32_t>(run * units + std::min<int64_t>(start, units));
    }

    // The pixels of a unit of the jobs, and the units of an image as the jobs count
    // them: the plan's runs of 16 pixels, halved on the output-channel tiles
    // (kChannelTilesUnitPixels).
    int32_t unitPixels() const { return channel_ ? kChannelTilesUnitPixels : 16; }
    int32_t jobUnits() const {
        return static_cast<int32_t>((pixels_ + unitPixels() - 1) / unitPixels());
    }

    // With blocksInner_, item i of the job list is piece p of image n in output-channel
    // block b, i = (n x pieces_ + p) x qBlocks_ + b: a job's items are the blocks of
    // consecutive pieces, so a thread's jobs cover its part of the pixels in every
    // output channel. The jobs go by thread (thread t starts on the t-th share of
    // them), and the layers before and after, split by pixels as well, hand thread
    // t the same pixels; with a job on one block over a run of pixels a thread's
    // input and output came from and went to other cores' caches. Returns the index
    // of that piece in the order of the units (block, image, piece), for
    // pieceStart(). Without blocksInner_ the items go in the order of the units,
    // a thread's jobs covering whole output-channel blocks of every pixel: for the
    // layers that add channels on cores with kExpansionsByBlock.
    int32_t runOfItem(int32_t item) const {
        const int32_t block = item % qBlocks_;
        const int32_t piece = item / qBlocks_;
        return (block * batch_ + piece / pieces_) * pieces_ + piece % pieces_;
    }

    // The pieces per image and output-channel block (at least pieces_) that make the
    // runs x pieces items whole rounds of the threads: of the jobs when there are
    // that many items, else of the threads, with pieces of at least leastUnits
    // units (kPointwiseMinRoundPieceUnits; on the output-channel tiles
    // kChannelTilesMinPieceUnits, the shortest piece they take anyway). Equal items
    // claimed in whole rounds end together, where 25 items on 8 threads (56 x 56
    // 256->64 in pieces of 8 units) took 4 rounds for 3.1 items' work per thread.
    // ResNet-50's 28 x 28 512->256 on the tiles now takes 16 pieces of 3-4 units
    // (64 items, 2 a job) where 13 pieces gave 52 items in 20 jobs of 2 and 12 of
    // 1: on 8 threads of cores 0-7 (nodra_run --profile, medians of 8-12
    // interleaved rounds, three runs, load 10-13) 0.89-0.95, its unchanged
    // neighbours 0.92-0.98 in the same rounds. Items short of the jobs may also
    // take up to a quarter more pieces (and one), down to pieces of one unit: 14 x
    // 14 images (13 units) in 8 pieces instead of 7, MobileNet-v2's
    // projections then 16 items (384->64 with the Add) or 32 (384->96, 576->96
    // with the Add) where they were 14 or 28, and ResNet-50's 1024->256 32 items
    // where they were 28. 8 threads of cores 0-7, per layer against 7 pieces
    // (nodra_run --profile, medians of 8-12 interleaved rounds, load 4-5):
    // 384->64 0.93-1.01, 384->96 0.90-0.97, 576->96 0.89-0.98 (two runs),
    // 1024->256 0.96-0.99; in one process alternating both (paired medians of
    // 300 runs, the input written by the pool's threads, two runs) 0.96-1.07,
    // 0.90-0.95, 0.90-1.0 and 0.98-1.04. Without a whole round of the jobs up to
    // that size, whole rounds of the threads (see below); `pieces` when neither
    // fits.
    int64_t roundedPieces(int64_t pieces, int64_t runs, int64_t jobs, int32_t threads,
                          int64_t leastUnits) const {
        const int64_t most = std::max<int64_t>(pieces, units_ / leastUnits);
        // Rounds of the threads may take up to a quarter more pieces (and one).
        const int64_t mostForThreads =
            std::max<int64_t>(most, std::min<int64_t>(units_, pieces + pieces / 4 + 1));
        // The first count up to `last` whose items make whole rounds of `round`, or 0.
        const auto rounded = [pieces, runs](int64_t round, int64_t last) -> int64_t {
            for (int64_t p = pieces; p <= last; ++p) {
                if ((runs * p) % round == 0) return p;
            }
            return 0;
        };
        if (runs * pieces < jobs) {
            const int64_t p = rounded(threads, mostForThreads);
            return p > 0 ? p : pieces;
        }
        const int64_t p = rounded(jobs, most);
        if (p > 0) return p;
        // No count there makes whole rounds of the jobs: whole rounds of the
        // threads give each thread's run of jobs as many items as the others'.
        // 56 x 56 256->64 in 49 pieces of 4 units over 32 jobs gave some threads 7
        // pieces and the others 6, in 56 of 3-4 units each 7: ResNet-50's two such
        // layers on 8 threads of cores 0-7 took 0.92-0.99 of the time, median 0.95
        // (the pool's per-loop wall times, medians of 100 predictions, 6 paired
        // runs, load 2.5-3.3); MobileNet-v2 (56 x 56 144->24 and 96->24, 28 x 28
        // 144->32 in 32 pieces for 24 jobs) within the noise on 8 threads (8
        // paired runs).
        const int64_t q = rounded(threads, mostForThreads);
        return q > 0 ? q : pieces;
    }

    // The pieces per image of a layer on the output-channel tiles that takes one
    // block of all output channels (kLocalPiecesMostPixels): the most whole rounds
    // of the threads that the image's units give, pieces of at least one unit;
    // 0 for the layers that keep their blocks (one thread, fewer units than
    // threads, larger images or more weights).
    int64_t localPieces(int32_t threads, int64_t maxJobs, int64_t pixels) const {
        if (maxJobs < threads || threads < 2 || units_ < threads ||
            pixels > kLocalPiecesMostPixels ||
            static_cast<int64_t>(cout_) * cin_ > kLocalPiecesMostWeights) {
            return 0;
        }
        return units_ / threads * threads;
    }

    // The rows of the output-channel blocks of a layer that adds channels, one
    // block per thread (kThreadBlocksMostCin), or 0 where it keeps its blocks
    // (qBlocks of them now).
    int64_t threadBlockRows(int32_t threads, int64_t qBlocks, int64_t pixels) const {
        if (!Core::kExpansionsByBlock || Core::sgemm() == nullptr || threads < 2 || cout_ <= cin_ ||
            cin_ > kThreadBlocksMostCin || pixels < kThreadBlocksMinPixels || qBlocks >= threads) {
            return 0;
        }
        const int64_t rows = ((cout_ + threads - 1) / threads + 3) / 4 * 4;
        const bool even = static_cast<double>(rows * threads) <=
                          kPointwiseEvenPieces * static_cast<double>(cout_);
        return even && rows < cout_ ? rows : 0;
    }

    // The pieces per image of each of `blocks` blocks (threadBlockRows()): twice
    // the jobs over the blocks, at most the image's units.
    int64_t threadBlockPieces(int64_t jobs, int64_t blocks) const {
        return std::min<int64_t>(units_, std::max<int64_t>(1, 2 * jobs / blocks));
    }

    // The rows of the output-channel blocks of a layer that adds channels, on
    // cores with kExpansionsByBlock, whose blocks of q rows fall short of the jobs
    // with `pieces` pieces per image: the most blocks, up to the jobs' items,
    // whose items (their pieces rounded as roundedPieces() does) make whole rounds
    // of the threads, with blocks of at least kPointwiseMinExpansionRows rows and
    // items of at least kPointwiseMinJobWork multiply-adds; q when no count of
    // more blocks than now fits.
    int64_t expansionRows(int64_t q, int64_t pieces, int64_t jobs, int32_t threads,
                          int64_t pixels) const {
        const int64_t current = (cout_ + q - 1) / q;
        const int64_t perBlock = std::max<int64_t>(1, batch_ * pieces);
        for (int64_t blocks = jobs / perBlock; blocks > current; --blocks) {
            const int64_t rows = ((cout_ + blocks - 1) / blocks + 3) / 4 * 4;
            const int64_t count = (cout_ + rows - 1) / rows;
            if (rows < kPointwiseMinExpansionRows || count <= current) continue;
            const int64_t rounded =
                roundedPieces(pieces, count * batch_, jobs, threads, kPointwiseMinRoundPieceUnits);
            const int64_t items = count * batch_ * rounded;
            const int64_t itemWork = rows * cin_ * ((pixels + rounded - 1) / rounded);
            if (items % threads == 0 && items <= jobs &&
                itemWork >= static_cast<int64_t>(kPointwiseMinJobWork)) {
                return rows;
            }
        }
        return q;
    }

    void plan(const Shape& outShape, const Shape& inShape) {
        if (planned_ && outShape == outShape_ && inShape == inShape_) return;
        planned_ = false;
        const uint32_t rank = static_cast<uint32_t>(rank_) + 2;
        bool ok = !outShape.isUnsettled() && !inShape.isUnsettled() && outShape.rank() == rank &&
                  inShape.rank() == rank && outShape.dims()[0] == inShape.dims()[0] &&
                  outShape.dims()[1] == static_cast<uint32_t>(cout_) &&
                  inShape.dims()[1] == static_cast<uint32_t>(cin_);
        for (uint32_t d = 2; ok && d < rank; ++d) ok = outShape.dims()[d] == inShape.dims()[d];
        const int64_t pixels = ok ? static_cast<int64_t>(outShape.elementCount() == 0
                                                             ? 0
                                                             : outShape.strides()[1])
                                  : 0;
        ok = ok && outShape.dims()[0] <= kInt32Max && pixels <= kInt32Max - 64;
        if (!ok) {
            throw util::exceptions::NodraInvalidLayer(util::concatMessage(
                "Convolution: input ", inShape.toString(), " and output ", outShape.toString(),
                " do not match the parameters."));
        }
        pixels_ = pixels;
        batch_ = static_cast<int32_t>(outShape.dims()[0]);
        width_ = rank_ > 0 ? static_cast<int32_t>(outShape.dims()[rank - 1]) : 1;
        if (width_ < 1) width_ = 1;
        units_ = static_cast<int32_t>((pixels + 15) / 16);
        const int32_t threads = conv_common::poolThreads(context_);
        const int64_t work = static_cast<int64_t>(cout_) * cin_ * ((pixels + 3) / 4 * 4);
        int64_t maxJobs =
            util::tasksForWork(threads, static_cast<uint64_t>(work), kPointwiseMinJobWork);
        if (conv_common::runsAlone(static_cast<uint64_t>(work), kPointwiseMinJobWork)) maxJobs = 1;
        int64_t q = cout_;
        int64_t qBlocks = 1;
        const int64_t imageUnits = static_cast<int64_t>(units_) * batch_;
        // When the image's pixels are few, jobs split by pixels get short runs that
        // each read all the weights: 14x14 64->384 (13 units in 3 jobs) ran 143 /
        // 146 / 152 us on 1 / 2 / 3 threads, 28x28 32->192 (49 units) 157 / 126 /
        // 156 us. Such layers first get one output-channel block (of at least 64
        // rows) per job: 152 -> 93 and 156 -> 105 us on 3 threads. 56x56 (196 units,
        // 65 per job on 3 threads) scaled 2.1x by pixels and lost to the channel
        // split (188 -> 230 us), so it keeps it.
        const bool fewPixels = imageUnits < kPointwiseMinJobUnits * maxJobs;
        while ((q > 32 && qBlocks * imageUnits < 4 * maxJobs) ||
               (fewPixels && q >= 128 && qBlocks < maxJobs)) {
            q /= 2;
            qBlocks *= 2;
        }
        // On the sgemm, layers worth a job per thread are cut into pieces of an
        // image's pixels (at most one sgemm chunk, near-equal within the image) and
        // get up to kPointwiseJobsPerThread jobs of whole pieces, claimed by the
        // threads as they come free: one job per thread waited for its slowest
        // vCPU. Output-channel blocks of 128 rows and more are halved, then the
        // pieces, until there are that many pieces, but no piece gets shorter than
        // kPointwiseMinPieceUnits, or in layers that reduce the channels the core's
        // kLeastPieceUnits where the image's busiest piece stays within
        // kPointwiseEvenPieces of the mean: 7 x 7 images (3 units and a pixel) in
        // pieces of 2 units are pieces of 32 and 17 pixels, and such 160->960
        // layers ran 1.05-1.07 of the time of one piece. Layers that do not reach a
        // piece per thread keep the split of their units into maxJobs runs.
        const bool transposes = Core::sgemm() != nullptr && pixels <= Core::kTransposedPixels &&
                                cin_ >= Core::kTransposedMinCin && cin_ <= kPointwiseTailMaxCin;
        int64_t pieceUnits = 1;
        int64_t jobs = maxJobs;
        if (Core::sgemm() != nullptr && maxJobs > 1) {
            jobs = util::jobsForWork(threads, static_cast<uint64_t>(work), kPointwiseMinJobWork,
                                     kPointwiseJobsPerThread);
            pieceUnits = kPointwisePieceUnits;
            const auto items = [&] {
                return qBlocks * batch_ * ((units_ + pieceUnits - 1) / pieceUnits);
            };
            // Layers that do not add output channels, on cores with
            // kLeastSgemmBlockRows, start again from one block of all output
            // channels, halved down to that many rows, then the pieces down to
            // kPointwiseMinPieceUnits and, while the items stay below half the
            // jobs, down to a register panel. ResNet-50 on 8 threads, AVX-512, per
            // layer against blocks of 64 rows (nodra_run --profile, medians of 16
            // interleaved runs, paired, load 6-8): 28 x 28 512->128 (25 pieces of a
            // panel against 16 jobs of 64 rows) 0.85-0.86, 14 x 14 1024->256 (14
            // jobs against 8) 0.83-0.89, 56 x 56 256->128 0.88, 28 x 28 512->256
            // 0.94. The expansions lost: 28 x 28 128->512 1.04-1.07, 14 x 14
            // 256->1024 (16 jobs against 32) 1.04-1.09, with the Add.
            const int64_t runQ = q;
            const bool wideBlocks = Core::kLeastSgemmBlockRows > 0 && !transposes && cout_ <= cin_;
            if (wideBlocks) {
                q = cout_;
                qBlocks = 1;
            }
            const int64_t leastQ = wideBlocks ? Core::kLeastSgemmBlockRows : 64;
            while (q >= 2 * leastQ && items() < jobs) {
                q = wideBlocks ? (q + 1) / 2 : q / 2;
                qBlocks *= 2;
            }
            // Pieces of `length` units: the busiest one's pixels against the mean.
            const auto even = [&](int64_t length) {
                const int64_t pieces = (units_ + length - 1) / length;
                const int64_t busiest = std::min((units_ + pieces - 1) / pieces * 16, pixels);
                return static_cast<double>(busiest * pieces) <=
                       kPointwiseEvenPieces * static_cast<double>(pixels);
            };
            while (pieceUnits > kPointwiseMinPieceUnits && items() < jobs) pieceUnits /= 2;
            const int64_t leastPiece = cout_ < cin_ ? Core::kLeastPieceUnits : pieceUnits;
            for (int64_t length = pieceUnits / 2; length >= leastPiece && items() < jobs;
                 length /= 2) {
                if (even(length)) pieceUnits = length;
            }
            while (wideBlocks && pieceUnits > Core::kPanelUnits && 2 * items() < jobs) {
                pieceUnits /= 2;
            }
            if (items() < maxJobs) {
                pieceUnits = 1;
                jobs = maxJobs;
                if (wideBlocks) q = runQ;
            }
            // Expansions whose blocks still fall short of the jobs take smaller blocks.
            if (pieceUnits > 1 && Core::kExpansionsByBlock && cout_ > cin_ && items() < jobs) {
                q = expansionRows(q, (units_ + pieceUnits - 1) / pieceUnits, jobs, threads, pixels);
                qBlocks = (cout_ + q - 1) / q;
            }
        }
        // Small images on the sgemm may take the transposed products, whose
        // output-channel blocks are columns of the pre-packed weights: a power of
        // two from 32 up to a tile column, or whole tile columns.
        transposed_ = transposes;
        if (transposed_) {
            const int64_t tileCols = Core::sgemm()->tileCols[0];
            if (q >= tileCols) {
                q = (q + tileCols - 1) / tileCols * tileCols;
            } else {
                int64_t power = Core::sgemm()->packedBPanelCols;
                while (power < q) power *= 2;
                q = power;
            }
        }
        // Output-channel tiles take blocks of whole octets.
        channel_ = Core::kChannelTiles && Core::sgemm() != nullptr && !transposed_ &&
                   cout_ <= kChannelTilesMostCout && cout_ < cin_ &&
                   pixels >= kChannelTilesMinPixels && pixels <= kChannelTilesMostPixels &&
                   !(Core::sgemm()->tileSmallK != nullptr &&
                     pointwiseSmallKShape(Core::sgemm()->smallKMaxK, cin_, cout_, pixels));
        // The slices depend on the shapes alone: the sums are the same on every
        // thread count.
        slices_ = channel_ && pixels <= kSlicedMostPixels &&
                          static_cast<int64_t>(cout_) * cin_ > kLocalPiecesMostWeights &&
                          cin_ % (8 * kPointwiseSlices) == 0
                      ? kPointwiseSlices
                      : 1;
        // The pieces per image of the layers that take one block of all output
        // channels or one block per thread (0: those of the plan below).
        int64_t local = channel_ ? localPieces(threads, maxJobs, pixels) : 0;
        if (local > 0) {
            q = cout_;
            pieceUnits = 2;
        }
        const int64_t threadRows = pieceUnits > 1 ? threadBlockRows(threads, qBlocks, pixels) : 0;
        if (threadRows > 0) {
            q = threadRows;
            local = threadBlockPieces(jobs, (cout_ + q - 1) / q);
        }
        q = channel_ ? (q + 7) / 8 * 8 : (q + 3) / 4 * 4;
        qBlocks = (cout_ + q - 1) / q;
        q_ = static_cast<int32_t>(q);
        const int64_t total = qBlocks * batch_ * jobUnits();
        pieces_ = static_cast<int32_t>((units_ + pieceUnits - 1) / pieceUnits);
        pieceAlign_ = 1;
        if (pieceUnits > 1) {
            pieces_ = static_cast<int32_t>(roundedPieces(
                pieces_, qBlocks * batch_, jobs, threads,
                channel_ ? kChannelTilesMinPieceUnits : kPointwiseMinRoundPieceUnits));
            pieceAlign_ = Core::kPanelUnits;
            if (channel_) {
                pieces_ = std::min<int32_t>(
                    pieces_, std::max<int32_t>(1, units_ / kChannelTilesMinPieceUnits));
            }
            if (local > 0) pieces_ = static_cast<int32_t>(local);
        }
        const int64_t items = qBlocks * batch_ * pieces_;
        qBlocks_ = static_cast<int32_t>(qBlocks);
        blocksInner_ = pieceUnits > 1 && qBlocks > 1 && !(Core::kExpansionsByBlock && cout_ > cin_);
        if (total > kInt32Max) {
            throw util::exceptions::NodraInvalidLayer("Convolution output is too large.");
        }
        tile64_ = blockSize_ <= 64 || Core::kLevel == IsaLevel::AVX512;
        uint64_t floats =
            static_cast<uint64_t>(blockSize_) * (tile64_ ? 64 : 16) + (tile64_ ? 256 : 64);
        tailCols_ = 0;
        if (transposed_) {
            // The epilogue's tile, then the sums of one chunk. The pixels past the
            // image's whole register tiles of rows go to the sgemm's short last groups
            // (dot products there read the plain weights, all of them once more: 7 x 7
            // 1x1 512->2048 spent 17 % of its time on the last pixel's).
            floats = static_cast<uint64_t>(kPointwiseTransposedSumsOffset) +
                     static_cast<uint64_t>(kPointwiseTransposedChunk) * kPointwiseTransposedLd;
            sgemmTile_ = blas::sgemmTileChoice(*Core::sgemm(), kPointwiseTransposedChunk,
                                               static_cast<int32_t>(q), cin_, 1);
            if (!packedWeights_) {
                std::shared_ptr<float> packed;
                allocateAlignedFloats(packed, Core::sgemm()->packedBFloats(cout_, cin_));
                Core::sgemm()->packBTransposedAll(packed.get(), weights_.get(), cout_, cin_, cin_);
                packedWeights_ = std::move(packed);
            }
        } else if (channel_) {
            // The epilogue's tile, a rectangle's sums and its last pixels packed, then
            // the sums of a slice's chains.
            const uint64_t rectangle = static_cast<uint64_t>(kPointwiseChannelGroup) *
                                       kPointwiseChannelChunk * kPointwiseChannelLd;
            floats = 64 + rectangle + 8 * static_cast<uint64_t>(kPointwiseChannelBlockK) +
                     (slices_ > 1 ? rectangle : 0);
            packChannelWeights();
        } else if (Core::sgemm() != nullptr) {
            // The epilogue's 4 x 16 tile and the dot products' packed columns; the
            // sgemm packs into its own scratch.
            floats = 64;
            const int32_t rest = static_cast<int32_t>(pixels % Core::sgemm()->packedBPanelCols);
            if (rest <= Core::kMostTailCols && cin_ <= kPointwiseTailMaxCin) {
                tailCols_ = rest;
                floats += static_cast<uint64_t>(rest) * static_cast<uint64_t>(cin_);
            }
            sgemmTile_ =
                blas::sgemmTileChoice(*Core::sgemm(), static_cast<int32_t>(q), 256, cin_, 1);
            packWeightsAsA(Core::sgemm()->tileSmallK != nullptr &&
                           pointwiseSmallKShape(Core::sgemm()->smallKMaxK, cin_, cout_, pixels));
        }
        // Where the slices run as rounds of their own, the layer's own jobs only
        // stand for the compute's split (they are not run): no work buffers.
        planSliceRounds(threads, maxJobs);
        jobs_.split(static_cast<int32_t>(items), static_cast<int32_t>(jobs),
                    partials_ ? 0 : floats * sizeof(float));
        // Pieces of pixels go by thread: thread t starts on the t-th share of the
        // pixels (of every output-channel block), or of the blocks (see runOfItem()).
        jobs_.setByThread(pieceUnits > 1);
        outShape_ = outShape;
        inShape_ = inShape;
        planned_ = true;
        ++planCount_;
    }

    // The weights as the sgemm's pre-packed A, one pack per output-channel block of
    // q_ rows (kept while q_ stays; the blocks' products start at multiples of a tile
    // of rows, which the packed groups divide), where the sgemm has pre-packed A.
    // Not with dot products, which read the weights' rows as they are: a layer
    // whose weights come from memory would read them twice. 14 x 14 images (6
    // panels and 4 pixels), 1 thread, in ResNet-50: 256->1024 with the residual
    // Add 1.04-1.06x the time of the rows read in place, 1024->256 1.02-1.04x.
    // Nor where the small-K tiles take the products (smallK), which read them in
    // place too: on the AVX2 pre-packed weights 56 x 56 64->256 and 64->64 took
    // 1.06-1.10x their time (1 thread, cold caches, conv_bench, medians of 6
    // interleaved rounds, load 4-7).
    void packWeightsAsA(bool smallK) {
        if (!blas::sgemmPacksA(*Core::sgemm(), sgemmTile_) || tailCols_ > 0 || smallK) {
            packedA_.reset();
            return;
        }
        if (packedA_ && packedAQ_ == q_) return;
        packedA_ = blas::sgemmPackABlocks(*Core::sgemm(), weights_.get(), cout_, q_, cin_,
                                          &packedABlockFloats_);
        packedAQ_ = q_;
    }

    // The rounds of the slices as jobs of their own (see kSlicedSplitMinThreads):
    // the partial sums and both rounds' jobs by thread, or partials_ empty.
    void planSliceRounds(int32_t threads, int64_t maxJobs) {
        partials_.reset();
        sliceJobs_.split(0, 0, 0);
        sumJobs_.split(0, 0, 0);
        sumPieces_ = 1;
        if (slices_ < 2 || threads < kSlicedSplitMinThreads || maxJobs < threads) return;
        const int64_t blocks = pointwiseOctetBlocks((cout_ + 7) / 8);
        const uint64_t floats = static_cast<uint64_t>(slices_) * static_cast<uint64_t>(batch_) *
                                static_cast<uint64_t>(blocks) *
                                static_cast<uint64_t>(pointwisePartialRows(pixels_)) *
                                kPointwiseChannelLd;
        const int64_t sliceItems = static_cast<int64_t>(batch_) * slices_;
        // Pieces of whole groups of 8 pixels until the sums give every thread an item.
        const int64_t groups = (pixels_ + 7) / 8;
        const int64_t perBlock = static_cast<int64_t>(batch_) * blocks;
        sumPieces_ = static_cast<int32_t>(
            std::min<int64_t>(groups, std::max<int64_t>(1, (threads + perBlock - 1) / perBlock)));
        const int64_t sumItems = perBlock * sumPieces_;
        if (floats > kSlicedMaxPartialFloats || sliceItems > kInt32Max || sumItems > kInt32Max) {
            return;
        }
        allocateAlignedFloats(partials_, floats);
        // The slack rows that no tile writes are read (not stored) by the
        // transposition into the output: zeros.
        std::memset(partials_.get(), 0, floats * sizeof(float));
        // The products' work: the epilogue's tile and a last partial tile packed.
        sliceJobs_.split(static_cast<int32_t>(sliceItems),
                         static_cast<int32_t>(std::min<int64_t>(sliceItems, maxJobs)),
                         (64 + 8 * static_cast<uint64_t>(kPointwiseChannelBlockK)) * sizeof(float));
        sliceJobs_.setByThread(true);
        sumJobs_.split(static_cast<int32_t>(sumItems),
                       static_cast<int32_t>(std::min<int64_t>(sumItems, maxJobs)),
                       64 * sizeof(float));
        sumJobs_.setByThread(true);
    }

    // The weights in octets of output channels (PointwiseJob::channelWeights), once.
    void packChannelWeights() {
        if (channelWeights_) return;
        const int32_t octets = (cout_ + 7) / 8;
        const uint64_t octetFloats = static_cast<uint64_t>(cin_) * 8;
        std::shared_ptr<float> packed;
        allocateAlignedFloats(packed, octets * octetFloats);
        const float* src = weights_.get();
        for (int32_t o = 0; o < octets; ++o) {
            float* dst = packed.get() + o * octetFloats;
            for (int32_t k = 0; k < cin_; ++k) {
                for (int32_t i = 0; i < 8; ++i) {
                    const int32_t c = 8 * o + i;
                    dst[8 * k + i] = c < cout_ ? src[static_cast<uint64_t>(c) * cin_ + k] : 0.0f;
                }
            }
        }
        channelWeights_ = std::move(packed);
    }

    KernelContext context_;
    int32_t rank_ = 0, cout_ = 0, cin_ = 0;
    int32_t blocks_ = 0, blockSize_ = 0, groups_ = 0;
    int32_t units_ = 0, batch_ = 0, q_ = 0, width_ = 1;
    int32_t pieces_ = 1;
    int32_t qBlocks_ = 1;
    bool blocksInner_ = false;
    int64_t pieceAlign_ = 1;
    int64_t pixels_ = 0;
    bool tile64_ = false;
    int32_t sgemmTile_ = 0;
    int32_t tailCols_ = 0;
    bool transposed_ = false;
    bool channel_ = false;
    // The output-channel tiles' slices of the input channels (1: one), and where
    // they run as jobs of their own the partial sums and the rounds' jobs.
    int32_t slices_ = 1;
    int32_t sumPieces_ = 1;
    std::shared_ptr<float> partials_;
    Job sliceJobs_;
    Job sumJobs_;
    std::shared_ptr<float> weights_;
    // The output-channel tiles' weights, packed at the first plan that takes them.
    std::shared_ptr<float> channelWeights_;
    // The transposed products' weights, packed at the first plan that takes them.
    std::shared_ptr<float> packedWeights_;
    // The plain products' weights (packWeightsAsA), for output-channel blocks of
    // packedAQ_ rows.
    std::shared_ptr<float> packedA_;
    int64_t packedABlockFloats_ = 0;
    int32_t packedAQ_ = 0;
    std::shared_ptr<float> bias_;
    ConvolutionAddend addend_;
    Shape outShape_;
    Shape inShape_;
    bool planned_ = false;
    uint64_t planCount_ = 0;
    Job jobs_;
};

}  // namespace

bool PointwiseND::isSupported(KernelContext context, int32_t datatype, int32_t rank,
                              const int32_t* kernel, const int32_t* strides,
                              const int32_t* padsBegin, const int32_t* padsEnd,
                              const int32_t* dilations, int32_t group, int32_t /*cout*/,
                              int32_t /*cin*/) {
    if (rank > 0) {
        if (kernel == nullptr || strides == nullptr || padsBegin == nullptr ||
            padsEnd == nullptr || dilations == nullptr) {
            return false;
        }
        if (!conv_common::allEqual(kernel, rank, 1) || !conv_common::allEqual(strides, rank, 1) ||
            !conv_common::allEqual(padsBegin, rank, 0) || !conv_common::allEqual(padsEnd, rank, 0) ||
            !conv_common::allEqual(dilations, rank, 1)) {
            return false;
        }
    }
    return group == 1 && isConvolutionTypeSupported(std::move(context), datatype);
}

const KernelTable<PointwiseND::Factory>& PointwiseND::kernelTable() {
    static const KernelTable<Factory> table =
        conv_common::familyKernelTable<PointwiseND, PointwiseNDLogic, PointwiseAVX512FloatCore,
                                       PointwiseAVX2FloatCore, PointwiseSSE2FloatCore,
                                       PointwiseNOSIMDFloatCore>();
    return table;
}

std::shared_ptr<PointwiseND> PointwiseND::createBestCore(KernelContext context, int32_t datatype) {
    context.reset();
    return createFromTable(kernelTable(), datatype);
}

std::shared_ptr<Convolution> PointwiseND::create(KernelContext context, int32_t datatype,
                                                 int32_t rank, int32_t cout, int32_t cin) {
    std::shared_ptr<PointwiseND> object = createBestCore(context, datatype);
    if (object) object->init(std::move(context), rank, cout, cin);
    return object;
}

}  // namespace nodra::core::simd
