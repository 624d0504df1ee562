// Execution of the statements that select no rows: INSERT ... VALUES, the table definition and
// maintenance statements and the transaction statements. TQueryStatement::ExecuteStatement
// hands every kind but SELECT here.
#pragma once

namespace varsek {

class TQueryStatement;

// Runs the prepared statement and sets its RowsAffected. INSERT ... SELECT, UPDATE and DELETE
// raise VARSEK_SQLEXEC "<KIND> statements are not executed yet".
void ExecuteOtherStatement(TQueryStatement& statement, bool want_plan);

}  // namespace varsek
