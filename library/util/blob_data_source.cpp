/*
 * Serves byte ranges of model data from a caller's memory block, a mapped file or a seekable
 * stream. The first two give an address through buffer(); a stream gives a locked, positioned
 * context through openStream(). Views share ownership of their source and have their window
 * checked against it again at each access. External files named by a model are resolved against
 * the model's directory, checked, and cached on the source that opened them. After release() a
 * source reports size 0, and requests for its buffer or stream raise.
 */
#include "util/blob_data_source.h"

#include <sys/mman.h>
#include <unistd.h>
#include <boost/interprocess/exceptions.hpp>

#include <system_error>
#include <utility>

#include "util/concat_message.h"
#include "util/exceptions.h"
#include "util/memory_mapped_file.h"
#include "util/text_encoding.h"

namespace nodra::util::protobuf_model {

namespace fs = std::filesystem;
using exceptions::NodraErrorFileAPI;
using exceptions::NodraInternalLogicError;
using exceptions::NodraInvalidArgument;

namespace {

[[noreturn]] void throwOutOfRange() { throw NodraErrorFileAPI("DataSource out of range"); }

// Subtracts because offset + length could wrap around in 64 bits. With size 100 and offset 90,
// length 10 passes and 11 fails; offset 100 with length 0 is a valid empty window.
bool windowInside(uint64_t offset, uint64_t length, uint64_t size) {
    return offset <= size && length <= size - offset;
}

// Gives sources without data a non-null address to return from buffer(); its byte is not part of
// the data.
const uint8_t kNoBytes[1] = {0};

// The block is not copied. owner_, when given, holds it for as long as the source lives; without
// an owner the caller must keep the block valid.
class MemoryDataSource : public BlobDataSource {
public:
    MemoryDataSource(const void* data, uint64_t size, std::shared_ptr<const void> owner,
                     fs::path modelPath)
        : BlobDataSource(std::move(modelPath)),
          data_(data ? static_cast<const uint8_t*>(data) : kNoBytes),
          size_(size),
          owner_(std::move(owner)) {}

    uint64_t size() const override { return valid_ ? size_ : 0; }
    bool isPermanent() const override { return false; }
    bool hasBuffer() const override { return valid_; }
    bool isStream() const override { return false; }
    bool isValid() const override { return valid_; }
    const uint8_t* buffer() const override {
        if (!valid_) throw NodraInternalLogicError("cannot get buffer");
        return data_;
    }
    // Flips the flag and nothing else: owner_ stays held, so addresses handed out earlier remain
    // usable until the source is destroyed.
    void release() override { valid_ = false; }

private:
    const uint8_t* data_;
    uint64_t size_;
    std::shared_ptr<const void> owner_;
    std::atomic<bool> valid_{true};
};

class MappedDataSource : public BlobDataSource {
public:
    MappedDataSource(std::shared_ptr<MemoryMappedFile> mapping, fs::path modelPath,
                     bool permanent)
        : BlobDataSource(std::move(modelPath)), mapping_(std::move(mapping)),
          permanent_(permanent) {}

    uint64_t size() const override { return valid_ ? mapping_->size() : 0; }
    bool isPermanent() const override { return permanent_; }
    bool hasBuffer() const override { return valid_; }
    bool isStream() const override { return false; }
    bool isValid() const override { return valid_; }
    const uint8_t* buffer() const override {
        if (!valid_) throw NodraInternalLogicError("cannot get buffer");
        return mapping_->data() ? mapping_->data() : kNoBytes;
    }
    // The mapping stays in place, so addresses handed out earlier still work while the source
    // lives.
    void release() override { valid_ = false; }
    void dropResidentPages(uint64_t offset, uint64_t length) override {
        const uint8_t* base = mapping_->data();
        if (!valid_ || base == nullptr || !windowInside(offset, length, mapping_->size())) return;
        // Only the pages that lie wholly inside the window: a neighbour's bytes stay put.
        const auto page = static_cast<uintptr_t>(::sysconf(_SC_PAGESIZE));
        // Rounds the start up and the end down to a page boundary; the mask relies on the page
        // size being a power of two. With 4096-byte pages and a page-aligned base, offset 100 and
        // length 10000 end at 10100, giving begin 4096 and end 8192, so one page is dropped. A
        // window without a whole page leaves end at or below begin, and nothing happens.
        const uintptr_t begin =
            (reinterpret_cast<uintptr_t>(base + offset) + page - 1) & ~(page - 1);
        const uintptr_t end = reinterpret_cast<uintptr_t>(base + offset + length) & ~(page - 1);
        // The mapping is of a file: the pages come back from it when read again.
        if (end > begin) ::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_DONTNEED);
    }

private:
    std::shared_ptr<MemoryMappedFile> mapping_;
    bool permanent_;
    std::atomic<bool> valid_{true};
};

// Holds the source's mutex for its whole life, so one reader at a time has the shared stream. A
// thread must let go of its context before it opens another on the same source or releases that
// source. The mutex belongs to the source, which therefore has to outlive the context.
class SharedStreamContext : public StreamContext {
public:
    SharedStreamContext(std::unique_lock<std::mutex> lock, std::shared_ptr<std::istream> stream)
        : lock_(std::move(lock)), stream_(std::move(stream)) {}
    // The stream is handed back rewound, as the model readers leave it.
    ~SharedStreamContext() override {
        // A read past the end leaves the fail bit set, and seekg would then do nothing, so the
        // state is cleared first. The lock is still held here, as members are destroyed after this
        // body.
        stream_->clear();
        stream_->seekg(0, std::ios_base::beg);
    }
    std::istream& stream() override { return *stream_; }

private:
    std::unique_lock<std::mutex> lock_;
    std::shared_ptr<std::istream> stream_;
};

// open_ is atomic so that the queries need not wait for the mutex, which a live context may hold
// for long. After construction stream_ is touched only under the mutex.
class StreamDataSource : public BlobDataSource {
public:
    StreamDataSource(std::shared_ptr<std::istream> stream, uint64_t size, fs::path modelPath)
        : BlobDataSource(std::move(modelPath)), stream_(std::move(stream)), size_(size) {}

    uint64_t size() const override { return open_ ? size_ : 0; }
    bool isPermanent() const override { return false; }
    bool hasBuffer() const override { return false; }
    bool isStream() const override { return open_; }
    bool isValid() const override { return open_; }

    std::unique_ptr<StreamContext> openStream(uint64_t offset, uint64_t length) override {
        std::unique_lock<std::mutex> lock(mutex_);
        if (!stream_) throw NodraInternalLogicError("cannot get stream");
        if (!windowInside(offset, length, size_)) throwOutOfRange();
        stream_->clear();
        stream_->seekg(static_cast<std::streamoff>(offset), std::ios_base::beg);
        if (!*stream_) {
            stream_->clear();
            throw NodraErrorFileAPI("File read failed.");
        }
        return std::make_unique<SharedStreamContext>(std::move(lock), stream_);
    }

    void release() override {
        // Waits until an open context is gone, so a stream is not withdrawn in the middle of a
        // read.
        std::lock_guard<std::mutex> lock(mutex_);
        open_ = false;
        stream_.reset();
    }

private:
    std::mutex mutex_;
    std::shared_ptr<std::istream> stream_;
    uint64_t size_;
    std::atomic<bool> open_{true};
};

// Why a location may not be used, or empty when it may.
std::string locationProblem(const std::string& location) {
    if (location.empty()) return "the location is empty";
    if (location.find('\0') != std::string::npos) return "the location holds a NUL byte";
    const fs::path path(location);
    // Joining a directory with an absolute path would discard the directory and use the location
    // alone.
    if (path.has_root_path()) return "the location is not relative";
    // Whole components are compared: "a..b" passes, while "x/../y" is refused although it would
    // end up inside.
    for (const fs::path& part : path) {
        if (part == "..") return "the location names a parent directory";
    }
    return {};
}

[[noreturn]] void refuseLocation(const fs::path& modelPath, const std::string& location,
                                 const std::string& reason) {
    // Escaped: the detail reaches the host as a C string, which a NUL would cut.
    throw NodraErrorFileAPI(concatMessage("Can't open ext file.", "onnx_fpath = ",
                                          modelPath.string(), " | location = ",
                                          escapeControlBytes(location), " | ", reason));
}

bool isInside(const fs::path& file, const fs::path& directory) {
    const fs::path relative = file.lexically_relative(directory);
    if (relative.empty() || relative == ".") return false;
    return *relative.begin() != "..";
}

}  // namespace

StreamContext::~StreamContext() = default;

BlobDataSource::BlobDataSource(fs::path modelPath) : modelPath_(std::move(modelPath)) {}

BlobDataSource::~BlobDataSource() = default;

// The base class raises for both kinds of access; a derived source overrides the one it offers.
const uint8_t* BlobDataSource::buffer() const {
    throw NodraInternalLogicError("cannot get buffer");
}

std::unique_ptr<StreamContext> BlobDataSource::openStream(uint64_t, uint64_t) {
    throw NodraInternalLogicError("cannot get stream");
}

void BlobDataSource::dropResidentPages(uint64_t, uint64_t) {}

// size() is 0 after release, so a released source grants only the empty window at offset 0.
// shared_from_this needs the source to be owned by a shared_ptr, as the make functions below
// arrange.
std::shared_ptr<BlobDataSourceView> BlobDataSource::createView(uint64_t offset, uint64_t length) {
    if (!windowInside(offset, length, size())) throwOutOfRange();
    return std::make_shared<BlobDataSourceView>(shared_from_this(), offset, length);
}

// Applies to files not opened yet; cached sources stay as they are. An empty opener brings back
// the default mapping.
void BlobDataSource::setExternalFileOpener(ExternalFileOpener opener) {
    std::lock_guard<std::mutex> lock(externalMutex_);
    externalOpener_ = std::move(opener);
}

// Uses two caches: externalByLocation_ answers a repeated spelling without touching the disk, and
// externalByPath_ lets different spellings of one file, such as "w.bin" and "./w.bin", share a
// source. A refused location is not stored and is checked afresh next time.
std::shared_ptr<BlobDataSource> BlobDataSource::openExternalFile(const std::string& location) {
    if (modelPath_.empty()) throw NodraErrorFileAPI("Can't open ext file.");
    // Held to the end, so two threads cannot open the same file twice. The opener runs under this
    // lock and must not call back into this source's external-file methods.
    std::lock_guard<std::mutex> lock(externalMutex_);
    if (auto found = externalByLocation_.find(location); found != externalByLocation_.end()) {
        return found->second;
    }
    // Nothing is looked up on disk before the location's text has been checked.
    if (const std::string problem = locationProblem(location); !problem.empty()) {
        refuseLocation(modelPath_, location, problem);
    }
    fs::path directory = modelPath_.parent_path();
    // A model path that is a bare file name has an empty parent, which canonical() could not
    // resolve.
    if (directory.empty()) directory = ".";
    const fs::path external = directory / location;

    std::error_code error;
    const bool exists = fs::exists(external, error);
    // A missing file is reported as false without an error, so an error means that the path could
    // not be examined.
    if (error) throw fs::filesystem_error("exists", external, error);
    if (!exists) {
        throw NodraErrorFileAPI(concatMessage("Can't open ext file.", "onnx_fpath = ",
                                              modelPath_.string(), " | location = ",
                                              escapeControlBytes(location), " | ext = ",
                                              external.string()));
    }
    // Symbolic links are resolved before the containment test, so a link cannot lead
    // out of the model's directory.
    const fs::path realDirectory = fs::canonical(directory);
    const fs::path realFile = fs::canonical(external);
    if (!isInside(realFile, realDirectory)) {
        refuseLocation(modelPath_, location, "the file lies outside the model's directory");
    }
    if (!fs::is_regular_file(realFile)) {
        refuseLocation(modelPath_, location, "the location does not name a regular file");
    }

    std::shared_ptr<BlobDataSource> source;
    if (auto found = externalByPath_.find(realFile); found != externalByPath_.end()) {
        source = found->second;
    } else {
        // Only mapping errors are turned into a file error that names the location; other
        // exceptions pass through unchanged.
        try {
            source =
                externalOpener_ ? externalOpener_(realFile) : makeMappedDataSource(realFile, true);
        } catch (const boost::interprocess::interprocess_exception& e) {
            refuseLocation(modelPath_, location, concatMessage("mapping failed: ", e.what()));
        }
        externalByPath_.emplace(realFile, source);
    }
    externalByLocation_.emplace(location, source);
    return source;
}

BlobDataSourceView::BlobDataSourceView(std::shared_ptr<BlobDataSource> source_, uint64_t offset_,
                                       uint64_t length_)
    : source(std::move(source_)), offset(offset_), length(length_) {
    if (!source) throw NodraInvalidArgument("A view needs a data source.");
}

const uint8_t* BlobDataSourceView::data() const {
    // Comes before the range check, so a released source raises its own error and not an
    // out-of-range one. The window is checked here too because the view's constructor accepts
    // offset and length unchecked.
    const uint8_t* base = source->buffer();
    if (!windowInside(offset, length, source->size())) throwOutOfRange();
    return base + offset;
}

std::unique_ptr<StreamContext> BlobDataSourceView::openStream() const {
    return source->openStream(offset, length);
}

std::shared_ptr<BlobDataSource> makeMemoryDataSource(const void* data, uint64_t size,
                                                     std::shared_ptr<const void> owner,
                                                     fs::path modelPath, bool permanent) {
    if (permanent) throw NodraInvalidArgument("A caller's memory block cannot be permanent.");
    // A null block of size 0 is accepted and becomes an empty source.
    if (!data && size > 0) throw NodraInvalidArgument("No memory block was given.");
    return std::make_shared<MemoryDataSource>(data, size, std::move(owner), std::move(modelPath));
}

std::shared_ptr<BlobDataSource> makeStreamDataSource(std::shared_ptr<std::istream> stream,
                                                     fs::path modelPath) {
    if (!stream) throw NodraInvalidArgument("No stream was given.");
    stream->clear();
    // The size is the end position counted from the stream's beginning, whatever the current
    // position, which is put back afterwards. tellg gives -1 on failure; the seek then uses 0 and
    // the test below raises.
    const std::streamoff position = stream->tellg();
    stream->seekg(0, std::ios_base::end);
    const std::streamoff end = stream->tellg();
    stream->seekg(position < 0 ? 0 : position, std::ios_base::beg);
    if (position < 0 || end < 0 || !*stream) {
        stream->clear();
        throw NodraErrorFileAPI("Cannot read file");
    }
    return std::make_shared<StreamDataSource>(std::move(stream), static_cast<uint64_t>(end),
                                              std::move(modelPath));
}

std::shared_ptr<BlobDataSource> makeMappedDataSource(const fs::path& path, bool permanent) {
    // An empty file cannot be mapped; it is a source of no bytes.
    std::error_code error;
    // On failure file_size returns the largest value, not 0, so a file that cannot be examined
    // goes on to the mapping constructor.
    if (fs::file_size(path, error) == 0 && !error) {
        return makeMappedDataSource(std::make_shared<MemoryMappedFile>(), path, permanent);
    }
    return makeMappedDataSource(std::make_shared<MemoryMappedFile>(path), path, permanent);
}

std::shared_ptr<BlobDataSource> makeMappedDataSource(std::shared_ptr<MemoryMappedFile> mapping,
                                                     fs::path modelPath, bool permanent) {
    if (!mapping) throw NodraInvalidArgument("No mapping was given.");
    return std::make_shared<MappedDataSource>(std::move(mapping), std::move(modelPath), permanent);
}

}  // namespace nodra::util::protobuf_model
