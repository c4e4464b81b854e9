/*
 * Runs 1D, 2D and 3D convolutions on Vulkan by choosing among several compute-shader strategies. A
 * create slot locks the operands, checks that shapes and element counts agree, picks a path and
 * returns a handle; most 2D choices depend on shape, activation and device family. Some paths
 * record their commands at creation, while Winograd and the large pointwise path record at the
 * first run, because their temporaries live in scratch memory shared through the context, and
 * again once that memory has moved on. runConvolution tells the handle kinds apart by their
 * dynamic type. Handles list their memories as output, input, weight, bias, then activation
 * parameters, and recording and updating both rely on that order.
 */
#include "dnn/vulkan/ops/convolution.h"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "dnn/vulkan/ops/activation.h"
#include "dnn/vulkan/ops/gemm.h"
#include "dnn/vulkan/runtime/cached_pipeline.h"
#include "dnn/vulkan/runtime/context.h"
#include "dnn/vulkan/runtime/dispatch.h"
#include "dnn/vulkan/runtime/error.h"
#include "dnn/vulkan/runtime/memory.h"
#include "dnn/vulkan/runtime/module.h"
#include "dnn/vulkan/runtime/shader.h"
#include "util/exceptions.h"
#include "vulkan_shader_files.h"

namespace nodra::dnn::vulkan {

using util::exceptions::NodraDnnError;
using util::exceptions::NodraInternalLogicError;

// The switch has no default case; a value outside the enumeration, such as one cast from an
// integer, falls through to "?".
const char* convolutionPathName(ConvolutionPath path) {
    switch (path) {
        case ConvolutionPath::Winograd:
            return "winograd";
        case ConvolutionPath::GemmFactory:
            return "gemm factory";
        case ConvolutionPath::LargePointwise:
            return "large pointwise";
        case ConvolutionPath::PointwiseGemm:
            return "pointwise gemm";
        case ConvolutionPath::Pack4Depthwise:
            return "pack4 depthwise";
        case ConvolutionPath::DirectDepthwise:
            return "direct depthwise";
        case ConvolutionPath::Im2colSingle:
            return "im2col single";
    }
    return "?";
}

namespace {

// In each of these, -1 stands for no override. They are process-wide and are loaded whenever a
// device description or a 2D handle is made, so setting one affects handles created afterwards,
// and also Winograd and large pointwise handles that record later, since recording asks for the
// device again.
std::atomic<int32_t> convolutionFamilyOverride{-1};
std::atomic<int32_t> convolutionDeviceTypeOverride{-1};
std::atomic<int32_t> convolutionPathOverride{-1};

// VkPhysicalDeviceType of a device that runs on the host's processors.
constexpr uint32_t kCpuDeviceType = 4;

}  // namespace

// Family and type are overridden independently: an override may name a family and leave the type
// at -1, in which case the context's real device type is kept beside the replaced family.
ConvolutionDevice convolutionDeviceOf(const VulkanContext& context, bool fp16) {
    ConvolutionDevice device;
    const int32_t family = convolutionFamilyOverride.load();
    const int32_t type = convolutionDeviceTypeOverride.load();
    device.gpuFamily = family >= 0 ? family : context.gpuFamily;
    device.deviceType = type >= 0 ? static_cast<uint32_t>(type)
                                  : static_cast<uint32_t>(context.properties.properties.deviceType);
    device.fp16 = fp16;
    return device;
}

// A negative family clears both values, whatever deviceType says, so a type cannot be overridden
// without a family.
void setConvolutionDeviceOverride(int32_t family, int32_t deviceType) {
    convolutionFamilyOverride.store(family);
    convolutionDeviceTypeOverride.store(family >= 0 ? deviceType : -1);
}

namespace {

// The shape classes path selection and the path override read.
struct Convolution2dShapeClass {
    // The three classes are independent tests rather than a partition: a 1x1 depthwise convolution
    // is both pointwise and depthwise, and a strided 3x3 one over several channels is none of
    // them.
    bool pointwise, depthwise, winograd;
};

Convolution2dShapeClass classifyConvolution2d(const Convolution2dQuery& q) {
    const DimXYZW& w = q.weight;
    Convolution2dShapeClass c{};
    // Dilation is not read for the pointwise class, since a single tap has no spacing to stretch.
    // Strides and all four pads are, because the pointwise shaders map output position i directly
    // to input position i.
    c.pointwise = w.x == 1 && w.y == 1 && q.padsBegin[0] == 0 && q.padsBegin[1] == 0 &&
                  q.padsEnd[0] == 0 && q.padsEnd[1] == 0 && q.strides[0] == 1 && q.strides[1] == 1;
    // One input channel per group with as many inputs and outputs as groups. A channel multiplier,
    // for example 32 inputs in 32 groups giving 64 outputs, is therefore not depthwise here and
    // goes to the general path when the kernel has more than one tap.
    c.depthwise = w.z == 1 && q.input.z == q.group && q.output.z == q.group;
    // The kernel need not be 3x3: planWinograd cuts larger ones into 3x3 sub-kernels. Single input
    // channels per group are left out, which keeps depthwise shapes away from this path.
    c.winograd = w.z != 1 && w.y != 1 && w.x != 1 && q.strides[0] == 1 && q.strides[1] == 1 &&
                 q.dilations[0] == 1 && q.dilations[1] == 1;
    return c;
}

}  // namespace

// Decides whether a forced path is honoured. Just these three can be forced; for another path the
// answer is false and createConvolution2dHandle falls back to its normal selection, so an override
// cannot push a shape through a shader that does not fit it.
bool convolutionPathApplies(const Convolution2dQuery& query, ConvolutionPath path) {
    const Convolution2dShapeClass c = classifyConvolution2d(query);
    switch (path) {
        case ConvolutionPath::Winograd:
            return c.winograd;
        case ConvolutionPath::LargePointwise:
            return c.pointwise && !query.inputInPack4;
        case ConvolutionPath::Im2colSingle:
            return true;
        default:
            return false;
    }
}

// A null pointer removes the override; any other path is stored as given and is tested against the
// shape when a 2D handle is created.
void setConvolutionPathOverride(const ConvolutionPath* path) {
    convolutionPathOverride.store(path != nullptr ? static_cast<int32_t>(*path) : -1);
}

// The first matching test returns, going from special shapes to general ones: Winograd, the GEMM
// product, the kinds that are not pointwise, Pack4 input, the large-work test, then fallbacks by
// vendor. builtOnly skips the GEMM product; createConvolution2dHandle asks a second time with it
// set when that product was refused.
ConvolutionPath selectConvolution2dPath(const Convolution2dQuery& q,
                                        const ConvolutionDevice& device, bool builtOnly) {
    const DimXYZW& w = q.weight;
    const GpuVendor vendor = gpuVendorOf(device.gpuFamily);
    const uint32_t generation = gpuGenerationOf(device.gpuFamily);
    const Convolution2dShapeClass shapeClass = classifyConvolution2d(q);
    const bool pointwise = shapeClass.pointwise;
    const bool depthwise = shapeClass.depthwise;
    const bool winograd = shapeClass.winograd;
    const uint32_t cout = static_cast<uint32_t>(w.w);
    // Output positions of one image, without the batch; the macs product below multiplies the
    // batch in separately.
    const uint32_t n = static_cast<uint32_t>(q.output.x) * static_cast<uint32_t>(q.output.y);

    if (winograd) {
        // Device type 1 is an integrated GPU. With 32-bit floats such a device of this vendor
        // leaves Winograd from generation 35 on, or earlier when a group has more than 32 output
        // channels and the image more than 4096 positions: 64 channels at 64x64 still take
        // Winograd, at 64x65 they do not. An excluded shape is not pointwise, so it ends on the
        // im2col path.
        const bool amdIntegratedExcluded =
            !device.fp16 && vendor == GpuVendor::Amd && device.deviceType == 1 &&
            (generation >= 35 || (cout / static_cast<uint32_t>(q.group) > 32 && n > 4096));
        if (!amdIntegratedExcluded) return ConvolutionPath::Winograd;
    }
    // One input and one output channel per group make every channel an independent scaled row,
    // which the GEMM slots can express. A fused activation rules this out, because the wrapped
    // product is recorded without one.
    if (!builtOnly && pointwise && q.activationType == 0 && w.z == 1 && w.w == q.group)
        return ConvolutionPath::GemmFactory;
    // Everything with a real kernel, stride or padding is settled here, so the code below deals
    // with plain 1x1 shapes.
    if (!pointwise) {
        if (!depthwise) return ConvolutionPath::Im2colSingle;
        const bool pack4 = device.gpuFamily == 0x500005 || device.gpuFamily == 0x400010;
        return pack4 ? ConvolutionPath::Pack4Depthwise : ConvolutionPath::DirectDepthwise;
    }
    // Input that already sits in the Pack4 layout skips the large-work test;
    // convolutionPathApplies refuses LargePointwise for such input as well.
    if (q.inputInPack4) return ConvolutionPath::PointwiseGemm;

    // The large-work test.
    const uint64_t macs =
        uint64_t{static_cast<uint32_t>(q.output.w)} * n * static_cast<uint32_t>(w.z) * cout;
    const auto wc = static_cast<uint64_t>(static_cast<uint32_t>(w.count));
    const auto oc = static_cast<uint64_t>(static_cast<uint32_t>(q.output.count));
    // Large work also needs suitable shapes: at least 16 positions, output channels in multiples
    // of 64 except for one vendor, and for two vendors a position count divisible by 4. Two
    // activation kinds switch the path off for Mali.
    bool c = (vendor == GpuVendor::Imagination || cout % 64 == 0) && n >= 16;
    if (vendor == GpuVendor::Nvidia || vendor == GpuVendor::Adreno) c = c && n % 4 == 0;
    if (vendor == GpuVendor::Mali && (q.activationType == 8 || q.activationType == 16)) c = false;
    bool large = false;
    if (vendor == GpuVendor::Intel) {
        large = c && macs >= (uint64_t{1} << 29);
    } else if (vendor == GpuVendor::Nvidia) {
        large = c && wc <= 524288 && macs >= (uint64_t{1} << 27);
    } else if (vendor == GpuVendor::Amd || vendor == GpuVendor::Mali) {
        large = c && macs >= (uint64_t{1} << 26);
        // From generation 33 on, integrated devices of this vendor leave for im2col without regard
        // to size. The others must also have at most 131072 weights and an output of at least 16
        // times the weight count, so the cost of transposing the weights is spread over many
        // positions.
        if (vendor == GpuVendor::Amd && generation >= 33) {
            if (device.deviceType == 1) return ConvolutionPath::Im2colSingle;
            large = large && wc <= 131072 && oc >= 16 * wc;
        }
    } else {
        large = c && macs >= (uint64_t{1} << 25);
    }
    if (large) return ConvolutionPath::LargePointwise;
    // Work below the large bound is divided by vendor: some keep a GEMM without the transpose, one
    // of them from 16 positions up, another with 16-bit floats. The remaining cases take im2col,
    // which accepts any shape.
    if (vendor == GpuVendor::Intel) return ConvolutionPath::PointwiseGemm;
    if (vendor == GpuVendor::Imagination)
        return n >= 16 ? ConvolutionPath::PointwiseGemm : ConvolutionPath::Im2colSingle;
    if (device.fp16 && vendor == GpuVendor::Adreno) return ConvolutionPath::PointwiseGemm;
    return ConvolutionPath::Im2colSingle;
}

// Sizes one work group of the im2col shader: how many output channels it computes, how many im2col
// rows it stages per reduction slice, and how many groups cover the output. The choice is pure
// arithmetic on its inputs; buildIm2colSingleConvolution clamps the resulting counts to the device
// limits.
Im2colBlockSizes chooseIm2colBlockSizes(const Im2colBlockInput& in,
                                        const ConvolutionDevice& device) {
    const GpuVendor vendor = gpuVendorOf(device.gpuFamily);
    const uint32_t generation = gpuGenerationOf(device.gpuFamily);
    // Channels covered by one pass, in which every invocation makes four outputs: 64 invocations
    // and 16 positions give 4 * 64 / 16 = 16. blockSizeN must not exceed 4 * localSize, or this
    // becomes 0 and the division by it below fails; im2colSettings keeps to that, with a local
    // size of at least 8 beside blocks of up to 32 in its fixed choices.
    const uint32_t g0 = 4 * in.localSize / in.blockSizeN;
    const uint32_t k0 = std::max<uint32_t>(4, g0);
    Im2colBlockSizes out;

    // Channels: the largest multiple of a pass (down to two passes) that does not
    // exceed the group's channels by a whole pass.
    uint32_t h = 0;
    // The wanted channel count is set through h, or the wanted number of passes directly through
    // n. single forces one pass, so the channel block stays at g0.
    bool single = false;
    uint32_t n = 0;
    switch (vendor) {
        case GpuVendor::Intel:
            h = in.localSize;
            break;
        case GpuVendor::Nvidia:
            h = in.pointwise ? 32 : 64;
            break;
        case GpuVendor::Amd:
            // Discrete devices of this vendor below generation 35 stay at a single pass for
            // pointwise shapes; their other shapes and the remaining devices aim for 64 channels.
            if (device.deviceType != 1 && generation < 35 && in.pointwise)
                single = true;
            else
                h = 64;
            break;
        case GpuVendor::Mali:
            h = 32;
            break;
        case GpuVendor::Adreno:
            h = device.gpuFamily == 0x500005 ? 64 : 32;
            break;
        case GpuVendor::Imagination:
            h = 32;
            break;
        default:
            // A CPU-type device (a software rasterizer) computes the blocks from
            // registers: eight passes give each invocation 32 outputs, and each value it
            // reads feeds more of them (3x3 64->64 56x56, one lavapipe thread: two passes
            // 0.35 GFLOP/s, four 0.52, eight 0.66-0.70; twelve or more lose on 14x14x256).
            n = device.deviceType == kCpuDeviceType ? 8 : 2;
            break;
    }
    // Turns a channel target into passes: 64 channels at 16 per pass are 4. The lower bound of 1
    // covers a pass that is already wider than the target.
    if (h != 0) n = std::max<uint32_t>(1, h / g0);
    out.blockSizeCh = g0;
    if (!single && n > 1) {
        for (uint32_t m = n; m >= 2; --m) {
            // With g0 = 16, 40 channels per group and n = 4, m = 4 fails (64 is not below 56) and
            // m = 3 passes (48 is), so one block of 48 covers the group. If not even two passes
            // fit, blockSizeCh keeps the g0 set above.
            if (uint64_t{m} * g0 < uint64_t{in.channelsPerGroup} + g0) {
                out.blockSizeCh = m * g0;
                break;
            }
        }
    }

    // Reduction slice.
    uint32_t multiplier = 0;
    // Under certain vendor conditions the shared-memory slice may be a multiple of k0. In the last
    // case k0 must be at most 8 for 16 / k0 to exceed 1, so the slice grows towards 16 rows. A
    // multiplier of 0 skips the loop below.
    if (vendor == GpuVendor::Intel) {
        if (in.blockSizeN <= 16 && in.localSize == 32) multiplier = 2;
    } else if (vendor == GpuVendor::Nvidia) {
        if (in.rank == 1 || in.singleColumn) multiplier = 2;
    } else if (vendor == GpuVendor::Amd) {
        if (device.deviceType == 1 && !in.pointwise && in.blockSizeN >= 16 && 16 / k0 > 1)
            multiplier = 16 / k0;
    }
    out.blockSizeK = k0;
    for (uint32_t m = multiplier; m >= 2; --m) {
        // unit is the number of im2col rows, kernel taps times input channels per group. The slice
        // is enlarged while it still fits inside that, so a group does not stage more rows than
        // the sum has; with k0 = 8 and 12 rows a doubling to 16 is refused.
        if (m * k0 <= in.unit) {
            out.blockSizeK = m * k0;
            break;
        }
    }

    // Work groups along positions, rounded up: 3136 positions in blocks of 32 give 98.
    out.countX = (uint64_t{in.positions} + in.blockSizeN - 1) / in.blockSizeN;
    // Channel blocks are counted per group and then repeated for every group and image, so a block
    // does not straddle two groups. 40 channels in blocks of 48, 2 groups and 3 images give 1 * 2
    // * 3 = 6.
    out.countY = (uint64_t{in.channelsPerGroup} + out.blockSizeCh - 1) / out.blockSizeCh *
                 in.batch * in.group;
    return out;
}

// Lays out a Winograd convolution whose tiles yield 2x2 outputs from 16 transformed values. A
// column is one tile of one image; columns are processed in chunks so that the transformed data of
// a chunk fits the bindings and scratch memory. recordWinograd sizes its buffers from this plan,
// so the limits checked here are the ones its bindings depend on.
WinogradPlan planWinograd(const WinogradPlanInput& in, const ConvolutionDevice& device) {
    const int32_t family = device.gpuFamily;
    const GpuVendor vendor = gpuVendorOf(family);
    const auto roundUp = [](uint64_t v, uint64_t to) { return (v + to - 1) / to * to; };
    WinogradPlan p;
    p.blockM = family == 0x500005 ? 8 : 4;
    // Output channels per group are rounded up to whole product blocks and input channels to
    // fours: 30 outputs with blockM = 4 become 32. The weight and product buffers are sized with
    // the rounded counts.
    p.m = static_cast<uint32_t>(roundUp(in.outputZ / std::max<uint32_t>(in.group, 1), p.blockM));
    p.k = static_cast<uint32_t>(roundUp(in.channelsPerGroup, 4));
    // For one family the transformed weights get 4 extra entries when k is a multiple of 512. The
    // extra goes into the weight buffer's size and into the shaders that write and read it, and
    // these have to stay in step.
    p.kAdjust = family == 0x100001 && p.k % 512 == 0 ? 4 : 0;
    // Each tile covers two output positions per axis, and an odd extent gets a last half-used
    // tile: 56 gives 28 tiles and 57 gives 29.
    p.tilesX = (in.outputX + 1) / 2;
    p.tilesY = (in.outputY + 1) / 2;
    const uint64_t columns = uint64_t{p.tilesX} * p.tilesY * in.batch;
    // The extra 3 leaves room for rounding the count up to a multiple of 4 below, so paddedColumns
    // still fits in 32 bits.
    if (columns + 3 > 0xFFFFFFFFu) throw NodraDnnError("Vulkan. Winograd columns exceed 32 bits.");
    p.columns = static_cast<uint32_t>(columns);
    p.paddedColumns = static_cast<uint32_t>(roundUp(columns, 4));
    // Half the invocation limit is the starting point; a reported subgroup size replaces it except
    // on Mali. The lower bound of 1 keeps the later divisions and dispatch sizes valid.
    p.gemmWorkGroup = std::min(in.maxWorkGroupSize, in.maxInvocations / 2);
    if (vendor != GpuVendor::Mali && in.subgroupSize != 0) p.gemmWorkGroup = in.subgroupSize;
    p.gemmWorkGroup = std::max<uint32_t>(p.gemmWorkGroup, 1);
    // One offset for every 3x3 piece of the kernel, x running fastest. A 3x3 kernel gives just
    // (0,0); a 5x5 kernel gives (0,0), (3,0), (0,3) and (3,3), four products added into the same
    // result.
    for (uint32_t y = 0; y < in.kernelY; y += 3)
        for (uint32_t x = 0; x < in.kernelX; x += 3) p.offsets.emplace_back(x, y);
    // How many recorded stages a command buffer may hold before recordWinograd starts another; 1
    // puts nearly every stage in a buffer of its own.
    p.stageLimit = vendor == GpuVendor::Adreno ? 1 : vendor == GpuVendor::Amd ? 256 : 32;
    p.transposedWeights = vendor == GpuVendor::Adreno && gpuGenerationOf(family) >= 6 && p.m >= 64;

    // The transformed input of a chunk stays within 16 MiB and one binding, the
    // products within one binding.
    uint64_t range = in.storageRange;
    if (vendor == GpuVendor::Adreno) range = std::min<uint64_t>(range, 0x10000000);
    const uint64_t inputLimit = std::min<uint64_t>(range, 0x1000000);
    // Bytes one column takes in the transformed input and in the products. With one group, 64
    // input channels and 32-bit floats, an input column is 16 * 64 * 4 = 4096 bytes, so 16 MiB
    // holds 4096 columns.
    const uint64_t inputColumn = uint64_t{16} * in.group * p.k * in.elementSize;
    const uint64_t outputColumn = uint64_t{16} * in.group * p.m * in.elementSize;
    // A single column over the limit cannot be split further, so this is an error. It also
    // guarantees that n0 below is at least 1, which the chunk loop needs in order to advance.
    if (inputLimit < inputColumn)
        throw NodraDnnError("inputReqSizeN1 is larger than inputConvertBufLimits.");
    if (range < outputColumn)
        throw NodraDnnError("outputReqSizeN1 is larger than outputConvertBufLimits.");
    // The transformed weights of one sub-kernel are one binding as well.
    if (outputColumn * (p.k + p.kAdjust) > range)
        throw NodraDnnError("Vulkan. Winograd weights exceed one storage-buffer binding.");
    // The chunk obeys both limits and is cut to a multiple of 4, the width of a product block,
    // when it is large enough. A 56x56 image has 28 * 28 = 784 columns, so with a limit of 4096
    // columns the work is one chunk of 784.
    uint64_t n0 = std::min(range / outputColumn, inputLimit / inputColumn);
    if (n0 >= 4) n0 = n0 / 4 * 4;
    p.chunkColumns = static_cast<uint32_t>(std::min<uint64_t>(n0, p.paddedColumns));
    return p;
}

namespace {

// ---- shader texts

// The geometry defines both convolution templates share ($GEOMETRY_DEFINES$);
// replaceGeometry puts them in and fills their values.
const char* const kConvolutionGeometryDefines = shaders::common_convolution_geometry;

// The buffers of every convolution template ($CONVOLUTION_BINDINGS$), in the order
// recordConvolution binds them, with the activation's after them.
const char* const kConvolutionBindings = shaders::common_convolution_bindings;

// Tiled implicit GEMM: a work group computes BLOCK_SIZE_CH output channels by
// BLOCK_SIZE_N positions, staging BLOCK_SIZE_K im2col rows (and, with
// USE_WEIGHT_BUF, the weights) in shared memory per reduction slice. Positions run
// over x, y, z of the output (a one-dimensional convolution has its length on y).
// Without STAGE_IN_SHARED (devices that run on the host's processors, where shared
// memory is read lane by lane and every barrier suspends the work group) each
// invocation reads its own im2col values and weights from the buffers, with the
// same block of outputs.
const char* const kIm2colTemplate = shaders::convolution_im2col;

// One invocation per output element: a plain loop over the input channels of its
// group and the kernel taps, taps in the padding contributing 0.
const char* const kDirectTemplate = shaders::convolution_direct;

// 1x1 convolution as one product per (image, group): each invocation computes
// BLOCK_SIZE_M output channels by 4 positions; merged dispatch folds the channel
// blocks into x.
const char* const kPointwiseTemplate = shaders::convolution_pointwise;

// Winograd F(2x2, 3x3): the weight transform of one 3x3 sub-kernel, the input
// transform of one chunk of tile columns (chunk start and sub-kernel offset as
// specialization constants), the 16 products per group in blocks of BLOCK_SIZE_M x 4
// (BETA adds to what the products hold), and the output transform with the bias and
// the fused activation.
const char* const kWinogradWeightTemplate = shaders::winograd_weight;
const char* const kWinogradWeightTransposedTemplate = shaders::winograd_weight_transposed;
const char* const kWinogradWeightTransform = shaders::common_winograd_weight_transform;
const char* const kWinogradInputTemplate = shaders::winograd_input;
const char* const kWinogradGemmTemplate = shaders::winograd_gemm;
const char* const kWinogradOutputTemplate = shaders::winograd_output;

// ---- geometry

// One convolution with its spatial axes as x, y, z (unused axes 1; a one-dimensional
// convolution has its length on y).
struct ConvolutionGeometry {
    // Array index 0 is x, 1 is y and 2 is z. Unused axes keep extent 1, pad 0 and stride 1, so
    // products over the three axes and the per-axis checks hold for every rank. filterChannel is
    // the number of input channels each group reads.
    uint32_t rank = 2;
    uint32_t dst[3] = {1, 1, 1};
    uint32_t src[3] = {1, 1, 1};
    uint32_t kernel[3] = {1, 1, 1};
    int32_t padBegin[3] = {0, 0, 0};
    int32_t padEnd[3] = {0, 0, 0};
    int32_t stride[3] = {1, 1, 1};
    int32_t dilation[3] = {1, 1, 1};
    uint32_t batch = 1;
    uint32_t cout = 1;
    uint32_t cin = 1;
    uint32_t filterChannel = 1;
    uint32_t group = 1;

    // Formed in 64 bits, so geometryAgrees can compare the true products with the memories' counts
    // and with the 32-bit bound before anything is narrowed.
    uint64_t dstSpatial() const { return uint64_t{dst[0]} * dst[1] * dst[2]; }
    uint64_t srcSpatial() const { return uint64_t{src[0]} * src[1] * src[2]; }
    uint64_t kernelVolume() const { return uint64_t{kernel[0]} * kernel[1] * kernel[2]; }
};

// Turns negative extents into 0, which geometryAgrees refuses, rather than letting them become
// huge unsigned values.
uint32_t positive(int32_t v) { return v > 0 ? static_cast<uint32_t>(v) : 0; }

// The geometry from the memories' records and the parameter arrays (outermost axis
// first, `rank` entries). For rank 3, batch, cout and cin come from the caller.
ConvolutionGeometry geometryOf(uint32_t rank, const DimXYZW& output, const DimXYZW& input,
                               const DimXYZW& weight, const int32_t* padsBegin,
                               const int32_t* padsEnd, const int32_t* strides,
                               const int32_t* dilations, int32_t group, uint32_t batch,
                               uint32_t cout, uint32_t cin) {
    // Performs no checks: the result may hold zeros or extents that contradict each other.
    // checkedGeometry and convolutionSupported pass it on to geometryAgrees before it is relied
    // on.
    ConvolutionGeometry g;
    g.rank = rank;
    g.group = positive(group);
    // Axis a of the parameter arrays (outermost first) is geometry axis rank - 1 - a,
    // except for rank 1, whose single axis lies on y.
    const auto axisOf = [rank](uint32_t a) { return rank == 1 ? 1u : rank - 1 - a; };
    // For rank 2, strides {2, 1} put 2 on y and 1 on x. For rank 3, entry 0 lands on z and entry 2
    // on x.
    for (uint32_t a = 0; a < rank; ++a) {
        const uint32_t axis = axisOf(a);
        g.padBegin[axis] = padsBegin[a];
        g.padEnd[axis] = padsEnd[a];
        g.stride[axis] = strides[a];
        g.dilation[axis] = dilations[a];
    }
    // A 1D record holds length, channels and batch in x, y and z. The length moves to the
    // geometry's y axis, while channels and batch become plain numbers.
    if (rank == 1) {
        g.dst[1] = positive(output.x);
        g.src[1] = positive(input.x);
        g.kernel[1] = positive(weight.x);
        g.cout = positive(output.y);
        g.cin = positive(input.y);
        g.batch = positive(output.z);
        g.filterChannel = positive(weight.y);
    } else if (rank == 2) {
        // The weight's w, its output channel count, is not read here; geometryAgrees ties it in
        // through the total weight count.
        g.dst[0] = positive(output.x);
        g.dst[1] = positive(output.y);
        g.src[0] = positive(input.x);
        g.src[1] = positive(input.y);
        g.kernel[0] = positive(weight.x);
        g.kernel[1] = positive(weight.y);
        g.cout = positive(output.z);
        g.cin = positive(input.z);
        g.batch = positive(output.w);
        g.filterChannel = positive(weight.z);
    } else {
        // The three record axes are taken up by space, so channels and batch must be passed in.
        // filterChannel is derived from them by a rounding division, guarded against group 0; a
        // remainder is caught later, since filterChannel * group then misses cin.
        g.dst[0] = positive(output.x);
        g.dst[1] = positive(output.y);
        g.dst[2] = positive(output.z);
        g.src[0] = positive(input.x);
        g.src[1] = positive(input.y);
        g.src[2] = positive(input.z);
        g.kernel[0] = positive(weight.x);
        g.kernel[1] = positive(weight.y);
        g.kernel[2] = positive(weight.z);
        g.batch = batch;
        g.cout = cout;
        g.cin = cin;
        g.filterChannel = g.group > 0 ? cin / g.group : 0;
    }
    return g;
}

// Whether the geometry describes one convolution of memories holding these counts:
// every extent positive, channels divisible by the groups, each output extent the
// one the input, kernel, pads, stride and dilation give, and every count equal to
// its product. A shader reads nothing outside its bindings when this holds.
bool geometryAgrees(const ConvolutionGeometry& g, uint64_t outputCount, uint64_t inputCount,
                    uint64_t weightCount, const uint64_t* biasCount) {
    if (g.group == 0 || g.cout == 0 || g.cin == 0 || g.batch == 0 || g.filterChannel == 0)
        return false;
    // Both divisions by the group count must be exact. In 3D, 10 input channels in 4 groups give
    // filterChannel 2, and 2 * 4 is not 10, so the shape is refused.
    if (g.cout % g.group != 0 || uint64_t{g.filterChannel} * g.group != g.cin) return false;
    for (int a = 0; a < 3; ++a) {
        if (g.dst[a] == 0 || g.src[a] == 0 || g.kernel[a] == 0) return false;
        if (g.padBegin[a] < 0 || g.padEnd[a] < 0 || g.stride[a] < 1 || g.dilation[a] < 1)
            return false;
        // span is the reach of the dilated kernel: 3 taps at dilation 2 cover 5 positions. With 56
        // inputs, pads of 2 and 2 and stride 1, room is 56 + 4 - 5 = 55, so the output must have
        // 56 positions. A negative room means the kernel does not fit at all.
        const int64_t span = int64_t{g.dilation[a]} * (g.kernel[a] - 1) + 1;
        const int64_t room = int64_t{g.src[a]} + g.padBegin[a] + g.padEnd[a] - span;
        if (room < 0 || room / g.stride[a] + 1 != g.dst[a]) return false;
    }
    const uint64_t weightExpected = uint64_t{g.cout} * g.filterChannel * g.kernelVolume();
    // The equalities tie the extents to the memory each operand really has. The 32-bit bounds are
    // what later allow element counts, positions and kernel units to be cast to uint32_t.
    return outputCount == uint64_t{g.batch} * g.cout * g.dstSpatial() &&
           inputCount == uint64_t{g.batch} * g.cin * g.srcSpatial() &&
           weightCount == weightExpected && (biasCount == nullptr || *biasCount == g.cout) &&
           outputCount <= 0xFFFFFFFFu && inputCount <= 0xFFFFFFFFu && weightExpected <= 0xFFFFFFFFu;
}

void replaceGeometry(std::string& text, const ConvolutionGeometry& g) {
    // The shared defines go in first because they carry the placeholders filled below; inserted
    // later, theirs would remain in the text.
    replaceAll(text, "$GEOMETRY_DEFINES$", kConvolutionGeometryDefines);
    const std::string axes[3] = {"X", "Y", "Z"};
    for (int a = 0; a < 3; ++a) {
        replaceAll(text, "$KERNEL_SIZE_" + axes[a] + "$", std::to_string(g.kernel[a]));
        // The shaders get the leading pad alone. The trailing pad has done its part in
        // geometryAgrees, where it helps to fix the output extent, and that extent is passed on as
        // DST_SIZE.
        replaceAll(text, "$PADDING_" + axes[a] + "$", std::to_string(g.padBegin[a]));
        replaceAll(text, "$STRIDE_" + axes[a] + "$", std::to_string(g.stride[a]));
        replaceAll(text, "$DILATION_" + axes[a] + "$", std::to_string(g.dilation[a]));
        replaceAll(text, "$SRC_SIZE_" + axes[a] + "$", std::to_string(g.src[a]));
        replaceAll(text, "$DST_SIZE_" + axes[a] + "$", std::to_string(g.dst[a]));
    }
    replaceAll(text, "$FILTER_CHANNEL$", std::to_string(g.filterChannel));
    replaceAll(text, "$DST_CHANNEL$", std::to_string(g.cout));
    replaceAll(text, "$GROUP$", std::to_string(g.group));
    replaceAll(text, "$BATCH_SIZE$", std::to_string(g.batch));
    replaceAll(text, "$DIM$", std::to_string(g.rank));
}

// ---- recording

// A 1x1 depthwise convolution as the matrix product of the GEMM slots: per image and
// channel, the 1x1 weight times the row of positions. The inner handle was recorded
// with the memories seen as matrices; it binds whole buffers, so a run replays it
// as it is.
template <typename T>
class WrappedGemmHandle : public Handle<T> {
public:
    // Only the memories the product was recorded for: the inner recording holds their
    // matrix shapes, which other memories' records do not show.
    bool rebindIfCompatible(const std::vector<DnnMemoryRef>& candidates) override {
        // Objects are compared, not shapes. Two expired references count as equal, so the bias
        // slot, which is without a live memory on this path, matches an update that has no bias
        // either.
        if (candidates.size() != this->memories.size()) return false;
        for (size_t i = 0; i < candidates.size(); ++i)
            if (candidates[i].lock() != this->memories[i].lock()) return false;
        return true;
    }

    // Sole owner once buildWrappedGemmConvolution has removed the product from the module;
    // runConvolution passes it on to runGemm.
    std::shared_ptr<Handle<T>> inner;
};

// Whether a fused activation can go into the shaders: none, or a kind with a text
// whose parameter memories (Clip's bounds) are alive. Anything else would be left
// out of the shader silently.
bool fusableActivation(const DnnActivationArgsRef& args) {
    // An expired or empty reference means no activation, which can be recorded. A live one must be
    // of kind 1 to 18 and have all its parameter memories alive, since recording binds those.
    const auto held = std::static_pointer_cast<ActivationArgs>(args.lock());
    if (!held) return true;
    const int type = held->getActivationType();
    if (type < 1 || type > 18) return false;
    for (const DnnMemoryRef& memory : getActivationMemories(held))
        if (memory.expired()) return false;
    return true;
}

template <typename T>
struct ConvolutionOperands {
    // The shared pointers keep the memories alive while a handle is built. The references beside
    // them are what the finished handle stores, so a handle does not keep its operands alive
    // through them.
    std::shared_ptr<VulkanMemory<T>> output, input, weight, bias;
    DnnMemoryRef outputRef, inputRef, weightRef, biasRef;
    std::weak_ptr<ActivationArgs> args;
};

template <typename T>
std::shared_ptr<VulkanMemory<T>> liveConvolutionMemory(const DnnMemoryRef& memory) {
    auto held = VulkanModule<T>::lockVulkanMemory(memory);
    if (!held) throw NodraInternalLogicError("Memory is already destroyed.");
    return held;
}

template <typename T>
ConvolutionOperands<T> convolutionOperands(const DnnMemoryRef& output, const DnnMemoryRef& input,
                                           const DnnMemoryRef& weight, const DnnMemoryRef& bias,
                                           const DnnActivationArgsRef& args) {
    // Output, input and weight are required and raise an error when destroyed, whereas a bias that
    // cannot be locked simply means none. The activation is checked again here, because a create
    // slot can be called without the support query before it.
    ConvolutionOperands<T> operands;
    operands.output = liveConvolutionMemory<T>(output);
    operands.input = liveConvolutionMemory<T>(input);
    operands.weight = liveConvolutionMemory<T>(weight);
    operands.bias = VulkanModule<T>::lockVulkanMemory(bias);  // expired: no bias
    operands.outputRef = output;
    operands.inputRef = input;
    operands.weightRef = weight;
    operands.biasRef = bias;
    operands.args = std::static_pointer_cast<ActivationArgs>(args.lock());
    if (!fusableActivation(args))
        throw NodraDnnError("Vulkan. The fused activation cannot be recorded.");
    return operands;
}

template <typename T>
ConvolutionGeometry checkedGeometry(const ConvolutionOperands<T>& o, uint32_t rank,
                                    const int32_t* padsBegin, const int32_t* padsEnd,
                                    const int32_t* strides, const int32_t* dilations, int32_t group,
                                    uint32_t batch, uint32_t cout, uint32_t cin) {
    // The gate every create slot passes before a path is built: the builders rely on positive
    // extents, exact group divisions and counts that fit in 32 bits, and do not test these again.
    const ConvolutionGeometry g =
        geometryOf(rank, o.output->getShape(), o.input->getShape(), o.weight->getShape(), padsBegin,
                   padsEnd, strides, dilations, group, batch, cout, cin);
    const uint64_t biasCount = o.bias ? static_cast<uint64_t>(o.bias->elementCount()) : 0;
    if (!geometryAgrees(g, static_cast<uint64_t>(o.output->elementCount()),
                        static_cast<uint64_t>(o.input->elementCount()),
                        static_cast<uint64_t>(o.weight->elementCount()),
                        o.bias ? &biasCount : nullptr))
        throw NodraDnnError("Vulkan. Convolution shapes do not agree.");
    return g;
}

// Binds the operands and the activation's parameter memories to `handle` with the
// update context of `path`, and hands the handle to the module.
template <typename T, typename H>
DnnHandleRef adoptConvolutionHandle(VulkanModule<T>& module, const std::shared_ptr<H>& handle,
                                    const ConvolutionOperands<T>& o, ConvolutionPath path) {
    // recordWinograd, recordPointwiseTranspose and runConvolution read memories[0] to memories[3]
    // by position, and updateConvolutionHandle builds its candidates in the same order. The bias
    // therefore keeps its slot even when there is none.
    std::vector<DnnMemoryRef> memories = {o.outputRef, o.inputRef, o.weightRef, o.biasRef};
    for (DnnMemoryRef& parameter : getActivationMemories(o.args))
        memories.push_back(std::move(parameter));
    // Type 0 stands for no activation. The type is stored because the activation's code is
    // compiled into the shader: updateConvolutionHandle refuses an update whose kind differs.
    const auto held = o.args.lock();
    handle->bindMemories(memories, std::make_shared<ConvolutionHandleUpdatMemoryContext>(
                                       held ? held->getActivationType() : 0, path));
    return module.adoptHandle(handle);
}

struct DispatchGroups {
    uint32_t x = 1, y = 1, z = 1;
};

// Puts the activation's position switch, declarations and code into `text`. The
// activation texts go in last, so nothing inside them is taken for a placeholder.
void spliceActivation(std::string& text, const std::string& withPosition,
                      const std::pair<std::string, std::string>& layoutCode) {
    replaceAll(text, "$ACTIVATION_WITH_POS$", withPosition);
    // 20 and 12 are the lengths of the two placeholders. Both must occur in the template, the
    // layouts ahead of the code; a missing one makes replace throw std::out_of_range. The second
    // search starts behind the inserted layouts so that it cannot match inside them.
    const size_t layoutsAt = text.find("$ACTIVATION_LAYOUTS$");
    text.replace(layoutsAt, 20, layoutCode.first);
    const size_t codeAt = text.find("$ACTIVATION$", layoutsAt + layoutCode.first.size());
    text.replace(codeAt, 12, layoutCode.second);
}

// Splices the activation into `text`, compiles it, records the dispatch over
// [output, input, weight, bias?, activation buffers...] and hands the handle, with
// its memories and update context, to the module.
template <typename T>
DnnHandleRef recordConvolution(VulkanModule<T>& module, const ConvolutionOperands<T>& o,
                               std::string text, const char* name,
                               ActivationShaderWrapper<T>& wrapper, DispatchGroups groups,
                               ConvolutionPath path) {
    // The shared last step of the im2col, direct and pointwise builders. Their templates arrive
    // with sizes filled in; the bindings, bias switch and activation are added here, and the
    // command buffer is recorded once so that runs can submit it again.
    VulkanContext& context = module.context();
    replaceAll(text, "$CONVOLUTION_BINDINGS$", kConvolutionBindings);
    replaceAll(text, "$HAS_BIAS$", o.bias ? "1" : "0");
    spliceActivation(text, wrapper.withPositionDefine(), wrapper.getLayoutCode());
    const VkShaderModule shader = getShaderModule<T>(name, context, text);

    // Bindings 0 to 2 are output, input and weight, 3 is the bias when there is one, and the
    // activation's buffers follow. Callers construct the wrapper with the same first binding, 4 or
    // 3; the two choices must change together.
    const uint32_t first = o.bias ? 4 : 3;
    const auto bindings = static_cast<uint32_t>(first + wrapper.memoryCount);
    VkSpecializationInfo specialization{};
    const auto handle = beginDispatchHandle<T>(
        context, shader, bindings, wrapper.specializationInfo(&specialization), module.memoryMode);

    // Sized in full before they are filled, because Vulkan's descriptor writes refer to their
    // buffer infos by pointer and a growing vector would move them.
    std::vector<VkDescriptorBufferInfo> infos(bindings);
    std::vector<VkWriteDescriptorSet> writes(bindings);
    constexpr uint32_t read = VK_ACCESS_SHADER_READ_BIT;
    constexpr uint32_t stage = VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT;
    constexpr auto storage = VK_DESCRIPTOR_TYPE_STORAGE_BUFFER;
    const auto bytes = [](const std::shared_ptr<VulkanMemory<T>>& memory) {
        return static_cast<VkDeviceSize>(memory->elementCount()) * sizeof(T);
    };
    // Reads first: they record the conversions and barriers the dispatch needs.
    const auto bindRead = [&](const std::shared_ptr<VulkanMemory<T>>& memory, uint32_t binding) {
        const VkBuffer buffer = memory->bufferForRead(handle->commandBuffer, read, stage, false);
        setStorageBufferWrite(infos, writes, binding, handle->descriptorSet, buffer, bytes(memory),
                              0, storage);
    };
    bindRead(o.input, 1);
    bindRead(o.weight, 2);
    if (o.bias) bindRead(o.bias, 3);
    const VkBuffer out = o.output->bufferForWrite(VK_ACCESS_SHADER_WRITE_BIT, stage);
    setStorageBufferWrite(infos, writes, 0, handle->descriptorSet, out, bytes(o.output), 0,
                          storage);
    // The wrapper fills the entries behind the operands. It needs the open command buffer, so it
    // has to run before endDispatchHandle closes the recording.
    wrapper.bindMemories(handle->commandBuffer, infos, writes, handle->descriptorSet);
    endDispatchHandle(context, *handle, writes, groups.x, groups.y, groups.z);

    handle->captureOutputState(o.output);
    return adoptConvolutionHandle(module, handle, o, path);
}

// The work-group size and flags of the im2col shader on this device.
struct Im2colSettings {
    uint32_t localSize;
    uint32_t blockSizeN;
    bool useWeightBuffer;
    bool pointwise;
    bool singleColumn;
    bool stageInShared;
};

// Picks the work-group size, the block of positions and the staging mode for the im2col shader
// from the geometry and the device. chooseIm2colBlockSizes derives the remaining sizes from the
// result.
Im2colSettings im2colSettings(const ConvolutionGeometry& g, const ConvolutionDevice& device) {
    const GpuVendor vendor = gpuVendorOf(device.gpuFamily);
    const uint64_t unit = g.kernelVolume() * g.filterChannel;
    const uint64_t spatial = g.dstSpatial();
    Im2colSettings s{};
    // Stride is not tested directly: with a single tap and no padding, equal input and output
    // extents already imply stride 1 on every axis longer than 1.
    s.pointwise = g.kernelVolume() == 1 && g.dst[0] == g.src[0] && g.dst[1] == g.src[1] &&
                  g.dst[2] == g.src[2];
    for (int a = 0; a < 3; ++a) s.pointwise = s.pointwise && g.padBegin[a] == 0 && g.padEnd[a] == 0;
    s.singleColumn =
        g.rank == 2 && g.dst[0] == 1 && g.src[0] == 1 && g.kernel[0] == 1 && g.padBegin[0] == 0;
    // cap is the largest work group to consider. The vendor branches lower it and decide whether
    // the weights are staged in shared memory next to the im2col values. 0x23 is 35, the same
    // generation bound that path selection uses.
    uint32_t cap = 64;
    s.useWeightBuffer = true;
    if (vendor == GpuVendor::Adreno) {
        s.useWeightBuffer = false;
    } else if (vendor == GpuVendor::Intel) {
        cap = s.pointwise ? 32 : 64;
        s.useWeightBuffer = device.gpuFamily != 0x100001;
    } else if (vendor == GpuVendor::Amd && gpuGenerationOf(device.gpuFamily) >= 0x23) {
        s.useWeightBuffer = false;
    } else if (device.gpuFamily == 0x400010) {
        s.useWeightBuffer = false;
    } else if (vendor == GpuVendor::Imagination) {
        cap = 16;
        s.useWeightBuffer = false;
    }
    // Every device offers work groups of 64 (the Vulkan minimum is 128).
    uint32_t local = cap;
    // An estimate of the work available, counted in fours: 9 im2col rows and 16 positions give 12
    // * 4 = 48, so a group of 64 is halved to 32. Halving stops at 8 even when there is less work
    // than that.
    const uint64_t work = (unit + 3) / 4 * 4 * ((spatial + 3) / 4);
    while (local > work) {
        local /= 2;
        if (local <= 8) break;
    }
    const uint32_t minN = vendor == GpuVendor::Imagination ? 8 : 4;
    const uint32_t cpg = g.cout / g.group;
    uint32_t bn;
    // With at most 4 channels per group the block spreads over positions instead. A full local * 4
    // positions make one pass a single channel wide, so a depthwise layer does not compute
    // channels it lacks.
    if (cpg <= 4) {
        s.useWeightBuffer = false;
        if (spatial >= uint64_t{local} * 4) {
            bn = local * 4;
        } else {
            // The block shrinks while it is at least twice the number of positions, but not below
            // minN: with local = 64 and 10 positions it goes from 64 to 32 to 16 and stops there.
            bn = local;
            while (bn > minN && bn >= 2 * spatial) bn /= 2;
        }
    } else if (vendor == GpuVendor::Imagination) {
        bn = spatial >= 512 ? 16 : 8;
    } else if (vendor == GpuVendor::Mali && s.pointwise) {
        bn = spatial > 8 ? 16 : spatial > 4 ? 8 : 4;
    } else {
        // Larger outputs get wider position blocks: 3136 positions take 32, 49 take 16, 6 take 8
        // and 3 take 4.
        bn = spatial >= 2048 ? 32 : spatial > 8 ? 16 : spatial > 4 ? 8 : 4;
    }
    s.localSize = local;
    s.blockSizeN = bn;
    // A device on the host's processors computes the same blocks from registers (four
    // passes: 0.38 -> 0.53 GFLOP/s on a 3x3 64->64 56x56 layer, one lavapipe thread).
    s.stageInShared = device.deviceType != kCpuDeviceType;
    return s;
}

template <typename T>
DnnHandleRef buildIm2colSingleConvolution(VulkanModule<T>& module, const ConvolutionOperands<T>& o,
                                          const ConvolutionGeometry& g, ConvolutionPath path) {
    // Builds the general path, used for every rank. Settings give the work-group shape, block
    // sizes follow from it, and both are written into the shader text as constants, so a different
    // shape generally means a different shader.
    VulkanContext& context = module.context();
    const ConvolutionDevice device = convolutionDeviceOf(context, sizeof(T) == 2);
    const Im2colSettings s = im2colSettings(g, device);
    Im2colBlockInput in;
    in.localSize = s.localSize;
    in.blockSizeN = s.blockSizeN;
    in.pointwise = s.pointwise;
    in.singleColumn = s.singleColumn;
    in.rank = g.rank;
    in.channelsPerGroup = g.cout / g.group;
    // The casts are exact: geometryAgrees has bounded the weight count and the output count to 32
    // bits, and these products are factors of them.
    in.unit = static_cast<uint32_t>(g.kernelVolume() * g.filterChannel);
    in.positions = static_cast<uint32_t>(g.dstSpatial());
    in.batch = g.batch;
    in.group = g.group;
    const Im2colBlockSizes blocks = chooseIm2colBlockSizes(in, device);
    const VkPhysicalDeviceLimits& limits = context.properties.properties.limits;
    DispatchGroups groups;
    // The dispatch is cut to the device's group-count limits, and the clamped numbers are also
    // what the shader receives as INVOCATION_X and INVOCATION_Y, so text and dispatch agree on how
    // many groups run.
    groups.x = static_cast<uint32_t>(
        std::min<uint64_t>(blocks.countX, limits.maxComputeWorkGroupCount[0]));
    groups.y = static_cast<uint32_t>(
        std::min<uint64_t>(blocks.countY, limits.maxComputeWorkGroupCount[1]));

    std::string text = kIm2colTemplate;
    replaceAll(text, "$INVOCATION_X$", std::to_string(groups.x));
    replaceAll(text, "$INVOCATION_Y$", std::to_string(groups.y));
    replaceAll(text, "$LOCAL_SIZE$", std::to_string(s.localSize));
    replaceAll(text, "$BLOCK_SIZE_CH$", std::to_string(blocks.blockSizeCh));
    replaceAll(text, "$BLOCK_SIZE_N$", std::to_string(s.blockSizeN));
    replaceAll(text, "$BLOCK_SIZE_K$", std::to_string(blocks.blockSizeK));
    replaceGeometry(text, g);
    replaceAll(text, "$USE_WEIGHT_BUF$", s.useWeightBuffer ? "1" : "0");
    replaceAll(text, "$STAGE_IN_SHARED$", s.stageInShared ? "1" : "0");
    // The activation has to see the output as its record describes it. A 1D output has its length
    // on y inside this shader but on x in its record, and a 3D record cannot tell batch from
    // channels, so both ranks inform the wrapper before its code is generated.
    ActivationShaderWrapper<T> wrapper(&context, o.args, o.bias ? 4 : 3);
    if (g.rank == 1) wrapper.setOneDimensional();
    if (g.rank == 3)
        wrapper.setWithPosition(static_cast<int32_t>(g.batch), static_cast<int32_t>(g.cout));
    return recordConvolution(module, o, std::move(text), "Convolution (im2col single)", wrapper,
                             groups, path);
}

template <typename T>
DnnHandleRef buildDirectConvolution(VulkanModule<T>& module, const ConvolutionOperands<T>& o,
                                    const ConvolutionGeometry& g, ConvolutionPath path) {
    // Used for depthwise shapes in 2D and 3D. The cost per invocation is one walk over the kernel
    // taps, since such a group has a single input channel.
    VulkanContext& context = module.context();
    const VkPhysicalDeviceLimits& limits = context.properties.properties.limits;
    const auto n = static_cast<uint32_t>(o.output->elementCount());
    // The group count is limited by the device; globalSize, which the shader also receives, comes
    // from the same calculation. The dispatch is one-dimensional, so y and z stay 1.
    const DispatchSize size = dispatchSizeFor(
        n, std::min(limits.maxComputeWorkGroupSize[0], limits.maxComputeWorkGroupInvocations),
        limits.maxComputeWorkGroupCount[0], false);
    std::string text = kDirectTemplate;
    replaceAll(text, "$N$", std::to_string(n));
    replaceAll(text, "$GLOBAL_SIZE$", std::to_string(size.globalSize));
    replaceAll(text, "$WORK_GROUP_SIZE$", std::to_string(size.workGroupSize));
    replaceGeometry(text, g);
    ActivationShaderWrapper<T> wrapper(&context, o.args, o.bias ? 4 : 3);
    if (g.rank == 3)
        wrapper.setWithPosition(static_cast<int32_t>(g.batch), static_cast<int32_t>(g.cout));
    DispatchGroups groups;
    groups.x = size.groupCount;
    return recordConvolution(module, o, std::move(text), "Convolution", wrapper, groups, path);
}

template <typename T>
DnnHandleRef buildPointwiseGemmConvolution(VulkanModule<T>& module, const ConvolutionOperands<T>& o,
                                           const ConvolutionGeometry& g) {
    // Builds the plain GEMM form of a 1x1 convolution. It is reached for 2D shapes without padding
    // or stride, so an output position reads the input at the same index.
    VulkanContext& context = module.context();
    const ConvolutionDevice device = convolutionDeviceOf(context, sizeof(T) == 2);
    const VkPhysicalDeviceLimits& limits = context.properties.properties.limits;
    constexpr uint32_t blockM = 4;
    // The output is divided into blocks of 4 positions by 4 channels, one per invocation, both
    // counts rounded up; a group's channels are not mixed with the next group's.
    const uint64_t nb = (g.dstSpatial() + 3) / 4;
    const uint64_t mb = (uint64_t{g.cout / g.group} + blockM - 1) / blockM;
    // Starts from half the invocation limit, prefers the subgroup size where one is reported, and
    // stays within 32 on Mali.
    uint32_t s =
        std::min(limits.maxComputeWorkGroupSize[0], limits.maxComputeWorkGroupInvocations / 2);
    const bool mali = isMaliGpu(device.gpuFamily);
    const uint32_t subgroup = context.subgroupProperties.subgroupSize;
    if (!mali && subgroup != 0) s = subgroup;
    if (mali) s = std::min<uint32_t>(s, 32);
    // Below 64 position blocks, channel blocks are folded into x so that work groups fill up. A
    // 14x14 output has 49 position blocks; with 256 channels there are 64 channel blocks, so tx =
    // 3136, and a subgroup size of 32 gives 98 groups with y = 1.
    const bool merged = nb < 64;
    const uint64_t tx = merged ? mb * nb : nb;
    // The work group is not made larger than the number of blocks on x, nor smaller than 1, which
    // would break the division below.
    s = static_cast<uint32_t>(std::max<uint64_t>(1, std::min<uint64_t>(s, tx)));
    DispatchGroups groups;
    groups.x = static_cast<uint32_t>(
        std::min<uint64_t>((tx + s - 1) / s, limits.maxComputeWorkGroupCount[0]));
    groups.y = static_cast<uint32_t>(
        std::min<uint64_t>(merged ? 1 : mb, limits.maxComputeWorkGroupCount[1]));
    // One z slice per pair of channel group and image, since each is a separate product.
    groups.z = static_cast<uint32_t>(
        std::min<uint64_t>(uint64_t{g.group} * g.batch, limits.maxComputeWorkGroupCount[2]));

    std::string text = kPointwiseTemplate;
    replaceAll(text, "$DST_X$", std::to_string(g.dst[0]));
    replaceAll(text, "$DST_CHANNEL$", std::to_string(g.cout));
    replaceAll(text, "$DST_W$", std::to_string(g.batch));
    replaceAll(text, "$GROUP$", std::to_string(g.group));
    replaceAll(text, "$SPATIAL$", std::to_string(g.dstSpatial()));
    replaceAll(text, "$FILTER_CHANNEL$", std::to_string(g.filterChannel));
    replaceAll(text, "$BLOCK_SIZE_M$", std::to_string(blockM));
    replaceAll(text, "$NB_MB_MERGED_DISPATCH$", merged ? "1" : "0");
    // Computed from the clamped group count, so it is the number of invocations that really run
    // along x, which can exceed tx through rounding or fall short of it through the limit.
    replaceAll(text, "$GLOBAL_SIZE_X$", std::to_string(uint64_t{s} * groups.x));
    replaceAll(text, "$GLOBAL_SIZE_Y$", std::to_string(groups.y));
    replaceAll(text, "$GLOBAL_SIZE_Z$", std::to_string(groups.z));
    replaceAll(text, "$WORK_GROUP_SIZE$", std::to_string(s));
    ActivationShaderWrapper<T> wrapper(&context, o.args, o.bias ? 4 : 3);
    return recordConvolution(module, o, std::move(text), "Convolution", wrapper, groups,
                             ConvolutionPath::PointwiseGemm);
}

// The GEMM-factory path: a product over the memories seen as matrices (weight as A,
// M = K = 1, input as B, one slice per channel and image). Empty when the GEMM slots
// refuse the product (a bias would be a per-slice C, which they do not take). The
// memories carry their own records again when this returns, also after an error.
template <typename T>
DnnHandleRef buildWrappedGemmConvolution(VulkanModule<T>& module, const ConvolutionOperands<T>& o,
                                         int32_t group) {
    if (o.bias) return {};
    // Copies of the convolution records: the memories' own records are replaced below for the time
    // of the product's creation and set back from these.
    const DimXYZW out = o.output->getShape(), in = o.input->getShape(), w = o.weight->getShape();
    // x becomes the positions, y the channels per group, z the group and w the image. An 8x8
    // output with 32 channels in 32 groups becomes 64 x 1 x 32, a row of 64 values for each
    // channel, and the weight becomes a 1x1 matrix per channel.
    const DimXYZW matrixOut{out.x * out.y, out.z / group, group,
                            out.w,         out.count,     std::max(out.rank - 1, 1)};
    const DimXYZW matrixIn{in.x * in.y, in.z / group, group,
                           in.w,        in.count,     std::max(in.rank - 1, 1)};
    const DimXYZW matrixWeight{w.z, w.w / group, group, 1, w.count, std::max(w.rank - 2, 1)};
    if (!gemmShapesAgree(matrixOut, matrixWeight, matrixIn, nullptr, false, false)) return {};
    // Every kind recorded at creation can be replayed; the large-K kind records at its
    // first run, when the memories carry their convolution records again.
    const GemmKind kind = builtGemmKind(matrixOut, matrixWeight, matrixIn, false, false,
                                        gemmLimitsOf(module.context(), sizeof(T)));
    if (kind == GemmKind::None || kind == GemmKind::LargeK) return {};
    DnnHandleRef product;
    try {
        // createGemmHandle works from the memories' records, so the matrix views have to be in
        // place while it runs. The assignments are inside the try block, so a failure among them
        // is undone as well.
        o.output->setShape(matrixOut);
        o.input->setShape(matrixIn);
        o.weight->setShape(matrixWeight);
        product = module.createGemmHandle(o.outputRef, o.weightRef, o.inputRef, {}, 1.0f, 1.0f,
                                          false, false);
    } catch (...) {
        o.output->setShape(out);
        o.input->setShape(in);
        o.weight->setShape(w);
        throw;
    }
    o.output->setShape(out);
    o.input->setShape(in);
    o.weight->setShape(w);
    auto handle = std::make_shared<WrappedGemmHandle<T>>();
    // The inner handle is locked before the module lets go of it; the other way round, nothing
    // would own the product any more.
    handle->inner = std::static_pointer_cast<Handle<T>>(product.lock());
    // The wrapper owns the product from now on.
    module.destroyHandle(product);
    // Activation type 0 is exact here, since selectConvolution2dPath offers this path just for
    // convolutions without one.
    handle->bindMemories(
        {o.outputRef, o.inputRef, o.weightRef, o.biasRef},
        std::make_shared<ConvolutionHandleUpdatMemoryContext>(0, ConvolutionPath::GemmFactory));
    return module.adoptHandle(handle);
}

// ---- Winograd

// A Winograd convolution: its command buffers, recorded at the first run into the
// context's scratch memory (transformed input V, one transformed-weight buffer per
// sub-kernel, products P), and recorded again when the scratch memory's generation
// moved on. Every command buffer starts with the global barrier: the scratch memory
// is shared with other handles' temporaries.
template <typename T>
class WinogradHandle : public Handle<T> {
public:
    // Creation stores the context alone. Buffers, pipelines and command buffers appear in
    // recordWinograd, so a handle that has not run yet has nothing to release.
    explicit WinogradHandle(VulkanContext* context_) : context(context_) {}
    ~WinogradHandle() override { releaseRecording(); }
    WinogradHandle(const WinogradHandle&) = delete;
    WinogradHandle& operator=(const WinogradHandle&) = delete;

    // Hands the recording and the scratch buffers to the deferred lists.
    void releaseRecording() {
        // Safe to call at any stage of a recording: the containers are emptied, so a second call
        // adds nothing. The pipelines go before the mutex is taken, which keeps their destructors
        // outside the lock. Command buffers and buffers are deferred rather than destroyed, as
        // submitted work may still use them.
        recording.current = false;
        pipelines.clear();
        std::lock_guard<std::mutex> lock(*context->mutex);
        for (VkCommandBuffer commands : commandBuffers)
            context->deferredCommandBuffers.push_back(commands);
        commandBuffers.clear();
        for (VkBuffer buffer : buffers)
            if (buffer != VK_NULL_HANDLE) context->deferredBuffers.push_back(buffer);
        buffers.clear();
    }

    VulkanContext* context;
    // Leading pads in x and y. The trailing ones are not kept, because the output extent in the
    // record already reflects them.
    int32_t padLeft = 0, padTop = 0;
    uint32_t group = 1;
    std::weak_ptr<ActivationArgs> args;
    // In submission order: later buffers use the weights and intermediate results written by
    // earlier ones.
    std::vector<VkCommandBuffer> commandBuffers;
    // The pipelines and descriptor sets the recording binds.
    std::vector<std::shared_ptr<VulkanHandle<T>>> pipelines;
    // Filled by makeBuffer: the transformed input, one weight buffer per sub-kernel, then the
    // products. The memory behind them belongs to the context, so just the buffers are released
    // with the handle.
    std::vector<VkBuffer> buffers;
    ScratchRecording recording;
    bool transposedWeights = false;  // of the last recording
};

struct BufferRange {
    VkBuffer buffer;
    VkDeviceSize bytes;
};

void replaceGrid(std::string& text, uint32_t n, const DispatchSize& size) {
    replaceAll(text, "$N$", std::to_string(n));
    replaceAll(text, "$WORK_GROUP_SIZE$", std::to_string(size.workGroupSize));
    replaceAll(text, "$GLOBAL_SIZE$", std::to_string(size.globalSize));
}

template <typename T>
void recordWinograd(VulkanModule<T>& module, WinogradHandle<T>& h) {
    VulkanContext& context = module.context();
    // A recording that is still current is reused as it is, weight transform included: the
    // transform is part of the command buffers and runs again with every submission, since other
    // handles may have overwritten the scratch memory.
    if (h.recording.valid(context)) return;
    // The operands are locked again for each recording because the handle stores references; one
    // destroyed since creation raises an error here, and a missing bias means none.
    const auto output = liveConvolutionMemory<T>(h.memories[0]);
    const auto input = liveConvolutionMemory<T>(h.memories[1]);
    const auto weight = liveConvolutionMemory<T>(h.memories[2]);
    const auto bias = VulkanModule<T>::lockVulkanMemory(h.memories[3]);
    const VkPhysicalDeviceLimits& limits = context.properties.properties.limits;
    const ConvolutionDevice device = convolutionDeviceOf(context, sizeof(T) == 2);
    const DimXYZW out = output->getShape(), in = input->getShape(), w = weight->getShape();
    WinogradPlanInput planInput;
    planInput.outputX = positive(out.x);
    planInput.outputY = positive(out.y);
    planInput.outputZ = positive(out.z);
    planInput.batch = positive(out.w);
    planInput.kernelX = positive(w.x);
    planInput.kernelY = positive(w.y);
    planInput.channelsPerGroup = positive(w.z);
    planInput.group = h.group;
    planInput.elementSize = sizeof(T);
    planInput.storageRange = context.storageWindowBytes();
    planInput.maxWorkGroupSize = limits.maxComputeWorkGroupSize[0];
    planInput.maxInvocations = limits.maxComputeWorkGroupInvocations;
    planInput.subgroupSize = context.subgroupProperties.subgroupSize;
    const WinogradPlan plan = planWinograd(planInput, device);
    // The old recording goes once the plan has succeeded, and before makeBuffer adds to h.buffers,
    // which this call empties.
    h.releaseRecording();

    const VulkanResource& vk = *context.resource;
    const uint32_t g = h.group, m = plan.m, k = plan.k, n0 = plan.chunkColumns;
    const auto subKernels = static_cast<uint32_t>(plan.offsets.size());
    const uint64_t e = sizeof(T);
    // Sized for a full chunk, so a shorter last chunk fits in the same buffers. For k = 64, one
    // group, 784 columns and 32-bit floats the transformed input takes 16 * 64 * 784 * 4 =
    // 3,211,264 bytes.
    const uint64_t inputBytes = uint64_t{16} * g * k * n0 * e;
    const uint64_t weightBytes = uint64_t{16} * g * m * (k + plan.kAdjust) * e;
    const uint64_t productBytes = uint64_t{16} * g * m * n0 * e;
    const auto makeBuffer = [&](uint64_t bytes) {
        VkBuffer buffer = VK_NULL_HANDLE;
        createVkBuffer(context, &buffer, bytes, 0, VK_BUFFER_USAGE_STORAGE_BUFFER_BIT,
                       VK_SHARING_MODE_EXCLUSIVE);
        // Registered with the handle at once, so if a later step throws, releaseRecording still
        // finds the buffer.
        h.buffers.push_back(buffer);
        return buffer;
    };
    const VkBuffer transformed = makeBuffer(inputBytes);
    std::vector<VkBuffer> weights;
    for (uint32_t s = 0; s < subKernels; ++s) weights.push_back(makeBuffer(weightBytes));
    const VkBuffer products = makeBuffer(productBytes);

    // V at 0, the transformed weights after it, P last, each at the alignment its
    // buffer asks for.
    VkMemoryRequirements rv{}, ru{}, rp{};
    vk.vkGetBufferMemoryRequirements(context.device, transformed, &rv);
    vk.vkGetBufferMemoryRequirements(context.device, weights[0], &ru);
    vk.vkGetBufferMemoryRequirements(context.device, products, &rp);
    // The largest of the three alignments serves every offset. The weight buffers are created
    // alike, so the requirements of the first hold for the rest. With an alignment of 256, a
    // transformed input of 1000 bytes puts the weights at 1024.
    const VkDeviceSize alignment =
        std::max({rv.alignment, ru.alignment, rp.alignment, VkDeviceSize{1}});
    const auto aligned = [alignment](VkDeviceSize v) {
        return (v + alignment - 1) / alignment * alignment;
    };
    const VkDeviceSize weightsAt = aligned(rv.size), weightStride = aligned(ru.size);
    const VkDeviceSize productsAt = weightsAt + subKernels * weightStride;
    const VkDeviceSize total = productsAt + rp.size;
    // Growing comes before any binding, because the buffers are bound to whatever workMemory is
    // afterwards. A scratch block that is already large enough is left alone, which spares other
    // handles a new recording.
    if (context.workMemory == VK_NULL_HANDLE || context.workMemorySize < total)
        context.growScratchMemory(total);
    NODRA_VK_CHECK(vk.vkBindBufferMemory(context.device, transformed, context.workMemory, 0));
    for (uint32_t s = 0; s < subKernels; ++s)
        NODRA_VK_CHECK(vk.vkBindBufferMemory(context.device, weights[s], context.workMemory,
                                             weightsAt + s * weightStride));
    NODRA_VK_CHECK(vk.vkBindBufferMemory(context.device, products, context.workMemory, productsAt));

    uint32_t stages = 0;
    VkCommandBuffer commands = VK_NULL_HANDLE;
    const auto begin = [&] {
        // The true asks for the global barrier at the start: earlier submissions may still be
        // writing the same scratch memory, either other handles or this one's previous run.
        commands = allocateAndBeginCommandBuffer(context, context.commandPool, true);
        h.commandBuffers.push_back(commands);
    };
    // A full command buffer is ended and the work goes on in a new one.
    const auto checkPoint = [&] {
        // Called between stages. Splitting long work keeps a single submission short; the fresh
        // buffer's global barrier then orders it after the one just ended.
        if (stages < plan.stageLimit) return;
        NODRA_VK_CHECK(vk.vkEndCommandBuffer(commands));
        stages = 0;
        begin();
    };
    begin();

    constexpr uint32_t stage = VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT;
    constexpr uint32_t read = VK_ACCESS_SHADER_READ_BIT;
    constexpr auto storage = VK_DESCRIPTOR_TYPE_STORAGE_BUFFER;
    const auto bytes = [](const std::shared_ptr<VulkanMemory<T>>& memory) {
        return static_cast<VkDeviceSize>(memory->elementCount()) * sizeof(T);
    };
    // Every layout conversion the operands need goes into the first command buffer.
    const VkBuffer weightBuffer = weight->bufferForRead(commands, read, stage, false);
    const VkBuffer inputBuffer = input->bufferForRead(commands, read, stage, false);
    const VkBuffer biasBuffer =
        bias ? bias->bufferForRead(commands, read, stage, false) : VK_NULL_HANDLE;
    // Requested after the weight, input and bias reads, which may need the operands' current
    // layouts.
    const VkBuffer outputBuffer = output->bufferForWrite(VK_ACCESS_SHADER_WRITE_BIT, stage);

    // Kept in h.pipelines because command buffers refer to pipelines and descriptor sets without
    // owning them; they have to live as long as the recording does.
    const auto pipelineOf = [&](VkShaderModule shader, uint32_t bindings,
                                const VkSpecializationInfo* specialization) {
        h.pipelines.push_back(makeDispatchPipeline<T>(context, shader, bindings, specialization));
        return h.pipelines.back();
    };
    // Range i goes to binding i, so the order of the list has to match the shader's bindings, with
    // the written buffer first.
    const auto write = [&](VkDescriptorSet set, const std::vector<BufferRange>& ranges) {
        std::vector<VkDescriptorBufferInfo> infos(ranges.size());
        std::vector<VkWriteDescriptorSet> writes(ranges.size());
        for (size_t i = 0; i < ranges.size(); ++i)
            setStorageBufferWrite(infos, writes, static_cast<uint32_t>(i), set, ranges[i].buffer,
                                  ranges[i].bytes, 0, storage);
        vk.vkUpdateDescriptorSets(context.device, static_cast<uint32_t>(writes.size()),
                                  writes.data(), 0, nullptr);
    };
    const auto dispatch = [&](const VulkanHandle<T>& pipeline, VkDescriptorSet set,
                              uint32_t groups) {
        recordDispatch(context, commands, pipeline.pipeline, pipeline.pipelineLayout, set, {},
                       groups);
    };
    // Makes earlier reads of a scratch buffer finish before it is overwritten. It is needed
    // because the transformed input and the weights are written again while previous products may
    // still be reading them.
    const auto readToWrite = [&](VkBuffer buffer) {
        recordBufferBarrier(context, commands, buffer, stage, stage, VK_ACCESS_MEMORY_READ_BIT,
                            VK_ACCESS_MEMORY_WRITE_BIT, VK_WHOLE_SIZE, 0);
    };

    // The output transform: the activation's specialization constants first, then
    // the chunk start's. Its descriptor set (with the activation's parameters, whose
    // layout conversions go into this first command buffer) is written once and bound
    // by the output pipeline of every chunk.
    ActivationShaderWrapper<T> wrapper(&context, h.args, bias ? 3 : 2);
    const std::pair<std::string, std::string> activationCode = wrapper.getLayoutCode();
    const std::string withPosition = wrapper.withPositionDefine();
    // Added behind the activation's own constants, and the id it receives is written into the
    // output shader below. That lets one shader text serve every full chunk, with the start column
    // given at pipeline creation.
    const uint32_t chunkStartId = wrapper.constants.addEntry(sizeof(uint32_t));
    const auto outputBindings = static_cast<uint32_t>(wrapper.firstBinding + wrapper.memoryCount);
    DispatchSize outputGrid{};
    // Also sets outputGrid, which the dispatch at the end of the chunk loop uses. Invocations are
    // counted over real columns (nr), not padded ones (nc): 784 columns and 64 channels make
    // 50,176, each responsible for one 2x2 tile of one channel.
    const auto outputShaderFor = [&](uint32_t nc, uint32_t nr) {
        const uint32_t outputN = nr * positive(out.z);
        outputGrid = linearDispatchOf(context, outputN);
        std::string text = kWinogradOutputTemplate;
        replaceGrid(text, outputN, outputGrid);
        replaceAll(text, "$WINOGRAD_M$", std::to_string(m));
        replaceAll(text, "$WINOGRAD_N$", std::to_string(nc));
        replaceAll(text, "$WINOGRAD_N0$", std::to_string(nr));
        replaceAll(text, "$DST_X$", std::to_string(out.x));
        replaceAll(text, "$DST_Y$", std::to_string(out.y));
        replaceAll(text, "$DST_Z$", std::to_string(out.z));
        replaceAll(text, "$HAS_BIAS$", bias ? "1" : "0");
        replaceAll(text, "$GROUP$", std::to_string(g));
        replaceAll(text, "$WINOGRAD_N_OFFSET_ID$", std::to_string(chunkStartId));
        spliceActivation(text, withPosition, activationCode);
        return getShaderModule<T>("Convolution (winograd dst)", context, text);
    };
    VkShaderModule outputShader =
        outputShaderFor(std::min(plan.paddedColumns, n0), std::min(plan.columns, n0));
    const auto outputPipelineFor = [&](uint32_t cs) {
        // The value has to be set before the pipeline is created, as Vulkan reads specialization
        // constants at that moment. The same storage is then reused for the next chunk.
        wrapper.constants.setValue(chunkStartId, &cs, sizeof(cs));
        VkSpecializationInfo specialization{};
        return pipelineOf(outputShader, outputBindings,
                          wrapper.specializationInfo(&specialization));
    };
    // Created ahead of the weight stage for the sake of its descriptor set. The activation's
    // parameters may need layout conversions, which have to be recorded before anything later
    // depends on them.
    const auto firstOutput = outputPipelineFor(0);
    const VkDescriptorSet outputSet = firstOutput->descriptorSet;
    {
        std::vector<VkDescriptorBufferInfo> infos(outputBindings);
        std::vector<VkWriteDescriptorSet> writes(outputBindings);
        setStorageBufferWrite(infos, writes, 0, outputSet, outputBuffer, bytes(output), 0, storage);
        setStorageBufferWrite(infos, writes, 1, outputSet, products, productBytes, 0, storage);
        if (bias)
            setStorageBufferWrite(infos, writes, 2, outputSet, biasBuffer, bytes(bias), 0, storage);
        wrapper.bindMemories(commands, infos, writes, outputSet);
        vk.vkUpdateDescriptorSets(context.device, static_cast<uint32_t>(writes.size()),
                                  writes.data(), 0, nullptr);
    }

    // Weight stage: one transform per sub-kernel; transposed through square work
    // groups of a tile whose float square fits the shared memory.
    h.transposedWeights = plan.transposedWeights;
    {
        // One invocation per input channel, group and output channel. The transposed variant
        // covers the same k by m area in square tiles, dispatched over three axes, so it uses
        // groups instead of grid.
        const uint32_t n = k * g * m;
        const DispatchSize grid = linearDispatchOf(context, n);
        // Asks with sizeof(float) whatever T is, because the tile is staged as floats in shared
        // memory even when storage is 16-bit.
        const uint32_t tile = gemmTransposeTile(gemmLimitsOf(context, sizeof(float)));
        const uint32_t groups[3] = {
            std::min(gemmCeilDiv(m, tile), limits.maxComputeWorkGroupCount[0]),
            std::min(gemmCeilDiv(k, tile), limits.maxComputeWorkGroupCount[1]),
            std::min(g, limits.maxComputeWorkGroupCount[2])};
        // Each sub-kernel has its own weight buffer and shader; the texts differ in the filter
        // offsets. The buffers are all filled here, before the first product, and stay valid for
        // every chunk.
        for (uint32_t s = 0; s < subKernels; ++s) {
            std::string text = plan.transposedWeights ? kWinogradWeightTransposedTemplate
                                                      : kWinogradWeightTemplate;
            replaceAll(text, "$WEIGHT_TRANSFORM$", kWinogradWeightTransform);
            if (plan.transposedWeights)
                replaceAll(text, "$WORK_GROUP_SIZE$", std::to_string(tile));
            else
                replaceGrid(text, n, grid);
            replaceAll(text, "$WINOGRAD_K$", std::to_string(k));
            replaceAll(text, "$WINOGRAD_M$", std::to_string(m));
            replaceAll(text, "$WINOGRAD_K_ADJUST$", std::to_string(plan.kAdjust));
            replaceAll(text, "$GROUP$", std::to_string(g));
            replaceAll(text, "$FILTER_X$", std::to_string(w.x));
            replaceAll(text, "$FILTER_Y$", std::to_string(w.y));
            replaceAll(text, "$FILTER_Z$", std::to_string(w.z));
            replaceAll(text, "$FILTER_W$", std::to_string(w.w));
            replaceAll(text, "$FILTER_X_OFFSET$", std::to_string(plan.offsets[s].first));
            replaceAll(text, "$FILTER_Y_OFFSET$", std::to_string(plan.offsets[s].second));
            const auto pipeline = pipelineOf(
                getShaderModule<T>("Convolution (winograd weight)", context, text), 2, nullptr);
            write(pipeline->descriptorSet,
                  {{weights[s], weightBytes}, {weightBuffer, bytes(weight)}});
            // The scratch range may have been read by an earlier product, possibly from the
            // previous run of this handle.
            readToWrite(weights[s]);
            if (plan.transposedWeights)
                recordDispatch(context, commands, pipeline->pipeline, pipeline->pipelineLayout,
                               pipeline->descriptorSet, {}, groups[0], 0, nullptr, groups[1],
                               groups[2]);
            else
                dispatch(*pipeline, pipeline->descriptorSet, grid.groupCount);
        }
        // The weight transforms count as one stage however many sub-kernels there are. checkPoint
        // may start a new command buffer here, so commands can have changed for the code below.
        ++stages;
        checkPoint();
    }

    // Covers the first write to each: the first input transform skips its own barrier, and the
    // first product overwrites what the buffer held.
    readToWrite(transformed);
    readToWrite(products);

    struct InputConstants {
        // The map entries below give constant ids 1 to 3 and offsets 0, 4 and 8, so order and size
        // of these members are fixed. inputSpecialization points at this one object; assigning to
        // it before creating a pipeline is what passes the new values.
        uint32_t chunkStart;
        int32_t x, y;
    } inputConstants{};
    const VkSpecializationMapEntry inputEntries[3] = {{1, 0, 4}, {2, 4, 4}, {3, 8, 4}};
    const VkSpecializationInfo inputSpecialization{3, inputEntries, sizeof(InputConstants),
                                                   &inputConstants};

    // These outlive an iteration: full chunks reuse the shader, product pipelines and sets built
    // at the first one, and just a shorter last chunk replaces the shader and the pipelines.
    VkShaderModule inputShader = VK_NULL_HANDLE;
    std::shared_ptr<VulkanHandle<T>> start, update;
    VkDescriptorSet inputSet = VK_NULL_HANDLE;
    std::vector<VkDescriptorSet> gemmSets;
    DispatchSize inputGrid{}, gemmGrid{};
    uint32_t tiledGrid[3] = {};
    std::vector<uint32_t> tiledArguments;
    const uint32_t mb = m / plan.blockM;
    // Walks the padded columns chunk by chunk. With 785 columns, padded to 788, and n0 = 256, the
    // chunks start at 0, 256, 512 and 768.
    for (uint32_t cs = 0; cs < plan.paddedColumns; cs += n0) {
        const uint32_t nc = std::min(plan.paddedColumns - cs, n0);
        // Real columns in the chunk, against nc with padding: for the chunk at 768 above, nc is 20
        // and nr is 17. The inner min avoids an unsigned underflow when cs is past the last real
        // column; with 5 columns, padded to 8, and n0 = 3, the chunk at 6 has nr = 0.
        const uint32_t nr = std::min(plan.columns - std::min(plan.columns, cs), n0);
        // The chunk length is compiled into the shaders, so they are built for the first chunk and
        // once more if the last one is shorter.
        if (cs == 0 || nc != n0) {
            // One invocation per column, input channel and group, padded channels included, each
            // producing the 16 transformed values of its tile.
            const uint32_t inputN = k * nc * g;
            inputGrid = linearDispatchOf(context, inputN);
            std::string text = kWinogradInputTemplate;
            replaceGrid(text, inputN, inputGrid);
            replaceAll(text, "$WINOGRAD_N$", std::to_string(nc));
            replaceAll(text, "$WINOGRAD_K$", std::to_string(k));
            replaceAll(text, "$DST_X$", std::to_string(out.x));
            replaceAll(text, "$DST_Y$", std::to_string(out.y));
            replaceAll(text, "$SRC_X$", std::to_string(in.x));
            replaceAll(text, "$SRC_Y$", std::to_string(in.y));
            replaceAll(text, "$SRC_W$", std::to_string(in.w));
            replaceAll(text, "$FILTER_Z$", std::to_string(w.z));
            replaceAll(text, "$PADDING_LEFT$", std::to_string(h.padLeft));
            replaceAll(text, "$PADDING_TOP$", std::to_string(h.padTop));
            replaceAll(text, "$GROUP$", std::to_string(g));
            inputShader = getShaderModule<T>("Convolution (winograd src)", context, text);

            // One invocation per block of blockM channels by 4 columns, for each group and each of
            // the 16 transform positions. With m = 64, blockM = 4 and 784 columns that is 16 * 196
            // * 16 = 50,176.
            const uint32_t gemmN = mb * g * ((nc + 3) / 4) * 16;
            gemmGrid = dispatchSizeFor(gemmN, plan.gemmWorkGroup,
                                       limits.maxComputeWorkGroupCount[0], false);
            // Transposed weights: the 16 G slices of products as one batched product
            // of the register-tiled kernel, dst = U^T V (the update adds in place).
            const GemmAdrenoGroup tiles{std::min(plan.gemmWorkGroup, 8u),
                                        std::max(plan.gemmWorkGroup / 8u, 1u)};
            // The 16 transform positions and the groups are laid out as slices of one batched
            // product. A work group of 64 becomes 8 by 8 invocations and one of 4 becomes 4 by 1;
            // each invocation covers 4 columns and 8 channels.
            const uint32_t slices = 16 * g;
            const uint32_t tiled[3] = {gemmCeilDiv(nc, 4 * tiles.x), gemmCeilDiv(m, 8 * tiles.y),
                                       slices};
            // The counts are clamped for the dispatch, but the unclamped ones go into the push
            // constants, and the first three flags of the variant tell the shader which axes were
            // cut.
            for (int axis = 0; axis < 3; ++axis)
                tiledGrid[axis] = std::min(tiled[axis], limits.maxComputeWorkGroupCount[axis]);
            // Push constants in the fixed order the tiled shader expects. 0x3F800000 is the bit
            // pattern of 1.0f, since the list holds integers.
            tiledArguments = {k,        m,        nc,          1,          1,      nc, m,
                              nc,       0,        0,           0,          0,      0,  0,
                              0,        slices,   slices,      1,          slices, 1,  tiled[0],
                              tiled[1], tiled[2], 0x3F800000u, 0x3F800000u};  // alpha, beta: 1
            const auto tiledPipeline = [&](bool update) {
                // Members are given by position. The flags name clamped axes, the adding form, and
                // whether m and nc fill whole work groups or whole blocks of 4, so partial tiles
                // get their extra handling only where they occur.
                const GemmAdrenoVariant variant{tiles,
                                                tiledGrid[0] < tiled[0],
                                                tiledGrid[1] < tiled[1],
                                                tiledGrid[2] < tiled[2],
                                                update,
                                                false,
                                                m % (8 * tiles.y) != 0,
                                                nc % (4 * tiles.x) != 0,
                                                false,
                                                false,
                                                false,
                                                m % 4 == 0,
                                                nc % 4 == 0,
                                                !update && nc % 4 == 0};
                h.pipelines.push_back(makeStorageBufferHandle<T>(
                    context,
                    getShaderModule<T>(update ? "Convolution (winograd gemm update tiled)"
                                              : "Convolution (winograd gemm start tiled)",
                                       context, gemmAdrenoText(variant)),
                    {{products, productBytes},
                     {weights[0], weightBytes},
                     {transformed, inputBytes}},
                    static_cast<uint32_t>(tiledArguments.size() * sizeof(uint32_t))));
                return h.pipelines.back();
            };
            const auto gemmPipeline = [&](bool beta) {
                // Both forms use the same three bindings (products, weights, transformed input),
                // so the descriptor sets and barriers below do not depend on which was chosen.
                if (plan.transposedWeights) return tiledPipeline(beta);
                std::string gemm = kWinogradGemmTemplate;
                replaceGrid(gemm, gemmN, gemmGrid);
                replaceAll(gemm, "$BLOCK_SIZE_M$", std::to_string(plan.blockM));
                replaceAll(gemm, "$WINOGRAD_M$", std::to_string(m));
                replaceAll(gemm, "$WINOGRAD_N$", std::to_string(nc));
                replaceAll(gemm, "$WINOGRAD_K$", std::to_string(k));
                // Without BETA the product overwrites, which suits the first sub-kernel, as the
                // buffer holds old data. With it the product adds, so further sub-kernels
                // accumulate.
                replaceAll(gemm, "$BETA$", beta ? "1" : "0");
                replaceAll(gemm, "$KB_ADJUST$", std::to_string(plan.kAdjust / 4));
                return pipelineOf(
                    getShaderModule<T>(beta ? "Convolution (winograd gemm update block)"
                                            : "Convolution (winograd gemm start block)",
                                       context, gemm),
                    3, nullptr);
            };
            start = gemmPipeline(false);
            if (subKernels > 1) update = gemmPipeline(true);
            // One set per sub-kernel, differing in the weight buffer. They are made once from the
            // first pipeline's layout and bound with later pipelines too, which works because
            // those declare the same bindings.
            if (gemmSets.empty()) {
                for (uint32_t s = 0; s < subKernels; ++s) {
                    h.pipelines.push_back(
                        makeDescriptorSetHandle<T>(context, start->descriptorSetLayout, 3));
                    gemmSets.push_back(h.pipelines.back()->descriptorSet);
                    write(gemmSets.back(), {{products, productBytes},
                                            {weights[s], weightBytes},
                                            {transformed, inputBytes}});
                }
            }
        }
        // The first chunk's shader was built ahead of the loop, so this rebuilds it just for a
        // later chunk with fewer real columns, and updates outputGrid with it.
        if (cs != 0 && nr != n0) outputShader = outputShaderFor(nc, nr);

        for (uint32_t s = 0; s < subKernels; ++s) {
            // Assigned in place, since the specialization info points here; pipelineOf must come
            // after it. Every pair of chunk and sub-kernel gets its own pipeline from the same
            // shader.
            inputConstants = {cs, static_cast<int32_t>(plan.offsets[s].first),
                              static_cast<int32_t>(plan.offsets[s].second)};
            const auto transform = pipelineOf(inputShader, 2, &inputSpecialization);
            // The bound buffers are the same for every transform, so the first pipeline's set is
            // written once and reused.
            if (inputSet == VK_NULL_HANDLE) {
                inputSet = transform->descriptorSet;
                write(inputSet, {{transformed, inputBytes}, {inputBuffer, bytes(input)}});
            }
            // The transformed input is overwritten for every sub-kernel, so the product before it
            // has to finish reading. For the very first transform the barrier ahead of the loop
            // has done this.
            if (s != 0 || cs != 0) readToWrite(transformed);
            dispatch(*transform, inputSet, inputGrid.groupCount);
            const auto barrier = [](VkBuffer buffer, VkAccessFlags from, VkAccessFlags to) {
                VkBufferMemoryBarrier b{};
                b.sType = VK_STRUCTURE_TYPE_BUFFER_MEMORY_BARRIER;
                b.srcAccessMask = from;
                b.dstAccessMask = to;
                b.srcQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
                b.dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
                b.buffer = buffer;
                b.size = VK_WHOLE_SIZE;
                return b;
            };
            constexpr VkAccessFlags readWrite =
                VK_ACCESS_SHADER_READ_BIT | VK_ACCESS_SHADER_WRITE_BIT;
            // The product needs the finished input transform and weights. Its own buffer is
            // guarded in both directions: an adding product reads what the previous one wrote, and
            // a new chunk overwrites what the output transform was still reading.
            const VkBufferMemoryBarrier barriers[3] = {
                barrier(transformed, VK_ACCESS_SHADER_WRITE_BIT, VK_ACCESS_SHADER_READ_BIT),
                barrier(weights[s], VK_ACCESS_SHADER_WRITE_BIT, VK_ACCESS_SHADER_READ_BIT),
                barrier(products, readWrite, readWrite)};
            vk.vkCmdPipelineBarrier(commands, stage, stage, 0, 0, nullptr, 3, barriers, 0, nullptr);
            // The first sub-kernel starts the sum and the others add to it, so their order within
            // a chunk matters just in that index 0 comes first.
            const VulkanHandle<T>& product = s == 0 ? *start : *update;
            if (plan.transposedWeights)
                recordDispatch(context, commands, product.pipeline, product.pipelineLayout,
                               gemmSets[s], {}, tiledGrid[0],
                               static_cast<uint32_t>(tiledArguments.size() * sizeof(uint32_t)),
                               tiledArguments.data(), tiledGrid[1], tiledGrid[2]);
            else
                dispatch(product, gemmSets[s], gemmGrid.groupCount);
            ++stages;
            // Not done after the last sub-kernel, so the output transform stays in the command
            // buffer of the product it reads. With a single sub-kernel the chunks therefore follow
            // one another in one buffer.
            if (s + 1 < subKernels) checkPoint();
        }

        if (nr == 0) continue;  // a chunk of padded columns alone
        // The start column is a specialization constant, so each later chunk needs its own
        // pipeline; the descriptor set is the first one's throughout.
        const auto transform = cs == 0 ? firstOutput : outputPipelineFor(cs);
        recordBufferBarrierAfterWrite(context, commands, products, stage, stage,
                                      VK_ACCESS_SHADER_READ_BIT, VK_WHOLE_SIZE, 0);
        dispatch(*transform, outputSet, outputGrid.groupCount);
    }
    NODRA_VK_CHECK(vk.vkEndCommandBuffer(commands));
    // Done after the output was requested for writing, so that runs which submit this recording
    // again can restore the matching state through restoreOutputState.
    h.captureOutputState(output);
    // Last on purpose: if anything above throws, the recording does not count as complete, and
    // runConvolution releases what had been built.
    h.recording.complete(context);
}

template <typename T>
DnnHandleRef createWinogradConvolution(VulkanModule<T>& module, const ConvolutionOperands<T>& o,
                                       const int32_t* padsBegin, int32_t group) {
    // Nothing is recorded yet, so creation is cheap and a plan that exceeds the limits raises its
    // error at the first run. Pads arrive outermost axis first, hence top before left.
    auto handle = std::make_shared<WinogradHandle<T>>(&module.context());
    handle->padTop = padsBegin[0];
    handle->padLeft = padsBegin[1];
    handle->group = positive(group);
    handle->args = o.args;
    return adoptConvolutionHandle(module, handle, o, ConvolutionPath::Winograd);
}

// ---- pointwise-transpose

// A large pointwise convolution as a transpose of the weights into the scratch
// memory and one product per image and group (the pointwise GEMM template). Recorded
// at the first run and again when the scratch memory's generation moved on; the one
// command buffer starts with the global barrier.
template <typename T>
class PointwiseTransposeHandle : public Handle<T> {
public:
    explicit PointwiseTransposeHandle(VulkanContext* context_) : context(context_) {}
    ~PointwiseTransposeHandle() override { releaseRecording(); }
    PointwiseTransposeHandle(const PointwiseTransposeHandle&) = delete;
    PointwiseTransposeHandle& operator=(const PointwiseTransposeHandle&) = delete;

    // Hands the stages (the GEMM stage owns the command buffer) and the intermediate
    // buffer to the deferred lists.
    void releaseRecording() {
        // Emptying stages also gives up the command buffer, which the GEMM stage owns. It happens
        // before the mutex is taken so that destructors run outside the lock. Setting intermediate
        // to null makes a repeated call harmless.
        recording.current = false;
        stages.clear();
        transpose.reset();
        std::lock_guard<std::mutex> lock(*context->mutex);
        if (intermediate != VK_NULL_HANDLE) context->deferredBuffers.push_back(intermediate);
        intermediate = VK_NULL_HANDLE;
    }
    // Null until the GEMM stage exists, so convolutionRecordingOf can use it to tell whether
    // anything has been recorded.
    VkCommandBuffer commandBuffer() const {
        return stages.size() == 2 && stages[1] ? stages[1]->commandBuffer : VK_NULL_HANDLE;
    }

    VulkanContext* context;
    uint32_t group = 1;
    std::weak_ptr<ActivationArgs> args;
    std::vector<std::shared_ptr<VulkanHandle<T>>> stages;  // transpose set, GEMM
    // Obtained from sharedPipeline rather than built for this handle; reset drops this handle's
    // share of it.
    std::shared_ptr<VulkanShaderSpecificHandle> transpose;
    VkBuffer intermediate = VK_NULL_HANDLE;
    ScratchRecording recording;
};

// The scratch memory a pointwise-transpose handle asks for at least (32 MiB), so
// that handles of smaller layers do not each grow it a little.
constexpr VkDeviceSize kPointwiseTransposeScratch = 0x2000000;

template <typename T>
void recordPointwiseTranspose(VulkanModule<T>& module, PointwiseTransposeHandle<T>& h) {
    VulkanContext& context = module.context();
    // As with Winograd, a current recording is submitted again unchanged, and the transpose runs
    // again each time because the scratch memory is shared.
    if (h.recording.valid(context)) return;
    const auto output = liveConvolutionMemory<T>(h.memories[0]);
    const auto input = liveConvolutionMemory<T>(h.memories[1]);
    const auto weight = liveConvolutionMemory<T>(h.memories[2]);
    const auto bias = VulkanModule<T>::lockVulkanMemory(h.memories[3]);
    h.releaseRecording();
    const VulkanResource& vk = *context.resource;
    const VkPhysicalDeviceLimits& limits = context.properties.properties.limits;
    const ConvolutionDevice device = convolutionDeviceOf(context, sizeof(T) == 2);
    const DimXYZW out = output->getShape(), in = input->getShape(), w = weight->getShape();
    const uint32_t g = h.group;
    // The convolution seen as matrices per group: m output channels by hw positions from an m by k
    // weight and a k by hw input. rows equals m and rowLength equals k for agreeing shapes; they
    // are taken from the weight because they describe the transpose's source.
    const uint32_t m = positive(out.z) / g, k = positive(in.z) / g;
    const uint32_t hw = positive(out.x) * positive(out.y);
    const uint32_t rows = positive(w.w) / g, rowLength = positive(w.z);
    constexpr uint32_t e = sizeof(T);
    constexpr uint32_t stage = VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT;
    constexpr auto storage = VK_DESCRIPTOR_TYPE_STORAGE_BUFFER;
    const auto bytes = [](const std::shared_ptr<VulkanMemory<T>>& memory) {
        return static_cast<VkDeviceSize>(memory->elementCount()) * sizeof(T);
    };

    // The GEMM work-group budget.
    uint32_t budget;
    // Invocations one work group of the product may have: the subgroup size where one is reported,
    // otherwise half the invocation limit, and at most 64 on Mali.
    const uint32_t subgroup = context.subgroupProperties.subgroupSize;
    if (isMaliGpu(device.gpuFamily))
        budget = std::min(
            {limits.maxComputeWorkGroupSize[0], 64u, limits.maxComputeWorkGroupInvocations / 2});
    else if (subgroup != 0)
        budget = std::min(limits.maxComputeWorkGroupSize[0], subgroup);
    else
        budget =
            std::min(limits.maxComputeWorkGroupSize[0], limits.maxComputeWorkGroupInvocations / 2);
    budget = std::max<uint32_t>(budget, 1);

    h.stages.assign(2, nullptr);  // the transpose set, then the GEMM
    // The GEMM stage owns the command buffer from here on, so a failure part-way
    // hands everything to the deferred lists.
    std::string text = shaders::convolution_pointwise_gemm;
    const auto groupsOf = [](uint64_t n, uint64_t per) { return (n + per - 1) / per; };
    // Each invocation covers 4 positions and 8 channels. With a budget of 64, 3136 positions and
    // 256 channels, wgx is 8 and wgy is 8, so gx = 784 / 8 = 98 and gy = 32 / 8 = 4.
    const uint32_t wgx = static_cast<uint32_t>(std::min<uint64_t>({budget, groupsOf(hw, 4), 8}));
    const uint32_t wgy = std::max<uint32_t>(budget / std::max<uint32_t>(wgx, 1), 1);
    const auto gx = static_cast<uint32_t>(
        std::min<uint64_t>(groupsOf(groupsOf(hw, 4), wgx), limits.maxComputeWorkGroupCount[0]));
    const auto gy = static_cast<uint32_t>(
        std::min<uint64_t>(groupsOf(groupsOf(m, 8), wgy), limits.maxComputeWorkGroupCount[1]));
    const auto gz = static_cast<uint32_t>(
        std::min<uint64_t>(uint64_t{g} * positive(out.w), limits.maxComputeWorkGroupCount[2]));
    const auto put = [&text](const char* name, uint64_t value) {
        replaceAll(text, name, std::to_string(value));
    };
    // This template receives work-group counts under the GLOBAL_SIZE names, whereas the plain
    // pointwise template receives invocations along x.
    put("$GLOBAL_SIZE_X$", gx);
    put("$GLOBAL_SIZE_Y$", gy);
    put("$GLOBAL_SIZE_Z$", gz);
    put("$WORK_GROUP_SIZE_X$", wgx);
    put("$WORK_GROUP_SIZE_Y$", wgy);
    put("$GEMM_M$", m);
    put("$GEMM_N$", hw);
    put("$GEMM_K$", k);
    put("$NZ$", g);
    put("$NW$", positive(out.w));
    put("$DST_X$", hw);
    put("$DST_Y$", m);
    put("$DST_Z$", g);
    put("$DST_W$", positive(out.w));
    // A is the transposed weight, m wide and with one slice per group; its w of 1 means that all
    // images share it. B is the input, with a slice per group and image.
    put("$A_X$", m);
    put("$A_Z$", g);
    put("$A_W$", 1);
    put("$B_X$", hw);
    put("$B_Z$", g);
    put("$B_W$", positive(in.w));
    // One bias value per row of each group's block.
    put("$C_X$", 1);
    put("$C_Y$", m);
    put("$C_Z$", g);
    put("$C_W$", 1);
    replaceAll(text, "$IN_PLACE$", "0");
    replaceAll(text, "$HAS_C$", bias ? "1" : "0");
    replaceAll(text, "$HAS_ACTIVATION$", "1");
    put("$CONV_W$", positive(out.x));
    // FP16 storage accumulates in half precision except on Adreno.
    const bool halfAccumulation = sizeof(T) == 2 && !isAdrenoGpu(device.gpuFamily);
    replaceAll(text, "$ACC_TYPE$", halfAccumulation ? "float16_t" : "float");
    replaceAll(text, "$ACC_TYPE4$", halfAccumulation ? "f16vec4" : "vec4");
    ActivationShaderWrapper<T> wrapper(&context, h.args, bias ? 4 : 3);
    spliceActivation(text, wrapper.withPositionDefine(), wrapper.getLayoutCode());
    const VkShaderModule gemmShader =
        getShaderModule<T>("Convolution (Adreno pointwise gemm)", context, text);
    // The same numbering as on the other paths: output, weight (here its transposed copy), input,
    // bias if any, then the activation. Weight and input trade places compared with
    // recordConvolution.
    const auto bindings = static_cast<uint32_t>(wrapper.firstBinding + wrapper.memoryCount);
    VkSpecializationInfo specialization{};
    const auto gemm = beginDispatchHandle<T>(context, gemmShader, bindings,
                                             wrapper.specializationInfo(&specialization), true);
    // Stored before anything else can fail, so that releaseRecording finds the command buffer.
    h.stages[1] = gemm;
    const VkCommandBuffer commands = gemm->commandBuffer;

    // The intermediate buffer at offset 0 of the scratch memory.
    const VkDeviceSize weightBytes = bytes(weight);
    // A transpose holds as many elements as its source, so the weight's byte size is right for
    // this buffer too.
    createVkBuffer(context, &h.intermediate, weightBytes, 0, VK_BUFFER_USAGE_STORAGE_BUFFER_BIT,
                   VK_SHARING_MODE_EXCLUSIVE);
    VkMemoryRequirements requirements{};
    vk.vkGetBufferMemoryRequirements(context.device, h.intermediate, &requirements);
    // Compared with the real requirement, but grown to at least 32 MiB. Growing has to come before
    // the bind, which uses the current workMemory.
    if (context.workMemory == VK_NULL_HANDLE || context.workMemorySize < requirements.size)
        context.growScratchMemory(std::max(requirements.size, kPointwiseTransposeScratch));
    NODRA_VK_CHECK(vk.vkBindBufferMemory(context.device, h.intermediate, context.workMemory, 0));

    // Transpose: square tiles of T x T with T^2 within the invocation and shared
    // memory limits.
    const uint32_t tile = gemmTransposeTile(gemmLimitsOf(context, e));
    // Tiles needed in each direction, rounded up. The dispatch may be cut to fewer groups by the
    // device limits; the push constants carry the full counts.
    const uint32_t tx = static_cast<uint32_t>(groupsOf(rows, tile));
    const uint32_t ty = static_cast<uint32_t>(groupsOf(rowLength, tile));
    const uint32_t dx = std::min(tx, limits.maxComputeWorkGroupCount[0]);
    const uint32_t dy = std::min(ty, limits.maxComputeWorkGroupCount[1]);
    const uint32_t dz = std::min(g, limits.maxComputeWorkGroupCount[2]);
    // The first three flags mark axes whose group count was clamped, the last two mark a partial
    // last tile: 100 rows with a tile of 16 need 7 tiles, which cover 112, so that flag is set.
    const bool flags[5] = {dx < tx, dy < ty, dz < g, rows < uint64_t{tx} * tile,
                           rowLength < uint64_t{ty} * tile};
    // The text depends on the tile and the five flags, so all of them are in the key. Sizes are
    // push constants, so layers of different shapes can share a pipeline.
    std::string key = "Convolution (Adreno pointwise transpose)" + std::to_string(tile) + ",";
    for (const bool flag : flags) key += flag ? "1" : "0";
    h.transpose = sharedPipeline(
        module, key, "Convolution (Adreno pointwise transpose)",
        [&] { return gemmTransposeText(tile, flags); }, 2, 14 * sizeof(uint32_t));
    // The pipeline may be shared between handles, but the buffers are not, so the set belongs to
    // this one.
    h.stages[0] = makeDescriptorSetHandle<T>(context, h.transpose->descriptorSetLayout, 2);
    const VkDescriptorSet transposeSet = h.stages[0]->descriptorSet;
    {
        std::vector<VkDescriptorBufferInfo> infos(2);
        std::vector<VkWriteDescriptorSet> writes(2);
        setStorageBufferWrite(infos, writes, 0, transposeSet, h.intermediate, weightBytes, 0,
                              storage);
        setStorageBufferWrite(
            infos, writes, 1, transposeSet,
            weight->bufferForRead(commands, VK_ACCESS_SHADER_READ_BIT, stage, false), weightBytes,
            0, storage);
        const uint32_t push[14] = {tx, ty, g, rowLength, rows, rows, rowLength,
                                   0,  0,  0, 0,         0,    0,    0};
        // Scratch memory may have been read by earlier work, so those reads are ordered before the
        // transpose writes.
        recordBufferBarrier(context, commands, h.intermediate, stage, stage,
                            VK_ACCESS_MEMORY_READ_BIT, VK_ACCESS_MEMORY_WRITE_BIT, VK_WHOLE_SIZE,
                            0);
        recordDispatch(context, commands, h.transpose->pipeline, h.transpose->pipelineLayout,
                       transposeSet, writes, dx, sizeof(push), push, dy, dz);
    }
    // The product reads the transposed weights in the same command buffer, so the writes have to
    // be visible first.
    recordBufferBarrierAfterWrite(context, commands, h.intermediate, stage, stage,
                                  VK_ACCESS_SHADER_READ_BIT, VK_WHOLE_SIZE, 0);

    // The product.
    std::vector<VkDescriptorBufferInfo> infos(bindings);
    std::vector<VkWriteDescriptorSet> writes(bindings);
    const VkDescriptorSet set = gemm->descriptorSet;
    setStorageBufferWrite(infos, writes, 1, set, h.intermediate, weightBytes, 0, storage);
    setStorageBufferWrite(infos, writes, 2, set,
                          input->bufferForRead(commands, VK_ACCESS_SHADER_READ_BIT, stage, false),
                          bytes(input), 0, storage);
    if (bias)
        setStorageBufferWrite(
            infos, writes, 3, set,
            bias->bufferForRead(commands, VK_ACCESS_SHADER_READ_BIT, stage, false), bytes(bias), 0,
            storage);
    wrapper.bindMemories(commands, infos, writes, set);
    setStorageBufferWrite(infos, writes, 0, set,
                          output->bufferForWrite(VK_ACCESS_SHADER_WRITE_BIT, stage), bytes(output),
                          0, storage);
    endDispatchHandle(context, *gemm, writes, gx, gy, gz);
    h.captureOutputState(output);
    // Marks the recording usable after every step has succeeded; an exception before this leaves
    // it to runConvolution to release.
    h.recording.complete(context);
}

template <typename T>
DnnHandleRef createPointwiseTransposeConvolution(VulkanModule<T>& module,
                                                 const ConvolutionOperands<T>& o, int32_t group) {
    // Stores just what recording needs later. The shapes are read from the memories at the first
    // run, not kept here.
    auto handle = std::make_shared<PointwiseTransposeHandle<T>>(&module.context());
    handle->group = positive(group);
    handle->args = o.args;
    return adoptConvolutionHandle(module, handle, o, ConvolutionPath::LargePointwise);
}

// ---- Pack4 depthwise

// A depthwise convolution on the Pack4 layout (two mobile families): the weights
// repacked by four channels into the handle's own buffer once, at creation, and one
// vec4 dispatch that every run submits.
template <typename T>
class Pack4DepthwiseHandle : public Handle<T> {
public:
    explicit Pack4DepthwiseHandle(VulkanContext* context_) : context(context_) {}
    ~Pack4DepthwiseHandle() override {
        // The stages first: their descriptors name the packed buffer.
        repack.reset();
        convolution.reset();
        // The packed buffer and its memory are owned by this handle, unlike the scratch of the
        // other paths, and a submitted run may still be reading them, so both go to the deferred
        // lists.
        std::lock_guard<std::mutex> lock(*context->mutex);
        if (packedWeights != VK_NULL_HANDLE) context->deferredBuffers.push_back(packedWeights);
        if (packedMemory != VK_NULL_HANDLE) context->deferredMemories.push_back(packedMemory);
    }
    Pack4DepthwiseHandle(const Pack4DepthwiseHandle&) = delete;
    Pack4DepthwiseHandle& operator=(const Pack4DepthwiseHandle&) = delete;

    VulkanContext* context;
    std::shared_ptr<VulkanHandle<T>> repack, convolution;
    VkBuffer packedWeights = VK_NULL_HANDLE;
    VkDeviceMemory packedMemory = VK_NULL_HANDLE;
};

template <typename T>
DnnHandleRef buildPack4DepthwiseConvolution(VulkanModule<T>& module,
                                            const ConvolutionOperands<T>& o,
                                            const int32_t* padsBegin, const int32_t* strides,
                                            const int32_t* dilations) {
    VulkanContext& context = module.context();
    const VkPhysicalDeviceLimits& limits = context.properties.properties.limits;
    const DimXYZW out = o.output->getShape(), in = o.input->getShape(), w = o.weight->getShape();
    // Channels are rounded up to whole vec4 groups: 30 channels give c4 = 8, and a 3x3 kernel then
    // takes 9 * 32 = 288 packed values for 270 weights.
    const uint32_t channels = positive(out.z), c4 = (channels + 3) / 4;
    const uint32_t taps = positive(w.x) * positive(w.y) * positive(w.z);
    const uint32_t packed = taps * c4 * 4;
    constexpr uint32_t read = VK_ACCESS_SHADER_READ_BIT;
    constexpr uint32_t stage = VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT;
    constexpr auto storage = VK_DESCRIPTOR_TYPE_STORAGE_BUFFER;
    const auto grid = [&limits](uint32_t n) {
        return dispatchSizeFor(n, limits.maxComputeWorkGroupSize[0],
                               limits.maxComputeWorkGroupCount[0], false);
    };
    auto handle = std::make_shared<Pack4DepthwiseHandle<T>>(&context);
    // The handle exists before this allocation and receives the results directly, so its
    // destructor cleans up if a later step throws.
    createBoundBuffer(context, &handle->packedWeights, &handle->packedMemory,
                      VkDeviceSize{packed} * sizeof(T), VK_BUFFER_USAGE_STORAGE_BUFFER_BIT,
                      DEVICE_MEMORY_PROPERTIES);

    // The repack, submitted once; the builder waits for it.
    {
        // One invocation per packed value, filler included.
        const DispatchSize size = grid(packed);
        std::string text = shaders::convolution_pack4_weight;
        replaceAll(text, "$N$", std::to_string(packed));
        replaceAll(text, "$WORK_GROUP_SIZE$", std::to_string(size.workGroupSize));
        replaceAll(text, "$GLOBAL_SIZE$", std::to_string(size.globalSize));
        replaceAll(text, "$DST_X$", std::to_string(w.x));
        replaceAll(text, "$DST_Y$", std::to_string(w.y));
        replaceAll(text, "$DST_Z$", std::to_string(w.z));
        replaceAll(text, "$SRC_Z$", std::to_string(w.z));
        replaceAll(text, "$SRC_W$", std::to_string(w.w));
        handle->repack =
            beginDispatchHandle<T>(context, getShaderModule<T>("Convolution", context, text), 2,
                                   nullptr, module.memoryMode);
        std::vector<VkDescriptorBufferInfo> infos(2);
        std::vector<VkWriteDescriptorSet> writes(2);
        const VkDescriptorSet set = handle->repack->descriptorSet;
        setStorageBufferWrite(infos, writes, 0, set, handle->packedWeights,
                              VkDeviceSize{packed} * sizeof(T), 0, storage);
        setStorageBufferWrite(
            infos, writes, 1, set,
            o.weight->bufferForRead(handle->repack->commandBuffer, read, stage, false),
            VkDeviceSize(o.weight->elementCount()) * sizeof(T), 0, storage);
        recordDispatch(context, *handle->repack, handle->repack->commandBuffer, writes,
                       size.groupCount);
        // The convolution reads the packed weights from another command buffer, so the writes are
        // made visible at the end of this one.
        recordBufferBarrierAfterWrite(context, handle->repack->commandBuffer, handle->packedWeights,
                                      stage, stage, read, VK_WHOLE_SIZE, 0);
        NODRA_VK_CHECK(context.resource->vkEndCommandBuffer(handle->repack->commandBuffer));
        // Runs submit the convolution alone and read this packed copy, so they use the weight
        // values that were present when the handle was created.
        context.queueThread->submit(handle->repack->commandBuffer, true, false);
    }

    // The convolution, vec4 throughout.
    const uint32_t n = positive(out.w) * positive(out.y) * positive(out.x) * c4;
    const DispatchSize size = grid(n);
    std::string text = shaders::convolution_pack4_depthwise;
    const auto put = [&text](const char* name, int64_t value) {
        replaceAll(text, name, std::to_string(value));
    };
    put("$N$", n);
    put("$WORK_GROUP_SIZE$", size.workGroupSize);
    put("$GLOBAL_SIZE$", size.globalSize);
    put("$DST_X$", out.x);
    put("$DST_Y$", out.y);
    put("$DST_Z$", c4);
    put("$DST_W$", out.w);
    put("$SRC_X$", in.x);
    put("$SRC_Y$", in.y);
    put("$FILTER_X$", w.x);
    put("$FILTER_Y$", w.y);
    // The true channel count goes in beside c4, because the last vec4 may be partly filler.
    put("$CHANNELS$", channels);
    put("$PADDING_LEFT$", padsBegin[1]);
    put("$PADDING_TOP$", padsBegin[0]);
    put("$STRIDE_W$", strides[1]);
    put("$STRIDE_H$", strides[0]);
    put("$DILATION_W$", dilations[1]);
    put("$DILATION_H$", dilations[0]);
    replaceAll(text, "$HAS_BIAS$", o.bias ? "1" : "0");
    ActivationShaderWrapper<T> wrapper(&context, o.args, o.bias ? 4 : 3);
    // The activation works on four channels at a time here and must know so before its code is
    // generated on the next line.
    wrapper.setVec4();
    spliceActivation(text, wrapper.withPositionDefine(), wrapper.getLayoutCode());
    const auto bindings = static_cast<uint32_t>(wrapper.firstBinding + wrapper.memoryCount);
    VkSpecializationInfo specialization{};
    // No leading barrier: the handle owns every buffer it writes.
    handle->convolution = beginDispatchHandle<T>(
        context, getShaderModule<T>("Convolution (Pack4 [depthwise + mobile SoC)", context, text),
        bindings, wrapper.specializationInfo(&specialization), false);
    const VkCommandBuffer commands = handle->convolution->commandBuffer;
    const VkDescriptorSet set = handle->convolution->descriptorSet;
    std::vector<VkDescriptorBufferInfo> infos(bindings);
    std::vector<VkWriteDescriptorSet> writes(bindings);
    // The Pack4 view has its own element count. The binding has to use that one, as a channel
    // count that is not a multiple of 4 takes more room in whole vec4 groups than in the plain
    // layout.
    setStorageBufferWrite(infos, writes, 1, set,
                          o.input->pack4BufferForRead(commands, read, stage, false),
                          VkDeviceSize(o.input->pack4ElementCount()) * sizeof(T), 0, storage);
    setStorageBufferWrite(infos, writes, 2, set, handle->packedWeights,
                          VkDeviceSize{packed} * sizeof(T), 0, storage);
    if (o.bias)
        setStorageBufferWrite(infos, writes, 3, set,
                              o.bias->bufferForRead(commands, read, stage, false),
                              VkDeviceSize(o.bias->elementCount()) * sizeof(T), 0, storage);
    wrapper.bindMemories(commands, infos, writes, set);
    setStorageBufferWrite(infos, writes, 0, set,
                          o.output->pack4BufferForWrite(VK_ACCESS_SHADER_WRITE_BIT, stage),
                          VkDeviceSize(o.output->pack4ElementCount()) * sizeof(T), 0, storage);
    endDispatchHandle(context, *handle->convolution, writes, size.groupCount);

    handle->captureOutputState(o.output);
    return adoptConvolutionHandle(module, handle, o, ConvolutionPath::Pack4Depthwise);
}

// The support query of every rank: the shapes describe one convolution where the
// records tell enough, and every operand fits one storage buffer.
template <typename T>
bool convolutionSupported(const VulkanModule<T>& module, uint32_t rank,
                          const DnnShapeDescriptor* output, const DnnShapeDescriptor* input,
                          const DnnShapeDescriptor* weight, const DnnShapeDescriptor* bias,
                          const int32_t* padsBegin, const int32_t* padsEnd, const int32_t* strides,
                          const int32_t* dilations, int32_t group, uint32_t batch, uint32_t cout,
                          uint32_t cin, const DnnActivationArgsRef& args) {
    // The activation comes first, since it needs no shapes. Null pointers, absent operands and a
    // group below 1 are answered with false before anything is dereferenced or divided.
    if (!fusableActivation(args)) return false;
    if (output == nullptr || input == nullptr || weight == nullptr || output->absent != 0 ||
        input->absent != 0 || weight->absent != 0 || padsBegin == nullptr || padsEnd == nullptr ||
        strides == nullptr || dilations == nullptr || group < 1)
        return false;
    // A bias can be left out in two ways, as a null pointer or as a descriptor marked absent; both
    // skip the bias count check.
    const bool hasBias = bias != nullptr && bias->absent == 0;
    const auto count = [](const DnnShapeDescriptor* d) {
        return static_cast<uint64_t>(std::max(d->dims.count, 0));
    };
    // A three-dimensional query before the input is settled cannot tell batch from
    // channels; the create slot checks the shapes then.
    if (rank != 3 || (batch != 0 && cin != 0)) {
        const ConvolutionGeometry g =
            geometryOf(rank, output->dims, input->dims, weight->dims, padsBegin, padsEnd, strides,
                       dilations, group, batch, cout, cin);
        const uint64_t biasCount = hasBias ? count(bias) : 0;
        if (!geometryAgrees(g, count(output), count(input), count(weight),
                            hasBias ? &biasCount : nullptr))
            return false;
    }
    // The casts lose nothing even when the geometry check was skipped: count starts from a 32-bit
    // signed value and raises negatives to 0.
    std::vector<uint32_t> counts;
    for (const DnnShapeDescriptor* d : {output, input, weight})
        counts.push_back(static_cast<uint32_t>(count(d)));
    if (hasBias) counts.push_back(static_cast<uint32_t>(count(bias)));
    return !module.exceedsStorageBufferRange(counts);
}

// The update context of a live convolution handle; null for any other handle.
template <typename T>
std::shared_ptr<ConvolutionHandleUpdatMemoryContext> convolutionContextOf(
    const DnnHandleRef& handle) {
    // A destroyed handle gives null as well, so callers cannot tell it from one of another
    // operator.
    const auto held = std::static_pointer_cast<Handle<T>>(handle.lock());
    return held
               ? std::dynamic_pointer_cast<ConvolutionHandleUpdatMemoryContext>(held->updateContext)
               : nullptr;
}

}  // namespace

template <typename T>
ConvolutionPath convolutionPathOf(const DnnHandleRef& handle) {
    // Asking for the path of something else is an error, while describeConvolutionHandle answers
    // the same case with an empty text.
    const auto recorded = convolutionContextOf<T>(handle);
    if (!recorded) throw NodraInternalLogicError("Vulkan. Not a convolution handle.");
    return recorded->path;
}

template <typename T>
std::string describeConvolutionHandle(const DnnHandleRef& handle) {
    const auto recorded = convolutionContextOf<T>(handle);
    return recorded ? convolutionPathName(recorded->path) : "";
}

template <typename T>
ConvolutionRecording convolutionRecordingOf(const VulkanModule<T>& module,
                                            const DnnHandleRef& handle) {
    // Reports on the two kinds that record at their first run; a handle recorded at creation has
    // no such state and raises the error below.
    const auto handleOf = std::static_pointer_cast<Handle<T>>(handle.lock());
    const ScratchRecording* held = nullptr;
    ConvolutionRecording recording;
    if (const auto winograd = std::dynamic_pointer_cast<WinogradHandle<T>>(handleOf)) {
        held = &winograd->recording;
        recording.commandBuffers = winograd->commandBuffers.size();
        recording.transposedWeights = winograd->transposedWeights;
    } else if (const auto pointwise =
                   std::dynamic_pointer_cast<PointwiseTransposeHandle<T>>(handleOf)) {
        held = &pointwise->recording;
        recording.commandBuffers = pointwise->commandBuffer() != VK_NULL_HANDLE ? 1 : 0;
    } else {
        throw NodraInternalLogicError("Vulkan. Not a handle recorded at its first run.");
    }
    // Asks the recording itself with the context, rather than trusting that it once completed, so
    // it turns false after the scratch memory has moved on and before the next run records again.
    recording.current = held->valid(module.context());
    recording.recordings = held->recordings;
    return recording;
}

template ConvolutionRecording convolutionRecordingOf<float>(const VulkanModule<float>&,
                                                            const DnnHandleRef&);
template ConvolutionRecording convolutionRecordingOf<unsigned short>(
    const VulkanModule<unsigned short>&, const DnnHandleRef&);
template ConvolutionPath convolutionPathOf<float>(const DnnHandleRef&);
template ConvolutionPath convolutionPathOf<unsigned short>(const DnnHandleRef&);
template std::string describeConvolutionHandle<float>(const DnnHandleRef&);
template std::string describeConvolutionHandle<unsigned short>(const DnnHandleRef&);

// ---- module slots

template <typename T>
bool VulkanModule<T>::isConvolution2dSupported(const DnnShapeDescriptor* output,
                                               const DnnShapeDescriptor* input,
                                               const DnnShapeDescriptor* weight,
                                               const DnnShapeDescriptor* bias,
                                               const int32_t* padsBegin, const int32_t* padsEnd,
                                               const int32_t* strides, const int32_t* dilations,
                                               int32_t group, DnnActivationArgsRef args) {
    // The three zeros are batch, output channels and input channels, which geometryOf takes from
    // the records for ranks 1 and 2.
    return convolutionSupported(*this, 2, output, input, weight, bias, padsBegin, padsEnd, strides,
                                dilations, group, 0, 0, 0, args);
}

template <typename T>
bool VulkanModule<T>::isConvolution1dSupported(const DnnShapeDescriptor* output,
                                               const DnnShapeDescriptor* input,
                                               const DnnShapeDescriptor* weight,
                                               const DnnShapeDescriptor* bias, int32_t padBegin,
                                               int32_t padEnd, int32_t stride, int32_t dilation,
                                               int32_t group, DnnActivationArgsRef args) {
    // The scalars are passed by address as arrays of one entry, which is all that is read for rank
    // 1.
    return convolutionSupported(*this, 1, output, input, weight, bias, &padBegin, &padEnd, &stride,
                                &dilation, group, 0, 0, 0, args);
}

template <typename T>
bool VulkanModule<T>::isConvolution3dSupported(
    const DnnShapeDescriptor* output, const DnnShapeDescriptor* input,
    const DnnShapeDescriptor* weight, const DnnShapeDescriptor* bias, int32_t inputDim0,
    int32_t inputDim1, int32_t outputChannels, const int32_t* padsBegin, const int32_t* padsEnd,
    const int32_t* strides, const int32_t* dilations, int32_t group, DnnActivationArgsRef args) {
    // Unknown input dimensions come through positive as 0, and a zero batch or channel count makes
    // convolutionSupported postpone the shape check. The output channel count has no such
    // allowance.
    if (outputChannels < 1) return false;
    return convolutionSupported(*this, 3, output, input, weight, bias, padsBegin, padsEnd, strides,
                                dilations, group, positive(inputDim0),
                                static_cast<uint32_t>(outputChannels), positive(inputDim1), args);
}

template <typename T>
DnnHandleRef VulkanModule<T>::createConvolution2dHandle(
    DnnMemoryRef output, DnnMemoryRef input, DnnMemoryRef weight, DnnMemoryRef bias,
    const int32_t* padsBegin, const int32_t* padsEnd, const int32_t* strides,
    const int32_t* dilations, int32_t group, DnnActivationArgsRef args) {
    // Creation order: lock the operands, check the geometry, then choose. The path builders rely
    // on that check, so nothing may be built ahead of it.
    const auto o = convolutionOperands<T>(output, input, weight, bias, args);
    const ConvolutionGeometry g =
        checkedGeometry(o, 2, padsBegin, padsEnd, strides, dilations, group, 0, 0, 0);
    Convolution2dQuery query;
    query.output = o.output->getShape();
    query.input = o.input->getShape();
    query.weight = o.weight->getShape();
    query.padsBegin = padsBegin;
    query.padsEnd = padsEnd;
    query.strides = strides;
    query.dilations = dilations;
    query.group = group;
    const auto held = o.args.lock();
    query.activationType = held ? held->getActivationType() : 0;
    // Reads the input's layout at this moment; a later change of layout does not alter the path of
    // the handle.
    query.inputInPack4 = o.input->pack4.valid;
    const ConvolutionDevice device = convolutionDeviceOf(context_, sizeof(T) == 2);
    // A forced path is dropped without an error when the shape does not allow it, and normal
    // selection takes over.
    const int32_t forced = convolutionPathOverride.load();
    const bool isForced =
        forced >= 0 && convolutionPathApplies(query, static_cast<ConvolutionPath>(forced));
    // Selection can run twice. The first pass may name the GEMM product, which is still free to
    // refuse, for example because of a bias, by returning an empty handle. The second pass, with
    // builtOnly set, then names a path that the switch below can build.
    if (!isForced &&
        selectConvolution2dPath(query, device, false) == ConvolutionPath::GemmFactory) {
        const DnnHandleRef wrapped = buildWrappedGemmConvolution(*this, o, group);
        if (!wrapped.expired()) return wrapped;
    }
    const ConvolutionPath path = isForced ? static_cast<ConvolutionPath>(forced)
                                          : selectConvolution2dPath(query, device, true);
    switch (path) {
        case ConvolutionPath::Winograd:
            return createWinogradConvolution(*this, o, padsBegin, group);
        case ConvolutionPath::LargePointwise:
            return createPointwiseTransposeConvolution(*this, o, group);
        case ConvolutionPath::PointwiseGemm:
            return buildPointwiseGemmConvolution(*this, o, g);
        case ConvolutionPath::Pack4Depthwise:
            return buildPack4DepthwiseConvolution(*this, o, padsBegin, strides, dilations);
        case ConvolutionPath::DirectDepthwise:
            return buildDirectConvolution(*this, o, g, path);
        default:
            return buildIm2colSingleConvolution(*this, o, g, ConvolutionPath::Im2colSingle);
    }
}

template <typename T>
DnnHandleRef VulkanModule<T>::createConvolution1dHandle(DnnMemoryRef output, DnnMemoryRef input,
                                                        DnnMemoryRef weight, DnnMemoryRef bias,
                                                        int32_t padBegin, int32_t padEnd,
                                                        int32_t stride, int32_t dilation,
                                                        int32_t group, DnnActivationArgsRef args) {
    const auto o = convolutionOperands<T>(output, input, weight, bias, args);
    const ConvolutionGeometry g =
        checkedGeometry(o, 1, &padBegin, &padEnd, &stride, &dilation, group, 0, 0, 0);
    // In one dimension there is no selection: depthwise and pointwise shapes use im2col too.
    return buildIm2colSingleConvolution(*this, o, g, ConvolutionPath::Im2colSingle);
}

template <typename T>
DnnHandleRef VulkanModule<T>::createConvolution3dHandle(
    DnnMemoryRef output, DnnMemoryRef input, DnnMemoryRef weight, DnnMemoryRef bias,
    int32_t inputDim0, int32_t inputDim1, int32_t outputChannels, const int32_t* padsBegin,
    const int32_t* padsEnd, const int32_t* strides, const int32_t* dilations, int32_t group,
    DnnActivationArgsRef args) {
    // Unlike in the support query, batch and channels must be known here, since the record alone
    // cannot supply them.
    if (outputChannels < 1 || inputDim0 < 1 || inputDim1 < 1)
        throw NodraDnnError("Vulkan. Convolution shapes do not agree.");
    const auto o = convolutionOperands<T>(output, input, weight, bias, args);
    const ConvolutionGeometry g = checkedGeometry(
        o, 3, padsBegin, padsEnd, strides, dilations, group, static_cast<uint32_t>(inputDim0),
        static_cast<uint32_t>(outputChannels), static_cast<uint32_t>(inputDim1));
    bool pointwise3 = g.kernelVolume() == 1;
    for (int a = 0; a < 3; ++a) pointwise3 = pointwise3 && g.padBegin[a] == 0 && g.padEnd[a] == 0;
    const bool depthwise3 = g.filterChannel == 1 && g.cin == g.group && g.cout == g.group;
    // Depthwise shapes with a real kernel or padding use the direct loop; a 1x1x1 depthwise
    // convolution without padding stays on im2col, as everything else in three dimensions does.
    if (depthwise3 && !pointwise3)
        return buildDirectConvolution(*this, o, g, ConvolutionPath::DirectDepthwise);
    return buildIm2colSingleConvolution(*this, o, g, ConvolutionPath::Im2colSingle);
}

template <typename T>
void VulkanModule<T>::runConvolution(DnnHandleRef handle) {
    // Each special kind needs its own treatment and is recognised by its dynamic type. A destroyed
    // handle matches none of them, as does an im2col, direct or pointwise GEMM handle, and goes to
    // runHandle.
    const auto held = std::static_pointer_cast<Handle<T>>(handle.lock());
    if (const auto wrapped = std::dynamic_pointer_cast<WrappedGemmHandle<T>>(held)) {
        runGemm(std::static_pointer_cast<DnnHandleInterface>(wrapped->inner));
        return;
    }
    if (const auto winograd = std::dynamic_pointer_cast<WinogradHandle<T>>(held)) {
        // Recording happens here when needed. If it fails, the partial recording is released
        // before the error goes on, so the next run starts from an empty handle.
        try {
            recordWinograd(*this, *winograd);
        } catch (...) {
            winograd->releaseRecording();
            throw;
        }
        // The recorded commands leave the output in the layout captured at recording. When the
        // recording is replayed, the memory's own state has to be set to match, or later readers
        // would use a stale layout.
        if (const auto output = lockVulkanMemory(winograd->memories[0]))
            winograd->restoreOutputState(output);
        // Submitted in recording order, without waiting between them; profile mode waits once at
        // the end, so the time covers the whole convolution.
        for (VkCommandBuffer commands : winograd->commandBuffers)
            context_.queueThread->submit(commands, false, false);
        if (profileMode) context_.queueThread->waitIdle();
        return;
    }
    if (const auto pointwise = std::dynamic_pointer_cast<PointwiseTransposeHandle<T>>(held)) {
        try {
            recordPointwiseTranspose(*this, *pointwise);
        } catch (...) {
            pointwise->releaseRecording();
            throw;
        }
        if (const auto output = lockVulkanMemory(pointwise->memories[0]))
            pointwise->restoreOutputState(output);
        context_.queueThread->submit(pointwise->commandBuffer(), profileMode, false);
        return;
    }
    // Just the convolution stage is submitted; the repack ran at creation.
    if (const auto pack4 = std::dynamic_pointer_cast<Pack4DepthwiseHandle<T>>(held)) {
        if (const auto output = lockVulkanMemory(pack4->memories[0]))
            pack4->restoreOutputState(output);
        context_.queueThread->submit(pack4->convolution->commandBuffer, profileMode, false);
        return;
    }
    runHandle(std::move(handle));
}

template <typename T>
bool VulkanModule<T>::updateConvolutionHandle(DnnHandleRef handle, DnnMemoryRef output,
                                              DnnMemoryRef input, DnnMemoryRef weight,
                                              DnnMemoryRef bias, DnnActivationArgsRef args) {
    const auto held = std::static_pointer_cast<Handle<T>>(handle.lock());
    if (!held) return false;
    const auto recorded =
        std::dynamic_pointer_cast<ConvolutionHandleUpdatMemoryContext>(held->updateContext);
    if (!recorded) return false;
    const std::weak_ptr<ActivationArgs> activation =
        std::static_pointer_cast<ActivationArgs>(args.lock());
    const auto live = activation.lock();
    // The activation kind is part of the compiled shader, so a handle cannot be moved to another
    // one. Having no activation compares as type 0 on both sides.
    if ((live ? live->getActivationType() : 0) != recorded->activationType) return false;
    std::vector<DnnMemoryRef> memories = {std::move(output), std::move(input), std::move(weight),
                                          std::move(bias)};
    for (DnnMemoryRef& parameter : getActivationMemories(activation))
        memories.push_back(std::move(parameter));
    // The handle decides whether the new memories suit it: a wrapped product accepts just the
    // objects it was recorded for, as its override shows. A false answer from this function means
    // the handle was not updated.
    return held->rebindIfCompatible(memories);
}

#define NODRA_VULKAN_CONVOLUTION_MEMBERS(T)                                                        \
    template bool VulkanModule<T>::isConvolution2dSupported(                                       \
        const DnnShapeDescriptor*, const DnnShapeDescriptor*, const DnnShapeDescriptor*,           \
        const DnnShapeDescriptor*, const int32_t*, const int32_t*, const int32_t*, const int32_t*, \
        int32_t, DnnActivationArgsRef);                                                            \
    template bool VulkanModule<T>::isConvolution1dSupported(                                       \
        const DnnShapeDescriptor*, const DnnShapeDescriptor*, const DnnShapeDescriptor*,           \
        const DnnShapeDescriptor*, int32_t, int32_t, int32_t, int32_t, int32_t,                    \
        DnnActivationArgsRef);                                                                     \
    template bool VulkanModule<T>::isConvolution3dSupported(                                       \
        const DnnShapeDescriptor*, const DnnShapeDescriptor*, const DnnShapeDescriptor*,           \
        const DnnShapeDescriptor*, int32_t, int32_t, int32_t, const int32_t*, const int32_t*,      \
        const int32_t*, const int32_t*, int32_t, DnnActivationArgsRef);                            \
    template DnnHandleRef VulkanModule<T>::createConvolution2dHandle(                              \
        DnnMemoryRef, DnnMemoryRef, DnnMemoryRef, DnnMemoryRef, const int32_t*, const int32_t*,    \
        const int32_t*, const int32_t*, int32_t, DnnActivationArgsRef);                            \
    template DnnHandleRef VulkanModule<T>::createConvolution1dHandle(                              \
        DnnMemoryRef, DnnMemoryRef, DnnMemoryRef, DnnMemoryRef, int32_t, int32_t, int32_t,         \
        int32_t, int32_t, DnnActivationArgsRef);                                                   \
    template DnnHandleRef VulkanModule<T>::createConvolution3dHandle(                              \
        DnnMemoryRef, DnnMemoryRef, DnnMemoryRef, DnnMemoryRef, int32_t, int32_t, int32_t,         \
        const int32_t*, const int32_t*, const int32_t*, const int32_t*, int32_t,                   \
        DnnActivationArgsRef);                                                                     \
    template void VulkanModule<T>::runConvolution(DnnHandleRef);                                   \
    template bool VulkanModule<T>::updateConvolutionHandle(DnnHandleRef, DnnMemoryRef,             \
                                                           DnnMemoryRef, DnnMemoryRef,             \
                                                           DnnMemoryRef, DnnActivationArgsRef);

// The two element types in use: float, and unsigned short as the storage of 16-bit floats, which
// the code above recognises by sizeof(T) == 2.
NODRA_VULKAN_CONVOLUTION_MEMBERS(float)
NODRA_VULKAN_CONVOLUTION_MEMBERS(unsigned short)
#undef NODRA_VULKAN_CONVOLUTION_MEMBERS

}  // namespace nodra::dnn::vulkan
