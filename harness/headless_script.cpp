/*
 * Parses the words after "--headless" into a script of settings and actions, then drives the
 * harness form through the headless widget set and prints what it shows. ParseScript fills a
 * TScript, with ParseRemote splitting HOST[:PORT]. RunHeadlessHarness then changes directory,
 * creates the table if asked, points the default session at a server for a remote run, builds the
 * form inside a dispatch and performs each action through the message loop. Exceptions raised in
 * dispatched code reach show_error through Application().OnException, which sets the flag that
 * turns the exit code into 1.
 */
#include "harness/headless_script.h"

#include <cstdlib>
#include <exception>
#include <memory>

#include "components/database_component.h"
#include "components/engine_component.h"
#include "components/session_component.h"
#include "engine/util/request_codes.h"
#include "framework/headless_widgets.h"
#include "harness/varsektest2_frm.h"
#include "harness/vorgang_table.h"
#include "platform/paths.h"

namespace varsek {

namespace {

// The database component of a remote run.
constexpr const char* kRemoteDatabaseName = "HarnessRemote";

// Printed on err after every parse failure, below the specific message.
constexpr const char* kUsage =
    "usage: varsektest2 --headless [--dir DIR] [--create] ACTION...\n"
    "       varsektest2 --headless --remote HOST[:PORT] --database NAME [--user U]\n"
    "                   [--password P] [--tls] [--tls-ca FILE] ACTION...\n"
    "  ACTION: fill | test COUNT [ITEM] | empty   (ITEM 1, 2 or 3; default 1)\n"
    "  --create alone only creates the table \"vorgang\" when it is missing.\n";

// One scripted action. The count stays text because the form converts the edit's text with
// StrToInt itself. Fill and Empty ignore count and item.
struct TScriptAction {
  enum class Kind { Fill, Test, Empty } kind;
  std::string count;  // Test: the text typed into the count edit
  int item = 1;       // Test: radio item caption 1..3
};

// The parsed command line. An empty remote_host means a local run, which is the case that
// ParseScript's consistency checks test for.
struct TScript {
  std::string directory;
  bool create = false;
  // A remote run: the server's database NAME instead of the directory.
  std::string remote_host;
  int32_t remote_port = kDefaultMainPort;
  std::string database;
  std::string user;
  std::string password;
  bool tls = false;
  std::string tls_ca_file;  // the certificates to trust instead of the system's
  std::vector<TScriptAction> actions;
};

// HOST[:PORT]; the port defaults to the server's main port.
bool ParseRemote(const std::string& value, TScript& script, std::FILE* err) {
  // The last colon splits host from port: "host:7000" gives host "host" and port 7000. Without a
  // colon, substr(0, npos) keeps the whole value and the port stays at its default.
  const size_t colon = value.rfind(':');
  script.remote_host = value.substr(0, colon);
  if (colon != std::string::npos) {
    const std::string port = value.substr(colon + 1);
    char* end = nullptr;
    // With an empty port, end stays null. The test below checks port.empty() first, so *end is
    // never read in that case.
    const long number = port.empty() ? 0 : std::strtol(port.c_str(), &end, 10);
    // An invalid port clears the host, so the single empty-host check below reports both kinds of
    // mistake.
    if (port.empty() || *end != '\0' || number < 1 || number > 65535) script.remote_host.clear();
    script.remote_port = int32_t(number);
  }
  if (script.remote_host.empty()) {
    std::fprintf(err, "varsektest2: --remote takes HOST[:PORT]\n");
    return false;
  }
  return true;
}

// False with a message on `err` for a malformed command line.
bool ParseScript(const std::vector<std::string>& words, TScript& script, std::FILE* err) {
  for (size_t i = 0; i < words.size(); ++i) {
    const std::string& word = words[i];
    // These options consume the next word. A repeated option overwrites the earlier value.
    if (word == "--dir" || word == "--remote" || word == "--database" || word == "--user" ||
        word == "--password" || word == "--tls-ca") {
      if (++i == words.size()) {
        std::fprintf(err, "varsektest2: %s needs a value\n", word.c_str());
        return false;
      }
      if (word == "--dir") script.directory = words[i];
      if (word == "--database") script.database = words[i];
      if (word == "--user") script.user = words[i];
      if (word == "--password") script.password = words[i];
      // A CA file implies TLS, so --tls-ca alone is enough.
      if (word == "--tls-ca") {
        script.tls = true;
        script.tls_ca_file = words[i];
      }
      if (word == "--remote" && !ParseRemote(words[i], script, err)) return false;
    } else if (word == "--create") {
      script.create = true;
    } else if (word == "--tls") {
      script.tls = true;
    } else if (word == "fill") {
      script.actions.push_back({TScriptAction::Kind::Fill, "", 1});
    } else if (word == "empty") {
      script.actions.push_back({TScriptAction::Kind::Empty, "", 1});
    } else if (word == "test") {
      if (++i == words.size()) {
        std::fprintf(err, "varsektest2: test needs a COUNT\n");
        return false;
      }
      TScriptAction action{TScriptAction::Kind::Test, words[i], 1};
      // ITEM is optional and only an exact "1", "2" or "3" is taken. "test 50 2 fill" gives count
      // "50", item 2, then a fill. "test 50 4" leaves "4" to be rejected as an unknown argument.
      if (i + 1 < words.size() &&
          (words[i + 1] == "1" || words[i + 1] == "2" || words[i + 1] == "3"))
        action.item = words[++i][0] - '0';
      script.actions.push_back(action);
    } else {
      std::fprintf(err, "varsektest2: unknown argument '%s'\n", word.c_str());
      return false;
    }
  }
  // Host and database must be given together or not at all.
  if (script.remote_host.empty() != script.database.empty()) {
    std::fprintf(err, "varsektest2: --remote and --database go together\n");
    return false;
  }
  if (script.remote_host.empty() && script.tls) {
    std::fprintf(err, "varsektest2: --tls and --tls-ca need --remote\n");
    return false;
  }
  if (!script.remote_host.empty() && !script.directory.empty()) {
    std::fprintf(err, "varsektest2: --dir is for a local directory\n");
    return false;
  }
  // --create with no action is accepted. The table is created, and the form is still built and
  // closed.
  if (script.actions.empty() && !script.create) {
    std::fprintf(err, "varsektest2: no action given\n");
    return false;
  }
  return true;
}

void PrintLine(std::FILE* out, const char* label, const std::string& text) {
  std::fprintf(out, "%s: %s\n", label, text.c_str());
  // Flushed per line so each result is visible as soon as it happens, even when the output is
  // piped.
  std::fflush(out);
}

}  // namespace

int RunHeadlessHarness(const std::vector<std::string>& words, std::FILE* out, std::FILE* err) {
  TScript script;
  if (!ParseScript(words, script, err)) {
    std::fputs(kUsage, err);
    return 2;
  }
  // The directory change comes before the local create, so CurrentDirectory below is the requested
  // directory.
  if (!script.directory.empty() && platform::SetCurrentDirectory(script.directory) != 0) {
    std::fprintf(err, "varsektest2: cannot change to directory '%s'\n", script.directory.c_str());
    return 2;
  }

  bool raised = false;
  // Used both for the setup errors below and as the application's exception handler. It captures
  // locals by reference, which is why OnException is cleared before returning.
  auto show_error = [&](const std::exception& e) {
    PrintLine(out, "error", e.what());
    raised = true;
  };
  // Only a local run creates the table here. A remote run creates it after connecting, through the
  // server's data directory.
  if (script.create && script.remote_host.empty()) {
    try {
      CreateVorgangTableIfMissing(platform::CurrentDirectory());
    } catch (const std::exception& e) {
      show_error(e);
      return 1;
    }
  }

  // A remote run: the default session logs in to the server, and the form's tables use a
  // database component naming the server's database.
  std::unique_ptr<TVARSEKDatabase> remote_database;
  if (!script.remote_host.empty()) {
    try {
      TVARSEKSession& session = TVARSEKEngine::Global().DefaultSession();
      session.SetSessionType(TSessionType::stRemote);
      session.SetRemoteHost(script.remote_host);
      session.SetRemotePort(script.remote_port);
      session.SetRemoteUser(script.user);
      session.SetRemotePassword(script.password);
      session.SetRemoteTLS(script.tls);
      session.SetRemoteTLSCAFile(script.tls_ca_file);
      // Has no owner and lives in the unique_ptr for the whole run. The form's tables reach it
      // only by the name kRemoteDatabaseName, passed to UseDatabase below.
      remote_database = std::make_unique<TVARSEKDatabase>(nullptr);
      remote_database->SetDatabaseName(kRemoteDatabaseName);
      remote_database->SetRemoteDatabase(script.database);
      remote_database->SetConnected(true);
      if (script.create) CreateVorgangTableIfMissing(*remote_database->DataDirectory());
    } catch (const std::exception& e) {
      show_error(e);
      return 1;
    }
  }

  auto widgets = std::make_unique<THeadlessWidgetSet>();
  // The reference is taken before ownership moves into the application, so that Show can still be
  // given the widget set.
  THeadlessWidgetSet& headless = *widgets;
  Application().SetWidgetSet(std::move(widgets));
  Application().OnException = show_error;

  DisableWindowGhosting();
  std::unique_ptr<TForm1> form;
  // The form is built inside a dispatch, so an exception from its constructor goes to show_error.
  // In that case form stays null and the run ends with 1.
  Application().Dispatch([&] { form = std::make_unique<TForm1>(nullptr); });
  if (!form) return 1;
  if (remote_database) form->UseDatabase(kRemoteDatabaseName);
  form->Show(headless);

  // Every line added to the memo is printed as it is added.
  int printed_lines = form->Memo1->Lines().Count();
  form->Memo1->Lines().OnChange = [&](TStringList& lines) {
    for (; printed_lines < lines.Count(); ++printed_lines)
      PrintLine(out, "memo", lines[printed_lines]);
    // After lines were removed, for example a cleared memo, the counter is pulled back so later
    // additions print. With 5 lines printed and the list cleared, it becomes 0.
    if (printed_lines > lines.Count()) printed_lines = lines.Count();
  };

  // Each action as the message loop dispatches a user's input: an exception is shown, and the
  // next action runs.
  auto perform = [&](THeadlessAction input) {
    // Each input gets its own dispatch, so an exception in one handler is shown and the following
    // inputs and actions still run.
    Application().Dispatch([&] { PerformAction(*form, input); });
  };
  for (const TScriptAction& action : script.actions) {
    switch (action.kind) {
      case TScriptAction::Kind::Fill:
        perform({THeadlessAction::Kind::Click, "bFillTable", "", -1});
        break;
      case TScriptAction::Kind::Empty:
        perform({THeadlessAction::Kind::Click, "bEmpty", "", -1});
        break;
      case TScriptAction::Kind::Test:
        perform({THeadlessAction::Kind::SetText, "eAnz", action.count, -1});
        // The item caption maps to a zero-based index: item 1 selects index 0.
        perform({THeadlessAction::Kind::SelectItem, "rgModulo", "", action.item - 1});
        perform({THeadlessAction::Kind::Click, "bStartTest", "", -1});
        break;
    }
    PrintLine(out, "caption", form->Caption());
    PrintLine(out, "status", form->lStatus->Caption());
  }
  form->Close();
  form.reset();
  Application().OnException = nullptr;
  // Returns 1 if any exception reached show_error, including one from any action.
  return raised ? 1 : 0;
}

}  // namespace varsek
