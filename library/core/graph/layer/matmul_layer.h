// ONNX "MatMul": the matrix product of inputs 0 (A) and 1 (B) with numpy broadcasting
// of the batch dimensions and the promotion of one-dimensional operands (A [K] is a
// row [1, K], B [K] a column [K, 1], the added axis dropped from the result). The
// fusion passes may fold a following scalar multiplication into `scale` and a
// following addition into a third input, the bias, the addition of a computed
// blob of the output's shape into a fourth, the addend (fuse::MatmulResidualFuser;
// the bias slot may then be empty), and then an element-wise activation f
// (fuse::GemmActFuser), so the layer computes
//   output = f(scale * (A x B) + bias + addend).
// The activation is applied on the CPU in float32, by the packed product's
// epilogue when it has an inline form, else in a pass over the output; a layer
// with one, or with an addend, does not run on an accelerator.
// On the CPU it is one batched product of the tensor operations plus the bias; on an
// accelerator one GEMM of the module, for which every operand is a four-axis record:
// the layer promotes one-dimensional operands, folds A's batch rows into one matrix
// when B has no batch, re-describes the memories that way for the run and restores
// them afterwards. A module that asks for it receives a constant B of a one-row
// product as a transposed float32 copy owned by the layer.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "core/graph/layer/packed_constant_b.h"
#include "core/graph/layer_base.h"
#include "core/graph/layer_builder.h"
#include "util/shape.h"

namespace nodra::util::ptree {
class IPTree;
}

namespace nodra::core {

class ActivationLayer;
class Tensor;

// The output shape of A x B under the MatMul rules (both operands of rank 1 give a
// scalar). The operands must have at least one axis each.
Shape matmulOutputShape(const Shape& a, const Shape& b);

class MatmulLayer : public DNNLayerBase {
public:
    MatmulLayer();
    ~MatmulLayer() override;

    void checkBlobs() override;
    OutputShapeInfoList inferOutputShapes() override;
    DatatypeList inferOutputDatatypes() override;
    // Drops the accelerator records and the transposed copy of B.
    void clearCache() override;
    bool isDnnSupported() override;
    // "MatMul", with "/Mul[FUSED]" when scale is not 1, "/Add[FUSED]" with a bias,
    // another with an addend, and the activation's type + "[FUSED]" with a fused
    // activation.
    std::string getTypeName() override;
    void releaseDnn() override;
    void computeCpu() override;
    void computeDnn() override;

    // The factor of the product; the fusion passes multiply it.
    float getScale() const { return scale_; }
    void setScale(float scale) { scale_ = scale; }

    // The element-wise activation applied to the output (null: none); set by the
    // fusion pass after any scale and bias, which no pass folds in afterwards.
    void setFusedActivation(std::shared_ptr<ActivationLayer> activation);
    const std::shared_ptr<ActivationLayer>& getFusedActivation() const { return fusedActivation_; }

    // Accelerator records of the current shapes (valid after isDnnSupported or a run).
    const DimXYZW& getARecord() const { return aRecord_; }
    const DimXYZW& getBRecord() const { return bRecord_; }
    const DimXYZW& getOutRecord() const { return outRecord_; }
    const DimXYZW& getTransposedBRecord() const { return transposedBRecord_; }
    bool usesTransposedB() const { return useTransposedB_; }
    bool reshapesMemories() const { return reshapeMemories_; }
    const std::shared_ptr<Blob>& getTransposedB() const { return transposedB_; }

    // "MatMul", opsets 1 to 24; attributes are ignored.
    class OnnxBuilder : public LayerBuilder {
    public:
        OnnxBuilder(util::ptree::IPTree& node, int32_t opset);
        std::shared_ptr<LayerBase> build(const std::shared_ptr<NodraInstance>& instance) override;
    };

private:
    // out = scale * (A x B) through B packed once, when B is a float32 constant
    // matrix (no batch entries but one), A's batch folds into one plain product of
    // M rows and the tensor operations can take the packed form; false (nothing
    // written) otherwise.
    // A colBias of N floats is added to every row by the product's epilogue, then
    // an addend of M x N floats (may be null), and the fused activation follows
    // there when it has an inline form: *activated tells whether it did (set only
    // when the product ran). B is read through readB
    // only when there is no packed copy of it yet; after a packed product, the blob's own copy is
    // given up where the model can give it again (PackedConstantB::releaseSource).
    bool multiplyPacked(Blob& bBlob, const ConstTensor& a,
                        const std::function<const ConstTensor&()>& readB, Tensor& out, int32_t M,
                        int32_t N, int32_t K, const float* colBias, const float* addend,
                        bool* activated);
    // The GEMM's view of the operands for the current shapes: promotions of
    // one-dimensional operands, batch folding, the transposed copy of B.
    void prepareShapeRecords();
    // B's memory as the GEMM reads it (the transposed copy when that is in use).
    dnn::DnnMemoryRef acquireGemmB(Blob& a, Blob& b, Blob& output);
    // Updates the current handle with the memories, or creates a new one.
    void makeGemmHandle(dnn::DnnAcceleratorModule& module, dnn::DnnMemoryRef output,
                        dnn::DnnMemoryRef a, dnn::DnnMemoryRef b, dnn::DnnMemoryRef bias,
                        bool transB);

    std::shared_ptr<Blob> transposedB_;
    DimXYZW aRecord_{};
    DimXYZW bRecord_{};
    DimXYZW outRecord_{};
    DimXYZW transposedBRecord_{};
    bool useTransposedB_ = false;
    bool reshapeMemories_ = false;
    bool recordsPrepared_ = false;
    float scale_ = 1.0f;
    // The operand shapes (and whether B was constant) the records were made for.
    Shape recordsA_;
    Shape recordsB_;
    bool recordsBConstant_ = false;
    // B transposed and packed by the tensor operations.
    PackedConstantB packedB_;
    std::shared_ptr<ActivationLayer> fusedActivation_;
};

}  // namespace nodra::core
