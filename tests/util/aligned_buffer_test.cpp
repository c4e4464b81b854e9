#include "util/aligned_buffer.h"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace aligned_buffer_test {

using nodra::util::allocateAlignedBuffer;
using nodra::util::allocateRunBuffer;
using nodra::util::allocateWeightBuffer;

namespace {

// Every block is 64-byte aligned and all `size` bytes are usable (AddressSanitizer
// reports a write past a short block); LeakSanitizer checks at exit that the last
// owner released each block, and a mismatched free would be reported too.
// Every allocator: the weight and run blocks on either side of the sizes that leave
// the heap too.
TEST(AlignedBuffer, BlocksAreAlignedAndWritable) {
    const struct {
        const char* name;
        std::shared_ptr<void> (*allocate)(size_t);
    } allocators[] = {{"aligned", allocateAlignedBuffer},
                      {"weight", allocateWeightBuffer},
                      {"run", allocateRunBuffer}};
    for (const auto& allocator : allocators) {
        for (size_t size : {size_t{0}, size_t{1}, size_t{63}, size_t{64}, size_t{65},
                            (size_t{128} << 10) - 1, size_t{128} << 10, (size_t{1} << 20) - 1,
                            size_t{1} << 20, (size_t{1} << 20) + 4097}) {
            SCOPED_TRACE(std::string(allocator.name) + " " + std::to_string(size));
            std::shared_ptr<void> block = allocator.allocate(size);
            ASSERT_NE(block, nullptr);
            EXPECT_EQ(reinterpret_cast<uintptr_t>(block.get()) % 64, 0u);
            std::memset(block.get(), 0xA5, size);
            if (size > 0) {
                EXPECT_EQ(static_cast<unsigned char*>(block.get())[size - 1], 0xA5);
            }
        }
    }
}

// A large weight block goes back to the system with its last owner, whatever the
// heap does with its freed blocks: its pages are no longer mapped.
TEST(AlignedBuffer, LargeWeightBlockIsUnmappedWhenReleased) {
    const size_t size = size_t{8} << 20;
    std::shared_ptr<void> block = allocateWeightBuffer(size);
    std::memset(block.get(), 1, size);
    void* address = block.get();
    const auto page = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
    std::vector<unsigned char> resident((size + page - 1) / page);
    ASSERT_EQ(::mincore(address, size, resident.data()), 0);
    block.reset();
    errno = 0;
    EXPECT_EQ(::mincore(address, size, resident.data()), -1);
    EXPECT_EQ(errno, ENOMEM);
}

TEST(AlignedBuffer, EmptyBlocksAreDistinct) {
    auto a = allocateAlignedBuffer(0);
    auto b = allocateAlignedBuffer(0);
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    EXPECT_NE(a.get(), b.get());
}

// The last owner may be any thread; each thread writes its own blocks only.
TEST(AlignedBuffer, SharedOwnersAcrossThreads) {
    std::vector<std::shared_ptr<void>> blocks;
    for (int i = 0; i < 16; ++i) blocks.push_back(allocateAlignedBuffer(4096 + i));
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([blocks, t]() mutable {
            for (size_t i = 0; i < blocks.size(); ++i) {
                if (i % 4 == static_cast<size_t>(t)) std::memset(blocks[i].get(), t, 64);
            }
            blocks.clear();
        });
    }
    blocks.clear();
    for (auto& th : threads) th.join();
}

}  // namespace
}  // namespace aligned_buffer_test
