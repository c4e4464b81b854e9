// A careless or hostile host: stale and foreign handles, ranks the caller's array
// does not hold, memory blocks that wrap the address space, null buffers. Each case
// runs in its own process, so a crash or a sanitizer report fails that case alone;
// the child exits 0 only when every call gave the status the header promises.
#include <gtest/gtest.h>

#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "nodra/nodra.h"

namespace misuse_test {
namespace {

// Set up at static initialization, before any test body runs, so the child processes that start
// the binary anew have it too.
const std::string kIdentity =
    std::string(NODRA_TEST_DATA_DIR) + "/onnx/builder/identity.onnx";  // X [1,3,2,2]

// Counts mismatches in one process only. The cases run in child processes, so the child's count
// picks its exit code while the parent's copy stays 0.
int gFailures = 0;

// Reports through stderr and the counter rather than through a gtest check: a check that failed in
// the child would not be recorded in the parent, which sees just the exit code and the error text.
// A mismatch does not stop the case, so later calls still run.
void expectStatus(const char* call, int actual, int expected) {
    if (actual == expected) return;
    std::fprintf(stderr, "%s gave %d, expected %d\n", call, actual, expected);
    ++gFailures;
}
// The source text of the call becomes the label, and the call is evaluated once. A wrong
// EXPECT_STATUS(nodraUpdate(net), -1) prints "nodraUpdate(net) gave 0, expected -1".
#define EXPECT_STATUS(call, expected) expectStatus(#call, (call), (expected))

// The handle comes back even when the creation gave another status; the mismatch is already
// counted, so the case fails whatever its later calls do.
NODRANetwork* created() {
    NODRANetwork* net = nullptr;
    expectStatus("nodraCreate", nodraCreate(&net, -1, 1), 0);
    return net;
}

NODRANetwork* opened() {
    NODRANetwork* net = created();
    expectStatus("nodraOpenWeightFileA", nodraOpenWeightFileA(net, kIdentity.c_str()), 0);
    return net;
}

// Calls on a handle that is not a live network: each gives -1 and reads nothing.
void expectRefused(NODRANetwork* net) {
    unsigned count = 0;
    size_t length = 0;
    char buffer[8];
    EXPECT_STATUS(nodraGetBlobCount(net, &count), -1);
    EXPECT_STATUS(nodraUpdate(net), -1);
    EXPECT_STATUS(nodraOpenWeightFileA(net, kIdentity.c_str()), -1);
    EXPECT_STATUS(nodraGetDebugLogLength(net, &length), -1);
    EXPECT_STATUS(nodraGetDebugLog(net, buffer, sizeof buffer), -1);
    // The dead handle stands on both sides, as destination and as source.
    EXPECT_STATUS(nodraCopyBlobData(net, 0, net, 0), -1);
    // The comparison needs a real string, so the detail of a dead handle must be empty text and
    // not null; a null would end the child here.
    if (std::strcmp(nodraGetErrorDetail(net), "") != 0) {
        std::fprintf(stderr, "nodraGetErrorDetail of a dead handle is not empty\n");
        ++gFailures;
    }
    EXPECT_STATUS(nodraDestroy(net), -1);
}

struct MisuseCase {
    const char* name;
    std::function<void()> run;
};

const MisuseCase kCases[] = {
    {"double destroy",
     [] {
         NODRANetwork* net = created();
         EXPECT_STATUS(nodraDestroy(net), 0);
         EXPECT_STATUS(nodraDestroy(net), -1);
     }},
    {"calls after destroy",
     [] {
         NODRANetwork* net = opened();
         EXPECT_STATUS(nodraDestroy(net), 0);
         expectRefused(net);
     }},
    {"stale handle beside a new network",
     [] {
         NODRANetwork* a = created();
         EXPECT_STATUS(nodraDestroy(a), 0);
         NODRANetwork* b = opened();
         if (a == b) {
             // The allocator gave B the address of A: the stale copy is B by design.
             EXPECT_STATUS(nodraDestroy(a), 0);
             // The network went away through the other copy of its address, so b is now as stale
             // as a was and must be refused.
             EXPECT_STATUS(nodraDestroy(b), -1);
             return;
         }
         EXPECT_STATUS(nodraDestroy(a), -1);
         unsigned count = 0;
         EXPECT_STATUS(nodraGetBlobCount(b, &count), 0);
         EXPECT_STATUS(nodraDestroy(b), 0);
     }},
    {"pointer to random memory carrying the network tag",
     [] {
         // The block is much larger than the tag, so a check that reads further fields still reads
         // memory this case owns.
         std::vector<uint8_t> bytes(4096);
         // A fixed seed gives the same bytes in every run, so a failure can be repeated.
         std::mt19937 random(38);
         for (uint8_t& byte : bytes) byte = static_cast<uint8_t>(random());
         const int32_t tag = 1;
         // Written after the random fill, over the first four bytes. A check that looked at the
         // tag alone would take this block for a network; the refusals expected below need more
         // than that.
         std::memcpy(bytes.data(), &tag, sizeof tag);
         expectRefused(reinterpret_cast<NODRANetwork*>(bytes.data()));
     }},
    {"ranks 0, 9 and the largest are taken",
     [] {
         NODRANetwork* net = opened();
         // As many entries as the largest rank, so each rank below reads inside the array. All are
         // 1, which keeps the element count at 1 whatever the rank.
         const std::vector<unsigned> ones(NODRA_MAX_RANK, 1);
         EXPECT_STATUS(nodraSetInputShapeND(net, ones.data(), 0), 0);
         EXPECT_STATUS(nodraSetInputShapeND(net, ones.data(), 9), 0);
         EXPECT_STATUS(nodraSetInputShapeND(net, ones.data(), NODRA_MAX_RANK), 0);
         EXPECT_STATUS(nodraSetInputBlobShapeND(net, ones.data(), NODRA_MAX_RANK, 0), 0);
         unsigned rank = 0;
         EXPECT_STATUS(nodraGetInputDim(net, &rank), 0);
         if (rank != NODRA_MAX_RANK) ++gFailures;
         EXPECT_STATUS(nodraDestroy(net), 0);
     }},
    {"ranks above the largest are refused before the array is read",
     [] {
         NODRANetwork* net = opened();
         // One entry: reading more would be an overflow that the sanitizer reports.
         const unsigned one[1] = {1};
         // The first rank is the nearest one past the limit; UINT_MAX also covers sums or products
         // on the rank that would wrap to a small number.
         for (unsigned rank : {NODRA_MAX_RANK + 1, 1000u, UINT_MAX}) {
             EXPECT_STATUS(nodraSetInputShapeND(net, one, rank), -1);
             EXPECT_STATUS(nodraSetInputBlobShapeND(net, one, rank, 0), -1);
         }
         EXPECT_STATUS(nodraDestroy(net), 0);
     }},
    {"memory blocks that wrap the address space",
     [] {
         const char bytes[16] = {};
         const uintptr_t address = reinterpret_cast<uintptr_t>(bytes);
         // The distance from the block to the last address. With 64-bit addresses, address + toTop
         // + 1 wraps to 0, toTop + 2 gives 1 and ULLONG_MAX gives address - 1, so an end computed
         // by plain addition would lie below the start.
         const unsigned long long toTop = UINTPTR_MAX - address;
         for (unsigned long long size : {toTop + 1, toTop + 2, ULLONG_MAX}) {
             NODRANetwork* net = created();
             EXPECT_STATUS(nodraOpenStreamMem(net, bytes, size), -1);
             EXPECT_STATUS(nodraOpenWeightMem(net, bytes, size), -1);
             EXPECT_STATUS(nodraDestroy(net), 0);
         }
     }},
    {"null buffers give -1 whatever their size",
     [] {
         NODRANetwork* net = opened();
         // Size 0 is in the list so that a null buffer is answered as a bad argument (-1), not as
         // a buffer that is too small.
         for (size_t size : {size_t{0}, size_t{1}, size_t{4096}}) {
             EXPECT_STATUS(nodraSummary(net, nullptr, size), -1);
             EXPECT_STATUS(nodraGetDebugLog(net, nullptr, size), -1);
             EXPECT_STATUS(nodraFindBlobNameByIndex(net, nullptr, size, 0), -1);
         }
         EXPECT_STATUS(nodraDestroy(net), 0);
     }},
};

TEST(NetworkApiMisuse, EachCaseInItsOwnProcess) {
    // In this style the child starts the test binary again and runs up to its own EXPECT_EXIT,
    // instead of going on from a forked copy of the parent.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    for (const MisuseCase& c : kCases) {
        SCOPED_TRACE(c.name);
        // The statement runs in the child alone. _Exit skips exit handlers and need not flush
        // streams, hence the flush before it. A crash ends the child by a signal or another code
        // and so fails the match with 0; the empty pattern accepts any error text.
        EXPECT_EXIT(
            {
                c.run();
                std::fflush(stderr);
                std::_Exit(gFailures == 0 ? 0 : 1);
            },
            ::testing::ExitedWithCode(0), "")
            << c.name;
    }
}

}  // namespace
}  // namespace misuse_test
