// The scripted mode of the harness: the very same form driven through the headless back end by
// a list of actions given on the command line, with everything the window would show printed.
#pragma once

#include <cstdio>
#include <string>
#include <vector>

namespace varsek {

// Runs `varsektest2 --headless [--dir DIR] [--create] ACTION...` (the words after "--headless"),
// or with `--remote HOST[:PORT] --database NAME [--user U] [--password P] [--tls]
// [--tls-ca FILE]` instead of the directory the same actions on a server's database.
// ACTION: "fill", "test COUNT [ITEM]" (ITEM 1, 2 or 3, the radio item caption; default 1) or
// "empty", run in order as button clicks. Prints "caption: ..." and "status: ..." after every
// action, "memo: ..." for every line added to the memo and "error: ..." for an exception the
// form showed. Returns 0 when no action raised, 1 when one did, 2 for a usage error.
int RunHeadlessHarness(const std::vector<std::string>& words, std::FILE* out, std::FILE* err);

}  // namespace varsek
