/*
 * Creates a shared thread pool and sets its thread count during construction.
 */
#include "api/nodra_instance.h"

namespace nodra {

NodraInstance::NodraInstance(uint32_t threadNum)
    : threadPool_(std::make_shared<Util::ThreadPool>(false)) {
    threadPool_->setThreadNum(threadNum);
}

NodraInstance::~NodraInstance() = default;

}  // namespace nodra
