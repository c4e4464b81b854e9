#include "core/graph/layer/lstm_layer.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>
#include <utility>

#include "core/base/parallel_for.h"
#include "core/graph/blob.h"
#include "core/graph/layer/rnn_names.h"
#include "core/graph/layer_builder_conventions.h"
#include "core/simd/activation.h"
#include "core/simd/activation_exponential.h"
#include "core/simd/simd_blas_module.h"
#include "core/tensor_op/matmul.h"
#include "util/datatype.h"
#include "util/exceptions.h"
#include "util/ptree.h"
#include "util/thread_pool.h"

namespace nodra::core {

using util::exceptions::NodraInvalidLayer;
using util::exceptions::NodraLayerInitializeFailed;
using util::exceptions::NodraUnsupportedDnnLayer;
using util::ptree::IPTree;

namespace lstm {

// Input positions.
constexpr size_t kX = 0;
constexpr size_t kW = 1;
constexpr size_t kR = 2;
constexpr size_t kB = 3;
constexpr size_t kSequenceLens = 4;
constexpr size_t kInitialH = 5;
constexpr size_t kInitialC = 6;
constexpr size_t kP = 7;

// Activation codes of the recurrent layers' name map.
enum Code : int32_t {
    kRelu = 0,
    kTanh = 1,
    kSigmoid = 2,
    kAffine = 3,
    kLeakyRelu = 4,
    kThresholdedRelu = 5,
    kScaledTanh = 6,
    kHardSigmoid = 7,
    kElu = 8,
    kSoftsign = 9,
    kSoftplus = 10,
};

// Default alpha of a code that takes one (codes 3 to 8).
float defaultAlpha(int32_t code) {
    switch (code) {
        case kLeakyRelu:
            return 0.01f;
        case kHardSigmoid:
            return 0.2f;
        case kElu:
            return 1.0f;
        default:
            return 0.0f;
    }
}

bool takesAlpha(int32_t code) { return code >= kAffine && code <= kElu; }
bool takesBeta(int32_t code) {
    return code == kAffine || code == kScaledTanh || code == kHardSigmoid;
}
float defaultBeta(int32_t code) { return code == kHardSigmoid ? 0.5f : 0.0f; }

// One activation function with its parameters; an unknown code is the identity.
struct LstmActivation {
    int32_t code = -1;
    float alpha = 0.0f;
    float beta = 0.0f;

    float operator()(float x) const {
        switch (code) {
            case kRelu:
                return x > 0.0f ? x : 0.0f;  // a NaN gives 0
            case kTanh:
                return std::tanh(x);
            case kSigmoid:
                return 1.0f / (std::exp(-x) + 1.0f);
            case kAffine:
                return alpha * x + beta;
            case kLeakyRelu:
                return x >= 0.0f ? x : x * alpha;
            case kThresholdedRelu:
                return x >= alpha ? x : 0.0f;
            case kScaledTanh:
                return alpha * std::tanh(beta * x);
            case kHardSigmoid:
                return std::min(std::max(alpha * x + beta, 0.0f), 1.0f);
            case kElu:
                return x >= 0.0f ? x : (std::exp(x) - 1.0f) * alpha;
            case kSoftsign:
                return x / (std::fabs(x) + 1.0f);
            case kSoftplus:
                return std::log(std::exp(x) + 1.0f);
            default:
                return x;
        }
    }

    // The instruction-set kernel for sigmoid and tanh; null for the other codes.
    std::shared_ptr<simd::ActivationNormal> kernel;

    void apply(float* data, int32_t count) const {
        if (kernel) {
            kernel->apply(data, count);
            return;
        }
        for (int32_t k = 0; k < count; ++k) data[k] = (*this)(data[k]);
    }
};

LstmActivation makeActivation(int32_t code, float alpha, float beta, const KernelContext& context) {
    LstmActivation a{code, alpha, beta, nullptr};
    std::shared_ptr<simd::Activation> kernel;
    if (code == kSigmoid) kernel = simd::ActivationSigmoid::create(context, util::kDatatypeFloat32);
    if (code == kTanh) kernel = simd::ActivationTanh::create(context, util::kDatatypeFloat32);
    a.kernel = std::dynamic_pointer_cast<simd::ActivationNormal>(kernel);
    return a;
}

// x confined to [-clip, clip]; a NaN stays NaN.
inline float clampGate(float x, float clip) { return std::min(std::max(x, -clip), clip); }

// Everything the gate arithmetic of one step reads, for one direction.
struct LstmCell {
    const float* gates;  // [N, 4H] X W^T + h R^T, gate order i, o, f, c
    const float* wb;     // 4H input biases, or null
    const float* rb;     // 4H recurrence biases, or null
    const float* peep;   // 3H peepholes (i, o, f), or null
    const float* cPrev;  // [N, H]
    float* hNext;        // [N, H]
    float* cNext;        // [N, H]
    uint32_t H;
    float clip;  // > 0: clipping on
    bool coupled;
    LstmActivation f, g, h;

    // Units [j0, j1) of batch entry b, at most kSegment of them: the gate
    // pre-activations are gathered into arrays so the activations run as vector loops.
    // Each stage is its own loop over the units with the optional terms chosen outside
    // it, so the loops vectorize; every unit's operations and their order are those of
    // the formula (a missing peephole still adds its zero), so the bits do not depend
    // on the loops' shape.
    static constexpr uint32_t kSegment = 128;
    void segment(uint64_t b, uint32_t j0, uint32_t j1) const {
        float ip[kSegment], fp[kSegment], gp[kSegment], op[kSegment], hc[kSegment];
        const float* a = gates + b * 4 * H + j0;
        const float* cp = cPrev + b * H + j0;
        float* cOut = cNext + b * H + j0;
        float* hOut = hNext + b * H + j0;
        const uint32_t n = j1 - j0;
        // Gate k's sums of the two products, then its input and recurrence biases.
        const auto pre = [&](uint32_t k, float* out) {
            const float* v = a + k * H;
            if (wb) {
                const float* w = wb + k * H + j0;
                const float* r = rb + k * H + j0;
                for (uint32_t u = 0; u < n; ++u) out[u] = (v[u] + w[u]) + r[u];
            } else {
                std::copy_n(v, n, out);
            }
        };
        // Peephole k times the cell state c added to out (zero without peepholes).
        const auto peephole = [&](uint32_t k, const float* c, float* out) {
            if (peep) {
                const float* p = peep + k * H + j0;
                for (uint32_t u = 0; u < n; ++u) out[u] = out[u] + p[u] * c[u];
            } else {
                for (uint32_t u = 0; u < n; ++u) out[u] = out[u] + 0.0f;
            }
        };
        const auto clamp = [&](float* out) {
            if (clip > 0.0f) {
                for (uint32_t u = 0; u < n; ++u) out[u] = clampGate(out[u], clip);
            }
        };
        pre(0, ip);
        peephole(0, cp, ip);
        pre(3, gp);
        if (!coupled) {
            pre(2, fp);
            peephole(2, cp, fp);
        }
        clamp(ip);
        clamp(gp);
        if (!coupled) clamp(fp);
        const auto count = static_cast<int32_t>(n);
        f.apply(ip, count);
        g.apply(gp, count);
        if (!coupled) f.apply(fp, count);
        // c = forget * c_prev + i * g, the forget gate 1 - i when coupled.
        if (coupled) {
            for (uint32_t u = 0; u < n; ++u) hc[u] = (1.0f - ip[u]) * cp[u] + ip[u] * gp[u];
        } else {
            for (uint32_t u = 0; u < n; ++u) hc[u] = fp[u] * cp[u] + ip[u] * gp[u];
        }
        std::copy_n(hc, n, cOut);
        pre(1, op);
        peephole(1, hc, op);
        clamp(op);
        f.apply(op, count);
        h.apply(hc, count);
        for (uint32_t u = 0; u < n; ++u) hOut[u] = op[u] * hc[u];
    }
};

// (batch, unit) pairs of one step per task.
constexpr int32_t kCellGrain = 2048;

// Whether a product of `work` multiply-adds runs on the calling thread: with the
// built-in BLAS module on a pool of several threads, when it is no more than one
// compute task's work (kMinTaskMultiplyAdds). Cut into pieces on the pool, such a
// product costs more in handover than it saves (bench/models vad_lstm's input
// projection, 16 x 256 x 64 on 4 threads).
bool productInline(const KernelContext& context, uint64_t work) {
    if (context.pluginBlas() || !context.builtinBlas()) return false;
    const std::shared_ptr<util::ThreadPool> pool = context.threadPool();
    if (!pool || pool->getThreadNum() < 2) return false;
    return util::tasksForWork(pool->getThreadNum(), work, util::kMinTaskMultiplyAdds) <= 1;
}

// Whether the two directions of a step this small run at once, one per thread: when
// a step's recurrent product runs on the caller (productInline) and its gate
// arithmetic is within one task (kCellGrain), so that splitting a step would gain
// little.
bool directionsAtOnce(const KernelContext& context, int32_t directions, uint64_t N, uint64_t H) {
    return directions == 2 && N * H <= static_cast<uint64_t>(kCellGrain) &&
           productInline(context, N * 4 * H * H);
}

}  // namespace lstm

struct LSTMLayer::Work {
    uint64_t T = 0;
    uint64_t N = 0;
    uint64_t H = 0;
    bool lens = false;
    bool atOnce = false;  // directionsAtOnce: one lane per direction
    KernelContext context;
    // The storage of one direction's steps; one lane serves both directions in turn
    // unless they run at once.
    struct Lane {
        std::unique_ptr<Tensor> projection;  // [T*N, 4H], X W^T of every step
        std::unique_ptr<Tensor> stepGates;   // [N, 4H], the gathered gates of a masked step
        std::unique_ptr<Tensor> state[4];    // [N, H] each: h current, h free, c current, c free
        // Step t's rows of the projection as the recurrent product's output.
        std::vector<Tensor> stepRows;
        // The given h0 of the lane's direction as the first step's [N, H] operand,
        // re-pointed at each run's h0.
        ConstTensor h0Rows{nullptr, Shape(), 0, KernelContext()};
    };
    Lane lanes[2];  // the second one only when atOnce
    // The three functions of each direction.
    std::vector<lstm::LstmActivation> activations;
    // Direction d's operands: X as [T*N, I], its W [4H, I] and its R [4H, H]. Their
    // shapes are made once for the input width I; each run re-points the views at
    // its data, so a prediction allocates nothing for them.
    struct Operands {
        ConstTensor x{nullptr, Shape(), 0, KernelContext()};
        ConstTensor w{nullptr, Shape(), 0, KernelContext()};
        ConstTensor r{nullptr, Shape(), 0, KernelContext()};
    };
    Operands operands[2];
    bool operandShapesMade = false;
    uint64_t I = 0;
    Shape xShape, wShape, rShape;
};

LSTMLayer::OnnxBuilder::OnnxBuilder(IPTree& node, int32_t opset) {
    checkOpsetWindow(opset, 7);
    parseCommonNode(*this, kFormatOnnx, node);
    node.forEachAttribute([this, opset](IPTree& attribute, const std::string& name) {
        if (name == "activation_alpha") {
            activation_alpha = attribute.getFloatList("floats");
        } else if (name == "activation_beta") {
            activation_beta = attribute.getFloatList("floats");
        } else if (name == "clip") {
            clip = attribute.getFloat("f", 0.0f);
        } else if (name == "hidden_size") {
            hidden_size = attribute.getInt("i", 0);
        } else if (name == "input_forget") {
            input_forget = attribute.getInt("i", 0);
        } else if (name == "direction") {
            direction = rnnDirectionCode(attribute.getString("s", ""));
        } else if (name == "activations") {
            std::vector<int32_t> codes;
            for (const std::string& text : attribute.getStringList("strings")) {
                codes.push_back(rnnActivationCode(text));
            }
            activations = std::move(codes);
        } else if (name == "layout" && opset > 13) {
            const int32_t v = attribute.getInt("i", 0);
            layout = v;
            if (v == 1) {
                throw NodraLayerInitializeFailed(
                    "LSTM layer with the layout attribute with a value of 1 is not supported.");
            }
            if (v != 0) {
                throw NodraLayerInitializeFailed(
                    "Unexpected value of layout attribute: " + std::to_string(v) + ".");
            }
        } else {
            failUnknownAttribute(name);
        }
    });
}

std::shared_ptr<LayerBase> LSTMLayer::OnnxBuilder::build(
    const std::shared_ptr<NodraInstance>& instance) {
    auto layer = std::make_shared<LSTMLayer>(activation_alpha, activation_beta, activations, clip,
                                             direction, hidden_size, input_forget, layout);
    initLayer(*layer, instance);
    return layer;
}

LSTMLayer::LSTMLayer(const std::vector<float>& activationAlpha,
                     const std::vector<float>& activationBeta,
                     const std::optional<std::vector<int32_t>>& activations, float clip,
                     int32_t direction, int32_t hiddenSize, int32_t inputForget, int32_t layout)
    : clip_(clip),
      direction_(direction),
      hidden_size_(hiddenSize),
      input_forget_(inputForget),
      layout_(layout) {
    const std::vector<int32_t> defaults = direction == kBidirectional
                                              ? std::vector<int32_t>{2, 1, 1, 2, 1, 1}
                                              : std::vector<int32_t>{2, 1, 1};
    activations_ = activations ? *activations : defaults;
    default_activations_ = activations_.size() >= defaults.size() &&
                           std::equal(defaults.begin(), defaults.end(), activations_.begin());
    size_t nextAlpha = 0;
    size_t nextBeta = 0;
    for (int32_t code : activations_) {
        float a = 0.0f;
        float b = 0.0f;
        if (lstm::takesAlpha(code)) {
            a = nextAlpha < activationAlpha.size() ? activationAlpha[nextAlpha++]
                                                   : lstm::defaultAlpha(code);
        }
        if (lstm::takesBeta(code)) {
            b = nextBeta < activationBeta.size() ? activationBeta[nextBeta++]
                                                 : lstm::defaultBeta(code);
        }
        alpha_.push_back(a);
        beta_.push_back(b);
    }
}

LSTMLayer::~LSTMLayer() = default;

void LSTMLayer::fail(const std::string& message) {
    throw NodraInvalidLayer(name_, getDisplayType(), message);
}

void LSTMLayer::checkBlobs() {
    for (size_t i = 0; i < inputs_.size(); ++i) {
        std::shared_ptr<Blob> blob = getBlobAt(inputs_, i);
        if (blob && blob->isSequence()) fail("input blob type should not be Sequence");
    }
    std::shared_ptr<Blob> x = getBlobAt(inputs_, lstm::kX);
    std::shared_ptr<Blob> w = getBlobAt(inputs_, lstm::kW);
    std::shared_ptr<Blob> r = getBlobAt(inputs_, lstm::kR);
    if (!x || !w || !r) fail("Number of inputs must be 3 or more.");
    if (outputs_.empty()) fail("LSTM layer needs at least one output.");
    const int32_t type = x->getDatatype();
    const std::string typeName = util::datatypeName(type);
    if (!x->isFloatingPoint()) {
        fail(
            "Unexpected input[0] datatype. Expected is float32|float64|float16|bfloat16, but "
            "actual is " +
            typeName + " .");
    }
    for (size_t i : {lstm::kW, lstm::kR, lstm::kB, lstm::kInitialH, lstm::kInitialC, lstm::kP}) {
        std::shared_ptr<Blob> blob = getBlobAt(inputs_, i);
        if (blob && blob->getDatatype() != type) {
            fail("Unexpected input[" + std::to_string(i) + "] datatype. Expected is " + typeName +
                 " but actual is " + util::datatypeName(blob->getDatatype()) + " .");
        }
    }
    const Shape& xs = x->getShape();
    const Shape& ws = w->getShape();
    const Shape& rs = r->getShape();
    if (xs.rank() != 3) fail("Invalid X dim (only 3d).");
    if (ws.rank() != 3) fail("Invalid W dim (only 3d).");
    if (rs.rank() != 3) fail("Invalid R dim (only 3d).");
    // Dimensions compare as 32-bit signed values, as the attributes are.
    const auto dim = [](const Shape& s, int32_t axis) { return static_cast<int64_t>(s.dim(axis)); };
    if (dim(ws, -1) != dim(xs, -1)) fail("Dim X of tensor W must equal dim X of tensor X.");
    if (direction_ < kForward || direction_ > kBidirectional) fail("invalid direction is set");
    const int64_t nd = directionCount();
    const std::string when = direction_ == kForward   ? "1 when direction compute."
                             : direction_ == kReverse ? "1 when direction reverse."
                                                      : "2 when direction bidirectional.";
    if (dim(ws, -3) != nd) fail("Dim Z of tensor W must equal " + when);
    if (dim(rs, -3) != nd) fail("Dim Z of tensor R must equal " + when);
    if (hidden_size_ < 1) fail("hidden_size must have positive value.");
    const int64_t H = hidden_size_;
    if (dim(ws, -2) != 4 * H) fail("Dim Y of tensor W must equal 4 * hidden_size.");
    if (dim(rs, -2) != 4 * H) fail("Dim Y of tensor R must equal 4 * hidden_size.");
    if (dim(rs, -1) != H) fail("Dim X of tensor R must equal hidden_size.");
    if (std::shared_ptr<Blob> b = getBlobAt(inputs_, lstm::kB)) {
        const Shape& s = b->getShape();
        if (s.rank() != 2) fail("Invalid B dim (only 2d).");
        if (dim(s, -2) != nd) fail("Dim Y of tensor B must equal " + when);
        if (dim(s, -1) != 8 * H) fail("Dim X of tensor B must equal 8 * hidden_size.");
    }
    if (std::shared_ptr<Blob> lens = getBlobAt(inputs_, lstm::kSequenceLens)) {
        const int32_t lensType = lens->getDatatype();
        if (lensType != util::kDatatypeInt32 && lensType != util::kDatatypeInt64) {
            fail("Unexpected input[4] datatype. Expected is int32|int64, but actual is " +
                 util::datatypeName(lensType) + " .");
        }
        if (lens->getShape().rank() != 1) fail("Invalid SEQUENCE_LENS dim (only 1d).");
        if (dim(lens->getShape(), -1) != dim(xs, -2)) {
            fail("Dim X of tensor SEQUENCE_LENS must equal dim Y of tensor X.");
        }
    }
    for (const auto& [position, label] :
         {std::pair<size_t, const char*>{lstm::kInitialH, "INITIAL_H"},
          std::pair<size_t, const char*>{lstm::kInitialC, "INITIAL_C"}}) {
        std::shared_ptr<Blob> state = getBlobAt(inputs_, position);
        if (!state) continue;
        const Shape& s = state->getShape();
        const std::string tensor = std::string("tensor ") + label;
        if (s.rank() != 3) fail(std::string("Invalid ") + label + " dim (only 3d).");
        if (dim(s, -2) != dim(xs, -2))
            fail("Dim Y of " + tensor + " must equal dim Y of tensor X.");
        if (dim(s, -3) != nd) fail("Dim Z of " + tensor + " must equal " + when);
        if (dim(s, -1) != H) fail("Dim X of " + tensor + " must equal hidden_size.");
    }
    if (std::shared_ptr<Blob> p = getBlobAt(inputs_, lstm::kP)) {
        const Shape& s = p->getShape();
        if (s.rank() != 2) fail("Invalid P dim (only 2d).");
        if (dim(s, -2) != nd) fail("Dim Y of tensor P must equal " + when);
        if (dim(s, -1) != 3 * H) fail("Dim X of tensor P must equal 3 * hidden_size.");
    }
    // The functions of a direction are three consecutive codes.
    if (activations_.size() < static_cast<size_t>(3 * nd)) {
        fail("activations must hold 3 functions per direction.");
    }
}

OutputShapeInfoList LSTMLayer::inferOutputShapes() {
    const Shape& xs = lockBlob(inputs_, lstm::kX)->getShape();
    const auto nd = static_cast<uint32_t>(directionCount());
    const uint32_t T = xs.dim(-3);
    const uint32_t N = xs.dim(-2);
    const auto H = static_cast<uint32_t>(hidden_size_);
    OutputShapeInfoList shapes;
    for (size_t k = 0; k < std::min<size_t>(outputs_.size(), 3); ++k) {
        if (k == 0) {
            shapes.emplace_back(Shape(T, nd, N, H));
        } else {
            shapes.emplace_back(Shape(nd, N, H));
        }
    }
    return shapes;
}

DatatypeList LSTMLayer::inferOutputDatatypes() {
    const int32_t type = lockBlob(inputs_, lstm::kX)->getDatatype();
    return DatatypeList(std::min<size_t>(outputs_.size(), 3), type);
}

void LSTMLayer::computeCpu() {
    using lstm::LstmActivation;
    const KernelContext context = kernelContext();
    const auto readOptional = [this](size_t position) -> std::shared_ptr<ConstTensor> {
        std::shared_ptr<Blob> blob = getBlobAt(inputs_, position);
        return blob ? blob->getTensorForRead(util::kDatatypeFloat32) : nullptr;
    };
    const auto writeOptional = [this](size_t position) -> std::shared_ptr<Tensor> {
        std::shared_ptr<Blob> blob = getBlobAt(outputs_, position);
        return blob ? blob->getTensorForWrite(util::kDatatypeFloat32) : nullptr;
    };
    std::shared_ptr<ConstTensor> x =
        lockBlob(inputs_, lstm::kX)->getTensorForRead(util::kDatatypeFloat32);
    const std::shared_ptr<Blob> wBlob = lockBlob(inputs_, lstm::kW);
    std::shared_ptr<ConstTensor> w = wBlob->getTensorForRead(util::kDatatypeFloat32);
    std::shared_ptr<ConstTensor> r =
        lockBlob(inputs_, lstm::kR)->getTensorForRead(util::kDatatypeFloat32);
    std::shared_ptr<ConstTensor> bias = readOptional(lstm::kB);
    std::shared_ptr<ConstTensor> lensTensor = readOptional(lstm::kSequenceLens);
    std::shared_ptr<ConstTensor> h0 = readOptional(lstm::kInitialH);
    std::shared_ptr<ConstTensor> c0 = readOptional(lstm::kInitialC);
    std::shared_ptr<ConstTensor> peep = readOptional(lstm::kP);
    std::shared_ptr<Tensor> y = writeOptional(0);
    std::shared_ptr<Tensor> yh = writeOptional(1);
    std::shared_ptr<Tensor> yc = writeOptional(2);

    const Shape& xs = x->getShape();
    const uint64_t T = xs.dim(-3);
    const uint64_t N = xs.dim(-2);
    const uint64_t I = xs.dim(-1);
    const uint64_t H = static_cast<uint64_t>(hidden_size_);
    const uint64_t limit = std::numeric_limits<int32_t>::max();
    // The products take 32-bit sizes and leading dimensions.
    if (T * N > limit || 4 * H > limit || I > limit || N * H > limit) {
        fail("LSTM sizes exceed the 32-bit range of the matrix products.");
    }

    // Sequence lengths: each within [0, T], so no step reads before or past X.
    std::vector<uint64_t>& lengths = lengths_;
    lengths.assign(N, T);
    if (lensTensor) {
        const float* lens = lensTensor->getDataAs<float>();
        for (uint64_t b = 0; b < N; ++b) {
            const float v = lens[b];
            if (!(v >= 0.0f && v <= static_cast<float>(T))) {
                fail("sequence_lens values must lie in [0, seq_length].");
            }
            // Also in integers: float32 may round a large T upwards.
            lengths[b] = std::min<uint64_t>(static_cast<uint64_t>(v), T);
        }
    }

    const uint64_t G = 4 * H;
    const int32_t nd = directionCount();
    const bool atOnce = lstm::directionsAtOnce(context, nd, N, H);
    Work& work = cpuWork(T, N, H, lensTensor != nullptr, atOnce, context);
    const Shape& stateShape = work.lanes[0].state[0]->getShape();
    const uint64_t stateCount = N * H;
    const auto rows = static_cast<int32_t>(T * N);
    const auto g32 = static_cast<int32_t>(G);
    const auto i32 = static_cast<int32_t>(I);

    // Direction d's operands (Work::Operands), pointed at this run's X, W and R.
    using Operands = Work::Operands;
    if (!work.operandShapesMade || work.I != I) {
        work.xShape = Shape(std::vector<uint64_t>{T * N, I});
        work.wShape = Shape(std::vector<uint64_t>{G, I});
        work.rShape = Shape(std::vector<uint64_t>{G, H});
        work.I = I;
        work.operandShapesMade = true;
    }
    const auto operands = [&](int32_t d) -> const Operands& {
        Operands& m = work.operands[d];
        m.x.rebind(x->getData(), work.xShape, x->getDatatype(), x->getOwner());
        m.w.rebind(w->getDataAs<float>() + d * G * I, work.wShape, util::kDatatypeFloat32,
                   w->getOwner());
        m.r.rebind(r->getDataAs<float>() + d * G * H, work.rShape, util::kDatatypeFloat32,
                   r->getOwner());
        return m;
    };

    // Input projection of every step of direction d at once: [T*N, I] x [4H, I]^T,
    // on the caller when it is small (productInline).
    const bool projectInline = lstm::productInline(context, static_cast<uint64_t>(rows) * G * I);
    const auto project = [&](int32_t d, const Operands& m, Tensor& projection) {
        const ConstTensor& xMatrix = m.x;
        const ConstTensor& wMatrix = m.w;
        std::optional<blas::SimdBlasModule::SingleThreadScope> inlineProduct;
        if (projectInline) inlineProduct.emplace(*context.builtinBlas());
        // One row (a single step of batch 1) is refused by the packed form.
        const blas::SgemmPackedB* packedW = nullptr;
        if (rows > 1 && wBlob->isConstant() && PackedConstantB::fits(g32, i32)) {
            packedW = packedW_[d].get(*wBlob, wMatrix, g32, i32,
                                      [&] { return tensor_op::packGemmB(wMatrix, g32, i32, i32); });
        }
        if (packedW == nullptr || !tensor_op::gemmPackedB(false, rows, g32, i32, 1.0f, xMatrix, i32,
                                                          *packedW, 0.0f, projection, g32)) {
            tensor_op::gemm(false, true, rows, g32, i32, 1.0f, xMatrix, i32, wMatrix, i32, 0.0f,
                            projection, g32);
        }
    };

    // The steps of direction d over its projection in `lane`; onCaller: the gate
    // arithmetic runs on the calling thread instead of the pool.
    const auto recur = [&](int32_t d, const Operands& m, Work::Lane& lane, bool onCaller) {
        const bool reverse = direction_ == kReverse || d == 1;
        const ConstTensor& rMatrix = m.r;
        std::unique_ptr<Tensor>* state = lane.state;
        lstm::LstmCell cell{};
        cell.wb = bias ? bias->getDataAs<float>() + d * 2 * G : nullptr;
        cell.rb = bias ? cell.wb + G : nullptr;
        cell.peep = peep ? peep->getDataAs<float>() + d * 3 * H : nullptr;
        cell.H = static_cast<uint32_t>(H);
        cell.clip = clip_;
        cell.coupled = input_forget_ != 0;
        cell.f = work.activations[3 * d];
        cell.g = work.activations[3 * d + 1];
        cell.h = work.activations[3 * d + 2];

        const float* hPrev = nullptr;
        const float* cPrev = nullptr;
        // The first step reads h0 when given; every later one state[0], where the step
        // before left its h.
        const ConstTensor* h0Matrix = nullptr;
        if (h0) {
            lane.h0Rows.rebind(h0->getDataAs<float>() + d * stateCount, stateShape,
                               util::kDatatypeFloat32, context);
            h0Matrix = &lane.h0Rows;
            hPrev = h0->getDataAs<float>() + d * stateCount;
        } else {
            std::fill_n(state[0]->getMutableDataAs<float>(), stateCount, 0.0f);
            hPrev = state[0]->getDataAs<float>();
        }
        if (c0) {
            cPrev = c0->getDataAs<float>() + d * stateCount;
        } else {
            std::fill_n(state[2]->getMutableDataAs<float>(), stateCount, 0.0f);
            cPrev = state[2]->getDataAs<float>();
        }
        float* proj = lane.projection->getMutableDataAs<float>();
        if (T == 0) return;
        // The steps' recurrent products gates += h R^T: one geometry over [N, H]
        // states and [N, 4H] gate rows, checked once.
        const tensor_op::GemmSteps recurrent(
            false, true, static_cast<int32_t>(N), static_cast<int32_t>(G), static_cast<int32_t>(H),
            *state[0], static_cast<int32_t>(H), rMatrix, static_cast<int32_t>(H),
            lensTensor ? *lane.stepGates : lane.stepRows[0], static_cast<int32_t>(G));
        const float* rData = rMatrix.getDataAs<float>();
        for (uint64_t s = 0; s < T; ++s) {
            const bool last = s + 1 == T;
            // Time index of batch entry b at processing step s; entries past their
            // length are masked (their state carries over, Y holds zeros at s).
            const auto timeOf = [&](uint64_t b) { return reverse ? lengths[b] - 1 - s : s; };
            float* gates = nullptr;
            Tensor* gateMatrix = nullptr;
            if (lensTensor) {
                gateMatrix = lane.stepGates.get();
                gates = gateMatrix->getMutableDataAs<float>();
                for (uint64_t b = 0; b < N; ++b) {
                    float* row = gates + b * G;
                    if (s < lengths[b]) {
                        std::copy_n(proj + (timeOf(b) * N + b) * G, G, row);
                    } else {
                        std::fill_n(row, G, 0.0f);
                    }
                }
            } else {
                gateMatrix = &lane.stepRows[timeOf(0)];
                gates = gateMatrix->getMutableDataAs<float>();
            }
            const ConstTensor& hMatrix = s == 0 && h0Matrix != nullptr ? *h0Matrix : *state[0];
            recurrent.run(1.0f, hMatrix.getDataAs<float>(), rData, 1.0f, gates);

            float* hNext = last && yh ? yh->getMutableDataAs<float>() + d * stateCount
                                      : state[1]->getMutableDataAs<float>();
            float* cNext = last && yc ? yc->getMutableDataAs<float>() + d * stateCount
                                      : state[3]->getMutableDataAs<float>();
            cell.gates = gates;
            cell.cPrev = cPrev;
            cell.hNext = hNext;
            cell.cNext = cNext;
            float* yData = y ? y->getMutableDataAs<float>() : nullptr;
            const float* hIn = hPrev;
            const auto body = [&](int32_t first, int32_t end) {
                uint64_t e = static_cast<uint64_t>(first);
                const auto last = static_cast<uint64_t>(end);
                while (e < last) {
                    const uint64_t b = e / H;
                    const auto j0 = static_cast<uint32_t>(e % H);
                    const auto j1 = static_cast<uint32_t>(std::min<uint64_t>(
                        {H, j0 + uint64_t{lstm::LstmCell::kSegment}, j0 + (last - e)}));
                    const uint64_t row = b * H;
                    if (s >= lengths[b]) {
                        // Masked: the state carries over, Y holds zeros at step s.
                        std::copy(hIn + row + j0, hIn + row + j1, hNext + row + j0);
                        std::copy(cell.cPrev + row + j0, cell.cPrev + row + j1, cNext + row + j0);
                        if (yData) {
                            std::fill_n(yData + ((s * nd + d) * N + b) * H + j0, j1 - j0, 0.0f);
                        }
                    } else {
                        cell.segment(b, j0, j1);
                        if (yData) {
                            std::copy(hNext + row + j0, hNext + row + j1,
                                      yData + ((timeOf(b) * nd + d) * N + b) * H + j0);
                        }
                    }
                    e = row + j1;
                }
            };
            if (onCaller) {
                body(0, static_cast<int32_t>(stateCount));
            } else {
                parallelForOwner(context, 0, static_cast<int32_t>(stateCount), lstm::kCellGrain,
                                 body);
            }
            hPrev = hNext;
            cPrev = cNext;
            std::swap(state[0], state[1]);
            std::swap(state[2], state[3]);
        }
    };

    if (!work.atOnce) {
        for (int32_t d = 0; d < nd; ++d) {
            const Operands& m = operands(d);
            project(d, m, *work.lanes[0].projection);
            recur(d, m, work.lanes[0], false);
        }
        return;
    }
    // Both projections on the whole pool, then the two chains of steps side by side,
    // each on one thread with its products there too.
    for (int32_t d = 0; d < nd; ++d) operands(d);
    const Operands* m = work.operands;
    for (int32_t d = 0; d < nd; ++d) project(d, m[d], *work.lanes[d].projection);
    const std::shared_ptr<util::ThreadPool> pool = context.threadPool();
    const std::shared_ptr<blas::SimdBlasModule> simd = context.builtinBlas();
    if (!pool || !simd) fail("the engine instance is gone.");
    blas::SimdBlasModule::SingleThreadScope inlineProducts(*simd);
    util::parallelFor(*pool, 0, nd, 1, [&](int32_t from, int32_t to) {
        for (int32_t d = from; d < to; ++d) recur(d, m[d], work.lanes[d], true);
    });
}

LSTMLayer::Work& LSTMLayer::cpuWork(uint64_t T, uint64_t N, uint64_t H, bool lens, bool atOnce,
                                    const KernelContext& context) {
    if (work_ && work_->T == T && work_->N == N && work_->H == H && work_->lens == lens &&
        work_->atOnce == atOnce && work_->context.sameAs(context)) {
        return *work_;
    }
    work_.reset();
    auto work = std::make_unique<Work>();
    work->T = T;
    work->N = N;
    work->H = H;
    work->lens = lens;
    work->atOnce = atOnce;
    work->context = context;
    const uint64_t G = 4 * H;
    const auto matrix = [&context](uint64_t rows, uint64_t columns) {
        return makeWorkTensor(Shape(std::vector<uint64_t>{rows, columns}), util::kDatatypeFloat32,
                              context);
    };
    for (int32_t k = 0; k < (atOnce ? 2 : 1); ++k) {
        Work::Lane& lane = work->lanes[k];
        lane.projection = matrix(T * N, G);
        if (lens) lane.stepGates = matrix(N, G);
        for (auto& s : lane.state) s = matrix(N, H);
        if (!lens) {
            const Shape rows(std::vector<uint64_t>{N, G});
            float* proj = lane.projection->getMutableDataAs<float>();
            lane.stepRows.reserve(T);
            for (uint64_t t = 0; t < T; ++t) {
                lane.stepRows.emplace_back(proj + t * N * G, rows, util::kDatatypeFloat32, context);
            }
        }
    }
    for (size_t k = 0; k < activations_.size(); ++k) {
        work->activations.push_back(
            lstm::makeActivation(activations_[k], alpha_[k], beta_[k], context));
    }
    work_ = std::move(work);
    return *work_;
}

void LSTMLayer::clearCache() {
    work_.reset();
    for (PackedConstantB& packed : packedW_) packed.reset();
}

bool LSTMLayer::isDnnSupported() {
    std::shared_ptr<dnn::DnnAcceleratorModule> module = getDnnModule();
    if (!module) return false;
    const auto inputRecord = [this](size_t position) {
        std::shared_ptr<Blob> blob = getBlobAt(inputs_, position);
        return blob ? blob->getSettledDims() : dnn::absentDescriptor();
    };
    const OutputShapeInfoList shapes = inferOutputShapes();
    dnn::DnnShapeDescriptor out[3] = {dnn::absentDescriptor(), dnn::absentDescriptor(),
                                      dnn::absentDescriptor()};
    for (size_t k = 0; k < 3 && k < shapes.size(); ++k) {
        if (getBlobAt(outputs_, k)) out[k] = Blob::dimsOf(shapes[k].shape);
    }
    const dnn::DnnShapeDescriptor x = lockBlob(inputs_, lstm::kX)->getSettledDims();
    const dnn::DnnShapeDescriptor w = lockBlob(inputs_, lstm::kW)->getSettledDims();
    const dnn::DnnShapeDescriptor r = lockBlob(inputs_, lstm::kR)->getSettledDims();
    const dnn::DnnShapeDescriptor b = inputRecord(lstm::kB);
    const dnn::DnnShapeDescriptor lens = inputRecord(lstm::kSequenceLens);
    const dnn::DnnShapeDescriptor h0 = inputRecord(lstm::kInitialH);
    const dnn::DnnShapeDescriptor c0 = inputRecord(lstm::kInitialC);
    const dnn::DnnShapeDescriptor p = inputRecord(lstm::kP);
    return module->isLstmSupported(&out[0], &out[1], &out[2], &x, &w, &r, &b, &lens, &h0, &c0, &p,
                                   default_activations_ ? 1 : 0, direction_, input_forget_, layout_,
                                   clip_);
}

void LSTMLayer::computeDnn() {
    std::shared_ptr<dnn::DnnAcceleratorModule> module = getDnnModule();
    if (!module) {
        throw NodraUnsupportedDnnLayer(getDisplayType(), "accelerator module is not available.");
    }
    // Weights that may change between runs get a new handle every run.
    bool constantWeights = true;
    for (size_t position : {lstm::kW, lstm::kR, lstm::kB}) {
        std::shared_ptr<Blob> blob = getBlobAt(inputs_, position);
        if (blob && !blob->isConstant()) constantWeights = false;
    }
    if (!constantWeights) releaseDnnHandle();
    const auto readMemory = [this](size_t position) -> dnn::DnnMemoryRef {
        std::shared_ptr<Blob> blob = getBlobAt(inputs_, position);
        return blob ? blob->getDnnMemoryForRead() : dnn::DnnMemoryRef{};
    };
    const auto writeMemory = [this](size_t position) -> dnn::DnnMemoryRef {
        std::shared_ptr<Blob> blob = getBlobAt(outputs_, position);
        return blob ? blob->getDnnMemoryForWrite() : dnn::DnnMemoryRef{};
    };
    const dnn::DnnMemoryRef x = readMemory(lstm::kX);
    const dnn::DnnMemoryRef w = readMemory(lstm::kW);
    const dnn::DnnMemoryRef r = readMemory(lstm::kR);
    const dnn::DnnMemoryRef b = readMemory(lstm::kB);
    const dnn::DnnMemoryRef h0 = readMemory(lstm::kInitialH);
    const dnn::DnnMemoryRef c0 = readMemory(lstm::kInitialC);
    const dnn::DnnMemoryRef y = writeMemory(0);
    const dnn::DnnMemoryRef yh = writeMemory(1);
    const dnn::DnnMemoryRef yc = writeMemory(2);
    rebindOrCreateDnnHandle(
        module->updateLstmHandle(getDnnHandle(), y, yh, yc, x, w, r, b, h0, c0),
        [&] { return module->createLstmHandle(y, yh, yc, x, w, r, b, h0, c0, direction_); },
        getDisplayType(), "Cannot create LSTM handle.");
    module->runLstm(getDnnHandle());
}

}  // namespace nodra::core
