/*
 * Keeps a tensor's sizes together with what follows from them: row-major strides, broadcast
 * pitches, element and byte counts, and the shapes that result from transposing, extending or
 * broadcasting. Sizes enter through the constructors or setDim(), which all end in
 * computeStrides(), so the cached lists match dims_ when they are read. Axis arguments are wrapped
 * before they index a list, and the 64-bit counts go through product(), which throws rather than
 * wraps. Transposing and broadcasting build a fresh size list and pass it to settledOf().
 * checkModelDims() works on raw sizes, before any shape is made of them.
 */
#include "util/shape.h"

#include <algorithm>
#include <limits>
#include <ostream>
#include <sstream>

#include "util/cache_warm.h"
#include "util/concat_message.h"
#include "util/exceptions.h"

namespace nodra::core {

using util::concatMessage;
using util::exceptions::NodraBroken;
using util::exceptions::NodraInternalLogicError;
using util::exceptions::NodraInvalidArgument;
using util::exceptions::NodraInvalidLayer;
using util::exceptions::NodraUnsettledShape;

namespace {

const char* const kAxisOutOfRange = "Axis is out of range.";

// Casts element by element and keeps the low 32 bits, so -1 becomes 4294967295 and 2^32 + 5
// becomes 5. A caller that must refuse such values has to check them first.
template <typename T>
std::vector<uint32_t> toDims(const std::vector<T>& sizes) {
    std::vector<uint32_t> dims(sizes.size());
    for (size_t i = 0; i < sizes.size(); ++i) dims[i] = static_cast<uint32_t>(sizes[i]);
    return dims;
}

bool hasZero(const std::vector<uint32_t>& dims) {
    return std::find(dims.begin(), dims.end(), 0u) != dims.end();
}

// Strides of a shape whose element count does not fit 64 bits saturate rather than
// wrap; such a shape never holds data (its element count throws), and a saturated
// stride cannot alias a valid offset.
uint64_t saturatingMul(uint64_t a, uint64_t b) {
    uint64_t result;
    if (__builtin_mul_overflow(a, b, &result)) return std::numeric_limits<uint64_t>::max();
    return result;
}

}  // namespace

// The rank is tested before any element is read, so `sizes` may be null when `count` is above the
// limit.
void checkModelDims(const uint64_t* sizes, size_t count, const std::string& what) {
    if (count > kMaxShapeRank)
        throw NodraBroken(concatMessage(what, " has more than ", kMaxShapeRank, " dimensions."));
    uint64_t product = 1;
    for (size_t i = 0; i < count; ++i) {
        if (sizes[i] > std::numeric_limits<uint32_t>::max())
            throw NodraBroken(concatMessage(what, " has a dimension out of range (", sizes[i], ")."));
        // Zeros are left out of the product so that they cannot hide an overflow among the other
        // sizes: {0, 2^32-1, 2^32-1, 2^32-1} is refused. Each factor is below 2^32 here, so it
        // takes at least three of them to overflow.
        if (sizes[i] != 0 && __builtin_mul_overflow(product, sizes[i], &product))
            throw NodraBroken(concatMessage(what, " has more elements than can be counted."));
    }
}

void checkModelDims(const std::vector<uint64_t>& sizes, const std::string& what) {
    checkModelDims(sizes.data(), sizes.size(), what);
}

void checkModelDims(const std::vector<int64_t>& sizes, const std::string& what) {
    // Refuses an overlong list before copying it. The null pointer is not read, because the rank
    // test throws first.
    if (sizes.size() > kMaxShapeRank) checkModelDims(nullptr, sizes.size(), what);
    // The conversion turns -1 into 2^64-1, which the range test then rejects, so a negative size
    // needs no test of its own.
    const std::vector<uint64_t> unsignedSizes(sizes.begin(), sizes.end());
    checkModelDims(unsignedSizes, what);
}

Shape::Shape() { computeStrides(); }

Shape::Shape(std::vector<uint32_t> dims, bool unsettled, bool scalar)
    : unsettled_(unsettled), scalar_(scalar), dims_(std::move(dims)) {
    computeStrides();
}

Shape Shape::settledOf(std::vector<uint32_t> dims) {
    // Read before the list is moved from, since afterwards it no longer tells whether there were
    // any sizes.
    const bool scalar = dims.empty();
    return Shape(std::move(dims), false, scalar);
}

Shape::Shape(const std::vector<int32_t>& sizes) : Shape(toDims(sizes), false, sizes.empty()) {}

Shape::Shape(const std::vector<int64_t>& sizes) : Shape(toDims(sizes), false, sizes.empty()) {}

// Unlike in the signed lists, a 0 here marks the whole shape as unsettled: {2, 0} makes
// elementCount() throw, while the same values as int32_t give a count of 0.
Shape::Shape(const std::vector<uint32_t>& sizes)
    : Shape(sizes, hasZero(sizes), sizes.empty()) {}

Shape::Shape(const std::vector<uint64_t>& sizes) {
    // Has to come before toDims(), whose cast would turn 2^32 into 0 and so make the shape look
    // unsettled instead of raising an error.
    for (uint64_t size : sizes) {
        if (size > std::numeric_limits<uint32_t>::max()) {
            throw NodraInternalLogicError("shape has out of range");
        }
    }
    dims_ = toDims(sizes);
    unsettled_ = hasZero(dims_);
    scalar_ = dims_.empty();
    computeStrides();
}

Shape::Shape(uint32_t x) : Shape(std::vector<uint32_t>{x}, false, false) {}

Shape::Shape(uint32_t y, uint32_t x) : Shape(std::vector<uint32_t>{y, x}, false, false) {}

Shape::Shape(uint32_t z, uint32_t y, uint32_t x)
    : Shape(std::vector<uint32_t>{z, y, x}, false, false) {}

Shape::Shape(uint32_t w, uint32_t z, uint32_t y, uint32_t x)
    : Shape(std::vector<uint32_t>{w, z, y, x}, false, false) {}

Shape::Shape(uint32_t w, uint32_t z, uint32_t y, uint32_t x, uint32_t rank) {
    const uint32_t values[4] = {w, z, y, x};
    dims_.assign(rank, 0);
    const uint32_t filled = std::min<uint32_t>(rank, 4);
    // Fills from the last axis backwards, starting with x. For w, z, y, x = 1, 2, 3, 4 a rank of 2
    // gives (3,4) and a rank of 6 gives (0,0,1,2,3,4).
    for (uint32_t k = 0; k < filled; ++k) dims_[rank - 1 - k] = values[3 - k];
    unsettled_ = false;
    // The flag decides something only while dims_ is empty, so its value at a nonzero rank does
    // not affect any result.
    scalar_ = rank != 0 || w != 0 || z != 0 || y != 0 || x != 0;
    computeStrides();
}

// Because these zeros count as settled, elementCount() returns 0 instead of throwing, and setDim()
// accepts the shape and can fill in the axes one by one.
Shape::Shape(Rank rank) : Shape(std::vector<uint32_t>(rank.value, 0), false, false) {}

Shape Shape::makeScalar() { return Shape(std::vector<uint32_t>{}, false, true); }

Shape Shape::makeEmpty() { return Shape(std::vector<uint32_t>{}, false, false); }

void Shape::clear() {
    unsettled_ = true;
    scalar_ = false;
    hasZeroDim_ = false;
    dims_.clear();
    strides_.clear();
    pitches_.clear();
}

// Works from the last axis to the first: a stride is the size times the stride of the axis after
// it. Sizes (2,1,4) give strides (4,4,1) and pitches (4,0,1), where the 0 makes every index along
// the middle axis reach the same element. It must run after each change to dims_, since stride(),
// pitch() and isEmpty() rely on the cached values.
void Shape::computeStrides() {
    const size_t n = dims_.size();
    hasZeroDim_ = hasZero(dims_);
    strides_.resize(n);
    pitches_.resize(n);
    // Rank 0 has to leave here, because n - 1 would wrap around.
    if (n == 0) return;
    strides_[n - 1] = 1;
    pitches_[n - 1] = dims_[n - 1] > 1 ? 1 : 0;
    for (size_t i = n - 1; i-- > 0;) {
        strides_[i] = saturatingMul(dims_[i + 1], strides_[i + 1]);
        pitches_[i] = dims_[i] > 1 ? strides_[i] : 0;
    }
}

// Returns a valid index into dims_, strides_ and pitches_ or throws. At rank 3, -1 becomes 2 and
// -3 becomes 0, while -4 and 3 are refused; at rank 0 every axis is. The sum is done in 64 bits so
// that adding the rank cannot overflow.
size_t Shape::checkedAxis(int32_t axis) const {
    int64_t wrapped = axis;
    if (wrapped < 0) wrapped += static_cast<int64_t>(dims_.size());
    if (wrapped < 0 || wrapped >= static_cast<int64_t>(dims_.size())) {
        throw NodraInternalLogicError(kAxisOutOfRange);
    }
    return static_cast<size_t>(wrapped);
}

// Multiplies the sizes in [begin, end) and gives 1 for an empty range. The bounds are not checked
// here, so callers must wrap and limit the axis first.
uint64_t Shape::product(size_t begin, size_t end) const {
    // A zero size makes the product 0 however large the other sizes are.
    for (size_t i = begin; i < end; ++i) {
        if (dims_[i] == 0) return 0;
    }
    uint64_t result = 1;
    for (size_t i = begin; i < end; ++i) {
        if (__builtin_mul_overflow(result, static_cast<uint64_t>(dims_[i]), &result)) {
            throw NodraInvalidArgument(
                concatMessage("shape element count exceeds 64 bits: ", *this));
        }
    }
    return result;
}

uint32_t Shape::dim(int32_t axis) const { return dims_[checkedAxis(axis)]; }

void Shape::setDim(int32_t axis, uint32_t value) {
    if (unsettled_) throw NodraUnsettledShape();
    // A bad axis throws before anything is written. Storing 0 leaves the shape settled and makes
    // it empty.
    dims_[checkedAxis(axis)] = value;
    computeStrides();
}

uint64_t Shape::stride(int32_t axis) const { return strides_[checkedAxis(axis)]; }

uint64_t Shape::pitch(int32_t axis) const {
    int64_t wrapped = axis;
    if (wrapped < 0) wrapped += static_cast<int64_t>(dims_.size());
    // An axis before the first acts like a leading axis of size 1. A loop over three axes can thus
    // ask a rank-2 shape for axis -3 and get a step of 0, which matches alignment at the last
    // axis.
    if (wrapped < 0) return 0;
    if (wrapped >= static_cast<int64_t>(dims_.size())) {
        throw NodraInternalLogicError(kAxisOutOfRange);
    }
    return pitches_[static_cast<size_t>(wrapped)];
}

uint64_t Shape::countFrom(int32_t axis) const {
    int64_t wrapped = axis;
    if (wrapped < 0) wrapped += static_cast<int64_t>(dims_.size());
    // For (2,3,4), countFrom(1) is 3 * 4 = 12. An axis equal to the rank gives 1, the product of
    // no sizes.
    if (wrapped < 0 || wrapped >= static_cast<int64_t>(dims_.size())) return 1;
    return product(static_cast<size_t>(wrapped), dims_.size());
}

uint64_t Shape::countTo(int32_t axis) const {
    int64_t wrapped = axis;
    if (wrapped < 0) wrapped += static_cast<int64_t>(dims_.size());
    // The axis is an exclusive end, so the rank itself is allowed and covers all sizes. For
    // (2,3,4), countTo(1) is 2, and countTo(-1) wraps to 2 and gives 2 * 3 = 6.
    if (wrapped <= 0) return 1;
    if (wrapped > static_cast<int64_t>(dims_.size())) {
        throw NodraInternalLogicError(kAxisOutOfRange);
    }
    return product(0, static_cast<size_t>(wrapped));
}

uint64_t Shape::elementCount() const {
    if (unsettled_) throw NodraUnsettledShape();
    // With no sizes only the flag separates one element from none; product() over an empty range
    // would give 1 for both.
    if (dims_.empty()) return scalar_ ? 1 : 0;
    return product(0, dims_.size());
}

uint64_t Shape::byteCount(uint64_t elementSize) const {
    const uint64_t count = elementCount();
    uint64_t bytes;
    // A count that fits can still overflow once scaled: 2^40 elements of 2^24 bytes make 2^64,
    // which is refused here.
    if (__builtin_mul_overflow(count, elementSize, &bytes)) {
        throw NodraInvalidArgument(concatMessage("shape byte count exceeds 64 bits: ", *this,
                                                 " x ", elementSize, " bytes"));
    }
    return bytes;
}

void Shape::warmCaches() const noexcept {
    util::prefetchElements(dims_);
    util::prefetchElements(strides_);
    util::prefetchElements(pitches_);
}

// Lets the inline isEmpty() raise the error without the header having to know the exception type.
void Shape::throwUnsettled() { throw NodraUnsettledShape(); }

bool Shape::operator==(const Shape& other) const {
    if (unsettled_ != other.unsettled_ || dims_.size() != other.dims_.size()) return false;
    // At rank 0 the flag tells a scalar from an empty shape. At higher ranks it is ignored,
    // because the constructors set it differently for equal sizes.
    if (dims_.empty()) return scalar_ == other.scalar_;
    // A loop rather than the vectors' ==, a call of memcmp for the few bytes of a
    // shape: the graph compares shapes several times for every layer it runs.
    for (size_t i = 0; i < dims_.size(); ++i) {
        if (dims_[i] != other.dims_[i]) return false;
    }
    return true;
}

Shape Shape::transpose(const std::vector<uint32_t>& order) const {
    if (order.size() != dims_.size()) {
        throw NodraInternalLogicError("Transpose requires same shape/order rank.");
    }
    // The lengths are equal and every entry is in range, so the absence of repeats is enough to
    // prove a permutation. Sizes (2,3,4) with order (2,0,1) give (4,2,3).
    std::vector<bool> seen(dims_.size(), false);
    std::vector<uint32_t> dims(dims_.size());
    for (size_t i = 0; i < order.size(); ++i) {
        if (order[i] >= dims_.size()) throw NodraInternalLogicError(kAxisOutOfRange);
        if (seen[order[i]]) {
            throw NodraInternalLogicError("Transpose order is not a permutation.");
        }
        seen[order[i]] = true;
        dims[i] = dims_[order[i]];
    }
    return settledOf(std::move(dims));
}

Shape Shape::extendRank(uint32_t n) const {
    if (n < dims_.size()) throw NodraInternalLogicError("shape shrinking is not supported.");
    // The test above keeps this subtraction from wrapping. Extending (3,4) to rank 4 gives
    // (1,1,3,4), with the same number of elements.
    std::vector<uint32_t> dims(n - dims_.size(), 1);
    dims.insert(dims.end(), dims_.begin(), dims_.end());
    return Shape(std::move(dims), false, scalar_);
}

// Walks both shapes from the last axis and treats a missing leading axis as size 1: (3,1) with
// (2,1,4) gives (2,3,4).
Shape Shape::broadcast(const Shape& a, const Shape& b) {
    if (a.dims_.empty() && b.dims_.empty()) return makeScalar();
    const size_t rankA = a.dims_.size();
    const size_t rankB = b.dims_.size();
    const size_t n = std::max(rankA, rankB);
    std::vector<uint32_t> dims(n, 1);
    for (size_t i = 0; i < n; ++i) {
        const uint32_t p = i < rankA ? a.dims_[rankA - 1 - i] : 1;
        const uint32_t q = i < rankB ? b.dims_[rankB - 1 - i] : 1;
        uint32_t& out = dims[n - 1 - i];
        // A 0 pairs only with 0 or 1 and the result is 0. A pair such as 0 and 5 is refused with
        // NodraInvalidLayer, whereas two different sizes above 1 raise NodraBroken further down.
        const bool zeroPairOk = p == 0 ? q <= 1 : (q == 0 ? p == 1 : true);
        if (!zeroPairOk) {
            throw NodraInvalidLayer(concatMessage("Unacceptable broadcast size pair: [", q, ", ",
                                                  p, "] (", a, " vs ", b, ")"));
        }
        if (p == 0 || q == 0) {
            out = 0;
        } else if (p == 1) {
            out = q;
        } else if (q == 1 || p == q) {
            out = p;
        } else {
            throw NodraBroken(concatMessage("Unacceptable broadcast size pair: [", a, " vs ", b));
        }
    }
    return settledOf(std::move(dims));
}

Shape Shape::broadcastAll(const std::vector<Shape>& shapes) {
    size_t n = 0;
    for (const Shape& shape : shapes) n = std::max(n, shape.dims_.size());
    // Covers the empty list, a list of scalars, and (as the result of no axis) any list
    // of rank-0 shapes.
    if (n == 0) return makeScalar();
    // Starts from 1, the size that gives way to any other, and folds in one shape after another.
    // The offset lines up the last axes, so a rank-2 shape in a rank-3 result begins at position
    // 1.
    std::vector<uint32_t> acc(n, 1);
    for (const Shape& shape : shapes) {
        const size_t offset = n - shape.dims_.size();
        for (size_t j = 0; j < shape.dims_.size(); ++j) {
            const uint32_t in = shape.dims_[j];
            uint32_t& out = acc[offset + j];
            // Once an axis is 0 it accepts only 0 or 1 from later shapes, and a 0 arriving at an
            // axis already above 1 is refused, so the outcome does not depend on which shape comes
            // first.
            const bool zeroPairOk = in == 0 ? out <= 1 : (out == 0 ? in == 1 : true);
            if (!zeroPairOk) {
                throw NodraInvalidLayer(concatMessage(
                    "Unacceptable broadcast size pair: [", out, ", ", in, "] (output:",
                    settledOf(acc), " vs input:", settledOf(shape.dims_), ")"));
            }
            if (in == 0) {
                out = 0;
            } else if (out == 0 || out == in || in == 1) {
                // out stays
            } else if (out == 1) {
                out = in;
            } else {
                throw NodraInvalidLayer(concatMessage("Unacceptable broadcast size pair [output:",
                                                      settledOf(acc), " vs input:", shape, "]."));
            }
        }
    }
    return settledOf(std::move(acc));
}

DimXYZW Shape::toDimXYZW() const {
    const size_t n = dims_.size();
    // An axis the shape lacks reads as 1, so low ranks are padded in front.
    auto fromEnd = [&](size_t k) -> uint32_t { return n > k ? dims_[n - 1 - k] : 1; };
    const uint32_t x = fromEnd(0);
    const uint32_t y = fromEnd(1);
    const uint32_t z = fromEnd(2);
    // The record's fields are 32-bit by contract: w is the 64-bit product truncated,
    // count the 32-bit product (both wrap rather than overflow).
    uint64_t w64 = 1;
    // Folds all axes before the last three into w: (2,3,4,5,6) gives x 6, y 5, z 4, w 6, count 720
    // and a rank capped at 4. Writing i + 3 < n avoids n - 3, which would wrap for ranks below 3.
    for (size_t i = 0; i + 3 < n; ++i) w64 *= dims_[i];
    const uint32_t w = static_cast<uint32_t>(w64);
    const uint32_t count = x * y * z * w;
    DimXYZW record;
    record.x = static_cast<int32_t>(x);
    record.y = static_cast<int32_t>(y);
    record.z = static_cast<int32_t>(z);
    record.w = static_cast<int32_t>(w);
    record.count = static_cast<int32_t>(count);
    record.rank = static_cast<int32_t>(std::min<size_t>(n, 4));
    return record;
}

std::ostream& Shape::print(std::ostream& out, const Shape& shape) {
    if (shape.dims_.empty() && shape.scalar_) {
        out << "(scalar)";
    } else {
        out << '(';
        for (size_t i = 0; i < shape.dims_.size(); ++i) out << (i ? "," : "") << shape.dims_[i];
        out << ") (stride:(";
        for (size_t i = 0; i < shape.strides_.size(); ++i) {
            out << (i ? "," : "") << shape.strides_[i];
        }
        out << "))";
    }
    if (shape.unsettled_) out << "-UNSETTLED";
    return out;
}

std::string Shape::toString() const {
    std::ostringstream out;
    print(out, *this);
    return out.str();
}

std::ostream& operator<<(std::ostream& out, const Shape& shape) { return Shape::print(out, shape); }

// Strides (12,4,1) with index (1,2,3) give 12 + 8 + 3 = 23. A shorter index covers the leading
// axes and leaves the rest at 0, so (1,2) gives 20. Passing pitches instead makes size-1 axes add
// nothing.
uint64_t Shape::offsetOf(const std::vector<uint64_t>& strides,
                         const std::vector<uint32_t>& index) {
    if (index.size() > strides.size()) {
        throw NodraInternalLogicError("Index is longer than the strides.");
    }
    uint64_t offset = 0;
    for (size_t i = 0; i < index.size(); ++i) offset += index[i] * strides[i];
    return offset;
}

}  // namespace nodra::core
