/*
 * Normalizes float32 rows with the row functions of one instruction set, bound when the object is
 * created. The factory takes a core from the table and configures it; the setters keep raw
 * pointers with their types and counts, which run can check only once the input's shape is known.
 * run then views input and output as [rows, N] and hands out ranges of rows. A first pass over a
 * row gathers its sums, which give mean and inverse deviation, and a second pass writes the
 * result. Configuring again drops the attached arrays, so the setters must follow it.
 */
#include "core/simd/layer_norm.h"

#include <cmath>
#include <limits>
#include <stdexcept>
#include <type_traits>
#include <utility>
#include <vector>

#include "core/base/parallel_for.h"
#include "core/base/tensor.h"
#include "core/simd/layer_norm_kernels.h"
#include "util/concat_message.h"
#include "util/datatype.h"
#include "util/exceptions.h"
#include "util/shape.h"

namespace nodra::core::simd {

using util::exceptions::NodraInternalLogicError;

Layernorm::~Layernorm() = default;

namespace {

// A core without a four-row sum form gets one from four rowSums calls (the same
// values), so the layer keeps a single row loop for every core.
template <auto RowSums>
void rowSumsOneByOne(const float* x, uint64_t stride, uint32_t n, const float* shifts, double* sums,
                     double* squares) {
    // Rows lie stride elements apart: with stride 384 the call for r = 2 reads from x + 768 and
    // fills sums[2] and squares[2].
    for (int r = 0; r < 4; ++r) RowSums(x + r * stride, n, shifts[r], &sums[r], &squares[r]);
}

// Core tags: the row functions of one instruction set.
struct LayernormAVX512FloatCore {
    static constexpr IsaLevel kLevel = IsaLevel::AVX512;
    static constexpr const char* name = "LayernormAVX512FloatCore";
    static constexpr auto rowSums = &layer_norm_avx512::rowSums;
    static constexpr auto rowSums4 = &layer_norm_avx512::rowSums4;
    static constexpr auto writeRow = &layer_norm_avx512::writeRow;
};
struct LayernormAVX2FloatCore {
    static constexpr IsaLevel kLevel = IsaLevel::AVX2;
    static constexpr const char* name = "LayernormAVX2FloatCore";
    static constexpr auto rowSums = &layer_norm_avx2::rowSums;
    // The row function is a template argument, so the wrapper has the signature of a real rowSums4
    // and its target is fixed at compile time.
    static constexpr auto rowSums4 = &rowSumsOneByOne<&layer_norm_avx2::rowSums>;
    static constexpr auto writeRow = &layer_norm_avx2::writeRow;
};
struct LayernormSSE2FloatCore {
    static constexpr IsaLevel kLevel = IsaLevel::SSE2;
    static constexpr const char* name = "LayernormSSE2FloatCore";
    static constexpr auto rowSums = &layer_norm_sse2::rowSums;
    static constexpr auto rowSums4 = &rowSumsOneByOne<&layer_norm_sse2::rowSums>;
    static constexpr auto writeRow = &layer_norm_sse2::writeRow;
};
struct LayernormNOSIMDFloatCore {
    static constexpr IsaLevel kLevel = IsaLevel::NOSIMD;
    static constexpr const char* name = "LayernormNOSIMDFloatCore";
    static constexpr auto rowSums = &layer_norm_nosimd::rowSums;
    static constexpr auto rowSums4 = &rowSumsOneByOne<&layer_norm_nosimd::rowSums>;
    static constexpr auto writeRow = &layer_norm_nosimd::writeRow;
};

// An attached array: its data and what run checks of it.
template <typename Pointer>
struct Attached {
    // Null means not attached: checkAttached lets it pass, and normalizeRows skips the mean and
    // inverse-deviation stores.
    Pointer data = nullptr;
    uint64_t count = 0;
    int32_t datatype = util::kDatatypeUndefined;
};

// Optional arrays need no case of their own at the call, since null passes here; the mandatory
// scale is tested for null in run. An array longer than needed is accepted and only its first
// values are used.
template <typename Pointer>
void checkAttached(const Attached<Pointer>& array, const char* what, uint64_t needed) {
    if (array.data == nullptr) return;
    if (array.datatype != util::kDatatypeFloat32) {
        throw NodraInternalLogicError(util::concatMessage(
            "Layernorm: the ", what, " is ", util::datatypeName(array.datatype),
            ", not float32."));
    }
    if (array.count < needed) {
        throw NodraInternalLogicError(util::concatMessage(
            "Layernorm: the ", what, " holds ", array.count, " values, ", needed, " needed."));
    }
}

// Core supplies static row functions, so the virtual call happens once per run and not once per
// row.
template <typename Core, typename T, int Variant>
class LayernormLogic final : public Layernorm {
    static_assert(std::is_same<T, float>::value && Variant == 1, "float32 cores only");

public:
    void configure(KernelContext context, int32_t axis, float epsilon) override {
        context_ = std::move(context);
        // Kept unresolved, because a negative axis needs the rank, which comes with each input.
        axis_ = axis;
        epsilon_ = epsilon;
        scale_ = {};
        bias_ = {};
        mean_ = {};
        invStdDev_ = {};
    }
    void run(core::Tensor& output, const core::ConstTensor& input) override;
    void setScale(const core::ConstTensor& scale) override { scale_ = attach(scale); }
    void setBias(const core::ConstTensor& bias) override { bias_ = attach(bias); }
    void attachMean(const core::Tensor& mean) override {
        if (mean.getDatatype() != util::kDatatypeFloat32) {
            throw std::runtime_error("Mean must be FLOAT type");
        }
        // Reached only after the type test, so a throw leaves the earlier array in place.
        mean_ = attachWritable(mean);
    }
    void attachInvStdDev(const core::Tensor& invStdDev) override {
        if (invStdDev.getDatatype() != util::kDatatypeFloat32) {
            throw std::runtime_error("InvStdDev must be FLOAT type");
        }
        invStdDev_ = attachWritable(invStdDev);
    }
    bool isAvailable() const override { return true; }
    const char* getCoreName() const override { return Core::name; }

private:
    // Records the element count and not the shape, so a scale of shape [1, N] serves as well as
    // one of shape [N].
    static Attached<const float*> attach(const core::ConstTensor& t) {
        return {t.getDataAs<float>(), t.getShape().elementCount(), t.getDatatype()};
    }
    static Attached<float*> attachWritable(const core::Tensor& t) {
        return {t.getMutableDataAs<float>(), t.getShape().elementCount(), t.getDatatype()};
    }
    // Sets shape_ to [rows, N] and rows_; false for an empty input.
    bool prepareShape(const core::ConstTensor& input);
    void normalizeRows(float* y, const float* x, uint32_t begin, uint32_t end) const;

    KernelContext context_;
    int32_t axis_ = -1;
    float epsilon_ = 1e-5f;
    Attached<const float*> scale_;
    Attached<const float*> bias_;
    Attached<float*> mean_;
    Attached<float*> invStdDev_;
    Shape shape_;
    uint32_t rows_ = 0;
};

// Everything before the axis is folded into rows. An input of [2, 3, 4] with axis 1 has total 24
// and n 12, hence 2 rows; axis -1 becomes 2, giving n 4 and 6 rows. At rank 0 every axis is out of
// range.
template <typename Core, typename T, int Variant>
bool LayernormLogic<Core, T, Variant>::prepareShape(const core::ConstTensor& input) {
    const Shape& shape = input.getShape();
    const auto rank = static_cast<int64_t>(shape.rank());
    int64_t axis = axis_;
    if (axis < 0) axis += rank;
    if (axis < 0 || axis >= rank) throw NodraInternalLogicError("Axis is out of range.");
    const uint64_t total = shape.countFrom(0);
    const uint64_t n = shape.countFrom(static_cast<int32_t>(axis));
    rows_ = 0;
    // Must precede the division, as n is 0 when the zero dimension lies at or after the axis.
    if (total == 0) return false;
    const uint64_t rows = total / n;
    constexpr uint64_t kLimit = std::numeric_limits<uint32_t>::max();
    // normalizeRows and the row functions index rows and elements with uint32_t, so larger counts
    // would be cut off.
    if (n > kLimit || rows > kLimit) {
        throw NodraInternalLogicError(util::concatMessage(
            "Layernorm: ", rows, " rows of ", n, " elements, at most 2^32-1 of each."));
    }
    shape_ = Shape(std::vector<uint64_t>{rows, n});
    rows_ = shape_.dim(-2);
    return true;
}

template <typename Core, typename T, int Variant>
void LayernormLogic<Core, T, Variant>::run(core::Tensor& output,
                                           const core::ConstTensor& input) {
    if (scale_.data == nullptr) {
        throw NodraInternalLogicError("Layernorm: run without a scale.");
    }
    for (const core::ConstTensor* t : {static_cast<const core::ConstTensor*>(&input),
                                            static_cast<const core::ConstTensor*>(&output)}) {
        if (t->getDatatype() != util::kDatatypeFloat32) {
            throw NodraInternalLogicError(util::concatMessage(
                "Layernorm: the ", t == &input ? "input" : "output", " is ",
                util::datatypeName(t->getDatatype()), ", not float32."));
        }
    }
    const uint64_t elements = input.getShape().elementCount();
    // Only the counts must agree: an output of [6, 4] is accepted for an input of [2, 3, 4], since
    // both are viewed as [rows, N].
    if (output.getShape().elementCount() != elements) {
        throw NodraInternalLogicError(util::concatMessage(
            "Layernorm: the output holds ", output.getShape().elementCount(),
            " elements, the input ", elements, "."));
    }
    // Sets the n and rows_ that the size checks below compare with. An empty input leaves here, so
    // the lengths of its attached arrays are not examined.
    if (!prepareShape(input)) return;
    const uint32_t n = shape_.dim(-1);
    checkAttached(scale_, "scale", n);
    checkAttached(bias_, "bias", n);
    checkAttached(mean_, "mean output", rows_);
    checkAttached(invStdDev_, "inverse-std-dev output", rows_);

    const core::Tensor out2d = output.reshapedMutable(shape_);
    const core::ConstTensor in2d = input.reshaped(shape_);
    float* y = out2d.getMutableDataAs<float>();
    const float* x = in2d.getDataAs<float>();
    // Rows are independent, so any split gives the same values; a row costs about
    // three of its elements. The rows come from a layer that wrote them from every
    // thread's caches, so from half the element minimum a task they go one run a
    // thread. Case: minilm's 128 x 384 layers at 4 threads.
    const uint64_t rowWork = uint64_t{3} * n;
    // Ranges do not overlap, so tasks write separate rows of y and separate entries of the mean
    // and inverse arrays, and need no lock. The narrowing casts lose nothing because prepareShape
    // bounds rows_.
    core::parallelForOwnerWork(
        context_, 0, rows_, 1, rowWork, util::kMinTaskElements / 2,
        [&](int64_t begin, int64_t end) {
            normalizeRows(y, x, static_cast<uint32_t>(begin), static_cast<uint32_t>(end));
        },
        1);
}

template <typename Core, typename T, int Variant>
void LayernormLogic<Core, T, Variant>::normalizeRows(float* y, const float* x, uint32_t begin,
                                                     uint32_t end) const {
    const uint32_t n = shape_.dim(-1);
    const uint64_t stride = shape_.stride(-2);
    // N is rounded to float32 before it is widened, which is exact up to 2^24.
    const auto count = static_cast<double>(static_cast<float>(n));
    // Sums of the differences from the row's first element: the square sum then
    // holds no large offset that the mean's square would cancel.
    // (An infinite first element shifts by 0: the sums then give what they gave
    // unshifted.)
    const auto shiftOf = [](const float* row) { return std::isfinite(row[0]) ? row[0] : 0.0f; };
    // Turns the sums into mean and inv, then writes the row. For 1, 2, 3, 4 the shift is 1 and the
    // differences 0, 1, 2, 3 give sum 6 and squares 14; so meanShift is 1.5, mean 2.5 and variance
    // 14 / 4 - 2.25 = 1.25. The shift is added back to the mean only, as it does not affect the
    // variance.
    const auto finishRow = [&](uint32_t r, float shift, double sum, double squares) {
        const float* row = x + r * stride;
        const double meanShift = sum / count;
        const auto mean = static_cast<float>(static_cast<double>(shift) + meanShift);
        double variance = squares / count - meanShift * meanShift;
        // Rounding can leave the difference slightly below 0, and the square root would give NaN
        // if epsilon did not make up for it. A constant row ends at 0, so with epsilon 1e-5 inv is
        // about 316.
        if (variance < 0.0) variance = 0.0;  // NaN stays NaN
        const auto shifted = static_cast<float>(variance + static_cast<double>(epsilon_));
        const float inv = 1.0f / std::sqrt(shifted);
        // r counts from the first row of the whole input, not from begin, so every range fills its
        // own part of the attached arrays.
        if (mean_.data != nullptr) mean_.data[r] = mean;
        if (invStdDev_.data != nullptr) invStdDev_.data[r] = inv;
        Core::writeRow(y + r * stride, row, n, mean, inv, scale_.data, bias_.data);
    };
    uint32_t r = begin;
    // All rows on this thread: four at a time, so that their sums' chains overlap
    // (layer_norm_bench 128 x 384, 128 x 768). A share split over the pool comes from
    // the other threads' caches, read best as one row's single stream: one by one
    // (minilm's 128 x 384 layers at four threads).
    const bool together = end - begin == rows_;
    // r never passes end, so the unsigned difference cannot wrap. With 10 rows this loop takes 0
    // to 7 and the next one 8 and 9.
    for (; together && end - r >= 4; r += 4) {
        const float* row = x + r * stride;
        float shifts[4];
        double sums[4];
        double squares[4];
        for (int i = 0; i < 4; ++i) shifts[i] = shiftOf(row + i * stride);
        Core::rowSums4(row, stride, n, shifts, sums, squares);
        // All four rows are summed before the first is written, and each is read again only for
        // its own output.
        for (uint32_t i = 0; i < 4; ++i) finishRow(r + i, shifts[i], sums[i], squares[i]);
    }
    // Takes the last rows of a full range, or all rows of a partial one; the values do not depend
    // on which loop handles a row.
    for (; r < end; ++r) {
        const float shift = shiftOf(x + r * stride);
        double sum = 0.0;
        double squares = 0.0;
        Core::rowSums(x + r * stride, n, shift, &sum, &squares);
        finishRow(r, shift, sum, squares);
    }
}

// Expands to one entry per core in the order of the template arguments, so the list in kernelTable
// decides the table's order.
template <typename... Cores>
KernelTable<Layernorm::Factory> layernormTable() {
    return {{Cores::kLevel, &createFloatCore<Layernorm, LayernormLogic<Cores, float, 1>>}...};
}

}  // namespace

bool Layernorm::isSupported(const KernelContext& /*context*/, int32_t datatype) {
    return datatype == util::kDatatypeFloat32;
}

std::shared_ptr<Layernorm> Layernorm::create(KernelContext context, int32_t datatype,
                                             int32_t axis, float epsilon) {
    std::shared_ptr<Layernorm> kernel = createBestCore(context, datatype);
    // The context is moved only here, after createBestCore has had its reference to it. An empty
    // pointer is returned as it is, without configuring.
    if (kernel) kernel->configure(std::move(context), axis, epsilon);
    return kernel;
}

const KernelTable<Layernorm::Factory>& Layernorm::kernelTable() {
    // Built on the first call, which C++ guards against concurrent callers; the returned reference
    // stays valid for later calls.
    static const KernelTable<Factory> table =
        layernormTable<LayernormAVX512FloatCore, LayernormAVX2FloatCore, LayernormSSE2FloatCore,
                       LayernormNOSIMDFloatCore>();
    return table;
}

std::shared_ptr<Layernorm> Layernorm::createBestCore(const KernelContext& /*context*/,
                                                     int32_t datatype) {
    return createFromTable(kernelTable(), datatype);
}

}  // namespace nodra::core::simd
