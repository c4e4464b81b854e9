// The pooling handle: max and average pooling (with or without the padding in the
// count) over the two innermost axes through cuDNN's pooling forward, in the layout
// the input had when the handle was made (the output takes it; a run on an input
// since written in the other layout converts it first). NaN inputs are not
// propagated. A one-axis pooling arrives with window height 1. The support query
// refuses asymmetric pads (cuDNN pads both sides alike) and output extents other
// than cuDNN's floor rule (a ceiling-mode pooling).
#pragma once

#include <cstdint>

#include "dnn/cuda/device/device_api.h"
#include "dnn/cuda/runtime/handle.h"

namespace nodra::dnn::cuda {

// The cuDNN pooling mode of the engine's mode (0 max, 1 average) and count rule;
// any other mode raises NodraInternalLogicError "Invalid dnn pooling mode.".
int cudnnPoolingMode(int32_t mode, bool countIncludePad);

class PoolingHandle final : public Handle {
public:
    explicit PoolingHandle(DeviceApi& api) : api_(api) {}
    // Destroys the descriptors that were made, without looking at the statuses.
    ~PoolingHandle() override;
    PoolingHandle(const PoolingHandle&) = delete;
    PoolingHandle& operator=(const PoolingHandle&) = delete;

    LibraryObject inputDesc = 0;
    LibraryObject outputDesc = 0;
    LibraryObject poolingDesc = 0;
    uint32_t layout = 0;

private:
    DeviceApi& api_;
};

}  // namespace nodra::dnn::cuda
