// The CUDA environment of the sgemm benchmark: square products of 256 to 2048 and the
// transformer shapes (M 1 to 512 rows of 768 x 768, 3072 x 768 and 768 x 3072, B
// transposed) through the Gemm handle (cuda_gemm_bench.h). Names read
// cuda/sgemm/<group>/<M>x<N>x<K>/<fp32|fp16>.
#include <string>
#include <utility>

#include "cuda_gemm_bench.h"

namespace {

struct CudaShape {
    const char* group;
    bool transB;
    int32_t m, n, k;
};

const int kRegistered = [] {
    std::vector<CudaShape> shapes;
    for (int32_t s = 256; s <= 2048; s *= 2) shapes.push_back({"square_NN", false, s, s, s});
    for (int32_t m : {1, 32, 512})
        for (auto [n, k] : {std::pair{768, 768}, std::pair{3072, 768}, std::pair{768, 3072}})
            shapes.push_back({"transformer_NT", true, m, n, k});
    for (const CudaShape& s : shapes)
        for (const bool fp16 : {false, true}) {
            const std::string name = std::string("cuda/sgemm/") + s.group + "/" +
                                     std::to_string(s.m) + "x" + std::to_string(s.n) + "x" +
                                     std::to_string(s.k) + (fp16 ? "/fp16" : "/fp32");
            const CudaGemmDims out{s.n, s.m, 1, 1}, a{s.k, s.m, 1, 1};
            const CudaGemmDims b =
                s.transB ? CudaGemmDims{s.k, s.n, 1, 1} : CudaGemmDims{s.n, s.k, 1, 1};
            const bool transB = s.transB;
            benchmark::RegisterBenchmark(
                name.c_str(),
                [=](benchmark::State& st) { runCudaGemm(st, fp16, out, a, b, transB); })
                ->UseRealTime()
                ->Unit(benchmark::kMicrosecond);
        }
    return 0;
}();

}  // namespace
