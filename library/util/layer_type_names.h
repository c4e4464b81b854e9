// Type names of the layer classes. A layer reports its type name from
// getDisplayType / getTypeName, and the builder dispatch compares a node's
// operator type with it. The text is the operator name of the format that names
// the layer, which is not always the class name (AffineLayer is "InnerProduct").
// Each constant is its own object: CaffeSplit and OnnxSplit are distinct objects
// with the same text "Split". Constant arrays need no construction at load, so
// they can be read from any static initialiser.
#pragma once

#include <cstddef>

namespace nodra::util::layer_type_names {

// An inline constexpr array is one object for the whole program, so its address is the same in
// each source file that includes this header. It also keeps its length: sizeof(Celu) is 5, four
// letters and the terminating zero. An == between two of these constants compares addresses, not
// text.
inline constexpr char Celu[] = "Celu";
inline constexpr char Clip[] = "Clip";
// The text is all capitals while the identifier is not. Take the operator name from the constant's
// value, since a case-sensitive comparison of "Elu" with "ELU" fails.
inline constexpr char Elu[] = "ELU";
inline constexpr char Erf[] = "Erf";
inline constexpr char Gelu[] = "Gelu";
inline constexpr char HardSigmoid[] = "HardSigmoid";
inline constexpr char HardSwish[] = "HardSwish";
inline constexpr char Mish[] = "Mish";
// "PRelu" and, further down, "ThresholdedRelu" end in a lower-case "lu", unlike the plain "ReLU"
// below. The spellings are not interchangeable in an exact comparison.
inline constexpr char PRelu[] = "PRelu";
// currentCaffeLayerType turns "RELU" into its own literal "ReLU", not into this constant. A change
// of the text here therefore has to be made in kOldCaffeLayerTypes as well; the same holds for the
// other ten current names in that table.
inline constexpr char Relu[] = "ReLU";
inline constexpr char Selu[] = "Selu";
inline constexpr char Shrink[] = "Shrink";
inline constexpr char Sigmoid[] = "Sigmoid";
inline constexpr char Softplus[] = "Softplus";
inline constexpr char Softsign[] = "Softsign";
inline constexpr char Swish[] = "Swish";
inline constexpr char TanH[] = "TanH";
inline constexpr char ThresholdedRelu[] = "ThresholdedRelu";
inline constexpr char Affine[] = "InnerProduct";
inline constexpr char Attention[] = "Attention";
inline constexpr char BatchNorm[] = "BatchNorm";
inline constexpr char BlackmanWindow[] = "BlackmanWindow";
// A search of kAll by text for "Split" stops at this constant, because it precedes OnnxSplit in
// the list. Telling the two apart takes the address or knowledge of the model format.
inline constexpr char CaffeSplit[] = "Split";
inline constexpr char Col2Im[] = "Col2Im";
inline constexpr char Compress[] = "Compress";
inline constexpr char ConcatFromSequence[] = "ConcatFromSequence";
inline constexpr char Concat[] = "Concat";
inline constexpr char ConstantOfShape[] = "ConstantOfShape";
inline constexpr char ConvertValue[] = "ConvertValue";
inline constexpr char Convolution1D[] = "Convolution1D";
inline constexpr char Convolution3D[] = "Convolution3D";
inline constexpr char DepthwiseConvolution[] = "DepthwiseConvolution";
// The text is a prefix of "Convolution1D" and "Convolution3D", so it takes a whole-string
// comparison to separate the three. Gather stands in the same relation to GatherElements and
// GatherND.
inline constexpr char Convolution[] = "Convolution";
inline constexpr char CumSum[] = "CumSum";
inline constexpr char Deconvolution[] = "Deconvolution";
inline constexpr char DepthToSpace[] = "DepthToSpace";
inline constexpr char DequantizeLinear[] = "DequantizeLinear";
inline constexpr char Det[] = "Det";
inline constexpr char DetectionOutput[] = "DetectionOutput";
inline constexpr char Dft[] = "DFT";
inline constexpr char Dropout[] = "Dropout";
inline constexpr char Einsum[] = "Einsum";
inline constexpr char Eltwise[] = "Eltwise";
inline constexpr char Expand[] = "Expand";
inline constexpr char EyeLike[] = "EyeLike";
inline constexpr char GatherElements[] = "GatherElements";
inline constexpr char Gather[] = "Gather";
inline constexpr char GatherND[] = "GatherND";
inline constexpr char Gemm[] = "Gemm";
inline constexpr char GridSample[] = "GridSample";
inline constexpr char GroupNorm[] = "GroupNorm";
inline constexpr char HammingWindow[] = "HammingWindow";
inline constexpr char HannWindow[] = "HannWindow";
inline constexpr char Hardmax[] = "Hardmax";
inline constexpr char If[] = "If";
inline constexpr char InstanceNormalization[] = "InstanceNormalization";
inline constexpr char LSTM[] = "LSTM";
inline constexpr char LayerNormalization[] = "LayerNormalization";
inline constexpr char Loop[] = "Loop";
inline constexpr char Lrn[] = "LRN";
// "MatMul" has a capital second M, but TransposeMatmul below keeps a lower-case one, so neither
// text can be derived from the other by adding or cutting the prefix.
inline constexpr char Matmul[] = "MatMul";
inline constexpr char MaxUnpool[] = "MaxUnpool";
inline constexpr char MelWeightMatrix[] = "MelWeightMatrix";
inline constexpr char Multinomial[] = "Multinomial";
inline constexpr char NonMaxSuppression[] = "NonMaxSuppression";
inline constexpr char NonZero[] = "NonZero";
inline constexpr char OneHot[] = "OneHot";
inline constexpr char OnnxSlice[] = "Slice";
inline constexpr char OnnxSplit[] = "Split";
inline constexpr char Pad[] = "Pad";
inline constexpr char Pooling[] = "Pooling";
inline constexpr char PriorBox[] = "PriorBox";
inline constexpr char QuantizeLinear[] = "QuantizeLinear";
inline constexpr char Range[] = "Range";
inline constexpr char Reorg[] = "Reorg";
inline constexpr char Resize[] = "Resize";
inline constexpr char ReverseSequence[] = "ReverseSequence";
inline constexpr char RoiAlign[] = "RoiAlign";
inline constexpr char Scale[] = "Scale";
inline constexpr char ScatterElements[] = "ScatterElements";
inline constexpr char ScatterND[] = "ScatterND";
inline constexpr char SequenceAt[] = "SequenceAt";
inline constexpr char SequenceConstruct[] = "SequenceConstruct";
inline constexpr char SequenceEmpty[] = "SequenceEmpty";
inline constexpr char SequenceErase[] = "SequenceErase";
inline constexpr char SequenceInsert[] = "SequenceInsert";
inline constexpr char SequenceLength[] = "SequenceLength";
// The identifier equals that of the class nodra::core::Shape. Code that pulls in both namespaces
// by using-directives finds the bare name ambiguous and has to qualify it.
inline constexpr char Shape[] = "Shape";
inline constexpr char Silence[] = "Silence";
inline constexpr char Size[] = "Size";
inline constexpr char Softmax[] = "Softmax";
inline constexpr char SpaceToDepth[] = "SpaceToDepth";
inline constexpr char SplitToSequence[] = "SplitToSequence";
inline constexpr char Stft[] = "STFT";
inline constexpr char Tile[] = "Tile";
inline constexpr char TopK[] = "TopK";
inline constexpr char TransposeAttention[] = "TransposeAttention";
inline constexpr char Permute[] = "Permute";
inline constexpr char Transpose[] = "Transpose";
inline constexpr char TransposeMatmul[] = "TransposeMatmul";
inline constexpr char Trilu[] = "Trilu";
inline constexpr char Unique[] = "Unique";
inline constexpr char Where[] = "Where";

// Every constant, in declaration order.
inline constexpr const char* const kAll[] = {
    Celu, Clip, Elu, Erf, Gelu, HardSigmoid, HardSwish, Mish, PRelu, Relu, Selu, Shrink,
    Sigmoid, Softplus, Softsign, Swish, TanH, ThresholdedRelu, Affine, Attention, BatchNorm,
    BlackmanWindow, CaffeSplit, Col2Im, Compress, ConcatFromSequence, Concat, ConstantOfShape,
    ConvertValue, Convolution1D, Convolution3D, DepthwiseConvolution, Convolution, CumSum,
    Deconvolution, DepthToSpace, DequantizeLinear, Det, DetectionOutput, Dft, Dropout, Einsum,
    Eltwise, Expand, EyeLike, GatherElements, Gather, GatherND, Gemm, GridSample, GroupNorm,
    HammingWindow, HannWindow, Hardmax, If, InstanceNormalization, LSTM, LayerNormalization,
    Loop, Lrn, Matmul, MaxUnpool, MelWeightMatrix, Multinomial, NonMaxSuppression, NonZero,
    OneHot, OnnxSlice, OnnxSplit, Pad, Pooling, PriorBox, QuantizeLinear, Range, Reorg, Resize,
    ReverseSequence, RoiAlign, Scale, ScatterElements, ScatterND, SequenceAt,
    SequenceConstruct, SequenceEmpty, SequenceErase, SequenceInsert, SequenceLength, Shape,
    Silence, Size, Softmax, SpaceToDepth, SplitToSequence, Stft, Tile, TopK,
    TransposeAttention, Permute, Transpose, TransposeMatmul, Trilu, Unique, Where
};
// With 8-byte pointers this is 824 / 8 = 103. It counts entries, not distinct texts: "Split"
// occurs twice, so a set built from the texts holds 102.
inline constexpr std::size_t kCount = sizeof(kAll) / sizeof(kAll[0]);
// A new constant needs its declaration, its entry in kAll and this number raised together. The
// assertion notices an entry added or dropped without the number, but not a constant that is
// declared and left out of kAll.
static_assert(kCount == 103, "one type name per layer class");

}  // namespace nodra::util::layer_type_names
