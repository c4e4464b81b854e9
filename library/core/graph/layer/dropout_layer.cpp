#include "core/graph/layer/dropout_layer.h"

#include <cmath>
#include <algorithm>
#include <cstring>
#include <vector>

#include "core/graph/blob.h"
#include "core/graph/layer/element_types.h"
#include "core/graph/layer/random_deviates.h"
#include "core/graph/layer_builder_conventions.h"
#include "util/concat_message.h"
#include "util/datatype.h"
#include "util/exceptions.h"
#include "util/ptree.h"

namespace nodra::core {

using util::concatMessage;
using util::exceptions::NodraInvalidLayer;
using util::ptree::IPTree;

namespace {

// The input holds data now: constant, folded, or fed before this run.
bool holdsData(const Blob& blob) { return blob.hasStaticData() || blob.isAllocated(); }

}  // namespace

DropoutLayer::DropoutLayer(int32_t opset, bool seedGiven, int32_t seed, float ratio)
    : opset_(opset), seedGiven_(seedGiven), seed_(seed), ratio_(ratio) {}

std::string DropoutLayer::getDisplayType() { return "Dropout"; }

void DropoutLayer::checkBlobs() {
    for (const std::shared_ptr<Blob>& input : inputs_) {
        if (input && input->isSequence()) {
            throw NodraInvalidLayer(name_, getDisplayType(),
                                    "input blob type should not be Sequence");
        }
    }
    if (inputs_.empty() || inputs_.size() > 3 || !inputs_[0]) {
        throw NodraInvalidLayer(name_, getDisplayType(),
                                concatMessage("Expected ", 1, "-", 3, " input blobs, but ",
                                              inputs_.size(), " blobs specified."));
    }
    if (outputs_.empty() || outputs_.size() > 2 || !outputs_[0]) {
        throw NodraInvalidLayer(name_, getDisplayType(),
                                concatMessage("Expected ", 1, "-", 2, " output blobs, but ",
                                              outputs_.size(), " blobs specified."));
    }
}

OutputShapeInfoList DropoutLayer::inferOutputShapes() {
    const Shape& shape = lockBlob(inputs_, 0)->getShape();
    return OutputShapeInfoList(outputs_.size(), OutputShapeInfo(shape));
}

DatatypeList DropoutLayer::inferOutputDatatypes() {
    DatatypeList types{lockBlob(inputs_, 0)->getDatatype()};
    if (outputs_.size() > 1) types.push_back(util::kDatatypeBool);
    return types;
}

InplaceBlobMap DropoutLayer::getInplaceBlobMap() {
    if (inputs_.empty() || outputs_.empty() || !inputs_[0] || !outputs_[0]) return {};
    return {{inputs_[0], outputs_[0]}};
}

bool DropoutLayer::prepare() {
    if (opset_ <= 11 || inputs_.size() < 2) return true;
    // An omitted ratio keeps the default.
    if (inputs_[1]) {
        if (!holdsData(*inputs_[1])) return false;
        ratio_ = readFirstAsFloat(*inputs_[1]);
    }
    if (inputs_.size() > 2 && inputs_[2]) {
        if (!holdsData(*inputs_[2])) return false;
        training_ = readFirstAsFloat(*inputs_[2]) != 0.0f;
    }
    return true;
}

void DropoutLayer::compute() {
    // A NaN ratio counts as not 0.
    if (training_ && !(ratio_ == 0.0f)) {
        computeTraining();
    } else {
        computeInference();
    }
}

void DropoutLayer::computeInference() {
    std::shared_ptr<Blob> input = lockBlob(inputs_, 0);
    std::shared_ptr<Blob> output = lockBlob(outputs_, 0);
    if (input != output) {
        if (Blob::sharesMainBuffer(*input, *output)) {
            // The output took over the input's buffer: claim the data as written.
            if (output->hasDnnData()) {
                output->getDnnMemoryForWrite();
            } else {
                output->getTensorForWrite(output->getDatatype());
            }
        } else {
            output->shareReadonly(*input);
        }
    }
    // The mask is written as float32 1.0 (kept), like every computed tensor.
    std::shared_ptr<Blob> mask = getBlobAt(outputs_, 1);
    if (mask) {
        const auto count = static_cast<size_t>(mask->getShape().elementCount());
        if (count != 0) {
            float* data = mask->getTensorForWrite(util::kDatatypeFloat32)->getMutableDataAs<float>();
            std::fill(data, data + count, 1.0f);
        }
    }
}

void DropoutLayer::computeTraining() {
    if (!(ratio_ >= 0.0f && ratio_ < 1.0f)) {
        throw NodraInvalidLayer(name_, getDisplayType(),
                                concatMessage("Dropout ratio must be in [0, 1), got ", ratio_, "."));
    }
    std::shared_ptr<Blob> input = lockBlob(inputs_, 0);
    std::shared_ptr<Blob> output = lockBlob(outputs_, 0);
    std::shared_ptr<Blob> mask = getBlobAt(outputs_, 1);
    const auto count = static_cast<size_t>(input->getShape().elementCount());
    if (count == 0) return;

    std::vector<float> values = readAsFloats(*input);

    random_draws::Generator generator(seedGiven_ ? static_cast<uint32_t>(seed_)
                                                 : random_draws::deviceSeed());
    const float scale = 1.0f / (1.0f - ratio_);
    std::vector<float> kept(count);
    for (size_t j = 0; j < count; ++j) {
        const float u = random_draws::uniformFloat(generator);
        const bool dropped = ratio_ > u;
        kept[j] = dropped ? 0.0f : 1.0f;
        values[j] = dropped ? 0.0f : values[j] * scale;
    }
    // Outputs are written as float32, like every computed tensor.
    std::memcpy(output->getTensorForWrite(util::kDatatypeFloat32)->getMutableData(), values.data(),
                count * sizeof(float));
    if (mask) {
        std::memcpy(mask->getTensorForWrite(util::kDatatypeFloat32)->getMutableData(), kept.data(),
                    count * sizeof(float));
    }
}

DropoutLayer::OnnxBuilder::OnnxBuilder(IPTree& node, int32_t opset) : opset(opset) {
    checkOpsetWindow(opset, 1);
    parseCommonNode(*this, kFormatOnnx, node);
    node.forEachAttribute([this](IPTree& attribute, const std::string& name) {
        if (this->opset <= 11 && name == "ratio") {
            ratio = attribute.getFloat("f", 0.0f);
        } else if (this->opset >= 12 && name == "seed") {
            seedGiven = true;
            seed = static_cast<int32_t>(static_cast<uint32_t>(attribute.getInt64("i", 0)));
        } else {
            failUnknownAttribute(name);
        }
    });
}

std::shared_ptr<LayerBase> DropoutLayer::OnnxBuilder::build(
    const std::shared_ptr<NodraInstance>& instance) {
    auto layer = std::make_shared<DropoutLayer>(opset, seedGiven, seed, ratio);
    initLayer(*layer, instance);
    return layer;
}

DropoutLayer::CaffeBuilder::CaffeBuilder(IPTree& layer) {
    parseCommonNodeWithKey(*this, kFormatCaffe, layer, "dropout_param");
}

std::shared_ptr<LayerBase> DropoutLayer::CaffeBuilder::build(
    const std::shared_ptr<NodraInstance>& instance) {
    auto layer = std::make_shared<DropoutLayer>(0, false, 0, 0.0f);
    initLayer(*layer, instance);
    return layer;
}

}  // namespace nodra::core
