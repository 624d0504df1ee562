// The table maintenance commands of the varsek tool: create, verify, repair, optimize, empty,
// delete, rename, copy, add-index and drop-index. Each parses its own words (the tool has taken
// the global --password and --help), runs the cursor's operation on a fresh engine and session,
// writes log lines to stdout and a progress bar on a terminal, and leaves failures to the tool,
// which prints the engine's message to stderr with exit status 2.
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "engine/core/data_directory.h"
#include "engine/core/data_engine.h"
#include "engine/core/data_session.h"
#include "engine/core/varsekcn.h"
#include "engine/cursor/data_cursor.h"
#include "engine/cursor/table_maintenance.h"
#include "engine/storage/field_types.h"
#include "engine/storage/table_header.h"
#include "engine/util/short_text.h"
#include "platform/paths.h"

namespace varsek::tool {

// A usage error of a maintenance command: the tool prints it with the command's synopsis.
struct TMaintenanceUsageError : std::runtime_error {
  explicit TMaintenanceUsageError(const std::string& text)
      : std::runtime_error("varsek: " + text + " (varsek COMMAND --help for more)") {}
};

namespace {

constexpr int kExitProblem = 1;

// The words of a command: positional arguments and options, each option with its values.
class TWords {
 public:
  explicit TWords(const std::vector<std::string>& words) : words_(words) {}

  // Takes every "--name VALUE" pair (in order) and every "--name" flag the command knows; any
  // other option is an error.
  void Parse(const std::vector<std::string_view>& with_value,
             const std::vector<std::string_view>& flags) {
    positional_.clear();
    options_.clear();
    for (size_t i = 0; i < words_.size(); ++i) {
      const std::string& word = words_[i];
      if (word == "--") {
        positional_.insert(positional_.end(), words_.begin() + std::ptrdiff_t(i + 1), words_.end());
        break;
      }
      if (word.size() < 3 || word.compare(0, 2, "--") != 0) {
        positional_.push_back(word);
        continue;
      }
      if (std::find(flags.begin(), flags.end(), word) != flags.end()) {
        options_.push_back({word, {}});
      } else if (std::find(with_value.begin(), with_value.end(), word) != with_value.end()) {
        if (i + 1 >= words_.size()) throw TMaintenanceUsageError(word + " needs a value");
        options_.push_back({word, words_[++i]});
      } else {
        throw TMaintenanceUsageError("unknown option " + word);
      }
    }
  }

  void RequireArguments(size_t count, std::string_view command) const {
    if (positional_.size() < count)
      throw TMaintenanceUsageError("too few arguments for " + std::string(command));
    if (positional_.size() > count)
      throw TMaintenanceUsageError("too many arguments for " + std::string(command));
  }
  const std::string& Argument(size_t i) const { return positional_[i]; }
  bool Flag(std::string_view name) const {
    for (const auto& option : options_)
      if (option.first == name) return true;
    return false;
  }
  // The last value of an option, or none.
  const std::string* Value(std::string_view name) const {
    const std::string* found = nullptr;
    for (const auto& option : options_)
      if (option.first == name) found = &option.second;
    return found;
  }
  std::vector<std::string> Values(std::string_view name) const {
    std::vector<std::string> values;
    for (const auto& option : options_)
      if (option.first == name) values.push_back(option.second);
    return values;
  }

 private:
  std::vector<std::string> words_;
  std::vector<std::string> positional_;
  std::vector<std::pair<std::string, std::string>> options_;
};

// An engine started for one command, with one session holding the passwords, and a directory.
class TMaintenanceEngine {
 public:
  TMaintenanceEngine(const std::vector<std::string>& passwords) {
    engine_.Startup("varsek.lck");
    session_ = engine_.CreateSession();
    for (const std::string& password : passwords) session_->AddPassword(password);
    // Every 5% on a terminal.
    session_->SetProgressSteps(20);
  }
  ~TMaintenanceEngine() {
    cursors_.clear();
    try {
      engine_.Shutdown();
    } catch (...) {
    }
  }
  TDataEngine& Engine() { return engine_; }

  TDataDirectory& OpenDirectory(const std::string& os_directory) {
    const std::filesystem::path path = std::filesystem::absolute(os_directory).lexically_normal();
    std::string name =
        path.has_filename() ? path.filename().string() : path.parent_path().filename().string();
    if (name.empty()) name = "varsek";
    if (name.size() > kMaxDatabaseNameLength) name.resize(kMaxDatabaseNameLength);
    return session_->OpenDataDirectory(name, EnginePath(os_directory), false);
  }

  // A cursor naming the table, its log and progress going to the output.
  TDataCursor& Cursor(TDataDirectory& directory, const std::string& table) {
    cursors_.push_back(std::make_unique<TDataCursor>(directory));
    TDataCursor& cursor = *cursors_.back();
    cursor.SetTableName(table);
    cursor.OnLog = [this](const std::string& line) { Log(line); };
    if (terminal_)
      cursor.OnProgress = [this](std::string_view step, int percent) { Progress(step, percent); };
    return cursor;
  }

  // A directory in the engine's form, with its trailing delimiter.
  static std::string EnginePath(const std::string& os_directory) {
    const std::filesystem::path path = std::filesystem::absolute(os_directory).lexically_normal();
    std::string engine_path = platform::FromOsPath(path.string());
    if (engine_path.empty() || engine_path.back() != '\\') engine_path += '\\';
    return engine_path;
  }

  void Log(const std::string& line) {
    EndBar();
    std::printf("%s\n", line.c_str());
    std::fflush(stdout);
  }
  void EndBar() {
    if (!bar_open_) return;
    std::printf("\n");
    bar_open_ = false;
  }

 private:
  void Progress(std::string_view step, int percent) {
    constexpr int kWidth = 30;
    const int filled = std::clamp(percent, 0, 100) * kWidth / 100;
    std::printf("\r%-40.*s [%.*s%*s] %3d%%", int(std::min<size_t>(step.size(), 40)), step.data(),
                filled, "##############################", kWidth - filled, "", percent);
    std::fflush(stdout);
    bar_open_ = true;
  }

  TDataEngine engine_;
  TDataSession* session_ = nullptr;
  std::vector<std::unique_ptr<TDataCursor>> cursors_;
  bool terminal_ = isatty(STDOUT_FILENO) == 1;
  bool bar_open_ = false;
};

std::vector<std::string> Split(std::string_view text, char separator) {
  std::vector<std::string> parts;
  size_t start = 0;
  for (;;) {
    const size_t at = text.find(separator, start);
    parts.emplace_back(text.substr(start, at == std::string_view::npos ? text.npos : at - start));
    if (at == std::string_view::npos) return parts;
    start = at + 1;
  }
}

std::string Lower(std::string_view text) {
  std::string lower(text);
  for (char& c : lower) c = char(std::tolower(static_cast<unsigned char>(c)));
  return lower;
}

uint32_t ParseNumber(const std::string& text, std::string_view what) {
  if (text.empty() || text.size() > 9 ||
      !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; }))
    throw TMaintenanceUsageError(std::string(what) + " takes a whole number, not \"" + text + "\"");
  return uint32_t(std::stoul(text));
}

struct TTypeName {
  std::string_view Name;
  uint8_t Type;
  uint8_t SubType;
};

constexpr TTypeName kTypeNames[] = {
    {"string", kTypeString, kSubtypeNone},
    {"fixedchar", kTypeString, kSubtypeFixedChar},
    {"widestring", kTypeString, kSubtypeWideChar},
    {"guid", kTypeString, kSubtypeGuid},
    {"date", kTypeDate, kSubtypeNone},
    {"time", kTypeTime, kSubtypeNone},
    {"timestamp", kTypeTimestamp, kSubtypeNone},
    {"boolean", kTypeBoolean, kSubtypeNone},
    {"smallint", kTypeSmallInt, kSubtypeNone},
    {"word", kTypeWord, kSubtypeNone},
    {"integer", kTypeInteger, kSubtypeNone},
    {"autoinc", kTypeInteger, kSubtypeAutoInc},
    {"largeint", kTypeLargeInt, kSubtypeNone},
    {"float", kTypeFloat, kSubtypeNone},
    {"currency", kTypeFloat, kSubtypeCurrency},
    {"bcd", kTypeBcd, kSubtypeNone},
    {"bytes", kTypeBytes, kSubtypeNone},
    {"varbytes", kTypeVarBytes, kSubtypeNone},
    {"blob", kTypeBlob, kSubtypeNone},
    {"memo", kTypeBlob, kSubtypeMemo},
    {"graphic", kTypeBlob, kSubtypeGraphic},
};

// NAME:TYPE[:SIZE[:SCALE]]
TFieldDescriptor ParseField(const std::string& text, int number) {
  const std::vector<std::string> parts = Split(text, ':');
  if (parts.size() < 2 || parts.size() > 4)
    throw TMaintenanceUsageError("--field takes NAME:TYPE[:SIZE[:SCALE]], not \"" + text + "\"");
  TFieldDescriptor field;
  field.FieldNumber = int16_t(number);
  field.FieldName = parts[0];
  const std::string type = Lower(parts[1]);
  const auto known = std::find_if(std::begin(kTypeNames), std::end(kTypeNames),
                                  [&](const TTypeName& name) { return name.Name == type; });
  if (known == std::end(kTypeNames))
    throw TMaintenanceUsageError("unknown field type \"" + parts[1] + "\"");
  field.FieldType = known->Type;
  field.FieldSubType = known->SubType;
  // A GUID holds its 38-character text.
  if (field.FieldSubType == kSubtypeGuid) field.FieldSize = 38;
  if (parts.size() >= 3)
    field.FieldSize = uint16_t(std::min<uint32_t>(ParseNumber(parts[2], "SIZE"), 65535));
  if (parts.size() == 4)
    field.FieldScale = uint8_t(std::min<uint32_t>(ParseNumber(parts[3], "SCALE"), 255));
  return field;
}

// The numbers of comma-separated field names; an unknown name is the engine's error.
std::vector<int16_t> FieldNumbers(TDataEngine& engine, const std::string& table,
                                  std::span<const TFieldDescriptor> fields,
                                  const std::string& list) {
  std::vector<int16_t> numbers;
  for (const std::string& name : Split(list, ',')) {
    const int number = FieldNumberOf(fields, TrimName(name));
    if (number == 0)
      engine.RaiseEngineError(VARSEK_INVALIDFIELDNAME, {.FieldName = name, .TableName = table});
    numbers.push_back(int16_t(number));
  }
  return numbers;
}

// NAME:FIELD[,FIELD...][:OPTION[,OPTION...]] with the options unique, nocase, desc and
// compress=none|dup|trail|full.
TIndexDescriptor ParseIndex(TDataEngine& engine, const std::string& table,
                            std::span<const TFieldDescriptor> fields, const std::string& text) {
  const std::vector<std::string> parts = Split(text, ':');
  if (parts.size() < 2 || parts.size() > 3)
    throw TMaintenanceUsageError(
        "an index takes NAME:FIELD[,FIELD...][:OPTION[,OPTION...]], not \"" + text + "\"");
  TIndexDescriptor index;
  index.IndexName = parts[0];
  const std::vector<int16_t> numbers = FieldNumbers(engine, table, fields, parts[1]);
  if (numbers.size() > size_t(kMaxIndexFields))
    engine.RaiseEngineError(VARSEK_INDEXLIMIT, {.TableName = table});
  index.IndexFieldCount = uint8_t(numbers.size());
  std::copy(numbers.begin(), numbers.end(), index.IndexFields.begin());
  if (parts.size() == 3) {
    for (const std::string& given : Split(parts[2], ',')) {
      const std::string option = Lower(given);
      if (option == "unique") {
        index.Unique = true;
      } else if (option == "nocase") {
        index.NoCase = true;
      } else if (option == "desc") {
        index.Descending = true;
      } else if (option == "compress=none") {
        index.KeyCompression = kCompressionNone;
      } else if (option == "compress=dup") {
        index.KeyCompression = kCompressionDupByte;
      } else if (option == "compress=trail") {
        index.KeyCompression = kCompressionTrailByte;
      } else if (option == "compress=full") {
        index.KeyCompression = kCompressionFull;
      } else {
        throw TMaintenanceUsageError("unknown index option \"" + given + "\"");
      }
    }
  }
  return index;
}

}  // namespace

int RunCreate(const std::vector<std::string>& passwords, const std::vector<std::string>& words) {
  TWords line(words);
  line.Parse({"--field", "--primary", "--index", "--text-index", "--page-size", "--block-size",
              "--locale", "--description"},
             {});
  line.RequireArguments(2, "create");
  const std::string& table = line.Argument(1);
  TTableStructure structure;
  int number = 0;
  for (const std::string& field : line.Values("--field"))
    structure.Fields.push_back(ParseField(field, ++number));
  if (structure.Fields.empty()) throw TMaintenanceUsageError("create needs at least one --field");

  TMaintenanceEngine tool(passwords);
  TDataEngine& engine = tool.Engine();
  if (const std::string* primary = line.Value("--primary")) {
    TIndexDescriptor index;
    const std::vector<int16_t> numbers = FieldNumbers(engine, table, structure.Fields, *primary);
    if (numbers.size() > size_t(kMaxIndexFields))
      engine.RaiseEngineError(VARSEK_INDEXLIMIT, {.TableName = table});
    index.IndexFieldCount = uint8_t(numbers.size());
    std::copy(numbers.begin(), numbers.end(), index.IndexFields.begin());
    index.Unique = true;
    structure.PrimaryIndex = index;
  }
  for (const std::string& index : line.Values("--index"))
    structure.SecondaryIndexes.push_back(ParseIndex(engine, table, structure.Fields, index));
  if (const std::string* text = line.Value("--text-index"))
    structure.TextIndexFields = FieldNumbers(engine, table, structure.Fields, *text);
  if (const std::string* size = line.Value("--page-size"))
    structure.IndexPageSize = ParseNumber(*size, "--page-size");
  if (const std::string* size = line.Value("--block-size"))
    structure.BlobBlockSize = ParseNumber(*size, "--block-size");
  if (const std::string* locale = line.Value("--locale")) {
    const TDataLocale* found = engine.FindLocale(*locale);
    if (!found) engine.RaiseEngineError(VARSEK_CANNOTLOADLDDRV, {.TableName = table});
    structure.LocaleId = found->Id();
  }
  if (const std::string* description = line.Value("--description"))
    structure.Description = *description;
  if (!passwords.empty()) {
    structure.Encrypted = true;
    structure.Password = passwords.back();
  }
  TDataDirectory& directory = tool.OpenDirectory(line.Argument(0));
  tool.Cursor(directory, table).CreateTable(structure);
  return 0;
}

namespace {

// Runs a command on the table DIR TABLE names, with `extra` further positional arguments.
template <class Body>
int OnTable(const std::vector<std::string>& passwords, const TWords& line, Body&& body) {
  TMaintenanceEngine tool(passwords);
  TDataDirectory& directory = tool.OpenDirectory(line.Argument(0));
  TDataCursor& cursor = tool.Cursor(directory, line.Argument(1));
  const int status = body(cursor, tool);
  tool.EndBar();
  return status;
}

}  // namespace

int RunVerify(const std::vector<std::string>& passwords, const std::vector<std::string>& words) {
  TWords line(words);
  line.Parse({}, {});
  line.RequireArguments(2, "verify");
  return OnTable(passwords, line, [](TDataCursor& cursor, TMaintenanceEngine&) {
    return cursor.RepairTable(true) ? 0 : kExitProblem;
  });
}

int RunRepair(const std::vector<std::string>& passwords, const std::vector<std::string>& words) {
  TWords line(words);
  line.Parse({}, {"--rebuild-indexes"});
  line.RequireArguments(2, "repair");
  const bool rebuild = line.Flag("--rebuild-indexes");
  return OnTable(passwords, line, [&](TDataCursor& cursor, TMaintenanceEngine&) {
    cursor.RepairTable(false, rebuild);
    return 0;
  });
}

int RunOptimize(const std::vector<std::string>& passwords, const std::vector<std::string>& words) {
  TWords line(words);
  line.Parse({"--index"}, {"--no-backup"});
  line.RequireArguments(2, "optimize");
  const std::string* index = line.Value("--index");
  const bool no_backup = line.Flag("--no-backup");
  return OnTable(passwords, line, [&](TDataCursor& cursor, TMaintenanceEngine&) {
    cursor.OptimizeTable(index ? *index : std::string(), no_backup);
    return 0;
  });
}

int RunEmpty(const std::vector<std::string>& passwords, const std::vector<std::string>& words) {
  TWords line(words);
  line.Parse({}, {});
  line.RequireArguments(2, "empty");
  return OnTable(passwords, line, [](TDataCursor& cursor, TMaintenanceEngine&) {
    cursor.OpenCursor({.Exclusive = true});
    cursor.EmptyTable();
    cursor.CloseCursor();
    return 0;
  });
}

int RunDelete(const std::vector<std::string>& passwords, const std::vector<std::string>& words) {
  TWords line(words);
  line.Parse({}, {});
  line.RequireArguments(2, "delete");
  return OnTable(passwords, line, [](TDataCursor& cursor, TMaintenanceEngine&) {
    cursor.DeleteTable();
    return 0;
  });
}

int RunRename(const std::vector<std::string>& passwords, const std::vector<std::string>& words) {
  TWords line(words);
  line.Parse({}, {});
  line.RequireArguments(3, "rename");
  return OnTable(passwords, line, [&](TDataCursor& cursor, TMaintenanceEngine&) {
    cursor.RenameTable(line.Argument(2));
    return 0;
  });
}

int RunCopy(const std::vector<std::string>& passwords, const std::vector<std::string>& words) {
  TWords line(words);
  line.Parse({"--to"}, {});
  line.RequireArguments(3, "copy");
  const std::string* to = line.Value("--to");
  return OnTable(passwords, line, [&](TDataCursor& cursor, TMaintenanceEngine&) {
    cursor.CopyTable(line.Argument(2), to ? TMaintenanceEngine::EnginePath(*to) : std::string());
    return 0;
  });
}

int RunAddIndex(const std::vector<std::string>& passwords, const std::vector<std::string>& words) {
  TWords line(words);
  line.Parse({}, {"--drop-duplicates"});
  line.RequireArguments(3, "add-index");
  const bool drop = line.Flag("--drop-duplicates");
  return OnTable(passwords, line, [&](TDataCursor& cursor, TMaintenanceEngine& tool) {
    cursor.OpenCursor({.Exclusive = true});
    const std::vector<TFieldDescriptor> fields(cursor.Table()->Fields().begin(),
                                               cursor.Table()->Fields().end());
    const TIndexDescriptor index =
        ParseIndex(tool.Engine(), cursor.Table()->DisplayName(), fields, line.Argument(2));
    const uint32_t before = cursor.RecordCount();
    if (TrimName(index.IndexName).empty())
      cursor.AddPrimaryIndex(index, drop);
    else
      cursor.AddSecondaryIndex(index, drop);
    const uint32_t dropped = before - cursor.RecordCount();
    if (dropped > 0) tool.Log(std::to_string(dropped) + " records with duplicate keys deleted");
    cursor.CloseCursor();
    return 0;
  });
}

int RunDropIndex(const std::vector<std::string>& passwords, const std::vector<std::string>& words) {
  TWords line(words);
  line.Parse({}, {});
  line.RequireArguments(3, "drop-index");
  return OnTable(passwords, line, [&](TDataCursor& cursor, TMaintenanceEngine&) {
    cursor.OpenCursor({.Exclusive = true});
    cursor.DeleteIndex(line.Argument(2));
    cursor.CloseCursor();
    return 0;
  });
}

}  // namespace varsek::tool
