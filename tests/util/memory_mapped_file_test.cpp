/*
 * Checks file mappings against real files in a scratch directory: read-only mapping of an existing
 * file, and a writable mapping that creates its file afresh at a given size. The tests write
 * through a mapping or a view cut from it, then look at the bytes through the parent, another
 * view, a new mapping or an ordinary read. They also fix how long a mapping lives, which ranges a
 * view may cover, and what remains on disk after success or failure.
 */
#include "util/memory_mapped_file.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "util/exceptions.h"

namespace memory_mapped_file_test {
namespace {

namespace fs = std::filesystem;
using nodra::util::MemoryMappedFile;
using nodra::util::MemoryMappedTemporaryFile;
using nodra::util::exceptions::NodraErrorFileAPI;
using nodra::util::exceptions::NodraInternalLogicError;
using nodra::util::exceptions::NodraInvalidArgument;

// Gives each test its own new directory, so fixed names such as cache.bin cannot collide between
// tests or between runs in parallel.
class MappedFileTest : public testing::Test {
protected:
    void SetUp() override {
        std::string pattern = (fs::temp_directory_path() / "nodra_mmap_XXXXXX").string();
        // mkdtemp writes the final name over the X characters in place, so dir_ can be set only
        // after the call.
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        dir_ = pattern;
    }
    void TearDown() override {
        // With an error code, a directory that cannot be removed does not throw out of the
        // teardown.
        std::error_code ec;
        fs::remove_all(dir_, ec);
    }

    // The stream closes on return, so the bytes are in the file before a test maps it.
    static void writeFile(const fs::path& path, const std::string& bytes) {
        std::ofstream out(path, std::ios::binary);
        out << bytes;
    }
    static std::string readFile(const fs::path& path) {
        std::ifstream in(path, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
    static bool allZero(const uint8_t* p, uint64_t n) {
        return std::all_of(p, p + n, [](uint8_t b) { return b == 0; });
    }

    fs::path dir_;
};

TEST_F(MappedFileTest, SmallFileMapsAndReadsBack) {
    const fs::path path = dir_ / "ten.bin";
    writeFile(path, "0123456789");
    const MemoryMappedFile file(path);
    EXPECT_EQ(file.size(), 10u);
    EXPECT_EQ(file.offset(), 0u);
    ASSERT_NE(file.data(), nullptr);
    // The file holds no terminating zero, so the bytes are compared by length and not as a string.
    EXPECT_EQ(std::memcmp(file.data(), "0123456789", 10), 0);

    // Copies share the mapping, which lives as long as any of them.
    MemoryMappedFile copy = file;
    { const MemoryMappedFile gone = std::move(copy); }
    EXPECT_EQ(std::memcmp(file.data(), "0123456789", 10), 0);
}

TEST_F(MappedFileTest, EmptyObjectHasNoData) {
    const MemoryMappedFile none;
    EXPECT_EQ(none.data(), nullptr);
    EXPECT_EQ(none.size(), 0u);
    EXPECT_EQ(none.offset(), 0u);
}

TEST_F(MappedFileTest, UnmappableFilesRaise) {
    // Missing, empty, a directory.
    writeFile(dir_ / "empty.bin", "");
    fs::create_directory(dir_ / "sub");
    for (const char* name : {"missing.bin", "empty.bin", "sub"}) {
        // Only the fact that construction throws is fixed here, not the exception type.
        EXPECT_THROW(MemoryMappedFile(dir_ / name), std::exception) << name;
    }
}

TEST_F(MappedFileTest, TemporaryFileIsZeroFilledAndReplacesAnExistingFile) {
    const fs::path path = dir_ / "cache.bin";
    // The old file is longer than the new one and has no zero bytes, so leftover content or an
    // unchanged size would be noticed below.
    writeFile(path, std::string(20000, 'x'));
    {
        MemoryMappedTemporaryFile file(path, 8192);
        EXPECT_EQ(file.size(), 8192u);
        EXPECT_EQ(file.offset(), 0u);
        ASSERT_NE(file.data(), nullptr);
        EXPECT_TRUE(allZero(file.data(), 8192));
        EXPECT_EQ(fs::file_size(path), 8192u);
        // Group and others must have no access at all. The mask limits the comparison to the
        // ordinary permission bits.
        EXPECT_EQ(fs::status(path).permissions() & fs::perms::all,
                  fs::perms::owner_read | fs::perms::owner_write);
        // Touches the first and the last byte, so the whole requested length has to be writable.
        file.data()[0] = 'A';
        file.data()[8191] = 'Z';
    }
    // The file is kept and holds what was written through the mapping.
    const std::string bytes = readFile(path);
    // Has to stop the test on failure, since front() and back() are undefined on an empty string.
    ASSERT_EQ(bytes.size(), 8192u);
    EXPECT_EQ(bytes.front(), 'A');
    EXPECT_EQ(bytes.back(), 'Z');
    EXPECT_EQ(std::count(bytes.begin(), bytes.end(), '\0'), 8190);
}

TEST_F(MappedFileTest, SubRangeBounds) {
    MemoryMappedTemporaryFile file(dir_ / "cache.bin", 8192);
    // 251 fits in a byte and does not divide the page size, so a view that starts at the wrong
    // page shows a wrong value: byte 4096 holds 80, not 0.
    for (uint64_t i = 0; i < file.size(); ++i) file.data()[i] = static_cast<uint8_t>(i % 251);
    struct Case {
        uint64_t offset;
        uint64_t length;
        bool ok;
    };
    // A range must be non-empty and end strictly below the size: 4096 + 4095 = 8191 is accepted,
    // 4096 + 4096 = 8192 is refused. The last two rows have sums that wrap around to 0 in 64 bits,
    // so a plain check of offset + length would let them through.
    const Case cases[] = {
        {4096, 4095, true},  {0, 8191, true},     {8190, 1, true},   {1, 1, true},
        {4096, 4096, false}, {8192, 1, false},    {0, 8192, false},  {8191, 1, false},
        {0, 0, false},       {100, 0, false},     {8193, 0, false},  {UINT64_MAX, 1, false},
        {1, UINT64_MAX, false}, {4096, UINT64_MAX - 4095, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.offset << "+" << c.length);
        if (c.ok) {
            const MemoryMappedTemporaryFile view = file.subRange(c.offset, c.length);
            EXPECT_EQ(view.offset(), c.offset);
            EXPECT_EQ(view.size(), c.length);
            // The view starts at its offset, also when that is not page aligned.
            EXPECT_EQ(view.data()[0], c.offset % 251);
            EXPECT_EQ(view.data()[c.length - 1], (c.offset + c.length - 1) % 251);
        } else {
            // Caught by hand rather than with EXPECT_THROW, because the message and the status are
            // checked as well.
            try {
                (void)file.subRange(c.offset, c.length);
                ADD_FAILURE() << "no error";
            } catch (const NodraInternalLogicError& e) {
                EXPECT_STREQ(e.what(), "MemoryMappedTemporaryFile out of range");
                EXPECT_EQ(e.status(), -128);
            }
        }
    }
}

TEST_F(MappedFileTest, ViewsWriteTheSameFileAndOutliveTheirParent) {
    const fs::path path = dir_ / "cache.bin";
    // Held by pointer so that the parent can be destroyed in the middle of the test while its
    // views are still in use.
    auto parent = std::make_unique<MemoryMappedTemporaryFile>(path, 8192);
    MemoryMappedTemporaryFile low = parent->subRange(100, 50);
    MemoryMappedTemporaryFile high = parent->subRange(5000, 3000);
    // Writes through a view appear in the parent at the view's offset.
    std::memset(low.data(), 'L', low.size());
    EXPECT_EQ(parent->data()[100], 'L');
    EXPECT_EQ(parent->data()[149], 'L');
    // The view covers [100, 150), so byte 150 is the first one the write must leave alone.
    EXPECT_EQ(parent->data()[150], 0);
    parent.reset();

    // Still mapped after the parent is gone.
    std::memset(high.data(), 'H', high.size());
    EXPECT_EQ(low.data()[0], 'L');

    // A view of a view is relative to its own range.
    const MemoryMappedTemporaryFile inner = high.subRange(10, 20);
    // offset() counts from the start of the file, 5000 + 10, although the argument of subRange
    // counted from the start of the view.
    EXPECT_EQ(inner.offset(), 5010u);
    EXPECT_EQ(inner.size(), 20u);
    // The const view still hands out a writable pointer; const covers the object, not the mapped
    // bytes.
    inner.data()[0] = 'I';
    EXPECT_EQ(high.data()[10], 'I');
    // The bound is now the view's own 3000 bytes and again excludes an end equal to the size, so
    // both 0 + 3000 and 2999 + 1 are refused, even though the file continues beyond the view.
    EXPECT_THROW((void)high.subRange(0, 3000), NodraInternalLogicError);
    EXPECT_THROW((void)high.subRange(2999, 1), NodraInternalLogicError);

    // The writes reached the file.
    const MemoryMappedFile check(path);
    // Read through a separate mapping while the views are still alive, so the writes have to be
    // visible without unmapping first.
    ASSERT_EQ(check.size(), 8192u);
    EXPECT_EQ(check.data()[99], 0);
    EXPECT_EQ(check.data()[100], 'L');
    EXPECT_EQ(check.data()[5000], 'H');
    EXPECT_EQ(check.data()[5010], 'I');
    // The upper view covers [5000, 8000), so 7999 is its last byte and 8000 was never written.
    EXPECT_EQ(check.data()[7999], 'H');
    EXPECT_EQ(check.data()[8000], 0);
}

// The link itself is removed and a new regular file takes its name, so writes through the mapping
// never reach the file it pointed to.
TEST_F(MappedFileTest, PlantedSymlinkIsReplacedNotFollowed) {
    const fs::path target = dir_ / "victim.txt";
    writeFile(target, "precious");
    const fs::path link = dir_ / "cache.bin";
    fs::create_symlink(target, link);
    {
        MemoryMappedTemporaryFile file(link, 4096);
        std::memset(file.data(), 'W', file.size());
    }
    EXPECT_EQ(readFile(target), "precious");
    // symlink_status describes the entry itself, whereas status would follow a link and report on
    // its target.
    EXPECT_FALSE(fs::is_symlink(fs::symlink_status(link)));
    EXPECT_EQ(fs::file_size(link), 4096u);

    // A dangling link is removed too; its target is not created.
    const fs::path dangling = dir_ / "dangling.bin";
    fs::create_symlink(dir_ / "nowhere", dangling);
    { MemoryMappedTemporaryFile file(dangling, 4096); }
    EXPECT_FALSE(fs::exists(dir_ / "nowhere"));
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(dangling)));
}

TEST_F(MappedFileTest, TemporaryFileFailures) {
    // A missing parent directory is an error and is not created.
    EXPECT_THROW(MemoryMappedTemporaryFile(dir_ / "missing_dir" / "cache.bin", 4096),
                 NodraErrorFileAPI);
    // A size of zero is refused with a different exception type from the file errors, and no file
    // appears.
    EXPECT_THROW(MemoryMappedTemporaryFile(dir_ / "zero.bin", 0), NodraInvalidArgument);
    EXPECT_FALSE(fs::exists(dir_ / "zero.bin"));
    // This size does not fit a signed 64-bit file offset. The failed attempt must leave no file
    // behind.
    EXPECT_THROW(MemoryMappedTemporaryFile(dir_ / "huge.bin", UINT64_MAX), NodraErrorFileAPI);
    EXPECT_FALSE(fs::exists(dir_ / "huge.bin"));
}

}  // namespace
}  // namespace memory_mapped_file_test
