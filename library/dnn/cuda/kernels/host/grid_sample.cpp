// The grid-sample launcher on the host: loops over the items, in both element types.
#include "dnn/cuda/kernels/grid_sample.h"

namespace nodra::dnn::cuda::kernels {

namespace {

// A functor for dispatchGridSample. The rank is fixed by the type, while alignment, mode and
// padding become template arguments of run, so the loop has no run-time choice left.
template <typename E, bool ThreeD>
struct Loop {
    E* output;
    const E* input;
    const E* grid;
    uint32_t n;
    // The two extent arrays are kept as pointers and not copied, so the caller's arrays must
    // outlive the run.
    const int* in;
    const int* out;
    int c;
    template <int Align, int Mode, int Padding>
    void run() const {
        for (uint32_t i = 0; i < n; ++i) {
            // The branch not taken is discarded at compile time. A two-dimensional loop therefore
            // never touches in[2] or out[2], which an array of two extents does not have.
            if constexpr (ThreeD)
                gridSample3DItem<Align, Mode, Padding>(i, output, input, grid, c, in[0], in[1],
                                                       in[2], out[0], out[1], out[2]);
            else
                gridSample2DItem<Align, Mode, Padding>(i, output, input, grid, c, in[0], in[1],
                                                       out[0], out[1]);
        }
    }
};

// Checks the rank and the item count, then turns the run-time rank into a type.
template <typename E>
cudaError_t sample(E* output, const E* input, const E* grid, int n, int c, int spatialRank,
                   const int* outputSpatial, const int* inputSpatial, int alignCorners, int mode,
                   int paddingMode) {
    // Any other rank returns success with the output untouched, so a caller cannot detect it from
    // the status.
    if (spatialRank != 2 && spatialRank != 3) return cudaSuccess;
    // The count is computed in 64 bits but handed to the loop as 32 bits, so it must stay below
    // 2^32.
    const uint64_t count = gridSampleCount(n, c, spatialRank, outputSpatial);
    if (count == 0) return cudaSuccess;
    // The rank flag appears twice in each branch, once for the dispatcher and once for the loop
    // type, and the two must agree.
    if (spatialRank == 2)
        dispatchGridSample<false>(
            alignCorners, mode, paddingMode,
            Loop<E, false>{output, input, grid, uint32_t(count), inputSpatial, outputSpatial, c});
    else
        dispatchGridSample<true>(
            alignCorners, mode, paddingMode,
            Loop<E, true>{output, input, grid, uint32_t(count), inputSpatial, outputSpatial, c});
    return cudaSuccess;
}

}  // namespace

cudaError_t launchGridSampleForward(float* output, const float* input, const float* grid, int n,
                                    int c, int spatialRank, const int* outputSpatial,
                                    const int* inputSpatial, int alignCorners, int mode,
                                    int paddingMode) {
    return sample(output, input, grid, n, c, spatialRank, outputSpatial, inputSpatial, alignCorners,
                  mode, paddingMode);
}
cudaError_t launchGridSampleForward(__half* output, const __half* input, const __half* grid, int n,
                                    int c, int spatialRank, const int* outputSpatial,
                                    const int* inputSpatial, int alignCorners, int mode,
                                    int paddingMode) {
    return sample(output, input, grid, n, c, spatialRank, outputSpatial, inputSpatial, alignCorners,
                  mode, paddingMode);
}

}  // namespace nodra::dnn::cuda::kernels
