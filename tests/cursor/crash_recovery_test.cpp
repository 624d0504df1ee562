// Tables left by a crash in the middle of a post. The file layer's write hook copies the table's
// files before each write of one post, which is what a process killed at that moment leaves on
// disk; every copy must then be repaired into a table that verifies clean and holds every
// record posted before, with the interrupted record either as it was or as it was posted.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <tuple>
#include <vector>

#include "child_process.h"
#include "engine/core/data_table.h"
#include "engine/core/lock_file.h"
#include "engine/storage/base_file.h"
#include "engine/storage/field_types.h"
#include "engine/storage/index_file.h"
#include "engine/storage/table_journal.h"
#include "engine/util/engine_error.h"
#include "engine/util/error_codes.h"
#include "engine/util/little_endian.h"
#include "maintenance_test_support.h"
#include "platform/os_file.h"

namespace varsek {
namespace {

namespace fs = std::filesystem;
using testing::CodeOf;
using testing::MaintenanceFixture;

// "notes": 1 ID Integer, 2 Name String[20], 3 Memo (memo). Primary index on ID, "ByName" on
// Name, the full-text index on Memo; 128-byte blocks, so that most memos take several.
constexpr int kId = 1;
constexpr int kName = 2;
constexpr int kMemo = 3;
constexpr const char* kTable = "notes";
constexpr const char* kExtensions[] = {".dat", ".idx", ".blb"};

TTableDefinition NotesDefinition() {
  TTableDefinition definition;
  definition.Info.IndexPageSize = 1024;
  definition.Info.BlobBlockSize = 128;
  TFieldDescriptor memo = testing::CursorField(kMemo, "Memo", kTypeBlob);
  memo.FieldSubType = kSubtypeMemo;
  definition.Fields = {testing::CursorField(kId, "ID", kTypeInteger),
                       testing::CursorField(kName, "Name", kTypeString, 20), memo};
  std::vector<TFieldDescriptor> laid_out = definition.Fields;
  uint16_t record_size = 0, blobs = 0;
  EXPECT_FALSE(LayoutFields(laid_out, record_size, blobs).Failed());
  definition.PrimaryIndex = testing::CursorIndex("", {kId}, true, {}, laid_out, 1024);
  definition.SecondaryIndexes = {
      testing::CursorIndex("ByName", {kName}, false, {}, laid_out, 1024)};
  const std::vector<int16_t> text_fields = {kMemo};
  definition.TextIndex = TextIndexDescriptor(text_fields);
  return definition;
}

struct TNote {
  std::string Name;
  std::string Memo;
  bool operator==(const TNote&) const = default;
};
using TNotes = std::map<int32_t, TNote>;

// Words of varying length, empty for every seventh note.
std::string MemoFor(int id, size_t length) {
  if (id % 7 == 0) return {};
  std::string text;
  for (int word = 0; text.size() < length; ++word)
    text += "w" + std::to_string(id) + "x" + std::to_string(word) + " ";
  return text.substr(0, length);
}

class CrashRecoveryTest : public MaintenanceFixture {
 public:
  void TearDown() override { TBaseFile::SetWriteHook({}); }

  std::unique_ptr<TDataCursor> Cursor(TDataDirectory& directory, const char* table = kTable) {
    auto cursor = std::make_unique<TDataCursor>(directory);
    cursor->SetTableName(table);
    cursor->OnLog = [this](const std::string& line) { log_.push_back(line); };
    return cursor;
  }
  std::unique_ptr<TDataCursor> Opened(TDataDirectory& directory, const char* table = kTable) {
    auto cursor = Cursor(directory, table);
    cursor->OpenCursor();
    return cursor;
  }
  const TFieldDescriptor& Field(TDataCursor& cursor, int number) {
    return *cursor.Table()->DataFile().FieldDescriptor(number);
  }

  void Put(TDataCursor& cursor, std::vector<uint8_t>& image, int32_t id, const TNote& note) {
    PutInt(image.data(), Field(cursor, kId), id);
    PutString(image.data(), Field(cursor, kName), note.Name, nullptr);
    cursor.OpenBlob(kMemo, image.data(), TBlobOpenMode::ReadWrite);
    cursor.TruncateBlob(kMemo, image.data(), 0);
    cursor.PutBlob(kMemo, image.data(), 0, uint32_t(note.Memo.size()),
                   reinterpret_cast<const uint8_t*>(note.Memo.data()));
  }
  void Append(TDataCursor& cursor, int32_t id, const TNote& note) {
    std::vector<uint8_t> image(cursor.RecordSize());
    cursor.InitRecord(image.data());
    Put(cursor, image, id, note);
    cursor.AppendRecord(image.data());
  }
  // The record of the ID, current and locked for an edit.
  std::vector<uint8_t> Edit(TDataCursor& cursor, int32_t id) {
    std::vector<uint8_t> probe(cursor.RecordSize()), image(cursor.RecordSize());
    PutInt(probe.data(), Field(cursor, kId), id);
    EXPECT_TRUE(cursor.Find(probe.data(), false, 0, false, 0, image.data())) << id;
    EXPECT_EQ(cursor.GetCurRecord(image.data(), true), 0);
    return image;
  }

  // Every active record: ID -> name and memo, read through an ordinary open (which runs the
  // header consistency check).
  TNotes Read(TDataDirectory& directory, const char* table = kTable) {
    TNotes notes;
    auto cursor = Opened(directory, table);
    std::vector<uint8_t> image(cursor->RecordSize());
    while (cursor->GetNextRecord(image.data()) == 0) {
      TNote& note = notes[int32_t(GetInt(image.data(), Field(*cursor, kId)))];
      note.Name = std::string(GetString(image.data(), Field(*cursor, kName)));
      const uint32_t size = cursor->OpenBlob(kMemo, image.data(), TBlobOpenMode::Read);
      note.Memo.assign(size, '\0');
      EXPECT_EQ(cursor->GetBlob(kMemo, image.data(), 0, size,
                                reinterpret_cast<uint8_t*>(note.Memo.data())),
                size);
      cursor->FreeBlob(kMemo, image.data());
    }
    return notes;
  }

  // The table with notes 1 .. count, then the given notes deleted (free records and blocks).
  void CreateNotes(int count, const std::vector<int32_t>& deleted = {},
                   const char* table = kTable) {
    directory_->CreateTable(table, false, NotesDefinition());
    auto cursor = Opened(*directory_, table);
    for (int id = 1; id <= count; ++id)
      Append(*cursor, id, {"n" + std::to_string(id), MemoFor(id, size_t(id) * 37 % 400)});
    for (int32_t id : deleted) cursor->DeleteRecord(Edit(*cursor, id).data());
  }

  void CopyTable(const std::string& from, const std::string& to) {
    fs::create_directories(to);
    for (const char* extension : kExtensions)
      fs::copy_file(from + "/" + kTable + extension, to + "/" + kTable + extension,
                    fs::copy_options::overwrite_existing);
    // The journal too, when there is one: the copy is what a crash leaves.
    if (fs::exists(from + "/" + kTable + ".jnl"))
      fs::copy_file(from + "/" + kTable + ".jnl", to + "/" + kTable + ".jnl",
                    fs::copy_options::overwrite_existing);
  }
  static bool IsTableFile(const std::string& name) {
    for (const char* extension : kExtensions)
      if (name.ends_with(std::string(kTable) + extension)) return true;
    return false;
  }

  // Runs the post on the table with the hook copying the files before each of its writes
  // (copy k: the first k writes done); the last copy holds the finished post. Returns the
  // directories of the copies.
  std::vector<std::string> CutAtEveryWrite(const std::function<void(TDataCursor&)>& post) {
    auto cursor = Opened(*directory_);
    std::vector<std::string> cuts;
    const auto cut = [&] {
      cuts.push_back(scratch_.path() + "/cut" + std::to_string(cuts.size()));
      CopyTable(scratch_.path(), cuts.back());
    };
    TBaseFile::SetWriteHook([&](const std::string& name, int64_t, size_t) {
      if (IsTableFile(name) || name.ends_with(std::string(kTable) + ".jnl")) cut();
      return true;
    });
    post(*cursor);
    TBaseFile::SetWriteHook({});
    cut();
    return cuts;
  }

  // What a copy was like before its repair.
  struct TCutState {
    bool VerifiedClean = false;
    uint16_t OpenError = 0;  // of an ordinary open
  };

  // Repairs the copy, expects a clean verify afterwards and returns its notes.
  TNotes RepairCopy(const std::string& path, TCutState* state = nullptr) {
    TDataDirectory& directory =
        session_->OpenDataDirectory(fs::path(path).filename().string(), path + "/", false);
    const uint16_t open_error = CodeOf([&] { Opened(directory); });
    // Verify reports what it finds without failing.
    log_.clear();
    bool clean = false;
    EXPECT_NO_THROW(clean = Cursor(directory)->RepairTable(true)) << path;
    if (state) *state = {clean, open_error};
    log_.clear();
    EXPECT_NO_THROW(Cursor(directory)->RepairTable(false)) << path;
    const std::vector<std::string> repair_log = log_;
    log_.clear();
    EXPECT_TRUE(Cursor(directory)->RepairTable(true))
        << path << "\nrepair: " << ::testing::PrintToString(repair_log)
        << "\nverify: " << ::testing::PrintToString(log_);
    TNotes notes = Read(directory);
    {
      // No new chain can take a stamp that a record holds.
      auto cursor = Opened(directory);
      std::vector<uint8_t> image(cursor->RecordSize());
      while (cursor->GetNextRecord(image.data()) == 0)
        EXPECT_LE(BlobRefOf(image.data(), Field(*cursor, kMemo)).Stamp,
                  cursor->Table()->DataFile().LastBlobStamp())
            << path;
    }
    // The repaired table takes further posts and stays sound.
    Append(*Opened(directory), 9999, {"later", MemoFor(9999, 300)});
    EXPECT_TRUE(Cursor(directory)->RepairTable(true)) << path;
    return notes;
  }

  // The post either did not happen or happened whole: the notes it changed are all as before
  // or all as after it, every other note as before.
  static void ExpectBeforeOrAfter(const TNotes& found, const TNotes& before, const TNotes& after,
                                  const std::string& where) {
    const auto restricted = [](const TNotes& notes, const std::vector<int32_t>& ids) {
      TNotes part;
      for (int32_t id : ids)
        if (auto at = notes.find(id); at != notes.end()) part.insert(*at);
      return part;
    };
    std::vector<int32_t> changed, kept;
    TNotes all = before;
    all.insert(after.begin(), after.end());
    for (const auto& [id, note] : all) {
      const bool same = before.count(id) && after.count(id) && before.at(id) == after.at(id);
      (same ? kept : changed).push_back(id);
    }
    EXPECT_EQ(restricted(found, kept), restricted(before, kept)) << where;
    const TNotes post = restricted(found, changed);
    EXPECT_TRUE(post == restricted(before, changed) || post == restricted(after, changed))
        << where << ": " << ::testing::PrintToString(changed);
    size_t expected_size = kept.size();
    for (int32_t id : changed) expected_size += post.count(id);
    EXPECT_EQ(found.size(), expected_size) << where;
  }
};

struct TPostCase {
  const char* Name;
  std::vector<int32_t> Deleted;  // notes deleted before the post
  std::function<void(CrashRecoveryTest&, TDataCursor&)> Post;
};

class CrashRecoveryPostTest : public CrashRecoveryTest,
                              public ::testing::WithParamInterface<int> {};

const std::vector<TPostCase>& PostCases() {
  static const std::vector<TPostCase> cases = {
      {"append at the end",
       {},
       [](CrashRecoveryTest& test, TDataCursor& cursor) {
         test.Append(cursor, 100, {"appended", MemoFor(100, 350)});
       }},
      {"append into a free record and free blocks",
       {5, 17},
       [](CrashRecoveryTest& test, TDataCursor& cursor) {
         test.Append(cursor, 100, {"appended", MemoFor(100, 350)});
       }},
      {"append taking index pages from the free chain",
       {10, 11, 12, 13, 14, 15, 16, 17, 18, 19},
       [](CrashRecoveryTest& test, TDataCursor& cursor) {
         ASSERT_NE(cursor.Table()->IndexFile().FirstFreePage(), 0u);
         test.Append(cursor, 100, {"appended", MemoFor(100, 1500)});
       }},
      {"modify keys and memo",
       {},
       [](CrashRecoveryTest& test, TDataCursor& cursor) {
         std::vector<uint8_t> image = test.Edit(cursor, 10);
         test.Put(cursor, image, 110, {"renamed", MemoFor(110, 500)});
         cursor.ModifyRecord(image.data());
       }},
      {"modify the name only",
       {3},
       [](CrashRecoveryTest& test, TDataCursor& cursor) {
         std::vector<uint8_t> image = test.Edit(cursor, 11);
         PutString(image.data(), test.Field(cursor, kName), "other", nullptr);
         cursor.ModifyRecord(image.data());
       }},
      {"delete",
       {},
       [](CrashRecoveryTest& test, TDataCursor& cursor) {
         cursor.DeleteRecord(test.Edit(cursor, 20).data());
       }},
  };
  return cases;
}

TEST_P(CrashRecoveryPostTest, EveryCutOfOnePostIsRepairedToBeforeOrAfterIt) {
  const TPostCase& post = PostCases()[size_t(GetParam())];
  CreateNotes(40, post.Deleted);
  const TNotes before = Read(*directory_);
  const std::vector<std::string> cuts =
      CutAtEveryWrite([&](TDataCursor& cursor) { post.Post(*this, cursor); });
  const TNotes after = Read(*directory_);
  ASSERT_NE(before, after) << post.Name;
  // A post writes units and headers of several files: there is something to cut.
  ASSERT_GE(cuts.size(), 4u) << post.Name;
  size_t unclean = 0, unopenable = 0;
  for (const std::string& cut : cuts) {
    TCutState state;
    ExpectBeforeOrAfter(RepairCopy(cut, &state), before, after, std::string(post.Name) + " " + cut);
    unclean += !state.VerifiedClean;
    if (state.OpenError == VARSEK_HEADERCORRUPT) ++unopenable;
  }
  // With its journal, no cut needs the repair: the next open rolls the post back.
  EXPECT_EQ(unclean, 0u) << post.Name;
  EXPECT_EQ(unopenable, 0u) << post.Name;
}

INSTANTIATE_TEST_SUITE_P(Posts, CrashRecoveryPostTest,
                         ::testing::Range(0, int(PostCases().size())));

// Adding an index and dropping one, cut at each of their writes: every copy repairs into the
// table with the old index list or the new one, every note kept.
TEST_F(CrashRecoveryTest, EveryCutOfAnIndexAddOrDropKeepsTheOldOrTheNewIndexList) {
  using TNames = std::vector<std::string>;
  CreateNotes(40, {4, 9});
  const TNotes notes = Read(*directory_);
  const auto secondary_names = [this](TDataDirectory& directory) {
    TNames names;
    auto cursor = Opened(directory);
    const TIndexFile& file = cursor->Table()->IndexFile();
    for (int slot = 1; slot <= file.SecondaryIndexCount(); ++slot)
      names.push_back(file.Descriptor(slot).IndexName);
    return names;
  };
  const auto cut_at_every_write = [&](const std::function<void(TDataCursor&)>& change) {
    std::vector<std::string> cuts;
    const auto cut = [&] {
      cuts.push_back(scratch_.path() + "/cut" + std::to_string(cuts.size()));
      CopyTable(scratch_.path(), cuts.back());
    };
    auto cursor = Cursor(*directory_);
    cursor->OpenCursor({.Exclusive = true});
    TBaseFile::SetWriteHook([&](const std::string& name, int64_t, size_t) {
      if (IsTableFile(name)) cut();
      return true;
    });
    change(*cursor);
    TBaseFile::SetWriteHook({});
    cursor.reset();
    cut();
    return cuts;
  };
  const auto expect_old_or_new = [&](const std::vector<std::string>& cuts, const TNames& old_names,
                                     const TNames& new_names) {
    ASSERT_GE(cuts.size(), 3u);
    for (const std::string& cut : cuts) {
      EXPECT_EQ(RepairCopy(cut), notes) << cut;
      TDataDirectory& copy =
          session_->OpenDataDirectory(fs::path(cut).filename().string(), cut + "/", false);
      const TNames names = secondary_names(copy);
      EXPECT_TRUE(names == old_names || names == new_names)
          << cut << ": " << ::testing::PrintToString(names);
      fs::remove_all(cut);
    }
  };

  std::vector<TFieldDescriptor> fields;
  {
    auto cursor = Opened(*directory_);
    const std::span<const TFieldDescriptor> laid_out = cursor->Table()->DataFile().Fields();
    fields.assign(laid_out.begin(), laid_out.end());
  }
  const TIndexDescriptor by_name_id =
      testing::CursorIndex("ByNameID", {kName, kId}, true, {}, fields, 1024);
  expect_old_or_new(
      cut_at_every_write([&](TDataCursor& cursor) { cursor.AddSecondaryIndex(by_name_id, false); }),
      {"ByName"}, {"ByName", "ByNameID"});
  ASSERT_EQ(secondary_names(*directory_), (TNames{"ByName", "ByNameID"}));
  expect_old_or_new(cut_at_every_write([&](TDataCursor& cursor) { cursor.DeleteIndex("ByName"); }),
                    {"ByName", "ByNameID"}, {"ByNameID"});
}

// Units added to a sound table's files behind its headers, as a crash leaves them.
struct TAddedUnitsCase {
  const char* Name;
  std::function<void(const std::string& base, uint32_t record_size)> Add;
  std::vector<std::string> VerifyLines;  // besides the start and completion lines
};

void AppendBytes(const std::string& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary | std::ios::app) << bytes;
}
std::string TailBytes(const std::string& path, size_t count) {
  std::ifstream in(path, std::ios::binary);
  std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  return all.substr(all.size() - count);
}

TEST_F(CrashRecoveryTest, UnitsBehindTheHeadersAreReportedAndRepaired) {
  const std::vector<TAddedUnitsCase> cases = {
      {"the last record and the last block once more",
       [](const std::string& base, uint32_t record_size) {
         AppendBytes(base + ".dat", TailBytes(base + ".dat", record_size));
         AppendBytes(base + ".blb", TailBytes(base + ".blb", 128));
       },
       {"Physical record count not correct", "Physical BLOB block count not correct"}},
      {"half a record",
       [](const std::string& base, uint32_t record_size) {
         AppendBytes(base + ".dat", std::string(record_size / 2, '\x01'));
       },
       {"Records not aligned on even record size boundaries"}},
      {"an index page",
       [](const std::string& base, uint32_t) {
         AppendBytes(base + ".idx", std::string(1024, '\0'));
       },
       {"Physical index page count not correct",
        "Indexes do not match record data and are invalid"}},
  };
  CreateNotes(30, {4});
  const TNotes before = Read(*directory_);
  const uint32_t record_size = Opened(*directory_)->RecordSize();
  for (size_t i = 0; i < cases.size(); ++i) {
    const TAddedUnitsCase& c = cases[i];
    const std::string path = scratch_.path() + "/added" + std::to_string(i);
    CopyTable(scratch_.path(), path);
    c.Add(path + "/" + kTable, record_size);
    TDataDirectory& directory =
        session_->OpenDataDirectory("added" + std::to_string(i), path + "/", false);
    log_.clear();
    EXPECT_FALSE(Cursor(directory)->RepairTable(true)) << c.Name;
    ASSERT_GE(log_.size(), 2u);
    EXPECT_EQ(std::vector<std::string>(log_.begin() + 1, log_.end() - 1), c.VerifyLines) << c.Name;
    // Every record verified and repaired lives on; the repaired table verifies clean.
    EXPECT_EQ(RepairCopy(path), before) << c.Name;
  }
}

TEST_F(CrashRecoveryTest, OrdinaryOpenStillRefusesRecordsTheHeaderDoesNotCount) {
  CreateNotes(3);
  const std::string base = scratch_.path() + "/" + kTable;
  const uint32_t record_size = Opened(*directory_)->RecordSize();
  AppendBytes(base + ".dat", TailBytes(base + ".dat", record_size));
  EXPECT_EQ(CodeOf([&] { Opened(*directory_); }), VARSEK_HEADERCORRUPT);
  EXPECT_NO_THROW(Cursor(*directory_)->RepairTable(false));
  EXPECT_EQ(Read(*directory_).size(), 3u);
}

// The hook can also make a write fail: the engine raises the write error and nothing of that
// write reaches the file.
TEST_F(CrashRecoveryTest, RefusedWriteRaisesTheWriteError) {
  CreateNotes(2);
  auto cursor = Opened(*directory_);
  const auto size = fs::file_size(scratch_.path() + "/" + kTable + ".dat");
  TBaseFile::SetWriteHook(
      [](const std::string& name, int64_t, size_t) { return !name.ends_with(".dat"); });
  EXPECT_EQ(CodeOf([&] { Append(*cursor, 3, {"three", "memo"}); }), VARSEK_WRITEERR);
  TBaseFile::SetWriteHook({});
  EXPECT_EQ(fs::file_size(scratch_.path() + "/" + kTable + ".dat"), size);
}

// --- atomic commits ------------------------------------------------------------------------------
// The cuts below copy the table's journal (and a commit group's mark) with its files: a copy is
// then exactly what a process killed at that moment leaves. Opening the copy must find each
// table byte for byte as it was before the post or commit, or as it was after it, verifying
// clean without any repair.

using TFileBytes = std::map<std::string, std::string>;  // extension -> contents

std::string ReadBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

constexpr const char* kLedger = "ledger";

class AtomicCommitTest : public CrashRecoveryTest {
 public:
  static bool IsCommitFile(const std::string& name) {
    for (const char* extension : {".dat", ".idx", ".blb", ".jnl", ".jcm"})
      if (name.ends_with(extension)) return true;
    return false;
  }
  static TFileBytes TableBytes(const std::string& directory, const char* table) {
    TFileBytes bytes;
    for (const char* extension : kExtensions) {
      const std::string path = directory + "/" + table + extension;
      if (fs::exists(path)) bytes[extension] = ReadBytes(path);
    }
    return bytes;
  }
  void CopyCommitFiles(const std::string& to) {
    fs::create_directories(to);
    for (const auto& entry : fs::directory_iterator(scratch_.path()))
      if (entry.is_regular_file() && IsCommitFile(entry.path().filename().string()))
        fs::copy_file(entry.path(), to + "/" + entry.path().filename().string(),
                      fs::copy_options::overwrite_existing);
  }
  // Copies before every write of a table file, journal or mark during the change, and once
  // after it.
  std::vector<std::string> CutAtEveryCommitWrite(const std::function<void()>& change) {
    std::vector<std::string> cuts;
    const auto cut = [&] {
      cuts.push_back(scratch_.path() + "/cut" + std::to_string(cuts.size()));
      CopyCommitFiles(cuts.back());
    };
    TBaseFile::SetWriteHook([&](const std::string& name, int64_t, size_t) {
      if (IsCommitFile(name)) cut();
      return true;
    });
    change();
    TBaseFile::SetWriteHook({});
    cut();
    return cuts;
  }
  TDataDirectory& CopyDirectory(const std::string& cut) {
    return session_->OpenDataDirectory(fs::path(cut).filename().string(), cut + "/", false);
  }

  struct TStates {
    TFileBytes Before, After;
    TNotes NotesBefore, NotesAfter;
  };
  // Opens the table of a copy (which recovers it) and tells which state it is in: 0 before,
  // 1 after, -1 neither (a failure).
  int SettledState(TDataDirectory& copy, const std::string& cut, const char* table,
                   const TStates& states) {
    const TNotes found = Read(copy, table);
    log_.clear();
    EXPECT_TRUE(Cursor(copy, table)->RepairTable(true))
        << cut << " " << table << ": " << ::testing::PrintToString(log_);
    const TFileBytes now = TableBytes(cut, table);
    if (now == states.Before) {
      EXPECT_EQ(found, states.NotesBefore) << cut << " " << table;
      return 0;
    }
    if (now == states.After) {
      EXPECT_EQ(found, states.NotesAfter) << cut << " " << table;
      return 1;
    }
    ADD_FAILURE() << cut << " " << table << ": the files are neither those before nor after";
    return -1;
  }
};

class AtomicPostTest : public AtomicCommitTest, public ::testing::WithParamInterface<int> {};

TEST_P(AtomicPostTest, EveryCutOfOnePostRecoversToBeforeOrAfterItWithoutRepair) {
  const TPostCase& post = PostCases()[size_t(GetParam())];
  CreateNotes(40, post.Deleted);
  TStates states{TableBytes(scratch_.path(), kTable), {}, Read(*directory_), {}};
  std::vector<std::string> cuts;
  {
    auto cursor = Opened(*directory_);
    cuts = CutAtEveryCommitWrite([&] { post.Post(*this, *cursor); });
  }
  states.After = TableBytes(scratch_.path(), kTable);
  states.NotesAfter = Read(*directory_);
  ASSERT_NE(states.NotesBefore, states.NotesAfter) << post.Name;
  size_t torn = 0, settled[2] = {};
  for (const std::string& cut : cuts) {
    const TFileBytes left = TableBytes(cut, kTable);
    torn += left != states.Before && left != states.After;
    const int state = SettledState(CopyDirectory(cut), cut, kTable, states);
    if (state >= 0) ++settled[state];
  }
  // Some cuts really left half-written files, which recovery put back.
  EXPECT_GT(torn, 0u) << post.Name;
  EXPECT_GT(settled[0], torn) << post.Name;
  EXPECT_GT(settled[1], 0u) << post.Name;
}

INSTANTIATE_TEST_SUITE_P(Posts, AtomicPostTest, ::testing::Range(0, int(PostCases().size())));

// A journal that an older build left live (signature "VSKJRNL1", checked by zlib's CRC-32 of the
// header's first 48 bytes and of the entries) is rolled back like one of today's; a changed
// byte in its entries makes it torn, which leaves the files to repair instead of applying it.
TEST_F(AtomicCommitTest, ALiveJournalOfAnOlderBuildIsRolledBack) {
  CreateNotes(40);
  TStates states{TableBytes(scratch_.path(), kTable), {}, Read(*directory_), {}};
  std::vector<std::string> cuts;
  {
    auto cursor = Opened(*directory_);
    cuts = CutAtEveryCommitWrite([&] { Append(*cursor, 100, {"appended", MemoFor(100, 350)}); });
  }
  states.After = TableBytes(scratch_.path(), kTable);
  states.NotesAfter = Read(*directory_);
  const auto rewrite = [](const std::string& path, bool damage) {
    std::string bytes = ReadBytes(path);
    if (!bytes.starts_with("VSKJRNL2")) return false;
    auto* image = reinterpret_cast<uint8_t*>(bytes.data());
    const uint64_t body = le::GetU64(image + 16);
    bytes[7] = '1';
    uLong crc = crc32(crc32(0L, Z_NULL, 0), image, 48);
    crc = crc32(crc, image + TTableJournal::kHeaderSize, uInt(body));
    le::PutU32(image + 48, uint32_t(crc));
    if (damage) bytes[TTableJournal::kHeaderSize + body - 1] ^= 0x40;
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
    return true;
  };
  size_t rolled_back = 0, refused = 0;
  for (const std::string& cut : cuts) {
    const TFileBytes left = TableBytes(cut, kTable);
    if (left == states.Before || left == states.After) continue;
    const bool damage = (rolled_back + refused) % 2 == 1;
    ASSERT_TRUE(rewrite(cut + "/" + kTable + ".jnl", damage)) << cut << ": torn files, no journal";
    const std::string files = cut + "/" + kTable;
    if (damage) {
      // Torn: killed and not applied, so the cut's files stay as they were left.
      TTableJournal journal(engine_, files + ".jnl");
      EXPECT_FALSE(journal.RollBackByName({files + ".dat", files + ".idx", files + ".blb"}, false))
          << cut;
      journal.Close();
      EXPECT_FALSE(ReadBytes(files + ".jnl").starts_with("VSKJRNL")) << cut;
      EXPECT_TRUE(TableBytes(cut, kTable) == left) << cut;
      ++refused;
    } else {
      EXPECT_EQ(SettledState(CopyDirectory(cut), cut, kTable, states), 0) << cut;
      ++rolled_back;
    }
  }
  EXPECT_GT(rolled_back, 0u);
  EXPECT_GT(refused, 0u);
}

// A second engine is another process to this one: its posts grow the files behind this
// engine's back. The next post here must journal the lengths the files have now, not the ones
// this process knew after its own last post, or a cut of it would roll the files back to those
// and lose the other process's records.
TEST_F(AtomicCommitTest, EveryCutOfAPostAfterAnotherProcessGrewTheFilesRecoversTheirLengths) {
  CreateNotes(40);
  auto cursor = Opened(*directory_);
  Append(*cursor, 100, {"ours", MemoFor(100, 200)});
  {
    TDataEngine other;
    other.Startup("varsek.lck");
    TDataDirectory& theirs =
        other.CreateSession()->OpenDataDirectory("db", scratch_.EnginePath(), false);
    auto their_cursor = Opened(theirs);
    for (int32_t id = 200; id < 260; ++id) Append(*their_cursor, id, {"theirs", MemoFor(id, 300)});
  }
  TStates states{TableBytes(scratch_.path(), kTable), {}, Read(*directory_), {}};
  const std::vector<std::string> cuts = CutAtEveryCommitWrite([&] {
    Append(*cursor, 101, {"ours again", MemoFor(101, 350)});
  });
  cursor.reset();
  states.After = TableBytes(scratch_.path(), kTable);
  states.NotesAfter = Read(*directory_);
  ASSERT_EQ(states.NotesAfter.size(), states.NotesBefore.size() + 1);
  size_t settled[2] = {};
  for (const std::string& cut : cuts) {
    const int state = SettledState(CopyDirectory(cut), cut, kTable, states);
    if (state >= 0) ++settled[state];
  }
  EXPECT_GT(settled[0], 0u);
  EXPECT_GT(settled[1], 0u);
}

// What a post costs beyond its own writes: no system call. The journal (its entries, then its
// header) and its invalidation are stored through the journal's mapping, the old bytes come
// from the files' mappings and the lengths from what this process knows.
TEST_F(AtomicCommitTest, APostAddsNoSystemCall) {
  CreateNotes(40);
  auto cursor = Opened(*directory_);
  Append(*cursor, 100, {"first", MemoFor(100, 200)});
  TTableJournal::ResetStatistics();
  for (int32_t id = 101; id < 111; ++id) Append(*cursor, id, {"more", MemoFor(id, 300)});
  for (int32_t id : {3, 4}) {
    std::vector<uint8_t> image = Edit(*cursor, id);
    Put(*cursor, image, id, {"changed", MemoFor(id + 1, 250)});
    cursor->ModifyRecord(image.data());
  }
  cursor->DeleteRecord(Edit(*cursor, 5).data());
  const TTableJournal::TStatistics costs = TTableJournal::Statistics();
  EXPECT_EQ(costs.Commits, 13u);
  EXPECT_EQ(costs.Stores, 3 * costs.Commits);
  EXPECT_EQ(costs.Writes, 0u);
  EXPECT_EQ(costs.Reads, 0u);
  EXPECT_EQ(costs.SizeQueries, 0u);
  EXPECT_EQ(costs.Flushes, 0u);
}

// A journal too large for the mapped part of the journal file is written with writes, and cut
// back when it dies - never below the mapped part, which other processes may have mapped. The
// table then takes posts through the mapping again.
TEST_F(AtomicCommitTest, ALargeJournalIsCutBackToTheMappedPartWhenItDies) {
  CreateNotes(40);
  const std::string journal = FilePath(kTable, ".jnl");
  {
    auto cursor = Opened(*directory_);
    Append(*cursor, 100, {"first", MemoFor(100, 200)});
  }
  ASSERT_TRUE(fs::exists(journal));
  const uintmax_t mapped = fs::file_size(journal);
  EXPECT_EQ(mapped, 64u << 10);
  {
    // Emptying an exclusive table copies its contents into the journal; a table of well over
    // a megabyte makes a journal larger than the mapped part and than what is kept.
    auto cursor = std::make_unique<TDataCursor>(*directory_);
    cursor->SetTableName(kTable);
    cursor->OpenCursor({.Exclusive = true});
    for (int32_t id = 1000; id < 3500; ++id) Append(*cursor, id, {"bulk", MemoFor(id, 600)});
    TTableJournal::ResetStatistics();
    cursor->EmptyTable();
  }
  EXPECT_GT(TTableJournal::Statistics().Writes, 1u);
  EXPECT_EQ(fs::file_size(journal), mapped);
  EXPECT_FALSE(ReadBytes(journal).starts_with("VSKJRNL2"));
  EXPECT_TRUE(Read(*directory_).empty());
  auto cursor = Opened(*directory_);
  TTableJournal::ResetStatistics();
  Append(*cursor, 1, {"again", MemoFor(1, 300)});
  EXPECT_EQ(TTableJournal::Statistics().Writes, 0u);
  EXPECT_EQ(TTableJournal::Statistics().Stores, 3u);
  EXPECT_EQ(fs::file_size(journal), mapped);
  EXPECT_EQ(Read(*directory_).size(), 1u);
}

// Changes to two tables in one transaction: inserts, edits with new memos and deletes.
void ChangeBothTables(CrashRecoveryTest& test, TDataCursor& notes, TDataCursor& ledger) {
  for (int32_t id = 1; id <= 8; ++id) {
    std::vector<uint8_t> image = test.Edit(notes, id);
    test.Put(notes, image, id, {"changed" + std::to_string(id), MemoFor(id + 50, 420)});
    notes.ModifyRecord(image.data());
  }
  for (int32_t id : {12, 20, 33}) notes.DeleteRecord(test.Edit(notes, id).data());
  for (int32_t id = 200; id < 204; ++id) test.Append(notes, id, {"new", MemoFor(id, 300)});
  for (int32_t id = 300; id < 306; ++id) test.Append(ledger, id, {"entry", MemoFor(id, 200)});
  for (int32_t id : {2, 9}) ledger.DeleteRecord(test.Edit(ledger, id).data());
}

class AtomicTransactionTest : public AtomicCommitTest,
                              public ::testing::WithParamInterface<bool> {};

TEST_P(AtomicTransactionTest, EveryCutOfACommitOverTwoTablesRecoversBothBeforeOrBothAfter) {
  const bool restricted = GetParam();
  CreateNotes(40);
  CreateNotes(30, {}, kLedger);
  TStates notes{TableBytes(scratch_.path(), kTable), {}, Read(*directory_), {}};
  TStates ledger{TableBytes(scratch_.path(), kLedger), {}, Read(*directory_, kLedger), {}};
  std::vector<std::string> cuts;
  {
    auto notes_cursor = Opened(*directory_);
    auto ledger_cursor = Opened(*directory_, kLedger);
    directory_->StartTransaction(restricted ? std::vector<std::string>{kTable, kLedger}
                                            : std::vector<std::string>{});
    ChangeBothTables(*this, *notes_cursor, *ledger_cursor);
    cuts = CutAtEveryCommitWrite([&] { directory_->Commit(false, true); });
  }
  notes.After = TableBytes(scratch_.path(), kTable);
  notes.NotesAfter = Read(*directory_);
  ledger.After = TableBytes(scratch_.path(), kLedger);
  ledger.NotesAfter = Read(*directory_, kLedger);
  size_t mixtures = 0, torn = 0, settled[2] = {};
  for (size_t index = 0; index < cuts.size(); ++index) {
    const std::string& cut = cuts[index];
    torn += TableBytes(cut, kTable) != notes.Before && TableBytes(cut, kTable) != notes.After;
    TDataDirectory& copy = CopyDirectory(cut);
    // The ledger first in every other copy: recovery must not depend on the order.
    const bool ledger_first = index % 2 == 1;
    const int first = ledger_first ? SettledState(copy, cut, kLedger, ledger)
                                   : SettledState(copy, cut, kTable, notes);
    const int second = ledger_first ? SettledState(copy, cut, kTable, notes)
                                    : SettledState(copy, cut, kLedger, ledger);
    mixtures += first != second;
    if (first >= 0 && first == second) ++settled[first];
  }
  EXPECT_EQ(mixtures, 0u);
  EXPECT_GT(torn, 0u);
  EXPECT_GT(settled[0], 0u);
  EXPECT_GT(settled[1], 0u);
}

INSTANTIATE_TEST_SUITE_P(RestrictedOrNot, AtomicTransactionTest, ::testing::Bool());

// --- changes written in place on an exclusive table ---------------------------------------------
// An index build, dropping indexes, an alter of the indexes alone, emptying the table and a post
// that must make room in a small cache write the files as they run, each range's old bytes going
// to the journal first. Cut at each write of a table file or the journal, the table opens
// before or after the change, byte for byte, and verifies clean without repair.

struct TInPlaceCase {
  const char* Name;
  std::function<void(CrashRecoveryTest&, TDataDirectory&)> Change;
};

TIndexDescriptor NotesIndex(TDataDirectory& directory, const char* name,
                            const std::vector<int16_t>& fields, bool unique) {
  TDataCursor cursor(directory);
  cursor.SetTableName(kTable);
  cursor.OpenCursor();
  const std::span<const TFieldDescriptor> laid_out = cursor.Table()->DataFile().Fields();
  return testing::CursorIndex(name, fields, unique, {},
                              std::vector<TFieldDescriptor>(laid_out.begin(), laid_out.end()),
                              1024);
}

// An exclusive cursor on the notes for the change.
std::unique_ptr<TDataCursor> ExclusiveNotes(TDataDirectory& directory) {
  auto cursor = std::make_unique<TDataCursor>(directory);
  cursor->SetTableName(kTable);
  cursor->OpenCursor({.Exclusive = true});
  return cursor;
}

const std::vector<TInPlaceCase>& InPlaceCases() {
  static const std::vector<TInPlaceCase> cases = {
      {"add a unique index",
       [](CrashRecoveryTest&, TDataDirectory& directory) {
         const TIndexDescriptor index = NotesIndex(directory, "ByNameID", {kName, kId}, true);
         ExclusiveNotes(directory)->AddSecondaryIndex(index, false);
       }},
      {"add an index loaded in key order",
       [](CrashRecoveryTest&, TDataDirectory& directory) {
         const TIndexDescriptor index = NotesIndex(directory, "ByNameID", {kName, kId}, false);
         ExclusiveNotes(directory)->AddSecondaryIndex(index, false);
       }},
      {"drop an index",
       [](CrashRecoveryTest&, TDataDirectory& directory) {
         ExclusiveNotes(directory)->DeleteIndex("ByName");
       }},
      {"drop every index, the primary one rebuilt on RecordID",
       [](CrashRecoveryTest&, TDataDirectory& directory) {
         ExclusiveNotes(directory)->DeleteAllIndexes();
       }},
      {"alter the indexes alone",
       [](CrashRecoveryTest& test, TDataDirectory& directory) {
         TTableStructure structure;
         auto cursor = test.Cursor(directory);
         cursor->GetTableStructure(structure);
         structure.SecondaryIndexes.push_back(
             NotesIndex(directory, "ByNameID", {kName, kId}, true));
         ASSERT_TRUE(cursor->AlterTable(structure, true));
       }},
      {"empty the table",
       [](CrashRecoveryTest&, TDataDirectory& directory) {
         ExclusiveNotes(directory)->EmptyTable();
       }},
      {"a post that writes early to make room in the cache",
       [](CrashRecoveryTest& test, TDataDirectory& directory) {
         auto cursor = ExclusiveNotes(directory);
         std::vector<uint8_t> image = test.Edit(*cursor, 30);
         test.Put(*cursor, image, 30, {"long", MemoFor(31, 20000)});
         cursor->ModifyRecord(image.data());
       }},
  };
  return cases;
}

// Small caches, so that the changes write while they run.
void UseSmallCaches(TDataEngine& engine) {
  engine.SetMaxTableIndexBufferSize(32768);
  engine.SetMaxTableIndexBufferCount(8);
  engine.SetMaxTableBlobBufferSize(8192);
  engine.SetMaxTableBlobBufferCount(32);
  engine.SetMaxTableDataBufferSize(8192);
  engine.SetMaxTableDataBufferCount(16);
}

class InPlaceChangeTest : public AtomicCommitTest, public ::testing::WithParamInterface<int> {
 public:
  void SetUp() override {
    AtomicCommitTest::SetUp();
    UseSmallCaches(engine_);
  }
};

TEST_P(InPlaceChangeTest, EveryCutRecoversToBeforeOrAfterTheChangeWithoutRepair) {
  const TInPlaceCase& change = InPlaceCases()[size_t(GetParam())];
  CreateNotes(50, {6, 40});
  TStates states{TableBytes(scratch_.path(), kTable), {}, Read(*directory_), {}};
  TTableJournal::ResetStatistics();
  const std::vector<std::string> cuts =
      CutAtEveryCommitWrite([&] { change.Change(*this, *directory_); });
  const TTableJournal::TStatistics journal = TTableJournal::Statistics();
  states.After = TableBytes(scratch_.path(), kTable);
  states.NotesAfter = Read(*directory_);
  ASSERT_TRUE(Cursor(*directory_)->RepairTable(true)) << change.Name;
  ASSERT_NE(states.Before, states.After) << change.Name;
  // The change went through the journal piece by piece (made live, old bytes and the header
  // that counts them, killed), not as one commit (three stores).
  EXPECT_GE(journal.Writes + journal.Stores, 4u) << change.Name;
  size_t torn = 0, settled[2] = {};
  for (const std::string& cut : cuts) {
    const TFileBytes left = TableBytes(cut, kTable);
    torn += left != states.Before && left != states.After;
    int state = -1;
    EXPECT_NO_THROW(state = SettledState(CopyDirectory(cut), cut, kTable, states))
        << change.Name << " " << cut;
    if (state >= 0) ++settled[state];
    fs::remove_all(cut);
  }
  EXPECT_GT(torn, 0u) << change.Name;
  EXPECT_GT(settled[0], 0u) << change.Name;
  EXPECT_GT(settled[1], 0u) << change.Name;
}

INSTANTIATE_TEST_SUITE_P(Changes, InPlaceChangeTest,
                         ::testing::Range(0, int(InPlaceCases().size())));

// --- write errors ------------------------------------------------------------------------------
// A full device met at any write of a post or a commit: the operation fails with the write
// error and the system's reason, the tables stay byte for byte as before, and nothing is left
// waiting on a lock.

struct TRefusal {
  uint16_t Code = 0;
  std::string Message;
  int Writes = 0;  // of table files, journals and marks, the refused one included
};

class WriteErrorTest : public AtomicCommitTest {
 public:
  // Runs the change with the refused-th write of a commit file failing with ENOSPC.
  TRefusal RefuseWrite(int refused, const std::function<void()>& change) {
    TRefusal result;
    TBaseFile::SetWriteHook(
        [&](const std::string& name, int64_t, size_t) {
          return !IsCommitFile(name) || ++result.Writes != refused;
        },
        ENOSPC);
    try {
      change();
    } catch (const EVARSEKEngineError& error) {
      result.Code = error.ErrorCode();
      result.Message = error.what();
    }
    TBaseFile::SetWriteHook({});
    return result;
  }
  // Puts a table's files back as they were (the table closed).
  void RestoreFiles(const char* table, const TFileBytes& bytes) {
    for (const auto& [extension, contents] : bytes)
      std::ofstream(scratch_.path() + "/" + table + extension, std::ios::binary | std::ios::trunc)
          << contents;
  }
  static void ExpectFullDevice(const TRefusal& refusal, int refused) {
    EXPECT_EQ(refusal.Code, VARSEK_WRITEERR) << refused;
    EXPECT_NE(refusal.Message.find("(No space left on device)"), std::string::npos)
        << refusal.Message;
  }
};

TEST_F(WriteErrorTest, AFullDeviceAtAnyWriteOfAPostLeavesTheTableAsBefore) {
  CreateNotes(30, {4});
  const TFileBytes before = TableBytes(scratch_.path(), kTable);
  const TNotes notes_before = Read(*directory_);
  auto cursor = Opened(*directory_);
  int refused = 1;
  for (;; ++refused) {
    const TRefusal refusal = RefuseWrite(refused, [&] {
      Append(*cursor, 100, {"full", MemoFor(100, 700)});
    });
    if (refusal.Writes < refused) {
      EXPECT_EQ(refusal.Code, 0);  // no write was refused: the post went through
      break;
    }
    ExpectFullDevice(refusal, refused);
    EXPECT_TRUE(TableBytes(scratch_.path(), kTable) == before) << refused;
    EXPECT_EQ(Read(*directory_), notes_before) << refused;
  }
  EXPECT_GE(refused, 5);
  cursor.reset();
  EXPECT_TRUE(Cursor(*directory_)->RepairTable(true));
  TNotes expected = notes_before;
  expected[100] = {"full", MemoFor(100, 700)};
  EXPECT_EQ(Read(*directory_), expected);
}

TEST_F(WriteErrorTest, AFullDeviceAtAnyWriteOfACommitRollsTheTransactionBack) {
  CreateNotes(40);
  CreateNotes(30, {}, kLedger);
  const TFileBytes notes_before = TableBytes(scratch_.path(), kTable);
  const TFileBytes ledger_before = TableBytes(scratch_.path(), kLedger);
  int refused = 1, committed_anyway = 0;
  for (;; ++refused) {
    auto notes = Opened(*directory_);
    auto ledger = Opened(*directory_, kLedger);
    directory_->StartTransaction({kTable, kLedger});
    ChangeBothTables(*this, *notes, *ledger);
    const TRefusal refusal = RefuseWrite(refused, [&] { directory_->Commit(false, true); });
    if (refusal.Writes < refused) {
      EXPECT_EQ(refusal.Code, 0);
      break;
    }
    if (refusal.Code == 0) {
      // Refused after the group's mark (the journals' end): the commit stands, whole.
      notes.reset();
      ledger.reset();
      EXPECT_EQ(Read(*directory_, kLedger).size(), 34u) << refused;
      EXPECT_TRUE(Cursor(*directory_)->RepairTable(true)) << refused;
      ++committed_anyway;
      RestoreFiles(kTable, notes_before);
      RestoreFiles(kLedger, ledger_before);
      continue;
    }
    ExpectFullDevice(refusal, refused);
    // Rolled back: no transaction, no lock held, the files as they were.
    EXPECT_FALSE(directory_->InTransaction) << refused;
    for (TDataCursor* cursor : {notes.get(), ledger.get()})
      EXPECT_EQ(cursor->Table()->Slot()->LockFlags(), 0) << refused;
    EXPECT_TRUE(TableBytes(scratch_.path(), kTable) == notes_before) << refused;
    EXPECT_TRUE(TableBytes(scratch_.path(), kLedger) == ledger_before) << refused;
  }
  EXPECT_GE(refused, 8);
  EXPECT_LT(committed_anyway, 4);
  EXPECT_TRUE(Cursor(*directory_)->RepairTable(true));
  EXPECT_TRUE(Cursor(*directory_, kLedger)->RepairTable(true));
  EXPECT_EQ(Read(*directory_, kLedger).size(), 34u);
}

// An import commits in batches: a full device at a batch's commit fails the import with the
// write error and leaves the batches before it, whole, and nothing of that batch.
TEST_F(WriteErrorTest, AFullDeviceStopsAnImportAfterItsLastWholeBatch) {
  CreateNotes(20);
  const std::string path = scratch_.path() + "/rows.txt";
  {
    std::ofstream out(path, std::ios::binary);
    out << "ID,Name\r\n";
    for (int id = 1000; id < 4000; ++id) out << id << ",r" << id << "\r\n";
  }
  auto cursor = Opened(*directory_);
  cursor->ImportBatchBytes = 16384;
  TDataCursor::TTextFormat format;
  format.FieldNamesFirst = true;
  // The third commit's fourth write in place.
  int journals = 0, in_place = 0;
  TBaseFile::SetWriteHook(
      [&](const std::string& name, int64_t position, size_t count) {
        if (name.ends_with(".jnl")) {
          if (position == 0 && count > 8) ++journals;
          return true;
        }
        return !(IsCommitFile(name) && journals == 3 && ++in_place == 4);
      },
      ENOSPC);
  std::string message;
  EXPECT_EQ(CodeOf([&] {
              try {
                cursor->ImportTable(path, format);
              } catch (const EVARSEKEngineError& error) {
                message = error.what();
                throw;
              }
            }),
            VARSEK_WRITEERR);
  TBaseFile::SetWriteHook({});
  EXPECT_NE(message.find("(No space left on device)"), std::string::npos) << message;
  EXPECT_FALSE(directory_->InTransaction);
  cursor.reset();
  EXPECT_TRUE(Cursor(*directory_)->RepairTable(true));
  const TNotes notes = Read(*directory_);
  // Notes 1 .. 20 and a run of imported rows from 1000 on: two whole batches.
  int32_t expected = 1000;
  size_t imported = 0;
  for (const auto& [id, note] : notes) {
    if (id <= 20) continue;
    EXPECT_EQ(id, expected++);
    ++imported;
  }
  EXPECT_GT(imported, 0u);
  EXPECT_LT(imported, 3000u);
}

// The changes written in place, with a full device at one of their writes: the change fails
// with the write error and the system's reason, and the journal puts the table back as it was.
class InPlaceWriteErrorTest : public WriteErrorTest, public ::testing::WithParamInterface<int> {
 public:
  void SetUp() override {
    WriteErrorTest::SetUp();
    UseSmallCaches(engine_);
  }
};

TEST_P(InPlaceWriteErrorTest, AFullDeviceAtAWriteOfTheChangeLeavesTheTableAsBefore) {
  const TInPlaceCase& change = InPlaceCases()[size_t(GetParam())];
  CreateNotes(50, {6, 40});
  const TFileBytes before = TableBytes(scratch_.path(), kTable);
  const TNotes notes_before = Read(*directory_);
  // Refused writes spread over the change: 1, 2, 3, 5, 8, 13 and so on.
  int refused = 1, next = 2, refusals = 0;
  for (;; std::tie(refused, next) = std::pair(next, refused + next)) {
    const TRefusal refusal = RefuseWrite(refused, [&] { change.Change(*this, *directory_); });
    if (refusal.Writes < refused) {
      EXPECT_EQ(refusal.Code, 0) << change.Name;  // no write was refused: the change went through
      break;
    }
    ++refusals;
    ExpectFullDevice(refusal, refused);
    EXPECT_TRUE(TableBytes(scratch_.path(), kTable) == before) << change.Name << " " << refused;
    EXPECT_FALSE(fs::exists(scratch_.path() + "/" + kTable + ".jnl") &&
                 ReadBytes(scratch_.path() + "/" + kTable + ".jnl").starts_with("VSKJRNL2"))
        << change.Name << " " << refused << ": the journal is left live";
    EXPECT_EQ(Read(*directory_), notes_before) << change.Name << " " << refused;
  }
  EXPECT_GE(refusals, 4) << change.Name;
  EXPECT_TRUE(Cursor(*directory_)->RepairTable(true)) << change.Name;
}

INSTANTIATE_TEST_SUITE_P(Changes, InPlaceWriteErrorTest,
                         ::testing::Range(0, int(InPlaceCases().size())));

// Optimize builds the new table beside the old one: a full device anywhere in it leaves the
// old table as it was.
TEST_F(WriteErrorTest, AFullDeviceInAnOptimizeLeavesTheTableAsItWas) {
  CreateNotes(60, {3, 9, 27, 31});
  const TNotes notes = Read(*directory_);
  for (int refused : {2, 6, 12}) {
    const TFileBytes before = TableBytes(scratch_.path(), kTable);
    const TRefusal refusal = RefuseWrite(refused, [&] { Cursor(*directory_)->OptimizeTable(""); });
    ASSERT_GE(refusal.Writes, refused);
    ExpectFullDevice(refusal, refused);
    EXPECT_TRUE(TableBytes(scratch_.path(), kTable) == before) << refused;
    EXPECT_TRUE(Cursor(*directory_)->RepairTable(true)) << refused;
    EXPECT_EQ(Read(*directory_), notes) << refused;
  }
}

// --- a writer that dies in the middle of a commit, with readers in another process -------------
// Round r of the writer names every note "r<r>" and appends ledger record r, in one transaction
// over both tables. Its last round dies at a chosen write of the commit (the process ends on
// the spot, as a kill would end it). The reader holds both tables' read locks while it reads
// them and must only ever see whole rounds; after the death, the round the writer was
// committing is gone, or whole when it died after the commit's mark.

constexpr int kRounds = 6;

// The round the two tables are at, -1 when they are not at one round together.
int RoundOf(const std::map<int32_t, TNote>& notes, const std::map<int32_t, TNote>& ledger) {
  int round = -1;
  for (const auto& [id, note] : notes) {
    const int of_note = note.Name == "n" + std::to_string(id)
                            ? 0
                            : (note.Name.starts_with("r") ? std::atoi(note.Name.c_str() + 1) : -1);
    if (round != -1 && of_note != round) return -1;
    round = of_note;
  }
  int32_t expected = 1;
  for (const auto& entry : ledger)
    if (entry.first != expected++) return -1;
  return int(ledger.size()) == round ? round : -1;
}

class DyingWriter {
 public:
  DyingWriter(TDataDirectory& directory, CrashRecoveryTest& test)
      : directory_(directory), test_(test) {}
  void Round(int round, int die_at_write) {
    auto notes = test_.Opened(directory_);
    auto ledger = test_.Opened(directory_, kLedger);
    directory_.StartTransaction({kTable, kLedger});
    for (int32_t id = 1; id <= 40; ++id) {
      std::vector<uint8_t> image = test_.Edit(*notes, id);
      test_.Put(*notes, image, id, {"r" + std::to_string(round), MemoFor(id * round, 90)});
      notes->ModifyRecord(image.data());
    }
    test_.Append(*ledger, round, {"entry", MemoFor(round, 60)});
    int writes = 0;
    if (die_at_write > 0) {
      TBaseFile::SetWriteHook([&writes, die_at_write](const std::string& name, int64_t, size_t) {
        if (name.ends_with(".dat") || name.ends_with(".idx") || name.ends_with(".blb") ||
            name.ends_with(".jnl") || name.ends_with(".jcm"))
          if (++writes == die_at_write) _exit(kDied);
        return true;
      });
    }
    directory_.Commit(false, true);
    TBaseFile::SetWriteHook({});
  }
  static constexpr int kDied = 42;

 private:
  TDataDirectory& directory_;
  CrashRecoveryTest& test_;
};

class DyingWriterTest : public CrashRecoveryTest, public ::testing::WithParamInterface<int> {
 public:
  void TestBody() override {}
};

VARSEK_CHILD(dying_committer) {
  try {
    DyingWriterTest host;
    TDataEngine engine;
    engine.Startup("varsek.lck");
    TDataSession& session = *engine.CreateSession();
    TDataDirectory& directory = session.OpenDataDirectory("db", args[0], false);
    DyingWriter writer(directory, host);
    for (int round = 1; round <= kRounds; ++round)
      writer.Round(round, round == kRounds ? std::stoi(args[1]) : 0);
    return 0;
  } catch (...) {
    return 3;
  }
}

TEST_P(DyingWriterTest, ReadersSeeOnlyWholeCommitsOfAWriterThatDiesMidCommit) {
  const int die_at_write = GetParam();
  CreateNotes(40);
  CreateNotes(0, {}, kLedger);
  const int child =
      testing::StartChild("dying_committer", {scratch_.EnginePath(), std::to_string(die_at_write)});
  auto notes = Opened(*directory_);
  auto ledger = Opened(*directory_, kLedger);
  int last = 0, reads = 0, status = -1;
  for (bool running = true; running;) {
    int raw = 0;
    running = waitpid(child, &raw, WNOHANG) == 0;
    if (!running) status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
    // Both read locks held across the reads (a cursor's operation would otherwise give its
    // table's lock up at its end), taken in slot order as every writer takes its regions: a
    // reader holding the ledger's byte while it waits for the notes' would wait for a writer
    // that holds the notes' region and waits for the ledger's.
    std::array<TDataTable*, 2> tables{notes->Table(), ledger->Table()};
    if (tables[0]->Slot()->SlotNumber() > tables[1]->Slot()->SlotNumber())
      std::swap(tables[0], tables[1]);
    for (TDataTable* table : tables) table->HoldReadLock();
    const TNotes seen_notes = Read(*directory_);
    const TNotes seen_ledger = Read(*directory_, kLedger);
    for (TDataTable* table : tables) table->ReleaseReadLockHold();
    const int round = RoundOf(seen_notes, seen_ledger);
    ASSERT_GE(round, 0) << "a mixture after round " << last << ", read " << reads;
    EXPECT_GE(round, last);
    last = round;
    ++reads;
    // A pause between reads leaves the writer a window for its write regions: a reader that
    // takes them back at once can starve it until its write lock retries run out (10227).
    usleep(2000);
  }
  const bool died = status == DyingWriter::kDied;
  EXPECT_TRUE(died || status == 0) << status;
  // Killed before its commit's mark, the last round is gone; after it, or never killed, whole.
  EXPECT_TRUE(last == kRounds - 1 || last == kRounds) << last;
  if (!died) {
    EXPECT_EQ(last, kRounds);
  }
  notes.reset();
  ledger.reset();
  EXPECT_TRUE(Cursor(*directory_)->RepairTable(true));
  EXPECT_TRUE(Cursor(*directory_, kLedger)->RepairTable(true));
}

// The death comes at the journal, in place, at the mark, and never.
INSTANTIATE_TEST_SUITE_P(DeathAtWrite, DyingWriterTest, ::testing::Values(1, 3, 6, 10, 15, 0));

// --- flushes to the device with ForceFlush ------------------------------------------------------
// A power loss keeps only what was flushed, so the order of the flushes is what makes a commit
// whole and durable across one. No test can cut the power: the platform's flush hook records
// every flush instead, as "<file> live|dead" for a journal (what it holds as it is flushed),
// "<file>" for a table file and "dir" for the tables' directory, each with " +mark" while a
// commit group's mark exists.
class FlushOrderTest : public AtomicCommitTest {
 public:
  void TearDown() override {
    platform::SetFlushHook({});
    AtomicCommitTest::TearDown();
  }
  bool MarkExists() const {
    for (const auto& entry : fs::directory_iterator(scratch_.path()))
      if (entry.path().extension() == ".jcm") return true;
    return false;
  }
  std::vector<std::string> Flushes(const std::function<void()>& change) {
    std::vector<std::string> flushes;
    platform::SetFlushHook([&](platform::FlushTarget target, const std::string& path) {
      std::string what;
      if (target == platform::FlushTarget::Directory) {
        EXPECT_TRUE(fs::equivalent(path, scratch_.path())) << path;
        what = "dir";
      } else {
        what = fs::path(path).filename().string();
        if (what.ends_with(".jnl"))
          what += ReadBytes(path).starts_with("VSKJRNL2") ? " live" : " dead";
      }
      flushes.push_back(what + (MarkExists() ? " +mark" : ""));
    });
    change();
    platform::SetFlushHook({});
    EXPECT_FALSE(MarkExists());
    return flushes;
  }
};

// A post: the journal live on the device, its directory entry (once while it is open) before
// the first write it guards, then the table's files, then the journal dead.
TEST_F(FlushOrderTest, APostFlushesTheJournalItsDirectoryTheFilesThenTheDeadJournal) {
  CreateNotes(40);
  session_->SetForceBufferFlush(true);
  auto cursor = Opened(*directory_);
  using Flushed = std::vector<std::string>;
  EXPECT_EQ(
      Flushes([&] {
        Append(*cursor, 100, {"first", MemoFor(100, 300)});
      }),
      (Flushed{"notes.jnl live", "dir", "notes.dat", "notes.idx", "notes.blb", "notes.jnl dead"}));
  EXPECT_EQ(Flushes([&] {
              std::vector<uint8_t> image = Edit(*cursor, 3);
              PutString(image.data(), Field(*cursor, kName), "renamed", nullptr);
              cursor->ModifyRecord(image.data());
            }),
            (Flushed{"notes.jnl live", "notes.dat", "notes.idx", "notes.jnl dead"}));
  session_->SetForceBufferFlush(false);
  EXPECT_EQ(Flushes([&] { Append(*cursor, 101, {"second", MemoFor(101, 300)}); }), Flushed{});
}

// A commit over two tables, with ForceFlush from the session or from the commit: every journal
// live (each with its directory entry), every table's files, the mark's directory entry, the
// journals dead while the mark still exists, and only then the mark deleted. Without it,
// nothing is flushed.
TEST_F(FlushOrderTest, ACommitOverTwoTablesFlushesInTheOrderThatDecidesItByTheMark) {
  CreateNotes(40);
  CreateNotes(30, {}, kLedger);
  auto notes = Opened(*directory_);
  auto ledger = Opened(*directory_, kLedger);
  using Flushed = std::vector<std::string>;
  int32_t next_id = 100;
  const auto commit = [&](bool session_flush, bool commit_flush) {
    session_->SetForceBufferFlush(session_flush);
    return Flushes([&] {
      directory_->StartTransaction();
      for (const int32_t last = next_id + 3; next_id < last; ++next_id) {
        Append(*notes, next_id, {"new", MemoFor(next_id, 300)});
        Append(*ledger, next_id, {"new", MemoFor(next_id, 200)});
      }
      directory_->Commit(commit_flush, true);
    });
  };
  EXPECT_EQ(commit(true, false),
            (Flushed{"notes.jnl live", "dir", "ledger.jnl live", "dir", "notes.dat", "notes.idx",
                     "notes.blb", "ledger.dat", "ledger.idx", "ledger.blb", "dir +mark",
                     "notes.jnl dead +mark", "ledger.jnl dead +mark"}));
  EXPECT_EQ(commit(false, true),
            (Flushed{"notes.jnl live", "ledger.jnl live", "notes.dat", "notes.idx", "notes.blb",
                     "ledger.dat", "ledger.idx", "ledger.blb", "dir +mark", "notes.jnl dead +mark",
                     "ledger.jnl dead +mark"}));
  EXPECT_EQ(commit(false, false), Flushed{});
  notes.reset();
  ledger.reset();
  EXPECT_EQ(Read(*directory_).size(), 49u);
  EXPECT_EQ(Read(*directory_, kLedger).size(), 39u);
  EXPECT_TRUE(Cursor(*directory_)->RepairTable(true));
  EXPECT_TRUE(Cursor(*directory_, kLedger)->RepairTable(true));
}

}  // namespace
}  // namespace varsek
