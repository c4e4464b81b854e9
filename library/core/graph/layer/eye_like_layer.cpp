/*
 * Writes a matrix of zeros with ones on one diagonal, sized by the input. The builder collects the
 * diagonal's offset and the optional element type, checkBlobs makes sure that the input has two
 * dimensions, and compute relies on that when it reads rows and columns; the input's values are
 * not read.
 */
#include "core/graph/layer/eye_like_layer.h"

#include <cstring>

#include "core/graph/blob.h"
#include "core/graph/layer/layer_operands.h"
#include "core/graph/layer_builder_conventions.h"
#include "util/concat_message.h"
#include "util/datatype.h"
#include "util/exceptions.h"
#include "util/ptree.h"

namespace nodra::core {

using util::concatMessage;
using util::exceptions::NodraInvalidLayer;
using util::ptree::IPTree;

EyeLikeLayer::OnnxBuilder::OnnxBuilder(IPTree& node, int32_t opset) {
    checkOpsetWindow(opset, 9);
    parseCommonNode(*this, kFormatOnnx, node);
    node.forEachAttribute([this](IPTree& attribute, const std::string& name) {
        if (name == "k") {
            k = attribute.getInt("i", 0);
        } else if (name == "dtype" && attribute.getInt("i", 0) == util::kDatatypeFloat32) {
            // float32 is the type the output is written in: that one is kept. Any
            // other "dtype" is refused like an unknown attribute.
            datatype = util::kDatatypeFloat32;
        } else {
            failUnknownAttribute(name);
        }
    });
}

std::shared_ptr<LayerBase> EyeLikeLayer::OnnxBuilder::build(
    const std::shared_ptr<NodraInstance>& instance) {
    auto layer = std::make_shared<EyeLikeLayer>(k, datatype);
    initLayer(*layer, instance);
    return layer;
}

EyeLikeLayer::EyeLikeLayer(int32_t k, int32_t datatype) : k_(k), datatype_(datatype) {}

void EyeLikeLayer::checkBlobs() {
    // Comes first because the rank test below dereferences input 0.
    checkOneToOne(*this);
    const uint32_t rank = lockBlob(inputs_, 0)->getShape().rank();
    if (rank != 2) {
        throw NodraInvalidLayer(name_, getDisplayType(),
                                concatMessage("Input must be dim == 2, but is dim == ", rank, "."));
    }
}

OutputShapeInfoList EyeLikeLayer::inferOutputShapes() {
    return {OutputShapeInfo(lockBlob(inputs_, 0)->getShape())};
}

DatatypeList EyeLikeLayer::inferOutputDatatypes() {
    // Zero stands for "not given" and falls through to the input's element type.
    if (datatype_ != 0) return {datatype_};
    const std::shared_ptr<Blob> input = getBlobAt(inputs_, 0);
    return {input ? input->getDatatype() : util::kDatatypeFloat32};
}

// Requests a float32 tensor for writing whatever type inferOutputDatatypes reported.
void EyeLikeLayer::compute() {
    const Shape& shape = lockBlob(inputs_, 0)->getShape();
    const int64_t rows = shape.dim(0);
    const int64_t columns = shape.dim(1);
    std::shared_ptr<Tensor> tensor =
        lockBlob(outputs_, 0)->getTensorForWrite(util::kDatatypeFloat32);
    float* out = tensor->getMutableDataAs<float>();
    // The loop below writes only the ones, so every other element depends on this clearing;
    // all-zero bytes are 0.0f in IEEE floats.
    std::memset(out, 0, static_cast<size_t>(rows * columns) * sizeof(float));
    // Element (i, i + k) for the rows whose column lies inside the matrix; in 64 bits,
    // so no k can wrap onto the matrix.
    for (int64_t i = 0; i < rows; ++i) {
        // For a 3x4 matrix, k = 1 sets (0, 1), (1, 2) and (2, 3), flat positions 1, 6 and 11. With
        // k = -1 row 0 gives column -1 and is skipped, leaving positions 4 and 9.
        const int64_t j = i + k_;
        if (j >= 0 && j < columns) out[i * columns + j] = 1.0f;
    }
}

}  // namespace nodra::core
