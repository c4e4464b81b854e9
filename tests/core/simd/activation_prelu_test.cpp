/*
 * Checks the PRelu kernels, which multiply negative elements by a slope that broadcasts over (N,
 * C, H, W) data. Because the slope depends on the position, the kernels work on small blocks with
 * a start row and column, and a layout table pairs each block method with the plane positions its
 * floats stand for. The main test runs the layouts on a kernel of one table level and compares the
 * floats with a scalar rule kept in the fixture. The slope layout is captured at prepare, so a
 * kernel must be created, given its slope and prepared before its apply methods change any data.
 */
#include "core/simd/activation_prelu.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <typeinfo>
#include <vector>

#include "core/graph/blob.h"
#include "core/simd/activation_test_support.h"
#include "support/float_blob.h"
#include "util/exceptions.h"

namespace nodra::test {
namespace activation_prelu_test {
namespace {

using namespace core::simd;
using core::Shape;

using PReluLevel = KernelLevel<PReluFactory>;

// The kernel of one level of the table with the slope blob.
std::shared_ptr<ActivationWithPos> makeKernel(const PReluLevel& level,
                                              const std::shared_ptr<core::Blob>& slope) {
    // The row's create takes only the data type, so the slope source is set on the object
    // afterwards. That is early enough, since the slope is not read before prepare.
    std::shared_ptr<ActivationPRelu> kernel = level.create(1);
    if (kernel) kernel->slope = core::floatTensorSource(slope);
    return kernel;
}

// The kernel the entry point chooses, with the slope blob.
std::shared_ptr<ActivationWithPos> makeChosen(const std::shared_ptr<core::Blob>& slope) {
    return std::dynamic_pointer_cast<ActivationWithPos>(
        ActivationPRelu::create({}, 1, core::floatTensorSource(slope)));
}

// Data of shape (N, C, H, W) and a slope that broadcasts onto it.
struct PReluSetup {
    int32_t batches, channels, height, width;
    std::vector<int32_t> slopeDims;  // any rank 0 .. 4
};

std::string describe(const PReluSetup& s) {
    std::string text = "data (" + std::to_string(s.batches) + "," + std::to_string(s.channels) +
                       "," + std::to_string(s.height) + "," + std::to_string(s.width) +
                       ") slope (";
    for (int32_t d : s.slopeDims) text += std::to_string(d) + ",";
    return text + ")";
}

// The kernel under test with its slope blob and a reference of the element rule.
class PReluFixture {
public:
    // Builds the slope values and the kernel but does not prepare it; the caller has to do that
    // before the first apply.
    PReluFixture(const PReluSetup& setup, uint32_t seed, const PReluLevel& level)
        : setup_(setup), gen_(seed), level_(level.level) {
        // Missing leading axes count as size 1, as in broadcasting from the right: {5, 7} becomes
        // {1, 1, 5, 7} and the scalar {} becomes {1, 1, 1, 1}.
        std::vector<int32_t> dims = setup.slopeDims;
        while (dims.size() < 4) dims.insert(dims.begin(), 1);
        slopeSizes_ = dims;
        // Starting from 1 gives a scalar slope, which has no dimensions, its one value.
        size_t count = 1;
        for (int32_t d : setup.slopeDims) count *= static_cast<size_t>(d);
        std::uniform_real_distribution<float> value(-2.0f, 2.0f);
        slopeValues_.resize(count);
        for (float& v : slopeValues_) v = value(gen_);
        // A few special slopes, where there are enough values.
        const float specials[] = {0.0f, -0.0f, kInf, kNaN, -kInf};
        // The specials land at indices 1, 4, 7, 10 and 13 as far as the slope reaches. A slope of
        // three values gets only the 0.0 at index 1, and a scalar keeps its random value.
        for (size_t i = 0; i < 5 && i * 3 + 1 < count; ++i) slopeValues_[i * 3 + 1] = specials[i];
        blob_ = makeFloatBlob("slope", Shape(setup.slopeDims), slopeValues_);
        kernel_ = makeKernel(level, blob_);
    }

    ActivationWithPos& kernel() { return *kernel_; }

    // Tells whether the slope has a value for a plane position. An axis of size 1 broadcasts and
    // accepts any index; otherwise the index must be below the size. Blocks that start near an
    // edge reach past it: with slope {3, 5, 7} a 2x4 tile at row 4 has its second row at 5,
    // outside.
    bool insideExtent(int32_t y, int32_t x) const {
        return (slopeSizes_[2] == 1 || y < slopeSizes_[2]) &&
               (slopeSizes_[3] == 1 || x < slopeSizes_[3]);
    }

    // Row-major lookup in which an axis of size 1 adds nothing. With sizes {1, 3, 5, 7} the
    // position (1, 2, 3, 4) gives ((0 * 3 + 2) * 5 + 3) * 7 + 4 = 95. The position must lie inside
    // the extent, otherwise the offset hits another element or runs past the values.
    float slopeAt(int32_t n, int32_t c, int32_t y, int32_t x) const {
        const int32_t idx[4] = {n, c, y, x};
        size_t offset = 0;
        for (int axis = 0; axis < 4; ++axis) {
            const int32_t size = slopeSizes_[axis];
            offset = offset * static_cast<size_t>(size) + static_cast<size_t>(size == 1 ? 0 : idx[axis]);
        }
        return slopeValues_[offset];
    }

    // The element rule of the kernel's level.
    float rule(float v, float s) const {
        // SSE2 multiplies whatever is not above zero, the others only what is below it. The
        // results part at zeros: with slope -2 an input of 0 becomes -0 on SSE2 and stays 0
        // elsewhere, and with an infinite slope SSE2 yields NaN.
        if (level_ == IsaLevel::SSE2) return v > 0.0f ? v : v * s;
        return v < 0.0f ? v * s : v;
    }
    IsaLevel level() const { return level_; }

    std::mt19937& gen() { return gen_; }

private:
    PReluSetup setup_;
    std::mt19937 gen_;
    IsaLevel level_;
    // The slope dimensions padded to four axes, in the order N, C, H, W.
    std::vector<int32_t> slopeSizes_;
    std::vector<float> slopeValues_;
    // Held here so that the blob lives as long as the kernel that reads it, whatever the kernel's
    // source keeps.
    std::shared_ptr<core::Blob> blob_;
    std::shared_ptr<ActivationWithPos> kernel_;
};

// Where each float of a block lies in the plane: one (y, x) per float.
using BlockPositions = std::vector<std::pair<int32_t, int32_t>>;

// Ties a block method to the meaning of its floats. Entry i of positions must describe float i of
// a block, or the check would use the wrong slope value.
struct LayoutCall {
    const char* name;
    // The positions of a block for a start (y, x) (and the plane width).
    std::function<BlockPositions(int32_t y, int32_t x, int32_t width)> positions;
    // The arguments after the data are count, n, c, y, x and the plane width; the width matters to
    // the spans only, and the tile layouts ignore it.
    std::function<void(ActivationWithPos&, float*, int32_t, int32_t, int32_t, int32_t, int32_t,
                       int32_t)>
        call;
};

// Lists a tile row by row: for 2x4 the floats 0 to 3 lie in row y and 4 to 7 in row y + 1.
// Positions are not cut at the plane's edge.
BlockPositions tilePositions(int32_t y, int32_t x, int32_t rows, int32_t cols) {
    BlockPositions p;
    for (int32_t r = 0; r < rows; ++r)
        for (int32_t j = 0; j < cols; ++j) p.emplace_back(y + r, x + j);
    return p;
}

// A span follows the plane in memory order and wraps at the end of a row. With width 3, start (0,
// 2) and length 4 it covers (0, 2), (1, 0), (1, 1) and (1, 2). Near the bottom it can run into
// rows below the plane.
BlockPositions spanPositions(int32_t y, int32_t x, int32_t width, int32_t length) {
    BlockPositions p;
    for (int32_t j = 0; j < length; ++j) {
        const int32_t at = y * width + x + j;
        p.emplace_back(at / width, at % width);
    }
    return p;
}

std::vector<LayoutCall> layouts() {
    return {
        {"Tile2x4", [](int32_t y, int32_t x, int32_t) { return tilePositions(y, x, 2, 4); },
         [](ActivationWithPos& k, float* d, int32_t count, int32_t n, int32_t c, int32_t y,
            int32_t x, int32_t) { k.applyTile2x4(d, count, n, c, y, x); }},
        {"Tile2x8", [](int32_t y, int32_t x, int32_t) { return tilePositions(y, x, 2, 8); },
         [](ActivationWithPos& k, float* d, int32_t count, int32_t n, int32_t c, int32_t y,
            int32_t x, int32_t) { k.applyTile2x8(d, count, n, c, y, x); }},
        {"Row8", [](int32_t y, int32_t x, int32_t) { return tilePositions(y, x, 1, 8); },
         [](ActivationWithPos& k, float* d, int32_t count, int32_t n, int32_t c, int32_t y,
            int32_t x, int32_t) { k.applyRow8(d, count, n, c, y, x); }},
        {"Tile4x8", [](int32_t y, int32_t x, int32_t) { return tilePositions(y, x, 4, 8); },
         [](ActivationWithPos& k, float* d, int32_t count, int32_t n, int32_t c, int32_t y,
            int32_t x, int32_t) { k.applyTile4x8(d, count, n, c, y, x); }},
        // Tile B starts one row down and three columns right of tile A.
        {"TwoTiles2x2",
         [](int32_t y, int32_t x, int32_t) {
             BlockPositions p;
             // The tiles are interleaved by row: two floats of A, two of B, then the second row of
             // each. From (0, 0) the order is (0, 0), (0, 1), (1, 3), (1, 4), (1, 0), (1, 1), (2,
             // 3), (2, 4).
             for (int32_t r = 0; r < 2; ++r) {
                 p.emplace_back(y + r, x);
                 p.emplace_back(y + r, x + 1);
                 p.emplace_back(y + 1 + r, x + 3);
                 p.emplace_back(y + 1 + r, x + 4);
             }
             return p;
         },
         [](ActivationWithPos& k, float* d, int32_t count, int32_t n, int32_t c, int32_t y,
            int32_t x, int32_t) { k.applyTwoTiles2x2(d, count, n, c, y, x, y + 1, x + 3); }},
        {"Span16", [](int32_t y, int32_t x, int32_t w) { return spanPositions(y, x, w, 16); },
         [](ActivationWithPos& k, float* d, int32_t count, int32_t n, int32_t c, int32_t y,
            int32_t x, int32_t w) { k.applySpan16(d, count, n, c, y, x, w); }},
        {"Span8", [](int32_t y, int32_t x, int32_t w) { return spanPositions(y, x, w, 8); },
         [](ActivationWithPos& k, float* d, int32_t count, int32_t n, int32_t c, int32_t y,
            int32_t x, int32_t w) { k.applySpan8(d, count, n, c, y, x, w); }},
        {"Span4", [](int32_t y, int32_t x, int32_t w) { return spanPositions(y, x, w, 4); },
         [](ActivationWithPos& k, float* d, int32_t count, int32_t n, int32_t c, int32_t y,
            int32_t x, int32_t w) { k.applySpan4(d, count, n, c, y, x, w); }},
    };
}

// Comparing bits keeps +0 and -0 apart, which the level rules depend on. NaNs match whatever their
// payload, since an operation may change it.
bool sameFloat(float a, float b) {
    return floatToBits(a) == floatToBits(b) || (std::isnan(a) && std::isnan(b));
}

// Every layout at every start position of the plane, for all channels at once and
// for a run of channels from 1: the positions inside the slope's extent get the
// element rule with their own slope value; NOSIMD leaves the others alone.
void checkAllLayouts(const PReluSetup& setup, const PReluLevel& level) {
    // Fixed seeds for the slope and the inputs make a failure repeatable.
    PReluFixture fixture(setup, 17, level);
    fixture.kernel().prepare();
    const std::vector<float> inputs = randomInputs(4096, 3.0f, 5);
    size_t next = 0;
    // Draws from one pool and starts over at its end, so successive blocks get different inputs
    // without new random numbers.
    auto input = [&] { return inputs[next++ % inputs.size()]; };
    const bool portable = level.level == IsaLevel::NOSIMD;

    for (const LayoutCall& layout : layouts()) {
        for (int32_t n = 0; n < setup.batches; ++n) {
            // With 3 channels the runs are (0, 3) and (1, 2); the second shows that the start
            // channel is honoured. A single channel would repeat (0, 1).
            for (auto [c, count] : {std::pair<int32_t, int32_t>{0, setup.channels},
                                    {setup.channels > 1 ? 1 : 0, setup.channels > 1 ? setup.channels - 1 : 1}}) {
                for (int32_t y = 0; y < setup.height; ++y) {
                    for (int32_t x = 0; x < setup.width; ++x) {
                        const BlockPositions pos = layout.positions(y, x, setup.width);
                        const size_t blockFloats = pos.size();
                        // The blocks of the channels follow one another, and 8 extra floats behind
                        // them serve as a guard zone: a 2x4 tile over 3 channels takes 24 + 8 = 32
                        // floats.
                        std::vector<float> before(blockFloats * count + 8);
                        for (float& v : before) v = input();
                        std::vector<float> after = before;
                        // The kernel works in place, so the inputs must survive in before to
                        // compute the expected values.
                        layout.call(fixture.kernel(), after.data(), count, n, c, y, x, setup.width);
                        for (int32_t k = 0; k < count; ++k) {
                            for (size_t i = 0; i < blockFloats; ++i) {
                                // Block k belongs to channel c + k, which is also the channel used
                                // for the slope lookup.
                                const size_t at = k * blockFloats + i;
                                const auto [yy, xx] = pos[i];
                                float want;
                                if (fixture.insideExtent(yy, xx)) {
                                    want = fixture.rule(before[at],
                                                              fixture.slopeAt(n, c + k, yy, xx));
                                } else if (portable) {
                                    want = before[at];
                                } else {
                                    // On the vector levels the value at a position without a slope
                                    // is not checked.
                                    continue;
                                }
                                // A failed ASSERT returns from this function only; the calling
                                // test has to notice it and stop.
                                ASSERT_TRUE(sameFloat(after[at], want))
                                    << describe(setup) << " " << layout.name << " at (" << y
                                    << "," << x << ") n " << n << " channel " << c + k
                                    << " element " << i << " position (" << yy << "," << xx
                                    << "): input " << before[at] << " gave " << after[at]
                                    << ", want " << want << " ["
                                    << isaLevelName(level.level) << "]";
                            }
                        }
                        // The guard floats must keep their exact bits.
                        for (size_t i = blockFloats * count; i < after.size(); ++i) {
                            ASSERT_EQ(floatToBits(after[i]), floatToBits(before[i]))
                                << layout.name << ": wrote past the blocks";
                        }
                    }
                }
            }
        }
    }
}

// One level of the kernel table; levels this run does not admit are skipped.
class PReluLevels : public testing::TestWithParam<size_t> {
protected:
    // The parameter is an index into the kernel table. A skip raised in SetUp keeps the test body
    // from running, so a level that is not admitted never executes its instructions.
    void SetUp() override {
        level_ = ActivationPRelu::kernelTable()[GetParam()];
        if (!isLevelAdmitted(level_.level)) {
            GTEST_SKIP() << isaLevelName(level_.level) << " is not admitted in this run";
        }
    }

    PReluLevel level_{};
};

TEST_P(PReluLevels, LayoutsAgainstReference) {
    // The shapes cover the ways an axis can be shared or indexed. In the 3x3 plane a 16-float span
    // from (0, 0) touches rows 0 to 5, so it crosses rows and also leaves the slope's extent.
    const std::vector<PReluSetup> setups = {
        {2, 3, 5, 7, {1, 3, 1, 1}},   // per channel, four axes
        {2, 3, 5, 7, {3, 1, 1}},      // per channel, three axes
        {2, 3, 5, 7, {3, 5, 7}},      // one value per position and channel
        {2, 3, 5, 7, {2, 3, 5, 7}},   // ... and per batch
        {2, 3, 5, 7, {3, 5, 1}},      // one value per row
        {2, 3, 5, 7, {7}},            // one value per column
        {1, 3, 5, 7, {3, 1, 7}},      // per channel and column
        {2, 3, 5, 7, {5, 7}},         // per position, shared by the channels
        {2, 3, 5, 7, {}},             // scalar
        {1, 2, 3, 3, {2, 3, 3}},      // narrow plane: spans cross several rows
        {1, 5, 9, 13, {5, 9, 13}},    // widths past one vector
        {1, 5, 9, 13, {1, 5, 1, 13}},
    };
    for (const PReluSetup& setup : setups) {
        SCOPED_TRACE(describe(setup));
        checkAllLayouts(setup, level_);
        // Without this the loop would go on to the next setup after a failure and bury the first
        // message.
        if (HasFatalFailure()) return;
    }
}

TEST(ActivationPRelu, CreateAndLevel) {
    auto slope = makeFloatBlob("slope", Shape(std::vector<int32_t>{1}), {0.25f});
    EXPECT_FALSE(ActivationPRelu::create({}, 10, core::floatTensorSource(slope)));
    EXPECT_FALSE(ActivationPRelu::create({}, 0, core::floatTensorSource(slope)));
    auto kernel = ActivationPRelu::create({}, 1, core::floatTensorSource(slope));
    ASSERT_TRUE(kernel);
    EXPECT_EQ(kernel->getDatatype(), 1);
    // The first admitted row of the table: the level of the activation cascade.
    const PReluLevel* first = nullptr;
    // Repeats the choice create is expected to make, by walking the table in order, so the test
    // holds on any processor.
    for (const PReluLevel& row : ActivationPRelu::kernelTable()) {
        if (isLevelAdmitted(row.level)) {
            first = &row;
            break;
        }
    }
    ASSERT_NE(first, nullptr);
    // Both names are compared as text, which ties the PRelu table to the level that the other
    // activations use.
    EXPECT_STREQ(isaLevelName(first->level), levelName(activeLevel()));
    auto direct = first->create(1);
    ASSERT_TRUE(direct);
    EXPECT_EQ(typeid(*kernel), typeid(*direct));
    for (const PReluLevel& row : ActivationPRelu::kernelTable()) {
        EXPECT_FALSE(row.create(0)) << isaLevelName(row.level);
    }
    // Not a plain element-wise kernel.
    EXPECT_FALSE(std::dynamic_pointer_cast<ActivationNormal>(kernel));
}

TEST(ActivationPRelu, PrepareCapturesTheLayout) {
    // 3 * 5 * 7 = 105 values.
    auto slope = makeFloatBlob("slope", Shape(std::vector<int32_t>{3, 5, 7}),
                               std::vector<float>(105, 0.5f));
    auto kernel = std::dynamic_pointer_cast<ActivationPRelu>(makeChosen(slope));
    EXPECT_EQ(kernel->slopeData, nullptr);
    kernel->prepare();
    // The kernel points straight into the blob's tensor and makes no copy, so the pointer has to
    // be captured again once the blob's shape or storage changes.
    EXPECT_EQ(kernel->slopeData, slope->getTensorForRead(1)->getDataAs<float>());
    // A pitch is the step in floats from one index to the next on an axis, and 0 where the slope
    // is shared. For {3, 5, 7} the batch axis is missing and gets 0, a channel step is 5 * 7 = 35,
    // a row step 7 and a column step 1.
    EXPECT_EQ(kernel->pitchN, 0u);
    EXPECT_EQ(kernel->pitchC, 35u);
    EXPECT_EQ(kernel->pitchH, 7u);
    EXPECT_EQ(kernel->pitchW, 1u);
    EXPECT_EQ(kernel->slopeHeight, 5);
    EXPECT_EQ(kernel->slopeWidth, 7);

    // A new shape is picked up at the next prepare.
    slope->setShape(Shape(std::vector<int32_t>{4, 1, 1}));
    float* data = slope->getTensorForWrite(1)->getMutableDataAs<float>();
    for (int i = 0; i < 4; ++i) data[i] = 0.1f * static_cast<float>(i + 1);
    slope->finishUpdate();
    kernel->prepare();
    // With {4, 1, 1} neighbouring channels are one float apart, and the row axis of size 1 gets
    // pitch 0.
    EXPECT_EQ(kernel->pitchC, 1u);
    EXPECT_EQ(kernel->pitchH, 0u);
    EXPECT_EQ(kernel->slopeHeight, 1);
    EXPECT_EQ(kernel->slopeWidth, 1);

    // A failing read keeps the previous layout.
    slope->setShape(Shape(std::vector<int32_t>{0}));
    EXPECT_THROW(kernel->prepare(), util::exceptions::NodraInternalLogicError);
    EXPECT_EQ(kernel->pitchC, 1u);
    // The addresses are only compared here; nothing is read through them.
    EXPECT_EQ(kernel->slopeData, data);
}

TEST(ActivationPRelu, NothingBeforePrepareOrWithoutBlocks) {
    auto slope = makeFloatBlob("slope", Shape(std::vector<int32_t>{1}), {0.5f});
    auto kernel = makeChosen(slope);
    std::vector<float> data(32, -1.0f);
    // The buffer of 32 floats is exactly one 4x8 tile or two 16-float spans. Any slope applied to
    // it would turn -1 into -0.5, so unchanged values show that the calls did nothing.
    kernel->applyTile4x8(data.data(), 1, 0, 0, 0, 0);
    kernel->applySpan16(data.data(), 2, 0, 0, 0, 0, 5);
    kernel->applyTwoTiles2x2(data.data(), 1, 0, 0, 0, 0, 0, 2);
    for (float v : data) EXPECT_EQ(v, -1.0f);
    kernel->prepare();
    kernel->applyTile4x8(data.data(), 0, 0, 0, 0, 0);
    kernel->applyRow8(data.data(), -3, 0, 0, 0, 0);
    for (float v : data) EXPECT_EQ(v, -1.0f);
    // The same kernel does work once it is prepared and gets a positive count: -1 * 0.5 = -0.5 in
    // the eight floats of the block, while the ninth stays.
    kernel->applyRow8(data.data(), 1, 0, 0, 0, 0);
    for (int i = 0; i < 8; ++i) EXPECT_EQ(data[i], -0.5f);
    EXPECT_EQ(data[8], -1.0f);
}

TEST_P(PReluLevels, ZerosAndSpecialSlopes) {
    // Channel 0 has slope -2 and channel 1 has +inf, so floats 0 to 7 below are scaled by the
    // first and 8 to 15 by the second.
    auto slope = makeFloatBlob("slope", Shape(std::vector<int32_t>{1, 2, 1, 1}), {-2.0f, kInf});
    auto kernel = makeKernel(level_, slope);
    kernel->prepare();
    std::vector<float> data = {-0.0f, 0.0f, kNaN, 3.0f, -1.0f, -0.0f, 0.0f, 0.0f,
                               0.0f,  -0.0f, kNaN, 3.0f, -1.0f, 0.0f, 0.0f, 0.0f};
    kernel->applyRow8(data.data(), 2, 0, 0, 0, 0);
    const bool sse2 = level_.level == IsaLevel::SSE2;
    // Slope -2: -0 stays -0 (AVX2, NOSIMD) or becomes +0 (SSE2).
    EXPECT_EQ(floatToBits(data[0]), floatToBits(sse2 ? 0.0f : -0.0f));
    // 0 * -2 is -0, which appears only where zeros are multiplied.
    EXPECT_EQ(floatToBits(data[1]), floatToBits(sse2 ? -0.0f : 0.0f));
    EXPECT_TRUE(std::isnan(data[2]));
    EXPECT_EQ(data[3], 3.0f);
    // -1 * -2 = 2: a negative slope flips the sign of a negative input.
    EXPECT_EQ(data[4], 2.0f);
    // Slope +inf: 0 gives NaN on SSE2 only; negatives give -inf.
    EXPECT_EQ(std::isnan(data[8]), sse2);
    EXPECT_EQ(data[12], -kInf);
    EXPECT_EQ(data[11], 3.0f);
}

TEST(ActivationPRelu, BlocksPastTheSlopeChannelsAreLeftAlone) {
    auto slope = makeFloatBlob("slope", Shape(std::vector<int32_t>{2, 1, 1}), {0.5f, 0.25f});
    auto kernel = makeChosen(slope);
    kernel->prepare();
    std::vector<float> data(32, -4.0f);
    kernel->applyRow8(data.data(), 4, 0, 1, 0, 0);  // channels 1 .. 4 of a 2-channel slope
    // The first block is channel 1 with slope 0.25, so -4 becomes -1. The other three stand for
    // channels 2 to 4, which have no slope value, and keep their input.
    for (int i = 0; i < 8; ++i) EXPECT_EQ(data[i], -1.0f);
    for (int i = 8; i < 32; ++i) EXPECT_EQ(data[i], -4.0f);
}

// Registers one instance per table row, with the end of the range excluded. gtest requires the
// generated names to be unique, so two rows must not share a level name.
INSTANTIATE_TEST_SUITE_P(Levels, PReluLevels,
                         testing::Range<size_t>(0, ActivationPRelu::kernelTable().size()),
                         [](const testing::TestParamInfo<size_t>& info) {
                             return std::string(
                                 isaLevelName(ActivationPRelu::kernelTable()[info.param].level));
                         });

}  // namespace
}  // namespace activation_prelu_test
}  // namespace nodra::test
