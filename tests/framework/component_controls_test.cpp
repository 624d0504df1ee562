/*
 * Tests the component framework: owners freeing their owned components, case-insensitive unique
 * names, free notifications, the loading phase, and Active and Connected settings that are held
 * back while loading. Tracked writes its destruction and its Loaded call into a shared log and
 * collects removal notifications, so the order of these events can be checked. The last test
 * installs THeadlessWidgetSet in the application and queues text actions. The Run loop replays
 * those actions against the named controls of TestForm, and the test then reads back what the
 * handlers did and which errors were shown before removing the widget set.
 */
#include <gtest/gtest.h>

#include "framework/connection.h"
#include "framework/controls.h"
#include "framework/errors.h"
#include "framework/headless_widgets.h"
#include "memory_dataset.h"

namespace varsek {
namespace {

// Adds 'free <tag>' and 'loaded <tag>' to a vector owned by the test, which must outlive every
// Tracked.
class Tracked : public TComponent {
 public:
  Tracked(TComponent* owner, std::vector<std::string>& log, std::string tag)
      : TComponent(owner), log_(log), tag_(std::move(tag)) {}
  ~Tracked() override { log_.push_back("free " + tag_); }
  std::vector<TComponent*> removed;

 protected:
  // Calls the base first so its own bookkeeping still runs, then keeps each component reported as
  // removed.
  void Notification(TComponent* c, TOperation op) override {
    TComponent::Notification(c, op);
    if (op == TOperation::opRemove) removed.push_back(c);
  }
  void Loaded() override { log_.push_back("loaded " + tag_); }

 private:
  std::vector<std::string>& log_;
  std::string tag_;
};

TEST(Component, OwnerFreesOwnedComponentsAndNamesAreUnique) {
  std::vector<std::string> log;
  {
    // owner lives on the stack, so leaving the block frees b, which still belongs to it.
    TComponent owner;
    auto* a = new Tracked(&owner, log, "a");
    auto* b = new Tracked(&owner, log, "b");
    a->SetName("First");
    // 'First' is found under 'FIRST', and 'first' is refused for b, so names compare without
    // regard to case.
    EXPECT_EQ(owner.FindComponent("FIRST"), a);
    EXPECT_EQ(owner.ComponentCount(), 2);
    try {
      b->SetName("first");
      FAIL();
    } catch (const EComponentError& e) {
      EXPECT_STREQ(e.what(), "Eine Komponente mit der Bezeichnung first existiert bereits");
    }
    // A name that begins with a digit is refused as well.
    EXPECT_THROW(b->SetName("1abc"), EComponentError);
    b->SetName("Second");

    auto* watcher = new Tracked(nullptr, log, "w");
    // watcher has no owner, so only this call ties it to a.
    watcher->FreeNotification(a);
    delete a;  // leaves the owner and tells the watcher
    EXPECT_EQ(owner.ComponentCount(), 1);
    ASSERT_EQ(watcher->removed.size(), 1u);
    EXPECT_EQ(watcher->removed[0], a);
    delete watcher;

    // While the owner loads, its components report Loading. EndLoading calls Loaded on them, which
    // writes 'loaded b'.
    owner.BeginLoading();
    EXPECT_TRUE(b->Loading());
    owner.EndLoading();
    EXPECT_FALSE(b->Loading());
  }
  // The expected order: a at its delete, then watcher, then b's Loaded at EndLoading, and b last
  // when owner leaves scope.
  EXPECT_EQ(log, (std::vector<std::string>{"free a", "free w", "loaded b", "free b"}));
}

TEST(Component, ActiveAndConnectedReadWhileLoadingApplyWhenLoaded) {
  TComponent form;
  auto* ds = new testing::TMemoryDataSet({{"id", TFieldType::ftInteger}}, &form);
  form.BeginLoading();
  // During loading the setting is only recorded, and it takes effect at EndLoading.
  ds->SetActive(true);
  EXPECT_FALSE(ds->Active());
  form.EndLoading();
  EXPECT_TRUE(ds->Active());

  class Conn : public TCustomConnection {
   public:
    using TCustomConnection::TCustomConnection;
    // The connection state lives in up, so Open and Close work without any real connection.
    bool up = false;

   protected:
    bool GetConnected() const override { return up; }
    void DoConnect() override { up = true; }
    void DoDisconnect() override { up = false; }
  };
  auto* conn = new Conn(&form);
  std::vector<std::string> events;
  conn->BeforeConnect = [&](TCustomConnection&) { events.push_back("before"); };
  conn->AfterConnect = [&](TCustomConnection&) { events.push_back("after"); };
  conn->AfterDisconnect = [&](TCustomConnection&) { events.push_back("gone"); };
  conn->Open();
  // A second Open adds no events, and a client registered twice counts once.
  conn->Open();  // already connected: nothing
  conn->RegisterClient(ds);
  conn->RegisterClient(ds);
  EXPECT_EQ(conn->DataSetCount(), 1);
  conn->Close();
  // Close fires AfterDisconnect as 'gone'; no before-disconnect handler is set.
  EXPECT_EQ(events, (std::vector<std::string>{"before", "after", "gone"}));
}

// The control names are what the scripted actions address. A text that is no integer makes
// StrToInt throw before any change, so a click on 'abc' adds no memo line.
class TestForm : public TForm {
 public:
  TestForm() {
    label = new TLabel(this);
    label->SetName("lStatus");
    edit = new TEdit(this);
    edit->SetName("eAnz");
    edit->SetText("1000");
    memo = new TMemo(this);
    memo->SetName("Memo1");
    group = new TRadioGroup(this);
    group->SetName("rgModulo");
    for (const char* s : {"1", "2", "3"}) group->Items().Add(s);
    group->SetItemIndex(0);
    button = new TButton(this);
    button->SetName("bStart");
    button->SetCaption("Start Test");
    button->OnClick = [this](TComponent&) {
      const int count = StrToInt(edit->Text());  // fails for a text that is no integer
      memo->Lines().Add("count " + std::to_string(count) + " item " +
                        std::to_string(group->ItemIndex()));
      label->SetCaption("done");
      Repaint();
    };
  }
  TLabel* label;
  TEdit* edit;
  TMemo* memo;
  TRadioGroup* group;
  TButton* button;
};

TEST(HeadlessControls, ScriptedClicksRunHandlersAndErrorsAreShown) {
  auto widgets = std::make_unique<THeadlessWidgetSet>();
  THeadlessWidgetSet* headless = widgets.get();
  // The application takes over the unique_ptr, and headless keeps a raw pointer for the checks.
  Application().SetWidgetSet(std::move(widgets));
  TestForm form;
  // Actions only run inside Application().Run. AddActionText returns false for an empty target or
  // a non-numeric item, and neither of those reaches the memo or the messages.
  EXPECT_TRUE(headless->AddActionText("click:bStart"));
  EXPECT_TRUE(headless->AddActionText("text:eAnz=12"));
  EXPECT_TRUE(headless->AddActionText("item:rgModulo=2"));
  EXPECT_TRUE(headless->AddActionText("click:bStart"));
  EXPECT_TRUE(headless->AddActionText("text:eAnz=abc"));
  EXPECT_TRUE(headless->AddActionText("click:bStart"));
  EXPECT_TRUE(headless->AddActionText("click:nobody"));
  EXPECT_FALSE(headless->AddActionText("click:"));
  EXPECT_FALSE(headless->AddActionText("item:rgModulo=x"));
  // The queue plays out in order: a click with 1000 and item 0, a click with 12 and item 2, a
  // failing click on 'abc', and a click on an unknown name. The form is closed at the end.
  Application().Run(form);

  EXPECT_TRUE(form.Closed());
  EXPECT_EQ(form.memo->Lines().Text(), "count 1000 item 0\r\ncount 12 item 2\r\n");
  EXPECT_EQ(form.label->Caption(), "done");
  // Two repaints of the label, one for each successful click.
  EXPECT_EQ(headless->RepaintCount(*form.label), 2);
  EXPECT_GE(headless->ChangeCount(*form.memo), 2);
  EXPECT_EQ(headless->Messages(), (std::vector<std::string>{"'abc' ist kein gültiger Integerwert",
                                                            "Komponente 'nobody' nicht gefunden"}));

  // Out-of-range radio choices are refused and keep the selection.
  EXPECT_THROW(form.group->SetItemIndex(3), EStringListError);
  EXPECT_EQ(form.group->ItemIndex(), 2);
  // A silent abort shows nothing.
  Application().Dispatch([] { Abort(); });
  // Abort raises a silent exception, so the message list stays at two.
  EXPECT_EQ(headless->Messages().size(), 2u);
  Application().SetWidgetSet(nullptr);
}

}  // namespace
}  // namespace varsek
