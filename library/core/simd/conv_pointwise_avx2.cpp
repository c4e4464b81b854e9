// The AVX2 pointwise core: the products go to the AVX2 sgemm's packed 6 x 16
// register tiles; the bias, addend and activation follow chunk by chunk. The last
// few pixels of an image (under half an sgemm panel) are dot products instead.
#include <immintrin.h>

#include "core/simd/conv_pointwise_body.h"

namespace nodra::core::simd::pointwise_avx2 {
namespace {

inline float horizontalSum(__m256 v) {
    const __m128 quad = _mm_add_ps(_mm256_castps256_ps128(v), _mm256_extractf128_ps(v, 1));
    const __m128 pair = _mm_add_ps(quad, _mm_movehl_ps(quad, quad));
    return _mm_cvtss_f32(_mm_add_ss(pair, _mm_shuffle_ps(pair, pair, 1)));
}

// Output rows [c0, c0 + rows) at the T packed columns: R rows at a time share
// each load of a packed column (R x T independent chains; a last short group
// repeats its last row, storing the same sums again). Eight k per vector, the
// k past the last whole vector one by one after the sum of the lanes.
template <int32_t T>
void tailDotsOf(const PointwiseJob& p, int64_t n, int32_t c0, int32_t rows, int64_t x,
                const float* packed) {
    constexpr int32_t R = 8 / T;
    const int64_t K = p.cin;
    const int64_t k8 = K / 8 * 8;
    for (int32_t r0 = 0; r0 < rows; r0 += R) {
        const float* w[R];
        float* out[R];
        for (int32_t r = 0; r < R; ++r) {
            const int64_t c = c0 + (r0 + r < rows ? r0 + r : rows - 1);
            w[r] = p.weights + c * K;
            out[r] = p.output + n * p.outBatch + c * p.outChannel + x;
        }
        __m256 acc[R][T];
        for (int32_t r = 0; r < R; ++r) {
            for (int32_t j = 0; j < T; ++j) acc[r][j] = _mm256_setzero_ps();
        }
        for (int64_t k = 0; k < k8; k += 8) {
            __m256 col[T];
            for (int32_t j = 0; j < T; ++j) col[j] = _mm256_loadu_ps(packed + j * K + k);
            for (int32_t r = 0; r < R; ++r) {
                const __m256 wv = _mm256_loadu_ps(w[r] + k);
                for (int32_t j = 0; j < T; ++j) acc[r][j] = _mm256_fmadd_ps(wv, col[j], acc[r][j]);
            }
        }
        for (int32_t r = 0; r < R; ++r) {
            for (int32_t j = 0; j < T; ++j) {
                float sum = horizontalSum(acc[r][j]);
                for (int64_t k = k8; k < K; ++k) sum += w[r][k] * packed[j * K + k];
                out[r][j] = sum;
            }
        }
    }
}

struct Ops {
    static constexpr bool kOwnTiles = false;
    static constexpr bool kTailDots = true;
    static void tailDots(const PointwiseJob& p, int64_t n, int32_t c0, int32_t rows, int64_t x,
                         const float* packed) {
        switch (p.tailCols) {
            case 1:
                return tailDotsOf<1>(p, n, c0, rows, x, packed);
            case 2:
                return tailDotsOf<2>(p, n, c0, rows, x, packed);
            case 3:
                return tailDotsOf<3>(p, n, c0, rows, x, packed);
            case 4:
                return tailDotsOf<4>(p, n, c0, rows, x, packed);
            case 5:
                return tailDotsOf<5>(p, n, c0, rows, x, packed);
            case 6:
                return tailDotsOf<6>(p, n, c0, rows, x, packed);
            case 7:
                return tailDotsOf<7>(p, n, c0, rows, x, packed);
            default:
                return tailDotsOf<8>(p, n, c0, rows, x, packed);
        }
    }
};

}  // namespace

void runJob(const PointwiseJob& job, int32_t begin, int32_t end, void* work) {
    pointwiseRunJob<Ops>(job, begin, end, work);
}

}  // namespace nodra::core::simd::pointwise_avx2
