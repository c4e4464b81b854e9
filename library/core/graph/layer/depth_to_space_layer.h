// DepthToSpaceLayer: moves blocks of b x b channels of a 4-D tensor [N, C, H, W] into
// the spatial axes, [N, C / b^2, H * b, W * b] (ONNX DepthToSpace in its two channel
// orders, and the Caffe Reshape pixel shuffler, which uses the CRD order). On the CPU
// it is one 5-D transpose; on an accelerator the module's DepthToSpace operator.
//
// Element (n, c, h * b + i, w * b + j) of the output comes from input channel
// (i * b + j) * C' + c in DCR order and c * b^2 + i * b + j in CRD order, at (n, h, w),
// with C' = C / b^2.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/graph/layer_base.h"
#include "core/graph/layer_builder.h"
#include "util/shape.h"

namespace nodra::util::ptree {
class IPTree;
}

namespace nodra::core {

class Blob;

class DepthToSpaceLayer : public DNNLayerBase {
public:
    // dcr: 1 DCR order, 0 CRD order. dims is kept as given; it changes no result.
    DepthToSpaceLayer(std::vector<int32_t> dims, int32_t dcr, int32_t blocksize);
    // For the fusion pass: named, ONNX format, one empty input and output slot.
    DepthToSpaceLayer(const std::string& name, const std::weak_ptr<NodraInstance>& instance,
                      std::vector<int32_t> dims, int32_t dcr, int32_t blocksize);

    void checkBlobs() override;
    OutputShapeInfoList inferOutputShapes() override;
    DatatypeList inferOutputDatatypes() override;
    bool acceptsEmptyInputs() override { return true; }
    void clearCache() override { workingDims_.clear(); }
    bool isDnnSupported() override;
    std::string getTypeName() override { return "DepthToSpace"; }
    bool prepareCpu() override;
    bool prepareDnn() override { return prepareCpu(); }
    bool skipCompute() override;
    void computeCpu() override;
    void computeDnn() override;

    int32_t getBlocksize() const { return blocksize_; }
    bool isDcr() const { return dcr_ != 0; }
    const std::vector<int32_t>& getDims() const { return dims_; }

    class OnnxBuilder : public LayerBuilder {
    public:
        // An unknown "mode" text is refused rather than taken as CRD.
        OnnxBuilder(util::ptree::IPTree& node, int32_t opset);
        std::shared_ptr<LayerBase> build(const std::shared_ptr<NodraInstance>& instance) override;

        int32_t dcr = 1;
        int32_t blocksize = 0;
        std::vector<int32_t> dims;
    };

private:
    // NodraInvalidLayer in the wording of the layer's format for a block size below 2.
    void checkBlocksize();

    std::vector<int32_t> dims_;
    std::vector<int32_t> workingDims_;
    int32_t blocksize_ = 0;
    int32_t dcr_ = 1;
};

// NodraInvalidLayer for a tensor of 2^31 elements or more (the transpose kernels'
// limit); below it every product of extents fits 32 bits.
void checkTransposeSize(LayerBase& layer, const Shape& shape);

// Writes the output blob as one transpose of the input blob seen through `inView` (a
// view of the same element count): output axis k takes view axis perm[k]. The element
// type is the compute type of the input when the transpose kernels take it, float32
// otherwise. Shared by the depth/space layers.
void runViewTranspose(LayerBase& layer, Blob& output, Blob& input, const Shape& inView,
                      const std::vector<int32_t>& perm);

}  // namespace nodra::core
