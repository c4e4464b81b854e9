#include "core/simd/job.h"

#include <algorithm>
#include <exception>

#include "core/base/kernel_context.h"
#include "core/simd/aligned_alloc.h"
#include "core/simd/compute_scratch.h"

namespace nodra::core::simd {

Job::~Job() = default;

namespace {

// The block a thread lends the leased jobs it runs, and the one lent to the job it
// runs now. A job that starts while another's lease of the same thread is open (the
// thread took part in a nested list's jobs) gets a block of its own.
ThreadBlock& jobBlock() {
    thread_local ThreadBlock block;
    return block;
}

thread_local unsigned char* tLentWork = nullptr;

// Lends the thread's block for one job's run.
class JobLease {
public:
    explicit JobLease(uint64_t bytes) : previous_(tLentWork), lease_(jobBlock(), bytes) {
        tLentWork = lease_.data();
    }
    ~JobLease() { tLentWork = previous_; }
    JobLease(const JobLease&) = delete;
    JobLease& operator=(const JobLease&) = delete;

private:
    unsigned char* previous_;
    ThreadBlockLease lease_;
};

}  // namespace

unsigned char* Job::work(int32_t i) const {
    return leasedBytes_ != 0 ? tLentWork : records_[static_cast<size_t>(i)].work.get();
}

void Job::split(int32_t total, int32_t maxJobs, uint64_t workBytes, JobWork where) {
    const int32_t jobs = std::max<int32_t>(0, std::min(total, maxJobs));
    records_.resize(static_cast<size_t>(jobs));
    leasedBytes_ = 0;
    if (where == JobWork::Leased) {
        leasedBytes_ = workBytes;
        workBytes = 0;
    }
    if (jobs == 0) {
        return;
    }
    const int64_t q = total / jobs;
    const int64_t r = total % jobs;
    int64_t begin = 0;
    int64_t acc = 0;
    try {
        for (JobRecord& record : records_) {
            // r of the jobs are one longer, spread evenly: the running remainder
            // decides, so the first job is never longer and the last one is when r > 0.
            const int64_t s = r + acc;
            const bool longer = s >= jobs;
            acc = longer ? s - jobs : s;
            const int64_t end = begin + q + (longer ? 1 : 0);
            record.begin = static_cast<int32_t>(begin);
            record.end = static_cast<int32_t>(end);
            begin = end;

            record.work.reset();
            if (workBytes != 0) {
                allocateAlignedBytes(record.work, workBytes);
            }
        }
    } catch (...) {
        // Some records would keep ranges of the previous plan; running those could
        // write outside the new output, so nothing of the failed plan is kept.
        records_.clear();
        throw;
    }
}

namespace {

void runInOrder(int32_t jobs, const std::function<void(int32_t)>& runJob) {
    std::exception_ptr error;
    for (int32_t i = 0; i < jobs; ++i) {
        try {
            runJob(i);
        } catch (...) {
            error = std::current_exception();
        }
    }
    if (error) {
        std::rethrow_exception(error);
    }
}

// Runs the jobs as runJobs says, each with the scratch its record holds.
void runListed(const Job& job, const KernelContext& context,
               const std::function<void(int32_t)>& runJob) {
    const int32_t jobs = job.count();
    if (jobs == 0) {
        return;
    }
    if (jobs == 1) {
        runJob(0);
        return;
    }
    std::shared_ptr<util::ThreadPool> pool = lockThreadPool(context);
    if (!pool || pool->getThreadNum() <= 1) {
        runInOrder(jobs, runJob);
        return;
    }
    // The pool hands the jobs out one at a time to whichever thread is free.
    const auto call = [](const void* body, uint32_t i) {
        (*static_cast<const std::function<void(int32_t)>*>(body))(static_cast<int32_t>(i));
    };
    if (pool->runIndexed(static_cast<uint32_t>(jobs), call, &runJob, job.byThread())) {
        return;
    }
    // The scoped set waits for every submitted task on every exit path, so no task
    // outlives this frame (and the job object it refers to).
    util::ScopedTaskSet tasks(pool->createTaskSet(false));
    const std::function<void(int32_t)>* body = &runJob;
    for (int32_t i = 0; i < jobs; ++i) {
        tasks.add([body, i] { (*body)(i); });
    }
    tasks.wait();
}

}  // namespace

void runJobs(const Job& job, const KernelContext& context,
             const std::function<void(int32_t)>& runJob) {
    if (job.leasedBytes() != 0) {
        const uint64_t bytes = job.leasedBytes();
        runListed(job, context, [bytes, &runJob](int32_t i) {
            const JobLease lease(bytes);
            runJob(i);
        });
        return;
    }
    runListed(job, context, runJob);
}

}  // namespace nodra::core::simd
