// The fiber scheduler of host/block_emulator.h.
#include "dnn/cuda/kernels/host/block_emulator.h"

#include <ucontext.h>

#include <cstring>
#include <memory>
#include <vector>

#if defined(__SANITIZE_ADDRESS__)
// GCC announces the sanitizer by a macro, Clang through __has_feature. The latter is tested in a
// nested #if because a preprocessor without it could not parse the call in the same condition.
#define NODRA_EMULATOR_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define NODRA_EMULATOR_ASAN 1
#endif
#endif
#if defined(NODRA_EMULATOR_ASAN)
#include <sanitizer/common_interface_defs.h>
#endif

namespace nodra::dnn::cuda::kernels::host {

namespace {

// Enough for the items' frames under the sanitizers.
constexpr size_t kFiberStackBytes = 256 * 1024;
constexpr unsigned kWarp = 32;

// Ready may be resumed, AtBarrier waits for the whole block, AtShuffle for its warp alone, and
// Done lasts until the next block starts.
enum class FiberState { Ready, AtBarrier, AtShuffle, Done };

struct Fiber {
    ucontext_t context{};
    std::unique_ptr<char[]> stack;
    FiberState state = FiberState::Ready;
    const void* site = nullptr;  // the barrier's call site
    unsigned shuffles = 0;       // shuffles taken in this block (their exchange's parity)
    // AddressSanitizer's handle for this fiber's fake stack, stored on leaving and given back on
    // arrival.
    void* fakeStack = nullptr;
};

}  // namespace

// Runs the fibers of one block at a time and is reused from block to block. run resumes the ready
// fibers in index order; barrier and shuffleDown mark the current fiber as waiting and yield to
// run, which then releases full warps or, failing that, the whole block.
class BlockRun {
public:
    // `body` is kept by reference and must outlive the object. The exchange table has two halves
    // of one float per thread.
    BlockRun(unsigned threads, size_t sharedBytes,
             const std::function<void(const EmulatedBlock&)>& body)
        : fibers_(threads), shared_(sharedBytes), exchange_(2 * size_t(threads)), body_(body) {
        for (Fiber& fiber : fibers_) fiber.stack.reset(new char[kFiberStackBytes]);
    }

    std::string run(unsigned block) {
        block_ = block;
        // Four 0xff bytes read as a float are a NaN, so a sum that uses a slot nobody wrote
        // becomes NaN.
        if (!shared_.empty()) std::memset(shared_.data(), 0xff, shared_.size());
        for (Fiber& fiber : fibers_) {
            fiber.state = FiberState::Ready;
            fiber.shuffles = 0;
            getcontext(&fiber.context);
            // Set anew for each block, since resume clears these fields. getcontext must come
            // first, as makecontext only modifies an initialised context.
            fiber.context.uc_stack.ss_sp = fiber.stack.get();
            fiber.context.uc_stack.ss_size = kFiberStackBytes;
            // No successor context: entry must leave through setcontext, because returning from it
            // would end the host thread.
            fiber.context.uc_link = nullptr;
            makecontext(&fiber.context, &BlockRun::entry, 0);
        }
        for (;;) {
            for (unsigned i = 0; i < fibers_.size(); ++i)
                if (fibers_[i].state == FiberState::Ready) resume(i);
            if (!fault_.empty()) return fault_;
            // Shuffles go before the barrier: if warp 0 waits at a barrier and warp 1 at a
            // shuffle, warp 1 must run on to reach that barrier. A false result can also mean a
            // fault, hence the second check.
            if (releaseWarps()) continue;
            if (!fault_.empty()) return fault_;
            bool anyLive = false;
            for (const Fiber& fiber : fibers_) anyLive |= fiber.state != FiberState::Done;
            if (!anyLive) return {};
            if (!releaseBarrier()) return fault_;
        }
    }

    unsigned thread() const { return current_; }
    unsigned size() const { return static_cast<unsigned>(fibers_.size()); }
    unsigned block() const { return block_; }
    void* shared() { return shared_.data(); }

    void barrier(const void* site) {
        Fiber& fiber = fibers_[current_];
        fiber.state = FiberState::AtBarrier;
        fiber.site = site;
        yield();
    }

    float shuffleDown(float value, unsigned delta) {
        // Two exchanges taken in turn: a lane writes the next one only once every lane
        // of its warp has reached that shuffle, so all have read this one by then.
        const unsigned me = current_;
        const unsigned lane = me % kWarp;
        // The count's parity picks the half: a lane's first shuffle uses offset 0, its second
        // offset size(), its third 0 again.
        float* const exchange = exchange_.data() + (fibers_[me].shuffles++ % 2) * fibers_.size();
        exchange[me] = value;
        fibers_[me].state = FiberState::AtShuffle;
        yield();
        // A lane whose source lies past the warp keeps its own value: with delta 4, lane 27 reads
        // lane 31 and lane 28 gets its own back.
        return lane + delta < kWarp ? exchange[me + delta] : value;
    }

private:
    // Tells entry, which makecontext starts without arguments, which run it belongs to.
    static thread_local BlockRun* running_;

    static void entry() {
        BlockRun& run = *running_;
        run.arrived(nullptr);
        try {
            run.body_(EmulatedBlock(run));
        } catch (...) {
            // Nothing above entry could catch the exception, so it ends here as a fault; the first
            // one is kept.
            if (run.fault_.empty())
                run.fault_ = "thread " + std::to_string(run.current_) + " threw an exception";
        }
        run.fibers_[run.current_].state = FiberState::Done;
        run.leave(nullptr);
        setcontext(&run.scheduler_);
    }

    void resume(unsigned i) {
        current_ = i;
        fibers_[i].state = FiberState::Ready;
        // Saved and restored so that a body may itself start an emulation on this thread.
        BlockRun* const outer = running_;
        running_ = this;
#if defined(NODRA_EMULATOR_ASAN)
        void* fake = nullptr;
        __sanitizer_start_switch_fiber(&fake, fibers_[i].stack.get(), kFiberStackBytes);
#endif
        swapcontext(&scheduler_, &fibers_[i].context);
#if defined(NODRA_EMULATOR_ASAN)
        __sanitizer_finish_switch_fiber(fake, nullptr, nullptr);
#endif
        // The stack is only needed to start the fiber. Left in the context, it would
        // have the sanitizer's swapcontext clear the shadow of the whole stack on every
        // resume (most of the emulator's time).
        fibers_[i].context.uc_stack.ss_sp = nullptr;
        fibers_[i].context.uc_stack.ss_size = 0;
        running_ = outer;
    }

    // The fiber's side of a switch, on arrival and before leaving (`save` null when
    // the fiber ends).
    void arrived(void* save) {
#if defined(NODRA_EMULATOR_ASAN)
        __sanitizer_finish_switch_fiber(save, &schedulerStack_, &schedulerStackBytes_);
#endif
    }
    void leave(void** save) {
#if defined(NODRA_EMULATOR_ASAN)
        __sanitizer_start_switch_fiber(save, schedulerStack_, schedulerStackBytes_);
#endif
    }

    void yield() {
        Fiber& fiber = fibers_[current_];
        leave(&fiber.fakeStack);
        swapcontext(&fiber.context, &scheduler_);
        arrived(fiber.fakeStack);
    }

    // Lets warps whose lanes all wait at a shuffle go on; false when none does.
    bool releaseWarps() {
        bool released = false;
        for (unsigned first = 0; first < fibers_.size(); first += kWarp) {
            unsigned waiting = 0;
            // Reads 32 fibers without a bounds check, relying on emulateGrid to admit only
            // multiples of 32.
            for (unsigned i = first; i < first + kWarp; ++i)
                waiting += fibers_[i].state == FiberState::AtShuffle ? 1 : 0;
            if (waiting == 0) continue;
            if (waiting != kWarp) {
                fault_ = "shuffle in divergent code: " + std::to_string(waiting) +
                         " of the 32 lanes of warp " + std::to_string(first / kWarp) +
                         " of block " + std::to_string(block_) + " take part";
                return false;
            }
            for (unsigned i = first; i < first + kWarp; ++i) fibers_[i].state = FiberState::Ready;
            released = true;
        }
        return released;
    }

    // Lets the block pass its barrier; false (with the fault) when a live thread does
    // not wait there.
    bool releaseBarrier() {
        // Called once no fiber is ready or at a shuffle, so each one either waits at a barrier or
        // is done.
        const void* site = nullptr;
        for (unsigned i = 0; i < fibers_.size(); ++i) {
            const Fiber& fiber = fibers_[i];
            if (fiber.state == FiberState::Done) {
                fault_ = "barrier in divergent code: thread " + std::to_string(i) + " of block " +
                         std::to_string(block_) + " ended while others wait at a barrier";
                return false;
            }
            if (site == nullptr) site = fiber.site;
            if (fiber.site != site) {
                fault_ = "barrier in divergent code: threads of block " + std::to_string(block_) +
                         " wait at different barriers";
                return false;
            }
        }
        for (Fiber& fiber : fibers_) fiber.state = FiberState::Ready;
        return true;
    }

    std::vector<Fiber> fibers_;
    std::vector<unsigned char> shared_;
    std::vector<float> exchange_;
    const std::function<void(const EmulatedBlock&)>& body_;
    ucontext_t scheduler_{};
#if defined(NODRA_EMULATOR_ASAN)
    const void* schedulerStack_ = nullptr;  // the scheduler's stack, for the switches back
    size_t schedulerStackBytes_ = 0;
#endif
    unsigned current_ = 0;
    unsigned block_ = 0;
    std::string fault_;
};

thread_local BlockRun* BlockRun::running_ = nullptr;

unsigned EmulatedBlock::thread() const { return run_.thread(); }
unsigned EmulatedBlock::size() const { return run_.size(); }
unsigned EmulatedBlock::block() const { return run_.block(); }
void* EmulatedBlock::shared() const { return run_.shared(); }

// Kept out of line so that the return address lies in the caller and identifies the sync call;
// inlined, it would be that of the enclosing function.
__attribute__((noinline)) void EmulatedBlock::sync() const {
    run_.barrier(__builtin_return_address(0));
}

float EmulatedBlock::shuffleDown(float value, unsigned delta) const {
    return run_.shuffleDown(value, delta);
}

std::string emulateGrid(unsigned blocks, unsigned threads, size_t sharedBytes,
                        const std::function<void(const EmulatedBlock&)>& body) {
    // For example, 48 threads are refused, as 48 % 32 = 16 would leave a partial warp.
    if (threads == 0 || threads % kWarp != 0 || threads > 1024)
        return "block of " + std::to_string(threads) + " threads";
    BlockRun run(threads, sharedBytes, body);
    for (unsigned block = 0; block < blocks; ++block) {
        std::string fault = run.run(block);
        if (!fault.empty()) return fault;
    }
    return {};
}

}  // namespace nodra::dnn::cuda::kernels::host
