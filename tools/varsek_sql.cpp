// varsek sql DIR [--csv] [--plan] [-c TEXT | -f FILE]: the statements of TEXT, FILE or standard
// input run one after the other; the first failure prints the engine's message on stderr and
// ends the run with exit status 2. On a terminal, standard input is an interactive shell with
// line editing, history and dot commands.
#include "tools/varsek_sql.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <fstream>
#include <iostream>
#include <iterator>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "engine/core/data_directory.h"
#include "engine/core/inspection.h"
#include "engine/expr/expression_parser.h"
#include "engine/remote/remote_statement.h"
#include "engine/sql/query_result.h"
#include "engine/sql/query_statement.h"
#include "engine/sql/sql_query.h"
#include "engine/sql/sql_script.h"
#include "engine/storage/field_types.h"
#include "tools/varsek_sql_output.h"

#ifdef VARSEK_HAVE_LIBEDIT
#include <editline/readline.h>
#endif

namespace varsek::tool {

namespace {

void WriteOut(std::string_view text) { std::fwrite(text.data(), 1, text.size(), stdout); }

// A plan's lines end with CR LF inside the engine; on the terminal with LF.
std::string PlanForTerminal(const std::string& plan) {
  std::string out;
  out.reserve(plan.size() + 1);
  for (size_t i = 0; i < plan.size(); ++i) {
    if (plan[i] == '\r' && i + 1 < plan.size() && plan[i + 1] == '\n') continue;
    out += plan[i];
  }
  if (!out.empty() && out.back() != '\n') out += '\n';
  return out;
}

// How statements run and print: shared by scripts and the shell, whose dot commands change it.
struct TSqlSettings {
  TResultFormat Format = TResultFormat::Table;
  bool Plan = false;
  bool Timer = false;
};

// Prepares and executes one statement, printing its plan, its rows or its count. Engine
// failures propagate.
void RunStatement(TDataDirectory& directory, const TScriptStatement& script_statement,
                  const TSqlSettings& settings) {
  const std::unique_ptr<TQueryStatement> statement_made = MakeQueryStatement(directory);
  TQueryStatement& statement = *statement_made;
  // The rows are read once, front to back: a SELECT that can be live reads the table itself
  // instead of a copy of its rows.
  statement.SetRequestLive(true);
  // Parsed only: the execution right after resolves it against its tables.
  statement.ParseStatement(script_statement.Text, script_statement.Line, script_statement.Column);
  // VERIFY, REPAIR and UPGRADE report what they found line by line; like the counts, the lines
  // stay off stdout with CSV.
  std::FILE* note_out = settings.Format == TResultFormat::Csv ? stderr : stdout;
  statement.OnLog = [note_out](const std::string& line) {
    std::fflush(stdout);
    std::fprintf(note_out, "%s\n", line.c_str());
  };
  const std::unique_ptr<TQueryResult> result = statement.ExecuteStatement(settings.Plan);
  if (settings.Plan) WriteOut(PlanForTerminal(statement.PlanText()) + "\n");
  if (result) {
    PrintResult(result->Cursor(), settings.Format, WriteOut);
  } else {
    // With CSV, stdout holds only result sets.
    std::fflush(stdout);
    std::fprintf(note_out, "%u rows affected\n", unsigned(statement.RowsAffected()));
  }
  if (settings.Timer) {
    std::fflush(stdout);
    std::fprintf(stderr, "Time: %.3f seconds\n", statement.ExecutionTime());
  }
  std::fflush(stdout);
}

void PrintError(const std::exception& error) {
  std::fflush(stdout);
  std::fprintf(stderr, "%s\n", error.what());
  std::fflush(stderr);
}

// Every statement of the script in turn; the first failure ends the run.
int RunScript(TDataDirectory& directory, std::string_view script, const TSqlSettings& settings) {
  for (const TScriptStatement& statement : SplitSqlScript(script)) {
    try {
      RunStatement(directory, statement, settings);
    } catch (const std::exception& error) {
      PrintError(error);
      return kExitError;
    }
  }
  return kExitSuccess;
}

// --- the interactive shell ---------------------------------------------------------------------

// One line from the terminal without its line end; false at end of input.
bool ReadLine(const char* prompt, std::string& line) {
#ifdef VARSEK_HAVE_LIBEDIT
  char* text = readline(prompt);
  if (!text) return false;
  line = text;
  std::free(text);
  if (!line.empty()) add_history(line.c_str());
  return true;
#else
  std::fputs(prompt, stdout);
  std::fflush(stdout);
  return static_cast<bool>(std::getline(std::cin, line));
#endif
}

std::string Trimmed(std::string_view text) {
  const size_t first = text.find_first_not_of(" \t\r\n");
  if (first == std::string_view::npos) return {};
  const size_t last = text.find_last_not_of(" \t\r\n");
  return std::string(text.substr(first, last - first + 1));
}

std::string QuotedName(std::string_view name) {
  std::string out = "\"";
  for (char c : name) {
    if (c == '"') out += '"';
    out += c;
  }
  return out + "\"";
}

std::string IndexColumns(const TIndexDescriptor& index, std::span<const TFieldDescriptor> fields,
                         bool& on_fields) {
  std::string list;
  on_fields = index.IndexFieldCount > 0;
  for (int i = 0; i < index.IndexFieldCount && i < kMaxIndexFields; ++i) {
    const TFieldDescriptor* field = FieldByNumber(fields, index.IndexFields[size_t(i)]);
    if (!field) {
      on_fields = false;  // the default primary index on the record ID
      return {};
    }
    if (!list.empty()) list += ", ";
    list += QuotedName(field->FieldName);
    if (index.Descending || index.DescFields[size_t(i)]) list += " DESC";
  }
  return list;
}

// The table as the statements that would create it.
void PrintSchema(TDataDirectory& directory, const std::string& table) {
  const TTableOverview overview = ReadTableOverview(directory, table);
  std::string text = "CREATE TABLE " + QuotedName(table) + " (\n";
  for (size_t i = 0; i < overview.Fields.size(); ++i) {
    const TFieldDescriptor& field = overview.Fields[i];
    text += "  " + QuotedName(field.FieldName) + " ";
    text += SqlTypeName(field.FieldType, field.FieldSubType);
    if (IsSizedType(field.FieldType)) text += "(" + std::to_string(field.FieldSize) + ")";
    if (field.FieldType == kTypeBcd)
      text += "(" + std::to_string(field.FieldSize) + ", " + std::to_string(field.FieldScale) + ")";
    if (field.Required) text += " NOT NULL";
    if (i + 1 < overview.Fields.size()) text += ",";
    text += "\n";
  }
  bool on_fields = false;
  if (!overview.Indexes.empty()) {
    const std::string primary = IndexColumns(overview.Indexes[0], overview.Fields, on_fields);
    if (on_fields) {
      text.insert(text.size() - 1, ",");
      text += "  PRIMARY KEY (" + primary + ")\n";
    }
  }
  text += ");\n";
  for (size_t slot = 1; slot < overview.Indexes.size(); ++slot) {
    const TIndexDescriptor& index = overview.Indexes[slot];
    const std::string columns = IndexColumns(index, overview.Fields, on_fields);
    if (!on_fields) continue;
    text += "CREATE ";
    if (index.Unique) text += "UNIQUE ";
    if (index.NoCase) text += "NOCASE ";
    text += "INDEX " + QuotedName(index.IndexName) + " ON " + QuotedName(table) + " (" + columns +
            ");\n";
  }
  WriteOut(text);
}

bool OnOff(const std::string& word, bool& value) {
  if (word == "on") {
    value = true;
    return true;
  }
  if (word == "off") {
    value = false;
    return true;
  }
  return false;
}

constexpr const char* kShellHelp =
    ".tables          the tables of the directory\n"
    ".schema TABLE    the statements that create the table\n"
    ".plan on|off     print each statement's plan before its result\n"
    ".timer on|off    print each statement's execution time\n"
    ".quit            leave the shell (so does end of input)\n"
    "Statements end with \";\" and may span lines.\n";

// A dot command; false when it ends the shell.
bool RunDotCommand(TDataDirectory& directory, const std::string& command, TSqlSettings& settings) {
  std::vector<std::string> words;
  for (size_t at = 0; at < command.size();) {
    const size_t start = command.find_first_not_of(" \t", at);
    if (start == std::string::npos) break;
    size_t end = command.find_first_of(" \t", start);
    if (end == std::string::npos) end = command.size();
    words.push_back(command.substr(start, end - start));
    at = end;
  }
  const std::string& name = words[0];
  if (name == ".quit" || name == ".exit") return false;
  if (name == ".tables" && words.size() == 1) {
    std::vector<std::string> tables;
    directory.TableNames(tables, false);
    for (const std::string& table : tables) WriteOut(table + "\n");
  } else if (name == ".schema" && words.size() == 2) {
    PrintSchema(directory, words[1]);
  } else if (name == ".plan" && words.size() == 2 && OnOff(words[1], settings.Plan)) {
  } else if (name == ".timer" && words.size() == 2 && OnOff(words[1], settings.Timer)) {
  } else if (name == ".help") {
    WriteOut(kShellHelp);
  } else {
    std::fflush(stdout);
    std::fprintf(stderr, "unknown or incomplete command %s (.help lists the commands)\n",
                 command.c_str());
  }
  std::fflush(stdout);
  return true;
}

// Lines are gathered until the text holds a statement ended by ";"; every ended statement runs
// and an open one waits for more lines. A failure is printed and the shell goes on.
int RunShell(TDataDirectory& directory, TSqlSettings settings) {
#ifdef VARSEK_HAVE_LIBEDIT
  using_history();
  const char* home = std::getenv("HOME");
  const std::string history = home ? std::string(home) + "/.varsek_history" : std::string();
  if (!history.empty()) read_history(history.c_str());
#endif
  WriteOut("varsek sql shell: statements end with \";\", .help lists the dot commands\n");
  // The lines since the prompt was last a fresh one, and how much of them has run: positions
  // in messages count from the first of these lines, as typed.
  std::string buffer;
  size_t ran = 0;
  std::string line;
  while (ReadLine(buffer.empty() ? "varsek> " : "   ...> ", line)) {
    if (buffer.empty() && Trimmed(line).starts_with(".")) {
      try {
        if (!RunDotCommand(directory, Trimmed(line), settings)) break;
      } catch (const std::exception& error) {
        PrintError(error);
      }
      continue;
    }
    buffer += line;
    buffer += '\n';
    // Every ended statement not run yet runs; the first open one waits for more lines.
    bool open = false;
    for (const TScriptStatement& statement : SplitSqlScript(buffer)) {
      if (statement.End <= ran) continue;
      if (!statement.Ended) {
        open = true;
        break;
      }
      ran = statement.End;
      try {
        RunStatement(directory, statement, settings);
      } catch (const std::exception& error) {
        PrintError(error);
      }
    }
    if (!open) {
      buffer.clear();
      ran = 0;
    }
  }
#ifdef VARSEK_HAVE_LIBEDIT
  if (!history.empty()) write_history(history.c_str());
#endif
  return kExitSuccess;
}

std::string ReadFileText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path + ": " + std::strerror(errno));
  return std::string(std::istreambuf_iterator<char>(in), {});
}

}  // namespace

int RunSql(const TCommandLine& line) {
  const std::string* text = line.Value("-c");
  const std::string* file = line.Value("-f");
  if (text && file) throw TUsageError{"-c and -f exclude each other"};
  TSqlSettings settings;
  if (line.Flag("--csv")) settings.Format = TResultFormat::Csv;
  settings.Plan = line.Flag("--plan");

  std::string script;
  if (text) {
    script = *text;
  } else if (file) {
    script = ReadFileText(*file);
  } else if (isatty(STDIN_FILENO) != 1) {
    script.assign(std::istreambuf_iterator<char>(std::cin), {});
  }
  TToolEngine tool(line);
  TDataDirectory& directory = tool.OpenDirectory(line.Arguments[0]);
  if (!text && !file && isatty(STDIN_FILENO) == 1) return RunShell(directory, settings);
  return RunScript(directory, script, settings);
}

}  // namespace varsek::tool
