// The detector exports on networks whose outputs are constants
// (tools/make_detector_fixtures.py), so that every decoder meets outputs whose
// objects are known: creation checks, handle checks, the input-size and anchor
// setters, the getters' statuses, the records of each algorithm, the outputs and
// inputs it refuses, the first-compute bit, and the run from a graphics object
// through the fake accelerator module.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "api/detector.h"
#include "api/image_task_network.h"
#include "api/nodra_network.h"
#include "api/task_call.h"
#include "nodra/nodra.h"
#include "support/caffe_weights.h"
#include "support/fake_accelerator_module.h"

namespace detector_test {
namespace {

using Network = nodra::test::ImageTaskNetwork;

// Runs the detector exports on fixture networks and compares statuses, records and handle state
// with values worked out by hand. A test declares its network first and this wrapper after it, so
// the detector is destroyed before the network it was created on. `compute` runs one image,
// `objectList` copies the records out, and `expectObjects` compares them with boxes given as
// corners. The tests also read fields of the handle directly, above all the first-compute bit,
// which is set at creation and expected to be clear after a successful compute.
struct Detector {
    NODRADetector* handle = nullptr;
    // A constructor can't use googletest's ASSERT macros, since they return from the function, so
    // a failed creation is only recorded and the test goes on.
    Detector(NODRANetwork* net, unsigned algorithm, unsigned categories,
             unsigned channel = NODRA_IMAGE_CHANNEL_PLANAR) {
        EXPECT_EQ(nodraCreateDetector(&handle, net, NODRA_IMAGE_FORMAT_RGB, channel,
                                      NODRA_IMAGE_RANGE_0_1, algorithm, categories, 0),
                  0);
    }
    ~Detector() { nodraDestroyDetector(handle); }
    // A copy would hold the same handle and destroy it a second time.
    Detector(const Detector&) = delete;
    Detector& operator=(const Detector&) = delete;
};

// A packed RGB image of random bytes.
struct Image {
    uint32_t width;
    uint32_t height;
    std::vector<uint8_t> pixels;
    Image(uint32_t w, uint32_t h) : width(w), height(h) {
        // The seed depends on the size alone, so two images of one size hold the same pixels: 8 x
        // 8 seeds with 8 * 7919 + 8 = 63360.
        std::mt19937 random(w * 7919 + h);
        pixels = nodra::test::randomImage(w, h, random);
    }
};

// Passes a row stride of width * 3 bytes, as the pixels are packed RGB: 24 for a width of 8. The
// status is returned unchecked, so that tests can also use it for computes that must fail.
int compute(NODRADetector* detector, const Image& image, float threshold, float iou) {
    return nodraDetectorCompute(detector, image.pixels.data(), image.width * 3, image.width,
                                image.height, NODRA_SRC_IMAGE_RGB, threshold, iou);
}

// Copies the current list out through the getters, so it can be kept and compared after a later
// compute replaces the detector's own. The checks here are non-fatal because the function returns
// a value.
std::vector<DetectorObject> objectList(NODRADetector* detector) {
    unsigned count = 0;
    EXPECT_EQ(nodraDetectorGetObjectCount(detector, &count), 0);
    std::vector<DetectorObject> out(count);
    for (unsigned i = 0; i < count; ++i) {
        EXPECT_EQ(nodraDetectorGetObject(detector, &out[i], i, NODRA_DETECTOR_OBJECT_VERSION), 0);
    }
    return out;
}

// An expected record, the box as corners in fractions of the source.
struct Expected {
    uint32_t category;
    double prob;
    double x1, y1, x2, y2;
};

// Turns a centre and size into the two corners: centre (0.5 / 3, 0.75) with size (1 / 3, 0.5)
// becomes (0, 0.5) to (1 / 3, 1).
Expected fromCentre(uint32_t category, double prob, double cx, double cy, double w, double h) {
    return {category, prob, cx - w / 2, cy - h / 2, cx + w / 2, cy + h / 2};
}

// Compares position by position, so the order of the records is part of what is checked. A record
// stores its top left corner and its size, hence the differences x2 - x1 and y2 - y1.
void expectObjects(const std::vector<DetectorObject>& got, const std::vector<Expected>& expected) {
    // Stops here on a length mismatch, because the loop indexes both lists with one counter. It
    // leaves only this function; the calling test continues.
    ASSERT_EQ(got.size(), expected.size());
    for (size_t i = 0; i < got.size(); ++i) {
        SCOPED_TRACE("object " + std::to_string(i));
        const Expected& e = expected[i];
        EXPECT_EQ(got[i].category, e.category);
        EXPECT_NEAR(got[i].prob, e.prob, 1e-5);
        EXPECT_NEAR(got[i].x, e.x1, 1e-5);
        EXPECT_NEAR(got[i].y, e.y1, 1e-5);
        EXPECT_NEAR(got[i].w, e.x2 - e.x1, 1e-5);
        EXPECT_NEAR(got[i].h, e.y2 - e.y1, 1e-5);
    }
}

// Maps a raw score to a probability: sigmoid(4) is about 0.982.
double sigmoid(double v) { return 1 / (1 + std::exp(-v)); }
// The softmax value of `top` among `classes` scores that are 0 but for it.
double softmaxTop(double top, int classes) {
    // Each other class adds e^0 = 1, hence classes - 1. With a top score of 8 among 20 classes
    // this is 2980.96 / 2999.96, about 0.9937.
    return std::exp(top) / (std::exp(top) + (classes - 1));
}

// Reads the flags out of the handle itself, so the handle must be a live detector; the tests that
// pass dead or foreign handles don't call it.
bool firstComputeBitSet(NODRADetector* detector) {
    return (detector->flags & nodra::detector::kFirstComputeFlag) != 0;
}

TEST(Detector, CreationChecksItsArgumentsInOrder) {
    Network network("grey_row4");
    // A non-null start value, so that an untouched handle can be told from one set to null.
    NODRADetector* handle = reinterpret_cast<NODRADetector*>(&network);
    EXPECT_EQ(nodraCreateDetector(nullptr, network.net, 0, 0, 0, 0, 1, 0),
              NODRA_STATUS_INVALID_ARGUMENT);
    // With no network the out pointer stays as it was. The refusals below, which do have a
    // network, set it to null instead.
    EXPECT_EQ(nodraCreateDetector(&handle, nullptr, 0, 0, 0, 0, 1, 0),
              NODRA_STATUS_INVALID_ARGUMENT);
    EXPECT_EQ(handle, reinterpret_cast<NODRADetector*>(&network));  // nothing written
    // Each row has one value out of range and the rest valid, so a refusal has a single cause. The
    // algorithm numbers 5, 7 and 9 are refused, while 8 is accepted further down.
    struct Case {
        unsigned format, channel, range, algorithm, flags;
    } const refused[] = {{4, 0, 0, 0, 0}, {0, 2, 0, 0, 0}, {0, 0, 5, 0, 0}, {0, 0, 0, 5, 0},
                         {0, 0, 0, 7, 0}, {0, 0, 0, 9, 0}, {0, 0, 0, 0, 1}, {0, 0, 0, 8, 2}};
    for (const Case& c : refused) {
        SCOPED_TRACE(std::to_string(c.format) + ", " + std::to_string(c.channel) + ", " +
                     std::to_string(c.range) + ", algorithm " + std::to_string(c.algorithm) +
                     ", flags " + std::to_string(c.flags));
        EXPECT_EQ(nodraCreateDetector(&handle, network.net, c.format, c.channel, c.range,
                                      c.algorithm, 1, c.flags),
                  NODRA_STATUS_INVALID_ARGUMENT);
        EXPECT_EQ(handle, nullptr);
        // A refused creation adds no error text to the network.
        EXPECT_STREQ(nodraGetErrorDetail(network.net), "");
    }
    for (unsigned algorithm : {0u, 1u, 2u, 3u, 4u, 8u}) {
        // Format 3, channel 1 and range 4 each sit one below the values refused above, so this
        // also checks the upper ends. The check is fatal because the next lines read through the
        // handle.
        ASSERT_EQ(nodraCreateDetector(&handle, network.net, 3, 1, 4, algorithm, 80, 0), 0);
        EXPECT_TRUE(firstComputeBitSet(handle));
        // A new detector starts with a 416 x 416 input size, whichever algorithm it was made for.
        EXPECT_EQ(handle->inputWidth, 416u);
        EXPECT_EQ(handle->inputHeight, 416u);
        nodraDestroyDetector(handle);
    }
}

TEST(Detector, ExportsRefuseHandlesThatAreNoLiveDetector) {
    Network network("grey_row4");
    NODRADetector* destroyed = nullptr;
    ASSERT_EQ(nodraCreateDetector(&destroyed, network.net, 0, 0, 0, 8, 1, 0), 0);
    // The pointer keeps its old value after this, which makes it the stale handle of the list
    // below.
    nodraDestroyDetector(destroyed);
    NODRAClassifier* classifier = nullptr;
    ASSERT_EQ(nodraCreateClassifier(&classifier, network.net, 0, 0, 0), 0);
    // Only these four bytes lie behind the pointer, so an export that accepted the tag and read on
    // would go past the variable.
    int32_t foreignTag = 2;  // a tag that looks like a detector's
    NODRADetector* const handles[] = {nullptr, destroyed,
                                      reinterpret_cast<NODRADetector*>(network.net),
                                      reinterpret_cast<NODRADetector*>(classifier),
                                      reinterpret_cast<NODRADetector*>(&foreignTag)};
    const Image image(4, 4);
    const float anchors[2] = {1, 1};
    for (NODRADetector* handle : handles) {
        // This call returns no status. It must leave the network and the classifier alone, since
        // both are still in use after it.
        nodraDestroyDetector(handle);
        unsigned count = 0;
        DetectorObject object{};
        EXPECT_EQ(compute(handle, image, 0.5f, 0.5f), NODRA_STATUS_INVALID_ARGUMENT);
        // The address of `count` merely serves as a non-null source, which leaves the handle as
        // the argument at fault.
        EXPECT_EQ(nodraDetectorComputeWithGraphicsInterop(handle, &count, 4, 4, 0.5f, 0.5f),
                  NODRA_STATUS_INVALID_ARGUMENT);
        EXPECT_EQ(nodraDetectorGetObjectCount(handle, &count), NODRA_STATUS_INVALID_ARGUMENT);
        EXPECT_EQ(nodraDetectorGetObject(handle, &object, 0, 1), NODRA_STATUS_INVALID_ARGUMENT);
        EXPECT_EQ(nodraDetectorSetAnchors(handle, anchors, 1), NODRA_STATUS_INVALID_ARGUMENT);
        EXPECT_EQ(nodraDetectorSetInputShape(handle, 32, 32), NODRA_STATUS_INVALID_ARGUMENT);
    }
    // The classifier has to be alive until here: it was one of the handles in the loop, and this
    // is its proper destroy call.
    nodraDestroyClassifier(classifier);
}

TEST(Detector, InputSizeAndAnchorSettersFollowTheAlgorithm) {
    Network network("grey_row4");
    // Among these rows algorithm 2 takes sizes that are multiples of 32, zero included: 416 is 13
    // * 32, but 300 and 33 leave a remainder. Algorithm 4 takes 1 x 7 as well. The other four have
    // no settable size and answer with a state error, not an argument error.
    struct Case {
        unsigned algorithm, width, height;
        int status;
    } const cases[] = {
        {2, 416, 320, 0},
        {2, 416, 300, NODRA_STATUS_INVALID_ARGUMENT},
        {2, 0, 0, 0},
        {2, 33, 64, NODRA_STATUS_INVALID_ARGUMENT},
        {4, 416, 300, 0},
        {4, 1, 7, 0},
        {0, 416, 320, NODRA_STATUS_INVALID_STATE},
        {1, 416, 320, NODRA_STATUS_INVALID_STATE},
        {3, 416, 320, NODRA_STATUS_INVALID_STATE},
        {8, 416, 320, NODRA_STATUS_INVALID_STATE},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("algorithm " + std::to_string(c.algorithm) + ", " + std::to_string(c.width) +
                     " x " + std::to_string(c.height));
        // A new detector per row, so that a size accepted in one row can't show up in the next.
        Detector detector(network.net, c.algorithm, 1);
        EXPECT_EQ(nodraDetectorSetInputShape(detector.handle, c.width, c.height), c.status);
        EXPECT_EQ(detector.handle->inputSizeSet, c.status == 0);
        // A refused size must leave the starting 416 in place, even when only one of the two sides
        // was unsuitable, as with 416 x 300.
        EXPECT_EQ(detector.handle->inputWidth, c.status == 0 ? c.width : 416u);
        EXPECT_EQ(detector.handle->inputHeight, c.status == 0 ? c.height : 416u);
    }
    const float anchors[6] = {1, 2, 3, 4, 5, 6};
    for (unsigned algorithm : {0u, 1u, 2u, 3u, 4u, 8u}) {
        Detector detector(network.net, algorithm, 1);
        EXPECT_EQ(nodraDetectorSetAnchors(detector.handle, nullptr, 1),
                  NODRA_STATUS_INVALID_ARGUMENT);
        // The count is in anchors of two values each, so 3 covers all six floats. Unlike the input
        // size, anchors are accepted for each algorithm in the list.
        EXPECT_EQ(nodraDetectorSetAnchors(detector.handle, anchors, 3), 0);
        EXPECT_EQ(detector.handle->anchorCount, 3u);
        EXPECT_EQ(detector.handle->anchors, std::vector<float>(anchors, anchors + 6));
    }
}

TEST(Detector, GettersCheckTheirArgumentsAndTheNetworksResults) {
    // The fixture gives three objects at threshold 0.3, which sets the valid indices to 0, 1 and
    // 2.
    Network network("detector/background_scores");
    Detector detector(network.net, NODRA_DETECTOR_BACKGROUND_SCORES, 2);
    unsigned count = 0;
    DetectorObject object{};
    // The arguments are valid here, so the state error comes from the network having no results
    // yet.
    EXPECT_EQ(nodraDetectorGetObjectCount(detector.handle, &count), NODRA_STATUS_INVALID_STATE);
    EXPECT_EQ(nodraDetectorGetObject(detector.handle, &object, 0, 1), NODRA_STATUS_INVALID_STATE);
    const Image image(6, 6);
    ASSERT_EQ(compute(detector.handle, image, 0.3f, 0.5f), 0);
    // After a successful compute the state check passes, which leaves the null pointer as the
    // reason for the refusal.
    EXPECT_EQ(nodraDetectorGetObjectCount(detector.handle, nullptr), NODRA_STATUS_INVALID_ARGUMENT);
    EXPECT_EQ(nodraDetectorGetObject(detector.handle, nullptr, 0, 1),
              NODRA_STATUS_INVALID_ARGUMENT);
    EXPECT_EQ(nodraDetectorGetObjectCount(detector.handle, &count), 0);
    ASSERT_EQ(count, 3u);
    // Version 0 is refused even though the index is valid.
    EXPECT_EQ(nodraDetectorGetObject(detector.handle, &object, 0, 0), NODRA_STATUS_INVALID_VERSION);
    // An index equal to the count, here 3, is the first one out of range.
    EXPECT_EQ(nodraDetectorGetObject(detector.handle, &object, count, 1),
              NODRA_STATUS_INVALID_ARGUMENT);
    // None of the getters' refusals leaves error text on the network.
    EXPECT_STREQ(nodraGetErrorDetail(network.net), "");
}

// Every algorithm on outputs whose objects are known, from a fixture comment's
// values (tools/make_detector_fixtures.py).
TEST(Detector, DecodersGiveTheObjectsOfKnownOutputs) {
    // Cells count row by row in a 7 x 7 grid. Cell 17 is row 2, column 3 (2 * 7 + 3), so its box
    // is centred at (3.5 * r, 2.5 * r); cell 36 is row 5, column 1.
    const double r = 1.0 / 7;  // the cell grid's cell
    // Anchor grid: W = 3, H = 2; anchors in cells.
    const std::vector<float> anchors = {1, 1, 2, 1, 2, 2, 1, 2, 3, 3};
    // About 0.976, shared by two boxes to test ties. Column 0, row 1 is expected before column 1,
    // row 0, because candidates run through the columns first and the rows within them.
    const double equal = sigmoid(4) * softmaxTop(8, 20);
    // Corner scores: a 1150 x 230 source in a 320 x 320 input; the undo uses 63 rows.
    const auto cornerY = [](double b) { return (b * 320 - 128) / 63; };
    // Stride rows, 640 x 640 input: F = 0.5 for a 1280 x 640 source; half a cell
    // offset, unit log size, class 1 at 0.8.
    const auto strideRow = [](double objectness, double column, double row, double stride, double f,
                              double width, double height) {
        // Column 0 at stride 8 with f = 0.5 has its centre at 0.5 * 8 / 0.5 = 8 source pixels,
        // which is 0.00625 of a width of 1280.
        const double cx = ((column + 0.5) * stride / f) / width;
        const double cy = ((row + 0.5) * stride / f) / height;
        // A box spans stride / f + 1 source pixels: 17 for stride 8 and f = 0.5, so half of it is
        // 8.5. For column 0 the left edge lies at (8 - 8.5) / 1280, just below zero, so the
        // expected records are not clipped to the image.
        const double hw = ((stride / f + 1) / width) / 2;
        const double hh = ((stride / f + 1) / height) / 2;
        return Expected{1, objectness * 0.8, cx - hw, cy - hh, cx + hw, cy + hh};
    };
    // The stride row cases reach the far end of each grid, where a wrong row offset would show:
    // with a 640 x 640 input, stride 8 gives 80 cells a side, so the last is 79, and strides 16
    // and 32 end at 39 and 19.
    struct Case {
        const char* model;
        unsigned algorithm;
        unsigned categories;
        std::vector<float> anchors;
        uint32_t width, height;  // of the source image
        float threshold, iou;
        std::vector<Expected> expected;
    } const cases[] = {
        // clang-format off
        // Per-class suppression (cell 17's second box goes, cell 36 keeps both
        // classes), then sorted.
        {"cell_grid", NODRA_DETECTOR_CELL_GRID, 20, {}, 8, 8, 0.3f, 0.5f,
         {fromCentre(5, 0.72, 3.5 * r, 2.5 * r, 0.25, 0.25),
          fromCentre(2, 0.7, 1.25 * r, 5.75 * r, 0.25, 0.25),
          fromCentre(5, 0.6, 1.25 * r, 5.75 * r, 0.25, 0.25)}},
        // Suppression across classes; equal scores in candidate order (anchor,
        // column, row).
        {"anchor_grid", NODRA_DETECTOR_ANCHOR_GRID, 20, anchors, 8, 8, 0.3f, 0.4f,
         {fromCentre(7, sigmoid(10) * softmaxTop(10, 20), 2.5 / 3, 0.75, 2.0 / 3, 0.5),
          fromCentre(0, equal, 0.5 / 3, 0.75, 1.0 / 3, 0.5),
          fromCentre(0, equal, 1.5 / 3, 0.25, 1.0 / 3, 0.5)}},
        // The network's own thresholds: the detector's are not fed.
        {"evaluation_own", NODRA_DETECTOR_EVALUATION_GRAPH, 2, {}, 200, 100, 0.9f, 0.9f,
         {{0, 0.5, 0.2, 0.1, 0.6, 0.5}, {1, 0.75, 0.22, 0.12, 0.6, 0.5},
          {1, 0.6, 0.6, 0.6, 0.8, 0.9}}},
        // Fed thresholds: 0.55 drops class 0; iou 0.95 keeps class 0's second box.
        {"evaluation_fed", NODRA_DETECTOR_EVALUATION_GRAPH, 2, {}, 200, 100, 0.4f, 0.5f,
         {{0, 0.5, 0.2, 0.1, 0.6, 0.5}, {1, 0.75, 0.22, 0.12, 0.6, 0.5},
          {1, 0.6, 0.6, 0.6, 0.8, 0.9}}},
        {"evaluation_fed", NODRA_DETECTOR_EVALUATION_GRAPH, 2, {}, 200, 100, 0.55f, 0.5f,
         {{1, 0.75, 0.22, 0.12, 0.6, 0.5}, {1, 0.6, 0.6, 0.6, 0.8, 0.9}}},
        {"evaluation_fed", NODRA_DETECTOR_EVALUATION_GRAPH, 2, {}, 200, 100, 0.4f, 0.95f,
         {{0, 0.5, 0.2, 0.1, 0.6, 0.5}, {0, 0.45, 0.22, 0.12, 0.6, 0.5},
          {1, 0.75, 0.22, 0.12, 0.6, 0.5}, {1, 0.6, 0.6, 0.6, 0.8, 0.9}}},
        // An empty selection finds nothing.
        {"evaluation_fed", NODRA_DETECTOR_EVALUATION_GRAPH, 2, {}, 200, 100, 0.99f, 0.5f, {}},
        // Across classes; equal class scores give the first class.
        {"corner_scores", NODRA_DETECTOR_CORNER_SCORES, 2, {}, 1150, 230, 0.3f, 0.5f,
         {{1, 0.8, 0.25, cornerY(0.45), 0.75, cornerY(0.55)},
          {0, 0.6, 0.8, cornerY(0.42), 0.9, cornerY(0.5)}}},
        {"stride_rows_640", NODRA_DETECTOR_STRIDE_ROWS, 2, {}, 1280, 640, 0.3f, 0.5f,
         {strideRow(0.9, 0, 0, 8, 0.5, 1280, 640), strideRow(0.85, 79, 79, 8, 0.5, 1280, 640),
          strideRow(0.8, 0, 0, 16, 0.5, 1280, 640), strideRow(0.75, 39, 39, 16, 0.5, 1280, 640),
          strideRow(0.7, 0, 0, 32, 0.5, 1280, 640), strideRow(0.65, 19, 19, 32, 0.5, 1280, 640)}},
        {"stride_rows_64", NODRA_DETECTOR_STRIDE_ROWS, 2, {}, 64, 128, 0.3f, 0.5f,
         {strideRow(0.9, 7, 7, 8, 0.5, 64, 128), strideRow(0.85, 0, 0, 16, 0.5, 64, 128),
          strideRow(0.8, 3, 3, 16, 0.5, 64, 128), strideRow(0.75, 0, 0, 32, 0.5, 64, 128),
          strideRow(0.7, 1, 1, 32, 0.5, 64, 128)}},
        // Per-class suppression (box 1 survives in class 2), reordered corners, sorted.
        {"background_scores", NODRA_DETECTOR_BACKGROUND_SCORES, 2, {}, 6, 6, 0.3f, 0.5f,
         {{1, 0.9, 0.5, 0.5, 0.9, 0.8}, {0, 0.7, 0.1, 0.1, 0.4, 0.4},
          {1, 0.65, 0.12, 0.12, 0.42, 0.38}}},
        // Only the background class: nothing.
        {"background_only", NODRA_DETECTOR_BACKGROUND_SCORES, 0, {}, 6, 6, 0.0f, 0.5f, {}},
        // clang-format on
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.model) + ", threshold " + std::to_string(c.threshold) +
                     ", iou " + std::to_string(c.iou));
        Network network((std::string("detector/") + c.model).c_str());
        Detector detector(network.net, c.algorithm, c.categories);
        // Only the anchor grid case supplies anchors; its ten floats are passed as five pairs.
        if (!c.anchors.empty()) {
            ASSERT_EQ(nodraDetectorSetAnchors(detector.handle, c.anchors.data(),
                                              static_cast<unsigned>(c.anchors.size() / 2)),
                      0);
        }
        // The chosen sides differ, so that width and height can't be swapped unnoticed; the end of
        // the loop checks that the network's input took them over.
        if (c.algorithm == NODRA_DETECTOR_EVALUATION_GRAPH) {
            ASSERT_EQ(nodraDetectorSetInputShape(detector.handle, 416, 320), 0);
        }
        const Image image(c.width, c.height);
        ASSERT_EQ(compute(detector.handle, image, c.threshold, c.iou), 0)
            << nodraGetErrorDetail(network.net);
        // Checked after the first success already, so the second compute runs with the bit clear.
        EXPECT_FALSE(firstComputeBitSet(detector.handle));
        const std::vector<DetectorObject> first = objectList(detector.handle);
        expectObjects(first, c.expected);
        // A second compute gives the same list.
        ASSERT_EQ(compute(detector.handle, image, c.threshold, c.iou), 0);
        const std::vector<DetectorObject> second = objectList(detector.handle);
        ASSERT_EQ(second.size(), first.size());
        for (size_t i = 0; i < first.size(); ++i) {
            // Compares whole records byte for byte, so the second run has to match exactly, not
            // just within the tolerance used above.
            EXPECT_EQ(std::memcmp(&first[i], &second[i], sizeof(DetectorObject)), 0);
        }
        if (c.algorithm == NODRA_DETECTOR_EVALUATION_GRAPH) {
            NODRAShape input{};
            // Read after the computes, since it is the compute that must have carried the
            // detector's size into the network, with the width in x and the height in y.
            EXPECT_EQ(nodraGetInputShape(network.net, &input, NODRA_SHAPE_VERSION), 0);
            EXPECT_EQ(input.x, 416u);
            EXPECT_EQ(input.y, 320u);
        }
    }
}

// Inputs and outputs that do not fit the algorithm: -9, or -10 for anchors that do
// not fit the anchor grid; nothing is read outside an output (ASan).
TEST(Detector, OutputsAndInputsThatDoNotFitAreRefused) {
    // The anchor grid fixture decodes with 5 anchors and 20 categories in the test above. The
    // three rows here change one of these, to 4 anchors, none, or 24 categories. Some other rows
    // pair a sound fixture with a decoder it wasn't made for, such as the cell grid outputs with
    // corner scores.
    struct Case {
        const char* model;
        unsigned algorithm;
        unsigned categories;
        unsigned anchorCount;
        int status;
    } const cases[] = {
        {"four_channels", NODRA_DETECTOR_BACKGROUND_SCORES, 2, 0, NODRA_STATUS_UNSUPPORTED_NETWORK},
        {"rgb_batch4", NODRA_DETECTOR_CELL_GRID, 2, 0, NODRA_STATUS_UNSUPPORTED_NETWORK},
        {"rgb_interleaved", NODRA_DETECTOR_CELL_GRID, 2, 0, NODRA_STATUS_UNSUPPORTED_NETWORK},
        {"detector/anchor_grid", NODRA_DETECTOR_ANCHOR_GRID, 20, 4, NODRA_STATUS_INVALID_LAYER},
        {"detector/anchor_grid", NODRA_DETECTOR_ANCHOR_GRID, 20, 0, NODRA_STATUS_INVALID_LAYER},
        {"detector/anchor_grid", NODRA_DETECTOR_ANCHOR_GRID, 24, 5, NODRA_STATUS_INVALID_LAYER},
        {"detector/evaluation_bad_class", NODRA_DETECTOR_EVALUATION_GRAPH, 2, 0,
         NODRA_STATUS_UNSUPPORTED_NETWORK},
        {"detector/evaluation_bad_box", NODRA_DETECTOR_EVALUATION_GRAPH, 2, 0,
         NODRA_STATUS_UNSUPPORTED_NETWORK},
        {"detector/evaluation_bad_batch", NODRA_DETECTOR_EVALUATION_GRAPH, 2, 0,
         NODRA_STATUS_UNSUPPORTED_NETWORK},
        {"detector/evaluation_negative", NODRA_DETECTOR_EVALUATION_GRAPH, 2, 0,
         NODRA_STATUS_UNSUPPORTED_NETWORK},
        {"detector/evaluation_nan", NODRA_DETECTOR_EVALUATION_GRAPH, 2, 0,
         NODRA_STATUS_UNSUPPORTED_NETWORK},
        {"detector/evaluation_two_values", NODRA_DETECTOR_EVALUATION_GRAPH, 2, 0,
         NODRA_STATUS_UNSUPPORTED_NETWORK},
        {"detector/cell_grid", NODRA_DETECTOR_EVALUATION_GRAPH, 2, 0,
         NODRA_STATUS_UNSUPPORTED_NETWORK},
        {"detector/corner_scores_five", NODRA_DETECTOR_CORNER_SCORES, 2, 0,
         NODRA_STATUS_UNSUPPORTED_NETWORK},
        {"detector/corner_scores_short", NODRA_DETECTOR_CORNER_SCORES, 2, 0,
         NODRA_STATUS_UNSUPPORTED_NETWORK},
        {"detector/cell_grid", NODRA_DETECTOR_CORNER_SCORES, 2, 0,
         NODRA_STATUS_UNSUPPORTED_NETWORK},
        {"detector/stride_rows_wide", NODRA_DETECTOR_STRIDE_ROWS, 2, 0,
         NODRA_STATUS_UNSUPPORTED_NETWORK},
        {"detector/background_scores", NODRA_DETECTOR_STRIDE_ROWS, 2, 0,
         NODRA_STATUS_UNSUPPORTED_NETWORK},
        {"detector/background_three_values", NODRA_DETECTOR_BACKGROUND_SCORES, 2, 0,
         NODRA_STATUS_UNSUPPORTED_NETWORK},
        {"detector/background_short", NODRA_DETECTOR_BACKGROUND_SCORES, 2, 0,
         NODRA_STATUS_UNSUPPORTED_NETWORK},
        {"detector/cell_grid", NODRA_DETECTOR_BACKGROUND_SCORES, 2, 0,
         NODRA_STATUS_UNSUPPORTED_NETWORK},
    };
    // Ten ones make five anchors, the largest count in the table; a row with 4 uses just the first
    // eight values.
    const std::vector<float> anchors(10, 1.0f);
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.model) + ", algorithm " + std::to_string(c.algorithm));
        Network network(c.model);
        Detector detector(network.net, c.algorithm, c.categories);
        // A count of 0 skips the setter, so the compute meets a detector that was never given
        // anchors.
        if (c.anchorCount > 0) {
            ASSERT_EQ(nodraDetectorSetAnchors(detector.handle, anchors.data(), c.anchorCount), 0);
        }
        if (c.algorithm == NODRA_DETECTOR_EVALUATION_GRAPH) {
            ASSERT_EQ(nodraDetectorSetInputShape(detector.handle, 64, 32), 0);
        }
        const Image image(8, 8);
        // The threshold is low, at 0.1, but the status is what counts here; no records are read.
        EXPECT_EQ(compute(detector.handle, image, 0.1f, 0.5f), c.status);
        // No compute has succeeded on this detector, so the bit must still be set.
        EXPECT_TRUE(firstComputeBitSet(detector.handle));
    }
}

TEST(Detector, InterleavedInputsHoldTheirChannelsInX) {
    Network interleaved("detector/background_interleaved");
    // The channel layout is a setting of the detector, passed at creation.
    Detector detector(interleaved.net, NODRA_DETECTOR_BACKGROUND_SCORES, 1,
                      NODRA_IMAGE_CHANNEL_INTERLEAVED);
    const Image image(6, 6);
    ASSERT_EQ(compute(detector.handle, image, 0.3f, 0.5f), 0);
    // One category besides the background is asked for, and the one record carries category 0.
    expectObjects(objectList(detector.handle), {{0, 0.9, 0.1, 0.2, 0.3, 0.4}});
    // A planar input read as interleaved has 6 channels in x.
    Network planar("detector/background_scores");
    Detector misread(planar.net, NODRA_DETECTOR_BACKGROUND_SCORES, 2,
                     NODRA_IMAGE_CHANNEL_INTERLEAVED);
    // The same fixture decodes with the planar setting in the tests above, so the layout is the
    // one cause of this refusal.
    EXPECT_EQ(compute(misread.handle, image, 0.3f, 0.5f), NODRA_STATUS_UNSUPPORTED_NETWORK);
}

TEST(Detector, GettersFollowTheResultsAfterAFailedCompute) {
    Network network("detector/anchor_grid");
    Detector detector(network.net, NODRA_DETECTOR_ANCHOR_GRID, 20);
    const std::vector<float> anchors = {1, 1, 2, 1, 2, 2, 1, 2, 3, 3};
    ASSERT_EQ(nodraDetectorSetAnchors(detector.handle, anchors.data(), 5), 0);
    const Image image(8, 8);
    // Fills the list with three objects, which the refusals that follow must not disturb.
    ASSERT_EQ(compute(detector.handle, image, 0.3f, 0.4f), 0);
    ASSERT_EQ(objectList(detector.handle).size(), 3u);
    // Refused before the network runs: the last list stays readable.
    EXPECT_EQ(nodraDetectorCompute(detector.handle, image.pixels.data(), 8, 8, 8,
                                   NODRA_SRC_IMAGE_RGB, 0.3f, 0.4f),
              NODRA_STATUS_INVALID_ARGUMENT);
    // Here the stride of 24 bytes fits 8 RGB pixels and the source format 5 is at fault. In the
    // call before it the format was valid and a stride of 8 bytes was too short for a row.
    EXPECT_EQ(nodraDetectorCompute(detector.handle, image.pixels.data(), 24, 8, 8, 5, 0.3f, 0.4f),
              NODRA_STATUS_INVALID_ARGUMENT);
    EXPECT_EQ(objectList(detector.handle).size(), 3u);
    // A decoder that fails after the run: the network has results, so the getters
    // answer; the first-compute bit stays as the last success left it.
    ASSERT_EQ(nodraDetectorSetAnchors(detector.handle, anchors.data(), 4), 0);
    // Four anchors don't fit this fixture, which the decoder finds only when it has the outputs in
    // hand.
    EXPECT_EQ(compute(detector.handle, image, 0.3f, 0.4f), NODRA_STATUS_INVALID_LAYER);
    unsigned count = 0;
    // Only the status is checked: a failed decode makes no promise here about how many objects are
    // left.
    EXPECT_EQ(nodraDetectorGetObjectCount(detector.handle, &count), 0);
    // A new input shape makes the network's results stale.
    NODRAShape shape{8, 8, 3, 1, 4};
    ASSERT_EQ(nodraSetInputShape(network.net, &shape, NODRA_SHAPE_VERSION), 0);
    // The same call on the same detector succeeded a moment ago; only the network's shape has
    // changed in between.
    EXPECT_EQ(nodraDetectorGetObjectCount(detector.handle, &count), NODRA_STATUS_INVALID_STATE);
}

// A run of an evaluation graph that fails is reported as its failure, never as a run
// that found nothing.
TEST(Detector, AFailingEvaluationRunReturnsItsStatus) {
    Network network("detector/evaluation_failing");
    Detector detector(network.net, NODRA_DETECTOR_EVALUATION_GRAPH, 2);
    const Image image(20, 10);
    // Kept in a variable because two things are asked of it: it must be an error, and it must not
    // be the one used for outputs that don't fit.
    const int status = compute(detector.handle, image, 0.4f, 0.5f);
    EXPECT_LT(status, 0);
    EXPECT_NE(status, NODRA_STATUS_UNSUPPORTED_NETWORK);
    // The run's own detail stays in the handle.
    EXPECT_EQ(std::string(nodraGetErrorDetail(network.net)).rfind("nodraUpdate:", 0), 0u);
    unsigned count = 0;
    // Unlike after a failing decoder, the network itself has no results here, so the getter
    // refuses.
    EXPECT_EQ(nodraDetectorGetObjectCount(detector.handle, &count), NODRA_STATUS_INVALID_STATE);
    EXPECT_TRUE(firstComputeBitSet(detector.handle));
}

// The evaluation graph's force-CPU prefix is set while the first-compute bit is, and
// the bit survives a failing decoder.
TEST(Detector, TheEvaluationPrefixIsAppliedUntilAComputeSucceeds) {
    // Counts how often the call's name appears in the network's debug log. The log is read from
    // its start, so the result is a total since logging was switched on, not the number for the
    // last compute.
    const auto prefixCalls = [](NODRANetwork* net) {
        size_t length = 0;
        // The length is asked for first, so that the buffer can be made large enough before the
        // text is copied.
        EXPECT_EQ(nodraGetDebugLogLength(net, &length), 0);
        std::string log(length, '\0');
        EXPECT_EQ(nodraGetDebugLog(net, &log[0], length), 0);
        size_t calls = 0;
        for (size_t at = log.find("nodraSetForceCpuExecutionLayersFwdMatching");
             at != std::string::npos;
             at = log.find("nodraSetForceCpuExecutionLayersFwdMatching", at + 1)) {
            ++calls;
        }
        return calls;
    };
    const Image image(20, 10);
    Network bad("detector/evaluation_bad_class");
    Detector failing(bad.net, NODRA_DETECTOR_EVALUATION_GRAPH, 2);
    // Logging has to be on before the first compute, or its prefix call would be missing from the
    // count.
    ASSERT_EQ(nodraEnableDebugLog(bad.net, 1), 0);
    for (size_t run = 1; run <= 2; ++run) {
        EXPECT_EQ(compute(failing.handle, image, 0.4f, 0.5f), NODRA_STATUS_UNSUPPORTED_NETWORK);
        EXPECT_TRUE(firstComputeBitSet(failing.handle));
        // One call per failed compute: 1 after the first run and 2 after the second, as the bit
        // stayed set in between.
        EXPECT_EQ(prefixCalls(bad.net), run);
    }

    Network good("detector/evaluation_fed");
    Detector detector(good.net, NODRA_DETECTOR_EVALUATION_GRAPH, 2);
    ASSERT_EQ(nodraEnableDebugLog(good.net, 1), 0);
    ASSERT_EQ(compute(detector.handle, image, 0.4f, 0.5f), 0);
    EXPECT_FALSE(firstComputeBitSet(detector.handle));
    EXPECT_EQ(prefixCalls(good.net), 1u);
    ASSERT_EQ(compute(detector.handle, image, 0.4f, 0.5f), 0);
    // Still 1, because the successful compute before it cleared the bit and the second one left
    // the prefix alone.
    EXPECT_EQ(prefixCalls(good.net), 1u);
}

// A network whose graph runs on the fake accelerator module, whose graphics images are
// host float arrays (the values of input 0).
struct FakeModuleNetwork {
    // The wrapper keeps its own reference to the module, so a test can ask it for call counts
    // after handing it to the network's instance.
    std::shared_ptr<nodra::test::FakeAcceleratorModule> module =
        nodra::test::FakeAcceleratorModule::create();
    NODRANetwork* net = nullptr;
    explicit FakeModuleNetwork(const char* model) {
        EXPECT_EQ(nodraCreate(&net, -1, 1), 0);
        // The instance is swapped before the model is opened, so that loading already finds the
        // accelerator in place.
        net->instance = nodra::test::makeInstanceWithAccelerator(module);
        const std::string path =
            std::string(NODRA_TEST_DATA_DIR) + "/onnx/image_task/detector/" + model + ".onnx";
        EXPECT_EQ(nodraOpenWeightFileA(net, path.c_str()), 0) << nodraGetErrorDetail(net);
    }
    ~FakeModuleNetwork() { nodraDestroy(net); }
};

// The graphics-object road gives the records of the host-image road on the same
// values of input 0; a network without a module refuses it before running.
TEST(Detector, TheGraphicsObjectRoadGivesTheRecordsOfTheHostImage) {
    struct Case {
        const char* model;
        unsigned algorithm;
        uint32_t width, height;  // of the source
        float threshold;
        size_t objects;
    } const cases[] = {
        {"corner_from_input", NODRA_DETECTOR_CORNER_SCORES, 8, 4, 0.0f, 1},
        {"background_from_input", NODRA_DETECTOR_BACKGROUND_SCORES, 2, 2, 0.0f, 1},
        {"evaluation_fed", NODRA_DETECTOR_EVALUATION_GRAPH, 200, 100, 0.4f, 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.model);
        const Image image(c.width, c.height);
        Network host((std::string("detector/") + c.model).c_str());
        Detector onHost(host.net, c.algorithm, 2);
        // The host road goes first, as it supplies both the expected records and the input values
        // that the device road is given.
        ASSERT_EQ(compute(onHost.handle, image, c.threshold, 0.5f), 0)
            << nodraGetErrorDetail(host.net);
        const std::vector<DetectorObject> expected = objectList(onHost.handle);
        // The object count is fixed per row, so two empty lists can't pass as equal.
        ASSERT_EQ(expected.size(), c.objects);

        // The values the host road wrote into input 0.
        NODRAShape shape{};
        ASSERT_EQ(nodraGetInputShape(host.net, &shape, NODRA_SHAPE_VERSION), 0);
        // Sized from the shape as it stands after the compute, which is the shape the stored
        // values belong to.
        std::vector<float> values(nodra::shapeElementCount(shape));
        unsigned input = 0;
        ASSERT_EQ(nodraGetBlobIndexByInputIndex(host.net, &input, 0), 0);
        ASSERT_EQ(
            nodraGetBlobData(host.net, values.data(), static_cast<unsigned>(values.size()), input),
            0);
        // The descriptor points at the vector and doesn't copy it, so `values` has to stay alive
        // and unchanged through the device compute.
        nodra::dnn::GraphicsInteropDescriptor source{nodra::test::kFakeImageKind, &values};
        FakeModuleNetwork device(c.model);
        Detector onDevice(device.net, c.algorithm, 2);
        ASSERT_EQ(nodraDetectorComputeWithGraphicsInterop(onDevice.handle, &source, c.width,
                                                          c.height, c.threshold, 0.5f),
                  0)
            << nodraGetErrorDetail(device.net);
        // Exactly one load from an image shows that the input came in by the graphics road.
        EXPECT_EQ(device.module->calls(nodra::test::FakeOp::loadMemoryFromImage), 1);
        EXPECT_FALSE(firstComputeBitSet(onDevice.handle));
        const std::vector<DetectorObject> got = objectList(onDevice.handle);
        ASSERT_EQ(got.size(), expected.size());
        // Both roads must give identical bytes, with no tolerance for rounding.
        EXPECT_EQ(std::memcmp(got.data(), expected.data(), got.size() * sizeof(DetectorObject)), 0);

        // Reuses the host network, which was not given the fake module, with a detector of its own
        // whose first-compute bit is still set.
        Detector withoutModule(host.net, c.algorithm, 2);
        EXPECT_EQ(nodraDetectorComputeWithGraphicsInterop(withoutModule.handle, &source, c.width,
                                                          c.height, c.threshold, 0.5f),
                  NODRA_STATUS_INVALID_STATE);
        EXPECT_EQ(nodraDetectorComputeWithGraphicsInterop(withoutModule.handle, nullptr, c.width,
                                                          c.height, c.threshold, 0.5f),
                  NODRA_STATUS_INVALID_ARGUMENT);
        // Neither refusal counts as a compute, so the bit is left as creation set it.
        EXPECT_TRUE(firstComputeBitSet(withoutModule.handle));
    }
}

// The MobileNet-SSD layout with its detection layer replaced by two outputs: the
// class softmax [1, N, 21] and the priors' corners [1, N, 4] sliced from PriorBox.
std::string ssdWithOutputsForBackgroundScores() {
    std::string description = nodra::test::caffeDescription("mobilenet_ssd");
    const size_t flatten = description.find("layer {\n  name: \"mbox_conf_flatten\"");
    // Reported before the next line, because resize with npos would throw and hide which layer was
    // missing.
    EXPECT_NE(flatten, std::string::npos);
    // Drops this layer and all that follow. PriorBox writes two channels, corners and then
    // variances, so slicing axis 1 at 1 parts them. In the reshapes, dim 0 keeps the batch size
    // and -1 takes what remains, which gives rows of four values.
    description.resize(flatten);
    // The unused location offsets and variances join the boxes with factor 0, so that
    // the graph has exactly the two outputs.
    description += R"(layer {
  name: "prior_slice" type: "Slice" bottom: "mbox_priorbox"
  top: "prior_corners" top: "prior_variances"
  slice_param { axis: 1 slice_point: 1 }
}
layer {
  name: "corner_rows" type: "Reshape" bottom: "prior_corners" top: "corner_rows"
  reshape_param { shape { dim: 0 dim: -1 dim: 4 } }
}
layer {
  name: "variance_rows" type: "Reshape" bottom: "prior_variances" top: "variance_rows"
  reshape_param { shape { dim: 0 dim: -1 dim: 4 } }
}
layer {
  name: "loc_rows" type: "Reshape" bottom: "mbox_loc" top: "loc_rows"
  reshape_param { shape { dim: 0 dim: -1 dim: 4 } }
}
layer {
  name: "prior_boxes" type: "Eltwise" bottom: "corner_rows" bottom: "loc_rows"
  bottom: "variance_rows" top: "prior_boxes"
  eltwise_param { operation: SUM coeff: 1 coeff: 0 coeff: 0 }
}
)";
    return description;
}

// With the heads' weights of the end-to-end SSD test (every offset 0, one prior of
// class 7 scoring e^10 / (e^10 + 20), every other score 1/21), that prior's box is
// the one object, with the background class left out of the categories.
TEST(Detector, BackgroundScoresOfAnSsdLayoutGiveItsOnePrior) {
    using nodra::test::caffe_weights::ConvLayer;
    const std::string description = ssdWithOutputsForBackgroundScores();
    // The fixed seed gives the same weights in each run.
    std::mt19937 random(4);
    const std::string weights = nodra::test::caffe_weights::weightFile(
        "MobileNet-SSD", nodra::test::caffe_weights::convolutionLayers(description),
        [&random](const ConvLayer& layer, std::vector<float>& w, std::vector<float>& b) {
            // Layers with this in their name are the prediction heads. They return early and so
            // skip the random weights; one bias is all that is set in them.
            if (layer.name.find("_mbox_") != std::string::npos) {
                // Biases are laid out by prior and then by class, 21 to a prior, so prior 0 and
                // class 7 give index 7.
                if (layer.name == "conv17_2_mbox_conf") b[0 * 21 + 7] = 10.0f;
                return;
            }
            std::normal_distribution<float> weight(0.0f, 0.1f);
            for (float& v : w) v = weight(random);
        });
    Network network(description, weights);
    Detector detector(network.net, NODRA_DETECTOR_BACKGROUND_SCORES, 20);
    const Image image(320, 240);
    ASSERT_EQ(compute(detector.handle, image, 0.25f, 0.45f), 0) << nodraGetErrorDetail(network.net);
    // About 0.9991. The other scores of 1 / 21, about 0.048, stay under the threshold of 0.25,
    // which is why one object remains.
    const double score = std::exp(10.0) / (std::exp(10.0) + 20.0);
    // The prior is centred at 150 in an input of 300 and reaches 142.5 to either side, so the box
    // runs from 0.025 to 0.975 on both axes.
    const double lo = (150.0 - 142.5) / 300.0;
    const double hi = (150.0 + 142.5) / 300.0;
    // Class 7 comes back as category 6, because class 0 is the background and is not counted.
    expectObjects(objectList(detector.handle), {{6, score, lo, lo, hi, hi}});
}

// A tiny network of the stride-row layout (tools/make_stride_rows_fixture.py) at
// sizes the host sets: it runs at that size, two computes agree, and the copy road
// of a float16 output gives the list of the direct road on the same values.
TEST(Detector, StrideRowsOfASmallNetworkAtTheSizesSet) {
    Network direct("detector/stride_rows_net");
    Network copied("detector/stride_rows_net_fp16");
    const Image image(500, 300);
    // Both networks live through the two rounds, so the second also checks that one network can
    // move from 320 x 320 to 416 x 256.
    for (const auto& [width, height] : {std::pair<unsigned, unsigned>{320, 320}, {416, 256}}) {
        SCOPED_TRACE(std::to_string(width) + " x " + std::to_string(height));
        std::vector<std::vector<DetectorObject>> lists;
        // The order matters below: lists[0] comes from the direct network and lists[1] from the
        // copied one.
        for (NODRANetwork* net : {direct.net, copied.net}) {
            Detector detector(net, NODRA_DETECTOR_STRIDE_ROWS, 3);
            ASSERT_EQ(nodraDetectorSetInputShape(detector.handle, width, height), 0);
            ASSERT_EQ(compute(detector.handle, image, 0.3f, 0.45f), 0) << nodraGetErrorDetail(net);
            NODRAShape input{};
            ASSERT_EQ(nodraGetInputShape(net, &input, NODRA_SHAPE_VERSION), 0);
            EXPECT_EQ(input.x, width);
            EXPECT_EQ(input.y, height);
            NODRAShape output{};
            ASSERT_EQ(nodraGetOutputShape(net, &output, NODRA_SHAPE_VERSION), 0);
            // One row per cell of the three grids: 320 x 320 gives 1600 + 400 + 100 = 2100, and
            // 416 x 256 gives 1664 + 416 + 104 = 2184.
            EXPECT_EQ(output.y, (width / 8) * (height / 8) + (width / 16) * (height / 16) +
                                    (width / 32) * (height / 32));
            lists.push_back(objectList(detector.handle));
            ASSERT_EQ(compute(detector.handle, image, 0.3f, 0.45f), 0);
            const std::vector<DetectorObject> again = objectList(detector.handle);
            ASSERT_EQ(again.size(), lists.back().size());
            EXPECT_EQ(std::memcmp(again.data(), lists.back().data(),
                                  again.size() * sizeof(DetectorObject)),
                      0);
        }
        // Rules out that the comparison below passes on two empty lists.
        EXPECT_GT(lists[0].size(), 0u);
        ASSERT_EQ(lists[1].size(), lists[0].size());
        EXPECT_EQ(
            std::memcmp(lists[0].data(), lists[1].data(), lists[0].size() * sizeof(DetectorObject)),
            0);
    }
}

}  // namespace
}  // namespace detector_test
