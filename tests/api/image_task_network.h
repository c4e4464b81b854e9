// A network opened on one of the image-task models of tests/data/onnx/image_task
// (or on a Caffe description and weights), destroyed with the object; and the road the tests on
// real layouts compare a task against: a random image converted apart and run through nodraPredict.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "nodra/nodra.h"

namespace nodra::test {

class ImageTaskNetwork {
public:
    explicit ImageTaskNetwork(const char* model) {
        const std::string path =
            std::string(NODRA_TEST_DATA_DIR) + "/onnx/image_task/" + model + ".onnx";
        EXPECT_EQ(nodraCreate(&net, -1, 1), 0);
        EXPECT_EQ(nodraOpenWeightFileA(net, path.c_str()), 0) << nodraGetErrorDetail(net);
    }
    // A network on a Caffe description and weight file held in memory, on 2 threads.
    ImageTaskNetwork(const std::string& description, const std::string& weights) {
        EXPECT_EQ(nodraCreate(&net, -1, 2), 0);
        EXPECT_EQ(nodraOpenStreamMem(net, description.data(), description.size()), 0)
            << nodraGetErrorDetail(net);
        EXPECT_EQ(nodraOpenWeightMem(net, weights.data(), weights.size()), 0)
            << nodraGetErrorDetail(net);
    }
    ~ImageTaskNetwork() { nodraDestroy(net); }
    ImageTaskNetwork(const ImageTaskNetwork&) = delete;
    ImageTaskNetwork& operator=(const ImageTaskNetwork&) = delete;

    NODRANetwork* net = nullptr;
};

// The text of tests/data/caffe/<name>.prototxt.
inline std::string caffeDescription(const char* name) {
    std::ifstream in(std::string(NODRA_TEST_DATA_DIR) + "/caffe/" + name + ".prototxt");
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// A packed 3-byte image of width x height pixels of random bytes.
inline std::vector<uint8_t> randomImage(uint32_t width, uint32_t height, std::mt19937& random) {
    std::vector<uint8_t> image(size_t{width} * height * 3);
    for (uint8_t& v : image) v = static_cast<uint8_t>(random());
    return image;
}

// The network's output 0 (`outputs` floats) on `image` (packed, source format
// srcFormat) converted by nodraFormatConvert to a planar side x side input of image
// format `format` and range `range`.
inline std::vector<float> predictOnConverted(NODRANetwork* net, const std::vector<uint8_t>& image,
                                             uint32_t width, uint32_t height, unsigned srcFormat,
                                             unsigned format, unsigned range, uint32_t side,
                                             size_t outputs) {
    std::vector<float> input(size_t{3} * side * side);
    EXPECT_EQ(nodraFormatConvert(input.data(), side, side, format, NODRA_IMAGE_CHANNEL_PLANAR,
                                 range, image.data(), width * 3, width, height, srcFormat),
              0);
    std::vector<float> scores(outputs);
    EXPECT_EQ(nodraPredict(net, scores.data(), static_cast<unsigned>(outputs), input.data(),
                           static_cast<unsigned>(input.size())),
              0)
        << nodraGetErrorDetail(net);
    return scores;
}

}  // namespace nodra::test
