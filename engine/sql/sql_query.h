// The parsed form of one SQL statement: a tree of TDataQuery objects whose top one is the
// statement itself. The statement parser (sql_parser.h) fills the clauses; planning and
// execution read them and keep their own state in TDataQuery::Exec and in the fields marked
// "set while the query is prepared for execution".
//
// Ownership: a query owns its expression trees, its source tables, its join expressions and its
// child queries (set-operation parts, IN sub-queries, the SELECT of an INSERT). Plain pointers
// (Parent, TSourceTable::Query, TJoinExpression::Table, TExpToken::SubQuery) only refer.
#pragma once

#include <bitset>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/cursor/table_maintenance.h"
#include "engine/expr/expression_parser.h"
#include "engine/expr/expression_token.h"
#include "engine/util/date_time_text.h"

namespace varsek {

class TDataCursor;
class TFilter;
class TDataQuery;
struct TJoin;

// --- statement kinds (also the byte the prepare reply carries) ----------------------------------

enum class TStatementKind : uint8_t {
  None = 0,
  Select = 1,
  Insert = 2,
  Update = 3,
  Delete = 4,
  CreateTable = 5,
  AlterTable = 6,
  EmptyTable = 7,
  OptimizeTable = 8,
  ExportTable = 9,
  ImportTable = 10,
  VerifyTable = 11,
  RepairTable = 12,
  UpgradeTable = 13,
  DropTable = 14,
  RenameTable = 15,
  CreateIndex = 16,
  DropIndex = 17,
  StartTransaction = 18,
  Rollback = 19,
  Commit = 20,
};

// The statement's keywords as a message names them ("SELECT", "CREATE TABLE", "START
// TRANSACTION"); empty for None or an unknown value.
std::string_view StatementKindName(TStatementKind kind);

// --- set operations (the kind of a set-operation part) ------------------------------------------

enum class TSetOperation : uint8_t {
  None = 0,
  Union = 1,  // also UNION DISTINCT
  UnionAll = 2,
  Intersect = 3,
  IntersectAll = 4,
  Except = 5,
  ExceptAll = 6,
};

// "UNION", "UNION ALL", "INTERSECT", "INTERSECT ALL", "EXCEPT", "EXCEPT ALL"; empty for None.
std::string_view SetOperationName(TSetOperation operation);

// --- join kinds ---------------------------------------------------------------------------------

inline constexpr uint8_t kJoinInner = 1;
inline constexpr uint8_t kJoinLeftOuter = 2;
inline constexpr uint8_t kJoinRightOuter = 3;

// --- aggregate kinds of a result column ---------------------------------------------------------

inline constexpr uint8_t kAggregateNone = 0;
inline constexpr uint8_t kAggregateSum = 1;
inline constexpr uint8_t kAggregateRunSum = 2;
inline constexpr uint8_t kAggregateMin = 3;
inline constexpr uint8_t kAggregateMax = 4;
inline constexpr uint8_t kAggregateAvg = 5;
inline constexpr uint8_t kAggregateStdDev = 6;
inline constexpr uint8_t kAggregateCount = 8;

// The aggregate kind of an operator code (kFnSum .. kFnStdDev); kAggregateNone for any other.
uint8_t AggregateKindOf(uint8_t operator_code);

// --- defaults of the table options --------------------------------------------------------------

// kDefaultIndexPageSize and kDefaultBlobBlockSize come with table_maintenance.h,
// kDefaultDateFormat and kDefaultTimeFormat with date_time_text.h.
inline constexpr char kDefaultDelimiter = ',';
inline constexpr char kDefaultDecimalSeparator = '.';

// Index key compression as CREATE INDEX and PRIMARY KEY write it.
inline constexpr uint8_t kKeyCompressionNone = 0;
inline constexpr uint8_t kKeyCompressionDuplicateBytes = 1;
inline constexpr uint8_t kKeyCompressionTrailingBytes = 2;
inline constexpr uint8_t kKeyCompressionFull = 3;

// --- small parts --------------------------------------------------------------------------------

// A name as written (unquoted) with the position of its first character.
struct TNamedItem {
  std::string Name;
  uint32_t Line = 0;
  uint32_t Column = 0;
};

// --- SELECT parts -------------------------------------------------------------------------------

// One column of the select list.
struct TResultField {
  std::unique_ptr<TExpToken> Expression;
  std::string Alias;  // empty when none was given
  uint32_t AliasLine = 0;
  uint32_t AliasColumn = 0;
  std::string SourceText;      // the expression as written
  std::string TableQualifier;  // plain columns (and t.*): the name before "."
  std::string ColumnName;      // plain columns: the column's name ("*" for a star)
  bool IsExpression = false;   // anything but a plain column or star
  bool IsAggregate = false;    // the column is an aggregate function (AggregateKind tells which)
  bool HasAggregates = false;  // an aggregate stands anywhere in the expression
  uint8_t AggregateKind = kAggregateNone;
  bool CountAll = false;  // COUNT(*)

  // Set while the query is prepared for execution.
  TSourceTable* SourceTable = nullptr;  // plain columns: the table it was resolved in
  int16_t FieldNumber = 0;              // plain columns: the field in that table
  uint8_t DataType = 0;
  uint8_t SubType = 0;
  uint32_t Size = 0;
  uint8_t Scale = 0;
  std::vector<uint16_t> CompanionFields;  // result-table field numbers of hidden companions
};

// One table of a FROM list, or the target of INSERT/UPDATE/DELETE.
class TSourceTable {
 public:
  TDataQuery* Query = nullptr;  // the owning query
  // The name as written; with a database name it is "database\table" (one name containing the
  // backslash), and DatabaseName holds the part before the backslash.
  std::string TableName;
  std::string DatabaseName;
  std::string CorrelationName;    // the table name when none was given
  bool CorrelationGiven = false;  // AS name or a name standing after the table name
  bool Exclusive = false;
  uint16_t SequenceNumber = 0;  // 1, 2, ... in order of appearance
  uint32_t Line = 0;            // position of the table name
  uint32_t Column = 0;

  // Set while the query is executed (owned by the execution state).
  TDataCursor* Cursor = nullptr;
  std::vector<TJoin*> Joins;                  // the joins in which it drives
  std::unique_ptr<TExpToken> ExtraCondition;  // applied to each candidate row
};

// An ON condition as parsed: the joined table, its join kind and the condition. DrivingTable is
// the first table of the FROM item the join belongs to.
struct TJoinExpression {
  uint8_t Kind = kJoinInner;
  TSourceTable* DrivingTable = nullptr;
  TSourceTable* Table = nullptr;  // the joined table
  std::unique_ptr<TExpToken> Condition;
  uint32_t Line = 0;  // position of the join's first keyword
  uint32_t Column = 0;
};

// One join step as executed (built from the join expressions and the WHERE clause).
struct TJoin {
  TSourceTable* DrivingTable = nullptr;
  uint8_t Kind = kJoinInner;  // a right outer join becomes a left outer join with sides swapped
  TSourceTable* JoinedTable = nullptr;
  std::unique_ptr<TExpToken> Condition;
  TFilter* Filter = nullptr;  // the filter currently installed on the joined table's cursor
  uint8_t OptimizeLevel = kUnOptimized;
};

// A GROUP BY item: a column reference or a 1-based column number.
struct TGroupByField {
  std::string TableQualifier;
  std::string ColumnName;     // empty when a number was given
  uint32_t ColumnNumber = 0;  // 0 when a name was given
  uint32_t Line = 0;
  uint32_t Column = 0;
};

struct TOrderByField : TGroupByField {
  bool Descending = false;
};

// --- INSERT / UPDATE parts ----------------------------------------------------------------------

// A column that INSERT or UPDATE assigns; "*" (AllColumns) stands for every column of the
// target table when INSERT has no column list.
struct TUpdateField {
  std::string TableQualifier;
  std::string ColumnName;
  bool AllColumns = false;
  uint32_t Line = 0;
  uint32_t Column = 0;

  // Set while the statement is prepared for execution.
  int16_t FieldNumber = 0;
  uint8_t DataType = 0;
  uint8_t SubType = 0;
  uint32_t Size = 0;
  uint8_t Scale = 0;
};

struct TUpdateValue {
  std::unique_ptr<TExpToken> Expression;
  std::string SourceText;
};

// --- CREATE TABLE / CREATE INDEX / ALTER TABLE parts --------------------------------------------

enum class TCharCase : uint8_t { NoChange = 0, Upper = 1, Lower = 2 };

// A DEFAULT, MIN or MAX value: the text as written without quotes (with its sign, keywords such
// as CURRENT_DATE as written).
struct TColumnConstant {
  std::string Text;
  bool Quoted = false;  // a string constant
  uint32_t Line = 0;
  uint32_t Column = 0;
};

// A column definition (CREATE TABLE, ALTER TABLE ADD / REDEFINE). Every option that was not
// written is empty, so that REDEFINE changes only what it names.
struct TCreateField {
  std::string Name;
  uint32_t Line = 0;
  uint32_t Column = 0;
  std::optional<TNamedItem> NewName;  // REDEFINE old-name new-name
  bool HasType = false;               // always true in CREATE TABLE and ADD
  TSqlDataType Type;
  uint32_t Size = 0;  // CHAR/VARCHAR(n) characters, BYTES/VARBYTES(n) bytes, DECIMAL(p, s) p
  uint8_t Scale = 0;  // DECIMAL(p, s) s
  std::optional<std::string> Description;
  std::optional<bool> Required;  // true NOT NULL, false NULLABLE
  bool PrimaryKey = false;       // a one-column primary index
  bool Unique = false;           // a one-column unique index
  std::optional<TColumnConstant> DefaultValue;
  std::optional<TColumnConstant> MinValue;
  std::optional<TColumnConstant> MaxValue;
  std::optional<TCharCase> CharCase;
  std::optional<uint32_t> Compression;  // COMPRESS n (BLOB compression level, as written)
};

struct TCreateIndexField {
  std::string Name;
  bool Descending = false;
  uint32_t Line = 0;
  uint32_t Column = 0;
};

// CREATE INDEX, or a primary key of CREATE TABLE / ALTER TABLE.
struct TCreateIndex {
  std::string Name;  // the index name, or the CONSTRAINT name of a primary key (may be empty)
  bool Primary = false;
  bool Unique = false;
  bool NoCase = false;
  std::vector<TCreateIndexField> Fields;
  std::optional<uint8_t> Compression;  // kKeyCompression...
  uint32_t Line = 0;
  uint32_t Column = 0;
};

// The table options of CREATE TABLE and ALTER TABLE; for ALTER an option that is not given keeps
// the table's current value (CREATE uses the defaults above).
struct TTableOptions {
  bool HasTextIndex = false;
  std::vector<TNamedItem> TextIndexFields;
  std::optional<std::string> StopWords;  // words separated by blanks
  std::optional<std::bitset<256>> SpaceChars;
  std::optional<std::bitset<256>> IncludeChars;
  std::optional<std::string> Description;
  std::optional<uint32_t> IndexPageSize;
  std::optional<uint32_t> BlobBlockSize;
  std::optional<uint32_t> LocaleId;
  std::optional<std::string> Password;  // ENCRYPTED WITH; empty means not encrypted
  std::optional<uint32_t> UserMajorVersion;
  std::optional<uint32_t> UserMinorVersion;
  std::optional<int32_t> LastAutoInc;
};

enum class TAlterAction : uint8_t {
  AddColumn = 1,
  RedefineColumn = 2,
  DropColumn = 3,
  AddPrimaryKey = 4,
  RedefinePrimaryKey = 5,
  DropPrimaryKey = 6,
};

// One action of ALTER TABLE, in the order written.
struct TAlterItem {
  TAlterAction Action = TAlterAction::AddColumn;
  bool IfExists = false;             // REDEFINE / DROP COLUMN IF EXISTS
  bool IfNotExists = false;          // ADD COLUMN IF NOT EXISTS
  TCreateField Field;                // column actions (DROP: only the name)
  std::optional<uint32_t> Position;  // AT n (1-based)
  TCreateIndex PrimaryKey;           // primary-key actions (DROP: only the constraint name)
  uint32_t Line = 0;                 // position of ADD, REDEFINE or DROP
  uint32_t Column = 0;
};

// EXPORT TABLE and IMPORT TABLE.
struct TTransferOptions {
  std::string FileName;
  uint32_t FileLine = 0;
  uint32_t FileColumn = 0;
  char Delimiter = kDefaultDelimiter;
  bool WithHeaders = false;
  std::vector<TNamedItem> Columns;  // empty: all columns in table order
  std::string DateFormat{kDefaultDateFormat};
  std::string TimeFormat{kDefaultTimeFormat};
  char DecimalSeparator = kDefaultDecimalSeparator;
};

// --- the query ----------------------------------------------------------------------------------

class TDataQuery {
 public:
  // Out of line: Exec's type is complete only where the planner defines it.
  TDataQuery();
  ~TDataQuery();
  TDataQuery(const TDataQuery&) = delete;
  TDataQuery& operator=(const TDataQuery&) = delete;

  TStatementKind Kind = TStatementKind::None;
  TDataQuery* Parent = nullptr;  // null for the statement's top query
  std::string Text;              // from its first keyword to its end
  uint32_t Line = 0;             // position of its first keyword
  uint32_t Column = 0;

  // SELECT
  bool SelectsLastIdentity = false;  // SELECT @@IDENTITY
  bool Distinct = false;
  bool SelectAll = false;  // the select list is exactly "*"
  std::vector<TResultField> ResultFields;
  std::optional<TNamedItem> IntoTable;
  std::vector<std::unique_ptr<TSourceTable>> SourceTables;  // FROM order; DML: target first
  std::vector<TJoinExpression> Joins;
  std::unique_ptr<TExpToken> Where;
  std::vector<TGroupByField> GroupBy;
  std::unique_ptr<TExpToken> Having;
  std::vector<TOrderByField> OrderBy;
  bool OrderByNoCase = false;
  bool ImplicitOrderBy = false;  // an IN sub-query without ORDER BY is ordered by column 1
  std::optional<uint32_t> Top;
  std::optional<uint32_t> LocaleId;
  std::optional<std::string> Password;  // ENCRYPTED WITH; empty means not encrypted
  bool NoJoinOptimize = false;
  bool JoinOptimizeCosts = false;
  TSetOperation SetOperation = TSetOperation::None;     // of a set-operation part
  std::vector<std::unique_ptr<TDataQuery>> SetParts;    // the parts after the first, in order
  std::vector<std::unique_ptr<TDataQuery>> SubQueries;  // IN (SELECT ...) in order of appearance
  bool IsSubQuery = false;

  // INSERT / UPDATE / DELETE (the target is SourceTables[0])
  std::vector<TUpdateField> UpdateFields;
  std::vector<TUpdateValue> UpdateValues;
  std::unique_ptr<TDataQuery> InsertQuery;  // INSERT ... SELECT
  std::optional<uint32_t> CommitInterval;
  bool CommitFlush = false;  // COMMIT clause's FLUSH, and COMMIT [WORK] FLUSH

  // Statements naming one table: the target (also of INSERT/UPDATE/DELETE) and its position.
  TNamedItem Table;
  bool IfExists = false;
  bool IfNotExists = false;

  // CREATE TABLE / ALTER TABLE
  std::vector<TCreateField> CreateFields;
  std::vector<TCreateIndex> CreateIndexes;  // CREATE TABLE's primary key; CREATE INDEX's index
  TTableOptions TableOptions;
  std::vector<TAlterItem> AlterItems;
  bool NoBackup = false;  // ALTER TABLE, OPTIMIZE TABLE

  // Other DDL
  std::optional<TNamedItem> IndexName;        // OPTIMIZE ON, DROP INDEX t.index (none: primary)
  bool ForceIndexRebuild = false;             // REPAIR TABLE
  TNamedItem NewTableName;                    // RENAME TABLE ... TO
  bool ExclusiveTable = false;                // EXPORT / IMPORT ... EXCLUSIVE
  TTransferOptions Transfer;                  // EXPORT / IMPORT
  std::vector<TNamedItem> TransactionTables;  // START TRANSACTION WITH (empty: all tables)
};

// Visits every expression tree of the query and of its child queries (IN sub-queries,
// set-operation parts, the SELECT of an INSERT): result columns, join conditions, WHERE, HAVING,
// INSERT/UPDATE values.
void ForEachExpression(TDataQuery& query, const std::function<void(TExpToken& root)>& visit);

}  // namespace varsek
