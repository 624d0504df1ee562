// The varsek command-line tool: tables of a database directory created, inspected, maintained,
// exported, backed up and restored from a shell. Every command opens its own engine and
// session; engine failures go to stderr as the engine's message with exit status 2, and so do
// usage errors. Each command declares its positional arguments and its own options in
// kCommands; one parser reads every command's line.
#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "engine/core/data_directory.h"
#include "engine/core/data_engine.h"
#include "engine/core/data_table.h"
#include "engine/core/inspection.h"
#include "engine/cursor/data_cursor.h"
#include "engine/storage/data_file.h"
#include "engine/storage/field_types.h"
#include "engine/storage/table_header.h"
#include "engine/util/date_time_text.h"
#include "engine/util/engine_error.h"
#include "engine/util/request_codes.h"
#include "platform/paths.h"
#include "tools/varsek_admin.h"
#include "tools/varsek_common.h"
#include "tools/varsek_export.h"
#include "tools/varsek_filter.h"
#include "tools/varsek_maintenance.h"
#include "tools/varsek_sql.h"

using namespace varsek;

namespace {

// Printed at the top of the general help and again under every usage error caught in main, so both
// show the same synopsis.
constexpr std::string_view kUsageLine = "usage: varsek [--password P] COMMAND [ARGS...]";
using tool::kExitError;
using tool::kExitSuccess;
using tool::TCommandLine;
using tool::TUsageError;

// A command: its synopsis and help, how many positional arguments it takes and the options of
// its own (blank-separated lists of those that take a value and of flags). An option the
// command declares takes precedence over the global one of the same name.
struct TCommand {
  // Matched exactly against the word that follows the global options; there is no prefix or
  // case-insensitive matching.
  std::string_view Name;
  std::string_view Synopsis;
  std::string_view Help;  // what it does and every option
  // Checked by ParseArguments only after a --help request has been ruled out, so "varsek info
  // --help" works without DIR or TABLE.
  size_t MinArguments;
  size_t MaxArguments;  // SIZE_MAX: any number
  // Receives the fully parsed line and returns the process exit status that main passes on.
  int (*Run)(const TCommandLine& line);
  // Left empty, the command accepts only the global options; the lists are searched word by word
  // by NamesOption.
  std::string_view ValueOptions = {};
  std::string_view FlagOptions = {};
};

// Flushes stdout before writing to stderr, so log lines a command already printed come out ahead
// of the error when both streams share a terminal or file. It returns kExitError so that callers
// can simply return Fail(...).
int Fail(const std::string& message) {
  std::fflush(stdout);
  std::fprintf(stderr, "%s\n", message.c_str());
  return kExitError;
}

const char* YesNo(bool value) { return value ? "yes" : "no"; }

// The text is wrapped as it is, with no escaping, so an empty description or default shows as ""
// rather than as nothing.
std::string Quoted(const std::string& text) { return "\"" + text + "\""; }

// Any stored value other than the lower and upper constants, including unexpected ones, is
// reported as "unchanged".
std::string_view CharCaseName(uint8_t char_case) {
  switch (char_case) {
    case kCharCaseLower:
      return "lower";
    case kCharCaseUpper:
      return "upper";
    default:
      return "unchanged";
  }
}

// An unrecognised code prints "unknown" instead of failing, so info still works on headers with
// values the tool has no name for.
std::string_view CompressionName(uint8_t compression) {
  switch (compression) {
    case kCompressionNone:
      return "none";
    case kCompressionDupByte:
      return "duplicate";
    case kCompressionTrailByte:
      return "trailing";
    case kCompressionFull:
      return "full";
    default:
      return "unknown";
  }
}

// "-" when the file does not exist.
std::string DiskFileSize(const std::string& engine_file_name) {
  // A path that cannot be converted to an OS path also gives "-", the same as a stat failure.
  std::string os_path;
  struct stat status;
  if (!platform::ToOsPath(engine_file_name, os_path) || stat(os_path.c_str(), &status) != 0)
    return "-";
  // st_size is widened to long long so std::to_string gets one type on every platform.
  return std::to_string(static_cast<long long>(status.st_size));
}

// The index's fields, comma-separated, a descending field marked " DESC".
std::string IndexFieldList(const TIndexDescriptor& index,
                           std::span<const TFieldDescriptor> fields) {
  std::string list;
  // The loop is bounded by both the stored count and kMaxIndexFields, so a count larger than the
  // field arrays cannot index past them.
  for (int i = 0; i < index.IndexFieldCount && i < kMaxIndexFields; ++i) {
    if (!list.empty()) list += ", ";
    // A field number with no matching descriptor is shown as "#N" and does not stop the listing.
    const TFieldDescriptor* field = FieldByNumber(fields, index.IndexFields[size_t(i)]);
    list += field ? field->FieldName : "#" + std::to_string(index.IndexFields[size_t(i)]);
    // A per-field DESC is shown only when the whole index is not descending, because desc=yes
    // already says that on the same line. For example, fields Name and Date with only Date flagged
    // and the index ascending print "Name, Date DESC".
    if (index.DescFields[size_t(i)] && !index.Descending) list += " DESC";
  }
  return list;
}

void PrintIndex(std::string_view name, const TIndexDescriptor& index,
                std::span<const TFieldDescriptor> fields) {
  // The name is printed with %.*s because a string_view need not be null-terminated; it is padded
  // to 20 columns for alignment.
  std::printf("  %-20.*s (%s) unique=%s nocase=%s desc=%s compression=%.*s\n", int(name.size()),
              name.data(), IndexFieldList(index, fields).c_str(), YesNo(index.Unique),
              YesNo(index.NoCase), YesNo(index.Descending),
              int(CompressionName(index.KeyCompression).size()),
              CompressionName(index.KeyCompression).data());
}

// --- commands ----------------------------------------------------------------------------------

// The table's header and descriptors; remotely the description the server gave the cursor
// at open (the files are the server's: their sizes show as "-").
TTableOverview OverviewOf(tool::TToolEngine& tool, const TCommandLine& line) {
  // The directory is opened through the tool engine, which applies the local or remote setup
  // chosen on the command line.
  TDataDirectory& directory = tool.OpenDirectory(line.Arguments[0]);
  if (!tool.Remote()) return ReadTableOverview(directory, line.Arguments[1]);
  // Remotely the header and descriptors come from an opened cursor rather than from the files,
  // which live on the server.
  TDataCursor cursor(directory);
  cursor.SetTableName(line.Arguments[1]);
  // The table is opened read-only, since info only reads its description.
  cursor.OpenCursor({.ReadOnly = true});
  const TDataTable& table = *cursor.Table();
  TTableOverview info;
  info.DisplayName = table.DisplayName();
  info.Header = table.DataFile().Header();
  info.Fields.assign(table.Fields().begin(), table.Fields().end());
  // The bound is inclusive: slot 0 is the primary index and slots 1 to SecondaryIndexCount are the
  // secondaries. With two secondaries, three descriptors are collected.
  for (int slot = 0; slot <= table.SecondaryIndexCount(); ++slot)
    info.Indexes.push_back(table.IndexDescriptor(slot));
  // The full-text index sits in its own slot outside that range, so it is fetched separately.
  info.TextIndex = table.IndexDescriptor(kTextIndexSlot);
  cursor.CloseCursor();
  return info;
}

int RunInfo(const TCommandLine& line) {
  // The engine object lives for the whole command, so the directory and any cursor opened through
  // it stay valid until RunInfo returns.
  tool::TToolEngine tool(line);
  const TTableOverview info = OverviewOf(tool, line);
  const TDataHeader& header = info.Header;
  const std::vector<TFieldDescriptor>& fields = info.Fields;
  const std::vector<TIndexDescriptor>& indexes = info.Indexes;
  const TIndexDescriptor& text_index = info.TextIndex;

  // The locale may be unknown to this engine; a null result prints "(not available)" instead of a
  // name.
  const TDataLocale* locale = tool.Engine().FindLocale(header.LocaleId);
  std::printf("Table %s\n", info.DisplayName.c_str());
  std::printf("  Version            %u\n", unsigned(header.FormatVersion));
  std::printf("  Record count       %d\n", header.RecordCount);
  std::printf("  Record size        %u\n", unsigned(header.RecordSize));
  std::printf("  Change counter     %d\n", header.ChangeCounter);
  std::printf("  Last updated       %s\n", TimestampToText(header.LastUpdated(), true).c_str());
  std::printf("  Encrypted          %s\n", YesNo(header.Encrypted));
  std::printf("  Locale             %u %s\n", unsigned(header.LocaleId),
              locale ? locale->Name().c_str() : "(not available)");
  std::printf("  Index page size    %u\n", unsigned(header.IndexPageSize));
  std::printf("  BLOB block size    %u\n", unsigned(header.BlobBlockSize));
  std::printf("  Description        %s\n", Quoted(header.Description).c_str());
  std::printf("  User version       %u.%u\n", unsigned(header.UserMajorVersion),
              unsigned(header.UserMinorVersion));

  std::printf("Fields\n");
  for (const TFieldDescriptor& field : fields) {
    const std::string_view type = FieldTypeName(field.FieldType, field.FieldSubType);
    std::printf(
        "  %3d %-20s %-10.*s size=%u scale=%u required=%s default=%s min=%s max=%s case=%.*s "
        "compression=%u\n",
        int(field.FieldNumber), field.FieldName.c_str(), int(type.size()), type.data(),
        unsigned(field.FieldSize), unsigned(field.FieldScale), YesNo(field.Required),
        Quoted(field.DefaultValue).c_str(), Quoted(field.MinValue).c_str(),
        Quoted(field.MaxValue).c_str(), int(CharCaseName(field.CharCase).size()),
        CharCaseName(field.CharCase).data(), unsigned(field.Compression));
  }

  std::printf("Indexes\n");
  // Slot 0 is always labelled "(primary)" whatever name its descriptor holds.
  for (size_t slot = 0; slot < indexes.size(); ++slot)
    PrintIndex(
        slot == 0 ? std::string_view("(primary)") : std::string_view(indexes[slot].IndexName),
        indexes[slot], fields);
  // A table with no full-text index has a descriptor with zero fields, so nothing is printed for
  // it.
  if (text_index.IndexFieldCount > 0) PrintIndex(kTextIndexName, text_index, fields);

  std::printf("Files\n");
  std::printf("  Data               %s\n", DiskFileSize(info.DataFileName).c_str());
  std::printf("  Indexes            %s\n", DiskFileSize(info.IndexFileName).c_str());
  std::printf("  BLOBs              %s\n", DiskFileSize(info.BlobFileName).c_str());
  return kExitSuccess;
}

// --compression N: a level from 0 to 9 (default 6).
uint8_t CompressionOf(const TCommandLine& line) {
  // Without the option the level is 6. Only a single digit is accepted, so "10", "" and "-1" are
  // all rejected.
  const std::string* text = line.Value("--compression");
  if (!text) return 6;
  if (text->size() != 1 || (*text)[0] < '0' || (*text)[0] > '9')
    throw TUsageError{"--compression takes a level from 0 to 9"};
  return uint8_t((*text)[0] - '0');
}

// --description TEXT: at most 255 characters.
std::string BackupDescriptionOf(const TCommandLine& line) {
  const std::string* text = line.Value("--description");
  if (!text) return {};
  // The limit is applied to the byte length of the string.
  if (text->size() > 255) throw TUsageError{"--description takes at most 255 characters"};
  return *text;
}

int RunBackup(const TCommandLine& line) {
  // Both options are validated before the engine is opened, so a usage error is reported without
  // touching the directory.
  const uint8_t compression = CompressionOf(line);
  const std::string description = BackupDescriptionOf(line);
  tool::TToolEngine tool(line);
  TDataDirectory& directory = tool.OpenDirectory(line.Arguments[0]);
  // Arguments[0] is DIR and Arguments[1] is FILE; every word after them names a table to include.
  std::vector<std::string> tables(line.Arguments.begin() + 2, line.Arguments.end());
  // With no tables named, every table of the directory is backed up.
  if (tables.empty()) directory.TableNames(tables, false);
  // The progress output's events report on the run; off a terminal they are written as lines, and
  // the first error is kept for the message below.
  tool::TProgressOutput output(tool::TProgressOutput::TOffTerminal::Lines);
  // A false return reports the failure through the progress events rather than by throwing, so the
  // message is taken from the output object.
  if (!directory.Backup(tool.FileName(line.Arguments[1]), description, compression, tables,
                        output.Events()))
    return Fail(output.ErrorMessage());
  return kExitSuccess;
}

int RunRestore(const TCommandLine& line) {
  tool::TToolEngine tool(line);
  TDataDirectory& directory = tool.OpenDirectory(line.Arguments[0]);
  const std::string backup_file = tool.FileName(line.Arguments[1]);
  std::vector<std::string> tables(line.Arguments.begin() + 2, line.Arguments.end());
  // With no tables named, the list is read from the backup file itself; its description and
  // creation time are read too but not used here.
  if (tables.empty()) {
    std::string description;
    double created = 0;
    ReadBackupInfo(directory, backup_file, description, created, tables);
  }
  tool::TProgressOutput output(tool::TProgressOutput::TOffTerminal::Lines);
  if (!directory.Restore(backup_file, tables, output.Events())) return Fail(output.ErrorMessage());
  return kExitSuccess;
}

int RunBackupInfo(const TCommandLine& line) {
  tool::TToolEngine tool(line);
  // Only the backup file is read, so an in-memory directory is enough and the command takes no DIR
  // argument.
  TDataDirectory& directory = tool.MemoryDirectory();
  std::string description;
  double created = 0;
  std::vector<std::string> tables;
  ReadBackupInfo(directory, tool::EngineFileName(line.Arguments[0]), description, created, tables);
  std::printf("Description        %s\n", Quoted(description).c_str());
  std::printf("Created            %s\n", TimestampToText(created, true).c_str());
  std::printf("Tables             %zu\n", tables.size());
  for (const std::string& table : tables) std::printf("  %s\n", table.c_str());
  return kExitSuccess;
}

// The order of this table is the order in which the general help lists the commands. Each entry's
// option lists are parsed only for that command, so the same option name can take a value in one
// command and not exist in another.
constexpr TCommand kCommands[] = {
    {"info", "varsek info DIR TABLE",
     "Shows a table's header values (version, record count, record size, change counter,\n"
     "last updated, encrypted, locale, index page and BLOB block sizes, description, user\n"
     "version), its fields, its indexes and the sizes of its three files.\n"
     "  DIR    the database directory\n"
     "  TABLE  the table, with or without its extension\n",
     2, 2, RunInfo},
    {"backup", "varsek backup DIR FILE [--compression N] [--description TEXT] [TABLE...]",
     "Writes the named tables of DIR (all of its tables when none are named) into the new\n"
     "backup file FILE. No table can change while it runs.\n"
     "  --compression N     0 stores the files plain, 1 to 9 compresses them (default 6)\n"
     "  --description TEXT  the backup's description (at most 255 characters)\n",
     2, SIZE_MAX, RunBackup, "--compression --description"},
    {"restore", "varsek restore DIR FILE [TABLE...]",
     "Recreates the named tables (all tables of the backup when none are named) in DIR from\n"
     "the backup file FILE. Every reader and writer of DIR is kept out while it runs.\n",
     2, SIZE_MAX, RunRestore},
    {"backup-info", "varsek backup-info FILE",
     "Shows the description, the creation time and the tables of the backup file FILE.\n", 1, 1,
     RunBackupInfo},
    {"export",
     "varsek export DIR TABLE FILE [--delimiter C] [--header] [--fields A,B] [--date-format F] "
     "[--time-format F] [--decimal C] [--index NAME] [--filter EXPR]",
     "Writes every record of TABLE into the new text file FILE, one line per record, values\n"
     "separated by the delimiter, lines ended by CR LF. Strings are in double quotes (a quote\n"
     "inside doubled), NULLs and BLOBs empty, Bytes in hexadecimal digits.\n"
     "  --delimiter C       the character between values (default \",\"; tab for a tab)\n"
     "  --header            the first line holds the field names\n"
     "  --fields A,B        these fields in this order (default: every field)\n"
     "  --date-format F     dates as F (default yyyy-mm-dd)\n"
     "  --time-format F     times as F (default hh:mm:ss.zzz ampm)\n"
     "  --decimal C         the decimal separator of numbers (default \".\")\n"
     "  --index NAME        in the order of this index (default: the primary index)\n"
     "  --filter EXPR       only the records for which the filter expression is true\n",
     3, 3, tool::RunExport, tool::kExportValueOptions, tool::kTextFlagOptions},
    {"import",
     "varsek import DIR TABLE FILE [--delimiter C] [--header] [--fields A,B] [--date-format F] "
     "[--time-format F] [--decimal C]",
     "Appends one record to TABLE for every line of the text file FILE (the format export\n"
     "writes; values may also be in single quotes). An empty value leaves the field at its\n"
     "default; lines without any value are skipped. Malformed text stops the import with the\n"
     "line and column; the records appended before stay. The records are written in batches,\n"
     "each committed whole: an import that is killed or meets a full device keeps the batches\n"
     "committed before and nothing of the one it was writing.\n"
     "  --delimiter C       the character between values (default \",\"; tab for a tab)\n"
     "  --header            the first line names the columns\n"
     "  --fields A,B        the columns without --header (default: every field in order)\n"
     "  --date-format F     dates as F (default yyyy-mm-dd)\n"
     "  --time-format F     times as F (default hh:mm:ss.zzz ampm)\n"
     "  --decimal C         the decimal separator of numbers (default \".\")\n",
     3, 3, tool::RunImport, tool::kTextValueOptions, tool::kTextFlagOptions},
    {"dump", "varsek dump DIR TABLE [--index NAME] [--filter EXPR]",
     "Writes every record of TABLE to stdout as export does, after a line of field names.\n"
     "  --index NAME        in the order of this index (default: the primary index)\n"
     "  --filter EXPR       only the records for which the filter expression is true\n",
     2, 2, tool::RunDump, tool::kFilterOptions},
    {"create",
     "varsek create DIR TABLE --field NAME:TYPE[:SIZE[:SCALE]]... [--primary FIELD[,FIELD...]]\n"
     "       [--index NAME:FIELD[,FIELD...][:OPTION[,OPTION...]]]... [--text-index FIELD[,...]]\n"
     "       [--password P] [--page-size N] [--block-size N] [--locale NAME] "
     "[--description TEXT]",
     "Creates the table TABLE in DIR. Fields are numbered in the order given.\n"
     "  --field NAME:TYPE[:SIZE[:SCALE]]  a field; TYPE one of String, FixedChar, WideString,\n"
     "                     GUID, Date, Time, Timestamp, Boolean, SmallInt, Word, Integer,\n"
     "                     AutoInc, LargeInt, Float, Currency, BCD, Bytes, VarBytes, BLOB,\n"
     "                     Memo, Graphic (any case); SIZE for String, Bytes and VarBytes,\n"
     "                     SCALE for BCD\n"
     "  --primary FIELDS   the primary index (default: on the record ID)\n"
     "  --index NAME:FIELDS[:OPTIONS]  a secondary index; OPTIONS among unique, nocase, desc,\n"
     "                     compress=none|dup|trail|full\n"
     "  --text-index FIELDS  the String and Memo fields of the full-text index\n"
     "  --password P       encrypts the table with P (the last one given); a --password\n"
     "                     before the command only adds P to the session's passwords\n"
     "  --page-size N      index page size, 1024 to 16384 (default 4096)\n"
     "  --block-size N     BLOB block size, 64 to 65536 (default 512)\n"
     "  --locale NAME      the table's locale (default: ANSI Standard)\n"
     "  --description TEXT the table's description (at most 100 characters)\n",
     2, 2, tool::RunCreate,
     "--field --primary --index --text-index --password --page-size --block-size --locale "
     "--description"},
    {"verify", "varsek verify DIR TABLE",
     "Checks the table's headers, records, indexes, BLOB chains and counters, logging every\n"
     "problem. Exit status 0 when the table is sound, 1 when a problem was found.\n",
     2, 2, tool::RunVerify},
    {"repair",
     "varsek repair DIR TABLE [--rebuild-indexes]",
     "Checks the table as verify does and fixes what it finds, rebuilding the indexes when\n"
     "they do not match the records.\n"
     "  --rebuild-indexes  rebuilds every index in any case\n",
     2,
     2,
     tool::RunRepair,
     {},
     "--rebuild-indexes"},
    {"optimize", "varsek optimize DIR TABLE [--index NAME] [--no-backup]",
     "Rewrites the table without its deleted records, stored in the order of an index, with\n"
     "freshly built indexes. The old files are kept with the extensions .dbk, .ibk, .bbk.\n"
     "  --index NAME  the index whose order the records take (default: the primary index)\n"
     "  --no-backup   deletes the old files instead of keeping them\n",
     2, 2, tool::RunOptimize, "--index", "--no-backup"},
    {"empty", "varsek empty DIR TABLE",
     "Removes every record of the table, keeping its fields and indexes.\n", 2, 2, tool::RunEmpty},
    {"delete", "varsek delete DIR TABLE", "Deletes the table's files.\n", 2, 2, tool::RunDelete},
    {"rename", "varsek rename DIR TABLE NEWNAME", "Gives the table's files the name NEWNAME.\n", 3,
     3, tool::RunRename},
    {"copy", "varsek copy DIR TABLE NEWNAME [--to DIR2]",
     "Copies the table's files under the name NEWNAME.\n"
     "  --to DIR2  the directory the copy goes to (default: DIR); with --remote the name of\n"
     "             another database of the server\n",
     3, 3, tool::RunCopy, "--to"},
    {"add-index",
     "varsek add-index DIR TABLE NAME:FIELDS[:OPTIONS] [--drop-duplicates]",
     "Adds an index (an empty NAME adds the primary index, which replaces the default one on\n"
     "the record ID). OPTIONS among unique, nocase, desc, compress=none|dup|trail|full.\n"
     "  --drop-duplicates  deletes the records whose key a unique index holds already,\n"
     "                     instead of failing\n",
     3,
     3,
     tool::RunAddIndex,
     {},
     "--drop-duplicates"},
    {"drop-index", "varsek drop-index DIR TABLE NAME",
     "Deletes the index NAME; \"\" names the primary index, which the default one on the\n"
     "record ID replaces.\n",
     3, 3, tool::RunDropIndex},
    {"sql", "varsek sql DIR [--csv] [--plan] [-c TEXT | -f FILE]",
     "Runs the SQL statements of TEXT, of FILE or of standard input, separated by \";\".\n"
     "Each SELECT's rows are printed as an aligned table with a header line; other\n"
     "statements print \"N rows affected\". The first statement that fails prints the\n"
     "engine's message on stderr and ends the run with exit status 2. On a terminal,\n"
     "without -c or -f, an interactive shell reads statements (.help lists its commands).\n"
     "  --csv     rows as CSV with a header line (NULL empty; \"N rows affected\" on stderr)\n"
     "  --plan    each statement's plan before its result\n"
     "  -c TEXT   the statements to run\n"
     "  -f FILE   the file whose statements to run\n",
     1, 1, tool::RunSql, tool::kSqlValueOptions, tool::kSqlFlagOptions},
    {"count", "varsek count DIR TABLE [--filter EXPR] [--index NAME]",
     "Shows the number of records of TABLE in DIR; with a filter, the number of records for\n"
     "which it is true and how far the indexes serve it (UN-OPTIMIZED, PARTIALLY-OPTIMIZED or\n"
     "OPTIMIZED).\n"
     "  --filter EXPR       shows only the records for which the filter expression is true\n"
     "  --index NAME        reads in the order of the named secondary index\n",
     2, 2, tool::RunCount, tool::kFilterOptions},
    {"admin", tool::kAdminSynopsis, tool::kAdminHelp, 1, SIZE_MAX, tool::RunAdmin,
     tool::kAdminValueOptions, tool::kAdminFlagOptions},
};

// Writes everything to stdout; main reaches this only from a --help or -h given before the
// command.
void PrintGeneralHelp() {
  std::printf("%.*s\n\n", int(kUsageLine.size()), kUsageLine.data());
  std::printf("Tables of a database directory from the shell.\n\n");
  std::printf("Global options:\n");
  std::printf(
      "  --password P  adds P to the session's passwords (may be repeated); with\n"
      "                --remote the login's password\n");
  std::printf("  --table-password P  adds P to the session's passwords (may be repeated)\n");
  std::printf(
      "  --remote HOST[:PORT]  runs the command through the database server (port\n"
      "                12005 by default); DIR then names one of its databases\n");
  std::printf("  --user U      the login's user name (with --remote)\n");
  std::printf(
      "  (without --password the login's password comes from VARSEK_PASSWORD or the\n"
      "   terminal; VARSEK_TABLE_PASSWORD adds a table password)\n");
  std::printf("  --encrypted   enciphers the connection (with --remote)\n");
  std::printf("  --compression N  compresses the messages at level N, 0 to 9 (with --remote)\n");
  std::printf(
      "  --tls         connects through TLS, checking the server's certificate against\n"
      "                the system's trusted certificates (with --remote)\n");
  std::printf("  --tls-ca FILE trusts the PEM certificates of FILE instead (implies --tls)\n");
  std::printf("  --help        shows this help; varsek COMMAND --help shows a command's\n\n");
  std::printf("Commands:\n");
  for (const TCommand& command : kCommands)
    std::printf("  %.*s\n", int(command.Synopsis.size()), command.Synopsis.data());
  std::printf(
      "\nLog lines go to stdout, errors to stderr with exit status 2. Long operations show a\n"
      "progress bar on a terminal.\n");
}

// Whether the blank-separated list holds the option.
bool NamesOption(std::string_view list, std::string_view option) {
  // The match is on whole blank-separated words, so "--index" does not match "--index-name". For
  // example, with the list "--compression --description" and the option "--description", the first
  // word ends at 13 and does not match, then the search resumes at 14 and the rest matches. An
  // empty list never matches.
  for (size_t at = 0; at < list.size();) {
    size_t end = list.find(' ', at);
    if (end == std::string_view::npos) end = list.size();
    if (list.substr(at, end - at) == option) return true;
    at = end + 1;
  }
  return false;
}

// Used by PrintCommandHelp to tell whether a command already documents its own form of an option.
bool DeclaresOption(const TCommand& command, std::string_view option) {
  return NamesOption(command.ValueOptions, option) || NamesOption(command.FlagOptions, option);
}

void PrintCommandHelp(const TCommand& command) {
  // The synopsis and help are string_views, hence the length-limited %.*s.
  std::printf("usage: %.*s\n\n%.*s", int(command.Synopsis.size()), command.Synopsis.data(),
              int(command.Help.size()), command.Help.data());
  // A command with a --password of its own describes both in its help.
  if (!DeclaresOption(command, "--password"))
    std::printf("  --password P        adds P to the session's passwords (may be repeated)\n");
}

// The commands whose every operation goes to the server: backup and restore, those that need
// only cursors, the table maintenance and SQL (its statements run there).
bool RunsRemotely(std::string_view command) {
  // Commands missing from this list, such as backup-info and admin, are refused in Run when
  // --remote is given.
  for (std::string_view name : {"backup", "restore", "info", "count", "dump", "export", "import",
                                "create", "verify", "repair", "optimize", "delete", "rename",
                                "copy", "empty", "add-index", "drop-index", "sql"})
    if (command == name) return true;
  return false;
}

// --remote HOST[:PORT]: the port defaults to the server's main port.
void ParseRemote(const std::string& value, tool::TRemoteTarget& remote) {
  // The last colon splits host from port, so "db1:12010" gives host "db1" and port 12010. Without
  // a colon, substr(0, npos) keeps the whole value as the host.
  const size_t colon = value.rfind(':');
  remote.Host = value.substr(0, colon);
  if (colon != std::string::npos) {
    const std::string port = value.substr(colon + 1);
    char* end = nullptr;
    // An empty port is rejected before strtol runs, and the check on end rejects trailing text
    // such as "80x".
    const long number = port.empty() ? 0 : std::strtol(port.c_str(), &end, 10);
    if (port.empty() || *end != '\0' || number < 1 || number > 65535)
      throw TUsageError{"--remote takes HOST[:PORT] with a port from 1 to 65535"};
    remote.Port = int32_t(number);
  } else {
    remote.Port = kDefaultMainPort;
  }
  // A value such as ":5000" leaves the host empty and is rejected after the port has been
  // accepted.
  if (remote.Host.empty()) throw TUsageError{"--remote takes HOST[:PORT]"};
}

// The words after the command, with the session's passwords the global options before it
// gave. Options may stand anywhere; "--" ends them. The command's own options come first, then
// the global --password and --help.
TCommandLine ParseArguments(const TCommand& command, TCommandLine globals,
                            std::span<const std::string> words) {
  // The globals are moved in, so the remote target and passwords gathered before the command name
  // carry over into the command's line.
  TCommandLine line = std::move(globals);
  bool options_done = false;
  for (size_t i = 0; i < words.size(); ++i) {
    const std::string& word = words[i];
    // A lone "-" or any word not starting with a dash is a positional argument, as is every word
    // after "--".
    if (options_done || word.size() < 2 || word[0] != '-') {
      line.Arguments.push_back(word);
      continue;
    }
    // Takes the following word as the value and advances i past it, so an option's value is never
    // also read as an argument; it throws when the option is the last word.
    const auto value = [&]() -> const std::string& {
      if (i + 1 >= words.size()) throw TUsageError{word + " needs a value"};
      return words[++i];
    };
    if (word == "--") {
      options_done = true;
    } else if (NamesOption(command.ValueOptions, word)) {
      line.Options.emplace_back(word, value());
    } else if (NamesOption(command.FlagOptions, word)) {
      line.Options.emplace_back(word, std::string());
    } else if (word == "--help" || word == "-h") {
      line.Help = true;
    } else if (word == "--password") {
      // With --remote the login's password, else a table password.
      (line.Remote.Host.empty() ? line.Passwords.emplace_back() : line.Remote.Password) = value();
    } else if (word == "--table-password") {
      line.Passwords.push_back(value());
    } else {
      throw TUsageError{"unknown option " + word};
    }
  }
  // Help skips the argument-count checks so that help is available for any command even when its
  // arguments are missing.
  if (line.Help) return line;
  if (line.Arguments.size() < command.MinArguments)
    throw TUsageError{"too few arguments for " + std::string(command.Name)};
  if (line.Arguments.size() > command.MaxArguments)
    throw TUsageError{"too many arguments for " + std::string(command.Name)};
  return line;
}

int Run(int argc, char** argv) {
  // argv[0], the program name, is left out, so words starts with the first real argument.
  const std::vector<std::string> words(argv + 1, argv + argc);
  // Global options before the command. --password is the login's once --remote is given
  // anywhere among them, else a table password.
  TCommandLine globals;
  std::vector<std::string> password_values;
  size_t at = 0;
  // The global options end at the first word that does not start with a dash; that word is taken
  // as the command name.
  while (at < words.size() && words[at].rfind("-", 0) == 0) {
    const std::string& option = words[at];
    // Help is handled as soon as it is seen, so later global options are not validated.
    if (option == "--help" || option == "-h") {
      PrintGeneralHelp();
      return kExitSuccess;
    }
    // These two are flags and take no value, so only one word is consumed.
    if (option == "--encrypted" || option == "--tls") {
      (option == "--tls" ? globals.Remote.Tls : globals.Remote.Encrypted) = true;
      ++at;
      continue;
    }
    // Every other global option takes a value, and the pair of words is consumed together below.
    if (option != "--password" && option != "--table-password" && option != "--remote" &&
        option != "--user" && option != "--compression" && option != "--tls-ca")
      throw TUsageError{"unknown option " + option};
    if (at + 1 >= words.size()) throw TUsageError{option + " needs a value"};
    const std::string& value = words[at + 1];
    // The --password values are held back until all global options have been read, because
    // --remote may come after them. For example, "--password x --remote h" makes x the login
    // password.
    if (option == "--password") password_values.push_back(value);
    if (option == "--table-password") globals.Passwords.push_back(value);
    if (option == "--remote") ParseRemote(value, globals.Remote);
    if (option == "--user") globals.Remote.User = value;
    // Naming a CA file turns TLS on as well, so --tls-ca also needs --remote.
    if (option == "--tls-ca") {
      globals.Remote.Tls = true;
      globals.Remote.TlsCaFile = value;
    }
    if (option == "--compression") {
      if (value.size() != 1 || value[0] < '0' || value[0] > '9')
        throw TUsageError{"--compression takes a level from 0 to 9"};
      globals.Remote.Compression = uint8_t(value[0] - '0');
    }
    at += 2;
  }
  const bool remote = !globals.Remote.Host.empty();
  // The connection settings only make sense with a server, so they are rejected when no --remote
  // was given.
  if (!remote && (!globals.Remote.User.empty() || globals.Remote.Encrypted ||
                  globals.Remote.Compression != 0 || globals.Remote.Tls))
    throw TUsageError{"--user, --encrypted, --compression and --tls need --remote"};
  for (const std::string& value : password_values) {
    // Remotely each value overwrites the last one, leaving the last --password as the login
    // password.
    if (remote)
      globals.Remote.Password = value;
    else
      globals.Passwords.push_back(value);
  }
  if (at >= words.size()) throw TUsageError{"no command given"};
  const std::string& name = words[at];
  const TCommand* command = nullptr;
  for (const TCommand& candidate : kCommands)
    if (candidate.Name == name) command = &candidate;
  if (!command) throw TUsageError{"unknown command " + name};
  // Checked before the command's own arguments are parsed, so an unsupported remote command fails
  // with this message rather than an option error.
  if (remote && !RunsRemotely(name)) throw TUsageError{name + " does not run through a server yet"};

  TCommandLine line = ParseArguments(*command, std::move(globals),
                                     std::span<const std::string>(words).subspan(at + 1));
  if (line.Help) {
    PrintCommandHelp(*command);
    return kExitSuccess;
  }
  // Passwords kept out of the process list: the login's from VARSEK_PASSWORD or the terminal,
  // a table password from VARSEK_TABLE_PASSWORD.
  if (remote && line.Remote.Password.empty())
    line.Remote.Password =
        tool::ReadPassword(nullptr, "VARSEK_PASSWORD", "Password for " + line.Remote.User + ": ");
  // An empty VARSEK_TABLE_PASSWORD is ignored; a set value is added after the passwords given on
  // the command line.
  if (const char* table_password = std::getenv("VARSEK_TABLE_PASSWORD");
      table_password && *table_password)
    line.Passwords.emplace_back(table_password);
  // The command runs only after every check has passed and every password has been gathered.
  return command->Run(line);
}

}  // namespace

int main(int argc, char** argv) {
  try {
    return Run(argc, argv);
  } catch (const TUsageError& error) {
    // stdout is flushed first so earlier output does not appear after the usage message.
    std::fflush(stdout);
    // Every usage error is followed by the usage line and a pointer to --help.
    std::fprintf(stderr, "varsek: %s\n%.*s (varsek --help for more)\n", error.Text.c_str(),
                 int(kUsageLine.size()), kUsageLine.data());
    return kExitError;
  } catch (const EVARSEKEngineError& error) {
    // A reason the message does not show (why a connection failed) goes on a line of its own.
    const std::string& detail = error.DetailMessage();
    // The detail is added only when it is non-empty and not already part of the message, so it is
    // never printed twice.
    if (detail.empty() || error.Message().find(detail) != std::string::npos)
      return Fail(error.what());
    return Fail(std::string(error.what()) + "\n" + detail);
  } catch (const std::exception& error) {
    // Any other standard exception reaches stderr with the same exit status as an engine error.
    return Fail(error.what());
  }
}
