// The shared base of the accelerator plug-ins' modules: it keeps the device record
// and owns the activation-argument objects the factories hand out (the engine holds
// weak references and gives each back through releaseActivationArgs).
#pragma once

#include <list>
#include <memory>
#include <utility>

#include "dnn/dnn_accelerator_module.h"

namespace nodra::dnn {

// The kind and parameters of one activation, read by the operators that apply it.
class ActivationArgs : public DnnActivationArgsInterface {
public:
    virtual int getActivationType() const = 0;
    virtual ~ActivationArgs() = default;
};

namespace activation_args_detail {
template <int Code>
class Plain : public ActivationArgs {
public:
    int getActivationType() const override { return Code; }
};
template <int Code>
class OneFloat : public ActivationArgs {
public:
    explicit OneFloat(float alpha_) : alpha(alpha_) {}
    int getActivationType() const override { return Code; }
    float alpha;
};
template <int Code>
class TwoFloats : public ActivationArgs {
public:
    TwoFloats(float first_, float second_) : first(first_), second(second_) {}
    int getActivationType() const override { return Code; }
    float first;
    float second;
};
}  // namespace activation_args_detail

using ReluArgs = activation_args_detail::Plain<1>;
using LeakyReluArgs = activation_args_detail::OneFloat<2>;
using TanHArgs = activation_args_detail::Plain<3>;
using SigmoidArgs = activation_args_detail::Plain<4>;
class ParameterizedReluArgs : public ActivationArgs {
public:
    explicit ParameterizedReluArgs(DnnMemoryRef slope_) : slope(std::move(slope_)) {}
    int getActivationType() const override { return 5; }
    DnnMemoryRef slope;  // weak: the arguments never keep a memory alive
};
using EluArgs = activation_args_detail::OneFloat<6>;
class ClipArgs : public ActivationArgs {
public:
    ClipArgs(DnnMemoryRef min_, DnnMemoryRef max_) : min(std::move(min_)), max(std::move(max_)) {}
    int getActivationType() const override { return 7; }
    DnnMemoryRef min;  // either may be empty
    DnnMemoryRef max;
};
using ErfArgs = activation_args_detail::Plain<8>;
using SoftplusArgs = activation_args_detail::Plain<9>;
using SeluArgs = activation_args_detail::TwoFloats<10>;         // alpha, gamma
using HardSigmoidArgs = activation_args_detail::TwoFloats<11>;  // alpha, beta
using SoftsignArgs = activation_args_detail::Plain<12>;
using CeluArgs = activation_args_detail::OneFloat<13>;
using HardSwishArgs = activation_args_detail::Plain<14>;
using ThresholdedReluArgs = activation_args_detail::OneFloat<15>;
using GeluArgs = activation_args_detail::Plain<16>;
using SwishArgs = activation_args_detail::Plain<17>;
using MishArgs = activation_args_detail::Plain<18>;

class DnnAcceleratorModuleImpl : public DnnAcceleratorModule {
public:
    explicit DnnAcceleratorModuleImpl(std::shared_ptr<_DnnAcceleratorSpec> spec)
        : spec_(std::move(spec)) {}
    ~DnnAcceleratorModuleImpl() override {
        activationArgs_.clear();
        spec_.reset();
    }

    std::weak_ptr<_DnnAcceleratorSpec> getDeviceSpec() override { return spec_; }

    DnnActivationArgsRef createReluArgs() override { return keep(new ReluArgs()); }
    DnnActivationArgsRef createLeakyReluArgs(float alpha) override {
        return keep(new LeakyReluArgs(alpha));
    }
    DnnActivationArgsRef createParameterizedReluArgs(DnnMemoryRef slope) override {
        return keep(new ParameterizedReluArgs(std::move(slope)));
    }
    DnnActivationArgsRef createSeluArgs(float alpha, float gamma) override {
        return keep(new SeluArgs(alpha, gamma));
    }
    DnnActivationArgsRef createEluArgs(float alpha) override { return keep(new EluArgs(alpha)); }
    DnnActivationArgsRef createCeluArgs(float alpha) override { return keep(new CeluArgs(alpha)); }
    DnnActivationArgsRef createThresholdedReluArgs(float alpha) override {
        return keep(new ThresholdedReluArgs(alpha));
    }
    DnnActivationArgsRef createGeluArgs() override { return keep(new GeluArgs()); }
    DnnActivationArgsRef createTanHArgs() override { return keep(new TanHArgs()); }
    DnnActivationArgsRef createSigmoidArgs() override { return keep(new SigmoidArgs()); }
    DnnActivationArgsRef createErfArgs() override { return keep(new ErfArgs()); }
    DnnActivationArgsRef createSoftplusArgs() override { return keep(new SoftplusArgs()); }
    DnnActivationArgsRef createClipArgs(DnnMemoryRef min, DnnMemoryRef max) override {
        return keep(new ClipArgs(std::move(min), std::move(max)));
    }
    DnnActivationArgsRef createHardSigmoidArgs(float alpha, float beta) override {
        return keep(new HardSigmoidArgs(alpha, beta));
    }
    DnnActivationArgsRef createSoftsignArgs() override { return keep(new SoftsignArgs()); }
    DnnActivationArgsRef createHardSwishArgs() override { return keep(new HardSwishArgs()); }
    DnnActivationArgsRef createSwishArgs() override { return keep(new SwishArgs()); }
    DnnActivationArgsRef createMishArgs() override { return keep(new MishArgs()); }

    // Drops the list's owning pointer of `args`; an expired, empty or released one is
    // nothing to do.
    void releaseActivationArgs(DnnActivationArgsRef args) override {
        const std::shared_ptr<DnnActivationArgsInterface> held = args.lock();
        if (!held) return;
        activationArgs_.remove_if([&](const std::shared_ptr<ActivationArgs>& owned) {
            return static_cast<DnnActivationArgsInterface*>(owned.get()) == held.get();
        });
    }
    // Drops every argument object.
    void releaseAllActivationArgs() { activationArgs_.clear(); }
    size_t activationArgsCount() const { return activationArgs_.size(); }

protected:
    std::shared_ptr<_DnnAcceleratorSpec> spec_;

private:
    // Takes ownership of a new argument object. Owning every kind through the base
    // keeps one control block type in each unit that emits these inline members.
    DnnActivationArgsRef keep(ActivationArgs* created) {
        std::shared_ptr<ActivationArgs> args(created);
        activationArgs_.push_back(args);
        return std::static_pointer_cast<DnnActivationArgsInterface>(args);
    }

    std::list<std::shared_ptr<ActivationArgs>> activationArgs_;
};

}  // namespace nodra::dnn
