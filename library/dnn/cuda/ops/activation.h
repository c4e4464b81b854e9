// The activation handle: ReLU, tanh, sigmoid and ELU through cuDNN's activation
// forward (descriptors built at creation), the other fourteen kinds on the
// activation kernels (kernels/activation.h) with the coefficients of the argument
// object read at each run. The output takes the input's layout at every run (PRelu,
// which works in NCHW order, leaves it NCHW).
#pragma once

#include <array>
#include <cstdint>
#include <memory>

#include "dnn/cuda/device/device_api.h"
#include "dnn/cuda/runtime/handle.h"
#include "dnn/dnn_accelerator_module_impl.h"

namespace nodra::dnn::cuda {

// The cuDNN mode of activation codes 1, 3, 4 and 6; any other code raises
// NodraDnnError "Cuda error. Unknown activation type.".
int cudnnActivationMode(int code);
inline bool runsOnCudnn(int code) { return code == 1 || code == 3 || code == 4 || code == 6; }

class ActivationHandle final : public Handle {
public:
    explicit ActivationHandle(DeviceApi& api) : api_(api) {}
    // Destroys the descriptors and frees the default Clip bounds, without looking at
    // the statuses.
    ~ActivationHandle() override;
    ActivationHandle(const ActivationHandle&) = delete;
    ActivationHandle& operator=(const ActivationHandle&) = delete;

    std::shared_ptr<ActivationArgs> args;
    bool inPlace = false;
    LibraryObject sourceDescriptor = 0;
    LibraryObject destinationDescriptor = 0;
    LibraryObject activationDescriptor = 0;
    // Clip without a min or max memory: two device elements, the lowest and the
    // highest value of the element type (negative and positive infinity).
    void* defaultBounds = nullptr;

private:
    DeviceApi& api_;
};

}  // namespace nodra::dnn::cuda
