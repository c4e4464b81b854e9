#include "core/simd/conv_depthwise.h"
#include "core/simd/conv_family_common.h"

#include <algorithm>
#include <limits>
#include <utility>
#include <vector>

#include "core/base/kernel_context.h"
#include "core/simd/aligned_alloc.h"
#include "core/simd/conv_depthwise_kernels.h"
#include "core/simd/conv_addend.h"
#include "core/simd/job.h"
#include "core/base/tensor.h"
#include "util/concat_message.h"
#include "util/datatype.h"
#include "util/exceptions.h"

namespace nodra::core::simd {

bool Depthwise::isSupported(KernelContext context, int32_t datatype, int32_t group, int32_t M,
                            int32_t Cg) {
    return Cg == 1 && group == M && isConvolutionTypeSupported(std::move(context), datatype);
}

namespace {

using core::ConstTensor;
using core::Tensor;

using conv_common::kInt32Max;
// A job gets at least this many estimated multiply-adds: a thirty-second of a
// compute task's, as the tile walk runs 1-3.5 G multiply-adds/s on one core (the
// band form of 3x3 kernels 2-17 G; bench/conv_bench, mobilenet_dw3x3*, threads:1),
// so a job still takes 2-15 us. With an eighth the wake-word model's layers (25 x 5
// positions, 64 channels: 120 K estimated, 21-22 us) ran as one job on any thread
// count; as 4 jobs of 16 channels 15-17 us on 2-8 threads (bench/conv_bench
// wakeword_dw3x3s1_25x5x64, AVX-512). Layers that small now run alone
// (conv_common::runsAlone).
constexpr uint64_t kMinJobWork = util::kMinTaskMultiplyAdds / 32;
// Layers worth several least jobs per thread get up to this many jobs per
// thread (util::jobsForWork), each thread starting on its own share of the
// planes and then taking what is left of the others' shares: with one job per
// thread the layer waited for its slowest vCPU. MobileNet-v2 on 8 threads of
// cores 0-7 against one job per thread (nodra_run --profile, medians of 10
// rounds in alternating order, load 10-12): 112 x 112 x 32 0.86, 112 x 112 x 96
// at stride 2 0.83, 56 x 56 x 144 0.83 and at stride 2 0.88, 28 x 28 x 192
// 0.86-0.87 and at stride 2 0.91, 14 x 14 0.91-0.98, 7 x 7 x 960 0.94-1.02;
// the model 0.96. With 8 or 16 jobs per thread, or least jobs of half the
// work, the layers gained no more (1.0-1.1 of these 4 jobs' time, 1.1-1.3 on
// the 14 x 14 and 7 x 7 layers with 16 jobs per thread); capped at 4 or 2 jobs
// in all, the 14 x 14 and 7 x 7 layers took 1.3-1.6 and 2.0-2.4 times as long.
constexpr int64_t kJobsPerThread = 4;

struct DepthwiseNOSIMDFloatCore {
    static constexpr IsaLevel kLevel = IsaLevel::NOSIMD;
    static constexpr int32_t kFlatLanes = 0;     // lanes of its flat form (0: none)
    static constexpr bool kBands = false;        // has the band form of 3x3 kernels
    static constexpr int32_t kChannelLanes = 0;  // lanes of its channel form (0: none)
    static constexpr int32_t kStridedLanes = 0;  // lanes of its stride-2 row form (0: none)
    static constexpr int32_t kRowLanes = 0;      // lanes of its register row form (0: none)
    static constexpr int32_t kNarrowLanes = 0;   // lanes of its narrow row form at stride 1
    static void runJob(const DepthwiseJob& j, int32_t b, int32_t e, float* work) {
        depthwise_nosimd::runJob(j, b, e, work);
    }
};
struct DepthwiseSSE2FloatCore {
    static constexpr IsaLevel kLevel = IsaLevel::SSE2;
    static constexpr int32_t kFlatLanes = 0;     // lanes of its flat form (0: none)
    static constexpr bool kBands = true;         // has the band form of 3x3 kernels
    static constexpr int32_t kChannelLanes = 4;  // lanes of its channel form (0: none)
    static constexpr int32_t kStridedLanes = 0;  // lanes of its stride-2 row form (0: none)
    static constexpr int32_t kRowLanes = 0;      // lanes of its register row form (0: none)
    static constexpr int32_t kNarrowLanes = 0;   // lanes of its narrow row form at stride 1
    static void runJob(const DepthwiseJob& j, int32_t b, int32_t e, float* work) {
        depthwise_sse2::runJob(j, b, e, work);
    }
};
struct DepthwiseAVX2FloatCore {
    static constexpr IsaLevel kLevel = IsaLevel::AVX2;
    static constexpr int32_t kFlatLanes = 0;     // lanes of its flat form (0: none)
    static constexpr bool kBands = true;         // has the band form of 3x3 kernels
    static constexpr int32_t kChannelLanes = 8;  // lanes of its channel form (0: none)
    static constexpr int32_t kStridedLanes = 8;  // lanes of its stride-2 row form (0: none)
    static constexpr int32_t kRowLanes = 8;      // lanes of its register row form (0: none)
    static constexpr int32_t kNarrowLanes = 8;   // lanes of its narrow row form at stride 1
    static void runJob(const DepthwiseJob& j, int32_t b, int32_t e, float* work) {
        depthwise_avx2::runJob(j, b, e, work);
    }
};
struct DepthwiseAVX512FloatCore {
    static constexpr IsaLevel kLevel = IsaLevel::AVX512;
    static constexpr int32_t kFlatLanes = 16;     // lanes of its flat form (0: none)
    static constexpr bool kBands = true;          // has the band form of 3x3 kernels
    static constexpr int32_t kChannelLanes = 16;  // lanes of its channel form (0: none)
    static constexpr int32_t kStridedLanes = 16;  // lanes of its stride-2 row form (0: none)
    static constexpr int32_t kRowLanes = 8;       // lanes of its register row form (0: none)
    // Lanes of its narrow row form at stride 1 (also kRowLanes on rows of at
    // most kRowLanes columns: narrowLanes).
    static constexpr int32_t kNarrowLanes = 16;
    static void runJob(const DepthwiseJob& j, int32_t b, int32_t e, float* work) {
        depthwise_avx512::runJob(j, b, e, work);
    }
};

// The band form's sizes (DepthwiseBands), or rows = 0 where the tile walk serves:
// a kernel other than 3x3 with dilation 1 and strides of 1 or 2, or output rows
// above kMaxBandCols. A band holds up to kBandStageFloats output values and reads
// about kBandInputFloats input values (at least one output row): its column
// blocks walk the band's rows one after the other, so the rows stay in the
// first-level cache from one column block to the next.
constexpr int64_t kBandStageFloats = 4096;
constexpr int64_t kBandInputFloats = 4096;
constexpr int64_t kMaxBandCols = 16384;

DepthwiseBands planBands(int32_t kh, int32_t kw, int32_t sh, int32_t sw, int32_t dh, int32_t dw,
                         int64_t hout, int64_t wout, int64_t win) {
    DepthwiseBands b{};
    if (kh != 3 || kw != 3 || dh != 1 || dw != 1 || (sh != 1 && sh != 2) || (sw != 1 && sw != 2) ||
        hout < 1 || wout < 1) {
        return b;
    }
    const int64_t cols = (wout + 15) / 16 * 16;
    if (cols > kMaxBandCols) return b;
    const int64_t inputRows = kBandInputFloats / std::max<int64_t>(win, 1);
    const int64_t rows = std::min(kBandStageFloats / cols, (inputRows - 3) / sh + 1);
    b.rows = std::max<int64_t>(1, std::min(rows, hout));
    b.stageFloats = b.rows * cols;
    return b;
}

// The channel form's sizes (DepthwiseLanes) for a core of `lanes` lanes, or rows
// = 0 where the band form or the tile walk serves: the same kernels as the band
// form, on planes whose output rows are narrow (a vector of output columns would
// be mostly empty or split): up to 32 columns, 64 at column stride 2 (whose band
// form splits every loaded pair of vectors). On MobileNet-v2 (AVX2, one thread,
// bench/conv_bench) it takes 0.55-0.8 of the band form's time on 28-, 14- and
// 7-wide rows and at stride 2 up to 28 columns, and in the model about 0.8 on the
// stride-2 layer with 56 columns; at stride 1 on 56 columns it is no faster.
// A band's transposed input rows and its stage hold up to kLaneStageFloats floats
// (at least one output row). Column stride 2 on rows of at least
// laneDirectMinCols outputs reads the input rows in place (width 0: no
// transposed rows kept but the one two output rows share); its stage keeps to a
// quarter of that, so that it stays in L1 beside the input rows. On MobileNet-v2
// (AVX2, one thread) that takes 0.74-0.79 of the transposed rows' time at 56, 28
// and 14 output columns, but 1.03 at 7 (1.15 on SSE2), where a row is two pieces;
// with 16 lanes a row of 7 is one piece and takes 0.75-0.8 of the transposed
// rows' time (AVX-512 on Skylake-SP, 14x14x512 and 14x14x576 at stride 2).
constexpr int64_t kLaneStageFloats = 16384;

int64_t laneDirectMinCols(int32_t lanes) { return lanes >= 16 ? 7 : 9; }

int64_t laneMaxCols(int32_t sw) { return sw == 2 ? 64 : 32; }

DepthwiseLanes planLanes(int32_t lanes, int32_t kh, int32_t kw, int32_t sh, int32_t sw, int32_t pl,
                         int32_t dh, int32_t dw, int64_t hout, int64_t wout, int64_t win) {
    DepthwiseLanes b{};
    if (lanes < 1 || kh != 3 || kw != 3 || dh != 1 || dw != 1 || (sh != 1 && sh != 2) ||
        (sw != 1 && sw != 2) || hout < 1 || wout < 1 || wout > laneMaxCols(sw)) {
        return b;
    }
    const int64_t cols = (wout + lanes - 1) / lanes * lanes;
    const int64_t perLane = kLaneStageFloats / lanes;
    if (sw == 2 && wout >= laneDirectMinCols(lanes)) {
        b.rows = std::max<int64_t>(1, std::min(perLane / 4 / cols, hout));
        b.cols = cols;
        // Row stride 2 keeps two transposed input rows (depthwiseLanes3x3).
        const int64_t kept = sh == 2 ? 2 * (1 + (wout + lanes / 2 - 1) / (lanes / 2) * lanes) : 0;
        b.stageFloats = lanes * (b.rows * cols + kept);
        return b;
    }
    // Every input column at pl + x and every tap of the last output inside.
    const int64_t width = std::max<int64_t>(pl + win, (wout - 1) * sw + 3);
    if (3 * width + cols > perLane) return b;
    const int64_t rows = (perLane - (3 - sh) * width) / (sh * width + cols);
    b.rows = std::max<int64_t>(1, std::min(rows, hout));
    b.width = width;
    b.cols = cols;
    b.stageFloats = lanes * (((b.rows - 1) * sh + 3) * width + b.rows * cols);
    return b;
}

// The flat form's masks (DepthwiseFlat) for a core of `lanes` lanes, or none
// where it does not serve: a kernel other than 3x3 with dilation 1 and stride 1,
// output rows of another width than the input's, planes of fewer than
// kMinFlatVectors vectors or above kMaxFlatPositions outputs (the masks take 18
// bytes a vector). On MobileNet-v2 (AVX-512 on Skylake-SP, one thread, median
// of paired runs on a busy machine) it takes 0.8-0.9 of the band form's time on
// 112- and 56-wide rows and 0.8-0.95 of the channel form's on 28- and 14-wide
// ones: no lanes are left empty by rows narrower than a vector or not a whole
// number of vectors wide, and nothing is transposed; on 7x7 planes (four
// vectors, a quarter of the lanes empty) 0.9 warm and 0.75 from memory. Planes
// of up to kFlatWholeVectors vectors are one run of edge vectors (fewer, longer
// blocks).
// The masks go to `masks`; compute sets the pointer.
constexpr int64_t kMaxFlatPositions = int64_t{1} << 20;
constexpr int64_t kMinFlatVectors = 3;
constexpr int64_t kFlatWholeVectors = 32;

DepthwiseFlat planFlat(int32_t lanes, int32_t kh, int32_t kw, int32_t sh, int32_t sw, int32_t pt,
                       int32_t pl, int32_t dh, int32_t dw, int64_t hout, int64_t wout, int64_t hin,
                       int64_t win, std::vector<uint16_t>& masks) {
    DepthwiseFlat f{};
    masks.clear();
    if (lanes < 1 || kh != 3 || kw != 3 || dh != 1 || dw != 1 || sh != 1 || sw != 1 ||
        wout != win || hout < 1 || wout < 1 || hout * wout > kMaxFlatPositions ||
        hin * win > kMaxFlatPositions || hout * wout < kMinFlatVectors * lanes) {
        return f;
    }
    const int64_t outputs = hout * wout, inputs = hin * win;
    f.vectors = (outputs + lanes - 1) / lanes;
    // A vector's taps read input positions [k lanes + lowest, k lanes + highest).
    const int64_t lowest = -static_cast<int64_t>(pt) * win - pl;
    const int64_t highest = (2 - static_cast<int64_t>(pt)) * win + 2 - pl + lanes;
    f.first = std::min(lowest >= 0 ? 0 : (-lowest + lanes - 1) / lanes, f.vectors);
    f.last = inputs < highest ? 0 : std::min((inputs - highest) / lanes + 1, outputs / lanes);
    f.last = std::max(f.last, f.first);
    if (f.vectors <= kFlatWholeVectors) f.first = f.last = 0;
    masks.assign(static_cast<size_t>(9 * f.vectors), 0);
    for (int64_t k = 0; k < f.vectors; ++k) {
        for (int32_t t = 0; t < lanes; ++t) {
            const int64_t o = k * lanes + t;
            const int64_t x = o % wout, y = o / wout;
            for (int32_t tap = 0; tap < 9; ++tap) {
                const int64_t row = y + tap / 3 - pt, col = x + tap % 3 - pl;
                if (row >= 0 && row < hin && col >= 0 && col < win) {
                    masks[static_cast<size_t>(9 * k + tap)] |= static_cast<uint16_t>(1u << t);
                }
            }
        }
    }
    return f;
}

// The row form of 3x3 kernels at strides 2 x 2 (DepthwiseStrided) for a core
// of `lanes` lanes, or none where it does not serve: no such form, another
// kernel, stride or dilation, or output rows of lanes / 4 columns or fewer.
// On MobileNet-v2 (AVX-512 on Skylake-SP, one thread, median of paired runs on
// a busy machine) it takes 0.72-0.86 of the channel form's time at 14 output
// columns, 0.74-0.79 at 28 and 0.82-0.98 at 56. Rows narrower than half a
// vector go two planes to a vector (packed): at 7 columns 0.8-0.9 of the
// channel form's time (14x14x576; one plane to a vector, two output rows each,
// took 1.2-1.35); at 4 columns the channel form fills every lane and the packed
// rows half of them. Two planes at a time on rows of one vector (a vector
// each, twice the independent sums) took 0.93-1.0 of one plane's time at 14
// and 28 columns; loads of whole vectors across the row ends with the columns
// outside zeroed by masked permutes 1.15-1.35 (the masks do not stay in
// registers).
//
// Rows of at most lanes / 4 columns go four planes to a vector (quads) where
// the last stored output's last tap lies within a plane's lanes / 2 loaded
// columns or in the padding past the row (7x7 planes at pads 1: 4 output
// columns; 0.59 of the channel form's time at 7x7x1024); otherwise the channel
// form serves them.
//
// With eight lanes (AVX2, kStride2InLane) it serves rows of more than one
// vector and up to kMaxInLaneCols outputs, one plane to a vector. On
// MobileNet-v2 (Zen 2, one thread, medians of interleaved runs on a busy
// machine) it takes 0.85-0.88 of the channel form's time at 28 output columns
// and 0.7-0.85 at 14 warm (0.9-1.15 and 0.9 from memory), and in the model
// 0.83-0.9 and 0.6-0.67 on those layers. On rows of 56 outputs it took
// 0.95-1.0 of the register row form's time warm but 1.1-1.4 from memory and
// 1.25 in the model (a strip walks the plane's rows once for each pair of
// vectors; prefetching every strip's columns ahead did not help); on rows of
// 7 (one vector, most lanes at the plane's edges, the per-plane work half the
// time) 1.4 of the channel form's; two planes to a vector on rows of 4 (four
// loads a row instead of the other cores' two) 1.45.
constexpr int64_t kMaxInLaneCols = 32;

DepthwiseStrided planStrided(int32_t lanes, int32_t kh, int32_t kw, int32_t sh, int32_t sw,
                             int32_t pl, int32_t dh, int32_t dw, int64_t hout, int64_t wout,
                             int64_t win) {
    DepthwiseStrided s{};
    if (lanes < 8 || kh != 3 || kw != 3 || dh != 1 || dw != 1 || sh != 2 || sw != 2 || hout < 1 ||
        wout < 1) {
        return s;
    }
    if (lanes < 16) {
        s.planned = wout > lanes && wout <= kMaxInLaneCols;
        // Whole-vector reads and rows of zeros where no stored output reads a
        // column past the row (depthwiseZeroRows: 0.73-0.75 of the checked
        // strips' time at 14 output columns, 0.82-0.87 at 28, warm). Taking
        // rows of 56 outputs that way too took 0.91-0.94 of the register row
        // form's time warm but 1.4-1.45 from memory.
        s.zeroRows = s.planned && pl <= 2 && 2 * (wout - 1) - pl + 2 < win;
        return s;
    }
    if (wout <= lanes / 4) {
        // Column -pl + lanes / 2, the one past the loads, feeds only output
        // lanes / 4 - 1's last tap.
        s.quads = wout < lanes / 4 || lanes / 2 - static_cast<int64_t>(pl) >= win;
        s.planned = s.quads;
        return s;
    }
    s.planned = true;
    s.packed = wout < lanes / 2;
    return s;
}

// The register row form (DepthwiseRows) for a core of `lanes` lanes, or none
// where it does not serve: no such form, another kernel, stride or dilation,
// output rows of kMinRowCols columns or fewer (the channel form's, or at
// stride 1 with pads of one column the narrow row form's), or more
// than DepthwiseRows::kMaxEdges vectors of a row that read past the input row
// or store in part. On MobileNet-v2 (AVX2 on Zen 2, one thread, medians of
// interleaved runs on a busy machine) it takes 0.6-0.75 of the band form's
// time at 112x112 and 0.8-1.0 at 56x56 warm, 0.55-0.6 from memory (the band
// form had the weights and sums spilled and a branch per input row); at
// stride 2 on rows of 56 outputs 0.8-0.9 of the channel form's warm and
// 0.9-1.0 from memory. On rows of 28 outputs and fewer the channel form
// takes 0.5-0.95 of its time at either stride: a plane row is one to four
// vectors, mostly edge ones, and each vector a short chain of dependent
// multiply-adds.
constexpr int64_t kMinRowCols = 32;
// At strides 1 x 1 rows of up to this many vectors read copies of the input
// rows (DepthwiseRows::copies), each whole vector as it is, where the edge
// vectors read in place (masked or cleared), each alone, cost about two inner
// vectors' time. On MobileNet-v2 (Zen 2, one thread, medians of interleaved
// runs on a busy machine) that takes 0.96-0.985 of the time in place at
// 56x56x144 warm (bench/conv_bench), 0.92-0.93 from memory, 0.92-0.97 in the
// model; on rows of 112 outputs (14 vectors, two at the edges) 1.0 warm and
// 1.09 in the model, the copies costing what the edges gave back. Reading the edge vectors
// in place two at a time too (the left one's first load, the right one's
// loads cleared) took 1.15-1.3 of the time: the pairs' masks and pointers
// spilled.
constexpr int64_t kMaxCopiedVectors = 8;

DepthwiseRows planRows(int32_t lanes, int32_t kh, int32_t kw, int32_t sh, int32_t sw, int32_t pl,
                       int32_t dh, int32_t dw, int64_t hout, int64_t wout, int64_t win) {
    DepthwiseRows r{};
    if (lanes < 1 || kh != 3 || kw != 3 || dh != 1 || dw != 1 || (sh != 1 && sh != 2) ||
        (sw != 1 && sw != 2) || hout < 1 || wout <= kMinRowCols || wout > kMaxBandCols) {
        return r;
    }
    const int64_t vectors = (wout + lanes - 1) / lanes;
    // A vector's loads read input columns [from, from + span).
    const int64_t span = sw == 1 ? lanes + 2 : 2 * lanes + 2;
    int64_t left = vectors, right = vectors;
    for (int64_t k = 0; k < vectors; ++k) {
        const int64_t from = k * lanes * sw - pl;
        const bool inner = from >= 0 && from + span <= win && (k + 1) * lanes <= wout;
        if (inner && left == vectors) left = k;
        if (inner) right = k + 1;
    }
    if (left + vectors - right > DepthwiseRows::kMaxEdges || pl > DepthwiseRows::kZeroLead) {
        return r;
    }
    r.lanes = lanes;
    r.vectors = vectors;
    r.left = left;
    r.right = right;
    // Reads up to the last vector's loads past the row of zeros' start.
    const int64_t reach = (vectors - 1) * lanes * sw - pl + span;
    r.zeroFloats = (DepthwiseRows::kZeroLead + std::max(reach, win) + lanes - 1) / lanes * lanes;
    r.copies = sh == 1 && sw == 1 && vectors <= kMaxCopiedVectors;
    return r;
}

// The narrow row form (DepthwiseRows::narrow) for a core of `lanes` lanes, or
// none where it does not serve: no register row form, another kernel, stride
// or dilation, pads other than one column at either side, or output rows of
// half a vector or less (the channel form fills its lanes) or of more than
// DepthwiseRows::kMaxNarrowVectors vectors. On MobileNet-v2 (AVX2 on Zen 2,
// one thread, medians of interleaved runs on a busy machine) it takes 0.72-0.73
// of the channel form's time at 14x14, 0.85-0.87 at 7x7 and 0.88 at 28x28
// (bench/conv_bench), and in the model, with the clamp fused, 0.67-0.71,
// 0.75-0.78 and 0.87-0.89: no transposes in and out, the clamp in registers.
// The channel form's lanes are all full, but its outputs are staged and
// transposed back, its inputs transposed into the work block; here a row of 7
// or 14 outputs leaves an eighth of the lanes empty.
DepthwiseRows planNarrowRows(int32_t lanes, int32_t kh, int32_t kw, int32_t sh, int32_t sw,
                             int32_t pl, int32_t dh, int32_t dw, int64_t hout, int64_t wout,
                             int64_t win) {
    DepthwiseRows r{};
    if (lanes < 1 || kh != 3 || kw != 3 || dh != 1 || dw != 1 || sh != 1 || sw != 1 || pl != 1 ||
        hout < 1 || 2 * wout <= lanes || wout != win ||
        wout > DepthwiseRows::kMaxNarrowVectors * lanes) {
        return r;
    }
    r.lanes = lanes;
    r.vectors = (wout + lanes - 1) / lanes;
    r.narrow = true;
    // A row of zeros from kZeroLead on, read from a float before it to a
    // vector and a float past the row's vectors.
    r.zeroFloats = DepthwiseRows::kZeroLead + (r.vectors + 1) * lanes;
    return r;
}

// The narrow row form at strides 2 x 2 (DepthwiseRows::narrow with one
// vector) for a core of `lanes` lanes, or none where it does not serve: no
// register row form, another kernel, stride or dilation, left pads other than
// 0 or 1, or output rows of less than half a vector (the channel form fills
// its lanes) or of more than one vector (the stride-2 row form's); rows of
// half a vector go two planes to a vector. On MobileNet's and MobileNet-v2's
// 14x14 stride-2 layers (7x7 outputs; AVX2 on Zen 2, one thread, medians of
// interleaved runs on a busy machine) it takes 0.6-0.7 of the channel form's
// time, on MobileNet's 7x7x1024 (4x4 outputs, two planes to a vector) 0.6
// (bench/conv_bench): no transposes in and out, the per-plane work a few
// broadcasts, the masks made once per job.
DepthwiseRows planNarrowStrided(int32_t lanes, int32_t kh, int32_t kw, int32_t sh, int32_t sw,
                                int32_t pl, int32_t dh, int32_t dw, int64_t hout, int64_t wout) {
    DepthwiseRows r{};
    if (lanes < 1 || kh != 3 || kw != 3 || dh != 1 || dw != 1 || sh != 2 || sw != 2 ||
        (pl != 0 && pl != 1) || hout < 1 || 2 * wout < lanes || wout > lanes) {
        return r;
    }
    r.lanes = lanes;
    r.vectors = 1;
    r.narrow = true;
    return r;
}

// Whether the register row forms take the rows they plan from the stride-2 row
// form on a core of stridedLanes lanes whose register row forms have rowLanes:
// where theirs are the narrower vectors. On MobileNet-v2 (AVX-512 on Zen 4, one
// thread, medians of interleaved runs on a busy machine; the row forms on eight
// lanes) the register row form took 0.6 of the sixteen-lane stride-2 row form's
// time at 112x112x96 in the model (56 output columns, four vectors: each strip
// walks the plane's rows again from memory), 0.9-1.05 warm (bench/conv_bench);
// the narrow row form at stride 2 0.55 at 14x14x576 in the model and 0.7 warm
// (7 output columns, half of the packed vector's lanes empty), 0.5 on
// MobileNet's 7x7x1024 warm (4 columns, two planes to a vector in both).
bool rowsBeforeStrided(int32_t stridedLanes, int32_t rowLanes) {
    return rowLanes > 0 && rowLanes < stridedLanes;
}

// The lanes of the narrow row form at stride 1 on a core whose narrow row form
// has narrow lanes and its other register row forms rowLanes: rows of at most
// rowLanes columns take rowLanes (a vector of more would be half empty). On
// MobileNet-v2 (AVX-512 on Zen 4, one thread, medians of interleaved runs on a
// busy machine) sixteen lanes took 0.6 of eight lanes' time warm at 14x14 (one
// vector a row instead of two, half the loads and broadcasts per output) and
// 0.8 at 28x28 (bench/conv_bench), 0.75-0.85 on those layers in the model.
int32_t narrowLanes(int32_t narrow, int32_t rowLanes, int64_t wout) {
    return wout <= rowLanes ? rowLanes : narrow;
}

// Whether the narrow row form takes a plane from the flat form of flatLanes
// (rows: the register row form planned, sh the row stride): where at least 3/4
// of a row's lanes are stored. On MobileNet-v2 (AVX-512 on Zen 4, one thread,
// medians of interleaved runs on a busy machine) it took 0.5-0.6 of the flat
// form's time in the model at 14x14x384 and 14x14x576 and 0.7 at 28x28x192
// (sixteen lanes), 0.85-0.9 at 7x7x960 (eight lanes; warm 0.55: the flat
// form puts a plane's 49 outputs in four vectors of 16); on 5-wide rows (25x5x64)
// twice the flat form's time warm: 5 of 8 lanes stored, where the flat form
// fills nearly all.
bool narrowBeforeFlat(int32_t flatLanes, const DepthwiseRows& rows, int32_t sh, int64_t wout) {
    return flatLanes > 0 && rows.narrow && sh == 1 && 4 * wout >= 3 * rows.vectors * rows.lanes;
}

[[noreturn]] void refuseLayer(const std::string& message) {
    throw util::exceptions::NodraInvalidLayer(message);
}

using conv_common::ActivationRound;

// Detaches the addend when the compute ends, also by an exception: an addend is
// offered for one run only.
class AddendRound {
public:
    explicit AddendRound(ConvolutionAddend& addend) : addend_(addend) {}
    ~AddendRound() { addend_.detach(); }
    AddendRound(const AddendRound&) = delete;
    AddendRound& operator=(const AddendRound&) = delete;

private:
    ConvolutionAddend& addend_;
};

template <typename Core, int kVersion>
class DepthwiseLogic final : public ConvolutionImpl<Depthwise, kVersion> {
public:
    void init(KernelContext context, int32_t kh, int32_t kw, int32_t sh, int32_t sw, int32_t pt,
              int32_t pl, int32_t dh, int32_t dw, int32_t group, int32_t M,
              int32_t Cg) override {
        const int32_t kernel[2] = {kh, kw};
        const int32_t strides[2] = {sh, sw};
        const int32_t pads[2] = {pt, pl};
        const int32_t dilations[2] = {dh, dw};
        checkConvolutionGeometry(2, kernel, strides, pads, nullptr, dilations, group, M, Cg);
        if (group != M || Cg != 1) {
            refuseLayer("Invalid group size.");
        }
        // Kernel offsets (k - 1) x dilation + stride stay far inside 32 bits.
        if (static_cast<int64_t>(kh) * kw > (1 << 24) ||
            static_cast<int64_t>(kh) * dh > (1 << 28) ||
            static_cast<int64_t>(kw) * dw > (1 << 28) || sh > (1 << 28) || sw > (1 << 24)) {
            refuseLayer("Convolution kernel is too large.");
        }
        context_ = std::move(context);
        kh_ = kh;
        kw_ = kw;
        sh_ = sh;
        sw_ = sw;
        pt_ = pt;
        pl_ = pl;
        dh_ = dh;
        dw_ = dw;
        M_ = M;
        slot_ = (static_cast<int64_t>(kh) * kw + 3) / 4 * 4;
        weights_.reset();
        bias_.reset();
        addend_.detach();
        planned_ = false;
    }

    void setWeights(const ConstTensor& weights) override {
        const Shape& shape = weights.getShape();
        const std::vector<uint32_t> expected = {static_cast<uint32_t>(M_), 1u,
                                                static_cast<uint32_t>(kh_),
                                                static_cast<uint32_t>(kw_)};
        if (weights.getDatatype() != util::kDatatypeFloat32 || shape.isUnsettled() ||
            shape.dims() != expected) {
            throw util::exceptions::NodraInvalidLayer("Invalid weight shape.");
        }
        const float* src = weights.getDataAs<float>();
        const int64_t taps = static_cast<int64_t>(kh_) * kw_;
        std::shared_ptr<float> packed;
        allocateAlignedFloats(packed, static_cast<uint64_t>(M_) * static_cast<uint64_t>(slot_));
        for (int64_t c = 0; c < M_; ++c) {
            float* dst = packed.get() + c * slot_;
            for (int64_t t = 0; t < slot_; ++t) dst[t] = t < taps ? src[c * taps + t] : 0.0f;
        }
        weights_ = std::move(packed);
    }

    void setBias(const ConstTensor& bias) override {
        const Shape& shape = bias.getShape();
        if (bias.getDatatype() != util::kDatatypeFloat32 || shape.isUnsettled() ||
            shape.elementCount() != static_cast<uint64_t>(M_)) {
            throw util::exceptions::NodraInvalidLayer("Invalid bias shape.");
        }
        const float* src = bias.getDataAs<float>();
        std::shared_ptr<float> packed;
        const uint64_t padded = (static_cast<uint64_t>(M_) + 3) / 4 * 4;
        allocateAlignedFloats(packed, padded);
        for (uint64_t c = 0; c < padded; ++c) {
            packed.get()[c] = c < static_cast<uint64_t>(M_) ? src[c] : 0.0f;
        }
        bias_ = std::move(packed);
    }

    bool prepare(const ConstTensor& addend, const Shape& outputShape) override {
        return addend_.attach(addend, outputShape);
    }

    void compute(const Tensor& output, const ConstTensor& input) override {
        AddendRound addendRound(addend_);
        if (!weights_) {
            throw util::exceptions::NodraInternalLogicError(
                "Convolution: the weights are not set.");
        }
        if (output.getDatatype() != util::kDatatypeFloat32 ||
            input.getDatatype() != util::kDatatypeFloat32) {
            throw util::exceptions::NodraInternalLogicError("Unsupported data type");
        }
        const Shape& outShape = output.getShape();
        const Shape& inShape = input.getShape();
        plan(outShape, inShape);

        DepthwiseJob job{};
        job.kh = kh_;
        job.kw = kw_;
        job.sh = sh_;
        job.sw = sw_;
        job.pt = pt_;
        job.pl = pl_;
        job.dh = dh_;
        job.dw = dw_;
        job.channels = M_;
        job.hin = inShape.dims()[2];
        job.win = inShape.dims()[3];
        job.hout = outShape.dims()[2];
        job.wout = outShape.dims()[3];
        job.inBatch = static_cast<int64_t>(inShape.strides()[0]);
        job.inChannel = static_cast<int64_t>(inShape.strides()[1]);
        job.inRow = static_cast<int64_t>(inShape.strides()[2]);
        job.outBatch = static_cast<int64_t>(outShape.strides()[0]);
        job.outChannel = static_cast<int64_t>(outShape.strides()[1]);
        job.outRow = static_cast<int64_t>(outShape.strides()[2]);
        job.slot = slot_;
        job.bands = bands_;
        job.lanes = lanes_;
        job.flat = flat_;
        job.strided = strided_;
        job.rows = rows_;
        job.flat.masks = flatMasks_.empty() ? nullptr : flatMasks_.data();
        job.input = input.getDataAs<float>();
        job.output = output.getMutableDataAs<float>();
        job.weights = weights_.get();
        job.bias = bias_.get();
        job.normal = this->normalActivation.get();
        job.positional = this->posActivation.get();
        if (addend_.isAttached()) {
            const std::vector<int64_t> strides = addend_.stridesFor(outShape);
            job.addend = addend_.data();
            job.addBatch = strides[0];
            job.addChannel = strides[1];
            job.addRow = strides[2];
        }

        ActivationRound activation(this->normalActivation.get(), this->posActivation.get());
        const int64_t planes = static_cast<int64_t>(outShape.dims()[0]) * M_;
        // The body captures two pointers, which std::function holds without an
        // allocation.
        const struct {
            const DepthwiseJob& job;
            int64_t planes;
        } run{job, planes};
        runJobs(jobs_, context_, [this, &run](int32_t i) {
            const JobRecord& record = jobs_[i];
            const int64_t end = std::min<int64_t>(run.planes, record.end * planesPerUnit_);
            Core::runJob(run.job, static_cast<int32_t>(record.begin * planesPerUnit_),
                         static_cast<int32_t>(end), reinterpret_cast<float*>(record.work.get()));
        });
    }

    const char* getAlgorithmName() const override { return "Depthwise"; }
    IsaLevel getIsaLevel() const override { return Core::kLevel; }
    uint64_t getPlanCount() const override { return planCount_; }

private:
    // Input [N, M, Hin, Win] and output [N, M, Hout, Wout], every extent below 2^31
    // and N x M planes countable in 32 bits.
    void checkShapes(const Shape& output, const Shape& input) const {
        bool ok = !output.isUnsettled() && !input.isUnsettled() && output.rank() == 4 &&
                  input.rank() == 4;
        for (uint32_t d = 0; ok && d < 4; ++d) {
            ok = output.dims()[d] <= kInt32Max && input.dims()[d] <= kInt32Max;
        }
        ok = ok && output.dims()[0] == input.dims()[0] &&
             input.dims()[1] == static_cast<uint32_t>(M_) &&
             output.dims()[1] == static_cast<uint32_t>(M_);
        if (!ok) {
            refuseLayer(util::concatMessage("Convolution: input ", input.toString(), " and output ",
                                            output.toString(), " do not match the parameters."));
        }
        if (static_cast<int64_t>(output.dims()[0]) * M_ > kInt32Max) {
            refuseLayer("Convolution output is too large.");
        }
    }

    void plan(const Shape& outShape, const Shape& inShape) {
        if (planned_ && outShape == outShape_ && inShape == inShape_) {
            return;
        }
        planned_ = false;
        checkShapes(outShape, inShape);
        const int64_t planes = static_cast<int64_t>(outShape.dims()[0]) * M_;
        const int32_t threads = conv_common::poolThreads(context_);
        int32_t maxJobs = 1;
        if (threads > 1) {
            // Multiply-adds of a walk in 2 x 4 tiles; every factor is below 2^31, the
            // product is saturated instead of wrapping.
            const uint64_t tiles = ((static_cast<uint64_t>(outShape.dims()[2]) + 1) / 2) *
                                   ((static_cast<uint64_t>(outShape.dims()[3]) + 3) / 4);
            const uint64_t perPlane = static_cast<uint64_t>(kh_) * static_cast<uint64_t>(kw_) * 8;
            const uint64_t limit = std::numeric_limits<uint64_t>::max();
            uint64_t estimate = tiles;
            estimate = estimate > limit / static_cast<uint64_t>(std::max<int64_t>(planes, 1))
                           ? limit
                           : estimate * static_cast<uint64_t>(planes);
            estimate = estimate > limit / perPlane ? limit : estimate * perPlane;
            maxJobs = static_cast<int32_t>(
                util::jobsForWork(threads, estimate, kMinJobWork, kJobsPerThread));
            if (conv_common::runsAlone(estimate, kMinJobWork)) maxJobs = 1;
        }
        bands_ = DepthwiseBands{};
        lanes_ = DepthwiseLanes{};
        const int64_t hout = outShape.dims()[2], wout = outShape.dims()[3];
        const int64_t hin = inShape.dims()[2], win = inShape.dims()[3];
        strided_ =
            planStrided(Core::kStridedLanes, kh_, kw_, sh_, sw_, pl_, dh_, dw_, hout, wout, win);
        rows_ = planRows(Core::kRowLanes, kh_, kw_, sh_, sw_, pl_, dh_, dw_, hout, wout, win);
        if (rows_.vectors == 0) {
            rows_ = planNarrowRows(narrowLanes(Core::kNarrowLanes, Core::kRowLanes, wout), kh_, kw_,
                                   sh_, sw_, pl_, dh_, dw_, hout, wout, win);
        }
        if (rows_.vectors == 0) {
            rows_ =
                planNarrowStrided(Core::kRowLanes, kh_, kw_, sh_, sw_, pl_, dh_, dw_, hout, wout);
        }
        // The stride-2 row form serves where it is planned, but on a core whose
        // register row forms run on narrower vectors those take the rows they
        // plan (rowsBeforeStrided).
        if (strided_.planned && rows_.vectors > 0 &&
            !rowsBeforeStrided(Core::kStridedLanes, Core::kRowLanes)) {
            rows_ = DepthwiseRows{};
        }
        if (rows_.vectors > 0) strided_ = DepthwiseStrided{};
        flat_ = DepthwiseFlat{};
        flatMasks_.clear();
        if (!narrowBeforeFlat(Core::kFlatLanes, rows_, sh_, wout)) {
            flat_ = planFlat(Core::kFlatLanes, kh_, kw_, sh_, sw_, pt_, pl_, dh_, dw_, hout, wout,
                             hin, win, flatMasks_);
        }
        // The flat form runs first (depthwiseRunJob): the register row form it
        // takes over is not planned, the channel and band forms are (they serve
        // where the flat form does not apply, a per-position activation).
        if (flat_.vectors > 0) rows_ = DepthwiseRows{};
        // The input tensor's floats, from its first to its last plane's last.
        const std::vector<uint64_t>& in = inShape.strides();
        const int64_t extent = static_cast<int64_t>(
            (inShape.dims()[0] - 1) * in[0] + (static_cast<uint64_t>(M_) - 1) * in[1] +
            (inShape.dims()[2] - 1) * in[2] + inShape.dims()[3]);
        if (rows_.vectors > 0) rows_.extent = extent;
        if (strided_.planned) strided_.extent = extent;
        if (!strided_.planned && rows_.vectors == 0) {
            lanes_ =
                planLanes(Core::kChannelLanes, kh_, kw_, sh_, sw_, pl_, dh_, dw_, hout, wout, win);
        }
        // The channel form takes its planes a vector of lanes at a time: its jobs
        // get whole vectors (the last one the rest), as a job starting or ending
        // inside one would leave lanes empty.
        planesPerUnit_ = lanes_.rows > 0 ? Core::kChannelLanes : 1;
        const int64_t units = (planes + planesPerUnit_ - 1) / planesPerUnit_;
        if (Core::kBands && lanes_.rows == 0 && !strided_.planned && rows_.vectors == 0) {
            bands_ = planBands(kh_, kw_, sh_, sw_, dh_, dw_, hout, wout, win);
        }
        const uint64_t workFloats = static_cast<uint64_t>(
            std::max({bands_.stageFloats, lanes_.stageFloats,
                      rows_.zeroFloats * (rows_.copies ? 1 + DepthwiseRows::kCopiedRows : 1)}));
        jobs_.split(static_cast<int32_t>(units), maxJobs, workFloats * sizeof(float));
        // By thread: thread t takes the t-th share of the planes, the channels a 1x1
        // expansion before it left in that thread's caches where it gave each thread
        // whole output-channel blocks (PointwiseND, kExpansionsByBlock).
        jobs_.setByThread(true);
        outShape_ = outShape;
        inShape_ = inShape;
        planned_ = true;
        ++planCount_;
    }

    KernelContext context_;
    int32_t kh_ = 0, kw_ = 0, sh_ = 0, sw_ = 0, pt_ = 0, pl_ = 0, dh_ = 0, dw_ = 0;
    int32_t M_ = 0;
    int64_t slot_ = 0;
    std::shared_ptr<float> weights_;
    std::shared_ptr<float> bias_;
    ConvolutionAddend addend_;
    Shape outShape_;
    Shape inShape_;
    bool planned_ = false;
    uint64_t planCount_ = 0;
    DepthwiseBands bands_{};
    DepthwiseLanes lanes_{};
    DepthwiseFlat flat_{};
    DepthwiseStrided strided_{};
    DepthwiseRows rows_{};
    std::vector<uint16_t> flatMasks_;
    // Planes per unit of jobs_: the channel form's lanes, else 1.
    int64_t planesPerUnit_ = 1;
    Job jobs_;
};

}  // namespace

const KernelTable<Depthwise::Factory>& Depthwise::kernelTable() {
    static const KernelTable<Factory> table =
        conv_common::familyKernelTable<Depthwise, DepthwiseLogic, DepthwiseAVX512FloatCore,
                                       DepthwiseAVX2FloatCore, DepthwiseSSE2FloatCore,
                                       DepthwiseNOSIMDFloatCore>();
    return table;
}

std::shared_ptr<Depthwise> Depthwise::createBestCore(KernelContext context, int32_t datatype) {
    context.reset();
    return createFromTable(kernelTable(), datatype);
}

std::shared_ptr<Convolution> Depthwise::create(KernelContext context, int32_t datatype,
                                               int32_t kh, int32_t kw, int32_t sh, int32_t sw,
                                               int32_t pt, int32_t pl, int32_t dh, int32_t dw,
                                               int32_t group, int32_t M, int32_t Cg) {
    std::shared_ptr<Depthwise> object = createBestCore(context, datatype);
    if (object) {
        object->init(std::move(context), kh, kw, sh, sw, pt, pl, dh, dw, group, M, Cg);
    }
    return object;
}

}  // namespace nodra::core::simd
