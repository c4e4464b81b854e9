// The blob part of the graph summary: the blob table (element type, shape, whether
// the blob holds data, and its memory-optimisation status) and the memory table
// (what the blobs take on the host and on the accelerator, and what releasing and
// sharing saved). Built for one summary from the graph's blob index table; a name
// whose blob no longer exists comes with no blob. The layout is tab-separated text
// that hosts parse.
#pragma once

#include <cstdint>
#include <iosfwd>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace nodra {
class NodraInstance;
}

namespace nodra::core {
class Blob;
}

namespace nodra::core::blob {

class SummaryPrinter {
public:
    using Entry = std::pair<std::string, std::shared_ptr<Blob>>;

    SummaryPrinter(std::vector<Entry> blobs, std::weak_ptr<NodraInstance> instance);
    virtual ~SummaryPrinter();

    // "====BlobInfo====", the header and one line per blob, each ending in a line feed.
    void printBlobInfo(std::ostream& out) const;
    // "====Memory(Blob only)====", the header and the six values in MB.
    void printMemory(std::ostream& out) const;

    // The index column: at least three digits, zero-padded, then a tab.
    static std::string formatIndex(uint64_t index);
    // A byte count in MB with two decimals: 0.00 only for 0, at least 0.01 otherwise.
    static std::string formatMegabytes(uint64_t bytes);

    uint32_t maxRank() const { return maxRank_; }
    uint64_t cpuMemory() const { return cpuMemory_; }
    uint64_t gpuMemory() const { return gpuMemory_; }
    uint64_t constantCpuMemory() const { return constantCpuMemory_; }
    uint64_t constantGpuMemory() const { return constantGpuMemory_; }
    uint64_t savedByRemoval() const { return savedByRemoval_; }
    uint64_t savedByReuse() const { return savedByReuse_; }

private:
    std::vector<Entry> blobs_;
    std::weak_ptr<NodraInstance> instance_;
    uint32_t maxRank_ = 0;
    uint64_t cpuMemory_ = 0;
    uint64_t gpuMemory_ = 0;
    uint64_t constantCpuMemory_ = 0;
    uint64_t constantGpuMemory_ = 0;
    uint64_t savedByRemoval_ = 0;
    uint64_t savedByReuse_ = 0;
};

}  // namespace nodra::core::blob
