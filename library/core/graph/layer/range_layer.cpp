#include "core/graph/layer/range_layer.h"

#include <cmath>
#include <limits>
#include <vector>

#include "core/graph/blob.h"
#include "core/graph/layer/element_types.h"
#include "core/graph/layer_builder_conventions.h"
#include "util/concat_message.h"
#include "util/datatype.h"
#include "util/exceptions.h"
#include "util/ptree.h"
#include "util/thread_pool.h"

namespace nodra::core {

using util::concatMessage;
using util::exceptions::NodraInvalidLayer;
using util::ptree::IPTree;

namespace {

constexpr const char* kOperandNames[3] = {"start", "limit", "delta"};
constexpr const char* kTooLong = "Range has more than 4294967295 elements.";
// A zero step never reaches the limit: the count has no value.
constexpr const char* kZeroDelta = "Input[2](delta) must not be 0.";

}  // namespace

RangeLayer::OnnxBuilder::OnnxBuilder(IPTree& node, int32_t opset) {
    checkOpsetWindow(opset, 11);
    parseCommonNode(*this, kFormatOnnx, node);
    node.forEachAttribute([](IPTree&, const std::string& name) { failUnknownAttribute(name); });
}

std::shared_ptr<LayerBase> RangeLayer::OnnxBuilder::build(
    const std::shared_ptr<NodraInstance>& instance) {
    auto layer = std::make_shared<RangeLayer>();
    initLayer(*layer, instance);
    return layer;
}

void RangeLayer::checkBlobs() {
    auto fail = [this](const std::string& message) {
        throw NodraInvalidLayer(name_, getDisplayType(), message);
    };
    for (const std::shared_ptr<Blob>& input : inputs_) {
        if (input && input->isSequence()) fail("input blob type should not be Sequence");
    }
    // An omitted input does not count.
    const size_t given = inputs_.size() != 3 ? inputs_.size() : getPresentInputs().size();
    if (given != 3) {
        fail(concatMessage("Expected ", 3, " input blobs, but ", given, " blobs specified."));
    }
    for (size_t i = 0; i < 3; ++i) {
        if (lockBlob(inputs_, i)->getShape().elementCount() != 1) {
            fail(concatMessage("Input[", i, "](", kOperandNames[i], ") must be size=1."));
        }
    }
    if (outputs_.size() != 1) {
        fail(concatMessage("Expected 1 output blob, but ", outputs_.size(), " blobs specified."));
    }
}

bool RangeLayer::canInferOutputShape() {
    // Counts and element counts are checked before any value is read.
    checkBlobs();
    for (size_t i = 0; i < 3; ++i) {
        if (!lockBlob(inputs_, i)->hasStaticData()) return false;
    }
    auto fail = [this](const std::string& message) {
        throw NodraInvalidLayer(name_, getDisplayType(), message);
    };
    const int32_t type = lockBlob(inputs_, 0)->getDatatype();
    integral_ = isIntegerType(type);
    uint64_t count = 0;
    if (integral_) {
        int64_t v[3];
        for (size_t i = 0; i < 3; ++i) v[i] = readAsInt64s(*lockBlob(inputs_, i))[0];
        if (v[2] == 0) fail(kZeroDelta);
        startInt_ = v[0];
        deltaInt_ = v[2];
        // In 128 bits: limit - start of two int64 values does not overflow there.
        const __int128 span = static_cast<__int128>(v[1]) - v[0];
        const __int128 delta = v[2];
        __int128 n = 0;
        if (delta > 0 && span > 0) n = (span + delta - 1) / delta;
        if (delta < 0 && span < 0) n = (-span + -delta - 1) / -delta;
        if (n > std::numeric_limits<uint32_t>::max()) fail(kTooLong);
        count = static_cast<uint64_t>(n);
    } else {
        float v[3];
        for (size_t i = 0; i < 3; ++i) {
            v[i] = readFirstAsFloat(*lockBlob(inputs_, i));
            if (!std::isfinite(v[i])) {
                fail(concatMessage("Input[", i, "](", kOperandNames[i], ") must be finite."));
            }
        }
        if (v[2] == 0.0f) fail(kZeroDelta);
        start_ = v[0];
        delta_ = v[2];
        // float32 arithmetic, as the operator defines the count.
        const float n = std::ceil((v[1] - v[0]) / delta_);
        if (n >= 4294967296.0f) fail(kTooLong);
        if (n > 0.0f) count = static_cast<uint64_t>(n);
    }
    count_ = static_cast<uint32_t>(count);
    return true;
}

OutputShapeInfoList RangeLayer::inferOutputShapes() {
    return {OutputShapeInfo(Shape(std::vector<int64_t>{count_}))};
}

DatatypeList RangeLayer::inferOutputDatatypes() {
    const std::shared_ptr<Blob> start = getBlobAt(inputs_, 0);
    return {start ? start->getDatatype() : util::kDatatypeFloat32};
}

void RangeLayer::compute() {
    std::shared_ptr<Blob> output = lockBlob(outputs_, 0);
    if (count_ == 0) {
        output->clearShape(Shape(std::vector<int64_t>{0}));
        return;
    }
    std::shared_ptr<Tensor> tensor = output->getTensorForWrite(util::kDatatypeFloat32);
    float* out = tensor->getMutableDataAs<float>();
    // Element i is start + i * delta, computed for each element on its own so that the
    // values do not depend on how the range is split over the threads.
    const auto body = [&](int64_t first, int64_t last) {
        if (integral_) {
            for (int64_t i = first; i < last; ++i) {
                // In 128 bits: i * delta may pass the int64 range on the way to a
                // value that lies inside it.
                out[i] = static_cast<float>(static_cast<__int128>(startInt_) +
                                            static_cast<__int128>(i) * deltaInt_);
            }
        } else {
            for (int64_t i = first; i < last; ++i) {
                out[i] = static_cast<float>(static_cast<double>(start_) +
                                            static_cast<double>(i) * static_cast<double>(delta_));
            }
        }
    };
    std::shared_ptr<util::ThreadPool> pool = lockThreadPool(kernelContext());
    if (!pool || count_ <= kGrain) {
        body(0, count_);
        return;
    }
    util::parallelFor(*pool, int64_t{0}, static_cast<int64_t>(count_), kGrain, body);
}

}  // namespace nodra::core
