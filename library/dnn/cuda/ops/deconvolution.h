// The deconvolution handle: a transposed convolution of rank 1 or 2 as cuDNN's
// backward-data pass of the convolution whose filter is the deconvolution's weights
// (C_in, C_out / group, kernel), then the bias added in place. Every tensor is read
// and written in NCHW order. The algorithm is measured once per distinct
// deconvolution in the process (the backward-data table of
// runtime/saved_algorithms.h); the Winograd backward-data algorithms are never
// taken, and no acceptable result runs algorithm 0 with math type 1. The output
// padding shows only in the output memory's shape.
#pragma once

#include <cstdint>

#include "dnn/cuda/device/device_api.h"
#include "dnn/cuda/runtime/handle.h"

namespace nodra::dnn::cuda {

// cuDNN's Winograd backward-data algorithms.
constexpr int kBwdDataWinograd = 4;
constexpr int kBwdDataWinogradNonfused = 5;

class DeconvolutionHandle final : public Handle {
public:
    explicit DeconvolutionHandle(DeviceApi& api) : api_(api) {}
    // Destroys the descriptors that were made, without looking at the statuses.
    ~DeconvolutionHandle() override;
    DeconvolutionHandle(const DeconvolutionHandle&) = delete;
    DeconvolutionHandle& operator=(const DeconvolutionHandle&) = delete;

    LibraryObject inputDesc = 0;
    LibraryObject outputDesc = 0;
    LibraryObject biasDesc = 0;
    LibraryObject filterDesc = 0;
    LibraryObject convDesc = 0;
    int algorithm = 0;
    bool hasBias = false;

private:
    DeviceApi& api_;
};

// The backward-data choice from search results in order: status 0, memory within the
// workspace, not a Winograd algorithm, and a time strictly below the best so far.
// Starts from algorithm 0 with math type 1.
void chooseBackwardData(const ConvolutionAlgorithmResult* results, int count, size_t workspaceBytes,
                        int* algorithm, int* mathType);

}  // namespace nodra::dnn::cuda
