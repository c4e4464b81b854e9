// The process-wide forced kernel forms of kernel_forms.h.
#include "core/simd/kernel_forms.h"

#include <map>
#include <mutex>
#include <utility>

namespace nodra::core::simd {

namespace {

std::mutex& forcedMutex() {
    static std::mutex mutex;
    return mutex;
}

std::map<std::string, std::string>& forcedForms() {
    static std::map<std::string, std::string> forms;
    return forms;
}

}  // namespace

std::string forcedKernelForm(const char* family) {
    // The result is copied under the lock, so later changes to the map cannot affect the caller's
    // string.
    std::lock_guard<std::mutex> lock(forcedMutex());
    const auto& forms = forcedForms();
    const auto found = forms.find(family);
    return found == forms.end() ? std::string() : found->second;
}

ScopedKernelForm::ScopedKernelForm(const char* family, std::string form) : family_(family) {
    std::lock_guard<std::mutex> lock(forcedMutex());
    // A family without an entry gets an empty slot here, which leaves previous_ empty.
    std::string& slot = forcedForms()[family_];
    previous_ = std::move(slot);
    slot = std::move(form);
}

ScopedKernelForm::~ScopedKernelForm() {
    std::lock_guard<std::mutex> lock(forcedMutex());
    auto& forms = forcedForms();
    // Objects for one family must end in reverse order of creation: with a, then b forced, ending
    // b brings a back, while ending a first would erase b's entry.
    if (previous_.empty()) {
        forms.erase(family_);
    } else {
        forms[family_] = std::move(previous_);
    }
}

}  // namespace nodra::core::simd
