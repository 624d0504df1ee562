/*
 * Implements the control setters, which store the new state and then tell the peer through
 * Changed. It also holds the form's walk over its owned controls and the application's back end
 * and exception handling. A control without a peer keeps its state silently until Show creates one
 * through the widget set. The application builds the headless widget set on first use unless
 * another one was set.
 */
#include "framework/controls.h"

#include "framework/errors.h"
#include "framework/headless_widgets.h"

namespace varsek {

// The peer goes before the TComponent destructor frees owned components and sends notifications.
TControl::~TControl() { peer_.reset(); }

void TControl::Changed() {
  if (peer_) peer_->Changed();
}

void TControl::SetBounds(int left, int top, int width, int height) {
  left_ = left;
  top_ = top;
  width_ = width;
  height_ = height;
  // SetBounds, SetVisible, SetEnabled and SetAlign report a change even when the value is
  // unchanged; SetCaption and SetText do not.
  Changed();
}

void TControl::SetVisible(bool v) {
  visible_ = v;
  Changed();
}

void TControl::SetEnabled(bool v) {
  enabled_ = v;
  Changed();
}

void TControl::SetAlign(TAlign v) {
  align_ = v;
  Changed();
}

void TControl::SetCaption(const std::string& v) {
  if (v == caption_) return;
  caption_ = v;
  Changed();
}

TForm* TControl::Form() const { return dynamic_cast<TForm*>(Owner()); }

void TControl::CreateHandle(TWidgetSet& widgets) {
  if (!peer_) peer_ = widgets.CreatePeer(*this);
}

void TControl::Repaint() {
  if (peer_) peer_->Repaint();
}

void TEdit::SetText(const std::string& v) {
  if (v == text_) return;
  text_ = v;
  Changed();
  // The peer sees the new text before the handler runs.
  if (OnChange) OnChange(*this);
}

TMemo::TMemo(TComponent* owner) : TControl(owner) {
  lines_.OnChange = [this](TStringList&) { Changed(); };
}

void TMemo::SetScrollBars(TScrollStyle v) {
  scroll_bars_ = v;
  Changed();
}

TRadioGroup::TRadioGroup(TComponent* owner) : TControl(owner) {
  items_.OnChange = [this](TStringList&) {
    // When the list shrinks to the selection or below, the selection becomes -1 without firing
    // OnClick.
    if (item_index_ >= items_.Count()) item_index_ = -1;
    Changed();
  };
}

void TRadioGroup::SetItemIndex(int v) {
  // -1 is always accepted; with three items, 2 is the highest index allowed and 3 throws.
  if (v < -1 || v >= items_.Count())
    throw EStringListError(FormatMessage(msg::kListIndexError, {std::to_string(v)}));
  if (v == item_index_) return;
  item_index_ = v;
  Changed();
  if (OnClick) OnClick(*this);
}

void TRadioGroup::SetColumns(int v) {
  // Values below 1 become 1; for example, 0 gives one column.
  columns_ = v < 1 ? 1 : v;
  Changed();
}

void TButton::Click() {
  if (OnClick) OnClick(*this);
}

std::vector<TControl*> TForm::Controls() const {
  std::vector<TControl*> out;
  ForEachControl([&](TControl& c) { out.push_back(&c); });
  return out;
}

TControl* TForm::FindControl(const std::string& name) const {
  return dynamic_cast<TControl*>(FindComponent(name));
}

void TForm::Show(TWidgetSet& widgets) {
  closed_ = false;
  // The form's own peer is made before its controls' peers. CreateHandle keeps an existing peer,
  // so a second Show creates only the missing ones.
  CreateHandle(widgets);
  ForEachControl([&](TControl& c) { c.CreateHandle(widgets); });
}

void TForm::Close() {
  if (closed_) return;
  closed_ = true;
  if (OnClose) OnClose(*this);
  Changed();
}

void TForm::Repaint() {
  TControl::Repaint();
  ForEachControl([](TControl& c) { c.Repaint(); });
}

void TForm::DoCreate() {
  if (OnCreate) OnCreate(*this);
}

TWidgetSet& TApplication::Widgets() {
  if (!widgets_) widgets_ = std::make_unique<THeadlessWidgetSet>();
  return *widgets_;
}

void TApplication::SetWidgetSet(std::unique_ptr<TWidgetSet> widgets) {
  widgets_ = std::move(widgets);
}

void TApplication::Run(TForm& main_form) { Widgets().Run(main_form); }

void TApplication::HandleException(const std::exception& e) {
  if (dynamic_cast<const EAbort*>(&e)) return;
  // An OnException handler, when set, replaces the back end's display entirely.
  if (OnException) {
    OnException(e);
    return;
  }
  Widgets().ShowException(e.what());
}

void TApplication::Dispatch(const std::function<void()>& handler) {
  try {
    handler();
  } catch (const std::exception& e) {
    HandleException(e);
  }
}

TApplication& Application() {
  // Created on the first call and shared by every caller after that.
  static TApplication app;
  return app;
}

}  // namespace varsek
