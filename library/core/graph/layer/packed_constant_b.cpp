/*
 * Ties a layer's copy of a constant B to what it was made from: record() notes the data pointer,
 * blob, version and sizes, and the other methods compare against that note.
 */
#include "core/graph/layer/packed_constant_b.h"

#include "core/base/tensor.h"
#include "core/graph/blob.h"

namespace nodra::core {

bool ConstantBSource::current(const Blob& blob, const ConstTensor& b, int32_t N, int32_t K) const {
    return from_ == b.getData() && version_ == blob.getVersion() && n_ == N && k_ == K;
}

bool ConstantBSource::release(Blob& blob) {
    if (blob_ != &blob || dataReleased_) return false;
    dataReleased_ = blob.releaseCopiesForOwnForm();
    return dataReleased_;
}

bool ConstantBSource::stands(const Blob& blob, int32_t N, int32_t K) const {
    return dataReleased_ && blob_ == &blob && version_ == blob.getVersion() && n_ == N && k_ == K;
}

// Clearing dataReleased_ lets release() succeed once more, for the new copy.
void ConstantBSource::record(const Blob& blob, const ConstTensor& b, int32_t N, int32_t K) {
    from_ = b.getData();
    blob_ = &blob;
    dataReleased_ = false;
    version_ = blob.getVersion();
    n_ = N;
    k_ = K;
}

}  // namespace nodra::core
