/*
 * Exercises the engine's B-tree index trees and its full-text index against fixed expectations, a
 * randomized model, deliberately damaged files and word lists. The fixtures from IndexFixture
 * supply the field list, a fresh index file and record images, and IndexFileWalker checks a whole
 * file or one tree independently of TIndexTree. The model test keeps a std::map ordered by the
 * index's own key comparison and checks every read path against it at intervals, across evictions,
 * persists and reopens. The damage tests persist a good file, change bytes or cached pages,
 * reload, and require that each operation either finishes or raises VARSEK_INDEXCORRUPT.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <random>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "engine/cursor/index_tree.h"
#include "engine/cursor/text_index.h"
#include "engine/util/little_endian.h"
#include "storage/index_test_support.h"

namespace varsek {
namespace {

using testing::Bytes;
using testing::EngineErrorOf;
using testing::IndexFileWalker;
using testing::MakeField;
using testing::MakeIndex;
using testing::TreeEntry;

// ---------------------------------------------------------------------------------------------
// Fixed shapes from the layout rules.

class BTreeShapeTest : public ::testing::Test, public testing::IndexFixture {
 protected:
  // Every shape test starts from an Integer field Num and a 40-byte String field Name in a file
  // with 1024-byte pages, so the per-page entry counts worked out below hold.
  void SetUp() override {
    SetFields({MakeField(1, "Num", kTypeInteger), MakeField(2, "Name", kTypeString, 40)});
    CreateFile(1024);
  }

  // An empty name leaves the Name field as NewRecord made it. The key is built by the slot's own
  // layout, so its length and encoding follow that index's definition, not the field sizes.
  Bytes Key(int slot, int32_t num, int32_t record_id, const std::string& name = "") {
    Bytes record = NewRecord(record_id);
    PutInt(record.data(), fields_[0], num);
    if (!name.empty()) PutString(record.data(), fields_[1], name, nullptr);
    Bytes key(file_->KeyLayout(slot).KeyLength());
    file_->KeyLayout(slot).BuildKey(record.data(), key.data());
    return key;
  }

  // The pin is held until the returned object is released or destroyed, so the tests release pins
  // before walking the file.
  TPinnedPage Page(int slot, uint32_t number) {
    TPinnedPage page;
    file_->GetPage(nullptr, uint8_t(slot), number, page);
    return page;
  }
};

// Keys that order as their bytes are compared as big-endian words by the tree (whole words for
// lengths of 4 to 16 bytes, overlapping at the end); each length must give memcmp's sign,
// whichever byte first differs and whatever its top bit.
TEST(BTreeKeyCompare, PlainKeysOfEveryLengthOrderAsTheirBytes) {
  // This test uses a plain fixture object because it needs twenty fields of its own: strings of
  // lengths 1 to 20, one index each.
  testing::IndexFixture fixture;
  std::vector<TFieldDescriptor> fields;
  for (int n = 1; n <= 20; ++n)
    fields.push_back(MakeField(n, ("S" + std::to_string(n)).c_str(), kTypeString, uint16_t(n)));
  fixture.SetFields(fields);
  fixture.CreateFile(4096);
  TIndexFile& file = *fixture.file_;
  std::mt19937 random(17);
  // The bytes sit at both extremes and on either side of the top bit (0x7F/0x80), so a comparison
  // that treats bytes as signed gets the wrong sign.
  const uint8_t alphabet[] = {0x00, 0x01, 0x41, 0x7F, 0x80, 0xFE, 0xFF};
  std::set<uint16_t> lengths;
  for (int n = 1; n <= 20; ++n) {
    // The tree's KeyLength is recorded rather than n, because the layout decides the final key
    // length; the set then shows which lengths were covered.
    const int slot = file.AddSecondaryIndex(MakeIndex("I" + std::to_string(n), {int16_t(n)}, true,
                                                      {}, kCompressionNone, fixture.fields_, 4096));
    // Only for a plain byte order is memcmp the right oracle, so the test stops if the layout
    // reports another order.
    ASSERT_TRUE(file.PlainKeyOrder(slot));
    TIndexTree tree(file, uint8_t(slot));
    const uint16_t length = tree.KeyLength();
    lengths.insert(length);
    SCOPED_TRACE(::testing::Message() << "key length " << length);
    Bytes a(length), b(length);
    for (int trial = 0; trial < 3000; ++trial) {
      for (auto& byte : a) byte = alphabet[random() % sizeof alphabet];
      b = a;
      // Mostly one differing byte at any place, sometimes equal keys or several differences.
      const int changes = int(random() % 4);
      for (int c = 0; c < changes; ++c) b[random() % length] = alphabet[random() % sizeof alphabet];
      // memcmp guarantees only the sign of its result, so it is reduced to -1, 0 or 1 before it is
      // compared with the tree.
      const int expected = std::memcmp(a.data(), b.data(), length);
      const int got = tree.CompareWholeKeys(a.data(), b.data());
      ASSERT_EQ((expected > 0) - (expected < 0), got);
      // Swapping the arguments must flip the sign, which also catches a comparison that is right
      // only one way round.
      ASSERT_EQ(-got, tree.CompareWholeKeys(b.data(), a.data()));
    }
  }
  // Every length from the byte loop through both word widths to memcmp is met.
  EXPECT_LE(*lengths.begin(), 3);
  // Both ends of the length range must have appeared, so short keys and keys past 16 bytes were
  // both compared.
  EXPECT_GE(*lengths.rbegin(), 17);
}

TEST_F(BTreeShapeTest, AscendingInsertsGrowARootLeafIntoARootBranch) {
  // Non-unique Integer index: key length 9; 77 leaf entries, 59 branch entries per page.
  const int slot = file_->AddSecondaryIndex(
      MakeIndex("ByNum", {1}, false, {}, kCompressionNone, fields_, page_size_));
  ASSERT_EQ(file_->KeyLayout(slot).KeyLength(), 9);
  TIndexTree tree(*file_, uint8_t(slot));
  // With 1011 usable bytes and 9-byte keys, a leaf holds 1011 / 13 = 77 entries and a branch 1011
  // / 17 = 59. These 77 inserts fill the root leaf exactly.
  for (int i = 1; i <= 77; ++i) tree.InsertKey(Key(slot, i, i).data(), uint32_t(i));
  {
    TPinnedPage root = Page(slot, file_->RootOf(slot));
    EXPECT_EQ(root->PageType(), kPageRootLeaf);
    EXPECT_EQ(root->KeyCount(), 77);
    EXPECT_EQ(root->Capacity(), 77u);
  }
  // The 78th key overflows the root leaf. Its 78 entries split 39 / 39 into two leaves under a new
  // root branch with two entries.
  tree.InsertKey(Key(slot, 78, 78).data(), 78);
  TPinnedPage root = Page(slot, file_->RootOf(slot));
  ASSERT_EQ(root->PageType(), kPageRootBranch);
  ASSERT_EQ(root->KeyCount(), 2);
  EXPECT_EQ(root->Capacity(), 59u);
  // Each branch entry keeps the number of keys below it, and the page total is their sum: 39 + 39
  // = 78.
  EXPECT_EQ(root->SubtreeCount(1), 39u);
  EXPECT_EQ(root->SubtreeCount(2), 39u);
  EXPECT_EQ(root->PageKeyTotal(), 78u);
  TPinnedPage left = Page(slot, root->Pointer(1));
  TPinnedPage right = Page(slot, root->Pointer(2));
  EXPECT_EQ(left->PageType(), kPageLeaf);
  // Leaves are chained both ways, so scans cross from one leaf to the next without going back
  // through the branch.
  EXPECT_EQ(left->NextPage(), right.Number());
  EXPECT_EQ(right->PrevPage(), left.Number());
  // The separator of the right child equals the first key of that child, byte for byte.
  EXPECT_EQ(std::memcmp(root->Key(2), right->Key(1), 9), 0);
  // The pins are dropped before CheckAll reads the same pages.
  left.Release();
  right.Release();
  root.Release();
  EXPECT_EQ(IndexFileWalker(*file_).CheckAll(), "");
}

TEST_F(BTreeShapeTest, ASmallestKeyBecomesTheSeparatorOnEveryLevel) {
  const int slot = file_->AddSecondaryIndex(
      MakeIndex("ByNum", {1}, true, {}, kCompressionNone, fields_, page_size_));
  TIndexTree tree(*file_, uint8_t(slot));
  // 7000 ascending unique keys give a tree three levels deep, as checked below. The new smallest
  // key goes in afterwards.
  for (int i = 1000; i < 8000; ++i) tree.InsertKey(Key(slot, i, i).data(), uint32_t(i));
  const Bytes smallest = Key(slot, -5, 1);
  tree.InsertKey(smallest.data(), 99999);
  int levels = 0;
  // The loop descends along the first pointer of each branch; a leaf ends it by setting the number
  // to 0.
  for (uint32_t number = file_->RootOf(slot); number != 0; ++levels) {
    TPinnedPage page = Page(slot, number);
    // A key below every other key must become entry 1 on every level, not only in the leftmost
    // leaf.
    EXPECT_EQ(std::memcmp(page->Key(1), smallest.data(), smallest.size()), 0) << "level " << levels;
    number = page->IsBranch() ? page->Pointer(1) : 0;
  }
  EXPECT_EQ(levels, 3);
  EXPECT_EQ(IndexFileWalker(*file_).CheckAll(), "");

  // Deleting it puts the next key back on every level.
  tree.DeleteKey(smallest.data(), 99999);
  // The record id passed to Key does not enter this unique Num key, so Key(slot, 1000, 1) gives
  // the bytes that were inserted as Key(slot, 1000, 1000).
  const Bytes next = Key(slot, 1000, 1);
  for (uint32_t number = file_->RootOf(slot); number != 0;) {
    TPinnedPage page = Page(slot, number);
    EXPECT_EQ(std::memcmp(page->Key(1), next.data(), next.size()), 0);
    number = page->IsBranch() ? page->Pointer(1) : 0;
  }
  EXPECT_EQ(IndexFileWalker(*file_).CheckAll(), "");
}

TEST_F(BTreeShapeTest, DeletingEveryKeyEmptiesTheIndexAndFreesEveryPage) {
  const int slot = file_->AddSecondaryIndex(
      MakeIndex("ByNum", {1}, true, {}, kCompressionNone, fields_, page_size_));
  TIndexTree tree(*file_, uint8_t(slot));
  std::vector<int> order(5000);
  for (int i = 0; i < 5000; ++i) order[size_t(i)] = i;
  std::mt19937 rng(11);
  std::shuffle(order.begin(), order.end(), rng);
  // Record numbers start at 1 rather than 0. Insert and delete orders are two different shuffles,
  // so splits and merges happen in unrelated places.
  for (int i : order) tree.InsertKey(Key(slot, i, i).data(), uint32_t(i + 1));
  std::shuffle(order.begin(), order.end(), rng);
  for (size_t k = 0; k < order.size(); ++k) {
    tree.DeleteKey(Key(slot, order[k], 0).data(), uint32_t(order[k] + 1));
    // A full file check after every 1000 deletions places a broken invariant close to the step
    // that caused it.
    if (k % 1000 == 999) {
      ASSERT_EQ(IndexFileWalker(*file_).CheckAll(), "") << k;
    }
  }
  EXPECT_TRUE(tree.Empty());
  // Once the tree is empty, every unit of the file must be on the free list, so the deletes freed
  // every page the inserts took.
  EXPECT_EQ(IndexFileWalker(*file_).FreePageCount(), file_->UnitCount());
  EXPECT_EQ(IndexFileWalker(*file_).CheckAll(), "");
  TKeyPosition position;
  EXPECT_EQ(tree.First(position), TTreeStep::None);
  // The count starts at 1 so that a result of 0 shows that CountKeys wrote it.
  uint32_t count = 1;
  EXPECT_EQ(tree.CountKeys(count), TTreeStep::Ok);
  EXPECT_EQ(count, 0u);
}

TEST_F(BTreeShapeTest, MissingKeysAndRecordsCannotBeDeleted) {
  const int slot = file_->AddSecondaryIndex(
      MakeIndex("ByNum", {1}, true, {}, kCompressionNone, fields_, page_size_));
  TIndexTree tree(*file_, uint8_t(slot));
  // Deleting from an empty tree counts as a damaged index, not as a no-op.
  EXPECT_EQ(EngineErrorOf([&] { tree.DeleteKey(Key(slot, 1, 1).data(), 1); }), VARSEK_INDEXCORRUPT);
  for (int i = 1; i <= 300; ++i) tree.InsertKey(Key(slot, i, i).data(), uint32_t(i));
  EXPECT_EQ(EngineErrorOf([&] { tree.DeleteKey(Key(slot, 301, 1).data(), 301); }),
            VARSEK_INDEXCORRUPT);
  // The key exists, but it points at another record.
  EXPECT_EQ(EngineErrorOf([&] { tree.DeleteKey(Key(slot, 5, 1).data(), 6); }), VARSEK_INDEXCORRUPT);
  // kAnyRecord matches whichever entry carries this key.
  tree.DeleteKey(Key(slot, 5, 1).data(), kAnyRecord);
  TKeyPosition position;
  EXPECT_EQ(tree.FindEntry(Key(slot, 5, 1).data(), kAnyRecord, position), TTreeStep::None);
  EXPECT_EQ(IndexFileWalker(*file_).CheckAll(), "");
}

TEST_F(BTreeShapeTest, EqualKeysAcrossLeavesAreFoundByRecord) {
  // Equal keys in a unique index (inserted without key checks, as a rebuild of a damaged
  // table might): deletes find the entry of the given record wherever it lies.
  const int slot = file_->AddSecondaryIndex(
      MakeIndex("ByNum", {1}, true, {}, kCompressionNone, fields_, page_size_));
  TIndexTree tree(*file_, uint8_t(slot));
  const Bytes same = Key(slot, 42, 1);
  // 400 equal 5-byte keys take 9 bytes each, and a leaf holds 1011 / 9 = 112, so the duplicates
  // span at least four leaves.
  for (uint32_t r = 1; r <= 400; ++r) tree.InsertKey(same.data(), r);
  EXPECT_EQ(tree.Layout().KeyLength(), 5);
  std::mt19937 rng(5);
  std::vector<uint32_t> records(400);
  for (uint32_t r = 0; r < 400; ++r) records[r] = r + 1;
  std::shuffle(records.begin(), records.end(), rng);
  for (size_t k = 0; k < records.size(); ++k) {
    TKeyPosition position;
    // The shuffled order makes each lookup find one particular record among equal keys, in
    // whichever leaf it lies.
    ASSERT_EQ(tree.FindEntry(same.data(), records[k], position), TTreeStep::Ok);
    tree.DeleteKey(same.data(), records[k]);
    EXPECT_EQ(tree.FindEntry(same.data(), records[k], position), TTreeStep::None);
  }
  EXPECT_TRUE(tree.Empty());
}

TEST_F(BTreeShapeTest, UnderfullBranchesMergeOrEvenOut) {
  // Key length 47 (Num + Name, unique): 19 entries per leaf (1011 / 51), 18 per branch
  // (1011 / 55). Ascending inserts leave half-full pages; deleting whole leaves in a run
  // shrinks their parent below half until it merges with a sibling.
  const int slot = file_->AddSecondaryIndex(
      MakeIndex("ByBoth", {1, 2}, true, {}, kCompressionNone, fields_, page_size_));
  TIndexTree tree(*file_, uint8_t(slot));
  const int total = 6000;
  for (int i = 0; i < total; ++i) tree.InsertKey(Key(slot, i, 1, "n").data(), uint32_t(i + 1));
  // The root's key count is the number of pages one level below it, so a drop in it means two of
  // those pages merged.
  auto pages_on_level1 = [&] {
    TPinnedPage root = Page(slot, file_->RootOf(slot));
    return root->KeyCount();
  };
  const uint16_t before = pages_on_level1();
  int merges = 0;
  uint16_t last = before;
  // The first three quarters of the keys go in ascending order, emptying leaves from the left end
  // one after another.
  for (int i = 0; i < total * 3 / 4; ++i) {
    tree.DeleteKey(Key(slot, i, 1, "n").data(), uint32_t(i + 1));
    if (i % 500 == 0) {
      ASSERT_EQ(IndexFileWalker(*file_).CheckAll(), "") << i;
    }
    uint16_t now = pages_on_level1();
    if (now < last) ++merges;
    last = now;
  }
  EXPECT_GT(merges, 0);
  EXPECT_EQ(IndexFileWalker(*file_).CheckAll(), "");
  uint32_t count = 0;
  ASSERT_EQ(tree.CountKeys(count), TTreeStep::Ok);
  // 6000 - 4500 = 1500 keys are left, and the counts kept in the branches must still add up to
  // that.
  EXPECT_EQ(count, uint32_t(total / 4));
  // Deleting from the right end as well collapses the root.
  for (int i = total - 1; i >= total * 3 / 4 + 10; --i)
    tree.DeleteKey(Key(slot, i, 1, "n").data(), uint32_t(i + 1));
  TPinnedPage root = Page(slot, file_->RootOf(slot));
  EXPECT_EQ(root->PageType(), kPageRootLeaf);
  EXPECT_EQ(root->KeyCount(), 10);
  root.Release();
  EXPECT_EQ(IndexFileWalker(*file_).CheckAll(), "");
}

// ---------------------------------------------------------------------------------------------
// The randomized model test: inserts, deletes and replaces against an ordered model.

struct TreeConfig {
  // An index into the four compression kinds named by ConfigName, so it must be 0 to 3.
  uint8_t compression;
  bool unique;
  uint32_t page_size;
  bool descending;
  uint32_t locale;
  bool encrypted;
  // The number of random steps in Run. It must be at least 4, because Run divides by total / 4.
  int operations;
};

std::string ConfigName(const ::testing::TestParamInfo<TreeConfig>& info) {
  const TreeConfig& c = info.param;
  // These names become part of each parameterized test's name, so they must stay valid identifier
  // text.
  static const char* kCompressions[] = {"None", "DupByte", "TrailByte", "Full"};
  return std::string(kCompressions[c.compression]) + (c.unique ? "Unique" : "Duplicates") + "Page" +
         std::to_string(c.page_size) + (c.descending ? "Desc" : "Asc") +
         (c.locale ? "Locale" : "") + (c.encrypted ? "Encrypted" : "");
}

class BTreeModelTest : public ::testing::TestWithParam<TreeConfig>, public testing::IndexFixture {
 protected:
  // What the model keeps for each key: the field values it was built from, the record id written
  // into the record image, and the record number stored in the tree.
  struct Value {
    std::string name;
    int32_t num = 0;
    int32_t id = 0;
    uint32_t record = 0;
  };
  // The model map is ordered by the layout's own comparison over the whole key, so its order
  // matches the tree's, including descending fields and locale order.
  struct KeyLess {
    const TKeyLayout* layout;
    bool operator()(const Bytes& a, const Bytes& b) const {
      return layout->CompareKeys(a.data(), b.data(), a.size()) < 0;
    }
  };

  void SetUp() override {
    const TreeConfig& c = GetParam();
    // Page sizes of 8192 and up get 1200-byte names, so keys stay large enough that the tree still
    // grows several levels deep.
    name_size_ = c.page_size >= 8192 ? 1200 : 60;
    SetFields({MakeField(1, "Name", kTypeString, uint16_t(name_size_)),
               MakeField(2, "Num", kTypeInteger)});
    if (c.encrypted) {
      // An encrypted file is opened with this cipher through the table, so its pages are written
      // and read back through encryption.
      cipher_ =
          engine_.Crypto.CryptoInit(reinterpret_cast<const uint8_t*>("the index password"), 16);
      table_.Cipher = cipher_.get();
    }
    // A pool that holds part of the tree, so that pages are evicted and read back.
    engine_.SetMaxTableIndexBufferSize(int32_t(48 * (c.page_size + 43)));
    CreateFile(c.page_size, c.locale);
    // Num, then Name: equal numbers share leading bytes and the zero-padded names end the key,
    // so both kinds of compression have something to drop.
    slot_ = file_->AddSecondaryIndex(MakeIndex("Model", {2, 1}, c.unique, {false, c.descending},
                                               c.compression, fields_, page_size_));
    layout_ = file_->KeyLayout(slot_);
    // The comparator points at layout_, a member of this fixture, so the map must not outlive the
    // fixture.
    model_ = std::map<Bytes, Value, KeyLess>(KeyLess{&layout_});
  }

  std::string RandomName() {
    // The stems include the empty name, prefixes of one another, upper case and a byte above 0x7F,
    // so locale order and compression of shared prefixes both get work.
    static const char* kStems[] = {"",         "a",    "ab",   "abc", "alpha",
                                   "alphabet", "Beta", "zeta", "m",   "\xE4rger"};
    std::string name = kStems[rng_() % 10];
    const size_t kind = rng_() % 4;
    // The length comes from one of four ranges, from very short up to the full field size. The
    // loop below never grows the name past name_size_.
    size_t length = kind == 0   ? rng_() % 4
                    : kind == 1 ? rng_() % 12
                    : kind == 2 ? rng_() % (name_size_ / 4 + 1)
                                : rng_() % (name_size_ + 1);
    for (size_t i = 0; i < length && name.size() < name_size_; ++i)
      name += char(kind < 2 ? '0' + rng_() % 10 : 'a' + rng_() % 26);
    return name.substr(0, name_size_);
  }

  int32_t RandomNum() {
    // One number in three lies in -10..9, so many keys share a Num and are told apart only by
    // Name. The rest spread over about plus or minus one million.
    return rng_() % 3 == 0 ? int32_t(rng_() % 20) - 10 : int32_t(rng_() % 2000000) - 1000000;
  }

  Bytes KeyOf(const Value& v) {
    Bytes record = NewRecord(v.id);
    PutString(record.data(), fields_[0], v.name, nullptr);
    PutInt(record.data(), fields_[1], v.num);
    Bytes key(layout_.KeyLength());
    layout_.BuildKey(record.data(), key.data());
    return key;
  }

  Value NewValue() {
    Value v;
    v.name = RandomName();
    v.num = RandomNum();
    // Ids and record numbers only grow, so no two values share a record number.
    v.id = ++last_id_;
    v.record = ++last_record_;
    return v;
  }

  // A fresh tree object is built for each operation, so nothing carries between operations except
  // the file itself.
  TIndexTree Tree() { return TIndexTree(*file_, uint8_t(slot_)); }

  void Insert() {
    Value v = NewValue();
    Bytes key = KeyOf(v);
    TIndexTree tree = Tree();
    // An equal key is only checked and then skipped, so the model keeps one entry per key.
    if (model_.count(key)) {  // a unique index: the cursor's key check refuses it
      uint32_t record = 0;
      ASSERT_EQ(tree.FindKey(key.data(), key.size(), record), TTreeStep::Ok);
      ASSERT_EQ(record, model_[key].record);
      return;
    }
    tree.InsertKey(key.data(), v.record);
    model_.emplace(key, v);
    // live_ lists the model's keys in no order, so a random one can be picked in constant time.
    live_.push_back(key);
  }

  void Delete() {
    if (live_.empty()) return;
    size_t i = rng_() % live_.size();
    Bytes key = live_[i];
    // The record number from the model is passed, so a delete that matches the key but not the
    // record would fail here.
    Tree().DeleteKey(key.data(), model_[key].record);
    model_.erase(key);
    // The chosen key is swapped with the last one and then popped, which removes it without
    // shifting the vector.
    live_[i] = live_.back();
    live_.pop_back();
  }

  void Replace() {
    if (live_.empty()) return;
    size_t i = rng_() % live_.size();
    Bytes old_key = live_[i];
    Value v = model_[old_key];
    if (rng_() % 2)
      v.name = RandomName();
    else
      v.num = RandomNum();
    Bytes new_key = KeyOf(v);
    // A replacement that would not change the key, or would land on an existing key, is skipped so
    // that the model stays one entry per key.
    if (new_key == old_key || model_.count(new_key)) return;
    Tree().ReplaceKey(old_key.data(), new_key.data(), v.record);
    model_.erase(old_key);
    model_.emplace(new_key, v);
    live_[i] = new_key;
  }

  // The whole file, the tree against the model, and the reads.
  void Verify(int step) {
    SCOPED_TRACE("step " + std::to_string(step));
    IndexFileWalker walker(*file_);
    ASSERT_EQ(walker.CheckAll(), "");
    std::vector<TreeEntry> entries;
    IndexFileWalker tree_walker(*file_);
    // CheckTree fills entries in tree order, so entry k must equal the k-th key of the ordered
    // model.
    ASSERT_EQ(tree_walker.CheckTree(slot_, entries), "");
    // Depth is tracked over the whole run, so Run can require that branch pages were split and
    // merged.
    max_depth_ = std::max(max_depth_, tree_walker.Depth());
    ASSERT_EQ(entries.size(), model_.size());
    size_t k = 0;
    for (const auto& [key, value] : model_) {
      ASSERT_EQ(entries[k].key, key) << k;
      ASSERT_EQ(entries[k].record, value.record) << k;
      ++k;
    }
    TIndexTree tree = Tree();
    uint32_t count = 0;
    ASSERT_EQ(tree.CountKeys(count), TTreeStep::Ok);
    ASSERT_EQ(count, model_.size());
    if (entries.empty()) return;

    Bytes key(layout_.KeyLength());
    for (int probe = 0; probe < 12; ++probe) {
      const size_t i = rng_() % entries.size();
      const TreeEntry& e = entries[i];
      uint32_t record = 0;
      ASSERT_EQ(tree.FindKey(e.key.data(), e.key.size(), record), TTreeStep::Ok);
      ASSERT_EQ(record, e.record);
      TKeyPosition position;
      ASSERT_EQ(tree.FindEntry(e.key.data(), e.record, position), TTreeStep::Ok);
      // Sequence is the 1-based ordinal of the entry in the whole index, so entry i must report i
      // + 1.
      ASSERT_EQ(position.Sequence, i + 1);
      ASSERT_EQ(tree.SeekSequence(uint32_t(i + 1), position), TTreeStep::Ok);
      ASSERT_EQ(tree.ReadEntry(position, key.data(), record), TTreeStep::Ok);
      ASSERT_EQ(key, e.key);
      ASSERT_EQ(position.Sequence, i + 1);
      // A few steps each way from there.
      TKeyPosition forward = position, back = position;
      for (size_t s = 1; s <= 3; ++s) {
        TTreeStep step_result = tree.Next(forward);
        // A step past the last entry returns None instead of wrapping around or failing.
        if (i + s >= entries.size()) {
          ASSERT_EQ(step_result, TTreeStep::None);
          break;
        }
        ASSERT_EQ(step_result, TTreeStep::Ok);
        ASSERT_EQ(tree.ReadEntry(forward, key.data(), record), TTreeStep::Ok);
        ASSERT_EQ(key, entries[i + s].key);
        ASSERT_EQ(forward.Sequence, i + s + 1);
      }
      for (size_t s = 1; s <= 3; ++s) {
        TTreeStep step_result = tree.Prior(back);
        // When s exceeds i, the step would pass entry 1, so it must return None.
        if (s > i) {
          ASSERT_EQ(step_result, TTreeStep::None);
          break;
        }
        ASSERT_EQ(step_result, TTreeStep::Ok);
        ASSERT_EQ(tree.ReadEntry(back, key.data(), record), TTreeStep::Ok);
        ASSERT_EQ(key, entries[i - s].key);
        ASSERT_EQ(back.Sequence, i - s + 1);
      }
    }
    // Whole walks that step and read in one go, across every leaf boundary, end at the edges
    // with the position left on the last entry.
    {
      TKeyPosition at;
      uint32_t record = 0;
      ASSERT_EQ(tree.First(at), TTreeStep::Ok);
      for (size_t i = 1; i < entries.size(); ++i) {
        ASSERT_EQ(tree.NextEntry(at, key.data(), record), TTreeStep::Ok);
        ASSERT_EQ(key, entries[i].key);
        ASSERT_EQ(record, entries[i].record);
        ASSERT_EQ(at.Sequence, i + 1);
      }
      // A NextEntry at the end returns None and leaves the position where it was, on the last
      // entry.
      const TKeyPosition last = at;
      ASSERT_EQ(tree.NextEntry(at, key.data(), record), TTreeStep::None);
      ASSERT_EQ(at.Page, last.Page);
      ASSERT_EQ(at.Entry, last.Entry);
      // The counter runs i from size - 2 down to 0, stepping back from the last entry to the
      // first.
      for (size_t i = entries.size() - 1; i-- > 0;) {
        ASSERT_EQ(tree.PriorEntry(at, key.data(), record), TTreeStep::Ok);
        ASSERT_EQ(key, entries[i].key);
        ASSERT_EQ(record, entries[i].record);
        ASSERT_EQ(at.Sequence, i + 1);
      }
      ASSERT_EQ(tree.PriorEntry(at, key.data(), record), TTreeStep::None);
      // The failed step back leaves the position on entry 1.
      ASSERT_EQ(at.Sequence, 1u);
    }
    // Keys that are not there: nearest keys on each side.
    for (int probe = 0; probe < 8; ++probe) {
      // NewValue also advances the id and record counters; that is harmless, since those numbers
      // are only ever compared for equality.
      Value v = NewValue();
      Bytes absent = KeyOf(v);
      if (model_.count(absent)) continue;
      uint32_t record = 0;
      ASSERT_EQ(tree.FindKey(absent.data(), absent.size(), record), TTreeStep::None);
      // lower_bound gives the first entry not below the absent key: the at-or-after answer. Since
      // the key is absent, the entry before it is the at-or-before answer.
      auto after = std::lower_bound(
          entries.begin(), entries.end(), absent, [&](const TreeEntry& e, const Bytes& k) {
            return layout_.CompareKeys(e.key.data(), k.data(), k.size()) < 0;
          });
      TKeyPosition position;
      TTreeStep step_result = tree.SeekAtOrAfter(absent.data(), absent.size(), position);
      if (after == entries.end()) {
        ASSERT_EQ(step_result, TTreeStep::None);
      } else {
        ASSERT_EQ(step_result, TTreeStep::Ok);
        // lower_bound's offset is 0-based and Sequence is 1-based, hence the +1.
        ASSERT_EQ(position.Sequence, size_t(after - entries.begin()) + 1);
        ASSERT_EQ(tree.ReadEntry(position, key.data(), record), TTreeStep::Ok);
        ASSERT_EQ(key, after->key);
      }
      step_result = tree.SeekAtOrBefore(absent.data(), absent.size(), position);
      if (after == entries.begin()) {
        ASSERT_EQ(step_result, TTreeStep::None);
      } else {
        ASSERT_EQ(step_result, TTreeStep::Ok);
        // At-or-before lands one place earlier, so its Sequence equals the 0-based offset of the
        // at-or-after entry.
        ASSERT_EQ(position.Sequence, size_t(after - entries.begin()));
      }
    }
    // A prefix search over the first field finds the first key with that name.
    {
      const TreeEntry& e = entries[rng_() % entries.size()];
      // The prefix length for the first key field comes from PartialKeyLength(1, 0). A seek with
      // that length finds the first entry sharing the prefix, so the entry before it must compare
      // lower.
      const size_t prefix = layout_.PartialKeyLength(1, 0);
      TKeyPosition position;
      ASSERT_EQ(tree.SeekAtOrAfter(e.key.data(), prefix, position), TTreeStep::Ok);
      const size_t first = size_t(position.Sequence) - 1;
      ASSERT_EQ(layout_.CompareKeys(entries[first].key.data(), e.key.data(), prefix), 0);
      if (first > 0) {
        ASSERT_LT(layout_.CompareKeys(entries[first - 1].key.data(), e.key.data(), prefix), 0);
      }
    }
    TKeyPosition edge;
    ASSERT_EQ(tree.First(edge), TTreeStep::Ok);
    ASSERT_EQ(edge.Sequence, 1u);
    ASSERT_EQ(tree.Last(edge), TTreeStep::Ok);
    ASSERT_EQ(edge.Sequence, entries.size());
  }

  void Run() {
    const TreeConfig& c = GetParam();
    const int total = c.operations;
    for (int step = 1; step <= total; ++step) {
      const int r = int(rng_() % 100);
      // The mix of operations changes in three phases. Before half: 65% inserts, 15% deletes, 20%
      // replaces. Up to four fifths: 40 / 35 / 25. After that: 10 / 80 / 10, so the tree grows
      // first and then shrinks.
      const int insert = step < total / 2 ? 65 : step < total * 4 / 5 ? 40 : 10;
      const int remove = step < total / 2 ? 15 : step < total * 4 / 5 ? 35 : 80;
      if (r < insert)
        Insert();
      else if (r < insert + remove)
        Delete();
      else
        Replace();
      // A fatal assertion inside the helpers only returns from that helper, so the loop checks for
      // one and stops.
      if (::testing::Test::HasFatalFailure()) return;
      if (step % 1500 == 0) {
        Verify(step);
        if (::testing::Test::HasFatalFailure()) return;
      }
      // At each quarter the file is either reopened (at half and at the end) or persisted and its
      // cached pages dropped. Later reads then come from disk.
      if (step % (total / 4) == 0) {
        if (step % (total / 2) == 0)
          Reopen();
        else {
          Persist();
          file_->DropAll();
        }
      }
    }
    Verify(total);
    if (::testing::Test::HasFatalFailure()) return;
    while (!live_.empty()) Delete();
    Verify(total + 1);
    EXPECT_EQ(file_->RootOf(slot_), 0u);
    EXPECT_EQ(IndexFileWalker(*file_).FreePageCount(), file_->UnitCount());
    // Deep enough for splits and merges of branch pages.
    EXPECT_GE(max_depth_, 3);
  }

  // The file is closed while the cipher it was opened with still exists; the table's pointer to
  // that cipher is cleared afterwards.
  void TearDown() override {
    file_.reset();
    table_.Cipher = nullptr;
  }

  std::mt19937 rng_{20240611};
  size_t name_size_ = 60;
  int slot_ = 0;
  TKeyLayout layout_;
  // This placeholder comparator has no layout and is replaced in SetUp before any key is stored.
  std::map<Bytes, Value, KeyLess> model_{KeyLess{nullptr}};
  std::vector<Bytes> live_;
  int32_t last_id_ = 0;
  uint32_t last_record_ = 0;
  int max_depth_ = 0;
  std::unique_ptr<CryptoContext> cipher_;
};

TEST_P(BTreeModelTest, KeepsOrderCountsSeparatorsChainsAndPages) { Run(); }

// The loops give 2 page sizes x 4 compressions x 2 uniqueness choices = 16 configurations, with
// descending order exactly when keys are not unique. The extras below add five more.
std::vector<TreeConfig> ModelConfigs() {
  std::vector<TreeConfig> configs;
  for (uint32_t page_size : {1024u, 16384u})
    for (uint8_t compression = 0; compression <= 3; ++compression)
      for (bool unique : {true, false})
        configs.push_back({compression, unique, page_size, /*descending=*/!unique,
                           /*locale=*/0, /*encrypted=*/false, page_size == 1024 ? 16000 : 9000});
  // Ascending duplicates and descending unique keys, a locale's order, and an encrypted file.
  configs.push_back({kCompressionFull, false, 1024, false, 0, false, 12000});
  configs.push_back({kCompressionDupByte, true, 1024, true, 0, false, 12000});
  // This configuration sorts by locale id 0x0407 instead of by plain bytes.
  configs.push_back({kCompressionFull, false, 1024, true, 0x0407, false, 8000});
  configs.push_back({kCompressionTrailByte, false, 1024, false, 0, true, 12000});
  configs.push_back({kCompressionNone, true, 16384, true, 0, true, 2000});
  return configs;
}

INSTANTIATE_TEST_SUITE_P(Configurations, BTreeModelTest, ::testing::ValuesIn(ModelConfigs()),
                         ConfigName);

// ---------------------------------------------------------------------------------------------
// Damaged index files.

class BTreeCorruptionTest : public BTreeShapeTest {
 protected:
  // Every outcome of a read or change of a damaged tree: done, or VARSEK_INDEXCORRUPT.
  void Expect(const char* what, const std::function<void()>& operation) {
    // Only engine errors are caught. Anything else, and gtest's fatal failures, pass through
    // untouched.
    try {
      operation();
    } catch (const EVARSEKEngineError& error) {
      ++raised_;
      // Each raised error is counted, and it must be VARSEK_INDEXCORRUPT, not some other engine
      // error.
      EXPECT_EQ(error.ErrorCode(), VARSEK_INDEXCORRUPT) << what << ": " << error.what();
    }
  }

  void Exercise(int slot, const std::vector<int>& nums, std::mt19937& rng) {
    TIndexTree tree(*file_, uint8_t(slot));
    uint32_t count = 0;
    Expect("count", [&] { tree.CountKeys(count); });
    Expect("scan forward", [&] {
      TKeyPosition position;
      if (tree.First(position) != TTreeStep::Ok) return;
      int steps = 0;
      while (tree.Next(position) == TTreeStep::Ok) ASSERT_LT(++steps, 100000) << "endless scan";
    });
    Expect("scan back", [&] {
      TKeyPosition position;
      if (tree.Last(position) != TTreeStep::Ok) return;
      int steps = 0;
      while (tree.Prior(position) == TTreeStep::Ok) ASSERT_LT(++steps, 100000) << "endless scan";
    });
    for (int i = 0; i < 6; ++i) {
      const int num = nums[rng() % nums.size()];
      Expect("find", [&] {
        uint32_t record = 0;
        tree.FindKey(Key(slot, num, num).data(), 5, record);
      });
      Expect("seek", [&] {
        TKeyPosition position;
        uint32_t record = 0;
        Bytes key(tree.KeyLength());
        // Sequences up to five past the key count are tried, so out-of-range seeks are tested on
        // the damaged tree too.
        if (tree.SeekSequence(1 + uint32_t(rng() % (nums.size() + 5)), position) == TTreeStep::Ok)
          tree.ReadEntry(position, key.data(), record);
      });
      Expect("insert", [&] {
        // Fresh numbers lie at or above 100000, above every number in nums, so the insert adds a
        // key that was never there.
        const int fresh = 100000 + int(rng() % 100000);
        tree.InsertKey(Key(slot, fresh, fresh).data(), uint32_t(fresh));
      });
      Expect("delete", [&] { tree.DeleteKey(Key(slot, num, num).data(), uint32_t(num)); });
    }
    // Freeing the tree without removing the index walks every page of the damaged tree as well.
    Expect("free the tree", [&] { file_->DeleteIndex(slot, /*remove=*/false); });
  }

  int raised_ = 0;
};

TEST_F(BTreeCorruptionTest, RandomPageDamageRaisesIndexCorrupt) {
  const int plain = file_->AddSecondaryIndex(
      MakeIndex("Plain", {1}, false, {}, kCompressionNone, fields_, page_size_));
  const int packed = file_->AddSecondaryIndex(
      MakeIndex("Packed", {2, 1}, false, {}, kCompressionFull, fields_, page_size_));
  std::vector<int> nums;
  {
    TIndexTree a(*file_, uint8_t(plain)), b(*file_, uint8_t(packed));
    for (int i = 0; i < 2500; ++i) {
      // 7 and 2500 share no factor, so i * 7 % 2500 visits each of 0..2499 exactly once: nums is a
      // permutation.
      const int num = i * 7 % 2500;
      nums.push_back(num);
      a.InsertKey(Key(plain, num, num).data(), uint32_t(num));
      // The packed index orders by Name then Num and uses full compression, so damage also hits
      // compressed entries. Only 37 names repeat, giving long runs of shared prefixes.
      b.InsertKey(Key(packed, num, num, "name" + std::to_string(num % 37)).data(), uint32_t(num));
    }
    // Every third key leaves the plain tree, so leaves there are not all full. nums still lists
    // those keys, so some finds and deletes below miss.
    for (int i = 0; i < 2500; i += 3) a.DeleteKey(Key(plain, i, i).data(), uint32_t(i));
  }
  Persist();
  const Bytes pristine = FileBytes();
  const uint32_t pages = file_->UnitCount();
  std::mt19937 rng(99);
  for (int trial = 0; trial < 150; ++trial) {
    SCOPED_TRACE("trial " + std::to_string(trial));
    Bytes bytes = pristine;
    const int damages = 1 + int(rng() % 3);
    for (int d = 0; d < damages; ++d) {
      // Damage lands on pages 1 to UnitCount, picked at random, one to three times per trial.
      const uint32_t page = 1 + uint32_t(rng() % pages);
      uint8_t* image = bytes.data() + IndexPageOffset(page, 1024);
      switch (rng() % 5) {
        case 0:  // stray bytes anywhere in the page
          for (int k = 0; k < 6; ++k) image[rng() % 1024] = uint8_t(rng());
          break;
        case 1:  // the type
          // Only small type values are written, so the damaged page may carry a type that is valid
          // but wrong for its place.
          image[index_page::kPageType] = uint8_t(rng() % 6);
          break;
        case 2:  // the count
          le::PutU16(image + index_page::kKeyCount, uint16_t(rng() % 120));
          break;
        case 3:  // a sibling link, in or beyond the file
          le::PutU32(image + (rng() % 2 ? index_page::kPrevPage : index_page::kNextPage),
                     uint32_t(rng() % (pages + 3)));
          break;
        default:  // a 32-bit value in the entries: pointers and counts among them
          // The values written stay within a few units of the file size, so many look like valid
          // page numbers or counts.
          le::PutU32(image + 13 + 4 * (rng() % 250), uint32_t(rng() % (pages + 3)));
          break;
      }
    }
    // Every tenth trial also cuts one to four pages off the end of the file, so some page numbers
    // lead past its end.
    if (trial % 10 == 9) bytes.resize(bytes.size() - 1024 * (1 + rng() % 4));  // a short file
    SetFileBytes(bytes);
    // Cached pages are dropped and the header is read again, so the damaged bytes are what the
    // tree reads.
    file_->DropAll();
    file_->ReadHeader();
    Exercise(plain, nums, rng);
    Exercise(packed, nums, rng);
    if (HasFatalFailure()) return;
  }
  // Over 150 trials at least 100 errors must have been raised, so most damage is actually
  // detected.
  EXPECT_GT(raised_, 100);
}

TEST_F(BTreeCorruptionTest, CyclesAndWrongTypesAreCaught) {
  const int slot = file_->AddSecondaryIndex(
      MakeIndex("ByNum", {1}, true, {}, kCompressionNone, fields_, page_size_));
  TIndexTree tree(*file_, uint8_t(slot));
  for (int i = 0; i < 8000; ++i) tree.InsertKey(Key(slot, i, i).data(), uint32_t(i + 1));
  Persist();
  const Bytes pristine = FileBytes();
  auto restore = [&] {
    SetFileBytes(pristine);
    file_->DropAll();
    file_->ReadHeader();
  };
  auto find = [&](int num) {
    return EngineErrorOf([&] {
      uint32_t record = 0;
      tree.FindKey(Key(slot, num, 0).data(), 5, record);
    });
  };
  const uint32_t root_number = file_->RootOf(slot);
  // The tree's first branch below the root, its first leaf, and the leaf holding the last key. The
  // corruptions below aim at these pages.
  uint32_t branch = 0, leaf = 0, last_leaf = 0;
  {
    TPinnedPage root = Page(slot, root_number);
    branch = root->Pointer(1);
    TPinnedPage middle = Page(slot, branch);
    leaf = middle->Pointer(1);
    TKeyPosition position;
    ASSERT_EQ(tree.Last(position), TTreeStep::Ok);
    last_leaf = position.Page;
  }

  // A branch entry that leads back to the root, or to the branch itself.
  for (uint32_t target : {root_number, branch}) {
    restore();
    // The pointer is changed in the cached page, not in the file bytes; the temporary pin ends
    // with the statement.
    Page(slot, branch)->SetPointer(1, target);
    EXPECT_EQ(find(0), VARSEK_INDEXCORRUPT);
    EXPECT_EQ(EngineErrorOf([&] { tree.InsertKey(Key(slot, -1, 0).data(), 1); }),
              VARSEK_INDEXCORRUPT);
  }
  // Pages of the wrong type on the path.
  struct TypeCase {
    uint32_t page;
    uint8_t type;
  };
  for (TypeCase c : {TypeCase{root_number, kPageLeaf}, TypeCase{branch, kPageRootBranch},
                     TypeCase{leaf, kPageTextParams}, TypeCase{leaf, kPageRootLeaf}}) {
    restore();
    Bytes bytes = pristine;
    // The type byte is written into the file image itself, and the cache is dropped so that the
    // next read sees it.
    bytes[IndexPageOffset(c.page, 1024)] = c.type;
    SetFileBytes(bytes);
    file_->DropAll();
    EXPECT_EQ(find(0), VARSEK_INDEXCORRUPT) << c.page << " " << int(c.type);
  }
  // The last leaf links forward to the first: the scan stops with an error, not forever.
  restore();
  {
    TPinnedPage last = Page(slot, last_leaf);
    // Linking the last leaf forward to the first makes a sibling chain with no end.
    last->SetNextPage(leaf);
  }
  EXPECT_EQ(EngineErrorOf([&] {
              TKeyPosition position;
              tree.First(position);
              // The step limit only stops the loop if detection fails. The test requires the error
              // before the limit is reached.
              for (int steps = 0; steps < 20000 && tree.Next(position) == TTreeStep::Ok; ++steps) {
              }
            }),
            VARSEK_INDEXCORRUPT);
  // A root page number beyond the file.
  restore();
  // A root page beyond the file must be refused by lookups and by freeing alike.
  file_->SetRootOf(slot, file_->UnitCount() + 1);
  EXPECT_EQ(find(5), VARSEK_INDEXCORRUPT);
  EXPECT_EQ(EngineErrorOf([&] { file_->DeleteIndex(slot, false); }), VARSEK_INDEXCORRUPT);
  // A tree that shares a page with itself is refused before any page is freed.
  restore();
  // The root's second pointer now names the same branch as its first, so a walk would reach that
  // branch twice.
  Page(slot, root_number)->SetPointer(2, branch);
  const uint32_t free_before = file_->FirstFreePage();
  EXPECT_EQ(EngineErrorOf([&] { file_->DeleteIndex(slot, false); }), VARSEK_INDEXCORRUPT);
  // The free-list head is unchanged, so the refusal came before any page of the tree was freed.
  EXPECT_EQ(file_->FirstFreePage(), free_before);
}

// ---------------------------------------------------------------------------------------------
// The full-text index.

class TextIndexTest : public ::testing::Test, public testing::IndexFixture {
 protected:
  // The text index covers the String Title and the memo Body. Its descriptor goes into the fixed
  // text slot, and the index must then be usable.
  void SetUp() override {
    SetFields(
        {MakeField(1, "Title", kTypeString, 60), MakeField(2, "Body", kTypeBlob, 0, kSubtypeMemo)});
    CreateFile(1024);
    const int16_t text_fields[] = {1, 2};
    file_->ReplaceIndexDescriptor(kTextIndexSlot, TextIndexDescriptor(text_fields));
    ASSERT_TRUE(file_->IndexUsable(kTextIndexSlot));
  }

  struct Word {
    uint16_t field;
    std::string word;
    int32_t id;
    uint32_t record;
    // The defaulted comparison orders by field, word, id and then record, so the sorted word lists
    // can be compared as wholes.
    auto operator<=>(const Word&) const = default;
  };

  // The index's entries, decoded.
  std::vector<Word> Words() {
    std::vector<TreeEntry> entries;
    EXPECT_EQ(IndexFileWalker(*file_).CheckTree(kTextIndexSlot, entries), "");
    std::vector<Word> words;
    for (const TreeEntry& e : entries) {
      // Each key holds the field number from byte 1, the word from byte 3 and the record id from
      // byte 64. strnlen stops at 61 bytes, for a word that fills its space without a terminator.
      const char* text = reinterpret_cast<const char*>(e.key.data() + 3);
      words.push_back({DecodeKeyWord(e.key.data() + 1), std::string(text, strnlen(text, 61)),
                       DecodeKeyInt32(e.key.data() + 64), e.record});
    }
    return words;
  }
};

TEST_F(TextIndexTest, WordsEnterAndLeaveWithoutStopWordsOrRepeats) {
  TTextIndexer indexer(engine_, *file_);
  // A stop word, the repeated QUICK and fox, and punctuation all fall away, and words are stored
  // in upper case, once each per field and record.
  indexer.InsertWords(1, "The quick brown fox; the QUICK fox!", 7, 3);
  EXPECT_TRUE(indexer.ParamsLoaded());
  EXPECT_TRUE(indexer.StopWords().Contains("the"));
  const std::vector<Word> expected = {{1, "BROWN", 7, 3}, {1, "FOX", 7, 3}, {1, "QUICK", 7, 3}};
  EXPECT_EQ(Words(), expected);

  indexer.InsertWords(2, "a fox in a box", 8, 4);
  // "a" and "in" are dropped, so field 2 adds only FOX and BOX.
  EXPECT_EQ(Words().size(), 5u);  // FOX and BOX of field 2

  // Unchanged text: nothing to do. Changed text: only the difference moves.
  EXPECT_FALSE(indexer.UpdateWords(1, "quick brown fox", 7, "fox brown QUICK", 7, 3));
  EXPECT_TRUE(indexer.UpdateWords(1, "quick brown fox", 7, "quick red fox", 7, 3));
  std::vector<Word> words = Words();
  EXPECT_TRUE(std::count(words.begin(), words.end(), Word{1, "RED", 7, 3}));
  EXPECT_FALSE(std::count(words.begin(), words.end(), Word{1, "BROWN", 7, 3}));
  // A new RecordID replaces every key.
  EXPECT_TRUE(indexer.UpdateWords(1, "quick red fox", 7, "quick red fox", 9, 3));
  words = Words();
  EXPECT_TRUE(std::count(words.begin(), words.end(), Word{1, "RED", 9, 3}));
  EXPECT_FALSE(std::count(words.begin(), words.end(), Word{1, "RED", 7, 3}));

  indexer.DeleteWords(1, "quick red fox", 9, 3);
  indexer.DeleteWords(2, "a fox in a box", 8, 4);
  EXPECT_TRUE(Words().empty());
  // Once the last word goes, the index has no root page left.
  EXPECT_EQ(file_->RootOf(kTextIndexSlot), 0u);
  // Deleting words that are not there is a damaged index.
  EXPECT_EQ(EngineErrorOf([&] { indexer.DeleteWords(1, "fox", 9, 3); }), VARSEK_INDEXCORRUPT);
}

TEST_F(TextIndexTest, TheTablesParametersAndTheEngineHooksApply) {
  TTextIndexParams params;
  // The table's own parameters replace the defaults: FOX is the only stop word, only letters count
  // as word characters, and space and hyphen separate words.
  params.StopWords = {"FOX"};
  for (int c = 'a'; c <= 'z'; ++c) CharSetInclude(params.IncludeChars, uint8_t(c));
  for (int c = 'A'; c <= 'Z'; ++c) CharSetInclude(params.IncludeChars, uint8_t(c));
  CharSetInclude(params.SpaceChars, ' ');
  CharSetInclude(params.SpaceChars, '-');
  file_->WriteTextIndexParams(params);

  int filtered = 0;
  // The text filter runs once, for the Title field, and what it appends is indexed like the rest
  // of the text.
  engine_.OnTextIndexFilter = [&](std::string_view table, std::string_view field,
                                  std::string& text) {
    EXPECT_EQ(table, "ixtab");
    EXPECT_EQ(field, "Title");
    ++filtered;
    text += " extra";
  };
  // The token filter vetoes single words after splitting; here it drops "skip".
  engine_.OnTextIndexTokenFilter = [](std::string_view, std::string_view, std::string_view token,
                                      bool& include) { include = token != "skip"; };
  TTextIndexer indexer(engine_, *file_);
  indexer.InsertWords(1, "the fox-hunt skip x1y", 1, 1);
  EXPECT_EQ(filtered, 1);
  // "the" is no stop word here, "fox" is; digits are not included and vanish from the word.
  const std::vector<Word> expected = {
      {1, "EXTRA", 1, 1}, {1, "HUNT", 1, 1}, {1, "THE", 1, 1}, {1, "XY", 1, 1}};
  EXPECT_EQ(Words(), expected);
  engine_.OnTextIndexFilter = nullptr;
  engine_.OnTextIndexTokenFilter = nullptr;
}

TEST_F(TextIndexTest, ManyDocumentsKeepTheIndexInStep) {
  std::mt19937 rng(3);
  std::vector<std::string> vocabulary;
  for (int i = 0; i < 400; ++i) {
    std::string word;
    // The 400 words are 2 to 15 letters long, so repeats within and across documents are common.
    for (int k = 0, n = 2 + int(rng() % 14); k < n; ++k) word += char('a' + rng() % 26);
    vocabulary.push_back(word);
  }
  auto document = [&] {
    std::string text;
    for (int k = 0, n = int(rng() % 30); k < n; ++k) text += vocabulary[rng() % 400] + " ";
    return text;
  };
  struct Doc {
    int16_t field;
    std::string text;
    int32_t id;
    uint32_t record;
  };
  auto indexer = std::make_unique<TTextIndexer>(engine_, *file_);
  std::vector<Doc> docs;
  // The expected keys come from WordKeys in 68-byte records, read at the same offsets as in Words.
  // Each document's words are expanded separately and sorted together.
  auto expected = [&] {
    std::vector<Word> words;
    std::vector<uint8_t> keys;
    for (const Doc& d : docs) {
      indexer->WordKeys(d.field, d.text, d.id, keys);
      for (size_t at = 0; at < keys.size(); at += 68) {
        const char* text = reinterpret_cast<const char*>(keys.data() + at + 3);
        words.push_back({uint16_t(d.field), std::string(text, strnlen(text, 61)), d.id, d.record});
      }
    }
    std::sort(words.begin(), words.end());
    return words;
  };
  int32_t last_id = 0;
  for (int step = 0; step < 1500; ++step) {
    const int r = int(rng() % 10);
    if (r < 5 || docs.empty()) {
      // Field 1 or 2 is picked at random, and record number and id grow together.
      Doc d{int16_t(1 + rng() % 2), document(), ++last_id, uint32_t(last_id)};
      indexer->InsertWords(d.field, d.text, d.id, d.record);
      docs.push_back(d);
    } else if (r < 8) {
      size_t i = rng() % docs.size();
      indexer->DeleteWords(docs[i].field, docs[i].text, docs[i].id, docs[i].record);
      docs[i] = docs.back();
      docs.pop_back();
    } else {
      Doc& d = docs[rng() % docs.size()];
      std::string text = document();
      // The update keeps the document's id, so only the words that differ between old and new text
      // move.
      indexer->UpdateWords(d.field, d.text, d.id, text, d.id, d.record);
      d.text = text;
    }
    if (step % 300 == 299) {
      std::vector<Word> words = Words();
      std::sort(words.begin(), words.end());
      ASSERT_EQ(words, expected()) << step;
      ASSERT_EQ(IndexFileWalker(*file_).CheckAll(), "");
      // After each check the file is reopened and a new indexer is built over it, so the
      // parameters are loaded again from the file.
      Reopen();
      indexer = std::make_unique<TTextIndexer>(engine_, *file_);
    }
  }
  uint32_t count = 0;
  TIndexTree tree(*file_, kTextIndexSlot);
  ASSERT_EQ(tree.CountKeys(count), TTreeStep::Ok);
  EXPECT_EQ(count, expected().size());
  // The text index keeps no per-subtree counts, which Counted reports as false.
  EXPECT_FALSE(tree.Counted());
  TKeyPosition position;
  ASSERT_EQ(tree.SeekSequence(count, position), TTreeStep::Ok);
  // SeekSequence still positions on an entry, but Sequence stays 0 because this index has no
  // ordinal positions.
  EXPECT_EQ(position.Sequence, 0u);  // the full-text index keeps no positions
}

}  // namespace
}  // namespace varsek
