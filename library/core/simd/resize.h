// Resize kernels: the CPU fast path of the resize layer for float32 tensors. The
// two innermost axes are resized, every outer axis being a stack of independent
// planes. Two cases are served: linear interpolation at rank 2 to 4 with the
// outer sizes unchanged, and nearest-neighbour upsampling by exactly 2 on both
// inner axes. For anything else `create` gives an empty pointer and the layer
// computes the resize itself.
//
// Per-axis vectors (scales, crop starts, crop ends) list the innermost axis
// first: entry 0 is the width, entry 1 the height.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "util/shape.h"
#include "core/simd/kernel_family.h"

namespace nodra::core {
class ConstTensor;
class Tensor;
}  // namespace nodra::core::tensor_op

namespace nodra::core::simd {

// Codes of the resize settings, as the layer passes them (-1: any other value).
namespace resize_code {
constexpr int32_t kModeNearest = 0;
constexpr int32_t kModeLinear = 1;
constexpr int32_t kModeCubic = 2;

constexpr int32_t kNearestSimple = 0;  // no nearest_mode attribute
constexpr int32_t kNearestRoundPreferFloor = 1;
constexpr int32_t kNearestRoundPreferCeil = 2;
constexpr int32_t kNearestFloor = 3;
constexpr int32_t kNearestCeil = 4;

constexpr int32_t kHalfPixel = 0;
constexpr int32_t kPytorchHalfPixel = 1;
constexpr int32_t kAlignCorners = 2;
constexpr int32_t kAsymmetric = 3;
constexpr int32_t kTfHalfPixelForNearest = 4;
constexpr int32_t kTfCropAndResize = 5;
}  // namespace resize_code

class Resize {
public:
    Resize() = default;
    Resize(const Resize&) = delete;
    Resize& operator=(const Resize&) = delete;
    virtual ~Resize();

    // Resizes input into output, both float32 (type 1) of equal rank whose outer
    // axes (all but the last two) are equal. Tables and the job split are kept
    // from the previous run while both shapes stay the same. Shapes or types the
    // kernel cannot serve raise NodraInternalLogicError before anything is
    // written. Called by one thread at a time; the engine instance must be alive.
    virtual void run(core::Tensor& output, const core::ConstTensor& input) = 0;

    // The kernel for the layer's settings, or an empty pointer when the case is
    // not served (see isSupported; also a nearest setting that no copy pattern
    // reproduces, and crop mode without two crop entries). The cubic coefficient
    // and the exclude-outside flag are not used by any served mode.
    static std::shared_ptr<Resize> create(KernelContext instance, int32_t mode,
                                          int32_t nearestMode, int32_t coordinateMode,
                                          float cubicCoefficient, bool excludeOutside,
                                          float extrapolationValue,
                                          const std::vector<float>& scales,
                                          const std::vector<float>& roiStart,
                                          const std::vector<float>& roiEnd,
                                          const Shape& outputShape, const Shape& inputShape);

    // Nearest: not in crop mode, output rank at least 2, a scale for every axis,
    // exactly 2.0 on the two inner axes and 1.0 on the others. Linear: rank 2 to
    // 4, at least two scales, the outer sizes of output and input equal. Input
    // and output ranks must agree and the coordinate mode must be one of 0 to 5.
    static bool isSupported(int32_t mode, int32_t coordinateMode, std::vector<float> scales,
                            const Shape& outputShape, const Shape& inputShape);
};

}  // namespace nodra::core::simd
