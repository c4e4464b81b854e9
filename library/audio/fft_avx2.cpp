// The AVX2 FFT steps: four complex values per 256-bit vector (fft_ops_avx2.h).
#include "audio/fft_ops_avx2.h"

namespace nodra::audio::tovani::fft::fft_avx2 {

const FftKernels* kernels() { return bodyKernels<VectorOps<Avx2>>(); }

}  // namespace nodra::audio::tovani::fft::fft_avx2
