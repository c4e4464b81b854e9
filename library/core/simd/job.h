// The job list of a kernel object: its iteration space split into contiguous
// ranges, each with its own 64-byte aligned scratch block, and the runner that
// executes one job inline or several as tasks on the engine's thread pool.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "core/simd/kernel_family.h"

namespace nodra::core::simd {

struct JobRecord {
    std::shared_ptr<unsigned char> work;  // empty when the split asked for no scratch
    int32_t begin = 0;
    int32_t end = 0;
};

class Job {
public:
    Job() = default;
    Job(const Job&) = delete;
    Job& operator=(const Job&) = delete;
    virtual ~Job();

    // Replaces the list by min(total, maxJobs) jobs covering [0, total): job i
    // starts at floor(i * total / jobs). Each job gets a fresh scratch block of
    // workBytes padded to a multiple of 64, or none when workBytes is 0. A
    // negative total or maxJobs counts as 0 (empty list). When an allocation
    // fails the list is left empty and std::bad_alloc propagates: the owner must
    // split again (and must not record the sizes of the failed plan).
    void split(int32_t total, int32_t maxJobs, uint64_t workBytes);

    // Jobs by thread (util::ThreadPool::runIndexed): thread t starts on the t-th
    // share of the list. For lists whose job i covers the same part of the data on
    // every call and in the layers before and after. Kept by split().
    void setByThread(bool byThread) { byThread_ = byThread; }
    bool byThread() const { return byThread_; }

    int32_t count() const { return static_cast<int32_t>(records_.size()); }
    const JobRecord& operator[](int32_t i) const { return records_[static_cast<size_t>(i)]; }
    const std::vector<JobRecord>& records() const { return records_; }

private:
    std::vector<JobRecord> records_;
    bool byThread_ = false;
};

// Runs runJob(i) for every job i of the list. One job runs on the calling thread
// and the pool is not touched; several jobs become one task each on the thread
// pool of the context's instance, and the caller takes part until all are done.
// Without a reachable pool (one thread, or the instance is gone) the jobs run in
// order on the calling thread. Either way every job runs even when one of them
// throws, and the error reaches the caller only after all jobs have ended.
void runJobs(const Job& job, const KernelContext& context,
             const std::function<void(int32_t)>& runJob);

}  // namespace nodra::core::simd
