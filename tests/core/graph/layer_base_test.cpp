/*
 * Checks how the layer base classes choose between accelerator and CPU, test readiness, fold
 * constants, report errors and skip needless reshapes. Small test layers are driven either through
 * a graph or by hand, in which case setup() comes first, then the blobs are put into the input and
 * output slots, and only then is the layer prepared or run. Failures are provoked by changing the
 * module, the instance or the layer after it has been set up. The outcome is read from the layer's
 * run counters, log text and display type, and from the fake module's count of live handles.
 */
#include "core/graph/layer_base.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/graph/blob.h"
#include "core/graph/layer/eltwise_layer.h"
#include "core/graph/layer_builder.h"
#include "runtime/nodra_instance.h"
#include "support/fake_accelerator_module.h"
#include "support/test_graph_builder.h"
#include "support/test_layers.h"
#include "util/exceptions.h"
#include "util/model_format/ptree_adapter.h"

namespace layer_base_test {
namespace {

using nodra::NodraInstance;
using nodra::core::Blob;
using nodra::core::BlobList;
using nodra::core::Graph;
using nodra::core::Shape;
using nodra::dnn::DimXYZW;
using nodra::test::AddConstantLayer;
using nodra::test::DnnAddLayer;
using nodra::test::FakeAcceleratorModule;
using nodra::test::FakeOp;
using nodra::test::IdentityLayer;
using nodra::test::InplaceReluLayer;
using nodra::test::makeInstanceWithAccelerator;
using nodra::test::readFloats;
using nodra::test::TestGraphBuilder;
using nodra::test::writeFloats;
using nodra::util::exceptions::NodraBroken;
using nodra::util::exceptions::NodraDnnError;
using nodra::util::exceptions::NodraException;
using nodra::util::exceptions::NodraInvalidLayer;
using nodra::util::exceptions::NodraInvalidState;
using nodra::util::exceptions::NodraLayerInitializeFailed;
using nodra::util::exceptions::NodraUnsupportedDnnLayer;

// Declines memory queries by their flag: layers ask for inputs with their own flag and
// for outputs with flag 0.
class DecliningModule : public FakeAcceleratorModule {
public:
    bool declineFlagged = false;
    bool declineUnflagged = false;

    bool canAllocateMemory(DimXYZW shape, int flag) override {
        // The flag selects which switch applies, so inputs and outputs can be refused
        // independently. With only declineUnflagged set, a query with a non-zero flag still goes
        // on to the base class, while one with flag 0 is refused.
        if (flag != 0 ? declineFlagged : declineUnflagged) return false;
        return FakeAcceleratorModule::canAllocateMemory(shape, flag);
    }
};

// Makes a blob a layer can read at once. Type and shape are set before the data is written, and
// finishUpdate() comes last, because a blob that is written but not finished does not count as
// ready.
std::shared_ptr<Blob> filledBlob(const std::string& name,
                                 const std::shared_ptr<NodraInstance>& instance,
                                 const Shape& shape, const std::vector<float>& values) {
    auto blob = std::make_shared<Blob>(name, instance);
    blob->setDatatype(1);
    blob->setShape(shape);
    writeFloats(*blob, values);
    blob->finishUpdate();
    return blob;
}

// Has a type but no shape. It serves as an output for a layer to shape, or as an input that is
// still unsettled.
std::shared_ptr<Blob> emptyBlob(const std::string& name,
                                const std::shared_ptr<NodraInstance>& instance) {
    auto blob = std::make_shared<Blob>(name, instance);
    blob->setDatatype(1);
    return blob;
}

// x(4) -> l (DnnAdd +1) -> y on an instance with the module.
struct DnnGraph {
    // Without an instance one is made around the module. A caller that passes its own instance
    // must already have attached the module to it.
    explicit DnnGraph(std::shared_ptr<FakeAcceleratorModule> m,
                      std::shared_ptr<NodraInstance> instance = nullptr)
        : module(std::move(m)),
          builder(instance ? std::move(instance) : makeInstanceWithAccelerator(module)) {
        builder.input("x", Shape(4));
        layer = builder.add("l", std::make_shared<DnnAddLayer>(1.0f), {"x"}, {"y"});
        builder.output("y");
        // The graph is built here, so whatever a test changes on the module or the layer
        // afterwards takes effect at the first predict().
        graph = builder.build();
    }
    void setInput(const std::vector<float>& values) {
        graph->setInputBlobData(0, values.data(), values.size() * sizeof(float));
    }
    std::vector<float> output() { return readFloats(*graph->getBlobManager().getOutput(0)); }

    // Must stay declared before builder: members are initialised in this order, and builder's
    // initialiser reads module because the parameter m has been moved from by then.
    std::shared_ptr<FakeAcceleratorModule> module;
    TestGraphBuilder builder;
    std::shared_ptr<DnnAddLayer> layer;
    std::unique_ptr<Graph> graph;
};

TEST(DnnLayerFallback, Table) {
    // One way for the accelerator path to fail, together with the exact log it must leave.
    // `arrange` is applied after the graph is built and before its first run.
    struct Case {
        const char* label;
        std::function<void(DecliningModule&, DnnAddLayer&)> arrange;
        std::string log;
    };
    const std::vector<Case> cases = {
        {"module declines an input",
         [](DecliningModule& m, DnnAddLayer& l) {
             l.inputAllocFlag = true;
             m.declineFlagged = true;
         },
         "cpu fallback:cannot alloc input blob."},
        {"module declines the layer", [](DecliningModule&, DnnAddLayer& l) { l.supported = false; },
         "cpu fallback:current dnn module is not supported this layer."},
        {"module declines the output",
         [](DecliningModule& m, DnnAddLayer& l) {
             // Makes the layer ask for its inputs with its own flag, so those queries pass and
             // only the output query, which has flag 0, is refused. Without it the input could be
             // declined first and the log would differ.
             l.inputAllocFlag = true;
             m.declineUnflagged = true;
         },
         "cpu fallback:Cannot alloc output buffer. DNN Layer:DnnAdd_DNN"},
        {"accelerator error",
         [](DecliningModule&, DnnAddLayer& l) {
             // Thrown from inside the accelerator run, so here the fallback happens while
             // computing and not while memory is being queried.
             l.raiseInDnn = [] { throw NodraDnnError("device lost"); };
         },
         "cpu fallback:device lost"},
        {"operator the module cannot run",
         [](DecliningModule&, DnnAddLayer& l) {
             l.raiseInDnn = [] { throw NodraUnsupportedDnnLayer("DnnAdd_DNN", "no kernel"); };
         },
         "cpu fallback:no kernel DNN Layer:DnnAdd_DNN"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        auto module = std::make_shared<DecliningModule>();
        DnnGraph g(module);
        DnnAddLayer& layer = *g.layer;
        // Establishes that the layer starts on the accelerator, so the fallback checked below is
        // the work of `arrange`.
        ASSERT_TRUE(layer.isDnnEnabled());
        ASSERT_EQ(layer.getDisplayType(), "DnnAdd_DNN");

        c.arrange(*module, layer);
        g.setInput({1, -2, 3, 4});
        g.graph->predict();
        // The prediction that hits the failure still delivers the right result: the CPU adds 1 to
        // each input within the same call.
        EXPECT_EQ(g.output(), (std::vector<float>{2, -1, 4, 5}));
        EXPECT_EQ(layer.cpuCount, 1);
        EXPECT_EQ(layer.dnnCount, 0);
        EXPECT_EQ(layer.getLogText(), c.log);
        EXPECT_EQ(layer.getDisplayType(), "DnnAdd");
        EXPECT_FALSE(layer.isDnnEnabled());
        // Falling back must also release the accelerator handle, whether or not one had been
        // created by then.
        EXPECT_EQ(module->liveHandles(), 0u);

        // The layer stays on the CPU until the graph reshapes all layers.
        module->declineFlagged = module->declineUnflagged = false;
        layer.supported = true;
        layer.raiseInDnn = nullptr;
        // The cause of the failure is gone, yet this run must still use the CPU: cpuCount goes to
        // 2 and dnnCount stays 0.
        g.setInput({0, 0, 0, 0});
        g.graph->predict();
        EXPECT_EQ(layer.cpuCount, 2);
        EXPECT_EQ(layer.dnnCount, 0);

        // A new input shape reshapes everything: the accelerator is tried again.
        g.graph->setInputShape(0, Shape(2, 2));
        g.setInput({5, 6, 7, 8});
        g.graph->predict();
        EXPECT_EQ(g.output(), (std::vector<float>{6, 7, 8, 9}));
        EXPECT_EQ(layer.dnnCount, 1);
        EXPECT_EQ(layer.cpuCount, 2);
        // A successful return to the accelerator also clears the old fallback reason, and one new
        // handle is live.
        EXPECT_EQ(layer.getLogText(), "");
        EXPECT_EQ(layer.getDisplayType(), "DnnAdd_DNN");
        EXPECT_EQ(module->liveHandles(), 1u);
    }
}

TEST(DnnLayerFallback, ForcedLayerIsNotTriedAgain) {
    auto module = std::make_shared<DecliningModule>();
    DnnGraph g(module);
    // A CPU choice made by the caller outlasts a reshape, unlike a fallback. After the input shape
    // changes, the second prediction is again counted on the CPU.
    g.layer->setForceCpu(true);
    g.setInput({1, 2, 3, 4});
    g.graph->predict();
    g.graph->setInputShape(0, Shape(2, 2));
    g.setInput({1, 2, 3, 4});
    g.graph->predict();
    EXPECT_EQ(g.layer->dnnCount, 0);
    EXPECT_EQ(g.layer->cpuCount, 2);
    EXPECT_EQ(g.layer->getDisplayType(), "DnnAdd");
}

// Only accelerator errors lead to a fallback. Any other exception must reach the caller, with the
// layer still enabled, no reason logged and no CPU run to hide it.
TEST(DnnLayerFallback, OtherExceptionsPass) {
    auto module = std::make_shared<DecliningModule>();
    DnnGraph g(module);
    g.layer->raiseInDnn = [] { throw std::runtime_error("not an accelerator error"); };
    g.setInput({1, 2, 3, 4});
    EXPECT_THROW(g.graph->predict(), std::runtime_error);
    EXPECT_TRUE(g.layer->isDnnEnabled());
    EXPECT_EQ(g.layer->getLogText(), "");
    EXPECT_EQ(g.layer->cpuCount, 0);

    g.layer->raiseInDnn = [] { throw NodraInvalidState("bad state"); };
    g.setInput({1, 2, 3, 4});  // keeps the layer from folding (on the CPU) in the next run
    try {
        g.graph->predict();
        // Reached only if predict() raises nothing; without this line the test would then pass
        // silently.
        ADD_FAILURE() << "no error";
    } catch (const NodraInvalidState& error) {
        // The layer's name and display type are put in front of the message. The type still ends
        // in _DNN because no fallback took place.
        EXPECT_STREQ(error.text(), "Layer:l(DnnAdd_DNN) Error:bad state");
    }
    EXPECT_TRUE(g.layer->isDnnEnabled());
}

// Makes accelerator errors fatal: they are still recorded as a fallback but are then raised to the
// caller.
class FatalInstance : public NodraInstance {
public:
    bool isDnnErrorFatal() override { return true; }
};

TEST(DnnLayerFallback, FatalErrorIsRaisedAfterFallingBack) {
    auto module = std::make_shared<DecliningModule>();
    auto instance = std::make_shared<FatalInstance>();
    // The module is attached by hand because makeInstanceWithAccelerator() creates the instance
    // itself and could not supply this subclass.
    instance->setAcceleratorWrapper(std::make_shared<nodra::DnnAcceleratorWrapper>(module));
    DnnGraph g(module, instance);
    g.layer->raiseInDnn = [] { throw NodraDnnError("device lost"); };
    g.setInput({1, 2, 3, 4});
    EXPECT_THROW(g.graph->predict(), NodraDnnError);
    EXPECT_EQ(g.layer->getLogText(), "cpu fallback:device lost");
    EXPECT_FALSE(g.layer->isDnnEnabled());
    // The layer has switched to the CPU, but the error leaves predict() before the CPU kernel
    // runs.
    EXPECT_EQ(g.layer->cpuCount, 0);
}

TEST(DnnLayerFallback, ModuleGoneBetweenPrepareAndCompute) {
    auto module = std::make_shared<DecliningModule>();
    auto instance = makeInstanceWithAccelerator(module);
    auto x = filledBlob("x", instance, Shape(2), {1, 2});
    auto y = emptyBlob("y", instance);
    DnnAddLayer layer(1.0f);
    layer.setup("l", 1, instance);
    layer.getInputs()[0] = x;
    layer.getOutputs()[0] = y;
    // Prepares the layer while the module is still present, so it enters compute() with the
    // accelerator enabled.
    ASSERT_TRUE(layer.reshape());
    ASSERT_TRUE(layer.isDnnEnabled());

    instance->setAcceleratorWrapper(nullptr);
    // Called directly and not through run(), so the loss of the module is met in compute() itself,
    // which must fall back and still produce the result.
    layer.compute();
    EXPECT_EQ(layer.cpuCount, 1);
    EXPECT_EQ(layer.getLogText(), "cpu fallback:accelerator module is not available.");
    EXPECT_FALSE(layer.isDnnEnabled());
    // compute() was called on its own, so the test finishes the update of the output before
    // reading it.
    y->finishUpdate();
    EXPECT_EQ(readFloats(*y), (std::vector<float>{2, 3}));
}

TEST(DnnLayerBase, PathFlags) {
    // This instance has a thread count but no accelerator module.
    auto cpu = std::make_shared<NodraInstance>(1);
    DnnAddLayer layer;
    layer.setup("l", 1, cpu);
    // On before any module is known; the first preparation without one turns it off.
    EXPECT_TRUE(layer.isDnnEnabled());
    EXPECT_EQ(layer.getDisplayType(), "DnnAdd_DNN");
    auto x = filledBlob("x", cpu, Shape(2), {1, 2});
    layer.getInputs()[0] = x;
    layer.getOutputs()[0] = emptyBlob("y", cpu);
    EXPECT_TRUE(layer.reshape());
    EXPECT_FALSE(layer.isDnnEnabled());
    EXPECT_EQ(layer.getDisplayType(), "DnnAdd");
    layer.enableDnn();  // no module: nothing
    EXPECT_FALSE(layer.isDnnEnabled());

    auto module = FakeAcceleratorModule::create();
    auto instance = makeInstanceWithAccelerator(module);
    DnnAddLayer onModule;
    onModule.setup("m", 1, instance);
    onModule.setForceCpu(false);  // still turns the accelerator off
    EXPECT_FALSE(onModule.isDnnEnabled());
    // With a module present, enableDnn() undoes a fallback completely: the path is on again and
    // the logged reason is gone.
    onModule.fallbackToCpu("reason");
    onModule.enableDnn();
    EXPECT_TRUE(onModule.isDnnEnabled());
    EXPECT_EQ(onModule.getLogText(), "");

    // Once the CPU is forced, enableDnn() has no effect at all; even the logged reason is kept.
    onModule.setForceCpu(true);
    onModule.fallbackToCpu("reason");
    onModule.enableDnn();
    EXPECT_FALSE(onModule.isDnnEnabled());
    EXPECT_EQ(onModule.getLogText(), "cpu fallback:reason");
    EXPECT_TRUE(onModule.isForceCpu());
}

TEST(DnnLayerBase, InputIndexSkipsAcceptedEmptyInputs) {
    auto module = FakeAcceleratorModule::create();
    auto instance = makeInstanceWithAccelerator(module);
    DnnAddLayer layer(0.0f, 3);
    layer.setup("l", 1, instance);
    layer.emptyInputsAccepted = true;
    // [absent, empty shape, ordinary]: the ordinary input is asked with index 1.
    auto empty = std::make_shared<Blob>("e", instance);
    empty->setDatatype(1);
    empty->setShape(Shape(std::vector<int32_t>{0}));
    layer.getInputs()[1] = empty;
    layer.getInputs()[2] = filledBlob("x", instance, Shape(2), {1, 2});
    layer.getOutputs()[0] = emptyBlob("y", instance);
    layer.prepare();
    // The index passed to the layer is not the position in getInputs(): the ordinary blob sits at
    // position 2 and is asked about as 1. The absent and the empty input are not asked about, so
    // there is a single query.
    EXPECT_EQ(layer.allocFlagQueries, (std::vector<size_t>{1}));
}

TEST(DnnLayerBase, SequenceInputStaysOnTheCpu) {
    auto module = FakeAcceleratorModule::create();
    auto instance = makeInstanceWithAccelerator(module);
    DnnAddLayer layer(0.0f, 1);
    layer.setup("l", 1, instance);
    auto sequence = std::make_shared<Blob>("s", instance);
    sequence->setDatatype(1);
    // A sequence holds a list of tensors and has no single shape to ask memory for, so it is
    // treated like an input the module declined.
    sequence->makeSequenceWithShapes({Shape(2)});
    layer.getInputs()[0] = sequence;
    layer.getOutputs()[0] = emptyBlob("y", instance);
    // Falling back is not a failure: prepare() still returns true, and only the enabled flag and
    // the log show the change.
    EXPECT_TRUE(layer.prepare());
    EXPECT_FALSE(layer.isDnnEnabled());
    EXPECT_EQ(layer.getLogText(), "cpu fallback:cannot alloc input blob.");
}

TEST(DnnLayerBase, HandleIsDestroyedThroughTheModule) {
    auto module = FakeAcceleratorModule::create();
    auto instance = makeInstanceWithAccelerator(module);
    {
        DnnAddLayer layer;
        layer.setup("l", 1, instance);
        layer.setDnnHandle(module->createHandle());
        EXPECT_EQ(module->liveHandles(), 1u);
        layer.setDnnHandle(module->createHandle());  // the old one goes first
        EXPECT_EQ(module->liveHandles(), 1u);
        // The layer hands out a weak reference, so a caller can see that the handle is gone but
        // cannot keep it alive.
        EXPECT_FALSE(layer.getDnnHandle().expired());
        layer.disableDnn();
        EXPECT_EQ(module->liveHandles(), 0u);
        EXPECT_TRUE(layer.getDnnHandle().expired());
        // Left in place on purpose, so that the destructor of the layer has a handle to release at
        // the end of the block.
        layer.setDnnHandle(module->createHandle());
    }
    EXPECT_EQ(module->liveHandles(), 0u);
    // Three handles were made and each is destroyed once: the first on replacement, the second by
    // disableDnn(), the third by the destructor.
    EXPECT_EQ(module->calls(FakeOp::destroyHandle), 3);
}

TEST(LayerBase, ReshapeWithUnsettledInputUnsettlesOutputs) {
    auto instance = std::make_shared<NodraInstance>(1);
    IdentityLayer layer;
    layer.setup("l", 1, instance);
    auto x = emptyBlob("x", instance);
    // The output starts with a shape and data, so the test can see that reshape() takes the stale
    // shape away when the input has none.
    auto y = filledBlob("y", instance, Shape(2), {1, 2});
    layer.getInputs()[0] = x;
    layer.getOutputs()[0] = y;
    EXPECT_FALSE(layer.reshape());
    EXPECT_TRUE(y->isUnsettled());
    // An unsettled input is no error: run() returns false and the kernel is not called.
    EXPECT_FALSE(layer.run());
    EXPECT_EQ(layer.computeCount, 0);
}

TEST(LayerBase, WrongNumberOfInferredOutputs) {
    class TwoInfos : public IdentityLayer {
    public:
        // Reports two shapes for a layer with one output; the mismatch must be refused with the
        // layer's name in the message.
        nodra::core::OutputShapeInfoList inferOutputShapes() override {
            return {Shape(1), Shape(1)};
        }
    };
    auto instance = std::make_shared<NodraInstance>(1);
    TwoInfos layer;
    layer.setup("odd", 1, instance);
    layer.getInputs()[0] = filledBlob("x", instance, Shape(1), {1});
    layer.getOutputs()[0] = emptyBlob("y", instance);
    try {
        layer.reshape();
        ADD_FAILURE() << "no error";
    } catch (const NodraLayerInitializeFailed& error) {
        EXPECT_STREQ(error.text(), "Unexpected output num inside the layer odd");
    }
}

TEST(LayerBase, UnconnectedOptionalOutput) {
    class TwoOutputs : public IdentityLayer {
    public:
        // Gives the layer two output slots, of which the test fills only the first.
        TwoOutputs() { setBlobCounts(1, 2); }
        void checkBlobs() override {}
        // One shape per output slot, including the unconnected one, since a count that does not
        // match is refused.
        nodra::core::OutputShapeInfoList inferOutputShapes() override {
            const Shape shape = getInputs()[0]->getShape();
            return {shape, shape};
        }
    };
    auto instance = std::make_shared<NodraInstance>(1);
    TwoOutputs layer;
    layer.setup("two", 1, instance);
    auto x = filledBlob("x", instance, Shape(2), {1, 2});
    layer.getInputs()[0] = x;
    layer.getOutputs()[0] = emptyBlob("y", instance);  // output 1 stays unconnected
    EXPECT_TRUE(layer.run());
    EXPECT_EQ(readFloats(*layer.getOutputs()[0]), (std::vector<float>{1, 2}));
    x->setConstant(true);
    // Folding must pass over the empty slot too, and mark the connected output as constant.
    EXPECT_TRUE(layer.isConstantFoldable());
    EXPECT_TRUE(layer.getOutputs()[0]->isConstant());
}

TEST(LayerBase, ReadyChecks) {
    auto instance = std::make_shared<NodraInstance>(1);
    IdentityLayer layer;
    layer.setup("l", 1, instance);
    auto x = emptyBlob("x", instance);
    // Readiness is reached in steps: a shape alone is not enough, nor is written data, until
    // finishUpdate() closes the update.
    x->setShape(Shape(2));
    layer.getInputs()[0] = x;
    layer.getOutputs()[0] = emptyBlob("y", instance);
    EXPECT_FALSE(layer.checkInputsReady());  // never written
    writeFloats(*x, {1, 2});
    EXPECT_FALSE(layer.checkInputsReady());  // written, not finished
    x->finishUpdate();
    EXPECT_TRUE(layer.checkInputsReady());
    EXPECT_TRUE(layer.run());
    EXPECT_EQ(readFloats(*layer.getOutputs()[0]), (std::vector<float>{1, 2}));

    auto empty = emptyBlob("e", instance);
    empty->setShape(Shape(std::vector<int32_t>{3, 0}));
    // With shape (3,0) there is nothing to write, so finishing the update is enough to make the
    // blob ready.
    empty->finishUpdate();
    layer.getInputs()[0] = empty;
    // An input of no element is ready like any other; the output of no element that
    // comes of it is left empty without a call of the kernel.
    EXPECT_TRUE(layer.inputsSettled());
    EXPECT_TRUE(layer.checkInputsReady());
    const int computed = layer.computeCount;
    // A true result therefore does not prove that the kernel ran; the shape (3,0) is still passed
    // on to the output.
    EXPECT_TRUE(layer.run());
    EXPECT_EQ(layer.computeCount, computed);
    EXPECT_EQ(layer.getOutputs()[0]->getShape(), Shape(std::vector<int32_t>{3, 0}));
}

TEST(LayerBase, InPlaceInputTakenOverByOutputIsReady) {
    auto instance = std::make_shared<NodraInstance>(1);
    auto x = filledBlob("x", instance, Shape(3), {-1, 0, 2});
    auto y = emptyBlob("y", instance);
    // y takes over the buffer of x, which leaves x marked as removed. The values 5 written next
    // overwrite what x held.
    y->reuseBufferOf(*x);
    writeFloats(*y, {5, 5, 5});
    ASSERT_TRUE(x->isRemoved());

    InplaceReluLayer relu;
    relu.setup("relu", 1, instance);
    relu.getInputs()[0] = x;
    relu.getOutputs()[0] = y;
    // x is accepted although it is removed, because the blob that took its buffer is this layer's
    // own output.
    EXPECT_TRUE(relu.checkInputsReady());

    IdentityLayer reader;
    reader.setup("reader", 1, instance);
    reader.getInputs()[0] = x;
    reader.getOutputs()[0] = emptyBlob("z", instance);
    // The same x is not ready for a layer with an unrelated output: its buffer now belongs to y
    // and no longer holds the values of x.
    EXPECT_FALSE(reader.checkInputsReady());
}

TEST(LayerBase, ConstantFolding) {
    auto module = FakeAcceleratorModule::create();
    auto instance = makeInstanceWithAccelerator(module);
    auto w = filledBlob("w", instance, Shape(2), {1, 2});
    auto v = filledBlob("v", instance, Shape(2), {3, 4});
    DnnAddLayer layer(0.5f, 2);
    layer.setup("l", 1, instance);
    layer.getInputs()[0] = w;
    layer.getInputs()[1] = v;
    layer.getOutputs()[0] = emptyBlob("y", instance);

    EXPECT_FALSE(layer.isConstantFoldable());  // v is not constant
    // A negative answer has no side effect: nothing was computed on either path.
    EXPECT_EQ(layer.cpuCount + layer.dnnCount, 0);

    w->setConstant(true);
    v->setConstant(true);
    // This call does more than answer. When all inputs are constant it computes the output on the
    // CPU, even with a module present, and marks it constant: 1 + 3 + 0.5 = 4.5 and 2 + 4 + 0.5 =
    // 6.5.
    EXPECT_TRUE(layer.isConstantFoldable());
    EXPECT_EQ(layer.cpuCount, 1);
    EXPECT_EQ(layer.dnnCount, 0);
    EXPECT_TRUE(layer.getOutputs()[0]->isConstant());
    EXPECT_EQ(readFloats(*layer.getOutputs()[0]), (std::vector<float>{4.5f, 6.5f}));
    // The CPU was used for the folding only, so the accelerator path must be open again
    // afterwards.
    EXPECT_TRUE(layer.isDnnEnabled());  // enableDnn with a module turns it on again
    EXPECT_EQ(layer.clearCacheCount, 1);
}

TEST(LayerBlobAccess, Accessors) {
    auto instance = std::make_shared<NodraInstance>(1);
    BlobList blobs{emptyBlob("a", instance), nullptr};
    // getBlobAt() gives null both for an empty entry and for an index past the end, so it suits
    // optional operands. lockBlob() raises in both situations, with a different exception type for
    // each.
    EXPECT_EQ(nodra::core::getBlobAt(blobs, 0), blobs[0]);
    EXPECT_EQ(nodra::core::getBlobAt(blobs, 1), nullptr);
    EXPECT_EQ(nodra::core::getBlobAt(blobs, 2), nullptr);
    EXPECT_EQ(nodra::core::lockBlob(blobs, 0), blobs[0]);
    EXPECT_EQ(nodra::core::lockFirstBlob(blobs), blobs[0]);
    // An empty entry is an operand the model left out (a broken model); an index past
    // the end is a fault of the caller.
    try {
        nodra::core::lockBlob(blobs, 1);
        ADD_FAILURE() << "no error at 1";
    } catch (const NodraBroken& error) {
        EXPECT_STREQ(error.text(), "Operand 1 is left out, but the layer needs it.");
    }
    try {
        nodra::core::lockBlob(blobs, 2);
        ADD_FAILURE() << "no error at 2";
    } catch (const NodraInvalidState& error) {
        EXPECT_STREQ(error.text(), "Blob lock failed/out of index.");
    }
    // In an empty list index 0 is already past the end, so this is the caller's fault and not a
    // broken model.
    EXPECT_THROW(nodra::core::lockFirstBlob(BlobList{}), NodraInvalidState);

    AddConstantLayer layer("Add", 0.0f, 3);
    layer.getInputs()[1] = blobs[0];
    // Empty entries are dropped, so positions in this list do not match those in getInputs(): the
    // blob from slot 1 comes out at position 0, while getInputs() keeps all three slots.
    EXPECT_EQ(layer.getPresentInputs(), BlobList{blobs[0]});
    EXPECT_EQ(layer.getInputs().size(), 3u);
}

TEST(LayerBlobAccess, AllInputsConstant) {
    auto instance = std::make_shared<NodraInstance>(1);
    auto c = emptyBlob("c", instance);
    c->setConstant(true);
    auto v = emptyBlob("v", instance);
    BlobList inputs{c, nullptr, v};
    EXPECT_FALSE(nodra::core::allInputsConstant(inputs));
    // Only the listed indices are looked at, and the absent operand at 1 does not stand in the
    // way. The whole list fails because of v alone.
    EXPECT_TRUE(nodra::core::allInputsConstant(inputs, {0, 1}));
    EXPECT_FALSE(nodra::core::allInputsConstant(inputs, {2}));
}

TEST(LayerBuilderInitLayer, GivesNameFormatAndInstance) {
    class Builder : public nodra::core::LayerBuilder {
    public:
        std::shared_ptr<nodra::core::LayerBase> build(
            const std::shared_ptr<NodraInstance>& instance) override {
            auto layer = std::make_shared<IdentityLayer>();
            // Passes on what the builder holds, the name and format read from the node, together
            // with the instance.
            initLayer(*layer, instance);
            return layer;
        }
    };
    auto instance = std::make_shared<NodraInstance>(1);
    Builder builder;
    auto node = std::make_shared<std::istringstream>(R"(name: "n" type: "T" bottom: "a" top: "b")");
    nodra::util::ptree::BoostPTreeAdapter tree(node);
    // Must run before build(): it fills the builder with the node's common fields, which
    // initLayer() then gives to the layer.
    nodra::core::LayerBuilder::parseCommonNode(builder, nodra::core::kFormatCaffe, tree);
    auto layer = builder.build(instance);
    EXPECT_EQ(layer->getName(), "n");
    // Caffe nodes carry the format flag 0.
    EXPECT_EQ(layer->getOnnxFlag(), 0);
    EXPECT_EQ(layer->getInstance().lock(), instance);
}

// A layer that says its reshape follows its input shapes skips it in run() while the
// inputs' shapes and types, and the output shapes the last reshape set, stay the
// same; any change there reshapes again. inferCount counts reshapes.
TEST(LayerReshapeRecord, SkippedOnlyWhileShapesStay) {
    class Following : public IdentityLayer {
    public:
        bool follows = true;
        bool reshapeFollowsInputShapes() override { return follows; }
    };
    // Describes one change made between two runs of the same layer, and what the second run must
    // do about it.
    struct Case {
        const char* name;
        bool follows;
        // Between the first and the second run; returns the input the second run reads.
        std::function<std::shared_ptr<Blob>(Following&, const std::shared_ptr<NodraInstance>&)>
            change;
        // Total after both runs, the first included: 1 means the second run skipped the reshape, 2
        // means it repeated it.
        int reshapes;
        std::vector<float> expected;
    };
    auto same = [](Following& layer, const std::shared_ptr<NodraInstance>&) {
        return layer.getInputs()[0];
    };
    const std::vector<Case> cases = {
        {"nothing changed", true, same, 1, {1, 2}},
        {"layer does not follow its inputs", false, same, 2, {1, 2}},
        {"input shape changed",
         true,
         [](Following& layer, const std::shared_ptr<NodraInstance>&) {
             const std::shared_ptr<Blob>& x = layer.getInputs()[0];
             x->setShape(Shape(3));
             writeFloats(*x, {4, 5, 6});
             // The new data has to be finished as well, or the second run would find its input not
             // ready.
             x->finishUpdate();
             return x;
         },
         2,
         {4, 5, 6}},
        {"output unsettled",
         true,
         [](Following& layer, const std::shared_ptr<NodraInstance>&) {
             // The input is untouched here, but the output has lost the shape the last reshape
             // gave it, so skipping would leave it without one.
             layer.getOutputs()[0]->unsettleShape();
             return layer.getInputs()[0];
         },
         2,
         {1, 2}},
        {"output given another shape",
         true,
         [](Following& layer, const std::shared_ptr<NodraInstance>&) {
             layer.getOutputs()[0]->setShape(Shape(1));
             return layer.getInputs()[0];
         },
         2,
         {1, 2}},
        {"input given another shape and its own back",
         true,
         [](Following& layer, const std::shared_ptr<NodraInstance>&) {
             const std::shared_ptr<Blob>& x = layer.getInputs()[0];
             x->setShape(Shape(3));
             // Shapes are compared when run() is called, not tracked change by change: (2) to (3)
             // and back to (2) counts as unchanged. The data is written anew because the shape
             // changes came in between.
             x->setShape(Shape(2));
             writeFloats(*x, {3, 4});
             x->finishUpdate();
             return x;
         },
         1,
         {3, 4}},
        {"input aliased to a blob of another shape",
         true,
         [](Following& layer, const std::shared_ptr<NodraInstance>& instance) {
             const std::shared_ptr<Blob>& x = layer.getInputs()[0];
             // The other blob is a temporary that is gone after this statement, so the alias
             // itself must keep the data readable for the second run.
             x->aliasBlob(*filledBlob("other", instance, Shape(3), {5, 6, 7}));
             return x;
         },
         2,
         {5, 6, 7}},
        {"input replaced by a blob of the same shape",
         true,
         [](Following& layer, const std::shared_ptr<NodraInstance>& instance) {
             // What counts is the shape and type of the input, not which blob it is: a new blob of
             // shape (2) needs no reshape, but its values 7 and 8 must be the ones read.
             layer.getInputs()[0] = filledBlob("other", instance, Shape(2), {7, 8});
             return layer.getInputs()[0];
         },
         1,
         {7, 8}},
        {"input replaced by a blob of another shape",
         true,
         [](Following& layer, const std::shared_ptr<NodraInstance>& instance) {
             layer.getInputs()[0] = filledBlob("other", instance, Shape(1), {9});
             return layer.getInputs()[0];
         },
         2,
         {9}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto instance = std::make_shared<NodraInstance>(1);
        Following layer;
        layer.follows = c.follows;
        layer.setup("l", 1, instance);
        layer.getInputs()[0] = filledBlob("x", instance, Shape(2), {1, 2});
        layer.getOutputs()[0] = emptyBlob("y", instance);
        ASSERT_TRUE(layer.run());
        // The first run has no earlier reshape to rely on, so it must make exactly one; the counts
        // in the table build on that.
        ASSERT_EQ(layer.inferCount, 1);
        const std::shared_ptr<Blob> input = c.change(layer, instance);
        ASSERT_TRUE(layer.run());
        EXPECT_EQ(layer.inferCount, c.reshapes);
        // Only the reshape may be skipped. The kernel runs both times, or the output would keep
        // old values.
        EXPECT_EQ(layer.computeCount, 2);
        // The layer is an identity, so its output must have the shape of the input that the second
        // run read.
        EXPECT_EQ(layer.getOutputs()[0]->getShape(), input->getShape());
        EXPECT_EQ(readFloats(*layer.getOutputs()[0]), c.expected);
    }
}

// An Add that ran on shapes that broadcast is refused, as a new layer is, once an
// input takes a shape that does not.
TEST(LayerReshapeRecord, RefusalAfterARunIsTheFreshLayers) {
    auto instance = std::make_shared<NodraInstance>(1);
    // Wires a fresh Add with its own output blob. Blobs a and b are shared, so two layers made
    // from them meet exactly the same inputs.
    auto makeAdd = [&instance](const std::shared_ptr<Blob>& a, const std::shared_ptr<Blob>& b) {
        auto add = std::make_shared<nodra::core::EltwiseLayer>(nodra::core::kEltwiseAdd);
        add->setup("add", nodra::core::kFormatOnnx, instance);
        add->setBlobCounts(2, 1);
        add->getInputs()[0] = a;
        add->getInputs()[1] = b;
        add->getOutputs()[0] = emptyBlob("y", instance);
        return add;
    };
    // Turns the outcome of a run into text so that two layers can be compared; an empty string
    // means that nothing was raised.
    auto errorOf = [](nodra::core::LayerBase& layer) -> std::string {
        try {
            layer.run();
        } catch (const NodraException& error) {
            return error.text();
        } catch (const std::exception& error) {
            return error.what();
        }
        return "";
    };
    auto a = filledBlob("a", instance, Shape(1u, 4u), {1, 2, 3, 4});
    auto b = filledBlob("b", instance, Shape(1u, 4u), {1, 1, 1, 1});
    auto ran = makeAdd(a, b);
    ASSERT_TRUE(ran->run());
    EXPECT_EQ(readFloats(*ran->getOutputs()[0]), (std::vector<float>{2, 3, 4, 5}));
    // Runs again on unchanged shapes, so the layer has accepted these inputs more than once before
    // b changes.
    ASSERT_TRUE(ran->run());

    // The last axes are now 4 and 3 and neither is 1, so the shapes no longer broadcast.
    b->setShape(Shape(1u, 3u));
    writeFloats(*b, {1, 1, 1});
    b->finishUpdate();
    const std::string fresh = errorOf(*makeAdd(a, b));
    // Needed because two empty strings would also compare equal, and the last check would pass
    // with no refusal at all.
    EXPECT_FALSE(fresh.empty());
    EXPECT_EQ(errorOf(*ran), fresh);
}

}  // namespace
}  // namespace layer_base_test
