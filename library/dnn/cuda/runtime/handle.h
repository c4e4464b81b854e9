// The base of the CUDA module's operator handles and the update by memory identity.
// A handle is made once per layer and run many times; it keeps weak references to
// the memories it writes and reads (output first, then the inputs in the order of
// the create operation), with the logical dims, rank and layout each had when the
// handle was built, since handles size their descriptors and launch records then.
//
// The engine asks before each reuse whether the handle still fits the layer's
// memories (the update operations): true exactly when the handle is alive and each
// stored reference names the memory passed now, still of the dims and layout it was
// built for. An absent optional memory is an empty reference and matches only an
// empty one; a stored memory that has expired never matches. A run whose memories
// are gone raises NodraDnnError, on which the layer falls back to the CPU.
#pragma once

#include <array>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <vector>

#include "dnn/cuda/runtime/memory.h"
#include "dnn/dnn_accelerator_module.h"
#include "util/exceptions.h"

namespace nodra::dnn::cuda {

// Whether a reference was never bound (not merely expired).
inline bool isEmptyReference(const DnnMemoryRef& memory) {
    const DnnMemoryRef none;
    return !memory.owner_before(none) && !none.owner_before(memory);
}

class Handle : public DnnHandleInterface {
public:
    virtual ~Handle() = default;

    // Stores the memories the handle is built for, with their current shapes.
    template <typename T>
    void bind(std::initializer_list<DnnMemoryRef> memories) {
        bindAll<T>(memories.begin(), memories.size());
    }
    template <typename T>
    void bindAll(const DnnMemoryRef* memories, size_t count) {
        bound_.clear();
        for (size_t i = 0; i < count; ++i) {
            Binding binding{memories[i], {}};
            if (const auto held = std::static_pointer_cast<CudaMemory<T>>(memories[i].lock()))
                binding.shape = shapeOf(*held);
            bound_.push_back(binding);
        }
    }

    // The update answer for these memories, in the order they were bound.
    template <typename T>
    bool isBoundTo(std::initializer_list<DnnMemoryRef> memories) const {
        return isBoundToAll<T>(memories.begin(), memories.size());
    }
    template <typename T>
    bool isBoundToAll(const DnnMemoryRef* memories, size_t count) const {
        if (count != bound_.size()) return false;
        for (size_t i = 0; i < count; ++i) {
            const Binding& binding = bound_[i];
            const DnnMemoryRef& memory = memories[i];
            if (isEmptyReference(binding.memory)) {
                if (!isEmptyReference(memory)) return false;
                continue;
            }
            const auto held = binding.memory.lock();
            if (!held || held != memory.lock()) return false;
            if (binding.shape != shapeOf(*std::static_pointer_cast<CudaMemory<T>>(held)))
                return false;
        }
        return true;
    }

    // Bound memory i for a run: empty for an absent optional memory; a memory that
    // has gone raises NodraDnnError.
    template <typename T>
    std::shared_ptr<CudaMemory<T>> lockBound(size_t i) const {
        const Binding& binding = bound_.at(i);
        if (isEmptyReference(binding.memory)) return nullptr;
        auto held = std::static_pointer_cast<CudaMemory<T>>(binding.memory.lock());
        if (!held) throw util::exceptions::NodraDnnError("The handle's memories are gone.");
        return held;
    }

    size_t boundCount() const { return bound_.size(); }

private:
    // Logical W, H, C, N, the rank and the layout.
    using Shape = std::array<uint32_t, 6>;
    struct Binding {
        DnnMemoryRef memory;
        Shape shape;
    };
    template <typename T>
    static Shape shapeOf(const CudaMemory<T>& memory) {
        const std::array<uint32_t, 4> dims = memory.logicalDims();
        return {dims[0], dims[1], dims[2], dims[3], memory.rank(), memory.layout()};
    }

    std::vector<Binding> bound_;
};

}  // namespace nodra::dnn::cuda
