// The frame Winograd convolution (conv_frame_winograd.h): the frame copy, the
// weights regrouped by frame tap, and the Winograd object of the level over the
// copy's overlapping images.
#include "core/simd/conv_frame_winograd.h"

#include <algorithm>
#include <cstring>
#include <utility>
#include <vector>

#include "core/base/tensor.h"
#include "core/simd/aligned_alloc.h"
#include "core/simd/conv_family_common.h"
#include "core/simd/conv_winograd.h"
#include "core/simd/job.h"
#include "util/exceptions.h"

namespace nodra::core::simd {

namespace {

using conv_common::kInt32Max;

// Turns a kd x 3 x 3 convolution into a 3 x 3 one by treating the kd frames under the kernel as
// extra channels. Output frame f is one image of kd x Cg channels that starts at frame f x sd of a
// zero-padded, frame-major copy, so neighbouring images share frames instead of duplicating them.
// init comes first, then setWeights, then compute.
class FrameWinogradLogic final : public ConvolutionImpl<FrameWinograd, 1> {
public:
    explicit FrameWinogradLogic(std::shared_ptr<Winograd> winograd)
        : winograd_(std::move(winograd)) {}

    void init(KernelContext context, const int32_t* kernel, const int32_t* strides,
              const int32_t* pads, int32_t M, int32_t Cg) override {
        // Only the frame axis may have a free kernel length and stride. The product kd x Cg is
        // bounded because it becomes the int32 channel count of the Winograd object.
        if (kernel == nullptr || strides == nullptr || pads == nullptr || kernel[0] < 1 ||
            kernel[1] != 3 || kernel[2] != 3 || strides[0] < 1 || strides[1] != 1 ||
            strides[2] != 1 || pads[0] < 0 || M < 1 || Cg < 1 ||
            static_cast<int64_t>(kernel[0]) * Cg > kInt32Max) {
            throw util::exceptions::NodraInvalidLayer("Invalid frame convolution geometry.");
        }
        // Copied, not moved, because the Winograd object takes the context below.
        context_ = context;
        kd_ = kernel[0];
        sd_ = strides[0];
        padD_ = pads[0];
        m_ = M;
        cg_ = Cg;
        winograd_->init(std::move(context), pads[1], pads[2], 1, M, kd_ * Cg);
        weightsSet_ = false;
        // plan compares shapes only, so a changed kernel length, stride or pad would go unnoticed
        // unless the plan is dropped here.
        planned_ = false;
        frames_.reset();
    }

    // [M][Cg][kd][3][3] to [M][kd x Cg][3][3]: tap j of channel c becomes channel j x Cg + c.
    void setWeights(const ConstTensor& weights) override {
        const Shape& shape = weights.getShape();
        const std::vector<uint32_t> dims = {static_cast<uint32_t>(m_), static_cast<uint32_t>(cg_),
                                            static_cast<uint32_t>(kd_), 3, 3};
        if (weights.getDatatype() != util::kDatatypeFloat32 || shape.isUnsettled() ||
            shape.dims() != dims) {
            throw util::exceptions::NodraInvalidLayer("Invalid weight shape.");
        }
        const float* src = weights.getDataAs<float>();
        std::vector<float> regrouped(shape.elementCount());
        for (int64_t m = 0; m < m_; ++m) {
            for (int64_t c = 0; c < cg_; ++c) {
                for (int64_t j = 0; j < kd_; ++j) {
                    // Works in blocks of 9 taps. With Cg = 2 and kd = 3, tap 1 of channel 0 in
                    // filter 0 moves from block 1 to block (0 x 3 + 1) x 2 + 0 = 2, the same
                    // channel order the frame copy uses.
                    const float* from = src + ((m * cg_ + c) * kd_ + j) * 9;
                    std::copy(from, from + 9, regrouped.data() + ((m * kd_ + j) * cg_ + c) * 9);
                }
            }
        }
        const Shape stacked(std::vector<int32_t>{m_, kd_ * cg_, 3, 3});
        // The regrouped buffer is freed on return, so the Winograd object has to finish reading it
        // within this call.
        winograd_->setWeights(ConstTensor(regrouped.data(), stacked, util::kDatatypeFloat32, {}));
        weightsSet_ = true;
    }

    void setBias(const ConstTensor& bias) override { winograd_->setBias(bias); }

    void setActivation(std::shared_ptr<Activation> activation) override {
        // The base call comes before the test of posActivation, which is a member of the base.
        ConvolutionImpl<FrameWinograd, 1>::setActivation(activation);
        if (posActivation) {
            // A positional activation is not forwarded, and a previously fused one is removed;
            // compute then throws until the activation is replaced or cleared.
            winograd_->clearActivation();
        } else {
            winograd_->setActivation(std::move(activation));
        }
    }
    void clearActivation() override {
        ConvolutionImpl<FrameWinograd, 1>::clearActivation();
        winograd_->clearActivation();
    }

    // Returns false whatever the shapes, as compute has no path that adds an addend.
    bool prepare(const ConstTensor& /*addend*/, const Shape& /*outputShape*/) override {
        return false;
    }

    void compute(const Tensor& output, const ConstTensor& input) override {
        conv_common::checkComputeTensors(weightsSet_, output, input);
        if (posActivation) {
            throw util::exceptions::NodraUnsupportLayer(
                "FrameWinograd takes no positional activation.");
        }
        const Shape& outShape = output.getShape();
        const Shape& inShape = input.getShape();
        // Validates the shapes and allocates the frame copy, so it must precede the uses of the
        // dimensions and of frames_ below.
        plan(outShape, inShape);
        const std::vector<uint32_t>& in = inShape.dims();
        const std::vector<uint32_t>& out = outShape.dims();
        const int64_t plane = static_cast<int64_t>(in[3]) * in[4];
        const int64_t outPlane = static_cast<int64_t>(out[3]) * out[4];
        const int64_t frameFloats = plane * cg_;
        // The image batch is the output depth, since each output frame is one two-dimensional
        // convolution.
        const Shape images(
            std::vector<uint32_t>{out[2], static_cast<uint32_t>(kd_ * cg_), in[3], in[4]});
        const Shape outImages(std::vector<uint32_t>{out[2], out[1], out[3], out[4]});
        const float* src = input.getDataAs<float>();
        float* dst = output.getMutableDataAs<float>();
        for (uint32_t n = 0; n < in[0]; ++n) {
            const float* image = src + static_cast<int64_t>(n) * inShape.strides()[0];
            // All batch items reuse the one frame copy, so an item's planes must be in place
            // before its convolution starts, and that must end before the next item is copied. The
            // zero frames are never overwritten and serve every item.
            runJobs(copyJobs_, context_, [&](int32_t i) { copyPlanes(image, copyJobs_[i]); });
            // Input images advance by sd frames and their channels by one plane. Outputs are
            // channel-major: an image advances by one plane and a channel by the whole output
            // depth, so with 5 output frames channel 1 of frame 2 is plane 1 x 5 + 2 = 7.
            const Winograd::Planes planes{
                frames_.get(), sd_ * frameFloats,
                plane,         dst + static_cast<int64_t>(n) * outShape.strides()[0],
                outPlane,      static_cast<int64_t>(out[2]) * outPlane};
            winograd_->computePlanes(outImages, images, planes);
        }
    }

    const char* getAlgorithmName() const override { return "FrameWinograd"; }
    IsaLevel getIsaLevel() const override { return winograd_->getIsaLevel(); }
    uint64_t getPlanCount() const override { return planCount_; }

private:
    // Copies the input frames of one job's planes (frame-major, channel within frame)
    // into the frame copy; the padding frames were zeroed by the plan.
    void copyPlanes(const float* image, const JobRecord& record) const {
        for (int32_t i = record.begin; i < record.end; ++i) {
            const int64_t p = static_cast<int64_t>(copyBegin_) + i;
            // With Cg = 2, padD = 1 and copyBegin_ = 2, i = 3 gives p = 5, hence input frame 5 / 2
            // - 1 = 1 and channel 1, read from source plane depth + 1. Jobs start at the first
            // input frame, so the frame index is not negative.
            const int64_t frame = p / cg_ - padD_;
            const int64_t c = p % cg_;
            std::memcpy(frames_.get() + p * plane_, image + (c * depth_ + frame) * plane_,
                        static_cast<size_t>(plane_) * sizeof(float));
        }
    }

    // The frame copy for these shapes: the frames the outputs read, zero past the
    // input; the copy jobs over the input's frames.
    void plan(const Shape& outShape, const Shape& inShape) {
        if (planned_ && outShape == outShape_ && inShape == inShape_) return;
        // Cleared before any check or allocation, so an exception on the way cannot leave a
        // half-built plan marked as valid.
        planned_ = false;
        const std::vector<uint32_t>& in = inShape.dims();
        const std::vector<uint32_t>& out = outShape.dims();
        bool ok = !outShape.isUnsettled() && !inShape.isUnsettled() && outShape.rank() == 5 &&
                  inShape.rank() == 5 && out[0] == in[0] && out[1] == static_cast<uint32_t>(m_) &&
                  in[1] == static_cast<uint32_t>(cg_) && out[2] > 0;
        for (uint32_t d = 0; ok && d < 5; ++d) ok = out[d] <= kInt32Max && in[d] <= kInt32Max;
        // The output depth alone sets how many frames are read, which makes the end padding
        // implicit. For 4 output frames, sd = 2 and kd = 3 it is 3 x 2 + 3 = 9.
        const int64_t frames = ok ? (static_cast<int64_t>(out[2]) - 1) * sd_ + kd_ : 0;
        const int64_t plane = ok ? static_cast<int64_t>(in[3]) * in[4] : 0;
        // Plane indices of the copy are kept as int32 in the jobs and in copyBegin_.
        ok = ok && frames * cg_ <= kInt32Max;
        if (!ok) {
            throw util::exceptions::NodraInvalidLayer(
                util::concatMessage("Convolution: input ", inShape.toString(), " and output ",
                                    outShape.toString(), " do not match the parameters."));
        }
        depth_ = in[2];
        plane_ = plane;
        allocateAlignedFloats(frames_, static_cast<uint64_t>(frames * cg_ * plane));
        // The input's frames fill [padD, padD + depth) of the copy; the rest is zero.
        const int64_t first = std::min<int64_t>(padD_, frames);
        // Input frames past the last one read are left out. With 9 frames, padD = 1 and depth 6
        // the input fills frames 1 to 6, while 0, 7 and 8 are zeroed.
        const int64_t last = std::min<int64_t>(padD_ + depth_, frames);
        std::fill(frames_.get(), frames_.get() + first * cg_ * plane, 0.0f);
        std::fill(frames_.get() + std::max(first, last) * cg_ * plane,
                  frames_.get() + frames * cg_ * plane, 0.0f);
        const int32_t planes = static_cast<int32_t>(std::max<int64_t>(0, last - first) * cg_);
        const int32_t threads = conv_common::poolThreads(context_);
        copyJobs_.split(planes, threads, 0);
        copyBegin_ = static_cast<int32_t>(first * cg_);
        outShape_ = outShape;
        inShape_ = inShape;
        planned_ = true;
        // Counts rebuilt plans, not computes: repeated shapes leave it alone, and init does not
        // reset it.
        ++planCount_;
    }

    std::shared_ptr<Winograd> winograd_;
    KernelContext context_;
    int32_t kd_ = 1;
    int32_t sd_ = 1;
    int32_t padD_ = 0;
    int32_t m_ = 1;
    int32_t cg_ = 1;
    bool weightsSet_ = false;
    bool planned_ = false;
    uint64_t planCount_ = 0;
    Shape outShape_;
    Shape inShape_;
    int64_t depth_ = 0;
    int64_t plane_ = 0;
    // First plane of the copy that holds input, the offset added to every job index.
    int32_t copyBegin_ = 0;
    // Holds the frames of one batch item and is rewritten by each compute, so computes on one
    // object must not overlap.
    std::shared_ptr<float> frames_;
    Job copyJobs_;
};

}  // namespace

bool FrameWinograd::isSupported(KernelContext context, int32_t datatype, int32_t r,
                                const int32_t* kernel, const int32_t* strides,
                                const int32_t* dilations, int32_t group, int32_t Cg) {
    if (r != 3 || kernel == nullptr || strides == nullptr || dilations == nullptr || group != 1) {
        return false;
    }
    // Mirrors the geometry init accepts and adds the dilation test, as init receives no dilations.
    // Pads are not a parameter here; init checks the frame pad.
    if (kernel[0] < 1 || kernel[1] != 3 || kernel[2] != 3 || strides[0] < 1 || strides[1] != 1 ||
        strides[2] != 1 || !conv_common::allEqual(dilations, 3, 1)) {
        return false;
    }
    if (static_cast<int64_t>(kernel[0]) * Cg > kInt32Max) return false;
    return isConvolutionTypeSupported(std::move(context), datatype);
}

const KernelTable<FrameWinograd::Factory>& FrameWinograd::kernelTable() {
    // Built on the first call and shared by all later ones.
    static const KernelTable<Factory> table =
        overWinogradTable<FrameWinograd, FrameWinogradLogic>();
    return table;
}

std::shared_ptr<Convolution> FrameWinograd::create(KernelContext context, int32_t datatype,
                                                   const int32_t* kernel, const int32_t* strides,
                                                   const int32_t* pads, int32_t M, int32_t Cg) {
    std::shared_ptr<FrameWinograd> object = createFromTable(kernelTable(), datatype);
    // A null object is returned as it is, while a geometry that init rejects raises an exception.
    if (object) object->init(std::move(context), kernel, strides, pads, M, Cg);
    return object;
}

}  // namespace nodra::core::simd
