/*
 * Computes a convolution whose kernel and input both have spatial size 1, which reduces to
 * multiplying a batch of input vectors by a weight matrix and adding a bias. The factory picks a
 * kernel for an instruction set and initialises the object; setWeights and setBias then repack
 * their data into blocks of 16 output channels. Each compute checks the shapes, divides the batch
 * into jobs and hands the jobs a shared SingleJob of pointers and strides. The order is init, then
 * setWeights and optionally setBias, then compute, because init drops earlier weights and bias.
 */
#include "core/simd/conv_single.h"

#include <algorithm>
#include <limits>
#include <utility>
#include <vector>

#include "core/simd/aligned_alloc.h"
#include "core/simd/conv_family_common.h"
#include "core/simd/conv_single_kernels.h"
#include "core/simd/conv_addend.h"
#include "core/simd/job.h"
#include "core/base/tensor.h"
#include "util/concat_message.h"
#include "util/datatype.h"
#include "util/exceptions.h"

namespace nodra::core::simd {

namespace {

using core::ConstTensor;
using core::Tensor;

using conv_common::kInt32Max;
// Output channels per packed block. SingleJob is given the number of blocks but not this width, so
// the kernels must assume the same 16.
constexpr int32_t kBlock = 16;
// Each weight is read once per image, and on a few images the layer waits on
// reading its weights rather than on the products: the split counts a weight as at
// least this many multiply-adds, so that the squeeze-excite layers on 1x1 maps read
// their weights on several threads at once (bench/models mobilenet_v3_large 480->120
// to 960->240 on 4 threads; figures in bench/notes/models.md).
constexpr int64_t kWeightReadWork = 32;

// Each core pairs an instruction set level with the job function of the matching namespace, so
// SingleNDLogic is written once and binds its kernel at compile time.
struct SingleNOSIMDFloatCore {
    static constexpr IsaLevel kLevel = IsaLevel::NOSIMD;
    static void runJob(const SingleJob& j, int32_t b, int32_t e, void* w) {
        single_nosimd::runJob(j, b, e, w);
    }
};
struct SingleSSE2FloatCore {
    static constexpr IsaLevel kLevel = IsaLevel::SSE2;
    static void runJob(const SingleJob& j, int32_t b, int32_t e, void* w) {
        single_sse2::runJob(j, b, e, w);
    }
};
struct SingleAVX2FloatCore {
    static constexpr IsaLevel kLevel = IsaLevel::AVX2;
    static void runJob(const SingleJob& j, int32_t b, int32_t e, void* w) {
        single_avx2::runJob(j, b, e, w);
    }
};
struct SingleAVX512FloatCore {
    static constexpr IsaLevel kLevel = IsaLevel::AVX512;
    static void runJob(const SingleJob& j, int32_t b, int32_t e, void* w) {
        single_avx512::runJob(j, b, e, w);
    }
};

// The product of the extents from axis 2 on; 1 for rank 2 or less.
uint64_t spatialCount(const Shape& shape) {
    // A zero extent makes the product 0, so callers that compare with 1 reject empty spatial axes
    // as well as larger ones.
    uint64_t count = 1;
    for (uint32_t d = 2; d < shape.rank(); ++d) count *= shape.dims()[d];
    return count;
}

template <typename Core, int kVersion>
class SingleNDLogic final : public ConvolutionImpl<SingleND, kVersion> {
public:
    // The sizes are checked before anything is stored, so a rejected call leaves the object as it
    // was. The block count rounds up: 20 outputs give (20 + 15) / 16 = 2 blocks.
    void init(KernelContext context, int32_t cout, int32_t cin) override {
        if (cout < 1 || cin < 1) {
            throw util::exceptions::NodraInvalidLayer("Invalid group size.");
        }
        context_ = std::move(context);
        cout_ = cout;
        cin_ = cin;
        blocks_ = (cout + kBlock - 1) / kBlock;
        // The packed buffers and the job split depend on the old sizes and context, so none of
        // them may outlive this call.
        weights_.reset();
        bias_.reset();
        plannedBatch_ = -1;
    }

    // Accepts float32 weights of shape cout x cin, with trailing axes of extent 1. The new buffer
    // is filled before it replaces the old one, so an exception keeps the previous weights.
    void setWeights(const ConstTensor& weights) override {
        const Shape& shape = weights.getShape();
        bool ok = weights.getDatatype() == util::kDatatypeFloat32 && !shape.isUnsettled() &&
                  shape.rank() >= 2 && shape.dims()[0] == static_cast<uint32_t>(cout_) &&
                  shape.dims()[1] == static_cast<uint32_t>(cin_);
        for (uint32_t d = 2; ok && d < shape.rank(); ++d) ok = shape.dims()[d] == 1;
        if (!ok) throw util::exceptions::NodraInvalidLayer("Invalid weight shape.");
        const uint64_t floats = static_cast<uint64_t>(blocks_) * cin_ * kBlock;
        std::shared_ptr<float> packed;
        allocateAlignedFloats(packed, floats);
        float* dst = packed.get();
        const float* src = weights.getDataAs<float>();
        for (int32_t b = 0; b < blocks_; ++b) {
            for (int32_t k = 0; k < cin_; ++k) {
                // A row holds the weights from one input channel to the 16 outputs of a block.
                // With cout 20 and cin 3, output 17 and input 2 fall in block 1 at j = 1: source
                // index 17 * 3 + 2 = 53 goes to (1 * 3 + 2) * 16 + 1 = 81.
                float* row = dst + (static_cast<uint64_t>(b) * cin_ + k) * kBlock;
                for (int32_t j = 0; j < kBlock; ++j) {
                    const int32_t c = b * kBlock + j;
                    // Places past the last output are zeroed, so a full block can be read: with 20
                    // outputs, the last 12 places of each row in block 1.
                    row[j] = c < cout_ ? src[static_cast<uint64_t>(c) * cin_ + k] : 0.0f;
                }
            }
        }
        weights_ = std::move(packed);
    }

    // Only the element count is checked, not the rank. The copy is padded with zeros to whole
    // blocks, as the weights are.
    void setBias(const ConstTensor& bias) override {
        const Shape& shape = bias.getShape();
        if (bias.getDatatype() != util::kDatatypeFloat32 || shape.isUnsettled() ||
            shape.elementCount() != static_cast<uint64_t>(cout_)) {
            throw util::exceptions::NodraInvalidLayer("Invalid bias shape.");
        }
        std::shared_ptr<float> packed;
        allocateAlignedFloats(packed, static_cast<uint64_t>(blocks_) * kBlock);
        const float* src = bias.getDataAs<float>();
        for (int32_t c = 0; c < blocks_ * kBlock; ++c) packed.get()[c] = c < cout_ ? src[c] : 0.0f;
        bias_ = std::move(packed);
    }

    bool addsAddendBeforeActivation() const override { return true; }

    bool prepare(const ConstTensor& addend, const Shape& outputShape) override {
        return addend_.attach(addend, outputShape);
    }

    // Refuses a positional activation before touching any tensor; selection has to pass this
    // family over when one is fused.
    void compute(const Tensor& output, const ConstTensor& input) override {
        if (this->posActivation) {
            throw util::exceptions::NodraUnsupportLayer("ConvolutionND isn't support PRelu fusion");
        }
        conv_common::checkComputeTensors(weights_ != nullptr, output, input);
        const Shape& outShape = output.getShape();
        const Shape& inShape = input.getShape();
        // The last condition keeps batch * blocks_ within int32, which plan relies on when it
        // counts the units to split.
        const bool ok = !outShape.isUnsettled() && !inShape.isUnsettled() &&
                        outShape.rank() >= 2 && inShape.rank() == outShape.rank() &&
                        outShape.dims()[0] == inShape.dims()[0] &&
                        outShape.dims()[1] == static_cast<uint32_t>(cout_) &&
                        inShape.dims()[1] == static_cast<uint32_t>(cin_) &&
                        spatialCount(outShape) == 1 && spatialCount(inShape) == 1 &&
                        outShape.dims()[0] <= kInt32Max / blocks_;
        if (!ok) {
            throw util::exceptions::NodraInvalidLayer(util::concatMessage(
                "Convolution: input ", inShape.toString(), " and output ", outShape.toString(),
                " do not match the parameters."));
        }
        plan(static_cast<int32_t>(outShape.dims()[0]));

        SingleJob job{};
        job.cin = cin_;
        job.cout = cout_;
        job.blocks = blocks_;
        job.inBatch = static_cast<int64_t>(inShape.strides()[0]);
        job.outBatch = static_cast<int64_t>(outShape.strides()[0]);
        job.input = input.getDataAs<float>();
        job.output = output.getMutableDataAs<float>();
        job.weights = weights_.get();
        // Null when no bias has been set since init.
        job.bias = bias_.get();
        job.normal = this->normalActivation.get();
        // Without an addend, the addend pointer and strides keep the zeros from the initialisation
        // of job.
        if (addend_.isAttached()) {
            const std::vector<int64_t> strides = addend_.stridesFor(outShape);
            job.addend = addend_.data();
            job.addBatch = strides[0];
            job.addChannel = strides[1];
        }
        if (jobs_.count() == 0) return;
        conv_common::ActivationRound activation(this->normalActivation.get(), nullptr);
        // The job is captured by reference and lives on this stack frame, so runJobs must not
        // return before the last job has ended.
        runJobs(jobs_, context_, [this, &job](int32_t i) {
            const JobRecord& record = jobs_[i];
            Core::runJob(job, record.begin, record.end, record.work.get());
        });
    }

    const char* getAlgorithmName() const override { return "SingleND"; }
    IsaLevel getIsaLevel() const override { return Core::kLevel; }
    uint64_t getPlanCount() const override { return planCount_; }

private:
    // Splits the work again only when the batch size changes; init forces it by resetting
    // plannedBatch_ to -1, a value no batch can have.
    void plan(int32_t batch) {
        if (batch == plannedBatch_) return;
        // Marks the plan invalid while it is rebuilt, so that if the split throws, the next
        // compute does not reuse a partial one.
        plannedBatch_ = -1;
        const int32_t threads = conv_common::poolThreads(context_);
        // Padded outputs count as work too. For 480 inputs, 120 outputs and one image this is 8 *
        // 16 * 480 * 32 = 1966080 rather than 61440, which allows more jobs. The cast comes first
        // so the product is formed in 64 bits.
        const int64_t work = static_cast<int64_t>(blocks_) * kBlock * cin_ *
                             std::max<int64_t>(batch, kWeightReadWork);
        const int64_t maxJobs =
            util::tasksForWork(threads, static_cast<uint64_t>(work), util::kMinTaskMultiplyAdds);
        // A unit is one output block of one image, so a single image can still be shared between
        // threads: 3 images with 2 blocks give 6 units.
        jobs_.split(batch * blocks_, static_cast<int32_t>(maxJobs), kBlock * sizeof(float));
        plannedBatch_ = batch;
        ++planCount_;
    }

    KernelContext context_;
    int32_t cout_ = 0, cin_ = 0, blocks_ = 0;
    int32_t plannedBatch_ = -1;
    std::shared_ptr<float> weights_;
    std::shared_ptr<float> bias_;
    ConvolutionAddend addend_;
    uint64_t planCount_ = 0;
    Job jobs_;
};

}  // namespace

// Accepts a layer only if each output depends on one input position: unit kernel, strides and
// dilations, no padding, one group and spatial extents of 1. The type is checked last.
bool SingleND::isSupported(KernelContext context, int32_t datatype, int32_t rank,
                           const int32_t* kernel, const int32_t* strides,
                           const int32_t* padsBegin, const int32_t* padsEnd,
                           const int32_t* dilations, int32_t group, int32_t /*cout*/,
                           const Shape& input) {
    // With rank 0 there are no spatial parameters, so null arrays are allowed then.
    if (rank > 0 && (kernel == nullptr || strides == nullptr || padsBegin == nullptr ||
                     padsEnd == nullptr || dilations == nullptr)) {
        return false;
    }
    if (!conv_common::allEqual(kernel, rank, 1)) return false;
    if (input.isUnsettled() || spatialCount(input) != 1) return false;
    if (!conv_common::allEqual(strides, rank, 1)) return false;
    if (!conv_common::allEqual(padsBegin, rank, 0) || !conv_common::allEqual(padsEnd, rank, 0)) {
        return false;
    }
    if (!conv_common::allEqual(dilations, rank, 1)) return false;
    if (group != 1) return false;
    return isConvolutionTypeSupported(std::move(context), datatype);
}

const KernelTable<SingleND::Factory>& SingleND::kernelTable() {
    // Built on the first call and shared afterwards; the language makes this initialisation
    // thread-safe.
    static const KernelTable<Factory> table =
        conv_common::familyKernelTable<SingleND, SingleNDLogic, SingleAVX512FloatCore,
                                       SingleAVX2FloatCore, SingleSSE2FloatCore,
                                       SingleNOSIMDFloatCore>();
    return table;
}

std::shared_ptr<SingleND> SingleND::createBestCore(KernelContext context, int32_t datatype) {
    // The context plays no part in choosing the kernel; only the table and the datatype do.
    context.reset();
    return createFromTable(kernelTable(), datatype);
}

std::shared_ptr<Convolution> SingleND::create(KernelContext context, int32_t datatype,
                                              int32_t cout, int32_t cin) {
    // The context is passed by copy here because init still needs it below. An empty result means
    // no kernel for the type and is returned as is, whereas sizes below 1 make init throw.
    std::shared_ptr<SingleND> object = createBestCore(context, datatype);
    if (object) object->init(std::move(context), cout, cin);
    return object;
}

}  // namespace nodra::core::simd
