// Blobs and a one-layer run for tests of the layers that take or make sequences:
// tensors bound to an instance (so that their data count as static), sequences of
// given element blobs, and a layer connected to given blobs and run once.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "core/graph/blob.h"
#include "core/graph/layer_base.h"
#include "runtime/nodra_instance.h"
#include "util/datatype.h"
#include "util/shape.h"

namespace nodra::test {

// A finished tensor blob holding first, first + 1, ... (written through float32).
inline std::shared_ptr<core::Blob> makeCountingBlob(const std::shared_ptr<NodraInstance>& instance,
                                                    const std::string& name,
                                                    const core::Shape& shape, float first,
                                                    int32_t datatype = util::kDatatypeFloat32) {
    auto blob = std::make_shared<core::Blob>(name, instance);
    blob->setDatatype(datatype);
    blob->setShape(shape);
    if (!shape.isEmpty()) {
        auto tensor = blob->getTensorForWrite(util::kDatatypeFloat32);
        float* data = tensor->getMutableDataAs<float>();
        for (uint64_t i = 0; i < shape.elementCount(); ++i) data[i] = first + static_cast<float>(i);
    }
    blob->finishUpdate();
    return blob;
}

// A finished sequence blob of these elements (their shapes recorded as element shapes).
inline std::shared_ptr<core::Blob> makeSequenceBlob(
    const std::shared_ptr<NodraInstance>& instance, const std::string& name,
    const std::vector<std::shared_ptr<core::Blob>>& elements,
    int32_t datatype = util::kDatatypeFloat32) {
    auto blob = std::make_shared<core::Blob>(name, instance);
    blob->setDatatype(datatype);
    std::vector<core::Shape> shapes;
    for (const auto& element : elements) shapes.push_back(element->getShape());
    blob->makeSequenceWithShapes(shapes);
    for (const auto& element : elements) blob->appendSequenceBlob(element);
    blob->finishUpdate();
    return blob;
}

// Connects the blobs (null: an omitted optional input) to the layer, named "layer",
// and runs it once through LayerBase::run.
inline bool runConnectedLayer(core::LayerBase& layer,
                              const std::shared_ptr<NodraInstance>& instance,
                              const std::vector<std::shared_ptr<core::Blob>>& inputs,
                              const std::shared_ptr<core::Blob>& output) {
    layer.setup("layer", 1, instance);
    layer.setBlobCounts(inputs.size(), 1);
    for (size_t i = 0; i < inputs.size(); ++i) layer.getInputs()[i] = inputs[i];
    layer.getOutputs()[0] = output;
    return layer.run();
}

// The blob's values read through float32 (none for a blob without elements).
inline std::vector<float> floatValuesOf(core::Blob& blob) {
    if (blob.getShape().isEmpty()) return {};
    auto tensor = blob.getTensorForRead(util::kDatatypeFloat32);
    const float* data = tensor->getDataAs<float>();
    return std::vector<float>(data, data + blob.getShape().elementCount());
}

}  // namespace nodra::test
