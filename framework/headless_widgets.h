// The headless back end: no window; every control's state stays in the control, peers count
// what the back end was asked to do, and Run plays a script of user actions (clicks, typed
// texts, radio choices) against the main form, then closes it. Exceptions shown by the
// application are kept as messages (and written to the error stream when asked).
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "framework/controls.h"

namespace varsek {

struct THeadlessAction {
  enum class Kind { Click, SetText, SelectItem };
  Kind kind;
  std::string control;  // component name on the main form
  std::string text;     // SetText
  int index = -1;       // SelectItem
};

class THeadlessWidgetSet : public TWidgetSet {
 public:
  std::unique_ptr<TControlPeer> CreatePeer(TControl& control) override;
  // Plays the script on the form (each action dispatched as the message loop would), then
  // closes the form. An action naming no control of the right kind is shown as an error.
  void Run(TForm& main_form) override;
  void ShowException(const std::string& message) override;

  void AddAction(THeadlessAction action) { script_.push_back(std::move(action)); }
  // One action in the script's text form: "click:NAME", "text:NAME=VALUE", "item:NAME=INDEX".
  // False when the text is malformed.
  bool AddActionText(const std::string& text);
  const std::vector<std::string>& Messages() const { return messages_; }
  void SetEchoMessages(bool v) { echo_ = v; }
  int RepaintCount(const TControl& control) const;
  int ChangeCount(const TControl& control) const;

 private:
  // Shared with the peers, which may outlive the back end (a form freed after it).
  using Counts = std::map<const TControl*, std::pair<int, int>>;  // changes, repaints
  std::vector<THeadlessAction> script_;
  std::vector<std::string> messages_;
  std::shared_ptr<Counts> counts_ = std::make_shared<Counts>();
  bool echo_ = false;
};

// Runs one scripted action against a form, as the message loop would dispatch it.
void PerformAction(TForm& form, const THeadlessAction& action);

}  // namespace varsek
