// varsektest2: the harness program. Without arguments it opens the form in a window; with
// --headless it drives the same form from the command line (see headless_script.h).
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "harness/headless_script.h"
#include "harness/varsektest2_frm.h"
#ifdef VARSEK_HAVE_FLTK
#include "framework/fltk/fltk_widgets.h"
#endif

int main(int argc, char** argv) {
  using namespace varsek;
  // Only the first argument is compared. Everything after "--headless" goes to the script parser.
  if (argc > 1 && std::strcmp(argv[1], "--headless") == 0)
    return RunHeadlessHarness(std::vector<std::string>(argv + 2, argv + argc), stdout, stderr);
  // Any other argument is a usage error with exit code 2.
  if (argc > 1) {
    std::fprintf(stderr,
                 "usage: varsektest2                 open the window\n"
                 "       varsektest2 --headless [--dir DIR] [--create] ACTION...\n"
                 "       varsektest2 --headless --remote HOST[:PORT] --database NAME [--user U]\n"
                 "                   [--password P] [--tls] [--tls-ca FILE] ACTION...\n"
                 "  ACTION: fill | test COUNT [ITEM] | empty   (ITEM 1, 2 or 3; default 1)\n");
    return 2;
  }
#ifdef VARSEK_HAVE_FLTK
  Application().SetWidgetSet(std::make_unique<TFltkWidgetSet>());
  DisableWindowGhosting();
  std::unique_ptr<TForm1> form;
  // Built inside a dispatch as in the headless path. A constructor exception leaves form null and
  // exits with 1.
  Application().Dispatch([&] { form = std::make_unique<TForm1>(nullptr); });
  if (!form) return 1;
  // Hands control to the window toolkit until the form's window is closed.
  Application().Run(*form);
  return 0;
#else
  std::fprintf(stderr, "varsektest2: built without a window toolkit; use --headless\n");
  return 2;
#endif
}
