#include "util/memory_mapped_file.h"

#include <boost/interprocess/exceptions.hpp>
#include <boost/interprocess/file_mapping.hpp>
#include <boost/interprocess/mapped_region.hpp>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <limits>
#include <utility>

#include "util/concat_message.h"
#include "util/exceptions.h"

namespace nodra::util {

namespace ipc = boost::interprocess;
using exceptions::NodraErrorFileAPI;

namespace {

// A file opened by its descriptor, mappable by ipc::mapped_region. Mapping a
// descriptor (rather than reopening the path) means the mapping is of exactly that
// file, whatever happens to the path meanwhile.
class FileDescriptorMapping {
public:
    FileDescriptorMapping(int fd, ipc::mode_t mode) : fd_(fd), mode_(mode) {}
    ~FileDescriptorMapping() { ::close(fd_); }
    FileDescriptorMapping(const FileDescriptorMapping&) = delete;
    FileDescriptorMapping& operator=(const FileDescriptorMapping&) = delete;

    ipc::mapping_handle_t get_mapping_handle() const {
        return ipc::ipcdetail::mapping_handle_from_file_handle(fd_);
    }
    ipc::mode_t get_mode() const { return mode_; }

private:
    int fd_;
    ipc::mode_t mode_;
};

// Turns the out-of-memory error of Boost.Interprocess into the library's error;
// every other error propagates unchanged.
template <typename Fn>
auto translateMapError(Fn&& fn) -> decltype(fn()) {
    try {
        return fn();
    } catch (const ipc::interprocess_exception& e) {
        if (e.get_error_code() == ipc::out_of_memory_error) {
            throw exceptions::NodraMemoryInsufficient("mmap failed");
        }
        throw;
    }
}

template <typename Mapping>
class BoostMemoryMappedFileImpl : public MemoryMappedFileImpl {
public:
    // Maps [offset, offset + length) of the mapping; length 0 maps to the end.
    BoostMemoryMappedFileImpl(std::shared_ptr<Mapping> mapping, ipc::mode_t mode,
                              uint64_t offset, uint64_t length)
        : mapping_(std::move(mapping)),
          region_(*mapping_, mode, static_cast<ipc::offset_t>(offset),
                  static_cast<std::size_t>(length)),
          mode_(mode) {}

    uint8_t* data() const override { return static_cast<uint8_t*>(region_.get_address()); }
    uint64_t size() const override { return region_.get_size(); }

    std::shared_ptr<MemoryMappedFileImpl> mapRange(uint64_t fileOffset,
                                                   uint64_t length) const override {
        return translateMapError([&] {
            return std::make_shared<BoostMemoryMappedFileImpl>(mapping_, mode_, fileOffset,
                                                               length);
        });
    }

private:
    std::shared_ptr<Mapping> mapping_;
    ipc::mapped_region region_;
    ipc::mode_t mode_;
};

[[noreturn]] void throwFileError(const char* what, const std::filesystem::path& path, int err) {
    throw NodraErrorFileAPI(concatMessage("MemoryMappedTemporaryFile: ", what, " ", path.string(),
                                          ": ", std::strerror(err)));
}

// Creates a new file of `size` zero bytes at the path and returns its descriptor.
int createZeroFile(const std::filesystem::path& path, uint64_t size) {
    if (size > static_cast<uint64_t>(std::numeric_limits<off_t>::max())) {
        throwFileError("size too large for", path, EFBIG);
    }
    // O_EXCL: a file or link planted after the removal makes this fail rather
    // than redirect our writes.
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) throwFileError("cannot create", path, errno);

    const auto fail = [&](const char* what, int err) {
        ::close(fd);
        ::unlink(path.c_str());
        throwFileError(what, path, err);
    };
    if (::ftruncate(fd, static_cast<off_t>(size)) != 0) fail("cannot size", errno);
    // Reserve the blocks now: a write through the mapping into a file the disk
    // cannot hold would otherwise end the process with SIGBUS.
    const int err = ::posix_fallocate(fd, 0, static_cast<off_t>(size));
    if (err != 0 && err != EOPNOTSUPP && err != EINVAL) fail("cannot allocate", err);
    return fd;
}

// Maps the first `length` bytes (0: all) of the file open at `fd`, which the mapping
// takes over (closed at once when this throws).
std::shared_ptr<MemoryMappedFileImpl> mapDescriptor(int fd, ipc::mode_t mode, uint64_t length) {
    std::shared_ptr<FileDescriptorMapping> mapping;
    try {
        mapping = std::make_shared<FileDescriptorMapping>(fd, mode);
    } catch (...) {
        ::close(fd);
        throw;
    }
    return translateMapError([&]() -> std::shared_ptr<MemoryMappedFileImpl> {
        return std::make_shared<BoostMemoryMappedFileImpl<FileDescriptorMapping>>(
            std::move(mapping), mode, 0, length);
    });
}

}  // namespace

MemoryMappedFileImpl::~MemoryMappedFileImpl() = default;

MemoryMappedFile::MemoryMappedFile(const std::filesystem::path& path) {
    impl_ = translateMapError([&]() -> std::shared_ptr<MemoryMappedFileImpl> {
        auto mapping = std::make_shared<ipc::file_mapping>(path.c_str(), ipc::read_only);
        return std::make_shared<BoostMemoryMappedFileImpl<ipc::file_mapping>>(
            std::move(mapping), ipc::read_only, 0, 0);
    });
    size_ = impl_->size();
}

MemoryMappedFile MemoryMappedFile::adoptDescriptor(int fd) {
    std::shared_ptr<MemoryMappedFileImpl> impl = mapDescriptor(fd, ipc::read_only, 0);
    const uint64_t size = impl->size();
    return MemoryMappedFile(std::move(impl), 0, size);
}

MemoryMappedFile::~MemoryMappedFile() = default;

MemoryMappedTemporaryFile::MemoryMappedTemporaryFile(const std::filesystem::path& path,
                                                     uint64_t size) {
    if (size == 0) {
        throw exceptions::NodraInvalidArgument("MemoryMappedTemporaryFile size is zero");
    }
    // symlink_status: a link (even a dangling one) is itself removed, its target untouched.
    if (std::filesystem::exists(std::filesystem::symlink_status(path))) {
        std::filesystem::remove(path);
    }
    impl_ = mapDescriptor(createZeroFile(path, size), ipc::read_write, size);
    size_ = size;
}

MemoryMappedTemporaryFile::~MemoryMappedTemporaryFile() = default;

MemoryMappedTemporaryFile MemoryMappedTemporaryFile::subRange(uint64_t offset,
                                                              uint64_t length) const {
    // Written so that offset + length cannot overflow. A zero length is refused
    // because a region of length 0 would map up to the end of the file.
    if (!impl_ || length == 0 || offset >= size_ || length >= size_ - offset) {
        throw exceptions::NodraInternalLogicError("MemoryMappedTemporaryFile out of range");
    }
    const uint64_t start = offset_ + offset;
    return MemoryMappedTemporaryFile(impl_->mapRange(start, length), start, length);
}

}  // namespace nodra::util
