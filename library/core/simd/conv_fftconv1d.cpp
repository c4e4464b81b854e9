// The one-dimensional FFT convolution's object: the FFT tables, the plan (effective
// kernel, FFT length, segments, kernel spectra), the split of the work into units
// of (tile of segments, output-channel block) and the compute that runs them.
#include "core/simd/conv_fftconv1d.h"

#include <algorithm>
#include <cmath>
#include <utility>
#include <vector>

#include "core/base/tensor.h"
#include "core/simd/aligned_alloc.h"
#include "core/simd/conv_addend.h"
#include "core/simd/conv_family_common.h"
#include "core/simd/conv_fftconv1d_kernels.h"
#include "core/simd/job.h"
#include "util/concat_message.h"
#include "util/datatype.h"
#include "util/exceptions.h"
#include "util/thread_pool.h"

namespace nodra::core::simd {

// ---- the FFT tables -------------------------------------------------------------

namespace {

// Floor of the base-2 logarithm, read off the position of the highest set bit: 32 has 26 leading
// zeros, so the result is 5. n must be at least 1, since __builtin_clz is undefined for 0.
int32_t fftLog2(int32_t n) { return 31 - __builtin_clz(static_cast<uint32_t>(n)); }

// The spans m > 1 of the radix-4 stages of a complex FFT of `points` points.
std::vector<int32_t> fftRadix4Spans(int32_t points) {
    std::vector<int32_t> spans;
    // An odd log2 cannot be covered by factors of four alone, so the spans then start at 2 instead
    // of 1. 32 points (log2 = 5) give spans 2 and 8; 64 points give 4 and 16. The span 1 is left
    // out because its twiddles are all 1 and need no table.
    for (int32_t m = (fftLog2(points) & 1) != 0 ? 2 : 1; 4 * m <= points; m *= 4) {
        if (m > 1) spans.push_back(m);
    }
    return spans;
}

}  // namespace

// Must match what buildFftTables writes: six floats (three cos/sin pairs) for each k below each
// span, then the split pairs. For n = 64 the spans are 2 and 8, so the size is 32 + 6 x 10 = 92.
uint64_t fftTableFloats(int32_t n) {
    uint64_t floats = static_cast<uint64_t>(n) / 2;  // the split: N/4 pairs
    for (int32_t m : fftRadix4Spans(n / 2)) floats += 6 * static_cast<uint64_t>(m);
    return floats;
}

// Room for one index pair per complex point. It is an upper bound, as each swap is stored once and
// covers two points.
uint64_t fftTableInts(int32_t n) { return static_cast<uint64_t>(n) / 2 * 2; }

// Fills the caller's buffers and returns pointers into them, so both buffers must outlive the
// returned tables. They need at least fftTableFloats(n) and fftTableInts(n) elements. The twiddles
// of all spans come first, smallest span first, and the split factors follow directly behind them.
FftTables buildFftTables(int32_t n, float* floats, int32_t* ints) {
    const double pi = 3.14159265358979323846;
    const int32_t points = n / 2;
    FftTables t;
    t.n = n;
    float* tw = floats;
    t.twiddles = tw;
    for (int32_t m : fftRadix4Spans(points)) {
        for (int32_t k = 0; k < m; ++k) {
            for (int32_t p = 1; p <= 3; ++p) {
                // Angle of the p-th power of the k-th twiddle in a butterfly group of 4m points.
                // The three powers are stored side by side, so a stage reads its factors in
                // sequence.
                const double angle = 2.0 * pi * p * k / (4.0 * m);
                *tw++ = static_cast<float>(std::cos(angle));
                *tw++ = static_cast<float>(std::sin(angle));
            }
        }
    }
    t.split = tw;
    for (int32_t k = 1; k <= points / 2; ++k) {
        const double angle = 2.0 * pi * k / n;
        *tw++ = static_cast<float>(std::cos(angle));
        *tw++ = static_cast<float>(std::sin(angle));
    }
    const int32_t bits = fftLog2(points);
    int32_t swaps = 0;
    for (int32_t i = 0; i < points; ++i) {
        int32_t r = 0;
        // Reverses the low `bits` bits of i: with 32 points, i = 1 (00001) becomes r = 16 (10000).
        for (int32_t b = 0; b < bits; ++b) r |= ((i >> b) & 1) << (bits - 1 - b);
        // Storing a pair from its smaller index lets each exchange happen once; a second exchange
        // would undo it. Here (1, 16) is kept, i = 16 is passed over, and indices equal to their
        // own reversal need no move.
        if (i < r) {
            ints[2 * swaps] = i;
            ints[2 * swaps + 1] = r;
            ++swaps;
        }
    }
    t.swaps = ints;
    t.swapCount = swaps;
    return t;
}

namespace {

using core::ConstTensor;
using core::Tensor;
using conv_common::kInt32Max;

// Binds one instruction set's kernel to its level and lane count, the form in which FftConv1DLogic
// takes it as a template argument. kLanes is the number of segments the kernel transforms side by
// side, and the plan sizes tiles and work areas by it.
struct FftConvNOSIMDFloatCore {
    static constexpr IsaLevel kLevel = IsaLevel::NOSIMD;
    static constexpr int32_t kLanes = fftconv_nosimd::kLanes;
    static void runJob(const FftConvJob& j, int32_t b, int32_t e, void* w) {
        fftconv_nosimd::runJob(j, b, e, w);
    }
};
struct FftConvSSE2FloatCore {
    static constexpr IsaLevel kLevel = IsaLevel::SSE2;
    static constexpr int32_t kLanes = fftconv_sse2::kLanes;
    static void runJob(const FftConvJob& j, int32_t b, int32_t e, void* w) {
        fftconv_sse2::runJob(j, b, e, w);
    }
};
struct FftConvAVX2FloatCore {
    static constexpr IsaLevel kLevel = IsaLevel::AVX2;
    static constexpr int32_t kLanes = fftconv_avx2::kLanes;
    static void runJob(const FftConvJob& j, int32_t b, int32_t e, void* w) {
        fftconv_avx2::runJob(j, b, e, w);
    }
};
struct FftConvAVX512FloatCore {
    static constexpr IsaLevel kLevel = IsaLevel::AVX512;
    static constexpr int32_t kLanes = fftconv_avx512::kLanes;
    static void runJob(const FftConvJob& j, int32_t b, int32_t e, void* w) {
        fftconv_avx512::runJob(j, b, e, w);
    }
};

// Doubles from 1 until x is reached, so 64 stays 64, 100 gives 128, and an x of 1 or less gives 1.
int32_t fftPowerOfTwoAtLeast(int64_t x) {
    int32_t p = 1;
    while (p < x) p *= 2;
    return p;
}

// Input spectra of a channel block and output spectra of an output-channel block,
// each at most this many floats (256 KiB) of a job's work area: the two together
// stay within a core's 512 KiB L2. Fewer channels a block re-read the output
// spectra more often, fewer outputs a block transform the input again more often.
constexpr uint64_t kFftBlockFloats = uint64_t{1} << 16;

// Holds the copied weights and a plan that is made lazily by compute and kept between calls. init
// comes first and setWeights must follow it before compute; the bias is optional. compute may
// rebuild the plan, and the jobs write to work areas owned by the object, so two computes on one
// object must not overlap.
template <typename Core, int kVersion>
class FftConv1DLogic final : public ConvolutionImpl<FftConv1D, kVersion> {
public:
    void init(KernelContext context, int32_t kernel, int32_t padBegin, int32_t cout,
              int32_t cin) override {
        // The parameters are all checked before a member is touched, so a rejected call leaves the
        // object as it was.
        if (kernel < 1) {
            throw util::exceptions::NodraInvalidLayer("Invalid convolution kernel size.");
        }
        if (padBegin < 0) throw util::exceptions::NodraInvalidLayer("Invalid convolution padding.");
        if (cout < 1 || cin < 1) throw util::exceptions::NodraInvalidLayer("Invalid group size.");
        context_ = std::move(context);
        k_ = kernel;
        padBegin_ = padBegin;
        cout_ = cout;
        cin_ = cin;
        // Weights and bias were sized for the former cout, cin and kernel; after init they have to
        // be set again.
        weights_.reset();
        bias_.reset();
        dropPlan();
    }

    void setWeights(const ConstTensor& weights) override {
        // The layout is (output channel, input channel, tap), the order in which buildSpectra
        // indexes the copy.
        const Shape& shape = weights.getShape();
        const bool ok = weights.getDatatype() == util::kDatatypeFloat32 && !shape.isUnsettled() &&
                        shape.rank() == 3 && shape.dims()[0] == static_cast<uint32_t>(cout_) &&
                        shape.dims()[1] == static_cast<uint32_t>(cin_) &&
                        shape.dims()[2] == static_cast<uint32_t>(k_);
        if (!ok) throw util::exceptions::NodraInvalidLayer("Invalid weight shape.");
        const uint64_t floats = static_cast<uint64_t>(cout_) * cin_ * k_;
        std::shared_ptr<float> copy;
        allocateAlignedFloats(copy, floats);
        const float* src = weights.getDataAs<float>();
        for (uint64_t i = 0; i < floats; ++i) copy.get()[i] = src[i];
        weights_ = std::move(copy);
        // The spectra are derived from the weights but are not keyed by them. Without this, a
        // compute with unchanged lengths would go on using the spectra of the former weights.
        dropPlan();
    }

    void setBias(const ConstTensor& bias) override {
        const Shape& shape = bias.getShape();
        // Just the element count is compared, so a bias of any rank with cout elements is
        // accepted.
        if (bias.getDatatype() != util::kDatatypeFloat32 || shape.isUnsettled() ||
            shape.elementCount() != static_cast<uint64_t>(cout_)) {
            throw util::exceptions::NodraInvalidLayer("Invalid bias shape.");
        }
        std::shared_ptr<float> copy;
        allocateAlignedFloats(copy, static_cast<uint64_t>(cout_));
        const float* src = bias.getDataAs<float>();
        for (int32_t c = 0; c < cout_; ++c) copy.get()[c] = src[c];
        // No plan is dropped here: the bias is not part of the spectra, and compute passes the
        // current pointer to the job each time.
        bias_ = std::move(copy);
    }

    bool addsAddendBeforeActivation() const override { return true; }

    // Keeps the addend for the coming compute, which finds it through isAttached and takes its
    // strides from the actual output shape.
    bool prepare(const ConstTensor& addend, const Shape& outputShape) override {
        return addend_.attach(addend, outputShape);
    }

    void compute(const Tensor& output, const ConstTensor& input) override {
        // The job carries the normal activation alone and has no place for a positional one, so
        // such a fusion is refused instead of being ignored.
        if (this->posActivation) {
            throw util::exceptions::NodraUnsupportLayer("fft_conv1d isn't support PRelu fusion");
        }
        conv_common::checkComputeTensors(weights_ != nullptr, output, input);
        const Shape& outShape = output.getShape();
        const Shape& inShape = input.getShape();
        // Beyond matching the parameters, both lengths must be at least 1: plan relies on it to
        // keep at least one effective tap and one segment. The batch may be 0.
        const bool ok = !outShape.isUnsettled() && !inShape.isUnsettled() && outShape.rank() == 3 &&
                        inShape.rank() == 3 && outShape.dims()[0] == inShape.dims()[0] &&
                        outShape.dims()[1] == static_cast<uint32_t>(cout_) &&
                        inShape.dims()[1] == static_cast<uint32_t>(cin_) &&
                        inShape.dims()[2] >= 1 && outShape.dims()[2] >= 1 &&
                        inShape.dims()[2] <= kInt32Max && outShape.dims()[2] <= kInt32Max;
        if (!ok) {
            throw util::exceptions::NodraInvalidLayer(
                util::concatMessage("Convolution: input ", inShape.toString(), " and output ",
                                    outShape.toString(), " do not match the parameters."));
        }
        plan(static_cast<int32_t>(inShape.dims()[2]), static_cast<int32_t>(outShape.dims()[2]),
             static_cast<int64_t>(outShape.dims()[0]));

        // Value-initialised, so the addend pointer stays null when none is attached.
        FftConvJob job{};
        job.n = info_.n;
        job.kEff = info_.kEff;
        job.tapStart = tapStart_;
        job.padBegin = padBegin_;
        job.lIn = lIn_;
        job.lOut = lOut_;
        job.step = info_.step;
        job.segments = info_.segments;
        job.batch = batch_;
        job.cin = cin_;
        job.cout = cout_;
        job.channelBlock = info_.channelBlock;
        job.oBlock = info_.oBlock;
        job.oBlocks = oBlocks_;
        job.input = input.getDataAs<float>();
        job.output = output.getMutableDataAs<float>();
        job.spectra = spectra_.get();
        job.bias = bias_.get();
        job.normal = this->normalActivation.get();
        job.tables = tables_;
        if (addend_.isAttached()) {
            const std::vector<int64_t> strides = addend_.stridesFor(outShape);
            job.addend = addend_.data();
            job.addBatch = strides[0];
            job.addChannel = strides[1];
        }
        // An empty batch gives plan zero units to split. Leaving here also skips the activation's
        // prepare and finish.
        if (jobs_.count() == 0) return;
        // Must be constructed before runJobs and stay in scope until it returns, because its
        // destructor runs the activation's finish.
        conv_common::ActivationRound activation(this->normalActivation.get(), nullptr);
        // Each job handles its own range of units with its own work area; the job description is
        // shared by reference and lives on this stack frame.
        runJobs(jobs_, context_, [this, &job](int32_t i) {
            const JobRecord& record = jobs_[i];
            Core::runJob(job, record.begin, record.end, record.work.get());
        });
    }

    FftConvPlanInfo planInfo() const override { return info_; }
    const char* getAlgorithmName() const override { return "FftConv1D"; }
    IsaLevel getIsaLevel() const override { return Core::kLevel; }
    uint64_t getPlanCount() const override { return planCount_; }

private:
    // Sets the keys to -1, which no real length matches, so the next compute plans again and
    // rebuilds the spectra. The count of spectra builds is carried over, so it keeps counting
    // across init and setWeights.
    void dropPlan() {
        lIn_ = lOut_ = -1;
        batch_ = -1;
        spectraN_ = spectraKEff_ = spectraTapStart_ = -1;
        spectra_.reset();
        const uint64_t built = info_.spectraBuilt;
        info_ = FftConvPlanInfo{};
        info_.spectraBuilt = built;
    }

    // The plan is keyed by the input and output lengths (everything the segments and
    // the effective kernel follow from) and the job split by the batch as well; the
    // kernel spectra are made again only when N or the effective taps change.
    void plan(int32_t lIn, int32_t lOut, int64_t batch) {
        if (lIn == lIn_ && lOut == lOut_ && batch == batch_) return;
        constexpr int32_t L = Core::kLanes;
        // Taps from kEnd on meet only the end pad, taps below tapStart only the begin
        // pad, for every output: they are left out.
        const int32_t kEnd =
            static_cast<int32_t>(std::min<int64_t>(static_cast<int64_t>(padBegin_) + lIn, k_));
        // Tap t of output x reads input x + t - padBegin, which stays negative even for the last
        // output when t < padBegin - lOut + 1. With 9 taps, padBegin 4 and both lengths 3, kEnd is
        // 7 and start is 2, leaving the 5 taps 2 to 6.
        int64_t start = static_cast<int64_t>(padBegin_) - lOut + 1;
        // The upper clamp keeps one tap even when all of them meet padding, so kEff is at least 1.
        start = std::max<int64_t>(0, std::min<int64_t>(start, kEnd - 1));
        const int32_t tapStart = static_cast<int32_t>(start);
        const int32_t kEff = kEnd - tapStart;
        // The shorter of two lengths: about four times the taps for cutting a long row into
        // segments, or one transform that holds the whole row without wrap-around. 16 taps on rows
        // of 1000 choose 64 over 1024; 5 taps on rows of 3 choose 16 over 64.
        const int32_t n = std::min(
            fftPowerOfTwoAtLeast(std::max<int64_t>(64, 4 * static_cast<int64_t>(kEff))),
            fftPowerOfTwoAtLeast(std::max<int64_t>(16, std::max(lIn, lOut) + int64_t{kEff} - 1)));
        // Of the n results of a circular convolution, kEff - 1 are spoilt by wrap-around, and the
        // rest are a segment's outputs. With n = 64 and 16 taps a segment yields 49, so 1000
        // outputs take 21 segments.
        const int32_t step = n - kEff + 1;
        const int64_t segments = (static_cast<int64_t>(lOut) + step - 1) / step;
        // A lane is one segment of one batch item. Lanes are packed L to a tile across batch
        // items, and the last tile may be partly filled.
        const int64_t lanes = batch * segments;
        const int64_t tiles = (lanes + L - 1) / L;
        // Units are numbered with int32. There are at most cout blocks per tile, so bounding tiles
        // * cout bounds the later cast of tiles * oBlocks.
        if (lanes > kInt32Max || tiles * cout_ > kInt32Max) {
            throw util::exceptions::NodraInvalidLayer("Convolution output is too large.");
        }
        // The key is cleared before anything is changed and set again at the very end. If an
        // allocation or the split throws in between, the next compute plans afresh instead of
        // trusting a half-made plan.
        lIn_ = lOut_ = -1;
        batch_ = -1;
        // A change of batch, or of lengths that lead to the same n and taps, keeps the costly
        // spectra.
        if (n != spectraN_ || kEff != spectraKEff_ || tapStart != spectraTapStart_) {
            spectraN_ = -1;
            buildSpectra(n, kEff, tapStart);
        }
        tapStart_ = tapStart;
        info_.kEff = kEff;
        info_.n = n;
        info_.step = step;
        info_.segments = static_cast<int32_t>(segments);
        // Floats taken by one channel's rows over a whole tile. With n = 64 and 8 lanes this is
        // 512, so up to 128 channels fit in a block; at least one is taken however long the
        // transform is.
        const uint64_t rowFloats = static_cast<uint64_t>(n) * L;
        info_.channelBlock = static_cast<int32_t>(
            std::min<uint64_t>(cin_, std::max<uint64_t>(1, kFftBlockFloats / rowFloats)));

        // Units: (tile, output-channel block). Blocks of four outputs (the product's
        // register block) as large as the output spectra allow, smaller while the
        // units are fewer than the jobs.
        const int32_t threads = conv_common::poolThreads(context_);
        // The compute's work in multiply-adds: the spectral products and the transforms
        // of every input and output row (about 2 log2(N) per sample).
        const uint64_t work = static_cast<uint64_t>(lanes) * n *
                              (static_cast<uint64_t>(cin_) * cout_ +
                               2 * static_cast<uint64_t>(cin_ + cout_) * fftLog2(n));
        const int64_t maxJobs = util::tasksForWork(threads, work, util::kMinTaskMultiplyAdds);
        int64_t oBlock = std::min<int64_t>(
            cout_, std::max<int64_t>(4, static_cast<int64_t>(kFftBlockFloats / rowFloats)));
        int64_t oBlocks = (cout_ + oBlock - 1) / oBlock;
        // With too few units to occupy the jobs, the outputs are cut finer, down to four per
        // block. The tiles > 0 test also guards the division for an empty batch.
        if (tiles > 0 && tiles * oBlocks < maxJobs) {
            oBlocks = std::min<int64_t>((cout_ + 3) / 4, (maxJobs + tiles - 1) / tiles);
        }
        // The size is rounded up to a multiple of four and the count derived again from it, since
        // rounding can reduce the number of blocks. Example: 64 outputs, 3 tiles and 8 jobs ask
        // for 3 blocks; 22 outputs round to 24, which again gives 3 blocks and thus 9 units.
        oBlock = (cout_ + oBlocks - 1) / oBlocks;
        oBlock = std::min<int64_t>(cout_, (oBlock + 3) / 4 * 4);
        oBlocks = (cout_ + oBlock - 1) / oBlock;
        info_.oBlock = static_cast<int32_t>(oBlock);
        oBlocks_ = static_cast<int32_t>(oBlocks);
        const uint64_t workBytes =
            fftConvWorkFloats(n, info_.channelBlock, info_.oBlock, L) * sizeof(float);
        // The work area is sized from the final block sizes, so this has to follow the rounding
        // above.
        jobs_.split(static_cast<int32_t>(tiles * oBlocks), static_cast<int32_t>(maxJobs),
                    workBytes);
        lIn_ = lIn;
        lOut_ = lOut;
        batch_ = batch;
        ++planCount_;
    }

    // The FFT tables of length n and the kernel spectra of the taps tapStart ...
    // tapStart + kEff - 1, reversed and zero-padded to n (layout in
    // conv_fftconv1d_kernels.h), through the portable transform.
    void buildSpectra(int32_t n, int32_t kEff, int32_t tapStart) {
        const int32_t pairs = n / 2;
        std::shared_ptr<float> tableFloats;
        std::shared_ptr<int32_t> tableInts;
        allocateAlignedFloats(tableFloats, fftTableFloats(n));
        allocateAlignedInts(tableInts, fftTableInts(n));
        // The tables point into the two buffers just allocated. Moving the shared pointers into
        // members below does not move the buffers, so the pointers stay valid.
        const FftTables tables = buildFftTables(n, tableFloats.get(), tableInts.get());
        const uint64_t floats = static_cast<uint64_t>(cout_) * cin_ * n;
        std::shared_ptr<float> spectra;
        allocateAlignedFloats(spectra, floats);
        std::vector<float> row(static_cast<size_t>(n));
        for (int32_t o = 0; o < cout_; ++o) {
            for (int32_t i = 0; i < cin_; ++i) {
                const float* w = weights_.get() + (static_cast<uint64_t>(o) * cin_ + i) * k_;
                for (int32_t m = 0; m < n; ++m) {
                    // Reversal turns the circular convolution of the spectral product into the
                    // sliding dot product a convolution layer computes. With tapStart 2 and kEff
                    // 5, row[0] is w[6], row[4] is w[2], and zeros fill the rest.
                    row[m] = m < kEff ? w[tapStart + kEff - 1 - m] : 0.0f;
                }
                // The portable transform is used whatever Core is, so the stored spectra do not
                // depend on the instruction set.
                fftconv_nosimd::realFft(tables, 1, row.data());
                // Order in memory: output channel, frequency pair, input channel, then the pair's
                // two floats, so all inputs of one frequency lie next to each other. For cin = 2
                // and n = 64, output 1, input 1 and pair 3 start at (1 x 32 x 2 + 1) x 2 + 3 x 4 =
                // 142.
                float* dst = spectra.get() + (static_cast<uint64_t>(o) * pairs * cin_ + i) * 2;
                for (int32_t k = 0; k < pairs; ++k) {
                    dst[static_cast<uint64_t>(k) * cin_ * 2] = row[2 * k];
                    dst[static_cast<uint64_t>(k) * cin_ * 2 + 1] = row[2 * k + 1];
                }
            }
        }
        // Members are replaced once everything is built, and the key is stored with them so that
        // plan can recognise the spectra.
        tableFloats_ = std::move(tableFloats);
        tableInts_ = std::move(tableInts);
        tables_ = tables;
        spectra_ = std::move(spectra);
        spectraN_ = n;
        spectraKEff_ = kEff;
        spectraTapStart_ = tapStart;
        ++info_.spectraBuilt;
    }

    KernelContext context_;
    int32_t k_ = 0, padBegin_ = 0, cout_ = 0, cin_ = 0;
    std::shared_ptr<float> weights_;
    std::shared_ptr<float> bias_;
    ConvolutionAddend addend_;
    // The plan's key and what it made.
    int32_t lIn_ = -1, lOut_ = -1;
    int64_t batch_ = -1;
    int32_t tapStart_ = 0, oBlocks_ = 1;
    FftConvPlanInfo info_;
    // Key of the spectra, separate from the plan's key because many length pairs share one
    // transform length and tap range.
    int32_t spectraN_ = -1, spectraKEff_ = -1, spectraTapStart_ = -1;
    std::shared_ptr<float> spectra_;
    std::shared_ptr<float> tableFloats_;
    std::shared_ptr<int32_t> tableInts_;
    // Holds raw pointers into tableFloats_ and tableInts_; the three must be replaced together.
    FftTables tables_;
    uint64_t planCount_ = 0;
    // Unit ranges and work areas of the current plan, reused by each compute until plan splits
    // again.
    Job jobs_;
};

// The shortest kernel the selection sends here: from 8 taps on this form ran faster
// than the im2col product on every conv1d_* row of bench/conv_bench, on 1 and on 8
// threads (bench/notes/fftconv.md).
constexpr int32_t kFftMinSelectedTaps = 8;

}  // namespace

// Tells whether the form can compute the layer at all: one dimension, stride and dilation 1, a
// single group and at least 8 taps. The pointers are tested before they are read. Padding and
// memory cost are left to suits.
bool FftConv1D::isSupported(KernelContext context, int32_t datatype, int32_t rank,
                            const int32_t* kernel, const int32_t* strides, const int32_t* dilations,
                            int32_t group) {
    if (rank != 1 || kernel == nullptr || strides == nullptr || dilations == nullptr) {
        return false;
    }
    if (strides[0] != 1 || dilations[0] != 1 || group != 1 || kernel[0] < 8) return false;
    return isConvolutionTypeSupported(std::move(context), datatype);
}

// The length plan would choose for long rows using all taps: 8 taps give 64, 17 give 128. Since
// plan takes the smaller of two lengths and may drop taps, its n does not exceed this.
int32_t FftConv1D::fftLength(int32_t kernel) {
    return fftPowerOfTwoAtLeast(std::max<int64_t>(64, 4 * static_cast<int64_t>(kernel)));
}

// Decides whether the form is worth choosing. Padding of kernel taps or more is declined, as some
// outputs would then meet padding alone. A negative lIn skips the length test. The spectra must
// also fit the memory limit: 8 taps with 64 inputs and 64 outputs need 64 x 64 x 64 x 4 bytes,
// which is 1 MiB.
bool FftConv1D::suits(int32_t kernel, int32_t padBegin, int32_t padEnd, int64_t lIn, int32_t cin,
                      int32_t cout) {
    if (kernel < kFftMinSelectedTaps) return false;
    if (padBegin > kernel - 1 || padEnd > kernel - 1) return false;
    if (lIn >= 0 && padBegin >= lIn) return false;
    const uint64_t spectraBytes =
        static_cast<uint64_t>(cin) * cout * fftLength(kernel) * sizeof(float);
    return spectraBytes <= kMaxSpectraBytes;
}

const KernelTable<FftConv1D::Factory>& FftConv1D::kernelTable() {
    // Built once on first use. The cores are listed from the highest level down, the order the
    // table expects.
    static const KernelTable<Factory> table =
        conv_common::familyKernelTable<FftConv1D, FftConv1DLogic, FftConvAVX512FloatCore,
                                       FftConvAVX2FloatCore, FftConvSSE2FloatCore,
                                       FftConvNOSIMDFloatCore>();
    return table;
}

// Returns an object that still needs init. The context plays no part in the choice, so this copy
// is released at once.
std::shared_ptr<FftConv1D> FftConv1D::createBestCore(KernelContext context, int32_t datatype) {
    context.reset();
    return createFromTable(kernelTable(), datatype);
}

std::shared_ptr<Convolution> FftConv1D::create(KernelContext context, int32_t datatype,
                                               int32_t kernel, int32_t padBegin, int32_t cout,
                                               int32_t cin) {
    // The context is copied here and moved just afterwards, so the order of the two calls matters.
    // When no core serves the datatype the null result is passed on, while invalid parameters make
    // init throw.
    std::shared_ptr<FftConv1D> object = createBestCore(context, datatype);
    if (object) object->init(std::move(context), kernel, padBegin, cout, cin);
    return object;
}

}  // namespace nodra::core::simd
