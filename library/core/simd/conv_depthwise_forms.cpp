// The depthwise convolution's forms table and the planners of its rows
// (conv_depthwise_forms.h). A row's `applies` holds the levels whose cores
// build the form (their vectors' lanes) and the shapes it serves; where one form
// is preferred to an earlier row's on some shapes, that row says so. The
// figures behind the limits are in bench/notes/conv_depthwise.md.
#include "core/simd/conv_depthwise_forms.h"

#include <algorithm>

namespace nodra::core::simd {
namespace depthwise_forms {
namespace {

// 3x3 kernels with dilation 1, the only ones the forms but the padded planes and
// the tile walk serve, without a per-position activation (which the tile walk alone applies).
bool is3x3(const DepthwiseProblem& p) {
    return !p.positional && p.kh == 3 && p.kw == 3 && p.dh == 1 && p.dw == 1 && p.hout >= 1 &&
           p.wout >= 1;
}

bool stride1or2(int32_t s) { return s == 1 || s == 2; }

// The lanes of the AVX-512 and AVX2 cores' own vectors, 0 at the other levels
// (the forms built only there).
int32_t avxLanes(IsaLevel level) {
    return level == IsaLevel::AVX512 ? 16 : level == IsaLevel::AVX2 ? 8 : 0;
}

// ---- bands -------------------------------------------------------------------

// A band holds up to kBandStageFloats output values and reads about
// kBandInputFloats input values (at least one output row): its column blocks
// walk the band's rows one after the other, so the rows stay in the first-level
// cache from one column block to the next. Rows above kMaxBandCols outputs are
// left to the tile walk. At most 256 rows of 16 columns make a band, whose
// (rows - 1) x 2 + 3 input rows stay below the body's kDepthwiseMaxBandInputRows.
constexpr int64_t kBandStageFloats = 4096;
constexpr int64_t kBandInputFloats = 4096;
constexpr int64_t kMaxBandCols = 16384;

bool bandsApply(const DepthwiseProblem& p, IsaLevel level, int) {
    return level != IsaLevel::NOSIMD && is3x3(p) && stride1or2(p.sh) && stride1or2(p.sw) &&
           (p.wout + 15) / 16 * 16 <= kMaxBandCols;
}

// On the AVX-512 core the band form takes the stride-1 planes the flat form fits
// with rows of kBandsFirstMinCols to 2 x kBandsFirstMinCols - 1 columns and at
// least kBandsFirstMinCols rows from the flat, register row and narrow forms
// before it: each pair of output rows reads an input row once, in the flat form's
// order of taps (the same bits). 112-wide planes stay on the flat form, whose rows
// suit them inside a model. Cases: mobilenetv2_dw3x3s1_56x56x144,
// mobilenetv3l_dw3x3s1_56x56x72 and features.1 of both models.
constexpr int64_t kBandsFirstMinCols = 56;

bool flatFits(int32_t lanes, const DepthwiseProblem& p);
int32_t flatLanes(IsaLevel level);

bool bandsBeforeFlat(const DepthwiseProblem& p, IsaLevel level) {
    return level == IsaLevel::AVX512 && p.wout >= kBandsFirstMinCols &&
           p.wout < 2 * kBandsFirstMinCols && p.hout >= kBandsFirstMinCols &&
           flatFits(flatLanes(level), p) && bandsApply(p, level, 1);
}

void planBands(const DepthwiseProblem& p, IsaLevel, DepthwisePlan& plan) {
    DepthwiseBands& b = plan.bands;
    const int64_t cols = (p.wout + 15) / 16 * 16;
    const int64_t inputRows = kBandInputFloats / std::max<int64_t>(p.win, 1);
    const int64_t rows = std::min(kBandStageFloats / cols, (inputRows - 3) / p.sh + 1);
    b.rows = std::max<int64_t>(1, std::min(rows, p.hout));
    b.stageFloats = b.rows * cols;
    plan.workFloats = static_cast<uint64_t>(b.stageFloats);
}

// ---- channel lanes -------------------------------------------------------------

// One plane per vector lane: for output rows too narrow for the band form's
// vectors, up to 32 columns, 64 at column stride 2, whose band form splits every
// loaded pair of vectors (bench/conv_bench mobilenetv2_dw3x3s*_28x28x192 and
// smaller, threads:1). A band's transposed input rows and its stage hold up to
// kLaneStageFloats floats (at least one output row). Column stride 2 on rows of
// at least laneDirectMinCols outputs reads the input rows in place (width 0),
// its stage a quarter of that, so that it stays in L1 beside the input rows;
// below that a row is two pieces of 8 lanes and the transposed rows are faster
// (mobilenet_dw3x3s2_14x14x512).
constexpr int64_t kLaneStageFloats = 16384;

int32_t channelLanes(IsaLevel level) {
    return level == IsaLevel::AVX512 ? 16
           : level == IsaLevel::AVX2 ? 8
           : level == IsaLevel::SSE2 ? 4
                                     : 0;
}

int64_t laneDirectMinCols(int32_t lanes) { return lanes >= 16 ? 7 : 9; }

int64_t laneMaxCols(int32_t sw) { return sw == 2 ? 64 : 32; }

// The band's sizes, or rows = 0 where its kh input rows and one output row do
// not fit the stage (kernels of kh x kh; only 3x3 ones read rows in place).
DepthwiseLanes laneSizes(int32_t lanes, const DepthwiseProblem& p) {
    DepthwiseLanes b{};
    const int64_t k = p.kh;
    const int64_t cols = (p.wout + lanes - 1) / lanes * lanes;
    const int64_t perLane = kLaneStageFloats / lanes;
    if (k == 3 && p.sw == 2 && p.wout >= laneDirectMinCols(lanes)) {
        b.rows = std::max<int64_t>(1, std::min(perLane / 4 / cols, p.hout));
        b.cols = cols;
        // Row stride 2 keeps two transposed input rows (depthwiseChannelLanes).
        const int64_t kept =
            p.sh == 2 ? 2 * (1 + (p.wout + lanes / 2 - 1) / (lanes / 2) * lanes) : 0;
        b.stageFloats = lanes * (b.rows * cols + kept);
        return b;
    }
    // Every input column at pl + x and every tap of the last output inside.
    const int64_t width = std::max<int64_t>(p.pl + p.win, (p.wout - 1) * p.sw + k);
    if (k * width + cols > perLane) return b;
    const int64_t rows = (perLane - (k - p.sh) * width) / (p.sh * width + cols);
    b.rows = std::max<int64_t>(1, std::min(rows, p.hout));
    b.width = width;
    b.cols = cols;
    b.stageFloats = lanes * (((b.rows - 1) * p.sh + k) * width + b.rows * cols);
    return b;
}

bool channelLanesApply(const DepthwiseProblem& p, IsaLevel level, int) {
    const int32_t lanes = channelLanes(level);
    return lanes > 0 && is3x3(p) && stride1or2(p.sh) && stride1or2(p.sw) &&
           p.wout <= laneMaxCols(p.sw) && laneSizes(lanes, p).rows > 0;
}

// Its jobs get whole vectors of planes (the last one the rest), as a job
// starting or ending inside one would leave lanes empty.
void planChannelLanes(const DepthwiseProblem& p, IsaLevel level, DepthwisePlan& plan) {
    plan.lanes = laneSizes(channelLanes(level), p);
    plan.planesPerUnit = channelLanes(level);
    plan.workFloats = static_cast<uint64_t>(plan.lanes.stageFloats);
}

// The same form on 5x5 kernels, dilation 1, strides 1 or 2, from transposed
// input rows, before the padded plane form, which computes a row's pad columns
// and copies each plane first (mobilenetv3_dw5x5s2_14x14x288, *_dw5x5s1_7x7x576).
// Rows of up to kLanes5x5MaxCols outputs, the widest measured
// (efficientnet_dw5x5s1_28x28x240, efficientnet_dw5x5s2_56x56x144).
constexpr int64_t kLanes5x5MaxCols = 32;

bool channelLanes5x5Apply(const DepthwiseProblem& p, IsaLevel level, int) {
    const int32_t lanes = channelLanes(level);
    return lanes > 0 && !p.positional && p.kh == 5 && p.kw == 5 && p.dh == 1 && p.dw == 1 &&
           p.hout >= 1 && p.wout >= 1 && stride1or2(p.sh) && stride1or2(p.sw) &&
           p.wout <= kLanes5x5MaxCols && laneSizes(lanes, p).rows > 0;
}

// ---- flat ------------------------------------------------------------------------

// Stride 1 on output rows as wide as the input rows: no lanes are left empty by
// rows narrower than a vector or not a whole number of vectors wide
// (mobilenetv2_dw3x3s1_*). Planes of fewer than kMinFlatVectors vectors or
// above kMaxFlatPositions outputs are left to the others (the masks take 18
// bytes a vector); planes of up to kFlatWholeVectors vectors are one run of edge
// vectors (fewer, longer blocks).
constexpr int64_t kMaxFlatPositions = int64_t{1} << 20;
constexpr int64_t kMinFlatVectors = 3;
constexpr int64_t kFlatWholeVectors = 32;

int32_t flatLanes(IsaLevel level) { return avxLanes(level); }

bool flatFits(int32_t lanes, const DepthwiseProblem& p) {
    return lanes > 0 && is3x3(p) && p.sh == 1 && p.sw == 1 && p.wout == p.win &&
           p.hout * p.wout <= kMaxFlatPositions && p.hin * p.win <= kMaxFlatPositions &&
           p.hout * p.wout >= kMinFlatVectors * lanes;
}

bool narrowApply(const DepthwiseProblem& p, IsaLevel level, int);
bool narrowBeforeFlat(const DepthwiseProblem& p, IsaLevel level);

// On the AVX-512 core the flat form goes before the row forms. On the AVX2 core
// (masks from a table, masked loads at the tensor's ends) it takes only the planes
// the narrow form would take with rows that fill fewer than 3/4 of its lanes
// (wakeword_dw3x3s1_25x5x64: 5 of 8); the row forms keep the others.
bool flatApply(const DepthwiseProblem& p, IsaLevel level, int) {
    if (!flatFits(flatLanes(level), p) || narrowBeforeFlat(p, level) || bandsBeforeFlat(p, level)) {
        return false;
    }
    return level == IsaLevel::AVX512 || narrowApply(p, level, 1);
}

// masks[9 k + 3 ky + kx]: the lanes of vector k whose tap (ky, kx) reads inside
// the plane (DepthwiseFlat).
void planFlat(const DepthwiseProblem& p, IsaLevel level, DepthwisePlan& plan) {
    const int32_t lanes = flatLanes(level);
    DepthwiseFlat& f = plan.flat;
    const int64_t outputs = p.hout * p.wout, inputs = p.hin * p.win;
    f.vectors = (outputs + lanes - 1) / lanes;
    // A vector's taps read input positions [k lanes + lowest, k lanes + highest).
    const int64_t lowest = -static_cast<int64_t>(p.pt) * p.win - p.pl;
    const int64_t highest = (2 - static_cast<int64_t>(p.pt)) * p.win + 2 - p.pl + lanes;
    f.first = std::min(lowest >= 0 ? 0 : (-lowest + lanes - 1) / lanes, f.vectors);
    f.last = inputs < highest ? 0 : std::min((inputs - highest) / lanes + 1, outputs / lanes);
    f.last = std::max(f.last, f.first);
    if (f.vectors <= kFlatWholeVectors) f.first = f.last = 0;
    std::vector<uint16_t>& masks = plan.flatMasks;
    masks.assign(static_cast<size_t>(9 * f.vectors), 0);
    for (int64_t k = 0; k < f.vectors; ++k) {
        for (int32_t t = 0; t < lanes; ++t) {
            const int64_t o = k * lanes + t;
            const int64_t x = o % p.wout, y = o / p.wout;
            for (int32_t tap = 0; tap < 9; ++tap) {
                const int64_t row = y + tap / 3 - p.pt, col = x + tap % 3 - p.pl;
                if (row >= 0 && row < p.hin && col >= 0 && col < p.win) {
                    masks[static_cast<size_t>(9 * k + tap)] |= static_cast<uint16_t>(1u << t);
                }
            }
        }
    }
}

// ---- flat shifts -------------------------------------------------------------------

// The flat form's planes at AVX-512 with pads of one on every side and rows of 2 to
// kFlatShiftsMostCols columns, whose taps all lie within a vector of the output's
// (the windows of DepthwiseFlat): nine loads across cache lines a vector cost more
// than one load and eight permutes (wakeword_dw3x3s1_25x5x64). The rows the narrow
// form takes from the flat form keep it.
constexpr int64_t kFlatShiftsMostCols = 15;

bool flatShiftsApply(const DepthwiseProblem& p, IsaLevel level, int threads) {
    return level == IsaLevel::AVX512 && flatApply(p, level, threads) && p.pt == 1 && p.pl == 1 &&
           p.hout == p.hin && p.wout >= 2 && p.wout <= kFlatShiftsMostCols;
}

// ---- stride-2 rows -----------------------------------------------------------------

// Strides 2 x 2, a vector of output columns of one row at a time. With 16 lanes
// rows of fewer than 8 columns go two planes to a vector (packed), of at most 4
// four planes to a vector (quads) where the input column past a plane's 8
// loaded ones is padding or unread (else the channel form serves them:
// mobilenet_dw3x3s2_7x7x1024). With 8 lanes (columns split in registers) it
// serves rows of more than a vector and up to kMaxInLaneCols outputs, one plane
// to a vector (mobilenetv2_dw3x3s2_28x28x192): wider rows walk the plane's rows
// once for each pair of vectors, narrower ones leave most lanes at the plane's
// edges. Whole-vector reads with rows of zeros (zeroRows) where no stored
// output reads a column past the row.
constexpr int64_t kMaxInLaneCols = 32;

DepthwiseStrided stridedSizes(int32_t lanes, const DepthwiseProblem& p) {
    DepthwiseStrided s{};
    if (lanes < 8 || !is3x3(p) || p.sh != 2 || p.sw != 2) return s;
    if (lanes < 16) {
        s.planned = p.wout > lanes && p.wout <= kMaxInLaneCols;
        s.zeroRows = s.planned && p.pl <= 2 && 2 * (p.wout - 1) - p.pl + 2 < p.win;
        return s;
    }
    if (p.wout <= lanes / 4) {
        // Column -pl + lanes / 2, the one past the loads, feeds only output
        // lanes / 4 - 1's last tap.
        s.quads = p.wout < lanes / 4 || lanes / 2 - static_cast<int64_t>(p.pl) >= p.win;
        s.planned = s.quads;
        return s;
    }
    s.planned = true;
    s.packed = p.wout < lanes / 2;
    return s;
}

bool stridedApply(const DepthwiseProblem& p, IsaLevel level, int) {
    return stridedSizes(avxLanes(level), p).planned;
}

void planStrided(const DepthwiseProblem& p, IsaLevel level, DepthwisePlan& plan) {
    plan.strided = stridedSizes(avxLanes(level), p);
    plan.strided.extent = p.inExtent;
}

// ---- register rows, narrow rows --------------------------------------------------

// The register row forms run on 8 lanes at both levels that build them (the
// AVX-512 core on the AVX2 core's operations), but for the narrow form at stride
// 1 on 16 (narrowLanes).
int32_t rowLanes(IsaLevel level) {
    return level == IsaLevel::AVX512 || level == IsaLevel::AVX2 ? 8 : 0;
}

// Register rows take output rows of more than kMinRowCols columns (narrower
// rows are mostly edge vectors, each a short chain of dependent multiply-adds:
// the channel form serves them, mobilenetv2_dw3x3s1_28x28x192) with at most
// DepthwiseRows::kMaxEdges vectors that read past the input row or store in
// part. At strides 1 x 1 rows of up to kMaxCopiedVectors vectors read copies
// of the input rows (copies), where an edge vector in place costs about two
// inner ones (mobilenetv2_dw3x3s1_56x56x144).
constexpr int64_t kMinRowCols = 32;
constexpr int64_t kMaxCopiedVectors = 8;

DepthwiseRows rowSizes(int32_t lanes, const DepthwiseProblem& p) {
    DepthwiseRows r{};
    if (lanes < 1 || !is3x3(p) || !stride1or2(p.sh) || !stride1or2(p.sw) || p.wout <= kMinRowCols ||
        p.wout > kMaxBandCols) {
        return r;
    }
    const int64_t vectors = (p.wout + lanes - 1) / lanes;
    // A vector's loads read input columns [from, from + span).
    const int64_t span = p.sw == 1 ? lanes + 2 : 2 * lanes + 2;
    int64_t left = vectors, right = vectors;
    for (int64_t k = 0; k < vectors; ++k) {
        const int64_t from = k * lanes * p.sw - p.pl;
        const bool inner = from >= 0 && from + span <= p.win && (k + 1) * lanes <= p.wout;
        if (inner && left == vectors) left = k;
        if (inner) right = k + 1;
    }
    if (left + vectors - right > DepthwiseRows::kMaxEdges || p.pl > DepthwiseRows::kZeroLead) {
        return r;
    }
    r.lanes = lanes;
    r.vectors = vectors;
    r.left = left;
    r.right = right;
    // Reads up to the last vector's loads past the row of zeros' start.
    const int64_t reach = (vectors - 1) * lanes * p.sw - p.pl + span;
    r.zeroFloats = (DepthwiseRows::kZeroLead + std::max(reach, p.win) + lanes - 1) / lanes * lanes;
    r.copies = p.sh == 1 && p.sw == 1 && vectors <= kMaxCopiedVectors;
    return r;
}

bool registerRowsApply(const DepthwiseProblem& p, IsaLevel level, int) {
    return !bandsBeforeFlat(p, level) && rowSizes(rowLanes(level), p).vectors > 0;
}

// ---- strided, two sums -----------------------------------------------------------

// The stride-2 row form on sixteen lanes (the columns split by permutes, an
// input row's tap vectors shared by the two output rows that read it) where the
// register row form applies at strides 2 x 2, its outputs summed as that form
// sums them (the same bits): it splits each input row's columns once for two
// output rows, the register rows once for each and on eight lanes
// (mobilenetv2_dw3x3s2_112x112x96, mobilenetv3l_dw3x3s2_112x112x64).
bool stridedTwoSumsApply(const DepthwiseProblem& p, IsaLevel level, int) {
    if (level != IsaLevel::AVX512 || p.sh != 2 || p.sw != 2 || !registerRowsApply(p, level, 1)) {
        return false;
    }
    const DepthwiseStrided s = stridedSizes(avxLanes(level), p);
    return s.planned && !s.packed && !s.quads;
}

void planRegisterRows(const DepthwiseProblem& p, IsaLevel level, DepthwisePlan& plan) {
    plan.rows = rowSizes(rowLanes(level), p);
    plan.rows.extent = p.inExtent;
    plan.workFloats = static_cast<uint64_t>(
        plan.rows.zeroFloats * (plan.rows.copies ? 1 + DepthwiseRows::kCopiedRows : 1));
}

// The narrow form at stride 1 takes rows of more than half a vector (the channel
// form fills its lanes below) and up to DepthwiseRows::kMaxNarrowVectors vectors,
// pads of one column at either side: no transposes in and out, the clamp in
// registers (mobilenetv2_dw3x3s1_14x14x384). On the AVX-512 core it runs on 16
// lanes, on 8 for rows of at most 8 columns (a vector of 16 would be half empty;
// mobilenetv2_dw3x3s1_7x7x960).
int32_t narrowLanes(IsaLevel level, int64_t wout) {
    if (level != IsaLevel::AVX512) return rowLanes(level);
    return wout <= rowLanes(level) ? rowLanes(level) : 16;
}

DepthwiseRows narrowSizes(int32_t lanes, const DepthwiseProblem& p) {
    DepthwiseRows r{};
    if (lanes < 1 || !is3x3(p) || p.sh != 1 || p.sw != 1 || p.pl != 1 || 2 * p.wout <= lanes ||
        p.wout != p.win || p.wout > DepthwiseRows::kMaxNarrowVectors * lanes) {
        return r;
    }
    r.lanes = lanes;
    r.vectors = (p.wout + lanes - 1) / lanes;
    r.narrow = true;
    // A row of zeros from kZeroLead on, read from a float before it to a
    // vector and a float past the row's vectors.
    r.zeroFloats = DepthwiseRows::kZeroLead + (r.vectors + 1) * lanes;
    return r;
}

bool narrowApply(const DepthwiseProblem& p, IsaLevel level, int) {
    return !bandsBeforeFlat(p, level) && narrowSizes(narrowLanes(level, p.wout), p).vectors > 0;
}

void planNarrow(const DepthwiseProblem& p, IsaLevel level, DepthwisePlan& plan) {
    plan.rows = narrowSizes(narrowLanes(level, p.wout), p);
    plan.rows.extent = p.inExtent;
    plan.workFloats = static_cast<uint64_t>(plan.rows.zeroFloats);
}

// The narrow form takes a plane from the flat form where the register row form
// does not apply and at least 3/4 of a row's lanes are stored
// (mobilenetv2_dw3x3s1_14x14x576); on rows that fill fewer (wakeword_dw3x3s1_25x5x64:
// 5 of 8) the flat form, which fills nearly all, serves.
bool narrowBeforeFlat(const DepthwiseProblem& p, IsaLevel level) {
    if (registerRowsApply(p, level, 1)) return false;
    const DepthwiseRows r = narrowSizes(narrowLanes(level, p.wout), p);
    return r.vectors > 0 && 4 * p.wout >= 3 * r.vectors * r.lanes;
}

// The narrow form at strides 2 x 2: rows of half a vector (two planes to a
// vector) to one, left pads of 0 or 1; no transposes in and out, the per-plane
// work a few broadcasts (mobilenet_dw3x3s2_14x14x512, mobilenet_dw3x3s2_7x7x1024).
DepthwiseRows narrowStride2Sizes(int32_t lanes, const DepthwiseProblem& p) {
    DepthwiseRows r{};
    if (lanes < 1 || !is3x3(p) || p.sh != 2 || p.sw != 2 || (p.pl != 0 && p.pl != 1) ||
        2 * p.wout < lanes || p.wout > lanes) {
        return r;
    }
    r.lanes = lanes;
    r.vectors = 1;
    r.narrow = true;
    return r;
}

bool narrowStride2Apply(const DepthwiseProblem& p, IsaLevel level, int) {
    return narrowStride2Sizes(rowLanes(level), p).vectors > 0;
}

void planNarrowStride2(const DepthwiseProblem& p, IsaLevel level, DepthwisePlan& plan) {
    plan.rows = narrowStride2Sizes(rowLanes(level), p);
    plan.rows.extent = p.inExtent;
}

// ---- padded planes -----------------------------------------------------------------

// Kernels of up to DepthwisePadded::kMaxTaps a side but 3x3 (the forms above serve
// those), dilation 1, strides 1 or 2 per axis: a copy of each plane with its pads
// (a few loads and stores per input value, in phases at stride 2) for whole-vector
// loads of every tap, no masks and no lanes left empty by narrow rows
// (efficientnet_dw5x5s1_14x14x672). Planes whose phases and stage pass
// kMaxPaddedFloats floats of scratch are left to the tile walk.
constexpr int64_t kMaxPaddedFloats = int64_t{1} << 18;

DepthwisePadded paddedSizes(int32_t lanes, const DepthwiseProblem& p) {
    DepthwisePadded d{};
    constexpr int32_t kMax = DepthwisePadded::kMaxTaps;
    if (lanes < 1 || p.positional || p.dh != 1 || p.dw != 1 || (p.kh == 3 && p.kw == 3) ||
        p.kh > kMax || p.kw > kMax || !stride1or2(p.sh) || !stride1or2(p.sw) || p.hout < 1 ||
        p.wout < 1) {
        return d;
    }
    // Every padded row and column a tap reads, and every input's place.
    const int64_t rows = std::max<int64_t>((p.hout - 1) * p.sh + p.kh, p.pt + p.hin);
    const int64_t cols = std::max<int64_t>((p.wout - 1) * p.sw + p.kw, p.pl + p.win);
    d.height = (rows + p.sh - 1) / p.sh;
    d.width = (cols + p.sw - 1) / p.sw;
    const int64_t positions = p.hout * d.width;
    const int64_t vectors = (positions + lanes - 1) / lanes;
    // The last vector's loads reach `reach` floats past its own position.
    const int64_t reach = (p.kh - 1) / p.sh * d.width + (p.kw - 1) / p.sw;
    // A row copied in whole vectors is followed by a vector of zeros (the last
    // one's in the spare vector).
    const int64_t phase = std::max(d.height * d.width + lanes, vectors * lanes + reach);
    d.phaseFloats = (phase + lanes - 1) / lanes * lanes;
    // The epilogue loads whole vectors of a row's stage from its first column.
    d.stageFloats = (vectors + 1) * lanes;
    if (p.sh * p.sw * d.phaseFloats + d.stageFloats > kMaxPaddedFloats) return DepthwisePadded{};
    d.positions = positions;
    return d;
}

bool paddedPlanesApply(const DepthwiseProblem& p, IsaLevel level, int) {
    return paddedSizes(avxLanes(level), p).positions > 0;
}

void planPaddedPlanes(const DepthwiseProblem& p, IsaLevel level, DepthwisePlan& plan) {
    plan.padded = paddedSizes(avxLanes(level), p);
    plan.padded.extent = p.inExtent;
    plan.workFloats =
        static_cast<uint64_t>(p.sh * p.sw * plan.padded.phaseFloats + plan.padded.stageFloats);
}

// ---- tile walk ---------------------------------------------------------------------

bool tileWalkApply(const DepthwiseProblem&, IsaLevel, int) { return true; }

void planTileWalk(const DepthwiseProblem&, IsaLevel, DepthwisePlan&) {}

}  // namespace
}  // namespace depthwise_forms

// The order is the preference. The register row forms come before the stride-2
// row form, which sums an output's kernel rows in another order; where both
// apply at strides 2 x 2 (AVX-512 only) strided_two_sums, before them, takes the
// planes in the register rows' order.
const DepthwiseFormTable& depthwiseForms() {
    using namespace depthwise_forms;
    static const DepthwiseFormTable table = {
        {"flat_shifts", flatShiftsApply, planFlat, DepthwiseForm::kFlatShifts},
        {"flat", flatApply, planFlat, DepthwiseForm::kFlat},
        {"strided_two_sums", stridedTwoSumsApply, planStrided, DepthwiseForm::kStridedTwoSums},
        {"register_rows", registerRowsApply, planRegisterRows, DepthwiseForm::kRegisterRows},
        {"narrow", narrowApply, planNarrow, DepthwiseForm::kNarrow},
        {"narrow_stride2", narrowStride2Apply, planNarrowStride2, DepthwiseForm::kNarrowStride2},
        {"strided", stridedApply, planStrided, DepthwiseForm::kStrided},
        {"channel_lanes", channelLanesApply, planChannelLanes, DepthwiseForm::kChannelLanes},
        {"channel_lanes_5x5", channelLanes5x5Apply, planChannelLanes,
         DepthwiseForm::kChannelLanes5x5},
        {"bands", bandsApply, planBands, DepthwiseForm::kBands},
        {"padded_planes", paddedPlanesApply, planPaddedPlanes, DepthwiseForm::kPaddedPlanes},
        {"tile_walk", tileWalkApply, planTileWalk, DepthwiseForm::kTileWalk},
    };
    return table;
}

}  // namespace nodra::core::simd
