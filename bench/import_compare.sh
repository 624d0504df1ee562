#!/bin/bash
# Bulk load of a delimited text file: `varsek import` against the sqlite3 shell's `.import` of
# the same file into an equivalent table (integer primary key, a secondary index on a text
# column). Prints both wall times and their ratio; with STRACE=1 also the system calls of the
# varsek run (strace -c -f).
#
#   bench/import_compare.sh [BUILD_DIR] [ROWS]     (default build/release, 1000000 rows)
set -euo pipefail
build=${1:-build/release}
rows=${2:-1000000}
varsek=$build/tools/varsek
[ -x "$varsek" ] || varsek=$build/varsek
[ -x "$varsek" ] || { echo "no varsek tool in $build" >&2; exit 1; }
command -v sqlite3 >/dev/null || { echo "sqlite3 missing (scripts/setup.sh installs it)" >&2; exit 1; }

work=$(mktemp -d /tmp/varsek-import.XXXXXX)
trap 'rm -rf "$work"' EXIT
csv=$work/rows.csv
# id, name (scattered values, so the secondary index is filled out of order), amount, day, note
awk -v n="$rows" 'BEGIN {
  print "id,name,amount,day,note";
  for (i = 1; i <= n; i++) {
    k = (i * 7919) % 1000003;
    printf "%d,\"name %07d\",%d.%02d,%04d-%02d-%02d,\"note for row %d\"\r\n",
           i, k, k % 100000, i % 100, 2000 + i % 25, 1 + i % 12, 1 + i % 28, i;
  }
}' > "$csv"

mkdir "$work/v"
"$varsek" create "$work/v" rows --field id:Integer --field name:String:30 --field amount:Float \
  --field day:Date --field note:String:60 --primary id --index byname:name >/dev/null
sqlite3 "$work/s.db" "CREATE TABLE rows(id INTEGER PRIMARY KEY, name TEXT, amount REAL, day TEXT, note TEXT);
                      CREATE INDEX byname ON rows(name);"

# Wall time, then user and system CPU seconds (on a busy machine the CPU times are the steadier
# figures).
TIMEFORMAT='%R %U %S'
timed() { { time "$@" >/dev/null; } 2>&1 | tail -1; }
sync
read -r vw vu vs <<<"$(timed "$varsek" import "$work/v" rows "$csv" --header)"
read -r sw su ss <<<"$(timed sqlite3 "$work/s.db" ".import --csv --skip 1 $csv rows")"
count=$(sqlite3 "$work/s.db" "SELECT count(*) FROM rows")
echo "rows: $rows (sqlite3 holds $count); load: $(cut -d' ' -f1-3 /proc/loadavg)"
echo "varsek import:   wall $vw s, user $vu s, system $vs s"
echo "sqlite3 .import: wall $sw s, user $su s, system $ss s"
echo "ratio varsek/sqlite3: wall $(echo "scale=2; $vw / $sw" | bc), CPU $(echo "scale=2; ($vu + $vs) / ($su + $ss)" | bc)"
"$varsek" verify "$work/v" rows >/dev/null && echo "varsek verify: sound"
if [ "${STRACE:-0}" = 1 ] && command -v strace >/dev/null; then
  rm -rf "$work/v2"; mkdir "$work/v2"
  "$varsek" create "$work/v2" rows --field id:Integer --field name:String:30 --field amount:Float \
    --field day:Date --field note:String:60 --primary id --index byname:name >/dev/null
  strace -c -f -o "$work/strace.txt" "$varsek" import "$work/v2" rows "$csv" --header >/dev/null
  head -20 "$work/strace.txt"
fi
