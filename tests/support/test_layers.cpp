/*
 * Computes small, predictable results for graph tests and counts calls made on the way. Host
 * computation goes through readFloats and writeFloats, while the accelerator path moves data
 * through the module. checkBlobs rejects wrong slot counts, inferOutputShapes derives the output
 * shape from the inputs, and the compute methods depend on both, since they index slot 0 unchecked
 * and rely on the output already having its shape.
 */
#include "support/test_layers.h"

#include <algorithm>
#include <cstring>

#include "core/graph/blob.h"
#include "support/fake_accelerator_module.h"
#include "util/exceptions.h"

namespace nodra::test {

using core::Blob;
using core::OutputShapeInfoList;
using core::Shape;
using util::exceptions::NodraInvalidLayer;

std::vector<float> readFloats(Blob& blob) {
    const Shape& shape = blob.getShape();
    std::vector<float> values(shape.elementCount());
    if (values.empty()) return values;
    auto tensor = blob.getTensorForRead(1);
    std::memcpy(values.data(), tensor->getData(), values.size() * sizeof(float));
    return values;
}

void writeFloats(Blob& blob, const std::vector<float>& values) {
    auto tensor = blob.getTensorForWrite(1);
    // Surplus values are dropped, and elements beyond the last value are left unwritten.
    const size_t count = std::min<size_t>(values.size(), blob.getShape().elementCount());
    if (count != 0) std::memcpy(tensor->getMutableData(), values.data(), count * sizeof(float));
}

namespace {

// Only slot 0 on each side has to be filled; later input slots may be null, and sumInto skips
// them.
void checkCounts(core::LayerBase& layer, size_t inputs, size_t outputs) {
    if (layer.getInputs().size() != inputs || layer.getOutputs().size() != outputs ||
        !layer.getOutputs()[0] || !layer.getInputs()[0]) {
        throw NodraInvalidLayer(layer.getName(), layer.getDisplayType(), "unexpected blobs");
    }
}

// out = sum of the present inputs + constant.
void sumInto(core::LayerBase& layer, float constant) {
    Blob& output = *layer.getOutputs()[0];
    std::vector<float> sum(output.getShape().elementCount(), constant);
    for (const std::shared_ptr<Blob>& input : layer.getInputs()) {
        if (!input) continue;
        std::vector<float> values = readFloats(*input);
        // Adds by flat position without broadcasting: with constant 1 and four output elements,
        // inputs {1, 2, 3, 4} and {10, 20} give {12, 23, 4, 5}.
        for (size_t i = 0; i < sum.size() && i < values.size(); ++i) sum[i] += values[i];
    }
    writeFloats(output, sum);
}

}  // namespace

AddConstantLayer::AddConstantLayer(std::string type, float c, size_t inputCount)
    : constant(c), type_(std::move(type)), inputCount_(inputCount) {
    setBlobCounts(inputCount, 1);
}

void AddConstantLayer::compute() {
    // Runs before the count, so a callback that throws leaves computeCount unchanged and the
    // output unwritten.
    if (onCompute) onCompute();
    ++computeCount;
    computeSum();
}

void AddConstantLayer::computeSum() { sumInto(*this, constant); }

void AddConstantLayer::checkBlobs() { checkCounts(*this, inputCount_, 1); }

OutputShapeInfoList AddConstantLayer::inferOutputShapes() {
    ++inferCount;
    return {inputs_[0]->getShape()};
}

void InplaceReluLayer::compute() {
    ++computeCount;
    // The values are copied out before the output is written, so the result holds even when both
    // blobs share memory.
    std::vector<float> values = readFloats(*inputs_[0]);
    for (float& v : values) v = std::max(v, 0.0f);
    writeFloats(*outputs_[0], values);
}

void InplaceReluLayer::checkBlobs() { checkCounts(*this, 1, 1); }

OutputShapeInfoList InplaceReluLayer::inferOutputShapes() { return {inputs_[0]->getShape()}; }

core::InplaceBlobMap InplaceReluLayer::getInplaceBlobMap() {
    return {{inputs_[0], outputs_[0]}};
}

void ShapeOnlyLayer::compute() {
    ++computeCount;
    const std::vector<uint32_t>& dims = inputs_[0]->getShape().dims();
    writeFloats(*outputs_[0], std::vector<float>(dims.begin(), dims.end()));
}

void ShapeOnlyLayer::checkBlobs() { checkCounts(*this, 1, 1); }

OutputShapeInfoList ShapeOnlyLayer::inferOutputShapes() {
    // Input sizes 2, 3, 4 give one axis of three elements, which compute fills with 2, 3 and 4
    // without reading the input's data.
    return {Shape(inputs_[0]->getShape().rank())};
}

bool ShapeOnlyLayer::checkInputsReady() { return !inputs_[0]->isUnsettled(); }

// More than a query: on success the output is computed, finished and marked constant, and
// computeCount goes up. reshape comes before compute because writeFloats is bounded by the
// output's shape.
bool ShapeOnlyLayer::isConstantFoldable() {
    if (!checkInputsReady() || !reshape()) return false;
    compute();
    for (const std::shared_ptr<Blob>& output : outputs_) output->finishUpdate();
    for (const std::shared_ptr<Blob>& output : outputs_) output->setConstant(true);
    clearCache();
    return true;
}

// With failRuns at 2, two calls return false without touching computeCount, and the third runs
// normally.
bool FailingLayer::run() {
    if (failRuns > 0) {
        --failRuns;
        return false;
    }
    return AddConstantLayer::run();
}

DnnAddLayer::DnnAddLayer(float c, size_t inputCount) : constant(c), inputCount_(inputCount) {
    setBlobCounts(inputCount, 1);
}

// Unlike checkCounts, this accepts null in any input slot, slot 0 included.
void DnnAddLayer::checkBlobs() {
    if (inputs_.size() != inputCount_ || outputs_.size() != 1 || !outputs_[0]) {
        throw NodraInvalidLayer(name_, getDisplayType(), "unexpected blobs");
    }
}

OutputShapeInfoList DnnAddLayer::inferOutputShapes() {
    for (const std::shared_ptr<Blob>& input : inputs_) {
        if (input) return {input->getShape()};
    }
    return {OutputShapeInfoList::value_type()};
}

bool DnnAddLayer::getInputAllocFlag(size_t inputIndex) {
    allocFlagQueries.push_back(inputIndex);
    return inputAllocFlag;
}

void DnnAddLayer::computeCpu() {
    ++cpuCount;
    sumInto(*this, constant);
}

void DnnAddLayer::computeDnn() {
    if (raiseInDnn) raiseInDnn();
    std::shared_ptr<dnn::DnnAcceleratorModule> module = getDnnModule();
    if (getDnnHandle().expired()) {
        if (auto fake = std::dynamic_pointer_cast<FakeAcceleratorModule>(module)) {
            setDnnHandle(fake->createHandle());
        }
    }
    ++dnnCount;
    Blob& output = *outputs_[0];
    const size_t count = output.getShape().elementCount();
    std::vector<float> sum(count, constant);
    std::vector<float> values(count);
    for (const std::shared_ptr<Blob>& input : inputs_) {
        // Unlike in sumInto, an input whose element count differs from the output's is skipped
        // whole; equal counts let each download overwrite `values` completely.
        if (!input || input->getShape().elementCount() != count || count == 0) continue;
        module->downloadMemory(values.data(), input->getDnnMemoryForRead(), count);
        for (size_t i = 0; i < count; ++i) sum[i] += values[i];
    }
    dnn::DnnMemoryRef memory = output.getDnnMemoryForWrite();
    if (count != 0) module->uploadMemory(memory, sum.data(), count);
}

}  // namespace nodra::test
