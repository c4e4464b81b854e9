// Re-describes accelerator memories for one operator run (the module's
// reshapeMemory: another shape record, the same element count) and gives them their
// own records back afterwards, on every exit path: restore() after a successful run,
// the destructor after a failure (its own errors are then dropped, the run's error
// is the one reported).
#pragma once

#include <memory>
#include <utility>
#include <vector>

#include "dnn/dnn_accelerator_module.h"
#include "util/dim_xyzw.h"

namespace nodra::core {

class MemoryRedescription {
public:
    explicit MemoryRedescription(std::shared_ptr<dnn::DnnAcceleratorModule> module)
        : module_(std::move(module)) {}
    MemoryRedescription(const MemoryRedescription&) = delete;
    MemoryRedescription& operator=(const MemoryRedescription&) = delete;
    ~MemoryRedescription() {
        try {
            restore();
        } catch (...) {
            // The run failed already; that error is the one reported.
        }
    }

    // Gives the memory `record` until restore() sets `own` again.
    void set(const dnn::DnnMemoryRef& memory, const DimXYZW& record, const DimXYZW& own) {
        module_->reshapeMemory(memory, record, true);
        changed_.push_back({memory, own});
    }

    // Every re-described memory back to its own record, in the order they were set.
    void restore() {
        std::vector<std::pair<dnn::DnnMemoryRef, DimXYZW>> changed = std::move(changed_);
        changed_.clear();
        for (const auto& entry : changed) module_->reshapeMemory(entry.first, entry.second, false);
    }

private:
    std::shared_ptr<dnn::DnnAcceleratorModule> module_;
    std::vector<std::pair<dnn::DnnMemoryRef, DimXYZW>> changed_;
};

}  // namespace nodra::core
