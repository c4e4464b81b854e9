// RandomLayer: fills its one output with pseudo-random numbers (ONNX RandomNormal,
// RandomUniform, RandomNormalLike, RandomUniformLike, Bernoulli). The first two take
// their shape from the "shape" attribute, the Like forms and Bernoulli from input 0;
// Bernoulli draws 1 with the probability its input gives per element, else 0.
//
// Each layer owns a Mersenne Twister seeded once, at construction: from the "seed"
// attribute, else from the nondeterministic device. It is never reseeded, so every
// prediction draws new numbers, while two networks built from a model with a seed
// repeat the same sequence. The layer is never constant-folded. An accelerator module
// may generate normal and uniform numbers with its own generator; Bernoulli always
// runs on the CPU.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/graph/layer/random_deviates.h"
#include "core/graph/layer_base.h"
#include "core/graph/layer_builder.h"
#include "util/shape.h"

namespace nodra::util::ptree {
class IPTree;
}

namespace nodra::core {

class RandomLayer : public DNNLayerBase {
public:
    // Layer kinds.
    static constexpr int32_t kNormal = 0;
    static constexpr int32_t kUniform = 1;
    static constexpr int32_t kNormalLike = 2;
    static constexpr int32_t kUniformLike = 3;
    static constexpr int32_t kBernoulli = 4;

    // "RandomNormal", "RandomUniform", "RandomNormalLike", "RandomUniformLike",
    // "Bernoulli".
    static bool handlesOnnxOp(const std::string& opType);

    // dtype 0: the element type of input 0. `shape` serves kinds 0 and 1 (0 is a real
    // size there). The generator is seeded with `seed` taken as uint32.
    RandomLayer(int32_t kind, int32_t dtype, Shape shape, int32_t seed, float mean, float scale,
                float low, float high);

    void checkBlobs() override;
    OutputShapeInfoList inferOutputShapes() override;
    DatatypeList inferOutputDatatypes() override;
    // A Like form of an empty input gives an empty output.
    bool acceptsEmptyInputs() override { return true; }
    bool isConstantFoldable() override { return false; }
    bool isDnnSupported() override;
    std::string getTypeName() override;
    bool skipCompute() override;
    void computeCpu() override;
    void computeDnn() override;

    // The accelerator's distribution code: 1 normal (kinds 0, 2), 0 uniform (1, 3),
    // 2 Bernoulli (4); NodraInvalidState for any other kind.
    int32_t distributionCode() const;
    int32_t getKind() const { return kind_; }
    // The seed a handle created now would start from: the initial seed plus the
    // elements generated on the accelerator so far (int32 wrap-around).
    int32_t getSeed() const { return seed_; }

    class OnnxBuilder : public LayerBuilder {
    public:
        OnnxBuilder(util::ptree::IPTree& node, const std::string& opType, int32_t opset);
        std::shared_ptr<LayerBase> build(const std::shared_ptr<NodraInstance>& instance) override;

        int32_t kind = -1;
        int32_t dtype = 0;
        float mean = 0.0f;
        float scale = 1.0f;
        float high = 1.0f;
        float low = 0.0f;
        // The "seed" attribute converted to int32 (truncated toward zero, saturated,
        // NaN as 0); without one, a value from the nondeterministic device.
        int32_t seed = 0;
        bool seedGiven = false;
        Shape shape = Shape::makeScalar();
    };

private:
    bool isLikeOrBernoulli() const { return kind_ >= kNormalLike; }
    void drawNormal(float* y, uint64_t count);

    int32_t dtype_;
    Shape shape_;
    int32_t kind_;
    int32_t seed_;
    float mean_;
    float scale_;
    float high_;
    float low_;
    random_draws::Generator generator_;
};

}  // namespace nodra::core
