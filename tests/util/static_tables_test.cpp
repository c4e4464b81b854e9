#include <gtest/gtest.h>

#include <unistd.h>

#include <climits>
#include <cstring>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "core/graph/layer/col2im_attributes.h"
#include "core/graph/layer/rnn_names.h"
#include "util/blas_export_names.h"
#include "util/layer_type_names.h"
#include "util/library_path.h"
#include "util/weight_cache_globals.h"

namespace static_tables_test {
namespace {

namespace Names = nodra::util::layer_type_names;

TEST(LayerTypeNames, AllConstantsInOrder) {
    const std::vector<std::string> expected = {
        "Celu", "Clip", "ELU", "Erf", "Gelu", "HardSigmoid", "HardSwish", "Mish", "PRelu",
        "ReLU", "Selu", "Shrink", "Sigmoid", "Softplus", "Softsign", "Swish", "TanH",
        "ThresholdedRelu", "InnerProduct", "Attention", "BatchNorm", "BlackmanWindow", "Split",
        "Col2Im", "Compress", "ConcatFromSequence", "Concat", "ConstantOfShape", "ConvertValue",
        "Convolution1D", "Convolution3D", "DepthwiseConvolution", "Convolution", "CumSum",
        "Deconvolution", "DepthToSpace", "DequantizeLinear", "Det", "DetectionOutput", "DFT",
        "Dropout", "Einsum", "Eltwise", "Expand", "EyeLike", "GatherElements", "Gather",
        "GatherND", "Gemm", "GridSample", "GroupNorm", "HammingWindow", "HannWindow", "Hardmax",
        "If", "InstanceNormalization", "LSTM", "LayerNormalization", "Loop", "LRN", "MatMul",
        "MaxUnpool", "MelWeightMatrix", "Multinomial", "NonMaxSuppression", "NonZero", "OneHot",
        "Slice", "Split", "Pad", "Pooling", "PriorBox", "QuantizeLinear", "Range", "Reorg",
        "Resize", "ReverseSequence", "RoiAlign", "Scale", "ScatterElements", "ScatterND",
        "SequenceAt", "SequenceConstruct", "SequenceEmpty", "SequenceErase", "SequenceInsert",
        "SequenceLength", "Shape", "Silence", "Size", "Softmax", "SpaceToDepth",
        "SplitToSequence", "STFT", "Tile", "TopK", "TransposeAttention", "Permute", "Transpose",
        "TransposeMatmul", "Trilu", "Unique", "Where"};
    ASSERT_EQ(Names::kCount, expected.size());
    std::set<const char*> objects;
    for (std::size_t i = 0; i < Names::kCount; ++i) {
        EXPECT_EQ(Names::kAll[i], expected[i]) << i;
        objects.insert(Names::kAll[i]);
    }
    EXPECT_EQ(objects.size(), Names::kCount) << "every constant is its own object";
}

TEST(LayerTypeNames, ClassesWhoseTypeNameDiffers) {
    const std::pair<const char*, const char*> cases[] = {
        {Names::Affine, "InnerProduct"}, {Names::BatchNorm, "BatchNorm"}, {Names::Relu, "ReLU"},
        {Names::Elu, "ELU"}, {Names::TanH, "TanH"}, {Names::Lrn, "LRN"}, {Names::Dft, "DFT"},
        {Names::Stft, "STFT"}, {Names::Matmul, "MatMul"}, {Names::OnnxSlice, "Slice"},
        {Names::OnnxSplit, "Split"}, {Names::CaffeSplit, "Split"},
    };
    for (const auto& [constant, text] : cases) EXPECT_STREQ(constant, text);
}

TEST(LayerTypeNames, TwoSplitConstantsAreDistinctWithEqualText) {
    EXPECT_NE(static_cast<const void*>(Names::OnnxSplit),
              static_cast<const void*>(Names::CaffeSplit));
    const std::string reported = Names::CaffeSplit;  // what a layer reports: a copy
    EXPECT_EQ(reported, Names::OnnxSplit);
    EXPECT_EQ(reported, Names::CaffeSplit);
}

TEST(RnnNames, ActivationMap) {
    const std::map<std::string, int32_t> expected = {
        {"relu", 0},       {"tanh", 1},        {"sigmoid", 2},     {"affine", 3},
        {"leakyrelu", 4},  {"thresholdedrelu", 5}, {"scaledtanh", 6}, {"hardsigmoid", 7},
        {"elu", 8},        {"softsign", 9},    {"softplus", 10}};
    EXPECT_EQ(nodra::util::rnnActivationNames, expected);
    EXPECT_EQ(nodra::util::rnnActivationNames.count("Relu"), 0u);
}

TEST(RnnNames, DirectionMap) {
    const std::map<std::string, int32_t> expected = {
        {"forward", 0}, {"reverse", 1}, {"bidirectional", 2}};
    EXPECT_EQ(nodra::util::rnnDirectionNames, expected);
}

TEST(RnnNames, Lookups) {
    const std::pair<const char*, int32_t> activations[] = {
        {"Relu", 0},  {"relu", 0},  {"TANH", 1},     {"Sigmoid", 2}, {"LeakyRelu", 4},
        {"HardSigmoid", 7}, {"Softplus", 10}, {"gelu", -1}, {"", -1},        {"relu ", -1},
    };
    for (const auto& [name, code] : activations) {
        EXPECT_EQ(nodra::util::rnnActivationCode(name), code) << name;
    }
    const std::pair<const char*, int32_t> directions[] = {
        {"forward", 0}, {"reverse", 1}, {"bidirectional", 2}, {"Forward", -1}, {"FORWARD", -1},
        {"", -1},
    };
    for (const auto& [name, code] : directions) {
        EXPECT_EQ(nodra::util::rnnDirectionCode(name), code) << name;
    }
}

// Stands in for an attribute tree: answers getUIntList("ints") and counts reads.
struct FakeAttributeTree {
    std::vector<uint32_t> ints;
    mutable int reads = 0;
    std::vector<uint32_t> getUIntList(const std::string& key) const {
        ++reads;
        return key == "ints" ? ints : std::vector<uint32_t>{};
    }
};

TEST(Col2ImAttributes, HandlersFillTheirFields) {
    const auto& handlers = nodra::util::col2ImAttributeHandlers;
    ASSERT_EQ(handlers.size(), 3u);
    EXPECT_EQ(handlers.begin()->first, "dilations");
    EXPECT_EQ(std::next(handlers.begin())->first, "pads");
    EXPECT_EQ(handlers.rbegin()->first, "strides");

    nodra::util::Col2ImAttributeFields fields;
    FakeAttributeTree dilations{{2, 3}};
    FakeAttributeTree pads{{1, 1, 0, 4294967295u}};
    FakeAttributeTree strides{{}};
    nodra::util::applyCol2ImAttribute(fields, "dilations", dilations);
    nodra::util::applyCol2ImAttribute(fields, "pads", pads);
    nodra::util::applyCol2ImAttribute(fields, "strides", strides);
    EXPECT_EQ(fields.dilations, (std::vector<int32_t>{2, 3}));
    // Values beyond the int32 range saturate rather than turning negative.
    EXPECT_EQ(fields.pads, (std::vector<int32_t>{1, 1, 0, INT32_MAX}));
    EXPECT_TRUE(fields.strides.empty());

    // A repeated attribute replaces the earlier list.
    FakeAttributeTree again{{5}};
    nodra::util::applyCol2ImAttribute(fields, "dilations", again);
    EXPECT_EQ(fields.dilations, (std::vector<int32_t>{5}));
}

TEST(Col2ImAttributes, UnknownAttributeIsRefused) {
    nodra::util::Col2ImAttributeFields fields;
    for (const char* name : {"foo", "Pads", "kernel_shape", ""}) {
        FakeAttributeTree tree{{1}};
        try {
            nodra::util::applyCol2ImAttribute(fields, name, tree);
            ADD_FAILURE() << "no error for '" << name << "'";
        } catch (const nodra::util::exceptions::NodraLayerInitializeFailed& e) {
            EXPECT_EQ(std::string(e.what()), std::string("Unknown attribute '") + name +
                                                 "' is found.");
            EXPECT_EQ(e.status(), -10);
        }
        EXPECT_EQ(tree.reads, 0);
    }
    EXPECT_TRUE(fields.dilations.empty() && fields.pads.empty() && fields.strides.empty());
}

TEST(BlasExportNames, Texts) {
    EXPECT_STREQ(nodra::util::kCreateBlasInstanceName, "createBlasInstance");
    EXPECT_STREQ(nodra::util::kDestroyBlasInstanceName, "destroyBlasInstance");
}

TEST(LibraryPath, DirectoryOfTheFileHoldingTheCode) {
    // The tests link the library statically, so the code lies in the test program.
    const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe");
    const std::filesystem::path& dir = nodra::util::libraryDirectory();
    EXPECT_TRUE(dir.is_absolute()) << dir;
    EXPECT_TRUE(std::filesystem::equivalent(dir, self.parent_path())) << dir;
    EXPECT_EQ(&nodra::util::libraryDirectory(), &dir);
}

TEST(WeightCacheGlobals, TemporaryCachePath) {
    EXPECT_FALSE(nodra::util::temporaryCachePath().has_value());
    nodra::util::setTemporaryCachePath(std::filesystem::path("/tmp/cache"));
    EXPECT_EQ(nodra::util::temporaryCachePath(), std::filesystem::path("/tmp/cache"));
    nodra::util::setTemporaryCachePath(std::nullopt);
    EXPECT_FALSE(nodra::util::temporaryCachePath().has_value());

    std::lock_guard<std::mutex> lock(nodra::util::weightCacheMutex());
    EXPECT_EQ(&nodra::util::weightCacheMutex(), &nodra::util::weightCacheMutex());
}

}  // namespace
}  // namespace static_tables_test
