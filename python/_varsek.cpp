// varsek._varsek: the C interface (varsek.h) as Python objects, for the module's database
// interface written in Python (varsek/__init__.py). Values cross as Python types; a failure
// becomes the exception the module's error factory makes from the engine's code and message.
// Calls that may wait on files or the network release the interpreter lock; each connection's
// lock keeps two threads from using it and its statements at the same time.
#include <Python.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>
#include <varsek/varsek.h>

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace py = pybind11;

namespace {

// The engine's code for a value out of range (VARSEK_OUTOFRANGE).
constexpr int kOutOfRangeCode = 9985;

// Makes the exception for (result, code, message); set by the Python side at import. A plain
// reference kept for the life of the process: no destructor may run after the interpreter
// has finished.
PyObject* error_factory = nullptr;

// The factory's result is raised as an exception of its own type, and error_already_set carries
// the pending Python error back through pybind11 to the caller; a null message becomes an empty
// string.
[[noreturn]] void RaiseFailure(int result, int code, const char* message) {
  py::object error = py::reinterpret_borrow<py::object>(error_factory)(
      result, code, message != nullptr ? message : "");
  PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(error.ptr())), error.ptr());
  throw py::error_already_set();
}

[[noreturn]] void RaiseClosed(const char* what) {
  // The temporary message string lives until the end of this full expression, that is, until the
  // exception has been built from it.
  RaiseFailure(VARSEK_MISUSE, 0, (std::string("the ") + what + " is closed").c_str());
}

class Statement;

// Shared ownership lets Prepare hand each statement a shared_ptr to its connection, so a statement
// keeps its connection alive.
class Connection : public std::enable_shared_from_this<Connection> {
 public:
  explicit Connection(varsek_conn* conn) : conn_(conn) {}
  // Closing also turns the still-open statements into closed ones, which then raise instead of
  // using a freed handle.
  ~Connection() { Close(); }

  static std::shared_ptr<Connection> Open(const std::string& path, bool create) {
    varsek_conn* conn = nullptr;
    int result;
    {
      // Opening a file may block, so other Python threads run meanwhile; without a connection
      // object, the error code and message are read through a null handle.
      py::gil_scoped_release unlocked;
      result = varsek_open(path.c_str(), create ? VARSEK_OPEN_CREATE : 0, &conn);
    }
    if (result != VARSEK_OK) RaiseFailure(result, varsek_errcode(nullptr), varsek_errmsg(nullptr));
    return std::make_shared<Connection>(conn);
  }

  static std::shared_ptr<Connection> OpenRemote(
      const std::string& host, int port, const std::string& user, const std::string& password,
      const std::string& database, bool encrypted, int compression, bool tls,
      std::optional<std::string> tls_ca_file, bool tls_no_verify) {
    // Zero-initialised so fields not set here take their zero values; the string pointers borrow
    // from the arguments, which outlive the call, and a missing CA file is passed as null.
    varsek_remote_options options{};
    options.host = host.c_str();
    options.port = port;
    options.user = user.c_str();
    options.password = password.c_str();
    options.database = database.c_str();
    options.encrypted = encrypted;
    options.compression = compression;
    options.tls = tls;
    options.tls_ca_file = tls_ca_file ? tls_ca_file->c_str() : nullptr;
    options.tls_no_verify = tls_no_verify;
    varsek_conn* conn = nullptr;
    int result;
    {
      py::gil_scoped_release unlocked;
      result = varsek_open_remote(&options, &conn);
    }
    if (result != VARSEK_OK) RaiseFailure(result, varsek_errcode(nullptr), varsek_errmsg(nullptr));
    return std::make_shared<Connection>(conn);
  }

  // Finalizes the statements still open (their objects turn closed) and closes.
  void Close();

  varsek_conn* Handle() {
    // Raises a Python exception, so it is called while the interpreter lock is still held.
    if (conn_ == nullptr) RaiseClosed("connection");
    return conn_;
  }
  std::mutex& Lock() { return lock_; }

  void Check(int result) {
    if (result != VARSEK_OK) RaiseFailure(result, varsek_errcode(conn_), varsek_errmsg(conn_));
  }

  // Runs a call of the C interface on the connection without the interpreter lock.
  template <class Call>
  int Run(Call&& call) {
    // The handle is taken before the interpreter lock is released, since a closed connection
    // raises. The connection lock is taken only after that release, so a thread waiting for it
    // blocks no other Python thread; on return the connection lock is let go before the
    // interpreter lock is taken back.
    varsek_conn* conn = Handle();
    py::gil_scoped_release unlocked;
    std::lock_guard<std::mutex> hold(lock_);
    return call(conn);
  }

  // The C function itself serves as the call, invoked with the connection handle.
  void Begin() { Check(Run(varsek_begin)); }
  void Commit() { Check(Run(varsek_commit)); }
  void Rollback() { Check(Run(varsek_rollback)); }
  void SetLockRetry(int retry_count, int wait_ms) {
    Check(
        Run([&](varsek_conn* conn) { return varsek_set_lock_retry(conn, retry_count, wait_ms); }));
  }
  // Any value other than 1 reads as False.
  bool InTransaction() { return varsek_in_transaction(Handle()) == 1; }
  bool IsRemote() { return varsek_is_remote(Handle()) == 1; }
  bool Closed() const { return conn_ == nullptr; }
  void AddPassword(const std::string& password) {
    Check(Run([&](varsek_conn* conn) { return varsek_add_password(conn, password.c_str()); }));
  }

  std::shared_ptr<Statement> Prepare(const std::string& sql);

 private:
  friend class Statement;
  varsek_conn* conn_;
  std::mutex lock_;
  std::vector<Statement*> statements_;
};

class Statement {
 public:
  Statement(std::shared_ptr<Connection> connection, varsek_stmt* stmt)
      : connection_(std::move(connection)), stmt_(stmt) {
    // Registered so that Connection::Close can turn this object closed.
    connection_->statements_.push_back(this);
  }
  ~Statement() { Finalize(); }

  void Finalize() {
    // A second Finalize, or one after the connection was closed, does nothing.
    if (stmt_ == nullptr) return;
    varsek_finalize(stmt_);
    Forget();
  }
  // The connection finalized the statement with itself.
  void Forget() {
    stmt_ = nullptr;
    auto& list = connection_->statements_;
    // Removes every occurrence of this statement from the connection's list.
    std::erase(list, this);
  }

  varsek_stmt* Handle() {
    if (stmt_ == nullptr) RaiseClosed("statement");
    return stmt_;
  }
  void Check(int result) {
    if (result != VARSEK_OK)
      RaiseFailure(result, varsek_stmt_errcode(stmt_), varsek_stmt_errmsg(stmt_));
  }

  int ParameterCount() { return varsek_parameter_count(Handle()); }
  std::vector<std::string> ParameterNames() {
    std::vector<std::string> names;
    // Parameter indexes start at 1 here, and the count is asked again on each pass.
    for (int i = 1; i <= ParameterCount(); ++i) names.emplace_back(varsek_parameter_name(stmt_, i));
    return names;
  }
  int Kind() { return varsek_stmt_kind(Handle()); }
  int64_t Changes() { return varsek_changes(Handle()); }
  std::string Plan() { return varsek_plan(Handle()); }

  // A negative answer is an error raised with the statement's own code and message; 0 means no id,
  // which Python sees as None.
  std::optional<int64_t> InsertId() {
    int64_t id = 0;
    int found;
    {
      varsek_stmt* stmt = Handle();
      py::gil_scoped_release unlocked;
      std::lock_guard<std::mutex> hold(connection_->Lock());
      found = varsek_insert_id(stmt, &id);
    }
    if (found < 0) Check(VARSEK_MISUSE);
    if (found == 0) return std::nullopt;
    return id;
  }

  void Bind(int index, const py::handle& value);

  // True with a row ready, False at the end.
  bool Step() {
    varsek_stmt* stmt = Handle();
    int result;
    {
      py::gil_scoped_release unlocked;
      std::lock_guard<std::mutex> hold(connection_->Lock());
      result = varsek_step(stmt);
    }
    // VARSEK_ROW means a row is ready and VARSEK_DONE the end; any other result but VARSEK_OK
    // raises, and VARSEK_OK reads as the end.
    if (result == VARSEK_ROW) return true;
    if (result == VARSEK_DONE) return false;
    Check(result);
    return false;
  }
  void Reset() {
    varsek_stmt* stmt = Handle();
    // Unlike Step, this holds the interpreter lock while it takes the connection lock.
    std::lock_guard<std::mutex> hold(connection_->Lock());
    Check(varsek_reset(stmt));
  }
  void ClearBindings() { Check(varsek_clear_bindings(Handle())); }

  // (name, type code, declared type) per result column.
  std::vector<py::tuple> Columns() {
    std::vector<py::tuple> columns;
    varsek_stmt* stmt = Handle();
    // Column indexes start at 0, unlike parameter indexes.
    for (int col = 0; col < varsek_column_count(stmt); ++col)
      columns.push_back(py::make_tuple(varsek_column_name(stmt, col),
                                       varsek_column_decltype_code(stmt, col),
                                       varsek_column_decltype(stmt, col)));
    return columns;
  }

  py::tuple Row();

 private:
  std::shared_ptr<Connection> connection_;
  varsek_stmt* stmt_;
};

void Connection::Close() {
  if (conn_ == nullptr) return;
  // Forget erases from statements_, so the loop runs over a copy of the list.
  for (Statement* statement : std::vector<Statement*>(statements_)) statement->Forget();
  // The statements were forgotten first, so none of them still holds the handle being closed.
  varsek_close(conn_);
  conn_ = nullptr;
}

std::shared_ptr<Statement> Connection::Prepare(const std::string& sql) {
  varsek_stmt* stmt = nullptr;
  Check(Run([&](varsek_conn* conn) { return varsek_prepare(conn, sql.c_str(), 0, &stmt); }));
  // The statement keeps its connection alive; the Python object owns the statement.
  return std::make_shared<Statement>(shared_from_this(), stmt);
}

// Cached Python types of the values.
struct PythonTypes {
  py::object date, time, datetime, decimal, bytes_wrapper;
};
PythonTypes& Types() {
  // Built on first use and never freed, so no Python object is released after the interpreter has
  // finished.
  static PythonTypes* types = nullptr;
  if (types == nullptr) {
    py::module_ datetime = py::module_::import("datetime");
    types = new PythonTypes{datetime.attr("date"), datetime.attr("time"), datetime.attr("datetime"),
                            py::module_::import("decimal").attr("Decimal"), py::none()};
  }
  return *types;
}

// The bytes of a bytes-like object (bytes, bytearray, memoryview).
std::string BytesOf(const py::handle& value) {
  // Copies the bytes out of any object with the buffer protocol; the new bytes object is owned by
  // the pybind11 wrapper and its content copied into the returned string.
  PyObject* bytes = PyBytes_FromObject(value.ptr());
  if (bytes == nullptr) throw py::error_already_set();
  return py::reinterpret_steal<py::bytes>(bytes);
}

void Statement::Bind(int index, const py::handle& value) {
  varsek_stmt* stmt = Handle();
  std::lock_guard<std::mutex> hold(connection_->Lock());
  PythonTypes& types = Types();
  int result;
  if (value.is_none()) {
    result = varsek_bind_null(stmt, index);
  } else if (PyBool_Check(value.ptr())) {
    result = varsek_bind_bool(stmt, index, value.ptr() == Py_True);
  } else if (PyLong_Check(value.ptr())) {
    int overflow = 0;
    // overflow turns nonzero for a value outside the long long range, such as 2**63, instead of a
    // Python error being set.
    const long long number = PyLong_AsLongLongAndOverflow(value.ptr(), &overflow);
    if (overflow != 0) {
      // Beyond 64 bits the engine has no integer type: "numeric value out of range".
      RaiseFailure(VARSEK_ERROR, kOutOfRangeCode,
                   ("parameter " + std::to_string(index) + ": the integer " +
                    py::str(value).cast<std::string>() + " does not fit 64 bits")
                       .c_str());
    } else {
      result = varsek_bind_int64(stmt, index, number);
    }
  } else if (PyFloat_Check(value.ptr())) {
    result = varsek_bind_double(stmt, index, PyFloat_AsDouble(value.ptr()));
  } else if (PyUnicode_Check(value.ptr())) {
    Py_ssize_t size = 0;
    // The UTF-8 buffer belongs to the str object and lives as long as value does; size excludes
    // the terminating null.
    const char* text = PyUnicode_AsUTF8AndSize(value.ptr(), &size);
    if (text == nullptr) throw py::error_already_set();
    result = varsek_bind_text(stmt, index, text, int(size));
  } else if (PyBytes_Check(value.ptr()) || PyByteArray_Check(value.ptr()) ||
             PyMemoryView_Check(value.ptr())) {
    const std::string data = BytesOf(value);
    result = varsek_bind_blob(stmt, index, data.data(), int(data.size()));
  } else if (py::isinstance(value, types.datetime)) {  // before date: a datetime is a date
    // Microseconds are truncated to milliseconds: 123456 becomes 123.
    const varsek_datetime stamp{value.attr("year").cast<int>(),
                                value.attr("month").cast<int>(),
                                value.attr("day").cast<int>(),
                                value.attr("hour").cast<int>(),
                                value.attr("minute").cast<int>(),
                                value.attr("second").cast<int>(),
                                value.attr("microsecond").cast<int>() / 1000};
    result = varsek_bind_timestamp(stmt, index, &stamp);
  } else if (py::isinstance(value, types.date)) {
    result = varsek_bind_date(stmt, index, value.attr("year").cast<int>(),
                              value.attr("month").cast<int>(), value.attr("day").cast<int>());
  } else if (py::isinstance(value, types.time)) {
    result = varsek_bind_time(stmt, index, value.attr("hour").cast<int>(),
                              value.attr("minute").cast<int>(), value.attr("second").cast<int>(),
                              value.attr("microsecond").cast<int>() / 1000);
  } else if (py::isinstance(value, types.decimal)) {
    // Passed as the Decimal's string form, so Decimal('1.50') binds as "1.50".
    result = varsek_bind_decimal(stmt, index, py::str(value).cast<std::string>().c_str());
  } else if (py::hasattr(value, "__varsek_bytes__")) {
    const std::string data = BytesOf(value.attr("__varsek_bytes__"));
    // Objects that expose their bytes through __varsek_bytes__ are bound with varsek_bind_bytes,
    // not as a BLOB.
    result = varsek_bind_bytes(stmt, index, data.data(), int(data.size()));
  } else {
    RaiseFailure(
        VARSEK_MISUSE, 0,
        ("parameter " + std::to_string(index) + ": values of type " +
         py::str(value.get_type().attr("__name__")).cast<std::string>() + " cannot be bound")
            .c_str());
  }
  // Each branch that does not raise sets result, which is checked here with the statement's error.
  Check(result);
}

py::tuple Statement::Row() {
  varsek_stmt* stmt = Handle();
  std::lock_guard<std::mutex> hold(connection_->Lock());
  PythonTypes& types = Types();
  const int count = varsek_column_count(stmt);
  py::tuple row(count);
  for (int col = 0; col < count; ++col) {
    py::object value;
    varsek_datetime when{};
    // Each value is built from the type the engine reports for this column in the current row.
    switch (varsek_column_type(stmt, col)) {
      case VARSEK_TYPE_INTEGER:
        value = py::int_(varsek_column_int64(stmt, col));
        break;
      case VARSEK_TYPE_FLOAT:
        value = py::float_(varsek_column_double(stmt, col));
        break;
      case VARSEK_TYPE_DECIMAL:
        value = types.decimal(varsek_column_text(stmt, col));
        break;
      case VARSEK_TYPE_TEXT: {
        const char* text = varsek_column_text(stmt, col);
        // surrogateescape turns bytes that are not valid UTF-8 into lone surrogates instead of
        // failing the row; the length comes from varsek_column_bytes, so embedded nulls are kept.
        PyObject* decoded =
            PyUnicode_DecodeUTF8(text, varsek_column_bytes(stmt, col), "surrogateescape");
        if (decoded == nullptr) throw py::error_already_set();
        value = py::reinterpret_steal<py::object>(decoded);
        break;
      }
      case VARSEK_TYPE_BLOB:
        value = py::bytes(static_cast<const char*>(varsek_column_blob(stmt, col)),
                          size_t(varsek_column_bytes(stmt, col)));
        break;
      case VARSEK_TYPE_BOOLEAN:
        value = py::bool_(varsek_column_int64(stmt, col) != 0);
        break;
      case VARSEK_TYPE_DATE:
        // The date fields are read first and raise on failure before a Python object is built.
        Check(varsek_column_datetime(stmt, col, &when));
        value = types.date(when.year, when.month, when.day);
        break;
      case VARSEK_TYPE_TIME:
        Check(varsek_column_datetime(stmt, col, &when));
        // Milliseconds become microseconds: 123 becomes 123000.
        value = types.time(when.hour, when.minute, when.second, when.millisecond * 1000);
        break;
      case VARSEK_TYPE_TIMESTAMP:
        Check(varsek_column_datetime(stmt, col, &when));
        value = types.datetime(when.year, when.month, when.day, when.hour, when.minute, when.second,
                               when.millisecond * 1000);
        break;
      case VARSEK_TYPE_NULL:
        value = py::none();
        break;
      default:
        // A type this switch does not know raises with the statement's error code and message.
        Check(VARSEK_MISUSE);
    }
    row[size_t(col)] = value;
  }
  return row;
}

}  // namespace

PYBIND11_MODULE(_varsek, module) {
  module.doc() = "The C interface of VARSEK; use the varsek module's database interface.";
  module.attr("version") = varsek_version();
  module.def("set_error_factory", [](py::object factory) {
    // The old factory's reference is dropped; release() hands the new reference to the global
    // without a matching decrement, so it stays alive for the process.
    Py_XDECREF(error_factory);
    error_factory = factory.release().ptr();
  });
  module.attr("TYPE_NULL") = int(VARSEK_TYPE_NULL);
  module.attr("TYPE_INTEGER") = int(VARSEK_TYPE_INTEGER);
  module.attr("TYPE_FLOAT") = int(VARSEK_TYPE_FLOAT);
  module.attr("TYPE_DECIMAL") = int(VARSEK_TYPE_DECIMAL);
  module.attr("TYPE_TEXT") = int(VARSEK_TYPE_TEXT);
  module.attr("TYPE_BLOB") = int(VARSEK_TYPE_BLOB);
  module.attr("TYPE_BOOLEAN") = int(VARSEK_TYPE_BOOLEAN);
  module.attr("TYPE_DATE") = int(VARSEK_TYPE_DATE);
  module.attr("TYPE_TIME") = int(VARSEK_TYPE_TIME);
  module.attr("TYPE_TIMESTAMP") = int(VARSEK_TYPE_TIMESTAMP);
  module.attr("MISUSE") = int(VARSEK_MISUSE);
  module.attr("STMT_SELECT") = int(VARSEK_STMT_SELECT);
  module.attr("STMT_INSERT") = int(VARSEK_STMT_INSERT);
  module.attr("STMT_UPDATE") = int(VARSEK_STMT_UPDATE);
  module.attr("STMT_DELETE") = int(VARSEK_STMT_DELETE);

  // The shared_ptr holder is what lets Prepare call shared_from_this on a connection created from
  // Python.
  py::class_<Connection, std::shared_ptr<Connection>>(module, "Connection")
      .def_static("open", &Connection::Open, py::arg("path"), py::arg("create"))
      .def_static("open_remote", &Connection::OpenRemote, py::arg("host"), py::arg("port"),
                  py::arg("user"), py::arg("password"), py::arg("database"), py::arg("encrypted"),
                  py::arg("compression"), py::arg("tls"), py::arg("tls_ca_file"),
                  py::arg("tls_no_verify"))
      .def("close", &Connection::Close)
      .def_property_readonly("closed", &Connection::Closed)
      .def("begin", &Connection::Begin)
      .def("commit", &Connection::Commit)
      .def("rollback", &Connection::Rollback)
      .def_property_readonly("in_transaction", &Connection::InTransaction)
      .def_property_readonly("is_remote", &Connection::IsRemote)
      .def("add_password", &Connection::AddPassword)
      .def("set_lock_retry", &Connection::SetLockRetry)
      .def("prepare", &Connection::Prepare);

  // A Python Statement holds its C++ object by shared_ptr, and that object holds its connection.
  py::class_<Statement, std::shared_ptr<Statement>>(module, "Statement")
      .def("finalize", &Statement::Finalize)
      .def_property_readonly("parameter_count", &Statement::ParameterCount)
      .def_property_readonly("parameter_names", &Statement::ParameterNames)
      .def_property_readonly("kind", &Statement::Kind)
      .def_property_readonly("changes", &Statement::Changes)
      .def_property_readonly("plan", &Statement::Plan)
      .def("insert_id", &Statement::InsertId)
      .def("bind", &Statement::Bind)
      .def("step", &Statement::Step)
      .def("reset", &Statement::Reset)
      .def("clear_bindings", &Statement::ClearBindings)
      .def("columns", &Statement::Columns)
      .def("row", &Statement::Row);
}
