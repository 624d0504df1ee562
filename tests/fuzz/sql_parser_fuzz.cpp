// Fuzzes the SQL statement parser through TQueryStatement::ParseStatement. Whatever the
// input, the result is a prepared statement or the engine's parse error: never a crash, a hang,
// a leak or unbounded recursion. A prepared statement must hold together: a kind from 1 to 20,
// every parameter a "?" node inside its trees in the order written, every IN (SELECT ...) node
// pointing at a child of the query that contains it.
//
// (CASE with an operand puts further copies of a parameter into the tree; those are listed as
// the parameter's copies.)
//
// The first input byte is the start column of the text in its script (1 + byte), the rest the
// statement text.
//
//   build/fuzz/sql_parser_fuzz -dict=tests/fuzz/sql_parser.dict tests/fuzz/corpus/sql_parser_fuzz
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string_view>
#include <vector>

#include "engine/core/data_directory.h"
#include "engine/core/data_engine.h"
#include "engine/core/data_session.h"
#include "engine/sql/query_statement.h"
#include "engine/sql/sql_query.h"
#include "engine/util/engine_error.h"

namespace {

using namespace varsek;

void Check(bool condition) {
  if (!condition) std::abort();
}

// Every node of a tree; IN (SELECT ...) nodes must name a sub-query of the owning query.
void CheckTree(const TExpToken* root, const TDataQuery& owner,
               std::vector<const TExpToken*>& parameters) {
  if (root == nullptr) return;
  std::vector<const TExpToken*> stack{root};
  while (!stack.empty()) {
    const TExpToken* node = stack.back();
    stack.pop_back();
    if (node->IsNullConstant() && node->TokenText == "?") parameters.push_back(node);
    if (node->SubQuery != nullptr) {
      Check(std::any_of(owner.SubQueries.begin(), owner.SubQueries.end(),
                        [node](const auto& child) { return child.get() == node->SubQuery; }));
    }
    if (node->Left) stack.push_back(node->Left.get());
    if (node->Right) stack.push_back(node->Right.get());
    for (const auto& argument : node->Arguments) stack.push_back(argument.get());
  }
}

void CheckQuery(const TDataQuery& query, std::vector<const TExpToken*>& parameters) {
  for (const TResultField& field : query.ResultFields) {
    Check(field.Expression != nullptr);
    CheckTree(field.Expression.get(), query, parameters);
  }
  for (const auto& table : query.SourceTables) Check(table->Query == &query);
  for (const TJoinExpression& join : query.Joins) {
    Check(join.Table != nullptr && join.Table->Query == &query);
    CheckTree(join.Condition.get(), query, parameters);
  }
  CheckTree(query.Where.get(), query, parameters);
  CheckTree(query.Having.get(), query, parameters);
  for (const TUpdateValue& value : query.UpdateValues) {
    CheckTree(value.Expression.get(), query, parameters);
  }
  for (const auto& child : query.SubQueries) {
    Check(child->Parent == &query && child->IsSubQuery &&
          (!child->OrderBy.empty() || child->SelectsLastIdentity));
    CheckQuery(*child, parameters);
  }
  for (const auto& part : query.SetParts) {
    Check(part->Parent == &query && part->SetOperation != TSetOperation::None);
    CheckQuery(*part, parameters);
  }
  if (query.InsertQuery) {
    Check(query.InsertQuery->Parent == &query);
    CheckQuery(*query.InsertQuery, parameters);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static TDataEngine engine;
  static TDataDirectory* directory = [] {
    engine.Startup("varsek.lck");
    return &engine.CreateSession()->OpenDataDirectory("Memory", "", false);
  }();
  if (size == 0) return 0;
  const uint32_t column = 1 + data[0];
  const std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);

  TQueryStatement statement(*directory);
  statement.SetRequestLive(true);
  try {
    statement.ParseStatement(text, 1, column);
  } catch (const EVARSEKEngineError& error) {
    // A clear parse error is the expected answer to most inputs.
    Check(error.ErrorCode() == VARSEK_SQLPARSE && !statement.Prepared());
    Check(statement.Parameters().empty());
    return 0;
  }
  Check(statement.Prepared() && statement.Kind() >= 1 && statement.Kind() <= 20);
  std::vector<const TExpToken*> found;
  CheckQuery(statement.TopQuery(), found);
  // The statement's list holds exactly the "?" nodes of the trees, in the order written.
  const auto& parameters = statement.Parameters();
  size_t nodes = parameters.size();
  for (size_t i = 0; i < parameters.size(); ++i) {
    Check(std::find(found.begin(), found.end(), parameters[i]) != found.end());
    for (const TExpToken* copy : statement.ParameterCopies(i)) {
      Check(std::find(found.begin(), found.end(), copy) != found.end());
      Check(copy->SourceLine == parameters[i]->SourceLine &&
            copy->SourceColumn == parameters[i]->SourceColumn);
      ++nodes;
    }
  }
  Check(found.size() == nodes);
  for (size_t i = 1; i < parameters.size(); ++i) {
    const TExpToken& a = *parameters[i - 1];
    const TExpToken& b = *parameters[i];
    Check(a.SourceLine < b.SourceLine ||
          (a.SourceLine == b.SourceLine && a.SourceColumn < b.SourceColumn));
  }
  return 0;
}
