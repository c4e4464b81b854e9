// OpenBLAS's entry points for the benchmarks that measure it beside the built-in
// kernels (linked where libopenblas is installed: NODRA_BENCH_OPENBLAS). Declared
// here rather than through cblas.h, which the system may map to another CBLAS; the
// enumerations are plain ints in the C calling convention.
#pragma once

#ifdef NODRA_BENCH_OPENBLAS
extern "C" {
void cblas_sgemm(int order, int transA, int transB, int M, int N, int K, float alpha,
                 const float* A, int lda, const float* B, int ldb, float beta, float* C, int ldc);
void openblas_set_num_threads(int threads);
}
constexpr int kCblasRowMajor = 101;
constexpr int kCblasNoTrans = 111;
constexpr int kCblasTrans = 112;
#endif
