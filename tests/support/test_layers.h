// Small layers for graph and layer tests. Each counts what the graph asks of it, so a
// test can tell which layers ran, were folded or had their caches cleared.
//
//   AddConstantLayer   output = sum of the present inputs + a constant (float32)
//   IdentityLayer      AddConstantLayer with one input and 0
//   InplaceReluLayer   max(x, 0), declaring that its output may take over the input
//   ShapeOnlyLayer     output = the input's sizes as float32, folds on the shape alone
//   NonFoldableLayer   AddConstantLayer that refuses constant folding
//   FailingLayer       AddConstantLayer whose next runs can be made to return false
//   ThrowingLayer      AddConstantLayer whose compute can be made to throw
//   DnnAddLayer        AddConstantLayer on the accelerator path of DNNLayerBase, with
//                      every accelerator answer configurable
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/graph/layer_base.h"

namespace nodra::test {

// The float32 values of a blob (read through the host view).
std::vector<float> readFloats(core::Blob& blob);
// Writes float32 values into a blob of matching element count.
void writeFloats(core::Blob& blob, const std::vector<float>& values);

class AddConstantLayer : public core::LayerBase {
public:
    AddConstantLayer(std::string type, float constant, size_t inputCount = 1);

    void compute() override;
    void checkBlobs() override;
    core::OutputShapeInfoList inferOutputShapes() override;
    core::DatatypeList inferOutputDatatypes() override { return {1}; }
    std::string getDisplayType() override { return type_; }
    void clearCache() override { ++clearCacheCount; }

    float constant;
    int computeCount = 0;
    int clearCacheCount = 0;
    // Output shape inferences (one per successful reshape).
    int inferCount = 0;
    // Called by compute before it computes, while set.
    std::function<void()> onCompute;

protected:
    // out = sum(inputs) + constant, on host memory.
    void computeSum();

private:
    std::string type_;
    size_t inputCount_;
};

class IdentityLayer : public AddConstantLayer {
public:
    IdentityLayer() : AddConstantLayer("Identity", 0.0f) {}
};

class InplaceReluLayer : public core::LayerBase {
public:
    InplaceReluLayer() { setBlobCounts(1, 1); }

    void compute() override;
    void checkBlobs() override;
    core::OutputShapeInfoList inferOutputShapes() override;
    core::DatatypeList inferOutputDatatypes() override { return {1}; }
    std::string getDisplayType() override { return "Relu"; }
    core::InplaceBlobMap getInplaceBlobMap() override;

    int computeCount = 0;
};

class ShapeOnlyLayer : public core::LayerBase {
public:
    ShapeOnlyLayer() { setBlobCounts(1, 1); }

    void compute() override;
    void checkBlobs() override;
    core::OutputShapeInfoList inferOutputShapes() override;
    core::DatatypeList inferOutputDatatypes() override { return {1}; }
    std::string getDisplayType() override { return "ShapeOnly"; }
    bool usesInputShapeOnly() override { return true; }
    // Ready (and foldable) as soon as the input's shape is settled.
    bool checkInputsReady() override;
    bool isConstantFoldable() override;

    int computeCount = 0;
};

class NonFoldableLayer : public AddConstantLayer {
public:
    explicit NonFoldableLayer(float c = 0.0f) : AddConstantLayer("NonFoldable", c) {}
    bool isConstantFoldable() override { return false; }
};

class FailingLayer : public AddConstantLayer {
public:
    explicit FailingLayer(std::string type = "T") : AddConstantLayer(std::move(type), 0.0f) {}
    bool run() override;

    // The next this many runs return false without computing.
    int failRuns = 0;
};

// Throws from compute through `onCompute`.
class ThrowingLayer : public AddConstantLayer {
public:
    explicit ThrowingLayer(std::function<void()> raise) : AddConstantLayer("Throwing", 0.0f) {
        onCompute = std::move(raise);
    }
};

class DnnAddLayer : public core::DNNLayerBase {
public:
    explicit DnnAddLayer(float constant = 1.0f, size_t inputCount = 1);

    void checkBlobs() override;
    core::OutputShapeInfoList inferOutputShapes() override;
    core::DatatypeList inferOutputDatatypes() override { return {1}; }
    bool isDnnSupported() override { return supported; }
    bool getInputAllocFlag(size_t inputIndex) override;
    bool acceptsEmptyInputs() override { return emptyInputsAccepted; }
    std::string getTypeName() override { return "DnnAdd"; }
    void computeCpu() override;
    // Downloads the inputs, adds, uploads the output; creates its handle on first use
    // (through the fake module when the module is one).
    void computeDnn() override;
    void clearCache() override { ++clearCacheCount; }

    float constant;
    bool supported = true;
    // The answer of getInputAllocFlag for every input.
    bool inputAllocFlag = false;
    // Whether the layer computes with empty inputs.
    bool emptyInputsAccepted = false;
    // Called at the start of computeDnn while set; it should throw.
    std::function<void()> raiseInDnn;
    int cpuCount = 0;
    int dnnCount = 0;
    int clearCacheCount = 0;
    // The input indices passed to getInputAllocFlag, in call order.
    std::vector<size_t> allocFlagQueries;

private:
    size_t inputCount_;
};

}  // namespace nodra::test
