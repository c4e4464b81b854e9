/*
 * Resizes the last two axes of float32 tensors, by nearest neighbour or linear interpolation, one
 * plane at a time. Resize::create checks the settings and takes from the kernel table a
 * Resize2DLogic bound to one instruction-set core. Each run points the kernel at its tensors, lets
 * prepare() check the shapes and rebuild the tables and job split when they changed, then hands
 * ranges of planes to the jobs. In the scales, the roi and the tables, index 0 is the width and
 * index 1 the height. A run changes the kernel's own pointers and tables, so two runs of one
 * kernel must not overlap.
 */
#include "core/simd/resize.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

#include "core/base/kernel_context.h"
#include "core/simd/resize_internal.h"
#include "core/base/tensor.h"
#include "util/concat_message.h"
#include "util/datatype.h"
#include "util/exceptions.h"

namespace nodra::core::simd {

using util::exceptions::NodraInternalLogicError;

namespace resize {

namespace {

// Largest axis length and plane count that still fit int32_t, the type of the plane count and of
// the inside ranges that prepare() narrows to.
constexpr uint32_t kMaxAxis = static_cast<uint32_t>(std::numeric_limits<int32_t>::max());

// floor/round result -> index in [0, last]; NaN and negatives give 0.
uint32_t clampIndex(float rounded, uint32_t last) {
    // Written as a negated comparison so that NaN, which compares false with everything, lands
    // here too.
    if (!(rounded > 0.0f)) return 0;
    // Comes before the cast because converting an infinite or too large float to uint32_t is
    // undefined.
    if (rounded >= static_cast<float>(last)) return last;
    return static_cast<uint32_t>(rounded);
}

// The modes part on ties: for x = 2.5, prefer-floor gives ceil(2.0) = 2 and prefer-ceil gives
// round(2.5) = 3. The simple mode rounds up when shrinking or when the scale is NaN, and truncates
// otherwise. Results may be negative, such as -1 for round(-0.5); the caller clamps them.
float roundNearest(int32_t nearestMode, float x, float scale) {
    switch (nearestMode) {
        case resize_code::kNearestSimple:
            return (scale < 1.0f || std::isnan(scale)) ? std::ceil(x) : std::trunc(x);
        case resize_code::kNearestRoundPreferFloor: return std::ceil(x - 0.5f);
        case resize_code::kNearestRoundPreferCeil: return std::round(x);
        case resize_code::kNearestFloor: return std::floor(x);
        case resize_code::kNearestCeil: return std::ceil(x);
        default: return x;
    }
}

}  // namespace

// Maps output index o to a fractional position on the input axis, which may lie before 0 or past
// the last index. The half-pixel and asymmetric forms work in double and narrow once at the end: o
// = 3 with an inverse scale of 0.5 gives 3.5 * 0.5 - 0.5 = 1.25.
float sourceCoordinate(int32_t coordinateMode, uint32_t o, uint32_t nOut, uint32_t nIn,
                       float /*scale*/, double inverseScale, float roiStart, float roiEnd) {
    const float last = static_cast<float>(static_cast<int64_t>(nIn) - 1);
    switch (coordinateMode) {
        case resize_code::kHalfPixel:
            return static_cast<float>((static_cast<double>(o) + 0.5) * inverseScale - 0.5);
        case resize_code::kPytorchHalfPixel:
            if (nOut < 2) return 0.0f;
            return static_cast<float>((static_cast<double>(o) + 0.5) * inverseScale - 0.5);
        case resize_code::kAlignCorners: {
            // A single output has no interval to divide by, so g is 1 and o = 0 maps to 0. With
            // nOut = 5 and nIn = 3, o = 3 gives 6 * 0.25 = 1.5.
            const float g = nOut < 2 ? 1.0f : 1.0f / static_cast<float>(nOut - 1);
            // 64-bit product: o * (nIn - 1) may pass 2^32.
            const uint64_t product =
                static_cast<uint64_t>(o) * (nIn > 0 ? static_cast<uint64_t>(nIn - 1) : 0);
            return static_cast<float>(product) * g;
        }
        case resize_code::kAsymmetric:
            return static_cast<float>(static_cast<double>(o) * inverseScale);
        case resize_code::kTfHalfPixelForNearest:
            return static_cast<float>((static_cast<double>(o) + 0.5) * inverseScale);
        case resize_code::kTfCropAndResize: {
            // The roi bounds are fractions of the last input index, and a single output takes the
            // middle of the roi. With nOut = 5, nIn = 9 and a roi of 0.25 to 0.75, o = 2 gives 2 *
            // 0.5 * 8 * 0.25 = 2, plus 0.25 * 8, which is 4.
            if (nOut < 2) return (roiStart + roiEnd) * 0.5f * last;
            float x = static_cast<float>(o) * (roiEnd - roiStart);
            x = x * last;
            x = x * (1.0f / static_cast<float>(nOut - 1));
            return x + roiStart * last;
        }
        default: return 0.0f;
    }
}

// Fills one entry per output index: the lower input index, the weight of that element (the next
// one gets the rest), and whether the position falls off the input. An empty input marks every
// entry outside, so no index of it is meant to be read.
void buildLinearTable(std::vector<CropInterpEntry>& table, int32_t coordinateMode,
                      uint32_t nOut, uint32_t nIn, float scale, float roiStart, float roiEnd) {
    table.assign(nOut, CropInterpEntry{});
    if (nIn == 0) {
        for (CropInterpEntry& e : table) e.outside = true;
        return;
    }
    const uint32_t lastIndex = nIn - 1;
    // At scale 1 the index maps to itself without regard to the coordinate mode or the roi. Output
    // indices past the input's end repeat the last element.
    if (scale == 1.0f) {
        for (uint32_t o = 0; o < nOut; ++o) table[o].index = std::min(o, lastIndex);
        return;
    }
    const double inverse = 1.0 / static_cast<double>(scale);
    const float last = static_cast<float>(lastIndex);
    for (uint32_t o = 0; o < nOut; ++o) {
        const float x =
            sourceCoordinate(coordinateMode, o, nOut, nIn, scale, inverse, roiStart, roiEnd);
        CropInterpEntry& e = table[o];
        e.index = clampIndex(std::floor(x), lastIndex);
        // A blending weight is set only where a next element exists, since the weight implies
        // reading index + 1. For x = 1.25 the index is 1 and the weight 0.75. Other entries keep
        // the default weight.
        if (x >= 0.0f && x < last && e.index < lastIndex) {
            e.weight = 1.0f - (x - static_cast<float>(e.index));
        }
        // Both ends count as inside: x = 0 and x = last are still interpolated, and only positions
        // beyond them are marked.
        e.outside = x < 0.0f || x > last;
    }
}

void buildNearestTable(std::vector<uint32_t>& table, int32_t coordinateMode,
                       int32_t nearestMode, uint32_t nOut, uint32_t nIn, float scale) {
    table.assign(nOut, 0);
    if (nIn == 0) return;
    const uint32_t lastIndex = nIn - 1;
    if (scale == 1.0f) {
        for (uint32_t o = 0; o < nOut; ++o) table[o] = std::min(o, lastIndex);
        return;
    }
    const bool knownMode = nearestMode >= resize_code::kNearestSimple &&
                           nearestMode <= resize_code::kNearestCeil;
    const double inverse = 1.0 / static_cast<double>(scale);
    for (uint32_t o = 0; o < nOut; ++o) {
        // A nearest mode outside the known range does not fail; it repeats each input element
        // twice, clamped to the last index.
        if (!knownMode) {
            table[o] = std::min(o / 2, lastIndex);
            continue;
        }
        // The roi is passed as zeros because isSupported() refuses the crop mode, the only reader
        // of the roi, for nearest.
        const float x = sourceCoordinate(coordinateMode, o, nOut, nIn, scale, inverse, 0.0f, 0.0f);
        table[o] = clampIndex(roundNearest(nearestMode, x, scale), lastIndex);
    }
}

// Finds the doubled layouts that expandRow can write with the core's duplicate routine. For nIn =
// 3 they are 0 0 1 1 2 2 (Duplicate), 0 1 1 2 2 2 (ShiftedUp) and 0 0 0 1 1 2 (ShiftedDown). The
// size is compared in 64 bits so that doubling nIn cannot wrap.
ColumnPattern classifyColumns(const std::vector<uint32_t>& table, uint32_t nIn) {
    if (nIn == 0 || table.size() != 2 * static_cast<uint64_t>(nIn)) return ColumnPattern::Gather;
    const uint32_t last = nIn - 1;
    bool duplicate = true;
    bool up = true;
    bool down = true;
    for (uint32_t o = 0; o < table.size(); ++o) {
        duplicate = duplicate && table[o] == o / 2;
        up = up && table[o] == std::min((o + 1) / 2, last);
        down = down && table[o] == (o == 0 ? 0 : (o - 1) / 2);
    }
    // Order matters for nIn = 1, where the table 0 0 fits all three patterns. Duplicate wins, so
    // the shifted branches of expandRow see at least two input columns.
    if (duplicate) return ColumnPattern::Duplicate;
    if (up) return ColumnPattern::ShiftedUp;
    if (down) return ColumnPattern::ShiftedDown;
    return ColumnPattern::Gather;
}

// createCore calls this once, before the first run. prepare() looks only at the shapes to decide
// whether its tables still hold, so the settings must not change after the tables are built.
void Resize2D::store(KernelContext instance, int32_t mode, int32_t nearestMode,
                     int32_t coordinateMode, float extrapolationValue,
                     const std::vector<float>& scales, const std::vector<float>& roiStart,
                     const std::vector<float>& roiEnd) {
    instance_ = std::move(instance);
    output_ = nullptr;
    input_ = nullptr;
    mode_ = mode;
    nearestMode_ = nearestMode;
    coordinateMode_ = coordinateMode;
    extrapolationValue_ = extrapolationValue;
    scales_ = scales;
    roiStart_ = roiStart;
    roiEnd_ = roiEnd;
}

// Needs output_ and input_ set by run(). Everything the jobs read is derived here, on the calling
// thread, before any job starts.
void Resize2D::prepare() {
    const Shape& out = output_->getShape();
    const Shape& in = input_->getShape();
    if (output_->getDatatype() != util::kDatatypeFloat32 ||
        input_->getDatatype() != util::kDatatypeFloat32) {
        throw NodraInternalLogicError("Resize: the kernel computes float32 tensors only.");
    }
    // Repeated runs with the same shapes keep the tables, the job split and the scratch memory.
    // The datatype check stands before this return because a tensor of equal shape may still hold
    // another type.
    if (prepared_ && out == outputShape_ && in == inputShape_) return;
    // Cleared before anything is changed, so an exception further down leaves the kernel
    // unprepared and the next run builds everything again.
    prepared_ = false;

    const bool linear = mode_ == resize_code::kModeLinear;
    const bool crop = linear && coordinateMode_ == resize_code::kTfCropAndResize;
    if ((!linear && mode_ != resize_code::kModeNearest) || scales_.size() < 2 ||
        (crop && (roiStart_.size() < 2 || roiEnd_.size() < 2))) {
        throw NodraInternalLogicError("Resize: the kernel's settings are not served.");
    }

    const uint32_t rank = out.rank();
    if (rank < 2 || in.rank() != rank) {
        throw NodraInternalLogicError(util::concatMessage(
            "Resize: output of rank ", rank, " and input of rank ", in.rank(), "."));
    }
    for (uint32_t k = 0; k + 2 < rank; ++k) {
        if (out.dims()[k] != in.dims()[k]) {
            throw NodraInternalLogicError(
                "Resize: output and input differ on an axis before the last two.");
        }
    }
    const uint64_t planes = out.countTo(-2);
    const uint32_t outW = out.dim(-1), outH = out.dim(-2), inW = in.dim(-1), inH = in.dim(-2);
    if (planes > kMaxAxis || outW > kMaxAxis || outH > kMaxAxis || inW > kMaxAxis ||
        inH > kMaxAxis) {
        throw NodraInternalLogicError("Resize: an axis or the plane count reaches 2^31.");
    }
    // Element counts must be representable; throws for products past 2^64.
    (void)out.elementCount();
    (void)in.elementCount();
    // An output with no elements is accepted whatever the input, as there is nothing to compute.
    // An empty input plane is an error only when output elements would have to be read from it.
    if (planes > 0 && ((outW > 0 && outH > 0) && (inW == 0 || inH == 0))) {
        throw NodraInternalLogicError("Resize: the input planes are empty but the output's are not.");
    }

    outputShape_ = out;
    inputShape_ = in;
    inWidth_ = inW;
    inHeight_ = inH;
    outWidth_ = outW;
    outHeight_ = outH;
    planes_ = static_cast<int32_t>(planes);

    // Four rows of the input width rounded up to a multiple of 4. For inW = 5 that is 2 groups *
    // 16 = 32 floats, or four rows of 8. Nearest needs no scratch, so its size is 0.
    stripFloats_ = linear ? ((static_cast<size_t>(inW) + 3) >> 2) << 4 : 0;

    std::shared_ptr<util::ThreadPool> pool = lockThreadPool(instance_);
    const auto threads = static_cast<int32_t>(pool ? std::max<uint32_t>(pool->getThreadNum(), 1) : 1);
    // Twice the strip: the first half holds the four rows, the second half their interleaved form.
    // linear() relies on this layout.
    const uint64_t workBytes = 2 * static_cast<uint64_t>(stripFloats_) * sizeof(float);
    jobs_.split(planes_, threads, workBytes);
    // Strip columns past the input width are carried through the interleave but
    // never computed; zeroing once keeps every float the cores read defined.
    for (const JobRecord& record : jobs_.records()) {
        if (record.work) std::memset(record.work.get(), 0, static_cast<size_t>(workBytes));
    }

    const uint32_t outSizes[2] = {outW, outH};
    const uint32_t inSizes[2] = {inW, inH};
    if (!linear) {
        for (int k = 0; k < 2; ++k) {
            buildNearestTable(nearestTables_[k], coordinateMode_, nearestMode_, outSizes[k],
                              inSizes[k], scales_[static_cast<size_t>(k)]);
        }
        columnPattern_ = classifyColumns(nearestTables_[0], inW);
        prepared_ = true;
        return;
    }

    std::vector<CropInterpEntry> entries;
    int32_t begins[2] = {0, 0};
    int32_t ends[2] = {0, 0};
    for (int k = 0; k < 2; ++k) {
        const auto axis = static_cast<size_t>(k);
        buildLinearTable(entries, coordinateMode_, outSizes[k], inSizes[k], scales_[axis],
                         crop ? roiStart_[axis] : 0.0f, crop ? roiEnd_[axis] : 0.0f);
        std::vector<InterpEntry>& table = tables_[k];
        table.clear();
        table.reserve(entries.size());
        // The row and column kernels take the index and weight only. The outside flags stay in
        // entries, where the loop below turns them into one range per axis.
        for (const CropInterpEntry& e : entries) table.push_back(InterpEntry{e.index, e.weight});
        // Without crop the whole axis is computed, so the fills in linear() get a count of 0 and
        // positions off the input use their clamped index.
        if (!crop) {
            ends[k] = static_cast<int32_t>(outSizes[k]);
            continue;
        }
        // The inside range runs from the first inside entry to the last one.
        int64_t first = -1;
        int64_t lastInside = -1;
        for (size_t o = 0; o < entries.size(); ++o) {
            if (entries[o].outside) continue;
            if (first < 0) first = static_cast<int64_t>(o);
            lastInside = static_cast<int64_t>(o);
        }
        // When no entry is inside, the range stays [0, 0) and the extrapolation value covers the
        // whole axis. With entries 1 to 3 inside, the range becomes [1, 4).
        if (first >= 0) {
            begins[k] = static_cast<int32_t>(first);
            ends[k] = static_cast<int32_t>(lastInside + 1);
        }
    }
    columnBegin_ = begins[0];
    columnEnd_ = ends[0];
    rowBegin_ = begins[1];
    rowEnd_ = ends[1];
    prepared_ = true;
}

namespace {

// Binds a core's routines as compile-time constants, so Resize2DLogic<Core> picks them by type and
// needs no dispatch inside its loops. All three structs must offer the same four names.
struct Resize2DAVX2 {
    static constexpr auto vertical = &resize_avx2::verticalRow;
    static constexpr auto interleave = &resize_avx2::interleaveStrip;
    static constexpr auto horizontal = &resize_avx2::horizontalRows;
    static constexpr auto duplicate = &resize_avx2::duplicateWords;
};
struct Resize2DSSE2 {
    static constexpr auto vertical = &resize_sse2::verticalRow;
    static constexpr auto interleave = &resize_sse2::interleaveStrip;
    static constexpr auto horizontal = &resize_sse2::horizontalRows;
    static constexpr auto duplicate = &resize_sse2::duplicateWords;
};
struct Resize2DNOSIMD {
    static constexpr auto vertical = &resize_nosimd::verticalRow;
    static constexpr auto interleave = &resize_nosimd::interleaveStrip;
    static constexpr auto horizontal = &resize_nosimd::horizontalRows;
    static constexpr auto duplicate = &resize_nosimd::duplicateWords;
};

// Writes raw 32-bit words, so the extrapolation value keeps its exact bit pattern. A count of 0
// writes nothing.
void fillWords(uint32_t* dst, size_t count, uint32_t value) { std::fill(dst, dst + count, value); }

template <typename Core>
class Resize2DLogic final : public Resize2D {
public:
    void run(core::Tensor& output, const core::ConstTensor& input) override;

private:
    void linear(int32_t job) const;
    void nearest2x(int32_t job) const;
    void expandRow(uint32_t* dst, const uint32_t* src) const;
};

template <typename Core>
void Resize2DLogic<Core>::run(core::Tensor& output, const core::ConstTensor& input) {
    // The tensors are referred to only for the length of this call.
    struct Release {
        // The destructor clears the pointers on every way out, including an exception from
        // prepare() or from running the jobs, so the kernel never keeps a tensor past the call.
        Resize2DLogic* self;
        ~Release() {
            self->output_ = nullptr;
            self->input_ = nullptr;
        }
    };
    output_ = &output;
    input_ = &input;
    const Release release{this};
    prepare();
    // Checked after prepare(), so mismatched shapes are still reported for an empty output.
    if (outWidth_ == 0 || outHeight_ == 0) return;
    if (mode_ == resize_code::kModeLinear) {
        runJobs(jobs_, instance_, [this](int32_t job) { linear(job); });
    } else {
        runJobs(jobs_, instance_, [this](int32_t job) { nearest2x(job); });
    }
}

// Linear interpolation, crop mode included: outside the inside ranges every
// value is the extrapolation value (the full plane is inside without crop).
template <typename Core>
void Resize2DLogic<Core>::linear(int32_t job) const {
    // Each job takes its own planes and its own scratch from its record, which lets jobs write to
    // the output without locking.
    const JobRecord& record = jobs_[job];
    auto* strip = reinterpret_cast<float*>(record.work.get());
    float* quads = strip + stripFloats_;
    const size_t padded = stripFloats_ / 4;
    const size_t inW = inWidth_;
    const size_t outW = outWidth_;
    const size_t inPlane = inW * inHeight_;
    const size_t outPlane = outW * outHeight_;
    const size_t rowBegin = static_cast<size_t>(rowBegin_);
    const size_t rowEnd = static_cast<size_t>(rowEnd_);
    const size_t columnBegin = static_cast<size_t>(columnBegin_);
    const size_t columnEnd = static_cast<size_t>(columnEnd_);
    const InterpEntry* columns = tables_[0].data();
    const InterpEntry* rows = tables_[1].data();
    uint32_t fill;
    std::memcpy(&fill, &extrapolationValue_, sizeof fill);

    for (int32_t p = record.begin; p < record.end; ++p) {
        const float* in = input_->getDataAs<float>() + static_cast<size_t>(p) * inPlane;
        float* out = output_->getMutableDataAs<float>() + static_cast<size_t>(p) * outPlane;
        auto* outWords = reinterpret_cast<uint32_t*>(out);
        // Rows above the inside range. Together with the side fills and the fill after the loop,
        // every output element is written once the plane is done.
        fillWords(outWords, rowBegin * outW, fill);
        // Works on up to four output rows at a time; with rowBegin = 1 and rowEnd = 8, r = 1 takes
        // four rows and r = 5 takes three.
        for (size_t r = rowBegin; r < rowEnd; r += 4) {
            const size_t n = std::min<size_t>(4, rowEnd - r);
            for (size_t k = 0; k < n; ++k) {
                const InterpEntry e = rows[r + k];
                const float* cur = in + static_cast<size_t>(e.index) * inW;
                float* stripRow = strip + k * padded;
                // A weight of 1 needs the row alone. Copying it also avoids touching cur + inW,
                // which for the last input row lies past the plane.
                if (e.weight == 1.0f) {
                    std::memcpy(stripRow, cur, inW * sizeof(float));
                } else {
                    Core::vertical(stripRow, cur, cur + inW, e.weight, inW);
                }
            }
            // Takes all four strip rows even when n is smaller. The unused ones hold values from
            // an earlier group or the initial zeros, and n tells the horizontal pass how many rows
            // count.
            Core::interleave(quads, strip, padded);
            Core::horizontal(out + r * outW, outW, n, quads, columns, columnBegin, columnEnd);
            for (size_t k = 0; k < n; ++k) {
                uint32_t* row = outWords + (r + k) * outW;
                fillWords(row, columnBegin, fill);
                fillWords(row + columnEnd, outW - columnEnd, fill);
            }
        }
        fillWords(outWords + rowEnd * outW, (outHeight_ - rowEnd) * outW, fill);
    }
}

// Expands one input row to one output row, moving floats as 32-bit words so that their bits, NaN
// payloads included, stay as they are.
template <typename Core>
void Resize2DLogic<Core>::expandRow(uint32_t* dst, const uint32_t* src) const {
    const size_t inW = inWidth_;
    const size_t outW = outWidth_;
    switch (columnPattern_) {
        case ColumnPattern::Duplicate:
            Core::duplicate(dst, src, inW);
            return;
        case ColumnPattern::ShiftedUp:
            // For the input a b c this writes a, then b b c c, then c. The first and last words
            // are set by hand because only the middle consists of pairs.
            dst[0] = src[0];
            Core::duplicate(dst + 1, src + 1, inW - 1);
            dst[outW - 1] = src[inW - 1];
            return;
        case ColumnPattern::ShiftedDown:
            // For the input a b c this writes a, then a a b b, then c.
            dst[0] = src[0];
            Core::duplicate(dst + 1, src, inW - 1);
            dst[outW - 1] = src[inW - 1];
            return;
        case ColumnPattern::Gather: {
            const uint32_t* table = nearestTables_[0].data();
            for (size_t x = 0; x < outW; ++x) dst[x] = src[table[x]];
            return;
        }
    }
}

// Nearest: each output row is its input row expanded along the columns; rows that
// take the same input row as the one before are copied from it.
template <typename Core>
void Resize2DLogic<Core>::nearest2x(int32_t job) const {
    const JobRecord& record = jobs_[job];
    const size_t inW = inWidth_;
    const size_t outW = outWidth_;
    const size_t inPlane = inW * inHeight_;
    const size_t outPlane = outW * outHeight_;
    const uint32_t* rows = nearestTables_[1].data();
    for (int32_t p = record.begin; p < record.end; ++p) {
        const uint32_t* in = input_->getDataAs<uint32_t>() + static_cast<size_t>(p) * inPlane;
        uint32_t* out = output_->getMutableDataAs<uint32_t>() + static_cast<size_t>(p) * outPlane;
        for (size_t y = 0; y < outHeight_; ++y) {
            uint32_t* dst = out + y * outW;
            // The row above in the same plane is already finished, so the copy reads complete
            // data. The test on y keeps the first row from looking before the table and the plane.
            if (y > 0 && rows[y] == rows[y - 1]) {
                std::memcpy(dst, dst - outW, outW * sizeof(uint32_t));
            } else {
                expandRow(dst, in + static_cast<size_t>(rows[y]) * inW);
            }
        }
    }
}

template <typename Core>
std::shared_ptr<Resize> createCore(KernelContext instance, int32_t mode, int32_t nearestMode,
                                   int32_t coordinateMode, float /*cubicCoefficient*/,
                                   bool /*excludeOutside*/, float extrapolationValue,
                                   const std::vector<float>& scales,
                                   const std::vector<float>& roiStart,
                                   const std::vector<float>& roiEnd) {
    auto kernel = std::make_shared<Resize2DLogic<Core>>();
    kernel->store(std::move(instance), mode, nearestMode, coordinateMode, extrapolationValue,
                  scales, roiStart, roiEnd);
    return kernel;
}

}  // namespace

const KernelTable<Resize2D::Factory>& Resize2D::kernelTable() {
    static const KernelTable<Factory> table = {
        {IsaLevel::AVX2, &createCore<Resize2DAVX2>},
        {IsaLevel::SSE2, &createCore<Resize2DSSE2>},
        {IsaLevel::NOSIMD, &createCore<Resize2DNOSIMD>},
    };
    return table;
}

}  // namespace resize

Resize::~Resize() = default;

// Nearest is accepted only for a doubling of width and height, with one scale per axis and 1 for
// the axes beyond: rank 4 needs 2, 2, 1, 1. Linear takes ranks 2 to 4 and any scale values, as
// long as the first two are present.
bool Resize::isSupported(int32_t mode, int32_t coordinateMode, std::vector<float> scales,
                         const Shape& outputShape, const Shape& inputShape) {
    if (coordinateMode < resize_code::kHalfPixel ||
        coordinateMode > resize_code::kTfCropAndResize) {
        return false;
    }
    const uint32_t rank = outputShape.rank();
    if (inputShape.rank() != rank) return false;
    if (mode == resize_code::kModeNearest) {
        if (coordinateMode == resize_code::kTfCropAndResize || rank < 2) return false;
        if (scales.size() < rank) return false;
        for (uint32_t i = 0; i < rank; ++i) {
            if (scales[i] != (i < 2 ? 2.0f : 1.0f)) return false;
        }
        // The planes of output and input must correspond one to one.
        for (uint32_t k = 0; k + 2 < rank; ++k) {
            if (outputShape.dims()[k] != inputShape.dims()[k]) return false;
        }
        return true;
    }
    if (mode == resize_code::kModeLinear) {
        if (rank < 2 || rank > 4 || scales.size() < 2) return false;
        for (uint32_t k = 0; k + 2 < rank; ++k) {
            if (outputShape.dims()[k] != inputShape.dims()[k]) return false;
        }
        return true;
    }
    return false;
}

// Returns null for settings these kernels do not serve, so the caller must test the result. Shapes
// are checked again in prepare(), because a later run may bring other tensors.
std::shared_ptr<Resize> Resize::create(KernelContext instance, int32_t mode, int32_t nearestMode,
                                       int32_t coordinateMode, float cubicCoefficient,
                                       bool excludeOutside, float extrapolationValue,
                                       const std::vector<float>& scales,
                                       const std::vector<float>& roiStart,
                                       const std::vector<float>& roiEnd,
                                       const Shape& outputShape, const Shape& inputShape) {
    if (!isSupported(mode, coordinateMode, scales, outputShape, inputShape)) return nullptr;
    if (mode == resize_code::kModeLinear && coordinateMode == resize_code::kTfCropAndResize &&
        (roiStart.size() < 2 || roiEnd.size() < 2)) {
        return nullptr;
    }
    return createFromTable(resize::Resize2D::kernelTable(), instance, mode, nearestMode,
                           coordinateMode, cubicCoefficient, excludeOutside, extrapolationValue,
                           scales, roiStart, roiEnd);
}

}  // namespace nodra::core::simd
