/*
 * Loads the CUDA device object at run time, asks it for its devices and carries that list between
 * processes as a string. openDeviceObject fills a table of function pointers, which listDevices
 * then calls to build the records. encodeListing and decodeListing are the two ends of one format
 * and must change together. Listing and decoding share one record limit, so a list built by
 * listDevices is never too long to decode.
 */
#include "dnn/cuda/runtime/device_object.h"

#include <dlfcn.h>

#include "dnn/child_program.h"

namespace nodra::dnn::cuda {

namespace {

// More records than the engine takes from one plug-in are not an answer.
constexpr uint32_t kMaxRecords = 1024;

// The error text is written only on failure, and fn is then null.
template <typename Fn>
bool bindExport(void* handle, const char* name, Fn& fn, std::string& error) {
    fn = reinterpret_cast<Fn>(::dlsym(handle, name));
    if (fn == nullptr) error = std::string(kDeviceObjectName) + " has no export " + name + ".";
    return fn != nullptr;
}

}  // namespace

std::optional<DeviceObject> openDeviceObject(const std::filesystem::path& directory,
                                             std::string& error) {
    if (directory.empty()) {
        error = std::string("The CUDA plug-in cannot tell its own directory, so ") +
                kDeviceObjectName + " was not looked for.";
        return std::nullopt;
    }
    const std::string path = (directory / kDeviceObjectName).string();
    // RTLD_NOW resolves the undefined functions during loading, so a missing one is reported here
    // and not at a later call; RTLD_LOCAL keeps the object's symbols out of later lookups by other
    // libraries.
    void* handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) {
        // dlerror must be read before another dl call replaces its text, and it may return null.
        const char* reason = ::dlerror();
        error = "The CUDA device object " + path +
                " could not be loaded: " + (reason != nullptr ? reason : "unknown error") + ".";
        return std::nullopt;
    }
    DeviceObject object;
    // Evaluation stops at the first missing export, so error names that one.
    if (!bindExport(handle, kCreateDnnAcceleratorInstanceName, object.create, error) ||
        !bindExport(handle, kDestroyDnnAcceleratorInstanceName, object.destroy, error) ||
        !bindExport(handle, kGetAcceleratorCountName, object.count, error) ||
        !bindExport(handle, kGetAcceleratorSpecName, object.spec, error) ||
        !bindExport(handle, kCheckAcceleratorErrorName, object.checkError, error)) {
        ::dlclose(handle);
        return std::nullopt;
    }
    // The library handle is not closed on success, which keeps the returned function pointers
    // valid.
    return object;
}

std::vector<DeviceRecord> listDevices(const DeviceObject& object) {
    int32_t count = 0;
    object.count(&count);
    std::vector<DeviceRecord> records;
    // A count of zero or less yields an empty list.
    for (int32_t i = 0; i < count && static_cast<uint32_t>(i) < kMaxRecords; ++i) {
        _DnnAcceleratorSpec spec{};
        object.spec(&spec, i);
        // Entries without a name are skipped, so the list can be shorter than the reported count.
        if (spec.name == nullptr) continue;
        // The value field carries the address of the display text as an integer; if it is zero,
        // the name serves as the display text. Both texts are copied into the record.
        const auto* display = reinterpret_cast<const char*>(static_cast<uintptr_t>(spec.value));
        records.push_back({spec.name, display != nullptr ? display : spec.name, spec.flags});
    }
    return records;
}

std::string encodeListing(const std::vector<DeviceRecord>& records) {
    std::string out;
    putAnswerNumber(out, static_cast<uint32_t>(records.size()));
    for (const DeviceRecord& record : records) {
        putAnswerText(out, record.key);
        putAnswerText(out, record.display);
        putAnswerNumber(out, record.flags);
    }
    return out;
}

std::optional<std::vector<DeviceRecord>> decodeListing(const std::string& answer) {
    AnswerReader reader{answer};
    const uint32_t count = reader.number();
    // The count is checked before the vector is sized, so a malformed answer can't request a huge
    // allocation.
    if (!reader.ok || count > kMaxRecords) return std::nullopt;
    std::vector<DeviceRecord> records(count);
    for (DeviceRecord& record : records) {
        record.key = reader.text();
        record.display = reader.text();
        record.flags = reader.number();
    }
    // Read failures inside the loop are caught here, and leftover bytes also make the answer
    // malformed.
    if (!reader.ok || reader.at != answer.size()) return std::nullopt;
    return records;
}

}  // namespace nodra::dnn::cuda
