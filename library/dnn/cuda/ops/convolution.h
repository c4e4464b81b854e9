// The convolution handle: one cuDNN forward convolution of rank 1, 2 or 3 with its
// descriptors, the algorithm, math type and tensor layout chosen at creation, the
// bias added after the pass (cudnnAddTensor) or, for rank 3 with ReLU, inside it
// (cudnnConvolutionBiasActivationForward), and any other fused activation as an
// in-place activation handle run on the output.
//
// Choice at creation (ranks 1 and 2): an algorithm saved for the same shapes in this
// process (runtime/saved_algorithms.h) is taken as it is; a float depthwise
// convolution takes the depthwise rule without measuring; otherwise cuDNN's search
// measures every algorithm on the real buffers (it writes the output, which the run
// overwrites) and the fastest acceptable result wins, ties keeping the earlier one.
// A half module on a device of compute capability 7 or more also tries NHWC, the
// layout its tensor cores read, and keeps NCHW only when NCHW is faster by the
// margin kNchwMarginMs. No acceptable result: algorithm 0, math type 1, NHWC (rank 2)
// or NCHW (rank 1). Rank 3 runs algorithm 0 (its search only checks that
// cuDNN can run the configuration).
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>

#include "dnn/cuda/device/device_api.h"
#include "dnn/cuda/runtime/handle.h"

namespace nodra::dnn::cuda {

class ActivationHandle;

// Logical (W, H, C, N) of a memory; a rank-3 tensor (N, C, L) is (L, C, N, 1), a
// five-dimensional (N, C, D, H, W) is (W, H, D, N * C).
using LogicalDims = std::array<uint32_t, 4>;

// cuDNN's forward algorithm and math type numbers the rules name.
constexpr int kFwdImplicitGemm = 0;
constexpr int kFwdImplicitPrecompGemm = 1;
constexpr int kFwdGemm = 2;
constexpr int kFwdWinograd = 6;
constexpr int kFwdWinogradNonfused = 7;
constexpr int kDefaultMath = 0;
constexpr int kTensorOpMath = 1;
constexpr int kTensorOpMathAllowConversion = 2;

class ConvolutionHandle final : public Handle {
public:
    explicit ConvolutionHandle(DeviceApi& api) : api_(api) {}
    // Destroys the descriptors that were made, without looking at the statuses.
    ~ConvolutionHandle() override;
    ConvolutionHandle(const ConvolutionHandle&) = delete;
    ConvolutionHandle& operator=(const ConvolutionHandle&) = delete;

    LibraryObject inputDesc = 0;
    LibraryObject outputDesc = 0;
    LibraryObject biasDesc = 0;
    LibraryObject filterDesc = 0;
    LibraryObject convDesc = 0;
    LibraryObject activationDesc = 0;
    int algorithm = 0;
    // The layout in which the input is read and the output written.
    uint32_t tensorFormat = 0;
    bool hasBias = false;
    bool fusedActivation = false;
    std::shared_ptr<ActivationHandle> activationHandle;

private:
    DeviceApi& api_;
};

// The memories of a convolution or deconvolution, in the order of the create.
struct ConvolutionMemories {
    DnnMemoryRef output, input, weight, bias;
};
// Binds output, input and weights, and the bias when one is given: a handle without
// bias accepts any bias argument at update.
template <typename T>
void bindConvolutionMemories(Handle& handle, const ConvolutionMemories& m) {
    if (m.bias.expired())
        handle.bind<T>({m.output, m.input, m.weight});
    else
        handle.bind<T>({m.output, m.input, m.weight, m.bias});
}
template <typename T>
bool isBoundToConvolutionMemories(const Handle& handle, const ConvolutionMemories& m) {
    if (handle.boundCount() == 3) return handle.isBoundTo<T>({m.output, m.input, m.weight});
    return handle.isBoundTo<T>({m.output, m.input, m.weight, m.bias});
}

// What the descriptors of a convolution are made from. Pads, strides and dilations
// per spatial axis (height first); biasCount 0 for none.
struct ConvolutionSetup {
    LogicalDims output{}, input{}, weight{};
    uint64_t biasCount = 0;
    std::array<int32_t, 3> pads{}, strides{1, 1, 1}, dilations{1, 1, 1};
    int32_t group = 1;
    int32_t dataType = 0;
    uint32_t format = 0;
    // Rank 3 only: N and C of the input and the output channels.
    int32_t batch = 0, inputChannels = 0, outputChannels = 0;
};

// Create (when missing) and set the handle's input, output, filter, convolution and
// (with a bias) bias descriptors, set the group count above 1 and record the format
// and hasBias. Every failing status throws "cuDNN failure(...)"; what was made stays
// with the handle. Rank 2: tensors (N, C, H, W) of the memories in `format`, filter
// (K, C/group, kH, kW). Rank 1: (N, C, L, 1), filter (K, C/group, kL, 1), pads,
// strides and dilations (value, 0 / 1). Rank 3: five-dimensional packed tensors
// (batch, channels, D, H, W) and filter, the compute type float whatever the data
// type.
void setConvolutionDescriptors(DeviceApi& api, ConvolutionHandle& handle, int rank,
                               const ConvolutionSetup& setup);

// The packed strides of `dims` (the last stride 1).
std::array<int, 5> packedStrides(const std::array<int, 5>& dims);

// Whether a search result's algorithm may be chosen: never WINOGRAD_NONFUSED in a
// half module, no Winograd on a device whose name begins with "NVIDIA Tegra X1", no
// IMPLICIT_PRECOMP_GEMM before cuDNN 8.
bool isConvolutionAlgorithmAllowed(const std::string& deviceName, int dataType, int algorithm,
                                   size_t cudnnVersion);
// The algorithm of a float depthwise convolution (cuDNN 9's rule): GEMM when a (batch
// times group) is at most 16 or b (the output's spatial size) below 64, else
// IMPLICIT_GEMM.
int chooseDepthwiseAlgorithm(uint64_t a, uint64_t b);

struct ForwardChoice {
    int algorithm = 0;
    int mathType = kTensorOpMath;
    uint32_t format = 0;
};
// Walks search results in order: one with status 0, memory within the workspace and
// an allowed algorithm replaces `choice` when its time plus `penalty` is strictly
// below `best` (which it then becomes).
void takeFasterResult(const ConvolutionAlgorithmResult* results, int count, size_t workspaceBytes,
                      float penalty, uint32_t format, const std::string& deviceName, int dataType,
                      size_t cudnnVersion, ForwardChoice* choice, float* best);

}  // namespace nodra::dnn::cuda
