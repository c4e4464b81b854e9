// Attention: the flash attention kernel through its host launcher (the block
// emulator) against a double softmax-attention reference in both element types
// (partial bands and tiles, every mask broadcast, operands shared by heads or batch
// items, the accumulator in shared memory or in the output, a fully masked row), and
// its shared-memory size.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <iterator>
#include <limits>
#include <vector>

#ifdef NODRA_WITH_CUDA
#include "dnn/cuda/kernel_cases.h"
#include "dnn/cuda/kernels/attention.h"
#endif

namespace cuda_attention_test {
namespace {

#ifdef NODRA_WITH_CUDA
using namespace nodra::dnn::cuda::kernels;
using namespace nodra::test::cuda_kernel_cases;

// The index of (b, h, row, column) in an operand of extents (x, y, z, w), reading an
// extent of 1 as broadcast.
uint64_t at(const uint4& s, uint32_t b, uint32_t h, uint32_t row, uint32_t column) {
    const uint32_t bb = s.w == 1 ? 0 : b, hh = s.z == 1 ? 0 : h;
    const uint32_t rr = s.y == 1 ? 0 : row, cc = s.x == 1 ? 0 : column;
    return ((uint64_t(bb) * s.z + hh) * s.y + rr) * s.x + cc;
}

// softmax(scale * Q.K + mask).V in double, (dv, M, H, B) innermost first. A row
// whose scores are all -inf gives 0, as the kernel does.
std::vector<double> reference(const std::vector<double>& q, const std::vector<double>& k,
                              const std::vector<double>& v, const std::vector<double>* mask,
                              const uint4& out, const uint4& qs, const uint4& ks, const uint4& vs,
                              const uint4& ms, double scale) {
    const uint32_t M = qs.y, N = vs.y, d = qs.x, dv = out.x;
    std::vector<double> y(size_t(out.x) * out.y * out.z * out.w);
    std::vector<double> s(N);
    for (uint32_t b = 0; b < out.w; ++b)
        for (uint32_t h = 0; h < out.z; ++h)
            for (uint32_t r = 0; r < M; ++r) {
                double top = -std::numeric_limits<double>::infinity();
                for (uint32_t n = 0; n < N; ++n) {
                    double sum = 0;
                    for (uint32_t i = 0; i < d; ++i) sum += q[at(qs, b, h, r, i)] * k[at(ks, b, h, i, n)];
                    s[n] = sum * scale + (mask ? (*mask)[at(ms, b, h, r, n)] : 0.0);
                    top = std::max(top, s[n]);
                }
                double total = 0;
                for (uint32_t n = 0; n < N; ++n) total += s[n] = std::isinf(top) ? 0 : std::exp(s[n] - top);
                for (uint32_t c = 0; c < dv; ++c) {
                    double acc = 0;
                    for (uint32_t n = 0; n < N; ++n) acc += s[n] * v[at(vs, b, h, n, c)];
                    y[((uint64_t(b) * out.z + h) * M + r) * dv + c] = total == 0 ? 0 : acc / total;
                }
            }
    return y;
}

struct Case {
    uint32_t batch, heads, M, N, d, dv;
    bool sharedQ, sharedK, sharedV;  // one slab for every head (z = 1) or item (w = 1)
    uint4 mask;                      // (0, 0, 0, 0): none
};

template <typename E>
std::vector<E> elements(const uint4& s, uint32_t seed, double limit, std::vector<double>& exact) {
    std::vector<E> x = randomElements<E>(size_t(s.x) * s.y * s.z * s.w, limit, seed);
    exact.resize(x.size());
    for (size_t i = 0; i < x.size(); ++i) exact[i] = toDouble(x[i]);
    return x;
}

template <typename E>
void checkCase(const Case& c, bool sharedAccumulator, double tolerance) {
    SCOPED_TRACE(::testing::Message() << "B " << c.batch << " H " << c.heads << " M " << c.M
                                      << " N " << c.N << " d " << c.d << " dv " << c.dv << " mask "
                                      << c.mask.x << "x" << c.mask.y << "x" << c.mask.z << "x"
                                      << c.mask.w << (sharedAccumulator ? " shared" : ""));
    const uint4 out{c.dv, c.M, c.heads, c.batch};
    const uint4 qs{c.d, c.M, c.sharedQ ? 1 : c.heads, c.batch};
    const uint4 ks{c.N, c.d, c.sharedK ? 1 : c.heads, c.sharedK ? 1 : c.batch};
    const uint4 vs{c.dv, c.N, c.heads, c.sharedV ? 1 : c.batch};
    std::vector<double> q, k, v, m;
    const std::vector<E> qe = elements<E>(qs, 1, 2.0, q), ke = elements<E>(ks, 2, 2.0, k);
    const std::vector<E> ve = elements<E>(vs, 3, 4.0, v);
    const bool masked = c.mask.x != 0;
    std::vector<E> me = masked ? elements<E>(c.mask, 4, 3.0, m) : std::vector<E>();
    const double scale = 1.0 / std::sqrt(double(c.d));
    const unsigned bytes = flashAttnSharedMemSize(64, 64, sharedAccumulator, c.dv);
    std::vector<E> y(size_t(out.x) * out.y * out.z * out.w + 1, fromDouble<E>(9.0));
    ASSERT_EQ(launchFlashAttention(y.data(), qe.data(), ke.data(), ve.data(), float(scale), out,
                                   qs, ks, vs, masked ? me.data() : nullptr,
                                   masked ? c.mask : uint4{1, 1, 1, 1}, 64, 64, bytes, false,
                                   sharedAccumulator),
              cudaSuccess);
    EXPECT_EQ(toDouble(y.back()), 9.0) << "written past the output";
    const std::vector<double> want =
        reference(q, k, v, masked ? &m : nullptr, out, qs, ks, vs, c.mask, scale);
    for (size_t i = 0; i + 1 < y.size(); ++i)
        ASSERT_NEAR(toDouble(y[i]), want[i], tolerance * 4.0) << "element " << i;
}

// Each block runs 512 emulated threads: the shapes stay small. The first three are
// also run in the half build.
const Case kCases[] = {
    // Partial bands and tiles, without and with a full mask.
    {1, 2, 70, 100, 8, 12, false, false, false, {0, 0, 0, 0}},
    {1, 2, 70, 100, 8, 12, false, false, false, {100, 70, 2, 1}},
    // One band and one tile, exactly full.
    {1, 1, 64, 64, 16, 16, false, false, false, {0, 0, 0, 0}},
    // Every other mask broadcast.
    {2, 1, 70, 100, 8, 12, false, false, false, {100, 70, 1, 1}},
    {1, 2, 5, 130, 4, 8, false, false, false, {1, 5, 2, 1}},
    {1, 2, 5, 130, 4, 8, false, false, false, {130, 1, 1, 1}},
    {2, 1, 3, 7, 4, 4, false, false, false, {1, 1, 1, 1}},
    // Operands shared by the heads or by the batch items.
    {2, 2, 9, 65, 8, 4, true, true, true, {65, 9, 1, 2}},
};

TEST(CudaAttentionKernels, FlashAgainstADoubleReference) {
    for (const bool shared : {false, true})
        for (size_t i = 0; i < std::size(kCases); ++i) {
            checkCase<float>(kCases[i], shared, 2e-5);
            // The half build rounds the running output after every tile without the
            // shared accumulator.
            if (i < 3) checkCase<__half>(kCases[i], shared, shared ? 4e-3 : 1e-2);
        }
}

// Rows whose every key is masked give 0 (the maximum's finite start and the sum's
// floor), and keep the other rows of the band exact.
template <typename E>
void checkMaskedRow(bool sharedAccumulator) {
    const uint32_t M = 3, N = 70, d = 4, dv = 5;
    const uint4 out{dv, M, 1, 1}, qs{d, M, 1, 1}, ks{N, d, 1, 1}, vs{dv, N, 1, 1},
        ms{N, M, 1, 1};
    std::vector<double> q, k, v;
    const std::vector<E> qe = elements<E>(qs, 5, 2.0, q), ke = elements<E>(ks, 6, 2.0, k);
    const std::vector<E> ve = elements<E>(vs, 7, 4.0, v);
    std::vector<double> m(size_t(N) * M, 0.0);
    for (uint32_t n = 0; n < N; ++n) m[N + n] = -std::numeric_limits<double>::infinity();
    std::vector<E> me(m.size());
    for (size_t i = 0; i < m.size(); ++i) me[i] = fromDouble<E>(m[i]);
    std::vector<E> y(size_t(dv) * M);
    ASSERT_EQ(launchFlashAttention(y.data(), qe.data(), ke.data(), ve.data(), 0.5f, out, qs, ks,
                                   vs, me.data(), ms, 64, 64,
                                   flashAttnSharedMemSize(64, 64, sharedAccumulator, dv), true,
                                   sharedAccumulator),
              cudaSuccess);
    const std::vector<double> want = reference(q, k, v, &m, out, qs, ks, vs, ms, 0.5);
    for (size_t i = 0; i < y.size(); ++i) {
        ASSERT_TRUE(std::isfinite(toDouble(y[i]))) << i;
        ASSERT_NEAR(toDouble(y[i]), want[i], sizeof(E) == 4 ? 1e-5 : 2e-2) << i;
    }
    for (uint32_t c = 0; c < dv; ++c) EXPECT_EQ(toDouble(y[dv + c]), 0.0);
}

TEST(CudaAttentionKernels, FullyMaskedRowIsZero) {
    for (const bool shared : {false, true}) {
        checkMaskedRow<float>(shared);
        checkMaskedRow<__half>(shared);
    }
}

TEST(CudaAttentionKernels, SharedMemorySizeAndGrid) {
    EXPECT_EQ(flashAttnSharedMemSize(64, 64, false, 64), 34816u);
    EXPECT_EQ(flashAttnSharedMemSize(64, 64, true, 64), 51200u);
    EXPECT_EQ(flashAttnSharedMemSize(64, 64, true, 128), 34816u + 256u * 128u);
    EXPECT_EQ(flashRowBlocks(64, 64), 1u);
    EXPECT_EQ(flashRowBlocks(65, 64), 2u);
    // A zero extent of the grid is a launch error.
    float x = 0;
    EXPECT_NE(launchFlashAttention(&x, &x, &x, &x, 1.0f, {1, 0, 1, 1}, {1, 0, 1, 1}, {1, 1, 1, 1},
                                   {1, 1, 1, 1}, nullptr, {1, 1, 1, 1}, 64, 64, 34816, false,
                                   false),
              cudaSuccess);
}
#endif

}  // namespace
}  // namespace cuda_attention_test
