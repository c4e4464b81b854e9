// Activations on the Vulkan module: the GLSL text of each activation kind (the
// generators), the wrapper through which an operator shader takes an activation in
// (its texts, extra buffers and specialization constants), and the activation
// operator itself (one recorded dispatch over the output).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "dnn/dnn_accelerator_module.h"
#include "dnn/dnn_accelerator_module_impl.h"
#include "dnn/vulkan/runtime/api.h"
#include "dnn/vulkan/runtime/pipeline.h"

namespace nodra::dnn::vulkan {

class VulkanContext;
template <typename T>
class VulkanModule;

// The first free descriptor binding and specialization-constant id while an
// activation's texts are generated.
struct ActivationCodeContext {
    int32_t binding = 0;
    int32_t constantId = 0;
};

// Writes the GLSL of one activation kind. The texts keep the "$FLOAT$" and "$FLOAT4$"
// placeholders; the code overwrites the variable `name` ("value").
template <typename T>
class FilterGenerator {
public:
    FilterGenerator(VulkanContext* context_, const std::weak_ptr<ActivationArgs>* args_)
        : context(context_), args(args_) {}
    virtual ~FilterGenerator() = default;
    virtual bool isPositionDependent() const { return false; }
    virtual void setWithPosition(int32_t batch_, int32_t channels_) {
        withPosition = true;
        batch = batch_;
        channels = channels_;
    }
    virtual void setOneDimensional() { oneDimensional = true; }
    virtual void setValueIndex(uint32_t n) {
        name = n == 0 ? std::string("value") : "value_" + std::to_string(n);
    }
    virtual std::string getCode(ActivationCodeContext* code) = 0;
    virtual std::string getDeclarations(ActivationCodeContext*) { return {}; }
    virtual std::string getVec4Code(ActivationCodeContext* code) { return getCode(code); }
    virtual std::string getVec4Declarations(ActivationCodeContext* code) {
        return getDeclarations(code);
    }
    virtual void advanceCounters(ActivationCodeContext*) {}

    VulkanContext* context;
    const std::weak_ptr<ActivationArgs>* args;
    bool oneDimensional = false;
    bool withPosition = false;
    int32_t batch = 0;
    int32_t channels = 0;
    std::string name = "value";
};

// The generator of the kind of `args` (empty for a kind outside 1..18).
template <typename T>
std::shared_ptr<FilterGenerator<T>> makeFilterGenerator(VulkanContext* context,
                                                        const std::weak_ptr<ActivationArgs>& args);

// The GPU family code the generators read: the context's, or the test override when
// one is set (tests reach the vendor-specific texts through it).
int32_t activationGpuFamily(const VulkanContext* context);
void setActivationGpuFamilyOverride(int32_t family);  // -1: none

template <typename T>
class ActivationShaderWrapper {
public:
    ActivationShaderWrapper(VulkanContext* context, const std::weak_ptr<ActivationArgs>& args,
                            int32_t firstBinding);
    virtual ~ActivationShaderWrapper() = default;
    void setVec4() { vec4 = true; }
    void setOneDimensional() { oneDimensional = true; }
    void setWithPosition(int32_t batch_, int32_t channels_) {
        withPosition = true;
        batch = batch_;
        channels = channels_;
    }
    std::string withPositionDefine() const { return positionDependent ? "1" : "0"; }
    // {declarations, code}.
    std::pair<std::string, std::string> getLayoutCode();
    // Fills entries firstBinding.. of both vectors (sized by the caller).
    void bindMemories(VkCommandBuffer commands, std::vector<VkDescriptorBufferInfo>& infos,
                      std::vector<VkWriteDescriptorSet>& writes, VkDescriptorSet set);
    // The pipeline's specialization constants, filled into `info`; null when the
    // activation has none.
    const VkSpecializationInfo* specializationInfo(VkSpecializationInfo* info) const {
        if (constants.entryCount() == 0) return nullptr;
        constants.getInfo(info);
        return info;
    }

    VulkanContext* context;
    const std::weak_ptr<ActivationArgs>* args;
    int32_t firstBinding;
    bool vec4 = false;
    bool oneDimensional = false;
    bool withPosition = false;
    int32_t batch = 0;
    int32_t channels = 0;
    bool positionDependent = false;
    int32_t memoryCount = 0;
    SpecializationConstants constants;
};

// The activation's parameter memories in binding order (PRelu slope; Clip min, max).
std::vector<DnnMemoryRef> getActivationMemories(const std::weak_ptr<ActivationArgs>& args);

// The activation operator of VulkanModule<T>.
template <typename T>
bool isVulkanActivationSupported(const VulkanModule<T>& module, const DnnShapeDescriptor* output,
                                 DnnActivationArgsRef args);
template <typename T>
DnnHandleRef createVulkanActivationHandle(VulkanModule<T>& module, DnnMemoryRef output,
                                          DnnMemoryRef input, DnnActivationArgsRef args);

}  // namespace nodra::dnn::vulkan
