// The pointwise family's forms: each row's rule, at a level on a thread count, and
// the table selection walks. The rows say where the levels differ: the transposed
// products at AVX-512 only, the output-channel tiles and the tail dot products at
// AVX2 only, the own tiles where the level has no sgemm.
#include <cstdint>

#include "core/simd/conv_pointwise.h"
#include "core/simd/conv_pointwise_kernels.h"
#include "core/simd/conv_pointwise_plan.h"
#include "core/simd/sgemm_kernels.h"

namespace nodra::core::simd {

namespace {

using conv_common::kInt32Max;

// The sgemm kernels of a level; null where the core has its own tiles.
const blas::SgemmKernels* pointwiseSgemm(IsaLevel level) {
    switch (level) {
        case IsaLevel::AVX512:
            return &blas::sgemm_avx512::kKernels;
        case IsaLevel::AVX2:
            return &blas::sgemm_avx2::kKernels;
        default:
            return nullptr;
    }
}

// Images of at most kPointwiseTransposedPixels pixels with at least kPointwiseTransposedMinCin
// input channels take the transposed products at AVX-512, the pixels in rows of the register tiles;
// fewer channels or larger images lose to the sums' transposition and the separate epilogue pass
// (conv_pointwise_bench 7x7 2048->512, mv2_7x7x320_to_1280 and regnet_7x7x440_to_440, 14x14
// 384->64; figures in bench/notes/conv_pointwise.md and bench/notes/models.md).
constexpr int64_t kPointwiseTransposedPixels = 64;
constexpr int32_t kPointwiseTransposedMinCin = 320;
// At AVX2 the last pixels past the whole sgemm panels go to dot products when they
// are this many or fewer (half a 16-column panel); at AVX-512 the sgemm takes a
// last panel of up to 16 columns on a narrow register tile instead, and the whole
// image then reads the weights pre-packed.
constexpr int32_t kPointwiseMostTailCols = 8;

// On panels wider than 16 columns (AVX-512's 32) the small-K tiles take images of at
// least this many pixels: on fewer, their 6-row groups and whole last panel cost more
// than the tiled path's 12-row tiles and narrow last tile. Case: nodra_run --profile
// of shufflenet_v2's and mobilenet_v3_large's 14 x 14 and 28 x 28 layers.
constexpr int64_t kPointwiseSmallKWideMinPixels = 512;

bool pointwiseSmallKApplies(const blas::SgemmKernels* sgemm, const PointwiseProblem& p) {
    return sgemm != nullptr && sgemm->tileSmallK != nullptr &&
           (sgemm->packedBPanelCols <= 16 || p.pixels >= kPointwiseSmallKWideMinPixels) &&
           pointwiseSmallKShape(sgemm->smallKMaxK, p.cin, p.cout, p.pixels);
}

// The rules of the forms, each at a level on a thread count.
bool pointwiseOwnTilesApplies(const PointwiseProblem&, IsaLevel level, int) {
    return pointwiseSgemm(level) == nullptr;
}

bool pointwiseTransposedApplies(const PointwiseProblem& p, IsaLevel level, int) {
    return level == IsaLevel::AVX512 && p.pixels <= kPointwiseTransposedPixels &&
           p.cin >= kPointwiseTransposedMinCin && p.cin <= kPointwiseTailMaxCin;
}

// Layers that reduce the channels on images of kChannelTilesMinPixels to
// kChannelTilesMostPixels pixels, at AVX2 (see kChannelTilesMostCout).
bool pointwiseChannelTilesApplies(const PointwiseProblem& p, IsaLevel level, int) {
    return level == IsaLevel::AVX2 && p.cout <= kChannelTilesMostCout && p.cout < p.cin &&
           p.pixels >= kChannelTilesMinPixels && p.pixels <= kChannelTilesMostPixels &&
           !pointwiseSmallKApplies(pointwiseSgemm(level), p);
}

// On every thread count alike (the slices fix the sums' order), also where only
// the rounds on a pool gain (see kSlicedFromDepthwiseMostLocalWeights).
bool pointwiseChannelSlicesApplies(const PointwiseProblem& p, IsaLevel level, int threads) {
    const int64_t leastWeights =
        p.inputFromDepthwise ? kSlicedFromDepthwiseMostLocalWeights : kLocalPiecesMostWeights;
    return pointwiseChannelTilesApplies(p, level, threads) && p.pixels <= kSlicedMostPixels &&
           static_cast<int64_t>(p.cout) * p.cin > leastWeights &&
           p.cin % (kSlicedChannelMultiple * kPointwiseSlices) == 0;
}

bool pointwiseChannelSliceRoundsApplies(const PointwiseProblem& p, IsaLevel level, int threads) {
    if (!pointwiseChannelSlicesApplies(p, level, threads) || threads < kSlicedSplitMinThreads ||
        pointwiseMaxJobs(p, threads) < threads) {
        return false;
    }
    const PointwiseSliceRounds rounds = pointwiseSliceRounds(p, threads);
    return rounds.floats <= kSlicedMaxPartialFloats && rounds.sliceItems <= kInt32Max &&
           rounds.sumItems <= kInt32Max;
}

bool pointwiseSmallKFormApplies(const PointwiseProblem& p, IsaLevel level, int) {
    return pointwiseSmallKApplies(pointwiseSgemm(level), p);
}

bool pointwiseTailDotsApplies(const PointwiseProblem& p, IsaLevel level, int) {
    if (level != IsaLevel::AVX2) return false;
    const int64_t rest = p.pixels % pointwiseSgemm(level)->packedBPanelCols;
    return rest > 0 && rest <= kPointwiseMostTailCols && p.cin <= kPointwiseTailMaxCin;
}

// On a pool, where the layer is worth more than one job: its output-channel blocks
// then read one packing of the input instead of each packing it again (ResNet-50's
// 14x14 256->1024 on 8 threads). The plan keeps the per-block packing where the
// extra pass costs more than it saves (see kPointwiseSharedInputMinBlocks). A layer
// that runs as one job takes it where it has more output channels than a tile of
// the sgemm's rows and a whole panel of pixels for the sgemm, each tile of rows then
// reading the one pack, and the pack is small (kPointwiseSharedInputOneJobMostFloats);
// with dot products alone (the squeeze-excite layers on 1x1 maps) there is nothing
// to share.
bool pointwiseTailDotsSharedApplies(const PointwiseProblem& p, IsaLevel level, int threads) {
    if (!pointwiseTailDotsApplies(p, level, threads)) return false;
    if (pointwiseMaxJobs(p, threads) > 1) return threads >= 2;
    const blas::SgemmKernels& sgemm = *pointwiseSgemm(level);
    return p.cout > sgemm.tileRows[0] && p.pixels >= sgemm.packedBPanelCols &&
           p.cin <= kPointwiseSharedInputMostCin &&
           static_cast<int64_t>(p.batch) * p.cin * p.pixels <=
               kPointwiseSharedInputOneJobMostFloats;
}

bool pointwiseSgemmApplies(const PointwiseProblem&, IsaLevel level, int) {
    return pointwiseSgemm(level) != nullptr;
}

}  // namespace

// The rows in order of preference; each rule says where the row's plan can run.
// Selection takes the first row whose rule holds; a later one that holds as well
// runs there when forced (the sgemm on any shape of its levels, the output-channel
// tiles without the slices, the slices without their rounds, the tail dots without
// the shared input).
const PointwiseFormTable& PointwiseND::formTable() {
    static const PointwiseFormTable table = {
        {"own-tiles", pointwiseOwnTilesApplies, PointwiseForm::OwnTiles, PointwiseBody::OwnTiles},
        {"transposed", pointwiseTransposedApplies, PointwiseForm::Transposed,
         PointwiseBody::Transposed},
        {"channel-slice-rounds", pointwiseChannelSliceRoundsApplies,
         PointwiseForm::ChannelSliceRounds, PointwiseBody::ChannelTiles},
        {"channel-slices", pointwiseChannelSlicesApplies, PointwiseForm::ChannelSlices,
         PointwiseBody::ChannelTiles},
        {"channel-tiles", pointwiseChannelTilesApplies, PointwiseForm::ChannelTiles,
         PointwiseBody::ChannelTiles},
        {"small-k", pointwiseSmallKFormApplies, PointwiseForm::SmallK, PointwiseBody::Sgemm},
        {"sgemm-tail-dots-shared", pointwiseTailDotsSharedApplies, PointwiseForm::TailDotsShared,
         PointwiseBody::Sgemm},
        {"sgemm-tail-dots", pointwiseTailDotsApplies, PointwiseForm::TailDots,
         PointwiseBody::Sgemm},
        {"sgemm", pointwiseSgemmApplies, PointwiseForm::Sgemm, PointwiseBody::Sgemm},
    };
    return table;
}

}  // namespace nodra::core::simd
