// The job list of a kernel object: its iteration space split into contiguous
// ranges, each with a 64-byte aligned scratch block (its own, or one lent by the
// thread that runs it), and the runner that executes one job inline or several as
// tasks on the engine's thread pool.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "core/simd/kernel_family.h"

namespace nodra::core::simd {

struct JobRecord {
    std::shared_ptr<unsigned char> work;  // empty without scratch or with leased scratch
    int32_t begin = 0;
    int32_t end = 0;
};

// Where a job's scratch lives. Kept: a block per job, allocated by split and kept
// from one compute to the next with its contents (a family may prepare it once, at
// plan). Leased: one block of the thread running the job, lent for that job's run
// only, its contents undefined at the start; the thread's block grows to the largest
// request it has served and is shared by the jobs of every layer (a block per job
// and layer grows with the job count, i.e. with the threads; bench/notes/memory.md).
enum class JobWork { Kept, Leased };

class Job {
public:
    Job() = default;
    Job(const Job&) = delete;
    Job& operator=(const Job&) = delete;
    virtual ~Job();

    // Replaces the list by min(total, maxJobs) jobs covering [0, total): job i
    // starts at floor(i * total / jobs). Each job gets a fresh scratch block of
    // workBytes padded to a multiple of 64, or none when workBytes is 0; with
    // JobWork::Leased nothing is allocated here and runJobs lends each running job
    // a block of that size. A negative total or maxJobs counts as 0 (empty list).
    // When an allocation fails the list is left empty and std::bad_alloc
    // propagates: the owner must split again (and must not record the sizes of the
    // failed plan).
    void split(int32_t total, int32_t maxJobs, uint64_t workBytes, JobWork where = JobWork::Kept);

    // Job i's scratch, read by the job while it runs (inside runJobs): its own
    // block, or the block lent to it; null when the split asked for none.
    unsigned char* work(int32_t i) const;

    // Bytes runJobs lends each job; 0 for kept scratch or none.
    uint64_t leasedBytes() const { return leasedBytes_; }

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
    uint64_t leasedBytes_ = 0;
    bool byThread_ = false;
};

// Runs runJob(i) for every job i of the list, lending each a block when its scratch
// is leased. One job runs on the calling thread and the pool is not touched; several
// jobs become one task each on the thread pool of the context's instance, and the
// caller takes part until all are done.
// Without a reachable pool (one thread, or the instance is gone) the jobs run in
// order on the calling thread. Either way every job runs even when one of them
// throws, and the error reaches the caller only after all jobs have ended.
void runJobs(const Job& job, const KernelContext& context,
             const std::function<void(int32_t)>& runJob);

}  // namespace nodra::core::simd
