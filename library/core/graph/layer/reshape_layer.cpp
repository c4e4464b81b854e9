/*
 * Gives a tensor a new shape without reordering its elements, for four ONNX operators and two
 * Caffe types told apart by kind_. A builder turns a node into the stored axes and target shape.
 * Newer opsets pass these as a second input instead, and canInferOutputShape loads them into the
 * same members, so it has to run before inferShape, which works from those members. Computing
 * normally shares the input's data with the output and copies just in a one-element case. One
 * Caffe option makes the builder produce a depth-to-space layer instead.
 */
#include "core/graph/layer/reshape_layer.h"

#include <algorithm>
#include <limits>
#include <sstream>
#include <utility>

#include "core/graph/blob.h"
#include "core/graph/layer/depth_to_space_layer.h"
#include "core/graph/layer/layer_operands.h"
#include "core/graph/layer_builder_conventions.h"
#include "core/tensor_op/copy.h"
#include "runtime/nodra_instance.h"
#include "util/concat_message.h"
#include "util/datatype.h"
#include "util/exceptions.h"
#include "util/ptree.h"

namespace nodra::core {

using util::concatMessage;
using util::exceptions::NodraBroken;
using util::exceptions::NodraInvalidLayer;
using util::exceptions::NodraLayerInitializeFailed;
using util::exceptions::NodraUnsupportedDnnLayer;
using util::ptree::IPTree;

namespace {

std::string printed(const Shape& shape) {
    std::ostringstream out;
    Shape::print(out, shape);
    return out.str();
}

// Extents held as int64 while a shape is assembled; a value that does not fit an
// extent is refused rather than wrapped.
Shape shapeOfExtents(const std::vector<int64_t>& extents) {
    // The upper bound itself is allowed: 4294967295 passes and 4294967296 throws. The negative
    // test matters because a cast to an unsigned extent would turn -1 into a huge value.
    for (int64_t extent : extents) {
        if (extent < 0 || extent > std::numeric_limits<uint32_t>::max()) {
            throw NodraBroken(concatMessage("Invalid output shape element ", extent, "."));
        }
    }
    return Shape(extents);
}

}  // namespace

// The shape is copied element by element rather than moved, since shape_ is also assigned the
// 64-bit values read from a shape blob.
ReshapeLayer::ReshapeLayer(int32_t kind, std::string typeName, std::vector<int32_t> shape,
                           int32_t axis, std::vector<int32_t> axes, int32_t numAxes, bool allowZero,
                           int32_t opset)
    : kind_(kind),
      typeName_(std::move(typeName)),
      shape_(shape.begin(), shape.end()),
      axis_(axis),
      axes_(std::move(axes)),
      numAxes_(numAxes),
      allowZero_(allowZero),
      opset_(opset) {}

bool ReshapeLayer::handlesOnnxOp(const std::string& opType) {
    return opType == "Reshape" || opType == "Flatten" || opType == "Squeeze" ||
           opType == "Unsqueeze";
}

bool ReshapeLayer::handlesCaffeType(const std::string& type) {
    return type == "Reshape" || type == "Flatten";
}

void ReshapeLayer::fail(const std::string& message) {
    throw NodraInvalidLayer(name_, getDisplayType(), message);
}

// ---- second input

bool ReshapeLayer::canInferOutputShape() {
    // Answers whether the output shape can be worked out now and, as a side effect, loads the axes
    // or the target shape from the second input. A false result leaves the stored values as they
    // were.
    switch (kind_) {
        case kFlatten:
            return true;
        case kSqueeze:
        case kUnsqueeze: {
            // Up to opset 12 the axes come from an attribute and were stored by the constructor.
            if (opset_ <= 12) return true;
            // Squeeze may omit its axes input. axes_ then stays empty, which inferSqueeze takes as
            // a request to drop each extent of 1.
            if (kind_ == kSqueeze && inputs_.size() == 1) return true;
            std::shared_ptr<Blob> axesBlob = lockBlob(inputs_, 1);
            if (!axesBlob->hasStaticData()) return false;
            const Shape& shape = axesBlob->getShape();
            // A rank 0 blob holds a lone axis, so its element count is used. A 1-D blob holding
            // {0, 2} gives 2 through its last extent.
            const uint64_t count = shape.rank() == 0 ? shape.elementCount() : shape.dim(-1);
            axes_ = readInt32Values(*axesBlob, count);
            return true;
        }
        case kReshape: {
            // Once the target is known to be constant, the second input is not read again.
            if (shapeFixed_) return true;
            // Caffe layers and ONNX nodes before opset 5 carry the target shape in the node, so
            // there is no blob to wait for.
            if (onnx_ == kFormatCaffe || opset_ < 5) {
                shapeFixed_ = true;
                return true;
            }
            std::shared_ptr<Blob> shapeBlob = lockBlob(inputs_, 1);
            if (!shapeBlob->isComputedConstant()) return false;
            if (!shapeBlob->hasStaticData()) {
                std::shared_ptr<Blob> data = lockBlob(inputs_, 0);
                // The target values are not readable yet, but a settled one-element input can go
                // on: the cleared list makes inferOnnxReshape return a scalar. shapeFixed_ stays
                // false, so a later call looks at the blob again.
                if (data->isUnsettled() || data->getShape().elementCount() != 1) return false;
                shape_.clear();
                return true;
            }
            const Shape& shape = shapeBlob->getShape();
            if (shape.rank() != 1) fail("Unexpected 2nd input dimension.");
            shape_ = readInt64Values(*shapeBlob, shape.dim(-1));
            // Values that are readable but not constant may differ next time, so they are used for
            // this call and reread on the next.
            if (shapeBlob->isConstant()) shapeFixed_ = true;
            return true;
        }
        default:
            throw NodraLayerInitializeFailed("Unexpected layer type.");
    }
}

// Tells whether the output shape depends on nothing but the input shapes. For Reshape the answer
// rests on shapeFixed_, which canInferOutputShape sets, so before that call it is false even for a
// shape held in the node.
bool ReshapeLayer::reshapeFollowsInputShapes() {
    switch (kind_) {
        case kFlatten:
            return true;
        case kSqueeze:
        case kUnsqueeze: {
            if (opset_ <= 12 || (kind_ == kSqueeze && inputs_.size() == 1)) return true;
            const std::shared_ptr<Blob> axes = getBlobAt(inputs_, 1);
            // A missing axes blob yields false rather than an error.
            return axes && axes->isConstant();
        }
        case kReshape:
            return shapeFixed_;
        default:
            return false;
    }
}

// ---- checks

void ReshapeLayer::checkBlobs() {
    // Runs ahead of the per-kind checks because the Reshape check goes on to read the input's
    // shape.
    for (const std::shared_ptr<Blob>& input : inputs_) {
        if (input && input->isSequence()) fail("input blob type should not be Sequence");
    }
    const size_t inputCount = inputs_.size();
    const size_t outputCount = outputs_.size();
    auto expectOneAndOne = [&] {
        if (inputCount != 1 || outputCount != 1) {
            fail(concatMessage("Expected 1 input and 1 output blobs, but ", inputCount,
                               " input and ", outputCount, " output blobs specified."));
        }
    };
    switch (kind_) {
        case kReshape:
            checkReshapeBlobs();
            return;
        case kFlatten:
            expectOneAndOne();
            return;
        case kSqueeze:
            // From opset 13 the axes arrive as an input: optional for Squeeze, so 1 or 2 inputs,
            // and required for Unsqueeze, so exactly 2.
            if (opset_ >= 13) {
                if (inputCount < 1 || inputCount > 2) {
                    fail(concatMessage("Expected ", 1, "-", 2, " input blobs, but ", inputCount,
                                       " blobs specified."));
                }
                if (outputCount != 1) {
                    fail(concatMessage("Expected ", 1, " output blobs, but ", outputCount,
                                       " blobs specified."));
                }
            } else {
                expectOneAndOne();
            }
            return;
        case kUnsqueeze:
            if (opset_ >= 13) {
                if (inputCount != 2 || outputCount != 1) {
                    fail(concatMessage("Expected ", 2, " input and ", 1, "output blobs, but ",
                                       inputCount, " input and ", outputCount,
                                       " output blobs specified."));
                }
            } else {
                expectOneAndOne();
            }
            return;
        default:
            throw NodraLayerInitializeFailed("Unexpected layer type.");
    }
}

// Refuses a reshape whose element count would change. The target shape must already be loaded, and
// the size test comes before the blob counts, so a node wrong in both ways reports the size
// mismatch.
void ReshapeLayer::checkReshapeBlobs() {
    const size_t inputCount = inputs_.size();
    const size_t outputCount = outputs_.size();
    const bool onnxTwoInputs = onnx_ == kFormatOnnx && opset_ >= 5;
    // The size check below reads input 0: a node without it is refused first.
    if (!getBlobAt(inputs_, 0)) {
        if (onnxTwoInputs) {
            fail(concatMessage("Expected ", 2, " input blobs, but ", inputCount,
                               " blobs specified."));
        }
        fail(concatMessage("Expected 1 input and 1 output blobs, but ", inputCount, " input and ",
                           outputCount, " output blobs specified."));
    }
    const Shape& input = inputs_[0]->getShape();
    const Shape output = inferShape();
    // This also catches an inferred extent that did not divide evenly. Ten elements into {4, -1}
    // infer 10 / 4 = 2, and the resulting 8 elements differ from 10.
    if (input.elementCount() != output.elementCount()) {
        fail("The input size doesn't match the output size (input_shape=" + printed(input) +
             ", output_shape=" + printed(output) + ").");
    }
    if (onnx_ == kFormatCaffe) {
        if (inputCount != 1 || outputCount != 1) {
            fail(concatMessage("Expected 1 input and 1 output blobs, but ", inputCount,
                               " input and ", outputCount, " output blobs specified."));
        }
        return;
    }
    if (outputCount != 1) {
        fail(concatMessage("Expected 1 output blob, but ", outputCount, " blobs specified."));
    }
    if (onnxTwoInputs) {
        if (inputCount != 2) {
            fail(concatMessage("Expected ", 2, " input blobs, but ", inputCount,
                               " blobs specified."));
        }
        std::shared_ptr<Blob> shapeBlob = getBlobAt(inputs_, 1);
        // The target shape has to be int64. A null entry passes this test, as the count above
        // looks at the number of slots alone.
        if (shapeBlob && shapeBlob->getDatatype() != util::kDatatypeInt64) {
            fail(concatMessage("Unexpected input[", 1, "] datatype. Expected is ",
                               util::datatypeName(util::kDatatypeInt64), " but actual is ",
                               util::datatypeName(shapeBlob->getDatatype()), " ."));
        }
    } else if (inputCount != 1) {
        fail(concatMessage("Expected 1 input blob, but ", inputCount, " blobs specified."));
    }
}

// ---- shapes

OutputShapeInfoList ReshapeLayer::inferOutputShapes() { return {OutputShapeInfo(inferShape())}; }

DatatypeList ReshapeLayer::inferOutputDatatypes() { return {lockBlob(inputs_, 0)->getDatatype()}; }

// Dispatches on the kind. Errors about axes or extents surface from here, both during output
// inference and, for Reshape, during checkBlobs.
Shape ReshapeLayer::inferShape() {
    const Shape& input = lockBlob(inputs_, 0)->getShape();
    switch (kind_) {
        case kReshape:
            return onnx_ == kFormatCaffe ? inferCaffeReshape(input) : inferOnnxReshape(input);
        case kFlatten:
            return inferFlatten(input);
        case kSqueeze:
            return inferSqueeze(input);
        case kUnsqueeze:
            return inferUnsqueeze(input);
        default:
            throw NodraLayerInitializeFailed("Unexpected layer type.");
    }
}

Shape ReshapeLayer::inferOnnxReshape(const Shape& input) const {
    const uint64_t count = input.elementCount();
    // An empty target means a scalar, which holds one element. Any other input size gets the empty
    // shape.
    if (shape_.empty()) return count == 1 ? Shape::makeScalar() : Shape::makeEmpty();
    const size_t rank = input.rank();
    std::vector<int64_t> extents(shape_.size(), 0);
    // The product of the known non-zero extents, in 64 bits (saturating) so that no
    // product wraps into a divisor that happens to fit.
    uint64_t product = 1;
    bool inferred = false;
    size_t inferredAt = 0;
    for (size_t i = 0; i < shape_.size(); ++i) {
        const int64_t value = shape_[i];
        // Any negative value asks for the inferred extent here, whereas the Caffe form accepts -1
        // alone. The slot keeps its initial 0 and stays out of the product until the loop has seen
        // the other extents.
        if (value < 0) {
            if (inferred) throw NodraBroken("Multiple negative shape element.");
            inferred = true;
            inferredAt = i;
            continue;
        }
        // A 0 copies the input extent at the same index, so it must lie within the input's rank.
        // With allowZero_ it is taken literally as an extent of 0.
        if (value == 0 && !allowZero_) {
            if (i >= rank) {
                throw NodraBroken("Index of 0 is equal to or greater than rank of input shape.");
            }
            extents[i] = input.dims()[i];
        } else {
            extents[i] = value;
        }
        // Zero extents are left out, which keeps the divisor at 1 or more. The test also protects
        // the division by extent in the saturation check.
        if (extents[i] != 0) {
            const auto extent = static_cast<uint64_t>(extents[i]);
            product = product > std::numeric_limits<uint64_t>::max() / extent
                          ? std::numeric_limits<uint64_t>::max()
                          : product * extent;
        }
    }
    // For an input [3, 4] and a target {0, -1}, the 0 becomes 3, product is 3, and the inferred
    // extent is 12 / 3 = 4.
    if (inferred) {
        // A quotient past the extent range is refused by the size check, which names
        // it (saturated only past int64).
        extents[inferredAt] = static_cast<int64_t>(std::min<uint64_t>(
            count / product, static_cast<uint64_t>(std::numeric_limits<int64_t>::max())));
    }
    return shapeOfExtents(extents);
}

// Replaces the input extents from start up to end with the listed shape and keeps those before and
// after. An input [2, 3, 4, 5] with axis 1, num_axes 2 and shape {-1} keeps 2 and 5, so the
// product is 10 and the inferred extent 120 / 10 = 12, giving [2, 12, 5].
Shape ReshapeLayer::inferCaffeReshape(const Shape& input) const {
    const int64_t rank = input.rank();
    int64_t start = axis_;
    // The extra 1 lets -1 name the position after the last axis. With rank 4 it becomes 4, and the
    // listed shape is then appended to the input's extents.
    if (start < 0) start += rank + 1;
    const int64_t end = numAxes_ == -1 ? rank : start + numAxes_;
    // The test end < start catches a num_axes below -1, and end > rank a range that runs off the
    // input: rank 4, axis 3 and num_axes 2 give an end of 5. Passing it keeps the copy loops below
    // within the input's extents.
    if (start < 0 || start > rank || end < start || end > rank) {
        throw NodraInvalidLayer(name_, typeName_,
                                concatMessage("Reshape axis ", axis_, " and num_axes ", numAxes_,
                                              " do not fit an input of rank ", rank, "."));
    }
    std::vector<int64_t> extents;
    // Product of the known extents, saturating; a zero among them leaves the
    // inferred extent without an answer.
    uint64_t product = 1;
    bool zero = false;
    auto multiply = [&product, &zero](uint64_t extent) {
        if (extent == 0) {
            zero = true;
        } else {
            product = product > std::numeric_limits<uint64_t>::max() / extent
                          ? std::numeric_limits<uint64_t>::max()
                          : product * extent;
        }
    };
    for (int64_t i = 0; i < start; ++i) {
        extents.push_back(input.dims()[i]);
        multiply(input.dims()[i]);
    }
    bool inferred = false;
    size_t inferredAt = 0;
    for (size_t j = 0; j < shape_.size(); ++j) {
        const int64_t value = shape_[j];
        // A 0 in the list copies the input extent at this position, counted from start and not
        // from the front. It may lie past end, but not past the rank.
        const int64_t position = start + static_cast<int64_t>(j);
        if (value == 0) {
            if (position >= rank) {
                throw util::exceptions::NodraInternalLogicError("Axis is out of range.");
            }
            extents.push_back(input.dims()[position]);
            multiply(input.dims()[position]);
        } else if (value == -1) {
            if (inferred) throw NodraBroken("Multiple negative shape element.");
            inferred = true;
            // The index is taken from the list built so far, since the extents kept ahead of start
            // shift it. The 1 pushed next is a placeholder that is replaced once the product is
            // complete.
            inferredAt = extents.size();
            extents.push_back(1);
        } else if (value < 0) {
            throw NodraBroken(concatMessage("Invalid output shape element ", value, "."));
        } else {
            extents.push_back(value);
            multiply(static_cast<uint64_t>(value));
        }
    }
    for (int64_t i = end; i < rank; ++i) {
        extents.push_back(input.dims()[i]);
        multiply(input.dims()[i]);
    }
    if (inferred) {
        // With a zero extent the output has no elements whatever the inferred value is, so no
        // unique answer exists.
        if (zero) {
            throw NodraBroken("The inferred shape element cannot be computed with a zero extent.");
        }
        extents[inferredAt] = static_cast<int64_t>(
            std::min<uint64_t>(input.elementCount() / product,
                               static_cast<uint64_t>(std::numeric_limits<int64_t>::max())));
    }
    return shapeOfExtents(extents);
}

Shape ReshapeLayer::inferFlatten(const Shape& input) const {
    const int64_t rank = input.rank();
    // The range includes rank itself, so every extent can go into the outer part.
    if (axis_ < -rank || axis_ > rank) {
        throw NodraInvalidLayer(
            name_, typeName_,
            concatMessage("axis ", axis_, " is not in range(", -rank, "..", rank, ")."));
    }
    // For an input [2, 3, 4], axis 1 splits into 2 and 12. Axis -1 becomes 2 and splits into 6 and
    // 4.
    const int64_t t = axis_ < 0 ? axis_ + rank : axis_;
    const uint64_t outer = input.countTo(static_cast<int32_t>(t));
    const uint64_t inner = input.countFrom(static_cast<int32_t>(t));
    constexpr uint64_t kCap = uint64_t{1} << 40;  // beyond any extent; refused below
    return shapeOfExtents(
        {static_cast<int64_t>(std::min(outer, kCap)), static_cast<int64_t>(std::min(inner, kCap))});
}

Shape ReshapeLayer::inferSqueeze(const Shape& input) const {
    // An empty shape can have rank 0 just as a scalar does, so isEmpty tells them apart. A scalar
    // goes on through the code below.
    if (input.rank() == 0 && input.isEmpty()) return Shape::makeEmpty();
    const int64_t rank = input.rank();
    std::vector<bool> marked(input.rank(), false);
    for (int32_t axis : axes_) {
        if (axis < -rank || axis > rank - 1) {
            throw NodraInvalidLayer(
                name_, typeName_,
                concatMessage("axis ", axis, " is not in range(", -rank, "..", rank - 1, ")."));
        }
        // Marking a flag makes a repeated axis harmless, even when it is given once as negative
        // and once as positive.
        marked[axis < 0 ? axis + rank : axis] = true;
    }
    std::vector<int64_t> extents;
    for (size_t i = 0; i < input.rank(); ++i) {
        const uint32_t extent = input.dims()[i];
        // Without axes each extent of 1 goes. With axes, the marks alone decide: [1, 3, 1, 5] with
        // axes {0, -2} marks 0 and 2 and leaves [3, 5].
        if (axes_.empty() ? extent != 1 : !marked[i]) extents.push_back(extent);
    }
    return Shape(extents);
}

Shape ReshapeLayer::inferUnsqueeze(const Shape& input) const {
    if (input.rank() == 0 && input.isEmpty()) return Shape::makeEmpty();
    // Axes count positions in the output, so the range is checked against the output rank and
    // negatives are resolved from its end.
    const int64_t width = static_cast<int64_t>(input.rank()) + static_cast<int64_t>(axes_.size());
    // Here 0 means a slot not yet claimed by an axis. The claimed ones become 1, and the rest are
    // filled from the input in order.
    std::vector<int64_t> extents(static_cast<size_t>(width), 0);
    for (int32_t axis : axes_) {
        if (axis < -width || axis > width - 1) {
            throw NodraInvalidLayer(
                name_, typeName_,
                concatMessage("axis ", axis, " is not in range(", -width, "..", width - 1, ")."));
        }
        int64_t& slot = extents[static_cast<size_t>(axis < 0 ? axis + width : axis)];
        // A repeated axis would leave more slots to fill than the input has extents.
        if (slot == 1) {
            throw NodraInvalidLayer(name_, typeName_,
                                    concatMessage("axis ", axis, " is repeated in axes."));
        }
        slot = 1;
    }
    size_t next = 0;
    for (int64_t& extent : extents) {
        // Input [3, 4] with axes {0, -1} has width 4. Slots 0 and 3 hold 1, and the two left take
        // 3 and 4, giving [1, 3, 4, 1]. Because repeated axes were refused, the free slots match
        // the input rank and next stays in range.
        if (extent == 0) extent = input.dims()[next++];
    }
    return Shape(extents);
}

// ---- compute

bool ReshapeLayer::skipCompute() {
    std::shared_ptr<Blob> input = lockBlob(inputs_, 0);
    if (!input->getShape().isEmpty()) return false;
    std::shared_ptr<Blob> output = lockBlob(outputs_, 0);
    // Held by value, so the argument is a separate copy while clearShape changes the blob.
    const Shape shape = output->getShape();
    output->clearShape(shape);
    return true;
}

void ReshapeLayer::computeCpu() {
    std::shared_ptr<Blob> input = lockBlob(inputs_, 0);
    std::shared_ptr<Blob> output = lockBlob(outputs_, 0);
    // shape_ is also empty for Flatten, Squeeze and Unsqueeze, so their one-element inputs take
    // this copying path too. The source is viewed in the destination's shape first, because the
    // two can differ in rank, such as [1, 1] against a scalar.
    if (shape_.empty() && input->getShape().elementCount() == 1) {
        const int32_t type = util::selectComputeDataType(input->getDatatype());
        std::shared_ptr<core::ConstTensor> source = input->getTensorForRead(type);
        std::shared_ptr<core::Tensor> destination = output->getTensorForWrite(type);
        tensor_op::copy(*destination, source->reshaped(destination->getShape()));
        return;
    }
    // The output takes the input's data read-only, so no elements are copied here.
    output->shareReadonly(*input);
}

bool ReshapeLayer::isDnnSupported() {
    std::shared_ptr<NodraInstance> instance = instance_.lock();
    const int32_t type = lockBlob(inputs_, 0)->getDatatype();
    // Integer tensors stay off an accelerator running in FP16 mode. If the instance is already
    // gone, the mode cannot be asked and the layer counts as supported.
    if (instance && instance->isAcceleratorFp16() &&
        (type == util::kDatatypeInt32 || type == util::kDatatypeInt64)) {
        return false;
    }
    return true;
}

void ReshapeLayer::computeDnn() {
    std::shared_ptr<Blob> input = lockBlob(inputs_, 0);
    // Sharing works on the accelerator just when the input is already there, either as its own
    // data or as a replica. Otherwise the exception asks for CPU execution.
    if (!input->hasDnnData() && !input->isDnnReplica()) {
        throw NodraUnsupportedDnnLayer(
            "Reshape", "Force execution on cpu due to all input blob is cpu memory.");
    }
    lockBlob(outputs_, 0)->shareReadonly(*input);
}

// ---- builders

ReshapeLayer::OnnxBuilder::OnnxBuilder(IPTree& node, const std::string& opType, int32_t opsetValue)
    : opset(opsetValue) {
    // The kind must be settled before the attributes are visited, since it decides which names are
    // accepted.
    if (opType == "Reshape") {
        kind = kReshape;
        axis = 0;
    } else if (opType == "Flatten") {
        kind = kFlatten;
        axis = 1;
    } else if (opType == "Squeeze") {
        kind = kSqueeze;
    } else if (opType == "Unsqueeze") {
        kind = kUnsqueeze;
    } else {
        throw NodraLayerInitializeFailed("Unexpected op_name=" + opType);
    }
    checkOpsetWindow(opset, 1);
    typeName = opType;
    parseCommonNode(*this, kFormatOnnx, node);
    // Each name is tied to the opsets that define it: shape up to 4, allowzero from 14 and axes up
    // to 12. Outside its range a name is reported as unknown instead of being ignored.
    node.forEachAttribute([this](IPTree& attribute, const std::string& name) {
        if (kind == kReshape && opset <= 4 && name == "shape") {
            shape = attribute.getIntList("ints");
        } else if (kind == kReshape && opset >= 14 && name == "allowzero") {
            allowZero = attribute.getInt("i", 0) != 0;
        } else if (kind == kFlatten && name == "axis") {
            // A Flatten node without this attribute keeps axis 1, while an attribute without an
            // "i" value gives 0.
            axis = attribute.getInt("i", 0);
        } else if ((kind == kSqueeze || kind == kUnsqueeze) && opset <= 12 && name == "axes") {
            axes = attribute.getIntList("ints");
        } else {
            failUnknownAttribute(name);
        }
    });
}

std::shared_ptr<LayerBase> ReshapeLayer::OnnxBuilder::build(
    const std::shared_ptr<NodraInstance>& instance) {
    // The -1 for num_axes is a filler: the ONNX shape rules do not read it.
    auto layer =
        std::make_shared<ReshapeLayer>(kind, typeName, shape, axis, axes, -1, allowZero, opset);
    initLayer(*layer, instance);
    return layer;
}

ReshapeLayer::CaffeBuilder::CaffeBuilder(IPTree& layer, const std::string& type) {
    std::string key;
    if (type == "Reshape") {
        kind = kReshape;
        axis = 0;
        key = "reshape_param";
    } else if (type == "Flatten") {
        kind = kFlatten;
        axis = 1;
        key = "flatten_param";
    } else {
        throw NodraLayerInitializeFailed("Unexpected op_name=" + type);
    }
    parseCommonNodeWithKey(*this, kFormatCaffe, layer, key);
    if (layer.count(key) > 0) {
        IPTree& param = layer.getChild(key);
        if (kind == kReshape) {
            IPTree::checkKeywords(param, {"shape", "pixelshuffler", "axis", "num_axes"});
            if (param.count("shape") > 0) shape = param.getChild("shape").getIntList("dim");
            pixelShuffler = param.getInt("pixelshuffler", 0);
            // Values 0 and 1 leave an ordinary reshape. Any other value switches build to the
            // depth-to-space layer, with that value passed on.
            isPixelShuffler = pixelShuffler != 0 && pixelShuffler != 1;
            axis = param.getInt("axis", 0);
            // The default of -1 means the replaced range runs to the last axis.
            numAxes = param.getInt("num_axes", -1);
        } else {
            IPTree::checkKeywords(param, {"axis"});
            axis = param.getInt("axis", 1);
        }
    }
    typeName = type;
}

std::shared_ptr<LayerBase> ReshapeLayer::CaffeBuilder::build(
    const std::shared_ptr<NodraInstance>& instance) {
    if (isPixelShuffler) {
        // The pixel shuffler is a depth-to-space rearrangement in the CRD order.
        auto layer = std::make_shared<DepthToSpaceLayer>(shape, 0, pixelShuffler);
        initLayer(*layer, instance);
        return layer;
    }
    // Opset 0 stands for "not ONNX" here. allowZero is false, but the Caffe path does not consult
    // it and copies the input extent for a 0.
    auto layer = std::make_shared<ReshapeLayer>(kind, typeName, shape, axis, std::vector<int32_t>{},
                                                numAxes, false, 0);
    initLayer(*layer, instance);
    return layer;
}

}  // namespace nodra::core
