/*
 * Maps statement kinds and set operations to the keyword text that messages show, and maps
 * function operator codes to the aggregate kind that a result column records.
 */
#include "engine/sql/sql_query.h"

namespace varsek {

// Each result views a string literal, so it stays valid for the whole run of the program and needs
// no owner.
std::string_view StatementKindName(TStatementKind kind) {
  switch (kind) {
    case TStatementKind::Select: return "SELECT";
    case TStatementKind::Insert: return "INSERT";
    case TStatementKind::Update: return "UPDATE";
    case TStatementKind::Delete: return "DELETE";
    case TStatementKind::CreateTable: return "CREATE TABLE";
    case TStatementKind::AlterTable: return "ALTER TABLE";
    case TStatementKind::EmptyTable: return "EMPTY TABLE";
    case TStatementKind::OptimizeTable: return "OPTIMIZE TABLE";
    case TStatementKind::ExportTable: return "EXPORT TABLE";
    case TStatementKind::ImportTable: return "IMPORT TABLE";
    case TStatementKind::VerifyTable: return "VERIFY TABLE";
    case TStatementKind::RepairTable: return "REPAIR TABLE";
    case TStatementKind::UpgradeTable: return "UPGRADE TABLE";
    case TStatementKind::DropTable: return "DROP TABLE";
    case TStatementKind::RenameTable: return "RENAME TABLE";
    case TStatementKind::CreateIndex: return "CREATE INDEX";
    case TStatementKind::DropIndex: return "DROP INDEX";
    case TStatementKind::StartTransaction: return "START TRANSACTION";
    case TStatementKind::Rollback: return "ROLLBACK";
    case TStatementKind::Commit: return "COMMIT";
    // None leaves the switch to share the empty result with any value outside the enumeration.
    case TStatementKind::None: break;
  }
  return {};
}

std::string_view SetOperationName(TSetOperation operation) {
  switch (operation) {
    // UNION DISTINCT is stored as Union too, so it is named as plain UNION.
    case TSetOperation::Union: return "UNION";
    case TSetOperation::UnionAll: return "UNION ALL";
    case TSetOperation::Intersect: return "INTERSECT";
    case TSetOperation::IntersectAll: return "INTERSECT ALL";
    case TSetOperation::Except: return "EXCEPT";
    case TSetOperation::ExceptAll: return "EXCEPT ALL";
    case TSetOperation::None: break;
  }
  return {};
}

// The seven aggregate operators map one to one; for example, kFnCount gives kAggregateCount, which
// is 8, not 7, so the kinds are not contiguous.
uint8_t AggregateKindOf(uint8_t operator_code) {
  switch (operator_code) {
    case kFnSum: return kAggregateSum;
    case kFnRunSum: return kAggregateRunSum;
    case kFnMin: return kAggregateMin;
    case kFnMax: return kAggregateMax;
    case kFnAvg: return kAggregateAvg;
    case kFnStdDev: return kAggregateStdDev;
    case kFnCount: return kAggregateCount;
    default: return kAggregateNone;
  }
}

}  // namespace varsek
