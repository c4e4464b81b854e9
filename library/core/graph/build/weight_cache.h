// Packed weights through the weight cache file. The model weights of a graph's
// constant blobs are converted once to float32 into one file, each blob's values
// contiguous and 64-byte aligned, and the blobs then read them in place from a
// read-only mapping of that file. The file is named by a keyed XXH3-128 over the
// weights themselves, so a later open of the same weights maps the existing file
// instead of converting again, and changed weights never meet a stale file.
//
// File layout (all integers little-endian):
//   [0, 128)  header: "NODRAWC1", u32 version 4, u32 entry count, u64 payload bytes,
//             the 16-byte key, 8 zero bytes, the 16-byte body checksum, zero padding
//   [128, 128 + payload)  the entries in byte-wise name order, each at a multiple of 64
//   then 64 zero bytes, so that every entry ends before the file's last byte
// The body is everything after the header. Its checksum is XXH3-128 over the
// XXH3-128s of its consecutive 4 MiB segments (the last one shorter), so that the
// segments are hashed in parallel. A file is used only when it is a regular file of
// this user that nobody else may write, of exactly the expected size, with the
// expected header and a body that matches the checksum: anything else (damage, a
// copy stopped half way, an earlier format, another model's file) is rewritten from
// the model.
//
// Every hash (each weight's, the key's, each segment's and the body's) is keyed by
// the directory's secret: random bytes made on the directory's first use into a
// file that only this user may read. XXH3 is not collision-resistant, so unkeyed,
// weights made on purpose to hash like another model's would share its file, and
// whoever opened the crafted model first would poison later opens of the real one.
// Keyed by a secret the author of a model cannot read, a collision cannot be made
// ahead of time. Who can write this user's cache directory can still write a file
// that passes (hence the owner and mode checks of the files and their directory).
// XXH3 reads at memory speed, where cryptographic digests and MACs of the weights
// and of the body cost more than converting the weights, and the reuse would save
// no time (BM_OpenFloat16ResNet).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "core/graph/graph_managers.h"

namespace nodra {
class NodraInstance;
}

namespace nodra::core {

constexpr uint64_t kWeightCacheHeaderBytes = 128;
constexpr uint64_t kWeightCacheAlignment = 64;
constexpr uint32_t kWeightCacheVersion = 4;
// Where the key and the body checksum lie in the header.
constexpr uint64_t kWeightCacheKeyOffset = 24;
constexpr uint64_t kWeightCacheDigestOffset = 48;
// Segments of the body hashed on their own: large enough that per-segment costs
// vanish, small enough that a 100 MB body spreads over every worker.
constexpr uint64_t kWeightCacheDigestSegment = uint64_t(4) << 20;

struct WeightCacheResult {
    enum class Outcome {
        NothingToPack,  // no blob holds a model weight that can be packed
        Written,        // the file was written by this open and is in use
        Reused,         // an existing valid file is in use
        Failed,         // the blobs keep their ordinary weights; see `failure`
    };
    Outcome outcome = Outcome::NothingToPack;
    std::filesystem::path file;  // the cache file's path (empty when no key was made)
    size_t packedBlobs = 0;
    std::string failure;
};

// The directory of cache files: the temporary cache path when one is set, else the
// directory "nodra-weights-<effective uid>" in the system's temporary directory,
// never the shared temporary directory itself. A missing directory is created with
// mode 0700; it is used only when it is a directory of this user that nobody else
// may write (the default one also not through a symbolic link).
std::filesystem::path weightCacheDirectory();

// An XXH3-128 in its canonical bytes: the key and the body checksum.
using WeightCacheDigest = std::array<uint8_t, 16>;

// The secret of a cache directory: the whole content of the file of this name in it,
// random bytes used as the XXH3 secret as they are (XXH3's default secret size).
constexpr char kWeightCacheSecretName[] = "nodra-weights.secret";
using WeightCacheSecret = std::array<uint8_t, 192>;

// The checksum of a cache file's body (the bytes after the header) under the
// directory's secret, its segments hashed on the instance's thread pool.
WeightCacheDigest weightCacheBodyDigest(const WeightCacheSecret& secret, const uint8_t* body,
                                        uint64_t bytes,
                                        const std::shared_ptr<NodraInstance>& instance);

// Packs the model weights of `blobs` through the cache file and hands each packed
// blob its window of the mapping. Packed are the blobs whose host view holds a model
// weight buffer of a floating-point source type stored as float32 (integer weights
// keep their exact source values for the layers that read them as integers), except
// graph inputs. Any failure before the mapping is in use removes the temporary file
// and leaves every blob as it was: the result says why, nothing is thrown (except
// std::bad_alloc from the bookkeeping itself).
WeightCacheResult packWeightsThroughCache(const graph::BlobMap& blobs,
                                          const std::shared_ptr<NodraInstance>& instance);

// Runs body(i) for i in [0, count) on the instance's thread pool (inline without a
// pool or for a single item); every call has ended when this returns.
void forEachIndexOnPool(const std::shared_ptr<NodraInstance>& instance, size_t count,
                        const std::function<void(size_t)>& body);

}  // namespace nodra::core
