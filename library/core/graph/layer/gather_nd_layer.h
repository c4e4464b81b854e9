// ONNX GatherND: the last axis of the indices holds tuples of k coordinates; each
// tuple selects one slice of the data (the axes after the k indexed ones), the first
// batch_dims axes of data and indices matching one to one. Index values are checked
// during preparation (constant indices once); on an accelerator the tensors can be
// folded into at most four axes around the run.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/graph/layer_base.h"
#include "core/graph/layer_builder.h"

namespace nodra::util::ptree {
class IPTree;
}

namespace nodra::core {

class GatherNDLayer : public DNNLayerBase {
public:
    // "batch_dims" from opset 12 (never negative); opsets 1 to 24.
    class OnnxBuilder : public LayerBuilder {
    public:
        OnnxBuilder(util::ptree::IPTree& node, int32_t opset);
        std::shared_ptr<LayerBase> build(const std::shared_ptr<NodraInstance>& instance) override;
        int32_t batchDims = 0;
    };

    explicit GatherNDLayer(int32_t batchDims);
    ~GatherNDLayer() override;

    int32_t getBatchDims() const { return batchDims_; }
    bool isIndicesValidated() const { return indicesValidated_; }
    // The folded accelerator shapes of the last preparation (each empty when a
    // folded extent does not fit 32 bits).
    const std::vector<uint64_t>& foldedData() const { return foldedData_; }
    const std::vector<uint64_t>& foldedIndices() const { return foldedIndices_; }
    const std::vector<uint64_t>& foldedOutput() const { return foldedOutput_; }

    void checkBlobs() override;
    OutputShapeInfoList inferOutputShapes() override;
    DatatypeList inferOutputDatatypes() override;
    bool acceptsEmptyInputs() override { return true; }
    void clearCache() override { indicesValidated_ = false; }
    bool prepareCpu() override;
    bool prepareDnn() override { return prepareCpu(); }
    bool isDnnSupported() override;
    std::string getTypeName() override { return "GatherND"; }
    bool skipCompute() override;
    void computeCpu() override;
    void computeDnn() override;

private:
    [[noreturn]] void fail(const std::string& message);
    void refreshFoldedShapes();
    // Whether the direct (unfolded) accelerator form applies.
    bool directForm() const;

    int32_t batchDims_;
    bool indicesValidated_ = false;
    std::vector<uint64_t> foldedData_;
    std::vector<uint64_t> foldedIndices_;
    std::vector<uint64_t> foldedOutput_;
};

}  // namespace nodra::core
