// One core's fused multiply-add peak, measured: ten independent 8-lane FMA chains
// kept in registers (enough to cover the latency on two FMA ports), no memory
// traffic. The convolution benchmark divides its rates by this figure.
#include <immintrin.h>

#include <time.h>

namespace nodra::bench {

double fmaPeakGflopsAvx2() {
    constexpr int kChains = 10;
    constexpr long kIterations = 4'000'000;
    __m256 acc[kChains];
    for (int i = 0; i < kChains; ++i)
        acc[i] = _mm256_set1_ps(1.0f + 0.001f * static_cast<float>(i));
    const __m256 a = _mm256_set1_ps(0.999999f);
    const __m256 b = _mm256_set1_ps(1e-7f);
    double best = 0.0;
    for (int round = 0; round < 3; ++round) {
        // The thread's CPU time: a busy machine's preemption does not count.
        timespec t0{}, t1{};
        clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t0);
        for (long it = 0; it < kIterations; ++it) {
            for (int i = 0; i < kChains; ++i) acc[i] = _mm256_fmadd_ps(acc[i], a, b);
            // Keeps the chains in registers and the loop from being folded away.
            __asm__ volatile(""
                             : "+x"(acc[0]), "+x"(acc[1]), "+x"(acc[2]), "+x"(acc[3]), "+x"(acc[4]),
                               "+x"(acc[5]), "+x"(acc[6]), "+x"(acc[7]), "+x"(acc[8]),
                               "+x"(acc[9]));
        }
        clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t1);
        const double seconds = static_cast<double>(t1.tv_sec - t0.tv_sec) +
                               1e-9 * static_cast<double>(t1.tv_nsec - t0.tv_nsec);
        const double gflops =
            2.0 * 8.0 * kChains * static_cast<double>(kIterations) / seconds * 1e-9;
        if (gflops > best) best = gflops;
    }
    return best;
}

}  // namespace nodra::bench
