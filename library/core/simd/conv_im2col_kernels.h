// What the im2col convolution hands its instruction-set cores: plain records of
// one compute (pointers, extents, strides) and the job bodies of each core. The
// records hold no owning members so that the instruction-set units instantiate
// nothing shared.
#pragma once

#include <cstdint>

#include "core/simd/sgemm_kernels.h"

namespace nodra::core::simd {

class ActivationNormal;
class ActivationWithPos;

// Packed weights (both forms): per group, ceil(Mg / 4) blocks of 4 output channels,
// each K rows of 4 floats (row k holds the channels' weights at column k; lanes
// past Mg are 0). Packed bias: per group Mp = ceil(Mg / 4) x 4 floats.
// Column block: K rows of 8 floats, row k = (c x kernel volume + kernel position)
// holding the input values of 8 consecutive output positions.

// What a job of the two-dimensional convolution runs: a form's products
// (conv_im2col_plan.h), or a step that prepares their operands (gather, phase build).
enum class Im2Col2DSchedule : int32_t {
    kBlocks,           // blocks of 8 positions on the level's own tiles (no sgemm)
    kPlain,            // chunks of positions on the sgemm (conv_im2col_plain_body.h)
    kFlipped,          // chunks flipped, positions x channels (conv_im2col_flipped_body.h)
    kFlippedPanels,    // flipped planes by panels of output channels
    kRowPanels,        // planes not flipped by panels of output channels
    kDirect,           // column stride 2, few k: taps read from split input rows
    kPhase,            // the phase planes of each chunk built by its job
    kSharedPhase,      // the phase planes of each image shared, rectangles of products
    kCompact,          // step:   the compact planes of a 1x1 kernel's pointwise products
    kGatherPositions,  // step:   flipped panels' shared columns, by positions
    kGatherPlanes,     // step:   flipped panels' shared columns, by input planes
    kPhaseBuild,       // step:   the shared phase planes, by input channels
};

// One compute of the two-dimensional form. Input [N, C, Hin, Win] and output
// [N, M, Hout, Wout], dense. A unit is one block of 8 output columns:
// u = ((n x G + g) x Hout + y) x B + xb. Work: (K + Mg) x 8 floats per job.
struct Im2Col2DJob {
    Im2Col2DSchedule schedule;
    int32_t kh, kw, sh, sw, pt, pl, dh, dw;
    int32_t groups, mg, cg, mp;
    int32_t k;  // cg x kh x kw
    int64_t hin, win, hout, wout, blocks;  // blocks = ceil(wout / 8)
    int64_t inBatch, inChannel;   // element strides of the input
    int64_t outBatch, outChannel; // element strides of the output
    const float* input;
    float* output;
    const float* weights;
    const float* bias;  // null: no bias
    const ActivationNormal* normal;
    const ActivationWithPos* positional;
    const float* addend;  // null: no addend
    int64_t addBatch, addChannel, addRow;  // addend strides, 0 where broadcast
    // Set: the products go to these sgemm kernels (tile choice sgemmTile) in chunks
    // of `chunk` positions; weights are then row-major per group (mg x k) and the
    // work is k x chunk + mg x 8 floats.
    const blas::SgemmKernels* sgemm;
    int32_t sgemmTile;
    int32_t chunk;
    // Set: each group's weights as the sgemm's pre-packed A (sgemm->packAAll, group g
    // at g x packedAGroupFloats), which the chunks not flipped multiply through
    // sgemm->tilePackedA instead of packing the weights again for every chunk.
    const float* packedA;
    int64_t packedAGroupFloats;
    // Set (with packedA, chunks not flipped; sgemm->tilePackedAB): the gather writes
    // each chunk's columns, a K block at a time, straight into the sgemm's packed B
    // layout at the work's start (im2colPlainChunk), which the product reads as
    // they are instead of packing a column matrix again; the work's columns then
    // take im2colColumnFloats(*this) floats in place of k x chunk.
    bool packedColumns;
    // Set (chunks not flipped, one K block of at most sgemm->smallKMaxK): the
    // products go to sgemm->tileSmallK on the row-major weights, whose sums start
    // from the bias where the level's tiles do so (the same wherever the rows or
    // columns of a product start).
    bool smallK;
    // Set (smallK on planes one row high, in and out, of one kernel row, column
    // stride 1): the whole register panels of a chunk whose windows lie inside
    // the input row read its rows in place, row k = (c, kx) of the column matrix
    // being input plane c from column x - pl + kx x dw, through the row pointers
    // of sgemm->tileSmallKRowsB (k of them at the work's start); the panels
    // before and after them, which read the pads, are gathered as before. Every
    // output gets the same sums as from the gathered chunk.
    bool smallKRows;
    int64_t packedABlockFloats;  // the floats from one K block of a group's packedA to the next
    // Chunks of at most flipMax positions (0: none) take the product the other
    // way round, positions x channels = columns^T x W_g^T (tile choice
    // sgemmFlipTile, the weights pre-packed; columns^T gathered position by position into
    // the work's first floats and read in place as a plain A with row stride
    // im2colFlipColumnPitch(k)),
    // into a buffer of chunk x flipPitch floats after the work
    // above, which is then transposed into the output planes. The 6-row register groups then hold
    // positions and the 16-column panels channels, which fits narrow planes (7 x 7 = 49 positions:
    // 9 groups of 6 instead of 4 panels of 16), and the weights, packed once, stream from memory
    // once per chunk. Every output gets the same chain of fused multiply-adds either way.
    int32_t flipMax;
    // Set (one input channel, one kernel row, undilated, planes one row high): the
    // columns of a chunk, position t's k values being the input's kw consecutive
    // values from its window start, are the input itself read as a plain A with
    // row stride sw. Chunks whose windows all lie inside the input row take it in
    // place (no gather); the others gather by position as flipped chunks do.
    bool inPlaceColumns;
    // A pool's preparing round (a shared gather, a phase build): its stores make
    // the level's write requests (kWriteRequests).
    bool requestWrites;
    // The row pitch of that buffer: mg, or a little more where mg floats are a
    // multiple of 256 bytes, so that the rows of a register tile do not share the
    // same few sets of L1 (2048 channels: rows 8 KiB apart).
    int32_t flipPitch;
    int32_t sgemmFlipTile;
    const float* flipWeights;  // per group W_g^T pre-packed (sgemm->packBTransposedAll)
    int64_t flipGroupFloats;   // their floats per group
    // A group's flipped weights are flipSlabs packs, slab s holding channels
    // [flipSlabCuts[s], flipSlabCuts[s + 1]) from flipSlabOffsets[s] floats; one
    // slab (the whole group) but for flipped panels, whose cuts fall on the starts
    // of the jobs' runs of panels.
    int32_t flipSlabs;
    const int32_t* flipSlabCuts;
    const int64_t* flipSlabOffsets;
    // Above 0 (flipped planes only): units are panels of output channels, this
    // many per image and group, of flipPanelCols channels each (the flipped tile's
    // columns or a whole number of its register panels dividing them), each job
    // taking every position of its panels; 0: units are blocks of 8 positions as
    // above.
    int32_t flipPanels;
    int32_t flipPanelCols;
    // Set (flipped panels on several jobs): each image's columns gathered by
    // position, k floats per position and the plane's positions one after the
    // other (image = n x groups + g at image x plane x k), which the panel jobs
    // read instead of each gathering all of them. Jobs of their own gather them
    // first (kGatherPositions): units are positions,
    // u = image x plane + position, and there is no work buffer. The panel jobs'
    // work then starts at the mg x 8 floats, without the k x chunk of columns.
    // Gathered by input planes (kGatherPlanes) the units are input planes
    // instead, u = image x cg + input channel.
    float* columns;
    // Above 0 (planes not flipped): units are panels of output channels, this many
    // per image and group (the sgemm tile's rows), each job multiplying every
    // position of its images by its panels' weight rows only; 0: blocks of 8
    // positions (or flipPanels).
    int32_t rowPanels;
    // With rowPanels: each image's positions in this many parts (0 or 1: one),
    // part i from plane x i / rowParts rounded down to the sgemm's splitCols;
    // units u = (image x rowParts + part) x rowPanels + panel.
    int32_t rowParts;
    // Set (planes not flipped and split by positions; see Im2Col2DLogic::plan): the
    // direct form of column stride 2 and few k (at most kIm2ColDirectMaxK). Per
    // batch of directRows output rows the input rows it reads are laid out in the
    // work, each split into its even and odd columns (directHalf floats each, the
    // padding as zeros); a register tile of kIm2ColDirectRows channels by a few
    // vectors of positions then reads each tap's values with plain loads, k =
    // (c, ky, kx) in order: the same chain of multiply-adds as the sgemm's. The
    // weights per group: mg / kIm2ColDirectRows blocks of k records of
    // kIm2ColDirectRows floats (record k of block b: channels 8b.. at k).
    const float* directWeights;
    int32_t directRows;
    int32_t directHalf;
    // Above 0 (planes not flipped and split by positions, on sgemm->
    // tilePackedARowsB with the weights pre-packed): the phase form. Output
    // positions are laid on a grid phaseWidth wide (wout and the widest tap shift
    // ox below), taken in chunks of phaseChunk grid positions; each chunk splits
    // the input rows it reads into their sh x sw phases (plane (c, a, b) row i:
    // padded input row i x sh + a at columns j x sw + b, j < phaseWidth), up to
    // phaseRows + phaseShiftY rows of each in the work (conv_im2col_plan.cpp). Grid
    // position (y, x) then reads tap (ky, kx) at (y + oy) x phaseWidth + x + ox of
    // phase (ky dh mod sh, kx dw mod sw), oy = ky dh / sh and ox = kx dw / sw: each
    // row of the column matrix is a run of one phase plane, which the sgemm packs
    // in place. The product goes to a staged block of phasePitch floats a channel,
    // whose grid columns past the output row are dropped on the copy into the
    // output planes.
    int32_t phaseWidth;
    int32_t phasePanel;  // the sgemm's register panel (splitCols), kIm2ColPhasePanel at most
    int32_t phaseChunk;  // grid positions of a chunk, whole register panels
    int32_t phaseRows;   // the most output rows a chunk spans
    int32_t phaseShiftY;
    int32_t phasePitch;
    // Set (the phase form on several jobs, or on one job of AVX2 for a kernel
    // of many taps a phase plane): each image's phase planes of all its rows
    // (phaseRows = hout), image = n x groups + g at image x phaseImageFloats,
    // built first, by jobs of their own (kPhaseBuild: units are input
    // channels, u = image x cg + c); the products then take rectangles of the
    // grid and the channels, u = (image x phaseParts + part) x phasePieces +
    // piece, part i the grid positions from im2colPhasePartStart(i), piece j the
    // channels from j x phasePieceRows (a multiple of the sgemm's
    // packedARowMultiple), so that jobs share the weights' reads as well as the
    // columns' and none multiplies a sliver.
    float* phases;
    int64_t phaseImageFloats;
    int32_t phaseParts;
    int32_t phasePieces;
    int32_t phasePieceRows;
    // Set (the shared phases with the grid in one part, output rows of at least
    // kIm2ColPhaseRowPanels register panels): the products take one output row at
    // a time, its wout grid positions from grid column 0, which the sgemm writes
    // straight into the output planes (row stride outChannel) in place of the
    // staged block and its copy into the planes.
    bool phaseByRows;
    // Set (a 1x1 kernel of one group whose products the pointwise convolution
    // takes): the input pixels the outputs read, each image's channels as dense
    // hout x wout planes (zeros where an output reads the pads), plane u = n x cg
    // + c at u x hout x wout. Jobs of their own build them first: units are
    // those planes, and there is no work buffer.
    float* compact;
};

// The most panels of a chunk's packed columns: chunks of at most 256 positions in
// panels of at least 8 columns.
constexpr int32_t kIm2ColPackedMaxPanels = 32;

// The row stride of the columns gathered by position (flipped chunks and the
// shared columns of flipped panels): k, or k + 16 where k floats are a multiple
// of 2 KiB (3x3 on 512 input channels, 1x1 on 1024). The AVX-512 sgemm reads such
// an A in place only off those strides (a register group's rows would share a few
// sets of L1) and packs it again for every tile column otherwise
// (bench/notes/conv_im2col.md: flipped column pitch).
inline int64_t im2colFlipColumnPitch(int32_t k) { return k % 512 == 0 ? k + 16 : k; }

// The floats at the start of a job's work that hold a chunk's columns: k x
// chunk (by position: im2colFlipColumnPitch(k) x chunk), or with packedColumns the packed B of one
// K block of a chunk and the row that each of its rows is gathered into first (whole panels, up to
// 32 floats more).
inline int64_t im2colColumnFloats(const Im2Col2DJob& p) {
    if (!p.packedColumns) return im2colFlipColumnPitch(p.k) * p.chunk;
    const int32_t depth = p.k < p.sgemm->blockK ? p.k : p.sgemm->blockK;
    return static_cast<int64_t>(p.sgemm->packedBFloats(p.chunk, depth)) + (p.chunk + 31) / 32 * 32;
}

// The fewest register panels (phasePanel) of an output row that the phase form
// takes a row at a time (Im2Col2DJob::phaseByRows).
constexpr int32_t kIm2ColPhaseRowPanels = 4;

// The phase form's limit on either stride.
constexpr int32_t kIm2ColPhaseMaxStride = 4;
// The widest register panel of the sgemms (AVX-512: 32 columns; AVX2: 16): a
// chunk's grid positions are rounded up to whole panels of its sgemm
// (Im2Col2DJob::phasePanel) where the last would take half a panel or less,
// which the sgemm would give its narrow tile, and the phases end in this many
// floats of slack for them.
constexpr int32_t kIm2ColPhasePanel = 32;

// The phases of one axis a kernel of `size` taps, dilation `dilation` and
// stride `stride` reads: bit a set when some tap lands on phase a.
inline uint32_t im2colPhasesUsed(int32_t size, int32_t dilation, int32_t stride) {
    uint32_t used = 0;
    for (int32_t t = 0; t < size && t < stride; ++t) {
        used |= 1u << ((static_cast<int64_t>(t) * dilation) % stride);
    }
    return used;
}

// The phase planes' floats with their slack (a rounded-up last panel reads up to
// a panel and the widest tap shift past the last plane's rows), rounded to 16.
inline int64_t im2colPhaseSlabFloats(const Im2Col2DJob& p, int32_t planesPerChannel) {
    const int64_t planes = static_cast<int64_t>(p.cg) * planesPerChannel;
    return (planes * (p.phaseRows + p.phaseShiftY) * p.phaseWidth + kIm2ColPhasePanel +
            p.phaseWidth + 15) /
           16 * 16;
}

inline int32_t im2colPhasePlanesPerChannel(const Im2Col2DJob& p) {
    return __builtin_popcount(im2colPhasesUsed(p.kh, p.dh, p.sh)) *
           __builtin_popcount(im2colPhasesUsed(p.kw, p.dw, p.sw));
}

// The first grid position of part i of an image's phaseParts (the grid's end
// for i = phaseParts): whole register panels (phasePanel) of the grid.
inline int64_t im2colPhasePartStart(const Im2Col2DJob& p, int64_t i) {
    const int64_t grid = p.hout * p.phaseWidth;
    if (i >= p.phaseParts) return grid;
    const int64_t panels = (grid + p.phasePanel - 1) / p.phasePanel;
    return panels * i / p.phaseParts * p.phasePanel;
}

// The direct form's limits: k values per output, channels of a register tile.
constexpr int32_t kIm2ColDirectMaxK = 256;
constexpr int32_t kIm2ColDirectRows = 8;

// The direct form's work floats for a batch of `rows` output rows.
inline int64_t im2colDirectFloats(int32_t cg, int32_t rows, int32_t sh, int32_t kh, int32_t half) {
    return static_cast<int64_t>(cg) * ((rows - 1) * static_cast<int64_t>(sh) + kh) * 2 * half;
}

// One compute of the N-dimensional form over r spatial axes. Input and output are
// dense; the arrays hold r + 2 entries indexed by tensor axis (0 batch, 1 channel,
// 2.. spatial) except the per-spatial-axis ones, which hold r. A unit is one block
// of 8 positions along the last axis: u = (n x P + q) x B + xb, q the row-major
// index of the position in the other spatial axes (P of them). One block computes
// every group. Work: (C x kvol + M) x 8 floats, then 3 x r 64-bit integers.
struct Im2ColNDJob {
    int32_t r;
    const int32_t* kernel;
    const int32_t* stride;
    const int32_t* pad;
    const int32_t* dilation;
    int32_t groups, mg, cg, mp;
    int32_t k;     // cg x kvol
    int32_t kvol;  // product of the kernel sizes
    int32_t channels;  // input channels, groups x cg
    int32_t outChannels;  // groups x mg
    const int64_t* inDims;
    const int64_t* inStrides;
    const int64_t* outDims;
    const int64_t* outStrides;
    const int64_t* addStrides;  // 0 where broadcast; null without an addend
    int64_t positions;  // P
    int64_t blocks;     // B = ceil(last output extent / 8)
    const float* input;
    float* output;
    const float* weights;
    const float* bias;
    const ActivationNormal* normal;
    const ActivationWithPos* positional;
    const float* addend;
};

// The job bodies: units [begin, end) with the job's work buffer (64-byte aligned,
// of the size above).
#define NODRA_IM2COL_CORE_FUNCTIONS                                                   \
    void runJob2D(const Im2Col2DJob& job, int32_t begin, int32_t end, void* work);    \
    void runJobND(const Im2ColNDJob& job, int32_t begin, int32_t end, void* work);

namespace im2col_nosimd {
NODRA_IM2COL_CORE_FUNCTIONS
}
namespace im2col_sse2 {
NODRA_IM2COL_CORE_FUNCTIONS
}
namespace im2col_avx2 {
NODRA_IM2COL_CORE_FUNCTIONS
}
namespace im2col_avx512 {
NODRA_IM2COL_CORE_FUNCTIONS
}

#undef NODRA_IM2COL_CORE_FUNCTIONS

}  // namespace nodra::core::simd
