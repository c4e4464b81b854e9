// Seekable input streams over model and weight files: a file or another stream read
// through a 65536-byte buffer, and a memory block.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <istream>
#include <memory>
#include <streambuf>
#include <vector>

namespace nodra::util::protobuf_model {

// Reads another stream buffer in blocks of kBufferSize bytes. Seeks inside the block
// held move only the read position; others go to the source.
class BufferedStreamBuf : public std::streambuf {
public:
    static constexpr std::size_t kBufferSize = 65536;

    // The source must outlive this buffer.
    explicit BufferedStreamBuf(std::streambuf* source);
    BufferedStreamBuf(const BufferedStreamBuf&) = delete;
    BufferedStreamBuf& operator=(const BufferedStreamBuf&) = delete;

protected:
    int_type underflow() override;
    pos_type seekoff(off_type offset, std::ios_base::seekdir dir,
                     std::ios_base::openmode which) override;
    pos_type seekpos(pos_type position, std::ios_base::openmode which) override;

private:
    std::streambuf* source_;
    std::vector<char> buffer_;
    off_type bufferStart_ = 0;  // source position of the first byte held
};

// A read-only, seekable stream buffer over a caller's memory block, which must outlive it.
class MemoryStreamBuf : public std::streambuf {
public:
    MemoryStreamBuf(const void* data, std::size_t size);
    MemoryStreamBuf(const MemoryStreamBuf&) = delete;
    MemoryStreamBuf& operator=(const MemoryStreamBuf&) = delete;

protected:
    pos_type seekoff(off_type offset, std::ios_base::seekdir dir,
                     std::ios_base::openmode which) override;
    pos_type seekpos(pos_type position, std::ios_base::openmode which) override;
};

// Opens a file as a model stream; NodraErrorFileAPI "Cannot open file" when it cannot be
// opened.
std::shared_ptr<std::istream> openModelFile(const std::filesystem::path& path);

// A model stream that reads `base` through the 65536-byte buffer; it keeps base alive.
std::shared_ptr<std::istream> makeBufferedStream(std::shared_ptr<std::istream> base);

// A model stream over a memory block. With an owner the stream keeps it alive;
// otherwise the block must outlive the stream.
std::shared_ptr<std::istream> makeMemoryStream(const void* data, std::size_t size,
                                               std::shared_ptr<const void> owner = {});

}  // namespace nodra::util::protobuf_model
