#include "core/graph/blob_optimizer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/graph/blob.h"
#include "core/graph/graph.h"
#include "core/graph/graph_edit.h"
#include "core/graph/layer/concat_layer.h"
#include "runtime/nodra_instance.h"
#include "support/fake_accelerator_module.h"
#include "support/test_graph_builder.h"
#include "support/test_layers.h"
#include "util/exceptions.h"

namespace blob_optimizer_test {
namespace {

using nodra::core::Blob;
using nodra::core::Graph;
using nodra::core::LayerBase;
using nodra::core::Shape;
using nodra::core::graph::BlobOptimizer;
using nodra::core::graph::chooseFreeSlot;
using nodra::test::AddConstantLayer;
using nodra::test::DnnAddLayer;
using nodra::test::FakeAcceleratorModule;
using nodra::test::InplaceReluLayer;
using nodra::test::makeInstanceWithAccelerator;
using nodra::test::readFloats;
using nodra::test::TestGraphBuilder;
using nodra::test::writeFloats;
using nodra::util::exceptions::NodraInternalLogicError;

using Floats = std::vector<float>;

constexpr uint8_t kReuseInterstage = 4;
constexpr uint8_t kReuseInPlace = 8;

// out[i] = in[i % n] + constant, with in-count x mul / div outputs.
class ResizeLayer : public LayerBase {
public:
    ResizeLayer(uint32_t mul, uint32_t div, float constant)
        : mul_(mul), div_(div), constant_(constant) {
        setBlobCounts(1, 1);
    }

    void compute() override {
        const Floats in = readFloats(*inputs_[0]);
        Floats out(outputs_[0]->getShape().elementCount());
        for (size_t i = 0; i < out.size(); ++i) out[i] = in[i % in.size()] + constant_;
        writeFloats(*outputs_[0], out);
    }
    void checkBlobs() override {}
    nodra::core::OutputShapeInfoList inferOutputShapes() override {
        const uint64_t count = inputs_[0]->getShape().elementCount() * mul_ / div_;
        return {Shape(static_cast<uint32_t>(count))};
    }
    nodra::core::DatatypeList inferOutputDatatypes() override { return {1}; }
    std::string getDisplayType() override { return "Resize"; }

private:
    uint32_t mul_;
    uint32_t div_;
    float constant_;
};

// AddConstantLayer that calls a probe after it computed.
class ProbedAdd : public AddConstantLayer {
public:
    ProbedAdd(float c, size_t inputs) : AddConstantLayer("Add", c, inputs) {}
    void compute() override {
        AddConstantLayer::compute();
        if (probe) probe();
    }
    std::function<void()> probe;
};

// In-place relu that records, per run, whether its output wrote into the buffer its
// input held; the in-place declaration can be switched off.
class ProbedRelu : public InplaceReluLayer {
public:
    void compute() override {
        const nodra::core::blob::Buffer* before = inputs_[0]->getCpuView().getBuffer();
        const std::string inputBuffer = before ? before->id() : "";
        InplaceReluLayer::compute();
        const nodra::core::blob::Buffer* after = outputs_[0]->getCpuView().getBuffer();
        tookOver.push_back(after != nullptr && after->id() == inputBuffer);
    }
    nodra::core::InplaceBlobMap getInplaceBlobMap() override {
        if (!inPlace) return {};
        return InplaceReluLayer::getInplaceBlobMap();
    }
    bool inPlace = true;
    std::vector<bool> tookOver;
};

std::shared_ptr<ResizeLayer> resize(uint32_t mul, uint32_t div, float c) {
    return std::make_shared<ResizeLayer>(mul, div, c);
}

Floats ramp(size_t n, float start) {
    Floats values(n);
    for (size_t i = 0; i < n; ++i) values[i] = start + static_cast<float>(i % 17) - 8.0f;
    return values;
}

void setInput(Graph& graph, uint32_t i, const Floats& values) {
    graph.setInputBlobData(i, values.data(), values.size() * sizeof(float));
}

Floats output(Graph& graph, uint32_t i) { return readFloats(*graph.getBlobManager().getOutput(i)); }

std::string cpuBufferId(Graph& graph, const std::string& name) {
    const auto* buffer = graph.getBlobManager().getBlob(name)->getCpuView().getBuffer();
    return buffer ? buffer->id() : "";
}

uint64_t cpuBufferBytes(Graph& graph, const std::string& name) {
    const auto* buffer = graph.getBlobManager().getBlob(name)->getCpuView().getBuffer();
    return buffer ? buffer->byteSize() : 0;
}

// The graph parameter as the builder sets it for a memory mode; the in-place order
// flag follows reuse-in-place when asked for.
void applyMode(TestGraphBuilder& b, uint8_t mode, bool inPlaceOrder = false) {
    b.parameter->reuseInterstage = (mode & kReuseInterstage) ? 1 : 0;
    b.parameter->reuseInPlace = (mode & kReuseInPlace) ? 1 : 0;
    b.parameter->inPlaceOrder = inPlaceOrder && b.parameter->reuseInPlace ? 1 : 0;
}

// x -> L1 -> a (4096 bytes) -> L2 -> b (8192) -> L3 -> c (4096) -> L4 -> y (8192), the
// sizes following the input's.
struct ChainOfFour {
    explicit ChainOfFour(uint8_t mode, uint32_t inputCount = 1024) {
        applyMode(b, mode);
        b.input("x", Shape(inputCount));
        b.add("L1", resize(1, 1, 1.0f), {"x"}, {"a"});
        b.add("L2", resize(2, 1, 2.0f), {"a"}, {"b"});
        b.add("L3", resize(1, 2, 3.0f), {"b"}, {"c"});
        b.add("L4", resize(2, 1, 4.0f), {"c"}, {"y"});
        b.output("y");
        graph = b.build();
    }
    Floats run(const Floats& x) {
        setInput(*graph, 0, x);
        graph->predict();
        return output(*graph, 0);
    }
    BlobOptimizer& optimizer() { return *graph->getBlobOptimizer(); }

    TestGraphBuilder b;
    std::unique_ptr<Graph> graph;
};

std::set<std::string> names(std::initializer_list<const char*> list) {
    return std::set<std::string>(list.begin(), list.end());
}

// ---------------------------------------------------------------------------------

TEST(BlobOptimizer, MadeOnlyWhenTheMemoryModeAsksForIt) {
    EXPECT_EQ(ChainOfFour(0).graph->getBlobOptimizer(), nullptr);
    EXPECT_NE(ChainOfFour(kReuseInterstage).graph->getBlobOptimizer(), nullptr);
    EXPECT_NE(ChainOfFour(kReuseInPlace).graph->getBlobOptimizer(), nullptr);
    TestGraphBuilder b;
    b.parameter->inPlaceOrder = 1;  // the order flag alone makes one too
    b.input("x", Shape(2));
    b.add("l", std::make_shared<InplaceReluLayer>(), {"x"}, {"y"});
    b.output("y");
    EXPECT_NE(b.build()->getBlobOptimizer(), nullptr);
}

TEST(BlobOptimizer, WorkedExampleSharesTwoBuffersFromTheThirdRun) {
    ChainOfFour plain(0);
    ChainOfFour planned(kReuseInPlace);

    for (int run = 1; run <= 5; ++run) {
        const Floats x = ramp(1024, static_cast<float>(run));
        EXPECT_EQ(planned.run(x), plain.run(x)) << "run " << run;
        Graph& g = *planned.graph;
        if (run < 3) {
            EXPECT_FALSE(planned.optimizer().isPlanned());
            EXPECT_TRUE(planned.optimizer().isWatching());
            continue;
        }
        ASSERT_TRUE(planned.optimizer().isPlanned()) << "run " << run;
        EXPECT_EQ(cpuBufferId(g, "a"), cpuBufferId(g, "c"));
        EXPECT_EQ(cpuBufferId(g, "b"), cpuBufferId(g, "y"));
        EXPECT_NE(cpuBufferId(g, "a"), cpuBufferId(g, "b"));
        EXPECT_EQ(cpuBufferBytes(g, "a"), 4096u);
        EXPECT_EQ(cpuBufferBytes(g, "b"), 8192u);
    }

    // The free slot first, then the one still in use at the end of the watched run.
    const BlobOptimizer::SlotList& slots = planned.optimizer().getHostSlots();
    ASSERT_EQ(slots.size(), 2u);
    EXPECT_EQ(slots[0]->names, names({"a", "c"}));
    EXPECT_EQ(boost::get<uint64_t>(slots[0]->key), 4096u);
    EXPECT_EQ(slots[1]->names, names({"b", "y"}));
    EXPECT_EQ(boost::get<uint64_t>(slots[1]->key), 8192u);
}

TEST(BlobOptimizer, WithReleaseToo_LastUseBlobsLeaveTheirSlotBuffers) {
    ChainOfFour plain(0);
    ChainOfFour both(kReuseInterstage | kReuseInPlace);
    for (int run = 1; run <= 4; ++run) {
        const Floats x = ramp(1024, static_cast<float>(-run));
        EXPECT_EQ(both.run(x), plain.run(x)) << "run " << run;
        // a, b and c are cleared after their last reader; the graph output stays.
        for (const char* name : {"a", "b", "c"}) {
            EXPECT_FALSE(both.graph->getBlobManager().getBlob(name)->isAllocated()) << name;
        }
        EXPECT_TRUE(both.graph->getBlobManager().getBlob("y")->isAllocated());
    }
    EXPECT_TRUE(both.optimizer().isPlanned());
}

TEST(BlobOptimizer, ReleaseOnlyKeepsAtMostTwoIntermediatesAndEveryPermanentBlob) {
    // x -> r1 (x + w) -> t1 -> r2 -> ... -> t9 -> r10 -> y; r5 also adds k = w + 1
    // (folded for good); "side" writes a blob nobody reads.
    auto build = [](TestGraphBuilder& b, uint8_t mode, int& live, int& highWater) {
        applyMode(b, mode);
        b.input("x", Shape(64));
        b.weight("w", Shape(64), ramp(64, 0.5f));
        b.add("kf", std::make_shared<AddConstantLayer>("Add", 1.0f), {"w"}, {"k"});
        std::vector<std::shared_ptr<ProbedAdd>> layers;
        for (int i = 1; i <= 10; ++i) {
            const std::string in = i == 1 ? "x" : "t" + std::to_string(i - 1);
            const std::string out = i == 10 ? "y" : "t" + std::to_string(i);
            std::vector<std::string> inputs{in};
            if (i == 1) inputs.push_back("w");
            if (i == 5) inputs.push_back("k");
            auto layer = std::make_shared<ProbedAdd>(-0.25f * i, inputs.size());
            layers.push_back(b.add("r" + std::to_string(i), layer, inputs, {out}));
        }
        b.add("side", std::make_shared<AddConstantLayer>("Add", 2.0f), {"t3"}, {"unused"});
        b.output("y");
        std::unique_ptr<Graph> graph = b.build();
        Graph* g = graph.get();
        for (const auto& layer : layers) {
            layer->probe = [g, &live, &highWater] {
                live = 0;
                for (int i = 1; i <= 9; ++i) {
                    auto t = g->getBlobManager().getBlob("t" + std::to_string(i));
                    if (t->getCpuView().getBuffer() != nullptr) ++live;
                }
                highWater = std::max(highWater, live);
            };
        }
        return graph;
    };

    int live = 0;
    int plainHigh = 0;
    int releaseHigh = 0;
    TestGraphBuilder plainBuilder;
    TestGraphBuilder releaseBuilder;
    std::unique_ptr<Graph> plain = build(plainBuilder, 0, live, plainHigh);
    std::unique_ptr<Graph> release = build(releaseBuilder, kReuseInterstage, live, releaseHigh);

    for (int run = 1; run <= 3; ++run) {
        const Floats x = ramp(64, static_cast<float>(run));
        setInput(*plain, 0, x);
        setInput(*release, 0, x);
        plain->predict();
        release->predict();
        EXPECT_EQ(output(*release, 0), output(*plain, 0)) << "run " << run;
    }
    EXPECT_EQ(plainHigh, 9);
    EXPECT_EQ(releaseHigh, 2);
    EXPECT_FALSE(release->getBlobOptimizer()->isWatching());

    const auto& blobs = release->getBlobManager();
    EXPECT_TRUE(blobs.getBlob("x")->isAllocated());
    EXPECT_TRUE(blobs.getBlob("w")->hasStaticData());
    EXPECT_TRUE(blobs.getBlob("k")->hasStaticData());
    EXPECT_TRUE(blobs.getBlob("y")->hasStaticData());
    EXPECT_FALSE(blobs.getBlob("unused")->isAllocated());
    EXPECT_TRUE(plain->getBlobManager().getBlob("unused")->isAllocated());
}

// x -> R1 -> a -> Add -> m -> R2 -> n -> R3 -> o;  P(n, o) -> p -> R4 -> g -> R5 -> h
// (g and h graph outputs).
struct InPlaceGraph {
    explicit InPlaceGraph(uint8_t mode) {
        applyMode(b, mode, true);
        b.input("x", Shape(256));
        r1 = b.add("R1", std::make_shared<ProbedRelu>(), {"x"}, {"a"});
        b.add("Add", std::make_shared<AddConstantLayer>("Add", -3.0f), {"a"}, {"m"});
        r2 = b.add("R2", std::make_shared<ProbedRelu>(), {"m"}, {"n"});
        r3 = b.add("R3", std::make_shared<ProbedRelu>(), {"n"}, {"o"});
        b.add("P", std::make_shared<AddConstantLayer>("Add", -5.0f, 2), {"n", "o"}, {"p"});
        r4 = b.add("R4", std::make_shared<ProbedRelu>(), {"p"}, {"g"});
        r5 = b.add("R5", std::make_shared<ProbedRelu>(), {"g"}, {"h"});
        b.output("g");
        b.output("h");
        graph = b.build();
    }
    std::vector<Floats> run(const Floats& x) {
        setInput(*graph, 0, x);
        graph->predict();
        return {output(*graph, 0), output(*graph, 1)};
    }

    TestGraphBuilder b;
    std::shared_ptr<ProbedRelu> r1, r2, r3, r4, r5;
    std::unique_ptr<Graph> graph;
};

TEST(BlobOptimizer, InPlaceLayersTakeOverTheirInputUnlessItIsStillNeeded) {
    InPlaceGraph plain(0);
    InPlaceGraph inPlace(kReuseInPlace);
    for (int run = 1; run <= 4; ++run) {
        const Floats x = ramp(256, static_cast<float>(run));
        EXPECT_EQ(inPlace.run(x), plain.run(x)) << "run " << run;
    }
    const std::vector<bool> always(4, true);
    const std::vector<bool> never(4, false);
    EXPECT_EQ(inPlace.r1->tookOver, never);   // graph input
    EXPECT_EQ(inPlace.r2->tookOver, always);
    EXPECT_EQ(inPlace.r3->tookOver, never);   // P still reads n
    EXPECT_EQ(inPlace.r4->tookOver, always);
    EXPECT_EQ(inPlace.r5->tookOver, never);   // graph output
    EXPECT_TRUE(inPlace.graph->getBlobOptimizer()->isPlanned());
    // Without the optimizer every layer writes a buffer of its own.
    EXPECT_EQ(plain.r2->tookOver, never);
}

TEST(BlobOptimizer, InPlaceNeedsTheOrderFlag) {
    TestGraphBuilder b;
    applyMode(b, kReuseInPlace, false);
    b.input("x", Shape(8));
    b.add("A", std::make_shared<AddConstantLayer>("Add", 1.0f), {"x"}, {"a"});
    auto relu = b.add("R", std::make_shared<ProbedRelu>(), {"a"}, {"y"});
    b.output("y");
    std::unique_ptr<Graph> graph = b.build();
    setInput(*graph, 0, ramp(8, 0));
    graph->predict();
    EXPECT_EQ(relu->tookOver, std::vector<bool>{false});
}

TEST(BlobOptimizer, InPlaceTakeoverStaysInsideThePlan) {
    // Watched without in-place, a and c (disjoint lifetimes) share a slot while o
    // lives on. When the layer then declares in-place, o must not take over a's slot
    // buffer: c is written into it while o is still read by L4.
    struct Toggle {
        explicit Toggle(uint8_t mode) {
            applyMode(b, mode, true);
            b.input("x", Shape(128));
            b.add("L1", resize(1, 1, 1.0f), {"x"}, {"a"});
            relu = b.add("R", std::make_shared<ProbedRelu>(), {"a"}, {"o"});
            relu->inPlace = false;
            b.add("L2", std::make_shared<AddConstantLayer>("Add", 1.0f), {"o"}, {"c"});
            b.add("L4", std::make_shared<AddConstantLayer>("Add", 0.0f, 2), {"o", "c"}, {"y"});
            b.output("y");
            graph = b.build();
        }
        TestGraphBuilder b;
        std::shared_ptr<ProbedRelu> relu;
        std::unique_ptr<Graph> graph;
    };
    Toggle plain(0);
    Toggle planned(kReuseInPlace);
    for (int run = 1; run <= 4; ++run) {
        if (run == 3) planned.relu->inPlace = true;
        const Floats x = ramp(128, static_cast<float>(run));
        setInput(*plain.graph, 0, x);
        setInput(*planned.graph, 0, x);
        plain.graph->predict();
        planned.graph->predict();
        EXPECT_EQ(output(*planned.graph, 0), output(*plain.graph, 0)) << "run " << run;
    }
    ASSERT_TRUE(planned.graph->getBlobOptimizer()->isPlanned());
    EXPECT_EQ(cpuBufferId(*planned.graph, "a"), cpuBufferId(*planned.graph, "c"));
    EXPECT_EQ(planned.relu->tookOver, std::vector<bool>(4, false));
}

TEST(BlobOptimizer, ChooseFreeSlotTable) {
    struct Case {
        const char* what;
        std::vector<uint64_t> slots;
        uint64_t request;
        std::optional<size_t> expected;
    };
    const uint64_t big = 300000000;
    const uint64_t mib256 = uint64_t{1} << 28;
    const Case cases[] = {
        {"empty list", {}, 1000, std::nullopt},
        {"best fit over a huge slot", {big, 2000}, 1000, 1},
        {"a huge slot is not offered to a small request", {big}, 1000, std::nullopt},
        {"a huge slot serves a tenth of its size", {big}, 40000000, 0},
        {"256 MiB counts as huge", {mib256}, 1000, std::nullopt},
        {"just below 256 MiB does not", {mib256 - 1}, 1000, 0},
        {"a smaller slot can be closest", {500, 3000}, 1000, 0},
        {"exact fit", {4096, 8192, 4096}, 8192, 1},
        {"tie: the earlier slot", {900, 1100}, 1000, 0},
        {"tie: the earlier slot, reversed", {1100, 900}, 1000, 0},
        {"the first of equal slots", {7, 7, 7}, 7, 0},
    };
    for (const Case& c : cases) {
        BlobOptimizer::SlotList list;
        for (uint64_t size : c.slots) {
            auto slot = std::make_shared<BlobOptimizer::ReuseSlot>();
            slot->key = size;
            list.push_back(slot);
        }
        EXPECT_EQ(chooseFreeSlot(list, c.request), c.expected) << c.what;
    }

    BlobOptimizer::SlotList shaped{std::make_shared<BlobOptimizer::ReuseSlot>()};
    shaped[0]->key = Shape(2, 2);
    EXPECT_THROW(chooseFreeSlot(shaped, 16), boost::bad_get);
}

TEST(BlobOptimizer, BufferTypeTableKeepsBothSidesUnique) {
    BlobOptimizer::BufferTypeTable table;
    EXPECT_TRUE(table.insert(0, 0));
    EXPECT_FALSE(table.insert(0, 1));  // buffer type repeated
    EXPECT_FALSE(table.insert(1, 0));  // reuse type repeated
    EXPECT_TRUE(table.insert(3, 1));
    EXPECT_EQ(table.size(), 2u);
    EXPECT_EQ(table.reuseTypeOf(3), 1);
    EXPECT_EQ(table.bufferTypeOf(1), 3);
    EXPECT_FALSE(table.reuseTypeOf(1).has_value());
    EXPECT_FALSE(table.bufferTypeOf(2).has_value());
}

TEST(BlobOptimizer, InputShapeChangeDropsThePlanAndWatchesAgain) {
    ChainOfFour plain(0);
    ChainOfFour planned(kReuseInPlace);
    auto step = [&](size_t count, float start) {
        const Floats x = ramp(count, start);
        EXPECT_EQ(planned.run(x), plain.run(x)) << "count " << count << " start " << start;
    };
    for (int run = 1; run <= 3; ++run) step(1024, static_cast<float>(run));
    ASSERT_TRUE(planned.optimizer().isPlanned());

    plain.graph->setInputShape(0, Shape(512));
    planned.graph->setInputShape(0, Shape(512));
    step(512, 10.0f);  // the plan is dropped; this run is watched
    EXPECT_FALSE(planned.optimizer().isPlanned());
    EXPECT_TRUE(planned.optimizer().isWatching());
    step(512, 11.0f);  // the plan for the new shape applies
    ASSERT_TRUE(planned.optimizer().isPlanned());
    Graph& g = *planned.graph;
    EXPECT_EQ(cpuBufferId(g, "a"), cpuBufferId(g, "c"));
    EXPECT_EQ(cpuBufferId(g, "b"), cpuBufferId(g, "y"));
    EXPECT_EQ(cpuBufferBytes(g, "a"), 2048u);
    EXPECT_EQ(cpuBufferBytes(g, "b"), 4096u);
    step(512, 12.0f);

    // Growing again: the old slot buffers are too small and are left behind.
    plain.graph->setInputShape(0, Shape(2048));
    planned.graph->setInputShape(0, Shape(2048));
    for (int run = 0; run < 3; ++run) step(2048, 20.0f + static_cast<float>(run));
    EXPECT_TRUE(planned.optimizer().isPlanned());
    EXPECT_EQ(cpuBufferBytes(g, "b"), 16384u);
}

TEST(BlobOptimizer, FoldingPassResetsThePlan) {
    ChainOfFour planned(kReuseInPlace);
    for (int run = 1; run <= 3; ++run) planned.run(ramp(1024, static_cast<float>(run)));
    ASSERT_TRUE(planned.optimizer().isPlanned());
    const Floats expected = output(*planned.graph, 0);
    // No new input data: the input is frozen and every layer folds.
    planned.graph->predict();
    EXPECT_FALSE(planned.optimizer().isPlanned());
    EXPECT_EQ(output(*planned.graph, 0), expected);
    planned.graph->computeConstants();  // nothing changed: no pass, no reset
    EXPECT_TRUE(planned.optimizer().isWatching());
}

// After a folding pass (all layers folded, then unfolded by new input data) the
// releases are those of the runs ahead of it: every intermediate is given up after
// its last reader.
TEST(BlobOptimizer, FoldingPassLeavesTheReleasesAsTheyAre) {
    ChainOfFour plain(0);
    ChainOfFour both(kReuseInterstage | kReuseInPlace);
    auto step = [&](float start) {
        const Floats x = ramp(1024, start);
        EXPECT_EQ(both.run(x), plain.run(x)) << "start " << start;
        for (const char* name : {"a", "b", "c"}) {
            EXPECT_FALSE(both.graph->getBlobManager().getBlob(name)->isAllocated()) << name;
        }
    };
    for (int run = 1; run <= 3; ++run) step(static_cast<float>(run));
    both.graph->predict();  // no new input data: every layer folds
    EXPECT_FALSE(both.optimizer().isPlanned());
    for (int run = 4; run <= 7; ++run) step(static_cast<float>(run));
    EXPECT_TRUE(both.optimizer().isPlanned());
}

// d1..d4 on the accelerator: x -> a -> b -> c -> y, all of one size.
struct DeviceChain {
    explicit DeviceChain(FakeAcceleratorModule::Options options, uint8_t mode)
        : module(FakeAcceleratorModule::create(options)),
          b(makeInstanceWithAccelerator(module)) {
        applyMode(b, mode);
        b.input("x", Shape(2, 48));
        b.add("d1", std::make_shared<DnnAddLayer>(1.0f), {"x"}, {"a"});
        b.add("d2", std::make_shared<DnnAddLayer>(2.0f), {"a"}, {"b"});
        b.add("d3", std::make_shared<DnnAddLayer>(3.0f), {"b"}, {"c"});
        b.add("d4", std::make_shared<DnnAddLayer>(4.0f), {"c"}, {"y"});
        b.output("y");
        graph = b.build();
    }
    Floats run(const Floats& x) {
        setInput(*graph, 0, x);
        graph->predict();
        return output(*graph, 0);
    }
    std::string deviceBufferId(const std::string& name) {
        const auto* buffer = graph->getBlobManager().getBlob(name)->getDnnView().getBuffer();
        return buffer ? buffer->id() : "";
    }

    std::shared_ptr<FakeAcceleratorModule> module;
    TestGraphBuilder b;
    std::unique_ptr<Graph> graph;
};

TEST(BlobOptimizer, DeviceOutputsAreGroupedByByteSize) {
    DeviceChain plain(FakeAcceleratorModule::Options(), 0);
    DeviceChain planned(FakeAcceleratorModule::Options(), kReuseInPlace);
    for (int run = 1; run <= 4; ++run) {
        const Floats x = ramp(96, static_cast<float>(run));
        Floats expected = x;
        for (float& v : expected) v += 10.0f;
        EXPECT_EQ(plain.run(x), expected) << "run " << run;
        EXPECT_EQ(planned.run(x), expected) << "run " << run;
    }
    BlobOptimizer& optimizer = *planned.graph->getBlobOptimizer();
    ASSERT_TRUE(optimizer.isPlanned());
    EXPECT_EQ(optimizer.getBufferTypes().reuseTypeOf(0), 0);
    EXPECT_TRUE(optimizer.getHostSlots().empty());
    const BlobOptimizer::SlotList& slots = optimizer.getDeviceSlots(0);
    ASSERT_EQ(slots.size(), 2u);
    EXPECT_EQ(slots[0]->names, names({"a", "c"}));
    EXPECT_EQ(slots[1]->names, names({"b", "y"}));
    ASSERT_TRUE(slots[0]->shape);
    EXPECT_EQ(*slots[0]->shape, Shape(2, 48));
    EXPECT_TRUE(optimizer.getDeviceSlots(1).empty());

    EXPECT_FALSE(planned.deviceBufferId("a").empty());
    EXPECT_EQ(planned.deviceBufferId("a"), planned.deviceBufferId("c"));
    EXPECT_EQ(planned.deviceBufferId("b"), planned.deviceBufferId("y"));
    EXPECT_NE(planned.deviceBufferId("a"), planned.deviceBufferId("b"));
    EXPECT_NE(plain.deviceBufferId("a"), plain.deviceBufferId("c"));
}

TEST(BlobOptimizer, DeviceWithoutBufferTypesFailsWhileWatching) {
    FakeAcceleratorModule::Options options;
    options.bufferTypes.clear();
    DeviceChain planned(options, kReuseInPlace);
    setInput(*planned.graph, 0, ramp(96, 0));
    try {
        planned.graph->predict();
        FAIL() << "expected an error";
    } catch (const NodraInternalLogicError& error) {
        EXPECT_NE(std::string(error.what()).find("Unexpected buffer type."), std::string::npos)
            << error.what();
    }
    EXPECT_TRUE(planned.graph->getBlobOptimizer()->isWatching());
    // Without the reuse plan (release only) nothing is observed and the run passes.
    DeviceChain release(options, kReuseInterstage);
    EXPECT_EQ(release.run(ramp(96, 0)).size(), 96u);
}

TEST(BlobOptimizer, ConsumerOfAnotherGraphCountsAsPending) {
    // "inner" reads m from a nested graph: this graph has no layer of that name and
    // must keep m rather than fail or free it.
    TestGraphBuilder b;
    applyMode(b, kReuseInterstage | kReuseInPlace);
    b.input("x", Shape(4));
    b.add("A", std::make_shared<AddConstantLayer>("Add", 1.0f), {"x"}, {"m"});
    b.add("B", std::make_shared<AddConstantLayer>("Add", 1.0f), {"m"}, {"y"});
    b.output("y");
    b.blob("m")->getFlags().readers.insert("inner");
    std::unique_ptr<Graph> graph = b.build();
    for (int run = 1; run <= 3; ++run) {
        setInput(*graph, 0, {1, 2, 3, 4});
        graph->predict();
        EXPECT_EQ(output(*graph, 0), (Floats{3, 4, 5, 6}));
        EXPECT_TRUE(graph->getBlobManager().getBlob("m")->isAllocated());
    }
}

// A reader added or taken away between runs, or a new input shape, is seen by the
// next run: the blob is kept while a reader is pending and released after the last.
TEST(BlobOptimizer, ReadersChangedBetweenRunsAreSeen) {
    for (uint8_t mode :
         {kReuseInterstage, static_cast<uint8_t>(kReuseInterstage | kReuseInPlace)}) {
        SCOPED_TRACE(mode);
        TestGraphBuilder b;
        applyMode(b, mode);
        b.input("x", Shape(4));
        b.add("A", std::make_shared<AddConstantLayer>("Add", 1.0f), {"x"}, {"m"});
        b.add("B", std::make_shared<AddConstantLayer>("Add", 1.0f), {"m"}, {"y"});
        b.output("y");
        std::unique_ptr<Graph> graph = b.build();
        std::set<std::string>& readers = graph->getBlobManager().getBlob("m")->getFlags().readers;
        struct Step {
            const char* what;
            const char* added;    // a reader name added before the run
            const char* removed;  // one taken away
            uint32_t size;        // the input's size
            bool kept;            // m still holds its data after the run
        } steps[] = {
            {"first run", nullptr, nullptr, 4, false},
            {"second run", nullptr, nullptr, 4, false},
            {"planned run", nullptr, nullptr, 4, false},
            {"a reader of a nested graph added", "inner", nullptr, 4, true},
            {"the same again", nullptr, nullptr, 4, true},
            {"new input shape", nullptr, nullptr, 6, true},
            {"the reader taken away", nullptr, "inner", 6, false},
            {"back to the first shape", nullptr, nullptr, 4, false},
        };
        for (const Step& step : steps) {
            SCOPED_TRACE(step.what);
            if (step.added) readers.insert(step.added);
            if (step.removed) readers.erase(step.removed);
            Floats in(step.size), expected(step.size);
            for (uint32_t i = 0; i < step.size; ++i) {
                in[i] = static_cast<float>(i);
                expected[i] = static_cast<float>(i) + 2.0f;
            }
            graph->setInputShape(0, Shape(step.size));
            setInput(*graph, 0, in);
            graph->predict();
            EXPECT_EQ(output(*graph, 0), expected);
            EXPECT_EQ(graph->getBlobManager().getBlob("m")->isAllocated(), step.kept);
        }
    }
}

// The release checks resolve each layer's readers once; a graph edit between runs
// makes them again, also when a reader moves from one layer to another and the count
// of m's readers stays two: L, which reads m after R_old, must keep m for R_new then.
//   x -> A -> m;  m -> R_old -> p;  (m, p) -> L -> q;  (q, x) -> R_new -> r
// after the edit R_old reads x and R_new reads (q, m).
TEST(BlobOptimizer, ReaderMovedToALaterLayerKeepsTheBlobForIt) {
    for (uint8_t mode :
         {kReuseInterstage, static_cast<uint8_t>(kReuseInterstage | kReuseInPlace)}) {
        SCOPED_TRACE(mode);
        TestGraphBuilder b;
        applyMode(b, mode);
        b.input("x", Shape(4));
        b.add("A", std::make_shared<AddConstantLayer>("Add", 5.0f), {"x"}, {"m"});
        auto oldReader =
            b.add("R_old", std::make_shared<AddConstantLayer>("Add", 10.0f), {"m"}, {"p"});
        b.add("L", std::make_shared<AddConstantLayer>("Add", 100.0f, 2), {"m", "p"}, {"q"});
        auto newReader = b.add("R_new", std::make_shared<AddConstantLayer>("Add", 1000.0f, 2),
                               {"q", "x"}, {"r"});
        b.output("p");
        b.output("r");
        std::unique_ptr<Graph> graph = b.build();
        auto& blobs = graph->getBlobManager();
        const Floats x{1, 2, 3, 4};
        auto expect = [&](float p, float r) {
            setInput(*graph, 0, x);
            graph->predict();
            Floats wantP(4), wantR(4);
            for (size_t i = 0; i < 4; ++i) {
                wantP[i] = x[i] + p;
                wantR[i] = 3 * x[i] + r;
            }
            EXPECT_EQ(output(*graph, 0), wantP);
            EXPECT_EQ(output(*graph, 1), wantR);
            EXPECT_FALSE(blobs.getBlob("m")->isAllocated());
        };
        // m = x + 5, p = m + 10, q = m + p + 100, r = q + x + 1000.
        for (int run = 0; run < 3; ++run) expect(15, 1120);
        nodra::core::graphAttachInput(graph->getLayerManager(), oldReader, blobs.getBlob("x"), 0);
        nodra::core::graphAttachInput(graph->getLayerManager(), newReader, blobs.getBlob("m"), 1);
        ASSERT_EQ(blobs.getBlob("m")->getFlags().readers, names({"L", "R_new"}));
        // p = x + 10, q = m + p + 100, r = q + m + 1000.
        for (int run = 0; run < 3; ++run) expect(10, 1120);
    }
}

TEST(BlobOptimizer, OuterScopeBlobsAreNeverTakenOverOrReleased) {
    auto instance = std::make_shared<nodra::NodraInstance>(1);
    auto outer = std::make_shared<Blob>("o", instance);
    outer->setDatatype(1);
    outer->setShape(Shape(4));
    writeFloats(*outer, {-1, 2, -3, 4});
    outer->finishUpdate();

    TestGraphBuilder b(instance);
    applyMode(b, kReuseInterstage | kReuseInPlace, true);
    b.outerScope["o"] = outer;
    b.input("x", Shape(4));
    auto relu = b.add("R", std::make_shared<ProbedRelu>(), {""}, {"r"});
    nodra::core::graphAttachInput(b.layers, relu, outer, 0);
    b.add("S", std::make_shared<AddConstantLayer>("Add", 0.0f, 2), {"r", "x"}, {"y"});
    b.output("y");
    std::unique_ptr<Graph> graph = b.build();
    for (int run = 1; run <= 3; ++run) {
        setInput(*graph, 0, {1, 1, 1, 1});
        graph->predict();
        EXPECT_EQ(output(*graph, 0), (Floats{1, 3, 1, 5}));
        EXPECT_EQ(readFloats(*outer), (Floats{-1, 2, -3, 4}));
    }
    EXPECT_EQ(relu->tookOver, std::vector<bool>(3, false));
}

TEST(BlobOptimizer, SequenceGraphInputDoesNotStopPlanning) {
    TestGraphBuilder b;
    applyMode(b, kReuseInPlace);
    b.input("x", Shape(1024));
    std::shared_ptr<Blob> sequence = b.input("s", Shape(2));
    auto element = std::make_shared<Blob>("s0", b.instance);
    element->setDatatype(1);
    element->setShape(Shape(2));
    writeFloats(*element, {1, 2});
    element->finishUpdate();
    sequence->makeSequenceWithShapes({Shape(2)});
    sequence->appendSequenceBlob(element);
    b.add("L1", resize(1, 1, 1.0f), {"x"}, {"a"});
    b.add("L2", resize(2, 1, 2.0f), {"a"}, {"b"});
    b.add("L3", resize(1, 2, 3.0f), {"b"}, {"c"});
    b.add("L4", resize(2, 1, 4.0f), {"c"}, {"y"});
    b.output("y");
    std::unique_ptr<Graph> graph = b.build();
    ChainOfFour plain(0);
    for (int run = 1; run <= 4; ++run) {
        const Floats x = ramp(1024, static_cast<float>(run));
        setInput(*graph, 0, x);
        graph->predict();
        EXPECT_EQ(output(*graph, 0), plain.run(x)) << "run " << run;
    }
    EXPECT_TRUE(graph->getBlobOptimizer()->isPlanned());
    EXPECT_EQ(cpuBufferId(*graph, "a"), cpuBufferId(*graph, "c"));
}

TEST(BlobOptimizer, SlotTooSmallForAGrownBlobIsLeftBehind) {
    // The chain reads a blob of the enclosing graph; it grows between the watched run
    // and the run that applies the plan, so the slots are too small for their blobs.
    struct OuterChain {
        explicit OuterChain(uint8_t mode) {
            outer = std::make_shared<Blob>("o", b.instance);
            outer->setDatatype(1);
            applyMode(b, mode);
            b.outerScope["o"] = outer;
            setOuter(4, 0.0f);
            auto first = b.add("L1", resize(1, 1, 1.0f), {""}, {"a"});
            nodra::core::graphAttachInput(b.layers, first, outer, 0);
            b.add("L2", resize(2, 1, 2.0f), {"a"}, {"b"});
            b.add("L3", resize(1, 2, 3.0f), {"b"}, {"c"});
            b.add("L4", resize(2, 1, 4.0f), {"c"}, {"y"});
            b.output("y");
            graph = b.build();
        }
        void setOuter(uint32_t count, float start) {
            outer->setShape(Shape(count));
            writeFloats(*outer, ramp(count, start));
            outer->finishUpdate();
        }
        TestGraphBuilder b;
        std::shared_ptr<Blob> outer;
        std::unique_ptr<Graph> graph;
    };
    OuterChain plain(0);
    OuterChain planned(kReuseInPlace);
    for (int run = 1; run <= 5; ++run) {
        if (run == 3) {
            plain.setOuter(16, 5.0f);
            planned.setOuter(16, 5.0f);
        }
        plain.graph->predict();
        planned.graph->predict();
        EXPECT_EQ(output(*planned.graph, 0), output(*plain.graph, 0)) << "run " << run;
    }
    EXPECT_TRUE(planned.graph->getBlobOptimizer()->isPlanned());
    EXPECT_NE(cpuBufferId(*planned.graph, "a"), cpuBufferId(*planned.graph, "c"));
}

TEST(ReuseMapBuilder, ReleaseOfDataWrittenOutsideTheGraphOpensNoSlot) {
    // r shows a buffer whose owner (a blob of another graph) is gone: the buffer's
    // writer names no blob of this graph.
    auto instance = std::make_shared<nodra::NodraInstance>(1);
    auto outside = std::make_shared<Blob>("outside", instance);
    auto r = std::make_shared<Blob>("r", instance);
    for (const auto& blob : {outside, r}) {
        blob->setDatatype(1);
        blob->setShape(Shape(4));
    }
    writeFloats(*outside, {1, 2, 3, 4});
    outside->finishUpdate();
    r->shareReadonly(*outside);
    outside->reset();
    ASSERT_EQ(r->getCpuView().getBuffer()->ownerCount(), 0u);

    nodra::core::graph::BlobManager blobs({{"r", r}}, {}, {}, {});
    BlobOptimizer::BufferTypeTable table;
    BlobOptimizer::ReuseMapBuilder builder(&blobs, &table);
    EXPECT_NO_THROW(builder.observeRelease(*r));
    EXPECT_TRUE(builder.hostFreeSlots().empty());

    // A buffer written by a blob of this graph that let it go: the slot is named
    // after that writer.
    auto writer = std::make_shared<Blob>("w", instance);
    auto alias = std::make_shared<Blob>("alias", instance);
    for (const auto& blob : {writer, alias}) {
        blob->setDatatype(1);
        blob->setShape(Shape(4));
    }
    writeFloats(*writer, {1, 2, 3, 4});
    writer->finishUpdate();
    alias->shareReadonly(*writer);
    nodra::core::graph::BlobManager own({{"w", writer}, {"alias", alias}}, {}, {}, {});
    BlobOptimizer::ReuseMapBuilder second(&own, &table);
    writer->reset();
    second.observeRelease(*alias);
    ASSERT_EQ(second.hostFreeSlots().size(), 1u);
    EXPECT_EQ(second.hostFreeSlots()[0]->names, names({"w"}));
    EXPECT_EQ(boost::get<uint64_t>(second.hostFreeSlots()[0]->key), 16u);
}

// Reads input 0, [n, c, h, w], and writes `channels` channels of the same map:
// out[o] = sum over c of in[c] * (c + 1) / 4 + o + constant, plus the first element of
// every further input (read so that the layer runs after their producers). Records
// where input 0's data was at every compute, its buffer's size, and where the output
// went.
class TapLayer : public LayerBase {
public:
    TapLayer(int64_t channels, float constant, size_t inputs = 1)
        : channels_(channels), constant_(constant) {
        setBlobCounts(inputs, 1);
    }

    void compute() override {
        Blob& in = *inputs_[0];
        inputData.push_back(in.getTensorForRead(1)->getData());
        inputBytes.push_back(in.getCpuView().getBuffer()->byteSize());
        const Floats x = readFloats(in);
        float extra = constant_;
        for (size_t j = 1; j < inputs_.size(); ++j) extra += readFloats(*inputs_[j])[0];
        const Shape& shape = in.getShape();
        const uint64_t batch = shape.dim(0);
        const uint64_t c = shape.dim(1);
        const uint64_t plane = shape.countFrom(2);
        Floats out(static_cast<size_t>(batch * channels_ * plane));
        for (uint64_t n = 0; n < batch; ++n) {
            for (int64_t o = 0; o < channels_; ++o) {
                for (uint64_t p = 0; p < plane; ++p) {
                    float sum = static_cast<float>(o) + extra;
                    for (uint64_t i = 0; i < c; ++i) {
                        sum += x[(n * c + i) * plane + p] * static_cast<float>(i + 1) * 0.25f;
                    }
                    out[(n * channels_ + o) * plane + p] = sum;
                }
            }
        }
        writeFloats(*outputs_[0], out);
        outputData.push_back(outputs_[0]->getTensorForRead(1)->getData());
    }
    void checkBlobs() override {}
    nodra::core::OutputShapeInfoList inferOutputShapes() override {
        const Shape& in = inputs_[0]->getShape();
        std::vector<int64_t> dims(in.dims().begin(), in.dims().end());
        dims[1] = channels_;
        return {Shape(dims)};
    }
    nodra::core::DatatypeList inferOutputDatatypes() override { return {1}; }
    std::string getDisplayType() override { return "Tap"; }

    std::vector<const void*> inputData;
    std::vector<uint64_t> inputBytes;
    std::vector<const void*> outputData;

private:
    int64_t channels_;
    float constant_;
};

// x [batch, 3, 2, 2] -> S -> s (4 channels), then three dense links: gk = Gk(previous)
// (2 channels), ck = Concat(previous, gk); y = Y(c3). The options add what makes a
// link unsafe to do in place.
struct DenseChain {
    struct Options {
        uint8_t mode = kReuseInterstage;
        int64_t batch = 1;
        bool inPlaceOrder = false;
        bool accelerator = false;
        bool reluOnC1 = false;        // an in-place Relu reads c1
        bool c1Output = false;        // c1 is a graph output
        bool lateReaderOfC1 = false;  // a layer reads c1 after c2 is written (and g3)
    };

    explicit DenseChain(const Options& o)
        : b(o.accelerator ? makeInstanceWithAccelerator(FakeAcceleratorModule::create({}))
                          : nullptr) {
        applyMode(b, o.mode, o.inPlaceOrder);
        b.input("x", Shape(std::vector<int64_t>{o.batch, 3, 2, 2}));
        taps.push_back(b.add("S", std::make_shared<TapLayer>(4, 0.5f), {"x"}, {"s"}));
        std::string previous = "s";
        for (int k = 1; k <= 3; ++k) {
            const std::string g = "g" + std::to_string(k);
            const std::string c = "c" + std::to_string(k);
            taps.push_back(b.add("G" + std::to_string(k),
                                 std::make_shared<TapLayer>(2, 0.25f * static_cast<float>(k)),
                                 {previous}, {g}));
            b.add("C" + std::to_string(k), std::make_shared<nodra::core::ConcatLayer>(1),
                  {previous, g}, {c});
            previous = c;
        }
        std::vector<std::string> last = {"c3"};
        if (o.reluOnC1) {
            relu = b.add("R", std::make_shared<ProbedRelu>(), {"c1"}, {"r"});
            last.push_back("r");
        }
        if (o.lateReaderOfC1) {
            b.add("L", std::make_shared<TapLayer>(1, 2.0f, 2), {"c1", "g3"}, {"l"});
            last.push_back("l");
        }
        taps.push_back(b.add("Y", std::make_shared<TapLayer>(1, 1.0f, last.size()), last, {"y"}));
        b.output("y");
        if (o.c1Output) b.output("c1");
        graph = b.build();
    }

    std::vector<Floats> run(const Floats& x) {
        setInput(*graph, 0, x);
        graph->predict();
        std::vector<Floats> outputs;
        for (uint32_t i = 0; i < graph->getBlobManager().getOutputs().size(); ++i) {
            outputs.push_back(output(*graph, i));
        }
        return outputs;
    }

    // Per link (s -> c1, c1 -> c2, c2 -> c3) in run r: whether the link's output
    // took over its first input's buffer. The two blobs live at once when the
    // Concat copies, so equal addresses mean one buffer.
    std::vector<bool> linksInPlace(size_t r) const {
        std::vector<bool> links;
        for (size_t k = 1; k + 1 < taps.size(); ++k) {
            links.push_back(taps[k]->inputData.at(r) == taps[k + 1]->inputData.at(r));
        }
        return links;
    }

    // Per link in run r: whether Gk wrote gk straight into its place in ck, right
    // after the link's first input (4 + 2 (k - 1) channels of 2 x 2).
    std::vector<bool> tailsInPlace(size_t r) const {
        std::vector<bool> tails;
        for (size_t k = 1; k + 1 < taps.size(); ++k) {
            const auto* link = static_cast<const float*>(taps[k + 1]->inputData.at(r));
            tails.push_back(taps[k]->outputData.at(r) == link + (4 + 2 * (k - 1)) * 4);
        }
        return tails;
    }

    TestGraphBuilder b;
    // S, G1, G2, G3, Y.
    std::vector<std::shared_ptr<TapLayer>> taps;
    std::shared_ptr<ProbedRelu> relu;
    std::unique_ptr<Graph> graph;
};

TEST(BlobOptimizer, ConcatChainsGrowOneBufferWhereThatIsSafe) {
    using Options = DenseChain::Options;
    const std::vector<bool> all = {true, true, true};
    const std::vector<bool> none = {false, false, false};
    // links: which links take their first input's buffer; tails: which Gk write gk
    // into that buffer (only where the link does and nothing but the link reads gk).
    struct Case {
        const char* name;
        Options options;
        std::vector<bool> links;
        std::vector<bool> tails;
    };
    auto with = [](auto change) {
        Options options;
        change(options);
        return options;
    };
    const std::vector<Case> cases = {
        {"release after the last reader", Options{}, all, all},
        {"planned slots", with([](Options& o) { o.mode = kReuseInterstage | kReuseInPlace; }), all,
         all},
        {"planned slots, in-place order", with([](Options& o) {
             o.mode = kReuseInPlace;
             o.inPlaceOrder = true;
         }),
         all, all},
        {"in-place Relu on c1",
         with([](Options& o) {
             o.mode = kReuseInterstage | kReuseInPlace;
             o.inPlaceOrder = true;
             o.reluOnC1 = true;
         }),
         {true, false, true},
         {true, false, true}},
        {"c1 a graph output",
         with([](Options& o) { o.c1Output = true; }),
         {false, false, true},
         {false, false, true}},
        {"c1 and g3 read after c2 is written",
         with([](Options& o) { o.lateReaderOfC1 = true; }),
         {true, false, true},
         {true, false, false}},
        {"batch of 2", with([](Options& o) { o.batch = 2; }), none, none},
        {"accelerator module", with([](Options& o) { o.accelerator = true; }), none, none},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Options copying = c.options;
        copying.mode = 0;
        DenseChain reference(copying);
        DenseChain chain(c.options);
        const size_t elements = static_cast<size_t>(c.options.batch) * 12;
        for (size_t run = 0; run < 4; ++run) {
            const Floats x = ramp(elements, static_cast<float>(run) * 0.5f);
            EXPECT_EQ(chain.run(x), reference.run(x)) << "run " << run;
            EXPECT_EQ(chain.linksInPlace(run), c.links) << "run " << run;
            EXPECT_EQ(chain.tailsInPlace(run), c.tails) << "run " << run;
            EXPECT_EQ(reference.linksInPlace(run), none) << "run " << run;
            EXPECT_EQ(reference.tailsInPlace(run), none) << "run " << run;
        }
        if (c.options.reluOnC1) {
            // The Relu runs after C2 (in-place order) and takes over c1 itself.
            EXPECT_EQ(chain.relu->tookOver.back(), true);
        }
        if (c.links == all) {
            // s holds a buffer for all of c3 (10 channels of 2 x 2) from its producer on.
            EXPECT_EQ(chain.taps[1]->inputBytes.back(), 160u);
        }
    }
}

}  // namespace
}  // namespace blob_optimizer_test
