// The classifier exports on networks whose output is their converted input
// (tools/make_image_task_fixtures.py): creation checks, handle checks, the order the
// scores are sorted in, batch handling, channel checks, the getters' statuses, a
// failing compute, the copy road of a network that refuses direct buffers, and the
// class lists of SqueezeNet and MobileNet-v2 layouts with random weights.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "api/image_task_network.h"
#include "nodra/nodra.h"
#include "support/caffe_weights.h"

namespace classifier_test {
namespace {

using Network = nodra::test::ImageTaskNetwork;

// Owns one classifier for a scope. Declare it after its Network, so that it is destroyed first.
// The constructor uses EXPECT because the ASSERT macros return from the function and cannot be
// used in a constructor.
struct Classifier {
    NODRAClassifier* handle = nullptr;
    Classifier(NODRANetwork* net, unsigned format, unsigned channel, unsigned range) {
        EXPECT_EQ(nodraCreateClassifier(&handle, net, format, channel, range), 0);
    }
    // A handle left null by a failed creation is ignored here.
    ~Classifier() { nodraDestroyClassifier(handle); }
};

// An RGB image of width x 1 pixels, each grey level repeated in R, G and B.
std::vector<uint8_t> greyRow(const std::vector<uint8_t>& levels) {
    std::vector<uint8_t> pixels;
    // Levels {26, 178} become the bytes 26, 26, 26, 178, 178, 178.
    for (uint8_t v : levels) pixels.insert(pixels.end(), {v, v, v});
    return pixels;
}

// Returns the categories in list order, the highest score first. If the count cannot be read it
// stays 0, and the result is empty beside the failed expectation.
std::vector<uint32_t> categories(NODRAClassifier* classifier) {
    unsigned count = 0;
    EXPECT_EQ(nodraClassifierGetClassCount(classifier, &count), 0);
    std::vector<uint32_t> out;
    for (unsigned i = 0; i < count; ++i) {
        ClassifierClass c{};
        EXPECT_EQ(nodraClassifierGetClass(classifier, &c, i, NODRA_CLASSIFIER_CLASS_VERSION), 0);
        out.push_back(c.category);
    }
    return out;
}

// Like categories, but keeps the whole entries, so that the scores can be compared too.
std::vector<ClassifierClass> classList(NODRAClassifier* classifier) {
    unsigned count = 0;
    EXPECT_EQ(nodraClassifierGetClassCount(classifier, &count), 0);
    std::vector<ClassifierClass> out(count);
    for (unsigned i = 0; i < count; ++i) {
        EXPECT_EQ(nodraClassifierGetClass(classifier, &out[i], i, NODRA_CLASSIFIER_CLASS_VERSION),
                  0);
    }
    return out;
}

TEST(Classifier, CreationChecksItsArgumentsInOrder) {
    Network network("grey_row4");
    // Any non-null address would do. It is never dereferenced and only shows whether creation
    // wrote to the handle.
    NODRAClassifier* handle = reinterpret_cast<NODRAClassifier*>(&network);
    EXPECT_EQ(nodraCreateClassifier(nullptr, network.net, 0, 0, 0), NODRA_STATUS_INVALID_ARGUMENT);
    EXPECT_EQ(nodraCreateClassifier(&handle, nullptr, 0, 0, 0), NODRA_STATUS_INVALID_ARGUMENT);
    EXPECT_EQ(handle, reinterpret_cast<NODRAClassifier*>(&network));  // nothing written
    struct Case {
        // The first three cases each break one argument, by one more than the largest value
        // accepted below (3, 1 and 4); the last breaks all three.
        unsigned format, channel, range;
    } const refused[] = {{4, 0, 0}, {0, 2, 0}, {0, 0, 5}, {4, 2, 5}};
    for (const Case& c : refused) {
        SCOPED_TRACE(std::to_string(c.format) + ", " + std::to_string(c.channel) + ", " +
                     std::to_string(c.range));
        EXPECT_EQ(nodraCreateClassifier(&handle, network.net, c.format, c.channel, c.range),
                  NODRA_STATUS_INVALID_ARGUMENT);
        // Unlike the null arguments above, a refused value does clear the caller's handle.
        EXPECT_EQ(handle, nullptr);
        // A refused argument is told by the status alone and leaves no detail on the network.
        EXPECT_STREQ(nodraGetErrorDetail(network.net), "");
    }
    ASSERT_EQ(nodraCreateClassifier(&handle, network.net, 3, 1, 4), 0);
    EXPECT_NE(handle, nullptr);
    nodraDestroyClassifier(handle);
}

TEST(Classifier, DestroyAndTheOtherExportsIgnoreHandlesThatAreNoLiveClassifier) {
    Network network("grey_row4");
    NODRAClassifier* destroyed = nullptr;
    ASSERT_EQ(nodraCreateClassifier(&destroyed, network.net, 2, 0, 2), 0);
    nodraDestroyClassifier(destroyed);
    int32_t foreignTag = 3;  // a tag that looks like a classifier's
    // In order: null, a classifier already destroyed, a live object of another kind, and memory
    // that is no handle at all.
    NODRAClassifier* const handles[] = {nullptr, destroyed,
                                        reinterpret_cast<NODRAClassifier*>(network.net),
                                        reinterpret_cast<NODRAClassifier*>(&foreignTag)};
    // The image and its sizes are valid, 4 pixels of 3 bytes in a 12-byte row, so the refusal can
    // only come from the handle.
    const std::vector<uint8_t> image = greyRow({1, 2, 3, 4});
    for (NODRAClassifier* handle : handles) {
        // Gives no status to check: getting past the call is the test.
        nodraDestroyClassifier(handle);
        unsigned count = 0;
        ClassifierClass c{};
        EXPECT_EQ(nodraClassifierCompute(handle, image.data(), 12, 4, 1, NODRA_SRC_IMAGE_RGB, 10),
                  NODRA_STATUS_INVALID_ARGUMENT);
        EXPECT_EQ(nodraClassifierGetClassCount(handle, &count), NODRA_STATUS_INVALID_ARGUMENT);
        EXPECT_EQ(nodraClassifierGetClass(handle, &c, 0, 1), NODRA_STATUS_INVALID_ARGUMENT);
    }
}

// The expected lists also fix the order of equal scores. For {77, 77, 230} exchanging the first
// score with the higher third gives 2, 1, 0, where a stable sort would give 2, 0, 1. For {26, 178,
// 178, 51} the exchanges end in 1, 2, 3, 0.
TEST(Classifier, SortsScoresFromTheHighestDownByExchange) {
    struct Case {
        const char* model;
        std::vector<uint8_t> levels;  // the network returns them (divided by 255) as scores
        // An upper bound on the list: 10 gives all four scores, 2 the best two, and 0 an empty
        // list with a successful status.
        unsigned maxClassCount;
        std::vector<uint32_t> expected;
    } const cases[] = {
        {"grey_row4", {26, 178, 178, 51}, 10, {1, 2, 3, 0}},
        {"grey_row4", {26, 178, 178, 51}, 2, {1, 2}},
        {"grey_row4", {26, 178, 178, 51}, 0, {}},
        {"grey_row3", {77, 77, 230}, 3, {2, 1, 0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.model) + ", max " + std::to_string(c.maxClassCount));
        Network network(c.model);
        Classifier classifier(network.net, NODRA_IMAGE_FORMAT_GREY, NODRA_IMAGE_CHANNEL_PLANAR,
                              NODRA_IMAGE_RANGE_0_1);
        const std::vector<uint8_t> image = greyRow(c.levels);
        const auto width = static_cast<unsigned>(c.levels.size());
        // The stride is in bytes: a packed row of 4 pixels has 12.
        ASSERT_EQ(nodraClassifierCompute(classifier.handle, image.data(), width * 3, width, 1,
                                         NODRA_SRC_IMAGE_RGB, c.maxClassCount),
                  0);
        EXPECT_EQ(categories(classifier.handle), c.expected);
    }
}

// A 2x2 RGB image of distinct bytes.
const std::vector<uint8_t> kColourImage = {200, 10, 30, 40, 250, 60, 70, 80, 5, 100, 110, 120};

// The class list of an identity network is the converted image, sorted.
void expectConvertedImageSorted(const std::vector<ClassifierClass>& classes, unsigned count,
                                unsigned channel) {
    // 2 x 2 pixels of 3 channels.
    std::vector<float> converted(12);
    // Converts without a network, with the format and range that the caller gave its classifier;
    // any difference would break the exact comparison below.
    ASSERT_EQ(nodraFormatConvert(converted.data(), 2, 2, NODRA_IMAGE_FORMAT_RGB, channel,
                                 NODRA_IMAGE_RANGE_STANDARDIZED, kColourImage.data(), 6, 2, 2,
                                 NODRA_SRC_IMAGE_RGB),
              0);
    ASSERT_EQ(classes.size(), count);
    for (size_t i = 0; i < classes.size(); ++i) {
        ASSERT_LT(classes[i].category, converted.size());
        // The category is the index of the score in the network's output, and an identity network
        // passes values through unchanged, so exact equality holds.
        EXPECT_EQ(classes[i].prob, converted[classes[i].category]);
        // Equal neighbours are allowed; the order of ties has its own test.
        if (i > 0) {
            EXPECT_GE(classes[i - 1].prob, classes[i].prob);
        }
    }
}

TEST(Classifier, ClassesAreTheNetworksOutputOnTheConvertedInput) {
    struct Case {
        const char* model;
        // Must match the layout the model expects. Planar input starts with the four reds 200, 40,
        // 70, 100, interleaved input with the first pixel 200, 10, 30, each before range
        // conversion.
        unsigned channel;
    } const cases[] = {{"rgb_planar", NODRA_IMAGE_CHANNEL_PLANAR},
                       {"rgb_interleaved", NODRA_IMAGE_CHANNEL_INTERLEAVED},
                       {"rgb_batch4", NODRA_IMAGE_CHANNEL_PLANAR}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.model);
        Network network(c.model);
        Classifier classifier(network.net, NODRA_IMAGE_FORMAT_RGB, c.channel,
                              NODRA_IMAGE_RANGE_STANDARDIZED);
        // The limit of 100 lies above the 12 outputs, so none is cut off. A stride of 6 is 2
        // pixels of 3 bytes.
        ASSERT_EQ(nodraClassifierCompute(classifier.handle, kColourImage.data(), 6, 2, 2,
                                         NODRA_SRC_IMAGE_RGB, 100),
                  0);
        expectConvertedImageSorted(classList(classifier.handle), 12, c.channel);
        // A batch of 4 that the network can run as 1 is set to 1.
        NODRAShape shape{};
        // Read after the compute, the call that may change the batch size. With a batch of 1 the
        // list has 12 entries, one image's worth.
        ASSERT_EQ(nodraGetInputShape(network.net, &shape, NODRA_SHAPE_VERSION), 0);
        EXPECT_EQ(shape.w, 1u);
    }
}

// The Classifier constructor expects success, so the channel count of the network is refused only
// at compute time.
TEST(Classifier, FourChannelInputIsUnsupported) {
    Network network("four_channels");
    Classifier classifier(network.net, NODRA_IMAGE_FORMAT_RGB, NODRA_IMAGE_CHANNEL_PLANAR, 0);
    EXPECT_EQ(nodraClassifierCompute(classifier.handle, kColourImage.data(), 6, 2, 2,
                                     NODRA_SRC_IMAGE_RGB, 100),
              NODRA_STATUS_UNSUPPORTED_NETWORK);
}

TEST(Classifier, GettersAnswerByTheNetworksResultsAndCheckTheirArguments) {
    Network network("grey_row4");
    Classifier classifier(network.net, NODRA_IMAGE_FORMAT_GREY, NODRA_IMAGE_CHANNEL_PLANAR,
                          NODRA_IMAGE_RANGE_0_1);
    unsigned count = 0;
    ClassifierClass c{};
    // Before the first compute there are no results, which is a matter of state and not of the
    // arguments.
    EXPECT_EQ(nodraClassifierGetClassCount(classifier.handle, &count), NODRA_STATUS_INVALID_STATE);
    EXPECT_EQ(nodraClassifierGetClass(classifier.handle, &c, 0, 1), NODRA_STATUS_INVALID_STATE);
    const std::vector<uint8_t> image = greyRow({26, 178, 178, 51});
    ASSERT_EQ(
        nodraClassifierCompute(classifier.handle, image.data(), 12, 4, 1, NODRA_SRC_IMAGE_RGB, 10),
        0);
    EXPECT_EQ(nodraClassifierGetClassCount(classifier.handle, nullptr),
              NODRA_STATUS_INVALID_ARGUMENT);
    EXPECT_EQ(nodraClassifierGetClass(classifier.handle, nullptr, 0, 1),
              NODRA_STATUS_INVALID_ARGUMENT);
    // The last argument is the version of the result structure; 2 is refused with a status of its
    // own.
    EXPECT_EQ(nodraClassifierGetClass(classifier.handle, &c, 0, 2), NODRA_STATUS_INVALID_VERSION);
    // Index 4 is one past the last of the four classes.
    EXPECT_EQ(nodraClassifierGetClass(classifier.handle, &c, 4, 1), NODRA_STATUS_INVALID_ARGUMENT);
    EXPECT_STREQ(nodraGetErrorDetail(network.net), "");
    ASSERT_EQ(nodraClassifierGetClass(classifier.handle, &c, 3, 1), 0);
    // The last entry is the lowest score, level 26 at position 0.
    EXPECT_EQ(c.category, 0u);
}

TEST(Classifier, AFailingComputeKeepsThePreviousList) {
    Network network("grey_row4");
    Classifier classifier(network.net, NODRA_IMAGE_FORMAT_GREY, NODRA_IMAGE_CHANNEL_PLANAR,
                          NODRA_IMAGE_RANGE_0_1);
    const std::vector<uint8_t> image = greyRow({26, 178, 178, 51});
    // Fills the list that each failing call below has to leave alone.
    ASSERT_EQ(
        nodraClassifierCompute(classifier.handle, image.data(), 12, 4, 1, NODRA_SRC_IMAGE_RGB, 10),
        0);
    struct Case {
        const char* what;
        const void* src;
        // Each case changes one argument of the successful call above. The last stride, 11, is one
        // byte short of a row of 4 pixels at 3 bytes.
        unsigned stride, width, height, format;
    } const failing[] = {
        {"source format 5", image.data(), 12, 4, 1, 5},
        {"null image", nullptr, 12, 4, 1, NODRA_SRC_IMAGE_RGB},
        {"zero stride", image.data(), 0, 4, 1, NODRA_SRC_IMAGE_RGB},
        {"zero width", image.data(), 12, 0, 1, NODRA_SRC_IMAGE_RGB},
        {"zero height", image.data(), 12, 4, 0, NODRA_SRC_IMAGE_RGB},
        {"stride below the row", image.data(), 11, 4, 1, NODRA_SRC_IMAGE_RGB},
    };
    for (const Case& c : failing) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(nodraClassifierCompute(classifier.handle, c.src, c.stride, c.width, c.height,
                                         c.format, 10),
                  NODRA_STATUS_INVALID_ARGUMENT);
        EXPECT_STREQ(nodraGetErrorDetail(network.net), "");
        // Checked after each failure, so a call that clears or reorders the list is reported under
        // its own case.
        EXPECT_EQ(categories(classifier.handle), (std::vector<uint32_t>{1, 2, 3, 0}));
    }
}

TEST(Classifier, AFloat16InputTakesTheCopyRoadToTheSameList) {
    Network direct("rgb_planar");
    Network copied("rgb_planar_fp16");
    float* buffer = nullptr;
    // Establishes the precondition: this network gives out no direct float buffer, so the
    // classifier has to copy its input in.
    EXPECT_EQ(nodraRefInputBlobBuffer(copied.net, &buffer, nullptr, 0), NODRA_STATUS_INVALID_STATE);
    // Bytes that float16 holds exactly in range 0: the two lists are then equal.
    std::vector<std::vector<ClassifierClass>> lists;
    // Both networks get the same format, layout, range and image, which leaves the way the input
    // is handed over as the difference between the runs.
    for (NODRANetwork* net : {direct.net, copied.net}) {
        Classifier classifier(net, NODRA_IMAGE_FORMAT_BGR, NODRA_IMAGE_CHANNEL_PLANAR,
                              NODRA_IMAGE_RANGE_0_255);
        ASSERT_EQ(nodraClassifierCompute(classifier.handle, kColourImage.data(), 6, 2, 2,
                                         NODRA_SRC_IMAGE_RGB, 100),
                  0)
            << nodraGetErrorDetail(net);
        lists.push_back(classList(classifier.handle));
    }
    ASSERT_EQ(lists[0].size(), 12u);
    ASSERT_EQ(lists[1].size(), lists[0].size());
    // Comparing position by position also covers ties: equal scores in equal places go through the
    // same exchanges.
    for (size_t i = 0; i < lists[0].size(); ++i) {
        EXPECT_EQ(lists[1][i].category, lists[0][i].category);
        EXPECT_EQ(lists[1][i].prob, lists[0][i].prob);
    }
}

// The class list holds the first `count` of the network's scores, each category once,
// highest first, each with the network's own score.
void expectScoresSorted(const std::vector<ClassifierClass>& classes,
                        const std::vector<float>& scores, size_t count) {
    ASSERT_EQ(classes.size(), count);
    // Marks the categories met so far, to catch one listed twice and to find those left out.
    std::vector<bool> seen(scores.size(), false);
    for (size_t i = 0; i < classes.size(); ++i) {
        ASSERT_LT(classes[i].category, scores.size());
        EXPECT_FALSE(seen[classes[i].category]);
        seen[classes[i].category] = true;
        EXPECT_EQ(classes[i].prob, scores[classes[i].category]) << "class " << classes[i].category;
        if (i > 0) {
            EXPECT_GE(classes[i - 1].prob, classes[i].prob);
        }
    }
    // Nothing left out scores above the last class listed.
    if (!classes.empty()) {
        // For a shortened list, such as 5 of 16, the checks above would accept any sorted
        // selection. This loop demands the best ones; a score left out may still equal the last
        // one listed.
        for (size_t c = 0; c < scores.size(); ++c) {
            if (!seen[c]) {
                EXPECT_LE(scores[c], classes.back().prob) << "class " << c;
            }
        }
    }
}

// SqueezeNet v1.1 (batch 10 of 3x227x227, 1000 classes) with random weights written
// here: the class list is the network's own output on the image converted apart,
// highest first.
TEST(Classifier, SqueezeNetListsItsOwnOutputOnTheConvertedImage) {
    const std::string description = nodra::test::caffeDescription("squeezenet_v1_1");
    namespace cw = nodra::test::caffe_weights;
    const std::vector<cw::ConvLayer> layers = cw::convolutionLayers(description);
    // Stops early if the description was not parsed into the expected convolutions, before weights
    // are made for them.
    ASSERT_EQ(layers.size(), 26u);
    // One seeded generator draws the weights first and the image afterwards, so a change in the
    // number of weight draws changes the image too.
    std::mt19937 random(11);
    const std::string weights = cw::weightFile(
        "SqueezeNet", layers,
        [&random](const cw::ConvLayer& layer, std::vector<float>& w, std::vector<float>& b) {
            // The deviation is sqrt(2 / n), where n is the inputs per group times the kernel area:
            // 3 inputs with a 3x3 kernel give n = 27 and about 0.27. This keeps the activations
            // from fading or growing from layer to layer.
            const float scale = std::sqrt(2.0f / static_cast<float>(layer.inputs / layer.group *
                                                                    layer.kernel * layer.kernel));
            std::normal_distribution<float> weight(0.0f, scale);
            for (float& v : w) v = weight(random);
            std::uniform_real_distribution<float> bias(-0.1f, 0.1f);
            for (float& v : b) v = bias(random);
        });
    Network network(description, weights);
    NODRANetwork* net = network.net;
    // Neither square nor 227 x 227, so the conversion has to resize the image.
    const uint32_t width = 300, height = 200;
    const std::vector<uint8_t> image = nodra::test::randomImage(width, height, random);
    Classifier classifier(net, NODRA_IMAGE_FORMAT_BGR, NODRA_IMAGE_CHANNEL_PLANAR,
                          NODRA_IMAGE_RANGE_SIGNED_128);
    ASSERT_EQ(nodraClassifierCompute(classifier.handle, image.data(), width * 3, width, height,
                                     NODRA_SRC_IMAGE_BGR, 1000),
              0)
        << nodraGetErrorDetail(net);
    // Copied out before the same network runs again for the reference scores, so that run cannot
    // affect the list.
    const std::vector<ClassifierClass> classes = classList(classifier.handle);
    const std::vector<float> scores = nodra::test::predictOnConverted(
        net, image, width, height, NODRA_SRC_IMAGE_BGR, NODRA_IMAGE_FORMAT_BGR,
        NODRA_IMAGE_RANGE_SIGNED_128, 227, 1000);
    // The limit given above equals the number of classes, so the whole output must be listed.
    expectScoresSorted(classes, scores, 1000);
}

// torchvision's MobileNet-v2 layout at width 0.25 (16 classes, 3x96x96 input) with
// seeded random weights (tools/make_mobilenet_v2_fixture.py). First the runtime's
// scores on the script's fixed pattern agree with torch's, written beside the model.
TEST(Classifier, MobileNetV2ScoresMatchTorchOnAFixedPattern) {
    Network network("mobilenet_v2_w025");
    std::vector<float> input(3 * 96 * 96);
    for (size_t i = 0; i < input.size(); ++i) {
        // Must stay the same as the script's pattern, since the stored scores belong to it. 37 * i
        // % 255 runs over 0 to 254, mapped to -1 up to about 0.992: i = 0 gives -1 and i = 1 about
        // -0.710. The arithmetic is in double and narrowed once at the end.
        input[i] = static_cast<float>(static_cast<double>(37 * i % 255) / 127.5 - 1.0);
    }
    std::vector<float> scores(16);
    ASSERT_EQ(nodraPredict(network.net, scores.data(), 16, input.data(),
                           static_cast<unsigned>(input.size())),
              0)
        << nodraGetErrorDetail(network.net);
    std::ifstream in(std::string(NODRA_TEST_DATA_DIR) +
                     "/onnx/image_task/mobilenet_v2_w025_scores.txt");
    std::vector<double> expected;
    // Reads until a number cannot be extracted. A file that does not open gives an empty list,
    // which the size check below reports.
    for (double v = 0.0; in >> v;) expected.push_back(v);
    ASSERT_EQ(expected.size(), scores.size());
    for (size_t c = 0; c < scores.size(); ++c) {
        // Two different implementations computed these scores, so they agree within a tolerance
        // and not bit for bit.
        EXPECT_NEAR(scores[c], expected[c], 1e-4) << "class " << c;
    }
}

// The full list and the top 5 are the network's own output on the image converted
// apart, highest first.
TEST(Classifier, MobileNetV2ListsItsOwnOutputOnTheConvertedImage) {
    Network network("mobilenet_v2_w025");
    const uint32_t width = 150, height = 110;
    std::mt19937 random(7);
    const std::vector<uint8_t> image = nodra::test::randomImage(width, height, random);
    // Computed once, before any classifier exists, and used for both list lengths; the network
    // must give the same scores in each later run.
    const std::vector<float> scores = nodra::test::predictOnConverted(
        network.net, image, width, height, NODRA_SRC_IMAGE_RGB, NODRA_IMAGE_FORMAT_RGB,
        NODRA_IMAGE_RANGE_STANDARDIZED, 96, 16);
    // The limit of 100 is above the 16 classes and must give 16 entries; 5 must give the best 5.
    for (unsigned maxClassCount : {100u, 5u}) {
        SCOPED_TRACE("max " + std::to_string(maxClassCount));
        // A new classifier for each limit, on the same network, so the second list cannot come
        // from the first one's state.
        Classifier classifier(network.net, NODRA_IMAGE_FORMAT_RGB, NODRA_IMAGE_CHANNEL_PLANAR,
                              NODRA_IMAGE_RANGE_STANDARDIZED);
        ASSERT_EQ(nodraClassifierCompute(classifier.handle, image.data(), width * 3, width, height,
                                         NODRA_SRC_IMAGE_RGB, maxClassCount),
                  0)
            << nodraGetErrorDetail(network.net);
        expectScoresSorted(classList(classifier.handle), scores, std::min(maxClassCount, 16u));
    }
}

}  // namespace
}  // namespace classifier_test
