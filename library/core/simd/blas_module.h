// The interface of a BLAS module: row-major single-precision matrix products.
// Implemented by the engine's built-in SimdBlasModule and by the BLAS plug-in,
// which compiles this header into its own library. Header-only on purpose: it
// must not pull any engine symbol into the plug-in. Keep the order of the virtual
// operations: the engine calls a plug-in's object through its own view of this
// class.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

namespace nodra::blas {

class BlasModule {
public:
    virtual ~BlasModule() = default;

    virtual bool isAvailable() = 0;
    virtual bool isFp16Supported() { return false; }
    // The module's name; may be an empty reference when the module has none.
    virtual std::shared_ptr<std::string> getName() = 0;

    // Row-major C = alpha * op(A) * op(B) + beta * C for i < M, j < N:
    //   op(A) is M x K: A[i*lda + k], or A[k*lda + i] when transA (A stored K x M);
    //   op(B) is K x N: B[k*ldb + j], or B[j*ldb + k] when transB (B stored N x K);
    //   C[i*ldc + j]. With beta == 0, C is only written, never read.
    // Sizes are below 2^31.
    virtual void sgemm(bool transA, bool transB, uint32_t M, uint32_t N, uint32_t K, float alpha,
                       const float* A, int32_t lda, const float* B, int32_t ldb, float beta,
                       float* C, int32_t ldc) = 0;
    // Row-major y = alpha * op(A) * x + beta * y with A of M rows and N columns,
    // row stride lda; op(A) = A (x has N entries, y has M) or its transpose (x has
    // M entries, y has N). incx and incy are the element strides of x and y.
    virtual void sgemv(bool trans, int32_t M, int32_t N, float alpha, const float* A, int32_t lda,
                       const float* x, int32_t incx, float beta, float* y, int32_t incy) = 0;
    // The same with float16 matrices and vectors (IEEE half bit patterns); only for
    // a module that reports isFp16Supported().
    virtual void hgemm(bool transA, bool transB, uint32_t M, uint32_t N, uint32_t K, float alpha,
                       const uint16_t* A, int32_t lda, const uint16_t* B, int32_t ldb, float beta,
                       uint16_t* C, int32_t ldc) = 0;
    virtual void hgemv(bool trans, int32_t M, int32_t N, float alpha, const uint16_t* A,
                       int32_t lda, const uint16_t* x, int32_t incx, float beta, uint16_t* y,
                       int32_t incy) = 0;
};

}  // namespace nodra::blas
