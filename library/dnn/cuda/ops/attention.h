// The attention handles: out = softmax(scale * Q.K + mask).V per batch item and
// head, on the logical dims (W, H, C, N) of Q (d, Lq), K (Lk, d: already
// transposed), V (dv, Lk), the optional mask (Lk or 1, Lq or 1, C or 1, N or 1) and
// the output (dv, Lq), all read and written in NCHW order.
//
// At creation the module picks one of two kinds from the device's shared memory:
// FlashAttentionHandle (one fused kernel, kernels/attention.h, in 64 x 64 tiles) when
// its smaller layout fits under the opt-in limit, else AttentionNaiveHandle (two
// cuBLASLt products around the softmax kernels, with a score buffer of
// Lk x Lq x C x N elements). Everything is sized for the shapes of creation; the
// update answers false when a memory changed or its dims did (Handle::isBoundTo).
#pragma once

#include <array>
#include <cstdint>
#include <memory>

#include "dnn/cuda/device/device_api.h"
#include "dnn/cuda/runtime/handle.h"

namespace nodra::dnn::cuda {

using AttentionDims = std::array<uint32_t, 4>;  // W, H, C, N

// The flash kernel's launch settings for a device and an output row width dv.
struct FlashChoice {
    bool flash = false;        // false: the naive handle
    unsigned sharedBytes = 0;  // dynamic shared memory per block
    bool raiseLimit = false;   // above the default per-block limit: opt in first
    bool extraTile = false;    // the shared accumulator (one more 64 x dv tile)
};
FlashChoice chooseFlashAttention(const DeviceProperties& properties, uint32_t dv);

// One cuBLASLt product prepared once: its descriptor, the layouts of A, B and C (C
// serves as D too), the heuristic's algorithm and the strided batch. The objects are
// destroyed with the plan (C, B, A, then the descriptor); every failing call throws
// "cuBLAS failure(...)".
class MatmulPlan {
public:
    explicit MatmulPlan(DeviceApi& api) : api_(api) {}
    ~MatmulPlan();
    MatmulPlan(const MatmulPlan&) = delete;
    MatmulPlan& operator=(const MatmulPlan&) = delete;

    // Compute type 32F, scale type 32F, no transposes, the default epilogue.
    void setDescriptor();
    // Column-major layouts of `dataType`: {rows, columns, leading dimension} each.
    void createLayouts(int dataType, const std::array<uint64_t, 3>& a,
                       const std::array<uint64_t, 3>& b, const std::array<uint64_t, 3>& c);
    // One call over `count` slices, each operand advancing by its offset (elements).
    void setStridedBatch(int32_t count, int64_t offsetA, int64_t offsetB, int64_t offsetC);
    // The heuristic's first algorithm under a 4 MiB workspace limit (none found: the
    // library chooses at run time, without workspace).
    void chooseAlgorithm(LibraryObject lt, LibraryObject preference);

    LibraryObject descriptor = 0, layoutA = 0, layoutB = 0, layoutC = 0;
    uint64_t workspaceSize = 0;
    MatmulAlgorithm algorithm;
    bool algorithmFound = false;
    bool stridedBatch = false;

private:
    DeviceApi& api_;
};

// The naive path's score dims (Lk, Lq, the output's C and N) and its two products:
// S = Q.K (column-major S' = K'.Q') and out = P.V (out' = V'.P'). A product covers
// every slice in one strided call when each operand is either of the score's (C, N)
// or of (1, 1), and there is more than one slice.
AttentionDims attentionScoreDims(const AttentionDims& out, const AttentionDims& q,
                                 const AttentionDims& v);
void planScoreProduct(MatmulPlan& plan, int dataType, const AttentionDims& q,
                      const AttentionDims& k, const AttentionDims& score);
void planOutputProduct(MatmulPlan& plan, int dataType, const AttentionDims& out,
                       const AttentionDims& v, const AttentionDims& score);

// The product of a plan without a strided batch, once per (batch b, head h) slice
// i = b * C.C + h: each operand's slice chosen by b and h, 0 along its axes of 1;
// C's slice is i. The first failing status ends the loop; 0 for no slice.
int matmulPerSlice(DeviceApi& api, LibraryObject lt, const MatmulPlan& plan, const float* alpha,
                   const void* a, const void* b, const float* beta, void* c,
                   const AttentionDims& aDims, const AttentionDims& bDims,
                   const AttentionDims& cDims, uint32_t slices, void* workspace,
                   size_t elementBytes);

// The mask's broadcast flags against the score dims, W first.
std::array<bool, 4> attentionMaskFlags(const AttentionDims& mask, const AttentionDims& score);

// Bound memories: output, query, key, value, mask (empty when absent).
class AttentionHandle : public Handle {
public:
    float scale = 1.0f;
};

class FlashAttentionHandle final : public AttentionHandle {
public:
    static constexpr unsigned kKeyTile = 64;
    static constexpr unsigned kQueryTile = 64;
    FlashChoice choice;
};

class AttentionNaiveHandle final : public AttentionHandle {
public:
    explicit AttentionNaiveHandle(DeviceApi& api) : first(api), second(api), api_(api) {}
    // Frees the row and score buffers; the plans go after (second, then first).
    ~AttentionNaiveHandle() override;
    AttentionNaiveHandle(const AttentionNaiveHandle&) = delete;
    AttentionNaiveHandle& operator=(const AttentionNaiveHandle&) = delete;

    AttentionDims scoreDims{};
    uint64_t scoreCount = 0;
    MatmulPlan first;   // S = Q.K
    MatmulPlan second;  // out = P.V
    void* scores = nullptr;
    void* rowStats = nullptr;  // the softmax's two elements per row

private:
    DeviceApi& api_;
};

}  // namespace nodra::dnn::cuda
