// nodra_vulkan_list: lists the Vulkan devices for the plug-in and writes the records
// to its standard output, so that the loader and the drivers the listing loads stay
// out of the process that asked (the plug-in starts it; it takes no arguments).
// Anything the loader, a driver or a layer prints goes to the standard error.
#include <unistd.h>

#include "dnn/vulkan/runtime/resource.h"

int main() {
    const int answer = ::dup(STDOUT_FILENO);
    if (answer < 0 || ::dup2(STDERR_FILENO, STDOUT_FILENO) < 0) return 1;
    int status = 1;
    try {
        status = nodra::dnn::vulkan::VulkanResource::writeListing(answer);
    } catch (...) {
    }
    // No exit handlers: the driver's objects are left to the end of the process.
    ::_exit(status);
}
