// TransposeLayer: permutes the axes of one tensor (ONNX Transpose, Caffe Permute).
// Before either path runs the permutation is simplified (axes of extent 1 dropped,
// neighbours that stay neighbours merged): a permutation that moves nothing costs
// no copy (the output aliases the input), the CPU kernel sees the fewest axes, and
// an input of rank 5 or more still runs on an accelerator when it merges to four
// axes or fewer.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/graph/layer_base.h"
#include "core/graph/layer_builder.h"
#include "util/shape.h"

namespace nodra::util::ptree {
class IPTree;
}

namespace nodra::core::simd {
class Transpose;
}

namespace nodra::core {

class TransposeLayer : public DNNLayerBase {
public:
    // Output axis i takes input axis perm[i]; an empty perm is filled at the first
    // shape inference (reversed axes for ONNX, the identity for Caffe).
    explicit TransposeLayer(std::vector<int32_t> perm);

    bool canInferOutputShape() override;
    void checkBlobs() override;
    OutputShapeInfoList inferOutputShapes() override;
    DatatypeList inferOutputDatatypes() override;
    bool acceptsEmptyInputs() override { return true; }
    bool isDnnSupported() override;
    std::string getTypeName() override { return "Transpose"; }
    // The permutation is fixed at the first shape inference: the checks and the
    // output shape then read the input's shape and type only.
    bool reshapeFollowsInputShapes() override { return true; }
    bool prepareCpu() override;
    bool prepareDnn() override { return prepareCpu(); }
    bool skipCompute() override;
    void computeCpu() override;
    void computeDnn() override;

    void setReverseByDefault(bool reverse) { reverseByDefault_ = reverse; }
    const std::vector<int32_t>& getPerm() const { return perm_; }
    const std::vector<int32_t>& getSimplePerm() const { return simplePerm_; }
    const Shape& getSimpleInputShape() const { return simpleInputShape_; }
    const Shape& getSimpleOutputShape() const { return simpleOutputShape_; }

    // One accelerator axis code per output axis, outermost first: the input axis
    // perm[i] in negative form over `rank` axes, -1 -> 1 (x) ... -4 -> 8 (w), else 0.
    static std::vector<int32_t> axisMasks(const std::vector<int32_t>& perm, int32_t rank);

    class OnnxBuilder : public LayerBuilder {
    public:
        OnnxBuilder(util::ptree::IPTree& node, int32_t opset);
        std::shared_ptr<LayerBase> build(const std::shared_ptr<NodraInstance>& instance) override;

        std::vector<int32_t> perm;
    };

    class CaffeBuilder : public LayerBuilder {
    public:
        explicit CaffeBuilder(util::ptree::IPTree& layer);
        std::shared_ptr<LayerBase> build(const std::shared_ptr<NodraInstance>& instance) override;

        std::vector<int32_t> perm;
    };

private:
    // NodraInvalidLayer unless perm holds every axis of the input once.
    void checkPermutation(uint32_t rank);
    void prepareTransposeHandle(const Shape& shape, const std::vector<int32_t>& perm,
                                const dnn::DnnMemoryRef& destination,
                                const dnn::DnnMemoryRef& source);

    std::vector<int32_t> perm_;
    bool reverseByDefault_ = true;
    Shape handleShape_;
    std::vector<int32_t> simplePerm_;
    Shape simpleInputShape_;
    // The input shape the simple shapes and permutation were made for.
    std::optional<Shape> simplifiedFor_;
    Shape simpleOutputShape_;
    // The CPU kernel of the last run, for the simple shapes above, the requested data
    // type and the context it was made with: a run makes it again only when one of
    // them changed, since making it costs more than a small transpose.
    std::shared_ptr<simd::Transpose> cpuKernel_;
    int32_t cpuKernelRequest_ = -1;
    int32_t cpuKernelType_ = -1;
    KernelContext cpuKernelContext_;
};

}  // namespace nodra::core
