// The flash attention launcher on the host: each block of the grid runs on the block
// emulator, its block index taken from the emulated block's linear one (x fastest).
// The shared-memory limit has nothing to raise here.
#include <cstdio>
#include <string>

#include "dnn/cuda/kernels/attention.h"
#include "dnn/cuda/kernels/host/block_emulator.h"

namespace nodra::dnn::cuda::kernels {

namespace {

// Functor handed to dispatchBroadcast, which picks the four mask parameters of run from the flags,
// while SharedAccumulator is already fixed by the type. run checks the grid size, emulates the
// blocks one after another and reports through `status`, as it returns nothing itself.
template <typename E, bool SharedAccumulator>
struct EmulateFlashAttention {
    FlashAttentionArgs<E> args;
    unsigned sharedBytes;
    // Points at the caller's variable and is written only on failure, so the caller has to set it
    // to success beforehand.
    cudaError_t* status;
    template <bool MaskBatch, bool MaskHead, bool MaskRow, bool MaskKey>
    void run() const {
        const unsigned bands = flashRowBlocks(args.qShape.y, args.rows);
        // Widening the first factor makes the whole product 64-bit; in 32 bits, 65536 * 65536
        // would come out as 0 and hide an oversized grid from the check below.
        const uint64_t blocks = uint64_t(bands) * args.outShape.z * args.outShape.w;
        // An empty grid is an error here, not a no-op: emulateGrid would run nothing for 0 blocks
        // and report no fault.
        if (blocks == 0 || blocks > kMaxGridBlocks) {
            *status = cudaErrorInvalidConfiguration;
            return;
        }
        const FlashAttentionArgs<E> a = args;
        const std::string fault = host::emulateGrid(
            unsigned(blocks), kFlashAttentionThreads, sharedBytes,
            [&](const host::EmulatedBlock& block) {
                const unsigned i = block.block();
                // Undoes the linear numbering. With 3 bands and outShape.z = 2, block 10 gives x =
                // 10 % 3 = 1, y = 3 % 2 = 1 and z = 3 / 2 = 1, and back again 1 + 3 * (1 + 2 * 1)
                // = 10.
                const uint3 index{i % bands, i / bands % a.outShape.z, i / bands / a.outShape.z};
                flashAttentionItem<MaskBatch, MaskHead, MaskRow, MaskKey, SharedAccumulator>(
                    block, static_cast<float*>(block.shared()), index, a);
            });
        // Blocks that ran before the fault have already done their writes, so the output may be
        // partly filled when this status is returned.
        if (!fault.empty()) {
            std::fprintf(stderr, "FlashAttentionTileRow: %s\n", fault.c_str());
            *status = cudaErrorLaunchFailure;
        }
    }
};

template <typename E>
cudaError_t flashAttention(E* out, const E* q, const E* k, const E* v, float scale, uint4 outShape,
                           uint4 qShape, uint4 kShape, uint4 vShape, E* mask, uint4 maskShape,
                           unsigned rows, unsigned keys, unsigned sharedBytes,
                           bool sharedAccumulator) {
    // Initialised by position: the order must follow the fields of FlashAttentionArgs, and
    // neighbouring members of the same type would swap silently.
    const FlashAttentionArgs<E> args{out,    q,      k,    v,         scale, outShape, qShape,
                                     kShape, vShape, mask, maskShape, rows,  keys};
    const unsigned flags = flashMaskFlags(mask != nullptr, outShape, qShape, vShape, maskShape);
    cudaError_t status = cudaSuccess;
    // Turns the run-time choice into a template argument; the two branches are otherwise the same.
    if (sharedAccumulator)
        dispatchBroadcast(flags, EmulateFlashAttention<E, true>{args, sharedBytes, &status});
    else
        dispatchBroadcast(flags, EmulateFlashAttention<E, false>{args, sharedBytes, &status});
    return status;
}

}  // namespace

cudaError_t launchFlashAttention(float* out, const float* q, const float* k, const float* v,
                                 float scale, uint4 outShape, uint4 qShape, uint4 kShape,
                                 uint4 vShape, float* mask, uint4 maskShape, unsigned rows,
                                 unsigned keys, unsigned sharedBytes, bool,
                                 bool sharedAccumulator) {
    return flashAttention(out, q, k, v, scale, outShape, qShape, kShape, vShape, mask, maskShape,
                          rows, keys, sharedBytes, sharedAccumulator);
}
cudaError_t launchFlashAttention(__half* out, const __half* q, const __half* k, const __half* v,
                                 float scale, uint4 outShape, uint4 qShape, uint4 kShape,
                                 uint4 vShape, __half* mask, uint4 maskShape, unsigned rows,
                                 unsigned keys, unsigned sharedBytes, bool,
                                 bool sharedAccumulator) {
    return flashAttention(out, q, k, v, scale, outShape, qShape, kShape, vShape, mask, maskShape,
                          rows, keys, sharedBytes, sharedAccumulator);
}

}  // namespace nodra::dnn::cuda::kernels
