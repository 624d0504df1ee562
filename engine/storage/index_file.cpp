/*
 * Manages an index file's header, its per-slot index descriptors and its pages, which sit in the
 * buffered file's cache as TPage objects. TPage holds each page's decoded content in the shape of
 * one index, and TPinnedPage holds a pin on one cached page until it is released. Open reads the
 * header, then either reuses the descriptors in memory or reads them, and RebuildLayouts derives
 * from them which slots are usable and each slot's key layout and page shape. GetPage,
 * AllocatePage and FreePage pin pages, take them from the free chain and give them back to it, and
 * change header fields that are only marked changed until WriteHeader stores them. Page reads that
 * find the table changed throw TTableChangedRetry, and the multi-page walks restart after it.
 */
#include "engine/storage/index_file.h"

#include <algorithm>
#include <array>
#include <cstring>

#include "engine/storage/storage_engine.h"
#include "engine/storage/storage_table.h"
#include "engine/util/error_codes.h"
#include "engine/util/short_text.h"
#include "engine/util/trim_text.h"
#include "platform/os_locale.h"

namespace varsek {

namespace {

// Page reads that find the table changed restart; this many restarts in a row mean the table
// cannot be read consistently.
constexpr int kMaxRestarts = 64;

// One fixed-size descriptor per slot, so ReadDescriptors and WriteDescriptors move all slots as a
// single block at kIndexDescriptorsStart.
constexpr size_t kDescriptorAreaSize = size_t(kIndexSlotCount) * index_descriptor::kSize;

// Range and alignment both count: if 1024 and 1020 are both within range, 1024 passes and 1020
// fails because 1020 % 8 is 4.
bool ValidPageSize(uint32_t size) {
  return size >= kMinIndexPageSize && size <= kMaxIndexPageSize && size % 8 == 0;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// TPage

// The cache calls Init before a new buffer is used.
TPage::TPage(TIndexFile& file)
    : TBuffer(file, 0), index_file_(file) {}  // the content holds the page

// The decoded content is copied only when the source is also a page; a plain buffer source leaves
// content_ as it was.
void TPage::Assign(const TBuffer& other) {
  TBuffer::Assign(other);
  if (const TPage* page = dynamic_cast<const TPage*>(&other)) content_ = page->content_;
}

// A fresh or reused buffer gets empty content in the shape of the index it will serve.
void TPage::Init(uint8_t index_number) {
  TBuffer::Init(index_number);
  content_.Init(index_file_.PageShape(index_number));
}

// The bytes are deciphered in place, then decoded in the shape of fetch_index_, which GetPage and
// AllocatePage set just before fetching.
void TPage::LoadFromDisk(uint8_t* disk_image) {
  DecipherDiskImage(disk_image);
  content_.Init(index_file_.PageShape(index_file_.FetchIndex()));
  if (content_.LoadFromImage(disk_image) != VARSEK_NONE) {
    // Kept raw: fetching it for an index then reports the damage.
    content_.Init(index_file_.PageShape(kNoIndex));
    (void)content_.LoadFromImage(disk_image);
  }
  // A page just read matches the disk, so it is not written back unless changed later.
  Dirty = false;
}

// Encoding then enciphering mirrors LoadFromDisk; content that cannot be encoded raises index
// corruption instead of writing a bad image.
void TPage::StoreToDisk(uint8_t* disk_image) {
  if (content_.StoreToImage(disk_image) != VARSEK_NONE) index_file_.RaiseCorrupt();
  EncipherDiskImage(disk_image);
  Dirty = false;
}

// Re-decodes the content for another shape by round-tripping it through the shared scratch image:
// store in the old shape, re-init, load in the new one. A nonzero code leaves the content in the
// raw shape, and GetPage then raises corruption.
uint16_t TPage::Reshape(const TPageShape& shape) {
  if (content_.Shape() == shape) return VARSEK_NONE;
  SyncDirty();  // storing the image below clears the content's own flag
  std::vector<uint8_t>& image = index_file_.ScratchImage();
  // Zeroed to the full disk size so bytes the content does not write are zero and not left from an
  // earlier use of the scratch image.
  image.assign(index_file_.DiskBufferSize(), 0);
  if (uint16_t code = content_.StoreToImage(image.data())) return code;
  content_.Init(shape);
  if (uint16_t code = content_.LoadFromImage(image.data())) {
    content_.Init(index_file_.PageShape(kNoIndex));
    (void)content_.LoadFromImage(image.data());
    return code;
  }
  return VARSEK_NONE;
}

// ---------------------------------------------------------------------------------------------
// TPinnedPage

void TPinnedPage::Release() {
  // Releasing twice is harmless: a null page means nothing is pinned.
  if (page_ == nullptr) return;
  file_->ReleasePinned(*this);
  page_ = nullptr;
}

// Dirty content is synced into the buffer's flag before the pin is dropped, so the cache sees the
// change before it can write or evict the page.
void TIndexFile::ReleasePinned(TPinnedPage& pinned) {
  // A page dropped from the cache while pinned (another process changed the table) lives until
  // this release.
  pinned.page_->SyncDirty();
  ReleaseBuffer(pinned.page_);
}

// ---------------------------------------------------------------------------------------------
// TIndexFile: construction, errors, schema

TIndexFile::TIndexFile(TStorageTable& table, std::string file_name, bool in_memory)
    : TBufferedFile(table, std::move(file_name), in_memory) {
  // The header already holds the current format version, this engine's signature digest and
  // NextPageNumber 1 before any file is opened or created.
  ResetHeader();
}

// Cached pages are discarded on destruction.
TIndexFile::~TIndexFile() { DropAll(); }

// Every error raised here goes through the table's error path, so callers catch EVARSEKEngineError
// with the code given.
void TIndexFile::Raise(uint16_t code) const { RaiseTableError(code); }

void TIndexFile::RaiseCorrupt() { Raise(VARSEK_INDEXCORRUPT); }

void TIndexFile::RaiseIndexCorrupt() const { Raise(VARSEK_INDEXCORRUPT); }

void TIndexFile::RaiseHeaderCorrupt() const { Raise(VARSEK_HEADERCORRUPT); }

// Open(schema) and Create(schema) call only TakeSchema because they rebuild the layouts themselves
// after reading or writing descriptors.
void TIndexFile::SetSchema(const TIndexSchema& schema) {
  TakeSchema(schema);
  RebuildLayouts();
}

void TIndexFile::TakeSchema(const TIndexSchema& schema) {
  if (schema.IndexPageSize != page_size_) DropAll();  // cached pages have the old size
  page_size_ = schema.IndexPageSize;
  fields_.assign(schema.Fields.begin(), schema.Fields.end());
  locale_id_ = schema.LocaleId;
}

// Copies as many slots as both arrays hold and clamps the count, so -1 becomes 0. Both changed
// flags are cleared, so these values are not written back.
void TIndexFile::TakeRemoteDescriptors(std::span<const TIndexDescriptor> descriptors,
                                       int secondary_count) {
  for (size_t slot = 0; slot < descriptors_.size() && slot < descriptors.size(); ++slot)
    descriptors_[slot] = descriptors[slot];
  header_.SecondaryIndexCount = uint8_t(std::clamp(secondary_count, 0, kMaxSecondaryIndexes));
  header_changed_ = descriptors_changed_ = false;
  RebuildLayouts();
}

// Every slot starts out unusable with the raw page shape, and each check below that fails leaves
// it that way, so a bad descriptor disables only its own slot.
void TIndexFile::RebuildLayouts() {
  const platform::Locale* locale = platform::Locale::Get(locale_id_);
  const TCollationTable collation = Engine().GetCollation(locale_id_);
  raw_shape_ = TPageShape::NoIndex(page_size_);
  for (int slot = 0; slot < kIndexSlotCount; ++slot) {
    const size_t k = size_t(slot);
    usable_[k] = false;
    plain_[k] = false;
    layouts_[k] = TKeyLayout();
    shapes_[k] = raw_shape_;
    // Slots in use are 0 through SecondaryIndexCount, plus the text slot; with two secondaries
    // that is 0, 1, 2 and kTextIndexSlot.
    const bool in_use = slot <= header_.SecondaryIndexCount || slot == kTextIndexSlot;
    const TIndexDescriptor& descriptor = descriptors_[k];
    if (!in_use || !ValidPageSize(page_size_)) continue;
    // A descriptor's TextIndex flag must agree with whether it sits in the text slot.
    if (descriptor.TextIndex != (slot == kTextIndexSlot)) continue;
    TKeyLayout layout;
    if (layout.Init(descriptor, fields_, locale, collation).Failed()) continue;
    // The key length computed from the fields must equal the stored one, so a field change that
    // alters key size disables the index.
    if (layout.KeyLength() != descriptor.KeyLength) continue;
    TPageShape shape = TPageShape::ForIndex(descriptor, page_size_);
    if (!shape.IsValid()) continue;
    // Plain is recorded only for non-text indexes whose segments are all ascending and none
    // compared by locale.
    bool plain = !layout.IsTextIndex();
    for (int i = 0; i < layout.FieldCount(); ++i)
      if (layout.Segment(i).Descending || layout.Segment(i).LocaleCompare) plain = false;
    layouts_[k] = std::move(layout);
    shapes_[k] = shape;
    usable_[k] = true;
    plain_[k] = plain;
  }
}

// Starting values for a new or reset header; every other field takes its default.
void TIndexFile::ResetHeader() {
  header_ = TIndexFileHeader{};
  header_.FormatVersion = kCurrentFormatVersion;
  header_.SignatureDigest = Engine().EngineSignatureDigest();
  header_.NextPageNumber = 1;
}

// ---------------------------------------------------------------------------------------------
// Opening, creating, closing

void TIndexFile::Open(const TIndexSchema& schema) {
  TakeSchema(schema);
  Open();
}

// The written flag is captured before being cleared so the reuse test below can use it. Any
// failure after the base open closes the file and rethrows, leaving no half-open object.
void TIndexFile::Open() {
  const bool written = descriptors_written_;
  descriptors_written_ = false;
  TBufferedFile::Open();
  try {
    DropAll();
    ReadHeader();
    if (uint16_t code = CheckVersionAndSignature(header_.FormatVersion, header_.SignatureDigest,
                                                 Engine().EngineSignatureDigest()))
      Raise(code);
    // The secondary count and page size are checked before any descriptor is used.
    if (header_.SecondaryIndexCount > kMaxSecondaryIndexes || !ValidPageSize(page_size_))
      RaiseHeaderCorrupt();
    // Nobody wrote the header since this object created the file: its descriptors are current.
    if (written && !descriptors_changed_ && header_.ChangeCounter == written_counter_)
      RebuildLayouts();
    else
      ReadDescriptors();
    // In-memory descriptors now match the file.
    descriptors_changed_ = false;
    ResetPool();
  } catch (...) {
    Close();
    throw;
  }
}

void TIndexFile::Create(const TIndexSchema& schema) {
  TakeSchema(schema);
  Create();
}

// The page size is checked before the file is created, so an invalid schema creates no file.
void TIndexFile::Create() {
  descriptors_written_ = false;
  if (!ValidPageSize(page_size_)) Raise(VARSEK_INDEXLIMIT);
  TBufferedFile::Create();
  DropAll();
  ResetHeader();
  // All slots are cleared first; only the primary and text slots get defaults, and no secondary
  // slot is in use.
  descriptors_.fill(TIndexDescriptor{});
  descriptors_[kPrimaryIndexSlot] = DefaultPrimaryIndex();
  descriptors_[kTextIndexSlot] = TextIndexDescriptor();
  RebuildLayouts();
  // Both flags are set so WriteHeader records a working state and WriteDescriptors does not skip.
  header_changed_ = descriptors_changed_ = true;
  WriteHeader(true);
  WriteDescriptors();
  ResetPool();
}

// Cached pages are dropped before the file closes so none is left pointing at a closed file.
void TIndexFile::Close() {
  DropAll();
  TBufferedFile::Close();
}

// ---------------------------------------------------------------------------------------------
// Buffered-file slots

std::unique_ptr<TBuffer> TIndexFile::NewBuffer() { return std::make_unique<TPage>(*this); }

int64_t TIndexFile::GrowthLimitBytes() const { return Engine().MaxTableFileSize(); }

// Checks room for one more page. For example, with DataStart 4096, 10 pages of 1024 and a limit of
// 15000, end is 4096 + 11 * 1024 = 15360, so TABLEFULL is raised. A negative limit always refuses,
// and a NextPageNumber of UINT32_MAX cannot advance.
void TIndexFile::CheckCanGrow() {
  const int64_t limit = GrowthLimitBytes();
  const uint64_t end = DataStart() + (uint64_t(UnitCount()) + 1) * page_size_;
  if (header_.NextPageNumber == UINT32_MAX || limit < 0 || end > uint64_t(limit))
    Raise(VARSEK_TABLEFULL);
}

void TIndexFile::CountNewUnit() {
  header_.NextPageNumber++;
  SetHeaderChanged();
}

// Negative engine settings clamp to 0 before they are cast to unsigned.
uint32_t TIndexFile::MaxBufferCount() {
  const TStorageEngine& engine = Engine();
  return PoolSize(uint32_t(std::max(0, engine.MaxTableIndexBufferSize())),
                  uint32_t(std::max(0, engine.MaxTableIndexBufferCount())), MemoryBufferSize(),
                  kBufferOverhead);
}

// The bytes are read under a file-access scope, decrypted when the table has a cipher, and
// decoded; the loaded header counts as unchanged.
void TIndexFile::ReadHeader() {
  uint8_t bytes[index_header::kSize];
  {
    TFileAccess access(*this);
    Seek(0, 0);
    ReadBuffer(bytes, sizeof bytes, false);
  }
  if (Table().Cipher) Engine().DecryptBuffer(*Table().Cipher, bytes, sizeof bytes);
  header_ = TIndexFileHeader::Decode(bytes);
  header_changed_ = false;
}

// Returns whether anything was written. The counter advances before encoding so readers comparing
// counters, as ReloadHeaderIfChanged does, see a new value.
bool TIndexFile::WriteHeader(bool force) {
  if (!force && !header_changed_) return false;
  header_.ChangeCounter = NextCounterValue(header_.ChangeCounter);
  // A forced write with no pending changes stores 0; Create sets the changed flag first, so a new
  // file stores 1.
  header_.WorkingFlag = header_changed_ ? 1 : 0;
  uint8_t bytes[index_header::kSize];
  header_.Encode(bytes);
  if (Table().Cipher) Engine().EncryptBuffer(*Table().Cipher, bytes, sizeof bytes);
  {
    TFileAccess access(*this);
    Seek(0, 0);
    WriteBuffer(bytes, sizeof bytes);
  }
  header_changed_ = false;
  Table().MarkWritten();
  return true;
}

// Advances the counter at once, apart from the further step WriteHeader takes when it stores.
void TIndexFile::MarkHeaderChanged() {
  header_.ChangeCounter = NextCounterValue(header_.ChangeCounter);
  header_changed_ = true;
  Table().MarkWritten();
}

// The parameters are read before the base Empty discards the pages that hold them. Only engine
// errors are swallowed, and a chain that cannot be read is not rewritten.
void TIndexFile::Empty() {
  // Emptying the table keeps its full-text parameters (a damaged chain is dropped).
  TTextIndexParams params;
  bool keep_params = false;
  if (ParamChainHead() != 0) {
    try {
      keep_params = ReadTextIndexParams(params);
    } catch (const EVARSEKEngineError&) {
      keep_params = false;
    }
  }
  TBufferedFile::Empty();
  // Page bookkeeping is reset, but SecondaryIndexCount and the descriptors stay, so the indexes
  // remain defined with empty trees.
  header_.FormatVersion = kCurrentFormatVersion;
  header_.ChangeCounter = 0;
  header_.NextPageNumber = 1;
  header_.FirstFreePage = 0;
  header_.RootPages.fill(0);
  header_.ParamPages.fill(0);
  SetHeaderChanged();
  if (keep_params) WriteTextIndexParams(params);
}

// Raises header corruption at the first failed check: page fields, page size, descriptors, then
// usability of every slot in use and of the text slot.
void TIndexFile::CheckHeader() {
  if (CheckIndexHeaderPages(header_) != VARSEK_NONE) RaiseHeaderCorrupt();
  if (!ValidPageSize(page_size_)) RaiseHeaderCorrupt();
  if (CheckIndexDescriptors(descriptors_, header_.SecondaryIndexCount, fields_, page_size_) !=
      VARSEK_NONE)
    RaiseHeaderCorrupt();
  for (int slot = 0; slot <= header_.SecondaryIndexCount; ++slot)
    if (!usable_[size_t(slot)]) RaiseHeaderCorrupt();
  if (!usable_[kTextIndexSlot]) RaiseHeaderCorrupt();
  // The pages the header counts must be in the file.
  const uint64_t needed = kIndexPagesStart + uint64_t(UnitCount()) * page_size_;
  if (uint64_t(std::max<int64_t>(0, FileSize())) < needed) RaiseHeaderCorrupt();
}

TStoredUnits TIndexFile::StoredPages() {
  return StoredUnits(uint64_t(std::max<int64_t>(0, FileSize())), kIndexPagesStart, page_size_);
}

// Cached pages are dropped first, so none beyond the new end is written back after the cut.
void TIndexFile::SetStoredPageCount(uint32_t count) {
  DropAll();
  const uint64_t end = kIndexPagesStart + uint64_t(count) * page_size_;
  if (uint64_t(std::max<int64_t>(0, FileSize())) > end) {
    TFileAccess access(*this);
    Seek(0, int64_t(end));
    WriteBuffer(nullptr, 0);  // truncates here
    Table().MarkWritten();
  }
  // Page numbers start at 1, so count pages make the next number count + 1.
  if (header_.NextPageNumber != count + 1) {
    header_.NextPageNumber = count + 1;
    SetHeaderChanged();
  }
}

// Walks the free chain and returns false on a number out of range, a page met twice (a cycle) or a
// free page that still holds keys. The seen vector is indexed by page number; index 0 is unused
// because 0 ends the chain.
bool TIndexFile::FreeChainSound() {
  std::vector<bool> seen(size_t(UnitCount()) + 1, false);
  for (uint32_t next = header_.FirstFreePage; next != 0;) {
    if (next > UnitCount() || seen[next]) return false;
    seen[next] = true;
    TPinnedPage page;
    GetPage(nullptr, kNoIndex, next, page);
    if (page->KeyCount() != 0) return false;
    next = page->NextPage();
  }
  return true;
}

// Replaces header_ with the file's copy even when the counter is equal, so unsaved header changes
// are lost.
bool TIndexFile::ReloadHeaderIfChanged() {
  const int32_t before = header_.ChangeCounter;
  ReadHeader();
  return header_.ChangeCounter != before;
}

// Setting the same root is a no-op, so no header write is triggered.
void TIndexFile::SetRootOf(int slot, uint32_t page) {
  uint32_t& root = header_.RootPages[size_t(slot)];
  if (root == page) return;
  root = page;
  SetHeaderChanged();
}

void TIndexFile::SetParamChainHead(uint32_t page) {
  uint32_t& head = header_.ParamPages[kTextIndexSlot];
  if (head == page) return;
  head = page;
  SetHeaderChanged();
}

// ---------------------------------------------------------------------------------------------
// Index descriptors

void TIndexFile::ReadDescriptors() {
  // Not zeroed first: the read fills it or raises (as Encode fills every slot below).
  std::array<uint8_t, kDescriptorAreaSize> area;
  {
    TFileAccess access(*this);
    Seek(0, int64_t(kIndexDescriptorsStart));
    ReadBuffer(area.data(), area.size(), false);
  }
  if (Table().Cipher) Engine().DecryptBuffer(*Table().Cipher, area.data(), area.size());
  for (int slot = 0; slot < kIndexSlotCount; ++slot)
    descriptors_[size_t(slot)] =
        TIndexDescriptor::Decode(area.data() + size_t(slot) * index_descriptor::kSize);
  RebuildLayouts();
}

// Returns whether the area was written; all slots are encoded, encrypted when the table has a
// cipher, and written in one block.
bool TIndexFile::WriteDescriptors() {
  if (!descriptors_changed_) return false;
  std::array<uint8_t, kDescriptorAreaSize> area;
  for (int slot = 0; slot < kIndexSlotCount; ++slot)
    descriptors_[size_t(slot)].Encode(area.data() + size_t(slot) * index_descriptor::kSize);
  if (Table().Cipher) Engine().EncryptBuffer(*Table().Cipher, area.data(), area.size());
  {
    TFileAccess access(*this);
    Seek(0, int64_t(kIndexDescriptorsStart));
    WriteBuffer(area.data(), area.size());
  }
  descriptors_changed_ = false;
  Table().MarkWritten();
  return true;
}

// Secondary slots are packed from 1, so the new slot is count + 1; with two secondaries it is 3. A
// root of 0 means an empty tree.
int TIndexFile::AddSecondaryIndex(const TIndexDescriptor& descriptor) {
  if (header_.SecondaryIndexCount >= kMaxSecondaryIndexes) Raise(VARSEK_INDEXLIMIT);
  const int slot = header_.SecondaryIndexCount + 1;
  header_.SecondaryIndexCount = uint8_t(slot);
  descriptors_[size_t(slot)] = descriptor;
  header_.RootPages[size_t(slot)] = 0;
  header_.ParamPages[size_t(slot)] = 0;
  SetHeaderChanged();
  MarkDescriptorsChanged();
  RebuildLayouts();
  return slot;
}

// Only an index-corruption error is swallowed; any other error leaves the descriptor unchanged and
// propagates.
void TIndexFile::ReplaceIndexDescriptor(int slot, const TIndexDescriptor& descriptor) {
  // The old tree's pages go back to the free chain while its shape is still known; a damaged
  // tree cannot be trusted and its pages stay where they are.
  if (RootOf(slot) != 0) {
    try {
      DeleteIndex(slot, /*remove=*/false);
    } catch (const EVARSEKEngineError& error) {
      if (error.ErrorCode() != VARSEK_INDEXCORRUPT) throw;
    }
  }
  descriptors_[size_t(slot)] = descriptor;
  SetRootOf(slot, 0);
  MarkDescriptorsChanged();
  RebuildLayouts();
}

// Only the name and field lists change; KeyLength and the other stored values stay, so
// RebuildLayouts disables the slot if the fields now give another key length.
void TIndexFile::UpdateIndexDescriptor(int slot, const TIndexDescriptor& descriptor) {
  TIndexDescriptor& stored = descriptors_[size_t(slot)];
  stored.IndexName = descriptor.IndexName;
  stored.DescFields = descriptor.DescFields;
  stored.IndexFields = descriptor.IndexFields;
  MarkDescriptorsChanged();
  RebuildLayouts();
}

void TIndexFile::DeleteIndex(int slot, bool remove) {
  if (slot < 0 || slot >= kIndexSlotCount) RaiseCorrupt();
  // The whole tree is read and checked before any page is given back.
  std::vector<uint32_t> pages;
  // Each attempt collects the tree from scratch; the 65th changed-table result (attempt 64) raises
  // corruption.
  for (int attempt = 0;; ++attempt) {
    try {
      pages.clear();
      CollectTreePages(slot, pages);
      break;
    } catch (const TTableChangedRetry&) {
      if (attempt >= kMaxRestarts) RaiseCorrupt();
    }
  }
  // The pages come children first, and each freed page is pushed onto the free chain.
  for (uint32_t number : pages) {
    TPinnedPage page;
    GetPage(nullptr, uint8_t(slot), number, page);
    FreePage(page);
  }
  SetRootOf(slot, 0);
  if (!remove) return;

  if (slot == kPrimaryIndexSlot) {
    descriptors_[0] = DefaultPrimaryIndex();
  } else if (slot == kTextIndexSlot) {
    descriptors_[kTextIndexSlot] = TextIndexDescriptor();
  } else if (slot <= header_.SecondaryIndexCount) {
    // Later slots shift down one place: with three secondaries, deleting slot 1 moves slots 2 and
    // 3 to 1 and 2 and clears the top slot.
    for (int k = slot; k < kMaxSecondaryIndexes; ++k) {
      descriptors_[size_t(k)] = descriptors_[size_t(k) + 1];
      header_.RootPages[size_t(k)] = header_.RootPages[size_t(k) + 1];
      header_.ParamPages[size_t(k)] = header_.ParamPages[size_t(k) + 1];
    }
    descriptors_[kMaxSecondaryIndexes] = TIndexDescriptor{};
    header_.RootPages[kMaxSecondaryIndexes] = 0;
    header_.ParamPages[kMaxSecondaryIndexes] = 0;
    header_.SecondaryIndexCount--;
    SetHeaderChanged();
  }
  MarkDescriptorsChanged();
  RebuildLayouts();
}

// Removes the highest secondary slot without freeing its tree pages; with no secondaries it does
// nothing.
void TIndexFile::DropLastSecondarySlot() {
  const int slot = header_.SecondaryIndexCount;
  if (slot < 1) return;
  descriptors_[size_t(slot)] = TIndexDescriptor{};
  header_.RootPages[size_t(slot)] = 0;
  header_.ParamPages[size_t(slot)] = 0;
  header_.SecondaryIndexCount--;
  SetHeaderChanged();
  MarkDescriptorsChanged();
  RebuildLayouts();
}

// Checks the whole tree before reporting any page: range, revisits (cycles or shared pages),
// depth, page types and empty pages all raise corruption.
void TIndexFile::CollectTreePages(int slot, std::vector<uint32_t>& pages) {
  const uint32_t root = RootOf(slot);
  if (root == 0) return;
  if (!IndexUsable(slot)) RaiseCorrupt();
  std::vector<bool> seen(size_t(UnitCount()) + 1, false);
  // Depth-first, each page after its children; the path holds at most kMaxTreeDepth pages.
  struct Frame {
    uint32_t page;
    std::vector<uint32_t> children;
    size_t next = 0;
  };
  std::vector<Frame> stack;
  auto enter = [&](uint32_t number, bool is_root) {
    if (number == 0 || number > UnitCount() || seen[number]) RaiseCorrupt();
    // A path deeper than kMaxTreeDepth is treated as damage, which also bounds the stack.
    if (stack.size() >= size_t(kMaxTreeDepth)) RaiseCorrupt();
    seen[number] = true;
    TPinnedPage page;
    GetPage(nullptr, uint8_t(slot), number, page);
    const uint8_t type = page->PageType();
    // Only the root may carry a root type, and no other page may.
    const bool type_ok = is_root ? (type == kPageRootBranch || type == kPageRootLeaf)
                                 : (type == kPageBranch || type == kPageLeaf);
    if (!type_ok || page->KeyCount() == 0) RaiseCorrupt();
    Frame frame{number, {}, 0};
    if (page->IsBranch()) {
      // Children come from pointers 1 through KeyCount; only their numbers are kept, and the pin
      // ends when the lambda returns.
      for (uint16_t i = 1; i <= page->KeyCount(); ++i) frame.children.push_back(page->Pointer(i));
    }
    stack.push_back(std::move(frame));
  };
  enter(root, true);
  while (!stack.empty()) {
    Frame& top = stack.back();
    if (top.next < top.children.size()) {
      enter(top.children[top.next++], false);
    } else {
      pages.push_back(top.page);
      stack.pop_back();
    }
  }
}

// Names are compared after trimming whitespace, over slots 0 through SecondaryIndexCount; the text
// slot is not searched.
bool TIndexFile::HasIndexNamed(std::string_view name) const {
  const std::string_view wanted = TrimWhitespace(name);
  for (int slot = 0; slot <= header_.SecondaryIndexCount; ++slot)
    if (SameName(TrimWhitespace(descriptors_[size_t(slot)].IndexName), wanted)) return true;
  return false;
}

// ---------------------------------------------------------------------------------------------
// Pages

void TIndexFile::GetPage(TDataCursor* cursor, uint8_t index_number, uint32_t number,
                         TPinnedPage& pinned) {
  // Any earlier pin is dropped first, so one TPinnedPage never holds two pages.
  pinned.Release();
  if (number == 0 || number > UnitCount()) RaiseCorrupt();
  TBuffer* buffer = nullptr;
  // Tells LoadFromDisk which shape to decode with if the page has to be read.
  fetch_index_ = index_number;
  bool got = false;
  try {
    got = GetBuffer(cursor, index_number, number, TReadDirection::None, false, buffer);
  } catch (const EVARSEKEngineError& error) {
    // A page the header counts but the file does not hold is a damaged index.
    if (error.ErrorCode() == VARSEK_READERR && uint64_t(std::max<int64_t>(0, FileSize())) <
                                                   IndexPageOffset(number, page_size_) + page_size_)
      RaiseCorrupt();
    throw;
  }
  // A false result means the table changed underneath; callers restart their walk.
  if (!got) throw TTableChangedRetry{};
  TPage* page = static_cast<TPage*>(buffer);
  const TPageShape& shape = PageShape(index_number);
  if (!(page->Content().Shape() == shape)) {
    // Held by someone as another index's page, or not a page of this index at all.
    if (page->PinCount > 1 || page->Reshape(shape) != VARSEK_NONE) {
      ReleaseBuffer(page);
      RaiseCorrupt();
    }
  }
  pinned.file_ = this;
  pinned.page_ = page;
}

// Takes the head of the free chain when there is one, else appends page UnitCount() + 1; either
// way the page comes back pinned and dirty.
void TIndexFile::AllocatePage(TDataCursor* cursor, uint8_t index_number, TPinnedPage& pinned) {
  pinned.Release();
  const uint32_t head = header_.FirstFreePage;
  if (head != 0) {
    // Fetched in the raw shape because a free page belongs to no index.
    GetPage(cursor, kNoIndex, head, pinned);
    // A free page has no entries and nobody holds it; its link stays inside the file.
    const uint32_t next = pinned->NextPage();
    if (pinned.Page()->PinCount > 1 || pinned->KeyCount() != 0 ||
        !header_.IsValidPageNumber(next) || next == head) {
      pinned.Release();
      RaiseCorrupt();
    }
    header_.FirstFreePage = next;
    // The reused page is re-initialised with empty content in the new index's shape.
    pinned.Page()->Init(index_number);
  } else {
    TBuffer* buffer = nullptr;
    fetch_index_ = index_number;
    // Appending reads nothing, so it cannot find the table changed.
    if (!GetBuffer(cursor, index_number, UnitCount() + 1, TReadDirection::None, false, buffer))
      throw TTableChangedRetry{};
    pinned.file_ = this;
    pinned.page_ = static_cast<TPage*>(buffer);
  }
  pinned.Page()->Dirty = true;
  // FirstFreePage or the page count may have changed, so the header must be written.
  SetHeaderChanged();
}

// Pushes the page onto the head of the free chain with no keys, which AllocatePage and
// FreeChainSound both check; the caller keeps its pin.
void TIndexFile::FreePage(TPinnedPage& pinned) {
  pinned->SetKeyCount(0);
  pinned->SetNextPage(header_.FirstFreePage);
  pinned.Page()->Dirty = true;
  header_.FirstFreePage = pinned.Number();
  SetHeaderChanged();
}

// Counts pages that can still be appended, then free pages, until count is reached. For example,
// with room for 2 appends and count 5, it walks at most 3 free pages and raises TABLEFULL if the
// chain ends first.
void TIndexFile::EnsurePagesAvailable(TDataCursor* cursor, uint32_t count) {
  const int64_t limit = GrowthLimitBytes();
  const uint64_t end = DataStart() + uint64_t(UnitCount()) * page_size_;
  // A limit of 0 or below, or a file already at the limit, leaves no room to append.
  uint64_t room = (limit > 0 && uint64_t(limit) > end) ? (uint64_t(limit) - end) / page_size_ : 0;
  room = std::min<uint64_t>(room, uint64_t(UINT32_MAX - header_.NextPageNumber));
  if (room >= count) return;
  uint64_t found = room;
  uint32_t next = header_.FirstFreePage;
  uint32_t steps = 0;
  while (found < count && next != 0) {
    // More steps than there are pages means the chain loops.
    if (++steps > UnitCount()) RaiseCorrupt();
    TPinnedPage page;
    GetPage(cursor, kNoIndex, next, page);
    next = page->NextPage();
    ++found;
  }
  if (found < count) Raise(VARSEK_TABLEFULL);
}

// ---------------------------------------------------------------------------------------------
// Full-text parameter chain

bool TIndexFile::ReadTextIndexParams(TTextIndexParams& params, TDataCursor* cursor) {
  // Each attempt restarts from the chain head with a fresh seen vector.
  for (int attempt = 0;; ++attempt) {
    try {
      uint32_t next = ParamChainHead();
      if (next == 0) return false;
      std::vector<bool> seen(size_t(UnitCount()) + 1, false);
      std::vector<std::vector<uint8_t>> areas;
      while (next != 0) {
        if (next > UnitCount() || seen[next]) RaiseCorrupt();
        seen[next] = true;
        TPinnedPage page;
        GetPage(cursor, kNoIndex, next, page);
        if (page->PageType() != kPageTextParams) RaiseCorrupt();
        // The raw bytes are copied because each page is unpinned before the next one is read.
        std::span<const uint8_t> raw = page->RawArea();
        areas.emplace_back(raw.begin(), raw.end());
        next = page->NextPage();
      }
      std::vector<std::span<const uint8_t>> spans(areas.begin(), areas.end());
      if (DecodeTextIndexParams(spans, params) != VARSEK_NONE) RaiseCorrupt();
      return true;
    } catch (const TTableChangedRetry&) {
      if (attempt >= kMaxRestarts) RaiseCorrupt();
    }
  }
}

// Rewrites the chain by reusing its present pages in order, allocating more pages when needed and
// freeing leftovers; the new head is stored last. Empty params free the whole chain and leave the
// head 0.
void TIndexFile::WriteTextIndexParams(const TTextIndexParams& params, TDataCursor* cursor) {
  const uint32_t area_size = raw_shape_.EntryArea();
  const std::vector<std::vector<uint8_t>> areas = EncodeTextIndexParams(params, area_size);

  // The pages of the present chain, checked before anything changes.
  std::vector<uint32_t> chain;
  {
    std::vector<bool> seen(size_t(UnitCount()) + 1, false);
    for (uint32_t next = ParamChainHead(); next != 0;) {
      if (next > UnitCount() || seen[next]) RaiseCorrupt();
      seen[next] = true;
      TPinnedPage page;
      GetPage(cursor, kNoIndex, next, page);
      if (page->PageType() != kPageTextParams) RaiseCorrupt();
      chain.push_back(next);
      next = page->NextPage();
    }
  }

  TPinnedPage previous;
  uint32_t head = 0;
  for (size_t i = 0; i < areas.size(); ++i) {
    TPinnedPage page;
    if (i < chain.size()) {
      GetPage(cursor, kNoIndex, chain[i], page);
    } else {
      AllocatePage(cursor, kNoIndex, page);
      page->SetPageType(kPageTextParams);
    }
    std::span<uint8_t> raw = page->MutableRawArea();
    // Copies at most the page's raw area.
    std::memcpy(raw.data(), areas[i].data(), std::min(raw.size(), areas[i].size()));
    page->SetKeyCount(0);
    page->SetNextPage(0);
    // The previous page stays pinned until it is linked to this one.
    if (previous) {
      previous->SetNextPage(page.Number());
    } else {
      head = page.Number();
    }
    previous = std::move(page);
  }
  previous.Release();
  // Old chain pages beyond the new length go back to the free chain.
  for (size_t i = areas.size(); i < chain.size(); ++i) {
    TPinnedPage page;
    GetPage(cursor, kNoIndex, chain[i], page);
    FreePage(page);
  }
  SetParamChainHead(head);
}

}  // namespace varsek
