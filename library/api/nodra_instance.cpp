#include "api/nodra_instance.h"

#include "core/simd/simd_blas_module.h"

namespace nodra {

NodraInstance::NodraInstance(uint32_t threadNum)
    : threadPool_(std::make_shared<Util::ThreadPool>(false)) {
    threadPool_->setThreadNum(threadNum);
    simdBlasModule_ = std::make_shared<blas::SimdBlasModule>(threadPool_);
}

NodraInstance::~NodraInstance() = default;

}  // namespace nodra
