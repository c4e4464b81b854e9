// Fused scaled dot-product attention on float32 tensors, for every (batch, head)
// item of the output's leading axes:
//   out = softmax over each row of (scale * (Q x Kt) + M) x V
// with Q (..., Sq, D), the key operand Kt (..., D, Sk), V (..., Sk, dv), the
// optional additive mask M (..., Sq or 1, Sk) and the output (..., Sq, dv). The
// leading axes of the operands and the mask broadcast against the output's (an axis
// of size 1, or one an operand lacks, serves every index); the mask is never
// broadcast along the keys.
//
// The Sq x Sk score matrix is never built: the kernel works on score tiles of at
// most 12288 floats, 32768 with the products on the sgemm on one thread or while
// such tiles give every pool thread four (item, query block) pairs (query blocks of
// about equal rows, a multiple of 6). With Sk <= 256 each row's
// softmax is taken in one pass; otherwise the keys are streamed in blocks of 256 with a running
// maximum and sum per query row, the output rows kept normalised after every block. The (item,
// query block) pairs are shared out over jobs (two per pool thread, or one per pair when they are
// fewer than four per thread; one on a single-threaded pool) whose tile products run on the
// single-threaded sgemm of their own instruction set, or, on the AVX-512 core, on its own
// register-tile products (the sgemm's packing made the 128 x 128 x 64 products of a
// BERT-base head take 2.5 ms for 12 heads).
//
// A row whose scores are all -inf gives every key of the row the same weight, on
// every core.
//
// TransposeAttention reads each of Q, Kt and V through an optional permutation
// (logical axis i is stored axis perm[i], as the ONNX Transpose), with strides and
// sgemm transpose flags and without a permuted copy, and writes the output through
// one that keeps its last axis (the heads' rows of an encoder layer straight into
// the (batch, token, head, dv) layout the next product reads). An operand may also
// fix the index of its first logical axis (after the permutation): it then reads the
// matrices of that index alone, the axis dropped, as a Gather of one index along the
// first axis of the permuted tensor would give them (the query, key and value slices
// of one stacked projection read in place).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "core/simd/kernel_family.h"

namespace nodra::core {
class ConstTensor;
class Tensor;
}  // namespace nodra::core

namespace nodra::core::simd {

// The planning figures of the last compute (for tests and diagnostics).
struct AttentionPlan {
    uint64_t queryBlock = 0;       // qb
    uint64_t keyBlock = 0;         // kb
    uint64_t queryBlockCount = 0;  // ceil(Sq / qb)
    uint64_t keyBlockCount = 0;    // ceil(Sk / kb)
    int32_t items = 0;             // (batch, head) items
    int32_t jobs = 0;              // job records of the split
};

using AttentionPermutation = std::optional<std::vector<int32_t>>;
// The fixed index of an operand's first logical axis; absent: the operand as permuted.
using AttentionLeadingIndex = std::optional<uint32_t>;

class Attention {
public:
    Attention() = default;
    Attention(const Attention&) = delete;
    Attention& operator=(const Attention&) = delete;
    virtual ~Attention();

    // Keeps the context and the scale; the cached plan stays.
    virtual void configure(KernelContext context, int32_t datatype, float scale) = 0;
    // Keeps a view of the mask for the later computes; null drops it. The data must
    // stay valid until the last compute that uses it.
    virtual void setMask(const core::ConstTensor* mask) = 0;
    // Writes the output. Every operand is float32; the shapes are checked against
    // each other (NodraInternalLogicError when they do not fit, nothing written).
    virtual void compute(core::Tensor& output, const core::ConstTensor& query,
                         const core::ConstTensor& key, const core::ConstTensor& value) = 0;
    // 1 (float32).
    virtual int32_t getDatatype() const = 0;
    virtual AttentionPlan plan() const = 0;

    // The best core for the processor, configured; empty for any type but 1.
    static std::shared_ptr<Attention> create(KernelContext context, int32_t datatype, float scale);
    static std::shared_ptr<Attention> createBestCore(const KernelContext& context,
                                                     int32_t datatype);
    // AVX-512, AVX2 (with FMA), SSE2, NOSIMD; each factory builds its level's object, not
    // configured, for type 1 and nothing otherwise.
    using Factory = std::shared_ptr<Attention> (*)(int32_t datatype);
    static const KernelTable<Factory>& kernelTable();
};

class TransposeAttention : public Attention {
public:
    // Does nothing: scale, context and permutations come from configureTransposed.
    void configure(KernelContext context, int32_t datatype, float scale) override = 0;
    // As configure of Attention, then keeps the permutations (absent: the stored
    // tensor has the logical layout). An operand's permutation must be one of its
    // tensor's rank that keeps the stored last axis among the logical last two, the
    // output's one that keeps it last; compute refuses any other.
    virtual void configureTransposed(KernelContext context, int32_t datatype, float scale,
                                     const AttentionPermutation& queryPerm,
                                     const AttentionPermutation& keyPerm,
                                     const AttentionPermutation& valuePerm,
                                     const AttentionPermutation& outputPerm) = 0;
    // Keeps each operand's fixed leading index (absent: none; the default). An operand
    // with one needs a permuted rank of at least 3; compute refuses an index past its
    // axis.
    virtual void selectLeading(const AttentionLeadingIndex& query, const AttentionLeadingIndex& key,
                               const AttentionLeadingIndex& value) = 0;

    static std::shared_ptr<TransposeAttention> create(
        KernelContext context, int32_t datatype, float scale, const AttentionPermutation& queryPerm,
        const AttentionPermutation& keyPerm, const AttentionPermutation& valuePerm,
        const AttentionPermutation& outputPerm = std::nullopt);
    using Factory = std::shared_ptr<TransposeAttention> (*)(int32_t datatype);
    static const KernelTable<Factory>& kernelTable();
};

}  // namespace nodra::core::simd
