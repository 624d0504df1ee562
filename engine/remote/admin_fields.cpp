/*
 * Turns each administration record into a fixed sequence of wire fields and back, with one Write
 * and one Read function per record. Each Read consumes fields in exactly the order its Write emits
 * them, so adding, removing or reordering a field on one side needs the same change on the other
 * and on every peer that uses this layout. Readers assign into a record the caller passes in and
 * leave alone the members that never travel here, such as the name and the values that only a get
 * answers.
 */
#include "engine/remote/admin_fields.h"

#include <cstring>

#include "engine/util/error_codes.h"
#include "engine/util/short_text.h"

namespace varsek {

namespace {

// A field of exactly `size` bytes (the days of the week, the months).
void ReadFixedBytes(TWireReader& reader, uint8_t* dest, size_t size) {
  // The field carries its own length, and it is checked before copying so the fixed array is never
  // under- or over-filled. A 6-byte days field raises and nothing is copied, but fields already
  // read into the record keep their new values.
  std::span<const uint8_t> field = reader.ReadField();
  if (field.size() != size) RaiseWireError(VARSEK_REMOTEINVREQUEST);
  std::memcpy(dest, field.data(), size);
}

}  // namespace

void WriteAdminNames(TWireWriter& writer, const std::vector<std::string>& names) {
  // The count comes first so the reader knows how many names follow; an empty list is just a zero
  // count.
  writer.WriteU32(uint32_t(names.size()));
  for (const std::string& name : names) writer.WriteString(name);
}

std::vector<std::string> ReadAdminNames(TWireReader& reader) {
  // Each name is a field of its own: a forged count ends at the end of the payload.
  uint32_t count = reader.ReadU32();
  std::vector<std::string> names;
  for (uint32_t i = 0; i < count; ++i) names.push_back(reader.ReadShortString());
  return names;
}

// Name is not among the fields written; the key travels separately, ahead of these.
void WriteAdminUserFields(TWireWriter& writer, const TAdminUser& user) {
  writer.WriteShortString(user.Password);
  writer.WriteShortString(user.Description);
  writer.WriteBool(user.Administrator);
  writer.WriteU16(user.MaxConnections);
}

// Mirrors WriteAdminUserFields field for field; Name and Connections stay as the caller set them.
void ReadAdminUserFields(TWireReader& reader, TAdminUser& user) {
  user.Password = reader.ReadShortString();
  user.Description = reader.ReadShortString();
  user.Administrator = reader.ReadBool();
  user.MaxConnections = reader.ReadU16();
}

void WriteAdminDatabaseFields(TWireWriter& writer, const TAdminDatabase& database) {
  writer.WriteShortString(database.Description);
  writer.WriteShortString(database.Directory);
}

void ReadAdminDatabaseFields(TWireReader& reader, TAdminDatabase& database) {
  database.Description = reader.ReadShortString();
  database.Directory = reader.ReadShortString();
}

// LastRun and Running are not written. Each of the two arrays goes as one length-prefixed field,
// of 7 and 12 bytes, and ReadFixedBytes insists on those lengths.
void WriteAdminEventFields(TWireWriter& writer, const TAdminEvent& event) {
  writer.WriteShortString(event.Description);
  writer.WriteU8(event.RunKind);
  writer.WriteDouble(event.StartDate);
  writer.WriteDouble(event.EndDate);
  writer.WriteDouble(event.StartTime);
  writer.WriteDouble(event.EndTime);
  writer.WriteU16(event.Interval);
  writer.WriteField(event.DaysOfWeek, sizeof event.DaysOfWeek);
  writer.WriteU8(event.DayOfMonth);
  writer.WriteU8(event.Weekday);
  writer.WriteField(event.Months, sizeof event.Months);
}

void ReadAdminEventFields(TWireReader& reader, TAdminEvent& event) {
  event.Description = reader.ReadShortString();
  event.RunKind = reader.ReadU8();
  event.StartDate = reader.ReadDouble();
  event.EndDate = reader.ReadDouble();
  event.StartTime = reader.ReadDouble();
  event.EndTime = reader.ReadDouble();
  event.Interval = reader.ReadU16();
  ReadFixedBytes(reader, event.DaysOfWeek, sizeof event.DaysOfWeek);
  event.DayOfMonth = reader.ReadU8();
  event.Weekday = reader.ReadU8();
  ReadFixedBytes(reader, event.Months, sizeof event.Months);
}

// The address lists reuse the name-list form, authorized before blocked; swapping them would
// exchange the two lists on the other end.
void WriteAdminConfig(TWireWriter& writer, const TAdminConfig& config) {
  writer.WriteBool(config.DenyLogins);
  writer.WriteU16(config.MaxConnections);
  writer.WriteU16(config.ConnectionTimeout);
  writer.WriteU16(config.DeadSessionInterval);
  writer.WriteU16(config.DeadSessionExpiry);
  writer.WriteU16(config.MaxDeadSessions);
  writer.WriteShortString(config.TempDirectory);
  WriteAdminNames(writer, config.AuthorizedAddresses);
  WriteAdminNames(writer, config.BlockedAddresses);
}

// Assigns every member of config, so a default-constructed record comes back fully set.
void ReadAdminConfig(TWireReader& reader, TAdminConfig& config) {
  config.DenyLogins = reader.ReadBool();
  config.MaxConnections = reader.ReadU16();
  config.ConnectionTimeout = reader.ReadU16();
  config.DeadSessionInterval = reader.ReadU16();
  config.DeadSessionExpiry = reader.ReadU16();
  config.MaxDeadSessions = reader.ReadU16();
  config.TempDirectory = reader.ReadShortString();
  // Each list replaces the vector's previous contents rather than appending to it.
  config.AuthorizedAddresses = ReadAdminNames(reader);
  config.BlockedAddresses = ReadAdminNames(reader);
}

// Text alone uses the full string form and every other string the short form; the reader must make
// the same choice.
void WriteAdminLogRecord(TWireWriter& writer, const TAdminLogRecord& record) {
  writer.WriteDouble(record.Time);
  writer.WriteU8(record.Kind);
  writer.WriteI32(record.EventCode);
  writer.WriteU32(record.SessionId);
  writer.WriteU64(record.ThreadId);
  writer.WriteU16(record.RequestCode);
  writer.WriteShortString(record.RequestName);
  writer.WriteShortString(record.UserName);
  writer.WriteShortString(record.Address);
  writer.WriteBool(record.Encrypted);
  writer.WriteI64(record.ClientVersion);
  writer.WriteI64(record.ServerVersion);
  writer.WriteString(record.Text);
}

// Assigns all thirteen members, in the order WriteAdminLogRecord writes them.
void ReadAdminLogRecord(TWireReader& reader, TAdminLogRecord& record) {
  record.Time = reader.ReadDouble();
  record.Kind = reader.ReadU8();
  record.EventCode = reader.ReadI32();
  record.SessionId = reader.ReadU32();
  record.ThreadId = reader.ReadU64();
  record.RequestCode = reader.ReadU16();
  record.RequestName = reader.ReadShortString();
  record.UserName = reader.ReadShortString();
  record.Address = reader.ReadShortString();
  record.Encrypted = reader.ReadBool();
  record.ClientVersion = reader.ReadI64();
  record.ServerVersion = reader.ReadI64();
  record.Text = reader.ReadString();
}

void WriteAdminSessionInfo(TWireWriter& writer, const TAdminSessionInfo& info) {
  writer.WriteU32(info.Id);
  writer.WriteDouble(info.Created);
  writer.WriteDouble(info.LastAttach);
  writer.WriteShortString(info.UserName);
  writer.WriteShortString(info.Address);
  writer.WriteShortString(info.Identity);
  writer.WriteBool(info.Encrypted);
  writer.WriteBool(info.Connected);
}

// Fills every member of info, so no default value survives a read.
void ReadAdminSessionInfo(TWireReader& reader, TAdminSessionInfo& info) {
  info.Id = reader.ReadU32();
  info.Created = reader.ReadDouble();
  info.LastAttach = reader.ReadDouble();
  info.UserName = reader.ReadShortString();
  info.Address = reader.ReadShortString();
  info.Identity = reader.ReadShortString();
  info.Encrypted = reader.ReadBool();
  info.Connected = reader.ReadBool();
}

}  // namespace varsek
