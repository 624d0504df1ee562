// Several threads of one process, each with a session of its own on the one engine object, and a
// second process, all appending to one table at the same time: the engine locks, registry locks,
// file-object locks and the byte-range locks between them must lose nothing.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <thread>
#include <vector>

#include "child_process.h"
#include "engine/core/data_directory.h"
#include "engine/core/data_engine.h"
#include "engine/core/data_session.h"
#include "engine/core/data_table.h"
#include "table_test_support.h"

namespace varsek {
namespace {

using testing::InsertRecord;
using testing::LockScratchDirectory;
using testing::RecordId;
using testing::SampleDefinition;

// Each writer adds 150 ids, far fewer than the 1000 between the writers' first ids, so no two
// writers share an id.
constexpr int kRecordsPerWriter = 150;

// Appends kRecordsPerWriter records with ids first, first + 1, ... through its own session.
void AppendThroughOwnSession(TDataEngine& engine, const std::string& directory_path, int first) {
  // Each writer opens its own session, directory and table object, frees its session when done,
  // and adds 150 records.
  TDataSession* session = engine.CreateSession();
  TDataDirectory& directory = session->OpenDataDirectory("db", directory_path, false);
  TDataTable& table = directory.OpenTable("orders");
  for (int i = 0; i < kRecordsPerWriter; ++i) InsertRecord(table, first + i, "thread");
  directory.CloseTable(table, false);
  engine.FreeSession(session);
}

void RaiseRetries(TDataEngine& engine) {
  // Up to 30000 retries with a wait of 1 each, so writers wait one another out instead of failing
  // under contention.
  engine.SetTableWriteLockRetryCount(30000);
  engine.SetTableReadLockRetryCount(30000);
  engine.SetTableWriteLockWaitTime(1);
  engine.SetTableReadLockWaitTime(1);
}

// args: directory, first id.
VARSEK_CHILD(concurrent_appender) {
  try {
    TDataEngine engine;
    RaiseRetries(engine);
    engine.Startup("varsek.lck");
    // args[1] is the first id; the parent passes 3000, above the thread ranges that start at 0,
    // 1000 and 2000.
    AppendThroughOwnSession(engine, args[0], std::stoi(args[1]));
    return 0;
  } catch (...) {
    return 1;
  }
}

TEST(EngineConcurrency, ThreadsWithOwnSessionsAndAnotherProcessAppendWithoutLosingRecords) {
  LockScratchDirectory scratch;
  ASSERT_FALSE(scratch.path().empty());
  TDataEngine engine;
  RaiseRetries(engine);
  engine.Startup("varsek.lck");
  {
    TDataSession* session = engine.CreateSession();
    session->OpenDataDirectory("db", scratch.EnginePath(), false)
        .CreateTable("orders", false, SampleDefinition());
    engine.FreeSession(session);
  }

  const int kThreads = 3;
  int child = testing::StartChild("concurrent_appender",
                                  {scratch.EnginePath(), std::to_string(kThreads * 1000)});
  std::vector<std::thread> threads;
  // An exception cannot leave a thread, so each thread stores its own and the test checks them all
  // after the join.
  std::vector<std::exception_ptr> failures(kThreads);
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      try {
        AppendThroughOwnSession(engine, scratch.EnginePath(), t * 1000);
      } catch (...) {
        failures[t] = std::current_exception();
      }
    });
  }
  for (auto& thread : threads) thread.join();
  // The child ran alongside the threads, so it is waited on only after they have joined.
  EXPECT_EQ(testing::WaitChild(child), 0);
  for (auto& failure : failures) EXPECT_FALSE(failure) << "a writer thread failed";

  TDataSession* reader = engine.CreateSession();
  TDataDirectory& directory = reader->OpenDataDirectory("db", scratch.EnginePath(), false);
  TDataTable& table = directory.OpenTable("orders");
  table.ReadLockTable();
  const int kWriters = kThreads + 1;
  // Four writers of 150 records each make 600 records.
  EXPECT_EQ(table.RecordCount(), kWriters * kRecordsPerWriter);
  std::set<int64_t> ids;
  // Ids are read under a read lock; with 600 records, the set equals the expected one only if
  // every id is present exactly once.
  for (uint32_t n = 1; n <= table.DataFile().UnitCount(); ++n) ids.insert(RecordId(table, n));
  table.ReadUnlockTable();
  std::set<int64_t> expected;
  for (int w = 0; w < kWriters; ++w)
    for (int i = 0; i < kRecordsPerWriter; ++i) expected.insert(w * 1000 + i);
  EXPECT_EQ(ids, expected);
  directory.CloseTable(table, false);
}

}  // namespace
}  // namespace varsek
