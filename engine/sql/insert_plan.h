// What an execution (or the prepare) of INSERT ... VALUES resolved, kept by its statement for
// the next one (TQueryStatement::KeepInsertPlan): the target's columns as they were and which
// column each value goes to. The next execution takes it while the bound values keep their
// types and the target its columns (SameColumns), and skips resolving the column list and
// verifying the values again.
#pragma once

#include <cstddef>
#include <vector>

#include "engine/expr/expression_evaluator.h"
#include "engine/storage/table_header.h"

namespace varsek {

struct TInsertPlan {
  explicit TInsertPlan(TDataEngine& engine) : Evaluator(engine) {}

  // The target's columns when the values were resolved against them.
  std::vector<TFieldDescriptor> Fields;
  // Per value in order, the position of its column in Fields.
  std::vector<size_t> Columns;
  TExpressionEvaluator Evaluator;
};

}  // namespace varsek
