// nodra_encrypt: encrypts a model file into the engine's encrypted container, decrypts
// one back, or checks one against a key. The key comes from a file of 32 raw bytes or
// from an environment variable holding 64 hex digits, never from the command line,
// where other users of the machine could read it.
//
//   nodra_encrypt --make-key KEYFILE
//   nodra_encrypt [--decrypt | --check] [--chunk-size N]
//                 (--key-file KEYFILE | --key-env NAME) INPUT [OUTPUT]
#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "util/exceptions.h"
#include "util/model_format/encrypted_stream.h"
#include "util/model_format/model_stream.h"

namespace {

namespace pm = nodra::util::protobuf_model;

// The limits and key sizes are written out in this text and in the error messages, while the code
// tests the pm constants, so a change to those constants must be carried over to the texts by
// hand.
const char kUsage[] =
    "usage: nodra_encrypt --make-key KEYFILE\n"
    "       nodra_encrypt [--decrypt | --check] [--chunk-size N]\n"
    "                     (--key-file KEYFILE | --key-env NAME) INPUT [OUTPUT]\n"
    "Encrypts INPUT into OUTPUT (default), decrypts it (--decrypt) or verifies it\n"
    "(--check, no OUTPUT). The key is 32 raw bytes in KEYFILE or 64 hex digits in the\n"
    "environment variable NAME. --chunk-size: 4096 to 16777216 bytes (default 65536).\n";

// A failed run: exit 2 with the usage for a wrong command line (usage), else 1.
struct Failure {
    std::string message;
    bool usage = false;
};

// Builds the kind of Failure that main answers with the usage text and exit code 2; a Failure
// built from a message alone leaves usage false and ends in exit code 1.
Failure usageFailure(std::string message) { return Failure{std::move(message), true}; }

// 32 bytes wiped when they go.
struct KeyBytes {
    uint8_t bytes[pm::kEncryptionKeySize] = {};
    // Runs on a normal return and when an exception unwinds, so a failed parse or read also clears
    // the buffer. A plain memset just before the object dies could be optimised away.
    ~KeyBytes() { OPENSSL_cleanse(bytes, sizeof(bytes)); }
};

// Accepts either letter case, so 'b' and 'B' both give 11. The result is -1 for any other
// character, which a caller must test before combining digits.
int hexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

pm::EncryptionKey keyFromEnvironment(const std::string& name) {
    const char* text = std::getenv(name.c_str());
    if (!text) throw Failure{"the environment variable " + name + " is not set"};
    // The length is settled first because the loop reads 64 characters without looking for the
    // terminator.
    if (std::strlen(text) != 2 * pm::kEncryptionKeySize) {
        throw Failure{"the environment variable " + name + " must hold 64 hex digits"};
    }
    KeyBytes key;
    for (std::size_t i = 0; i < pm::kEncryptionKeySize; ++i) {
        const int high = hexDigit(text[2 * i]);
        const int low = hexDigit(text[2 * i + 1]);
        if (high < 0 || low < 0) {
            throw Failure{"the environment variable " + name + " must hold 64 hex digits"};
        }
        // The first digit of a pair is the high half of the byte: "7f" gives 7 * 16 + 15 = 127.
        key.bytes[i] = static_cast<uint8_t>(high * 16 + low);
    }
    return pm::EncryptionKey(key.bytes);
}

pm::EncryptionKey keyFromFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw Failure{"cannot open the key file " + path};
    KeyBytes key;
    in.read(reinterpret_cast<char*>(key.bytes), sizeof(key.bytes));
    // A short file shows in gcount and a long one in peek, which then finds a 33rd byte. A key
    // saved with a trailing newline is therefore refused instead of being cut to its first 32
    // bytes.
    const bool full = in.gcount() == static_cast<std::streamsize>(sizeof(key.bytes));
    if (!full || in.peek() != std::char_traits<char>::eof()) {
        throw Failure{"the key file " + path + " must hold exactly 32 bytes"};
    }
    return pm::EncryptionKey(key.bytes);
}

void makeKey(const std::string& path) {
    // Replacing a key would leave the containers encrypted under it unreadable, so an existing
    // path is refused before any key is generated.
    if (std::filesystem::exists(path)) throw Failure{"the key file " + path + " exists already"};
    KeyBytes key;
    if (RAND_bytes(key.bytes, sizeof(key.bytes)) != 1) throw Failure{"no random bytes available"};
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(key.bytes), sizeof(key.bytes));
    // Closing flushes the buffer, so a write error such as a full disk is visible to the test on
    // the next line.
    out.close();
    if (!out) throw Failure{"cannot write the key file " + path};
    std::filesystem::permissions(
        path, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
}

uint32_t parseChunkSize(const std::string& text) {
    char* end = nullptr;
    // strtoull reports overflow through errno but does not clear it, hence the reset. Trailing
    // text is refused through end: "64k" stops at the 'k' and "0x10000" at the 'x'.
    errno = 0;
    const unsigned long long value = std::strtoull(text.c_str(), &end, 10);
    if (text.empty() || *end != '\0' || errno != 0 || value < pm::kEncryptedMinChunkSize ||
        value > pm::kEncryptedMaxChunkSize) {
        throw usageFailure("--chunk-size must be a number from 4096 to 16777216");
    }
    return static_cast<uint32_t>(value);
}

// Writes OUTPUT through a temporary file beside it, so that a failed run leaves no
// partial output behind.
template <class Write>
void writeOutput(const std::string& path, Write&& write) {
    // Staying in the directory of OUTPUT keeps both names on one file system, so the final rename
    // can put the finished file in place of an existing OUTPUT without copying.
    const std::string temporary = path + ".partial";
    {
        std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
        if (!out) throw Failure{"cannot create " + temporary};
        try {
            write(out);
            out.close();
            if (!out) throw Failure{"cannot write " + temporary};
        } catch (...) {
            // The file is closed first because some systems refuse to delete an open one. The
            // write Failure thrown just above passes through here too, and the rethrow hands main
            // the original error.
            out.close();
            std::remove(temporary.c_str());
            throw;
        }
    }
    std::filesystem::rename(temporary, path);
}

int run(int argc, char** argv) {
    enum class Mode { kEncrypt, kDecrypt, kCheck } mode = Mode::kEncrypt;
    std::optional<std::string> keyFile, keyEnv, makeKeyPath;
    uint32_t chunkSize = pm::kEncryptedDefaultChunkSize;
    std::string files[2];
    int fileCount = 0;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        // Takes the next argument as the option's value and advances the loop's i past it, so that
        // the value is not parsed again as an option or a file.
        const auto value = [&]() -> std::string {
            if (i + 1 >= argc) throw usageFailure(arg + " needs a value");
            return argv[++i];
        };
        if (arg == "--decrypt") {
            mode = Mode::kDecrypt;
        } else if (arg == "--check") {
            mode = Mode::kCheck;
        } else if (arg == "--key-file") {
            keyFile = value();
        } else if (arg == "--key-env") {
            keyEnv = value();
        } else if (arg == "--chunk-size") {
            chunkSize = parseChunkSize(value());
        } else if (arg == "--make-key") {
            makeKeyPath = value();
        } else if (arg == "--help" || arg == "-h") {
            std::cout << kUsage;
            return 0;
        } else if (!arg.empty() && arg[0] == '-') {
            throw usageFailure("unknown option " + arg);
        } else if (fileCount < 2) {
            files[fileCount++] = arg;
        } else {
            throw usageFailure("too many files");
        }
    }
    // Key creation takes precedence: files and other options on the same command line have been
    // parsed by now but are ignored.
    if (makeKeyPath) {
        makeKey(*makeKeyPath);
        return 0;
    }
    // Equal answers mean that both sources were given or neither was.
    if (keyFile.has_value() == keyEnv.has_value()) {
        throw usageFailure("give the key with exactly one of --key-file and --key-env");
    }
    const pm::EncryptionKey key = keyFile ? keyFromFile(*keyFile) : keyFromEnvironment(*keyEnv);
    if (fileCount != (mode == Mode::kCheck ? 1 : 2)) {
        throw usageFailure(mode == Mode::kCheck ? "--check takes one INPUT"
                                                : "give INPUT and OUTPUT");
    }
    const std::filesystem::path input = files[0];
    if (mode == Mode::kEncrypt) {
        std::error_code error;
        // The error_code overload does not throw, so a missing INPUT is reported by the Failure
        // below with its path.
        const uintmax_t size = std::filesystem::file_size(input, error);
        if (error) throw Failure{"cannot read " + files[0]};
        std::ifstream in(input, std::ios::binary);
        if (!in) throw Failure{"cannot open " + files[0]};
        // Encrypting a container again would only hide it under a second key.
        if (pm::isEncryptedStream(in)) {
            throw usageFailure(files[0] + " is already an encrypted container");
        }
        writeOutput(files[1],
                    [&](std::ostream& out) { pm::encryptStream(in, size, out, key, chunkSize); });
        return 0;
    }
    std::shared_ptr<std::istream> container = pm::openModelFile(input);
    if (!pm::isEncryptedStream(*container)) throw Failure{files[0] + " is not encrypted"};
    // Opening checks every chunk against the key.
    std::shared_ptr<std::istream> plain = pm::openEncryptedStream(container, key);
    // Reaching this point is the whole check: nothing more is read, and main turns an exception
    // from the open into exit code 1.
    if (mode == Mode::kCheck) {
        std::cout << files[0] << ": authentic\n";
        return 0;
    }
    writeOutput(files[1], [&](std::ostream& out) {
        std::string block(1 << 16, '\0');
        // The last read usually comes up short and fails, yet its bytes still count, hence the
        // gcount test. A plaintext of 150000 bytes is written as 65536, 65536 and 18928 bytes, and
        // the next read yields 0 and ends the loop.
        while (plain->read(&block[0], static_cast<std::streamsize>(block.size())) ||
               plain->gcount() > 0) {
            out.write(block.data(), plain->gcount());
        }
        OPENSSL_cleanse(&block[0], block.size());
    });
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    try {
        // Failure does not derive from std::exception and so needs a handler of its own. Errors
        // thrown by the std::filesystem calls in makeKey and writeOutput arrive at the
        // std::exception handler.
        return run(argc, argv);
    } catch (const Failure& failure) {
        std::cerr << "nodra_encrypt: " << failure.message << "\n";
        if (failure.usage) {
            std::cerr << kUsage;
            return 2;
        }
    } catch (const nodra::util::exceptions::NodraException& error) {
        std::cerr << "nodra_encrypt: " << error.text() << "\n";
    } catch (const std::exception& error) {
        std::cerr << "nodra_encrypt: " << error.what() << "\n";
    }
    return 1;
}
