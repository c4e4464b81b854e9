// Every shader file of the Vulkan plug-in, without a device: each is completed at
// representative geometries (the table below: what operator code writes into its
// gaps, fragments of shaders/common included), for float and half storage, compiled
// by glslang for SPIR-V 1.0 and 1.3 and checked by spirv-val for the matching
// Vulkan environment. A template that no longer compiles, or a file the table does
// not cover, fails here before any device runs it.
#include <gtest/gtest.h>

#include <cstdlib>
#include <regex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#ifdef NODRA_WITH_VULKAN
#include <glslang/Public/ShaderLang.h>

#include "dnn/vulkan/ops/coopmat_gemm.h"
#include "dnn/vulkan/ops/rms_norm.h"
#include "dnn/vulkan/runtime/shader.h"
#include "support/temp_dir.h"
#include "vulkan_shader_files.h"
#endif

namespace vulkan_shader_files_test {
namespace {

#ifdef NODRA_WITH_VULKAN
using namespace nodra::dnn::vulkan;

using Gaps = std::vector<std::pair<std::string, std::string>>;
// Gap values are plain text, so some fit one element type only: "float16_t(-65504.0)" stands in a
// kHalfOnly row and "(-1.0e38f)" in a kFloatOnly row of the same file. A value that should follow
// the type writes $FLOAT$ or $FLOAT4$ instead and can then serve a kBoth row.
enum Types { kBoth, kFloatOnly, kHalfOnly };
// Subgroup operations need SPIR-V 1.3: operator code uses them only on such devices.
// Cooperative matrices compile only where glslang has the extension (SPIR-V 1.3);
// elsewhere their completion alone is checked.
enum Targets { kBothTargets, kSpirv13Only, kCooperativeMatrix };

// A geometry of one file: its gaps' values (after those of `base`); a value "@<path>"
// puts in the fragment file of that path, whose own gaps the same values fill.
struct Geometry {
    // Must equal a path in shaders::kShaderFiles character for character, since fileText()
    // compares whole strings. complete() builds a std::string straight from that lookup, so a row
    // with an unlisted path must not reach it.
    const char* file;
    // Decides how many element types the row is completed for: two with kBoth, one otherwise.
    Types types;
    // Multiplies with `types` into the number of modules a row yields. kBoth with kBothTargets
    // gives 2 x 2 = 4, kBoth with kSpirv13Only gives 2, and kHalfOnly with kCooperativeMatrix
    // gives 1 where glslang has the extension and none elsewhere.
    Targets targets;
    // Points at one of the shared constant tables above, which the row does not own, or is null
    // when `gaps` lists all the values itself. Several rows share a table, so it is copied before
    // values are changed.
    const Gaps* base;
    // Wins over `base` for a name that both hold, and adds the names that `base` lacks. If a name
    // stands twice in this list, the later value is the one used.
    Gaps gaps;
};

// The setter and getter texts are bodies for functions of the template, so they rely on its names
// `index` and `value`. Bindings count the destination's buffers first and then the source's, here
// 0 and 1. A single window starts at element 0, hence the "- 0u" and no branch. $FLOAT$ stays in
// the buffer text until the element type is chosen.
const Gaps kOneWindow = {
    {"$BUFFERS$",
     "layout(std430, binding = 0) writeonly buffer Dst0 { $FLOAT$ data[]; } dst0;\n"
     "layout(std430, binding = 1) readonly buffer Src0 { $FLOAT$ data[]; } src0;\n"},
    {"$DST_SETTER$", "        dst0.data[index - 0u] = value;\n"},
    {"$SRC_GETTER$", "        return src0.data[index - 0u];\n"},
    {"$THRESHOLD$", "1048576"}};
// Windows here are 32 elements long, and each branch subtracts the first index of its window.
// Writing index 40 goes to dst1.data[8]; reading index 31 gives src0.data[31], index 32 gives
// src1.data[0] and index 70 gives src2.data[6]. The last branch has no upper bound, so the getter
// returns on each path. Bindings 0 and 1 are the destination and 2 to 4 the source; a further
// window would shift those after it.
const Gaps kSplitWindows = {
    {"$BUFFERS$",
     "layout(std430, binding = 0) writeonly buffer Dst0 { $FLOAT$ data[]; } dst0;\n"
     "layout(std430, binding = 1) writeonly buffer Dst1 { $FLOAT$ data[]; } dst1;\n"
     "layout(std430, binding = 2) readonly buffer Src0 { $FLOAT$ data[]; } src0;\n"
     "layout(std430, binding = 3) readonly buffer Src1 { $FLOAT$ data[]; } src1;\n"
     "layout(std430, binding = 4) readonly buffer Src2 { $FLOAT$ data[]; } src2;\n"},
    {"$DST_SETTER$",
     "    if (index < 32u) {\n        dst0.data[index - 0u] = value;\n"
     "    } else {\n        dst1.data[index - 32u] = value;\n    }\n"},
    {"$SRC_GETTER$",
     "    if (index < 32u) {\n        return src0.data[index - 0u];\n"
     "    } else if (index < 64u) {\n        return src1.data[index - 32u];\n"
     "    } else {\n        return src2.data[index - 64u];\n    }\n"},
    {"$THRESHOLD$", "32"}};
// The sizes agree with each other: a 3 x 3 kernel with padding 1, stride 1 and dilation 1 keeps
// 14, as (14 + 2 - 3) / 1 + 1 = 14, and the z axis is neutral with kernel 1, padding 0 and size 1.
// Rows override single entries. With stride 2 the im2col row sets the destination to 7, from 13 /
// 2 rounded down plus 1, and with two groups it halves the filter channels from 16 to 8. The first
// direct row's $N$ is 14 x 14 x 32 x 2 = 12544.
const Gaps kConvolutionGeometry = {{"$GEOMETRY_DEFINES$", "@common/convolution_geometry.glsl"},
                                   {"$CONVOLUTION_BINDINGS$", "@common/convolution_bindings.glsl"},
                                   {"$KERNEL_SIZE_X$", "3"},
                                   {"$KERNEL_SIZE_Y$", "3"},
                                   {"$KERNEL_SIZE_Z$", "1"},
                                   {"$PADDING_X$", "1"},
                                   {"$PADDING_Y$", "1"},
                                   {"$PADDING_Z$", "0"},
                                   {"$STRIDE_X$", "1"},
                                   {"$STRIDE_Y$", "1"},
                                   {"$STRIDE_Z$", "1"},
                                   {"$DILATION_X$", "1"},
                                   {"$DILATION_Y$", "1"},
                                   {"$DILATION_Z$", "1"},
                                   {"$SRC_SIZE_X$", "14"},
                                   {"$SRC_SIZE_Y$", "14"},
                                   {"$SRC_SIZE_Z$", "1"},
                                   {"$DST_SIZE_X$", "14"},
                                   {"$DST_SIZE_Y$", "14"},
                                   {"$DST_SIZE_Z$", "1"},
                                   {"$FILTER_CHANNEL$", "16"},
                                   {"$DST_CHANNEL$", "32"},
                                   {"$GROUP$", "1"},
                                   {"$BATCH_SIZE$", "2"},
                                   {"$DIM$", "2"},
                                   {"$HAS_BIAS$", "1"},
                                   {"$ACTIVATION_WITH_POS$", "0"},
                                   {"$ACTIVATION_LAYOUTS$", ""},
                                   {"$ACTIVATION$", "value = max(value, $FLOAT$(0.0));"}};

// The activation operator, scalar and vec4, around the one-line activations.
const Gaps kActivationOperator = {{"FLOAT_T", "$FLOAT$"},
                                  {"$IS_INPLACE$", "0"},
                                  {"$ACTIVATION_LAYOUTS$", ""},
                                  {"$WORK_GROUP_SIZE$", "64"},
                                  {"$N$", "1000"},
                                  {"$GLOBAL_SIZE$", "1024"},
                                  {"$ACTIVATION_WITH_POS$", "0"},
                                  {"$DST_X$", "10"},
                                  {"$DST_Y$", "10"},
                                  {"$DST_Z$", "5"},
                                  {"$DST_W$", "2"},
                                  {"$VAR$", "value"}};

// The root-mean-square shape placeholders: x and z of 8x3x4x2 reduced.
const Gaps kRmsLayout = {
    {"$GLOBAL_SIZE_X$", "3"},  {"$GLOBAL_SIZE_Y$", "1"}, {"$GLOBAL_SIZE_Z$", "2"},
    {"$DST_SHAPE_X$", "1"},    {"$DST_SHAPE_Y$", "3"},   {"$DST_SHAPE_Z$", "1"},
    {"$DST_SHAPE_W$", "2"},    {"$AXIS_SHAPE_X$", "8"},  {"$AXIS_SHAPE_Y$", "1"},
    {"$AXIS_SHAPE_Z$", "4"},   {"$AXIS_SHAPE_W$", "1"},  {"$DATA_STRIDE_Y$", "8"},
    {"$DATA_STRIDE_Z$", "24"}, {"$DATA_STRIDE_W$", "96"}};

// The generated reduction code of a work group of 8 with the subgroup operations
// `operations` (one of the four techniques), then the work-group size.
Gaps subgroupReduceGaps(uint32_t operations) {
    // Runs while kGeometries is being initialized, so before main() and before any test set-up. An
    // exception thrown in here would end the program without a single test being reported.
    Gaps gaps;
    // The four names are filled one at a time, because each needs a value of its own in the gap
    // list; one text holding all of them would give back the generated pieces run together.
    for (const char* name : {"$SUBGROUP_EXTENSION$", "$SUBGROUP_REDUCE$", "$SUBGROUP_SHARED$",
                             "$SUBGROUP_INVOCATION_ID$"}) {
        // The placeholder itself serves as the template: fillSubgroupReduce() edits the text in
        // place, so what remains of a text that was nothing but the name is exactly the code
        // generated for it.
        std::string text = name;
        fillSubgroupReduce(text, {8, operations, false}, 8, 8);
        // Added whatever the text has become, even if it is empty. An empty value still takes its
        // placeholder out of the shader, while a missing entry would leave the name there and fail
        // the search for open gaps.
        gaps.emplace_back(name, text);
    }
    // Belongs to the code generated above for a work group of 8, so this value and the arguments
    // of fillSubgroupReduce() have to change together. Rows that use this list therefore do not
    // give a $WORK_GROUP_SIZE$ of their own.
    gaps.emplace_back("$WORK_GROUP_SIZE$", "8");
    return gaps;
}

// Lets a row add its own values, such as $MODE$, to a generated list within one initializer.
// `first` is taken by value, so the caller's list stays as it was. Names are not compared here; if
// both lists hold one, complete() lets the entry from `second` win because it comes later.
Gaps joined(Gaps first, const Gaps& second) {
    first.insert(first.end(), second.begin(), second.end());
    return first;
}

// The flags both cooperative-matrix kernels share.
const Gaps kCoopmatKernelFlags = {{"$COOPMAT_GEMM_HEAD$", "@common/coopmat_gemm_head.glsl"},
                                  {"$NEED_DISPATCH_X_LOOP$", "1"},
                                  {"$NEED_DISPATCH_Y_LOOP$", "0"},
                                  {"$NEED_DISPATCH_Z_LOOP$", "1"},
                                  {"$DST_ZW_EQ_ONE$", "0"},
                                  {"$ALPHA_NOT_EQ_ONE$", "1"},
                                  {"$TRANS_DST$", "1"}};

// An image load of a 5 x 3 x 3 memory from an 8 x 4 image.
const Gaps kImageLoad = {{"$WORK_GROUP_SIZE$", "16"},
                         {"$GLOBAL_SIZE$", "16"},
                         {"$DST_X$", "5"},
                         {"$DST_Y$", "3"},
                         {"$DST_Z$", "3"},
                         {"$SRC_X$", "8"},
                         {"$SRC_Y$", "4"}};

// Many files have two or more rows that flip their flags, so that either setting gets compiled:
// gemm_block_2d.comp goes from $HAS_C$ 1, $TRANS_A$ 0, $TRANS_B$ 1 to the opposite of each. Sizes
// vary for the same reason, with $N$ both below $GLOBAL_SIZE$ (1000 and 1024) and above it (100000
// and 65536). Rows with $USE_SUBGROUP$ 1, or with subgroup operations other than 0, must be
// kSpirv13Only. The bases are stored by address and must outlive the table.
const Geometry kGeometries[] = {
    {"activation.comp",
     kBoth,
     kBothTargets,
     &kActivationOperator,
     {{"$ACTIVATION$", "@common/activation_hard_swish.glsl"}}},
    {"activation.comp",
     kBoth,
     kBothTargets,
     &kActivationOperator,
     {{"$ACTIVATION$", "@common/activation_relu.glsl"}, {"FLOAT_T", "$FLOAT4$"}}},
    {"activation.comp",
     kFloatOnly,
     kBothTargets,
     &kActivationOperator,
     {{"$ACTIVATION$", "@common/activation_sigmoid.glsl"}}},
    {"activation.comp",
     kHalfOnly,
     kBothTargets,
     &kActivationOperator,
     {{"$ACTIVATION$", "@common/activation_sigmoid_half.glsl"}, {"FLOAT_T", "$FLOAT4$"}}},
    {"activation.comp",
     kBoth,
     kBothTargets,
     &kActivationOperator,
     {{"$ACTIVATION$", "@common/activation_softsign.glsl"}}},
    {"activation.comp",
     kBoth,
     kBothTargets,
     &kActivationOperator,
     {{"$ACTIVATION$", "@common/activation_swish.glsl"}, {"FLOAT_T", "$FLOAT4$"}}},
    {"activation.comp",
     kBoth,
     kBothTargets,
     &kActivationOperator,
     {{"$ACTIVATION$", "@common/activation_tanh.glsl"}}},
    {"activation.comp",
     kBoth,
     kBothTargets,
     &kActivationOperator,
     {{"$ACTIVATION$", "@common/activation_tanh_clamped.glsl"}, {"FLOAT_T", "$FLOAT4$"}}},
    {"activation.comp",
     kBoth,
     kBothTargets,
     nullptr,
     {{"FLOAT_T", "$FLOAT$"},
      {"$IS_INPLACE$", "0"},
      {"$ACTIVATION_LAYOUTS$", ""},
      {"$WORK_GROUP_SIZE$", "64"},
      {"$N$", "1000"},
      {"$GLOBAL_SIZE$", "1024"},
      {"$ACTIVATION_WITH_POS$", "0"},
      {"$DST_X$", "10"},
      {"$DST_Y$", "10"},
      {"$DST_Z$", "5"},
      {"$DST_W$", "2"},
      {"$ACTIVATION$", "value = max(value, $FLOAT$(0.0));"}}},
    {"activation.comp",
     kBoth,
     kBothTargets,
     nullptr,
     {{"FLOAT_T", "$FLOAT4$"},
      {"$IS_INPLACE$", "1"},
      {"$ACTIVATION_LAYOUTS$",
       "layout(std430, binding=1) readonly buffer Slope1 {\n    $FLOAT4$ data[];\n} slope1;\n"},
      {"$WORK_GROUP_SIZE$", "128"},
      {"$N$", "100000"},
      {"$GLOBAL_SIZE$", "65536"},
      {"$ACTIVATION_WITH_POS$", "1"},
      {"$DST_X$", "7"},
      {"$DST_Y$", "7"},
      {"$DST_Z$", "2"},
      {"$DST_W$", "3"},
      {"$ACTIVATION$",
       "value = min(value, $FLOAT$(0.0)) * slope1.data[(oz*7)] + max(value, $FLOAT$(0.0));"}}},
    {"channel_affine.comp",
     kBoth,
     kBothTargets,
     nullptr,
     {{"$WORK_GROUP_SIZE$", "256"},
      {"$C_SIZE_EQ_ZERO$", "0"},
      {"$IS_INPLACE$", "0"},
      {"$HAS_BIAS$", "1"},
      {"$HAS_MEAN$", "1"},
      {"$MEAN_BINDING$", "2"},
      {"$FACTOR_BINDING$", "3"},
      {"$BIAS_BINDING$", "4"}}},
    {"channel_affine.comp",
     kBoth,
     kBothTargets,
     nullptr,
     {{"$WORK_GROUP_SIZE$", "64"},
      {"$C_SIZE_EQ_ZERO$", "1"},
      {"$IS_INPLACE$", "1"},
      {"$HAS_BIAS$", "0"},
      {"$HAS_MEAN$", "0"},
      {"$MEAN_BINDING$", "1"},
      {"$FACTOR_BINDING$", "1"},
      {"$BIAS_BINDING$", "2"}}},
    {"concat_piece_copy.comp",
     kBoth,
     kBothTargets,
     nullptr,
     {{"$WORK_GROUP_SIZE$", "256"}, {"$TO_WHOLE$", "1"}}},
    {"concat_piece_copy.comp",
     kBoth,
     kBothTargets,
     nullptr,
     {{"$WORK_GROUP_SIZE$", "64"}, {"$TO_WHOLE$", "0"}}},
    {"convolution_direct.comp",
     kBoth,
     kBothTargets,
     &kConvolutionGeometry,
     {{"$FILTER_CHANNEL$", "1"},
      {"$GROUP$", "32"},
      {"$N$", "12544"},
      {"$GLOBAL_SIZE$", "12544"},
      {"$WORK_GROUP_SIZE$", "64"}}},
    {"convolution_direct.comp",
     kBoth,
     kBothTargets,
     &kConvolutionGeometry,
     {{"$KERNEL_SIZE_Z$", "3"},
      {"$STRIDE_X$", "2"},
      {"$DILATION_Y$", "2"},
      {"$SRC_SIZE_Z$", "4"},
      {"$DST_SIZE_Z$", "2"},
      {"$DIM$", "3"},
      {"$HAS_BIAS$", "0"},
      {"$ACTIVATION$", ""},
      {"$N$", "70000"},
      {"$GLOBAL_SIZE$", "65536"},
      {"$WORK_GROUP_SIZE$", "256"}}},
    {"convolution_im2col.comp",
     kBoth,
     kBothTargets,
     &kConvolutionGeometry,
     {{"$INVOCATION_X$", "16"},
      {"$INVOCATION_Y$", "4"},
      {"$LOCAL_SIZE$", "64"},
      {"$BLOCK_SIZE_CH$", "4"},
      {"$BLOCK_SIZE_N$", "4"},
      {"$BLOCK_SIZE_K$", "4"},
      {"$USE_WEIGHT_BUF$", "1"},
      {"$STAGE_IN_SHARED$", "0"}}},
    {"convolution_im2col.comp",
     kBoth,
     kBothTargets,
     &kConvolutionGeometry,
     {{"$STRIDE_X$", "2"},
      {"$STRIDE_Y$", "2"},
      {"$DST_SIZE_X$", "7"},
      {"$DST_SIZE_Y$", "7"},
      {"$FILTER_CHANNEL$", "8"},
      {"$GROUP$", "2"},
      {"$HAS_BIAS$", "0"},
      {"$INVOCATION_X$", "8"},
      {"$INVOCATION_Y$", "8"},
      {"$LOCAL_SIZE$", "64"},
      {"$BLOCK_SIZE_CH$", "8"},
      {"$BLOCK_SIZE_N$", "8"},
      {"$BLOCK_SIZE_K$", "8"},
      {"$USE_WEIGHT_BUF$", "0"},
      {"$STAGE_IN_SHARED$", "1"}}},
    {"convolution_pointwise.comp",
     kBoth,
     kBothTargets,
     &kConvolutionGeometry,
     {{"$DST_X$", "196"},
      {"$DST_W$", "2"},
      {"$SPATIAL$", "196"},
      {"$BLOCK_SIZE_M$", "4"},
      {"$NB_MB_MERGED_DISPATCH$", "0"},
      {"$GLOBAL_SIZE_X$", "64"},
      {"$GLOBAL_SIZE_Y$", "8"},
      {"$GLOBAL_SIZE_Z$", "2"},
      {"$WORK_GROUP_SIZE$", "64"}}},
    {"convolution_pointwise.comp",
     kBoth,
     kBothTargets,
     &kConvolutionGeometry,
     {{"$GROUP$", "2"},
      {"$HAS_BIAS$", "0"},
      {"$DST_X$", "49"},
      {"$DST_W$", "1"},
      {"$SPATIAL$", "49"},
      {"$BLOCK_SIZE_M$", "8"},
      {"$NB_MB_MERGED_DISPATCH$", "1"},
      {"$GLOBAL_SIZE_X$", "256"},
      {"$GLOBAL_SIZE_Y$", "1"},
      {"$GLOBAL_SIZE_Z$", "1"},
      {"$WORK_GROUP_SIZE$", "128"}}},
    {"eltwise_shared.comp",
     kBoth,
     kBothTargets,
     nullptr,
     {{"$NUM_SRC$", "2"},
      {"$WORK_GROUP_SIZE$", "256"},
      {"$NEED_DISPATCH_LOOP$", "1"},
      {"$BUFFER$",
       "layout(std430, binding = 0) writeonly buffer Dst\n{\n    $FLOAT$ data[];\n} "
       "dst;\nlayout(std430, binding = 1) readonly buffer Src0\n{\n    $FLOAT$ data[];\n} "
       "src0;\nlayout(std430, binding = 2) readonly buffer Src1\n{\n    $FLOAT$ data[];\n} "
       "src1;\n"},
      {"$UTIL$",
       "$FLOAT$ get_src0_value(uint pos)\n{\n    return src0.data[pos+ "
       "align_adj_offset];\n}\n$FLOAT$ get_src1_value(uint pos)\n{\n    return src1.data[pos+ "
       "align_adj_offset];\n}\n"},
      {"$VALUE$",
       "uint pos = tid;\n$FLOAT$ v = get_src0_value(pos);\nv = v + get_src1_value(pos);\n"}}},
    {"eltwise_shared.comp",
     kBoth,
     kBothTargets,
     nullptr,
     {{"$NUM_SRC$", "2"},
      {"$WORK_GROUP_SIZE$", "64"},
      {"$NEED_DISPATCH_LOOP$", "0"},
      {"$BUFFER$",
       "layout(std430, binding = 0) writeonly buffer Dst\n{\n    $FLOAT$ data[];\n} "
       "dst;\nlayout(std430, binding = 1) readonly buffer Src0\n{\n    $FLOAT$ data[];\n} "
       "src0;\nlayout(std430, binding = 2) readonly buffer Src1\n{\n    $FLOAT$ data[];\n} "
       "src1;\n"},
      {"$UTIL$",
       "$FLOAT$ get_src0_value(uint pos)\n{\n    return src0.data[pos+ "
       "align_adj_offset];\n}\n$FLOAT$ get_src1_value(uint pos)\n{\n    return src1.data[0+ "
       "align_adj_offset];\n}\n"},
      {"$VALUE$",
       "uint pos = tid;\n$FLOAT$ v = get_src0_value(pos);\nv = max(v, get_src1_value(pos));\n"}}},
    {"eltwise_shared_broadcast.comp",
     kBoth,
     kBothTargets,
     nullptr,
     {{"$NUM_SRC$", "2"},
      {"$WORK_GROUP_SIZE$", "256"},
      {"$NEED_DISPATCH_X_LOOP$", "1"},
      {"$NEED_DISPATCH_Y_LOOP$", "0"},
      {"$DSX_EQ_ONE$", "0"},
      {"$DSY_EQ_ONE$", "0"},
      {"$DSZ_EQ_ONE$", "1"},
      {"$DSW_EQ_ONE$", "0"},
      {"$BUFFER$",
       "layout(std430, binding = 0) writeonly buffer Dst\n{\n    $FLOAT$ data[];\n} "
       "dst;\nlayout(std430, binding = 1) readonly buffer Src0\n{\n    $FLOAT$ data[];\n} "
       "src0;\nlayout(std430, binding = 2) readonly buffer Src1\n{\n    $FLOAT$ data[];\n} "
       "src1;\n"},
      {"$UTIL$",
       "$FLOAT$ get_src0_value(uvec4 pos)\n{\n    uint offset\n        = (pos.w * src_coef0.w)\n   "
       "     + (pos.z * src_coef0.z)\n        + (pos.y * src_coef0.y)\n        + (pos.x * "
       "src_coef0.x)\n        + align_adj_offset0;\n    return src0.data[offset];\n}\n$FLOAT$ "
       "get_src1_value(uvec4 pos)\n{\n    uint offset\n        = (pos.w * src_coef1.w)\n        + "
       "(pos.z * src_coef1.z)\n        + (pos.y * src_coef1.y)\n        + (pos.x * src_coef1.x)\n  "
       "      + align_adj_offset1;\n    return src1.data[offset];\n}\n"},
      {"$VALUE$", "$FLOAT$ v = get_src0_value(pos);\nv = v * get_src1_value(pos);\n"}}},
    {"eltwise_shared_broadcast.comp",
     kBoth,
     kBothTargets,
     nullptr,
     {{"$NUM_SRC$", "2"},
      {"$WORK_GROUP_SIZE$", "64"},
      {"$NEED_DISPATCH_X_LOOP$", "0"},
      {"$NEED_DISPATCH_Y_LOOP$", "1"},
      {"$DSX_EQ_ONE$", "1"},
      {"$DSY_EQ_ONE$", "0"},
      {"$DSZ_EQ_ONE$", "0"},
      {"$DSW_EQ_ONE$", "1"},
      {"$BUFFER$",
       "layout(std430, binding = 0) writeonly buffer Dst\n{\n    $FLOAT$ data[];\n} "
       "dst;\nlayout(std430, binding = 1) readonly buffer Src0\n{\n    $FLOAT$ data[];\n} "
       "src0;\nlayout(std430, binding = 2) readonly buffer Src1\n{\n    $FLOAT$ data[];\n} "
       "src1;\n"},
      {"$UTIL$",
       "$FLOAT$ get_src0_value(uvec4 pos)\n{\n    uint offset\n        = (pos.w * src_coef0.w)\n   "
       "     + (pos.z * src_coef0.z)\n        + (pos.y * src_coef0.y)\n        + (pos.x * "
       "src_coef0.x)\n        + align_adj_offset0;\n    return src0.data[offset];\n}\n$FLOAT$ "
       "get_src1_value(uvec4 pos)\n{\n    uint offset\n        = (pos.w * src_coef1.w)\n        + "
       "(pos.z * src_coef1.z)\n        + (pos.y * src_coef1.y)\n        + (pos.x * src_coef1.x)\n  "
       "      + align_adj_offset1;\n    return src1.data[offset];\n}\n"},
      {"$VALUE$", "$FLOAT$ v = get_src0_value(pos);\nv = v - get_src1_value(pos);\n"}}},
    {"eltwise_sized.comp",
     kBoth,
     kBothTargets,
     nullptr,
     {{"$WORK_GROUP_SIZE$", "256"},
      {"$N$", "1000"},
      {"$GLOBAL_SIZE$", "1024"},
      {"$BUFFER$",
       "layout(std430, binding = 0) writeonly buffer Dst\n{\n    $FLOAT$ data[];\n} "
       "dst;\nlayout(std430, binding = 1) readonly buffer Src0\n{\n    $FLOAT$ data[];\n} "
       "src0;\nlayout(std430, binding = 2) readonly buffer Src1\n{\n    $FLOAT$ data[];\n} "
       "src1;\n"},
      {"$UTIL$",
       "uvec4 tid2pos(uint tid)\n{\n    uvec4 r;\n    r.w = 0;\n    r.z = (tid / 100) % 10;\n    "
       "r.y = (tid / 10) % 10;\n    r.x = tid % 10;\n    return r;\n}\n$FLOAT$ "
       "get_src0_value(uvec4 pos)\n{\n    return src0.data[pos.x + pos.y * 10 + pos.z * "
       "100];\n}\n$FLOAT$ get_src1_value(uvec4 pos)\n{\n    return src1.data[pos.x];\n}\n"},
      {"$VALUE$",
       "uvec4 pos = tid2pos(tid);\n$FLOAT$ v = get_src0_value(pos);\nv = v / "
       "get_src1_value(pos);\n"}}},
    {"eltwise_sized.comp",
     kBoth,
     kBothTargets,
     nullptr,
     {{"$WORK_GROUP_SIZE$", "64"},
      {"$N$", "100000"},
      {"$GLOBAL_SIZE$", "65536"},
      {"$BUFFER$", "layout(std430, binding = 0) buffer Dst\n{\n    $FLOAT$ data[];\n} dst;\n"},
      {"$UTIL$", ""},
      {"$VALUE$", "uint pos = tid;\n$FLOAT$ v = dst.data[tid];\nv = -(v);\n"}}},
    {"gemm_block_2d.comp",
     kBoth,
     kBothTargets,
     nullptr,
     {{"$GEMM_BINDINGS$", "@common/gemm_bindings.glsl"},
      {"$HAS_C$", "1"},
      {"$TILE$", "4"},
      {"$TRANS_A$", "0"},
      {"$TRANS_B$", "1"},
      {"$WORK_GROUP_SIZE$", "8"}}},
    {"gemm_block_2d.comp",
     kBoth,
     kBothTargets,
     nullptr,
     {{"$GEMM_BINDINGS$", "@common/gemm_bindings.glsl"},
      {"$HAS_C$", "0"},
      {"$TILE$", "2"},
      {"$TRANS_A$", "1"},
      {"$TRANS_B$", "0"},
      {"$WORK_GROUP_SIZE$", "16"}}},
    {"gemm_gemv_n.comp",
     kBoth,
     kSpirv13Only,
     nullptr,
     {{"$GEMM_BINDINGS$", "@common/gemm_bindings.glsl"},
      {"$HAS_C$", "1"},
      {"$USE_SUBGROUP$", "1"},
      {"$WORK_GROUP_SIZE$", "64"}}},
    {"gemm_gemv_n.comp",
     kBoth,
     kBothTargets,
     nullptr,
     {{"$GEMM_BINDINGS$", "@common/gemm_bindings.glsl"},
      {"$HAS_C$", "0"},
      {"$USE_SUBGROUP$", "0"},
      {"$WORK_GROUP_SIZE$", "128"}}},
    {"gemm_gemv_t.comp",
     kBoth,
     kBothTargets,
     nullptr,
     {{"$GEMM_BINDINGS$", "@common/gemm_bindings.glsl"},
      {"$HAS_C$", "1"},
      {"$WORK_GROUP_SIZE$", "128"}}},
    {"gemm_gemv_t.comp",
     kBoth,
     kBothTargets,
     nullptr,
     {{"$GEMM_BINDINGS$", "@common/gemm_bindings.glsl"},
      {"$HAS_C$", "0"},
      {"$WORK_GROUP_SIZE$", "256"}}},
    {"gemm_large_k.comp",
     kBoth,
     kBothTargets,
     nullptr,
     {{"$BLOCK_SIZE_M$", "16"},
      {"$BLOCK_SIZE_N$", "16"},
      {"$SUB_BLOCK_SIZE_K$", "16"},
      {"$HAS_C$", "1"},
      {"$TRANS_A$", "0"},
      {"$TRANS_B$", "0"}}},
    {"gemm_large_k.comp",
     kBoth,
     kBothTargets,
     nullptr,
     {{"$BLOCK_SIZE_M$", "32"},
      {"$BLOCK_SIZE_N$", "8"},
      {"$SUB_BLOCK_SIZE_K$", "8"},
      {"$HAS_C$", "0"},
      {"$TRANS_A$", "1"},
      {"$TRANS_B$", "1"}}},
    {"gemm_large_k_reduction.comp", kBoth, kBothTargets, nullptr, {}},
    {"gemm_row_block.comp",
     kBoth,
     kBothTargets,
     nullptr,
     {{"$GEMM_BINDINGS$", "@common/gemm_bindings.glsl"},
      {"$HAS_C$", "1"},
      {"$M_BLOCK_SIZE$", "64"},
      {"$TRANS_A$", "0"},
      {"$TRANS_B$", "0"}}},
    {"gemm_row_block.comp",
     kBoth,
     kBothTargets,
     nullptr,
     {{"$GEMM_BINDINGS$", "@common/gemm_bindings.glsl"},
      {"$HAS_C$", "0"},
      {"$M_BLOCK_SIZE$", "128"},
      {"$TRANS_A$", "1"},
      {"$TRANS_B$", "1"}}},
    {"gemm_scalar_a.comp",
     kBoth,
     kBothTargets,
     nullptr,
     {{"$GEMM_BINDINGS$", "@common/gemm_bindings.glsl"},
      {"$HAS_C$", "1"},
      {"$WORK_GROUP_SIZE$", "64"}}},
    {"gemm_scalar_a.comp",
     kBoth,
     kBothTargets,
     nullptr,
     {{"$GEMM_BINDINGS$", "@common/gemm_bindings.glsl"},
      {"$HAS_C$", "0"},
      {"$WORK_GROUP_SIZE$", "256"}}},
    {"layer_norm.comp",
     kBoth,
     kBothTargets,
     nullptr,
     {{"$WORK_GROUP_SIZE$", "48"},
      {"$HAS_BIAS$", "1"},
      {"$USE_SUBGROUP$", "0"},
      {"$OUTPUT_MEAN$", "1"},
      {"$OUTPUT_INV_STD_DEV$", "1"},
      {"$BIAS_BINDING$", "3"},
      {"$MEAN_BINDING$", "4"},
      {"$INV_STD_DEV_BINDING$", "5"},
      {"$SCALE_PER_ROW$", "0"}}},
    {"layer_norm.comp",
     kBoth,
     kSpirv13Only,
     nullptr,
     {{"$WORK_GROUP_SIZE$", "32"},
      {"$HAS_BIAS$", "0"},
      {"$USE_SUBGROUP$", "1"},
      {"$OUTPUT_MEAN$", "0"},
      {"$OUTPUT_INV_STD_DEV$", "1"},
      {"$BIAS_BINDING$", "-1"},
      {"$MEAN_BINDING$", "-1"},
      {"$INV_STD_DEV_BINDING$", "3"},
      {"$SCALE_PER_ROW$", "1"}}},
    {"memory_from_pack4.comp",
     kBoth,
     kBothTargets,
     nullptr,
     {{"$DST_Z$", "6"},
      {"$GLOBAL_SIZE$", "1024"},
      {"$N$", "1000"},
      {"$SRC_X$", "7"},
      {"$SRC_Y$", "7"},
      {"$SRC_Z$", "2"},
      {"$WORK_GROUP_SIZE$", "64"}}},
    {"memory_from_pack4.comp",
     kBoth,
     kBothTargets,
     nullptr,
     {{"$DST_Z$", "3"},
      {"$GLOBAL_SIZE$", "65536"},
      {"$N$", "100000"},
      {"$SRC_X$", "1"},
      {"$SRC_Y$", "1"},
      {"$SRC_Z$", "1"},
      {"$WORK_GROUP_SIZE$", "256"}}},
    {"memory_to_pack4.comp",
     kBoth,
     kBothTargets,
     nullptr,
     {{"$DST_X$", "7"},
      {"$DST_Y$", "7"},
      {"$DST_Z$", "2"},
      {"$SRC_Z$", "6"},
      {"$GLOBAL_SIZE$", "1024"},
      {"$N$", "1000"},
      {"$WORK_GROUP_SIZE$", "64"}}},
    {"memory_to_pack4.comp",
     kBoth,
     kBothTargets,
     nullptr,
     {{"$DST_X$", "1"},
      {"$DST_Y$", "1"},
      {"$DST_Z$", "1"},
      {"$SRC_Z$", "3"},
      {"$GLOBAL_SIZE$", "65536"},
      {"$N$", "100000"},
      {"$WORK_GROUP_SIZE$", "256"}}},
    {"pooling.comp",
     kBoth,
     kBothTargets,
     nullptr,
     {{"$OP_MODE$", "OPMODE_MAX"},
      {"$COUNT_INCLUDE_PAD$", "0"},
      {"$NEED_DISPATCH_LOOP$", "0"},
      {"$WORK_GROUP_SIZE$", "64"}}},
    {"pooling.comp",
     kBoth,
     kBothTargets,
     nullptr,
     {{"$OP_MODE$", "OPMODE_AVG"},
      {"$COUNT_INCLUDE_PAD$", "1"},
      {"$NEED_DISPATCH_LOOP$", "1"},
      {"$WORK_GROUP_SIZE$", "256"}}},
    {"reduce.comp",
     kBoth,
     kBothTargets,
     nullptr,
     {{"$USE_SUBGROUP$", "0"},
      {"$GROUP_SIZE$", "64"},
      {"$GROUP_COUNT$", "4"},
      {"$WORK_GROUP_SIZE$", "256"},
      {"$SUBGROUP_SIZE$", "1"},
      {"$CLUSTER_SIZE$", "1"},
      {"$NEED_DISPATCH_X_LOOP$", "1"},
      {"$MODE$", "2"},
      {"$USEMAX$", "0"}}},
    {"reduce.comp",
     kBoth,
     kSpirv13Only,
     nullptr,
     {{"$USE_SUBGROUP$", "1"},
      {"$GROUP_SIZE$", "128"},
      {"$GROUP_COUNT$", "8"},
      {"$WORK_GROUP_SIZE$", "1024"},
      {"$SUBGROUP_SIZE$", "32"},
      {"$CLUSTER_SIZE$", "4"},
      {"$NEED_DISPATCH_X_LOOP$", "0"},
      {"$MODE$", "0"},
      {"$USEMAX$", "1"}}},
    {"reduce_arg.comp",
     kBoth,
     kBothTargets,
     nullptr,
     {{"$LOCAL_SIZE_X$", "1"},
      {"$LOCAL_SIZE_Y$", "32"},
      {"$NEED_DISPATCH_LOOP$", "1"},
      {"$MODE$", "1"},
      {"$SELECT_LAST_INDEX$", "0"}}},
    {"reduce_arg.comp",
     kBoth,
     kBothTargets,
     nullptr,
     {{"$LOCAL_SIZE_X$", "4"},
      {"$LOCAL_SIZE_Y$", "8"},
      {"$NEED_DISPATCH_LOOP$", "0"},
      {"$MODE$", "0"},
      {"$SELECT_LAST_INDEX$", "1"}}},
    {"rms_norm_cooperative.comp", kBoth, kBothTargets, &kRmsLayout, subgroupReduceGaps(0)},
    {"rms_norm_cooperative.comp", kBoth, kSpirv13Only, &kRmsLayout,
     subgroupReduceGaps(VK_SUBGROUP_FEATURE_BASIC_BIT)},
    {"rms_norm_cooperative.comp", kBoth, kSpirv13Only, &kRmsLayout,
     subgroupReduceGaps(VK_SUBGROUP_FEATURE_BASIC_BIT | VK_SUBGROUP_FEATURE_SHUFFLE_BIT)},
    {"rms_norm_cooperative.comp", kBoth, kSpirv13Only, &kRmsLayout,
     subgroupReduceGaps(VK_SUBGROUP_FEATURE_BASIC_BIT | VK_SUBGROUP_FEATURE_ARITHMETIC_BIT |
                        VK_SUBGROUP_FEATURE_SHUFFLE_BIT)},
    {"rms_norm_per_output.comp",
     kBoth,
     kBothTargets,
     &kRmsLayout,
     {{"$WORK_GROUP_SIZE_X$", "1"}, {"$WORK_GROUP_SIZE_Y$", "3"}, {"$WORK_GROUP_SIZE_Z$", "1"}}},
    {"select_cast.comp",
     kBoth,
     kBothTargets,
     nullptr,
     {{"$CONVERSION$",
       "float v = float(value); float r; r = (v != 0.0 || isnan(v)) ? 1.0 : 0.0; return "
       "$FLOAT$(r);"},
      {"$BODY$", "        dst.data[tid] = conv_data(src.data[tid]);"},
      {"$IS_INPLACE$", "0"},
      {"$NEED_DISPATCH_LOOP$", "1"},
      {"$WORK_GROUP_SIZE$", "256"}}},
    {"select_cast.comp",
     kBoth,
     kBothTargets,
     nullptr,
     {{"$CONVERSION$", "float v = float(value); float r; r = trunc(v); return $FLOAT$(r);"},
      {"$BODY$", "        dst.data[tid] = conv_data(dst.data[tid]);"},
      {"$IS_INPLACE$", "1"},
      {"$NEED_DISPATCH_LOOP$", "0"},
      {"$WORK_GROUP_SIZE$", "64"}}},
    {"select_where.comp", kBoth, kBothTargets, nullptr, {{"$WORK_GROUP_SIZE$", "64"}}},
    {"select_where.comp", kBoth, kBothTargets, nullptr, {{"$WORK_GROUP_SIZE$", "256"}}},
    {"softmax_body.comp",
     kBoth,
     kBothTargets,
     nullptr,
     {{"$SOFTMAX_MODE$", "0"}, {"$WORK_GROUP_SIZE$", "64"}}},
    {"softmax_body.comp",
     kBoth,
     kBothTargets,
     nullptr,
     {{"$SOFTMAX_MODE$", "1"}, {"$WORK_GROUP_SIZE$", "256"}}},
    {"softmax_online_statistics.comp",
     kFloatOnly,
     kBothTargets,
     nullptr,
     {{"$STATISTICS_LAYOUT$", "@common/softmax_statistics_layout.glsl"},
      {"$STATISTICS_ROW_OFFSET$", "@common/softmax_statistics_row_offset.glsl"},
      {"$INNER_SIZE_EQ_ONE$", "1"},
      {"$WORK_GROUP_SIZE$", "64"},
      {"$NEG_MAX$", "(-1.0e38f)"},
      {"$POS_MIN$", "(1.2e-38f)"}}},
    {"softmax_online_statistics.comp",
     kHalfOnly,
     kBothTargets,
     nullptr,
     {{"$STATISTICS_LAYOUT$", "@common/softmax_statistics_layout.glsl"},
      {"$STATISTICS_ROW_OFFSET$", "@common/softmax_statistics_row_offset.glsl"},
      {"$INNER_SIZE_EQ_ONE$", "0"},
      {"$WORK_GROUP_SIZE$", "256"},
      {"$NEG_MAX$", "float16_t(-65504.0)"},
      {"$POS_MIN$", "float16_t(0.00006103515625)"}}},
    {"softmax_two_pass_statistics.comp",
     kFloatOnly,
     kBothTargets,
     nullptr,
     {{"$STATISTICS_LAYOUT$", "@common/softmax_statistics_layout.glsl"},
      {"$STATISTICS_ROW_OFFSET$", "@common/softmax_statistics_row_offset.glsl"},
      {"$INNER_SIZE_EQ_ONE$", "1"},
      {"$WORK_GROUP_SIZE$", "64"},
      {"$NEG_MAX$", "(-1.0e38f)"},
      {"$POS_MIN$", "(1.2e-38f)"}}},
    {"softmax_two_pass_statistics.comp",
     kHalfOnly,
     kBothTargets,
     nullptr,
     {{"$STATISTICS_LAYOUT$", "@common/softmax_statistics_layout.glsl"},
      {"$STATISTICS_ROW_OFFSET$", "@common/softmax_statistics_row_offset.glsl"},
      {"$INNER_SIZE_EQ_ONE$", "0"},
      {"$WORK_GROUP_SIZE$", "256"},
      {"$NEG_MAX$", "float16_t(-65504.0)"},
      {"$POS_MIN$", "float16_t(0.00006103515625)"}}},
    {"gather.comp", kBoth, kBothTargets, nullptr, {{"$WORK_GROUP_SIZE$", "64"}}},
    {"gather_nd.comp",
     kBoth,
     kBothTargets,
     nullptr,
     {{"$WORK_GROUP_SIZE$", "256"}, {"$TUPLE$", "1"}}},
    {"gather_nd.comp",
     kBoth,
     kBothTargets,
     nullptr,
     {{"$WORK_GROUP_SIZE$", "64"}, {"$TUPLE$", "4"}}},
    // The data-movement texts for one window per memory, and for a destination of
    // two windows and a source of three (as ops/data_movement.cpp writes them).
    {"strided_copy.comp", kBoth, kBothTargets, &kOneWindow, {{"$WORK_GROUP_SIZE$", "256"}}},
    {"strided_copy.comp", kBoth, kBothTargets, &kSplitWindows, {{"$WORK_GROUP_SIZE$", "32"}}},
    {"transpose_block.comp",
     kBoth,
     kBothTargets,
     &kOneWindow,
     {{"$OUTER_DIM_EQ_ONE$", "1"},
      {"$USE_SHARED$", "0"},
      {"$LOCAL_SIZE_X$", "3"},
      {"$LOCAL_SIZE_Y$", "8"}}},
    {"transpose_block.comp",
     kBoth,
     kBothTargets,
     &kSplitWindows,
     {{"$OUTER_DIM_EQ_ONE$", "0"},
      {"$USE_SHARED$", "1"},
      {"$LOCAL_SIZE_X$", "8"},
      {"$LOCAL_SIZE_Y$", "8"}}},
    // Lp and mean-variance normalization: each mode with another reduction technique.
    {"axis_norm_prepare.comp", kBoth, kBothTargets, nullptr,
     joined(subgroupReduceGaps(0), {{"$MODE$", "2"}})},
    {"axis_norm_prepare.comp", kBoth, kSpirv13Only, nullptr,
     joined(subgroupReduceGaps(VK_SUBGROUP_FEATURE_BASIC_BIT | VK_SUBGROUP_FEATURE_ARITHMETIC_BIT),
            {{"$MODE$", "0"}})},
    {"axis_norm_prepare.comp", kBoth, kSpirv13Only, nullptr,
     joined(subgroupReduceGaps(VK_SUBGROUP_FEATURE_BASIC_BIT | VK_SUBGROUP_FEATURE_SHUFFLE_BIT),
            {{"$MODE$", "1"}})},
    {"axis_norm_body.comp", kBoth, kBothTargets, nullptr, {{"$WORK_GROUP_SIZE$", "64"}}},
    {"random_seed.comp", kBoth, kBothTargets, nullptr, {{"$INITIALIZE$", "1"}}},
    {"random_seed.comp", kBoth, kBothTargets, nullptr, {{"$INITIALIZE$", "0"}}},
    {"random_generate.comp",
     kBoth,
     kBothTargets,
     nullptr,
     {{"$WORK_GROUP_SIZE$", "64"}, {"$NORMAL$", "0"}}},
    {"random_generate.comp",
     kBoth,
     kBothTargets,
     nullptr,
     {{"$WORK_GROUP_SIZE$", "64"}, {"$NORMAL$", "1"}}},
    {"image_load.comp",
     kBoth,
     kBothTargets,
     &kImageLoad,
     {{"$FORMAT$", "0"}, {"$CHANNEL$", "0"}, {"$RANGE$", "0"}}},
    {"image_load.comp",
     kBoth,
     kBothTargets,
     &kImageLoad,
     {{"$FORMAT$", "2"}, {"$CHANNEL$", "1"}, {"$RANGE$", "1"}}},
    {"image_load.comp",
     kBoth,
     kBothTargets,
     &kImageLoad,
     {{"$FORMAT$", "3"}, {"$CHANNEL$", "0"}, {"$RANGE$", "3"}}},
    {"image_dump.comp",
     kBoth,
     kBothTargets,
     nullptr,
     {{"$N$", "15"},
      {"$WORK_GROUP_SIZE$", "16"},
      {"$GLOBAL_SIZE$", "16"},
      {"$SRC_X$", "5"},
      {"$SRC_Z$", "2"}}},
    {"coopmat_gemm_prepare.comp",
     kBoth,
     kCooperativeMatrix,
     nullptr,
     {{"$WORK_GROUP_SIZE$", "64"},
      {"$NEED_DISPATCH_X_LOOP$", "1"},
      {"$NEED_DISPATCH_Y_LOOP$", "0"}}},
    {"coopmat_gemm_postprocess.comp",
     kBoth,
     kCooperativeMatrix,
     nullptr,
     {{"$WORK_GROUP_SIZE$", "64"},
      {"$NEED_DISPATCH_X_LOOP$", "0"},
      {"$NEED_DISPATCH_Y_LOOP$", "1"},
      {"$HAS_C$", "1"},
      {"$C_X_EQ_ONE$", "0"},
      {"$C_Y_EQ_ONE$", "1"},
      {"$IS_INPLACE$", "0"},
      {"$BETA_NOT_EQ_ONE$", "1"}}},
    {"coopmat_gemm_shmem.comp",
     kHalfOnly,
     kCooperativeMatrix,
     &kCoopmatKernelFlags,
     {{"$TILE_M$", "128"},
      {"$TILE_N$", "128"},
      {"$TILE_K$", "16"},
      {"$TRANS_A$", "0"},
      {"$TRANS_B$", "1"},
      {"$SUBGROUP_SIZE$", "32"},
      {"$WORKGROUP_WIDTH_IN_SUBGROUPS$", "4"},
      {"$WORKGROUP_HEIGHT_IN_SUBGROUPS$", "2"}}},
    {"coopmat_gemm_tile.comp",
     kHalfOnly,
     kCooperativeMatrix,
     &kCoopmatKernelFlags,
     {{"$WORK_GROUP_SIZE$", "32"}, {"$ACC_ROWS$", "2"}, {"$ACC_COLS$", "2"}}},
};

// Looks a path up by linear search, for templates and fragments alike, since both live in the one
// list. The result points into that list and is not to be freed.
const char* fileText(const std::string& path) {
    for (const shaders::ShaderFile& file : shaders::kShaderFiles)
        if (path == file.path) return file.text;
    // Null means that the path is not listed. The coverage test relies on this to report a
    // misspelt file name, whereas complete() needs a path that is found.
    return nullptr;
}

// The completed template, before the element-type placeholders.
std::string complete(const Geometry& g) {
    // A copy, because the rows sharing this base must still find its own values after the
    // overrides below.
    Gaps gaps = g.base != nullptr ? *g.base : Gaps{};
    // Merges the row over the base by name. For the activation.comp row with activation_relu.glsl,
    // FLOAT_T is already known and its value changes from $FLOAT$ to $FLOAT4$ in place, while
    // $ACTIVATION$ is not in the base and is appended at the end. An override thus keeps the
    // position of the entry it replaces, which counts below, where values are put in by list
    // order.
    for (const auto& gap : g.gaps) {
        bool replaced = false;
        // The comma makes both assignments one statement under the `if`; split into two statements
        // without braces, `replaced` would be set for any entry and new names would never be
        // appended.
        for (auto& known : gaps)
            if (known.first == gap.first) known.second = gap.second, replaced = true;
        if (!replaced) gaps.push_back(gap);
    }
    // Works on a copy, so the embedded text stays unfilled for the next row of the same file.
    std::string text = fileText(g.file);
    // Fragments go in before any plain value, so that the names inside them are present when the
    // values are put in. In a single pass over the list, the $VAR$ of kActivationOperator would be
    // handled before the appended $ACTIVATION$, and a $VAR$ brought in by that fragment would stay
    // open. rfind with position 0 looks at the first character only, so an "@" further on in a
    // value does not make it a path; an empty value counts as plain.
    for (const auto& [name, value] : gaps)
        if (value.rfind('@', 0) == 0) replaceAll(text, name, fileText(value.substr(1)));
    // Plain values are put in by list order, so a value may contain another gap's name only if
    // that gap comes later in the list. $FLOAT$ and $FLOAT4$ inside values are no entries of the
    // list and pass through untouched, to be resolved once the element type is known.
    for (const auto& [name, value] : gaps)
        if (value.rfind('@', 0) != 0) replaceAll(text, name, value);
    return text;
}

// Limits as a desktop device reports them; glslang checks the work-group sizes.
VkPhysicalDeviceLimits deviceLimits() {
    // The braces set all limits to zero, and only the work-group counts and sizes are filled in
    // below. If compiling comes to depend on a further limit, it has to be given a value here, or
    // it will be read as 0.
    VkPhysicalDeviceLimits limits{};
    for (int i = 0; i < 3; ++i) limits.maxComputeWorkGroupCount[i] = 65535;
    // 1024 is also the largest $WORK_GROUP_SIZE$ in the table, in the second reduce.comp row, so a
    // row with a larger one needs this limit raised as well.
    limits.maxComputeWorkGroupSize[0] = limits.maxComputeWorkGroupSize[1] = 1024;
    limits.maxComputeWorkGroupSize[2] = 64;
    return limits;
}

// glslang keeps process-wide state that must be initialized before the first compilation and
// released after the last. The suite-level hooks do this once around all the tests of the fixture
// rather than around each test, so a new test that compiles shaders belongs in this fixture.
class VulkanShaderFiles : public ::testing::Test {
protected:
    static void SetUpTestSuite() { glslang::InitializeProcess(); }
    static void TearDownTestSuite() { glslang::FinalizeProcess(); }
};

// Checks the table in both directions: the loop over the rows finds rows whose file does not
// exist, and the loop over the files finds files that no row names. It needs neither a compiler
// nor spirv-val, so it still runs where the other test is skipped.
TEST_F(VulkanShaderFiles, TheTableCoversEveryFileAndFragment) {
    std::set<std::string> covered;
    for (const Geometry& g : kGeometries) {
        // An ASSERT, so the first unknown file ends this test; the list of covered files would be
        // incomplete from there on.
        ASSERT_NE(fileText(g.file), nullptr) << g.file;
        covered.insert(g.file);
        // Both lists are searched because fragments are named in either: the convolution ones
        // stand in the shared base, the activation ones in the rows. The base may be null, which
        // is why pointers are walked here and checked first.
        for (const Gaps* gaps : {g.base, &g.gaps}) {
            if (gaps == nullptr) continue;
            // Dropping the "@" leaves the path as kShaderFiles spells it, so fragments and
            // templates share one set and can be compared with the files in the same way.
            for (const auto& gap : *gaps)
                if (gap.second.rfind('@', 0) == 0) covered.insert(gap.second.substr(1));
        }
    }
    // An EXPECT, so one run lists all the files without a row. The set holds a path once however
    // many rows use it, which makes 1 the only count for a covered file.
    for (const shaders::ShaderFile& file : shaders::kShaderFiles)
        EXPECT_EQ(covered.count(file.path), 1u) << file.path << " has no geometry";
}

// Goes through the rows, then the element types, then the SPIR-V versions. A failure is recorded
// and the loops go on, so one run shows all the broken combinations. No shader is executed: the
// geometry values have to compile and validate, but no results are compared.
TEST_F(VulkanShaderFiles, CompleteCompileAndPassSpirvVal) {
    // The shell returns a non-zero status if the program cannot be found, and the redirection
    // keeps its output out of the test log. Skipping happens before the loops, so without the tool
    // the search for open gaps and the compilation are left out too.
    if (std::system("spirv-val --version > /dev/null 2>&1") != 0)
        GTEST_SKIP() << "spirv-val is not installed (package spirv-tools)";
    nodra::test::TempDir temp{"nodra_vk_shader_files"};
    const VkPhysicalDeviceLimits limits = deviceLimits();
    // Matches any name in capitals, digits and underscores between two dollar signs. $FLOAT$ has
    // the same form, so the search only makes sense after the type placeholders are replaced. It
    // covers the whole text, so a name left in a shader comment is reported as well. FLOAT_T has
    // no dollar signs and is not matched.
    const std::regex gap("\\$[A-Z0-9_]+\\$");
    int checked = 0;
    for (const Geometry& g : kGeometries) {
        // Completed once per row, since nothing in it depends on the element type yet; both types
        // start from this same text.
        const std::string text = complete(g);
        // Each type is produced from `text` and not from the other type's result, in which the
        // placeholders are already gone.
        for (const bool half : {false, true}) {
            if ((half && g.types == kFloatOnly) || (!half && g.types == kHalfOnly)) continue;
            const std::string final =
                half ? replaceTypePlaceholdersFp16(text) : replaceTypePlaceholdersFp32(text);
            const std::string what = std::string(g.file) + (half ? " (half)" : " (float)");
            // Stands before the check for cooperative matrices, so those rows have their
            // completion tested even where glslang cannot compile them. The full source is printed
            // because a gap's name alone does not show where it was left.
            EXPECT_FALSE(std::regex_search(final, gap)) << what << " keeps a gap:\n" << final;
            if (g.targets == kCooperativeMatrix && !kGlslangHasCooperativeMatrix) continue;
            // The values are SPIR-V version words, with the major number in the third byte and the
            // minor in the second: 0x10300 is 1.3.
            for (const uint32_t target : {0x10000u, 0x10300u}) {
                // Leaves out 1.0 for kCooperativeMatrix as well as for kSpirv13Only, as neither is
                // kBothTargets. A new enumerator would be treated the same way.
                if (target == 0x10000u && g.targets != kBothTargets) continue;
                // Declared inside the loop so that each target starts with an empty module and
                // cannot pass on words from the one before.
                std::vector<uint32_t> words;
                // An exception that left the test body would end the test at the first shader that
                // fails. Caught here, it becomes one failure with the compiler's message and the
                // source, and `continue` skips validation, for which there is no module.
                try {
                    compileShader(words, limits, final, target);
                } catch (const std::exception& e) {
                    ADD_FAILURE() << what << " for SPIR-V " << (target == 0x10000u ? "1.0" : "1.3")
                                  << ": " << e.what() << final;
                    continue;
                }
                // Each module goes to the same name in the temporary directory, where the command
                // below reads it as checked.spv. Writing and validating must therefore stay
                // paired: the next round overwrites the file.
                writeShaderCache(temp.path().string(), words, "checked");
                // The environment has to match the target, because Vulkan 1.0 accepts SPIR-V up to
                // 1.0 and Vulkan 1.1 up to 1.3. Checking a 1.3 module against vulkan1.0 would fail
                // for its version alone.
                const std::string command = std::string("spirv-val --target-env ") +
                                            (target == 0x10000u ? "vulkan1.0 " : "vulkan1.1 ") +
                                            (temp.path() / "checked.spv").string();
                // spirv-val exits with 0 only for a valid module. Its own diagnosis is not
                // captured and appears in the test's output, while the message here names the
                // shader and the command to repeat.
                EXPECT_EQ(std::system(command.c_str()), 0) << what << ": " << command;
                // Counts the modules handed to spirv-val, whatever its verdict; those that failed
                // to compile or were skipped are not included.
                ++checked;
            }
        }
    }
    // Guards against passing without having checked anything, for instance if the conditions above
    // came to skip each combination.
    EXPECT_GT(checked, 0);
}
#else
// Keeps a test in the program for builds without the plug-in, so that the report shows a skip with
// its reason instead of nothing. It can share the fixture's name because only one side of the
// #ifdef is compiled; GoogleTest does not allow TEST and TEST_F to be mixed in one suite.
TEST(VulkanShaderFiles, NeedsThePlugin) { GTEST_SKIP() << "the Vulkan plug-in is not built"; }
#endif

}  // namespace
}  // namespace vulkan_shader_files_test
