// Alter: a new structure for a table. Changes that touch the record layout, the encryption or
// the sizes rebuild the table through a temporary one, converting every field value; changes of
// indexes and full-text parameters rebuild the index file in place; anything else (names,
// descriptions, user versions) is written into the headers. A stopped or failed alter leaves
// the table's files as they were.
#include "engine/cursor/table_alter.h"

#include <array>
#include <cmath>
#include <cstring>
#include <optional>
#include <vector>

#include "engine/core/data_directory.h"
#include "engine/core/data_engine.h"
#include "engine/core/data_session.h"
#include "engine/core/data_table.h"
#include "engine/cursor/data_cursor.h"
#include "engine/cursor/journaled_change.h"
#include "engine/cursor/maintenance_support.h"
#include "engine/cursor/table_access.h"
#include "engine/cursor/table_maintenance.h"
#include "engine/cursor/table_operations.h"
#include "engine/cursor/text_index.h"
#include "engine/storage/blob_file.h"
#include "engine/storage/data_file.h"
#include "engine/storage/engine_file.h"
#include "engine/storage/field_types.h"
#include "engine/storage/index_file.h"
#include "engine/storage/record_image.h"
#include "engine/util/date_time_text.h"
#include "engine/util/engine_error.h"
#include "engine/util/error_codes.h"
#include "engine/util/short_text.h"
#include "platform/date_time.h"

namespace varsek {

namespace {

// Thrown when the application stops the pass through the data-loss callback.
struct TAlterStopped {};

// Rounds up to the next multiple of 8, so 4090 becomes 4096 while 4096 and 0 stay as they are. A
// value above UINT32_MAX - 7 is returned unchanged, because adding 7 to it would wrap around.
uint32_t RoundUpTo8(uint32_t value) { return value > UINT32_MAX - 7 ? value : (value + 7) / 8 * 8; }

// Two indexes count as equal when their trimmed names match by SameName and every flag and the
// field count match. Only the first IndexFieldCount entries of IndexFields and DescFields are
// compared, so anything stored past that count plays no part. AlterTable uses this to decide
// between the three paths, and RebuildIndexesForAlter uses it to choose which slots to rebuild.
bool SameIndex(const TIndexDescriptor& a, const TIndexDescriptor& b) {
  return SameName(TrimName(a.IndexName), TrimName(b.IndexName)) && a.Descending == b.Descending &&
         a.NoCase == b.NoCase && a.Unique == b.Unique && a.KeyCompression == b.KeyCompression &&
         a.IndexFieldCount == b.IndexFieldCount && a.TextIndex == b.TextIndex &&
         std::equal(a.IndexFields.begin(), a.IndexFields.begin() + a.IndexFieldCount,
                    b.IndexFields.begin()) &&
         std::equal(a.DescFields.begin(), a.DescFields.begin() + a.IndexFieldCount,
                    b.DescFields.begin());
}

// A missing parameter set stands for the engine defaults. So "none" and an explicit set equal to
// the defaults compare as the same, and changing one into the other rebuilds no index.
bool SameParams(const std::optional<TTextIndexParams>& a,
                const std::optional<TTextIndexParams>& b) {
  TTextIndexParams defaults;
  TDataEngine::GetDefaultTextIndexParams(defaults.StopWords, defaults.SpaceChars,
                                         defaults.IncludeChars);
  const TTextIndexParams& x = a ? *a : defaults;
  const TTextIndexParams& y = b ? *b : defaults;
  return x.StopWords == y.StopWords && x.SpaceChars == y.SpaceChars &&
         x.IncludeChars == y.IncludeChars;
}

// A field change that needs the records rewritten.
bool FieldNeedsRebuild(TFieldDescriptor old_field, TFieldDescriptor new_field) {
  // The descriptors arrive by value, so sizes are derived on copies and the caller's descriptors
  // keep their fields. PhysicalSize is only meaningful after this derivation.
  DeriveFieldSizes(old_field);
  DeriveFieldSizes(new_field);
  // An integer field that newly becomes auto-increment forces a rebuild on its own. No other
  // subtype change is in the list below, so such a change alone leaves the records as they are.
  const bool gains_auto_inc = new_field.FieldType == kTypeInteger &&
                              new_field.FieldSubType == kSubtypeAutoInc &&
                              old_field.FieldSubType != kSubtypeAutoInc;
  // Names and descriptions are not compared here; a change in them alone falls through to the
  // header-only path.
  return old_field.FieldNumber != new_field.FieldNumber ||
         old_field.FieldType != new_field.FieldType ||
         old_field.PhysicalSize != new_field.PhysicalSize ||
         old_field.FieldScale != new_field.FieldScale || old_field.Required != new_field.Required ||
         old_field.CharCase != new_field.CharCase ||
         old_field.Compression != new_field.Compression ||
         old_field.DefaultValue != new_field.DefaultValue ||
         old_field.MinValue != new_field.MinValue || old_field.MaxValue != new_field.MaxValue ||
         gains_auto_inc;
}

// --- field value conversion ---------------------------------------------------------------------

bool IsIntegerType(uint8_t type) { return IsIntegerKind(type); }

// A number as a new value of an integer, Float, BCD or Boolean field; false when it does not
// fit (only a double beyond the 64-bit range).
bool PutNumber(uint8_t* image, const TFieldDescriptor& field, double value, int64_t integer,
               bool is_integer) {
  switch (field.FieldType) {
    case kTypeBoolean:
      // Any nonzero value stores 1: 2.5 gives 1, 0.0 gives 0, and -7 gives 1.
      return PutInt(image, field, (is_integer ? integer != 0 : value != 0) ? 1 : 0);
    case kTypeFloat:
      return PutDouble(image, field, is_integer ? double(integer) : value);
    case kTypeSmallInt:
    case kTypeInteger:
    case kTypeWord:
    case kTypeLargeInt: {
      // Whether the integer fits a narrower type such as SmallInt or Word is decided by PutInt's
      // result.
      if (is_integer) return PutInt(image, field, integer);
      // Truncation goes toward zero, so -3.7 becomes -3. The ±9.2e18 bounds keep the cast inside
      // the int64 range, and NaN or an infinity fails the check.
      const double truncated = std::trunc(value);
      if (!std::isfinite(truncated) || truncated < -9.2e18 || truncated > 9.2e18) return false;
      return PutInt(image, field, int64_t(truncated));
    }
    case kTypeBcd: {
      int64_t currency = 0;
      if (is_integer) {
        // BCD values travel as currency scaled by 10000, so 12 becomes 120000. The guard rejects
        // integers whose scaling would overflow int64.
        if (integer > INT64_MAX / 10000 || integer < INT64_MIN / 10000) return false;
        currency = integer * 10000;
      } else {
        // 1.23456 scales to 12345.6 and rounds to 12346, keeping four decimal places before the
        // field's own scale is applied.
        const double scaled = std::round(value * 10000.0);
        if (!std::isfinite(scaled) || scaled < -9.2e18 || scaled > 9.2e18) return false;
        currency = int64_t(scaled);
      }
      std::array<uint8_t, kBcdRecordSize> bcd{};
      CurrencyToBcd(currency, field.FieldScale, bcd.data());
      PutField(image, field, bcd.data(), bcd.size(), nullptr);
      return true;
    }
    default:
      // Strings, dates and bytes are not numeric targets, so the caller reports the loss of the
      // value.
      return false;
  }
}

// Always returns true, whatever the Put calls do with text longer than the field.
bool PutText(uint8_t* image, const TFieldDescriptor& field, const std::string& text,
             const platform::Locale* locale) {
  if (field.FieldSubType == kSubtypeWideChar) {
    // The constructor only sizes the string; the loop then stores each byte as its unsigned value.
    // Without the loop, a signed char such as -1 (byte 255) would widen to 0xFFFF instead of 255.
    std::u16string wide(text.begin(), text.end());
    for (size_t i = 0; i < text.size(); ++i) wide[i] = char16_t(uint8_t(text[i]));
    PutWideString(image, field, wide);
  } else {
    PutString(image, field, text, locale);
  }
  return true;
}

// Narrowing keeps code units below 256 and turns the rest into '?'. A PutText/TextOf round trip
// therefore keeps exactly the values 0 to 255.
std::string TextOf(const uint8_t* image, const TFieldDescriptor& field) {
  if (field.FieldSubType != kSubtypeWideChar) return std::string(GetString(image, field));
  std::string text;
  for (char16_t c : GetWideString(image, field)) text += c < 256 ? char(c) : '?';
  return text;
}

// The old value (present, not a BLOB) as the new field's value: false when the pair of types
// does not convert or the value does not read as the new type.
bool ConvertValue(const uint8_t* old_image, const TFieldDescriptor& from, uint8_t* new_image,
                  const TFieldDescriptor& to, const platform::Locale* locale) {
  // The raw bytes serve the same-type copy, the Bytes/VarBytes copies and the BCD reads below.
  const TFieldValue raw = FieldValue(old_image, from);
  const auto put_raw = [&] {
    // Copies at most the new field's size: a 20-byte value put into a 10-byte field keeps its
    // first 10 bytes.
    PutField(new_image, to, raw.Data, std::min<size_t>(raw.Size, to.PhysicalSize), locale);
    return true;
  };
  double date_time = 0;
  // Turns an old Date, Time or Timestamp value into one date-time double. The default branch is
  // reached only for Timestamp, since it is called only from those three cases.
  const auto date_time_of = [&]() -> bool {
    switch (from.FieldType) {
      case kTypeDate:
        return DateValueToDateTime(int32_t(GetInt(old_image, from)), date_time);
      case kTypeTime:
        return TimeValueToDateTime(int32_t(GetInt(old_image, from)), date_time);
      default:
        return TimestampValueToDateTime(GetDouble(old_image, from), date_time);
    }
  };

  // For the same type, strings are written again so the new size, case and locale apply. BCD is
  // re-encoded at the new scale, and every other type is a raw copy cut to the new size.
  if (from.FieldType == to.FieldType) {
    switch (from.FieldType) {
      case kTypeString:
        return PutText(new_image, to, TextOf(old_image, from), locale);
      case kTypeBcd: {
        std::array<uint8_t, kBcdRecordSize> bcd{};
        CurrencyToBcd(BcdToCurrency(raw.Data), to.FieldScale, bcd.data());
        PutField(new_image, to, bcd.data(), bcd.size(), locale);
        return true;
      }
      default:
        return put_raw();
    }
  }
  // Bytes and VarBytes convert to and from any type by copying the stored bytes as they are.
  if (to.FieldType == kTypeBytes || to.FieldType == kTypeVarBytes) return put_raw();
  if (from.FieldType == kTypeBytes || from.FieldType == kTypeVarBytes) return put_raw();

  switch (from.FieldType) {
    case kTypeString: {
      const std::string text = TextOf(old_image, from);
      switch (to.FieldType) {
        case kTypeDate:
          return TextToDate(text, date_time) &&
                 PutInt(new_image, to, DateTimeToDateValue(date_time));
        case kTypeTime:
          return TextToTime(text, date_time) &&
                 PutInt(new_image, to, DateTimeToTimeValue(date_time));
        case kTypeTimestamp:
          return TextToTimestamp(text, date_time) &&
                 PutDouble(new_image, to, DateTimeToTimestampValue(date_time));
        case kTypeBoolean: {
          bool value = false;
          return TextToBoolean(text, value) && PutInt(new_image, to, value ? 1 : 0);
        }
        case kTypeSmallInt:
        case kTypeInteger:
        case kTypeWord:
        case kTypeLargeInt: {
          int64_t value = 0;
          // The text is parsed over the full int64 range; PutInt then decides whether the value
          // fits the target type.
          return TextToInteger(text, INT64_MIN, INT64_MAX, value) && PutInt(new_image, to, value);
        }
        case kTypeFloat: {
          double value = 0;
          return TextToFloat(text, value) && PutDouble(new_image, to, value);
        }
        case kTypeBcd: {
          int64_t currency = 0;
          if (!TextToCurrency(text, currency)) return false;
          std::array<uint8_t, kBcdRecordSize> bcd{};
          CurrencyToBcd(currency, to.FieldScale, bcd.data());
          PutField(new_image, to, bcd.data(), bcd.size(), locale);
          return true;
        }
        default:
          return false;
      }
    }
    case kTypeDate:
    case kTypeTime:
    case kTypeTimestamp: {
      // A stored value that does not read as a date-time is counted as a failed conversion.
      if (!date_time_of()) return false;
      if (to.FieldType == kTypeString) {
        const std::string text = from.FieldType == kTypeDate   ? DateToText(date_time)
                                 : from.FieldType == kTypeTime ? TimeToText(date_time, false)
                                                               : TimestampToText(date_time, false);
        // An empty text from the formatter counts as a failure, not as an empty string value.
        return !text.empty() && PutText(new_image, to, text, locale);
      }
      if (to.FieldType == kTypeTimestamp) {
        // A time of day lands on today's date.
        if (from.FieldType == kTypeTime) date_time += std::floor(platform::NowLocal());
        return PutDouble(new_image, to, DateTimeToTimestampValue(date_time));
      }
      // Date to Time, Time to Date, and any date kind to a number do not convert.
      if (from.FieldType != kTypeTimestamp) return false;
      // The whole part of a timestamp is its date and the fraction is its time of day: 45000.75
      // gives date 45000 and time 0.75.
      if (to.FieldType == kTypeDate)
        return PutInt(new_image, to, DateTimeToDateValue(std::floor(date_time)));
      if (to.FieldType == kTypeTime)
        return PutInt(new_image, to, DateTimeToTimeValue(date_time - std::floor(date_time)));
      return false;
    }
    case kTypeBoolean: {
      const bool value = GetInt(old_image, from) != 0;
      if (to.FieldType == kTypeString)
        return PutText(new_image, to, std::string(BooleanToText(value)), locale);
      // A Boolean enters PutNumber as the integer 1 or 0, so every numeric target gets 1 or 0.
      return PutNumber(new_image, to, 0, value ? 1 : 0, true);
    }
    case kTypeSmallInt:
    case kTypeInteger:
    case kTypeWord:
    case kTypeLargeInt: {
      const int64_t value = GetInt(old_image, from);
      if (to.FieldType == kTypeString) return PutText(new_image, to, std::to_string(value), locale);
      return PutNumber(new_image, to, 0, value, true);
    }
    case kTypeFloat: {
      const double value = GetDouble(old_image, from);
      if (to.FieldType == kTypeString) return PutText(new_image, to, FloatToText(value), locale);
      return PutNumber(new_image, to, value, 0, false);
    }
    case kTypeBcd: {
      // The currency is scaled by 10000. A stored 12.3456 is 123456, which gives 12.3456 as Float
      // and 12 as an integer, because integer division truncates toward zero; -1.5 gives -1.
      const int64_t currency = BcdToCurrency(raw.Data);
      if (to.FieldType == kTypeString) return PutText(new_image, to, BcdToText(raw.Data), locale);
      if (to.FieldType == kTypeFloat) return PutDouble(new_image, to, double(currency) / 10000.0);
      if (to.FieldType == kTypeBoolean) return PutInt(new_image, to, currency != 0 ? 1 : 0);
      if (IsIntegerType(to.FieldType)) return PutInt(new_image, to, currency / 10000);
      return false;
    }
    default:
      return false;
  }
}

}  // namespace

// access_ is set from cursor_ by its default member initializer. That works only because cursor_
// is declared, and so initialized, before it.
TTableAlter::TTableAlter(TDataCursor& cursor)
    : cursor_(cursor),
      directory_(cursor.Directory()),
      table_name_(cursor.TableName()),
      maintenance_(cursor) {}

// --- the data-loss question ----------------------------------------------------------------------

void TTableAlter::AskDataLoss(TMaintenanceEvents::TDataLossCause cause, const std::string& text,
                              bool& stop_asking) {
  // After the callback sets stop_asking, further losses in the same pass go on without a question.
  // With no callback set, every loss is accepted silently.
  if (stop_asking || !cursor_.OnDataLost) return;
  bool go_on = true;
  cursor_.OnDataLost(cause, text, go_on, stop_asking);
  // The throw unwinds to the catch in RebuildForAlter or RebuildIndexesForAlter, which undoes the
  // pass.
  if (!go_on) throw TAlterStopped{};
}

// --- alter ---------------------------------------------------------------------------------------

bool TTableAlter::AlterTable(const TTableStructure& structure, bool no_backup) {
  directory_.CheckChangesAllowed(table_name_);
  // Altering needs the cursor closed, because every path opens it itself, exclusively.
  if (cursor_.IsOpen()) cursor_.Raise(VARSEK_TABLEOPEN);
  // Any active transaction is committed before the structure changes.
  directory_.CommitIfActive();

  TTableStructure wanted = structure;
  // Sizes are rounded before CheckTableStructure, so the checks and the comparisons with the
  // current structure see the same values.
  wanted.IndexPageSize = RoundUpTo8(wanted.IndexPageSize);
  wanted.BlobBlockSize = RoundUpTo8(wanted.BlobBlockSize);
  // The checked definition supplies the derived field and index descriptors that the comparisons
  // and the header writes use.
  const TTableDefinition definition = maintenance_.CheckTableStructure(wanted);
  TTableStructure current;
  maintenance_.GetTableStructure(current);
  // -1 means keep the table's current auto-increment counter.
  const int32_t last_auto_inc = wanted.LastAutoInc == -1 ? current.LastAutoInc : wanted.LastAutoInc;

  // The password matters only when the table stays encrypted, and it is compared after trimming.
  // Changing the field count always rebuilds.
  bool rebuild = wanted.Encrypted != current.Encrypted ||
                 (wanted.Encrypted && TrimName(wanted.Password) != current.Password) ||
                 wanted.IndexPageSize != current.IndexPageSize ||
                 wanted.BlobBlockSize != current.BlobBlockSize ||
                 wanted.LocaleId != current.LocaleId ||
                 wanted.Fields.size() != current.Fields.size();
  // A field whose number names another old field takes that field's values: a rebuild.
  for (size_t i = 0; !rebuild && i < wanted.Fields.size(); ++i)
    rebuild = wanted.Fields[i].FieldNumber != current.Fields[i].FieldNumber ||
              FieldNeedsRebuild(current.Fields[i], definition.Fields[i]);

  // A missing full-text index counts as TextIndexDescriptor(), so "none" equals an empty
  // descriptor.
  bool indexes_differ =
      definition.SecondaryIndexes.size() != current.SecondaryIndexes.size() ||
      !SameParams(definition.TextIndexParams, current.TextIndexParams) ||
      (definition.TextIndex ? *definition.TextIndex : TextIndexDescriptor()).IndexFields !=
          TextIndexDescriptor(current.TextIndexFields).IndexFields;
  const TIndexDescriptor new_primary =
      definition.PrimaryIndex ? *definition.PrimaryIndex : DefaultPrimaryIndex();
  const TIndexDescriptor old_primary =
      current.PrimaryIndex ? *current.PrimaryIndex : DefaultPrimaryIndex();
  // Secondary indexes are compared by position, so reordering them counts as a change even when
  // the set is the same.
  if (!SameIndex(new_primary, old_primary)) indexes_differ = true;
  for (size_t i = 0; !indexes_differ && i < definition.SecondaryIndexes.size(); ++i)
    indexes_differ = !SameIndex(definition.SecondaryIndexes[i], current.SecondaryIndexes[i]);

  // The counter is filled in only after the comparisons, so all three paths receive the resolved
  // value.
  wanted.LastAutoInc = last_auto_inc;
  // The rebuild path is checked first. The scratch table is created from the whole wanted
  // structure, indexes included, so index changes need no separate pass.
  if (rebuild) return RebuildForAlter(wanted, no_backup);
  if (indexes_differ) return RebuildIndexesForAlter(wanted, definition, no_backup);
  WriteDescriptionsForAlter(wanted, definition);
  return true;
}

bool TTableAlter::RebuildForAlter(const TTableStructure& wanted, bool no_backup) {
  TTableStructure scratch_structure = wanted;
  // The scratch table starts its counter at 0; the larger of the copied counter and the wanted one
  // is set after copying.
  scratch_structure.LastAutoInc = 0;
  const std::string scratch_name = maintenance_.CreateScratchTable(scratch_structure);
  // Deletes the scratch table on every exit unless Keep is set. Name refers to scratch_name, which
  // is declared before this guard and so outlives it.
  struct TDropScratch {
    TDataDirectory& Directory;
    const std::string& Name;
    bool Keep = false;
    ~TDropScratch() {
      if (Keep) return;
      try {
        Directory.DeleteTable(Name);
      } catch (...) {
        // A destructor: the temporary table stays behind, the alter's own error goes on.
      }
      // Errors left pending by the deletion are cleared so they do not mix with the error that is
      // unwinding.
      ClearPendingErrors();
    }
  } drop{directory_, scratch_name};

  bool stopped = false;
  {
    // target lives only in this block, so it is gone before the scratch table replaces the
    // original.
    TDataCursor target(directory_);
    target.TrustOperations();  // the alter right covers the new table it fills
    target.SetTableName(scratch_name);
    // Copying into the scratch table fires no triggers.
    target.SetTriggersOff(true);
    // The source is read exclusively in physical order. It is opened before the try, so a failure
    // to open needs no close.
    cursor_.OpenCursor({.Exclusive = true, .PhysicalOrder = true});
    try {
      target.OpenCursor({.Exclusive = true});
      CopyRecordsForAlter(target, wanted);
      TDataFile& data = target.Table()->DataFile();
      // The counter is never lowered: it takes the larger of what appends reached and the wanted
      // value.
      data.SetLastAutoInc(std::max(data.LastAutoInc(), wanted.LastAutoInc));
      // The new table continues record numbering where the old one stood, not at the last copied
      // record.
      data.SetLastRecordID(cursor_.Table()->DataFile().LastRecordID());
      target.Table()->FlushChanges(false, true, false, target.Table()->BlobFileOpen(), true);
    } catch (const TAlterStopped&) {
      // A stop leaves the original untouched; the source closes below and the guard deletes the
      // scratch table.
      stopped = true;
    } catch (...) {
      // Any other error closes the source and goes on; the guard deletes the scratch table while
      // unwinding.
      cursor_.CloseCursor();
      throw;
    }
    cursor_.CloseCursor();
  }
  if (stopped) return false;
  // Keep is set only after the replacement succeeds, so a failing replacement still deletes the
  // scratch table.
  maintenance_.ReplaceWithScratchTable(scratch_name, no_backup);
  drop.Keep = true;
  return true;
}

void TTableAlter::CopyRecordsForAlter(TDataCursor& target, const TTableStructure& wanted) {
  TDataFile& old_data = cursor_.Table()->DataFile();
  TDataFile& new_data = target.Table()->DataFile();
  // chain is reused for every BLOB read, so its buffer grows once and is not reallocated per
  // record.
  std::vector<uint8_t> old_image(cursor_.RecordSize()), new_image(target.RecordSize()), chain;
  // The BLOB chains written for the current record, which are freed if its append fails.
  std::vector<std::pair<int32_t, int32_t>> written_chains;
  bool stop_asking = false;
  TMaintenanceProgress progress(cursor_);
  progress.Begin("Altering table");
  const uint32_t units = old_data.UnitCount();
  // The new field that names each old one by its number (none: the old field goes).
  std::vector<const TFieldDescriptor*> target_of(old_data.Fields().size() + 1, nullptr);
  // Wanted field i becomes new field i+1 and takes the old field its FieldNumber names. A number
  // outside 1..old count leaves the new field at its InitRecord value.
  for (size_t i = 0; i < wanted.Fields.size(); ++i) {
    const int16_t number = wanted.Fields[i].FieldNumber;
    if (number >= 1 && size_t(number) < target_of.size())
      target_of[size_t(number)] = new_data.FieldDescriptor(int(i) + 1);
  }
  cursor_.SetToBegin();
  while (cursor_.GetNextRecord(old_image.data()) == 0) {
    // Every record starts from the new table's initial image, so unmapped and unconvertible fields
    // keep those values.
    target.InitRecord(new_image.data());
    written_chains.clear();
    for (const TFieldDescriptor& from : old_data.Fields()) {
      const TFieldDescriptor* to = target_of[size_t(from.FieldNumber)];
      // A dropped field is reported for every record, holding a value or not, until the callback
      // sets stop_asking.
      if (!to) {
        AskDataLoss(TMaintenanceEvents::dlFieldDeletion, from.FieldName, stop_asking);
        continue;
      }
      // A missing value stays missing in the new field; no conversion is tried.
      if (!FieldValue(old_image.data(), from).Present) {
        PutFieldNull(new_image.data(), *to);
        continue;
      }
      // A BLOB cannot convert to or from another kind, so the new field keeps its initial value.
      if (from.IsBlob() != to->IsBlob()) {
        AskDataLoss(TMaintenanceEvents::dlFieldConversion, to->FieldName, stop_asking);
        continue;
      }
      // BLOB data is copied block chain by block chain under a fresh stamp from the new data file.
      // A zero first block, an unreadable chain or an empty chain leaves an empty reference.
      if (from.IsBlob()) {
        const TBlobRef ref = BlobRefOf(old_image.data(), from);
        TBlobRef copy{};
        if (ref.FirstBlock > 0 &&
            cursor_.Table()->BlobFile().ReadChain(ref.FirstBlock, ref.Stamp, chain) &&
            !chain.empty()) {
          copy.Stamp = new_data.NextBlobStamp();
          // A chain that cannot be written marks the new BLOB file as corrupt and ends the pass
          // through the outer catch.
          if (!target.Table()->BlobFile().WriteChain(copy.FirstBlock, 0, copy.Stamp, chain.data(),
                                                     uint32_t(chain.size())))
            target.Table()->BlobFile().RaiseCorrupt();
          written_chains.emplace_back(copy.FirstBlock, copy.Stamp);
        }
        PutBlobRef(new_image.data(), *to, copy);
        continue;
      }
      // A failed conversion is only reported; the record is still appended.
      if (!ConvertValue(old_image.data(), from, new_image.data(), *to, target.Locale()))
        AskDataLoss(TMaintenanceEvents::dlFieldConversion, to->FieldName, stop_asking);
    }
    // The record keeps its RecordID: the new table's counter stands just below it.
    const int32_t id = RecordIDOf(old_image.data());
    // For example, id 57 sets the counter to 56, so the append is expected to take 57; ids 1 and 0
    // both set 0.
    new_data.SetLastRecordID(id > 1 ? id - 1 : 0);
    try {
      target.AppendRecord(new_image.data(), false);
    } catch (const EVARSEKEngineError& error) {
      ClearPendingErrors();
      // The BLOB chains of the refused record are freed so they do not stay in the new BLOB file.
      for (const auto& [first, stamp] : written_chains)
        target.Table()->BlobFile().FreeChain(first, stamp, new_data.NextBlobStamp());
      // Key violations report the index, validity failures report the field, and any other engine
      // error is reported with no name.
      switch (error.ErrorCode()) {
        case VARSEK_KEYVIOL:
          AskDataLoss(TMaintenanceEvents::dlKeyViolation, error.IndexName(), stop_asking);
          break;
        case VARSEK_REQDERR:
        case VARSEK_MINVALERR:
        case VARSEK_MAXVALERR:
          AskDataLoss(TMaintenanceEvents::dlValidityCheckFail, error.FieldName(), stop_asking);
          break;
        default:
          AskDataLoss(TMaintenanceEvents::dlUnknown, {}, stop_asking);
          break;
      }
    }
    // Progress counts physical record positions against the data file's unit count.
    progress.Report(cursor_.PhysicalRecordNumber(), units);
  }
  progress.End();
}

bool TTableAlter::RebuildIndexesForAlter(const TTableStructure& wanted,
                                         const TTableDefinition& definition, bool no_backup) {
  TDataEngine& engine = directory_.Engine();
  const bool in_memory = directory_.InMemory();
  const std::string index_name =
      directory_.TableFileName(table_name_, engine.TableIndexExtension());
  const std::string copy_name =
      directory_.TableFileName(table_name_, engine.TableIndexBackupExtension());
  // Opened before the try; every exit below closes the cursor.
  cursor_.OpenCursor({.Exclusive = true, .PhysicalOrder = true});
  std::vector<uint32_t> violators;
  bool stopped = false;
  try {
    // A read-only table is refused with an access error before anything is written.
    if (cursor_.ReadOnly()) cursor_.Raise(VARSEK_OSEACCES);
    TIndexFile& file = cursor_.Table()->IndexFile();
    // The index file as it was, for a stopped pass.
    cursor_.Table()->FlushChanges();
    // A copy left by an earlier pass is deleted first so that the copy below is current.
    if (engine.FileExists(copy_name, in_memory)) TEngineFile(engine, copy_name, in_memory).Delete();
    file.CopyToFile(copy_name, 0, 100, {});
    // Built in place through the journal: a crash leaves the old indexes, whole.
    TJournaledChange change(*cursor_.Table());

    // Slots whose index is built again from the records; unmarked slots keep their trees as they
    // are.
    std::array<bool, kIndexSlotCount> marked{};
    // Surplus secondary slots are deleted from the highest down, so the lower slot numbers stay
    // valid.
    for (int slot = file.SecondaryIndexCount(); slot > int(definition.SecondaryIndexes.size());
         --slot)
      file.DeleteIndex(slot, true);
    const TIndexDescriptor primary =
        definition.PrimaryIndex ? *definition.PrimaryIndex : DefaultPrimaryIndex();
    if (!SameIndex(file.Descriptor(0), primary)) {
      file.ReplaceIndexDescriptor(0, primary);
      marked[0] = true;
    }
    // Secondary index i sits in slot i+1. Slots beyond the file's count are added, and changed
    // ones are replaced; both are marked.
    for (size_t i = 0; i < definition.SecondaryIndexes.size(); ++i) {
      const int slot = int(i) + 1;
      if (slot > file.SecondaryIndexCount()) {
        file.AddSecondaryIndex(definition.SecondaryIndexes[i]);
        marked[size_t(slot)] = true;
      } else if (!SameIndex(file.Descriptor(slot), definition.SecondaryIndexes[i])) {
        file.ReplaceIndexDescriptor(slot, definition.SecondaryIndexes[i]);
        marked[size_t(slot)] = true;
      }
    }
    // stored stays empty when the file holds no parameters, which SameParams treats as the
    // defaults.
    TTextIndexParams old_params;
    std::optional<TTextIndexParams> stored;
    if (file.ReadTextIndexParams(old_params)) stored = old_params;
    const TIndexDescriptor text =
        definition.TextIndex ? *definition.TextIndex : TextIndexDescriptor();
    // Changed parameters rebuild the full-text index even when its fields are the same.
    const bool params_changed = !SameParams(stored, definition.TextIndexParams);
    if (params_changed || !SameIndex(file.Descriptor(kTextIndexSlot), text)) {
      file.ReplaceIndexDescriptor(kTextIndexSlot, text);
      marked[kTextIndexSlot] = true;
    }
    if (params_changed) {
      // With no parameters in the definition, the defaults are written explicitly.
      TTextIndexParams params;
      if (definition.TextIndexParams)
        params = *definition.TextIndexParams;
      else
        TDataEngine::GetDefaultTextIndexParams(params.StopWords, params.SpaceChars,
                                               params.IncludeChars);
      file.WriteTextIndexParams(params, &cursor_);
    }
    // The cursor was opened for this pass and has indexed no words yet, so its full-text
    // indexer reads the parameters written above when the marked indexes are built.
    violators = BuildMarkedIndexes(marked);
    // Records whose keys the new unique indexes refused go only now that the pass completed.
    for (uint32_t number : violators) {
      // Each violator is removed from every unmarked index, since only those still hold its keys.
      // The marked indexes never received them.
      std::vector<uint8_t> image(cursor_.RecordSize());
      TRecord* record = access_.PinRecord(number);
      std::memcpy(image.data(), record->Data(), cursor_.RecordSize());
      cursor_.Table()->DataFile().ReleaseBuffer(record);
      TIndexFile& index_file = cursor_.Table()->IndexFile();
      std::array<uint8_t, kMaxKeyLength> key;
      for (int slot = 0; slot <= index_file.SecondaryIndexCount(); ++slot) {
        if (marked[size_t(slot)]) continue;
        TIndexTree tree(index_file, uint8_t(slot), &cursor_);
        tree.Layout().BuildKey(image.data(), key.data());
        tree.DeleteKey(key.data(), number);
      }
      // Passing the old image with no new one removes the record's words, unless the text index
      // was rebuilt without them.
      if (!marked[kTextIndexSlot]) access_.IndexText(image.data(), nullptr, number);
      access_.ReleaseBlobChains(image.data());
      // The record is pinned again to free its slot, after its BLOB chains are released.
      record = access_.PinRecord(number);
      cursor_.Table()->DataFile().FreeRecord(*record);
      cursor_.Table()->DataFile().ReleaseBuffer(record);
      cursor_.Table()->DataFile().DecRecordCount();
    }
    // Descriptors and table info go into the same journaled change as the indexes.
    WriteStructureItems(wanted, definition);
    cursor_.Table()->FlushChanges(false, true, false, cursor_.Table()->BlobFileOpen(), true);
    // Done ends the journaled change only after everything is flushed; an exception before it
    // leaves the change incomplete.
    change.Done();
  } catch (const TAlterStopped&) {
    stopped = true;
  } catch (...) {
    // On any other error nothing cached is written, the index file is put back from its copy and
    // the error goes on.
    DiscardAndClose();
    RestoreIndexFile(index_name, copy_name);
    throw;
  }
  // The cursor is closed before the restore, because the restore deletes and renames the open
  // index file.
  if (stopped) DiscardAndClose();
  cursor_.CloseCursor();
  if (stopped) {
    RestoreIndexFile(index_name, copy_name);
    return false;
  }
  // The copy stays as a backup only for an on-disk table when no_backup is false.
  if (no_backup || in_memory) TEngineFile(engine, copy_name, in_memory).Delete();
  return true;
}

void TTableAlter::DiscardAndClose() {
  // Nothing cached is written: the data file stays as it was, the index file is restored.
  try {
    // Whether a table is attached is checked because the failure may have come before or during
    // the open.
    if (cursor_.Table()) cursor_.Table()->DiscardBuffers(false, true, true);
  } catch (...) {
    // The pass's own error or stop is on its way; the index file is restored from its copy.
  }
  // Errors left pending by the discard are cleared before the close.
  ClearPendingErrors();
  cursor_.CloseCursor();
}

void TTableAlter::RestoreIndexFile(const std::string& index_name, const std::string& copy_name) {
  TDataEngine& engine = directory_.Engine();
  const bool in_memory = directory_.InMemory();
  // With no copy, for example when the pass failed before making one, the index file is left as it
  // is.
  if (!engine.FileExists(copy_name, in_memory)) return;
  // The current file is deleted first so the copy can take its name.
  TEngineFile(engine, index_name, in_memory).Delete();
  TEngineFile(engine, copy_name, in_memory).Rename(index_name);
}

std::vector<uint32_t> TTableAlter::BuildMarkedIndexes(
    const std::array<bool, kIndexSlotCount>& marked) {
  TDataFile& data = cursor_.Table()->DataFile();
  TIndexFile& file = cursor_.Table()->IndexFile();
  const int last = file.SecondaryIndexCount();
  std::vector<uint32_t> violators;
  std::vector<uint8_t> image(cursor_.RecordSize());
  std::array<uint8_t, kMaxKeyLength> key;
  bool stop_asking = false;
  TMaintenanceProgress progress(cursor_);
  progress.Begin("Altering table");
  const uint32_t units = data.UnitCount();
  // Scans every physical slot from 1 to the unit count and skips deleted records.
  for (uint32_t n = 1; n <= units; ++n) {
    TRecord* record = access_.PinRecord(n);
    const bool deleted = record->Deleted();
    std::memcpy(image.data(), record->Data(), cursor_.RecordSize());
    data.ReleaseBuffer(record);
    if (deleted) continue;
    bool violation = false;
    // All marked unique indexes are checked before any key is inserted, so a refused record leaves
    // no key in any marked index.
    for (int slot = 0; slot <= last && !violation; ++slot) {
      if (!marked[size_t(slot)]) continue;
      TIndexTree tree(file, uint8_t(slot), &cursor_);
      if (!tree.Layout().Unique()) continue;
      tree.Layout().BuildKey(image.data(), key.data());
      uint32_t found = 0;
      // A key already present means an earlier record in physical order holds it; that earlier
      // record stays and this one becomes a violator.
      if (tree.FindKey(key.data(), tree.KeyLength(), found) == TTreeStep::Ok) {
        AskDataLoss(TMaintenanceEvents::dlKeyViolation, std::string(tree.Layout().IndexName()),
                    stop_asking);
        violation = true;
      }
    }
    if (violation) {
      violators.push_back(n);
      continue;
    }
    // Accepted records get their key in every marked index, unique or not.
    for (int slot = 0; slot <= last; ++slot) {
      if (!marked[size_t(slot)]) continue;
      TIndexTree tree(file, uint8_t(slot), &cursor_);
      tree.Layout().BuildKey(image.data(), key.data());
      tree.InsertKey(key.data(), n);
    }
    // Passing no old image with the new one adds the record's words to the rebuilt full-text
    // index.
    if (marked[kTextIndexSlot]) access_.IndexText(nullptr, image.data(), n);
    progress.Report(n, units);
  }
  progress.End();
  return violators;
}

void TTableAlter::WriteStructureItems(const TTableStructure& wanted,
                                      const TTableDefinition& definition) {
  TDataFile& data = cursor_.Table()->DataFile();
  // Each field descriptor is replaced in place by its field number.
  for (const TFieldDescriptor& field : definition.Fields)
    data.UpdateFieldDescriptor(field.FieldNumber, field);
  TTableInfo info;
  // Locale, page sizes and encryption are taken from the data file, because these paths run only
  // when they did not change.
  info.LocaleId = data.LocaleId();
  info.UserMajorVersion = wanted.UserMajorVersion;
  info.UserMinorVersion = wanted.UserMinorVersion;
  // The counter is never lowered here either.
  info.LastAutoInc = std::max(data.LastAutoInc(), wanted.LastAutoInc);
  info.BlobBlockSize = data.BlobBlockSize();
  info.IndexPageSize = data.IndexPageSize();
  info.Description = wanted.Description;
  info.PasswordCheck = data.Header().PasswordCheck;
  info.Encrypted = data.Encrypted();
  data.SetTableInfo(info);
  // Marks the descriptors changed so the following flush writes the headers.
  data.MarkDescriptorsChanged();
}

void TTableAlter::WriteDescriptionsForAlter(const TTableStructure& wanted,
                                            const TTableDefinition& definition) {
  // This path changes only headers, so it needs no journal and no index copy.
  cursor_.OpenCursor({.Exclusive = true, .PhysicalOrder = true});
  try {
    if (cursor_.ReadOnly()) cursor_.Raise(VARSEK_OSEACCES);
    WriteStructureItems(wanted, definition);
    cursor_.Table()->FlushChanges(false, true);
  } catch (...) {
    cursor_.CloseCursor();
    throw;
  }
  cursor_.CloseCursor();
}

// --- the local form and the cursor's entry point
// --------------------------------------------------------------------

bool TLocalTableOperations::AlterTable(TDataCursor& cursor, const TTableStructure& structure,
                                       bool no_backup) {
  // The alter right is checked before any work is done.
  TTableAccess(cursor).RequireRights(kRightAlter);
  return TTableAlter(cursor).AlterTable(structure, no_backup);
}
bool TDataCursor::AlterTable(const TTableStructure& structure, bool no_backup) {
  // Forwards to the cursor's operations object, which for a local table is TLocalTableOperations.
  return operations_->AlterTable(*this, structure, no_backup);
}

}  // namespace varsek
