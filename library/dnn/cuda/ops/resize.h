// The Resize handle: nearest and linear resizes of up to four axes, the input read in
// NCHW order (an NHWC input is converted first) and the output written NCHW; the
// scale factors are read from their memory at every run (one per axis in the
// element type, or n x 4 holding each factor's float bytes). The support table
// (resizeSupported) takes linear resizes in every coordinate mode but
// tf_crop_and_resize, and nearest ones in the Upsample rounding, in floor where no
// axis shrinks and in ceil where none grows, with asymmetric coordinates only.
#pragma once

#include <cstdint>

#include "dnn/cuda/runtime/handle.h"

namespace nodra::dnn::cuda {

bool resizeSupported(const DimXYZW& output, const DimXYZW& input, const DimXYZW& scale,
                     int32_t mode, int32_t nearestMode, int32_t coordinateMode);

// The kernel a resize runs: factor count, mode, layout (0: NCHW, the only one the
// kernels take) and coordinate mode.
struct ResizeKernel {
    uint32_t scaleCount;
    int32_t mode;
    int32_t layout;
    int32_t coordinateMode;
};
// The factor count of a scales memory of this shape and whether it holds bytes.
uint32_t resizeFactorCount(const DimXYZW& scale, bool* bytes);
// The kernel of a resize with a scales memory of this shape.
ResizeKernel resizeKernel(const DimXYZW& scale, int32_t mode, int32_t coordinateMode);

class ResizeHandle final : public Handle {
public:
    ResizeHandle(int32_t mode, int32_t coordinateMode)
        : mode(mode), coordinateMode(coordinateMode) {}
    const int32_t mode;
    const int32_t coordinateMode;
};

}  // namespace nodra::dnn::cuda
