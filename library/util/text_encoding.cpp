/*
 * Decodes UTF-8 into one wchar_t per code point and encodes it back; both directions give up on
 * the whole text at the first bad element rather than substitute a character. They share one range
 * check, so what either accepts the other turns back into the same text. The escaping works byte
 * by byte, independent of both, and also takes malformed text.
 */
#include "util/text_encoding.h"

#include <cstdint>

namespace nodra::util {

namespace {

bool isScalarValue(uint32_t c) { return c <= 0x10FFFF && (c < 0xD800 || c > 0xDFFF); }

}  // namespace

std::optional<std::wstring> utf8ToWide(std::string_view text) {
    static_assert(sizeof(wchar_t) == 4, "wide text is UTF-32 here");
    std::wstring out;
    out.reserve(text.size());
    size_t i = 0;
    while (i < text.size()) {
        const auto lead = static_cast<unsigned char>(text[i]);
        uint32_t c;
        size_t length;
        uint32_t minimum;
        if (lead < 0x80) {
            c = lead;
            length = 1;
            minimum = 0;
        } else if ((lead & 0xE0) == 0xC0) {
            c = lead & 0x1F;
            length = 2;
            // The smallest value that needs this length: C0 80 decodes to 0, below 0x80, and is
            // refused as overlong.
            minimum = 0x80;
        } else if ((lead & 0xF0) == 0xE0) {
            c = lead & 0x0F;
            length = 3;
            minimum = 0x800;
        } else if ((lead & 0xF8) == 0xF0) {
            c = lead & 0x07;
            length = 4;
            minimum = 0x10000;
        } else {
            return std::nullopt;
        }
        // Keeps text[i + k] below in range; i < text.size() here, so the subtraction cannot wrap.
        if (length > text.size() - i) return std::nullopt;
        for (size_t k = 1; k < length; ++k) {
            const auto next = static_cast<unsigned char>(text[i + k]);
            if ((next & 0xC0) != 0x80) return std::nullopt;
            // E2 82 AC: 0x2, then 0x82, then 0x20AC.
            c = (c << 6) | (next & 0x3F);
        }
        if (c < minimum || !isScalarValue(c)) return std::nullopt;
        out.push_back(static_cast<wchar_t>(c));
        i += length;
    }
    return out;
}

std::optional<std::string> wideToUtf8(std::wstring_view text) {
    std::string out;
    out.reserve(text.size());
    for (wchar_t w : text) {
        // A negative wchar_t becomes a huge value here and fails the range check.
        const auto c = static_cast<uint32_t>(w);
        if (!isScalarValue(c)) return std::nullopt;
        if (c < 0x80) {
            out.push_back(static_cast<char>(c));
        } else if (c < 0x800) {
            out.push_back(static_cast<char>(0xC0 | (c >> 6)));
            out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
        } else if (c < 0x10000) {
            out.push_back(static_cast<char>(0xE0 | (c >> 12)));
            out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
        } else {
            out.push_back(static_cast<char>(0xF0 | (c >> 18)));
            out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
        }
    }
    return out;
}

std::string escapeControlBytes(std::string_view text) {
    static const char kHex[] = "0123456789abcdef";
    std::string out;
    out.reserve(text.size());
    for (const char ch : text) {
        // Where char is signed, bytes from 0x80 up would otherwise compare below 0x20 and be
        // escaped, breaking UTF-8 sequences.
        const auto byte = static_cast<unsigned char>(ch);
        // Doubled so that a literal \x0a in the text stays distinct from an escaped newline.
        if (byte == '\\') {
            out += "\\\\";
        } else if (byte < 0x20 || byte == 0x7F) {
            out += "\\x";
            out += kHex[byte >> 4];
            out += kHex[byte & 0xF];
        } else {
            out += ch;
        }
    }
    return out;
}

}  // namespace nodra::util
