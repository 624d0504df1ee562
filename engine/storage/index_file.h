// The index file of a table: the 512-byte index header, the 32 index descriptor slots and the
// B-tree pages of every index, one page per unit of the buffered file.
//
// A page in the cache (TPage) keeps its content decoded for the index it was fetched for
// (TPageContent): keys at full length, pointers and subtree counts. The shape of an index (key
// length, uniqueness, text flag, compression) comes from its descriptor; a page fetched for no
// index (free pages, parameter pages) keeps its entry area raw. Fetching a cached page for
// another shape than it holds re-encodes and decodes it, so a page never misreads its entries.
//
// Free pages form a stack through their NextPage links, headed by FirstFreePage: FreePage
// pushes, AllocatePage pops, and an empty stack makes AllocatePage append a page.
//
// Every damaged page number, page type or page layout met here raises VARSEK_INDEXCORRUPT, and
// an inconsistent header VARSEK_HEADERCORRUPT, both naming the table.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "engine/storage/buffered_file.h"
#include "engine/storage/index_key.h"
#include "engine/storage/index_page.h"
#include "engine/storage/table_header.h"

namespace varsek {

class TIndexFile;

// Thrown inside the index layer when a page had to be read and the table turned out to be
// changed by another process: the caches were emptied and every pinned page is gone. The tree
// operations catch it and start again (or report it to the cursor, which re-finds its position).
struct TTableChangedRetry {};

// One index page in the cache. Its data area is not used: the page lives in its decoded
// content, which loading fills from the disk image and storing encodes back.
class TPage : public TBuffer {
 public:
  explicit TPage(TIndexFile& file);

  void Assign(const TBuffer& other) override;
  // An empty page (header zeroed) for the index (255: no index), decoded and clean.
  void Init(uint8_t index_number) override;
  // Deciphers the image and decodes it for the index the file is fetching for; a page that
  // does not decode for it is kept raw, and fetching it then fails.
  void LoadFromDisk(uint8_t* disk_image) override;
  // Encodes the content into the image and enciphers it.
  void StoreToDisk(uint8_t* disk_image) override;

  TPageContent& Content() { return content_; }
  const TPageContent& Content() const { return content_; }

  // Makes the content that of another page shape (re-encoding and decoding it). 0, or
  // VARSEK_INDEXCORRUPT when the page does not decode for that shape (it then stays raw).
  [[nodiscard]] uint16_t Reshape(const TPageShape& shape);
  // Carries changes of the content into the buffer's Dirty flag, which the cache writes by.
  void SyncDirty() {
    if (content_.Dirty()) Dirty = true;
  }

 private:
  TIndexFile& index_file_;
  TPageContent content_;
};

// A pinned page: released (and its changes noted for writing) when the handle goes. When the
// caches were emptied while it was held, the page no longer exists and is not touched.
class TPinnedPage {
 public:
  TPinnedPage() = default;
  ~TPinnedPage() { Release(); }
  TPinnedPage(TPinnedPage&& other) noexcept { Take(other); }
  TPinnedPage& operator=(TPinnedPage&& other) noexcept {
    if (this != &other) {
      Release();
      Take(other);
    }
    return *this;
  }
  TPinnedPage(const TPinnedPage&) = delete;
  TPinnedPage& operator=(const TPinnedPage&) = delete;

  explicit operator bool() const { return page_ != nullptr; }
  TPage* Page() const { return page_; }
  uint32_t Number() const { return page_->Number; }
  TPageContent& operator*() const { return page_->Content(); }
  TPageContent* operator->() const { return &page_->Content(); }
  void Release();

 private:
  friend class TIndexFile;
  void Take(TPinnedPage& other) {
    file_ = other.file_;
    page_ = other.page_;
    other.page_ = nullptr;
  }

  TIndexFile* file_ = nullptr;
  TPage* page_ = nullptr;
};

// What the index file takes from the table: the page size of the data header, the field
// descriptors (to build each index's key layout) and the table's locale.
struct TIndexSchema {
  uint32_t IndexPageSize = 0;
  std::span<const TFieldDescriptor> Fields;
  uint32_t LocaleId = 0;
};

class TIndexFile : public TBufferedFile {
 public:
  static constexpr uint32_t kBufferOverhead = 56;  // per page buffer in the pool formula

  TIndexFile(TStorageTable& table, std::string file_name, bool in_memory = false);
  ~TIndexFile() override;

  // Messages about the index file name the table.

  // --- schema ---

  // Takes over the page size, fields and locale (before Open or Create, or when the fields of
  // an open table change) and rebuilds every index's key layout. A new page size drops the
  // cache.
  void SetSchema(const TIndexSchema& schema);
  // The same without the rebuild, for Open and Create, which rebuild once their descriptors
  // are in.
  void TakeSchema(const TIndexSchema& schema);
  uint32_t IndexPageSize() const { return page_size_; }
  std::span<const TFieldDescriptor> Fields() const { return fields_; }
  uint32_t LocaleId() const { return locale_id_; }

  // A remote table's client copy: the server's descriptors (all 32 slots) and secondary index
  // count, taken without a file after SetSchema; the key layouts are rebuilt from them.
  void TakeRemoteDescriptors(std::span<const TIndexDescriptor> descriptors, int secondary_count);

  // --- opening, creating, closing ---

  // Opens the file: reads and deciphers the header, checks version and signature (12035,
  // 12036), the secondary index count and the page size (8961), reads and deciphers the
  // descriptors, resets the pool. A failure closes the file again.
  void Open(const TIndexSchema& schema);
  void Open() override;
  // Creates (or empties) the file, opened exclusively, with a fresh header (version 6, the
  // engine's signature digest, no pages) and the default descriptors (the default primary
  // index and an empty full-text index), both written; pool reset.
  void Create(const TIndexSchema& schema);
  void Create() override;
  // Drops the cache, then closes the file.
  void Close() override;
  // Just after the file was created and written by this object: its descriptors in memory are
  // the file's, so that its next Open reads them back only when the header's change counter
  // has moved since.
  void KeepWrittenDescriptors() {
    written_counter_ = header_.ChangeCounter;
    descriptors_written_ = true;
  }

  // --- buffered-file slots ---
  std::unique_ptr<TBuffer> NewBuffer() override;
  [[noreturn]] void RaiseCorrupt() override;
  // VARSEK_TABLEFULL unless the file, with one more page, ends at most at MaxTableFileSize.
  void CheckCanGrow() override;
  void CountNewUnit() override;
  uint32_t MaxBufferCount() override;
  uint32_t DiskBufferSize() override { return page_size_; }
  uint32_t MemoryBufferSize() override { return page_size_ > 13 ? page_size_ - 13 : 0; }
  uint64_t DataStart() override { return kIndexPagesStart; }
  uint32_t UnitCount() override { return header_.UnitCount(); }
  int32_t ChangeCount() override { return header_.ChangeCounter; }
  uint32_t MruProbeCount() override { return 2; }
  uint32_t GrowBy() override { return 4; }
  // Reads and deciphers the 512-byte header into the working copy.
  void ReadHeader() override;
  // When forced or changed: ChangeCounter + 1, the changed flag into the working byte, then an
  // enciphered copy of the 512 bytes at offset 0. True when written.
  bool WriteHeader(bool force) override;
  // ChangeCounter + 1, header changed, table written.
  void MarkHeaderChanged() override;
  // Truncates the file to its first page and drops every tree and page: FormatVersion 6,
  // ChangeCounter 0, no pages, no free pages, every root and parameter head 0; descriptors
  // kept. The full-text parameters survive: they are written again into a new chain.
  void Empty() override;
  // The consistency check (8961): the header's page numbers, the descriptors against the
  // fields and the page size, and a file long enough for the pages the header counts.
  void CheckHeader() override;
  // Re-reads the header; true when its ChangeCounter differs from before.
  bool ReloadHeaderIfChanged() override;
  // The pages the file holds by its size, whatever NextPageNumber says.
  TStoredUnits StoredPages();
  // Repair: the file keeps `count` pages (a longer file is cut there) and NextPageNumber counts
  // them. The cache is dropped first.
  void SetStoredPageCount(uint32_t count);
  // Every page of the free chain lies in the file, is met once and holds no entries: a chain
  // that a post cut short by a crash left pointing at a page in use fails this.
  // VARSEK_INDEXCORRUPT for a page that cannot be read.
  bool FreeChainSound();

  // --- header ---
  const TIndexFileHeader& Header() const { return header_; }
  bool HeaderChanged() const { return header_changed_; }
  uint32_t FirstFreePage() const { return header_.FirstFreePage; }
  uint32_t RootOf(int slot) const { return header_.RootPages[size_t(slot)]; }
  void SetRootOf(int slot, uint32_t page);
  uint32_t ParamChainHead() const { return header_.ParamPages[kTextIndexSlot]; }
  void SetParamChainHead(uint32_t page);

  // --- index descriptors ---

  // Reads and deciphers the 32 descriptors (24576 bytes at 512) and rebuilds the layouts.
  void ReadDescriptors();
  // Writes the descriptors as one enciphered block at 512 when they were marked changed.
  bool WriteDescriptors();
  void MarkDescriptorsChanged() { descriptors_changed_ = true; }
  bool DescriptorsChanged() const { return descriptors_changed_; }

  const TIndexDescriptor& Descriptor(int slot) const { return descriptors_[size_t(slot)]; }
  int SecondaryIndexCount() const { return header_.SecondaryIndexCount; }
  // Slot 0 takes the descriptor with an empty tree.
  void SetPrimaryIndex(const TIndexDescriptor& descriptor) {
    ReplaceIndexDescriptor(0, descriptor);
  }
  // Appends a secondary index with an empty tree and returns its slot; VARSEK_INDEXLIMIT when
  // there are 30 already.
  int AddSecondaryIndex(const TIndexDescriptor& descriptor);
  // Copies every item of the descriptor into the slot; the index is emptied (root 0), its
  // pages given back unless the old tree is damaged.
  void ReplaceIndexDescriptor(int slot, const TIndexDescriptor& descriptor);
  // Copies only the name, the descending flags and the field numbers.
  void UpdateIndexDescriptor(int slot, const TIndexDescriptor& descriptor);
  // Gives every page of the index's tree back (children before their parent, the root last)
  // and empties it. With `remove` the descriptor goes too: a secondary index's later slots move
  // down by one with their roots and parameter heads; slot 0 gets the default primary index;
  // slot 31 an empty full-text index (its parameters stay).
  void DeleteIndex(int slot, bool remove);
  // Repair: drops the last secondary slot without walking its tree (the trees are rebuilt
  // afterwards).
  void DropLastSecondarySlot();
  // Any slot 0 .. SecondaryIndexCount has the name (trimmed, without regard to case).
  bool HasIndexNamed(std::string_view name) const;
  bool IsDefaultPrimary() const { return varsek::IsDefaultPrimary(descriptors_[0]); }

  // Slots 0 .. SecondaryIndexCount and 31 whose descriptor makes a usable key layout and page
  // shape; trees of other slots cannot be read.
  bool IndexUsable(int slot) const {
    return slot >= 0 && slot < kIndexSlotCount && usable_[size_t(slot)];
  }
  const TKeyLayout& KeyLayout(int slot) const { return layouts_[size_t(slot)]; }
  // Keys of the index order exactly as their bytes do (no descending field, no locale).
  bool PlainKeyOrder(int slot) const { return plain_[size_t(slot)]; }
  // The page shape of an index; slots that are not usable, and 255, give the raw shape.
  const TPageShape& PageShape(uint8_t index_number) const {
    return index_number < kIndexSlotCount ? shapes_[index_number] : raw_shape_;
  }

  // --- pages ---

  // Pins page `number` decoded for the index (kNoIndex: raw). VARSEK_INDEXCORRUPT for a number
  // outside 1 .. UnitCount, a page that does not decode for the index, a file too short for
  // the page, or a page held pinned as another index's. Throws TTableChangedRetry when the
  // table was changed by another process meanwhile.
  void GetPage(TDataCursor* cursor, uint8_t index_number, uint32_t number, TPinnedPage& page);
  // A page for the index, pinned, empty (type 0, no links) and dirty: the head of the free
  // chain, which then advances, or a new page appended to the file. VARSEK_TABLEFULL when the
  // file cannot grow; VARSEK_INDEXCORRUPT for a free chain that leads outside the file, to a
  // page with entries or to a page in use.
  void AllocatePage(TDataCursor* cursor, uint8_t index_number, TPinnedPage& page);
  // Puts the page on the free chain: NextPage the old head, no entries; it becomes the head.
  void FreePage(TPinnedPage& page);
  // VARSEK_TABLEFULL unless `count` pages can be allocated: from the free chain or by growing.
  void EnsurePagesAvailable(TDataCursor* cursor, uint32_t count);
  // Incremented whenever a read found the table changed and the caches were emptied: pins
  // taken before are gone.

  // --- full-text parameter chain ---

  // Reads the parameters of the chain at ParamChainHead. False when the table has no chain.
  // VARSEK_INDEXCORRUPT for a chain page that is not a parameter page, a chain that loops or
  // runs outside the file, or a stream that does not decode.
  bool ReadTextIndexParams(TTextIndexParams& params, TDataCursor* cursor = nullptr);
  // Writes the parameters into the chain: its pages are reused, new ones come from
  // AllocatePage, and pages the stream no longer needs go back to the free chain.
  void WriteTextIndexParams(const TTextIndexParams& params, TDataCursor* cursor = nullptr);

  [[noreturn]] void RaiseHeaderCorrupt() const;
  [[noreturn]] void RaiseIndexCorrupt() const;

 protected:
  // The size the file may reach (the engine's MaxTableFileSize).
  virtual int64_t GrowthLimitBytes() const;

 private:
  friend class TPage;
  friend class TPinnedPage;

  [[noreturn]] void Raise(uint16_t code) const;
  void ResetHeader();
  void RebuildLayouts();
  void SetHeaderChanged() { header_changed_ = true; }
  // Pages of a tree in the order they are given back (children before their parent).
  void CollectTreePages(int slot, std::vector<uint32_t>& pages);
  void ReleasePinned(TPinnedPage& pinned);
  uint8_t FetchIndex() const { return fetch_index_; }
  std::vector<uint8_t>& ScratchImage() { return scratch_image_; }

  TIndexFileHeader header_;
  std::array<TIndexDescriptor, kIndexSlotCount> descriptors_{};
  std::array<TKeyLayout, kIndexSlotCount> layouts_{};
  std::array<TPageShape, kIndexSlotCount> shapes_{};
  std::array<bool, kIndexSlotCount> usable_{};
  std::array<bool, kIndexSlotCount> plain_{};
  TPageShape raw_shape_;
  bool header_changed_ = false;
  bool descriptors_changed_ = false;
  // KeepWrittenDescriptors: the header's change counter when the descriptors were written.
  bool descriptors_written_ = false;
  int32_t written_counter_ = 0;

  uint32_t page_size_ = 0;
  std::vector<TFieldDescriptor> fields_;
  uint32_t locale_id_ = 0;

  uint8_t fetch_index_ = kNoIndex;  // the index a page is being read for
  std::vector<uint8_t> scratch_image_;
};

}  // namespace varsek
