/* The C interface in brief: create a table through SQL, insert rows with bound parameters in
 * a transaction, query them and print them. Build against the installed library:
 *
 *     cc example.c $(pkg-config --cflags --libs varsek) -o example
 *     ./example [DIRECTORY]      (default: a new directory under /tmp)
 */
#define _DEFAULT_SOURCE /* mkdtemp */
#include <stdio.h>
#include <stdlib.h>
#include <varsek/varsek.h>

static int fail(varsek_conn* conn, const char* what) {
  fprintf(stderr, "%s: %s\n", what, varsek_errmsg(conn));
  varsek_close(conn);
  return 1;
}

int main(int argc, char** argv) {
  char directory[] = "/tmp/varsek-example-XXXXXX";
  const char* path = argc > 1 ? argv[1] : mkdtemp(directory);
  varsek_conn* conn = NULL;
  varsek_stmt* stmt = NULL;
  if (path == NULL) return 1;
  if (varsek_open(path, VARSEK_OPEN_CREATE, &conn) != VARSEK_OK) return fail(NULL, "open");

  if (varsek_prepare(conn, "CREATE TABLE stock (Item VARCHAR(20), Amount INTEGER, Price FLOAT)", 0,
                     &stmt) != VARSEK_OK)
    return fail(conn, "create");
  varsek_step(stmt);
  varsek_finalize(stmt);

  /* Three rows in one transaction, through one prepared statement. */
  static const char* items[] = {"bolts", "nuts", "washers"};
  static const int amounts[] = {120, 300, 75};
  static const double prices[] = {0.15, 0.05, 0.02};
  if (varsek_begin(conn) != VARSEK_OK) return fail(conn, "begin");
  if (varsek_prepare(conn, "INSERT INTO stock VALUES (:item, :amount, :price)", 0, &stmt) !=
      VARSEK_OK)
    return fail(conn, "prepare insert");
  for (int i = 0; i < 3; ++i) {
    varsek_bind_text(stmt, 1, items[i], -1);
    varsek_bind_int64(stmt, 2, amounts[i]);
    varsek_bind_double(stmt, 3, prices[i]);
    if (varsek_step(stmt) != VARSEK_DONE) {
      fprintf(stderr, "insert: %s\n", varsek_stmt_errmsg(stmt));
      varsek_rollback(conn);
      return fail(conn, "insert");
    }
    varsek_reset(stmt);
  }
  varsek_finalize(stmt);
  if (varsek_commit(conn) != VARSEK_OK) return fail(conn, "commit");

  if (varsek_prepare(conn, "SELECT Item, Amount, Price FROM stock WHERE Amount > ? ORDER BY Item",
                     0, &stmt) != VARSEK_OK)
    return fail(conn, "prepare select");
  varsek_bind_int64(stmt, 1, 100);
  while (varsek_step(stmt) == VARSEK_ROW)
    printf("%-8s %4lld %6.2f\n", varsek_column_text(stmt, 0),
           (long long)varsek_column_int64(stmt, 1), varsek_column_double(stmt, 2));
  varsek_finalize(stmt);
  varsek_close(conn);
  return 0;
}
