// A cursor filter: a Boolean expression over the table's columns, or an application callback,
// that hides the records it rejects from the cursor's navigation. A filter is added inactive;
// activating it computes its bitmap of the physical record numbers that pass, through the
// indexes where the optimizer finds a usable one and by evaluating records where it must.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>

#include "engine/expr/expression_evaluator.h"
#include "engine/expr/expression_token.h"
#include "engine/expr/records_bitmap.h"
#include "engine/util/safe_object.h"

namespace varsek {

class TDataCursor;

// Called with the callback object, the record size, the record image and its physical record
// number; answers whether the record passes.
using TFilterCallback = std::function<bool(void* object, uint16_t record_size,
                                           const uint8_t* record, uint32_t record_number)>;

// What AddExprFilter asks of the expression.
struct TExprFilterOptions {
  // A trailing "*" of a string constant is a plain character, not a prefix match.
  bool NoPartialCompare = false;
  // Comparisons with string constants and LIKE ignore case.
  bool CaseInsensitive = false;
  // The filter comes after every filter without this flag; when it is not fully optimized it
  // looks only at the records the active filters before it accept.
  bool OrderedLast = false;
};

// A safe object: a server hands it to its client as a handle.
class TFilter : public TSafeObject {
 public:
  explicit TFilter(TDataCursor* cursor) : Cursor(cursor) {}
  TFilter(const TFilter&) = delete;
  TFilter& operator=(const TFilter&) = delete;

  // Whether the record passes: the expression is true, or the callback answers true.
  bool Accepts(const uint8_t* record, uint32_t record_number);
  // Whether a subtree of the expression is true for the record.
  bool AcceptsNode(TExpToken& node, const uint8_t* record);

  TDataCursor* Cursor;
  // The caller handed its expression tree over (the compiled tree is always the filter's own).
  bool OwnsExpression = true;
  // The compiled expression (expression filters).
  std::unique_ptr<TExpToken> Expression;
  TFilterCallback Callback;
  void* CallbackObject = nullptr;
  // The records that passed at activation (kept up to date as navigation re-tests records).
  TRecordsBitmap Bitmap;
  bool Active = false;
  bool IsCallback = false;
  // kUnOptimized, kPartiallyOptimized or kOptimized: the level of the expression's root.
  uint8_t OptimizeLevel = kUnOptimized;
  bool OrderedLast = false;
  // The size of the record images the filter tests.
  uint16_t RecordSize = 0;
  // The server's handle of the filter (remote cursors).
  uint32_t RemoteHandle = 0;

  // Evaluation of the expression against record images of the cursor's table.
  std::unique_ptr<TRecordSource> Source;
  std::unique_ptr<TExpressionEvaluator> Evaluator;
};

}  // namespace varsek
