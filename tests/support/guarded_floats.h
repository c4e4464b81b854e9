// A float array that ends right before a protected page, so that a kernel which
// reads or writes even one element past its count faults at once (masked vector
// accesses are not seen by AddressSanitizer, a protected page catches them too).
#pragma once

#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <stdexcept>

namespace nodra::test {

class GuardedFloats {
public:
    explicit GuardedFloats(size_t count) : count_(count) {
        page_ = static_cast<size_t>(sysconf(_SC_PAGESIZE));
        const size_t dataPages = (count * sizeof(float) + page_ - 1) / page_;
        bytes_ = (dataPages + 1) * page_;
        void* p = mmap(nullptr, bytes_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (p == MAP_FAILED) throw std::runtime_error("mmap failed");
        base_ = static_cast<unsigned char*>(p);
        if (mprotect(base_ + dataPages * page_, page_, PROT_NONE) != 0) {
            munmap(base_, bytes_);
            throw std::runtime_error("mprotect failed");
        }
        data_ = reinterpret_cast<float*>(base_ + dataPages * page_) - count;
    }
    ~GuardedFloats() { munmap(base_, bytes_); }
    GuardedFloats(const GuardedFloats&) = delete;
    GuardedFloats& operator=(const GuardedFloats&) = delete;

    float* data() { return data_; }
    const float* data() const { return data_; }
    size_t size() const { return count_; }
    float& operator[](size_t i) { return data_[i]; }
    float operator[](size_t i) const { return data_[i]; }

private:
    size_t count_;
    size_t page_ = 0;
    size_t bytes_ = 0;
    unsigned char* base_ = nullptr;
    float* data_ = nullptr;
};

}  // namespace nodra::test
