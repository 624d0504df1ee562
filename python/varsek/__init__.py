"""VARSEK for Python: the database interface of PEP 249 (DB-API 2.0) over libvarsek.

    import varsek
    con = varsek.connect("/tmp/db")          # a database directory (made when missing)
    cur = con.cursor()
    cur.execute("CREATE TABLE t (Id INTEGER, Name VARCHAR(20))")
    cur.execute("INSERT INTO t VALUES (?, ?)", (1, "one"))
    con.commit()

Parameters are written "?" (paramstyle "qmark", values in a sequence) or ":name" (values in a
mapping). Transactions: with autocommit off (the default), the first INSERT, UPDATE or DELETE
after a commit or rollback starts a transaction over the database, which commit() or
rollback() ends; closing a connection rolls back what was not committed. With autocommit on,
every statement stands alone. Engine failures raise the interface's exceptions, each carrying
the engine's error code in ``errcode`` and its message.
"""

import datetime as _datetime
import time as _time

from . import _varsek

apilevel = "2.0"
threadsafety = 1  # threads may share the module, not connections
paramstyle = "qmark"  # ":name" with a mapping works as well
version = _varsek.version


# --- exceptions ---------------------------------------------------------------------------


class Warning(Exception):  # noqa: A001 - the interface names it so
    pass


class Error(Exception):
    """Every failure of the module. errcode is the engine's error code (0 when the module
    refused the call itself)."""

    def __init__(self, message="", errcode=0):
        super().__init__(message)
        self.errcode = errcode


class InterfaceError(Error):
    pass


class DatabaseError(Error):
    pass


class DataError(DatabaseError):
    pass


class OperationalError(DatabaseError):
    pass


class IntegrityError(DatabaseError):
    pass


class InternalError(DatabaseError):
    pass


class ProgrammingError(DatabaseError):
    pass


class NotSupportedError(DatabaseError):
    pass


def _error_class(code):
    if code in (9729, 9730, 9731, 9732):  # key violation, minimum, maximum, required
        return IntegrityError
    if code in (11949, 11950, 10022, 10026, 10038, 10050, 10051, 12292):
        return ProgrammingError  # SQL parse and execution errors, bad names and filters
    if code in (9985, 9998, 10000, 10029):  # values out of range or of the wrong kind
        return DataError
    if 8960 <= code < 8970:  # corrupt files
        return InternalError
    if 10200 <= code < 10300 or 10400 <= code < 10600:  # locks, rights and passwords
        return OperationalError
    if code == 10015 or 11000 <= code < 11400 or code == 12035:  # OS, network, server
        return OperationalError
    return DatabaseError


def _make_error(result, code, message):
    if result == _varsek.MISUSE:
        return ProgrammingError(message, 0)
    return _error_class(code)(message, code)


_varsek.set_error_factory(_make_error)


# --- types ----------------------------------------------------------------------------------


class _TypeObject:
    def __init__(self, *codes):
        self.codes = frozenset(codes)

    def __eq__(self, other):
        return other in self.codes if isinstance(other, int) else NotImplemented

    def __hash__(self):
        return hash(self.codes)


STRING = _TypeObject(_varsek.TYPE_TEXT)
BINARY = _TypeObject(_varsek.TYPE_BLOB)
NUMBER = _TypeObject(_varsek.TYPE_INTEGER, _varsek.TYPE_FLOAT, _varsek.TYPE_DECIMAL,
                     _varsek.TYPE_BOOLEAN)
DATETIME = _TypeObject(_varsek.TYPE_DATE, _varsek.TYPE_TIME, _varsek.TYPE_TIMESTAMP)
ROWID = _TypeObject()

Date = _datetime.date
Time = _datetime.time
Timestamp = _datetime.datetime
Binary = bytes


def DateFromTicks(ticks):
    return Date(*_time.localtime(ticks)[:3])


def TimeFromTicks(ticks):
    return Time(*_time.localtime(ticks)[3:6])


def TimestampFromTicks(ticks):
    return Timestamp(*_time.localtime(ticks)[:6])


class Bytes:
    """A byte string for BYTES and VARBYTES columns (1 to 512 bytes). Plain bytes values are
    BLOBs, which the engine keeps apart from byte strings."""

    def __init__(self, data):
        self.__varsek_bytes__ = bytes(data)


# --- connections ----------------------------------------------------------------------------


def connect(path=None, *, host=None, port=12005, user=None, password="", database=None,
            encrypted=False, compression=0, tls=False, tls_ca_file=None, tls_no_verify=False,
            create=True, autocommit=False, lock_retry_count=None, lock_wait_time=None):
    """A connection to the database directory `path` (made when missing unless create is
    False), or with host, user and database to a database of a varsekserver.
    lock_retry_count and lock_wait_time (milliseconds) say how long a record or table lock
    held by another session is waited for (engine defaults 15 and 100) before
    OperationalError."""
    if path is not None and host is not None:
        raise InterfaceError("connect() takes a path or a host, not both")
    if path is not None:
        handle = _varsek.Connection.open(str(path), create)
    elif host is not None:
        if user is None or database is None:
            raise InterfaceError("a server connection needs user and database")
        handle = _varsek.Connection.open_remote(host, port, user, password, database, encrypted,
                                                compression, tls, tls_ca_file, tls_no_verify)
    else:
        raise InterfaceError("connect() needs a path or a host")
    if lock_retry_count is not None or lock_wait_time is not None:
        handle.set_lock_retry(15 if lock_retry_count is None else lock_retry_count,
                              100 if lock_wait_time is None else lock_wait_time)
    return Connection(handle, autocommit)


class Connection:
    Warning = Warning
    Error = Error
    InterfaceError = InterfaceError
    DatabaseError = DatabaseError
    DataError = DataError
    OperationalError = OperationalError
    IntegrityError = IntegrityError
    InternalError = InternalError
    ProgrammingError = ProgrammingError
    NotSupportedError = NotSupportedError

    def __init__(self, handle, autocommit):
        self._handle = handle
        self._autocommit = bool(autocommit)

    def _open_handle(self):
        if self._handle.closed:
            raise InterfaceError("the connection is closed")
        return self._handle

    @property
    def autocommit(self):
        return self._autocommit

    @autocommit.setter
    def autocommit(self, value):
        value = bool(value)
        if value and not self._autocommit and self._open_handle().in_transaction:
            self._handle.commit()
        self._autocommit = value

    @property
    def in_transaction(self):
        return self._open_handle().in_transaction

    @property
    def closed(self):
        return self._handle.closed

    def add_password(self, password):
        """Makes an encrypted table that fits the password readable."""
        self._open_handle().add_password(password)

    def cursor(self):
        self._open_handle()
        return Cursor(self)

    def commit(self):
        if self._open_handle().in_transaction:
            self._handle.commit()

    def rollback(self):
        if self._open_handle().in_transaction:
            self._handle.rollback()

    def close(self):
        """Closes the connection; what was not committed is rolled back. Closing twice does
        nothing."""
        self._handle.close()

    def execute(self, operation, parameters=()):
        """A new cursor that ran the statement."""
        return self.cursor().execute(operation, parameters)

    def executemany(self, operation, seq_of_parameters):
        return self.cursor().executemany(operation, seq_of_parameters)

    # `with connect(...) as con:` commits when the block ends normally, rolls back when it
    # raises, and closes the connection either way.
    def __enter__(self):
        self._open_handle()
        return self

    def __exit__(self, exc_type, exc, tb):
        try:
            if not self._handle.closed:
                if exc_type is None:
                    self.commit()
                else:
                    self.rollback()
        finally:
            self.close()
        return False

    # Implicit transactions: before a data-changing statement when autocommit is off.
    def _before(self, kind):
        if (not self._autocommit and kind in _DATA_CHANGES
                and not self._handle.in_transaction):
            self._handle.begin()


_DATA_CHANGES = (_varsek.STMT_INSERT, _varsek.STMT_UPDATE, _varsek.STMT_DELETE)


class Cursor:
    arraysize = 1

    def __init__(self, connection):
        self.connection = connection
        self._statement = None
        self._sql = None
        self._row = None  # the row stepped to but not yet fetched
        self._more = False
        self._closed = False
        self.description = None
        self.rowcount = -1
        self.lastrowid = None

    # --- running statements ---

    def _check_open(self):
        if self._closed:
            raise InterfaceError("the cursor is closed")
        self.connection._open_handle()

    def _prepare(self, operation):
        if not isinstance(operation, str):
            raise ProgrammingError("the operation must be a str")
        if self._statement is not None and self._sql == operation:
            self._statement.reset()
            return self._statement
        if self._statement is not None:
            self._statement.finalize()
            self._statement = None
        self._statement = self.connection._handle.prepare(operation)
        self._sql = operation
        return self._statement

    def _bind(self, statement, parameters):
        count = statement.parameter_count
        if isinstance(parameters, dict) or (hasattr(parameters, "keys")
                                            and hasattr(parameters, "__getitem__")):
            lowered = {str(key).lower(): key for key in parameters.keys()}
            for index, name in enumerate(statement.parameter_names, start=1):
                if not name:
                    raise ProgrammingError("a \"?\" parameter needs a sequence of values")
                key = name if name in parameters else lowered.get(name.lower())
                if key is None:
                    raise ProgrammingError(f"no value for the parameter :{name}")
                statement.bind(index, parameters[key])
            return
        if isinstance(parameters, (str, bytes)):
            raise ProgrammingError("parameters must be a sequence or a mapping")
        values = list(parameters)
        if len(values) != count:
            raise ProgrammingError(
                f"the statement takes {count} parameters, {len(values)} were given")
        for index, value in enumerate(values, start=1):
            statement.bind(index, value)

    def _run(self, statement):
        self.connection._before(statement.kind)
        self._more = statement.step()
        self._row = statement.row() if self._more else None
        kind = statement.kind
        if kind == _varsek.STMT_SELECT:
            self.description = tuple((name, code, None, None, None, None, None)
                                     for name, code, _ in statement.columns())
        else:
            self.description = None
        self.rowcount = statement.changes  # a SELECT's: the rows of its result
        if kind == _varsek.STMT_INSERT:
            self.lastrowid = statement.insert_id()

    def execute(self, operation, parameters=()):
        """Prepares (or reuses, for the same text) and runs the statement. Returns the cursor."""
        self._check_open()
        self.description = None
        self.rowcount = -1
        statement = self._prepare(operation)
        self._bind(statement, parameters)
        self._run(statement)
        return self

    def executemany(self, operation, seq_of_parameters):
        """Runs the statement once per set of parameters; rowcount is the sum of the rows
        changed."""
        self._check_open()
        total = 0
        statement = None
        for parameters in seq_of_parameters:
            if statement is None:
                statement = self._prepare(operation)
            else:
                statement.reset()
            self._bind(statement, parameters)
            self._run(statement)
            if statement.kind == _varsek.STMT_SELECT:
                raise ProgrammingError("executemany() does not run SELECT statements")
            total += statement.changes
        self.rowcount = total if statement is not None else -1
        self._row = None
        self._more = False
        return self

    # --- rows ---

    def fetchone(self):
        self._check_open()
        if self._statement is None or self.description is None:
            raise ProgrammingError("no result set: execute a SELECT first")
        if self._row is None:
            return None
        row = self._row
        self._more = self._statement.step()
        self._row = self._statement.row() if self._more else None
        return row

    def fetchmany(self, size=None):
        size = self.arraysize if size is None else size
        rows = []
        while len(rows) < size:
            row = self.fetchone()
            if row is None:
                break
            rows.append(row)
        return rows

    def fetchall(self):
        rows = []
        while True:
            row = self.fetchone()
            if row is None:
                return rows
            rows.append(row)

    def __iter__(self):
        return self

    def __next__(self):
        row = self.fetchone()
        if row is None:
            raise StopIteration
        return row

    # --- the rest of the interface ---

    def close(self):
        if self._statement is not None:
            self._statement.finalize()
            self._statement = None
        self._closed = True

    def setinputsizes(self, sizes):
        pass

    def setoutputsize(self, size, column=None):
        pass

    def __enter__(self):
        return self

    def __exit__(self, exc_type, exc, tb):
        self.close()
        return False
