#include "support/kernel_table.h"

namespace nodra::test {

// The native build's answer. The emulated AVX-512 objects carry a strong
// definition that replaces this one (tests/core/simd/avx512_emulated_marker.cpp).
__attribute__((weak)) bool avx512Emulated() { return false; }

}  // namespace nodra::test
