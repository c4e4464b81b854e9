// GroupNormLayer (ONNX GroupNormalization, opsets 18 to 24): the channels of an
// input [N, C, ...] form num_groups groups of consecutive channels; every (sample,
// group) block is normalized to zero mean and unit variance, then scaled and
// shifted per group (opsets up to 20) or per channel (opset 21 on). CPU only; the
// arithmetic is the group-normalization kernel, created once and kept.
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

namespace simd {
class GroupNorm;
}

class GroupNormLayer : public LayerBase {
public:
    GroupNormLayer(float epsilon, int32_t stashType, int32_t numGroups, int32_t opset);
    ~GroupNormLayer() override;

    void compute() override;
    void checkBlobs() override;
    OutputShapeInfoList inferOutputShapes() override;
    DatatypeList inferOutputDatatypes() override;
    std::string getDisplayType() override { return "GroupNorm"; }

    float getEpsilon() const { return epsilon_; }
    int32_t getStashType() const { return stashType_; }
    int32_t getNumGroups() const { return numGroups_; }
    int32_t getOpset() const { return opset_; }
    // Scale and bias hold one value per channel (opset 21 on) instead of per group.
    bool isPerChannel() const { return opset_ >= 21; }
    // The kernel core's name once the first computation created it, else empty.
    std::string getKernelName() const;

    class OnnxBuilder : public LayerBuilder {
    public:
        OnnxBuilder(util::ptree::IPTree& node, int32_t opset);
        std::shared_ptr<LayerBase> build(const std::shared_ptr<NodraInstance>& instance) override;

        float epsilon = 1e-5f;
        int32_t numGroups = -1;
        int32_t stashType = 1;
        int32_t opset = 18;
    };

private:
    float epsilon_;
    int32_t stashType_;
    int32_t numGroups_;
    int32_t opset_;
    std::shared_ptr<simd::GroupNorm> kernel_;
};

}  // namespace nodra::core
