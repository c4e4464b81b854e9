// CumSumLayer (ONNX CumSum): the running sum of input 0 along the axis that input 1
// holds, inclusive or exclusive of each element, from the start or from the end of
// each lane. The sums are float32 whatever the element type. CPU only.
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

class CumSumLayer : public LayerBase {
public:
    CumSumLayer(int32_t exclusive, int32_t reverse);

    void compute() override;
    void checkBlobs() override;
    OutputShapeInfoList inferOutputShapes() override;
    DatatypeList inferOutputDatatypes() override;
    std::string getDisplayType() override { return "CumSum"; }

    class OnnxBuilder : public LayerBuilder {
    public:
        OnnxBuilder(util::ptree::IPTree& node, int32_t opset);
        std::shared_ptr<LayerBase> build(const std::shared_ptr<NodraInstance>& instance) override;

    private:
        int32_t exclusive_ = 0;
        int32_t reverse_ = 0;
    };

private:
    int32_t exclusive_;
    int32_t reverse_;
};

// The sums of block `block` of a tensor seen as (blocks, n, inner), along n, for its
// lanes [laneFirst, laneLast) (a lane's elements lie `inner` apart). Each step adds
// one row of lanes to the previous row of sums, so every lane sums its elements in
// order, one float32 addition per element, as a lane-by-lane loop would.
void cumulativeSum(const float* in, float* out, uint64_t n, uint64_t inner, bool exclusive,
                   bool reverse, uint64_t block, uint64_t laneFirst, uint64_t laneLast);

}  // namespace nodra::core
