// A fake accelerator plug-in. Its device records, provider id, error text and the
// way its factory fails are read from the probe (keys "<tag>.count",
// "<tag>.flags.<i>", "<tag>.providerId", "<tag>.createMode", "<tag>.errorText");
// each export records its calls there. Its module keeps device memory in host
// vectors and offers one operator, Relu, only while "<tag>.reluMode" is set: its
// handle creation or its run then throws this library's own NodraDnnError, so the
// engine must catch a plug-in's error as its own type. Its variants that lack some
// exports are linked from the same objects with those exports hidden
// (tests/api/plugins.cmake).
#include <algorithm>
#include <cstdint>
#include <map>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "api/plugins/fake_plugin_tag.h"
#include "api/plugins/plugin_probe.h"
#include "dnn/dnn_accelerator_exports.h"
#include "util/exceptions.h"

#define FAKE_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

using nodra::core::DimXYZW;
using nodra::dnn::_DnnAcceleratorSpec;
using nodra::dnn::DnnAcceleratorModule;
using nodra::test::probeKey;
namespace probe = nodra::test::probe;

nodra::test::LoadRecorder loadRecorder;

// How createDnnAcceleratorInstance fails ("<tag>.createMode").
enum CreateMode : long {
    kCreateNormally = 0,
    kThrowDnnError = 1,
    kThrowBadAlloc = 2,
    kThrowInt = 3,
    kReturnNull = 4,
};

// What the module's Relu does ("<tag>.reluMode"); 0 leaves the activation out.
enum ReluMode : long {
    kNoRelu = 0,
    kThrowAtCreate = 1,
    kThrowAtRun = 2,
};

// The device records, built on first use from the probe. Keys and texts are this
// library's own storage: the engine must copy them.
struct Devices {
    std::vector<std::string> keys;
    std::vector<std::string> texts;
    std::vector<_DnnAcceleratorSpec> specs;

    Devices() {
        const long count = probe::get(probeKey("count"));
        for (long i = 0; i < count; ++i) {
            const std::string index = std::to_string(i);
            const auto flags = static_cast<uint32_t>(probe::get(probeKey(("flags." + index).c_str())));
            keys.push_back(nodra::test::pluginTag() + "-key-" + index);
            texts.push_back(nodra::test::pluginTag() + " device " + index +
                            ((flags & nodra::dnn::kDnnSpecFlagFp16) ? " (FP16)" : " (FP32)"));
            _DnnAcceleratorSpec spec{};
            spec.flags = flags;
            specs.push_back(spec);
        }
        // Pointers into the strings only once the vectors are complete.
        for (size_t i = 0; i < specs.size(); ++i) {
            specs[i].name = keys[i].c_str();
            specs[i].value = reinterpret_cast<uintptr_t>(texts[i].c_str());
        }
    }
};

Devices& devices() {
    static Devices d;
    return d;
}

class FakePluginModule : public DnnAcceleratorModule {
public:
    explicit FakePluginModule(const _DnnAcceleratorSpec& spec)
        : spec_(std::make_shared<_DnnAcceleratorSpec>(spec)) {}

    std::weak_ptr<_DnnAcceleratorSpec> getDeviceSpec() override { return spec_; }
    void setProfileMode(bool enabled) override {
        probe::add(probeKey("setProfileMode"));
        probe::set(probeKey("profileMode"), enabled);
    }
    void setMemoryMode(bool enabled) override {
        probe::add(probeKey("setMemoryMode"));
        probe::set(probeKey("memoryMode"), enabled);
    }
    int queryStatus() override { return 1; }
    intptr_t getBufferHandle(int) override { return 0; }
    intptr_t getMemoryHandle(int) override { return 0; }

    nodra::dnn::DnnBufferRef createBuffer(size_t bytes) override {
        auto buffer = std::make_shared<Buffer>();
        buffer->values.resize((bytes + sizeof(float) - 1) / sizeof(float));
        return keep(buffers_, buffer);
    }
    void destroyBuffer(nodra::dnn::DnnBufferRef buffer) override { buffers_.erase(key(buffer)); }
    nodra::dnn::DnnMemoryRef createMemory(nodra::dnn::DnnBufferRef buffer, DimXYZW shape,
                                          size_t offset) override {
        auto memory = std::make_shared<Memory>();
        memory->buffer = find(buffers_, buffer);
        memory->shape = shape;
        memory->offset = offset;
        if (!memory->buffer ||
            offset + static_cast<size_t>(shape.count) > memory->buffer->values.size()) {
            throw nodra::util::exceptions::NodraDnnError("fake memory outside its buffer");
        }
        return keep(memories_, memory);
    }
    int32_t queryMemoryHandle(nodra::dnn::DnnBufferRef) override { return 0; }
    void destroyMemory(nodra::dnn::DnnMemoryRef memory) override { memories_.erase(key(memory)); }
    void uploadMemory(nodra::dnn::DnnMemoryRef memory, const float* source, size_t count) override {
        std::copy(source, source + count, values(memory, count));
    }
    void downloadMemory(float* destination, nodra::dnn::DnnMemoryRef memory,
                        size_t count) override {
        const float* first = values(memory, count);
        std::copy(first, first + count, destination);
    }
    void transferMemory(nodra::dnn::DnnMemoryRef destination, nodra::dnn::DnnMemoryRef source,
                        size_t sourceOffset) override {
        const auto count = static_cast<size_t>(getMemoryShape(destination).count);
        const float* first = values(source, sourceOffset + count) + sourceOffset;
        std::copy(first, first + count, values(destination, count));
    }
    bool canAllocateMemory(DimXYZW, int) override { return true; }
    DimXYZW getMemoryShape(nodra::dnn::DnnMemoryRef memory) override {
        const std::shared_ptr<Memory> m = find(memories_, memory);
        return m ? m->shape : DimXYZW{};
    }
    void destroyHandle(nodra::dnn::DnnHandleRef handle) override { handles_.erase(key(handle)); }

    DnnActivationArgsRef createReluArgs() override {
        if (probe::get(probeKey("reluMode")) == kNoRelu) return {};
        return keep(args_, std::make_shared<nodra::dnn::DnnActivationArgsInterface>());
    }
    void releaseActivationArgs(DnnActivationArgsRef args) override { args_.erase(key(args)); }
    bool isActivationSupported(const nodra::dnn::DnnShapeDescriptor*,
                               const nodra::dnn::DnnShapeDescriptor*,
                               DnnActivationArgsRef args) override {
        return find(args_, args) != nullptr;
    }
    DnnHandleRef createActivationHandle(DnnMemoryRef, DnnMemoryRef, DnnActivationArgsRef) override {
        probe::add(probeKey("createActivationHandle"));
        if (probe::get(probeKey("reluMode")) == kThrowAtCreate) {
            throw nodra::util::exceptions::NodraDnnError("fake activation refused at creation");
        }
        return keep(handles_, std::make_shared<nodra::dnn::DnnHandleInterface>());
    }
    void runActivation(DnnHandleRef) override {
        probe::add(probeKey("runActivation"));
        throw nodra::util::exceptions::NodraDnnError("fake activation failed at run");
    }

private:
    struct Buffer : nodra::dnn::DnnBufferInterface {
        std::vector<float> values;
    };
    struct Memory : nodra::dnn::DnnMemoryInterface {
        std::shared_ptr<Buffer> buffer;
        DimXYZW shape;
        size_t offset;
    };
    // The objects handed out, owned here under their addresses.
    template <class T>
    using Owned = std::map<const void*, std::shared_ptr<T>>;

    template <class T>
    static const void* key(const std::weak_ptr<T>& ref) {
        return ref.lock().get();
    }
    template <class T>
    static std::shared_ptr<T> keep(Owned<T>& owned, const std::shared_ptr<T>& object) {
        owned[object.get()] = object;
        return object;
    }
    template <class T, class U>
    static std::shared_ptr<T> find(const Owned<T>& owned, const std::weak_ptr<U>& ref) {
        const auto it = owned.find(key(ref));
        return it == owned.end() ? nullptr : it->second;
    }
    // The memory's first `count` elements on its buffer.
    float* values(const DnnMemoryRef& memory, size_t count) {
        const std::shared_ptr<Memory> m = find(memories_, memory);
        if (!m || m->offset + count > m->buffer->values.size()) {
            throw nodra::util::exceptions::NodraDnnError("fake memory access out of range");
        }
        return m->buffer->values.data() + m->offset;
    }

    std::shared_ptr<_DnnAcceleratorSpec> spec_;
    Owned<Buffer> buffers_;
    Owned<Memory> memories_;
    Owned<nodra::dnn::DnnHandleInterface> handles_;
    Owned<nodra::dnn::DnnActivationArgsInterface> args_;
};

std::string errorText;

}  // namespace

FAKE_EXPORT DnnAcceleratorModule* createDnnAcceleratorInstance(const char* key) {
    probe::add(probeKey("create"));
    probe::setText(probeKey("createKey"), std::wstring(key, key + std::char_traits<char>::length(key)));
    switch (probe::get(probeKey("createMode"))) {
        case kThrowDnnError:
            throw nodra::util::exceptions::NodraDnnError("fake device lost");
        case kThrowBadAlloc:
            throw std::bad_alloc();
        case kThrowInt:
            throw 7;
        case kReturnNull:
            return nullptr;
        default:
            break;
    }
    for (const _DnnAcceleratorSpec& spec : devices().specs) {
        if (std::string(spec.name) == key) return new FakePluginModule(spec);
    }
    return nullptr;
}

FAKE_EXPORT DnnAcceleratorModule* createDnnAcceleratorInstanceWithGraphicsInterop(
    const nodra::dnn::GraphicsInteropDescriptor* descriptor) {
    probe::add(probeKey("createWithGraphicsInterop"));
    if (!descriptor || descriptor->kind != 21 || devices().specs.empty()) return nullptr;
    return new FakePluginModule(devices().specs.front());
}

FAKE_EXPORT void destroyDnnAcceleratorInstance(DnnAcceleratorModule* module) {
    probe::add(probeKey("destroy"));
    delete module;
}

FAKE_EXPORT void getAcceleratorCount(int32_t* count) {
    if (count) *count = static_cast<int32_t>(devices().specs.size());
}

FAKE_EXPORT void getAcceleratorSpec(_DnnAcceleratorSpec* spec, int16_t index) {
    if (!spec || index < 0 || static_cast<size_t>(index) >= devices().specs.size()) return;
    *spec = devices().specs[static_cast<size_t>(index)];
}

FAKE_EXPORT void getAcceleratorProviderName(const char** name) {
    if (name) *name = "FakeProvider";
}

FAKE_EXPORT void getAcceleratorProviderID(int32_t* id) {
    if (id) *id = static_cast<int32_t>(probe::get(probeKey("providerId")));
}

FAKE_EXPORT void getAcceleratorProviderType(int32_t* type) {
    if (type) *type = 2;
}

FAKE_EXPORT void setAcceleratorCachePath(const wchar_t* path) {
    probe::add(probeKey("setCachePath"));
    probe::setText(probeKey("cachePath"), path ? std::wstring(path) : std::wstring(L"(null)"));
}

FAKE_EXPORT void releaseResources() { probe::add(probeKey("release")); }

FAKE_EXPORT void checkAcceleratorError(const char** text) {
    probe::add(probeKey("checkError"));
    const std::wstring wide = probe::text(probeKey("errorText"));
    errorText.assign(wide.begin(), wide.end());  // ASCII in the tests
    *text = errorText.empty() ? nullptr : errorText.c_str();
}
