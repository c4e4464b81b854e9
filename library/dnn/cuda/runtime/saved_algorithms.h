// The convolution algorithms the CUDA plug-in has chosen in this process, kept under
// a text key of the convolution's shapes and parameters so that a second identical
// convolution (on any module, of any device) measures nothing. Two tables: forward
// choices (algorithm, math type, tensor format) and backward-data choices of the
// deconvolutions (algorithm, math type). One mutex guards both: modules may be
// created on several threads. Nothing is written to disk.
//
// Key: the data type, ":s:" and the input's shape text, ":w:" and the weights' shape
// text, then ":" pad 1 ":" pad 2 ":" stride 1 ":" stride 2 ":" dilation 1 ":"
// dilation 2 ":" group. A shape text is the rank, then x, then y (rank above 1), z
// (above 2) and w (above 3), each after a ":".
//   float 1x3x224x224 by 64x3x7x7, pads 3, strides 2:
//   0:s:4:224:224:3:1:w:4:7:7:3:64:3:3:2:2:1:1:1
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>

namespace nodra::dnn::cuda {

// A shape as the key writes it: logical x (innermost), y, z, w and the rank.
struct AlgorithmKeyShape {
    uint32_t x = 1, y = 1, z = 1, w = 1, rank = 0;
};

// The parameters after the shapes, in key order.
struct AlgorithmKeyParameters {
    uint32_t pad1 = 0, pad2 = 0, stride1 = 1, stride2 = 1, dilation1 = 1, dilation2 = 1;
    int32_t dataType = 0;
    uint32_t group = 1;
};

std::string makeConvolutionAlgorithmKey(const AlgorithmKeyShape& input,
                                        const AlgorithmKeyShape& weights,
                                        const AlgorithmKeyParameters& parameters);

struct SavedForwardAlgorithm {
    int algorithm = 0;
    int mathType = 0;
    int tensorFormat = 0;
};
struct SavedBackwardDataAlgorithm {
    int algorithm = 0;
    int mathType = 0;
};

class SavedConvolutionAlgorithms {
public:
    // The entry stored under exactly this key; none when absent (a lookup never
    // inserts).
    std::optional<SavedForwardAlgorithm> findForward(const std::string& key) const;
    std::optional<SavedBackwardDataAlgorithm> findBackwardData(const std::string& key) const;
    // Stores the choice under the key, replacing an entry already there.
    void saveForward(const std::string& key, const SavedForwardAlgorithm& choice);
    void saveBackwardData(const std::string& key, const SavedBackwardDataAlgorithm& choice);
    size_t forwardCount() const;
    size_t backwardDataCount() const;

private:
    mutable std::mutex mutex_;
    std::map<std::string, SavedForwardAlgorithm> forward_;
    std::map<std::string, SavedBackwardDataAlgorithm> backwardData_;
};

}  // namespace nodra::dnn::cuda
