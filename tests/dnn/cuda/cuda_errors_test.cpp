// The status checks on the real libraries' texts (they answer without a driver) and
// the cuBLAS status names.
#include <gtest/gtest.h>

#include <string>

#ifdef NODRA_WITH_CUDA
#include "dnn/cuda/device/device_api.h"
#include "dnn/cuda/runtime/error.h"
#include "util/exceptions.h"
#endif

namespace cuda_errors_test {
namespace {

#ifdef NODRA_WITH_CUDA
using namespace nodra::dnn::cuda;
using nodra::util::exceptions::NodraDnnError;

// The message and status of the NodraDnnError that `check` throws.
template <typename Check>
std::string thrownMessage(Check check) {
    // Status -14 is checked here, so each caller asserts it together with the text. An exception
    // of another type is not caught and leaves the helper.
    try {
        check();
    } catch (const NodraDnnError& error) {
        EXPECT_EQ(error.status(), -14);
        return error.what();
    }
    // Reached only when the check returned normally. The failure is non-fatal, so the caller's
    // comparison still runs afterwards.
    ADD_FAILURE() << "nothing thrown";
    return {};
}

TEST(CudaErrors, SuccessPassesEveryCheck) {
    DeviceApi& api = cudaDeviceApi();
    EXPECT_NO_THROW(checkCudaError(api, 0));
    EXPECT_NO_THROW(checkCudnnError(api, 0));
    EXPECT_NO_THROW(checkCublasError(0));
}

TEST(CudaErrors, RuntimeAndCudnnTextsComeFromTheLibraries) {
    DeviceApi& api = cudaDeviceApi();
    // Only the word "driver" is required of the library's text; the exact wording is read at run
    // time and reused below.
    const std::string driver = api.errorString(kCudaErrorInsufficientDriver);
    EXPECT_NE(driver.find("driver"), std::string::npos) << driver;
    EXPECT_EQ(thrownMessage([&] { checkCudaError(api, kCudaErrorInsufficientDriver); }),
              "Cuda failure(" + driver + ")");
    // Without a driver the runtime answers the device count with that status.
    int count = 0;
    // With a working driver the call succeeds and this comparison is skipped. Otherwise the
    // expected text is built from whatever status came back.
    const int status = api.getDeviceCount(&count);
    if (status != kCudaSuccess) {
        EXPECT_EQ(thrownMessage([&] { checkCudaError(api, status); }),
                  std::string("Cuda failure(") + api.errorString(status) + ")");
    }

    // cuDNN 9's status 2000 (CUDNN_STATUS_BAD_PARAM).
    const std::string badParam = api.cudnnErrorString(2000);
    EXPECT_NE(badParam.find("BAD_PARAM"), std::string::npos) << badParam;
    EXPECT_EQ(thrownMessage([&] { checkCudnnError(api, 2000); }),
              "cuDNN failure(" + badParam + ")");
}

TEST(CudaErrors, CublasStatusNames) {
    // The last three rows probe a gap between known values (2), one past the largest (16) and a
    // negative status; these must give the fallback text.
    const struct {
        int status;
        const char* name;
    } cases[] = {{0, "CUBLAS_STATUS_SUCCESS"},
                 {1, "CUBLAS_STATUS_NOT_INITIALIZED"},
                 {3, "CUBLAS_STATUS_ALLOC_FAILED"},
                 {7, "CUBLAS_STATUS_INVALID_VALUE"},
                 {8, "CUBLAS_STATUS_ARCH_MISMATCH"},
                 {11, "CUBLAS_STATUS_MAPPING_ERROR"},
                 {13, "CUBLAS_STATUS_EXECUTION_FAILED"},
                 {14, "CUBLAS_STATUS_INTERNAL_ERROR"},
                 {15, "CUBLAS_STATUS_NOT_SUPPORTED"},
                 {2, "unknown error (cublasGetErrorString)"},
                 {16, "unknown error (cublasGetErrorString)"},
                 {-1, "unknown error (cublasGetErrorString)"}};
    for (const auto& c : cases) {
        EXPECT_STREQ(cublasStatusName(c.status), c.name) << c.status;
        // Status 0 does not throw, so thrownMessage would record a failure for it. Status 2 gives
        // "cuBLAS failure(unknown error (cublasGetErrorString))".
        if (c.status != 0) {
            EXPECT_EQ(thrownMessage([&] { checkCublasError(c.status); }),
                      std::string("cuBLAS failure(") + c.name + ")");
        }
    }
}

// The real library handles fail without a driver, each through its check.
TEST(CudaErrors, LibraryHandlesFailWithoutADriver) {
    DeviceApi& api = cudaDeviceApi();
    int count = 0;
    // Both conditions are needed: a driver that answers with zero devices still lets the test run.
    if (api.getDeviceCount(&count) == kCudaSuccess && count > 0)
        GTEST_SKIP() << "a CUDA device is present";
    // Starts at 1 so that the 0 expected below proves the failing call wrote the handle.
    LibraryObject handle = 1;
    const int cudnn = api.cudnnCreateHandle(&handle);
    EXPECT_NE(cudnn, 0);
    EXPECT_EQ(handle, 0u);
    EXPECT_EQ(thrownMessage([&] { checkCudnnError(api, cudnn); }),
              std::string("cuDNN failure(") + api.cudnnErrorString(cudnn) + ")");
    // The cuDNN call left 0 here; without this reset a cuBLAS call that never touched the handle
    // would pass.
    handle = 1;
    const int cublas = api.cublasCreateHandle(&handle);
    EXPECT_NE(cublas, 0);
    EXPECT_EQ(handle, 0u);
    EXPECT_EQ(thrownMessage([&] { checkCublasError(cublas); }),
              std::string("cuBLAS failure(") + cublasStatusName(cublas) + ")");
}
#else
TEST(CudaErrors, NotBuilt) { GTEST_SKIP() << "the CUDA plug-in is not built"; }
#endif

}  // namespace
}  // namespace cuda_errors_test
