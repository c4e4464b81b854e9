/*
 * Checks the text that a graph's printSummary writes and the numbers behind it: the layer, log,
 * blob and memory tables, and the timing columns from the profiler. Graph tests build a small
 * graph, run it and compare whole sections or single rows of the text. The printer tests skip the
 * graph and hand named blobs to SummaryPrinter, so each status and each memory column can be
 * produced alone. The profiler tests replace the clock with a variable that the layers advance,
 * which makes the times exact. Columns are separated by tabs, and many checks depend on that to
 * find a row.
 */
#include <gtest/gtest.h>

#include <memory>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "runtime/nodra_instance.h"
#include "core/graph/blob.h"
#include "core/graph/graph.h"
#include "core/graph/graph_profiler.h"
#include "core/graph/summary_printer.h"
#include "support/fake_accelerator_module.h"
#include "support/test_graph_builder.h"
#include "support/test_layers.h"

namespace graph_summary_test {
namespace {

using nodra::NodraInstance;
using nodra::core::averageAndVariance;
using nodra::core::Blob;
using nodra::core::Graph;
using nodra::core::Shape;
using nodra::core::blob::CpuBuffer;
using nodra::core::blob::SummaryPrinter;
using nodra::test::AddConstantLayer;
using nodra::test::DnnAddLayer;
using nodra::test::FakeAcceleratorModule;
using nodra::test::makeInstanceWithAccelerator;
using nodra::test::TestGraphBuilder;
using nodra::test::writeFloats;

using Floats = std::vector<float>;

// i counts inputs, not blob indices. The size is passed in bytes, so three floats are given as 12.
void setInput(Graph& graph, uint32_t i, const Floats& values) {
    graph.setInputBlobData(i, values.data(), values.size() * sizeof(float));
}

std::shared_ptr<AddConstantLayer> adder(const std::string& type, float c, size_t inputs = 1) {
    return std::make_shared<AddConstantLayer>(type, c, inputs);
}

// Inputs x (2x3) and s (3); l1 = x + s -> m; l2 = m + <empty> -> y. Blob indexes:
// x 0, s 1, y 2, m 3.
template <typename First>
std::unique_ptr<Graph> twoLayers(TestGraphBuilder& b, std::shared_ptr<First> first) {
    b.input("x", Shape(2, 3));
    b.input("s", Shape(3));
    b.add("l1", first, {"x", "s"}, {"m"});
    // The empty name leaves the second slot of l2 unconnected, which the layer table shows as
    // <empty>.
    b.add("l2", adder("Relu", 0.0f, 2), {"m", ""}, {"y"});
    b.output("y");
    std::unique_ptr<Graph> graph = b.build();
    setInput(*graph, 0, {1, 2, 3, 4, 5, 6});
    setInput(*graph, 1, {1, 1, 1});
    // The run is what gives m and y their data. The blob table expects HasData to be 1 for all
    // four blobs.
    graph->predict();
    return graph;
}

// Shape columns are numbered from the last dimension, so s with shape (3) gets a 1 on the left.
// The closing empty line isn't part of what printBlobInfo writes, as the printer tests below show.
const char* const kBlobTable =
    "====BlobInfo====\n"
    "Index\tName\tDatatype\tDim\tShape(2)\tShape(1)\tHasData\tOptimizeStatus\n"
    "000\tx\tfloat32\t2\t2\t3\t1\tNORMAL\n"
    "001\ts\tfloat32\t1\t1\t3\t1\tNORMAL\n"
    "002\ty\tfloat32\t2\t2\t3\t1\tNORMAL\n"
    "003\tm\tfloat32\t2\t2\t3\t1\tNORMAL\n"
    "\n";

TEST(GraphSummary, TwoLayersWithoutProfiling) {
    TestGraphBuilder b;
    std::unique_ptr<Graph> graph = twoLayers(b, adder("Conv", 1.0f, 2));
    const std::string expected = std::string(
                                     "====LayerInfo====\n"
                                     "Index\tLayerName\tLayerType\t[InputBlobIndexes]\t"
                                     "[OutputBlobIndexes]\n"
                                     "000\tl1\tConv\t[0 1]\t[3]\n"
                                     "001\tl2\tRelu\t[3 <empty>]\t[2]\n") +
                                 kBlobTable;
    // Compares the entire text, so it also proves that no log, memory or profile section appears
    // unless there is something to report.
    EXPECT_EQ(graph->printSummary(), expected);
}

TEST(GraphSummary, FallbackLogGetsItsSection) {
    auto module = FakeAcceleratorModule::create();
    TestGraphBuilder b(makeInstanceWithAccelerator(module));
    auto first = std::make_shared<DnnAddLayer>(1.0f, 2);
    // The module is present but the layer counts as not supported, so it runs on the CPU: its type
    // has no "_DNN" and the reason goes to its log.
    first->supported = false;
    std::unique_ptr<Graph> graph = twoLayers(b, first);
    const std::string expected =
        std::string(
            "====LayerInfo====\n"
            "Index\tLayerName\tLayerType\t[InputBlobIndexes]\t[OutputBlobIndexes]\n"
            "000\tl1\tDnnAdd\t[0 1]\t[3]\n"
            "001\tl2\tRelu\t[3 <empty>]\t[2]\n"
            "====LayerLog====\n"
            "Index\tName\tLog\n"
            "000\tl1\tcpu fallback:current dnn module is not supported this layer.\n") +
        kBlobTable;
    EXPECT_EQ(graph->printSummary(), expected);
}

// The route the module names for a layer's handle, in the log section; a layer's own
// log text comes first.
TEST(GraphSummary, ModuleRouteGetsTheLogSection) {
    auto module = FakeAcceleratorModule::create();
    module->handleRoute = "reduce";
    TestGraphBuilder b(makeInstanceWithAccelerator(module));
    std::unique_ptr<Graph> graph = twoLayers(b, std::make_shared<DnnAddLayer>(1.0f, 2));
    std::string text = graph->printSummary();
    EXPECT_NE(text.find("000\tl1\tDnnAdd_DNN\t[0 1]\t[3]\n"), std::string::npos) << text;
    EXPECT_NE(text.find("====LayerLog====\nIndex\tName\tLog\n000\tl1\tpath:reduce\n===="),
              std::string::npos)
        << text;
    // Once the layer has log text of its own, that text takes the place of the route in the row;
    // the two aren't joined.
    graph->getLayerManager().getLayer("l1")->addWarning("late");
    text = graph->printSummary();
    EXPECT_NE(text.find("Log\n000\tl1\twarning:late\n"), std::string::npos) << text;
    // The section disappears only when both sources are empty, the route and the layer's own text.
    // The setLogText call clears the second one.
    module->handleRoute.clear();
    graph->getLayerManager().getLayer("l1")->setLogText("");
    EXPECT_EQ(graph->printSummary().find("====LayerLog===="), std::string::npos);
}

TEST(GraphSummary, LogIndexKeepsTheLayerNumber) {
    TestGraphBuilder b;
    std::unique_ptr<Graph> graph = twoLayers(b, adder("Conv", 1.0f, 2));
    graph->getLayerManager().getLayer("l2")->addWarning("late");
    const std::string text = graph->printSummary();
    // l1 has nothing to log and gets no row, yet l2 keeps 001. The number matches the layer table
    // and isn't a count of log rows.
    EXPECT_NE(text.find("====LayerLog====\nIndex\tName\tLog\n001\tl2\twarning:late\n"),
              std::string::npos)
        << text;
}

TEST(GraphSummary, MemoryTableWhenAskedFor) {
    TestGraphBuilder b;
    b.parameter->printMemoryUsage = 1;
    std::unique_ptr<Graph> graph = twoLayers(b, adder("Conv", 1.0f, 2));
    const std::string text = graph->printSummary();
    // x, s, y and m: 24 + 12 + 24 + 24 bytes of host buffers.
    const std::string table =
        "====Memory(Blob only)====\n"
        "CPU MEMORY[MB]\tGPU MEMORY[MB]\tCONSTANT MEMORY(CPU)[MB]\tCONSTANT MEMORY(GPU)[MB]\t"
        "REDUCED SIZE BY REMOVE[MB]\tREDUCED SIZE BY REUSE/REFS[MB]\n"
        "0.01\t0.00\t0.00\t0.00\t0.00\t0.00\n"
        "\n";
    EXPECT_NE(text.find(std::string(kBlobTable) + table), std::string::npos) << text;
    // The table has to be the last thing in the text, with nothing after its empty line.
    EXPECT_EQ(text.size(), text.find(table) + table.size());
}

// ---------------------------------------------------------------------------------
// Blob table and memory statistics

struct BlobFactory {
    // The blob has a type and a shape but no data yet. The default type, 1, is printed as float32.
    std::shared_ptr<Blob> make(const std::string& name, const Shape& shape, int32_t type = 1) {
        auto blob = std::make_shared<Blob>(name, instance);
        blob->setDatatype(type);
        blob->setShape(shape);
        return blob;
    }
    // Fills the blob with ones and ends the update, so it counts as having data and owns a host
    // buffer of four bytes per element.
    std::shared_ptr<Blob> written(const std::string& name, const Shape& shape) {
        std::shared_ptr<Blob> blob = make(name, shape);
        writeFloats(*blob, Floats(shape.elementCount(), 1.0f));
        blob->finishUpdate();
        return blob;
    }
    std::string table(std::vector<SummaryPrinter::Entry> entries) {
        std::ostringstream out;
        SummaryPrinter(std::move(entries), instance).printBlobInfo(out);
        return out.str();
    }
    std::string memory(std::vector<SummaryPrinter::Entry> entries) {
        std::ostringstream out;
        SummaryPrinter(std::move(entries), instance).printMemory(out);
        const std::string text = out.str();
        // The value line alone.
        const size_t start = text.rfind('\n', text.size() - 2) + 1;
        // The text ends with a newline, so the backward search starts before it, at size - 2, and
        // stops at the end of the header line. The result keeps its own newline.
        return text.substr(start);
    }

    // Each blob is tied to the instance held at the time of make, so a test that needs another one
    // must replace it before making blobs.
    std::shared_ptr<NodraInstance> instance = std::make_shared<NodraInstance>(1);
};

TEST(SummaryPrinter, BlobTableTypesPaddingAndStatuses) {
    BlobFactory f;
    auto sequence = f.make("seq", Shape(2));
    sequence->makeSequence();
    auto none = f.make("none", Shape::makeScalar(), 0);
    // p and q share one buffer; q wrote last, so p's data is gone but its buffer is
    // still shared.
    auto p = f.make("p", Shape(2, 2));
    auto q = f.make("q", Shape(2, 2));
    // 16 bytes are exactly four floats, the size of both 2x2 views.
    auto shared = std::make_shared<CpuBuffer>(16);
    p->shareBuffer(shared);
    q->shareBuffer(shared);
    writeFloats(*p, {1, 2, 3, 4});
    p->finishUpdate();
    writeFloats(*q, {5, 6, 7, 8});
    q->finishUpdate();
    // Data is written first and then released, which gives the status REMOVED. A blob that was
    // never written also has no data but stays NORMAL.
    auto released = f.written("r", Shape(4));
    released->reset();

    // The position in this list becomes the index column. A null blob is allowed and stands for
    // one that has been taken out of the graph.
    const std::string text = f.table({
        {"gone", nullptr},
        {"seq", sequence},
        {"u8", f.make("u8", Shape(5), 8)},
        {"none", none},
        {"p", p},
        {"q", q},
        {"r", released},
        {"big", f.written("big", Shape(2, 3, 4))},
    });
    // The blob with the most dimensions, big, decides that there are three shape columns. Shorter
    // shapes are filled with 1 from the left, so (4) becomes 1, 1, 4. Removed and sequence entries
    // end after their marker.
    EXPECT_EQ(text,
              "====BlobInfo====\n"
              "Index\tName\tDatatype\tDim\tShape(3)\tShape(2)\tShape(1)\tHasData\t"
              "OptimizeStatus\n"
              "000\tgone\t> REMOVED <\n"
              "001\tseq\t> SEQUENCE <\n"
              "002\tu8\tunknown(8)\t1\t1\t1\t5\t0\tNORMAL\n"
              "003\tnone\tundefined\t0\t1\t1\t1\t0\tNORMAL\n"
              "004\tp\tfloat32\t2\t1\t2\t2\t1\tSHARED\n"
              "005\tq\tfloat32\t2\t1\t2\t2\t1\tNORMAL\n"
              "006\tr\tfloat32\t1\t1\t1\t4\t0\tREMOVED\n"
              "007\tbig\tfloat32\t3\t2\t3\t4\t1\tNORMAL\n");
}

TEST(SummaryPrinter, ScalarsOnlyHaveNoShapeColumns) {
    BlobFactory f;
    // The largest dimension count is 0 here, so the header goes straight from Dim to HasData.
    EXPECT_EQ(f.table({{"k", f.make("k", Shape::makeScalar())}}),
              "====BlobInfo====\n"
              "Index\tName\tDatatype\tDim\tHasData\tOptimizeStatus\n"
              "000\tk\tfloat32\t0\t0\tNORMAL\n");
}

TEST(SummaryPrinter, IndexColumnIsZeroPaddedToThreeDigits) {
    EXPECT_EQ(SummaryPrinter::formatIndex(0), "000\t");
    EXPECT_EQ(SummaryPrinter::formatIndex(7), "007\t");
    EXPECT_EQ(SummaryPrinter::formatIndex(42), "042\t");
    // Three digits is a minimum width; longer numbers aren't cut. The tab belongs to the result.
    EXPECT_EQ(SummaryPrinter::formatIndex(1234), "1234\t");
}

TEST(SummaryPrinter, MemoryValues) {
    const uint64_t mib = 1024 * 1024;
    BlobFactory f;

    // One byte of host memory, nothing else.
    auto tiny = f.make("tiny", Shape(std::vector<int32_t>{0}));
    // The shape has no elements, so the byte can only come from the size of the buffer.
    tiny->shareBuffer(std::make_shared<CpuBuffer>(1));
    EXPECT_EQ(f.memory({{"tiny", tiny}}), "0.01\t0.00\t0.00\t0.00\t0.00\t0.00\n");
    EXPECT_EQ(f.memory({}), "0.00\t0.00\t0.00\t0.00\t0.00\t0.00\n");

    // A 5 MiB constant; a released 256-element blob (1 KiB saved); two blobs of 1 MiB
    // sharing one buffer (1 MiB saved).
    auto constant = f.written("w", Shape(static_cast<uint32_t>(5 * mib / 4)));
    // 5 MiB / 4 elements of four bytes make 5 MiB. Being constant moves them out of the first
    // column into the third.
    constant->setConstant(true);
    auto released = f.written("r", Shape(256));
    released->reset();
    auto a = f.make("a", Shape(static_cast<uint32_t>(mib / 4)));
    auto b = f.make("b", Shape(static_cast<uint32_t>(mib / 4)));
    auto buffer = std::make_shared<CpuBuffer>(mib);
    a->shareBuffer(buffer);
    b->shareBuffer(buffer);
    // The buffer of a and b is counted once as 1.00. The two views would need 2 MiB on their own,
    // so reuse saves 1.00. The released 256 floats are 1024 bytes, shown as 0.01.
    EXPECT_EQ(f.memory({{"w", constant}, {"r", released}, {"a", a}, {"b", b}}),
              "1.00\t0.00\t5.00\t0.00\t0.01\t1.00\n");

    // A shared buffer larger than its views saves nothing (and never a negative size).
    auto wide = f.make("wide", Shape(4));
    wide->shareBuffer(std::make_shared<CpuBuffer>(mib));
    SummaryPrinter printer({{"wide", wide}}, f.instance);
    // The view needs 16 bytes while the buffer has 1 MiB. The buffer still counts in full as host
    // memory.
    EXPECT_EQ(printer.savedByReuse(), 0u);
    EXPECT_EQ(printer.cpuMemory(), mib);
}

TEST(SummaryPrinter, AcceleratorAndConversionMemory) {
    auto module = FakeAcceleratorModule::create();
    BlobFactory f;
    // Has to come before the first make, because the blobs take their instance from the factory.
    f.instance = makeInstanceWithAccelerator(module);
    auto device = f.make("d", Shape(256));
    // Asks for device memory only, so this blob adds 256 * 4 = 1024 bytes to the accelerator side
    // and nothing to the host side.
    device->getDnnMemoryForWrite();
    device->finishUpdate();
    auto host = f.written("h", Shape(256));
    host->getTensorForRead(10);  // a float16 copy
    SummaryPrinter printer({{"d", device}, {"h", host}}, f.instance);
    EXPECT_EQ(printer.gpuMemory(), 1024u);
    // The host blob counts twice, 1024 bytes as float32 and 512 for its float16 copy. The arena is
    // added because cpuMemory includes it.
    EXPECT_EQ(printer.cpuMemory(), 1024u + 512u + f.instance->getMemoryManager()->getArenaSize());
}

TEST(SummaryPrinter, PlannerArenaCountsAsHostMemory) {
    BlobFactory f;
    const uint64_t mib = 1024 * 1024;
    auto* planner = f.instance->getMemoryManager();
    std::shared_ptr<nodra::util::MemoryChunk<unsigned char>> chunk = planner->createChunk();
    planner->beginRun();
    // The memory is given back at once. What matters is that the request for 5 MiB falls inside
    // the recorded run.
    chunk->allocate(5 * mib).reset();
    planner->endRun();
    planner->beginRun();  // plans the arena from the recorded run
    planner->endRun();
    // The sums below are built on this size, so the test stops here if the arena wasn't planned.
    ASSERT_EQ(planner->getArenaSize(), 5 * mib);

    auto blob = f.written("b", Shape(static_cast<uint32_t>(mib / 4)));
    SummaryPrinter printer({{"b", blob}}, f.instance);
    // 5 MiB of arena plus 1 MiB for the blob's own buffer.
    EXPECT_EQ(printer.cpuMemory(), 6 * mib);
    EXPECT_EQ(f.memory({{"b", blob}}).substr(0, 5), "6.00\t");

    // A gone instance adds nothing.
    std::weak_ptr<NodraInstance> gone;
    // An empty weak pointer can't be locked, so there is no planner to ask for an arena size.
    EXPECT_EQ(SummaryPrinter({}, gone).cpuMemory(), 0u);
}

// ---------------------------------------------------------------------------------
// Profiler

TEST(Profiler, AverageAndVarianceRounding) {
    struct Case {
        std::vector<int64_t> samples;
        int64_t average;
        int64_t variance;
    };
    // Halves round away from zero. The variance divides by the number of samples used: 20 and 40
    // give 200 / 2 = 100. It is taken from the exact average: 5 and 8 give 2.25 around 6.5, where
    // the rounded 7 would give 2.5. A single sample is kept, since leaving it out would leave
    // nothing.
    const Case cases[] = {
        {{}, 0, 0},
        {{7}, 7, 0},
        {{1000, 7}, 7, 0},           // the first sample is left out
        {{10, 20, 40}, 30, 100},
        {{0, 1, 2}, 2, 0},           // 1.5 -> 2, variance 0.25 -> 0
        {{0, -1, -2}, -2, 0},        // -1.5 -> -2
        {{0, 0, 3}, 2, 2},           // 1.5 -> 2, 2.25 -> 2
        {{0, 1, 2, 4}, 2, 2},        // 7/3, 14/9
        {{5, 5, 8}, 7, 2},           // 6.5 -> 7, 2.25 -> 2
    };
    for (const Case& c : cases) {
        const auto result = averageAndVariance(c.samples);
        EXPECT_EQ(result.first, c.average) << ::testing::PrintToString(c.samples);
        EXPECT_EQ(result.second, c.variance) << ::testing::PrintToString(c.samples);
    }
}

// x -> l1 (type Alpha) -> m -> l2 (type Zeta) -> y; "kf" (type Fold) folds at build and
// never runs. The clock moves only inside the layers.
struct ProfiledGraph {
    ProfiledGraph() {
        b.input("x", Shape(4));
        b.weight("w", Shape(4), {1, 2, 3, 4});
        b.add("kf", adder("Fold", 1.0f), {"w"}, {"k"});
        l1 = b.add("l1", adder("Alpha", 1.0f), {"x"}, {"m"});
        l2 = b.add("l2", adder("Zeta", 1.0f), {"m"}, {"y"});
        b.output("y");
        graph = b.build();
        // Profiling starts after build, so the folding of kf isn't timed. The clock captures this,
        // so the object must stay where it is while the profiler is in use.
        graph->setProfileMode(true, [this] { return now; });
    }
    // One run in which l1 takes a and l2 takes b microseconds.
    void run(int64_t a, int64_t bTime) {
        // The clock counts ten ticks to the microsecond, so a time of 10 moves it by 100. The hook
        // is replaced for every run.
        l1->onCompute = [this, a] { now += a * 10; };
        l2->onCompute = [this, bTime] { now += bTime * 10; };
        // Sets the input again even though the values are the same. With an untouched input, the
        // next run could fold the layers and the expected times would be lost.
        setInput(*graph, 0, {1, 2, 3, 4});
        graph->predict();
    }
    // Returns the first line that begins with start, without its newline. The search needs a
    // newline before it, so the very first line of the text can't be found. A missing line gives a
    // readable marker that makes the comparison fail.
    std::string line(const std::string& start) {
        const std::string text = graph->printSummary();
        const size_t at = text.find("\n" + start);
        if (at == std::string::npos) return "<missing " + start + ">";
        return text.substr(at + 1, text.find('\n', at + 1) - at - 1);
    }
    // The LayerInfo line of a layer, without its index column.
    std::string layer(const std::string& name) {
        // The layer table comes before the log and profile sections, so the first match is the row
        // wanted. The tabs on both sides keep a name from matching inside a longer one.
        const std::string text = graph->printSummary();
        const size_t at = text.find("\t" + name + "\t");
        if (at == std::string::npos) return "<missing " + name + ">";
        return text.substr(at + 1, text.find('\n', at) - at - 1);
    }
    std::string indexes(const std::string& blob) {
        return std::to_string(graph->findBlobIndex(blob));
    }

    TestGraphBuilder b;
    std::shared_ptr<AddConstantLayer> l1, l2;
    std::unique_ptr<Graph> graph;
    // The starting value doesn't show in any result, as only differences between clock readings
    // are used.
    int64_t now = 1000;
};

TEST(Profiler, AveragesVariancesAndCounts) {
    ProfiledGraph p;
    // Looked up instead of written as numbers, so the expected rows don't depend on how this
    // graph's blobs are numbered.
    const std::string x = p.indexes("x"), m = p.indexes("m"), y = p.indexes("y");
    const std::string l1Blobs = "\t[" + x + "]\t[" + m + "]";
    const std::string l2Blobs = "\t[" + m + "]\t[" + y + "]";

    EXPECT_EQ(p.line("Index"),
              "Index\tLayerName\tLayerType\tInferTime(Average)[us]\tVariance[us^2]\t"
              "[InputBlobIndexes]\t[OutputBlobIndexes]");
    // Without any run the line is still printed, with zeros.
    EXPECT_EQ(p.line("Predict"), "Predict Average Time[us]:0\tVariance[us^2]:0\tN:0");

    p.run(10, 5);
    EXPECT_EQ(p.layer("l1"), "l1\tAlpha\t10\t0" + l1Blobs);
    EXPECT_EQ(p.layer("l2"), "l2\tZeta\t5\t0" + l2Blobs);
    EXPECT_EQ(p.line("Predict"), "Predict Average Time[us]:15\tVariance[us^2]:0\tN:1");
    // The clock moves only inside the layers: the runs take their layers' time.
    EXPECT_EQ(p.line("Run"), "Run Average Time[us]:15\tVariance[us^2]:0\tN:1");

    // With a second sample the first is left out, so l1 shows 20 and not 15. N counts the samples
    // averaged and stays at 1.
    p.run(20, 5);
    EXPECT_EQ(p.layer("l1"), "l1\tAlpha\t20\t0" + l1Blobs);
    EXPECT_EQ(p.line("Predict"), "Predict Average Time[us]:25\tVariance[us^2]:0\tN:1");

    // l1 now has 10, 20, 40 and averages the last two to 30. l2 has 5, 5, 80: the average 42.5
    // becomes 43, and the variance 37.5 * 37.5 = 1406.25 becomes 1406.
    p.run(40, 80);
    // Folded at build, it has no samples. It stays in the table with N/A instead of a zero time.
    EXPECT_EQ(p.layer("kf"), "kf\tFold\tN/A\tN/A\t[" + p.indexes("w") + "]\t[" +
                                 p.indexes("k") + "]");
    EXPECT_EQ(p.layer("l1"), "l1\tAlpha\t30\t100" + l1Blobs);
    EXPECT_EQ(p.layer("l2"), "l2\tZeta\t43\t1406" + l2Blobs);
    // Run totals 15, 25, 120: the first left out, average 72.5 -> 73, variance
    // 2256.25 -> 2256, N the 2 runs averaged.
    EXPECT_EQ(p.line("Predict"), "Predict Average Time[us]:73\tVariance[us^2]:2256\tN:2");
    EXPECT_EQ(p.line("Run"), "Run Average Time[us]:73\tVariance[us^2]:2256\tN:2");

    // Sorted by average, largest first: Zeta (43) before Alpha (30).
    const std::string text = p.graph->printSummary();
    // The ratio is the share in the sum of the listed averages: 43 of 73 is 58.90 percent, and 30
    // of 73 is 41.10.
    EXPECT_NE(text.find("====Profile(Grouped by LayerType)====\n"
                        "LayerType\tTotalInferTime(Average)[us]\tTimeRatio[%]\n"
                        "Zeta\t43\t58.90\n"
                        "Alpha\t30\t41.10\n"
                        "====Profile(Summary)====\n"),
              std::string::npos)
        << text;

    // Off: no timing columns and no profile; on again: everything starts anew.
    p.graph->setProfileMode(false);
    EXPECT_EQ(p.graph->getProfiler(), nullptr);
    const std::string off = p.graph->printSummary();
    EXPECT_EQ(off.find("Profile"), std::string::npos);
    EXPECT_EQ(off.find("InferTime"), std::string::npos);
    EXPECT_NE(off.find("\tl1\tAlpha" + l1Blobs + "\n"), std::string::npos) << off;
    p.graph->setProfileMode(true, [&p] { return p.now; });
    // The samples from before are gone, so the layer shows N/A until the next run.
    EXPECT_EQ(p.layer("l1"), "l1\tAlpha\tN/A\tN/A" + l1Blobs);
}

TEST(Profiler, EqualAveragesKeepNameOrderAndZeroTimeGivesZeroRatio) {
    TestGraphBuilder b;
    b.input("x", Shape(2));
    b.add("first", adder("B", 0.0f), {"x"}, {"m"});
    b.add("second", adder("A", 0.0f), {"m"}, {"y"});
    b.output("y");
    std::unique_ptr<Graph> graph = b.build();
    // A clock that stands still makes all times zero, which gives a tie between the types and a
    // total of zero to divide by.
    graph->setProfileMode(true, [] { return int64_t{5}; });
    for (int run = 0; run < 2; ++run) {
        setInput(*graph, 0, {1, 2});
        graph->predict();
    }
    const std::string text = graph->printSummary();
    // B runs before A but is listed after it, so a tie is settled by type name and not by run
    // order. A total of zero gives a ratio of 0.00.
    EXPECT_NE(text.find("[%]\nA\t0\t0.00\nB\t0\t0.00\n====Profile(Summary)====\n"
                        "Predict Average Time[us]:0\tVariance[us^2]:0\tN:1\n"),
              std::string::npos)
        << text;
}

TEST(Profiler, MeasurePassesTheLayerAnswerAndTimesDisplayType) {
    int64_t now = 0;
    Graph::Profiler profiler([&now] { return now; });
    nodra::test::FailingLayer layer("T");
    layer.failRuns = 1;
    now = 0;
    // The result of a failing layer has to reach the caller unchanged. The clock doesn't move, so
    // this call adds no time.
    EXPECT_FALSE(profiler.measure(layer));
    profiler.beginRun();
    // A clock step of 25 ticks is 2 microseconds (integer division).
    struct Stepping : nodra::test::FailingLayer {
        // Keeps a reference to the test's clock, so moving it inside run is visible to the
        // profiler that reads the same variable.
        explicit Stepping(int64_t& clock) : FailingLayer("T"), clock_(clock) {}
        bool run() override {
            clock_ += 25;
            return true;
        }
        int64_t& clock_;
    } stepping(now);
    // The name given here is the key under which the samples are looked up below.
    stepping.setup("s", 1, nullptr);
    EXPECT_TRUE(profiler.measure(stepping));
    EXPECT_EQ(profiler.layerSamples().at("s"), std::vector<int64_t>{2});
    // Time outside the layers counts in the run's time only.
    now += 100;
    // The clock moved 25 ticks in the layer and 100 outside it. The run time is 125 / 10 = 12
    // microseconds after integer division, while the total of the layers remains 2.
    profiler.endRun();
    EXPECT_EQ(profiler.runTotals(), std::vector<int64_t>{2});
    EXPECT_EQ(profiler.runTimes(), std::vector<int64_t>{12});
    EXPECT_EQ(profiler.typeRunTotals().at("T"), std::vector<int64_t>{2});
}

// ---------------------------------------------------------------------------------
// A layer the graph computes while folding ran on the CPU: its type carries no
// "_DNN", while the same layer fed by a run-time input reports the device path, and
// a folded layer that is unfolded reports it again.

// The LayerType column of the layer's row in the summary.
std::string summaryType(Graph& graph, const std::string& layer) {
    // Finds the row by the name between two tabs. The type starts after both tabs and the name,
    // hence the + 2, and ends at the next tab.
    const std::string text = graph.printSummary();
    const size_t row = text.find("\t" + layer + "\t");
    if (row == std::string::npos) return "<no row for " + layer + ">";
    const size_t start = row + layer.size() + 2;
    return text.substr(start, text.find('\t', start) - start);
}

TEST(GraphSummary, FoldedLayerIsReportedAsItRan) {
    auto module = FakeAcceleratorModule::create();
    TestGraphBuilder b(makeInstanceWithAccelerator(module));
    b.input("x", Shape(4));
    b.weight("w", Shape(4), {1, 2, 3, 4});
    // c reads only the weight (folded at build); v reads the graph input.
    auto c = b.add("c", std::make_shared<DnnAddLayer>(1.0f), {"w"}, {"cw"});
    auto v = b.add("v", std::make_shared<DnnAddLayer>(0.0f, 2), {"x", "cw"}, {"y"});
    b.output("y");
    std::unique_ptr<Graph> graph = b.build();
    // Already true before any predict, because the build itself computed c, once and on the CPU.
    EXPECT_EQ(summaryType(*graph, "c"), "DnnAdd");
    EXPECT_EQ(c->cpuCount, 1);
    EXPECT_EQ(c->dnnCount, 0);

    setInput(*graph, 0, {1, 1, 1, 1});
    graph->predict();
    // The run doesn't change how c is reported, since its result was already there. v depends on x
    // and goes to the device.
    EXPECT_EQ(summaryType(*graph, "c"), "DnnAdd");
    EXPECT_EQ(summaryType(*graph, "v"), "DnnAdd_DNN");
    EXPECT_EQ(v->dnnCount, 1);
    EXPECT_EQ(v->cpuCount, 0);

    // x unchanged: the next run folds v on the CPU.
    graph->predict();
    EXPECT_EQ(v->cpuCount, 1);
    EXPECT_EQ(summaryType(*graph, "v"), "DnnAdd");

    // A new x unfolds v, which runs on the device again.
    setInput(*graph, 0, {2, 2, 2, 2});
    // Checked before predict on purpose: setting the input is enough to unfold v, and the reported
    // type changes with it.
    EXPECT_EQ(summaryType(*graph, "v"), "DnnAdd_DNN");
    graph->predict();
    EXPECT_EQ(v->dnnCount, 2);
    EXPECT_EQ(summaryType(*graph, "v"), "DnnAdd_DNN");
    // A new x doesn't touch c, which reads only the weight and stays folded.
    EXPECT_EQ(summaryType(*graph, "c"), "DnnAdd");
}

}  // namespace
}  // namespace graph_summary_test
