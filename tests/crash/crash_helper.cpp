// The writer and checker of the crash tests, straight on the engine. Each mode opens its own
// engine and session on a database directory. The table is the one the scripts create with the
// varsek tool:
//   id Integer (primary), name String 24 ("rec" + id), counter Integer, note Memo
//   (MemoText(id, counter)), secondary indexes ByName (name) and ByCounter (counter).
// Modes:
//   append DIR TABLE LOG FIRST COUNT   appends ids FIRST .. FIRST+COUNT-1; after each append has
//                                      returned, writes the id as a line to LOG
//   check DIR TABLE [LOG]              reads every record: name and memo must belong to the id
//                                      and counter (records from id 1000000 on come from
//                                      imports, which carry no memo: theirs may be empty);
//                                      every id in LOG must be there. Prints
//                                      "records N posted L problems P"
//   thin DIR TABLE EVERY               deletes every EVERY-th record in key order (holes in the
//                                      data file)
//   alter DIR TABLE field|index        alters the table: adds the Integer field "extra" (the
//                                      records are rewritten) or the index ByNameCounter (the
//                                      index file is rebuilt in place)
//   txn DIR LOG ROUNDS                 runs ROUNDS transactions over the tables "crash" and
//                                      "tally": round r sets counter r (with its memo) on every
//                                      record of crash whose id ends in 1 and appends record r
//                                      to tally; after each commit has returned, writes r to LOG
//   txncheck DIR LOG                   the rounds are whole: tally holds 1 .. R, every record of
//                                      crash whose id ends in 1 has counter R and the others 0,
//                                      every record is whole, R is the last round logged or the
//                                      one after it. Prints "rounds R logged L problems P"
//   mixed DIR TABLE SECONDS WORKER SEED
//                                      inserts, modifies, deletes and reads for SECONDS; prints
//                                      "inserted I deleted D modified M read R conflicts C"
// Exit status 0 when all went well, 1 when a check failed, 2 when the engine raised.
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <fstream>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "engine/core/data_directory.h"
#include "engine/core/data_engine.h"
#include "engine/core/data_session.h"
#include "engine/cursor/data_cursor.h"
#include "engine/cursor/table_maintenance.h"
#include "engine/storage/blob_file.h"
#include "engine/storage/field_types.h"
#include "engine/storage/table_header.h"
#include "engine/util/engine_error.h"
#include "engine/util/error_codes.h"
#include "platform/paths.h"

using namespace varsek;

namespace {

constexpr int kId = 1, kName = 2, kCounter = 3, kNote = 4;
constexpr int32_t kFirstImportedId = 1000000;

// The memo of a record: a few lines, long enough to take one to several BLOB blocks.
std::string MemoText(int32_t id, int32_t counter) {
  std::string text;
  const int lines = 2 + (id + counter) % 9;
  for (int i = 0; i < lines; ++i)
    text += "line " + std::to_string(i) + " of record " + std::to_string(id) + " counter " +
            std::to_string(counter) + " ..........................................\r\n";
  return text;
}

std::string NameOf(int32_t id) { return "rec" + std::to_string(id); }

class TSession {
 public:
  explicit TSession(const std::string& path) {
    engine_.Startup("varsek.lck");
    TDataSession* session = engine_.CreateSession();
    directory_ = &session->OpenDataDirectory("crash", platform::FromOsPath(path), false);
  }
  TDataDirectory& Directory() { return *directory_; }

 private:
  TDataEngine engine_;
  TDataDirectory* directory_ = nullptr;
};

// A cursor freed with its scope.
class TCursor {
 public:
  TCursor(TDataDirectory& directory, const std::string& table) {
    cursor_ = TDataCursor::CreateCursor(directory);
    cursor_->SetTableName(table);
  }
  ~TCursor() {
    try {
      if (cursor_->IsOpen()) cursor_->CloseCursor();
    } catch (...) {
      // A destructor must not throw; the cursor is freed below either way.
    }
    TDataCursor::FreeCursor(cursor_);
  }
  TDataCursor* operator->() { return cursor_; }
  TDataCursor& operator*() { return *cursor_; }

 private:
  TDataCursor* cursor_;
};

int32_t GetInt(TDataCursor& cursor, int field, const uint8_t* record) {
  int32_t value = 0;
  return cursor.GetField(field, record, reinterpret_cast<uint8_t*>(&value)) ? value : 0;
}

void PutInt(TDataCursor& cursor, int field, uint8_t* record, int32_t value) {
  cursor.PutField(field, record, reinterpret_cast<const uint8_t*>(&value), sizeof value);
}

std::string GetString(TDataCursor& cursor, int field, const uint8_t* record) {
  char value[600] = {};
  if (!cursor.GetField(field, record, reinterpret_cast<uint8_t*>(value))) return {};
  return value;
}

void PutString(TDataCursor& cursor, int field, uint8_t* record, const std::string& value) {
  cursor.PutField(field, record, reinterpret_cast<const uint8_t*>(value.data()), value.size());
}

void PutMemo(TDataCursor& cursor, uint8_t* record, const std::string& text) {
  cursor.OpenBlob(kNote, record, TBlobOpenMode::ReadWrite);
  cursor.TruncateBlob(kNote, record, 0);
  cursor.PutBlob(kNote, record, 0, uint32_t(text.size()),
                 reinterpret_cast<const uint8_t*>(text.data()));
}

std::string GetMemo(TDataCursor& cursor, const uint8_t* record) {
  std::vector<uint8_t> image(record, record + cursor.RecordSize());
  const uint32_t size = cursor.OpenBlob(kNote, image.data(), TBlobOpenMode::Read);
  std::string text(size, '\0');
  cursor.GetBlob(kNote, image.data(), 0, size, reinterpret_cast<uint8_t*>(text.data()));
  cursor.FreeBlob(kNote, image.data());
  return text;
}

// Builds a new record for `id` in `record`.
void MakeRecord(TDataCursor& cursor, std::vector<uint8_t>& record, int32_t id, int32_t counter) {
  cursor.InitRecord(record.data());
  PutInt(cursor, kId, record.data(), id);
  PutString(cursor, kName, record.data(), NameOf(id));
  PutInt(cursor, kCounter, record.data(), counter);
  PutMemo(cursor, record.data(), MemoText(id, counter));
}

// The counter whose memo `memo` is, -1 when it is none of the record's.
int32_t MemoCounter(int32_t id, const std::string& memo) {
  const std::string mark = " counter ";
  const size_t at = memo.find(mark);
  if (at == std::string::npos) return -1;
  const int32_t counter = std::atoi(memo.c_str() + at + mark.size());
  return memo == MemoText(id, counter) ? counter : -1;
}

// The problem with a record as read, empty when it is whole. A memo is read as it is stored
// now: while other processes write (allow_newer), it may be that of a later counter.
std::string RecordProblem(TDataCursor& cursor, const uint8_t* record, bool allow_newer = false) {
  const int32_t id = GetInt(cursor, kId, record);
  const int32_t counter = GetInt(cursor, kCounter, record);
  if (GetString(cursor, kName, record) != NameOf(id))
    return "record " + std::to_string(id) + " has the name \"" + GetString(cursor, kName, record) +
           "\"";
  const std::string memo = GetMemo(cursor, record);
  if (memo != MemoText(id, counter) && !(id >= kFirstImportedId && memo.empty()) &&
      !(allow_newer && MemoCounter(id, memo) > counter))
    return "record " + std::to_string(id) + " has a memo that is not that of counter " +
           std::to_string(counter);
  return {};
}

int RunAppend(const std::vector<std::string>& args) {
  if (args.size() != 5) return 2;
  TSession session(args[0]);
  TCursor cursor(session.Directory(), args[1]);
  const int log = open(args[2].c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
  if (log < 0) {
    std::perror(args[2].c_str());
    return 2;
  }
  const int32_t first = std::atoi(args[3].c_str());
  const int32_t count = std::atoi(args[4].c_str());
  cursor->OpenCursor();
  std::vector<uint8_t> record(cursor->RecordSize());
  for (int32_t id = first; id < first + count; ++id) {
    MakeRecord(*cursor, record, id, 0);
    cursor->AppendRecord(record.data());
    // The post has returned: from now on the record must survive a crash of this process.
    const std::string line = std::to_string(id) + "\n";
    if (write(log, line.data(), line.size()) != ssize_t(line.size())) return 2;
  }
  close(log);
  return 0;
}

int RunCheck(const std::vector<std::string>& args) {
  if (args.size() < 2 || args.size() > 3) return 2;
  TSession session(args[0]);
  TCursor cursor(session.Directory(), args[1]);
  cursor->OpenCursor({.ReadOnly = true});
  std::vector<uint8_t> record(cursor->RecordSize());
  std::set<int32_t> ids;
  int problems = 0;
  cursor->SetToBegin();
  while (cursor->GetNextRecord(record.data()) == 0) {
    const int32_t id = GetInt(*cursor, kId, record.data());
    if (!ids.insert(id).second) {
      std::printf("record %d is there twice\n", id);
      ++problems;
    }
    if (const std::string problem = RecordProblem(*cursor, record.data()); !problem.empty()) {
      std::printf("%s\n", problem.c_str());
      ++problems;
    }
  }
  if (ids.size() != cursor->RecordCount()) {
    std::printf("the primary index gives %zu records, the record count is %u\n", ids.size(),
                cursor->RecordCount());
    ++problems;
  }
  size_t logged = 0;
  if (args.size() == 3) {
    std::ifstream log(args[2]);
    std::string line;
    while (std::getline(log, line)) {
      // A last line without its newline was being written when the writer died.
      if (line.empty() || log.eof()) continue;
      ++logged;
      if (!ids.count(std::atoi(line.c_str()))) {
        std::printf("posted record %s is lost\n", line.c_str());
        ++problems;
      }
    }
  }
  std::printf("records %zu posted %zu problems %d\n", ids.size(), logged, problems);
  return problems == 0 ? 0 : 1;
}

int RunThin(const std::vector<std::string>& args) {
  if (args.size() != 3) return 2;
  TSession session(args[0]);
  TCursor cursor(session.Directory(), args[1]);
  const int every = std::atoi(args[2].c_str());
  if (every < 1) return 2;
  cursor->OpenCursor();
  std::vector<uint8_t> record(cursor->RecordSize());
  std::vector<int32_t> doomed;
  cursor->SetToBegin();
  for (int n = 1; cursor->GetNextRecord(record.data()) == 0; ++n)
    if (n % every == 0) doomed.push_back(GetInt(*cursor, kId, record.data()));
  std::vector<uint8_t> search(cursor->RecordSize());
  for (const int32_t id : doomed) {
    cursor->InitRecord(search.data());
    PutInt(*cursor, kId, search.data(), id);
    if (!cursor->Find(search.data(), false, 1, false, 0, record.data())) return 1;
    cursor->DeleteRecord(record.data());
  }
  return 0;
}

bool InRound(int32_t id) { return id % 10 == 1; }

int RunTransactions(const std::vector<std::string>& args) {
  if (args.size() != 3) return 2;
  TSession session(args[0]);
  const int log = open(args[1].c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
  if (log < 0) {
    std::perror(args[1].c_str());
    return 2;
  }
  const int32_t rounds = std::atoi(args[2].c_str());
  TCursor crash(session.Directory(), "crash");
  TCursor tally(session.Directory(), "tally");
  crash->OpenCursor();
  tally->OpenCursor();
  std::vector<uint8_t> record(crash->RecordSize()), added(tally->RecordSize());
  for (int32_t round = 1; round <= rounds; ++round) {
    session.Directory().StartTransaction({"crash", "tally"});
    crash->SetToBegin();
    while (crash->GetNextRecord(record.data()) == 0) {
      const int32_t id = GetInt(*crash, kId, record.data());
      if (!InRound(id)) continue;
      if (crash->GetCurRecord(record.data(), true) != 0) return 2;
      PutInt(*crash, kCounter, record.data(), round);
      PutMemo(*crash, record.data(), MemoText(id, round));
      crash->ModifyRecord(record.data());
    }
    MakeRecord(*tally, added, round, round);
    tally->AppendRecord(added.data());
    session.Directory().Commit(false, true);
    // The commit has returned: the round must survive a crash of this process.
    const std::string line = std::to_string(round) + "\n";
    if (write(log, line.data(), line.size()) != ssize_t(line.size())) return 2;
  }
  close(log);
  return 0;
}

int RunTransactionCheck(const std::vector<std::string>& args) {
  if (args.size() != 2) return 2;
  TSession session(args[0]);
  int problems = 0;
  int32_t rounds = 0;
  {
    TCursor tally(session.Directory(), "tally");
    tally->OpenCursor({.ReadOnly = true});
    std::vector<uint8_t> record(tally->RecordSize());
    tally->SetToBegin();
    while (tally->GetNextRecord(record.data()) == 0) {
      const int32_t id = GetInt(*tally, kId, record.data());
      if (id != rounds + 1) {
        std::printf("tally holds round %d after round %d\n", id, rounds);
        ++problems;
      }
      rounds = id;
      if (const std::string problem = RecordProblem(*tally, record.data()); !problem.empty()) {
        std::printf("tally: %s\n", problem.c_str());
        ++problems;
      }
    }
  }
  {
    TCursor crash(session.Directory(), "crash");
    crash->OpenCursor({.ReadOnly = true});
    std::vector<uint8_t> record(crash->RecordSize());
    crash->SetToBegin();
    int mixed = 0;
    while (crash->GetNextRecord(record.data()) == 0) {
      const int32_t id = GetInt(*crash, kId, record.data());
      const int32_t expected = InRound(id) ? rounds : 0;
      if (GetInt(*crash, kCounter, record.data()) != expected) ++mixed;
      if (const std::string problem = RecordProblem(*crash, record.data()); !problem.empty()) {
        std::printf("crash: %s\n", problem.c_str());
        ++problems;
      }
    }
    if (mixed > 0) {
      std::printf("MIXTURE: %d records of crash are not at round %d\n", mixed, rounds);
      ++problems;
    }
  }
  std::ifstream log(args[1]);
  std::string line;
  int32_t logged = 0;
  while (std::getline(log, line))
    if (!line.empty() && !log.eof()) logged = std::atoi(line.c_str());
  if (rounds != logged && rounds != logged + 1) {
    std::printf("round %d is there, round %d was logged as committed\n", rounds, logged);
    ++problems;
  }
  std::printf("rounds %d logged %d problems %d\n", rounds, logged, problems);
  return problems == 0 ? 0 : 1;
}

int RunAlter(const std::vector<std::string>& args) {
  if (args.size() != 3) return 2;
  TSession session(args[0]);
  TCursor cursor(session.Directory(), args[1]);
  TTableStructure structure;
  cursor->OpenCursor();
  cursor->GetTableStructure(structure);
  cursor->CloseCursor();
  if (args[2] == "field") {
    TFieldDescriptor extra;
    extra.FieldNumber = int16_t(structure.Fields.size() + 1);
    extra.FieldName = "extra";
    extra.FieldType = kTypeInteger;
    structure.Fields.push_back(extra);
  } else if (args[2] == "index") {
    TIndexDescriptor index;
    index.IndexName = "ByNameCounter";
    index.IndexFieldCount = 2;
    index.IndexFields[0] = kName;
    index.IndexFields[1] = kCounter;
    structure.SecondaryIndexes.push_back(index);
  } else {
    return 2;
  }
  structure.LastAutoInc = -1;
  return cursor->AlterTable(structure) ? 0 : 1;
}

// One process of the mixed load (WORKER 1 .. 8). Ids of its inserts are WORKER * 10000000 + n,
// so that no two processes insert the same key; it modifies, deletes and reads any record.
int RunMixed(const std::vector<std::string>& args) {
  if (args.size() != 5) return 2;
  TSession session(args[0]);
  TCursor cursor(session.Directory(), args[1]);
  const double seconds = std::atof(args[2].c_str());
  const int32_t worker = std::atoi(args[3].c_str());
  if (worker < 1 || worker > 8) return 2;
  std::mt19937 generator{uint32_t(std::strtoul(args[4].c_str(), nullptr, 10) * 100 + worker)};
  cursor->OpenCursor();
  const size_t size = cursor->RecordSize();
  std::vector<uint8_t> record(size), search(size);
  long inserted = 0, deleted = 0, modified = 0, read = 0, conflicts = 0;
  int32_t next_id = worker * 10000000;
  const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);

  // Stands the cursor on a record near a random id; false when the table is empty.
  const auto position_randomly = [&]() {
    cursor->InitRecord(search.data());
    PutInt(*cursor, kId, search.data(), int32_t(generator() % uint32_t(10000000 * 9)));
    cursor->Find(search.data(), false, 1, true, 0, nullptr);
    return cursor->GetCurRecord(record.data()) == 0;
  };
  const auto conflict = [&](const EVARSEKEngineError& error) {
    const uint16_t code = error.ErrorCode();
    return code == VARSEK_KEYORRECDELETED || code == VARSEK_RECNOTFOUND || code == VARSEK_EOF;
  };

  while (std::chrono::steady_clock::now() < end) {
    const uint32_t action = generator() % 10;
    try {
      if (action < 4) {
        MakeRecord(*cursor, record, ++next_id, 0);
        cursor->AppendRecord(record.data());
        ++inserted;
      } else if (action < 6) {
        if (!position_randomly()) continue;
        const int32_t id = GetInt(*cursor, kId, record.data());
        const int32_t counter = GetInt(*cursor, kCounter, record.data()) + 1;
        PutInt(*cursor, kCounter, record.data(), counter);
        PutMemo(*cursor, record.data(), MemoText(id, counter));
        cursor->ModifyRecord(record.data());
        ++modified;
      } else if (action < 8) {
        if (!position_randomly()) continue;
        cursor->DeleteRecord(record.data());
        ++deleted;
      } else {
        if (!position_randomly()) continue;
        for (int i = 0; i < 20; ++i) {
          if (const std::string problem = RecordProblem(*cursor, record.data(), true);
              !problem.empty()) {
            std::printf("%s\n", problem.c_str());
            return 1;
          }
          ++read;
          if (cursor->GetNextRecord(record.data()) != 0) break;
        }
      }
    } catch (const EVARSEKEngineError& error) {
      if (!conflict(error)) throw;
      // Another process changed or deleted the record between positioning and posting.
      ClearPendingErrors();
      try {
        cursor->CancelRecord();
      } catch (...) {
        // The conflict is counted below; a cancel that fails leaves nothing to undo.
      }
      ++conflicts;
    }
  }
  std::printf("inserted %ld deleted %ld modified %ld read %ld conflicts %ld\n", inserted, deleted,
              modified, read, conflicts);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: crash_helper append|check|alter|mixed ARGS...\n");
    return 2;
  }
  const std::string mode = argv[1];
  const std::vector<std::string> args(argv + 2, argv + argc);
  try {
    int status = 2;
    if (mode == "append") status = RunAppend(args);
    if (mode == "check") status = RunCheck(args);
    if (mode == "thin") status = RunThin(args);
    if (mode == "alter") status = RunAlter(args);
    if (mode == "mixed") status = RunMixed(args);
    if (mode == "txn") status = RunTransactions(args);
    if (mode == "txncheck") status = RunTransactionCheck(args);
    std::fflush(stdout);
    return status;
  } catch (const std::exception& error) {
    std::fflush(stdout);
    std::fprintf(stderr, "%s\n", error.what());
    return 2;
  }
}
