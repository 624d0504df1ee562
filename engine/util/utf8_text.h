// Wide (UTF-16) strings and UTF-8 text: the engine's wide String fields as they appear in
// exported files, on the terminal and in imported text.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace varsek {

// One code point as UTF-8.
void AppendUtf8(std::string& out, uint32_t code);
// UTF-16 units as UTF-8; a surrogate without its partner is written as its own code (so that
// it reads back unchanged).
std::string WideToUtf8(std::u16string_view text);
// UTF-8 as UTF-16 units; a text that is not UTF-8 is taken as Latin-1, one unit per byte.
std::u16string Utf8ToWide(std::string_view text);

}  // namespace varsek
