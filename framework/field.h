// TField and its typed descendants. A field reads and writes its value through its dataset
// (GetFieldData / SetFieldData) in the framework's field data formats, which are also the stored
// encodings: integers little-endian (SmallInt and Word 2 bytes, Integer 4, LargeInt 8), Boolean
// an unsigned 16-bit 0 or 1, Float and Currency an IEEE double, BCD 34 bytes (precision, sign and
// scale, packed digits), Date a 32-bit day number (1 = 0001-01-01), Time 32-bit milliseconds
// since midnight, DateTime a double of day number * 86400000 + milliseconds, String the text
// zero-terminated in Size + 1 bytes. BLOB and memo values go through the dataset's BLOB streams.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>

#include "framework/component.h"
#include "framework/field_types.h"
#include "framework/variant.h"

namespace varsek {

class TDataSet;
class TBlobField;
class TStrings;
class TStream;

class TField : public TComponent {
 public:
  explicit TField(TComponent* owner = nullptr);
  ~TField() override;

  TDataSet* DataSet() const { return dataset_; }
  void SetDataSet(TDataSet* dataset);  // adds the field to the dataset's fields; inactive only
  const std::string& FieldName() const { return field_name_; }
  void SetFieldName(const std::string& name);
  int FieldNo() const { return field_no_; }
  void SetFieldNo(int no) { field_no_ = no; }
  TFieldKind FieldKind() const { return field_kind_; }
  void SetFieldKind(TFieldKind kind);
  TFieldType DataType() const { return data_type_; }
  int Size() const { return size_; }
  void SetSize(int size);  // "Ungültige Feldgröße" when the type does not allow it
  virtual int DataSize() const { return 0; }  // bytes of the field data format
  bool IsBlob() const { return IsBlobType(data_type_); }
  // The field as a BLOB field, or null: the post and stream paths ask it for every field and
  // every stream, where a dynamic_cast costs more than the rest of the check.
  virtual TBlobField* AsBlobField() { return nullptr; }
  virtual const TBlobField* AsBlobField() const { return nullptr; }
  bool Calculated() const { return field_kind_ == TFieldKind::fkCalculated; }
  bool Lookup() const { return field_kind_ == TFieldKind::fkLookup; }
  bool Required() const { return required_; }
  void SetRequired(bool v) { required_ = v; }
  bool ReadOnly() const { return read_only_; }
  void SetReadOnly(bool v) { read_only_ = v; }
  bool Visible() const { return visible_; }
  void SetVisible(bool v) { visible_ = v; }
  // DisplayLabel falls back to the field name; DisplayName is what messages use.
  std::string DisplayLabel() const { return display_label_.empty() ? field_name_ : display_label_; }
  void SetDisplayLabel(const std::string& v) { display_label_ = v; }
  std::string DisplayName() const { return DisplayLabel(); }
  int DisplayWidth() const { return display_width_ > 0 ? display_width_ : DefaultDisplayWidth(); }
  void SetDisplayWidth(int v) { display_width_ = v; }
  const std::string& Origin() const { return origin_; }
  void SetOrigin(std::string v) { origin_ = std::move(v); }
  int Index() const;  // position in the dataset's fields, -1 without dataset
  // Offset of the field's has-value byte in the calculated-fields area (calculated and lookup).
  int Offset() const { return offset_; }
  void SetOffset(int offset) { offset_ = offset; }
  bool CanModify() const;

  // Value accessors. Reading a null field gives 0, "", False; a conversion the type does not have
  // raises "Zugriff auf Feld '%s' als Typ %s nicht möglich".
  virtual std::string AsString() const;
  virtual void SetAsString(const std::string& value);
  virtual int32_t AsInteger() const;
  virtual void SetAsInteger(int32_t value);
  virtual double AsFloat() const;
  virtual void SetAsFloat(double value);
  virtual double AsCurrency() const { return AsFloat(); }
  virtual void SetAsCurrency(double value) { SetAsFloat(value); }
  virtual bool AsBoolean() const;
  virtual void SetAsBoolean(bool value);
  virtual TDateTime AsDateTime() const;
  virtual void SetAsDateTime(TDateTime value);
  virtual int64_t AsLargeInt() const;
  virtual void SetAsLargeInt(int64_t value);
  virtual TVariant AsVariant() const;                // Null when the field is null
  virtual void SetAsVariant(const TVariant& value);  // empty or null clears
  TVariant Value() const { return AsVariant(); }
  void SetValue(const TVariant& value) { SetAsVariant(value); }
  TVariant OldValue() const;  // read in the old-value state
  TVariant NewValue() const;  // read in the new-value state
  virtual std::string Text() const { return AsString(); }
  virtual void SetText(const std::string& value) { SetAsString(value); }
  std::string DisplayText() const;

  virtual bool IsNull() const;
  virtual void Clear();
  // Copies another field's value (null stays null).
  void AssignValue(const TField& source);

  // Data access through the dataset; buffer must hold DataSize bytes (may be null to ask only
  // whether a value is present). SetData(nullptr) stores null.
  bool GetData(void* buffer) const;
  void SetData(const void* buffer);
  // The framework's validation of a new value (OnValidate), run by the dataset before storing.
  void Validate(const void* buffer);
  void FocusControl();
  // Checks the size is allowed for this field's type.
  virtual void CheckTypeSize(int size) const;

  std::function<void(TField&)> OnChange;
  std::function<void(TField&)> OnValidate;
  std::function<void(TField&, std::string& text, bool display_text)> OnGetText;
  std::function<void(TField&, const std::string& text)> OnSetText;

  // Told by the dataset after the value changed.
  virtual void Change();

 protected:
  void SetDataType(TFieldType type) { data_type_ = type; }
  virtual int DefaultDisplayWidth() const { return 10; }
  [[noreturn]] void AccessError(const char* type_name) const;
  [[noreturn]] void RangeError(double value, double min, double max) const;
  void CheckInactive() const;
  void Notification(TComponent* component, TOperation operation) override;

 private:
  friend class TDataSet;
  TDataSet* dataset_ = nullptr;
  std::string field_name_;
  std::string display_label_;
  std::string origin_;
  int field_no_ = 0;
  int size_ = 0;
  int offset_ = 0;
  int display_width_ = 0;
  TFieldKind field_kind_ = TFieldKind::fkData;
  TFieldType data_type_ = TFieldType::ftUnknown;
  bool required_ = false;
  bool read_only_ = false;
  bool visible_ = true;
};

class TStringField : public TField {
 public:
  explicit TStringField(TComponent* owner = nullptr);
  int DataSize() const override { return Size() + 1; }
  std::string AsString() const override;
  void SetAsString(const std::string& value) override;
  int32_t AsInteger() const override;  // EConvertError for a text that is no integer
  void SetAsInteger(int32_t value) override;
  double AsFloat() const override;
  void SetAsFloat(double value) override;
  bool AsBoolean() const override;
  void SetAsBoolean(bool value) override;
  TDateTime AsDateTime() const override;
  void SetAsDateTime(TDateTime value) override;
  int64_t AsLargeInt() const override;
  void SetAsLargeInt(int64_t value) override;
  TVariant AsVariant() const override;
  void SetAsVariant(const TVariant& value) override;
  bool FixedChar() const { return fixed_char_; }
  void SetFixedChar(bool v) { fixed_char_ = v; }
  void CheckTypeSize(int size) const override;

 protected:
  int DefaultDisplayWidth() const override { return Size(); }

 private:
  bool fixed_char_ = false;
};

class TWideStringField : public TStringField {
 public:
  explicit TWideStringField(TComponent* owner = nullptr);
};

class TGuidField : public TStringField {
 public:
  explicit TGuidField(TComponent* owner = nullptr);
  void CheckTypeSize(int size) const override;
};

// Numbers: every integer and float accessor converts; the texts are decimal.
class TNumericField : public TField {
 public:
  using TField::TField;
  std::string AsString() const override;
  void SetAsString(const std::string& value) override;
  bool AsBoolean() const override { AccessError("Boolean"); }
  void SetAsBoolean(bool) override { AccessError("Boolean"); }
  TDateTime AsDateTime() const override { AccessError("DateTime"); }
  void SetAsDateTime(TDateTime) override { AccessError("DateTime"); }
  void CheckTypeSize(int size) const override;

 protected:
  virtual bool IsInteger() const = 0;
};

class TIntegerField : public TNumericField {
 public:
  explicit TIntegerField(TComponent* owner = nullptr);
  int DataSize() const override { return 4; }
  int32_t AsInteger() const override;
  void SetAsInteger(int32_t value) override;
  double AsFloat() const override { return AsInteger(); }
  void SetAsFloat(double value) override;
  int64_t AsLargeInt() const override { return AsInteger(); }
  void SetAsLargeInt(int64_t value) override;
  TVariant AsVariant() const override;
  void SetAsVariant(const TVariant& value) override;
  // 0 and 0 mean the type's own range.
  int64_t MinValue() const { return min_; }
  int64_t MaxValue() const { return max_; }
  void SetMinValue(int64_t v) { min_ = v; }
  void SetMaxValue(int64_t v) { max_ = v; }

 protected:
  bool IsInteger() const override { return true; }
  void SetRange(int64_t type_min, int64_t type_max) {
    type_min_ = type_min;
    type_max_ = type_max;
  }
  void CheckRange(int64_t value) const;
  // Reads and writes the stored integer of DataSize bytes.
  virtual int64_t ReadStored(const uint8_t* data) const;
  virtual void WriteStored(int64_t value, uint8_t* data) const;

 private:
  int64_t min_ = 0, max_ = 0;
  int64_t type_min_ = INT32_MIN, type_max_ = INT32_MAX;
};

class TSmallintField : public TIntegerField {
 public:
  explicit TSmallintField(TComponent* owner = nullptr);
  int DataSize() const override { return 2; }

 protected:
  int64_t ReadStored(const uint8_t* data) const override;
  void WriteStored(int64_t value, uint8_t* data) const override;
};

class TWordField : public TIntegerField {
 public:
  explicit TWordField(TComponent* owner = nullptr);
  int DataSize() const override { return 2; }

 protected:
  int64_t ReadStored(const uint8_t* data) const override;
  void WriteStored(int64_t value, uint8_t* data) const override;
};

class TAutoIncField : public TIntegerField {
 public:
  explicit TAutoIncField(TComponent* owner = nullptr);
};

class TLargeintField : public TNumericField {
 public:
  explicit TLargeintField(TComponent* owner = nullptr);
  int DataSize() const override { return 8; }
  int64_t AsLargeInt() const override;
  void SetAsLargeInt(int64_t value) override;
  int32_t AsInteger() const override;  // overflow outside 32 bits: range error
  void SetAsInteger(int32_t value) override { SetAsLargeInt(value); }
  double AsFloat() const override { return static_cast<double>(AsLargeInt()); }
  void SetAsFloat(double value) override;
  TVariant AsVariant() const override;
  void SetAsVariant(const TVariant& value) override;

 protected:
  bool IsInteger() const override { return true; }
};

class TFloatField : public TNumericField {
 public:
  explicit TFloatField(TComponent* owner = nullptr);
  int DataSize() const override { return 8; }
  double AsFloat() const override;
  void SetAsFloat(double value) override;
  int32_t AsInteger() const override;  // rounded
  void SetAsInteger(int32_t value) override { SetAsFloat(value); }
  int64_t AsLargeInt() const override;
  void SetAsLargeInt(int64_t value) override { SetAsFloat(static_cast<double>(value)); }
  TVariant AsVariant() const override;
  void SetAsVariant(const TVariant& value) override;
  bool Currency() const { return currency_; }
  void SetCurrency(bool v) { currency_ = v; }
  // 0 and 0 mean no range check.
  void SetMinValue(double v) { min_ = v; }
  void SetMaxValue(double v) { max_ = v; }

 protected:
  bool IsInteger() const override { return false; }

 private:
  bool currency_ = false;
  double min_ = 0, max_ = 0;
};

class TCurrencyField : public TFloatField {
 public:
  explicit TCurrencyField(TComponent* owner = nullptr);
};

// Packed decimal of 34 bytes; values go through doubles with Size decimal places (at most 32).
class TBCDField : public TNumericField {
 public:
  explicit TBCDField(TComponent* owner = nullptr);
  int DataSize() const override { return 34; }
  double AsFloat() const override;
  void SetAsFloat(double value) override;
  int32_t AsInteger() const override;
  void SetAsInteger(int32_t value) override { SetAsFloat(value); }
  int64_t AsLargeInt() const override;
  void SetAsLargeInt(int64_t value) override { SetAsFloat(static_cast<double>(value)); }
  std::string AsString() const override;  // exact decimal text
  TVariant AsVariant() const override;
  void SetAsVariant(const TVariant& value) override;
  void CheckTypeSize(int size) const override;

 protected:
  bool IsInteger() const override { return false; }
};

// Encodes value with `scale` decimal places into the 34-byte packed decimal; false when it does not
// fit 64 digits. DecodeBcd gives the decimal text ("-12.50").
bool EncodeBcd(double value, int scale, uint8_t* out34);
std::string DecodeBcdText(const uint8_t* in34);

class TBooleanField : public TField {
 public:
  explicit TBooleanField(TComponent* owner = nullptr);
  int DataSize() const override { return 2; }
  bool AsBoolean() const override;
  void SetAsBoolean(bool value) override;
  std::string AsString() const override;                // "True" / "False", "" when null
  void SetAsString(const std::string& value) override;  // also "T"/"F", "1"/"0"
  int32_t AsInteger() const override { AccessError("Integer"); }
  void SetAsInteger(int32_t) override { AccessError("Integer"); }
  TVariant AsVariant() const override;
  void SetAsVariant(const TVariant& value) override;
  // The texts for true and false, "True;False" by default.
  void SetDisplayValues(const std::string& values);

 private:
  std::string true_text_ = "True", false_text_ = "False";
};

// Date, time and timestamp fields; their texts are the framework's date and time texts.
class TDateTimeField : public TField {
 public:
  explicit TDateTimeField(TComponent* owner = nullptr);
  int DataSize() const override { return 8; }
  TDateTime AsDateTime() const override;
  void SetAsDateTime(TDateTime value) override;
  double AsFloat() const override { return AsDateTime(); }
  void SetAsFloat(double value) override { SetAsDateTime(value); }
  std::string AsString() const override;
  void SetAsString(const std::string& value) override;
  TVariant AsVariant() const override;
  void SetAsVariant(const TVariant& value) override;

 protected:
  virtual TDateTime Decode(const uint8_t* data) const;
  virtual void Encode(TDateTime value, uint8_t* data) const;
  virtual std::string Format(TDateTime value) const { return DateTimeToStr(value); }
};

class TDateField : public TDateTimeField {
 public:
  explicit TDateField(TComponent* owner = nullptr);
  int DataSize() const override { return 4; }

 protected:
  TDateTime Decode(const uint8_t* data) const override;
  void Encode(TDateTime value, uint8_t* data) const override;
  std::string Format(TDateTime value) const override { return DateToStr(value); }
};

class TTimeField : public TDateTimeField {
 public:
  explicit TTimeField(TComponent* owner = nullptr);
  int DataSize() const override { return 4; }

 protected:
  TDateTime Decode(const uint8_t* data) const override;
  void Encode(TDateTime value, uint8_t* data) const override;
  std::string Format(TDateTime value) const override { return TimeToStr(value); }
};

// Fixed-size bytes; the value is the Size bytes as a string of bytes.
class TBytesField : public TField {
 public:
  explicit TBytesField(TComponent* owner = nullptr);
  int DataSize() const override { return Size(); }
  std::string AsString() const override;
  void SetAsString(const std::string& value) override;  // cut or zero-padded to Size
  TVariant AsVariant() const override;
  void SetAsVariant(const TVariant& value) override;
  void CheckTypeSize(int size) const override;
};

// Up to Size bytes behind a 16-bit length.
class TVarBytesField : public TBytesField {
 public:
  explicit TVarBytesField(TComponent* owner = nullptr);
  int DataSize() const override { return Size() + 2; }
  std::string AsString() const override;
  void SetAsString(const std::string& value) override;
};

// BLOB fields: the value is read and written through the dataset's BLOB stream.
class TBlobField : public TField {
 public:
  explicit TBlobField(TComponent* owner = nullptr);
  TBlobField* AsBlobField() override { return this; }
  const TBlobField* AsBlobField() const override { return this; }
  int DataSize() const override { return 0; }
  std::string AsString() const override;
  void SetAsString(const std::string& value) override;  // an empty value clears
  TVariant AsVariant() const override;
  void SetAsVariant(const TVariant& value) override;
  int32_t AsInteger() const override { AccessError("Integer"); }
  bool IsNull() const override;
  void Clear() override;
  int64_t BlobSize() const;
  // Writes the lines, each followed by carriage return and line feed, through one write stream.
  void Assign(const TStrings& lines);
  void AssignTo(TStrings& lines) const;
  void LoadFromStream(TStream& stream);
  void SaveToStream(TStream& stream) const;
  // Set by a BLOB stream that wrote into the field's current record buffer.
  bool Modified() const { return modified_; }
  void SetModified(bool v) { modified_ = v; }
  bool Transliterate() const { return false; }
  void CheckTypeSize(int size) const override;

 private:
  std::unique_ptr<TStream> OpenStream(TBlobStreamMode mode) const;
  bool modified_ = false;
};

class TMemoField : public TBlobField {
 public:
  explicit TMemoField(TComponent* owner = nullptr);
};

class TGraphicField : public TBlobField {
 public:
  explicit TGraphicField(TComponent* owner = nullptr);
};

// A field object of the class that serves the type (nullptr for types without one).
std::unique_ptr<TField> CreateFieldForType(TFieldType type, TComponent* owner = nullptr);

}  // namespace varsek
