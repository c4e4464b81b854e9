// The positional PRelu kernels per level of the family's table, beside a plain
// loop of the same rule (y = x < 0 ? x * slope(c, y, x) : x) over the same blocks.
// As a convolution hands them over: the blocks of all 64 channels of one tile
// (in cache), walked over a 56 x 56 plane, as spans of 16 positions along the
// plane and as 4 x 8 tiles; the slope per channel ([64, 1, 1]) or per element
// ([64, 56, 56]). Bytes counted: every block read and written once.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <memory>
#include <vector>

#include "core/simd/activation_prelu.h"
#include "core/simd/kernel_family.h"
#include "support/float_blob.h"

namespace simd = nodra::core::simd;
using nodra::core::Shape;

namespace {

constexpr int32_t kChannels = 64;
constexpr int32_t kSide = 56;

// The layouts walked: spans of 16 positions (16 floats a block), 4 x 8 tiles (32).
enum class Walk { Span16, Tile4x8 };

int32_t blockFloats(Walk walk) { return walk == Walk::Span16 ? 16 : 32; }

// The slope, per channel or per element, and its pitches (channel, row, column).
struct Slope {
    std::shared_ptr<nodra::core::Blob> blob;
    std::vector<float> values;
    int32_t pitchC, pitchH, pitchW;
};

Slope makeSlope(bool perElement) {
    Slope s;
    const std::vector<int32_t> dims = perElement ? std::vector<int32_t>{kChannels, kSide, kSide}
                                                 : std::vector<int32_t>{kChannels, 1, 1};
    s.values.resize(perElement ? size_t(kChannels) * kSide * kSide : size_t(kChannels));
    for (size_t i = 0; i < s.values.size(); ++i) s.values[i] = 0.01f * float(i % 97);
    s.blob = nodra::test::makeFloatBlob("slope", Shape(dims), s.values);
    s.pitchC = perElement ? kSide * kSide : 1;
    s.pitchH = perElement ? kSide : 0;
    s.pitchW = perElement ? 1 : 0;
    return s;
}

std::vector<float> blocks(Walk walk) {
    std::vector<float> data(size_t(kChannels) * blockFloats(walk));
    for (size_t i = 0; i < data.size(); ++i) data[i] = (i % 2 ? -1.0f : 1.0f) * float(i % 7);
    return data;
}

// Every tile of the plane once: calls run(y, x) for each.
template <typename Run>
void walkPlane(Walk walk, Run&& run) {
    if (walk == Walk::Span16) {
        for (int32_t p = 0; p < kSide * kSide; p += 16) run(p / kSide, p % kSide);
    } else {
        for (int32_t y = 0; y < kSide; y += 4) {
            for (int32_t x = 0; x < kSide; x += 8) run(y, x);
        }
    }
}

void setBlockBytes(benchmark::State& state, Walk walk) {
    int64_t tiles = 0;
    walkPlane(walk, [&](int32_t, int32_t) { ++tiles; });
    state.SetBytesProcessed(state.iterations() * tiles * 2 * kChannels * blockFloats(walk) *
                            int64_t(sizeof(float)));
}

// Arguments: slope per element (0 or 1).
void BM_PRelu(benchmark::State& state, simd::IsaLevel level, Walk walk) {
    const auto* row = simd::findKernelLevel(simd::ActivationPRelu::kernelTable(), level);
    std::shared_ptr<simd::ActivationPRelu> kernel =
        row != nullptr && simd::isLevelAdmitted(level) ? row->create(1) : nullptr;
    if (!kernel) {
        state.SkipWithError("level not admitted");
        return;
    }
    const Slope slope = makeSlope(state.range(0) != 0);
    kernel->slope = nodra::core::floatTensorSource(slope.blob);
    kernel->prepare();
    std::vector<float> data = blocks(walk);
    for (auto _ : state) {
        walkPlane(walk, [&](int32_t y, int32_t x) {
            if (walk == Walk::Span16) {
                kernel->applySpan16(data.data(), kChannels, 0, 0, y, x, kSide);
            } else {
                kernel->applyTile4x8(data.data(), kChannels, 0, 0, y, x);
            }
        });
        benchmark::ClobberMemory();
    }
    setBlockBytes(state, walk);
}

// The plain loop: one element at a time, the slope read through its pitches.
void BM_PlainLoop(benchmark::State& state, Walk walk) {
    const Slope slope = makeSlope(state.range(0) != 0);
    const float* s = slope.values.data();
    std::vector<float> data = blocks(walk);
    const int32_t floats = blockFloats(walk);
    for (auto _ : state) {
        walkPlane(walk, [&](int32_t y0, int32_t x0) {
            for (int32_t c = 0; c < kChannels; ++c) {
                float* block = data.data() + size_t(c) * floats;
                for (int32_t i = 0; i < floats; ++i) {
                    int32_t y = y0 + i / 8, x = x0 + i % 8;
                    if (walk == Walk::Span16) {
                        y = (y0 * kSide + x0 + i) / kSide;
                        x = (y0 * kSide + x0 + i) % kSide;
                    }
                    if (y >= kSide || x >= kSide) continue;
                    const float v = block[i];
                    block[i] =
                        v < 0 ? v * s[c * slope.pitchC + y * slope.pitchH + x * slope.pitchW] : v;
                }
            }
        });
        benchmark::ClobberMemory();
    }
    setBlockBytes(state, walk);
}

void slopeArgs(benchmark::internal::Benchmark* b) { b->ArgName("per_element")->Arg(0)->Arg(1); }

}  // namespace

BENCHMARK_CAPTURE(BM_PRelu, span16_AVX2, simd::IsaLevel::AVX2, Walk::Span16)->Apply(slopeArgs);
BENCHMARK_CAPTURE(BM_PRelu, span16_SSE2, simd::IsaLevel::SSE2, Walk::Span16)->Apply(slopeArgs);
BENCHMARK_CAPTURE(BM_PRelu, span16_NOSIMD, simd::IsaLevel::NOSIMD, Walk::Span16)->Apply(slopeArgs);
BENCHMARK_CAPTURE(BM_PlainLoop, span16, Walk::Span16)->Apply(slopeArgs);
BENCHMARK_CAPTURE(BM_PRelu, tile4x8_AVX2, simd::IsaLevel::AVX2, Walk::Tile4x8)->Apply(slopeArgs);
BENCHMARK_CAPTURE(BM_PRelu, tile4x8_SSE2, simd::IsaLevel::SSE2, Walk::Tile4x8)->Apply(slopeArgs);
BENCHMARK_CAPTURE(BM_PRelu, tile4x8_NOSIMD, simd::IsaLevel::NOSIMD, Walk::Tile4x8)
    ->Apply(slopeArgs);
BENCHMARK_CAPTURE(BM_PlainLoop, tile4x8, Walk::Tile4x8)->Apply(slopeArgs);
