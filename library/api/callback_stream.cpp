/*
 * Adapts a host file, reached through C callbacks, to a standard input stream that can be read and
 * seeked. The buffer asks the read callback for one block at a time, and a seek to another place
 * drops that block and moves the host file. The record is checked first, then the file is opened
 * or taken over; from then on the stream buffer closes it, or makeCallbackStream does when no
 * stream could be built. Failures of the read callback leave as file exceptions.
 */
#include "api/callback_stream.h"

#include <streambuf>
#include <string>
#include <vector>

#include "util/exceptions.h"

namespace nodra {

using util::exceptions::NodraErrorFileAPI;
using util::exceptions::NodraInvalidArgument;
using util::exceptions::NodraInvalidVersion;

namespace {

constexpr std::size_t kBlockSize = 65536;

class CallbackStreamBuf : public std::streambuf {
public:
    CallbackStreamBuf(const NODRAFileCallbacks& callbacks, void* file)
        : callbacks_(callbacks), file_(file), block_(kBlockSize) {
        setg(block_.data(), block_.data(), block_.data());
    }
    ~CallbackStreamBuf() override { closeCallbackFile(&callbacks_, file_); }
    // A copy would close the same host file a second time.
    CallbackStreamBuf(const CallbackStreamBuf&) = delete;
    CallbackStreamBuf& operator=(const CallbackStreamBuf&) = delete;

protected:
    int_type underflow() override {
        if (gptr() < egptr()) return traits_type::to_int_type(*gptr());
        // After a failed seek the host file's position is unknown, so reads end here until a later
        // seek succeeds.
        if (!filePositionKnown_) return traits_type::eof();
        const long long got = callbacks_.read(callbacks_.user, file_, block_.data(), block_.size());
        if (got == 0) {
            setg(block_.data(), block_.data(), block_.data());
            return traits_type::eof();
        }
        // A failure, or a count beyond the request (a broken callback), is a file
        // error, not the end of the file: the stream passes it on to the reader.
        if (got < 0 || static_cast<unsigned long long>(got) > block_.size()) {
            setg(block_.data(), block_.data(), block_.data());
            throw NodraErrorFileAPI("The file read callback failed.");
        }
        // The block starts where the host file stood before this read: a first read of 65536 bytes
        // gives start 0 and position 65536, a second of 100 gives 65536 and 65636.
        blockStart_ = filePosition_;
        filePosition_ += got;
        setg(block_.data(), block_.data(), block_.data() + got);
        return traits_type::to_int_type(*gptr());
    }

    pos_type seekoff(off_type offset, std::ios_base::seekdir dir,
                     std::ios_base::openmode which) override {
        if (!(which & std::ios_base::in)) return pos_type(off_type(-1));
        if (dir == std::ios_base::cur) {
            // The read position is the block's start plus what was consumed of it.
            const off_type current = blockStart_ + (gptr() - eback());
            // A plain position query is answered without the callback and keeps the block: ten
            // bytes into the second block give 65536 + 10 = 65546.
            if (offset == 0) return pos_type(current);
            // The host file already stands after the block, so a relative move is turned into an
            // absolute one from the position the reader has reached.
            return seekTo(current + offset, NODRA_SEEK_SET);
        }
        return seekTo(offset, dir == std::ios_base::beg ? NODRA_SEEK_SET : NODRA_SEEK_END);
    }

    pos_type seekpos(pos_type position, std::ios_base::openmode which) override {
        if (!(which & std::ios_base::in)) return pos_type(off_type(-1));
        return seekTo(off_type(position), NODRA_SEEK_SET);
    }

private:
    pos_type seekTo(off_type offset, int origin) {
        setg(block_.data(), block_.data(), block_.data());
        if (origin == NODRA_SEEK_SET && offset < 0) return pos_type(off_type(-1));
        const long long position = callbacks_.seek(callbacks_.user, file_, offset, origin);
        if (position < 0) {
            filePositionKnown_ = false;
            return pos_type(off_type(-1));
        }
        filePositionKnown_ = true;
        filePosition_ = position;
        blockStart_ = position;
        return pos_type(off_type(position));
    }

    NODRAFileCallbacks callbacks_;
    void* file_;
    std::vector<char> block_;
    off_type blockStart_ = 0;     // file position of the block's first byte
    off_type filePosition_ = 0;   // file position after the block
    bool filePositionKnown_ = true;
};

class CallbackStream : public std::istream {
public:
    CallbackStream(const NODRAFileCallbacks& callbacks, void* file)
        : std::istream(nullptr), buffer_(callbacks, file) {
        // The base starts without a buffer and so with badbit set; rdbuf clears that state, and
        // only then can exceptions() be called without throwing at once.
        rdbuf(&buffer_);
        // The buffer's file errors reach the reader instead of ending the stream early.
        exceptions(std::ios_base::badbit);
    }

private:
    CallbackStreamBuf buffer_;
};

}  // namespace

void checkFileCallbacks(const NODRAFileCallbacks* callbacks) {
    if (!callbacks) throw NodraInvalidArgument("callbacks is null.");
    if (callbacks->version != NODRA_FILE_CALLBACKS_VERSION)
        throw NodraInvalidVersion(std::to_string(callbacks->version));
    // The open callback may be missing here, since a file can also be handed over already open;
    // openCallbackStream asks for it itself.
    if (!callbacks->read || !callbacks->seek)
        throw NodraInvalidArgument("The read and seek callbacks are required.");
}

std::shared_ptr<std::istream> makeCallbackStream(const NODRAFileCallbacks& callbacks, void* file) {
    try {
        return std::make_shared<CallbackStream>(callbacks, file);
    } catch (...) {
        // If an allocation fails, no buffer was completed and its destructor does not run, so the
        // file has to be closed here.
        closeCallbackFile(&callbacks, file);
        throw;
    }
}

std::shared_ptr<std::istream> openCallbackStream(const NODRAFileCallbacks& callbacks,
                                                 const char* path) {
    if (!callbacks.open) throw NodraInvalidArgument("The open callback is required.");
    void* file = callbacks.open(callbacks.user, path);
    if (!file) throw NodraErrorFileAPI("Cannot open file");
    return makeCallbackStream(callbacks, file);
}

void closeCallbackFile(const NODRAFileCallbacks* callbacks, void* file) noexcept {
    if (callbacks && callbacks->close && file) callbacks->close(callbacks->user, file);
}

}  // namespace nodra
