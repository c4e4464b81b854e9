/*
 * Checks that windows cut from memory, stream and mapped data sources give the right bytes, and
 * that each kind reports its own flags and errors. One helper builds the three kinds over equal
 * bytes; another turns a view into text, through a pointer or a stream context as the view
 * demands. The fixture at the end lays out a directory tree with links and opens external files by
 * locations relative to the model's directory.
 */
#include "util/blob_data_source.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>
#include <thread>
#include <vector>

#include "support/temp_dir.h"
#include "util/exceptions.h"
#include "util/model_format/model_stream.h"

namespace blob_data_source_test {

using namespace nodra::util::protobuf_model;
using nodra::test::TempDir;
namespace ex = nodra::util::exceptions;
namespace fs = std::filesystem;

namespace {

const std::string kBytes = "0123456789abcdef";

std::string windowText(const BlobDataSourceView& view) {
    if (view.isStream()) {
        auto context = view.openStream();
        std::string out(static_cast<size_t>(view.length), '\0');
        // There is no seek here: the context must hand over its stream already placed at the
        // window's first byte.
        context->stream().read(out.data(), static_cast<std::streamsize>(view.length));
        return out;
    }
    return std::string(reinterpret_cast<const char*>(view.data()), static_cast<size_t>(view.length));
}

// The three kinds of source over the same bytes.
std::vector<std::shared_ptr<BlobDataSource>> sourcesOver(const TempDir& dir, const std::string& bytes) {
    // The string is passed as owner to the memory source and the stream, so the bytes outlive this
    // function.
    auto owned = std::make_shared<std::string>(bytes);
    const fs::path file = dir.write("weights.bin", bytes);
    // The order memory, stream, mapped is fixed: the flags test picks the sources by index.
    return {makeMemoryDataSource(owned->data(), owned->size(), owned),
            makeStreamDataSource(makeMemoryStream(owned->data(), owned->size(), owned)),
            makeMappedDataSource(file, true)};
}

TEST(BlobDataSource, WindowsInsideTheSourceOnly) {
    TempDir dir;
    for (const auto& source : sourcesOver(dir, kBytes)) {
        const uint64_t size = source->size();
        ASSERT_EQ(size, kBytes.size());
        EXPECT_EQ(windowText(*source->createView(3, 4)), "3456");
        // A window may start exactly at the end if it is empty; one byte further, even an empty
        // one is refused.
        EXPECT_EQ(source->createView(size, 0)->length, 0u);
        EXPECT_EQ(windowText(*source->createView(0, size)), kBytes);
        // With 16 bytes these are 17+0, 1+16 and 16+1, then two pairs whose 64-bit sum wraps round
        // to 1. A check that only compared offset + length with the size would let the wrapped
        // pairs through.
        const std::vector<std::pair<uint64_t, uint64_t>> outside = {
            {size + 1, 0}, {1, size}, {size, 1}, {~uint64_t{0}, 2}, {2, ~uint64_t{0}}};
        for (const auto& [offset, length] : outside) {
            try {
                source->createView(offset, length);
                FAIL() << offset << "+" << length;
            } catch (const ex::NodraErrorFileAPI& e) {
                EXPECT_EQ(e.message(), "DataSource out of range");
            }
        }
    }
}

TEST(BlobDataSource, FlagsOfEachKind) {
    TempDir dir;
    const auto sources = sourcesOver(dir, kBytes);
    const auto memory = sources[0]->createView(0, 1);
    EXPECT_FALSE(memory->isPermanent());
    EXPECT_TRUE(memory->hasBuffer());
    EXPECT_FALSE(memory->isStream());
    EXPECT_TRUE(memory->isValid());
    EXPECT_THROW(memory->openStream(), ex::NodraInternalLogicError);

    const auto stream = sources[1]->createView(0, 1);
    EXPECT_FALSE(stream->isPermanent());
    EXPECT_FALSE(stream->hasBuffer());
    EXPECT_TRUE(stream->isStream());
    // A stream view has no bytes to point at, so asking for a pointer must throw; the message is
    // compared too, hence the try block.
    try {
        stream->data();
        FAIL();
    } catch (const ex::NodraInternalLogicError& e) {
        EXPECT_EQ(e.message(), "cannot get buffer");
    }

    const auto mapped = sources[2]->createView(0, 1);
    EXPECT_TRUE(mapped->isPermanent());
    EXPECT_TRUE(mapped->hasBuffer());
    EXPECT_FALSE(mapped->isStream());
    // Permanence comes from the argument and not from being mapped: the same file mapped with
    // false is not permanent.
    EXPECT_FALSE(makeMappedDataSource(sources[2]->modelPath(), false)->isPermanent());

    // A null owner is accepted with the default last argument, as in the fixture below, but not
    // together with true.
    EXPECT_THROW(makeMemoryDataSource(kBytes.data(), kBytes.size(), nullptr, {}, true),
                 ex::NodraInvalidArgument);
}

TEST(BlobDataSource, ReleasedSourcesHoldNoData) {
    TempDir dir;
    for (const auto& source : sourcesOver(dir, kBytes)) {
        // The view is taken before the release, so this shows that existing views lose their data
        // with the source. Even the stream source's view then stops reporting itself as a stream.
        const auto view = source->createView(2, 3);
        source->release();
        EXPECT_FALSE(view->isValid());
        EXPECT_FALSE(view->hasBuffer());
        EXPECT_FALSE(view->isStream());
        EXPECT_THROW(view->data(), ex::NodraInternalLogicError);
        EXPECT_THROW(view->openStream(), ex::NodraInternalLogicError);
        // The window 0+1 lies inside the original bytes, so the refusal comes from the release and
        // not from the range check.
        EXPECT_THROW(source->createView(0, 1), ex::NodraErrorFileAPI);
    }
}

// All threads read through one stream with a single position. Without exclusion between contexts,
// another thread could move that position between the seek and the read.
TEST(BlobDataSource, StreamContextsTakeTurns) {
    std::string bytes(1 << 16, '\0');
    // The pattern repeats every 251 bytes, so a window read from an offset that is wrong by a
    // power of two differs from the expected one.
    for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i % 251);
    auto source = makeStreamDataSource(std::make_shared<std::istringstream>(bytes));
    std::vector<std::thread> threads;
    std::vector<int> failures(8, 0);
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&, t] {
            for (int round = 0; round < 200; ++round) {
                // The largest offset is 7 * 977 + 199 * 131 = 32908, so each 64-byte window lies
                // inside the 65536 bytes.
                const uint64_t offset = static_cast<uint64_t>((t * 977 + round * 131) % 60000);
                const auto view = source->createView(offset, 64);
                // Each thread counts in its own slot, so no lock is needed; the counts are read
                // after the joins.
                if (windowText(*view) != bytes.substr(offset, 64)) ++failures[t];
            }
        });
    }
    for (auto& thread : threads) thread.join();
    for (int f : failures) EXPECT_EQ(f, 0);
}

TEST(BlobDataSource, StreamSourceMeasuresItsStreamAndKeepsItsPosition) {
    auto stream = std::make_shared<std::istringstream>(kBytes);
    // Starting at 5 tells two errors apart: a size of 11 would count only the remaining bytes, and
    // a moved position would disturb the stream's other user.
    stream->seekg(5);
    auto source = makeStreamDataSource(stream);
    EXPECT_EQ(source->size(), kBytes.size());
    EXPECT_EQ(stream->tellg(), 5);
    EXPECT_THROW(makeStreamDataSource(nullptr), ex::NodraInvalidArgument);
}

class ExternalFiles : public ::testing::Test {
protected:
    void SetUp() override {
        model = dir.write("models/model.onnx", "model");
        dir.write("models/weights.bin", kBytes);
        dir.write("models/sub/w2.bin", "second");
        dir.write("models/empty.bin", "");
        secret = dir.write("secret.bin", "secret");
        fs::create_directories(dir.path() / "models/dir");
        // One link leads out of the model's directory and the next stays inside it, so links can
        // be judged only by where they end.
        fs::create_symlink(secret, dir.path() / "models/escape");
        fs::create_symlink(dir.path() / "models/sub/w2.bin", dir.path() / "models/inside");
        // A path through this link has no ".." in it and still reaches the secret file above the
        // model's directory.
        fs::create_directory_symlink(dir.path(), dir.path() / "models/up");
        // No owner is needed because kBytes lives as long as the program. The model path is what
        // gives external locations their base directory.
        source = makeMemoryDataSource(kBytes.data(), kBytes.size(), nullptr, model);
    }

    TempDir dir;
    fs::path model;
    fs::path secret;
    std::shared_ptr<BlobDataSource> source;
};

TEST_F(ExternalFiles, ValidLocationsMapOncePerFile) {
    const auto weights = source->openExternalFile("weights.bin");
    EXPECT_EQ(windowText(*weights->createView(4, 3)), "456");
    EXPECT_TRUE(weights->isPermanent());
    // The pointers are compared, not the contents: a second request, also one spelled differently,
    // must return the same source.
    EXPECT_EQ(source->openExternalFile("weights.bin"), weights);
    EXPECT_EQ(source->openExternalFile("./weights.bin"), weights);
}

TEST_F(ExternalFiles, NestedAndLinkedFilesInsideTheDirectory) {
    EXPECT_EQ(windowText(*source->openExternalFile("sub/w2.bin")->createView(0, 6)), "second");
    // The link and its target share one source, so files are told apart by their resolved path.
    EXPECT_EQ(source->openExternalFile("inside"), source->openExternalFile("sub/w2.bin"));
    // An empty file needs care because mmap refuses a length of zero.
    EXPECT_EQ(source->openExternalFile("empty.bin")->size(), 0u);
}

TEST_F(ExternalFiles, LocationsThatLeaveTheDirectoryAreRefused) {
    // "dir" is a directory and the empty location names the model's directory itself. The last
    // entry is built with its length, 13, to keep the embedded null; a C string call would stop
    // there and open the existing weights.bin.
    const std::vector<std::string> refused = {"../secret.bin", "/etc/passwd", "a/../../secret.bin",
                                              "escape", "up/secret.bin", "dir", "",
                                              std::string("weights.bin\0x", 13)};
    for (const auto& location : refused) {
        SCOPED_TRACE(location);
        try {
            source->openExternalFile(location);
            FAIL() << "accepted";
        } catch (const ex::NodraErrorFileAPI& e) {
            EXPECT_EQ(e.message().rfind("Can't open ext file.onnx_fpath = ", 0), 0u) << e.message();
            // A refusal must not reveal the resolved path, which the message for a missing file
            // below does contain.
            EXPECT_EQ(e.message().find("| ext = "), std::string::npos) << e.message();
        }
    }
}

TEST_F(ExternalFiles, MissingFilesAndSourcesWithoutAModelPath) {
    try {
        source->openExternalFile("missing.bin");
        FAIL();
    } catch (const ex::NodraErrorFileAPI& e) {
        EXPECT_EQ(e.message(), "Can't open ext file.onnx_fpath = " + model.string() +
                                   " | location = missing.bin | ext = " +
                                   (model.parent_path() / "missing.bin").string());
    }
    // Without a model path there is no base directory, so even a plain name fails, with the short
    // message.
    auto anonymous = makeMemoryDataSource(kBytes.data(), kBytes.size());
    try {
        anonymous->openExternalFile("weights.bin");
        FAIL();
    } catch (const ex::NodraErrorFileAPI& e) {
        EXPECT_EQ(e.message(), "Can't open ext file.");
    }
}

}  // namespace
}  // namespace blob_data_source_test
