/*
 * Builds a TQuerySpec from a parsed TDataQuery: result columns, WHERE, HAVING and join conditions
 * are held as pointers into the query, so the query must outlive the spec. Each source table gets
 * a correlation name, joins name their tables by position in SourceTables, and GROUP BY and ORDER
 * BY entries become flat TSpecItems.
 */
#include "engine/sql/select_spec.h"

#include "engine/sql/sql_query.h"

namespace varsek {

namespace {

// Matches by pointer identity; a table that is not found yields 0, the same as the first table.
size_t TableIndexOf(const TDataQuery& query, const TSourceTable* table) {
  for (size_t i = 0; i < query.SourceTables.size(); ++i)
    if (query.SourceTables[i].get() == table) return i;
  return 0;
}

// Descending keeps its default here; the ORDER BY loop sets it afterwards.
TSpecItem ItemOf(const TGroupByField& field) {
  TSpecItem item;
  item.Qualifier = field.TableQualifier;
  item.Name = field.ColumnName;
  item.Number = int32_t(field.ColumnNumber);
  item.Line = field.Line;
  item.ColumnPos = field.Column;
  return item;
}

}  // namespace

TQuerySpec DescribeQuery(TDataQuery& query) {
  TQuerySpec spec;
  spec.Query = &query;
  spec.Text = query.Text;
  spec.SelectAll = query.SelectAll;
  for (TResultField& field : query.ResultFields)
    spec.Columns.push_back(
        {.Expression = &field.Expression, .Alias = field.Alias, .Text = field.SourceText});
  for (auto& table : query.SourceTables) {
    // Without a correlation name a table is named by its own name, without its database.
    std::string correlation = table->CorrelationName;
    // An empty correlation name also falls back: "sales\orders" gives "orders", and a name without
    // a backslash is used whole.
    if (!table->CorrelationGiven || correlation.empty()) {
      const size_t split = table->TableName.rfind('\\');
      correlation =
          split == std::string::npos ? table->TableName : table->TableName.substr(split + 1);
    }
    spec.Tables.push_back({.Model = table.get(),
                           .Name = table->TableName,
                           .Correlation = correlation,
                           .Exclusive = table->Exclusive,
                           .Line = table->Line,
                           .Column = table->Column});
  }
  for (TJoinExpression& join : query.Joins) {
    // Positions rather than pointers, found by TableIndexOf, so a join that names an unlisted
    // table refers to table 0.
    spec.Joins.push_back({.Left = TableIndexOf(query, join.DrivingTable),
                          .Right = TableIndexOf(query, join.Table),
                          .Kind = join.Kind,
                          .Condition = &join.Condition});
  }
  spec.Where = &query.Where;
  spec.Having = &query.Having;
  for (const TGroupByField& field : query.GroupBy) spec.GroupBy.push_back(ItemOf(field));
  for (const TOrderByField& field : query.OrderBy) {
    TSpecItem item = ItemOf(field);
    item.Descending = field.Descending;
    spec.OrderBy.push_back(item);
  }
  // An implicit ORDER BY sorts by the first result column: Number 1 with no name or qualifier.
  if (spec.OrderBy.empty() && query.ImplicitOrderBy) {
    TSpecItem first;
    first.Number = 1;
    spec.OrderBy.push_back(first);
  }
  spec.OrderByNoCase = query.OrderByNoCase;
  spec.Distinct = query.Distinct;
  // -1 stands for no TOP clause, so TOP 0 stays distinct from none.
  spec.Top = query.Top ? int64_t(*query.Top) : -1;
  spec.NoJoinOptimize = query.NoJoinOptimize;
  spec.JoinOptimizeCosts = query.JoinOptimizeCosts;
  spec.LocaleId = query.LocaleId.value_or(0);
  spec.Password = query.Password.value_or(std::string());
  spec.HasInto = query.IntoTable.has_value();
  if (spec.HasInto) spec.IntoName = query.IntoTable->Name;
  spec.SetKind = uint8_t(query.SetOperation);
  for (auto& part : query.SetParts) spec.Parts.push_back(part.get());
  spec.IsSubQuery = query.IsSubQuery;
  spec.SelectsIdentity = query.SelectsLastIdentity;
  return spec;
}

}  // namespace varsek
