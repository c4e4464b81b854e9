// NormalizationLayer: ONNX LpNormalization (p = 1 or 2, over one axis) and
// MeanVarianceNormalization (over a set of axes, [0, 2, 3] by default). Every group
// of elements that differ only along the normalized axes is divided by its L1 norm,
// its L2 norm, or shifted by its mean and divided by its standard deviation. A
// group with nothing to divide by (all zeros; equal values for mean-variance) gives
// zeros. Runs on the CPU over the thread pool or through the accelerator module's
// normalization group (mode code 0 L1, 1 L2, 2 mean-variance).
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

class NormalizationLayer : public DNNLayerBase {
public:
    enum Mode : int32_t { kL1 = 0, kL2 = 1, kMeanVariance = 2 };

    NormalizationLayer(int32_t mode, std::vector<int32_t> axes);

    static bool handlesOnnxOp(const std::string& opType);

    void checkBlobs() override;
    OutputShapeInfoList inferOutputShapes() override;
    DatatypeList inferOutputDatatypes() override;
    bool acceptsEmptyInputs() override { return true; }
    void clearCache() override { releaseDnnHandle(); }
    bool isDnnSupported() override;
    std::string getTypeName() override;
    bool skipCompute() override;
    void computeCpu() override;
    void computeDnn() override;

    int32_t getMode() const { return mode_; }
    const std::vector<int32_t>& getAxes() const { return axes_; }
    // The accelerator's axis bits for an input of that rank: -1 -> 1, -2 -> 2, -3 -> 4,
    // -4 -> 8 (axes in negative form), others 0.
    int32_t axisBits(int32_t rank) const;

    class OnnxBuilder : public LayerBuilder {
    public:
        OnnxBuilder(util::ptree::IPTree& node, const std::string& opType, int32_t opset);
        std::shared_ptr<LayerBase> build(const std::shared_ptr<NodraInstance>& instance) override;

        int32_t mode = kL2;
        std::vector<int32_t> axes{-1};
    };

private:
    int32_t mode_;
    std::vector<int32_t> axes_;
    // The input shape of the present accelerator handle; unsettled before the first.
    Shape handleShape_;
};

}  // namespace nodra::core
