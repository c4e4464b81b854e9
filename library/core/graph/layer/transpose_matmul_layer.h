// TransposeMatmulLayer: a matrix product whose operands are read through axis
// permutations, with a factor and an optional added bias,
//   output = scale * (transpose(A, permA) x transpose(B, permB)) + bias,
// where transpose is the ONNX Transpose (output axis i takes input axis perm[i]) and
// x the ONNX MatMul product. No model names it: the fusion pass that removes
// Transpose layers in front of a MatMul creates it. A permutation must keep the
// operand's last axis among the last two: the product then reads the stored operand
// with its own strides (plain or transposed), and no permuted copy is made.
//
// The layer runs on the CPU only; on an accelerator instance it falls back to the
// CPU (the accelerator modules have no operator group for it).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/graph/layer_base.h"
#include "util/shape.h"

namespace nodra::core {

class TransposeMatmulLayer : public DNNLayerBase {
public:
    // Two empty input slots and one empty output slot; ONNX format; scale 1. A
    // permutation whose flag is false is ignored (the identity is used).
    TransposeMatmulLayer(const std::string& name, std::weak_ptr<NodraInstance> instance,
                         bool transposeA, bool transposeB, std::vector<int32_t> permA,
                         std::vector<int32_t> permB);
    ~TransposeMatmulLayer() override;

    void checkBlobs() override;
    OutputShapeInfoList inferOutputShapes() override;
    DatatypeList inferOutputDatatypes() override;
    bool isDnnSupported() override { return false; }
    // "TransposeMatmul", with "/Mul[FUSED]" when scale is not 1 and "/Add[FUSED]"
    // with a bias.
    std::string getTypeName() override;
    void computeCpu() override;
    void computeDnn() override;

    bool getTransposeA() const { return transposeA_; }
    bool getTransposeB() const { return transposeB_; }
    const std::vector<int32_t>& getPermA() const { return permA_; }
    const std::vector<int32_t>& getPermB() const { return permB_; }
    float getScale() const { return scale_; }
    void setScale(float scale) { scale_ = scale; }

    // Whether `perm` may be applied to an operand of `rank` axes: a permutation of
    // that rank (at least two axes) that keeps the last axis among the last two.
    static bool isReadablePermutation(const std::vector<int32_t>& perm, uint32_t rank);

private:
    // The operand's shape as the product sees it (permuted when its flag is set).
    Shape viewOf(const Shape& stored, bool transposed, const std::vector<int32_t>& perm) const;

    bool transposeA_;
    bool transposeB_;
    std::vector<int32_t> permA_;
    std::vector<int32_t> permB_;
    float scale_ = 1.0f;
};

}  // namespace nodra::core
