// Compute shaders of the plug-in: GLSL templates with $NAME$ gaps, completed at run
// time, compiled in-process by glslang and cached twice: per context in memory and
// as SPIR-V files under the accelerator cache directory, keyed by the final text.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "dnn/vulkan/runtime/api.h"

namespace nodra::dnn::vulkan {

class VulkanContext;
class VulkanResource;

constexpr uint32_t SPIRV_MAGIC = 0x07230203;

// How often getShaderModule compiled a text and took one from a cache file, over the
// process (read by tests and logs).
struct ShaderBuildCounters {
    std::atomic<uint64_t> compiled{0};
    std::atomic<uint64_t> readFromFile{0};
};
ShaderBuildCounters& shaderBuildCounters();

// Replaces every occurrence of `placeholder` left to right; text that a value brings
// in is not searched again.
void replaceAll(std::string& text, const std::string& placeholder, const std::string& value);
void replaceAllLiteral(std::string& text, const char* placeholder, const char* value);
std::string replaceTypePlaceholdersFp16(const std::string& text);
std::string replaceTypePlaceholdersFp32(const std::string& text);

// The SPIR-V version a context's shaders are compiled for: 1.0 on a Vulkan 1.0
// device, 1.3 otherwise.
uint32_t spirvTargetFor(uint32_t apiVersion);
// "%08x_%08x_" of target and text length, then the SHA-256 of the text followed by
// `compilerTag` (the getShaderModule keys hash the glslang version with the text).
std::string makeShaderCacheKey(const std::string& text, uint32_t target,
                               const std::string& compilerTag = std::string());
// The compiler tag of this build's glslang.
const std::string& glslangTag();
// Whether `words` can be a module for `target`: non-empty, SPIR-V magic, version not
// above the target.
bool isUsableSpirv(const std::vector<uint32_t>& words, uint32_t target);

// Cache files: <directory>/<key>.spv. Read fills `words` only from a file whose size
// is a whole number of words and whose content passes isUsableSpirv; write goes to a
// temporary name first and is renamed into place, so readers never see a short file.
// Both do nothing without a directory; write errors are ignored.
void readShaderCache(const std::string& directory, std::vector<uint32_t>& words,
                     const std::string& key, uint32_t target);
void writeShaderCache(const std::string& directory, const std::vector<uint32_t>& words,
                      const std::string& key);

// Compiles one compute shader for the context's limits; throws NodraDnnError
// "glslang::TShader::parse fails.\n" or "glslang::TProgram::link fails.\n".
void compileShader(std::vector<uint32_t>& words, const VulkanContext& context,
                   const std::string& text, uint32_t target);
// The same for given limits (the work-group counts and sizes glslang checks).
void compileShader(std::vector<uint32_t>& words, const VkPhysicalDeviceLimits& limits,
                   const std::string& text, uint32_t target);

// The module of a template for element type T (float or unsigned short): from the
// context's map, the cache file, or the compiler. The module belongs to the context.
// `name` only names the shader for its callers.
template <typename T>
VkShaderModule getShaderModule(const char* name, VulkanContext& context, const std::string& text);

}  // namespace nodra::dnn::vulkan
