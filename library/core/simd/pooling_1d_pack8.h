// One-dimensional Pack8 pooling: pools axis 2 of an (N, C, L) tensor, possibly
// followed by axes of extent 1, eight output columns at a time (sixteen at the
// AVX-512 level), for windows of at most three positions with stride 1 and
// windows of two or three positions with stride 2. It runs the block loops of the
// two-dimensional Pack8 kernel on planes one row high (a stride-2 window's rows
// past the first lie outside the plane and contribute nothing). Variants: one row
// per level of pack8KernelTable(); the first admitted row is chosen once, at
// creation.
//
// Tensors: float32, rank 3 or more, dense; input and output share N and C. The
// output length is taken as given; window parts outside the input are never read
// and count as the kind's neutral value.
#pragma once

#include <cstdint>
#include <memory>

#include "core/simd/kernel_family.h"
#include "core/simd/pooling.h"
#include "core/simd/pooling_2d_pack8.h"

namespace nodra::core::simd::pooling_1d {

// The kernel objects show their state as the two-dimensional ones do (the factor
// rows are the one output row).
using Pack8 = pooling_2d::Pack8;

// 1: stride 1 (any kernel); 2: kernel 2, stride 2; 3: kernel 3, stride 2; 0: none
// of these (such a kernel computes nothing).
int32_t pack8WindowCase(int32_t kernel, int32_t stride);

// The family's levels, best first: the levels of the two-dimensional Pack8 kernel.
// pads = {before, after}; a null pointer reads as {0, 0}. Nothing is validated. A
// kernel raises NodraInvalidArgument for a missing or non-float32 tensor, ranks or
// N, C that differ between input and output, an axis after the pooled one that is
// not 1, a window larger than the padded input, or more than 2^31 - 1 blocks;
// NodraUnsettledShape for an unsettled shape; NodraInternalLogicError "Axis is out
// of range." below rank 3.
const KernelTable<Pooling1DFactory>& pack8KernelTable();

// The kernel of the first admitted level; never empty.
std::shared_ptr<Pooling> createPack8(KernelContext instance, int32_t kind, bool countIncludePad,
                                     int32_t kernel, int32_t stride, const int32_t* pads);

}  // namespace nodra::core::simd::pooling_1d
