// The harness program end to end in scripted mode: real processes on a real directory.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "child_process.h"
#include "engine/core/data_directory.h"
#include "engine/core/data_engine.h"
#include "engine/core/data_session.h"
#include "engine/cursor/data_cursor.h"
#include "harness/vorgang_table.h"
#include "platform/paths.h"
#include "platform/scratch_directory.h"

namespace varsek {
namespace {

using testing::ScratchDirectory;

// Result of one harness process: Status is the exit code, or -1 when the process did not exit
// normally; Lines is stdout split at newlines; Err is stderr kept whole.
struct TRun {
  int Status = -1;
  std::vector<std::string> Lines;  // stdout, line by line
  std::string Err;

  // Returns the rest of each line that starts with prefix, in output order; rfind(prefix, 0) only
  // matches at position 0, so "caption: 1000" gives "1000". An absent prefix gives an empty
  // vector, which the tests use to mean "no such line".
  std::vector<std::string> With(const std::string& prefix) const {
    std::vector<std::string> found;
    for (const std::string& line : Lines)
      if (line.rfind(prefix, 0) == 0) found.push_back(line.substr(prefix.size()));
    return found;
  }
};

std::string ReadText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Each argument is wrapped in single quotes so the shell passes it as one word. Both streams go to
// files rather than pipes, so the caller reads them only after the process has ended.
std::string HarnessCommand(const std::string& dir, const std::vector<std::string>& args,
                           const std::string& out, const std::string& err) {
  std::string command = "'" VARSEK_HARNESS_PATH "' --headless --dir '" + dir + "'";
  for (const std::string& arg : args) command += " '" + arg + "'";
  return command + " >'" + out + "' 2>'" + err + "'";
}

// The status is a wait status from std::system or pclose; WIFEXITED separates a normal exit from a
// death by signal.
TRun Collect(int status, const std::string& out, const std::string& err) {
  TRun run;
  run.Status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  std::istringstream lines(ReadText(out));
  for (std::string line; std::getline(lines, line);) run.Lines.push_back(line);
  run.Err = ReadText(err);
  return run;
}

class HarnessScript : public ::testing::Test {
 protected:
  // Each test gets its own scratch directory as the data directory, so the tests never see one
  // another's tables.
  std::string Db() const { return scratch_.path(); }

  TRun Run(const std::vector<std::string>& args) {
    // Every Run reuses out.txt and err.txt, so each run overwrites the previous output; read the
    // TRun before the next Run.
    const std::string out = scratch_.File("out.txt"), err = scratch_.File("err.txt");
    return Collect(std::system(HarnessCommand(Db(), args, out, err).c_str()), out, err);
  }

  // Copy of fields 1 to 4 of a "vorgang" record as ReadTable fetches them.
  struct TVorgang {
    int32_t Id;
    std::string Status;
    int32_t LieferNr;
    std::string Memo;
  };

  // Every record of "vorgang" in key order, read straight through the engine.
  std::vector<TVorgang> ReadTable() {
    std::vector<TVorgang> rows;
    TDataEngine engine;
    engine.Startup("varsek.lck");
    TDataSession* session = engine.CreateSession();
    TDataDirectory& directory =
        session->OpenDataDirectory("check", platform::FromOsPath(Db()), false);
    TDataCursor* cursor = TDataCursor::CreateCursor(directory);
    cursor->SetTableName("vorgang");
    cursor->OpenCursor();
    std::vector<uint8_t> record(cursor->RecordSize());
    cursor->SetToBegin();
    while (cursor->GetNextRecord(record.data()) == 0) {
      TVorgang row{0, "", 0, ""};
      // Two zeroed bytes hold the one-character status plus its terminator; when GetField reports
      // no value, Status stays "".
      char status[2] = {};
      cursor->GetField(1, record.data(), reinterpret_cast<uint8_t*>(&row.Id));
      if (cursor->GetField(2, record.data(), reinterpret_cast<uint8_t*>(status)))
        row.Status = status;
      cursor->GetField(3, record.data(), reinterpret_cast<uint8_t*>(&row.LieferNr));
      // A blob must be opened before its size and bytes are read and freed afterwards, once per
      // record.
      cursor->OpenBlob(4, record.data(), TBlobOpenMode::Read);
      row.Memo.resize(cursor->GetBlobSize(4, record.data()));
      cursor->GetBlob(4, record.data(), 0, uint32_t(row.Memo.size()),
                      reinterpret_cast<uint8_t*>(row.Memo.data()));
      cursor->FreeBlob(4, record.data());
      rows.push_back(row);
    }
    delete cursor;
    session->CloseDataDirectory(&directory);
    return rows;
  }

  // Verifies "vorgang" through the engine's verify; the log lines when it found a problem.
  std::vector<std::string> VerifyTable() {
    std::vector<std::string> log;
    TDataEngine engine;
    engine.Startup("varsek.lck");
    TDataSession* session = engine.CreateSession();
    TDataDirectory& directory =
        session->OpenDataDirectory("verify", platform::FromOsPath(Db()), false);
    TDataCursor* cursor = TDataCursor::CreateCursor(directory);
    cursor->SetTableName("vorgang");
    cursor->OnLog = [&](const std::string& line) { log.push_back(line); };
    // Sound runs clear the log, so an empty result means no damage and any other result prints the
    // engine's own findings.
    const bool sound = cursor->RepairTable(true);
    delete cursor;
    session->CloseDataDirectory(&directory);
    if (sound) log.clear();
    return log;
  }

  ScratchDirectory scratch_;
};

TEST_F(HarnessScript, FillThenTwoRunsProcessEveryThirdRecordAndStopAtTheEnd) {
  // fill writes 5000 records; "test 1000 1" processes records whose Id is a multiple of 3, the
  // 1000th being 3000.
  TRun run = Run({"--create", "fill", "test", "1000", "1"});
  ASSERT_EQ(run.Status, 0) << run.Err;
  EXPECT_TRUE(run.With("error: ").empty());
  EXPECT_TRUE(run.With("memo: ").empty());
  // One caption per action: fill shows the records written, test shows the records processed.
  EXPECT_EQ(run.With("caption: "), (std::vector<std::string>{"5000", "1000"}));
  // The last skipped record before the 1000th processed one (3000) is 2999.
  EXPECT_EQ(run.With("status: ").back(), "vorgangsid: 2999");

  std::vector<TVorgang> rows = ReadTable();
  ASSERT_EQ(rows.size(), 5000u);
  for (const TVorgang& row : rows) {
    const bool processed = row.Id % 3 == 0 && row.Id <= 3000;
    ASSERT_EQ(row.Status, processed ? "L" : "A") << row.Id;
    ASSERT_EQ(row.LieferNr, processed ? 200 : 0) << row.Id;
    // The memo is six CRLF-ended lines written by fill; test leaves it as it was.
    ASSERT_EQ(row.Memo, "line 0\r\nline 1\r\nline 2\r\nline 3\r\nline 4\r\nline 5\r\n") << row.Id;
  }

  // The second run skips the processed ones, takes 3003..4998 (666 records) and ends at the end
  // of the table with the caption at the number processed.
  run = Run({"test", "1000", "1"});
  ASSERT_EQ(run.Status, 0) << run.Err;
  EXPECT_EQ(run.With("caption: "), (std::vector<std::string>{"666"}));
  rows = ReadTable();
  int processed = 0;
  for (const TVorgang& row : rows) processed += row.Status == "L";
  // 1000 from the first run plus 666 from the second, since (4998 - 3003) / 3 + 1 = 666.
  EXPECT_EQ(processed, 1666);
  EXPECT_EQ(rows[4997].Status, "L");  // 4998
  EXPECT_EQ(VerifyTable(), std::vector<std::string>{});
}

TEST_F(HarnessScript, RadioItemsChooseTheRemainder) {
  // Radio item n picks Ids with Id % 3 == n - 1: item 2 takes 1, 4, 7, 10, 13 and item 3 takes 2,
  // 5, 8, 11, 14, five each.
  TRun run = Run({"--create", "fill", "test", "5", "2", "test", "5", "3"});
  ASSERT_EQ(run.Status, 0) << run.Err;
  std::vector<TVorgang> rows = ReadTable();
  std::vector<int32_t> changed;
  for (const TVorgang& row : rows)
    if (row.Status == "L") changed.push_back(row.Id);
  EXPECT_EQ(changed, (std::vector<int32_t>{1, 2, 4, 5, 7, 8, 10, 11, 13, 14}));
}

TEST_F(HarnessScript, FailedCommandsShowTheErrorAndTheFormGoesOn) {
  ASSERT_EQ(Run({"--create", "fill"}).Status, 0);
  // A second fill fails on its first post with the key violation; a count that is no integer
  // fails with the conversion error; each is shown and the next action runs.
  TRun run = Run({"fill", "test", "abc"});
  // Exit status 1 reports that some action failed, while the later actions still ran.
  EXPECT_EQ(run.Status, 1);
  std::vector<std::string> errors = run.With("error: ");
  ASSERT_EQ(errors.size(), 2u) << run.Err;
  EXPECT_EQ(errors[0].rfind("VARSEK Engine Error # 9729 Duplicate key found in the index", 0), 0u)
      << errors[0];
  EXPECT_EQ(errors[1], "'abc' ist kein gültiger Integerwert");
  // A failed action leaves the caption at its starting text rather than a count.
  EXPECT_EQ(run.With("caption: "), (std::vector<std::string>{"4.22 Build 6", "4.22 Build 6"}));
  std::vector<TVorgang> rows = ReadTable();
  ASSERT_EQ(rows.size(), 5000u);
  for (const TVorgang& row : rows) ASSERT_EQ(row.Status, "A");

  // "test 0" processes nothing and succeeds; "empty" then removes every record.
  run = Run({"test", "0", "empty"});
  EXPECT_EQ(run.Status, 0) << run.Err;
  EXPECT_EQ(run.With("caption: "), (std::vector<std::string>{"4.22 Build 6", "4.22 Build 6"}));
  EXPECT_TRUE(ReadTable().empty());
}

// Holds "vorgang" open from another process. It writes the ready file only once the cursor is
// open, then waits at most 600 × 50 ms = 30 s for the release file, and returns 0 whether or not
// that file appeared.
VARSEK_CHILD(hold_vorgang_open) {
  // argv: directory, ready file, release file
  TDataEngine engine;
  engine.Startup("varsek.lck");
  TDataSession* session = engine.CreateSession();
  TDataDirectory& directory =
      session->OpenDataDirectory("holder", platform::FromOsPath(args[0]), false);
  TDataCursor* cursor = TDataCursor::CreateCursor(directory);
  cursor->SetTableName("vorgang");
  cursor->OpenCursor();
  std::ofstream(args[1]) << "open";
  for (int i = 0; i < 600 && !std::ifstream(args[2]).good(); ++i) platform::SleepMs(50);
  delete cursor;
  session->CloseDataDirectory(&directory);
  return 0;
}

TEST_F(HarnessScript, EmptyWhileAnotherProcessHoldsTheTableFailsAndKeepsTheRecords) {
  ASSERT_EQ(Run({"--create", "fill"}).Status, 0);
  const std::string ready = scratch_.File("ready"), release = scratch_.File("release");
  // StartChild does not wait; the loop below makes sure the table is really held before the
  // harness tries to empty it.
  const int holder = testing::StartChild("hold_vorgang_open", {Db(), ready, release});
  for (int i = 0; i < 600 && !std::ifstream(ready).good(); ++i) platform::SleepMs(50);
  TRun run = Run({"empty"});
  // Release comes only after the harness has exited, so the table stays held throughout "empty";
  // WaitChild then collects the child's status.
  std::ofstream(release) << "go";
  EXPECT_EQ(testing::WaitChild(holder), 0);
  EXPECT_EQ(run.Status, 1);
  ASSERT_EQ(run.With("error: ").size(), 1u);
  EXPECT_EQ(run.With("error: ")[0].rfind("VARSEK Engine Error # 11013 ", 0), 0u)
      << run.With("error: ")[0];
  EXPECT_EQ(ReadTable().size(), 5000u);
}

TEST_F(HarnessScript, SeveralProcessesTestingAtOnceLeaveNoAnomalies) {
  ASSERT_EQ(Run({"--create", "fill"}).Status, 0);
  // Scripts 0 and 1 share remainder 0; scripts 2 and 3 each own remainder 1 or 2.
  const std::vector<std::vector<std::string>> scripts = {
      {"test", "1000", "1"}, {"test", "1000", "1"}, {"test", "1000", "2"}, {"test", "1000", "3"}};
  std::vector<std::FILE*> pipes;
  std::vector<std::string> outs, errs;
  for (size_t i = 0; i < scripts.size(); ++i) {
    outs.push_back(scratch_.File("out" + std::to_string(i)));
    errs.push_back(scratch_.File("err" + std::to_string(i)));
    // popen starts all four processes before any is awaited, so they run at once; stdout goes to a
    // file, so the pipe carries nothing, and pclose later waits and yields the status.
    pipes.push_back(popen(HarnessCommand(Db(), scripts[i], outs[i], errs[i]).c_str(), "r"));
    ASSERT_NE(pipes.back(), nullptr);
  }
  for (size_t i = 0; i < pipes.size(); ++i) {
    TRun run = Collect(pclose(pipes[i]), outs[i], errs[i]);
    SCOPED_TRACE("script " + std::to_string(i) + ": " + run.Err);
    EXPECT_TRUE(run.With("memo: ").empty());
    if (i >= 2) {
      // Alone on its remainder: nobody else touches its records.
      EXPECT_EQ(run.Status, 0);
      EXPECT_TRUE(run.With("error: ").empty());
      EXPECT_EQ(run.With("caption: "), (std::vector<std::string>{"1000"}));
    } else {
      // Two runs on the same records race: one may find a record changed by the other between
      // its FindKey and its Edit, which the edit refuses with 8708 and which ends that run.
      for (const std::string& error : run.With("error: "))
        EXPECT_EQ(error.rfind("VARSEK Engine Error # 8708 ", 0), 0u) << error;
    }
  }
  std::vector<TVorgang> rows = ReadTable();
  ASSERT_EQ(rows.size(), 5000u);
  // Every record is either untouched ("A") or fully processed ("L" with LieferNr 200), never
  // half-written.
  for (const TVorgang& row : rows) {
    if (row.Status == "L") {
      ASSERT_EQ(row.LieferNr, 200) << row.Id;
    } else {
      ASSERT_EQ(row.Status, "A") << row.Id;
    }
    // The first 1000 Ids with remainder 1 run from 1 to 1 + 3 × 999 = 2998, and those with
    // remainder 2 from 2 to 2999; remainder 0 is not checked because its racing runs may end
    // early.
    if (row.Id % 3 != 0 && row.Id <= 2998) {
      ASSERT_EQ(row.Status, "L") << row.Id;
    }
  }
  EXPECT_EQ(VerifyTable(), std::vector<std::string>{});
}

TEST_F(HarnessScript, UsageErrorsExitWithTwo) {
  for (const std::vector<std::string>& args :
       std::vector<std::vector<std::string>>{{}, {"test"}, {"walk"}, {"--dir"}, {"fill", "--x"}}) {
    TRun run = Run(args);
    EXPECT_EQ(run.Status, 2) << (args.empty() ? "" : args[0]);
    EXPECT_NE(run.Err.find("usage"), std::string::npos);
  }
}

}  // namespace
}  // namespace varsek
