/*
 * Runs the file, buffered and memory streams through one shared check, checkStream, which compares
 * reads and seeks with a known byte pattern. The contents are a little over three times 65536
 * bytes, so reads cross several block boundaries and end in a short block. Separate tests cover a
 * missing file, ownership of the memory block and an empty block.
 */
#include "util/model_format/model_stream.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <unistd.h>

#include "util/exceptions.h"

namespace model_stream_test {

using namespace nodra::util::protobuf_model;
namespace ex = nodra::util::exceptions;
namespace fs = std::filesystem;

namespace {

// The i / 251 term keeps the bytes from repeating every 256, so data from a wrong block is
// noticed. Byte 0 is 0, while byte 65536 is 261 & 0xFF = 5.
std::string pattern(size_t n) {
    std::string s(n, '\0');
    for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 131 + i / 251) & 0xFF);
    return s;
}

// Reads `n` bytes at `offset` after an absolute seek.
std::string readAt(std::istream& in, std::streamoff offset, size_t n) {
    // An earlier read past the end leaves failbit set, and seekg does nothing on a failed stream.
    in.clear();
    in.seekg(offset);
    std::string out(n, '\0');
    in.read(out.data(), static_cast<std::streamsize>(n));
    // Cuts the result to what was really read: five bytes asked at offset 1 of "abc" give "bc".
    out.resize(static_cast<size_t>(in.gcount()));
    return out;
}

// Exercises a seekable model stream over `content` (more than two buffers long).
void checkStream(std::istream& in, const std::string& content) {
    const size_t size = content.size();
    // Sequential read across buffer boundaries.
    std::string all(size, '\0');
    in.read(all.data(), static_cast<std::streamsize>(size));
    EXPECT_EQ(static_cast<size_t>(in.gcount()), size);
    EXPECT_TRUE(all == content);
    EXPECT_EQ(in.get(), std::char_traits<char>::eof());
    EXPECT_TRUE(in.eof());

    // Absolute seeks forwards and backwards, inside and outside the held block.
    for (std::streamoff offset : {std::streamoff(70000), std::streamoff(10), std::streamoff(65535),
                                  std::streamoff(65536), std::streamoff(131071),
                                  std::streamoff(70010)}) {
        // Offsets 65535 and 131071 start one byte before a multiple of 65536, so their 100 bytes
        // need two blocks.
        SCOPED_TRACE(offset);
        EXPECT_TRUE(readAt(in, offset, 100) == content.substr(static_cast<size_t>(offset), 100));
        EXPECT_EQ(in.tellg(), offset + 100);
    }
    // Relative and end-based seeks.
    in.clear();
    in.seekg(1000);
    in.seekg(-500, std::ios_base::cur);
    EXPECT_EQ(in.tellg(), 500);
    // get() returns an unsigned value. Byte 500 is 221, which would be negative as a signed char
    // and never match without the cast.
    EXPECT_EQ(in.get(), static_cast<unsigned char>(content[500]));
    in.seekg(-3, std::ios_base::end);
    EXPECT_EQ(in.tellg(), static_cast<std::streamoff>(size - 3));
    std::string tail(3, '\0');
    in.read(tail.data(), 3);
    EXPECT_EQ(tail, content.substr(size - 3));
    in.seekg(0, std::ios_base::end);
    EXPECT_EQ(in.tellg(), static_cast<std::streamoff>(size));
    // A seek before the start fails.
    in.clear();
    in.seekg(-1, std::ios_base::beg);
    EXPECT_TRUE(in.fail());
}

class ModelStreamTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The process id keeps test programs that run at the same time out of each other's
        // directory.
        dir_ = fs::temp_directory_path() / ("nodra_model_stream_" + std::to_string(getpid()));
        fs::create_directories(dir_);
    }
    void TearDown() override { fs::remove_all(dir_); }
    fs::path dir_;
};

TEST_F(ModelStreamTest, FileStreamReadsAndSeeksThroughItsBuffer) {
    const std::string content = pattern(3 * 65536 + 123);
    const fs::path file = dir_ / "model.bin";
    // The temporary stream is closed at the end of this statement, so the bytes are in the file
    // before it is opened for reading.
    std::ofstream(file, std::ios::binary).write(content.data(), static_cast<std::streamsize>(content.size()));
    auto in = openModelFile(file);
    checkStream(*in, content);
}

TEST_F(ModelStreamTest, MissingFileIsAFileError) {
    try {
        openModelFile(dir_ / "absent.onnx");
        FAIL();
    } catch (const ex::NodraErrorFileAPI& e) {
        EXPECT_NE(e.message().find("Cannot open file"), std::string::npos);
    }
}

TEST(ModelStream, BufferedStreamOverAnotherStream) {
    const std::string content = pattern(3 * 65536 + 77);
    auto base = std::make_shared<std::istringstream>(content);
    auto in = makeBufferedStream(base);
    checkStream(*in, content);
}

TEST(ModelStream, MemoryStreamSeeksWithinItsBlock) {
    const std::string content = pattern(3 * 65536 + 5);
    auto in = makeMemoryStream(content.data(), content.size());
    checkStream(*in, content);
    in->clear();
    // The end itself is a valid position; one byte past it is not.
    in->seekg(static_cast<std::streamoff>(content.size() + 1));
    EXPECT_TRUE(in->fail());

    auto owned = std::make_shared<std::string>("abc");
    auto keeps = makeMemoryStream(owned->data(), owned->size(), owned);
    // The stream now holds the last reference to the string, so the read below depends on it
    // keeping the owner alive.
    owned.reset();
    EXPECT_EQ(readAt(*keeps, 1, 5), "bc");

    auto empty = makeMemoryStream(nullptr, 0);
    empty->seekg(0, std::ios_base::end);
    EXPECT_EQ(empty->tellg(), 0);
}

}  // namespace
}  // namespace model_stream_test
