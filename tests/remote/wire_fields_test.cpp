// The field encoding: what the writer puts on the wire and how the reader refuses fields that
// do not fit what was received.
#include "engine/util/wire_fields.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "engine/util/engine_error.h"
#include "engine/util/request_codes.h"

namespace varsek {
namespace {

// This returns the code of a thrown EVARSEKEngineError, or 0 if the action returns normally; other
// exceptions pass through.
uint16_t CodeOf(const std::function<void()>& action) {
  try {
    action();
  } catch (const EVARSEKEngineError& error) {
    return error.ErrorCode();
  }
  return 0;
}

TEST(WireFields, EveryTypeRoundTripsInItsNaturalWidth) {
  // Room for a 27-byte header is reserved ahead of the fields, and Gap reports it back.
  TWireWriter writer(27);
  writer.WriteU8(0xAB);
  writer.WriteI16(-2);
  writer.WriteU32(0xDEADBEEF);
  writer.WriteI64(-42200);
  writer.WriteBool(true);
  writer.WriteDouble(2.5);
  writer.WriteString("vorgang");
  writer.WriteString("");
  // The 300 characters are cut to 255, as both the expected size and the read-back below show.
  writer.WriteShortString(std::string(300, 'x'));
  const uint8_t raw[3] = {0, 255, 7};
  writer.WriteField(raw, 3);

  ASSERT_EQ(writer.Gap(), 27u);
  // Each field: 4-byte length, then the bytes.
  const size_t expected_payload =
      (4 + 1) + (4 + 2) + (4 + 4) + (4 + 8) + (4 + 1) + (4 + 8) + (4 + 7) + 4 + (4 + 255) + (4 + 3);
  ASSERT_EQ(writer.PayloadSize(), expected_payload);

  TWireReader reader(writer.Payload().data(), writer.PayloadSize());
  EXPECT_EQ(reader.ReadU8(), 0xAB);
  EXPECT_EQ(reader.ReadI16(), -2);
  EXPECT_EQ(reader.ReadU32(), 0xDEADBEEFu);
  EXPECT_EQ(reader.ReadI64(), -42200);
  EXPECT_TRUE(reader.ReadBool());
  EXPECT_EQ(reader.ReadDouble(), 2.5);
  EXPECT_EQ(reader.ReadString(), "vorgang");
  EXPECT_EQ(reader.ReadString(), "");
  EXPECT_EQ(reader.ReadShortString(), std::string(255, 'x'));
  uint8_t back[8] = {};
  // ReadField returns the field's length, 3, even though the destination holds 8 bytes.
  EXPECT_EQ(reader.ReadField(back, sizeof back), 3u);
  EXPECT_EQ(std::memcmp(back, raw, 3), 0);
  EXPECT_TRUE(reader.AtEnd());
}

TEST(WireFields, FieldBytesAreLittleEndianLengthThenValue) {
  // A writer with no gap starts its bytes at Data().
  TWireWriter writer;
  writer.WriteU16(0x1234);
  writer.WriteString("ab");
  // The 2-byte integer field is length 2 followed by 0x34 then 0x12, which is low byte first.
  const std::vector<uint8_t> expected = {2, 0, 0, 0, 0x34, 0x12, 2, 0, 0, 0, 'a', 'b'};
  EXPECT_EQ(std::vector<uint8_t>(writer.Data(), writer.Data() + writer.Size()), expected);
}

TEST(WireFields, MalformedFieldsRaiseUncompressAndKeepThePosition) {
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
    int read;  // 0 field, 1 U32, 2 field into 2 bytes
  };
  const Case cases[] = {
      {"empty payload", {}, 0},
      {"length cut short", {1, 0, 0}, 0},
      {"length beyond the end", {5, 0, 0, 0, 1, 2}, 0},
      {"length of 4 GiB", {0xFF, 0xFF, 0xFF, 0xFF, 1}, 0},
      {"integer of the wrong width", {2, 0, 0, 0, 1, 2}, 1},
      {"integer field empty", {0, 0, 0, 0}, 1},
      {"field larger than its destination", {3, 0, 0, 0, 1, 2, 3}, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TWireReader reader(c.bytes.data(), c.bytes.size());
    uint8_t dest[2];
    EXPECT_EQ(CodeOf([&] {
                if (c.read == 0) reader.ReadField();
                if (c.read == 1) reader.ReadU32();
                if (c.read == 2) reader.ReadField(dest, sizeof dest);
              }),
              VARSEK_UNCOMPRESS);
    // A refused read must not consume anything, so the position stays at the start.
    EXPECT_EQ(reader.Position(), 0u);
  }
}

TEST(WireFields, AGrownWriterWritesWithoutReallocating) {
  TWireWriter writer(27);
  const std::string record(4000, 'r');
  // Ten fields of 4 + 4000 bytes force the buffer to grow.
  for (int i = 0; i < 10; ++i) writer.WriteString(record);
  const uint8_t* buffer = writer.Data();
  const size_t capacity = writer.Capacity();
  // Reset keeps the allocation, so the same data pointer and capacity are expected after writing
  // the same amount again.
  writer.Reset(27);
  for (int i = 0; i < 10; ++i) writer.WriteString(record);
  EXPECT_EQ(writer.Data(), buffer);
  EXPECT_EQ(writer.Capacity(), capacity);

  writer.Shrink(1024);  // cannot drop below what is in use
  EXPECT_GE(writer.Capacity(), writer.Size());
  writer.Reset(27);
  // After Reset only the 27-byte gap is in use, so the shrink can reach exactly 1024.
  writer.Shrink(1024);
  EXPECT_EQ(writer.Capacity(), 1024u);
}

TEST(RequestCodes, NamesFollowTheCodes) {
  const std::pair<uint16_t, std::string_view> cases[] = {
      {REQUEST_CONNECTPARAMS, "REQUEST_CONNECTPARAMS"},
      {REQUEST_PING, "REQUEST_PING"},
      {REQUEST_GETUTCDATETIME, "REQUEST_GETUTCDATETIME"},
      {REQUEST_PROCEDURE, "REQUEST_PROCEDURE"},
      {REQUEST_DELETERECORDBLOCK, "REQUEST_DELETERECORDBLOCK"},
      {2, ""},
      {1361, ""},
      {65535, ""},
  };
  for (const auto& [code, name] : cases) EXPECT_EQ(RequestName(code), name) << code;
  // These pin the numeric values of the codes and the version, so that a renumbering fails here.
  EXPECT_EQ(REQUEST_CALLBACKRESPONSE, 780);
  EXPECT_EQ(REQUEST_APPENDRECORD, 270);
  EXPECT_EQ(kEngineVersion, 42200);
}

}  // namespace
}  // namespace varsek
