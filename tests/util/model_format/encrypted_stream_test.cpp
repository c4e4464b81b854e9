// The encrypted container and its decrypting stream: round trips at chunk boundaries,
// random access, a table of damaged containers that must all be refused with the
// one authentication error before any plaintext is handed out, and the chunk nonces:
// a container written by an independent AES-256-GCM implementation opens, equal
// chunks seal differently, and the nonce each chunk was sealed with (recovered from
// its keystream) follows the stated rule and never repeats across containers.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <array>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "util/exceptions.h"
#include "util/model_format/encrypted_stream.h"
#include "util/model_format/model_stream.h"

namespace encrypted_stream_test {
namespace {

namespace pm = nodra::util::protobuf_model;
using nodra::util::exceptions::NodraBroken;
using nodra::util::exceptions::NodraInvalidArgument;

constexpr uint32_t kSmallChunk = pm::kEncryptedMinChunkSize;
constexpr size_t kHeader = pm::kEncryptedHeaderSize;
constexpr size_t kTag = pm::kEncryptedTagSize;

pm::EncryptionKey keyOf(uint8_t seed) {
    uint8_t bytes[pm::kEncryptionKeySize];
    for (size_t i = 0; i < sizeof(bytes); ++i) bytes[i] = static_cast<uint8_t>(seed + 7 * i);
    return pm::EncryptionKey(bytes);
}

std::string randomBytes(size_t n, uint32_t seed) {
    std::mt19937 random(seed);
    std::string out(n, '\0');
    for (char& c : out) c = static_cast<char>(random());
    return out;
}

std::string encrypt(const std::string& plain, uint32_t chunk = kSmallChunk, uint8_t key = 1) {
    return pm::encryptBytes(plain.data(), plain.size(), keyOf(key), chunk);
}

// Opens a container held in a string (the stream keeps the string alive).
std::shared_ptr<std::istream> open(const std::string& container, uint8_t key = 1) {
    auto owner = std::make_shared<const std::string>(container);
    return pm::openEncryptedStream(pm::makeMemoryStream(owner->data(), owner->size(), owner),
                                   keyOf(key));
}

std::string readAll(std::istream& stream) {
    std::ostringstream out;
    out << stream.rdbuf();
    return out.str();
}

TEST(EncryptedStream, RoundTripsAtChunkBoundaries) {
    struct Case {
        size_t size;
        uint32_t chunk;
    };
    const Case cases[] = {
        {0, kSmallChunk},
        {1, kSmallChunk},
        {kSmallChunk - 1, kSmallChunk},
        {kSmallChunk, kSmallChunk},
        {kSmallChunk + 1, kSmallChunk},
        {3 * kSmallChunk + 5, kSmallChunk},
        {100000, pm::kEncryptedDefaultChunkSize},
        {5000, 8192},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "size " << c.size << " chunk " << c.chunk);
        const std::string plain = randomBytes(c.size, static_cast<uint32_t>(c.size));
        const std::string container = encrypt(plain, c.chunk);
        const size_t chunks = c.size == 0 ? 1 : (c.size + c.chunk - 1) / c.chunk;
        EXPECT_EQ(container.size(), kHeader + c.size + chunks * kTag);
        EXPECT_TRUE(pm::isEncryptedBlock(container.data(), container.size()));
        std::shared_ptr<std::istream> stream = open(container);
        EXPECT_EQ(readAll(*stream), plain);
        stream->clear();
        stream->seekg(0, std::ios_base::end);
        EXPECT_EQ(static_cast<size_t>(stream->tellg()), c.size);
    }
}

TEST(EncryptedStream, SeeksReadTheRightBytesAnywhere) {
    const std::string plain = randomBytes(7 * kSmallChunk + 123, 5);
    std::shared_ptr<std::istream> stream = open(encrypt(plain));
    std::mt19937 random(9);
    // More distinct chunks are visited than the stream caches, in both directions.
    for (int i = 0; i < 200; ++i) {
        const size_t at = random() % plain.size();
        const size_t length = std::min<size_t>(random() % (2 * kSmallChunk), plain.size() - at);
        stream->clear();
        stream->seekg(static_cast<std::streamoff>(at));
        ASSERT_EQ(static_cast<size_t>(stream->tellg()), at);
        std::string got(length, '\0');
        stream->read(&got[0], static_cast<std::streamsize>(length));
        ASSERT_EQ(static_cast<size_t>(stream->gcount()), length);
        ASSERT_EQ(got, plain.substr(at, length)) << "at " << at;
        ASSERT_EQ(static_cast<size_t>(stream->tellg()), at + length);
    }
    // Relative seeks, the end, and past either end.
    stream->clear();
    stream->seekg(10);
    stream->seekg(kSmallChunk, std::ios_base::cur);
    EXPECT_EQ(stream->get(), static_cast<unsigned char>(plain[kSmallChunk + 10]));
    stream->seekg(-1, std::ios_base::end);
    EXPECT_EQ(stream->get(), static_cast<unsigned char>(plain.back()));
    EXPECT_EQ(stream->get(), std::char_traits<char>::eof());
    stream->clear();
    stream->seekg(1, std::ios_base::end);
    EXPECT_TRUE(stream->fail());
    stream->clear();
    stream->seekg(-1, std::ios_base::beg);
    EXPECT_TRUE(stream->fail());
}

TEST(EncryptedStream, DetectionLeavesThePositionAndTellsPlainFromEncrypted) {
    const std::string container = encrypt("hello");
    std::istringstream encrypted(container);
    encrypted.seekg(0);
    EXPECT_TRUE(pm::isEncryptedStream(encrypted));
    EXPECT_EQ(encrypted.tellg(), 0);
    const std::string texts[] = {"", "NODRAEN", "ir_version: 7", "nodraenc........"};
    for (const std::string& text : texts) {
        std::istringstream plain(text);
        EXPECT_FALSE(pm::isEncryptedStream(plain)) << text;
        EXPECT_FALSE(pm::isEncryptedBlock(text.data(), text.size())) << text;
        EXPECT_EQ(plain.tellg(), 0);
    }
}

TEST(EncryptedStream, EncryptionRefusesBadArguments) {
    const std::string plain = "abc";
    EXPECT_THROW(encrypt(plain, kSmallChunk - 1), NodraInvalidArgument);
    EXPECT_THROW(encrypt(plain, pm::kEncryptedMaxChunkSize + 1), NodraInvalidArgument);
    std::istringstream shortInput(plain);
    std::ostringstream out;
    EXPECT_THROW(pm::encryptStream(shortInput, 4, out, keyOf(1)), NodraInvalidArgument);
    // Two encryptions of one plaintext differ (fresh nonce) and both open.
    const std::string a = encrypt(plain);
    const std::string b = encrypt(plain);
    EXPECT_NE(a, b);
    EXPECT_EQ(readAll(*open(b)), plain);
}

// Helpers that edit a container of several chunks at the small chunk size.
void flipBit(std::string& bytes, size_t at) { bytes[at] = static_cast<char>(bytes[at] ^ 0x10); }
void putU32(std::string& bytes, size_t at, uint32_t value) {
    for (int i = 0; i < 4; ++i) bytes[at + i] = static_cast<char>(value >> (8 * i));
}
void putU64(std::string& bytes, size_t at, uint64_t value) {
    for (int i = 0; i < 8; ++i) bytes[at + i] = static_cast<char>(value >> (8 * i));
}
size_t chunkAt(size_t i) { return kHeader + i * (kSmallChunk + kTag); }

TEST(EncryptedStream, DamagedContainersAndWrongKeysAreRefused) {
    // Four chunks, the last one short.
    const std::string plain = randomBytes(3 * kSmallChunk + 700, 3);
    const std::string good = encrypt(plain);
    const size_t lastChunk = chunkAt(3);
    struct Case {
        const char* name;
        std::function<void(std::string&)> damage;
        uint8_t key;
    };
    const Case cases[] = {
        {"magic bit", [](std::string& b) { flipBit(b, 2); }, 1},
        {"version", [](std::string& b) { putU32(b, 8, 2); }, 1},
        {"header chunk-size bit", [](std::string& b) { flipBit(b, 13); }, 1},
        {"chunk size below range", [](std::string& b) { putU32(b, 12, kSmallChunk - 1); }, 1},
        {"chunk size zero", [](std::string& b) { putU32(b, 12, 0); }, 1},
        {"chunk size above range",
         [](std::string& b) { putU32(b, 12, pm::kEncryptedMaxChunkSize + 1); }, 1},
        {"plaintext size one less", [&](std::string& b) { putU64(b, 16, plain.size() - 1); }, 1},
        {"plaintext size one more", [&](std::string& b) { putU64(b, 16, plain.size() + 1); }, 1},
        {"plaintext size huge", [](std::string& b) { putU64(b, 16, ~uint64_t(0)); }, 1},
        {"nonce bit", [](std::string& b) { flipBit(b, kHeader - 1); }, 1},
        {"ciphertext bit, first chunk", [](std::string& b) { flipBit(b, chunkAt(0)); }, 1},
        {"ciphertext bit, middle chunk", [](std::string& b) { flipBit(b, chunkAt(2) + 99); }, 1},
        {"ciphertext bit, last chunk", [&](std::string& b) { flipBit(b, lastChunk + 5); }, 1},
        {"tag bit, first chunk", [](std::string& b) { flipBit(b, chunkAt(1) - 1); }, 1},
        {"tag bit, last chunk", [](std::string& b) { flipBit(b, b.size() - 3); }, 1},
        {"chunk removed", [](std::string& b) { b.erase(chunkAt(1), kSmallChunk + kTag); }, 1},
        {"chunks swapped",
         [](std::string& b) {
             const std::string first = b.substr(chunkAt(0), kSmallChunk + kTag);
             const std::string second = b.substr(chunkAt(1), kSmallChunk + kTag);
             b.replace(chunkAt(0), first.size(), second);
             b.replace(chunkAt(1), second.size(), first);
         },
         1},
        {"chunk appended", [](std::string& b) { b += b.substr(chunkAt(2), kSmallChunk + kTag); },
         1},
        {"last chunk repeated", [&](std::string& b) { b += b.substr(lastChunk); }, 1},
        {"one byte appended", [](std::string& b) { b += '\0'; }, 1},
        {"truncated to nothing", [](std::string& b) { b.clear(); }, 1},
        {"truncated in the header", [](std::string& b) { b.resize(20); }, 1},
        {"truncated after the header", [](std::string& b) { b.resize(kHeader); }, 1},
        {"truncated in a chunk", [](std::string& b) { b.resize(chunkAt(1) + 100); }, 1},
        {"truncated at a chunk boundary", [](std::string& b) { b.resize(chunkAt(3)); }, 1},
        {"truncated by one byte", [](std::string& b) { b.pop_back(); }, 1},
        {"wrong key", [](std::string&) {}, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string damaged = good;
        c.damage(damaged);
        try {
            open(damaged, c.key);
            ADD_FAILURE() << "opened";
        } catch (const NodraBroken& error) {
            EXPECT_STREQ(error.text(), pm::kModelAuthenticationFailed);
        }
    }
    EXPECT_EQ(readAll(*open(good)), plain);
}

// Header edits that keep the layout consistent with the file's length (so that no
// size check catches them) fail authentication, since every chunk seals the header.
TEST(EncryptedStream, ConsistentHeaderEditsFailAuthentication) {
    // 4000 bytes are one chunk at either chunk size.
    std::string chunkSize = encrypt(randomBytes(4000, 6), 8192);
    putU32(chunkSize, 12, 4096);
    // One plaintext byte fewer, with one ciphertext byte cut to match.
    std::string plaintextSize = encrypt(randomBytes(4000, 6), 8192);
    putU64(plaintextSize, 16, 3999);
    plaintextSize.erase(kHeader + 10, 1);
    for (const std::string* edited : {&chunkSize, &plaintextSize}) {
        try {
            open(*edited);
            ADD_FAILURE() << "opened";
        } catch (const NodraBroken& error) {
            EXPECT_STREQ(error.text(), pm::kModelAuthenticationFailed);
        }
    }
}

// Random mutations of a small container: every changed container is refused, none
// crashes or hangs.
TEST(EncryptedStream, RandomMutationsAreRefused) {
    const std::string plain = randomBytes(2 * kSmallChunk + 17, 8);
    const std::string good = encrypt(plain);
    std::mt19937 random(2024);
    for (int round = 0; round < 300; ++round) {
        std::string bytes = good;
        const int edits = 1 + static_cast<int>(random() % 4);
        for (int e = 0; e < edits; ++e) {
            const size_t at = random() % bytes.size();
            switch (random() % 4) {
                case 0:
                    bytes[at] = static_cast<char>(bytes[at] ^ (1u << (random() % 8)));
                    break;
                case 1:
                    bytes[at] = static_cast<char>(random());
                    break;
                case 2:
                    bytes.resize(at);
                    break;
                default:
                    bytes.insert(at, 1, static_cast<char>(random()));
                    break;
            }
            if (bytes.empty()) break;
        }
        if (bytes == good) continue;
        EXPECT_THROW(open(bytes), NodraBroken) << "round " << round;
    }
}

// ---- nonces

std::string readFile(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// tests/data/encrypted/, written by tools/make_encrypted_fixture.py with Python's
// AES-GCM from the key 0x20 .. 0x3f and the nonce rule of the container's header.
TEST(EncryptedStream, AContainerOfAnIndependentImplementationOpens) {
    const std::filesystem::path dir = std::filesystem::path(NODRA_TEST_DATA_DIR) / "encrypted";
    const std::string container = readFile(dir / "known_answer.nodraenc");
    const std::string plain = readFile(dir / "known_answer.plain");
    ASSERT_EQ(plain.size(), 2 * kSmallChunk + 1000);
    ASSERT_EQ(container.size(), kHeader + plain.size() + 3 * kTag);
    uint8_t key[pm::kEncryptionKeySize];
    for (size_t i = 0; i < sizeof(key); ++i) key[i] = static_cast<uint8_t>(0x20 + i);
    auto owner = std::make_shared<const std::string>(container);
    std::shared_ptr<std::istream> stream = pm::openEncryptedStream(
        pm::makeMemoryStream(owner->data(), owner->size(), owner), pm::EncryptionKey(key));
    EXPECT_EQ(readAll(*stream), plain);
    // The last chunk first: each chunk decrypts with its own nonce, in any order.
    stream->clear();
    stream->seekg(static_cast<std::streamoff>(2 * kSmallChunk + 10));
    char tail[5] = {};
    stream->read(tail, sizeof(tail));
    EXPECT_EQ(std::string(tail, sizeof(tail)), plain.substr(2 * kSmallChunk + 10, 5));
}

TEST(EncryptedStream, EqualChunksSealToDifferentCiphertexts) {
    const std::string block = randomBytes(kSmallChunk, 12);
    const std::string plain = block + block + block + block;
    const std::string container = encrypt(plain);
    std::set<std::string> sealed;
    for (size_t i = 0; i < 4; ++i) sealed.insert(container.substr(chunkAt(i), kSmallChunk));
    EXPECT_EQ(sealed.size(), 4u);
    EXPECT_EQ(readAll(*open(container)), plain);
}

using Nonce = std::array<uint8_t, pm::kEncryptedNonceSize>;

// The nonce chunk `i` of a container of known plaintext was sealed with. GCM with a
// 12-byte nonce N encrypts the first block of a message with AES(key, N | 00000002),
// so that block's plaintext xor ciphertext, decrypted with the key, gives N back.
Nonce sealingNonce(const std::string& container, const std::string& plain, size_t i,
                   const pm::EncryptionKey& key) {
    uint8_t keystream[16];
    for (size_t b = 0; b < 16; ++b) {
        keystream[b] = static_cast<uint8_t>(container[chunkAt(i) + b] ^ plain[i * kSmallChunk + b]);
    }
    uint8_t counterBlock[32] = {};
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    int produced = 0;
    EXPECT_EQ(EVP_DecryptInit_ex(ctx, EVP_aes_256_ecb(), nullptr, key.data(), nullptr), 1);
    EXPECT_EQ(EVP_CIPHER_CTX_set_padding(ctx, 0), 1);
    EXPECT_EQ(EVP_DecryptUpdate(ctx, counterBlock, &produced, keystream, 16), 1);
    EVP_CIPHER_CTX_free(ctx);
    EXPECT_EQ(produced, 16);
    const uint8_t counter[4] = {0, 0, 0, 2};
    EXPECT_EQ(std::memcmp(counterBlock + 12, counter, 4), 0) << "chunk " << i;
    Nonce nonce{};
    std::memcpy(nonce.data(), counterBlock, nonce.size());
    return nonce;
}

// Two containers under one key, five chunks each: every chunk's nonce is the base
// nonce of its header with the last 8 bytes xored with the chunk index (big-endian),
// and no nonce occurs twice.
TEST(EncryptedStream, ChunkNoncesFollowTheRuleAndNeverRepeat) {
    const pm::EncryptionKey key = keyOf(1);
    const std::string plain = randomBytes(4 * kSmallChunk + 100, 13);
    std::set<Nonce> seen;
    for (int file = 0; file < 2; ++file) {
        SCOPED_TRACE(file);
        const std::string container = encrypt(plain);
        Nonce base{};
        std::memcpy(base.data(), container.data() + kHeader - base.size(), base.size());
        for (size_t i = 0; i < 5; ++i) {
            Nonce expected = base;
            for (size_t b = 0; b < 8; ++b) expected[11 - b] ^= static_cast<uint8_t>(i >> (8 * b));
            const Nonce used = sealingNonce(container, plain, i, key);
            EXPECT_EQ(used, expected) << "chunk " << i;
            EXPECT_TRUE(seen.insert(used).second) << "chunk " << i << " repeats a nonce";
        }
    }
    EXPECT_EQ(seen.size(), 10u);
}

}  // namespace
}  // namespace encrypted_stream_test
