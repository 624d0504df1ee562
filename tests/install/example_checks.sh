# The checks the install and package tests share: build examples/c through pkg-config and run
# it, run examples/python with the distribution's Python, compare what both print.
#   check_examples SOURCE WORK [EXTRA LINK FLAGS...]     (PKG_CONFIG_PATH, PYTHONPATH as set)

# A library built with the sanitizers needs their runtimes first in a program that is not.
sanitizer_preload() {
  local library=$1 preload=
  if readelf -d "$library" | grep -q 'libasan'; then
    preload="$(gcc -print-file-name=libasan.so) $(gcc -print-file-name=libubsan.so)"
  fi
  echo "$preload"
}

check_examples() {
  local source=$1 work=$2
  shift 2
  local cflags libs libdir preload output
  cflags=$(pkg-config --cflags varsek)
  libs=$(pkg-config --libs varsek)
  libdir=$(pkg-config --variable=libdir varsek)
  # shellcheck disable=SC2086
  cc -std=c11 -Wall -Wextra -Werror $cflags "$source/examples/c/example.c" $libs "$@" \
     -o "$work/c_example"
  preload=$(sanitizer_preload "$(readlink -f "$libdir/libvarsek.so")")
  mkdir -p "$work/db"
  output=$(LD_PRELOAD=$preload ASAN_OPTIONS=detect_leaks=0 "$work/c_example" "$work/db")
  local expected_c
  expected_c=$'bolts     120   0.15\nnuts      300   0.05'
  if [[ "$output" != "$expected_c" ]]; then
    printf 'the C example printed:\n%s\nexpected:\n%s\n' "$output" "$expected_c" >&2
    return 1
  fi
  # The example's temporary database goes into the work directory, which the caller removes.
  output=$(cd "$work" && TMPDIR=$work LD_PRELOAD=$preload ASAN_OPTIONS=detect_leaks=0 \
           "${python:-/usr/bin/python3}" "$source/examples/python/example.py")
  local expected_python
  expected_python=$'(1, \'Ada\', datetime.date(1815, 12, 10))\n(2, \'Alan\', datetime.date(1912, 6, 23))'
  if [[ "$output" != "$expected_python" ]]; then
    printf 'the Python example printed:\n%s\nexpected:\n%s\n' "$output" "$expected_python" >&2
    return 1
  fi
}
