#!/usr/bin/env bash
# Builds the Debian package of a build (cpack -G DEB), installs it with dpkg and checks the
# installed system: the programs and their man pages, the server's user, directories and
# systemd unit, `varsek --help`, and the C and Python examples against the installed library
# and module (no PYTHONPATH, no build tree). Needs root (CI runs it on a throwaway machine);
# exits 77 (skipped) otherwise. The package is purged again at the end.
#   package_test.sh --build DIR --source DIR
set -euo pipefail
build= source=
while (($#)); do
  case "$1" in
    --build) build=$2; shift 2 ;;
    --source) source=$2; shift 2 ;;
    *) echo "package_test.sh: unknown argument $1" >&2; exit 2 ;;
  esac
done
[[ -n "$build" && -n "$source" ]] || { echo "package_test.sh: --build and --source are needed" >&2; exit 2; }
if [[ $(id -u) -ne 0 ]]; then
  echo "skipped: installing the package with dpkg needs root"
  exit 77
fi
if dpkg-query -W -f='${Status}' varsek 2>/dev/null | grep -q "install ok installed"; then
  echo "skipped: a varsek package is installed already; this test would replace it"
  exit 77
fi
here=$(dirname "$0")
work=$(mktemp -d /tmp/varsek-package.XXXXXX)
user_existed=0
getent passwd varsek >/dev/null && user_existed=1
cleanup() {
  dpkg --purge varsek >/dev/null 2>&1 || true
  if ((user_existed == 0)) && getent passwd varsek >/dev/null; then
    deluser --system varsek >/dev/null 2>&1 || true
    rm -rf /var/lib/varsek
  fi
  rm -rf "$work"
}
trap cleanup EXIT

(cd "$build" && cpack -G DEB -B "$work/package" >"$work/cpack.log" 2>&1) || { cat "$work/cpack.log"; exit 1; }
deb=$(ls "$work"/package/varsek_*.deb)
depends=$(dpkg-deb -f "$deb" Depends)
echo "Depends: $depends"
# shlibs: the C library and C++ runtime come from the binaries themselves.
for needed in libc6 libstdc++6 libssl3 python3 adduser; do
  [[ "$depends" == *"$needed"* ]] || { echo "the package does not depend on $needed" >&2; exit 1; }
done
# A dependency missing on the machine is fetched as apt does for a local package.
if ! dpkg -i "$deb" >"$work/dpkg.log" 2>&1; then
  DEBIAN_FRONTEND=noninteractive apt-get install -f -y -qq >>"$work/dpkg.log" 2>&1 ||
    { cat "$work/dpkg.log"; exit 1; }
fi
dpkg-query -W -f='${Status}' varsek | grep -q "install ok installed" ||
  { cat "$work/dpkg.log"; echo "the package is not installed" >&2; exit 1; }

fail() { echo "$*" >&2; exit 1; }
for program in varsek varsekserver varsektest2; do
  [[ -x /usr/bin/$program ]] || fail "/usr/bin/$program is not installed"
  [[ -f /usr/share/man/man1/$program.1.gz ]] || fail "the man page of $program is missing"
  zcat "/usr/share/man/man1/$program.1.gz" | grep -q '^\.TH' || fail "$program.1 is no man page"
done
/usr/bin/varsek --help | grep -q "usage: varsek" || fail "varsek --help printed no usage"
[[ -f /lib/systemd/system/varsekserver.service ]] || fail "the systemd unit is missing"
getent passwd varsek >/dev/null || fail "the user varsek was not made"
[[ $(stat -c '%a %U' /etc/varsek) == "700 varsek" ]] || fail "/etc/varsek: $(stat -c '%a %U' /etc/varsek)"
[[ $(stat -c '%U' /var/lib/varsek) == varsek ]] || fail "/var/lib/varsek is not the server's"
[[ -f /usr/include/varsek/varsek.h ]] || fail "varsek.h is not installed"

# The examples against the installed package: pkg-config's and Python's default paths.
unset PKG_CONFIG_PATH PYTHONPATH
# shellcheck source=tests/install/example_checks.sh
source "$here/example_checks.sh"
python=/usr/bin/python3 check_examples "$source" "$work"
echo "package $(basename "$deb") installed and checked"
