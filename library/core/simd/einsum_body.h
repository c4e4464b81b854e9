// The einsum loop over a core's operations. Ops provides
//   F, kLanes               a float vector and its lane count (<= kEinsumMaxLanes)
//   zero()                  all lanes 0
//   gather(p, offsets, add, n)
//                           lane i (< n) = p[offsets[i] + add]; lanes at or past n
//                           read nothing and are 0 (their offsets, all kLanes of
//                           which may be loaded, are 0)
//   mul(a, b), add(a, b)    separate multiply and add (never fused)
//   store(p, v, n)          writes the first n lanes to p, nothing past them
// Each group of kLanes neighbouring outputs keeps one base offset per lane and
// operand (from its output indices); the summation indices walk as an odometer
// whose per-operand offset is shared by all lanes. Everything here has internal
// linkage.
#pragma once

#include <algorithm>
#include <cstdint>

#include "core/simd/einsum_kernels.h"

namespace nodra::core::simd {
namespace {

template <typename Ops>
void einsumEvaluateRange(const EinsumRange& plan, EinsumScratch scratch, float* out, int64_t first,
                         int64_t last) {
    constexpr int64_t kLanes = Ops::kLanes;
    const int64_t operands = plan.operandCount;
    for (int64_t group = first; group < last; group += kLanes) {
        const auto n = static_cast<int32_t>(std::min<int64_t>(kLanes, last - group));
        // Base offsets: output index o decomposed over the output loops, the last
        // varying fastest.
        // Lanes at or past n keep offset 0: a core may load all kLanes offsets.
        for (int64_t k = 0; k < operands * kLanes; ++k) scratch.laneOffsets[k] = 0;
        for (int32_t lane = 0; lane < n; ++lane) {
            auto rest = static_cast<uint64_t>(group + lane);
            for (int64_t i = plan.outLoops - 1; i >= 0; --i) {
                const uint64_t extent = plan.outExtents[i];
                const uint64_t index = rest % extent;
                rest /= extent;
                for (int64_t op = 0; op < operands; ++op) {
                    scratch.laneOffsets[op * kLanes + lane] +=
                        static_cast<int64_t>(index) * plan.outStrides[op * plan.outLoops + i];
                }
            }
        }
        auto sum = Ops::zero();
        for (int64_t op = 0; op < operands; ++op) scratch.sumOffsets[op] = 0;
        for (int64_t s = 0; s < plan.sumLoops; ++s) scratch.sumIndex[s] = 0;
        for (uint64_t u = 0; u < plan.sumCount; ++u) {
            auto product = Ops::gather(plan.data[0], scratch.laneOffsets, scratch.sumOffsets[0], n);
            for (int64_t op = 1; op < operands; ++op) {
                product =
                    Ops::mul(product, Ops::gather(plan.data[op], scratch.laneOffsets + op * kLanes,
                                                  scratch.sumOffsets[op], n));
            }
            sum = Ops::add(sum, product);
            // Next summation index, the last loop fastest.
            for (int64_t s = plan.sumLoops - 1; s >= 0; --s) {
                const uint64_t extent = plan.sumExtents[s];
                if (++scratch.sumIndex[s] < extent) {
                    for (int64_t op = 0; op < operands; ++op) {
                        scratch.sumOffsets[op] += plan.sumStrides[op * plan.sumLoops + s];
                    }
                    break;
                }
                scratch.sumIndex[s] = 0;
                for (int64_t op = 0; op < operands; ++op) {
                    scratch.sumOffsets[op] -=
                        static_cast<int64_t>(extent - 1) * plan.sumStrides[op * plan.sumLoops + s];
                }
            }
        }
        Ops::store(out + group, sum, n);
    }
}

}  // namespace
}  // namespace nodra::core::simd
