// QuantizeLinearLayer (ONNX QuantizeLinear) and DequantizeLinearLayer (ONNX
// DequantizeLinear): the map between real values and integer levels with a scale and
// an optional zero point, one pair for the whole tensor or one per slice along an
// axis. Both run on the CPU, on the calling thread, in float32.
//
// Quantize: level = clamp(nearbyint(x / scale) + zero point) (round half to even),
// clamped to the range of the zero point's type (uint8 without a zero point); a NaN
// quotient gives the zero point, infinities give a bound.
// Dequantize: y = (x - zero point) * scale; an int32 zero point is not subtracted.
//
// Before computing, both layers refuse (NodraInvalidLayer) an empty scale, a scale
// whose count is neither 1 (per tensor, whatever the axis) nor x's dimension at the
// axis, a per-axis axis outside x's rank, and a zero point whose count differs from
// the scale's.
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

class QuantizeLinearLayer : public LayerBase {
public:
    explicit QuantizeLinearLayer(int32_t axis);

    void compute() override;
    void checkBlobs() override;
    OutputShapeInfoList inferOutputShapes() override;
    DatatypeList inferOutputDatatypes() override;
    // An empty x gives an empty output; an empty scale is refused by compute.
    bool acceptsEmptyInputs() override { return true; }
    std::string getDisplayType() override { return "QuantizeLinear"; }

    int32_t getAxis() const { return axis_; }

    class OnnxBuilder : public LayerBuilder {
    public:
        OnnxBuilder(util::ptree::IPTree& node, int32_t opset);
        std::shared_ptr<LayerBase> build(const std::shared_ptr<NodraInstance>& instance) override;

    private:
        int32_t axis_ = 1;
    };

private:
    int32_t axis_;
};

class DequantizeLinearLayer : public LayerBase {
public:
    explicit DequantizeLinearLayer(int32_t axis);

    void compute() override;
    void checkBlobs() override;
    OutputShapeInfoList inferOutputShapes() override;
    DatatypeList inferOutputDatatypes() override;
    bool acceptsEmptyInputs() override { return true; }
    std::string getDisplayType() override { return "DequantizeLinear"; }

    int32_t getAxis() const { return axis_; }

    class OnnxBuilder : public LayerBuilder {
    public:
        OnnxBuilder(util::ptree::IPTree& node, int32_t opset);
        std::shared_ptr<LayerBase> build(const std::shared_ptr<NodraInstance>& instance) override;

    private:
        int32_t axis_ = 1;
    };

private:
    int32_t axis_;
};

// The level range of QuantizeLinear for a zero point of that element type: int8
// [-128, 127], int16 [-32768, 32767], uint16 [0, 65535], any other type (and no
// zero point) [0, 255].
struct QuantizeRange {
    float low;
    float high;
};
QuantizeRange quantizeRangeOf(int32_t zeroPointDatatype);

// One level: nearbyint(x / scale) + zeroPoint in float32 (round half to even),
// clamped to the range; a NaN quotient gives the zero point, as a float-to-integer
// conversion gives 0 for NaN.
float quantizeLevel(float x, float scale, float zeroPoint, QuantizeRange range);

}  // namespace nodra::core
