// ONNX "Gemm": Y = alpha * op(A) * op(B) + beta * C, op transposing its operand when
// the matching flag is set, the optional C broadcast onto Y [M, N]. On the CPU the
// product is one row-major gemm of the tensor operations: with the BLAS plug-in, C is
// first copied into Y and folded in through the product's beta (Y written once);
// otherwise the product is computed alone and beta * C added afterwards; there a
// constant B read transposed (the weights of a fully connected layer) is packed once
// for the built-in sgemm's tile kernels, the same sums without repacking B for every
// product, and a large one a one-row product reads (a classifier) is read from the
// layer's copy in the dot form's one-stream layout on the weight pool's huge pages
// (storedBStream). On an accelerator the module's Gemm handle runs it, kept while the
// shared dimension K is unchanged and the module accepts the new memories. An
// element-wise activation fused into the layer (fuse::GemmActFuser) is applied to Y
// on the CPU: by the packed product's epilogue when it has an inline form, else in a
// pass over Y.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "core/graph/layer/packed_constant_b.h"
#include "core/graph/layer_base.h"
#include "core/graph/layer_builder.h"

namespace nodra::util::ptree {
class IPTree;
}

namespace nodra::blas {
struct SgemmEpilogue;
struct SgemmPackedB;
struct SgemmDotStreamB;
}  // namespace nodra::blas

namespace nodra::core {

class ActivationLayer;
class Tensor;

// The two ways a matrix-product layer (Gemm, MatMul) applies the element-wise
// activation fused into it (fuse::GemmActFuser), on float32 results of `shape`:
// the packed product's epilogue takes it when it has an inline form (true:
// `epilogue` now applies it as each element is stored; false: nothing set), else
// a pass over the result, y = f(y).
bool inlineFusedActivation(ActivationLayer& activation, const Shape& shape,
                           blas::SgemmEpilogue& epilogue);
void applyFusedActivation(ActivationLayer& activation, Tensor& y);

class ConstTensor;

// y = alpha op(A) x B over the packed B of a matrix-product layer, with the column
// bias (may be null), then the addend (may be null: M rows of N floats, added
// element for element) and, where `activated` is given, the fused `activation` (may
// be null) in the epilogue when it has an inline form; *activated says whether it
// was applied. false, with nothing written, where the packed product cannot run.
bool gemmPackedFused(bool transA, int32_t M, int32_t N, int32_t K, float alpha,
                     const ConstTensor& a, int32_t lda, const blas::SgemmPackedB& packed, Tensor& y,
                     const float* colBias, ActivationLayer* activation, bool* activated,
                     const float* addend = nullptr);

class GemmLayer : public DNNLayerBase {
public:
    GemmLayer(float alpha, float beta, bool transA, bool transB);
    ~GemmLayer() override;

    void checkBlobs() override;
    OutputShapeInfoList inferOutputShapes() override;
    DatatypeList inferOutputDatatypes() override;
    // Checks and output shapes follow the input shapes and types alone.
    bool reshapeFollowsInputShapes() override { return true; }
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

    // The element-wise activation applied to Y (null: none). A layer with one runs
    // on the CPU only.
    void setFusedActivation(std::shared_ptr<ActivationLayer> activation);
    const std::shared_ptr<ActivationLayer>& getFusedActivation() const { return fusedActivation_; }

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
    // Y = alpha * op(A) * B (+ a bias per column: colBias, N floats, or null) through
    // B packed once, when B is a float32 constant read transposed and the tensor
    // operations can take the packed form; false (nothing written) otherwise.
    // With `activated` given, the fused activation (if any) is applied as each
    // element is stored when it has an inline form, and *activated tells whether it
    // was (set only when the product ran). B is read through readB only when there is
    // no packed copy of it yet; after a packed product, the blob's own copy is given up where the
    // model can give it again (PackedConstantB::releaseSource).
    bool multiplyPacked(Blob& bBlob, const ConstTensor& a,
                        const std::function<const ConstTensor&()>& readB, int32_t M, int32_t N,
                        int32_t K, int32_t lda, Tensor& y, const float* colBias, bool* activated);
    // B (N x K, read transposed) for a one-row product in the dot form's one-stream
    // layout (tensor_op::packGemmDotStream), copied on the weight pool's huge pages
    // where B is a float32 constant of at least kStreamedBLeastBytes, else null (the
    // product reads B itself). That product streams all of B from memory at every
    // run: as one stream of 64-byte blocks the hardware prefetchers run on through
    // it, where four rows read side by side are four streams on 4 KiB pages. The
    // same sums as from B as stored. Once copied, the blob's own copy is given up
    // where the model can give it again, and the copy stands for B while the blob,
    // its version and the sizes stay; B is read through readB only to make or
    // check the copy.
    const blas::SgemmDotStreamB* storedBStream(Blob& bBlob,
                                               const std::function<const ConstTensor&()>& readB,
                                               int32_t M, int32_t N, int32_t K);
    // Adds beta x C to the M x N float32 product y when C is one row of N values;
    // false (nothing done) for any other C.
    bool addBiasRow(Tensor& y, const ConstTensor& c, int32_t M, int32_t N) const;
    float alpha_;
    float beta_;
    bool transA_;
    bool transB_;
    // B packed by the tensor operations.
    PackedConstantB packedB_;
    // The rows M of the last product the packed path refused (-1: none): a one-row
    // product goes to the row-vector kernels, and each refused try cost the packed
    // B's lookup and the module's checks twice a run.
    int64_t packedRefusedRows_ = -1;
    // storedBStream's copy of B.
    ConstantBCopy<blas::SgemmDotStreamB> streamB_;
    std::shared_ptr<ActivationLayer> fusedActivation_;
    // K of the current accelerator handle; 0 before the first one.
    int32_t handleK_ = 0;
};

}  // namespace nodra::core
