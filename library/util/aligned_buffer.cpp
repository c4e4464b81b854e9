#include "util/aligned_buffer.h"

#include <cstdlib>
#include <new>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace nodra::util {

namespace {

struct AlignedFree {
    void operator()(void* p) const noexcept { std::free(p); }
};

}  // namespace

std::shared_ptr<void> allocateAlignedBuffer(size_t size) {
    void* block = nullptr;
    // posix_memalign may answer a size of 0 with a null pointer; ask for one byte then.
    if (posix_memalign(&block, kHostBufferAlignment, size == 0 ? 1 : size) != 0 ||
        block == nullptr) {
        throw std::bad_alloc();
    }
    // When the control block cannot be allocated, shared_ptr calls the deleter on
    // the block before the exception propagates.
    return std::shared_ptr<void>(block, AlignedFree());
}

void releaseFreeHeapPages() {
#if defined(__GLIBC__)
    malloc_trim(0);
#endif
}

}  // namespace nodra::util
