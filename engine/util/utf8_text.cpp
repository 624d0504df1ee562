// Wide (UTF-16) strings and UTF-8 text.
#include "engine/util/utf8_text.h"

#include <cstdint>

namespace varsek {

// Picks the byte count from the code's range: below 0x80 one byte, below 0x800 two, below 0x10000
// three, otherwise four. The lead byte carries the high bits and each following byte carries six
// bits under the 10 prefix.
void AppendUtf8(std::string& out, uint32_t code) {
  if (code < 0x80) {
    out += char(code);
  } else if (code < 0x800) {
    out += char(0xC0 | (code >> 6));
    out += char(0x80 | (code & 0x3F));
  } else if (code < 0x10000) {
    out += char(0xE0 | (code >> 12));
    out += char(0x80 | ((code >> 6) & 0x3F));
    out += char(0x80 | (code & 0x3F));
  } else {
    out += char(0xF0 | (code >> 18));
    out += char(0x80 | ((code >> 12) & 0x3F));
    out += char(0x80 | ((code >> 6) & 0x3F));
    out += char(0x80 | (code & 0x3F));
  }
}

std::string WideToUtf8(std::u16string_view text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    uint32_t code = text[i];
    // A high surrogate followed by a low one joins into one code. For example, D83D DE00 gives
    // 0x10000 + (0x3D << 10) + 0x200 = 0x1F600. Any other unit, a lone surrogate included, goes
    // out as a three-byte sequence.
    if (code >= 0xD800 && code < 0xDC00 && i + 1 < text.size() && text[i + 1] >= 0xDC00 &&
        text[i + 1] < 0xE000) {
      code = 0x10000 + ((code - 0xD800) << 10) + (uint32_t(text[i + 1]) - 0xDC00);
      ++i;
    }
    AppendUtf8(out, code);
  }
  return out;
}

std::u16string Utf8ToWide(std::string_view text) {
  static constexpr uint32_t kLowest[] = {0, 0x80, 0x800, 0x10000};
  std::u16string out;
  for (size_t i = 0; i < text.size();) {
    const uint8_t lead = uint8_t(text[i]);
    // Stray continuation bytes (10xxxxxx) and leads from 0xF8 up map to 4, which is never valid.
    // Because the check below stops at !valid, kLowest is never indexed with 4.
    const size_t extra = lead < 0x80             ? 0
                         : (lead & 0xE0) == 0xC0 ? 1
                         : (lead & 0xF0) == 0xE0 ? 2
                         : (lead & 0xF8) == 0xF0 ? 3
                                                 : 4;
    bool valid = extra < 4 && i + extra < text.size();
    // The mask keeps the lead's payload bits: 0x1F, 0x0F or 0x07 for one, two or three extra
    // bytes. For example, C3 A9 gives (0x03 << 6) | 0x29 = 0xE9.
    uint32_t code = extra == 0 ? lead : lead & (0x3Fu >> extra);
    for (size_t k = 1; valid && k <= extra; ++k) {
      const uint8_t next = uint8_t(text[i + k]);
      valid = (next & 0xC0) == 0x80;
      code = (code << 6) | (next & 0x3F);
    }
    // Overlong forms fail against kLowest; for example, C0 80 gives code 0, which is below 0x80.
    // One bad sequence anywhere discards all output so far, and the whole text is read again as
    // Latin-1.
    if (!valid || code < kLowest[extra] || code > 0x10FFFF) {
      out.clear();
      for (char c : text) out += char16_t(uint8_t(c));
      return out;
    }
    if (code >= 0x10000) {
      code -= 0x10000;
      out += char16_t(0xD800 + (code >> 10));
      out += char16_t(0xDC00 + (code & 0x3FF));
    } else {
      out += char16_t(code);
    }
    i += extra + 1;
  }
  return out;
}

}  // namespace varsek
