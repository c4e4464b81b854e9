/*
 * Clamps each element between two bounds that reach the kernel as blobs, whether they come from
 * attributes or from inputs. prepareMinMaxBlobs picks a source blob for each bound, floatBound
 * swaps in a float32 copy where the source has another kind of element type, and
 * refreshFloatBounds fills those copies. On the CPU this sequence runs before the base class
 * computes. The accelerator path takes the memories of the sources directly, so isDnnSupported
 * turns away bounds that would need a copy.
 */
#include "core/graph/layer/clip_layer.h"

#include <cstring>
#include <limits>

#include "runtime/nodra_instance.h"
#include "core/graph/blob.h"
#include "core/graph/layer/element_types.h"
#include "core/graph/layer_builder_conventions.h"
#include "core/simd/activation_piecewise.h"
#include "util/concat_message.h"
#include "util/datatype.h"
#include "util/exceptions.h"
#include "util/ptree.h"

namespace nodra::core::activation {

using util::concatMessage;
using util::exceptions::NodraInvalidLayer;
using util::ptree::IPTree;

namespace {

const std::string kClipType = "Clip";

// A constant float32 blob of shape [1] holding value.
std::shared_ptr<Blob> makeScalarBlob(const std::string& name,
                                     const std::weak_ptr<NodraInstance>& instance, float value,
                                     bool constant) {
    auto blob = std::make_shared<Blob>(name, instance);
    blob->setShape(Shape(1));
    blob->setDatatype(util::kDatatypeFloat32);
    *blob->getTensorForWrite(util::kDatatypeFloat32)->getMutableDataAs<float>() = value;
    blob->finishUpdate();
    // Marked only after the value has been written. The float copies of bound inputs pass false,
    // because their value is rewritten later.
    if (constant) blob->setConstant(true);
    return blob;
}

}  // namespace

ClipLayer::ClipLayer(float minValue, float maxValue) : minValue(minValue), maxValue(maxValue) {}

ClipLayer::ClipLayer(const std::string& name, const std::weak_ptr<NodraInstance>& instance,
                     float minValue, float maxValue)
    : minValue(minValue), maxValue(maxValue) {
    setup(name, kFormatOnnx, instance.lock());
    setBlobCounts(1, 1);
}

std::string ClipLayer::getTypeName() { return kClipType; }

// Only input 0 is required to be non-null; a null slot 1 or 2 stands for an omitted bound. Equal
// attribute bounds are accepted: with 3 and 3 every ordinary number becomes 3.
void ClipLayer::checkBlobs() {
    for (const std::shared_ptr<Blob>& input : inputs_) {
        if (input && input->isSequence()) {
            throw NodraInvalidLayer(name_, getDisplayType(),
                                    "input blob type should not be Sequence");
        }
    }
    if (outputs_.size() != 1 || !outputs_[0]) {
        throw NodraInvalidLayer(
            name_, getDisplayType(),
            concatMessage("Expected 1 output blob, but ", outputs_.size(), " blobs specified."));
    }
    if (inputs_.empty() || inputs_.size() > 3 || !inputs_[0]) {
        throw NodraInvalidLayer(name_, getDisplayType(),
                                concatMessage("Expected ", 1, "-", 3, " input blobs, but ",
                                              inputs_.size(), " blobs specified."));
    }
    // The attribute bounds are compared from the start (bounds given as inputs are
    // not: they may change between runs).
    if (maxValue < minValue) {
        throw NodraInvalidLayer(name_, getDisplayType(),
                                "The min parameter must be less or equal than the max parameter.");
    }
}

void ClipLayer::prepareMinMaxBlobs() {
    if (!minConstBlob) minConstBlob = makeScalarBlob(name_ + "_min_const", instance_, minValue, true);
    if (!maxConstBlob) maxConstBlob = makeScalarBlob(name_ + "_max_const", instance_, maxValue, true);
    // Weak pointers that were never set count as expired, so the first call goes on to choose the
    // sources. Later calls keep the choice while both blobs live; if either one is gone, both are
    // chosen again.
    if (!maxSource.expired() && !minSource.expired()) return;
    // The constants come first and present inputs then replace them one by one. With inputs X,
    // null, hi and a min attribute of 0, the lower bound stays the constant 0 and the upper one is
    // read from hi.
    minSource = minConstBlob;
    maxSource = maxConstBlob;
    if (inputs_.size() > 1 && inputs_[1]) minSource = inputs_[1];
    if (inputs_.size() > 2 && inputs_[2]) maxSource = inputs_[2];
}

// Returns the blob the kernel should read for one bound: the source itself when its type is
// view-convertible, otherwise the layer's copy, made on first use and reused afterwards. The
// result is null when the source no longer exists.
std::shared_ptr<Blob> ClipLayer::floatBound(const std::weak_ptr<Blob>& source,
                                            std::shared_ptr<Blob>& copy, const char* suffix) {
    std::shared_ptr<Blob> blob = source.lock();
    if (!blob || isViewConvertible(blob->getDatatype())) return blob;
    // The 0 is a placeholder; the copy holds the real bound only once refreshFloatBounds has run.
    if (!copy) copy = makeScalarBlob(name_ + suffix, instance_, 0.0f, false);
    return copy;
}

void ClipLayer::refreshFloatBounds() {
    const auto refresh = [](const std::weak_ptr<Blob>& source, const std::shared_ptr<Blob>& copy) {
        std::shared_ptr<Blob> blob = source.lock();
        // A bound without a copy is read straight from its source, so there is nothing to bring up
        // to date.
        if (!blob || !copy || isViewConvertible(blob->getDatatype())) return;
        const float value = readFirstAsFloat(*blob);
        *copy->getTensorForWrite(util::kDatatypeFloat32)->getMutableDataAs<float>() = value;
        copy->finishUpdate();
    };
    refresh(minSource, minFloat_);
    refresh(maxSource, maxFloat_);
}

void ClipLayer::computeCpu() {
    prepareMinMaxBlobs();
    // Called for the side effect of creating the copies, as the refresh skips a copy that does not
    // exist yet. The refresh in turn must precede the base class call, or the kernel would clamp
    // with the bounds of an earlier run.
    floatBound(minSource, minFloat_, "_min_float");
    floatBound(maxSource, maxFloat_, "_max_float");
    refreshFloatBounds();
    ActivationLayer::computeCpu();
}

// Binds the kernel to the same blobs that computeCpu refreshes, so new bound values need no new
// kernel.
std::shared_ptr<simd::Activation> ClipLayer::makeSimdActivation(int32_t datatype, const Shape&) {
    prepareMinMaxBlobs();
    return simd::ActivationClip::create(kernelContext(), datatype,
                                        floatTensorSource(floatBound(minSource, minFloat_, "_min_float")),
                                        floatTensorSource(floatBound(maxSource, maxFloat_, "_max_float")));
}

bool ClipLayer::isDnnSupported() {
    std::shared_ptr<NodraInstance> instance = instance_.lock();
    std::shared_ptr<Blob> input = getBlobAt(inputs_, 0);
    // Half precision represents consecutive integers exactly only up to 2048; 2049 already has no
    // exact value. Integer inputs therefore stay off a half-precision accelerator.
    if (instance && input && instance->isAcceleratorFp16() &&
        (input->getDatatype() == util::kDatatypeInt32 ||
         input->getDatatype() == util::kDatatypeInt64)) {
        return false;
    }
    // The float copies are refreshed only in computeCpu, so a bound that depends on one keeps the
    // layer on the CPU.
    for (size_t i = 1; i < inputs_.size(); ++i) {
        if (inputs_[i] && !isViewConvertible(inputs_[i]->getDatatype())) return false;
    }
    return ActivationLayer::isDnnSupported();
}

// Each bound is looked up independently: one that has no data yet yields an empty memory
// reference, while the other is still passed on. Without a module the result is empty.
dnn::DnnActivationArgsRef ClipLayer::makeDnnArgs() {
    prepareMinMaxBlobs();
    std::shared_ptr<dnn::DnnAcceleratorModule> module = getDnnModule();
    if (!module) return {};
    const auto memoryOf = [](const std::weak_ptr<Blob>& source) {
        std::shared_ptr<Blob> blob = source.lock();
        // A bound that holds data now: constant, folded, or fed before this run.
        if (!blob || !(blob->hasStaticData() || blob->isAllocated())) return dnn::DnnMemoryRef();
        return blob->getDnnMemoryForRead();
    };
    return module->createClipArgs(memoryOf(minSource), memoryOf(maxSource));
}

ClipLayer::OnnxBuilder::OnnxBuilder(IPTree& node, int32_t opset)
    : minValue(std::numeric_limits<float>::lowest()), maxValue(std::numeric_limits<float>::max()) {
    checkOpsetWindow(opset, 6);
    parseCommonNode(*this, kFormatOnnx, node);
    node.forEachAttribute([this](IPTree& attribute, const std::string& name) {
        if (name == "max") {
            maxValue = attribute.getFloat("f", 0.0f);
        } else if (name == "min") {
            minValue = attribute.getFloat("f", 0.0f);
        } else {
            failUnknownAttribute(name);
        }
    });
}

// Reversed attribute bounds are not rejected here but later, by the layer's checkBlobs.
std::shared_ptr<LayerBase> ClipLayer::OnnxBuilder::build(
    const std::shared_ptr<NodraInstance>& instance) {
    auto layer = std::make_shared<ClipLayer>(minValue, maxValue);
    initLayer(*layer, instance);
    return layer;
}

std::string ClipLayer::OnnxBuilder::getTypeName() { return kClipType; }

}  // namespace nodra::core::activation
