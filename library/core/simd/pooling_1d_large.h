// One-dimensional Large pooling: pools axis 2 of an (N, C, L) tensor, possibly
// followed by axes of extent 1, one output element at a time, for windows of at
// least two positions, any stride. It runs the element loops of the
// two-dimensional Large kernel on planes one row high. Variants: AVX-512, AVX2
// (with FMA), SSE2 and portable, one row each of largeKernelTable(); the first
// admitted row is chosen once, at creation.
//
// Tensors: float32, rank 3 or more, dense; input and output share N and C. The
// output length is taken as given; window parts outside the input are never read
// and count as the kind's neutral value.
#pragma once

#include <cstdint>
#include <memory>

#include "core/simd/kernel_family.h"
#include "core/simd/pooling.h"
#include "core/simd/pooling_2d_large.h"

namespace nodra::core::simd::pooling_1d {

// The kernel objects show their state as the two-dimensional ones do (the factor
// rows are the one output row).
using Large = pooling_2d::Large;

// The family's levels, best first: AVX-512, AVX2 (with FMA), SSE2, portable; the element
// loops of the two-dimensional Large levels. pads = {before, after}; a null pointer
// reads as {0, 0}. Nothing is validated. A kernel raises NodraInvalidArgument for a
// missing or non-float32 tensor, ranks or N, C that differ between input and
// output, an axis after the pooled one that is not 1, a window larger than the
// padded input, or more than 2^31 - 1 output elements; NodraUnsettledShape for an
// unsettled shape; NodraInternalLogicError "Axis is out of range." below rank 3.
const KernelTable<Pooling1DFactory>& largeKernelTable();

// The kernel of the first admitted level; never empty.
std::shared_ptr<Pooling> createLarge(KernelContext instance, int32_t kind, bool countIncludePad,
                                     int32_t kernel, int32_t stride, const int32_t* pads);

}  // namespace nodra::core::simd::pooling_1d
