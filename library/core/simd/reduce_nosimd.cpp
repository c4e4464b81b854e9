// The portable reduce core: one lane, so one single-precision accumulator per
// output with its elements combined strictly in order (rows ascending, then along
// the last reduced axis), and the C library's expf, logf and sqrtf.
#include <cmath>
#include <cstdint>

#include "core/simd/reduce_body.h"

namespace nodra::core::simd::reduce_nosimd {
namespace {

struct Ops {
    using Vec = float;
    using Mask = bool;
    struct Tail {};
    static constexpr uint32_t kLanes = 1;
    struct ExpScope {};

    // One lane: every block and group is whole, so the tail forms never run.
    static Tail tail(uint32_t) { return {}; }
    static Vec zero() { return 0.0f; }
    static Vec set1(float x) { return x; }
    static Vec load(const float* p) { return *p; }
    static void store(float* p, Vec v) { *p = v; }
    static Vec loadTail(const float* p, const Tail&, float) { return *p; }
    static void storeTail(float* p, const Tail&, Vec v) { *p = v; }
    static Mask tailLanes(const Tail&) { return true; }
    static Mask noLanes() { return false; }

    static Vec add(Vec a, Vec x) { return a + x; }
    static Vec sub(Vec a, Vec x) { return a - x; }
    static Vec mul(Vec a, Vec x) { return a * x; }
    static Vec min(Vec a, Vec x) { return x < a ? x : a; }
    static Vec max(Vec a, Vec x) { return x > a ? x : a; }
    static Vec addSquare(Vec a, Vec x) {
        const float square = x * x;
        return a + square;
    }
    static Vec abs(Vec x) { return x < 0.0f ? -x : x; }
    static Vec sqrt(Vec v) { return std::sqrt(v); }
    static Vec exp(Vec v) { return std::exp(v); }
    static Vec log(Vec v) { return std::log(v); }
    static Vec meanOf(Vec sum, uint32_t count) { return sum / static_cast<float>(count); }

    static Mask isNaN(Vec x) { return std::isnan(x); }
    static Mask isInfinite(Vec x) { return std::isinf(x); }
    static Mask isNormalFinite(Vec) { return true; }  // std::log is exact everywhere
    static Mask orMask(Mask a, Mask b) { return a || b; }
    static Vec andMask(Vec v, Mask m) { return m ? v : 0.0f; }
    static Vec select(Mask m, Vec ifSet, Vec ifClear) { return m ? ifSet : ifClear; }
    static bool anyLane(Mask m) { return m; }
    static uint32_t laneBits(Mask m) { return m ? 1u : 0u; }

    static float sumLanes(Vec v) { return v; }
    static float productLanes(Vec v) { return v; }
    static float maxLanes(Vec v) { return v; }
    static float minLanes(Vec v) { return v; }
    static float sqrtScalar(float v) { return std::sqrt(v); }
};

}  // namespace

ReduceKernels kernelsFor(int32_t code) { return reduceKernelsFor<Ops>(code); }

}  // namespace nodra::core::simd::reduce_nosimd
