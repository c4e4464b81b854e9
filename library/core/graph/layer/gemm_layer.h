// ONNX "Gemm": Y = alpha * op(A) * op(B) + beta * C, op transposing its operand when
// the matching flag is set, the optional C broadcast onto Y [M, N]. On the CPU the
// product is one row-major gemm of the tensor operations: with the BLAS plug-in, C is
// first copied into Y and folded in through the product's beta (Y written once);
// otherwise the product is computed alone and beta * C added afterwards. On an
// accelerator the module's Gemm handle runs it, kept while the shared dimension K is
// unchanged and the module accepts the new memories.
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

class GemmLayer : public DNNLayerBase {
public:
    GemmLayer(float alpha, float beta, bool transA, bool transB);
    ~GemmLayer() override;

    void checkBlobs() override;
    OutputShapeInfoList inferOutputShapes() override;
    DatatypeList inferOutputDatatypes() override;
    bool isDnnSupported() override;
    std::string getTypeName() override;
    void computeCpu() override;
    void computeDnn() override;

    float getAlpha() const { return alpha_; }
    float getBeta() const { return beta_; }
    bool getTransA() const { return transA_; }
    bool getTransB() const { return transB_; }
    // The beta that reaches the product: beta with C, 0 without.
    float effectiveBeta() const;

    // "Gemm", opsets 6 to 24: "alpha", "beta" (float, default 1), "transA", "transB"
    // (default false); "broadcast" of old models is accepted and has no effect.
    class OnnxBuilder : public LayerBuilder {
    public:
        OnnxBuilder(util::ptree::IPTree& node, int32_t opset);
        std::shared_ptr<LayerBase> build(const std::shared_ptr<NodraInstance>& instance) override;

        float alpha = 1.0f;
        float beta = 1.0f;
        bool transA = false;
        bool transB = false;
    };

private:
    float alpha_;
    float beta_;
    bool transA_;
    bool transB_;
    // K of the current accelerator handle; 0 before the first one.
    int32_t handleK_ = 0;
};

}  // namespace nodra::core
