// MelWeightMatrixLayer: the ONNX MelWeightMatrix operator. From five scalars
// (num_mel_bins n, dft_length D, sample_rate, lower and upper edge in hertz) it
// builds the [D / 2 + 1, n] matrix of triangular mel filters that maps a one-sided
// spectrum onto n mel bands, in float32 arithmetic: the band points are spaced
// evenly on the mel scale over n + 2 steps and truncated to spectrum bins; band i
// rises from point i to point i + 1 and falls to point i + 2. Rows outside the
// matrix are skipped. n, D or the sample rate below 1, an n or D above
// kMaxSpectralLength, or a matrix above kMaxMelElements elements are refused with -10
// when the output shape is inferred. With constant inputs the graph folds the layer
// while it is built.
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

class MelWeightMatrixLayer : public LayerBase {
public:
    // The largest matrix the layer builds (2^24 elements, 64 MiB of float32).
    static constexpr uint64_t kMaxMelElements = uint64_t{1} << 24;

    explicit MelWeightMatrixLayer(int32_t outputDatatype) : outputDatatype_(outputDatatype) {}

    // Whether num_mel_bins and dft_length are known.
    bool canInferOutputShape() override;
    void compute() override;
    void checkBlobs() override;
    OutputShapeInfoList inferOutputShapes() override;
    DatatypeList inferOutputDatatypes() override { return {outputDatatype_}; }
    std::string getDisplayType() override { return "MelWeightMatrix"; }

    class OnnxBuilder : public LayerBuilder {
    public:
        // Opsets 10-24; "output_datatype" is the element type of the output.
        OnnxBuilder(util::ptree::IPTree& node, int32_t opset);
        std::shared_ptr<LayerBase> build(const std::shared_ptr<NodraInstance>& instance) override;

    private:
        int32_t outputDatatype_ = 1;
    };

private:
    struct Sizes {
        int64_t bands = 0;      // n
        int64_t dftLength = 0;  // D
    };
    // n and D, which set the output shape, checked.
    Sizes readSizes();
    // SR, checked; only the computation reads it.
    int64_t readSampleRate();

    int32_t outputDatatype_;
};

}  // namespace nodra::core
