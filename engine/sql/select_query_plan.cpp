// TSelectQuery: the sections of the execution plan text.
#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>

#include "engine/core/data_directory.h"
#include "engine/core/data_engine.h"
#include "engine/core/data_session.h"
#include "engine/core/data_table.h"
#include "engine/cursor/data_cursor.h"
#include "engine/expr/expression_text.h"
#include "engine/expr/expression_value.h"
#include "engine/expr/expression_verifier.h"
#include "engine/expr/filter.h"
#include "engine/sql/query_result.h"
#include "engine/sql/select_plan.h"
#include "engine/sql/select_query.h"
#include "engine/sql/select_query_internal.h"
#include "engine/sql/select_result_table.h"
#include "engine/storage/data_file.h"
#include "engine/storage/field_types.h"
#include "engine/storage/index_file.h"
#include "engine/storage/record_image.h"
#include "engine/util/error_codes.h"

namespace varsek {

using namespace select_internal;

// --- the plan ------------------------------------------------------------------------------------

void TSelectQuery::WritePlanHeader(TPlanText& plan) const {
  // Writes the opening block of the plan text. The top query gets '=' rules and the engine
  // version. A nested part gets '-' rules naming it as a sub-query or as its set operation. The
  // statement text follows between blank lines. Like every writer here, it returns at once when
  // the plan text is not enabled, so nothing is built.
  if (!plan.Enabled()) return;
  if (top_) {
    plan.AddRule('=');
    plan.AddLine("SQL statement (Executed with " + std::string(kEngineVersionText) + ")");
    plan.AddRule('=');
  } else {
    plan.AddRule('-');
    plan.AddLine(outline_.IsSubQuery ? std::string("Sub-query")
                                     : std::string(SetOperationName(outline_.SetKind)) + " query");
    plan.AddRule('-');
  }
  plan.AddLine();
  // TrimRight strips trailing spaces, tabs, CR and LF, so the statement's own line ends do not add
  // blank lines before the separating one.
  plan.AddLine(TrimRight(outline_.Text));
  plan.AddLine();
}

void TSelectQuery::WriteTablesPlan(TPlanText& plan) const {
  if (!plan.Enabled()) return;
  plan.AddHeading("Tables Involved");
  // One line per opened table: its name, its correlation name, whether it was opened exclusive or
  // shared, and the row count held in TTableRun::Rows.
  for (const auto& table : tables_) {
    plan.AddLine(table->Outline->Name + " (" + table->Outline->Correlation + ") table opened " +
                 (table->Outline->Exclusive ? "exclusive" : "shared") + ", has " +
                 std::to_string(table->Rows) + " rows");
  }
  plan.AddLine();
}

void TSelectQuery::WriteResultPlan(TPlanText& plan) const {
  if (!plan.Enabled()) return;
  plan.AddHeading("Result Set Generation");
  // A live result reads only the first table, so its ordering is described by plan_.OrderSlot on
  // tables_[0] and the section ends here.
  if (plan_.Live) {
    const int index = plan_.OrderSlot;
    const TOutlineTable& table = *tables_[0]->Outline;
    plan.AddLine("Result set will be live");
    plan.AddLine();
    plan.AddLine("Result set will consist of one or more rows");
    plan.AddLine();
    // A negative slot or 255 (TSelectPlan::kPhysicalOrder) means no index and physical record
    // order. Slot 0 is the primary index. Any other slot is looked up in the first table's index
    // file for its name.
    if (index < 0 || index == 255) {
      plan.AddLine("Result set will be in physical record order for the table " +
                   table.Correlation);
    } else if (index == 0) {
      plan.AddLine("Result set will be ordered by the primary index for the table " +
                   table.Correlation);
    } else {
      plan.AddLine("Result set will be ordered by the secondary index " +
                   tables_[0]->Cursor->Table()->IndexFile().Descriptor(index).IndexName +
                   " for the table " + table.Correlation);
    }
    plan.AddLine();
    return;
  }
  plan.AddLine("Result set will be canned");
  plan.AddLine();
  // one_group_ is tested before grouped_, so a single grouped row is reported without the list of
  // grouping columns.
  if (one_group_) {
    plan.AddLine("Result set will consist of one grouped row");
    plan.AddLine();
  } else if (grouped_) {
    plan.AddLine("Result set will consist of one or more grouped rows");
    plan.AddLine();
    plan.AddLine("Result set will be grouped by the following column(s) using a temporary index:");
    plan.AddLine();
    for (size_t g = 0; g < group_columns_.size(); ++g) {
      // A non-negative group_columns_[g] is a field number of the result table. A negative one
      // means the grouping column is not in the result, and it is named from group_sources_[g]
      // instead.
      plan.AddLine(group_columns_[g] >= 0 ? result_fields_[size_t(group_columns_[g])].FieldName
                                          : group_sources_[g]->ColumnName);
    }
    plan.AddLine();
  } else if (distinct_) {
    plan.AddLine("Result set will consist of one or more distinct rows");
    plan.AddLine();
    plan.AddLine(
        "Duplicate result set rows will be removed using a temporary index on all of "
        "the result set columns");
    plan.AddLine();
  } else {
    plan.AddLine("Result set will consist of one or more rows");
    plan.AddLine();
  }
  // Both the HAVING holder and the tree it holds must be non-null for the section to appear.
  if (outline_.Having && *outline_.Having) {
    plan.AddLine("The expression:");
    plan.AddLine();
    plan.AddLine(ExpressionText(**outline_.Having));
    plan.AddLine();
    plan.AddLine(
        "will be applied to each grouped row in the result set after the result set is "
        "generated");
    plan.AddLine();
  }
  // order_columns_ holds result field numbers, and order_desc_ is parallel to it by position. The
  // note about ordering by the grouping index appears only when there is no explicit ORDER BY.
  if (!order_columns_.empty()) {
    plan.AddLine(std::string("Result set will be ordered by the following column(s) using a ") +
                 (outline_.OrderByNoCase ? "case-insensitive" : "case-sensitive") +
                 " temporary index:");
    plan.AddLine();
    for (size_t k = 0; k < order_columns_.size(); ++k) {
      plan.AddLine(result_fields_[size_t(order_columns_[k])].FieldName +
                   (order_desc_[k] ? " DESC" : " ASC"));
    }
    plan.AddLine();
  } else if (!outline_.GroupBy.empty()) {
    plan.AddLine("Result set will be ordered by the temporary index created for the grouping");
    plan.AddLine();
  }
  // A non-empty parts_ means other SELECTs are combined with this one by set operations.
  if (!parts_.empty()) {
    plan.AddLine(
        "Result set will be merged with another result set by the UNION, INTERSECT, or "
        "EXCEPT operations, and any distinct merging will use a temporary index");
    plan.AddLine();
  }
}

// Builds the join description for the plan text, with paragraphs separated by "\r\n\r\n" for
// AddLines. When declared is true it uses plan_.DeclaredOrder and the declared conditions. When it
// is false it uses the order of plan_.Steps and each step's own conditions. Either way, a step's
// EndConditions are added. order must not be empty; here it is only called when there is more than
// one step.
std::string TSelectQuery::JoinDescription(bool declared) const {
  std::vector<size_t> order = plan_.DeclaredOrder;
  if (!declared) {
    order.clear();
    for (const TSelectPlan::TStep& s : plan_.Steps) order.push_back(s.Table);
  }
  const auto name = [&](size_t t) {
    return tables_[t]->Outline->Name + " table (" + tables_[t]->Outline->Correlation + ")";
  };
  std::string text = "The driver table is the " + name(order[0]);
  for (size_t k = 1; k < order.size(); ++k) {
    // The step of this table (its conditions), found by table.
    const TSelectPlan::TStep* step = nullptr;
    for (const TSelectPlan::TStep& s : plan_.Steps)
      if (s.Table == order[k]) step = &s;
    // A table with no step counts as an inner join. A table whose condition list is empty is
    // reported as a CARTESIAN JOIN whatever its kind, including LEFT OUTER.
    const uint8_t kind = step ? step->Kind : kSelectJoinInner;
    std::vector<const TExpToken*> conditions;
    if (declared) conditions = plan_.DeclaredConditions[order[k]];
    if (step) {
      if (!declared) conditions = step->Conditions;
      conditions.insert(conditions.end(), step->EndConditions.begin(), step->EndConditions.end());
    }
    const bool cartesian = conditions.empty();
    const std::string kind_text = cartesian                      ? "CARTESIAN JOIN"
                                  : kind == kSelectJoinLeftOuter ? "LEFT OUTER JOIN"
                                                                 : "INNER JOIN";
    // Joined to the first earlier table its conditions name, else to the table before it.
    size_t from = order[k - 1];
    if (step) {
      uint64_t mask = 0;
      // The mask collects every table the conditions name. The first earlier table in the order
      // that has its bit set is the one joined to. Example: for order [2,0,1], table 1 with
      // conditions naming tables 1 and 2 gives from = 2, not 0. Without a step, or when no earlier
      // table is named, from stays the previous table.
      for (const TExpToken* c : conditions) mask |= TablesOf(*c);
      for (size_t e = 0; e < k; ++e) {
        if (mask >> order[e] & 1) {
          from = order[e];
          break;
        }
      }
    }
    text += "\r\n\r\nThe " + name(order[k]) + " is joined to the " + name(from);
    if (cartesian) {
      text += " with a " + kind_text;
      continue;
    }
    text += " with the " + kind_text + " expression:\r\n\r\n";
    for (size_t c = 0; c < conditions.size(); ++c) {
      if (c > 0) text += " AND ";
      text += ExpressionText(*conditions[c]);
    }
  }
  return text;
}

// Writes its sections in a fixed order: the WHERE conditions, the IN sub-queries, the join
// ordering with per-step conditions, the residual scan expression, and the join cost note.
void TSelectQuery::WriteConditionsPlan(TPlanText& plan) const {
  if (!plan.Enabled()) return;
  if (!plan_.WhereLines.empty()) {
    plan.AddHeading("WHERE Clause Execution");
    if (plan_.TextSearchNote) {
      plan.AddLine(
          "NOTE: Optimized TEXTSEARCH() conditions do not use statistics and will show zero (0) "
          "for any I/O costs");
      plan.AddLine();
    }
    if (plan_.NotNote) {
      plan.AddLine(
          "NOTE: Using a NOT operator will force an optimized condition to be "
          "partially-optimized due to the need for an additional record scan to remove deleted "
          "records");
      plan.AddLine();
    }
    for (const auto& [text, line] : plan_.WhereLines) {
      plan.AddLine("The expression:");
      plan.AddLine();
      plan.AddLine(text);
      plan.AddLine();
      plan.AddLine(line);
      plan.AddLine();
    }
  }
  // Conditions with IN sub-queries: each test searches the sub-query's ordered result.
  if (!plan_.SubQueryConditions.empty()) {
    plan.AddHeading("Sub-Query Execution");
    for (const TExpToken* c : plan_.SubQueryConditions) {
      plan.AddLine("The expression:");
      plan.AddLine();
      plan.AddLine(ExpressionText(*c));
      plan.AddLine();
      // Every IN condition shows the same figure: the sum of RowSize over all sub-queries'
      // results. A sub-query with no result adds 0.
      size_t cost = 0;
      for (const auto& sub : subqueries_) cost += sub->result_ ? sub->result_->RowSize() : 0;
      plan.AddLine("is OPTIMIZED and is estimated to cost " + std::to_string(cost) +
                   " bytes per candidate row");
      plan.AddLine();
    }
  }
  // The join sections appear only when more than the driver step exists. JoinDescription(true)
  // shows the declared order, and JoinDescription(false) shows the optimized order only when
  // plan_.Reordered.
  if (plan_.Steps.size() > 1) {
    plan.AddHeading("Join Ordering");
    AddLines(plan, JoinDescription(true));
    plan.AddLine();
    if (outline_.NoJoinOptimize) {
      plan.AddLine(
          "The joins have not been attempted to be optimized due to the inclusion of the "
          "NOJOINOPTIMIZE clause");
      plan.AddLine();
    } else {
      plan.AddLine("Optimizer will attempt to re-order the joins to a more optimal order");
      plan.AddLine(
          "Use the NOJOINOPTIMIZE clause at the end of the SQL statement to force the "
          "optimizer to leave the joins in their declared order");
      plan.AddLine();
      if (plan_.Reordered) {
        plan.AddHeading("Optimized Join Ordering");
        AddLines(plan, JoinDescription(false));
        plan.AddLine();
      } else {
        plan.AddLine("The joins are already in optimal order and cannot be optimized any further");
        plan.AddLine();
      }
    }
    // Starts at 1 because the driver step has no join conditions. Each condition reports the
    // step's optimize level. It is marked rewritten when RewrittenComparison finds a column of
    // this step's table on the right of a comparison whose left side comes from elsewhere.
    for (size_t k = 1; k < plan_.Steps.size(); ++k) {
      const TSelectPlan::TStep& step = plan_.Steps[k];
      std::vector<const TExpToken*> conditions = step.Conditions;
      conditions.insert(conditions.end(), step.EndConditions.begin(), step.EndConditions.end());
      for (const TExpToken* c : conditions) {
        plan.AddLine("The expression:");
        plan.AddLine();
        plan.AddLine(ExpressionText(*c));
        plan.AddLine();
        const bool rewritten = RewrittenComparison(*c, tables_[step.Table]->Outline->Model);
        std::string line = (rewritten ? "has been rewritten and is " : "is ") +
                           std::string(OptimizeLevelName(step.Level));
        // The cost shown is simply the record size of the step table's cursor, and it appears only
        // under JOINOPTIMIZECOSTS.
        if (outline_.JoinOptimizeCosts) {
          line += " and is estimated to cost " +
                  std::to_string(tables_[step.Table]->Cursor->RecordSize()) +
                  " bytes per candidate row";
        }
        plan.AddLine(line);
        plan.AddLine();
      }
    }
  }
  // All residual conditions are printed as one expression joined by AND, since each is tested on
  // every complete combination of rows.
  if (!plan_.Residual.empty()) {
    plan.AddHeading("Scan Expression Execution");
    plan.AddLine("The expression:");
    plan.AddLine();
    std::string text;
    for (size_t i = 0; i < plan_.Residual.size(); ++i) {
      if (i > 0) text += " AND ";
      text += ExpressionText(*plan_.Residual[i]);
    }
    plan.AddLine(text);
    plan.AddLine();
    plan.AddLine(
        "is UN-OPTIMIZED and will be applied to each candidate row in the result set as "
        "the result set is generated");
    plan.AddLine();
  }
  if (plan_.Steps.size() > 1) {
    plan.AddHeading("Join Execution");
    if (outline_.JoinOptimizeCosts) {
      plan.AddLine("Costs ARE being taken into account when executing this join");
      plan.AddLine(
          "Remove the JOINOPTIMIZECOSTS clause at the end of the SQL statement to force "
          "the optimizer to stop considering costs when optimizing this join");
    } else {
      plan.AddLine("Costs ARE NOT being taken into account when executing this join");
      plan.AddLine(
          "Use the JOINOPTIMIZECOSTS clause at the end of the SQL statement to force the "
          "optimizer to consider costs when optimizing this join");
    }
    plan.AddLine();
  }
}

// Splits text on CRLF and adds each piece as its own plan line. Text with no CRLF, including empty
// text, gives one line, and a trailing CRLF gives a final empty line. Example: "A\r\n\r\nB" adds
// "A", "" and "B".
void TSelectQuery::AddLines(TPlanText& plan, const std::string& text) {
  size_t begin = 0;
  while (true) {
    const size_t end = text.find("\r\n", begin);
    plan.AddLine(std::string_view(text).substr(
        begin, end == std::string::npos ? std::string::npos : end - begin));
    if (end == std::string::npos) break;
    // Skips the two bytes of the CRLF so the next piece starts after it.
    begin = end + 2;
  }
}

}  // namespace varsek
