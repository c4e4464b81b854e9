// Compiled optimised and uninstrumented in every build (tests/CMakeLists.txt).
#include "support/transpose_reference.h"

#include "util/shape.h"

namespace nodra::test {

// Visits each output index and copies the one word it comes from. `src` must hold as many words as
// the product of `inDims`, since the offsets are not checked against its size.
std::vector<uint32_t> naiveTranspose(const std::vector<uint32_t>& src,
                                     const std::vector<uint32_t>& inDims,
                                     const std::vector<int32_t>& perm) {
    const core::Shape in(inDims);
    std::vector<uint32_t> outDims(perm.size());
    for (size_t k = 0; k < perm.size(); ++k) outDims[k] = inDims[perm[k]];
    const core::Shape out(outDims);
    const std::vector<uint64_t>& inStrides = in.strides();
    const std::vector<uint64_t>& outStrides = out.strides();
    std::vector<uint32_t> dst(src.size());
    core::Shape::forEachIndex(outDims, [&](const std::vector<uint32_t>& index) {
        uint64_t inOffset = 0;
        uint64_t outOffset = 0;
        for (size_t k = 0; k < perm.size(); ++k) {
            // Extents {2, 3} with perm {1, 0} have row-major input strides {3, 1} and output
            // strides {2, 1}, so output index {2, 0} copies src[2] to dst[4].
            inOffset += index[k] * inStrides[perm[k]];
            outOffset += index[k] * outStrides[k];
        }
        dst[outOffset] = src[inOffset];
    });
    return dst;
}

}  // namespace nodra::test
