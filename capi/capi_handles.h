// The objects behind the C interface's handles and the one place where a call's failure
// becomes a result code: every exported function runs its body through CallGuarded, so no
// exception crosses the C boundary and each handle keeps its last error.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "engine/sql/parameter_block.h"
#include "engine/sql/query_result.h"
#include "engine/sql/query_statement.h"
#include "engine/storage/table_header.h"
#include "include/varsek/varsek.h"

namespace varsek {
class TDataDirectory;
class TDataSession;
}  // namespace varsek

namespace varsek::capi {

// Tags that tell a live handle of each kind from anything else passed in its place; cleared
// when the handle is freed.
inline constexpr uint32_t kConnectionTag = 0x4E4F4356;  // "VCON"
inline constexpr uint32_t kStatementTag = 0x4D545356;   // "VSTM"

// The code and message of a handle's last call.
struct TLastError {
  int Code = 0;
  std::string Message;

  void Clear() noexcept {
    Code = 0;
    Message.clear();
  }
  // Never throws: a message that cannot be stored is left short.
  void Set(int code, std::string_view message) noexcept;
};

// A call refused before the engine saw it (VARSEK_MISUSE); the text says why.
struct TMisuse {
  std::string Text;
};

}  // namespace varsek::capi

struct varsek_conn {
  uint32_t Tag = varsek::capi::kConnectionTag;
  varsek::TDataSession* Session = nullptr;
  varsek::TDataDirectory* Directory = nullptr;
  std::vector<varsek_stmt*> Statements;  // prepared on this connection, not yet finalized
  varsek::capi::TLastError Error;
};

// One bound parameter value in the parameter block's encoding.
struct TBoundValue {
  uint8_t Type = 0;  // 0: NULL
  uint8_t SubType = 0;
  uint8_t Scale = 0;
  std::string Bytes;  // the value in its field encoding; a BLOB's data
};

struct varsek_stmt {
  enum class TState : uint8_t { Ready, Rows, Done, Failed };

  uint32_t Tag = varsek::capi::kStatementTag;
  varsek_conn* Connection = nullptr;
  std::unique_ptr<varsek::TQueryStatement> Statement;
  bool WantPlan = false;
  std::vector<std::string> ParameterNames;
  std::vector<TBoundValue> Bound;
  varsek::TParameterBlock Block;  // rebuilt from Bound at each execution, storage kept

  TState State = TState::Ready;
  std::unique_ptr<varsek::TQueryResult> Result;
  std::vector<varsek::TFieldDescriptor> Columns;
  std::vector<std::string> DeclTypes;
  std::vector<uint8_t> Row;  // the current row's image
  bool HasRow = false;
  uint64_t RowSerial = 0;
  // Per column: the text or bytes handed out for the row RowSerial names.
  std::vector<std::string> ValueCache;
  std::vector<uint64_t> ValueCacheRow;
  int64_t Changes = 0;
  int AutoIncTable = -1;  // whether an INSERT's table has an AutoInc column; -1 not yet known
  std::string Plan;
  varsek::capi::TLastError Error;
};

namespace varsek::capi {

// The handle if it is a live connection (statement), else throws TMisuse.
varsek_conn& CheckConnection(varsek_conn* conn);
varsek_stmt& CheckStatement(varsek_stmt* stmt);

// Turns the exception in flight into a result code and records it.
int RecordFailure(TLastError& error) noexcept;

// Runs body (returning a result code) with the error cleared first; every failure becomes
// VARSEK_ERROR or VARSEK_MISUSE, recorded in `error`.
template <class Body>
int CallGuarded(TLastError& error, Body&& body) noexcept {
  try {
    error.Clear();
    return body();
  } catch (...) {
    return RecordFailure(error);
  }
}

// Frees a statement's engine objects (result first, then the statement) without throwing.
void ReleaseStatement(varsek_stmt& stmt) noexcept;

}  // namespace varsek::capi
