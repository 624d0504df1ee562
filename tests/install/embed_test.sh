#!/usr/bin/env bash
# Installs a build into a temporary prefix, then configures, builds and runs examples/embed
# against the installed package (find_package(varsek)), not against the build tree.
#   embed_test.sh --build DIR --source DIR [--compiler CXX] [--build-type T] [--generator G]
#                 [--launcher CCACHE]
set -euo pipefail
build= source= compiler= build_type=Debug generator=Ninja launcher=
while (($#)); do
  case "$1" in
    --build) build=$2; shift 2 ;;
    --source) source=$2; shift 2 ;;
    --compiler) compiler=$2; shift 2 ;;
    --build-type) build_type=$2; shift 2 ;;
    --generator) generator=$2; shift 2 ;;
    --launcher) launcher=$2; shift 2 ;;
    *) echo "embed_test.sh: unknown argument $1" >&2; exit 2 ;;
  esac
done
[[ -n "$build" && -n "$source" ]] || { echo "embed_test.sh: --build and --source are needed" >&2; exit 2; }

work=$(mktemp -d /tmp/varsek-install.XXXXXX)
trap 'rm -rf "$work"' EXIT
prefix=$work/prefix

cmake --install "$build" --prefix "$prefix" >"$work/install.log" || { cat "$work/install.log"; exit 1; }
# Everything the example's headers include must have been installed with them.
for header in components/table_component.h components/engine_component.h \
              engine/core/data_engine.h engine/core/data_session.h engine/core/data_directory.h \
              engine/cursor/data_cursor.h engine/util/engine_error.h; do
  [[ -f "$prefix/include/varsek/$header" ]] || { echo "not installed: $header" >&2; exit 1; }
done

configure=(-S "$source/examples/embed" -B "$work/build" -G "$generator"
           -DCMAKE_BUILD_TYPE="$build_type" -DCMAKE_PREFIX_PATH="$prefix"
           -DCMAKE_EXPORT_COMPILE_COMMANDS=ON)
[[ -n "$compiler" ]] && configure+=(-DCMAKE_CXX_COMPILER="$compiler")
[[ -n "$launcher" ]] && configure+=(-DCMAKE_CXX_COMPILER_LAUNCHER="$launcher")
cmake "${configure[@]}" >"$work/configure.log" || { cat "$work/configure.log"; exit 1; }
# The example sees the installed headers only: no include directory of the source tree.
if grep -E -- "-I *$source|-isystem *$source" "$work/build/compile_commands.json"; then
  echo "the example was compiled against the source tree" >&2
  exit 1
fi
cmake --build "$work/build" >"$work/build.log" 2>&1 || { cat "$work/build.log"; exit 1; }

mkdir "$work/db"
expected=$'note 2: the memo of note 2\nrecords: 3'
# The second run finds the table and its records from the first one.
for run in 1 2; do
  output=$("$work/build/embed_example" "$work/db")
  if [[ "$output" != "$expected" ]]; then
    printf 'run %s printed:\n%s\nexpected:\n%s\n' "$run" "$output" "$expected" >&2
    exit 1
  fi
done
for file in notes.dat notes.idx notes.blb; do
  [[ -f "$work/db/$file" ]] || { echo "missing $file" >&2; exit 1; }
done
echo "embed example built against $prefix and run twice"
