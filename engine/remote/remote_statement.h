// The remote form of a statement: the server parses and runs it on its own session; this side
// keeps the server's handle, what the prepare reply told of the parse, the bound parameters in
// their wire form and, after an execution, the rows affected, the time, the plan and a SELECT's
// result cursor. The hooks of the statement run here when the server calls back.
#pragma once

#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

#include "engine/sql/query_result.h"
#include "engine/sql/query_statement.h"

namespace varsek {

class TRemoteQueryStatement final : public TQueryStatement {
 public:
  // Creates the statement on the server (REQUEST_CREATESTMT).
  explicit TRemoteQueryStatement(TDataDirectory& directory);
  // Frees it on the server while the session is logged in; errors are dropped.
  ~TRemoteQueryStatement() override;

  uint32_t RemoteHandle() const { return remote_handle_; }

  // Both send REQUEST_PREPARESTMT: the server parses and resolves the statement.
  void PrepareStatement(std::string_view text, uint32_t line = 1, uint32_t column = 1) override;
  void ParseStatement(std::string_view text, uint32_t line = 1, uint32_t column = 1) override;
  // As the prepare reply counted them.
  size_t ParameterCount() const override { return parameter_count_; }
  // Kept in their wire form, to be sent with the execution.
  void BindParameterBlock(const TParameterBlock& block) override;
  std::unique_ptr<TQueryResult> ExecuteStatement(bool want_plan = false) override;

 private:
  void FreeOnServer() noexcept;

  uint32_t remote_handle_ = 0;
  uint32_t parameter_count_ = 0;
  std::vector<uint8_t> parameters_;  // the bound block in its wire form
};

// A statement of the directory's form: a remote session's directory makes a remote one, any
// other a local one.
std::unique_ptr<TQueryStatement> MakeQueryStatement(TDataDirectory& directory);
// The same, registered with the directory, which frees it with itself unless
// TQueryStatement::FreeStatement frees it first.
TQueryStatement* CreateQueryStatement(TDataDirectory& directory);

}  // namespace varsek
