// The cast family's launcher on the host: the loop over the items of the code's
// target, in both element types.
#include "dnn/cuda/kernels/cast.h"

namespace nodra::dnn::cuda::kernels {

namespace {

template <typename E>
struct CastLoop {
    uint64_t n;
    E* output;
    const E* input;
    template <int32_t Target>
    void operator()() const {
        for (uint64_t i = 0; i < n; ++i) output[i] = castValue<Target>(input[i]);
    }
};

}  // namespace

cudaError_t launchCastForward(uint64_t n, float* output, const float* input, int32_t target) {
    dispatchCastTarget(target, CastLoop<float>{n, output, input});
    return cudaSuccess;
}
cudaError_t launchCastForward(uint64_t n, __half* output, const __half* input, int32_t target) {
    dispatchCastTarget(target, CastLoop<__half>{n, output, input});
    return cudaSuccess;
}

}  // namespace nodra::dnn::cuda::kernels
