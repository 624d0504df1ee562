// Requests a remote cursor leaves out because it knows their answer already, each checked with a
// second client that changes the table in between: what the first client then sees is what it
// sees locally, where the two clients are two engines of their own (as two processes are), and
// a locked read or strict change detection always shows the other client's change.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "engine/core/data_directory.h"
#include "engine/core/data_session.h"
#include "engine/cursor/data_cursor.h"
#include "engine/remote/remote_session.h"
#include "engine/storage/field_types.h"
#include "engine/util/error_codes.h"
#include "engine/util/little_endian.h"
#include "schema_test_support.h"
#include "server_test_support.h"

namespace varsek::testing {
namespace {

struct CursorDeleter {
  void operator()(TDataCursor* cursor) const { TDataCursor::FreeCursor(cursor); }
};
using CursorPtr = std::unique_ptr<TDataCursor, CursorDeleter>;

// items: ID Integer (primary index), Name String 20, Notes memo; rows 1 to 10, the even ones
// with the memo "memo <ID>".
class RemoteRequestSavingsTest : public ::testing::Test {
 protected:
  static constexpr int kRows = 10;

  RemoteRequestSavingsTest()
      : fixture_(false, [this](TConfigData& data) {
          fs::create_directories(ShopPath());
          data.Databases.push_back({"Shop", "the test database", ShopPath(), {}});
        }) {
    TDataSession* session = local_engines_[0].CreateSession();
    local_sessions_.push_back(session);
    TDataDirectory& shop = session->OpenDataDirectory("Shop", ShopPath(), false);
    CursorPtr create(TDataCursor::CreateCursor(shop));
    create->SetTableName("items");
    TTableStructure structure;
    structure.Fields = {MakeField(1, "ID", kTypeInteger), MakeField(2, "Name", kTypeString, 20),
                        MakeField(3, "Notes", kTypeBlob, 0, kSubtypeMemo)};
    TIndexDescriptor primary;
    primary.Unique = true;
    primary.IndexFieldCount = 1;
    primary.IndexFields[0] = 1;
    structure.PrimaryIndex = primary;
    create->CreateTable(structure);
    CursorPtr fill = Open(shop);
    std::vector<uint8_t> record(fill->RecordSize());
    for (int i = 1; i <= kRows; ++i) {
      Set(*fill, record, i, "Row" + std::to_string(i));
      if (i % 2 == 0) WriteNotes(*fill, record, "memo " + std::to_string(i));
      fill->AppendRecord(record.data());
    }
  }
  ~RemoteRequestSavingsTest() override {
    for (TDataSession* session : remote_sessions_) client_engine_.FreeSession(session);
    for (TDataSession* session : local_sessions_) session->Engine().FreeSession(session);
  }

  std::string ShopPath() const { return fixture_.Dir().File("shop"); }

  static CursorPtr Open(TDataDirectory& directory) {
    CursorPtr cursor(TDataCursor::CreateCursor(directory));
    cursor->SetTableName("items");
    cursor->OpenCursor();
    return cursor;
  }

  // A client: a session of its own engine (local) or of the server (remote).
  TDataSession& LocalClient(int which) {
    TDataSession* session = local_engines_[which].CreateSession();
    local_sessions_.push_back(session);
    return *session;
  }
  TDataSession& RemoteClient() {
    TRemoteDataSession* session = CreateRemoteSession(client_engine_);
    remote_sessions_.push_back(session);
    TRemoteSettings& settings = session->RemoteSettings();
    settings.Address = "127.0.0.1";
    settings.Port = fixture_.Port();
    settings.User = "Admin";
    settings.Password = "TwHelmo";
    settings.Timeout = 20;
    settings.Trace = true;
    session->Callbacks.OnRemoteTrace = [this, session](const TTraceRecord& record) {
      if (record.EventKind == TTraceEventKind::tkSend && session == remote_sessions_.front()) {
        ++first_requests_;
        first_sent_.push_back(record.RequestName);
      }
    };
    ConnectRemoteSession(*session);
    return *session;
  }
  TDataDirectory& Shop(TDataSession& session) {
    return session.OpenDataDirectory("Shop", session.IsRemote() ? "" : ShopPath(), false);
  }

  static void Set(TDataCursor& cursor, std::vector<uint8_t>& record, int32_t id,
                  const std::string& name) {
    cursor.InitRecord(record.data());
    uint8_t value[4];
    le::PutI32(value, id);
    cursor.PutField(1, record.data(), value, 4);
    cursor.PutField(2, record.data(), reinterpret_cast<const uint8_t*>(name.data()), name.size());
  }
  static void WriteNotes(TDataCursor& cursor, std::vector<uint8_t>& record,
                         const std::string& notes) {
    cursor.OpenBlob(3, record.data(), TBlobOpenMode::ReadWrite);
    cursor.TruncateBlob(3, record.data(), 0);
    cursor.PutBlob(3, record.data(), 0, uint32_t(notes.size()),
                   reinterpret_cast<const uint8_t*>(notes.data()));
  }
  static std::string ReadNotes(TDataCursor& cursor, std::vector<uint8_t>& record) {
    const uint32_t size = cursor.OpenBlob(3, record.data(), TBlobOpenMode::Read);
    std::string text(size, '\0');
    cursor.GetBlob(3, record.data(), 0, size, reinterpret_cast<uint8_t*>(text.data()));
    cursor.FreeBlob(3, record.data());
    return text;
  }
  static void SetName(TDataCursor& cursor, std::vector<uint8_t>& record, const std::string& name) {
    cursor.PutField(2, record.data(), reinterpret_cast<const uint8_t*>(name.data()), name.size());
  }
  static std::string NameOf(const TDataCursor& cursor, const std::vector<uint8_t>& record) {
    char name[21] = {};
    if (!cursor.GetField(2, record.data(), reinterpret_cast<uint8_t*>(name))) return "(null)";
    return name;
  }
  // The name the cursor's current record has, read with or without a lock.
  static std::string Current(TDataCursor& cursor, bool lock = false) {
    std::vector<uint8_t> record(cursor.RecordSize());
    try {
      const uint16_t status = cursor.GetCurRecord(record.data(), lock);
      if (status != 0) return "status " + std::to_string(status);
    } catch (const EVARSEKEngineError& error) {
      return "error " + std::to_string(error.ErrorCode());
    }
    return NameOf(cursor, record);
  }
  // Finds the record with that ID, locks it and writes the new name. A client that finds its
  // copy outdated (VARSEK_KEYORRECDELETED) tries once more, as an application would; the
  // result tells whether it had to.
  static std::string Rename(TDataCursor& cursor, int32_t id, const std::string& name) {
    std::vector<uint8_t> record(cursor.RecordSize());
    for (int attempt = 0;; ++attempt) {
      try {
        Set(cursor, record, id, "");
        if (!cursor.Find(record.data(), false, 0, false, 0, record.data())) return "not found";
        if (cursor.GetCurRecord(record.data(), true) != 0) return "no record";
        SetName(cursor, record, name);
        cursor.ModifyRecord(record.data());
        return attempt == 0 ? "written" : "written again";
      } catch (const EVARSEKEngineError& error) {
        if (attempt > 0 || error.ErrorCode() != VARSEK_KEYORRECDELETED) throw;
        cursor.CancelRecord();
      }
    }
  }

  // The IDs a walk from the beginning meets, and the record count at the start.
  static std::vector<int32_t> Walk(TDataCursor& cursor, uint32_t* count = nullptr) {
    cursor.SetToBegin();
    if (count) *count = cursor.RecordCount();
    std::vector<int32_t> ids;
    std::vector<uint8_t> record(cursor.RecordSize());
    while (cursor.GetNextRecord(record.data()) == 0) {
      uint8_t value[4] = {};
      cursor.GetField(1, record.data(), value);
      ids.push_back(le::GetI32(value));
    }
    return ids;
  }

  void DeleteRecord500() {
    CursorPtr cursor = Open(Shop(LocalClient(0)));
    std::vector<uint8_t> record(cursor->RecordSize());
    Set(*cursor, record, 500, "");
    ASSERT_TRUE(cursor->Find(record.data(), false, 0, false, 0, record.data()));
    cursor->DeleteRecord(record.data());
  }

  ServerFixture fixture_;
  TDataEngine local_engines_[2];
  std::vector<TDataSession*> local_sessions_;
  TDataEngine client_engine_;
  std::vector<TDataSession*> remote_sessions_;
  int first_requests_ = 0;  // what the first remote client sent
  std::vector<std::string> first_sent_;
};

// The record a post wrote is the cursor's current record: reading it again needs no request.
// After another client changed it, an unlocked read shows what a local cursor shows (its own
// copy without strict change detection, the stored record with it), and a locked read never
// gives the old copy.
TEST_F(RemoteRequestSavingsTest, ReadAfterPostSeesOtherClientsAsLocally) {
  const auto scenario = [&](TDataSession& a_session, TDataSession& b_session, bool strict) {
    a_session.SetStrictChangeDetection(strict);
    CursorPtr a = Open(Shop(a_session));
    CursorPtr b = Open(Shop(b_session));
    std::vector<std::string> seen;
    std::vector<uint8_t> record(a->RecordSize());
    // An appended record, then a modified one, each changed by B before A reads it again.
    Set(*a, record, 500, "Appended");
    a->AppendRecord(record.data());
    seen.push_back(Current(*a));
    seen.push_back(Rename(*b, 500, "ByB"));
    seen.push_back(Current(*a));
    seen.push_back(Current(*a, true));
    a->CancelRecord();
    seen.push_back(Rename(*a, 500, "Modified"));
    seen.push_back(Current(*a));
    seen.push_back(Rename(*b, 500, "ByBAgain"));
    seen.push_back(Current(*a));
    seen.push_back(Current(*a, true));
    a->CancelRecord();
    return seen;
  };
  for (bool strict : {false, true}) {
    SCOPED_TRACE(strict ? "strict change detection" : "without strict change detection");
    const std::vector<std::string> local = scenario(LocalClient(0), LocalClient(1), strict);
    DeleteRecord500();
    TDataSession& a = remote_sessions_.empty() ? RemoteClient() : *remote_sessions_[0];
    TDataSession& b = remote_sessions_.size() < 2 ? RemoteClient() : *remote_sessions_[1];
    const std::vector<std::string> remote = scenario(a, b, strict);
    EXPECT_EQ(remote, local);
    ASSERT_EQ(remote.size(), 9u);
    EXPECT_EQ(remote[0], "Appended");
    EXPECT_EQ(remote[5], "Modified");
    // A locked read and, under strict detection, every read show that B changed the record.
    EXPECT_NE(remote[3], "Appended");
    EXPECT_NE(remote[8], "Modified");
    if (strict) {
      EXPECT_EQ(remote[2], "ByB");
      EXPECT_EQ(remote[7], "ByBAgain");
    }
    DeleteRecord500();
  }
}

// The read after a post costs no request; under strict change detection it goes to the server.
TEST_F(RemoteRequestSavingsTest, ReadAfterPostNeedsNoRequest) {
  TDataSession& client = RemoteClient();
  CursorPtr cursor = Open(Shop(client));
  std::vector<uint8_t> record(cursor->RecordSize());
  Set(*cursor, record, 600, "Fresh");
  cursor->AppendRecord(record.data());
  int before = first_requests_;
  EXPECT_EQ(Current(*cursor), "Fresh");
  EXPECT_EQ(first_requests_, before);
  client.SetStrictChangeDetection(true);
  before = first_requests_;
  EXPECT_EQ(Current(*cursor), "Fresh");
  EXPECT_EQ(first_requests_, before + 1);
}

// A cursor just opened stands at the beginning: SetToBegin needs no request. When another
// client added a record in between, what the cursor then counts and walks is what a local
// cursor counts and walks; under strict change detection both see the new record at once.
TEST_F(RemoteRequestSavingsTest, BeginAfterOpenSeesOtherClientsAsLocally) {
  const auto scenario = [&](TDataSession& a_session, TDataSession& b_session, bool strict) {
    a_session.SetStrictChangeDetection(strict);
    CursorPtr a = Open(Shop(a_session));
    CursorPtr b = Open(Shop(b_session));
    std::vector<uint8_t> record(b->RecordSize());
    Set(*b, record, 500, "ByB");
    b->AppendRecord(record.data());
    a->SetToBegin();
    const uint32_t count_at_begin = a->RecordCount();
    std::vector<int32_t> ids;
    while (a->GetNextRecord(record.data()) == 0) {
      uint8_t value[4] = {};
      a->GetField(1, record.data(), value);
      ids.push_back(le::GetI32(value));
    }
    return std::make_pair(count_at_begin, ids);
  };
  for (bool strict : {false, true}) {
    SCOPED_TRACE(strict ? "strict change detection" : "without strict change detection");
    const auto local = scenario(LocalClient(0), LocalClient(1), strict);
    DeleteRecord500();
    TDataSession& a = remote_sessions_.empty() ? RemoteClient() : *remote_sessions_[0];
    TDataSession& b = remote_sessions_.size() < 2 ? RemoteClient() : *remote_sessions_[1];
    const auto remote = scenario(a, b, strict);
    EXPECT_EQ(remote, local);
    // The walk, which reads from the server, always meets B's record.
    EXPECT_EQ(remote.second.size(), size_t(kRows + 1));
    if (strict) {
      EXPECT_EQ(remote.first, uint32_t(kRows + 1));
    }
    DeleteRecord500();
  }
}

TEST_F(RemoteRequestSavingsTest, BeginAfterOpenNeedsNoRequest) {
  TDataSession& client = RemoteClient();
  CursorPtr cursor = Open(Shop(client));
  first_sent_.clear();
  cursor->SetToBegin();
  EXPECT_TRUE(first_sent_.empty());
  // Once anything was asked, SetToBegin goes to the server again.
  std::vector<int32_t> ids = Walk(*cursor);
  EXPECT_EQ(ids.size(), size_t(kRows));
  first_sent_.clear();
  cursor->SetToBegin();
  EXPECT_EQ(first_sent_, std::vector<std::string>{"REQUEST_SETTOBEGIN"});
}

// A closed and freed cursor's server cursor serves the next cursor of the database: neither
// FREECURSOR nor CREATECURSOR is sent, and the reused server cursor keeps nothing of its last
// table (its range and filter), while another client's change since shows in full.
TEST_F(RemoteRequestSavingsTest, SpareServerCursorsServeTheNextCursor) {
  TDataSession& client = RemoteClient();
  TDataSession& other = RemoteClient();
  TDataDirectory& shop = Shop(client);
  {
    CursorPtr first = Open(shop);
    std::vector<uint8_t> low(first->RecordSize()), high(first->RecordSize());
    Set(*first, low, 3, "");
    Set(*first, high, 5, "");
    first->SetRange(low.data(), 0, high.data(), 0);
    first->ActivateFilter(first->AddExprFilter("ID > 3"));
    EXPECT_EQ(Walk(*first), (std::vector<int32_t>{4, 5}));
    first_sent_.clear();
  }
  EXPECT_EQ(first_sent_, std::vector<std::string>{"REQUEST_CLOSECURSOR"});
  EXPECT_EQ(shop.SpareRemoteCursors.size(), 1u);

  CursorPtr writer = Open(Shop(other));
  std::vector<uint8_t> record(writer->RecordSize());
  Set(*writer, record, 500, "ByOther");
  writer->AppendRecord(record.data());

  first_sent_.clear();
  CursorPtr second = Open(shop);
  EXPECT_EQ(first_sent_, std::vector<std::string>{"REQUEST_OPENCURSOR"});
  EXPECT_TRUE(shop.SpareRemoteCursors.empty());
  uint32_t count = 0;
  std::vector<int32_t> expected;
  for (int i = 1; i <= kRows; ++i) expected.push_back(i);
  expected.push_back(500);
  EXPECT_EQ(Walk(*second, &count), expected);
  EXPECT_EQ(count, uint32_t(kRows + 1));

  // More cursors than spares: the ones beyond are freed on the server.
  std::vector<CursorPtr> many;
  for (size_t i = 0; i < TDataDirectory::kMaxSpareRemoteCursors + 2; ++i)
    many.push_back(Open(shop));
  first_sent_.clear();
  many.clear();
  EXPECT_EQ(shop.SpareRemoteCursors.size(), TDataDirectory::kMaxSpareRemoteCursors);
  EXPECT_EQ(std::count(first_sent_.begin(), first_sent_.end(), "REQUEST_FREECURSOR"), 2);

  // Closing the database drops the spares with it; a cursor opened afterwards gets a new one.
  second.reset();
  client.CloseDataDirectory(&shop);
  TDataDirectory& again = Shop(client);
  EXPECT_TRUE(again.SpareRemoteCursors.empty());
  first_sent_.clear();
  CursorPtr third = Open(again);
  EXPECT_EQ(first_sent_, (std::vector<std::string>{"REQUEST_CREATECURSOR", "REQUEST_OPENCURSOR"}));
  EXPECT_EQ(Walk(*third).size(), size_t(kRows + 1));
}

// The last free of a read buffer gives the record its stored reference back at once and sends
// FREEBLOB with the cursor's next request; a post lets it wait on and a close takes it along.
// When another client rewrites the memo in between, what the first one reads next is what it
// reads locally (its own copy until a locked read shows the stored record).
TEST_F(RemoteRequestSavingsTest, ReadBufferFreesWaitForTheNextRequest) {
  const auto scenario = [&](TDataSession& a_session, TDataSession& b_session) {
    CursorPtr a = Open(Shop(a_session));
    std::vector<uint8_t> record(a->RecordSize()), search(a->RecordSize());
    Set(*a, search, 4, "");
    std::vector<std::string> seen;
    EXPECT_TRUE(a->Find(search.data(), false, 0, false, 0, record.data()));
    seen.push_back(ReadNotes(*a, record));
    {
      CursorPtr b = Open(Shop(b_session));
      std::vector<uint8_t> changed(b->RecordSize());
      Set(*b, changed, 4, "");
      EXPECT_TRUE(b->Find(changed.data(), false, 0, false, 0, changed.data()));
      EXPECT_EQ(b->GetCurRecord(changed.data(), true), 0);
      WriteNotes(*b, changed, "rewritten by B");
      b->ModifyRecord(changed.data());
    }
    EXPECT_TRUE(a->Find(search.data(), false, 0, false, 0, record.data()));
    seen.push_back(ReadNotes(*a, record));
    EXPECT_EQ(a->GetCurRecord(record.data(), true), 0);
    seen.push_back(ReadNotes(*a, record));
    SetName(*a, record, "Edited");
    a->ModifyRecord(record.data());
    return seen;
  };
  const std::vector<std::string> local = scenario(LocalClient(0), LocalClient(1));
  EXPECT_EQ(local.back(), "rewritten by B");
  // Back to the memo the fixture wrote.
  {
    CursorPtr reset = Open(Shop(LocalClient(0)));
    std::vector<uint8_t> record(reset->RecordSize());
    Set(*reset, record, 4, "");
    ASSERT_TRUE(reset->Find(record.data(), false, 0, false, 0, record.data()));
    ASSERT_EQ(reset->GetCurRecord(record.data(), true), 0);
    WriteNotes(*reset, record, "memo 4");
    reset->ModifyRecord(record.data());
  }
  TDataSession& client = RemoteClient();
  TDataSession& other = RemoteClient();
  EXPECT_EQ(scenario(client, other), local);

  // What travels: the free goes before the next request, waits past a post, and goes with the
  // close. The record gets back the image the server's free gives.
  CursorPtr cursor = Open(Shop(client));
  std::vector<uint8_t> record(cursor->RecordSize()), search(cursor->RecordSize());
  Set(*cursor, search, 6, "");
  ASSERT_TRUE(cursor->Find(search.data(), false, 0, false, 0, record.data()));
  const std::vector<uint8_t> found = record;
  first_sent_.clear();
  EXPECT_EQ(ReadNotes(*cursor, record), "memo 6");
  EXPECT_EQ(first_sent_, (std::vector<std::string>{"REQUEST_OPENBLOB", "REQUEST_GETBLOB"}));
  EXPECT_EQ(record, found);
  first_sent_.clear();
  ASSERT_EQ(cursor->GetCurRecord(record.data(), true), 0);
  EXPECT_EQ(first_sent_, (std::vector<std::string>{"REQUEST_FREEBLOB", "REQUEST_GETCURRECORD"}));
  EXPECT_EQ(ReadNotes(*cursor, record), "memo 6");
  SetName(*cursor, record, "Edited");
  first_sent_.clear();
  cursor->ModifyRecord(record.data());
  cursor->CloseCursor();
  EXPECT_EQ(first_sent_, (std::vector<std::string>{"REQUEST_MODIFYRECORD", "REQUEST_CLOSECURSOR"}));
  CursorPtr reader = Open(Shop(other));
  Set(*reader, search, 6, "");
  ASSERT_TRUE(reader->Find(search.data(), false, 0, false, 0, record.data()));
  EXPECT_EQ(NameOf(*reader, record), "Edited");
  EXPECT_EQ(ReadNotes(*reader, record), "memo 6");
}

}  // namespace
}  // namespace varsek::testing
