// Plain double-precision two-dimensional pooling, the reference the pooling
// kernel tests compare with, and the helpers those tests share: the layer's output
// size arithmetic, the kernel variant a run must get, random inputs.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <random>
#include <string>
#include <tuple>
#include <vector>

#include "core/base/tensor.h"
#include "core/simd/kernel_family.h"
#include "core/simd/pooling.h"
#include "runtime/nodra_instance.h"
#include "support/fenced_floats.h"
#include "util/datatype.h"

namespace nodra::test::pooling {

constexpr float kLowest = -3.40282347e38f;

struct Geometry {
    int32_t kH, kW, sH, sW;
    int32_t padTop, padBottom, padLeft, padRight;
    bool ceil;  // output sizes rounded up (a trailing window may stick out)
};

// The kinds every kernel test runs: max, average with and without count-pad, L1, L2.
struct KindCase {
    int32_t kind;
    bool cip;
};
constexpr KindCase kKinds[] = {{0, false}, {1, false}, {1, true}, {2, false}, {3, false}};

struct Sizes {
    uint32_t n, c, hIn, wIn, hOut, wOut;
};

// The pooling layer's output size for one axis; -1 when the window does not fit.
inline int64_t layerOutputSize(int64_t in, int64_t k, int64_t s, int64_t pb, int64_t pe,
                               bool ceil) {
    const int64_t x = pb + pe + in - k;
    if (x < 0) return -1;
    const int64_t q = ceil ? (x + s - 1) / s : x / s;
    if (pb + pe > 0 && q * s >= pe + in) return q;
    return q + 1;
}

// The smallest input extent for which the layer computes `out` positions; in ceil
// mode preferably one where rounding up adds a trailing window. Where the layer
// never computes `out` (pads as large as the window), the input whose plain
// (unpadded-drop) size it is, at least 1: the kernel takes output extents as given.
inline int64_t inputFor(int64_t out, int64_t k, int64_t s, int64_t pb, int64_t pe, bool ceil) {
    int64_t any = -1;
    for (int64_t in = 1; in <= 200; ++in) {
        if (layerOutputSize(in, k, s, pb, pe, ceil) != out) continue;
        if (!ceil || layerOutputSize(in, k, s, pb, pe, false) != out) return in;
        if (any < 0) any = in;
    }
    return any >= 0 ? any : std::max<int64_t>(1, (out - 1) * s + k - pb - pe);
}

// Positions of [start, start + k) counted by the average divisor of one axis.
inline int64_t divisorCount(int64_t start, int64_t k, int64_t in, int64_t pb, int64_t pe,
                            bool cip) {
    int64_t count = 0;
    for (int64_t p = start; p < start + k; ++p) {
        if (cip ? (p >= -pb && p < in + pe) : (p >= 0 && p < in)) ++count;
    }
    return count;
}

// One window value of the kind into acc, and into mag the same over |x| (the
// scale of rounding errors).
inline void accumulate(int32_t kind, double v, double& acc, double& mag) {
    mag += kind == 3 ? v * v : std::fabs(v);
    switch (kind) {
        case 0:
            acc = std::max(acc, v);
            break;
        case 1:
            acc += v;
            break;
        case 2:
            acc += std::fabs(v);
            break;
        default:
            acc += v * v;
            break;
    }
}

struct Reference {
    std::vector<double> value;
    std::vector<double> magnitude;  // the same pooling over |x|: scale of rounding errors
};

inline Reference referencePool(const std::vector<float>& in, const Sizes& z, const Geometry& g,
                               int32_t kind, bool cip) {
    Reference ref;
    const size_t outCount = size_t(z.n) * z.c * z.hOut * z.wOut;
    ref.value.resize(outCount);
    ref.magnitude.resize(outCount);
    size_t o = 0;
    for (uint32_t plane = 0; plane < z.n * z.c; ++plane) {
        const float* src = in.data() + size_t(plane) * z.hIn * z.wIn;
        for (int64_t y = 0; y < z.hOut; ++y) {
            for (int64_t x = 0; x < z.wOut; ++x, ++o) {
                const int64_t r0 = y * g.sH - g.padTop;
                const int64_t c0 = x * g.sW - g.padLeft;
                double acc = kind == 0 ? double(kLowest) : 0.0;
                double mag = 0.0;
                for (int64_t r = r0; r < r0 + g.kH; ++r) {
                    for (int64_t c = c0; c < c0 + g.kW; ++c) {
                        if (r < 0 || r >= z.hIn || c < 0 || c >= z.wIn) continue;
                        accumulate(kind, src[r * z.wIn + c], acc, mag);
                    }
                }
                if (kind == 1) {
                    const int64_t count =
                        divisorCount(r0, g.kH, z.hIn, g.padTop, g.padBottom, cip) *
                        divisorCount(c0, g.kW, z.wIn, g.padLeft, g.padRight, cip);
                    acc = count == 0 ? 0.0 : acc / double(count);
                    mag = count == 0 ? 0.0 : mag / double(count);
                } else if (kind == 3) {
                    acc = std::sqrt(acc);
                    mag = std::sqrt(mag);
                }
                ref.value[o] = acc;
                ref.magnitude[o] = mag;
            }
        }
    }
    return ref;
}

inline bool switchedOff(const char* feature) {
    const std::string name = std::string("NODRA_DISABLE_") + feature;
    const char* value = std::getenv(name.c_str());
    return value != nullptr && std::strcmp(value, "1") == 0;
}

// The variant this process must get, from the processor and the switches alone;
// withAvx512: the family has an AVX-512 row.
inline std::string expectedVariant(bool withAvx512 = false) {
    __builtin_cpu_init();
    if (withAvx512 && __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512vl") &&
        __builtin_cpu_supports("avx512dq") && __builtin_cpu_supports("avx512bw") &&
        __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma") &&
        __builtin_cpu_supports("avx") && !switchedOff("AVX512") && !switchedOff("AVX2") &&
        !switchedOff("FMA") && !switchedOff("AVX")) {
        return "AVX512";
    }
    if (__builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma") &&
        __builtin_cpu_supports("avx") && !switchedOff("AVX2") && !switchedOff("FMA") &&
        !switchedOff("AVX")) {
        return "AVX2";
    }
    if (__builtin_cpu_supports("sse2") && !switchedOff("SSE2")) return "SSE2";
    return "NOSIMD";
}

// Test parameters over a family's kernel table: every row (instruction-set level)
// crossed with one and several threads, so a new row is tested as soon as it is in
// the table. A row whose level this run does not admit is skipped.
using LevelThreads = std::tuple<size_t, uint32_t>;

template <typename Factory>
auto levelThreadCases(
    const core::simd::KernelTable<Factory>& table) {
    return testing::Combine(testing::Range<size_t>(0, table.size()), testing::Values(1u, 4u));
}

template <typename Factory>
std::string levelThreadsName(const core::simd::KernelTable<Factory>& table,
                             const testing::TestParamInfo<LevelThreads>& info) {
    return std::string(core::simd::isaLevelName(table[std::get<0>(info.param)].level)) + "_" +
           std::to_string(std::get<1>(info.param)) + "Threads";
}

inline std::vector<float> randomData(size_t count, uint32_t seed, float lo, float hi) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> dist(lo, hi);
    std::vector<float> v(count);
    for (float& x : v) x = dist(rng);
    return v;
}

// Runs one two-dimensional kernel over fenced NCHW tensors and compares with the
// reference: max exactly, the other kinds within relTolerance of the magnitude of
// the terms; checks that nothing was written past the output and that every output
// element was written (a NaN sentinel shows one that was not).
inline void runAndCompareWithin(double relTolerance, core::simd::Pooling& kernel,
                                const core::KernelContext& instance,
                                const std::vector<float>& data, const Sizes& z,
                                const Geometry& g, int32_t kind, bool cip,
                                FencedFloats::Flush flush) {
    constexpr float kCanary = 12345.75f;
    const size_t outCount = size_t(z.n) * z.c * z.hOut * z.wOut;
    FencedFloats input(data.size(), flush);
    std::copy(data.begin(), data.end(), input.data());
    FencedFloats output(outCount + 8, FencedFloats::Flush::End);
    std::fill(output.data(), output.data() + outCount + 8, kCanary);
    std::fill(output.data(), output.data() + outCount, std::numeric_limits<float>::quiet_NaN());

    const core::ConstTensor in(input.data(), core::Shape(z.n, z.c, z.hIn, z.wIn),
                                          util::kDatatypeFloat32, instance);
    core::Tensor out(output.data(), core::Shape(z.n, z.c, z.hOut, z.wOut),
                                util::kDatatypeFloat32, instance);
    kernel.run(&out, &in);

    const Reference ref = referencePool(data, z, g, kind, cip);
    for (size_t i = 0; i < outCount; ++i) {
        const float got = output.data()[i];
        if (kind == 0) {
            ASSERT_EQ(got, static_cast<float>(ref.value[i])) << "output " << i;
        } else {
            const double tolerance = relTolerance * (ref.magnitude[i] + 1e-6);
            ASSERT_NEAR(got, ref.value[i], tolerance) << "output " << i;
        }
    }
    for (size_t i = outCount; i < outCount + 8; ++i) {
        ASSERT_EQ(output.data()[i], kCanary) << "written past the output at " << i - outCount;
    }
}

}  // namespace nodra::test::pooling

namespace nodra::test::pooling {

// An N-dimensional pooling geometry: per spatial axis kernel, stride and pads.
struct GeometryND {
    std::vector<int32_t> k, s, pb, pe;
    bool ceil;  // output sizes rounded up (a trailing window may stick out)
};

// Plain double-precision pooling of `planes` (n, c) planes of extents inDims into
// extents outDims, windows and divisors as in referencePool.
inline Reference referencePoolND(const std::vector<float>& in, uint64_t planes,
                                 const std::vector<int64_t>& inDims,
                                 const std::vector<int64_t>& outDims, const GeometryND& g,
                                 int32_t kind, bool cip) {
    const size_t rank = inDims.size();
    uint64_t inPlane = 1;
    uint64_t outPlane = 1;
    for (size_t a = 0; a < rank; ++a) {
        inPlane *= uint64_t(inDims[a]);
        outPlane *= uint64_t(outDims[a]);
    }
    Reference ref;
    ref.value.resize(planes * outPlane);
    ref.magnitude.resize(planes * outPlane);
    std::vector<int64_t> o(rank, 0);
    std::vector<int64_t> w(rank, 0);
    for (uint64_t i = 0; i < planes * outPlane; ++i) {
        const uint64_t plane = i / outPlane;
        uint64_t rest = i % outPlane;
        for (size_t a = rank; a-- > 0;) {
            o[a] = int64_t(rest % uint64_t(outDims[a]));
            rest /= uint64_t(outDims[a]);
        }
        double acc = kind == 0 ? double(kLowest) : 0.0;
        double mag = 0.0;
        int64_t cells = 1;
        for (size_t a = 0; a < rank; ++a) cells *= g.k[a];
        for (int64_t c = 0; c < cells; ++c) {
            int64_t cr = c;
            int64_t offset = 0;
            bool inside = true;
            for (size_t a = rank; a-- > 0;) {
                const int64_t pos = o[a] * g.s[a] - g.pb[a] + cr % g.k[a];
                cr /= g.k[a];
                inside = inside && pos >= 0 && pos < inDims[a];
                w[a] = pos;
            }
            if (!inside) continue;
            for (size_t a = 0; a < rank; ++a) offset = offset * inDims[a] + w[a];
            accumulate(kind, in[plane * inPlane + uint64_t(offset)], acc, mag);
        }
        if (kind == 1) {
            int64_t count = 1;
            for (size_t a = 0; a < rank; ++a) {
                count *=
                    divisorCount(o[a] * g.s[a] - g.pb[a], g.k[a], inDims[a], g.pb[a], g.pe[a], cip);
            }
            acc = count == 0 ? 0.0 : acc / double(count);
            mag = count == 0 ? 0.0 : mag / double(count);
        } else if (kind == 3) {
            acc = std::sqrt(acc);
            mag = std::sqrt(mag);
        }
        ref.value[i] = acc;
        ref.magnitude[i] = mag;
    }
    return ref;
}

}  // namespace nodra::test::pooling

namespace nodra::test::pooling {

// One pooled axis of a one-dimensional pooling: kernel, stride, pads.
struct Axis {
    int32_t k, s, pb, pe;
    bool ceil;
};

inline Geometry asGeometry(const Axis& a) { return {1, a.k, 1, a.s, 0, 0, a.pb, a.pe, a.ceil}; }

// (N, C, L), or (N, C, L, 1) with a trailing unit axis.
inline core::Shape shapeOf1D(uint32_t n, uint32_t c, uint32_t l, bool trailingUnit) {
    return trailingUnit ? core::Shape(n, c, l, 1) : core::Shape(n, c, l);
}

// runAndCompareWithin for a one-dimensional kernel over fenced (N, C, L) tensors
// (z.wIn and z.wOut the lengths), or (N, C, L, 1) ones.
inline void runAndCompare1DWithin(double relTolerance, core::simd::Pooling& kernel,
                                  const core::KernelContext& instance,
                                  const std::vector<float>& data, const Sizes& z, const Axis& a,
                                  int32_t kind, bool cip, bool trailingUnit,
                                  FencedFloats::Flush flush) {
    constexpr float kCanary = 12345.75f;
    const size_t outCount = size_t(z.n) * z.c * z.wOut;
    FencedFloats input(data.size(), flush);
    std::copy(data.begin(), data.end(), input.data());
    FencedFloats output(outCount + 8, FencedFloats::Flush::End);
    std::fill(output.data(), output.data() + outCount + 8, kCanary);
    std::fill(output.data(), output.data() + outCount, std::numeric_limits<float>::quiet_NaN());
    const core::ConstTensor in(input.data(), shapeOf1D(z.n, z.c, z.wIn, trailingUnit),
                               util::kDatatypeFloat32, instance);
    core::Tensor out(output.data(), shapeOf1D(z.n, z.c, z.wOut, trailingUnit),
                     util::kDatatypeFloat32, instance);
    kernel.run(&out, &in);

    const Reference ref = referencePool(data, z, asGeometry(a), kind, cip);
    for (size_t i = 0; i < outCount; ++i) {
        const float got = output.data()[i];
        if (kind == 0) {
            ASSERT_EQ(got, static_cast<float>(ref.value[i])) << "output " << i;
        } else {
            ASSERT_NEAR(got, ref.value[i], relTolerance * (ref.magnitude[i] + 1e-6))
                << "output " << i;
        }
    }
    for (size_t i = outCount; i < outCount + 8; ++i) {
        ASSERT_EQ(output.data()[i], kCanary) << "written past the output at " << i - outCount;
    }
}

}  // namespace nodra::test::pooling
