// Models broken in one way each (tools/make_malformed_fixtures.py writes them): the
// open refuses every one with its status and a message that says what is wrong, so
// no broken model reaches a run.
#include <gtest/gtest.h>

#include <string>

#include "nodra/nodra.h"

namespace malformed_model_test {
namespace {

std::string dataPath(const std::string& name) {
    return std::string(NODRA_TEST_DATA_DIR) + "/malformed/" + name;
}

struct MalformedCase {
    const char* description;  // Caffe network text; null for an ONNX model
    const char* weights;
    int status;
    const char* message;  // part of the error detail
};

const MalformedCase kCases[] = {
    // Broken wire encodings and dimension lists.
    {nullptr, "varint_overflow.onnx", -4, "varint overflow."},
    {nullptr, "dims_out_of_range.onnx", -4,
     "Tensor 'w' has a dimension out of range (9223372036854775808)."},
    {nullptr, "dims_negative.onnx", -4,
     "Tensor 'w' has a dimension out of range (18446744073709551615)."},
    {nullptr, "dims_product_overflow.onnx", -4,
     "Tensor 'w' has more elements than can be counted."},
    {nullptr, "rank_above_max.onnx", -4, "Tensor 'w' has more than 32 dimensions."},
    {nullptr, "input_rank_above_max.onnx", -4, "Value shape has more than 32 dimensions."},
    {nullptr, "input_dim_out_of_range.onnx", -4,
     "Value shape has a dimension out of range (9223372036854775808)."},
    {nullptr, "zero_bytes.onnx", -4, "Invalid protobuf field number 0 at offset 0."},
    {nullptr, "group_wire_type.onnx", -4, "Unexpected protobuf data type(3)."},
    {nullptr, "external_nul_location.onnx", -2, "location = weights\\x00.bin"},
    // Graphs that cannot be computed as written.
    {nullptr, "cycle.onnx", -4, "graph contains a cycle through layer '"},
    {nullptr, "conv_kernel_mismatch.onnx", -10,
     "kernel_shape (7, 7) differs from the weight's (3, 3)"},
    {nullptr, "split_sizes.onnx", -10, "split sizes add up to 102"},
    // Required operands left out by an empty name.
    {nullptr, "empty_input_name.onnx", -4,
     "Node \"add\" (Add) leaves out its input 1 (an empty name), which the operator requires."},
    {nullptr, "empty_output_name.onnx", -4,
     "Node \"relu\" (Relu) leaves out its output 0 (an empty name), which the operator "
     "requires."},
    {nullptr, "empty_weight_name.onnx", -4,
     "Node \"conv\" (Conv) leaves out its input 1 (an empty name), which the operator requires."},
    // Sizes past the extent range, named as the model asks for them.
    {nullptr, "reshape_inferred_extent.onnx", -4, "Invalid output shape element 17179869184."},
    {nullptr, "reshape_written_extents.onnx", -4, "Invalid output shape element 1099511627776."},
    // Operands that the reading already knows no computation can take.
    {nullptr, "range_delta_zero.onnx", -10, "Input[2](delta) must not be 0."},
    // Caffe networks.
    {"caffe_dim_out_of_range.prototxt", "caffe_input.caffemodel", -4,
     "dimension out of range (4294967296)"},
    {"caffe_rank_above_max.prototxt", "caffe_input.caffemodel", -4, "more than 32 dimensions"},
    {"caffe_conv_no_weights.prototxt", "caffe_input.caffemodel", -10, "has no weights"},
    {"caffe_forward_reference.prototxt", "caffe_input.caffemodel", -4,
     "Layer \"a\" reads blob \"b\", which only a later layer writes."},
    {"caffe_no_layers.prototxt", "caffe_input.caffemodel", -4, "The network has no layers."},
    {"caffe_empty_bottom.prototxt", "caffe_input.caffemodel", -4,
     "Layer \"relu\" has a bottom with an empty name."},
    {"caffe_empty_top.prototxt", "caffe_input.caffemodel", -4,
     "Layer \"relu\" has a top with an empty name."},
    {"caffe_empty_input_top.prototxt", "caffe_input.caffemodel", -4,
     "Layer \"data\" has a top with an empty name."},
};

TEST(MalformedModel, OpenRefusesEachWithItsStatusAndMessage) {
    for (const MalformedCase& c : kCases) {
        SCOPED_TRACE(c.description ? c.description : c.weights);
        NODRANetwork* net = nullptr;
        ASSERT_EQ(nodraCreate(&net, -1, 1), 0);
        int status = 0;
        if (c.description) {
            status = nodraOpenStreamFileA(net, dataPath(c.description).c_str());
            if (status == 0) status = nodraOpenWeightFileA(net, dataPath(c.weights).c_str());
        } else {
            status = nodraOpenWeightFileA(net, dataPath(c.weights).c_str());
        }
        const std::string detail = nodraGetErrorDetail(net);
        EXPECT_EQ(status, c.status) << detail;
        EXPECT_NE(detail.find(c.message), std::string::npos) << detail;
        // Refused at the open: nothing was built that could run.
        EXPECT_EQ(nodraUpdate(net), -7);
        EXPECT_EQ(nodraDestroy(net), 0);
    }
}

// A description of more layers than the limit is refused as a broken file while it
// is read, before its layers are looked at (the text is made here: it is 9 MB).
TEST(MalformedModel, DescriptionBeyondTheLayerLimit) {
    std::string text = "input: \"data\" input_dim: 1 input_dim: 4\n";
    const std::string layer = "layer { }\n";
    text.reserve(text.size() + 1000001 * layer.size());
    for (int i = 0; i < 1000001; ++i) text += layer;
    NODRANetwork* net = nullptr;
    ASSERT_EQ(nodraCreate(&net, -1, 1), 0);
    EXPECT_EQ(nodraOpenStreamMem(net, text.data(), text.size()), -4);
    const std::string detail = nodraGetErrorDetail(net);
    EXPECT_NE(detail.find("The network has more than 1000000 layers."), std::string::npos)
        << detail;
    EXPECT_EQ(nodraDestroy(net), 0);
}

// An Input of a million dimensions (a 7 MB description) is refused as a broken file
// at the dimension past the largest rank, while the text is read, in either form.
TEST(MalformedModel, InputShapeBeyondTheRankWhileRead) {
    std::string dims;
    dims.reserve(7000000);
    for (int i = 0; i < 1000000; ++i) dims += "dim: 1 ";
    std::string inputDims;
    inputDims.reserve(13000000);
    for (int i = 0; i < 1000000; ++i) inputDims += "input_dim: 1 ";
    const std::string texts[] = {
        "layer { name: \"data\" type: \"Input\" top: \"data\" input_param { shape { " + dims +
            "} } }\n",
        "input: \"data\" " + inputDims + "\n",
    };
    for (const std::string& text : texts) {
        NODRANetwork* net = nullptr;
        ASSERT_EQ(nodraCreate(&net, -1, 1), 0);
        EXPECT_EQ(nodraOpenStreamMem(net, text.data(), text.size()), -4);
        const std::string detail = nodraGetErrorDetail(net);
        EXPECT_NE(detail.find("Shape has more than 32 dimensions.\nat line1"), std::string::npos)
            << detail;
        EXPECT_EQ(nodraDestroy(net), 0);
    }
}

}  // namespace
}  // namespace malformed_model_test
