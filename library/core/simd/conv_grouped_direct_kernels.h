// What the grouped direct convolution hands its instruction-set cores: the job
// geometry, and the register tile each core computes (Ops::tile in the per-ISA
// files, walked by conv_grouped_direct_body.h).
#pragma once

#include <cstdint>

namespace nodra::core::simd {

class ActivationNormal;

// The most vectors of output positions in one register tile, and the zeros after
// a job's band (at least the widest core's lanes).
constexpr int32_t kGroupedDirectVectors = 3;
constexpr int32_t kGroupedDirectSlack = 16;
// The vectors of a padded row whose lane masks a band makes once (rows of up to 8
// vectors a phase: every regnet layer's); a longer row's later vectors make theirs
// as they go.
constexpr int32_t kGroupedDirectMaskedVectors = 8;

// One register tile: `channels` (up to the core's kBlock) output channels of a
// group by `vectors` vectors of output positions, each vector kLanes consecutive
// positions of one output row. Vector v reads input channel c, tap t at in[v] + c
// x inChannel + offsets[t] and stores its first lanes[v] lanes of channel j at
// out[v] + j x outChannel. Weights: cg x taps records of kBlock floats (input
// channel outer, channels past `channels` zero); bias: kBlock floats, or null for
// zeros.
struct GroupedDirectTile {
    const float* in[kGroupedDirectVectors];
    float* out[kGroupedDirectVectors];
    int32_t lanes[kGroupedDirectVectors];
    int32_t vectors;
    int32_t channels;
    int32_t cg, taps;
    const int32_t* offsets;
    int64_t inChannel, outChannel;
    const float* weights;
    const float* bias;
};

// The most positions a row of a channel-lane tile takes, and its most rows: up to
// 14 accumulators, beside a weight vector and a broadcast input, in 16 registers.
constexpr int32_t kGroupedLaneTileWidth = 7;
constexpr int32_t kGroupedLaneTileRows = 2;

// One channel-lane tile (the channel_lanes form, a group of exactly Ops::kLanes
// output channels): `rows` output rows by `width` consecutive positions, one
// accumulator vector per position holding the group's output channels in its
// lanes. Position x of row r reads input channel c, tap t at in[r] +
// channelOffsets[c x taps + t] + x and stores channel j at out + r x outRow + j x
// outChannel + x; flat says that row r + 1's positions follow row r's in the
// output (width equals the output's), so the rows store as one run. Weights: cg x
// taps vectors of the group's kLanes channels (input channel outer); bias: kLanes
// floats, or null for zeros.
struct GroupedDirectLaneTile {
    const float* in[kGroupedLaneTileRows];
    float* out;
    int64_t outRow;
    int32_t rows, width;
    bool flat;
    int32_t cg, taps;
    const int32_t* channelOffsets;
    int64_t outChannel;
    const float* weights;
    const float* bias;
};

// One compute. Unit u = (n x groups + g) x bands + b: output rows [b x bandRows,
// min((b + 1) x bandRows, hout)) of group g of batch item n. A job copies the
// band's input rows of the group's cg planes into its work buffer, zero-padded:
// channel c at c x channelFloats, local input row r at r x sw x phaseWidth, its
// padded columns pc = h x sw + q (input column pc - pl) at phase q, index h; then
// kGroupedDirectSlack floats of zeros (the unstored lanes of the last vectors read
// past the last row). Weights: per group and
// block of `block` output channels, cg x taps records of `block` floats; bias
// (null: none) per group and block, `block` floats. The addend (null: none) is
// added after the bias, then the activation (null: none).
struct GroupedDirectJob {
    int32_t groups, cg, mg, block, blocks;
    int32_t kh, kw, sh, sw, pt, pl;
    int64_t hin, win, hout, wout;
    int64_t inBatch, inChannel, outBatch, outChannel;
    int32_t bandRows, bands, bandInRows, phaseWidth;
    int64_t channelFloats;
    const int32_t* offsets;  // kh x kw tap offsets into a channel's band
    // Per phase q: the indexes h in [phaseBegin[q], phaseEnd[q]) read the input.
    const int32_t* phaseBegin;
    const int32_t* phaseEnd;
    const float* input;
    int64_t inputFloats;  // floats from input to past its last value (rows may be read so far)
    float* output;
    const float* weights;
    const float* bias;
    const float* addend;
    int64_t addBatch, addChannel, addRow;
    const ActivationNormal* normal;
    // normal is HardSwish's inline form (ActivationInlineForm): a core that has it
    // may apply it in its tiles' registers instead of a pass over the output.
    bool hardSwish;
    // The channel_lanes form: the tiles hold a group's mg (the core's kLanes) output
    // channels in their lanes, its weights in laneWeights, per group cg x taps
    // vectors of mg floats (input channel outer), its taps' offsets into the band in
    // laneOffsets; the bias as above (blocks x block = mg floats a group).
    bool laneTiles;
    const float* laneWeights;
    const int32_t* laneOffsets;  // cg x taps: c x channelFloats + offsets[t]
};

// Each core's output channels per tile (kBlock) and positions per vector (kLanes).
namespace grouped_direct_nosimd {
constexpr int32_t kBlock = 4, kLanes = 4;
void runJob(const GroupedDirectJob& job, int32_t begin, int32_t end, void* work);
}  // namespace grouped_direct_nosimd
namespace grouped_direct_sse2 {
constexpr int32_t kBlock = 4, kLanes = 4;
void runJob(const GroupedDirectJob& job, int32_t begin, int32_t end, void* work);
}  // namespace grouped_direct_sse2
namespace grouped_direct_avx2 {
constexpr int32_t kBlock = 4, kLanes = 8;
void runJob(const GroupedDirectJob& job, int32_t begin, int32_t end, void* work);
}  // namespace grouped_direct_avx2
namespace grouped_direct_avx512 {
constexpr int32_t kBlock = 8, kLanes = 16;
void runJob(const GroupedDirectJob& job, int32_t begin, int32_t end, void* work);
}  // namespace grouped_direct_avx512

}  // namespace nodra::core::simd
