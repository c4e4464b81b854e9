// The FFT's table of instruction-set levels and the process-wide choice among them.
#include "audio/fft_kernels.h"

namespace nodra::audio::tovani::fft {

const core::simd::KernelTable<FftKernelFactory>& fftKernelTable() {
    using core::simd::IsaLevel;
    static const core::simd::KernelTable<FftKernelFactory> table = {
        {IsaLevel::AVX512, &fft_avx512::kernels},
        {IsaLevel::AVX2, &fft_avx2::kernels},
        {IsaLevel::SSE2, &fft_sse2::kernels},
        {IsaLevel::NOSIMD, &fft_nosimd::kernels},
    };
    return table;
}

const FftKernels& selectedFftKernels() {
    static const FftKernels* const kernels = core::simd::createFromTable(fftKernelTable());
    return *kernels;
}

}  // namespace nodra::audio::tovani::fft
