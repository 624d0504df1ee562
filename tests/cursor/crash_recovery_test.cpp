// Tables left by a crash in the middle of a post. The file layer's write hook copies the table's
// files before each write of one post, which is what a process killed at that moment leaves on
// disk; every copy must then be repaired into a table that verifies clean and holds every
// record posted before, with the interrupted record either as it was or as it was posted.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <functional>
#include <map>
#include <span>
#include <memory>
#include <string>
#include <vector>

#include "engine/util/error_codes.h"
#include "engine/storage/base_file.h"
#include "engine/storage/field_types.h"
#include "engine/storage/index_file.h"
#include "maintenance_test_support.h"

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
  definition.SecondaryIndexes = {testing::CursorIndex("ByName", {kName}, false, {}, laid_out, 1024)};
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

  std::unique_ptr<TDataCursor> Cursor(TDataDirectory& directory) {
    auto cursor = std::make_unique<TDataCursor>(directory);
    cursor->SetTableName(kTable);
    cursor->OnLog = [this](const std::string& line) { log_.push_back(line); };
    return cursor;
  }
  std::unique_ptr<TDataCursor> Opened(TDataDirectory& directory) {
    auto cursor = Cursor(directory);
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
  TNotes Read(TDataDirectory& directory) {
    TNotes notes;
    auto cursor = Opened(directory);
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
  void CreateNotes(int count, const std::vector<int32_t>& deleted = {}) {
    directory_->CreateTable(kTable, false, NotesDefinition());
    auto cursor = Opened(*directory_);
    for (int id = 1; id <= count; ++id)
      Append(*cursor, id, {"n" + std::to_string(id), MemoFor(id, size_t(id) * 37 % 400)});
    for (int32_t id : deleted) cursor->DeleteRecord(Edit(*cursor, id).data());
  }

  void CopyTable(const std::string& from, const std::string& to) {
    fs::create_directories(to);
    for (const char* extension : kExtensions)
      fs::copy_file(from + "/" + kTable + extension, to + "/" + kTable + extension,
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
      if (IsTableFile(name)) cut();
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
  // The copy before the first write and the finished post are sound; some cut between is not.
  EXPECT_GT(unclean, 0u) << post.Name;
  // An append at the end leaves, between its record and the data header, the state that the
  // ordinary open refuses and only repair can mend.
  if (post.Deleted.empty() && std::string(post.Name).starts_with("append")) {
    EXPECT_GT(unopenable, 0u) << post.Name;
  }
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
  expect_old_or_new(cut_at_every_write([&](TDataCursor& cursor) {
                      cursor.AddSecondaryIndex(by_name_id, false);
                    }),
                    {"ByName"}, {"ByName", "ByNameID"});
  ASSERT_EQ(secondary_names(*directory_), (TNames{"ByName", "ByNameID"}));
  expect_old_or_new(
      cut_at_every_write([&](TDataCursor& cursor) { cursor.DeleteIndex("ByName"); }),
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
    TDataDirectory& directory = session_->OpenDataDirectory("added" + std::to_string(i),
                                                            path + "/", false);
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

}  // namespace
}  // namespace varsek
