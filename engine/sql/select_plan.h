// The execution plan text of a statement: lines joined with CR LF, a line longer than 80
// characters wrapped at 80 columns.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace varsek {

inline constexpr size_t kPlanWidth = 80;

class TPlanText {
 public:
  // Without `enabled` every call does nothing (no plan was asked for).
  explicit TPlanText(bool enabled) : enabled_(enabled) {}
  bool Enabled() const { return enabled_; }
  // One line (wrapped at 80 columns); an empty text is a blank line.
  void AddLine(std::string_view text = {});
  // A heading and its underline of "-", then a blank line.
  void AddHeading(std::string_view heading);
  // A line of 80 times the character.
  void AddRule(char c);
  // The text as added so far (lines joined with CR LF).
  const std::string& Text() const { return text_; }

 private:
  bool enabled_;
  std::string text_;
};

// A number of seconds in its shortest decimal form ("0.015", "2", "0").
std::string ShortDecimal(double value);

}  // namespace varsek
