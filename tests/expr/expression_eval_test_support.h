// A small table layout with a field of every type, one record filled with known values (and a
// NULL field of the main types), and helpers that parse, verify, compile and evaluate filter
// texts against that record.
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "engine/core/data_engine.h"
#include "engine/expr/expression_evaluator.h"
#include "engine/expr/expression_parser.h"
#include "engine/expr/expression_text.h"
#include "engine/expr/expression_value.h"
#include "engine/expr/expression_verifier.h"
#include "engine/storage/field_types.h"
#include "engine/storage/record_image.h"
#include "engine/storage/table_header.h"
#include "engine/util/date_time_text.h"
#include "engine/util/engine_error.h"
#include "platform/date_time.h"
#include "platform/os_locale.h"

namespace varsek::testing {

// A record source whose BLOB fields read their text from a map (a cursor reads the BLOB file).
class MemoRecordSource : public TRecordSource {
 public:
  using TRecordSource::TRecordSource;
  // Texts are looked up by the BLOB field's FieldNumber.
  std::map<int, std::string> BlobTexts;  // by field number

 protected:
  void FetchBlob(const TFieldDescriptor& field, TExpToken& column) override {
    // A reference whose FirstBlock is 0 reads as NULL. Any other reference returns the map's text,
    // and a field missing from the map gets an empty string inserted by operator[].
    if (BlobRefOf(Record(), field).FirstBlock == 0) {
      StoreNull(column);
      return;
    }
    StoreText(column, BlobTexts[field.FieldNumber]);
  }
};

// Holds the code, messages and position copied from the EVARSEKEngineError that FailureOf catches.
struct EvalFailure {
  uint16_t Code = 0;
  std::string Detail;
  std::string Message;
  int32_t Line = 0;
  int32_t Column = 0;
};

// Sets only the name, the type and the size values; FieldNumber is left to the caller, and the
// fixture numbers fields from 1 in declaration order.
inline TFieldDescriptor MakeField(std::string_view name, uint8_t type, uint8_t subtype = 0,
                                  uint16_t size = 0, uint8_t scale = 0) {
  TFieldDescriptor field;
  field.FieldName = std::string(name);
  field.FieldType = type;
  field.FieldSubType = subtype;
  field.FieldSize = size;
  field.FieldScale = scale;
  return field;
}

// A date that fails to encode records a test failure and converts the date_time of 0.
inline int32_t DateValue(int year, int month, int day) {
  double date_time = 0;
  EXPECT_TRUE(platform::TryEncodeDate(year, month, day, date_time));
  return DateTimeToDateValue(date_time);
}

class ExpressionEvalTest : public ::testing::Test {
 public:
  // Builds the field list, numbers it, lays it out to get the record size, and fills a zeroed
  // image. The No fields are never written, so they keep the zeroed bytes. The parser, verifier
  // and evaluator share the error code and table name. The verifier binds column names to fields,
  // and the evaluator reads their values through source.
  ExpressionEvalTest() : parser(engine), verifier(engine), evaluator(engine), source(engine, {}) {
    fields = {
        MakeField("Name", kTypeString, 0, 20),
        MakeField("Code", kTypeString, kSubtypeFixedChar, 10),
        MakeField("Born", kTypeDate),
        MakeField("Notes", kTypeBlob, kSubtypeMemo),
        MakeField("Active", kTypeBoolean),
        MakeField("Small", kTypeSmallInt),
        MakeField("Qty", kTypeInteger),
        MakeField("Price", kTypeFloat),
        MakeField("Money", kTypeFloat, kSubtypeCurrency),
        MakeField("Amount", kTypeBcd, 0, 0, 2),
        MakeField("Bin", kTypeBytes, 0, 4),
        MakeField("At", kTypeTime),
        MakeField("Stamp", kTypeTimestamp),
        MakeField("Counter", kTypeWord),
        MakeField("Big", kTypeLargeInt),
        MakeField("Id", kTypeInteger, kSubtypeAutoInc),
        MakeField("Guid", kTypeString, kSubtypeGuid, 38),
        MakeField("Pic", kTypeBlob, kSubtypeGraphic),
        MakeField("Data", kTypeBlob),
        MakeField("VBin", kTypeVarBytes, 0, 6),
        MakeField("NoName", kTypeString, 0, 20),
        MakeField("NoQty", kTypeInteger),
        MakeField("NoDate", kTypeDate),
        MakeField("NoFlag", kTypeBoolean),
        MakeField("NoPrice", kTypeFloat),
        MakeField("NoNotes", kTypeBlob, kSubtypeMemo),
        MakeField("NoAmount", kTypeBcd, 0, 0, 2),
        MakeField("NoAt", kTypeTime),
        MakeField("NoStamp", kTypeTimestamp),
    };
    // The numbers are 1-based and follow declaration order, which Field relies on when it
    // subtracts 1.
    for (size_t i = 0; i < fields.size(); ++i) fields[i].FieldNumber = int16_t(i + 1);
    uint16_t record_size = 0, blob_count = 0;
    // LayoutFields gives the record size used to allocate the image; the BLOB count is not used.
    EXPECT_FALSE(LayoutFields(fields, record_size, blob_count).Failed());
    record.assign(record_size, 0);
    FillRecord();

    source.SetFields(fields);
    source.SetRecord(record.data());
    parser.SetErrorCode(VARSEK_INVALIDFILTER);
    parser.SetContextName("filter expression");
    parser.SetTableName("customer");
    verifier.SetErrorCode(VARSEK_INVALIDFILTER);
    verifier.SetContextName("filter expression");
    verifier.SetTableName("customer");
    verifier.OnColumn = [this](TExpToken& column) { return BindFieldColumn(column, fields); };
    evaluator.SetErrorCode(VARSEK_INVALIDFILTER);
    evaluator.SetTableName("customer");
    evaluator.SetSource(&source);
  }

  const TFieldDescriptor& Field(std::string_view name) {
    return fields[size_t(FieldNumberOf(fields, name) - 1)];
  }

  void FillRecord() {
    const platform::Locale* ansi = platform::Locale::Get(0);
    uint8_t* image = record.data();
    PutString(image, Field("Name"), "Smith", ansi);
    PutString(image, Field("Code"), "AB", ansi);
    PutInt(image, Field("Born"), DateValue(1990, 5, 17));
    PutBlobRef(image, Field("Notes"), {7, 1});
    source.BlobTexts[Field("Notes").FieldNumber] = "The quick brown fox";
    PutInt(image, Field("Active"), 1);
    PutInt(image, Field("Small"), -7);
    PutInt(image, Field("Qty"), 12);
    PutDouble(image, Field("Price"), 2.5);
    PutDouble(image, Field("Money"), 19.5);
    uint8_t bcd[kBcdRecordSize];
    CurrencyToBcd(1234500, 2, bcd);
    PutField(image, Field("Amount"), bcd, sizeof bcd, nullptr);
    const uint8_t bytes[4] = {1, 2, 3, 4};
    PutField(image, Field("Bin"), bytes, sizeof bytes, nullptr);
    // The time is stored in milliseconds: 13:45:30.250 is ((13 × 60 + 45) × 60 + 30) × 1000 + 250
    // = 49530250.
    PutInt(image, Field("At"), ((13 * 60 + 45) * 60 + 30) * 1000 + 250);
    double stamp = 0;
    platform::TryEncodeDateTime({2021, 3, 4, 5, 6, 7, 89}, stamp);
    PutDouble(image, Field("Stamp"), DateTimeToTimestampValue(stamp));
    // 65535 is the largest value a Word can hold, and Big's 9000000000 is beyond the Integer
    // range.
    PutInt(image, Field("Counter"), 65535);
    PutInt(image, Field("Big"), 9000000000LL);
    PutInt(image, Field("Id"), 5);
    PutString(image, Field("Guid"), "{6F9619FF-8B86-D011-B42D-00C04FC964FF}", ansi);
    const uint8_t var_bytes[6] = {9, 8, 7, 0, 0, 0};
    PutField(image, Field("VBin"), var_bytes, sizeof var_bytes, nullptr);
  }

  // Parses a whole filter text and verifies it (NULL operands allowed).
  std::unique_ptr<TExpToken> Verified(std::string_view text, bool condition = false,
                                      TParseFlags flags = kAllowPredicates) {
    parser.SetSource(text);
    parser.NextToken();
    std::unique_ptr<TExpToken> root = parser.ParseExpression(flags);
    // Tokens left after one complete expression raise an error that expected the end of the
    // expression.
    if (!parser.AtEnd()) parser.RaiseExpected("end of expression");
    verifier.VerifyExpression(root, true, condition);
    return root;
  }

  std::unique_ptr<TExpToken> Compiled(std::string_view text, bool condition = false) {
    // The verified tree lives only for this call; the compiled copy that is returned does not
    // depend on it.
    return evaluator.CompileExpression(*Verified(text, condition), options);
  }

  // The type and value of a node as "Type:text" ("Integer:12", "String:NULL").
  static std::string Show(const TExpToken& node) {
    std::string type(FieldTypeName(node.DataType, node.SubType));
    // A node whose DataType is 0 is shown as "Untyped" instead of the name FieldTypeName would
    // give it.
    if (node.DataType == 0) type = "Untyped";
    if (node.IsNull) return type + ":NULL";
    return type + ":" + ValueToText(node, true);
  }

  // Compiles and evaluates against the record.
  std::string Eval(std::string_view text, bool condition = false) {
    std::unique_ptr<TExpToken> compiled = Compiled(text, condition);
    evaluator.EvaluateExpression(*compiled);
    return Show(*compiled);
  }

  // Evaluates the verified tree itself, without compiling it.
  std::string EvalUncompiled(std::string_view text, bool condition = false) {
    std::unique_ptr<TExpToken> verified = Verified(text, condition);
    evaluator.EvaluateExpression(*verified);
    return Show(*verified);
  }

  std::string Dump(std::string_view text, bool condition = false) {
    return DumpExpressionTree(*Compiled(text, condition));
  }

  template <typename Action>
  static EvalFailure FailureOf(Action action) {
    try {
      action();
    } catch (const EVARSEKEngineError& error) {
      return {error.ErrorCode(), error.DetailMessage(), error.Message(), error.Line(),
              error.Column()};
    }
    ADD_FAILURE() << "no error raised";
    return {};
  }

  EvalFailure VerifyFailure(std::string_view text, bool condition = false) {
    return FailureOf([&] { Verified(text, condition); });
  }

  EvalFailure EvalFailureOf(std::string_view text, bool condition = false) {
    return FailureOf([&] { Eval(text, condition); });
  }

  // Members are constructed in declaration order, so engine exists before the parser, verifier,
  // evaluator and source that take it in their constructors.
  TDataEngine engine;
  TExpressionParser parser;
  TExpressionVerifier verifier;
  TExpressionEvaluator evaluator;
  TCompileOptions options;
  std::vector<TFieldDescriptor> fields;
  std::vector<uint8_t> record;
  MemoRecordSource source;
};

}  // namespace varsek::testing
