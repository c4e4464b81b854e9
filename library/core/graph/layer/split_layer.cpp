/*
 * Cuts one tensor into one piece per output along an axis, for ONNX and Caffe nodes alike. Both
 * builders reduce their node to an axis and a list of piece sizes, where an empty list stands for
 * equal pieces. From opset 13 canInferOutputShape fills that list from the second input, so it has
 * to run before shapes are inferred. pieceSizes turns the list into the extents that shape
 * inference and the CPU copy share. Both compute paths first try shareParts, which hands out views
 * of the input, and move data only when that is not possible.
 */
#include "core/graph/layer/split_layer.h"

#include <algorithm>
#include <cstring>

#include "runtime/nodra_instance.h"
#include "core/graph/blob.h"
#include "core/graph/layer/data_movement_common.h"
#include "core/graph/layer_builder_conventions.h"
#include "util/concat_message.h"
#include "util/datatype.h"
#include "util/exceptions.h"
#include "util/ptree.h"

namespace nodra::core {

using util::exceptions::NodraInvalidLayer;
using util::exceptions::NodraUnimplemented;
using util::exceptions::NodraUnsupportedDnnLayer;
using util::ptree::IPTree;
namespace dm = data_movement;

// The size list is an attribute only up to opset 12 and num_outputs only from opset 18. Outside
// those ranges the names end in failUnknownAttribute, so from opset 13 split stays empty here.
OnnxSplitLayer::OnnxBuilder::OnnxBuilder(IPTree& node, int32_t opsetVersion) : opset(opsetVersion) {
    checkOpsetWindow(opset, 2);
    parseCommonNode(*this, kFormatOnnx, node);
    node.forEachAttribute([this](IPTree& attribute, const std::string& name) {
        if (name == "axis") {
            axis = attribute.getInt("i", 0);
        } else if (name == "num_outputs" && opset >= 18) {
            numOutputs = attribute.getInt("i", 0);
        } else if (name == "split" && opset <= 12) {
            split = attribute.getIntList("ints");
        } else {
            failUnknownAttribute(name);
        }
    });
}

std::shared_ptr<LayerBase> OnnxSplitLayer::OnnxBuilder::build(
    const std::shared_ptr<NodraInstance>& instance) {
    auto layer = std::make_shared<OnnxSplitLayer>(opset, axis, numOutputs, split);
    initLayer(*layer, instance);
    return layer;
}

OnnxSplitLayer::CaffeBuilder::CaffeBuilder(IPTree& layer) {
    parseCommonNodeWithKey(*this, kFormatCaffe, layer, "slice_param");
    // The defaults then hold: axis 1 and an empty split, which pieceSizes reads as equal pieces.
    if (layer.count("slice_param") == 0) return;
    IPTree& param = layer.getChild("slice_param");
    IPTree::checkKeywords(param, {"axis", "slice_point"});
    axis = param.getInt("axis", 1);
    const std::vector<int32_t> points = param.getIntList("slice_point");
    // Without slice points the axis is cut into equal pieces.
    if (points.empty()) return;
    // Points are boundaries from the start of the axis and are stored as differences: points 2 and
    // 5 give the sizes 2, 3 and kRestOfAxis, and on an axis of 9 pieceSizes cuts the last one to
    // 4. The difference is taken in int64 because that of two int32 values may not fit int32.
    int64_t previous = 0;
    for (int32_t point : points) {
        const int64_t size = static_cast<int64_t>(point) - previous;
        // Decreasing points would give negative sizes; they are refused at run time.
        split.push_back(static_cast<int32_t>(std::max<int64_t>(size, -1)));
        previous = point;
    }
    split.push_back(kRestOfAxis);
}

std::shared_ptr<LayerBase> OnnxSplitLayer::CaffeBuilder::build(
    const std::shared_ptr<NodraInstance>& instance) {
    // Opset 0 puts the layer under the single-input rule of checkBlobs and exempts its sizes from
    // the exact-sum test in pieceSizes.
    auto layer = std::make_shared<OnnxSplitLayer>(0, axis, 0, split);
    initLayer(*layer, instance);
    return layer;
}

OnnxSplitLayer::OnnxSplitLayer(int32_t opset, int32_t axis, int32_t numOutputs,
                               std::vector<int32_t> split)
    : opset_(opset), axis_(axis), numOutputs_(numOutputs), split_(std::move(split)) {}

OnnxSplitLayer::~OnnxSplitLayer() = default;

void OnnxSplitLayer::fail(const std::string& message) {
    throw NodraInvalidLayer(name_, getDisplayType(), message);
}

// Axis -1 of a rank 4 tensor becomes 3. No range is checked here, and callers index the dims with
// the result, so inferOutputShapes must have accepted the axis for the current rank first.
uint32_t OnnxSplitLayer::normalisedAxis(uint32_t rank) const {
    return static_cast<uint32_t>(axis_ < 0 ? static_cast<int64_t>(axis_) + rank : axis_);
}

// Tells whether the output shapes can be known now and, as a side effect, loads split_ from the
// second input. False means that the sizes depend on something not available yet.
bool OnnxSplitLayer::canInferOutputShape() {
    if (onnx_ == kFormatCaffe || opset_ <= 12) return true;
    std::shared_ptr<Blob> split = getBlobAt(inputs_, 1);
    // At opsets 13 to 17 the number of outputs is enough for equal pieces; from 18 a node without
    // the split input also needs num_outputs.
    if (!split) return opset_ < 18 || numOutputs_ != 0;
    if (split->isSequence()) return true;  // checkBlobs reports it
    // A constant's sizes are read once and kept until clearCache resets splitValid_. Other static
    // data is read again on each call, since its values may have changed.
    if (splitValid_ && split->isConstant()) return true;
    if (!split->hasStaticData()) return false;
    const Shape& shape = split->getShape();
    const uint64_t length = shape.rank() == 0 ? 0 : shape.dim(-1);
    const uint64_t count = shape.elementCount();
    // The last extent gives the length, and the minimum with the element count covers shapes such
    // as [0, 3], which hold no value. A scalar or empty split thus leaves the list empty, which
    // means equal pieces.
    split_.assign(static_cast<size_t>(std::min(length, count)), 0);
    if (!split_.empty()) {
        auto values = split->getTensorForRead(util::kDatatypeFloat32);
        const float* v = values->getDataAs<float>();
        for (size_t i = 0; i < split_.size(); ++i) split_[i] = dm::saturatingInt32(v[i]);
    }
    splitValid_ = true;
    return true;
}

void OnnxSplitLayer::checkBlobs() {
    for (const std::shared_ptr<Blob>& input : inputs_) {
        if (input && input->isSequence()) fail("input blob type should not be Sequence");
    }
    // Caffe layers carry opset 0 and so fall under this rule too.
    if (opset_ < 13) {
        if (inputs_.size() != 1) {
            fail(util::concatMessage("Expected 1 input blob, but ", inputs_.size(),
                                     " blobs specified."));
        }
    } else if (inputs_.empty() || inputs_.size() > 2) {
        fail(util::concatMessage("Expected ", 1, "-", 2, " input blobs, but ", inputs_.size(),
                                 " blobs specified."));
    }
    std::shared_ptr<Blob> split = getBlobAt(inputs_, 1);
    if (split && split->getDatatype() != util::kDatatypeInt64) {
        fail(util::concatMessage("Unexpected input[", 1, "] datatype. Expected is ", "int64",
                                 " but actual is ", util::datatypeName(split->getDatatype()),
                                 " ."));
    }
    // pieceSizes divides by the number of outputs when num_outputs does not apply, so a layer
    // without outputs has to stop here.
    if (outputs_.empty()) fail("Expected at least 1 output blob, but 0 blobs specified.");
}

// Returns one extent per output, in output order, which together never exceed the axis. Explicit
// sizes are validated first; equal pieces need no validation because the final loop trims them.
std::vector<uint64_t> OnnxSplitLayer::pieceSizes(uint64_t extent) {
    const uint64_t n = outputs_.size();
    std::vector<uint64_t> pieces(n);
    if (!split_.empty()) {
        // Every output needs its own entry; a shorter list leaves outputs unsized.
        if (split_.size() < n) {
            fail(util::concatMessage("split has ", split_.size(), " entries for ", n,
                                     " outputs"));
        }
        uint64_t total = 0;
        for (size_t k = 0; k < n; ++k) {
            if (split_[k] < 0) fail(util::concatMessage("split[", k, "] is negative"));
            pieces[k] = static_cast<uint64_t>(split_[k]);
            total += pieces[k];
        }
        // ONNX sizes cover the axis exactly; sizes that do not describe another
        // tensor and are refused, not cut to fit. (The Caffe slice points end with
        // "the rest of the axis" and are cut below.)
        if (opset_ != 0 && total != extent) {
            fail(util::concatMessage("split sizes add up to ", total, " but the axis has ",
                                     extent, "."));
        }
    } else {
        const uint64_t parts =
            opset_ >= 18 && numOutputs_ > 0 ? static_cast<uint64_t>(numOutputs_) : n;
        // The division rounds up: an extent of 7 for 3 parts gives 3 each, trimmed below to 3, 3
        // and 1, while an extent of 4 gives 2, 2 and 0.
        std::fill(pieces.begin(), pieces.end(), (extent + parts - 1) / parts);
    }
    // Hands out the axis from front to back. Taking the minimum before subtracting keeps the
    // unsigned rest from wrapping below zero, and it is also what turns kRestOfAxis into a real
    // size.
    uint64_t rest = extent;
    for (uint64_t& piece : pieces) {
        piece = std::min(rest, piece);
        rest -= piece;
    }
    return pieces;
}

OutputShapeInfoList OnnxSplitLayer::inferOutputShapes() {
    const Shape& data = lockFirstBlob(inputs_)->getShape();
    const int64_t rank = data.rank();
    // Has to come before normalisedAxis, whose result indexes the dims. A scalar has rank 0, for
    // which no axis passes.
    if (axis_ < -rank || axis_ > rank - 1) {
        fail(util::concatMessage("axis ", axis_, " is not in range(", -rank, "..", rank - 1,
                                 ")."));
    }
    const uint32_t a = normalisedAxis(data.rank());
    const std::vector<uint64_t> pieces = pieceSizes(data.dims()[a]);
    OutputShapeInfoList infos;
    for (uint64_t piece : pieces) {
        std::vector<int32_t> dims(data.dims().begin(), data.dims().end());
        dims[a] = static_cast<int32_t>(piece);
        infos.push_back(OutputShapeInfo(Shape(dims)));
    }
    return infos;
}

// Splitting keeps the element type, so each output gets that of the data input, with float32 when
// that input is absent.
DatatypeList OnnxSplitLayer::inferOutputDatatypes() {
    std::shared_ptr<Blob> data = getBlobAt(inputs_, 0);
    const int32_t type = data ? data->getDatatype() : util::kDatatypeFloat32;
    return DatatypeList(outputs_.size(), type);
}

// True only when every piece is empty. With an extent of 4 cut into 2, 2 and 0, the third output
// is settled here and the other two still go on to a compute method.
bool OnnxSplitLayer::skipCompute() {
    // Empty outputs (the axis used up by earlier pieces, or empty input) get their
    // empty shape without data; the others are computed.
    const OutputShapeInfoList infos = inferOutputShapes();
    size_t empty = 0;
    for (size_t k = 0; k < infos.size(); ++k) {
        if (!infos[k].shape.isEmpty()) continue;
        ++empty;
        if (outputs_[k]) outputs_[k]->clearShape(infos[k].shape);
    }
    return empty == infos.size();
}

bool OnnxSplitLayer::isOutputEmpty(size_t k) const {
    return !outputs_[k] || outputs_[k]->getShape().isEmpty();
}

bool OnnxSplitLayer::shareParts() {
    std::shared_ptr<Blob> input = lockFirstBlob(inputs_);
    const Shape& shape = input->getShape();
    // With a single index before the axis (axis 0, or the channels of a batch-1
    // tensor as a channel-split unit cuts them) the parts are consecutive runs of
    // the input.
    if (shape.countTo(static_cast<int32_t>(normalisedAxis(shape.rank()))) != 1) return false;
    // Counts elements, not bytes or rows: [1, 6, 4, 4] cut on axis 1 into 2 and 4 gives views
    // starting at elements 0 and 32.
    uint64_t offset = 0;
    for (size_t k = 0; k < outputs_.size(); ++k) {
        if (isOutputEmpty(k)) continue;
        outputs_[k]->shareReadonlyAt(*input, offset);
        offset += outputs_[k]->getShape().elementCount();
    }
    return true;
}

void OnnxSplitLayer::computeCpu() {
    if (shareParts()) return;
    std::shared_ptr<Blob> inputBlob = lockFirstBlob(inputs_);
    const Shape& shape = inputBlob->getShape();
    const uint32_t a = normalisedAxis(shape.rank());
    const uint64_t outer = shape.countTo(static_cast<int32_t>(a));
    const uint64_t inner = shape.countFrom(static_cast<int32_t>(a + 1));
    const uint64_t d = shape.dims()[a];
    // Input and outputs are opened with this same type, so the pieces can be copied as raw bytes
    // without converting values.
    const int32_t type = util::selectComputeDataType(inputBlob->getDatatype());
    const uint32_t es = util::datatypeByteSize(type);
    if (es != 4 && es != 2) {
        throw NodraUnimplemented("Unsupported data type for " + getDisplayType());
    }
    auto in = inputBlob->getTensorForRead(type);
    const auto* src = static_cast<const uint8_t*>(in->getData());
    // Sizes are worked out again instead of being read from the outputs, because an absent output
    // has no shape while its piece must still be stepped over in the input.
    const std::vector<uint64_t> pieces = pieceSizes(d);
    uint64_t o = 0;
    for (size_t k = 0; k < outputs_.size(); ++k) {
        const uint64_t l = pieces[k];
        if (!isOutputEmpty(k)) {
            auto out = outputs_[k]->getTensorForWrite(type);
            auto* dst = static_cast<uint8_t*>(out->getMutableData());
            // The input is outer blocks of d rows with inner elements each. For [2, 5, 3] cut on
            // axis 1 into 2 and 3, the second piece has o = 2, so its block 1 reads 9 elements
            // from element (5 + 2) * 3 = 21 and writes them at element 9.
            for (uint64_t block = 0; block < outer; ++block) {
                std::memcpy(dst + block * l * inner * es, src + ((block * d + o) * inner) * es,
                            l * inner * es);
            }
        }
        o += l;
    }
}

bool OnnxSplitLayer::isDnnSupported() {
    std::shared_ptr<dnn::DnnAcceleratorModule> module = getDnnModule();
    if (!module) return false;
    std::shared_ptr<Blob> input = lockFirstBlob(inputs_);
    std::shared_ptr<NodraInstance> instance = instance_.lock();
    const int32_t type = input->getDatatype();
    // With the accelerator in fp16 mode, integer data is kept on the CPU.
    if (instance && instance->isAcceleratorFp16() &&
        (type == util::kDatatypeInt32 || type == util::kDatatypeInt64)) {
        return false;
    }
    // The module holds no empty memories: a split with an empty or absent output stays
    // on the CPU.
    for (size_t k = 0; k < outputs_.size(); ++k) {
        if (isOutputEmpty(k)) return false;
    }
    const int64_t rank = input->getShape().rank();
    // The axis counted from the end, the form axisBit is given: axis 1 of rank 4 becomes -3. Above
    // rank 4 only the last three axes are accepted.
    const int64_t f = axis_ < 0 ? axis_ : static_cast<int64_t>(axis_) - rank;
    if (rank > 4 && f < -3) return false;
    const OutputShapeInfoList infos = inferOutputShapes();
    std::vector<dnn::DnnShapeDescriptor> records;
    for (const OutputShapeInfo& info : infos) records.push_back(Blob::dimsOf(info.shape));
    const dnn::DnnShapeDescriptor inRec = input->getSettledDims();
    return module->isSplitSupported(static_cast<uint32_t>(records.size()), records.data(), &inRec,
                                    dm::axisBit(f));
}

// Views need no module, so sharing is tried before the module is even looked up. Otherwise the
// handle of an earlier run is updated with the current memories, and a new one is created only if
// that update fails.
void OnnxSplitLayer::computeDnn() {
    if (shareParts()) return;
    std::shared_ptr<dnn::DnnAcceleratorModule> module = getDnnModule();
    if (!module) {
        throw NodraUnsupportedDnnLayer(getDisplayType(), "accelerator module is not available.");
    }
    std::shared_ptr<Blob> input = lockFirstBlob(inputs_);
    dnn::DnnMemoryRef inMem = input->getDnnMemoryForRead();
    std::vector<dnn::DnnMemoryRef> outMems;
    for (const std::shared_ptr<Blob>& output : outputs_) {
        // The split takes one memory per output, in output order, so a gap cannot be passed on.
        if (!output) throw NodraUnsupportedDnnLayer(getDisplayType(), "absent output.");
        outMems.push_back(output->getDnnMemoryForWrite());
    }
    const auto count = static_cast<uint32_t>(outMems.size());
    if (!module->updateSplitHandle(getDnnHandle(), count, outMems.data(), inMem)) {
        const int64_t rank = input->getShape().rank();
        const int64_t f = axis_ < 0 ? axis_ : static_cast<int64_t>(axis_) - rank;
        dnn::DnnHandleRef handle =
            module->createSplitHandle(count, outMems.data(), inMem, dm::axisBit(f));
        // An expired reference is how a failed creation shows; it must be caught before the handle
        // is stored and run.
        if (handle.expired()) {
            throw NodraUnsupportedDnnLayer(getDisplayType(), "Cannot create split handle.");
        }
        setDnnHandle(handle);
    }
    module->runSplit(getDnnHandle());
}

}  // namespace nodra::core
