#!/usr/bin/env bash
# Installs a build into a temporary prefix, builds the C example against the installed
# library through pkg-config and runs it, then runs the Python example on the installed
# module: neither sees the build or source tree.
#   examples_test.sh --build DIR --source DIR [--python PYTHON]
set -euo pipefail
build= source= python=/usr/bin/python3
while (($#)); do
  case "$1" in
    --build) build=$2; shift 2 ;;
    --source) source=$2; shift 2 ;;
    --python) python=$2; shift 2 ;;
    *) echo "examples_test.sh: unknown argument $1" >&2; exit 2 ;;
  esac
done
[[ -n "$build" && -n "$source" ]] || { echo "examples_test.sh: --build and --source are needed" >&2; exit 2; }
here=$(dirname "$0")
work=$(mktemp -d /tmp/varsek-examples.XXXXXX)
trap 'rm -rf "$work"' EXIT
prefix=$work/prefix

cmake --install "$build" --prefix "$prefix" >"$work/install.log" || { cat "$work/install.log"; exit 1; }
pc=$(find "$prefix" -name varsek.pc | head -1)
module=$(find "$prefix" -path '*dist-packages/varsek/__init__.py' | head -1)
[[ -n "$pc" && -n "$module" ]] || { echo "varsek.pc or the Python module was not installed" >&2; exit 1; }
export PKG_CONFIG_PATH=$(dirname "$pc")
export PYTHONPATH=$(dirname "$(dirname "$module")")
# shellcheck source=tests/install/example_checks.sh
source "$here/example_checks.sh"
check_examples "$source" "$work" -Wl,-rpath,"$(pkg-config --variable=libdir varsek)"
echo "C and Python examples built and run against $prefix"
