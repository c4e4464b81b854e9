// Part peaks and limb connections of the multi-person path: the 25 x 25 mirrored box
// smoothing of the heat planes, the peaks of the 18 part planes, and the pairs of
// peaks that the part-affinity field joins into limbs.
#include <algorithm>
#include <cmath>
#include <cstddef>
#include <numeric>
#include <utility>
#include <vector>

#include "pose/pose_multi_person.h"

namespace nodra::pose {

const PoseLimb kPoseLimbTable[kPoseLimbs] = {
    {1, 2, 12, 13},  {1, 5, 20, 21},   {2, 3, 14, 15},  {3, 4, 16, 17},  {5, 6, 22, 23},
    {6, 7, 24, 25},  {1, 8, 0, 1},     {8, 9, 2, 3},    {9, 10, 4, 5},   {1, 11, 6, 7},
    {11, 12, 8, 9},  {12, 13, 10, 11}, {1, 0, 28, 29},  {0, 14, 30, 31}, {14, 16, 34, 35},
    {0, 15, 32, 33}, {15, 17, 36, 37}, {2, 16, 18, 19}, {5, 17, 26, 27}};

int64_t mirrorIndex(int64_t i, int64_t n) {
    if (n <= 1) return 0;
    const int64_t period = 2 * n - 2;
    i %= period;
    if (i < 0) i += period;
    return i < n ? i : period - i;
}

namespace {

constexpr uint32_t kWindow = 2 * kBlurRadius + 1;

// The source indices of positions -12 .. n + 11 of an n-long axis.
std::vector<uint32_t> mirroredIndices(uint32_t n) {
    std::vector<uint32_t> indices(size_t{n} + kWindow - 1);
    for (size_t j = 0; j < indices.size(); ++j) {
        indices[j] =
            static_cast<uint32_t>(mirrorIndex(static_cast<int64_t>(j) - int64_t{kBlurRadius}, n));
    }
    return indices;
}

// Running window sums in double precision (no drift over a row or a column), times
// 1/25 rather than divided by 25: divisions would bound the speed (pose_bench BM_PoseBlur).
constexpr double kWindowScale = 1.0 / kWindow;

void blurRows(const float* src, float* dst, uint32_t width, uint32_t height,
              const std::vector<uint32_t>& columns, std::vector<float>& row) {
    for (uint32_t y = 0; y < height; ++y) {
        const float* in = src + size_t{y} * width;
        float* out = dst + size_t{y} * width;
        for (size_t j = 0; j < row.size(); ++j) row[j] = in[columns[j]];
        double sum = 0.0;
        for (uint32_t k = 0; k < kWindow; ++k) sum += row[k];
        out[0] = static_cast<float>(sum * kWindowScale);
        for (uint32_t x = 1; x < width; ++x) {
            sum += static_cast<double>(row[x + kWindow - 1]) - row[x - 1];
            out[x] = static_cast<float>(sum * kWindowScale);
        }
    }
}

void blurColumns(const float* src, float* dst, uint32_t width, uint32_t height,
                 const std::vector<uint32_t>& rows, std::vector<double>& sums) {
    std::fill(sums.begin(), sums.end(), 0.0);
    for (uint32_t k = 0; k < kWindow; ++k) {
        const float* in = src + size_t{rows[k]} * width;
        for (uint32_t x = 0; x < width; ++x) sums[x] += in[x];
    }
    for (uint32_t y = 0;; ++y) {
        float* out = dst + size_t{y} * width;
        for (uint32_t x = 0; x < width; ++x) out[x] = static_cast<float>(sums[x] * kWindowScale);
        if (y + 1 == height) break;
        const float* enter = src + size_t{rows[y + kWindow]} * width;
        const float* leave = src + size_t{rows[y]} * width;
        for (uint32_t x = 0; x < width; ++x) {
            sums[x] += static_cast<double>(enter[x]) - static_cast<double>(leave[x]);
        }
    }
}

// Keeps the NODRA_POSE_PEAK_LIMIT highest scores, equal ones earliest in scan order,
// and returns them in scan order.
void capPeaks(std::vector<PosePeak>& found) {
    constexpr size_t kLimit = NODRA_POSE_PEAK_LIMIT;
    if (found.size() <= kLimit) return;
    std::vector<uint32_t> order(found.size());
    std::iota(order.begin(), order.end(), 0u);
    std::nth_element(
        order.begin(), order.begin() + kLimit, order.end(), [&](uint32_t l, uint32_t r) {
            return found[l].score > found[r].score || (found[l].score == found[r].score && l < r);
        });
    order.resize(kLimit);
    std::sort(order.begin(), order.end());
    std::vector<PosePeak> kept(kLimit);
    for (size_t k = 0; k < kLimit; ++k) kept[k] = found[order[k]];
    found.swap(kept);
}

// round() of a sample position, halves away from zero: positions lie between the two
// ends, never below 0, where the fraction left by truncation is exact.
int32_t samplePosition(int32_t delta, float s, int32_t start) {
    const float v = static_cast<float>(delta) * s + static_cast<float>(start);
    const int32_t whole = static_cast<int32_t>(v);
    return v - static_cast<float>(whole) >= 0.5f ? whole + 1 : whole;
}

// The candidates of one limb, in list order of A then B.
void collectCandidates(const float* fieldX, const float* fieldY, uint32_t width, uint32_t height,
                       int32_t limb, const std::vector<PosePeak>& from,
                       const std::vector<PosePeak>& to, const PoseEstimatorThresholds& thresholds,
                       std::vector<PosePair>& candidates) {
    const int32_t samples = thresholds.pairSampleCount;
    for (const PosePeak& a : from) {
        for (const PosePeak& b : to) {
            const int32_t dx = b.x - a.x;
            const int32_t dy = b.y - a.y;
            const float norm = static_cast<float>(
                std::sqrt(static_cast<double>(dx) * dx + static_cast<double>(dy) * dy));
            if (norm == 0.0f) continue;
            const float ux = static_cast<float>(dx) / norm;
            const float uy = static_cast<float>(dy) / norm;
            float sum = 0.0f;
            int32_t misses = 0;
            // Sampling stops once the misses drop the candidate.
            for (int32_t i = 0; i < samples && misses < thresholds.pairMissLimit; ++i) {
                const float s = static_cast<float>(i) / static_cast<float>(samples);
                const size_t at =
                    size_t(samplePosition(dy, s, a.y)) * width + size_t(samplePosition(dx, s, a.x));
                const float value = uy * fieldY[at] + ux * fieldX[at];
                sum += value;
                if (value < thresholds.pairSampleThreshold) ++misses;
            }
            if (misses >= thresholds.pairMissLimit) continue;
            const float score = sum / static_cast<float>(samples) +
                                std::min(0.0f, 0.5f * static_cast<float>(height) / norm - 1.0f);
            if (score > 0.0f) candidates.push_back({-1, limb, a, b, score});
        }
    }
}

}  // namespace

void blurPlanes(const float* src, float* dst, uint32_t planes, uint32_t width, uint32_t height) {
    const size_t planeSize = size_t{width} * height;
    if (planeSize == 0) return;
    const std::vector<uint32_t> columns = mirroredIndices(width);
    const std::vector<uint32_t> rows = mirroredIndices(height);
    std::vector<float> row(columns.size());
    std::vector<double> sums(width);
    std::vector<float> pass(planeSize);
    for (uint32_t p = 0; p < planes; ++p) {
        blurRows(src + p * planeSize, pass.data(), width, height, columns, row);
        blurColumns(pass.data(), dst + p * planeSize, width, height, rows, sums);
    }
}

PosePeakLists findPeaks(const float* search, const float* score, uint32_t width, uint32_t height,
                        const PoseEstimatorThresholds& thresholds) {
    const size_t planeSize = size_t{width} * height;
    PosePeakLists peaks(kPoseParts);
    int32_t nextId = 0;
    for (uint32_t p = 0; p < kPoseParts; ++p) {
        const float* plane = search + p * planeSize;
        std::vector<PosePeak>& found = peaks[p];
        for (uint32_t y = 0; y < height; ++y) {
            const float* line = plane + size_t{y} * width;
            for (uint32_t x = 0; x < width; ++x) {
                const float v = line[x];
                if (v < thresholds.peakThreshold) continue;
                const float left = x > 0 ? line[x - 1] : v;
                const float right = x + 1 < width ? line[x + 1] : v;
                const float up = y > 0 ? line[x - size_t{width}] : v;
                const float down = y + 1 < height ? line[x + size_t{width}] : v;
                if (v >= left && v >= right && v >= up && v >= down) {
                    found.push_back(
                        {0, int32_t(x), int32_t(y), score[p * planeSize + size_t{y} * width + x]});
                }
            }
        }
        capPeaks(found);
        for (PosePeak& peak : found) peak.id = nextId++;
    }
    return peaks;
}

PosePairLists scoreLimbPairs(const float* affinity, uint32_t width, uint32_t height,
                             const PosePeakLists& peaks,
                             const PoseEstimatorThresholds& thresholds) {
    const size_t planeSize = size_t{width} * height;
    PosePairLists pairs(kPoseLimbs);
    int32_t pairCounter = 0;
    std::vector<PosePair> candidates;
    int32_t peakCount = 0;
    for (const std::vector<PosePeak>& part : peaks) {
        for (const PosePeak& peak : part) peakCount = std::max(peakCount, peak.id + 1);
    }
    std::vector<uint8_t> usedA, usedB;
    std::vector<std::pair<float, uint32_t>> order;
    for (uint32_t l = 0; l < kPoseLimbs; ++l) {
        const PoseLimb& limb = kPoseLimbTable[l];
        const std::vector<PosePeak>& from = peaks[size_t(limb.from)];
        const std::vector<PosePeak>& to = peaks[size_t(limb.to)];
        candidates.clear();
        collectCandidates(affinity + size_t(limb.xPlane) * planeSize,
                          affinity + size_t(limb.yPlane) * planeSize, width, height, int32_t(l),
                          from, to, thresholds, candidates);
        // Best first, equal scores in the order found (sorting keys, not pairs).
        order.resize(candidates.size());
        for (size_t k = 0; k < candidates.size(); ++k) {
            order[k] = {candidates[k].score, uint32_t(k)};
        }
        std::sort(order.begin(), order.end(),
                  [](const std::pair<float, uint32_t>& l, const std::pair<float, uint32_t>& r) {
                      return l.first > r.first || (l.first == r.first && l.second < r.second);
                  });
        const size_t most = std::min(from.size(), to.size());
        std::vector<PosePair>& accepted = pairs[l];
        // Ends already used by an accepted pair of this limb, by peak id.
        usedA.assign(size_t(peakCount), 0);
        usedB.assign(size_t(peakCount), 0);
        for (const auto& key : order) {
            if (accepted.size() >= most) break;
            const PosePair& candidate = candidates[key.second];
            if (usedA[size_t(candidate.a.id)] || usedB[size_t(candidate.b.id)]) continue;
            usedA[size_t(candidate.a.id)] = 1;
            usedB[size_t(candidate.b.id)] = 1;
            accepted.push_back(candidate);
            accepted.back().pairId = pairCounter++;
        }
    }
    return pairs;
}

}  // namespace nodra::pose
