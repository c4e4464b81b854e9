#include "core/graph/layer/packed_constant_b.h"

#include "core/base/tensor.h"
#include "core/graph/blob.h"

namespace nodra::core {

bool PackedConstantB::current(const Blob& blob, const ConstTensor& b, int32_t N, int32_t K) const {
    return from_ == b.getData() && version_ == blob.getVersion() && n_ == N && k_ == K;
}

bool PackedConstantB::releaseSource(Blob& blob) {
    if (!packed_ || blob_ != &blob || dataReleased_) return false;
    dataReleased_ = blob.releaseCopiesForOwnForm();
    return dataReleased_;
}

const blas::SgemmPackedB* PackedConstantB::standing(const Blob& blob, int32_t N, int32_t K) const {
    const bool holds =
        dataReleased_ && blob_ == &blob && version_ == blob.getVersion() && n_ == N && k_ == K;
    return holds ? packed_.get() : nullptr;
}

void PackedConstantB::record(const Blob& blob, const ConstTensor& b, int32_t N, int32_t K) {
    from_ = b.getData();
    blob_ = &blob;
    dataReleased_ = false;
    version_ = blob.getVersion();
    n_ = N;
    k_ = K;
}

}  // namespace nodra::core
