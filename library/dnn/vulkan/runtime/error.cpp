/*
 * Turns Vulkan result codes into readable text and exceptions. checkVulkanError lets success
 * through, and for any other code builds a message with vkResultName, then picks the exception
 * type from the code. vkResultName reads its names from one constant table that is shared by all
 * calls.
 */
#include "dnn/vulkan/runtime/error.h"

#include <cstdint>
#include <unordered_map>

#include "util/exceptions.h"

namespace nodra::dnn::vulkan {

namespace {

const std::unordered_map<int32_t, const char*>& resultNames() {
    // Built on the first call and kept for the life of the program; C++ makes this initialization
    // thread-safe. The keys are plain numbers, so an entry doesn't depend on the Vulkan headers
    // declaring that enumerator.
    static const std::unordered_map<int32_t, const char*> names = {
        {0, "VK_SUCCESS"},
        {1, "VK_NOT_READY"},
        {2, "VK_TIMEOUT"},
        {3, "VK_EVENT_SET"},
        {4, "VK_EVENT_RESET"},
        {5, "VK_INCOMPLETE"},
        {-1, "VK_ERROR_OUT_OF_HOST_MEMORY"},
        {-2, "VK_ERROR_OUT_OF_DEVICE_MEMORY"},
        {-3, "VK_ERROR_INITIALIZATION_FAILED"},
        {-4, "VK_ERROR_DEVICE_LOST"},
        {-5, "VK_ERROR_MEMORY_MAP_FAILED"},
        {-6, "VK_ERROR_LAYER_NOT_PRESENT"},
        {-7, "VK_ERROR_EXTENSION_NOT_PRESENT"},
        {-8, "VK_ERROR_FEATURE_NOT_PRESENT"},
        {-9, "VK_ERROR_INCOMPATIBLE_DRIVER"},
        {-10, "VK_ERROR_TOO_MANY_OBJECTS"},
        {-11, "VK_ERROR_FORMAT_NOT_SUPPORTED"},
        {-12, "VK_ERROR_FRAGMENTED_POOL"},
        {-13, "VK_ERROR_UNKNOWN"},
        {-1000069000, "VK_ERROR_OUT_OF_POOL_MEMORY"},
        {-1000072003, "VK_ERROR_INVALID_EXTERNAL_HANDLE"},
        {-1000161000, "VK_ERROR_FRAGMENTATION"},
        {-1000257000, "VK_ERROR_INVALID_OPAQUE_CAPTURE_ADDRESS"},
        {1000297000, "VK_PIPELINE_COMPILE_REQUIRED"},
        {-1000000000, "VK_ERROR_SURFACE_LOST_KHR"},
        {-1000000001, "VK_ERROR_NATIVE_WINDOW_IN_USE_KHR"},
        {1000001003, "VK_SUBOPTIMAL_KHR"},
        {-1000001004, "VK_ERROR_OUT_OF_DATE_KHR"},
        {-1000003001, "VK_ERROR_INCOMPATIBLE_DISPLAY_KHR"},
        {-1000011001, "VK_ERROR_VALIDATION_FAILED_EXT"},
        {-1000012000, "VK_ERROR_INVALID_SHADER_NV"},
        {-1000023000, "VK_ERROR_IMAGE_USAGE_NOT_SUPPORTED_KHR"},
        {-1000023001, "VK_ERROR_VIDEO_PICTURE_LAYOUT_NOT_SUPPORTED_KHR"},
        {-1000023002, "VK_ERROR_VIDEO_PROFILE_OPERATION_NOT_SUPPORTED_KHR"},
        {-1000023003, "VK_ERROR_VIDEO_PROFILE_FORMAT_NOT_SUPPORTED_KHR"},
        {-1000023004, "VK_ERROR_VIDEO_PROFILE_CODEC_NOT_SUPPORTED_KHR"},
        {-1000023005, "VK_ERROR_VIDEO_STD_VERSION_NOT_SUPPORTED_KHR"},
        {-1000158000, "VK_ERROR_INVALID_DRM_FORMAT_MODIFIER_PLANE_LAYOUT_EXT"},
        {-1000174001, "VK_ERROR_NOT_PERMITTED_KHR"},
        {-1000255000, "VK_ERROR_FULL_SCREEN_EXCLUSIVE_MODE_LOST_EXT"},
        {1000268000, "VK_THREAD_IDLE_KHR"},
        {1000268001, "VK_THREAD_DONE_KHR"},
        {1000268002, "VK_OPERATION_DEFERRED_KHR"},
        {1000268003, "VK_OPERATION_NOT_DEFERRED_KHR"},
        {-1000299000, "VK_ERROR_INVALID_VIDEO_STD_PARAMETERS_KHR"},
        {-1000338000, "VK_ERROR_COMPRESSION_EXHAUSTED_EXT"},
        {1000482000, "VK_INCOMPATIBLE_SHADER_BINARY_EXT"},
    };
    return names;
}

}  // namespace

std::string vkResultName(VkResult code) {
    const auto& names = resultNames();
    // Uses find because the map is const and a code may be absent; the number is appended either
    // way, so an unlisted result can still be identified.
    const auto found = names.find(static_cast<int32_t>(code));
    const char* name = found == names.end() ? "UNKNOWN_VK_ERROR" : found->second;
    return std::string(name) + "(" + std::to_string(static_cast<int32_t>(code)) + ")";
}

void checkVulkanError(VkResult code, const char* file, int line) {
    // Success leaves before any string is built, which keeps the check cheap around frequent
    // calls.
    if (code == VK_SUCCESS) return;
    const std::string message = "Vulkan Error (" + std::string(file == nullptr ? "" : file) + ":" +
                                std::to_string(line) + "): " + vkResultName(code);
    // Memory shortages get their own type so that a caller can catch them apart from other
    // failures.
    switch (static_cast<int32_t>(code)) {
        case VK_ERROR_OUT_OF_HOST_MEMORY:
        case VK_ERROR_OUT_OF_DEVICE_MEMORY:
        case VK_ERROR_OUT_OF_POOL_MEMORY:
            throw util::exceptions::NodraMemoryInsufficient(message);
        default:
            // Non-error statuses such as VK_NOT_READY or VK_INCOMPLETE land here too, so a call
            // that may properly return one must not go through this check.
            throw util::exceptions::NodraDnnError(message);
    }
}

}  // namespace nodra::dnn::vulkan
