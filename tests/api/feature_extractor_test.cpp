// The feature extractor exports on small networks (tools/make_image_task_fixtures.py):
// vectors of output 0 and of a named inner blob, unit length and their distances,
// the size checks that leave dst untouched, and the handle checks; then the same on a
// MobileNet-v2 layout with random weights (tools/make_mobilenet_v2_fixture.py).
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <random>
#include <string>
#include <tuple>
#include <vector>

#include "api/feature_extractor.h"
#include "api/image_task_network.h"
#include "nodra/nodra.h"

namespace feature_extractor_test {
namespace {

using Network = nodra::test::ImageTaskNetwork;

// Owns one extractor handle for a scope. Each test declares it after its Network, so reverse
// destruction order destroys the extractor while the network still exists; keep that order when
// adding cases.
struct Extractor {
    NODRAFeatureExtractor* handle = nullptr;
    Extractor(NODRANetwork* net, unsigned channel, const char* layer) {
        // EXPECT, not ASSERT, because a fatal gtest assertion returns from the function, which a
        // constructor does not allow. The layer name is not resolved here: creation succeeds even
        // for a name the network lacks, and the compute call reports it.
        EXPECT_EQ(nodraCreateFeatureExtractor(&handle, net, NODRA_IMAGE_FORMAT_RGB, channel,
                                              NODRA_IMAGE_RANGE_MINUS1_1, layer),
                  0);
    }
    // Also runs when creation failed and the handle is still null; CreationAndHandleChecks covers
    // destroy on null.
    ~Extractor() { nodraDestroyFeatureExtractor(handle); }
};

// A 2x2 RGB image.
const std::vector<uint8_t> kImage = {200, 10, 30, 40, 250, 60, 70, 80, 5, 100, 110, 120};

// The size of dst decides the byte count passed on, so a test picks a right or wrong size just by
// sizing the vector: 12 floats give 48 bytes, 11 give 44. The 6 is the row stride, 2 pixels of 3
// bytes.
int computeInto(NODRAFeatureExtractor* extractor, std::vector<float>& dst) {
    return nodraFeatureExtractorCompute(extractor, dst.data(),
                                        static_cast<unsigned>(dst.size() * sizeof(float)),
                                        kImage.data(), 6, 2, 2, NODRA_SRC_IMAGE_RGB);
}

// The converted image scaled to unit length, negated for the output of inner_blob.
std::vector<float> expectedFeature(unsigned channel, float sign) {
    // 2x2 pixels of 3 channels, laid out planar or interleaved as channel says.
    std::vector<float> v(12);
    EXPECT_EQ(
        nodraFormatConvert(v.data(), 2, 2, NODRA_IMAGE_FORMAT_RGB, channel,
                           NODRA_IMAGE_RANGE_MINUS1_1, kImage.data(), 6, 2, 2, NODRA_SRC_IMAGE_RGB),
        0);
    // A sign flip leaves the length unchanged, so doing it before the scaling gives the same
    // result as after.
    for (float& x : v) x *= sign;
    // The same normalizer is checked against hand-computed numbers in
    // NormalizesAndMatchesByTheirFormulas, so using it here does not leave the formula itself
    // untested.
    nodra::image::normalizeFeature(v.data(), v.size());
    return v;
}

TEST(FeatureExtractor, ReadsOutputZeroOrANamedBlobAsAUnitVector) {
    struct Case {
        const char* model;
        unsigned channel;
        const char* layer;
        float sign;  // inner_blob's output is the negated input, its blob h the input
    } const cases[] = {
        {"rgb_planar", NODRA_IMAGE_CHANNEL_PLANAR, nullptr, 1.0f},
        {"rgb_interleaved", NODRA_IMAGE_CHANNEL_INTERLEAVED, "", 1.0f},
        {"inner_blob", NODRA_IMAGE_CHANNEL_PLANAR, nullptr, -1.0f},
        {"inner_blob", NODRA_IMAGE_CHANNEL_PLANAR, "h", 1.0f},
    };
    for (const Case& c : cases) {
        // The null test comes first because building a std::string from a null pointer is
        // undefined.
        SCOPED_TRACE(std::string(c.model) + (c.layer ? std::string(" '") + c.layer + "'" : ""));
        Network network(c.model);
        Extractor extractor(network.net, c.channel, c.layer);
        std::vector<float> feature(12);
        ASSERT_EQ(computeInto(extractor.handle, feature), 0) << nodraGetErrorDetail(network.net);
        // Exact float equality: the networks only pass on or negate their input, so the feature
        // has to match the separately converted image bit for bit.
        EXPECT_EQ(feature, expectedFeature(c.channel, c.sign));
        float length = 0.0f;
        for (float v : feature) length += v * v;
        // Rounding in the scaling and in this sum keeps the length from being exactly 1.
        EXPECT_NEAR(length, 1.0f, 1e-6f);
        // A squared distance cannot be negative, so a call that returned 0 without writing the
        // result would be caught below.
        float distance = -1.0f;
        ASSERT_EQ(nodraFeatureExtractorMatch(extractor.handle, &distance,
                                             NODRA_FEATURE_DISTANCE_L2_SQUARED, feature.data(), 48,
                                             feature.data(), 48),
                  0);
        // Exact, since each value minus itself is 0.
        EXPECT_EQ(distance, 0.0f);
    }
}

TEST(FeatureExtractor, RefusesSizesThatDoNotMatchTheBlobWithDstUntouched) {
    // The cast gives both list elements the type const char*; a bare nullptr beside a string
    // literal would not deduce.
    for (const char* layer : {static_cast<const char*>(nullptr), "h"}) {
        SCOPED_TRACE(layer ? layer : "output 0");
        Network network("inner_blob");
        Extractor extractor(network.net, NODRA_IMAGE_CHANNEL_PLANAR, layer);
        // One float below and one above the 12 the blob holds: a dst that is too large is refused
        // as well, not partly filled.
        for (size_t floats : {11, 13}) {
            // 7 cannot occur in a unit-length vector, so any write to dst shows.
            std::vector<float> dst(floats, 7.0f);
            EXPECT_EQ(computeInto(extractor.handle, dst), NODRA_STATUS_INVALID_ARGUMENT);
            for (float v : dst) ASSERT_EQ(v, 7.0f);
        }
        // The size refusal is told by status alone and leaves no detail text on the network. The
        // network is new in each pass, so no earlier text can interfere.
        EXPECT_STREQ(nodraGetErrorDetail(network.net), "");
    }
    Network network("inner_blob");
    Extractor unknown(network.net, NODRA_IMAGE_CHANNEL_PLANAR, "no_such_blob");
    std::vector<float> dst(12);
    // dst has the right size for this network, which leaves the name as the only reason to fail.
    EXPECT_EQ(computeInto(unknown.handle, dst), NODRA_STATUS_NOT_FOUND);
}

TEST(FeatureExtractor, ChecksTheInputShapeAndTheImage) {
    Network fourChannels("four_channels");
    Extractor four(fourChannels.net, NODRA_IMAGE_CHANNEL_PLANAR, nullptr);
    std::vector<float> dst(16);
    EXPECT_EQ(computeInto(four.handle, dst), NODRA_STATUS_UNSUPPORTED_NETWORK);
    // An interleaved input read as planar has 2 channels.
    Network interleaved("rgb_interleaved");
    Extractor planar(interleaved.net, NODRA_IMAGE_CHANNEL_PLANAR, nullptr);
    // dst is 64 bytes where this network yields 48, yet the expected status is the one for the
    // shape: the input shape is reported ahead of the size mismatch.
    EXPECT_EQ(computeInto(planar.handle, dst), NODRA_STATUS_UNSUPPORTED_NETWORK);
    Network network("rgb_planar");
    Extractor extractor(network.net, NODRA_IMAGE_CHANNEL_PLANAR, nullptr);
    // From here on each call passes the matching 48 bytes and breaks one argument: here the source
    // format 5, then a null dst, then a stride of 5 bytes for rows that need 6.
    EXPECT_EQ(
        nodraFeatureExtractorCompute(extractor.handle, dst.data(), 48, kImage.data(), 6, 2, 2, 5),
        NODRA_STATUS_INVALID_ARGUMENT);
    EXPECT_EQ(nodraFeatureExtractorCompute(extractor.handle, nullptr, 48, kImage.data(), 6, 2, 2,
                                           NODRA_SRC_IMAGE_RGB),
              NODRA_STATUS_INVALID_ARGUMENT);
    EXPECT_EQ(nodraFeatureExtractorCompute(extractor.handle, dst.data(), 48, kImage.data(), 5, 2, 2,
                                           NODRA_SRC_IMAGE_RGB),
              NODRA_STATUS_INVALID_ARGUMENT);
}

TEST(FeatureExtractor, NormalizesAndMatchesByTheirFormulas) {
    // Length is sqrt(9 + 16) = 5, giving 3/5 and 4/5.
    std::vector<float> v = {3.0f, 4.0f};
    nodra::image::normalizeFeature(v.data(), v.size());
    EXPECT_EQ(v, (std::vector<float>{0.6f, 0.8f}));
    // A zero vector has no direction; it must come back as zeros, where a plain division by its
    // length would give NaN.
    std::vector<float> zero = {0.0f, 0.0f, 0.0f};
    nodra::image::normalizeFeature(zero.data(), zero.size());
    EXPECT_EQ(zero, (std::vector<float>{0.0f, 0.0f, 0.0f}));

    Network network("rgb_planar");
    Extractor extractor(network.net, NODRA_IMAGE_CHANNEL_PLANAR, nullptr);
    const float a[4] = {1.0f, 0.0f, 0.0f, 0.0f};
    const float b[4] = {0.0f, 1.0f, 0.0f, 0.0f};
    float distance = -1.0f;
    // Sizes are in bytes, so 8 compares the first two floats: (1-0)² + (0-1)² = 2. They need not
    // equal the network's own output size of 48 bytes.
    ASSERT_EQ(nodraFeatureExtractorMatch(extractor.handle, &distance, 0, a, 8, b, 8), 0);
    EXPECT_EQ(distance, 2.0f);
    struct Case {
        const char* what;
        unsigned kind, aSize, bSize;
        // Rows that leave this out get false from aggregate initialization.
        bool nullDistance;
    } const refused[] = {
        {"kind 1", 1, 8, 8}, {"sizes 16 and 12", 0, 16, 12}, {"null distance", 0, 8, 8, true}};
    for (const Case& c : refused) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(nodraFeatureExtractorMatch(extractor.handle, c.nullDistance ? nullptr : &distance,
                                             c.kind, a, c.aSize, b, c.bSize),
                  NODRA_STATUS_INVALID_ARGUMENT);
    }
}

TEST(FeatureExtractor, CreationAndHandleChecks) {
    Network network("rgb_planar");
    NODRAFeatureExtractor* handle = nullptr;
    EXPECT_EQ(nodraCreateFeatureExtractor(nullptr, network.net, 0, 0, 0, nullptr),
              NODRA_STATUS_INVALID_ARGUMENT);
    EXPECT_EQ(nodraCreateFeatureExtractor(&handle, nullptr, 0, 0, 0, nullptr),
              NODRA_STATUS_INVALID_ARGUMENT);
    // The first element spells out std::tuple so that the list has a type; the braced rows after
    // it convert to that. Each row has one value out of range: format 4, channel 2, range 5.
    for (const auto& [format, channel, range] :
         {std::tuple{4u, 0u, 0u}, {0u, 2u, 0u}, {0u, 0u, 5u}}) {
        EXPECT_EQ(nodraCreateFeatureExtractor(&handle, network.net, format, channel, range, "h"),
                  NODRA_STATUS_INVALID_ARGUMENT);
        // A refused creation must not store anything in the out pointer.
        EXPECT_EQ(handle, nullptr);
    }
    // A classifier, a network, a destroyed extractor: none is a live extractor.
    NODRAClassifier* classifier = nullptr;
    ASSERT_EQ(nodraCreateClassifier(&classifier, network.net, 1, 0, 0), 0);
    NODRAFeatureExtractor* destroyed = nullptr;
    ASSERT_EQ(nodraCreateFeatureExtractor(&destroyed, network.net, 1, 0, 0, nullptr), 0);
    nodraDestroyFeatureExtractor(destroyed);
    // Sized correctly for rgb_planar, so the calls in the loop can fail only because of the
    // handle.
    std::vector<float> dst(12);
    const float a[1] = {1.0f};
    float distance = 0.0f;
    for (NODRAFeatureExtractor* foreign : {static_cast<NODRAFeatureExtractor*>(nullptr), destroyed,
                                           reinterpret_cast<NODRAFeatureExtractor*>(classifier),
                                           reinterpret_cast<NODRAFeatureExtractor*>(network.net)}) {
        // Must do nothing for all four handles, including the second destroy of one already
        // destroyed. The classifier and the network are still used after this loop.
        nodraDestroyFeatureExtractor(foreign);
        EXPECT_EQ(computeInto(foreign, dst), NODRA_STATUS_INVALID_ARGUMENT);
        EXPECT_EQ(nodraFeatureExtractorMatch(foreign, &distance, 0, a, 4, a, 4),
                  NODRA_STATUS_INVALID_ARGUMENT);
    }
    // The classifier survived the extractor's destroy.
    unsigned count = 0;
    // INVALID_STATE, not the INVALID_ARGUMENT a dead handle gives above: the classifier is still
    // recognized, but nothing has been classified with it yet.
    EXPECT_EQ(nodraClassifierGetClassCount(classifier, &count), NODRA_STATUS_INVALID_STATE);
    nodraDestroyClassifier(classifier);
}

// MobileNet-v2 at width 0.25 (3x96x96 input): output 0 (16 scores) and the pooled
// 1280-value vector in front of the classifier. The feature is the blob's values after
// a run on the image converted apart, scaled to unit length; a dst one float short is
// refused and left untouched.
TEST(FeatureExtractor, MobileNetV2FeatureIsTheChosenBlobAtUnitLength) {
    // Neither side is 96, so the conversion has to resize as well.
    const uint32_t width = 120, height = 90;
    // A fixed seed gives the same image in every run.
    std::mt19937 random(5);
    const std::vector<uint8_t> image = nodra::test::randomImage(width, height, random);
    struct Case {
        const char* layer;
        size_t floats;
    } const cases[] = {{nullptr, 16}, {"pooled", 1280}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.layer ? c.layer : "output 0");
        Network network("mobilenet_v2_w025");
        // Named before the run: the run keeps the inner blob's data for the read.
        unsigned index = 0;
        if (c.layer) {
            ASSERT_EQ(nodraFindBlobIndexByName(network.net, &index, c.layer), 0);
        }
        // Runs the network by hand as the reference. The result is copied out before the extractor
        // runs the same network again, so that second run cannot alter it.
        std::vector<float> expected = nodra::test::predictOnConverted(
            network.net, image, width, height, NODRA_SRC_IMAGE_RGB, NODRA_IMAGE_FORMAT_RGB,
            NODRA_IMAGE_RANGE_MINUS1_1, 96, 16);
        if (c.layer) {
            // The 16 scores are only a by-product in this case; the vector grows to 1280 and is
            // overwritten with the blob.
            expected.resize(c.floats);
            // The 1280 counts floats, while the extractor calls take bytes, 5120 for the same
            // blob.
            ASSERT_EQ(nodraGetBlobData(network.net, expected.data(), 1280, index), 0);
        }
        nodra::image::normalizeFeature(expected.data(), expected.size());

        Extractor extractor(network.net, NODRA_IMAGE_CHANNEL_PLANAR, c.layer);
        std::vector<float> feature(c.floats);
        ASSERT_EQ(nodraFeatureExtractorCompute(extractor.handle, feature.data(),
                                               static_cast<unsigned>(c.floats * sizeof(float)),
                                               image.data(), width * 3, width, height,
                                               NODRA_SRC_IMAGE_RGB),
                  0)
            << nodraGetErrorDetail(network.net);
        EXPECT_EQ(feature, expected);
        double length = 0.0;
        // Summed in double so that adding up to 1280 terms brings in little rounding of its own;
        // the tolerance is still wider than for the 12-value networks.
        for (float v : feature) length += double{v} * v;
        EXPECT_NEAR(length, 1.0, 1e-5);
        const auto bytes = static_cast<unsigned>(c.floats * sizeof(float));
        float distance = -1.0f;
        ASSERT_EQ(nodraFeatureExtractorMatch(extractor.handle, &distance,
                                             NODRA_FEATURE_DISTANCE_L2_SQUARED, feature.data(),
                                             bytes, feature.data(), bytes),
                  0);
        EXPECT_EQ(distance, 0.0f);

        // For "pooled" this is 1279 floats and 5116 bytes, for output 0 it is 15 floats and 60
        // bytes. The vector is really that short, so the size passed matches its memory.
        std::vector<float> shortDst(c.floats - 1, 7.0f);
        EXPECT_EQ(
            nodraFeatureExtractorCompute(extractor.handle, shortDst.data(), bytes - 4, image.data(),
                                         width * 3, width, height, NODRA_SRC_IMAGE_RGB),
            NODRA_STATUS_INVALID_ARGUMENT);
        for (float v : shortDst) ASSERT_EQ(v, 7.0f);
    }
}

}  // namespace
}  // namespace feature_extractor_test
