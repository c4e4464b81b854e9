// Where weight bytes come from: a caller's memory block, a model stream, or a memory
// mapping of a file. A source is cut into windows (BlobDataSourceView), one per weight
// tensor, through which the typed readers reach the bytes.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <istream>
#include <map>
#include <memory>
#include <mutex>
#include <string>

namespace nodra::util {
class MemoryMappedFile;
}

namespace nodra::util::protobuf_model {

class BlobDataSourceView;

// The stream from which one window is read, positioned at the window's first byte.
// While a context of a streamed source lives, no other reader uses that source's stream.
class StreamContext {
public:
    virtual ~StreamContext();
    virtual std::istream& stream() = 0;
};

class BlobDataSource : public std::enable_shared_from_this<BlobDataSource> {
public:
    BlobDataSource(const BlobDataSource&) = delete;
    BlobDataSource& operator=(const BlobDataSource&) = delete;
    virtual ~BlobDataSource();

    // Number of bytes the source holds (0 once released).
    virtual uint64_t size() const = 0;
    // True when the memory stays valid as long as the source lives.
    virtual bool isPermanent() const = 0;
    // True when the bytes lie addressable in memory.
    virtual bool hasBuffer() const = 0;
    // True when the bytes must be read through a stream that is open.
    virtual bool isStream() const = 0;
    // True while the source still holds its data.
    virtual bool isValid() const = 0;
    // First byte of the memory block; NodraInternalLogicError "cannot get buffer" when
    // the source has none.
    virtual const uint8_t* buffer() const;
    // A stream positioned at offset for the window [offset, offset + length);
    // NodraInternalLogicError "cannot get stream" when the source has none.
    virtual std::unique_ptr<StreamContext> openStream(uint64_t offset, uint64_t length);
    // Gives up the data: later reads through the source raise. Memory is freed when the
    // source itself goes, so reads already under way stay safe.
    virtual void release() = 0;
    // Lets the process's resident memory give up the whole pages of [offset, offset +
    // length) while the bytes stay readable: a file mapping drops them, and a later
    // read faults them in again from the file. Other sources keep their bytes.
    virtual void dropResidentPages(uint64_t offset, uint64_t length);

    // The window [offset, offset + length); NodraErrorFileAPI "DataSource out of range"
    // when it does not lie inside the source.
    std::shared_ptr<BlobDataSourceView> createView(uint64_t offset, uint64_t length);

    // The source of an ONNX external data file named by a location relative to the
    // model file's directory, memory-mapped once per location. The location must be a
    // relative path without ".." components that, with symbolic links resolved, names a
    // regular file inside that directory; otherwise NodraErrorFileAPI.
    std::shared_ptr<BlobDataSource> openExternalFile(const std::string& location);

    // Opens the source of an external data file whose path openExternalFile has
    // checked; without one the file is memory-mapped. An encrypted model sets one
    // that reads each file as an encrypted container under the model's key.
    using ExternalFileOpener =
        std::function<std::shared_ptr<BlobDataSource>(const std::filesystem::path& file)>;
    void setExternalFileOpener(ExternalFileOpener opener);

    // The model file the source was made for; empty when unknown.
    const std::filesystem::path& modelPath() const { return modelPath_; }

protected:
    explicit BlobDataSource(std::filesystem::path modelPath);

private:
    std::filesystem::path modelPath_;
    std::mutex externalMutex_;
    ExternalFileOpener externalOpener_;
    std::map<std::string, std::shared_ptr<BlobDataSource>> externalByLocation_;
    std::map<std::filesystem::path, std::shared_ptr<BlobDataSource>> externalByPath_;
};

// A window of a source made for one weight tensor; it keeps the source alive.
class BlobDataSourceView {
public:
    BlobDataSourceView(std::shared_ptr<BlobDataSource> source, uint64_t offset, uint64_t length);

    bool isPermanent() const { return source->isPermanent(); }
    bool hasBuffer() const { return source->hasBuffer(); }
    bool isStream() const { return source->isStream(); }
    bool isValid() const { return source->isValid(); }
    // The window's first byte in memory; NodraInternalLogicError "cannot get buffer"
    // without a memory block, NodraErrorFileAPI "DataSource out of range" when the
    // window no longer lies inside the source.
    const uint8_t* data() const;
    // A stream context for the window; NodraInternalLogicError "cannot get stream" or
    // NodraErrorFileAPI "DataSource out of range".
    std::unique_ptr<StreamContext> openStream() const;
    // The source's dropResidentPages over the window.
    void dropResidentPages() const { source->dropResidentPages(offset, length); }

    const std::shared_ptr<BlobDataSource> source;
    const uint64_t offset;
    const uint64_t length;
};

// A source over a caller's memory block. With an owner the source keeps the block
// alive; otherwise the block must outlive the source. A permanent caller block is
// refused (NodraInvalidArgument).
std::shared_ptr<BlobDataSource> makeMemoryDataSource(const void* data, uint64_t size,
                                                     std::shared_ptr<const void> owner = {},
                                                     std::filesystem::path modelPath = {},
                                                     bool permanent = false);

// A source over a seekable model stream (its size is measured once, here). Readers
// take turns on the stream: each holds it for the life of its stream context.
std::shared_ptr<BlobDataSource> makeStreamDataSource(std::shared_ptr<std::istream> stream,
                                                     std::filesystem::path modelPath = {});

// A source over a memory mapping of a file, which is also the model path that
// external data locations are resolved against.
std::shared_ptr<BlobDataSource> makeMappedDataSource(const std::filesystem::path& path,
                                                     bool permanent);

// A source over an existing mapping.
std::shared_ptr<BlobDataSource> makeMappedDataSource(std::shared_ptr<MemoryMappedFile> mapping,
                                                     std::filesystem::path modelPath,
                                                     bool permanent);

}  // namespace nodra::util::protobuf_model
