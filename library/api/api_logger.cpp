/*
 * Keeps one network's call log and the text of its latest call under a single mutex, so that
 * neither is read while a call is being recorded.
 */
#include "api/api_logger.h"

namespace nodra {

void APILogger::clearLastApi() {
    std::lock_guard<std::mutex> lock(mutex_);
    lastApi_.clear();
}

std::string APILogger::lastApi() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return lastApi_;
}

void APILogger::record(const std::string& line) {
    std::lock_guard<std::mutex> lock(mutex_);
    lastApi_ = line;
    log_ += line;
    log_ += '\n';
}

std::string APILogger::text() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return log_;
}

}  // namespace nodra
