// Transpose kernels: permute the axes of a dense row-major tensor of 4-byte
// elements. Elements are moved as raw 32-bit words, so every bit pattern (NaN
// payloads included) arrives unchanged.
//
// A permutation `perm` of rank n lists, for each output axis k, the input axis
// that becomes output axis k: output extent k = input extent perm[k].
//
// Usage: simplifyPermutation (optional), isSupported, create, run, then drop the
// kernel. One kernel object runs on one thread at a time.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "util/shape.h"
#include "core/simd/kernel_family.h"

namespace nodra::core {
class ConstTensor;
class Tensor;
}  // namespace nodra::core::tensor_op

namespace nodra::core::simd {

// Work split of the tile path (innermost axis moved): the P x Q plane of every
// outer position is cut into chunks of cP x cQ blocks of 4 x 4 elements, nP
// chunks along P and nQ along Q; jobs = nP * nQ * outer positions, and each task
// of the parallel loop takes whole grains of jobs.
struct TransposeTilePlan {
    int64_t chunkP = 0;  // cP, in blocks
    int64_t chunkQ = 0;  // cQ, in blocks
    int64_t countP = 0;  // nP
    int64_t countQ = 0;  // nQ
    int64_t jobs = 0;
    int64_t grain = 1;
};

// The split for a plane of p x q elements repeated `outer` times on `threads`
// threads. p, q and outer are at least 1.
TransposeTilePlan planTransposeTiles(int64_t p, int64_t q, int64_t outer, int64_t threads);

class Transpose {
public:
    Transpose() = default;
    Transpose(const Transpose&) = delete;
    Transpose& operator=(const Transpose&) = delete;
    virtual ~Transpose();

    // Stores the context and the layout. The shapes must have the rank of perm,
    // perm must be a permutation of 0 .. n-1 and outShape's extent k must be
    // inShape's extent perm[k]; the tensor must hold fewer than 2^31 elements.
    // Anything else raises NodraInternalLogicError and leaves the kernel
    // unconfigured (rank 0).
    virtual void configure(KernelContext context, const Shape& outShape, const Shape& inShape,
                           const std::vector<int32_t>& perm) = 0;
    // True when the configured rank is below 2: the output is a plain copy.
    virtual bool isTrivial() const = 0;
    // Writes every output element exactly once. dst and src must hold at least the
    // configured element count (NodraInternalLogicError otherwise) and must not
    // overlap. Runs on the thread pool of the context's instance when it has one.
    virtual void run(core::Tensor& dst, const core::ConstTensor& src) = 0;
    // The same on raw buffers laid out as configured; nothing is checked.
    virtual void runData(void* dst, const void* src) = 0;
    virtual bool isAvailable() const = 0;

    // Drops axes of extent 1 and merges input axes that stay adjacent in the
    // output. outExtents: merged extents in output order; inExtents: the same in
    // input order; reducedPerm: the permutation over the merged axes. All three
    // are empty when every extent is 1. extents and perm have `rank` entries;
    // perm must be a permutation of 0 .. rank-1 and a merged extent must stay
    // below 2^31 (NodraInternalLogicError otherwise).
    static void simplifyPermutation(std::vector<int32_t>& outExtents,
                                    std::vector<int32_t>& inExtents,
                                    std::vector<int32_t>& reducedPerm, const uint32_t* extents,
                                    const int32_t* perm, int32_t rank);

    // True when `perm` (n entries) holds every value 0 .. n-1 once.
    static bool isPermutation(const int32_t* perm, int32_t n);

    // True exactly for element type 1 (float32).
    static bool isSupported(const KernelContext& context, int32_t datatype);
    // The best core for the processor, configured; empty for any type but 1.
    static std::shared_ptr<Transpose> create(KernelContext context, const Shape& outShape,
                                             const Shape& inShape, int32_t datatype,
                                             const std::vector<int32_t>& perm);
    // The best core for the processor, not configured; empty for any type but 1.
    static std::shared_ptr<Transpose> createBestCore(const KernelContext& context,
                                                     int32_t datatype);
    // The family's levels, best first: AVX2, SSE2, NOSIMD. Each factory builds its
    // level's core, not configured, for type 1 and nothing otherwise.
    using Factory = std::shared_ptr<Transpose> (*)(int32_t datatype);
    static const KernelTable<Factory>& kernelTable();
};

}  // namespace nodra::core::simd
