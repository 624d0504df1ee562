// The engine's message texts. The templates of the code table are the defaults of a table of
// replaceable string resources: an application may replace the template of any code (for
// example to translate the messages); the placeholders of a replacement are filled from the
// same context slots, in the same order.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace varsek {

struct TErrorContext;

// The message text of a code that has no template, or that the engine does not define.
inline constexpr std::string_view kUnknownErrorText = "An unknown error occurred";

// Message texts are cut to this many characters.
inline constexpr size_t kMaxErrorMessageLength = 254;

// The template currently in force for a code: the replacement if one was set, else the
// default; empty for a code without a template or one the engine does not define.
std::string GetErrorMessageTemplate(uint16_t code);

// Replaces the template of a code of the code table; an empty text leaves the code without a
// template (it then reads "An unknown error occurred"). Returns false, changing nothing, for a
// code the engine does not define. Safe to call while other threads raise errors.
bool SetErrorMessageTemplate(uint16_t code, std::string_view text);

// Puts every default template back.
void ResetErrorMessageTemplates();

// The message text of a code filled from an error context: each placeholder (%s, %u or %d;
// "%%" is a percent sign) takes the code's next slot, texts as they are and numbers in
// decimal; a placeholder beyond the code's slots shows nothing. Cut to 254 characters.
std::string GetErrorMessage(uint16_t code, const TErrorContext& context);

// The constant name of a code ("VARSEK_KEYVIOL"), empty for codes that have none.
std::string_view GetErrorName(uint16_t code);

}  // namespace varsek
