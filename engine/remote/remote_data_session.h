// The remote form of a session: every session and directory operation goes to a database
// server, whose server session runs it on a local session of its own. The session holds the
// settings it connects with and, once connected, the connection (TRemoteSession, made by
// ConnectRemoteSession); its directories are remote directories (remote_directory.h).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "engine/core/data_session.h"
#include "engine/core/remote_link.h"

namespace varsek {

// Settings of a remote session, used when it connects to a server.
struct TRemoteSettings {
  bool Encryption = false;
  std::string EncryptionPassword = "quilmarsode";
  uint8_t Compression = 0;
  std::string Host;  // used instead of the address when set
  std::string Address = "127.0.0.1";
  int32_t Port = 12005;
  std::string Service;
  bool Trace = false;
  std::string User;
  std::string Password;
  uint16_t Timeout = 300;  // seconds
  bool Ping = false;
  uint16_t PingInterval = 60;  // seconds
  // TLS underneath the messages. With TLSVerify the server's certificate must chain to a
  // certificate of TLSCAFile (PEM; empty: the system's trusted certificates) and name the host
  // or address connected to.
  bool TLS = false;
  std::string TLSCAFile;
  bool TLSVerify = true;
};

class TRemoteDataSession final : public TDataSession {
 public:
  // Made by CreateRemoteSession.
  explicit TRemoteDataSession(TDataEngine& engine);
  // Frees the connection first, which disconnects while the session's hooks still work.
  ~TRemoteDataSession() override;

  TRemoteSettings& RemoteSettings() { return settings_; }
  const TRemoteSettings& RemoteSettings() const { return settings_; }

  TRemoteLink* RemoteLink() const override { return link_.get(); }
  // The session owns the connection and frees it first when it is freed.
  void SetRemoteLink(std::unique_ptr<TRemoteLink> link) { link_ = std::move(link); }
  // After the login: the six session values and the active passwords to the server, which
  // the session may have been given before it connected.
  void SendRemoteState();

  // VARSEK_REMOTECOMMLOST while not connected.
  void CallRemoteProcedure(std::string_view procedure_name, TProcedureParams& params) override;

 protected:
  // Opens the database of that name on the server (the path is the server's to choose).
  std::unique_ptr<TDataDirectory> MakeDirectory(std::string_view database_name,
                                                std::string_view directory_path,
                                                bool keep_tables_open) override;
  // REQUEST_SESSIONPARAMS, and the password requests, while logged in.
  void SessionParamsChanged() override;
  void PasswordChanged(uint16_t code, std::string_view text) override;

 private:
  // The connection when it has logged in (and not out), else none.
  TRemoteLink* LoggedInLink() const;

  TRemoteSettings settings_;
  std::unique_ptr<TRemoteLink> link_;
};

// Makes a remote session, registered with the engine (which frees it like a local one). It
// connects when ConnectRemoteSession is called on it.
TRemoteDataSession* CreateRemoteSession(TDataEngine& engine);

}  // namespace varsek
