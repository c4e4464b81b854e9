// Matrix products on a Vulkan device: dst = alpha * op(A) * op(B) + beta * C for every
// batch slice of dst (x = N columns, y = M rows, z and w batch axes; A and B broadcast
// a batch axis of 1; C is absent, one value, one per row, one per column or M x N).
//
// The kind of shader is chosen from the shapes, the transposition flags and the
// device (`selectGemmKind`). Built so far: scalar-A (A one value per slice) and the
// two matrix-vector shaders (M = 1, B transposed or not), in chunks of slices,
// columns or k when the operands exceed one binding (gemmVectorChunks), large-K (split K with a
// reduction into the scratch memory, recorded at the first run and again after
// the scratch memory was replaced; an operand past one binding bound row by row;
// on Adreno one dispatch per command buffer), the Adreno kind (register tiles of 8 x 4 over
// operands split into chunks that each fit one binding, recorded at the first run),
// the 2-D block (NVIDIA and AMD) and the row block; the cooperative-matrix kind
// (ops/coopmat_gemm.h) comes first in FP16 modules where the build's shader compiler
// and the device take it, and a product that fits nowhere is refused ("currently
// can't execute large gemm.").
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "dnn/dnn_accelerator_module.h"

namespace nodra::dnn::vulkan {

class VulkanContext;
struct ScratchRecording;
template <typename T>
class VulkanModule;

enum class GemmKind {
    ScalarA,
    GemvN,
    GemvT,
    LargeK,
    CooperativeMatrix,
    Adreno,
    Block2d,
    RowBlock,
    None,
};
const char* gemmKindName(GemmKind kind);
// The kind of a product handle of a module of element type T for the layer log (its
// gemmKindName); empty for another handle and for the cooperative-matrix kind, whose
// handles are their own file's.
template <typename T>
std::string vulkanGemmPath(const DnnHandleRef& handle);

// The device values the kind selection reads.
struct GemmDeviceLimits {
    int32_t gpuFamily = -1;
    uint32_t deviceType = 0;
    uint32_t apiVersion = 0;
    uint64_t storageRange = 0;  // maxStorageBufferRange, at most 256 MiB on Adreno
    uint64_t offsetAlignment = 1;
    uint32_t maxWorkGroupInvocations = 0;
    uint32_t maxSharedMemory = 0;  // maxComputeSharedMemorySize in bytes
    uint32_t maxWorkGroupSize[3] = {0, 0, 0};
    uint32_t maxGroupCount[3] = {0, 0, 0};
    uint32_t elementSize = 4;  // 4: float module, 2: FP16 module
    uint32_t subgroupSize = 0;
    uint32_t maxStorageBuffers = 0;   // maxPerStageDescriptorStorageBuffers
    bool subgroupArithmetic = false;  // subgroupAdd usable in compute shaders
};
GemmDeviceLimits gemmLimitsOf(const VulkanContext& context, uint32_t elementSize);

// a / b rounded up (b > 0).
inline uint32_t gemmCeilDiv(uint32_t a, uint32_t b) { return a / b + (a % b != 0 ? 1 : 0); }

// The kind the full selection order picks (scalar-A, matrix-vector, large-K, Adreno,
// 2-D block, row block), None when no rule holds. The cooperative-matrix kind is
// decided apart (cooperativeMatrixGemmChosen). Shapes must have passed gemmShapesAgree.
GemmKind selectGemmKind(const DimXYZW& dst, const DimXYZW& a, const DimXYZW& b, bool transA,
                        bool transB, const GemmDeviceLimits& limits);
// The kind this build records for the product: scalar-A, gemv_n, gemv_t, large-K or
// the 2-D block where the selection names them, else the row block, each only when the
// operands fit one storage buffer and the device's work groups and shared memory are
// large enough for it; None otherwise.
GemmKind builtGemmKind(const DimXYZW& dst, const DimXYZW& a, const DimXYZW& b, bool transA,
                       bool transB, const GemmDeviceLimits& limits);

// Whether the records describe one product: positive dimensions, counts equal to
// the dimension products, A and B agreeing on M, N and K, batch axes equal to dst's
// or 1, and C (when `c` is not null) of 1 or N columns, 1 or M rows and no batch.
bool gemmShapesAgree(const DimXYZW& dst, const DimXYZW& a, const DimXYZW& b, const DimXYZW* c,
                     bool transA, bool transB);

// The matrix shapes a product reads its memories with (c unused without C).
struct GemmShapes {
    DimXYZW dst{}, a{}, b{}, c{};
};
// The inner product as a product: x as M rows of the inner axes its rank code names
// (1: none, 2: x, 4: x * y, 8: x * y * z), w as N x K read transposed, the output
// as M x N, the bias as one row of N. False when the counts do not divide or agree.
bool innerProductGemmShapes(const DimXYZW& output, const DimXYZW& x, const DimXYZW& w,
                            const DimXYZW* bias, int32_t rankCode, GemmShapes& shapes);

// A dispatch's work-group counts, each within the device's group counts (the shaders
// loop over the rest).
struct GemmGrid {
    uint32_t x, y, z;
};
// The row-block dispatch: column blocks of 16 times row blocks, batch z and w.
GemmGrid gemmRowBlockGrid(const DimXYZW& dst, const GemmDeviceLimits& limits);

// Work-group widths of the vector kinds. gemv_n: one group per output value reduces
// the K products, within one subgroup when subgroup arithmetic exists and K is at
// most 32 subgroups' worth, else with ceil(K / 16) invocations (no subgroups on
// Adreno); never wider than K. gemv_t: lanes of 32 columns that split K, a multiple
// of 32 (0: the device's groups are narrower). Scalar-A: one subgroup, at most N.
struct GemvWorkGroup {
    uint32_t size;
    bool subgroup;
};
GemvWorkGroup gemvNWorkGroup(uint32_t k, const GemmDeviceLimits& limits);
uint32_t gemvTWorkGroup(const GemmDeviceLimits& limits);
uint32_t scalarAWorkGroup(uint32_t n, const GemmDeviceLimits& limits);

// The 2-D block tiles: work groups of workGroup x workGroup invocations, each owning
// tile x tile outputs; 8 x 4 for small products (under 32 blocks of 64, M or N under
// 64, or fewer than 256 invocations), else 8 x 8 (16 x 4 on integrated Intel and on
// integrated NVIDIA of API 1.2.0). {0, 0} when the device's groups are smaller.
struct GemmBlock2dTile {
    uint32_t workGroup, tile;
};
GemmBlock2dTile gemmBlock2dTile(const DimXYZW& dst, const GemmDeviceLimits& limits);

// The large-K split: tiles of blockM x blockN (at most 16 each, within the device's
// group sizes; mBlocks of them over M), `groups` work groups of kBlock k each (about
// 128, at most 256 groups), and S = subBlockK k per shared-memory step. All zero when
// the device's groups are too small.
struct GemmLargeKPlan {
    uint32_t blockM, blockN, subBlockK, mBlocks, groups, kBlock;
};
GemmLargeKPlan gemmLargeKPlan(const DimXYZW& dst, const DimXYZW& a, bool transA,
                              const GemmDeviceLimits& limits);

// The large-K kind's bindings of A and B: one each, or one per row of A stored M x K
// (aRows = M) or of B stored N x K (bRows = N) when that operand exceeds one binding.
// A row longer than one binding is split along k: the split runs as dispatches of
// pieceGroups work groups each (the last one fewer), every row bound from the first k
// of its piece, so that a piece's part of a row fits (pieceGroups = groups when whole
// rows fit). ok is false when an operand fits neither way (stored k-major past one
// binding, or one work group's k past it) or the bindings exceed the device's storage
// buffers per stage.
struct GemmLargeKBindings {
    bool ok;
    uint32_t aRows, bRows;
    uint32_t pieceGroups;
    uint32_t pieces(const GemmLargeKPlan& plan) const {
        return pieceGroups == 0 ? 0 : (plan.groups + pieceGroups - 1) / pieceGroups;
    }
};
GemmLargeKBindings gemmLargeKBindings(const DimXYZW& dst, const DimXYZW& a, const DimXYZW& b,
                                      bool transA, bool transB, const GemmDeviceLimits& limits);
// The large-K shader's row blocks: A's rows at bindings 1 ..., B's after them, each
// read from its element offset `aAdjust[i]` or `bAdjust[i]` of its window, with the
// readers loadARow(m, k) and loadBRow(n, k) (k counted from the piece's first).
std::string gemmLargeKRowBuffers(const std::vector<uint32_t>& aAdjust,
                                 const std::vector<uint32_t>& bAdjust);

// The command buffers of a handle of the kinds recorded at creation: one per chunk
// of a chunked vector kind, else one.
template <typename T>
size_t gemmCommandBuffersOf(const DnnHandleRef& handle);

// The recording state of a large-K handle (its partial sums lie in the scratch
// memory) and, when asked, its command buffers; throws NodraInternalLogicError for
// any other handle.
template <typename T>
ScratchRecording largeKRecordingOf(const DnnHandleRef& handle, size_t* commandBuffers = nullptr);

// A chunk of a vector kind (scalar-A, gemv_n, gemv_t): wn w-slices from w0 and zn
// z-slices from z0 of dst, and cn of its columns from c0 (scalar-A, gemv_n) or cn
// values of k from k0 = c0 (gemv_t). Chunks are whole w-slices when one fits the
// storage range, else whole z-slices of one w-slice, else parts of one slice, so
// every operand's part of a chunk is one contiguous run.
struct GemmVectorChunk {
    uint32_t w0, wn, z0, zn, c0, cn;
};
// The chunks of a vector kind under the device's storage range (one chunk when every
// operand fits whole); empty when not even one column or k value fits.
std::vector<GemmVectorChunk> gemmVectorChunks(GemmKind kind, const DimXYZW& dst, const DimXYZW& a,
                                              const DimXYZW& b, bool transA,
                                              const GemmDeviceLimits& limits);

// The Adreno kind's chunks: every chunk holds wChunk x zChunk batch slices of dst,
// mChunk row blocks of 8, nChunk column blocks of 4 and kChunk values of k, so that
// each operand's part (and each transposed temporary) fits `range` bytes with
// `slack` to spare for an aligned binding. A chunk that splits rows, columns or k
// holds one slice, and one that splits z holds one w-slice, so every chunk of dst
// and of each operand is one contiguous run of elements. ok is false when an
// operand needs more pieces than it has rows or k values after its slices.
struct GemmAdrenoPlan {
    bool ok;
    uint64_t range, align, slack;
    uint32_t mBlocks, nBlocks;
    uint32_t wChunk, zChunk, mChunk, nChunk, kChunk;
};
GemmAdrenoPlan gemmAdrenoPlan(const DimXYZW& dst, const DimXYZW& a, const DimXYZW& b, bool transA,
                              bool transB, const GemmDeviceLimits& limits);
// The Adreno kind's work group: x by y invocations of 4 columns by 8 rows each.
struct GemmAdrenoGroup {
    uint32_t x, y;
};
GemmAdrenoGroup gemmAdrenoGroup(const GemmDeviceLimits& limits);
// The square tile of a transpose pass: the largest power of two whose square fits
// the device's invocations and shared memory in elements of `elementSize` bytes,
// within its group sizes.
uint32_t gemmTransposeTile(const GemmDeviceLimits& limits);
// The transpose shader's text for that tile and its flags: dispatch loops along x,
// y and z, clipping along x and y.
std::string gemmTransposeText(uint32_t tile, const bool (&flags)[5]);

// The register-tiled kernel (gemm_adreno.comp) completed for its work group and
// flags: group loops along x, y and z, in place, with C, row and column edges, alpha
// and beta not 1, accumulation in half precision, A, B and dst as vectors of four.
struct GemmAdrenoVariant {
    GemmAdrenoGroup group;
    bool loopX, loopY, loopZ, inPlace, hasC, edgeM, edgeN, alphaNotOne, betaNotOne;
    bool halfAccumulation, aVec4, bVec4, dstVec4;
};
std::string gemmAdrenoText(const GemmAdrenoVariant& variant);

// The recording state of an Adreno handle (its transposes lie in the scratch
// memory) and its command buffers (one per chunk); throws NodraInternalLogicError
// for any other handle.
template <typename T>
ScratchRecording adrenoRecordingOf(const DnnHandleRef& handle, size_t* commandBuffers);

// The shared memory a kind's shader declares for the product, in bytes.
uint64_t gemmSharedMemoryBytes(GemmKind kind, const DimXYZW& dst, const DimXYZW& a, bool transA,
                               const GemmDeviceLimits& limits);

// The row-block shader's text: the row-block size, the transpositions and whether C
// is bound are written into it (the element-type placeholders are left for
// getShaderModule); everything else comes as push constants.
std::string gemmRowBlockText(uint32_t rows, bool hasC, bool transA, bool transB,
                             const GemmDeviceLimits& limits);
// The row-block shader's push constants, in the shader's order.
struct GemmRowBlockArguments {
    uint32_t m, n, k, aZ, aW, bZ, bW, dstZ, dstW, numNBlocks, totalX, cRowStep, cColumnStep;
    float alpha, beta;
};
static_assert(sizeof(GemmRowBlockArguments) == 60, "fifteen 32-bit push constants");
GemmRowBlockArguments gemmRowBlockArguments(const GemmShapes& shapes, bool hasC, float alpha,
                                            float beta, bool transA,
                                            const GemmDeviceLimits& limits);

}  // namespace nodra::dnn::vulkan
