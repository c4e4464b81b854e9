// LSTMLayer (ONNX LSTM, opsets 7 to 24): a one-layer long short-term memory network
// over X [T, N, I], forward, reverse or in both directions, with optional biases,
// per-entry sequence lengths, initial hidden and cell states and peepholes. Outputs
// Y [T, nd, N, H], Y_h and Y_c [nd, N, H]. The CPU computes in float32: the input
// projection of all steps is one matrix product through the instance's BLAS module,
// the recurrent product one per step, the gate arithmetic on the thread pool. When a
// step is too small to split, the two directions of a bidirectional layer run side
// by side, one thread each. A constant W is packed once for the projection; the
// working storage is kept from run to run while the sizes stay.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/graph/layer/packed_constant_b.h"
#include "core/graph/layer_base.h"
#include "core/graph/layer_builder.h"

namespace nodra::util::ptree {
class IPTree;
}

namespace nodra::core {

class LSTMLayer : public DNNLayerBase {
public:
    enum Direction : int32_t { kForward = 0, kReverse = 1, kBidirectional = 2 };

    class OnnxBuilder : public LayerBuilder {
    public:
        OnnxBuilder(util::ptree::IPTree& node, int32_t opset);
        std::shared_ptr<LayerBase> build(const std::shared_ptr<NodraInstance>& instance) override;

        int32_t direction = kForward;
        std::vector<float> activation_alpha;
        std::vector<float> activation_beta;
        std::optional<std::vector<int32_t>> activations;
        float clip = 0.0f;
        int32_t hidden_size = 0;
        int32_t input_forget = 0;
        int32_t layout = 0;
    };

    LSTMLayer(const std::vector<float>& activationAlpha, const std::vector<float>& activationBeta,
              const std::optional<std::vector<int32_t>>& activations, float clip, int32_t direction,
              int32_t hiddenSize, int32_t inputForget, int32_t layout);
    ~LSTMLayer() override;

    void checkBlobs() override;
    OutputShapeInfoList inferOutputShapes() override;
    DatatypeList inferOutputDatatypes() override;
    bool isDnnSupported() override;
    std::string getTypeName() override { return "LSTM"; }
    // The checks and output shapes read the inputs' shapes and types only.
    bool reshapeFollowsInputShapes() override { return true; }
    void computeCpu() override;
    void computeDnn() override;
    void clearCache() override;

    // Resolved attributes (one alpha and one beta per activation code).
    const std::vector<float>& alpha() const { return alpha_; }
    const std::vector<float>& beta() const { return beta_; }
    const std::vector<int32_t>& activations() const { return activations_; }
    bool defaultActivations() const { return default_activations_; }
    int32_t direction() const { return direction_; }

private:
    struct Work;

    [[noreturn]] void fail(const std::string& message);
    // The CPU's working storage for these sizes and this context (atOnce: a lane per
    // direction), made again only when they change: a prediction then allocates
    // nothing for it.
    Work& cpuWork(uint64_t T, uint64_t N, uint64_t H, bool lens, bool atOnce,
                  const KernelContext& context);
    int32_t directionCount() const { return direction_ == kBidirectional ? 2 : 1; }

    std::vector<float> alpha_;
    std::vector<float> beta_;
    std::vector<int32_t> activations_;
    float clip_;
    int32_t direction_;
    int32_t hidden_size_;
    int32_t input_forget_;
    bool default_activations_ = false;
    int32_t layout_;
    std::unique_ptr<Work> work_;
    // Each batch entry's sequence length in the last run.
    std::vector<uint64_t> lengths_;
    // Each direction's constant W packed once for the input projection.
    PackedConstantB packedW_[2];
};

}  // namespace nodra::core
