// EinsumLayer (ONNX "Einsum", opsets 12 to 24): the sum of products of its inputs
// over the subscripts an equation names, e.g. "bij,bjk->bik" (blanks ignored,
// "..." for leading axes that all inputs that use it share in number, no arrow:
// the output takes the subscripts that occur once, alphabetically).
//
// The equation is checked when the layer is built and planned against the input
// shapes when the output shape is first asked for (and after clearCache): a table
// of subscripts with their broadcast extents, each input axis's subscript, the
// output axes. An equation that is a (batched) matrix product in one of eight role
// patterns (either input the left factor, either transposed) runs on the CPU as one
// batched product of the tensor operations and on an accelerator as one GEMM,
// folding A's batch into its rows when B has no batch; any other equation runs
// through the CPU einsum kernel. A fusion pass may fold a following multiplication
// by a scalar constant into `scale`, which multiplies the result on every path.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/graph/layer_base.h"
#include "core/graph/layer_builder.h"
#include "core/simd/einsum.h"
#include "util/shape.h"

namespace nodra::util::ptree {
class IPTree;
}

namespace nodra::core {

class EinsumLayer : public DNNLayerBase {
public:
    // The equation after the builder's checks: one term per input ('.' stands for
    // the ellipsis) and the output term.
    struct Equation {
        std::string text;  // as the model gives it, for messages
        std::vector<std::string> terms;
        std::string output;
        // An arrow is present: the output term is explicit, also when empty (the
        // sum over every subscript). Without one the output is implicit.
        bool explicitOutput = false;
    };

    // One subscript: its extent after broadcasting, how often it occurs in all
    // terms, and its letter (0 for an axis covered by the ellipsis).
    struct Subscript {
        uint32_t size = 1;
        int32_t count = 1;
        char letter = 0;
    };

    // An input axis: its subscript index and whether it is read under broadcasting.
    using AxisRef = simd::EinsumAxis;

    // A recognised product: output[batch] = op(A)[batch] x op(B)[batch].
    struct MatmulSpec {
        int32_t a = 0;
        int32_t b = 0;
        bool transA = false;
        bool transB = false;
    };

    struct Plan {
        int32_t ellipsisAxes = 0;
        std::vector<Subscript> subscripts;       // ellipsis axes, then letters a-z
        std::vector<std::vector<AxisRef>> axes;  // per input, per axis
        std::vector<int32_t> outputAxes;         // subscript per output axis
        Shape outputShape;
        bool isMatmul = false;
        MatmulSpec matmul;
    };

    // The builder's checks and normalisation; NodraLayerInitializeFailed (-10) with a
    // message that names the equation.
    static Equation parseEquation(const std::string& text);
    // The plan of the equation for these input shapes; NodraInvalidLayer (-10) with
    // a message that names the equation.
    static Plan planEquation(const Equation& equation, const std::vector<Shape>& inputs);
    // The product the plan's tables describe, if any.
    static bool detectMatmul(const Plan& plan, MatmulSpec& spec);

    explicit EinsumLayer(Equation equation);
    ~EinsumLayer() override;

    bool canInferOutputShape() override;
    void checkBlobs() override;
    OutputShapeInfoList inferOutputShapes() override;
    DatatypeList inferOutputDatatypes() override;
    bool acceptsEmptyInputs() override { return true; }
    void clearCache() override { planned_ = false; }
    bool isDnnSupported() override;
    // "Einsum", or "Einsum/Mul[FUSED]" when the scale is not 1 (NaN included).
    std::string getTypeName() override;
    bool prepareCpu() override;
    void computeCpu() override;
    void computeDnn() override;

    const Equation& getEquation() const { return equation_; }
    const Plan& getPlan() const { return plan_; }
    // The CPU path of the last computation: "batchMatmul" for a recognised product,
    // else the einsum kernel core's name ("EinsumAVX2", ...); empty before one.
    const std::string& getCpuPathName() const { return cpuPathName_; }

    // The factor of the result; the fusion pass multiplies it.
    float scale = 1.0f;

    class OnnxBuilder : public LayerBuilder {
    public:
        OnnxBuilder(util::ptree::IPTree& node, int32_t opset);
        std::shared_ptr<LayerBase> build(const std::shared_ptr<NodraInstance>& instance) override;

        Equation equation;
    };

private:
    // Plans from the current input shapes unless the plan was made for them.
    void buildEquationPlan();
    void setupGemmHandle(dnn::DnnAcceleratorModule& module, dnn::DnnMemoryRef output,
                         dnn::DnnMemoryRef a, dnn::DnnMemoryRef b, bool transA, bool transB);

    Equation equation_;
    Plan plan_;
    bool planned_ = false;
    std::vector<Shape> plannedShapes_;
    std::string cpuPathName_;
};

}  // namespace nodra::core
