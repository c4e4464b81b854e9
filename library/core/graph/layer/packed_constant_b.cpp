#include "core/graph/layer/packed_constant_b.h"

#include "core/base/tensor.h"
#include "core/graph/blob.h"

namespace nodra::core {

bool PackedConstantB::current(const Blob& blob, const ConstTensor& b, int32_t N, int32_t K) const {
    return from_ == b.getData() && version_ == blob.getVersion() && n_ == N && k_ == K;
}

void PackedConstantB::record(const Blob& blob, const ConstTensor& b, int32_t N, int32_t K) {
    from_ = b.getData();
    version_ = blob.getVersion();
    n_ = N;
    k_ = K;
}

}  // namespace nodra::core
