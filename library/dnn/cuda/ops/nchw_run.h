// The run of the data-movement handles (gather, slice and pad, depth-space, scatter,
// resize): the handle's memories locked (a memory that has gone raises
// NodraDnnError), the output (memory 0) relabelled NCHW, each other memory taken in
// NCHW order (an NHWC one converted first; null for an absent optional one), the
// launch inside the module's device scope with its status checked, the profile wait
// and the output marked written.
#pragma once

#include <memory>
#include <vector>

#include "dnn/cuda/runtime/error.h"
#include "dnn/cuda/runtime/module.h"
#include "util/exceptions.h"

namespace nodra::dnn::cuda {

template <typename T>
template <typename H, typename Launch>
void CudaModule<T>::runNchw(DnnHandleRef handle, Launch&& launch) {
    const auto held = lockHandle<H>(handle);
    if (!held) throw util::exceptions::NodraInternalLogicError("Handle is already destroyed.");
    std::vector<std::shared_ptr<CudaMemory<T>>> memories;
    for (size_t k = 0; k < held->boundCount(); ++k)
        memories.push_back(held->template lockBound<T>(k));
    const DeviceScope scope(api_, device_);
    CudaMemory<T>& output = *memories[0];
    output.setLayout(kLayoutNchw);
    std::vector<const CudaMemory<T>*> views(memories.size(), nullptr);
    for (size_t k = 1; k < memories.size(); ++k)
        if (memories[k]) views[k] = &memories[k]->getInLayout(kLayoutNchw);
    checkCudaError(api_, launch(*held, output, views));
    if (profileMode_) checkCudaError(api_, api_.streamSynchronize());
    output.markWritten(false);
}

}  // namespace nodra::dnn::cuda
