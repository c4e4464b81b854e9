// The base classes of every layer. LayerBase holds the layer's blobs, name and log
// text and fixes the order in which the graph runs a layer: inputs ready, output
// shapes inferred and set, prepare, compute, outputs finished. DNNLayerBase adds the
// choice between the accelerator module and the CPU, with the fallback to the CPU
// whenever the module declines or fails; a layer that fell back stays on the CPU
// until the graph reshapes all layers and calls enableDnn again.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "core/base/kernel_context.h"
#include "core/graph/output_shape_info.h"
#include "dnn/dnn_accelerator_module.h"
#include "util/cache_warm.h"

namespace nodra {
class NodraInstance;
}

namespace nodra::core {

class Blob;
class Graph;

using BlobList = std::vector<std::shared_ptr<Blob>>;
// Input blob -> output blob that takes over its storage; keyed by blob identity.
using InplaceBlobMap = std::map<std::shared_ptr<Blob>, std::shared_ptr<Blob>>;

class LayerBase {
public:
    LayerBase();
    LayerBase(const LayerBase&) = delete;
    LayerBase& operator=(const LayerBase&) = delete;

    virtual bool canInferOutputShape() { return true; }
    virtual bool prepare() { return true; }
    virtual void compute() = 0;
    // Validates the number, element types and kinds of the connected blobs; throws
    // when they do not fit.
    virtual void checkBlobs() = 0;
    virtual OutputShapeInfoList inferOutputShapes() = 0;
    virtual DatatypeList inferOutputDatatypes() = 0;
    // Whether the layer computes inputs of no element on its own paths, the
    // accelerator's included. Any other layer gets them on its CPU path only (as
    // tensors without data), and computes nothing when its outputs hold no element.
    virtual bool acceptsEmptyInputs() { return false; }
    virtual bool hasSubgraphs() { return false; }
    // Blob::finishUpdate on every output, in order.
    virtual void finishOutputs();
    virtual void disableDnn() {}
    virtual std::vector<Graph*> getSubgraphs() { return {}; }
    virtual ~LayerBase();
    // Output shapes from input shapes, then prepare. False when the inputs are not
    // settled (the outputs become unsettled) or preparation fails.
    virtual bool reshape();
    // The graph's one call per layer and inference: ready check, reshape, compute,
    // finish. False (nothing computed) when the inputs are not ready or the reshape
    // fails.
    virtual bool run();
    // When every output is a tensor of no element: leaves them empty with their
    // shapes and answers true (nothing to compute).
    bool clearEmptyOutputs();
    // Prefetch hints for what run() reads before and after its kernel: the blobs,
    // the shapes recorded at the last reshape and, in layers that override it, the
    // kernel object. Changes nothing; the graph calls it while the thread pool's
    // workers finish the layer before.
    virtual void warmCaches() const noexcept;
    // The bytes the next run() reads first where they come from memory (the
    // kernel's packed weights), for the thread pool to request while the layer
    // before ends (util::ThreadPool::requestWhenIdle); empty by default.
    virtual util::ByteRange nextRunReads() const noexcept { return {}; }
    // Computes the layer on the CPU when all its inputs are constant and marks its
    // outputs constant; answers whether it did.
    virtual bool isConstantFoldable();
    virtual bool usesInputShapeOnly() { return false; }
    virtual InplaceBlobMap getInplaceBlobMap() { return {}; }
    // An input whose data the output begins with, element for element, in the current
    // shapes (Concat's first input when every axis before the concatenation axis is
    // 1); null for most layers. The blob optimizer may let the output take over that
    // input's buffer; the layer then leaves the part already in place as it is.
    virtual std::shared_ptr<Blob> getPrefixInput() { return nullptr; }
    virtual bool checkInputsReady();
    virtual bool inputsSettled();
    virtual std::string getDisplayType() = 0;
    virtual bool isDnnEnabled() { return false; }
    // True for a layer whose checks and output shapes depend on nothing but its
    // inputs' shapes and element types: run() then skips the shape part of reshape
    // while those, and the output shapes it set, stay as the last reshape left them.
    virtual bool reshapeFollowsInputShapes() { return false; }
    virtual void setForceCpu(bool) {}
    virtual void enableDnn() {}
    virtual void clearCache() {}
    virtual BlobList getOuterScopeOutputs() { return {}; }
    virtual BlobList getOuterScopeInputs() { return {}; }
    virtual void addWarning(const std::string& text) { logText_ = "warning:" + text; }
    // The route the accelerator module took for the layer's operator, as the module
    // names it; empty on the CPU and where the module names none.
    virtual std::string describeDnnPath() { return {}; }
    // Set while the graph holds the layer's outputs as folded constants: the layer
    // was computed on the CPU while folding, and runs skip it.
    void setComputedWhileBuilding(bool value) { computedWhileBuilding_ = value; }
    bool isComputedWhileBuilding() const { return computedWhileBuilding_; }
    // True once the layer has run or folded in the graph's current state; the graph
    // clears it for every layer a run is about to run. Kept on the layer so that a run
    // marks its layers without looking them up by name.
    void setExecuted(bool value) { executed_ = value; }
    bool isExecuted() const { return executed_; }

    // Name, format (1 ONNX, 0 Caffe) and instance; builders call it through
    // LayerBuilder::initLayer.
    void setup(const std::string& name, int32_t onnx,
               const std::shared_ptr<NodraInstance>& instance);
    // Replaces both blob lists by that many empty entries.
    void setBlobCounts(size_t inputCount, size_t outputCount);

    BlobList& getInputs() { return inputs_; }
    const BlobList& getInputs() const { return inputs_; }
    BlobList& getOutputs() { return outputs_; }
    const BlobList& getOutputs() const { return outputs_; }
    // The non-empty inputs, in order.
    BlobList getPresentInputs() const;
    // The same without a copy when every input is present (the usual case, which a
    // run then does without an allocation); otherwise the present ones copied into
    // `scratch`.
    const BlobList& presentInputs(BlobList& scratch) const;

    const std::string& getName() const { return name_; }
    const std::string& getLogText() const { return logText_; }
    void setLogText(const std::string& text) { logText_ = text; }
    std::weak_ptr<NodraInstance> getInstance() const { return instance_; }
    // What the layer's kernels run with: the instance's pool and BLAS modules.
    KernelContext kernelContext() const;
    int32_t getOnnxFlag() const { return onnx_; }

protected:
    BlobList outputs_;
    BlobList inputs_;
    std::string name_;
    std::string logText_;
    std::weak_ptr<NodraInstance> instance_;
    int32_t onnx_ = 0;
    bool computedWhileBuilding_ = false;
    bool executed_ = false;

private:
    // What the last reshape whose shape part succeeded saw and set: the inputs' shapes
    // and types, then the outputs' shapes (kept for reshapeFollowsInputShapes layers).
    void recordReshape();
    bool sameAsRecordedReshape() const;
    std::vector<Shape> reshapedShapes_;
    // The blobs' shape stamps at the record: an unchanged stamp spares comparing the
    // shape. A blob given an equal shape since has its new stamp taken in.
    mutable std::vector<uint64_t> reshapedStamps_;
    std::vector<int32_t> reshapedTypes_;
    bool reshapeRecorded_ = false;
};

class DNNLayerBase : public LayerBase {
public:
    DNNLayerBase();
    ~DNNLayerBase() override;

    // Chooses the path: the accelerator when the module can hold the inputs and
    // supports the layer, the CPU otherwise.
    bool prepare() override;
    // The accelerator path with fallback to the CPU on NodraDnnError (and
    // NodraUnsupportedDnnLayer); other exceptions pass.
    void compute() override;
    void disableDnn() override;
    // The type name, with "_DNN" while the accelerator path is on and the layer is
    // not held folded (a folded layer was computed on the CPU).
    std::string getDisplayType() override;
    std::string describeDnnPath() override;
    bool isDnnEnabled() override { return dnn_; }
    void setForceCpu(bool value) override;
    void enableDnn() override;

    virtual void releaseDnnHandle();
    virtual void setDnnHandle(dnn::DnnHandleRef handle);
    virtual dnn::DnnHandleRef getDnnHandle() { return handle_; }
    virtual std::shared_ptr<dnn::DnnAcceleratorModule> getDnnModule();
    virtual bool isDnnSupported() = 0;
    virtual bool getInputAllocFlag(size_t inputIndex) { return false; }
    virtual std::string getTypeName() = 0;
    virtual bool prepareCpu() { return true; }
    virtual bool prepareDnn() { return true; }
    virtual void releaseDnn() { releaseDnnHandle(); }
    virtual bool skipCompute() { return false; }
    virtual void computeCpu() = 0;
    // Runs the layer through its operator handle, creating it (setDnnHandle) when
    // there is none.
    virtual void computeDnn() = 0;
    virtual void fallbackToCpu(const std::string& reason) { logText_ = "cpu fallback:" + reason; }

    bool isForceCpu() const { return forceCpu_; }

protected:
    // Keeps the operator handle current: when the module did not rebind the current
    // handle to this run's memories (`rebound` false), `create` makes a new one, kept
    // with setDnnHandle; a handle that could not be made raises
    // NodraUnsupportedDnnLayer(type, message).
    template <class Create>
    void rebindOrCreateDnnHandle(bool rebound, Create&& create, const std::string& type,
                                 const char* message) {
        if (!rebound) keepCreatedDnnHandle(create(), type, message);
    }

private:
    void keepCreatedDnnHandle(dnn::DnnHandleRef handle, const std::string& type,
                              const char* message);
    // Leaves the accelerator path for the rest of this call and computes on the CPU.
    void computeCpuAfterFallback(const std::string& reason);

    bool dnn_ = true;
    bool forceCpu_ = false;
    dnn::DnnHandleRef handle_;
};

// Entry `index` of a blob list; empty when the index is past the end or the entry
// is empty.
std::shared_ptr<Blob> getBlobAt(const BlobList& blobs, size_t index);
// As getBlobAt; an empty entry (an operand the model left out) raises NodraBroken
// "Operand <index> is left out, but the layer needs it.", an index past the end
// NodraInvalidState "Blob lock failed/out of index.".
std::shared_ptr<Blob> lockBlob(const BlobList& blobs, size_t index);
// Entry 0; raises like lockBlob when the list is empty.
std::shared_ptr<Blob> lockFirstBlob(const BlobList& blobs);
// Every non-empty input whose index is in `indices` (every input when `indices` is
// empty) is a constant blob.
bool allInputsConstant(const BlobList& inputs, const std::set<size_t>& indices = {});
// The same for a list written at the call, without building a set: layers ask it on
// every run.
bool allInputsConstant(const BlobList& inputs, std::initializer_list<size_t> indices);

}  // namespace nodra::core
