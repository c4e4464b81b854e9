// The constant B of a product packed once for the tensor operations' packed form
// (tensor_op::gemmPackedB), kept while B's data, its blob's version and the sizes
// stay the same: a graph input frozen as a constant may be written again, and the
// blob's version tells a new value in the same buffer. Once packed, the layer may give
// up the blob's own copy of B (Blob::releaseCopiesForOwnForm): the packed copy then
// stands for B while the blob and its version stay, without B being read.
#pragma once

#include <cstdint>
#include <memory>

namespace nodra::blas {
struct SgemmPackedB;
}

namespace nodra::core {

class Blob;
class ConstTensor;

class PackedConstantB {
public:
    // Whether an N x K B gets a packed copy: weights above 64 MiB are not doubled.
    static bool fits(int32_t N, int32_t K) {
        return static_cast<uint64_t>(N) * static_cast<uint64_t>(K) <= (uint64_t{1} << 24);
    }

    // The packed copy of b (the data of `blob`, N x K), made by pack() when b, the
    // blob's version or the sizes changed since the last one; null where packing
    // gives nothing.
    template <typename Pack>
    const blas::SgemmPackedB* get(const Blob& blob, const ConstTensor& b, int32_t N, int32_t K,
                                  Pack&& pack) {
        if (!current(blob, b, N, K)) {
            packed_.reset();
            packed_ = pack();
            record(blob, b, N, K);
        }
        return packed_.get();
    }

    // Drops the copy: the next get() packs again.
    void reset() {
        packed_.reset();
        from_ = nullptr;
        blob_ = nullptr;
        dataReleased_ = false;
    }

    // After get(): packs `blob`'s B once more only after its data changes, and gives
    // up the blob's copy of B where it can be read again from the model; true when it
    // was given up (standing() then holds until the blob changes).
    bool releaseSource(Blob& blob);
    // The packed copy when B's copy was given up after packing it from this blob at
    // its present version with these sizes; null otherwise (B must be read).
    const blas::SgemmPackedB* standing(const Blob& blob, int32_t N, int32_t K) const;

private:
    bool current(const Blob& blob, const ConstTensor& b, int32_t N, int32_t K) const;
    void record(const Blob& blob, const ConstTensor& b, int32_t N, int32_t K);

    std::shared_ptr<const blas::SgemmPackedB> packed_;
    const void* from_ = nullptr;
    const Blob* blob_ = nullptr;
    bool dataReleased_ = false;
    int32_t version_ = 0;
    int32_t n_ = 0;
    int32_t k_ = 0;
};

}  // namespace nodra::core
