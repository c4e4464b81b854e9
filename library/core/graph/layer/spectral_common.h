// What the spectral layers (the windows, MelWeightMatrix, DFT and STFT) share: the
// cap on the lengths a model may ask for, checked before anything is allocated, and
// the loop that runs a batch of transforms of one length over the thread pool with
// one transform object per task.
#pragma once

#include <algorithm>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "audio/fft.h"
#include "core/base/kernel_context.h"
#include "core/tensor_op/parallel_elements.h"

namespace nodra::core {

class Blob;
class ConstTensor;

// The largest transform length, window size, mel band count and dft_length the
// layers accept (2^22, 16 MiB of float32 per row): a value in a model would
// otherwise drive allocations of gigabytes.
constexpr int64_t kMaxSpectralLength = int64_t{1} << 22;

// The warning of DFT and STFT when a complex signal is asked for onesided output
// (the first L / 2 + 1 bins of its full spectrum are written).
constexpr const char* kComplexOnesidedWarning =
    "If the input or window tensors are complex, then onesided output is not possible.";

// A value read from a model for a message: whole numbers in full, others as float.
std::string spectralValueText(float value);

// A length read from a model, truncated toward zero, when it is not negative and
// lies in [minimum, kMaxSpectralLength] after truncation; otherwise NodraInvalidLayer
// (status -10) of the layer with "<what> must be between <minimum> and 4194304, but
// is <value>." (NaN refused too).
int64_t checkedSpectralLength(float value, int64_t minimum, const char* what,
                              const std::string& layer, const std::string& type);

// The blob's values as float32: its float32 data in place (float16 through the
// view, which `view` keeps alive), data held in other types converted into `scratch`.
const float* readFloats(Blob& blob, std::shared_ptr<ConstTensor>& view,
                        std::vector<float>& scratch);

// Calls body(fft, first, last) on disjoint ranges covering [0, count) transforms of
// `length` points, spread over the context's pool; every task builds one transform
// object of that length and direction and uses it for all transforms of its range.
// The transforms are independent, so the results are those of one thread.
template <typename Body>
void forEachTransform(const KernelContext& context, uint64_t count, uint32_t length, bool forward,
                      const Body& body) {
    // A transform costs about length * log2(length) operations; 8 per point keeps
    // short batches on the calling thread.
    const uint64_t work = std::max<uint64_t>(1, uint64_t{length} * 8);
    tensor_op::parallelForElements(
        context, count, 1,
        [&](uint64_t first, uint64_t last) {
            audio::tovani::FFT fft(length, forward);
            body(fft, first, last);
        },
        work);
}

}  // namespace nodra::core
