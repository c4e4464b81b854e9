// Which pooling kernel family serves a pooling geometry. Large takes wide windows
// (one output element per work item), Pack8 small windows (eight output columns
// per work item). The innermost axis decides Large first, whatever the strides;
// pads never enter the choice. Kernel sizes and strides compare as unsigned.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "core/simd/pooling.h"

namespace nodra::core::simd {

enum class PoolingFamily { None, Large, Pack8 };

namespace pooling_1d {
// kernel >= 4.
bool isLargeApplicable(int32_t kernel);
// stride 1, or stride 2 with kernel 2 or 3.
bool isPack8Applicable(int32_t kernel, int32_t stride);
}  // namespace pooling_1d

namespace pooling_2d {
// kernelW >= 4 (the innermost axis alone decides).
bool isLargeApplicable(int32_t kernelH, int32_t kernelW);
// Column stride 1 with a row stride of at least 1 (signed; any window), or a 2 x 2
// or 3 x 3 window with both strides 2.
bool isPack8Applicable(int32_t kernelH, int32_t kernelW, int32_t strideH, int32_t strideW);
}  // namespace pooling_2d

namespace pooling_nd {
// count >= 3 and the last kernel >= 4.
bool isLargeApplicable(int32_t count, const int32_t* kernels);
// count >= 3 and over all axes: every stride 1, or every stride 2 with every kernel
// 2, or every stride 2 with every kernel 3.
bool isPack8Applicable(int32_t count, const int32_t* kernels, const int32_t* strides);
}  // namespace pooling_nd

// The family the entry points of Pooling choose (Large before Pack8). In one
// dimension, windows of 2 and 3 at a stride Pack8 does not take (3 or more) go to
// Large as well.
PoolingFamily choosePoolingFamily1D(int32_t kernel, int32_t stride);
PoolingFamily choosePoolingFamily2D(int32_t kernelH, int32_t kernelW, int32_t strideH,
                                    int32_t strideW);
PoolingFamily choosePoolingFamilyND(int32_t count, const int32_t* kernels,
                                    const int32_t* strides);

// Walking the spatial axes from the last one backwards, at most count - 1 of them:
// the number of axes that are trivial (input extent 1, kernel 1, stride 1 and both
// pads 0) before the first one that is not. Only complete vectors are read.
int32_t countTrailingUnitPoolingAxes(const std::vector<uint32_t>& inputSpatialDims,
                                     const std::vector<int32_t>& kernels,
                                     const std::vector<int32_t>& strides,
                                     const std::vector<int32_t>& padsBegin,
                                     const std::vector<int32_t>& padsEnd);

// The pooling layer's choice of a kernel for its current geometry: nothing unless
// the layer has exactly one output (max pooling with indices always uses the
// layer's own loops); otherwise, stopping at the first non-empty answer,
// create1D when one spatial axis remains after the trivial trailing ones, create2D
// for two spatial axes, createND for three or more. All vectors hold one entry per
// spatial axis (NodraInvalidArgument otherwise). The N-dimensional kernels keep
// pointers into the four attribute vectors: they must not move or be resized while
// the kernel lives.
std::shared_ptr<Pooling> choosePoolingKernel(KernelContext instance, int32_t kind,
                                             bool countIncludePad, int32_t outputCount,
                                             const std::vector<uint32_t>& inputSpatialDims,
                                             const std::vector<int32_t>& kernels,
                                             const std::vector<int32_t>& strides,
                                             const std::vector<int32_t>& padsBegin,
                                             const std::vector<int32_t>& padsEnd);

}  // namespace nodra::core::simd
