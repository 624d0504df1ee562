/*
 * Builds a flat TQueryOutline from a parsed TDataQuery by copying its settings and texts while
 * pointing at the query's own expressions, tables and set parts. Joins become positions in the
 * query's source table list. GROUP BY and ORDER BY fields share one item conversion. The outline
 * holds pointers into the query, so the query must stay alive and unmoved while the outline is
 * used.
 */
#include "engine/sql/select_outline.h"

#include "engine/sql/sql_query.h"

namespace varsek {

namespace {

// Searches SourceTables by pointer identity; a table that is not in the list yields 0, the same
// index as the first table.
size_t TableIndexOf(const TDataQuery& query, const TSourceTable* table) {
  for (size_t i = 0; i < query.SourceTables.size(); ++i)
    if (query.SourceTables[i].get() == table) return i;
  return 0;
}

// Copies naming and position data only; Descending is not set here, so the ORDER BY loop assigns
// it afterwards.
TOutlineItem ItemOf(const TGroupByField& field) {
  TOutlineItem item;
  item.Qualifier = field.TableQualifier;
  item.Name = field.ColumnName;
  item.Number = int32_t(field.ColumnNumber);
  item.Line = field.Line;
  item.ColumnPos = field.Column;
  return item;
}

}  // namespace

TQueryOutline DescribeQuery(TDataQuery& query) {
  TQueryOutline outline;
  outline.Query = &query;
  outline.Text = query.Text;
  outline.SelectAll = query.SelectAll;
  for (TResultField& field : query.ResultFields)
    outline.Columns.push_back(
        {.Expression = &field.Expression, .Alias = field.Alias, .Text = field.SourceText});
  for (auto& table : query.SourceTables) {
    // Without a correlation name a table is named by its own name, without its database.
    std::string correlation = table->CorrelationName;
    if (!table->CorrelationGiven || correlation.empty()) {
      // For example, the TableName db\orders gives the correlation orders, while a name without a
      // backslash is used whole.
      const size_t split = table->TableName.rfind('\\');
      correlation =
          split == std::string::npos ? table->TableName : table->TableName.substr(split + 1);
    }
    outline.Tables.push_back({.Model = table.get(),
                              .Name = table->TableName,
                              .Correlation = correlation,
                              .Exclusive = table->Exclusive,
                              .Line = table->Line,
                              .Column = table->Column});
  }
  for (TJoinExpression& join : query.Joins) {
    outline.Joins.push_back({.Left = TableIndexOf(query, join.DrivingTable),
                             .Right = TableIndexOf(query, join.Table),
                             .Kind = join.Kind,
                             .Condition = &join.Condition});
  }
  outline.Where = &query.Where;
  outline.Having = &query.Having;
  for (const TGroupByField& field : query.GroupBy) outline.GroupBy.push_back(ItemOf(field));
  for (const TOrderByField& field : query.OrderBy) {
    TOutlineItem item = ItemOf(field);
    item.Descending = field.Descending;
    outline.OrderBy.push_back(item);
  }
  // An implicit ordering applies only when there is no explicit ORDER BY field, and it becomes one
  // item that carries just column number 1.
  if (outline.OrderBy.empty() && query.ImplicitOrderBy) {
    TOutlineItem first;
    first.Number = 1;
    outline.OrderBy.push_back(first);
  }
  outline.OrderByNoCase = query.OrderByNoCase;
  outline.Distinct = query.Distinct;
  // -1 marks a missing TOP clause; LocaleId below likewise falls back to 0.
  outline.Top = query.Top ? int64_t(*query.Top) : -1;
  outline.NoJoinOptimize = query.NoJoinOptimize;
  outline.JoinOptimizeCosts = query.JoinOptimizeCosts;
  outline.LocaleId = query.LocaleId.value_or(0);
  outline.Password = query.Password.value_or(std::string());
  outline.HasInto = query.IntoTable.has_value();
  if (outline.HasInto) outline.IntoName = query.IntoTable->Name;
  outline.SetKind = uint8_t(query.SetOperation);
  // These raw pointers come from the query's owning pointers, so the query keeps ownership of each
  // part.
  for (auto& part : query.SetParts) outline.Parts.push_back(part.get());
  outline.IsSubQuery = query.IsSubQuery;
  outline.SelectsIdentity = query.SelectsLastIdentity;
  return outline;
}

}  // namespace varsek
