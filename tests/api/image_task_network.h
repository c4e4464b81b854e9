// A network opened on one of the small image-task models of
// tools/make_image_task_fixtures.py, destroyed with the object.
#pragma once

#include <gtest/gtest.h>

#include <string>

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
    ~ImageTaskNetwork() { nodraDestroy(net); }
    ImageTaskNetwork(const ImageTaskNetwork&) = delete;
    ImageTaskNetwork& operator=(const ImageTaskNetwork&) = delete;

    NODRANetwork* net = nullptr;
};

}  // namespace nodra::test
