// Names, paths, passwords and messages inside the engine are at most 255 characters.
#pragma once

#include <string>
#include <string_view>

#include "engine/util/ascii_text.h"  // SameName, used with the names kept short here

namespace varsek {

constexpr size_t kMaxShortText = 255;

inline std::string CutShortText(std::string_view text) {
  return std::string(text.substr(0, kMaxShortText));
}

}  // namespace varsek
