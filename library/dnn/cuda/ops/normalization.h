// The normalization handles of the CUDA module on the normalization kernels
// (kernels/normalization.h): batch normalization in inference form (in place or not,
// with or without bias, in the source's own layout), layer normalization over the
// rows from the first normalized axis inwards (with the optional Mean and InvStdDev
// outputs), root-mean-square normalization over a set of axes, and instance
// normalization of ranks 3 and 4 (cuDNN's training-mode batch normalization once per
// instance, on a descriptor of one instance; the half module's channel-last inputs
// on the channel-last kernels), and Normalize (L1, L2 and mean-variance over a set of
// axes: cuDNN's per-channel normalization where the axes allow, else the Normalize
// kernels). Layer and RMS normalization and the Normalize kernels read NCHW views and
// leave their outputs NCHW.
#pragma once

#include <array>
#include <cstdint>

#include "dnn/cuda/device/device_api.h"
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

// The epsilon of the cuDNN calls and the channel-last kernels: at least 2^-23, as
// cuDNN requires, rounded to float.
double instanceNormEpsilon(float epsilon);

class InstanceNormalizationHandle final : public Handle {
public:
    InstanceNormalizationHandle(DeviceApi& api, float epsilon) : epsilon(epsilon), api_(api) {}
    // Destroys the descriptors and frees the buffers, without looking at the statuses.
    ~InstanceNormalizationHandle() override;
    InstanceNormalizationHandle(const InstanceNormalizationHandle&) = delete;
    InstanceNormalizationHandle& operator=(const InstanceNormalizationHandle&) = delete;

    const float epsilon;
    uint32_t rank = 0;
    LibraryObject xDescriptor = 0, yDescriptor = 0, parameterDescriptor = 0;
    // Float copies of the scale and bias (the half module's cuDNN path) and the
    // factors and shifts of the channel-last kernels (2 * N * C floats each).
    float* scaleAsFloat = nullptr;
    float* biasAsFloat = nullptr;
    float* work = nullptr;

private:
    DeviceApi& api_;
};

// The runs of a Normalize over the axes of `mask` (bit 0 W) of logical dims (W, H, C,
// N): axes of one kind that follow each other form one run (at most two per kind).
kernels::NormalizeRecord normalizeRecord(const std::array<uint32_t, 4>& dims, uint32_t mask,
                                         uint32_t mode);

// Mean-variance normalization whose normalized axes are one run inside the kept ones
// (inner) and one outside (outer) is cuDNN's per-channel normalization of an outer x
// kept x inner x 1 tensor. On NCHW data, or on NHWC data when the layout keeps that
// order (C kept with N, H and W normalized, or C normalized with N); other patterns
// take NCHW views (convertToNchw).
struct NormalizeCudnnPlan {
    bool use;
    uint32_t inner, kept, outer;
    bool convertToNchw;
};
NormalizeCudnnPlan normalizeCudnnPlan(const std::array<uint32_t, 4>& dims, uint32_t mask,
                                      uint32_t mode, uint32_t rank);

class NormalizeHandle final : public Handle {
public:
    NormalizeHandle(DeviceApi& api, kernels::NormalizeRecord record) : record(record), api_(api) {}
    // Frees the buffers and destroys the descriptors, without looking at the statuses.
    ~NormalizeHandle() override;
    NormalizeHandle(const NormalizeHandle&) = delete;
    NormalizeHandle& operator=(const NormalizeHandle&) = delete;

    const kernels::NormalizeRecord record;
    float* stats = nullptr;  // 2 per group (the kernel path)
    // The cuDNN path: descriptors in the layout `format`, unit scale and zero bias
    // (float, one per kept index), workspace and reserve space.
    bool useCudnn = false;
    uint32_t format = kLayoutNchw;
    LibraryObject xDescriptor = 0, yDescriptor = 0, scaleBiasDescriptor = 0, meanVarDescriptor = 0;
    float* scale = nullptr;
    float* bias = nullptr;
    void* workspace = nullptr;
    size_t workspaceBytes = 0;
    void* reserve = nullptr;
    size_t reserveBytes = 0;

    uint64_t groups() const { return uint64_t(record.keptExtent[0]) * record.keptExtent[1]; }
    uint64_t size() const { return uint64_t(record.reduceExtent[0]) * record.reduceExtent[1]; }

private:
    DeviceApi& api_;
};

}  // namespace nodra::dnn::cuda
