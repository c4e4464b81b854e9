// Damaged model files: every byte-level mutation of the fixtures must end in an
// exception or a readable tree, never in a crash, a hang or a read past a buffer.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>

#include "support/proto_bytes.h"
#include "util/model_format/caffe_weights.h"
#include "util/model_format/compressed_floats.h"
#include "util/model_format/model_reader.h"
#include "util/model_format/model_stream.h"
#include "util/model_format/onnx_attribute.h"
#include "util/model_format/onnx_model.h"
#include "util/model_format/onnx_tensor.h"
#include "util/model_format/weight_readers.h"

namespace model_reader_mutation_test {

using namespace nodra::util::protobuf_model;
using nodra::util::ptree::IPTree;
using nodra::test::ProtoBytes;
namespace fs = std::filesystem;

namespace {

const fs::path kOnnxData = fs::path(NODRA_TEST_DATA_DIR) / "onnx";

// A file that cannot be opened gives an empty string, so callers have to check for that.
std::string readFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Wraps one read at a time, so an exception in one does not skip the reads after it. Anything not
// derived from std::exception still escapes and fails the test.
template <typename F>
void tolerate(F&& f) {
    try {
        f();
    } catch (const std::exception&) {
    }
}

// Reads everything a graph builder could ask of the tree.
void walk(OnnxGraph& graph) {
    // The collecting calls and the loops are not wrapped, so an exception there leaves the walk
    // and ends in the catch of the test round.
    for (const auto& tensor : collectGraphTensors(graph)) {
        tolerate([&] { tensor->getShape(); });
        tolerate([&] { tensor->getFloatList("float_data"); });
        tolerate([&] { tensor->getFloatList("float16_data"); });
        tolerate([&] { tensor->getIntList("int32_data"); });
        tolerate([&] { tensor->getInt64List("int64_data"); });
        tolerate([&] { tensor->getUInt64List("uint64_data"); });
        tolerate([&] { tensor->getDoubleList("double_data"); });
        tolerate([&] { tensor->getString("raw_data", ""); });
    }
    for (const auto& weights : collectLayerWeights(graph)) {
        for (const auto& blob : weights->blobs) {
            tolerate([&] { blob->getElementCount(); });
            // Only sparse tensors have indices to read; other blobs are done after the element
            // count.
            if (auto* sparse = dynamic_cast<OnnxSparseTensor*>(blob.get())) {
                tolerate([&] { sparse->readIndices(); });
            }
        }
    }
    for (const auto& node : graph.nodes) {
        // The outer wrapper catches a failure of the attribute iteration itself, the inner ones
        // failures of single reads, so one bad attribute does not hide the next.
        tolerate([&] {
            node->forEachAttribute([](IPTree& a, const std::string&) {
                tolerate([&] { a.getIntList("ints"); });
                tolerate([&] { a.getUIntList("ints"); });
                tolerate([&] { a.getFloatList("floats"); });
                tolerate([&] { a.getString("s", ""); });
                tolerate([&] { a.getChild("t").getFloatList("float_data"); });
            });
        });
    }
    for (const auto& subgraph : graph.subgraphs) walk(*subgraph);
}

// One case in ten cuts the string at a random length, possibly zero or the full length. The others
// overwrite one to four random bytes: k = 4 gives 1 + 4 % 4 = 1, k = 7 gives 4. A new byte may
// equal the old one, so the result can be the same as the original.
std::string mutate(const std::string& original, std::mt19937& rng) {
    std::string bytes = original;
    std::uniform_int_distribution<int> kind(0, 9);
    const int k = kind(rng);
    if (k == 0) {
        bytes.resize(std::uniform_int_distribution<size_t>(0, bytes.size())(rng));
        return bytes;
    }
    const int flips = 1 + k % 4;
    // The check for empty also protects the index range below, where size() - 1 would wrap around.
    for (int i = 0; i < flips && !bytes.empty(); ++i) {
        const size_t at = std::uniform_int_distribution<size_t>(0, bytes.size() - 1)(rng);
        bytes[at] = static_cast<char>(std::uniform_int_distribution<int>(0, 255)(rng));
    }
    return bytes;
}

TEST(ModelReaderMutation, DamagedOnnxModels) {
    for (const char* name : {"model.onnx", "external.onnx"}) {
        SCOPED_TRACE(name);
        const std::string original = readFile(kOnnxData / name);
        ASSERT_FALSE(original.empty());
        std::mt19937 rng(12345);
        int parsed = 0;
        for (int round = 0; round < 1500; ++round) {
            // Stream and data source share this one buffer, and both receive the shared pointer
            // along with the raw address.
            auto bytes = std::make_shared<std::string>(mutate(original, rng));
            auto stream = makeMemoryStream(bytes->data(), bytes->size(), bytes);
            auto source = makeMemoryDataSource(bytes->data(), bytes->size(), bytes, kOnnxData / name);
            try {
                auto tree = readOnnxModel(*stream, source);
                // Counted before the walk, so a model that parses but fails on a later read still
                // counts.
                ++parsed;
                walk(*dynamic_cast<OnnxModel&>(*tree).graph);
            } catch (const std::exception&) {
            }
            // Holds after success and after an exception alike: the reader must hand the stream
            // back usable and at its start.
            ASSERT_TRUE(stream->good());
            ASSERT_EQ(stream->tellg(), 0);
        }
        // If every mutation were refused while parsing, the walk would never run and the test
        // would prove little.
        EXPECT_GT(parsed, 0);
    }
}

TEST(ModelReaderMutation, DamagedCaffeWeights) {
    std::ostringstream encoded;
    const std::vector<float> values = {1, 0, 0, 2, 3};
    encodeCompressedFloats(encoded, values.data(), values.size(), 4, 0.0f);
    // Holds both layer forms of the Caffe format: field 100 with name 1 and blobs 7, and the older
    // field 2 with name 4 and blobs 6. The first blob has a shape message and plain floats, the
    // second a legacy width of 5 and the compressed floats in field 31.
    const std::string original =
        ProtoBytes()
            .bytes(1, "net")
            .message(100, ProtoBytes().bytes(1, "a").message(7, ProtoBytes()
                                                                  .message(7, ProtoBytes().packedVarints(1, {5}))
                                                                  .packedFloats(5, values)))
            .message(2, ProtoBytes().bytes(4, "b").message(6, ProtoBytes().varint(4, 5).bytes(31, encoded.str())))
            .str();
    std::mt19937 rng(678);
    for (int round = 0; round < 1500; ++round) {
        const std::string bytes = mutate(original, rng);
        std::istringstream stream(bytes);
        try {
            const auto net = readCaffeWeights(stream);
            // No owner is passed here; bytes lives until the end of the round and so outlasts the
            // source.
            auto source = makeMemoryDataSource(bytes.data(), bytes.size());
            for (const auto& layer : net->getLayers()) {
                for (const auto& blob : layer->blobs) {
                    tolerate([&] {
                        const uint64_t count = blob->getElementCount();
                        const WeightDataRegion region = blob->getDataRegion();
                        auto view = source->createView(region.offset, region.length);
                        // The count comes from damaged dimensions and may be enormous. Comparing
                        // it with what the window can hold comes before the allocation below;
                        // without it, one changed byte could request a huge vector. The return
                        // leaves only this lambda, so the next blob is still read.
                        if (count > maxElementsInWindow(view->length, blob->getEncoding(), 1)) return;
                        std::vector<float> out(static_cast<size_t>(count));
                        readAllElements(out.data(), count, view, blob->getEncoding(), 1);
                    });
                }
            }
            // The first stream has already been read, so the rewrite gets a fresh one over the
            // same bytes. It runs only when the reading above did not throw, and its output is not
            // checked.
            std::istringstream again(bytes);
            std::ostringstream rewritten;
            RewriteOptions options;
            CaffeNet().rewrite(rewritten, again, options);
        } catch (const std::exception&) {
        }
    }
}

}  // namespace
}  // namespace model_reader_mutation_test
