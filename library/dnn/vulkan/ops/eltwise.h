// The element-wise operation group of the Vulkan module: dst = op(src0, src1, ...)
// with broadcasting. Without broadcasting one pipeline per operation form is shared
// by every handle of the module (sizes as push constants); a broadcast writes its
// sizes and source strides into the shader text, except that one or two sources
// broadcast through a shared pipeline with a two-dimensional dispatch and the strides
// as push constants. A tensor larger than one
// storage-buffer window is split into chunks, one dispatch each, recorded into one
// command buffer; broadcasting runs as one dispatch.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "dnn/dnn_accelerator_module.h"

namespace nodra::dnn::vulkan {

template <typename T>
class VulkanModule;

// What one element-wise shader is made for. `sources` holds the dimensions of every
// source (index 0 unused when in place); `single` marks sources of one element.
struct EltwiseShaderSpec {
    int32_t operation = 0;
    uint32_t count = 0;
    bool inPlace = false;
    bool broadcast = false;
    DimXYZW dst{};
    std::vector<DimXYZW> sources;
    std::vector<bool> single;
    uint32_t n = 0;
    uint32_t workGroupSize = 1;
    uint32_t globalSize = 1;
    // Reuse form: sizes, offsets and (broadcasting) the source strides come as push
    // constants, so the text depends only on the pipeline key; `loop` says whether
    // the dispatch covers fewer invocations than elements along x, `loopY` (the
    // broadcasting form's two-dimensional dispatch) along y.
    bool reuse = false;
    bool loop = false;
    bool loopY = false;
};

// A source's strides over the destination's x, y, z, w with 0 on every dimension
// along which it is repeated (the words of its coefficient vector).
std::array<uint32_t, 4> eltwiseSourceCoefficients(const DimXYZW& s);

// The complete shader text (type placeholders left in).
std::string eltwiseShaderText(const EltwiseShaderSpec& spec);

// The key under which the module shares the reuse form's pipeline: "Eltwise reuse "
// + operation, source count, 1 when the first source is given (0 in place); then
// without broadcasting ",0" and one digit per given source (1 when single), with
// broadcasting ",1" and one digit per destination dimension x, y, z, w (1 when it is
// 1); then the work-group size and the loop digit (x, then y when broadcasting).
std::string eltwiseReuseKey(const EltwiseShaderSpec& spec);

// Operation 0..18 over sources that match the destination, are single or broadcast to
// it. Without broadcasting any size is chunked; broadcasting needs every operand in
// one window (else the CPU runs it).
bool isVulkanEltwiseSupported(uint64_t storageBufferRange, uint64_t alignBytes,
                              uint32_t elementSize, const DnnShapeDescriptor& output,
                              uint32_t count, const DnnShapeDescriptor* inputs, int32_t operation);

// Test seam (never exported): broadcasts of one or two sources are recorded in the
// baked form as well, so that both forms run over the same cases.
void forceBakedEltwiseBroadcastForTesting(bool baked);

template <typename T>
DnnHandleRef createVulkanEltwiseHandle(VulkanModule<T>& module, DnnMemoryRef output, uint32_t count,
                                       const DnnMemoryRef* inputs, int32_t operation);

}  // namespace nodra::dnn::vulkan
