// nodra_cuda_list: lists the CUDA devices for the plug-in (it opens
// libnodra_cuda_device.so beside itself) and writes the records to its standard
// output, so that the CUDA libraries and the driver stay out of the process that
// asked. Anything the libraries print goes to the standard error.
#include <unistd.h>

#include <cstdio>
#include <string>

#include "dnn/child_program.h"
#include "dnn/cuda/runtime/device_object.h"
#include "util/library_path.h"

int main() {
    namespace cuda = nodra::dnn::cuda;
    const int answer = ::dup(STDOUT_FILENO);
    if (answer < 0 || ::dup2(STDERR_FILENO, STDOUT_FILENO) < 0) return 1;
    int status = 1;
    try {
        std::string error;
        const auto object = cuda::openDeviceObject(nodra::util::libraryDirectory(), error);
        if (object) {
            status =
                nodra::dnn::writeAnswer(answer, cuda::encodeListing(cuda::listDevices(*object)))
                    ? 0
                    : 1;
        } else {
            std::fprintf(stderr, "%s\n", error.c_str());
        }
    } catch (...) {
    }
    // No exit handlers: the CUDA libraries' objects are left to the end of the process.
    ::_exit(status);
}
