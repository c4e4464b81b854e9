/*
 * Checks that parsePrototxt turns protobuf text into a boost property tree, or raises NodraBroken
 * with an exact message. The tables hold one input per row with either the expected tree,
 * flattened to a string by dump(), or the expected error. Separate tests generate long texts to
 * probe the limits on nesting depth, layer count and shape rank at the edge and just past it. The
 * last tests read network descriptions from the test data directory.
 */
#include "util/model_format/prototxt_parser.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <boost/property_tree/ptree.hpp>

#include "util/exceptions.h"

namespace prototxt_parser_test {

using boost::property_tree::ptree;
using nodra::util::exceptions::NodraBroken;
using nodra::util::ptree::kPrototxtMaxDepth;
using nodra::util::ptree::kPrototxtMaxLayers;
using nodra::util::ptree::parsePrototxt;

namespace {

// Canonical text of a tree: leaves as key:"data", blocks as key{...}, children in
// document order separated by one space.
std::string dump(const ptree& tree) {
    std::string out;
    for (const auto& child : tree) {
        if (!out.empty()) {
            out += ' ';
        }
        out += child.first;
        // A node without children prints as a leaf, so an empty block and an empty value look the
        // same: layer {} and layer: "" both give layer:"". A table row cannot tell the two apart.
        if (child.second.empty()) {
            out += ":\"" + child.second.data() + "\"";
        } else {
            out += "{" + dump(child.second) + "}";
        }
    }
    return out;
}

ptree parseText(const std::string& text) {
    std::istringstream in(text);
    return parsePrototxt(in);
}

// One input and its expected dump() text. Some rows rest on small rules: an octal escape takes at
// most three digits, so \0101 is \010 (backspace) followed by the character 1, and it keeps only
// the low eight bits, so \501 is 321, then 321 - 256 = 65, the letter A. A string left open ends
// with its line. A dotted key descends into the first block of that name, even when later ones
// exist.
struct ParseCase {
    const char* name;
    std::string text;
    std::string expected;
};

class PrototxtParse : public ::testing::TestWithParam<ParseCase> {};

TEST_P(PrototxtParse, BuildsTree) {
    const ParseCase& c = GetParam();
    EXPECT_EQ(dump(parseText(c.text)), c.expected) << c.text;
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(Cases, PrototxtParse, ::testing::Values(
    ParseCase{"Empty", "", ""},
    ParseCase{"OnlyComments", "# a\n   # b\n\n", ""},
    ParseCase{"Comment", "name: \"conv1\" # comment", "name:\"conv1\""},
    ParseCase{"CommentGlued", "a: 1#c\nb: 2", "a:\"1\" b:\"2\""},
    ParseCase{"NoSpaces", "layer{name:\"a\"}", "layer{name:\"a\"}"},
    ParseCase{"Spaces", "layer { name: \"a\" }", "layer{name:\"a\"}"},
    ParseCase{"ColonBeforeBlock", "layer: { top: \"x\" }", "layer{top:\"x\"}"},
    ParseCase{"RepeatedKeys", "input_dim: 1 input_dim: 3", "input_dim:\"1\" input_dim:\"3\""},
    ParseCase{"DocumentOrder",
              "layer { name: \"x\" }\ninput: \"d\"\nlayer { name: \"y\" }",
              "layer{name:\"x\"} input:\"d\" layer{name:\"y\"}"},
    ParseCase{"Nested", "a { b { c: 1 } d: 2 } e: 3", "a{b{c:\"1\"} d:\"2\"} e:\"3\""},
    ParseCase{"MultiLine", "layer {\n  name: \"a\"\n  top: \"b\"\n}\n",
              "layer{name:\"a\" top:\"b\"}"},
    ParseCase{"CrLf", "layer {\r\n  name: \"a\"\r\n}\r\n", "layer{name:\"a\"}"},
    ParseCase{"OtherSpaces", "a:\t1\vb:\f2", "a:\"1\" b:\"2\""},
    ParseCase{"OctalEscape", "s: \"\\101\"", "s:\"A\""},
    ParseCase{"OctalShort", "s: \"\\18\"", std::string("s:\"\x01") + "8\""},
    ParseCase{"OctalThreeDigitsOnly", "s: \"\\0101\"", "s:\"\b1\""},
    ParseCase{"OctalWraps", "s: \"\\501\"", "s:\"A\""},
    ParseCase{"OctalAtLineEnd", "s: \"\\1", "s:\"\x01\""},
    ParseCase{"OctalTwoAtLineEnd", "s: \"\\12", "s:\"\n\""},
    ParseCase{"NewlineEscape", "s: \"a\\nb\"", "s:\"a\nb\""},
    ParseCase{"SimpleEscapes", "s: \"\\\"\\'\\\\\\a\\b\\f\\r\\t\\v\"",
              "s:\"\"'\\\a\b\f\r\t\v\""},
    ParseCase{"GluedQuote", "v: ab\"cd\"", "v:\"abcd\""},
    ParseCase{"QuoteThenText", "v: \"ab\"cd: 1", "v:\"ab\" cd:\"1\""},
    ParseCase{"EmptyString", "v: \"\"", "v:\"\""},
    ParseCase{"QuotedKeepsSpecials", "s: \"a # b: {c}\"", "s:\"a # b: {c}\""},
    ParseCase{"QuotedKeepsTab", "s: \"a\tb\"", "s:\"a\tb\""},
    ParseCase{"QuoteEndsWithLine", "s: \"abc\nt: 1", "s:\"abc\" t:\"1\""},
    ParseCase{"BackslashAtLineEnd", "s: \"ab\\\nt: 1", "s:\"ab\" t:\"1\""},
    ParseCase{"ValueIsBrace", "a: }", "a:\"}\""},
    ParseCase{"ValueIsColon", "a: :", "a:\":\""},
    // A quoted brace is a value, not the start or end of a block.
    ParseCase{"QuotedOpenBrace", "name: \"{\" x: 1", "name:\"{\" x:\"1\""},
    ParseCase{"QuotedCloseBraceKey", "b { \"}\": 1 }", "b{}:\"1\"}"},
    ParseCase{"QuotedKeyLosesControls", "\"k\\te\\ny\": 1", "key:\"1\""},
    ParseCase{"DottedKeys", "a.b: 1 a.c: 2", "a{b:\"1\" c:\"2\"}"},
    ParseCase{"DottedUsesFirst", "a { x: 1 } a { y: 2 } a.b: 3",
              "a{x:\"1\" b:\"3\"} a{y:\"2\"}"},
    ParseCase{"DottedBlock", "p.q { r: 1 }", "p{q{r:\"1\"}}"},
    ParseCase{"DottedEmptyParts", "a..b: 1 .c: 2 d.: 3",
              "a{{b:\"1\"}} {c:\"2\"} d{:\"3\"}"}),
    [](const ::testing::TestParamInfo<ParseCase>& info) { return info.param.name; });
// clang-format on

struct ErrorCase {
    const char* name;
    std::string text;
    std::string message;
};

class PrototxtError : public ::testing::TestWithParam<ErrorCase> {};

// `count` copies of the field text.
std::string repeated(const std::string& field, int count) {
    std::string text;
    for (int i = 0; i < count; ++i) text += field;
    return text;
}

TEST_P(PrototxtError, RaisesBroken) {
    const ErrorCase& c = GetParam();
    try {
        parseText(c.text);
        FAIL() << "no error for " << c.text;
    } catch (const NodraBroken& e) {
        EXPECT_EQ(e.status(), -4);
        EXPECT_EQ(std::string(e.what()), c.message);
    }
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(Cases, PrototxtError, ::testing::Values(
    ErrorCase{"BadEscape", "s: \"a\\qb\"", "unexpected escape sequence:q"},
    ErrorCase{"BadEscapeDigit", "s: \"\\8\"", "unexpected escape sequence:8"},
    ErrorCase{"NoColon", "a: 1\n\n\n\n\n\nname \"a\"\n",
              "Prototxt has unexpected format:name\nat line7"},
    ErrorCase{"KeyAtEnd", "a: 1\nb", "Prototxt has unexpected format:b\nat line2"},
    ErrorCase{"ColonAtEnd", "a:", "Prototxt has unexpected format:a\nat line1"},
    ErrorCase{"StrayClose", "a: 1\n}\n", "Prototxt has unexpected format:}\nat line2"},
    ErrorCase{"ExtraClose", "l { a: 1 } }", "Prototxt has unexpected format:}\nat line1"},
    ErrorCase{"Unclosed", "x: 1\nlayer {\n  name: \"a\"\n",
              "Prototxt has unexpected format:layer\nat line2"},
    ErrorCase{"UnclosedInner", "a {\n b {\n}\n",
              "Prototxt has unexpected format:a\nat line1"},
    ErrorCase{"QuotedBraceDoesNotOpen", "a: \"{\"\n}", "Prototxt has unexpected format:}\nat line2"},
    ErrorCase{"BackslashLeavesNoValue", "s: \"\\", "Prototxt has unexpected format:s\nat line1"},
    // Shapes of a network description past the largest rank, refused where the dimension
    // past it is read.
    ErrorCase{"InputParamShapeBeyondTheRank",
              "layer { input_param { shape {\n" + repeated("dim: 1\n", 33) + "} } }",
              "Shape has more than 32 dimensions.\nat line34"},
    ErrorCase{"DottedShapeBeyondTheRank", repeated("shape.dim: 1 ", 33),
              "Shape has more than 32 dimensions.\nat line1"},
    ErrorCase{"InputShapeBeyondTheRank", "input_shape { " + repeated("dim: 1 ", 33) + "}",
              "Shape has more than 32 dimensions.\nat line1"},
    ErrorCase{"InputDimsBeyondTheRank", repeated("input_dim: 1\n", 33),
              "Shape has more than 32 dimensions.\nat line33"}),
    [](const ::testing::TestParamInfo<ErrorCase>& info) { return info.param.name; });
// clang-format on

std::string nested(int depth, const std::string& inner) {
    // The inner text lands in the deepest block: nested(2, "v: 1") gives a { a { v: 1 } }. A depth
    // of 0 returns inner unchanged.
    std::string text;
    for (int i = 0; i < depth; ++i) {
        text += "a {\n";
    }
    text += inner;
    for (int i = 0; i < depth; ++i) {
        text += "}\n";
    }
    return text;
}

std::string dottedKey(int parts) {
    std::string key = "k";
    for (int i = 1; i < parts; ++i) {
        key += ".k";
    }
    return key;
}

// The limit counts enclosing blocks and is inclusive: a value inside exactly kPrototxtMaxDepth
// blocks is accepted, one block more is refused.
TEST(PrototxtParser, NestingLimit) {
    const ptree ok = parseText(nested(kPrototxtMaxDepth, "v: 1\n"));
    const ptree* node = &ok;
    for (int i = 0; i < kPrototxtMaxDepth; ++i) {
        node = &node->get_child("a");
    }
    EXPECT_EQ(node->get<std::string>("v"), "1");
    EXPECT_THROW(parseText(nested(kPrototxtMaxDepth + 1, "")), NodraBroken);
    EXPECT_THROW(parseText(nested(100000, "")), NodraBroken);

    // Dotted keys nest as deeply as blocks do.
    EXPECT_NO_THROW(parseText(dottedKey(kPrototxtMaxDepth + 1) + ": 1"));
    // A key of n parts with a value makes n - 1 blocks, because the last part holds the value. So
    // kPrototxtMaxDepth + 1 parts just fit, and one more part is too deep.
    EXPECT_THROW(parseText(dottedKey(kPrototxtMaxDepth + 2) + ": 1"), NodraBroken);
    // With a block instead of a value the last part is a block too, so the key length accepted
    // above is now one level too deep.
    EXPECT_THROW(parseText(dottedKey(kPrototxtMaxDepth + 1) + " { }"), NodraBroken);
    // Block levels and dotted levels add up: 10 blocks plus kPrototxtMaxDepth - 6 from the key
    // make kPrototxtMaxDepth + 4. The key alone would fit.
    EXPECT_THROW(parseText(nested(10, dottedKey(kPrototxtMaxDepth - 5) + ": 1\n")),
                 NodraBroken);
}

// Top-level "layer" and "layers" blocks count against the layer limit; blocks of
// those names deeper down, and a dotted key into an existing layer, do not. The
// edges are checked at a small limit, where the text is short; the full-size text
// is read once, one layer past the limit the readers use, to show that limit.
TEST(PrototxtParser, LayerLimit) {
    constexpr size_t kLimit = 6;
    const auto parseWithLimit = [](const std::string& text) {
        std::istringstream stream(text);
        return parsePrototxt(stream, kLimit);
    };
    std::string text = "name: \"big\" input { layer { } layers { } }\n";
    // Three blocks of each name make six, and a seventh of either kind is refused below, so both
    // names draw on one shared limit.
    for (size_t i = 0; i < kLimit; ++i) {
        text += i % 2 == 0 ? "layer { }\n" : "layers {}\n";
    }
    // Written after the limit is reached: if this opened a new layer, the parse would throw. It
    // goes into the first layer, which the get_child check below confirms.
    text += "layer.name: \"first\"\n";
    const ptree atLimit = parseWithLimit(text);
    EXPECT_EQ(atLimit.count("layer") + atLimit.count("layers"), kLimit);
    EXPECT_EQ(atLimit.get_child("layer").get<std::string>("name"), "first");

    for (const char* extra : {"layers { }\n", "layer: 1\n"}) {
        SCOPED_TRACE(extra);
        try {
            parseWithLimit(text + extra);
            ADD_FAILURE() << "accepted more than " << kLimit << " layers";
        } catch (const NodraBroken& e) {
            EXPECT_STREQ(e.what(), "The network has more than 6 layers.");
        }
    }

    std::string full;
    // Both strings below are 10 characters long, so the reservation is exact and the text is built
    // without reallocating.
    full.reserve((kPrototxtMaxLayers + 1) * 10);
    for (size_t i = 0; i <= kPrototxtMaxLayers; ++i) {
        full += i % 2 == 0 ? "layer { }\n" : "layers {}\n";
    }
    try {
        parseText(full);
        ADD_FAILURE() << "accepted more than " << kPrototxtMaxLayers << " layers";
    } catch (const NodraBroken& e) {
        // The number is spelled out, so changing kPrototxtMaxLayers makes this check fail until
        // the text is updated too.
        EXPECT_STREQ(e.what(), "The network has more than 1000000 layers.");
    }
}

// Only the shape fields count against the rank: 32 dimensions are a shape, and
// "dim" fields elsewhere (other blocks, or blocks named "dim" as in an ONNX text)
// are not dimensions of a description's shape.
TEST(PrototxtParser, ShapeRankLimit) {
    // Three full shapes in one text: with one counter for all of them the 33rd dimension overall
    // would be refused, so this shows that each shape is counted on its own.
    const ptree atLimit =
        parseText("input_shape { " + repeated("dim: 2 ", 32) + "}\n" +
                  repeated("input_dim: 1 ", 32) + "\nshape { " + repeated("dim: 3 ", 32) + "}");
    EXPECT_EQ(atLimit.get_child("input_shape").count("dim"), 32u);
    EXPECT_EQ(atLimit.count("input_dim"), 32u);
    EXPECT_EQ(atLimit.get_child("shape").count("dim"), 32u);
    // Each group has 40 entries, 8 past the limit, in a place that must not count: dim in an
    // unrelated block, dim at the top level, input_dim inside a layer, and dim blocks inside
    // shape.
    const ptree elsewhere =
        parseText("other { " + repeated("dim: 1 ", 40) + "}\n" + repeated("dim: 1 ", 40) +
                  "\nlayer { " + repeated("input_dim: 1 ", 40) + "}\nshape { " +
                  repeated("dim { dim_value: 1 } ", 40) + "}");
    EXPECT_EQ(elsewhere.get_child("other").count("dim"), 40u);
    EXPECT_EQ(elsewhere.count("dim"), 40u);
    EXPECT_EQ(elsewhere.get_child("layer").count("input_dim"), 40u);
    EXPECT_EQ(elsewhere.get_child("shape").count("dim"), 40u);
}

// The tree is built while the text is read, a few thousand tokens at a time: fields
// that straddle the batches come out whole and in order.
TEST(PrototxtParser, LongTextAcrossBatches) {
    // One round adds nine tokens (two keys with colon and value, a block name and its braces), so
    // 5000 rounds give about 45000, enough for several batches. The number in each round makes a
    // lost, doubled or swapped field visible in the comparison.
    std::string text;
    std::string expected;
    for (int i = 0; i < 5000; ++i) {
        const std::string n = std::to_string(i);
        text += "k: " + n + " l {\n m: \"" + n + "\" }\n";
        expected += std::string(i == 0 ? "" : " ") + "k:\"" + n + "\" l{m:\"" + n + "\"}";
    }
    EXPECT_EQ(dump(parseText(text)), expected);
}

TEST(PrototxtParser, SharedStream) {
    auto stream = std::make_shared<std::istringstream>("layer { name: \"a\" }");
    EXPECT_EQ(dump(parsePrototxt(stream)), "layer{name:\"a\"}");
    EXPECT_THROW(parsePrototxt(std::shared_ptr<std::istream>()),
                 nodra::util::exceptions::NodraInvalidArgument);
}

// Every network description in the test data parses, and every layer has a name and
// a type.
TEST(PrototxtParser, CaffeNets) {
    const std::filesystem::path dir = std::filesystem::path(NODRA_TEST_DATA_DIR) / "caffe";
    int files = 0;
    for (const auto& entry : std::filesystem::directory_iterator(dir)) {
        if (entry.path().extension() != ".prototxt") {
            continue;
        }
        SCOPED_TRACE(entry.path().string());
        ++files;
        auto stream = std::make_shared<std::ifstream>(entry.path(), std::ios::binary);
        ASSERT_TRUE(stream->is_open());
        ptree tree;
        ASSERT_NO_THROW(tree = parsePrototxt(stream));
        const auto layers = tree.equal_range("layer");
        // Without this check a file with no top-level layer entries would pass, as the loop below
        // would have nothing to test.
        ASSERT_NE(layers.first, layers.second);
        for (auto it = layers.first; it != layers.second; ++it) {
            EXPECT_FALSE(it->second.get<std::string>("name", "").empty());
            EXPECT_FALSE(it->second.get<std::string>("type", "").empty());
        }
    }
    // Guards against a directory without matching files, where the loop would check nothing and
    // the test would pass.
    EXPECT_GE(files, 1);
}

TEST(PrototxtParser, LenetContents) {
    std::ifstream in(std::string(NODRA_TEST_DATA_DIR) + "/caffe/lenet.prototxt");
    const ptree tree = parsePrototxt(in);
    const auto layers = tree.equal_range("layer");
    ASSERT_NE(layers.first, layers.second);
    std::vector<std::string> names;
    for (auto it = layers.first; it != layers.second; ++it) {
        names.push_back(it->second.get<std::string>("name"));
    }
    // front() and back() need a non-empty vector. At least two names also make sure that first and
    // last are different layers, so the checks below test that equal_range returns them in
    // document order.
    ASSERT_GE(names.size(), 2u);
    EXPECT_EQ(names.front(), "data");
    EXPECT_EQ(names.back(), "prob");
}

}  // namespace
}  // namespace prototxt_parser_test
