/*
 * Builds Pad and CenterCropPad layers from ONNX nodes, infers their output shape and fills the
 * output on the CPU or the accelerator. Pads and fill value are fetched through getPadsBlob and
 * getConstantValueBlob, so later steps need not know whether they came from attributes or inputs.
 * Shape inference, computeCpu and isDnnSupported all go through paddedShape, which refuses pads
 * that do not fit; for CenterCropPad it first recomputes pads_ from the target sizes. When the
 * pads turn out to be all zero, the compute methods share the input instead of running a kernel.
 */
#include "core/graph/layer/pad_layer.h"

#include <cmath>

#include "core/graph/blob.h"
#include "core/graph/layer/data_movement_common.h"
#include "core/graph/layer_builder_conventions.h"
#include "core/tensor_op/copy.h"
#include "core/tensor_op/pad.h"
#include "runtime/nodra_instance.h"
#include "util/concat_message.h"
#include "util/datatype.h"
#include "util/exceptions.h"
#include "util/ptree.h"

namespace nodra::core {

using util::exceptions::NodraInvalidLayer;
using util::exceptions::NodraLayerInitializeFailed;
using util::exceptions::NodraUnsupportedDnnLayer;
using util::exceptions::NodraUnsupportLayer;
using util::ptree::IPTree;

namespace {

// Pads longer than this come from a node of a rank the layers do not handle.
constexpr size_t kMaxAttributePads = 10;

// Pads, target sizes and fill values are all handled as float32 here. A blob without elements
// returns before a tensor is requested, so an empty list needs no buffer.
std::vector<float> readFloats(Blob& blob) {
    const uint64_t count = blob.getShape().elementCount();
    if (count == 0) return {};
    std::shared_ptr<ConstTensor> tensor = blob.getTensorForRead(util::kDatatypeFloat32);
    const float* data = tensor->getDataAs<float>();
    return std::vector<float>(data, data + count);
}

// A constant float32 blob of these values.
std::shared_ptr<Blob> makeConstantBlob(const std::string& name,
                                       const std::weak_ptr<NodraInstance>& instance,
                                       const std::vector<float>& values) {
    std::shared_ptr<Blob> blob = makeBlob(name, instance);
    blob->setDatatype(util::kDatatypeFloat32);
    // int32 sizes: an empty list is a settled shape [0].
    blob->setShape(Shape(std::vector<int32_t>{static_cast<int32_t>(values.size())}));
    // With no values there is nothing to write, so no tensor is requested; the blob is still
    // finished and marked constant with shape [0].
    if (!values.empty()) {
        std::shared_ptr<Tensor> tensor = blob->getTensorForWrite(util::kDatatypeFloat32);
        auto* data = static_cast<float*>(tensor->getMutableData());
        for (size_t i = 0; i < values.size(); ++i) data[i] = values[i];
    }
    blob->finishUpdate();
    blob->setConstant();
    return blob;
}

// A shape without axes counts as empty unless it is marked as a scalar: a scalar has one element
// to write, an unmarked rank 0 shape has none.
bool isEmptyOutput(const Shape& shape) {
    return shape.isEmpty() || (shape.rank() == 0 && !shape.isScalar());
}

}  // namespace

// ---- builder

PadLayer::OnnxBuilder::OnnxBuilder(IPTree& node, const std::string& opName, int32_t opsetIn) {
    // The operator name sets the mode and the first accepted opset. Any name other than
    // CenterCropPad is built as a Pad, whose mode stays constant unless a mode attribute says
    // otherwise.
    if (opName == "CenterCropPad") {
        mode = kModeCenterCropPad;
        checkOpsetWindow(opsetIn, 18);
    } else {
        checkOpsetWindow(opsetIn, 2);
    }
    opset = opsetIn;
    parseCommonNode(*this, kFormatOnnx, node);
    node.forEachAttribute([this](IPTree& attribute, const std::string& name) {
        if (name == "pads") {
            const std::vector<int32_t> values = attribute.getIntList("ints");
            // The list holds a begin and an end for each axis, so its length must be even; the
            // limit of 10 values allows up to 5 axes.
            if (values.size() % 2 != 0 || values.size() > kMaxAttributePads) {
                throw NodraLayerInitializeFailed("Unexpected attribute(pad) count.");
            }
            pads.insert(pads.end(), values.begin(), values.end());
        } else if (name == "mode") {
            const std::string text = attribute.getString("s", "");
            if (text == "constant") {
                mode = kModeConstant;
            } else if (text == "reflect") {
                mode = kModeReflect;
            } else if (text == "edge") {
                mode = kModeEdge;
            } else if (text == "wrap") {
                // A known mode that is not implemented raises a different exception type from the
                // unknown text below.
                throw NodraUnsupportLayer("wrap mode is not supported.");
            } else {
                throw NodraLayerInitializeFailed("Unexpected attribute(mode). value:" + text);
            }
        } else if (name == "value") {
            value = attribute.getFloat("f", 0.0f);
        } else if (name == "axes") {
            axes = attribute.getIntList("ints");
        } else {
            failUnknownAttribute(name);
        }
    });
}

std::shared_ptr<LayerBase> PadLayer::OnnxBuilder::build(
    const std::shared_ptr<NodraInstance>& instance) {
    auto layer = std::make_shared<PadLayer>(mode, opset, value, pads, axes);
    initLayer(*layer, instance);
    return layer;
}

PadLayer::PadLayer(int32_t mode, int32_t opset, float value, std::vector<int32_t> pads,
                   std::vector<int32_t> axes)
    : mode_(mode), opset_(opset), value_(value), pads_(std::move(pads)), axes_(std::move(axes)) {}

PadLayer::~PadLayer() = default;

void PadLayer::fail(const std::string& message) {
    throw NodraInvalidLayer(name_, getDisplayType(), message);
}

// Switches on mode_ and not on fillMode(), so CenterCropPad keeps a type name of its own although
// it fills like a constant Pad.
std::string PadLayer::getTypeName() {
    switch (mode_) {
        case kModeReflect:
            return "PadReflect";
        case kModeEdge:
            return "PadEdge";
        case kModeCenterCropPad:
            return "PadCenterCrop";
        default:
            return "PadFixed";
    }
}

// ---- parameter blobs

std::shared_ptr<Blob> PadLayer::getPadsBlob() {
    // The internal blob is built on first use and then kept. centerCropPads resets padsBlob_ when
    // it changes pads_; without that, this method would go on returning the pads of an earlier
    // shape.
    if (!hasAttributeParameters()) return getBlobAt(inputs_, 1);
    if (!padsBlob_) {
        padsBlob_ = makeConstantBlob(name_ + "_pad_internal_pads", instance_,
                                     std::vector<float>(pads_.begin(), pads_.end()));
    }
    return padsBlob_;
}

// When input 2 is left out, the internal blob built from value_ takes its place, so from opset 11
// on a missing constant needs no special case in the callers.
std::shared_ptr<Blob> PadLayer::getConstantValueBlob() {
    if (!hasAttributeParameters()) {
        std::shared_ptr<Blob> input = getBlobAt(inputs_, 2);
        if (input) return input;
    }
    if (!valueBlob_)
        valueBlob_ = makeConstantBlob(name_ + "_pad_internal_c_val", instance_, {value_});
    return valueBlob_;
}

// ---- readiness, checks and shapes

bool PadLayer::canInferOutputShape() {
    for (const std::shared_ptr<Blob>& input : inputs_) {
        if (input && input->isSequence()) return true;  // checkBlobs reports it
    }
    // The output sizes are the values of input 1, so they must be known first. This test has to
    // precede the next one: hasAttributeParameters() is also true for CenterCropPad and would
    // report it ready too early.
    if (mode_ == kModeCenterCropPad) return lockBlob(inputs_, 1)->hasStaticData();
    // Attribute pads are always known (an empty list holds no data to be static).
    if (hasAttributeParameters()) return true;
    std::shared_ptr<Blob> pads = getPadsBlob();
    // A missing pads input is let through here. readPads later treats it as an empty list and
    // refuses it for data that has axes.
    return !pads || pads->hasStaticData();
}

bool PadLayer::prepareCpu() {
    std::shared_ptr<Blob> value = getConstantValueBlob();
    // The internal blob is recognised by its pointer and is complete once built, so the only thing
    // to wait for is the data of a real input 2. The pads are not tested here; canInferOutputShape
    // asks about them.
    return !value || value == valueBlob_ || value->hasStaticData();
}

void PadLayer::checkBlobs() {
    for (const std::shared_ptr<Blob>& input : inputs_) {
        if (input && input->isSequence()) fail("input blob type should not be Sequence");
    }
    if (mode_ == kModeCenterCropPad) {
        if (outputs_.size() != 1 || inputs_.size() != 2) {
            fail(util::concatMessage("Expected ", 2, " input and ", 1, "output blobs, but ",
                                     inputs_.size(), " input and ", outputs_.size(),
                                     " output blobs specified."));
        }
        std::shared_ptr<Blob> target = getBlobAt(inputs_, 1);
        if (target && target->getDatatype() != util::kDatatypeInt32 &&
            target->getDatatype() != util::kDatatypeInt64) {
            fail(util::concatMessage("Unexpected input[", 1,
                                     "] datatype. Expected is int32|int64, but actual is ",
                                     util::datatypeName(target->getDatatype()), " ."));
        }
        // Must return before the opset test: CenterCropPad starts at opset 18 and would otherwise
        // be held to the input rules of Pad, such as int64 pads in input 1.
        return;
    }
    if (opset_ >= 11) {
        if (inputs_.size() < 2 || inputs_.size() > 4) {
            fail(util::concatMessage("Expected ", 2, "-", 4, " input blobs, but ", inputs_.size(),
                                     " blobs specified."));
        }
        if (outputs_.size() != 1) {
            fail(util::concatMessage("Expected 1 output blob, but ", outputs_.size(),
                                     " blobs specified."));
        }
        std::shared_ptr<Blob> data = lockFirstBlob(inputs_);
        std::shared_ptr<Blob> pads = getBlobAt(inputs_, 1);
        if (pads && pads->getDatatype() != util::kDatatypeInt64) {
            fail(util::concatMessage("Unexpected input[", 1, "] datatype. Expected is ", "int64",
                                     " but actual is ", util::datatypeName(pads->getDatatype()),
                                     " ."));
        }
        std::shared_ptr<Blob> value = getBlobAt(inputs_, 2);
        if (value && value->getDatatype() != data->getDatatype()) {
            fail(util::concatMessage("Unexpected input[", 2, "] datatype. Expected is ",
                                     util::datatypeName(data->getDatatype()), " but actual is ",
                                     util::datatypeName(value->getDatatype()), " ."));
        }
        // One fill value: a longer list would be taken for its first element.
        if (value && !value->isUnsettled() && value->getShape().elementCount() > 1) {
            fail(util::concatMessage("constant value holds ", value->getShape().elementCount(),
                                     " elements, but one is expected."));
        }
        // A fourth input slot without a blob passes. A connected one is refused because readPads
        // expects two values for all axes of the data, not for a chosen subset.
        if (opset_ >= 18 && inputs_.size() == 4 && getBlobAt(inputs_, 3)) {
            fail("axes input is not supported");
        }
    } else if (inputs_.size() != 1 || outputs_.size() != 1) {
        fail(util::concatMessage("Expected 1 input and 1 output blobs, but ", inputs_.size(),
                                 " input and ", outputs_.size(), " output blobs specified."));
    }
}

void PadLayer::readPads(uint32_t rank, std::vector<int32_t>& begins, std::vector<int32_t>& ends) {
    begins.assign(rank, 0);
    ends.assign(rank, 0);
    // A missing blob becomes an empty list, which passes the size test for rank 0 only.
    std::shared_ptr<Blob> blob = getPadsBlob();
    const std::vector<float> values = blob ? readFloats(*blob) : std::vector<float>{};
    if (values.size() != 2 * static_cast<size_t>(rank)) {
        fail(util::concatMessage("pads hold ", values.size(), " values, but the input of rank ",
                                 rank, " needs ", 2 * static_cast<size_t>(rank), "."));
    }
    // Begins come first, then ends: for rank 2 the values {1, 2, 3, 4} give axis 0 the pads 1 and
    // 3, and axis 1 the pads 2 and 4.
    for (uint32_t i = 0; i < rank; ++i) {
        begins[i] = data_movement::saturatingInt32(values[i]);
        ends[i] = data_movement::saturatingInt32(values[rank + i]);
    }
}

// Stores the result in pads_, in the same layout as attribute pads, so that readPads and the
// kernels treat CenterCropPad like any other Pad. Axes that are not listed keep pads of 0 and thus
// their size.
void PadLayer::centerCropPads(const Shape& data) {
    const auto rank = static_cast<int64_t>(data.rank());
    const std::vector<float> target = readFloats(*lockBlob(inputs_, 1));
    std::vector<int64_t> axes;
    if (axes_.empty()) {
        for (int64_t i = 0; i < rank; ++i) axes.push_back(i);
    } else {
        for (int32_t& axis : axes_) {
            if (axis < -rank || axis >= rank) {
                fail(util::concatMessage("axis ", axis, " is not in range(", -rank, "..", rank - 1,
                                         ")."));
            }
            // The loop variable is a reference, so axes_ itself is normalised and getAxes() shows
            // the result: with rank 4, an axis of -1 becomes 3.
            if (axis < 0) axis += static_cast<int32_t>(rank);
            axes.push_back(axis);
        }
    }
    if (target.size() != axes.size()) {
        fail(util::concatMessage("target shape holds ", target.size(), " values, but ", axes.size(),
                                 " axes are set."));
    }
    std::vector<int32_t> pads(2 * static_cast<size_t>(rank), 0);
    for (size_t j = 0; j < axes.size(); ++j) {
        const int64_t in = data.dims()[static_cast<size_t>(axes[j])];
        const int64_t out = data_movement::saturatingInt32(target[j]);
        if (out < 0) fail(util::concatMessage("target size ", out, " is negative."));
        // Division truncates toward zero, which puts the odd element at the end in both
        // directions. Growing 5 to 8 gives begin 3 / 2 = 1 and end 8 - 1 - 5 = 2; cropping 8 to 5
        // gives begin -3 / 2 = -1 and end 5 + 1 - 8 = -2.
        const int64_t begin = (out - in) / 2;
        pads[static_cast<size_t>(axes[j])] = static_cast<int32_t>(begin);
        pads[static_cast<size_t>(rank + axes[j])] = static_cast<int32_t>(out - begin - in);
    }
    // Only a real change drops the internal pads blob and the accelerator handle, so repeated
    // inference at the same sizes goes on using both.
    if (pads != pads_) {
        pads_ = std::move(pads);
        padsBlob_.reset();
        releaseDnnHandle();
    }
}

Shape PadLayer::paddedShape() {
    const Shape& data = lockFirstBlob(inputs_)->getShape();
    // Has to run before readPads: it rewrites pads_ and discards the old pads blob. In the other
    // order the shape would be computed from the pads of the previous data shape.
    if (mode_ == kModeCenterCropPad) centerCropPads(data);
    std::vector<int32_t> begins, ends;
    readPads(data.rank(), begins, ends);
    std::vector<uint32_t> dims;
    const std::string error = tensor_op::padGeometryError(
        data.dims(), begins, ends, static_cast<tensor_op::PadMode>(fillMode()), &dims);
    if (!error.empty()) fail(error);
    // Returned as it is, which keeps the scalar mark that isEmptyOutput looks at.
    if (data.rank() == 0) return data;
    // int32 sizes (each fits, padGeometryError made sure): 0 is a real, empty axis.
    return Shape(std::vector<int32_t>(dims.begin(), dims.end()));
}

OutputShapeInfoList PadLayer::inferOutputShapes() { return {OutputShapeInfo(paddedShape())}; }

DatatypeList PadLayer::inferOutputDatatypes() {
    std::shared_ptr<Blob> data = getBlobAt(inputs_, 0);
    return makeDatatypeList({data ? data->getDatatype() : util::kDatatypeFloat32});
}

// An empty list and a missing blob both count as all zero. In computeCpu paddedShape runs first
// and has by then refused both for data that has axes.
bool PadLayer::padsAllZero() {
    std::shared_ptr<Blob> blob = getPadsBlob();
    if (!blob) return true;
    for (float v : readFloats(*blob)) {
        if (!(v == 0.0f)) return false;
    }
    return true;
}

// ---- computation

void PadLayer::computeCpu() {
    // Infers the shape again rather than taking it from the output blob; for CenterCropPad this
    // also brings pads_ in line with the present data before readPads uses them.
    const Shape out = paddedShape();
    std::shared_ptr<Blob> input = lockFirstBlob(inputs_);
    std::shared_ptr<Blob> output = lockBlob(outputs_, 0);
    if (isEmptyOutput(out)) {
        output->clearShape(out);
        return;
    }
    const std::vector<float> fill = readFloats(*getConstantValueBlob());
    // CenterCropPad fills with 0 whatever value_ holds, and so does a constant input without
    // elements.
    const float value = mode_ == kModeCenterCropPad || fill.empty() ? 0.0f : fill[0];
    // An empty input can still give a real output: [0, 3] with a begin pad of 2 on axis 0 becomes
    // [2, 3]. There is nothing to copy, so all of it takes the fill value and no kernel runs.
    if (input->getShape().isEmpty()) {
        std::shared_ptr<Tensor> y = output->getTensorForWrite(util::kDatatypeFloat32);
        tensor_op::fill(*y, value);
        return;
    }
    // Nothing is added or cropped, so the output shares the input's data and the pads are not read
    // a second time.
    if (padsAllZero()) {
        output->shareReadonly(*input);
        return;
    }
    std::vector<int32_t> begins, ends;
    readPads(input->getShape().rank(), begins, ends);
    std::shared_ptr<ConstTensor> x = input->getTensorForRead(util::kDatatypeFloat32);
    std::shared_ptr<Tensor> y = output->getTensorForWrite(util::kDatatypeFloat32);
    // fillMode() maps CenterCropPad to the constant mode, so it ends in the default branch.
    switch (fillMode()) {
        case kModeReflect:
            tensor_op::padReflect(*y, *x, begins, ends);
            break;
        case kModeEdge:
            tensor_op::padEdge(*y, *x, begins, ends);
            break;
        default:
            tensor_op::padConstant(*y, *x, begins, ends, value);
            break;
    }
}

bool PadLayer::isDnnSupported() {
    std::shared_ptr<dnn::DnnAcceleratorModule> module = getDnnModule();
    if (!module) return false;
    std::shared_ptr<Blob> input = lockFirstBlob(inputs_);
    std::shared_ptr<NodraInstance> instance = instance_.lock();
    const int32_t type = input->getDatatype();
    // Half-precision floats hold all integers exactly only up to 2048, so larger int32 or int64
    // data could change its value on such an accelerator; these types stay on the CPU.
    if (instance && instance->isAcceleratorFp16() &&
        (type == util::kDatatypeInt32 || type == util::kDatatypeInt64)) {
        return false;
    }
    const Shape& shape = input->getShape();
    if (shape.isEmpty() || shape.rank() > 4) return false;
    // An input of at most 15 elements with static data stays on the CPU, unless it already has
    // accelerator data.
    if (shape.elementCount() < 16 && input->hasStaticData() && !input->hasDnnData()) return false;
    std::shared_ptr<Blob> pads = getPadsBlob();
    std::shared_ptr<Blob> value = getConstantValueBlob();
    if (!pads || !value) return false;
    // This call raises an exception for pads that do not fit, so the method can throw as well as
    // return false.
    const Shape out = paddedShape();
    if (isEmptyOutput(out)) return false;
    const dnn::DnnShapeDescriptor outRec = Blob::dimsOf(out);
    const dnn::DnnShapeDescriptor inRec = input->getSettledDims();
    const dnn::DnnShapeDescriptor padsRec = pads->getSettledDims();
    const dnn::DnnShapeDescriptor valueRec = value->getSettledDims();
    return module->isPadSupported(&outRec, &inRec, &padsRec, &valueRec, fillMode());
}

void PadLayer::computeDnn() {
    std::shared_ptr<Blob> input = lockFirstBlob(inputs_);
    std::shared_ptr<Blob> output = lockBlob(outputs_, 0);
    if (padsAllZero()) {
        output->shareReadonly(*input);
        return;
    }
    std::shared_ptr<dnn::DnnAcceleratorModule> module = getDnnModule();
    std::shared_ptr<Blob> pads = getPadsBlob();
    if (!module || !pads) {
        throw NodraUnsupportedDnnLayer(getDisplayType(), "accelerator module is not available.");
    }
    dnn::DnnMemoryRef valueMem = getConstantValueBlob()->getDnnMemoryForRead();
    dnn::DnnMemoryRef padsMem = pads->getDnnMemoryForRead();
    dnn::DnnMemoryRef outMem = output->getDnnMemoryForWrite();
    dnn::DnnMemoryRef inMem = input->getDnnMemoryForRead();
    // The update gets no mode; the mode is passed when the handle is created and mode_ does not
    // change after construction. A false result means that the present handle cannot serve these
    // memories, and a new one is made.
    if (!module->updatePadHandle(getDnnHandle(), outMem, inMem, padsMem, valueMem)) {
        dnn::DnnHandleRef handle =
            module->createPadHandle(outMem, inMem, padsMem, valueMem, fillMode());
        // Tested before the handle is stored, so a failed creation does not replace the layer's
        // handle.
        if (handle.expired()) {
            throw NodraUnsupportedDnnLayer(getDisplayType(), "Cannot create pad handle.");
        }
        setDnnHandle(handle);
    }
    module->runPad(getDnnHandle());
}

}  // namespace nodra::core
