/*
 * Tests the index page codec against independent models: TPageContent holds a page's entries (key,
 * child or record pointer, subtree count) behind a 13-byte header and converts them to and from a
 * fixed-size image. Leaf entries may be shortened by a count of bytes shared with the previous key
 * and a count of dropped trailing zeros. ReferenceImage rebuilds the expected image straight from
 * those layout rules, and sorted vectors of Entry serve as the model that random inserts,
 * removals, key replacements, splits, merges and redistributions must match. Loading damaged
 * images must fail cleanly. Further tests cover the index file header, its page-number checks and
 * the text-index parameter stream, which is cut into page-sized areas.
 */
#include "engine/storage/index_page.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "engine/util/error_codes.h"
#include "engine/util/little_endian.h"

namespace varsek {
namespace {

using Bytes = std::vector<uint8_t>;

// Turns pairs of hex digits into bytes, so expected images can be written with spaces between
// fields; a trailing odd digit is ignored.
Bytes FromHex(const std::string& hex) {
  Bytes bytes;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) {
    // A space moves the index back one before the loop adds two, so the next pair starts right
    // after the space: "0a 0b" reads "0a" at 0, sees the space at 2, and reads "0b" at 3.
    if (hex[i] == ' ') {
      --i;
      continue;
    }
    bytes.push_back(uint8_t(std::stoul(hex.substr(i, 2), nullptr, 16)));
  }
  return bytes;
}

// Writes two lowercase digits per byte, high nibble first, so 0x2A becomes "2a"; images are
// compared as strings so that a failure prints readable bytes.
std::string ToHex(const uint8_t* bytes, size_t length) {
  static const char kDigits[] = "0123456789abcdef";
  std::string hex;
  for (size_t i = 0; i < length; ++i) {
    hex += kDigits[bytes[i] >> 4];
    hex += kDigits[bytes[i] & 15];
  }
  return hex;
}

// Builds a page shape with the 1024-byte page most tests use; the random tests pass 16384 to fit
// keys of 300 bytes.
TPageShape Shape(uint16_t key_length, uint8_t compression, bool unique, uint32_t page_size = 1024,
                 bool text_index = false) {
  TPageShape shape;
  shape.KeyLength = key_length;
  shape.KeyCompression = compression;
  shape.Unique = unique;
  shape.TextIndex = text_index;
  shape.PageSize = page_size;
  return shape;
}

// Returns a three-way comparator over exactly one key length; memcmp orders bytes as unsigned
// values, so keys written big-endian sort in numeric order.
auto ByteOrder(size_t length) {
  return [length](const uint8_t* a, const uint8_t* b) { return std::memcmp(a, b, length); };
}

// A page as the model holds it: the entries in order.
struct Entry {
  // The full, uncompressed key of KeyLength bytes, exactly as Key(i) returns it.
  Bytes key;
  uint32_t pointer = 0;
  // Subtree count; the model keeps 0 for leaves because EntriesOf reads counts only on branches.
  uint32_t count = 0;
};

// The page image written straight from the layout rules, independently of TPageContent.
Bytes ReferenceImage(const TPageShape& shape, uint8_t type, uint32_t prev, uint32_t next,
                     const std::vector<Entry>& entries, uint32_t* used_bytes = nullptr) {
  // Starts from zeros so every byte after the last entry is zero, which the stored image must
  // match.
  Bytes image(shape.PageSize, 0);
  // Only the two leaf types are compressed; branch entries are always written whole.
  const bool leaf = type == kPageLeaf || type == kPageRootLeaf;
  // Branch entries carry a 4-byte subtree count after the pointer, except in a text index.
  const bool counts = !leaf && !shape.TextIndex;
  // The shape's compression applies only to leaves; a branch behaves as compression 0 even on a
  // compressed index.
  const uint8_t c = leaf ? shape.KeyCompression : 0;
  // Codes 1 and 3 store a shared-prefix byte per entry; codes 2 and 3 store a trailing-zero byte;
  // code 3 stores both, the shared byte first.
  const bool dup = c == 1 || c == 3;
  const bool trail = c == 2 || c == 3;
  const size_t l = shape.KeyLength;
  // Entries start after the header: type at 0, key count at 1, previous page at 3, next page at 7
  // and used bytes at 11.
  size_t o = 13;
  uint32_t used = 0;
  for (size_t k = 0; k < entries.size(); ++k) {
    const Bytes& key = entries[k].key;
    size_t d = 0, t = 0;
    // The first entry never shares bytes, and the count stops at the key length and at 254, so it
    // always fits one byte below 255.
    if (dup && k > 0) {
      while (d < l && d < 254 && key[d] == entries[k - 1].key[d]) ++d;
    }
    // With both counts the zero scan may not reach into the shared prefix, because those bytes are
    // not written at all.
    size_t from = c == 3 ? d : 0;
    size_t zeros_end = l;
    // A unique key counts zeros up to its end. A non-unique key keeps its last 4 bytes and counts
    // zeros only before them, and only when at least 5 bytes follow the shared prefix: with length
    // 9 and 8 shared bytes, 1 < 5, so no zeros are dropped.
    if (trail && (shape.Unique || l - from >= 5)) {
      zeros_end = shape.Unique ? l : l - 4;
      while (t < 254 && zeros_end - t > from && key[zeros_end - t - 1] == 0) ++t;
    }
    // Remembered to measure this entry's encoded size for the used-byte total.
    size_t start = o;
    if (dup) image[o++] = uint8_t(d);
    if (trail) image[o++] = uint8_t(t);
    // The written key bytes run from the end of the shared prefix to the first dropped zero; for a
    // unique key zeros_end is l and the next loop writes nothing.
    for (size_t b = d; b < zeros_end - t; ++b) image[o++] = key[b];
    // The 4-byte suffix of a non-unique key follows the body even when it is all zeros.
    for (size_t b = zeros_end; b < l; ++b) image[o++] = key[b];
    le::PutU32(&image[o], entries[k].pointer);
    o += 4;
    if (counts) {
      le::PutU32(&image[o], entries[k].count);
      o += 4;
    }
    // Used bytes count entry bytes only, not the header, and stay 0 on uncompressed pages. Example
    // with dup bytes: 1+8+4, 1+6+4 and 1+1+4 give the 13+11+6 of the fixed test.
    if (c != 0) used += uint32_t(o - start);
  }
  image[0] = type;
  le::PutU16(&image[1], uint16_t(entries.size()));
  le::PutU32(&image[3], prev);
  le::PutU32(&image[7], next);
  le::PutU16(&image[11], uint16_t(used));
  // The optional out-parameter lets callers check UsedBytes without comparing a whole image.
  if (used_bytes != nullptr) *used_bytes = used;
  return image;
}

// InsertEntry takes the position by reference and leaves it at the new entry, so starting after
// the last entry appends every model entry in its given order.
void Fill(TPageContent& page, const std::vector<Entry>& entries) {
  uint16_t position = page.KeyCount();
  for (const Entry& entry : entries) {
    page.InsertEntry(position, entry.key.data(), entry.pointer, entry.count);
  }
}

// Positions are 1-based. Each key is read back in full, whatever compression the page uses, so the
// result can be compared with the model directly.
std::vector<Entry> EntriesOf(const TPageContent& page) {
  std::vector<Entry> entries;
  const size_t l = page.Shape().KeyLength;
  for (uint16_t i = 1; i <= page.KeyCount(); ++i) {
    // Leaves report counts of their own, so they are read only on branches to keep leaf entries
    // equal to a model count of 0.
    entries.push_back({Bytes(page.Key(i), page.Key(i) + l), page.Pointer(i),
                       page.IsBranch() ? page.SubtreeCount(i) : 0});
  }
  return entries;
}

// Compares key bytes, pointer and count of each entry in order; a size difference fails at once.
bool SameEntries(const std::vector<Entry>& a, const std::vector<Entry>& b) {
  if (a.size() != b.size()) return false;
  for (size_t k = 0; k < a.size(); ++k) {
    if (a[k].key != b[k].key || a[k].pointer != b[k].pointer || a[k].count != b[k].count) {
      return false;
    }
  }
  return true;
}

// The buffer starts as 0xEE so any byte StoreToImage leaves unwritten stands out against the zeros
// the layout expects. EXPECT rather than ASSERT lets the helper still return the image.
Bytes Store(TPageContent& page) {
  Bytes image(page.Shape().PageSize, 0xEE);
  EXPECT_EQ(page.StoreToImage(image.data()), VARSEK_NONE);
  return image;
}

// ---------------------------------------------------------------------------------------------
// Encoded leaves with fixed expected bytes.

struct FixedCase {
  // Label shown through SCOPED_TRACE when a case fails.
  const char* name;
  uint16_t keyLength;
  bool unique;
  uint8_t compression;
  std::vector<std::string> keys;  // hex
  // Expected UsedBytes: the sum of the encoded entry sizes, written as one addend per entry.
  uint16_t usedBytes;
  // Hex of the entry area, with spaces between the count bytes, key bytes and pointer of each
  // entry.
  std::string entriesHex;  // the entry area up to the last entry
};

TEST(IndexPageEncoding, LeafInEachCompressionHasTheExpectedBytes) {
  // Unique keys: K1 41 42 43 00.., K2 41 42 44 45 00.., K3 shares 7 bytes with K2.
  const std::vector<std::string> unique = {"4142430000000000", "4142444500000000",
                                           "4142444500000007"};
  // Non-unique: 5 bytes of segment plus the RecordID suffix 00 00 00 05 / 00 00 00 06.
  const std::vector<std::string> non_unique = {"014100000000000005", "014100000000000006"};
  // Worked "full": 414243 plus five zeros has no shared bytes and 5 dropped zeros, so 2+3+4 = 9;
  // 41424445... shares 2 bytes and drops 4, so 2+2+4 = 8; the last key shares 7 and keeps its
  // final 07, so 2+1+4 = 7.
  const FixedCase cases[] = {
      {"none", 8, true, kCompressionNone, unique, 0,
       "4142430000000000 01000000"
       "4142444500000000 02000000"
       "4142444500000007 03000000"},
      {"dupbyte", 8, true, kCompressionDupByte, unique, 13 + 11 + 6,
       "00 4142430000000000 01000000"
       "02 444500000000 02000000"
       "07 07 03000000"},
      {"trailbyte", 8, true, kCompressionTrailByte, unique, 8 + 9 + 13,
       "05 414243 01000000"
       "04 41424445 02000000"
       "00 4142444500000007 03000000"},
      {"full", 8, true, kCompressionFull, unique, 9 + 8 + 7,
       "0005 414243 01000000"
       "0204 4445 02000000"
       "0700 07 03000000"},
      // The suffix stays even though it holds zeros; the zeros before it are dropped.
      {"trailbyte non-unique", 9, false, kCompressionTrailByte, non_unique, 11 + 11,
       "03 0141 00000005 01000000"
       "03 0141 00000006 02000000"},
      // d = 8 leaves fewer than 5 bytes: no trailing zeros are counted.
      {"full non-unique", 9, false, kCompressionFull, non_unique, 12 + 7,
       "0003 0141 00000005 01000000"
       "0800 06 02000000"},
  };
  // Each case fixes prev and next to known values so the header bytes can be checked alongside the
  // entries.
  for (const FixedCase& c : cases) {
    SCOPED_TRACE(c.name);
    TPageShape shape = Shape(c.keyLength, c.compression, c.unique);
    TPageContent page;
    page.Init(shape);
    page.SetPageType(kPageRootLeaf);
    page.SetPrevPage(0x11223344);
    page.SetNextPage(7);
    std::vector<Entry> entries;
    // Pointers 1, 2, 3 follow the key order, so each pointer in the hex names its entry.
    for (size_t k = 0; k < c.keys.size(); ++k)
      entries.push_back({FromHex(c.keys[k]), uint32_t(k + 1)});
    Fill(page, entries);
    EXPECT_EQ(page.UsedBytes(), c.usedBytes);

    Bytes image = Store(page);
    Bytes expected_area = FromHex(c.entriesHex);
    // The first 11 header bytes are checked against literal hex (key count little-endian, so "0"
    // plus one digit covers counts below 10); the used-byte field is copied from the image and
    // checked on its own below.
    EXPECT_EQ(
        ToHex(image.data(), 13),
        ToHex(FromHex("03 0" + std::to_string(c.keys.size()) + "00 44332211 07000000").data(), 11) +
            ToHex(image.data() + 11, 2));
    EXPECT_EQ(le::GetU16(&image[11]), c.usedBytes);
    EXPECT_EQ(ToHex(image.data() + 13, expected_area.size()),
              ToHex(expected_area.data(), expected_area.size()));
    // Everything past the last entry must be zero, so a store may not leave old or 0xEE bytes
    // behind.
    EXPECT_TRUE(std::all_of(image.begin() + 13 + expected_area.size(), image.end(),
                            [](uint8_t b) { return b == 0; }));

    // Loading the stored image must give back the same entries and a page equal to the original,
    // and a freshly loaded page is not dirty.
    TPageContent loaded;
    loaded.Init(shape);
    ASSERT_EQ(loaded.LoadFromImage(image.data()), VARSEK_NONE);
    EXPECT_TRUE(SameEntries(EntriesOf(loaded), entries));
    EXPECT_TRUE(loaded.SameAs(page));
    EXPECT_FALSE(loaded.Dirty());
  }
}

TEST(IndexPageEncoding, BranchEntriesCarrySubtreeCountsExceptInTheTextIndex) {
  // Two keys that differ only in their fourth byte, with counts 40 and 7, so the total is 47.
  std::vector<Entry> entries = {{FromHex("0102030400"), 9, 40}, {FromHex("0102030500"), 12, 7}};
  // The same shape with and without the text-index flag; only the count field should differ.
  for (bool text : {false, true}) {
    SCOPED_TRACE(text ? "text index" : "counted");
    // FULL compression is requested, yet branch pages store keys whole, as the expected hex shows.
    TPageShape shape = Shape(5, kCompressionFull, true, 1024, text);
    TPageContent page;
    page.Init(shape);
    page.SetPageType(kPageBranch);
    Fill(page, entries);
    Bytes image = Store(page);
    // Counted entries take 5+4+4 = 13 bytes and text-index entries 5+4 = 9; 0x28 is 40 and 0x0c is
    // 12.
    std::string expected = text ? "0102030400 09000000 0102030500 0c000000"
                                : "0102030400 09000000 28000000 0102030500 0c000000 07000000";
    Bytes area = FromHex(expected);
    EXPECT_EQ(ToHex(image.data() + 13, area.size()), ToHex(area.data(), area.size()));
    EXPECT_EQ(le::GetU16(&image[11]), 0);  // UsedBytes: branch pages are not compressed
    EXPECT_EQ(page.PageKeyTotal(), text ? 0u : 47u);
    EXPECT_EQ(page.SubtreeCount(2), text ? 0u : 7u);
    // Capacity is the 1011-byte entry area (1024 minus the 13-byte header) divided by the fixed
    // entry size: 77 counted or 112 text entries.
    EXPECT_EQ(page.Capacity(), text ? 1011u / 9 : 1011u / 13);
  }
}

// ---------------------------------------------------------------------------------------------
// Randomized round trip against a sorted model.

struct RandomConfig {
  // Used in the test name through the INSTANTIATE_TEST_SUITE_P name generator.
  const char* name;
  uint8_t compression;
  uint32_t pageSize;
  uint16_t keyLength;
  bool unique;  // false: non-unique index with a RecordID suffix and repeated keys
  // Page type the page is set to; kPageBranch gives random subtree counts and switches off the
  // 254-limit checks.
  uint8_t type;
};

// Deterministic key source: one mt19937 drives the keys, the pointers and the test's own choices,
// so each config replays the same sequence.
class KeyMaker {
 public:
  // Three families of random bytes between 0x30 and 0x57; keys copied from one family share long
  // prefixes with each other.
  KeyMaker(uint32_t seed, uint16_t key_length, bool unique)
      : random_(seed), length_(key_length), unique_(unique) {
    for (auto& family : families_) {
      family.resize(key_length);
      for (auto& b : family) b = uint8_t(0x30 + random_() % 40);
    }
  }

  // Keys from a few families with long shared prefixes and zero tails, so that every count
  // (shared bytes, dropped zeros, their 254 limits) occurs.
  Bytes Next() {
    // The body excludes the 4-byte suffix of a non-unique key.
    size_t body = unique_ ? length_ : length_ - 4u;
    Bytes key(length_, 0);
    const Bytes& family = families_[random_() % families_.size()];
    // Any prefix length from 0 to the whole body, so shared prefixes and zero tails of every
    // length occur; with 300-byte keys both exceed 254.
    size_t prefix = random_() % (body + 1);
    std::copy(family.begin(), family.begin() + prefix, key.begin());
    // Up to two bytes of 0x41..0x43 after the prefix, never past the body; the rest of the body
    // stays zero.
    size_t extra = std::min<size_t>(random_() % 3, body - prefix);
    for (size_t k = 0; k < extra; ++k) key[prefix + k] = uint8_t(0x41 + random_() % 3);
    if (!unique_) {
      // The suffix is three zero bytes and a final byte of 0..2, so equal bodies give duplicate
      // keys or keys differing only in the suffix.
      for (size_t k = body; k < length_; ++k)
        key[k] = k + 1 == length_ ? uint8_t(random_() % 3) : 0;
    }
    return key;
  }
  // Pointers are random full 32-bit values, so every byte of the pointer field gets exercised.
  uint32_t Pointer() { return uint32_t(random_()); }
  // Exposes the shared generator so the tests' choices stay part of the same reproducible
  // sequence.
  std::mt19937& Random() { return random_; }

 private:
  std::mt19937 random_;
  uint16_t length_;
  bool unique_;
  std::array<Bytes, 3> families_;
};

// Checks one page against its model in every way the tests rely on: the entries, their order, the
// size figures and a byte-exact store, reload and second store.
void CheckAgainstModel(TPageContent& page, const std::vector<Entry>& model) {
  const TPageShape& shape = page.Shape();
  ASSERT_EQ(page.KeyCount(), model.size());
  ASSERT_TRUE(SameEntries(EntriesOf(page), model));
  for (uint16_t i = 2; i <= page.KeyCount(); ++i) {
    // Entries must never descend; equal keys are allowed for non-unique indexes.
    ASSERT_LE(std::memcmp(page.Key(i - 1), page.Key(i), shape.KeyLength), 0);
  }
  uint32_t used = 0;
  Bytes expected =
      ReferenceImage(shape, page.PageType(), page.PrevPage(), page.NextPage(), model, &used);
  ASSERT_EQ(page.UsedBytes(), used);
  // A compressed leaf encodes exactly its used bytes; any other page uses a fixed size per entry,
  // key plus pointer plus a count when the page has them.
  uint32_t encoded =
      page.IsCompressedLeaf()
          ? used
          : uint32_t(model.size()) * (shape.KeyLength + (page.HasSubtreeCounts() ? 8 : 4));
  ASSERT_EQ(page.EncodedBytes(), encoded);
  // Free bytes are signed so that an overfull page would show a negative value instead of
  // wrapping.
  ASSERT_EQ(page.FreeBytes(), int32_t(shape.EntryArea()) - int32_t(encoded));
  ASSERT_FALSE(page.IsOverfull());

  Bytes image = Store(page);
  ASSERT_TRUE(image == expected) << "stored page differs from the layout";
  TPageContent loaded;
  loaded.Init(shape);
  ASSERT_EQ(loaded.LoadFromImage(image.data()), VARSEK_NONE);
  ASSERT_TRUE(loaded.SameAs(page));
  // Storing the loaded page must repeat the image exactly, so loading loses nothing that storing
  // writes.
  Bytes again = Store(loaded);
  ASSERT_TRUE(again == image);
}

class IndexPageRandom : public ::testing::TestWithParam<RandomConfig> {};

TEST_P(IndexPageRandom, InsertRemoveReplaceMatchTheModel) {
  const RandomConfig& config = GetParam();
  // Every config in kRandomConfigs has to form a valid shape before the page is used.
  TPageShape shape = Shape(config.keyLength, config.compression, config.unique, config.pageSize);
  ASSERT_TRUE(shape.IsValid());
  // The seed depends on the config so each parameter sees different keys, yet every run repeats
  // them.
  KeyMaker maker(1234 + config.compression * 7 + config.pageSize + config.unique, config.keyLength,
                 config.unique);
  auto& random = maker.Random();
  auto compare = ByteOrder(config.keyLength);
  const bool branch = config.type == kPageBranch;

  TPageContent page;
  page.Init(shape);
  page.SetPageType(config.type);
  std::vector<Entry> model;
  // The counters prove afterwards that the random run really filled the page, removed and replaced
  // entries, and reached the count limits.
  int overflows = 0, removals = 0, replacements = 0, max_duplicates = 0, max_trailing = 0;

  // Grow until the page is full, shrink to a third, and again.
  bool growing = true;
  // 200 batches of 40 operations, with a full model check after each batch.
  for (int batch = 0; batch < 200; ++batch) {
    for (int op = 0; op < 40; ++op) {
      // While shrinking, growth resumes once more than two thirds of the entry area is free, so
      // the page swings between full and about a third full.
      if (!growing && page.FreeBytes() > int32_t(shape.EntryArea() * 2 / 3)) growing = true;
      int dice = int(random() % 100);
      // Growing: 85% inserts and the rest replacements. Shrinking: 20% inserts, 65% removals, 15%
      // replacements. An empty page always inserts.
      bool insert = model.empty() || dice < (growing ? 85 : 20);
      if (insert) {
        Entry entry{maker.Next(), maker.Pointer(), branch ? uint32_t(random() % 1000) : 0};
        // SearchLast gives the last entry not above the key; inserting after it keeps the order
        // and places a duplicate after its equals.
        TPageSearch found = page.SearchLast(entry.key.data(), compare);
        if (config.unique && found.Exact) continue;
        uint16_t position = found.Position;
        page.InsertEntry(position, entry.key.data(), entry.pointer, entry.count);
        // InsertEntry must move the position to the new entry, one past the search result.
        ASSERT_EQ(position, found.Position + 1);
        // An insert that overfills the page is undone and turns the run to shrinking, so the page
        // never stays overfull.
        if (page.IsOverfull()) {
          ++overflows;
          growing = false;
          page.RemoveEntry(position);
        } else {
          model.insert(model.begin() + (position - 1), entry);
        }
      } else if (dice < 85 || model.size() < 2) {
        uint16_t position = uint16_t(1 + random() % model.size());
        page.RemoveEntry(position);
        model.erase(model.begin() + (position - 1));
        ++removals;
      } else {
        // Replace with a key that keeps the order: the neighbour's (repeated keys) or its own
        // (read from the page itself).
        uint16_t position = uint16_t(2 + random() % (model.size() - 1));
        uint16_t source = config.unique ? position : uint16_t(position - 1);
        page.ReplaceKey(position, page.Key(source));
        // A changed key can change how its neighbours encode and overfill the page, so the old key
        // from the model is put back.
        if (page.IsOverfull()) {
          page.ReplaceKey(position, model[position - 1].key.data());
        } else {
          model[position - 1].key = model[source - 1].key;
          ++replacements;
        }
      }
    }
    ASSERT_NO_FATAL_FAILURE(CheckAgainstModel(page, model)) << "batch " << batch;
    for (uint16_t i = 1; i <= page.KeyCount(); ++i) {
      // Both counts are read per entry to find the largest values the random keys produced.
      max_duplicates = std::max(max_duplicates, int(page.DuplicateCount(i)));
      max_trailing = std::max(max_trailing, int(page.TrailingZeroCount(i)));
    }
  }
  // Long keys reach the 254 limits of both counts wherever the compression uses them.
  const bool uses_duplicates =
      config.compression == kCompressionDupByte || config.compression == kCompressionFull;
  const bool uses_trailing =
      config.compression == kCompressionTrailByte || config.compression == kCompressionFull;
  // Only 300-byte leaf keys can reach 254; there the maximum must be exactly 254 where the
  // compression uses the count and 0 where it does not.
  if (!branch && config.keyLength > 254) {
    EXPECT_EQ(max_duplicates, uses_duplicates ? 254 : 0);
    EXPECT_EQ(max_trailing, uses_trailing ? 254 : 0);
  }
  // More than one overflow shows the page filled, emptied to a third and filled again.
  EXPECT_GT(overflows, 1) << "the page did not fill up twice";
  EXPECT_GT(removals, 500);
  EXPECT_GT(replacements, 50);
}

TEST_P(IndexPageRandom, SplitKeepsEveryEntryAndLeavesNeitherPageOverfull) {
  const RandomConfig& config = GetParam();
  TPageShape shape = Shape(config.keyLength, config.compression, config.unique, config.pageSize);
  // A separate seed from the first test, so splits see other keys.
  KeyMaker maker(99 + config.compression, config.keyLength, config.unique);
  auto compare = ByteOrder(config.keyLength);
  // Four independent rounds, each filling a new root page and splitting it once.
  for (int round = 0; round < 4; ++round) {
    TPageContent page, right;
    page.Init(shape);
    // A root type is used so the test can check that Split turns both halves into plain leaves or
    // branches.
    page.SetPageType(config.type == kPageBranch ? kPageRootBranch : kPageRootLeaf);
    page.SetPrevPage(3);
    page.SetNextPage(9);
    std::vector<Entry> model;
    // The insert that overfills the page stays in, so Split receives an overfull page, as it would
    // during an insert.
    while (!page.IsOverfull()) {
      Entry entry{maker.Next(), maker.Pointer(), config.type == kPageBranch ? 5u : 0u};
      TPageSearch found = page.SearchLast(entry.key.data(), compare);
      if (config.unique && found.Exact) continue;
      uint16_t position = found.Position;
      page.InsertEntry(position, entry.key.data(), entry.pointer, entry.count);
      model.insert(model.begin() + (position - 1), entry);
    }
    const size_t n = model.size();
    // The numbers passed show up as the right page's previous page (4) and the left page's next
    // page (12); the left keeps its previous page 3 and the right takes over next page 9.
    ASSERT_EQ(page.Split(right, 4, 12), VARSEK_NONE);
    EXPECT_EQ(page.PageType(), config.type == kPageBranch ? kPageBranch : kPageLeaf);
    EXPECT_EQ(right.PageType(), page.PageType());
    EXPECT_EQ(page.PrevPage(), 3u);
    EXPECT_EQ(page.NextPage(), 12u);
    EXPECT_EQ(right.PrevPage(), 4u);
    EXPECT_EQ(right.NextPage(), 9u);
    EXPECT_TRUE(page.Dirty());
    EXPECT_TRUE(right.Dirty());
    // Uncompressed pages split by count, with the extra entry staying left; compressed leaves may
    // move entries by bytes, so only the combined entries are checked for them.
    if (!page.IsCompressedLeaf()) {
      EXPECT_EQ(page.KeyCount(), n - n / 2);
      EXPECT_EQ(right.KeyCount(), n / 2);
    }
    std::vector<Entry> joined = EntriesOf(page);
    std::vector<Entry> right_entries = EntriesOf(right);
    joined.insert(joined.end(), right_entries.begin(), right_entries.end());
    // Left then right must hold exactly the model, in order, with nothing lost or doubled.
    EXPECT_TRUE(SameEntries(joined, model));
    ASSERT_NO_FATAL_FAILURE(CheckAgainstModel(
        page, std::vector<Entry>(model.begin(), model.begin() + page.KeyCount())));
    ASSERT_NO_FATAL_FAILURE(
        CheckAgainstModel(right, std::vector<Entry>(model.begin() + page.KeyCount(), model.end())));
    // The first entry of the new page has no predecessor on its page, so it must share no bytes.
    if (right.IsCompressedLeaf()) {
      EXPECT_EQ(right.DuplicateCount(1), 0);
    }
  }
}

// Small pages with 20-byte keys fill quickly; 16384-byte pages with 300-byte keys let the shared
// and zero counts reach 254. Both index kinds are tried for every compression, plus two branch
// configs.
const RandomConfig kRandomConfigs[] = {
    {"none_small", kCompressionNone, 1024, 20, true, kPageLeaf},
    {"none_small_dup", kCompressionNone, 1024, 20, false, kPageLeaf},
    {"dupbyte_small", kCompressionDupByte, 1024, 20, true, kPageLeaf},
    {"dupbyte_small_dup", kCompressionDupByte, 1024, 20, false, kPageLeaf},
    {"trailbyte_small", kCompressionTrailByte, 1024, 20, true, kPageLeaf},
    {"trailbyte_small_dup", kCompressionTrailByte, 1024, 20, false, kPageLeaf},
    {"full_small", kCompressionFull, 1024, 20, true, kPageLeaf},
    {"full_small_dup", kCompressionFull, 1024, 20, false, kPageLeaf},
    {"none_large", kCompressionNone, 16384, 300, true, kPageLeaf},
    {"none_large_dup", kCompressionNone, 16384, 300, false, kPageLeaf},
    {"dupbyte_large", kCompressionDupByte, 16384, 300, true, kPageLeaf},
    {"dupbyte_large_dup", kCompressionDupByte, 16384, 300, false, kPageLeaf},
    {"trailbyte_large", kCompressionTrailByte, 16384, 300, true, kPageLeaf},
    {"trailbyte_large_dup", kCompressionTrailByte, 16384, 300, false, kPageLeaf},
    {"full_large", kCompressionFull, 16384, 300, true, kPageLeaf},
    {"full_large_dup", kCompressionFull, 16384, 300, false, kPageLeaf},
    {"branch_small", kCompressionFull, 1024, 20, true, kPageBranch},
    {"branch_large_dup", kCompressionFull, 16384, 300, false, kPageBranch},
};

// A store after every few changes encodes only what changed; the image must still be the
// whole-page encoding, byte for byte. Entries also move to and from a neighbour (merges and
// redistribution), and the page is sometimes loaded again from its own image, so that the
// changes start from a loaded page as well as from a stored one.
TEST_P(IndexPageRandom, StoresAfterFewChangesEqualTheWholePageEncoding) {
  const RandomConfig& config = GetParam();
  // Const shape here, because check and ReferenceImage use it throughout the test.
  const TPageShape shape =
      Shape(config.keyLength, config.compression, config.unique, config.pageSize);
  KeyMaker maker(99 + config.compression * 11 + config.pageSize + config.unique, config.keyLength,
                 config.unique);
  auto& random = maker.Random();
  auto compare = ByteOrder(config.keyLength);
  const bool branch = config.type == kPageBranch;

  TPageContent page, neighbour;
  page.Init(shape);
  page.SetPageType(config.type);
  neighbour.Init(shape);
  neighbour.SetPageType(config.type);
  std::vector<Entry> model, neighbour_model;
  // Keys of the neighbour (the right sibling) start above every family of KeyMaker; once
  // entries have moved the two pages need not stay in order, which their encoding ignores.
  const auto right_key = [&] {
    Bytes key = maker.Next();
    key[0] = uint8_t(0x70 + random() % 8);
    return key;
  };
  // Each store is compared with the whole-page reference image; the mismatch offset helps find
  // which entry went stale.
  const auto check = [&](TPageContent& p, const std::vector<Entry>& m) {
    ASSERT_FALSE(p.IsOverfull());
    const Bytes expected = ReferenceImage(shape, p.PageType(), p.PrevPage(), p.NextPage(), m);
    const Bytes image = Store(p);
    ASSERT_TRUE(image == expected)
        << "first difference at byte "
        << (std::mismatch(image.begin(), image.end(), expected.begin()).first - image.begin());
  };
  // Counters confirm that moves, reloads and truncations actually happened often enough to matter.
  int stores = 0, moves = 0, reloads = 0, truncations = 0;
  for (int round = 0; round < 3000; ++round) {
    // One to three changes before each store, so every store follows only a few changes to the
    // last stored state.
    const int changes = 1 + int(random() % 3);
    for (int c = 0; c < changes; ++c) {
      const int dice = int(random() % 100);
      // 45% inserts; an empty page always inserts.
      if (model.empty() || dice < 45) {
        Entry entry{maker.Next(), maker.Pointer(), branch ? uint32_t(random() % 1000) : 0};
        const TPageSearch found = page.SearchLast(entry.key.data(), compare);
        if (config.unique && found.Exact) continue;
        uint16_t position = found.Position;
        page.InsertEntry(position, entry.key.data(), entry.pointer, entry.count);
        if (page.IsOverfull()) {
          page.RemoveEntry(position);
          // Full: make room at random places.
          for (int k = 0; k < 8 && !model.empty(); ++k) {
            const uint16_t at = uint16_t(1 + random() % model.size());
            page.RemoveEntry(at);
            model.erase(model.begin() + (at - 1));
          }
        } else {
          model.insert(model.begin() + (position - 1), entry);
        }
      } else if (dice < 65) {
        const uint16_t at = uint16_t(1 + random() % model.size());
        page.RemoveEntry(at);
        model.erase(model.begin() + (at - 1));
      } else if (dice < 75) {
        const uint16_t at = uint16_t(1 + random() % model.size());
        const uint32_t pointer = maker.Pointer();
        page.SetPointer(at, pointer);
        model[at - 1].pointer = pointer;
      } else if (dice < 85) {
        const uint16_t at = uint16_t(1 + random() % model.size());
        switch (random() % 3) {
          case 0:
            // Count changes are made on every page kind but enter the model only on branches;
            // leaves must ignore them, and the image proves that nothing changed.
            page.IncSubtreeCount(at);
            if (branch) ++model[at - 1].count;
            break;
          case 1:
            page.DecSubtreeCount(at);
            if (branch) --model[at - 1].count;
            break;
          default: {
            const uint32_t count = uint32_t(random() % 5000);
            page.SetSubtreeCount(at, count);
            if (branch) model[at - 1].count = count;
          }
        }
      } else if (dice < 90 && model.size() > 1) {
        // A key between its neighbours (or equal to one): the order stays.
        const uint16_t at = uint16_t(2 + random() % (model.size() - 1));
        const uint16_t source = random() % 2 ? at : uint16_t(at - 1);
        page.ReplaceKey(at, page.Key(source));
        if (page.IsOverfull()) {
          page.ReplaceKey(at, model[at - 1].key.data());
        } else {
          model[at - 1].key = model[source - 1].key;
        }
      } else if (dice < 93) {
        // Keeps between size minus size/4 and size entries; with 10 entries the drop is 0, 1 or 2.
        const uint16_t keep = uint16_t(model.size() - random() % (model.size() / 4 + 1));
        page.SetKeyCount(keep);
        model.resize(keep);
        ++truncations;
      } else {
        // Entries across the boundary with the right neighbour, which gets a few of its own
        // keys first.
        for (int k = 0; k < 3; ++k) {
          Entry entry{right_key(), maker.Pointer(), branch ? uint32_t(random() % 1000) : 0};
          const TPageSearch found = neighbour.SearchLast(entry.key.data(), compare);
          if (config.unique && found.Exact) continue;
          uint16_t position = found.Position;
          neighbour.InsertEntry(position, entry.key.data(), entry.pointer, entry.count);
          if (neighbour.IsOverfull()) {
            neighbour.RemoveEntry(position);
            break;
          }
          neighbour_model.insert(neighbour_model.begin() + (position - 1), entry);
        }
        const size_t total = model.size() + neighbour_model.size();
        // Any split point from 0 to the total, including choices that cannot fit one page; those
        // must fail.
        const uint16_t left_count = uint16_t(random() % (total + 1));
        // On failure the models stay as they were, so the checks below also prove that a failed
        // Redistribute leaves both pages untouched.
        if (TPageContent::Redistribute(page, neighbour, left_count) == VARSEK_NONE) {
          std::vector<Entry> all = model;
          all.insert(all.end(), neighbour_model.begin(), neighbour_model.end());
          model.assign(all.begin(), all.begin() + left_count);
          neighbour_model.assign(all.begin() + left_count, all.end());
          ++moves;
        }
        // The neighbour is stored and checked after every move attempt, whether or not entries
        // moved.
        ASSERT_NO_FATAL_FAILURE(check(neighbour, neighbour_model));
      }
    }
    ASSERT_NO_FATAL_FAILURE(check(page, model)) << "round " << round;
    ++stores;
    // About one round in 50 the page reloads its own image, so later changes start from a loaded
    // page rather than a stored one.
    if (random() % 50 == 0) {
      const Bytes image = Store(page);
      ASSERT_EQ(page.LoadFromImage(image.data()), VARSEK_NONE);
      ++reloads;
    }
  }
  EXPECT_GT(moves, 20);
  EXPECT_GT(reloads, 20);
  EXPECT_GT(truncations, 20);
  // Each round ends in exactly one checked store.
  EXPECT_EQ(stores, 3000);
}

// Names each instance after its config, such as full_large_dup.
INSTANTIATE_TEST_SUITE_P(Configs, IndexPageRandom, ::testing::ValuesIn(kRandomConfigs),
                         [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------------------------
// Split by count and by bytes.

TEST(IndexPageSplit, CapacityOfKeyLengthNineOnTheSmallestPage) {
  // Key length 9 uncompressed: a branch entry takes 9+4+4 = 17 bytes, 1011/17 = 59; a leaf entry
  // takes 13, 1011/13 = 77.
  TPageShape shape = Shape(9, kCompressionNone, true);
  TPageContent page, right;
  page.Init(shape);
  page.SetPageType(kPageRootBranch);
  EXPECT_EQ(page.Capacity(), 59u);
  page.SetPageType(kPageRootLeaf);
  EXPECT_EQ(page.Capacity(), 77u);
  // Inserting after position 0 and letting InsertEntry advance it appends keys 0..77 in order.
  uint16_t position = 0;
  for (uint32_t k = 0; k < 78; ++k) {
    Bytes key(9, 0);
    // The counter goes into the last four key bytes and is reversed to big-endian, so key order
    // equals counter order.
    le::PutU32(&key[5], k);
    std::reverse(key.begin() + 5, key.end());  // big-endian so that byte order is key order
    // The page stays within capacity for the first 77 keys; only the 78th overfills it.
    EXPECT_FALSE(page.IsOverfull());
    page.InsertEntry(position, key.data(), k + 100);
  }
  EXPECT_TRUE(page.IsOverfull());
  // 78 entries split 39 and 39; the right page starts with key 39, whose pointer is 39+100 = 139.
  ASSERT_EQ(page.Split(right, 1, 2), VARSEK_NONE);
  EXPECT_EQ(page.KeyCount(), 39);
  EXPECT_EQ(right.KeyCount(), 39);
  EXPECT_EQ(right.Pointer(1), 139u);
  EXPECT_EQ(page.PageType(), kPageLeaf);
}

// Builds a key whose first byte is set apart, then non_zero bytes cycling fill..fill+6, an
// optional marker byte right after them, and zeros to the end.
Bytes PatternKey(uint16_t length, uint8_t first, size_t non_zero, uint8_t fill, uint8_t last = 0) {
  Bytes key(length, 0);
  for (size_t k = 0; k < non_zero; ++k) key[k] = uint8_t(fill + k % 7);
  key[0] = first;
  if (last != 0) key[non_zero] = last;
  return key;
}

TEST(IndexPageSplit, CompressedLeafMovesEntriesUntilBothPagesFit) {
  // An unshared key with no dropped zeros takes 2 count bytes, 300 key bytes and a 4-byte pointer;
  // three such keys (918 bytes) fit the 1011-byte area, four do not.
  const uint16_t l = 300;  // FULL, unique, page 1024: a key without sharing takes 306 bytes
  TPageShape shape = Shape(l, kCompressionFull, true);
  auto compare = ByteOrder(l);
  // Inserts at the sorted place; every key in these cases is new, so an exact match is itself a
  // failure.
  auto insert = [&](TPageContent& page, const Bytes& key, uint32_t pointer) {
    TPageSearch found = page.SearchLast(key.data(), compare);
    ASSERT_FALSE(found.Exact);
    uint16_t position = found.Position;
    page.InsertEntry(position, key.data(), pointer);
  };

  {
    SCOPED_TRACE("old page overfull after the count split");
    // Three big keys, then small keys sharing 254 bytes with the last big one.
    Bytes big4 = PatternKey(l, 0x34, l, 0x41);
    std::vector<Bytes> keys = {PatternKey(l, 0x32, l, 0x51), PatternKey(l, 0x33, l, 0x61), big4};
    for (int k = 0; k < 3; ++k) {
      Bytes small = big4;
      std::fill(small.begin() + 255, small.end(), 0);
      small[254] = uint8_t(big4[254] + 1 + k);
      keys.push_back(small);
    }
    TPageContent page, right;
    page.Init(shape);
    page.SetPageType(kPageRootLeaf);
    for (size_t k = 0; k < keys.size(); ++k) insert(page, keys[k], uint32_t(k));
    EXPECT_FALSE(page.IsOverfull());
    // Four big keys plus three small ones take 4*306+21 = 1245 bytes, over the 1011 available.
    insert(page, PatternKey(l, 0x31, l, 0x71), 77);  // a big key in front
    ASSERT_TRUE(page.IsOverfull());
    ASSERT_EQ(page.Split(right, 1, 2), VARSEK_NONE);
    // Split by count: 4 of 7 stay left, but four big keys need 1224 bytes, so big4 moves right,
    // where it takes 306 and the three small keys 21 more.
    EXPECT_EQ(page.KeyCount(), 3);  // 4 by count, then the last moved right
    EXPECT_EQ(right.KeyCount(), 4);
    EXPECT_EQ(Bytes(right.Key(1), right.Key(1) + l), big4);
    EXPECT_FALSE(page.IsOverfull());
    EXPECT_FALSE(right.IsOverfull());
  }
  {
    SCOPED_TRACE("new page overfull after the count split");
    // A big first key with small followers sharing 254 bytes, then two big keys at the end.
    Bytes a1 = PatternKey(l, 0x41, l, 0x42);
    std::vector<Bytes> keys = {a1};
    for (int k = 1; k < 8; ++k) {
      Bytes small = a1;
      // Small keys keep a1's first 254 bytes and fill 254..299 with a value per k, so each shares
      // the 254-byte maximum with its predecessor and writes 46 bytes: 2+46+4 = 52.
      for (size_t b = 254; b < l; ++b) small[b] = uint8_t(0x20 + k);
      keys.push_back(small);
    }
    keys.push_back(PatternKey(l, 0x50, l, 0x43));
    TPageContent page, right;
    page.Init(shape);
    page.SetPageType(kPageLeaf);
    for (size_t k = 0; k < keys.size(); ++k) insert(page, keys[k], uint32_t(k));
    EXPECT_FALSE(page.IsOverfull());
    // a1 (306), seven small keys (364) and two big keys (612) give 1282 bytes.
    insert(page, PatternKey(l, 0x51, l, 0x44), 99);
    ASSERT_TRUE(page.IsOverfull());
    ASSERT_EQ(page.Split(right, 1, 2), VARSEK_NONE);
    // By count 5 of 10 stay left, so the right page starts with a small key that now shares
    // nothing: 306+52+52+306+306 = 1022 > 1011. That key moves back left: the left holds 306+5*52
    // = 566 and the right 306+52+612 = 970.
    EXPECT_EQ(page.KeyCount(), 6);  // 5 by count, then one moved back left
    EXPECT_EQ(right.KeyCount(), 4);
    EXPECT_FALSE(page.IsOverfull());
    EXPECT_FALSE(right.IsOverfull());
    EXPECT_EQ(right.DuplicateCount(1), 0);
    EXPECT_EQ(page.DuplicateCount(6), 254);
  }
}

// ---------------------------------------------------------------------------------------------
// Searching, counts and the page header.

TEST(IndexPageSearch, LastAndFirstPositionsWithRepeatedKeys) {
  // Two-byte keys in a non-unique index, so equal keys are allowed.
  TPageShape shape = Shape(2, kCompressionNone, false);
  TPageContent page;
  page.Init(shape);
  page.SetPageType(kPageLeaf);
  uint16_t position = 0;
  // Keys 10, 20, 20, 20, 30 at positions 1..5, each with its value as pointer.
  for (uint8_t v : {10, 20, 20, 20, 30}) {
    uint8_t key[2] = {0, v};
    page.InsertEntry(position, key, v);
  }
  auto compare = ByteOrder(2);
  // SearchLast gives the last position whose key is not above the probe, or 0; SearchFirst gives
  // the first position whose key is not below it, or count+1. Exact is true when that entry equals
  // the probe.
  struct Case {
    uint8_t key;
    uint16_t last;
    bool lastExact;
    uint16_t first;
    bool firstExact;
  } cases[] = {{5, 0, false, 1, false}, {10, 1, true, 1, true},   {15, 1, false, 2, false},
               {20, 4, true, 2, true},  {25, 4, false, 5, false}, {30, 5, true, 5, true},
               {40, 5, false, 6, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(int(c.key));
    uint8_t key[2] = {0, c.key};
    TPageSearch last = page.SearchLast(key, compare);
    TPageSearch first = page.SearchFirst(key, compare);
    EXPECT_EQ(last.Position, c.last);
    EXPECT_EQ(last.Exact, c.lastExact);
    EXPECT_EQ(first.Position, c.first);
    EXPECT_EQ(first.Exact, c.firstExact);
  }
  // An empty page reports position 0 for SearchLast and 1 for SearchFirst, with no exact match.
  TPageContent empty;
  empty.Init(shape);
  uint8_t key[2] = {0, 1};
  EXPECT_EQ(empty.SearchLast(key, compare).Position, 0);
  EXPECT_EQ(empty.SearchFirst(key, compare).Position, 1);
  EXPECT_FALSE(empty.SearchFirst(key, compare).Exact);
}

TEST(IndexPageCounts, SubtreeCountsOnBranchesLeavesAndTheTextIndex) {
  // Counts 10, 20, 30; the same entries go into a counted branch, a leaf and a text-index branch.
  std::vector<Entry> entries = {{{0, 1}, 5, 10}, {{0, 2}, 6, 20}, {{0, 3}, 7, 30}};
  TPageContent branch, leaf, text;
  branch.Init(Shape(2, kCompressionNone, true));
  leaf.Init(Shape(2, kCompressionNone, true));
  text.Init(Shape(2, kCompressionFull, false, 1024, true));
  branch.SetPageType(kPageRootBranch);
  leaf.SetPageType(kPageLeaf);
  text.SetPageType(kPageBranch);
  Fill(branch, entries);
  Fill(leaf, entries);
  Fill(text, entries);

  // KeysBefore(i) sums the counts of entries before i, and count+1 gives the page total: 10+20 =
  // 30 before entry 3, and 60 before entry 4.
  EXPECT_EQ(branch.PageKeyTotal(), 60u);
  EXPECT_EQ(branch.KeysBefore(1), 0u);
  EXPECT_EQ(branch.KeysBefore(3), 30u);
  EXPECT_EQ(branch.KeysBefore(4), 60u);
  branch.IncSubtreeCount(2);
  branch.DecSubtreeCount(3);
  branch.DecSubtreeCount(3);
  EXPECT_EQ(branch.SubtreeCount(2), 21u);
  EXPECT_EQ(branch.SubtreeCount(3), 28u);
  // Setting entry 1 to 1 lowers the total from 21+28+10 = 59 to 50.
  branch.SetSubtreeCount(1, 1);
  EXPECT_EQ(branch.PageKeyTotal(), 50u);

  // A leaf counts each entry as one key, so entry 2 reports 1 and two keys come before entry 3.
  EXPECT_EQ(leaf.SubtreeCount(2), 1u);
  EXPECT_EQ(leaf.PageKeyTotal(), 3u);
  EXPECT_EQ(leaf.KeysBefore(3), 2u);
  // Count changes on a leaf are ignored and do not mark the page dirty.
  leaf.SetDirty(false);
  leaf.IncSubtreeCount(1);
  leaf.SetSubtreeCount(1, 9);
  EXPECT_FALSE(leaf.Dirty());
  EXPECT_EQ(leaf.SubtreeCount(1), 1u);

  // A text-index branch stores no counts: every count reads 0 and changing one leaves the page
  // clean.
  text.SetDirty(false);
  text.IncSubtreeCount(1);
  EXPECT_FALSE(text.Dirty());
  EXPECT_EQ(text.SubtreeCount(1), 0u);
  EXPECT_EQ(text.PageKeyTotal(), 0u);
}

TEST(IndexPageHeader, SettersMarkDirtyOnlyOnChangeAndPositionsAreChecked) {
  TPageContent page;
  page.Init(Shape(4, kCompressionNone, true));
  // A newly initialized page is a root branch and not dirty.
  EXPECT_FALSE(page.Dirty());
  EXPECT_EQ(page.PageType(), kPageRootBranch);
  // Setting values the page already has must not mark it dirty.
  page.SetPrevPage(0);
  page.SetNextPage(0);
  page.SetPageType(kPageRootBranch);
  EXPECT_FALSE(page.Dirty());
  page.SetNextPage(5);
  EXPECT_TRUE(page.Dirty());
  page.SetDirty(false);
  uint16_t position = 0;
  uint8_t key[4] = {1, 2, 3, 4};
  // The count argument of 3 is stored because the page is still a root branch.
  page.InsertEntry(position, key, 8, 3);
  EXPECT_TRUE(page.Dirty());
  page.SetDirty(false);
  // Setting the same pointer keeps the page clean; only a different value dirties it.
  page.SetPointer(1, 8);
  EXPECT_FALSE(page.Dirty());
  page.SetPointer(1, 9);
  EXPECT_TRUE(page.Dirty());

  // Valid positions are 1..KeyCount; KeysBefore also accepts KeyCount+1, so with one entry 3 is
  // out of range.
  EXPECT_THROW(page.Key(0), std::out_of_range);
  EXPECT_THROW(page.Key(2), std::out_of_range);
  EXPECT_THROW(page.Pointer(2), std::out_of_range);
  EXPECT_THROW(page.RemoveEntry(2), std::out_of_range);
  EXPECT_THROW(page.KeysBefore(3), std::out_of_range);
  // InsertEntry accepts positions 0..KeyCount, inserting after the given one; 2 is beyond a single
  // entry.
  uint16_t beyond = 2;
  EXPECT_THROW(page.InsertEntry(beyond, key, 1), std::out_of_range);
  // SetKeyCount can only shrink the page, never add entries.
  EXPECT_THROW(page.SetKeyCount(2), std::out_of_range);
  page.SetKeyCount(0);
  EXPECT_EQ(page.KeyCount(), 0);
  EXPECT_THROW(page.Key(1), std::out_of_range);
}

TEST(IndexPageHeader, ChangingBetweenLeafAndBranchRecodesTheEntries) {
  // FULL leaf with 8-byte keys: 414243 plus zeros encodes in 2+3+4 = 9 bytes; 414244 plus zeros
  // shares 2 bytes and drops 5, giving 2+1+4 = 7.
  TPageShape shape = Shape(8, kCompressionFull, true);
  TPageContent page;
  page.Init(shape);
  page.SetPageType(kPageLeaf);
  std::vector<Entry> entries = {{FromHex("4142430000000000"), 1}, {FromHex("4142440000000000"), 2}};
  Fill(page, entries);
  EXPECT_EQ(page.UsedBytes(), 9 + 7);
  // As a branch the entries are uncompressed, 8+4+4 = 16 bytes each, share nothing and use no used
  // bytes.
  page.SetPageType(kPageBranch);
  EXPECT_EQ(page.UsedBytes(), 0);
  EXPECT_EQ(page.EncodedBytes(), 2u * 16);
  EXPECT_EQ(page.DuplicateCount(2), 0);
  // Turning back into a leaf recomputes the shared counts, and the full keys survive both changes.
  page.SetPageType(kPageRootLeaf);
  EXPECT_EQ(page.UsedBytes(), 9 + 7);
  EXPECT_EQ(page.DuplicateCount(2), 2);
  EXPECT_TRUE(SameEntries(EntriesOf(page), entries));
}

// ---------------------------------------------------------------------------------------------
// Storing after every change: the entries kept encoded from the last store must never show a
// stale byte, whichever entry a change touches and however the page shrinks or changes kind.

TEST(IndexPageStore, EveryChangeBetweenStoresShowsInTheNextImage) {
  // Each step changes the page and the model in the same way; the page is stored before the step
  // and compared with the reference after it.
  struct Step {
    const char* name;
    std::function<void(TPageContent&, std::vector<Entry>&)> change;
  };
  // 12-byte non-unique keys: two leading bytes, zeros, and a last byte inside the 4-byte suffix,
  // so zeros before the suffix can be dropped.
  const auto key = [](uint8_t a, uint8_t b, uint8_t last) {
    Bytes k(12, 0);
    k[0] = a;
    k[1] = b;
    k[11] = last;  // trailing zeros before it
    return k;
  };
  // The steps touch the last entry, the first entry and middle entries, and shrink the page from
  // the end and from the front.
  const std::vector<Step> steps = {
      {"append at the end",
       [&](TPageContent& p, std::vector<Entry>& m) {
         uint16_t at = p.KeyCount();
         p.InsertEntry(at, key(9, 9, 1).data(), 90, 4);
         m.push_back({key(9, 9, 1), 90, 4});
       }},
      {"insert in front",
       [&](TPageContent& p, std::vector<Entry>& m) {
         uint16_t at = 0;
         p.InsertEntry(at, key(1, 0, 1).data(), 10, 2);
         m.insert(m.begin(), {key(1, 0, 1), 10, 2});
       }},
      {"pointer of the last entry",
       [&](TPageContent& p, std::vector<Entry>& m) {
         p.SetPointer(p.KeyCount(), 77);
         m.back().pointer = 77;
       }},
      {"pointer of the first entry",
       [&](TPageContent& p, std::vector<Entry>& m) {
         p.SetPointer(1, 11);
         m.front().pointer = 11;
       }},
      {"counts in the middle",
       [&](TPageContent& p, std::vector<Entry>& m) {
         p.IncSubtreeCount(3);
         p.DecSubtreeCount(2);
         p.SetSubtreeCount(4, 40);
         if (p.HasSubtreeCounts()) {
           ++m[2].count;
           --m[1].count;
           m[3].count = 40;
         }
       }},
      {"key replaced in the middle",
       [&](TPageContent& p, std::vector<Entry>& m) {
         // Key (3,5,0) sits between its neighbours (2,6,1) and (4,12,1), so the order holds.
         p.ReplaceKey(3, key(3, 5, 0).data());
         m[2].key = key(3, 5, 0);
       }},
      {"entry removed in the middle",
       [&](TPageContent& p, std::vector<Entry>& m) {
         p.RemoveEntry(2);
         m.erase(m.begin() + 1);
       }},
      {"last entries dropped",
       [&](TPageContent& p, std::vector<Entry>& m) {
         p.SetKeyCount(uint16_t(p.KeyCount() - 2));
         m.resize(m.size() - 2);
       }},
      {"first entry removed",
       [&](TPageContent& p, std::vector<Entry>& m) {
         p.RemoveEntry(1);
         m.erase(m.begin());
       }},
  };
  // Uncompressed and FULL, each as leaf and branch, so both fixed-size and compressed entries get
  // the sequence.
  for (const uint8_t compression : {kCompressionNone, kCompressionFull}) {
    for (const uint8_t type : {kPageLeaf, kPageBranch}) {
      SCOPED_TRACE(::testing::Message()
                   << "compression " << int(compression) << ", type " << int(type));
      const TPageShape shape = Shape(12, compression, false);
      TPageContent page;
      page.Init(shape);
      page.SetPageType(type);
      std::vector<Entry> model;
      // Keys (k, 3k, 1) for k = 2..7 rise with k, with pointer and count k.
      for (uint8_t k = 2; k < 8; ++k) model.push_back({key(k, uint8_t(k * 3), 1), k, k});
      // Leaves ignore counts, so the model holds 0 for them after every change.
      if (type == kPageLeaf)
        for (Entry& e : model) e.count = 0;
      Fill(page, model);
      for (const Step& step : steps) {
        SCOPED_TRACE(step.name);
        // Storing before the change sets the state that the next store starts from.
        ASSERT_NO_FATAL_FAILURE(Store(page));
        step.change(page, model);
        if (type == kPageLeaf)
          for (Entry& e : model) e.count = 0;
        const Bytes expected =
            ReferenceImage(shape, page.PageType(), page.PrevPage(), page.NextPage(), model);
        ASSERT_TRUE(Store(page) == expected);
      }
      // A change of kind recodes every entry.
      page.SetPageType(type == kPageLeaf ? kPageBranch : kPageLeaf);
      if (page.IsLeaf())
        for (Entry& e : model) e.count = 0;
      else
        for (uint16_t i = 1; i <= page.KeyCount(); ++i) model[i - 1].count = page.SubtreeCount(i);
      EXPECT_TRUE(Store(page) ==
                  ReferenceImage(shape, page.PageType(), page.PrevPage(), page.NextPage(), model));
    }
  }
}

// ---------------------------------------------------------------------------------------------
// Merging and redistributing neighbours.

std::vector<Entry> Numbered(uint16_t from, uint16_t count, uint16_t key_length) {
  std::vector<Entry> entries;
  for (uint16_t k = from; k < from + count; ++k) {
    Bytes key(key_length, 0);
    key[0] = uint8_t(k >> 8);
    key[1] = uint8_t(k);
    entries.push_back({key, k, uint32_t(k % 5 + 1)});
  }
  return entries;
}

TEST(IndexPageMerge, BranchPagesMergeAndRedistributeInOrder) {
  // Key length 30 uncompressed: a branch entry takes 30+4+4 = 38 bytes, so 26 fit.
  TPageShape shape = Shape(30, kCompressionNone, true);  // branch capacity 1011 / 38 = 26
  auto make = [&](uint16_t from, uint16_t count) {
    TPageContent page;
    page.Init(shape);
    page.SetPageType(kPageBranch);
    // Entries from..from+count-1, so two made pages continue each other's numbering.
    Fill(page, Numbered(from, count, 30));
    return page;
  };
  {
    TPageContent left = make(0, 5), right = make(5, 10);
    // Five of 26 entries leave the left page underfull.
    EXPECT_TRUE(left.IsUnderfull());
    // MergeFromRight appends the right page's entries and leaves it empty; MergeFromLeft prepends
    // the left page's entries.
    ASSERT_EQ(left.MergeFromRight(right), VARSEK_NONE);
    EXPECT_EQ(right.KeyCount(), 0);
    EXPECT_TRUE(SameEntries(EntriesOf(left), Numbered(0, 15, 30)));
  }
  {
    TPageContent left = make(0, 5), right = make(5, 10);
    ASSERT_EQ(right.MergeFromLeft(left), VARSEK_NONE);
    EXPECT_EQ(left.KeyCount(), 0);
    EXPECT_TRUE(SameEntries(EntriesOf(right), Numbered(0, 15, 30)));
  }
  {
    TPageContent left = make(0, 20), right = make(20, 10);
    // 20+10 = 30 entries exceed the 26 that fit, so the merge fails and both pages keep their
    // entries.
    EXPECT_EQ(left.MergeFromRight(right), VARSEK_INDEXCORRUPT);  // 30 > 26
    EXPECT_EQ(left.KeyCount(), 20);
    EXPECT_EQ(right.KeyCount(), 10);
    // Redistribute puts the first left_count entries of both pages, in order, on the left and the
    // rest on the right.
    for (uint16_t left_count : {15, 8, 23, 4}) {
      SCOPED_TRACE(left_count);
      ASSERT_EQ(TPageContent::Redistribute(left, right, left_count), VARSEK_NONE);
      EXPECT_EQ(left.KeyCount(), left_count);
      std::vector<Entry> all = EntriesOf(left), tail = EntriesOf(right);
      all.insert(all.end(), tail.begin(), tail.end());
      EXPECT_TRUE(SameEntries(all, Numbered(0, 30, 30)));
    }
    // 31 is more than the 30 entries, and 2 would leave 28 on the right; both fail and the split
    // of 4 and 26 stays.
    EXPECT_EQ(TPageContent::Redistribute(left, right, 31), VARSEK_INDEXCORRUPT);
    EXPECT_EQ(TPageContent::Redistribute(left, right, 2), VARSEK_INDEXCORRUPT);  // 28 > 26
    EXPECT_EQ(left.KeyCount(), 4);
    EXPECT_EQ(right.KeyCount(), 26);
  }
  {
    TPageContent branch = make(0, 3);
    TPageContent leaf;
    leaf.Init(shape);
    leaf.SetPageType(kPageLeaf);
    // Merging a leaf into a branch and redistributing between different key lengths are both
    // rejected.
    EXPECT_EQ(branch.MergeFromRight(leaf), VARSEK_INDEXCORRUPT);
    TPageContent other;
    other.Init(Shape(31, kCompressionNone, true));
    other.SetPageType(kPageBranch);
    EXPECT_EQ(TPageContent::Redistribute(branch, other, 1), VARSEK_INDEXCORRUPT);
  }
}

TEST(IndexPageMerge, CompressedLeavesRecodeTheSeam) {
  TPageShape shape = Shape(8, kCompressionFull, true);
  TPageContent left, right;
  left.Init(shape);
  right.Init(shape);
  left.SetPageType(kPageLeaf);
  right.SetPageType(kPageLeaf);
  // Keys 414243, 414244 and 414245 followed by zeros; the first two fall on different pages.
  Fill(left, {{FromHex("4142430000000000"), 1}});
  Fill(right, {{FromHex("4142440000000000"), 2}, {FromHex("4142450000000000"), 3}});
  ASSERT_EQ(left.MergeFromRight(right), VARSEK_NONE);
  // After the merge the former first entry of the right page shares "4142" with its new
  // predecessor.
  EXPECT_EQ(left.DuplicateCount(2), 2);
  uint32_t used = 0;
  ReferenceImage(shape, kPageLeaf, 0, 0, EntriesOf(left), &used);
  EXPECT_EQ(left.UsedBytes(), used);
  ASSERT_EQ(TPageContent::Redistribute(left, right, 1), VARSEK_NONE);
  // Moving it back makes it first on the right again with nothing shared: 9 on the left, 9+7 on
  // the right.
  EXPECT_EQ(right.DuplicateCount(1), 0);
  EXPECT_EQ(left.UsedBytes() + right.UsedBytes(), 9 + 9 + 7);
}

// ---------------------------------------------------------------------------------------------
// Damaged pages.

Bytes ValidImage(const TPageShape& shape, uint8_t type, uint32_t seed) {
  // Builds a stored page with as many entries as fit, from up to 400 candidates, skipping
  // duplicates even for non-unique shapes.
  KeyMaker maker(seed, shape.KeyLength, shape.Unique);
  TPageContent page;
  page.Init(shape);
  page.SetPageType(type);
  auto compare = ByteOrder(shape.KeyLength);
  for (int k = 0; k < 400; ++k) {
    Bytes key = maker.Next();
    TPageSearch found = page.SearchLast(key.data(), compare);
    if (found.Exact) continue;
    uint16_t position = found.Position;
    // The count 3 is stored on counted branches and ignored on leaves.
    page.InsertEntry(position, key.data(), maker.Pointer(), 3);
    if (page.IsOverfull()) {
      page.RemoveEntry(position);
      // The first insert that overfills the page is undone and ends the filling.
      break;
    }
  }
  return Store(page);
}

TEST(IndexPageCorrupt, SpecificDamageIsReported) {
  TPageShape shape = Shape(8, kCompressionFull, true);
  TPageContent good;
  good.Init(shape);
  good.SetPageType(kPageLeaf);
  Fill(good, {{FromHex("4142430000000000"), 1}, {FromHex("4142440000000000"), 2}});
  const Bytes image = Store(good);  // entries: 00 05 414243 ptr | 02 05 44 ptr; used 16
  struct Case {
    const char* name;
    size_t offset;
    // Each case sets one byte of the image to a value that breaks a layout rule.
    uint8_t value;
  } cases[] = {
      {"type byte 5", 0, 5},
      {"type byte 255", 0, 255},
      {"key count beyond the area", 1, 0xFF},
      {"key count too large for the entries", 1, 3},
      {"used bytes differ", 11, 15},
      {"first entry shares bytes", 13, 1},
      {"shared count beyond the key", 13 + 9, 9},
      {"shared count 255", 13 + 9, 255},
      {"trailing zeros beyond the key", 13 + 1, 9},
      {"shared plus dropped beyond the key", 13 + 9 + 1, 7},
  };
  // Every case must be reported as index damage and leave the page empty.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes damaged = image;
    // Offset 13 is the first entry's shared count and 13+1 its zero count; the second entry starts
    // at 13+9, since the first takes 2+3+4 bytes; 13+9+1 holds its zero count, and 2 shared plus 7
    // dropped exceeds the 8-byte key.
    damaged[c.offset] = c.value;
    TPageContent page;
    page.Init(shape);
    EXPECT_EQ(page.LoadFromImage(damaged.data()), VARSEK_INDEXCORRUPT);
    EXPECT_EQ(page.KeyCount(), 0);
  }
  {
    SCOPED_TRACE("uncompressed entries past the end of the page");
    TPageShape plain = Shape(8, kCompressionNone, true);
    // A zeroed uncompressed branch: each entry is 8+4+4 = 16 bytes, so 1011/16 = 63 fit and a
    // count of 64 runs past the page.
    Bytes damaged(1024, 0);
    damaged[0] = kPageBranch;
    le::PutU16(&damaged[1], 1011 / 16 + 1);
    TPageContent page;
    page.Init(plain);
    EXPECT_EQ(page.LoadFromImage(damaged.data()), VARSEK_INDEXCORRUPT);
    le::PutU16(&damaged[1], 1011 / 16);
    EXPECT_EQ(page.LoadFromImage(damaged.data()), VARSEK_NONE);
  }
  {
    // The image itself is valid; this shape must be rejected when loading.
    SCOPED_TRACE("a key length the page size cannot hold");
    TPageContent page;
    page.Init(Shape(400, kCompressionNone, true));
    EXPECT_EQ(page.LoadFromImage(image.data()), VARSEK_INDEXCORRUPT);
  }
}

// Flips random bits in valid images and requires every load to either fail with index damage or
// produce a page that searches, stores and reloads consistently.
TEST(IndexPageCorrupt, RandomDamageNeverReadsOutsideThePage) {
  const RandomConfig configs[] = {
      {"none", kCompressionNone, 1024, 20, true, kPageLeaf},
      {"dupbyte", kCompressionDupByte, 1024, 20, false, kPageLeaf},
      {"trailbyte", kCompressionTrailByte, 1024, 20, false, kPageRootLeaf},
      {"full", kCompressionFull, 1024, 20, true, kPageLeaf},
      {"full_large", kCompressionFull, 16384, 300, false, kPageLeaf},
      {"branch", kCompressionNone, 1024, 20, true, kPageBranch},
  };
  // A fixed seed keeps the damage repeatable from run to run.
  std::mt19937 random(4242);
  for (const RandomConfig& config : configs) {
    SCOPED_TRACE(config.name);
    TPageShape shape = Shape(config.keyLength, config.compression, config.unique, config.pageSize);
    const Bytes image = ValidImage(shape, config.type, 7);
    int rejected = 0, accepted = 0;
    for (int trial = 0; trial < 1500; ++trial) {
      Bytes damaged = image;
      // One to four single-bit flips per trial.
      int flips = 1 + int(random() % 4);
      for (int f = 0; f < flips; ++f) {
        // Mostly the header and the first entries, where lengths live.
        size_t span = random() % 4 == 0 ? damaged.size() : std::min<size_t>(64, damaged.size());
        damaged[random() % span] ^= uint8_t(1u << (random() % 8));
      }
      // Every fifth trial also writes a random key count, which is often far too large.
      if (trial % 5 == 0) le::PutU16(&damaged[1], uint16_t(random()));  // a wild count
      // The exact image size: the sanitizer sees any read past it.
      TPageContent page;
      page.Init(shape);
      // The page is initialized before the image is decoded, so a failed load can be seen to leave
      // it empty.
      uint16_t code = page.LoadFromImage(damaged.data());
      if (code != VARSEK_NONE) {
        ASSERT_EQ(code, VARSEK_INDEXCORRUPT);
        EXPECT_EQ(page.KeyCount(), 0);
        ++rejected;
        continue;
      }
      ++accepted;
      // Whatever loaded is a consistent page: it searches, stores and loads back the same.
      auto compare = ByteOrder(shape.KeyLength);
      // Searching for the page's own last key walks the decoded entries.
      if (page.KeyCount() > 0) page.SearchLast(page.Key(page.KeyCount()), compare);
      Bytes again(shape.PageSize);
      // An accepted page may still refuse to store, for example when it is overfull; only a stored
      // image must reload equal.
      if (page.StoreToImage(again.data()) == VARSEK_NONE) {
        TPageContent reloaded;
        reloaded.Init(shape);
        ASSERT_EQ(reloaded.LoadFromImage(again.data()), VARSEK_NONE);
        EXPECT_TRUE(reloaded.SameAs(page));
      }
    }
    // Both thresholds show that the damage hits both paths often.
    EXPECT_GT(rejected, 100);
    EXPECT_GT(accepted, 10);
  }
}

// ---------------------------------------------------------------------------------------------
// Raw pages: text parameters and pages fetched for no index.

TEST(IndexPageRaw, ParameterAndFreePagesKeepTheirBytes) {
  // Random bytes stand for a page whose contents the index code does not interpret.
  std::mt19937 random(5);
  Bytes image(1024);
  for (auto& b : image) b = uint8_t(random());
  // A parameter page loads as raw under an index shape and under a no-index shape alike.
  image[0] = kPageTextParams;
  for (TPageShape shape : {Shape(8, kCompressionFull, true), TPageShape::NoIndex(1024)}) {
    TPageContent page;
    page.Init(shape);
    ASSERT_EQ(page.LoadFromImage(image.data()), VARSEK_NONE);
    EXPECT_TRUE(page.IsRaw());
    // The key count field is still read from bytes 1..2, but no key can be read from a raw page.
    EXPECT_EQ(page.KeyCount(), le::GetU16(&image[1]));
    EXPECT_THROW(page.Key(1), std::out_of_range);
    // The raw area is everything after the 13-byte header.
    EXPECT_EQ(page.RawArea().size(), 1011u);
    Bytes again(1024);
    ASSERT_EQ(page.StoreToImage(again.data()), VARSEK_NONE);
    // Storing writes every raw byte back unchanged.
    EXPECT_TRUE(again == image);
  }
  // A free leaf page read for no index comes back unchanged.
  image[0] = kPageLeaf;
  TPageContent free;
  free.Init(TPageShape::NoIndex(1024));
  ASSERT_EQ(free.LoadFromImage(image.data()), VARSEK_NONE);
  EXPECT_EQ(free.NextPage(), le::GetU32(&image[7]));
  Bytes again(1024);
  ASSERT_EQ(free.StoreToImage(again.data()), VARSEK_NONE);
  EXPECT_TRUE(again == image);

  // An index page turned into a parameter page gets a zeroed raw area.
  TPageContent param;
  // An index page changed to the parameter type gets a zeroed raw area; one written byte shows up
  // at offset 13 and the byte after it stays 0.
  param.Init(Shape(68, kCompressionFull, false, 1024, true));
  param.SetPageType(kPageTextParams);
  EXPECT_TRUE(param.IsRaw());
  param.MutableRawArea()[0] = 0x2A;
  ASSERT_EQ(param.StoreToImage(again.data()), VARSEK_NONE);
  EXPECT_EQ(again[0], kPageTextParams);
  EXPECT_EQ(again[13], 0x2A);
  EXPECT_EQ(again[14], 0);
}

TEST(IndexPageStore, OverfullPageIsNotWritten) {
  TPageShape shape = Shape(9, kCompressionNone, true);
  TPageContent page;
  page.Init(shape);
  page.SetPageType(kPageLeaf);
  // 78 uncompressed 13-byte leaf entries exceed the 77 that fit.
  Fill(page, Numbered(0, 78, 9));
  Bytes image(1024, 0x5A);
  // The overfull page is refused and the buffer keeps every one of its 0x5A bytes.
  EXPECT_EQ(page.StoreToImage(image.data()), VARSEK_INDEXCORRUPT);
  EXPECT_TRUE(std::all_of(image.begin(), image.end(), [](uint8_t b) { return b == 0x5A; }));
}

// ---------------------------------------------------------------------------------------------
// Index file header.

TEST(IndexFileHeader, FieldsSitAtTheirOffsets) {
  TIndexFileHeader header;
  // -2 is stored little-endian as feffffff.
  header.ChangeCounter = -2;
  header.SignatureDigest = Md5Of("QZXNGZ_OAC");
  header.FirstFreePage = 0x01020304;
  header.NextPageNumber = 0x0A0B0C0D;
  header.SecondaryIndexCount = 30;
  header.RootPages[0] = 11;
  header.RootPages[31] = 12;
  header.ParamPages[31] = 13;
  header.WorkingFlag = 1;
  // The 0xCC fill shows that Encode writes all 512 bytes, zeros after the last field included.
  Bytes image(512, 0xCC);
  header.Encode(image.data());
  EXPECT_EQ(ToHex(image.data(), 9), "feffffff0000000006");
  // First free page sits at 25, the next page number at 29 and the secondary index count at 33,
  // each little-endian; 30 is 0x1e.
  EXPECT_EQ(ToHex(&image[25], 9), "040302010d0c0b0a1e");
  // 32 root page numbers of 4 bytes start at 34, 32 parameter page numbers at 162, and the working
  // flag at 290.
  EXPECT_EQ(le::GetU32(&image[34]), 11u);
  EXPECT_EQ(le::GetU32(&image[34 + 4 * 31]), 12u);
  EXPECT_EQ(le::GetU32(&image[162 + 4 * 31]), 13u);
  EXPECT_EQ(image[290], 1);
  EXPECT_TRUE(std::all_of(image.begin() + 291, image.end(), [](uint8_t b) { return b == 0; }));
  // The 16-byte digest sits between the leading fields and the first free page, at 9..24.
  EXPECT_EQ(std::memcmp(&image[9], header.SignatureDigest.data(), 16), 0);

  TIndexFileHeader decoded = TIndexFileHeader::Decode(image.data());
  EXPECT_EQ(decoded.ChangeCounter, -2);
  EXPECT_EQ(decoded.FirstFreePage, header.FirstFreePage);
  EXPECT_EQ(decoded.NextPageNumber, header.NextPageNumber);
  EXPECT_EQ(decoded.RootPages, header.RootPages);
  EXPECT_EQ(decoded.ParamPages, header.ParamPages);
  EXPECT_EQ(decoded.SignatureDigest, header.SignatureDigest);
  // Decode leaves the working flag at 0 whatever the image holds.
  EXPECT_EQ(decoded.WorkingFlag, 0);  // not read back
  // Page n starts at 25088 plus (n-1) pages: page 3 of 1024 bytes is 2048 bytes past page 1.
  EXPECT_EQ(IndexPageOffset(1, 4096), 25088u);
  EXPECT_EQ(IndexPageOffset(3, 1024), 25088u + 2048);
  // Index descriptors follow the 512-byte header at 768 bytes each.
  EXPECT_EQ(IndexDescriptorOffset(31), 512u + 768 * 31);
}

TEST(IndexFileHeader, PageNumbersAreChecked) {
  auto base = [] {
    TIndexFileHeader header;
    // Next page number 11 makes 1..10 the valid page numbers.
    header.NextPageNumber = 11;  // 10 pages
    header.SecondaryIndexCount = 2;
    return header;
  };
  // Zero root and parameter pages and a zero free head pass.
  EXPECT_EQ(CheckIndexHeaderPages(base()), VARSEK_NONE);
  struct Case {
    const char* name;
    void (*change)(TIndexFileHeader&);
    uint16_t code;
  } cases[] = {
      {"last page as root", [](TIndexFileHeader& h) { h.RootPages[2] = 10; }, VARSEK_NONE},
      {"free head beyond", [](TIndexFileHeader& h) { h.FirstFreePage = 11; }, VARSEK_HEADERCORRUPT},
      {"root beyond", [](TIndexFileHeader& h) { h.RootPages[2] = 11; }, VARSEK_HEADERCORRUPT},
      {"param beyond", [](TIndexFileHeader& h) { h.ParamPages[0] = 12; }, VARSEK_HEADERCORRUPT},
      {"text root beyond", [](TIndexFileHeader& h) { h.RootPages[31] = 99; }, VARSEK_HEADERCORRUPT},
      {"unused slot ignored", [](TIndexFileHeader& h) { h.RootPages[3] = 99; }, VARSEK_NONE},
      {"31 secondary", [](TIndexFileHeader& h) { h.SecondaryIndexCount = 31; },
       VARSEK_HEADERCORRUPT},
      {"no pages",
       [](TIndexFileHeader& h) {
         // With next page number 1 there are no pages, so root page 1 is out of range.
         h.NextPageNumber = 1;
         h.RootPages[0] = 1;
       },
       VARSEK_HEADERCORRUPT},
      {"next page 0", [](TIndexFileHeader& h) { h.NextPageNumber = 0; }, VARSEK_HEADERCORRUPT},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TIndexFileHeader header = base();
    c.change(header);
    EXPECT_EQ(CheckIndexHeaderPages(header), c.code);
  }
}

// ---------------------------------------------------------------------------------------------
// Full-text parameter stream.

std::vector<std::span<const uint8_t>> Spans(const std::vector<Bytes>& areas) {
  // The spans view the vectors' bytes without copying, so areas must outlive them.
  return std::vector<std::span<const uint8_t>>(areas.begin(), areas.end());
}

TEST(TextIndexParams, StreamRoundTripsAcrossPages) {
  TTextIndexParams params;
  // An empty word, a 100-character word and a 200-character word test the area boundaries and the
  // cut.
  params.StopWords = {"A", "AN", "", "THE", std::string(100, 'x'), std::string(200, 'y')};
  params.SpaceChars[0] = 0xFE;
  params.SpaceChars[31] = 0x01;
  params.IncludeChars[8] = 0x80;
  // Areas of 120 bytes. First: count | 4 "A" | 4 "AN" | 4 "" | 4 "THE" | 4 (100): the 100
  // characters do not fit the remaining 90 bytes and start the second area; the 200-character
  // word is cut to 120 and fills the third; the sets follow in the fourth.
  std::vector<Bytes> areas = EncodeTextIndexParams(params, 120);
  ASSERT_EQ(areas.size(), 4u);
  EXPECT_EQ(le::GetU32(&areas[0][0]), 6u);
  EXPECT_EQ(le::GetU32(&areas[0][4]), 1u);
  EXPECT_EQ(areas[0][8], 'A');
  // Offsets: count at 0, then length and bytes of "A" at 4 and 8, "AN" at 9, "" at 15, "THE" at
  // 19; the length 100 sits at 26 while its characters start the next area.
  EXPECT_EQ(le::GetU32(&areas[0][26]), 100u);
  EXPECT_EQ(areas[1][0], 'x');
  // The 200-character word needs more than the 16 bytes left, so its cut 120 characters fill the
  // third area while the length stays in the second.
  EXPECT_EQ(le::GetU32(&areas[1][100]), 120u);  // the cut length of the long word
  EXPECT_EQ(areas[2][0], 'y');
  EXPECT_EQ(areas[2][119], 'y');
  // Each character set is written as length 32 and 32 bytes: the second length lands at 4+32 = 36.
  EXPECT_EQ(le::GetU32(&areas[3][0]), 32u);
  EXPECT_EQ(areas[3][4], 0xFE);
  EXPECT_EQ(le::GetU32(&areas[3][36]), 32u);
  // Every area is padded to the full requested size.
  for (const Bytes& area : areas) EXPECT_EQ(area.size(), 120u);

  TTextIndexParams decoded;
  auto spans = Spans(areas);
  ASSERT_EQ(DecodeTextIndexParams(spans, decoded), VARSEK_NONE);
  // Decoding returns the cut word, so the expected list cuts it as well.
  params.StopWords[5].resize(120);
  EXPECT_EQ(decoded.StopWords, params.StopWords);
  EXPECT_EQ(decoded.SpaceChars, params.SpaceChars);
  EXPECT_EQ(decoded.IncludeChars, params.IncludeChars);

  // One page holds the defaults-sized stream of a real page.
  EXPECT_EQ(EncodeTextIndexParams(params, 1011).size(), 1u);
}

TEST(TextIndexParams, DamagedStreamsAreReported) {
  TTextIndexParams params;
  params.StopWords = {"OF", "ON"};
  // With 64-byte areas: count at 0, "OF" length at 4, "ON" length at 10, the first set length at
  // 16.
  const std::vector<Bytes> good = EncodeTextIndexParams(params, 64);
  struct Case {
    const char* name;
    void (*damage)(std::vector<Bytes>&);
  } cases[] = {
      {"negative count", [](std::vector<Bytes>& a) { le::PutI32(&a[0][0], -1); }},
      {"huge count", [](std::vector<Bytes>& a) { le::PutI32(&a[0][0], 0x7FFFFFFF); }},
      {"word longer than any area", [](std::vector<Bytes>& a) { le::PutU32(&a[0][4], 65); }},
      {"set length not 32", [](std::vector<Bytes>& a) { le::PutU32(&a[0][16], 31); }},
      {"chain ends early", [](std::vector<Bytes>& a) { a.pop_back(); }},
      {"no pages", [](std::vector<Bytes>& a) { a.clear(); }},
  };
  TTextIndexParams decoded;
  auto good_spans = Spans(good);
  ASSERT_EQ(DecodeTextIndexParams(good_spans, decoded), VARSEK_NONE);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<Bytes> areas = good;
    c.damage(areas);
    auto spans = Spans(areas);
    TTextIndexParams result;
    // A sentinel word shows that a failed decode leaves the output untouched.
    result.StopWords = {"kept"};
    EXPECT_EQ(DecodeTextIndexParams(spans, result), VARSEK_INDEXCORRUPT);
    EXPECT_EQ(result.StopWords, std::vector<std::string>{"kept"});  // unchanged on failure
  }
}

}  // namespace
}  // namespace varsek
