// The saved convolution algorithms of runtime/saved_algorithms.h.
#include "dnn/cuda/runtime/saved_algorithms.h"

namespace nodra::dnn::cuda {

namespace {
// Turns a convolution's shapes and parameters into a text key and keeps chosen algorithms in two
// maps under such keys. A lookup succeeds only for the exact text used when saving. Each find or
// save holds the mutex just for its own call, so the pair is not one atomic step.
void appendShape(std::string& key, const AlgorithmKeyShape& shape) {
    key += std::to_string(shape.rank) + ":" + std::to_string(shape.x);
    // Axes beyond the rank are left out: rank 2 with x 8 and y 3 gives 2:8:3 whatever z and w
    // hold.
    if (shape.rank > 1) key += ":" + std::to_string(shape.y);
    if (shape.rank > 2) key += ":" + std::to_string(shape.z);
    if (shape.rank > 3) key += ":" + std::to_string(shape.w);
}
}  // namespace

std::string makeConvolutionAlgorithmKey(const AlgorithmKeyShape& input,
                                        const AlgorithmKeyShape& weights,
                                        const AlgorithmKeyParameters& p) {
    std::string key = std::to_string(p.dataType) + ":s:";
    appendShape(key, input);
    key += ":w:";
    appendShape(key, weights);
    // The numbers carry no labels, so position alone tells pad 1 from pad 2; reordering the list
    // changes the meaning of a key.
    for (const uint32_t value :
         {p.pad1, p.pad2, p.stride1, p.stride2, p.dilation1, p.dilation2, p.group})
        key += ":" + std::to_string(value);
    return key;
}

std::optional<SavedForwardAlgorithm> SavedConvolutionAlgorithms::findForward(
    const std::string& key) const {
    const std::lock_guard<std::mutex> lock(mutex_);
    const auto found = forward_.find(key);
    if (found == forward_.end()) return std::nullopt;
    // The caller gets a copy, which a later save cannot change once the lock is released.
    return found->second;
}

std::optional<SavedBackwardDataAlgorithm> SavedConvolutionAlgorithms::findBackwardData(
    const std::string& key) const {
    const std::lock_guard<std::mutex> lock(mutex_);
    const auto found = backwardData_.find(key);
    if (found == backwardData_.end()) return std::nullopt;
    return found->second;
}

void SavedConvolutionAlgorithms::saveForward(const std::string& key,
                                             const SavedForwardAlgorithm& choice) {
    const std::lock_guard<std::mutex> lock(mutex_);
    // When two threads miss the same key and both save, the later choice stays.
    forward_[key] = choice;
}

void SavedConvolutionAlgorithms::saveBackwardData(const std::string& key,
                                                  const SavedBackwardDataAlgorithm& choice) {
    const std::lock_guard<std::mutex> lock(mutex_);
    backwardData_[key] = choice;
}

size_t SavedConvolutionAlgorithms::forwardCount() const {
    const std::lock_guard<std::mutex> lock(mutex_);
    return forward_.size();
}

size_t SavedConvolutionAlgorithms::backwardDataCount() const {
    const std::lock_guard<std::mutex> lock(mutex_);
    return backwardData_.size();
}

}  // namespace nodra::dnn::cuda
