// The Cooley-Tukey plan, permutation and execution. Radix-2 stages run through the
// level's butterflies; every other radix is a direct f-point sum per output.
#include "audio/fft_cooley_tukey.h"

#include <algorithm>
#include <utility>

#include "audio/fft_direct.h"

namespace nodra::audio::tovani::fft {
namespace {

// Stages 1 to 4 of the plan: radices largest first, the largest prime factor left
// out as the base length; tables are the caller's.
std::vector<CooleyTukeyStage> planShape(uint32_t N) {
    std::vector<uint32_t> radices = primeFactors(N);
    // N of 0 or 1 has no prime factor, so the plan is empty and N / p below is never reached.
    if (radices.empty()) return {};
    const uint32_t p = radices.back();
    radices.pop_back();
    // primeFactors gives increasing order, so the reversal puts the 2s last, where runStages can
    // take them in pairs.
    std::reverse(radices.begin(), radices.end());
    std::vector<CooleyTukeyStage> stages;
    // For N = 12 the factors are 2, 2, 3, so p = 3 and b starts at 4. The first stage joins 4
    // transforms of length 3 into 2 of length 6, the second joins those into 1 of length 12. Each
    // stage's M is the next one's m, and the last M is N.
    uint32_t b = N / p;
    for (uint32_t f : radices) {
        CooleyTukeyStage stage{};
        stage.entering = b;
        stage.m = N / b;
        stage.radix = f;
        b /= f;
        stage.leaving = b;
        stage.M = N / b;
        stages.push_back(std::move(stage));
    }
    return stages;
}

// The table of an f-point stage in the order its sums read it, E[(k f + l) m + j] =
// T[l (j + k m) mod M], so that consecutive columns j read consecutive entries; left
// empty above kExpandedLimit entries, where the stage reads T itself.
constexpr uint64_t kExpandedLimit = uint64_t{1} << 20;  // 8 MB of table per stage at most

Table expandTwiddles(const CooleyTukeyStage& stage) {
    const uint64_t m = stage.m, f = stage.radix, M = stage.M;
    // The empty table is the signal on which runStages falls back to the twiddles. With f = 3 the
    // largest M that still expands is 349525.
    if (f * M > kExpandedLimit) return {};
    Table E = makeBuffer<Complex>(f * M);
    for (uint64_t k = 0; k < f; ++k) {
        for (uint64_t l = 0; l < f; ++l) {
            for (uint64_t j = 0; j < m; ++j)
                E[(k * f + l) * m + j] = stage.twiddles[l * (j + k * m) % M];
        }
    }
    return E;
}

}  // namespace

std::vector<uint32_t> primeFactors(uint32_t n) {
    std::vector<uint32_t> factors;
    // The 64-bit copy keeps d * d from wrapping for n near the top of the 32-bit range.
    uint64_t a = n;
    for (uint64_t d = 2; d * d <= a; ++d) {
        while (a % d == 0) {
            factors.push_back(static_cast<uint32_t>(d));
            a /= d;
        }
    }
    // What remains has no divisor up to its square root, so it is itself prime, and no smaller
    // than the factors already pushed. For 12 the loop takes out 2 and 2 and leaves 3.
    if (a > 1) factors.push_back(static_cast<uint32_t>(a));
    return factors;
}

std::vector<CooleyTukeyStage> makeCooleyTukeyPlan(uint32_t N) {
    std::vector<CooleyTukeyStage> stages = planShape(N);
    for (CooleyTukeyStage& stage : stages) {
        // A radix-2 butterfly gets its second output by subtraction, so it needs just the first M
        // / 2 = m roots.
        stage.twiddles = stage.radix == 2 ? makeHalfTwiddles(stage.M) : makeTwiddles(stage.M);
    }
    return stages;
}

std::vector<CooleyTukeyStage> makeInverseCooleyTukeyPlan(uint32_t N) {
    std::vector<CooleyTukeyStage> stages = planShape(N);
    for (CooleyTukeyStage& stage : stages) {
        stage.twiddles =
            stage.radix == 2 ? makeInverseHalfTwiddles(stage.M) : makeInverseTwiddles(stage.M);
    }
    if (!stages.empty()) {
        const float s = 1.0f / static_cast<float>(N);
        // In a stage of another radix every term, l = 0 included, is multiplied by a table entry,
        // so this alone applies 1/N. A radix-2 stage multiplies only its upper half by the table;
        // runStages has the lower half scaled separately.
        for (Complex& t : stages.back().twiddles) t = Complex(t.real() * s, t.imag() * s);
    }
    return stages;
}

// Walks the stages from last to first, undoing each one's interleaving: within a block of M, the
// entries at positions j, j + f, j + 2f and so on become the j-th run of m. For N = 12 the first
// pass gives 0 2 4 6 8 10 1 3 5 7 9 11, the second 0 4 8 2 6 10 1 5 9 3 7 11, so each base block
// of 3 holds inputs 4 apart.
std::vector<uint32_t> makeCooleyTukeyPermutation(uint32_t N,
                                                 const std::vector<CooleyTukeyStage>& stages) {
    std::vector<uint32_t> perm = makeBuffer<uint32_t>(N);
    for (uint32_t i = 0; i < N; ++i) perm[i] = i;
    std::vector<uint32_t> next = makeBuffer<uint32_t>(N);
    for (auto stage = stages.rbegin(); stage != stages.rend(); ++stage) {
        const uint64_t M = stage->M, m = stage->m, f = stage->radix;
        for (uint64_t i = 0; i < N / M; ++i) {
            for (uint64_t j = 0; j < f; ++j) {
                for (uint64_t k = 0; k < m; ++k) next[i * M + j * m + k] = perm[i * M + k * f + j];
            }
        }
        perm.swap(next);
    }
    return perm;
}

CooleyTukeyFFTImpl::CooleyTukeyFFTImpl(uint32_t N, const FftKernels& kernels)
    : CooleyTukeyFFTImpl(N, makeCooleyTukeyPlan(N), kernels) {
    // Runs after the delegated constructor, because setBase reads count() and kernels_.
    setBase(false);
}

CooleyTukeyFFTImpl::CooleyTukeyFFTImpl(uint32_t N, std::vector<CooleyTukeyStage> plan,
                                       const FftKernels& kernels)
    : FFTImpl(N),
      stages_(std::move(plan)),
      permutation_(makeCooleyTukeyPermutation(N, stages_)),
      kernels_(&kernels) {
    uint32_t largest = 0;
    for (CooleyTukeyStage& stage : stages_) {
        largest = std::max(largest, stage.radix);
        // Expansion copies the twiddles as they stand, so an inverse plan must already carry its
        // 1/N here.
        if (stage.radix != 2) stage.expanded = expandTwiddles(stage);
    }
    // radixStage needs 16 f values of scratch, so the largest radix sets the size for all stages.
    radix_ = makeBuffer<Complex>(checkedProduct(largest, 16, UINT64_MAX));
}

// Sets exactly one of base_ and bluestein_, and run tells the two cases apart by testing
// bluestein_. The direct kinds are built for all N values and do every block in one call;
// Bluestein is built for p values and called once per block. The inverse kinds are asked not to
// normalise, since the last stage's table holds the whole 1/N.
void CooleyTukeyFFTImpl::setBase(bool inverse) {
    const std::vector<uint32_t> factors = primeFactors(static_cast<uint32_t>(count()));
    const uint32_t p = factors.empty() ? 1 : factors.back();
    const uint64_t N = count();
    baseLength_ = p;
    if (p <= 5) {
        base_ = inverse ? std::make_shared<IDFTHARDImpl>(p, N, false, *kernels_)
                        : std::make_shared<DFTHARDImpl>(p, N, *kernels_);
    } else if (p <= 31) {
        base_ = inverse ? std::make_shared<IDFTImpl>(p, N, false, *kernels_)
                        : std::make_shared<DFTImpl>(p, N, *kernels_);
    } else if (inverse) {
        bluestein_ = std::make_shared<BluesteinIFFTImpl>(p, false, *kernels_);
    } else {
        bluestein_ = std::make_shared<BluesteinFFTImpl>(p, *kernels_);
    }
}

namespace {

// These overloads let the run template pick the virtual call that matches its input type.
void baseExecute(FFTImpl& base, const int16_t* in, Complex* out) { base.executeInt16(in, out); }
void baseExecute(FFTImpl& base, const Complex* in, Complex* out) { base.executeComplex(in, out); }
void baseExecute(FFTImpl& base, const float* in, Complex* out) { base.executeReal(in, out); }

}  // namespace

// The direct bases convert every sample to (x, 0) before any arithmetic, so real
// and 16-bit input gathered as complex values give their results bit for bit and
// run the level's block sums; the Bluestein base keeps the input's own kind (its
// inverse conjugates complex input only).
template <typename T>
void CooleyTukeyFFTImpl::run(const T* in, Complex* out, std::vector<T>& work, bool inverse) {
    const uint64_t N = count();
    if (bluestein_) {
        // The buffers are allocated on first use and reused, and they and radix_ belong to the
        // object, so one object must not execute on two threads at once.
        if (work.empty()) work = makeBuffer<T>(N);
        for (uint64_t i = 0; i < N; ++i) work[i] = in[permutation_[i]];
        for (uint64_t b = 0; b < N; b += baseLength_) {
            baseExecute(*bluestein_, work.data() + b, out + b);
        }
    } else {
        if (complexWork_.empty()) complexWork_ = makeBuffer<Complex>(N);
        // All input kinds share complexWork_ on this path; the work argument stays untouched.
        for (uint64_t i = 0; i < N; ++i) complexWork_[i] = toComplex(in[permutation_[i]]);
        base_->executeComplex(complexWork_.data(), out);
    }
    runStages(out, inverse);
}

// Works in place on out, which holds the base transforms of length p in permuted block order. Each
// stage reads what the one before it wrote, so their order is fixed.
void CooleyTukeyFFTImpl::runStages(Complex* out, bool inverse) {
    const uint64_t N = count();
    for (size_t index = 0; index < stages_.size(); ++index) {
        const CooleyTukeyStage& stage = stages_[index];
        const uint64_t m = stage.m, f = stage.radix, M = stage.M;
        const Complex* T = stage.twiddles.data();
        if (f == 2 && index + 1 < stages_.size() && stages_[index + 1].radix == 2) {
            // Two radix-2 stages in one pass over the data.
            const CooleyTukeyStage& next = stages_[index + 1];
            // The scale belongs to the second stage of the pair, so it is next.M that is compared
            // with N. For N = 24 the stages of m = 3 and 6 run as a pair over 2 blocks, unscaled,
            // and the stage of m = 12 runs alone, scaled.
            const bool scaled = inverse && next.M == N;
            const float s = 1.0f / static_cast<float>(next.M);
            kernels_->butterflyPairs(out, N / (4 * m), m, T, next.twiddles.data(), scaled, s);
            // Together with the loop's own increment this skips the second stage, which is already
            // done.
            ++index;
            continue;
        }
        if (f == 2) {
            // v takes 1/N from the table, u from s; without it the two halves of the butterfly
            // would differ in scale.
            const bool scaled = inverse && M == N;
            const float s = 1.0f / static_cast<float>(M);
            for (uint64_t start = 0; start < N; start += 2 * m) {
                if (scaled) {
                    kernels_->scaledButterflies(out + start, out + start + m, T, m, s);
                } else {
                    kernels_->butterflies(out + start, out + start + m, T, m);
                }
            }
            continue;
        }
        Complex* R = radix_.data();
        if (!stage.expanded.empty()) {
            kernels_->radixStage(out, N / M, m, f, stage.expanded.data(), R);
            continue;
        }
        for (uint64_t i = 0; i < N / M; ++i) {
            Complex* block = out + i * M;
            for (uint64_t j = 0; j < m; ++j) {
                for (uint64_t k = 0; k < f; ++k) {
                    // T[l (j + k m) mod M], the index stepped by j + k m < M.
                    Complex sum(0.0f, 0.0f);
                    // step is below M, so index stays below 2M after the addition and one
                    // subtraction replaces the modulo. With f = 3, m = 5, j = 4 and k = 2, step is
                    // 14 and the indices are 0, 14 and 13.
                    const uint64_t step = j + k * m;
                    uint64_t index = 0;
                    for (uint64_t l = 0; l < f; ++l) {
                        sum = add(sum, multiply(block[j + m * l], T[index]));
                        index += step;
                        if (index >= M) index -= M;
                    }
                    R[k] = sum;
                }
                // Every sum of a column reads all f of its inputs, so the results wait in R until
                // the last sum is done.
                for (uint64_t k = 0; k < f; ++k) block[j + m * k] = R[k];
            }
        }
    }
}

void CooleyTukeyFFTImpl::executeComplex(const Complex* in, Complex* out) {
    run(in, out, complexWork_, false);
}
void CooleyTukeyFFTImpl::executeReal(const float* in, Complex* out) {
    run(in, out, realWork_, false);
}
void CooleyTukeyFFTImpl::executeInt16(const int16_t* in, Complex* out) {
    run(in, out, int16Work_, false);
}

CooleyTukeyIFFTImpl::CooleyTukeyIFFTImpl(uint32_t N, const FftKernels& kernels)
    : CooleyTukeyFFTImpl(N, makeInverseCooleyTukeyPlan(N), kernels) {
    // The tables and the base already hold the conjugation; the true passed to run by the
    // overrides below only turns on the extra scaling in a final radix-2 stage.
    setBase(true);
}

void CooleyTukeyIFFTImpl::executeComplex(const Complex* in, Complex* out) {
    run(in, out, complexWork_, true);
}
void CooleyTukeyIFFTImpl::executeReal(const float* in, Complex* out) {
    run(in, out, realWork_, true);
}
void CooleyTukeyIFFTImpl::executeInt16(const int16_t* in, Complex* out) {
    run(in, out, int16Work_, true);
}

}  // namespace nodra::audio::tovani::fft
