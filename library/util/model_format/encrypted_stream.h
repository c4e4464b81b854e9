// Encrypted model streams: a container of AES-256-GCM chunks and the seekable stream
// that reads its plaintext.
//
// Container layout (integers little-endian):
//   header  "NODRAENC" | u32 format version (1) | u32 chunk size | u64 plaintext size |
//           12-byte random base nonce                                    (36 bytes)
//   chunks  for i = 0 .. n-1: ciphertext of plaintext bytes [i*chunk, (i+1)*chunk) then
//           its 16-byte tag; n = ceil(size / chunk), and one empty chunk for an empty
//           plaintext, so that a container always ends with an authenticated chunk.
// Nonce rule: chunk i is sealed with the 12-byte nonce made of the base nonce with its
// last 8 bytes xored with i as a big-endian u64 (the first 4 bytes stay as they are).
// Within one container the nonces of its chunks therefore all differ; containers
// draw their base nonces at random, so that two containers under one key repeat a
// nonce only when their base nonces lie within the chunk count of each other in the
// last 8 bytes and agree in the first 4 (a chance of about n^2 / 2^96).
// Each chunk also authenticates the additional data header | u64 i | u8 last-chunk
// flag: an edited header, reordered, removed or appended chunks and truncation all
// fail authentication.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <istream>
#include <memory>
#include <ostream>
#include <string>

namespace nodra::util::protobuf_model {

constexpr std::size_t kEncryptionKeySize = 32;
constexpr char kEncryptedMagic[8] = {'N', 'O', 'D', 'R', 'A', 'E', 'N', 'C'};
constexpr uint32_t kEncryptedFormatVersion = 1;
constexpr uint32_t kEncryptedDefaultChunkSize = 65536;
constexpr uint32_t kEncryptedMinChunkSize = 4096;
constexpr uint32_t kEncryptedMaxChunkSize = 16u << 20;
constexpr std::size_t kEncryptedNonceSize = 12;
constexpr std::size_t kEncryptedTagSize = 16;
constexpr std::size_t kEncryptedHeaderSize = 8 + 4 + 4 + 8 + kEncryptedNonceSize;

// The one message of every refused container: a wrong key and each kind of damage
// look the same, so the refusal tells an attacker nothing about which check failed.
constexpr const char kModelAuthenticationFailed[] = "Model authentication failed.";

// A 32-byte key that wipes itself when it goes.
class EncryptionKey {
public:
    EncryptionKey() = default;
    // Copies kEncryptionKeySize bytes from `bytes`.
    explicit EncryptionKey(const void* bytes);
    EncryptionKey(const EncryptionKey& other);
    EncryptionKey& operator=(const EncryptionKey& other);
    ~EncryptionKey();

    const uint8_t* data() const { return bytes_.data(); }

private:
    std::array<uint8_t, kEncryptionKeySize> bytes_{};
};

// True when the bytes at the stream's current position begin with the container
// magic. The position and state are restored; a stream too short for the magic is
// plain.
bool isEncryptedStream(std::istream& stream);
// True when the memory block begins with the container magic.
bool isEncryptedBlock(const void* data, std::size_t size);

// A seekable stream of the container's plaintext. The whole container is checked
// here (layout, then every chunk's tag), so damage and a wrong key are refused before
// any plaintext is handed out: NodraBroken kModelAuthenticationFailed. Afterwards a
// seek decrypts only the chunk it lands in; a few recent chunks are kept in memory,
// wiped when the stream goes. The stream keeps `container` alive and reads it from
// position 0.
std::shared_ptr<std::istream> openEncryptedStream(std::shared_ptr<std::istream> container,
                                                  const EncryptionKey& key);

// Writes `size` bytes read from `plain` as a container with a fresh random nonce.
// Chunk sizes outside [kEncryptedMinChunkSize, kEncryptedMaxChunkSize] and a short
// input raise NodraInvalidArgument; a write failure NodraErrorFileAPI.
void encryptStream(std::istream& plain, uint64_t size, std::ostream& out, const EncryptionKey& key,
                   uint32_t chunkSize = kEncryptedDefaultChunkSize);
// The container of a memory block.
std::string encryptBytes(const void* data, std::size_t size, const EncryptionKey& key,
                         uint32_t chunkSize = kEncryptedDefaultChunkSize);

}  // namespace nodra::util::protobuf_model
