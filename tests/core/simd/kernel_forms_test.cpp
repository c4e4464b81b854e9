// The forms table frame: selection in row order, forcing by name, refusal of a
// forced form that does not apply or does not exist.
#include "core/simd/kernel_forms.h"

#include <gtest/gtest.h>

// nodra:any-level KernelForms

namespace kernel_forms_test {

namespace simd = nodra::core::simd;
using simd::IsaLevel;

namespace {

struct Problem {
    int width;
};

using Table = simd::KernelFormTable<Problem, int, int>;

// Row order is the priority, since the conditions overlap: width 32 under AVX2 satisfies all three
// rows and must give "wide". The table is a function-local static, so pointers into its rows
// outlive the call.
const Table& table() {
    static const Table rows = {
        {"wide", [](const Problem& p, IsaLevel, int) { return p.width >= 16; }, 1, 10},
        {"vector_only",
         [](const Problem& p, IsaLevel level, int) {
             // This is the one condition that reads the level: width 8 matches here under AVX2 but
             // falls through to "any" under NOSIMD.
             return level != IsaLevel::NOSIMD && p.width >= 4;
         },
         2, 20},
        {"any", [](const Problem&, IsaLevel, int) { return true; }, 3, 30},
    };
    return rows;
}

const char* selected(const Problem& problem, IsaLevel level) {
    // The result is dereferenced unchecked. Without a forced form the last row accepts every
    // problem, and a refused forced form throws before the dereference.
    return simd::selectKernelForm("test_family", table(), problem, level, 1)->name;
}

}  // namespace

TEST(KernelForms, SelectsTheFirstRowThatApplies) {
    struct Case {
        int width;
        IsaLevel level;
        const char* form;
    };
    const Case cases[] = {{32, IsaLevel::AVX2, "wide"},
                          {8, IsaLevel::AVX2, "vector_only"},
                          {8, IsaLevel::NOSIMD, "any"},
                          {2, IsaLevel::SSE2, "any"}};
    for (const Case& c : cases) {
        EXPECT_STREQ(selected(Problem{c.width}, c.level), c.form) << c.width;
    }
}

TEST(KernelForms, ForcesANamedFormAndRestoresTheChoice) {
    {
        simd::ScopedKernelForm force("test_family", "any");
        EXPECT_STREQ(selected(Problem{32}, IsaLevel::AVX2), "any");
        {
            // Both scopes name the same family, so leaving the inner one has to bring back "any",
            // the outer choice, and not clear the forcing altogether.
            simd::ScopedKernelForm inner("test_family", "vector_only");
            EXPECT_STREQ(selected(Problem{32}, IsaLevel::AVX2), "vector_only");
        }
        EXPECT_STREQ(selected(Problem{32}, IsaLevel::AVX2), "any");
        // Another family's choice is its own.
        EXPECT_TRUE(simd::forcedKernelForm("other_family").empty());
    }
    EXPECT_STREQ(selected(Problem{32}, IsaLevel::AVX2), "wide");
}

TEST(KernelForms, RefusesAForcedFormThatDoesNotApplyOrDoesNotExist) {
    using nodra::util::exceptions::NodraInvalidArgument;
    {
        simd::ScopedKernelForm force("test_family", "vector_only");
        // The two refusals have different causes: here width 8 is enough but the level is NOSIMD,
        // below the level is fine but width 2 is under 4. Unforced, both problems would get "any",
        // so a silent fallback would fail this test.
        EXPECT_THROW(selected(Problem{8}, IsaLevel::NOSIMD), NodraInvalidArgument);
        EXPECT_THROW(selected(Problem{2}, IsaLevel::AVX2), NodraInvalidArgument);
    }
    // Constructing the scope with an unknown name does not throw; the error comes when a form is
    // selected.
    simd::ScopedKernelForm force("test_family", "no_such_form");
    EXPECT_THROW(selected(Problem{32}, IsaLevel::AVX2), NodraInvalidArgument);
}

TEST(KernelForms, ListsTheNamesInRowOrder) {
    EXPECT_EQ(simd::kernelFormNames(table()),
              (std::vector<std::string>{"wide", "vector_only", "any"}));
    // A lookup by name ignores the conditions, and an unknown name gives null here where a forced
    // selection throws.
    EXPECT_EQ(simd::findKernelForm(table(), "any")->plan, 3);
    EXPECT_EQ(simd::findKernelForm(table(), "none"), nullptr);
}

}  // namespace kernel_forms_test
