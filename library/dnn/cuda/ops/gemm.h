// The Gemm handle of the CUDA module: for each batch item Out = alpha * op(A) * op(B)
// + beta * C with row-major matrices in the two innermost logical axes (x columns,
// y rows) and the outer two (z inner, w outer) as batch, on cuBLAS (handed the
// transposed product Out^T = op(B)^T * op(A)^T, so cuBLAS's m is N and its first
// operand is B), with a cuBLASLt bias epilogue for a one-row C added once.
//
// The plan is made once, at creation, from the operands' logical dims (the update
// compares the memories' shapes, so it stays valid for the handle's life):
//   mode 1  strided-batched, when every operand's batch equals Out's or is 1;
//   mode 0  one product per batch item, for up to 12 irregular items (and one item);
//   mode 2  one pointer-array call, with the element offsets of each item's
//           matrices kept in the handle and the device address table beside them.
// C is copied into Out first with broadcasting (except on the bias epilogue path), and
// the product then accumulates with beta; without a C memory beta acts as 0.
#pragma once

#include <array>
#include <cstdint>
#include <utility>
#include <vector>

#include "dnn/cuda/device/device_api.h"
#include "dnn/cuda/runtime/handle.h"

namespace nodra::dnn::cuda {

enum class GemmMode : int32_t { Loop = 0, StridedBatched = 1, PointerArray = 2, Undefined = 3 };

// Logical dims x, y, z, w.
using GemmDims = std::array<uint32_t, 4>;

struct GemmPlan {
    int32_t transB = 0, transA = 0;  // cuBLAS's first and second transpose flags
    int32_t n = 0, m = 0, k = 0;     // Out.x (cuBLAS m), Out.y (cuBLAS n), inner
    float alpha = 1, beta = 0;
    int32_t batchCount = 1;
    GemmMode mode = GemmMode::Undefined;
    // Mode 0 and 2: per batch item the element offsets of B, A and Out, as three
    // consecutive thirds of 3 * batchCount entries.
    std::vector<uint64_t> offsets;
    uint64_t strideB = 0, strideA = 0, strideOut = 0;  // mode 1; 0: shared by every item
    int32_t ldb = 0, lda = 0, ldc = 0;                 // row strides in elements
};

// The plan of a Gemm of these logical dims.
GemmPlan planGemm(const GemmDims& out, const GemmDims& a, const GemmDims& b, float alpha,
                  float beta, bool transA, bool transB);

// The plan of a transposed matmul: permA and permB name, outermost first, the source
// axis bits (1 x, 2 y, 4 z, 8 w) of the permuted operand's w, z, y and x; beta is 1
// with a bias, else 0. A perm entry outside {1, 2, 4, 8} raises NodraDnnError
// "Unexpected perm value was passed.".
GemmPlan planTransposeMatmul(const GemmDims& out, const GemmDims& a, const GemmDims& b, bool bias,
                             const int32_t* permA, const int32_t* permB, float alpha);

// Whether a run takes the cuBLASLt bias epilogue for a C of these dims: a one-row C
// of Out's width added once (beta 1) to a single product.
bool usesBiasEpilogue(const GemmPlan& plan, const GemmDims& c);

// The cuBLAS math mode of a pointer-array call: pedantic when an offset is not a
// multiple of 16 bytes (4 float or 8 half elements), else the default.
int pointerArrayMathMode(const GemmPlan& plan, size_t elementBytes);

// The cuBLASLt matrix layouts of the plan's operands: {data type, rows, columns,
// leading dimension} of B (the first operand), A and the C/D output (leading
// dimension `outputLd`).
struct LtLayout {
    int dataType;
    uint64_t rows, cols;
    int64_t ld;
};
std::array<LtLayout, 3> ltLayouts(const GemmPlan& plan, int dataType, int64_t outputLd);

// The workspace every cuBLASLt product (the Gemm group's and the attention's naive
// path) declares and asks the heuristic to stay within, and the reduction schemes the
// heuristic may choose.
constexpr uint64_t kLtWorkspaceBytes = 4194304;
constexpr uint32_t kLtReductionMask = kCublasLtReductionSchemeComputeType;

// The cuBLASLt objects of one matmul call, destroyed by finish() or when the call
// goes. Each step's status is kept when it is the first failure, and later steps are
// skipped after one; the preference's and the heuristic's statuses are not failures.
class LtCall {
public:
    explicit LtCall(DeviceApi& api) : api_(api) {}
    ~LtCall();
    LtCall(const LtCall&) = delete;
    LtCall& operator=(const LtCall&) = delete;

    // The descriptor (compute and scale type float, the plan's transpositions, the
    // epilogue and its bias pointer when given) and the layouts of B, A and the
    // output (ltLayouts), each with its batch attributes: one item, offset 0.
    void describe(const GemmPlan& plan, int epilogue, const void* bias, int dataType,
                  int64_t outputLd);
    // The first heuristic answer within a 4 MiB workspace, false without one.
    bool heuristic(LibraryObject handle, MatmulHeuristic* result);
    // out = alpha * op(B) * op(A) + beta * out (+ the epilogue), column-major.
    void matmul(LibraryObject handle, float alpha, const void* b, const void* a, float beta,
                void* out, const MatmulAlgorithm* algorithm, void* workspace, size_t bytes);
    // Destroys the layouts and the descriptor; the first failing status of the call
    // (its destroys included), or success.
    int finish();
    bool failed() const { return status_ != kCublasStatusSuccess; }
    LibraryObject descriptor() const { return descriptor_; }
    const std::vector<LibraryObject>& layouts() const { return layouts_; }

private:
    void keep(int status);

    DeviceApi& api_;
    LibraryObject descriptor_ = 0;
    std::vector<LibraryObject> layouts_;
    int status_ = kCublasStatusSuccess;
};

// A device allocation freed when the holder goes.
class DeviceAllocation {
public:
    explicit DeviceAllocation(DeviceApi& api) : api_(api) {}
    ~DeviceAllocation() {
        if (pointer_ != nullptr) api_.free(pointer_);
    }
    DeviceAllocation(const DeviceAllocation&) = delete;
    DeviceAllocation& operator=(const DeviceAllocation&) = delete;
    void** out() { return &pointer_; }
    void* get() const { return pointer_; }

private:
    DeviceApi& api_;
    void* pointer_ = nullptr;
};

// Bound memories: output, A, B, C (empty without one).
class GemmHandle final : public Handle {
public:
    GemmHandle(DeviceApi& api, GemmPlan plan) : plan(std::move(plan)), pointerTable(api) {}
    const GemmPlan plan;
    // Mode 2: the device copy of the B, A and Out addresses of every item.
    DeviceAllocation pointerTable;
    std::vector<void*> addresses;
    // The first heuristic answer of the bias epilogue, queried on its first run.
    MatmulAlgorithm algorithm;
    bool algorithmCached = false;
};

}  // namespace nodra::dnn::cuda
