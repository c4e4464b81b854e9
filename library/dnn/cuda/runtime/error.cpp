// The three status checks of runtime/error.h.
#include "dnn/cuda/runtime/error.h"

#include <string>

#include "util/exceptions.h"

namespace nodra::dnn::cuda {
namespace {

// A null text gives empty parentheses, as in "Cuda failure()", because building a std::string from
// null is undefined.
[[noreturn]] void fail(const char* library, const char* text) {
    throw util::exceptions::NodraDnnError(std::string(library) + " failure(" +
                                          (text != nullptr ? text : "") + ")");
}

}  // namespace

// The error text is looked up only for a failing status, so the usual path costs one comparison.
void checkCudaError(DeviceApi& api, int status) {
    if (status != kCudaSuccess) fail("Cuda", api.errorString(status));
}

void checkCudnnError(DeviceApi& api, int status) {
    if (status != kCudnnStatusSuccess) fail("cuDNN", api.cudnnErrorString(status));
}

// Needs no DeviceApi, since the text comes from the local table: status 7 throws "cuBLAS
// failure(CUBLAS_STATUS_INVALID_VALUE)".
void checkCublasError(int status) {
    if (status != kCublasStatusSuccess) fail("cuBLAS", cublasStatusName(status));
}

// Returns string literals, so the pointer stays valid and callers need not free it. The numbering
// has gaps; a status in one, such as 2, reaches the default text, and the result is never null.
const char* cublasStatusName(int status) {
    switch (status) {
        case 0:
            return "CUBLAS_STATUS_SUCCESS";
        case 1:
            return "CUBLAS_STATUS_NOT_INITIALIZED";
        case 3:
            return "CUBLAS_STATUS_ALLOC_FAILED";
        case 7:
            return "CUBLAS_STATUS_INVALID_VALUE";
        case 8:
            return "CUBLAS_STATUS_ARCH_MISMATCH";
        case 11:
            return "CUBLAS_STATUS_MAPPING_ERROR";
        case 13:
            return "CUBLAS_STATUS_EXECUTION_FAILED";
        case 14:
            return "CUBLAS_STATUS_INTERNAL_ERROR";
        case 15:
            return "CUBLAS_STATUS_NOT_SUPPORTED";
        default:
            return "unknown error (cublasGetErrorString)";
    }
}

}  // namespace nodra::dnn::cuda
