// Launchers of the cast family (cast_items.h), in both element types: n elements of
// the input converted to the target of the element-type code. A code outside the
// eleven targets launches nothing and leaves the output as it was. Input and output
// must not overlap.
#pragma once

#include "dnn/cuda/kernels/cast_items.h"
#include "dnn/cuda/kernels/launch.h"

namespace nodra::dnn::cuda::kernels {

cudaError_t launchCastForward(uint64_t n, float* output, const float* input, int32_t target);
cudaError_t launchCastForward(uint64_t n, __half* output, const __half* input, int32_t target);

// Calls f.template operator()<Target>() for the code's target; false for another code.
template <typename F>
bool dispatchCastTarget(int32_t code, F&& f) {
    switch (code) {
        case kCastFloat:
            f.template operator()<kCastFloat>();
            return true;
        case kCastUint8:
            f.template operator()<kCastUint8>();
            return true;
        case kCastInt8:
            f.template operator()<kCastInt8>();
            return true;
        case kCastUint16:
            f.template operator()<kCastUint16>();
            return true;
        case kCastInt16:
            f.template operator()<kCastInt16>();
            return true;
        case kCastInt32:
            f.template operator()<kCastInt32>();
            return true;
        case kCastInt64:
            f.template operator()<kCastInt64>();
            return true;
        case kCastBool:
            f.template operator()<kCastBool>();
            return true;
        case kCastFloat16:
            f.template operator()<kCastFloat16>();
            return true;
        case kCastUint32:
            f.template operator()<kCastUint32>();
            return true;
        case kCastUint64:
            f.template operator()<kCastUint64>();
            return true;
        default:
            return false;
    }
}

}  // namespace nodra::dnn::cuda::kernels
