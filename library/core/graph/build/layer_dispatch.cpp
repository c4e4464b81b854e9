/*
 * Picks the builder that reads a model node, from the node's type name alone. Two static tables,
 * one for ONNX and one for Caffe, pair a name or a predicate with a plain function that news the
 * builder. The create functions at the end search the format's table and then the extra rows, and
 * call the matched row's function at once. The small templates give every builder class the one
 * function signature its table expects. The extra rows are the only mutable state here, and
 * ScopedExtraRows swaps them without a lock, so nothing may be dispatched on another thread during
 * a swap.
 */
#include "core/graph/build/layer_dispatch.h"

#include <utility>

#include "core/graph/layer/activation_layers.h"
#include "core/graph/layer/affine_layer.h"
#include "core/graph/layer/batch_norm_layer.h"
#include "core/graph/layer/caffe_split_layer.h"
#include "core/graph/layer/clip_layer.h"
#include "core/graph/layer/col2im_layer.h"
#include "core/graph/layer/compress_layer.h"
#include "core/graph/layer/concat_from_sequence_layer.h"
#include "core/graph/layer/concat_layer.h"
#include "core/graph/layer/constant_layer.h"
#include "core/graph/layer/constant_of_shape_layer.h"
#include "core/graph/layer/convert_value_layer.h"
#include "core/graph/layer/convolution_layer.h"
#include "core/graph/layer/cumsum_layer.h"
#include "core/graph/layer/data_layer.h"
#include "core/graph/layer/deconvolution_layer.h"
#include "core/graph/layer/depth_to_space_layer.h"
#include "core/graph/layer/det_layer.h"
#include "core/graph/layer/detection_output_layer.h"
#include "core/graph/layer/dft_layer.h"
#include "core/graph/layer/dropout_layer.h"
#include "core/graph/layer/einsum_layer.h"
#include "core/graph/layer/eltwise_layer.h"
#include "core/graph/layer/expand_layer.h"
#include "core/graph/layer/eye_like_layer.h"
#include "core/graph/layer/gather_elements_layer.h"
#include "core/graph/layer/gather_layer.h"
#include "core/graph/layer/gather_nd_layer.h"
#include "core/graph/layer/gemm_layer.h"
#include "core/graph/layer/grid_sample_layer.h"
#include "core/graph/layer/group_norm_layer.h"
#include "core/graph/layer/hardmax_layer.h"
#include "core/graph/layer/if_layer.h"
#include "core/graph/layer/instance_normalization_layer.h"
#include "core/graph/layer/layer_normalization_layer.h"
#include "core/graph/layer/loop_layer.h"
#include "core/graph/layer/lrn_layer.h"
#include "core/graph/layer/lstm_layer.h"
#include "core/graph/layer/matmul_layer.h"
#include "core/graph/layer/max_unpool_layer.h"
#include "core/graph/layer/mel_weight_matrix_layer.h"
#include "core/graph/layer/multinomial_layer.h"
#include "core/graph/layer/non_max_suppression_layer.h"
#include "core/graph/layer/non_zero_layer.h"
#include "core/graph/layer/normalization_layer.h"
#include "core/graph/layer/one_hot_layer.h"
#include "core/graph/layer/pad_layer.h"
#include "core/graph/layer/pooling_layer.h"
#include "core/graph/layer/prelu_layer.h"
#include "core/graph/layer/prior_box_layer.h"
#include "core/graph/layer/quantize_linear_layers.h"
#include "core/graph/layer/random_layer.h"
#include "core/graph/layer/range_layer.h"
#include "core/graph/layer/reduce_layer.h"
#include "core/graph/layer/relu_layer.h"
#include "core/graph/layer/reorg_layer.h"
#include "core/graph/layer/reshape_layer.h"
#include "core/graph/layer/resize_layer.h"
#include "core/graph/layer/reverse_sequence_layer.h"
#include "core/graph/layer/roi_align_layer.h"
#include "core/graph/layer/scale_layer.h"
#include "core/graph/layer/scatter_layers.h"
#include "core/graph/layer/sequence_layers.h"
#include "core/graph/layer/shape_layer.h"
#include "core/graph/layer/slice_layer.h"
#include "core/graph/layer/softmax_layer.h"
#include "core/graph/layer/space_to_depth_layer.h"
#include "core/graph/layer/split_layer.h"
#include "core/graph/layer/split_to_sequence_layer.h"
#include "core/graph/layer/stft_layer.h"
#include "core/graph/layer/tile_layer.h"
#include "core/graph/layer/topk_layer.h"
#include "core/graph/layer/transpose_layer.h"
#include "core/graph/layer/trilu_layer.h"
#include "core/graph/layer/unique_layer.h"
#include "core/graph/layer/where_layer.h"
#include "core/graph/layer/window_layers.h"
#include "util/exceptions.h"
#include "util/model_format/caffe_layer_types.h"
#include "util/ptree.h"

namespace nodra::core {

using util::exceptions::NodraUnsupportLayer;
using util::ptree::IPTree;

namespace {

// ---- row makers

// The rows make their builders through these two: the shared pointers of the base
// classes are instantiated once here, not a control block and its conversions per
// builder type (some 130 of them). Builders are made once per node at load time.
std::shared_ptr<LayerBuilder> own(LayerBuilder* builder) {
    // The pointer is taken as a LayerBuilder, so the deletion also goes through that type: the
    // base class needs a virtual destructor, or the derived members would not be destroyed. Should
    // the control block fail to allocate, shared_ptr deletes the builder itself before it throws.
    return std::shared_ptr<LayerBuilder>(builder);
}

// The counterpart of own for data blobs. The two are separate because a CaffeNodeBuilder keeps
// layers and blobs in differently typed pointers.
std::shared_ptr<DataBlobBuilder> ownData(DataBlobBuilder* builder) {
    // As in own, the builder is deleted through its base pointer, so DataBlobBuilder must have a
    // virtual destructor.
    return std::shared_ptr<DataBlobBuilder>(builder);
}

// A builder of one op type: (node, opset).
template <typename Builder>
std::shared_ptr<LayerBuilder> onnxBuilder(IPTree& node, const std::string&, int32_t opset) {
    // The op type is dropped, and stays in the signature only so that the function fits
    // OnnxBuilderRow::make. A row with a predicate that uses this form, such as the
    // ScatterElementsLayer one, therefore does not tell its builder which accepted name matched.
    return own(new Builder(node, opset));
}

// A builder that serves several op types: (node, op type, opset).
template <typename Builder>
std::shared_ptr<LayerBuilder> onnxBuilderForOp(IPTree& node, const std::string& opType,
                                               int32_t opset) {
    // Use this form when the builder's behaviour depends on the name, as for "Pad" and
    // "CenterCropPad", which share PadLayer's builder. The constructor must take its arguments in
    // exactly this order.
    return own(new Builder(node, opType, opset));
}

// ReluLayer::OnnxBuilder for "Relu" (leaky false) or "LeakyRelu" (leaky true).
template <bool kLeaky>
std::shared_ptr<LayerBuilder> reluBuilder(IPTree& node, const std::string&, int32_t opset) {
    // The flag is a template argument because a row holds a bare function pointer, which cannot
    // carry a captured value. Each flag value thus gives its own function with its own address.
    return own(new activation::ReluLayer::OnnxBuilder(node, kLeaky, opset));
}

// A builder of one layer type, made from the layer alone. No opset is passed on, since Caffe rows
// have none.
template <typename Builder>
CaffeNodeBuilder caffeLayerBuilder(IPTree& layer, const std::string&) {
    // The null second member keeps the rule that exactly one of the two pointers is set, which
    // tells the caller that this node is a layer.
    return {own(new Builder(layer)), nullptr};
}

// A builder that serves several layer types: (layer, type).
template <typename Builder>
CaffeNodeBuilder caffeLayerBuilderForType(IPTree& layer, const std::string& type) {
    // The type passed on is the current name that createCaffeLayerBuilder looked up, which may
    // differ from the spelling in the layer's own "type" field.
    return {own(new Builder(layer, type)), nullptr};
}

// For layer types that describe a blob instead of computing one. In the built-in table these are
// "Input" and "DummyData".
template <typename Builder>
CaffeNodeBuilder caffeDataBuilder(IPTree& layer, const std::string&) {
    // The mirror of the layer form: here the layer pointer is null, so a caller has to test which
    // member is set before it uses either.
    return {nullptr, ownData(new Builder(layer))};
}

// ---- the tables, in dispatch order (new layers append their rows here)

const std::vector<OnnxBuilderRow>& onnxRows() {
    // "Conv" leads this table.
    static const std::vector<OnnxBuilderRow> rows = {
        {"Conv", nullptr, &onnxBuilder<ConvolutionLayer::OnnxBuilder>},
        {"Relu", nullptr, &reluBuilder<false>},
        {"LeakyRelu", nullptr, &reluBuilder<true>},
        {"Selu", nullptr, &onnxBuilder<activation::SeluLayer::OnnxBuilder>},
        {"Shrink", nullptr, &onnxBuilder<activation::ShrinkLayer::OnnxBuilder>},
        {"Sigmoid", nullptr, &onnxBuilder<activation::SigmoidLayer::OnnxBuilder>},
        {"Softplus", nullptr, &onnxBuilder<activation::SoftplusLayer::OnnxBuilder>},
        {"Softsign", nullptr, &onnxBuilder<activation::SoftsignLayer::OnnxBuilder>},
        {"Tanh", nullptr, &onnxBuilder<activation::TanHLayer::OnnxBuilder>},
        {"ThresholdedRelu", nullptr, &onnxBuilder<activation::ThresholdedReluLayer::OnnxBuilder>},
        {"Celu", nullptr, &onnxBuilder<activation::CeluLayer::OnnxBuilder>},
        {"Clip", nullptr, &onnxBuilder<activation::ClipLayer::OnnxBuilder>},
        {"Elu", nullptr, &onnxBuilder<activation::EluLayer::OnnxBuilder>},
        {"Erf", nullptr, &onnxBuilder<activation::ErfLayer::OnnxBuilder>},
        {"Gelu", nullptr, &onnxBuilder<activation::GeluLayer::OnnxBuilder>},
        {"HardSigmoid", nullptr, &onnxBuilder<activation::HardSigmoidLayer::OnnxBuilder>},
        {"HardSwish", nullptr, &onnxBuilder<activation::HardSwishLayer::OnnxBuilder>},
        {"Mish", nullptr, &onnxBuilder<activation::MishLayer::OnnxBuilder>},
        {"PRelu", nullptr, &onnxBuilder<activation::PReluLayer::OnnxBuilder>},
        {"Dropout", nullptr, &onnxBuilder<DropoutLayer::OnnxBuilder>},
        {"Gemm", nullptr, &onnxBuilder<GemmLayer::OnnxBuilder>},
        {"MatMul", nullptr, &onnxBuilder<MatmulLayer::OnnxBuilder>},
        {"Einsum", nullptr, &onnxBuilder<EinsumLayer::OnnxBuilder>},
        {nullptr, &PoolingLayer::handlesOnnxOp, &onnxBuilderForOp<PoolingLayer::OnnxBuilder>},
        {"Gather", nullptr, &onnxBuilder<GatherLayer::OnnxBuilder>},
        {"GatherElements", nullptr, &onnxBuilder<GatherElementsLayer::OnnxBuilder>},
        {"GatherND", nullptr, &onnxBuilder<GatherNDLayer::OnnxBuilder>},
        {"Slice", nullptr, &onnxBuilder<OnnxSliceLayer::OnnxBuilder>},
        {"Split", nullptr, &onnxBuilder<OnnxSplitLayer::OnnxBuilder>},
        {"Pad", nullptr, &onnxBuilderForOp<PadLayer::OnnxBuilder>},
        {"CenterCropPad", nullptr, &onnxBuilderForOp<PadLayer::OnnxBuilder>},
        {nullptr, &ReduceLayer::handlesOnnxOp, &onnxBuilderForOp<ReduceLayer::OnnxBuilder>},
        {nullptr, &isEltwiseOpName, &onnxBuilderForOp<EltwiseLayer::OnnxBuilder>},
        {"Expand", nullptr, &onnxBuilder<ExpandLayer::OnnxBuilder>},
        {nullptr, &ReshapeLayer::handlesOnnxOp, &onnxBuilderForOp<ReshapeLayer::OnnxBuilder>},
        {"Shape", nullptr, &onnxBuilder<ShapeLayer::OnnxBuilder>},
        {"Size", nullptr, &onnxBuilder<SizeLayer::OnnxBuilder>},
        {nullptr, &SoftmaxLayer::handlesOnnxOp, &onnxBuilderForOp<SoftmaxLayer::OnnxBuilder>},
        {"Transpose", nullptr, &onnxBuilder<TransposeLayer::OnnxBuilder>},
        {"Where", nullptr, &onnxBuilder<WhereLayer::OnnxBuilder>},
        {nullptr, &ResizeLayer::handlesOnnxOp, &onnxBuilderForOp<ResizeLayer::OnnxBuilder>},
        {"GroupNormalization", nullptr, &onnxBuilder<GroupNormLayer::OnnxBuilder>},
        {"InstanceNormalization", nullptr, &onnxBuilder<InstanceNormalizationLayer::OnnxBuilder>},
        {"LayerNormalization", nullptr, &onnxBuilder<LayerNormalizationLayer::OnnxBuilder>},
        {"LSTM", nullptr, &onnxBuilder<LSTMLayer::OnnxBuilder>},
        {nullptr, &ConvertValueLayer::handlesOnnxOp,
         &onnxBuilderForOp<ConvertValueLayer::OnnxBuilder>},
        {"Concat", nullptr, &onnxBuilder<ConcatLayer::OnnxBuilder>},
        {"BatchNormalization", nullptr, &onnxBuilder<BatchNormLayer::OnnxBuilder>},
        // Layers whose output shape comes from input values.
        {"ConstantOfShape", nullptr, &onnxBuilder<ConstantOfShapeLayer::OnnxBuilder>},
        {"Range", nullptr, &onnxBuilder<RangeLayer::OnnxBuilder>},
        // Layers that own sub-graphs.
        {"If", nullptr, &onnxBuilder<IfLayer::OnnxBuilder>},
        {"Loop", nullptr, &onnxBuilder<LoopLayer::OnnxBuilder>},
        {"EyeLike", nullptr, &onnxBuilder<EyeLikeLayer::OnnxBuilder>},
        {"OneHot", nullptr, &onnxBuilder<OneHotLayer::OnnxBuilder>},
        {"NonMaxSuppression", nullptr, &onnxBuilder<NonMaxSuppressionLayer::OnnxBuilder>},
        {"NonZero", nullptr, &onnxBuilder<NonZeroLayer::OnnxBuilder>},
        {"Compress", nullptr, &onnxBuilder<CompressLayer::OnnxBuilder>},
        {"Tile", nullptr, &onnxBuilder<TileLayer::OnnxBuilder>},
        {"TopK", nullptr, &onnxBuilder<TopKLayer::OnnxBuilder>},
        {"Trilu", nullptr, &onnxBuilder<TriluLayer::OnnxBuilder>},
        {"CumSum", nullptr, &onnxBuilder<CumSumLayer::OnnxBuilder>},
        {"Hardmax", nullptr, &onnxBuilder<HardmaxLayer::OnnxBuilder>},
        {"Unique", nullptr, &onnxBuilder<UniqueLayer::OnnxBuilder>},
        {"ReverseSequence", nullptr, &onnxBuilder<ReverseSequenceLayer::OnnxBuilder>},
        {"DepthToSpace", nullptr, &onnxBuilder<DepthToSpaceLayer::OnnxBuilder>},
        {"SpaceToDepth", nullptr, &onnxBuilder<SpaceToDepthLayer::OnnxBuilder>},
        {"Col2Im", nullptr, &onnxBuilder<Col2ImLayer::OnnxBuilder>},
        {nullptr, &ScatterElementsLayer::handlesOnnxOp,
         &onnxBuilder<ScatterElementsLayer::OnnxBuilder>},
        {"ScatterND", nullptr, &onnxBuilder<ScatterNDLayer::OnnxBuilder>},
        {"MaxUnpool", nullptr, &onnxBuilder<MaxUnpoolLayer::OnnxBuilder>},
        {"GridSample", nullptr, &onnxBuilder<GridSampleLayer::OnnxBuilder>},
        {"RoiAlign", nullptr, &onnxBuilder<RoiAlignLayer::OnnxBuilder>},
        {"QuantizeLinear", nullptr, &onnxBuilder<QuantizeLinearLayer::OnnxBuilder>},
        {"DequantizeLinear", nullptr, &onnxBuilder<DequantizeLinearLayer::OnnxBuilder>},
        {"Det", nullptr, &onnxBuilder<DetLayer::OnnxBuilder>},
        {"ConvTranspose", nullptr, &onnxBuilder<DeconvolutionLayer::OnnxBuilder>},
        {"LRN", nullptr, &onnxBuilder<LrnLayer::OnnxBuilder>},
        {nullptr, &NormalizationLayer::handlesOnnxOp,
         &onnxBuilderForOp<NormalizationLayer::OnnxBuilder>},
        {nullptr, &RandomLayer::handlesOnnxOp, &onnxBuilderForOp<RandomLayer::OnnxBuilder>},
        {"Multinomial", nullptr, &onnxBuilder<MultinomialLayer::OnnxBuilder>},
        {"SequenceConstruct", nullptr, &onnxBuilder<SequenceConstructLayer::OnnxBuilder>},
        {"SequenceEmpty", nullptr, &onnxBuilder<SequenceEmptyLayer::OnnxBuilder>},
        {"SequenceAt", nullptr, &onnxBuilder<SequenceAtLayer::OnnxBuilder>},
        {"SequenceErase", nullptr, &onnxBuilder<SequenceEraseLayer::OnnxBuilder>},
        {"SequenceInsert", nullptr, &onnxBuilder<SequenceInsertLayer::OnnxBuilder>},
        {"SequenceLength", nullptr, &onnxBuilder<SequenceLengthLayer::OnnxBuilder>},
        {"SplitToSequence", nullptr, &onnxBuilder<SplitToSequenceLayer::OnnxBuilder>},
        {"ConcatFromSequence", nullptr, &onnxBuilder<ConcatFromSequenceLayer::OnnxBuilder>},
        // Spectral layers.
        {"BlackmanWindow", nullptr, &onnxBuilder<BlackmanWindowLayer::OnnxBuilder>},
        {"HammingWindow", nullptr, &onnxBuilder<HammingWindowLayer::OnnxBuilder>},
        {"HannWindow", nullptr, &onnxBuilder<HannWindowLayer::OnnxBuilder>},
        {"MelWeightMatrix", nullptr, &onnxBuilder<MelWeightMatrixLayer::OnnxBuilder>},
        {"DFT", nullptr, &onnxBuilder<DftLayer::OnnxBuilder>},
        {"STFT", nullptr, &onnxBuilder<StftLayer::OnnxBuilder>},
    };
    // The table is const and lives until the program ends, so a pointer to one of its rows stays
    // valid after the search. Names are compared in table order, so a new row with a name that an
    // earlier predicate accepts would never be reached.
    return rows;
}

// The same op name can mean different layers in the two formats, so rows must not be copied across
// unchecked. "Slice" leads to OnnxSplitLayer here but to OnnxSliceLayer in the ONNX table, and
// "Split" leads to CaffeSplitLayer here but to OnnxSplitLayer there.
const std::vector<CaffeBuilderRow>& caffeRows() {
    // Filled on the first call; C++ guarantees that concurrent first calls still initialise it
    // once. Spelling and case must match exactly: "ReLU" and "TanH" here, against "Relu" and
    // "Tanh" for ONNX.
    static const std::vector<CaffeBuilderRow> rows = {
        {"Convolution", nullptr, &caffeLayerBuilder<ConvolutionLayer::CaffeBuilder>},
        {"DepthwiseConvolution", nullptr, &caffeLayerBuilder<ConvolutionLayer::CaffeBuilder>},
        {"Input", nullptr, &caffeDataBuilder<DataLayer::CaffeBuilder>},
        {"DummyData", nullptr, &caffeDataBuilder<ConstantLayer::CaffeBuilder>},
        {"ReLU", nullptr, &caffeLayerBuilder<activation::ReluLayer::CaffeBuilder>},
        {"Sigmoid", nullptr, &caffeLayerBuilder<activation::SigmoidLayer::CaffeBuilder>},
        {"TanH", nullptr, &caffeLayerBuilder<activation::TanHLayer::CaffeBuilder>},
        {"ELU", nullptr, &caffeLayerBuilder<activation::EluLayer::CaffeBuilder>},
        {"Split", nullptr, &caffeLayerBuilder<CaffeSplitLayer::CaffeBuilder>},
        {"Dropout", nullptr, &caffeLayerBuilder<DropoutLayer::CaffeBuilder>},
        {"Pooling", nullptr, &caffeLayerBuilder<PoolingLayer::CaffeBuilder>},
        {"Eltwise", nullptr, &caffeLayerBuilder<EltwiseLayer::CaffeBuilder>},
        {nullptr, &ReshapeLayer::handlesCaffeType,
         &caffeLayerBuilderForType<ReshapeLayer::CaffeBuilder>},
        {"Silence", nullptr, &caffeLayerBuilder<SilenceLayer::CaffeBuilder>},
        {"Softmax", nullptr, &caffeLayerBuilder<SoftmaxLayer::CaffeBuilder>},
        {"Permute", nullptr, &caffeLayerBuilder<TransposeLayer::CaffeBuilder>},
        {"Slice", nullptr, &caffeLayerBuilder<OnnxSplitLayer::CaffeBuilder>},
        {nullptr, &OnnxSliceLayer::handlesCaffeType,
         &caffeLayerBuilderForType<OnnxSliceLayer::CaffeBuilder>},
        {"Concat", nullptr, &caffeLayerBuilder<ConcatLayer::CaffeBuilder>},
        {"BatchNorm", nullptr, &caffeLayerBuilder<BatchNormLayer::CaffeBuilder>},
        {"InnerProduct", nullptr, &caffeLayerBuilder<AffineLayer::CaffeBuilder>},
        {"Reorg", nullptr, &caffeLayerBuilder<ReorgLayer::CaffeBuilder>},
        {"Deconvolution", nullptr, &caffeLayerBuilder<DeconvolutionLayer::CaffeBuilder>},
        {"LRN", nullptr, &caffeLayerBuilder<LrnLayer::CaffeBuilder>},
        {"Scale", nullptr, &caffeLayerBuilder<ScaleLayer::CaffeBuilder>},
        {"PriorBox", nullptr, &caffeLayerBuilder<PriorBoxLayer::CaffeBuilder>},
        {"DetectionOutput", nullptr, &caffeLayerBuilder<DetectionOutputLayer::CaffeBuilder>},
    };
    // Returned by reference, so the rows are not copied for each node and findRow may hand out
    // pointers into them.
    return rows;
}

// The additional ONNX rows, returned as a mutable reference because ScopedExtraRows exchanges the
// whole vector.
std::vector<OnnxBuilderRow>& extraOnnxRows() {
    // Starts empty, so without a ScopedExtraRows object the second loop of findRow does nothing.
    // As a function-local static it is constructed on first use, whatever the order in which other
    // static objects are set up.
    static std::vector<OnnxBuilderRow> rows;
    return rows;
}

// The additional Caffe rows, kept apart from the ONNX ones because the row types differ in the
// signature of their make function.
std::vector<CaffeBuilderRow>& extraCaffeRows() {
    static std::vector<CaffeBuilderRow> rows;
    return rows;
}

// Decides whether one row claims the name. The row's name comes as a separate argument because the
// field is called opType in one row type and type in the other.
template <typename Row>
bool matches(const Row& row, const char* rowName, const std::string& name) {
    // A row that cannot make a builder claims nothing, so the search moves on to later rows and
    // the caller never calls a null function.
    if (row.make == nullptr) return false;
    // A name settles the matter alone: a predicate in the same row is not asked, even when the
    // name differs. The null test has to come first, since comparing a string with a null pointer
    // is undefined.
    if (rowName != nullptr) return name == rowName;
    // A row with neither name nor predicate matches nothing.
    return row.accepts != nullptr && row.accepts(name);
}

// Returns the first row that claims the name and never null, so callers dereference the result
// without a test. The member pointer nameField selects the name column, which lets one search
// serve both row types.
template <typename Row>
const Row* findRow(const std::vector<Row>& builtIn, const std::vector<Row>& extra,
                   const std::string& name, const char* Row::*nameField) {
    // A linear scan in table order. For "LeakyRelu" the rows "Conv" and "Relu" fail and the third
    // matches, which gives reluBuilder with the flag true.
    for (const Row& row : builtIn) {
        if (matches(row, row.*nameField, name)) return &row;
    }
    // Extra rows come second, so they can add names but not override built-in ones: an extra
    // "Conv" row is never reached.
    for (const Row& row : extra) {
        if (matches(row, row.*nameField, name)) return &row;
    }
    // Reached when both tables are exhausted. An op named "Foo" raises "Unsupported layer: Foo".
    throw NodraUnsupportLayer("Unsupported layer: " + name);
}

}  // namespace

// Entered again for nested graphs: the builder of an "If" or "Loop" node makes a GraphBuilder for
// each graph attribute, and that one dispatches the nodes of its own graph through here.
std::shared_ptr<LayerBuilder> createOnnxLayerBuilder(IPTree& node, const std::string& opType,
                                                     int32_t opset) {
    // The row points into one of the two vectors. For an extra row it holds only until those rows
    // are exchanged, so it is used at once and not kept.
    const OnnxBuilderRow* row =
        findRow(onnxRows(), extraOnnxRows(), opType, &OnnxBuilderRow::opType);
    // The search has finished before make runs, so a nested dispatch started by the builder finds
    // the tables complete and only reads them.
    return row->make(node, opType, opset);
}

CaffeNodeBuilder createCaffeLayerBuilder(IPTree& layer) {
    // Translated before the search, so the table needs rows for the current names only. The
    // translated name is also the one that predicates, builders and the unsupported-layer message
    // see.
    const std::string type = util::currentCaffeLayerType(layer.getString("type", ""));
    const CaffeBuilderRow* row =
        findRow(caffeRows(), extraCaffeRows(), type, &CaffeBuilderRow::type);
    // The result holds either a layer or a data builder, depending on which template the row
    // names.
    return row->make(layer, type);
}

namespace dispatch_testing {

// Installs the given rows in place of the present ones and keeps the old rows in the members. They
// replace, not extend: while a second object lives, the rows of the first are not consulted.
ScopedExtraRows::ScopedExtraRows(std::vector<OnnxBuilderRow> onnx,
                                 std::vector<CaffeBuilderRow> caffe)
    : previousOnnx_(std::exchange(extraOnnxRows(), std::move(onnx))),
      previousCaffe_(std::exchange(extraCaffeRows(), std::move(caffe))) {}

// Objects must be destroyed in the reverse order of their creation. If A installs X and B then
// installs Y, B holds X; destroying A first empties the list, and destroying B afterwards puts X
// back although A is gone.
ScopedExtraRows::~ScopedExtraRows() {
    // The move assignment drops the rows this object installed, so a row pointer into them is
    // invalid from here on.
    extraOnnxRows() = std::move(previousOnnx_);
    extraCaffeRows() = std::move(previousCaffe_);
}

}  // namespace dispatch_testing

}  // namespace nodra::core
