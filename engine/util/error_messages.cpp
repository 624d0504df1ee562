/*
 * Keeps run-time replacements for the code table's message templates and builds a code's message
 * from the template in force and an error context. Each lookup goes through FindErrorCode, and the
 * table row it returns indexes the replacement store. GetErrorMessage fills the template's
 * placeholders from the row's slots in order and cuts the result to kMaxErrorMessageLength. It
 * returns the unknown-error text when the code is undefined or its template is empty. All callers
 * share one process-wide store, so a replacement affects every later message for that code.
 */
#include "engine/util/error_messages.h"

#include <charconv>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <vector>

#include "engine/util/engine_error.h"
#include "engine/util/error_codes.h"

namespace varsek {

namespace {

// Replacements of the default templates, one per row of the code table. Reads (every raise)
// share the lock; a replacement takes it alone.
class TMessageTemplates {
 public:
  // One empty entry per table row, so every index from RowOf is in range and no code starts
  // replaced.
  TMessageTemplates() : replaced_(kErrorCodeTable.size()) {}

  // Calls use(template) with the template in force, under the lock.
  template <typename Use>
  void WithTemplate(size_t row, Use&& use) {
    std::shared_lock guard(lock_);
    const std::optional<std::string>& replacement = replaced_[row];
    // The callback runs while the shared lock is held, because the view may point into a
    // replacement that Replace or ResetAll would otherwise free.
    use(replacement ? std::string_view(*replacement) : kErrorCodeTable[row].Template);
  }

  void Replace(size_t row, std::string_view text) {
    std::unique_lock guard(lock_);
    // An empty text is stored as given, and GetErrorMessage then treats the code as having no
    // template.
    replaced_[row] = std::string(text);
  }

  void ResetAll() {
    std::unique_lock guard(lock_);
    for (std::optional<std::string>& replacement : replaced_) replacement.reset();
  }

 private:
  std::shared_mutex lock_;
  std::vector<std::optional<std::string>> replaced_;
};

TMessageTemplates& Templates() {
  // Built on first use; C++ makes initialisation of a function-local static thread-safe.
  static TMessageTemplates templates;
  return templates;
}

// Valid only for a pointer into kErrorCodeTable, which is what FindErrorCode returns.
size_t RowOf(const TErrorCodeInfo& info) { return &info - kErrorCodeTable.data(); }

void AppendNumber(std::string& out, uint32_t number) {
  // Sixteen bytes is more than the ten digits of the largest 32-bit value.
  char digits[16];
  auto result = std::to_chars(digits, digits + sizeof digits, number);
  out.append(digits, result.ptr);
}

void AppendSlot(std::string& out, TErrorSlot slot, const TErrorContext& context) {
  switch (slot) {
    case TErrorSlot::None:
      break;
    case TErrorSlot::ServerAddress:
      out += context.ServerAddress;
      break;
    case TErrorSlot::UserName:
      out += context.UserName;
      break;
    case TErrorSlot::DatabaseName:
      out += context.DatabaseName;
      break;
    case TErrorSlot::TableName:
      out += context.TableName;
      break;
    case TErrorSlot::FieldName:
      out += context.FieldName;
      break;
    case TErrorSlot::IndexName:
      out += context.IndexName;
      break;
    case TErrorSlot::DetailMessage:
      out += context.DetailMessage;
      break;
    case TErrorSlot::ProcedureName:
      out += context.ProcedureName;
      break;
    case TErrorSlot::EventName:
      out += context.EventName;
      break;
    // Numbers show as unsigned 32-bit decimals, as %u always did.
    case TErrorSlot::OSError:
      AppendNumber(out, static_cast<uint32_t>(context.OSErrorCode));
      break;
    case TErrorSlot::Line:
      AppendNumber(out, static_cast<uint32_t>(context.Line));
      break;
    case TErrorSlot::Column:
      AppendNumber(out, static_cast<uint32_t>(context.Column));
      break;
  }
}

// Fills the placeholders itself rather than through printf: a replaced template is application
// text and the slot values may contain '%' themselves.
void FillTemplate(std::string& out, std::string_view text, const TErrorCodeInfo& info,
                  const TErrorContext& context) {
  size_t next_slot = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    // A '%' at the end of the text is copied as it is.
    if (c != '%' || i + 1 == text.size()) {
      out += c;
      continue;
    }
    const char kind = text[i + 1];
    if (kind == '%') {
      out += '%';
      ++i;
    } else if (kind == 's' || kind == 'u' || kind == 'd') {
      // Placeholders past the fourth append nothing, and so does a None padding slot.
      if (next_slot < kMaxErrorSlots) AppendSlot(out, info.Slots[next_slot++], context);
      ++i;
    } else {
      // For any other letter only the '%' is copied here; the letter follows on the next pass.
      out += c;
    }
    // Stops once the text passes the limit; GetErrorMessage cuts the excess.
    if (out.size() > kMaxErrorMessageLength) break;
  }
}

}  // namespace

std::string GetErrorMessageTemplate(uint16_t code) {
  const TErrorCodeInfo* info = FindErrorCode(code);
  if (info == nullptr) return {};
  std::string result;
  // Copies the text before the lock is released.
  Templates().WithTemplate(RowOf(*info), [&](std::string_view text) { result = text; });
  return result;
}

bool SetErrorMessageTemplate(uint16_t code, std::string_view text) {
  const TErrorCodeInfo* info = FindErrorCode(code);
  if (info == nullptr) return false;
  Templates().Replace(RowOf(*info), text);
  return true;
}

void ResetErrorMessageTemplates() { Templates().ResetAll(); }

std::string GetErrorMessage(uint16_t code, const TErrorContext& context) {
  std::string message;
  bool has_template = false;
  const TErrorCodeInfo* info = FindErrorCode(code);
  if (info != nullptr) {
    message.reserve(kMaxErrorMessageLength + 1);
    Templates().WithTemplate(RowOf(*info), [&](std::string_view text) {
      // An empty template, as for VARSEK_NONE or VARSEK_REMOTECALLBACK, leads to the unknown-error
      // text just like an undefined code.
      has_template = !text.empty();
      FillTemplate(message, text, *info, context);
    });
  }
  if (!has_template) return std::string(kUnknownErrorText);
  if (message.size() > kMaxErrorMessageLength) message.resize(kMaxErrorMessageLength);
  return message;
}

std::string_view GetErrorName(uint16_t code) {
  const TErrorCodeInfo* info = FindErrorCode(code);
  // Empty for undefined codes and for the unnamed rows 11299 to 11307.
  return info != nullptr ? info->Name : std::string_view();
}

}  // namespace varsek
