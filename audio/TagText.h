// Text helpers shared by the tag readers: track numbers and UTF-16.
#pragma once

#include <cstdint>
#include <string>

// The decimal number at the head of a tag text, as atol reads it (leading
// blanks, an optional sign, digits up to the first other byte), clamped to
// the int32 range; 0 without digits. Locale-independent.
int32_t parseTrackNumber(const std::string& text);

// UTF-16 units to UTF-8; U+0000 and unpaired surrogates are dropped.
std::string utf16ToUtf8(const std::u16string& units);

// ASCII-only upper-casing, whatever the process locale.
std::string upperAscii(std::string text);
