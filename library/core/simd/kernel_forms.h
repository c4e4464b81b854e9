// The second table of a kernel family, beside its {level, factory} table: the forms
// (schedules) its planner can choose for one problem. A row names the form, says
// whether it applies to a problem at an instruction-set level on a number of
// threads, and carries the family's own plan and run entries. Selection walks the
// rows in order and takes the first that applies, so the order of the rows is the
// order of preference; a row that serves one level only says so in its `applies`.
//
// Tests and benchmarks force a form by name (ScopedKernelForm); a forced form that
// does not apply to the problem is refused with NodraInvalidArgument, never run.
#pragma once

#include <string>
#include <vector>

#include "core/simd/kernel_family.h"
#include "util/exceptions.h"

namespace nodra::core::simd {

// One form of a family. Problem is the family's shape record; Plan and Run are the
// family's own entries (a planner function and a runner, or whatever the family's
// body needs), left to the family's types.
template <typename Problem, typename Plan, typename Run>
struct KernelForm {
    const char* name;
    bool (*applies)(const Problem& problem, IsaLevel level, int threads);
    Plan plan;
    Run run;
};

template <typename Problem, typename Plan, typename Run>
using KernelFormTable = std::vector<KernelForm<Problem, Plan, Run>>;

// The form forced for a family by the innermost live ScopedKernelForm; empty when none
// is. Process-wide: meant for tests and benchmarks, which force one form at a time.
std::string forcedKernelForm(const char* family);

// Forces `form` for `family` while the object lives (an empty name forces nothing).
class ScopedKernelForm {
public:
    ScopedKernelForm(const char* family, std::string form);
    ~ScopedKernelForm();
    ScopedKernelForm(const ScopedKernelForm&) = delete;
    ScopedKernelForm& operator=(const ScopedKernelForm&) = delete;

private:
    std::string family_;
    std::string previous_;
};

// The row named `name`; null when the table has none.
template <typename Problem, typename Plan, typename Run>
const KernelForm<Problem, Plan, Run>* findKernelForm(
    const KernelFormTable<Problem, Plan, Run>& table, const std::string& name) {
    for (const auto& row : table) {
        if (name == row.name) {
            return &row;
        }
    }
    return nullptr;
}

// The form a family runs for a problem: the forced one when a form is forced for the
// family (refused when the table has no such form or it does not apply), else the
// first row that applies; null when none does.
template <typename Problem, typename Plan, typename Run>
const KernelForm<Problem, Plan, Run>* selectKernelForm(
    const char* family, const KernelFormTable<Problem, Plan, Run>& table, const Problem& problem,
    IsaLevel level, int threads) {
    const std::string forced = forcedKernelForm(family);
    if (!forced.empty()) {
        const auto* row = findKernelForm(table, forced);
        if (row == nullptr) {
            throw util::exceptions::NodraInvalidArgument(std::string(family) +
                                                         " has no kernel form " + forced + ".");
        }
        if (!row->applies(problem, level, threads)) {
            throw util::exceptions::NodraInvalidArgument(
                std::string(family) + " kernel form " + forced +
                " does not apply to this problem at level " + isaLevelName(level) + ".");
        }
        return row;
    }
    for (const auto& row : table) {
        if (row.applies(problem, level, threads)) {
            return &row;
        }
    }
    return nullptr;
}

// The rows' names in table order (tests and benchmarks enumerate them).
template <typename Problem, typename Plan, typename Run>
std::vector<std::string> kernelFormNames(const KernelFormTable<Problem, Plan, Run>& table) {
    std::vector<std::string> names;
    names.reserve(table.size());
    for (const auto& row : table) {
        names.emplace_back(row.name);
    }
    return names;
}

}  // namespace nodra::core::simd
