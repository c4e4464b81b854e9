#include "core/graph/layer/trilu_layer.h"

#include <algorithm>

#include "core/graph/blob.h"
#include "core/graph/layer/layer_operands.h"
#include "core/graph/layer/normalization_common.h"
#include "core/graph/layer_builder_conventions.h"
#include "core/tensor_op/parallel_elements.h"
#include "util/concat_message.h"
#include "util/datatype.h"
#include "util/exceptions.h"
#include "util/ptree.h"

namespace nodra::core {

using util::concatMessage;
using util::exceptions::NodraInvalidLayer;
using util::ptree::IPTree;

TriluLayer::TriluLayer(bool upper) : upper_(upper) {}

void TriluLayer::checkBlobs() {
    normalization::checkNoSequence(inputs_, name_, getDisplayType());
    const size_t present = getPresentInputs().size();
    if (present < 1 || present > 2 || !getBlobAt(inputs_, 0)) {
        throw NodraInvalidLayer(name_, getDisplayType(),
                                concatMessage("Expected ", 1, "-", 2, " input blobs, but ", present,
                                              " blobs specified."));
    }
    std::shared_ptr<Blob> kBlob = getBlobAt(inputs_, 1);
    if (kBlob && kBlob->getDatatype() != util::kDatatypeInt64) {
        throw NodraInvalidLayer(
            name_, getDisplayType(),
            concatMessage("Unexpected input[", 1, "] datatype. Expected is ", "int64",
                          " but actual is ", util::datatypeName(kBlob->getDatatype()), " ."));
    }
    if (outputs_.size() != 1 || !outputs_[0]) {
        throw NodraInvalidLayer(
            name_, getDisplayType(),
            concatMessage("Expected 1 output blob, but ", outputs_.size(), " blobs specified."));
    }
    const uint32_t rank = inputs_[0]->getShape().rank();
    if (rank < 2) {
        throw NodraInvalidLayer(name_, getDisplayType(),
                                concatMessage("invalid rank of input (rank is ", rank, ")"));
    }
}

OutputShapeInfoList TriluLayer::inferOutputShapes() { return {lockBlob(inputs_, 0)->getShape()}; }

DatatypeList TriluLayer::inferOutputDatatypes() { return {lockBlob(inputs_, 0)->getDatatype()}; }

bool TriluLayer::prepare() {
    std::shared_ptr<Blob> kBlob = getBlobAt(inputs_, 1);
    if (!kBlob) {
        k_ = 0;
        return true;
    }
    // The first element is the offset; a k input without elements is refused.
    if (kBlob->getShape().isEmpty()) {
        throw NodraInvalidLayer(name_, getDisplayType(), "Unexpected k(input:1) shape.");
    }
    if (!kBlob->hasStaticData()) return false;
    k_ = readInt64Values(*kBlob, 1)[0];
    return true;
}

void TriluLayer::compute() {
    Blob& input = *lockBlob(inputs_, 0);
    Blob& output = *lockBlob(outputs_, 0);
    const Shape shape = input.getShape();
    if (shape.isEmpty()) {
        output.clearShape(shape);
        return;
    }
    const uint64_t columns = shape.dim(-1);
    const uint64_t rows = shape.dim(-2);
    const uint64_t matrices = shape.countTo(-2);
    std::shared_ptr<ConstTensor> source = input.getTensorForRead(util::kDatatypeFloat32);
    std::shared_ptr<Tensor> destination = output.getTensorForWrite(util::kDatatypeFloat32);
    const float* in = source->getDataAs<float>();
    float* out = destination->getMutableDataAs<float>();
    const int64_t k = k_;
    const bool upper = upper_;
    // Row r of a matrix keeps the columns [first, last) of its kept range: with
    // d = j - r, upper keeps d >= k and lower keeps d <= k. The bounds are clamped
    // to [0, columns] in 64 bits, so any k (far beyond the matrix too) is exact.
    auto rowsBody = [&](uint64_t firstRow, uint64_t lastRow) {
        for (uint64_t row = firstRow; row < lastRow; ++row) {
            const int64_t r = static_cast<int64_t>(row % rows);
            const int64_t c = static_cast<int64_t>(columns);
            int64_t first = 0;
            int64_t last = c;
            // k is bounded by the int64 range and r by 2^32: r + k saturates.
            int64_t edge = 0;
            if (__builtin_add_overflow(r, k, &edge)) edge = k > 0 ? c + 1 : -1;
            if (upper) {
                first = std::clamp<int64_t>(edge, 0, c);
            } else {
                last = edge >= c ? c : (edge < 0 ? 0 : edge + 1);
            }
            const float* src = in + row * columns;
            float* dst = out + row * columns;
            std::fill(dst, dst + first, 0.0f);
            std::copy(src + first, src + std::max(first, last), dst + first);
            std::fill(dst + std::max(first, last), dst + c, 0.0f);
        }
    };
    const uint64_t allRows = matrices * rows;
    // A row copies or clears `columns` values; small matrices stay on the caller.
    tensor_op::parallelForElements(kernelContext(), allRows, 1, rowsBody,
                                   std::max<uint64_t>(columns, 1));
}

TriluLayer::OnnxBuilder::OnnxBuilder(IPTree& node, int32_t opset) {
    checkOpsetWindow(opset, 14);
    parseCommonNode(*this, kFormatOnnx, node);
    node.forEachAttribute([this](IPTree& attribute, const std::string& name) {
        if (name == "upper") {
            upper_ = attribute.getInt("i", 0);
        } else {
            failUnknownAttribute(name);
        }
    });
}

std::shared_ptr<LayerBase> TriluLayer::OnnxBuilder::build(
    const std::shared_ptr<NodraInstance>& instance) {
    auto layer = std::make_shared<TriluLayer>(upper_ != 0);
    initLayer(*layer, instance);
    return layer;
}

}  // namespace nodra::core
