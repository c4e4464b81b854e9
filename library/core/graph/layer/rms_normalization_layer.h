// RootMeanSquareNormalizationLayer: y = x / sqrt(mean(x * x over the axes) + epsilon).
// No model format names it: the fusion pass makes it from the written-out chain
// x * (1 / sqrt(ReduceMean(x * x) + epsilon)). The axes are those of the matched
// ReduceMean (an empty list reduces every axis). Runs on the CPU in one pass of
// statistics and one of scaling per group, or through the accelerator module; inputs
// of rank 5 and more are shown to the module as a folded four-axis record.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/graph/layer_base.h"
#include "util/shape.h"

namespace nodra::core {

class RootMeanSquareNormalizationLayer : public DNNLayerBase {
public:
    // Named "root_mean_square_normalization_fused_" + `sourceName` (the name of the
    // layer whose output it takes over).
    RootMeanSquareNormalizationLayer(std::weak_ptr<NodraInstance> instance,
                                     std::vector<int32_t> axes, const std::string& sourceName,
                                     float epsilon);

    bool canInferOutputShape() override;
    void checkBlobs() override;
    OutputShapeInfoList inferOutputShapes() override;
    DatatypeList inferOutputDatatypes() override;
    void clearCache() override { releaseDnnHandle(); }
    bool isDnnSupported() override { return true; }
    std::string getTypeName() override { return "RootMeanSquareNormalization"; }
    void computeCpu() override;
    void computeDnn() override;

    const std::vector<int32_t>& getAxes() const { return axes_; }
    float getEpsilon() const { return epsilon_; }
    // Bit (rank - 1 - a) for every reduced axis a of the current input.
    uint32_t getAxesMask() const { return axesMask_; }

    // The four-axis view of an input for the module: runs of neighbouring reduced
    // axes (those of the list and every axis of extent 1) and of kept axes merged.
    // `mask` has bit (folded rank - 1 - i) for every reduced folded axis i.
    struct Folded {
        std::vector<uint64_t> dims;
        uint32_t mask = 0;
    };
    static Folded fold(const std::vector<uint64_t>& dims, const std::vector<int32_t>& axes);

private:
    // Runs the module with the mask, making a new handle when the mask changed or
    // the module does not take the memories.
    void runWithMask(dnn::DnnAcceleratorModule& module, const dnn::DnnMemoryRef& output,
                     const dnn::DnnMemoryRef& input, uint32_t mask);

    std::vector<int32_t> axes_;
    float epsilon_;
    uint32_t axesMask_ = 0;
    std::optional<uint32_t> lastMask_;
};

}  // namespace nodra::core
