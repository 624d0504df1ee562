/*
 * Builds and raises the engine's exceptions. A failing system or socket call parks its error
 * number in a per-thread slot through SetOSError or SetSocketError. The next RaiseEngineError on
 * that thread copies those numbers and the name slots (each cut to kMaxShortText characters) into
 * the reporter's shared context, clears the pending numbers and throws an EVARSEKEngineError built
 * from that context. ErrorCodeOf maps any exception back to an engine code.
 */
#include "engine/util/engine_error.h"

#include "engine/util/error_codes.h"
#include "engine/util/error_messages.h"
#include "engine/util/short_text.h"
#include "platform/os_error.h"

namespace varsek {

namespace {

// The errors of the failed call that the next raise on this thread reports. Kept per thread so
// that a failure on one thread never shows up in a raise on another.
thread_local int32_t t_pending_os_error = 0;
thread_local int32_t t_pending_socket_error = 0;

// substr cuts the text to at most kMaxShortText characters and keeps shorter text whole.
void StoreText(std::string& slot, std::string_view text) {
  slot.assign(text.substr(0, kMaxShortText));
}

std::string EngineErrorMessage(const TErrorContext& context) {
  std::string message = "VARSEK Engine Error # ";
  message += std::to_string(context.ErrorCode);
  message += ' ';
  message += GetErrorMessage(context.ErrorCode, context);
  // A failed transfer names the system's reason: a full device reads differently from a
  // failing one.
  if ((context.ErrorCode == VARSEK_READERR || context.ErrorCode == VARSEK_WRITEERR) &&
      context.OSErrorCode != 0) {
    message += " (";
    message += platform::ErrnoText(context.OSErrorCode);
    message += ')';
  }
  return message;
}

}  // namespace

// Resets every field so that no name or number from an earlier raise carries into the next one.
void TErrorContext::Clear() {
  ErrorCode = 0;
  OSErrorCode = 0;
  SocketErrorCode = 0;
  ServerAddress.clear();
  UserName.clear();
  DatabaseName.clear();
  TableName.clear();
  FieldName.clear();
  IndexName.clear();
  DetailMessage.clear();
  ProcedureName.clear();
  EventName.clear();
  Line = 0;
  Column = 0;
}

EVARSEKEngineError::EVARSEKEngineError(const TErrorContext& context)
    : EDatabaseError(EngineErrorMessage(context)),
      error_code_(context.ErrorCode),
      os_error_code_(context.OSErrorCode),
      socket_error_code_(context.SocketErrorCode),
      server_address_(context.ServerAddress),
      user_name_(context.UserName),
      database_name_(context.DatabaseName),
      table_name_(context.TableName),
      field_name_(context.FieldName),
      index_name_(context.IndexName),
      detail_message_(context.DetailMessage),
      procedure_name_(context.ProcedureName),
      event_name_(context.EventName),
      line_(context.Line),
      column_(context.Column) {}

// lock_ guards context_, which all threads share. The pending numbers are cleared after being
// read, so a later raise with no fresh failure reports 0. The exception keeps its own copies of
// the context's fields, so a later raise that overwrites context_ leaves it unchanged.
void TEngineErrorReporter::RaiseEngineError(uint16_t code, const TErrorSlots& slots) {
  platform::MutexGuard guard(lock_);  // left while the exception propagates
  context_.Clear();
  context_.ErrorCode = code;
  context_.OSErrorCode = t_pending_os_error;
  context_.SocketErrorCode = t_pending_socket_error;
  t_pending_os_error = 0;
  t_pending_socket_error = 0;
  StoreText(context_.ServerAddress, slots.ServerAddress);
  StoreText(context_.UserName, slots.UserName);
  StoreText(context_.DatabaseName, slots.DatabaseName);
  StoreText(context_.TableName, slots.TableName);
  StoreText(context_.FieldName, slots.FieldName);
  StoreText(context_.IndexName, slots.IndexName);
  StoreText(context_.DetailMessage, slots.DetailMessage);
  StoreText(context_.ProcedureName, slots.ProcedureName);
  StoreText(context_.EventName, slots.EventName);
  context_.Line = slots.Line;
  context_.Column = slots.Column;
  throw EVARSEKEngineError(context_);
}

// Takes the lock so that a raise on another thread cannot rewrite the context mid-read. The text
// draws on the context of the most recent raise.
std::string TEngineErrorReporter::GetErrorMessage(uint16_t code) {
  platform::MutexGuard guard(lock_);
  return varsek::GetErrorMessage(code, context_);
}

int SetOSError() { return SetOSError(platform::LastErrno()); }

int SetOSError(int error_number) {
  // Kept for the next raise on this thread, which stores it as the context's OSErrorCode.
  t_pending_os_error = error_number;
  const int code = platform::EngineCodeOfErrno(error_number);
  // A failure must never read as success, even when the call left no error number behind.
  return code != 0 ? code : VARSEK_OSUNKNOWN;
}

// Records the number for the next raise on this thread, then throws at once, so this never
// returns.
void SetSocketError(int32_t error_number) {
  t_pending_socket_error = error_number;
  throw ESocketError(error_number);
}

// Drops any numbers from a failure the caller recovered from, so a later raise does not report
// them.
void ClearPendingErrors() {
  t_pending_os_error = 0;
  t_pending_socket_error = 0;
}

// Any exception other than an engine error reads as VARSEK_OSUNKNOWN.
uint16_t ErrorCodeOf(const std::exception& error) {
  if (auto* engine_error = dynamic_cast<const EVARSEKEngineError*>(&error))
    return engine_error->ErrorCode();
  return VARSEK_OSUNKNOWN;
}

uint16_t ErrorCodeOf(const std::exception_ptr& error) {
  // A null pointer means no error. Otherwise the held exception is rethrown, because that is how
  // its type is tested.
  if (!error) return VARSEK_NONE;
  try {
    std::rethrow_exception(error);
  } catch (const EVARSEKEngineError& engine_error) {
    return engine_error.ErrorCode();
  } catch (...) {
    return VARSEK_OSUNKNOWN;
  }
}

}  // namespace varsek
