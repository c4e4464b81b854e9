// The foundation's process-wide constants and globals: the BLAS plug-in's export
// names, the folder of the library's code, the weight cache's path and lock.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <mutex>
#include <optional>

#include "util/blas_export_names.h"
#include "util/library_path.h"
#include "util/weight_cache_globals.h"

namespace static_tables_test {
namespace {

TEST(BlasExportNames, Texts) {
    EXPECT_STREQ(nodra::util::kCreateBlasInstanceName, "createBlasInstance");
    EXPECT_STREQ(nodra::util::kDestroyBlasInstanceName, "destroyBlasInstance");
}

TEST(LibraryPath, DirectoryOfTheFileHoldingTheCode) {
    // The tests link the library statically, so the code lies in the test program.
    const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe");
    const std::filesystem::path& dir = nodra::util::libraryDirectory();
    EXPECT_TRUE(dir.is_absolute()) << dir;
    EXPECT_TRUE(std::filesystem::equivalent(dir, self.parent_path())) << dir;
    EXPECT_EQ(&nodra::util::libraryDirectory(), &dir);
}

TEST(WeightCacheGlobals, TemporaryCachePath) {
    EXPECT_FALSE(nodra::util::temporaryCachePath().has_value());
    nodra::util::setTemporaryCachePath(std::filesystem::path("/tmp/cache"));
    EXPECT_EQ(nodra::util::temporaryCachePath(), std::filesystem::path("/tmp/cache"));
    nodra::util::setTemporaryCachePath(std::nullopt);
    EXPECT_FALSE(nodra::util::temporaryCachePath().has_value());

    std::lock_guard<std::mutex> lock(nodra::util::weightCacheMutex());
    EXPECT_EQ(&nodra::util::weightCacheMutex(), &nodra::util::weightCacheMutex());
}

}  // namespace
}  // namespace static_tables_test
