"""The varsek module against the Python database interface (PEP 249), on a local database
directory and through a real varsekserver on loopback (VARSEK_SERVER names the program)."""

import datetime
import decimal
import os
import re
import subprocess

import pytest

import varsek


@pytest.fixture(scope="module")
def server(tmp_path_factory):
    program = os.environ.get("VARSEK_SERVER")
    if not program:
        pytest.skip("VARSEK_SERVER is not set")
    directory = tmp_path_factory.mktemp("server")
    (directory / "sales").mkdir()
    process = subprocess.Popen(
        [program, "--address", "127.0.0.1", "--port", "0", "--admin-port", "0",
         "--log", str(directory / "server.log"), "--database", f"Sales={directory / 'sales'}"],
        cwd=directory, stdout=subprocess.PIPE, text=True)
    port = None
    for _ in range(2):
        match = re.match(r"Main server listening on 127\.0\.0\.1:(\d+)", process.stdout.readline())
        if match:
            port = int(match.group(1))
    assert port, "the server did not report its port"
    yield port
    process.terminate()
    process.wait(timeout=30)


_table_serial = [0]


@pytest.fixture(params=["local", "remote"])
def con(request, tmp_path):
    if request.param == "local":
        connection = varsek.connect(tmp_path / "db")
    else:
        port = request.getfixturevalue("server")
        connection = varsek.connect(host="127.0.0.1", port=port, user="Admin",
                                    password="TwHelmo", database="Sales")
    yield connection
    connection.close()


@pytest.fixture
def table(con):
    """A fresh table name (the server's database outlives a test)."""
    _table_serial[0] += 1
    return f"t{os.getpid()}_{_table_serial[0]}"


def test_module_globals_and_exception_hierarchy():
    assert varsek.apilevel == "2.0"
    assert varsek.threadsafety == 1
    assert varsek.paramstyle == "qmark"
    assert issubclass(varsek.Warning, Exception)
    assert issubclass(varsek.Error, Exception)
    assert issubclass(varsek.InterfaceError, varsek.Error)
    assert issubclass(varsek.DatabaseError, varsek.Error)
    for name in ("DataError", "OperationalError", "IntegrityError", "InternalError",
                 "ProgrammingError", "NotSupportedError"):
        assert issubclass(getattr(varsek, name), varsek.DatabaseError)
        assert getattr(varsek.Connection, name) is getattr(varsek, name)


@pytest.mark.parametrize("code,kind", [
    (9729, varsek.IntegrityError), (9732, varsek.IntegrityError),
    (11949, varsek.ProgrammingError), (11950, varsek.ProgrammingError),
    (10229, varsek.OperationalError), (10241, varsek.OperationalError),
    (10258, varsek.OperationalError), (10498, varsek.OperationalError),
    (11280, varsek.OperationalError), (11010, varsek.OperationalError),
    (9985, varsek.DataError), (8962, varsek.InternalError), (13060, varsek.DatabaseError),
])
def test_engine_codes_map_to_the_interface_exceptions(code, kind):
    error = varsek._make_error(1, code, "message")
    assert type(error) is kind
    assert error.errcode == code


def test_every_type_round_trips(con, table):
    cur = con.cursor()
    cur.execute(f"CREATE TABLE {table} (I INTEGER, L LARGEINT, F FLOAT, D DECIMAL(20,4), "
                "S VARCHAR(40), M MEMO, B BLOB, VB VARBYTES(8), Y BOOLEAN, DT DATE, TM TIME, "
                "TS TIMESTAMP)")
    row = (-5, 2**62, 2.5, decimal.Decimal("-1234.5678"), "caf\u00e9 \u263a", "m" * 2000,
           b"\x00\x01\xffz", b"\x01\x02", True, datetime.date(2024, 2, 29),
           datetime.time(13, 45, 30, 250000), datetime.datetime(1999, 12, 31, 23, 59, 58, 125000))
    params = list(row)
    params[7] = varsek.Bytes(row[7])
    cur.execute(f"INSERT INTO {table} VALUES (?,?,?,?,?,?,?,?,?,?,?,?)", params)
    assert cur.rowcount == 1
    cur.execute(f"INSERT INTO {table} VALUES (?,?,?,?,?,?,?,?,?,?,?,?)", [None] * 12)
    con.commit()
    cur.execute(f"SELECT * FROM {table} ORDER BY I DESC")
    got = cur.fetchone()
    assert got == row
    assert [type(value) for value in got] == [type(value) for value in row]
    assert cur.fetchone() == (None,) * 12
    assert cur.fetchone() is None
    # Integers beyond 64 bits have no engine type.
    with pytest.raises(varsek.DataError) as caught:
        cur.execute(f"UPDATE {table} SET D = ? WHERE I = -5", (2**64 + 1,))
    assert caught.value.errcode == 9985


def test_description_rowcount_and_type_objects(con, table):
    cur = con.cursor()
    assert cur.description is None and cur.rowcount == -1
    cur.execute(f"CREATE TABLE {table} (Id INTEGER, Name VARCHAR(10), Price FLOAT, Day DATE, "
                "Data BLOB)")
    assert cur.description is None
    cur.executemany(f"INSERT INTO {table} (Id, Name) VALUES (?, ?)",
                    [(i, f"n{i}") for i in range(5)])
    assert cur.rowcount == 5
    cur.execute(f"UPDATE {table} SET Price = 1.5 WHERE Id >= 3")
    assert cur.rowcount == 2
    cur.execute(f"SELECT Id, Name, Price, Day, Data FROM {table} WHERE Id > 100")
    assert [column[0] for column in cur.description] == ["Id", "Name", "Price", "Day", "Data"]
    assert all(len(column) == 7 for column in cur.description)
    codes = [column[1] for column in cur.description]
    assert codes[0] == varsek.NUMBER and codes[2] == varsek.NUMBER
    assert codes[1] == varsek.STRING and codes[1] != varsek.NUMBER
    assert codes[3] == varsek.DATETIME
    assert codes[4] == varsek.BINARY
    assert cur.rowcount == 0
    assert cur.fetchall() == []
    cur.execute(f"SELECT Id FROM {table} WHERE Id > 1")
    assert cur.rowcount == 3


def test_parameters_qmark_and_named(con, table):
    cur = con.cursor()
    cur.execute(f"CREATE TABLE {table} (A INTEGER, B VARCHAR(10))")
    cur.executemany(f"INSERT INTO {table} VALUES (:a, :b)",
                    [{"a": 1, "b": "x"}, {"A": 2, "B": "y"}])
    assert cur.rowcount == 2
    cur.execute(f"SELECT B FROM {table} WHERE A = :a OR B = :b", {"a": 1, "b": "y"})
    assert sorted(cur.fetchall()) == [("x",), ("y",)]
    cur.execute(f"SELECT B FROM {table} WHERE A = ?", [2])
    assert cur.fetchall() == [("y",)]
    with pytest.raises(varsek.ProgrammingError):
        cur.execute(f"SELECT B FROM {table} WHERE A = ?", (1, 2))  # one too many
    with pytest.raises(varsek.ProgrammingError):
        cur.execute(f"SELECT B FROM {table} WHERE A = :a", {"z": 1})
    with pytest.raises(varsek.ProgrammingError):
        cur.execute(f"SELECT B FROM {table} WHERE A = ?", {"a": 1})
    with pytest.raises(varsek.ProgrammingError):
        cur.execute(f"SELECT B FROM {table} WHERE A = ?", [object()])


def test_exceptions_carry_engine_codes(con, table):
    cur = con.cursor()
    cur.execute(f"CREATE TABLE {table} (Id INTEGER, PRIMARY KEY (Id))")
    cur.execute(f"INSERT INTO {table} VALUES (1)")
    with pytest.raises(varsek.IntegrityError) as caught:
        cur.execute(f"INSERT INTO {table} VALUES (1)")
    assert caught.value.errcode == 9729
    assert "9729" in str(caught.value)
    with pytest.raises(varsek.ProgrammingError) as caught:
        cur.execute("SELEKT 1")
    assert caught.value.errcode == 11949
    with pytest.raises(varsek.ProgrammingError):
        cur.fetchone()  # the failed statement left no result set
    # The cursor runs again after a failure.
    cur.execute(f"SELECT COUNT(*) FROM {table}")
    assert cur.fetchone() == (1,)


def test_transactions_commit_rollback_and_autocommit(con, table):
    cur = con.cursor()
    cur.execute(f"CREATE TABLE {table} (A INTEGER)")
    assert not con.autocommit
    cur.execute(f"INSERT INTO {table} VALUES (1)")
    assert con.in_transaction  # the insert started one
    con.rollback()
    assert not con.in_transaction
    assert cur.execute(f"SELECT COUNT(*) FROM {table}").fetchone() == (0,)
    cur.execute(f"INSERT INTO {table} VALUES (2)")
    con.commit()
    con.commit()  # nothing pending: nothing happens
    con.rollback()
    assert cur.execute(f"SELECT A FROM {table}").fetchall() == [(2,)]
    con.autocommit = True
    cur.execute(f"INSERT INTO {table} VALUES (3)")
    assert not con.in_transaction
    con.rollback()
    assert cur.execute(f"SELECT COUNT(*) FROM {table}").fetchone() == (2,)
    # Switching autocommit on commits what is pending.
    con.autocommit = False
    cur.execute(f"DELETE FROM {table} WHERE A = 3")
    con.autocommit = True
    con.autocommit = False
    con.rollback()
    assert cur.execute(f"SELECT A FROM {table}").fetchall() == [(2,)]


def test_lastrowid_only_for_autoinc_tables(con, table):
    cur = con.cursor()
    cur.execute(f"CREATE TABLE {table} (Id AUTOINC, Name VARCHAR(10))")
    cur.execute(f"CREATE TABLE {table}p (Name VARCHAR(10))")
    assert cur.lastrowid is None
    cur.execute(f"INSERT INTO {table} (Name) VALUES ('a')")
    assert cur.lastrowid == 1
    cur.execute(f"INSERT INTO {table} (Name) VALUES ('b')")
    assert cur.lastrowid == 2
    cur.execute(f"INSERT INTO {table}p VALUES ('c')")
    assert cur.lastrowid is None
    con.commit()


def test_fetching_iteration_and_context_managers(con, table):
    with con.cursor() as cur:
        cur.execute(f"CREATE TABLE {table} (A INTEGER)")
        cur.executemany(f"INSERT INTO {table} VALUES (?)", [(i,) for i in range(10)])
        con.commit()
        cur.execute(f"SELECT A FROM {table} ORDER BY A")
        assert cur.fetchone() == (0,)
        assert cur.fetchmany() == [(1,)]  # arraysize 1
        cur.arraysize = 3
        assert cur.fetchmany() == [(2,), (3,), (4,)]
        assert cur.fetchmany(2) == [(5,), (6,)]
        assert [a for (a,) in cur] == [7, 8, 9]
        assert cur.fetchall() == []
    with pytest.raises(varsek.InterfaceError):
        cur.execute(f"SELECT A FROM {table}")
    assert list(con.execute(f"SELECT A FROM {table} WHERE A < 2 ORDER BY A")) == [(0,), (1,)]


def test_connection_context_commits_or_rolls_back_and_closes(tmp_path):
    path = tmp_path / "db"
    with varsek.connect(path) as con:
        con.execute("CREATE TABLE t (A INTEGER)")
        con.execute("INSERT INTO t VALUES (1)")
    assert con.closed
    with pytest.raises(varsek.InterfaceError):
        con.cursor()
    with pytest.raises(ZeroDivisionError):
        with varsek.connect(path) as con:
            con.execute("INSERT INTO t VALUES (2)")
            1 / 0
    with varsek.connect(path) as con:
        assert con.execute("SELECT A FROM t").fetchall() == [(1,)]
        cur = con.cursor()
    # A cursor of a closed connection fails cleanly, and closing twice is harmless.
    with pytest.raises(varsek.Error):
        cur.execute("SELECT A FROM t")
    con.close()


def test_connect_arguments_and_failures(tmp_path):
    with pytest.raises(varsek.InterfaceError):
        varsek.connect()
    with pytest.raises(varsek.InterfaceError):
        varsek.connect(tmp_path, host="127.0.0.1")
    with pytest.raises(varsek.OperationalError) as caught:
        varsek.connect(tmp_path / "missing", create=False)
    assert caught.value.errcode == 11010
    with pytest.raises(varsek.OperationalError):
        varsek.connect(host="127.0.0.1", port=1, user="Admin", database="Sales")


def test_uncommitted_changes_are_rolled_back_on_close(tmp_path):
    path = tmp_path / "db"
    con = varsek.connect(path)
    con.execute("CREATE TABLE t (A INTEGER)")
    con.execute("INSERT INTO t VALUES (1)")
    con.close()
    con = varsek.connect(path)
    assert con.execute("SELECT COUNT(*) FROM t").fetchone() == (0,)
    con.close()
