// What the pointwise convolution hands its instruction-set cores: a plain record of
// one compute and the job body of each core.
#pragma once

#include <cstdint>

namespace nodra::blas {
struct SgemmKernels;
struct SgemmBPrologue;
}

namespace nodra::core::simd {

class ActivationNormal;
class ActivationWithPos;

// What the jobs of a compute run: the layer's own jobs, or on the output-channel
// tiles one of the two rounds of the slices as jobs of their own (the products
// of pointwiseSliceProducts(), then the sums of pointwiseSliceSums()), or on the
// sgemm the packing of the input that the layer's jobs then share
// (pointwisePackInput()).
enum class PointwiseRound : int32_t { Jobs, SliceProducts, SliceSums, PackInput };

// The body a job runs, one per body file (conv_pointwise_<form>_body.h): the own
// register tiles, the sgemm (its tiled path, small-K tiles and tail dot products),
// the transposed products, the output-channel tiles (their slices' rounds too).
enum class PointwiseBody : int32_t { OwnTiles, Sgemm, Transposed, ChannelTiles };

// Cores on the sgemm (sgemm set) take the weights as the row-major cout x cin
// matrix and use none of the blocks, groups or tiles below. Otherwise, packed
// weights: B blocks of S x G x 4 floats; in block b, group g (output
// channels 4g..4g+3) starts at g x count_b x 4 and holds, per input channel k of the
// block, the 4 weights of the group's channels. Packed bias: G x 4 floats.
// Units: u = (qb x N + n) x U + pu, pu a run of unitPixels pixels of image n, qb a
// block of Q output channels. Work buffer: input tile (S x 64 or S x 16 floats) then the
// output tile (256 or 64 floats).
struct PointwiseJob {
    PointwiseBody body;
    bool smallK;  // the sgemm body takes the small-K tiles
    // A pool's jobs: the small-K tiles request C's lines for write
    // (SgemmKernels::tileSmallKForWrite), the output-channel tiles the output's.
    bool requestWrites;
    int32_t cin, cout;
    int32_t blocks, blockSize;  // B, S
    int32_t groups;             // G
    int32_t units;              // U per image
    int32_t unitPixels;         // pixels of a unit: 16, or 8 on the output-channel tiles
    int32_t batch;              // N
    int32_t q;                  // output channels per output-channel block
    int32_t width;              // last output extent, for positional activations
    int32_t rank;               // spatial axes
    bool tile64;                // the 64-pixel step is enabled
    int64_t pixels;             // P
    int64_t inBatch, inChannel, outBatch, outChannel;
    const float* input;
    float* output;
    const float* weights;
    const float* bias;  // null: no bias
    const ActivationNormal* normal;
    const ActivationWithPos* positional;
    const float* addend;  // null: no addend
    int64_t addBatch, addChannel;  // 0 where broadcast
    int64_t inputTileFloats;
    const blas::SgemmKernels* sgemm;  // null: the core's own tiles
    int32_t sgemmTile;                // the sgemm's tile choice
    // Cores on the sgemm: the last tailCols (0 to the core's most) pixels of each
    // image go to the core's dot products instead of a mostly empty sgemm panel;
    // the work buffer then holds tailCols x cin more floats after the epilogue's
    // 64 (the columns packed).
    int32_t tailCols;
    // Cores on the sgemm, small images (see pointwiseTransposedJob): non-null, the
    // weights packed once as the sgemm's pre-packed B of the cout x cin matrix
    // (SgemmKernels::packBTransposedAll); the products then have the image's pixels
    // as rows, against the output channels as columns.
    const float* packedWeights;
    // Cores on the sgemm, plain products: non-null, the weights packed once as the
    // sgemm's pre-packed A (SgemmKernels::packAAll), each output-channel block of q
    // rows on its own, packedABlockFloats apart; the products then read their
    // groups of rows in place instead of the weights' scattered rows.
    const float* packedA;
    int64_t packedABlockFloats;
    // Cores with output-channel tiles (see pointwiseChannelJob): non-null, the
    // weights packed once in octets of 8 output channels (the last one padded with
    // zeros), octet o at o x cin x 8, its input channel k at 8 x k in it; the
    // products then hold output channels in the vector lanes and read the input in
    // place. The work buffer then holds the epilogue's 64 floats, the sums of a
    // rectangle (kPointwiseChannelGroup x kPointwiseChannelChunk x
    // kPointwiseChannelLd) and 8 x kPointwiseChannelMostBlockK more floats (a
    // rectangle's last pixels packed), and with more than one slice as many
    // floats again as the rectangle's sums.
    const float* channelWeights;
    // Output-channel tiles: the slices of the input channels (1 or 0: one), and
    // for the slices as jobs of their own the round (PointwiseRound) and the
    // partial sums they share: slices x batch x blocks of octets x
    // pointwisePartialRows() x kPointwiseChannelLd floats.
    int32_t slices;
    PointwiseRound round;
    float* partials;
    // The second round's pieces of the pixels of each block of octets (1 or 0: one).
    int32_t sumPieces;
    // Cores on the sgemm with dot products ("sgemm-tail-dots-shared"): non-null, the
    // input of every image packed once, image n at n x packedInputImageFloats: the
    // sgemm's pre-packed B of its pixels before the last tailCols
    // (SgemmKernels::packedBPanelOffset), then from packedInputTailOffset on the
    // last tailCols pixels as the dot products read them (pixel j at j x cin). The
    // products then read it instead of packing the same pixels again for every
    // output-channel block. The PackInput round's units: per image, per K block of
    // the sgemm, its panels of packedBPanelCols pixels and then (with tailCols) the
    // last pixels.
    float* packedInput;
    int64_t packedInputImageFloats;
    int64_t packedInputTailOffset;  // The sgemm's tiled path ("sgemm" form): non-null, the input's
                                    // channels
    // normalized as the sgemm packs each block of them (Convolution::normalizesInput;
    // row k of B is input channel k).
    const blas::SgemmBPrologue* inputPrologue;
};

// The most columns one pass of the sgemm cores' dot products takes, and the
// largest cin for dot products.
constexpr int32_t kPointwiseTailPass = 8;
constexpr int32_t kPointwiseTailMaxCin = 8192;

// The transposed products (packedWeights): pixels per product, and the row stride
// of the sums in the work buffer (a tile column of the sgemm and one vector more:
// rows a multiple of 1 KiB apart would share cache sets).
constexpr int32_t kPointwiseTransposedChunk = 192;
constexpr int32_t kPointwiseTransposedLd = 272;
// The work buffer of the transposed products: the epilogue's tile, then the sums
// of one chunk from this float on.
constexpr int64_t kPointwiseTransposedSumsOffset = 64;

// The pixels of one product of the cores on the sgemm (pointwiseSgemmJob).
constexpr int32_t kPointwiseSgemmChunk = 256;

// The layers whose products go to the sgemm's small-K tiles, where it has them
// (tiles of at most maxK input channels): weights of at most
// kPointwiseSmallKWeights floats (64 KiB, in L2: the small-K tiles read them in
// place, strip after strip, without the tiled path's requests ahead) and images of
// at least one whole chunk (conv_pointwise_bench 14x14 64->384; figures in
// bench/notes/conv_pointwise.md). Smaller images of at least
// kPointwiseSmallKMinPixels pixels take them where the output has at least as many
// channels as the input (the output-channel tiles keep the reductions): there the
// tiled path's pass packing B is a larger share of a product of few panels. Case:
// nodra_run --profile of wake_word's 25x5 64->64.
constexpr int64_t kPointwiseSmallKWeights = 16384;
constexpr int64_t kPointwiseSmallKMinPixels = 64;

inline bool pointwiseSmallKShape(int32_t maxK, int32_t cin, int32_t cout, int64_t pixels) {
    const bool image =
        pixels >= kPointwiseSgemmChunk || (pixels >= kPointwiseSmallKMinPixels && cout >= cin);
    return cin <= maxK && image && static_cast<int64_t>(cout) * cin <= kPointwiseSmallKWeights;
}

// The output-channel tiles (channelWeights): the most pixels of a rectangle
// whose sums land in the work buffer (pixel j's channel c at j x
// kPointwiseChannelLd + c, per block of up to kPointwiseChannelOctets octets,
// of up to kPointwiseChannelGroup blocks) before they are transposed into the
// output, and the input channels of a block of the products.
constexpr int32_t kPointwiseChannelChunk = 256;
constexpr int32_t kPointwiseChannelOctets = 4;
constexpr int32_t kPointwiseChannelGroup = 4;
constexpr int32_t kPointwiseChannelBlockK = 64;
// The most input channels of a block of the products in one of several slices:
// a slice up to this deep goes in one block, each tile's sums then leaving its
// registers once for the slice rather than once per half of it (nodra_run --profile
// of MobileNet-v2's 14x14 576->96 and MobileNet-v3-large's 672->112, slices of 72
// and 84 channels). The work buffer's packed pixels hold 8 x
// kPointwiseChannelMostBlockK floats.
constexpr int32_t kPointwiseChannelSliceBlockK = 96;
constexpr int32_t kPointwiseChannelMostBlockK =
    kPointwiseChannelSliceBlockK > kPointwiseChannelBlockK ? kPointwiseChannelSliceBlockK
                                                           : kPointwiseChannelBlockK;
constexpr int32_t kPointwiseChannelLd = 8 * kPointwiseChannelOctets;
// The rows past an image's pixels that each block of the slices' partial sums
// keeps: a last partial tile writes all its rows (up to 7 past the pixels), and
// the transposition into the output reads whole groups of 8. (A rectangle's sums
// in the work buffer run on into the next block's, or the packed pixels after
// the last: the rows that the tiles of a block write there, they write again
// before they read them.)
constexpr int32_t kPointwiseChannelSlackRows = 8;

// The weights of the stripe after the one running (pointwiseChannelBlock()):
// `octets` octets from w (octet v at w + v x the octet stride), k input channels
// of each (8 x k floats); none where octets is 0.
struct PointwiseNextWeights {
    const float* w;
    int32_t octets;
    int32_t k;
};

// The rows of one block of the slices' partial sums (PointwiseJob::partials): the
// pixels of an image and kPointwiseChannelSlackRows.
inline int64_t pointwisePartialRows(int64_t pixels) { return pixels + kPointwiseChannelSlackRows; }

// The blocks of at most kPointwiseChannelOctets octets that `octets` octets of
// output channels are cut into.
inline int32_t pointwiseOctetBlocks(int32_t octets) {
    return (octets + kPointwiseChannelOctets - 1) / kPointwiseChannelOctets;
}

#define NODRA_POINTWISE_CORE_FUNCTIONS \
    void runJob(const PointwiseJob& job, int32_t begin, int32_t end, void* work);

namespace pointwise_nosimd {
NODRA_POINTWISE_CORE_FUNCTIONS
}
namespace pointwise_sse2 {
NODRA_POINTWISE_CORE_FUNCTIONS
}
namespace pointwise_avx2 {
NODRA_POINTWISE_CORE_FUNCTIONS
}
namespace pointwise_avx512 {
NODRA_POINTWISE_CORE_FUNCTIONS
}

#undef NODRA_POINTWISE_CORE_FUNCTIONS

}  // namespace nodra::core::simd
