// The arg-reduction launchers on the host: the one-thread-per-output form loops over
// its items, the innermost-axis form runs each output's block on the block emulator.
#include <cstdio>
#include <string>

#include "dnn/cuda/kernels/host/block_emulator.h"
#include "dnn/cuda/kernels/reduce_arg.h"
#include "dnn/cuda/kernels/reduce_arg_items.h"

namespace nodra::dnn::cuda::kernels {

namespace {

// The extents A describe the outputs, whose number is their product; D goes to the item functions
// and sizes the blocks. Max and Last are template arguments, so the comparison and tie rule are
// fixed before the loops.
template <bool Max, bool Last, typename E>
cudaError_t reduceArg(E* output, const E* input, const uint3& A, const uint3& B, unsigned D) {
    const uint64_t n = uint64_t(A.x) * A.y * A.z;
    if (n == 0) return cudaSuccess;
    // The first extent decides the form. With A = {4, 2, 3} the 24 outputs are computed one after
    // another in this loop; with {1, 2, 3} each of the 6 outputs gets the threads of a block.
    if (A.x != 1) {
        for (uint64_t i = 0; i < n; ++i) reduceArgItem<Max, Last>(i, A, B, D, output, input);
        return cudaSuccess;
    }
    const unsigned threads = reduceArgBlockThreads(D);
    const uint64_t blocks = n < kMaxGridBlocks ? n : kMaxGridBlocks;
    // The shared memory holds one float and one unsigned per thread.
    const std::string fault = host::emulateGrid(
        unsigned(blocks), threads, threads * (sizeof(float) + sizeof(unsigned)),
        [&](const host::EmulatedBlock& block) {
            float* values = static_cast<float*>(block.shared());
            // The indices start right behind the values: with 8 threads the values fill bytes 0 to
            // 31 and the indices bytes 32 to 63. The size requested above must change along with
            // this layout.
            unsigned* indices = reinterpret_cast<unsigned*>(values + threads);
            // When there are more outputs than blocks, each block goes on with every blocks-th
            // output after its own, so none is skipped or computed twice.
            for (uint64_t o = block.block(); o < n; o += blocks)
                reduceArgBlockItem<Max, Last>(block, values, indices, o, B.z, D, output, input);
        });
    if (fault.empty()) return cudaSuccess;
    std::fprintf(stderr, "ReduceArgInnerSize1Forward: %s\n", fault.c_str());
    return cudaErrorLaunchFailure;
}

// Turns the run-time selectLast into a template argument. Max comes first so that callers state it
// and E is deduced.
template <bool Max, typename E>
cudaError_t dispatch(E* output, const E* input, const uint3* A, const uint3* B, unsigned D,
                     bool selectLast) {
    return selectLast ? reduceArg<Max, true>(output, input, *A, *B, D)
                      : reduceArg<Max, false>(output, input, *A, *B, D);
}

}  // namespace

// Defines the float and __half overloads of one reduction; the name only shapes the launcher's
// name, while IsMax selects the behaviour.
#define NODRA_CUDA_REDUCE_ARG_HOST(Name, IsMax)                                                   \
    cudaError_t launchReduceArg##Name##Forward(float* output, const float* input, const uint3* A, \
                                               const uint3* B, unsigned D, bool selectLast) {     \
        return dispatch<IsMax>(output, input, A, B, D, selectLast);                               \
    }                                                                                             \
    cudaError_t launchReduceArg##Name##Forward(__half* output, const __half* input,               \
                                               const uint3* A, const uint3* B, unsigned D,        \
                                               bool selectLast) {                                 \
        return dispatch<IsMax>(output, input, A, B, D, selectLast);                               \
    }
// The name and the flag are given separately, so they have to be kept matching by hand.
NODRA_CUDA_REDUCE_ARG_HOST(Max, true)
NODRA_CUDA_REDUCE_ARG_HOST(Min, false)
#undef NODRA_CUDA_REDUCE_ARG_HOST

}  // namespace nodra::dnn::cuda::kernels
