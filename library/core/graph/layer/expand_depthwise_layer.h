// The fused 1x1 expansion and the depthwise convolution that reads it alone (made by
// ExpandDepthwiseFuser): on one thread the layer runs them in bands of output rows,
// the expansion's rows a band reads (with the rows above and below it that the
// kernel reaches) into a scratch band of all channels, then the depthwise rows of
// the band from it, so that the intermediate map, larger than a core's L2, is never
// whole and the depthwise stage reads it from the L2. Both stages run the kernel
// forms the two convolution layers would run (PointwiseND and Depthwise through
// simd::Convolution::computeStrided): every element's sums are the unfused pair's.
// On a pool the two stages run as two layers would, over a whole intermediate map.
//
// Inputs: the expansion's (data, weight, bias or empty, its activation's extra
// inputs), then the depthwise layer's from its weight on; output: the depthwise
// layer's. The two convolution layers are kept inside, each on its own blobs, the
// intermediate a blob of the layer's own that holds its shape and no data.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "core/graph/layer_base.h"

namespace nodra::core {

namespace simd {
class Convolution;
}

class ConvolutionLayer;

class ExpandDepthwiseLayer : public DNNLayerBase {
public:
    // The layers, out of the graph, with the blob lists the graph held them with; the
    // intermediate blob is the one the expansion wrote, now the layer's own. The
    // layer's slots are left empty for the graph to attach: the expansion's inputs,
    // then the depthwise layer's from index 1; the output the depthwise layer's.
    ExpandDepthwiseLayer(std::shared_ptr<ConvolutionLayer> expansion,
                         std::shared_ptr<ConvolutionLayer> depthwise,
                         std::shared_ptr<Blob> intermediate);
    ~ExpandDepthwiseLayer() override;

    // LayerBase
    bool canInferOutputShape() override;
    void checkBlobs() override;
    OutputShapeInfoList inferOutputShapes() override;
    DatatypeList inferOutputDatatypes() override;
    bool reshapeFollowsInputShapes() override { return true; }
    void clearCache() override;
    void warmCaches() const noexcept override;

    // DNNLayerBase: the CPU only.
    bool isDnnSupported() override { return false; }
    bool getInputAllocFlag(size_t inputIndex) override { return inputIndex != 0; }
    std::string getTypeName() override;
    void computeCpu() override;
    void computeDnn() override { computeCpu(); }

    const std::shared_ptr<ConvolutionLayer>& getExpansion() const { return expansion_; }
    const std::shared_ptr<ConvolutionLayer>& getDepthwise() const { return depthwise_; }
    // The output rows of a band of the last compute on one thread; 0 when it ran over
    // a whole intermediate map.
    int64_t getBandRows() const { return bandRows_; }

private:
    // The bands of one kind (the first, those in the middle, the last): their
    // shapes and a copy of each layer whose algorithm plans for them once. x: the
    // input rows of the intermediate rows the band computes (newRows, those the band
    // before did not); mid: all the intermediate rows the band reads; y: its output
    // rows.
    struct BandKind {
        std::shared_ptr<ConvolutionLayer> expansion, depthwise;
        Shape x, newRows, mid, y;
    };

    // Points the two layers' blob lists at this layer's current blobs and sets the
    // intermediate's shape and type from the expansion's.
    void syncInnerLayers();
    void computeWhole();
    // The band geometry for the current shapes: bandRows_ (0: one band would hold
    // the whole map, or a band's algorithms would run other forms than the whole
    // map's, so the whole map runs instead) and the kinds' layers, planned.
    void planBands();
    struct RowSpan;
    RowSpan inputRows(int64_t o0, int64_t o1) const;
    // A copy of the layer on the same blobs and activation, with `padTop` rows of
    // padding above.
    std::shared_ptr<ConvolutionLayer> copyOf(const ConvolutionLayer& layer, int32_t padTop) const;

    std::shared_ptr<ConvolutionLayer> expansion_;
    std::shared_ptr<ConvolutionLayer> depthwise_;
    std::shared_ptr<Blob> intermediate_;
    size_t expansionInputs_ = 0;
    // The shapes planBands planned for.
    Shape plannedX_, plannedY_;
    bool bandsPlanned_ = false;
    int64_t bandRows_ = 0;
    BandKind kinds_[3];
    std::shared_ptr<float> band_;  // the scratch band
    uint64_t bandFloats_ = 0;
};

}  // namespace nodra::core
