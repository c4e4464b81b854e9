// IfLayer: the ONNX If operator. The layer owns the graphs of its "then_branch" and
// "else_branch" attributes. A run reads the first element of the condition (as
// float32: any value other than +0.0 and -0.0 selects then, NaN included), runs the
// chosen graph and makes each output a read-only alias of that graph's output: the
// data stays in the sub-graph and nothing is copied. The branches read the enclosing
// graphs' blobs directly; the layer's inputs after the condition are those blobs,
// the then branch's first and the else branch's after them (a blob both read comes
// twice), so that the enclosing graph orders the layer after their producers.
// A run whose condition selects the branch of the last reshape, with every input of
// the shape and type that reshape saw, skips the reshape: the branch graph keeps its
// folded constants, shapes, plans and buffers, and runs as its layers alone cost.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "core/graph/layer_base.h"
#include "core/graph/subgraph_holder_layer_builder.h"

namespace nodra::util::ptree {
class IPTree;
}

namespace nodra::core {

class GraphBuilder;

class IfLayer : public LayerBase {
public:
    IfLayer(std::unique_ptr<Graph> thenGraph, std::unique_ptr<Graph> elseGraph);
    ~IfLayer() override;

    // Only the condition and the chosen branch's values are read: the other branch's
    // values need not be settled or computed. Until the condition holds a value every
    // input counts as in LayerBase.
    bool inputsSettled() override;
    bool checkInputsReady() override;
    bool canInferOutputShape() override;
    bool run() override;
    // Output shapes follow the inputs' shapes and the branch; run() checks the branch.
    bool reshapeFollowsInputShapes() override { return true; }
    void compute() override;
    void checkBlobs() override;
    OutputShapeInfoList inferOutputShapes() override;
    DatatypeList inferOutputDatatypes() override;
    bool acceptsEmptyInputs() override { return true; }
    bool hasSubgraphs() override { return true; }
    std::vector<Graph*> getSubgraphs() override;
    bool isConstantFoldable() override;
    std::string getDisplayType() override { return "If"; }
    BlobList getOuterScopeOutputs() override;
    BlobList getOuterScopeInputs() override;

    // The branch the condition selects: true for then. Only the first element counts.
    static bool selectsThen(float condition) { return condition != 0.0f || condition != condition; }

    // Opsets 1-24. The branch graphs are built by buildSubgraphs (the builder code lives
    // with the graph builder, which it needs).
    class OnnxBuilder : public SubgraphHolderLayerBuilder {
    public:
        OnnxBuilder(util::ptree::IPTree& node, int32_t opset);
        ~OnnxBuilder() override;
        void buildSubgraphs(const ScopeList& scopes,
                            const std::weak_ptr<NodraInstance>& instance) override;
        std::shared_ptr<LayerBase> build(const std::shared_ptr<NodraInstance>& instance) override;

    private:
        std::unique_ptr<GraphBuilder> thenBuilder_;
        std::unique_ptr<GraphBuilder> elseBuilder_;
        std::unique_ptr<Graph> thenGraph_;
        std::unique_ptr<Graph> elseGraph_;
    };

private:
    Graph& chosenGraph();
    // The inputs that carry the chosen branch's outer values.
    BlobList branchInputs();
    // The positions [first, last) in the inputs of branchInputs(), without a copy of
    // the list (the readiness check of every run walks them).
    std::pair<size_t, size_t> branchInputRange();

    std::unique_ptr<Graph> then_;
    std::unique_ptr<Graph> else_;
    // The branch whose output shapes the last reshape set.
    const Graph* reshapedBranch_ = nullptr;
};

}  // namespace nodra::core
