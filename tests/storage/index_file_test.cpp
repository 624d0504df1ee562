/*
 * Tests the index file. Each test gets a fresh file from the fixture, acts on it through the
 * file's own calls or through TIndexTree, and then reads the state back in one of three ways: from
 * the file's accessors, from the raw bytes on disk (FileBytes/SetFileBytes), or from
 * IndexFileWalker, whose CheckAll returns an empty string when the file is consistent. Damage is
 * injected by rewriting header fields or page bytes. The cache is then reset with DropAll and
 * ReadHeader or with Reopen, so the next call reads the damaged image rather than cached pages.
 */
#include "engine/storage/index_file.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "engine/cursor/index_tree.h"
#include "engine/util/little_endian.h"
#include "storage/index_test_support.h"

namespace varsek {
namespace {

using testing::Bytes;
using testing::EngineErrorOf;
using testing::IndexFileWalker;
using testing::MakeField;
using testing::MakeIndex;

// Every test starts from a two-field schema (Id integer, Name string of 20) and a file with
// 1024-byte pages; file_, fields_, engine_, table_ and page_size_ come from IndexFixture.
class IndexFileTest : public ::testing::Test, public testing::IndexFixture {
 protected:
  void SetUp() override {
    SetFields({MakeField(1, "Id", kTypeInteger), MakeField(2, "Name", kTypeString, 20)});
    CreateFile(1024);
  }

  // A unique secondary index on Id (key length 5), uncompressed unless asked.
  int AddIdIndex(const std::string& name = "ById", uint8_t compression = kCompressionNone) {
    // Returns the slot that the new secondary index was given; the first one added lands in slot
    // 1, and slots then count up to 30.
    return file_->AddSecondaryIndex(
        MakeIndex(name, {1}, true, {}, compression, fields_, page_size_));
  }

  // Builds the key that the slot's layout derives from a record whose only set field is Id, so the
  // key's length and encoding always follow that slot's descriptor.
  Bytes IdKey(int slot, int32_t id) {
    Bytes record = NewRecord(id);
    PutInt(record.data(), fields_[0], id);
    Bytes key(file_->KeyLayout(slot).KeyLength());
    file_->KeyLayout(slot).BuildKey(record.data(), key.data());
    return key;
  }

  // Inserts every id from from to to inclusive, using the id as the record number, so a later
  // FindKey for id n is expected to report record n.
  void InsertIds(int slot, int32_t from, int32_t to) {
    TIndexTree tree(*file_, uint8_t(slot));
    for (int32_t id = from; id <= to; ++id) tree.InsertKey(IdKey(slot, id).data(), uint32_t(id));
  }

  std::string Walk() { return IndexFileWalker(*file_).CheckAll(); }
};

// A new file holds only the header and the descriptor block, with no pages; page numbers begin at
// 1, and 0 in FirstFreePage or a root means none.
TEST_F(IndexFileTest, CreatedFileHoldsHeaderAndDefaultDescriptors) {
  Bytes bytes = FileBytes();
  ASSERT_EQ(bytes.size(), kIndexPagesStart);
  TIndexFileHeader header = TIndexFileHeader::Decode(bytes.data());
  EXPECT_EQ(header.FormatVersion, 6);
  EXPECT_EQ(header.SignatureDigest, engine_.EngineSignatureDigest());
  EXPECT_EQ(header.NextPageNumber, 1u);
  EXPECT_EQ(header.FirstFreePage, 0u);
  EXPECT_EQ(header.SecondaryIndexCount, 0);

  Reopen();
  EXPECT_TRUE(file_->IsDefaultPrimary());
  EXPECT_EQ(file_->Descriptor(0).KeyLength, 5);
  EXPECT_EQ(file_->Descriptor(kTextIndexSlot).IndexName, "Sys Text");
  EXPECT_TRUE(file_->IndexUsable(0));
  EXPECT_TRUE(file_->IndexUsable(kTextIndexSlot));
  EXPECT_FALSE(file_->IndexUsable(1));
  file_->CheckHeader();
  // 1024 - 13 = 1011 usable bytes per page.
  EXPECT_EQ(file_->MemoryBufferSize(), 1024u - 13);
  // 65536 / (1011 + 56) = 65536 / 1067 = 61 buffers.
  EXPECT_EQ(file_->MaxBufferCount(), 65536u / (1011 + 56));
  EXPECT_EQ(file_->DataStart(), 25088u);
}

// ChangeCount rises once for each header write that carries a change. A second TIndexFile opened
// on the same in-memory file name sees that change only through ReloadHeaderIfChanged.
TEST_F(IndexFileTest, HeaderWritesCountChangesAndAnotherReaderSeesThem) {
  Reopen();
  const int32_t counter = file_->ChangeCount();
  EXPECT_FALSE(file_->WriteHeader(false));  // nothing changed
  // Setting a root to the value it already has leaves the header unchanged, so WriteHeader still
  // has nothing to write.
  file_->SetRootOf(0, 0);                   // no change either
  EXPECT_FALSE(file_->HeaderChanged());

  TDataTable other_table(engine_, "ixtab");
  TIndexFile other(other_table, file_name_, /*in_memory=*/true);
  other.Open(Schema());
  EXPECT_FALSE(other.ReloadHeaderIfChanged());

  InsertIds(0, 1, 3);
  Persist();
  EXPECT_EQ(file_->ChangeCount(), counter + 1);
  EXPECT_FALSE(file_->HeaderChanged());
  EXPECT_TRUE(other.ReloadHeaderIfChanged());
  EXPECT_EQ(other.RootOf(0), file_->RootOf(0));
  EXPECT_EQ(other.UnitCount(), 1u);
  uint32_t count = 0;
  ASSERT_EQ(TIndexTree(other, 0).CountKeys(count), TTreeStep::Ok);
  EXPECT_EQ(count, 3u);

  // MarkHeaderChanged raises the count straight away, before any write happens.
  file_->MarkHeaderChanged();
  EXPECT_EQ(file_->ChangeCount(), counter + 2);
  EXPECT_TRUE(file_->HeaderChanged());
  other.Close();
}

// With a cipher on the table, the header, the descriptor block and each page are all stored
// enciphered; the test deciphers each region on its own and checks its plain content.
TEST_F(IndexFileTest, EncryptedFilesEncipherHeaderDescriptorsAndPages) {
  auto cipher = engine_.Crypto.CryptoInit(reinterpret_cast<const uint8_t*>("0123456789abcdef"), 16);
  table_.Cipher = cipher.get();
  CreateFile(1024);
  const int slot = AddIdIndex();
  InsertIds(slot, 1, 10);
  Persist();

  Bytes bytes = FileBytes();
  ASSERT_EQ(bytes.size(), kIndexPagesStart + 1024);
  // Header: an enciphered copy of its encoding.
  uint8_t plain[512];
  file_->Header().Encode(plain);
  EXPECT_NE(std::memcmp(bytes.data(), plain, 512), 0);
  Bytes header(bytes.begin(), bytes.begin() + 512);
  engine_.DecryptBuffer(*cipher, header.data(), header.size());
  // The working-flag byte on disk may differ from the in-memory encoding, so it is copied over
  // before the remaining 511 bytes are compared.
  plain[index_header::kWorkingFlag] = header[index_header::kWorkingFlag];
  EXPECT_EQ(std::memcmp(header.data(), plain, 512), 0);
  // Descriptors: one enciphered block.
  Bytes descriptors(bytes.begin() + 512, bytes.begin() + kIndexPagesStart);
  engine_.DecryptBuffer(*cipher, descriptors.data(), descriptors.size());
  EXPECT_EQ(TIndexDescriptor::Decode(descriptors.data() + 768).IndexName, "ById");
  // The page: deciphered as a whole, it is the root leaf with ten keys.
  Bytes page(bytes.begin() + kIndexPagesStart, bytes.end());
  // The enciphered first byte no longer shows the root-leaf page type.
  EXPECT_NE(page[0], kPageRootLeaf);
  engine_.DecryptBuffer(*cipher, page.data(), page.size());
  TPageContent content;
  content.Init(file_->PageShape(uint8_t(slot)));
  // LoadFromImage returns 0 when the image decodes for this slot's page shape.
  ASSERT_EQ(content.LoadFromImage(page.data()), 0);
  EXPECT_EQ(content.PageType(), kPageRootLeaf);
  EXPECT_EQ(content.KeyCount(), 10);

  // Read back through the cache.
  Reopen();
  uint32_t record = 0;
  EXPECT_EQ(TIndexTree(*file_, uint8_t(slot)).FindKey(IdKey(slot, 7).data(), 5, record),
            TTreeStep::Ok);
  EXPECT_EQ(record, 7u);
  // The file is destroyed while table_.Cipher still points at the cipher; the pointer is then
  // cleared so nothing refers to the local cipher once it goes out of scope.
  file_.reset();
  table_.Cipher = nullptr;
}

// Freed pages form a chain read last-in first-out: freeing 1 and then 3 leaves 3 at the head, so
// allocation hands out 3, then 1, and then grows the file to page 4.
TEST_F(IndexFileTest, FreedPagesAreReusedLastFreedFirstBeforeTheFileGrows) {
  TPinnedPage a, b, c;
  file_->AllocatePage(nullptr, 0, a);
  file_->AllocatePage(nullptr, 0, b);
  file_->AllocatePage(nullptr, 0, c);
  EXPECT_EQ(a.Number(), 1u);
  EXPECT_EQ(c.Number(), 3u);
  EXPECT_EQ(file_->UnitCount(), 3u);
  EXPECT_TRUE(a.Page()->Dirty);
  file_->FreePage(a);
  file_->FreePage(c);
  EXPECT_EQ(file_->FirstFreePage(), 3u);
  a.Release();
  c.Release();
  b.Release();

  TPinnedPage x, y, z;
  file_->AllocatePage(nullptr, 0, x);
  file_->AllocatePage(nullptr, 0, y);
  file_->AllocatePage(nullptr, 0, z);
  EXPECT_EQ(x.Number(), 3u);
  EXPECT_EQ(y.Number(), 1u);
  EXPECT_EQ(z.Number(), 4u);  // the chain was empty: the file grows
  EXPECT_EQ(file_->FirstFreePage(), 0u);
  // A reused page comes back reset: no keys, no next link.
  EXPECT_EQ(x->KeyCount(), 0);
  EXPECT_EQ(x->PageType(), kPageRootBranch);
  EXPECT_EQ(x->NextPage(), 0u);
}

// A free-chain head that names a page in use, or one past UnitCount, must raise INDEXCORRUPT
// rather than hand that page out, and the failed allocation must leave the tree's root untouched.
TEST_F(IndexFileTest, DamagedFreeChainsAreCorruptNotReused) {
  const int slot = AddIdIndex();
  InsertIds(slot, 1, 200);  // a few pages
  const uint32_t root = file_->RootOf(slot);
  Persist();

  struct Case {
    const char* name;
    uint32_t head;
  };
  for (Case c : {Case{"page in use", root}, Case{"beyond the file", file_->UnitCount() + 1}}) {
    // Each case starts again from the persisted header, so damage from one case does not carry
    // into the next.
    file_->DropAll();
    file_->ReadHeader();
    // The header is only exposed as const, so the head is overwritten through a const_cast to
    // inject the damage.
    const_cast<TIndexFileHeader&>(file_->Header()).FirstFreePage = c.head;
    TPinnedPage page;
    EXPECT_EQ(EngineErrorOf([&] { file_->AllocatePage(nullptr, uint8_t(slot), page); }),
              VARSEK_INDEXCORRUPT)
        << c.name;
    EXPECT_EQ(file_->RootOf(slot), root);
  }
  // A free page that links to itself.
  file_->DropAll();
  file_->ReadHeader();
  TPinnedPage page;
  file_->AllocatePage(nullptr, uint8_t(slot), page);
  const uint32_t number = page.Number();
  file_->FreePage(page);
  // The freed page now links to itself: allocating would pop it and leave it at the head a second
  // time, so the file would hand out one page twice.
  page->SetNextPage(number);
  page.Release();
  EXPECT_EQ(EngineErrorOf([&] { file_->AllocatePage(nullptr, uint8_t(slot), page); }),
            VARSEK_INDEXCORRUPT);
}

// Thirty secondary slots are the limit. Deleting slot 5 with remove=true shifts descriptors and
// roots 6..30 down by one, clears slot 30 and frees the pages of slot 5's tree.
TEST_F(IndexFileTest, SecondaryIndexSlotsFillUpAndMoveDownWithTheirTrees) {
  for (int k = 1; k <= 30; ++k) EXPECT_EQ(AddIdIndex("Index" + std::to_string(k)), k);
  EXPECT_EQ(EngineErrorOf([&] { AddIdIndex("Index31"); }), VARSEK_INDEXLIMIT);
  EXPECT_EQ(file_->SecondaryIndexCount(), 30);
  // The name lookup ignores surrounding spaces and letter case, and an empty name matches the
  // primary index.
  EXPECT_TRUE(file_->HasIndexNamed("  index7 "));
  EXPECT_FALSE(file_->HasIndexNamed("Index31"));
  EXPECT_TRUE(file_->HasIndexNamed(""));  // the primary index

  InsertIds(5, 1, 300);
  InsertIds(6, 1, 20);
  InsertIds(30, 1, 5);
  const uint32_t root6 = file_->RootOf(6), root30 = file_->RootOf(30);
  // Slot 6 (20 keys) and slot 30 (5 keys) each fit in one page, so every other page belongs to
  // slot 5's 300 keys, and all of those should end up free.
  const uint32_t pages5 = file_->UnitCount() - 2;

  file_->DeleteIndex(5, /*remove=*/true);
  EXPECT_EQ(file_->SecondaryIndexCount(), 29);
  for (int k = 5; k <= 29; ++k)
    EXPECT_EQ(file_->Descriptor(k).IndexName, "Index" + std::to_string(k + 1));
  EXPECT_EQ(file_->RootOf(5), root6);
  EXPECT_EQ(file_->RootOf(29), root30);
  EXPECT_EQ(file_->RootOf(30), 0u);
  EXPECT_TRUE(file_->Descriptor(30).IndexName.empty());
  EXPECT_FALSE(file_->IndexUsable(30));
  EXPECT_TRUE(file_->DescriptorsChanged());
  EXPECT_EQ(IndexFileWalker(*file_).FreePageCount(), pages5);
  EXPECT_EQ(Walk(), "");

  // The moved trees still answer under their new slots.
  uint32_t record = 0;
  EXPECT_EQ(TIndexTree(*file_, 5).FindKey(IdKey(5, 17).data(), 5, record), TTreeStep::Ok);
  EXPECT_EQ(record, 17u);

  Reopen();
  EXPECT_EQ(file_->SecondaryIndexCount(), 29);
  EXPECT_EQ(file_->Descriptor(29).IndexName, "Index30");
  file_->CheckHeader();
}

// A primary index on Name replaces the default one; 22 is the key length the layout gives for a
// 20-character string field.
TEST_F(IndexFileTest, PrimaryAndDescriptorUpdates) {
  TIndexDescriptor primary = MakeIndex("", {2}, true, {}, kCompressionFull, fields_, page_size_);
  file_->SetPrimaryIndex(primary);
  EXPECT_FALSE(file_->IsDefaultPrimary());
  EXPECT_EQ(file_->KeyLayout(0).KeyLength(), 22);
  InsertIds(0, 1, 3);
  ASSERT_NE(file_->RootOf(0), 0u);

  TIndexDescriptor renamed = primary;
  renamed.IndexName = "";
  renamed.KeyCompression = kCompressionNone;  // not copied by an update
  // UpdateIndexDescriptor keeps the existing tree and leaves KeyCompression as it was, so the
  // change to None is ignored here.
  file_->UpdateIndexDescriptor(0, renamed);
  EXPECT_EQ(file_->Descriptor(0).KeyCompression, kCompressionFull);
  EXPECT_NE(file_->RootOf(0), 0u);

  // ReplaceIndexDescriptor copies every field and empties the tree; the tree's only page, page 1,
  // becomes the head of the free chain.
  file_->ReplaceIndexDescriptor(0, renamed);  // everything, and the tree is emptied
  EXPECT_EQ(file_->Descriptor(0).KeyCompression, kCompressionNone);
  EXPECT_EQ(file_->RootOf(0), 0u);
  EXPECT_EQ(file_->FirstFreePage(), 1u);  // its page was given back

  InsertIds(0, 1, 3);
  // Deleting slot 0 with remove=true restores the default primary index and leaves it with no
  // tree.
  file_->DeleteIndex(0, /*remove=*/true);
  EXPECT_TRUE(file_->IsDefaultPrimary());
  EXPECT_EQ(file_->RootOf(0), 0u);
  EXPECT_EQ(Walk(), "");
}

// Using the comment's figures, 6000 keys make about 78 leaves, more than one branch can hold, so
// the tree has a root, branches and leaves. Deleting it frees every page with the root freed last,
// so the root heads the free chain and is the first page reused.
TEST_F(IndexFileTest, DeletingAThreeLevelTreeFreesEveryPageRootLast) {
  const int slot = AddIdIndex();
  InsertIds(slot, 1, 6000);  // 77 keys per leaf, 59 per branch: three levels
  TPinnedPage root;
  file_->GetPage(nullptr, uint8_t(slot), file_->RootOf(slot), root);
  TPinnedPage child;
  file_->GetPage(nullptr, uint8_t(slot), root->Pointer(1), child);
  EXPECT_TRUE(child->IsBranch());
  const uint32_t root_number = root.Number();
  root.Release();
  child.Release();
  const uint32_t pages = file_->UnitCount();

  // remove=false keeps the descriptor, so the name stays in its slot while the tree goes.
  file_->DeleteIndex(slot, /*remove=*/false);
  EXPECT_EQ(file_->RootOf(slot), 0u);
  EXPECT_EQ(file_->Descriptor(slot).IndexName, "ById");
  EXPECT_EQ(file_->FirstFreePage(), root_number);
  // Every page in the file belonged to this tree, so the free count equals UnitCount.
  EXPECT_EQ(IndexFileWalker(*file_).FreePageCount(), pages);
  TPinnedPage again;
  file_->AllocatePage(nullptr, uint8_t(slot), again);
  EXPECT_EQ(again.Number(), root_number);
  file_->FreePage(again);
  again.Release();
  EXPECT_EQ(Walk(), "");
}

// Text-index parameters are stored as a stream over a chain of pages that starts at
// ParamChainHead. A word longer than a page's area is cut to 1024 - 13 = 1011 characters.
TEST_F(IndexFileTest, TextIndexParametersRoundTripAcrossPages) {
  TTextIndexParams none;
  // A file that has never stored parameters reports false and reads nothing.
  EXPECT_FALSE(file_->ReadTextIndexParams(none));

  TTextIndexParams params;
  for (int i = 0; i < 300; ++i) params.StopWords.push_back("WORD" + std::to_string(i));
  params.StopWords.push_back(std::string(2000, 'L'));  // cut to a page's area
  params.SpaceChars[0] = 0x0F;
  params.IncludeChars[31] = 0x80;
  file_->WriteTextIndexParams(params);
  const uint32_t chain_pages = file_->UnitCount();
  EXPECT_GT(chain_pages, 2u);
  EXPECT_EQ(file_->ParamChainHead(), 1u);
  Reopen();

  TTextIndexParams read;
  ASSERT_TRUE(file_->ReadTextIndexParams(read));
  ASSERT_EQ(read.StopWords.size(), params.StopWords.size());
  EXPECT_EQ(read.StopWords[7], "WORD7");
  EXPECT_EQ(read.StopWords.back(), std::string(1024 - 13, 'L'));
  EXPECT_EQ(read.SpaceChars, params.SpaceChars);
  EXPECT_EQ(read.IncludeChars, params.IncludeChars);

  // A shorter stream keeps the head and gives the surplus pages back.
  TTextIndexParams small;
  small.StopWords = {"A", "THE"};
  // Rewriting with a shorter stream keeps page 1 as the head and frees every other chain page.
  file_->WriteTextIndexParams(small);
  EXPECT_EQ(file_->ParamChainHead(), 1u);
  EXPECT_EQ(IndexFileWalker(*file_).FreePageCount(), chain_pages - 1);
  ASSERT_TRUE(file_->ReadTextIndexParams(read));
  EXPECT_EQ(read.StopWords, small.StopWords);
  EXPECT_EQ(Walk(), "");

  // Emptying the table drops every tree but keeps the parameters.
  const int slot = AddIdIndex();
  InsertIds(slot, 1, 500);
  // Empty drops every tree and truncates the free chain; only the parameter page remains, so the
  // file shrinks to the header plus one page.
  file_->Empty();
  EXPECT_EQ(file_->RootOf(slot), 0u);
  EXPECT_EQ(file_->FirstFreePage(), 0u);
  EXPECT_EQ(file_->UnitCount(), 1u);
  EXPECT_EQ(file_->Descriptor(slot).IndexName, "ById");
  ASSERT_TRUE(file_->ReadTextIndexParams(read));
  EXPECT_EQ(read.StopWords, small.StopWords);
  Persist();
  EXPECT_EQ(FileBytes().size(), kIndexPagesStart + 1024);
}

// Each block first repairs the damage made by the block before it (page type, then next link) and
// only then adds its own, so each error comes from exactly one fault. Pages read with kNoIndex
// come raw.
TEST_F(IndexFileTest, DamagedParameterChainsAreCorrupt) {
  TTextIndexParams params;
  params.StopWords = {"A"};
  file_->WriteTextIndexParams(params);
  TTextIndexParams read;

  {  // a chain page of another type
    TPinnedPage page;
    file_->GetPage(nullptr, kNoIndex, 1, page);
    page->SetPageType(kPageLeaf);
  }
  EXPECT_EQ(EngineErrorOf([&] { file_->ReadTextIndexParams(read); }), VARSEK_INDEXCORRUPT);
  {  // a chain that loops
    TPinnedPage page;
    file_->GetPage(nullptr, kNoIndex, 1, page);
    page->SetPageType(kPageTextParams);
    page->SetNextPage(1);
  }
  EXPECT_EQ(EngineErrorOf([&] { file_->ReadTextIndexParams(read); }), VARSEK_INDEXCORRUPT);
  {  // a negative stop-word count
    TPinnedPage page;
    file_->GetPage(nullptr, kNoIndex, 1, page);
    page->SetNextPage(0);
    // The first four bytes of the page's raw area hold the stop-word count, written here as -1.
    le::PutI32(page->MutableRawArea().data(), -1);
  }
  EXPECT_EQ(EngineErrorOf([&] { file_->ReadTextIndexParams(read); }), VARSEK_INDEXCORRUPT);
}

// Open must reject the file and stay closed when the version is older (OLDVERSION), newer or
// carries another signature (BADSIGNATURE), or claims 31 secondary indexes, one more than the 30
// slots (HEADERCORRUPT).
TEST_F(IndexFileTest, OpeningChecksVersionSignatureAndCounts) {
  Persist();
  const Bytes pristine = FileBytes();
  struct Case {
    const char* name;
    size_t offset;
    uint8_t value;
    uint16_t code;
  };
  const Case cases[] = {
      {"old version", index_header::kFormatVersion, 5, VARSEK_OLDVERSION},
      {"newer version", index_header::kFormatVersion, 7, VARSEK_BADSIGNATURE},
      {"foreign signature", index_header::kSignatureDigest, 0x55, VARSEK_BADSIGNATURE},
      {"31 secondary indexes", index_header::kSecondaryIndexCount, 31, VARSEK_HEADERCORRUPT},
  };
  file_->Close();
  // file_ is closed, so the bytes are written back through a plain TEngineFile on the same
  // in-memory name.
  auto write = [&](const Bytes& bytes) {
    TEngineFile raw(engine_, file_name_, /*in_memory=*/true);
    raw.Open();
    raw.Seek(0, 0);
    raw.WriteBuffer(bytes.data(), bytes.size());
    raw.Close();
  };
  for (const Case& c : cases) {
    Bytes bytes = pristine;
    bytes[c.offset] = c.value;
    write(bytes);
    EXPECT_EQ(EngineErrorOf([&] { file_->Open(Schema()); }), c.code) << c.name;
    EXPECT_FALSE(file_->IsOpen()) << c.name;
  }
  write(pristine);
  file_->Open(Schema());
  file_->CheckHeader();
}

// CheckHeader must fail when any page number in the header points past the pages that actually
// exist, when the page count is larger than the file or zero, or when a descriptor no longer
// matches the fields it indexes.
TEST_F(IndexFileTest, HeaderConsistencyCheck) {
  const int slot = AddIdIndex();
  InsertIds(slot, 1, 300);
  Persist();
  file_->CheckHeader();
  const Bytes pristine = FileBytes();
  const uint32_t units = file_->UnitCount();

  struct Case {
    const char* name;
    size_t offset;
    uint32_t value;
  };
  const Case cases[] = {
      {"free page beyond the file", index_header::kFirstFreePage, units + 1},
      {"root beyond the file", index_header::kRootPages + 4 * size_t(slot), units + 1},
      {"text root beyond the file", index_header::kRootPages + 4 * 31, units + 5},
      {"parameter head beyond the file", index_header::kParamPages + 4 * 31, units + 1},
      {"more pages than the file holds", index_header::kNextPageNumber, units + 2},
      {"no page count", index_header::kNextPageNumber, 0},
  };
  for (const Case& c : cases) {
    Bytes bytes = pristine;
    le::PutU32(bytes.data() + c.offset, c.value);
    SetFileBytes(bytes);
    file_->ReadHeader();
    EXPECT_EQ(EngineErrorOf([&] { file_->CheckHeader(); }), VARSEK_HEADERCORRUPT) << c.name;
  }
  // A descriptor that no longer matches its fields.
  SetFileBytes(pristine);
  file_->ReadHeader();
  TIndexDescriptor broken = file_->Descriptor(slot);
  // A key length of 9 no longer matches the Id layout, so the index becomes unusable, and reaching
  // its tree raises INDEXCORRUPT rather than reading with the wrong shape.
  broken.KeyLength = 9;
  file_->ReplaceIndexDescriptor(slot, broken);
  EXPECT_FALSE(file_->IndexUsable(slot));
  EXPECT_EQ(EngineErrorOf([&] { file_->CheckHeader(); }), VARSEK_HEADERCORRUPT);
  uint32_t count = 0;
  EXPECT_EQ(EngineErrorOf([&] { TIndexTree(*file_, uint8_t(slot)).CountKeys(count); }),
            VARSEK_INDEXCORRUPT);
}

// The file is cut by five pages and another 100 bytes, so the header claims pages that no longer
// exist. Both the header check and a full walk of the tree have to notice.
TEST_F(IndexFileTest, PagesMissingFromAShortFileAreCorrupt) {
  const int slot = AddIdIndex();
  InsertIds(slot, 1, 3000);
  Persist();
  Bytes bytes = FileBytes();
  bytes.resize(bytes.size() - 1024 * 5 - 100);
  SetFileBytes(bytes);
  file_->DropAll();
  EXPECT_EQ(EngineErrorOf([&] { file_->CheckHeader(); }), VARSEK_HEADERCORRUPT);
  TIndexTree tree(*file_, uint8_t(slot));
  TKeyPosition position;
  uint16_t code = EngineErrorOf([&] {
    // An ASSERT inside the lambda returns only from the lambda. The guard of 10000 steps bounds
    // the walk if it never fails.
    ASSERT_EQ(tree.First(position), TTreeStep::Ok);
    for (int guard = 0; guard < 10000 && tree.Next(position) == TTreeStep::Ok; ++guard) {
    }
  });
  EXPECT_EQ(code, VARSEK_INDEXCORRUPT);
  EXPECT_EQ(EngineErrorOf([&] {
              TPinnedPage page;
              // The last page number the header claims now lies past the file's end.
              file_->GetPage(nullptr, uint8_t(slot), file_->UnitCount(), page);
            }),
            VARSEK_INDEXCORRUPT);
}

// A root leaf holds 1011 / 9 = 112 entries, so the 113th key splits it and needs two new pages.
// With the limit at header + 2 pages and one page already used, only one more fits, and the insert
// must fail without changing the tree.
TEST_F(IndexFileTest, GrowthStopsAtTheFileSizeLimit) {
  const int slot = AddIdIndex();
  InsertIds(slot, 1, 112);  // one full root leaf: 1011 / 9 entries
  // limit caps the file's size in bytes; an allocation past it raises TABLEFULL.
  file_->limit = int64_t(kIndexPagesStart + 2 * 1024);
  TIndexTree tree(*file_, uint8_t(slot));
  // The split needs two pages (the new half and a new root); one is left.
  EXPECT_EQ(EngineErrorOf([&] { tree.InsertKey(IdKey(slot, 113).data(), 113); }), VARSEK_TABLEFULL);
  uint32_t count = 0;
  ASSERT_EQ(tree.CountKeys(count), TTreeStep::Ok);
  EXPECT_EQ(count, 112u);
  EXPECT_EQ(file_->UnitCount(), 1u);
  EXPECT_EQ(Walk(), "");
  TPinnedPage page, more;
  file_->AllocatePage(nullptr, uint8_t(slot), page);
  EXPECT_EQ(EngineErrorOf([&] { file_->AllocatePage(nullptr, uint8_t(slot), more); }),
            VARSEK_TABLEFULL);
  file_->FreePage(page);
  page.Release();

  // With room for both pages the insert goes through.
  file_->limit = int64_t(kIndexPagesStart + 4 * 1024);
  tree.InsertKey(IdKey(slot, 113).data(), 113);
  ASSERT_EQ(tree.CountKeys(count), TTreeStep::Ok);
  EXPECT_EQ(count, 113u);
  EXPECT_EQ(Walk(), "");
}

// A page is decoded for the index that asks for it. A raw read (kNoIndex) can later be re-read as
// the slot's page, but once it is held as one index's page it cannot be fetched as another's.
TEST_F(IndexFileTest, APageIsRereadForTheIndexThatAsksForIt) {
  const int slot = AddIdIndex();
  InsertIds(slot, 1, 5);
  const uint32_t root = file_->RootOf(slot);
  {  // raw first: the decoded entries survive the round trip
    TPinnedPage page;
    file_->GetPage(nullptr, kNoIndex, root, page);
    EXPECT_TRUE(page->IsRaw());
    EXPECT_EQ(page->KeyCount(), 5);
  }
  {
    TPinnedPage page;
    file_->GetPage(nullptr, uint8_t(slot), root, page);
    EXPECT_FALSE(page->IsRaw());
    EXPECT_EQ(page->Pointer(3), 3u);
    // Held as this index's page, it cannot be read as another's.
    TPinnedPage same;
    EXPECT_EQ(EngineErrorOf([&] { file_->GetPage(nullptr, kTextIndexSlot, root, same); }),
              VARSEK_INDEXCORRUPT);
  }
  // A page that does not decode for an index's shape (a count beyond its capacity).
  Persist();
  Bytes bytes = FileBytes();
  // A key count of 900 is past what a 1011-byte page can hold for this key shape, so decoding for
  // the slot fails while the raw read still succeeds.
  le::PutU16(bytes.data() + kIndexPagesStart + index_page::kKeyCount, 900);
  SetFileBytes(bytes);
  file_->DropAll();
  TPinnedPage page;
  EXPECT_EQ(EngineErrorOf([&] { file_->GetPage(nullptr, uint8_t(slot), root, page); }),
            VARSEK_INDEXCORRUPT);
  file_->GetPage(nullptr, kNoIndex, root, page);  // raw it reads
  EXPECT_EQ(page->KeyCount(), 900);
}

}  // namespace
}  // namespace varsek
