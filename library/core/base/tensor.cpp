/*
 * Builds the tensor views and the heap tensors that the factory functions return. A ConstTensor or
 * Tensor only records an address, a shape, a type code and an owner, so reshaping or rebinding one
 * copies no elements. The work tensor factories end in makeTensorOver(), which sizes and allocates
 * a buffer and wraps it in a WorkTensor that keeps it alive. The empty and null factories allocate
 * no element storage.
 */
#include "core/base/tensor.h"

#include <limits>
#include <utility>

#include "util/aligned_buffer.h"
#include "util/datatype.h"
#include "util/exceptions.h"

namespace nodra::core {

ConstTensor::ConstTensor(const void* data, const Shape& shape, int32_t datatype,
                         TensorOwner owner)
    : owner_(std::move(owner)), data_(data), shape_(shape), datatype_(datatype) {}

ConstTensor::~ConstTensor() = default;

ConstTensor ConstTensor::reshaped(const Shape& shape) const {
    return ConstTensor(data_, shape, datatype_, owner_);
}

void ConstTensor::rebind(const void* data, const Shape& shape, int32_t datatype,
                         const TensorOwner& owner) {
    owner_ = owner;
    data_ = data;
    shape_ = shape;
    datatype_ = datatype;
}

Tensor::Tensor(void* data, const Shape& shape, int32_t datatype, TensorOwner owner)
    : ConstTensor(data, shape, datatype, std::move(owner)), mutableData_(data) {}

Tensor::~Tensor() = default;

// Starts from mutableData_ because the base keeps only a const address. The result shares the
// storage without holding it, so a work tensor must outlive the views reshaped from it.
Tensor Tensor::reshapedMutable(const Shape& shape) const {
    return Tensor(mutableData_, shape, getDatatype(), getOwner());
}

void Tensor::rebind(void* data, const Shape& shape, int32_t datatype, const TensorOwner& owner) {
    ConstTensor::rebind(data, shape, datatype, owner);
    mutableData_ = data;
}

namespace {

// Owns the storage; declared last so that it is released before the shape and
// the owner reference of the base.
class WorkTensor final : public Tensor {
public:
    // The base is initialised before buffer_, so buffer.get() is read while the parameter still
    // holds the storage.
    WorkTensor(std::shared_ptr<void> buffer, const Shape& shape, int32_t datatype,
               TensorOwner owner)
        : Tensor(buffer.get(), shape, datatype, std::move(owner)), buffer_(std::move(buffer)) {}

private:
    std::shared_ptr<void> buffer_;
};

std::unique_ptr<Tensor> makeTensorOver(const Shape& shape, int32_t datatype, TensorOwner owner,
                                       bool weights) {
    const uint64_t elementSize = util::datatypeByteSize(datatype);
    const uint64_t count = shape.elementCount();
    // Tests by division because the product itself could wrap: with 4-byte elements a count of
    // 2^62 would multiply to 0 bytes. A type of size 0 skips the division and asks for 0 bytes.
    if (elementSize != 0 && count > std::numeric_limits<uint64_t>::max() / elementSize) {
        throw util::exceptions::NodraMemoryInsufficient("Failed to allocate memory for WorkTensor");
    }
    const uint64_t bytes = count * elementSize;
    std::shared_ptr<void> buffer =
        weights ? util::allocateWeightBuffer(bytes) : util::allocateRunBuffer(bytes);
    if (buffer.get() == nullptr) {
        throw util::exceptions::NodraMemoryInsufficient("Failed to allocate memory for WorkTensor");
    }
    return std::make_unique<WorkTensor>(std::move(buffer), shape, datatype, std::move(owner));
}

}  // namespace

std::unique_ptr<Tensor> makeWorkTensor(const Shape& shape, int32_t datatype, TensorOwner owner) {
    return makeTensorOver(shape, datatype, std::move(owner), false);
}

std::unique_ptr<Tensor> makeWeightWorkTensor(const Shape& shape, int32_t datatype,
                                             TensorOwner owner) {
    return makeTensorOver(shape, datatype, std::move(owner), true);
}

std::unique_ptr<Tensor> makeTensorLike(const ConstTensor& t) {
    // Only the description is taken from t; its element values are not copied.
    return makeWorkTensor(t.getShape(), t.getDatatype(), t.getOwner());
}

std::unique_ptr<Tensor> makeEmptyTensor(const Shape& shape, int32_t datatype) {
    return std::make_unique<Tensor>(nullptr, shape, datatype, TensorOwner());
}

std::unique_ptr<Tensor> makeNullTensor() {
    return std::make_unique<Tensor>(nullptr, Shape::makeEmpty(), 0, TensorOwner());
}

}  // namespace nodra::core
