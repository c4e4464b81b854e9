/*
 * Encrypts data into a chunked AES-256-GCM container and reads such a container back as a seekable
 * stream. A header with the sizes and a random base nonce comes first, then each chunk's
 * ciphertext with its tag; every tag also covers the header and the chunk's place. Opening checks
 * the header against the container's length and then decrypts every chunk once, so a caller gets a
 * stream only after all tags have matched. Later reads decrypt chunks again on demand into a small
 * cache, which is wiped on destruction. Writer and reader share the header, nonce and
 * additional-data code, so a change there alters the format for both.
 */
#include "util/model_format/encrypted_stream.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <algorithm>
#include <cstring>
#include <limits>
#include <sstream>
#include <streambuf>
#include <utility>
#include <vector>

#include "util/exceptions.h"
#include "util/model_format/model_stream.h"

namespace nodra::util::protobuf_model {

namespace {

using exceptions::NodraBroken;
using exceptions::NodraErrorFileAPI;
using exceptions::NodraInvalidArgument;
using exceptions::NodraMemoryInsufficient;
using pos_type = std::streambuf::pos_type;
using off_type = std::streambuf::off_type;

// The value that the standard stream buffer seeks return on failure.
const pos_type kBadStreamPosition = pos_type(off_type(-1));
// Plaintexts beyond this are refused: every offset then fits a stream offset with room.
constexpr uint64_t kMaxPlaintextSize = uint64_t(1) << 62;
// Recent decrypted chunks kept by a stream: enough for a reader that alternates
// between a field and the window it points to.
constexpr std::size_t kCachedChunks = 4;

// Header faults and failed tags end in the same message, so a caller cannot tell a wrong key from
// a damaged container by it.
[[noreturn]] void refuseContainer() { throw NodraBroken(kModelAuthenticationFailed); }

// Writes the low `bytes` bytes of value and drops the rest; bytes must be at most 8, the width of
// the shifted number. The value 258 in 4 bytes becomes 02 01 00 00.
void putLittleEndian(uint8_t* out, uint64_t value, std::size_t bytes) {
    for (std::size_t i = 0; i < bytes; ++i) out[i] = static_cast<uint8_t>(value >> (8 * i));
}

uint64_t getLittleEndian(const uint8_t* in, std::size_t bytes) {
    uint64_t value = 0;
    for (std::size_t i = 0; i < bytes; ++i) value |= uint64_t(in[i]) << (8 * i);
    return value;
}

// The parsed header with its raw bytes, which every chunk authenticates.
struct ContainerHeader {
    // These exact bytes enter the additional data of every chunk, so they must equal what the
    // container holds.
    std::array<uint8_t, kEncryptedHeaderSize> raw{};
    uint32_t chunkSize = 0;
    uint64_t plaintextSize = 0;
    uint64_t chunkCount = 0;

    // The nonce is the tail of the header; makeHeader writes it at offset 24, and both places must
    // agree.
    const uint8_t* nonce() const { return raw.data() + kEncryptedHeaderSize - kEncryptedNonceSize; }
    // Plaintext bytes of chunk i.
    uint32_t chunkLength(uint64_t i) const {
        // Needs i < chunkCount, or the subtraction below wraps. With chunkSize 65536 and 150000
        // plaintext bytes, chunks 0 and 1 have 65536 bytes and chunk 2 has 150000 - 131072 =
        // 18928.
        const uint64_t start = i * chunkSize;
        return static_cast<uint32_t>(std::min<uint64_t>(chunkSize, plaintextSize - start));
    }
    // Container offset of chunk i's ciphertext.
    uint64_t chunkOffset(uint64_t i) const {
        // A plain multiplication is enough because only the last chunk can be shorter than
        // chunkSize.
        return kEncryptedHeaderSize + i * (uint64_t(chunkSize) + kEncryptedTagSize);
    }
    uint64_t containerSize() const {
        return kEncryptedHeaderSize + plaintextSize + chunkCount * kEncryptedTagSize;
    }
};

// Empty plaintext still gets one chunk of no bytes, so that there is a tag to authenticate the
// header. The division rounds up without adding to plaintextSize first: 10 bytes in chunks of 4
// make 3 chunks, 8 bytes make 2.
uint64_t chunkCountOf(uint64_t plaintextSize, uint32_t chunkSize) {
    if (plaintextSize == 0) return 1;
    return plaintextSize / chunkSize + (plaintextSize % chunkSize != 0 ? 1 : 0);
}

// Both encryption and parsing build the header here. After parsing, raw matches the container byte
// for byte, since magic and version were compared and the other fields are copied over.
ContainerHeader makeHeader(uint32_t chunkSize, uint64_t plaintextSize, const uint8_t* nonce) {
    ContainerHeader header;
    uint8_t* raw = header.raw.data();
    std::memcpy(raw, kEncryptedMagic, sizeof(kEncryptedMagic));
    putLittleEndian(raw + 8, kEncryptedFormatVersion, 4);
    putLittleEndian(raw + 12, chunkSize, 4);
    putLittleEndian(raw + 16, plaintextSize, 8);
    std::memcpy(raw + 24, nonce, kEncryptedNonceSize);
    header.chunkSize = chunkSize;
    header.plaintextSize = plaintextSize;
    header.chunkCount = chunkCountOf(plaintextSize, chunkSize);
    return header;
}

// Parses and checks a header against the container's size; any fault is refused with
// the one authentication message.
ContainerHeader parseHeader(const uint8_t* raw, uint64_t containerSize) {
    // raw must hold kEncryptedHeaderSize bytes; openEncryptedStream ensures this before the call.
    if (std::memcmp(raw, kEncryptedMagic, sizeof(kEncryptedMagic)) != 0) refuseContainer();
    if (getLittleEndian(raw + 8, 4) != kEncryptedFormatVersion) refuseContainer();
    const uint64_t chunkSize = getLittleEndian(raw + 12, 4);
    const uint64_t plaintextSize = getLittleEndian(raw + 16, 8);
    // The ranges are checked before makeHeader, which divides by the chunk size, and before sizes
    // are computed from these fields.
    if (chunkSize < kEncryptedMinChunkSize || chunkSize > kEncryptedMaxChunkSize) refuseContainer();
    if (plaintextSize > kMaxPlaintextSize) refuseContainer();
    ContainerHeader header = makeHeader(static_cast<uint32_t>(chunkSize), plaintextSize, raw + 24);
    // An exact match refuses a cut container as well as one with extra bytes at its end, before
    // anything is decrypted.
    if (header.containerSize() != containerSize) refuseContainer();
    return header;
}

// The nonce rule of the header: the base nonce with its last 8 bytes xored with the
// chunk index, big-endian.
void chunkNonce(const uint8_t* base, uint64_t i, uint8_t* nonce) {
    // Different indexes give different nonces under one base, which GCM needs because a nonce must
    // not repeat with the same key. Index 0 leaves the base unchanged; index 258 xors the last
    // byte with 2 and the one before it with 1.
    std::memcpy(nonce, base, kEncryptedNonceSize);
    for (std::size_t b = 0; b < 8; ++b) {
        nonce[kEncryptedNonceSize - 1 - b] ^= static_cast<uint8_t>(i >> (8 * b));
    }
}

// One AES-256-GCM context keyed once; each chunk sets its own nonce and additional data.
class ChunkCipher {
public:
    // Sets cipher and key but no nonce, so the key schedule is computed once for all chunks. No
    // nonce length is set either, so OpenSSL's GCM default of 12 bytes applies.
    ChunkCipher(const EncryptionKey& key, bool encrypt) : encrypt_(encrypt) {
        ctx_ = EVP_CIPHER_CTX_new();
        if (!ctx_) throw NodraMemoryInsufficient("Cannot create a cipher context.");
        const int ok =
            encrypt_ ? EVP_EncryptInit_ex(ctx_, EVP_aes_256_gcm(), nullptr, key.data(), nullptr)
                     : EVP_DecryptInit_ex(ctx_, EVP_aes_256_gcm(), nullptr, key.data(), nullptr);
        if (ok != 1) {
            // The destructor does not run when a constructor throws, so the context is freed here.
            EVP_CIPHER_CTX_free(ctx_);
            throw exceptions::NodraInternalInitializeFailed("Cannot initialise the cipher.");
        }
    }
    ~ChunkCipher() { EVP_CIPHER_CTX_free(ctx_); }  // also wipes the key schedule
    // The object owns ctx_; a copy would free the same context twice.
    ChunkCipher(const ChunkCipher&) = delete;
    ChunkCipher& operator=(const ChunkCipher&) = delete;

    // Decrypts chunk i of `length` bytes into out; false when its tag does not match
    // (out is then wiped).
    bool open(const ContainerHeader& header, uint64_t i, const uint8_t* in, uint32_t length,
              const uint8_t* tag, uint8_t* out) {
        if (!start(header, i)) return false;
        int produced = 0;
        // An empty chunk has nothing to decrypt, but its tag is still checked below.
        if (length > 0 &&
            (EVP_DecryptUpdate(ctx_, out, &produced, in, static_cast<int>(length)) != 1 ||
             produced != static_cast<int>(length))) {
            OPENSSL_cleanse(out, length);
            return false;
        }
        // The OpenSSL control call takes a non-const pointer, hence the copy of the tag.
        uint8_t expected[kEncryptedTagSize];
        std::memcpy(expected, tag, sizeof(expected));
        int tail = 0;
        // The expected tag must be set before the final call, which does the comparison. Until
        // that succeeds, out holds unauthenticated plaintext, so failure wipes it.
        if (EVP_CIPHER_CTX_ctrl(ctx_, EVP_CTRL_GCM_SET_TAG, sizeof(expected), expected) != 1 ||
            EVP_DecryptFinal_ex(ctx_, out + length, &tail) != 1) {
            OPENSSL_cleanse(out, length);
            return false;
        }
        return true;
    }

    // Encrypts chunk i into out and writes its tag.
    void seal(const ContainerHeader& header, uint64_t i, const uint8_t* in, uint32_t length,
              uint8_t* out, uint8_t* tag) {
        int produced = 0;
        int tail = 0;
        // The order is fixed by GCM: nonce and additional data, then the plaintext, then the final
        // call, and only then can the tag be fetched.
        if (!start(header, i) ||
            (length > 0 &&
             EVP_EncryptUpdate(ctx_, out, &produced, in, static_cast<int>(length)) != 1) ||
            EVP_EncryptFinal_ex(ctx_, out + produced, &tail) != 1 ||
            EVP_CIPHER_CTX_ctrl(ctx_, EVP_CTRL_GCM_GET_TAG, kEncryptedTagSize, tag) != 1) {
            throw exceptions::NodraInternalInitializeFailed("Encryption failed.");
        }
    }

private:
    // Sets chunk i's nonce and feeds its additional data.
    bool start(const ContainerHeader& header, uint64_t i) {
        uint8_t nonce[kEncryptedNonceSize];
        chunkNonce(header.nonce(), i, nonce);
        // The additional data is the whole header, the chunk index in 8 bytes and a last-chunk
        // flag. A chunk moved to another index, or a header with a changed size, therefore fails
        // its tag. Of three chunks, only index 2 carries flag 1.
        uint8_t aad[kEncryptedHeaderSize + 9];
        std::memcpy(aad, header.raw.data(), kEncryptedHeaderSize);
        putLittleEndian(aad + kEncryptedHeaderSize, i, 8);
        aad[kEncryptedHeaderSize + 8] = i + 1 == header.chunkCount ? 1 : 0;
        int produced = 0;
        // Null for cipher and key keeps those already set and changes only the nonce. An update
        // with a null output feeds additional data instead of text.
        const int ok = encrypt_
                           ? EVP_EncryptInit_ex(ctx_, nullptr, nullptr, nullptr, nonce) == 1 &&
                                 EVP_EncryptUpdate(ctx_, nullptr, &produced, aad, sizeof(aad)) == 1
                           : EVP_DecryptInit_ex(ctx_, nullptr, nullptr, nullptr, nonce) == 1 &&
                                 EVP_DecryptUpdate(ctx_, nullptr, &produced, aad, sizeof(aad)) == 1;
        return ok;
    }

    EVP_CIPHER_CTX* ctx_ = nullptr;
    bool encrypt_;
};

// Reads exactly `length` bytes at `offset` of the container.
bool readAt(std::streambuf& source, uint64_t offset, uint8_t* out, std::size_t length) {
    // Seeks before every read, so nothing depends on where the container was left. It does move
    // that position, so other users of the same container stream must seek again themselves.
    if (source.pubseekpos(pos_type(off_type(offset)), std::ios_base::in) == kBadStreamPosition)
        return false;
    return source.sgetn(reinterpret_cast<char*>(out), static_cast<std::streamsize>(length)) ==
           static_cast<std::streamsize>(length);
}

// The plaintext of a checked container, one decrypted chunk at a time.
class DecryptingStreamBuf : public std::streambuf {
public:
    // Keeps only a reference to source, which must outlive this buffer; DecryptingStream takes
    // care of that by holding the container.
    DecryptingStreamBuf(std::streambuf& source, const ContainerHeader& header,
                        const EncryptionKey& key)
        : source_(source),
          header_(header),
          cipher_(key, false),
          sealed_(header.chunkSize + kEncryptedTagSize),
          slots_(kCachedChunks) {
        // With an empty get area, the first read goes to underflow at offset 0.
        setg(nullptr, nullptr, nullptr);
    }

    ~DecryptingStreamBuf() override {
        for (Slot& slot : slots_) OPENSSL_cleanse(slot.bytes.data(), slot.bytes.size());
    }

    // Decrypts every chunk in order and checks its tag; the plaintext is wiped as it goes.
    bool verifyAll() {
        // Uses its own scratch buffer, so the cache and the read position stay as they were.
        std::vector<uint8_t> scratch(header_.chunkSize);
        bool ok = true;
        for (uint64_t i = 0; i < header_.chunkCount && ok; ++i)
            ok = decryptChunk(i, scratch.data());
        OPENSSL_cleanse(scratch.data(), scratch.size());
        return ok;
    }

protected:
    // Makes the chunk at the current position the get area. With chunkSize 65536 and position
    // 70000, chunk 1 is loaded, areaStart_ becomes 65536 and reading starts 4464 bytes into the
    // slot. A chunk that cannot be loaded is reported as end of file.
    int_type underflow() override {
        if (gptr() < egptr()) return traits_type::to_int_type(*gptr());
        const uint64_t position = currentPosition();
        if (position >= header_.plaintextSize) return traits_type::eof();
        const uint64_t chunk = position / header_.chunkSize;
        const Slot* slot = load(chunk);
        if (!slot) return traits_type::eof();
        // setg wants a mutable pointer; this class does not write through it.
        char* first = reinterpret_cast<char*>(const_cast<uint8_t*>(slot->bytes.data()));
        areaStart_ = chunk * header_.chunkSize;
        // The area ends at the chunk's own length, because a slot is always chunkSize long and a
        // short last chunk leaves unused bytes behind it.
        setg(first, first + (position - areaStart_), first + header_.chunkLength(chunk));
        return traits_type::to_int_type(*gptr());
    }

    pos_type seekoff(off_type offset, std::ios_base::seekdir dir,
                     std::ios_base::openmode which) override {
        if (!(which & std::ios_base::in)) return kBadStreamPosition;
        off_type base = 0;
        if (dir == std::ios_base::cur) base = static_cast<off_type>(currentPosition());
        if (dir == std::ios_base::end) base = static_cast<off_type>(header_.plaintextSize);
        const off_type size = static_cast<off_type>(header_.plaintextSize);
        // Any target from 0 to the size is accepted, the end included. The comparisons avoid
        // computing base + offset before it is known to fit. At position 40 of 100, offset 60 is
        // allowed and -41 is refused.
        if (offset < -base || offset > size - base) return kBadStreamPosition;
        const uint64_t target = static_cast<uint64_t>(base + offset);
        const uint64_t held = static_cast<uint64_t>(egptr() - eback());
        // A target inside the held chunk only moves the read pointer. The area's end does not
        // count as inside, so a seek there drops the area and the next read loads the following
        // chunk.
        if (held > 0 && target >= areaStart_ && target < areaStart_ + held) {
            setg(eback(), eback() + (target - areaStart_), egptr());
        } else {
            // The chunk is decrypted by the next read.
            setg(nullptr, nullptr, nullptr);
            // Without a get area, areaStart_ alone carries the position, and currentPosition adds
            // 0 to it.
            areaStart_ = target;
        }
        return pos_type(off_type(target));
    }

    // The base class version just fails, so absolute seeks need this override.
    pos_type seekpos(pos_type position, std::ios_base::openmode which) override {
        return seekoff(off_type(position), std::ios_base::beg, which);
    }

private:
    struct Slot {
        // The maximum marks an empty slot; chunk indexes cannot reach it because the plaintext
        // size is capped.
        uint64_t chunk = std::numeric_limits<uint64_t>::max();
        uint64_t lastUse = 0;
        std::vector<uint8_t> bytes;
    };

    uint64_t currentPosition() const {
        return areaStart_ + static_cast<uint64_t>(gptr() - eback());
    }

    // Reads ciphertext and tag in one go into sealed_, which is shared by all calls, so one chunk
    // is handled at a time.
    bool decryptChunk(uint64_t i, uint8_t* out) {
        const uint32_t length = header_.chunkLength(i);
        if (!readAt(source_, header_.chunkOffset(i), sealed_.data(), length + kEncryptedTagSize))
            return false;
        return cipher_.open(header_, i, sealed_.data(), length, sealed_.data() + length, out);
    }

    // The slot holding chunk i, decrypting it into the least recently used slot when
    // needed; null when it cannot be read or fails its tag (the container changed
    // after it was checked).
    const Slot* load(uint64_t i) {
        // Counts loads from 1 upwards. Unused slots have lastUse 0 and are therefore filled before
        // any used one is replaced.
        ++useClock_;
        Slot* victim = &slots_.front();
        for (Slot& slot : slots_) {
            if (slot.chunk == i) {
                slot.lastUse = useClock_;
                return &slot;
            }
            // The slot behind the get area was loaded last and has the highest lastUse, so it is
            // not chosen while other slots exist.
            if (slot.lastUse < victim->lastUse) victim = &slot;
        }
        victim->bytes.resize(header_.chunkSize);
        // The mark is cleared before decrypting, because a failure leaves the slot without its old
        // content; otherwise a later lookup would return wrong bytes for the old chunk.
        victim->chunk = std::numeric_limits<uint64_t>::max();
        if (!decryptChunk(i, victim->bytes.data())) return nullptr;
        victim->chunk = i;
        victim->lastUse = useClock_;
        return victim;
    }

    std::streambuf& source_;
    ContainerHeader header_;
    ChunkCipher cipher_;
    std::vector<uint8_t> sealed_;  // one chunk's ciphertext and tag
    std::vector<Slot> slots_;
    // Grows by one per load and orders the slots by their last use.
    uint64_t useClock_ = 0;
    uint64_t areaStart_ = 0;  // plaintext offset of the get area's first byte
};

class DecryptingStream : public std::istream {
public:
    // The istream base is built before buffer_ exists, so it starts with a null buffer.
    // rdbuf(&buffer_) then attaches the real one and also clears the bad state that null had set.
    DecryptingStream(std::shared_ptr<std::istream> container, const ContainerHeader& header,
                     const EncryptionKey& key)
        : std::istream(nullptr),
          container_(std::move(container)),
          buffer_(*container_->rdbuf(), header, key) {
        rdbuf(&buffer_);
    }

    bool verifyAll() { return buffer_.verifyAll(); }

private:
    // Must stay declared before buffer_: it is initialised first, since buffer_ takes its stream
    // buffer from it, and destroyed last.
    std::shared_ptr<std::istream> container_;
    DecryptingStreamBuf buffer_;
};

}  // namespace

// The pointer must lead to at least kEncryptionKeySize readable bytes.
EncryptionKey::EncryptionKey(const void* bytes) {
    std::memcpy(bytes_.data(), bytes, kEncryptionKeySize);
}

EncryptionKey::EncryptionKey(const EncryptionKey& other) : bytes_(other.bytes_) {}

EncryptionKey& EncryptionKey::operator=(const EncryptionKey& other) {
    bytes_ = other.bytes_;
    return *this;
}

// OPENSSL_cleanse is used because a plain memset on memory about to die may be optimised away.
EncryptionKey::~EncryptionKey() { OPENSSL_cleanse(bytes_.data(), bytes_.size()); }

// Peeks through the stream buffer, so a stream shorter than the magic does not get its eof or fail
// bit set. A stream that cannot report its position gives false with nothing consumed.
bool isEncryptedStream(std::istream& stream) {
    std::streambuf* source = stream.rdbuf();
    if (!source || !stream.good()) return false;
    const pos_type start = source->pubseekoff(0, std::ios_base::cur, std::ios_base::in);
    if (start == kBadStreamPosition) return false;
    char magic[sizeof(kEncryptedMagic)];
    const std::streamsize got = source->sgetn(magic, sizeof(magic));
    // The position is restored after a short read too, so the caller can go on to parse the stream
    // as plain data.
    source->pubseekpos(start, std::ios_base::in);
    return got == static_cast<std::streamsize>(sizeof(magic)) &&
           std::memcmp(magic, kEncryptedMagic, sizeof(magic)) == 0;
}

// Compares only the leading magic; whether the rest is a valid container is decided on opening.
bool isEncryptedBlock(const void* data, std::size_t size) {
    return data && size >= sizeof(kEncryptedMagic) &&
           std::memcmp(data, kEncryptedMagic, sizeof(kEncryptedMagic)) == 0;
}

std::shared_ptr<std::istream> openEncryptedStream(std::shared_ptr<std::istream> container,
                                                  const EncryptionKey& key) {
    if (!container || !container->rdbuf()) throw NodraInvalidArgument("No stream was given.");
    std::streambuf& source = *container->rdbuf();
    // The size comes from seeking to the end, so the container must be seekable and start at
    // offset 0 of its buffer.
    const pos_type end = source.pubseekoff(0, std::ios_base::end, std::ios_base::in);
    if (end == kBadStreamPosition) throw NodraErrorFileAPI("Cannot read file");
    const uint64_t containerSize = static_cast<uint64_t>(off_type(end));
    std::array<uint8_t, kEncryptedHeaderSize> raw{};
    if (containerSize < kEncryptedHeaderSize || !readAt(source, 0, raw.data(), raw.size()))
        refuseContainer();
    const ContainerHeader header = parseHeader(raw.data(), containerSize);
    auto stream = std::make_shared<DecryptingStream>(std::move(container), header, key);
    // Costs one full decryption pass, but damage in the last chunk is found before the caller has
    // used the first.
    if (!stream->verifyAll()) refuseContainer();
    stream->seekg(0);
    return stream;
}

void encryptStream(std::istream& plain, uint64_t size, std::ostream& out, const EncryptionKey& key,
                   uint32_t chunkSize) {
    if (chunkSize < kEncryptedMinChunkSize || chunkSize > kEncryptedMaxChunkSize)
        throw NodraInvalidArgument("The chunk size is out of range.");
    if (size > kMaxPlaintextSize) throw NodraInvalidArgument("The input is too large.");
    uint8_t nonce[kEncryptedNonceSize];
    // Each call draws a new base nonce, so encrypting the same data twice under one key gives
    // different containers.
    if (RAND_bytes(nonce, sizeof(nonce)) != 1) {
        throw exceptions::NodraInternalInitializeFailed("No random nonce is available.");
    }
    // The size goes into the header before any input is read, so it must be exact. Input beyond
    // size is left unread.
    const ContainerHeader header = makeHeader(chunkSize, size, nonce);
    ChunkCipher cipher(key, true);
    std::vector<uint8_t> chunk(chunkSize);
    std::vector<uint8_t> sealed(chunkSize + kEncryptedTagSize);
    out.write(reinterpret_cast<const char*>(header.raw.data()), header.raw.size());
    for (uint64_t i = 0; i < header.chunkCount; ++i) {
        const uint32_t length = header.chunkLength(i);
        plain.read(reinterpret_cast<char*>(chunk.data()), length);
        // A short input is noticed only after the header, and perhaps some chunks, were written,
        // so the caller must discard the output when this throws. The throw skips the wipe after
        // the loop, hence the one here.
        if (plain.gcount() != static_cast<std::streamsize>(length)) {
            OPENSSL_cleanse(chunk.data(), chunk.size());
            throw NodraInvalidArgument("The input is shorter than its size.");
        }
        cipher.seal(header, i, chunk.data(), length, sealed.data(), sealed.data() + length);
        out.write(reinterpret_cast<const char*>(sealed.data()), length + kEncryptedTagSize);
    }
    OPENSSL_cleanse(chunk.data(), chunk.size());
    // Stream errors stay set, so one check after the loop covers all the writes.
    if (!out) throw NodraErrorFileAPI("Cannot write the encrypted stream.");
}

// The result is binary and may contain zero bytes, so its length must be taken from the string's
// size.
std::string encryptBytes(const void* data, std::size_t size, const EncryptionKey& key,
                         uint32_t chunkSize) {
    std::shared_ptr<std::istream> plain = makeMemoryStream(data, size);
    std::ostringstream out;
    encryptStream(*plain, size, out, key, chunkSize);
    return out.str();
}

}  // namespace nodra::util::protobuf_model
