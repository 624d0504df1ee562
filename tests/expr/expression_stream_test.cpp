/*
 * Tests the binary form of expression trees that TExpressionParser::SaveTree writes and LoadTree
 * reads, for two peer values whose node kinds are numbered differently. Each node is a record of
 * 19 length-prefixed fields, written in pre-order, whose child and argument links are absolute
 * byte offsets into the same buffer, with zero meaning none. The tests round-trip parsed trees and
 * read records by hand to pin the layout. They also feed LoadTree truncated, mutated, random and
 * hand-built malformed bytes, and expect each to be refused with the filter error. PutRecord and
 * kSmallRecord build those malformed inputs, and the last test checks HasValidShape on nodes built
 * in memory.
 */
#include "engine/expr/expression_stream.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "engine/storage/field_types.h"
#include "engine/util/error_codes.h"
#include "engine/util/little_endian.h"
#include "expr/expression_test_support.h"

namespace varsek {
namespace {

using testing::ExpressionParserTest;
using testing::kAllFlags;

// Peer values handed to SaveTree and LoadTree; kOldPeer selects the renumbered node kinds checked
// in SerializedLayoutMatchesTheWireFormat.
constexpr uint32_t kCurrentPeer = 42206;
constexpr uint32_t kOldPeer = 40500;

// Expressions covering every node kind and the value encodings.
const char* const kTrees[] = {
    "Name = 'Smith' AND Qty > 5 OR NOT Done",
    "-a * (b + 1.5) / 2147483648 - +c",
    "a IS NOT NULL AND b IS NULL",
    "a LIKE 'x!%' ESCAPE '!' AND b NOT LIKE '%y'",
    "a BETWEEN #0 AND #255 OR a NOT BETWEEN 1 AND 2",
    "a IN (1, 2, 3) AND b NOT IN ('x', '')",
    "CASE a WHEN 1 THEN 'one' WHEN 2 THEN 'two' ELSE NULL END",
    "CASE WHEN a > 1 THEN TRUE END",
    "CAST(a AS DECIMAL(10, 2)) + CAST(b AS INT IDENTITY)",
    "TRIM(LEADING '0' FROM a) || LTRIM(b) || SUBSTRING(c FROM 2 FOR 3)",
    "EXTRACT(DAYOFYEAR FROM d) + YEARSFROMMSECS(e) MOD 7",
    "IF(a LIKE 'x' THEN COALESCE(b, c, 0) ELSE NULLIF(d, 0)) + IFNULL(e, 1, 2)",
    "ROUND(a TO 2) + TRUNC(b) + RAND + RAND(RANGE 5) + PI() + MOD(c, 3) + POWER(d, 2)",
    "TEXTSEARCH('red car' IN Notes) AND TEXTOCCURS('red', Notes) > LASTAUTOINC('t')",
    "CURRENT_DATE < CURRENT_TIMESTAMP AND CURRENT_GUID <> ''",
    "COUNT(*) + SUM(a) > ?",
    "[Order Date] >= '2024-01-31'",
};

TEST_F(ExpressionParserTest, TreesSurviveTheRoundTrip) {
  // Each text is saved and loaded once per peer, so both kind numberings must carry every node
  // kind that kTrees uses.
  for (const char* text : kTrees) {
    for (uint32_t peer : {kCurrentPeer, kOldPeer}) {
      SCOPED_TRACE(std::string(text) + " / peer " + std::to_string(peer));
      std::unique_ptr<TExpToken> tree = ParseTree(text);
      // The parser does not set these flags from the text, so the test gives the root non-default
      // values to show that the round trip carries them too.
      tree->OptimizeLevel = kPartiallyOptimized;
      tree->SpareFlag = 7;
      tree->PartialLength = 3;
      tree->CaseInsensitive = true;
      tree->FieldNumber = -2;
      std::vector<uint8_t> bytes = parser.SaveTree(*tree, peer);
      std::unique_ptr<TExpToken> copy = parser.LoadTree(bytes, peer);
      // Three separate views must agree: the node-by-node comparison, the canonical dump and the
      // rendered text.
      EXPECT_TRUE(SameTree(tree.get(), copy.get()));
      EXPECT_EQ(DumpExpressionTree(*copy), DumpExpressionTree(*tree));
      EXPECT_EQ(ExpressionText(*copy), ExpressionText(*tree));
      // Written again, the bytes are the same.
      EXPECT_EQ(parser.SaveTree(*copy, peer), bytes);
    }
  }
}

// Only the column name and the token text cross the wire: the table qualifier is dropped, the
// loaded child has no Parent link, and the source line comes back as zero.
TEST_F(ExpressionParserTest, QualifiersAndReferencesDoNotTravel) {
  std::unique_ptr<TExpToken> tree = ParseTree("t.a = 1");
  std::unique_ptr<TExpToken> copy =
      parser.LoadTree(parser.SaveTree(*tree, kCurrentPeer), kCurrentPeer);
  EXPECT_EQ(copy->Left->ColumnName, "a");
  EXPECT_EQ(copy->Left->TokenText, "t.a");
  EXPECT_TRUE(copy->Left->TableQualifier.empty());
  EXPECT_EQ(copy->Left->Parent, nullptr);
  EXPECT_EQ(copy->SourceLine, 0u);
}

// The fields of one node record, read back by hand.
struct Record {
  // One byte vector per field, in write order; the assertions below read Fields[0] as the token
  // text, [1] kind, [2] code, [4] column name, [6] value size, [7] value, [12] data type, [15] and
  // [16] left and right offsets, [17] argument count and [18] first argument offset.
  std::vector<std::vector<uint8_t>> Fields;
  // Offset just past the record, which is where the next record in pre-order starts.
  size_t End = 0;
};

// Reads 19 fields starting at offset at. Each field is a little-endian u32 length followed by that
// many bytes, and the cursor moves past both.
Record ReadRecord(const std::vector<uint8_t>& bytes, size_t at) {
  Record record;
  for (int i = 0; i < 19; ++i) {
    uint32_t length = le::GetU32(&bytes.at(at));
    record.Fields.emplace_back(bytes.begin() + std::ptrdiff_t(at + 4),
                               bytes.begin() + std::ptrdiff_t(at + 4 + length));
    at += 4 + length;
  }
  record.End = at;
  return record;
}

// Decodes a 4-byte field as a little-endian uint32_t.
uint32_t U32Of(const std::vector<uint8_t>& field) { return le::GetU32(field.data()); }

TEST_F(ExpressionParserTest, SerializedLayoutMatchesTheWireFormat) {
  // The tree is OR(=(Qty, 258), COALESCE(a, b)), seven records in all, so it uses every kind of
  // link: left, right and an argument list.
  std::unique_ptr<TExpToken> tree = ParseTree("Qty = 258 OR COALESCE(a, b)");
  std::vector<uint8_t> bytes = parser.SaveTree(*tree, kCurrentPeer);

  // The root comes first in the buffer. Its empty column name and value are zero-length fields,
  // while the fixed-width fields keep their 1- and 4-byte widths.
  Record root = ReadRecord(bytes, 0);
  EXPECT_EQ(std::string(root.Fields[0].begin(), root.Fields[0].end()), "OR");
  EXPECT_EQ(root.Fields[1], std::vector<uint8_t>{kTokenKindBinary});
  EXPECT_EQ(root.Fields[2], std::vector<uint8_t>{kOpOr});
  EXPECT_EQ(root.Fields[3], std::vector<uint8_t>{0});
  EXPECT_TRUE(root.Fields[4].empty());
  EXPECT_EQ(root.Fields[5].size(), 2u);
  EXPECT_EQ(U32Of(root.Fields[6]), 0u);
  EXPECT_TRUE(root.Fields[7].empty());
  for (int i : {8, 10, 11, 12, 13, 14}) EXPECT_EQ(root.Fields[size_t(i)].size(), 1u);
  EXPECT_EQ(root.Fields[9].size(), 4u);
  // A record is 76 bytes of prefixes plus its field bytes.
  EXPECT_EQ(root.End, kTreeNodePrefixBytes + 2 + 1 + 1 + 1 + 2 + 4 + 1 + 4 + 5 + 16);
  // With "OR" as its text the record is 76 + 37 = 113 bytes, and 113 is also the left child's
  // offset, because pre-order places the left subtree right after its parent.
  EXPECT_EQ(U32Of(root.Fields[15]), root.End);  // the left child follows the node
  // A binary node has no argument list, so both its argument count and its first-argument offset
  // are zero.
  EXPECT_EQ(U32Of(root.Fields[17]), 0u);
  EXPECT_EQ(U32Of(root.Fields[18]), 0u);

  // Each read starts where the previous one ended, so the records follow pre-order: "=", then Qty,
  // then the constant.
  Record equal = ReadRecord(bytes, root.End);
  EXPECT_EQ(std::string(equal.Fields[0].begin(), equal.Fields[0].end()), "=");
  Record column = ReadRecord(bytes, equal.End);
  EXPECT_EQ(std::string(column.Fields[4].begin(), column.Fields[4].end()), "Qty");
  EXPECT_EQ(column.Fields[1], std::vector<uint8_t>{kTokenKindColumn});
  EXPECT_EQ(U32Of(equal.Fields[15]), equal.End);
  Record constant = ReadRecord(bytes, column.End);
  EXPECT_EQ(U32Of(equal.Fields[16]), column.End);
  // 258 is 0x0102, so its value is stored as the four little-endian bytes 2, 1, 0, 0 with a value
  // size of 4.
  EXPECT_EQ(U32Of(constant.Fields[6]), 4u);
  EXPECT_EQ(constant.Fields[7], (std::vector<uint8_t>{2, 1, 0, 0}));
  EXPECT_EQ(constant.Fields[12], std::vector<uint8_t>{kTypeInteger});

  // The right subtree of the root starts after the whole left subtree.
  EXPECT_EQ(U32Of(root.Fields[16]), constant.End);
  // The COALESCE record lists two arguments. The first begins at COALESCE's own end and the second
  // follows the first, and the last record ends exactly at the end of the buffer.
  Record coalesce = ReadRecord(bytes, constant.End);
  EXPECT_EQ(coalesce.Fields[1], std::vector<uint8_t>{kTokenKindFunction});
  EXPECT_EQ(U32Of(coalesce.Fields[17]), 2u);
  EXPECT_EQ(U32Of(coalesce.Fields[18]), coalesce.End);
  Record first = ReadRecord(bytes, coalesce.End);
  Record second = ReadRecord(bytes, first.End);
  EXPECT_EQ(std::string(second.Fields[4].begin(), second.Fields[4].end()), "b");
  EXPECT_EQ(second.End, bytes.size());

  // Toward an old peer the kinds are renumbered: 4 as 12, 5 as 4, 6 as 5, 8 as 10.
  std::vector<uint8_t> old = parser.SaveTree(*tree, kOldPeer);
  // Renumbering changes only kind bytes, so record sizes and offsets match and the offsets found
  // above still mark the same records in the old-peer buffer.
  ASSERT_EQ(old.size(), bytes.size());
  EXPECT_EQ(ReadRecord(old, 0).Fields[1], std::vector<uint8_t>{kTokenKindBinary});
  // Read at equal.End this is the column record, at column.End the constant, and at constant.End
  // the COALESCE record. For the old peer they are written with kinds 4, 5 and 10, while the
  // binary root keeps its kind.
  EXPECT_EQ(ReadRecord(old, equal.End).Fields[1], std::vector<uint8_t>{4});
  EXPECT_EQ(ReadRecord(old, column.End).Fields[1], std::vector<uint8_t>{5});
  EXPECT_EQ(ReadRecord(old, constant.End).Fields[1], std::vector<uint8_t>{10});
  // The root of an IN list is written with kind 12 for the old peer.
  std::unique_ptr<TExpToken> extended = ParseTree("a IN (1)");
  EXPECT_EQ(ReadRecord(parser.SaveTree(*extended, kOldPeer), 0).Fields[1],
            std::vector<uint8_t>{12});
  // An old peer's tree read as a new one's is refused rather than misread.
  EXPECT_THROW(parser.LoadTree(old, kCurrentPeer), EVARSEKEngineError);
}

// The error of a malformed tree, or "" when the bytes were read.
std::string LoadError(TExpressionParser& parser, const std::vector<uint8_t>& bytes,
                      int32_t* column = nullptr) {
  // Loads the bytes as the current peer. On an engine error it returns the detail text and, if
  // asked, the error's column, which for tree errors is a byte offset into the buffer, as the
  // trailing-byte check shows.
  try {
    parser.LoadTree(bytes, kCurrentPeer);
  } catch (const EVARSEKEngineError& error) {
    if (column) *column = error.Column();
    return error.DetailMessage();
  }
  return "";
}

// Detail text that every tree-format error carries in these tests, with the fixture's context name
// appended.
constexpr const char* kTreeError = "Invalid expression tree found in filter expression";

TEST_F(ExpressionParserTest, EveryTruncationAndTrailingByteIsRefused) {
  // The tree mixes a CASE list, an IN list, a NOT and string constants, so the cuts below end
  // inside every shape of field.
  std::vector<uint8_t> bytes =
      parser.SaveTree(*ParseTree("CASE a WHEN 'x' THEN b IN (1, 2) ELSE NOT c END"), kCurrentPeer);
  EXPECT_EQ(LoadError(parser, bytes), "");
  // Every proper prefix, the empty one included, must fail with the same error: never a partial
  // tree and never a crash.
  for (size_t length = 0; length < bytes.size(); ++length) {
    std::vector<uint8_t> cut(bytes.begin(), bytes.begin() + std::ptrdiff_t(length));
    ASSERT_EQ(LoadError(parser, cut), kTreeError) << length;
  }
  // One extra byte after a complete tree is also refused, and the error column is that byte's
  // offset, bytes.size() - 1.
  bytes.push_back(0);
  int32_t column = 0;
  EXPECT_EQ(LoadError(parser, bytes, &column), kTreeError);
  EXPECT_EQ(column, int32_t(bytes.size() - 1));
}

TEST_F(ExpressionParserTest, CorruptedBytesNeverCrashTheReader) {
  std::vector<uint8_t> bytes = parser.SaveTree(
      *ParseTree("a = 'x' AND b BETWEEN 1 AND 2 OR CAST(c AS VARCHAR(3)) LIKE 'y%'"), kCurrentPeer);
  // Every byte set to a few telling values: most changes are refused, some read (a text or a
  // value byte), none crashes; whatever is read has a valid shape.
  size_t refused = 0;
  // Each byte is overwritten with 0, 1, 0x7F and 0xFF in turn, one change per copy of the buffer.
  for (size_t i = 0; i < bytes.size(); ++i) {
    for (uint8_t value : {uint8_t(0), uint8_t(1), uint8_t(0x7F), uint8_t(0xFF)}) {
      std::vector<uint8_t> corrupt = bytes;
      corrupt[i] = value;
      try {
        // A changed buffer that still loads must yield nodes that have the children their kind and
        // code require.
        std::unique_ptr<TExpToken> tree = parser.LoadTree(corrupt, kCurrentPeer);
        EXPECT_TRUE(HasValidShape(*tree));
      } catch (const EVARSEKEngineError& error) {
        EXPECT_EQ(error.ErrorCode(), VARSEK_INVALIDFILTER);
        ++refused;
      }
    }
  }
  // Four values are tried per byte, so this demands that more than a quarter of all single-byte
  // changes be refused.
  EXPECT_GT(refused, bytes.size());
  // Random garbage of every small length.
  std::mt19937 random(12345);
  // The fixed seed makes every run use the same garbage, with lengths from 0 to 299 bytes.
  for (int round = 0; round < 3000; ++round) {
    std::vector<uint8_t> garbage(random() % 300);
    for (uint8_t& byte : garbage) byte = uint8_t(random());
    EXPECT_EQ(LoadError(parser, garbage), kTreeError);
  }
}

// Writes one node record with the given children links, for building malformed trees.
void PutRecord(std::vector<uint8_t>& out, uint8_t kind, uint8_t code,
               const std::vector<uint8_t>& value, uint8_t data_type, uint32_t left, uint32_t right,
               uint32_t argument_count, uint32_t first_argument) {
  // Appends one field: its length as a little-endian u32, then its bytes.
  auto field = [&out](const void* bytes, uint32_t length) {
    uint8_t prefix[4];
    le::PutU32(prefix, length);
    out.insert(out.end(), prefix, prefix + 4);
    const uint8_t* p = static_cast<const uint8_t*>(bytes);
    out.insert(out.end(), p, p + length);
  };
  auto u8 = [&field](uint8_t v) { field(&v, 1); };
  auto u32 = [&field](uint32_t v) {
    uint8_t b[4];
    le::PutU32(b, v);
    field(b, 4);
  };
  // Fields go in the order ReadRecord expects: token text "x", kind, code, a zero byte, column
  // name "x", two zero bytes, value size and value, then fixed fields that are zero except the
  // data type, and the four link fields last.
  field("x", 1);
  u8(kind);
  u8(code);
  u8(0);
  field("x", 1);
  uint8_t number[2] = {0, 0};
  field(number, 2);
  u32(uint32_t(value.size()));
  field(value.data(), uint32_t(value.size()));
  u8(0);
  u32(0);
  u8(0);
  u8(0);
  u8(data_type);
  u8(0);
  u8(0);
  // Links are absolute offsets within the whole buffer, so callers pass multiples of kSmallRecord.
  u32(left);
  u32(right);
  u32(argument_count);
  u32(first_argument);
}

// A record written by PutRecord without a value.
constexpr size_t kSmallRecord = kTreeNodePrefixBytes + 1 + 1 + 1 + 1 + 1 + 2 + 4 + 1 + 4 + 5 + 16;

TEST_F(ExpressionParserTest, MalformedStructuresAreRefused) {
  const std::vector<uint8_t> none;
  const std::vector<uint8_t> int_value = {1, 0, 0, 0};
  // Calls each writer in turn on one buffer. When no values are written, the nth record therefore
  // starts at (n - 1) * kSmallRecord.
  auto build = [&](auto... records) {
    std::vector<uint8_t> out;
    (records(out), ...);
    return out;
  };
  auto column = [&](std::vector<uint8_t>& out) {
    PutRecord(out, kTokenKindColumn, 0, none, 0, 0, 0, 0, 0);
  };
  // Offsets of the second and third records: with empty values each record is 113 bytes long, so
  // these are 113 and 226.
  const uint32_t second = uint32_t(kSmallRecord);
  const uint32_t third = uint32_t(2 * kSmallRecord);

  // A well-formed "x = x" first, so that the builders are known to be right.
  EXPECT_EQ(LoadError(parser, build(
                                  [&](auto& out) {
                                    PutRecord(out, kTokenKindBinary, kOpEqual, none, 0, second,
                                              third, 0, 0);
                                  },
                                  column, column)),
            "");
  struct Case {
    const char* Name;
    std::vector<uint8_t> Bytes;
  };
  // Each case breaks one structural rule while every field stays readable, so the reader must
  // check links, arity, codes and value widths, not just lengths. A constant's value must fit its
  // type, for example an integer in 4 bytes, or a string ending in the zero that SetStringValue
  // stores.
  const Case cases[] = {
      {"right child sharing the left child's record",
       build([&](auto& out) { PutRecord(out, 2, kOpEqual, none, 0, second, second, 0, 0); }, column,
             column)},
      {"child offset pointing at its own parent",
       build([&](auto& out) { PutRecord(out, 1, kOpNot, none, 0, second, 0, 0, 0); },
             [&](auto& out) { PutRecord(out, 1, kOpNot, none, 0, second, 0, 0, 0); }, column)},
      {"left child not where the pre-order puts it",
       build([&](auto& out) { PutRecord(out, 2, kOpEqual, none, 0, third, second, 0, 0); }, column,
             column)},
      {"binary node without a right operand",
       build([&](auto& out) { PutRecord(out, 2, kOpEqual, none, 0, second, 0, 0, 0); }, column)},
      {"unary node with two operands",
       build([&](auto& out) { PutRecord(out, 1, kOpNot, none, 0, second, third, 0, 0); }, column,
             column)},
      {"binary code on a unary node",
       build([&](auto& out) { PutRecord(out, 1, kOpAnd, none, 0, second, 0, 0, 0); }, column)},
      {"argument count beyond the bytes",
       build([&](auto& out) { PutRecord(out, 8, kFnCoalesce, none, 0, 0, 0, 0x7FFFFFFF, second); },
             column)},
      {"arguments without a first offset",
       build([&](auto& out) { PutRecord(out, 8, kFnCoalesce, none, 0, 0, 0, 1, 0); }, column)},
      {"function with too few arguments",
       build([&](auto& out) { PutRecord(out, 8, kFnReplace, none, 0, 0, 0, 1, second); }, column)},
      {"unknown function code",
       build([&](auto& out) { PutRecord(out, 8, 103, none, 0, 0, 0, 1, second); }, column)},
      {"kind 0", build([&](auto& out) { PutRecord(out, 0, 0, none, 0, 0, 0, 0, 0); })},
      {"kind 7", build([&](auto& out) { PutRecord(out, 7, 0, none, 0, 0, 0, 0, 0); })},
      {"unknown data type",
       build([&](auto& out) { PutRecord(out, 6, 0, int_value, 13, 0, 0, 0, 0); })},
      {"integer constant of two bytes", build([&](auto& out) {
         PutRecord(out, 6, 0, {1, 0}, kTypeInteger, 0, 0, 0, 0);
       })},
      {"string constant without its zero", build([&](auto& out) {
         PutRecord(out, 6, 0, {'a', 'b'}, kTypeString, 0, 0, 0, 0);
       })},
      {"CASE list outside CASE",
       build([&](auto& out) { PutRecord(out, 8, kFnUpper, none, 0, 0, 0, 1, second); },
             [&](auto& out) { PutRecord(out, 8, kCaseWhenList, none, 0, 0, 0, 1, third); },
             column)},
      {"CASE list as the root",
       build([&](auto& out) { PutRecord(out, 8, kCaseWhenList, none, 0, 0, 0, 1, second); },
             column)},
      {"sub-query node (the query does not travel)",
       build([&](auto& out) { PutRecord(out, 4, kOpInSubQuery, none, 0, 0, 0, 2, second); }, column,
             column)},
  };
  // Every case must fail with the generic tree error rather than any other message.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    EXPECT_EQ(LoadError(parser, c.Bytes), kTreeError);
  }
  // A field whose length prefix disagrees with its fixed width.
  std::vector<uint8_t> wide = build(column);
  le::PutU32(&wide[5], 2);  // TokenKind's length prefix follows the 5 bytes of TokenText
  wide.insert(wide.begin() + 10, 0);
  EXPECT_EQ(LoadError(parser, wide), kTreeError);
}

TEST_F(ExpressionParserTest, TreesBeyondTheDepthLimitAreRefused) {
  // A chain of NOT nodes, each the left child of the one before.
  auto chain = [](uint32_t length) {
    std::vector<uint8_t> out;
    for (uint32_t i = 0; i < length; ++i) {
      // Each record has an empty value and so is kSmallRecord bytes long, so the link points at
      // the record about to be written.
      uint32_t next = uint32_t(out.size() + kSmallRecord);
      PutRecord(out, kTokenKindUnary, kOpNot, {}, 0, next, 0, 0, 0);
    }
    PutRecord(out, kTokenKindColumn, 0, {}, 0, 0, 0, 0, 0);
    return out;
  };
  // length NOT nodes plus the column leaf make a chain of length + 1 nodes, so a chain of exactly
  // kMaxExpressionDepth nodes loads.
  EXPECT_EQ(LoadError(parser, chain(kMaxExpressionDepth - 1)), "");
  int32_t column = 0;
  EXPECT_EQ(LoadError(parser, chain(kMaxExpressionDepth), &column), kTreeError);
  // One more node is refused, and the column is the offset of the leaf, record number
  // kMaxExpressionDepth, the first record past the limit.
  EXPECT_EQ(column, int32_t(kMaxExpressionDepth * kSmallRecord));
  // A chain of 20000 nodes is refused with the same error.
  EXPECT_EQ(LoadError(parser, chain(20000)), kTreeError);
}

TEST(ExpressionStreamTest, ShapesFollowKindAndCode) {
  TExpToken unary(kTokenKindUnary, kOpNegate, "-1");
  // A unary node without its operand is refused. Giving it a Left child makes both it and the leaf
  // valid.
  EXPECT_FALSE(HasValidShape(unary));
  unary.Left = std::make_unique<TExpToken>(kTokenKindConstant, 0, "1");
  unary.Left->SetIntegerValue(1);
  EXPECT_TRUE(HasValidShape(unary));
  EXPECT_TRUE(HasValidShape(*unary.Left));

  TExpToken like(kTokenKindExtended, kOpLike, "LIKE");
  like.Arguments.push_back(std::make_unique<TExpToken>(kTokenKindColumn, 0, "a"));
  // The LIKE node needs two arguments, and a null second entry counts as missing.
  EXPECT_FALSE(HasValidShape(like));
  like.Arguments.push_back(nullptr);
  EXPECT_FALSE(HasValidShape(like));
  like.Arguments.back() = std::make_unique<TExpToken>(kTokenKindColumn, 0, "b");
  EXPECT_TRUE(HasValidShape(like));

  // MOD built as an infix binary node is valid once it has both operands.
  TExpToken infix_mod(kTokenKindBinary, kOpMod, "MOD");
  infix_mod.Left = std::make_unique<TExpToken>(kTokenKindColumn, 0, "a");
  infix_mod.Right = std::make_unique<TExpToken>(kTokenKindColumn, 0, "b");
  EXPECT_TRUE(HasValidShape(infix_mod));
  // A compare node that carries the LIKE code and has no children is refused.
  TExpToken compare(kTokenKindCompare, kOpLike, "LIKE");
  EXPECT_FALSE(HasValidShape(compare));
}

}  // namespace
}  // namespace varsek
