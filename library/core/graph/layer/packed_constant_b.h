// A layer's own copy of the constant B of a product (packed once for the tensor
// operations' packed form, tensor_op::gemmPackedB, or copied as it is), kept while
// B's data, its blob's version and the sizes stay the same: a graph input frozen as
// a constant may be written again, and the blob's version tells a new value in the
// same buffer. Once made, the layer may give up the blob's own copy of B
// (Blob::releaseCopiesForOwnForm): the layer's copy then stands for B while the blob
// and its version stay, without B being read.
#pragma once

#include <cstdint>
#include <memory>

namespace nodra::blas {
struct SgemmPackedB;
}

namespace nodra::core {

class Blob;
class ConstTensor;

// What a copy of a constant B was made from: B's data, its blob and the blob's
// version, the sizes, and whether the blob's own copy was given up for it.
class ConstantBSource {
public:
    // Whether a copy made from `blob` holding b (N x K) is still b's.
    bool current(const Blob& blob, const ConstTensor& b, int32_t N, int32_t K) const;
    void record(const Blob& blob, const ConstTensor& b, int32_t N, int32_t K);
    // Gives up the blob's copy of B where it can be read again from the model, once
    // after each record(); true when it is given up.
    bool release(Blob& blob);
    // Whether the blob's copy was given up after recording this blob at its present
    // version with these sizes (the copy then stands for B without B being read).
    bool stands(const Blob& blob, int32_t N, int32_t K) const;
    void reset() {
        from_ = nullptr;
        blob_ = nullptr;
        dataReleased_ = false;
    }

private:
    const void* from_ = nullptr;
    const Blob* blob_ = nullptr;
    bool dataReleased_ = false;
    int32_t version_ = 0;
    int32_t n_ = 0;
    int32_t k_ = 0;
};

// A layer's own form of a constant B (Copy: the packed B, or B copied as it is),
// made again when B's data, its blob's version or the sizes change.
template <typename Copy>
class ConstantBCopy {
public:
    // The copy of b (the data of `blob`, N x K), made by make() when b, the blob's
    // version or the sizes changed since the last one; null where make gives none.
    template <typename Make>
    const Copy* get(const Blob& blob, const ConstTensor& b, int32_t N, int32_t K, Make&& make) {
        if (!source_.current(blob, b, N, K)) {
            copy_.reset();
            copy_ = make();
            source_.record(blob, b, N, K);
        }
        return copy_.get();
    }

    // Drops the copy: the next get() makes it again.
    void reset() {
        copy_.reset();
        source_.reset();
    }

    // After get(): makes the copy once more only after B's data changes, and gives
    // up the blob's copy of B where it can be read again from the model; true when
    // it was given up (standing() then holds until the blob changes).
    bool releaseSource(Blob& blob) { return copy_ && source_.release(blob); }
    // The copy when B's copy was given up after making it from this blob at its
    // present version with these sizes; null otherwise (B must be read).
    const Copy* standing(const Blob& blob, int32_t N, int32_t K) const {
        return source_.stands(blob, N, K) ? copy_.get() : nullptr;
    }

private:
    std::shared_ptr<const Copy> copy_;
    ConstantBSource source_;
};

class PackedConstantB : public ConstantBCopy<blas::SgemmPackedB> {
public:
    // Whether an N x K B gets a packed copy: weights above 64 MiB are not doubled.
    static bool fits(int32_t N, int32_t K) {
        return static_cast<uint64_t>(N) * static_cast<uint64_t>(K) <= (uint64_t{1} << 24);
    }
};

}  // namespace nodra::core
