// The normalization handles of the CUDA module on the normalization kernels
// (kernels/normalization.h): batch normalization in inference form (in place or not,
// with or without bias, in the source's own layout), layer normalization over the
// rows from the first normalized axis inwards (with the optional Mean and InvStdDev
// outputs), and root-mean-square normalization over a set of axes. Layer and RMS
// normalization read NCHW views and leave their outputs NCHW.
#pragma once

#include <array>
#include <cstdint>

#include "dnn/cuda/kernels/normalization.h"
#include "dnn/cuda/runtime/handle.h"

namespace nodra::dnn::cuda {

// Whether `bit` names one axis of the four (1 W, 2 H, 4 C, 8 N).
inline bool isAxisBit(uint32_t bit) { return bit == 1 || bit == 2 || bit == 4 || bit == 8; }

// The stride and extent of the axis `bit` in the stored order of a memory of that
// layout and logical dims (W, H, C, N).
struct ChannelRun {
    uint32_t stride, count;
};
ChannelRun channelRun(const std::array<uint32_t, 4>& logicalDims, uint32_t layout, uint32_t bit);

class BatchNormalizationHandle final : public Handle {
public:
    BatchNormalizationHandle(uint32_t channelAxis, bool inPlace, bool hasBias)
        : channelAxis(channelAxis), inPlace(inPlace), hasBias(hasBias) {}
    const uint32_t channelAxis;
    const bool inPlace, hasBias;
};

// The rows of a layer normalization from axis bit `bit` inwards of logical dims
// (W, H, C, N).
struct LayerNormRows {
    uint64_t count;
    uint64_t length;
};
LayerNormRows layerNormRows(const std::array<uint32_t, 4>& dims, uint32_t bit);

class LayerNormalizationHandle final : public Handle {
public:
    LayerNormalizationHandle(LayerNormRows rows, float epsilon) : rows(rows), epsilon(epsilon) {}
    const LayerNormRows rows;
    const float epsilon;
};

class RmsNormalizationHandle final : public Handle {
public:
    RmsNormalizationHandle(kernels::RmsSlots slots, float epsilon)
        : slots(slots), epsilon(epsilon) {}
    const kernels::RmsSlots slots;
    const float epsilon;
};

}  // namespace nodra::dnn::cuda
