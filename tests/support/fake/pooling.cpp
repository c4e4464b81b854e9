// The fake accelerator module's pooling operations, computed on the host; the stubs in
// fake_accelerator_module.cpp count each call and raise the faults asked for before they
// get here.
#include "support/fake/fake_module_parts.h"

namespace nodra::test {

namespace {

// Pools two-dimensional planes by maximum or average, with explicit padding at both ends of each
// axis. Queries and creations are both turned into a FakePoolingCall by one helper, so their
// logged records can be compared field by field. The handle keeps that record and its two
// memories; an update replaces the memories alone, and a run combines the recorded kernel, strides
// and pads with the shapes of the memories bound at that moment.
FakePoolingCall poolingCall(const dnn::DimXYZW& output, const dnn::DimXYZW& input, int32_t mode,
                            int32_t kernelH, int32_t kernelW, const int32_t* padsH,
                            const int32_t* padsW, int32_t strideH, int32_t strideW,
                            bool countIncludePad) {
    if (padsH == nullptr || padsW == nullptr) {
        throw FakeModuleMisuse("pooling: pads pointer is null");
    }
    // The pads are copied out, start then end, so the record does not depend on the caller's
    // arrays staying alive. Each pointer must reach two values.
    return FakePoolingCall{output,
                           input,
                           mode,
                           kernelH,
                           kernelW,
                           {padsH[0], padsH[1]},
                           {padsW[0], padsW[1]},
                           strideH,
                           strideW,
                           countIncludePad};
}

}  // namespace

bool FakeAcceleratorModule::isPoolingSupportedOnHost(const dnn::DnnShapeDescriptor* output,
                                                     const dnn::DnnShapeDescriptor* input,
                                                     int32_t mode, int32_t kernelH, int32_t kernelW,
                                                     const int32_t* padsH, const int32_t* padsW,
                                                     int32_t strideH, int32_t strideW,
                                                     bool countIncludePad) {
    if (output == nullptr || input == nullptr) {
        throw FakeModuleMisuse("isPoolingSupported: shape descriptor is null");
    }
    poolingQueries_.push_back(poolingCall(output->dims, input->dims, mode, kernelH, kernelW, padsH,
                                          padsW, strideH, strideW, countIncludePad));
    return options_.poolingSupported;
}

dnn::DnnHandleRef FakeAcceleratorModule::createPoolingHandleOnHost(
    dnn::DnnMemoryRef output, dnn::DnnMemoryRef input, int32_t mode, int32_t kernelH,
    int32_t kernelW, const int32_t* padsH, const int32_t* padsW, int32_t strideH, int32_t strideW,
    bool countIncludePad) {
    std::shared_ptr<Memory> out = lockMemory(output, "createPoolingHandle");
    std::shared_ptr<Memory> in = lockMemory(input, "createPoolingHandle");
    auto handle = std::make_shared<Handle>();
    handle->pooling = true;
    handle->poolingCall = poolingCall(out->shape, in->shape, mode, kernelH, kernelW, padsH, padsW,
                                      strideH, strideW, countIncludePad);
    handle->output = output;
    handle->input = input;
    poolingCreations_.push_back(handle->poolingCall);
    // This entry owns the handle. The caller gets a ref that does not keep it alive, so without
    // the entry the ref would be expired on return. The address is the key by which update and run
    // find it.
    handles_[handle.get()] = handle;
    return std::shared_ptr<dnn::DnnHandleInterface>(handle);
}

bool FakeAcceleratorModule::updatePoolingHandleOnHost(dnn::DnnHandleRef handle,
                                                      dnn::DnnMemoryRef output,
                                                      dnn::DnnMemoryRef input) {
    std::shared_ptr<dnn::DnnHandleInterface> locked = handle.lock();
    if (!locked || !options_.poolingUpdates) return false;
    auto found = handles_.find(locked.get());
    if (found == handles_.end() || !found->second->pooling) return false;
    // Both memories are looked up before either is stored, so a throw here leaves the old pair
    // bound.
    lockMemory(output, "updatePoolingHandle");
    lockMemory(input, "updatePoolingHandle");
    found->second->output = output;
    found->second->input = input;
    return true;
}

void FakeAcceleratorModule::runPoolingOnHost(dnn::DnnHandleRef handle) {
    std::shared_ptr<dnn::DnnHandleInterface> locked = handle.lock();
    // A dead ref and a live handle of the wrong kind raise different exception types, so callers
    // can tell the two apart.
    if (!locked) throw NodraInternalLogicError("Handle is already destroyed.");
    auto found = handles_.find(locked.get());
    if (found == handles_.end() || !found->second->pooling) {
        throw FakeModuleMisuse("runPooling: not a pooling handle of this module");
    }
    const Handle& h = *found->second;
    const FakePoolingCall& p = h.poolingCall;
    std::shared_ptr<Memory> out = lockMemory(h.output, "runPooling");
    std::shared_ptr<Memory> in = lockMemory(h.input, "runPooling");
    const dnn::DimXYZW is = in->shape;
    const dnn::DimXYZW os = out->shape;
    // The two outer axes are folded into one plane index, which is why only the product z * w has
    // to match between input and output.
    const int64_t planes = static_cast<int64_t>(is.z) * is.w;
    if (planes != static_cast<int64_t>(os.z) * os.w) {
        throw FakeModuleMisuse("runPooling: input and output planes differ");
    }
    std::vector<float> src(in->count());
    load(*in, 0, src.data(), src.size());
    std::vector<float> dst(out->count());
    for (int64_t plane = 0; plane < planes; ++plane) {
        for (int64_t oy = 0; oy < os.y; ++oy) {
            for (int64_t ox = 0; ox < os.x; ++ox) {
                // The window starts before the data by the leading pad. With strideW 2, kernelW 3
                // and a leading pad of 1, ox 0 covers x -1 to 1 and ox 1 covers x 1 to 3.
                const int64_t y0 = oy * p.strideH - p.padsH[0];
                const int64_t x0 = ox * p.strideW - p.padsW[0];
                float best = -std::numeric_limits<float>::infinity();
                double sum = 0.0;
                int64_t count = 0;
                for (int64_t y = y0; y < y0 + p.kernelH; ++y) {
                    for (int64_t x = x0; x < x0 + p.kernelW; ++x) {
                        const bool inside = y >= 0 && y < is.y && x >= 0 && x < is.x;
                        // Only the trailing edge is tested, as the window start already limits the
                        // leading side. A window may run past the trailing pad, and those cells
                        // are not counted: width 5, kernelW 2, strideW 2 and no pads give ox 2 the
                        // cells 4 and 5, of which only 4 counts.
                        const bool padded = y < is.y + p.padsH[1] && x < is.x + p.padsW[1];
                        if (inside) {
                            const float v = src[static_cast<size_t>((plane * is.y + y) * is.x + x)];
                            best = std::max(best, v);
                            sum += v;
                            ++count;
                        } else if (padded && p.countIncludePad) {
                            // Padding adds to the divisor but not to the sum. Values 1 and 2
                            // beside one padded cell average to 1 with countIncludePad and to 1.5
                            // without it.
                            ++count;
                        }
                    }
                }
                // Mode 0 is the maximum, and a window that touches no input yields negative
                // infinity. Other modes average, and an empty count gives 0 instead of a division
                // by zero.
                const float value = p.mode == 0 ? best
                                    : count > 0 ? static_cast<float>(sum / count)
                                                : 0.0f;
                dst[static_cast<size_t>((plane * os.y + oy) * os.x + ox)] = value;
            }
        }
    }
    store(*out, 0, dst.data(), dst.size());
}

}  // namespace nodra::test
