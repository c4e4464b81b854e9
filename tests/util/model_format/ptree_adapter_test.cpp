/*
 * Tests BoostPTreeAdapter, which parses prototxt text from a stream and serves it through the
 * IPTree interface. Typed reads treat bad data in two ways: single-value getters return the
 * caller's default, while list getters throw, or saturate for integers out of range. Many value
 * tests parse the shared kValues text, so a change to it reaches expectations in several places.
 * The locale tests change global state and put it back through a scope guard.
 */
#include "util/model_format/ptree_adapter.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <locale>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "util/exceptions.h"

namespace ptree_adapter_test {

using nodra::util::exceptions::NodraBroken;
using nodra::util::ptree::BoostPTreeAdapter;
using nodra::util::ptree::IPTree;

namespace {

// The text is parsed inside the adapter's constructor, so a malformed text throws from this call,
// before there is a tree.
std::unique_ptr<IPTree> parse(const std::string& text) {
    return std::make_unique<BoostPTreeAdapter>(std::make_shared<std::istringstream>(text));
}

// In a raw string the backslashes reach the parser as written, so the escapes in text are decoded
// by the parser, not by C++.
const char* const kValues = R"(
kernel_size: 3
kernel_size: 5
dim: 3000000000
dim: -1
dim: -3000000000
dim: 5000000000
axis: 1x
big: 3000000000
f: 2.5
f: -1e3
huge: 1e99
b_true: true
b_false: false
b_one: 1
b_zero: 0
b_yes: yes
b_two: 2
b_upper: True
b_space: "1 "
text: "q\"x\101"
grouped: 1.000
comma: 2,5
layer {
  name: "conv"
  convolution_param { num_output: 16 }
}
)";

TEST(BoostPTreeAdapter, RepeatedValues) {
    auto tree = parse(kValues);
    EXPECT_EQ(tree->getIntList("kernel_size"), (std::vector<int32_t>{3, 5}));
    EXPECT_EQ(tree->getInt("kernel_size", 0), 3);
    EXPECT_EQ(tree->count("kernel_size"), 2);
    EXPECT_EQ(tree->getStringList("kernel_size"), (std::vector<std::string>{"3", "5"}));
    EXPECT_EQ(tree->getFloatList("kernel_size"), (std::vector<float>{3.0f, 5.0f}));
    EXPECT_EQ(tree->getDoubleList("f"), (std::vector<double>{2.5, -1000.0}));
    EXPECT_EQ(tree->getDoubleList("huge"), (std::vector<double>{1e99}));
}

TEST(BoostPTreeAdapter, IntegerListsSaturate) {
    auto tree = parse(kValues);
    EXPECT_EQ(tree->getIntList("dim"),
              (std::vector<int32_t>{INT32_MAX, -1, INT32_MIN, INT32_MAX}));
    // Negative numbers saturate upward here: -1 gives UINT32_MAX, just as 5000000000 does, not 0.
    EXPECT_EQ(tree->getUIntList("dim"),
              (std::vector<uint32_t>{3000000000u, UINT32_MAX, UINT32_MAX, UINT32_MAX}));
    EXPECT_EQ(tree->getInt64List("dim"),
              (std::vector<int64_t>{3000000000, -1, -3000000000, 5000000000}));
    // At full width negative numbers wrap modulo 2^64 instead: -3000000000 becomes 2^64 -
    // 3000000000, which is UINT64_MAX - 2999999999.
    EXPECT_EQ(tree->getUInt64List("dim"),
              (std::vector<uint64_t>{3000000000u, UINT64_MAX, UINT64_MAX - 2999999999u,
                                     5000000000u}));
}

TEST(BoostPTreeAdapter, SingleValues) {
    auto tree = parse(kValues);
    // The whole text has to be a number: for 1x the leading 1 is not used and the default comes
    // back.
    EXPECT_EQ(tree->getInt("axis", 7), 7);
    EXPECT_EQ(tree->getInt("big", 7), 7);  // out of int32 range
    EXPECT_EQ(tree->getUInt("big", 7), 3000000000u);
    EXPECT_EQ(tree->getInt64("big", 7), 3000000000);
    EXPECT_EQ(tree->getUInt64("big", 7), 3000000000u);
    EXPECT_EQ(tree->getInt("missing", -9), -9);
    EXPECT_EQ(tree->getInt("layer", -9), -9);  // a block has no value
    EXPECT_FLOAT_EQ(tree->getFloat("f", 0.0f), 2.5f);
    EXPECT_EQ(tree->getFloat("huge", 4.0f), 4.0f);  // out of float range
    EXPECT_EQ(tree->getFloat("text", 4.0f), 4.0f);
    EXPECT_EQ(tree->getString("text", ""), "q\"xA");
    EXPECT_EQ(tree->getString("missing", "d"), "d");
    EXPECT_EQ(tree->getString("layer.name", ""), "conv");
    EXPECT_EQ(tree->getInt("layer.convolution_param.num_output", 0), 16);
    EXPECT_EQ(tree->getInt("layer.convolution_param.pad", -1), -1);
}

TEST(BoostPTreeAdapter, Bool) {
    auto tree = parse(kValues);
    struct Case {
        const char* key;
        bool defaultValue;
        bool expected;
    };
    // A default opposite to the expected result proves that the text was read. Texts that are not
    // accepted as booleans, such as yes and 2, appear with both defaults to show that the default
    // is what comes back. The value "1 " shows that a trailing space is tolerated.
    const Case cases[] = {
        {"b_true", false, true},   {"b_false", true, false}, {"b_one", false, true},
        {"b_zero", true, false},   {"b_yes", true, true},    {"b_yes", false, false},
        {"b_two", false, false},   {"b_two", true, true},    {"b_upper", false, false},
        {"b_space", false, true},  {"missing", true, true},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(tree->getBool(c.key, c.defaultValue), c.expected)
            << c.key << " default " << c.defaultValue;
    }
}

TEST(BoostPTreeAdapter, ListConversionErrors) {
    auto tree = parse(kValues);
    try {
        tree->getIntList("axis");
        FAIL() << "no error";
    } catch (const boost::property_tree::ptree_bad_data& e) {
        // rfind with position 0 tests for a prefix. The rest of the message holds a type name,
        // whose spelling depends on the compiler.
        EXPECT_EQ(std::string(e.what()).rfind("conversion of data to type ", 0), 0u) << e.what();
    }
    EXPECT_THROW(tree->getUIntList("text"), boost::property_tree::ptree_bad_data);
    EXPECT_THROW(tree->getFloatList("huge"), boost::property_tree::ptree_bad_data);
    // A block's own data is an empty string: no integer can be read from it, but as a string it is
    // a valid empty entry.
    EXPECT_THROW(tree->getIntList("layer"), boost::property_tree::ptree_bad_data);
    EXPECT_EQ(tree->getStringList("layer"), (std::vector<std::string>{""}));
    EXPECT_TRUE(tree->getIntList("missing").empty());
    EXPECT_TRUE(tree->getStringList("missing").empty());
}

// Numbers read the same whatever the process locale is.
class GlobalLocale {
public:
    // std::locale::global installs the new locale and returns the one it replaced, so one call
    // both sets and saves. The destructor restores it even when a test returns early, which keeps
    // later tests in the same process unaffected.
    explicit GlobalLocale(const std::locale& locale) : previous_(std::locale::global(locale)) {}
    ~GlobalLocale() { std::locale::global(previous_); }

private:
    std::locale previous_;
};

struct CommaDecimal : std::numpunct<char> {
    char do_decimal_point() const override { return ','; }
    char do_thousands_sep() const override { return '.'; }
    // The string holds group sizes as character codes, so \3 means groups of three digits. With
    // this facet 1000 is written 1.000.
    std::string do_grouping() const override { return "\3"; }
};

void expectClassicNumbers() {
    auto tree = parse(kValues);
    EXPECT_FLOAT_EQ(tree->getFloat("f", 0.0f), 2.5f);
    EXPECT_EQ(tree->getFloatList("f"), (std::vector<float>{2.5f, -1000.0f}));
    EXPECT_EQ(tree->getDoubleList("f"), (std::vector<double>{2.5, -1000.0}));
    // Under a comma-decimal locale 1.000 could be read as 1000 and 2,5 as 2.5. In the classic
    // locale the first is no integer and the second no float, so both have to return the default.
    EXPECT_EQ(tree->getInt("grouped", -1), -1);
    EXPECT_EQ(tree->getFloat("comma", -1.0f), -1.0f);
    EXPECT_EQ(tree->getInt("kernel_size", 0), 3);
    EXPECT_EQ(tree->getIntList("dim").front(), INT32_MAX);
    EXPECT_TRUE(tree->getBool("b_true", false));
}

TEST(BoostPTreeAdapter, ClassicLocale) { expectClassicNumbers(); }

TEST(BoostPTreeAdapter, CommaDecimalGlobalLocale) {
    // The locale takes over the facet made with new and deletes it with its last copy, so nothing
    // is freed here.
    GlobalLocale guard(std::locale(std::locale::classic(), new CommaDecimal));
    expectClassicNumbers();
}

TEST(BoostPTreeAdapter, GermanGlobalLocale) {
    std::locale german;
    try {
        german = std::locale("de_DE.UTF-8");
    } catch (const std::runtime_error&) {
        GTEST_SKIP() << "locale de_DE.UTF-8 is not installed";
    }
    GlobalLocale guard(german);
    expectClassicNumbers();
}

TEST(BoostPTreeAdapter, GetChildIsCached) {
    auto tree = parse("layer { name: \"a\" p { v: 1 } } layer { name: \"b\" }");
    IPTree& first = tree->getChild("layer");
    // getChild returns a reference that a caller may keep. The same address on a second call shows
    // that a repeated lookup does not replace the child; first is used again further down, after
    // more lookups.
    EXPECT_EQ(&first, &tree->getChild("layer"));
    EXPECT_EQ(first.getString("name", ""), "a");
    IPTree& nested = tree->getChild("layer.p");
    EXPECT_EQ(&nested, &tree->getChild("layer.p"));
    EXPECT_EQ(nested.getInt("v", 0), 1);
    EXPECT_EQ(first.getChild("p").getInt("v", 0), 1);
    try {
        tree->getChild("absent");
        FAIL() << "no error";
    } catch (const boost::property_tree::ptree_bad_path& e) {
        EXPECT_EQ(std::string(e.what()).rfind("No such node", 0), 0u) << e.what();
    }
    EXPECT_THROW(tree->getChild("layer.absent"), boost::property_tree::ptree_bad_path);
}

TEST(BoostPTreeAdapter, KeysSortedMultiset) {
    auto tree = parse("blk { b: 1 a: 2 b: 3 } leaf: 1");
    IPTree& block = tree->getChild("blk");
    const std::multiset<std::string> keys = block.keys();
    // Duplicate keys stay, one entry per child, and the order is alphabetical, not that of the
    // text (b, a, b).
    EXPECT_EQ(std::vector<std::string>(keys.begin(), keys.end()),
              (std::vector<std::string>{"a", "b", "b"}));
    EXPECT_EQ(block.keys(), keys);  // the same answer on every call
    EXPECT_TRUE(tree->getChild("leaf").keys().empty());
    EXPECT_EQ(tree->count("blk"), 1);
    EXPECT_EQ(tree->count("a"), 0);  // count looks at direct children only
}

TEST(BoostPTreeAdapter, ForEachKeepsDocumentOrder) {
    auto tree = parse("layer { name: \"x\" } input: \"d\" layer { name: \"y\" } layer {}");
    std::vector<std::string> names;
    tree->forEach("layer", [&](IPTree& layer) { names.push_back(layer.getString("name", "-")); });
    EXPECT_EQ(names, (std::vector<std::string>{"x", "y", "-"}));
    int calls = 0;
    tree->forEach("absent", [&](IPTree&) { ++calls; });
    EXPECT_EQ(calls, 0);
}

TEST(BoostPTreeAdapter, ParseErrorsPropagate) {
    EXPECT_THROW(parse("layer {"), NodraBroken);
    EXPECT_THROW(parse("s: \"\\q\""), NodraBroken);
}

TEST(IPTreeHelpers, CheckKeywords) {
    auto tree = parse("b: 1 z: 4 a: 2 c: 3");
    EXPECT_NO_THROW(IPTree::checkKeywords(*tree, {"a", "b", "c", "z"}));
    EXPECT_NO_THROW(IPTree::checkKeywords(*parse(""), {}));
    struct Case {
        std::vector<std::string> allowed;
        const char* offending;
    };
    // The tree has the keys b, z, a, c. When several are not allowed, the first in sorted order is
    // reported: with {a, z} both b and c are unsupported and b is named. An empty list allows
    // nothing, so a is named.
    const Case cases[] = {
        {{"b", "c", "z"}, "a"},  // sorted order, not document order
        {{"a", "z"}, "b"},
        {{"a", "b", "c"}, "z"},
        {{}, "a"},
    };
    for (const Case& c : cases) {
        try {
            IPTree::checkKeywords(*tree, c.allowed);
            ADD_FAILURE() << "no error, expected " << c.offending;
        } catch (const NodraBroken& e) {
            EXPECT_EQ(e.status(), -4);
            EXPECT_EQ(std::string(e.what()),
                      std::string("An unsupported keyword is present in the subtree: ") +
                          c.offending);
        }
    }
}

TEST(IPTreeHelpers, Attributes) {
    auto tree = parse(R"(
        attribute { name: "alpha" f: 0.5 }
        other { name: "alpha" f: 9 }
        attribute { name: "beta" i: 2 }
        attribute { f: 1 }
        attribute { name: "alpha" f: 0.25 }
    )");
    std::vector<std::string> names;
    std::vector<float> values;
    // The callback gets the name as a separate argument, which is empty for an attribute without
    // one. Blocks under other keys are not visited, so the 9 from other never shows up in values.
    tree->forEachAttribute([&](IPTree& attribute, const std::string& name) {
        names.push_back(name);
        values.push_back(attribute.getFloat("f", -1.0f));
    });
    EXPECT_EQ(names, (std::vector<std::string>{"alpha", "beta", "", "alpha"}));
    EXPECT_EQ(values, (std::vector<float>{0.5f, -1.0f, 1.0f, 0.25f}));

    std::vector<float> alpha;
    tree->forAttribute("alpha", [&](IPTree& attribute) {
        alpha.push_back(attribute.getFloat("f", -1.0f));
    });
    EXPECT_EQ(alpha, (std::vector<float>{0.5f, 0.25f}));
    int unnamed = 0;
    // An empty name is a real filter: it selects the one attribute without a name instead of
    // matching all four.
    tree->forAttribute("", [&](IPTree&) { ++unnamed; });
    EXPECT_EQ(unnamed, 1);
    int none = 0;
    tree->forAttribute("gamma", [&](IPTree&) { ++none; });
    EXPECT_EQ(none, 0);
}

}  // namespace
}  // namespace ptree_adapter_test
