// StftLayer: the ONNX STFT operator. Each signal of a batch ([batch, length, 1]
// real, [batch, length, 2] complex, or [batch, length] taken as real with a warning)
// is cut into F frames of N samples, frame_step apart; each frame is multiplied by
// the optional window and transformed, and the first N / 2 + 1 bins (onesided, the
// default) or all N are written as (real, imaginary) pairs: [batch, F, bins, 2]. N
// is frame_length (input 3) or the window's length (input 2). The frames are spread
// over the thread pool, one transform object per task for all its frames (each
// frame is transformed alone, so any split gives the same values).
//
// A frame step below 1, a frame length below 1, above kMaxSpectralLength or above
// the signal length are refused with -10 when the output shape is inferred.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "core/graph/layer_base.h"
#include "core/graph/layer_builder.h"
#include "util/shape.h"

namespace nodra::util::ptree {
class IPTree;
}

namespace nodra::core {

class StftLayer : public LayerBase {
public:
    explicit StftLayer(int32_t onesided) : onesided_(onesided) {}

    // Whether the frame step, the window and frame_length are known; keeps the
    // signal's shape as [batch, length, components].
    bool canInferOutputShape() override;
    void compute() override;
    void checkBlobs() override;
    OutputShapeInfoList inferOutputShapes() override;
    DatatypeList inferOutputDatatypes() override;
    std::string getDisplayType() override { return "STFT"; }

    class OnnxBuilder : public LayerBuilder {
    public:
        // Opsets 17-24; "onesided" is 0 or 1.
        OnnxBuilder(util::ptree::IPTree& node, int32_t opset);
        std::shared_ptr<LayerBase> build(const std::shared_ptr<NodraInstance>& instance) override;

    private:
        int32_t onesided_ = 1;
    };

private:
    struct Frames {
        int64_t step = 0;    // samples between frame starts
        int64_t length = 0;  // N
        int64_t count = 0;   // F
        int64_t bins = 0;
    };
    // The framing from the inputs, checked.
    Frames frames();

    int32_t onesided_;
    Shape signalShape_;
};

}  // namespace nodra::core
