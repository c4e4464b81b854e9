// Files mapped into memory: MemoryMappedFile maps an existing file read-only;
// MemoryMappedTemporaryFile creates a zero-filled file of a given size, maps it
// read-write and hands out views of byte ranges of it. A mapping lives as long as
// any object that shares it, so a view stays valid after the object that made it
// is gone.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>

namespace nodra::util {

class MemoryMappedFileImpl {
public:
    virtual ~MemoryMappedFileImpl();
    // First mapped byte.
    virtual uint8_t* data() const = 0;
    // Number of mapped bytes.
    virtual uint64_t size() const = 0;
    // A second mapping of bytes [fileOffset, fileOffset + length) of the same file
    // with the same access; the file stays open while either mapping lives.
    virtual std::shared_ptr<MemoryMappedFileImpl> mapRange(uint64_t fileOffset,
                                                           uint64_t length) const = 0;
};

class MemoryMappedFile {
public:
    // Nothing mapped: data() is null, size() and offset() are 0.
    MemoryMappedFile() = default;
    // Maps the whole existing file read-only. An out-of-memory failure of the
    // mapping throws NodraMemoryInsufficient "mmap failed"; any other failure
    // (missing file, no access, empty file) throws
    // boost::interprocess::interprocess_exception.
    explicit MemoryMappedFile(const std::filesystem::path& path);
    // Maps the whole file open at `fd` read-only and takes the descriptor over: it
    // is closed when the last mapping of it goes, or at once when this throws (as
    // the path form does). The mapping is of exactly the file the caller checked
    // through the descriptor, whatever happens to its path meanwhile.
    static MemoryMappedFile adoptDescriptor(int fd);
    virtual ~MemoryMappedFile();

    // First byte of this object's range, or null when nothing is mapped.
    const uint8_t* data() const { return impl_ ? impl_->data() : nullptr; }
    uint64_t size() const { return size_; }
    // Position of the first byte within the whole file.
    uint64_t offset() const { return offset_; }

protected:
    MemoryMappedFile(std::shared_ptr<MemoryMappedFileImpl> impl, uint64_t offset, uint64_t size)
        : impl_(std::move(impl)), offset_(offset), size_(size) {}

    std::shared_ptr<MemoryMappedFileImpl> impl_;
    uint64_t offset_ = 0;
    uint64_t size_ = 0;
};

class MemoryMappedTemporaryFile : public MemoryMappedFile {
public:
    // Replaces whatever is at the path by a new file of `size` zero bytes (mode
    // 0600) and maps it read-write. A symbolic link at the path is removed, never
    // followed. The file is kept when this object goes; its owner renames or
    // removes it. Size 0 throws NodraInvalidArgument; a file that cannot be created
    // or sized throws NodraErrorFileAPI; errors of removing the old file propagate
    // as std::filesystem::filesystem_error.
    MemoryMappedTemporaryFile(const std::filesystem::path& path, uint64_t size);
    ~MemoryMappedTemporaryFile() override;

    uint8_t* data() const { return impl_ ? impl_->data() : nullptr; }

    // A view of [offset, offset + length) of this object's range, readable and
    // writable through the same file. The range must be non-empty and end before
    // the last byte of this object's range (offset + length < size());
    // otherwise NodraInternalLogicError "MemoryMappedTemporaryFile out of range".
    MemoryMappedTemporaryFile subRange(uint64_t offset, uint64_t length) const;

private:
    MemoryMappedTemporaryFile(std::shared_ptr<MemoryMappedFileImpl> impl, uint64_t offset,
                              uint64_t size)
        : MemoryMappedFile(std::move(impl), offset, size) {}
};

}  // namespace nodra::util
