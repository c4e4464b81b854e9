// The pieces several depthwise forms share: the lanes of a vector inside an
// input row, the column loads and taps of a 3x3 kernel row, the inline forms of
// the activation and the epilogue after them, where a plane of the job lies and
// the walk over the job's planes. Include only from the forms' bodies (see
// conv_depthwise_body.h): everything here lives in an unnamed namespace.
#pragma once

#include <cstdint>
#include <type_traits>

#include "core/simd/activation.h"
#include "core/simd/activation_prelu.h"
#include "core/simd/conv_depthwise_kernels.h"

// The pieces the optimiser must inline to keep a body's sums and taps in
// registers. Unoptimised (the sanitizer and fuzz builds) they stay plain inline
// functions, which every variant of their caller shares instead of holding its
// own copy: the forced copies were most of those units' code and compile time.
#if defined(__OPTIMIZE__)
#define NODRA_DEPTHWISE_FORCE_INLINE __attribute__((always_inline))
#else
#define NODRA_DEPTHWISE_FORCE_INLINE
#endif

namespace nodra::core::simd {
namespace {

// The lanes k of a vector of input columns from + k that lie in [0, win).
template <typename Ops>
inline typename Ops::Mask depthwiseInside(int64_t win, int64_t from) {
    constexpr int32_t L = Ops::kLanes;
    if (from >= win || from + L <= 0) return Ops::rangeMask(0, 0);
    const int32_t lo = from < 0 ? static_cast<int32_t>(-from) : 0;
    const int32_t hi = win - from < L ? static_cast<int32_t>(win - from) : L;
    return Ops::rangeMask(lo, hi);
}

// The loads of one vector of output columns from an input row, at input column
// from0 + offset[k]: stride 1 reads kernel columns 0, 1, 2 at offsets 0, 1, 2;
// stride 2 reads padded columns [0, 2L) and [2, 2L + 2) as four vectors at 0, L,
// 2 and L + 2. Per vector of the block: whether all lie inside the input, and if
// not the lanes that do.
template <typename Ops, int32_t SW, int32_t V>
struct DepthwiseColumns {
    static constexpr int32_t kLoads = SW == 1 ? 3 : 4;
    static constexpr int64_t offset(int32_t k) {
        return SW == 1 ? k : (k == 0 ? 0 : k == 1 ? Ops::kLanes : k == 2 ? 2 : Ops::kLanes + 2);
    }
    bool inside[V];
    typename Ops::Mask masks[V][kLoads];
};

// The tap vectors of kernel columns 0, 1 and 2 from a vector's loads (offsets
// as in DepthwiseColumns): the loads themselves at stride 1; at stride 2 the
// even and odd columns of the first two and the even ones of the last two.
template <typename Ops, int32_t SW>
inline void depthwiseTapColumns(const typename Ops::Vec* in, typename Ops::Vec& x0,
                                typename Ops::Vec& x1, typename Ops::Vec& x2) {
    if constexpr (SW == 1) {
        x0 = in[0];
        x1 = in[1];
        x2 = in[2];
    } else {
        x0 = Ops::evens(in[0], in[1]);  // padded columns 2q
        x1 = Ops::odds(in[0], in[1]);   // 2q + 1
        x2 = Ops::evens(in[2], in[3]);  // 2q + 2
    }
}

// acc plus one kernel row's three taps, in column order.
template <typename Ops>
inline typename Ops::Vec depthwiseKernelRow(typename Ops::Vec x0, typename Ops::Vec x1,
                                            typename Ops::Vec x2, const typename Ops::Vec* w,
                                            typename Ops::Vec acc) {
    acc = Ops::madd(x0, w[0], acc);
    acc = Ops::madd(x1, w[1], acc);
    return Ops::madd(x2, w[2], acc);
}

// Relu: the clamp to [0, +inf] without its constants (only the forms that ask for
// it, see depthwiseRegisterRows).
enum class DepthwiseInline { None, Clamp, LeakyRelu, HardSwish, Relu };

template <typename Ops, DepthwiseInline kAct>
inline typename Ops::Vec depthwiseFinish(typename Ops::Vec v, const typename Ops::Vec* bias,
                                         typename Ops::Vec lo, typename Ops::Vec hi) {
    if (bias != nullptr) v = Ops::add(v, *bias);
    if constexpr (kAct == DepthwiseInline::Clamp) v = Ops::clamp(v, lo, hi);
    if constexpr (kAct == DepthwiseInline::LeakyRelu) v = Ops::leakyRelu(v, lo);
    if constexpr (kAct == DepthwiseInline::Relu) v = Ops::relu(v);
    if constexpr (kAct == DepthwiseInline::HardSwish) v = Ops::hardSwish(v);
    return v;
}

// The inline activation kAct and then the addend (if any) over plane (n, c)'s
// output, row by row: what a form's registers would have applied to the sums
// it stored, in the same order.
template <typename Ops, DepthwiseInline kAct = DepthwiseInline::None>
inline void depthwisePlaneEpilogue(const DepthwiseJob& j, int64_t n, int64_t c, float* out,
                                   typename Ops::Vec lo = Ops::zero(),
                                   typename Ops::Vec hi = Ops::zero()) {
    constexpr int32_t L = Ops::kLanes;
    const int64_t W = j.wout;
    const float* add = j.addend != nullptr ? j.addend + n * j.addBatch + c * j.addChannel : nullptr;
    for (int64_t y = 0; y < j.hout; ++y) {
        float* dst = out + y * j.outRow;
        const float* from = add != nullptr ? add + y * j.addRow : nullptr;
        int64_t x = 0;
        for (; x + L <= W; x += L) {
            typename Ops::Vec v = depthwiseFinish<Ops, kAct>(Ops::load(dst + x), nullptr, lo, hi);
            if (from != nullptr) v = Ops::add(v, Ops::load(from + x));
            Ops::store(dst + x, v);
        }
        if (x < W) {
            const int32_t rest = static_cast<int32_t>(W - x);
            typename Ops::Vec v =
                depthwiseFinish<Ops, kAct>(Ops::loadTail(dst + x, rest), nullptr, lo, hi);
            if (from != nullptr) v = Ops::add(v, Ops::loadTail(from + x, rest));
            Ops::storeTail(dst + x, v, rest);
        }
    }
}

// Where plane n x C + c of the job lies: its input from j.input + start, its
// output, its addend (null: none, or withAddend false).
struct DepthwisePlaneAt {
    int64_t start;
    const float* input;
    float* output;
    const float* addend;
};

// A plane of the job's tensors: image n, channel c.
struct DepthwisePlane {
    int64_t n, c;
};

// The plane after (n, c) in the jobs' order: the next channel, or the next
// image's first.
inline DepthwisePlane depthwiseNextPlane(const DepthwiseJob& j, int64_t n, int64_t c) {
    return c + 1 == j.channels ? DepthwisePlane{n + 1, 0} : DepthwisePlane{n, c + 1};
}

// Always inlined, as the AVX2 core's loadTail: all the AVX2 kernels build as
// one unit, whose inlining budget other kernels' code changes
// (wakeword_dw3x3s1_25x5x64).
inline NODRA_DEPTHWISE_FORCE_INLINE DepthwisePlaneAt depthwisePlaneAt(const DepthwiseJob& j,
                                                                      int64_t n, int64_t c,
                                                                      bool withAddend) {
    DepthwisePlaneAt at;
    at.start = n * j.inBatch + c * j.inChannel;
    at.input = j.input + at.start;
    at.output = j.output + n * j.outBatch + c * j.outChannel;
    at.addend =
        j.addend != nullptr && withAddend ? j.addend + n * j.addBatch + c * j.addChannel : nullptr;
    return at;
}

// f(n, c) for the job's planes [begin, end) in order: the image and channel
// counted on rather than divided out per plane (mobilenetv2_dw3x3s1_7x7x960).
template <typename F>
inline NODRA_DEPTHWISE_FORCE_INLINE void depthwiseForEachPlane(const DepthwiseJob& j, int32_t begin,
                                                               int32_t end, F&& f) {
    const int64_t channels = j.channels;
    int64_t n = begin / channels, c = begin % channels;
    for (int32_t q = begin; q < end; ++q, ++c) {
        if (c == channels) {
            c = 0;
            ++n;
        }
        f(n, c);
    }
}

// The job's activation (one without an inline form) over plane (n, c)'s
// output, then the addend.
template <typename Ops>
inline void depthwisePlaneAfter(const DepthwiseJob& j, int64_t n, int64_t c, float* out) {
    if (j.outRow == j.wout) {
        j.normal->apply(out, static_cast<int32_t>(j.hout * j.wout));
    } else {
        for (int64_t y = 0; y < j.hout; ++y) {
            j.normal->apply(out + y * j.outRow, static_cast<int32_t>(j.wout));
        }
    }
    if (j.addend != nullptr) depthwisePlaneEpilogue<Ops>(j, n, c, out);
}

// The job's activation (one without an inline form), then the addend, over the planes
// a form stores one after another (plane(n, c, out) for each, then finish()). Without
// an addend, planes of dense rows of fewer than kRunPlaneFloats floats that follow each
// other in memory are applied as one run of up to kRunFloats floats (in the first-level
// cache) once the run is full: a pass over such a plane is a few vectors, loaded right
// after the form's row stores, whose chains of dependent operations barely overlap
// (efficientnet_dw3x3s1_7x7x1152_swish); larger planes keep their own pass, which
// overlaps the next plane's work (efficientnet_dw3x3s1_14x14x480_swish). Otherwise
// plane by plane as depthwisePlaneAfter.
template <typename Ops>
class DepthwisePlanesAfter {
public:
    // A run's floats: 8 KB, in the first-level cache beside the planes being computed.
    static constexpr int64_t kRunFloats = 2048;
    // Planes below this go in runs: 7x7 ones gain, 14x14 ones lose a little
    // (efficientnet_dw3x3s1_7x7x1152_swish, efficientnet_dw3x3s1_14x14x480_swish).
    static constexpr int64_t kRunPlaneFloats = 128;

    explicit DepthwisePlanesAfter(const DepthwiseJob& j)
        : j_(j),
          planeFloats_(j.hout * j.wout),
          runs_(j.addend == nullptr && j.outRow == j.wout && planeFloats_ < kRunPlaneFloats) {}

    void plane(int64_t n, int64_t c, float* out) {
        if (!runs_) {
            depthwisePlaneAfter<Ops>(j_, n, c, out);
            return;
        }
        if (count_ > 0 && (out != start_ + count_ || count_ + planeFloats_ > kRunFloats)) finish();
        if (count_ == 0) start_ = out;
        count_ += planeFloats_;
    }

    void finish() {
        if (count_ > 0) j_.normal->apply(start_, static_cast<int32_t>(count_));
        count_ = 0;
    }

private:
    const DepthwiseJob& j_;
    int64_t planeFloats_;
    bool runs_;
    float* start_ = nullptr;
    int64_t count_ = 0;
};

// Calls run(tag, a, b) with the job's inline activation as a compile-time tag
// (std::integral_constant of DepthwiseInline) and its two constants: lo and hi
// for a clamp, the slope for a leaky Relu, nothing for HardSwish or none (an
// activation without an inline form runs as the planes' own pass). kHardSwish: the
// form applies HardSwish in its registers; where false HardSwish runs as that pass
// (each kind a form takes is another copy of its body, so only the forms of
// MobileNet-v3's HardSwish layers take it: the padded plane form, 5x5, and the
// narrow form, 3x3 on 14x14 planes; bench/notes/conv_depthwise.md; and the flat
// form at AVX-512, the text recogniser's 3x3 layers on 8 x 80 to 2 x 80). The forms
// that call this are built only where Ops has fused multiply-adds, as HardSwish's
// inline form needs.
template <bool kHardSwish, typename Run>
void depthwiseByInlineForm(const DepthwiseJob& j, Run&& run) {
    using Clamp = std::integral_constant<DepthwiseInline, DepthwiseInline::Clamp>;
    using Leaky = std::integral_constant<DepthwiseInline, DepthwiseInline::LeakyRelu>;
    using None = std::integral_constant<DepthwiseInline, DepthwiseInline::None>;
    ActivationInlineForm form{};
    if (j.normal != nullptr && j.normal->inlineForm(form)) {
        switch (form.kind) {
            case ActivationInlineForm::Kind::Clamp:
                run(Clamp{}, form.lo, form.hi);
                return;
            case ActivationInlineForm::Kind::LeakyRelu:
                run(Leaky{}, form.slope, 0.0f);
                return;
            case ActivationInlineForm::Kind::HardSwish:
                if constexpr (kHardSwish) {
                    run(std::integral_constant<DepthwiseInline, DepthwiseInline::HardSwish>{}, 0.0f,
                        0.0f);
                    return;
                }
                break;
        }
    }
    run(None{}, 0.0f, 0.0f);
}

// The register and narrow row forms' row of zeros (DepthwiseRows::zeroFloats of work), read from
// kZeroLead floats on at the columns of the input rows (whole vectors too, as
// for the rows inside).
template <typename Ops>
inline const float* depthwiseZeroRow(const DepthwiseJob& j, float* work) {
    for (int64_t x = 0; x < j.rows.zeroFloats; x += Ops::kLanes) Ops::store(work + x, Ops::zero());
    return work + DepthwiseRows::kZeroLead;
}

// How a vector of the row forms reads its input columns.
enum class DepthwiseRowRead { Inner, Cleared, Masked };

}  // namespace
}  // namespace nodra::core::simd
