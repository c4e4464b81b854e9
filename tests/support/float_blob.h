// Blobs with float32 contents for tests of the kernels that read blobs.
#pragma once

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "core/graph/blob.h"
#include "util/shape.h"
#include "util/datatype.h"

namespace nodra::test {

// A blob of the given shape holding values (as many as the shape has elements).
inline std::shared_ptr<core::Blob> makeFloatBlob(const std::string& name, const core::Shape& shape,
                                                 const std::vector<float>& values) {
    auto blob = std::make_shared<core::Blob>(name, std::weak_ptr<NodraInstance>());
    blob->setShape(shape);
    blob->setDatatype(util::kDatatypeFloat32);
    float* data = blob->getTensorForWrite(util::kDatatypeFloat32)->getMutableDataAs<float>();
    std::copy(values.begin(), values.end(), data);
    blob->finishUpdate();
    return blob;
}

}  // namespace nodra::test
