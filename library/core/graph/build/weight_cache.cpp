#include "core/graph/build/weight_cache.h"

#include <xxhash.h>
#if defined(__x86_64__) && __has_include(<xxh_x86dispatch.h>)
// The processor's widest vectors (AVX2, AVX-512), chosen when first called.
#include <xxh_x86dispatch.h>
#endif

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <limits>
#include <mutex>
#include <new>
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
constexpr char kWeightCacheKeyPrefix[] = "nodra-weight-cache-v4";
using Digest = WeightCacheDigest;
using Header = std::array<uint8_t, kWeightCacheHeaderBytes>;
static_assert(sizeof(WeightCacheSecret) >= XXH3_SECRET_SIZE_MIN);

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

// XXH3-128 keyed by a directory's secret over a sequence of byte ranges (the key's
// fields, a weight stream), and any XXH3-128 in its canonical (big-endian) bytes, as
// the file holds it. The secret must outlive the object.
class Xxh128 {
public:
    explicit Xxh128(const WeightCacheSecret& secret) : state_(XXH3_createState()) {
        if (!state_) throw std::bad_alloc();
        if (XXH3_128bits_reset_withSecret(state_, secret.data(), secret.size()) != XXH_OK) {
            XXH3_freeState(state_);
            throw CacheFailure("XXH3 failed");
        }
    }
    ~Xxh128() { XXH3_freeState(state_); }
    Xxh128(const Xxh128&) = delete;
    Xxh128& operator=(const Xxh128&) = delete;

    void process_bytes(const void* data, size_t size) {
        if (size != 0 && XXH3_128bits_update(state_, data, size) != XXH_OK)
            throw CacheFailure("XXH3 failed");
    }
    Digest finish() const { return canonical(XXH3_128bits_digest(state_)); }

    // The one-shot hash of a byte range.
    static Digest of(const WeightCacheSecret& secret, const void* data, size_t size) {
        return canonical(XXH3_128bits_withSecret(data, size, secret.data(), secret.size()));
    }

    static Digest canonical(XXH128_hash_t hash) {
        XXH128_canonical_t bytes;
        XXH128_canonicalFromHash(&bytes, hash);
        Digest digest{};
        static_assert(sizeof(bytes.digest) == sizeof(Digest));
        std::memcpy(digest.data(), bytes.digest, digest.size());
        return digest;
    }

private:
    XXH3_state_t* state_;
};

void hashU64(Xxh128& hash, uint64_t value) {
    uint8_t bytes[8];
    for (size_t i = 0; i < 8; ++i) bytes[i] = static_cast<uint8_t>(value >> (8 * i));
    hash.process_bytes(bytes, sizeof(bytes));
}

void putLE(uint8_t* out, uint64_t value, size_t n) {
    for (size_t i = 0; i < n; ++i) out[i] = static_cast<uint8_t>(value >> (8 * i));
}

// The checksum of the bytes of a weight window as the model stores them.
Digest digestOfWindow(const WeightCacheSecret& secret,
                      const util::protobuf_model::BlobDataSourceView& window) {
    if (window.hasBuffer()) {
        return Xxh128::of(secret, window.data(), static_cast<size_t>(window.length));
    }
    Xxh128 hash(secret);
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
    return hash.finish();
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

Digest cacheKey(const WeightCacheSecret& secret, const std::vector<PackedEntry>& entries) {
    Xxh128 hash(secret);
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
    return hash.finish();
}

Header makeHeader(uint32_t count, uint64_t payload, const Digest& key,
                  const WeightCacheDigest& body) {
    Header header{};
    std::memcpy(header.data(), kWeightCacheMagic, sizeof(kWeightCacheMagic));
    putLE(header.data() + 8, kWeightCacheVersion, 4);
    putLE(header.data() + 12, count, 4);
    putLE(header.data() + 16, payload, 8);
    std::memcpy(header.data() + kWeightCacheKeyOffset, key.data(), key.size());
    std::memcpy(header.data() + kWeightCacheDigestOffset, body.data(), body.size());
    return header;
}

// The body digest a header claims.
WeightCacheDigest claimedDigest(const uint8_t* header) {
    WeightCacheDigest digest{};
    std::memcpy(digest.data(), header + kWeightCacheDigestOffset, digest.size());
    return digest;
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

// Group and other permissions that a cache file, and the secret, must not have.
constexpr mode_t kCacheFileForbidden = S_IWGRP | S_IWOTH;
constexpr mode_t kSecretForbidden = S_IRWXG | S_IRWXO;

// A regular file of this user without any of the `forbidden` permission bits.
bool trustedFile(const struct stat& info, mode_t forbidden) {
    return S_ISREG(info.st_mode) && info.st_uid == ::geteuid() && (info.st_mode & forbidden) == 0;
}

// A read-only descriptor of the trusted file of exactly `bytes` at `path`, or -1.
// Nothing at the name is ever waited on: a FIFO, socket or device is passed over on
// its lstat without being opened, and the open itself does not block (O_NONBLOCK)
// should the name change kind in between; the checks that count are made with fstat
// on what was opened.
int openTrustedFile(const fs::path& path, uint64_t bytes, mode_t forbidden) {
    struct stat named {};
    if (::lstat(path.c_str(), &named) != 0 || !trustedFile(named, forbidden)) return -1;
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return -1;
    struct stat info {};
    if (::fstat(fd, &info) != 0 || !trustedFile(info, forbidden) ||
        static_cast<uint64_t>(info.st_size) != bytes) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// A name beside `path` for a file that is written and then given `path`.
fs::path temporaryBeside(const fs::path& path) {
    static std::atomic<uint64_t> serial{0};
    return concatMessage(path.string(), ".tmp.", ::getpid(), ".", serial.fetch_add(1));
}

// Makes the directory's secret file from the system's random bytes. They are written
// under a temporary name and then linked to the secret's name, which fails when the
// name exists: of two processes making the secret at once, the one that links first
// wins and both go on to read its file, never a partly written one.
void createSecretFile(const fs::path& path) {
    WeightCacheSecret secret{};
    for (size_t done = 0; done < secret.size();) {
        const ssize_t n = ::getrandom(secret.data() + done, secret.size() - done, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) throw CacheFailure(concatMessage("no random bytes: ", std::strerror(errno)));
        done += static_cast<size_t>(n);
    }
    const fs::path temporary = temporaryBeside(path);
    const int fd =
        ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
        throw CacheFailure(
            concatMessage("cannot create ", temporary.string(), ": ", std::strerror(errno)));
    }
    // 0600 whatever the umask, so that this user can read it back.
    int error = ::fchmod(fd, 0600) == 0 ? 0 : errno;
    for (size_t done = 0; error == 0 && done < secret.size();) {
        const ssize_t n = ::write(fd, secret.data() + done, secret.size() - done);
        if (n > 0) {
            done += static_cast<size_t>(n);
        } else if (n == 0 || errno != EINTR) {
            error = n == 0 ? EIO : errno;
        }
    }
    if (error == 0 && ::fsync(fd) != 0) error = errno;
    ::close(fd);
    if (error == 0 && ::link(temporary.c_str(), path.c_str()) != 0 && errno != EEXIST) {
        error = errno;
    }
    ::unlink(temporary.c_str());
    if (error != 0) {
        throw CacheFailure(
            concatMessage("cannot make ", path.string(), ": ", std::strerror(error)));
    }
}

// The secret of the cache directory, made on its first use. A secret that is not a
// private regular file of this user of the exact size (a link, FIFO, device, another
// user's file, one that others may read or write, a wrong size) is not used and not
// replaced: the open goes on without the cache, as for a refused directory, since
// this user's own directory holds such a thing only when something other than this
// code put it there.
WeightCacheSecret directorySecret(const fs::path& directory) {
    const fs::path path = directory / kWeightCacheSecretName;
    struct stat named {};
    if (::lstat(path.c_str(), &named) != 0) {
        if (errno != ENOENT) {
            throw CacheFailure(
                concatMessage("cannot inspect ", path.string(), ": ", std::strerror(errno)));
        }
        createSecretFile(path);
    }
    const int fd = openTrustedFile(path, sizeof(WeightCacheSecret), kSecretForbidden);
    if (fd < 0) {
        throw CacheFailure(path.string() + " is not a file of this user that only it may read");
    }
    WeightCacheSecret secret{};
    size_t done = 0;
    while (done < secret.size()) {
        const ssize_t n =
            ::pread(fd, secret.data() + done, secret.size() - done, static_cast<off_t>(done));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        done += static_cast<size_t>(n);
    }
    ::close(fd);
    if (done != secret.size()) throw CacheFailure("cannot read " + path.string());
    return secret;
}

// The existing cache file mapped read-only, or null when it must not be used: when
// the name holds anything but a trusted file of exactly `fileBytes`, or the header
// differs from `expected` (apart from the digest), or the body does not match the
// header's digest under the directory's secret. The mapping is of the descriptor
// whose checks passed.
std::shared_ptr<util::MemoryMappedFile> openVerified(
    const fs::path& path, uint64_t fileBytes, const Header& expected,
    const WeightCacheSecret& secret, const std::shared_ptr<NodraInstance>& instance) {
    const int fd = openTrustedFile(path, fileBytes, kCacheFileForbidden);
    if (fd < 0) return nullptr;
    std::shared_ptr<util::MemoryMappedFile> mapping;
    try {
        mapping =
            std::make_shared<util::MemoryMappedFile>(util::MemoryMappedFile::adoptDescriptor(fd));
    } catch (const std::bad_alloc&) {
        throw;
    } catch (const std::exception&) {
        return nullptr;
    }
    const uint8_t* bytes = mapping->data();
    if (bytes == nullptr || mapping->size() != fileBytes) return nullptr;
    const WeightCacheDigest claimed = claimedDigest(bytes);
    Header wanted = expected;
    std::memcpy(wanted.data() + kWeightCacheDigestOffset, claimed.data(), claimed.size());
    if (std::memcmp(bytes, wanted.data(), wanted.size()) != 0) return nullptr;
    const WeightCacheDigest body = weightCacheBodyDigest(
        secret, bytes + kWeightCacheHeaderBytes, fileBytes - kWeightCacheHeaderBytes, instance);
    if (body != claimed) return nullptr;
    return mapping;
}

// Writes the cache file under a temporary name, renames it into place and returns
// the mapping of what was written (through the descriptor, so that a file put at
// the name afterwards is never mapped); the temporary file is removed on failure.
std::shared_ptr<util::MemoryMappedFile> writeCacheFile(
    const fs::path& path, uint64_t fileBytes, const Header& unsealed,
    const std::vector<PackedEntry>& entries, const WeightCacheSecret& secret,
    const std::shared_ptr<NodraInstance>& instance) {
    const fs::path temporary = temporaryBeside(path);
    int fd = -1;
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
            const WeightCacheDigest body =
                weightCacheBodyDigest(secret, file.data() + kWeightCacheHeaderBytes,
                                      fileBytes - kWeightCacheHeaderBytes, instance);
            // The header last: a file whose writing stopped short never matches.
            std::memcpy(file.data(), unsealed.data(), unsealed.size());
            std::memcpy(file.data() + kWeightCacheDigestOffset, body.data(), body.size());
        }
        fd = ::open(temporary.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0) {
            throw CacheFailure(concatMessage("cannot open for sync: ", std::strerror(errno)));
        }
        // On disk before it gets its name: a crash must not leave a valid header in
        // front of entries that never reached the disk.
        if (::fsync(fd) != 0) {
            throw CacheFailure(concatMessage("cannot sync: ", std::strerror(errno)));
        }
        fs::rename(temporary, path);
    } catch (...) {
        if (fd >= 0) ::close(fd);
        std::error_code ignored;
        fs::remove(temporary, ignored);
        throw;
    }
    return std::make_shared<util::MemoryMappedFile>(util::MemoryMappedFile::adoptDescriptor(fd));
}

// This user's own directory in the system's temporary directory, which everybody
// may write.
fs::path defaultDirectory() {
    std::error_code error;
    fs::path system = fs::temp_directory_path(error);
    if (error) system = "/tmp";
    return system / concatMessage("nodra-weights-", ::geteuid());
}

// Creates the cache directory when missing and checks that only this user can put
// files into it.
// A host's directory may be reached through a link; the default one may not, since
// anybody could have put the link there.
void prepareDirectory(const fs::path& directory, bool followLink) {
    std::error_code error;
    // The parent of "dir/" is "dir" itself, which must be made 0700 below.
    const fs::path leaf = directory.has_filename() ? directory : directory.parent_path();
    if (leaf.has_parent_path()) fs::create_directories(leaf.parent_path(), error);
    if (error) throw CacheFailure("cannot create " + directory.string());
    if (::mkdir(leaf.c_str(), 0700) != 0 && errno != EEXIST) {
        throw CacheFailure(
            concatMessage("cannot create ", directory.string(), ": ", std::strerror(errno)));
    }
    struct stat info {};
    const int found = followLink ? ::stat(leaf.c_str(), &info) : ::lstat(leaf.c_str(), &info);
    if (found != 0 || !S_ISDIR(info.st_mode) || info.st_uid != ::geteuid() ||
        (info.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
        throw CacheFailure(directory.string() +
                           " is not a directory of this user that only this user may write");
    }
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
    const std::optional<fs::path> chosen = util::temporaryCachePath();
    return chosen && !chosen->empty() ? *chosen : weight_cache_file::defaultDirectory();
}

WeightCacheDigest weightCacheBodyDigest(const WeightCacheSecret& secret, const uint8_t* body,
                                        uint64_t bytes,
                                        const std::shared_ptr<NodraInstance>& instance) {
    using weight_cache_file::Xxh128;
    const uint64_t segments = (bytes + kWeightCacheDigestSegment - 1) / kWeightCacheDigestSegment;
    std::vector<WeightCacheDigest> parts(static_cast<size_t>(segments));
    forEachIndexOnPool(instance, parts.size(), [&](size_t i) {
        const uint64_t first = uint64_t{i} * kWeightCacheDigestSegment;
        const uint64_t size = std::min(kWeightCacheDigestSegment, bytes - first);
        parts[i] = Xxh128::of(secret, body + first, static_cast<size_t>(size));
    });
    return Xxh128::of(secret, parts.data(), parts.size() * sizeof(WeightCacheDigest));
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
        const std::optional<fs::path> chosen = util::temporaryCachePath();
        const bool hostDirectory = chosen && !chosen->empty();
        const fs::path directory = hostDirectory ? *chosen : defaultDirectory();
        WeightCacheSecret secret{};
        {
            std::lock_guard<std::mutex> lock(util::weightCacheMutex());
            prepareDirectory(directory, hostDirectory);
            secret = directorySecret(directory);
        }
        forEachIndexOnPool(instance, entries.size(), [&entries, &secret](size_t i) {
            entries[i].sourceDigest = digestOfWindow(secret, *entries[i].weights->window());
        });
        const Digest key = cacheKey(secret, entries);
        const Header header =
            makeHeader(static_cast<uint32_t>(entries.size()), payload, key, WeightCacheDigest{});
        result.file = directory / ("nodra-" + hexOf(key) + ".wcache");

        std::shared_ptr<util::MemoryMappedFile> mapping;
        {
            std::lock_guard<std::mutex> lock(util::weightCacheMutex());
            mapping = openVerified(result.file, fileBytes, header, secret, instance);
            if (mapping) {
                result.outcome = WeightCacheResult::Outcome::Reused;
            } else {
                mapping = writeCacheFile(result.file, fileBytes, header, entries, secret, instance);
                result.outcome = WeightCacheResult::Outcome::Written;
            }
        }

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
