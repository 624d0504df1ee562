// varsekserver: runs the database server in the foreground until SIGINT or SIGTERM.
//
//   varsekserver [--config FILE] [--config-password-file FILE] [--address ADDR] [--port N]
//                [--admin-port N] [--database NAME=DIR]... [--encrypted-only]
//                [--encryption-password P | --encryption-password-file FILE] [--log FILE]
//                [--tls-cert FILE [--tls-key FILE] [--tls-only]] [limits...]
//
// Secrets stay out of the process list: each password may come from a file (its first line)
// or an environment variable instead of the command line.
#include <pthread.h>
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <fstream>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "engine/core/data_engine.h"
#include "server/data_server.h"
#include "server/server_log.h"

namespace {

// Printed on --help and after any option error; it also names the environment variables that
// PasswordsFromEnvironment reads.
constexpr const char* kUsage =
    "usage: varsekserver [--config FILE] [--address ADDR] [--port N] [--admin-port N]\n"
    "                    [--database NAME=DIR]... [--encrypted-only]\n"
    "                    [--encryption-password P | --encryption-password-file FILE]\n"
    "                    [--config-password-file FILE]\n"
    "                    [--previous-config-password-file FILE] [--log FILE]\n"
    "                    [--tls-cert FILE [--tls-key FILE] [--tls-only]]\n"
    "                    [--login-timeout S] [--message-timeout S] [--send-timeout S]\n"
    "                    [--max-before-login N] [--max-before-login-per-address N]\n"
    "                    [--max-admin-connections N]\n"
    "Passwords also come from VARSEK_CONFIG_PASSWORD, VARSEK_PREVIOUS_CONFIG_PASSWORD and\n"
    "VARSEK_ENCRYPTION_PASSWORD. A configuration file written with the previous (or the\n"
    "default) configuration password is enciphered again with the new one.\n";

// These defaults hold for whatever no option or environment variable sets: the configuration file
// name, ports 12005 and 12006, built-in encryption and configuration passwords, and the default
// limits.
struct Options {
  std::string config = "keltor.scf";
  // Empty means every address; the one address serves both the main and the admin listener.
  std::string address;
  int port = 12005;
  int admin_port = 12006;
  std::vector<std::pair<std::string, std::string>> databases;
  bool encrypted_only = false;
  std::string encryption_password = "quilmarsode";
  std::string config_password = std::string(varsek::kDefaultConfigPassword);
  // Passwords tried when re-enciphering the configuration file; main adds the default
  // configuration password to the list.
  std::vector<std::string> previous_config_passwords;
  varsek::TServerLimits limits;
  std::string log_file;
  std::string tls_certificate;  // PEM; the key may be in the same file
  std::string tls_key;
  bool tls_only = false;
};

// The first line of a password file, or false.
bool ReadPasswordFile(const std::string& file_name, std::string& password) {
  std::ifstream in(file_name);
  // Only the first line counts, so the file's line end is never part of the password.
  if (!in || !std::getline(in, password)) return false;
  // A CRLF line end leaves a '\r', which is dropped; a file whose first line is empty counts as
  // unreadable.
  if (!password.empty() && password.back() == '\r') password.pop_back();
  return !password.empty();
}

bool ParseCount(const std::string& text, long low, long high, long& count) {
  char* end = nullptr;
  long value = std::strtol(text.c_str(), &end, 10);
  // strtol stops at the first non-digit, so end must reach the terminator: "12x" and "" are
  // refused. An overflow gives LONG_MAX or LONG_MIN, which fail the range check.
  if (text.empty() || *end != '\0' || value < low || value > high) return false;
  count = value;
  return true;
}

bool ParsePort(const std::string& text, int& port) {
  char* end = nullptr;
  long value = std::strtol(text.c_str(), &end, 10);
  // 0 passes the check like any other value up to 65535.
  if (text.empty() || *end != '\0' || value < 0 || value > 65535) return false;
  port = int(value);
  return true;
}

// False with a message for anything but the options above.
bool ParseOptions(int argc, char** argv, Options& options, std::string& error) {
  for (int i = 1; i < argc; ++i) {
    std::string option = argv[i];
    // Takes the next argument as the option's value and moves i past it, so a value is never read
    // as an option.
    auto value = [&](std::string& out) {
      if (i + 1 >= argc) {
        error = option + " needs a value";
        return false;
      }
      out = argv[++i];
      return true;
    };
    std::string text;
    if (option == "--config") {
      if (!value(options.config)) return false;
    } else if (option == "--address") {
      if (!value(options.address)) return false;
    } else if (option == "--port" || option == "--admin-port") {
      if (!value(text)) return false;
      if (!ParsePort(text, option == "--port" ? options.port : options.admin_port)) {
        error = "invalid port '" + text + "'";
        return false;
      }
    } else if (option == "--database") {
      if (!value(text)) return false;
      size_t equals = text.find('=');
      // Splits at the first '=': "a=b=c" names database a with directory "b=c". "=dir", "name" and
      // "name=" are refused.
      if (equals == 0 || equals == std::string::npos || equals + 1 == text.size()) {
        error = "--database needs NAME=DIR, not '" + text + "'";
        return false;
      }
      // Repeated --database options add up; for single-valued options the last one given wins.
      options.databases.emplace_back(text.substr(0, equals), text.substr(equals + 1));
    } else if (option == "--encrypted-only") {
      options.encrypted_only = true;
    } else if (option == "--encryption-password") {
      if (!value(options.encryption_password)) return false;
    } else if (option == "--encryption-password-file" || option == "--config-password-file" ||
               option == "--previous-config-password-file") {
      if (!value(text)) return false;
      std::string password;
      if (!ReadPasswordFile(text, password)) {
        error = "cannot read a password from '" + text + "'";
        return false;
      }
      // The three file options share the reading step. --previous-config-password-file may be
      // repeated, each time adding one more password.
      if (option == "--encryption-password-file")
        options.encryption_password = password;
      else if (option == "--config-password-file")
        options.config_password = password;
      else
        options.previous_config_passwords.push_back(password);
    } else if (option == "--login-timeout" || option == "--message-timeout" ||
               option == "--send-timeout") {
      long seconds = 0;
      if (!value(text)) return false;
      // Seconds become milliseconds: 86400 gives 86,400,000 ms, which still fits in an int.
      if (!ParseCount(text, 1, 86400, seconds)) {
        error = option + " takes seconds from 1 to 86400, not '" + text + "'";
        return false;
      }
      (option == "--login-timeout"     ? options.limits.LoginTimeoutMs
       : option == "--message-timeout" ? options.limits.MessageTimeoutMs
                                       : options.limits.SendTimeoutMs) = int(seconds * 1000);
    } else if (option == "--max-before-login" || option == "--max-before-login-per-address" ||
               option == "--max-admin-connections") {
      long count = 0;
      if (!value(text)) return false;
      if (!ParseCount(text, 1, 100000, count)) {
        error = option + " takes a number from 1 to 100000, not '" + text + "'";
        return false;
      }
      (option == "--max-before-login" ? options.limits.MaxConnectionsBeforeLogin
       : option == "--max-before-login-per-address"
           ? options.limits.MaxConnectionsBeforeLoginPerAddress
           : options.limits.MaxAdminConnections) = size_t(count);
    } else if (option == "--log") {
      if (!value(options.log_file)) return false;
    } else if (option == "--tls-cert") {
      if (!value(options.tls_certificate)) return false;
    } else if (option == "--tls-key") {
      if (!value(options.tls_key)) return false;
    } else if (option == "--tls-only") {
      options.tls_only = true;
    } else {
      error = "unknown option '" + option + "'";
      return false;
    }
  }
  // Checked after every option is read, so --tls-key or --tls-only may come before --tls-cert.
  if (options.tls_certificate.empty() && (options.tls_only || !options.tls_key.empty())) {
    error = "--tls-key and --tls-only need --tls-cert";
    return false;
  }
  return true;
}

}  // namespace

// Passwords from the environment, unless an option gave them.
void PasswordsFromEnvironment(int argc, char** argv, Options& options) {
  auto given = [&](const char* option) {
    for (int i = 1; i < argc; ++i)
      if (std::string(argv[i]) == option) return true;
    return false;
  };
  auto take = [](const char* variable, std::string& target) {
    // An unset or empty variable leaves the target as it was.
    if (const char* value = std::getenv(variable); value && *value) target = value;
  };
  if (!given("--encryption-password") && !given("--encryption-password-file"))
    take("VARSEK_ENCRYPTION_PASSWORD", options.encryption_password);
  // These values are read before ParseOptions runs, so a matching option on the command line
  // replaces them.
  if (!given("--config-password-file")) take("VARSEK_CONFIG_PASSWORD", options.config_password);
  std::string previous;
  take("VARSEK_PREVIOUS_CONFIG_PASSWORD", previous);
  // This password enters the list before any from --previous-config-password-file, which
  // ParseOptions appends later.
  if (!previous.empty()) options.previous_config_passwords.push_back(previous);
}

int main(int argc, char** argv) {
  using namespace varsek;
  Options options;
  std::string error;
  // --help counts only as the sole argument; anywhere else it is an unknown option.
  if (argc == 2 && std::strcmp(argv[1], "--help") == 0) {
    std::printf("%s", kUsage);
    return 0;
  }
  PasswordsFromEnvironment(argc, argv, options);
  if (!ParseOptions(argc, argv, options, error)) {
    std::fprintf(stderr, "varsekserver: %s\n%s", error.c_str(), kUsage);
    // Exit status 2 marks a usage error; start-up failures return 1.
    return 2;
  }

  // The signals are taken by sigwait below: every thread made from here on blocks them.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  // Blocked before any thread exists, so every thread inherits the mask. SIGINT and SIGTERM then
  // reach only the sigwait below, which lets the engine shut down normally.
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

  // Without --log the sink is built by its default constructor. log is declared before engine, so
  // it outlives the engine whose log callback writes to it.
  std::unique_ptr<TServerLogSink> log = options.log_file.empty()
                                            ? std::make_unique<TServerLogSink>()
                                            : std::make_unique<TServerLogSink>(options.log_file);
  if (!log->Ok()) {
    std::fprintf(stderr, "varsekserver: cannot open the log file '%s'\n", options.log_file.c_str());
    return 1;
  }

  // A file written with an earlier configuration password (or the default one) is enciphered
  // with the new one before the server reads it.
  options.previous_config_passwords.push_back(std::string(kDefaultConfigPassword));
  // Runs before the engine starts, so the server reads a file enciphered under the current
  // configuration password.
  switch (ReencipherConfigFile(options.config, options.config_password,
                               options.previous_config_passwords, error)) {
    case TReencipherResult::Reenciphered:
      std::fprintf(stderr,
                   "varsekserver: the configuration file '%s' was enciphered with the "
                   "new configuration password\n",
                   options.config.c_str());
      break;
    case TReencipherResult::Failed:
      std::fprintf(stderr, "varsekserver: cannot encipher '%s' again: %s\n", options.config.c_str(),
                   error.c_str());
      return 1;
    default:
      break;  // an unreadable file is reported by the server, which starts with the defaults
  }

  TDataEngine engine;
  engine.SetEngineType(TEngineType::etServer);
  engine.OnServerLogEvent = [&log](const TServerLogRecord& record) { log->Write(record); };
  // The static_cast below relies on this call having made engine.Server() a TDataServer.
  InstallDataServer(engine);
  TServerSettings settings;
  settings.ServerConfigFileName = options.config;
  settings.ServerMainAddress = options.address;
  settings.ServerAdminAddress = options.address;
  settings.ServerMainPort = options.port;
  settings.ServerAdminPort = options.admin_port;
  settings.ServerEncryptedOnly = options.encrypted_only;
  settings.ServerEncryptionPassword = options.encryption_password;
  settings.ServerConfigPassword = options.config_password;
  settings.ServerTLSCertificateFile = options.tls_certificate;
  settings.ServerTLSKeyFile = options.tls_key;
  settings.ServerTLSOnly = options.tls_only;

  try {
    engine.Startup(kDefaultLockFileName, settings);
    auto& server = static_cast<TDataServer&>(*engine.Server());
    // Databases from --database are added to the configuration after Startup, which was given the
    // configuration file name.
    for (const auto& [name, directory] : options.databases)
      server.Configuration().SetDatabase(name, directory);
    // Limits are set before either listener starts.
    server.SetLimits(options.limits);
    if (server.DefaultAdminPassword())
      std::fprintf(stderr,
                   "varsekserver: WARNING: the user Admin still has the default password; "
                   "change it (varsek admin ... change-user Admin --new-password ...)\n");
    server.StartServer();
    server.StartAdminServer();
    // An empty address means every address and is shown as the IPv4 wildcard.
    std::string shown = options.address.empty() ? "0.0.0.0" : options.address;
    // With TLS the lines say so, and whether plain clients are still served.
    const char* tls = options.tls_certificate.empty() ? ""
                      : options.tls_only              ? " (TLS only)"
                                                      : " (TLS and plain)";
    // The ports shown are those the server reports, not the option values.
    std::printf("Main server listening on %s:%u%s\n", shown.c_str(), unsigned(server.MainPort()),
                tls);
    std::printf("Admin server listening on %s:%u%s\n", shown.c_str(), unsigned(server.AdminPort()),
                tls);
    // Flushed so that a process reading stdout through a pipe sees both lines before the main
    // thread blocks.
    std::fflush(stdout);
  } catch (const std::exception& failure) {
    std::fprintf(stderr, "varsekserver: %s\n", failure.what());
    // A failure anywhere from Startup to StartAdminServer still shuts the engine down before
    // exiting.
    engine.Shutdown();
    return 1;
  }

  int signal_number = 0;
  // The main thread sleeps here until SIGINT or SIGTERM; which of the two arrived is not used.
  sigwait(&stop_signals, &signal_number);
  // Freeing the server stops both listeners, frees every session (closing its tables) and
  // saves the configuration.
  engine.Shutdown();
  return 0;
}
