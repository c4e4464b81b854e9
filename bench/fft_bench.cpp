// The FFT facade beside FFTW (single precision, where libfftw3-dev is installed):
// complex and real forward transforms, the object (and FFTW's FFTW_MEASURE plan)
// made outside the timed loop, for powers of two, 3 x 2^k, a speech frame of 400
// and primes; and the construction of an FFT object per length. Real input gives
// the full spectrum here and the half spectrum in FFTW's r2c. Run single-threaded,
// pinned to one core: taskset -c N fft_bench.
#include <benchmark/benchmark.h>

#include <complex>
#include <cstdint>
#include <vector>

#include "audio/fft.h"

#ifdef NODRA_BENCH_FFTW
#include <fftw3.h>
#endif

namespace {

using nodra::audio::tovani::FFT;
using Complex = std::complex<float>;

const std::vector<int64_t> kLengths = {64,   256,   512, 1024, 4096, 65536, 96,  384,
                                       3072, 12288, 400, 17,   101,  1009,  4099};

void lengths(benchmark::internal::Benchmark* b) {
    for (int64_t n : kLengths) b->Arg(n);
}

std::vector<Complex> signal(size_t n) {
    std::vector<Complex> x(n);
    for (size_t i = 0; i < n; ++i) x[i] = Complex(0.25f * (i % 7) - 0.5f, 0.125f * (i % 5));
    return x;
}

void BM_FftComplex(benchmark::State& state) {
    const auto n = static_cast<uint32_t>(state.range(0));
    FFT fft(n, true);
    const std::vector<Complex> in = signal(n);
    std::vector<Complex> out(n);
    for (auto _ : state) {
        fft.executeComplex(in.data(), out.data());
        benchmark::DoNotOptimize(out.data());
    }
}
BENCHMARK(BM_FftComplex)->Apply(lengths);

void BM_FftReal(benchmark::State& state) {
    const auto n = static_cast<uint32_t>(state.range(0));
    FFT fft(n, true);
    std::vector<float> in(n);
    for (size_t i = 0; i < n; ++i) in[i] = 0.25f * (i % 7) - 0.5f;
    std::vector<Complex> out(n);
    for (auto _ : state) {
        fft.executeReal(in.data(), out.data());
        benchmark::DoNotOptimize(out.data());
    }
}
BENCHMARK(BM_FftReal)->Apply(lengths);

// Tables, plan and buffers of one forward object, as the spectral layers pay per
// transform.
void BM_FftConstruct(benchmark::State& state) {
    const auto n = static_cast<uint32_t>(state.range(0));
    for (auto _ : state) {
        FFT fft(n, true);
        benchmark::DoNotOptimize(&fft);
    }
}
BENCHMARK(BM_FftConstruct)->Apply(lengths);

#ifdef NODRA_BENCH_FFTW
void BM_FftwComplex(benchmark::State& state) {
    const auto n = static_cast<int>(state.range(0));
    auto* in = static_cast<fftwf_complex*>(fftwf_malloc(sizeof(fftwf_complex) * n));
    auto* out = static_cast<fftwf_complex*>(fftwf_malloc(sizeof(fftwf_complex) * n));
    fftwf_plan plan = fftwf_plan_dft_1d(n, in, out, FFTW_FORWARD, FFTW_MEASURE);
    const std::vector<Complex> x = signal(n);
    for (int i = 0; i < n; ++i) {
        in[i][0] = x[i].real();
        in[i][1] = x[i].imag();
    }
    for (auto _ : state) {
        fftwf_execute(plan);
        benchmark::DoNotOptimize(out);
    }
    fftwf_destroy_plan(plan);
    fftwf_free(in);
    fftwf_free(out);
}
BENCHMARK(BM_FftwComplex)->Apply(lengths);

void BM_FftwReal(benchmark::State& state) {
    const auto n = static_cast<int>(state.range(0));
    auto* in = static_cast<float*>(fftwf_malloc(sizeof(float) * n));
    auto* out = static_cast<fftwf_complex*>(fftwf_malloc(sizeof(fftwf_complex) * (n / 2 + 1)));
    fftwf_plan plan = fftwf_plan_dft_r2c_1d(n, in, out, FFTW_MEASURE);
    for (int i = 0; i < n; ++i) in[i] = 0.25f * (i % 7) - 0.5f;
    for (auto _ : state) {
        fftwf_execute(plan);
        benchmark::DoNotOptimize(out);
    }
    fftwf_destroy_plan(plan);
    fftwf_free(in);
    fftwf_free(out);
}
BENCHMARK(BM_FftwReal)->Apply(lengths);
#endif

}  // namespace
