// Typed views on tensor data: the address of the first element, the tensor's own
// copy of its Shape, the element type code and the kernel context (thread pool and
// BLAS modules) operations on it use. A ConstTensor or Tensor owns
// no storage; a work tensor (makeWorkTensor) owns fresh 64-byte aligned storage
// (util::allocateRunBuffer).
#pragma once

#include <cstdint>
#include <memory>

#include "core/base/kernel_context.h"
#include "util/shape.h"

namespace nodra::core {

// The context operations on the tensor run with.
using TensorOwner = KernelContext;

class ConstTensor {
public:
    ConstTensor(const void* data, const Shape& shape, int32_t datatype, TensorOwner owner);
    ConstTensor(const ConstTensor&) = default;
    ConstTensor& operator=(const ConstTensor&) = default;
    virtual ~ConstTensor();

    virtual const Shape& getShape() const { return shape_; }
    virtual const int32_t& getDatatype() const { return datatype_; }
    virtual TensorOwner getOwner() const { return owner_; }
    // A view over the same data, type and owner with another shape; nothing is
    // checked, the caller keeps the element count within the storage.
    virtual ConstTensor reshaped(const Shape& shape) const;
    // Becomes a view of `data` with these shape, type and owner. The shape is copied
    // into this tensor's own storage, so re-pointing a kept view at a shape of the
    // rank it had allocates nothing (kernels keep the views of a plan this way). On a
    // Tensor, use Tensor::rebind, which also moves the writable address.
    void rebind(const void* data, const Shape& shape, int32_t datatype, const TensorOwner& owner);

    const void* getData() const { return data_; }
    template <typename T>
    const T* getDataAs() const {
        return static_cast<const T*>(data_);
    }

private:
    TensorOwner owner_;
    const void* data_;
    Shape shape_;
    int32_t datatype_;
};

class Tensor : public ConstTensor {
public:
    Tensor(void* data, const Shape& shape, int32_t datatype, TensorOwner owner);
    Tensor(const Tensor&) = default;
    Tensor& operator=(const Tensor&) = default;
    ~Tensor() override;

    virtual Tensor reshapedMutable(const Shape& shape) const;
    // ConstTensor::rebind for a writable view.
    void rebind(void* data, const Shape& shape, int32_t datatype, const TensorOwner& owner);

    void* getMutableData() const { return mutableData_; }
    template <typename T>
    T* getMutableDataAs() const {
        return static_cast<T*>(mutableData_);
    }

private:
    void* mutableData_;
};

// A tensor over new, uninitialised storage of element size x element count bytes
// (0 bytes for an empty shape or a type without a size). Raises
// NodraUnsettledShape for an unsettled shape, NodraMemoryInsufficient "Failed to
// allocate memory for WorkTensor" when the size does not fit, and std::bad_alloc
// when the allocation fails.
std::unique_ptr<Tensor> makeWorkTensor(const Shape& shape, int32_t datatype, TensorOwner owner);
// The same over storage for weight data (util::allocateWeightBuffer): a copy made
// while packing a layer's weights.
std::unique_ptr<Tensor> makeWeightWorkTensor(const Shape& shape, int32_t datatype,
                                             TensorOwner owner);
// makeWorkTensor with t's shape, type and owner.
std::unique_ptr<Tensor> makeTensorLike(const ConstTensor& t);
// No data, no owner, the given shape and type.
std::unique_ptr<Tensor> makeEmptyTensor(const Shape& shape, int32_t datatype);
// No data, no owner, type 0 and the empty rank-0 shape.
std::unique_ptr<Tensor> makeNullTensor();

}  // namespace nodra::core
