// A fake BLAS plug-in: its module is named "FakeBLAS" and computes nothing. The
// probe key "blas.createMode" makes the factory answer null (4), throw a
// NodraMemoryInsufficient (1) or give a module that reports itself unavailable
// (5); the exports count their calls. A variant without the destroyer is linked
// from the same objects with that export hidden (tests/api/plugins.cmake).
#include <memory>
#include <new>
#include <string>

#include "api/plugins/fake_plugin_tag.h"
#include "api/plugins/plugin_probe.h"
#include "core/simd/blas_module.h"
#include "util/exceptions.h"

#define FAKE_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

using nodra::test::probeKey;
namespace probe = nodra::test::probe;

nodra::test::LoadRecorder loadRecorder;

class FakeBlasModule : public nodra::blas::BlasModule {
public:
    explicit FakeBlasModule(bool available)
        : available_(available), name_(std::make_shared<std::string>("FakeBLAS")) {}
    bool isAvailable() override { return available_; }
    std::shared_ptr<std::string> getName() override { return name_; }
    void sgemm(bool, bool, uint32_t, uint32_t, uint32_t, float, const float*, int32_t,
               const float*, int32_t, float, float*, int32_t) override {
        probe::add(probeKey("sgemm"));
    }
    void sgemv(bool, int32_t, int32_t, float, const float*, int32_t, const float*, int32_t,
               float, float*, int32_t) override {}
    void hgemm(bool, bool, uint32_t, uint32_t, uint32_t, float, const uint16_t*, int32_t,
               const uint16_t*, int32_t, float, uint16_t*, int32_t) override {}
    void hgemv(bool, int32_t, int32_t, float, const uint16_t*, int32_t, const uint16_t*,
               int32_t, float, uint16_t*, int32_t) override {}

private:
    bool available_;
    std::shared_ptr<std::string> name_;
};

}  // namespace

FAKE_EXPORT nodra::blas::BlasModule* createBlasInstance() {
    probe::add(probeKey("create"));
    switch (probe::get(probeKey("createMode"))) {
        case 1:
            throw nodra::util::exceptions::NodraMemoryInsufficient("fake BLAS out of memory");
        case 4:
            return nullptr;
        case 5:
            return new FakeBlasModule(false);
        default:
            return new FakeBlasModule(true);
    }
}

FAKE_EXPORT void destroyBlasInstance(nodra::blas::BlasModule* module) {
    probe::add(probeKey("destroy"));
    delete module;
}
