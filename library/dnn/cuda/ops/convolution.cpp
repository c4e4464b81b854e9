// The convolution group of the CUDA module (ops/convolution.h).
#include "dnn/cuda/ops/convolution.h"

#include <limits>
#include <vector>

#include "dnn/cuda/ops/activation.h"
#include "dnn/cuda/runtime/error.h"
#include "dnn/cuda/runtime/module.h"
#include "dnn/cuda/runtime/saved_algorithms.h"
#include "util/exceptions.h"

namespace nodra::dnn::cuda {

using util::exceptions::NodraUnsupportedDnnLayer;

// Each descriptor is compared with 0 because a handle owns only what it has made: one without a
// bias has no biasDesc, and activationDesc is set only by the rank-3 fused path. A create that
// throws halfway therefore still frees the descriptors it had made when its handle goes out of
// scope.
ConvolutionHandle::~ConvolutionHandle() {
    if (convDesc != 0) api_.cudnnDestroyConvolutionDescriptor(convDesc);
    if (filterDesc != 0) api_.cudnnDestroyFilterDescriptor(filterDesc);
    if (inputDesc != 0) api_.cudnnDestroyTensorDescriptor(inputDesc);
    if (outputDesc != 0) api_.cudnnDestroyTensorDescriptor(outputDesc);
    if (biasDesc != 0) api_.cudnnDestroyTensorDescriptor(biasDesc);
    if (activationDesc != 0) api_.cudnnDestroyActivationDescriptor(activationDesc);
}

// Works from the innermost dimension outwards, each stride being the next dimension times the next
// stride. Dims {2, 3, 4, 5, 6} give 1, then 6, 5 * 6 = 30, 4 * 30 = 120 and 3 * 120 = 360, so
// {360, 120, 30, 6, 1}. The outermost extent, dims[0], does not enter the result.
std::array<int, 5> packedStrides(const std::array<int, 5>& dims) {
    std::array<int, 5> strides{};
    strides[4] = 1;
    for (int i = 3; i >= 0; --i) strides[i] = dims[i + 1] * strides[i + 1];
    return strides;
}

namespace {

// The time NCHW must save over NHWC before a half module on tensor cores keeps it.
constexpr float kNchwMarginMs = 10.0f;

// Creates only while the slot is still 0, so setConvolutionDescriptors can be called again on the
// same handle to set other values without leaking the first descriptors. The 2-d workspace sizing
// relies on this when it goes through both layouts with one handle.
void make(DeviceApi& api, LibraryObject* descriptor, int (DeviceApi::*create)(LibraryObject*)) {
    if (*descriptor == 0) checkCudnnError(api, (api.*create)(descriptor));
}

// The Nd form takes explicit strides instead of a layout number, so a rank-3 tensor is packed with
// the channels outside D, H and W whatever the setup's format says.
void setNd(DeviceApi& api, LibraryObject descriptor, int dataType, const std::array<int, 5>& dims) {
    const std::array<int, 5> strides = packedStrides(dims);
    checkCudnnError(
        api, api.cudnnSetTensorNdDescriptor(descriptor, dataType, 5, dims.data(), strides.data()));
}

}  // namespace

void setConvolutionDescriptors(DeviceApi& api, ConvolutionHandle& h, int rank,
                               const ConvolutionSetup& s) {
    make(api, &h.inputDesc, &DeviceApi::cudnnCreateTensorDescriptor);
    make(api, &h.outputDesc, &DeviceApi::cudnnCreateTensorDescriptor);
    make(api, &h.filterDesc, &DeviceApi::cudnnCreateFilterDescriptor);
    make(api, &h.convDesc, &DeviceApi::cudnnCreateConvolutionDescriptor);
    const int format = int(s.format), type = s.dataType;
    const LogicalDims &in = s.input, &out = s.output, &w = s.weight;
    // Taken from the count on each call, so a setup with biasCount 0 neither makes nor sets a bias
    // descriptor. runConvolution reads hasBias to decide whether a fourth bound memory exists.
    h.hasBias = s.biasCount != 0;
    if (h.hasBias) make(api, &h.biasDesc, &DeviceApi::cudnnCreateTensorDescriptor);
    const int bias = int(s.biasCount);
    switch (rank) {
        // cuDNN takes N, C, H, W in this order for either format, while logical dims are stored
        // innermost first, hence the falling indices: {224, 112, 3, 8} is passed as N 8, C 3, H
        // 112, W 224.
        case 2:
            checkCudnnError(api, api.cudnnSetTensor4dDescriptor(h.inputDesc, format, type, in[3],
                                                                in[2], in[1], in[0]));
            checkCudnnError(api, api.cudnnSetTensor4dDescriptor(h.outputDesc, format, type, out[3],
                                                                out[2], out[1], out[0]));
            // The bias is described as (1, count, 1, 1), one value per output channel, which lets
            // cudnnAddTensor broadcast it over the batch and both spatial axes.
            if (h.hasBias)
                checkCudnnError(
                    api, api.cudnnSetTensor4dDescriptor(h.biasDesc, format, type, 1, bias, 1, 1));
            // The 0 is cuDNN's NCHW, fixed for the filter even when the tensors are NHWC. That is
            // why the weights are requested in kLayoutNchw both at creation and in the run.
            checkCudnnError(
                api, api.cudnnSetFilter4dDescriptor(h.filterDesc, type, 0, w[3], w[2], w[1], w[0]));
            checkCudnnError(api, api.cudnnSetConvolution2dDescriptor(
                                     h.convDesc, s.pads[0], s.pads[1], s.strides[0], s.strides[1],
                                     s.dilations[0], s.dilations[1], kCudnnCrossCorrelation, type));
            break;
        // A one-dimensional convolution is handed to cuDNN as a two-dimensional one whose height
        // is L and whose width is 1. The dims therefore start at index 2 for N, not at 3.
        case 1:
            checkCudnnError(api, api.cudnnSetTensor4dDescriptor(h.inputDesc, format, type, in[2],
                                                                in[1], in[0], 1));
            checkCudnnError(api, api.cudnnSetTensor4dDescriptor(h.outputDesc, format, type, out[2],
                                                                out[1], out[0], 1));
            if (h.hasBias)
                checkCudnnError(
                    api, api.cudnnSetTensor4dDescriptor(h.biasDesc, format, type, 1, bias, 1, 1));
            checkCudnnError(
                api, api.cudnnSetFilter4dDescriptor(h.filterDesc, type, 0, w[2], w[1], w[0], 1));
            // The added width axis gets pad 0, stride 1 and dilation 1, which keeps its extent at
            // 1 through the pass.
            checkCudnnError(api, api.cudnnSetConvolution2dDescriptor(
                                     h.convDesc, s.pads[0], 0, s.strides[0], 1, s.dilations[0], 1,
                                     kCudnnCrossCorrelation, type));
            break;
        default: {
            // N and C come from the setup's own fields because a five-dimensional memory folds
            // them into one logical dim: a stored 32 could be 2 * 16 or 4 * 8.
            setNd(api, h.inputDesc, type,
                  {s.batch, s.inputChannels, int(in[2]), int(in[1]), int(in[0])});
            setNd(api, h.outputDesc, type,
                  {s.batch, s.outputChannels, int(out[2]), int(out[1]), int(out[0])});
            if (h.hasBias) setNd(api, h.biasDesc, type, {1, bias, 1, 1, 1});
            // The second filter extent is the number of input channels each group sees: 64
            // channels in 4 groups give 16.
            const int filter[5] = {s.outputChannels,
                                   int(uint32_t(s.inputChannels) / uint32_t(s.group)), int(w[2]),
                                   int(w[1]), int(w[0])};
            checkCudnnError(api, api.cudnnSetFilterNdDescriptor(h.filterDesc, type, 0, 5, filter));
            // Three-dimensional convolutions accumulate in float in both modules.
            checkCudnnError(api, api.cudnnSetConvolutionNdDescriptor(
                                     h.convDesc, 3, s.pads.data(), s.strides.data(),
                                     s.dilations.data(), kCudnnCrossCorrelation, 0));
            break;
        }
    }
    // A new cuDNN convolution descriptor already has group count 1, so the call is needed only
    // above that.
    if (s.group > 1) checkCudnnError(api, api.cudnnSetConvolutionGroupCount(h.convDesc, s.group));
    // Recorded after every descriptor was set without a failure. searchForward labels its results
    // with this value and runConvolution picks the layouts of input, output and bias from it, so
    // it has to match what the tensor descriptors were given.
    h.tensorFormat = s.format;
}

// Data type 2 is cuDNN's half type. The rules are independent vetoes, and an algorithm that none
// of them names is allowed.
bool isConvolutionAlgorithmAllowed(const std::string& deviceName, int dataType, int algorithm,
                                   size_t cudnnVersion) {
    if (dataType == 2 && algorithm == kFwdWinogradNonfused) return false;
    // Compares just the first 15 characters, the length of the literal, so a longer device name
    // with this beginning matches too, and a shorter name does not.
    if (deviceName.compare(0, 15, "NVIDIA Tegra X1") == 0 &&
        (algorithm == kFwdWinograd || algorithm == kFwdWinogradNonfused))
        return false;
    // cudnnGetVersion encodes the major version in thousands, so 7605 rejects the algorithm and
    // 8000 accepts it.
    if (cudnnVersion < 8000 && algorithm == kFwdImplicitPrecompGemm) return false;
    return true;
}

// Both limits must be passed for IMPLICIT_GEMM: a = 32 with a 56 x 56 output (b = 3136) takes it,
// while a = 16 with the same output, or a = 32 with a 7 x 7 output (b = 49), takes GEMM.
int chooseDepthwiseAlgorithm(uint64_t a, uint64_t b) {
    return a <= 16 || b < 64 ? kFwdGemm : kFwdImplicitGemm;
}

void takeFasterResult(const ConvolutionAlgorithmResult* results, int count, size_t workspaceBytes,
                      float penalty, uint32_t format, const std::string& deviceName, int dataType,
                      size_t cudnnVersion, ForwardChoice* choice, float* best) {
    for (int i = 0; i < count; ++i) {
        const ConvolutionAlgorithmResult& r = results[i];
        // A result that cuDNN could not run, or that needs more workspace than the module holds
        // now, is passed over. The size test keeps a later run within the buffer it hands to
        // cuDNN.
        if (r.status != 0 || r.memory > workspaceBytes ||
            !isConvolutionAlgorithmAllowed(deviceName, dataType, r.algorithm, cudnnVersion))
            continue;
        // `best` holds the time with its penalty, so it can be carried from one layout's search to
        // the next. With a penalty of 10, an NCHW time of 12 scores 22: an NHWC time of 15 then
        // replaces it, and one of 23 does not.
        const float score = r.time + penalty;
        if (score < *best) {
            *best = score;
            *choice = {r.algorithm, r.mathType, format};
        }
    }
}

namespace {

// The largest workspace a 2-d search may grow the module's to.
constexpr size_t kLargestWorkspace = 536870912;

// cuDNN's descriptor has one pad per axis, applied to both sides, so a pair such as begin 1 and
// end 2 cannot be expressed. The first n axes are compared.
bool symmetric(const int32_t* begin, const int32_t* end, int n) {
    for (int i = 0; i < n; ++i)
        if (begin[i] != end[i]) return false;
    return true;
}

// Yields null for an expired reference, which the callers take as "no bias". The cast is
// unchecked, so the memory must really hold elements of type T.
template <typename T>
std::shared_ptr<CudaMemory<T>> lockOptional(const DnnMemoryRef& memory) {
    return std::static_pointer_cast<CudaMemory<T>>(memory.lock());
}

// The descriptor setup from the memories (NCHW until a layout is chosen).
template <typename T>
ConvolutionSetup setupOf(const CudaMemory<T>& output, const CudaMemory<T>& input,
                         const CudaMemory<T>& weights, const CudaMemory<T>* bias, int32_t group) {
    ConvolutionSetup setup;
    setup.output = output.logicalDims();
    setup.input = input.logicalDims();
    setup.weight = weights.logicalDims();
    setup.biasCount = bias ? bias->elementCount() : 0;
    setup.group = group;
    setup.dataType = CudaModule<T>::kDataType;
    setup.format = kLayoutNchw;
    return setup;
}

// The rank goes into the key beside the dims, so shapes with equal dims but different ranks get
// different keys.
AlgorithmKeyShape keyShape(const LogicalDims& d, uint32_t rank) {
    return {d[0], d[1], d[2], d[3], rank};
}

// One cuDNN forward search on the handle's descriptors; the results walked into
// `choice`.
template <typename T>
void searchForward(CudaModule<T>& module, ConvolutionHandle& candidate, const void* x,
                   const void* w, void* y, float penalty, ForwardChoice* choice, float* best) {
    DeviceApi& api = module.api();
    int count = 0;
    // The maximum count sizes the result array before the search fills it. `returned` then says
    // how many entries are valid, and only those are walked.
    checkCudnnError(api,
                    api.cudnnGetConvolutionForwardAlgorithmMaxCount(module.cudnnHandle(), &count));
    std::vector<ConvolutionAlgorithmResult> results(size_t(count > 0 ? count : 0));
    int returned = 0;
    // The search executes the candidates on the buffers passed here, so the output's former
    // contents are lost. The algorithms share the module's workspace, which must therefore have
    // its final size before this call.
    checkCudnnError(api, api.cudnnFindConvolutionForwardAlgorithmEx(
                             module.cudnnHandle(), candidate.inputDesc, x, candidate.filterDesc, w,
                             candidate.convDesc, candidate.outputDesc, y, count, &returned,
                             results.data(), module.workspace(), module.workspaceBytes()));
    // The format comes from the candidate handle, so setConvolutionDescriptors must have run on it
    // first. When nothing is acceptable, `choice` and `best` keep the caller's values.
    takeFasterResult(results.data(), returned, module.workspaceBytes(), penalty,
                     candidate.tensorFormat, module.properties().name, CudaModule<T>::kDataType,
                     api.cudnnGetVersion(), choice, best);
}

// The handle of ranks 1 and 2 once the choice is made: the input's twin in the
// chosen layout (dims only), the output relabelled, the bias converted, the
// descriptors, algorithm and math type, and the in-place activation.
template <typename T>
DnnHandleRef buildHandle(CudaModule<T>& module, int rank, ConvolutionSetup setup,
                         const ForwardChoice& choice, const ConvolutionMemories& memories,
                         const DnnActivationArgsRef& args) {
    auto handle = std::make_shared<ConvolutionHandle>(module.api());
    const auto in = module.lockMemory(memories.input), out = module.lockMemory(memories.output);
    if (in->layout() != choice.format) in->ensureShadow();
    out->setLayout(choice.format);
    if (const auto b = lockOptional<T>(memories.bias)) b->getInLayout(choice.format);
    // `setup` is a by-value copy, and until here it still says NCHW from setupOf. The chosen
    // format has to be in place before the descriptors are set from it.
    setup.format = choice.format;
    setConvolutionDescriptors(module.api(), *handle, rank, setup);
    handle->algorithm = choice.algorithm;
    // The math type belongs to the convolution descriptor. This handle's descriptor is new, so
    // whatever was set on a search candidate has to be set again here.
    checkCudnnError(module.api(),
                    module.api().cudnnSetConvolutionMathType(handle->convDesc, choice.mathType));
    // The activation gets the output memory and an empty input, which makes it work in place. It
    // is kept as a separate handle that runConvolution starts after the bias has been added.
    if (!args.expired())
        handle->activationHandle = module.makeActivationHandle(memories.output, {}, args);
    bindConvolutionMemories<T>(*handle, memories);
    return module.registerHandle(handle);
}

}  // namespace

template <typename T>
bool CudaModule<T>::isConvolution1dSupported(const DnnShapeDescriptor*, const DnnShapeDescriptor*,
                                             const DnnShapeDescriptor*, const DnnShapeDescriptor*,
                                             int32_t padBegin, int32_t padEnd, int32_t, int32_t,
                                             int32_t, DnnActivationArgsRef) {
    // Only the pads decide; the shapes, stride, dilation, group and activation are not looked at.
    // Pads (1, 1) are accepted and (1, 2) refused.
    return padBegin == padEnd;
}

template <typename T>
bool CudaModule<T>::isConvolution2dSupported(const DnnShapeDescriptor*, const DnnShapeDescriptor*,
                                             const DnnShapeDescriptor*, const DnnShapeDescriptor*,
                                             const int32_t* padsBegin, const int32_t* padsEnd,
                                             const int32_t*, const int32_t*, int32_t,
                                             DnnActivationArgsRef) {
    // Both spatial axes must have equal begin and end pads. createConvolution2dHandle relies on
    // this, since it reads padsBegin and ignores the end pads.
    return symmetric(padsBegin, padsEnd, 2);
}

template <typename T>
bool CudaModule<T>::isConvolution3dSupported(const DnnShapeDescriptor*, const DnnShapeDescriptor*,
                                             const DnnShapeDescriptor*, const DnnShapeDescriptor*,
                                             int32_t, int32_t, int32_t, const int32_t* padsBegin,
                                             const int32_t* padsEnd, const int32_t*, const int32_t*,
                                             int32_t, DnnActivationArgsRef) {
    // The same test over three spatial axes. An activation that cannot be fused is not refused
    // here but by an exception in createConvolution3dHandle.
    return symmetric(padsBegin, padsEnd, 3);
}

// Settles the algorithm, math type and layout in one of three ways (saved entry, depthwise rule,
// measured search), then leaves the building to buildHandle. The two ways that decide something
// new also save it under the key, so the next create with equal shapes skips the measuring.
template <typename T>
DnnHandleRef CudaModule<T>::createConvolution2dHandle(DnnMemoryRef output, DnnMemoryRef input,
                                                      DnnMemoryRef weight, DnnMemoryRef bias,
                                                      const int32_t* padsBegin, const int32_t*,
                                                      const int32_t* strides,
                                                      const int32_t* dilations, int32_t group,
                                                      DnnActivationArgsRef args) {
    const DeviceScope scope(api_, device_);
    const auto in = lockMemory(input), out = lockMemory(output), w = lockMemory(weight);
    const auto b = lockOptional<T>(bias);
    // The weights stay in NCHW whichever layout wins, because the filter descriptor is always set
    // up that way.
    CudaMemory<T>& weights = w->getInLayout(kLayoutNchw);
    ConvolutionSetup setup = setupOf(*out, *in, weights, b.get(), group);
    // The third entry of pads, strides and dilations is filler, as the rank-2 descriptor reads
    // only the first two, height before width.
    setup.pads = {padsBegin[0], padsBegin[1], 0};
    setup.strides = {strides[0], strides[1], 1};
    setup.dilations = {dilations[0], dilations[1], 1};
    // The data type is part of the key, so a float and a half module do not pick up each other's
    // choice. Whether there is a bias or an activation is not part of it, and such variants share
    // one entry.
    const std::string key = makeConvolutionAlgorithmKey(
        keyShape(setup.input, in->rank()), keyShape(setup.weight, weights.rank()),
        {uint32_t(padsBegin[0]), uint32_t(padsBegin[1]), uint32_t(strides[0]), uint32_t(strides[1]),
         uint32_t(dilations[0]), uint32_t(dilations[1]), kDataType, uint32_t(group)});
    // Without a registry the choice is still made, but nothing is looked up or saved.
    const std::shared_ptr<CudaResource> resource = registry();
    const auto saved = resource ? resource->savedAlgorithms().findForward(key) : std::nullopt;
    // This fallback survives when the search finds no acceptable result, and it is then saved like
    // a measured one.
    ForwardChoice choice{kFwdImplicitGemm, kTensorOpMath, kLayoutNhwc};
    workspace();
    const LogicalDims& k = setup.weight;  // kW, kH, C / group, K
    if (saved) {
        // Depthwise here means one input channel per filter and exactly as many filters as groups.
        // With 32 groups, 32 filters match, while 64 filters (two per channel) go on to the
        // search, as does everything in a half module.
        choice = {saved->algorithm, saved->mathType, uint32_t(saved->tensorFormat)};
    } else if (k[2] == 1 && k[3] == uint32_t(group) && kDataType == 0) {
        // The products are formed in 64 bits so that large extents cannot wrap. Batch 1 with 32
        // groups gives a = 32, and a 56 x 56 output gives 3136, which selects IMPLICIT_GEMM.
        const uint64_t a = uint64_t(setup.output[3]) * uint32_t(group);
        const uint64_t spatial = uint64_t(setup.output[1]) * setup.output[0];
        choice = {chooseDepthwiseAlgorithm(a, spatial), kDefaultMath, kLayoutNchw};
        if (resource)
            resource->savedAlgorithms().saveForward(
                key, {choice.algorithm, choice.mathType, int(choice.format)});
    } else {
        // The workspace for the largest need of any algorithm in either layout.
        size_t largest = 0;
        {
            // The size query takes no bias descriptor, so the bias is dropped from this copy.
            // `setup` keeps it for the real handle.
            ConvolutionSetup sizing = setup;
            sizing.biasCount = 0;
            ConvolutionHandle temporary(api_);
            // One handle serves both layouts: the second pass resets the descriptors made in the
            // first. They are destroyed at the end of this block, before the measuring starts.
            for (const uint32_t format : {kLayoutNchw, kLayoutNhwc}) {
                sizing.format = format;
                setConvolutionDescriptors(api_, temporary, 2, sizing);
                for (int algorithm = 0; algorithm < 8; ++algorithm) {
                    size_t bytes = 0;
                    const int status = api_.cudnnGetConvolutionForwardWorkspaceSize(
                        cudnn_.get(), temporary.inputDesc, temporary.filterDesc, temporary.convDesc,
                        temporary.outputDesc, algorithm, &bytes);
                    // A failed status only means that this algorithm does not fit the
                    // configuration, so it is skipped instead of thrown. A need above the 512 MiB
                    // cap does not count either, so one greedy algorithm cannot blow up the
                    // workspace.
                    if (status == kCudnnStatusSuccess && bytes <= kLargestWorkspace &&
                        bytes > largest)
                        largest = bytes;
                }
            }
        }
        // Growing has to come before the search, since takeFasterResult rejects any result that
        // needs more than the workspace then holds. The buffer is never shrunk here.
        if (largest > workspaceBytes_) growWorkspace(largest);
        // Declared outside the loop so that both layouts compete for one minimum. NCHW goes first
        // and so keeps a tie.
        float best = std::numeric_limits<float>::infinity();
        for (const uint32_t format : {kLayoutNchw, kLayoutNhwc}) {
            if (format == kLayoutNhwc && !halfTensorCores_) continue;
            // Only a half module pays the margin. When NHWC is not tried, it is added to every
            // result alike and does not change which one wins.
            const float penalty = format == kLayoutNchw && kDataType == 2 ? kNchwMarginMs : 0.0f;
            ConvolutionHandle candidate(api_);
            ConvolutionSetup trial = setup;
            trial.format = format;
            setConvolutionDescriptors(api_, candidate, 2, trial);
            // A half module asks for plain tensor-core math, while a float module also lets cuDNN
            // convert the data down for it. takeFasterResult records the math type each result
            // reports, not the one requested here.
            checkCudnnError(api_,
                            api_.cudnnSetConvolutionMathType(
                                candidate.convDesc,
                                kDataType == 2 ? kTensorOpMath : kTensorOpMathAllowConversion));
            searchForward(*this, candidate, in->device(), weights.device(), out->device(), penalty,
                          &choice, &best);
        }
        if (resource)
            resource->savedAlgorithms().saveForward(
                key, {choice.algorithm, choice.mathType, int(choice.format)});
    }
    return buildHandle(*this, 2, setup, choice, {output, input, weight, bias}, args);
}

// Follows the 2-d create with two differences: the layout is always NCHW, so there is one search
// and no margin, and the workspace is not grown, so algorithms that need more than its present
// size are passed over.
template <typename T>
DnnHandleRef CudaModule<T>::createConvolution1dHandle(DnnMemoryRef output, DnnMemoryRef input,
                                                      DnnMemoryRef weight, DnnMemoryRef bias,
                                                      int32_t padBegin, int32_t, int32_t stride,
                                                      int32_t dilation, int32_t group,
                                                      DnnActivationArgsRef args) {
    const DeviceScope scope(api_, device_);
    const auto in = lockMemory(input), out = lockMemory(output), w = lockMemory(weight);
    const auto b = lockOptional<T>(bias);
    CudaMemory<T>& weights = w->getInLayout(kLayoutNchw);
    ConvolutionSetup setup = setupOf(*out, *in, weights, b.get(), group);
    setup.pads = {padBegin, 0, 0};
    setup.strides = {stride, 1, 1};
    setup.dilations = {dilation, 1, 1};
    const LogicalDims& x = setup.input;   // L, C, N
    const LogicalDims& k = setup.weight;  // kL, C / group, K
    // The shapes are written out with 1 as the fourth dim and rank 3, and the unused axis gets pad
    // 0, stride 1 and dilation 1, in line with the descriptors of rank 1.
    const std::string key =
        makeConvolutionAlgorithmKey({x[0], x[1], x[2], 1, 3}, {k[0], k[1], k[2], 1, 3},
                                    {uint32_t(padBegin), 0, uint32_t(stride), 1, uint32_t(dilation),
                                     1, kDataType, uint32_t(group)});
    const std::shared_ptr<CudaResource> resource = registry();
    const auto saved = resource ? resource->savedAlgorithms().findForward(key) : std::nullopt;
    ForwardChoice choice{kFwdImplicitGemm, kTensorOpMath, kLayoutNchw};
    workspace();
    if (saved) {
        // Only the algorithm and math type are taken from the entry; its stored format is not
        // read.
        choice.algorithm = saved->algorithm;
        choice.mathType = saved->mathType;
    } else {
        // The indices sit one lower than in the 2-d test because there is a single spatial axis.
        // The rule's b is then the output length alone: batch 4 with 8 groups gives a = 32, and a
        // length of 50 is below 64, so GEMM is taken.
        if (k[1] == 1 && k[2] == uint32_t(group) && kDataType == 0) {
            choice.algorithm =
                chooseDepthwiseAlgorithm(uint64_t(x[2]) * uint32_t(group), setup.output[0]);
            choice.mathType = kDefaultMath;
        } else {
            ConvolutionHandle candidate(api_);
            setConvolutionDescriptors(api_, candidate, 1, setup);
            checkCudnnError(api_,
                            api_.cudnnSetConvolutionMathType(
                                candidate.convDesc,
                                kDataType == 2 ? kTensorOpMath : kTensorOpMathAllowConversion));
            float best = std::numeric_limits<float>::infinity();
            searchForward(*this, candidate, in->device(), weights.device(), out->device(), 0.0f,
                          &choice, &best);
            choice.format = kLayoutNchw;
        }
        if (resource)
            resource->savedAlgorithms().saveForward(
                key, {choice.algorithm, choice.mathType, int(kLayoutNchw)});
    }
    // Holds on every path above, so buildHandle sets up the output, bias and descriptors in NCHW.
    choice.format = kLayoutNchw;
    return buildHandle(*this, 1, setup, choice, {output, input, weight, bias}, args);
}

// The search works directly on the final handle, since there is no layout to choose and the
// algorithm is fixed. Nothing is looked up or saved, so each create pays for a search.
template <typename T>
DnnHandleRef CudaModule<T>::createConvolution3dHandle(
    DnnMemoryRef output, DnnMemoryRef input, DnnMemoryRef weight, DnnMemoryRef bias,
    int32_t inputDim0, int32_t inputDim1, int32_t outputChannels, const int32_t* padsBegin,
    const int32_t*, const int32_t* strides, const int32_t* dilations, int32_t group,
    DnnActivationArgsRef args) {
    const DeviceScope scope(api_, device_);
    auto handle = std::make_shared<ConvolutionHandle>(api_);
    const auto in = lockMemory(input), out = lockMemory(output), w = lockMemory(weight);
    const auto b = lockOptional<T>(bias);
    if (in->layout() != kLayoutNchw) in->ensureShadow();
    out->setLayout(kLayoutNchw);
    CudaMemory<T>& weights = w->getInLayout(kLayoutNchw);
    // cuDNN's fused call is the only way an activation is run for rank 3, so both of its
    // conditions are checked here: the activation must be type 1, mapped to ReLU below, and a bias
    // must exist. Without activation args this block is skipped and a missing bias is fine.
    if (const auto activation = std::static_pointer_cast<ActivationArgs>(args.lock())) {
        if (activation->getActivationType() != 1)
            throw NodraUnsupportedDnnLayer(
                "convolution", "cudnn not support fused convolution-activation except relu");
        if (!b)
            throw NodraUnsupportedDnnLayer(
                "convolution", "cudnn not support fused convolution-activation without bias");
        handle->fusedActivation = true;
        // The descriptor goes straight into the handle, so its destructor frees it if a later step
        // throws.
        checkCudnnError(api_, api_.cudnnCreateActivationDescriptor(&handle->activationDesc));
        checkCudnnError(
            api_, api_.cudnnSetActivationDescriptor(handle->activationDesc, kCudnnActivationRelu,
                                                    kCudnnNotPropagateNan, 0.0));
    }
    if (b) b->getInLayout(kLayoutNchw);
    ConvolutionSetup setup = setupOf(*out, *in, weights, b.get(), group);
    setup.pads = {padsBegin[0], padsBegin[1], padsBegin[2]};
    setup.strides = {strides[0], strides[1], strides[2]};
    setup.dilations = {dilations[0], dilations[1], dilations[2]};
    // Passed in by the caller because the five-dimensional memories fold N and C into one logical
    // dim, from which the descriptors could not recover them.
    setup.batch = inputDim0;
    setup.inputChannels = inputDim1;
    setup.outputChannels = outputChannels;
    setConvolutionDescriptors(api_, *handle, 3, setup);
    // The search checks that cuDNN can run the configuration; IMPLICIT_GEMM runs it.
    ForwardChoice unused;
    float best = std::numeric_limits<float>::infinity();
    // An error status from cuDNN throws here and no handle is registered. An empty or unacceptable
    // result list does not throw, and the winner is discarded.
    searchForward(*this, *handle, in->device(), weights.device(), out->device(), 0.0f, &unused,
                  &best);
    handle->algorithm = kFwdImplicitGemm;
    bindConvolutionMemories<T>(*handle, {output, input, weight, bias});
    return registerHandle(handle);
}

template <typename T>
bool CudaModule<T>::updateConvolutionHandle(DnnHandleRef handle, DnnMemoryRef output,
                                            DnnMemoryRef input, DnnMemoryRef weight,
                                            DnnMemoryRef bias, DnnActivationArgsRef args) {
    const auto held = lockHandle<ConvolutionHandle>(handle);
    if (!held) return false;
    // The handle can be reused only with the very memories it was bound to; otherwise the answer
    // is false and nothing has been changed.
    if (!isBoundToConvolutionMemories<T>(*held, {output, input, weight, bias})) return false;
    // The activation was created on the output with an empty input, so it is checked with the same
    // pair, and its answer becomes the result of the whole update.
    if (held->activationHandle)
        return updateActivationHandle(
            std::static_pointer_cast<DnnHandleInterface>(held->activationHandle), output, {}, args);
    return true;
}

template <typename T>
void CudaModule<T>::runConvolution(DnnHandleRef handle) {
    const auto held = lockHandle<ConvolutionHandle>(handle);
    if (!held) throw util::exceptions::NodraInternalLogicError("Handle is already destroyed.");
    // The positions follow the binding order: output, input, weights, bias. Position 3 exists only
    // when a bias was bound, so hasBias is asked first.
    const auto out = held->lockBound<T>(0), in = held->lockBound<T>(1), w = held->lockBound<T>(2);
    const auto b = held->hasBias ? held->lockBound<T>(3) : nullptr;
    const DeviceScope scope(api_, device_);
    const uint32_t format = held->tensorFormat;
    // Brings the input into the layout the descriptors expect, and the output is labelled with the
    // same one before the kernel writes it. Skipping either would make data and descriptor
    // disagree.
    CudaMemory<T>& x = in->getInLayout(format);
    out->setLayout(format);
    CudaMemory<T>& weights = w->getInLayout(kLayoutNchw);
    const float one = 1.0f, zero = 0.0f;
    if (held->fusedActivation) {
        CudaMemory<T>& biasView = b->getInLayout(format);
        // The fused call computes activation(one * conv + zero * z + bias). The output stands in
        // for z as well, and its factor of zero keeps the old contents out of the result.
        checkCudnnError(
            api_, api_.cudnnConvolutionBiasActivationForward(
                      cudnn_.get(), &one, held->inputDesc, x.device(), held->filterDesc,
                      weights.device(), held->convDesc, held->algorithm, workspace(),
                      workspaceBytes_, &zero, held->outputDesc, out->device(), held->biasDesc,
                      biasView.device(), held->activationDesc, held->outputDesc, out->device()));
    } else {
        checkCudnnError(api_, api_.cudnnConvolutionForward(
                                  cudnn_.get(), &one, held->inputDesc, x.device(), held->filterDesc,
                                  weights.device(), held->convDesc, held->algorithm, workspace(),
                                  workspaceBytes_, &zero, held->outputDesc, out->device()));
        // Adds the bias in place as one * bias + one * output, broadcast per channel: a bias of 2
        // turns 0.5 into 2.5. It must follow the convolution, whose zero factor overwrites the
        // output, and precede the activation, which has to see the biased values.
        if (b) {
            CudaMemory<T>& biasView = b->getInLayout(format);
            checkCudnnError(
                api_, api_.cudnnAddTensor(cudnn_.get(), &one, held->biasDesc, biasView.device(),
                                          &one, held->outputDesc, out->device()));
        }
    }
    // GPU work is queued asynchronously, so in profile mode the stream is drained here for a
    // caller's timing to include the convolution. The separate activation is started after this
    // point.
    if (profileMode_) checkCudaError(api_, api_.streamSynchronize());
    out->markWritten(false);
    if (held->activationHandle)
        runActivation(std::static_pointer_cast<DnnHandleInterface>(held->activationHandle));
}

// The member templates are defined in this source file, so other units can link only against what
// is instantiated here. A new or changed signature in this group has to be repeated in the list.
#define NODRA_CUDA_CONVOLUTION_GROUP(T)                                                            \
    template bool CudaModule<T>::isConvolution1dSupported(                                         \
        const DnnShapeDescriptor*, const DnnShapeDescriptor*, const DnnShapeDescriptor*,           \
        const DnnShapeDescriptor*, int32_t, int32_t, int32_t, int32_t, int32_t,                    \
        DnnActivationArgsRef);                                                                     \
    template bool CudaModule<T>::isConvolution2dSupported(                                         \
        const DnnShapeDescriptor*, const DnnShapeDescriptor*, const DnnShapeDescriptor*,           \
        const DnnShapeDescriptor*, const int32_t*, const int32_t*, const int32_t*, const int32_t*, \
        int32_t, DnnActivationArgsRef);                                                            \
    template bool CudaModule<T>::isConvolution3dSupported(                                         \
        const DnnShapeDescriptor*, const DnnShapeDescriptor*, const DnnShapeDescriptor*,           \
        const DnnShapeDescriptor*, int32_t, int32_t, int32_t, const int32_t*, const int32_t*,      \
        const int32_t*, const int32_t*, int32_t, DnnActivationArgsRef);                            \
    template DnnHandleRef CudaModule<T>::createConvolution1dHandle(                                \
        DnnMemoryRef, DnnMemoryRef, DnnMemoryRef, DnnMemoryRef, int32_t, int32_t, int32_t,         \
        int32_t, int32_t, DnnActivationArgsRef);                                                   \
    template DnnHandleRef CudaModule<T>::createConvolution2dHandle(                                \
        DnnMemoryRef, DnnMemoryRef, DnnMemoryRef, DnnMemoryRef, const int32_t*, const int32_t*,    \
        const int32_t*, const int32_t*, int32_t, DnnActivationArgsRef);                            \
    template DnnHandleRef CudaModule<T>::createConvolution3dHandle(                                \
        DnnMemoryRef, DnnMemoryRef, DnnMemoryRef, DnnMemoryRef, int32_t, int32_t, int32_t,         \
        const int32_t*, const int32_t*, const int32_t*, const int32_t*, int32_t,                   \
        DnnActivationArgsRef);                                                                     \
    template bool CudaModule<T>::updateConvolutionHandle(DnnHandleRef, DnnMemoryRef, DnnMemoryRef, \
                                                         DnnMemoryRef, DnnMemoryRef,               \
                                                         DnnActivationArgsRef);                    \
    template void CudaModule<T>::runConvolution(DnnHandleRef);
// One expansion per element type of the module; a further type would need its own line to link.
NODRA_CUDA_CONVOLUTION_GROUP(float)
NODRA_CUDA_CONVOLUTION_GROUP(CudaHalf)
#undef NODRA_CUDA_CONVOLUTION_GROUP

}  // namespace nodra::dnn::cuda
