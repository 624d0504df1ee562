// The connection of a remote session to its server, as the engine's own objects (session,
// directories, cursors, statements) see it: they sit below the remote layer, which implements
// this interface, and send their requests through it.
//
// One exchange:
//   TRemoteRequestLock lock(link);
//   TWireWriter& request = link.BeginRequest(REQUEST_...);  // then write the fields
//   TWireReader& response = link.ExchangeRequest();         // raises the error response
//   ... read the result fields ...
// An operation that expects callbacks (kinds 1 to 6 and 8) calls SendRequest and then
// ReceiveResponse in a loop, handling each callback it returns (answering with
// REQUEST_CALLBACKRESPONSE where the kind expects it), and then CheckResponse.
#pragma once

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>

#include "engine/util/request_codes.h"
#include "engine/util/wire_fields.h"

namespace varsek {

// The silent end of a remote operation: a timeout or reconnect hook declined to go on. Nothing
// is reported to the user; the components turn it into their own silent abort.
class ERemoteAbort : public std::runtime_error {
 public:
  ERemoteAbort() : std::runtime_error("Remote operation aborted") {}
};

enum class TTraceEventKind : uint8_t {
  tkConnect = 0,
  tkReconnect,
  tkDisconnect,
  tkSend,
  tkReceive
};

// One traced event of a remote session, handed to its trace hook.
struct TTraceRecord {
  double EventTime = 0;  // local date-time when the event ended
  TTraceEventKind EventKind = TTraceEventKind::tkConnect;
  uint32_t Duration = 0;  // milliseconds the step took
  bool Encrypted = false;
  uint8_t Compression = 0;
  std::string Host;
  std::string Address;
  int32_t Port = 0;
  std::string Service;
  std::string UserName;
  uint16_t RequestCode = 0;  // send only
  std::string RequestName;
  uint32_t RequestSize = 0;
  uint16_t ResultCode = 0;  // receive only
  std::string ResultName;   // the error constant name of the result code
  uint32_t ResponseSize = 0;
};

class TRemoteLink {
 public:
  virtual ~TRemoteLink() = default;

  // The request lock, re-entrant for the thread that holds it (a hook that runs during a
  // callback may send requests of its own). Held from BeginRequest until the last field of
  // the response has been read. Unlocking the outermost hold shrinks grown buffers.
  virtual void LockRequests() = 0;
  virtual void UnlockRequests() = 0;

  // Connects again when the connection was lost, then starts a request with that code and an
  // empty payload; the fields are written into the returned writer.
  virtual TWireWriter& BeginRequest(uint16_t code) = 0;
  // Sends the request and receives the response, reconnecting once and resending the
  // unchanged request when the connection fails; then raises the error response when the
  // result code is non-zero. The result fields are read from the returned reader.
  virtual TWireReader& ExchangeRequest() = 0;

  // The steps of an exchange, for operations that handle callbacks themselves.
  virtual void SendRequest() = 0;
  // Receives one response; the callback kind when it is a callback this step does not handle
  // itself (the kind field already read), else nothing.
  virtual std::optional<TCallbackKind> ReceiveResponse() = 0;
  // Answers the callback ReceiveResponse returned with REQUEST_CALLBACKRESPONSE and one
  // Boolean field (kinds 1 and 3).
  virtual void AnswerCallback(bool answer) = 0;
  // Raises the error response when the last result code is non-zero.
  virtual void CheckResponse() = 0;
  // Raises the engine error `code` whose texts follow in `fields` laid out as in an error
  // response (a callback that reports an error of the server's operation).
  virtual void RaiseErrorFields(uint16_t code, TWireReader& fields) = 0;
  virtual uint16_t ResultCode() const = 0;
  virtual TWireReader& Response() = 0;

  // Whether the session has logged in (and not out); a lost connection keeps it logged in.
  virtual bool LoggedIn() const = 0;

  // The server's version (major x 10000 + minor x 100 + build), for version-dependent fields.
  virtual int64_t PeerVersion() const = 0;

  // The messages sent so far: an answer the client took when this count was n is still the
  // server's answer while the count is n (the client has asked for nothing since).
  virtual uint64_t MessagesSent() const = 0;
};

// Holds a link's request lock for a scope.
class TRemoteRequestLock {
 public:
  explicit TRemoteRequestLock(TRemoteLink& link) : link_(link) { link_.LockRequests(); }
  ~TRemoteRequestLock() { link_.UnlockRequests(); }
  TRemoteRequestLock(const TRemoteRequestLock&) = delete;
  TRemoteRequestLock& operator=(const TRemoteRequestLock&) = delete;

 private:
  TRemoteLink& link_;
};

}  // namespace varsek
