// The result of an executed SELECT: a live result is a cursor on the source table itself (with
// the WHERE filter and the chosen index), a canned one a cursor on a result table of the
// session's in-memory database. Freeing the result closes the cursor and deletes a result
// table, so a query leaves no table behind.
#pragma once

#include <cstdint>
#include <memory>

namespace varsek {

class TDataCursor;
class TResultTable;

class TQueryResult {
 public:
  // A live result over a cursor made by TDataCursor::CreateCursor (the result frees it).
  // A remote statement's result is such a cursor too, live or canned as the server says.
  explicit TQueryResult(TDataCursor* cursor, bool live = true);
  // A canned result over its table.
  explicit TQueryResult(std::unique_ptr<TResultTable> table);
  ~TQueryResult();
  TQueryResult(const TQueryResult&) = delete;
  TQueryResult& operator=(const TQueryResult&) = delete;

  // Positioned before the first row when handed out.
  TDataCursor& Cursor() { return *cursor_; }
  bool IsLive() const { return live_; }
  // The rows the cursor sees.
  uint32_t RowCount() const;

 private:
  TDataCursor* cursor_ = nullptr;
  uint64_t cursor_serial_ = 0;  // a live cursor freed with its directory is not freed again
  std::unique_ptr<TResultTable> table_;
  bool live_ = true;
};

}  // namespace varsek
