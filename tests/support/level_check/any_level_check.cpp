// Kernel tests run once per instruction-set level (cmake/NodraIsa.cmake). The cases
// a test file names on its "// nodra:any-level" line select nothing by level
// (argument refusals, shape checks, layers without a CPU kernel family), so they run
// at one level only: there the entry lists them in NODRA_TEST_ANY_LEVEL, and this
// listener fails such a case when it, or the set-up of its suite, asks for the kernel
// level (util::CPUInfo::consultations). A named case that comes to reach a kernel
// fails here instead of silently losing its other levels.
//
// Linked into every test program as an object of its own (a static library would
// drop it: nothing refers to it); without NODRA_TEST_ANY_LEVEL it adds nothing.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <set>
#include <string>

#include "util/cpu_info.h"

namespace nodra::test {
namespace {

// The suite as declared: instantiated suites read "Prefix/Suite", typed ones
// "Suite/3".
std::string declaredSuite(const std::string& suite) {
    const size_t slash = suite.find('/');
    if (slash == std::string::npos) return suite;
    const std::string last = suite.substr(slash + 1);
    if (last.find_first_not_of("0123456789") == std::string::npos) return suite.substr(0, slash);
    return last;
}

// The case as declared: parameterised cases read "Case/3".
std::string declaredCase(const std::string& name) { return name.substr(0, name.find('/')); }

class AnyLevelCheck : public ::testing::EmptyTestEventListener {
public:
    // names: "Suite" (every case of it) or "Suite.Case", separated by ':'.
    explicit AnyLevelCheck(const std::string& names) {
        size_t start = 0;
        while (start <= names.size()) {
            const size_t end = std::min(names.find(':', start), names.size());
            if (end > start) names_.insert(names.substr(start, end - start));
            start = end + 1;
        }
    }

private:
    void OnTestSuiteStart(const ::testing::TestSuite& suite) override {
        suite_ = declaredSuite(suite.name());
        suiteStart_ = util::CPUInfo::consultations();
        firstCase_ = true;
        setUpConsulted_ = false;
    }

    void OnTestStart(const ::testing::TestInfo& /*info*/) override {
        const uint64_t now = util::CPUInfo::consultations();
        if (firstCase_) setUpConsulted_ = now != suiteStart_;
        firstCase_ = false;
        caseStart_ = now;
    }

    void OnTestEnd(const ::testing::TestInfo& info) override {
        const std::string name = suite_ + "." + declaredCase(info.name());
        if (names_.count(suite_) == 0 && names_.count(name) == 0) return;
        EXPECT_FALSE(setUpConsulted_)
            << "the set-up of " << suite_ << " asks for the kernel level, but " << name
            << " is named on the file's nodra:any-level line: it would not run at every level";
        EXPECT_EQ(util::CPUInfo::consultations(), caseStart_)
            << name << " asks for the kernel level, but it is named on the file's "
            << "nodra:any-level line: it would not run at every level";
    }

    std::set<std::string> names_;
    std::string suite_;
    uint64_t suiteStart_ = 0;
    uint64_t caseStart_ = 0;
    bool firstCase_ = true;
    bool setUpConsulted_ = false;
};

const bool kAnyLevelCheckInstalled = [] {
    const char* names = std::getenv("NODRA_TEST_ANY_LEVEL");
    if (names == nullptr) return false;
    ::testing::UnitTest::GetInstance()->listeners().Append(new AnyLevelCheck(names));
    return true;
}();

}  // namespace
}  // namespace nodra::test
