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
//     product of the GEMM slots.
// The other paths (Winograd, large pointwise, Pack4 depthwise) are passed over.
// Every shader reads each operand through bounds-checked scalar loads: nothing is
// read past a bound range (the bias included), so nothing relies on robust buffer
// access. The fused activation is spliced in through ActivationShaderWrapper.
#pragma once

#include <cstdint>
#include <memory>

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
// refused GEMM factory (the create slot tries that first), and the paths this build
// has not got are passed over: a Winograd candidate takes im2col single, the
// large-work test counts as false, and Pack4 depthwise takes the direct depthwise
// shader.
ConvolutionPath selectConvolution2dPath(const Convolution2dQuery& query,
                                        const ConvolutionDevice& device, bool builtOnly);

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

}  // namespace nodra::dnn::vulkan
