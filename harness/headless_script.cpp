#include "harness/headless_script.h"

#include <exception>
#include <memory>

#include "framework/headless_widgets.h"
#include "harness/varsektest2_frm.h"
#include "harness/vorgang_table.h"
#include "platform/paths.h"

namespace varsek {

namespace {

constexpr const char* kUsage =
    "usage: varsektest2 --headless [--dir DIR] [--create] ACTION...\n"
    "  ACTION: fill | test COUNT [ITEM] | empty   (ITEM 1, 2 or 3; default 1)\n"
    "  --create alone only creates the table \"vorgang\" when it is missing.\n";

struct TScriptAction {
  enum class Kind { Fill, Test, Empty } kind;
  std::string count;  // Test: the text typed into the count edit
  int item = 1;       // Test: radio item caption 1..3
};

struct TScript {
  std::string directory;
  bool create = false;
  std::vector<TScriptAction> actions;
};

// False with a message on `err` for a malformed command line.
bool ParseScript(const std::vector<std::string>& words, TScript& script, std::FILE* err) {
  for (size_t i = 0; i < words.size(); ++i) {
    const std::string& word = words[i];
    if (word == "--dir") {
      if (++i == words.size()) {
        std::fprintf(err, "varsektest2: --dir needs a directory\n");
        return false;
      }
      script.directory = words[i];
    } else if (word == "--create") {
      script.create = true;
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
      if (i + 1 < words.size() && (words[i + 1] == "1" || words[i + 1] == "2" || words[i + 1] == "3"))
        action.item = words[++i][0] - '0';
      script.actions.push_back(action);
    } else {
      std::fprintf(err, "varsektest2: unknown argument '%s'\n", word.c_str());
      return false;
    }
  }
  if (script.actions.empty() && !script.create) {
    std::fprintf(err, "varsektest2: no action given\n");
    return false;
  }
  return true;
}

void PrintLine(std::FILE* out, const char* label, const std::string& text) {
  std::fprintf(out, "%s: %s\n", label, text.c_str());
  std::fflush(out);
}

}  // namespace

int RunHeadlessHarness(const std::vector<std::string>& words, std::FILE* out, std::FILE* err) {
  TScript script;
  if (!ParseScript(words, script, err)) {
    std::fputs(kUsage, err);
    return 2;
  }
  if (!script.directory.empty() && platform::SetCurrentDirectory(script.directory) != 0) {
    std::fprintf(err, "varsektest2: cannot change to directory '%s'\n", script.directory.c_str());
    return 2;
  }

  bool raised = false;
  auto show_error = [&](const std::exception& e) {
    PrintLine(out, "error", e.what());
    raised = true;
  };
  if (script.create) {
    try {
      CreateVorgangTableIfMissing(platform::CurrentDirectory());
    } catch (const std::exception& e) {
      show_error(e);
      return 1;
    }
  }

  auto widgets = std::make_unique<THeadlessWidgetSet>();
  THeadlessWidgetSet& headless = *widgets;
  Application().SetWidgetSet(std::move(widgets));
  Application().OnException = show_error;

  DisableWindowGhosting();
  std::unique_ptr<TForm1> form;
  Application().Dispatch([&] { form = std::make_unique<TForm1>(nullptr); });
  if (!form) return 1;
  form->Show(headless);

  // Every line added to the memo is printed as it is added.
  int printed_lines = form->Memo1->Lines().Count();
  form->Memo1->Lines().OnChange = [&](TStringList& lines) {
    for (; printed_lines < lines.Count(); ++printed_lines) PrintLine(out, "memo", lines[printed_lines]);
    if (printed_lines > lines.Count()) printed_lines = lines.Count();
  };

  // Each action as the message loop dispatches a user's input: an exception is shown, and the
  // next action runs.
  auto perform = [&](THeadlessAction input) {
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
  return raised ? 1 : 0;
}

}  // namespace varsek
