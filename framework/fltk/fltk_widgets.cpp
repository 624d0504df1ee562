/*
 * Gives each framework control an FLTK widget through a peer object. CreatePeer picks the peer
 * class from the control's dynamic type. Each peer builds its widget and adds it to the group
 * widget of the form's window. Changed copies the control's place, caption, visibility and enabled
 * state onto the widget, then calls the peer's Update for the state only that kind of control has.
 * The edit, radio and button callbacks do not change the control themselves: they pass the change
 * to Application().Dispatch. Run shows the main form's window and waits for events until the form
 * closes or the window is hidden.
 */
#include "framework/fltk/fltk_widgets.h"

#include <FL/Fl.H>
#include <FL/Fl_Box.H>
#include <FL/Fl_Button.H>
#include <FL/Fl_Double_Window.H>
#include <FL/Fl_Group.H>
#include <FL/Fl_Input.H>
#include <FL/Fl_Round_Button.H>
#include <FL/Fl_Text_Buffer.H>
#include <FL/Fl_Text_Display.H>
#include <FL/fl_ask.H>

#include <string>
#include <vector>

namespace varsek {

namespace {

constexpr int kFontSize = 11;  // the form font: 11 pixels high

// Owns its widget, which the destructor deletes. While a Changed call is running, updating_ makes
// any nested Changed call return at once.
class FltkPeer : public TControlPeer {
 public:
  explicit FltkPeer(TControl& control) : control_(control) {}
  ~FltkPeer() override { delete widget_; }
  Fl_Widget* Widget() const { return widget_; }
  void Repaint() override {
    if (widget_) {
      widget_->redraw();
      // Draws now instead of waiting for the event loop's next turn.
      Fl::flush();
    }
  }
  // Does nothing until Attach has set a widget. Place comes first and Update comes last, so an
  // Update that clears the label (as the edit and memo peers do) wins over the caption copied
  // here.
  void Changed() override {
    if (!widget_ || updating_) return;
    updating_ = true;
    Place();
    widget_->copy_label(control_.Caption().c_str());
    if (control_.Visible())
      widget_->show();
    else
      widget_->hide();
    if (control_.Enabled())
      widget_->activate();
    else
      widget_->deactivate();
    Update();
    widget_->redraw();
    updating_ = false;
  }

 protected:
  // Adds the widget to the form's window and shows the control's state.
  void Attach(Fl_Widget* widget) {
    // Called at the end of each derived constructor. Changed then runs that class's Place and
    // Update, with the members they read already set. When the form has no FltkPeer with a group
    // widget, the widget is left without a parent.
    widget_ = widget;
    widget_->labelsize(kFontSize);
    if (TForm* form = control_.Form()) {
      if (auto* peer = dynamic_cast<FltkPeer*>(form->Peer()))
        if (auto* group = peer->widget_->as_group()) group->add(widget_);
    }
    Changed();
  }
  virtual void Update() {}
  virtual void Place() {
    int x = control_.Left(), y = control_.Top(), w = control_.Width(), h = control_.Height();
    if (Fl_Group* parent = widget_->parent()) {
      // alBottom keeps the control's height and spans the parent's full width along its bottom
      // edge. Example: a parent 400×300 and h = 20 give (0, 280, 400, 20). alClient fills the
      // whole parent. Any other alignment uses the control's own bounds.
      if (control_.Align() == TAlign::alBottom) {
        x = 0;
        w = parent->w();
        y = parent->h() - h;
      } else if (control_.Align() == TAlign::alClient) {
        x = y = 0;
        w = parent->w();
        h = parent->h();
      }
    }
    widget_->resize(x, y, w, h);
  }
  bool Updating() const { return updating_; }

  TControl& control_;
  Fl_Widget* widget_ = nullptr;

 private:
  bool updating_ = false;
};

class FormPeer : public FltkPeer {
 public:
  explicit FormPeer(TForm& form) : FltkPeer(form), form_(form) {
    window_ = new Fl_Double_Window(form.Left(), form.Top(), form.Width(), form.Height());
    // Closes the window's group, so widgets created later are not added to it on their own; Attach
    // adds each of them explicitly.
    window_->end();
    // The close box calls the form's Close in place of FLTK's default hide. The window is hidden
    // only when Update sees Closed.
    window_->callback([](Fl_Widget*, void* data) { static_cast<FormPeer*>(data)->form_.Close(); },
                      this);
    Attach(window_);
  }
  ~FormPeer() override {
    // The controls' peers own their widgets: take them out before the window goes.
    while (window_->children() > 0) window_->remove(0);
  }
  void Place() override {
    // A form ignores Align: the window always takes the form's own bounds.
    window_->resize(control_.Left(), control_.Top(), control_.Width(), control_.Height());
  }
  void Update() override {
    // The window title: Fl_Window's own copy_label (Fl_Widget's, which Changed calls through the
    // base pointer, only keeps the text). A caption change shows at once, also in the middle of
    // a command that keeps the message loop waiting.
    if (title_ != form_.Caption()) {
      title_ = form_.Caption();
      window_->copy_label(title_.c_str());
      if (window_->shown()) Fl::flush();
    }
    // Hiding the window ends Run's loop, which checks shown().
    if (form_.Closed()) window_->hide();
  }
  Fl_Double_Window* Window() const { return window_; }

 private:
  TForm& form_;
  Fl_Double_Window* window_;
  std::string title_;
};

class LabelPeer : public FltkPeer {
 public:
  explicit LabelPeer(TLabel& label) : FltkPeer(label) {
    auto* box = new Fl_Box(0, 0, 1, 1);
    box->align(FL_ALIGN_LEFT | FL_ALIGN_INSIDE | FL_ALIGN_CLIP);
    Attach(box);
  }
  void Place() override {
    // A label grows with its caption, as an auto-sized label does.
    int w = 0, h = 0;
    fl_font(widget_->labelfont(), widget_->labelsize());
    fl_measure(control_.Caption().c_str(), w, h, 0);
    // The width is at least the measured text plus 4 pixels. Example: a caption 60 pixels wide and
    // Width 50 give 64.
    widget_->resize(control_.Left(), control_.Top(), std::max(w + 4, control_.Width()),
                    std::max(h, control_.Height()));
    // The parent repaints too, so pixels from the label's earlier, larger size are cleared.
    if (widget_->parent()) widget_->parent()->redraw();
  }
};

class EditPeer : public FltkPeer {
 public:
  explicit EditPeer(TEdit& edit) : FltkPeer(edit), edit_(edit) {
    input_ = new Fl_Input(0, 0, 1, 1);
    input_->textsize(kFontSize);
    // The callback fires on every keystroke, not only when focus leaves.
    input_->when(FL_WHEN_CHANGED);
    input_->callback(
        [](Fl_Widget*, void* data) {
          auto* self = static_cast<EditPeer*>(data);
          const std::string text = self->input_->value();
          // The closure captures a copy of the text, not a pointer into the widget.
          Application().Dispatch([self, text] { self->edit_.SetText(text); });
        },
        this);
    Attach(input_);
  }
  void Update() override {
    // Removes the caption Changed copied, so an edit shows no label.
    widget_->label(nullptr);
    // The input is written only when its text differs, so text that came back through SetText is
    // not written over itself.
    if (edit_.Text() != input_->value()) input_->value(edit_.Text().c_str());
  }

 private:
  TEdit& edit_;
  Fl_Input* input_;
};

class MemoPeer : public FltkPeer {
 public:
  explicit MemoPeer(TMemo& memo) : FltkPeer(memo), memo_(memo) {
    display_ = new Fl_Text_Display(0, 0, 1, 1);
    display_->buffer(&buffer_);
    display_->textsize(kFontSize);
    Attach(display_);
  }
  // buffer_ is destroyed before FltkPeer's destructor deletes the display, so the display must
  // stop pointing at it first.
  ~MemoPeer() override { display_->buffer(nullptr); }
  void Update() override {
    widget_->label(nullptr);
    std::string text;
    for (int i = 0; i < memo_.Lines().Count(); ++i) {
      if (i > 0) text += '\n';
      text += memo_.Lines()[i];
    }
    buffer_.text(text.c_str());
    // A scrollbar on the right unless the style is ssNone.
    display_->scrollbar_align(memo_.ScrollBars() == TScrollStyle::ssNone ? 0 : FL_ALIGN_RIGHT);
    // Puts the insertion point at the end and scrolls there, so the last line shows.
    display_->insert_position(buffer_.length());
    display_->show_insert_position();
  }

 private:
  TMemo& memo_;
  Fl_Text_Buffer buffer_;
  Fl_Text_Display* display_;
};

class RadioGroupPeer : public FltkPeer {
 public:
  explicit RadioGroupPeer(TRadioGroup& group) : FltkPeer(group), group_(group) {
    box_ = new Fl_Group(0, 0, 1, 1);
    box_->box(FL_ENGRAVED_BOX);
    box_->align(FL_ALIGN_TOP_LEFT | FL_ALIGN_INSIDE);
    box_->end();
    Attach(box_);
  }
  void Update() override {
    const int count = group_.Items().Count();
    // The buttons are rebuilt only when the item count or a text differs. Otherwise only the
    // checked button is updated.
    if (static_cast<int>(buttons_.size()) != count || Captions() != ItemTexts()) Rebuild();
    // An ItemIndex outside 0..count-1, such as -1, leaves every button unchecked.
    for (int i = 0; i < count; ++i) buttons_[i]->value(i == group_.ItemIndex() ? 1 : 0);
  }

 private:
  std::vector<std::string> Captions() const {
    std::vector<std::string> out;
    for (Fl_Round_Button* b : buttons_) out.push_back(b->label() ? b->label() : "");
    return out;
  }
  std::vector<std::string> ItemTexts() const {
    std::vector<std::string> out;
    for (int i = 0; i < group_.Items().Count(); ++i) out.push_back(group_.Items()[i]);
    return out;
  }
  void Rebuild() {
    // Fl_Group::clear deletes the old buttons as well as removing them.
    box_->clear();
    buttons_.clear();
    const int count = group_.Items().Count();
    const int columns = std::max(1, group_.Columns());
    // The buttons are laid out column by column. Example: 5 items in 2 columns give 3 rows; items
    // 0–2 go in column 0 and items 3–4 in column 1 (column i / rows, row i % rows).
    const int rows = (count + columns - 1) / columns;
    // Leaves room for the caption, which is drawn inside the box at the top.
    const int top = box_->y() + kFontSize + 4;
    const int col_w = (box_->w() - 8) / columns;
    // Rows are at least 16 pixels high; with no items the height is 16 and no division happens.
    // Example: box height 100 with 3 rows gives (100 - 11 - 8) / 3 = 27.
    const int row_h = rows > 0 ? std::max(16, (box_->h() - kFontSize - 8) / rows) : 16;
    // Makes box_ the current group, so each new button becomes its child.
    box_->begin();
    for (int i = 0; i < count; ++i) {
      auto* b = new Fl_Round_Button(box_->x() + 4 + (i / rows) * col_w, top + (i % rows) * row_h,
                                    col_w, row_h);
      // FLTK clears the other radio buttons in the same group when one is pressed.
      b->type(FL_RADIO_BUTTON);
      b->labelsize(kFontSize);
      b->copy_label(group_.Items()[i].c_str());
      b->callback(
          [](Fl_Widget* w, void* data) {
            auto* self = static_cast<RadioGroupPeer*>(data);
            for (size_t k = 0; k < self->buttons_.size(); ++k)
              if (self->buttons_[k] == w) {
                const int index = static_cast<int>(k);
                Application().Dispatch([self, index] { self->group_.SetItemIndex(index); });
              }
          },
          this);
      buttons_.push_back(b);
    }
    box_->end();
  }

  TRadioGroup& group_;
  Fl_Group* box_;
  std::vector<Fl_Round_Button*> buttons_;
};

class ButtonPeer : public FltkPeer {
 public:
  explicit ButtonPeer(TButton& button) : FltkPeer(button), button_(button) {
    auto* b = new Fl_Button(0, 0, 1, 1);
    b->callback(
        [](Fl_Widget*, void* data) {
          auto* self = static_cast<ButtonPeer*>(data);
          Application().Dispatch([self] { self->button_.Click(); });
        },
        this);
    Attach(b);
  }

 private:
  TButton& button_;
};

// A control kind without a widget of its own: its state stays in the control.
class NullPeer : public TControlPeer {
 public:
  void Changed() override {}
  void Repaint() override {}
};

}  // namespace

// The first type that matches in this order decides. Any other control gets a NullPeer.
std::unique_ptr<TControlPeer> TFltkWidgetSet::CreatePeer(TControl& control) {
  if (auto* form = dynamic_cast<TForm*>(&control)) return std::make_unique<FormPeer>(*form);
  if (auto* label = dynamic_cast<TLabel*>(&control)) return std::make_unique<LabelPeer>(*label);
  if (auto* edit = dynamic_cast<TEdit*>(&control)) return std::make_unique<EditPeer>(*edit);
  if (auto* memo = dynamic_cast<TMemo*>(&control)) return std::make_unique<MemoPeer>(*memo);
  if (auto* group = dynamic_cast<TRadioGroup*>(&control))
    return std::make_unique<RadioGroupPeer>(*group);
  if (auto* button = dynamic_cast<TButton*>(&control)) return std::make_unique<ButtonPeer>(*button);
  return std::make_unique<NullPeer>();
}

void TFltkWidgetSet::Run(TForm& main_form) {
  main_form.Show(*this);
  auto* peer = dynamic_cast<FormPeer*>(main_form.Peer());
  // Without a FormPeer there is no window, so there is no loop.
  if (!peer) return;
  peer->Window()->show();
  while (!main_form.Closed() && peer->Window()->shown()) {
    // A negative result from Fl::wait is an error and ends the loop.
    if (Fl::wait() < 0) break;
  }
  // Closes the form on every way out of the loop, including a window hidden without Close.
  main_form.Close();
}

// Handles pending events without blocking.
void TFltkWidgetSet::ProcessMessages() { Fl::check(); }

void TFltkWidgetSet::ShowException(const std::string& message) {
  fl_message_title("Fehler");
  fl_alert("%s", message.c_str());
}

}  // namespace varsek
