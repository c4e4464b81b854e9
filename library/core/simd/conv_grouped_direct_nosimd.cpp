// The portable grouped direct core: tiles of 4 output channels by up to 3 groups of
// 4 positions, a multiply then an add per product.
#include "core/simd/conv_grouped_direct_body.h"

namespace nodra::core::simd::grouped_direct_nosimd {
namespace {

// Supplies the shared job walk with its vector operations as plain loops over kLanes floats, so
// the template needs no intrinsics; members match the SSE2 core's Ops by name and meaning.
struct Ops {
    static constexpr int32_t kBlock = grouped_direct_nosimd::kBlock;
    static constexpr int32_t kLanes = grouped_direct_nosimd::kLanes;
    // No fused multiply-add: HardSwish runs as its own pass.
    static constexpr bool kHardSwish = false;
    struct Vec {
        float v[kLanes];
    };
    static Vec zero() { return Vec{}; }
    static Vec load(const float* p) {
        Vec r;
        for (int32_t l = 0; l < kLanes; ++l) r.v[l] = p[l];
        return r;
    }
    static Vec broadcast(const float* p) {
        Vec r;
        for (int32_t l = 0; l < kLanes; ++l) r.v[l] = *p;
        return r;
    }
    static Vec fma(const Vec& x, const Vec& w, Vec acc) {
        for (int32_t l = 0; l < kLanes; ++l) acc.v[l] += x.v[l] * w.v[l];
        return acc;
    }
    // Writes just the first `lanes` floats, so a row's tail leaves the memory after it untouched.
    static void store(float* p, const Vec& v, int32_t lanes) {
        for (int32_t l = 0; l < lanes; ++l) p[l] = v.v[l];
    }
    static void storeInline(float* p, const Vec& v, int32_t lanes) { store(p, v, lanes); }
    // v[j] lane l <- v[l] lane j.
    static void transpose(Vec (&v)[kLanes]) {
        for (int32_t j = 0; j < kLanes; ++j) {
            // Starting at j + 1 swaps each pair once; starting at 0 would swap every pair back.
            for (int32_t l = j + 1; l < kLanes; ++l) {
                const float x = v[j].v[l];
                v[j].v[l] = v[l].v[j];
                v[l].v[j] = x;
            }
        }
    }
    static void copyStride2(float* dst, const float* src, int32_t n) {
        groupedDirectCopyStride2(dst, src, n);
    }
    // Reads 2 x kLanes floats: p holding 0..7 gives even = 0, 2, 4, 6 and odd = 1, 3, 5, 7.
    static void loadPhases(const float* p, Vec& even, Vec& odd) {
        for (int32_t l = 0; l < kLanes; ++l) {
            even.v[l] = p[2 * l];
            odd.v[l] = p[2 * l + 1];
        }
    }
    // Half-open lane range: {1, 3} keeps lanes 1 and 2, and hi <= lo clears the whole vector.
    struct Mask {
        int32_t lo, hi;
    };
    static Mask laneMask(int32_t lo, int32_t hi) { return {lo, hi}; }
    static Vec keep(Vec v, Mask m) {
        for (int32_t l = 0; l < kLanes; ++l) {
            if (l < m.lo || l >= m.hi) v.v[l] = 0.0f;
        }
        return v;
    }
};

}  // namespace

// Ops has internal linkage, so this instantiation stays distinct from those other cores make with
// their own Ops.
void runJob(const GroupedDirectJob& job, int32_t begin, int32_t end, void* work) {
    groupedDirectRunJob<Ops>(job, begin, end, work);
}

}  // namespace nodra::core::simd::grouped_direct_nosimd
