// The engine's exception and the one place that raises it. Every failure inside the engine is
// an EVARSEKEngineError carrying the code, the names of the objects involved and the finished
// message; it is built from the engine's error context under the engine's error lock.
#pragma once

#include <cstdint>
#include <exception>
#include <mutex>
#include <stdexcept>
#include <string>
#include <string_view>

#include "engine/util/database_error.h"
#include "engine/util/error_codes.h"
#include "platform/sync.h"

namespace varsek {

// The slots of one raised error. Texts are at most 255 characters.
struct TErrorContext {
  uint16_t ErrorCode = 0;
  int32_t OSErrorCode = 0;      // errno of the last failed file operation, 0 if none
  int32_t SocketErrorCode = 0;  // error number of the last failed network call, 0 if none
  std::string ServerAddress;
  std::string UserName;
  std::string DatabaseName;
  std::string TableName;
  std::string FieldName;  // for some codes the field number written as text
  std::string IndexName;
  std::string DetailMessage;  // parser or execution message, text of a nested exception
  std::string ProcedureName;
  std::string EventName;
  int32_t Line = 0;  // position in a filter or SQL text where parsing failed
  int32_t Column = 0;

  // Codes and numbers to 0, every text to empty (keeping the texts' storage).
  void Clear();
};

// What a caller passes when raising: empty texts and zeros for what does not apply. The
// members are declared in the order in which the message templates show them, so designated
// initialisers read like the message:
//   RaiseEngineError(VARSEK_KEYVIOL, {.IndexName = index, .TableName = table});
struct TErrorSlots {
  std::string_view UserName = {};
  std::string_view DatabaseName = {};
  std::string_view ProcedureName = {};
  std::string_view EventName = {};
  std::string_view FieldName = {};
  std::string_view IndexName = {};
  std::string_view TableName = {};
  std::string_view DetailMessage = {};
  int32_t Line = 0;
  int32_t Column = 0;
  std::string_view ServerAddress = {};
};

inline constexpr std::string_view kEngineErrorMessageFormat = "VARSEK Engine Error # %u %s";

class EVARSEKEngineError : public EDatabaseError {
 public:
  // Copies every slot; the Message is "VARSEK Engine Error # <code> <message text>".
  explicit EVARSEKEngineError(const TErrorContext& context);

  uint16_t ErrorCode() const { return error_code_; }
  int32_t OSErrorCode() const { return os_error_code_; }
  int32_t SocketErrorCode() const { return socket_error_code_; }
  const std::string& ServerAddress() const { return server_address_; }
  const std::string& UserName() const { return user_name_; }
  const std::string& DatabaseName() const { return database_name_; }
  const std::string& TableName() const { return table_name_; }
  const std::string& FieldName() const { return field_name_; }
  const std::string& IndexName() const { return index_name_; }
  const std::string& DetailMessage() const { return detail_message_; }
  const std::string& ProcedureName() const { return procedure_name_; }
  const std::string& EventName() const { return event_name_; }
  int32_t Line() const { return line_; }
  int32_t Column() const { return column_; }

 private:
  uint16_t error_code_;
  int32_t os_error_code_;
  int32_t socket_error_code_;
  std::string server_address_;
  std::string user_name_;
  std::string database_name_;
  std::string table_name_;
  std::string field_name_;
  std::string index_name_;
  std::string detail_message_;
  std::string procedure_name_;
  std::string event_name_;
  int32_t line_;
  int32_t column_;
};

// The socket layer's own exception; the remote session turns it into a connection error.
class ESocketError : public std::runtime_error {
 public:
  explicit ESocketError(int32_t error_number)
      : std::runtime_error("Socket Error"), error_number_(error_number) {}
  int32_t ErrorNumber() const { return error_number_; }

 private:
  int32_t error_number_;
};

// The engine object's error context and its error lock. The engine object owns one and raises
// every engine error through it.
class TEngineErrorReporter {
 public:
  // Fills the context under the error lock (taking over this thread's pending OS and socket
  // errors, which are then cleared) and throws the exception built from it. Texts are cut to
  // 255 characters; an unknown code still raises, with "An unknown error occurred".
  [[noreturn]] void RaiseEngineError(uint16_t code, const TErrorSlots& slots = {});

  // The message text of a code filled from the context of the last raise.
  std::string GetErrorMessage(uint16_t code);

 private:
  platform::Mutex lock_;  // the error lock
  TErrorContext context_ VARSEK_GUARDED_BY(lock_);
};

// Called by the file layer right after an operating-system call failed: keeps the error number
// (errno, or the one given) as this thread's pending OS error and returns the engine code it
// maps to (11010, 11012, 11013, 11014, 11016, 11023, 11025, else 11047). File operations return
// that code negated and their caller raises it.
int SetOSError();
int SetOSError(int error_number);

// Called by the socket layer when a socket call fails: keeps the number as this thread's
// pending socket error and throws ESocketError ("Socket Error").
[[noreturn]] void SetSocketError(int32_t error_number);

// Forgets this thread's pending OS and socket errors, for a failure that was handled without
// raising, so that they do not reach an unrelated later raise.
void ClearPendingErrors();

// The ErrorCode of an engine exception, 11047 (VARSEK_OSUNKNOWN) for any other exception
// (and 0 for an empty exception pointer).
uint16_t ErrorCodeOf(const std::exception& error);
uint16_t ErrorCodeOf(const std::exception_ptr& error);

}  // namespace varsek
