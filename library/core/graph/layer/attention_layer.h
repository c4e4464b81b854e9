// Fused scaled dot-product attention layers, made only by the attention fusion
// pass:
//   Y = softmax(scale * (Q' x K') + M) x V'
// with Q' [..., Lq, d], K' [..., d, Lk] (the key already in the layout of the
// product's right-hand operand), V' [..., Lk, dv], the optional additive mask M
// broadcast onto the scores [..., Lq, Lk], and Y [..., Lq, dv]. The leading axes of
// Q', K' and V' broadcast; Y's are their broadcast. AttentionLayer takes Q, K and V
// as stored; TransposeAttentionLayer reads each through an optional permutation
// (Q' = transpose(Q, permQ) as the ONNX Transpose), without a permuted copy, and
// may store Y permuted: transpose(Y, permOut) as the ONNX Transpose (permOut keeps
// the last axis; the SIMD kernel writes Y's rows straight into that layout, the
// general path permutes its result). An operand of TransposeAttentionLayer may
// also be one slice of its stored tensor: Q' = transpose(Q, permQ)[i] (the Gather of
// index i along the first axis of the permuted tensor), read in place likewise.
//
// On the CPU the SIMD attention kernel runs when there is no mask or the mask is
// full along the keys (its last axis is Lk); otherwise a general path of tensor
// operations (batched product, mask addition, softmax, batched product). On an
// accelerator the module's attention operator group runs it.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/graph/layer_base.h"
#include "util/shape.h"

namespace nodra::core {

class ConstTensor;
class Tensor;

namespace simd {
class Attention;
class TransposeAttention;
}  // namespace simd

// What both attention layers share; not created on its own.
class AttentionLayerCommon : public DNNLayerBase {
public:
    using Permutation = std::optional<std::vector<int32_t>>;

    ~AttentionLayerCommon() override;

    // Input count 3 (no mask) or 4, one output; the permutations fit their operands;
    // Q' [..., Lq, d], K' [..., d, Lk] and V' [..., Lk, dv] agree and their leading
    // axes broadcast; the mask broadcasts onto the scores without widening them.
    // NodraInvalidLayer (-10) otherwise.
    void checkBlobs() override;
    OutputShapeInfoList inferOutputShapes() override;
    DatatypeList inferOutputDatatypes() override;
    void clearCache() override;
    void computeCpu() override;

    float getScale() const { return scale_; }
    const Permutation& getPermQ() const { return permQ_; }
    const Permutation& getPermK() const { return permK_; }
    const Permutation& getPermV() const { return permV_; }
    // The ONNX Transpose permutation the output is stored through (absent: Y as is).
    const Permutation& getPermOut() const { return permOut_; }
    // The fixed index of an operand's first permuted axis (absent: the whole operand).
    const std::optional<uint32_t>& getLeadingIndex(size_t input) const { return leading_[input]; }
    bool hasMask() const { return inputs_.size() == 4; }
    // Whether the last CPU computation took the SIMD kernel (false: the general path).
    bool lastRunUsedKernel() const { return lastRunUsedKernel_; }

protected:
    AttentionLayerCommon(const std::string& name, std::weak_ptr<NodraInstance> instance,
                         float scale, bool hasMask, Permutation permQ, Permutation permK,
                         Permutation permV, Permutation permOut);

    // The operands' shapes as the products see them.
    Shape logicalShape(size_t input) const;
    // A new kernel of the layer's kind for the type (empty when none serves it).
    virtual std::shared_ptr<simd::Attention> makeKernel(int32_t datatype) = 0;
    std::vector<dnn::DnnMemoryRef> dnnMemories();

    Permutation& permOf(size_t input) { return input == 0 ? permQ_ : input == 1 ? permK_ : permV_; }
    const Permutation& permOf(size_t input) const {
        return input == 0 ? permQ_ : input == 1 ? permK_ : permV_;
    }

    float scale_;
    Permutation permQ_, permK_, permV_, permOut_;
    std::optional<uint32_t> leading_[3];

private:
    // Y's shape before permOut.
    Shape logicalOutputShape() const;
    bool kernelTakesMask(const Shape& mask, uint32_t lq, uint32_t lk) const;
    void computeGeneral();
    // An operand with a fixed leading index copied into its logical layout (the
    // general path's products read whole tensors).
    std::shared_ptr<ConstTensor> generalSlice(size_t input, const std::shared_ptr<ConstTensor>& x);

    std::unique_ptr<Tensor> scoreTensor_;
    std::unique_ptr<Tensor> probTensor_;
    std::unique_ptr<Tensor> logicalOutTensor_;
    std::unique_ptr<Tensor> sliceTensors_[3];
    std::shared_ptr<simd::Attention> kernel_;
    bool lastRunUsedKernel_ = false;
};

class AttentionLayer : public AttentionLayerCommon {
public:
    // Three input slots (four with a mask) and one output slot, all empty; ONNX
    // format.
    AttentionLayer(const std::string& name, std::weak_ptr<NodraInstance> instance, float scale,
                   bool hasMask = false);
    bool isDnnSupported() override;
    // "Attention".
    std::string getTypeName() override;
    void computeDnn() override;

protected:
    std::shared_ptr<simd::Attention> makeKernel(int32_t datatype) override;
};

class TransposeAttentionLayer : public AttentionLayerCommon {
public:
    TransposeAttentionLayer(const std::string& name, std::weak_ptr<NodraInstance> instance,
                            float scale, Permutation permQ, Permutation permK, Permutation permV,
                            bool hasMask = false, Permutation permOut = std::nullopt);
    bool isDnnSupported() override;
    // "TransposeAttention".
    std::string getTypeName() override;
    void computeDnn() override;

    // The accelerator's code of each permutation entry p of n: p - n = -1 gives 1,
    // -2 gives 2, -3 gives 4, -4 gives 8, anything else 0.
    static std::vector<uint8_t> permutationCodes(const std::vector<int32_t>& perm);

    // Input `input` (0-2) becomes the tensor X that the current operand was sliced
    // from: the operand was Gather(transpose(X, transposePerm), index) along axis 0,
    // read through the operand's permutation. Its permutation becomes the composed
    // one over X's axes (transposePerm's first axis first) with that axis fixed at
    // `index`. The caller rewires the input slot.
    void readLeadingSlice(size_t input, const std::vector<int32_t>& transposePerm, uint32_t index);
    // That composed permutation of an operand read through `operandPerm` (absent:
    // as stored).
    static std::vector<int32_t> composedSlicePermutation(const Permutation& operandPerm,
                                                         const std::vector<int32_t>& transposePerm);

protected:
    std::shared_ptr<simd::Attention> makeKernel(int32_t datatype) override;
};

}  // namespace nodra::core
