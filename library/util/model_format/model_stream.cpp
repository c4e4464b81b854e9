/*
 * Builds std::istream objects over files, other streams and memory blocks. The factories at the
 * end check their arguments and create one of three private stream classes, each of which installs
 * its own buffer object once its members exist. Files and wrapped streams go through
 * BufferedStreamBuf, which tracks the source position of the block it holds. Memory streams expose
 * the whole block as the get area, so no bytes are copied.
 */
#include "util/model_format/model_stream.h"

#include <fstream>
#include <utility>

#include "util/concat_message.h"
#include "util/exceptions.h"

namespace nodra::util::protobuf_model {

namespace {

using pos_type = std::streambuf::pos_type;
using off_type = std::streambuf::off_type;

const pos_type kBadPosition = pos_type(off_type(-1));

class FileModelStream : public std::istream {
public:
    // The base class is constructed before the members, so it starts without a buffer and with
    // badbit set until open() succeeds.
    FileModelStream() : std::istream(nullptr), buffer_(&file_) {}

    bool open(const std::filesystem::path& path) {
        // The file is read unbuffered: the 65536-byte buffer above it does the buffering.
        file_.pubsetbuf(nullptr, 0);
        if (!file_.open(path, std::ios_base::in | std::ios_base::binary)) return false;
        buffer_.pubseekpos(0, std::ios_base::in);
        // rdbuf() also clears the error state, which is what turns the stream good.
        rdbuf(&buffer_);
        return true;
    }

private:
    std::filebuf file_;
    BufferedStreamBuf buffer_;
};

class BufferedModelStream : public std::istream {
public:
    // base_ is declared before buffer_, so the pointer is already moved in when base_->rdbuf() is
    // evaluated, and it is released after the buffer that reads from it. Swapping the two members
    // would break both.
    explicit BufferedModelStream(std::shared_ptr<std::istream> base)
        : std::istream(nullptr), base_(std::move(base)), buffer_(base_->rdbuf()) {
        rdbuf(&buffer_);
    }

private:
    std::shared_ptr<std::istream> base_;
    BufferedStreamBuf buffer_;
};

class MemoryModelStream : public std::istream {
public:
    MemoryModelStream(const void* data, std::size_t size, std::shared_ptr<const void> owner)
        : std::istream(nullptr), owner_(std::move(owner)), buffer_(data, size) {
        rdbuf(&buffer_);
    }

private:
    std::shared_ptr<const void> owner_;
    MemoryStreamBuf buffer_;
};

}  // namespace

BufferedStreamBuf::BufferedStreamBuf(std::streambuf* source)
    : source_(source), buffer_(kBufferSize) {
    setg(buffer_.data(), buffer_.data(), buffer_.data());
    // A source already part way through keeps its offset, so positions reported here match its
    // own. One that cannot tell its position counts from 0.
    const pos_type start = source_ ? source_->pubseekoff(0, std::ios_base::cur, std::ios_base::in)
                                   : kBadPosition;
    bufferStart_ = start == kBadPosition ? 0 : off_type(start);
}

BufferedStreamBuf::int_type BufferedStreamBuf::underflow() {
    if (gptr() < egptr()) return traits_type::to_int_type(*gptr());
    // The used-up block moves the start forward: with 65536 bytes held from offset 0 it becomes
    // 65536. Emptying the get area straight away makes a repeated call at the end of the source
    // add 0.
    bufferStart_ += egptr() - eback();
    setg(buffer_.data(), buffer_.data(), buffer_.data());
    if (!source_) return traits_type::eof();
    const std::streamsize got =
        source_->sgetn(buffer_.data(), static_cast<std::streamsize>(buffer_.size()));
    if (got <= 0) return traits_type::eof();
    setg(buffer_.data(), buffer_.data(), buffer_.data() + got);
    return traits_type::to_int_type(*gptr());
}

pos_type BufferedStreamBuf::seekoff(off_type offset, std::ios_base::seekdir dir,
                                    std::ios_base::openmode which) {
    if (!(which & std::ios_base::in) || !source_) return kBadPosition;
    const off_type current = bufferStart_ + (gptr() - eback());
    if (dir == std::ios_base::cur) {
        if (offset == 0) return pos_type(current);
        return seekpos(pos_type(current + offset), which);
    }
    if (dir == std::ios_base::beg) return seekpos(pos_type(offset), which);
    // From the end: ask the source, then start afresh at the target.
    const pos_type end = source_->pubseekoff(0, std::ios_base::end, std::ios_base::in);
    setg(buffer_.data(), buffer_.data(), buffer_.data());
    if (end == kBadPosition) return kBadPosition;
    const off_type target = off_type(end) + offset;
    if (target < 0 || source_->pubseekpos(pos_type(target), std::ios_base::in) == kBadPosition) {
        source_->pubseekpos(pos_type(bufferStart_), std::ios_base::in);
        return kBadPosition;
    }
    bufferStart_ = target;
    return pos_type(target);
}

pos_type BufferedStreamBuf::seekpos(pos_type position, std::ios_base::openmode which) {
    if (!(which & std::ios_base::in) || !source_) return kBadPosition;
    const off_type target = off_type(position);
    if (target < 0) return kBadPosition;
    const off_type held = egptr() - eback();
    // The upper bound is inclusive because the source already stands just past the block. With
    // 65536 bytes held from offset 0, a seek to 65536 uses up the get area, and the next read
    // continues there without a source seek.
    if (held > 0 && target >= bufferStart_ && target <= bufferStart_ + held) {
        setg(eback(), eback() + (target - bufferStart_), egptr());
        return position;
    }
    if (source_->pubseekpos(position, std::ios_base::in) == kBadPosition) return kBadPosition;
    bufferStart_ = target;
    setg(buffer_.data(), buffer_.data(), buffer_.data());
    return position;
}

MemoryStreamBuf::MemoryStreamBuf(const void* data, std::size_t size) {
    char* first = static_cast<char*>(const_cast<void*>(data));
    setg(first, first, first + size);
}

pos_type MemoryStreamBuf::seekoff(off_type offset, std::ios_base::seekdir dir,
                                  std::ios_base::openmode which) {
    if (!(which & std::ios_base::in)) return kBadPosition;
    const off_type size = egptr() - eback();
    off_type base = 0;
    if (dir == std::ios_base::cur) base = gptr() - eback();
    if (dir == std::ios_base::end) base = size;
    // Comparing with -base and size - base avoids a sum that could overflow. In a block of 100
    // bytes read up to 40, a relative offset may run from -40 to 60; landing exactly on the size
    // is allowed and reads as the end.
    if (offset < -base || offset > size - base) return kBadPosition;
    setg(eback(), eback() + base + offset, egptr());
    return pos_type(base + offset);
}

pos_type MemoryStreamBuf::seekpos(pos_type position, std::ios_base::openmode which) {
    return seekoff(off_type(position), std::ios_base::beg, which);
}

std::shared_ptr<std::istream> openModelFile(const std::filesystem::path& path) {
    // A directory opens like a file on Linux and fails only at the first read.
    std::error_code error;
    // The error_code overload does not throw: a missing path yields false and is reported by the
    // failed open below.
    if (std::filesystem::is_directory(path, error)) {
        throw exceptions::NodraErrorFileAPI(
            concatMessage("Cannot open file ", path.string(), ": it is a directory"));
    }
    auto stream = std::make_shared<FileModelStream>();
    if (!stream->open(path)) {
        throw exceptions::NodraErrorFileAPI(concatMessage("Cannot open file ", path.string()));
    }
    return stream;
}

std::shared_ptr<std::istream> makeBufferedStream(std::shared_ptr<std::istream> base) {
    if (!base) throw exceptions::NodraInvalidArgument("No stream was given.");
    return std::make_shared<BufferedModelStream>(std::move(base));
}

std::shared_ptr<std::istream> makeMemoryStream(const void* data, std::size_t size,
                                               std::shared_ptr<const void> owner) {
    // A null pointer with size 0 is accepted and gives an empty stream.
    if (!data && size > 0) throw exceptions::NodraInvalidArgument("No memory block was given.");
    return std::make_shared<MemoryModelStream>(data, size, std::move(owner));
}

}  // namespace nodra::util::protobuf_model
