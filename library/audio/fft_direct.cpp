// The unrolled small kernels and the direct transform.
#include "audio/fft_direct.h"

#include <type_traits>

#include "audio/fft_body.h"

namespace nodra::audio::tovani::fft {
namespace {

// The twiddle tables of periods 1 to 5 (fft_tables.h) written out: forward, their
// conjugates, and the conjugates divided by L (a division, where the normalised
// table builder multiplies by 1/L; the two differ in the last bit at L = 5). The
// tests check every value against the tables bit for bit.
const Complex kForward1[] = {{1.0f, 0.0f}};
const Complex kForward2[] = {{1.0f, 0.0f}, {-1.0f, 0.0f}};
const Complex kForward3[] = {{1.0f, 0.0f}, {-0.50000006f, -0.8660254f}, {-0.4999999f, 0.86602545f}};
const Complex kForward4[] = {{1.0f, 0.0f}, {0.0f, -1.0f}, {-1.0f, 0.0f}, {0.0f, 1.0f}};
const Complex kForward5[] = {{1.0f, 0.0f},
                             {0.30901697f, -0.95105654f},
                             {-0.80901706f, -0.5877852f},
                             {-0.80901694f, 0.58778536f},
                             {0.30901712f, 0.9510565f}};
const Complex kInverse1[] = {{1.0f, -0.0f}};
const Complex kInverse2[] = {{1.0f, -0.0f}, {-1.0f, -0.0f}};
const Complex kInverse3[] = {
    {1.0f, -0.0f}, {-0.50000006f, 0.8660254f}, {-0.4999999f, -0.86602545f}};
const Complex kInverse4[] = {{1.0f, -0.0f}, {0.0f, 1.0f}, {-1.0f, -0.0f}, {0.0f, -1.0f}};
const Complex kInverse5[] = {{1.0f, -0.0f},
                             {0.30901697f, 0.95105654f},
                             {-0.80901706f, 0.5877852f},
                             {-0.80901694f, -0.58778536f},
                             {0.30901712f, -0.9510565f}};
const Complex kNormalized1[] = {{1.0f, -0.0f}};
const Complex kNormalized2[] = {{0.5f, -0.0f}, {-0.5f, -0.0f}};
const Complex kNormalized3[] = {
    {0.33333334f, -0.0f}, {-0.16666669f, 0.28867513f}, {-0.16666664f, -0.28867516f}};
const Complex kNormalized4[] = {{0.25f, -0.0f}, {0.0f, 0.25f}, {-0.25f, -0.0f}, {0.0f, -0.25f}};
const Complex kNormalized5[] = {{0.2f, -0.0f},
                                {0.061803393f, 0.19021131f},
                                {-0.16180341f, 0.117557034f},
                                {-0.1618034f, -0.11755707f},
                                {0.061803423f, -0.1902113f}};

// One kernel of the set C over the blocks of L: out[k] = sum over n of x[n] x
// C[kn mod L], from the term of n = 0 in increasing n, with full complex products;
// length 1 copies, length 0 does nothing. Complex input runs the level's block
// sums, the other kinds the same sums one block at a time.
template <typename T>
std::function<void(const T*, Complex*, uint64_t)> hardKernelFor(uint64_t L, const Complex* C,
                                                                const FftKernels& kernels) {
    if (L == 0 || L > 5) return [](const T*, Complex*, uint64_t) {};
    if (L == 1) {
        return [](const T* in, Complex* out, uint64_t count) {
            for (uint64_t b = 0; b < count; ++b) out[b] = toComplex(in[b]);
        };
    }
    if constexpr (std::is_same_v<T, Complex>) {
        const FftKernels* k = &kernels;
        return [k, L, C](const Complex* in, Complex* out, uint64_t count) {
            k->directBlocks(in, out, count, L, C, false);
        };
    } else {
        return [L, C](const T* in, Complex* out, uint64_t count) {
            for (uint64_t b = 0; b + L <= count; b += L) directBlock(in + b, out + b, L, C, false);
        };
    }
}

}  // namespace

const Complex* hardCoefficients(uint64_t L, CoefficientSet set) {
    static const Complex* const forward[] = {kForward1, kForward2, kForward3, kForward4, kForward5};
    static const Complex* const inverse[] = {kInverse1, kInverse2, kInverse3, kInverse4, kInverse5};
    static const Complex* const normalized[] = {kNormalized1, kNormalized2, kNormalized3,
                                                kNormalized4, kNormalized5};
    if (L < 1 || L > 5) return nullptr;
    switch (set) {
        case CoefficientSet::Forward:
            return forward[L - 1];
        case CoefficientSet::Inverse:
            return inverse[L - 1];
        case CoefficientSet::NormalizedInverse:
            return normalized[L - 1];
    }
    return nullptr;
}

DFTHARDImpl::DFTHARDImpl(uint64_t L, uint64_t S, const FftKernels& kernels)
    : DFTHARDImpl(L, S, CoefficientSet::Forward, kernels) {}

DFTHARDImpl::DFTHARDImpl(uint64_t L, uint64_t S, CoefficientSet set, const FftKernels& kernels)
    : FFTImpl(S),
      int16Kernel_(hardKernelFor<int16_t>(L, hardCoefficients(L, set), kernels)),
      complexKernel_(hardKernelFor<Complex>(L, hardCoefficients(L, set), kernels)),
      realKernel_(hardKernelFor<float>(L, hardCoefficients(L, set), kernels)) {}

void DFTHARDImpl::executeComplex(const Complex* in, Complex* out) {
    complexKernel_(in, out, count());
}

void DFTHARDImpl::executeReal(const float* in, Complex* out) { realKernel_(in, out, count()); }

void DFTHARDImpl::executeInt16(const int16_t* in, Complex* out) { int16Kernel_(in, out, count()); }

IDFTHARDImpl::IDFTHARDImpl(uint64_t L, uint64_t S, bool normalize, const FftKernels& kernels)
    : DFTHARDImpl(L, S, normalize ? CoefficientSet::NormalizedInverse : CoefficientSet::Inverse,
                  kernels) {}

DFTImpl::DFTImpl(uint64_t L, uint64_t S, const FftKernels& kernels)
    : DFTImpl(L, S, makeTwiddles(L), kernels) {}

DFTImpl::DFTImpl(uint64_t L, uint64_t S, Table table, const FftKernels& kernels)
    : FFTImpl(S), length_(L), table_(std::move(table)), kernels_(&kernels) {}

// out[k] = (0, 0) + the sum over n of x[n] x W[nk mod L] (FftKernels::directBlocks).
template <typename T>
void DFTImpl::run(const T* in, Complex* out) const {
    const uint64_t L = length_;
    if (L == 0) return;
    if constexpr (std::is_same_v<T, Complex>) {
        if (L >= 2) {
            kernels_->directBlocks(in, out, count(), L, table_.data(), true);
            return;
        }
    }
    for (uint64_t b = 0; b + L <= count(); b += L)
        directBlock(in + b, out + b, L, table_.data(), true);
}

void DFTImpl::executeComplex(const Complex* in, Complex* out) { run(in, out); }
void DFTImpl::executeReal(const float* in, Complex* out) { run(in, out); }
void DFTImpl::executeInt16(const int16_t* in, Complex* out) { run(in, out); }

IDFTImpl::IDFTImpl(uint64_t L, uint64_t S, bool normalize, const FftKernels& kernels)
    : DFTImpl(L, S, normalize ? makeNormalizedInverseTwiddles(L) : makeInverseTwiddles(L),
              kernels) {}

}  // namespace nodra::audio::tovani::fft
