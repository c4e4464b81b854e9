// Matrix products on tensors. None multiplies by itself: every product is one
// row-major call of a BLAS module, BlasModule::sgemm for float32 or hgemm for
// float16, to the BLAS plug-in's module when the output's engine instance uses one
// and to the instance's built-in module otherwise. Transposition and broadcasting
// become the module's flags, leading dimensions and per-product addresses: no
// operand is copied. Results are dense: batch entry e of C (row-major over C's
// batch axes) is the M x N block at e * M * N.
//
// Errors (NodraInternalLogicError), raised before anything is read or written:
//   "Data type mismatch"                   operands of different element types;
//   "Unsupported data type for <op>"       C neither float32 nor float16 (float16
//                                          only with a module that computes it);
//   "<op>: ..." shape messages             operands that do not agree with C, or
//                                          whose matrices do not fit their storage.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "core/simd/blas_module.h"
#include "core/base/tensor.h"

namespace nodra::blas {
struct SgemmPackedB;
struct SgemmDotStreamB;
struct SgemmEpilogue;
}  // namespace nodra::blas

namespace nodra::core::tensor_op {

// C[..., M, N] = alpha * op(A)[..., M, K] * op(B)[..., K, N] for every entry of C's
// batch axes (all but the last two). A is stored [..., M, K], or [..., K, M] when
// transA; B [..., K, N], or [..., N, K] when transB. The operands' batch axes are
// aligned with C's at the right; an operand broadcasts along an axis it lacks or
// has of size 1. C, A and B have at least two axes. When B has no batch entries
// but one and A is plain and not broadcast, the batch is one tall product.
void batchMatmul(Tensor& C, const ConstTensor& A, const ConstTensor& B, bool transA, bool transB,
                 float alpha);

// The same with each operand read through an axis order instead of a flag:
// orderX[i] is the stored axis of X that is axis i of the product's view of X;
// the view's last two axes are the matrix rows and columns, one of which must be
// X's stored last axis (the row axis makes the operand transposed). A one-axis A
// is a one-row matrix (C then has no row axis) and a one-axis B a one-column
// matrix (C has no column axis); the orders count the axes after that promotion.
void batchMatmulTransposed(Tensor& C, const ConstTensor& A, const ConstTensor& B,
                           const std::vector<uint32_t>& orderA, const std::vector<uint32_t>& orderB,
                           float alpha);

// One product with alpha 1. K is A's last axis (1 for a scalar), M its
// second-to-last (1 below two axes); N is B's last axis, or its second-to-last
// when transB (B stored [N, K]). C with two axes, or A with one: C[M, N] = A * op(B).
// Else B with one axis: C[M] = A * B (B a vector of K). Any other ranks raise
// "Unsupported tensor ranks for dot".
void dot(Tensor& C, const ConstTensor& A, const ConstTensor& B, bool transB);

// One module call with exactly these arguments: C = alpha * op(A) * op(B) +
// beta * C at leading dimensions lda, ldb and ldc over the tensors' data.
void gemm(bool transA, bool transB, int32_t M, int32_t N, int32_t K, float alpha,
          const ConstTensor& A, int32_t lda, const ConstTensor& B, int32_t ldb, float beta,
          Tensor& C, int32_t ldc);

// gemm()'s checks and its choice of module made once, for float32 products that
// differ only in their data (a recurrent layer's steps, each a small product whose
// checks and module lookup would otherwise cost a good part of it). The tensors
// given fix the types, the element counts the checks read and the module, as gemm()
// finds them for C; raises what gemm() raises, and "Unsupported data type for gemm"
// for anything but float32. run() is then gemm()'s module call on data of tensors of
// those shapes (the caller's to keep so), with no check.
class GemmSteps {
public:
    GemmSteps(bool transA, bool transB, int32_t M, int32_t N, int32_t K, const ConstTensor& A,
              int32_t lda, const ConstTensor& B, int32_t ldb, const Tensor& C, int32_t ldc);
    void run(float alpha, const float* A, const float* B, float beta, float* C) const {
        module_->sgemm(transA_, transB_, M_, N_, K_, alpha, A, lda_, B, ldb_, beta, C, ldc_);
    }

private:
    std::shared_ptr<blas::BlasModule> module_;
    bool transA_;
    bool transB_;
    uint32_t M_, N_, K_;
    int32_t lda_, ldb_, ldc_;
};

// B of gemm(transA, true, ...) (N rows of K at row stride ldb, float32) packed once
// for the owner's built-in sgemm, for a B that many products read (a layer's
// weights). Null where products would not read it: the BLAS plug-in serves float32
// for the owner, the selected sgemm family has no packed layout, B is not float32.
// Raises what gemm() raises for a B that does not fit its tensor.
std::shared_ptr<const blas::SgemmPackedB> packGemmB(const ConstTensor& B, int32_t N, int32_t K,
                                                    int32_t ldb);
// gemm(transA, true, M, N, K, alpha, A, lda, B, K, beta, C, ldc) reading B as packed
// by packGemmB: the same result as with the unpacked B. false, with nothing written,
// where the module cannot take it (see SimdBlasModule::sgemmPackedB); the caller then
// calls gemm(). float32 only. An epilogue (a bias, an activation) finishes each
// element of C when true is returned.
bool gemmPackedB(bool transA, int32_t M, int32_t N, int32_t K, float alpha, const ConstTensor& A,
                 int32_t lda, const blas::SgemmPackedB& B, float beta, Tensor& C, int32_t ldc,
                 const blas::SgemmEpilogue* epilogue = nullptr);

// B of a one-row gemm(false, true, 1, N, K, ...) (N rows of K at row stride ldb,
// float32) copied once in the built-in sgemm's one-stream layout of its dot form,
// for a B that many one-row products read once each (a classifier's weights). Null
// where products would not read it: the BLAS plug-in serves float32 for the owner,
// the selected family has no such form, B is not float32. Raises what gemm() raises
// for a B that does not fit its tensor.
std::shared_ptr<const blas::SgemmDotStreamB> packGemmDotStream(const ConstTensor& B, int32_t N,
                                                               int32_t K, int32_t ldb);
// C[0..N) = alpha * A * B for A one row of K floats, B as copied by
// packGemmDotStream: gemm(false, true, 1, N, K, alpha, A, K, B, K, 0, C, N)'s result
// with the stored B. false, with nothing written, where the module cannot take it
// (see SimdBlasModule::sgemmDotStream); the caller then calls gemm(). float32 only.
bool gemmDotStream(int32_t N, int32_t K, float alpha, const ConstTensor& A,
                   const blas::SgemmDotStreamB& B, Tensor& C);

// The BLAS plug-in's module when the owner uses it and it computes the type (1,
// or 10 when it reports float16); empty otherwise.
std::shared_ptr<blas::BlasModule> pluginBlasModule(const TensorOwner& owner, int32_t datatype);
// The owner's built-in module for type 1, or 10 when it reports float16; empty
// otherwise (and when the owner is gone).
std::shared_ptr<blas::BlasModule> simdBlasModule(const TensorOwner& owner, int32_t datatype);
// Whether the BLAS plug-in serves products of this type for the owner.
bool hasBlasModule(int32_t datatype, const TensorOwner& owner);
// The element type a layer computes a product of these sizes in: the candidate.
int32_t matmulComputeDatatype(int32_t candidate, int32_t batch, int32_t M, int32_t N, int32_t K,
                              const TensorOwner& owner);

// How a batch of `count` products of `work` multiply-adds each is spread over a
// pool of `threads` when the built-in module computes them. The batch is worth
// tasks = util::tasksForWork(threads, count * work, util::kMinTaskMultiplyAdds)
// tasks:
//   Serial:     one after another on the calling thread: nothing to spread (work
//               0) or less than two tasks' worth, so the pool is not woken;
//   SplitBatch: at least `tasks` products, or products below two tasks' worth
//               each: the batch is cut into chunks of `grain` = ceil(count / tasks)
//               products, each product on one thread;
//   TaskSet:    fewer, large products: each is cut into `budget` =
//               ceil(tasks / count) chunks posted to one task set that the caller
//               waits on.
struct BatchDivision {
    enum class Mode { Serial, SplitBatch, TaskSet };
    Mode mode;
    int64_t grain;
    int64_t budget;
};
BatchDivision divideBatch(uint64_t count, uint64_t work, uint32_t threads);

}  // namespace nodra::core::tensor_op
