// The transposed-convolution kernel on decoder-style shapes, side by side with the
// reference path: one sgemm of the built-in BLAS module, columns = W^T x X
// ([C_out * K] x [C_in] times [C_in] x [in positions]), then a col2im scatter that
// adds every column into the output (started from the bias). One thread and every
// thread this process may use; GFLOP/s counts 2 C_in C_out K (in positions) per run.
#include <benchmark/benchmark.h>
#include <sched.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <vector>

#include "core/base/kernel_context.h"
#include "core/base/tensor.h"
#include "core/simd/deconvolution.h"
#include "core/simd/simd_blas_module.h"
#include "runtime/nodra_instance.h"
#include "util/shape.h"
#include "util/thread_pool.h"

#include "bench_support.h"

namespace {

using nodra::bench::threadsOf;

using nodra::NodraInstance;
using nodra::core::ConstTensor;
using nodra::core::Shape;
using nodra::core::Tensor;

// One kernel, stride, pad and output padding serve every spatial axis; the length of `in` gives
// the number of those axes, and the scatter below handles one or two.
struct DeconvShape {
    int32_t inChannels, outChannels;
    std::vector<int32_t> in;
    int32_t kernel, stride, pad, outputPadding;
};

// 1x256x16x16 -> 32x32 (k 4, s 2, pad 1); 1x64x64x64 k 2 s 2; 1x512x8x8 k 3 s 2 pad 1
// output padding 1; a 1-D upsampler 1x128x4000 k 16 s 8 pad 4.
const DeconvShape kShapes[] = {
    {256, 128, {16, 16}, 4, 2, 1, 0},
    {64, 32, {64, 64}, 2, 2, 0, 0},
    {512, 256, {8, 8}, 3, 2, 1, 1},
    {128, 64, {4000}, 16, 8, 4, 0},
};

// Owns the buffers of one case, batch size one. Both benchmarks build it from the same table with
// the same fixed fill, so they compute on identical inputs.
struct Problem {
    DeconvShape s;
    std::vector<int32_t> out;
    int64_t inPositions = 1, outPositions = 1, taps = 1;
    std::vector<float> x, w, b, y;

    explicit Problem(const DeconvShape& shape) : s(shape) {
        for (int32_t extent : s.in) {
            // Transposed-convolution extent per axis: 16 with kernel 4, stride 2, pad 1 gives 2 *
            // 15 + 0 + 4 - 2 = 32; the 1-D row gives 8 * 3999 + 0 + 16 - 8 = 32000.
            out.push_back(s.stride * (extent - 1) + s.outputPadding + s.kernel - 2 * s.pad);
            inPositions *= extent;
            outPositions *= out.back();
            taps *= s.kernel;
        }
        x.resize(static_cast<size_t>(s.inChannels * inPositions));
        // Laid out as [C_in][C_out][taps], where taps is the kernel size raised to the number of
        // axes. The sgemm path relies on this order.
        w.resize(static_cast<size_t>(s.inChannels * s.outChannels * taps));
        b.resize(static_cast<size_t>(s.outChannels));
        y.resize(static_cast<size_t>(s.outChannels * outPositions));
        for (size_t i = 0; i < x.size(); ++i) x[i] = static_cast<float>(i % 17) * 0.03f - 0.2f;
        for (size_t i = 0; i < w.size(); ++i) w[i] = static_cast<float>(i % 13) * 0.01f - 0.05f;
        for (size_t i = 0; i < b.size(); ++i) b[i] = static_cast<float>(i % 5) * 0.1f;
    }
    std::vector<uint32_t> dims(int32_t channels, const std::vector<int32_t>& spatial) const {
        std::vector<uint32_t> d = {1, static_cast<uint32_t>(channels)};
        for (int32_t v : spatial) d.push_back(static_cast<uint32_t>(v));
        return d;
    }
    double flops() const {
        // The leading 2.0 keeps the whole product in double. First shape: 2 * 256 * 128 * 16 * 256
        // = 268435456, about 0.27 GFLOP per run; adding the bias is not counted.
        return 2.0 * s.inChannels * s.outChannels * static_cast<double>(taps) * inPositions;
    }
};

void setFlops(benchmark::State& state, const Problem& p) {
    // The counter takes the work of a single run; the library multiplies it by the iterations and
    // divides by the elapsed time.
    state.counters["GFLOP/s"] =
        benchmark::Counter(p.flops() * 1e-9, benchmark::Counter::kIsIterationInvariantRate);
}

// Args: shape index, threads (0: all).
void BM_DeconvKernel(benchmark::State& state) {
    Problem p(kShapes[state.range(0)]);
    auto instance = std::make_shared<NodraInstance>(threadsOf(state.range(1)));
    const auto rank = static_cast<int32_t>(p.s.in.size());
    const std::vector<int32_t> k(rank, p.s.kernel), st(rank, p.s.stride), pad(rank, p.s.pad);
    auto kernel = nodra::core::simd::DeconvolutionND::create(kernelContextOf(instance), rank,
                                                             k.data(), st.data(), pad.data(), 1,
                                                             p.s.outChannels, p.s.inChannels);
    std::vector<uint32_t> wDims = {static_cast<uint32_t>(p.s.inChannels),
                                   static_cast<uint32_t>(p.s.outChannels)};
    for (int32_t i = 0; i < rank; ++i) wDims.push_back(static_cast<uint32_t>(p.s.kernel));
    // Weights and bias are handed over before the loop, so only compute is timed.
    kernel->setup(ConstTensor(p.w.data(), Shape(wDims), 1, {}));
    kernel->setBias(ConstTensor(p.b.data(), Shape(1, p.s.outChannels, 1, 1), 1, {}));
    Tensor y(p.y.data(), Shape(p.dims(p.s.outChannels, p.out)), 1, {});
    const ConstTensor x(p.x.data(), Shape(p.dims(p.s.inChannels, p.s.in)), 1, {});
    for (auto _ : state) {
        kernel->compute(y, x);
        benchmark::DoNotOptimize(p.y.data());
    }
    setFlops(state, p);
}

// The columns of output channels [begin, end) added into the output.
void col2imScatter(Problem& p, const float* columns, int32_t begin, int32_t end) {
    const auto rank = static_cast<int32_t>(p.s.in.size());
    const int64_t inner = p.s.in.back(), outInner = p.out.back();
    // A 1-D case runs as a 2-D one with a single row: outer extent, output rows and outer kernel
    // all become 1, and the outer pad below becomes 0.
    const int64_t outer = rank == 2 ? p.s.in[0] : 1, outOuter = rank == 2 ? p.out[0] : 1;
    const int64_t kOuter = rank == 2 ? p.s.kernel : 1;
    for (int32_t co = begin; co < end; ++co) {
        float* y = p.y.data() + co * p.outPositions;
        // Starting from the bias also clears the previous run's result; without it the additions
        // below would pile up from iteration to iteration.
        std::fill(y, y + p.outPositions, p.b[static_cast<size_t>(co)]);
        for (int64_t ka = 0; ka < kOuter; ++ka) {
            for (int64_t kb = 0; kb < p.s.kernel; ++kb) {
                // Picks the sgemm output row for (co, ka, kb), each row holding one value per
                // input position. With kernel 4, co 1, ka 2, kb 3 that is row (4 + 2) * 4 + 3 =
                // 27.
                const float* column =
                    columns + ((co * kOuter + ka) * p.s.kernel + kb) * p.inPositions;
                for (int64_t ia = 0; ia < outer; ++ia) {
                    // Padding crops the border: with 16 rows, kernel 4, stride 2, pad 1, ia 0 and
                    // ka 0 land on -1, ia 15 and ka 3 on 32, and both are dropped.
                    const int64_t oa = ia * p.s.stride + ka - (rank == 2 ? p.s.pad : 0);
                    if (oa < 0 || oa >= outOuter) continue;
                    float* row = y + oa * outInner;
                    const float* source = column + ia * inner;
                    for (int64_t ib = 0; ib < inner; ++ib) {
                        const int64_t ob = ib * p.s.stride + kb - p.s.pad;
                        // Must add, since neighbouring inputs overlap when the kernel exceeds the
                        // stride: with stride 2 and pad 1, ib 0 with kb 2 and ib 1 with kb 0 both
                        // reach position 1.
                        if (ob >= 0 && ob < outInner) row[ob] += source[ib];
                    }
                }
            }
        }
    }
}

// Args: shape index, threads (0: all).
void BM_DeconvSgemmCol2Im(benchmark::State& state) {
    Problem p(kShapes[state.range(0)]);
    auto instance = std::make_shared<NodraInstance>(threadsOf(state.range(1)));
    const nodra::core::KernelContext context = kernelContextOf(instance);
    std::shared_ptr<nodra::blas::SimdBlasModule> blas = context.builtinBlas();
    std::shared_ptr<nodra::util::ThreadPool> pool = context.threadPool();
    const auto rows = static_cast<uint32_t>(p.s.outChannels * p.taps);
    const auto positions = static_cast<uint32_t>(p.inPositions);
    // Allocated once outside the timing; the first shape needs 2048 rows of 256 positions.
    std::vector<float> columns(static_cast<size_t>(rows) * positions);
    for (auto _ : state) {
        // W is stored with C_in as its rows, so transposing it yields one row per output channel
        // and tap. The zero beta makes each run overwrite the previous columns.
        blas->sgemm(true, false, rows, positions, static_cast<uint32_t>(p.s.inChannels), 1.0f,
                    p.w.data(), static_cast<int32_t>(rows), p.x.data(),
                    static_cast<int32_t>(positions), 0.0f, columns.data(),
                    static_cast<int32_t>(positions));
        if (pool && pool->getThreadNum() > 1) {
            // Splitting by output channel needs no locking: each range writes only its own
            // channels' planes of y and merely reads the columns.
            nodra::util::parallelFor(*pool, 0, p.s.outChannels, 1, [&](int32_t b, int32_t e) {
                col2imScatter(p, columns.data(), b, e);
            });
        } else {
            col2imScatter(p, columns.data(), 0, p.s.outChannels);
        }
        benchmark::DoNotOptimize(p.y.data());
    }
    setFlops(state, p);
}

void shapeArgs(benchmark::internal::Benchmark* b) {
    // The bound matches the four rows of kShapes and has to follow when a row is added or removed.
    for (int64_t shape = 0; shape < 4; ++shape) {
        for (int64_t threads : {1, 0}) b->Args({shape, threads});
    }
}

// Wall-clock time matters for the threaded rows, because the calling thread's CPU time would leave
// out the work of the pool's other threads.
BENCHMARK(BM_DeconvKernel)->Apply(shapeArgs)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DeconvSgemmCol2Im)->Apply(shapeArgs)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
