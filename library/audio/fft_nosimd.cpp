// The portable FFT steps: one complex value at a time.
#include "audio/fft_body.h"

namespace nodra::audio::tovani::fft::fft_nosimd {

const FftKernels* kernels() { return bodyKernels<ScalarOps>(); }

}  // namespace nodra::audio::tovani::fft::fft_nosimd
