// Helpers of the index file and B-tree tests: a table with an index file in memory, records and
// keys built from field values, and a walk over the whole file that checks every tree, the free
// chain and the parameter chain against each other.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "engine/core/data_engine.h"
#include "engine/core/data_table.h"
#include "engine/cursor/index_tree.h"
#include "engine/storage/index_file.h"
#include "engine/storage/record_image.h"
#include "engine/util/error_codes.h"
#include "schema_test_support.h"

namespace varsek::testing {

using Bytes = std::vector<uint8_t>;

// A secondary index over the fields, with its key length computed as a definition would.
inline TIndexDescriptor MakeIndex(std::string name, std::vector<int16_t> fields, bool unique,
                                  std::vector<bool> descending, uint8_t compression,
                                  std::span<const TFieldDescriptor> all, uint32_t page_size) {
  TIndexDescriptor d;
  d.IndexName = std::move(name);
  d.Unique = unique;
  d.KeyCompression = compression;
  d.IndexFieldCount = uint8_t(fields.size());
  for (size_t i = 0; i < fields.size(); ++i) {
    d.IndexFields[i] = fields[i];
    d.DescFields[i] = i < descending.size() && descending[i] ? 1 : 0;
  }
  TSchemaError error = ValidateIndexFields(d, all, page_size);
  EXPECT_FALSE(error.Failed()) << error.Code;
  return d;
}

// An index file whose ceiling can be lowered, to reach VARSEK_TABLEFULL.
class TTestIndexFile : public TIndexFile {
 public:
  using TIndexFile::TIndexFile;
  int64_t limit = -1;  // -1: the engine's

 protected:
  int64_t GrowthLimitBytes() const override {
    return limit >= 0 ? limit : TIndexFile::GrowthLimitBytes();
  }
};

// A table with an in-memory index file.
class IndexFixture {
 public:
  IndexFixture() = default;
  virtual ~IndexFixture() {
    file_.reset();
    table_.Cipher = nullptr;
  }

  void SetFields(std::vector<TFieldDescriptor> fields) {
    fields_ = std::move(fields);
    uint16_t blobs = 0;
    TSchemaError error = LayoutFields(fields_, record_size_, blobs);
    ASSERT_FALSE(error.Failed()) << error.Code;
  }

  void CreateFile(uint32_t page_size, uint32_t locale_id = 0, const std::string& name = "\\t.idx") {
    page_size_ = page_size;
    locale_id_ = locale_id;
    file_name_ = name;
    file_ = std::make_unique<TTestIndexFile>(table_, name, /*in_memory=*/true);
    file_->Create(Schema());
  }

  // Writes everything out, closes, and opens the file again (not exclusively).
  void Reopen() {
    Persist();
    file_->Close();
    file_ = std::make_unique<TTestIndexFile>(table_, file_name_, /*in_memory=*/true);
    file_->Open(Schema());
  }

  void Persist() {
    file_->FlushDirty(false);
    file_->WriteHeader(true);
    file_->WriteDescriptors();
  }

  TIndexSchema Schema() const { return {page_size_, fields_, locale_id_}; }

  Bytes NewRecord(int32_t record_id) const {
    Bytes record(record_size_, 0);
    SetRecordID(record.data(), record_id);
    return record;
  }

  // The whole file as bytes, and writing it back.
  Bytes FileBytes() {
    Bytes bytes(size_t(file_->FileSize()));
    file_->Seek(0, 0);
    if (!bytes.empty()) file_->ReadBuffer(bytes.data(), bytes.size(), false);
    return bytes;
  }
  void SetFileBytes(const Bytes& bytes) {
    file_->Seek(0, 0);
    file_->WriteBuffer(nullptr, 0);
    file_->WriteBuffer(bytes.data(), bytes.size());
  }

  TDataEngine engine_;
  TDataTable table_{engine_, "ixtab"};
  std::vector<TFieldDescriptor> fields_;
  uint16_t record_size_ = 0;
  uint32_t page_size_ = 1024;
  uint32_t locale_id_ = 0;
  std::string file_name_;
  std::unique_ptr<TTestIndexFile> file_;
};

// One leaf entry in tree order.
struct TreeEntry {
  Bytes key;
  uint32_t record = 0;
};

// Walks every tree, the free chain and the parameter chain; any broken rule is described in
// the returned text (empty: all is well). Checked: page types by level, no empty page, keys in
// strict order, every branch key equal to the first key below it, subtree counts equal to the
// leaf entries below, leaves at one depth, complete sibling chains per level, and every page of
// the file in exactly one place.
class IndexFileWalker {
 public:
  explicit IndexFileWalker(TIndexFile& file) : file_(file) {}

  std::string CheckAll() {
    owner_.assign(size_t(file_.UnitCount()) + 1, "");
    for (int slot = 0; slot < kIndexSlotCount; ++slot) {
      if (slot > file_.SecondaryIndexCount() && slot != kTextIndexSlot) continue;
      std::vector<TreeEntry> entries;
      CheckTree(slot, entries);
    }
    uint32_t next = file_.FirstFreePage();
    while (next != 0 && Claim(next, "free")) {
      TPinnedPage page;
      file_.GetPage(nullptr, kNoIndex, next, page);
      if (page->KeyCount() != 0) Fail("free page " + std::to_string(next) + " has entries");
      next = page->NextPage();
    }
    next = file_.ParamChainHead();
    while (next != 0 && Claim(next, "params")) {
      TPinnedPage page;
      file_.GetPage(nullptr, kNoIndex, next, page);
      if (page->PageType() != kPageTextParams) Fail("parameter page of another type");
      next = page->NextPage();
    }
    for (uint32_t n = 1; n < owner_.size(); ++n)
      if (owner_[n].empty()) Fail("page " + std::to_string(n) + " is lost");
    return errors_.str();
  }

  // Checks one tree and returns its leaf entries in order.
  std::string CheckTree(int slot, std::vector<TreeEntry>& entries) {
    if (owner_.empty()) owner_.assign(size_t(file_.UnitCount()) + 1, "");
    entries.clear();
    levels_.clear();
    leaf_depth_ = -1;
    slot_ = slot;
    const uint32_t root = file_.RootOf(slot);
    if (root != 0) {
      uint32_t total = 0;
      Bytes first;
      Visit(root, 0, entries, total, first);
      for (size_t level = 0; level < levels_.size(); ++level) CheckChain(levels_[level], level);
    }
    return errors_.str();
  }

  // Levels of the tree last checked.
  int Depth() const { return int(levels_.size()); }

  uint32_t FreePageCount() {
    uint32_t count = 0;
    for (uint32_t next = file_.FirstFreePage(); next != 0 && count <= file_.UnitCount(); ++count) {
      TPinnedPage page;
      file_.GetPage(nullptr, kNoIndex, next, page);
      next = page->NextPage();
    }
    return count;
  }

 private:
  void Fail(const std::string& what) { errors_ << "slot " << slot_ << ": " << what << "\n"; }

  bool Claim(uint32_t page, const std::string& who) {
    if (page == 0 || page >= owner_.size()) {
      Fail("page number " + std::to_string(page) + " outside the file (" + who + ")");
      return false;
    }
    if (!owner_[page].empty()) {
      Fail("page " + std::to_string(page) + " used by " + owner_[page] + " and " + who);
      return false;
    }
    owner_[page] = who;
    return true;
  }

  void Visit(uint32_t number, int depth, std::vector<TreeEntry>& entries, uint32_t& total,
             Bytes& first) {
    total = 0;
    if (!Claim(number, "tree " + std::to_string(slot_))) return;
    if (depth >= kMaxTreeDepth) return Fail("too deep");
    if (levels_.size() <= size_t(depth)) levels_.resize(size_t(depth) + 1);
    levels_[size_t(depth)].push_back(number);
    TPinnedPage page;
    file_.GetPage(nullptr, uint8_t(slot_), number, page);
    const TKeyLayout& layout = file_.KeyLayout(slot_);
    const uint16_t length = layout.KeyLength();
    const uint8_t type = page->PageType();
    const bool root = depth == 0;
    if (root ? (type != kPageRootBranch && type != kPageRootLeaf)
             : (type != kPageBranch && type != kPageLeaf))
      Fail("page " + std::to_string(number) + " has type " + std::to_string(type));
    if (page->KeyCount() == 0) return Fail("page " + std::to_string(number) + " is empty");
    if (page->IsOverfull()) Fail("page " + std::to_string(number) + " is overfull");
    for (uint16_t i = 2; i <= page->KeyCount(); ++i)
      if (layout.CompareKeys(page->Key(uint16_t(i - 1)), page->Key(i), length) >= 0)
        Fail("keys out of order in page " + std::to_string(number));
    first.assign(page->Key(1), page->Key(1) + length);
    if (page->IsLeaf()) {
      if (leaf_depth_ < 0) leaf_depth_ = depth;
      if (leaf_depth_ != depth) Fail("leaves at different depths");
      for (uint16_t i = 1; i <= page->KeyCount(); ++i)
        entries.push_back({Bytes(page->Key(i), page->Key(i) + length), page->Pointer(i)});
      total = page->KeyCount();
      return;
    }
    const bool counted = !page->Shape().TextIndex;
    // Copy what the children need: the page may be evicted while they are visited.
    std::vector<std::pair<Bytes, uint32_t>> children;
    std::vector<uint32_t> counts;
    for (uint16_t i = 1; i <= page->KeyCount(); ++i) {
      children.emplace_back(Bytes(page->Key(i), page->Key(i) + length), page->Pointer(i));
      counts.push_back(page->SubtreeCount(i));
    }
    page.Release();
    for (size_t i = 0; i < children.size(); ++i) {
      uint32_t below = 0;
      Bytes child_first;
      Visit(children[i].second, depth + 1, entries, below, child_first);
      if (!child_first.empty() && child_first != children[i].first)
        Fail("separator of page " + std::to_string(children[i].second) + " is not its first key");
      if (counted && counts[i] != below)
        Fail("count " + std::to_string(counts[i]) + " of page " +
             std::to_string(children[i].second) + " but " + std::to_string(below) + " below");
      total += below;
    }
  }

  void CheckChain(const std::vector<uint32_t>& pages, size_t level) {
    for (size_t i = 0; i < pages.size(); ++i) {
      TPinnedPage page;
      file_.GetPage(nullptr, uint8_t(slot_), pages[i], page);
      const uint32_t prev = i == 0 ? 0 : pages[i - 1];
      const uint32_t next = i + 1 == pages.size() ? 0 : pages[i + 1];
      if (page->PrevPage() != prev || page->NextPage() != next)
        Fail("sibling links of page " + std::to_string(pages[i]) + " on level " +
             std::to_string(level) + " are " + std::to_string(page->PrevPage()) + "/" +
             std::to_string(page->NextPage()) + ", expected " + std::to_string(prev) + "/" +
             std::to_string(next));
    }
  }

  TIndexFile& file_;
  std::vector<std::string> owner_;
  std::vector<std::vector<uint32_t>> levels_;
  int leaf_depth_ = -1;
  int slot_ = 0;
  std::ostringstream errors_;
};

// The code of an engine error raised by a statement (0: none).
template <class Statement>
uint16_t EngineErrorOf(Statement&& statement) {
  try {
    statement();
  } catch (const EVARSEKEngineError& error) {
    return error.ErrorCode();
  }
  return 0;
}

}  // namespace varsek::testing
