// Track numbers, UTF-16 conversion and ASCII case folding for the tag readers.
#include "TagText.h"

#include "DecimalText.h"

#include <algorithm>

// Parsing is left to readSignedDecimal, and the result is then clamped, so "99999999999" becomes
// INT32_MAX rather than wrapping.
int32_t parseTrackNumber(const std::string& text) {
    const int64_t value = KALDO::readSignedDecimal(text);
    return static_cast<int32_t>(std::clamp<int64_t>(value, INT32_MIN, INT32_MAX));
}

// The code point's range picks 1 to 4 bytes. For example, U+00E9 gives C0|3 = C3 and 80|29 = A9.
static void appendUtf8(std::string& out, uint32_t cp) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        // Here cp is at least 0x10000. From utf16ToUtf8 it is at most 0x10FFFF, so the lead byte
        // stays within F0 to F4.
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

std::string utf16ToUtf8(const std::u16string& units) {
    std::string out;
    for (size_t i = 0; i < units.size(); ++i) {
        const uint32_t u = units[i];
        if (u == 0)
            continue;
        // A high surrogate joins only with a low one that follows it: D83D DE00 gives 0x10000 +
        // 0xF400 + 0x200 = 0x1F600. If no low surrogate follows, the high one is dropped and the
        // next unit is read on its own.
        if (u >= 0xD800 && u <= 0xDBFF) {
            if (i + 1 < units.size() && units[i + 1] >= 0xDC00 && units[i + 1] <= 0xDFFF) {
                const uint32_t low = units[i + 1];
                appendUtf8(out, 0x10000 + ((u - 0xD800) << 10) + (low - 0xDC00));
                ++i;
            }
            continue;
        }
        // A low surrogate reached here had no high surrogate before it, so it is dropped.
        if (u >= 0xDC00 && u <= 0xDFFF)
            continue;
        appendUtf8(out, u);
    }
    return out;
}

// Only the bytes a to z change. UTF-8 bytes of 0x80 and above are left as they are.
std::string upperAscii(std::string text) {
    for (char& c : text) {
        if (c >= 'a' && c <= 'z')
            c = static_cast<char>(c - 'a' + 'A');
    }
    return text;
}
