// The CUDA environment of the matmul benchmark: its three cases through the Gemm
// handle (cuda_gemm_bench.h): attention_QK (12 strided-batched products of 128 x 64
// by 64 x 128, B transposed), ffn_folded (4 x 128 rows by a shared 768 x 3072) and
// many_small (512 products of 16 x 16). Names read cuda/matmul/<case>/<fp32|fp16>.
#include <string>

#include "cuda_gemm_bench.h"

namespace {

struct CudaCase {
    const char* name;
    CudaGemmDims out, a, b;
    bool transB;
};

const int kRegistered = [] {
    const CudaCase cases[] = {
        {"attention_QK", {128, 128, 12, 1}, {64, 128, 12, 1}, {64, 128, 12, 1}, true},
        {"ffn_folded", {3072, 128, 4, 1}, {768, 128, 4, 1}, {3072, 768, 1, 1}, false},
        {"many_small", {16, 16, 512, 1}, {16, 16, 512, 1}, {16, 16, 512, 1}, false},
    };
    for (const CudaCase& c : cases)
        for (const bool fp16 : {false, true}) {
            const std::string name =
                std::string("cuda/matmul/") + c.name + (fp16 ? "/fp16" : "/fp32");
            benchmark::RegisterBenchmark(name.c_str(),
                                         [c, fp16](benchmark::State& st) {
                                             runCudaGemm(st, fp16, c.out, c.a, c.b, c.transB);
                                         })
                ->UseRealTime()
                ->Unit(benchmark::kMicrosecond);
        }
    return 0;
}();

}  // namespace
