// Floats between two protected pages, flush against one of them, so that a kernel
// reading or writing even one element before the start (Flush::Start) or past the
// end (Flush::End) faults at once. Masked vector accesses are not seen by
// AddressSanitizer; a protected page catches them too.
#pragma once

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <stdexcept>

namespace nodra::test {

class FencedFloats {
public:
    enum class Flush { End, Start };

    FencedFloats(size_t count, Flush flush) : count_(count) {
        page_ = static_cast<size_t>(sysconf(_SC_PAGESIZE));
        const size_t dataPages = std::max<size_t>(1, (count * sizeof(float) + page_ - 1) / page_);
        bytes_ = (dataPages + 2) * page_;
        void* p = mmap(nullptr, bytes_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (p == MAP_FAILED) throw std::runtime_error("mmap failed");
        base_ = static_cast<unsigned char*>(p);
        if (mprotect(base_, page_, PROT_NONE) != 0 ||
            mprotect(base_ + (dataPages + 1) * page_, page_, PROT_NONE) != 0) {
            munmap(base_, bytes_);
            throw std::runtime_error("mprotect failed");
        }
        data_ = flush == Flush::Start
                    ? reinterpret_cast<float*>(base_ + page_)
                    : reinterpret_cast<float*>(base_ + (dataPages + 1) * page_) - count;
    }
    ~FencedFloats() { munmap(base_, bytes_); }
    FencedFloats(const FencedFloats&) = delete;
    FencedFloats& operator=(const FencedFloats&) = delete;

    float* data() { return data_; }
    const float* data() const { return data_; }
    size_t size() const { return count_; }

private:
    size_t count_;
    size_t page_ = 0;
    size_t bytes_ = 0;
    unsigned char* base_ = nullptr;
    float* data_ = nullptr;
};

}  // namespace nodra::test
