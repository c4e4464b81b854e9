/*
 * Checks Einsum from the equation text up to execution. The early tests call the static parser and
 * planner directly with tables of equations and shapes, and the planner takes the parser's result
 * as its input. The later tests wrap an ONNX node in a harness, build a graph and run it on the
 * CPU or on a fake accelerator module that records its calls. Numeric results are compared with a
 * brute-force sum of products, while path names, type names and recorded module events show which
 * implementation ran. A recorder has to be cleared, or a failure armed, after the build and before
 * the run that is being observed.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "core/graph/layer/einsum_layer.h"
#include "support/fake_accelerator_module.h"
#include "support/layer_harness.h"
#include "util/exceptions.h"

namespace einsum_layer_test {
namespace {

using nodra::NodraInstance;
using nodra::core::DimXYZW;
using nodra::core::EinsumLayer;
using nodra::core::Shape;
using nodra::test::expectRefused;
using nodra::test::FakeAcceleratorModule;
using nodra::test::FakeOp;
using nodra::test::HarnessOptions;
using nodra::test::HarnessOutput;
using nodra::test::HarnessOutputs;
using nodra::test::HarnessTensor;
using nodra::test::LayerHarness;
using nodra::test::LayerOp;
using nodra::test::makeInstanceWithAccelerator;
using nodra::test::randomTensor;
using nodra::util::exceptions::NodraDnnError;
using nodra::util::exceptions::NodraException;
using nodra::util::exceptions::NodraInvalidLayer;
using nodra::util::exceptions::NodraLayerInitializeFailed;

// Turns literal extents into the shapes the planner takes, one per input and in the same order. An
// empty outer list gives no shapes.
std::vector<Shape> shapes(const std::vector<std::vector<int64_t>>& dims) {
    std::vector<Shape> s;
    for (const auto& d : dims) s.emplace_back(d);
    return s;
}

std::vector<uint32_t> dimsOf(const Shape& s) { return s.dims(); }

// ---- equation

TEST(EinsumEquation, NormalisesAndSplits) {
    // An ellipsis is expected as a single '.', so "...ij" becomes ".ij" and every character of a
    // term stands for one subscript or for the whole ellipsis.
    struct Case {
        std::string text;
        std::vector<std::string> terms;
        std::string output;
        bool explicitOutput;
    };
    // "ij,jk" and "ii->" both have an empty output string, and only explicitOutput tells them
    // apart. Without an arrow the output is still to be derived, whereas with a bare arrow it is a
    // scalar.
    const Case cases[] = {
        {"ij,jk->ik", {"ij", "jk"}, "ik", true},
        {"i j , j k -> i k", {"ij", "jk"}, "ik", true},
        {"ij,jk", {"ij", "jk"}, "", false},
        {"...ij,...jk->...ik", {".ij", ".jk"}, ".ik", true},
        {"... ij", {".ij"}, "", false},
        {"ii->", {"ii"}, "", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        const EinsumLayer::Equation e = EinsumLayer::parseEquation(c.text);
        EXPECT_EQ(e.terms, c.terms);
        EXPECT_EQ(e.output, c.output);
        EXPECT_EQ(e.explicitOutput, c.explicitOutput);
        // The text is kept as given, blanks included, although the terms are stripped of them.
        EXPECT_EQ(e.text, c.text);
    }
}

// Malformed equations are model input: each is refused with -10, naming the equation.
TEST(EinsumEquation, RefusesMalformedEquations) {
    struct Case {
        std::string text;
        std::string message;
    };
    // The dots separate two messages. "....ij" is one ellipsis with a stray dot and is a notation
    // error, while "ab......" holds two whole ellipses and is an invalid equation. "->" and the
    // empty text both fail on their empty left-hand term.
    const Case cases[] = {
        {"ij->ij.", "Notation of ellipsis is wrong."},
        {"ij->ij..", "Notation of ellipsis is wrong."},
        {"a.b->ab", "Notation of ellipsis is wrong."},
        {"....ij->ij", "Notation of ellipsis is wrong."},
        {"ab......->ab", "Equation is invalid."},
        {"Ij,jk->ik", "Equation is invalid."},
        {"i1,jk->ik", "Equation is invalid."},
        {"ij,jk->iK", "Equation is invalid."},
        {"ij,jk->i->k", "Equation is invalid."},
        {"ij,,jk->ik", "Empty string equation on the left hand side of equation attribute."},
        {",ij->ij", "Empty string equation on the left hand side of equation attribute."},
        {"->", "Empty string equation on the left hand side of equation attribute."},
        {"", "Empty string equation on the left hand side of equation attribute."},
        {"ij->ii", "Subscript 'i' is repeated in the output."},
        {"i->ii", "Subscript 'i' is repeated in the output."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        try {
            EinsumLayer::parseEquation(c.text);
            // Reaching this line means that nothing was thrown. The failure is recorded without
            // ending the test, so the remaining equations are still tried.
            ADD_FAILURE() << "accepted";
        } catch (const NodraLayerInitializeFailed& e) {
            EXPECT_EQ(e.status(), -10);
            // The whole message is compared, so the quoted equation must be the unmodified input
            // text and not the normalised form.
            EXPECT_EQ(e.message(), c.message + " (equation \"" + c.text + "\")");
        }
    }
}

// ---- plan

TEST(EinsumEquationPlan, TablesAndOutputShapes) {
    // sizes and counts hold one entry per subscript in the planner's order, and outputAxes indexes
    // into that same order. count is the number of times a subscript occurs over all terms, not
    // the number of inputs that use it.
    struct Case {
        std::string equation;
        std::vector<std::vector<int64_t>> inputs;
        std::vector<uint32_t> sizes;
        std::vector<int32_t> counts;
        std::vector<int32_t> outputAxes;
        std::vector<uint32_t> output;
    };
    // "kj,ji" shows that subscripts are ordered by letter and not by first appearance: i=4, j=3,
    // k=2 gives sizes {4, 3, 2}, and the implicit output "ik" picks axes 0 and 2, hence {4, 2}.
    // Ellipsis axes come before the letters, as the leading 7 shows. In "...ij,jk" the ellipsis
    // covers no axis and adds no entry. In the last case j is 1 in one input and 3 in the other,
    // and the size becomes 3.
    const Case cases[] = {
        {"ij,jk->ik", {{2, 3}, {3, 4}}, {2, 3, 4}, {1, 2, 1}, {0, 2}, {2, 4}},
        {"ij,jk", {{2, 3}, {3, 4}}, {2, 3, 4}, {1, 2, 1}, {0, 2}, {2, 4}},
        {"kj,ji", {{2, 3}, {3, 4}}, {4, 3, 2}, {1, 2, 1}, {0, 2}, {4, 2}},
        {"bij,bjk->bik", {{1, 2, 3}, {5, 3, 4}}, {5, 2, 3, 4}, {2, 1, 2, 1}, {0, 1, 3}, {5, 2, 4}},
        {"...ij,...jk->...ik",
         {{7, 2, 3}, {7, 3, 4}},
         {7, 2, 3, 4},
         {1, 1, 2, 1},
         {0, 1, 3},
         {7, 2, 4}},
        {"...ij,jk", {{2, 3}, {3, 4}}, {2, 3, 4}, {1, 2, 1}, {0, 2}, {2, 4}},
        {"ii->i", {{5, 5}}, {5}, {2}, {0}, {5}},
        {"ii", {{5, 5}}, {5}, {2}, {}, {}},
        {"ij->", {{2, 3}}, {2, 3}, {1, 1}, {}, {}},
        {"ij,jk->ik", {{2, 1}, {3, 4}}, {2, 3, 4}, {1, 2, 1}, {0, 2}, {2, 4}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.equation);
        const EinsumLayer::Plan p =
            EinsumLayer::planEquation(EinsumLayer::parseEquation(c.equation), shapes(c.inputs));
        std::vector<uint32_t> sizes;
        std::vector<int32_t> counts;
        for (const EinsumLayer::Subscript& s : p.subscripts) {
            sizes.push_back(s.size);
            counts.push_back(s.count);
        }
        EXPECT_EQ(sizes, c.sizes);
        EXPECT_EQ(counts, c.counts);
        EXPECT_EQ(p.outputAxes, c.outputAxes);
        EXPECT_EQ(dimsOf(p.outputShape), c.output);
        EXPECT_FALSE(p.outputShape.isUnsettled());
        // This must stop the test on a mismatch, because the loop below indexes p.axes by input.
        // Each input needs one record per axis, including the axes an ellipsis stands for.
        ASSERT_EQ(p.axes.size(), c.inputs.size());
        for (size_t i = 0; i < c.inputs.size(); ++i) {
            EXPECT_EQ(p.axes[i].size(), c.inputs[i].size());
        }
    }
    // Broadcast flags: input 0's batch axis of "bij" [1, 2, 3] against b = 5.
    const EinsumLayer::Plan p = EinsumLayer::planEquation(
        EinsumLayer::parseEquation("bij,bjk->bik"), shapes({{1, 2, 3}, {5, 3, 4}}));
    // Subscript b takes its size 5 from input 1, so only the extent 1 of input 0 is stretched.
    // Broadcasting a batch axis does not prevent a product, unlike broadcasting a contracted axis.
    EXPECT_TRUE(p.axes[0][0].broadcast);
    EXPECT_FALSE(p.axes[1][0].broadcast);
    EXPECT_TRUE(p.isMatmul);
}

// The eight role patterns (either input the left factor, either transposed), with
// batch axes and broadcasting; everything else is not a product.
TEST(EinsumEquationPlan, RecognisesTheMatmulPatterns) {
    // a is the index of the input that acts as the left factor. transA and transB describe the
    // left and right factor, not input 0 and input 1, so they swap inputs whenever a is 1.
    struct Case {
        std::string equation;
        std::vector<std::vector<int64_t>> inputs;
        bool matmul;
        int32_t a;
        bool transA;
        bool transB;
    };
    // Take "kn,km->mn": the output rows m come from input 1, so a is 1. Its term "km" has the
    // contracted k first, so transA is true, and "kn" is already in the order of a right factor,
    // so transB is false. By the same rule "ij,jk->ki" is a product with a = 1 and both factors
    // transposed. Among the refused ones, "bm,bn->bmn" contracts nothing, "abmk,kn->bmn" sums a
    // within one input alone, and "ii,ij->ij" repeats a letter inside a term.
    const Case cases[] = {
        {"mk,kn->mn", {{2, 3}, {3, 4}}, true, 0, false, false},
        {"km,kn->mn", {{3, 2}, {3, 4}}, true, 0, true, false},
        {"mk,nk->mn", {{2, 3}, {4, 3}}, true, 0, false, true},
        {"km,nk->mn", {{3, 2}, {4, 3}}, true, 0, true, true},
        {"kn,mk->mn", {{3, 4}, {2, 3}}, true, 1, false, false},
        {"kn,km->mn", {{3, 4}, {3, 2}}, true, 1, true, false},
        {"nk,mk->mn", {{4, 3}, {2, 3}}, true, 1, false, true},
        {"nk,km->mn", {{4, 3}, {3, 2}}, true, 1, true, true},
        {"ij,jk", {{2, 3}, {3, 4}}, true, 0, false, false},
        {"ji,jk", {{3, 2}, {3, 4}}, true, 0, true, false},
        {"bhqd,bhkd->bhqk", {{1, 2, 3, 4}, {1, 2, 5, 4}}, true, 0, false, true},
        {"bnd,dh->bnh", {{2, 3, 4}, {4, 5}}, true, 0, false, false},
        {"bij,bjk->bik", {{1, 2, 3}, {5, 3, 4}}, true, 0, false, false},
        {"...ij,...jk->...ik", {{7, 2, 3}, {7, 3, 4}}, true, 0, false, false},
        // Not products.
        {"ij,jk->ik", {{2, 1}, {3, 4}}, false, 0, false, false},  // a broadcast matrix axis
        {"ij,kl->il", {{2, 3}, {4, 5}}, false, 0, false, false},
        {"bm,bn->bmn", {{2, 3}, {2, 4}}, false, 0, false, false},
        {"abmk,kn->bmn", {{2, 3, 4, 5}, {5, 6}}, false, 0, false, false},
        {"ij,jk,kl->il", {{2, 3}, {3, 4}, {4, 5}}, false, 0, false, false},
        {"ij->ji", {{2, 3}}, false, 0, false, false},
        {"ij,jk->ki", {{2, 3}, {3, 4}}, true, 1, true, true},
        {"ii,ij->ij", {{3, 3}, {3, 4}}, false, 0, false, false},
        {"bij,cjk->bik", {{2, 2, 3}, {2, 3, 4}}, false, 0, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.equation);
        const EinsumLayer::Plan p =
            EinsumLayer::planEquation(EinsumLayer::parseEquation(c.equation), shapes(c.inputs));
        EXPECT_EQ(p.isMatmul, c.matmul);
        // The role fields in the table are placeholders for equations that are not products, so
        // they are not compared.
        if (!c.matmul) continue;
        EXPECT_EQ(p.matmul.a, c.a);
        // The two roles must name different inputs: when a is 1, b has to be 0.
        EXPECT_EQ(p.matmul.b, 1 - c.a);
        EXPECT_EQ(p.matmul.transA, c.transA);
        EXPECT_EQ(p.matmul.transB, c.transB);
    }
}

// These equations parse without error and fail only once they meet the shapes, which is why the
// expected exception is NodraInvalidLayer and not the parser's NodraLayerInitializeFailed.
TEST(EinsumEquationPlan, RefusesShapesThatDoNotFit) {
    struct Case {
        std::string equation;
        std::vector<std::vector<int64_t>> inputs;
        std::string message;
    };
    // Only an extent of 1 broadcasts, so 0 against 3 is a mismatch like any other. Ellipses must
    // cover equally many axes: {1, 2, 2, 3} leaves two for "..." and {2, 3, 4} leaves one, and the
    // shorter is not padded. An output letter missing from the inputs, as z in "iz", is found
    // here. Four extents of 2048 = 2^11 form 2^44 products, which is over the 2^40 limit.
    const Case cases[] = {
        {"ij,jk->ik",
         {{2, 3}},
         "The number of equations on the left hand side and the numer of inputs are different."},
        {"ijk,kl->il",
         {{2, 3}, {3, 4}},
         "The rank of input 0 is different from the rank expected from equation attribute."},
        {"ij,jk->ik",
         {{2, 3}, {3, 4, 5}},
         "The rank of input 1 is different from the rank expected from equation attribute."},
        {"...ijk",
         {{2, 3}},
         "The rank of input 0 is different from the rank expected from "
         "equation attribute."},
        {"...ij,...jk",
         {{1, 2, 2, 3}, {2, 3, 4}},
         "The number of axes corresponding to ellipsis are not the same for all inputs."},
        {"ij,jk->ik", {{2, 3}, {4, 5}}, "Different element size for the same subscript."},
        {"ii->i", {{2, 3}}, "Different element size for the same subscript."},
        {"ij,jk->ik", {{2, 0}, {3, 4}}, "Different element size for the same subscript."},
        {"ij,jk->iz", {{2, 3}, {3, 4}}, "Subscript is not found."},
        {"a,b,c,d->",
         {{2048}, {2048}, {2048}, {2048}},
         "The equation forms more than 2^40 products."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.equation);
        try {
            EinsumLayer::planEquation(EinsumLayer::parseEquation(c.equation), shapes(c.inputs));
            ADD_FAILURE() << "accepted";
        } catch (const NodraInvalidLayer& e) {
            EXPECT_EQ(e.status(), -10);
            // The comparison is exact, so the expected strings repeat the layer's wording letter
            // for letter, spelling included.
            EXPECT_EQ(e.message(), c.message + " (equation \"" + c.equation + "\")");
        }
    }
}

// ---- layer

// The double-precision sum of products; `terms` and `output` name every axis by
// a letter (an ellipsis written out), an axis of extent 1 broadcasts.
HarnessOutputs einsumReference(const std::vector<HarnessTensor>& inputs,
                               const std::vector<std::string>& terms, const std::string& output,
                               double scale = 1.0) {
    // The extent of a letter starts at 1 and is replaced by the first extent other than 1 that is
    // met. For shapes {3, 1} and {4, 5} under "ij,jk", j is 1 after the first input and 4 after
    // the second. Conflicting extents are not detected, so callers must pass shapes that fit, with
    // as many letters in a term as the input has axes.
    std::map<char, int64_t> extent;
    for (size_t i = 0; i < terms.size(); ++i) {
        for (size_t j = 0; j < terms[i].size(); ++j) {
            int64_t& e = extent.emplace(terms[i][j], 1).first->second;
            if (e == 1) e = inputs[i].dims[j];
        }
    }
    std::vector<char> letters;
    for (const auto& entry : extent) letters.push_back(entry.first);
    HarnessOutput out;
    // Starting from 1 makes an empty output string yield no dimensions and one element, which is
    // the scalar result.
    int64_t outputs = 1;
    for (char c : output) {
        out.dims.push_back(extent[c]);
        outputs *= extent[c];
    }
    out.values.assign(static_cast<size_t>(outputs), 0.0);
    // The sum visits every combination of all letters, contracted and kept alike. The cost is
    // therefore the product of all extents, and the inputs have to stay small.
    int64_t combinations = 1;
    for (char c : letters) combinations *= extent[c];
    std::map<char, int64_t> index;
    for (int64_t k = 0; k < combinations; ++k) {
        int64_t rest = k;
        // Splits k into one index per letter, with the last letter running fastest. With extents
        // i=3, j=5, k=4, combination 27 gives k = 27 % 4 = 3 with rest 6, then j = 6 % 5 = 1 with
        // rest 1, then i = 1. The decrement inside the condition lets the unsigned counter stop
        // after 0 without wrapping into the body.
        for (size_t l = letters.size(); l-- > 0;) {
            index[letters[l]] = rest % extent[letters[l]];
            rest /= extent[letters[l]];
        }
        // Scaling every product equals scaling the finished sum, so the fused factor needs no
        // second pass.
        double product = scale;
        for (size_t i = 0; i < terms.size(); ++i) {
            int64_t offset = 0;
            for (size_t j = 0; j < terms[i].size(); ++j) {
                const int64_t d = inputs[i].dims[j];
                // Builds the row-major offset one axis at a time. An axis of extent 1 adds 0, so
                // its single element is reused for all values of the letter. A letter repeated in
                // a term walks the diagonal: "ii" on 5x5 with i = 2 gives 2 * 5 + 2 = 12.
                offset = offset * d + (d == 1 ? 0 : index[terms[i][j]]);
            }
            product *= inputs[i].values[static_cast<size_t>(offset)];
        }
        // Contracted letters are absent from the output, so combinations that differ only in those
        // reach the same o and accumulate there.
        int64_t o = 0;
        for (char c : output) o = o * extent[c] + index[c];
        out.values[static_cast<size_t>(o)] += product;
    }
    return {out};
}

// The equation goes into the protobuf text unescaped, so it must not contain quotes or
// backslashes.
std::string equationAttribute(const std::string& equation) {
    return "attribute { name: \"equation\" s: \"" + equation + "\" type: STRING }";
}

// Pairs what the layer is given with what the reference needs. The reference knows neither
// ellipses nor implicit outputs, so terms and output spell both out: "...ij" over two batch axes
// becomes "xyij", and "ji,jk" gets the output "ik".
struct LayerCase {
    std::string equation;
    std::vector<HarnessTensor> inputs;
    std::vector<std::string> terms;  // letters of the reference
    std::string output;
    // Selects the expected CPU path and says whether the accelerator run should end up on the
    // module.
    bool matmul;
};

std::vector<LayerCase> layerCases() {
    // The seed is chosen per tensor, so the operands of one equation are not filled from the same
    // random sequence.
    auto t = [](const char* name, std::vector<int64_t> dims, uint32_t seed) {
        return randomTensor(name, dims, -1.0, 1.0, seed);
    };
    // The last two cases look like products but are not. In the first of them the contracted axis
    // is broadcast from 1 to 4, and "bm,bn->bmn" has no contracted letter. "abcc,cd->abd" leaves
    // the product path because c is repeated within one term.
    return {
        {"ij,jk->ik", {t("a", {3, 5}, 1), t("b", {5, 4}, 2)}, {"ij", "jk"}, "ik", true},
        {"bhqd,bhkd->bhqk",
         {t("a", {1, 2, 5, 8}, 3), t("b", {1, 2, 6, 8}, 4)},
         {"bhqd", "bhkd"},
         "bhqk",
         true},
        {"bnd,dh->bnh", {t("a", {3, 4, 5}, 5), t("b", {5, 6}, 6)}, {"bnd", "dh"}, "bnh", true},
        {"ji,jk", {t("a", {5, 3}, 7), t("b", {5, 4}, 8)}, {"ji", "jk"}, "ik", true},
        {"kn,km->mn", {t("a", {4, 3}, 9), t("b", {4, 2}, 10)}, {"kn", "km"}, "mn", true},
        {"bij,bjk->bik",
         {t("a", {1, 2, 3}, 11), t("b", {4, 3, 5}, 12)},
         {"bij", "bjk"},
         "bik",
         true},
        {"...ij,...jk->...ik",
         {t("a", {2, 3, 2, 4}, 13), t("b", {2, 3, 4, 3}, 14)},
         {"xyij", "xyjk"},
         "xyik",
         true},
        {"ii->i", {t("a", {5, 5}, 15)}, {"ii"}, "i", false},
        {"ii", {t("a", {4, 4}, 16)}, {"ii"}, "", false},
        {"ij->ji", {t("a", {3, 7}, 17)}, {"ij"}, "ji", false},
        {"ij->i", {t("a", {9, 6}, 18)}, {"ij"}, "i", false},
        {"i,i", {t("a", {11}, 19), t("b", {11}, 20)}, {"i", "i"}, "", false},
        {"ij,jk,kl->il",
         {t("a", {2, 3}, 21), t("b", {3, 4}, 22), t("c", {4, 5}, 23)},
         {"ij", "jk", "kl"},
         "il",
         false},
        {"abcc,cd->abd",
         {t("a", {2, 3, 4, 4}, 24), t("b", {4, 5}, 25)},
         {"abcc", "cd"},
         "abd",
         false},
        {"ij,jk->ik", {t("a", {3, 1}, 26), t("b", {4, 5}, 27)}, {"ij", "jk"}, "ik", false},
        {"bm,bn->bmn", {t("a", {2, 3}, 28), t("b", {2, 4}, 29)}, {"bm", "bn"}, "bmn", false},
    };
}

// Every equation against the reference on 1 and N threads and through the fake
// module (recognised products run there, the rest fall back to the CPU); the CPU
// path is batchMatmul for the products and the kernel otherwise.
TEST(EinsumLayer, MatchesReferenceOnEveryPath) {
    for (const LayerCase& c : layerCases()) {
        SCOPED_TRACE(c.equation);
        LayerHarness h(LayerOp::onnx("Einsum", 12, equationAttribute(c.equation)), c.inputs);
        HarnessOptions options;
        options.tolerance = {1e-5, 1e-5};
        // Without this flag following the plan, an equation that falls back to the CPU would be
        // expected on the module, or the reverse.
        options.onAccelerator = c.matmul;
        // Computed once and captured by reference below. The callback ignores the tensors it is
        // handed, because they are the inputs already used here.
        const HarnessOutputs expected = einsumReference(c.inputs, c.terms, c.output);
        h.check([&](const std::vector<HarnessTensor>&) { return expected; }, options);

        // A separate single-thread graph is built because the checks below need the layer object
        // itself, to read the path it took after a run.
        auto instance = std::make_shared<NodraInstance>(1);
        auto graph = h.build(instance);
        auto layer = std::dynamic_pointer_cast<EinsumLayer>(graph->getLayerManager().getLayer("y"));
        ASSERT_NE(layer, nullptr);
        h.run(*graph);
        if (c.matmul) {
            EXPECT_EQ(layer->getCpuPathName(), "batchMatmul");
        } else {
            // rfind with position 0 is a prefix test, so whatever follows "Einsum" in the kernel's
            // name is left open.
            EXPECT_EQ(layer->getCpuPathName().rfind("Einsum", 0), 0u) << layer->getCpuPathName();
        }
        EXPECT_EQ(layer->getDisplayType(), "Einsum");
    }
}

// Zero extents: an output axis of 0 gives an output without elements, a
// contracted subscript of 0 zeros, on both CPU paths.
TEST(EinsumLayer, ZeroExtents) {
    struct Case {
        std::string equation;
        std::vector<int64_t> a, b;
        std::vector<int64_t> output;
        bool matmul;
    };
    // With {3, 0} and {0, 4} the contracted j is 0, and each of the 3 * 4 elements is an empty
    // sum, hence 0. With {0, 2} and {2, 4} the output itself has no elements. "ijj,jk->ik" repeats
    // j to reach the same zeros without being a product.
    const Case cases[] = {
        {"ij,jk->ik", {3, 0}, {0, 4}, {3, 4}, true},
        {"ij,jk->ik", {0, 2}, {2, 4}, {0, 4}, true},
        {"ijj,jk->ik", {3, 0, 0}, {0, 4}, {3, 4}, false},
        {"ij,jk->ki", {3, 2}, {2, 0}, {0, 3}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.equation + " " + Shape(c.a).toString());
        LayerHarness h(LayerOp::onnx("Einsum", 12, equationAttribute(c.equation)),
                       {randomTensor("a", c.a, -1, 1, 1), randomTensor("b", c.b, -1, 1, 2)});
        HarnessOutput out;
        out.dims = c.output;
        // An extent of 0 makes n zero and the expected value list empty, while the dimensions are
        // still compared as {0, 4}.
        int64_t n = 1;
        for (int64_t d : c.output) n *= d;
        out.values.assign(static_cast<size_t>(n), 0.0);
        HarnessOptions options;
        // Limited to the two CPU runs. How the module is kept out of an empty contraction is
        // checked in a test of its own further down.
        options.paths = {nodra::test::HarnessPath::CpuOneThread,
                         nodra::test::HarnessPath::CpuThreads};
        h.check([&](const std::vector<HarnessTensor>&) { return HarnessOutputs{out}; }, options);
    }
}

TEST(EinsumLayer, BuilderAndBlobRefusals) {
    auto t = [](const char* name, std::vector<int64_t> dims) {
        return randomTensor(name, dims, -1.0, 1.0, 1);
    };
    struct Case {
        std::string what;
        LayerOp op;
        std::vector<HarnessTensor> inputs;
        std::vector<std::string> outputs;
        std::string message;
    };
    // Opsets 11 and 25 lie just outside the accepted range 12 to 24. In "types differ" the extents
    // fit, so the int64 second input is the only reason for refusal. "bad equation" and "extents
    // differ" show that parser and planner messages reach the caller with the equation attached.
    const Case cases[] = {
        {"opset 11",
         LayerOp::onnx("Einsum", 11, equationAttribute("ij->ji")),
         {t("a", {2, 3})},
         {"y"},
         "Supported opset is 12-24"},
        {"opset 25",
         LayerOp::onnx("Einsum", 25, equationAttribute("ij->ji")),
         {t("a", {2, 3})},
         {"y"},
         "Supported opset is 12-24"},
        {"no equation",
         LayerOp::onnx("Einsum", 12),
         {t("a", {2, 3})},
         {"y"},
         "attribute \"equation\" doesn't exist"},
        {"another attribute",
         LayerOp::onnx(
             "Einsum", 12,
             equationAttribute("ij->ji") + " attribute { name: \"mode\" i: 1 type: INT }"),
         {t("a", {2, 3})},
         {"y"},
         "Unknown attribute 'mode' is found."},
        {"bad equation",
         LayerOp::onnx("Einsum", 12, equationAttribute("iJ->Ji")),
         {t("a", {2, 3})},
         {"y"},
         "Equation is invalid. (equation \"iJ->Ji\")"},
        {"more subscripts than axes",
         LayerOp::onnx("Einsum", 12, equationAttribute("ijk->i")),
         {t("a", {2, 3})},
         {"y"},
         "The rank of input 0 is different"},
        {"one input too many",
         LayerOp::onnx("Einsum", 12, equationAttribute("ij->ji")),
         {t("a", {2, 3}), t("b", {2, 3})},
         {"y"},
         "The number of equations on the left hand side and the numer of inputs are "
         "different. (equation \"ij->ji\")"},
        {"extents differ",
         LayerOp::onnx("Einsum", 12, equationAttribute("ij,jk->ik")),
         {t("a", {2, 3}), t("b", {4, 5})},
         {"y"},
         "Different element size for the same subscript. (equation \"ij,jk->ik\")"},
        {"two outputs",
         LayerOp::onnx("Einsum", 12, equationAttribute("ij->ji")),
         {t("a", {2, 3})},
         {"y", "z"},
         "Expected 1 output blob, but 2 blobs specified."},
        {"types differ",
         LayerOp::onnx("Einsum", 12, equationAttribute("ij,jk->ik")),
         {t("a", {2, 3}), randomTensor("b", {3, 4}, 0, 5, 2, 7)},
         {"y"},
         "Unexpected input[1] datatype. Expected is float32 but actual is int64 ."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The expected text may be just a part of the message: "The rank of input 0 is different"
        // is the beginning of the longer planner message.
        expectRefused(LayerHarness(c.op, c.inputs, c.outputs), c.message);
    }
}

// A scale folded by the fusion pass multiplies the result on all three paths and
// shows in the type name; the module is asked with alpha 1 and runs with the scale.
TEST(EinsumLayer, FusedScale) {
    // One equation is a product and the other is not, so together with the accelerator loop the
    // scale passes through batchMatmul, the kernel and the module.
    for (const std::string equation : {"bnd,dh->bnh", "abcc,cd->abd"}) {
        SCOPED_TRACE(equation);
        const bool matmul = equation == "bnd,dh->bnh";
        const std::vector<HarnessTensor> inputs =
            matmul ? std::vector<HarnessTensor>{randomTensor("a", {2, 3, 4}, -1, 1, 1),
                                                randomTensor("b", {4, 5}, -1, 1, 2)}
                   : std::vector<HarnessTensor>{randomTensor("a", {2, 3, 4, 4}, -1, 1, 1),
                                                randomTensor("b", {4, 5}, -1, 1, 2)};
        LayerHarness h(LayerOp::onnx("Einsum", 12, equationAttribute(equation)), inputs);
        // The reference takes the factor 2 itself, so a path that drops the scale, or applies it
        // twice, misses the tolerance.
        const HarnessOutputs expected = matmul
                                            ? einsumReference(inputs, {"bnd", "dh"}, "bnh", 2.0)
                                            : einsumReference(inputs, {"abcc", "cd"}, "abd", 2.0);
        for (bool accelerator : {false, true}) {
            SCOPED_TRACE(accelerator ? "fake accelerator" : "cpu");
            auto module = FakeAcceleratorModule::create();
            auto instance = accelerator ? makeInstanceWithAccelerator(module)
                                        : std::make_shared<NodraInstance>(3);
            auto graph = h.build(instance);
            auto layer =
                std::dynamic_pointer_cast<EinsumLayer>(graph->getLayerManager().getLayer("y"));
            ASSERT_NE(layer, nullptr);
            // Set directly on the built layer, in place of the fusion pass. It has to happen
            // before the run, which reads it.
            layer->scale = 2.0f;
            LayerHarness::expectNear(expected, h.run(*graph), {1e-5, 1e-5});
            EXPECT_EQ(layer->getTypeName(), "Einsum/Mul[FUSED]");
            // The non-product stays on the CPU even when a module is present, so its display type
            // carries no "_DNN" suffix.
            const bool onModule = accelerator && matmul;
            EXPECT_EQ(layer->getDisplayType(),
                      std::string("Einsum/Mul[FUSED]") + (onModule ? "_DNN" : ""));
            if (!onModule) continue;
            // Guards the calls to back() below, which are undefined on an empty container.
            ASSERT_FALSE(module->gemmQueries.empty());
            EXPECT_EQ(module->gemmQueries.back().alpha, 1.0f);
            // The GEMM is requested without its additive C operand, as Einsum has nothing to add
            // to the product.
            EXPECT_EQ(module->gemmQueries.back().c.absent, 1);
            ASSERT_FALSE(module->gemmRuns.empty());
            EXPECT_EQ(module->gemmRuns.back().alpha, 2.0f);
        }
    }
    auto instance = std::make_shared<NodraInstance>(1);
    LayerHarness h(LayerOp::onnx("Einsum", 12, equationAttribute("ij->ji")),
                   {randomTensor("a", {2, 3}, -1, 1, 1)});
    auto graph = h.build(instance);
    auto layer = std::dynamic_pointer_cast<EinsumLayer>(graph->getLayerManager().getLayer("y"));
    // NaN compares unequal to everything, so the name must show it as a fused scale and not as the
    // neutral value 1. Only the name is read here, and the graph is not run.
    layer->scale = std::numeric_limits<float>::quiet_NaN();
    EXPECT_EQ(layer->getTypeName(), "Einsum/Mul[FUSED]");
}

// Flattens a record so that whole records compare at once and print readably on failure. x is the
// innermost axis: shape {5, 6} becomes {6, 5, 1, 1, 30, 2}, with the element count and the rank at
// the end.
std::vector<int32_t> words(const DimXYZW& d) { return {d.x, d.y, d.z, d.w, d.count, d.rank}; }

// The GEMM the module is given: operands in the role pattern's order with its
// transposes, A's batch folded into its rows only when B has no batch and A is
// plain; the memories get their own records back after the run.
TEST(EinsumLayer, AcceleratorGemmRecords) {
    // aRun and bRun follow the factor roles, not the input order, so in the "bkn,km->bmn" case
    // aRun describes input 1.
    struct Case {
        std::string equation;
        std::vector<int64_t> in0, in1;
        bool transA, transB;
        std::vector<int32_t> aRun, bRun, outRun;
        bool folded;
    };
    // Folding turns A of {3, 4, 5} into 3 * 4 = 12 rows of 5, and the output {3, 4, 6} into 12
    // rows of 6, both recorded with rank 2. A batch extent of 1 leaves nothing to fold, so the
    // records keep rank 3. In the third case B has a batch of its own and both stay at rank 4.
    const Case cases[] = {
        {"bnd,dh->bnh",
         {3, 4, 5},
         {5, 6},
         false,
         false,
         {5, 12, 1, 1, 60, 2},
         {6, 5, 1, 1, 30, 2},
         {6, 12, 1, 1, 72, 2},
         true},
        {"bnd,dh->bnh",
         {1, 4, 5},
         {5, 6},
         false,
         false,
         {5, 4, 1, 1, 20, 3},
         {6, 5, 1, 1, 30, 2},
         {6, 4, 1, 1, 24, 3},
         false},
        {"bhqd,bhkd->bhqk",
         {2, 3, 4, 5},
         {2, 3, 6, 5},
         false,
         true,
         {5, 4, 3, 2, 120, 4},
         {5, 6, 3, 2, 180, 4},
         {6, 4, 3, 2, 144, 4},
         false},
        // A is input 1, transposed: no folding.
        {"bkn,km->bmn",
         {3, 4, 5},
         {4, 2},
         true,
         false,
         {2, 4, 1, 1, 8, 2},
         {5, 4, 3, 1, 60, 3},
         {5, 2, 3, 1, 30, 3},
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.equation + " " + Shape(c.in0).toString());
        auto module = FakeAcceleratorModule::create();
        auto instance = makeInstanceWithAccelerator(module);
        const std::vector<HarnessTensor> inputs{randomTensor("a", c.in0, -1, 1, 1),
                                                randomTensor("b", c.in1, -1, 1, 2)};
        LayerHarness h(LayerOp::onnx("Einsum", 12, equationAttribute(c.equation)), inputs);
        auto graph = h.build(instance);
        auto layer = std::dynamic_pointer_cast<EinsumLayer>(graph->getLayerManager().getLayer("y"));
        ASSERT_NE(layer, nullptr);
        // Drops the events recorded while the graph was built, so the sequence below belongs to
        // the run alone.
        module->gemmEvents.clear();
        const HarnessOutputs out = h.run(*graph);
        EXPECT_EQ(layer->getDisplayType(), "Einsum_DNN");
        ASSERT_EQ(module->gemmRuns.size(), 1u);
        EXPECT_EQ(module->gemmRuns[0].transA, c.transA);
        EXPECT_EQ(module->gemmRuns[0].transB, c.transB);
        EXPECT_EQ(words(module->gemmRuns[0].a), c.aRun);
        EXPECT_EQ(words(module->gemmRuns[0].b), c.bRun);
        EXPECT_EQ(words(module->gemmRuns[0].output), c.outRun);
        std::vector<std::string> names;
        for (const auto& e : module->gemmEvents) {
            // Support queries are left out because this check concerns the order of work on the
            // memories and the handle.
            if (e.first != "supported") names.push_back(e.first);
        }
        if (c.folded) {
            // A and the output are reshaped before the handle is updated and created, so it sees
            // the folded records. The last two reshapes undo this after the run, and the final one
            // must give the output its own shape again.
            EXPECT_EQ(names, (std::vector<std::string>{"reshape", "reshape", "update", "create",
                                                       "run", "reshape", "reshape"}));
            EXPECT_EQ(words(module->gemmEvents.back().second),
                      words(Shape(out[0].dims).toDimXYZW()));
        } else {
            // Without folding no memory record is touched, so any reshape here is an error.
            EXPECT_EQ(names, (std::vector<std::string>{"update", "create", "run"}));
        }
        // The second run rebinds the handle.
        h.run(*graph);
        // Creation stays at 1 while runs reach 2, so building a new handle for each run would fail
        // here.
        EXPECT_EQ(module->calls(FakeOp::createGemmHandle), 1);
        EXPECT_EQ(module->calls(FakeOp::runGemm), 2);
    }
}

// A module failure after the folding: both memories get their records back before
// the CPU computes, and later runs stay on the CPU.
TEST(EinsumLayer, ModuleFailureRestoresFoldedMemories) {
    // Creation and execution both come after the folding, so each failure leaves two memories with
    // changed records that have to be undone.
    for (FakeOp op : {FakeOp::runGemm, FakeOp::createGemmHandle}) {
        SCOPED_TRACE(op == FakeOp::runGemm ? "run fails" : "create fails");
        auto module = FakeAcceleratorModule::create();
        auto instance = makeInstanceWithAccelerator(module);
        const std::vector<HarnessTensor> inputs{randomTensor("a", {3, 4, 5}, -1, 1, 1),
                                                randomTensor("b", {5, 6}, -1, 1, 2)};
        LayerHarness h(LayerOp::onnx("Einsum", 12, equationAttribute("bnd,dh->bnh")), inputs);
        auto graph = h.build(instance);
        auto layer = graph->getLayerManager().getLayer("y");
        // Armed after the build, so that the failure hits the first run and not a call made while
        // the graph is set up.
        module->failNext(op, [] { throw NodraDnnError("device lost"); });
        module->gemmEvents.clear();
        const HarnessOutputs expected = einsumReference(inputs, {"bnd", "dh"}, "bnh");
        LayerHarness::expectNear(expected, h.run(*graph), {1e-5, 1e-5});
        // The log must begin with the fallback notice. The text after the prefix is not fixed.
        EXPECT_EQ(layer->getLogText().rfind("cpu fallback:", 0), 0u) << layer->getLogText();
        EXPECT_EQ(layer->getDisplayType(), "Einsum");
        std::vector<std::vector<int32_t>> reshapes;
        for (const auto& e : module->gemmEvents) {
            if (e.first == "reshape") reshapes.push_back(words(e.second));
        }
        // Two reshapes fold and two restore. Entries 2 and 3 are the restoring pair, first A with
        // {3, 4, 5} and then the output with {3, 4, 6}. The size is asserted because both are
        // indexed below.
        ASSERT_EQ(reshapes.size(), 4u);
        EXPECT_EQ(reshapes[2], words(Shape(3, 4, 5).toDimXYZW()));
        EXPECT_EQ(reshapes[3], words(Shape(3, 4, 6).toDimXYZW()));
        // The second run must still give the right values, which also shows that the restored
        // records suit the CPU path.
        LayerHarness::expectNear(expected, h.run(*graph), {1e-5, 1e-5});
        // No handle may outlive the failure, whether it was created before the run failed or
        // creation itself failed.
        EXPECT_EQ(module->liveHandles(), 0u);
    }
}

// A product whose contraction has extent 0 is not given to the module: the CPU
// writes the zeros.
TEST(EinsumLayer, EmptyContractionStaysOffTheModule) {
    auto module = FakeAcceleratorModule::create();
    auto instance = makeInstanceWithAccelerator(module);
    LayerHarness h(LayerOp::onnx("Einsum", 12, equationAttribute("ij,jk->ik")),
                   {randomTensor("a", {3, 0}, -1, 1, 1), randomTensor("b", {0, 4}, -1, 1, 2)});
    auto graph = h.build(instance);
    auto layer = std::dynamic_pointer_cast<EinsumLayer>(graph->getLayerManager().getLayer("y"));
    ASSERT_NE(layer, nullptr);
    const HarnessOutputs out = h.run(*graph);
    ASSERT_EQ(out.size(), 1u);
    // The output is 3 by 4, so 12 zeros have to be written although there is not a single product
    // to add up.
    EXPECT_EQ(out[0].values, std::vector<double>(12, 0.0));
    EXPECT_EQ(layer->getDisplayType(), "Einsum");
    // The equation is a product by its pattern, yet the path is named "zeros" instead of
    // "batchMatmul", since an empty contraction needs no multiplication.
    EXPECT_EQ(layer->getCpuPathName(), "zeros");
    EXPECT_EQ(module->calls(FakeOp::runGemm), 0);
}

}  // namespace
}  // namespace einsum_layer_test
