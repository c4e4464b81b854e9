// The process-wide table of kernel objects behind the element-wise and unary
// function tensor operations: one entry per (operation index, element type),
// settled on first use with whatever the creator returns (an empty entry records
// that the pair has no kernel) and never changed afterwards.
//
// Lookups and first uses may come from any number of threads at once (several
// engine instances predicting in parallel): the table is guarded by a mutex, and
// the creator runs under it, so each pair is created exactly once.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <unordered_map>

#include "core/base/tensor.h"

namespace nodra::core::tensor_op {

template <typename Kernel>
class KernelTable {
public:
    using Creator = std::shared_ptr<Kernel> (*)(int32_t op, int32_t datatype,
                                                const TensorOwner& owner);

    explicit KernelTable(Creator creator) : creator_(creator) {}
    KernelTable(const KernelTable&) = delete;
    KernelTable& operator=(const KernelTable&) = delete;

    // The entry of (op, datatype), created on first use; empty when the pair has
    // no kernel. A creator that throws stores nothing.
    std::shared_ptr<Kernel> get(int32_t op, int32_t datatype, const TensorOwner& owner) {
        std::lock_guard<std::mutex> lock(mutex_);
        auto& byType = table_[op];
        auto found = byType.find(datatype);
        if (found != byType.end()) {
            return found->second;
        }
        std::shared_ptr<Kernel> kernel = creator_(op, datatype, owner);
        byType.emplace(datatype, kernel);
        return kernel;
    }

    // The entry of (op, datatype) without creating it; empty when it is missing
    // or has no kernel.
    std::shared_ptr<Kernel> find(int32_t op, int32_t datatype) const {
        std::lock_guard<std::mutex> lock(mutex_);
        auto byType = table_.find(op);
        if (byType == table_.end()) {
            return nullptr;
        }
        auto found = byType->second.find(datatype);
        return found == byType->second.end() ? nullptr : found->second;
    }

    // Whether the pair has been settled (with or without a kernel).
    bool contains(int32_t op, int32_t datatype) const {
        std::lock_guard<std::mutex> lock(mutex_);
        auto byType = table_.find(op);
        return byType != table_.end() && byType->second.count(datatype) != 0;
    }

private:
    Creator creator_;
    mutable std::mutex mutex_;
    std::unordered_map<int32_t, std::unordered_map<int32_t, std::shared_ptr<Kernel>>> table_;
};

}  // namespace nodra::core::tensor_op
