// Shared pieces of the convolution family tests: the fixture of a family's core
// tests at each level, fused activations with their double rules, one checked run
// of a case in which the addend (when given) enters together with the bias, before
// the activation, and the checks of a family's kernel forms, each forced on its own
// cases.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "core/simd/activation.h"
#include "core/simd/activation_exponential.h"
#include "core/simd/activation_piecewise.h"
#include "core/simd/activation_prelu.h"
#include "core/simd/conv_test_support.h"
#include "core/simd/kernel_forms.h"
#include "runtime/nodra_instance.h"
#include "support/float_blob.h"
#include "util/exceptions.h"

namespace nodra::test {

// The fixture of a family's core tests, one instance per level of Family's table:
// skipped where the row does not run here (support/kernel_table.h), with an
// instance of eight threads.
template <typename Family>
class ConvCoreLevelTest : public ::testing::TestWithParam<core::simd::IsaLevel> {
protected:
    void SetUp() override {
        if (!rowRunsHere(Family::kernelTable(), GetParam())) {
            GTEST_SKIP() << notRunHere(GetParam());
        }
        instance_ = std::make_shared<NodraInstance>(8);
    }
    std::shared_ptr<NodraInstance> instance_;
};

struct FusedActivation {
    std::string name;
    std::shared_ptr<core::Blob> blob;
    std::shared_ptr<core::simd::Activation> activation;
    std::function<double(double, size_t)> rule;
    std::shared_ptr<core::Blob> upper = nullptr;  // a second parameter blob
};

inline FusedActivation noActivation() { return {"none", nullptr, nullptr, nullptr}; }

inline FusedActivation reluActivation() {
    return {"Relu", nullptr, core::simd::ActivationRelu::create({}, 1),
            [](double v, size_t) { return v > 0.0 ? v : 0.0; }};
}

// Clip to [-0.5, 0.7]; the bounds' blobs ride along (blob and upper).
inline FusedActivation clipActivation() {
    FusedActivation f{"Clip", makeFloatBlob("min", core::Shape::makeScalar(), {-0.5f}), nullptr,
                      [](double v, size_t) { return v < -0.5 ? -0.5 : (v > 0.7 ? 0.7 : v); }};
    f.upper = makeFloatBlob("max", core::Shape::makeScalar(), {0.7f});
    f.activation = core::simd::ActivationClip::create({}, 1, core::floatTensorSource(f.blob),
                                                      core::floatTensorSource(f.upper));
    return f;
}

// LeakyRelu with slope 0.25: an activation that is no clamp.
inline FusedActivation leakyReluActivation() {
    return {"LeakyRelu", nullptr, core::simd::ActivationLeakyRelu::create({}, 1, 0.25f),
            [](double v, size_t) { return v < 0.0 ? 0.25 * v : v; }};
}

// HardSwish: on levels with fused multiply-adds an inline form that the sgemm's
// tiles apply in their registers.
inline FusedActivation hardSwishActivation() {
    return {"HardSwish", nullptr, core::simd::ActivationHardSwish::create({}, 1),
            [](double v, size_t) { return v * std::max(0.0, std::min(1.0, v / 6.0 + 0.5)); }};
}

// Swish has no inline form: the families run it as a pass over what they store.
inline FusedActivation swishActivation() {
    return {"Swish", nullptr, core::simd::ActivationSwish::create({}, 1),
            [](double v, size_t) { return v / (1.0 + std::exp(-v)); }};
}

// PRelu with a slope of the given dimensions, broadcast onto the output.
inline FusedActivation preluActivation(const std::vector<int32_t>& slopeDims,
                                       const std::vector<int32_t>& outDims, uint32_t seed) {
    std::mt19937 gen(seed);
    std::vector<float> slope(countOf(slopeDims));
    fillRandom(slope.data(), slope.size(), gen);
    FusedActivation f{"PRelu", makeFloatBlob("slope", shapeOf(slopeDims), slope), nullptr,
                      nullptr};
    f.activation = core::simd::ActivationPRelu::create({}, 1, core::floatTensorSource(f.blob));
    f.rule = [slope, slopeDims, outDims](double v, size_t i) {
        return v < 0.0 ? v * slope[broadcastIndex(slopeDims, outDims, i)] : v;
    };
    return f;
}

// Loads weights and bias, offers the addend (dims empty: none) and runs; then
// compares with activation(reference + addend). Returns whether prepare took it.
inline bool runAndCheck(core::simd::Convolution& conv, const ConvCase& c, uint32_t seed,
                        bool bias, const FusedActivation& act,
                        const std::vector<int32_t>& addDims,
                        const std::shared_ptr<NodraInstance>& instance, const std::string& what) {
    using core::ConstTensor;
    using core::Tensor;
    ConvData data(c, seed);
    conv.setWeights(ConstTensor(data.weights.data(), shapeOf(c.weightDims()), 1, {}));
    if (bias) {
        std::vector<int32_t> biasDims(c.input.size(), 1);
        biasDims[1] = c.M;
        conv.setBias(ConstTensor(data.bias.data(), shapeOf(biasDims), 1, {}));
    }
    if (act.activation) conv.setActivation(act.activation);
    const std::vector<int32_t> out = c.outputDims();
    GuardedFloats addend(addDims.empty() ? 1 : countOf(addDims));
    std::mt19937 gen(seed + 17);
    fillRandom(addend.data(), addend.size(), gen);
    bool taken = false;
    if (!addDims.empty()) {
        taken = conv.prepare(ConstTensor(addend.data(), shapeOf(addDims), 1, {}), shapeOf(out));
    }
    conv.compute(Tensor(data.output.data(), shapeOf(out), 1, kernelContextOf(instance)),
                 ConstTensor(data.input.data(), shapeOf(c.input), 1, kernelContextOf(instance)));
    const std::vector<RefValue> ref = referenceConvolution(
        c, data.input.data(), data.weights.data(), bias ? data.bias.data() : nullptr);
    const float* add = addend.data();
    expectMatches(data.output.data(), ref, static_cast<size_t>(c.cg()) * countOf(c.kernel),
                  [&](double v, size_t i) {
                      if (taken) v += add[broadcastIndex(addDims, out, i)];
                      return act.rule ? act.rule(v, i) : v;
                  },
                  what + " " + c.describe());
    return taken;
}

// Runs a case on one and on eight threads and returns both outputs.
inline void runOnThreads(const std::function<std::shared_ptr<core::simd::Convolution>(
                             const std::shared_ptr<NodraInstance>&)>& make,
                         const ConvCase& c, uint32_t seed, std::vector<float>& one,
                         std::vector<float>& many) {
    using core::ConstTensor;
    using core::Tensor;
    for (int t : {1, 8}) {
        auto instance = std::make_shared<NodraInstance>(t);
        std::shared_ptr<core::simd::Convolution> conv = make(instance);
        ConvData data(c, seed);
        conv->setWeights(ConstTensor(data.weights.data(), shapeOf(c.weightDims()), 1, {}));
        std::vector<int32_t> biasDims(c.input.size(), 1);
        biasDims[1] = c.M;
        conv->setBias(ConstTensor(data.bias.data(), shapeOf(biasDims), 1, {}));
        const core::KernelContext context = kernelContextOf(instance);
        conv->compute(Tensor(data.output.data(), shapeOf(c.outputDims()), 1, context),
                      ConstTensor(data.input.data(), shapeOf(c.input), 1, context));
        std::vector<float>& dst = t == 1 ? one : many;
        dst.assign(data.output.data(), data.output.data() + data.output.size());
    }
}

// Every case on one and on eight threads, from seeds `seed`, `seed + 1`, ...: the
// same bits. make(case, instance) builds the object.
template <typename Make>
void expectSameBitsOnOneAndEightThreads(const std::vector<ConvCase>& cases, uint32_t seed,
                                        Make make) {
    for (const ConvCase& c : cases) {
        std::vector<float> one, many;
        runOnThreads([&](const std::shared_ptr<NodraInstance>& inst) { return make(c, inst); }, c,
                     seed++, one, many);
        EXPECT_EQ(std::memcmp(one.data(), many.data(), one.size() * sizeof(float)), 0)
            << c.describe();
    }
}

// The fused activation against its own pass: case c with bias and `act` applied
// by its separate pass after the convolution, then fused on `instance` and on one
// thread, without and with an addend of the output's shape; the input holds NaN
// and both infinities. All three give the same bits. make(case, instance) builds
// the object.
template <typename Make>
void expectFusedGivesTheBitsOfItsPass(const ConvCase& c, const FusedActivation& act, uint32_t seed,
                                      Make make, const std::shared_ptr<NodraInstance>& instance) {
    using core::ConstTensor;
    using core::Tensor;
    auto* normal = dynamic_cast<core::simd::ActivationNormal*>(act.activation.get());
    ASSERT_NE(normal, nullptr) << act.name;
    const auto oneThread = std::make_shared<NodraInstance>(1);
    const core::Shape outShape = shapeOf(c.outputDims());
    std::vector<float> addend(countOf(c.outputDims()));
    std::mt19937 gen(seed);
    fillRandom(addend.data(), addend.size(), gen);
    for (bool withAddend : {false, true}) {
        // The separate pass, then fused on `instance` and on one thread.
        std::vector<float> results[3];
        for (int fused = 0; fused < 3; ++fused) {
            const std::shared_ptr<NodraInstance>& on = fused == 2 ? oneThread : instance;
            ConvData data(c, seed);
            data.input[0] = std::numeric_limits<float>::quiet_NaN();
            data.input[data.input.size() - 1] = std::numeric_limits<float>::infinity();
            data.input[data.input.size() / 2] = -std::numeric_limits<float>::infinity();
            std::shared_ptr<core::simd::Convolution> conv = make(c, on);
            conv->setWeights(ConstTensor(data.weights.data(), shapeOf(c.weightDims()), 1, {}));
            std::vector<int32_t> biasDims(c.input.size(), 1);
            biasDims[1] = c.M;
            conv->setBias(ConstTensor(data.bias.data(), shapeOf(biasDims), 1, {}));
            if (fused > 0) conv->setActivation(act.activation);
            if (withAddend) {
                ASSERT_TRUE(conv->prepare(ConstTensor(addend.data(), outShape, 1, {}), outShape));
            }
            const core::KernelContext context = kernelContextOf(on);
            conv->compute(Tensor(data.output.data(), outShape, 1, context),
                          ConstTensor(data.input.data(), shapeOf(c.input), 1, context));
            if (fused == 0) {
                normal->prepare();
                normal->apply(data.output.data(), static_cast<int32_t>(data.output.size()));
                normal->finish();
            }
            results[fused].assign(data.output.data(), data.output.data() + data.output.size());
        }
        for (int fused = 1; fused < 3; ++fused) {
            EXPECT_EQ(std::memcmp(results[0].data(), results[fused].data(),
                                  results[0].size() * sizeof(float)),
                      0)
                << act.name << (withAddend ? " with addend " : " ")
                << (fused == 2 ? "1 thread " : "pool ") << c.describe();
        }
    }
}

// One kernel form's own cases: shapes its rule takes at one level or more.
struct FormCases {
    const char* form;
    std::vector<ConvCase> cases;
};

// Runs a case with bias, Relu and an addend of the output's shape in the form of
// `family` forced (empty: the selection's), checks it against the reference and
// returns the output.
inline std::vector<float> runFormCase(const char* family,
                                      const std::shared_ptr<core::simd::Convolution>& conv,
                                      const ConvCase& c, const std::string& form,
                                      const std::shared_ptr<NodraInstance>& instance,
                                      uint32_t seed) {
    using core::ConstTensor;
    using core::Tensor;
    core::simd::ScopedKernelForm forced(family, form);
    ConvData data(c, seed);
    conv->setWeights(ConstTensor(data.weights.data(), shapeOf(c.weightDims()), 1, {}));
    std::vector<int32_t> biasDims(c.input.size(), 1);
    biasDims[1] = c.M;
    conv->setBias(ConstTensor(data.bias.data(), shapeOf(biasDims), 1, {}));
    const FusedActivation relu = reluActivation();
    conv->setActivation(relu.activation);
    const std::vector<int32_t> out = c.outputDims();
    GuardedFloats addend(countOf(out));
    std::mt19937 gen(seed + 17);
    fillRandom(addend.data(), addend.size(), gen);
    EXPECT_TRUE(conv->prepare(ConstTensor(addend.data(), shapeOf(out), 1, {}), shapeOf(out)));
    const core::KernelContext context = kernelContextOf(instance);
    conv->compute(Tensor(data.output.data(), shapeOf(out), 1, context),
                  ConstTensor(data.input.data(), shapeOf(c.input), 1, context));
    const float* add = addend.data();
    expectMatches(
        data.output.data(),
        referenceConvolution(c, data.input.data(), data.weights.data(), data.bias.data()),
        static_cast<size_t>(c.cg()) * countOf(c.kernel),
        [&](double v, size_t i) { return relu.rule(v + add[i], i); }, form + " " + c.describe());
    return std::vector<float>(data.output.data(), data.output.data() + data.output.size());
}

// Every form of a family's table on its own cases at `level`, forced on 1 and on
// `many`'s threads where its rule takes the case: against the reference, and the
// same bits on both thread counts. Where the rule takes only one of them, forcing
// the form on the other is refused and the selection's output stands in there.
// make(case, instance) builds the level's object, problemOf(case) poses the rules'
// problem.
template <typename Table, typename ProblemOf, typename Make>
void checkEveryFormOnItsCases(const char* family, const Table& table,
                              const std::vector<FormCases>& all, core::simd::IsaLevel level,
                              ProblemOf problemOf, Make make,
                              const std::shared_ptr<NodraInstance>& many, int manyThreads,
                              uint32_t seed) {
    const auto one = std::make_shared<NodraInstance>(1);
    const std::shared_ptr<NodraInstance>* instances[2] = {&one, &many};
    const int threads[2] = {1, manyThreads};
    for (const FormCases& f : all) {
        const auto* row = core::simd::findKernelForm(table, f.form);
        ASSERT_NE(row, nullptr) << f.form;
        for (const ConvCase& c : f.cases) {
            ++seed;
            bool applies[2];
            for (int i = 0; i < 2; ++i) applies[i] = row->applies(problemOf(c), level, threads[i]);
            if (!applies[0] && !applies[1]) continue;
            std::vector<float> outputs[2];
            for (int i = 0; i < 2; ++i) {
                if (!applies[i]) {
                    EXPECT_THROW(
                        runFormCase(family, make(c, *instances[i]), c, f.form, *instances[i], seed),
                        util::exceptions::NodraInvalidArgument)
                        << f.form << " on " << threads[i] << " threads " << c.describe();
                }
                outputs[i] = runFormCase(family, make(c, *instances[i]), c,
                                         applies[i] ? f.form : "", *instances[i], seed);
            }
            EXPECT_EQ(std::memcmp(outputs[0].data(), outputs[1].data(),
                                  outputs[0].size() * sizeof(float)),
                      0)
                << f.form << " " << c.describe();
        }
    }
}

// The case table has a row for each form of the family's, and each form's cases
// are taken by its rule at one of `levels` on 1 or 8 threads.
template <typename Table, typename ProblemOf>
void expectEveryFormCaseApplies(const Table& table, const std::vector<FormCases>& all,
                                const std::vector<core::simd::IsaLevel>& levels,
                                ProblemOf problemOf) {
    ASSERT_EQ(all.size(), table.size());
    for (const FormCases& f : all) {
        const auto* row = core::simd::findKernelForm(table, f.form);
        ASSERT_NE(row, nullptr) << f.form;
        for (const ConvCase& c : f.cases) {
            bool somewhere = false;
            for (core::simd::IsaLevel level : levels) {
                for (int threads : {1, 8}) somewhere |= row->applies(problemOf(c), level, threads);
            }
            EXPECT_TRUE(somewhere) << f.form << " " << c.describe();
        }
    }
}

}  // namespace nodra::test
