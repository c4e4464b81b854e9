#include "core/simd/conv_pointwise.h"

#include <algorithm>
#include <limits>
#include <optional>
#include <utility>
#include <vector>

#include "core/base/tensor.h"
#include "core/simd/aligned_alloc.h"
#include "core/simd/compute_scratch.h"
#include "core/simd/conv_addend.h"
#include "core/simd/conv_family_common.h"
#include "core/simd/conv_pointwise_kernels.h"
#include "core/simd/conv_pointwise_plan.h"
#include "core/simd/job.h"
#include "core/simd/sgemm_drivers.h"
#include "core/simd/sgemm_kernels.h"
#include "util/concat_message.h"
#include "util/datatype.h"
#include "util/exceptions.h"

namespace nodra::core::simd {

namespace {

using core::ConstTensor;
using core::Tensor;

using conv_common::kInt32Max;

struct PointwiseNOSIMDFloatCore {
    static constexpr IsaLevel kLevel = IsaLevel::NOSIMD;
    static const blas::SgemmKernels* sgemm() { return nullptr; }
    static constexpr int64_t kPanelUnits = 1;
    static constexpr int64_t kLeastSgemmBlockRows = 0;
    static constexpr int64_t kLeastSmallImageBlockRows = 0;
    static constexpr int64_t kLeastPieceUnits = 8;
    static constexpr bool kExpansionsByBlock = false;
    static void runJob(const PointwiseJob& j, int32_t b, int32_t e, void* w) {
        pointwise_nosimd::runJob(j, b, e, w);
    }
};
struct PointwiseSSE2FloatCore {
    static constexpr IsaLevel kLevel = IsaLevel::SSE2;
    static const blas::SgemmKernels* sgemm() { return nullptr; }
    static constexpr int64_t kPanelUnits = 1;
    static constexpr int64_t kLeastSgemmBlockRows = 0;
    static constexpr int64_t kLeastSmallImageBlockRows = 0;
    static constexpr int64_t kLeastPieceUnits = 8;
    static constexpr bool kExpansionsByBlock = false;
    static void runJob(const PointwiseJob& j, int32_t b, int32_t e, void* w) {
        pointwise_sse2::runJob(j, b, e, w);
    }
};
struct PointwiseAVX2FloatCore {
    static constexpr IsaLevel kLevel = IsaLevel::AVX2;
    static const blas::SgemmKernels* sgemm() { return &blas::sgemm_avx2::kKernels; }
    // Units (16 pixels) of a register tile's columns.
    static constexpr int64_t kPanelUnits = 1;
    static constexpr int64_t kLeastSgemmBlockRows = 0;
    static constexpr int64_t kLeastSmallImageBlockRows = 0;
    // The shortest piece of pixels (in units) of the jobs on the sgemm of a layer
    // that reduces the channels, where the pieces cut the image evenly (see plan()):
    // more jobs by thread, so that the threads that come free first take the work of a
    // slow one (MobileNet-v2's 14x14 576->96 on 8 threads; figures in
    // bench/notes/conv_pointwise.md).
    static constexpr int64_t kLeastPieceUnits = 2;
    // Layers that add output channels give each thread whole output-channel blocks
    // of every pixel (see runOfItem()): the channels a depthwise layer after them takes
    // on that thread, its planes by thread (MobileNet-v2's 14x14 96->576 on 8 threads;
    // figures in bench/notes/conv_pointwise.md).
    static constexpr bool kExpansionsByBlock = true;
    static void runJob(const PointwiseJob& j, int32_t b, int32_t e, void* w) {
        pointwise_avx2::runJob(j, b, e, w);
    }
};
struct PointwiseAVX512FloatCore {
    static constexpr IsaLevel kLevel = IsaLevel::AVX512;
    static const blas::SgemmKernels* sgemm() { return &blas::sgemm_avx512::kKernels; }
    // Units (16 pixels) of a register tile's columns: 32 pixels.
    static constexpr int64_t kPanelUnits = 2;
    // The output-channel blocks of a layer's jobs on the sgemm keep at least this
    // many rows, its pieces shrinking to one register panel instead (see plan()):
    // blocks of 64 rows end on a 4-row register group and pack each piece's pixels once
    // per block (ResNet-50's 28x28 512->128 on 8 threads; figures in
    // bench/notes/conv_pointwise.md).
    static constexpr int64_t kLeastSgemmBlockRows = 128;
    // The same for images of at most kSlicedMostPixels pixels: their pieces cannot
    // shrink far, so their items come from blocks of fewer rows, each job reading its
    // block's share of the weights (ResNet-50's 14x14 1024->256 on 8 threads, nodra_run
    // --profile; figures in bench/notes/models.md).
    static constexpr int64_t kLeastSmallImageBlockRows = 32;
    // The shortest piece of pixels (in units) of a layer's jobs on the sgemm where
    // the pieces cut the image evenly (see plan()): shorter pieces of 14x14 images lost
    // on 8 threads (conv_bench 14x14 256->1024; figures in bench/notes/conv_pointwise.md).
    static constexpr int64_t kLeastPieceUnits = kPointwiseMinPieceUnits;
    static constexpr bool kExpansionsByBlock = false;
    static void runJob(const PointwiseJob& j, int32_t b, int32_t e, void* w) {
        pointwise_avx512::runJob(j, b, e, w);
    }
};

template <typename Core, int kVersion>
class PointwiseNDLogic final : public ConvolutionImpl<PointwiseND, kVersion> {
public:
    void init(KernelContext context, int32_t rank, int32_t cout, int32_t cin) override {
        if (rank < 0 || cout < 1 || cin < 1) {
            throw util::exceptions::NodraInvalidLayer("Invalid group size.");
        }
        context_ = std::move(context);
        rank_ = rank;
        cout_ = cout;
        cin_ = cin;
        weights_.reset();
        bias_.reset();
        planned_ = false;
    }

    void setWeights(const ConstTensor& weights) override {
        const Shape& shape = weights.getShape();
        std::vector<uint32_t> dims = {static_cast<uint32_t>(cout_), static_cast<uint32_t>(cin_)};
        for (int32_t d = 0; d < rank_; ++d) dims.push_back(1);
        if (weights.getDatatype() != util::kDatatypeFloat32 || shape.isUnsettled() ||
            shape.dims() != dims) {
            throw util::exceptions::NodraInvalidLayer("Invalid weight shape.");
        }
        const float* src = weights.getDataAs<float>();
        if (Core::sgemm() != nullptr) {
            // The sgemm packs its own panels: the matrix as it is.
            const uint64_t count = static_cast<uint64_t>(cout_) * static_cast<uint64_t>(cin_);
            std::shared_ptr<float> matrix;
            allocateKeptWeightFloats(matrix, count);
            for (uint64_t i = 0; i < count; ++i) matrix.get()[i] = src[i];
            weights_ = std::move(matrix);
            packedWeights_.reset();
            packedA_.reset();
            channelWeights_.reset();
            blocks_ = 1;
            blockSize_ = cin_;
            groups_ = 0;
            planned_ = false;
            return;
        }
        const int32_t blocks = (cin_ + 255) / 256;
        int32_t size = (cin_ + blocks - 1) / blocks;
        size += size & 1;
        const int32_t groups = (cout_ + 3) / 4;
        std::shared_ptr<float> packed;
        allocateAlignedFloats(packed, static_cast<uint64_t>(size) * blocks * groups * 4);
        float* dst = packed.get();
        for (uint64_t i = 0; i < static_cast<uint64_t>(size) * blocks * groups * 4; ++i) dst[i] = 0.0f;
        for (int32_t b = 0; b < blocks; ++b) {
            const int32_t count = cin_ - b * size < size ? cin_ - b * size : size;
            float* block = dst + static_cast<uint64_t>(b) * size * groups * 4;
            for (int32_t c = 0; c < cout_; ++c) {
                for (int32_t k = 0; k < count; ++k) {
                    block[static_cast<uint64_t>(c / 4) * count * 4 + static_cast<uint64_t>(k) * 4 +
                          c % 4] = src[static_cast<uint64_t>(c) * cin_ + b * size + k];
                }
            }
        }
        weights_ = std::move(packed);
        blocks_ = blocks;
        blockSize_ = size;
        groups_ = groups;
        planned_ = false;
    }

    // A new plan where it changes: the forms' rules read it.
    void setInputFromDepthwise(bool fromDepthwise) override {
        if (fromDepthwise == inputFromDepthwise_) return;
        inputFromDepthwise_ = fromDepthwise;
        planned_ = false;
    }

    // A new plan where it changes: expansionByBlock() reads it.
    void setOutputToGroups(bool toGroups) override {
        if (toGroups == outputToGroups_) return;
        outputToGroups_ = toGroups;
        planned_ = false;
    }

    void setBias(const ConstTensor& bias) override {
        const Shape& shape = bias.getShape();
        if (bias.getDatatype() != util::kDatatypeFloat32 || shape.isUnsettled() ||
            shape.elementCount() != static_cast<uint64_t>(cout_)) {
            throw util::exceptions::NodraInvalidLayer("Invalid bias shape.");
        }
        std::shared_ptr<float> packed;
        const int32_t padded = (cout_ + 3) / 4 * 4;
        allocateAlignedFloats(packed, static_cast<uint64_t>(padded));
        const float* src = bias.getDataAs<float>();
        for (int32_t c = 0; c < padded; ++c) packed.get()[c] = c < cout_ ? src[c] : 0.0f;
        bias_ = std::move(packed);
    }

    // Every spatial extent of the addend must equal the output's; batch and channel
    // may be broadcast from an extent of 1.
    bool addsAddendBeforeActivation() const override { return true; }

    // Own tiles: a step adds the addend of its pixels to the sums at the first
    // input-channel block, before its first store there. On the sgemm: one K block
    // (each element stored once, through the epilogue, which reads its addend
    // first; the dot products read it as they store), not the transposed products
    // (they store plain sums and add the addend after them). A job's addend is its
    // own output block.
    bool mayWriteOverAddend(const Shape& outputShape, const Shape& inputShape) override {
        plan(outputShape, inputShape);
        if (Core::sgemm() == nullptr || channel_) return true;
        return !transposed_ && cin_ <= Core::sgemm()->blockK;
    }

    // The "sgemm" and "small-k" forms, on a core whose sgemm normalizes B as it packs
    // it, and "transposed", whose sgemm packs the input as a transposed A, where it
    // normalizes A: the other forms read the input in place or pack it elsewhere.
    bool normalizesInput(const Convolution::InputNormalization* normalization,
                         const Shape& outputShape, const Shape& inputShape) override {
        inputPrologue_.reset();
        if (normalization == nullptr) return false;
        plan(outputShape, inputShape);
        const blas::SgemmKernels* sgemm = Core::sgemm();
        const bool form = form_ == PointwiseForm::Sgemm || form_ == PointwiseForm::SmallK;
        const bool takes = transposed_ ? sgemm != nullptr && sgemm->tileTransposedAPrologue
                                       : sgemm != nullptr && sgemm->tileBPrologue && form &&
                                             !channel_ && tailCols_ == 0 && packedInputFloats_ == 0;
        if (!takes) return false;
        inputPrologue_.emplace(blas::SgemmBPrologue{normalization->scale, normalization->shift,
                                                    normalization->lo, normalization->hi});
        return true;
    }

    bool prepare(const ConstTensor& addend, const Shape& outputShape) override {
        const Shape& shape = addend.getShape();
        bool spatialEqual = shape.rank() == outputShape.rank() && !shape.isUnsettled();
        for (uint32_t d = 2; spatialEqual && d < shape.rank(); ++d) {
            spatialEqual = shape.dims()[d] == outputShape.dims()[d];
        }
        if (!spatialEqual) {
            addend_.detach();
            return false;
        }
        return addend_.attach(addend, outputShape);
    }

    void compute(const Tensor& output, const ConstTensor& input) override {
        if (this->posActivation && rank_ > 2) {
            throw util::exceptions::NodraUnsupportLayer("ConvolutionND isn't support PRelu fusion");
        }
        conv_common::checkComputeTensors(weights_ != nullptr, output, input);
        const Shape& outShape = output.getShape();
        const Shape& inShape = input.getShape();
        plan(outShape, inShape);

        PointwiseJob job{};
        job.body = body_;
        job.smallK = form_ == PointwiseForm::SmallK;
        job.cin = cin_;
        job.cout = cout_;
        job.blocks = blocks_;
        job.blockSize = blockSize_;
        job.groups = groups_;
        job.units = jobUnits();
        job.unitPixels = unitPixels();
        job.batch = batch_;
        job.q = q_;
        job.width = width_;
        job.rank = rank_;
        job.tile64 = tile64_;
        job.pixels = pixels_;
        job.inBatch = static_cast<int64_t>(inShape.strides()[0]);
        job.inChannel = static_cast<int64_t>(inShape.strides()[1]);
        job.outBatch = static_cast<int64_t>(outShape.strides()[0]);
        job.outChannel = static_cast<int64_t>(outShape.strides()[1]);
        job.input = input.getDataAs<float>();
        job.output = output.getMutableDataAs<float>();
        job.weights = weights_.get();
        job.bias = bias_.get();
        job.normal = this->normalActivation.get();
        job.positional = this->posActivation.get();
        job.inputTileFloats = static_cast<int64_t>(blockSize_) * (tile64_ ? 64 : 16);
        job.sgemm = Core::sgemm();
        job.sgemmTile = sgemmTile_;
        job.tailCols = tailCols_;
        job.packedWeights = transposed_ ? packedWeights_.get() : nullptr;
        job.packedA = transposed_ ? nullptr : packedA_.get();
        job.packedABlockFloats = packedABlockFloats_;
        job.channelWeights = channel_ ? channelWeights_.get() : nullptr;
        job.slices = slices_;
        job.round = PointwiseRound::Jobs;
        job.partials = nullptr;
        job.sumPieces = sumPieces_;
        job.inputPrologue = inputPrologue_ ? &*inputPrologue_ : nullptr;
        if (addend_.isAttached()) {
            const std::vector<int64_t> strides = addend_.stridesFor(outShape);
            job.addend = addend_.data();
            job.addBatch = strides[0];
            job.addChannel = strides[1];
        }
        if (jobs_.count() == 0) return;
        job.requestWrites = jobs_.count() > 1;
        // A shared input is packed by one pass over the pool before the product jobs;
        // the slices' partial sums live in the compute's scratch too, one area that
        // every layer's compute reuses.
        std::optional<ComputeScratch> scratch;
        if (packedInputFloats_ > 0 || partialFloats_ > 0) {
            scratch.emplace(std::initializer_list<uint64_t>{packedInputFloats_, partialFloats_});
        }
        if (packedInputFloats_ > 0) {
            job.packedInput = scratch->area(0);
            job.packedInputImageFloats = packedInputImageFloats_;
            job.packedInputTailOffset = packedInputTailOffset_;
            job.round = PointwiseRound::PackInput;
            runJobs(packJobs_, context_, [this, &job](int32_t i) {
                Core::runJob(job, packJobs_[i].begin, packJobs_[i].end, nullptr);
            });
            job.round = PointwiseRound::Jobs;
        }
        conv_common::ActivationRound activation(this->normalActivation.get(),
                                                this->posActivation.get());
        if (partialFloats_ > 0) {
            job.partials = scratch->area(1);
            job.round = PointwiseRound::SliceProducts;
            const auto run = [&job](const Job& list) {
                return [&job, &list](int32_t i) {
                    Core::runJob(job, list[i].begin, list[i].end, list[i].work.get());
                };
            };
            runJobs(sliceJobs_, context_, run(sliceJobs_));
            job.round = PointwiseRound::SliceSums;
            runJobs(sumJobs_, context_, run(sumJobs_));
            return;
        }
        runJobs(jobs_, context_, [this, &job](int32_t i) {
            const JobRecord& record = jobs_[i];
            if (!blocksInner_) {
                Core::runJob(job, pieceStart(record.begin), pieceStart(record.end), jobs_.work(i));
                return;
            }
            for (int32_t item = record.begin; item < record.end; ++item) {
                const int32_t run = runOfItem(item);
                Core::runJob(job, pieceStart(run), pieceStart(run + 1), jobs_.work(i));
            }
        });
    }

    const char* getAlgorithmName() const override { return "PointwiseND"; }
    IsaLevel getIsaLevel() const override { return Core::kLevel; }
    uint64_t getPlanCount() const override { return planCount_; }

private:
    // The first unit of piece i (pieces_ per image and output-channel block, of
    // near-equal length), or the end of all units at i = the number of pieces.
    // Pieces of whole sgemm pieces (see plan()) end on the register tiles' column
    // panels (pieceAlign_ = Core::kPanelUnits units) within the image, so that only
    // the image's last piece ends in a partial panel.
    int32_t pieceStart(int32_t i) const {
        const int64_t run = i / pieces_;
        const int64_t piece = i % pieces_;
        const int64_t units = jobUnits();
        const int64_t panels = (units + pieceAlign_ - 1) / pieceAlign_;
        const int64_t start = piece * panels / pieces_ * pieceAlign_;
        return static_cast<int32_t>(run * units + std::min<int64_t>(start, units));
    }

    // The pixels of a unit of the jobs, and the units of an image as the jobs count
    // them: the plan's runs of 16 pixels, halved on the output-channel tiles
    // (kChannelTilesUnitPixels).
    int32_t unitPixels() const { return channel_ ? kChannelTilesUnitPixels : 16; }
    int32_t jobUnits() const {
        return static_cast<int32_t>((pixels_ + unitPixels() - 1) / unitPixels());
    }

    // Whether a layer that adds channels gives each thread whole output-channel blocks
    // (cores with kExpansionsByBlock): while a thread's share of the output stays within
    // kExpansionsByBlockMostThreadFloats, the depthwise layer after it finds its planes
    // in that thread's caches; a larger share leaves those caches anyway, and pieces of
    // pixels read the input that the layer before wrote by pixels on the same thread.
    // An output that no layer of several groups reads (setOutputToGroups) goes by
    // pieces of pixels too: the layers after it that split by pixels, the next 1x1
    // layers and the fused addition of the next block, then read their pixels on the
    // thread that wrote them (ResNet-50's 56x56 and 28x28 1x1 layers on 4 threads).
    // Images of at most kSlicedMostPixels pixels keep their blocks all the same: the
    // 1x1 layers after them take slices of the input channels on the threads that
    // wrote those channels (ResNet-50's 14x14 256->1024 before the 1024->256 slices
    // on 8 threads).
    bool expansionByBlock(int32_t threads, int64_t pixels) const {
        const uint64_t floats = static_cast<uint64_t>(cout_) * static_cast<uint64_t>(batch_) *
                                static_cast<uint64_t>(pixels);
        return Core::kExpansionsByBlock && (outputToGroups_ || pixels <= kSlicedMostPixels) &&
               cout_ > cin_ &&
               floats / static_cast<uint64_t>(std::max(threads, 1)) <=
                   kExpansionsByBlockMostThreadFloats;
    }

    // Whether pieces of `pieceUnits` units take one block of all output channels: on
    // the sgemm's tiled path and small-K tiles (the forms whose blocks read a piece's
    // pixels again), on cores without kLeastSgemmBlockRows or, on those, for expansions
    // that no grouped layer reads; not for expansions by block; pieces of 2 units or
    // more; all the weights within a core's L2 (kPiecesOfAllRowsMostWeights). Case:
    // nodra_run --profile of ResNet-50's 56x56 64->256 on 8 threads.
    bool piecesOfAllRows(int32_t threads, int64_t pixels, int64_t pieceUnits) const {
        return (form_ == PointwiseForm::Sgemm || form_ == PointwiseForm::SmallK) &&
               Core::sgemm() != nullptr &&
               (Core::kLeastSgemmBlockRows == 0 || (cout_ > cin_ && !outputToGroups_)) &&
               !expansionByBlock(threads, pixels) && pieceUnits >= 2 &&
               static_cast<int64_t>(cout_) * cin_ <= kPiecesOfAllRowsMostWeights;
    }

    // With blocksInner_, item i of the job list is piece p of image n in output-channel
    // block b, i = (n x pieces_ + p) x qBlocks_ + b: a job's items are the blocks of
    // consecutive pieces, so a thread's jobs cover its part of the pixels in every
    // output channel. The jobs go by thread (thread t starts on the t-th share of
    // them), and the layers before and after, split by pixels as well, hand thread
    // t the same pixels; with a job on one block over a run of pixels a thread's
    // input and output came from and went to other cores' caches. Returns the index
    // of that piece in the order of the units (block, image, piece), for
    // pieceStart(). Without blocksInner_ the items go in the order of the units,
    // a thread's jobs covering whole output-channel blocks of every pixel: for the
    // layers that add channels where expansionByBlock() says so.
    int32_t runOfItem(int32_t item) const {
        const int32_t block = item % qBlocks_;
        const int32_t piece = item / qBlocks_;
        return (block * batch_ + piece / pieces_) * pieces_ + piece % pieces_;
    }

    // The fewest pieces per image and block, from `pieces`, that make runs x pieces a
    // multiple of the jobs (else of the threads), each at least leastUnits units, so
    // that equal items claimed together end together; `pieces` when none does
    // (conv_pointwise_bench rn50_28x28x512_to_256 and rn50_14x14x1024_to_256 on 8 threads).
    int64_t roundedPieces(int64_t pieces, int64_t runs, int64_t jobs, int32_t threads,
                          int64_t leastUnits) const {
        const int64_t most = std::max<int64_t>(pieces, units_ / leastUnits);
        // A multiple of the threads may take up to a quarter more pieces (and one).
        const int64_t mostForThreads =
            std::max<int64_t>(most, std::min<int64_t>(units_, pieces + pieces / 4 + 1));
        // The first count up to `last` whose items make whole rounds of `round`, or 0.
        const auto rounded = [pieces, runs](int64_t round, int64_t last) -> int64_t {
            for (int64_t p = pieces; p <= last; ++p) {
                if ((runs * p) % round == 0) return p;
            }
            return 0;
        };
        if (runs * pieces < jobs) {
            const int64_t p = rounded(threads, mostForThreads);
            return p > 0 ? p : pieces;
        }
        const int64_t p = rounded(jobs, most);
        if (p > 0) return p;
        // Else a multiple of the threads gives every thread as many items
        // (conv_pointwise_bench rn50_56x56x256_to_64 on 8 threads).
        const int64_t q = rounded(threads, mostForThreads);
        return q > 0 ? q : pieces;
    }

    // The pieces per image of a layer that takes one block of all output channels
    // (kLocalPiecesMostPixels): a multiple of the threads, so each thread gets as many,
    // and at most kLocalPiecesRounds a thread; 0 where the layer keeps its blocks.
    int64_t localPieces(int32_t threads, int64_t maxJobs, int64_t pixels) const {
        if (maxJobs < threads || threads < 2 || units_ < threads ||
            pixels > kLocalPiecesMostPixels ||
            static_cast<int64_t>(cout_) * cin_ > kLocalPiecesMostWeights) {
            return 0;
        }
        return std::min<int64_t>(units_ / threads, kLocalPiecesRounds) * threads;
    }

    // The rows of the output-channel blocks of a layer that adds channels, one
    // block per thread (kThreadBlocksMostCin), or 0 where it keeps its blocks
    // (qBlocks of them now).
    int64_t threadBlockRows(int32_t threads, int64_t qBlocks, int64_t pixels) const {
        if (!expansionByBlock(threads, pixels) || Core::sgemm() == nullptr || threads < 2 ||
            cin_ > kThreadBlocksMostCin || pixels < kThreadBlocksMinPixels || qBlocks >= threads) {
            return 0;
        }
        const int64_t rows = ((cout_ + threads - 1) / threads + 3) / 4 * 4;
        const bool even = static_cast<double>(rows * threads) <=
                          kPointwiseEvenPieces * static_cast<double>(cout_);
        return even && rows < cout_ ? rows : 0;
    }

    // The pieces per image of each of `blocks` blocks (threadBlockRows()): twice
    // the jobs over the blocks, at most the image's units.
    int64_t threadBlockPieces(int64_t jobs, int64_t blocks) const {
        return std::min<int64_t>(units_, std::max<int64_t>(1, 2 * jobs / blocks));
    }

    // The rows of the output-channel blocks of a layer that adds channels, on
    // cores with kExpansionsByBlock, whose blocks of q rows fall short of the jobs
    // with `pieces` pieces per image: the most blocks, up to the jobs' items,
    // whose items (their pieces rounded as roundedPieces() does) make whole rounds
    // of the threads, with blocks of at least kPointwiseMinExpansionRows rows and
    // items of at least kPointwiseMinJobWork multiply-adds; q when no count of
    // more blocks than now fits.
    int64_t expansionRows(int64_t q, int64_t pieces, int64_t jobs, int32_t threads,
                          int64_t pixels) const {
        const int64_t current = (cout_ + q - 1) / q;
        const int64_t perBlock = std::max<int64_t>(1, batch_ * pieces);
        for (int64_t blocks = jobs / perBlock; blocks > current; --blocks) {
            const int64_t rows = ((cout_ + blocks - 1) / blocks + 3) / 4 * 4;
            const int64_t count = (cout_ + rows - 1) / rows;
            if (rows < kPointwiseMinExpansionRows || count <= current) continue;
            const int64_t rounded =
                roundedPieces(pieces, count * batch_, jobs, threads, kPointwiseMinRoundPieceUnits);
            const int64_t items = count * batch_ * rounded;
            const int64_t itemWork = rows * cin_ * ((pixels + rounded - 1) / rounded);
            if (items % threads == 0 && items <= jobs &&
                itemWork >= static_cast<int64_t>(kPointwiseMinJobWork)) {
                return rows;
            }
        }
        return q;
    }

    void plan(const Shape& outShape, const Shape& inShape) {
        if (planned_ && outShape == outShape_ && inShape == inShape_) return;
        planned_ = false;
        const uint32_t rank = static_cast<uint32_t>(rank_) + 2;
        bool ok = !outShape.isUnsettled() && !inShape.isUnsettled() && outShape.rank() == rank &&
                  inShape.rank() == rank && outShape.dims()[0] == inShape.dims()[0] &&
                  outShape.dims()[1] == static_cast<uint32_t>(cout_) &&
                  inShape.dims()[1] == static_cast<uint32_t>(cin_);
        for (uint32_t d = 2; ok && d < rank; ++d) ok = outShape.dims()[d] == inShape.dims()[d];
        const int64_t pixels = ok ? static_cast<int64_t>(outShape.elementCount() == 0
                                                             ? 0
                                                             : outShape.strides()[1])
                                  : 0;
        ok = ok && outShape.dims()[0] <= kInt32Max && pixels <= kInt32Max - 64;
        if (!ok) {
            throw util::exceptions::NodraInvalidLayer(util::concatMessage(
                "Convolution: input ", inShape.toString(), " and output ", outShape.toString(),
                " do not match the parameters."));
        }
        pixels_ = pixels;
        batch_ = static_cast<int32_t>(outShape.dims()[0]);
        width_ = rank_ > 0 ? static_cast<int32_t>(outShape.dims()[rank - 1]) : 1;
        if (width_ < 1) width_ = 1;
        units_ = static_cast<int32_t>((pixels + 15) / 16);
        const int32_t threads = conv_common::poolThreads(context_);
        const int64_t work = static_cast<int64_t>(cout_) * cin_ * ((pixels + 3) / 4 * 4);
        const PointwiseProblem problem{cin_, cout_, batch_, pixels, inputFromDepthwise_};
        const int64_t maxJobs = pointwiseMaxJobs(problem, threads);
        const auto* row = selectKernelForm(kPointwiseFamily, PointwiseND::formTable(), problem,
                                           Core::kLevel, threads);
        if (row == nullptr) {
            throw util::exceptions::NodraInternalLogicError("Pointwise: no form applies.");
        }
        form_ = row->plan;
        body_ = row->run;
        int64_t q = cout_;
        int64_t qBlocks = 1;
        const int64_t imageUnits = static_cast<int64_t>(units_) * batch_;
        // When the image's pixels are few, jobs split by pixels get short runs that each
        // read all the weights: such layers first get one output-channel block (of at
        // least 64 rows) per job. 56x56 images keep the split by pixels (14x14 64->384 and
        // 28x28 32->192 on 3 threads; figures in bench/notes/conv_pointwise.md).
        const bool fewPixels = imageUnits < kPointwiseMinJobUnits * maxJobs;
        while ((q > 32 && qBlocks * imageUnits < 4 * maxJobs) ||
               (fewPixels && q >= 128 && qBlocks < maxJobs)) {
            q /= 2;
            qBlocks *= 2;
        }
        // On the sgemm, layers worth a job per thread are cut into pieces of an image's
        // pixels (at most one sgemm chunk, near-equal within the image) and get up to
        // kPointwiseJobsPerThread jobs of whole pieces, claimed by the threads as they come
        // free: one job per thread waited for its slowest vCPU. Output-channel blocks of
        // 128 rows and more are halved, then the pieces, until there are that many pieces,
        // but no piece gets shorter than kPointwiseMinPieceUnits, or in layers that reduce
        // the channels the core's kLeastPieceUnits where the image's busiest piece stays
        // within kPointwiseEvenPieces of the mean (7x7 images in pieces of 32 and 17
        // pixels). Layers that do not reach a piece per thread keep the split of their units
        // into maxJobs runs.
        const bool transposes = form_ == PointwiseForm::Transposed;
        int64_t pieceUnits = 1;
        int64_t jobs = maxJobs;
        if (Core::sgemm() != nullptr && maxJobs > 1) {
            jobs = util::jobsForWork(threads, static_cast<uint64_t>(work), kPointwiseMinJobWork,
                                     kPointwiseJobsPerThread);
            pieceUnits = kPointwisePieceUnits;
            const auto items = [&] {
                return qBlocks * batch_ * ((units_ + pieceUnits - 1) / pieceUnits);
            };
            // Layers that do not add output channels, on cores with kLeastSgemmBlockRows,
            // start again from one block of all output channels, halved down to that many
            // rows (kLeastSmallImageBlockRows on small images), then the pieces down to
            // kPointwiseMinPieceUnits and, while the items stay below half the jobs, down
            // to a register panel; expansions keep their blocks.
            const int64_t runQ = q;
            const bool wideBlocks = Core::kLeastSgemmBlockRows > 0 && !transposes && cout_ <= cin_;
            if (wideBlocks) {
                q = cout_;
                qBlocks = 1;
            }
            const int64_t leastQ = !wideBlocks                   ? 64
                                   : pixels <= kSlicedMostPixels ? Core::kLeastSmallImageBlockRows
                                                                 : Core::kLeastSgemmBlockRows;
            while (q >= 2 * leastQ && items() < jobs) {
                q = wideBlocks ? (q + 1) / 2 : q / 2;
                qBlocks *= 2;
            }
            // Pieces of `length` units: the busiest one's pixels against the mean.
            const auto even = [&](int64_t length) {
                const int64_t pieces = (units_ + length - 1) / length;
                const int64_t busiest = std::min((units_ + pieces - 1) / pieces * 16, pixels);
                return static_cast<double>(busiest * pieces) <=
                       kPointwiseEvenPieces * static_cast<double>(pixels);
            };
            while (pieceUnits > kPointwiseMinPieceUnits && items() < jobs) pieceUnits /= 2;
            const int64_t leastPiece = cout_ < cin_ ? Core::kLeastPieceUnits : pieceUnits;
            for (int64_t length = pieceUnits / 2; length >= leastPiece && items() < jobs;
                 length /= 2) {
                if (even(length)) pieceUnits = length;
            }
            while (wideBlocks && pieceUnits > Core::kPanelUnits && 2 * items() < jobs) {
                pieceUnits /= 2;
            }
            if (items() < maxJobs) {
                pieceUnits = 1;
                jobs = maxJobs;
                if (wideBlocks) q = runQ;
            }
            // Expansions whose blocks still fall short of the jobs take smaller blocks.
            if (pieceUnits > 1 && expansionByBlock(threads, pixels) && items() < jobs) {
                q = expansionRows(q, (units_ + pieceUnits - 1) / pieceUnits, jobs, threads, pixels);
                qBlocks = (cout_ + q - 1) / q;
            }
        }
        // Small images on the sgemm may take the transposed products, whose
        // output-channel blocks are columns of the pre-packed weights: a power of
        // two from 32 up to a tile column, or whole tile columns.
        transposed_ = transposes;
        if (transposed_) {
            const int64_t tileCols = Core::sgemm()->tileCols[0];
            if (q >= tileCols) {
                q = (q + tileCols - 1) / tileCols * tileCols;
            } else {
                int64_t power = Core::sgemm()->packedBPanelCols;
                while (power < q) power *= 2;
                q = power;
            }
        }
        // Output-channel tiles take blocks of whole octets.
        channel_ = form_ == PointwiseForm::ChannelTiles || form_ == PointwiseForm::ChannelSlices ||
                   form_ == PointwiseForm::ChannelSliceRounds;
        // The slices depend on the shapes alone: the sums are the same on every
        // thread count.
        slices_ =
            form_ == PointwiseForm::ChannelSlices || form_ == PointwiseForm::ChannelSliceRounds
                ? kPointwiseSlices
                : 1;
        // The pieces per image of the layers that take one block of all output
        // channels or one block per thread (0: those of the plan below).
        int64_t local = channel_ ? localPieces(threads, maxJobs, pixels) : 0;
        if (local > 0) {
            q = cout_;
            pieceUnits = 2;
        }
        const int64_t threadRows = pieceUnits > 1 ? threadBlockRows(threads, qBlocks, pixels) : 0;
        if (threadRows > 0) {
            q = threadRows;
            local = threadBlockPieces(jobs, (cout_ + q - 1) / q);
        }
        // Rule: one block of all output channels in smaller pieces when those pieces
        // fill whole rounds of the threads. Reason: the sgemm packs a piece's pixels once
        // a block. Case: conv_pointwise_bench rn50_56x56x64_to_256, 8 threads.
        if (pieceUnits > 1 && local == 0 && q < cout_) {
            const int64_t units = pieceUnits / ((cout_ + q - 1) / q);
            if (piecesOfAllRows(threads, pixels, units)) {
                const int64_t pieces = roundedPieces((units_ + units - 1) / units, batch_, jobs,
                                                     threads, kPointwiseMinRoundPieceUnits);
                if (batch_ * pieces % threads == 0 && units_ >= 2 * pieces) {
                    pieceUnits = units;
                    q = cout_;
                }
            }
            // Else the fewest output-channel blocks whose pieces fill whole rounds of the
            // threads (the same reason), unless the tiles want several items a thread
            // (kLeastSgemmBlockRows). Case: rn50_28x28x128_to_512, 8 threads.
            if (q < cout_ && Core::kLeastSgemmBlockRows == 0 &&
                piecesOfAllRows(threads, pixels, pieceUnits)) {
                const int64_t blocks = (cout_ + q - 1) / q;
                const int64_t pieces = batch_ * ((units_ + pieceUnits - 1) / pieceUnits);
                for (int64_t fewer = 1; fewer < blocks; ++fewer) {
                    if (blocks % fewer == 0 && pieces * fewer % threads == 0) {
                        q *= blocks / fewer;
                        break;
                    }
                }
            }
        }
        q = channel_ ? (q + 7) / 8 * 8 : (q + 3) / 4 * 4;
        qBlocks = (cout_ + q - 1) / q;
        q_ = static_cast<int32_t>(q);
        const int64_t total = qBlocks * batch_ * jobUnits();
        pieces_ = static_cast<int32_t>((units_ + pieceUnits - 1) / pieceUnits);
        pieceAlign_ = 1;
        if (pieceUnits > 1) {
            pieces_ = static_cast<int32_t>(roundedPieces(
                pieces_, qBlocks * batch_, jobs, threads,
                channel_ ? kChannelTilesMinPieceUnits : kPointwiseMinRoundPieceUnits));
            pieceAlign_ = Core::kPanelUnits;
            if (channel_) {
                pieces_ = std::min<int32_t>(
                    pieces_, std::max<int32_t>(1, units_ / kChannelTilesMinPieceUnits));
            }
            if (local > 0) pieces_ = static_cast<int32_t>(local);
        }
        const int64_t items = qBlocks * batch_ * pieces_;
        qBlocks_ = static_cast<int32_t>(qBlocks);
        blocksInner_ = pieceUnits > 1 && qBlocks > 1 && !expansionByBlock(threads, pixels);
        if (total > kInt32Max) {
            throw util::exceptions::NodraInvalidLayer("Convolution output is too large.");
        }
        tile64_ = blockSize_ <= 64 || Core::kLevel == IsaLevel::AVX512;
        uint64_t floats =
            static_cast<uint64_t>(blockSize_) * (tile64_ ? 64 : 16) + (tile64_ ? 256 : 64);
        tailCols_ = 0;
        if (transposed_) {
            // The epilogue's tile, then the sums of one chunk. The pixels past the image's
            // whole register tiles of rows go to the sgemm's short last groups, not to dot
            // products, which would read all the plain weights once more.
            floats = static_cast<uint64_t>(kPointwiseTransposedSumsOffset) +
                     static_cast<uint64_t>(kPointwiseTransposedChunk) * kPointwiseTransposedLd;
            sgemmTile_ = blas::sgemmTileChoice(*Core::sgemm(), kPointwiseTransposedChunk,
                                               static_cast<int32_t>(q), cin_, 1);
            if (!packedWeights_) {
                std::shared_ptr<float> packed;
                allocateKeptWeightFloats(packed, Core::sgemm()->packedBFloats(cout_, cin_));
                Core::sgemm()->packBTransposedAll(packed.get(), weights_.get(), cout_, cin_, cin_);
                packedWeights_ = std::move(packed);
            }
        } else if (channel_) {
            // The epilogue's tile, a rectangle's sums and its last pixels packed, then
            // the sums of a slice's chains.
            const uint64_t rectangle = static_cast<uint64_t>(kPointwiseChannelGroup) *
                                       kPointwiseChannelChunk * kPointwiseChannelLd;
            floats = 64 + rectangle + 8 * static_cast<uint64_t>(kPointwiseChannelMostBlockK) +
                     (slices_ > 1 ? rectangle : 0);
            packChannelWeights();
        } else if (Core::sgemm() != nullptr) {
            // The epilogue's 4 x 16 tile and the dot products' packed columns; the
            // sgemm packs into its own scratch.
            floats = 64;
            const int32_t rest = static_cast<int32_t>(pixels % Core::sgemm()->packedBPanelCols);
            if (form_ == PointwiseForm::TailDots || form_ == PointwiseForm::TailDotsShared) {
                tailCols_ = rest;
                floats += static_cast<uint64_t>(rest) * static_cast<uint64_t>(cin_);
            }
            sgemmTile_ =
                blas::sgemmTileChoice(*Core::sgemm(), static_cast<int32_t>(q), 256, cin_, 1);
            packWeightsAsA(form_ == PointwiseForm::SmallK);
        }
        // Where the slices run as rounds of their own, the layer's own jobs only
        // stand for the compute's split (they are not run): no work buffers.
        planSliceRounds(threads);
        jobs_.split(static_cast<int32_t>(items), static_cast<int32_t>(jobs),
                    partialFloats_ > 0 ? 0 : floats * sizeof(float), JobWork::Leased);
        // Pieces of pixels go by thread: thread t starts on the t-th share of the
        // pixels (of every output-channel block), or of the blocks (see runOfItem()).
        jobs_.setByThread(pieceUnits > 1);
        planPackedInput(threads);
        outShape_ = outShape;
        inShape_ = inShape;
        planned_ = true;
        ++planCount_;
    }

    // The weights as the sgemm's pre-packed A, one pack per output-channel block of
    // q_ rows (kept while q_ stays; the blocks' products start at multiples of a tile
    // of rows, which the packed groups divide), where the sgemm has pre-packed A.
    // Not with dot products, which read the weights' rows as they are (a layer whose
    // weights come from memory would read them twice), nor where the small-K tiles,
    // which read them in place too, take the products (conv_bench 14x14 256->1024 and
    // 56x56 64->256 on 1 thread; figures in bench/notes/conv_pointwise.md).
    void packWeightsAsA(bool smallK) {
        if (!blas::sgemmPacksA(*Core::sgemm(), sgemmTile_) || tailCols_ > 0 || smallK) {
            packedA_.reset();
            return;
        }
        if (packedA_ && packedAQ_ == q_) return;
        packedA_ = blas::sgemmPackABlocks(*Core::sgemm(), weights_.get(), cout_, q_, cin_,
                                          &packedABlockFloats_);
        packedAQ_ = q_;
    }

    // The input packed once a compute for all the jobs ("sgemm-tail-dots-shared",
    // PointwiseJob::packedInput) where several jobs share output-channel blocks'
    // pixels, or where a single job's blocks hold more than a tile of the sgemm's
    // rows (the rows then go to the sgemm a tile at a time, each with its dot
    // products, and every tile would pack the same pixels again): its floats and
    // the packing round's jobs (one for a single job), or packedInputFloats_ 0
    // (several jobs with fewer than kPointwiseSharedInputMinBlocks output-channel
    // blocks, more than kPointwiseSharedInputMostCin input channels or an image of
    // fewer than kPointwiseSharedInputMinFloats; a single job of one tile of rows,
    // of no whole panel of pixels or of a pack above
    // kPointwiseSharedInputOneJobMostFloats: each job packs its pixels as it goes).
    void planPackedInput(int32_t threads) {
        packedInputFloats_ = 0;
        packJobs_.split(0, 0, 0);
        if (form_ != PointwiseForm::TailDotsShared || jobs_.count() == 0) return;
        const blas::SgemmKernels& kernels = *Core::sgemm();
        const bool oneJob = jobs_.count() == 1;
        const int64_t imageFloats = static_cast<int64_t>(cin_) * pixels_;
        if (cin_ > kPointwiseSharedInputMostCin ||
            (oneJob ? q_ <= kernels.tileRows[sgemmTile_] ||
                          pixels_ - tailCols_ < kernels.packedBPanelCols ||
                          batch_ * imageFloats > kPointwiseSharedInputOneJobMostFloats
                    : qBlocks_ < kPointwiseSharedInputMinBlocks ||
                          imageFloats < kPointwiseSharedInputMinFloats)) {
            return;
        }
        const int32_t cols = static_cast<int32_t>(pixels_ - tailCols_);
        packedInputTailOffset_ =
            (static_cast<int64_t>(kernels.packedBFloats(cols, cin_)) + 15) / 16 * 16;
        packedInputImageFloats_ =
            (packedInputTailOffset_ + static_cast<int64_t>(tailCols_) * cin_ + 15) / 16 * 16;
        packedInputFloats_ = static_cast<uint64_t>(packedInputImageFloats_) * batch_;
        const int64_t kBlocks = (cin_ + kernels.blockK - 1) / kernels.blockK;
        const int64_t perBlock = cols / kernels.packedBPanelCols + (tailCols_ > 0 ? 1 : 0);
        const int64_t items = batch_ * kBlocks * perBlock;
        if (items > kInt32Max) {
            throw util::exceptions::NodraInvalidLayer("Convolution input is too large.");
        }
        packJobs_.split(static_cast<int32_t>(items),
                        oneJob ? 1 : static_cast<int32_t>(std::min<int64_t>(items, threads)), 0);
    }

    // The rounds of the slices as jobs of their own (see kSlicedSplitMinThreads):
    // the floats of the partial sums (in the compute's scratch) and both rounds'
    // jobs by thread, or partialFloats_ 0.
    void planSliceRounds(int32_t threads) {
        partialFloats_ = 0;
        sliceJobs_.split(0, 0, 0);
        sumJobs_.split(0, 0, 0);
        sumPieces_ = 1;
        if (form_ != PointwiseForm::ChannelSliceRounds) return;
        const PointwiseProblem problem{cin_, cout_, batch_, pixels_, inputFromDepthwise_};
        const PointwiseSliceRounds rounds = pointwiseSliceRounds(problem, threads);
        const int64_t maxJobs = pointwiseMaxJobs(problem, threads);
        const uint64_t floats = rounds.floats;
        const int64_t sliceItems = rounds.sliceItems;
        const int64_t sumItems = rounds.sumItems;
        sumPieces_ = static_cast<int32_t>(rounds.sumPieces);
        partialFloats_ = floats;
        // The products' work: the epilogue's tile and a last partial tile packed.
        sliceJobs_.split(
            static_cast<int32_t>(sliceItems),
            static_cast<int32_t>(std::min<int64_t>(sliceItems, maxJobs)),
            (64 + 8 * static_cast<uint64_t>(kPointwiseChannelMostBlockK)) * sizeof(float));
        sliceJobs_.setByThread(true);
        sumJobs_.split(static_cast<int32_t>(sumItems),
                       static_cast<int32_t>(std::min<int64_t>(sumItems, maxJobs)),
                       64 * sizeof(float));
        sumJobs_.setByThread(true);
    }

    // The weights of the plan's products; the sgemm's panels and the octets hold
    // about as many floats as the plain matrix.
    util::ByteRange nextRunReads() const noexcept override {
        if (!planned_) return {};
        const size_t bytes = static_cast<size_t>(cout_) * cin_ * sizeof(float);
        if (transposed_) return {packedWeights_.get(), bytes};
        if (channel_) return {channelWeights_.get(), bytes};
        if (packedA_) return {packedA_.get(), bytes};
        return {weights_.get(), bytes};
    }

    // The weights in octets of output channels (PointwiseJob::channelWeights), once.
    void packChannelWeights() {
        if (channelWeights_) return;
        const int32_t octets = (cout_ + 7) / 8;
        const uint64_t octetFloats = static_cast<uint64_t>(cin_) * 8;
        std::shared_ptr<float> packed;
        allocateKeptWeightFloats(packed, octets * octetFloats);
        const float* src = weights_.get();
        for (int32_t o = 0; o < octets; ++o) {
            float* dst = packed.get() + o * octetFloats;
            for (int32_t k = 0; k < cin_; ++k) {
                for (int32_t i = 0; i < 8; ++i) {
                    const int32_t c = 8 * o + i;
                    dst[8 * k + i] = c < cout_ ? src[static_cast<uint64_t>(c) * cin_ + k] : 0.0f;
                }
            }
        }
        channelWeights_ = std::move(packed);
    }

    KernelContext context_;
    int32_t rank_ = 0, cout_ = 0, cin_ = 0;
    int32_t blocks_ = 0, blockSize_ = 0, groups_ = 0;
    int32_t units_ = 0, batch_ = 0, q_ = 0, width_ = 1;
    int32_t pieces_ = 1;
    int32_t qBlocks_ = 1;
    bool blocksInner_ = false;
    int64_t pieceAlign_ = 1;
    int64_t pixels_ = 0;
    bool tile64_ = false;
    int32_t sgemmTile_ = 0;
    int32_t tailCols_ = 0;
    Job packJobs_;
    uint64_t packedInputFloats_ = 0;
    int64_t packedInputImageFloats_ = 0, packedInputTailOffset_ = 0;
    bool transposed_ = false;
    bool channel_ = false;
    PointwiseForm form_ = PointwiseForm::Sgemm;  // the plan's row of formTable()
    PointwiseBody body_ = PointwiseBody::Sgemm;
    // The output-channel tiles' slices of the input channels (1: one) and, where
    // the slices run as jobs of their own, the floats of the partial sums and the
    // rounds' jobs.
    int32_t slices_ = 1;
    int32_t sumPieces_ = 1;
    uint64_t partialFloats_ = 0;
    Job sliceJobs_;
    Job sumJobs_;
    std::shared_ptr<float> weights_;
    // The output-channel tiles' weights, packed at the first plan that takes them.
    std::shared_ptr<float> channelWeights_;
    // The transposed products' weights, packed at the first plan that takes them.
    std::shared_ptr<float> packedWeights_;
    // The plain products' weights (packWeightsAsA), for output-channel blocks of
    // packedAQ_ rows.
    std::shared_ptr<float> packedA_;
    int64_t packedABlockFloats_ = 0;
    int32_t packedAQ_ = 0;
    std::shared_ptr<float> bias_;
    ConvolutionAddend addend_;
    // The input's normalization the "sgemm" form applies as it packs (normalizesInput).
    std::optional<blas::SgemmBPrologue> inputPrologue_;
    Shape outShape_;
    Shape inShape_;
    bool planned_ = false;
    bool inputFromDepthwise_ = false;
    // Until the layer tells otherwise, a layer of several groups is taken to read the
    // output (expansionByBlock()).
    bool outputToGroups_ = true;
    uint64_t planCount_ = 0;
    Job jobs_;
};

}  // namespace

bool PointwiseND::isSupported(KernelContext context, int32_t datatype, int32_t rank,
                              const int32_t* kernel, const int32_t* strides,
                              const int32_t* padsBegin, const int32_t* padsEnd,
                              const int32_t* dilations, int32_t group, int32_t /*cout*/,
                              int32_t /*cin*/) {
    if (rank > 0) {
        if (kernel == nullptr || strides == nullptr || padsBegin == nullptr ||
            padsEnd == nullptr || dilations == nullptr) {
            return false;
        }
        if (!conv_common::allEqual(kernel, rank, 1) || !conv_common::allEqual(strides, rank, 1) ||
            !conv_common::allEqual(padsBegin, rank, 0) || !conv_common::allEqual(padsEnd, rank, 0) ||
            !conv_common::allEqual(dilations, rank, 1)) {
            return false;
        }
    }
    return group == 1 && isConvolutionTypeSupported(std::move(context), datatype);
}

const KernelTable<PointwiseND::Factory>& PointwiseND::kernelTable() {
    static const KernelTable<Factory> table =
        conv_common::familyKernelTable<PointwiseND, PointwiseNDLogic, PointwiseAVX512FloatCore,
                                       PointwiseAVX2FloatCore, PointwiseSSE2FloatCore,
                                       PointwiseNOSIMDFloatCore>();
    return table;
}

std::shared_ptr<PointwiseND> PointwiseND::createBestCore(KernelContext /*context*/,
                                                         int32_t datatype) {
    return createFromTable(kernelTable(), datatype);
}

std::shared_ptr<Convolution> PointwiseND::create(KernelContext context, int32_t datatype,
                                                 int32_t rank, int32_t cout, int32_t cin) {
    std::shared_ptr<PointwiseND> object = createBestCore(context, datatype);
    if (object) object->init(std::move(context), rank, cout, cin);
    return object;
}

}  // namespace nodra::core::simd
