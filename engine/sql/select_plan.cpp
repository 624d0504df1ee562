/*
 * Builds the plan text a line at a time, cutting each line into pieces of kPlanWidth characters,
 * and formats seconds in their shortest round-trip form, with infinities and NaN shown as "0".
 */
#include "engine/sql/select_plan.h"

#include <charconv>
#include <cmath>

namespace varsek {

void TPlanText::AddLine(std::string_view text) {
  if (!enabled_) return;
  // Runs at least once, so an empty text still adds a separator as a blank line; a 170-character
  // text becomes lines of 80, 80 and 10.
  do {
    const std::string_view piece = text.substr(0, kPlanWidth);
    if (!text_.empty()) text_ += "\r\n";
    text_.append(piece);
    text.remove_prefix(piece.size());
  } while (!text.empty());
}

void TPlanText::AddHeading(std::string_view heading) {
  AddLine(heading);
  AddLine(std::string(heading.size(), '-'));
  AddLine();
}

void TPlanText::AddRule(char c) { AddLine(std::string(kPlanWidth, c)); }

std::string ShortDecimal(double value) {
  if (!std::isfinite(value)) return "0";
  char buffer[64];
  const auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
  return std::string(buffer, result.ptr);
}

}  // namespace varsek
