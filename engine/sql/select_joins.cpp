// TSelectQuery: the WHERE clause split into filters, join conditions and a residual expression,
// the join order, and the nested loops that generate the candidate rows.
#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>

#include "engine/core/data_directory.h"
#include "engine/core/data_engine.h"
#include "engine/core/data_session.h"
#include "engine/core/data_table.h"
#include "engine/core/lock_file.h"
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

// --- WHERE decomposition and joins ---------------------------------------------------------------

void TSelectQuery::SplitWhere(TExpToken& node, std::vector<TExpToken*>& conjuncts) {
  // Only AND is split: the operands of an OR or NOT spanning tables must stay together, or rows
  // that satisfy one side only would be lost.
  if (node.TokenKind == kTokenKindBinary && node.OperatorCode == kOpAnd && node.Left &&
      node.Right) {
    SplitWhere(*node.Left, conjuncts);
    SplitWhere(*node.Right, conjuncts);
    return;
  }
  conjuncts.push_back(&node);
}

uint64_t TSelectQuery::TablesOf(const TExpToken& node) const {
  uint64_t mask = 0;
  Walk(const_cast<TExpToken&>(node), [&](TExpToken& n) {
    if (n.IsColumn()) {
      for (size_t i = 0; i < tables_.size(); ++i)
        if (tables_[i]->Outline->Model == n.SourceTable) mask |= uint64_t(1) << i;
    }
    return true;
  });
  return mask;
}

namespace {

bool IsComparison(const TExpToken& node) {
  if ((node.TokenKind != kTokenKindBinary && node.TokenKind != kTokenKindCompare) || !node.Left ||
      !node.Right)
    return false;
  switch (node.OperatorCode) {
    case kOpEqual:
    case kOpNotEqual:
    case kOpLess:
    case kOpLessEqual:
    case kOpGreater:
    case kOpGreaterEqual:
      return true;
    default:
      return false;
  }
}

}  // namespace

void TSelectQuery::BuildJoinLayout() {
  const size_t n = tables_.size();
  auto layout = std::make_unique<TJoinLayout>();
  layout->Kind.assign(n, kSelectJoinInner);
  layout->OuterTarget.assign(n, false);
  layout->TableConditions.assign(n, {});
  layout->Tree.assign(n, 0);
  // Every column of a join condition must belong to one of this query's tables.
  const auto tables_of = [&](TExpToken& condition) {
    bool unknown = false;
    Walk(condition, [&](TExpToken& node) {
      if (node.IsColumn() && !node.IsStar() && node.SubQuery == nullptr &&
          std::none_of(tables_.begin(), tables_.end(), [&](const auto& table) {
            return table->Outline->Model == node.SourceTable;
          }))
        unknown = true;
      return true;
    });
    if (unknown)
      RaiseExec("Internal error: cannot validate table correlation names involved in join");
    return TablesOf(condition);
  };
  // Each FROM source is a chain of joins read from the left: ((t0 J1 t1) J2 t2) ... A chain's
  // plan is its tables in join order with the outer groups among them (positions in the plan).
  struct TChainPlan {
    std::vector<size_t> Order;
    std::vector<TJoinLayout::TGroup> Groups;
  };
  std::vector<bool> joined(n, false);
  for (const TOutlineJoin& join : outline_.Joins) joined[join.Right] = true;
  for (size_t start = 0; start < n; ++start) {
    if (joined[start]) continue;
    TChainPlan plan;
    plan.Order.push_back(start);
    for (TOutlineJoin& join : outline_.Joins) {
      if (join.Left != start) continue;
      const size_t t = join.Right;
      std::vector<TExpToken*> on;
      if (join.Condition && *join.Condition) SplitWhere(**join.Condition, on);
      // An ON condition may name the tables joined before it (this chain's so far and those of
      // the sources before it) and its own table.
      uint64_t known = uint64_t(1) << t;
      for (size_t table : layout->Order) known |= uint64_t(1) << table;
      for (size_t table : plan.Order) known |= uint64_t(1) << table;
      for (TExpToken* c : on) {
        if (tables_of(*c) & ~known)
          RaiseAt("JOIN clause expression for table " + tables_[t]->Outline->Correlation +
                      " is invalid",
                  *c);
      }
      if (join.Kind != kSelectJoinRightOuter) {
        layout->Kind[t] = join.Kind;
        if (join.Kind == kSelectJoinLeftOuter)
          plan.Groups.push_back(
              {.Start = plan.Order.size(), .End = plan.Order.size() + 1, .EndConditions = {}});
        plan.Order.push_back(t);
        for (TExpToken* c : on) {
          if (tables_of(*c) == (uint64_t(1) << t))
            layout->TableConditions[t].push_back(c);
          else
            layout->JoinConditions.emplace_back(t, c);
        }
        continue;
      }
      // A RIGHT OUTER join is re-rooted: its right-hand table drives, and the chain so far
      // becomes the group that is left outer joined to it (NULLs when no combination of the
      // group matches its ON condition).
      // In UPDATE and DELETE the target drives its own chain of joins.
      if (target_drives_ && start == 0) {
        const TOutlineTable& target = *tables_[0]->Outline;
        RaiseAt(target.Name + " table cannot be the target of a RIGHT OUTER JOIN", target.Line,
                target.Column);
      }
      layout->HasRightOuter = true;
      plan.Order.insert(plan.Order.begin(), t);
      for (auto& inner : plan.Groups) {
        ++inner.Start;
        ++inner.End;
      }
      TJoinLayout::TGroup group{.Start = 1, .End = plan.Order.size(), .EndConditions = {}};
      const auto at = [&](size_t table) {
        return size_t(std::find(plan.Order.begin(), plan.Order.end(), table) - plan.Order.begin());
      };
      const auto in_inner_group = [&](size_t k) {
        return std::any_of(plan.Groups.begin(), plan.Groups.end(),
                           [&](const auto& inner) { return k >= inner.Start && k < inner.End; });
      };
      const auto names_inner_group = [&](uint64_t mask) {
        for (const auto& inner : plan.Groups) {
          for (size_t k = inner.Start; k < inner.End; ++k)
            if (mask >> plan.Order[k] & 1) return true;
        }
        return false;
      };
      for (TExpToken* c : on) {
        const uint64_t mask = tables_of(*c);
        // The last table of the group the part names (the group's first when it names none).
        size_t last = group.Start;
        for (size_t k = group.Start; k < group.End; ++k)
          if (mask >> plan.Order[k] & 1) last = k;
        // A part naming one table of the group filters it; a part that can be tested on the rows
        // of one table of the group joins there (a lookup when an index serves); a part naming a
        // table that an inner outer group may leave NULL is tested once the whole group is joined.
        if (std::popcount(mask) == 1 && at(size_t(BitIndex(mask))) >= group.Start &&
            at(size_t(BitIndex(mask))) < group.End && !in_inner_group(last))
          layout->TableConditions[plan.Order[last]].push_back(c);
        else if (!in_inner_group(last) && !names_inner_group(mask))
          layout->JoinConditions.emplace_back(plan.Order[last], c);
        else
          group.EndConditions.push_back(c);
      }
      plan.Groups.insert(plan.Groups.begin(), std::move(group));
    }
    const size_t offset = layout->Order.size();
    for (auto& group : plan.Groups) {
      group.Start += offset;
      group.End += offset;
      for (size_t k = group.Start; k < group.End; ++k)
        layout->OuterTarget[plan.Order[k - offset]] = true;
      layout->Groups.push_back(std::move(group));
    }
    layout->Order.insert(layout->Order.end(), plan.Order.begin(), plan.Order.end());
    for (size_t t : plan.Order) layout->Tree[t] = start;
  }
  if (layout->Order.size() != n) RaiseExec("Internal error: join optimization error");

  // Re-rooting keeps the order of the tables before a RIGHT OUTER join, so every condition
  // still names only tables read before it.
  std::vector<size_t> position(n);
  for (size_t k = 0; k < n; ++k) position[layout->Order[k]] = k;

  // A WHERE comparison of two tables joins the later one, a table of the FROM list without a
  // JOIN of its own, to the earlier one: such a table can be joined from one table only.
  if (outline_.Where && *outline_.Where) {
    std::vector<TExpToken*> conjuncts;
    SplitWhere(**outline_.Where, conjuncts);
    std::vector<int> joined_from(n, -1);
    for (TExpToken* c : conjuncts) {
      const uint64_t mask = tables_of(*c);
      if (std::popcount(mask) != 2 || !IsComparison(*c)) continue;
      size_t first = size_t(BitIndex(mask)), second = size_t(BitIndex(mask & (mask - 1)));
      if (position[first] > position[second]) std::swap(first, second);
      if (joined[second] || layout->OuterTarget[second]) continue;
      if (joined_from[second] >= 0 && joined_from[second] != int(first)) {
        RaiseAt("Table correlation name " + tables_[second]->Outline->Correlation +
                    " is the target of multiple join conditions in the WHERE or JOIN clause",
                *c);
      }
      joined_from[second] = int(first);
    }
    // The comma source joined by WHERE belongs to the join tree of the table it is joined from.
    for (size_t k = 0; k < n; ++k) {
      const size_t t = layout->Order[k];
      if (joined_from[t] < 0) continue;
      const size_t from = layout->Tree[size_t(joined_from[t])], joined_tree = layout->Tree[t];
      for (size_t& tree : layout->Tree)
        if (tree == joined_tree) tree = from;
    }
  }
  layout_ = std::move(layout);
}

void TSelectQuery::PlanJoins() {
  const size_t n = tables_.size();
  const TJoinLayout& layout = *layout_;
  const std::vector<uint8_t>& kind = layout.Kind;
  std::vector<size_t> order = layout.Order;
  plan_.Clear();
  plan_reusable_ = false;
  plan_.Tables.resize(n);
  for (size_t i = 0; i < n; ++i) plan_.Tables[i].OuterTarget = layout.OuterTarget[i];
  const std::vector<std::vector<TExpToken*>>& table_conditions = layout.TableConditions;
  const std::vector<std::pair<size_t, TExpToken*>>& join_conditions = layout.JoinConditions;
  // WHERE: single-table conditions, conditions over several tables, and the rest.
  std::vector<TExpToken*> conjuncts, multi;
  if (outline_.Where && *outline_.Where) SplitWhere(**outline_.Where, conjuncts);
  std::vector<std::vector<TExpToken*>> where_conditions(n);
  for (TExpToken* c : conjuncts) {
    const uint64_t mask = TablesOf(*c);
    const int count = std::popcount(mask);
    if (count == 1) {
      const size_t t = size_t(BitIndex(mask));
      if (plan_.Tables[t].OuterTarget)
        AddResidual(*c, t);
      else
        where_conditions[t].push_back(c);
    } else if (count >= 2) {
      multi.push_back(c);
    } else {
      AddResidual(*c, SIZE_MAX);
    }
  }
  for (size_t t = 0; t < n; ++t)
    InstallTableConditions(t, table_conditions[t], where_conditions[t]);

  // Join order: the declared one, or another driver when one with fewer rows keeps the joins as
  // well optimized. Tables of LEFT OUTER joins never drive and follow every table their join
  // conditions name; a table whose join conditions name one of them follows it too. The group
  // a RIGHT OUTER join left outer joins to its right-hand table moves as one block in its own
  // order. In UPDATE and DELETE the target keeps driving: only a table outside its join tree
  // may drive the rest of its own tree, after the target.
  plan_.DeclaredOrder = order;
  plan_.DeclaredConditions.assign(n, {});
  {
    // A condition belongs to the join of the last of its tables in the declared order.
    std::vector<size_t> position(n);
    for (size_t k = 0; k < n; ++k) position[order[k]] = k;
    const auto last_of = [&](uint64_t mask) {
      size_t last = 0;
      for (size_t t = 0; t < n; ++t)
        if (mask >> t & 1) last = std::max(last, position[t]);
      return order[last];
    };
    for (auto& [t, c] : join_conditions)
      plan_.DeclaredConditions[last_of(TablesOf(*c) | (uint64_t(1) << t))].push_back(c);
    for (TExpToken* c : multi) {
      const uint64_t mask = TablesOf(*c);
      bool outer = false;
      for (size_t t = 0; t < n; ++t)
        outer = outer || ((mask >> t & 1) && plan_.Tables[t].OuterTarget);
      if (!outer) plan_.DeclaredConditions[last_of(mask)].push_back(c);
    }
  }
  std::vector<TJoinLayout::TGroup> groups = layout.Groups;
  if (!outline_.NoJoinOptimize && n > 1) {
    std::vector<TExpToken*> links = multi;
    std::vector<uint64_t> needs(n, 0);  // the tables that must come before each table
    for (auto& [t, c] : join_conditions) {
      links.push_back(c);
      const uint64_t mask = TablesOf(*c) & ~(uint64_t(1) << t);
      for (size_t other = 0; other < n; ++other) {
        if (!(mask >> other & 1)) continue;
        if (plan_.Tables[t].OuterTarget || plan_.Tables[other].OuterTarget)
          needs[t] |= uint64_t(1) << other;
      }
    }
    // Each table's block: the outermost group of several tables it belongs to, else itself.
    // Groups nest or stand apart, so the larger ones claim their tables first.
    std::vector<uint64_t> block(n);
    for (size_t t = 0; t < n; ++t) block[t] = uint64_t(1) << t;
    {
      std::vector<const TJoinLayout::TGroup*> by_size;
      for (const auto& group : layout.Groups)
        if (group.End - group.Start > 1) by_size.push_back(&group);
      std::stable_sort(by_size.begin(), by_size.end(), [](const auto* a, const auto* b) {
        return a->End - a->Start > b->End - b->Start;
      });
      std::vector<bool> claimed(n, false);
      for (const auto* group : by_size) {
        if (claimed[order[group->Start]]) continue;
        uint64_t members = 0;
        for (size_t k = group->Start; k < group->End; ++k) members |= uint64_t(1) << order[k];
        // The group's own conditions name the tables it must follow as well.
        uint64_t group_needs = 0;
        for (const auto& inner : layout.Groups) {
          if (inner.Start < group->Start || inner.End > group->End) continue;
          for (TExpToken* c : inner.EndConditions) group_needs |= TablesOf(*c);
        }
        for (size_t k = group->Start; k < group->End; ++k) {
          const size_t t = order[k];
          claimed[t] = true;
          block[t] = members;
          needs[t] |= group_needs & ~members;
        }
      }
    }
    const auto needs_of = [&](size_t t) {
      uint64_t all = 0;
      for (size_t m = 0; m < n; ++m)
        if (block[t] >> m & 1) all |= needs[m];
      return all & ~block[t];
    };
    // A driver may be any table joined by INNER join whose joins name no outer table.
    const auto eligible = [&](size_t t) {
      if (plan_.Tables[t].OuterTarget || needs[t] != 0) return false;
      return !target_drives_ || layout.Tree[t] != layout.Tree[0];
    };
    // A table's size is its record count; with JOINOPTIMIZECOSTS the rows its filters leave.
    const auto rows = [&](size_t t) {
      return outline_.JoinOptimizeCosts ? tables_[t]->Cursor->FilteredRecordCount()
                                        : tables_[t]->Rows;
    };
    // The order a driver gives (after the target in UPDATE and DELETE): the other tables
    // follow as the conditions connect them, each block in its own order.
    const auto order_for = [&](size_t driver) {
      std::vector<size_t> result;
      uint64_t placed = 0;
      const auto place = [&](size_t first) {
        for (size_t k = 0; k < n; ++k) {
          const size_t t = order[k];
          if (!(block[first] >> t & 1)) continue;
          placed |= uint64_t(1) << t;
          result.push_back(t);
        }
      };
      if (target_drives_) place(0);
      place(driver);
      const auto ready = [&](size_t t) {
        return !(placed >> t & 1) && (needs_of(t) & ~placed) == 0;
      };
      while (result.size() < n) {
        size_t next = SIZE_MAX;
        for (size_t t = 0; t < n && next == SIZE_MAX; ++t) {
          if (!ready(t)) continue;
          for (TExpToken* c : links) {
            const uint64_t mask = TablesOf(*c);
            if ((mask & block[t]) && (mask & placed)) next = t;
          }
        }
        for (size_t t = 0; t < n && next == SIZE_MAX; ++t)
          if (ready(t)) next = t;
        if (next == SIZE_MAX) return std::vector<size_t>{};  // no order keeps every join
        place(next);
      }
      return result;
    };
    // The driver a table would replace: the first table of the order, or in UPDATE and DELETE
    // the first of the table's own join tree.
    const auto driver_of = [&](const std::vector<size_t>& current, size_t t) {
      if (!target_drives_) return current[0];
      for (size_t k : current)
        if (layout.Tree[k] == layout.Tree[t]) return k;
      return current[0];
    };
    // The lowest level of the joins in an order: optimized when an index serves every lookup.
    const auto level_of = [&](const std::vector<size_t>& candidate) {
      uint8_t overall = kOptimized;
      uint64_t placed = uint64_t(1) << candidate[0];
      for (size_t k = 1; k < candidate.size(); ++k) {
        const size_t t = candidate[k];
        bool any = false, served = false, all_served = true;
        for (TExpToken* c : links) {
          const uint64_t mask = TablesOf(*c);
          if (!(mask >> t & 1) || (mask & ~(placed | (uint64_t(1) << t))) != 0) continue;
          any = true;
          const bool lookup = LookupColumn(*c, t, placed) != nullptr;
          served = served || lookup;
          all_served = all_served && lookup;
        }
        const uint8_t level = !any || !served ? kUnOptimized
                              : all_served    ? kOptimized
                                              : kPartiallyOptimized;
        overall = std::min(overall, level);
        placed |= uint64_t(1) << t;
      }
      return overall;
    };
    uint8_t level = level_of(order);
    std::vector<uint32_t> size(n);
    for (size_t t = 0; t < n; ++t) size[t] = rows(t);
    std::vector<bool> tried(n, false);
    // Each round tries the eligible table with the fewest rows (the earlier one on a tie) that
    // has fewer than the driver; the first order that keeps the level is kept.
    for (size_t round = 0; round < n; ++round) {
      size_t best = SIZE_MAX;
      for (size_t t = 0; t < n; ++t) {
        if (tried[t] || t == driver_of(order, t) || !eligible(t)) continue;
        if (best == SIZE_MAX || size[t] < size[best]) best = t;
      }
      if (best == SIZE_MAX || size[best] >= size[driver_of(order, best)]) break;
      tried[best] = true;
      const std::vector<size_t> candidate = order_for(best);
      if (candidate.empty()) continue;
      const uint8_t candidate_level = level_of(candidate);
      if (candidate_level >= level) {
        // The outer groups move with their tables.
        for (auto& group : groups) {
          const size_t width = group.End - group.Start;
          group.Start = size_t(std::find(candidate.begin(), candidate.end(), order[group.Start]) -
                               candidate.begin());
          group.End = group.Start + width;
        }
        order = candidate;
        level = candidate_level;
        plan_.Reordered = true;
        break;
      }
    }
  }

  // The steps in join order with the conditions each can evaluate.
  std::vector<bool> used_multi(multi.size(), false), used_join(join_conditions.size(), false);
  uint64_t placed = 0;
  for (size_t k = 0; k < n; ++k) {
    TSelectPlan::TStep step;
    step.Table = order[k];
    step.Kind = k == 0 ? 0 : kind[order[k]];
    if (step.Kind == kSelectJoinLeftOuter) step.GroupEnd = k + 1;
    for (const auto& group : groups) {
      // Groups of several tables come only with RIGHT OUTER joins.
      if (!layout.HasRightOuter || group.Start != k) continue;
      step.Kind = kSelectJoinLeftOuter;
      step.GroupEnd = group.End;
      step.EndConditions.assign(group.EndConditions.begin(), group.EndConditions.end());
    }
    step.From = k == 0 ? order[0] : order[k - 1];
    const uint64_t before = placed;
    placed |= uint64_t(1) << order[k];
    for (size_t j = 0; j < join_conditions.size(); ++j) {
      const uint64_t mask =
          TablesOf(*join_conditions[j].second) | (uint64_t(1) << join_conditions[j].first);
      if (used_join[j] || (mask & ~placed) != 0 || !(mask >> order[k] & 1)) continue;
      step.Conditions.push_back(join_conditions[j].second);
      used_join[j] = true;
      if (mask & before) step.From = size_t(BitIndex(mask & before));
    }
    for (size_t j = 0; j < multi.size(); ++j) {
      const uint64_t mask = TablesOf(*multi[j]);
      if (used_multi[j] || (mask & ~placed) != 0 || !(mask >> order[k] & 1)) continue;
      bool outer = false;
      for (size_t t = 0; t < n; ++t)
        outer = outer || ((mask >> t & 1) && plan_.Tables[t].OuterTarget);
      if (outer) continue;  // applied after the join, as a residual condition
      step.Conditions.push_back(multi[j]);
      used_multi[j] = true;
      if (mask & before) step.From = size_t(BitIndex(mask & before));
    }
    plan_.Steps.push_back(std::move(step));
  }
  for (size_t j = 0; j < multi.size(); ++j)
    if (!used_multi[j]) AddResidual(*multi[j], SIZE_MAX);
  for (size_t j = 0; j < join_conditions.size(); ++j) {
    if (!used_join[j]) {
      RaiseAt("JOIN clause expression for table " +
                  tables_[join_conditions[j].first]->Outline->Correlation + " is invalid",
              *join_conditions[j].second);
    }
  }
  // Groups ending at one level are completed innermost (latest start) first.
  plan_.GroupEnds.assign(n + 1, {});
  for (size_t k = n; k-- > 0;)
    if (plan_.Steps[k].GroupEnd > 0) plan_.GroupEnds[plan_.Steps[k].GroupEnd].push_back(k);
  uint64_t earlier = uint64_t(1) << plan_.Steps[0].Table;
  for (size_t k = 1; k < plan_.Steps.size(); ++k) {
    PlanLookup(plan_.Steps[k], earlier);
    earlier |= uint64_t(1) << plan_.Steps[k].Table;
  }
  CompilePlan();
  // Only a plan that no filter or row test of the table shaped may serve another run: the
  // filter optimizer's choice may depend on the values a condition holds.
  plan_reusable_ = n == 1 && !plan_wanted_ && !row_action_ && plan_.Tables[0].Filters.empty() &&
                   plan_.Tables[0].RowTests.empty();
}

bool TSelectQuery::ReusePlan() {
  if (!plan_reusable_ || plan_wanted_) return false;
  plan_reusable_ = false;
  // The table's conditions were all answered by its index range: the range is installed again
  // from them, its ends evaluated from the values now bound. When it answers them all again,
  // planning afresh would end as this does; otherwise the query is planned afresh (which
  // installs the same range, or none, and takes the rest as filters or row tests).
  TSelectPlan::TTableAccess& access = plan_.Tables[0];
  std::vector<TExpToken*> conditions;
  for (const TExpToken* c : access.RangeConditions) conditions.push_back(const_cast<TExpToken*>(c));
  access.RangeSlot = -1;
  access.RangeConditions.clear();
  if (!conditions.empty()) {
    std::vector<TExpToken*> row_tests;
    InstallIndexRange(0, conditions, row_tests);
    if (!conditions.empty() || !row_tests.empty()) return false;
  }
  CompilePlan();
  plan_reusable_ = true;
  return true;
}

void TSelectQuery::CompilePlan() {
  for (size_t t = 0; t < tables_.size(); ++t) {
    tables_[t]->RowConditions.clear();
    for (const TExpToken* c : plan_.Tables[t].RowTests)
      tables_[t]->RowConditions.push_back(evaluator_.CompileExpression(*c));
  }
  residual_.clear();
  for (const TExpToken* c : plan_.Residual) residual_.push_back(evaluator_.CompileExpression(*c));
  steps_.clear();
  steps_.resize(plan_.Steps.size());
  for (size_t k = 0; k < plan_.Steps.size(); ++k) {
    for (const TExpToken* c : plan_.Steps[k].EndConditions)
      steps_[k].EndConditions.push_back(evaluator_.CompileExpression(*c));
  }
  for (size_t k = 1; k < plan_.Steps.size(); ++k) CompileJoinStep(plan_.Steps[k], steps_[k]);
}

void TSelectQuery::AddResidual(TExpToken& condition, size_t outer_table) {
  if (HasSubQuery(condition)) plan_.SubQueryConditions.push_back(&condition);
  plan_.Residual.push_back(&condition);
  if (outer_table != SIZE_MAX) {
    const TOutlineTable& t = *tables_[outer_table]->Outline;
    plan_.WhereLines.push_back({ExpressionText(condition),
                                "will be applied to each candidate row in the result set as the "
                                "result set is generated due to the " +
                                    t.Name + " table (" + t.Correlation +
                                    ") being the target of an OUTER join"});
  }
}

void TSelectQuery::InstallTableConditions(size_t t, const std::vector<TExpToken*>& on,
                                          const std::vector<TExpToken*>& where) {
  TTableRun& table = *tables_[t];
  TSelectPlan::TTableAccess& access = plan_.Tables[t];
  TDataCursor& cursor = *table.Cursor;
  std::vector<TExpToken*> all = on;
  all.insert(all.end(), where.begin(), where.end());
  // A query of one table without TOP or running sums: the order its rows are read in decides
  // no row of the result.
  // UPDATE and DELETE walk their target through the range too (an UPDATE that changes the
  // range's key reads another way: see RangeIndex).
  std::vector<TExpToken*> postponed;
  if (tables_.size() == 1 && !plan_wanted_ && !target_physical_ && outline_.Top < 0 &&
      !has_running_sum_ && !access.OuterTarget)
    InstallIndexRange(t, all, postponed);
  bool installed = false;
  // JOINOPTIMIZECOSTS: the bytes the installed filters cost (the rows each covers).
  uint64_t installed_cost = 0;
  const auto install = [&](TExpToken& c, TFilter* filter) {
    if (filter == nullptr) RaiseExec("Internal error: table filter error");
    cursor.ActivateFilter(filter);
    installed = true;
    access.Filters.push_back(&c);
    plan_.WhereLines.emplace_back(ExpressionText(c), FilterPlanLine(table, *filter, c));
    if (outline_.JoinOptimizeCosts)
      installed_cost += uint64_t(cursor.FilteredRecordCount()) * cursor.RecordSize();
  };
  // Pass 1: what the filter optimizer serves at least partially becomes a filter.
  for (TExpToken* c : all) {
    if (HasSubQuery(*c)) {
      postponed.push_back(c);
      continue;
    }
    TFilter* filter = cursor.AddExprFilter(*c);
    if (filter->OptimizeLevel > kUnOptimized) {
      install(*c, filter);
    } else {
      cursor.DropFilter(filter);
      postponed.push_back(c);
    }
  }
  // Pass 2: an un-optimized condition filters a table that has no filter yet when the query
  // joins; otherwise it is tested on each candidate row (a scan filter would cost more than
  // testing the rows the installed filters leave).
  // With JOINOPTIMIZECOSTS an un-optimized condition, which costs a read of the whole table,
  // becomes a filter unless it costs more than the filters installed so far; without it only a
  // table without a filter gets it as one.
  const uint64_t scan_cost = uint64_t(table.Rows) * cursor.RecordSize();
  for (TExpToken* c : postponed) {
    if (tables_.size() > 1 && !HasSubQuery(*c) &&
        (!installed || (outline_.JoinOptimizeCosts && scan_cost <= installed_cost))) {
      install(*c, cursor.AddExprFilter(*c));
      continue;
    }
    if (HasSubQuery(*c)) plan_.SubQueryConditions.push_back(c);
    access.RowTests.push_back(c);
    plan_.WhereLines.push_back(
        {ExpressionText(*c), "is UN-OPTIMIZED and will be applied to each candidate row in the " +
                                 table.Outline->Name + " table (" + table.Outline->Correlation +
                                 ") as the result set is generated"});
  }
}

TExpToken* TSelectQuery::LookupColumn(TExpToken& c, size_t table, uint64_t earlier,
                                      int* slot) const {
  if (c.TokenKind != kTokenKindBinary || c.OperatorCode != kOpEqual || !c.Left || !c.Right)
    return nullptr;
  const TTableRun& run = *tables_[table];
  TExpToken* column = nullptr;
  if (c.Left->IsColumn() && c.Left->SourceTable == run.Outline->Model &&
      (TablesOf(*c.Right) & ~earlier) == 0)
    column = c.Left.get();
  else if (c.Right->IsColumn() && c.Right->SourceTable == run.Outline->Model &&
           (TablesOf(*c.Left) & ~earlier) == 0)
    column = c.Right.get();
  if (!column || column->FieldNumber <= 0) return nullptr;
  const TIndexFile& file = run.Cursor->Table()->IndexFile();
  for (int s = 0; s <= file.SecondaryIndexCount(); ++s) {
    if (!file.IndexUsable(s)) continue;
    const TIndexDescriptor& index = file.Descriptor(s);
    if (index.TextIndex || index.IndexFieldCount == 0 ||
        index.IndexFields[0] != column->FieldNumber ||
        (column->DataType == kTypeString && index.NoCase))
      continue;
    if (slot) *slot = s;
    return column;
  }
  return nullptr;
}

void TSelectQuery::PlanLookup(TSelectPlan::TStep& step, uint64_t earlier) const {
  for (const TExpToken* c : step.Conditions) {
    int slot = -1;
    const TExpToken* column = LookupColumn(const_cast<TExpToken&>(*c), step.Table, earlier, &slot);
    if (!column) continue;
    // The other side is computed from the earlier tables' rows for each lookup, and the joined
    // table is read through the range of that value in the index.
    step.LookupSlot = slot;
    step.LookupField = column->FieldNumber;
    step.LookupIndexName =
        tables_[step.Table]->Cursor->Table()->IndexFile().Descriptor(slot).IndexName;
    step.LookupCondition = c;
    step.LookupValue = column == c->Left.get() ? c->Right.get() : c->Left.get();
    break;
  }
  step.Level = step.Conditions.empty()       ? kUnOptimized
               : step.LookupSlot < 0         ? kUnOptimized
               : step.Conditions.size() == 1 ? kOptimized
                                             : kPartiallyOptimized;
}

void TSelectQuery::CompileJoinStep(const TSelectPlan::TStep& plan, TJoinStep& step) {
  TTableRun& table = *tables_[plan.Table];
  for (const TExpToken* c : plan.Conditions) {
    if (c != plan.LookupCondition) {
      step.Conditions.push_back(evaluator_.CompileExpression(*c));
      continue;
    }
    step.LookupValue = evaluator_.CompileExpression(*plan.LookupValue);
    step.Converted = std::make_unique<TExpToken>();
    step.Search.assign(table.Cursor->RecordSize(), 0);
    table.Cursor->SetIndexName(plan.LookupIndexName);
  }
}

// --- row generation
// --------------------------------------------------------------------------------

bool TSelectQuery::PassAll(std::vector<std::unique_ptr<TExpToken>>& conditions) {
  for (auto& c : conditions)
    if (!evaluator_.EvaluateCondition(*c)) return false;
  return true;
}

bool TSelectQuery::PositionLookup(const TSelectPlan::TStep& plan, TJoinStep& step) {
  TTableRun& table = *tables_[plan.Table];
  TDataCursor& cursor = *table.Cursor;
  evaluator_.EvaluateExpression(*step.LookupValue);
  const TFieldDescriptor& field = *cursor.Table()->DataFile().FieldDescriptor(plan.LookupField);
  std::fill(step.Search.begin(), step.Search.end(), 0);
  if (!step.LookupValue->IsNull) {
    const TValueTarget target{.DataType = field.FieldType,
                              .SubType = field.FieldSubType,
                              .Size = field.FieldType == kTypeString ? uint32_t(field.FieldSize) + 1
                                                                     : uint32_t(field.FieldSize),
                              .Scale = field.FieldScale};
    std::string error;
    if (field.FieldType == kTypeString && TextOf(*step.LookupValue).size() > field.FieldSize)
      return false;
    if (!IsTextType(field.FieldType) && !ConvertsLosslessly(*step.LookupValue, target))
      return false;
    if (!ConvertValue(*step.LookupValue, *step.Converted, target, error)) return false;
    const TExpToken& v = *step.Converted;
    if (field.FieldType == kTypeString && field.FieldSubType != kSubtypeWideChar) {
      const std::string_view text = TextOf(v);
      PutField(step.Search.data(), field, reinterpret_cast<const uint8_t*>(text.data()),
               text.size(), cursor.Locale());
    } else {
      PutField(step.Search.data(), field, v.Value(), v.ValueSize(), cursor.Locale());
    }
  }
  HoldForLookup(plan);
  cursor.SetRange(step.Search.data(), 1, step.Search.data(), 1);
  return true;
}

void TSelectQuery::HoldForLookup(const TSelectPlan::TStep& looked_up) {
  if (row_action_) return;
  if (!held_tables_.empty() && ++held_lookups_ < hold_interval_) return;
  ReleaseLookupHolds();
  std::vector<TDataTable*> tables;
  for (const TSelectPlan::TStep& joined : plan_.Steps) {
    TDataTable* table = SourceCursor(joined.Table).Table();
    if (table && std::find(tables.begin(), tables.end(), table) == tables.end())
      tables.push_back(table);
  }
  // Tables of one directory by slot; a writer's commit never spans directories.
  std::sort(tables.begin(), tables.end(), [](const TDataTable* a, const TDataTable* b) {
    const auto key = [](const TDataTable* t) {
      return std::pair(reinterpret_cast<uintptr_t>(t->Directory()),
                       t->Slot() ? t->Slot()->SlotNumber() : 0);
    };
    return key(a) < key(b);
  });
  for (TDataTable* table : tables) {
    table->HoldReadLock();
    held_tables_.push_back(table);
  }
  held_lookups_ = 0;
  TDataTable& table = *SourceCursor(looked_up.Table).Table();
  hold_interval_ = ReadLockReleaseInterval(uint32_t(std::max(table.RecordCount(), 0)),
                                           engine_.TableMaxReadLockCount());
}

void TSelectQuery::ReleaseLookupHolds() noexcept {
  // Released in the reverse order of taking.
  while (!held_tables_.empty()) {
    TDataTable* table = held_tables_.back();
    held_tables_.pop_back();
    try {
      table->ReleaseReadLockHold();
    } catch (...) {
      // The lock goes with the table at the latest; the join's own result or error stands.
    }
  }
}

void TSelectQuery::GenerateAll() {
  try {
    Generate(0);
  } catch (...) {
    ReleaseLookupHolds();
    throw;
  }
  ReleaseLookupHolds();
}

void TSelectQuery::Generate(size_t level) {
  // Reaching a level completes the outer groups that end here: they matched when their own
  // conditions hold (not tested for a group standing in for its row of NULLs).
  for (size_t start : plan_.GroupEnds[level]) {
    TJoinStep& group = steps_[start];
    const bool nulls = level == null_group_end_ && start >= null_group_start_;
    if (!nulls && !PassAll(group.EndConditions)) return;
    group.GroupMatched = true;
  }
  if (level == steps_.size()) {
    if (!PassAll(residual_)) return;
    if (row_action_)
      row_action_();
    else
      EmitRow();
    return;
  }
  const TSelectPlan::TStep& planned = plan_.Steps[level];
  TJoinStep& step = steps_[level];
  TTableRun& table = *tables_[planned.Table];
  TDataCursor& cursor = *table.Cursor;
  step.GroupMatched = false;
  if (planned.LookupSlot < 0 || PositionLookup(planned, step)) {
    cursor.SetToBegin();
    while (!stop_ && cursor.GetNextRecord(table.Record.data()) == 0) {
      if (level == 0 && driver_row_ && driver_row_()) {
        stop_ = true;
        break;
      }
      if (!PassAll(table.RowConditions) || !PassAll(step.Conditions)) continue;
      Generate(level + 1);
    }
  }
  if (planned.GroupEnd > 0 && !step.GroupMatched && !stop_) {
    // No combination of the outer group matched: one row with the group's columns NULL.
    for (size_t k = level; k < planned.GroupEnd; ++k) tables_[plan_.Steps[k].Table]->NullRow = true;
    const size_t saved_start = null_group_start_, saved_end = null_group_end_;
    null_group_start_ = level;
    null_group_end_ = planned.GroupEnd;
    Generate(planned.GroupEnd);
    null_group_start_ = saved_start;
    null_group_end_ = saved_end;
    for (size_t k = level; k < planned.GroupEnd; ++k)
      tables_[plan_.Steps[k].Table]->NullRow = false;
  }
}

void TSelectQuery::BuildRow(uint8_t* row) {
  for (size_t i = 0; i < columns_.size(); ++i) {
    TColumnRun& column = columns_[i];
    if (column.HasAggregates) continue;
    evaluator_.EvaluateExpression(*column.Compiled);
    StoreValue(*column.Compiled, int(i), row);
  }
}

void TSelectQuery::AppendResultRow() {
  if (plan_.SortInMemory)
    ordered_rows_.insert(ordered_rows_.end(), result_->Row(), result_->Row() + result_->RowSize());
  else
    result_->AppendRow();
}

void TSelectQuery::EmitRow() {
  if (!grouped_) {
    result_->ClearRow();
    uint8_t* row = result_->Row();
    BuildRow(row);
    if (distinct_) {
      key_.assign(reinterpret_cast<const char*>(row) + row_start_, row_end_ - row_start_);
      if (!distinct_keys_.insert(key_).second) return;
    }
    AppendResultRow();
    ++rows_emitted_;
    if (plan_.RowLimit >= 0 && int64_t(rows_emitted_) >= plan_.RowLimit) stop_ = true;
    return;
  }
  // The group's key: the values of the group items.
  key_.clear();
  for (size_t g = 0; g < group_columns_.size(); ++g) {
    TExpToken& value =
        group_columns_[g] >= 0 ? *columns_[size_t(group_columns_[g])].Compiled : *group_exprs_[g];
    evaluator_.EvaluateExpression(value);
    key_.push_back(value.IsNull ? '\0' : '\1');
    if (value.IsNull) continue;
    // Lengths first, so that no value's bytes run into the next item's.
    const std::string_view bytes = ValueBytesOf(value);
    const uint32_t length = uint32_t(bytes.size());
    key_.append(reinterpret_cast<const char*>(&length), sizeof length);
    key_.append(bytes.data(), bytes.size());
  }
  size_t group;
  const auto found = group_index_.find(key_);
  if (found != group_index_.end()) {
    group = found->second;
  } else {
    group = group_count_++;
    group_index_.emplace(key_, group);
    result_->ClearRow();
    BuildRow(result_->Row());
    group_rows_.insert(group_rows_.end(), result_->Row(), result_->Row() + result_->RowSize());
    for (auto& table : tables_) {
      group_sources_rows_.push_back(table->NullRow ? 1 : 0);
      group_sources_rows_.insert(group_sources_rows_.end(), table->Record.begin(),
                                 table->Record.end());
    }
    group_states_.resize(group_states_.size() + aggregates_.size());
  }
  FoldAggregates(group);
}

}  // namespace varsek
