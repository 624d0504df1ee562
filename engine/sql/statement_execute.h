// Execution of the statements that select no rows: INSERT ... VALUES, the table definition and
// maintenance statements and the transaction statements. TQueryStatement::ExecuteStatement
// hands every kind but SELECT here.
#pragma once

namespace varsek {

class TPlanText;
class TQueryStatement;

// Runs the prepared statement and sets its RowsAffected (INSERT ... SELECT, UPDATE and DELETE
// through ExecuteDataStatement, without a plan).
void ExecuteOtherStatement(TQueryStatement& statement, bool want_plan);

// The checks a prepare makes of these statements, without changing anything: the columns and
// values of INSERT ... VALUES, the definitions of CREATE TABLE, and the columns that ALTER
// TABLE, CREATE INDEX, EXPORT and IMPORT name in an existing table.
void CheckOtherStatement(TQueryStatement& statement);

// INSERT ... SELECT, UPDATE and DELETE (statement_dml.cpp): the row loop with its batched
// transactions; the plan sections of the selection go to `plan`. Sets RowsAffected.
void ExecuteDataStatement(TQueryStatement& statement, TPlanText& plan);
// The same statements resolved and verified against their tables without changing a row: the
// semantic errors a prepare reports.
void CheckDataStatement(TQueryStatement& statement);

}  // namespace varsek
