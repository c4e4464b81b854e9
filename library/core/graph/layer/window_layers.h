// The window layers BlackmanWindow, HammingWindow and HannWindow: from a scalar size
// N (any numeric type, read as float32) a float32 window of L = trunc(N) values in
// the periodic (denominator N) or the symmetric (N - 1) form. The three share the
// builder, the blob check and the output shape and differ only in their
// coefficient. A negative size, or one above kMaxSpectralLength, is refused with
// -10 when the output shape is inferred. With a constant size the graph folds the
// layer while it is built.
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

class WindowLayer : public LayerBase {
public:
    // With one input: whether the size is known.
    bool canInferOutputShape() override;
    void compute() override;
    void checkBlobs() override;
    OutputShapeInfoList inferOutputShapes() override;
    DatatypeList inferOutputDatatypes() override;

    // The attributes of all three operators (opsets 17-24): "output_datatype" must be
    // 1 (float32), "periodic" selects the form.
    class BuilderBase : public LayerBuilder {
    public:
        BuilderBase(util::ptree::IPTree& node, int32_t opset);

    protected:
        int32_t periodic_ = 1;
    };

protected:
    explicit WindowLayer(int32_t periodic) : periodic_(periodic) {}
    // Coefficient i of the window with that denominator, in float32.
    virtual float coefficient(uint32_t i, double denominator) const = 0;

private:
    // The size input's first value as float32.
    float readSize();

    int32_t periodic_;
};

// A window layer of one formula: Formula::kName is the operator and display type,
// Formula::coefficient(i, D) coefficient i in float32.
template <class Formula>
class WindowLayerOf : public WindowLayer {
public:
    explicit WindowLayerOf(int32_t periodic) : WindowLayer(periodic) {}
    std::string getDisplayType() override { return Formula::kName; }

    class OnnxBuilder : public BuilderBase {
    public:
        using BuilderBase::BuilderBase;
        std::shared_ptr<LayerBase> build(const std::shared_ptr<NodraInstance>& instance) override {
            auto layer = std::make_shared<WindowLayerOf>(periodic_);
            initLayer(*layer, instance);
            return layer;
        }
    };

protected:
    float coefficient(uint32_t i, double denominator) const override {
        return Formula::coefficient(i, denominator);
    }
};

// 0.42 - 0.5 cos(2 pi i / D) + 0.08 cos(4 pi i / D).
struct BlackmanFormula {
    static constexpr const char* kName = "BlackmanWindow";
    static float coefficient(uint32_t i, double denominator);
};

// 25/46 - 21/46 cos(2 pi i / D), the first term the float32 value of 25/46.
struct HammingFormula {
    static constexpr const char* kName = "HammingWindow";
    static float coefficient(uint32_t i, double denominator);
};

// 0.5 - 0.5 cos(2 pi i / D).
struct HannFormula {
    static constexpr const char* kName = "HannWindow";
    static float coefficient(uint32_t i, double denominator);
};

using BlackmanWindowLayer = WindowLayerOf<BlackmanFormula>;
using HammingWindowLayer = WindowLayerOf<HammingFormula>;
using HannWindowLayer = WindowLayerOf<HannFormula>;

}  // namespace nodra::core
