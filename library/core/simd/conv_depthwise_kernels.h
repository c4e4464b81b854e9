// What the depthwise convolution hands its instruction-set cores: a plain record
// of one compute (pointers, extents, strides) and the job body of each core. The
// record holds no owning members so that the instruction-set units instantiate
// nothing shared.
#pragma once

#include <cstdint>

namespace nodra::core::simd {

class ActivationNormal;
class ActivationWithPos;

// The form a job runs (the rows of depthwiseForms(), conv_depthwise_forms.h); each
// reads the record of its own below, the others are empty.
enum class DepthwiseForm : int32_t {
    kTileWalk,
    kBands,
    kChannelLanes,
    kFlat,
    kStrided,
    kRegisterRows,
    kNarrow,
    kNarrowStride2,
    kPaddedPlanes,
    kChannelLanes5x5,
    kStridedTwoSums,
    kFlatShifts,
};

// The band form of 3x3 kernels with dilation 1 and strides 1 or 2 (the cores
// with vectors; the object plans it, conv_depthwise_body.h runs it): a plane is
// computed `rows` output rows at a time, into a stage of `stageFloats` (`rows`
// rows of Wout rounded up to 16) before the epilogue. rows = 0: the planes are
// left to the tile walk.
struct DepthwiseBands {
    int64_t rows;
    int64_t stageFloats;
};

// The channel form of the same kernels and of 5x5 ones (cores that set
// kChannelLanes): kLanes planes at a time with one plane per vector lane. A band
// of `rows` output rows is computed into a stage of `rows` x `cols` vectors
// (cols: Wout rounded up to whole transposes; the rows are stored Wout vectors
// apart, the rest is spare) before the epilogue: from its input rows transposed
// into a work block of `width` columns (the padding written as zeros) of one
// vector each after the stage, or, 3x3 kernels only, with width 0 (column stride
// 2) straight from the input rows, keeping only, at row stride 2, the transposed
// row two output rows share. The scratch holds `stageFloats` floats in all.
// rows = 0: not planned.
struct DepthwiseLanes {
    int64_t rows;
    int64_t width;
    int64_t cols;
    int64_t stageFloats;
};

// The flat form of 3x3 kernels at stride 1 and dilation 1 whose output rows are
// as wide as the input rows (pads left and right summing to 2; cores that set
// kFlat3x3): a plane's hout x wout outputs are one run computed a vector of
// `lanes` at a time, every tap of a vector one load at a fixed offset from it,
// so that rows of any width fill every lane. masks[9 k + 3 ky + kx] has bit t
// set where lane t of vector k reads an input inside the plane (its column
// inside the row) for tap (ky, kx). Vectors [first, last) read only inside the
// plane (their middle row's masks serve all rows). vectors = 0: not planned.
// The flat_shifts form (DepthwiseForm::kFlatShifts, cores that set kFlatShifts)
// runs the same record on planes of the same size as the input with pads of one and
// rows of 2 to 15 columns: each input vector of the plane is loaded once, every
// tap's vector cut from it and its neighbours in registers, the columns outside
// the row cleared by the middle row's masks (masks[9 k + 3] and masks[9 k + 5]).
struct DepthwiseFlat {
    int64_t vectors;
    int64_t first, last;
    const uint16_t* masks;
};

// The row form of 3x3 kernels at strides 2 x 2 and dilation 1 (cores that set
// kStride2Rows): a vector holds kLanes output columns of a row, the plane walked
// in strips of columns from top to bottom, the even and odd input columns split
// in registers and each input row's tap vectors serving the output rows that
// read it. packed: rows of fewer than kLanes / 2 columns, two planes to a
// vector (lanes [0, kLanes / 2) one plane's row, the others the next plane's).
// quads: rows of at most kLanes / 4 columns, four planes to a vector (lanes
// [q kLanes / 4, (q + 1) kLanes / 4) plane q's row), planned only where the
// input column past a plane's kLanes / 2 loaded ones is padding or unread.
// zeroRows (cores that set kStride2InLane; left pads of at most 2, the last
// output's last tap inside the row): planes whose reads lie inside the input
// tensor read whole vectors, the rows outside from a row of zeros. planned
// false: the other forms serve. The input tensor's floats lie at [0, extent)
// from its first. The strided_two_sums form (DepthwiseForm::kStridedTwoSums)
// runs the same record, rows of one plane, the outputs summed as the register
// row form sums them.
struct DepthwiseStrided {
    bool planned;
    bool packed;
    bool quads;
    bool zeroRows;
    int64_t extent;
};

// The register row form of 3x3 kernels at strides 1 or 2 and dilation 1 (cores
// that set kRows3x3): a plane is walked a few output rows at a time, vectors of
// output columns at a time, from the input rows in place. Of the `vectors`
// vectors of a row, [left, right) read inside the input row and store whole
// vectors; the others (at most kMaxEdges) clear their lanes outside the row.
// The input tensor's floats lie at [0, extent) from its first. The job's
// scratch holds `zeroFloats` zeros, a row of them from kZeroLead on (its
// reads reach kZeroLead floats before it and past Win) for the input rows
// outside the plane. narrow (strides 1 x 1, pads of one column at either
// side, rows of at most kMaxNarrowVectors vectors): whole rows at a time,
// several rows a step, the row of zeros as above (left and right unused); at
// strides 2 x 2 (left pads of 0 or 1, rows of half a vector to one, vectors =
// 1): one output row at a time (rows of half a vector two planes to a
// vector), no scratch (zeroFloats 0, left and right unused). copies
// (strides 1 x 1, not narrow): every vector reads from copies of the input
// rows in kCopiedRows rows of zeroFloats floats after the row of zeros, laid
// out as it is (the scratch holds (1 + kCopiedRows) zeroFloats floats; left
// and right unused).
// lanes: the vectors' lanes (a core may run these forms on vectors narrower
// than its own). vectors = 0: not planned.
struct DepthwiseRows {
    static constexpr int64_t kMaxEdges = 8;
    static constexpr int64_t kCopiedRows = 4;
    static constexpr int64_t kZeroLead = 32;
    static constexpr int64_t kMaxNarrowVectors = 4;
    int32_t lanes;
    int64_t vectors;
    int64_t left, right;
    int64_t extent;
    int64_t zeroFloats;
    bool narrow;
    bool copies;
};

// The padded plane form of kernels of up to kMaxTaps rows and columns other than
// 3x3, dilation 1, strides 1 or 2 on either axis (cores that set kPaddedPlanes):
// each plane is copied with its pads into sh x sw phase planes of `height` rows of
// `width` columns, phase (a, b) holding the padded input's rows a, a + sh, ... and
// columns b, b + sw, ..., phase a x sw + b at phaseFloats x (a x sw + b) floats
// of the job's scratch (the pads stay zero from the job's start). The output is
// one run of `positions` = hout x width positions (columns from wout on not
// stored), computed into a stage of stageFloats floats after the phases: output
// position o reads tap (ky, kx) at o + (ky / sh) width + kx / sw of phase
// (ky % sh, kx % sw), one load at a fixed offset, so that every lane of every
// vector is filled whatever the rows' width. A phase ends in a vector of spare
// floats. The input tensor's floats lie at [0, extent) from its first.
// positions = 0: not planned.
struct DepthwisePadded {
    static constexpr int32_t kMaxTaps = 7;
    int64_t width, height;
    int64_t phaseFloats;
    int64_t positions;
    int64_t stageFloats;
    int64_t extent;
};

// Input [N, C, Hin, Win] and output [N, C, Hout, Wout]; a unit is one plane
// p = n x C + c. Weights: C slots of `slot` floats (a multiple of 4), slot c
// holding channel c's kh x kw taps row-major.
struct DepthwiseJob {
    int32_t kh, kw, sh, sw, pt, pl, dh, dw;
    int64_t channels;
    int64_t hin, win, hout, wout;
    int64_t inBatch, inChannel, inRow;     // element strides of the input
    int64_t outBatch, outChannel, outRow;  // element strides of the output
    int64_t slot;
    const float* input;
    float* output;
    const float* weights;
    const float* bias;  // null: no bias
    const ActivationNormal* normal;
    const ActivationWithPos* positional;
    const float* addend;                   // null: no addend
    int64_t addBatch, addChannel, addRow;  // addend strides, 0 where broadcast
    DepthwiseForm form;
    DepthwiseBands bands;
    DepthwiseLanes lanes;
    DepthwiseFlat flat;
    DepthwiseStrided strided;
    DepthwiseRows rows;
    DepthwisePadded padded;
};

// The job body: planes [begin, end) in the job's form. work is the job's scratch
// block of the floats the form's planner asked for (DepthwisePlan::workFloats):
// bands.stageFloats for the bands, lanes.stageFloats for the channel lanes,
// rows.zeroFloats for the register rows ((1 + DepthwiseRows::kCopiedRows)
// zeroFloats with rows.copies) and the narrow rows at stride 1, sh x sw x
// padded.phaseFloats + padded.stageFloats for the padded planes; otherwise unused.
#define NODRA_DEPTHWISE_CORE_FUNCTIONS \
    void runJob(const DepthwiseJob& job, int32_t begin, int32_t end, float* work);

namespace depthwise_nosimd {
NODRA_DEPTHWISE_CORE_FUNCTIONS
}
namespace depthwise_sse2 {
NODRA_DEPTHWISE_CORE_FUNCTIONS
}
namespace depthwise_avx2 {
NODRA_DEPTHWISE_CORE_FUNCTIONS
}
namespace depthwise_avx512 {
NODRA_DEPTHWISE_CORE_FUNCTIONS
}

#undef NODRA_DEPTHWISE_CORE_FUNCTIONS

}  // namespace nodra::core::simd
