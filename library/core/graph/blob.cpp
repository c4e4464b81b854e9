#include "core/graph/blob.h"

#include <utility>

#include "util/concat_message.h"
#include "util/datatype.h"
#include "util/exceptions.h"

namespace nodra::core {

Blob::Blob(std::string name, std::weak_ptr<NodraInstance> instance)
    : name_(std::move(name)), instance_(std::move(instance)) {}

Blob::~Blob() = default;

void Blob::setShape(const Shape& shape) {
    if (shape != shape_ || shape.isUnsettled() != shape_.isUnsettled()) {
        tensor_.reset();
    }
    shape_ = shape;
}

void Blob::setDatatype(int32_t datatype) {
    if (datatype != datatype_) {
        tensor_.reset();
    }
    datatype_ = datatype;
}

tensor_op::Tensor& Blob::tensorOf(int32_t datatype, bool forRead) {
    if (shape_.isEmpty()) {  // raises NodraUnsettledShape for an unsettled shape
        throw Util::Exceptions::NodraInternalLogicError(
            Util::concatMessage("Blob(", name_, "): cannot get data from empty blob"));
    }
    if (datatype != datatype_) {
        throw Util::Exceptions::NodraInternalLogicError(Util::concatMessage(
            "Blob(", name_, "): holds ", Util::datatypeName(datatype_), ", not ",
            Util::datatypeName(datatype), "."));
    }
    if (!tensor_) {
        if (forRead) {
            throw Util::Exceptions::NodraInternalLogicError(
                Util::concatMessage("Blob(", name_, "): cannot get data from empty blob"));
        }
        tensor_ = tensor_op::makeWorkTensor(shape_, datatype_, instance_);
    }
    return *tensor_;
}

const tensor_op::Tensor& Blob::getTensorForRead(int32_t datatype) {
    return tensorOf(datatype, true);
}

tensor_op::Tensor& Blob::getTensorForWrite(int32_t datatype) {
    return tensorOf(datatype, false);
}

std::shared_ptr<Blob> makeBlob(const std::string& name, std::weak_ptr<NodraInstance> instance) {
    return std::make_shared<Blob>(name, std::move(instance));
}

}  // namespace nodra::core
