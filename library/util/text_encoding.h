// Conversion between UTF-8 and wide text (UTF-32 on Linux) for paths that cross
// the C interface in either form.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace nodra::util {

// Empty result for text that is not well-formed UTF-8: bytes that start no
// sequence, truncated or overlong sequences, surrogates, values above U+10FFFF.
std::optional<std::wstring> utf8ToWide(std::string_view text);
// Empty result for a surrogate or a value above U+10FFFF.
std::optional<std::string> wideToUtf8(std::wstring_view text);

// The text with control bytes (below 0x20, and 0x7F) and backslashes written as
// \xNN and \\, so that it can be shown whole in a message that ends at a NUL.
std::string escapeControlBytes(std::string_view text);

}  // namespace nodra::util
