// Convolutions on a Vulkan device in one, two and three spatial dimensions.
//
// The two-dimensional create slot chooses a path from the shapes, the fused
// activation and the GPU family (`selectConvolution2dPath`, the full order). Built
// so far:
//   - "Convolution (im2col single)": a tiled implicit GEMM for every rank, groups,
//     strides, pads and dilations (the general case);
//   - the direct shader: one invocation per output element, for depthwise
//     convolutions in two and three dimensions;
//   - the pointwise GEMM shader: 1x1 kernels with stride 1 and no pads, one product
//     per group;
//   - the GEMM factory: a 1x1 depthwise convolution without bias or activation as a
//     product of the GEMM slots;
//   - Winograd F(2x2, 3x3) for stride-1 kernels of at least 2x2 (larger kernels as
//     3x3 sub-kernels): weight and input transforms, 16 products per group and an
//     output transform, recorded at the first run into the context's scratch memory
//     and again whenever that memory was replaced;
//   - pointwise-transpose ("large pointwise"): 1x1 convolutions above the family's
//     work threshold as a transpose of the weights into the scratch memory and one
//     product per image and group, recorded lazily as Winograd is;
//   - Pack4 depthwise on the family codes 0x500005 and 0x400010: four channels of one
//     output pixel per invocation on the Pack4 layout, weights repacked at creation.
// Every shader reads each operand through bounds-checked scalar loads: nothing is
// read past a bound range (the bias included), so nothing relies on robust buffer
// access. The fused activation is spliced in through ActivationShaderWrapper.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "dnn/dnn_accelerator_module.h"
#include "dnn/vulkan/runtime/pipeline.h"

namespace nodra::dnn::vulkan {

class VulkanContext;
template <typename T>
class VulkanModule;

enum class ConvolutionPath {
    Winograd,
    GemmFactory,
    LargePointwise,
    PointwiseGemm,
    Pack4Depthwise,
    DirectDepthwise,
    Im2colSingle,
};
const char* convolutionPathName(ConvolutionPath path);

// The device values path selection and block sizes read.
struct ConvolutionDevice {
    int32_t gpuFamily = -1;
    uint32_t deviceType = 0;  // VkPhysicalDeviceType; 1 = integrated GPU, 4 = CPU
    bool fp16 = false;
};
// The context's values, or the test overrides where set.
ConvolutionDevice convolutionDeviceOf(const VulkanContext& context, bool fp16);
// Test seam, never set by the plug-in: the GPU family code (and, when not negative,
// the device type) that convolution builders see instead of the device's. -1: none.
void setConvolutionDeviceOverride(int32_t family, int32_t deviceType = -1);

// What the two-dimensional path selection reads (records as the memories carry
// them: output/input x = width, y = height, z = channels, w = batch; weight x = kW,
// y = kH, z = channels per group, w = Cout).
struct Convolution2dQuery {
    DimXYZW output{}, input{}, weight{};
    const int32_t* padsBegin = nullptr;  // [height, width]
    const int32_t* padsEnd = nullptr;
    const int32_t* strides = nullptr;
    const int32_t* dilations = nullptr;
    int32_t group = 1;
    int32_t activationType = 0;  // 0: no fused activation
    bool inputInPack4 = false;
};
// The path of the selection order. With `builtOnly` the order goes on as after a
// refused GEMM factory (the create slot tries that first).
ConvolutionPath selectConvolution2dPath(const Convolution2dQuery& query,
                                        const ConvolutionDevice& device, bool builtOnly);
// Whether the shapes let `path` run (Winograd: stride and dilation 1, kernels of at
// least 2x2, not depthwise; large pointwise: 1x1, stride 1, no pads, input not in
// Pack4; im2col single: any). Only these three are answered; the others give false.
bool convolutionPathApplies(const Convolution2dQuery& query, ConvolutionPath path);
// Test and benchmark seam, never set by the plug-in: the path the two-dimensional
// create slot takes instead of the selection's where the shapes let it run
// (convolutionPathApplies), so that paths compare on one shape. Null: none.
void setConvolutionPathOverride(const ConvolutionPath* path);

// Block sizes of the im2col-single shader.
struct Im2colBlockInput {
    uint32_t localSize = 0;   // L
    uint32_t blockSizeN = 0;  // BN
    bool pointwise = false;
    bool singleColumn = false;
    uint32_t rank = 2;
    uint32_t channelsPerGroup = 0;  // Cpg
    uint32_t unit = 0;              // U: input channels per group x kernel taps
    uint32_t positions = 0;         // P: output positions per image
    uint32_t batch = 1;
    uint32_t group = 1;
};
struct Im2colBlockSizes {
    uint32_t blockSizeCh = 0;
    uint32_t blockSizeK = 0;
    uint64_t countX = 0;  // blocks along positions
    uint64_t countY = 0;  // blocks along channels, images and groups
};
Im2colBlockSizes chooseIm2colBlockSizes(const Im2colBlockInput& input,
                                        const ConvolutionDevice& device);

// The work of one Winograd convolution: GEMM sizes (rows M and depth K padded to
// the block, KA padding of each transformed weight row), tiles and columns, the
// columns of one chunk, the 3x3 sub-kernels' offsets, the stages per command buffer
// and the work-group size of the products. Throws NodraDnnError with the
// column-limit texts when one column's transformed input or products exceed a
// storage-buffer binding.
struct WinogradPlanInput {
    uint32_t outputX = 0, outputY = 0, outputZ = 0, batch = 0;
    uint32_t kernelX = 0, kernelY = 0, channelsPerGroup = 0, group = 1;
    uint32_t elementSize = 4;
    uint64_t storageRange = 0;      // the device's maxStorageBufferRange
    uint32_t maxWorkGroupSize = 0;  // maxComputeWorkGroupSize[0]
    uint32_t maxInvocations = 0;    // maxComputeWorkGroupInvocations
    uint32_t subgroupSize = 0;      // 0: not reported
};
struct WinogradPlan {
    uint32_t blockM = 4, m = 0, k = 0, kAdjust = 0;
    uint32_t tilesX = 0, tilesY = 0, columns = 0, paddedColumns = 0, chunkColumns = 0;
    uint32_t gemmWorkGroup = 0, stageLimit = 32;
    // Adreno generation 6 and up with at least 64 rows: the weights stored transposed
    // (row k holds every m) and the products register-tiled (the Adreno GEMM kernel).
    bool transposedWeights = false;
    std::vector<std::pair<uint32_t, uint32_t>> offsets;  // (x, y) of each sub-kernel
    uint32_t chunkCount() const { return (paddedColumns + chunkColumns - 1) / chunkColumns; }
};
WinogradPlan planWinograd(const WinogradPlanInput& input, const ConvolutionDevice& device);

// What a handle recorded at its first run (Winograd, pointwise-transpose) holds:
// whether it is recorded for the present scratch memory, how many recordings it made,
// the command buffers of the last one and whether it stored Winograd's weights
// transposed.
struct ConvolutionRecording {
    bool current = false;
    uint64_t recordings = 0;
    size_t commandBuffers = 0;
    bool transposedWeights = false;
};
// Throws NodraInternalLogicError for any other handle.
template <typename T>
ConvolutionRecording convolutionRecordingOf(const VulkanModule<T>& module,
                                            const DnnHandleRef& handle);

// The update context of every convolution handle: the fused activation's type code
// (0: none) and the path the handle was recorded for.
class ConvolutionHandleUpdatMemoryContext : public ActivationHandleUpdatMemoryContext {
public:
    ConvolutionHandleUpdatMemoryContext(int32_t type, ConvolutionPath path_)
        : ActivationHandleUpdatMemoryContext(type), path(path_) {}
    ConvolutionPath path;
};

// The path a live convolution handle of module `module` was recorded for; throws
// NodraInternalLogicError for an expired or foreign handle.
template <typename T>
ConvolutionPath convolutionPathOf(const DnnHandleRef& handle);
// The path name of a live convolution handle; empty for any other handle (the
// module's describeHandle, shown in the layer log).
template <typename T>
std::string describeConvolutionHandle(const DnnHandleRef& handle);

}  // namespace nodra::dnn::vulkan
