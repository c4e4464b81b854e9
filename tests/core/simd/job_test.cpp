// Job lists of the kernel frame: the split into ranges with their scratch blocks
// (kept or leased), the aligned allocators, and running the jobs inline or on the
// thread pool.
// nodra:any-level RunJobs
#include "core/simd/job.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <limits>
#include <memory>
#include <mutex>
#include <new>
#include <random>
#include <thread>
#include <utility>
#include <vector>

#include "runtime/nodra_instance.h"
#include "core/simd/aligned_alloc.h"
#include "util/exceptions.h"

namespace job_test {

namespace simd = nodra::core::simd;
using nodra::NodraInstance;
using nodra::util::exceptions::NodraException;
using nodra::util::exceptions::NodraInvalidLayer;

namespace {

using Range = std::pair<int32_t, int32_t>;

// Reduces the records to half-open [begin, end) pairs, so that a whole split compares with one
// EXPECT_EQ.
std::vector<Range> rangesOf(const simd::Job& job) {
    std::vector<Range> ranges;
    for (const simd::JobRecord& r : job.records()) ranges.emplace_back(r.begin, r.end);
    return ranges;
}

// A null pointer passes too, as 0 % 64 is 0, so null has to be checked separately.
bool aligned64(const void* p) { return reinterpret_cast<uintptr_t>(p) % 64 == 0; }

TEST(JobSplit, Table) {
    struct Case {
        int32_t total, maxJobs;
        uint64_t workBytes;
        std::vector<Range> ranges;
        uint64_t scratch;  // usable bytes every block must have (0: no block)
    };
    // In the first row the borders are i * 10 / 4 rounded down: 0, 2, 5, 7, 10, and the 1 byte
    // asked for is padded to 64. With 3 items and 8 jobs the count is capped at 3, so no range is
    // empty. A total or job limit of zero or less gives no records at all.
    const Case cases[] = {
        {10, 4, 1, {{0, 2}, {2, 5}, {5, 7}, {7, 10}}, 64},
        {100, 6, 0, {{0, 16}, {16, 33}, {33, 50}, {50, 66}, {66, 83}, {83, 100}}, 0},
        {0, 8, 4096, {}, 0},
        {10, 0, 64, {}, 0},
        {3, 8, 0, {{0, 1}, {1, 2}, {2, 3}}, 0},
        {5, 1, 100, {{0, 5}}, 128},
        {-4, 3, 64, {}, 0},
        {7, -1, 64, {}, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.total << "," << c.maxJobs << "," << c.workBytes);
        simd::Job job;
        job.split(c.total, c.maxJobs, c.workBytes);
        EXPECT_EQ(rangesOf(job), c.ranges);
        std::vector<const void*> blocks;
        for (const simd::JobRecord& r : job.records()) {
            if (c.scratch == 0) {
                EXPECT_EQ(r.work, nullptr);
                continue;
            }
            ASSERT_NE(r.work, nullptr);
            EXPECT_TRUE(aligned64(r.work.get()));
            std::memset(r.work.get(), 0xA5, c.scratch);  // the sanitizer checks the size
            // Blocks of one kept list must all differ, since its jobs may run at the same time.
            for (const void* other : blocks) EXPECT_NE(other, r.work.get());
            blocks.push_back(r.work.get());
        }
    }
}

TEST(JobSplit, RangesStartAtFloorOfTheShare) {
    std::mt19937 rng(7);
    // The largest totals check the arithmetic: with 64 jobs, i * total reaches about 1.4e11, far
    // beyond 32 bits, so split must multiply in a wider type.
    std::vector<std::pair<int32_t, int32_t>> sizes = {
        {std::numeric_limits<int32_t>::max(), 7}, {std::numeric_limits<int32_t>::max(), 64}};
    for (int k = 0; k < 300; ++k) {
        // The total may come out as 0, which gives zero jobs; the job limit is at least 1.
        sizes.emplace_back(std::uniform_int_distribution<int32_t>(0, 5000)(rng),
                           std::uniform_int_distribution<int32_t>(1, 70)(rng));
    }
    for (auto [total, maxJobs] : sizes) {
        SCOPED_TRACE(testing::Message() << total << "/" << maxJobs);
        simd::Job job;
        job.split(total, maxJobs, 0);
        const int64_t jobs = std::min(total, maxJobs);
        ASSERT_EQ(job.count(), jobs);
        // Shortest range length; the guard avoids dividing by zero for an empty split.
        const int64_t q = jobs == 0 ? 0 : total / jobs;
        for (int64_t i = 0; i < jobs; ++i) {
            const simd::JobRecord& r = job[static_cast<int32_t>(i)];
            // Each end uses the formula of the next begin, so ranges meet without gap or overlap.
            // For 100 items in 6 jobs the borders 0, 16, 33, 50, 66, 83, 100 give lengths of 16 or
            // 17.
            EXPECT_EQ(r.begin, i * total / jobs);
            EXPECT_EQ(r.end, (i + 1) * total / jobs);
            const int64_t length = int64_t{r.end} - r.begin;
            EXPECT_TRUE(length == q || length == q + 1);
        }
        if (jobs > 0) {
            // The first range ends at total / jobs rounded down, so it has the short length q; a
            // remainder only lengthens later ones.
            EXPECT_EQ(job[0].end - job[0].begin, q);
            EXPECT_EQ(job[job.count() - 1].end, total);
        }
    }
}

TEST(JobSplit, ResplitReleasesOrReplacesScratch) {
    simd::Job job;
    job.split(40, 4, 256);
    // Weak pointers watch the blocks without owning them, so expired() tells exactly when the last
    // owner let go.
    std::vector<std::weak_ptr<unsigned char>> old;
    for (const simd::JobRecord& r : job.records()) old.push_back(r.work);
    std::shared_ptr<unsigned char> kept = job[0].work;  // another holder of block 0

    job.split(40, 2, 256);  // fewer jobs: the surplus records go
    ASSERT_EQ(job.count(), 2);
    EXPECT_TRUE(old[3].expired());
    EXPECT_TRUE(old[2].expired());
    EXPECT_TRUE(old[1].expired());   // replaced by a fresh block
    EXPECT_FALSE(old[0].expired());  // replaced, but still held by `kept`
    // A meaningful comparison only because kept still owns the old block: its address cannot have
    // been handed out again.
    EXPECT_NE(job[0].work, kept);

    std::vector<std::weak_ptr<unsigned char>> second;
    for (const simd::JobRecord& r : job.records()) second.push_back(r.work);
    job.split(40, 2, 0);  // same count, no scratch: every block released
    for (const simd::JobRecord& r : job.records()) EXPECT_EQ(r.work, nullptr);
    for (const auto& w : second) EXPECT_TRUE(w.expired());
}

TEST(JobSplit, FailedSplitLeavesNothingToRun) {
    simd::Job job;
    job.split(40, 4, 64);
    // Padding 2^64 - 11 bytes up to a multiple of 64 would wrap around to 0, so the size has to be
    // refused before it is rounded, not left to the allocator.
    EXPECT_THROW(job.split(80, 8, std::numeric_limits<uint64_t>::max() - 10), std::bad_alloc);
    // The four records of the earlier split are gone too, so a caller that catches the error and
    // still runs the list runs nothing.
    EXPECT_EQ(job.count(), 0);
    job.split(80, 8, 64);  // a new split recovers
    EXPECT_EQ(job.count(), 8);
}

TEST(AlignedAllocators, PadToSixtyFourAndReplaceTheOldBlock) {
    std::shared_ptr<float> floats;
    simd::allocateAlignedFloats(floats, 17);
    ASSERT_NE(floats, nullptr);
    EXPECT_TRUE(aligned64(floats.get()));
    std::memset(floats.get(), 0, 128);  // 17 floats padded to 128 bytes
    std::weak_ptr<float> first = floats;
    // 3 floats would fit into the 128 bytes already held, yet the old block is given up: the
    // allocator replaces and never reuses.
    simd::allocateAlignedFloats(floats, 3);
    EXPECT_TRUE(first.expired());

    std::shared_ptr<float> other = floats;  // a shared block survives its replacement
    std::weak_ptr<float> second = floats;
    simd::allocateAlignedFloats(floats, 1);
    EXPECT_FALSE(second.expired());
    // Both blocks are alive at this point, so different addresses prove that a new one was made.
    EXPECT_NE(floats, other);

    std::shared_ptr<int32_t> ints;
    // A count of zero still yields a real, aligned block, so callers need no special case for it.
    simd::allocateAlignedInts(ints, 0);
    EXPECT_NE(ints, nullptr);
    EXPECT_TRUE(aligned64(ints.get()));
    std::shared_ptr<uint64_t> words;
    // 9 words are 72 bytes, padded to 128, which the memset below fills to the end.
    simd::allocateAlignedUInt64s(words, 9);
    EXPECT_TRUE(aligned64(words.get()));
    std::memset(words.get(), 0, 128);
    std::shared_ptr<unsigned char> bytes;
    simd::allocateAlignedBytes(bytes, 65);
    EXPECT_TRUE(aligned64(bytes.get()));
    std::memset(bytes.get(), 0, 128);
}

TEST(AlignedAllocators, SizeThatDoesNotFitKeepsTheOldBlock) {
    std::shared_ptr<uint64_t> words;
    simd::allocateAlignedUInt64s(words, 4);
    uint64_t* before = words.get();
    // The count is 2^62 - 1, and times 8 bytes that is 2^65 - 8, which does not fit in 64 bits.
    // Wrapped and then padded it would come out as 0, so an unchecked product could pass as a tiny
    // request.
    EXPECT_THROW(simd::allocateAlignedUInt64s(words, std::numeric_limits<uint64_t>::max() / 4),
                 std::bad_alloc);
    // Unlike a failed Job::split, which empties its list, a failed allocation leaves the caller's
    // pointer as it was.
    EXPECT_EQ(words.get(), before);
}

// Records which thread ran each job and how often.
struct RunLog {
    // The counters get their final number here, because a vector of atomics cannot grow: atomics
    // can be neither copied nor moved.
    explicit RunLog(int32_t jobs) : runs(static_cast<size_t>(jobs)) {}
    std::vector<std::atomic<int>> runs;
    std::mutex mutex;
    std::vector<std::thread::id> threads;
    void record(int32_t i) {
        runs[static_cast<size_t>(i)]++;
        // Jobs call this from several threads; the counters are atomic, but the vector of ids
        // needs the lock.
        std::lock_guard<std::mutex> lock(mutex);
        threads.push_back(std::this_thread::get_id());
    }
};

TEST(RunJobs, OneJobRunsInlineWithoutThePool) {
    simd::Job job;
    job.split(5, 1, 0);
    // No instance at all: a single job never asks for the pool.
    RunLog log(1);
    simd::runJobs(job, nodra::core::KernelContext(), [&](int32_t i) { log.record(i); });
    EXPECT_EQ(log.runs[0].load(), 1);
    ASSERT_EQ(log.threads.size(), 1u);
    EXPECT_EQ(log.threads[0], std::this_thread::get_id());

    auto instance = std::make_shared<NodraInstance>(8);
    RunLog log8(1);
    // Eight threads are on offer this time, and the single job must still stay on the calling
    // thread.
    simd::runJobs(job, instance, [&](int32_t i) { log8.record(i); });
    ASSERT_EQ(log8.threads.size(), 1u);
    EXPECT_EQ(log8.threads[0], std::this_thread::get_id());
}

TEST(RunJobs, EveryJobRunsExactlyOnce) {
    for (uint32_t threads : {1u, 2u, 8u}) {
        for (int32_t maxJobs : {2, 3, 16, 64}) {
            SCOPED_TRACE(testing::Message() << threads << " threads, " << maxJobs << " jobs");
            auto instance = std::make_shared<NodraInstance>(threads);
            simd::Job job;
            job.split(1000, maxJobs, 64);
            // Counted per item and not per job, so an overlap, a gap and a job run twice all show
            // up as a count other than 1.
            std::vector<std::atomic<int>> hits(1000);
            simd::runJobs(job, instance, [&](int32_t i) {
                const simd::JobRecord& r = job[i];
                // Every job writes its own kept block while others run, which lets a race detector
                // notice shared scratch.
                std::memset(r.work.get(), i & 0xff, 64);
                for (int32_t k = r.begin; k < r.end; ++k) hits[static_cast<size_t>(k)]++;
            });
            for (const auto& h : hits) ASSERT_EQ(h.load(), 1);
        }
    }
}

TEST(RunJobs, EmptyListRunsNothing) {
    auto instance = std::make_shared<NodraInstance>(4);
    simd::Job job;
    job.split(0, 8, 4096);
    bool ran = false;
    simd::runJobs(job, instance, [&](int32_t) { ran = true; });
    EXPECT_FALSE(ran);
}

TEST(RunJobs, ErrorArrivesAfterEveryJobHasEnded) {
    for (uint32_t threads : {1u, 4u}) {
        SCOPED_TRACE(threads);
        auto instance = std::make_shared<NodraInstance>(threads);
        simd::Job job;
        // Twelve items in twelve jobs, so the job index is also the item index.
        job.split(12, 12, 0);
        std::vector<std::atomic<int>> done(12);
        try {
            simd::runJobs(job, instance, [&](int32_t i) {
                // Job 0 fails at once while the others sleep first. If runJobs passed the error on
                // early, their entries in done would still be 0, and the jobs would go on using
                // locals that are about to be destroyed.
                if (i == 0) throw NodraInvalidLayer("job failed");
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
                done[static_cast<size_t>(i)] = 1;
            });
            ADD_FAILURE() << "no error";
        } catch (const NodraException& e) {
            // Status and message must survive the way from the pool thread to the caller, not only
            // the fact that something failed.
            EXPECT_EQ(e.status(), -10);
            EXPECT_EQ(e.message(), "job failed");
        }
        // Starts at 1 because job 0 threw before setting its entry. With one thread this also
        // shows that the jobs after a failed one are still run.
        for (int32_t i = 1; i < 12; ++i) EXPECT_EQ(done[static_cast<size_t>(i)].load(), 1) << i;
    }
}

// Leased scratch: every running job gets a block of the asked size that no job
// running at the same time shares (each job fills its block and finds its pattern
// still there after the others had time to run), a job that runs another list's
// jobs inside its own (on its thread) gets a separate block for them, and the lists of one thread
// share its block instead of holding one per job.
TEST(RunJobs, LeasedScratchIsTheRunningJobsAlone) {
    struct Case {
        uint32_t threads;
        int32_t maxJobs;
        uint64_t bytes;
    };
    const Case cases[] = {{1, 1, 100}, {1, 6, 4096}, {2, 2, 64}, {4, 16, 1000}, {8, 64, 3000}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message()
                     << c.threads << " threads, " << c.maxJobs << " jobs, " << c.bytes << " bytes");
        auto instance = std::make_shared<NodraInstance>(c.threads);
        simd::Job job;
        job.split(64, c.maxJobs, c.bytes, simd::JobWork::Leased);
        // Reports the size as asked, without padding: 100 stays 100.
        EXPECT_EQ(job.leasedBytes(), c.bytes);
        for (const simd::JobRecord& r : job.records()) EXPECT_EQ(r.work, nullptr);
        simd::Job inner;
        inner.split(4, 4, 256, simd::JobWork::Leased);
        std::vector<std::atomic<int>> intact(static_cast<size_t>(job.count()));
        std::atomic<int> innerSeparate{0};
        simd::runJobs(job, instance, [&](int32_t i) {
            unsigned char* work = job.work(i);
            // Inside the lambda a failed assertion returns from this job only; its intact entry
            // then stays 0 and the loop after the run reports it.
            ASSERT_NE(work, nullptr);
            EXPECT_TRUE(aligned64(work));
            // There are at most 64 jobs, so i + 1 fits a byte, differs for every job and is never
            // 0, the value the inner jobs write.
            const auto mark = static_cast<unsigned char>(i + 1);
            std::memset(work, mark, c.bytes);  // the sanitizer checks the size
            if (i == 0) {
                // On this thread, inside this job's lease.
                simd::runJobs(inner, nodra::core::KernelContext(), [&](int32_t k) {
                    unsigned char* own = inner.work(k);
                    if (own != nullptr && own != work) innerSeparate++;
                    std::memset(own, 0, 256);
                });
            }
            // Holds the lease long enough for other jobs to start and overwrite the block if it
            // were shared.
            std::this_thread::sleep_for(std::chrono::microseconds(200));
            bool same = true;
            for (uint64_t b = 0; b < c.bytes; ++b) same = same && work[b] == mark;
            intact[static_cast<size_t>(i)] = same ? 1 : 0;
        });
        for (size_t i = 0; i < intact.size(); ++i) EXPECT_EQ(intact[i].load(), 1) << i;
        EXPECT_EQ(innerSeparate.load(), inner.count());
    }
    // One thread: a second list, smaller, runs in the block the first one grew.
    simd::Job large;
    // Runs first on purpose: after 8192 bytes, the 512 of the second list need no growth, so all 2
    // + 3 = 5 jobs must see one address.
    large.split(2, 2, 8192, simd::JobWork::Leased);
    simd::Job small;
    small.split(3, 3, 512, simd::JobWork::Leased);
    const nodra::core::KernelContext none;
    std::vector<unsigned char*> seen;
    simd::runJobs(large, none, [&](int32_t i) { seen.push_back(large.work(i)); });
    simd::runJobs(small, none, [&](int32_t i) { seen.push_back(small.work(i)); });
    ASSERT_EQ(seen.size(), 5u);
    for (unsigned char* w : seen) EXPECT_EQ(w, seen[0]);
    // Kept scratch is the record's own block.
    simd::Job kept;
    kept.split(4, 2, 64);
    // Kept blocks belong to the records, so work() can be asked here outside any run.
    for (int32_t i = 0; i < kept.count(); ++i) EXPECT_EQ(kept.work(i), kept[i].work.get());
    EXPECT_EQ(kept.leasedBytes(), 0u);
}

TEST(RunJobs, GoneInstanceRunsOnTheCaller) {
    nodra::core::KernelContext context;
    {
        auto instance = std::make_shared<NodraInstance>(4);
        // The context must not keep the instance alive; when the block ends the pool is gone, and
        // all three jobs have to fall back to the calling thread.
        context = instance;
    }
    simd::Job job;
    job.split(9, 3, 0);
    RunLog log(3);
    simd::runJobs(job, context, [&](int32_t i) { log.record(i); });
    for (const auto& r : log.runs) EXPECT_EQ(r.load(), 1);
    for (const auto& id : log.threads) EXPECT_EQ(id, std::this_thread::get_id());
}

}  // namespace
}  // namespace job_test
