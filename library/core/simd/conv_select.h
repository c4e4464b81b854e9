// Choosing the CPU convolution algorithm for a layer's parameters.
//
// Each selection walks a fixed list of families: the first specialised family
// whose test accepts the parameters wins, and the general im2col family closes
// every list. Two dimensions (dilations 1 for the first five and GroupedDirect):
//   Winograd, SingleND, PointwiseND, BlockWinograd, LargeKernel, then Depthwise,
//   GroupedDirect, then Im2Col2D.
// N dimensions (dilations 1 for FrameWinograd):
//   SingleND, PointwiseND, FftConv1D, FrameWinograd, IndirectConvolutionND, then
//   Im2ColND.
// A family not built yet has an entry without functions and is passed over; adding
// a family means filling in its entry (conv_select.cpp).
//
// A fused activation whose parameters depend on the position (PRelu) is not
// applied by every family; when the layer says one is fused, the families that
// would refuse it at compute are passed over, so a valid model never fails there.
//
// Degenerate geometry (see checkConvolutionRequest) raises NodraInvalidLayer
// (status -10) from every function below.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "util/shape.h"
#include "core/simd/conv.h"

namespace nodra::core::simd {

// The arguments of one selection, the two-dimensional ones with nSpatial 2.
struct ConvolutionRequest {
    KernelContext context;
    int32_t datatype = 0;
    int32_t nSpatial = 0;
    std::vector<int32_t> kernel;
    std::vector<int32_t> strides;
    std::vector<int32_t> padsBegin;
    std::vector<int32_t> padsEnd;
    std::vector<int32_t> dilations;
    int32_t group = 0;
    int32_t M = 0;
    int32_t Cg = 0;
    Shape input;
    bool positionalActivation = false;
};

// One family of a selection list.
struct ConvolutionEntry {
    const char* name;
    // Two-dimensional lists: asked only when both dilations are 1.
    bool undilatedOnly;
    // The family's test and creator; both null while the family is not built.
    bool (*isSupported)(const ConvolutionRequest& request);
    std::shared_ptr<Convolution> (*create)(const ConvolutionRequest& request);
    // True when the family would refuse a positional activation with these
    // parameters; null when it applies one.
    bool (*refusesPositional)(const ConvolutionRequest& request);
};

// The lists in selection order; the last entry closes the list.
const std::vector<ConvolutionEntry>& convolution2DEntries();
const std::vector<ConvolutionEntry>& convolutionNDEntries();

// The entry a list chooses: the first built entry before the last that is
// admitted (dilations, positional activation) and accepts; else the last entry.
// Tests and benchmarks force a family by name, ScopedKernelForm(kConvolutionFamilies,
// name): a list holding that built family takes it wherever it is admitted and
// accepts, and chooses as above otherwise.
inline constexpr const char kConvolutionFamilies[] = "convolution";
const ConvolutionEntry& selectConvolutionEntry(const std::vector<ConvolutionEntry>& entries,
                                               const ConvolutionRequest& request);

// True when the chosen family has a kernel for the type (for float32 always).
bool isConvolution2DSupported(KernelContext context, int32_t datatype, int32_t kH, int32_t kW,
                              int32_t sH, int32_t sW, const int32_t* padsH, const int32_t* padsW,
                              int32_t dilH, int32_t dilW, int32_t group, int32_t M, int32_t Cg,
                              const Shape& input, bool positionalActivation = false);
// The chosen family's object, initialised; empty for a type without a kernel.
// padsH is (top, bottom), padsW (left, right).
std::shared_ptr<Convolution> createConvolution2D(KernelContext context, int32_t datatype,
                                                 int32_t kH, int32_t kW, int32_t sH, int32_t sW,
                                                 const int32_t* padsH, const int32_t* padsW,
                                                 int32_t dilH, int32_t dilW, int32_t group,
                                                 int32_t M, int32_t Cg, const Shape& input,
                                                 bool positionalActivation = false);

// The same for nSpatial axes; each array holds nSpatial values.
bool isConvolutionNDSupported(KernelContext context, int32_t datatype, int32_t nSpatial,
                              const int32_t* kernel, const int32_t* strides,
                              const int32_t* padsBegin, const int32_t* padsEnd,
                              const int32_t* dilations, int32_t group, int32_t M, int32_t Cg,
                              const Shape& input, bool positionalActivation = false);
std::shared_ptr<Convolution> createConvolutionND(KernelContext context, int32_t datatype,
                                                 int32_t nSpatial, const int32_t* kernel,
                                                 const int32_t* strides, const int32_t* padsBegin,
                                                 const int32_t* padsEnd, const int32_t* dilations,
                                                 int32_t group, int32_t M, int32_t Cg,
                                                 const Shape& input,
                                                 bool positionalActivation = false);

}  // namespace nodra::core::simd
