// Fuzzes the opening of received wire messages and the reading of their fields. The first
// input byte chooses how the receiver is set up and what it reads; the rest is the message as
// it came off the socket:
//   bit 0: the connection is encrypted (the default connection key)
//   bit 1: a small receiving limit (4096 bytes), so that inflating payloads meet it
//   bits 2-3: what the payload is read as: any fields with every typed read, a connect or
//             reconnect request, an error response, or a login block
// A message that opens must frame again to the same payload. Whatever the bytes, the result
// is the engine's error or a decoded message: never a crash, a hang, a leak, an allocation
// beyond the limit or a sanitizer report.
//
//   build/fuzz/wire_message_fuzz tests/fuzz/corpus/wire_message_fuzz
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "engine/remote/wire_message.h"
#include "engine/util/engine_error.h"
#include "engine/util/request_codes.h"

using namespace varsek;

namespace {

void ReadAnyFields(TWireReader& reader) {
  for (int kind = 0; !reader.AtEnd(); kind = (kind + 1) % 7) {
    switch (kind) {
      case 0:
        reader.ReadU8();
        break;
      case 1:
        reader.ReadU16();
        break;
      case 2:
        reader.ReadU32();
        break;
      case 3:
        reader.ReadU64();
        break;
      case 4:
        reader.ReadShortString();
        break;
      case 5: {
        uint8_t buffer[64];
        reader.ReadField(buffer, sizeof buffer);
        break;
      }
      default:
        reader.ReadString();
        break;
    }
  }
}

void ReadPayload(int mode, uint16_t code, TWireReader& reader, TWireCipher& cipher) {
  switch (mode) {
    case 0:
      ReadAnyFields(reader);
      break;
    case 1:
      ReadConnectRequest(reader, code == REQUEST_RECONNECT);
      break;
    case 2:
      ReadErrorResponse(reader, code % 2 == 0 ? kEngineVersion : 40800);
      break;
    default: {
      std::string user, password;
      const auto block = reader.ReadField();
      if (OpenLoginBlock(block, cipher, user, password) &&
          (user.size() > 255 || password.size() > 255))
        std::abort();
      break;
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const uint8_t flags = data[0];
  static TWireCipher cipher("quilmarsode");
  TWireFraming framing;
  if (flags & 1) framing.Cipher = &cipher;
  if (flags & 2) framing.MaxMessageSize = 4096;
  const int mode = (flags >> 2) & 3;

  std::vector<uint8_t> message(data + 1, data + size);
  const size_t length = message.size();
  std::vector<uint8_t> scratch;
  try {
    if (length >= kWirePrefixSize) CheckMessagePrefix(message.data(), framing);
    const TWireMessageInfo info = OpenMessage(message, length, framing, scratch);
    if (info.PayloadLength > framing.MaxMessageSize) std::abort();
    const std::vector<uint8_t> payload(message.begin() + kWireHeaderSize,
                                       message.begin() + kWireHeaderSize + info.PayloadLength);

    // Framed again at the level it came with, it opens to the same payload.
    TWireWriter again(kWireHeaderSize);
    again.Resize(kWireHeaderSize + payload.size());
    if (!payload.empty())
      std::memcpy(again.Data() + kWireHeaderSize, payload.data(), payload.size());
    TWireFraming unlimited = framing;
    unlimited.MaxMessageSize = kMaxWireMessageSize;
    FinishMessage(again, info.Code, WireReplyLevel(info.CompressionByte), kEngineVersion, unlimited,
                  scratch);
    std::vector<uint8_t> framed(again.Data(), again.Data() + again.Size());
    const TWireMessageInfo back = OpenMessage(framed, framed.size(), unlimited, scratch);
    if (back.Code != info.Code || back.PayloadLength != payload.size() ||
        (!payload.empty() &&
         std::memcmp(framed.data() + kWireHeaderSize, payload.data(), payload.size()) != 0))
      std::abort();

    TWireReader reader(payload.data(), payload.size());
    ReadPayload(mode, info.Code, reader, cipher);
  } catch (const EVARSEKEngineError&) {
    // The engine's error is the expected end of malformed input.
  }
  return 0;
}
