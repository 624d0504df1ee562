// Cursor requests through a real server on the loopback interface: each operation run through
// the server gives what the same operation gives on a local cursor of the same table; engine
// errors arrive with their codes; malformed fields and forged handles are refused.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "cursor/cursor_test_support.h"
#include "engine/expr/expression_parser.h"
#include "engine/expr/expression_stream.h"
#include "engine/util/error_codes.h"
#include "server_test_support.h"

namespace varsek::testing {
namespace {

// Builds an items table of kRows rows on a local engine, serves the same data directory through
// the test server, and drives a server cursor over it with raw wire requests while a local
// TDataCursor runs the same operations. WireCursor pairs a server cursor handle with the State
// last given to it by Keep. Call writes the handle, then, when asked, that state's bookmark and
// Bof/Eof flags, then the request's own fields. Replies are read field by field in the order the
// server writes them, usually with ReadState in the middle, and a test must Keep the state it
// wants the next position-carrying request to send. ExpectSamePosition then compares that kept
// state and the current record with the local cursor's; record IDs of items run from 1 to kRows.
constexpr int kRows = 60;

// Gives -1 when no reply arrived, so comparing against 0 or an engine code fails without touching
// an empty optional.
int ResponseCode(const std::optional<Response>& response) {
  return response ? int(response->Code) : -1;
}

// The cursor state a reply carries.
struct State {
  // Position within the cursor's current order, compared with the local cursor's RecordNumber.
  uint32_t RecordNumber = 0;
  uint32_t Physical = 0;
  // Record count as the cursor sees it, which shrinks under a range or an active filter.
  uint32_t RecordCount = 0;
  // Opaque bytes that Call sends back as the client's position when a request follows the client.
  std::vector<uint8_t> Bookmark;
  // Sent back with the bookmark in position-carrying requests; both flags stay false until a reply
  // says otherwise.
  bool Bof = false;
  bool Eof = false;
};

// Consumes the state block in wire order, so the caller's reader is left on the first field after
// it; every reply parsed here must have the state at this point.
State ReadState(TWireReader& r) {
  State s;
  s.RecordNumber = r.ReadU32();
  s.Physical = r.ReadU32();
  s.RecordCount = r.ReadU32();
  // These four table-wide values are read and dropped only so that the bookmark and flags come
  // from the right offsets.
  r.ReadU32();     // physical record count of the table
  r.ReadI32();     // LastAutoInc
  r.ReadDouble();  // LastUpdated
  r.ReadI32();     // RecordCount of the table
  // ReadField yields a view into the response, so the bytes are copied to let the State outlive
  // it.
  auto bookmark = r.ReadField();
  s.Bookmark.assign(bookmark.begin(), bookmark.end());
  s.Bof = r.ReadBool();
  s.Eof = r.ReadBool();
  return s;
}

using Fields = std::function<void(TWireWriter&)>;

// A client cursor over the wire: its server handle and the position it last heard of.
class WireCursor {
 public:
  // Holds the client by reference, so the client must outlive the cursor; the kept state starts
  // with an empty bookmark and both flags false.
  WireCursor(WireClient& client, uint32_t handle) : client_(client), handle_(handle) {}

  // Sends the request with the handle, the client's position when `follow`, then the fields.
  // The response's code must be `expected`; the reader starts after nothing was read.
  Response Call(uint16_t code, const Fields& fields, bool follow, uint16_t expected = 0) {
    // The handle goes first in every request; the position triple, when sent, sits between it and
    // the operation's own fields, which is the layout the hand-built requests in
    // ErrorsAndForgedHandles repeat.
    auto response = client_.Exchange(code, [&](TWireWriter& w) {
      w.WriteU32(handle_);
      if (follow) {
        w.WriteField(state_.Bookmark);
        w.WriteBool(state_.Bof);
        w.WriteBool(state_.Eof);
      }
      // An empty Fields ({}) sends only the handle and the optional position.
      if (fields) fields(w);
    });
    // EXPECT rather than ASSERT because the method returns a value; without a reply a default
    // Response is returned and the failure is recorded.
    EXPECT_TRUE(response.has_value());
    if (!response) return {};
    // A wrong code is a non-fatal failure tagged with the request code, and the response is still
    // returned for the caller to read.
    EXPECT_EQ(response->Code, expected) << "request " << code;
    return *response;
  }
  // Call never updates the kept state itself; tests call this after parsing a reply whose state
  // the next follow request should carry.
  void Keep(const State& state) { state_ = state; }
  const State& Position() const { return state_; }
  uint32_t Handle() const { return handle_; }

 private:
  WireClient& client_;
  uint32_t handle_;
  // Replaced only through Keep.
  State state_;
};

// Two views of one directory: a local engine and cursor opened directly on the files, and a server
// session that opened the same path by the alias "Data".
class RemoteCursorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The data directory lives under the fixture's own directory, so every test starts from empty
    // tables.
    data_dir_ = fixture_.Dir().Path() / "data";
    std::filesystem::create_directories(data_dir_);
    local_engine_.Startup("varsek.lck");
    local_session_ = local_engine_.CreateSession();
    directory_ = &local_session_->OpenDataDirectory("db", data_dir_.string() + "/", false);
    directory_->CreateTable("items", false, ItemsDefinition());
    TDataTable& table = directory_->OpenTable("items");
    std::vector<Row> rows;
    // Row values are {ID, Name, Grp, Val}; ID 1 gets name N107, ID 2 N114, and since 7 and 60
    // share no factor the sixty names are distinct, N100 to N159. Grp is ID mod 5 and Val is three
    // times the ID, 3 to 180.
    for (int i = 1; i <= kRows; ++i)
      rows.push_back({i, "N" + std::to_string((i * 7) % kRows + 100), i % 5, i * 3});
    InsertRows(table, rows);
    // The table is closed once filled; local_ opens it again by name below.
    directory_->CloseTable(table, false);
    // A second table, left empty, for the BLOB tests: field 1 is an integer ID and field 2 a memo
    // BLOB.
    TTableDefinition notes;
    notes.Info.IndexPageSize = 1024;
    notes.Info.BlobBlockSize = 512;
    notes.Fields = {CursorField(1, "ID", kTypeInteger), CursorField(2, "Body", kTypeBlob)};
    notes.Fields[1].FieldSubType = kSubtypeMemo;
    directory_->CreateTable("notes", false, notes);
    // The local cursor starts in the default (primary) order, the same order a freshly opened
    // remote cursor uses.
    local_ = std::make_unique<TDataCursor>(*directory_);
    local_->SetTableName("items");
    local_->OpenCursor();

    // The server reaches the very files the local engine wrote, so changes made through either
    // side are visible to the other after a refresh.
    fixture_.Server().Configuration().SetDatabase("Data", data_dir_.string());
    ASSERT_TRUE(client_.Open());
    // The two fields are the alias and a false flag; the reply's first field is the directory
    // handle.
    auto opened = client_.Exchange(REQUEST_OPENDATADIR, [](TWireWriter& w) {
      w.WriteString("Data");
      w.WriteBool(false);
    });
    ASSERT_EQ(ResponseCode(opened), 0);
    directory_handle_ = opened->Reader().ReadU32();
    // remote_ is the server-side twin of local_, both on items and both at the start.
    remote_ = OpenRemote(client_, directory_handle_);
    ASSERT_TRUE(remote_);
  }

  // The local cursor is closed before the fixture's members are destroyed.
  void TearDown() override { local_.reset(); }

  // Two round trips: CREATECURSOR on the directory handle gives a cursor handle, then OPENCURSOR
  // names the table with no position sent. Only a failed create returns null; a failed open is
  // recorded by Call's check.
  std::unique_ptr<WireCursor> OpenRemote(WireClient& client, uint32_t directory,
                                         std::string table = "items") {
    auto created =
        client.Exchange(REQUEST_CREATECURSOR, [&](TWireWriter& w) { w.WriteU32(directory); });
    if (ResponseCode(created) != 0) return nullptr;
    auto cursor = std::make_unique<WireCursor>(client, created->Reader().ReadU32());
    Response opened = cursor->Call(
        REQUEST_OPENCURSOR,
        [&](TWireWriter& w) {
          w.WriteString(table);
          w.WriteBool(false);
          w.WriteBool(false);
        },
        false);
    // The open reply is two false flags, a data header of kDataHeaderSize bytes, the state block
    // and a final zero byte; the state is kept so the first follow request carries the start
    // position.
    TWireReader r = opened.Reader();
    EXPECT_FALSE(r.ReadBool());
    EXPECT_FALSE(r.ReadBool());
    EXPECT_EQ(r.ReadField().size(), TDataCursor::kDataHeaderSize);
    cursor->Keep(ReadState(r));
    EXPECT_EQ(r.ReadU8(), 0);
    return cursor;
  }

  // The local cursor's table supplies the record layout used to build and decode images for both
  // sides.
  const TDataTable& Table() const { return *local_->Table(); }
  std::vector<uint8_t> Image(const Row& row) const { return RowImage(Table(), row); }
  // Gives -2 for any field not exactly one record long, so a short or empty field can match
  // neither a real ID, nor the 0 of an all-zero image, nor -1.
  int32_t Id(std::span<const uint8_t> image) const {
    return image.size() == Table().RecordSize() ? IdOf(Table(), image.data()) : -2;
  }
  // -1 when GetCurRecord reports a nonzero status, matching RemoteCurrentId's value for no record.
  int32_t LocalCurrentId() {
    std::vector<uint8_t> buffer(local_->RecordSize());
    return local_->GetCurRecord(buffer.data()) == 0 ? IdOf(Table(), buffer.data()) : -1;
  }
  // The remote cursor's current record by GETCURRECORD: its ID, -1 without one.
  int32_t RemoteCurrentId() {
    // A zero image of the right size is sent because a record of the wrong size is refused; the
    // false flag reads without a lock, unlike the edit path in ModificationsReachTheTable.
    std::vector<uint8_t> empty(local_->RecordSize(), 0);
    Response response = remote_->Call(
        REQUEST_GETCURRECORD,
        [&](TWireWriter& w) {
          w.WriteField(empty);
          w.WriteBool(false);
        },
        true);
    TWireReader r = response.Reader();
    uint16_t status = r.ReadU16();
    // Keeping this state means every call here also updates remote_'s remembered position.
    remote_->Keep(ReadState(r));
    auto record = r.ReadField();
    return status == 0 ? Id(record) : -1;
  }
  // Reads the kept Bof, Eof, number and count before RemoteCurrentId replaces them, so the caller
  // must have kept the state of the latest reply first.
  void ExpectSamePosition() {
    EXPECT_EQ(remote_->Position().Bof, local_->Bof());
    EXPECT_EQ(remote_->Position().Eof, local_->Eof());
    EXPECT_EQ(remote_->Position().RecordNumber, local_->RecordNumber());
    EXPECT_EQ(remote_->Position().RecordCount, local_->RecordCount());
    EXPECT_EQ(RemoteCurrentId(), LocalCurrentId());
  }

  // Declared first so that client_ below can take its port during member initialization.
  ServerFixture fixture_;
  std::filesystem::path data_dir_;
  TDataEngine local_engine_;
  TDataSession* local_session_ = nullptr;
  // Set in SetUp from the local session; used for the notes table's local cursors too.
  TDataDirectory* directory_ = nullptr;
  std::unique_ptr<TDataCursor> local_;
  // Depends on fixture_ being declared before it, since members are built in declaration order.
  WireClient client_{fixture_.Port()};
  // The server's handle for the directory; more cursors of this session are created on it.
  uint32_t directory_handle_ = 0;
  // Replies are matched by handle, so this cursor and others created on directory_handle_ share
  // one session.
  std::unique_ptr<WireCursor> remote_;
};

// One navigation step, run on both cursors.
struct Step {
  // Index uses text (an empty name returns to the primary order), RecNo and Find use number; the
  // other kinds take no argument.
  enum Kind { Index, Begin, End, Next, Prior, RecNo, Find } kind;
  std::string text;
  int32_t number = 0;
};

// Every step runs on local_ first, then on remote_ with the same arguments, and ExpectSamePosition
// checks the two after each step.
TEST_F(RemoteCursorTest, NavigationMatchesLocal) {
  // Besides plain moves the list probes edges: record numbers 0 and 1000 outside 1 to 60, Find on
  // the absent IDs 1000 and -5, and a return to the primary index by an empty name.
  const std::vector<Step> steps = {
      {Step::Next, "", 0},     {Step::Next, "", 0},          {Step::Prior, "", 0},
      {Step::End, "", 0},      {Step::Prior, "", 0},         {Step::Next, "", 0},
      {Step::Next, "", 0},     {Step::Index, "ByName", 0},   {Step::Next, "", 0},
      {Step::RecNo, "", 17},   {Step::Prior, "", 0},         {Step::RecNo, "", 0},
      {Step::RecNo, "", 1000}, {Step::Index, "ByGrpVal", 0}, {Step::Begin, "", 0},
      {Step::Next, "", 0},     {Step::Index, "", 0},         {Step::Find, "", 33},
      {Step::Find, "", 1000},  {Step::Find, "", -5},         {Step::Next, "", 0},
  };
  // One buffer reused for every local read; each step overwrites it before comparing.
  std::vector<uint8_t> local_buffer(local_->RecordSize());
  for (size_t i = 0; i < steps.size(); ++i) {
    const Step& step = steps[i];
    // Gives the step's index with any failure, since the steps repeat kinds.
    SCOPED_TRACE("step " + std::to_string(i));
    Response response;
    switch (step.kind) {
      case Step::Index: {
        // The reply carries the state, then one byte with the index number, which must equal the
        // local cursor's.
        local_->SetIndexName(step.text);
        response = remote_->Call(
            REQUEST_SETINDEXNAME, [&](TWireWriter& w) { w.WriteString(step.text); }, true);
        TWireReader r = response.Reader();
        remote_->Keep(ReadState(r));
        EXPECT_EQ(r.ReadU8(), local_->IndexNumber());
        break;
      }
      case Step::Begin:
      case Step::End: {
        bool begin = step.kind == Step::Begin;
        begin ? local_->SetToBegin() : local_->SetToEnd();
        // Begin and end are sent without the client's position, and their reply is only the state
        // block.
        response = remote_->Call(begin ? REQUEST_SETTOBEGIN : REQUEST_SETTOEND, {}, false);
        TWireReader r = response.Reader();
        remote_->Keep(ReadState(r));
        break;
      }
      case Step::Next:
      case Step::Prior: {
        bool next = step.kind == Step::Next;
        // The local status decides what the remote reply must show: the same status, and on
        // failure an image whose ID reads 0.
        uint16_t status = next ? local_->GetNextRecord(local_buffer.data())
                               : local_->GetPriorRecord(local_buffer.data());
        // A count of 1 asks for one step with no read-ahead, so exactly one status, state and
        // record come back.
        response = remote_->Call(
            next ? REQUEST_GETNEXTRECORD : REQUEST_GETPRIORRECORD,
            [](TWireWriter& w) { w.WriteU32(1); }, true);
        TWireReader r = response.Reader();
        EXPECT_EQ(r.ReadU16(), status);
        remote_->Keep(ReadState(r));
        // On a failed step the record field is still a full-size image, all zero in its ID; Id
        // would give -2 for anything shorter.
        EXPECT_EQ(Id(r.ReadField()), status == 0 ? IdOf(Table(), local_buffer.data()) : 0);
        // Confirms no read-ahead entry followed the single one asked for.
        EXPECT_TRUE(r.AtEnd());
        break;
      }
      case Step::RecNo: {
        // The reply starts with the same found flag the local call returns, then the state, with
        // no record.
        bool found = local_->SetToRecNo(step.number);
        response = remote_->Call(
            REQUEST_SETTORECNO, [&](TWireWriter& w) { w.WriteI32(step.number); }, false);
        TWireReader r = response.Reader();
        EXPECT_EQ(r.ReadBool(), found);
        remote_->Keep(ReadState(r));
        break;
      }
      case Step::Find: {
        // A search image with only the ID set; the remote side gets the key built from it by the
        // local key layout, KeyLength bytes long.
        std::vector<uint8_t> search = Image({step.number, "", 0, 0});
        bool found = local_->Find(search.data(), false, 1, true, 0, local_buffer.data());
        std::vector<uint8_t> key(local_->KeyLength());
        local_->KeyLayout().BuildKey(search.data(), key.data());
        // The record travels only when asked for.
        const bool wanted = step.number != 1000;
        // The remote fields mirror the local call's 1, true and 0, with the key in place of the
        // record image and the wanted flag last.
        response = remote_->Call(
            REQUEST_FIND,
            [&](TWireWriter& w) {
              w.WriteField(key);
              w.WriteI32(1);
              w.WriteBool(true);
              w.WriteU16(0);
              w.WriteBool(wanted);
            },
            true);
        TWireReader r = response.Reader();
        EXPECT_EQ(r.ReadBool(), found);
        remote_->Keep(ReadState(r));
        // Without the flag the reply ends after the state, which the AtEnd check below confirms
        // for ID 1000.
        if (wanted) {
          EXPECT_EQ(Id(r.ReadField()), IdOf(Table(), local_buffer.data()));
        }
        EXPECT_TRUE(r.AtEnd());
        break;
      }
    }
    // Runs after every step, so a mismatch is caught at the step that made it.
    ExpectSamePosition();
  }
}

// Locate, ranges, bookmarks, another cursor's position, locks and the data header: each equal
// to the local operation's result.
TEST_F(RemoteCursorTest, SearchesRangesBookmarksAndLocks) {
  // Field numbers, a row supplying the values, the case flag and the partial length, in the order
  // Locate takes them.
  struct LocateCase {
    std::vector<int16_t> fields;
    Row values;
    bool case_insensitive;
    int32_t partial;
  };
  // The first case matches only ID 7 (Grp 7 mod 5 is 2, Val 21 is 7 times 3); the third looks for
  // Val 7, which no row has because every Val is a multiple of 3; the fourth finds ID 42.
  const LocateCase locates[] = {{{3, 4}, {0, "", 2, 21}, false, 0},
                                {{2}, {0, "n13", 0, 0}, true, 3},
                                {{4}, {0, "", 0, 7}, false, 0},
                                {{1}, {42, "", 0, 0}, false, 0}};
  // Filled by the local Locate with the record it lands on.
  std::vector<uint8_t> result(local_->RecordSize());
  for (const LocateCase& c : locates) {
    SCOPED_TRACE(c.fields.front());
    std::vector<uint8_t> values = Image(c.values);
    bool found =
        local_->Locate(c.fields, values.data(), c.case_insensitive, c.partial, result.data());
    // Field numbers go as little-endian 16-bit pairs in a fixed array of 2 × kMaxLocateFields
    // bytes, zero-padded; for {3, 4} it begins 3, 0, 4, 0. The count travels separately.
    std::vector<uint8_t> numbers(2 * TDataCursor::kMaxLocateFields, 0);
    for (size_t i = 0; i < c.fields.size(); ++i) {
      numbers[2 * i] = uint8_t(c.fields[i]);
      numbers[2 * i + 1] = uint8_t(c.fields[i] >> 8);
    }
    Response response = remote_->Call(
        REQUEST_LOCATE,
        [&](TWireWriter& w) {
          // Count, field-number array, values image, case flag, partial length, then a flag that
          // has the reply carry the record, as FIND's last flag does.
          w.WriteU16(uint16_t(c.fields.size()));
          w.WriteField(numbers);
          w.WriteField(values);
          w.WriteBool(c.case_insensitive);
          w.WriteU16(uint16_t(c.partial));
          w.WriteBool(true);
        },
        true);
    TWireReader r = response.Reader();
    EXPECT_EQ(r.ReadBool(), found);
    remote_->Keep(ReadState(r));
    // A failed locate still sends a full-size image whose ID reads 0.
    EXPECT_EQ(Id(r.ReadField()), found ? IdOf(Table(), result.data()) : 0);
    ExpectSamePosition();
  }

  // A range on ByVal built as keys, then reset.
  local_->SetIndexName("ByVal");
  // The remote cursor takes the same index with the client's position, and its reply state is kept
  // for the range request.
  Response indexed = remote_->Call(
      REQUEST_SETINDEXNAME, [](TWireWriter& w) { w.WriteString("ByVal"); }, true);
  TWireReader ir = indexed.Reader();
  remote_->Keep(ReadState(ir));
  // Only Val matters in these images, since ByVal keys are built from them.
  std::vector<uint8_t> low = Image({0, "", 0, 30}), high = Image({0, "", 0, 60});
  // The range is Val 30 to 60 inclusive, which is IDs 10 to 20, eleven records.
  local_->SetRange(low.data(), 1, high.data(), 1);
  std::vector<uint8_t> low_key(local_->KeyLength()), high_key(local_->KeyLength());
  local_->KeyLayout().BuildKey(low.data(), low_key.data());
  local_->KeyLayout().BuildKey(high.data(), high_key.data());
  // The remote side takes keys built from the images, each followed by the same 1 the local call
  // passes.
  Response ranged = remote_->Call(
      REQUEST_SETRANGE,
      [&](TWireWriter& w) {
        w.WriteField(low_key);
        w.WriteI32(1);
        w.WriteField(high_key);
        w.WriteI32(1);
      },
      true);
  TWireReader rr = ranged.Reader();
  remote_->Keep(ReadState(rr));
  // The eleven records of IDs 10 to 20, derived from Val being three times the ID.
  EXPECT_EQ(remote_->Position().RecordCount, 11u);
  ExpectSamePosition();
  local_->ResetRange();
  // Reset takes no fields beyond the handle and position; its state must show all rows again.
  Response reset = remote_->Call(REQUEST_RESETRANGE, {}, true);
  TWireReader rs = reset.Reader();
  remote_->Keep(ReadState(rs));
  ExpectSamePosition();
  // A key of the wrong length is refused.
  remote_->Call(
      REQUEST_SETRANGE,
      [&](TWireWriter& w) {
        // Only the first two bytes of the low key are sent, and a key of any length other than
        // KeyLength is refused before the range changes.
        w.WriteField(low_key.data(), 2);
        w.WriteI32(1);
        w.WriteField(high_key);
        w.WriteI32(1);
      },
      true, VARSEK_REMOTEINVREQUEST);

  // Bookmarks: to one, and to a position of another cursor of the session.
  local_->SetToRecNo(20);
  // The local cursor only supplies the bookmark of its record 20 and then goes back to the start,
  // so no position comparison follows here.
  std::vector<uint8_t> bookmark(local_->BookmarkSize());
  local_->GetBookmark(bookmark.data());
  local_->SetToBegin();
  // No client position is sent; the fields are the bookmark, a false flag and a zero byte, and the
  // reply is a found flag then the state.
  Response marked = remote_->Call(
      REQUEST_SETTOBOOKMARK,
      [&](TWireWriter& w) {
        w.WriteField(bookmark);
        w.WriteBool(false);
        w.WriteU8(0);
      },
      false);
  TWireReader mr = marked.Reader();
  EXPECT_TRUE(mr.ReadBool());
  remote_->Keep(ReadState(mr));
  // The server cursor reports the very bookmark it was moved to.
  EXPECT_EQ(remote_->Position().Bookmark, bookmark);
  // A second cursor of the same session, in primary order, while remote_ is still on the ByVal
  // index.
  std::unique_ptr<WireCursor> other = OpenRemote(client_, directory_handle_);
  ASSERT_TRUE(other);
  // The request names remote_'s handle as its only field after the position; the other cursor
  // moves to remote_'s current record.
  Response followed = other->Call(
      REQUEST_SETTOCURSOR, [&](TWireWriter& w) { w.WriteU32(remote_->Handle()); }, true);
  TWireReader fr = followed.Reader();
  other->Keep(ReadState(fr));
  // The same record, found by its key in the other cursor's (primary) order.
  std::vector<uint8_t> empty(local_->RecordSize(), 0);
  Response current = other->Call(
      REQUEST_GETCURRECORD,
      [&](TWireWriter& w) {
        w.WriteField(empty);
        w.WriteBool(false);
      },
      true);
  TWireReader cr = current.Reader();
  EXPECT_EQ(cr.ReadU16(), 0);
  // The other cursor's state is read past but not kept, since it makes no more position-carrying
  // requests.
  ReadState(cr);
  // RemoteCurrentId asks remote_ itself, so both sides name the same record even though the two
  // cursors use different indexes.
  EXPECT_EQ(Id(cr.ReadField()), RemoteCurrentId());

  // Locks: the table lock once, semaphores, the data header of the open table.
  remote_->Call(REQUEST_LOCKTABLE, {}, false);
  // A second cursor of the same session is refused while remote_ holds the table lock.
  other->Call(REQUEST_LOCKTABLE, {}, false, VARSEK_LOCKED);
  remote_->Call(REQUEST_UNLOCKTABLE, {}, false);
  // The second unlock fails, so one lock is released by one unlock.
  remote_->Call(REQUEST_UNLOCKTABLE, {}, false, VARSEK_UNLOCKFAILED);
  // Sends the semaphore number and returns the reply's first flag.
  auto semaphore = [&](WireCursor& cursor, uint16_t code, int32_t n) {
    return cursor
        .Call(
            code, [&](TWireWriter& w) { w.WriteI32(n); }, false)
        .Reader()
        .ReadBool();
  };
  // Semaphore 3 is locked and then released by the same cursor, both reported as successes.
  EXPECT_TRUE(semaphore(*remote_, REQUEST_LOCKSEMAPHORE, 3));
  EXPECT_TRUE(semaphore(*remote_, REQUEST_UNLOCKSEMAPHORE, 3));
  // The reply is the data header bytes, then a string compared with the password the local call
  // returns.
  Response header = remote_->Call(REQUEST_GETDATAHEADER, {}, false);
  std::array<uint8_t, TDataCursor::kDataHeaderSize> local_header;
  std::string password;
  local_->GetDataHeader(local_header.data(), password);
  TWireReader hr = header.Reader();
  auto remote_header = hr.ReadField();
  ASSERT_EQ(remote_header.size(), local_header.size());
  EXPECT_TRUE(std::equal(remote_header.begin(), remote_header.end(), local_header.begin()));
  EXPECT_EQ(hr.ReadString(), password);
}

// Read-ahead: one GETNEXTRECORD answers several steps; the client then names a position
// among them, and the server cursor follows it before the next request.
TEST_F(RemoteCursorTest, ReadAheadAndFollowingTheClient) {
  // The fresh cursor is at the start, so ten steps give IDs 1 to 10, each as its own status, state
  // and record.
  Response response = remote_->Call(
      REQUEST_GETNEXTRECORD, [](TWireWriter& w) { w.WriteU32(10); }, true);
  TWireReader r = response.Reader();
  std::vector<State> states;
  std::vector<int32_t> ids;
  while (!r.AtEnd()) {
    EXPECT_EQ(r.ReadU16(), 0);
    states.push_back(ReadState(r));
    ids.push_back(Id(r.ReadField()));
  }
  // Exactly ten entries: the table has more than ten rows, so no step reached the end.
  ASSERT_EQ(ids.size(), 10u);
  for (int i = 0; i < 10; ++i) EXPECT_EQ(ids[size_t(i)], i + 1);
  // The client consumed three records only.
  remote_->Keep(states[2]);
  // The server cursor ran to record 10, but the client names the third entry's position and the
  // server follows it back to ID 3.
  EXPECT_EQ(RemoteCurrentId(), 3);
  // From record 3 one step gives ID 4.
  Response next = remote_->Call(
      REQUEST_GETNEXTRECORD, [](TWireWriter& w) { w.WriteU32(1); }, true);
  TWireReader nr = next.Reader();
  EXPECT_EQ(nr.ReadU16(), 0);
  ReadState(nr);
  EXPECT_EQ(Id(nr.ReadField()), 4);

  // A read-ahead past the end stops at the first EOF.
  Response moved = remote_->Call(
      REQUEST_SETTORECNO, [](TWireWriter& w) { w.WriteI32(kRows - 2); }, false);
  // Moving to record 58 succeeds since 58 ≤ kRows.
  TWireReader mr = moved.Reader();
  EXPECT_TRUE(mr.ReadBool());
  remote_->Keep(ReadState(mr));
  // From record 58 a read-ahead of 50 has only records 59 and 60 to give before the end.
  Response tail = remote_->Call(
      REQUEST_GETNEXTRECORD, [](TWireWriter& w) { w.WriteU32(50); }, true);
  TWireReader tr = tail.Reader();
  std::vector<uint16_t> statuses;
  while (!tr.AtEnd()) {
    statuses.push_back(tr.ReadU16());
    ReadState(tr);
    tr.ReadField();
  }
  // Two records, then one VARSEK_EOF entry, and nothing after it.
  EXPECT_EQ(statuses, (std::vector<uint16_t>{0, 0, VARSEK_EOF}));
}

// The server cursor's in-step flag: while it is set, the position a request carries is not
// looked at; a read-ahead above 1, a failed request and a reconnect (which may resend a request
// that ran already) each make the next request follow the client's position.
TEST_F(RemoteCursorTest, InStepFlagDecidesWhetherTheClientIsFollowed) {
  // One step from the position `at` the client names; the ID of the record it reads.
  auto step_from = [this](WireCursor& cursor, const State& at, uint32_t n = 1) {
    // Makes `at` the position the request carries, reads only the first entry of the reply and
    // keeps its state; with n above 1 the server cursor therefore stands further on than the kept
    // state.
    cursor.Keep(at);
    Response response = cursor.Call(
        REQUEST_GETNEXTRECORD, [&](TWireWriter& w) { w.WriteU32(n); }, true);
    TWireReader r = response.Reader();
    EXPECT_EQ(r.ReadU16(), 0);
    State state = ReadState(r);
    auto record = r.ReadField();
    cursor.Keep(state);
    return Id(record);
  };
  // The position remote_ was opened at, before the first record.
  const State begin = remote_->Position();
  // From the start the first step gives ID 1.
  ASSERT_EQ(step_from(*remote_, begin), 1);
  const State on_first = remote_->Position();
  // In step: a stale position in the request changes nothing.
  EXPECT_EQ(step_from(*remote_, begin), 2);
  // A failed request: the next one follows the client to record 1.
  remote_->Call(
      REQUEST_SETINDEXNAME, [](TWireWriter& w) { w.WriteString("Nope"); }, true,
      VARSEK_INVALIDINDEXNAME);
  // The failed request leaves the server cursor on record 2, so without following it would step to
  // 3; following on_first (record 1) gives 2.
  EXPECT_EQ(step_from(*remote_, on_first), 2);
  // In step again, then a read-ahead of 5 the client consumes one of.
  EXPECT_EQ(step_from(*remote_, begin), 3);
  // The kept state after the step to ID 3.
  const State on_third = remote_->Position();
  // Five entries, IDs 4 to 8, come back; the kept state is that of ID 4 while the server cursor
  // stands on 8.
  EXPECT_EQ(step_from(*remote_, on_third, 5), 4);
  EXPECT_EQ(step_from(*remote_, remote_->Position()), 5);  // followed back from record 8
  // A reconnect: the client resends a step the server ran already.
  const State on_fifth = remote_->Position();
  // In step, the step from the fifth record gives ID 6.
  EXPECT_EQ(step_from(*remote_, on_fifth), 6);
  // The handle is saved so the cursor can be used again through the new connection.
  const uint32_t handle = remote_->Handle();
  client_.Close();
  // Waits up to a second, in 10 ms sleeps, for the server to count no connected session.
  for (int i = 0; i < 100 && fixture_.Server().ConnectedSessionCount() != 0; ++i) ::usleep(10000);
  WireClient resumed(fixture_.Port());
  // The new connection presents the old session's id and secret to take that session over.
  resumed.SessionId = client_.SessionId;
  resumed.Secret = client_.Secret;
  auto reconnected = resumed.Reconnect();
  ASSERT_EQ(ResponseCode(reconnected), 0);
  // The cursor handle is kept across the reconnect, so a new WireCursor can use it.
  WireCursor again(resumed, handle);
  // The resent step carries the position of record 5, and the server follows it, so it gives 6
  // again rather than 7.
  EXPECT_EQ(step_from(again, on_fifth), 6);
}

// The record-block reads give the records and bookmarks the local ones give.
TEST_F(RemoteCursorTest, RecordBlocksMatchLocal) {
  // The request code, a record number used only by READABSOLUTERECORDBLOCK, and the number of
  // records asked for.
  struct Case {
    uint16_t code;
    int32_t number;  // absolute: the record number
    uint32_t count;
  };
  // Three first/next reads of 25 go past the 60 rows; further cases read from the end, read
  // backwards past the start, read from record 40, record 0 and record 61 (past the last row), and
  // ask for no records at all.
  const Case cases[] = {
      {REQUEST_READFIRSTRECORDBLOCK, 0, 25},   {REQUEST_READNEXTRECORDBLOCK, 0, 25},
      {REQUEST_READNEXTRECORDBLOCK, 0, 25},    {REQUEST_READLASTRECORDBLOCK, 0, 7},
      {REQUEST_READPRIORRECORDBLOCK, 0, 100},  {REQUEST_READABSOLUTERECORDBLOCK, 40, 5},
      {REQUEST_READABSOLUTERECORDBLOCK, 0, 5}, {REQUEST_READABSOLUTERECORDBLOCK, 61, 5},
      {REQUEST_READFIRSTRECORDBLOCK, 0, 0},
  };
  // Record and bookmark sizes, used to size buffers and to check reply lengths.
  const size_t rs = local_->RecordSize();
  const size_t bs = local_->BookmarkSize();
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.code) + " " + std::to_string(c.number));
    // One record and one bookmark more than asked for, so the zero-count case still passes
    // non-empty buffers.
    std::vector<uint8_t> records((c.count + 1) * rs), bookmarks((c.count + 1) * bs);
    uint32_t filled = 0;
    uint16_t status = 0;
    // Each case moves local_ first; the remote request that follows must reach the same status,
    // count and position.
    switch (c.code) {
      case REQUEST_READFIRSTRECORDBLOCK:
        status = local_->ReadFirstRecordBlock(c.count, records.data(), bookmarks.data(), filled);
        break;
      case REQUEST_READNEXTRECORDBLOCK:
        status = local_->ReadNextRecordBlock(c.count, records.data(), bookmarks.data(), filled);
        break;
      case REQUEST_READLASTRECORDBLOCK:
        status = local_->ReadLastRecordBlock(c.count, records.data(), bookmarks.data(), filled);
        break;
      case REQUEST_READPRIORRECORDBLOCK:
        status = local_->ReadPriorRecordBlock(c.count, records.data(), bookmarks.data(), filled);
        break;
      default:
        status = local_->ReadAbsoluteRecordBlock(c.number, c.count, records.data(),
                                                 bookmarks.data(), filled);
    }
    Response response = remote_->Call(
        c.code,
        [&](TWireWriter& w) {
          // Only the absolute read sends a record number, ahead of the count; no case sends the
          // client's position.
          if (c.code == REQUEST_READABSOLUTERECORDBLOCK) w.WriteI32(c.number);
          w.WriteU32(c.count);
        },
        false);
    TWireReader r = response.Reader();
    // The reply is status, filled count, state, the records field and the bookmarks field.
    EXPECT_EQ(r.ReadU16(), status);
    EXPECT_EQ(r.ReadU32(), filled);
    remote_->Keep(ReadState(r));
    auto remote_records = r.ReadField();
    auto remote_bookmarks = r.ReadField();
    // The records field holds exactly the filled records, with none of the spare buffer.
    ASSERT_EQ(remote_records.size(), filled * rs);
    EXPECT_TRUE(std::equal(remote_records.begin(), remote_records.end(), records.begin()));
    ASSERT_EQ(remote_bookmarks.size(), filled * bs);
    EXPECT_TRUE(std::equal(remote_bookmarks.begin(), remote_bookmarks.end(), bookmarks.begin()));
    ExpectSamePosition();
  }

  // From a bookmark, and refreshed by bookmarks.
  std::vector<uint8_t> bookmark(bs);
  // The local cursor supplies the bookmark of record 12.
  local_->SetToRecNo(12);
  local_->GetBookmark(bookmark.data());
  // Fields are the bookmark size, the bookmark, a false flag and a count of 3; the block starts at
  // the bookmarked record, so IDs 12 to 14 come back.
  Response from = remote_->Call(
      REQUEST_READBOOKMARKRECORDBLOCK,
      [&](TWireWriter& w) {
        w.WriteU32(uint32_t(bs));
        w.WriteField(bookmark);
        w.WriteBool(false);
        w.WriteU32(3);
      },
      false);
  TWireReader fr = from.Reader();
  EXPECT_EQ(fr.ReadU16(), 0);
  EXPECT_EQ(fr.ReadU32(), 3u);
  ReadState(fr);
  auto block = fr.ReadField();
  ASSERT_EQ(block.size(), 3 * rs);
  EXPECT_EQ(Id(block.subspan(0, rs)), 12);
  EXPECT_EQ(Id(block.subspan(2 * rs, rs)), 14);
  // These three bookmarks name the block's records for the refresh below.
  auto block_bookmarks = fr.ReadField();
  // Refresh takes the count and the bookmarks and must give back the same record bytes; its reply
  // has no status field.
  Response refreshed = remote_->Call(
      REQUEST_REFRESHRECORDBLOCK,
      [&](TWireWriter& w) {
        w.WriteU32(3);
        w.WriteField(block_bookmarks);
      },
      false);
  TWireReader rr = refreshed.Reader();
  EXPECT_EQ(rr.ReadU32(), 3u);
  ReadState(rr);
  auto again = rr.ReadField();
  EXPECT_TRUE(std::equal(again.begin(), again.end(), block.begin(), block.end()));
}

// Append, modify and delete through the server; a local cursor sees the changes, and the
// engine's own errors arrive with their codes.
TEST_F(RemoteCursorTest, ModificationsReachTheTable) {
  // ID 500 is beyond the table's IDs, and its Grp 2 with Val 999 is used below for a unique-key
  // clash.
  std::vector<uint8_t> added = Image({500, "Added", 2, 999});
  // The record is followed by a true flag and a posted-BLOB count of 0; the reply is the state,
  // then the record as stored.
  Response appended = remote_->Call(
      REQUEST_APPENDRECORD,
      [&](TWireWriter& w) {
        w.WriteField(added);
        w.WriteBool(true);
        w.WriteU32(0);
      },
      true);
  TWireReader ar = appended.Reader();
  remote_->Keep(ReadState(ar));
  // One more than the kRows rows SetUp inserted.
  EXPECT_EQ(remote_->Position().RecordCount, uint32_t(kRows + 1));
  auto stored = ar.ReadField();
  std::vector<uint8_t> image(stored.begin(), stored.end());
  EXPECT_EQ(Id(image), 500);

  // A duplicate primary key, and a second with the same unique Grp/Val.
  for (const Row& row : {Row{500, "Again", 1, 1}, Row{501, "Other", 2, 999}}) {
    // The first row repeats ID 500; the second repeats Grp 2 and Val 999, the values of the
    // ByGrpVal key, under a new ID.
    std::vector<uint8_t> duplicate = Image(row);
    remote_->Call(
        REQUEST_APPENDRECORD,
        [&](TWireWriter& w) {
          w.WriteField(duplicate);
          w.WriteBool(true);
          w.WriteU32(0);
        },
        true, VARSEK_KEYVIOL);
  }

  // An edit begins with the stored record read again under lock.
  Response read = remote_->Call(
      REQUEST_GETCURRECORD,
      [&](TWireWriter& w) {
        // Sends the stored image and a false flag, which reads without a lock; the reply image
        // replaces the local copy.
        w.WriteField(image);
        w.WriteBool(false);
      },
      true);
  TWireReader rr = read.Reader();
  EXPECT_EQ(rr.ReadU16(), 0);
  remote_->Keep(ReadState(rr));
  auto read_image = rr.ReadField();
  image.assign(read_image.begin(), read_image.end());
  Response begun = remote_->Call(
      REQUEST_GETCURRECORD,
      [&](TWireWriter& w) {
        w.WriteField(image);
        // The same read with the flag true starts the edit; it must give back the same image.
        w.WriteBool(true);
      },
      true);
  TWireReader gr = begun.Reader();
  EXPECT_EQ(gr.ReadU16(), 0);
  remote_->Keep(ReadState(gr));
  auto current = gr.ReadField();
  EXPECT_TRUE(std::equal(current.begin(), current.end(), image.begin(), image.end()));
  // A copy of the pre-edit image, used later as the stale image for the refused delete.
  const std::vector<uint8_t> before_modify = image;
  // Sets Val (field 4) to 1234 in the image to be posted.
  PutInt(image.data(), *Table().DataFile().FieldDescriptor(4), int64_t(1234));
  // The modified image, two true flags and a posted-BLOB count of 0; the reply state is kept and
  // its stored image becomes the one to use next.
  Response modified = remote_->Call(
      REQUEST_MODIFYRECORD,
      [&](TWireWriter& w) {
        w.WriteField(image);
        w.WriteBool(true);
        w.WriteBool(true);
        w.WriteU32(0);
      },
      true);
  TWireReader mr = modified.Reader();
  remote_->Keep(ReadState(mr));
  auto rewritten = mr.ReadField();
  image.assign(rewritten.begin(), rewritten.end());

  // A search image holding only ID 500.
  std::vector<uint8_t> probe = Image({500, "", 0, 0});
  std::vector<uint8_t> found(local_->RecordSize());
  local_->RefreshCursor();  // the server wrote through another engine: the strict check
  ASSERT_TRUE(local_->Find(probe.data(), false, 1, false, 0, found.data()));
  // The local side sees the value written by the server.
  EXPECT_EQ(GetInt(found.data(), *Table().DataFile().FieldDescriptor(4)), 1234);

  // A delete with a stale image is refused; with the stored one it goes.
  Response reread = remote_->Call(
      REQUEST_GETCURRECORD,
      [&](TWireWriter& w) {
        // Reads the current record again without a lock, so the image for the delete is the one
        // stored after the modify.
        w.WriteField(image);
        w.WriteBool(false);
      },
      true);
  TWireReader rr2 = reread.Reader();
  EXPECT_EQ(rr2.ReadU16(), 0);
  remote_->Keep(ReadState(rr2));
  auto stored_now = rr2.ReadField();
  image.assign(stored_now.begin(), stored_now.end());
  const std::vector<uint8_t>& stale = before_modify;
  remote_->Call(
      REQUEST_DELETERECORD,
      [&](TWireWriter& w) {
        // The pre-modify image differs from the stored record, and the server refuses the delete
        // with the engine's code.
        w.WriteField(stale);
        w.WriteBool(true);
      },
      true, VARSEK_KEYORRECDELETED);
  remote_->Call(
      REQUEST_DELETERECORD,
      [&](TWireWriter& w) {
        // With the stored image the delete goes through.
        w.WriteField(image);
        w.WriteBool(true);
      },
      true);
  local_->RefreshCursor();  // the server wrote through another engine: the strict check
  EXPECT_FALSE(local_->Find(probe.data(), false, 1, false, 0, found.data()));
  // Back to the kRows rows of SetUp.
  EXPECT_EQ(local_->RecordCount(), uint32_t(kRows));

  // Record blocks write too: one record with packed values, then deleted by its bookmark.
  std::vector<uint8_t> fresh(local_->RecordSize(), 0);
  // Per field a byte 1, then the field's PhysicalSize bytes taken from the values image by
  // GetField, for fields 1 to 4 in order.
  std::vector<uint8_t> packed;
  const TDataFile& file = Table().DataFile();
  std::vector<uint8_t> values = Image({700, "Packed", 4, 4242});
  for (int f = 1; f <= 4; ++f) {
    const TFieldDescriptor& field = *file.FieldDescriptor(f);
    packed.push_back(1);
    std::vector<uint8_t> value(field.PhysicalSize);
    local_->GetField(f, values.data(), value.data());
    packed.insert(packed.end(), value.begin(), value.end());
  }
  // Fields are an all-zero record buffer and the packed values; the reply is the count written,
  // the state, the record and its bookmark.
  Response block = remote_->Call(
      REQUEST_ADDRECORDBLOCK,
      [&](TWireWriter& w) {
        w.WriteField(fresh);
        w.WriteField(packed);
      },
      false);
  TWireReader br = block.Reader();
  EXPECT_EQ(br.ReadU32(), 1u);
  ReadState(br);
  auto block_record = br.ReadField();
  EXPECT_EQ(Id(block_record), 700);
  std::vector<uint8_t> written(block_record.begin(), block_record.end());
  auto block_bookmark = br.ReadField();
  std::vector<uint8_t> written_bookmark(block_bookmark.begin(), block_bookmark.end());
  // Reads the written record again by its bookmark, so the update below starts from the stored
  // image.
  Response again = remote_->Call(
      REQUEST_REFRESHRECORDBLOCK,
      [&](TWireWriter& w) {
        w.WriteU32(1);
        w.WriteField(written_bookmark);
      },
      false);
  TWireReader ag = again.Reader();
  EXPECT_EQ(ag.ReadU32(), 1u);
  ReadState(ag);
  auto refreshed = ag.ReadField();
  written.assign(refreshed.begin(), refreshed.end());
  EXPECT_EQ(Id(written), 700);
  // Updated by its bookmark with new packed values, then read again for the delete.
  packed.clear();
  // Same layout as before, with name "Updated" and Val 4343.
  values = Image({700, "Updated", 4, 4343});
  for (int f = 1; f <= 4; ++f) {
    std::vector<uint8_t> value(file.FieldDescriptor(f)->PhysicalSize);
    local_->GetField(f, values.data(), value.data());
    packed.push_back(1);
    packed.insert(packed.end(), value.begin(), value.end());
  }
  // The stored image, the new packed values and the bookmark; the reply gives the count, the
  // state, the new record and a bookmark that replaces the old one.
  Response updated = remote_->Call(
      REQUEST_UPDATERECORDBLOCK,
      [&](TWireWriter& w) {
        w.WriteField(written);
        w.WriteField(packed);
        w.WriteField(written_bookmark);
      },
      false);
  TWireReader ur = updated.Reader();
  EXPECT_EQ(ur.ReadU32(), 1u);
  ReadState(ur);
  auto updated_record = ur.ReadField();
  EXPECT_EQ(GetInt(updated_record.data(), *file.FieldDescriptor(4)), 4343);
  auto updated_bookmark = ur.ReadField();
  written_bookmark.assign(updated_bookmark.begin(), updated_bookmark.end());
  // A fresh read by the new bookmark supplies the stored image the delete must carry.
  Response after_update = remote_->Call(
      REQUEST_REFRESHRECORDBLOCK,
      [&](TWireWriter& w) {
        w.WriteU32(1);
        w.WriteField(written_bookmark);
      },
      false);
  TWireReader au = after_update.Reader();
  EXPECT_EQ(au.ReadU32(), 1u);
  ReadState(au);
  auto stored_update = au.ReadField();
  written.assign(stored_update.begin(), stored_update.end());
  // Count, stored image and bookmark; the reply starts with the number of records deleted.
  Response gone = remote_->Call(
      REQUEST_DELETERECORDBLOCK,
      [&](TWireWriter& w) {
        w.WriteU32(1);
        w.WriteField(written);
        w.WriteField(written_bookmark);
      },
      false);
  EXPECT_EQ(gone.Reader().ReadU32(), 1u);
  local_->RefreshCursor();  // the server wrote through another engine: the strict check
  // Back to kRows rows after the add and delete.
  EXPECT_EQ(local_->RecordCount(), uint32_t(kRows));

  // A copy of the current record for a duplicate: the fields, without RecordID.
  Response moved = remote_->Call(
      REQUEST_SETTORECNO, [](TWireWriter& w) { w.WriteI32(5); }, false);
  // The found flag is read past; the state is kept so the clone request carries the position of
  // record 5.
  TWireReader mv = moved.Reader();
  mv.ReadBool();
  remote_->Keep(ReadState(mv));
  Response cloned = remote_->Call(REQUEST_CLONECURRECORD, {}, true);
  TWireReader cl = cloned.Reader();
  ReadState(cl);
  auto clone = cl.ReadField();
  // In primary order record 5 is ID 5, and the copy keeps the ID field.
  EXPECT_EQ(Id(clone), 5);
  EXPECT_EQ(RecordIDOf(clone.data()), 0);
  // Each of these parameterless requests must answer 0.
  for (uint16_t code : {REQUEST_CANCELRECORD, REQUEST_FLUSHBUFFERS, REQUEST_FLUSHOSBUFFERS})
    remote_->Call(code, {}, false);
  // A refresh that carries the client's position must also answer 0.
  remote_->Call(REQUEST_REFRESH, {}, true);
}

// Engine errors, malformed fields and forged handles: each answered, none ends the connection.
TEST_F(RemoteCursorTest, ErrorsAndForgedHandles) {
  const uint32_t handle = remote_->Handle();
  // Sends through the client directly, so each case writes its own handle and position fields.
  auto code_of = [&](uint16_t code, const Fields& fields) {
    auto response = client_.Exchange(code, fields);
    return response ? int(response->Code) : -1;
  };
  // A cursor created but never opened, for the missing table and for a read on a cursor that is
  // not open.
  auto created = client_.Exchange(REQUEST_CREATECURSOR,
                                  [&](TWireWriter& w) { w.WriteU32(directory_handle_); });
  ASSERT_EQ(ResponseCode(created), 0);
  const uint32_t closed = created->Reader().ReadU32();
  // Three bytes, shorter than any record or key of the items table.
  std::vector<uint8_t> short_record(3, 0);
  // Empty, used as an empty bookmark and, once, as an empty record.
  std::vector<uint8_t> no_bookmark;
  struct Case {
    const char* what;
    uint16_t code;
    Fields fields;
    int expected;
  };
  // Every case but the handle-only ones writes the handle, an empty bookmark, Bof true and Eof
  // false ahead of its own fields. Requests with too few bytes, or with bytes left over, are
  // answered VARSEK_UNCOMPRESS.
  const Case cases[] = {
      {"unknown index", REQUEST_SETINDEXNAME,
       [&](TWireWriter& w) {
         w.WriteU32(handle);
         w.WriteField(no_bookmark);
         w.WriteBool(true);
         w.WriteBool(false);
         w.WriteString("Nope");
       },
       VARSEK_INVALIDINDEXNAME},
      {"record of the wrong size", REQUEST_GETCURRECORD,
       [&](TWireWriter& w) {
         w.WriteU32(handle);
         w.WriteField(no_bookmark);
         w.WriteBool(true);
         w.WriteBool(false);
         w.WriteField(short_record);
         w.WriteBool(false);
       },
       VARSEK_REMOTEINVREQUEST},
      {"find key of the wrong length", REQUEST_FIND,
       [&](TWireWriter& w) {
         w.WriteU32(handle);
         w.WriteField(no_bookmark);
         w.WriteBool(true);
         w.WriteBool(false);
         w.WriteField(short_record);
         w.WriteI32(0);
         w.WriteBool(false);
         w.WriteU16(0);
         w.WriteBool(true);
       },
       VARSEK_REMOTEINVREQUEST},
      {"find without the record-wanted flag", REQUEST_FIND,
       [&](TWireWriter& w) {
         w.WriteU32(handle);
         w.WriteField(no_bookmark);
         w.WriteBool(true);
         w.WriteBool(false);
         // A key of the right length, but the record-wanted flag that ends a FIND request is left
         // out.
         w.WriteField(std::vector<uint8_t>(local_->KeyLength(), 0));
         w.WriteI32(0);
         w.WriteBool(false);
         w.WriteU16(0);
       },
       VARSEK_UNCOMPRESS},
      {"locate with a short field number array", REQUEST_LOCATE,
       [&](TWireWriter& w) {
         w.WriteU32(handle);
         w.WriteField(no_bookmark);
         w.WriteBool(true);
         w.WriteBool(false);
         w.WriteU16(1);
         // Two bytes, where the field-number array must be 2 × kMaxLocateFields bytes long.
         w.WriteField(std::vector<uint8_t>{1, 0});
         w.WriteField(std::vector<uint8_t>(local_->RecordSize(), 0));
         w.WriteBool(false);
         w.WriteU16(0);
         w.WriteBool(true);
       },
       VARSEK_REMOTEINVREQUEST},
      {"locate count beyond the field number array", REQUEST_LOCATE,
       [&](TWireWriter& w) {
         w.WriteU32(handle);
         w.WriteField(no_bookmark);
         w.WriteBool(true);
         w.WriteBool(false);
         // One field more than a locate may name.
         w.WriteU16(uint16_t(TDataCursor::kMaxLocateFields + 1));
         w.WriteField(std::vector<uint8_t>(2 * TDataCursor::kMaxLocateFields, 1));
         w.WriteField(std::vector<uint8_t>(local_->RecordSize(), 0));
         w.WriteBool(false);
         w.WriteU16(0);
         w.WriteBool(true);
       },
       VARSEK_REMOTEINVREQUEST},
      {"block beyond the message limit", REQUEST_READNEXTRECORDBLOCK,
       [&](TWireWriter& w) {
         w.WriteU32(handle);
         // A block count far beyond what one reply may hold.
         w.WriteU32(0xFFFFFFFF);
       },
       VARSEK_REMOTEINVREQUEST},
      {"truncated request", REQUEST_SETTORECNO, [&](TWireWriter& w) { w.WriteU32(handle); },
       VARSEK_UNCOMPRESS},
      {"directory handle as a cursor", REQUEST_SETTOBEGIN,
       [&](TWireWriter& w) { w.WriteU32(directory_handle_); }, VARSEK_REMOTEINVREQUEST},
      {"forged cursor handle", REQUEST_SETTOBEGIN,
       [&](TWireWriter& w) { w.WriteU32(handle + 12345); }, VARSEK_REMOTEINVREQUEST},
      {"random number", REQUEST_SETTOBEGIN, [&](TWireWriter& w) { w.WriteU32(0x9E3779B9u); },
       VARSEK_REMOTEINVREQUEST},
      {"8-byte handle field", REQUEST_SETTOBEGIN, [&](TWireWriter& w) { w.WriteU64(handle); },
       VARSEK_UNCOMPRESS},
      {"zero handle", REQUEST_GETNEXTRECORD,
       [&](TWireWriter& w) {
         // Handle 0 names nothing, even with a well-formed position and count.
         w.WriteU32(0);
         w.WriteField(no_bookmark);
         w.WriteBool(false);
         w.WriteBool(false);
         w.WriteU32(1);
       },
       VARSEK_REMOTEINVREQUEST},
      {"cursor handle as a directory", REQUEST_CREATECURSOR,
       [&](TWireWriter& w) { w.WriteU32(handle); }, VARSEK_REMOTEINVREQUEST},
      {"open of a missing table", REQUEST_OPENCURSOR,
       [&](TWireWriter& w) {
         // The engine's own error for a missing table comes back unchanged.
         w.WriteU32(closed);
         w.WriteString("missing");
         w.WriteBool(false);
         w.WriteBool(false);
       },
       VARSEK_OSENOENT},
      {"record read on a closed cursor", REQUEST_GETCURRECORD,
       [&](TWireWriter& w) {
         w.WriteU32(closed);
         w.WriteField(no_bookmark);
         w.WriteBool(true);
         w.WriteBool(false);
         w.WriteField(no_bookmark);
         w.WriteBool(false);
       },
       VARSEK_REMOTEUNKNOWN},  // the local misuse error, its text in the detail
  };
  // Each case is answered with its code on the same connection, so a refused request must not end
  // the connection.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(code_of(c.code, c.fields), c.expected);
  }
  // Another session cannot use this session's cursor.
  WireClient other(fixture_.Port());
  // A second client opens a new session, which must not reach this session's cursor.
  ASSERT_TRUE(other.Open());
  auto foreign = other.Exchange(REQUEST_SETTOBEGIN, [&](TWireWriter& w) { w.WriteU32(handle); });
  EXPECT_EQ(ResponseCode(foreign), VARSEK_REMOTEINVREQUEST);
  // The cursor still serves its own session; freed, its handle is stale.
  EXPECT_EQ(code_of(REQUEST_SETTOBEGIN, [&](TWireWriter& w) { w.WriteU32(handle); }), 0);
  // Freeing the cursor makes its handle stale for every later request.
  EXPECT_EQ(code_of(REQUEST_FREECURSOR, [&](TWireWriter& w) { w.WriteU32(handle); }), 0);
  EXPECT_EQ(code_of(REQUEST_SETTOBEGIN, [&](TWireWriter& w) { w.WriteU32(handle); }),
            VARSEK_REMOTEINVREQUEST);
  // A cursor freed with its directory: its handle finds nothing (the freed memory is not read).
  std::unique_ptr<WireCursor> orphan = OpenRemote(client_, directory_handle_);
  // A new cursor on the directory, then the directory is closed with it still open.
  ASSERT_TRUE(orphan);
  EXPECT_EQ(code_of(REQUEST_CLOSEDATADIR, [&](TWireWriter& w) { w.WriteU32(directory_handle_); }),
            0);
  EXPECT_EQ(code_of(REQUEST_SETTOBEGIN, [&](TWireWriter& w) { w.WriteU32(orphan->Handle()); }),
            VARSEK_REMOTEINVREQUEST);
}

// BLOB values written and read through the server's buffers: in pieces, and as the contents a
// posted record carries; the local cursor reads what was stored.
TEST_F(RemoteCursorTest, BlobsThroughTheServer) {
  // A cursor of this session on the empty notes table.
  std::unique_ptr<WireCursor> notes = OpenRemote(client_, directory_handle_, "notes");
  ASSERT_TRUE(notes);
  // A local cursor on the same table, used to read what the server stored.
  TDataCursor local(*directory_);
  local.SetTableName("notes");
  local.OpenCursor();
  const size_t rs = local.RecordSize();
  const TDataFile& file = local.Table()->DataFile();
  // Copies the next field, since the record images returned here are changed and sent again.
  auto record_of = [&](TWireReader& r) {
    auto field = r.ReadField();
    return std::vector<uint8_t>(field.begin(), field.end());
  };
  // Repeats the 23 bytes seed to seed + 22, so a piece placed at a wrong offset changes the bytes
  // compared.
  auto text = [](size_t size, char seed) {
    std::vector<uint8_t> bytes(size);
    for (size_t i = 0; i < size; ++i) bytes[i] = uint8_t(seed + i % 23);
    return bytes;
  };
  // big spans many of the table's 512-byte BLOB blocks; small is one short value.
  const std::vector<uint8_t> big = text(70000, 'a'), small = text(17, 'A');

  // One value put in two pieces, one carried with the append; both records posted.
  for (int id = 1; id <= 2; ++id) {
    // A new record image with only its ID set.
    std::vector<uint8_t> record(rs, 0);
    PutInt(record.data(), *file.FieldDescriptor(1), id);
    // Field 2, the record image, the open mode, a zero byte and a false flag; the reply is the
    // BLOB's size, 0 for a new record, then the record image that now names the open buffer.
    Response opened = notes->Call(
        REQUEST_OPENBLOB,
        [&](TWireWriter& w) {
          w.WriteI16(2);
          w.WriteField(record);
          w.WriteU8(uint8_t(TBlobOpenMode::ReadWrite));
          w.WriteU8(0);
          w.WriteBool(false);
        },
        false);
    TWireReader r = opened.Reader();
    EXPECT_EQ(r.ReadU32(), 0u);
    record = record_of(r);
    if (id == 1) {
      // Two pieces, 40000 bytes at offset 0 and 30000 at offset 40000; each reply gives a record
      // image that replaces the one sent.
      for (size_t offset : {size_t(0), size_t(40000)}) {
        Response put = notes->Call(
            REQUEST_PUTBLOB,
            [&](TWireWriter& w) {
              w.WriteI16(2);
              w.WriteField(record);
              w.WriteU32(uint32_t(offset));
              w.WriteField(big.data() + offset,
                           uint32_t(std::min<size_t>(40000, big.size() - offset)));
            },
            false);
        TWireReader pr = put.Reader();
        record = record_of(pr);
      }
      Response size = notes->Call(
          REQUEST_GETBLOBSIZE,
          [&](TWireWriter& w) {
            w.WriteI16(2);
            w.WriteField(record);
          },
          false);
      // The buffer holds all 70000 bytes after the two puts.
      EXPECT_EQ(size.Reader().ReadU32(), big.size());
    }
    Response appended = notes->Call(
        REQUEST_APPENDRECORD,
        [&](TWireWriter& w) {
          w.WriteField(record);
          w.WriteBool(true);
          // For ID 1 no value is posted, the buffer already holding it; ID 2 posts one value with
          // the append.
          w.WriteU32(id == 2 ? 1 : 0);
          if (id == 2) {
            // The buffer's remote handle: the negated reference OPENBLOB put into the record.
            w.WriteU32(uint32_t(-BlobRefOf(record.data(), *file.FieldDescriptor(2)).FirstBlock));
            w.WriteBool(false);
            // Size, then the bytes; the false flag before it is written as the post lambda in the
            // next test writes it.
            w.WriteU32(uint32_t(small.size()));
            w.WriteField(small);
          }
        },
        true);
    TWireReader ar = appended.Reader();
    notes->Keep(ReadState(ar));
  }

  // The stored values, read locally and through the server in pieces.
  local.RefreshCursor();
  std::vector<uint8_t> image(rs);
  for (const auto* expected : {&big, &small}) {
    // The two records come back in ID order, ID 1 with big and ID 2 with small.
    ASSERT_EQ(local.GetNextRecord(image.data()), 0);
    uint32_t size = local.OpenBlob(2, image.data(), TBlobOpenMode::Read);
    std::vector<uint8_t> value(size);
    local.GetBlob(2, image.data(), 0, size, value.data());
    local.FreeBlob(2, image.data());
    EXPECT_EQ(value, *expected);
  }
  local.SetToBegin();
  // The local cursor supplies the stored image of ID 1 for the remote open.
  ASSERT_EQ(local.GetNextRecord(image.data()), 0);
  Response opened = notes->Call(
      REQUEST_OPENBLOB,
      [&](TWireWriter& w) {
        w.WriteI16(2);
        w.WriteField(image);
        w.WriteU8(uint8_t(TBlobOpenMode::Read));
        w.WriteU8(0);
        w.WriteBool(false);
      },
      false);
  TWireReader orr = opened.Reader();
  // A read-mode open reports the stored size, 70000.
  EXPECT_EQ(orr.ReadU32(), big.size());
  std::vector<uint8_t> handle_record = record_of(orr);
  std::vector<uint8_t> read_back;
  // Offsets 0, 30000 and 60000 are read (90000 ends the loop); the last request asks 30000 bytes
  // and, for the total to equal big, must return only the 10000 left.
  for (uint32_t offset = 0; offset < big.size() + 1000; offset += 30000) {
    Response piece = notes->Call(
        REQUEST_GETBLOB,
        [&](TWireWriter& w) {
          w.WriteI16(2);
          w.WriteField(handle_record);
          w.WriteU32(offset);
          w.WriteU32(30000);
        },
        false);
    auto bytes = piece.Reader().ReadField();
    read_back.insert(read_back.end(), bytes.begin(), bytes.end());
  }
  EXPECT_EQ(read_back, big);

  // Errors: not a BLOB field, an unknown open mode, a reference that names no open buffer.
  auto blob_call = [&](uint16_t code, int16_t field, const std::vector<uint8_t>& record,
                       uint8_t mode, uint16_t expected) {
    notes->Call(
        code,
        [&](TWireWriter& w) {
          w.WriteI16(field);
          w.WriteField(record);
          if (code == REQUEST_OPENBLOB) {
            w.WriteU8(mode);
            w.WriteU8(0);
            w.WriteBool(false);
          }
        },
        false, expected);
  };
  // Field 1 is the integer ID, not a BLOB.
  blob_call(REQUEST_OPENBLOB, 1, image, 1, VARSEK_NOTABLOB);
  // Mode 9 is no TBlobOpenMode value the tests use, and is refused as a malformed request.
  blob_call(REQUEST_OPENBLOB, 2, image, 9, VARSEK_REMOTEINVREQUEST);
  // Frees every open buffer of the cursor, including the one handle_record names.
  notes->Call(
      REQUEST_FREEALLBLOBS, [](TWireWriter& w) { w.WriteBool(true); }, false);
  // The freed buffer's handle, still in handle_record, is refused with the engine's BLOB handle
  // error.
  blob_call(REQUEST_GETBLOBSIZE, 2, handle_record, 0, VARSEK_INVALIDBLOBHANDLE);
}

// A posted record's BLOBs name the cursor's open buffers by their remote handles: a buffer
// opened on another record buffer is refused with VARSEK_MEMOCORRUPT, a forged or stale handle
// like any forged handle; either way no buffer and nothing stored changes.
TEST_F(RemoteCursorTest, PostedBlobsMustBelongToThePostedRecord) {
  // A cursor on the empty notes table; local reads the stored values to check that refused posts
  // changed nothing.
  std::unique_ptr<WireCursor> notes = OpenRemote(client_, directory_handle_, "notes");
  ASSERT_TRUE(notes);
  TDataCursor local(*directory_);
  local.SetTableName("notes");
  local.OpenCursor();
  const size_t rs = local.RecordSize();
  const TDataFile& file = local.Table()->DataFile();
  const TFieldDescriptor& body = *file.FieldDescriptor(2);
  auto bytes = [](std::string_view text) { return std::vector<uint8_t>(text.begin(), text.end()); };
  auto new_record = [&](int32_t id) {
    std::vector<uint8_t> record(rs, 0);
    PutInt(record.data(), *file.FieldDescriptor(1), id);
    return record;
  };
  // The buffer's remote handle is the negated FirstBlock that OPENBLOB wrote into the record's
  // BLOB reference.
  auto handle_of = [&](const std::vector<uint8_t>& record) {
    return uint32_t(-BlobRefOf(record.data(), body).FirstBlock);
  };
  // Updates record with the reply's image and returns the reply's size; a FREEBLOB reply has no
  // size and a GETBLOBSIZE reply no record, so the read follows the code.
  auto blob_request = [&](uint16_t code, std::vector<uint8_t>& record, uint8_t mode) {
    Response response = notes->Call(
        code,
        [&](TWireWriter& w) {
          w.WriteI16(2);
          w.WriteField(record);
          if (code == REQUEST_OPENBLOB) {
            w.WriteU8(mode);
            w.WriteU8(0);
            w.WriteBool(false);
          }
        },
        false);
    TWireReader r = response.Reader();
    const uint32_t size = code == REQUEST_FREEBLOB ? 0 : r.ReadU32();
    if (code != REQUEST_GETBLOBSIZE) {
      auto image = r.ReadField();
      record.assign(image.begin(), image.end());
    }
    return size;
  };
  struct Posted {
    uint32_t Handle;
    std::vector<uint8_t> Value;
  };
  // Each posted BLOB is the buffer handle, a false flag, the value's size and, when not empty, its
  // bytes; on an expected error the reply is not read and the kept state stays.
  auto post = [&](uint16_t code, const std::vector<uint8_t>& record,
                  const std::vector<Posted>& blobs, uint16_t expected) {
    Response response = notes->Call(
        code,
        [&](TWireWriter& w) {
          w.WriteField(record);
          w.WriteBool(code == REQUEST_APPENDRECORD);  // position on new / release the lock
          // A modify carries one more flag than an append.
          if (code == REQUEST_MODIFYRECORD) w.WriteBool(false);
          w.WriteU32(uint32_t(blobs.size()));
          for (const Posted& blob : blobs) {
            w.WriteU32(blob.Handle);
            w.WriteBool(false);
            w.WriteU32(uint32_t(blob.Value.size()));
            if (!blob.Value.empty()) w.WriteField(blob.Value);
          }
        },
        true, expected);
    if (expected != 0) return;
    TWireReader r = response.Reader();
    notes->Keep(ReadState(r));
  };
  // The stored values by ID, read locally.
  auto stored = [&] {
    std::map<int32_t, std::string> values;
    local.RefreshCursor();
    local.SetToBegin();
    std::vector<uint8_t> image(rs);
    while (local.GetNextRecord(image.data()) == 0) {
      const uint32_t size = local.OpenBlob(2, image.data(), TBlobOpenMode::Read);
      std::string value(size, '\0');
      local.GetBlob(2, image.data(), 0, size, reinterpret_cast<uint8_t*>(value.data()));
      local.FreeBlob(2, image.data());
      values[IdOf(*local.Table(), image.data())] = value;
    }
    return values;
  };

  std::vector<uint8_t> first = new_record(1);
  blob_request(REQUEST_OPENBLOB, first, uint8_t(TBlobOpenMode::ReadWrite));
  // The first record and its own buffer, posted with the value "one".
  post(REQUEST_APPENDRECORD, first, {{handle_of(first), bytes("one")}}, 0);
  const std::map<int32_t, std::string> before{{1, "one"}};
  ASSERT_EQ(stored(), before);

  // Two new record buffers, each with a buffer of its own.
  std::vector<uint8_t> second = new_record(2), third = new_record(3);
  blob_request(REQUEST_OPENBLOB, second, uint8_t(TBlobOpenMode::ReadWrite));
  blob_request(REQUEST_OPENBLOB, third, uint8_t(TBlobOpenMode::ReadWrite));
  // The two buffers were opened on different record images and must have different handles.
  const uint32_t own = handle_of(second), others = handle_of(third);
  ASSERT_NE(own, others);
  struct Case {
    const char* what;
    std::vector<Posted> blobs;
    uint16_t expected;
  };
  // Two buffers of another record, a forged handle, an arbitrary number and handle 0; in the
  // second case the own buffer comes first, and even so nothing of that post is stored.
  const Case cases[] = {
      {"another record's buffer", {{others, bytes("evil")}}, VARSEK_MEMOCORRUPT},
      {"own buffer, then another record's",
       {{own, bytes("two")}, {others, bytes("evil")}},
       VARSEK_MEMOCORRUPT},
      {"forged handle", {{own + 1000, bytes("evil")}}, VARSEK_REMOTEINVREQUEST},
      {"random number", {{0x9E3779B9u, bytes("evil")}}, VARSEK_REMOTEINVREQUEST},
      {"zero", {{0, {}}}, VARSEK_REMOTEINVREQUEST},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Every case posts the second record's image, so a handle from the third record's image is
    // foreign to it.
    post(REQUEST_APPENDRECORD, second, c.blobs, c.expected);
    EXPECT_EQ(stored(), before);
  }
  // No buffer took anything of a refused post.
  EXPECT_EQ(blob_request(REQUEST_GETBLOBSIZE, second, 0), 0u);
  // Both buffers are still empty, so no value of any refused post was taken, including "two" from
  // the mixed case.
  EXPECT_EQ(blob_request(REQUEST_GETBLOBSIZE, third, 0), 0u);
  // Freed, the other record's buffer leaves a stale handle.
  blob_request(REQUEST_FREEBLOB, third, 0);
  // The freed buffer's handle no longer names an open buffer, so the same post is now refused as a
  // forged handle.
  post(REQUEST_APPENDRECORD, second, {{others, bytes("evil")}}, VARSEK_REMOTEINVREQUEST);
  EXPECT_EQ(stored(), before);

  // A modify checks alike; then the sound posts store their values.
  std::vector<uint8_t> current(rs, 0);
  // After the only successful append the kept state is on ID 1, so this reads that stored record.
  Response read = notes->Call(
      REQUEST_GETCURRECORD,
      [&](TWireWriter& w) {
        w.WriteField(current);
        w.WriteBool(false);
      },
      true);
  TWireReader rr = read.Reader();
  ASSERT_EQ(rr.ReadU16(), 0);
  notes->Keep(ReadState(rr));
  auto image = rr.ReadField();
  current.assign(image.begin(), image.end());
  ASSERT_EQ(IdOf(*local.Table(), current.data()), 1);
  // Opening the stored record's BLOB reports the 3 bytes of "one".
  EXPECT_EQ(blob_request(REQUEST_OPENBLOB, current, uint8_t(TBlobOpenMode::ReadWrite)), 3u);
  // own names the buffer opened on the second record, so a modify of record 1 is refused like an
  // append.
  post(REQUEST_MODIFYRECORD, current, {{own, bytes("evil")}}, VARSEK_MEMOCORRUPT);
  EXPECT_EQ(stored(), before);
  // With its own buffer's handle the modify stores "uno".
  post(REQUEST_MODIFYRECORD, current, {{handle_of(current), bytes("uno")}}, 0);
  post(REQUEST_APPENDRECORD, second, {{own, bytes("two")}}, 0);
  EXPECT_EQ(stored(), (std::map<int32_t, std::string>{{1, "uno"}, {2, "two"}}));
}

// Expression filters on the server cursor: the records they let through equal those of the same
// filter on a local cursor; filter handles are checked like cursor handles.
TEST_F(RemoteCursorTest, ExpressionFilters) {
  // The filter text and the index both cursors use while it is active.
  struct Case {
    const char* text;
    const char* index;
  };
  // With the rows of SetUp these let through 12 records (Grp 2), 19 (Val 93 to 147), 30 (N130 to
  // N159) and none.
  const Case cases[] = {{"Grp = 2", ""},
                        {"Val > 90 and Val < 150", "ByVal"},
                        {"Name >= 'N130'", "ByName"},
                        {"ID = 1000", ""}};
  const size_t rs = local_->RecordSize();
  // The serialized tree of the text, as a client sends it.
  auto tree_of = [&](const char* text) {
    // Parses with the local engine and serializes the tree in the current numbering (the false
    // argument); the old-client test passes true.
    TExpressionParser parser(local_engine_);
    parser.SetSource(text);
    parser.NextToken();
    return WriteExpressionTree(*parser.ParseExpression(kAllowPredicates), false);
  };
  // Set by add_tree from each reply; 0xFF before any reply.
  uint8_t level = 0xFF;
  // Fields are the tree and two flags; the reply is the filter handle and the optimize level,
  // nothing more. On an expected error 0 is returned and nothing is read.
  auto add_tree = [&](const std::vector<uint8_t>& tree, uint16_t expected) -> uint32_t {
    Response added = remote_->Call(
        REQUEST_ADDEXPRFILTER,
        [&](TWireWriter& w) {
          w.WriteField(tree);
          w.WriteBool(true);
          w.WriteBool(false);
        },
        false, expected);
    if (expected != 0) return 0;
    TWireReader r = added.Reader();
    const uint32_t handle = r.ReadU32();
    level = r.ReadU8();
    EXPECT_TRUE(r.AtEnd());
    return handle;
  };
  auto add = [&](const char* text, uint16_t expected) { return add_tree(tree_of(text), expected); };
  // Sends only a filter handle after the position; on success the state is kept, and the
  // activation reply has one more field.
  auto with_filter = [&](uint16_t code, uint32_t filter, uint16_t expected = 0) {
    Response response = remote_->Call(
        code, [&](TWireWriter& w) { w.WriteU32(filter); }, true, expected);
    if (expected == 0) {
      TWireReader r = response.Reader();
      remote_->Keep(ReadState(r));
      // The activation reply also carries the seconds it took.
      if (code == REQUEST_ACTIVATEFILTER) {
        EXPECT_GE(r.ReadDouble(), 0.0);
      }
      EXPECT_TRUE(r.AtEnd());
    }
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    // Both cursors switch index before the filter is added, so the optimize level is judged on the
    // same index.
    remote_->Call(
        REQUEST_SETINDEXNAME, [&](TWireWriter& w) { w.WriteString(c.index); }, true);
    local_->SetIndexName(c.index);
    TFilter* local_filter = local_->AddExprFilter(c.text);
    local_->ActivateFilter(local_filter);
    uint32_t filter = add(c.text, 0);
    // The remote filter's optimize level equals the local one for the same text and index.
    EXPECT_EQ(level, local_->GetFilterOptimizeLevel(local_filter));
    with_filter(REQUEST_ACTIVATEFILTER, filter);

    std::vector<uint8_t> expected((kRows + 1) * rs),
        bookmarks((kRows + 1) * local_->BookmarkSize());
    uint32_t filled = 0;
    // Asks for kRows records, enough to hold every record any filter lets through.
    local_->ReadFirstRecordBlock(kRows, expected.data(), bookmarks.data(), filled);
    Response block = remote_->Call(
        REQUEST_READFIRSTRECORDBLOCK, [](TWireWriter& w) { w.WriteU32(kRows); }, false);
    TWireReader r = block.Reader();
    // The status is not compared here; the filled count and the bytes decide.
    r.ReadU16();
    EXPECT_EQ(r.ReadU32(), filled);
    State state = ReadState(r);
    EXPECT_EQ(state.RecordCount, local_->RecordCount());
    auto records = r.ReadField();
    // Only the filled records are compared; the rest of the local buffer is spare.
    EXPECT_TRUE(std::equal(records.begin(), records.end(), expected.begin(),
                           expected.begin() + filled * rs));
    // The optimize level is also asked for by filter handle.
    Response level = remote_->Call(
        REQUEST_GETFILTEROPTIMIZELEVEL, [&](TWireWriter& w) { w.WriteU32(filter); }, false);
    EXPECT_EQ(level.Reader().ReadU8(), local_->GetFilterOptimizeLevel(local_filter));

    // Deactivated and dropped on both sides, so the next case starts unfiltered.
    with_filter(REQUEST_DEACTIVATEFILTER, filter);
    with_filter(REQUEST_DROPFILTER, filter);
    local_->DropFilter(local_filter);
    EXPECT_EQ(remote_->Position().RecordCount, uint32_t(kRows));
    // Dropped: its handle is stale.
    with_filter(REQUEST_ACTIVATEFILTER, filter, VARSEK_REMOTEINVREQUEST);
  }
  // Trees that verify badly against the table are filter errors, as locally; bytes that do
  // not read back as a whole tree are refused.
  add("Name + 1", VARSEK_INVALIDFILTER);
  // A field that does not exist, which the server reports as the local engine would.
  add("Nope = 1", VARSEK_INVALIDFILTER);
  // A well-formed tree that later cases damage.
  const std::vector<uint8_t> good = tree_of("Grp = 2 and Name like 'N1%'");
  std::vector<uint8_t> bad_kind = good;
  // The tree starts with the length of its text, read here from its low two bytes, little-endian.
  const uint32_t text_length = uint32_t(bad_kind[0]) | uint32_t(bad_kind[1]) << 8;
  bad_kind[4 + text_length + 4] = 99;  // the root's TokenKind
  std::vector<uint8_t> bad_offset = good;
  bad_offset[bad_offset.size() - 20] ^= 0x7F;  // the last node's right-child offset
  // Empty, three bytes, half a tree, the two damaged trees and a tree-sized run of 0xFF; none
  // reads back as a whole tree.
  const std::vector<std::vector<uint8_t>> malformed = {
      {},
      {1, 2, 3},
      std::vector<uint8_t>(good.begin(), good.begin() + std::ptrdiff_t(good.size() / 2)),
      bad_kind,
      bad_offset,
      std::vector<uint8_t>(good.size(), 0xFF),
  };
  for (const std::vector<uint8_t>& tree : malformed) {
    SCOPED_TRACE(tree.size());
    add_tree(tree, VARSEK_REMOTEINVREQUEST);
  }
  // The flags are missing.
  remote_->Call(
      REQUEST_ADDEXPRFILTER, [&](TWireWriter& w) { w.WriteField(good); }, false, VARSEK_UNCOMPRESS);
  // A filter of another cursor, and the cursor handle in place of a filter.
  std::unique_ptr<WireCursor> other = OpenRemote(client_, directory_handle_);
  // A filter added on another cursor of the same session.
  ASSERT_TRUE(other);
  Response added = other->Call(
      REQUEST_ADDEXPRFILTER,
      [&](TWireWriter& w) {
        w.WriteField(tree_of("Grp = 1"));
        w.WriteBool(true);
        w.WriteBool(false);
      },
      false);
  const uint32_t foreign = added.Reader().ReadU32();
  // The filter handle belongs to the other cursor, so remote_ refuses it.
  with_filter(REQUEST_ACTIVATEFILTER, foreign, VARSEK_REMOTEINVREQUEST);
  // A cursor handle is not a filter handle.
  with_filter(REQUEST_ACTIVATEFILTER, remote_->Handle(), VARSEK_REMOTEINVREQUEST);
  // Every filter of the cursor at once.
  uint32_t first = add("Grp = 1", 0), second = add("Val < 30", 0);
  // Filter handle 0 activates every filter of the cursor at once.
  with_filter(REQUEST_ACTIVATEFILTER, 0);
  EXPECT_EQ(remote_->Position().RecordCount, uint32_t(2));  // IDs 1 and 6
  // Dropping both filters brings back all kRows rows.
  with_filter(REQUEST_DROPFILTER, first);
  with_filter(REQUEST_DROPFILTER, second);
  EXPECT_EQ(remote_->Position().RecordCount, uint32_t(kRows));
}

// A client of version 40500 or older numbers the kinds of its tree the old way: the server maps
// them back, and the filter passes what the same filter passes locally. A newer client's tree
// with those numbers is refused.
TEST_F(RemoteCursorTest, FilterTreeOfAnOldClientHasItsKindsMappedBack) {
  const char* text = "Grp = 2 and Name like 'N1%' or ID in (3, 4)";
  TExpressionParser parser(local_engine_);
  parser.SetSource(text);
  parser.NextToken();
  // The same tree serialized in the old numbering of kinds (the true argument).
  const std::vector<uint8_t> legacy =
      WriteExpressionTree(*parser.ParseExpression(kAllowPredicates), true);
  // The local filter decides the record count the remote one must reach.
  TFilter* local_filter = local_->AddExprFilter(text);
  local_->ActivateFilter(local_filter);

  WireClient old(fixture_.Port());
  // This client tells the server it is version 40500, so its trees are read in the old numbering.
  old.Version = 40500;
  ASSERT_TRUE(old.Open());
  auto opened = old.Exchange(REQUEST_OPENDATADIR, [](TWireWriter& w) {
    w.WriteString("Data");
    w.WriteBool(false);
  });
  ASSERT_EQ(ResponseCode(opened), 0);
  // The cursor belongs to the old client's session, on the directory that session opened.
  std::unique_ptr<WireCursor> cursor = OpenRemote(old, opened->Reader().ReadU32());
  ASSERT_TRUE(cursor);
  // Adds the legacy tree on the given cursor and returns its handle, or 0 on an expected error.
  const auto add = [&](WireCursor& on, uint16_t expected) {
    Response added = on.Call(
        REQUEST_ADDEXPRFILTER,
        [&](TWireWriter& w) {
          w.WriteField(legacy);
          w.WriteBool(true);
          w.WriteBool(false);
        },
        false, expected);
    return expected == 0 ? added.Reader().ReadU32() : 0;
  };
  const uint32_t filter = add(*cursor, 0);
  Response activated = cursor->Call(
      REQUEST_ACTIVATEFILTER, [&](TWireWriter& w) { w.WriteU32(filter); }, true);
  TWireReader r = activated.Reader();
  // After activation the old client's filter passes as many records as the local one.
  EXPECT_EQ(ReadState(r).RecordCount, local_->RecordCount());
  // The filter excludes some rows, so an equal count is not simply the unfiltered one.
  EXPECT_LT(local_->RecordCount(), uint32_t(kRows));
  // remote_ belongs to the current-version client, where the old numbering is refused.
  add(*remote_, VARSEK_REMOTEINVREQUEST);
}

// A callback filter: the server asks the client about each record it tests (callback kind 1)
// and the client's answers decide; the result equals a local callback filter's.
TEST_F(RemoteCursorTest, CallbackFilterAsksTheClient) {
  const TFieldDescriptor& val = *Table().DataFile().FieldDescriptor(4);
  // Val is three times the ID, so a Val divisible by 4 means an ID divisible by 4: 15 of the 60
  // rows.
  auto passes = [&](const uint8_t* record) { return GetInt(record, val) % 4 == 0; };
  TFilter* local_filter = local_->AddCallbackFilter(
      [&](void*, uint16_t, const uint8_t* record, uint32_t) { return passes(record); }, nullptr);
  local_->ActivateFilter(local_filter);

  Response added = remote_->Call(
      REQUEST_ADDCALLBACKFILTER, [](TWireWriter& w) { w.WriteBool(false); }, false);
  // The handle is the reply's only field used; the false flag is the request's only field.
  const uint32_t filter = added.Reader().ReadU32();
  // Activation: callbacks until the final response.
  ASSERT_TRUE(client_.Send(REQUEST_ACTIVATEFILTER, [&](TWireWriter& w) {
    // Sent by hand because activation may be answered by several callbacks before its final
    // response.
    w.WriteU32(remote_->Handle());
    w.WriteField(remote_->Position().Bookmark);
    w.WriteBool(remote_->Position().Bof);
    w.WriteBool(remote_->Position().Eof);
    w.WriteU32(filter);
  }));
  size_t asked = 0;
  std::optional<Response> response;
  for (;;) {
    response = client_.Receive();
    ASSERT_TRUE(response.has_value());
    // Anything other than a callback is the final response of the activation.
    if (response->Code != VARSEK_REMOTECALLBACK) break;
    TWireReader r = response->Reader();
    // Each callback names the filter kind, a full record image and a number that must be above 0.
    ASSERT_EQ(r.ReadU16(), uint16_t(TCallbackKind::ckFilter));
    auto record = r.ReadField();
    ASSERT_EQ(record.size(), local_->RecordSize());
    EXPECT_GT(r.ReadU32(), 0u);
    ++asked;
    bool pass = passes(record.data());
    // The answer is one flag computed by the same predicate as the local filter.
    ASSERT_TRUE(client_.Send(REQUEST_CALLBACKRESPONSE, [&](TWireWriter& w) { w.WriteBool(pass); }));
  }
  ASSERT_EQ(response->Code, 0);
  // The server asked about at least every row of the table.
  EXPECT_GE(asked, size_t(kRows));
  TWireReader r = response->Reader();
  State state = ReadState(r);
  EXPECT_EQ(state.RecordCount, local_->RecordCount());
  // kRows / 4 is 15, the IDs 4, 8, ..., 60.
  EXPECT_EQ(state.RecordCount, uint32_t(kRows / 4));
  EXPECT_GE(r.ReadDouble(), 0.0);  // the time the activation took
  EXPECT_TRUE(r.AtEnd());

  // An answer of the wrong kind ends the request with the callback error.
  ASSERT_TRUE(client_.Send(REQUEST_DEACTIVATEFILTER, [&](TWireWriter& w) {
    // Deactivation carries the kept position and the filter handle; no callback comes before its
    // reply.
    w.WriteU32(remote_->Handle());
    w.WriteField(state.Bookmark);
    w.WriteBool(state.Bof);
    w.WriteBool(state.Eof);
    w.WriteU32(filter);
  }));
  auto deactivated = client_.Receive();
  ASSERT_EQ(ResponseCode(deactivated), 0);
  ASSERT_TRUE(client_.Send(REQUEST_ACTIVATEFILTER, [&](TWireWriter& w) {
    w.WriteU32(remote_->Handle());
    w.WriteField(state.Bookmark);
    w.WriteBool(state.Bof);
    w.WriteBool(state.Eof);
    w.WriteU32(filter);
  }));
  auto callback = client_.Receive();
  ASSERT_EQ(ResponseCode(callback), VARSEK_REMOTECALLBACK);
  // A plain request where the callback's answer was expected; the server ends the activation with
  // the callback error.
  ASSERT_TRUE(client_.Send(REQUEST_GETSERVERNAME));
  EXPECT_EQ(ResponseCode(client_.Receive()), VARSEK_REMOTECALLBACKERR);
  // The session goes on serving.
  EXPECT_EQ(ResponseCode(client_.Exchange(REQUEST_GETSERVERNAME)), 0);
}

// What one session may hold is bounded: its handles, and the memory of its BLOB buffers (a
// clear engine error, the session goes on); a client that stops reading a large reply loses its
// connection after the send timeout, and its session stays as after a lost connection.
TEST_F(RemoteCursorTest, SessionHoldingsAreBounded) {
  // Four handles, 1 MiB of BLOB buffers and a 300 ms send timeout for the session made below.
  TServerLimits limits = fixture_.Server().Limits();
  limits.MaxHandlesPerSession = 4;
  limits.MaxBlobMemoryPerSession = 1 << 20;
  limits.SendTimeoutMs = 300;
  fixture_.Server().SetLimits(limits);  // for the connections made from now on
  WireClient client(fixture_.Port());
  ASSERT_TRUE(client.Open());
  auto opened = client.Exchange(REQUEST_OPENDATADIR, [](TWireWriter& w) {
    w.WriteString("Data");
    w.WriteBool(false);
  });
  ASSERT_EQ(ResponseCode(opened), 0);
  // The directory takes the first of the four handles.
  const uint32_t directory = opened->Reader().ReadU32();

  // The directory and three cursors fill the four handles; a fifth is refused until one goes.
  std::vector<std::unique_ptr<WireCursor>> cursors;
  // Three cursors take the remaining three handles.
  for (int i = 0; i < 3; ++i) cursors.push_back(OpenRemote(client, directory, "notes"));
  for (const auto& cursor : cursors) ASSERT_TRUE(cursor);
  auto refused =
      client.Exchange(REQUEST_CREATECURSOR, [&](TWireWriter& w) { w.WriteU32(directory); });
  // A fifth handle is refused with the engine's out-of-memory code.
  EXPECT_EQ(ResponseCode(refused), VARSEK_OSENOMEM);
  // Freeing one cursor frees its handle, and a new cursor then fits again.
  ASSERT_EQ(ResponseCode(client.Exchange(
                REQUEST_FREECURSOR, [&](TWireWriter& w) { w.WriteU32(cursors[2]->Handle()); })),
            0);
  cursors.pop_back();
  cursors.push_back(OpenRemote(client, directory, "notes"));
  ASSERT_TRUE(cursors.back());

  // A BLOB buffer grows only within the session's budget of 1 MiB, whichever request grows it
  // and whichever cursor holds it.
  TDataCursor local(*directory_);
  local.SetTableName("notes");
  local.OpenCursor();
  // Opens a new empty BLOB buffer on field 2 and returns the record image that names it.
  auto open_blob = [&](WireCursor& cursor) {
    std::vector<uint8_t> record(local.RecordSize(), 0);
    Response response = cursor.Call(
        REQUEST_OPENBLOB,
        [&](TWireWriter& w) {
          w.WriteI16(2);
          w.WriteField(record);
          w.WriteU8(uint8_t(TBlobOpenMode::ReadWrite));
          w.WriteU8(0);
          w.WriteBool(false);
        },
        false);
    TWireReader r = response.Reader();
    r.ReadU32();
    auto image = r.ReadField();
    return std::vector<uint8_t>(image.begin(), image.end());
  };
  auto truncate = [&](WireCursor& cursor, const std::vector<uint8_t>& record, uint32_t size,
                      uint16_t expected) {
    cursor.Call(
        REQUEST_TRUNCATEBLOB,
        [&](TWireWriter& w) {
          w.WriteI16(2);
          w.WriteField(record);
          w.WriteU32(size);
        },
        false, expected);
  };
  auto put = [&](WireCursor& cursor, const std::vector<uint8_t>& record, uint32_t offset,
                 size_t length, uint16_t expected) {
    std::vector<uint8_t> bytes(length, 'b');
    cursor.Call(
        REQUEST_PUTBLOB,
        [&](TWireWriter& w) {
          w.WriteI16(2);
          w.WriteField(record);
          w.WriteU32(offset);
          w.WriteField(bytes);
        },
        false, expected);
  };
  // Two buffers on two cursors, sharing the session's one budget of 1 MiB (1048576 bytes).
  std::vector<uint8_t> first = open_blob(*cursors[0]);
  std::vector<uint8_t> second = open_blob(*cursors[1]);
  // 2 MiB alone is over the budget.
  truncate(*cursors[0], first, 2u << 20, VARSEK_OSENOMEM);
  // Refused like any size over the budget, however large.
  truncate(*cursors[0], first, 0x7FFFFFF0u, VARSEK_OSENOMEM);
  // Only 100 bytes, but written at an offset that would grow the buffer past the budget.
  put(*cursors[0], first, 0xFFFFFF00u, 100, VARSEK_OSENOMEM);  // a small request far out
  // 600 KiB, 614400 bytes, fits.
  truncate(*cursors[0], first, 600 << 10, 0);
  // 512100 more bytes on top of 614400 come to 1126500, over 1048576, though this buffer holds
  // nothing yet.
  put(*cursors[1], second, 500 << 10, 100, VARSEK_OSENOMEM);  // the other cursor's share
  // 409600 plus 614400 is 1024000, just within the budget.
  put(*cursors[1], second, 0, 400 << 10, 0);
  // Shrinking the first buffer to 100 bytes gives its share back.
  truncate(*cursors[0], first, 100, 0);  // shrinking frees budget
  // 921600 bytes plus the 100 of the first buffer fit now.
  put(*cursors[1], second, 0, 900 << 10, 0);

  // A reply the client does not read: 900 KiB answers may sit in the socket buffers, so the
  // session asks for the same several times without reading, until the server gives up.
  std::vector<uint8_t> get;
  // GETBLOB requests of 900 KiB each, never read; the loop stops early once a send fails because
  // the server closed the connection.
  for (int i = 0; i < 40; ++i) {
    if (!client.Send(REQUEST_GETBLOB, [&](TWireWriter& w) {
          w.WriteU32(cursors[1]->Handle());
          w.WriteI16(2);
          w.WriteField(second);
          w.WriteU32(0);
          w.WriteU32(900 << 10);
        }))
      break;
  }
  // The server logs why it closed the connection.
  EXPECT_TRUE(fixture_.Log().WaitFor("Connection closed, reply not taken in the time allowed"));
  // Detached like a lost connection: the session stays for a reconnect with its secret.
  for (int i = 0; i < 200 && fixture_.Server().ConnectedSessionCount() != 1; ++i) ::usleep(10000);
  // The fixture's client_ stays connected; the other session is detached, not removed.
  EXPECT_EQ(fixture_.Server().ConnectedSessionCount(), 1u);  // client_ only
  // Two sessions remain: client_'s, and the one whose connection was closed.
  EXPECT_EQ(fixture_.Server().SessionCount(), 2u);
  // The server still serves other sessions after closing one connection.
  EXPECT_EQ(ResponseCode(client_.Exchange(REQUEST_GETSERVERNAME)), 0);
}

}  // namespace
}  // namespace varsek::testing
