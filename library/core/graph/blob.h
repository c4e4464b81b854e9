// A named tensor of the graph, held in host memory. This is the part of the blob
// the CPU kernels use: its shape, its element type and typed tensors over its data.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "core/graph/shape.h"
#include "core/tensor_op/tensor.h"

namespace nodra {
class NodraInstance;
}

namespace nodra::core {

class Blob {
public:
    // No shape (unsettled), element type 0, no data.
    Blob(std::string name, std::weak_ptr<NodraInstance> instance);
    virtual ~Blob();
    Blob(const Blob&) = delete;
    Blob& operator=(const Blob&) = delete;

    const std::string& getName() const { return name_; }
    const Shape& getShape() const { return shape_; }
    int32_t getDatatype() const { return datatype_; }

    // Changing the shape or the element type drops the data.
    void setShape(const Shape& shape);
    void setDatatype(int32_t datatype);

    // A tensor over the blob's data in the blob's own element type. Raises
    // NodraUnsettledShape for an unsettled shape, NodraInternalLogicError
    // "Blob(<name>): cannot get data from empty blob" when the shape holds no
    // element, and NodraInternalLogicError when asked for another element type.
    // The reference stays valid until the shape or type changes.
    const tensor_op::Tensor& getTensorForRead(int32_t datatype);
    // The same for writing; allocates the data on first use (contents undefined).
    tensor_op::Tensor& getTensorForWrite(int32_t datatype);
    // Ends a write through getTensorForWrite.
    void finishUpdate() {}

private:
    tensor_op::Tensor& tensorOf(int32_t datatype, bool forRead);

    std::string name_;
    std::weak_ptr<NodraInstance> instance_;
    Shape shape_;
    int32_t datatype_ = 0;
    std::unique_ptr<tensor_op::Tensor> tensor_;
};

// A new blob of that name bound to the instance, with no shape and no data.
std::shared_ptr<Blob> makeBlob(const std::string& name, std::weak_ptr<NodraInstance> instance);

}  // namespace nodra::core
