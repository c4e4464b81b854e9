#include "core/graph/layer/slice_layer.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <vector>

#include "runtime/nodra_instance.h"
#include "core/graph/blob.h"
#include "core/graph/layer/data_movement_common.h"
#include "core/graph/layer_builder_conventions.h"
#include "util/concat_message.h"
#include "util/datatype.h"
#include "util/exceptions.h"
#include "util/ptree.h"
#include "util/thread_pool.h"

namespace nodra::core {

using util::exceptions::NodraInvalidLayer;
using util::exceptions::NodraLayerInitializeFailed;
using util::exceptions::NodraUnimplemented;
using util::exceptions::NodraUnsupportedDnnLayer;
using util::ptree::IPTree;
namespace dm = data_movement;

namespace {

// Values of a rank <= 1 parameter input as int64 (float32 view, saturating).
std::vector<int64_t> readValues(Blob& blob) {
    const uint64_t count = blob.getShape().elementCount();
    std::vector<int64_t> values(count);
    if (count == 0) return values;
    auto tensor = blob.getTensorForRead(util::kDatatypeFloat32);
    const float* v = tensor->getDataAs<float>();
    for (uint64_t i = 0; i < count; ++i) values[i] = dm::saturatingInt64(v[i]);
    return values;
}

// Length of a parameter input: the size of its last axis (0 for rank 0).
uint64_t parameterLength(const Shape& shape) {
    return shape.rank() == 0 ? 0 : shape.dim(-1);
}

// The slice's copy with the output's axes of extent 1 dropped and every axis merged
// into the next inner one where the input walks the two as one (outer step = inner
// extent x inner step): a slice of whole inner planes becomes a few long rows,
// copied with memcpy when the innermost step is 1.
struct SliceWalk {
    std::vector<uint64_t> dims;  // merged output extents, outermost first; never empty
    std::vector<int64_t> steps;  // input elements between neighbours along each axis
    int64_t base = 0;            // input offset of the first output element
};

SliceWalk planSliceWalk(const std::vector<uint64_t>& dims, const std::vector<int64_t>& offsets,
                        const std::vector<int64_t>& steps) {
    SliceWalk walk;
    for (size_t k = 0; k < dims.size(); ++k) {
        walk.base += offsets[k];
        if (dims[k] == 1) continue;
        // dims[k] * |steps[k]| stays within twice the input's element count (a
        // step beyond the extent is clamped to it), so the product cannot wrap.
        if (!walk.dims.empty() && walk.steps.back() == static_cast<int64_t>(dims[k]) * steps[k]) {
            walk.dims.back() *= dims[k];
            walk.steps.back() = steps[k];
        } else {
            walk.dims.push_back(dims[k]);
            walk.steps.push_back(steps[k]);
        }
    }
    if (walk.dims.empty()) {
        walk.dims.push_back(1);
        walk.steps.push_back(1);
    }
    return walk;
}

// Copies output elements [first, last) of the walk; T stands for the element's
// size (bytes are copied, never interpreted).
template <typename T>
void copySliceRange(const SliceWalk& walk, const uint8_t* src, uint8_t* dst, uint64_t first,
                    uint64_t last) {
    const size_t inner = walk.dims.size() - 1;
    const uint64_t length = walk.dims[inner];
    const int64_t step = walk.steps[inner];
    uint64_t row = first / length;
    uint64_t column = first % length;
    for (uint64_t position = first; position < last; ++row, column = 0) {
        int64_t s = walk.base + static_cast<int64_t>(column) * step;
        uint64_t rest = row;
        for (size_t k = inner; k-- > 0;) {
            s += static_cast<int64_t>(rest % walk.dims[k]) * walk.steps[k];
            rest /= walk.dims[k];
        }
        const uint64_t n = std::min(length - column, last - position);
        uint8_t* d = dst + position * sizeof(T);
        if (step == 1) {
            std::memcpy(d, src + static_cast<uint64_t>(s) * sizeof(T), n * sizeof(T));
        } else {
            for (uint64_t j = 0; j < n; ++j, s += step) {
                std::memcpy(d + j * sizeof(T), src + static_cast<uint64_t>(s) * sizeof(T),
                            sizeof(T));
            }
        }
        position += n;
    }
}

}  // namespace

bool OnnxSliceLayer::handlesCaffeType(const std::string& type) { return type == "Crop"; }

OnnxSliceLayer::OnnxBuilder::OnnxBuilder(IPTree& node, int32_t opset) {
    checkOpsetWindow(opset, 1);
    form = opset < 10 ? kFormAttributes : kFormInputs;
    parseCommonNode(*this, kFormatOnnx, node);
    node.forEachAttribute([this](IPTree& attribute, const std::string& name) {
        if (name == "starts") {
            starts = attribute.getIntList("ints");
        } else if (name == "ends") {
            ends = attribute.getIntList("ints");
        } else if (name == "axes") {
            axes = attribute.getIntList("ints");
        } else {
            failUnknownAttribute(name);
        }
    });
}

std::shared_ptr<LayerBase> OnnxSliceLayer::OnnxBuilder::build(
    const std::shared_ptr<NodraInstance>& instance) {
    auto layer = std::make_shared<OnnxSliceLayer>(axes, ends, starts, form, false);
    initLayer(*layer, instance);
    return layer;
}

OnnxSliceLayer::CaffeBuilder::CaffeBuilder(IPTree& layer, const std::string& type) {
    if (type != "Crop") throw NodraLayerInitializeFailed("Unexpected op_name=" + type);
    parseCommonNodeWithKey(*this, kFormatCaffe, layer, "crop_param");
    if (layer.count("crop_param") > 0) {
        IPTree& param = layer.getChild("crop_param");
        IPTree::checkKeywords(param, {"axis", "offset"});
        axes.push_back(param.getInt("axis", 2));
        for (uint32_t offset : param.getUIntList("offset")) {
            starts.push_back(static_cast<int32_t>(
                std::min<uint32_t>(offset, std::numeric_limits<int32_t>::max())));
        }
    }
}

std::shared_ptr<LayerBase> OnnxSliceLayer::CaffeBuilder::build(
    const std::shared_ptr<NodraInstance>& instance) {
    auto layer = std::make_shared<OnnxSliceLayer>(axes, ends, starts, kFormCrop, true);
    initLayer(*layer, instance);
    return layer;
}

OnnxSliceLayer::OnnxSliceLayer(std::vector<int32_t> axes, std::vector<int32_t> ends,
                               std::vector<int32_t> starts, int32_t form, bool crop)
    : axesAttr_(std::move(axes)),
      endsAttr_(std::move(ends)),
      startsAttr_(std::move(starts)),
      form_(form),
      crop_(crop) {}

OnnxSliceLayer::~OnnxSliceLayer() = default;

void OnnxSliceLayer::fail(const std::string& message) {
    throw NodraInvalidLayer(name_, getDisplayType(), message);
}

void OnnxSliceLayer::resetAxes(const Shape& data) {
    rank_ = data.rank();
    starts_.assign(rank_, 0);
    steps_.assign(rank_, 1);
    ends_.resize(rank_);
    for (uint32_t i = 0; i < rank_; ++i) ends_[i] = data.dims()[i];
}

// ---- parameter resolution

bool OnnxSliceLayer::canInferOutputShape() {
    std::shared_ptr<Blob> data = getBlobAt(inputs_, 0);
    // Missing and sequence inputs are left to checkBlobs.
    if (!data || data->isSequence()) return true;
    for (const std::shared_ptr<Blob>& input : inputs_) {
        if (input && input->isSequence()) return true;
    }
    if (crop_) return resolveCrop();
    const Shape& shape = data->getShape();
    if (form_ < kFormInputs) return resolveAttributes(shape);
    if (inputs_.size() < 3 || inputs_.size() > 5) return true;  // checkBlobs reports it
    return resolveInputs(shape);
}

bool OnnxSliceLayer::resolveAttributes(const Shape& data) {
    if (paramsValid_ && data == cachedShape_) return true;
    if (dm::isEmptyRankZero(data)) return true;
    const auto rank = static_cast<int64_t>(data.rank());
    if (startsAttr_.size() != endsAttr_.size()) {
        fail("Unacceptable attribute. [ elements count of starts/ends ]");
    }
    const size_t n = endsAttr_.size();
    if (n > static_cast<size_t>(rank)) {
        fail("Unacceptable attribute. [ elements count of starts is overinput rank ] ");
    }
    if (!axesAttr_.empty() && axesAttr_.size() != n) {
        fail("Unacceptable attribute. [ elements count of axes/ends ]");
    }
    resetAxes(data);
    for (size_t i = 0; i < n; ++i) {
        int64_t a = static_cast<int64_t>(i);
        if (!axesAttr_.empty()) {
            a = axesAttr_[i];
            if (a < -rank || a > rank - 1) {
                fail(util::concatMessage("axis ", a, " is not in range(", -rank, "..", rank - 1,
                                         ")."));
            }
            if (a < 0) a += rank;
        }
        const int64_t d = data.dims()[static_cast<size_t>(a)];
        int64_t s = startsAttr_[i];
        if (s < 0) s += d;
        // A start at or past the end selects nothing (as an end there would).
        starts_[a] = s < 0 ? 0 : std::min(s, d);
        int64_t e = endsAttr_[i];
        if (e < 0) e += d;
        ends_[a] = e < 0 ? 0 : std::min(e, d);
    }
    releaseDnnHandle();
    paramsValid_ = true;
    cachedShape_ = data;
    return true;
}

bool OnnxSliceLayer::resolveInputs(const Shape& data) {
    if (paramsValid_ && data == cachedShape_ && allInputsConstant(inputs_, {1, 2, 3, 4})) {
        return true;
    }
    if (dm::isEmptyRankZero(data)) return true;
    std::shared_ptr<Blob> startsBlob = lockBlob(inputs_, 1);
    std::shared_ptr<Blob> endsBlob = lockBlob(inputs_, 2);
    if (!startsBlob->hasStaticData() || !endsBlob->hasStaticData()) return false;
    std::shared_ptr<Blob> axesBlob = getBlobAt(inputs_, 3);
    std::shared_ptr<Blob> stepsBlob = getBlobAt(inputs_, 4);
    if ((axesBlob && !axesBlob->hasStaticData()) || (stepsBlob && !stepsBlob->hasStaticData())) {
        return false;
    }
    const auto rank = static_cast<int64_t>(data.rank());
    const Shape& startsShape = startsBlob->getShape();
    const uint64_t n = parameterLength(startsShape);
    if (startsShape.rank() > 1 || n > static_cast<uint64_t>(rank)) {
        fail("Unacceptable input shape. [ inputs:1 ] ");
    }
    if (parameterLength(endsBlob->getShape()) != n ||
        endsBlob->getShape().elementCount() != startsShape.elementCount()) {
        fail("Unacceptable input shape. [ shape mismatch [1:2] ] ");
    }
    if (axesBlob && (parameterLength(axesBlob->getShape()) != n ||
                     axesBlob->getShape().elementCount() != startsShape.elementCount())) {
        fail("Unacceptable input shape. [ shape mismatch [1:3] ] ");
    }
    if (stepsBlob && (parameterLength(stepsBlob->getShape()) != n ||
                      stepsBlob->getShape().elementCount() != startsShape.elementCount())) {
        fail("Unacceptable input shape. [ shape mismatch [1:4] ] ");
    }
    const std::vector<int64_t> starts = readValues(*startsBlob);
    const std::vector<int64_t> ends = readValues(*endsBlob);
    std::vector<int64_t> axes(n);
    for (uint64_t i = 0; i < n; ++i) axes[i] = static_cast<int64_t>(i);
    if (axesBlob) axes = readValues(*axesBlob);
    std::vector<int64_t> steps(n, 1);
    if (stepsBlob) steps = readValues(*stepsBlob);

    resetAxes(data);
    for (uint64_t i = 0; i < n; ++i) {
        int64_t a = axes[i];
        if (a < -rank || a > rank - 1) {
            fail(util::concatMessage("axis ", a, " is not in range(", -rank, "..", rank - 1, ")."));
        }
        if (a < 0) a += rank;
        const int64_t step = steps[i];
        if (step == 0) fail("Value of steps cannot be zero.");
        const int64_t d = data.dims()[static_cast<size_t>(a)];
        // Every value lies within [-2^63, 2^63 - 1] and d < 2^32: adding d to a
        // negative value cannot overflow.
        int64_t s = starts[i];
        if (s < 0) s += d;
        const int64_t upper = step < 0 ? d - 1 : d;
        const int64_t start = s < 0 ? 0 : std::min(s, upper);
        int64_t e = ends[i];
        if (e < 0) e += d;
        int64_t end = 0;
        if (step > 0) {
            end = e < 0 ? 0 : std::min(e, d);
        } else {
            end = e > d ? d : (e < 0 ? -1 : e);
        }
        starts_[a] = start;
        ends_[a] = end;
        // A step beyond the extent selects one element like a step of the extent;
        // keeping it there bounds every offset the copy computes.
        const int64_t limit = std::max<int64_t>(d, 1);
        steps_[a] = step > 0 ? std::min(step, limit) : -std::min(-(step + 1), limit - 1) - 1;
    }
    releaseDnnHandle();
    paramsValid_ = true;
    cachedShape_ = data;
    return true;
}

bool OnnxSliceLayer::resolveCrop() {
    std::shared_ptr<Blob> dataBlob = getBlobAt(inputs_, 0);
    std::shared_ptr<Blob> refBlob = getBlobAt(inputs_, 1);
    if (!dataBlob || !refBlob || inputs_.size() != 2) return true;  // checkBlobs reports it
    const Shape& A = dataBlob->getShape();
    const Shape& B = refBlob->getShape();
    const auto rank = static_cast<int64_t>(B.rank());
    int64_t axis = axesAttr_.empty() ? 2 : axesAttr_[0];
    if (axis < 0) axis += rank;
    if (axis < 0 || axis >= rank) fail("axis must be smaller than dim");
    if (static_cast<int64_t>(startsAttr_.size()) + axis > rank) {
        fail("offset.size() + axis must be less than or equal to dim");
    }
    // The copy walks the data with the reference's axes: the ranks must agree.
    if (A.rank() != B.rank()) fail("Unacceptable range");
    rank_ = B.rank();
    starts_.assign(rank_, 0);
    steps_.assign(rank_, 1);
    ends_.assign(rank_, 0);
    for (uint32_t i = 0; i < rank_; ++i) {
        ends_[i] = B.dims()[i];
        if (B.dims()[i] > A.dims()[i]) fail("Unacceptable range");
    }
    for (int64_t i = 0; i < axis; ++i) ends_[i] = A.dims()[i];
    for (int64_t i = axis; i < rank; ++i) {
        int64_t offset = 0;
        if (startsAttr_.size() == 1) {
            offset = startsAttr_[0];
        } else if (i - axis < static_cast<int64_t>(startsAttr_.size())) {
            offset = startsAttr_[static_cast<size_t>(i - axis)];
        }
        starts_[i] = offset;
        ends_[i] = static_cast<int64_t>(B.dims()[i]) + offset;
        if (offset < 0 || ends_[i] > static_cast<int64_t>(A.dims()[i])) fail("Unacceptable range");
    }
    return true;
}

// ---- checks and shapes

void OnnxSliceLayer::checkBlobs() {
    if (!crop_) {
        for (const std::shared_ptr<Blob>& input : inputs_) {
            if (input && input->isSequence()) fail("input blob type should not be Sequence");
        }
        if (outputs_.size() != 1) {
            fail(util::concatMessage("Expected 1 output blob, but ", outputs_.size(),
                                     " blobs specified."));
        }
    }
    if (crop_) {
        if (inputs_.size() != 2) {
            fail(util::concatMessage("Expected ", 2, " input blobs, but ", inputs_.size(),
                                     " blobs specified."));
        }
        return;
    }
    if (form_ < kFormInputs) {
        if (inputs_.size() != 1) {
            fail(util::concatMessage("Expected ", 1, " input blobs, but ", inputs_.size(),
                                     " blobs specified."));
        }
        return;
    }
    if (inputs_.size() < 3 || inputs_.size() > 5) {
        fail(util::concatMessage("Expected ", 3, "-", 5, " input blobs, but ", inputs_.size(),
                                 " blobs specified."));
    }
    for (size_t i = 1; i < inputs_.size(); ++i) {
        if (!inputs_[i]) continue;
        const int32_t type = inputs_[i]->getDatatype();
        if (type != util::kDatatypeInt32 && type != util::kDatatypeInt64) {
            fail(util::concatMessage("Unexpected input[", i,
                                     "] datatype. Expected is int32|int64, but actual is ",
                                     util::datatypeName(type), " ."));
        }
    }
}

std::vector<uint64_t> OnnxSliceLayer::outputDims() const {
    std::vector<uint64_t> dims(rank_);
    for (uint32_t i = 0; i < rank_; ++i) {
        const int64_t start = starts_[i];
        const int64_t end = ends_[i];
        const int64_t step = steps_[i];
        if (step > 0) {
            dims[i] = start >= end ? 0 : 1 + static_cast<uint64_t>(end - start - 1) /
                                                 static_cast<uint64_t>(step);
        } else {
            const uint64_t m = 0 - static_cast<uint64_t>(step);
            dims[i] = end >= start ? 0 : 1 + static_cast<uint64_t>(start - end - 1) / m;
        }
    }
    return dims;
}

OutputShapeInfoList OnnxSliceLayer::inferOutputShapes() {
    const Shape& data = lockFirstBlob(inputs_)->getShape();
    if (!crop_ && dm::isEmptyRankZero(data)) return {OutputShapeInfo(Shape::makeEmpty())};
    if (!crop_ && data.rank() != rank_) fail("Unexpected input dim.");
    std::vector<int32_t> dims;
    for (uint64_t d : outputDims()) dims.push_back(static_cast<int32_t>(d));
    return {OutputShapeInfo(Shape(dims))};
}

DatatypeList OnnxSliceLayer::inferOutputDatatypes() {
    std::shared_ptr<Blob> data = getBlobAt(inputs_, 0);
    return makeDatatypeList({data ? data->getDatatype() : util::kDatatypeFloat32});
}

// ---- computation

bool OnnxSliceLayer::skipCompute() {
    const Shape& data = lockFirstBlob(inputs_)->getShape();
    const Shape output = inferOutputShapes().front().shape;
    if (!data.isEmpty() && !output.isEmpty()) return false;
    // Resolved parameters never select a position of an empty axis, so an empty
    // input always gives an empty output.
    lockBlob(outputs_, 0)->clearShape(output);
    return true;
}

bool OnnxSliceLayer::shareContiguous() {
    std::shared_ptr<Blob> input = lockFirstBlob(inputs_);
    const Shape& shape = input->getShape();
    if (shape.rank() == 0) {
        lockBlob(outputs_, 0)->shareReadonly(*input);
        return true;
    }
    // The last axis the slice cuts (a start or an end inside the extent); every
    // axis after it is whole.
    int64_t cut = -1;
    for (uint32_t i = 0; i < rank_; ++i) {
        if (steps_[i] != 1) return false;
        if (starts_[i] != 0 || ends_[i] != static_cast<int64_t>(shape.dims()[i])) {
            cut = static_cast<int64_t>(i);
        }
    }
    std::shared_ptr<Blob> output = lockBlob(outputs_, 0);
    if (cut < 0) {
        output->shareReadonly(*input);
        return true;
    }
    // Axes before the cut one must keep a single index each: the selection is then
    // one run of the input. This takes in the channel halves of a batch-1 tensor
    // (ShuffleNet-v2's split: 24 copies of 9-29 us per prediction, 5% of the model
    // on one thread), which an output of several images would make a copy again.
    // Starts lie within [0, extent], so the offset stays within the input.
    const auto cutAxis = static_cast<uint32_t>(cut);
    uint64_t offset = static_cast<uint64_t>(starts_[cutAxis]) * shape.stride(cutAxis);
    if (cutAxis > 0 && ends_[cutAxis] <= starts_[cutAxis]) return false;
    for (uint32_t i = 0; i < cutAxis; ++i) {
        if (ends_[i] - starts_[i] != 1) return false;
        offset += static_cast<uint64_t>(starts_[i]) * shape.stride(i);
    }
    output->shareReadonlyAt(*input, offset);
    return true;
}

void OnnxSliceLayer::computeCpu() {
    if (shareContiguous()) return;
    std::shared_ptr<Blob> inputBlob = lockFirstBlob(inputs_);
    const Shape& inShape = inputBlob->getShape();
    const std::vector<uint64_t> dims = outputDims();
    const int32_t type = util::selectComputeDataType(inputBlob->getDatatype());
    const uint32_t es = util::datatypeByteSize(type);
    if (es != 4 && es != 2) {
        throw NodraUnimplemented("Unsupported data type for " + getDisplayType());
    }
    auto in = inputBlob->getTensorForRead(type);
    auto out = lockBlob(outputs_, 0)->getTensorForWrite(type);
    const auto* src = static_cast<const uint8_t*>(in->getData());
    auto* dst = static_cast<uint8_t*>(out->getMutableData());

    std::vector<int64_t> inStep(rank_), inOffset(rank_);
    for (size_t k = 0; k < rank_; ++k) {
        const auto stride = static_cast<int64_t>(inShape.strides()[k]);
        inStep[k] = stride * steps_[k];
        inOffset[k] = stride * starts_[k];
    }
    const SliceWalk walk = planSliceWalk(dims, inOffset, inStep);
    uint64_t total = 1;
    for (uint64_t d : walk.dims) total *= d;
    if (total == 0) return;  // nothing to copy (and no row length to divide by)
    auto body = [&](uint64_t first, uint64_t last) {
        if (es == 4) {
            copySliceRange<uint32_t>(walk, src, dst, first, last);
        } else {
            copySliceRange<uint16_t>(walk, src, dst, first, last);
        }
    };
    std::shared_ptr<util::ThreadPool> pool = lockThreadPool(instance_);
    if (pool && total <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
        // Ranges of output elements, whatever the axis they cross: a slice of few
        // long rows splits as well as one of many short rows. Tasks of at least
        // util::kMinTaskElements, cut at multiples of 1024 elements.
        util::parallelForWork(*pool, 0, static_cast<int64_t>(total), 1024, 1,
                              util::kMinTaskElements, [&body](int64_t first, int64_t last) {
                                  body(static_cast<uint64_t>(first), static_cast<uint64_t>(last));
                              });
    } else {
        body(0, total);
    }
}

bool OnnxSliceLayer::dnnParameters(std::vector<int32_t>& starts,
                                   std::vector<int32_t>& steps) const {
    starts.clear();
    steps.clear();
    const size_t first = rank_ > 4 ? rank_ - 4 : 0;
    for (size_t i = first; i < rank_; ++i) {
        if (starts_[i] > std::numeric_limits<int32_t>::max() ||
            steps_[i] > std::numeric_limits<int32_t>::max() ||
            steps_[i] < std::numeric_limits<int32_t>::min()) {
            return false;
        }
        starts.push_back(static_cast<int32_t>(starts_[i]));
        steps.push_back(static_cast<int32_t>(steps_[i]));
    }
    return true;
}

bool OnnxSliceLayer::isDnnSupported() {
    std::shared_ptr<dnn::DnnAcceleratorModule> module = getDnnModule();
    if (!module) return false;
    std::shared_ptr<Blob> input = lockFirstBlob(inputs_);
    std::shared_ptr<NodraInstance> instance = instance_.lock();
    const int32_t type = input->getDatatype();
    if (instance && instance->isAcceleratorFp16() &&
        (type == util::kDatatypeInt32 || type == util::kDatatypeInt64)) {
        return false;
    }
    if (input->hasStaticData() && !input->hasDnnData()) return false;
    if (input->getShape().isEmpty()) return false;
    std::vector<int32_t> starts, steps;
    if (!dnnParameters(starts, steps)) return false;
    const dnn::DnnShapeDescriptor outRec = Blob::dimsOf(inferOutputShapes().front().shape);
    const dnn::DnnShapeDescriptor inRec = input->getSettledDims();
    return module->isSliceSupported(&outRec, &inRec, starts.data(), steps.data());
}

void OnnxSliceLayer::computeDnn() {
    if (shareContiguous()) return;
    std::shared_ptr<dnn::DnnAcceleratorModule> module = getDnnModule();
    if (!module) {
        throw NodraUnsupportedDnnLayer(getDisplayType(), "accelerator module is not available.");
    }
    std::shared_ptr<Blob> input = lockFirstBlob(inputs_);
    const Shape& shape = input->getShape();
    if (rank_ > 4) {
        for (uint32_t i = 0; i + 3 < rank_; ++i) {
            if (steps_[i] != 1 || starts_[i] != 0 ||
                ends_[i] < static_cast<int64_t>(shape.dims()[i])) {
                throw NodraUnsupportedDnnLayer(
                    "Slice", "Force execution on cpu due to unsupported tensor shape.");
            }
        }
    }
    if (!dnnParameters(dnnStarts_, dnnSteps_)) {
        throw NodraUnsupportedDnnLayer("Slice", "slice parameters are out of range.");
    }
    dnn::DnnMemoryRef outMem = lockBlob(outputs_, 0)->getDnnMemoryForWrite();
    dnn::DnnMemoryRef inMem = input->getDnnMemoryForRead();
    if (!module->updateSliceHandle(getDnnHandle(), outMem, inMem)) {
        dnn::DnnHandleRef handle =
            module->createSliceHandle(outMem, inMem, dnnStarts_.data(), dnnSteps_.data());
        if (handle.expired()) {
            throw NodraUnsupportedDnnLayer(getDisplayType(), "Cannot create slice handle.");
        }
        setDnnHandle(handle);
    }
    module->runSlice(getDnnHandle());
}

}  // namespace nodra::core
