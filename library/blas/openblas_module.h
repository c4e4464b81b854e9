// The BLAS module of the plug-in nodra_blas: the engine's BlasModule interface
// over OpenBLAS's row-major CBLAS calls. Products honour beta and ldc in full and
// run on OpenBLAS's own threads (see the thread governor in the source).
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "core/simd/blas_module.h"

namespace nodra::blas {

class OpenBlasModule final : public BlasModule {
public:
    // The name "OpenBLAS" is created with the object; a failure to create it
    // propagates as std::bad_alloc.
    OpenBlasModule();
    // OpenBLAS keeps no buffers that a caller can release: only the name goes.
    ~OpenBlasModule() override;
    OpenBlasModule(const OpenBlasModule&) = delete;
    OpenBlasModule& operator=(const OpenBlasModule&) = delete;

    bool isAvailable() override { return true; }
    // The same shared string on every call.
    std::shared_ptr<std::string> getName() override { return name_; }

    // cblas_sgemm (row-major, 111 + transA, 111 + transB) with the arguments as
    // given: C = alpha * op(A) * op(B) + beta * C at row stride ldc.
    void sgemm(bool transA, bool transB, uint32_t M, uint32_t N, uint32_t K, float alpha,
               const float* A, int32_t lda, const float* B, int32_t ldb, float beta, float* C,
               int32_t ldc) override;
    // cblas_sgemv (row-major, 111 + trans): y = alpha * op(A) * x + beta * y.
    void sgemv(bool trans, int32_t M, int32_t N, float alpha, const float* A, int32_t lda,
               const float* x, int32_t incx, float beta, float* y, int32_t incy) override;
    // No half-precision products: isFp16Supported() is false and these leave C
    // and y as they are.
    void hgemm(bool, bool, uint32_t, uint32_t, uint32_t, float, const uint16_t*, int32_t,
               const uint16_t*, int32_t, float, uint16_t*, int32_t) override {}
    void hgemv(bool, int32_t, int32_t, float, const uint16_t*, int32_t, const uint16_t*, int32_t,
               float, uint16_t*, int32_t) override {}

private:
    std::shared_ptr<std::string> name_;
};

}  // namespace nodra::blas
