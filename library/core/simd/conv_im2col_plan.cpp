// The planners of the two-dimensional im2col forms and the forms tables (see
// conv_im2col_plan.h). One planner walks the decisions the forms share (chunks,
// tiles, flipping, splits) and stops where the form asked for does not apply; the
// figures behind each limit are in bench/notes/conv_im2col.md.
#include "core/simd/conv_im2col_plan.h"

#include <algorithm>

#include "core/simd/conv_family_common.h"
#include "core/simd/sgemm_drivers.h"
#include "core/simd/sgemm_kernels.h"
#include "util/thread_pool.h"

namespace nodra::core::simd {

// A named namespace: the library's sources also compile as one unit.
namespace im2col_plan {

using conv_common::kInt32Max;

// Output planes of at most kFlipPositions positions flip their products, and those
// of at most kFlipPositionsInL2 when the flipped block takes at most kFlipL2Floats
// (the block of a larger plane goes through L3 again).
constexpr int32_t kFlipPositions = 64;
constexpr int32_t kFlipPositionsInL2 = 196;
constexpr int32_t kFlipL2Floats = 65536;
// Products of fewer k stay plain: a flipped position row would be shorter than a
// register group's work is worth.
constexpr int32_t kFlipMinK = 16;
// Fewer output channels keep the gathered plain products where the columns could be
// read in place: the flipped tile's panels would be part empty.
constexpr int32_t kInPlaceMinChannels = 16;
// Weights (channels x k of a group) above half of a 512 KiB L2 give a split by
// positions one job per thread: each job's chunks read them all again.
constexpr uint64_t kPositionJobWeightFloats = 65536;
// Positions per job of a split by positions below which planes not flipped split
// by output channels even when the panels spread unevenly (a register panel of the
// AVX-512 sgemm's tiles).
constexpr int64_t kRowPanelsFewPositions = 32;
// The most jobs a thread takes of flipped panels that share the gathered columns:
// one to spare for a thread held up.
constexpr int32_t kSharedFlipJobsPerThread = 2;
// The most parts the positions of a split by output channels are cut into, and the
// fewest register tiles of columns a part keeps.
constexpr int64_t kRowPanelsMostParts = 4;
constexpr int64_t kRowPanelsLeastPartTiles = 2;
// The most floats of the shared phase planes (64 MiB) and of a chunk's phase rows
// (1.5 MiB: a smaller limit cuts chunks that stream the weights more often).
constexpr int64_t kSharedPhaseMaxFloats = int64_t{1} << 24;
constexpr int64_t kPhaseMaxFloats = 393216;
// What packing a rectangle's columns from the shared phase planes costs, in rows of
// its product: more pieces of the channels pack the same columns again, more parts
// of the grid read the weights again. Case: ResNet-50's 56x56x128 3x3 stride-2 layer
// on 8 threads (8 parts of all channels rather than 4 parts of 2 pieces).
constexpr int64_t kSharedPhasePackRows = 24;
// On the AVX-512 level a rectangle's piece of the weights, which each of its column
// tiles reads again, keeps at most this many floats (half of a 1 MiB L2) where some
// split of the jobs allows it. Case: nodra_run --profile of ResNet-50's 28x28x256 3x3
// stride-2 layer on 8 threads.
constexpr int64_t kSharedPhasePieceMostWeights = int64_t{1} << 17;
// The most output channels a group of the small-K rows in place: more rows pack B anyway and
// pay the border pieces' calls. Case: conv_bench small_2d_1x3_1x100x64_to_64.
constexpr int32_t kSmallKRowsMostChannels = 32;
// The direct form's least k and the most floats of a batch's input rows.
constexpr int32_t kDirectMinK = 16;
constexpr int64_t kDirectMaxFloats = 32768;
// The most floats of the columns flipped panels share, and of the compact planes of
// the pointwise products: 64 MiB each.
constexpr uint64_t kSharedColumnsMaxFloats = uint64_t{1} << 24;
constexpr uint64_t kCompactMaxFloats = uint64_t{1} << 24;
// 1x1 kernels of at most this many input channels take the plain chunks, not the
// compact planes: their products are short, so the planes' gather round and its wait
// outweigh each chunk gathering its own rows. On every thread count, since the two
// forms differ in their last bits. Case: conv_bench regnet_1x1s2_112x112x32_to_48
// and _56x56x48_to_104 on 4 threads.
constexpr int32_t kCompactMostSmallK = 48;

// The forms in table order; the planner is told which one it plans.
enum class FormId {
    kCompact,
    kFlippedPanelsByPlanes,
    kFlippedPanelsShared,
    kFlippedPanels,
    kFlipped,
    kInPlace,
    kRowPanels,
    kDirect,
    kSharedPhase,
    kPhase,
    kSmallKRows,
    kPlain,
    kBlocks,
};

bool isFlipped(FormId f) {
    return f == FormId::kFlippedPanelsByPlanes || f == FormId::kFlippedPanelsShared ||
           f == FormId::kFlippedPanels || f == FormId::kFlipped;
}

bool isFlippedPanels(FormId f) { return isFlipped(f) && f != FormId::kFlipped; }

// Whether the phase form fits the layer on the sgemm's tile: rows of B, column
// stride 2 to kIm2ColPhaseMaxStride, a kernel of 2 to 64 taps, the grid's extra
// columns (the widest tap shift a row) at most an eighth of the output row.
bool phaseFormFits(const Im2Col2DProblem& p, const blas::SgemmKernels& s, int32_t tile) {
    if (s.tilePackedARowsB[tile] == nullptr || !blas::sgemmPacksA(s, tile) || p.sw < 2 ||
        p.sw > kIm2ColPhaseMaxStride || p.sh > kIm2ColPhaseMaxStride || p.kh * p.kw == 1 ||
        p.kh * p.kw > 64) {
        return false;
    }
    const int64_t shiftX = static_cast<int64_t>(p.kw - 1) * p.dw / p.sw;
    return 8 * shiftX <= p.wout;
}

// Where the phase form fits with more k than the direct form takes, narrow planes do
// not flip and planes on several jobs do not split by output channels: the form
// has a split of its own. On a level without the direct form (AVX2) only on several
// threads, where the shared phase planes take it.
bool phaseFormPreferred(const Im2Col2DProblem& p, IsaLevel level, int32_t threads,
                        const blas::SgemmKernels& s, int32_t tile) {
    return p.k > kIm2ColDirectMaxK && (level == IsaLevel::AVX512 || threads > 1) &&
           phaseFormFits(p, s, tile);
}

// Whether one job of a level without the direct form may take the phase form for k
// up to the direct form's: kernels whose taps read each phase plane 4 times or more.
bool phaseFormOnOneJob(const Im2Col2DProblem& p, const blas::SgemmKernels& s, int32_t tile) {
    const int32_t planes = __builtin_popcount(im2colPhasesUsed(p.kh, p.dh, p.sh)) *
                           __builtin_popcount(im2colPhasesUsed(p.kw, p.dw, p.sw));
    return phaseFormFits(p, s, tile) && p.kh * p.kw >= 4 * planes;
}

// The phase form's work floats: the phase planes of cg channels with their slack
// (none where the phases are shared), then the staged block of mg x pitch floats,
// mg x 8 floats for the positional activation, and k row pointers.
int64_t phaseWorkFloats(const Im2Col2DJob& g, bool shared) {
    const int64_t phase = shared ? 0 : im2colPhaseSlabFloats(g, im2colPhasePlanesPerChannel(g));
    const int64_t pointers =
        (static_cast<int64_t>(g.k) * static_cast<int64_t>(sizeof(const float*)) + 63) / 64 * 16;
    return phase + static_cast<int64_t>(g.mg) * g.phasePitch + static_cast<int64_t>(g.mg) * 8 +
           pointers;
}

// The compact planes of the pointwise products: the object holds the pointwise
// convolution (AVX2, a 1x1 kernel of one group) and it takes the addend attached;
// more than kCompactMostSmallK input channels; the planes, not empty, within
// kCompactMaxFloats. Their gather round: one job
// per thread, bands of channels by thread.
bool planCompact(const Im2Col2DProblem& p, int32_t threads, Im2Col2DPlan& plan) {
    if (!p.pointwise || p.pointwiseRefusesAddend) return false;
    if (p.k <= kCompactMostSmallK) return false;
    const uint64_t planes = static_cast<uint64_t>(p.batch) * p.cg;
    const uint64_t plane = static_cast<uint64_t>(p.hout) * p.wout;
    if (plane > static_cast<uint64_t>(kInt32Max) || planes > static_cast<uint64_t>(kInt32Max) ||
        planes * plane == 0 || planes * plane > kCompactMaxFloats) {
        return false;
    }
    plan.schedule = Im2Col2DSchedule::kCompact;
    plan.units = static_cast<int64_t>(planes);
    plan.compactJobs = im2colMaxJobs(threads, static_cast<double>(planes) * plane * p.mg,
                                     util::kMinTaskMultiplyAdds, 4) > 1
                           ? threads
                           : 1;
    return true;
}

// The phase form (Im2Col2DJob::phaseWidth) on the sgemm with the weights pre-packed:
// the gathered columns give way to one split of the input rows into phases, which
// the sgemm packs as they are. On one job each chunk builds the phase rows it
// reads; shared, the planes are built once and the jobs take rectangles of grid
// positions by channels (units and maxJobs set to them).
bool planPhase(const Im2Col2DProblem& p, IsaLevel level, int32_t threads,
               const blas::SgemmKernels& s, bool sharedForm, Im2Col2DPlan& plan) {
    if (!plan.packedA || !phaseFormFits(p, s, plan.sgemmTile)) return false;
    const bool hasDirect = level == IsaLevel::AVX512;
    const int64_t shiftX = static_cast<int64_t>(p.kw - 1) * p.dw / p.sw;
    const int64_t shiftY = static_cast<int64_t>(p.kh - 1) * p.dh / p.sh;
    const int64_t width = p.wout + shiftX;
    const int64_t planes = static_cast<int64_t>(p.cg) *
                           __builtin_popcount(im2colPhasesUsed(p.kh, p.dh, p.sh)) *
                           __builtin_popcount(im2colPhasesUsed(p.kw, p.dw, p.sw));
    // Chunks of whole register panels of grid positions (the sgemm's own), at most
    // one sgemm tile column and the plane's grid, fewer while the phase rows they
    // span pass kPhaseMaxFloats.
    const int64_t panel = std::max<int64_t>(1, std::min<int64_t>(kIm2ColPhasePanel, s.splitCols));
    const int64_t tileCols = s.tileCols[plan.sgemmTile] / panel * panel;
    int64_t chunk = std::max<int64_t>(
        panel, std::min<int64_t>(tileCols, (p.hout * width + panel - 1) / panel * panel));
    const auto spanned = [&](int64_t c) { return (c - 1) / width + 2; };
    const auto floats = [&](int64_t c) { return planes * (spanned(c) + shiftY) * width; };
    while (chunk > panel && floats(chunk) > kPhaseMaxFloats) chunk -= panel;
    if (floats(chunk) > kPhaseMaxFloats) return false;
    const int64_t images = p.batch * p.groups;
    const int64_t imageFloats = (planes * (p.hout + shiftY) * width + 15) / 16 * 16;
    // On one job of a level without the direct form, a kernel whose taps read each
    // phase plane 4 times or more (the 7x7 stem) builds the planes once for the whole
    // image as a shared build would.
    const bool oneJobPhases = !hasDirect && plan.maxJobs == 1 && p.kh * p.kw >= 4 * planes / p.cg;
    const bool sharable =
        ((plan.maxJobs > 1 && threads > 1) || oneJobPhases) && images * threads <= kInt32Max &&
        images * imageFloats <= kSharedPhaseMaxFloats && images * p.cg <= kInt32Max;
    // Without the direct form only shared, and with more k than the direct form
    // would take or the many taps a plane above; the planes of each chunk on their
    // own (which one job takes) with the direct form only.
    if (!hasDirect && (!sharable || (p.k <= kIm2ColDirectMaxK && !oneJobPhases))) return false;
    if (sharedForm ? !sharable : !hasDirect) return false;
    const bool shared = sharedForm;
    plan.schedule = shared ? Im2Col2DSchedule::kSharedPhase : Im2Col2DSchedule::kPhase;
    plan.phasePanel = static_cast<int32_t>(panel);
    plan.phaseWidth = static_cast<int32_t>(width);
    plan.phaseChunk = static_cast<int32_t>(chunk);
    plan.phaseRows = static_cast<int32_t>(shared ? p.hout : spanned(chunk));
    plan.phaseShiftY = static_cast<int32_t>(shiftY);
    // Staged rows of whole panels, off multiples of 256 floats (L1 sets).
    int64_t pitch = chunk;
    if (pitch % 256 == 0) pitch += 16;
    plan.phasePitch = static_cast<int32_t>(pitch);
    if (shared) {
        // One rectangle per job: parts x pieces = jobs, the busiest rectangle's rows
        // and columns weighed with what a product costs beside its multiply-adds
        // (packing its columns from planes other cores built: about
        // kSharedPhasePackRows rows' worth; its weights' reads and epilogue: about a
        // panel of columns).
        const int64_t gridPanels = (p.hout * width + panel - 1) / panel;
        const int64_t rowUnit = s.packedARowMultiple;
        const int64_t rowGroups = (p.mg + rowUnit - 1) / rowUnit;
        const int64_t jobs = std::min<int64_t>(plan.maxJobs, threads);
        const auto pieceRows = [&](int64_t pieces) {
            return (rowGroups + pieces - 1) / pieces * rowUnit;
        };
        // Whether the splits of jobs x 1 parts ... 1 x jobs pieces include one whose
        // pieces' weights stay within kSharedPhasePieceMostWeights (AVX-512 only).
        bool weightsBound = false;
        for (int64_t parts = 1; hasDirect && parts <= jobs; ++parts) {
            const int64_t pieces = jobs / parts;
            weightsBound =
                weightsBound || (jobs % parts == 0 && parts <= gridPanels && pieces <= rowGroups &&
                                 pieceRows(pieces) * p.k <= kSharedPhasePieceMostWeights);
        }
        int64_t bestCost = -1, bestParts = 1, bestPieces = 1;
        for (int64_t parts = 1; parts <= jobs; ++parts) {
            const int64_t pieces = jobs / parts;
            if (jobs % parts != 0 || parts > gridPanels || pieces > rowGroups) continue;
            const int64_t cols = (gridPanels + parts - 1) / parts * panel;
            const int64_t rows = pieceRows(pieces);
            if (weightsBound && rows * p.k > kSharedPhasePieceMostWeights) continue;
            const int64_t cost = (rows + kSharedPhasePackRows) * (cols + panel);
            if (bestCost < 0 || cost < bestCost) {
                bestCost = cost;
                bestParts = parts;
                bestPieces = pieces;
            }
        }
        const int64_t bestRows = pieceRows(bestPieces);
        plan.sharedPhases = true;
        plan.phaseParts = static_cast<int32_t>(bestParts);
        plan.phasePieceRows = static_cast<int32_t>(bestRows);
        // A grid in one part with rows of a few register panels or more takes them one
        // at a time, written straight into the output planes: no staged block to copy,
        // no products of the grid's extra columns.
        plan.phaseByRows = bestParts == 1 && p.wout >= kIm2ColPhaseRowPanels * panel;
        plan.phasePieces = static_cast<int32_t>((p.mg + bestRows - 1) / bestRows);
        plan.phaseImageFloats = imageFloats;
        // The planes, then the slack a rounded-up last panel reads.
        plan.phaseFloats = static_cast<uint64_t>(images * imageFloats + panel + width + 16);
        plan.units = images * plan.phaseParts * plan.phasePieces;
        plan.maxJobs = static_cast<int32_t>(std::min<int64_t>(plan.units, kInt32Max));
    }
    Im2Col2DJob geometry = im2colJobGeometry(p);
    geometry.phaseWidth = plan.phaseWidth;
    geometry.phaseRows = plan.phaseRows;
    geometry.phaseShiftY = plan.phaseShiftY;
    geometry.phasePitch = plan.phasePitch;
    plan.workBytes = static_cast<uint64_t>(phaseWorkFloats(geometry, shared)) * sizeof(float);
    return true;
}

// The direct form of column stride 2 and few k (AVX-512): batches of about 48
// vectors of positions whose input rows stay within kDirectMaxFloats, refused when
// the rows of many planes leave room for under half a batch (each batch streams all
// of the group's weights once).
bool planDirect(const Im2Col2DProblem& p, Im2Col2DPlan& plan) {
    if (p.sw != 2 || p.dw != 1 || p.dh != 1 || p.k < kDirectMinK || p.k > kIm2ColDirectMaxK ||
        p.mg % kIm2ColDirectRows != 0) {
        return false;
    }
    const int64_t half = (p.wout + (p.kw - 1) / 2 + 16 + 15) / 16 * 16;
    const int64_t perRow = (p.wout + 15) / 16;
    const int64_t wanted = std::min<int64_t>((48 + perRow - 1) / perRow, p.hout);
    int64_t rows = wanted;
    const auto floats = [&](int64_t r) {
        return im2colDirectFloats(p.cg, static_cast<int32_t>(r), p.sh, p.kh,
                                  static_cast<int32_t>(half));
    };
    while (rows > 1 && floats(rows) > kDirectMaxFloats) --rows;
    if (half > kDirectMaxFloats || floats(rows) > kDirectMaxFloats || 2 * rows < wanted) {
        return false;
    }
    plan.schedule = Im2Col2DSchedule::kDirect;
    plan.direct = true;
    plan.directRows = static_cast<int32_t>(rows);
    plan.directHalf = static_cast<int32_t>(half);
    plan.workBytes =
        std::max<uint64_t>(plan.workBytes, static_cast<uint64_t>(floats(rows)) * sizeof(float));
    return true;
}

// Splits planes that are not flipped by output channels (panels of the sgemm tile's
// rows), each job gathering the columns of every position, where that reads less
// than a split by positions: the weights each position job reads are at least 4
// times the columns, and the panels either spread evenly over the threads or the
// positions would leave each job fewer than kRowPanelsFewPositions. When the panels
// do not divide evenly among the jobs, each image's positions are cut into parts if
// that shortens the busiest job by a tenth (conv_bench resnet_1x1s2_28x28x512_to_1024,
// im2col:row_panels; thresholds in bench/notes/conv_im2col.md).
bool planRowPanels(const Im2Col2DProblem& p, int32_t threads, const blas::SgemmKernels& s,
                   Im2Col2DPlan& plan) {
    const int64_t positions = p.batch * p.groups * p.hout * p.wout;
    const int32_t rows = s.tileRows[plan.sgemmTile];
    const int32_t panels = (p.mg + rows - 1) / rows;
    const int64_t panelUnits = p.batch * p.groups * panels;
    const int32_t jobs = std::min(plan.maxJobs, threads);
    const int64_t busiest = (panelUnits + jobs - 1) / jobs;
    const int64_t channels = p.batch * p.groups * p.mg;
    if (!(static_cast<int64_t>(plan.maxJobs) * p.mg >= 4 * jobs * positions && panelUnits >= jobs &&
          panelUnits <= kInt32Max &&
          (busiest * rows * jobs * 4 <= channels * 5 ||
           positions < kRowPanelsFewPositions * jobs))) {
        return false;
    }
    plan.schedule = Im2Col2DSchedule::kRowPanels;
    plan.rowPanels = panels;
    plan.maxJobs = jobs;
    const int64_t plane = p.hout * p.wout;
    const auto busiestOf = [&](int64_t parts) {
        return static_cast<double>((panelUnits * parts + jobs - 1) / jobs) / parts;
    };
    int64_t parts = 1;
    for (int64_t n = 2;
         n <= kRowPanelsMostParts && plane >= n * kRowPanelsLeastPartTiles * s.splitCols &&
         panelUnits * n <= kInt32Max;
         ++n) {
        if (busiestOf(n) < busiestOf(parts) && busiestOf(n) * 10 <= busiestOf(1) * 9) {
            parts = n;
        }
    }
    plan.rowParts = static_cast<int32_t>(parts);
    plan.units = panelUnits * parts;
    return true;
}

// Flipped planes split by output channels: panels of one register panel where that
// spreads the channels over the jobs (or the weights outweigh the columns each panel
// job gathers), else of the flipped tile's columns. With shared columns (every image's
// columns within kSharedColumnsMaxFloats, several jobs) up to
// kSharedFlipJobsPerThread jobs a thread; the gather by input planes where those
// are larger than the output's (strides).
bool planFlippedPanels(const Im2Col2DProblem& p, FormId form, const blas::SgemmKernels& s,
                       int32_t splitJobs, Im2Col2DPlan& plan) {
    const int32_t tileCols = s.tileCols[plan.sgemmFlipTile];
    const int64_t images = p.batch * p.groups;
    const bool narrower = images * ((p.mg + tileCols - 1) / tileCols) >= plan.maxJobs ||
                          static_cast<int64_t>(p.mg) >= 4 * p.hout * p.wout;
    const int32_t width = narrower && s.packedBPanelCols > 0 && tileCols % s.packedBPanelCols == 0
                              ? s.packedBPanelCols
                              : tileCols;
    const int32_t panels = (p.mg + width - 1) / width;
    const int64_t panelUnits = images * panels;
    if (panelUnits < plan.maxJobs || panelUnits > kInt32Max) return false;
    const int32_t sharedJobs = std::min(splitJobs, plan.maxJobs * kSharedFlipJobsPerThread);
    const int64_t positions = images * p.hout * p.wout;
    const bool sharedFits =
        positions <= kInt32Max &&
        static_cast<uint64_t>(positions) * static_cast<uint64_t>(p.k) <= kSharedColumnsMaxFloats;
    const bool shared =
        sharedFits && std::min<int64_t>(panelUnits, std::max(plan.maxJobs, sharedJobs)) > 1;
    const bool byPlanes = p.hin * p.win > p.hout * p.wout;
    if (form == FormId::kFlippedPanelsByPlanes && !(shared && byPlanes)) return false;
    if (form == FormId::kFlippedPanelsShared && !shared) return false;
    plan.schedule = Im2Col2DSchedule::kFlippedPanels;
    plan.flipPanels = panels;
    plan.flipPanelCols = width;
    plan.units = panelUnits;
    if (form != FormId::kFlippedPanels) {
        // The jobs that share the columns keep none in their work.
        plan.sharedColumns = true;
        plan.gatherByPlanes = form == FormId::kFlippedPanelsByPlanes;
        plan.maxJobs = std::max(plan.maxJobs, sharedJobs);
        plan.workBytes -=
            static_cast<uint64_t>(im2colFlipColumnPitch(p.k)) * plan.chunk * sizeof(float);
    }
    return true;
}

// The plan of one form; false where the form does not apply.
bool planForm(FormId form, const Im2Col2DProblem& p, IsaLevel level, int32_t threads,
              Im2Col2DPlan& plan) {
    plan = Im2Col2DPlan{};
    if (form == FormId::kCompact) return level == IsaLevel::AVX2 && planCompact(p, threads, plan);
    const blas::SgemmKernels* sgemm = im2colSgemmAt(level);
    const int64_t blocks = (p.wout + 7) / 8;
    // The caller refused outputs of more than 2^31 - 1 units.
    const int64_t units = p.batch * p.groups * p.hout * blocks;
    plan.units = units;
    plan.workBytes = (static_cast<uint64_t>(p.k) + static_cast<uint64_t>(p.mg)) * 8 * sizeof(float);
    // A unit is 8 output pixels of one group: 8 x k x mg multiply-adds.
    const auto jobs = [&] {
        return im2colMaxJobs(threads, 8.0 * static_cast<double>(units) * p.k * p.mg, p.minJobWork,
                             p.jobsPerThread);
    };
    if (form == FormId::kBlocks) {
        if (sgemm != nullptr) return false;
        plan.schedule = Im2Col2DSchedule::kBlocks;
        plan.maxJobs = jobs();
        plan.byThread = true;
        return true;
    }
    if (sgemm == nullptr) return false;
    const blas::SgemmKernels& s = *sgemm;
    const uint64_t plane = static_cast<uint64_t>(p.hout) * p.wout;
    // Chunks of positions whose columns take about 1 MiB: 16 to 256 positions, a
    // multiple of 16.
    const int64_t fit = (int64_t{1} << 18) / p.k / 16 * 16;
    plan.chunk = static_cast<int32_t>(fit < 16 ? 16 : (fit > 256 ? 256 : fit));
    plan.sgemmTile = blas::sgemmTileChoice(s, p.mg, plan.chunk, p.k, 1);
    const bool preferPhase = phaseFormPreferred(p, level, threads, s, plan.sgemmTile);
    // Narrow planes flip their products: positions fill the register groups, output
    // channels the panels, the weights, packed once, stream from memory once per
    // chunk, and the columns, gathered by position, are read in place. Few output
    // channels would leave the panels part empty.
    const bool flipped = isFlipped(form);
    if (flipped) {
        const uint64_t flipFloats = (plane + 15) / 16 * 16 * static_cast<uint64_t>(p.mg);
        const bool narrow = p.flipNarrow && !preferPhase && p.mg >= 32 && p.k >= kFlipMinK &&
                            (plane <= static_cast<uint64_t>(kFlipPositions) ||
                             (plane <= static_cast<uint64_t>(kFlipPositionsInL2) &&
                              flipFloats <= static_cast<uint64_t>(kFlipL2Floats)));
        if (!narrow || s.packBTransposedAll == nullptr) return false;
        plan.flipMax = static_cast<int32_t>(std::max<uint64_t>(plane, kFlipPositions));
        // A flipped plane is one chunk: each chunk streams the job's weights again.
        plan.chunk = std::max(plan.chunk, static_cast<int32_t>((plane + 15) / 16 * 16));
        plan.schedule = Im2Col2DSchedule::kFlipped;
    }
    // One input channel and one kernel row over planes one row high (the first layer
    // of a 1-D signal): position t's columns are the kw input values from its window
    // start, so the flipped product reads them in place with row stride sw, every
    // chunk flipped, and only chunks touching the pads gather.
    if (form == FormId::kInPlace) {
        if (p.cg != 1 || p.kh != 1 || p.dw != 1 || p.hout != 1 || p.mg < kInPlaceMinChannels ||
            p.k < kFlipMinK || s.packBTransposedAll == nullptr) {
            return false;
        }
        plan.inPlaceColumns = true;
        plan.flipMax = plan.chunk;
        plan.schedule = Im2Col2DSchedule::kFlipped;
    }
    plan.sgemmFlipTile = blas::sgemmTileChoice(s, plan.chunk, p.mg, p.k, 1);
    plan.packsWeightsAsA = static_cast<uint64_t>(plan.flipMax) < plane && !plan.inPlaceColumns;
    plan.packedA = plan.packsWeightsAsA && blas::sgemmPacksA(s, plan.sgemmTile);
    plan.flipPitch = p.mg % 64 == 0 ? p.mg + 16 : p.mg;
    // Chunks not flipped on the pre-packed weights whose products take several K
    // blocks gather their columns straight into the sgemm's packed layout, a block at
    // a time; products of one block keep the column matrix, whose packing stays in L1.
    // The gather keeps each panel's offset in a table of kIm2ColPackedMaxPanels.
    plan.packedColumns =
        plan.flipMax == 0 && plan.packedA && p.k > s.blockK &&
        s.tilePackedAB[plan.sgemmTile] != nullptr && s.packedBPanelOffset != nullptr &&
        plan.chunk <= static_cast<int64_t>(kIm2ColPackedMaxPanels) * s.packedBPanelCols;
    // Products of one block of few k take the sgemm's small-K tiles, whose register
    // groups leave no rows past the output channels and whose strips of panels share
    // the packed columns.
    plan.smallK = plan.flipMax == 0 && s.tileSmallK != nullptr && p.k <= s.smallKMaxK &&
                  !phaseFormOnOneJob(p, s, plan.sgemmTile);
    Im2Col2DJob columns{};
    columns.k = p.k;
    columns.chunk = plan.chunk;
    columns.sgemm = sgemm;
    columns.packedColumns = plan.packedColumns;
    plan.workBytes =
        (static_cast<uint64_t>(im2colColumnFloats(columns)) + static_cast<uint64_t>(p.mg) * 8 +
         (plan.flipMax > 0 ? static_cast<uint64_t>(plan.chunk) * plan.flipPitch : 0)) *
        sizeof(float);
    plan.maxJobs = jobs();
    if (flipped) {
        // Flipped planes split by output channels where the panels give every thread
        // a job, one job per thread otherwise.
        const int32_t splitJobs = plan.maxJobs;
        plan.maxJobs = std::min(plan.maxJobs, threads);
        if (isFlippedPanels(form) && !planFlippedPanels(p, form, s, splitJobs, plan)) {
            return false;
        }
    }
    if (form == FormId::kRowPanels &&
        (plan.maxJobs <= 1 || preferPhase || !planRowPanels(p, threads, s, plan))) {
        return false;
    }
    if (plan.flipPanels == 0 && plan.rowPanels == 0 &&
        static_cast<uint64_t>(p.mg) * static_cast<uint64_t>(p.k) > kPositionJobWeightFloats) {
        // Split by positions, jobs of whole runs of positions, one per thread, make
        // the fewest passes over weights that do not stay in L2.
        plan.maxJobs = std::min(plan.maxJobs, threads);
    }
    if (form == FormId::kDirect && (level != IsaLevel::AVX512 || !planDirect(p, plan))) {
        return false;
    }
    if ((form == FormId::kSharedPhase || form == FormId::kPhase) &&
        !planPhase(p, level, threads, s, form == FormId::kSharedPhase, plan)) {
        return false;
    }
    // Planes one row high of one kernel row at column stride 1 on the small-K
    // tiles of at most kSmallKRowsMostChannels rows: the chunks' inner panels read
    // the input rows in place.
    if (form == FormId::kSmallKRows) {
        if (!plan.smallK || s.tileSmallKRowsB == nullptr || plan.flipMax != 0 ||
            p.mg > kSmallKRowsMostChannels || p.hin != 1 || p.hout != 1 || p.kh != 1 || p.pt != 0 ||
            p.sw != 1) {
            return false;
        }
        plan.smallKRows = true;
        plan.schedule = Im2Col2DSchedule::kPlain;
    }
    if (form == FormId::kPlain) plan.schedule = Im2Col2DSchedule::kPlain;
    if (plan.direct || plan.phaseWidth > 0) {
        plan.packedColumns = false;
        plan.smallK = false;
        plan.smallKRows = false;
    }
    if (plan.direct) {
        // The direct form's jobs are whole batches of directRows output rows (a job
        // inside a batch loads the input rows of its part again), where there is a
        // batch per thread or more.
        const int64_t planeUnits = p.hout * blocks;
        const int64_t planeBatches = (p.hout + plan.directRows - 1) / plan.directRows;
        const int64_t batches = planeUnits > 0 ? plan.units / planeUnits * planeBatches : 0;
        if (plan.maxJobs > 1 && batches >= threads && batches <= kInt32Max) {
            plan.directBatches = static_cast<int32_t>(planeBatches);
            plan.directPlaneUnits = static_cast<int32_t>(planeUnits);
            plan.directBatchUnits = static_cast<int32_t>(plan.directRows * blocks);
            plan.units = batches;
        }
    }
    // Split by positions (rows of each plane in turn), thread t takes the t-th band of
    // the output rows, and of the input rows they read: the bands the layers split by
    // positions before and after hand it.
    plan.byThread = plan.flipPanels == 0 && plan.rowPanels == 0 && !plan.sharedPhases;
    return true;
}

template <FormId F>
bool planAs(const Im2Col2DProblem& p, IsaLevel level, int32_t threads, Im2Col2DPlan& plan) {
    return planForm(F, p, level, threads, plan);
}

template <FormId F>
bool appliesAs(const Im2Col2DProblem& p, IsaLevel level, int32_t threads) {
    Im2Col2DPlan scratch;
    return planForm(F, p, level, threads, scratch);
}

template <FormId F>
Im2Col2DFormTable::value_type row(const char* name, Im2Col2DSchedule schedule) {
    return {name, &appliesAs<F>, &planAs<F>, schedule};
}

}  // namespace im2col_plan

Im2Col2DJob im2colJobGeometry(const Im2Col2DProblem& p) {
    Im2Col2DJob job{};
    job.kh = p.kh;
    job.kw = p.kw;
    job.sh = p.sh;
    job.sw = p.sw;
    job.pt = p.pt;
    job.pl = p.pl;
    job.dh = p.dh;
    job.dw = p.dw;
    job.groups = p.groups;
    job.mg = p.mg;
    job.cg = p.cg;
    job.k = p.k;
    return job;
}

int32_t im2colMaxJobs(int32_t threads, double multiplyAdds, uint64_t minJobWork,
                      int32_t perThread) {
    if (threads <= 1) return 1;
    const double work = std::min(multiplyAdds, 9.0e18);
    return static_cast<int32_t>(
        util::jobsForWork(threads, static_cast<uint64_t>(work), minJobWork, perThread));
}

const blas::SgemmKernels* im2colSgemmAt(IsaLevel level) {
    if (level == IsaLevel::AVX512) return &blas::sgemm_avx512::kKernels;
    if (level == IsaLevel::AVX2) return &blas::sgemm_avx2::kKernels;
    return nullptr;
}

// Compact planes on AVX2 only; the direct and the unshared phase forms on AVX-512
// only; the sgemm forms on AVX2 and AVX-512; the blocks on SSE2 and the portable
// level (their applies say so).
const Im2Col2DFormTable& im2col2DForms() {
    using S = Im2Col2DSchedule;
    static const Im2Col2DFormTable table = {
        im2col_plan::row<im2col_plan::FormId::kCompact>("compact_pointwise", S::kCompact),
        im2col_plan::row<im2col_plan::FormId::kFlippedPanelsByPlanes>(
            "flipped_panels_gather_by_planes", S::kFlippedPanels),
        im2col_plan::row<im2col_plan::FormId::kFlippedPanelsShared>("flipped_panels_shared_columns",
                                                                    S::kFlippedPanels),
        im2col_plan::row<im2col_plan::FormId::kFlippedPanels>("flipped_panels", S::kFlippedPanels),
        im2col_plan::row<im2col_plan::FormId::kFlipped>("flipped_chunks", S::kFlipped),
        im2col_plan::row<im2col_plan::FormId::kInPlace>("in_place_columns", S::kFlipped),
        im2col_plan::row<im2col_plan::FormId::kRowPanels>("row_panels", S::kRowPanels),
        im2col_plan::row<im2col_plan::FormId::kDirect>("direct", S::kDirect),
        im2col_plan::row<im2col_plan::FormId::kSharedPhase>("phase_build_shared", S::kSharedPhase),
        im2col_plan::row<im2col_plan::FormId::kPhase>("phase_chunks", S::kPhase),
        im2col_plan::row<im2col_plan::FormId::kSmallKRows>("small_k_rows_in_place", S::kPlain),
        im2col_plan::row<im2col_plan::FormId::kPlain>("plain_chunks", S::kPlain),
        im2col_plan::row<im2col_plan::FormId::kBlocks>("blocks", S::kBlocks),
    };
    return table;
}

const Im2ColNDFormTable& im2colNDForms() {
    static const Im2ColNDFormTable table = {
        {"flat_plane",
         [](const Im2ColNDProblem& p, IsaLevel level, int32_t) {
             return p.r == 1 && im2colSgemmAt(level) != nullptr && p.rank3 && !p.positional;
         },
         Im2ColNDSchedule::kFlat, Im2ColNDSchedule::kFlat},
        {"blocks_nd", [](const Im2ColNDProblem&, IsaLevel, int32_t) { return true; },
         Im2ColNDSchedule::kBlocks, Im2ColNDSchedule::kBlocks},
    };
    return table;
}

}  // namespace nodra::core::simd
