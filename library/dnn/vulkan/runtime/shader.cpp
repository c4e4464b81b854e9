/*
 * Turns a GLSL template into a Vulkan shader module. getShaderModule drives the rest: it fills the
 * type gaps for the element type, derives a key from the finished text, the SPIR-V target and the
 * glslang version, and looks that key up in the context's map, then in the cache directory. Only
 * when both miss does compileShader run, and its result is written back to the directory. An empty
 * word vector is the signal for a miss between the steps, so the cache reader leaves its output
 * alone unless a file passes every check.
 */
#include "dnn/vulkan/runtime/shader.h"

#include <glslang/Public/ShaderLang.h>
#include <glslang/SPIRV/GlslangToSpv.h>
#include <glslang/build_info.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <fstream>

#include "dnn/vulkan/runtime/context.h"
#include "dnn/vulkan/runtime/error.h"
#include "dnn/vulkan/runtime/sha256.h"
#include "util/exceptions.h"

namespace nodra::dnn::vulkan {

ShaderBuildCounters& shaderBuildCounters() {
    static ShaderBuildCounters counters;
    return counters;
}

void replaceAll(std::string& text, const std::string& placeholder, const std::string& value) {
    // An empty placeholder is found at every position, so the loop below would not end.
    if (placeholder.empty()) return;
    size_t at = text.find(placeholder);
    while (at != std::string::npos) {
        text.replace(at, placeholder.size(), value);
        // The search resumes behind the inserted value: replacing "a" by "aa" in "ba" gives "baa"
        // and stops, where a search from `at` would match its own output forever.
        at = text.find(placeholder, at + value.size());
    }
}

void replaceAllLiteral(std::string& text, const char* placeholder, const char* value) {
    replaceAll(text, placeholder, value);
}

std::string replaceTypePlaceholdersFp16(const std::string& text) {
    std::string out = text;
    // The closing '$' is part of the placeholder, so "$FLOAT$" does not match inside "$FLOAT2$"
    // and the order of these calls is free.
    replaceAll(out, "$FLOAT$", "float16_t");
    replaceAll(out, "$FLOAT2$", "f16vec2");
    replaceAll(out, "$FLOAT3$", "f16vec3");
    replaceAll(out, "$FLOAT4$", "f16vec4");
    replaceAll(out, "$UINT_BITS_TO_FLOAT$", "uintBitsToHalf");
    // The gap also brings in the definition of uintBitsToHalf, so a template must place
    // $EXTENSION$ ahead of its first $UINT_BITS_TO_FLOAT$. The helper reads the bits as a 32-bit
    // float and then narrows: 0x3f800000 becomes 1.0 in half precision, not a reinterpretation of
    // 16 bits.
    replaceAll(out, "$EXTENSION$",
               "#extension GL_EXT_shader_16bit_storage: enable\n"
               "#extension GL_EXT_shader_explicit_arithmetic_types_float16: enable\n"
               "#extension GL_EXT_shader_subgroup_extended_types_float16: enable\n"
               "float16_t uintBitsToHalf(uint x) { return float16_t(uintBitsToFloat(x)); }\n");
    return out;
}

std::string replaceTypePlaceholdersFp32(const std::string& text) {
    std::string out = text;
    replaceAll(out, "$FLOAT$", "float");
    replaceAll(out, "$FLOAT2$", "vec2");
    replaceAll(out, "$FLOAT3$", "vec3");
    replaceAll(out, "$FLOAT4$", "vec4");
    replaceAll(out, "$UINT_BITS_TO_FLOAT$", "uintBitsToFloat");
    replaceAll(out, "$EXTENSION$", "");
    return out;
}

uint32_t spirvTargetFor(uint32_t apiVersion) {
    return apiVersion == VK_API_VERSION_1_0 ? 0x10000u : 0x10300u;
}

std::string makeShaderCacheKey(const std::string& text, uint32_t target,
                               const std::string& compilerTag) {
    // The prefix takes 18 characters and the terminator. For target 0x10300 and a text of 300
    // bytes it is "00010300_0000012c_"; the length counts the text without the compiler tag.
    char head[24];
    std::snprintf(head, sizeof head, "%08x_%08x_", target, static_cast<uint32_t>(text.size()));
    const std::string hashed = text + compilerTag;
    return head + sha256Hex(hashed.data(), hashed.size());
}

const std::string& glslangTag() {
    // The tag goes only into the hash, never into the compiled source. Another glslang version
    // therefore yields other keys, and files written with the earlier one are no longer found.
    static const std::string tag = "\n// glslang " + std::to_string(GLSLANG_VERSION_MAJOR) + "." +
                                   std::to_string(GLSLANG_VERSION_MINOR) + "." +
                                   std::to_string(GLSLANG_VERSION_PATCH) + GLSLANG_VERSION_FLAVOR;
    return tag;
}

bool isUsableSpirv(const std::vector<uint32_t>& words, uint32_t target) {
    // Header: magic, version, generator, bound, schema.
    return words.size() >= 5 && words[0] == SPIRV_MAGIC && words[1] <= target;
}

void readShaderCache(const std::string& directory, std::vector<uint32_t>& words,
                     const std::string& key, uint32_t target) {
    if (directory.empty()) return;
    // Opened at the end so that tellg gives the size; the read below has to seek back to 0 first.
    std::ifstream file(directory + "/" + key + ".spv", std::ios::binary | std::ios::ate);
    if (!file) return;
    // tellg returns -1 on failure, which the `size <= 0` test catches. The upper bound of 1 GiB
    // keeps a bogus size from driving the allocation.
    const std::streamoff size = file.tellg();
    // A file that cannot be a module (cut short, foreign or damaged) is compiled anew.
    if (size <= 0 || size % 4 != 0 || size > (std::streamoff(1) << 30)) return;
    // Read into a local vector, so that a short read or a rejected header leaves the caller's
    // `words` unchanged.
    std::vector<uint32_t> read(static_cast<size_t>(size / 4));
    file.seekg(0);
    if (!file.read(reinterpret_cast<char*>(read.data()), size)) return;
    if (!isUsableSpirv(read, target)) return;
    words = std::move(read);
}

void writeShaderCache(const std::string& directory, const std::vector<uint32_t>& words,
                      const std::string& key) {
    if (directory.empty()) return;
    const std::string path = directory + "/" + key + ".spv";
    // A name of its own per process, so writers of one key never share a file; the
    // rename makes the whole file appear at once.
    static std::atomic<uint64_t> serial{0};
    const std::string temporary =
        path + ".tmp" + std::to_string(::getpid()) + "_" + std::to_string(serial++);
    {
        std::ofstream file(temporary, std::ios::binary | std::ios::trunc);
        if (!file) return;
        file.write(reinterpret_cast<const char*>(words.data()),
                   static_cast<std::streamsize>(words.size() * 4));
        // Flushing brings out errors the stream buffer was still holding, such as a full disk, and
        // an earlier failed write shows here too. It must precede the rename, or a truncated file
        // could take the final name.
        if (!file.flush()) {
            file.close();
            std::remove(temporary.c_str());
            return;
        }
    }
    if (std::rename(temporary.c_str(), path.c_str()) != 0) std::remove(temporary.c_str());
}

void compileShader(std::vector<uint32_t>& words, const VulkanContext& context,
                   const std::string& text, uint32_t target) {
    compileShader(words, context.properties.properties.limits, text, target);
}

void compileShader(std::vector<uint32_t>& words, const VkPhysicalDeviceLimits& device,
                   const std::string& text, uint32_t target) {
    // glslang's process state must be initialised before this runs.
    glslang::TShader shader(EShLangCompute);
    const char* source = text.c_str();
    shader.setStrings(&source, 1);
    shader.setEnvTarget(glslang::EShTargetSpv,
                        static_cast<glslang::EShTargetLanguageVersion>(target));

    // Value-initialised: every limit and switch not set below stays 0 or false for the parser.
    TBuiltInResource limits{};
    limits.maxComputeWorkGroupCountX = static_cast<int>(device.maxComputeWorkGroupCount[0]);
    limits.maxComputeWorkGroupCountY = static_cast<int>(device.maxComputeWorkGroupCount[1]);
    limits.maxComputeWorkGroupCountZ = static_cast<int>(device.maxComputeWorkGroupCount[2]);
    limits.maxComputeWorkGroupSizeX = static_cast<int>(device.maxComputeWorkGroupSize[0]);
    limits.maxComputeWorkGroupSizeY = static_cast<int>(device.maxComputeWorkGroupSize[1]);
    limits.maxComputeWorkGroupSizeZ = static_cast<int>(device.maxComputeWorkGroupSize[2]);
    limits.limits.nonInductiveForLoops = true;
    limits.limits.whileLoops = true;
    limits.limits.generalUniformIndexing = true;
    limits.limits.generalVariableIndexing = true;

    const auto messages = static_cast<EShMessages>(EShMsgSpvRules | EShMsgVulkanRules);
    glslang::TShader::ForbidIncluder includer;
    // Version 100 is only the default for a text without a #version line. The includer refuses
    // every #include, so a template has to be complete in itself.
    if (!shader.parse(&limits, 100, ENoProfile, false, false, messages, includer))
        throw util::exceptions::NodraDnnError("glslang::TShader::parse fails.\n");
    // Declared after `shader` so that it is destroyed first: the program keeps a pointer to the
    // shader it was given.
    glslang::TProgram program;
    program.addShader(&shader);
    if (!program.link(messages))
        throw util::exceptions::NodraDnnError("glslang::TProgram::link fails.\n");
    std::vector<unsigned int> spirv;
    glslang::GlslangToSpv(*program.getIntermediate(EShLangCompute), spirv);
    words.assign(spirv.begin(), spirv.end());
}

template <typename T>
VkShaderModule getShaderModule(const char*, VulkanContext& context, const std::string& text) {
    // Every T other than unsigned short takes the 32-bit form. The key is built from the completed
    // text, so the two forms of a template with type gaps are cached apart.
    const std::string final = std::is_same<T, unsigned short>::value
                                  ? replaceTypePlaceholdersFp16(text)
                                  : replaceTypePlaceholdersFp32(text);
    const uint32_t target = spirvTargetFor(context.apiVersion);
    const std::string key = makeShaderCacheKey(final, target, glslangTag());
    const auto found = context.shaderModules.find(key);
    if (found != context.shaderModules.end()) return found->second;

    const std::string directory = context.resource->cacheDirectory;
    std::vector<uint32_t> words;
    readShaderCache(directory, words, key, target);
    if (words.empty()) {
        // A compile error throws here, before the write and the count, so a failing text leaves no
        // cache file and is tried again on the next call.
        compileShader(words, context, final, target);
        writeShaderCache(directory, words, key);
        ++shaderBuildCounters().compiled;
    } else {
        ++shaderBuildCounters().readFromFile;
    }
    VkShaderModuleCreateInfo info{};
    info.sType = VK_STRUCTURE_TYPE_SHADER_MODULE_CREATE_INFO;
    // Vulkan wants the size in bytes, while `words` counts 32-bit units.
    info.codeSize = words.size() * 4;
    info.pCode = words.data();
    VkShaderModule module = VK_NULL_HANDLE;
    NODRA_VK_CHECK(context.resource->vkCreateShaderModule(context.device, &info, nullptr, &module));
    context.shaderModules.emplace(key, module);
    return module;
}

// The template body is visible only in this file, so other files can link just these two element
// types.
template VkShaderModule getShaderModule<float>(const char*, VulkanContext&, const std::string&);
template VkShaderModule getShaderModule<unsigned short>(const char*, VulkanContext&,
                                                        const std::string&);

}  // namespace nodra::dnn::vulkan
