#include "util/text_encoding.h"

#include <gtest/gtest.h>

namespace text_encoding_test {

using nodra::util::escapeControlBytes;
using nodra::util::utf8ToWide;
using nodra::util::wideToUtf8;

TEST(TextEncoding, WellFormedTextRoundTrips) {
    const struct {
        const char* utf8;
        const wchar_t* wide;
    } cases[] = {
        {"", L""},
        {"/tmp/cache", L"/tmp/cache"},
        {"\x7f", L"\x7f"},
        {"\xc2\x80", L"\x80"},                 // smallest two-byte value
        {"\xdf\xbf", L"\x7ff"},
        {"\xe0\xa0\x80", L"\x800"},            // smallest three-byte value
        {"\xed\x9f\xbf", L"\xd7ff"},           // just below the surrogates
        {"\xee\x80\x80", L"\xe000"},           // just above them
        {"\xef\xbf\xbf", L"\xffff"},
        {"\xf0\x90\x80\x80", L"\U00010000"},   // smallest four-byte value
        {"\xf4\x8f\xbf\xbf", L"\U0010FFFF"},   // largest scalar value
        {"a\xce\xba/\xe2\x82\xac", L"a\u03ba/\u20ac"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.utf8);
        EXPECT_EQ(utf8ToWide(c.utf8), std::wstring(c.wide));
        EXPECT_EQ(wideToUtf8(c.wide), std::string(c.utf8));
    }
}

TEST(TextEncoding, MalformedUtf8IsRefused) {
    const char* cases[] = {
        "\x80",              // continuation without a lead byte
        "\xff", "\xf8\x88\x80\x80\x80",
        "\xc0\x80",          // overlong NUL
        "\xc1\xbf",          // overlong two-byte
        "\xe0\x9f\xbf",      // overlong three-byte
        "\xf0\x8f\xbf\xbf",  // overlong four-byte
        "\xed\xa0\x80",      // surrogate D800
        "\xed\xbf\xbf",      // surrogate DFFF
        "\xf4\x90\x80\x80",  // above U+10FFFF
        "\xe2\x82",          // truncated at the end
        "\xe2\x82x",         // truncated by an ASCII byte
        "ok\xc3",            // truncated after valid text
    };
    for (const char* text : cases) {
        SCOPED_TRACE(::testing::PrintToString(std::string(text)));
        EXPECT_FALSE(utf8ToWide(text));
    }
}

TEST(TextEncoding, WideValuesOutsideUnicodeAreRefused) {
    const wchar_t cases[] = {static_cast<wchar_t>(0xD800), static_cast<wchar_t>(0xDFFF),
                             static_cast<wchar_t>(0x110000), static_cast<wchar_t>(-1)};
    for (wchar_t c : cases) {
        SCOPED_TRACE(static_cast<long>(c));
        EXPECT_FALSE(wideToUtf8(std::wstring(L"ok") + c));
    }
}

TEST(TextEncoding, ControlBytesAreEscaped) {
    using namespace std::string_literals;
    EXPECT_EQ(escapeControlBytes("weights\0.bin"s), "weights\\x00.bin");
    EXPECT_EQ(escapeControlBytes("a\tb\x7f\\c\xc3\xa9"), "a\\x09b\\x7f\\\\c\xc3\xa9");
    EXPECT_EQ(escapeControlBytes(""), "");
}

}  // namespace text_encoding_test
