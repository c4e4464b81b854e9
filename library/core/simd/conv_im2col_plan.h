// The forms of the two-dimensional im2col convolution and the table they are chosen
// from (kernel_forms.h), and the one-dimensional handoff of the N-dimensional form.
// A form is a job schedule with its gather: the problem record says what the
// planner weighs (geometry, extents, the object's settings), the plan what a form
// decided (tiles, chunks, splits, work), which the convolution object turns into
// buffers and jobs. Rows are in the order of preference; those of one
// level say so in their applies. Every form gives each output the same chain of
// multiply-adds as the plain chunks, but small-K (its sums start from the bias;
// see Im2Col2DPlan::smallK) and the portable blocks.
#pragma once

#include <cstdint>

#include "core/simd/conv_im2col_kernels.h"
#include "core/simd/kernel_forms.h"

namespace nodra::core::simd {

// What the planner of the two-dimensional form weighs.
struct Im2Col2DProblem {
    int32_t kh, kw, sh, sw, pt, pl, dh, dw;
    int32_t groups, cg, mg, k;
    int64_t batch, hin, win, hout, wout;
    // The least multiply-adds of a job and the most jobs a thread takes.
    uint64_t minJobWork;
    int32_t jobsPerThread;
    // Narrow planes may take the flipped products (the one-axis handoff keeps them
    // plain: its flipped columns would gather one value at a time).
    bool flipNarrow;
    // A 1x1 kernel of one group whose products the pointwise convolution can take,
    // and whether that convolution refused the addend attached (if any).
    bool pointwise;
    bool pointwiseRefusesAddend;
};

// What a form decided; the fields of the schedules it does not use stay 0.
struct Im2Col2DPlan {
    Im2Col2DSchedule schedule = Im2Col2DSchedule::kBlocks;
    int64_t units = 0;
    int32_t maxJobs = 1;
    uint64_t workBytes = 0;
    // Jobs split by positions take, thread by thread, bands of the output rows.
    bool byThread = false;
    // The compact planes of the pointwise products: the gather round's jobs.
    int32_t compactJobs = 0;
    int32_t chunk = 0, sgemmTile = 0, sgemmFlipTile = 0;
    int32_t flipMax = 0, flipPitch = 0;
    bool inPlaceColumns = false;
    // The chunks not flipped multiply the weights pre-packed as the sgemm's A
    // (packed where the sgemm has that for the tile: packedA).
    bool packsWeightsAsA = false;
    bool packedA = false;
    bool packedColumns = false;
    // Products of one K block of few k on the sgemm's small-K tiles, whose sums
    // start from the bias: never for kernels one job would take to the phase form,
    // so that a layer's bits do not depend on the thread count.
    bool smallK = false;
    // The small-K products read the input rows in place where their windows lie
    // inside them (Im2Col2DJob::smallKRows).
    bool smallKRows = false;
    int32_t flipPanels = 0, flipPanelCols = 0;
    // Flipped panels on several jobs share one gather of the columns, by input
    // planes or by positions.
    bool sharedColumns = false;
    bool gatherByPlanes = false;
    int32_t rowPanels = 0, rowParts = 0;
    bool direct = false;
    int32_t directRows = 0, directHalf = 0;
    // Direct jobs in whole batches of rows: batches a plane (0: jobs count units),
    // units a plane and a batch.
    int32_t directBatches = 0, directPlaneUnits = 0, directBatchUnits = 0;
    int32_t phaseWidth = 0, phasePanel = 0, phaseChunk = 0, phaseRows = 0, phaseShiftY = 0,
            phasePitch = 0;
    // Phase planes built once, before the jobs that read them, and shared by all.
    bool sharedPhases = false;
    int64_t phaseImageFloats = 0;
    uint64_t phaseFloats = 0;  // of the shared planes with their slack
    int32_t phaseParts = 0, phasePieces = 0, phasePieceRows = 0;
    bool phaseByRows = false;
};

// The kernel geometry of a job record (kh .. k) from a problem; the rest zero.
Im2Col2DJob im2colJobGeometry(const Im2Col2DProblem& problem);

// A form's planner: fills the plan and says whether the form applies.
using Im2Col2DPlanner = bool (*)(const Im2Col2DProblem& problem, IsaLevel level, int32_t threads,
                                 Im2Col2DPlan& plan);
using Im2Col2DFormTable = KernelFormTable<Im2Col2DProblem, Im2Col2DPlanner, Im2Col2DSchedule>;

// The family name under which the forms are forced.
constexpr const char* kIm2Col2DFamily = "conv_im2col";
const Im2Col2DFormTable& im2col2DForms();

// The sgemm kernels the two-dimensional form hands its products to at a level
// (AVX2, AVX-512), else null.
const blas::SgemmKernels* im2colSgemmAt(IsaLevel level);

// The N-dimensional form: one spatial axis on a level with an sgemm goes to the
// two-dimensional form as a 1 x L plane, unless a positional activation addresses
// the output's axes (which the view would move); the rest in blocks of 8.
struct Im2ColNDProblem {
    int32_t r;
    bool rank3;  // input and output of rank 3
    bool positional;
};
enum class Im2ColNDSchedule : int32_t { kFlat, kBlocks };
using Im2ColNDFormTable = KernelFormTable<Im2ColNDProblem, Im2ColNDSchedule, Im2ColNDSchedule>;
constexpr const char* kIm2ColNDFamily = "conv_im2col_nd";
const Im2ColNDFormTable& im2colNDForms();

// The least multiply-adds of a job of the 2-D form for a layer of one axis whose
// plane has at most kFlatShortPositions positions, and the most jobs a thread
// takes of it (bench/notes/conv_im2col.md: short one-axis planes).
constexpr uint32_t kFlatShortPositions = 256;
constexpr uint64_t kFlatShortMinJobWork = util::kMinTaskMultiplyAdds / 2;
constexpr int32_t kFlatShortJobsPerThread = 1;

// The most jobs of a compute of `multiplyAdds`: 1 on one thread, else at most
// perThread a thread of at least minJobWork each, a multiple of the threads so that
// they end together; below one job's work the convolution stays on the caller.
int32_t im2colMaxJobs(int32_t threads, double multiplyAdds, uint64_t minJobWork, int32_t perThread);

}  // namespace nodra::core::simd
