// The named status constants of the public header against the status table: one
// constant per code of the table, named NODRA_STATUS_ + the code's short name in
// upper case, with the table's value, and nothing else under that prefix.
#include <gtest/gtest.h>

#include <cctype>
#include <fstream>
#include <iterator>
#include <map>
#include <regex>
#include <string>

#include "nodra/nodra.h"
#include "util/status_codes.h"

namespace status_constants_test {
namespace {

// "invalid Argument." -> "NODRA_STATUS_INVALID_ARGUMENT".
std::string constantName(const std::string& shortName) {
    std::string name = "NODRA_STATUS_";
    for (char c : shortName) {
        if (c == '.') continue;
        name += c == ' ' ? '_' : static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    }
    return name;
}

// NODRA_STATUS_... name -> value, as the header defines them.
std::map<std::string, int> headerConstants() {
    std::ifstream in(std::string(NODRA_SOURCE_DIR) + "/include/nodra/nodra.h");
    const std::string text(std::istreambuf_iterator<char>(in), {});
    const std::regex define(R"(#define\s+(NODRA_STATUS_\w+)\s+\(?(-?\d+)\)?)");
    std::map<std::string, int> constants;
    for (auto it = std::sregex_iterator(text.begin(), text.end(), define);
         it != std::sregex_iterator(); ++it) {
        EXPECT_TRUE(constants.emplace((*it)[1].str(), std::stoi((*it)[2].str())).second)
            << "defined twice: " << (*it)[1].str();
    }
    return constants;
}

TEST(StatusConstants, OneNamedConstantPerTableCode) {
    std::map<std::string, int> constants = headerConstants();
    const auto [table, size] = nodra::util::statusTable();
    ASSERT_GT(size, 0u);
    for (std::size_t i = 0; i < size; ++i) {
        const std::string name = constantName(table[i].shortName);
        const auto found = constants.find(name);
        ASSERT_NE(found, constants.end()) << "no constant for code " << table[i].code;
        EXPECT_EQ(found->second, table[i].code) << name;
        EXPECT_STREQ(nodraGetStatusString(found->second), table[i].message) << name;
        constants.erase(found);
    }
    for (const auto& [name, value] : constants)
        ADD_FAILURE() << name << " = " << value << " is not a code of the status table";
}

// The constants compile to the values the table holds (a few, as a C host uses them).
TEST(StatusConstants, ConstantsAreTheCodes) {
    struct Case {
        int constant;
        const char* message;
    };
    const Case cases[] = {
        {NODRA_STATUS_SUCCESS, "There is no error."},
        {NODRA_STATUS_INVALID_ARGUMENT, "Argument is invalid."},
        {NODRA_STATUS_INVALID_STATE, "The internal state of the nodra is invalid."},
        {NODRA_STATUS_UNSETTLED_SHAPE, "The shape of the blob is not defined."},
        {NODRA_STATUS_OTHER_ERROR, "Unknown error."},
    };
    for (const Case& c : cases) EXPECT_STREQ(nodraGetStatusString(c.constant), c.message);
}

}  // namespace
}  // namespace status_constants_test
