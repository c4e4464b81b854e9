// Shape: the dimensions of a blob, tensor, weight or buffer, outermost axis first.
//
// Sizes are 32-bit and treated as unsigned everywhere. Besides the sizes a shape
// caches row-major strides and broadcast pitches (the stride of an axis, or 0 where
// the axis has size 1 and is read under broadcasting). A shape may be unsettled (its
// sizes are not known yet, e.g. before shape inference); at rank 0 it is either a
// scalar (one element) or empty (no element).
#pragma once

#include <cstddef>
#include <cstdint>
#include <iosfwd>
#include <string>
#include <utility>
#include <vector>

#include "util/dim_xyzw.h"

namespace nodra::core {

// The largest rank the engine works with (the widest fixed loop, the Reduce layer's,
// takes 32 axes). Shapes set through the C interface and dimension lists read from
// model files are refused above it.
constexpr uint32_t kMaxShapeRank = 32;

class Shape {
public:
    // Selects the constructor that makes `value` axes of size 0.
    struct Rank {
        uint32_t value;
    };

    // Unsettled, rank 0, not a scalar.
    Shape();
    // Sizes copied (bit pattern); an empty list gives a scalar. Zero is a real size.
    explicit Shape(const std::vector<int32_t>& sizes);
    // Sizes truncated to their low 32 bits; an empty list gives a scalar.
    explicit Shape(const std::vector<int64_t>& sizes);
    // An empty list gives a scalar; a size of 0 means "not known yet" and makes the
    // shape unsettled.
    explicit Shape(const std::vector<uint32_t>& sizes);
    // As the uint32 list; a size above 2^32-1 throws NodraInternalLogicError.
    explicit Shape(const std::vector<uint64_t>& sizes);

    explicit Shape(uint32_t x);
    Shape(uint32_t y, uint32_t x);
    Shape(uint32_t z, uint32_t y, uint32_t x);
    Shape(uint32_t w, uint32_t z, uint32_t y, uint32_t x);
    // `rank` axes; the last min(rank, 4) take the values ending with x, any leading
    // axes are 0. At rank 0 the shape is a scalar unless all four values are 0.
    Shape(uint32_t w, uint32_t z, uint32_t y, uint32_t x, uint32_t rank);
    // `rank.value` axes of size 0, settled.
    explicit Shape(Rank rank);

    static Shape makeScalar();
    static Shape makeEmpty();
    // Becomes Shape() (unsettled, rank 0) and keeps the storage of its lists, so that
    // the next shape assigned to it is copied without allocating.
    void clear();

    uint32_t rank() const { return static_cast<uint32_t>(dims_.size()); }
    const std::vector<uint32_t>& dims() const { return dims_; }
    const std::vector<uint64_t>& strides() const { return strides_; }
    const std::vector<uint64_t>& pitches() const { return pitches_; }
    // Prefetch hints for the storage of dims, strides and pitches.
    void warmCaches() const noexcept;

    // Axes are wrapped once: a negative axis has the rank added to it.
    uint32_t dim(int32_t axis) const;
    // Refuses an unsettled shape; keeps the flags.
    void setDim(int32_t axis, uint32_t value);
    uint64_t stride(int32_t axis) const;
    // 0 for an axis still negative after wrapping.
    uint64_t pitch(int32_t axis) const;
    // Product of the sizes from `axis` to the last; 1 when the axis is outside.
    uint64_t countFrom(int32_t axis) const;
    // Product of the first `axis` sizes; 1 when the axis is 0 or less.
    uint64_t countTo(int32_t axis) const;

    // Counts are exact: a product past 2^64-1 throws NodraInvalidArgument.
    uint64_t elementCount() const;
    uint64_t byteCount(uint64_t elementSize) const;
    // From the flags alone: the shape's sizes lie in storage of their own, which the
    // graph's checks before and after every layer would otherwise read.
    bool isEmpty() const {
        if (unsettled_) throwUnsettled();
        return dims_.empty() ? !scalar_ : hasZeroDim_;
    }
    bool isScalar() const { return dims_.empty() && scalar_; }
    bool isUnsettled() const { return unsettled_; }

    // Strides and pitches are derived from the sizes and not compared.
    bool operator==(const Shape& other) const;
    bool operator!=(const Shape& other) const { return !(*this == other); }

    // Result axis i has the size of axis order[i]; the order must be a permutation.
    Shape transpose(const std::vector<uint32_t>& order) const;
    // Puts sizes of 1 in front up to rank n; n below the rank throws.
    Shape extendRank(uint32_t n) const;

    // Numpy-style broadcasting, shapes aligned at their last axis.
    static Shape broadcast(const Shape& a, const Shape& b);
    static Shape broadcastAll(const std::vector<Shape>& shapes);

    DimXYZW toDimXYZW() const;

    // "(2,3,4) (stride:(12,4,1))", "(scalar)", with "-UNSETTLED" appended when unsettled.
    static std::ostream& print(std::ostream& out, const Shape& shape);
    std::string toString() const;

    // Sum of index[i] * strides[i]; the index must not be longer than the strides.
    static uint64_t offsetOf(const std::vector<uint64_t>& strides,
                             const std::vector<uint32_t>& index);

    // Calls `callback(const std::vector<uint32_t>& index)` once per element of a tensor
    // with these sizes, the first axis varying fastest. Rank 0 gives one call with an
    // empty index; a size of 0 gives no call.
    template <typename Callback>
    static void forEachIndex(const std::vector<uint32_t>& sizes, Callback&& callback);

private:
    Shape(std::vector<uint32_t> dims, bool unsettled, bool scalar);
    // A settled shape of these sizes (zero kept as a size); a scalar at rank 0.
    static Shape settledOf(std::vector<uint32_t> dims);

    // Strides, pitches and hasZeroDim_ from the sizes.
    void computeStrides();
    [[noreturn]] static void throwUnsettled();
    size_t checkedAxis(int32_t axis) const;
    uint64_t product(size_t begin, size_t end) const;

    bool unsettled_ = true;
    bool scalar_ = false;
    bool hasZeroDim_ = false;  // a size of 0 among dims_
    std::vector<uint32_t> dims_;
    std::vector<uint64_t> strides_;
    std::vector<uint64_t> pitches_;
};

std::ostream& operator<<(std::ostream& out, const Shape& shape);

// Checks dimension sizes read from a model file before a shape is made of them; a
// negative size stored in 64 bits counts as its unsigned value. Raises NodraBroken
// with `what` first: "<what> has more than 32 dimensions.", "<what> has a dimension
// out of range (<size>)." (above 2^32-1) or "<what> has more elements than can be
// counted." (the product of the non-zero sizes does not fit 64 bits).
void checkModelDims(const uint64_t* sizes, size_t count, const std::string& what);
void checkModelDims(const std::vector<uint64_t>& sizes, const std::string& what);
void checkModelDims(const std::vector<int64_t>& sizes, const std::string& what);

template <typename Callback>
void Shape::forEachIndex(const std::vector<uint32_t>& sizes, Callback&& callback) {
    for (uint32_t size : sizes) {
        if (size == 0) return;
    }
    std::vector<uint32_t> index(sizes.size(), 0);
    const std::vector<uint32_t>& current = index;
    callback(current);
    for (;;) {
        size_t axis = 0;
        while (axis < sizes.size() && index[axis] >= sizes[axis] - 1) ++axis;
        if (axis == sizes.size()) return;
        ++index[axis];
        for (size_t i = 0; i < axis; ++i) index[i] = 0;
        callback(current);
    }
}

}  // namespace nodra::core
