#include "core/graph/build/weight_cache.h"

#include <boost/uuid/detail/sha1.hpp>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <limits>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <system_error>
#include <utility>
#include <vector>

#include "core/graph/blob.h"
#include "core/graph/blob_view.h"
#include "core/graph/cpu_weight_buffer.h"
#include "runtime/nodra_instance.h"
#include "util/blob_data_source.h"
#include "util/concat_message.h"
#include "util/datatype.h"
#include "util/memory_mapped_file.h"
#include "util/thread_pool.h"
#include "util/weight_cache_globals.h"

namespace nodra::core {

namespace fs = std::filesystem;

namespace weight_cache_file {
namespace {

using util::concatMessage;

constexpr char kWeightCacheMagic[8] = {'N', 'O', 'D', 'R', 'A', 'W', 'C', '1'};
constexpr char kWeightCacheKeyPrefix[] = "nodra-weight-cache-v1";
using Digest = std::array<uint8_t, 20>;
using Header = std::array<uint8_t, kWeightCacheHeaderBytes>;

// A cache failure that makes the open fall back to ordinary conversion.
struct CacheFailure : std::runtime_error {
    explicit CacheFailure(const std::string& what) : std::runtime_error(what) {}
};

struct PackedEntry {
    std::string name;
    Blob* blob = nullptr;
    blob::CpuWeightBuffer* weights = nullptr;
    uint64_t offset = 0;  // in the file
    uint64_t bytes = 0;   // element count x 4
    Digest sourceDigest{};
};

Digest finish(boost::uuids::detail::sha1& hash) {
    boost::uuids::detail::sha1::digest_type words;
    hash.get_digest(words);
    Digest digest{};
    for (size_t i = 0; i < 5; ++i) {
        const uint32_t word = static_cast<uint32_t>(words[i]);
        for (size_t b = 0; b < 4; ++b)
            digest[i * 4 + b] = static_cast<uint8_t>(word >> (24 - 8 * b));
    }
    return digest;
}

void hashU64(boost::uuids::detail::sha1& hash, uint64_t value) {
    uint8_t bytes[8];
    for (size_t i = 0; i < 8; ++i) bytes[i] = static_cast<uint8_t>(value >> (8 * i));
    hash.process_bytes(bytes, sizeof(bytes));
}

void putLE(uint8_t* out, uint64_t value, size_t n) {
    for (size_t i = 0; i < n; ++i) out[i] = static_cast<uint8_t>(value >> (8 * i));
}

// SHA-1 of the bytes of a weight window as the model stores them.
Digest digestOfWindow(const util::protobuf_model::BlobDataSourceView& window) {
    boost::uuids::detail::sha1 hash;
    if (window.hasBuffer()) {
        hash.process_bytes(window.data(), static_cast<size_t>(window.length));
        return finish(hash);
    }
    std::unique_ptr<util::protobuf_model::StreamContext> context = window.openStream();
    std::vector<char> chunk(1 << 16);
    uint64_t left = window.length;
    while (left != 0) {
        const auto n = static_cast<std::streamsize>(std::min<uint64_t>(left, chunk.size()));
        context->stream().read(chunk.data(), n);
        if (context->stream().gcount() != n) throw CacheFailure("weight stream ended early");
        hash.process_bytes(chunk.data(), static_cast<size_t>(n));
        left -= static_cast<uint64_t>(n);
    }
    return finish(hash);
}

bool packableSourceType(int32_t type) {
    return type == util::kDatatypeFloat32 || type == util::kDatatypeFloat16 ||
           type == util::kDatatypeFloat64;
}

// The blobs to pack, in byte-wise name order.
std::vector<PackedEntry> collectEntries(const graph::BlobMap& blobs) {
    std::vector<PackedEntry> entries;
    for (const auto& [name, blob] : blobs) {
        if (!blob || blob->getFlags().graphInput != 0) continue;
        blob::CpuView& view = blob->getCpuView();
        auto* weights = dynamic_cast<blob::CpuWeightBuffer*>(view.getReadonlyBuffer().get());
        if (weights == nullptr || !weights->window() || !weights->window()->isValid()) continue;
        if (weights->format() == blob::kWeightFormatInPlace) continue;  // packed already
        if (view.datatype() != util::kDatatypeFloat32 ||
            weights->storedType() != util::kDatatypeFloat32 ||
            !packableSourceType(weights->sourceType()) || weights->elementCount() == 0) {
            continue;
        }
        PackedEntry entry;
        entry.name = name;
        entry.blob = blob.get();
        entry.weights = weights;
        entries.push_back(std::move(entry));
    }
    std::sort(entries.begin(), entries.end(),
              [](const PackedEntry& a, const PackedEntry& b) { return a.name < b.name; });
    return entries;
}

uint64_t checkedAdd(uint64_t a, uint64_t b) {
    uint64_t sum = 0;
    if (__builtin_add_overflow(a, b, &sum))
        throw CacheFailure("weights too large for a cache file");
    return sum;
}

uint64_t alignUp(uint64_t value) {
    return checkedAdd(value, kWeightCacheAlignment - 1) & ~(kWeightCacheAlignment - 1);
}

// Offsets of the entries; returns the payload bytes (a multiple of 64).
uint64_t layOut(std::vector<PackedEntry>& entries) {
    uint64_t end = kWeightCacheHeaderBytes;
    for (PackedEntry& entry : entries) {
        if (__builtin_mul_overflow(entry.weights->elementCount(), uint64_t{4}, &entry.bytes)) {
            throw CacheFailure("weights too large for a cache file");
        }
        entry.offset = end;
        end = alignUp(checkedAdd(end, entry.bytes));
    }
    return end - kWeightCacheHeaderBytes;
}

Digest cacheKey(const std::vector<PackedEntry>& entries) {
    boost::uuids::detail::sha1 hash;
    hash.process_bytes(kWeightCacheKeyPrefix, sizeof(kWeightCacheKeyPrefix) - 1);
    for (const PackedEntry& entry : entries) {
        // Lengths first, so that no two sequences of fields hash the same bytes.
        hashU64(hash, entry.name.size());
        hash.process_bytes(entry.name.data(), entry.name.size());
        hashU64(hash, static_cast<uint32_t>(entry.weights->sourceType()));
        hashU64(hash, static_cast<uint32_t>(entry.weights->format()));
        hashU64(hash, entry.weights->elementCount());
        hashU64(hash, entry.weights->window()->length);
        hash.process_bytes(entry.sourceDigest.data(), entry.sourceDigest.size());
    }
    return finish(hash);
}

Header makeHeader(uint32_t count, uint64_t payload, const Digest& key) {
    Header header{};
    std::memcpy(header.data(), kWeightCacheMagic, sizeof(kWeightCacheMagic));
    putLE(header.data() + 8, kWeightCacheVersion, 4);
    putLE(header.data() + 12, count, 4);
    putLE(header.data() + 16, payload, 8);
    std::memcpy(header.data() + 24, key.data(), key.size());
    return header;
}

std::string hexOf(const Digest& digest) {
    static const char kHex[] = "0123456789abcdef";
    std::string text;
    for (uint8_t byte : digest) {
        text.push_back(kHex[byte >> 4]);
        text.push_back(kHex[byte & 15]);
    }
    return text;
}

// True when a regular file of ours lies at the path with exactly the expected size
// and header. Never reads past what fstat reported.
bool reusable(const fs::path& path, uint64_t fileBytes, const Header& header) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return false;
    struct stat info {};
    bool ok = ::fstat(fd, &info) == 0 && S_ISREG(info.st_mode) && info.st_uid == ::geteuid() &&
              static_cast<uint64_t>(info.st_size) == fileBytes;
    Header found{};
    ok = ok && ::pread(fd, found.data(), found.size(), 0) == static_cast<ssize_t>(found.size()) &&
         found == header;
    ::close(fd);
    return ok;
}

void syncFile(const fs::path& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) throw CacheFailure(concatMessage("cannot open for sync: ", std::strerror(errno)));
    const int result = ::fsync(fd);
    const int err = errno;
    ::close(fd);
    if (result != 0) throw CacheFailure(concatMessage("cannot sync: ", std::strerror(err)));
}

// Writes the cache file under a temporary name and renames it into place; the
// temporary file is removed on failure.
void writeCacheFile(const fs::path& path, uint64_t fileBytes, const Header& header,
                    const std::vector<PackedEntry>& entries,
                    const std::shared_ptr<NodraInstance>& instance) {
    static std::atomic<uint64_t> serial{0};
    const fs::path temporary =
        concatMessage(path.string(), ".tmp.", ::getpid(), ".", serial.fetch_add(1));
    try {
        {
            util::MemoryMappedTemporaryFile file(temporary, fileBytes);
            std::atomic<bool> complete{true};
            forEachIndexOnPool(instance, entries.size(), [&](size_t i) {
                const PackedEntry& entry = entries[i];
                util::MemoryMappedTemporaryFile region = file.subRange(entry.offset, entry.bytes);
                if (!entry.weights->convertInto(region.data(), entry.bytes)) complete = false;
            });
            if (!complete) throw CacheFailure("a weight source is no longer readable");
            // The header last: a file whose writing stopped short never matches.
            util::MemoryMappedTemporaryFile head = file.subRange(0, header.size());
            std::memcpy(head.data(), header.data(), header.size());
        }
        // On disk before it gets its name: a crash must not leave a valid header in
        // front of entries that never reached the disk.
        syncFile(temporary);
        fs::rename(temporary, path);
    } catch (...) {
        std::error_code ignored;
        fs::remove(temporary, ignored);
        throw;
    }
}

// Maps the file read-only and checks it once more: between the unlock and the
// mapping another process may have replaced it.
std::shared_ptr<util::MemoryMappedFile> mapCacheFile(const fs::path& path, uint64_t fileBytes,
                                                     const Header& header) {
    struct stat info {};
    if (::lstat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode) || info.st_uid != ::geteuid()) {
        throw CacheFailure("the cache file is not a regular file of this user");
    }
    auto mapping = std::make_shared<util::MemoryMappedFile>(path);
    if (mapping->size() != fileBytes || mapping->data() == nullptr ||
        std::memcmp(mapping->data(), header.data(), header.size()) != 0) {
        throw CacheFailure("the cache file changed before it was mapped");
    }
    return mapping;
}

}  // namespace
}  // namespace weight_cache_file

void forEachIndexOnPool(const std::shared_ptr<NodraInstance>& instance, size_t count,
                        const std::function<void(size_t)>& body) {
    if (count == 0) return;
    std::shared_ptr<util::ThreadPool> pool = instance ? instance->getThreadPool().lock() : nullptr;
    if (!pool || count == 1 || count > static_cast<size_t>(std::numeric_limits<int32_t>::max())) {
        for (size_t i = 0; i < count; ++i) body(i);
        return;
    }
    util::parallelFor(*pool, 0, static_cast<int32_t>(count), 1,
                      [&body](int32_t first, int32_t last) {
                          for (int32_t i = first; i < last; ++i) body(static_cast<size_t>(i));
                      });
}

fs::path weightCacheDirectory() {
    if (std::optional<fs::path> path = util::temporaryCachePath(); path && !path->empty()) {
        return *path;
    }
    std::error_code error;
    fs::path system = fs::temp_directory_path(error);
    return error ? fs::path("/tmp") : system;
}

WeightCacheResult packWeightsThroughCache(const graph::BlobMap& blobs,
                                          const std::shared_ptr<NodraInstance>& instance) {
    using namespace weight_cache_file;
    WeightCacheResult result;
    std::vector<PackedEntry> entries = collectEntries(blobs);
    if (entries.empty()) return result;
    try {
        if (entries.size() > std::numeric_limits<uint32_t>::max()) {
            throw CacheFailure("too many weights for a cache file");
        }
        const uint64_t payload = layOut(entries);
        const uint64_t fileBytes =
            checkedAdd(checkedAdd(kWeightCacheHeaderBytes, payload), kWeightCacheAlignment);
        forEachIndexOnPool(instance, entries.size(), [&entries](size_t i) {
            entries[i].sourceDigest = digestOfWindow(*entries[i].weights->window());
        });
        const Digest key = cacheKey(entries);
        const Header header = makeHeader(static_cast<uint32_t>(entries.size()), payload, key);
        const fs::path directory = weightCacheDirectory();
        result.file = directory / ("nodra-" + hexOf(key) + ".wcache");

        {
            std::lock_guard<std::mutex> lock(util::weightCacheMutex());
            if (reusable(result.file, fileBytes, header)) {
                result.outcome = WeightCacheResult::Outcome::Reused;
            } else {
                std::error_code error;
                fs::create_directories(directory, error);
                if (error) throw CacheFailure("cannot create " + directory.string());
                writeCacheFile(result.file, fileBytes, header, entries, instance);
                result.outcome = WeightCacheResult::Outcome::Written;
            }
        }

        std::shared_ptr<util::MemoryMappedFile> mapping =
            mapCacheFile(result.file, fileBytes, header);
        auto source = util::protobuf_model::makeMappedDataSource(mapping, result.file, true);
        // Every window first, so that the blobs change all together or not at all.
        std::vector<std::shared_ptr<util::protobuf_model::BlobDataSourceView>> windows;
        windows.reserve(entries.size());
        for (const PackedEntry& entry : entries) {
            windows.push_back(source->createView(entry.offset, entry.bytes));
        }
        for (size_t i = 0; i < entries.size(); ++i) {
            entries[i].blob->getCpuView().setPackedWeights(std::move(windows[i]));
        }
        result.packedBlobs = entries.size();
    } catch (const std::exception& error) {
        result.outcome = WeightCacheResult::Outcome::Failed;
        result.failure = error.what();
    } catch (...) {
        result.outcome = WeightCacheResult::Outcome::Failed;
        result.failure = "unknown error";
    }
    return result;
}

}  // namespace nodra::core
