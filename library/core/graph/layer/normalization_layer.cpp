/*
 * Builds a normalization layer from an ONNX node and runs it on the CPU or through an accelerator
 * handle. The builder settles mode and axes from the op name first and the attributes second, then
 * passes them to the constructor. On the CPU the axes become one flag per dimension, from which
 * mergeAxisGroups forms the groups; for the accelerator they become a bit mask. The handle is kept
 * between runs along with the input shape it was created for, and is replaced when that shape
 * changes or an update fails.
 */
#include "core/graph/layer/normalization_layer.h"

#include <utility>

#include "core/base/tensor.h"
#include "core/graph/blob.h"
#include "core/graph/layer/layer_operands.h"
#include "core/graph/layer/normalization_common.h"
#include "core/graph/layer_builder_conventions.h"
#include "dnn/dnn_accelerator_module.h"
#include "util/concat_message.h"
#include "util/datatype.h"
#include "util/exceptions.h"
#include "util/ptree.h"

namespace nodra::core {

using util::concatMessage;
using util::exceptions::NodraDnnError;
using util::exceptions::NodraInternalLogicError;
using util::exceptions::NodraInvalidLayer;
using util::exceptions::NodraLayerInitializeFailed;
using util::exceptions::NodraUnsupportedDnnLayer;
using util::ptree::IPTree;

NormalizationLayer::NormalizationLayer(int32_t mode, std::vector<int32_t> axes)
    : mode_(mode), axes_(std::move(axes)) {}

// Has to agree with the names OnnxBuilder knows: a name accepted here but not there would make the
// builder throw.
bool NormalizationLayer::handlesOnnxOp(const std::string& opType) {
    return opType == "LpNormalization" || opType == "MeanVarianceNormalization";
}

// The name depends on the mode, so the two norms can be told apart in messages. The constructor
// stores the mode unchecked, and an unknown value is reported here.
std::string NormalizationLayer::getTypeName() {
    switch (mode_) {
        case kL1:
            return "LpNormalization(L1)";
        case kL2:
            return "LpNormalization(L2)";
        case kMeanVariance:
            return "MeanVarianceNormalization";
        default:
            throw NodraInvalidLayer(name_, "Normalization",
                                    concatMessage("Unexpected mode=", mode_));
    }
}

void NormalizationLayer::checkBlobs() {
    checkOneToOne(*this);
    normalization::checkFloatInput(inputs_, name_, getDisplayType());
}

OutputShapeInfoList NormalizationLayer::inferOutputShapes() {
    const Shape& input = lockBlob(inputs_, 0)->getShape();
    // Axes are checked against a non-empty input only; an empty one passes with whatever axes the
    // node gave. For rank 4 the valid range is -4..3.
    if (!input.isEmpty()) {
        const auto rank = static_cast<int64_t>(input.rank());
        for (int32_t axis : axes_) {
            if (axis < -rank || axis > rank - 1) {
                throw NodraInvalidLayer(
                    name_, getDisplayType(),
                    concatMessage("axis ", axis, " is not in range(", -rank, "..", rank - 1, ")."));
            }
        }
    }
    return {input};
}

DatatypeList NormalizationLayer::inferOutputDatatypes() {
    return {lockBlob(inputs_, 0)->getDatatype()};
}

// An empty input has no element to normalize: the output just takes the inferred shape, and true
// reports that the work is done.
bool NormalizationLayer::skipCompute() {
    if (!lockBlob(inputs_, 0)->getShape().isEmpty()) return false;
    lockBlob(outputs_, 0)->clearShape(inferOutputShapes().front().shape);
    return true;
}

void NormalizationLayer::computeCpu() {
    if (mode_ < kL1 || mode_ > kMeanVariance) return;
    std::shared_ptr<core::ConstTensor> x =
        lockBlob(inputs_, 0)->getTensorForRead(util::kDatatypeFloat32);
    std::shared_ptr<core::Tensor> y =
        lockBlob(outputs_, 0)->getTensorForWrite(util::kDatatypeFloat32);
    const Shape& shape = x->getShape();
    // The group loops use the offsets of x for y as well, so a smaller output would be written
    // past its end.
    if (y->getShape().elementCount() != shape.elementCount()) {
        throw NodraInternalLogicError("Unsupported data type");
    }
    const uint32_t rank = shape.rank();
    std::vector<uint64_t> dims(rank);
    std::vector<bool> marked(rank, false);
    for (uint32_t a = 0; a < rank; ++a) dims[a] = shape.dim(static_cast<int32_t>(a));
    for (int32_t axis : axes_) {
        // Negative axes count from the end: -1 at rank 4 becomes 3. The sum is taken in int64 so
        // that an axis below -rank stays negative, as -5 at rank 4 gives -1, and is caught by the
        // next test.
        const int64_t a = axis < 0 ? axis + static_cast<int64_t>(rank) : axis;
        if (a < 0 || a >= static_cast<int64_t>(rank)) {
            throw NodraInvalidLayer(
                name_, getDisplayType(),
                concatMessage("axis ", axis, " is not in range(", -static_cast<int64_t>(rank), "..",
                              static_cast<int64_t>(rank) - 1, ")."));
        }
        // Setting a flag makes repeats harmless: 1 and -3 at rank 4 mark the same axis once.
        marked[static_cast<size_t>(a)] = true;
    }
    // The cast works because Mode and GroupStatistic give L1, L2 and mean-variance the same
    // values, 0 to 2; a change to one enum needs the same change in the other. The epsilon of 0 is
    // not read by these three modes. The axes {0, 2, 3} on a (2, 3, 4, 5) input give 3 groups of
    // 40 elements, one for each index of axis 1.
    normalization::normalizeGroups(instance_, y->getMutableDataAs<float>(), x->getDataAs<float>(),
                                   normalization::mergeAxisGroups(dims, marked),
                                   static_cast<normalization::GroupStatistic>(mode_), 0.0f);
}

// Bits are combined with OR, so a repeated axis does not change the mask. The axes {0, 2, 3} at
// rank 4 are -4, -2 and -1 in negative form, giving 8 + 2 + 1 = 11.
int32_t NormalizationLayer::axisBits(int32_t rank) const {
    int32_t bits = 0;
    for (int32_t axis : axes_) bits |= accelerationAxisMask(axis, rank);
    return bits;
}

bool NormalizationLayer::isDnnSupported() {
    std::shared_ptr<dnn::DnnAcceleratorModule> module = getDnnModule();
    if (!module) return false;
    std::shared_ptr<Blob> x = lockBlob(inputs_, 0);
    const uint32_t rank = x->getShape().rank();
    // The mask has bits for four axes only, so inputs of rank 5 and up are left to the CPU path.
    if (rank >= 5) return false;
    const dnn::DnnShapeDescriptor outRec = Blob::dimsOf(inferOutputShapes().front().shape);
    const dnn::DnnShapeDescriptor inRec = x->getSettledDims();
    return module->isNormalizationSupported(&outRec, &inRec, axisBits(static_cast<int32_t>(rank)),
                                            mode_);
}

void NormalizationLayer::computeDnn() {
    std::shared_ptr<Blob> x = lockBlob(inputs_, 0);
    std::shared_ptr<Blob> y = lockBlob(outputs_, 0);
    std::shared_ptr<dnn::DnnAcceleratorModule> module = getDnnModule();
    if (!module) throw NodraDnnError("accelerator module is not available.");
    dnn::DnnMemoryRef input = x->getDnnMemoryForRead();
    dnn::DnnMemoryRef output = y->getDnnMemoryForWrite();
    const Shape& shape = x->getShape();
    // The shape is compared first, so a handle made for another shape is never offered for an
    // update. A failed update leads to a new handle as well.
    if (!(shape == handleShape_ &&
          module->updateNormalizationHandle(getDnnHandle(), output, input))) {
        dnn::DnnHandleRef handle = module->createNormalizationHandle(
            output, input, axisBits(static_cast<int32_t>(shape.rank())), mode_);
        // Tested before anything is stored, so a failed creation leaves handleShape_ as it was.
        if (handle.expired())
            throw NodraUnsupportedDnnLayer(getTypeName(), "Cannot create handle.");
        setDnnHandle(handle);
        // Recorded with the new handle, so that the next run with the same shape can update it
        // instead of creating another.
        handleShape_ = shape;
    }
    module->runNormalization(getDnnHandle());
}

NormalizationLayer::OnnxBuilder::OnnxBuilder(IPTree& node, const std::string& opType,
                                             int32_t opset) {
    if (opType == "LpNormalization") {
        axes = {-1};
        mode = kL2;
        checkOpsetWindow(opset, 1);
    } else if (opType == "MeanVarianceNormalization") {
        mode = kMeanVariance;
        axes = {0, 2, 3};
        checkOpsetWindow(opset, 9);
    } else {
        throw NodraLayerInitializeFailed("Unexpected op_name=" + opType);
    }
    parseCommonNode(*this, kFormatOnnx, node);
    // Fixed before the attributes are read and captured by value. The attribute p only switches
    // between kL1 and kL2, so the answer holds throughout the loop. An attribute that belongs to
    // the other operator falls through to failUnknownAttribute.
    const bool lp = mode != kMeanVariance;
    node.forEachAttribute([this, lp](IPTree& attribute, const std::string& name) {
        if (!lp && name == "axes") {
            axes = attribute.getIntList("ints");
        } else if (lp && name == "axis") {
            // Overwrites the single default entry set above for LpNormalization, which takes
            // exactly one axis.
            axes[0] = attribute.getInt("i", 0);
        } else if (lp && name == "p") {
            const int32_t p = attribute.getInt("i", 2);
            if (p == 1) {
                mode = kL1;
            } else if (p == 2) {
                mode = kL2;
            } else {
                throw NodraLayerInitializeFailed(
                    concatMessage("Unsupported attriute value `p`=", p));
            }
        } else {
            failUnknownAttribute(name);
        }
    });
}

std::shared_ptr<LayerBase> NormalizationLayer::OnnxBuilder::build(
    const std::shared_ptr<NodraInstance>& instance) {
    auto layer = std::make_shared<NormalizationLayer>(mode, axes);
    initLayer(*layer, instance);
    return layer;
}

}  // namespace nodra::core
