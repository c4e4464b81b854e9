// The CUDA environment of the RMS normalization benchmark: RMS normalization over the innermost
// axis over rows of 768 and of 64 elements of a tensor of 4 Mi elements (norm_cuda.h), on the first
// FP32 and FP16 device records. Names read cuda/RmsNorm/rows<length>/<fp32|fp16>.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>

#include "norm_cuda.h"

namespace {

const int kRegistered = [] {
    for (const int32_t rowLength : {768, 64})
        for (const bool fp16 : {false, true}) {
            const std::string label =
                "cuda/RmsNorm/rows" + std::to_string(rowLength) + (fp16 ? "/fp16" : "/fp32");
            benchmark::RegisterBenchmark(
                label.c_str(),
                [rowLength, fp16](benchmark::State& s) { runCudaNorm(s, true, rowLength, fp16); })
                ->UseRealTime()
                ->Unit(benchmark::kMicrosecond);
        }
    return 0;
}();

}  // namespace
