// The calls of OpenBLAS that the plug-in makes. Declared here rather than through
// cblas.h, which a system may map to another CBLAS; the CBLAS enumerations are
// plain ints in the C calling convention.
#pragma once

extern "C" {
void cblas_sgemm(int order, int transA, int transB, int M, int N, int K, float alpha,
                 const float* A, int lda, const float* B, int ldb, float beta, float* C, int ldc);
void cblas_sgemv(int order, int trans, int M, int N, float alpha, const float* A, int lda,
                 const float* x, int incx, float beta, float* y, int incy);
void openblas_set_num_threads(int threads);
int openblas_get_num_threads(void);
}

namespace nodra::blas::cblas {

constexpr int kRowMajor = 101;
constexpr int kNoTrans = 111;
constexpr int kTrans = 112;

}  // namespace nodra::blas::cblas
