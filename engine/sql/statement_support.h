// Pieces the executors of the non-SELECT statements share: raising their errors, a cursor on
// the statement's table that is freed on every path, and column lookup by name.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "engine/cursor/data_cursor.h"
#include "engine/sql/query_statement.h"

namespace varsek {

// VARSEK_SQLEXEC with the message as detail.
[[noreturn]] void RaiseExecutionError(TQueryStatement& statement, std::string_view message);
// The verifier's "Expected column name but instead found <name>" at the name's position.
[[noreturn]] void RaiseUnknownColumn(TQueryStatement& statement, std::string_view name,
                                     uint32_t line, uint32_t column);
// A message of the statement's own (VARSEK_SQLPARSE, " in " and the statement's context).
[[noreturn]] void RaiseStatementMessage(TQueryStatement& statement, std::string_view message,
                                        uint32_t line, uint32_t column);

// A closed cursor naming the table; opened by the caller when the operation needs it.
std::unique_ptr<TDataCursor> TableCursor(TQueryStatement& statement, std::string_view table_name);

// The position (0-based) of the stored field of that name (trimmed, without regard to case),
// or -1.
int FieldIndexOf(std::span<const TFieldDescriptor> fields, std::string_view name);

// Executes INSERT ... VALUES (statement_insert.cpp).
void ExecuteInsertValues(TQueryStatement& statement);

}  // namespace varsek
