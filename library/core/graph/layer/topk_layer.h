// TopKLayer (ONNX TopK): along one axis, the K largest or smallest elements of each
// line with their positions. K is the "k" attribute below opset 10 and the value of
// input 1 from opset 10 on. The kept elements are the first K of the line ordered by
// value (descending for largest, ascending for smallest), equal values by lower
// index; `sorted` writes them in that order, otherwise in the reverse order. NaN
// ranks above every number (chosen first by largest, last by smallest). CPU only.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "core/graph/layer_base.h"
#include "core/graph/layer_builder.h"

namespace nodra::util::ptree {
class IPTree;
}

namespace nodra::core {

class TopKLayer : public LayerBase {
public:
    // version: 1 for opsets 1 to 9, 10 for 10 to 12, the opset itself from 13 on.
    TopKLayer(int32_t version, int32_t axis, int64_t k, bool largest, bool sorted);

    bool canInferOutputShape() override;
    void compute() override;
    void checkBlobs() override;
    OutputShapeInfoList inferOutputShapes() override;
    DatatypeList inferOutputDatatypes() override;
    bool acceptsEmptyInputs() override { return true; }
    std::string getDisplayType() override { return "TopK"; }
    void clearCache() override;

    // The work of selecting k of n values, in element-copy units: every value is
    // read once, and ordering the k kept ones costs about k * log2(k) more.
    static uint64_t lineWork(uint64_t n, uint64_t k);

    class OnnxBuilder : public LayerBuilder {
    public:
        OnnxBuilder(util::ptree::IPTree& node, int32_t opset);
        std::shared_ptr<LayerBase> build(const std::shared_ptr<NodraInstance>& instance) override;

    private:
        int32_t version_ = 1;
        int32_t axis_ = -1;
        int64_t k_ = -1;
        int32_t largest_ = 1;
        int32_t sorted_ = 1;
    };

private:
    // The axis in 0..rank-1; raises the range message otherwise.
    uint32_t resolvedAxis(const Shape& input);

    int32_t version_;
    int32_t axis_;
    // Elements kept per line; -1 while input 1 has not been read.
    int64_t k_;
    bool largest_;
    bool sorted_;
};

// The selection of one line of n elements spaced `stride` apart: the first k by the
// layer's order written to values/indices (spaced `outStride` apart). `scratch`
// holds at least n entries.
struct TopKEntry {
    float value;
    int64_t index;
};
void selectTopK(const float* line, uint64_t n, uint64_t stride, uint64_t k, bool largest,
                bool sorted, TopKEntry* scratch, float* values, float* indices, uint64_t outStride);

}  // namespace nodra::core
