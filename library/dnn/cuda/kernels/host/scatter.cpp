// The scatter family's launchers on the host: the updates applied in order, in both
// element types.
#include "dnn/cuda/kernels/scatter.h"

namespace nodra::dnn::cuda::kernels {

namespace {

// Applies scatter updates to an output that already holds the data to be updated, one after
// another on the calling thread. The launchers pick the float or __half instance, a second layer
// turns the run-time reduction into a template argument, and the loops find each update's target
// and combine it in place. Elements that no update targets keep their value, and so does the whole
// output when n is 0.
template <int32_t R, typename E>
void elementsLoop(uint64_t n, E* output, const E* updates, const E* indices,
                  const AxisElementRecords& r) {
    for (uint64_t i = 0; i < n; ++i) {
        // The offset is resolved once and the reference serves both the read and the write. When
        // two updates hit the same element, the later one combines with the earlier one's result,
        // so the ascending order of i matters.
        E& o = output[axisElementOffset(uint32_t(i), indices, r)];
        o = combineScatter<R>(o, updates[i]);
    }
}

template <int32_t R, typename E>
void ndLoop(uint64_t n, E* output, const E* updates, const E* indices, const ScatterNDRecords& r) {
    for (uint64_t i = 0; i < n; ++i) {
        uint32_t t = 0;
        // A false return means there is no target: update i is dropped and t is not used.
        if (scatterNDTarget(uint32_t(i), indices, r, &t))
            output[t] = combineScatter<R>(output[t], updates[i]);
    }
}

template <typename E>
cudaError_t elements(uint64_t n, E* output, const E* updates, const E* indices,
                     const AxisElementRecords& r, int32_t reduction) {
    // The reduction is tested once per launch, outside the loop. A value that is neither add nor
    // mul runs as kScatterNone; it is not reported as an error.
    if (reduction == kScatterAdd)
        elementsLoop<kScatterAdd>(n, output, updates, indices, r);
    else if (reduction == kScatterMul)
        elementsLoop<kScatterMul>(n, output, updates, indices, r);
    else
        elementsLoop<kScatterNone>(n, output, updates, indices, r);
    return cudaSuccess;
}

template <typename E>
cudaError_t nd(uint64_t n, E* output, const E* updates, const E* indices, const ScatterNDRecords& r,
               int32_t reduction) {
    // Same choice as in elements, with the same fallback to kScatterNone.
    if (reduction == kScatterAdd)
        ndLoop<kScatterAdd>(n, output, updates, indices, r);
    else if (reduction == kScatterMul)
        ndLoop<kScatterMul>(n, output, updates, indices, r);
    else
        ndLoop<kScatterNone>(n, output, updates, indices, r);
    return cudaSuccess;
}

}  // namespace

// The record is dereferenced before the loop looks at n, so r must point to a valid record even
// for an empty launch.
cudaError_t launchScatterElementsForward(uint64_t n, float* output, const float* updates,
                                         const float* indices, const AxisElementRecords* r,
                                         int32_t reduction) {
    return elements(n, output, updates, indices, *r, reduction);
}
cudaError_t launchScatterElementsForward(uint64_t n, __half* output, const __half* updates,
                                         const __half* indices, const AxisElementRecords* r,
                                         int32_t reduction) {
    return elements(n, output, updates, indices, *r, reduction);
}
cudaError_t launchScatterNDForward(uint64_t n, float* output, const float* updates,
                                   const float* indices, const ScatterNDRecords* r,
                                   int32_t reduction) {
    return nd(n, output, updates, indices, *r, reduction);
}
cudaError_t launchScatterNDForward(uint64_t n, __half* output, const __half* updates,
                                   const __half* indices, const ScatterNDRecords* r,
                                   int32_t reduction) {
    return nd(n, output, updates, indices, *r, reduction);
}

}  // namespace nodra::dnn::cuda::kernels
