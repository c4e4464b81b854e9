// Pose assembly on hand-made limb lists (the connection count and score rules, pose
// ids, the pairs a dropped person used), the output keypoint order with the derived
// centre keypoint, the removal of used pairs, and whole maps through extractPoses.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <random>
#include <vector>

#include "nodra/nodra.h"
#include "pose/pose_multi_person.h"
#include "util/exceptions.h"

namespace pose_assembly_test {
namespace {

using nodra::pose::kPoseLimbTable;
using nodra::pose::PoseEstimatorThresholds;
using nodra::pose::PosePair;
using nodra::pose::PosePairLists;
using nodra::pose::PosePeak;

// Pair lists built from limbs of one person whose part p sits at (10 p + offset, p),
// its peak id p + idBase; every score is `score`.
struct Person {
    int32_t idBase;
    int32_t offset;
    float score;
};

void addLimbs(PosePairLists& lists, const Person& person, const std::vector<int>& limbs,
              int32_t& pairId) {
    for (int l : limbs) {
        const auto& limb = kPoseLimbTable[l];
        auto peak = [&](int32_t part) {
            return PosePeak{part + person.idBase, 10 * part + person.offset, part, person.score};
        };
        lists[size_t(l)].push_back({pairId++, l, peak(limb.from), peak(limb.to), person.score});
    }
}

size_t pairsLeft(const PosePairLists& lists) {
    size_t n = 0;
    for (const auto& list : lists) n += list.size();
    return n;
}

TEST(PoseAssembly, ConnectionCountScoreThresholdAndPoseIds) {
    struct Case {
        const char* what;
        std::vector<Person> people;
        std::vector<std::vector<int>> limbs;  // per person
        std::vector<int32_t> keptIdBases;     // people returned, in order
    };
    const std::vector<int> four = {0, 1, 2, 3}, five = {0, 1, 2, 3, 4};
    const Case cases[] = {
        {"four connections, however strong", {{0, 0, 5.0f}}, {four}, {}},
        {"five connections", {{0, 0, 0.1f}}, {five}, {0}},
        {"five connections below the score threshold",
         {{0, 0, 0.01f}},
         {{0, 1, 2, 3, 4, 5, 6}},
         {}},
        {"a weak person first: the next is pose 0",
         {{0, 0, 0.01f}, {100, 3, 0.2f}, {200, 5, 0.2f}},
         {five, five, five},
         {100, 200}},
    };
    for (const Case& c : cases) {
        PosePairLists lists(19);
        int32_t pairId = 0;
        for (size_t p = 0; p < c.people.size(); ++p)
            addLimbs(lists, c.people[p], c.limbs[p], pairId);
        const auto poses = nodra::pose::assemblePoses(lists, PoseEstimatorThresholds{});
        ASSERT_EQ(poses.size(), c.keptIdBases.size()) << c.what;
        for (size_t k = 0; k < poses.size(); ++k) {
            EXPECT_EQ(poses[k].poseId, int32_t(k)) << c.what;
            // Network part 1 (the neck) of the person: column 10 + offset.
            const Person* person = nullptr;
            for (const Person& p : c.people) {
                if (p.idBase == c.keptIdBases[k]) person = &p;
            }
            ASSERT_NE(person, nullptr);
            EXPECT_EQ(poses[k].points[1].x, float(10 + person->offset)) << c.what;
            EXPECT_EQ(poses[k].pointCount, 6) << c.what;  // five limbs of a tree
        }
        // Every person, kept or dropped, used up its pairs.
        EXPECT_EQ(pairsLeft(lists), 0u) << c.what;
    }
}

TEST(PoseAssembly, ScoresAndKeypointsOfOnePerson) {
    PosePairLists lists(19);
    int32_t pairId = 0;
    addLimbs(lists, {0, 0, 0.25f}, {0, 1, 2, 3, 4}, pairId);
    const auto poses = nodra::pose::assemblePoses(lists, PoseEstimatorThresholds{});
    ASSERT_EQ(poses.size(), 1u);
    const PoseEstimatorObjectPose& pose = poses[0];
    // Seed: two peaks and the pair; then one peak and the pair per limb.
    EXPECT_FLOAT_EQ(pose.totalScore, 3 * 0.25f + 4 * 2 * 0.25f);
    for (int part : {1, 2, 3, 4, 5, 6}) {
        EXPECT_EQ(pose.points[part].x, float(10 * part));
        EXPECT_EQ(pose.points[part].y, float(part));
        EXPECT_EQ(pose.points[part].score, 0.25f);
        EXPECT_EQ(pose.points[part].derived, 0);
    }
    for (int part : {0, 7, 8, 17, 18}) {
        EXPECT_EQ(pose.points[part].x, 0.0f);
        EXPECT_EQ(pose.points[part].score, 0.0f);
    }
}

// The assembly as a plain walk of the lists: for each limb the first pair that seeds
// or touches the person, the used pairs erased from the lists.
std::vector<PoseEstimatorObjectPose> referenceAssembly(PosePairLists lists,
                                                       const PoseEstimatorThresholds& t) {
    std::vector<PoseEstimatorObjectPose> kept;
    for (;;) {
        PoseEstimatorObjectPose pose{};
        pose.poseId = int32_t(kept.size());
        std::vector<int32_t> ids;
        std::vector<PosePair> used;
        auto has = [&](int32_t id) { return std::count(ids.begin(), ids.end(), id) > 0; };
        auto take = [&](int32_t part, const PosePeak& p) {
            pose.points[part] = {float(p.x), float(p.y), 0.0f, p.score, 0};
            ids.push_back(p.id);
        };
        for (int l = 0; l < 19; ++l) {
            for (const PosePair& q : lists[size_t(l)]) {
                if (pose.pointCount == 0) {
                    take(kPoseLimbTable[l].from, q.a);
                    take(kPoseLimbTable[l].to, q.b);
                    pose.pointCount += 2;
                    pose.totalScore += q.a.score + q.b.score + q.score;
                } else if (has(q.a.id)) {
                    take(kPoseLimbTable[l].to, q.b);
                    pose.pointCount += 1;
                    pose.totalScore += q.score + q.b.score;
                } else if (has(q.b.id)) {
                    take(kPoseLimbTable[l].from, q.a);
                    pose.pointCount += 1;
                    pose.totalScore += q.score + q.a.score;
                } else {
                    continue;
                }
                used.push_back(q);
                break;
            }
        }
        if (used.empty()) return kept;
        for (const PosePair& q : used) {
            auto& list = lists[size_t(q.limb)];
            for (size_t k = 0; k < list.size(); ++k) {
                if (list[k].pairId == q.pairId) {
                    list.erase(list.begin() + long(k));
                    break;
                }
            }
        }
        if (used.size() > size_t(t.minPairCount) && pose.totalScore >= t.poseScoreThreshold) {
            kept.push_back(pose);
        }
    }
}

TEST(PoseAssembly, MatchesAPlainWalkOfTheListsOnRandomLimbs) {
    std::mt19937 random(11);
    size_t people = 0;  // kept over all trials: the comparison is not of empty lists
    for (int trial = 0; trial < 20; ++trial) {
        // Random peaks of every part on a 48 x 48 map and fields that favour
        // rightward and downward limbs, so that people overlap and share parts.
        nodra::pose::PosePeakLists peaks(18);
        int32_t id = 0;
        for (auto& part : peaks) {
            const int n = int(random() % 7);
            for (int k = 0; k < n; ++k) {
                part.push_back({id++, int32_t(random() % 48), int32_t(random() % 48),
                                float(random() % 100) / 100.0f});
            }
        }
        std::vector<float> field(size_t{38} * 48 * 48);
        std::uniform_real_distribution<float> value(-0.2f, 1.0f);
        for (float& v : field) v = value(random);
        PosePairLists lists =
            nodra::pose::scoreLimbPairs(field.data(), 48, 48, peaks, PoseEstimatorThresholds{});
        PoseEstimatorThresholds thresholds;
        thresholds.minPairCount = int32_t(trial % 5);
        const auto expected = referenceAssembly(lists, thresholds);
        const auto poses = nodra::pose::assemblePoses(lists, thresholds);
        ASSERT_EQ(poses.size(), expected.size()) << trial;
        people += poses.size();
        for (size_t k = 0; k < poses.size(); ++k) {
            EXPECT_EQ(std::memcmp(&poses[k], &expected[k], sizeof poses[k]), 0) << trial;
        }
    }
    std::printf("people kept: %zu\n", people);
    EXPECT_GT(people, 20u);
}

TEST(PoseAssembly, KeypointsMoveIntoTheOutputOrderWithTheDerivedCentre) {
    const int order[18] = {0, 17, 6, 8, 10, 5, 7, 9, 12, 14, 16, 11, 13, 15, 2, 1, 4, 3};
    PoseEstimatorObjectPose pose{};
    for (int i = 0; i < 18; ++i)
        pose.points[i] = {float(i), float(2 * i), 0.0f, 0.5f + 0.01f * i, 0};
    nodra::pose::reorderKeypoints(pose);
    for (int i = 0; i < 18; ++i) {
        EXPECT_EQ(pose.points[order[i]].x, float(i)) << i;
        EXPECT_EQ(pose.points[order[i]].y, float(2 * i)) << i;
        EXPECT_EQ(pose.points[order[i]].derived, 0);
    }
    // Neck (part 1), right hip (8), left hip (11).
    const PoseEstimatorKeypoint& centre = pose.points[18];
    EXPECT_EQ(centre.x, (1.0f + 8.0f + 11.0f) / 3.0f);
    EXPECT_EQ(centre.y, (2.0f + 16.0f + 22.0f) / 3.0f);
    EXPECT_EQ(centre.score, 0.51f);
    EXPECT_EQ(centre.derived, 1);

    PoseEstimatorObjectPose missingHip{};
    missingHip.points[1] = {3.0f, 6.0f, 0.0f, 0.9f, 0};
    missingHip.points[8] = {6.0f, 3.0f, 0.0f, 0.8f, 0};
    nodra::pose::reorderKeypoints(missingHip);
    EXPECT_EQ(missingHip.points[11].score, 0.0f);
    EXPECT_EQ(missingHip.points[11].x, 0.0f);
    EXPECT_EQ(missingHip.points[18].x, 3.0f);
    EXPECT_EQ(missingHip.points[18].y, 3.0f);
    EXPECT_EQ(missingHip.points[18].score, 0.0f);
    EXPECT_EQ(missingHip.points[18].derived, 1);
}

TEST(PoseAssembly, AUsedPairMissingFromItsListIsAnInvalidState) {
    PosePairLists lists(19);
    int32_t pairId = 0;
    addLimbs(lists, {0, 0, 0.5f}, {0, 1}, pairId);
    std::vector<PosePair> used = {lists[1][0]};
    used[0].pairId = 7;
    try {
        nodra::pose::removeUsedPairs(lists, used);
        FAIL() << "no exception";
    } catch (const nodra::util::exceptions::NodraException& error) {
        EXPECT_EQ(error.status(), NODRA_STATUS_INVALID_STATE);
        EXPECT_EQ(error.message(), "Could not remove pair.");
    }
    used[0].pairId = 1;
    nodra::pose::removeUsedPairs(lists, used);
    EXPECT_TRUE(lists[1].empty());
    EXPECT_EQ(lists[0].size(), 1u);
}

// Maps of one person: a heat value of 0.9 at each part's pixel and the unit vector of
// each limb painted along it.
struct Maps {
    Maps(uint32_t w, uint32_t h) : width(w), height(h), values(size_t{57} * w * h) {}
    float& at(uint32_t plane, int32_t x, int32_t y) {
        return values[(size_t{plane} * height + size_t(y)) * width + size_t(x)];
    }
    // spread 0: one heat value per part; else a Gaussian bump of that deviation.
    void person(const int32_t (&parts)[18][2], float spread = 0.0f) {
        for (uint32_t p = 0; p < 18; ++p) {
            if (spread == 0.0f) {
                at(38 + p, parts[p][0], parts[p][1]) = 0.9f;
                continue;
            }
            for (int32_t y = 0; y < int32_t(height); ++y) {
                for (int32_t x = 0; x < int32_t(width); ++x) {
                    const float dx = float(x - parts[p][0]), dy = float(y - parts[p][1]);
                    at(38 + p, x, y) =
                        0.9f * std::exp(-(dx * dx + dy * dy) / (2 * spread * spread));
                }
            }
        }
        for (const auto& limb : kPoseLimbTable) {
            const float ax = float(parts[limb.from][0]), ay = float(parts[limb.from][1]);
            const float dx = float(parts[limb.to][0]) - ax, dy = float(parts[limb.to][1]) - ay;
            const float norm = std::sqrt(dx * dx + dy * dy);
            for (int k = 0; k <= 100; ++k) {
                const int32_t x = int32_t(std::lround(ax + dx * float(k) / 100));
                const int32_t y = int32_t(std::lround(ay + dy * float(k) / 100));
                at(uint32_t(limb.xPlane), x, y) = dx / norm;
                at(uint32_t(limb.yPlane), x, y) = dy / norm;
            }
        }
    }
    uint32_t width, height;
    std::vector<float> values;
};

TEST(PoseExtract, OnePersonOnRawMapsInOutputOrderAsFractions) {
    // Network parts (x, y) on a 640 x 120 map; the neck at column 320.
    const int32_t parts[18][2] = {{320, 20},  {320, 40}, {290, 40},  {280, 60},  {275, 80},
                                  {350, 40},  {360, 60}, {365, 80},  {300, 80},  {300, 100},
                                  {300, 115}, {340, 80}, {340, 100}, {340, 115}, {312, 14},
                                  {328, 14},  {304, 18}, {336, 18}};
    Maps maps(640, 120);
    maps.person(parts);
    const auto poses = nodra::pose::extractPoses(
        maps.values.data(), 640, 120, NODRA_POSE_MULTI_NETWORK_SIZE, PoseEstimatorThresholds{});
    ASSERT_EQ(poses.size(), 1u);
    const int order[18] = {0, 17, 6, 8, 10, 5, 7, 9, 12, 14, 16, 11, 13, 15, 2, 1, 4, 3};
    for (int p = 0; p < 18; ++p) {
        const PoseEstimatorKeypoint& k = poses[0].points[order[p]];
        EXPECT_EQ(k.x, float(parts[p][0]) / 640.0f) << p;
        EXPECT_EQ(k.y, float(parts[p][1]) / 120.0f) << p;
        EXPECT_FLOAT_EQ(k.score, 0.9f) << p;
    }
    EXPECT_EQ(poses[0].points[17].x, 0.5f);
    EXPECT_EQ(poses[0].points[18].derived, 1);

    // The same maps with no peak at all give no pose.
    Maps empty(640, 120);
    EXPECT_TRUE(nodra::pose::extractPoses(empty.values.data(), 640, 120,
                                          NODRA_POSE_MULTI_IMAGE_SIZE, PoseEstimatorThresholds{})
                    .empty());
}

// Algorithms 10 and 12 search the smoothed heat planes (a bump broader than the
// window keeps its centre) and score the raw values there; a one-pixel bump (the left
// ear's) smooths away below the peak threshold, where algorithm 11 finds it.
TEST(PoseExtract, SmoothedSearchPlanesRawScores) {
    int32_t parts[18][2] = {{30, 12}, {30, 22}, {22, 22}, {20, 32}, {18, 42}, {38, 22},
                            {40, 32}, {42, 42}, {25, 40}, {25, 50}, {25, 60}, {35, 40},
                            {35, 50}, {35, 60}, {28, 9},  {32, 9},  {25, 11}, {35, 11}};
    for (auto& part : parts) {
        part[0] = 2 * part[0] + 40;
        part[1] = 2 * part[1] + 30;
    }
    Maps maps(200, 180);
    maps.person(parts, 8.0f);
    const size_t planeSize = size_t{200} * 180;
    std::fill_n(maps.values.begin() + (38 + 17) * planeSize, planeSize, 0.0f);
    maps.at(38 + 17, parts[17][0], parts[17][1]) = 0.9f;
    for (unsigned algorithm :
         {NODRA_POSE_MULTI_SCALES, NODRA_POSE_MULTI_IMAGE_SIZE, NODRA_POSE_MULTI_NETWORK_SIZE}) {
        const bool smoothed = algorithm != NODRA_POSE_MULTI_NETWORK_SIZE;
        const auto poses = nodra::pose::extractPoses(maps.values.data(), 200, 180, algorithm,
                                                     PoseEstimatorThresholds{});
        ASSERT_EQ(poses.size(), 1u) << algorithm;
        const int order[18] = {0, 17, 6, 8, 10, 5, 7, 9, 12, 14, 16, 11, 13, 15, 2, 1, 4, 3};
        for (int p = 0; p < 18; ++p) {
            const PoseEstimatorKeypoint& k = poses[0].points[order[p]];
            if (p == 17 && smoothed) {
                EXPECT_EQ(k.score, 0.0f) << algorithm;
                continue;
            }
            EXPECT_EQ(k.x, float(parts[p][0]) / 200.0f) << algorithm << " part " << p;
            EXPECT_EQ(k.y, float(parts[p][1]) / 180.0f) << algorithm << " part " << p;
            EXPECT_FLOAT_EQ(k.score, 0.9f) << algorithm << " part " << p;
        }
    }
}

}  // namespace
}  // namespace pose_assembly_test
