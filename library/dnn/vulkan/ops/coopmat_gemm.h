// The plan of a cooperative-matrix GEMM (FP16 operands, FP32 accumulation on the
// subgroup matrix units of VK_KHR_cooperative_matrix; FP16 modules only): whether a
// product suits the kind on this device, the matrix shape, the output tile of one work
// group, shared-memory or tile kernel, whether the operands are exchanged, the padding
// of each operand and of the result, and the temporary buffers in the context's
// scratch memory; then the handle the GEMM factory makes of it, whose recording of
// padded operand copies, kernel and postprocess is laid out by a function of the plan.
// The kernels are the four cooperative-matrix shader templates (coopmat_gemm_*.comp);
// they compile only where the shader compiler accepts GL_KHR_cooperative_matrix
// (NODRA_VK_GLSLANG_COOPMAT, recorded by CMake), so without it the factory never makes
// the handle.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "dnn/dnn_accelerator_module.h"
#include "dnn/vulkan/runtime/api.h"

namespace nodra::dnn::vulkan {

class VulkanContext;

struct CooperativeMatrixGemmPlan {
    uint32_t lM = 0, lN = 0, lK = 0;
    uint32_t tileM = 0, tileN = 0, tileK = 0;
    uint32_t aRowLength = 0, aRows = 0, bRowLength = 0, bRows = 0;
    uint32_t resultRowLength = 0, resultRows = 0;
    uint64_t resultBytes = 0, aPaddedBytes = 0, bPaddedBytes = 0;
    DimXYZW aShape{}, bShape{};           // the kernel's left and right operands
    bool transA = false, transB = false;  // as the kernel reads them
    bool swap = false;                    // the kernel computes B^T A^T and stores it transposed
    bool sharedMemory = false;            // the shared-memory kernel; else the tile kernel
};

// The temporaries of one handle: buffers (null for a size of 0) at their offsets in the
// scratch memory, the end of that layout, then the scratch size to request.
struct CooperativeMatrixBuffers {
    VkBuffer resultBuffer = VK_NULL_HANDLE, aBuffer = VK_NULL_HANDLE, bBuffer = VK_NULL_HANDLE;
    uint64_t resultOffset = 0, aOffset = 0, bOffset = 0;
    uint64_t scratchBytes = 0;
    uint32_t memoryTypeBits = 0;
    bool bound = false;
};

// Whether the product (A stored M x K, or K x M with transA; B K x N, or N x K) suits the
// kind: never for a vector operand or without a selected matrix entry; otherwise by
// the device family's size rule (NODRA_VK_COOPMAT_DONT_REJECT overrides a refusal), and
// every temporary within one storage-buffer binding.
bool isCooperativeMatrixGemmAccepted(const VulkanContext& context, const DimXYZW& output,
                                     const DimXYZW& a, const DimXYZW& b, bool transA, bool transB);
// NodraDnnError "Vulkan Error. Failed to query the sizes of cooperative matrices." without
// a selected entry.
CooperativeMatrixGemmPlan planCooperativeMatrixGemm(const VulkanContext& context,
                                                    const DimXYZW& output, const DimXYZW& a,
                                                    const DimXYZW& b, bool transA, bool transB,
                                                    uint32_t m, uint32_t n, uint32_t k);
// Creates the buffers (laid out one after another at their alignments); a failure
// destroys the ones made and rethrows.
void createCooperativeMatrixBuffers(VulkanContext& context, const CooperativeMatrixGemmPlan& plan,
                                    CooperativeMatrixBuffers& buffers);
// False without creating anything when the staging limit (NODRA_VK_STAGING_MAX_SIZE) is
// below the three sizes, false after destroying the buffers when their layout exceeds
// it; else true with at least 128 MiB (at most the limit) of scratch requested.
bool reserveCooperativeMatrixScratch(VulkanContext& context, const CooperativeMatrixGemmPlan& plan,
                                     CooperativeMatrixBuffers& buffers);
// Destroys the buffers that are not bound yet; bound ones go to the deferred list.
void releaseCooperativeMatrixBuffers(VulkanContext& context, CooperativeMatrixBuffers& buffers);

// Whether the factory takes the kind: an FP16 module, a shader compiler that accepts the
// extension, a selected f16 x f16 -> f32 subgroup entry and an accepted product.
bool cooperativeMatrixGemmChosen(const VulkanContext& context, bool halfModule,
                                 bool compilerSupports, const DimXYZW& output, const DimXYZW& a,
                                 const DimXYZW& b, bool transA, bool transB);
// The completed shader texts (before the element-type fill), with the flags of the
// recording: the dispatch loops, one batch, alpha other than 1, the transposed store.
struct CooperativeMatrixKernelFlags {
    bool loopX = false, loopY = false, loopZ = false;
    bool oneBatch = true, scaleByAlpha = false, transposedStore = false;
};
std::string cooperativeMatrixPrepareText(uint32_t workGroupSize, bool loopX, bool loopY);
// The shared-memory or the tile kernel as the plan says; `subgroupSize` shapes the
// shared-memory kernel's subgroup grid (256 invocations for sizes 8 to 64).
std::string cooperativeMatrixKernelText(const CooperativeMatrixGemmPlan& plan,
                                        const CooperativeMatrixKernelFlags& flags,
                                        uint32_t subgroupSize);
struct CooperativeMatrixPostprocessFlags {
    bool loopX = false, loopY = false, hasC = false, cXIsOne = false, cYIsOne = false;
    bool scaleByBeta = false;
};
std::string cooperativeMatrixPostprocessText(uint32_t workGroupSize,
                                             const CooperativeMatrixPostprocessFlags& flags);

// One dispatch of the handle's recording, in order: the zero-padded copies of the
// kernel's left and right operands (only those with padding), the kernel into the FP32
// result, and the postprocess that crops it into the output with beta * C. Each binding
// names the buffer it takes; the grid is within the device's group counts, with loop
// flags where the shader walks the rest.
enum class CooperativeMatrixBinding { Output, A, B, C, Result, PaddedLeft, PaddedRight };
enum class CooperativeMatrixStage { PrepareLeft, PrepareRight, Kernel, Postprocess };
struct CooperativeMatrixDispatch {
    CooperativeMatrixStage stage;
    std::vector<CooperativeMatrixBinding> bindings;
    std::vector<uint32_t> pushConstants;
    uint32_t groups[3];
    bool loop[3];
    uint32_t workGroupSize;
};
// The recording's dispatches for the plan of the product into `output` (M x N, batch z
// and w) with C of shape `*c` when not null.
std::vector<CooperativeMatrixDispatch> cooperativeMatrixGemmDispatches(
    const VulkanContext& context, const CooperativeMatrixGemmPlan& plan, const DimXYZW& output,
    const DimXYZW* c, float alpha, float beta);

// Operator code of the handle (the FP16 module's GEMM factory): created after the plan
// and the scratch reservation succeeded (else an empty reference, and the factory
// passes to the next kind), recorded at its first run into the scratch memory and again
// when the scratch memory was replaced. `memories` are [output, A, B, C].
template <typename T>
class VulkanModule;
template <typename T>
DnnHandleRef createCooperativeMatrixGemmHandle(VulkanModule<T>& module,
                                               const std::vector<DnnMemoryRef>& memories,
                                               const DimXYZW& output, const DimXYZW& a,
                                               const DimXYZW& b, const DimXYZW* c, float alpha,
                                               float beta, bool transA, bool transB);
// Runs the handle when it is a cooperative-matrix one; false (nothing done) otherwise.
template <typename T>
bool runCooperativeMatrixGemm(VulkanModule<T>& module, const DnnHandleRef& handle);
// Whether the handle is a cooperative-matrix one.
template <typename T>
bool isCooperativeMatrixGemmHandle(const DnnHandleRef& handle);

// Whether this build's shader compiler accepts GL_KHR_cooperative_matrix (CMake defines
// the macro for the plug-in; a compile without it takes the compiler as lacking it).
#ifndef NODRA_VK_GLSLANG_COOPMAT
#define NODRA_VK_GLSLANG_COOPMAT 0
#endif
constexpr bool kGlslangHasCooperativeMatrix = NODRA_VK_GLSLANG_COOPMAT != 0;

}  // namespace nodra::dnn::vulkan
