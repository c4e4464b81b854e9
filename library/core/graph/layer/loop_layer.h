// LoopLayer: the ONNX Loop operator. The layer owns the graph of its "body"
// attribute, with inputs (iteration number, condition, N carried values) and outputs
// (condition, N carried values, K scan values). A run feeds the body the iteration
// number and the condition 1.0 as float32 tensors (scalars when the body declares
// them scalar, else of shape [1]) and the carried values, runs
// it until the trip count M is reached or (with a condition input) the body's
// condition is zero, hands the body's carried outputs to the next iteration, and
// gives the final carried values followed by the K scan outputs, each stacked over
// the iterations along a new first axis.
//
// M is read as int64, so every count up to INT64_MAX is exact; M <= 0 or an initial
// condition of zero runs no iteration. A scan value must keep its shape across the
// iterations (a change is refused before anything is stacked). When the trip count,
// the condition, the initial values and the outer values the body's control depends
// on are constant, the body is run while the graph is built to count the iterations,
// which settles the scan outputs' first dimension; that count, and folding the whole
// layer, stop after kMaxBuildIterations iterations and leave the count to the run.
#pragma once

#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "core/graph/layer_base.h"
#include "core/graph/subgraph_holder_layer_builder.h"

namespace nodra::util::ptree {
class IPTree;
}

namespace nodra::core {

class GraphBuilder;

class LoopLayer : public LayerBase {
public:
    // The most iterations run while the graph is built (counting or folding).
    static constexpr int64_t kMaxBuildIterations = 4096;
    // The most iterations one run takes: NODRA_LOOP_MAX_ITERATIONS (a whole number from
    // 1, read at each run), else this. A run that reaches it stops with
    // NodraInvalidLayer, and a constant trip count above it without a condition is
    // refused while the graph is built, so that no count can keep a prediction going
    // for ever.
    static constexpr int64_t kDefaultMaxRunIterations = 1000000;
    static int64_t maxRunIterations();

    // Takes the body over; n carried values, k scan outputs.
    LoopLayer(std::unique_ptr<Graph> body, int32_t n, int32_t k);
    ~LoopLayer() override;

    void compute() override;
    void checkBlobs() override;
    OutputShapeInfoList inferOutputShapes() override;
    DatatypeList inferOutputDatatypes() override;
    bool acceptsEmptyInputs() override { return true; }
    bool hasSubgraphs() override { return true; }
    std::vector<Graph*> getSubgraphs() override { return {body_.get()}; }
    bool isConstantFoldable() override;
    std::string getDisplayType() override { return "Loop"; }
    BlobList getOuterScopeOutputs() override;
    BlobList getOuterScopeInputs() override;

    // The trip count held by a blob: its first element as int64 (exact for int64
    // data). INT64_MAX without a blob; NodraInvalidLayer for a blob without elements.
    static int64_t tripCountOf(const std::shared_ptr<Blob>& blob);

    // Gives the body's carried-value inputs the element types of the initial values
    // (the types a model may leave out of the body); the graph builder calls it
    // before it infers the body's element types.
    void adoptCarriedDatatypes();

    bool isCounted() const { return counted_; }
    int64_t countedIterations() const { return iterationCount_; }
    const BlobList& getControlBlobs() const { return controlBlobs_; }

    // Opsets 1-24. The body graph is built by buildSubgraphs (the builder code lives
    // with the graph builder, which it needs).
    class OnnxBuilder : public SubgraphHolderLayerBuilder {
    public:
        OnnxBuilder(util::ptree::IPTree& node, int32_t opset);
        ~OnnxBuilder() override;
        void buildSubgraphs(const ScopeList& scopes,
                            const std::weak_ptr<NodraInstance>& instance) override;
        std::shared_ptr<LayerBase> build(const std::shared_ptr<NodraInstance>& instance) override;

    private:
        std::unique_ptr<GraphBuilder> bodyBuilder_;
        std::unique_ptr<Graph> body_;
    };

private:
    struct Control {
        int64_t tripCount = 0;
        bool hasCondition = false;
        bool condition = true;
    };

    void setBodyInputShapes();
    Control readControl();
    BlobList collectCarriedInputs();
    // Runs the iterations of compute; false when `limit` iterations ran and the loop
    // had not ended (nothing is written then).
    bool runLoop(int64_t limit);
    bool countIterations();
    // One body run of the layers the condition and the carried values depend on.
    void runControlPart();
    [[noreturn]] void fail(const std::string& message);

    std::unique_ptr<Graph> body_;
    int32_t n_ = 0;
    int32_t k_ = 0;
    bool counted_ = false;
    // The count was tried and gave up (too many iterations, or the body could not run).
    bool countGivenUp_ = false;
    int64_t iterationCount_ = 0;
    BlobList controlBlobs_;
    // Names of the body blobs the condition and the carried values depend on.
    std::set<std::string> controlNames_;
    Shape counterShape_;
    Shape conditionShape_;
};

}  // namespace nodra::core
