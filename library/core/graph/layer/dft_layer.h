// DftLayer: the ONNX DFT operator. One-dimensional discrete Fourier transforms,
// forward or inverse (scaled by 1/L), of the real ([..., 1]) or complex ([..., 2],
// real and imaginary parts interleaved) signals laid along one axis of X. The
// transform length L is dft_length (input 1) or X's extent along the axis; longer
// signals are truncated and shorter ones padded with zeros. Y holds L complex values
// along the axis, or the first L / 2 + 1 when onesided. The transforms come from the
// FFT, one object per task for all signals of that task, spread over the thread
// pool (each signal is transformed alone, so any split gives the same values).
//
// The axis is an attribute (1 to rank - 2); at opsets 20 and later, where the
// operator takes it as a third input, that input is refused and the default is
// rank - 2. A dft_length below 1 or above kMaxSpectralLength is refused with -10.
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

class DftLayer : public LayerBase {
public:
    // axis 0: the opset's default (1 before opset 20, rank - 2 from it).
    DftLayer(int32_t axis, int32_t inverse, int32_t onesided, int32_t opset);

    // With a dft_length input: whether its value is known.
    bool canInferOutputShape() override;
    void compute() override;
    void checkBlobs() override;
    OutputShapeInfoList inferOutputShapes() override;
    DatatypeList inferOutputDatatypes() override;
    std::string getDisplayType() override { return "DFT"; }

    class OnnxBuilder : public LayerBuilder {
    public:
        // Opsets 17-24: "axis" (above 0), "inverse" and "onesided" (0 or 1).
        OnnxBuilder(util::ptree::IPTree& node, int32_t opset);
        std::shared_ptr<LayerBase> build(const std::shared_ptr<NodraInstance>& instance) override;

    private:
        int32_t axis_ = 0;
        int32_t inverse_ = 0;
        int32_t onesided_ = 0;
        int32_t opset_;
    };

private:
    // The transform axis for X's rank.
    int32_t axisFor(uint32_t rank) const;
    // L, checked.
    int64_t dftLength();

    int32_t axis_;
    int32_t inverse_;
    int32_t onesided_;
    int32_t opset_;
};

}  // namespace nodra::core
