// The tables of the SQL comparison made and read through the cursor, kept apart from the
// statement code of bench/sql_compare.cpp.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace varsek {
class TDataCursor;
class TDataDirectory;
}  // namespace varsek

namespace varsek::bench {

// One row of "big": id (primary index), k (index ByK), v (no index), grp (0 .. 99), name.
struct TBigRow {
  int32_t Id;
  int32_t K;
  int32_t V;
  int32_t Grp;
  std::string Name;
};

// "big" and "small" (sid primary, label) created and filled in the directory.
void CreateTables(TDataDirectory& directory, const std::vector<TBigRow>& big, int small_rows);

// Reads every row of a result cursor from before its first row; returns the row count.
uint64_t ConsumeRows(TDataCursor& cursor);

// Reads every row of a result cursor whose first three columns are integers and hands their
// values to `row`; returns the row count.
uint64_t ForEachIntRow(TDataCursor& cursor,
                       const std::function<void(int64_t, int64_t, int64_t)>& row);

}  // namespace varsek::bench
