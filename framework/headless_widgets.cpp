/*
 * Stands in for a window system. Every peer counts its control's Changed and Repaint calls in a
 * map it shares with the widget set. Run shows the form, plays the queued actions through
 * Application().Dispatch and then closes the form. AddActionText turns one line of script text
 * into an action.
 */
#include "framework/headless_widgets.h"

#include <cstdio>

#include "framework/date_time.h"
#include "framework/errors.h"

namespace varsek {

namespace {
class THeadlessPeer : public TControlPeer {
 public:
  using Counts = std::map<const TControl*, std::pair<int, int>>;
  THeadlessPeer(std::shared_ptr<Counts> counts, TControl& control)
      : counts_(std::move(counts)), control_(control) {}
  // Removes the control's entry, so the counts read 0 once the peer is gone.
  ~THeadlessPeer() override { counts_->erase(&control_); }
  void Changed() override { ++(*counts_)[&control_].first; }
  void Repaint() override { ++(*counts_)[&control_].second; }

 private:
  std::shared_ptr<Counts> counts_;
  TControl& control_;
};
}  // namespace

std::unique_ptr<TControlPeer> THeadlessWidgetSet::CreatePeer(TControl& control) {
  (*counts_)[&control] = {0, 0};
  return std::make_unique<THeadlessPeer>(counts_, control);
}

int THeadlessWidgetSet::RepaintCount(const TControl& control) const {
  auto it = counts_->find(&control);
  return it == counts_->end() ? 0 : it->second.second;
}

int THeadlessWidgetSet::ChangeCount(const TControl& control) const {
  auto it = counts_->find(&control);
  return it == counts_->end() ? 0 : it->second.first;
}

void THeadlessWidgetSet::ShowException(const std::string& message) {
  messages_.push_back(message);
  if (echo_) std::fprintf(stderr, "%s\n", message.c_str());
}

void PerformAction(TForm& form, const THeadlessAction& action) {
  TControl* control = form.FindControl(action.control);
  switch (action.kind) {
    case THeadlessAction::Kind::Click:
      if (auto* button = dynamic_cast<TButton*>(control)) {
        // A disabled button ignores the click, but the action still counts as found.
        if (button->Enabled()) button->Click();
        return;
      }
      break;
    case THeadlessAction::Kind::SetText:
      if (auto* edit = dynamic_cast<TEdit*>(control)) {
        edit->SetText(action.text);
        return;
      }
      break;
    case THeadlessAction::Kind::SelectItem:
      if (auto* group = dynamic_cast<TRadioGroup*>(control)) {
        group->SetItemIndex(action.index);
        return;
      }
      break;
  }
  // Reached when no control has that name, or when the named control is not of the kind the action
  // needs.
  throw EComponentError("Komponente '" + action.control + "' nicht gefunden");
}

void THeadlessWidgetSet::Run(TForm& main_form) {
  main_form.Show(*this);
  std::vector<THeadlessAction> script;
  // Empties script_, so a second Run does not replay the same actions.
  script.swap(script_);
  for (const THeadlessAction& action : script) {
    // Stops early when an action (such as a click) has closed the form.
    if (main_form.Closed()) break;
    Application().Dispatch([&] { PerformAction(main_form, action); });
  }
  main_form.Close();
}

bool THeadlessWidgetSet::AddActionText(const std::string& text) {
  const size_t colon = text.find(':');
  if (colon == std::string::npos) return false;
  const std::string kind = text.substr(0, colon);
  const std::string rest = text.substr(colon + 1);
  // "click:" with an empty name falls through and then fails the '=' check below.
  if (kind == "click" && !rest.empty()) {
    AddAction({THeadlessAction::Kind::Click, rest, "", -1});
    return true;
  }
  const size_t eq = rest.find('=');
  // Rejects an empty name. An empty value is allowed, so "text:Name=" sets an empty text.
  if (eq == std::string::npos || eq == 0) return false;
  const std::string name = rest.substr(0, eq), value = rest.substr(eq + 1);
  if (kind == "text") {
    AddAction({THeadlessAction::Kind::SetText, name, value, -1});
    return true;
  }
  int64_t index;
  // Accepts indexes from -1 to 1048575. Example: "item:Group=2" selects the third item.
  if (kind == "item" && TryStrToInt64(value, index) && index >= -1 && index < 1 << 20) {
    AddAction({THeadlessAction::Kind::SelectItem, name, "", static_cast<int>(index)});
    return true;
  }
  return false;
}

}  // namespace varsek
