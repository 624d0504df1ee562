// TAdminClient: the administration requests of a remote session connected to a database
// server's admin listener and logged in as an administrator, one function per request. Every
// failure the server answers is raised as the engine error it names.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "engine/core/remote_link.h"
#include "engine/remote/admin_fields.h"

namespace varsek {

class TDataEngine;
class TRemoteDataSession;

// Where the admin listener is and who logs in.
struct TAdminLogin {
  std::string Host;
  int32_t Port = kDefaultAdminPort;
  std::string User;
  std::string Password;
  bool Encrypted = false;
  std::string EncryptionPassword;  // empty: the session's default
  uint8_t Compression = 0;
};

class TAdminClient {
 public:
  // Sends its requests through the remote link of a session already connected and logged in.
  explicit TAdminClient(TRemoteLink& link) : link_(&link) {}
  // Connects a new session of `engine` to the admin listener and logs in; the session is
  // freed with the client (logging out).
  TAdminClient(TDataEngine& engine, const TAdminLogin& login);
  ~TAdminClient();
  TAdminClient(const TAdminClient&) = delete;
  TAdminClient& operator=(const TAdminClient&) = delete;

  std::vector<std::string> UserNames();
  void AddUser(const TAdminUser& user);
  void ModifyUser(const TAdminUser& user);
  void DeleteUser(std::string_view name);
  TAdminUser GetUser(std::string_view name);

  std::vector<std::string> DatabaseNames();
  void AddDatabase(const TAdminDatabase& database);
  void ModifyDatabase(const TAdminDatabase& database);
  void DeleteDatabase(std::string_view name);
  TAdminDatabase GetDatabase(std::string_view name);
  std::vector<std::string> DatabaseUserNames(std::string_view database);
  void AddDatabaseUser(std::string_view database, std::string_view user, uint32_t rights);
  void ModifyDatabaseUser(std::string_view database, std::string_view user, uint32_t rights);
  void DeleteDatabaseUser(std::string_view database, std::string_view user);
  uint32_t GetDatabaseUser(std::string_view database, std::string_view user);

  std::vector<std::string> ProcedureNames();
  void AddProcedure(std::string_view name);
  void ModifyProcedure(std::string_view name);
  void DeleteProcedure(std::string_view name);
  void GetProcedure(std::string_view name);  // raises when it does not exist
  std::vector<std::string> ProcedureUserNames(std::string_view procedure);
  void AddProcedureUser(std::string_view procedure, std::string_view user, uint32_t rights);
  void ModifyProcedureUser(std::string_view procedure, std::string_view user, uint32_t rights);
  void DeleteProcedureUser(std::string_view procedure, std::string_view user);
  uint32_t GetProcedureUser(std::string_view procedure, std::string_view user);

  std::vector<std::string> EventNames();
  void AddEvent(const TAdminEvent& event);
  void ModifyEvent(const TAdminEvent& event);
  void DeleteEvent(std::string_view name);
  TAdminEvent GetEvent(std::string_view name);

  TAdminConfig GetConfig();
  void ModifyConfig(const TAdminConfig& config);

  int32_t LogCount();
  TAdminLogRecord LogRecord(int32_t number);  // 1 is the oldest record kept

  std::string ServerName();
  std::string ServerDescription();
  void StartServer();
  void StopServer();
  int64_t Uptime();        // seconds, -1 while the main listener is stopped
  uint64_t MemoryUsage();  // bytes
  int32_t MainPort();
  int32_t AdminPort();
  std::string MainAddress();
  int32_t MainThreadCacheSize();
  std::string AdminAddress();
  int32_t AdminThreadCacheSize();

  int32_t SessionCount();
  int32_t ConnectedSessionCount();
  TAdminSessionInfo SessionInfo(int32_t index);  // 1-based
  void DisconnectSession(uint32_t id);
  void RemoveSession(uint32_t id);

  double DateTime();  // the server's local date-time
  double UtcDateTime();

 private:
  TRemoteLink& Link() const { return *link_; }

  TDataEngine* engine_ = nullptr;
  TRemoteDataSession* session_ = nullptr;  // owned when this client connected it
  TRemoteLink* link_ = nullptr;
};

}  // namespace varsek
