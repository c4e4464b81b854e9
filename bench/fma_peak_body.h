// One core's fused multiply-add peak, measured: independent FMA chains kept in
// registers, as many as the registers hold beside the two operands, no memory
// traffic. The chain loop is unrolled: rolled, the chains live on the stack and
// the loop measures store-to-load forwarding instead (a third of the peak).
// Each instruction set's unit instantiates it with its vector type; the
// convolution benchmark divides its rates by the figure of the kernel's level.
#pragma once

#include <time.h>

#include <cstddef>

namespace nodra::bench {

// Ops: `using V`, `kLanes`, `kChains`, `V set1(float)`, `V fmadd(V a, V b, V c)`
// (a * b + c).
template <class Ops>
double fmaPeakGflops() {
    using V = typename Ops::V;
    constexpr int kChains = Ops::kChains;
    constexpr long kIterations = 4'000'000;
    V acc[kChains];
#pragma GCC unroll 32
    for (int i = 0; i < kChains; ++i) acc[i] = Ops::set1(1.0f + 0.001f * static_cast<float>(i));
    const V a = Ops::set1(0.999999f);
    const V b = Ops::set1(1e-7f);
    double best = 0.0;
    for (int round = 0; round < 3; ++round) {
        // The thread's CPU time: a busy machine's preemption does not count.
        timespec t0{}, t1{};
        clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t0);
        for (long it = 0; it < kIterations; ++it) {
#pragma GCC unroll 32
            for (int i = 0; i < kChains; ++i) {
                acc[i] = Ops::fmadd(acc[i], a, b);
                // Keeps the chain in a register and the loop from being folded away.
                __asm__ volatile("" : "+v"(acc[i]));
            }
        }
        clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t1);
        const double seconds = static_cast<double>(t1.tv_sec - t0.tv_sec) +
                               1e-9 * static_cast<double>(t1.tv_nsec - t0.tv_nsec);
        const double gflops =
            2.0 * Ops::kLanes * kChains * static_cast<double>(kIterations) / seconds * 1e-9;
        if (gflops > best) best = gflops;
    }
    return best;
}

// The sum of data[0, count) read as vectors, kSums independent sums kept in
// registers (conv_bench's input-read ceiling). Ops: `using V`, `kLanes`,
// `V zero()`, `V load(const float*)`, `V add(V a, V b)`, `float total(V)`.
template <class Ops, int kSums>
float readFloats(const float* data, size_t count) {
    using V = typename Ops::V;
    constexpr size_t kStep = static_cast<size_t>(Ops::kLanes) * kSums;
    V sum[kSums];
#pragma GCC unroll 8
    for (int k = 0; k < kSums; ++k) sum[k] = Ops::zero();
    size_t i = 0;
    for (; i + kStep <= count; i += kStep) {
#pragma GCC unroll 8
        for (int k = 0; k < kSums; ++k) {
            sum[k] = Ops::add(sum[k], Ops::load(data + i + static_cast<size_t>(k) * Ops::kLanes));
        }
    }
    float rest = 0.0f;
    for (; i < count; ++i) rest += data[i];
#pragma GCC unroll 8
    for (int k = 1; k < kSums; ++k) sum[0] = Ops::add(sum[0], sum[k]);
    return Ops::total(sum[0]) + rest;
}

}  // namespace nodra::bench
