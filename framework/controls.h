// The form controls: the form, label, single-line edit, memo, radio group and button. Each
// control holds its own state (caption, text, lines, item index, bounds) and shows it through a
// peer created by the active back end (TWidgetSet): a real window toolkit, or the headless back
// end that keeps everything in memory for scripted runs and tests. User input reaches a control
// through the same methods a script calls (Click, SetText, SetItemIndex).
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "framework/component.h"
#include "framework/strings.h"

namespace varsek {

class TControl;
class TForm;

// The back end's view of one control; told whenever the control's state changed.
class TControlPeer {
 public:
  virtual ~TControlPeer() = default;
  virtual void Changed() = 0;  // properties changed: show them
  virtual void Repaint() = 0;  // paint now
};

class TWidgetSet {
 public:
  virtual ~TWidgetSet() = default;
  virtual std::unique_ptr<TControlPeer> CreatePeer(TControl& control) = 0;
  // Runs the message loop for the main form until it closes.
  virtual void Run(TForm& main_form) = 0;
  virtual void ProcessMessages() {}
  // The application's standard display of an exception's message.
  virtual void ShowException(const std::string& message) = 0;
};

enum class TAlign { alNone, alTop, alBottom, alLeft, alRight, alClient };
enum class TScrollStyle { ssNone, ssHorizontal, ssVertical, ssBoth };

using TNotifyEvent = std::function<void(TComponent& sender)>;

class TControl : public TComponent {
 public:
  explicit TControl(TComponent* owner = nullptr) : TComponent(owner) {}
  ~TControl() override;
  TControl* AsControl() override { return this; }

  int Left() const { return left_; }
  int Top() const { return top_; }
  int Width() const { return width_; }
  int Height() const { return height_; }
  void SetBounds(int left, int top, int width, int height);
  bool Visible() const { return visible_; }
  void SetVisible(bool v);
  bool Enabled() const { return enabled_; }
  void SetEnabled(bool v);
  TAlign Align() const { return align_; }
  void SetAlign(TAlign v);
  int TabOrder() const { return tab_order_; }
  void SetTabOrder(int v) { tab_order_ = v; }
  const std::string& Caption() const { return caption_; }
  void SetCaption(const std::string& v);

  // The form the control belongs to (its owner when that is a form).
  TForm* Form() const;
  TControlPeer* Peer() const { return peer_.get(); }
  // Creates the peer through the back end (done by the form when it is shown).
  void CreateHandle(TWidgetSet& widgets);
  void DestroyHandle() { peer_.reset(); }
  virtual void Repaint();

 protected:
  void Changed();

 private:
  std::unique_ptr<TControlPeer> peer_;
  std::string caption_;
  int left_ = 0, top_ = 0, width_ = 0, height_ = 0, tab_order_ = 0;
  bool visible_ = true, enabled_ = true;
  TAlign align_ = TAlign::alNone;
};

class TLabel : public TControl {
 public:
  using TControl::TControl;
};

class TEdit : public TControl {
 public:
  using TControl::TControl;
  const std::string& Text() const { return text_; }
  void SetText(const std::string& v);  // fires OnChange when the text differs
  TNotifyEvent OnChange;

 private:
  std::string text_;
};

class TMemo : public TControl {
 public:
  explicit TMemo(TComponent* owner = nullptr);
  TStringList& Lines() { return lines_; }
  const TStringList& Lines() const { return lines_; }
  TScrollStyle ScrollBars() const { return scroll_bars_; }
  void SetScrollBars(TScrollStyle v);

 private:
  TStringList lines_;
  TScrollStyle scroll_bars_ = TScrollStyle::ssNone;
};

class TRadioGroup : public TControl {
 public:
  explicit TRadioGroup(TComponent* owner = nullptr);
  TStringList& Items() { return items_; }
  const TStringList& Items() const { return items_; }
  int ItemIndex() const { return item_index_; }
  // -1 selects nothing; an index beyond the items is refused ("Listenindex ...").
  void SetItemIndex(int v);
  int Columns() const { return columns_; }
  void SetColumns(int v);
  TNotifyEvent OnClick;

 private:
  TStringList items_;
  int item_index_ = -1;
  int columns_ = 1;
};

class TButton : public TControl {
 public:
  using TControl::TControl;
  // What a click does: runs OnClick (exceptions go to the caller, the message loop).
  void Click();
  TNotifyEvent OnClick;
};

class TForm : public TControl {
 public:
  explicit TForm(TComponent* owner = nullptr) : TControl(owner) {}
  // The controls owned by the form, in creation order.
  std::vector<TControl*> Controls() const;
  // The same walk without the list: a repaint runs it for every status line the harness shows.
  template <typename TVisit>
  void ForEachControl(TVisit&& visit) const {
    for (int i = 0; i < ComponentCount(); ++i)
      if (TControl* c = Components(i)->AsControl()) visit(*c);
  }
  TControl* FindControl(const std::string& name) const;
  // Creates the peers of the form and its controls through the back end.
  void Show(TWidgetSet& widgets);
  void Close();
  bool Closed() const { return closed_; }
  void Repaint() override;  // the form and every control, at once
  TNotifyEvent OnCreate;
  TNotifyEvent OnClose;
  // Runs OnCreate (a form's creation handler after its controls are made).
  void DoCreate();

 private:
  bool closed_ = false;
};

// The application object: the back end, the main form and the standard exception display.
class TApplication {
 public:
  TWidgetSet& Widgets();
  void SetWidgetSet(std::unique_ptr<TWidgetSet> widgets);
  // Runs the message loop on the main form.
  void Run(TForm& main_form);
  void ProcessMessages() { Widgets().ProcessMessages(); }
  // An exception that ended a command: shown by the back end; EAbort is silent.
  void HandleException(const std::exception& e);
  // Runs an input handler as the message loop does: exceptions are shown, not propagated.
  void Dispatch(const std::function<void()>& handler);
  std::function<void(const std::exception&)> OnException;

 private:
  std::unique_ptr<TWidgetSet> widgets_;
};

TApplication& Application();

}  // namespace varsek
