// The grid-sample family's kernels and launcher (grid_sample.h), in the build's
// element type: 18 instantiations in 2-D, 12 in 3-D.
#include "dnn/cuda/kernels/device_block.cuh"
#include "dnn/cuda/kernels/grid_sample.h"

namespace nodra::dnn::cuda::kernels {

namespace {

template <int Align, int Mode, int Padding>
__global__ void GridSample2DForward(T* output, const T* __restrict__ input,
                                    const T* __restrict__ grid, uint32_t n, int C, int Hin, int Win,
                                    int Hout, int Wout) {
    for (uint64_t i = gridIndex(); i < n; i += gridStride())
        gridSample2DItem<Align, Mode, Padding>(uint32_t(i), output, input, grid, C, Hin, Win, Hout,
                                               Wout);
}

template <int Align, int Mode, int Padding>
__global__ void GridSample3DForward(T* output, const T* __restrict__ input,
                                    const T* __restrict__ grid, uint32_t n, int C, int Din, int Hin,
                                    int Win, int Dout, int Hout, int Wout) {
    for (uint64_t i = gridIndex(); i < n; i += gridStride())
        gridSample3DItem<Align, Mode, Padding>(uint32_t(i), output, input, grid, C, Din, Hin, Win,
                                               Dout, Hout, Wout);
}

template <bool ThreeD>
struct Launch {
    T* output;
    const T* input;
    const T* grid;
    uint32_t n;
    const int* in;
    const int* out;
    int c;
    template <int Align, int Mode, int Padding>
    void run() const {
        const unsigned blocks = unsigned(elementBlocks(n));
        if constexpr (ThreeD)
            GridSample3DForward<Align, Mode, Padding><<<blocks, kBlockThreads>>>(
                output, input, grid, n, c, in[0], in[1], in[2], out[0], out[1], out[2]);
        else
            GridSample2DForward<Align, Mode, Padding><<<blocks, kBlockThreads>>>(
                output, input, grid, n, c, in[0], in[1], out[0], out[1]);
    }
};

}  // namespace

cudaError_t launchGridSampleForward(T* output, const T* input, const T* grid, int n, int c,
                                    int spatialRank, const int* outputSpatial,
                                    const int* inputSpatial, int alignCorners, int mode,
                                    int paddingMode) {
    if (spatialRank != 2 && spatialRank != 3) return cudaGetLastError();
    const uint64_t count = gridSampleCount(n, c, spatialRank, outputSpatial);
    if (count == 0) return cudaSuccess;
    if (spatialRank == 2)
        dispatchGridSample<false>(
            alignCorners, mode, paddingMode,
            Launch<false>{output, input, grid, uint32_t(count), inputSpatial, outputSpatial, c});
    else
        dispatchGridSample<true>(
            alignCorners, mode, paddingMode,
            Launch<true>{output, input, grid, uint32_t(count), inputSpatial, outputSpatial, c});
    return cudaGetLastError();
}

}  // namespace nodra::dnn::cuda::kernels
