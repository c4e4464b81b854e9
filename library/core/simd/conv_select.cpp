#include "core/simd/conv_select.h"

#include <string>
#include <utility>

#include "core/simd/conv_block_winograd.h"
#include "core/simd/conv_depthwise.h"
#include "core/simd/conv_fftconv1d.h"
#include "core/simd/conv_frame_winograd.h"
#include "core/simd/conv_grouped_direct.h"
#include "core/simd/conv_im2col.h"
#include "core/simd/conv_indirect.h"
#include "core/simd/conv_large_kernel.h"
#include "core/simd/conv_pointwise.h"
#include "core/simd/conv_single.h"
#include "core/simd/conv_winograd.h"
#include "core/simd/kernel_forms.h"
#include "util/exceptions.h"

namespace nodra::core::simd {

namespace {

// ---- the families' adapters -----------------------------------------------------

bool im2ColSupported(const ConvolutionRequest& r) {
    return isIm2ColSupported(r.context, r.datatype, r.group);
}

std::shared_ptr<Convolution> createIm2Col2D(const ConvolutionRequest& r) {
    return Im2Col2D::create(r.context, r.datatype, r.kernel[0], r.kernel[1], r.strides[0],
                            r.strides[1], r.padsBegin[0], r.padsBegin[1], r.dilations[0],
                            r.dilations[1], r.group, r.M, r.Cg);
}

std::shared_ptr<Convolution> createIm2ColND(const ConvolutionRequest& r) {
    return Im2ColND::create(r.context, r.datatype, r.nSpatial, r.kernel.data(), r.strides.data(),
                            r.padsBegin.data(), r.dilations.data(), r.group, r.M, r.Cg);
}

bool depthwiseSupported(const ConvolutionRequest& r) {
    return Depthwise::isSupported(r.context, r.datatype, r.group, r.M, r.Cg);
}

std::shared_ptr<Convolution> createDepthwise(const ConvolutionRequest& r) {
    return Depthwise::create(r.context, r.datatype, r.kernel[0], r.kernel[1], r.strides[0],
                             r.strides[1], r.padsBegin[0], r.padsBegin[1], r.dilations[0],
                             r.dilations[1], r.group, r.M, r.Cg);
}

// GroupedDirect takes the 3x3 layers of several narrow groups at strides 1 and 2,
// where Im2Col2D's products of few channels a group use a small share of the core
// (conv_bench regnet_g8_*; figures in bench/notes/models.md).
// Group widths from 4 to 64 channels, the range where it beats Im2Col2D
// (regnet_g4_3x3s1_14x14x208, regnet_g64_3x3s1_14x14x256).
constexpr int32_t kGroupedDirectMinWidth = 4;
constexpr int32_t kGroupedDirectMaxWidth = 64;

// It also takes the stride-2 stems of one group from 3 input channels to at most 16
// outputs, too few for Im2Col2D's products to use the core (conv_bench
// mobilenetv3_stem_3x3s2_224x224x3); wider stems and one-channel inputs stay on
// Im2Col2D (mobilenetv2_stem_*, wakeword_3x3s2_49x10x1_to_64; bench/notes/models.md).
constexpr int32_t kGroupedDirectStemInputs = 3;
constexpr int32_t kGroupedDirectStemMaxOutputs = 16;

bool groupedDirectSupported(const ConvolutionRequest& r) {
    const int32_t mg = r.M / r.group;
    const bool stem = r.group == 1 && r.Cg == kGroupedDirectStemInputs &&
                      r.M <= kGroupedDirectStemMaxOutputs && r.strides[0] == 2 && r.strides[1] == 2;
    if ((r.group < 2 && !stem) || mg < kGroupedDirectMinWidth || mg > kGroupedDirectMaxWidth ||
        (!stem && r.Cg < kGroupedDirectMinWidth) || r.Cg > kGroupedDirectMaxWidth) {
        return false;
    }
    if (r.kernel[0] != 3 || r.kernel[1] != 3 || r.strides[0] > 2 || r.strides[1] > 2) {
        return false;
    }
    return GroupedDirect::isSupported(r.context, r.datatype, r.kernel[0], r.kernel[1],
                                      r.dilations[0], r.dilations[1]);
}

std::shared_ptr<Convolution> createGroupedDirect(const ConvolutionRequest& r) {
    return GroupedDirect::create(r.context, r.datatype, r.kernel[0], r.kernel[1], r.strides[0],
                                 r.strides[1], r.padsBegin[0], r.padsBegin[1], r.group, r.M, r.Cg);
}

bool pointwiseSupported(const ConvolutionRequest& r) {
    return PointwiseND::isSupported(r.context, r.datatype, r.nSpatial, r.kernel.data(),
                                    r.strides.data(), r.padsBegin.data(), r.padsEnd.data(),
                                    r.dilations.data(), r.group, r.M, r.Cg);
}

std::shared_ptr<Convolution> createPointwise(const ConvolutionRequest& r) {
    return PointwiseND::create(r.context, r.datatype, r.nSpatial, r.M, r.Cg);
}

bool singleSupported(const ConvolutionRequest& r) {
    return SingleND::isSupported(r.context, r.datatype, r.nSpatial, r.kernel.data(),
                                 r.strides.data(), r.padsBegin.data(), r.padsEnd.data(),
                                 r.dilations.data(), r.group, r.M, r.input);
}

std::shared_ptr<Convolution> createSingle(const ConvolutionRequest& r) {
    return SingleND::create(r.context, r.datatype, r.M, r.Cg);
}

// Winograd takes the 3x3 stride-1 convolutions of one group. Depthwise ones go on
// to Depthwise: without a sum over input channels the transforms cost more than
// the nine products they replace, and its band form runs these layers several
// times faster than the Winograd depthwise form (bench/conv_bench,
// mobilenet_dw3x3s1_*).
constexpr uint64_t kWinogradMinPlane = 64;

bool winogradSupported(const ConvolutionRequest& r) {
    if (r.group != 1) return false;
    // Planes below 8 x 8 go on to Im2Col2D: 7 x 7 takes 16 tiles of 2 x 2 for 49
    // outputs, and the transformed weights, 16/9 the size of the direct ones, are
    // read from memory for that little work (ResNet-50's last stage: about 5 ms per
    // layer against 4 for im2col's narrow-plane form).
    if (r.input.rank() == 4 &&
        static_cast<uint64_t>(r.input.dims()[2]) * r.input.dims()[3] < kWinogradMinPlane) {
        return false;
    }
    return Winograd::isSupported(r.context, r.datatype, r.kernel[0], r.kernel[1], r.strides[0],
                                 r.strides[1], r.group, r.M, r.Cg);
}

std::shared_ptr<Convolution> createWinograd(const ConvolutionRequest& r) {
    return Winograd::create(r.context, r.datatype, r.padsBegin[0], r.padsBegin[1], r.group, r.M,
                            r.Cg);
}

// LargeKernel computes whole 4 x 8 tiles (on AVX-512, narrow rows in whole blocks
// of 32 channels): layers that store less than this share of the computed values
// stay on Im2Col2D, where LargeKernel measured slower (conv_bench
// large_5x5_14x14x256_to_256 on the tiles).
constexpr double kLargeKernelMinTileUse = 0.8;
// From 3 input channels LargeKernel measured faster on 1 and 8 threads
// (large_7x7_224x224x3_to_32, large_5x5_224x224x3_to_32); 1 and 2 were not measured.
constexpr int32_t kLargeKernelMinInputs = 3;

bool largeKernelSupported(const ConvolutionRequest& r) {
    if (r.Cg < kLargeKernelMinInputs) return false;
    if (r.input.rank() == 4 && !r.input.isUnsettled()) {
        const int64_t outH = static_cast<int64_t>(r.input.dims()[2]) + r.padsBegin[0] +
                             r.padsEnd[0] - r.kernel[0] + 1;
        const int64_t outW = static_cast<int64_t>(r.input.dims()[3]) + r.padsBegin[1] +
                             r.padsEnd[1] - r.kernel[1] + 1;
        if (LargeKernel::storedShare(outH, outW, r.M) < kLargeKernelMinTileUse) return false;
    }
    return LargeKernel::isSupported(r.context, r.datatype, r.kernel[0], r.kernel[1], r.strides[0],
                                    r.strides[1], r.group);
}

std::shared_ptr<Convolution> createLargeKernel(const ConvolutionRequest& r) {
    return LargeKernel::create(r.context, r.datatype, r.kernel[0], r.kernel[1], r.padsBegin[0],
                               r.padsBegin[1], r.M, r.Cg);
}

// FrameWinograd takes the kd x 3 x 3 layers on planes of kWinogradMinPlane values or
// more (as Winograd) whose frame taps x input channels reach this count: from 3 x 3
// it beats IndirectConvolutionND (video_3x3x3_16x112x112x3_to_32).
constexpr int64_t kFrameWinogradMinChannels = 9;

bool frameWinogradSupported(const ConvolutionRequest& r) {
    if (static_cast<int64_t>(r.kernel[0]) * r.Cg < kFrameWinogradMinChannels) return false;
    if (r.input.rank() == 5 && !r.input.isUnsettled() &&
        static_cast<uint64_t>(r.input.dims()[3]) * r.input.dims()[4] < kWinogradMinPlane) {
        return false;
    }
    return FrameWinograd::isSupported(r.context, r.datatype, r.nSpatial, r.kernel.data(),
                                      r.strides.data(), r.dilations.data(), r.group, r.Cg);
}

std::shared_ptr<Convolution> createFrameWinograd(const ConvolutionRequest& r) {
    return FrameWinograd::create(r.context, r.datatype, r.kernel.data(), r.strides.data(),
                                 r.padsBegin.data(), r.M, r.Cg);
}

// BlockWinograd takes the kernels above 3x3 where it beats LargeKernel (figures in
// bench/notes/conv_winograd.md); its stacked weights cost memory.
// At most 2 x 2 blocks (5x5): 3 x 3 blocks (7x7) compute 81 taps for 49 over nine
// copies of the input and gain nothing (large_7x7_112x112x32_to_32).
constexpr int32_t kBlockWinogradMaxBlocks = 2;
// From 32 input channels: with few, the shifted copies outweigh the products
// (large_5x5_56x56x32_to_64 against large_5x5_224x224x3_to_32).
constexpr int32_t kBlockWinogradMinInputs = 32;
// Outputs of 28 a side and more: a smaller map fills the 4x4 tiles poorly
// (large_5x5_28x28x64_to_128 against large_5x5_14x14x256_to_256).
constexpr int64_t kBlockWinogradMinSide = 28;

bool blockWinogradSupported(const ConvolutionRequest& r) {
    if (BlockWinograd::blocksOf(r.kernel[0]) > kBlockWinogradMaxBlocks ||
        BlockWinograd::blocksOf(r.kernel[1]) > kBlockWinogradMaxBlocks ||
        r.Cg < kBlockWinogradMinInputs) {
        return false;
    }
    if (r.input.rank() == 4 && !r.input.isUnsettled()) {
        const int64_t outH = static_cast<int64_t>(r.input.dims()[2]) + r.padsBegin[0] +
                             r.padsEnd[0] - r.kernel[0] + 1;
        const int64_t outW = static_cast<int64_t>(r.input.dims()[3]) + r.padsBegin[1] +
                             r.padsEnd[1] - r.kernel[1] + 1;
        if (outH < kBlockWinogradMinSide || outW < kBlockWinogradMinSide) return false;
    }
    return BlockWinograd::isSupported(r.context, r.datatype, r.kernel[0], r.kernel[1], r.strides[0],
                                      r.strides[1], r.group, r.Cg);
}

std::shared_ptr<Convolution> createBlockWinograd(const ConvolutionRequest& r) {
    return BlockWinograd::create(r.context, r.datatype, r.kernel[0], r.kernel[1], r.padsBegin[0],
                                 r.padsBegin[1], r.M, r.Cg);
}

bool indirectSupported(const ConvolutionRequest& r) {
    return IndirectConvolutionND::isSupported(
        r.context, r.datatype, r.nSpatial, r.kernel.data(), r.strides.data(), r.padsBegin.data(),
        r.padsEnd.data(), r.dilations.data(), r.group, r.M, r.Cg, r.input);
}

std::shared_ptr<Convolution> createIndirect(const ConvolutionRequest& r) {
    return IndirectConvolutionND::create(r.context, r.datatype, r.nSpatial, r.kernel.data(),
                                         r.strides.data(), r.padsBegin.data(), r.dilations.data(),
                                         r.group, r.M, r.Cg);
}

// FftConv1D takes its geometries where its segments cover every output and its
// kernel spectra stay within their cap; the rest go on to Im2ColND.
bool fftConv1DSupported(const ConvolutionRequest& r) {
    if (!FftConv1D::isSupported(r.context, r.datatype, r.nSpatial, r.kernel.data(),
                                r.strides.data(), r.dilations.data(), r.group)) {
        return false;
    }
    const int64_t lIn = !r.input.isUnsettled() && r.input.rank() == 3 ? r.input.dims()[2] : -1;
    return FftConv1D::suits(r.kernel[0], r.padsBegin[0], r.padsEnd[0], lIn, r.Cg, r.M);
}

std::shared_ptr<Convolution> createFftConv1D(const ConvolutionRequest& r) {
    return FftConv1D::create(r.context, r.datatype, r.kernel[0], r.padsBegin[0], r.M, r.Cg);
}

// The refusals of a positional activation the families announce: SingleND,
// FftConv1D, IndirectConvolutionND and GroupedDirect always, PointwiseND above two axes.
bool alwaysRefuses(const ConvolutionRequest&) { return true; }
bool refusesAboveTwoAxes(const ConvolutionRequest& r) { return r.nSpatial > 2; }

ConvolutionRequest makeRequest(KernelContext context, int32_t datatype, int32_t nSpatial,
                               const int32_t* kernel, const int32_t* strides,
                               const int32_t* padsBegin, const int32_t* padsEnd,
                               const int32_t* dilations, int32_t group, int32_t M, int32_t Cg,
                               const Shape& input, bool positionalActivation) {
    checkConvolutionRequest(nSpatial, kernel, strides, padsBegin, padsEnd, dilations, group, M,
                            Cg, input);
    if (padsBegin == nullptr || padsEnd == nullptr) {
        throw util::exceptions::NodraInvalidLayer("Invalid pad start dim.");
    }
    ConvolutionRequest request;
    request.context = std::move(context);
    request.datatype = datatype;
    request.nSpatial = nSpatial;
    request.kernel.assign(kernel, kernel + nSpatial);
    request.strides.assign(strides, strides + nSpatial);
    request.padsBegin.assign(padsBegin, padsBegin + nSpatial);
    request.padsEnd.assign(padsEnd, padsEnd + nSpatial);
    request.dilations.assign(dilations, dilations + nSpatial);
    request.group = group;
    request.M = M;
    request.Cg = Cg;
    request.input = input;
    request.positionalActivation = positionalActivation;
    return request;
}

ConvolutionRequest make2DRequest(KernelContext context, int32_t datatype, int32_t kH, int32_t kW,
                                 int32_t sH, int32_t sW, const int32_t* padsH,
                                 const int32_t* padsW, int32_t dilH, int32_t dilW, int32_t group,
                                 int32_t M, int32_t Cg, const Shape& input,
                                 bool positionalActivation) {
    if (padsH == nullptr || padsW == nullptr) {
        throw util::exceptions::NodraInvalidLayer("Invalid pad start dim.");
    }
    const int32_t kernel[2] = {kH, kW};
    const int32_t strides[2] = {sH, sW};
    const int32_t begin[2] = {padsH[0], padsW[0]};
    const int32_t end[2] = {padsH[1], padsW[1]};
    const int32_t dilations[2] = {dilH, dilW};
    return makeRequest(std::move(context), datatype, 2, kernel, strides, begin, end, dilations,
                       group, M, Cg, input, positionalActivation);
}

bool undilated(const ConvolutionRequest& r) {
    for (int32_t d : r.dilations) {
        if (d != 1) return false;
    }
    return true;
}

}  // namespace

// ---- the lists ------------------------------------------------------------------
// {name, undilated only, test, creator, refuses a positional activation}

const std::vector<ConvolutionEntry>& convolution2DEntries() {
    static const std::vector<ConvolutionEntry> entries = {
        {"Winograd", true, winogradSupported, createWinograd, nullptr},
        {"SingleND", true, singleSupported, createSingle, alwaysRefuses},
        {"PointwiseND", true, pointwiseSupported, createPointwise, refusesAboveTwoAxes},
        {"BlockWinograd", true, blockWinogradSupported, createBlockWinograd, nullptr},
        {"LargeKernel", true, largeKernelSupported, createLargeKernel, nullptr},
        {"Depthwise", false, depthwiseSupported, createDepthwise, nullptr},
        {"GroupedDirect", true, groupedDirectSupported, createGroupedDirect, alwaysRefuses},
        {"Im2Col2D", false, im2ColSupported, createIm2Col2D, nullptr},
    };
    return entries;
}

const std::vector<ConvolutionEntry>& convolutionNDEntries() {
    static const std::vector<ConvolutionEntry> entries = {
        {"SingleND", false, singleSupported, createSingle, alwaysRefuses},
        {"PointwiseND", false, pointwiseSupported, createPointwise, refusesAboveTwoAxes},
        {"FftConv1D", false, fftConv1DSupported, createFftConv1D, alwaysRefuses},
        {"FrameWinograd", true, frameWinogradSupported, createFrameWinograd, alwaysRefuses},
        {"IndirectConvolutionND", false, indirectSupported, createIndirect, alwaysRefuses},
        {"Im2ColND", false, im2ColSupported, createIm2ColND, nullptr},
    };
    return entries;
}

const ConvolutionEntry& selectConvolutionEntry(const std::vector<ConvolutionEntry>& entries,
                                               const ConvolutionRequest& request) {
    if (entries.empty() || entries.back().isSupported == nullptr ||
        entries.back().create == nullptr) {
        throw util::exceptions::NodraInternalLogicError(
            "Convolution: a selection list must close with a built family.");
    }
    const bool plain = undilated(request);
    auto takes = [&](const ConvolutionEntry& entry) {
        if (entry.isSupported == nullptr || entry.create == nullptr) return false;
        if (entry.undilatedOnly && !plain) return false;
        if (request.positionalActivation && entry.refusesPositional != nullptr &&
            entry.refusesPositional(request)) {
            return false;
        }
        return entry.isSupported(request);
    };
    const std::string forced = forcedKernelForm(kConvolutionFamilies);
    for (size_t i = 0; !forced.empty() && i < entries.size(); ++i) {
        if (forced == entries[i].name && takes(entries[i])) return entries[i];
    }
    for (size_t i = 0; i + 1 < entries.size(); ++i) {
        if (takes(entries[i])) return entries[i];
    }
    return entries.back();
}

bool isConvolution2DSupported(KernelContext context, int32_t datatype, int32_t kH, int32_t kW,
                              int32_t sH, int32_t sW, const int32_t* padsH, const int32_t* padsW,
                              int32_t dilH, int32_t dilW, int32_t group, int32_t M, int32_t Cg,
                              const Shape& input, bool positionalActivation) {
    const ConvolutionRequest request =
        make2DRequest(std::move(context), datatype, kH, kW, sH, sW, padsH, padsW, dilH, dilW,
                      group, M, Cg, input, positionalActivation);
    return selectConvolutionEntry(convolution2DEntries(), request).isSupported(request);
}

std::shared_ptr<Convolution> createConvolution2D(KernelContext context, int32_t datatype,
                                                 int32_t kH, int32_t kW, int32_t sH, int32_t sW,
                                                 const int32_t* padsH, const int32_t* padsW,
                                                 int32_t dilH, int32_t dilW, int32_t group,
                                                 int32_t M, int32_t Cg, const Shape& input,
                                                 bool positionalActivation) {
    const ConvolutionRequest request =
        make2DRequest(std::move(context), datatype, kH, kW, sH, sW, padsH, padsW, dilH, dilW,
                      group, M, Cg, input, positionalActivation);
    return selectConvolutionEntry(convolution2DEntries(), request).create(request);
}

bool isConvolutionNDSupported(KernelContext context, int32_t datatype, int32_t nSpatial,
                              const int32_t* kernel, const int32_t* strides,
                              const int32_t* padsBegin, const int32_t* padsEnd,
                              const int32_t* dilations, int32_t group, int32_t M, int32_t Cg,
                              const Shape& input, bool positionalActivation) {
    const ConvolutionRequest request =
        makeRequest(std::move(context), datatype, nSpatial, kernel, strides, padsBegin, padsEnd,
                    dilations, group, M, Cg, input, positionalActivation);
    return selectConvolutionEntry(convolutionNDEntries(), request).isSupported(request);
}

std::shared_ptr<Convolution> createConvolutionND(KernelContext context, int32_t datatype,
                                                 int32_t nSpatial, const int32_t* kernel,
                                                 const int32_t* strides, const int32_t* padsBegin,
                                                 const int32_t* padsEnd, const int32_t* dilations,
                                                 int32_t group, int32_t M, int32_t Cg,
                                                 const Shape& input, bool positionalActivation) {
    const ConvolutionRequest request =
        makeRequest(std::move(context), datatype, nSpatial, kernel, strides, padsBegin, padsEnd,
                    dilations, group, M, Cg, input, positionalActivation);
    return selectConvolutionEntry(convolutionNDEntries(), request).create(request);
}

}  // namespace nodra::core::simd
