// Linked into every test executable that runs emulated AVX-512 cores: replaces the
// weak native answer of tests/support/kernel_table.cpp.
#include "support/kernel_table.h"

namespace nodra::test {

bool avx512Emulated() { return true; }

}  // namespace nodra::test
