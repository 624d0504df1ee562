#!/usr/bin/env bash
# Configures the project with CMake's default generator and no compiler launcher
# (nothing is built) and checks the command of install.embed_example: no empty argument, the
# generator as one argument, and an argument list embed_test.sh accepts.
#   embed_command_test.sh SOURCE_DIR [PYTHON]
set -euo pipefail
source=${1:?source directory}
python=${2:-python3}
work=$(mktemp -d /tmp/varsek-embed-command.XXXXXX)
trap 'rm -rf "$work"' EXIT

env -u CMAKE_GENERATOR -u CMAKE_BUILD_TYPE -u CMAKE_CXX_COMPILER_LAUNCHER \
  cmake -S "$source" -B "$work/build" -DVARSEK_BUILD_TESTS=ON -DVARSEK_BUILD_BENCH=OFF \
  >"$work/configure.log" 2>&1 || { cat "$work/configure.log"; exit 1; }
generator=$(sed -n 's/^CMAKE_GENERATOR:INTERNAL=//p' "$work/build/CMakeCache.txt")
(cd "$work/build" && ctest -N --show-only=json-v1 -R '^install\.embed_example$') >"$work/tests.json"
"$python" - "$work/tests.json" "$generator" <<'PY'
import json, sys
tests = json.load(open(sys.argv[1]))["tests"]
if len(tests) != 1:
    sys.exit("install.embed_example is not defined")
command = tests[0]["command"]
args = command[2:]  # after bash and the script
if "" in args:
    sys.exit("an empty argument: %r" % command)
options = {"--build", "--source", "--compiler", "--build-type", "--generator", "--launcher"}
i = 0
seen = {}
while i < len(args):
    if args[i] not in options or i + 1 >= len(args):
        sys.exit("embed_test.sh would refuse %r in %r" % (args[i], command))
    seen[args[i]] = args[i + 1]
    i += 2
if seen.get("--generator") != sys.argv[2]:
    sys.exit("generator %r, expected %r" % (seen.get("--generator"), sys.argv[2]))
if "--launcher" in seen:
    sys.exit("a launcher was passed without one configured: %r" % command)
print("install.embed_example runs", " ".join(repr(a) for a in args))
PY
